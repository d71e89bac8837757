/*
 * Writes log lines through the session log and reads the files back to check their bytes. With
 * zero rotations the log is one wrap-around file behind a 24-byte header, so tests skip that
 * header before parsing; with rotations the files are plain text from byte 0, and older ones carry
 * the suffixes .1, .2 and so on. The parsing helpers check single lines, whole texts and
 * wrap-around files, each building on the one before. The fixture gives each test its own
 * directory, and the last two tests let several processes and threads write to one log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/SessionLog.h"

namespace {

namespace fs = std::filesystem;

// Positions past the end give false instead of an out-of-range read, so callers need no bounds
// check of their own. A count of zero gives true, which is why the number field is tested for
// emptiness separately.
bool digits(std::string_view text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  // The cast is needed because isdigit is undefined for negative char values.
  for (size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Checks one line (without its line feed) against the line format; returns the message.
bool wellFormed(std::string_view line, std::string* message = nullptr) {
  // "YYYY-MM-DD HH:MM:SS.uuuuuu (local HH:MM) : "
  static constexpr std::string_view kShape = "0000-00-00 00:00:00.000000 (local 00:00) : ";
  // Guards the indexing in the loop below, which reads the line at each position of the shape.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // A '0' in the shape stands for any digit and other characters must match exactly. Values are
    // not range-checked, so a month of 99 would pass.
    if (kShape[i] == '0' ? !digits(line, i, 1) : line[i] != kShape[i]) return false;
  }
  std::string_view rest = line.substr(kShape.size());
  std::vector<std::string_view> fields;
  // Splits off seven fields: level, a pair of numbers joined by an underscore, a number, two free
  // texts, the function and "Ln" with the line number. What remains is the message, which may
  // therefore contain " : " itself. An empty field is kept, as for a level without a name.
  for (int i = 0; i < 7; ++i) {
    size_t separator = rest.find(" : ");
    if (separator == std::string_view::npos) return false;
    fields.push_back(rest.substr(0, separator));
    rest.remove_prefix(separator + 3);
  }
  // Levels above 5 have no name.
  static const std::string_view kLevels[] = {"", "EXTENDED DEBUG", "DEBUG", "TRACE", "INFO", "QUIET", "ERROR"};
  if (std::find(std::begin(kLevels), std::end(kLevels), fields[0]) == std::end(kLevels)) return false;
  size_t underscore = fields[1].find('_');
  // A second underscore fails too, because it would land among the digits of the right half.
  if (underscore == 0 || underscore == std::string_view::npos || !digits(fields[1], 0, underscore) ||
      !digits(fields[1], underscore + 1, fields[1].size() - underscore - 1))
    return false;
  std::string_view number = fields[2];
  if (!number.empty() && number[0] == '-') number.remove_prefix(1);
  if (number.empty() || !digits(number, 0, number.size())) return false;
  // The prefix test has to come first: it ensures at least three characters, without which the
  // size minus 3 would wrap around.
  if (fields[6].substr(0, 3) != "Ln " || !digits(fields[6], 3, fields[6].size() - 3)) return false;
  if (message) *message = std::string(rest);
  return true;
}

// Splits whole lines; every one must be well formed, at most 1024 bytes and end in one line feed.
size_t checkLines(std::string_view text, std::vector<std::string>* messages = nullptr) {
  size_t count = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    EXPECT_NE(std::string_view::npos, end) << "unterminated line";
    // EXPECT does not stop the function, and without this break npos + 1 would be 0, so nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    EXPECT_LE(end + 1, OSCLT_LOG_LINE_MAX);
    std::string message;
    EXPECT_TRUE(wellFormed(text.substr(0, end), &message)) << text.substr(0, end);
    // A malformed line is still counted and adds an empty message, so positions in the list keep
    // matching lines in the file.
    if (messages) messages->push_back(message);
    text.remove_prefix(end + 1);
    ++count;
  }
  return count;
}

// Mirrors the start of a wrap-around file byte for byte: 4 + 4 + 12 + 4 = 24 bytes, with the
// numbers in the machine's own byte order. Tests both read it from files and write it into them.
struct Header {
  uint32_t writeOffset;
  uint32_t maximumSize;
  uint8_t zero[12];
  uint32_t mark;
};

Header readHeader(const std::string& content) {
  Header header{};
  // Content shorter than a header leaves the result all zeros instead of reading past the end.
  if (content.size() >= sizeof header) std::memcpy(&header, content.data(), sizeof header);
  return header;
}

// Checks a wrap-around file: a valid header, whole lines up to the write offset,
// and after it the tail of the previous lap (a partial line, then whole lines).
size_t checkWrapAround(const std::string& content, uint32_t maximum) {
  Header header = readHeader(content);
  EXPECT_EQ(OSCLT_LOG_CONTEXT_VALID, header.mark);
  EXPECT_EQ(maximum, header.maximumSize);
  EXPECT_GE(header.writeOffset, OSCLT_LOG_HEADER_SIZE);
  EXPECT_LE(header.writeOffset, content.size());
  EXPECT_LE(content.size(), maximum);
  // The checks above only record failures, so this return is what keeps a bad offset out of the
  // substr calls, where the length could wrap around or the start throw.
  if (header.writeOffset > content.size() || header.writeOffset < OSCLT_LOG_HEADER_SIZE) return 0;
  std::string_view view(content);
  size_t lines = checkLines(view.substr(OSCLT_LOG_HEADER_SIZE, header.writeOffset - OSCLT_LOG_HEADER_SIZE));
  std::string_view tail = view.substr(header.writeOffset);
  // The write offset can fall in the middle of an older line, so everything up to the first line
  // feed is skipped uncounted. A tail without a line feed adds nothing.
  size_t firstEnd = tail.find('\n');
  if (firstEnd != std::string_view::npos) lines += checkLines(tail.substr(firstEnd + 1));
  return lines;
}

class SessionLogTest : public ::testing::Test {
 protected:
  // Must stay declared before logFile, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir dir;
  std::string logFile = dir.file("session.log");
};

TEST_F(SessionLogTest, PresetsAndModuleThresholds) {
  // The third column is for the TXC and TXD modules, which get a level one higher than the rest
  // until 5 caps it. A preset of 99 acts like 5.
  const struct {
    uint32_t preset;
    uint32_t rest;
    uint32_t transports;
  } presets[] = {{0, 0, 1}, {2, 2, 3}, {4, 4, 5}, {5, 5, 5}, {99, 5, 5}};
  for (const auto& p : presets) {
    SessionLogLevelType levels{};
    osClt_SessionLogLevel(&levels, p.preset);
    for (uint32_t module = 0; module < 15; ++module) {
      uint32_t expected = (module == OSCLT_LOG_MODULE_TXC || module == OSCLT_LOG_MODULE_TXD) ? p.transports : p.rest;
      EXPECT_EQ(expected, levels.LogLevel[module]) << p.preset << " " << module;
    }
    // Only the first 15 entries belong to modules; the last one keeps its zero.
    EXPECT_EQ(0u, levels.LogLevel[15]);
  }

  LogContextType log = makeLogContext(logFile, 1 << 20, 0, 2);
  // With a threshold of 2, levels 0 and 1 are dropped and 2 is kept, so the threshold itself is
  // included.
  for (uint32_t level = 0; level <= 6; ++level) OSCLT_LOG(&log, level, "level %u", level);
  std::vector<std::string> messages;
  std::string content = readFile(logFile);
  checkLines(std::string_view(content).substr(OSCLT_LOG_HEADER_SIZE), &messages);
  EXPECT_EQ((std::vector<std::string>{"level 2", "level 3", "level 4", "level 5", "level 6"}), messages);
  EXPECT_NE(std::string::npos, content.find(" : TRACE : "));
  EXPECT_NE(std::string::npos, content.find(" :  : "));  // level 6 has no name
  EXPECT_EQ(std::string::npos, content.find(" : DEBUG : "));
  EXPECT_NE(std::string::npos, content.find(" : 7 : D : log-id : "));

  osCltTbl_CleanTubeLogContext(&log);
  EXPECT_FALSE(osCltTbl_CheckWillLog(&log, 5));
  OSCLT_LOG_DEBUG(&log, "to the system log");  // no longer written here
  EXPECT_EQ(content, readFile(logFile));
}

TEST_F(SessionLogTest, LinesNeverExceed1024Bytes) {
  // One rotation means no header, so the first line starts at byte 0 of the file.
  LogContextType log = makeLogContext(logFile, 1 << 20, 1);
  std::string message(5000, 'm');
  // The "%n" is part of an argument and must come out as plain text. It sits near the start so
  // that it survives the cut at 1024 bytes.
  message[100] = '%';
  message[101] = 'n';
  OSCLT_LOG_ERROR(&log, "%s", message.c_str());
  std::string format(5000, 'f');
  // Here the format itself is too long. Its "%%" must shrink to one percent sign, giving ten f's,
  // a percent sign and more f's.
  format.replace(10, 2, "%%");
  osCltTbl_Log(&log, 5, __FILE__, "f", 1, format.c_str(), 0);
  // A function name longer than the buffer: the prefix alone overflows it.
  std::string function(3000, 'F');
  osCltTbl_Log(&log, 5, __FILE__, function.c_str(), 1, "after the prefix");
  // A formatting error keeps the prefix.
  osCltTbl_Log(&log, 5, __FILE__, "f", 1, "%ls", L"\xD800\xDFFF\x110000");
  osCltTbl_LoFCLibraryLog(&log, message.c_str(), 2);
  // This format brings its own line feed, and the log must not add a second one.
  OSCLT_LOG_ERROR(&log, "Sleep request for %u seconds, rounded down to 128s.\n", 200u);

  std::string content = readFile(logFile);
  std::vector<std::string_view> lines;
  for (std::string_view view(content); !view.empty();) {
    // Split by hand rather than with checkLines, because the line with the 3000-character function
    // name is cut before its line number and is not well formed.
    size_t end = view.find('\n');
    ASSERT_NE(std::string_view::npos, end);
    lines.push_back(view.substr(0, end + 1));
    view.remove_prefix(end + 1);
  }
  ASSERT_EQ(6u, lines.size());
  // Index 3 is the formatting error, which leaves little more than the prefix and so stays short.
  for (size_t i : {0, 1, 2, 4}) EXPECT_EQ(1024u, lines[i].size()) << i;
  EXPECT_LT(lines[3].size(), 1024u);
  EXPECT_NE(std::string_view::npos, lines[0].find("%nmmm"));
  EXPECT_NE(std::string_view::npos, lines[1].find(" : Ln 1 : ffffffffff%ffff"));
  EXPECT_TRUE(lines[5].ends_with(" : Sleep request for 200 seconds, rounded down to 128s.\n"));  // one line feed
}

TEST_F(SessionLogTest, WrapAroundCutsAtTheWriteOffset) {
  // The prefix of a line logged as function "f", line 1 from this thread.
  LogContextType probe = makeLogContext(dir.file("probe.log"));
  osCltTbl_Log(&probe, 5, __FILE__, "f", 1, "%s", "");
  // This is the length of a line with an empty message, line feed included, so a message of length
  // - prefix characters makes a line of exactly length bytes.
  const size_t prefix = readFile(dir.file("probe.log")).size() - OSCLT_LOG_HEADER_SIZE;
  ASSERT_LT(prefix, 250u);

  LogContextType log = makeLogContext(logFile, 600);
  auto logOfLength = [&](size_t length, char fill) {
    osCltTbl_Log(&log, 5, __FILE__, "f", 1, "%s", std::string(length - prefix, fill).c_str());
  };
  // Offsets start after the 24-byte header: A ends at 324 and B at 474. C would reach 624, past
  // 600, so it starts over and ends at 24 + 150 = 174. D follows to 354. E would reach 644, so it
  // wraps as well and ends at 314.
  const struct {
    size_t length;
    char fill;
    uint32_t offsetAfter;
  } steps[] = {{300, 'A', 324}, {150, 'B', 474}, {150, 'C', 174}, {180, 'D', 354}, {290, 'E', 314}};
  for (const auto& step : steps) {
    logOfLength(step.length, step.fill);
    EXPECT_EQ(step.offsetAfter, readHeader(readFile(logFile)).writeOffset) << step.fill;
  }
  std::string content = readFile(logFile);
  EXPECT_EQ(354u, content.size());  // cut at 354: the rest of B is gone
  // E fills offsets 24 to 313, line feed included, and what remains of D runs from 314 to 353.
  EXPECT_EQ('E', content[313 - 1]);
  EXPECT_EQ('\n', content[313]);
  EXPECT_EQ('D', content[352]);
  EXPECT_EQ('\n', content[353]);
}

TEST_F(SessionLogTest, ForeignHeadersStartAfresh) {
  // Each header breaks one rule and keeps the others. The file is 24 + 3000 = 3024 bytes long, so
  // offset 4000 fits the maximum of 4096 but still lies past the end.
  const struct {
    const char* what;
    Header header;
  } cases[] = {
      {"no mark", {100, 4096, {}, 0}},
      {"other maximum", {100, 8192, {}, OSCLT_LOG_CONTEXT_VALID}},
      {"offset inside the header", {5, 4096, {}, OSCLT_LOG_CONTEXT_VALID}},
      {"offset past the maximum", {100000, 4096, {}, OSCLT_LOG_CONTEXT_VALID}},
      {"offset past the end of the file", {4000, 4096, {}, OSCLT_LOG_CONTEXT_VALID}},
  };
  for (const auto& c : cases) {
    std::string foreign(reinterpret_cast<const char*>(&c.header), sizeof c.header);
    foreign += std::string(3000, 'x');
    { std::ofstream(logFile, std::ios::binary | std::ios::trunc) << foreign; }
    LogContextType log = makeLogContext(logFile, 4096);
    OSCLT_LOG_ERROR(&log, "fresh");
    std::string content = readFile(logFile);
    EXPECT_EQ(1u, checkWrapAround(content, 4096)) << c.what;
    // Equal values mean that the old x's were cut off, not merely overwritten at the front.
    EXPECT_EQ(content.size(), readHeader(content).writeOffset) << c.what;
  }
}

TEST_F(SessionLogTest, RotationKeepsTheNewestFiles) {
  LogContextType probe = makeLogContext(dir.file("probe.log"), 1 << 20, 1);
  osCltTbl_Log(&probe, 5, __FILE__, "f", 1, "line 0");
  const size_t length = readFile(dir.file("probe.log")).size();

  // Room for two lines per file.
  LogContextType log = makeLogContext(logFile, 2 * length + 1, 2);
  for (int i = 1; i <= 7; ++i) osCltTbl_Log(&log, 5, __FILE__, "f", 1, "line %d", i);
  auto messagesOf = [](const std::string& file) {
    std::vector<std::string> messages;
    checkLines(readFile(file), &messages);
    return messages;
  };
  EXPECT_EQ(std::vector<std::string>{"line 7"}, messagesOf(logFile));
  EXPECT_EQ((std::vector<std::string>{"line 5", "line 6"}), messagesOf(logFile + ".1"));
  EXPECT_EQ((std::vector<std::string>{"line 3", "line 4"}), messagesOf(logFile + ".2"));
  EXPECT_FALSE(fs::exists(logFile + ".3"));
}

TEST_F(SessionLogTest, ContextInitialisation) {
  SessionLogLevelType levels{};
  LogContextType log{};
  // The four refusals are, in order, a directory as the log file, module 15 (one past the last), a
  // null id and a path whose directory does not exist.
  EXPECT_EQ(-1, osCltTbl_InitTubeLogContext(&log, 0, "C", 0, "id", dir.path().c_str(), &levels, 1024, 0));
  EXPECT_EQ(-1, osCltTbl_InitTubeLogContext(&log, 15, "C", 0, "id", logFile.c_str(), &levels, 1024, 0));
  EXPECT_EQ(-1, osCltTbl_InitTubeLogContext(&log, 0, "C", 0, nullptr, logFile.c_str(), &levels, 1024, 0));
  EXPECT_EQ(-1, osCltTbl_InitTubeLogContext(&log, 0, "C", 0, "id", dir.file("no/such/dir").c_str(), &levels, 1, 0));

  // Over 2 GiB without rotations, the size is capped at 2 GiB and two rotations are switched on.
  // Exactly 2 GiB stays a wrap-around file, and 5 GiB with a rotation is left as given.
  const struct {
    uint64_t size;
    uint16_t rotations;
    uint64_t expectedSize;
    uint16_t expectedRotations;
  } sizes[] = {{3ull << 30, 0, 2ull << 30, 2}, {2ull << 30, 0, 2ull << 30, 0}, {5ull << 30, 1, 5ull << 30, 1}};
  for (const auto& s : sizes) {
    ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log, 0, "C", 0, "id", logFile.c_str(), &levels, s.size, s.rotations));
    EXPECT_EQ(s.expectedSize, log.MaxLogFileSize);
    EXPECT_EQ(s.expectedRotations, log.MaxLogRotations);
  }
  struct stat st {};
  ASSERT_EQ(0, stat(logFile.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Initialising creates the file but writes no header yet.
  EXPECT_EQ(0, st.st_size);

  LogContextType copy{};
  ASSERT_EQ(0, osCltTbl_CopyTubeLogContext(&copy, &log));
  // The text is cut to 31 characters, and the original context must keep its own "C".
  osCltTbl_SetTubeLogSessionInfo(&copy, 4, std::string(40, 's').c_str());
  EXPECT_EQ(std::string(31, 's'), copy.SessionInfo);
  EXPECT_STREQ("C", log.SessionInfo);
  EXPECT_EQ(-1, osCltTbl_CopyTubeLogContext(nullptr, &log));

  osCltTbl_AddTubeLogFileNameExtension(&copy, ".lofc");
  EXPECT_EQ(logFile + ".lofc", copy.LogFile);
  // An extension too long for the name buffer leaves the name as it was rather than cutting it.
  osCltTbl_AddTubeLogFileNameExtension(&copy, std::string(4096, 'e').c_str());
  EXPECT_EQ(logFile + ".lofc", copy.LogFile);

  int fd = -1;
  EXPECT_EQ(-1304, osCltTbl_OpenHashFile(&log, dir.path().c_str(), &fd));
  ASSERT_EQ(0, osCltTbl_OpenHashFile(&log, dir.file("hashes").c_str(), &fd));
  // On success the caller owns the descriptor and has to close it.
  close(fd);
}

TEST_F(SessionLogTest, NonRegularLogFilesAreLeftAlone) {
  const std::string target = dir.file("target");
  { std::ofstream(target) << "precious"; }
  const std::string fifo = dir.file("fifo");
  // Nobody reads from this pipe, so a logger that opened it with a plain blocking write-only open
  // would hang the test.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (uint16_t rotations : {0, 2}) {
    for (const std::string& path : {logFile, fifo}) {
      if (path == logFile) {
        // Removes the link and not its target; on the first pass there is nothing to remove, which
        // is no error.
        fs::remove(logFile);
        fs::create_symlink(target, logFile);
      }
      // A single line is longer than 64 bytes, so each one would call for a wrap or a rotation if
      // the path were accepted.
      LogContextType log = makeLogContext(path, 64, rotations);
      for (int i = 0; i < 3; ++i) OSCLT_LOG_ERROR(&log, "must not land");
      osCltTbl_LoFCLibraryLog(&log, "nor this\n", 1);
    }
    EXPECT_TRUE(fs::is_symlink(logFile));
    EXPECT_EQ("precious", readFile(target));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_FALSE(fs::exists(logFile + ".1"));
    EXPECT_FALSE(fs::exists(target + ".1"));
  }
}

TEST_F(SessionLogTest, FibreChannelLibraryLines) {
  // The library's scale runs the other way: a higher threshold here gives a lower library level,
  // never below 1 in this table.
  const std::pair<uint32_t, uint32_t> levels[] = {{0, 4}, {1, 3}, {2, 2}, {3, 2}, {4, 1}, {9, 1}};
  for (const auto& [threshold, library] : levels) EXPECT_EQ(library, osCltTbl_LoFCSetLibraryLoggingLevel(threshold));

  LogContextType log = makeLogContext(logFile, 1 << 20, 1, 5);  // no threshold applies
  osCltTbl_LoFCLibraryLog(&log, "100% %s %n done\n", 2);
  // The last character gives way to the line feed, so "feed" becomes "fee" in the check below.
  osCltTbl_LoFCLibraryLog(&log, "no line feed", 7);
  osCltTbl_LoFCLibraryLog(&log, nullptr, 2);
  std::string content = readFile(logFile);
  // These labels are padded with blanks, which wellFormed does not accept, so the test searches
  // the text instead.
  EXPECT_NE(std::string::npos, content.find(" : INFO   : "));
  EXPECT_NE(std::string::npos, content.find(" : 7 : D : log-id : 100% %s %n done\n"));
  EXPECT_NE(std::string::npos, content.find(" : ERROR  : "));
  EXPECT_NE(std::string::npos, content.find(" : log-id : no line fee\n"));
}

// Lines per thread; 4 processes x 4 threads each write this many.
constexpr int kLinesPerThread = 5000;
constexpr int kProcesses = 4;
constexpr int kThreads = 4;

// Returns once all the writers have ended, so callers read files that no longer change. It must
// return void because it uses ASSERT macros.
void writeFromProcesses(const std::string& logFile, uint64_t maximumSize, uint16_t rotations) {
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The child leaves through _exit on both paths, so it runs neither exit handlers nor the
    // destructors of the parent's objects, such as the one for the temporary directory.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SessionLogLevelType levels{};
      LogContextType log{};
      if (osCltTbl_InitTubeLogContext(&log, 1, "D", static_cast<uint32_t>(p), "multi", logFile.c_str(), &levels,
                                      maximumSize, rotations) != 0)
        _exit(1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // The index is copied because the loop goes on changing it; the shared context may be a
        // reference since it lives until the threads are joined.
        threads.emplace_back([&log, t] {
          LogContextType own{};
          if (osCltTbl_CopyTubeLogContext(&own, &log) != 0) return;
          for (int i = 0; i < kLinesPerThread; ++i)
            OSCLT_LOG_INFO(&own, "thread %d line %d %s", t, i, i % 7 == 0 ? std::string(300, 'p').c_str() : "");
        });
      }
      // Needed before _exit, which would end threads that are still writing.
      for (auto& thread : threads) thread.join();
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // Catches a child that crashed as well as one whose log could not be initialised.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(SessionLogTest, ProcessesAndThreadsShareAWrapAroundFile) {
  // 80,000 lines of more than 43 bytes each make over 3 MB, so the file wraps dozens of times
  // while 16 threads write. Interleaved or torn lines would fail the format check.
  constexpr uint32_t kMaximum = 64 * 1024;
  writeFromProcesses(logFile, kMaximum, 0);
  std::string content = readFile(logFile);
  EXPECT_GT(checkWrapAround(content, kMaximum), 100u);
  EXPECT_FALSE(fs::exists(logFile + ".1"));
}

TEST_F(SessionLogTest, ProcessesAndThreadsShareARotationSet) {
  constexpr uint64_t kMaximum = 64 * 1024;
  constexpr uint16_t kRotations = 3;
  writeFromProcesses(logFile, kMaximum, kRotations);
  // The newest lines are in the plain name and the oldest in .3. All four files must exist, stay
  // below the maximum and hold whole lines, so no line may be split by a rotation in another
  // process.
  for (std::string file : {logFile, logFile + ".1", logFile + ".2", logFile + ".3"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    std::string content = readFile(file);
    EXPECT_LT(content.size(), kMaximum) << file;
    EXPECT_GT(checkLines(content), 0u) << file;
  }
  EXPECT_FALSE(fs::exists(logFile + ".4"));
}

}  // namespace

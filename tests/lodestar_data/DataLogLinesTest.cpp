// The session log of runs against the in-process loopback server, every
// module at EXTENDED DEBUG: each run must leave the lines its path writes,
// each given as its format and matched against the log line by line.
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "mod_data/DataClones.h"
#include "mod_data/DataOverlappedReads.h"
#include "mod_data/DataWIP.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;

Bytes pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  std::mt19937 random(seed);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// A log format as a pattern for one whole line's text: conversions match
// any value of their kind.
std::regex linePattern(const std::string& format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%') {
      size_t j = i + 1;
      while (j < format.size() && std::string("0123456789.*hl").find(format[j]) != std::string::npos) ++j;
      switch (format[j]) {
        case 'p': out += "(0x[0-9a-f]+|\\(nil\\))"; break;
        case 'd': out += "-?[0-9]+"; break;
        case 'u': out += "[0-9]+"; break;
        case 'x': out += "[0-9a-f]+"; break;
        case 's': out += ".*"; break;
        default: ADD_FAILURE() << "conversion in " << format;
      }
      i = j;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return std::regex(out + "$");
}

class LogLinesTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    for (auto& level : log_.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_EXTENDED_DEBUG;
  }

  // True when a line of the log ends in the text format describes.
  bool logged(const std::string& format) const {
    const std::regex line = linePattern(format);
    const std::string literal = format.substr(0, format.find('%'));
    std::istringstream log(logText());
    for (std::string text; std::getline(log, text);)
      if (text.find(literal) != std::string::npos && std::regex_search(text, line)) return true;
    return false;
  }

  ErrorNum writeBytes(Bytes bytes) {
    BufferType buffer{static_cast<uint32_t>(bytes.size()), bytes.data()};
    return osCltData_WriteBytes(&session_, &buffer);
  }
  // A session on a new object "child" with "P" open as its parent.
  void openChildOfP(KeyType* key) {
    createObject("child");
    ASSERT_EQ(0, open("child", &session_));
    *key = counted<KeyType>("P");
    ObjectType parent{};
    ASSERT_EQ(0, osCltData_OpenParent(&session_, key, &parent));
  }
  ErrorNum writeLowBandwidth(const Bytes& bytes) {
    const ErrorNum status = osCltData_SeekToWriteBytes(&session_, 0, false, true, 20 * kMiB);
    return status != 0 ? status : writeBytes(bytes);
  }

 public:
  // The runs, each from a fresh server.

  // Reads through the overlapped-read pipeline: a blocking read (its
  // completion is a callback), a submitted request collected as an event,
  // and a collection that finds nothing left within no time.
  void overlappedReads() {
    createObject("obj", 1, 0, "", 64 * kKiB);
    ASSERT_EQ(0, open("obj", &session_));
    ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2 * kMiB, 16, 4));
    Bytes bytes(8 * kKiB);
    ObjectKeyExtent extent{counted<KeyType>("obj"), {0, 4 * kKiB}};
    BufferType buffer{4 * kKiB, bytes.data()};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtent(&session_, &extent, &buffer));
    ReadOverlappedExtentRequest request{};
    request.ObjectKeyExtent = {counted<KeyType>("obj"), {4 * kKiB, 4 * kKiB}};
    request.RequestedData = {4 * kKiB, bytes.data() + 4 * kKiB};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, &request));
    ReadOverlappedExtentCompletionEvent event{};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncGetEvent(&session_, &event, 5000000));
    ASSERT_EQ(OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_TIMEOUT,
              osCltData_ReadOverlappedExtentAsyncGetEvent(&session_, &event, 0));
    ASSERT_EQ(0, close(&session_));
  }

  // A low-bandwidth write: every section's new chunks are stored.
  void lowBandwidthWrite() {
    createObject("obj");
    ASSERT_EQ(0, open("obj", &session_));
    ASSERT_EQ(0, writeLowBandwidth(pattern(256 * kKiB, 1)));
    ASSERT_EQ(0, close(&session_));
  }

  // Two clone requests that do not join: the second finds the first cached.
  void cloneRequests() {
    createObject("P", 1, 0, "", 64 * kKiB);
    KeyType key{};
    ASSERT_NO_FATAL_FAILURE(openChildOfP(&key));
    ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 4));
    for (uint64_t at : {uint64_t{0}, uint64_t{32 * kKiB}}) {
      ObjectKeyExtent extent{key, {at, 4 * kKiB}};
      uint64_t cloned = 0;
      ObjectKeyExtent bad{};
      ASSERT_EQ(0, osCltData_CloneExtent(&session_, &extent, &cloned, &bad));
    }
    ASSERT_EQ(0, close(&session_));
  }

  // A parent with a write-in-place extent between two byte regions, checked
  // on its own, then read across both edges of the extent and inside it over
  // three records of its data partition, and cloned region by region.
  void writeInPlaceParent() {
    const uint64_t head = 64 * kKiB, live = 64 * kKiB, tail = 8 * kKiB;
    createObject("P");
    ASSERT_EQ(0, open("P", &session_));
    ASSERT_EQ(0, writeLowBandwidth(pattern(head, 2)));
    ObjectExtent wip{head, live};
    ASSERT_EQ(0, osCltData_InsertWIPExtent(&session_, &wip));
    ASSERT_EQ(0, writeBytes(pattern(live, 3)));
    ASSERT_EQ(0, writeBytes(pattern(tail, 4)));
    ASSERT_EQ(0, close(&session_));
    ASSERT_EQ(0, open("P", &session_));
    uint64_t size = 0;
    ASSERT_EQ(0, osCltData_CheckWIPManifest(&session_, &size));
    ASSERT_EQ(head + live + tail, size);
    ASSERT_EQ(0, close(&session_));

    KeyType key{};
    ASSERT_NO_FATAL_FAILURE(openChildOfP(&key));
    size = 0;
    ASSERT_EQ(0, osCltData_CheckParentWIPManifest(&session_, &key, &size));
    ASSERT_EQ(head + live + tail, size);
    ASSERT_EQ(0, osCltData_SeekToReadParentExtents(&session_, false, kMiB));
    Bytes got(16 * kKiB);
    for (auto [at, n] : {std::pair<uint64_t, uint32_t>{head - 4096, 8192}, {head + 100, 8192}, {head + live - 4096, 8192}}) {
      ObjectKeyExtent extent{key, {at, n}};
      BufferType into{n, got.data()};
      ASSERT_EQ(0, osCltData_ReadParentExtent(&session_, &extent, &into)) << at;
    }
    ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 1));
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{0, head}, {head, live}, {head + live, tail}}) {
      ObjectKeyExtent extent{key, {at, n}};
      uint64_t cloned = 0;
      ObjectKeyExtent bad{};
      ASSERT_EQ(0, osCltData_CloneExtent(&session_, &extent, &cloned, &bad)) << at;
    }
    ASSERT_EQ(0, close(&session_));
  }
};

TEST_F(LogLinesTest, EachRunLeavesTheLinesOfItsPath) {
  const struct {
    const char* name;
    void (LogLinesTest::*run)();
    std::vector<const char*> formats;
  } runs[] = {
      {"overlapped reads",
       &LogLinesTest::overlappedReads,
       {"rDbgPrv_LogReadOverlappedExtentRequest invoked from %s Ln %d",
        "pRequest: ObjectKey=%s (%u), ObjectExtent=%lu+%lu, RequestedData=%p+%u, fCompletionCallback=%p, "
        "pUserContext=%p",
        "Attempting to unlock library entry mutex %p",
        "Attempting to lock pLibraryEntryMutex %p",
        "Attempting to re-lock pLibraryEntryMutex %p in error handling",
        "Attempting to unlock pLibraryEntryMutex %p to let GetEvent calls in",
        "Attempting to lock pLibraryEntryMutex %p for active threads check",
        "Request State Transition: %s -> %s for [%u] %s %lu+%lu. Sub-Requests: pending=%u, running=%u, "
        "completed=%u. From %s line %d",
        "Sub-Request State Transition: %s -> %s for [%u.%u] %s %lu+%lu. From %s line %d",
        "Sub-Request Latency: %luus for [%u.%u] %s %lu+%lu",
        "[OUT] pCompletionEvent->Status = %s (%d), pCompletionEvent->Request:",
        "Attempting to unlock RequestArrayMutex %p for sending",
        "Attempting to re-lock RequestArrayMutex %p after sending",
        "Attempting to re-lock RequestArrayMutex %p after receiving",
        "Attempting to unlock RequestArrayMutex %p for callback",
        "Attempting to lock RequestArrayMutex %p for pipeline statistics reset",
        "Successfully locked RequestArrayMutex %p for pipeline statistics reset",
        "Attempting to unlock RequestArrayMutex %p in error handling",
        "Successfully unlocked RequestArrayMutex %p in error handling"}},
      {"low-bandwidth write",
       &LogLinesTest::lowBandwidthWrite,
       {"Chunk = %u, Hash = %s, CompressedSize = [%02x %02x = %u], Algo = %u, TotalCompressedSize = %u"}},
      {"clone requests", &LogLinesTest::cloneRequests, {"%u. ParentKey=%s, Offset=%lu, Size=%lu."}},
      {"write-in-place parent",
       &LogLinesTest::writeInPlaceParent,
       {"WIP META Read: extentRecordIndex: %d, pExtentRecord->LogicalOffset : %lu, pExtentRecord->Size:  %lu",
        "WIP DATA Read: extentRecordIndex: %d, pExtentRecord->LogicalOffset : %lu, pExtentRecord->Size:  %lu",
        "WIP DATA Read: extentRecordIndex: %d, pExtentRecord->LogicalOffset : %lu (extent record not cached, size not "
        "available)",
        "Record 0: offset=%lu, inner offset=%u", "Record %u: offset=%lu", "Record %u: offset=%lu, size=%u (last record)",
        "Buffer record is %p (%lu/%u+%u), unframed record is %p (%lu/0+%u), looking for offset %lu",
        "Copying min(readRemaining=%lu, (recordSize=%u + StartOfRecordData=%u) - recordOffset=%u, last? %u :MAX) = "
        "%u bytes from offset %u from record %p",
        "Local WIP ObjectOffset : %lu",
        // The set-ups validate through the session's wrappers, which name themselves.
        "osCltWIPPrv_ValidateWIPObject : Ln %u : valid WIP object :%s and  is manifest load required : %s",
        "osCltWIPPrv_ValidateParentWIPObject : Ln %u : valid WIP object :%s and  is manifest load required : %s"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    (this->*r.run)();
    for (const char* format : r.formats) EXPECT_TRUE(logged(format)) << format;
  }
}

}  // namespace

// Log, parsers, allocator, shared buffers, red-black tree, configuration
// files and error codes.
#include "support/file_kinds.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "vrx_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vault_test::TempDir;


// A path that can't be opened gives an empty string rather than an error, so a search for expected
// text then fails at its own check.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(VrxLog, UserLevelsAlwaysShownDebugFilteredAndAllGoToFile)
{
    TempDir dir;
    fs::path log = dir.path() / "tool.log";
    // The threshold is a global that outlives a test, so a test that logs sets it first instead of
    // relying on the order of the tests.
    __vrx_log_level = 2;
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Levels 1024 and 3072 are far above the threshold of 2 yet reach stderr and stdout. The small
    // levels are compared with it: 2 is kept because it equals the threshold, 7 is dropped.
    vrx_log(1024, "user error %d", 1);
    vrx_log(3072, "user output %s", "two");
    vrx_log(7, "debug line");
    vrx_log(2, "info line");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    vrx_log_terminate();
    // Comparing the whole capture also shows that the info line stays off the terminal while a log
    // file is set.
    EXPECT_EQ(err, "user error 1\n");
    EXPECT_EQ(out, "user output two\n");
    std::string text = slurp(log);
    EXPECT_NE(text.find("user error 1"), std::string::npos);
    EXPECT_NE(text.find("user output two"), std::string::npos);
    EXPECT_NE(text.find("info line"), std::string::npos);
    EXPECT_EQ(text.find("debug line"), std::string::npos);
}

TEST(VrxLog, WithoutFileLevelsUpToThresholdGoToStderr)
{
    // No log file is set here, so this relies on earlier tests having ended theirs with
    // vrx_log_terminate.
    __vrx_log_level = 2;
    testing::internal::CaptureStderr();
    vrx_log(0, "an error");
    vrx_log(7, "hidden");
    vrx_trace(2, "tag", "traced %d", 3);
    vrx_trace(8, "tag", "not traced");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "an error\ntag: traced 3\n");
}

TEST(VrxLog, RotationKeepsTheConfiguredNumberOfFiles)
{
    TempDir dir;
    fs::path log = dir.path() / "rot.log";
    __vrx_log_level = 2;
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
    vrx_set_logrotate_filenum(2);
    vrx_set_logrotate_size(300);
    // Forty messages of 28 characters come to at least 1120 bytes, enough for three rotations at
    // 300. The third would leave a rot.log.3 if the count of 2 were not kept.
    for (int i = 0; i < 40; i++)
        vrx_log(2, "line %02d of the rotation test", i);
    vrx_log_terminate();
    // The rotation settings go back to zero so that a later test which sets a log file does not
    // start with these limits.
    vrx_set_logrotate_filenum(0);
    vrx_set_logrotate_size(0);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(fs::exists(dir.path() / "rot.log.1"));
    EXPECT_TRUE(fs::exists(dir.path() / "rot.log.2"));
    EXPECT_FALSE(fs::exists(dir.path() / "rot.log.3"));
    // The margin over 300 leaves room for the line that crosses the limit.
    EXPECT_LE(fs::file_size(dir.path() / "rot.log.1"), 400u);
    // The newest lines are in the current file, older ones in .1.
    EXPECT_NE(slurp(dir.path() / "rot.log.1").find("line"), std::string::npos);
    // The last line may itself set off a rotation, so it is looked for in the current file and in
    // the one just before it.
    std::string all = slurp(log) + slurp(dir.path() / "rot.log.1");
    EXPECT_NE(all.find("line 39"), std::string::npos);
}

// The log file and its rotations are private regular files.
TEST(VrxLog, LogFileIsPrivate)
{
    TempDir dir;
    fs::path log = dir.path() / "private.log";
    __vrx_log_level = 2;
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
    vrx_set_logrotate_filenum(1);
    vrx_set_logrotate_size(100);
    for (int i = 0; i < 10; i++)
        vrx_log(2, "line %02d of the private log", i);
    vrx_log_terminate();
    vrx_set_logrotate_filenum(0);
    vrx_set_logrotate_size(0);
    for (const fs::path &p : {log, dir.path() / "private.log.1"}) {
        // lstat reports on the name itself, so a symbolic link put in place of the log would show
        // its own mode, not that of its target.
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

// The log goes where it is pointed, also through a symbolic link: a regular
// file (rotated under its real name, the links kept), a character device or
// a FIFO with a reader (written, never rotated or renamed). A FIFO with no
// reader fails at once instead of waiting; a socket, a directory or a
// block device fails. What fails is left as it was. The block device is
// judged by its kind alone: no test makes one, and the start never opens
// a file of a refused kind.
TEST(VrxLog, TargetsByKind)
{
    const struct {
        mode_t type;
        int rc;
    } kinds[] = {
        {S_IFREG, 0},       {S_IFCHR, 0},        {S_IFIFO, 0},       {S_IFSOCK, -ENXIO},
        {S_IFDIR, -EISDIR}, {S_IFBLK, -EINVAL}, {S_IFLNK, -EINVAL}, {0, -EINVAL},
    };
    // Permission bits are mixed in because the answer must depend on the type bits alone. The last
    // row has no type bits and must be refused too.
    for (const auto &k : kinds)
        EXPECT_EQ(vrx_log_file_kind_check(k.type | 0644), k.rc) << std::oct << k.type;

    using vault_test::FileKind;
    enum Extra { none, fifo_reader, directory };
    // A row gives the kind, what is added to it, the result of vrx_set_logfile and whether
    // rotation is expected. The last field also picks the final checks: an unchanged folder, or a
    // rotated pair of files.
    const struct {
        FileKind kind;
        Extra extra;
        int rc;
        bool rotated;
    } rows[] = {
        {FileKind::new_name, none, 0, true},
        {FileKind::regular, none, 0, true},
        {FileKind::symbolic_link, none, 0, true},
        {FileKind::hard_link, none, 0, true},
        {FileKind::fifo, fifo_reader, 0, false},
        {FileKind::char_device, none, 0, false},
        {FileKind::fifo, none, -ENXIO, false},
        {FileKind::socket, none, -ENXIO, false},
        {FileKind::new_name, directory, -EISDIR, false},
    };
    __vrx_log_level = 2;
    for (const auto &row : rows)
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(std::string(vault_test::kind_name(row.kind)) + (row.extra == fifo_reader ? " with a reader" : "") +
                         (row.extra == directory ? " made a directory" : "") +
                         (through_link ? " behind a symbolic link" : ""));
            TempDir dir;
            // With a link, m.log points to dest in the same folder, so a rotation has to produce
            // dest.1 and not m.log.1.
            const fs::path log = dir.path() / "m.log", dest = through_link ? dir.path() / "dest" : log;
            // Making a device node can fail without root, so that row is skipped. For another kind
            // a failure to set it up fails the test.
            if (!vault_test::make_file_of_kind(row.kind, dest)) {
                ASSERT_EQ(row.kind, FileKind::char_device) << "only a device node needs root";
                continue;
            }
            if (row.extra == directory)
                fs::create_directory(dest);
            // The reader must be there before the log is set, since a FIFO without one is the
            // -ENXIO row. O_NONBLOCK lets this open return although nothing writes yet.
            int reader = row.extra == fifo_reader ? open(dest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            if (through_link)
                fs::create_symlink("dest", log);
            // Taken after the link and the reader are set up and before the log is opened, so a
            // difference found later comes from the log.
            const auto before = vault_test::tree_state(dir.path());

            ASSERT_EQ(vrx_set_logfile(log.c_str()), row.rc);
            vrx_set_logrotate_filenum(1);
            vrx_set_logrotate_size(100);
            testing::internal::CaptureStderr();  // where the lines go without a log
            // Ten messages of 18 characters make at least 180 bytes, which passes the limit of 100
            // and brings a rotation wherever one is allowed.
            for (int i = 0; i < 10; i++)
                vrx_log(2, "line %02d of the log", i);
            testing::internal::GetCapturedStderr();
            vrx_log_terminate();
            vrx_set_logrotate_filenum(0);
            vrx_set_logrotate_size(0);

            auto after = vault_test::tree_state(dir.path());
            if (reader >= 0) {
                char buf[4096];
                // The lines wait in the FIFO because the reader has stayed open, and they fit its
                // buffer. A failed or empty read becomes an empty string, which fails the search
                // below.
                ssize_t n = read(reader, buf, sizeof buf);
                close(reader);
                EXPECT_NE(std::string(buf, n > 0 ? size_t(n) : 0).find("line 09 of the log"), std::string::npos);
            }
            if (!row.rotated) {
                EXPECT_EQ(after, before) << "not one name or file added, moved or replaced";
                continue;
            }
            // The file the name leads to and the older one beside it under
            // its real name hold the newest lines; every link as it was.
            const fs::path real = fs::canonical(log);
            ASSERT_TRUE(fs::exists(real.string() + ".1"));
            EXPECT_NE((slurp(real) + slurp(real.string() + ".1")).find("line 09 of the log"), std::string::npos);
            // Just the links are compared, since the regular file has been written and renamed by
            // now.
            for (const auto &[name, state] : before)
                if (fs::is_symlink(dir.path() / name)) {
                    EXPECT_EQ(after[name], state) << name;
                }
            EXPECT_FALSE(through_link && fs::exists(dir.path() / "m.log.1"));
        }
}

// A log file that something else took the place of while the tool ran is
// written on, never renamed: the rotation looks before it renames.
TEST(VrxLog, ReplacedLogIsNotRotated)
{
    TempDir dir;
    const fs::path log = dir.path() / "m.log";
    __vrx_log_level = 2;
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
    vrx_set_logrotate_filenum(2);
    vrx_set_logrotate_size(100);
    // On POSIX the open log stays usable after its name is removed, so the lines still have
    // somewhere to go while the name now leads to a FIFO.
    fs::remove(log);
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    const auto before = vault_test::tree_state(dir.path());
    for (int i = 0; i < 10; i++)
        vrx_log(2, "line %02d of the log", i);
    vrx_log_terminate();
    vrx_set_logrotate_filenum(0);
    vrx_set_logrotate_size(0);
    EXPECT_EQ(vault_test::tree_state(dir.path()), before);
}

namespace {

// What the rotation check is handed, and its answer.
struct RotationCheck {
    std::vector<std::string> seen;  // "<folder's inode> <name> <path>"
    std::string refused_name;       // refused with its reason
    std::function<void()> inside;   // run inside the check
};
// The check is a plain function pointer with no argument for a test's own data, so it shares this
// object with the tests. They reset it before installing the check.
RotationCheck rotation_check;

// Returns 0 to let a name pass, or a negative code with the reason written into why. The call is
// recorded before the verdict, so refused names appear in seen too. The folder is identified by
// the inode of dirfd, which stays the same even if the path is made to lead elsewhere.
int recording_rotation_check(int dirfd, const char *name, const char *path, char *why, size_t why_size)
{
    struct stat st {};
    fstat(dirfd, &st);
    rotation_check.seen.push_back(std::to_string(st.st_ino) + " " + name + " " + path);
    if (rotation_check.inside)
        rotation_check.inside();
    if (name != rotation_check.refused_name)
        return 0;
    snprintf(why, why_size, "%s", "it is volume 3 of the archive itself");
    return -EINVAL;
}

// stat follows links, so this is the inode of the folder a path leads to, in the form the
// recording check uses.
std::string inode_of(const fs::path &p)
{
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_ino);
}

}  // namespace

// The log's own name, where a rotation makes a new file, and every name it
// renames onto pass the check first, in the folder the log is in: one it
// refuses leaves the log unrotated and written, with one warning for the
// streak, and nothing renamed; once it passes, the log rotates again.
TEST(VrxLog, EveryRotationNamePassesTheCheckFirst)
{
    // Names are judged from the log's own upward: c.log, c.log.1, c.log.2. Refusing c.log.2
    // therefore takes three calls, refusing c.log just one.
    const struct {
        std::string refused;
        size_t judged;        // names judged at each rotation size, up to the refusal
        std::string warning;  // its start; the log's path follows
    } rows[] = {
        {"c.log.2", 3, "W: log rotation onto '"},
        {"c.log", 1, "W: log rotation refused: a new log at '"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.refused);
        TempDir dir;
        const fs::path log = dir.path() / "c.log";
        const std::string folder = inode_of(dir.path());
        __vrx_log_level = 2;
        rotation_check = {};
        rotation_check.refused_name = row.refused;
        vrx_set_logrotate_check(recording_rotation_check);
        ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
        vrx_set_logrotate_filenum(2);
        vrx_set_logrotate_size(100);
        // This file stands where a rotation would rename onto, so its text shows whether a refused
        // rotation moved something after all.
        vault_test::write_file(dir.path() / "c.log.2", "an older log");
        for (int i = 0; i < 10; i++)
            vrx_log(2, "line %02d of the log", i);
        const std::vector<std::string> one_rotation = {folder + " c.log " + log.string(),
                                                       folder + " c.log.1 " + log.string() + ".1",
                                                       folder + " c.log.2 " + log.string() + ".2"};
        // Judged again at every rotation size, each name in turn up to the
        // refusal.
        ASSERT_GE(rotation_check.seen.size(), 2 * row.judged);
        EXPECT_EQ(rotation_check.seen.size() % row.judged, 0u);
        // With three names judged, entries 0 to 5 must read c.log, c.log.1, c.log.2 and the same
        // again. With one, each entry is c.log.
        for (size_t i = 0; i < rotation_check.seen.size(); i++)
            EXPECT_EQ(rotation_check.seen[i], one_rotation[i % row.judged]) << i;
        EXPECT_FALSE(fs::exists(dir.path() / "c.log.1"));
        EXPECT_EQ(slurp(dir.path() / "c.log.2"), "an older log");
        // The log is still open, so this also needs the lines to reach the file without waiting
        // for vrx_log_terminate.
        const std::string text = slurp(log);
        // The two refusals are worded differently. For c.log.2 the quoted path is followed by
        // "refused:" and the reason, for c.log by a colon and the reason.
        const std::string warning = row.warning + (dir.path() / row.refused).string() +
                                    (row.judged > 1 ? "' refused: " : "': ") +
                                    "it is volume 3 of the archive itself; the log goes on unrotated";
        const size_t first = text.find(warning);
        EXPECT_NE(first, std::string::npos) << text;
        // The second search starts one character past the first hit, so a repeated warning would
        // be found.
        EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "one warning: " << text;
        EXPECT_NE(text.find("line 00"), std::string::npos);
        EXPECT_NE(text.find("line 09"), std::string::npos);

        rotation_check.refused_name.clear();
        // The old text in c.log.2 goes after two rotations: the first moves c.log to c.log.1, the
        // second moves that onto c.log.2. The ten lines must therefore bring both.
        for (int i = 10; i < 20; i++)
            vrx_log(2, "line %02d of the log", i);
        vrx_log_terminate();
        vrx_set_logrotate_filenum(0);
        vrx_set_logrotate_size(0);
        vrx_set_logrotate_check(nullptr);
        EXPECT_TRUE(fs::exists(dir.path() / "c.log.1"));
        EXPECT_NE(slurp(dir.path() / "c.log.2"), "an older log");
    }
}

// The renames are made in the folder where the names were judged: one
// swapped while the check runs cannot send them elsewhere.
TEST(VrxLog, AFolderSwappedDuringTheCheckCannotRedirectTheRotation)
{
    TempDir dir;
    fs::create_directory(dir.path() / "d");
    fs::create_directory(dir.path() / "kept");
    // It has the name the rotation renames onto, so a rename that followed the swapped path would
    // overwrite it.
    vault_test::write_file(dir.path() / "kept/s.log.1", "an archive's volume");
    const fs::path log = dir.path() / "d/s.log";
    __vrx_log_level = 2;
    rotation_check = {};
    rotation_check.inside = [&] {
        rotation_check.inside = nullptr;
        // From here the path d/s.log leads into kept, while the folder already handed to the check
        // is now called d.old.
        fs::rename(dir.path() / "d", dir.path() / "d.old");
        fs::create_directory_symlink("kept", dir.path() / "d");
    };
    vrx_set_logrotate_check(recording_rotation_check);
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
    vrx_set_logrotate_filenum(1);
    vrx_set_logrotate_size(100);
    for (int i = 0; i < 3; i++)
        vrx_log(2, "line %02d of the log", i);
    vrx_log_terminate();
    vrx_set_logrotate_filenum(0);
    vrx_set_logrotate_size(0);
    vrx_set_logrotate_check(nullptr);
    EXPECT_EQ(slurp(dir.path() / "kept/s.log.1"), "an archive's volume");
    EXPECT_NE(slurp(dir.path() / "d.old/s.log.1").find("line 00"), std::string::npos);
    // The new log must not follow the swapped path either, so no s.log may appear in kept.
    EXPECT_FALSE(fs::exists(dir.path() / "kept/s.log"));
}

TEST(VrxParse, DurationsSizesAndRotationSettings)
{
    struct Dur {
        const char *text;
        int rc;
        uint64_t ms;
    };
    // Parts add up: 1h30m is 3600000 + 1800000 ms, and 1m0.5s is 60000 + 500. A unit is required,
    // so "10" fails, and so does a point with no digit after it. The last row exceeds 64 bits
    // before its unit is applied. The -30 is the negated code that EINVAL maps to in the error
    // test below.
    const Dur durations[] = {
        {"1.5s", 0, 1500},   {"1h30m", 0, 5400000}, {"128ms", 0, 128}, {"2d", 0, 172800000},
        {"1m0.5s", 0, 60500}, {"abc", -30, 0},       {"10Q", -30, 0},   {"x10", -30, 0},
        {"", -30, 0},        {"10", -30, 0},         {"1.s", -30, 0},   {"-1s", -30, 0},
        {"99999999999999999999h", -30, 0},
    };
    for (const auto &d : durations) {
        uint64_t ms = 12345;
        EXPECT_EQ(parse_time_duration(d.text, &ms), d.rc) << d.text;
        if (d.rc == 0)
            EXPECT_EQ(ms, d.ms) << d.text;
        else
            EXPECT_EQ(ms, 12345u) << d.text << ": a failure must not touch the result";
    }

    struct Size {
        const char *text;
        int64_t bytes;  // < 0: must fail
    };
    // Units are powers of 1024 and may take a fraction: 1.5k is 1536. Unlike a duration, a bare
    // number is accepted and counts bytes. 16E is 2^64, beyond the int64_t result.
    const Size sizes[] = {
        {"10M", 10485760}, {"0", 0},      {"100K", 102400}, {"1G", 1073741824}, {"1.5k", 1536},
        {"4096", 4096},    {"2MiB", 2097152}, {"7B", 7},    {"abc", -1},        {"10Q", -1},
        {"x10", -1},       {"", -1},      {"-5", -1},       {"10MX", -1},       {"16E", -1},
    };
    for (const auto &s : sizes) {
        // Starts at a value no row expects, so a success that forgot to store 0 would be noticed.
        int err = 99;
        int64_t v = parse_diskspace(s.text, &err);
        if (s.bytes >= 0) {
            EXPECT_EQ(v, s.bytes) << s.text;
            EXPECT_EQ(err, 0) << s.text;
        } else {
            EXPECT_EQ(v, -30) << s.text;
            EXPECT_EQ(err, -30) << s.text;
            EXPECT_LT(parse_diskspace(s.text, nullptr), 0) << s.text;
        }
    }

    uint32_t files = 0;
    uint64_t bytes = 0;
    // The number of files comes before the x and the size of a file after it: 100K gives 102400. A
    // count of zero is refused, so "0x1K" fails.
    EXPECT_EQ(parse_logrotate_diskspace("10x100K", &files, &bytes), 0);
    EXPECT_EQ(files, 10u);
    EXPECT_EQ(bytes, 102400u);
    for (const char *bad : {"abc", "10Q", "x10", "", "10x", "0x1K", "10x10Q", "ax1K"})
        EXPECT_LT(parse_logrotate_diskspace(bad, &files, &bytes), 0) << bad;
}

TEST(VrxAlloc, TracksCallSitesAndNeverReturnsNull)
{
    char *a = vrx_strdup("hello");
    char *b = vrx_asprintf("%s-%d", "x", 5);
    char *c = vrx_strndup("abcdef", 3);
    auto *z = static_cast<unsigned char *>(vrx_zmalloc(64));
    // Growing the block must keep its first 64 bytes, so z[63], the last one zeroed by
    // vrx_zmalloc, is still 0. The new size is also what the dump is searched for.
    z = static_cast<unsigned char *>(vrx_realloc(z, 4096));
    void *empty = vrx_malloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(a, "hello");
    EXPECT_STREQ(b, "x-5");
    EXPECT_STREQ(c, "abc");
    EXPECT_EQ(z[63], 0);
    __vrx_log_level = 2;
    testing::internal::CaptureStderr();
    // With no log file set, a dump at level 2 goes to stderr, where the capture can see it.
    vrx_malloc_dump(2);
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_NE(dump.find("test_services.cpp:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("4096 bytes"), std::string::npos) << dump;
    vrx_free(a);
    vrx_free(b);
    vrx_free(c);
    vrx_free(z);
    vrx_free(empty);
    vrx_free(nullptr);
    testing::internal::CaptureStderr();
    // The dump must reflect live blocks, so the 4096 bytes are gone from it once z is freed.
    vrx_malloc_dump(2);
    dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.find("4096 bytes"), std::string::npos) << dump;
}

TEST(VrxAlloc, FreeingTwiceIsABug)
{
    // Small blocks go to the C library's caches, large ones are unmapped:
    // the second free is reported as such either way, also after other frees.
    for (size_t size : {size_t(8), size_t(100), size_t(5000), size_t(1) << 20}) {
        // The statement runs in a child process, so its abort does not end the test program. The
        // child must die with the expected text on its stderr.
        EXPECT_DEATH(
            {
                void *p = vrx_malloc(size);
                vrx_free(p);
                vrx_free(vrx_malloc(size));
                vrx_free(p);
            },
            "freed twice")
            << size << " bytes";
    }
}

namespace {

std::vector<bufqueue_shbuf *> recycled;
// Records the buffer without freeing it, which leaves that to the test.
void recycle(bufqueue_shbuf *b) { recycled.push_back(b); }

}  // namespace

TEST(VrxShbuf, DestructorRunsWhenLastReferenceGoes)
{
    bufqueue_shbuf *b = bufqueue_shbuf_alloc(8192, recycle);
    ASSERT_NE(b->data, nullptr);
    EXPECT_EQ(b->size, 8192u);
    memset(b->data, 0xab, b->size);
    // The buffer starts with one reference. This makes two, the first put leaves one and must not
    // call recycle, and the second put reaches zero and must.
    bufqueue_shbuf_get(b);
    bufqueue_shbuf_put(b);
    EXPECT_TRUE(recycled.empty());
    bufqueue_shbuf_put(b);
    ASSERT_EQ(recycled.size(), 1u);
    EXPECT_EQ(recycled[0], b);
    vrx_free(b);
    recycled.clear();
}

namespace {

// The tree links the nodes inside the items and rb_entry gets from a node back to its Item, so an
// item must not move or be destroyed while it is linked.
struct Item {
    rb_node node;
    int key;
};

// link is the address of the pointer to be filled, which in an empty tree is the root itself.
// Equal keys go right, so duplicates are kept in the order of insertion. The node must be linked
// before rb_insert_color recolours and rebalances around it.
void insert(rb_root *root, Item *it)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < rb_entry(parent, Item, node)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

// Black height, or -1 when a red node has a red child or heights differ.
int check(const rb_node *n)
{
    // An empty subtree counts as 1, so a valid height is above zero and can't be mistaken for the
    // -1 of a failure. A single black node gives 2, a single red one 1.
    if (!n)
        return 1;
    // The lowest bit of the field holds the colour, 1 for black; the other bits hold the parent's
    // address.
    bool black = n->__rb_parent_color & 1;
    for (const rb_node *c : {n->rb_left, n->rb_right})
        if (c && !black && !(c->__rb_parent_color & 1))
            return -1;
    int l = check(n->rb_left), r = check(n->rb_right);
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + (black ? 1 : 0);
}

}  // namespace

TEST(VrxRbTree, WalksInOrderThroughRandomInsertsAndErases)
{
    std::mt19937 rng(7);
    // Sized once before the first insert, because growing the vector would move items the tree
    // points to.
    std::vector<Item> items(2000);
    rb_root root = RB_ROOT_INIT;
    std::multiset<int> model;
    for (size_t i = 0; i < items.size(); i++) {
        // 2000 items share 500 possible keys, so duplicates are certain.
        items[i].key = int(rng() % 500);
        insert(&root, &items[i]);
        model.insert(items[i].key);
    }
    for (size_t i = 0; i < items.size(); i += 3) {
        rb_erase(&items[i].node, &root);
        // Erasing through an iterator removes one entry; erasing by key would drop all its
        // duplicates while the tree lost a single node.
        model.erase(model.find(items[i].key));
    }
    // The walks below would also succeed on an unbalanced tree, so balance and colours are checked
    // separately.
    ASSERT_GT(check(root.rb_node), 0);
    std::vector<int> walked;
    for (rb_node *n = rb_first(&root); n; n = rb_next(n))
        walked.push_back(rb_entry(n, Item, node)->key);
    EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
    std::vector<int> back;
    for (rb_node *n = rb_last(&root); n; n = rb_prev(n))
        back.push_back(rb_entry(n, Item, node)->key);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, walked);
    rb_root empty = RB_ROOT_INIT;
    EXPECT_EQ(rb_first(&empty), nullptr);
}

TEST(VrxConfig, ReadsKeysSectionsAndRejectsMissing)
{
    TempDir dir;
    fs::path p = dir.path() / "client.conf";
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before it is read.
    std::ofstream(p) << "# comment\n[cluster]\nsecret = \"s3cr3t\"\n\n[misc]\nname=x = y\n";
    std::ofstream(dir.path() / "dc_uid") << "dc_uid: 17\n";
    vrx_config *cfg = vrx_read_config(p.c_str());
    ASSERT_NE(cfg, nullptr);
    const char *v = nullptr;
    EXPECT_EQ(vrx_config_getstr(cfg, "cluster.secret", &v), 0);
    EXPECT_STREQ(v, "s3cr3t");
    // The line splits at its first equals sign, so "name=x = y" gives the value "x = y".
    EXPECT_EQ(vrx_config_getstr(cfg, "misc.name", &v), 0);
    EXPECT_STREQ(v, "x = y");
    // A key inside a section is found under its section's name. The bare form works for a key
    // outside a section, as dc_uid shows below.
    EXPECT_LT(vrx_config_getstr(cfg, "secret", &v), 0);
    vrx_config_free(cfg);
    cfg = vrx_read_config((dir.path() / "dc_uid").c_str());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(vrx_config_getstr(cfg, "dc_uid", &v), 0);
    EXPECT_STREQ(v, "17");
    vrx_config_free(cfg);
    EXPECT_EQ(vrx_read_config((dir.path() / "missing").c_str()), nullptr);
}

TEST(VrxErrors, TextsAndErrnoMapping)
{
    EXPECT_STREQ(vrx_strerror(VRX_ENOTFOUND), "nothing found");
    EXPECT_STREQ(vrx_strerror(VRX_ECANCELED), "cancelled");
    EXPECT_STREQ(vrx_strerror(9999), "unknown error");
    struct M {
        int errnum, code;
    };
    // Several errno values may share a code, as EACCES and ETIMEDOUT do with 13, so a code can't
    // be turned back into its errno.
    for (M m : {M{ENOENT, 8}, M{EACCES, 13}, M{ETIMEDOUT, 13}, M{EEXIST, 70}, M{ECANCELED, 19},
                M{EINVAL, 30}, M{EROFS, 36}, M{EOPNOTSUPP, 38}, M{0, 0}, M{EHWPOISON, 1}})
        EXPECT_EQ(vrx_errno_to_err(m.errnum), m.code) << m.errnum;
    // A process exit status keeps the low 8 bits, so an error code that is a multiple of 256 would
    // look like success there.
    for (int e = 1; e < 200; e++)
        EXPECT_NE(vrx_errno_to_err(e) % 256, 0) << e;
}

TEST(VrxRandom, RangeStaysInBounds)
{
    vrx_rand_state st;
    vrx_srandomdev(&st);
    bool saw_min = false, saw_max = false;
    // Both ends belong to the range, which leaves 11 values. The chance that 2000 even draws miss
    // a given end is about 10^-83, so the seed may differ from run to run.
    for (int i = 0; i < 2000; i++) {
        uint64_t v = vrx_rand_range(&st, 10, 20);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 20u);
        saw_min |= v == 10;
        saw_max |= v == 20;
    }
    EXPECT_TRUE(saw_min && saw_max);
    // A range of one value must return that value, although its ends lie zero apart.
    EXPECT_EQ(vrx_rand_range(&st, 5, 5), 5u);
    EXPECT_NE(vrx_random(&st), vrx_random(&st));
}

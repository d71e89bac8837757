// vaultctl run as a process: version, help, usage errors, exit statuses,
// metrics and the password left out of the process's command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"

namespace {

using namespace vaultctl_test;

TEST(Vaultctl, Version)
{
    Outcome r = run({"-v"});
    EXPECT_EQ(r.exit_code(), 0);
    // The whole output is compared, so an extra line would fail too. The library version comes
    // from a call made in the test process, so the tool and the test must agree on it, while the
    // tool's own version is a literal to change with each new one.
    EXPECT_EQ(r.out, std::string("1.21.204-7.kq9\nquillon library ") + archive_library_version() + "\n");
    EXPECT_EQ(run({"--version"}).out, r.out);
}

TEST(Vaultctl, HelpLayout)
{
    Outcome r = run({"-h"});
    EXPECT_EQ(r.exit_code(), 0);
    const std::string head =
        std::string("vaultctl tool 1.21.204-7.kq9 (using quillon library ") + archive_library_version() + ")\n";
    // Fatal on mismatch, because the position check on the first block below counts from the end
    // of this heading.
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out.substr(0, 200);
    // Blocks in order, each after an empty line.
    size_t archive = r.out.find("\n\nArchive options:\n");
    size_t commands = r.out.find("\n\nSlice operation commands:\n");
    size_t storage = r.out.find("\n\nCorvane cloud storage:\n");
    size_t logging = r.out.find("\n\nLogging options:\n");
    // The searched text starts with two newlines and the heading ends with one, so the match
    // begins on the heading's own last character. Equality therefore means exactly one empty line
    // between the two.
    EXPECT_EQ(archive, head.size() - 1);
    EXPECT_LT(archive, commands);
    EXPECT_LT(commands, storage);
    EXPECT_LT(storage, logging);
    // Descriptions start at column 42, those of sub-options at column 45.
    for (const char *line : {"  -f, --file <archive>                    path to archive file\n",
                             "    --dc-uid <uid>                           set dc uid value of the skyhaven for --secret option\n",
                             "  -F, --slice-finish                      finish archive slice\n\n",
                             "     -o, --output <file>                     write data to file (default: stdout)\n",
                             "  --dirfd                                 Use \"dirfd\" implementation\n",
                             "  -v, --version                           print quillon library version\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    // A description of several lines keeps its column.
    EXPECT_NE(r.out.find("default 4096\n    --hash-step"), std::string::npos);
    EXPECT_NE(r.out.find("\n                                             in range [1; 4096], default 4096\n"),
              std::string::npos);
    EXPECT_TRUE(r.err.empty());
}

// --remove-segments is offered in the three forms it takes: an id list,
// @file and - for standard input.
TEST(Vaultctl, HelpOffersTheRemoveSegmentsForms)
{
    const std::string out = run({"-h"}).out;
    for (const char *line :
         {"  --remove-segments <id>,<id>,...         remove corrupted segments with given ids (e.g. 1,2,3)\n",
          "  --remove-segments @<file>               remove corrupted segments listed in file\n",
          "  --remove-segments -                     remove corrupted segments listed on standard input\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // Neither a hash nor the word "all" is among the accepted forms, so the help must not offer
    // them.
    EXPECT_EQ(out.find("--remove-segments <hash>"), std::string::npos);
    EXPECT_EQ(out.find("--remove-segments all"), std::string::npos);
}

// One rejected command line. The message is only the text between "ERROR: " and the usage hint;
// the test adds both.
struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

// Rows carry -f so that the option under test is what gets refused; only the -q row lacks it, as
// the missing file is its point. Several values sit right on a limit: 4097 is one above the hash
// window's 4096, and 5:5 shows that equal cold storage bounds are refused. For --write-rate, a
// percentage out of range, a number with a bad tail (50%x, 3G) and a word without a number each
// have their own message.
const UsageCase usage_cases[] = {
    {{"--cirro", "h:1", "-f", "a"}, "One of --cert, --jwt or --secret is required for skyhaven gw"},
    {{"--cirro", "h:1", "--cert", "c", "--secret", "-f", "a"}, "--cert, --jwt and --secret cannot be mixed"},
    {{"--cirro", "h:1", "--jwt", "t", "--cert", "c", "-f", "a"}, "--cert, --jwt and --secret cannot be mixed"},
    {{"--s3", "a=1", "--azure", "b=2", "-f", "a"},
     "--azure, --google, --s3, --swift and --onedrive cannot be mixed"},
    {{"--io-latency", "10-5", "-f", "a"}, "Invalid latency value"},
    {{"--write-rate", "100%", "-f", "a"}, "Invalid write rate percent"},
    {{"--write-rate", "50%x", "-f", "a"}, "Invalid write rate format"},
    {{"--write-rate", "3G", "-f", "a"}, "Invalid write rate format"},
    {{"--write-rate", "fast", "-f", "a"}, "Invalid value for --write-rate option"},
    {{"-P", "a", "-P", "b", "-f", "a"}, "Too many passwords specified"},
    {{"--cold-storage", "5:5", "-f", "a"}, "Cold storage max should be greater than min"},
    {{"--cold-storage", "5", "-f", "a"}, "Invalid cold storage format, must be <min>:<max>"},
    {{"--hash-width", "4097", "-f", "a"}, "Hash window width must be in range [1; 4096]"},
    {{"--page-cache", "0", "-f", "a"}, "Invalid page cache size"},
    {{"--memory-limit", "0%", "-f", "a"}, "Invalid relative memory limit value"},
    {{"-f", "a", "-f", "b"}, "Archive file name specified more then once"},
    {{"--network-timeouts", "5s", "--network-timeouts", "6s", "-f", "a"}, "Too many timeout params specified"},
    {{"--prometheus-frequency", "0", "-f", "a"}, "Invalid value for --prometheus-frequency option"},
    {{"--no-such-option", "-f", "a"}, "Incorrect command line options"},
    {{"-f", "a", "stray"}, "Incorrect command line options"},
    {{"-q"}, "Specify an input file (-f)"},
    {{"--cirro-protos", "", "-f", "a"}, "Invalid value for --cirro-protos option"},
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, MessageHintAndStatus)
{
    const UsageCase &c = GetParam();
    Outcome r = run(c.args);
    // Status 255 marks a command line refused before any work; UnservedStorageFailsWithReason
    // relies on it to tell a usage error from a run that failed later.
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_TRUE(r.out.empty());
    const std::string expected = "ERROR: " + c.message + "\n\nTo show usage run vaultctl --help\n";
    // The scanner names an unknown option on its own line first.
    ASSERT_GE(r.err.size(), expected.size()) << r.err;
    // Only the tail is compared. The size assertion before it is needed because the subtraction is
    // unsigned: with shorter output it would wrap round and substr would throw.
    EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected);
}

// Each row becomes a test of its own, named by its index from 0, so a new row needs no further
// code but inserting one in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Vaultctl, UsageError, ::testing::ValuesIn(usage_cases));

// An empty protocol list is an ordinary usage error in usage_cases, but an unknown number in the
// list ends with the same status and only its own message, without the "ERROR:" line.
TEST(Vaultctl, UnknownProtocolEndsWithoutUsageText)
{
    Outcome r = run({"--cirro-protos", "1,3", "-f", "a"});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_NE(r.err.find("unknown proto '3'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
}

// A missing archive directory: global set-up and shut-down still run, the
// metrics file is written, and the status is the low 8 bits of -5001.
TEST(Vaultctl, MissingDirectoryExitStatusAndMetricsFile)
{
    TempDir dir;
    Outcome r = run({"-f", "missingdir/a.vlt", "--prometheus-log", "m.prom"}, dir.path());
    // -5001 + 20 * 256 = 119.
    EXPECT_EQ(r.exit_code(), 119) << r.err;
    EXPECT_NE(r.err.find("open_dir(missingdir) failed: -8"), std::string::npos) << r.err;
    const std::string metrics = read_file(dir.path() / "m.prom");
    EXPECT_NE(metrics.find("# TYPE process_cpu_seconds counter\n"), std::string::npos) << metrics;
    // "# EOF\n" is 6 characters long; a shorter file would make the subtraction below wrap. The
    // marker must come last, which shows the file was written to its end.
    ASSERT_GE(metrics.size(), 6u);
    EXPECT_EQ(metrics.substr(metrics.size() - 6), "# EOF\n");
}

// A storage that cannot be served (not built yet, or no gateway here) fails
// the run with a logged reason after start-up, not as a usage error.
TEST(Vaultctl, UnservedStorageFailsWithReason)
{
    TempDir dir;
    // The token satisfies the check that --cirro comes with a credential, so the run gets past
    // option parsing and fails on the storage itself.
    Outcome r = run({"-f", "a.vlt", "--cirro", "127.0.0.1:1", "--jwt", "t"}, dir.path());
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.exit_code(), 255);
    // The parentheses are empty because a.vlt has no directory part, unlike missingdir/a.vlt
    // above.
    EXPECT_NE(r.err.find("open_dir() failed: "), std::string::npos) << r.err;
}

// vaultctl is held in its final metrics push to a gateway that does not
// answer yet; meanwhile its command line must not show the password.
TEST(Vaultctl, PasswordLeavesProcessCommandLine)
{
    // Close-on-exec keeps the test's sockets out of the vaultctl process it starts.
    int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsn, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one; getsockname below reads it back for
    // the --prometheus argument.
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lsn, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string gateway = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    TempDir dir;
    Child child({"-f", "missing/a.vlt", "-P", "s3cret-pw", "--prometheus", gateway, "--prometheus-frequency", "5s"},
                dir.path());
    pollfd p{lsn, POLLIN, 0};
    // The 20 second limit turns a push that never comes into a failure; accept4 alone would block
    // for good.
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "no metrics push arrived";
    int conn = accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);

    // Read while the process still waits for its reply, since an exited process has an empty
    // command line here.
    std::string cmdline = read_file("/proc/" + std::to_string(child.pid()) + "/cmdline");
    // Proves the command line was really read; an empty string would pass the password check
    // below.
    EXPECT_NE(cmdline.find("-f"), std::string::npos);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
    // Arguments are separated by NUL bytes, so the length is given explicitly: 2 for -P, 1 for the
    // NUL and 9 for the x's, one per character of s3cret-pw.
    EXPECT_NE(cmdline.find(std::string("-P\0xxxxxxxxx", 12)), std::string::npos);

    char buf[4096];
    (void)!read(conn, buf, sizeof buf);
    // The zero Content-Length completes the response without a body; the write leaves out the
    // literal's closing NUL.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(conn, reply, sizeof reply - 1);
    close(conn);
    close(lsn);
    // Collected only after the reply, as the process is held in its push until then. The status is
    // still that of the missing directory, unchanged by the push.
    Outcome r = child.finish();
    EXPECT_EQ(r.exit_code(), 119) << r.err;
}

}  // namespace

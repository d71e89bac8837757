// Line splitting, the standard-input file and the signal re-raise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "parse_args.h"

namespace {

// Checks splitting a line into words, reading standard input on an event loop, and ending by a
// remembered signal. split serves the first: it parses a line, expects the empty word in slot 0,
// copies the rest into strings and only then frees the originals. The other tests replace
// descriptor 0 or end the process, so they work in EXPECT_EXIT children that report through their
// exit status or signal.
std::vector<std::string> split(const char *line)
{
    char *argv[parse_args_max];
    int argc = parse_args(line, argv);
    EXPECT_STREQ(argv[0], "");
    std::vector<std::string> words(argv + 1, argv + argc);
    free_args(argc, argv);
    return words;
}

using Words = std::vector<std::string>;

// Backslashes are special only before a quote: two give one backslash and leave the quote active,
// so a\\"b c" becomes a\b c, while a path keeps all of its own. Inside quotes, a doubled quote
// yields a literal one and ends the quoting, which is why g is a separate word after "abc""def g.
TEST(ParseArgs, QuotingRules)
{
    struct Case {
        const char *line;
        Words words;
    } cases[] = {
        {"a  \t  b", {"a", "b"}},
        {"  --get  x  ", {"--get", "x"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(x"a b"y)", {"xa by"}},
        {R"("" b)", {"", "b"}},
        {R"(a\"b)", {R"(a"b)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(\\\"x)", {R"(\"x)"}},
        {R"(C:\dir\sub\file.vlt)", {R"(C:\dir\sub\file.vlt)"}},
        {R"("abc""def g)", {R"(abc"def)", "g"}},
        {R"("abc""def" g)", {R"(abc"def g)"}},
        {R"("a""b c")", {R"(a"b)", "c"}},
        {R"("open quote)", {"open quote"}},
        {"tab\"\t\"inside", {"tab\tinside"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(split(c.line), c.words) << c.line;
}

TEST(ParseArgs, EmptyLinesAndWordLimit)
{
    char *argv[parse_args_max];
    EXPECT_EQ(parse_args("", argv), 1);
    EXPECT_EQ(parse_args(" \t ", argv), 1);

    std::string line;
    for (int i = 0; i < 70; ++i)
        line += "w" + std::to_string(i) + " ";
    int argc = parse_args(line.c_str(), argv);
    // Of 70 words, 64 are kept, w0 to w63, plus the empty slot 0. The rest are dropped without an
    // error.
    ASSERT_EQ(argc, 65);
    EXPECT_STREQ(argv[1], "w0");
    EXPECT_STREQ(argv[64], "w63");
    free_args(argc, argv);

    // The 64th word ending the line is still stored.
    line.clear();
    for (int i = 0; i < 64; ++i)
        line += " x" + std::to_string(i);
    argc = parse_args(line.c_str(), argv);
    ASSERT_EQ(argc, 65);
    EXPECT_STREQ(argv[64], "x63");
    free_args(argc, argv);
}

// Reads all of standard input through open_stdin on a running event loop
// and exits 0 when it equals want (run in a child process).
[[noreturn]] void read_stdin_and_exit(const std::string &want, bool want_tool_file)
{
    // Exit codes tell the failures apart: 2 for setup, 3 for no file, 4 for the wrong kind of
    // file, 5 for different content.
    vrx_process p{};
    if (vrx_process_init_(&p) || vrx_process_start(&p, "stdin_test") || vrx_move_to_coroutine(&p))
        _exit(2);
    std::string got;
    vrx_co_file *f = open_stdin();
    int rc = f ? 0 : 3;
    if (f && (f->kind == 0) != want_tool_file)
        rc = 4;
    // Much smaller than the 41 bytes of input, so the loop has to join several reads.
    char buf[7];
    for (ssize_t n; f && (n = vrx_co_file_read_ex(f, buf, sizeof buf, 1)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    if (f)
        vrx_co_file_close(f);
    vrx_move_from_coroutine();
    vrx_process_terminate(&p);
    vrx_process_wait(&p);
    vrx_process_fini(&p);
    if (!rc && got != want)
        rc = 5;
    // _exit keeps the forked child from running the test program's exit handlers.
    _exit(rc);
}

const std::string kInput = "first line\nsecond line of standard input\n";

TEST(OpenStdin, RegularFileThroughWorker)
{
    char path[] = "/tmp/vault-stdin-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kInput.data(), kInput.size()), static_cast<ssize_t>(kInput.size()));
    // Writing left the file offset at the end, and dup2 shares that offset, so without the rewind
    // the child would read nothing.
    EXPECT_EXIT(
        {
            lseek(fd, 0, SEEK_SET);
            dup2(fd, 0);
            read_stdin_and_exit(kInput, true);
        },
        ::testing::ExitedWithCode(0), "");
    close(fd);
    unlink(path);
}

TEST(OpenStdin, PipeThroughLoop)
{
    EXPECT_EXIT(
        {
            int p[2];
            if (pipe(p))
                _exit(6);
            if (fork() == 0) {
                // Each side closes the end it does not use. A write end left open in the reader
                // would keep end of file from ever arriving.
                close(p[0]);
                // Two writes with a pause: the reader must wait in the loop.
                (void)!write(p[1], kInput.data(), 10);
                usleep(50000);
                (void)!write(p[1], kInput.data() + 10, kInput.size() - 10);
                _exit(0);
            }
            close(p[1]);
            dup2(p[0], 0);
            read_stdin_and_exit(kInput, false);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SignalRethrow, EndsByTheSignal)
{
    signal_rethrow(0);  // nothing remembered: returns
    // SIGINT is both blocked and ignored here, so signal_rethrow must undo both for the signal to
    // kill the child. If it returned, the child would exit with 0 and the test would fail.
    EXPECT_EXIT(
        {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            signal(SIGINT, SIG_IGN);
            signal_rethrow(SIGINT);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace

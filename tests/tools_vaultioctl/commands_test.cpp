// vaultioctl's options, help, simple commands, listings and prompt on a
// local directory, the object-storage stand-in and the cloud gateway
// stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "vaultioctl.h"
#include "vaultioctl_process.hpp"

namespace {

using namespace vaultioctl_test;

// An exit status keeps the low eight bits of the negative error code: 256 - 30 = 226.
constexpr int status_einval = 226;   // -30
constexpr int status_enotsup = 218;  // -38

const std::vector<std::string> gateway = {"--cirro", "gw:1", "--jwt", "t"};

// Takes the left side by value, so constants such as gateway stay unchanged. A bare braced list
// cannot be an operand, which is why callers spell out the vector type on the right.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The listing line of a local file, as the tool prints it (TZ=UTC).
std::string listing_line(const fs::path &path, const std::string &name)
{
    struct stat st{};
    stat(path.c_str(), &st);
    char date[32];
    struct tm tm;
    time_t t = st.st_mtim.tv_sec;
    // UTC, to match the time zone the tool runs with; localtime_r would make the expected line
    // depend on the machine.
    gmtime_r(&t, &tm);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    char line[512];
    // st_blocks counts units of 512 bytes, so a sparse file shows less on disk than its size. The
    // mode is the whole st_mode in octal, type bits included: a 0644 file prints 100644 and a 0755
    // directory 040755.
    snprintf(line, sizeof line, " %c %10llu %10llu %s %06o %s", S_ISDIR(st.st_mode) ? 'd' : '-',
             static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_blocks) * 512, date,
             st.st_mode, name.c_str());
    return line;
}

struct UsageRow {
    std::vector<std::string> args;
    const char *message;
};

TEST(VaultioctlOptions, UsageErrorsExit255WithTheirMessage)
{
    // Client numbers 33 and 0 lie just outside the range 1 to 32. The missing credentials and the
    // --nowrite-emulate conflict are each tried with the options before and after the command,
    // because the check must not depend on their order.
    const UsageRow rows[] = {
        {{"--ls", "--rm", "x"}, "Executing multiple commands is not supported"},
        {{"-N", "33", "--copy", "a"}, "invalid client number '33'"},
        {{"--clients", "0", "--copy", "a"}, "invalid client number '0'"},
        {{"--copy", "a", "--continue", "--offset", "1M"}, "--continue and --offset options are mutually exclusive"},
        {{"--copy", "a", "-c", "--append"}, "--continue and --append options are mutually exclusive"},
        {{"--mv", "a"}, "Destination file is not specified"},
        {{"--cirro", "gw:1", "--ls"}, "One of --cert, --jwt or --secret is required for skyhaven gw"},
        {{"--copy", "a", "--cirro", "gw:1"}, "One of --cert, --jwt or --secret is required for skyhaven gw"},
        {{"--ls", "stray"}, "Incorrect command line options"},
        {{"--bogus"}, "Incorrect command line options"},
        {{"--nowrite-emulate", "--cirro", "gw:1", "--jwt", "t", "--rm", "x"},
         "--nowrite-emulate is valid for local storage only"},
        {{"--copy", "a", "--cirro", "gw:1", "--jwt", "t", "--nowrite-emulate"},
         "--nowrite-emulate is valid for local storage only"},
    };
    for (const UsageRow &row : rows) {
        Outcome r = run(row.args);
        // 255 is -1 cut to eight bits, which keeps usage errors apart from storage errors such as
        // 226 for -30.
        EXPECT_EQ(r.exit_code(), 255) << row.message;
        EXPECT_TRUE(r.said(std::string("ERROR: ") + row.message)) << r.err;
        EXPECT_TRUE(r.said("To show usage run vaultioctl --help")) << r.err;
    }
}

TEST(VaultioctlOptions, HelpPrintsCommandsStorageLoggingAndNotes)
{
    Outcome r = run({"-h"});
    EXPECT_EQ(r.exit_code(), 0);
    // rfind with position 0 can match at the start alone, so this tests a prefix: the text after
    // it may vary.
    EXPECT_EQ(r.out.rfind("vaultioctl tool 1.21.204-7.kq9 (using quillon library ", 0), 0u) << r.out;
    // Each fragment includes its line breaks, so a heading or option has to start its own line and
    // keep its column layout.
    for (const char *line : {
             "\nFile information commands:\n",
             "\n  -l, --ls[=<path>]                       list information about files in the directory. Current "
             "directory is default\n",
             "\n     -N, --clients <num>                     number of cirro clients to use during file transfer "
             "(default=1, max=32)\n",
             "\n     --recursive                             recursively remove subdirectories\n",
             "\nCorvane cloud storage:\n",
             "\nLogging options:\n",
             "\nCorvane cloud storage options before --copy are applied to src, after to dst.\n"
             "Nimbus options are not supported by --copy command and will be ignored.\n\nExamples:\n",
             "\n  --trunc <path> --size <size>[K|M|G]  truncate file to the specified size\n\n"
             "Running without any command runs interactive mode.\n\n"
             "If Corvane cloud storage options are set, current directory is that storage root,\n"
             "otherwise current directory is current local one.\n",
         })
        EXPECT_TRUE(r.printed(line)) << line;
    EXPECT_TRUE(r.printed("\n  $ vaultioctl --cirro ")) << r.out;
}

TEST(VaultioctlLocal, CommandsChangeTheDirectoryAndListIt)
{
    TempDir tmp;
    write_file(tmp / "f", "hello world");
    chmod((tmp / "f").c_str(), 0644);
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    // The tool runs with the temporary directory as its current one, so the relative names in the
    // commands below resolve there.
    Options o{tmp.path()};

    Outcome ls = run({"--ls"}, o);
    EXPECT_EQ(ls.exit_code(), 0) << ls.err;
    // Just the first line is compared here: the rows are looked for one by one, as their order is
    // not part of the test.
    EXPECT_EQ(ls.out.substr(0, ls.out.find('\n')), " m       size size_ondisk               time   mode name");
    EXPECT_TRUE(ls.printed(listing_line(tmp / "f", "f") + "\n")) << ls.out;
    EXPECT_TRUE(ls.printed(listing_line(tmp / "d", "d") + "\n")) << ls.out;

    Outcome st = run({"--stat", "f"}, o);
    // --stat prints the same row as --ls but without the header, so the whole output can be
    // compared.
    EXPECT_EQ(st.out, listing_line(tmp / "f", "f") + "\n");

    // A rename onto a FIFO would lose it: refused, both left as they were.
    ASSERT_EQ(mkfifo((tmp / "p").c_str(), 0600), 0);
    Outcome onto_fifo = run({"--mv", "f", "--dst", "p"}, o);
    EXPECT_EQ(onto_fifo.exit_code(), status_einval);
    EXPECT_TRUE(onto_fifo.said("vaultioctl: rename_file() failed: -30 invalid request or data (rename err -30 'p' "
                               "is a FIFO: not replaced)"))
        << onto_fifo.err;
    // Both names must survive: the refusal has to come before anything is renamed.
    EXPECT_TRUE(fs::is_fifo(tmp / "p") && fs::exists(tmp / "f"));
    fs::remove(tmp / "p");

    EXPECT_EQ(run({"--mv", "f", "--dst", "g"}, o).exit_code(), 0);
    EXPECT_TRUE(fs::exists(tmp / "g") && !fs::exists(tmp / "f"));
    // "hello world" is 11 bytes long; cutting it to 5 leaves "hello".
    EXPECT_EQ(run({"--trunc", "g", "--size", "5"}, o).exit_code(), 0);
    EXPECT_EQ(read_file(tmp / "g"), "hello");

    // A size that does not parse never cuts the file.
    Outcome neg = run({"--trunc", "g", "--size", "-1"}, o);
    EXPECT_EQ(neg.exit_code(), status_einval);
    EXPECT_TRUE(neg.said("vaultioctl: Invalid size '-1'")) << neg.err;
    EXPECT_EQ(read_file(tmp / "g"), "hello");

    EXPECT_EQ(run({"--rm", "g"}, o).exit_code(), 0);
    EXPECT_FALSE(fs::exists(tmp / "g"));
    Outcome missing = run({"--rm", "g"}, o);
    // 256 - 8: the file was removed just above, so the second removal finds nothing.
    EXPECT_EQ(missing.exit_code(), 248);
    EXPECT_TRUE(missing.said("vaultioctl: unlink_file() failed: -8 nothing found (unlink err -8 ")) << missing.err;

    EXPECT_EQ(run({"--mkdir", "d/e"}, o).exit_code(), 0);
    // Gives d a subdirectory that is itself not empty, so --recursive below has to go down two
    // levels.
    write_file(tmp / "d/e/x", "x");
    Outcome not_empty = run({"--rmdir", "d"}, o);
    EXPECT_EQ(not_empty.exit_code(), 244) << not_empty.err;  // -12, directory not empty
    EXPECT_TRUE(not_empty.said("vaultioctl: rmdir() failed: -12 ")) << not_empty.err;
    EXPECT_EQ(run({"--rmdir", "d", "--recursive"}, o).exit_code(), 0);
    EXPECT_FALSE(fs::exists(tmp / "d"));

    Outcome df = run({"--df"}, o);
    EXPECT_EQ(df.exit_code(), 0);
    for (const char *label : {"Total: ", "\nUsed: ", "\nFree: ", "\nAvailable: "})
        EXPECT_TRUE(df.printed(label)) << df.out;
}

// --nowrite-emulate protects the storage the commands write: an existing
// file is neither removed, renamed, cut nor copied over, wherever the option
// stands; a new file can still be made.
TEST(VaultioctlLocal, NowriteEmulateKeepsExistingFilesAsTheyAre)
{
    TempDir tmp;
    // The kept file is 3 MiB + 5 bytes and src is 2 MiB, so neither a finished copy over f nor an
    // append to it could leave the size unchanged.
    const std::string kept = pattern(3 * 1048576 + 5, 2);
    write_file(tmp / "src", pattern(2 * 1048576, 9));
    Options o{tmp.path()};
    // The option stands before the command in some rows and after it in others, and both must
    // protect the file. The last row shows that appending counts as writing to an existing file.
    const struct {
        std::vector<std::string> args;
        const char *denied;
    } cases[] = {
        {{"--nowrite-emulate", "--rm", "f"}, "vaultioctl: unlink_file() failed: -13 access denied"},
        {{"--mv", "f", "--dst", "g", "--nowrite-emulate"}, "vaultioctl: rename_file() failed: -13 access denied"},
        {{"--nowrite-emulate", "--trunc", "f", "--size", "5"}, "vaultioctl: trunc() failed: -13 access denied"},
        {{"--nowrite-emulate", "--copy", "src", "--dst", "f"}, "to f: -13 access denied (pwrite err -13 "},
        {{"--copy", "src", "--dst", "f", "--nowrite-emulate"}, "to f: -13 access denied (pwrite err -13 "},
        {{"--nowrite-emulate", "--copy", "src", "--dst", "f", "--append"}, "to f: -13 access denied (pwrite err -13 "},
    };
    for (const auto &c : cases) {
        // Written anew for each case, so damage done by one case cannot show up as a failure of
        // the next.
        write_file(tmp / "f", kept);
        Outcome r = run(c.args, o);
        EXPECT_NE(r.exit_code(), 0) << c.args[1];
        EXPECT_TRUE(r.said(c.denied)) << r.err;
        // g is the target of the --mv row; a refused rename must not leave it behind.
        EXPECT_FALSE(fs::exists(tmp / "g"));
        EXPECT_TRUE(read_file(tmp / "f") == kept) << c.args[1] << " changed the file";
        // Copies print a second message that says what became of the destination. Since the first
        // write is denied, it must say that f was not written and not that it was left incomplete.
        if (std::find(c.args.begin(), c.args.end(), "--copy") != c.args.end()) {
            EXPECT_TRUE(r.said("vaultioctl: Copy of 'src' failed: -13 access denied, 'f' was not written")) << r.err;
            EXPECT_FALSE(r.said("left incomplete")) << r.err;
        }
    }

    Outcome fresh = run({"--nowrite-emulate", "--copy", "src", "--dst", "new"}, o);
    EXPECT_EQ(fresh.exit_code(), 0) << fresh.err;
    // The new file has to match in full, which shows that the option does not simply deny every
    // write.
    EXPECT_TRUE(same_bytes(tmp / "src", tmp / "new"));
}

// --nospace-emulate stops a copy at the limit with the storage's no-space
// error, wherever the option stands: nothing lies past the limit, holes
// included, and what is there is the source's beginning.  A copy within the
// limit is whole.
TEST(VaultioctlLocal, NospaceEmulateStopsACopyAtTheLimit)
{
    TempDir tmp;
    const std::string data = pattern(3 * 1048576 + 5, 4);
    // The data ends 4096 bytes below the 1 MiB limit and 3 MiB of zeros follow, so the limit is
    // crossed inside the zeros. This catches a copy that skips zeros as holes and extends the file
    // past the limit without writing.
    const std::string holes = pattern(1048576 - 4096, 5) + std::string(3 * 1048576, '\0');
    write_file(tmp / "src", data);
    write_file(tmp / "holes", holes);
    Options o{tmp.path()};
    // source points at the content the partial copy is compared with. The limit is given once as
    // 1048576 and otherwise as 1M, which is the same number.
    const struct {
        std::vector<std::string> args;
        const std::string *source;
    } cases[] = {
        {{"--nospace-emulate", "1M", "--copy", "src", "--dst", "f"}, &data},
        {{"--copy", "src", "--dst", "f", "--nospace-emulate", "1048576"}, &data},
        {{"--copy", "holes", "--dst", "f", "--nospace-emulate", "1M"}, &holes},
    };
    for (const auto &c : cases) {
        // Removes the partial copy of the previous case; on the first pass there is no file and
        // fs::remove just returns false.
        fs::remove(tmp / "f");
        Outcome r = run(c.args, o);
        EXPECT_NE(r.exit_code(), 0) << c.args[1] << ": " << r.err;
        EXPECT_TRUE(r.said("to f: -9 no space left")) << r.err;
        EXPECT_TRUE(r.said("failed: -9 no space left, 'f' is left incomplete at ")) << r.err;
        const std::string got = read_file(tmp / "f");
        // An upper bound and not an exact size: the copy may stop at an earlier point, as long as
        // nothing lies beyond the limit.
        EXPECT_LE(got.size(), 1048576u) << c.args[1];
        // Comparing with a prefix of the same length holds for any stopping point and finds gaps
        // or misplaced chunks below it.
        EXPECT_TRUE(got == c.source->substr(0, got.size())) << c.args[1];
    }

    // 4 MiB is more than the 3 MiB + 5 bytes of src, so the limit is never reached.
    Outcome within = run({"--nospace-emulate", "4M", "--copy", "src", "--dst", "g"}, o);
    EXPECT_EQ(within.exit_code(), 0) << within.err;
    EXPECT_TRUE(same_bytes(tmp / "src", tmp / "g"));
}

TEST(VaultioctlPrompt, RunsLinesAndLeavesAtExit)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
    write_file(tmp / "sub/f", "abc");
    // For a local directory the prompt shows the last part of the path, not the whole of it.
    const std::string prompt = tmp.path().filename().string() + " > ";
    // The script covers a line ending in CR LF, an unknown command, a command without its second
    // argument, an empty line and a failing cd. None of these ends the session; quit does, so the
    // last ls must not run.
    Outcome r = run({}, {tmp.path(), {}, "cd sub\r\nfrob\nmv a\nhelp trunc\n\nls\ncd nowhere\nquit\nls\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out.rfind(prompt + "sub > ", 0), 0u) << r.out;
    EXPECT_TRUE(r.said("vaultioctl: Unknown command 'frob'")) << r.err;
    // An unknown command is answered with the full command list on stdout, next to the error on
    // stderr.
    EXPECT_TRUE(r.printed("sub > Interactive mode commands:\n  cd <path> ")) << r.out;
    // mv with one argument prints its own help line and the next prompt follows at once, so
    // nothing is renamed.
    EXPECT_TRUE(r.printed("sub >   mv <old_path> <new_path>    Move file from old_path to new_path\nsub > ")) << r.out;
    EXPECT_TRUE(r.printed("sub >   trunc <path> <size>         Truncate file to the specified size\nsub > "))
        << r.out;
    EXPECT_TRUE(r.printed(listing_line(tmp / "sub/f", "f"))) << r.out;
    EXPECT_TRUE(r.said("vaultioctl: Can't change directory to 'nowhere': -8")) << r.err;
    // size_ondisk appears in the header of a listing, so counting it counts the ls commands that
    // ran.
    EXPECT_EQ(count_of(r.out, "size_ondisk"), 1u) << "nothing runs after quit";
}

TEST(VaultioctlPrompt, LinesUpTo256KiBOnly)
{
    TempDir tmp;
    struct Row {
        // 256 KiB is 262144 bytes. A line of 262143 bytes fills that together with its line feed
        // and is taken; one byte more is refused.
        size_t length;  // of the line before its line feed
        bool taken;
    } rows[] = {{262143, true}, {262144, false}, {300 * 1024, false}};
    for (const Row &row : rows) {
        // Trailing spaces bring "ls" to the wanted length, with 2 taken off for its letters, so a
        // line that is accepted still lists the directory. The second ls shows whether the session
        // goes on.
        std::string line = "ls" + std::string(row.length - 2, ' ') + "\nls\n";
        Outcome r = run({}, {tmp.path(), {}, line});
        EXPECT_EQ(r.exit_code(), 0) << row.length;
        // A line that is too long yields no listing at all: the ls after it is not run either,
        // though the exit code is still 0.
        EXPECT_EQ(count_of(r.out, "size_ondisk"), row.taken ? 2u : 0u) << row.length;
        EXPECT_EQ(r.said("vaultioctl: Command length must be not greater than 256 kB"), !row.taken) << r.err;
    }
}

TEST(VaultioctlGateway, PromptCommandsStatAndSpaceUsage)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "gw").c_str(), 0755), 0);
    // 110 bytes at the storage root; the size is checked by --stat further down.
    write_file(tmp / "gw/f", std::string(110, 'a'));
    Options o{tmp.path(), {{"CIRRO_STANDIN_ROOT", (tmp / "gw").string()}},
              "mkdir vol\ncd vol\ncd sub\ncd ..\ncd ..\ncd /vol\ncd a/b\nstat f\ndf\ncd /\nrmdir vol\n"};
    // In order: mkdir stays at the root, cd vol enters /vol, cd sub is refused, cd .. returns to
    // the root, a second cd .. is refused, cd /vol enters again and cd a/b is refused. The eight
    // prompts compared below follow this path, and a refused cd repeats the prompt before it.
    Outcome r = run(gateway, o);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out.rfind("cirro://gw:1/ > cirro://gw:1/ > cirro://gw:1/vol > cirro://gw:1/vol > cirro://gw:1/ > "
                          "cirro://gw:1/ > cirro://gw:1/vol > cirro://gw:1/vol > ",
                          0),
              0u)
        << r.out;
    // Once for cd sub from within /vol and once for cd a/b.
    EXPECT_EQ(count_of(r.err, "vaultioctl: Skyhaven doesn't support nested directories"), 2u) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: Can't go up from root")) << r.err;
    // stat at /vol names /vol/f, which is not there.
    EXPECT_TRUE(r.said("vaultioctl: stat() failed: -8 ")) << r.err;
    EXPECT_TRUE(r.printed("Hard quota: ")) << r.out;
    // rmdir vol works after cd / since the name is resolved against the current directory, the
    // root by then.
    EXPECT_FALSE(fs::exists(tmp / "gw/vol"));

    // Given as an argument, f is looked up at the storage root, where it exists, and not in /vol
    // as in the session above.
    Outcome st = run(gateway + std::vector<std::string>{"--stat", "f"}, o);
    EXPECT_EQ(st.exit_code(), 0) << st.err;
    for (const char *line : {"size=110\n", "delete_pending=0\npunch_holes_jrnl=0\n", "local.garbage=0 (0.0%)\n"})
        EXPECT_TRUE(st.printed(line)) << st.out;
    EXPECT_EQ(st.out.find("pull.offset"), std::string::npos);

    // The order matters: --mv creates g, --trunc then cuts it from 110 to 10 bytes, and both g and
    // v2 are listed afterwards.
    for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
             {"--mv", "f", "--dst", "g"}, {"--trunc", "g", "--size", "10"}, {"--mkdir", "v2"}}) {
        Outcome c = run(gateway + cmd, o);
        EXPECT_EQ(c.exit_code(), 0) << cmd[0] << c.err;
    }
    EXPECT_EQ(fs::file_size(tmp / "gw/g"), 10u);
    Outcome ls = run(gateway + std::vector<std::string>{"--ls"}, o);
    EXPECT_TRUE(ls.printed(listing_line(tmp / "gw/g", "g"))) << ls.out;
    EXPECT_TRUE(ls.printed(listing_line(tmp / "gw/v2", "v2"))) << ls.out;
    EXPECT_EQ(run(gateway + std::vector<std::string>{"--rm", "g"}, o).exit_code(), 0);
    EXPECT_FALSE(fs::exists(tmp / "gw/g"));
}

TEST(VaultioctlObjectStorage, CommandsOnObjectsAndWhatItCannotDo)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "objects").c_str(), 0755), 0);
    write_file(tmp / "objects/obj", "0123456789");
    const std::vector<std::string> s3 = {"--s3", "root=" + (tmp / "objects").string()};
    Options o{tmp.path()};

    Outcome ls = run(s3 + std::vector<std::string>{"--ls"}, o);
    EXPECT_EQ(ls.exit_code(), 0) << ls.err;
    EXPECT_TRUE(ls.printed(listing_line(tmp / "objects/obj", "obj"))) << ls.out;
    EXPECT_EQ(run(s3 + std::vector<std::string>{"--stat", "obj"}, o).out, listing_line(tmp / "objects/obj", "obj") + "\n");
    EXPECT_EQ(run(s3 + std::vector<std::string>{"--trunc", "obj", "--size", "4"}, o).exit_code(), 0);
    EXPECT_EQ(read_file(tmp / "objects/obj"), "0123");
    EXPECT_EQ(run(s3 + std::vector<std::string>{"--mv", "obj", "--dst", "o2"}, o).exit_code(), 0);
    // Succeeds without storing anything: the directory is empty once o2 is removed, so no entry
    // was made for dir.
    EXPECT_EQ(run(s3 + std::vector<std::string>{"--mkdir", "dir"}, o).exit_code(), 0);
    EXPECT_EQ(run(s3 + std::vector<std::string>{"--rm", "o2"}, o).exit_code(), 0);
    EXPECT_TRUE(fs::is_empty(tmp / "objects"));

    Outcome df = run(s3 + std::vector<std::string>{"--df"}, o);
    // Space usage has no answer here: -38 comes out as 256 - 38 = 218.
    EXPECT_EQ(df.exit_code(), status_enotsup);
    EXPECT_TRUE(df.said("vaultioctl: df failed: -38 not supported")) << df.err;
    Outcome cd = run(s3, {tmp.path(), {}, "cd dir\n"});
    EXPECT_TRUE(cd.said("vaultioctl: \"cd\" is not supported")) << cd.err;
    // The prompt stays at the root after the refused cd, and the session goes on to read its next
    // line.
    EXPECT_TRUE(cd.printed("/ > / > ")) << cd.out;
}

TEST(VaultioctlListing, GarbagePercentage)
{
    // The percentage is garbage relative to the rest, not to the total: 10 of 110 gives 10 / 100 =
    // 10%, and 100 of 300 gives 100 / 200 = 50%. If all of it is garbage the divisor would be zero
    // and the result is 100; with nothing used it is 0, even when garbage is 5.
    struct Row {
        uint64_t used, garbage;
        double percent;
    } rows[] = {{110, 10, 10.0}, {0, 0, 0.0}, {10, 10, 100.0}, {0, 5, 0.0}, {300, 100, 50.0}};
    for (const Row &r : rows)
        EXPECT_DOUBLE_EQ(garbage_percent(r.used, r.garbage), r.percent) << r.used << " " << r.garbage;
}

}  // namespace

// vaultctl run as a process on archives in a temporary directory: opening
// (modes, meta defaults, password and key files), the command list with its
// reopen-and-retry and cancellation, script files and usage errors after the
// archive is open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "quillon.h"
#include "support/vaultctl_process.h"

namespace {

using namespace vaultctl_test;

// An archive of the directory opened read-only with the library, for checks.
class Opened {
public:
    // Each step runs only if the one before it succeeded, so rc() holds the first failure: -1 when
    // the directory did not open, otherwise the code of the open, then that of the password. A
    // wrong password therefore shows up in rc() and not as a failed open.
    Opened(const fs::path &dir, const std::string &name, const char *password = nullptr)
    {
        ar_io_local_dir_params params{};
        if (ar_io_open_local_dir(dir.c_str(), &params, &dir_, nullptr))
            return;
        a_ = archive_alloc();
        rc_ = archive_open(a_, dir_, name.c_str(), AR_MODE_READONLY, nullptr);
        if (rc_ == 0 && password)
            rc_ = archive_encr_use_passwd(a_, "", password, 1);
    }
    // Teardown runs in reverse order of the setup: the archive is closed if it got as far as being
    // open, then its handle is freed, and the directory it was opened through is released last.
    ~Opened()
    {
        if (a_ && archive_is_opened(a_))
            archive_close(a_, nullptr);
        archive_free(a_);
        ar_io_dir_put(dir_);
    }
    int rc() const { return rc_; }
    // Ask for this only after rc() was found to be 0. The index picks a meta field; the tests read
    // the three defaults at 0, 1 and 5, and at 8 the label that --set label=... writes.
    std::string meta(int index) const { return archive_get_meta(a_, index); }

private:
    ar_io_dir *dir_ = nullptr;
    archive *a_ = nullptr;
    // Stays -1 when the constructor returns before archive_open, so that an early exit cannot look
    // like success.
    int rc_ = -1;
};

// Level-7 trace of each command run.
size_t runs_of(const std::string &log, const std::string &description)
{
    // These lines appear in the log only when the run was given -d 7. Without it a count of 0 says
    // nothing, so a test that expects 0 must pass that option too.
    const std::string line = "run_cmd: archive: cmd: " + description;
    size_t n = 0;
    // Each search starts one character past the last match. A command that is retried is traced
    // once per attempt, so the count is of attempts and not of entries in the command list.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        n++;
    return n;
}

// gtest builds a new fixture object for each test, so each has its own directory and the tests can
// all use names such as a.vlt without seeing each other's archives.
class VaultctlArchive : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive_path() const { return (dir / "a.vlt").string(); }
    // Options for a run inside the test's directory: a relative name such as a.vlt on the command
    // line is then the file that archive_path() and Opened refer to. The pairs in env are added
    // for that run, which is how QUILLON_FAULTS reaches the tool.
    Options in_dir(std::vector<std::pair<std::string, std::string>> env = {}) const
    {
        Options o(dir.path());
        o.env = std::move(env);
        return o;
    }
};

TEST_F(VaultctlArchive, NewAppendArchiveGetsMetaDefaults)
{
    // No command is given: opening a missing file in append mode is enough to create it and to
    // fill in the defaults.
    Outcome r = run({"-f", archive_path(), "-m", "append"}, in_dir());
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    Opened a(dir.path(), "a.vlt");
    ASSERT_EQ(a.rc(), 0);
    EXPECT_EQ(a.meta(0), "manual");
    // This default is the archive name as it stood on the command line, which is why the run above
    // is given the full path.
    EXPECT_EQ(a.meta(1), archive_path());
    EXPECT_EQ(a.meta(5), "vaultctl");
}

TEST_F(VaultctlArchive, EmptyCommandListOpensReadOnly)
{
    {
        // The archive is built through the library and not with the tool, so its meta fields start
        // out empty. A default written by the read-only run would then show up in the checks
        // below.
        ar_io_dir *d = nullptr;
        ar_io_local_dir_params params{};
        ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
        ASSERT_EQ(ar_fixture_build(d, "a.vlt", "slice full\nput x 100\nfinish\ncommit\n", nullptr), 0);
        ar_io_dir_put(d);
    }
    // The bytes are kept so that the comparison after the run catches a change anywhere in the
    // file, not just in the meta fields.
    const std::string before = read_file(archive_path());
    Outcome r = run({"-f", "a.vlt"}, in_dir());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(read_file(archive_path()), before);
    Opened a(dir.path(), "a.vlt");
    ASSERT_EQ(a.rc(), 0);
    EXPECT_EQ(a.meta(0), "");
    EXPECT_EQ(a.meta(5), "");
    // A missing archive cannot be created read-only.
    r = run({"-f", "missing.vlt"}, in_dir());
    // A process can return only the low byte of its status, so the library's codes are compared
    // after masking: -5001 & 0xFF is 119. The full code is checked through the message.
    EXPECT_EQ(r.exit_code(), AR_ENOTFOUND & 0xFF) << r.err;
    EXPECT_NE(r.err.find("vaultctl: unable to open archive file (err -5001)"), std::string::npos) << r.err;
}

TEST_F(VaultctlArchive, PasswordAndKeyFileLimits)
{
    // 510 characters and the newline make a file of 511 bytes, which is accepted; the next file
    // has 512 bytes and no newline and is refused.
    write_file(dir / "pw511", std::string(510, 'p') + "\n");
    write_file(dir / "pw512", std::string(512, 'p'));
    // Nothing but line ends: they are not part of a password, so this file counts as empty and not
    // as a password of three characters.
    write_file(dir / "pwempty", "\r\n\n");
    // One byte more than 1 MiB (1048576 + 1).
    write_file(dir / "big.pem", std::string(1048577, 'k'));
    const struct {
        std::vector<std::string> args;
        // The exact exit code expected, or -1 where any failure will do and just the message is
        // checked.
        int status;
        const char *log;
    } cases[] = {
        {{"--password-file", "pw511"}, 0, nullptr},
        {{"--password-file", "pw512"}, AR_EINVAL & 0xFF, "vaultctl: password in file \"pw512\" is too long"},
        {{"--password-file", "pwempty"}, AR_EINVAL & 0xFF, "vaultctl: password in file \"pwempty\" is empty"},
        {{"--password-file", "nofile"}, -1, "vaultctl: failed to open file \"nofile\""},
        {{"-P", "pw", "--keyfile", "big.pem"},
         AR_EINVAL & 0xFF,
         "vaultctl: file \"big.pem\" is too big to be loaded in memory"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"-f", "new.vlt", "-m", "append"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(args, in_dir());
        if (c.status >= 0)
            EXPECT_EQ(r.exit_code(), c.status) << c.args[1] << r.err;
        else
            EXPECT_NE(r.exit_code(), 0) << c.args[1];
        if (c.log) {
            EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        }
        // An archive left by one case would be opened by the next instead of created, and the one
        // made with pw511 is already encrypted. Removing a file that is not there is no error, so
        // refused cases need no special handling.
        fs::remove(dir / "new.vlt");
    }
}

TEST_F(VaultctlArchive, EncryptingANonEmptyArchiveNeedsAllowUpgrade)
{
    ar_io_dir *d = nullptr;
    ar_io_local_dir_params params{};
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
    // The put matters: with an item committed the archive is not empty, and that is what makes
    // adding a password an upgrade.
    ASSERT_EQ(ar_fixture_build(d, "a.vlt", "slice full\nput x 100\nfinish\ncommit\n", nullptr), 0);
    ar_io_dir_put(d);
    Outcome r = run({"-f", "a.vlt", "-m", "append", "-P", "pw"}, in_dir());
    EXPECT_EQ(r.exit_code(), AR_EINVAL & 0xFF);
    EXPECT_NE(r.err.find("vaultctl: encrypting non-empty archive is allowed only when --allow-upgrade is set, "
                         "rc=-5099"),
              std::string::npos)
        << r.err;
    // The same command with just the flag added, so the flag alone accounts for the different
    // result.
    r = run({"-f", "a.vlt", "-m", "append", "-P", "pw", "--allow-upgrade"}, in_dir());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The temporary object lives to the end of this statement, so the archive is closed again
    // before the test goes on.
    EXPECT_EQ(Opened(dir.path(), "a.vlt", "pw").rc(), 0);
}

// A password piped in pieces is read to the end of the input.
TEST_F(VaultctlArchive, PasswordFromStandardInputReadsToTheEnd)
{
    Options o = in_dir();
    // The input has to stay open between the two writes, or the tool would meet the end of the
    // input after the first piece.
    o.keep_input_open = true;
    Child child({"-f", "a.vlt", "-m", "append", "--password-file", "-"}, o);
    child.write_input("pass");
    // The pause gives the tool time to read the first piece by itself. A tool that took the first
    // read for the whole password would then encrypt with "pass", which the last check rules out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.write_input("word\n");
    Outcome r = child.finish();
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // The newline that ended the input is not part of the password.
    EXPECT_EQ(Opened(dir.path(), "a.vlt", "password").rc(), 0);
    EXPECT_NE(Opened(dir.path(), "a.vlt", "pass").rc(), 0);
}

TEST_F(VaultctlArchive, SigintDuringSleepClosesAndDiesBySignal)
{
    // The archive is made beforehand, so that the interrupted run opens an existing one and its
    // label is known to be empty.
    ASSERT_EQ(run({"-f", "a.vlt", "-m", "append"}, in_dir()).exit_code(), 0);
    Child child({"-f", archive_path(), "-m", "append", "-d", "7", "--sleep", "5", "--set", "label=after"}, in_dir());
    // The signal may be sent only once the sleep is traced as started; sent earlier, it would
    // interrupt the opening and test something else. The trace is there because of -d 7.
    ASSERT_TRUE(child.wait_for_err("archive: cmd: wait N seconds (--sleep)"));
    const auto start = std::chrono::steady_clock::now();
    kill(child.pid(), SIGINT);
    Outcome r = child.finish();
    // The sleep would last 5 seconds if left alone, so ending within 4 shows that the signal cut
    // it short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The process must end by the signal itself and not by an exit code, so that a calling shell
    // can tell an interrupted run from a failed one.
    EXPECT_EQ(r.term_signal(), SIGINT) << r.err;
    EXPECT_NE(r.err.find("Interrupted by SIGINT"), std::string::npos) << r.err;
    // The command after the interrupted one did not start; the archive was
    // closed in order.
    EXPECT_EQ(runs_of(r.err, "set archive meta (--set)"), 0u);
    EXPECT_EQ(r.err.find("failed to close archive"), std::string::npos) << r.err;
    // The command that did not start counts as cancelled.
    EXPECT_NE(r.err.find("archive cmd exited with code -5012"), std::string::npos) << r.err;
    Opened a(dir.path(), "a.vlt");
    ASSERT_EQ(a.rc(), 0);
    // The label that the skipped --set would have written is not there.
    EXPECT_EQ(a.meta(8), "");
}

TEST_F(VaultctlArchive, ReopenNeededRetriesTheCommand)
{
    ASSERT_EQ(run({"-f", "a.vlt", "-m", "append"}, in_dir()).exit_code(), 0);
    // The fault makes the commit fail with -5013, the code that asks for a reopen, from its first
    // call on and two times in all.
    Outcome r = run({"-f", "a.vlt", "-m", "append", "-d", "7", "--commit", "--set", "label=L"},
                    in_dir({{"QUILLON_FAULTS", "commit:1:-5013:2"}}));
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // Two attempts fail and the third goes through: 2 + 1 = 3 traces.
    EXPECT_EQ(runs_of(r.err, "commit archive changes (--commit)"), 3u) << r.err;
    // Just the command that failed is repeated after a reopen; the rest of the list runs once, in
    // its place.
    EXPECT_EQ(runs_of(r.err, "set archive meta (--set)"), 1u);
    EXPECT_EQ(Opened(dir.path(), "a.vlt").meta(8), "L");
}

// A reopen that fails leaves a closed handle: the list stops there and its
// code is the result.
TEST_F(VaultctlArchive, FailedReopenStopsTheList)
{
    ASSERT_EQ(run({"-f", "a.vlt", "-m", "append"}, in_dir()).exit_code(), 0);
    // The first open succeeds, the commit asks for a reopen, and that reopen is the second open,
    // which fails with -5001. The two sleeps of 0 seconds are there to mark how far the list got.
    Outcome r = run({"-f", "a.vlt", "-m", "append", "-d", "7", "--sleep", "0", "--commit", "--sleep", "0"},
                    in_dir({{"QUILLON_FAULTS", "commit:1:-5013;open:2:-5001"}}));
    // The code of the failed reopen wins over the -5013 of the commit that led to it.
    EXPECT_EQ(r.exit_code(), AR_ENOTFOUND & 0xFF) << r.err;
    EXPECT_EQ(runs_of(r.err, "commit archive changes (--commit)"), 1u);
    // The sleep before the commit ran and the one after it did not. Both have the same trace, so a
    // count of 2 would mean that the list went on.
    EXPECT_EQ(runs_of(r.err, "wait N seconds (--sleep)"), 1u) << r.err;
    EXPECT_EQ(r.err.find("failed to close archive"), std::string::npos) << r.err;
}

TEST_F(VaultctlArchive, CancelEndsTheReopenRounds)
{
    // With a million failing opens the rounds do not run out by themselves in the time of a test,
    // so it is the signal that ends them.
    Child child({"-f", "a.vlt", "-m", "append", "-d", "7"}, in_dir({{"QUILLON_FAULTS", "open:1:-5013:1000000"}}));
    const std::string round = "vaultctl: archive file a.vlt asks for a reopen";
    // Waiting for the first such message makes sure that the tool is already in its retry loop
    // when the signal arrives.
    ASSERT_TRUE(child.wait_for_err(round));
    kill(child.pid(), SIGINT);
    Outcome r = child.finish();
    EXPECT_EQ(r.term_signal(), SIGINT) << r.err;
    // The cancellation is reported as the result of the open, in place of the -5013 that the last
    // round got.
    EXPECT_NE(r.err.find("vaultctl: unable to open archive file (err -5012)"), std::string::npos) << r.err;
}

TEST_F(VaultctlArchive, FailingReadOnlyCommandIsReportedAndTheListGoesOn)
{
    ASSERT_EQ(run({"-f", "a.vlt", "-m", "append"}, in_dir()).exit_code(), 0);
    // Without -m the archive is opened read-only. The sleep comes after the failing query so that
    // its trace shows whether the list went on.
    Outcome r = run({"-f", "a.vlt", "--query-segment", "zz", "--sleep", "0", "-d", "7"}, in_dir());
    // The later command succeeds, yet the exit code is still that of the one that failed.
    EXPECT_EQ(r.exit_code(), AR_EINVAL & 0xFF) << r.err;
    EXPECT_NE(r.err.find("vaultctl: dedup is disabled"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vaultctl: Command 'query segment hash in dedup map (--query-segment)' failed with error -5099"),
              std::string::npos)
        << r.err;
    // A failing read-only command does not stop the list.
    EXPECT_EQ(runs_of(r.err, "wait N seconds (--sleep)"), 1u);

    // An archive without snapshots lists none.
    r = run({"-f", "a.vlt", "--snapshots"}, in_dir());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "{\"lifetime_hr\": 0, \"deleted\": 0, \"as_suffix\": 0, \"snapshots\": []}\n");
}

TEST_F(VaultctlArchive, ConvertToAppend)
{
    // The archive is made in rewrite mode, so that there is something to convert.
    ASSERT_EQ(run({"-f", "a.vlt", "-m", "rewrite"}, in_dir()).exit_code(), 0);
    // The root for the --s3 case: it exists, so that case is refused for the kind of storage and
    // not for a missing folder.
    fs::create_directory(dir / "objects");
    const struct {
        std::vector<std::string> args;
        int status;
        const char *log;
    } cases[] = {
        {{"--convert-to-append", "a.vlt"}, 0, nullptr},
        {{"-m", "append", "--convert-to-append", "a.vlt"}, AR_EINVAL & 0xFF, "unsupportded open mode append"},
        {{"--s3", "root=objects", "--convert-to-append", "a.vlt"},
         AR_EINVAL & 0xFF,
         "convert to append is allowed on local archives only"},
        // Nothing to convert: fails as opening it does, and creates nothing.
        {{"--convert-to-append", "missing.vlt"},
         AR_ENOTFOUND & 0xFF,
         "vaultctl: unable to open archive file (err -5001) (open err -8 No such file or directory)"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args, in_dir());
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        if (c.log) {
            EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        }
    }
    // A mistyped name must not leave a new empty archive behind.
    EXPECT_FALSE(fs::exists(dir / "missing.vlt"));
}

// An archive whose creation stopped after its first pages, before its first
// header, or before anything (an empty file, which used to open read only
// as an empty archive), holds nothing committed: read only it is refused
// clearly, a write mode starts it anew.
TEST_F(VaultctlArchive, CreationStoppedBeforeItsFirstHeader)
{
    const std::pair<const char *, bool> cases[] = {
        {"rewrite", false}, {"append", false}, {"rewrite", true}, {"append", true}};  // mode, empty file
    for (const auto &[mode, empty] : cases) {
        SCOPED_TRACE(std::string(mode) + (empty ? " empty" : ""));
        // The file left by the case before holds a finished slice, and with it this case would not
        // start from a stopped creation.
        fs::remove(dir / "x.vlt");
        Outcome r;
        if (empty) {
            write_file(dir / "x.vlt", "");
        } else {
            // The first commit header fails to be written, after pages have already gone to the
            // file. That leaves what a run stopped at this point would leave.
            r = run({"-f", "x.vlt", "-m", mode, "-C", "full"}, in_dir({{"QUILLON_FAULTS", "commit_header:1:-5002"}}));
            EXPECT_EQ(r.exit_code(), AR_EIO & 0xFF) << r.err;
            // Without pages in the file this case would be the same as the empty one.
            ASSERT_GT(fs::file_size(dir / "x.vlt"), 0u);
        }
        r = run({"-f", "x.vlt", "-s"}, in_dir());
        EXPECT_EQ(r.exit_code(), AR_ENOTFOUND & 0xFF) << r.err;
        EXPECT_NE(r.err.find("vaultctl: unable to open archive file (err -5001) (open err -5001 no archive yet: its "
                             "creation stopped before the first commit"),
                  std::string::npos)
            << r.err;
        // The mode is the one of the stopped attempt, so each write mode is shown to recover from
        // its own leftovers.
        r = run({"-f", "x.vlt", "-m", mode, "-C", "full", "-F"}, in_dir());
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        r = run({"-f", "x.vlt", "-s"}, in_dir());
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        // The slice gets id 1: the slice of the stopped attempt left no trace in the numbering.
        EXPECT_NE(r.out.find("\"slice_id\": 1, \"type\": \"full\""), std::string::npos) << r.out;
    }
}

// The cache and clone writers keep side files beside protected storage:
// existing ones are never overwritten, new ones are written.
TEST_F(VaultctlArchive, ProtectedStorageGuardsSideFiles)
{
    // The cache's name is the archive's name with .pcache added, so this file is in place before
    // the tool first looks for it.
    write_file(dir / "x.vlt.pcache", "kept cache");
    Outcome r = run({"-f", "x.vlt", "-m", "append", "--nowrite-emulate", "--cache-write=1"}, in_dir());
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_TRUE(read_file(dir / "x.vlt.pcache") == "kept cache");
    // The same options with a name that has no side file yet: the refusal above came from the
    // existing file and not from the options.
    r = run({"-f", "y.vlt", "-m", "append", "--nowrite-emulate", "--cache-write=1"}, in_dir());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The cache holds the archive byte for byte. Comparing inside EXPECT_TRUE keeps a failure from
    // printing both files, as EXPECT_EQ would.
    EXPECT_TRUE(read_file(dir / "y.vlt.pcache") == read_file(dir / "y.vlt"));

    fs::create_directory(dir / "clones");
    // A clone takes the archive's own file name inside the given folder, so this is where the run
    // below would write.
    write_file(dir / "clones/y.vlt", "an older clone");
    r = run({"-f", "y.vlt", "-m", "append", "--nowrite-emulate", "--clone", "clones"}, in_dir());
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_TRUE(read_file(dir / "clones/y.vlt") == "an older clone");
}

// The cache file is the tool's own: whatever else is planted at its name is
// refused and left as it was, never written through; a FIFO must not hold
// the run up either.
TEST_F(VaultctlArchive, CacheFileRefusesWhatIsPlantedAtItsName)
{
    write_file(dir / "notes.txt", "my notes");
    // The link's target is resolved from the link's own directory, so it leads to the notes file
    // written above.
    fs::create_symlink("notes.txt", dir / "x.vlt.pcache");
    ASSERT_EQ(mkfifo((dir / "y.vlt.pcache").c_str(), 0600), 0);
    // Held open for reading, so that whatever reached the FIFO is still in it.
    const int fifo = open((dir / "y.vlt.pcache").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const struct {
        const char *archive;
        const char *why;
    } cases[] = {
        {"x.vlt", "x.vlt.pcache\": it is a symbolic link"},
        {"y.vlt", "y.vlt.pcache\": it is not a regular file"},
    };
    for (const auto &c : cases) {
        // The time limit of 60 seconds turns a tool stuck on the FIFO into one ended by a signal,
        // which the next check tells from a plain refusal.
        Outcome r = Child({"-f", c.archive, "-m", "append", "--cache-write=1"}, in_dir()).finish_within(60000);
        EXPECT_EQ(r.term_signal(), 0) << c.archive << " hung";
        EXPECT_NE(r.exit_code(), 0) << c.archive;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    // The archives the refused opens created are gone again.
    EXPECT_FALSE(fs::exists(dir / "x.vlt") || fs::exists(dir / "y.vlt"));
    EXPECT_TRUE(fs::is_symlink(dir / "x.vlt.pcache"));
    EXPECT_TRUE(read_file(dir / "notes.txt") == "my notes") << "the link was written through";
    char byte;
    // An empty FIFO gives 0 when no writer has it open and -1 when one still does; only a byte
    // that was really written gives 1.
    EXPECT_LE(read(fifo, &byte, 1), 0) << "pages were written into the FIFO";
    close(fifo);

    // A cache file made by the tool is private to its owner.
    Outcome r = Child({"-f", "z.vlt", "-m", "append", "--cache-write=1"}, in_dir()).finish_within(60000);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    struct stat st{};
    // lstat looks at the name itself, so a symbolic link would not pass for the regular file it
    // points to.
    ASSERT_EQ(lstat((dir / "z.vlt.pcache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_file(dir / "z.vlt.pcache") == read_file(dir / "z.vlt"));
}

// A cache or clone file that is there already is added to only when it
// holds pages of this archive at their offsets, as an earlier run left it:
// a user's own file at its name, or another archive's pages, is refused
// with a message naming it and left as it was, and so is the archive.  An
// earlier cache or clone of the same archive is taken and added to.
TEST_F(VaultctlArchive, SideFilesTakeOnlyPagesOfTheirOwnArchive)
{
    write_file(dir / "src", std::string(300000, 's'));
    // Two archives made by the same commands from the same source: their contents are alike, yet
    // each counts as a different archive, which makes the pages of o.vlt good material for the
    // refusals.
    for (const char *name : {"m.vlt", "o.vlt"}) {
        Outcome r = run({"-f", name, "-C", "full", "-p", "A", "--src-file", "src", "-F"}, in_dir());
        ASSERT_EQ(r.exit_code(), 0) << r.err;
    }
    fs::create_directory(dir / "cl");
    const std::string other = read_file(dir / "o.vlt");
    const std::string cache_refused = "m.vlt.pcache\": it is neither empty nor a cache file of this archive";
    const std::string clone_refused = "cl/m.vlt\": it is neither empty nor a clone file of this archive";
    // Each row plants a file at the side file's name and lists what the message must contain. In
    // the row with text before pages, "user text\n" is 10 characters and replaces the first 10
    // bytes of the other archive, so the length and the offsets of the later pages stay as they
    // were.
    const struct {
        const char *what;
        std::vector<std::string> option;
        const char *side;
        std::string planted;
        std::vector<std::string> said;
    } refused[] = {
        {"a user's text at the cache's name", {"--cache-write"}, "m.vlt.pcache", "my notes\n",
         {cache_refused + " (offset 0 holds bytes of no archive page)"}},
        {"another archive's pages at the cache's name", {"--cache-write=1"}, "m.vlt.pcache", other,
         {cache_refused, "holds a commit header of another archive"}},
        {"a user's text at the clone's name", {"--clone", "cl"}, "cl/m.vlt", "user text\n",
         {clone_refused + " (offset 0 holds bytes of no archive page)"}},
        {"text before pages at the clone's name", {"--clone", "cl"}, "cl/m.vlt", "user text\n" + other.substr(10),
         {clone_refused + " (offset 0 holds bytes of no archive page)"}},
        {"another archive's clone", {"--clone", "cl"}, "cl/m.vlt", other,
         {clone_refused, "holds a commit header of another archive"}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        write_file(dir / c.side, c.planted);
        // Read just before the run, so that any write to the archive by a refused run is caught.
        const std::string archive = read_file(dir / "m.vlt");
        std::vector<std::string> args{"-f", "m.vlt", "-m", "append"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        for (const char *a : {"-C", "full", "-p", "B", "--src-file", "src", "-F"})
            args.push_back(a);
        Outcome r = run(args, in_dir());
        EXPECT_NE(r.exit_code(), 0) << r.err;
        for (const std::string &text : c.said)
            EXPECT_TRUE(r.said(text)) << text << " in " << r.err;
        EXPECT_TRUE(read_file(dir / c.side) == c.planted) << "the file was written";
        EXPECT_TRUE(read_file(dir / "m.vlt") == archive) << "the archive changed";
        // The runs that are to be accepted, further down, must start without a side file at these
        // names.
        fs::remove(dir / c.side);
    }

    // The same archive's cache and clone of an earlier run are added to:
    // every page they hold is the archive's page at the same offset.
    for (const std::vector<std::string> &option :
         {std::vector<std::string>{"--cache-write=1"}, {"--cache-write"}, {"--clone", "cl"}}) {
        SCOPED_TRACE(option[0]);
        const fs::path side = option[0] == "--clone" ? dir / "cl/m.vlt" : dir / "m.vlt.pcache";
        // The first run creates the side file and the second finds it there, so the second is the
        // one that has to recognise it as belonging to this archive.
        for (const char *item : {"C", "D"}) {
            std::vector<std::string> args{"-f", "m.vlt", "-m", "append"};
            args.insert(args.end(), option.begin(), option.end());
            for (const char *a : {"-C", "full", "-p", item, "--src-file", "src", "-F"})
                args.push_back(a);
            Outcome r = run(args, in_dir());
            ASSERT_EQ(r.exit_code(), 0) << item << ": " << r.err;
        }
        const std::string archive = read_file(dir / "m.vlt"), copy = read_file(side);
        // With an empty copy the loop below would have no page to compare and would pass.
        ASSERT_FALSE(copy.empty());
        for (size_t off = 0; off < copy.size(); off += 4096) {
            const std::string page = copy.substr(off, 4096);
            // A page of zeros is a place that the side file holds no page for, so it is not
            // compared. The other pages must match the archive as it is after both runs.
            if (page.find_first_not_of('\0') != std::string::npos) {
                EXPECT_TRUE(page == archive.substr(off, 4096)) << "page at " << off;
            }
        }
        // The two forms of the cache option share one file name; each has to start with its own
        // fresh file.
        fs::remove(side);
    }
}

// ---- script files ----

TEST_F(VaultctlArchive, ScriptRunsEveryLineAlsoTheLastWithoutNewline)
{
    // The script has an empty line, which is passed over, and ends without a newline after the
    // last command.
    write_file(dir / "s.txt", "--commit\n\n--set label=s\n--sleep 0");
    Outcome r = run({"-f", "a.vlt", "-m", "append", "--script", "s.txt", "-d", "7"}, in_dir());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(runs_of(r.err, "commit archive changes (--commit)"), 1u);
    EXPECT_EQ(runs_of(r.err, "wait N seconds (--sleep)"), 1u);
    EXPECT_EQ(Opened(dir.path(), "a.vlt").meta(8), "s");
}

TEST_F(VaultctlArchive, ScriptLineLengthLimit)
{
    // 262143 characters and a newline run; one more is refused.
    const std::string set = "--set label=ok";
    // Spaces in front fill the line up: the command has 14 characters, so 262129 spaces bring it
    // to 262143, one less than 256 * 1024. The command stands at the end, so a line cut short
    // would lose it.
    write_file(dir / "ok.txt", std::string(262143 - set.size(), ' ') + set + "\n");
    Outcome r = run({"-f", "a.vlt", "-m", "append", "--script", "ok.txt"}, in_dir());
    EXPECT_EQ(r.exit_code(), 0) << r.err.substr(0, 300);
    EXPECT_EQ(Opened(dir.path(), "a.vlt").meta(8), "ok");

    // The second line is one character over the limit. The line before it sets a label, to show
    // what happens to work already done.
    write_file(dir / "long.txt", "--set label=first\n" + std::string(262144, ' '));
    r = run({"-f", "a.vlt", "-m", "append", "--script", "long.txt"}, in_dir());
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_NE(r.err.find("ERROR: Archive command line shouldn't be longer 256k symbols\n"), std::string::npos);
    // Lines are run as they are read, so the first had taken effect before the second was found to
    // be too long, and it is kept.
    EXPECT_EQ(Opened(dir.path(), "a.vlt").meta(8), "first");
}

// A usage error on a script line keeps what the lines before it changed.
TEST_F(VaultctlArchive, UsageErrorInScriptStillClosesTheArchive)
{
    // The third line is the faulty one: 1x starts like a slice id but is no number. The labels on
    // either side of it show which lines ran.
    write_file(dir / "s.txt", "--set label=kept\n--sleep 0\n--slice-rm 1x\n--set label=never\n");
    Outcome r = run({"-f", "a.vlt", "-m", "append", "--script", "s.txt"}, in_dir());
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_NE(r.err.find("ERROR: Invalid slice range: must have form <num>-<num>, for example \"--slice-rm 1-3\"\n\n"
                         "To show usage run vaultctl --help\n"),
              std::string::npos)
        << r.err;
    Opened a(dir.path(), "a.vlt");
    ASSERT_EQ(a.rc(), 0);
    EXPECT_EQ(a.meta(8), "kept");
}

TEST_F(VaultctlArchive, ScriptWithoutModeOpensReadOnly)
{
    ASSERT_EQ(run({"-f", "a.vlt", "-m", "append"}, in_dir()).exit_code(), 0);
    write_file(dir / "s.txt", "--set label=no\n");
    // The mode is not taken from what the script contains: a changing command in it fails instead
    // of making the open writable.
    Outcome r = run({"-f", "a.vlt", "--script", "s.txt"}, in_dir());
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find("Command 'set archive meta (--set)' failed"), std::string::npos) << r.err;
    EXPECT_EQ(Opened(dir.path(), "a.vlt").meta(8), "");

    r = run({"-f", "a.vlt", "--script", "missing.txt"}, in_dir());
    // The message shows the system's error number, 2, while the exit code is the library's code
    // for the same condition.
    EXPECT_EQ(r.exit_code(), ar_vrx_error(-VRX_ENOTFOUND) & 0xFF);
    EXPECT_NE(r.err.find("vaultctl: failed to open script file missing.txt: err=2 (No such file or directory)"),
              std::string::npos)
        << r.err;
}

// Each failure says what went wrong and with what; a line whose text is
// fixed stays as it is, the detail follows it or goes into its error record.
TEST_F(VaultctlArchive, FailuresSayWhatWentWrongAndWithWhat)
{
    const std::string d = (dir / "d").string(), f = (dir / "f").string();
    std::filesystem::create_directory(d);
    write_file(f, "some bytes");
    const std::string base = (dir / "base.vlt").string();
    // A base archive with the single item x, made once; each row works on its own copy of it.
    Outcome made = run({"-f", base, "-C", "full", "-p", "x", "--src-file", f, "-F"}, in_dir());
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    // One byte over the longest name allowed, 65535.
    const std::string long_name(65536, 'n'), missing = (dir / "missing.vlt").string();
    // Each row gives the arguments added after -f, the exit code and the texts that must appear.
    // Library codes are written out and masked to their low byte, for example -5005 & 0xFF = 115,
    // while usage errors end with 255.
    const struct {
        const char *what;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> said;
    } rows[] = {
        {"source is a directory",
         {"-C", "inc", "-p", "y", "--src-file", d},
         -5005 & 0xFF,
         {"vaultctl: failed to read from file " + d + ": err=11 (is a directory)"}},
        {"script is a directory", {"--script", d}, -11 & 0xFF, {"failed to read script file " + d, "is a directory"}},
        {"clone folder missing",
         {"-m", "rewrite", "--clone", (dir / "nowhere").string(), "-l"},
         -5001 & 0xFF,
         {"unable to open archive file", "clone file '" + (dir / "nowhere").string() + "/a.vlt' of 'a.vlt'"}},
        {"replication source missing",
         {"-m", "append", "--replicate-from", missing},
         -5001 & 0xFF,
         {"slice 0 export failed (", "the source archive '" + missing + "' did not open"}},
        {"item name too long",
         {"-C", "inc", "-p", long_name, "--src-file", f, "-F"},
         -5099 & 0xFF,
         {"vaultctl: Failed to add item '" + long_name + "'", "an item name of 65536 bytes: a name has 1 to 65535 bytes"}},
        {"slice id not there", {"-m", "rewrite", "-D", "4294967295"}, -5001 & 0xFF,
         {"slice 4294967295 is not in the archive"}},
        {"slice range not a number",
         {"-m", "rewrite", "-D", "abc"},
         255,
         {"ERROR: Invalid slice range: must have form <num>-<num>, for example \"--slice-rm 1-3\"\n\n"
          "To show usage run vaultctl --help\n'abc' is no slice range: give a slice id N (up to 4294967295), a range "
          "N-M or \"first\"\n"}},
        {"item never notarized", {"--notary-proof", "x"}, -5001 & 0xFF, {"item 1 has no notary state"}},
        {"slice range backwards",
         {"-m", "rewrite", "-D", "5-3"},
         255,
         {"ERROR: Invalid slice range: must have form <num>-<num>, for example \"--slice-rm 1-3\"\n\n"
          "To show usage run vaultctl --help\n'5-3' is no slice range: its first slice 5 is after its last 3\n"}},
        {"item name too long to get",
         {"-g", long_name, "-o", (dir / "out").string()},
         -5099 & 0xFF,
         {"vaultctl: failed to lookup item '" + long_name + "' (err -5099)",
          "vaultctl: an item name of 65536 bytes: a name has 1 to 65535 bytes"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Overwriting the archive undoes what the row before may have changed, so the rows do not
        // depend on their order.
        std::filesystem::copy_file(base, archive_path(), std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> args{"-f", archive_path()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Outcome r = run(args, in_dir());
        EXPECT_EQ(r.exit_code(), row.exit_code) << r.err.substr(0, 2000);
        for (const std::string &text : row.said)
            EXPECT_TRUE(r.said(text)) << text.substr(0, 200) << "\n" << r.err.substr(0, 2000);
    }
}

TEST_F(VaultctlArchive, UsageErrorsOfTheCommandLine)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-f", "a.vlt", "--sha1"}, "--sha1 option requires --get command to be set"},
        {{"-f", "a.vlt", "--list", "--show-changes"}, "Slice id required. Set with -S option"},
        {{"-f", "a.vlt", "-p", "x", "--stream", "256"}, "--stream option value must be 0-255"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args, in_dir());
        EXPECT_EQ(r.exit_code(), 255);
        // The whole output is compared and not searched, so a usage error must print its message
        // and the hint and nothing else.
        EXPECT_EQ(r.err, std::string("ERROR: ") + c.message + "\n\nTo show usage run vaultctl --help\n");
    }
    // None of the refused command lines left an archive behind.
    EXPECT_FALSE(fs::exists(dir / "a.vlt"));
}

}  // namespace

// vaultctl as a process on the files its commands write: outputs named as
// a file of the archive itself are refused, failed and refused gets keep a
// file that was there, and --copy replaces an existing destination whole.
#include <gtest/gtest.h>

#include <jansson.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"
#include "vaultctl_maintenance_fixture.hpp"

namespace {

using namespace vaultctl_test;

class VaultctlOutputs : public VaultctlMaintenance {
protected:
    // Every file of the directory by name (links as their target's bytes).
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> all;
        for (const auto &e : fs::directory_iterator(dir.path()))
            all[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path().string()) : "";
        return all;
    }
    // Puts the directory back as files() saw it, so that a row that changed
    // it does not fail the rows after it.
    void restore(const std::map<std::string, std::string> &saved) const
    {
        for (const auto &[name, bytes] : files())
            if (!saved.count(name))
                fs::remove(path(name));
            else if (bytes != saved.at(name) && !fs::is_symlink(path(name)))
                write_file(path(name), saved.at(name));  // in place: hard links stay
    }
    // The place and length of the archive's first segment, as --get-segment
    // takes them.
    std::pair<std::string, std::string> first_segment() const
    {
        json_ref h;
        json_t *s = json_array_get(json_object_get(json_output(h, {"--dump-segments"}, "a.vlt"), "segments"), 0);
        return {std::to_string(num(s, "seg_offs")), std::to_string(num(s, "seg_sz"))};
    }
    // Each output a command writes, and the source it replicates from, as
    // the arguments that name it x, with how a refusal ends and reads.
    struct output_row {
        const char *what;
        std::function<std::vector<std::string>(const std::string &x)> args;
        int exit_code;
        const char *said;   // before the path
        const char *after;  // between the path and the reason
    };
    std::vector<output_row> outputs() const
    {
        const auto [seg_offs, seg_len] = first_segment();
        auto seg = [seg_offs, seg_len](const std::string &x) {
            return std::vector<std::string>{"--get-segment", "--offset", seg_offs, "--length", seg_len, "-o", x};
        };
        return {
            {"get", [](const std::string &x) { return std::vector<std::string>{"-g", "f2", "-o", x}; },
             AR_EINVAL & 0xff, "vaultctl: refused the destination file '", "': "},
            {"get-segment", seg, AR_EINVAL & 0xff, "vaultctl: refused the destination file '", "': "},
            {"copy", [](const std::string &x) { return std::vector<std::string>{"--copy", x}; }, AR_EINVAL & 0xff,
             "vaultctl: refused the destination file '", "': "},
            {"log", [](const std::string &x) { return std::vector<std::string>{"-L", x, "-l"}; }, usage_exit,
             "Cannot open log file ", ": "},
            {"replicate source",
             [](const std::string &x) { return std::vector<std::string>{"-m", "rewrite", "--replicate-from", x}; },
             AR_EINVAL & 0xff, "vaultctl: refused the source archive '", "': "},
            // Refused metrics leave the command running without them.
            {"metrics", [](const std::string &x) { return std::vector<std::string>{"--prometheus-log", x, "-l"}; },
             0, "vaultctl: refused the metrics file '", "': "},
        };
    }
    // Runs args with the file size limited to limit bytes (as a full disk).
    Outcome with_file_size_limit(rlim_t limit, const std::vector<std::string> &args) const
    {
        // The child inherits the limit and the ignored signal.
        rlimit saved{};
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = limit;
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        Outcome r = vaultctl(args);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        return r;
    }
};

// Every output a command writes, and the source it replicates from, named
// as any file of the archive (its path, another path, a symbolic or hard
// link, a further volume, a page cache file): the same check refuses it
// before it is opened, and no file of the directory changes.
TEST_F(VaultctlOutputs, OutputOntoTheArchiveIsRefused)
{
    // The first segment in volume 0, the second in volume 1.
    make_slice(1, 1);
    make_slice(2, 2, "a.vlt", {"--split", "65536", "--cache-write=1"});
    ASSERT_TRUE(fs::exists(path("a.vlt.1")) && fs::exists(path("a.vlt.pcache")));
    fs::create_symlink(path("a.vlt"), path("link.vlt"));
    fs::create_hard_link(path("a.vlt"), path("hard.vlt"));

    const struct {
        std::string name;
        const char *why;
    } names[] = {
        {path("a.vlt"), "it is volume 0 of the archive itself"},
        {"./a.vlt", "it is volume 0 of the archive itself"},
        {path("link.vlt"), "it is volume 0 of the archive itself"},
        {path("hard.vlt"), "it is volume 0 of the archive itself"},
        {path("a.vlt.1"), "it is volume 1 of the archive itself"},
        {path("a.vlt.pcache"), "it is the page cache file of volume 0 of the archive itself"},
    };
    const auto before = files();
    for (const auto &o : outputs())
        for (const auto &n : names) {
            SCOPED_TRACE(std::string(o.what) + " onto " + n.name);
            Outcome r = vaultctl(o.args(n.name));
            EXPECT_EQ(r.exit_code(), o.exit_code) << r.err;
            EXPECT_TRUE(r.said(o.said + n.name + o.after + n.why)) << r.err;
            EXPECT_TRUE(files() == before);
            restore(before);
        }
    expect_intact("a.vlt", {2});
}

// Every output, onto every file of every archive the command line names,
// named every way (paths, links, the archive named through a link, further
// volumes, page cache files, a volume not made yet, the replicated source),
// under every I/O option that wraps the archive: refused before anything is
// opened for writing, with every file's type, links and bytes unchanged.
TEST_F(VaultctlOutputs, EveryOutputOntoAnyArchiveFileIsRefusedUnderEveryIoOption)
{
    make_slice(1, 1);
    make_slice(2, 2, "a.vlt", {"--split", "65536", "--cache-write=1"});
    ASSERT_TRUE(fs::exists(path("a.vlt.1")) && fs::exists(path("a.vlt.pcache")) &&
                fs::exists(path("a.vlt.1.pcache")));
    make_items(1, "s.vlt", {"--cache-write=1"});
    ASSERT_TRUE(fs::exists(path("s.vlt.pcache")));
    fs::create_symlink("a.vlt", path("link.vlt"));
    fs::create_hard_link(path("a.vlt"), path("hard.vlt"));
    fs::create_directory(path("clones"));
    const std::string main = "of the archive itself", source = "of the source archive";
    const struct {
        std::string f;  // the archive as -f names it
        std::string out;
        std::string why;
        bool replicated;  // out is a file of the replicated source
    } names[] = {
        {"a.vlt", path("a.vlt"), "it is volume 0 " + main, false},
        {"a.vlt", "./a.vlt", "it is volume 0 " + main, false},
        {"a.vlt", path("link.vlt"), "it is volume 0 " + main, false},
        {"a.vlt", path("hard.vlt"), "it is volume 0 " + main, false},
        {"a.vlt", path("a.vlt.1"), "it is volume 1 " + main, false},
        {"a.vlt", path("a.vlt.pcache"), "it is the page cache file of volume 0 " + main, false},
        {"a.vlt", path("a.vlt.1.pcache"), "it is the page cache file of volume 1 " + main, false},
        // Not made yet: a writer may make it while the command runs.
        {"a.vlt", path("a.vlt.7"), "it is a name the further volumes " + main + " take", false},
        {"link.vlt", path("a.vlt.1"), "it is volume 1 " + main, false},
        {"link.vlt", path("a.vlt.pcache"), "it is the page cache file of volume 0 " + main, false},
        {"hard.vlt", path("a.vlt.1"), "it is volume 1 " + main, false},
        {"hard.vlt", path("a.vlt.1.pcache"), "it is the page cache file of volume 1 " + main, false},
        {"a.vlt", path("s.vlt"), "it is volume 0 " + source, true},
        {"a.vlt", path("s.vlt.pcache"), "it is the page cache file of volume 0 " + source, true},
    };
    const std::vector<std::string> io_options[] = {
        {}, {"--cache-write=1"}, {"--io-latency", "1"}, {"--clone", path("clones")}};
    const auto every_output = outputs();
    const auto before = files();
    const auto whole = vault_test::tree_state(dir.path());
    // Only the source's files: the target of a replication is written.
    auto of_source = [](std::map<std::string, std::string> m) {
        std::erase_if(m, [](const auto &e) { return e.first.rfind("s.vlt", 0) != 0; });
        return m;
    };
    // Every file that was there as it was (a side file the options make,
    // a clone, may be new).
    auto unchanged = [&](const std::map<std::string, std::string> &was) {
        const std::string changed = vault_test::changed_entries(was, vault_test::tree_state(dir.path()));
        EXPECT_EQ(changed, "");
        return changed.empty();
    };
    int rows = 0, refused = 0;
    for (const auto &io : io_options)
        for (const auto &o : every_output)
            for (const auto &n : names) {
                if (n.replicated && std::string(o.what) == "replicate source")
                    continue;
                std::vector<std::string> args = io;
                for (const std::string &a : o.args(n.out))
                    args.push_back(a);
                if (n.replicated)
                    args.insert(args.end(), {"-m", "rewrite", "--replicate-from", path("s.vlt")});
                std::string trace = "-f " + n.f;
                for (const std::string &a : args)
                    trace += " " + a;
                SCOPED_TRACE(trace);
                rows++;
                Outcome r = vaultctl(args, n.f);
                const bool ok_code = r.exit_code() == o.exit_code;
                EXPECT_TRUE(ok_code) << r.exit_code() << " " << r.err;
                const std::string said = o.said + n.out + o.after + n.why;
                const bool ok_said = r.said(said);
                EXPECT_TRUE(ok_said) << said << "\n" << r.err;
                const bool kept = unchanged(n.replicated ? of_source(whole) : whole);
                EXPECT_TRUE(kept);
                refused += ok_code && ok_said && kept;
                restore(before);
                fs::remove_all(path("clones"));
                fs::create_directory(path("clones"));
            }
    EXPECT_EQ(refused, rows);
    EXPECT_TRUE(vault_test::tree_state(dir.path()) == whole);
    expect_intact("a.vlt", {2});
}

// Each name a log rotation renames onto is checked before the log is
// opened: one that is a file of the archive, or that a rename would
// destroy, refuses the log.
TEST_F(VaultctlOutputs, LogRotationNamesAreCheckedBeforeTheLogOpens)
{
    make_items(1, "z.1");
    mkfifo(path("y.2").c_str(), 0600);
    const struct {
        std::string log, said;
    } cases[] = {
        {path("z"), "its rotation name '" + path("z.1") + "': it is volume 0 of the archive itself"},
        {path("y"), "its rotation name '" + path("y.2") + "': it is a FIFO, which a rename over it would replace"},
    };
    const auto whole = vault_test::tree_state(dir.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        Outcome r = vaultctl({"-L", c.log, "-R", "2x100", "-d", "7", "-l"}, "z.1");
        EXPECT_EQ(r.exit_code(), usage_exit) << r.err;
        EXPECT_TRUE(r.said("Cannot open log file " + c.log + ": " + c.said)) << r.err;
        EXPECT_EQ(vault_test::changed_entries(whole, vault_test::tree_state(dir.path())), "");
        EXPECT_FALSE(fs::exists(c.log));
    }
}

// Outputs that cannot be written by position are refused before the read,
// the FIFO left as it was; a device is written by the gets.
TEST_F(VaultctlOutputs, OutputsThatCannotBePositionedAreRefusedDevicesWritten)
{
    make_items(2);
    const auto [seg_offs, seg_len] = first_segment();
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const std::string fifo = path("fifo");
    const std::string streams = "it is a FIFO, which cannot be written by position (\"-\" streams to standard output)";
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-g", "f1", "-o", fifo}, "vaultctl: failed to open destination file '" + fifo + "': err Illegal seek (" +
                                       streams + ")"},
        {{"-g", "f1", "--sequential", "-o", fifo},
         "vaultctl: failed to open destination file '" + fifo + "': err 29: Illegal seek (" + streams + ")"},
        {{"--get-segment", "--offset", seg_offs, "--length", seg_len, "-o", fifo},
         "vaultctl: failed to open destination file '" + fifo + "': err Illegal seek (" + streams + ")"},
        {{"--copy", fifo}, "copy: failed to open destination file '" + fifo + "': vrx_err="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome r = vaultctl(c.args);
        EXPECT_NE(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(r.said(c.said)) << r.err;
        EXPECT_FALSE(r.said("failed to write file")) << r.err;
        EXPECT_TRUE(fs::is_fifo(path("fifo")));
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "a device node is made as root only";
    // The null device's numbers, in the test's own folder.
    struct stat null{};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, null.st_rdev), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-g", "f2", "-o", path("null")},
          std::vector<std::string>{"--get-segment", "--offset", seg_offs, "--length", seg_len, "-o", path("null")}}) {
        SCOPED_TRACE(args[0]);
        Outcome r = vaultctl(args);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(fs::is_character_file(path("null")));
    }
    Outcome r = vaultctl({"--copy", path("null")});
    EXPECT_NE(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("(it is a character device, not a file to hold the output)")) << r.err;
    EXPECT_TRUE(fs::is_character_file(path("null")));
}

// An archive named through a symbolic link is opened under its real name:
// the further volumes beside it are found.
TEST_F(VaultctlOutputs, ArchiveNamedThroughALinkFindsItsFurtherVolumes)
{
    make_slice(1, 3, "a.vlt", {"--split", "65536"});
    ASSERT_TRUE(fs::exists(path("a.vlt.1")));
    fs::create_symlink("a.vlt", path("link.vlt"));
    expect_intact("link.vlt", {1, 2, 3});
}

// A clone directory beside the archive would clone every page onto the
// archive itself: refused, nothing written.
TEST_F(VaultctlOutputs, CloneOntoTheArchiveItselfIsRefused)
{
    make_items(1);
    write_file(path("src9"), "more");
    const auto whole = vault_test::tree_state(dir.path());
    Outcome r = vaultctl({"--clone", dir.path().string(), "-C", "inc", "-p", "f9", "--src-file", path("src9"), "-F"});
    EXPECT_NE(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("vaultctl: refused the clone file '" + path("a.vlt") +
                       "': it is volume 0 of the archive itself")) << r.err;
    EXPECT_EQ(vault_test::changed_entries(whole, vault_test::tree_state(dir.path())), "");
    expect_intact("a.vlt", {1});
}

// Gets onto a file that was there: what fails before a byte could be
// written fails before the file is opened, which keeps its bytes; a get
// that fails once writing began removes the file only where it made it.
TEST_F(VaultctlOutputs, FailedGetKeepsAFileThatWasThere)
{
    make_items(2);
    const auto [seg_offs, seg_len] = first_segment();
    const uint64_t offs = std::stoull(seg_offs);
    const std::string inside = std::to_string(offs + 4096), past = std::to_string(offs + (1ull << 30));
    const std::string precious = "precious bytes";
    const struct {
        std::vector<std::string> args;  // the output follows
        rlim_t file_size_limit;         // 0: none
        int exit_code;  // 0: any failure
        std::string said;
    } cases[] = {
        // Refused before the open.
        {{"-g", "f1", "--offset", "1000000"}, 0, AR_EINVAL & 0xff, "is past the end of the stream"},
        {{"-g", "f1", "--sequential", "--offset", "1000000"}, 0, AR_EINVAL & 0xff, "is past the end of the stream"},
        {{"-g", "nothing"}, 0, AR_ENOTFOUND & 0xff, "vaultctl: failed to lookup item 'nothing'"},
        {{"-g", "f1", "--stream", "7"}, 0, AR_ENOTFOUND & 0xff, "vaultctl: failed to lookup item stream 'f1':7"},
        {{"--get-segment", "--offset", inside, "--length", seg_len}, 0, AR_EINVAL & 0xff,
         "vaultctl: --offset " + inside + " lies inside segment 1, which starts at offset " + seg_offs},
        {{"--get-segment", "--offset", past, "--length", "4096"}, 0, AR_EINVAL & 0xff,
         "vaultctl: no segment starts at --offset " + past},
        {{"--get-segment", "--offset", seg_offs, "--length", "4096"}, 0, AR_EINVAL & 0xff,
         "its length is " + seg_len + " bytes, not 4096"},
        // Failed once writing began (the file size limit).
        {{"-g", "f1"}, 4096, 0, "failed to write file '"},
        {{"--get-segment", "--offset", seg_offs, "--length", seg_len}, 4096, 0, ""},
    };
    int n = 0;
    for (const auto &c : cases)
        for (const bool existed : {true, false}) {
            const std::string out = path("out" + std::to_string(n++));
            std::string trace = existed ? "over a file:" : "new file:";
            for (const std::string &a : c.args)
                trace += " " + a;
            SCOPED_TRACE(trace);
            if (existed)
                write_file(out, precious);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-o", out});
            Outcome r = c.file_size_limit ? with_file_size_limit(c.file_size_limit, args) : vaultctl(args);
            EXPECT_NE(r.exit_code(), 0) << r.err;
            if (c.exit_code) {
                EXPECT_EQ(r.exit_code(), c.exit_code) << r.err;
            }
            EXPECT_TRUE(r.said(c.said)) << r.err;
            EXPECT_EQ(fs::exists(out), existed) << r.err;
            if (existed && !c.file_size_limit) {
                EXPECT_EQ(read_file(out), precious);
            }
        }
    expect_intact("a.vlt", {1, 2});
}

// A get and a get-segment that fail while writing (here: the file size
// limit) answer alike: the runtime's file-too-large code, the write line
// naming the file and the place, a file the command made removed and one
// that was there emptied, so that no partial output passes for a whole one.
TEST_F(VaultctlOutputs, WriteFailureOfAGetNamesTheFileAndItsCause)
{
    make_items(2);
    const auto [seg_offs, seg_len] = first_segment();
    ASSERT_GT(std::stoull(seg_len), 4096u);
    const struct {
        const char *what;
        std::vector<std::string> args;  // the output follows
    } gets[] = {
        {"get", {"-g", "f2"}},
        {"get-segment", {"--get-segment", "--offset", seg_offs, "--length", seg_len}},
    };
    for (const auto &g : gets)
        for (const bool existed : {true, false}) {
            const std::string out = path(std::string(g.what) + (existed ? ".old" : ".new"));
            SCOPED_TRACE(out);
            if (existed)
                write_file(out, "precious bytes");
            std::vector<std::string> args = g.args;
            args.insert(args.end(), {"-o", out});
            Outcome r = with_file_size_limit(4096, args);
            EXPECT_EQ(r.exit_code(), AR_EFBIG & 0xff) << r.err;
            EXPECT_TRUE(r.said("failed to write file '" + out + "' at offs = 0 with err file too large")) << r.err;
            EXPECT_TRUE(r.said("failed with error " + std::to_string(AR_EFBIG) + " (file too large)")) << r.err;
            if (existed) {
                EXPECT_TRUE(r.said("vaultctl: emptied incomplete destination file '" + out + "'")) << r.err;
                EXPECT_EQ(read_file(out), "");
            } else {
                EXPECT_TRUE(r.said("vaultctl: removed incomplete destination file '" + out + "'")) << r.err;
                EXPECT_FALSE(fs::exists(out));
            }
        }
}

// --copy onto an existing regular file replaces it whole, through a new
// file renamed into its place: a symbolic link is followed and kept, the
// replaced file's mode stays, and nothing else is left in the directory.
// A file with another hard link is written in place, as both names share it.
TEST_F(VaultctlOutputs, CopyReplacesAnExistingDestination)
{
    make_items(2);
    write_file(path("old.vlt"), "an older copy");
    fs::permissions(path("old.vlt"), fs::perms(0640));
    fs::create_symlink("old.vlt", path("via-link.vlt"));
    write_file(path("shared.vlt"), "a file of two names");
    fs::create_hard_link(path("shared.vlt"), path("other-name.vlt"));
    const struct {
        const char *dst;
        const char *holds_copy;  // the name whose bytes are then the copy's
        unsigned mode;           // 0: as made
    } cases[] = {
        {"old.vlt", "old.vlt", 0640},
        {"via-link.vlt", "old.vlt", 0640},
        {"shared.vlt", "other-name.vlt", 0},
        {"new.vlt", "new.vlt", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        const auto names_before = files();
        ok({"--copy", path(c.dst)});
        EXPECT_EQ(item_names(c.holds_copy), item_names("a.vlt"));
        struct stat st{};
        ASSERT_EQ(::stat(path(c.holds_copy).c_str(), &st), 0);
        if (c.mode) {
            EXPECT_EQ(st.st_mode & 0777, c.mode);
        }
        auto after = files();
        EXPECT_EQ(after.size(), names_before.size() + (names_before.count(c.dst) ? 0 : 1));
    }
    EXPECT_TRUE(fs::is_symlink(path("via-link.vlt")));
    expect_intact("old.vlt", {1, 2});
}

// --copy run by the unprivileged user nobody onto files of other owners: a
// replacement keeps the mode when it cannot keep the owner, drops the
// group's bits when it cannot keep the group, and says which it lost; a
// file that nobody may not write is refused as the open in place refuses
// it, and stays as it was.
TEST_F(VaultctlOutputs, CopyByAnotherUserKeepsTheModeAndRefusesWhatItMayNotWrite)
{
    const std::string setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || !fs::exists(setpriv))
        GTEST_SKIP() << "runs vaultctl as another user: needs root and " << setpriv;
    constexpr unsigned nobody = 65534;
    make_items(2);
    fs::permissions(dir.path(), fs::perms::all);
    // caps: capabilities nobody keeps ("+dac_override": writes any file).
    auto as_nobody = [&](const std::vector<std::string> &args, const std::string &caps) {
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups"};
        if (!caps.empty())
            all.insert(all.end(), {"--inh-caps=" + caps, "--ambient-caps=" + caps});
        all.insert(all.end(), {VAULTCTL_PATH, "-f", path("a.vlt")});
        all.insert(all.end(), args.begin(), args.end());
        return vault_test::run(setpriv, all, Options(dir.path()));
    };
    if (as_nobody({"-l"}, "").exit_code() != 0)
        GTEST_SKIP() << "nobody cannot read " << dir.path();
    const struct {
        const char *name;
        unsigned uid, gid, mode;
        const char *caps;
        unsigned mode_after;  // 0: refused, the file as it was
        std::vector<std::string> said;
    } cases[] = {
        // Written through its group, which stays.
        {"group.vlt", 0, nobody, 0664, "", 0664, {"could not keep its owner (uid 0): it is owned by uid 65534"}},
        // Written as any user: the group's bits go with the group.
        {"other.vlt", 0, 0, 0666, "", 0606,
         {"could not keep its owner (uid 0): it is owned by uid 65534",
          "could not keep its group (gid 0): it has gid 65534, without the group's permissions"}},
        // A user who may write any file but give none away.
        {"override.vlt", 0, nobody, 0644, "+dac_override", 0644,
         {"could not keep its owner (uid 0): it is owned by uid 65534"}},
        {"theirs.vlt", 0, nobody, 0644, "", 0, {"Permission denied"}},
        {"readonly.vlt", nobody, nobody, 0444, "", 0, {"Permission denied"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = path(c.name);
        write_file(dst, "an older copy");
        ASSERT_EQ(::chown(dst.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(dst.c_str(), c.mode), 0);
        const auto before = files();
        Outcome r = as_nobody({"--copy", dst}, c.caps);
        for (const std::string &text : c.said)
            EXPECT_TRUE(r.said(text)) << text << "\n" << r.err;
        struct stat st{};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        if (c.mode_after) {
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            EXPECT_TRUE(r.said("copy: the copy replacing '" + dst + "' could not keep")) << r.err;
            EXPECT_EQ(st.st_mode & 07777, c.mode_after);
            EXPECT_EQ(item_names(c.name), item_names("a.vlt"));
        } else {
            EXPECT_EQ(r.exit_code(), AR_EACCESS & 0xff) << r.err;
            EXPECT_TRUE(r.said("copy: failed to open destination file '" + dst + "': vrx_err=")) << r.err;
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_TRUE(files() == before);
        }
    }
}

// A copy that fails (the file size limit, as a full disk) leaves an older
// file of the destination's name as it was, and no new file beside it.
TEST_F(VaultctlOutputs, FailedCopyKeepsTheOldDestination)
{
    make_items(3);
    write_file(path("old.vlt"), "an older copy");
    const auto before = files();
    Outcome r = with_file_size_limit(64 * 1024, {"--copy", path("old.vlt")});
    EXPECT_NE(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("copy: failed to copy archive 'a.vlt' into '" + path("old.vlt") + "'")) << r.err;
    EXPECT_TRUE(files() == before);
}

// A copy onto a disk that fills says so, not that a write was short: the
// write that stopped part-way is resumed and the next one gives the cause.
// The disk is a small tmpfs mounted in a namespace of the copy's own.
TEST_F(VaultctlOutputs, CopyOntoAFullDiskSaysTheDiskIsFull)
{
    make_items(3);
    ASSERT_GT(size_of("a.vlt"), 2u * 64 * 1024);  // twice the disk
    const std::string unshare = "/usr/bin/unshare";
    if (!fs::exists(unshare))
        GTEST_SKIP() << "needs " << unshare;
    fs::create_directory(path("small"));
    const std::string dst = path("small/c.vlt");
    // command runs with the disk mounted at $1; $2 is vaultctl, $3 the archive.
    auto on_small_disk = [&](const std::string &command) {
        return vault_test::run(unshare, {"-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=64k none \"$1\" && " + command,
                                           "sh", path("small"), VAULTCTL_PATH, path("a.vlt")},
                               Options(dir.path()));
    };
    if (on_small_disk("true").exit_code() != 0)
        GTEST_SKIP() << "no namespace of its own to mount a small disk in";
    Outcome r = on_small_disk("exec \"$2\" -f \"$3\" --copy \"$1/c.vlt\"");
    EXPECT_EQ(r.exit_code(), AR_ENOSPC & 0xff) << r.err;
    EXPECT_TRUE(r.said("copy: failed to copy archive 'a.vlt' into '" + dst + "' (")) << r.err;
    EXPECT_TRUE(r.said("No space left on device)")) << r.err;
    EXPECT_TRUE(r.said("failed with error " + std::to_string(AR_ENOSPC) + " (out of space)")) << r.err;
    EXPECT_FALSE(r.said("short write")) << r.err;
}

// A copy killed before it is complete leaves no empty or partial file under
// the destination's name: an older file stays as it was, a new name is not
// there.  The archive's reads are slowed so that the kill comes mid-way,
// once the copy's own new file is there.
TEST_F(VaultctlOutputs, KilledCopyLeavesTheDestinationNameAsItWas)
{
    make_items(2);
    write_file(path("old.vlt"), "an older copy");
    for (const std::string dst : {"old.vlt", "new.vlt"}) {
        SCOPED_TRACE(dst);
        Child copy({"-f", path("a.vlt"), "--io-latency", "100", "--copy", path(dst)}, Options(dir.path()));
        auto writing = [&] {
            for (const auto &e : fs::directory_iterator(dir.path()))
                if (e.path().filename().string().rfind(dst + ".copy-", 0) == 0)
                    return true;
            return false;
        };
        for (int i = 0; i < 6000 && !writing(); i++)
            usleep(10000);
        ASSERT_TRUE(writing()) << copy.finish().err;
        copy.signal(SIGKILL);
        EXPECT_EQ(copy.finish().term_signal(), SIGKILL);
        if (dst == "old.vlt") {
            EXPECT_EQ(read_file(path(dst)), "an older copy");
        } else {
            EXPECT_FALSE(fs::exists(path(dst)));
        }
    }
}

}  // namespace

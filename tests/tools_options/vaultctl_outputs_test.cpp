// vaultctl as a process on the files its commands write: outputs named as
// a file of the archive itself are refused, failed and refused gets keep a
// file that was there, and --copy replaces an existing destination whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <jansson.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"
#include "vaultctl_maintenance_fixture.hpp"

namespace {

using namespace vaultctl_test;

// Writes lines into a FIFO once a reader opens it, on a thread of its own;
// stops looking for a reader when destroyed, so a run that never opens the
// FIFO leaves no writer behind.
class FifoFeeder {
public:
    FifoFeeder(std::string fifo, std::string lines)
        : writer_([this, fifo = std::move(fifo), lines = std::move(lines)] {
              ::signal(SIGPIPE, SIG_IGN);  // a reader gone before the write
              int fd = -1;
              while (!stop_ && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              if (fd < 0)
                  return;
              (void)!::write(fd, lines.data(), lines.size());
              ::close(fd);
          })
    {
    }
    ~FifoFeeder()
    {
        stop_ = true;
        writer_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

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
    // vaultctl run on archive in a mount namespace of its own, where the
    // test's folder is mounted again at bd; with no args, whether such a
    // namespace can be had here.
    Outcome vaultctl_with_second_mount(std::vector<std::string> args, const std::string &archive) const
    {
        return vault_test::run(unshare, with_second_mount(args, archive), Options(dir.path()));
    }
    // The arguments of unshare that run vaultctl so.
    std::vector<std::string> with_second_mount(const std::vector<std::string> &args, const std::string &archive) const
    {
        const std::string mount = "mount --bind \"$1\" \"$1/bd\" && shift && exec \"$@\"";
        std::vector<std::string> all = {"-rm", "/bin/sh", "-c", mount, "sh", dir.path().string()};
        if (!args.empty())
            all.insert(all.end(), {VAULTCTL_PATH, "-f", path(archive)});
        else
            all.push_back("true");
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static constexpr char unshare[] = "/usr/bin/unshare";
    // An archive of several volumes (<archive>.3 among them): one item of
    // random bytes put with a small split size.
    void make_split_archive(const std::string &archive) const
    {
        write_file(path("big"), vault_test::random_bytes(2500000, 11));
        ok({"--split", "1M", "-m", "rewrite", "-C", "full", "-p", "big", "--src-file", path("big"), "-F"}, archive);
        ASSERT_TRUE(fs::exists(path(archive + ".3")));
        fs::remove(path("big"));
    }
    // Lines of a user's own text, n bytes.
    static std::string text_lines(size_t n)
    {
        std::string t;
        while (t.size() < n)
            t += "a line of the user's own log\n";
        t.resize(n - 1);
        return t + "\n";
    }
    // Whether done() holds within 30 s (looked at every 10 ms).
    static bool eventually(const std::function<bool()> &done)
    {
        for (int i = 0; i < 3000; i++) {
            if (done())
                return true;
            usleep(10000);
        }
        return done();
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
// named every way (paths, links, the archive named through a link or
// through a hard link in another folder, further volumes, page cache files,
// a volume not made yet, the replicated source, another mount of the
// folder, where a volume is made during the run), under every I/O option
// that wraps the archive: refused before anything is opened for writing,
// with every file's type, links and bytes unchanged.  One test for each
// set of I/O options, so that they run side by side.
class VaultctlOutputsUnderIo : public VaultctlOutputs, public ::testing::WithParamInterface<const char *> {
protected:
    std::vector<std::string> io_options() const
    {
        const std::string set = GetParam();
        if (set == "CacheWrite")
            return {"--cache-write=1"};
        if (set == "IoLatency")
            return {"--io-latency", "1"};
        if (set == "Clone")
            return {"--clone", path("clones")};
        return {};
    }
};

TEST_P(VaultctlOutputsUnderIo, EveryOutputOntoAnyArchiveFileIsRefused)
{
    make_slice(1, 1);
    make_slice(2, 2, "a.vlt", {"--split", "65536", "--cache-write=1"});
    ASSERT_TRUE(fs::exists(path("a.vlt.1")) && fs::exists(path("a.vlt.pcache")) &&
                fs::exists(path("a.vlt.1.pcache")));
    make_slice(1, 2, "s.vlt", {"--cache-write=1"});
    ASSERT_TRUE(fs::exists(path("s.vlt.pcache")));
    fs::create_symlink("a.vlt", path("link.vlt"));
    fs::create_hard_link(path("a.vlt"), path("hard.vlt"));
    fs::create_directory(path("sub"));
    fs::create_hard_link(path("s.vlt"), path("sub/hs.vlt"));
    fs::create_directory(path("clones"));
    // The folder mounted again at bd, where a namespace can be had; a
    // replication into a new split target makes t.vlt.1.
    fs::create_directory(path("bd"));
    const bool second_mount = vaultctl_with_second_mount({}, "").exit_code() == 0;
    const std::vector<std::string> into_new_target = {"--split", "65536", "-m", "rewrite", "--replicate-from",
                                                      path("a.vlt")};
    if (second_mount) {
        std::vector<std::string> made = into_new_target;
        made.push_back("-l");
        ASSERT_EQ(vaultctl(made, "t.vlt").exit_code(), 0);
        ASSERT_TRUE(fs::exists(path("t.vlt.1")));
        for (const char *f : {"t.vlt", "t.vlt.1"})
            fs::remove(path(f));
    }
    const std::string main = "of the archive itself", source = "of the source archive";
    const struct {
        std::string f;  // the archive as -f names it
        std::string out;
        std::string why;
        bool replicated;  // out is a file of the replicated source
        bool mounted = false;  // run with the folder mounted again at bd
        std::vector<std::string> before = {};  // arguments ahead of the output's
        // why, for the log and metrics file, checked before the run makes
        // the file (when they differ)
        std::string up_front = {};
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
        // Volume 0 through a hard link in another folder: its volumes lie
        // beside the other name.
        {"sub/hs.vlt", path("s.vlt.pcache"), "it is the page cache file of volume 0 " + main, false},
        {"sub/hs.vlt", path("s.vlt.3"), "it is a name the further volumes " + main + " take", false},
        // Another path to the folder, to a volume not made yet and to one
        // the run's own writer makes before the output opens.
        {"a.vlt", path("bd/a.vlt.7"), "it is a name the further volumes " + main + " take", false, true},
        {"t.vlt", path("bd/t.vlt.1"), "it is volume 1 " + main, false, true, into_new_target,
         "it is a name the further volumes " + main + " take"},
    };
    const std::vector<std::string> io = io_options();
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
    for (const auto &o : every_output)
        for (const auto &n : names) {
            if ((n.replicated || !n.before.empty()) && std::string(o.what) == "replicate source")
                continue;
            if (n.mounted && !second_mount)
                continue;  // no namespace of its own to mount the folder again in
            std::vector<std::string> args = io;
            args.insert(args.end(), n.before.begin(), n.before.end());
            for (const std::string &a : o.args(n.out))
                args.push_back(a);
            if (n.replicated)
                args.insert(args.end(), {"-m", "rewrite", "--replicate-from", path("s.vlt")});
            SCOPED_TRACE("-f " + n.f + vault_test::args_text(args));
            rows++;
            Outcome r = n.mounted ? vaultctl_with_second_mount(args, n.f) : vaultctl(args, n.f);
            const bool ok_code = r.exit_code() == o.exit_code;
            EXPECT_TRUE(ok_code) << r.exit_code() << " " << r.err;
            const bool up_front = std::string(o.what) == "log" || std::string(o.what) == "metrics";
            const std::string said = o.said + n.out + o.after + (up_front && !n.up_front.empty() ? n.up_front : n.why);
            const bool ok_said = r.said(said);
            EXPECT_TRUE(ok_said) << said << "\n" << r.err;
            const bool kept = unchanged(n.replicated ? of_source(whole) : whole);
            EXPECT_TRUE(kept);
            refused += ok_code && ok_said && kept;
            restore(before);
            fs::remove_all(path("clones"));
            fs::create_directory(path("clones"));
            fs::remove(path("sub/hs.vlt.pcache"));  // made beside the hard link under --cache-write
        }
    EXPECT_EQ(refused, rows);
    EXPECT_TRUE(vault_test::tree_state(dir.path()) == whole);
    expect_intact("a.vlt", {2});
}
INSTANTIATE_TEST_SUITE_P(Vaultctl, VaultctlOutputsUnderIo,
                         ::testing::Values("Plain", "CacheWrite", "IoLatency", "Clone"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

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

// The outputs that stay open or are rewritten while a command runs (the
// log and its rotation names, the metrics file and its temporary names, the
// clone files) are no other output of it, by name or by identity: the later
// one is refused before it opens (an output with 21, on the command line or
// a script line; the metrics file as a failed start; the log as a usage
// error) and the earlier one keeps what it holds; through another path to
// the folder too, once a rotation or a metrics write replaced the file.  Outputs written one
// after another into one file stay allowed.
TEST_F(VaultctlOutputs, AnOutputThatStaysOpenIsNoOtherOutputOfTheCommand)
{
    make_items(2);
    const auto [seg_offs, seg_len] = first_segment();
    fs::create_directory(path("cl"));
    ok({"--get-segment", "--offset", seg_offs, "--length", seg_len, "-o", path("seg")});
    const std::string segment = read_file(path("seg")).substr(0, 4096);
    const std::string header = read_file(path("a.vlt")).substr(0, 512);
    const std::string log = path("g.out"), clone = path("cl/a.vlt"), page = "QPG1";
    const std::string item = data(2).substr(0, 4096), metrics = "# TYPE";
    const std::string refused = "vaultctl: refused the destination file '";
    // Another path to the folder: mounted again at bd, where a namespace
    // can be had.
    fs::create_directory(path("bd"));
    const bool second_mount = vaultctl_with_second_mount({}, "").exit_code() == 0;
    // A put from standard input holds the run until the metrics file has
    // been rewritten (renamed over by a new file) at least once.
    const std::vector<std::string> held_put = {"-m", "rewrite", "-C", "inc", "-p", "H", "--src-file", "-", "-F"};
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string said;
        std::string target;  // the earlier output
        std::string holds;   // "": the target is not there
        std::string lacks;
        bool mounted = false;  // run with the folder mounted again at bd
        bool held = false;     // held_put first, until the metrics file p is rewritten
    } rows[] = {
        {{"-L", log, "-g", "f2", "-o", log}, AR_EINVAL & 0xff, refused + log + "': it is the log", log, refused, item},
        {{"-L", log, "-g", "f2", "-o", path("hard")}, AR_EINVAL & 0xff, refused + path("hard") + "': it is the log",
         log, refused, item},
        {{"-L", log, "-g", "f2", "-o", path("sym")}, AR_EINVAL & 0xff, refused + path("sym") + "': it is the log", log,
         refused, item},
        {{"-L", log, "--get-segment", "--offset", seg_offs, "--length", seg_len, "-o", log}, AR_EINVAL & 0xff,
         refused + log + "': it is the log", log, refused, segment},
        {{"-L", log, "--script", path("s.txt")}, AR_EINVAL & 0xff, refused + log + "': it is the log", log, refused,
         item},
        {{"-L", path("r"), "-R", "2x100000", "-g", "f2", "-o", path("r.2")}, AR_EINVAL & 0xff,
         refused + path("r.2") + "': it is a name the log is rotated onto", path("r.2"), "", ""},
        {{"--prometheus-log", log, "-g", "f2", "-o", log}, AR_EINVAL & 0xff,
         refused + log + "': it is the metrics file", log, metrics, item},
        {{"--prometheus-log", log, "--copy", log}, AR_EINVAL & 0xff, refused + log + "': it is the metrics file", log,
         metrics, header},
        {{"--prometheus-log", path("p"), "-g", "f2", "-o", path("p.tmp.1.1")}, AR_EINVAL & 0xff,
         refused + path("p.tmp.1.1") + "': it is a temporary name of the metrics file", path("p.tmp.1.1"), "", ""},
        {{"-L", log, "--prometheus-log", log, "-l"}, 0,
         "vaultctl: refused the metrics file '" + log + "': it is the log", log, "failed to init Prometheus", metrics},
        {{"--clone", path("cl"), "-m", "rewrite", "-g", "f2", "-o", clone}, AR_EINVAL & 0xff,
         refused + clone + "': it is volume 0 of the archive's clone", clone, page, item},
        {{"--clone", path("cl"), "-m", "rewrite", "--prometheus-log", clone, "-l"}, 0,
         "vaultctl: refused the metrics file '" + clone + "': it is volume 0 of the archive's clone", clone, page,
         metrics},
        {{"--clone", path("cl"), "-L", clone, "-l"}, usage_exit,
         "Cannot open log file " + clone + ": it is volume 0 of the archive's clone", clone, "", ""},
        // Through another path to the folder: a rotation name the log has
        // been rotated onto, and the metrics file once a write replaced it.
        {{"-L", path("r"), "-R", "2x100000", "-g", "f2", "-o", path("bd/r.2"), "-l", "-s"}, AR_EINVAL & 0xff,
         refused + path("bd/r.2") + "': it is a name the log is rotated onto", path("r.2"), "", "", true},
        {{"--prometheus-log", path("p"), "--prometheus-frequency", "500ms", "-g", "f2", "-o", path("bd/p")},
         AR_EINVAL & 0xff, refused + path("bd/p") + "': it is the metrics file", path("p"), metrics, item, true,
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(vault_test::args_text(row.args));
        if (row.mounted && !second_mount)
            continue;  // no namespace of its own to mount the folder again in
        for (const char *name : {"g.out", "hard", "sym", "r", "r.2", "p", "cl/a.vlt"})
            fs::remove(path(name));
        if (std::count(row.args.begin(), row.args.end(), path("hard"))) {
            write_file(log, "");
            fs::create_hard_link(log, path("hard"));
        }
        fs::create_symlink("g.out", path("sym"));
        write_file(path("s.txt"), "-g f2 -o " + log + "\n");
        Outcome r;
        if (row.held) {
            std::vector<std::string> args = held_put;
            args.insert(args.end(), row.args.begin(), row.args.end());
            Options o(dir.path());
            o.keep_input_open = true;
            vault_test::Child held(unshare, with_second_mount(args, "a.vlt"), o);
            // The file the start wrote is held open here, so that no later
            // file takes its inode number: a rewrite makes another file.
            int first_fd = -1;
            for (int i = 0; i < 6000 && (first_fd = ::open(path("p").c_str(), O_RDONLY | O_CLOEXEC)) < 0; i++)
                usleep(10000);
            struct stat first{}, now{};
            EXPECT_EQ(::fstat(first_fd, &first), 0);
            for (int i = 0; i < 6000 && ::stat(path("p").c_str(), &now) == 0 && now.st_ino == first.st_ino; i++)
                usleep(10000);
            EXPECT_NE(now.st_ino, first.st_ino) << "the metrics file was not rewritten";
            held.write_input("held");
            r = held.finish();
            ::close(first_fd);
        } else {
            r = row.mounted ? vaultctl_with_second_mount(row.args, "a.vlt") : vaultctl(row.args);
        }
        // With -L the lines go to the log.
        std::string said = r.err;
        for (const char *name : {"g.out", "r"})
            if (fs::is_regular_file(path(name)))
                said += read_file(path(name));
        EXPECT_EQ(r.exit_code(), row.exit_code) << said;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        EXPECT_EQ(fs::exists(row.target), !row.holds.empty());
        if (row.holds.empty() || !fs::exists(row.target))
            continue;
        const std::string held = read_file(row.target);
        EXPECT_NE(held.find(row.holds), std::string::npos);
        if (!row.lacks.empty()) {
            EXPECT_EQ(held.find(row.lacks), std::string::npos);
        }
    }

    // One after another into one file: the last one's bytes.
    fs::remove(path("f"));
    ok({"-g", "f1", "-o", path("f"), "-g", "f2", "-o", path("f")});
    EXPECT_TRUE(read_file(path("f")) == data(2));
    EXPECT_TRUE(ok({"-g", "f1", "-o", "-", "-g", "f2", "-o", "-"}).out == data(1) + data(2));
    write_file(path("s.txt"), "-g f1 -o " + path("f") + "\n-g f2 -o " + path("f") + "\n");
    ok({"--script", path("s.txt")});
    EXPECT_TRUE(read_file(path("f")) == data(2));
    // A device written by the log and an output alike destroys nothing.
    struct stat null{};
    if (geteuid() == 0 && ::stat("/dev/null", &null) == 0 &&
        mknod(path("null").c_str(), S_IFCHR | 0666, null.st_rdev) == 0) {
        ok({"-L", path("null"), "-g", "f1", "-o", path("null")});
    }
    expect_intact("a.vlt", {1, 2});
}

// What the command writes again while it runs is judged again at each
// write, on the file its name then leads to, as at the start.  A put is
// held on its input while the metrics file's name is turned toward a
// volume of the archive (a link replaced, a folder swapped for a link to
// the archive's or for the archive's own folder) or toward another
// archive, or while an archive is made at a name the log is rotated onto
// or beside the log, taking the log's own name for a further volume: that
// file is left to its archive, which checks whole, and the put ends
// without metrics (or with its log unrotated, in the file it had), saying
// so once.  A link
// moved to an ordinary file, a fixed link and a rotation onto a user's old
// rotated log are written as before.
TEST_F(VaultctlOutputs, WhatTheCommandWritesAgainIsJudgedAgainAtEachWrite)
{
    make_split_archive("m.vlt");
    make_items(1, "o.vlt");
    fs::create_directory(path("saved"));
    for (const auto &e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("m.vlt", 0) == 0 || e.path().filename() == "o.vlt")
            fs::copy(e.path(), path("saved") / e.path().filename());
    // Each row on the archives as made, whatever a row before did.
    auto reset = [&] {
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != "saved")
                fs::remove_all(e.path());
        for (const auto &e : fs::directory_iterator(path("saved")))
            fs::copy(e.path(), path(e.path().filename().string()));
    };
    // name now leads to to, swapped in at once, as a writer may meet it.
    auto relink = [&](const std::string &to, const std::string &name) {
        fs::create_symlink(to, path(name + ".new"));
        fs::rename(path(name + ".new"), path(name));
    };
    auto exchange = [&](const std::string &a, const std::string &b) {
        ASSERT_EQ(::renameat2(AT_FDCWD, path(a).c_str(), AT_FDCWD, path(b).c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
    };
    const std::string metrics_fail = "vrx_stats: metrics file ";
    auto not_replacing = [&](const std::string &metrics, const std::string &target, const std::string &why) {
        return metrics_fail + path(metrics) + " failed: not replacing " + path(target) +
               (metrics == target ? "" : " (where " + path(metrics) + " leads)") + ": " + why;
    };
    const std::string volume3 = "it is volume 3 of the archive itself";
    const std::string user_log = text_lines(900);
    Child *held = nullptr;  // the put of the row
    // Another run writes a split archive beside the metrics file, slowed,
    // until its next volume is the metrics file's name: once its volume 0
    // holds pages, that name is refused, whatever is at it and though the
    // put names no such archive.  The metrics file left there is removed,
    // so that the writer can make the volume.
    const std::string beside = not_replacing("A/x.vlt.3", "A/x.vlt.3",
                                             "it is a name the further volumes of the archive '" + path("A/x.vlt") +
                                                 "' beside it take");
    const auto another_writer = [&] {
        const std::string bytes = vault_test::random_bytes(1200000, 17);
        Options o(dir.path());
        o.keep_input_open = true;
        Child writer({"-q", "-f", path("A/x.vlt"), "-m", "rewrite", "--split", "256K", "--io-latency", "10", "-C",
                      "full", "-p", "A", "--src-file", "-", "-F"},
                     o);
        writer.write_input(bytes.substr(0, 600000));
        EXPECT_TRUE(held->wait_for_err(beside, 20000)) << held->seen().err;
        fs::remove(path("A/x.vlt.3"));
        writer.write_input(bytes.substr(600000));
        const Outcome w = writer.finish();
        EXPECT_EQ(w.exit_code(), 0) << w.err;
        EXPECT_TRUE(fs::exists(path("A/x.vlt.3")));
    };
    const struct {
        const char *what;
        std::string archive;  // -f
        std::vector<std::string> args;
        std::function<void()> before;  // once the archives are in place
        std::function<void()> during;  // while the put is held
        std::string kept;              // a file of the archive validate names: no metrics in it
        std::string validate;          // an archive checked whole at the end
        std::string said;              // once, on standard error or (said_in) in a file
        std::string said_in;
        std::string written;  // holds metrics at the end
    } rows[] = {
        {"metrics file removed, then a link to a volume", "m.vlt", {"--prometheus-log", path("pm")}, [] {},
         [&] {
             fs::remove(path("pm"));
             relink("m.vlt.3", "pm");
         },
         "m.vlt.3", "m.vlt", not_replacing("pm", "m.vlt.3", volume3)},
        {"a link to another file, then to a volume", "m.vlt", {"--prometheus-log", path("pm")},
         [&] { fs::create_symlink("other", path("pm")); }, [&] { relink("m.vlt.3", "pm"); }, "m.vlt.3", "m.vlt",
         not_replacing("pm", "m.vlt.3", volume3)},
        {"a regular file, then a link to a volume", "m.vlt", {"--prometheus-log", path("pm")}, [] {},
         [&] { relink("m.vlt.3", "pm"); }, "m.vlt.3", "m.vlt", not_replacing("pm", "m.vlt.3", volume3)},
        {"its folder swapped for a link to the archive's", "m.vlt", {"--prometheus-log", path("D/m.vlt.2")},
         [&] { fs::create_directory(path("D")); },
         [&] {
             fs::create_symlink(".", path("D.link"));
             exchange("D", "D.link");
         },
         "m.vlt.2", "m.vlt",
         not_replacing("D/m.vlt.2", "D/m.vlt.2", "it is volume 2 of the archive itself")},
        {"its folder swapped with the archive's", "A/m.vlt", {"--prometheus-log", path("E/m.vlt.1")},
         [&] {
             fs::create_directory(path("A"));
             fs::create_directory(path("E"));
             for (const auto &e : fs::directory_iterator(dir.path()))
                 if (e.path().filename().string().rfind("m.vlt", 0) == 0)
                     fs::rename(e.path(), path("A") / e.path().filename());
         },
         [&] { exchange("A", "E"); }, "E/m.vlt.1", "E/m.vlt",
         not_replacing("E/m.vlt.1", "E/m.vlt.1", "it is volume 1 of the archive itself")},
        {"a link to an archive no option names", "m.vlt", {"--prometheus-log", path("pm")}, [] {},
         [&] { relink("o.vlt", "pm"); }, "o.vlt", "o.vlt",
         not_replacing("pm", "o.vlt", "it holds an archive's pages")},
        {"the next volume of an archive another run writes", "m.vlt", {"--prometheus-log", path("A/x.vlt.3")},
         [&] { fs::create_directory(path("A")); }, another_writer, "A/x.vlt.3", "A/x.vlt", beside},
        {"an archive made at a rotation name", "m.vlt", {"-L", path("r.log"), "-R", "2x1000"},
         [&] {
             write_file(path("r.log"), user_log);
             write_file(path("r.log.1"), "an older log of the user's\n");
         },
         [&] { make_items(1, "r.log.2"); }, "r.log.2", "r.log.2",
         "W: log rotation onto '" + path("r.log.2") + "' refused: it holds an archive's pages; the log goes on unrotated",
         "r.log"},
        {"an archive made beside the log, whose further volumes take its name", "m.vlt",
         {"-L", path("A/x.vlt.3"), "-R", "3x1000"},
         [&] {
             fs::create_directory(path("A"));
             write_file(path("A/x.vlt.3"), user_log);
         },
         [&] { make_items(1, "A/x.vlt"); }, "", "A/x.vlt",
         "W: log rotation refused: a new log at '" + path("A/x.vlt.3") +
             "': it is a name the further volumes of the archive '" + path("A/x.vlt") +
             "' beside it take; the log goes on unrotated",
         "A/x.vlt.3"},
        // As before.
        {"a link moved to an ordinary file", "m.vlt", {"--prometheus-log", path("pm")},
         [&] { fs::create_directory(path("t")); }, [&] { relink("t/plain", "pm"); }, "", "m.vlt", "", "", "t/plain"},
        {"a fixed link", "m.vlt", {"--prometheus-log", path("pm")}, [&] { fs::create_symlink("fixed", path("pm")); },
         [] {}, "", "m.vlt", "", "", "fixed"},
        {"a rotation onto a user's old rotated log", "m.vlt", {"-L", path("r.log"), "-R", "2x1000"},
         [&] {
             write_file(path("r.log"), user_log);
             write_file(path("r.log.1"), "an older log of the user's\n");
         },
         [] {}, "", "m.vlt", "", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        reset();
        row.before();
        const bool log = row.args[0] == "-L";
        std::vector<std::string> args = {"-f", path(row.archive), "-m", "rewrite"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"--prometheus-frequency", "50ms", "-C", "inc", "-p", "H", "--src-file", "-", "-F"});
        Options o(dir.path());
        o.keep_input_open = true;
        Child put(args, o);
        held = &put;
        put.write_input("the first bytes of H\n");
        // Held: the metrics file written once, or the log's first line.
        const std::string first = row.args[1];
        ASSERT_TRUE(eventually([&] { return read_file(first).find(log ? "Put item H" : "# EOF") != std::string::npos; }))
            << put.finish().err;
        row.during();
        if (!row.said.empty() && row.said_in.empty()) {
            EXPECT_TRUE(put.wait_for_err(row.said, 20000)) << put.seen().err;
        }
        if (!row.written.empty()) {
            EXPECT_TRUE(eventually([&] { return read_file(path(row.written)).find("# EOF") != std::string::npos; }));
        }
        put.write_input("the rest of H\n");
        Outcome r = put.finish();
        // The put whose archive's folder was swapped away from its name
        // meets a volume missing: only the file kept matters there.
        if (row.archive == "m.vlt") {
            EXPECT_EQ(r.exit_code(), 0) << r.err;
        }
        const std::string said = row.said_in.empty() ? r.err : read_file(path(row.said_in));
        if (!row.said.empty()) {
            const size_t at = said.find(row.said);
            EXPECT_NE(at, std::string::npos) << said;
            EXPECT_EQ(said.find(log ? "log rotation" : metrics_fail, at + row.said.size()), std::string::npos)
                << "said once: " << said;
        }
        if (!row.kept.empty()) {
            EXPECT_EQ(read_file(path(row.kept)).find("# TYPE"), std::string::npos) << row.kept << " replaced";
        }
        Outcome whole = vaultctl({"--validate-all"}, row.validate);
        EXPECT_EQ(whole.exit_code(), 0) << whole.out << whole.err;
        if (!row.written.empty()) {
            EXPECT_NE(read_file(path(row.written)).find("# TYPE"), std::string::npos);
            EXPECT_TRUE(fs::is_symlink(path("pm")));
        }
        if (log && row.said.empty()) {
            // Rotated: the user's text a file further on, the older log last.
            EXPECT_EQ(read_file(path("r.log.1")).substr(0, user_log.size()), user_log);
            EXPECT_EQ(read_file(path("r.log.2")), "an older log of the user's\n");
        } else if (log) {
            // Unrotated: the log went on in the file it had.
            if (first == path("r.log")) {
                EXPECT_EQ(read_file(path("r.log.1")), "an older log of the user's\n");
            } else {
                EXPECT_FALSE(fs::exists(first + ".1"));
            }
            const std::string held = read_file(first);
            EXPECT_EQ(held.substr(0, user_log.size()), user_log);
            EXPECT_NE(held.find("the log goes on unrotated"), std::string::npos) << held;
        }
    }
}

// The log, its rotation names and the metrics file are never a file that
// holds an archive's pages, whatever names it: an archive the command only
// lists, another hard link of a volume no option names, an encrypted
// archive whose first page is zeros.  Refused at the open (the log as a
// usage error, the metrics file as a failed start), the file unchanged.  A
// user's text log, an old rotated log and a terminal are written as before.
TEST_F(VaultctlOutputs, TheLogAndTheMetricsFileNeverHoldAnArchivesPages)
{
    make_items(1);
    make_split_archive("m.vlt");
    fs::create_directory(path("lst"));
    make_items(1, "lst/a.vlt");
    fs::create_directory(path("sub"));
    fs::create_hard_link(path("m.vlt"), path("sub/lh.vlt"));
    fs::create_hard_link(path("m.vlt.3"), path("h3"));
    // Encryption switched on over stored data: the first page is zeros.
    make_items(1, "e.vlt");
    ok({"-m", "rewrite", "-P", "pw", "--allow-upgrade"}, "e.vlt");
    ASSERT_EQ(read_file(path("e.vlt")).substr(0, 4096), std::string(4096, '\0'));
    fs::copy(path("a.vlt"), path("y.log.2"));
    write_file(path("user.log"), text_lines(300));
    write_file(path("x.log"), text_lines(300));
    write_file(path("x.log.1"), "an older log of the user's\n");
    const std::string pages = "it holds an archive's pages";
    const std::string refused = "vaultctl: refused the metrics file '";
    const struct {
        std::vector<std::string> args;  // the whole command line
        int exit_code;
        std::string said;
        std::string printed = {};
    } rows[] = {
        {{"--list-archives", path("lst"), "-L", path("lst/a.vlt")}, usage_exit,
         "Cannot open log file " + path("lst/a.vlt") + ": " + pages},
        {{"--list-archives", path("lst"), "--prometheus-log", path("lst/a.vlt")}, 0,
         refused + path("lst/a.vlt") + "': " + pages, "Total: 1"},
        {{"-f", path("sub/lh.vlt"), "-L", path("h3"), "-l"}, usage_exit,
         "Cannot open log file " + path("h3") + ": " + pages},
        {{"-f", path("a.vlt"), "-L", path("e.vlt"), "-l"}, usage_exit,
         "Cannot open log file " + path("e.vlt") + ": " + pages},
        {{"-f", path("a.vlt"), "--prometheus-log", path("e.vlt"), "-l"}, 0, refused + path("e.vlt") + "': " + pages},
        {{"-f", path("a.vlt"), "-L", path("y.log"), "-R", "2x100", "-l"}, usage_exit,
         "Cannot open log file " + path("y.log") + ": its rotation name '" + path("y.log.2") + "': " + pages},
        // A page cache name of a data volume: a name of the archive's, which
        // is named.
        {{"-f", path("a.vlt"), "-L", path("m.vlt.1.pcache"), "-l"}, usage_exit,
         "Cannot open log file " + path("m.vlt.1.pcache") + ": it is a name the page cache files of the archive '" +
             path("m.vlt") + "' beside it take"},
        {{"-f", path("a.vlt"), "--prometheus-log", path("m.vlt.2.pcache"), "-l"}, 0,
         refused + path("m.vlt.2.pcache") + "': it is a name the page cache files of the archive '" + path("m.vlt") +
             "' beside it take"},
        // As before.
        {{"-f", path("a.vlt"), "-L", path("user.log"), "-d", "7", "-l"}, 0, ""},
        {{"-f", path("a.vlt"), "-L", path("x.log"), "-R", "2x100", "-l"}, 0, ""},
    };
    const auto whole = vault_test::tree_state(dir.path());
    for (const auto &row : rows) {
        SCOPED_TRACE(vault_test::args_text(row.args));
        Outcome r = run(row.args, Options(dir.path()));
        EXPECT_EQ(r.exit_code(), row.exit_code) << r.err;
        if (row.said.empty())
            continue;
        EXPECT_TRUE(r.said(row.said)) << r.err;
        EXPECT_TRUE(row.printed.empty() || r.said(row.printed)) << r.err;
        EXPECT_EQ(vault_test::changed_entries(whole, vault_test::tree_state(dir.path())), "");
    }
    for (const char *archive : {"lst/a.vlt", "m.vlt", "a.vlt"})
        EXPECT_EQ(vaultctl({"--validate-all"}, archive).exit_code(), 0) << archive;
    EXPECT_EQ(vaultctl({"-P", "pw", "--validate-all"}, "e.vlt").exit_code(), 0);
    // The text logs written on, the rotated one rotated.
    EXPECT_EQ(read_file(path("user.log")).substr(0, 300), text_lines(300));
    EXPECT_NE(read_file(path("user.log")).find("exited with code 0"), std::string::npos);
    EXPECT_EQ(read_file(path("x.log.2")).substr(0, 300), text_lines(300));

    // A terminal: never looked into, written as it is.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no terminal to be had here";
    const std::string terminal = ptsname(master);
    Outcome r = vaultctl({"-L", terminal, "-d", "7", "-l"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0 && shown.find("exited with code 0") == std::string::npos;)
        shown.append(buf, static_cast<size_t>(n));
    ::close(master);
    EXPECT_NE(shown.find("exited with code 0"), std::string::npos) << shown;
}

// A --replicate-from source named only in a script file is protected
// before the log, the metrics file or any output opens, as the command
// line's are: a line the pre-read cannot parse stops neither it nor the run.
// A line the script gains as it runs (here a line rewrites the script) is
// no line the pre-read judged: refused before it runs.  A script through a symbolic link is read as the file it
// leads to; a FIFO (named or through a link), which the pre-read cannot
// read as the run would, refuses the run before anything opens.  The
// source's files stay as they were.
TEST_F(VaultctlOutputs, ArchivesNamedOnlyInAScriptFileAreProtectedBeforeAnythingOpens)
{
    fs::create_directory(path("src"));
    for (int k = 1; k <= 3; k++)
        make_slice(k, k, "src/s.vlt", {"--split", "65536"});
    ASSERT_TRUE(fs::exists(path("src/s.vlt.2")));
    make_items(1, "src/zs.1");
    const std::string s = path("src/s.vlt"), script = path("rs.txt");
    // The lines a script holds once "-g more-<row> -o <script>" rewrote it.
    auto first_lines = [&](const std::string &first, const std::string &row) {
        return first + "\n-g more-" + row + " -o " + script + "\n";
    };
    const std::string to_log = first_lines("-l", "log"), to_output = first_lines("-g f1 -o " + s + ".8", "output");
    make_items(1);
    for (const auto &[row, lines] : {std::pair{"log", to_log}, std::pair{"output", to_output}}) {
        write_file(path("more"), lines + "--replicate-from " + s + "\n");
        ok({"-m", "rewrite", "-C", "inc", "-p", std::string("more-") + row, "--src-file", path("more"), "-F"});
    }
    const std::string source = "of the source archive";
    // How the run is given the script: the file, or a name for it.
    const std::string as_link = path("rs.link"), fifo = path("rs.fifo"), fifo_link = path("rs.fifolink");
    fs::create_symlink(script, as_link);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, fifo_link);
    const auto no_regular_file = [](const std::string &name) {
        return "vaultctl: failed to read script file " + name + ": it is a FIFO; a script must be a regular file";
    };
    const std::string replicate = "--replicate-from " + s + "\n";
    const std::string gained_line =
        "vaultctl: refused line 3 of the script file '" + script + "': it is not the line read before the run";
    const struct {
        std::string archive;
        std::vector<std::string> args;
        std::string lines;
        int exit_code;
        std::string said;  // once
        std::string script_as = {};  // the script's own name when empty
    } rows[] = {
        {"t.vlt", {"--prometheus-log", s}, "--replicate-from " + s + "\n", 0,
         "vaultctl: refused the metrics file '" + s + "': it is volume 0 " + source},
        {"t.vlt", {"-L", path("src/zs"), "-R", "2x100"}, "--replicate-from " + path("src/zs.1") + "\n", usage_exit,
         "Cannot open log file " + path("src/zs") + ": its rotation name '" + path("src/zs.1") +
             "': it is volume 0 " + source},
        {"t.vlt", {"-L", s + ".2"}, "--replicate-from " + s + "\n", usage_exit,
         "Cannot open log file " + s + ".2: it is volume 2 " + source},
        {"t.vlt", {"-L", s + ".2"}, "--sleep x\n--replicate-from " + s + "\n", usage_exit,
         "Cannot open log file " + s + ".2: it is volume 2 " + source},
        {"t.vlt", {}, "--sleep x\n--replicate-from " + s + "\n", usage_exit, "Invalid value for --sleep option"},
        {"a.vlt", {}, "-g f1 -o " + s + ".2\n--replicate-from " + s + "\n", AR_EINVAL & 0xff,
         "vaultctl: refused the destination file '" + s + ".2': it is volume 2 " + source},
        // A name the further volumes of an archive beside it take: never the
        // log, whether or not a command names that archive.
        {"a.vlt", {"-L", s + ".8"}, to_log, usage_exit,
         "Cannot open log file " + s + ".8: it is a name the further volumes of the archive '" + s + "' beside it take"},
        {"a.vlt", {}, to_output, AR_EINVAL & 0xff, gained_line},
        {"t.vlt", {"--prometheus-log", s}, replicate, 0,
         "vaultctl: refused the metrics file '" + s + "': it is volume 0 " + source, as_link},
        {"t.vlt", {"--prometheus-log", s}, replicate, -VRX_EINVAL & 0xff, no_regular_file(fifo), fifo},
        {"t.vlt", {"--prometheus-log", s + ".1"}, replicate, -VRX_EINVAL & 0xff, no_regular_file(fifo), fifo},
        {"t.vlt", {"-L", s + ".2"}, replicate, -VRX_EINVAL & 0xff, no_regular_file(fifo), fifo},
        {"t.vlt", {"--prometheus-log", s}, replicate, -VRX_EINVAL & 0xff, no_regular_file(fifo_link), fifo_link},
    };
    fs::copy(path("src"), path("saved"));
    fs::copy(path("a.vlt"), path("saved/a.vlt"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.script_as + " " + row.lines);
        // Each row on the archives as made, whatever a row before did.
        fs::remove_all(path("src"));
        fs::copy(path("saved"), path("src"));
        fs::rename(path("src/a.vlt"), path("a.vlt"));
        const auto sources = vault_test::tree_state(path("src"));
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("t.vlt", 0) == 0)
                fs::remove(e.path());
        write_file(script, row.lines);
        std::vector<std::string> args = row.args;
        const std::string named = row.script_as.empty() ? script : row.script_as;
        args.insert(args.end(), {"-m", "rewrite", "--script", named});
        Outcome r;
        {
            FifoFeeder feeder(fifo, row.lines);
            r = vaultctl(args, row.archive);
        }
        std::string said = r.err;
        if (row.args.size() > 1 && row.args[0] == "-L" && fs::is_regular_file(row.args[1]))
            said += read_file(row.args[1]);
        EXPECT_EQ(r.exit_code(), row.exit_code) << said;
        const size_t at = said.find(row.said);
        EXPECT_NE(at, std::string::npos) << said;
        EXPECT_EQ(said.find(row.said, at + 1), std::string::npos) << said;
        EXPECT_EQ(vault_test::changed_entries(sources, vault_test::tree_state(path("src"))), "");
        if (row.exit_code == 0) {
            EXPECT_EQ(item_names("t.vlt"), item_names("src/s.vlt")) << "replicated, without metrics";
        }
    }
}

// The run executes only the script lines the pre-read judged.  Held between
// the two reads (the run reads its password from standard input once the
// pre-read closed the script), the script is swapped for another file or
// rewritten in place: the run refuses another file or size before any
// line, and a rewritten line where it meets it, the lines before it having
// run as judged; nothing the other lines name is written.  Unchanged, the
// script runs whole, and a line past the length limit is the usage error
// where the run meets it, the lines before it having run; that line
// rewritten into short ones is refused.
TEST_F(VaultctlOutputs, TheRunExecutesOnlyTheScriptLinesThePreReadJudged)
{
    fs::create_directory(path("src"));
    for (int k = 1; k <= 3; k++)
        make_slice(k, k, "src/s.vlt", {"--split", "65536"});
    ASSERT_TRUE(fs::exists(path("src/s.vlt.2")));
    make_items(1, "e.vlt", {"--encr-alg", "aes-256-gcm", "-P", "pw"});
    fs::copy(path("src"), path("saved"));
    const std::string sc = path("sc.txt"), s = path("src/s.vlt"), out_a = path("out.a"), out_b = path("out.b");
    const std::string harm = "-g f1 -o " + s + ".2\n--replicate-from " + s + "\n";
    const auto in_place = [&](const std::string &lines) {
        const int fd = ::open(sc.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ::close(fd);
    };
    const std::string other_file = "vaultctl: refused the script file '" + sc +
                                   "': it is not the file read before the run (another file, or another size)";
    const std::string over_long = std::string(300000, '#') + "\n";
    const std::string too_long = "ERROR: Archive command line shouldn't be longer 256k symbols\n";
    const struct {
        const char *what;
        std::string lines;              // at the pre-read
        std::function<void()> between;  // the two reads
        int exit_code;
        std::string said;     // once, or ""
        bool listed;          // the first line (-l) ran
        std::string written;  // the output that the run wrote, or ""
    } rows[] = {
        {"swapped for another file", "-l\n",
         [&] {
             write_file(path("sc2.txt"), harm);
             fs::rename(path("sc2.txt"), sc);
         },
         AR_EINVAL & 0xff, other_file, false, ""},
        {"rewritten in place, longer", "-l\n", [&] { in_place("-l\n" + harm); }, AR_EINVAL & 0xff, other_file, false,
         ""},
        {"rewritten in place, as long", "-l\n-g f1 -o " + out_a + "\n",
         [&] { in_place("-l\n-g f1 -o " + out_b + "\n"); }, AR_EINVAL & 0xff,
         "vaultctl: refused line 2 of the script file '" + sc + "': it is not the line read before the run", true, ""},
        {"unchanged", "-l\n-g f1 -o " + out_a + "\n", [] {}, 0, "", true, out_a},
        // A line past the limit is the usage error where the run meets it.
        {"an over-long line after a short one", "-l\n" + over_long + "-g f1 -o " + out_a + "\n", [] {}, usage_exit,
         too_long, true, ""},
        {"an over-long line at the very start", over_long + "-l\n", [] {}, usage_exit, too_long, false, ""},
        {"an over-long line rewritten into short ones, as long", "-l\n" + over_long,
         [&] {
             const std::string harm_b = "-g f1 -o " + out_b + "\n";
             in_place("-l\n" + harm_b + std::string(over_long.size() - harm_b.size() - 1, '#') + "\n");
         },
         AR_EINVAL & 0xff,
         "vaultctl: refused line 2 of the script file '" + sc + "': it is not the line read before the run", true, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row on the source as made, whatever a row before did.
        fs::remove_all(path("src"));
        fs::copy(path("saved"), path("src"));
        const auto sources = vault_test::tree_state(path("src"));
        fs::remove(out_a);
        fs::remove(out_b);
        write_file(sc, row.lines);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, sc.c_str(), IN_CLOSE_NOWRITE), 0);
        Options o(dir.path());
        o.keep_input_open = true;
        Child child({"-f", path("e.vlt"), "--password-file", "-", "--script", sc}, o);
        // The pre-read's close is the first.
        pollfd p{watch, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << child.finish().err;
        ::close(watch);
        row.between();
        child.write_input("pw\n");
        Outcome r = child.finish();
        EXPECT_EQ(r.exit_code(), row.exit_code) << r.err;
        if (!row.said.empty()) {
            const size_t at = r.err.find(row.said);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(row.said, at + 1), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.printed("\"f1\""), row.listed) << r.out;
        EXPECT_EQ(fs::exists(out_a), row.written == out_a);
        EXPECT_FALSE(fs::exists(out_b));
        EXPECT_EQ(vault_test::changed_entries(sources, vault_test::tree_state(path("src"))), "");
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
// the further volumes beside it are found.  A hard link has no real name:
// a further volume missing beside one says to name the archive beside
// another link where its volumes lie.
TEST_F(VaultctlOutputs, ArchiveNamedThroughALinkFindsItsFurtherVolumes)
{
    make_slice(1, 3, "a.vlt", {"--split", "65536"});
    ASSERT_TRUE(fs::exists(path("a.vlt.1")));
    fs::create_symlink("a.vlt", path("link.vlt"));
    expect_intact("link.vlt", {1, 2, 3});

    fs::create_hard_link(path("a.vlt"), path("hard.vlt"));
    const std::string advice =
        "'hard.vlt' has 2 links: if its volumes lie beside another of them, name the archive there";
    Outcome get = vaultctl({"-g", "f3", "-o", path("out")}, "hard.vlt");
    EXPECT_EQ(get.exit_code(), AR_EINCONSISTENT & 0xff) << get.err;
    EXPECT_TRUE(get.said("volume 1 'hard.vlt.1' is missing; " + advice)) << get.err;
    Outcome all = vaultctl({"--validate-all"}, "hard.vlt");
    EXPECT_EQ(all.exit_code(), AR_EINCONSISTENT & 0xff) << all.err;
    EXPECT_TRUE(all.said("is missing; " + advice)) << all.err;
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
            SCOPED_TRACE(std::string(existed ? "over a file:" : "new file:") + vault_test::args_text(c.args));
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

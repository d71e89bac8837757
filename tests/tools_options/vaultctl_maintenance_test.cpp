// vaultctl as a process on archive maintenance: passwords, copies, the
// persistent page cache, object retention and format upgrades (compaction
// and punching: vaultctl_compact_test.cpp).  Every change is checked with
// what reads the archive back: page validation, --validate-all, the space
// counters against the unused-extent map, the item listing and byte-equal
// reads.
#include <gtest/gtest.h>

#include <jansson.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/child_process.h"
#include "support/vaultctl_process.h"
#include "vaultctl_maintenance_fixture.hpp"

namespace {

using namespace vaultctl_test;

constexpr int wrong_password_exit = 112;  // -5008, as the library refuses a wrong password

// The text before the first colon names the user; the rest, spaces and
// further colons included, is the password.  It never reaches the log.
TEST_F(VaultctlMaintenance, AddPasswordSplitsUserAndPassword)
{
    make_items(1, "a.vlt", {"--encr-alg", "aes-256-gcm", "-P", "owner:first"});
    struct Case {
        const char *text;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"alice:pw 1", "alice", "pw 1"},
        {"pw", "", "pw"},
        {":a:b", "", "a:b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string log = path("add.log");
        std::filesystem::remove(log);
        Outcome r = ok({"-P", "owner:first", "-L", log, "-d", "9", "--add-password", c.text});
        const std::string all = r.out + r.err + read_file(log);
        EXPECT_EQ(all.find(c.password), std::string::npos) << all;
        const std::string login = std::string(c.user) + ":" + c.password;
        expect_intact("a.vlt", {1}, {"-P", login});
    }
    Outcome r = vaultctl({"-P", "alice:wrong", "-l"});
    EXPECT_EQ(r.exit_code(), wrong_password_exit) << r.err;
}

TEST_F(VaultctlMaintenance, AddPasswordToPlainArchiveFails)
{
    make_items(1);
    Outcome r = vaultctl({"--add-password", "bob:secret words"});
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_TRUE(r.said("vaultctl: failed to set password (err ")) << r.err;
    EXPECT_FALSE(r.said("secret words")) << r.err;
}

// The copy lists and reads as the source, is as long as the source volume
// (also over a longer file, whose old tail must go), keeps the source's
// unused space as holes and shows progress.
TEST_F(VaultctlMaintenance, CopyToNewAndOverLongerFile)
{
    make_items(4);
    ok({"-m", "rewrite", "-C", "inc", "--rm", "f1", "--rm", "f3", "-F"});
    ok({"-m", "rewrite", "-C", "inc", "-F"});
    ok({"-m", "rewrite", "-C", "inc", "-F"});
    // A longer old file whose last page is a header of another archive.
    make_items(6, "old.vlt");
    std::filesystem::copy_file(path("old.vlt"), path("over.vlt"));
    ASSERT_GT(size_of("over.vlt"), size_of("a.vlt"));
    for (const char *dst : {"new.vlt", "over.vlt"}) {
        SCOPED_TRACE(dst);
        Outcome r = ok({"--copy", path(dst)});
        EXPECT_NE(r.err.find("%"), std::string::npos) << r.err;
        EXPECT_EQ(size_of(dst), size_of("a.vlt"));
        EXPECT_EQ(item_names(dst), item_names("a.vlt"));
        expect_intact(dst, {2, 4});
    }
    // The source's unused space stays holes in the copy.
    EXPECT_LE(allocated("new.vlt"), allocated("a.vlt"));
    EXPECT_LT(allocated("new.vlt"), size_of("new.vlt"));
}

TEST_F(VaultctlMaintenance, CopyToUnwritableDestination)
{
    make_items(1);
    const std::string dst = path("no-such-dir/c.vlt");
    Outcome r = vaultctl({"--copy", dst});
    EXPECT_EQ(r.exit_code(), (AR_ENOTFOUND) & 0xff) << r.err;
    EXPECT_TRUE(r.said("copy: failed to open destination file '" + dst + "': vrx_err=")) << r.err;
}

// Every name of the archive as the destination is refused before anything
// is written: the archive stays byte for byte and lists as before.
TEST_F(VaultctlMaintenance, CopyOntoTheArchiveItselfIsRefused)
{
    make_items(2);
    std::filesystem::create_symlink(path("a.vlt"), path("link.vlt"));
    std::filesystem::create_hard_link(path("a.vlt"), path("hard.vlt"));
    const std::string before = read_file(path("a.vlt"));
    for (const std::string &dst : {path("a.vlt"), std::string("./a.vlt"), path("link.vlt"), path("hard.vlt")}) {
        SCOPED_TRACE(dst);
        Outcome r = vaultctl({"--copy", dst});
        EXPECT_EQ(r.exit_code(), AR_EINVAL & 0xff) << r.err;
        EXPECT_TRUE(r.said("is volume 0 of the archive itself")) << r.err;
        EXPECT_TRUE(read_file(path("a.vlt")) == before);
    }
    EXPECT_EQ(item_names("a.vlt"), (std::vector<std::string>{"f1", "f2"}));
}

// A copy that fails (here: the file size limit, as a full disk) removes the
// file it created; a file that was there before stays.
TEST_F(VaultctlMaintenance, FailedCopyRemovesOnlyTheFileItMade)
{
    make_items(3);
    write_file(path("old.vlt"), "an older file");
    for (const char *dst : {"new.vlt", "old.vlt"}) {
        SCOPED_TRACE(dst);
        // The child inherits the limit and the ignored signal.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 64 * 1024;
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        Outcome r = vaultctl({"--copy", path(dst)});
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        EXPECT_NE(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(r.said("copy: failed to copy archive")) << r.err;
        EXPECT_EQ(std::filesystem::exists(path(dst)), std::string(dst) == "old.vlt");
    }
    expect_intact("a.vlt", {1, 2, 3});
}

// An archive of several volumes copies into the one file: it lists, reads
// and validates as the source, and no further volume comes with it.
TEST_F(VaultctlMaintenance, CopyOfSeveralVolumesIntoOneFile)
{
    item_base = 700000;
    make_items(3, "a.vlt", {"--split", "1M"});
    ok({"-m", "rewrite", "-C", "inc", "--rm", "f2", "-F"});
    ASSERT_TRUE(std::filesystem::exists(path("a.vlt.1")));
    ok({"--copy", path("c.vlt")});
    EXPECT_FALSE(std::filesystem::exists(path("c.vlt.1")));
    EXPECT_EQ(item_names("c.vlt"), item_names("a.vlt"));
    expect_intact("c.vlt", {1, 3});
}

// The stat record of a volume as its storage reports it (a local
// directory, or an object storage's root).
ar_io_stat volume_stat(const std::string &where, const std::string &name, bool object_storage)
{
    ar_io_dir *d = nullptr;
    ar_error err{};
    const std::string root = "root=" + where;
    ar_io_nimbus_param param{"root", where.c_str()};
    int rc = object_storage ? ar_io_open_nimbus_dir(2, &param, 1, "", &d, &err)
                            : ar_io_open_local_dir(where.c_str(), nullptr, &d, &err);
    EXPECT_EQ(rc, 0) << root;
    ar_io_stat st{};
    if (d) {
        EXPECT_EQ(d->stat(d, name.c_str(), 0, &st, &err), 0) << name;
        ar_io_dir_put(d);
    }
    ar_error_fini(&err);
    return st;
}

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Every volume is retained for the days given (1000 without a value):
// removal through either tool and truncation are refused until then, and
// the stat record shows the time and the compliance lock.
TEST_F(VaultctlMaintenance, UpdateObjectLockRetainsEveryVolume)
{
    constexpr uint64_t day_ns = 86400ull * 1000000000ull;
    struct Case {
        bool object_storage;
        const char *option;
        uint64_t days;
    };
    const Case cases[] = {{false, "--update-object-lock=2", 2}, {true, "--update-object-lock=2", 2},
                          {false, "--update-object-lock", 1000}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.object_storage ? " on object storage" : " on a local directory"));
        const std::string where = path("s" + std::to_string(n++));
        std::filesystem::create_directory(where);
        // Names on an object storage are keys under its root.
        const std::string name = c.object_storage ? "a.vlt" : where + "/a.vlt";
        auto tool = [&](const char *program, std::vector<std::string> args) {
            if (c.object_storage)
                args.insert(args.begin(), {"--s3", "root=" + where});
            return vault_test::run(program, args, Options(dir.path()));
        };
        auto vaultctl_ok = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"-f", name});
            Outcome r = tool(VAULTCTL_PATH, args);
            EXPECT_EQ(r.exit_code(), 0) << r.err;
        };
        std::vector<std::string> args = {"-m", "rewrite", "--split", "65536", "-C", "full"};
        for (int k = 1; k <= 2; k++) {
            write_file(path("src" + std::to_string(k)), data(k));
            args.insert(args.end(), {"-p", "f" + std::to_string(k), "--src-file", path("src" + std::to_string(k))});
        }
        args.push_back("-F");
        vaultctl_ok(args);
        ASSERT_TRUE(std::filesystem::exists(where + "/a.vlt.1"));
        const uint64_t before = now_ns();
        vaultctl_ok({c.option});
        const uint64_t after = now_ns();

        for (const char *v : {"a.vlt", "a.vlt.1"}) {
            ar_io_stat st = volume_stat(where, v, c.object_storage);
            EXPECT_TRUE(st.flags & AR_IO_STAT_COMPLIANCE_LOCK) << v;
            EXPECT_GE(st.retained_until_ns, before + c.days * day_ns) << v;
            EXPECT_LE(st.retained_until_ns, after + c.days * day_ns) << v;
        }
        Outcome r = tool(VAULTCTL_PATH, {"--archive-rm", name});
        EXPECT_NE(r.exit_code(), 0) << r.err;
        r = tool(VAULTIOCTL_PATH, {"--rm", name});
        EXPECT_NE(r.exit_code(), 0) << r.err;
        r = tool(VAULTIOCTL_PATH, {"--trunc", name, "--size", "4096"});
        EXPECT_NE(r.exit_code(), 0) << r.err;
        if (!c.object_storage)  // page validation reads local files only
            vaultctl_ok({"--validate-pages"});
        vaultctl_ok({"--validate-all"});
        for (int k = 1; k <= 2; k++) {
            vaultctl_ok({"-g", "f" + std::to_string(k), "-o", path("out")});
            EXPECT_TRUE(read_file(path("out")) == data(k));
        }
    }
}

uint64_t read_pages(const std::string &io_stat_json)
{
    json_ref h;
    json_error_t e;
    h.j = json_loads(io_stat_json.c_str(), 0, &e);
    EXPECT_NE(h.j, nullptr) << e.text << " in " << io_stat_json;
    return num(json_object_get(json_object_get(h.j, "io"), "read"), "pages");
}

TEST_F(VaultctlMaintenance, PcacheAddUsageErrors)
{
    make_items(1);
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"--pcache-add"}, "--pcache-add requires --offset value"},
        {{"--pcache-add", "--offset", "100"}, "--offset must be aligned to page size (4096)"},
        {{"--pcache-add", "--offset", "4096", "--length", "4097"}, "--length must be aligned to page size (4096)"},
    };
    for (const Case &c : cases) {
        Outcome r = vaultctl(c.args);
        EXPECT_EQ(r.exit_code(), usage_exit) << c.message << r.err;
        EXPECT_TRUE(r.said(c.message)) << r.err;
    }
}

// The range's pages land in the cache's private file, and a later read is
// served from it: fewer archive pages read.  Without a cache nothing is
// added (5013); a failing call is the command's failure with its code.
TEST_F(VaultctlMaintenance, PcacheAddServesLaterReads)
{
    make_items(2);
    const std::string cache = path("pc");
    Outcome r = vaultctl({"--pcache-add", "--offset", "0", "--length", "4096"});
    EXPECT_EQ(r.exit_code(), 5013 & 0xff) << r.err;

    Outcome plain = ok({"-g", "f2", "-o", path("out0"), "--dump-io-stat"});
    ok({"--persist-cache", cache, "--pcache-add", "--offset", "0", "--length", "1G"});
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(cache))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Outcome cached = ok({"--persist-cache", cache, "-g", "f2", "-o", path("out1"), "--dump-io-stat"});
    EXPECT_LT(read_pages(cached.out), read_pages(plain.out)) << plain.out << cached.out;
    EXPECT_TRUE(read_file(path("out1")) == data(2));
    expect_intact("a.vlt", {1, 2}, {"--persist-cache", cache});

    Options o(dir.path());
    o.env.emplace_back("QUILLON_FAULTS", "pcache_add:1:-5002");
    r = run({"-f", path("a.vlt"), "--persist-cache", cache, "--pcache-add", "--offset", "0"}, o);
    EXPECT_EQ(r.exit_code(), AR_EIO & 0xff) << r.err;
}

// An archive of the previous format version reads as it is but takes no
// write; --upgrade rewrites it at the current version, which then reads the
// same and takes writes; a second --upgrade changes nothing.
TEST_F(VaultctlMaintenance, UpgradeOfPreviousFormatVersion)
{
    ar_io_dir *d = nullptr;
    ar_error err{};
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), nullptr, &d, &err), 0);
    ASSERT_EQ(ar_fixture_build(d, "old.vlt",
                               "slice full\nput a 70000 1\nput b 300000 2\nlink a2 a\nfinish\n"
                               "slice inc\nput c 5000 3\nrm b\nfinish\nformat 3\n",
                               &err),
              0)
        << (err.text ? err.text : "");
    ar_io_dir_put(d);
    ar_error_fini(&err);
    auto expected = [](uint64_t size, uint32_t seed) {
        std::string s(size, '\0');
        for (uint64_t i = 0; i < size; i++)
            s[i] = static_cast<char>(ar_fixture_byte(seed, i));
        return s;
    };
    std::vector<std::string> names = {"a", "a2", "c"};
    auto reads_equal = [&] {
        EXPECT_EQ(item_names("old.vlt"), names);
        for (auto [name, size, seed] : {std::tuple{"a", 70000, 1}, {"a2", 70000, 1}, {"c", 5000, 3}}) {
            ok({"-g", name, "-o", path("out")}, "old.vlt");
            EXPECT_TRUE(read_file(path("out")) == expected(static_cast<uint64_t>(size), static_cast<uint32_t>(seed)))
                << name;
        }
        Outcome v = vaultctl({"--validate-pages"}, "old.vlt");
        EXPECT_EQ(v.exit_code(), 0) << v.err;
        v = vaultctl({"--validate-all"}, "old.vlt");
        EXPECT_EQ(v.exit_code(), 0) << v.out << v.err;
        space_usage("old.vlt");
    };
    reads_equal();
    const std::string before = read_file(path("old.vlt"));
    Outcome r = vaultctl({"-m", "rewrite", "-C", "inc", "-F"}, "old.vlt");
    EXPECT_EQ(r.exit_code(), AR_EACCESS & 0xff) << r.err;
    EXPECT_TRUE(r.said("archive format version 3 is older than this library writes (7)")) << r.err;
    EXPECT_TRUE(read_file(path("old.vlt")) == before);

    ok({"--upgrade"}, "old.vlt");
    const std::string upgraded = read_file(path("old.vlt"));
    EXPECT_NE(upgraded, before);
    reads_equal();
    ok({"--upgrade"}, "old.vlt");
    EXPECT_TRUE(read_file(path("old.vlt")) == upgraded);
    write_file(path("src"), data(1));
    ok({"-m", "rewrite", "-C", "inc", "-p", "f1", "--src-file", path("src"), "-F"}, "old.vlt");
    expect_intact("old.vlt", {1});
    names.push_back("f1");
    reads_equal();
}

// An upgrade whose sync after the header fails is reported failed, and the
// failure says that the upgraded commit may be there; one whose sync before
// the header fails leaves the archive at its old format.
TEST_F(VaultctlMaintenance, UpgradeWhoseSyncFailsSaysWhatMayBeLeft)
{
    ar_io_dir *d = nullptr;
    ar_error err{};
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), nullptr, &d, &err), 0);
    // Space freed two commits back: the upgrade's commit makes it reusable,
    // which takes a sync after its header.
    ASSERT_EQ(ar_fixture_build(d, "old.vlt",
                               "slice full\nput a 70000 1\ncommit\nput a 70000 2\ncommit\ncommit\nfinish\nformat 3\n",
                               &err),
              0)
        << (err.text ? err.text : "");
    ar_io_dir_put(d);
    ar_error_fini(&err);
    const std::string old = read_file(path("old.vlt"));
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        write_file(path("old.vlt"), old);
        Options o(dir.path());
        o.env.emplace_back("QUILLON_FAULTS", "sync:" + std::to_string(nth) + ":-5002");
        Outcome r = run({"-f", path("old.vlt"), "--upgrade"}, o);
        EXPECT_EQ(r.exit_code(), AR_EIO & 0xff) << r.err;
        EXPECT_EQ(r.said("the commit may or may not be present after reopening"), nth == 2) << r.err;
        // Upgraded, it takes writes without the upgrade permission.
        Outcome w = vaultctl({"-m", "rewrite", "-C", "inc", "-F"}, "old.vlt");
        EXPECT_EQ(w.exit_code(), nth == 2 ? 0 : AR_EACCESS & 0xff) << w.err;
    }
}

}  // namespace

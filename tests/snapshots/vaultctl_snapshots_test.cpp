// vaultctl --snapshots as a process on the simulated snapshotting storage:
// snapshots taken after each step of an archive's life, on a local
// directory and on the object-storage stand-in.
#include <gtest/gtest.h>

#include <jansson.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"

namespace {

namespace fs = std::filesystem;
using vault_test::random_bytes;
using vaultctl_test::Options;
using vaultctl_test::Outcome;
using vaultctl_test::TempDir;
using vaultctl_test::write_file;

struct json_ref {
    json_t *j = nullptr;
    ~json_ref() { json_decref(j); }
};

uint64_t num(json_t *obj, const char *key)
{
    return static_cast<uint64_t>(json_integer_value(json_object_get(obj, key)));
}

// Slice ids of a JSON array of slices.
std::vector<uint64_t> ids(json_t *slices)
{
    std::vector<uint64_t> v;
    size_t i;
    json_t *s;
    json_array_foreach(slices, i, s) v.push_back(num(s, "slice_id"));
    return v;
}

class VaultctlSnapshots : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<std::string> storage;  // storage options of every run
    std::string archive = "a.vlt";

    std::string path(const std::string &name) const { return (dir / name).string(); }
    Outcome vaultctl(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all = storage;
        all.insert(all.end(), args.begin(), args.end());
        return vaultctl_test::run(all, Options(dir.path()));
    }
    void ok(const std::vector<std::string> &args) const
    {
        Outcome r = vaultctl(args);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
    }
    void put(const std::string &mode, const std::string &type, const std::string &item, uint32_t seed)
    {
        write_file(path(item + ".bin"), random_bytes(200 * 1000, seed));
        ok({"-f", archive, "-m", mode, "-C", type, "-p", item, "--src-file", path(item + ".bin"), "-F"});
    }
    // The snapshot program, as one would run it by hand.
    void snapshot(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> args = extra;
        if (storage.size() == 2)
            args.insert(args.begin(), {"--s3", path("objects")});
        args.push_back(storage.empty() ? path(archive) : archive);
        Outcome r = vault_test::run(VAULT_SNAPSHOT_PATH, args, Options(dir.path()));
        ASSERT_EQ(r.exit_code(), 0) << r.err;
    }
    json_t *snapshots(json_ref &h, const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> args{"-f", archive, "--snapshots"};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome r = vaultctl(args);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        json_error_t e;
        h.j = json_loads(r.out.c_str(), 0, &e);
        EXPECT_NE(h.j, nullptr) << e.text << " in " << r.out;
        return h.j;
    }
    void use_object_storage()
    {
        fs::create_directories(dir / "objects");
        storage = {"--s3", "root=" + path("objects")};
    }
};

// After a put, a new slice and a slice removal, then the archive deleted.
TEST_F(VaultctlSnapshots, LocalArchiveThroughItsLife)
{
    put("rewrite", "full", "x", 1);
    snapshot();
    put("append", "full", "y", 2);
    snapshot();
    ok({"-f", archive, "-m", "rewrite", "--slice-rm", "1"});
    snapshot();

    // Each snapshot's slices, as the snapshot holds them.
    json_ref h;
    json_t *root = snapshots(h);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(num(root, "deleted"), 0u);
    json_t *snaps = json_object_get(root, "snapshots");
    ASSERT_EQ(json_array_size(snaps), 3u);
    uint64_t last_offset = 0;
    const std::vector<std::vector<uint64_t>> want_ids{{1}, {1, 2}, {1, 2}};
    for (size_t k = 0; k < 3; k++) {
        json_t *s = json_array_get(snaps, k);
        EXPECT_GT(num(s, "offset"), last_offset) << k;
        last_offset = num(s, "offset");
        EXPECT_GT(num(s, "time"), 0u);
        json_t *slices = json_object_get(s, "slices");
        EXPECT_EQ(ids(slices), want_ids[k]) << k;
        size_t i;
        json_t *slice;
        json_array_foreach(slices, i, slice)
        {
            const bool removed = k == 2 && num(slice, "slice_id") == 1;
            EXPECT_EQ(num(slice, "in_snapshot"), removed ? 0u : 1u) << k << " " << i;
            EXPECT_EQ(num(slice, "deleted"), removed ? 1u : 0u) << k << " " << i;
        }
    }

    // Without a lifetime nothing expires; with one, each snapshot lasts
    // until the next is taken plus the lifetime, the last one for ever
    // while the archive lives.
    json_ref hr;
    json_t *raw = snapshots(hr, {"--raw"});
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(json_array_size(json_object_get(raw, "snapshots")), 3u);
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(num(json_array_get(json_object_get(raw, "snapshots"), k), "exp_time"), 0u);
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), nullptr, &d, nullptr), 0);
    ASSERT_EQ(ar_snapshot_set_settings(d, 2, 1, nullptr), 0);
    ar_io_dir_put(d);
    auto expiries = [&](std::vector<uint64_t> &times, std::vector<uint64_t> &exp) {
        json_ref hl;
        json_t *r = snapshots(hl, {"--raw"});
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(num(r, "lifetime_hr"), 2u);
        EXPECT_EQ(num(r, "as_suffix"), 1u);
        size_t i;
        json_t *s;
        times.clear(), exp.clear();
        json_array_foreach(json_object_get(r, "snapshots"), i, s) times.push_back(num(s, "time")),
            exp.push_back(num(s, "exp_time"));
    };
    constexpr uint64_t lifetime_ms = 2 * 3600 * 1000;
    std::vector<uint64_t> times, exp;
    expiries(times, exp);
    ASSERT_EQ(exp.size(), 3u);
    EXPECT_EQ(exp[0], times[1] + lifetime_ms);
    EXPECT_EQ(exp[1], times[2] + lifetime_ms);
    EXPECT_EQ(exp[2], 0u);

    // The archive removed from the live storage: listed as deleted, its
    // last snapshot expiring from its own time.
    ok({"--archive-rm", path(archive)});
    expiries(times, exp);
    ASSERT_EQ(exp.size(), 3u);
    EXPECT_EQ(exp[2], times[2] + lifetime_ms);
    json_ref hd;
    root = snapshots(hd);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(num(root, "deleted"), 1u);
    EXPECT_EQ(json_array_size(json_object_get(root, "snapshots")), 3u);

    // What each step allocated and freed, and the slice transitions.
    json_ref hc;
    json_t *changes = snapshots(hc, {"--show-changes"});
    ASSERT_NE(changes, nullptr);
    json_t *steps = json_object_get(changes, "snapshots");
    ASSERT_EQ(json_array_size(steps), 3u);
    struct step {
        std::vector<uint64_t> deleted, modified, added;
    };
    const step want[] = {{{}, {}, {1}}, {{}, {}, {2}}, {{}, {1}, {}}};
    uint64_t allocated = 0, freed = 0;
    for (size_t k = 0; k < 3; k++) {
        json_t *s = json_array_get(steps, k);
        json_t *sl = json_object_get(s, "slices");
        EXPECT_EQ(ids(json_object_get(sl, "deleted")), want[k].deleted) << k;
        EXPECT_EQ(ids(json_object_get(sl, "modified")), want[k].modified) << k;
        EXPECT_EQ(ids(json_object_get(sl, "added")), want[k].added) << k;
        const json_int_t a = json_integer_value(json_object_get(s, "allocated"));
        const json_int_t f = json_integer_value(json_object_get(s, "freed"));
        allocated += a > 0 ? static_cast<uint64_t>(a) : 0;
        freed += f > 0 ? static_cast<uint64_t>(f) : 0;
        json_t *u = json_object_get(s, "space_usage");
        ASSERT_NE(u, nullptr);
        if (k == 0) {
            EXPECT_EQ(static_cast<uint64_t>(a), num(u, "total") - num(u, "deallocated"));
            EXPECT_EQ(f, 0);
        }
    }
    EXPECT_GT(allocated, 0u);
    json_t *total = json_object_get(changes, "total");
    EXPECT_EQ(num(total, "allocated"), allocated);
    EXPECT_EQ(num(total, "freed"), freed);
}

// On the object storage a snapshot's new space is measured against the
// space the archive gave back since the previous one; a recreated archive is
// another archive: all of the previous snapshot's slices count as deleted,
// all current ones as added.
TEST_F(VaultctlSnapshots, ObjectStorageSameAndRecreatedArchive)
{
    use_object_storage();
    put("append", "full", "x", 1);
    snapshot();
    put("append", "inc", "y", 2);
    snapshot();
    ok({"--archive-rm", archive});
    put("append", "full", "z", 3);
    snapshot();

    json_ref h;
    json_t *root = snapshots(h, {"--show-changes"});
    ASSERT_NE(root, nullptr);
    json_t *steps = json_object_get(root, "snapshots");
    ASSERT_EQ(json_array_size(steps), 3u);
    auto usage = [&](size_t k, const char *key) { return num(json_object_get(json_array_get(steps, k), "space_usage"), key); };
    auto value = [&](size_t k, const char *key) {
        return static_cast<int64_t>(json_integer_value(json_object_get(json_array_get(steps, k), key)));
    };
    auto slices = [&](size_t k, const char *which) {
        return ids(json_object_get(json_object_get(json_array_get(steps, k), "slices"), which));
    };

    // Same archive: what was given back since the first snapshot counts on
    // both sides, so the difference is that of the space in use.
    EXPECT_EQ(slices(1, "deleted"), std::vector<uint64_t>{});
    EXPECT_EQ(slices(1, "added"), std::vector<uint64_t>{2});
    const int64_t in_use0 = static_cast<int64_t>(usage(0, "total") - usage(0, "deallocated"));
    const int64_t in_use1 = static_cast<int64_t>(usage(1, "total") - usage(1, "deallocated"));
    EXPECT_EQ(value(1, "allocated") - value(1, "freed"), in_use1 - in_use0);
    EXPECT_GT(value(1, "allocated"), 0);

    // Recreated: another uuid.
    EXPECT_EQ(slices(2, "deleted"), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(slices(2, "modified"), std::vector<uint64_t>{});
    EXPECT_EQ(slices(2, "added"), std::vector<uint64_t>{1});
    EXPECT_EQ(value(2, "allocated"), static_cast<int64_t>(usage(2, "total") - usage(2, "deallocated")));
    EXPECT_EQ(value(2, "freed"), in_use1);

    json_ref hl;
    root = snapshots(hl);
    ASSERT_NE(root, nullptr);
    steps = json_object_get(root, "snapshots");
    ASSERT_EQ(json_array_size(steps), 3u);
    EXPECT_EQ(ids(json_object_get(json_array_get(steps, 1), "slices")), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(ids(json_object_get(json_array_get(steps, 2), "slices")), std::vector<uint64_t>{1});
}

TEST_F(VaultctlSnapshots, NoSnapshotsAndAMissingArchive)
{
    put("rewrite", "full", "x", 1);
    json_ref h;
    json_t *root = snapshots(h, {"--raw"});
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(root, "snapshots")), 0u);
    Outcome r = vault_test::run(VAULT_SNAPSHOT_PATH, {path("gone.vlt")}, Options(dir.path()));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.err.find("no such archive"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The space usage of a snapshot of the older table version is counted from
// its names, items and segments: with a read failing at each position of
// the run, the list of changes fails with the read's code or answers as
// without the fault.
TEST_F(VaultctlSnapshots, ChangesFailOrAnswerAsWithoutWhenAReadFails)
{
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), nullptr, &d, nullptr), 0);
    ar_error e{};
    EXPECT_EQ(ar_fixture_build(d, archive.c_str(), "format 6\nslice full\nput a 70000 1\nput b 15000 2\nfinish\n", &e),
              0)
        << (e.text ? e.text : "");
    ar_error_fini(&e);
    ar_io_dir_put(d);
    snapshot();
    const std::vector<std::string> args{"-f", archive, "--snapshots", "--show-changes"};
    const Outcome want = vaultctl(args);
    ASSERT_EQ(want.exit_code(), 0) << want.err;
    auto faulted = [&](const std::string &faults) {
        Options o(dir.path());
        o.env.emplace_back("QUILLON_FAULTS", faults);
        return vaultctl_test::run(args, o);
    };
    uint64_t n = 1;
    for (; n < 256 && faulted("read:" + std::to_string(n) + ":kill").term_signal() == SIGKILL; n++) {
        const Outcome got = faulted("read:" + std::to_string(n) + ":-5002");
        if (got.exit_code() == (-5002 & 0xFF))
            continue;
        EXPECT_EQ(got.exit_code(), 0) << "read " << n << got.err;
        EXPECT_EQ(got.out, want.out) << "read " << n << " failed, and the run answered";
    }
    EXPECT_GT(n, 1u);
}

}  // namespace

// vaultctl as a process on slices: comments, new chains, slice removal and
// replication between archives.
#include <gtest/gtest.h>

#include <jansson.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

// A process exit status keeps only the low eight bits of the tool's error code: -5001 + 20 * 256 =
// 119.
constexpr int not_found_exit = 119;  // -5001

// Fixture for tests that run the tool and read its JSON listings. The helpers that return json_t
// pointers hand out borrowed references, so the json_ref passed in must outlive them. make_slices
// and data agree on the contents of item "fk", which lets a test check any item without keeping
// its bytes.
class VaultctlSlices : public ArchiveDirTest {
protected:
    // The holder owns the parsed root and the returned pointer is borrowed from it. Pass a fresh
    // holder each time: assigning j does not release a value it already held. Text that is not
    // JSON is recorded as a test failure and gives null, which the jansson getters accept.
    json_t *parse(const std::string &text, json_ref &holder) const
    {
        json_error_t e;
        holder.j = json_loads(text.c_str(), 0, &e);
        EXPECT_NE(holder.j, nullptr) << e.text << " in " << text;
        return holder.j;
    }
    // The slices of `-s` (with the extra options) by id.
    std::map<uint32_t, json_t *> slices(json_ref &holder, std::vector<std::string> extra = {},
                                        const std::string &archive = "a.vlt") const
    {
        extra.insert(extra.begin(), "-s");
        std::map<uint32_t, json_t *> by_id;
        json_t *root = parse(ok(extra, archive).out, holder);
        size_t i;
        json_t *s;
        // The stored pointers belong to the root in holder. A missing "slices" member iterates
        // zero times and gives an empty map, and a repeated id would keep the last entry.
        json_array_foreach(json_object_get(root, "slices"), i, s)
            by_id[static_cast<uint32_t>(num(s, "slice_id"))] = s;
        return by_id;
    }
    std::vector<std::string> item_names(const std::string &archive = "a.vlt") const
    {
        // This holder dies with the call, so the names are copied into strings before the JSON is
        // freed.
        json_ref h;
        std::vector<std::string> names;
        json_t *root = parse(ok({"-l"}, archive).out, h);
        size_t i;
        json_t *it;
        json_array_foreach(json_object_get(root, "items"), i, it)
            names.push_back(json_string_value(json_object_get(it, "name")));
        // Sorting makes comparisons independent of the listing order. Callers write their expected
        // lists in string order, which matches numeric order for f1 to f9.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Slices 1..n, slice k full when k is 1, else incremental, each adding
    // item "fk" with content data(k).
    static std::string data(int k) { return std::string(5000 + k * 300, static_cast<char>('a' + k)); }
    void make_slices(int n, const std::string &archive = "a.vlt") const
    {
        // Slices have to be made in ascending order, because k = 1 writes the full slice that the
        // incremental ones build on.
        for (int k = 1; k <= n; k++) {
            const std::string src = path("src" + std::to_string(k));
            // Both length and letter depend on k: data(1) is 5300 bytes of 'b' and data(2) is 5600
            // bytes of 'c'. An item read back with another item's bytes therefore fails the
            // comparison.
            write_file(src, data(k));
            ok({"-m", "rewrite", "-C", k == 1 ? "full" : "inc", "-p", "f" + std::to_string(k), "--src-file", src,
                "-F"},
               archive);
        }
    }
};

TEST_F(VaultctlSlices, CommentOfUnfinishedSliceAndMissingComment)
{
    // There is no -F here, so slice 1 stays unfinished while its comment is read back by the next
    // command.
    ok({"-m", "rewrite", "-C", "full", "--set-slice-comment", "nightly"});
    Outcome r = ok({"--slice-comment", "1"});
    EXPECT_NE((r.out + r.err).find("nightly"), std::string::npos) << r.out << r.err;
    // The options act in order: the first -F finishes slice 1, which the earlier command left
    // open, then -C starts slice 2 and the last -F finishes that one.
    ok({"-m", "rewrite", "-F", "-C", "inc", "-F"});
    // Slice 2 was made without a comment, and that has to be reported as not found rather than as
    // an empty comment.
    r = vaultctl({"--slice-comment", "2"});
    EXPECT_EQ(r.exit_code(), not_found_exit) << r.err;
    EXPECT_NE(r.err.find("slice comment not found for slice 2"), std::string::npos) << r.err;
    // Without a slice to comment nothing is written.
    r = vaultctl({"-m", "rewrite", "--set-slice-comment", "x"}, "empty.vlt");
    EXPECT_NE(r.exit_code(), 0);
}

TEST_F(VaultctlSlices, NewChainStartsAtTheNextSlice)
{
    make_slices(2);
    ok({"-m", "rewrite", "-N", "full", "-C", "inc", "-F"});
    json_ref h;
    auto s = slices(h);
    // Checked as fatal first, because operator[] on a missing id would insert a null pointer and
    // the checks below would read zeros from it.
    ASSERT_EQ(s.size(), 3u);
    // Slice 2 continues the first chain; slice 3 is the base of a new one.
    EXPECT_EQ(num(s[2], "prev_full_slice"), 1u);
    EXPECT_EQ(num(s[2], "base_full_slice"), 1u);
    // The two fields part ways at a chain start: slice 3 still names slice 1 as the previous full
    // slice, but is its own base. Its type also stays "inc", so the type alone does not tell where
    // a chain begins.
    EXPECT_EQ(num(s[3], "prev_full_slice"), 1u);
    EXPECT_EQ(num(s[3], "base_full_slice"), 3u);
    EXPECT_STREQ(json_string_value(json_object_get(s[3], "type")), "inc");

    Outcome r = vaultctl({"-m", "rewrite", "-N", "x"});
    EXPECT_EQ(r.exit_code(), usage_exit);
    EXPECT_NE(r.err.find("No such chain type \"x\""), std::string::npos) << r.err;
}

// A removed slice's items move into the slice that builds on it, so the
// archive's view keeps them; only a removed tail takes its items along.
TEST_F(VaultctlSlices, SliceRemoval)
{
    // "first" and "0" both select slice 1, and a range includes both ends. With "3-5", slice 6
    // takes over f3 to f5 and six items remain; with "5-6" no later slice exists to take f5 and
    // f6, so four remain.
    const struct {
        const char *arg;
        std::vector<uint32_t> removed;
        int items_left;  // f1..fN stay in the view
    } cases[] = {
        {"first", {1}, 6}, {"0", {1}, 6}, {"3", {3}, 6}, {"3-5", {3, 4, 5}, 6}, {"5-6", {5, 6}, 4},
    };
    // Built once and copied for each case, since a removal changes the archive it runs on.
    make_slices(6, "base.vlt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        // The argument becomes part of the file name, as in rm-3-5.vlt, so the cases do not meet
        // in one file; copy_file without options fails on an existing target.
        const std::string archive = std::string("rm-") + c.arg + ".vlt";
        fs::copy_file(path("base.vlt"), path(archive));
        Outcome r = ok({"-m", "rewrite", "--slice-rm", c.arg}, archive);
        EXPECT_EQ(r.out, "");
        // Compares two truth values: the message for slice 1 must appear exactly when slice 1 is
        // removed. Looking at removed[0] is enough because the lists are in ascending order.
        EXPECT_EQ(r.err.find("Successfully deleted slice 1") != std::string::npos, c.removed[0] == 1) << r.err;
        json_ref h;
        auto s = slices(h, {}, archive);
        // Surviving slices keep their ids and are not renumbered: after "3-5" the archive lists 1,
        // 2 and 6.
        for (uint32_t k = 1; k <= 6; k++) {
            const bool gone = std::find(c.removed.begin(), c.removed.end(), k) != c.removed.end();
            EXPECT_EQ(s.count(k), gone ? 0u : 1u) << k;
        }
        std::vector<std::string> expected;
        for (int k = 1; k <= c.items_left; k++)
            expected.push_back("f" + std::to_string(k));
        EXPECT_EQ(item_names(archive), expected);
        // Collects the -g and -o pairs so that one process reads all the remaining items,
        // whichever slice holds them now.
        std::vector<std::string> gets;
        for (int k = 1; k <= c.items_left; k++)
            gets.insert(gets.end(), {"-g", "f" + std::to_string(k), "-o", path("out" + std::to_string(k))});
        ok(gets, archive);
        for (int k = 1; k <= c.items_left; k++)
            EXPECT_EQ(read_file(path("out" + std::to_string(k))), data(k)) << k;
    }
    // The cases worked on copies, so base.vlt still has slices 1 to 6 and 7 is the first id that
    // does not exist.
    Outcome r = vaultctl({"-m", "rewrite", "--slice-rm", "7"}, "base.vlt");
    EXPECT_EQ(r.exit_code(), not_found_exit) << r.err;
}

// Removing the oldest slice frees what the slice over it removed: only the
// survivors keep data, the figures count them alone, and the slice that
// now holds them counts them in its user size.  Before, items 1-3 kept
// their extents and the figures, and slice 2 showed a user size of 0.
TEST_F(VaultctlSlices, RemovedOldestSliceFreesWhatTheNextRemoved)
{
    constexpr size_t kSize = 400000;
    // All five items go into one command with a single -F at the end, so they share slice 1.
    std::vector<std::string> full{"-m", "rewrite", "-C", "full"};
    for (int k = 1; k <= 5; k++) {
        const std::string src = path("p" + std::to_string(k));
        write_file(src, random_bytes(kSize, static_cast<unsigned>(k)));
        full.insert(full.end(), {"-p", "p" + std::to_string(k), "--src-file", src});
    }
    full.push_back("-F");
    ok(full);
    // Slice 2 only removes names and adds no data of its own. Whatever it holds after slice 1 is
    // gone must have come from slice 1.
    ok({"-m", "rewrite", "-C", "inc", "-r", "p1", "-r", "p2", "-r", "p3", "-F"});
    ok({"-m", "rewrite", "-D", "1"});

    json_ref info;
    json_t *space = json_object_get(parse(ok({"-i"}).out, info), "space_usage");
    EXPECT_EQ(num(space, "user"), 2 * kSize);
    // The bound is 800000 + 49152 = 849152 bytes, which leaves some room for rounding and
    // metadata. Keeping the data of even one removed item would add 400000 bytes and exceed it.
    EXPECT_LT(num(space, "data"), 2 * kSize + 3 * 4096 * 4);
    json_ref h;
    auto s = slices(h);
    ASSERT_EQ(s.count(2), 1u);
    EXPECT_EQ(num(s[2], "user_size"), 2 * kSize);
    json_ref map;
    json_t *extents = parse(ok({"--dump-data-map"}).out, map);
    // A set, because one item can own several extents. Only the ids of p4 and p5, the fourth and
    // fifth items added, may still appear.
    std::set<uint64_t> items;
    size_t i;
    json_t *e;
    json_array_foreach(extents, i, e)
        items.insert(num(e, "item_id"));
    EXPECT_EQ(items, (std::set<uint64_t>{4, 5}));
    for (const char *check : {"--validate-all", "--validate-user-size", "--validate-orphan-exts"}) {
        Outcome r = vaultctl({check});
        EXPECT_EQ(r.exit_code(), 0) << check << "\n" << r.err;
    }
    EXPECT_EQ(item_names(), (std::vector<std::string>{"p4", "p5"}));
}

// The 20 meta values of an archive in the directory, read with the library.
std::vector<std::string> meta_of(const fs::path &dir, const std::string &name)
{
    std::vector<std::string> values;
    ar_io_dir *d = nullptr;
    ar_io_local_dir_params params{};
    // If the directory does not open there is nothing to release yet, and the result is empty. An
    // archive that does not open also gives an empty result, but still passes through the clean-up
    // below.
    if (ar_io_open_local_dir(dir.c_str(), &params, &d, nullptr))
        return values;
    archive *a = archive_alloc();
    if (archive_open(a, d, name.c_str(), AR_MODE_READONLY, nullptr) == 0) {
        for (int i = 0; i < AR_META_COUNT; i++)
            values.emplace_back(archive_get_meta(a, i));
        archive_close(a, nullptr);
    }
    // The archive was opened on d, so it is freed before the directory reference is given up.
    archive_free(a);
    ar_io_dir_put(d);
    return values;
}

std::string dashed(std::string hex32)
{
    // The positions count the dashes already inserted, so they must be applied in ascending order.
    // In the raw 32 digits the cuts fall at 8, 12, 16 and 20, which gives the usual 8-4-4-4-12
    // form of 36 characters.
    for (size_t at : {8u, 13u, 18u, 23u})
        hex32.insert(at, "-");
    return hex32;
}

// Fixture for copying slices out of S.vlt, the source that replicate() names, into a target
// archive. Two archives count as having the same slices when their slice_ids maps are equal, which
// compares id, uuid and type together.
class VaultctlReplicate : public VaultctlSlices {
protected:
    // Slice uuid and type by slice id.
    std::map<uint32_t, std::pair<std::string, std::string>> slice_ids(const std::string &archive) const
    {
        json_ref h;
        std::map<uint32_t, std::pair<std::string, std::string>> out;
        // The strings are copied into the result, so the map can outlive the JSON that h frees on
        // return.
        for (auto &[id, s] : slices(h, {}, archive))
            out[id] = {json_string_value(json_object_get(s, "uuid")), json_string_value(json_object_get(s, "type"))};
        return out;
    }
    // Returns the outcome without judging it, so that tests can use it for refusals and failures
    // as well. Extra options follow --replicate-from on the command line.
    Outcome replicate(const std::string &target, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"-m", "append", "--replicate-from", path("S.vlt")};
        args.insert(args.end(), extra.begin(), extra.end());
        return vaultctl(args, target);
    }
    // Compares with data(k) instead of with the source archive, so wrong bytes present on both
    // sides would still be noticed.
    void expect_items_equal(const std::string &target, int n) const
    {
        std::vector<std::string> gets;
        for (int k = 1; k <= n; k++)
            gets.insert(gets.end(), {"-g", "f" + std::to_string(k), "-o", path("out" + std::to_string(k))});
        ok(gets, target);
        for (int k = 1; k <= n; k++)
            EXPECT_EQ(read_file(path("out" + std::to_string(k))), data(k)) << k;
    }
};

TEST_F(VaultctlReplicate, AllNewSlicesThenNothingLeft)
{
    make_slices(3, "S.vlt");
    Outcome r = replicate("T.vlt");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("export slices starting with 1"), std::string::npos) << r.err;
    EXPECT_EQ(slice_ids("T.vlt"), slice_ids("S.vlt"));
    EXPECT_EQ(item_names("T.vlt"), item_names("S.vlt"));
    expect_items_equal("T.vlt", 3);
    EXPECT_EQ(meta_of(dir.path(), "T.vlt"), meta_of(dir.path(), "S.vlt"));

    // Nothing new: success, and the meta values are copied again.
    ok({"-m", "rewrite", "--set", "producer=second run"}, "S.vlt");
    r = replicate("T.vlt");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("last archive slice is already exported"), std::string::npos) << r.err;
    EXPECT_EQ(meta_of(dir.path(), "T.vlt"), meta_of(dir.path(), "S.vlt"));
    EXPECT_EQ(slice_ids("T.vlt").size(), 3u);

    // A newer source slice goes on top of what the target has.
    write_file(path("src4"), data(4));
    // This slice adds f4 and also removes f1, so the name list below shows that a removal is
    // replicated as well as an addition.
    ok({"-m", "rewrite", "-C", "inc", "-p", "f4", "--src-file", path("src4"), "-r", "f1", "-F"}, "S.vlt");
    r = replicate("T.vlt");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("export slices starting with 4"), std::string::npos) << r.err;
    EXPECT_EQ(slice_ids("T.vlt"), slice_ids("S.vlt"));
    EXPECT_EQ(item_names("T.vlt"), (std::vector<std::string>{"f2", "f3", "f4"}));
}

TEST_F(VaultctlReplicate, OneSliceByIdOrUuidAndOnlyOntoItsBase)
{
    make_slices(3, "S.vlt");
    const auto source = slice_ids("S.vlt");
    ok({"-m", "append", "--replicate-from", path("S.vlt"), "-S", "1"}, "T.vlt");
    // The listing gives the uuid as plain hex digits, while this passes the dashed form. Slice 1
    // had to be imported first because slice 2 builds on it.
    ok({"-m", "append", "--replicate-from", path("S.vlt"), "-U", dashed(source.at(2).first)}, "T.vlt");
    auto target = slice_ids("T.vlt");
    EXPECT_EQ(target, (std::map<uint32_t, std::pair<std::string, std::string>>{{1, source.at(1)}, {2, source.at(2)}}));
    expect_items_equal("T.vlt", 2);

    // Slice 3 builds on slice 2, which the second target lacks.
    ok({"-m", "append", "--replicate-from", path("S.vlt"), "-S", "1"}, "T2.vlt");
    // The listings are kept as whole texts, so a change in any printed field of the target would
    // show up after the refused import.
    const std::string slices_before = ok({"-s"}, "T2.vlt").out, items_before = ok({"-l"}, "T2.vlt").out;
    Outcome r = replicate("T2.vlt", {"-S", "3"});
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find("slice 3 export failed ("), std::string::npos) << r.err;
    EXPECT_EQ(ok({"-s"}, "T2.vlt").out, slices_before);
    EXPECT_EQ(ok({"-l"}, "T2.vlt").out, items_before);
}

// A replication that fails removes the target archive this run created
// for it, also once part of it was written; an existing target stays (see
// above).
TEST_F(VaultctlReplicate, FailureRemovesTheNewTarget)
{
    make_slices(3, "S.vlt");
    // An item of three 1 MiB reads, to fail in a later volume of a split target.
    write_file(path("big"), vault_test::random_bytes(3000000, 7));
    ok({"-m", "rewrite", "-C", "full", "-p", "b", "--src-file", path("big"), "-F"}, "B.vlt");
    // Not a volume of any archive of this run: a stray name past the ones it makes.
    write_file(path("T.vlt.9"), "someone else's");
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *fault;
    } rows[] = {
        {"missing source", {"--replicate-from", path("none.vlt")}, ""},
        {"no base for the slice", {"--replicate-from", path("S.vlt"), "-S", "3"}, ""},
        {"second slice fails", {"--replicate-from", path("S.vlt")}, "slice_finish:2:-5004"},
        {"split target, a later volume fails", {"--split", "1M", "--replicate-from", path("B.vlt")},
         "stream_read:3:-5002"},
    };
    // The rows share the target path. Each one relies on the row before having removed T.vlt,
    // since a target that already exists is kept on failure.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args{"-f", path("T.vlt"), "-m", "append"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // Run directly instead of through vaultctl(), because the fault setting has to go into the
        // child's environment; that is why -f is spelled out in the arguments.
        Options o(dir.path());
        o.env.emplace_back("QUILLON_FAULTS", row.fault);
        Outcome r = run(args, o);
        EXPECT_NE(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(r.said("export failed")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("T.vlt")));
        // Scans the directory so that further volumes such as T.vlt.1 are caught too. Only the
        // stray T.vlt.9 may keep the prefix, and its content must be untouched.
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(n.rfind("T.vlt", 0) != 0 || n == "T.vlt.9") << n << " left behind";
        }
        EXPECT_EQ(read_file(path("T.vlt.9")), "someone else's");
    }
}

// A replication that fails part-way through a slice leaves the target as
// its last commit left it: no half slice that a finish would make look
// whole, and a rerun imports the slice.  The failure line names the
// source item and segment that failed.
TEST_F(VaultctlReplicate, FailurePartWayLeavesTheTargetAsBefore)
{
    // The source ends up with slice 1 holding f1 and slice 2 holding b, while base.vlt gets slice
    // 1 only. Each run below therefore has exactly slice 2 left to import.
    make_slices(1, "S.vlt");
    const std::string big = vault_test::random_bytes(3000000, 7);
    write_file(path("big"), big);
    ok({"-m", "rewrite", "-C", "inc", "-p", "b", "--src-file", path("big"), "-F"}, "S.vlt");
    ok({"-m", "append", "--replicate-from", path("S.vlt"), "-S", "1"}, "base.vlt");
    const std::string slices_before = ok({"-s"}, "base.vlt").out, items_before = ok({"-l"}, "base.vlt").out;
    const struct {
        const char *mode, *fault, *said;
    } rows[] = {
        // The third 1 MiB read of item b fails.
        {"append", "stream_read:3:-5002", "removed the unfinished slice 2 it was importing: the target is as before"},
        {"rewrite", "stream_read:3:-5002", "removed the unfinished slice 2 it was importing: the target is as before"},
        // ... and the target does not open again afterwards.
        {"append", "stream_read:3:-5002;open:3:-5002",
         "the unfinished slice 2 it was importing was not committed: the target is as before the run"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.fault);
        // Overwrites the T.vlt that the previous row completed with its rerun, so each row starts
        // again from a target without slice 2.
        fs::copy_file(path("base.vlt"), path("T.vlt"), fs::copy_options::overwrite_existing);
        Options o(dir.path());
        o.env.emplace_back("QUILLON_FAULTS", row.fault);
        Outcome r = run({"-f", path("T.vlt"), "-m", row.mode, "--replicate-from", path("S.vlt")}, o);
        // As an exit status, -5002 becomes -5002 + 20 * 256 = 118.
        EXPECT_EQ(r.exit_code(), -5002 & 0xFF) << r.err;
        // The offset follows from the fault: two reads of 1048576 bytes succeeded, so the third
        // starts at 2097152. It is item 2 because f1 was the first item.
        EXPECT_TRUE(r.said("slice 0 export failed (slice_export err -5002 source item 'b' (item 2 of slice 2) "
                           "stream 0 at offset 2097152, segment "))
            << r.err;
        EXPECT_TRUE(r.said(row.said)) << r.err;
        EXPECT_EQ(ok({"-s"}, "T.vlt").out, slices_before);
        EXPECT_EQ(ok({"-l"}, "T.vlt").out, items_before);

        // Reruns without the fault on the very file the failure left behind, which shows that the
        // target can still be imported into.
        Outcome again = vaultctl({"-m", row.mode, "--replicate-from", path("S.vlt")}, "T.vlt");
        EXPECT_EQ(again.exit_code(), 0) << again.err;
        ok({"-g", "b", "-o", path("out")}, "T.vlt");
        EXPECT_EQ(read_file(path("out")), big);
        ok({"--validate-all"}, "T.vlt");
    }
}

TEST_F(VaultctlReplicate, ShowParamsWritesNothing)
{
    make_slices(2, "S.vlt");
    ok({"-m", "append", "--replicate-from", path("S.vlt"), "-S", "1"}, "T.vlt");
    // Keeps the raw bytes of the archive, so even a commit that changes no listing would be
    // noticed.
    const std::string before = read_file(path("T.vlt"));
    const auto source = slice_ids("S.vlt");
    Outcome r = replicate("T.vlt", {"--show-params", "-U", dashed(source.at(2).first)});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    json_ref h;
    json_t *p = parse(r.out, h);
    // Slice 2 was asked for, so the reported base is the source's slice 1, which the target
    // already has.
    EXPECT_STREQ(json_string_value(json_object_get(p, "base_uuid")), source.at(1).first.c_str());
    EXPECT_EQ(num(json_object_get(p, "parent"), "slice_id"), 1u);
    // json_is_null is false for a missing member, so this requires "target" to be present with an
    // explicit null.
    EXPECT_TRUE(json_is_null(json_object_get(p, "target")));
    EXPECT_TRUE(json_is_integer(json_object_get(p, "repack")));
    EXPECT_TRUE(json_is_integer(json_object_get(p, "reexport_diff")));
    EXPECT_EQ(read_file(path("T.vlt")), before);

    const struct {
        std::vector<std::string> extra;
        const char *message;
    } refusals[] = {
        {{"--show-params"}, "--replicate --show-params requires either --uuid or --slice-id"},
        {{"-S", "1", "-U", dashed(source.at(1).first)},
         "--replicate requires either --uuid or --slice-id, but not both"},
    };
    for (const auto &c : refusals) {
        r = replicate("T.vlt", c.extra);
        EXPECT_EQ(r.exit_code(), usage_exit) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(path("T.vlt")), before);
}

// A source on the object-storage stand-in, encrypted: its password comes
// after --replicate-from, and the target takes over its encryption.
TEST_F(VaultctlReplicate, EncryptedObjectStorageSource)
{
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "vol");
    // The storage option comes after --replicate-from and so belongs to the source; the target
    // T.vlt is a local file and is read back below without it.
    const std::vector<std::string> source{"--replicate-from", path("vol/S.vlt"), "--s3", "root=" + path("objects")};
    write_file(path("src1"), data(1));
    Outcome put = run({"--s3", "root=" + path("objects"), "-f", path("vol/S.vlt"), "-m", "append", "-P", "secret",
                       "-C", "full", "-p", "f1", "--src-file", path("src1"), "-F"},
                      Options(dir.path()));
    ASSERT_EQ(put.exit_code(), 0) << put.err;

    std::vector<std::string> args{"-m", "append"};
    args.insert(args.end(), source.begin(), source.end());
    args.insert(args.end(), {"-P", "secret", "--dst-copy-encr-setup"});
    ok(args, "T.vlt");
    ok({"-P", "secret", "-g", "f1", "-o", path("out")}, "T.vlt");
    EXPECT_EQ(read_file(path("out")), data(1));
    constexpr int password_exit = 106;
    // The same read without -P must fail, which shows that the target took over the encryption and
    // not just the data.
    Outcome r = vaultctl({"-g", "f1", "-o", path("out2")}, "T.vlt");
    EXPECT_EQ(r.exit_code(), password_exit) << r.err;

    // Cuts the three arguments added last, the -P pair and --dst-copy-encr-setup, and puts the
    // latter back. This leaves the same command without a password and depends on the order in
    // which they were appended.
    args.resize(args.size() - 3);
    args.push_back("--dst-copy-encr-setup");
    r = vaultctl(args, "T2.vlt");
    EXPECT_EQ(r.exit_code(), password_exit) << r.err;
}

}  // namespace

namespace {

// A SIGKILL part-way through a large export: the target stays at its last
// commit (no slice half there), and running the replication again completes
// it.
TEST_F(VaultctlReplicate, KilledExportLeavesTheTargetAtItsLastCommit)
{
    make_slices(1, "S.vlt");
    ok({"-m", "append", "--replicate-from", path("S.vlt")}, "T.vlt");
    constexpr size_t big = 256 * MiB;
    {
        const std::string block = random_bytes(MiB, 9);
        std::string all;
        all.reserve(big);
        // The first byte of each MiB is set to its index, so the 256 otherwise equal blocks all
        // differ; 0 to 255 just fits in one byte. The block scope releases the large string before
        // the export starts.
        for (size_t n = 0; n < big / MiB; n++)
            all += block, all[n * MiB] = static_cast<char>(n);
        write_file(path("big.bin"), all);
    }
    ok({"-m", "rewrite", "-C", "inc", "-p", "big", "--src-file", path("big.bin"), "-F"}, "S.vlt");
    const auto before = slice_ids("T.vlt");
    // The size after the last commit is the baseline from which the growth caused by the export is
    // measured.
    const uint64_t committed = std::filesystem::file_size(path("T.vlt"));

    Child child({"-f", path("T.vlt"), "-m", "append", "--replicate-from", path("S.vlt")}, Options(dir.path()));
    // Part-way: a quarter of the slice is in the target's volume.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits until the volume has grown by 64 MiB, a quarter of the new item, or until the time
    // limit passes.
    while (std::filesystem::file_size(path("T.vlt")) < committed + big / 4 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Growth by the full 256 MiB would mean that the data was already written, and the kill would
    // no longer land part-way through.
    ASSERT_LT(std::filesystem::file_size(path("T.vlt")), committed + big) << "the export ended before the kill";
    ASSERT_TRUE(child.signal(SIGKILL));
    Outcome killed = child.finish();
    // The termination signal confirms that the process died from the kill and had not already
    // exited by itself.
    ASSERT_EQ(killed.term_signal(), SIGKILL) << killed.err;

    EXPECT_EQ(slice_ids("T.vlt"), before);
    Outcome r = vaultctl({"-s"}, "T.vlt");  // unfinished slices too
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out.find("\"slice_id\": 2"), std::string::npos) << r.out;

    r = replicate("T.vlt");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(slice_ids("T.vlt"), slice_ids("S.vlt"));
    ok({"-g", "big", "-o", path("big.out")}, "T.vlt");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 256 MiB.
    EXPECT_TRUE(read_file(path("big.out")) == read_file(path("big.bin")));
}

}  // namespace

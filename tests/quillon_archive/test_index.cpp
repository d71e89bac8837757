// The index in ordinary use: merges of the trees keep every page accounted
// for, and a read that fails inside a lookup fails the operation instead of
// being taken for an answer.
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace {

using namespace qtest;

int close_archive(Handle &a)
{
    int rc = archive_close(a.get(), nullptr);
    a.reset();
    return rc;
}

struct Workload {
    const char *what;
    int mode;
    bool slices;         // slices finished and begun along the way
    uint32_t hash_bits;  // dedup on, chunks of about 4 KiB << bits; 0: off
    uint32_t seed;
};

void PrintTo(const Workload &w, std::ostream *os)
{
    *os << w.what;
}

// Puts, overwrites and removes of items of a few pages, a commit every five
// operations.  With dedup every chunk is a segment of its own: many small
// segments freed and reused, a segment page map of several leaves.  model:
// the items of the newest view, name -> data seed and size.
void mixed_operations(archive *a, const Workload &w, int ops, std::map<std::string, std::pair<uint32_t, size_t>> &model)
{
    std::mt19937 rng(w.seed);
    archive_set_autocommit(a, false);
    if (w.hash_bits) {
        ASSERT_EQ(archive_set_dedup(a, 1), 0);
        ASSERT_EQ(archive_set_hash_bits(a, w.hash_bits), 0);
    }
    ASSERT_EQ(archive_slice_create(a, AR_SLICE_FULL), 0);
    auto any_name = [&] {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it->first;
    };
    for (int op = 1; op <= ops; op++) {
        SCOPED_TRACE(op);
        const uint32_t pick = rng() % 10;
        if (pick < 6 || model.size() < 4) {
            // A new name, or new data for a name held.
            const std::string name = pick < 3 || model.empty() ? "i" + std::to_string(op) : any_name();
            const uint32_t seed = w.seed * 100000 + static_cast<uint32_t>(op);
            const size_t size = 1000 + rng() % 60000;
            ASSERT_NO_FATAL_FAILURE(put(a, name, pattern(size, seed)));
            model[name] = {seed, size};
        } else if (pick < 9 || !w.slices) {
            const std::string name = any_name();
            ar_name n = nm(name);
            ASSERT_EQ(archive_item_del(a, &n, false), 0);
            model.erase(name);
        } else {
            ASSERT_EQ(archive_slice_finish(a), 0);
            ASSERT_EQ(archive_slice_create(a, AR_SLICE_INC), 0);
        }
        if (op % 5 == 0) {
            ASSERT_EQ(archive_commit(a), 0);
        }
    }
    ASSERT_EQ(archive_slice_finish(a), 0);
}

// The segment page map's merge meets a deletion of key K (a segment's first
// page) over an older run's record of K, and a new, shorter record of K: a
// segment written since into the start of the freed space.  While the
// merged run is written, the space after the new segment is free and must
// stay so, not be taken for the old segment's pages.
TEST_F(QuillonArchiveTest, PageMapMergeKeepsSpaceFreedUnderAnOlderRun)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), false);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    // Ten segments of their own: a run of ten records, which a commit of
    // one change does not merge.
    for (uint32_t i = 0; i < 10; i++)
        ASSERT_NO_FATAL_FAILURE(put(a.get(), "s" + std::to_string(i), pattern(400000, i)));
    ASSERT_EQ(archive_commit(a.get()), 0);
    // The first one goes: a run holding the deletion of its key.
    ASSERT_NO_FATAL_FAILURE(put(a.get(), "s0", {}));
    ASSERT_EQ(archive_commit(a.get()), 0);
    // Commits without segments until its space is reusable.
    for (const char *e : {"e1", "e2"}) {
        ASSERT_NO_FATAL_FAILURE(put(a.get(), e, {}));
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    // A smaller segment lands at its start; the merge of the page map then
    // folds the deletion into the new record.
    ASSERT_NO_FATAL_FAILURE(put(a.get(), "small", pattern(300000, 99)));
    ASSERT_EQ(archive_commit(a.get()), 0);
    EXPECT_EQ(validate_all(a.get()), "");
    ASSERT_EQ(close_archive(a), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(validate_all(r.get()), "");
}

class MixedWorkload : public QuillonArchiveTest, public ::testing::WithParamInterface<Workload> {};

// Overwrites and removes free segments and runs that later commits reuse,
// while the segment page map's runs are merged: every page stays used or
// unused, and every check passes on the archive as committed.
TEST_P(MixedWorkload, EveryCheckPasses)
{
    const Workload &w = GetParam();
    std::map<std::string, std::pair<uint32_t, size_t>> model;
    {
        LimitDir d(dir(), 0, ~0ull, false);  // syncs taken as done: the disk is not checked
        Handle a = open_archive(w.mode, d.dir);
        ASSERT_NO_FATAL_FAILURE(mixed_operations(a.get(), w, 300, model));
        ASSERT_EQ(close_archive(a), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(validate_all(r.get()), "");
    for (auto &[name, data] : model)
        EXPECT_TRUE(read_all(r.get(), name, AR_SLICE_LAST) == pattern(data.second, data.first)) << name;
}

INSTANTIATE_TEST_SUITE_P(Index, MixedWorkload,
                         ::testing::Values(Workload{"rewrite_one_slice_dedup", AR_MODE_REWRITE, false, 3, 21},
                                           Workload{"rewrite_one_slice_dedup_2", AR_MODE_REWRITE, false, 3, 22},
                                           Workload{"rewrite_one_slice_packed", AR_MODE_REWRITE, false, 0, 3},
                                           Workload{"rewrite_slices_dedup", AR_MODE_REWRITE, true, 3, 32},
                                           Workload{"rewrite_slices_packed", AR_MODE_REWRITE, true, 0, 5},
                                           Workload{"append_one_slice_dedup", AR_MODE_APPEND, false, 3, 6},
                                           Workload{"append_slices_packed", AR_MODE_APPEND, true, 0, 7}),
                         [](const auto &info) { return std::string(info.param.what); });

// Answered by a call that returned 0 with a wrong answer.
constexpr int kWrongAnswer = 1;

// The names that carry an item, or a failure.
int count_links(archive *a, uint64_t id, int *links)
{
    ar_item_link_req req{};
    int rc;
    *links = 0;
    for (rc = ar_item_link_list_start(a, id, AR_SLICE_LAST, &req); rc == 1; rc = ar_item_link_list_next(&req))
        ++*links;
    ar_item_link_list_release(&req);
    return rc;
}

// The item a name carries, or a failure.
int query_item(archive *a, const char *name, uint64_t *id)
{
    ar_item_info info;
    ar_item_info_init(&info);
    ar_name n = nm(name);
    const int rc = archive_item_query_info(a, &n, AR_SLICE_LAST, &info);
    *id = info.item_id;
    ar_item_info_free(&info);
    return rc;
}

// An open for writing, lookups, overwrites and a commit: the reads of the
// header chain and the index, of names, items, segments and links, and of
// the segment page map before free space is made reusable and reused.
// item: the id of "i3", which "i3 link" carries too.
int open_lookup_commit(ar_io_dir *d, const char *name, uint64_t item, uint64_t *reads)
{
    Handle a(archive_alloc());
    archive_set_autocommit(a.get(), false);
    int rc = archive_open(a.get(), d, name, AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr);
    int links = 0;
    uint64_t id = 0;
    if (!rc && !(rc = count_links(a.get(), item, &links)) && links != 2)
        rc = kWrongAnswer;
    if (!rc && !(rc = query_item(a.get(), "i3", &id)) && id != item)
        rc = kWrongAnswer;
    if (!rc)
        rc = try_put(a.get(), "i3", pattern(70000, 77));
    if (!rc)
        rc = try_put(a.get(), "fresh", pattern(20000, 78));
    if (!rc)
        rc = archive_commit(a.get());
    *reads = archive_get_io_stats(a.get()).read_reqs;
    if (archive_is_opened(a.get()))
        if (int c = archive_close(a.get(), nullptr); !rc)
            rc = c;
    return rc;
}

// The n-th read of an open, a lookup and a commit fails, for every n: the
// call that met it fails with its code, or every check passes afterwards.
// A failed read of the segment page map was taken for live data: the call
// succeeded and the free space it was about was lost.
TEST_F(QuillonArchiveTest, FailedReadInALookupFailsTheCall)
{
    std::map<std::string, std::pair<uint32_t, size_t>> model;
    uint64_t item = 0;
    {
        LimitDir d(dir(), 0, ~0ull, false);  // syncs taken as done: the disk is not checked
        Handle a = open_archive(AR_MODE_REWRITE, d.dir);
        ASSERT_NO_FATAL_FAILURE(
            mixed_operations(a.get(), Workload{"sweep", AR_MODE_REWRITE, false, 3, 21}, 60, model));
        // Free space of the last commits becomes reusable; the slice stays
        // open for the writes of the sweep.
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        for (int i = 0; i < 3; i++) {
            ASSERT_NO_FATAL_FAILURE(put(a.get(), "i3", pattern(5000 + i, 90 + i)));
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        ar_name src = nm("i3"), dst = nm("i3 link");
        ASSERT_EQ(archive_item_link(a.get(), &dst, &src), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(query_item(a.get(), "i3", &item), 0);
        ASSERT_NE(item, 0u);
        ASSERT_EQ(close_archive(a), 0);
    }
    const std::string pristine = file_bytes();
    auto restore = [&] {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << pristine;
    };
    uint64_t reads = 0;
    ASSERT_EQ(open_lookup_commit(dir(), name(), item, &reads), 0);
    ASSERT_GT(reads, 10u);
    const int code = AR_EREAD;
    uint32_t failed = 0;
    for (uint64_t n = 1; n <= reads; n++) {
        SCOPED_TRACE(n);
        restore();
        const std::string faults = "read:" + std::to_string(n) + ":" + std::to_string(code);
        setenv("QUILLON_FAULTS", faults.c_str(), 1);
        uint64_t unused = 0;
        const int rc = open_lookup_commit(dir(), name(), item, &unused);
        unsetenv("QUILLON_FAULTS");
        if (rc) {
            EXPECT_EQ(rc, code);
            failed++;
        }
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(validate_all(r.get()), "") << "returned " << rc;
    }
    EXPECT_GE(failed, reads / 2);
}

}  // namespace

// The mixed workload meets a crash or a failed read anywhere: what the
// writer leaves behind, and the next writer's commit, pass every check.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "mixed_workload.hpp"

namespace {

using namespace qtest;

class MixedFaults : public QuillonArchiveTest, public ::testing::WithParamInterface<Workload> {
protected:
    // The next writer: an item put and committed, in the slice left
    // unfinished or a new one.
    void next_writer(int mode)
    {
        LimitDir d(dir(), 0, ~0ull, false);
        Handle a = open_archive(mode, d.dir);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(set_dedup(a.get(), GetParam()), 0);
        if (!archive_slice_unfinished(a.get())) {
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        }
        ASSERT_EQ(try_put(a.get(), "next", pattern(20000, 4242)), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(close_archive(a), 0);
    }
};

// Plain runs with every kind of dedup end with every check passing, read
// back what the model holds, and count in each slice's user size the data
// of its view that it holds: a version written and removed in one slice is
// not counted.
TEST_P(MixedFaults, PlainRunPassesEveryCheck)
{
    const Workload &w = GetParam();
    Model model;
    SliceViews views;
    {
        LimitDir d(dir(), 0, ~0ull, false);  // syncs taken as done: the disk is not checked
        Handle a = open_archive(w.mode, d.dir);
        ASSERT_EQ(mixed_run(a.get(), w, 60, model, 61000, &views), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(close_archive(a), 0);
    }
    if (w.split) {
        EXPECT_TRUE(std::filesystem::exists(tmp() / (std::string(name()) + ".2")));
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(every_check(r.get()), "");
    for (auto &[name, data] : model)
        EXPECT_TRUE(read_all(r.get(), name, AR_SLICE_LAST) == pattern(data.second, data.first)) << name;
    std::map<uint32_t, uint64_t> stored;
    ar_slice_list sl{};
    for (int rc = ar_slice_list_start(r.get(), &sl); rc == 1; rc = ar_slice_list_next(&sl))
        stored[sl.slice.id] = sl.slice.user_size;
    ar_slice_list_release(&sl);
    EXPECT_EQ(stored, user_sizes(views));
}

// The writer dies, or fails and closes, at a random point (a write, an
// item's open, a slice's end, a commit before or after its table).  What
// it leaves passes every check before the next writer: pages past what the
// newest commit names, in volume 0 or in the last data volume it counts,
// and volume files past the count, are no fault.  The next writer's commit
// takes them back, whether a slice was unfinished or not.  Before, its
// pages were neither used nor unused for good.
TEST_P(MixedFaults, KillThenNextCommitPassesEveryCheck)
{
    const Workload &w = GetParam();
    std::mt19937 rng(w.seed);
    const struct {
        const char *op;
        uint32_t calls;  // about as many as the run makes
    } points[] = {{"stream_write", 24}, {"item_open", 24}, {"commit", 8}, {"commit_header", 8}, {"slice_finish", 3}};
    // Over volumes, every other trial ends the writer between a commit's
    // writes and its header: they lie past the committed end of the last
    // volume counted, or in volumes past the count.
    const int trials = w.split ? 12 : 4;
    for (int trial = 0; trial < trials; trial++) {
        const auto &p = w.split && trial % 2 ? points[3] : points[rng() % std::size(points)];
        const bool kill = trial % 2 == 0;
        const std::string fault =
            std::string(p.op) + ":" + std::to_string(1 + rng() % p.calls) + (kill ? ":kill" : ":-5002");
        SCOPED_TRACE(fault);
        for (const auto &e : std::filesystem::directory_iterator(tmp()))
            if (e.path().filename().string().starts_with(name()))
                std::filesystem::remove(e.path());
        const std::string dir_path = tmp().string();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A directory handle of the child's own.
            ar_io_dir *cd = nullptr;
            ar_error e{};
            if (ar_io_open_local_dir(dir_path.c_str(), nullptr, &cd, &e) != 0)
                _exit(2);
            LimitDir d(cd, 0, ~0ull, false);
            archive *a = archive_alloc();
            if (archive_open(a, d.dir, name(), w.mode | AR_MODE_FLAG_TOOL, nullptr) != 0)
                _exit(2);
            setenv("QUILLON_FAULTS", fault.c_str(), 1);
            Model model;
            const int rc = mixed_run(a, w, 40, model);
            // A failed writer closes without committing what it wrote.
            archive_close(a, nullptr);
            _exit(rc == -5002 ? 4 : 3);  // 3: the fault point was not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const bool ended = WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4);
        ASSERT_TRUE(WIFSIGNALED(status) || ended) << status;
        {
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_EQ(every_check(r.get()), "") << "before the next writer";
            EXPECT_EQ(archive_validate_user_size(r.get()), 0) << "before the next writer";
        }
        ASSERT_NO_FATAL_FAILURE(next_writer(w.mode));
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(every_check(r.get()), "");
        EXPECT_TRUE(read_all(r.get(), "next", AR_SLICE_LAST) == pattern(20000, 4242));
        // No volume file the dead writer made is left past the ones counted.
        uint32_t volumes = 0;
        ASSERT_EQ(ar_enum_used_volumes(
                      r.get(), [](ar_used_volume *, void *n) { return ++*static_cast<uint32_t *>(n), 0; }, &volumes),
                  0);
        EXPECT_FALSE(std::filesystem::exists(tmp() / (std::string(name()) + "." + std::to_string(volumes))))
            << volumes << " volumes counted";
    }
}

// A second session over a committed archive (names, items and segments
// read from the pages), its k-th storage read failing for k spread over
// all of them: the call that meets it fails, and what the writer leaves
// passes every check, as does the next writer's commit.
TEST_P(MixedFaults, ReadFaultAnywherePassesEveryCheck)
{
    Workload w = GetParam();
    Model base;
    {
        LimitDir d(dir(), 0, ~0ull, false);
        Handle a = open_archive(w.mode, d.dir);
        ASSERT_EQ(mixed_run(a.get(), w, 30, base), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(close_archive(a), 0);
    }
    const std::string pristine = file_bytes();
    auto restore = [&] { std::ofstream(path(), std::ios::binary | std::ios::trunc) << pristine; };
    w.seed += 1000;
    auto session = [&](uint64_t *reads) {
        LimitDir d(dir(), 0, ~0ull, false);
        Handle a(archive_alloc());
        int rc = archive_open(a.get(), d.dir, name(), w.mode | AR_MODE_FLAG_TOOL, nullptr);
        Model model = base;
        if (!rc)
            rc = mixed_run(a.get(), w, 20, model);
        // What the run did up to its failure is committed, as a close does
        // with autocommit on.
        if (int c = archive_is_opened(a.get()) ? archive_commit(a.get()) : 0; !rc)
            rc = c;
        if (reads)
            *reads = archive_get_io_stats(a.get()).read_reqs;
        if (archive_is_opened(a.get()))
            archive_close(a.get(), nullptr);
        return rc;
    };
    uint64_t reads = 0;
    ASSERT_EQ(session(&reads), 0);
    ASSERT_GT(reads, 4u);
    std::mt19937 rng(w.seed);
    constexpr uint64_t kPositions = 6;
    for (uint64_t i = 0; i < kPositions; i++) {
        const uint64_t n = 1 + (i * reads + rng() % reads) / kPositions;
        SCOPED_TRACE(n);
        restore();
        setenv("QUILLON_FAULTS", ("read:" + std::to_string(n) + ":-5002").c_str(), 1);
        const int rc = session(nullptr);
        unsetenv("QUILLON_FAULTS");
        EXPECT_TRUE(rc == 0 || rc == -5002) << rc;
        {
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_EQ(every_check(r.get()), "") << "after the faulted writer, which returned " << rc;
        }
        ASSERT_NO_FATAL_FAILURE(next_writer(w.mode));
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(every_check(r.get()), "") << "after the next writer";
    }
}

// Every view of every slice: slice -> name -> its bytes.
using Views = std::map<uint32_t, std::map<std::string, std::vector<uint8_t>>>;

Views all_views(archive *a)
{
    Views v;
    ar_slice_list sl{};
    std::vector<uint32_t> ids;
    for (int rc = ar_slice_list_start(a, &sl); rc == 1; rc = ar_slice_list_next(&sl))
        ids.push_back(sl.slice.id);
    ar_slice_list_release(&sl);
    for (uint32_t id : ids) {
        ar_item_list_req req{};
        req.last_slice = id;
        req.flags = AR_LIST_SHOW_INCOMPLETE;
        std::vector<std::string> names;
        for (int rc = ar_item_list_start(a, &req); rc == 1; rc = ar_item_list_next(&req))
            names.emplace_back(req.entry.name, req.entry.name_len);
        ar_item_list_release(&req);
        for (auto &n : names)
            v[id][n] = read_all(a, n, id);
    }
    return v;
}

// Removing the oldest slice, again and again, keeps the view of every
// other slice as it was, and every check passes after each commit: what
// the removal drops is what no view reaches.
TEST_P(MixedFaults, SliceRemovalsKeepEveryOtherView)
{
    const Workload &w = GetParam();
    if (!w.slices)
        GTEST_SKIP() << "one slice: nothing to remove";
    Model model;
    LimitDir d(dir(), 0, ~0ull, false);
    Handle a = open_archive(w.mode, d.dir);
    ASSERT_EQ(mixed_run(a.get(), w, 60, model), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    for (Views before = all_views(a.get()); before.size() > 1;) {
        uint32_t removed = 0;
        ASSERT_EQ(archive_slice_rm_first(a.get(), &removed, nullptr), 0);
        SCOPED_TRACE(removed);
        ASSERT_EQ(archive_commit(a.get()), 0);
        before.erase(removed);
        Views after = all_views(a.get());
        EXPECT_TRUE(after == before);
        EXPECT_EQ(every_check(a.get()), "");
        EXPECT_EQ(archive_validate_user_size(a.get()), 0);
        before = std::move(after);
    }
}

// Content-defined: every byte a possible cut, chunks packed into shared
// segments with entries of their own.
INSTANTIATE_TEST_SUITE_P(
    Index, MixedFaults,
    ::testing::Values(Workload{"rewrite_off", AR_MODE_REWRITE, true, 0, 41},
                      Workload{"rewrite_defaults", AR_MODE_REWRITE, true, kDedupDefaults, 42},
                      Workload{"rewrite_content_defined", AR_MODE_REWRITE, true, 14, 43, 64, 1},
                      Workload{"append_off", AR_MODE_APPEND, true, 0, 44},
                      Workload{"append_defaults", AR_MODE_APPEND, true, kDedupDefaults, 45},
                      Workload{"append_content_defined", AR_MODE_APPEND, true, 14, 46, 64, 1},
                      Workload{"rewrite_content_defined_2", AR_MODE_REWRITE, true, 14, 47, 64, 1},
                      Workload{"rewrite_defaults_one_slice", AR_MODE_REWRITE, false, kDedupDefaults, 48},
                      // Items spread over many volumes: a killed writer leaves some past the count,
                      // and (volumes of several commits' writes) pages past the last one's end.
                      Workload{"rewrite_split", AR_MODE_REWRITE, true, 0, 49, 0, 0, 384 << 10},
                      Workload{"append_split", AR_MODE_APPEND, true, 0, 50, 0, 0, 128 << 10}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace

// Commits as copy-on-write trees: kills at any moment, damaged tails, older
// commits, the index limit, commit cost, memory, packing, chunking and
// switching encryption on.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

#include <malloc.h>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace {

using namespace qtest;
namespace fs = std::filesystem;

}  // namespace

// Present when the sanitizer's allocator replaces malloc.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

size_t heap_in_use()
{
    if (__sanitizer_get_current_allocated_bytes)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

struct KillCase {
    const char *what;
    int mode;
    uint8_t compr;
    bool encrypted;
};

// Forks a writer that reports the number of each step it completes on a
// pipe, kills it at a random moment after `wanted` reports and returns the
// last step reported (0 when the writer failed).
template <class Steps>
uint32_t kill_after(std::mt19937 &rng, int wanted, Steps steps)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        steps(fds[1]);
        _exit(2);
    }
    close(fds[1]);
    uint32_t last = 0, k = 0;
    for (int i = 0; pid > 0 && i < wanted && read(fds[0], &k, sizeof k) == sizeof k; i++)
        last = k;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    int status = 0;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    while (read(fds[0], &k, sizeof k) == sizeof k)
        last = k;
    close(fds[0]);
    if (pid < 0 || !WIFSIGNALED(status)) {
        ADD_FAILURE() << "writer failed";
        return 0;
    }
    return last;
}

// Commit k puts item "k" (and rewrites item "0" with seed k): a reopen must
// show exactly the commits up to the last durable one.
void writer(const char *dir_path, const char *name, const KillCase &kc, int report_fd)
{
    ar_io_dir *d = nullptr;
    ar_error e{};
    if (ar_io_open_local_dir(dir_path, nullptr, &d, &e) != 0)
        _exit(2);
    archive *a = archive_alloc();
    archive_set_autocommit(a, false);
    if (archive_open(a, d, name, kc.mode | AR_MODE_FLAG_TOOL, nullptr) != 0)
        _exit(2);
    if (kc.encrypted && (archive_encr_set_alg(a, AR_ENCR_DEFAULT) != 0 || archive_encr_set_passwd(a, "", "pw") != 0))
        _exit(2);
    archive_set_compr_lvl(a, kc.compr);
    if (archive_slice_create(a, AR_SLICE_FULL) != 0)
        _exit(2);
    for (uint32_t k = 1;; k++) {
        std::vector<uint8_t> data = pattern(1000 + (k * 7919) % 30000, k);
        std::vector<uint8_t> zero = pattern(20000, 1000 + k);
        for (auto [n, v] : {std::pair{std::to_string(k), &data}, std::pair{std::string("0"), &zero}}) {
            ar_item *it = nullptr;
            ar_stream *s = nullptr;
            ar_name nmv{n.data(), n.size()};
            if (archive_item_open(a, &nmv, 0, 0x42, &it) != 0 || archive_item_get_write_stream(it, 0, &s) != 0 ||
                archive_stream_write(s, 0, v->data(), static_cast<uint32_t>(v->size()), 0) != 0 ||
                archive_stream_truncate(s, v->size()) != 0 || archive_stream_close(s) != 0 ||
                archive_item_complete(it) != 0 || archive_item_close(it) != 0)
                _exit(2);
        }
        if (archive_commit(a) != 0)
            _exit(2);
        (void)!write(report_fd, &k, sizeof k);
    }
}

class KillTable : public QuillonArchiveTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTable, ReopenLandsOnTheLastDurableCommit)
{
    const KillCase &kc = GetParam();
    std::mt19937 rng(std::hash<std::string>{}(kc.what));
    std::string dir_path = tmp().string();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        fs::remove(path());
        // Let a few commits land, then kill at a random moment.
        int wanted = 2 + static_cast<int>(rng() % 4);
        uint32_t last = kill_after(rng, wanted, [&](int fd) { writer(dir_path.c_str(), name(), kc, fd); });
        ASSERT_GT(last, 0u);

        Handle r = open_archive(AR_MODE_READONLY);
        if (kc.encrypted) {
            ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
        }
        // The commit after the last one reported may have become durable
        // just before the kill.
        uint32_t seen = last;
        ar_item *it = nullptr;
        std::string next = std::to_string(last + 1);
        ar_name nn = nm(next);
        if (archive_item_query(r.get(), &nn, AR_SLICE_LAST, &it) == 1) {
            archive_item_close(it);
            seen = last + 1;
        }
        for (uint32_t i = 1; i <= seen; i++)
            ASSERT_EQ(read_all(r.get(), std::to_string(i), AR_SLICE_LAST), pattern(1000 + (i * 7919) % 30000, i)) << i;
        EXPECT_EQ(read_all(r.get(), "0", AR_SLICE_LAST), pattern(20000, 1000 + seen));
        std::string beyond = std::to_string(seen + 1);
        ar_name nb = nm(beyond);
        EXPECT_EQ(archive_item_query(r.get(), &nb, AR_SLICE_LAST, &it), AR_ENOTFOUND);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KillTable,
    ::testing::Values(KillCase{"append_plain", AR_MODE_APPEND, 0, false},
                      KillCase{"append_compressed", AR_MODE_APPEND, 1, false},
                      KillCase{"append_encrypted", AR_MODE_APPEND, 0, true},
                      KillCase{"rewrite_plain", AR_MODE_REWRITE, 0, false},
                      KillCase{"rewrite_compressed", AR_MODE_REWRITE, 1, false},
                      KillCase{"rewrite_encrypted", AR_MODE_REWRITE, 0, true}),
    [](const auto &info) { return std::string(info.param.what); });

// Three commits in rewrite mode: "a", then "b", then "c".
void three_commits(archive *a)
{
    ASSERT_EQ(archive_slice_create(a, AR_SLICE_FULL), 0);
    for (const char *n : {"a", "b", "c"}) {
        put(a, n, pattern(70000, static_cast<uint32_t>(n[0])));
        ASSERT_EQ(archive_commit(a), 0);
    }
}

bool has_item(archive *a, const char *n)
{
    ar_item *it = nullptr;
    ar_name x = nm(n);
    if (archive_item_query(a, &x, AR_SLICE_LAST, &it) != 1)
        return false;
    archive_item_close(it);
    return true;
}

// Writes stream 0 of item n in 16 KiB calls; the first failure, or 0.
int put_in_pieces(archive *a, const std::string &n, const std::vector<uint8_t> &data)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name nmv{n.data(), n.size()};
    int rc = archive_item_open(a, &nmv, 0, 0x42, &it);
    if (rc == 0)
        rc = archive_item_get_write_stream(it, 0, &s);
    for (size_t off = 0; rc == 0 && off < data.size(); off += 16384)
        rc = archive_stream_write(s, off, data.data() + off,
                                  static_cast<uint32_t>(std::min<size_t>(16384, data.size() - off)), 0);
    if (s && archive_stream_close(s) != 0 && rc == 0)
        rc = archive_get_io_error(a)->code ? archive_get_io_error(a)->code : AR_EIO;
    if (it) {
        if (rc == 0)
            rc = archive_item_complete(it);
        archive_item_close(it);
    }
    return rc;
}

std::vector<uint8_t> item_data(uint32_t k)
{
    return pattern(40000 + (k * 7919) % 60000, k);
}

// Autocommits sync and write their header behind the writes that follow
// them: a kill at any moment still reopens on a whole commit, whose items
// are the first ones written, each with its bytes.
TEST_F(QuillonArchiveTest, KilledAutocommitsReopenOnAWholeCommit)
{
    std::mt19937 rng(7);
    std::string dir_path = tmp().string();
    for (int mode : {AR_MODE_APPEND, AR_MODE_REWRITE})
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(mode * 10 + round);
            fs::remove(path());
            int wanted = 8 + static_cast<int>(rng() % 16);
            uint32_t last = kill_after(rng, wanted, [&](int fd) {
                ar_io_dir *d = nullptr;
                archive *a = archive_alloc();
                archive_set_autocommit_params(a, 128 << 10, 0, 0);
                if (ar_io_open_local_dir(dir_path.c_str(), nullptr, &d, nullptr) != 0 ||
                    archive_open(a, d, name(), mode | AR_MODE_FLAG_TOOL, nullptr) != 0 ||
                    archive_slice_create(a, AR_SLICE_FULL) != 0)
                    _exit(2);
                for (uint32_t k = 1;; k++) {
                    if (put_in_pieces(a, std::to_string(k), item_data(k)) != 0)
                        _exit(2);
                    (void)!write(fd, &k, sizeof k);
                }
            });
            ASSERT_GE(last, 8u);

            Handle r = open_archive(AR_MODE_READONLY);
            uint32_t seen = 0;
            while (has_item(r.get(), std::to_string(seen + 1).c_str()))
                seen++;
            // Eight items are several autocommits: all but the last are whole.
            EXPECT_GE(seen, 2u);
            EXPECT_LE(seen, last + 1);
            for (uint32_t i = 1; i < seen; i++)
                ASSERT_EQ(read_all(r.get(), std::to_string(i), AR_SLICE_LAST), item_data(i)) << i;
            if (seen) {
                std::vector<uint8_t> got = read_all(r.get(), std::to_string(seen), AR_SLICE_LAST), want = item_data(seen);
                ASSERT_LE(got.size(), want.size());
                EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << seen;
            }
        }
}

// Autocommits by size while items are written and rewritten: the newest
// headers form an unbroken chain of commits that each load, the data reads back,
// and the space each commit frees is reused once the header after it is
// stable, so that rewriting the same item keeps the volume bounded.
TEST_F(QuillonArchiveTest, AutocommitsBySizeChainInOrderAndReuseFreedSpace)
{
    const std::vector<uint8_t> data = pattern(2 << 20, 7);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), true);
        archive_set_autocommit_params(a.get(), 128 << 10, 0, 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int round = 0; round < 8; round++)
            ASSERT_EQ(put_in_pieces(a.get(), "big", data), 0) << round;
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    // Without reuse the eight rounds would need 16 MiB. How soon freed
    // space comes back depends on how far the headers' syncs lag the
    // writing, so the bound leaves room for a slow disk.
    EXPECT_LT(fs::file_size(path()), 6 * data.size());

    // The two headers before the newest stay whole; older ones may have
    // been written over by reused space.
    std::vector<ar_good_header> h = last_good_headers(dir(), name(), 64);
    ASSERT_GE(h.size(), 3u);
    for (size_t i = 1; i < h.size(); i++)
        ASSERT_EQ(h[i - 1].commit_seq, h[i].commit_seq + 1) << i;
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "big", AR_SLICE_LAST), data);
}

// A commit gives the space it makes reusable back to the file system only
// once that space reaches the punch thresholds (a share of what the volume
// takes on disk, or a size); below them the space stays allocated for the
// writes that take it next.  Both where the commit ends in place and where
// the end of an autocommit runs beside further writing.
TEST_F(QuillonArchiveTest, CommitsPunchFreedSpaceOnceItReachesThePunchThresholds)
{
    const struct {
        uint32_t ratio;  // tenths of a percent
        uint64_t threshold;
        bool punched;
    } cases[] = {
        {50, 1ull << 30, true},    // 3 MiB of some 3.5: above 5 %
        {999, 1ull << 30, false},  // below 99.9 % and 1 GiB
        {999, 1 << 20, true},      // above 1 MiB
    };
    // Two segments: two autocommits, the second of which makes the space reusable.
    const std::vector<uint8_t> b = pattern(2 << 20, 3);
    for (bool beside : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(beside ? "autocommits" : "commits") + " ratio " + std::to_string(c.ratio) +
                         " threshold " + std::to_string(c.threshold));
            fs::remove(path());
            {
                Handle a = open_archive(AR_MODE_REWRITE);
                archive_set_autocommit(a.get(), false);
                archive_set_punch_hole_thresholds(a.get(), c.ratio, c.threshold, 4096);
                ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
                put(a.get(), "a", pattern(3 << 20, 1));
                ASSERT_EQ(archive_commit(a.get()), 0);
                put(a.get(), "a", pattern(4096, 2));  // frees the first segments
                ASSERT_EQ(archive_commit(a.get()), 0);
                if (beside) {
                    archive_set_autocommit(a.get(), true);
                    archive_set_autocommit_params(a.get(), 16 << 10, 0, 0);
                    ASSERT_EQ(put_in_pieces(a.get(), "b", b), 0);
                } else {
                    for (int i = 0; i < 3; i++)
                        ASSERT_EQ(archive_commit(a.get()), 0);
                }
                ASSERT_EQ(archive_close(a.get(), nullptr), 0);
            }
            struct stat st {};
            ASSERT_EQ(::stat(path().c_str(), &st), 0);
            const uint64_t size = static_cast<uint64_t>(st.st_size);
            const uint64_t holes = size - std::min<uint64_t>(size, static_cast<uint64_t>(st.st_blocks) * 512);
            if (c.punched) {
                EXPECT_GE(holes, uint64_t{2 << 20});
            } else {
                EXPECT_LT(holes, uint64_t{256 << 10});
            }
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_EQ(read_all(r.get(), "a", AR_SLICE_LAST), pattern(4096, 2));
            if (beside) {
                EXPECT_EQ(read_all(r.get(), "b", AR_SLICE_LAST), b);
            }
        }
}

// A sync that fails once the commit's header is written leaves the header
// in the volume, where the next open may find it: the failure says so.  A
// sync that fails before the header leaves the commit before.
TEST_F(QuillonArchiveTest, FailedSyncAfterTheHeaderSaysTheCommitMayBePresent)
{
    const char *const maybe = "the commit may or may not be present after reopening";
    const std::vector<uint8_t> first = pattern(5000, 1), second = pattern(7000, 2);
    const struct {
        const char *faults;  // syncs of a commit in place: the volume, the header
        bool after_header;
    } cases[] = {{"sync:1:-5002", false}, {"sync:2:-5002", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        fs::remove(path());
        {
            Handle a = open_archive(AR_MODE_REWRITE);
            archive_set_flush_on_commit(a.get(), 1);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), "first", first);
            ASSERT_EQ(archive_commit(a.get()), 0);
            put(a.get(), "second", second);
            setenv("QUILLON_FAULTS", c.faults, 1);
            EXPECT_EQ(archive_commit(a.get()), AR_EIO);
            unsetenv("QUILLON_FAULTS");
            const ar_error *e = archive_get_io_error(a.get());
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, AR_EIO);
            const std::string text = e->text ? e->text : "";
            EXPECT_EQ(text.find(maybe) != std::string::npos, c.after_header) << text;
            archive_close(a.get(), nullptr);
        }
        // Here the sync failed without losing the page cache: what was
        // written is read back.
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "first", AR_SLICE_LAST), first);
        EXPECT_EQ(read_all(r.get(), "second", AR_SLICE_LAST), c.after_header ? second : std::vector<uint8_t>{});
    }
}

// The end of an autocommit by size (syncs, header) runs beside further
// writing; when it fails, the next write, commit or close tells the error
// as if the commit had failed in place, the handle stays broken, and the
// archive reopens at the commit before, whose data no later write reused.
TEST_F(QuillonArchiveTest, FailedBackgroundAutocommitBreaksTheHandleAndKeepsTheCommitBefore)
{
    enum Next { kWrite, kCommit, kClose };
    const struct {
        const char *what;
        Next next;
        int code;  // distinct per case: an unchanged fault table goes on counting
    } cases[] = {{"write", kWrite, AR_EIO}, {"commit", kCommit, AR_EWRITE}, {"close", kClose, AR_ENOSPC}};
    const std::vector<uint8_t> old_a = pattern(300000, 1), kept = pattern(70000, 2);
    // One write beyond a segment: its flush starts the autocommit.
    const std::vector<uint8_t> new_a = pattern((1u << 20) + 16384, 3), piece = pattern(16384, 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path());
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), true);
        archive_set_autocommit_params(a.get(), 128 << 10, 0, 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "a", old_a);
        put(a.get(), "kept", kept);
        ASSERT_EQ(archive_commit(a.get()), 0);

        const std::string faults = "commit_sync:1:" + std::to_string(c.code);
        setenv("QUILLON_FAULTS", faults.c_str(), 1);
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm("a");
        ASSERT_EQ(archive_item_open(a.get(), &n, 0, 0x42, &it), 0);
        ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
        // No earlier end is on its way: this write starts one and succeeds.
        ASSERT_EQ(archive_stream_write(s, 0, new_a.data(), static_cast<uint32_t>(new_a.size()), 0), 0);
        int rc = 0;
        switch (c.next) {
        case kWrite:
            // Told at the first write after the end failed, at the latest
            // when the next autocommit waits for it.
            for (uint64_t off = new_a.size(); rc == 0 && off < (8u << 20); off += piece.size())
                rc = archive_stream_write(s, off, piece.data(), static_cast<uint32_t>(piece.size()), 0);
            break;
        case kCommit:
            rc = archive_commit(a.get());
            break;
        case kClose:
            rc = archive_close(a.get(), nullptr);
            break;
        }
        unsetenv("QUILLON_FAULTS");  // the failed end was taken over: nothing reads it any more
        EXPECT_EQ(rc, c.code);
        if (c.next != kClose) {
            EXPECT_EQ(archive_get_io_error(a.get())->code, c.code);
            EXPECT_EQ(archive_stream_write(s, 0, piece.data(), static_cast<uint32_t>(piece.size()), 0), c.code);
            EXPECT_EQ(archive_commit(a.get()), c.code);
        }
        archive_stream_close(s);
        archive_item_close(it);
        if (c.next != kClose) {
            EXPECT_EQ(archive_close(a.get(), nullptr), c.code);
        }
        a.reset();

        {
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_EQ(read_all(r.get(), "a", AR_SLICE_LAST), old_a);
            EXPECT_EQ(read_all(r.get(), "kept", AR_SLICE_LAST), kept);
        }
        // Writing goes on from there.
        {
            Handle w = open_archive(AR_MODE_REWRITE);
            put(w.get(), "after", piece);
            ASSERT_EQ(archive_slice_finish(w.get()), 0);
            ASSERT_EQ(archive_close(w.get(), nullptr), 0);
        }
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "a", AR_SLICE_LAST), old_a);
        EXPECT_EQ(read_all(r.get(), "kept", AR_SLICE_LAST), kept);
        EXPECT_EQ(read_all(r.get(), "after", AR_SLICE_LAST), piece);
    }
}

// Autocommits that come while the header before them is still on its way
// join its chain: the sync after a header, begun once the next commit's
// pages are written, makes both stable, so the chain needs fewer than two
// syncs a commit.  Writing stops four autocommit sizes past the oldest
// commit of the chain as it does past a single one; a failed sync of the
// chain breaks the handle, and the archive reopens at a whole commit.
TEST_F(QuillonArchiveTest, AutocommitsJoinTheChainOfTheHeaderOnItsWay)
{
    const struct {
        const char *what;
        int code;  // of the chain's second sync, 0: none fails
    } cases[] = {{"chain", 0}, {"failed sync of the chain", AR_EWRITE}};
    constexpr uint32_t kSize = 1 << 20;  // autocommit size: one segment
    const std::vector<uint8_t> before = pattern(100000, 5), data = pattern(6 * kSize + 4096, 6);
    auto newest = [&] {
        std::vector<ar_good_header> h = last_good_headers(dir(), name(), 1);
        return h.empty() ? 0 : h[0].commit_seq;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path());
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), true);
        archive_set_autocommit_params(a.get(), kSize, 0, 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        // Commits enough that each one after frees space: two syncs each
        // when none joins a chain.
        for (int i = 0; i < 3; i++) {
            put(a.get(), "before", before);
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        const uint64_t seq0 = newest();
        const uint64_t syncs0 = archive_get_io_stats(a.get()).sync_count;
        // The first autocommit's sync waits long enough for the writer to
        // reach the end of the chain.
        std::string faults = "commit_sync:1:0:1:400";
        if (c.code)
            faults += ";commit_sync:2:" + std::to_string(c.code);
        setenv("QUILLON_FAULTS", faults.c_str(), 1);
        int rc = put_in_pieces(a.get(), "data", data);
        if (!rc)
            rc = archive_commit(a.get());
        unsetenv("QUILLON_FAULTS");
        EXPECT_EQ(rc, c.code);
        if (!c.code) {
            const uint64_t commits = newest() - seq0;
            const uint64_t syncs = archive_get_io_stats(a.get()).sync_count - syncs0;
            EXPECT_GE(commits, 3u);
            EXPECT_LT(syncs, 2 * commits);
        } else {
            EXPECT_EQ(archive_commit(a.get()), c.code);
        }
        EXPECT_EQ(archive_close(a.get(), nullptr), c.code);
        a.reset();

        // Headers in order, each whole, and the data as far as the newest.
        std::vector<ar_good_header> h = last_good_headers(dir(), name(), 8);
        ASSERT_GE(h.size(), 3u);
        for (size_t i = 1; i < h.size(); i++)
            EXPECT_EQ(h[i - 1].commit_seq, h[i].commit_seq + 1) << i;
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "before", AR_SLICE_LAST), before);
        std::vector<uint8_t> got = read_all(r.get(), "data", AR_SLICE_LAST);
        if (c.code) {
            ASSERT_LE(got.size(), data.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        } else {
            EXPECT_EQ(got, data);
        }
    }
}

// A torn tail of a rewrite-mode archive: the open, in every mode, falls
// back to the commit before, and writing goes on from there.  The newest
// header damaged where a torn write leaves none is a committed state: read
// at the commit before, and no writer opens.
TEST_F(QuillonArchiveTest, DamagedTailFallsBackToThePreviousCommit)
{
    struct Case {
        const char *what;
        void (*damage)(std::string &bytes);
        bool committed;
    } cases[] = {
        {"one byte truncated", [](std::string &b) { b.pop_back(); }, false},
        {"last page damaged", [](std::string &b) { b[b.size() - 4096 + 40] ^= 0x11; }, true},
        {"header page zeroed", [](std::string &b) { std::fill(b.end() - 4096, b.end(), '\0'); }, false},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        fs::remove(path());
        {
            Handle a = open_archive(AR_MODE_REWRITE);
            archive_set_autocommit(a.get(), false);
            three_commits(a.get());
        }
        std::string bytes = file_bytes();
        cs.damage(bytes);
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        for (int mode : {AR_MODE_READONLY, AR_MODE_APPEND, AR_MODE_REWRITE}) {
            if (cs.committed && mode != AR_MODE_READONLY) {
                Handle w(archive_alloc());
                EXPECT_EQ(archive_open(w.get(), dir(), name(), mode, nullptr), AR_EINCONSISTENT);
                EXPECT_TRUE(file_bytes() == bytes);
                continue;
            }
            Handle r = open_archive(mode);
            EXPECT_TRUE(has_item(r.get(), "b"));
            EXPECT_FALSE(has_item(r.get(), "c"));
        }
        if (cs.committed)
            continue;
        {
            Handle w = open_archive(AR_MODE_REWRITE);
            put(w.get(), "d", pattern(5000, 4));
            ASSERT_EQ(archive_slice_finish(w.get()), 0);
        }
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "a", AR_SLICE_LAST), pattern(70000, 'a'));
        EXPECT_EQ(read_all(r.get(), "b", AR_SLICE_LAST), pattern(70000, 'b'));
        EXPECT_EQ(read_all(r.get(), "d", AR_SLICE_LAST), pattern(5000, 4));
    }
}

// The header search finds the commits with their numbers; an older one
// opens by offset with its own state, and in a write mode truncates to it.
TEST_F(QuillonArchiveTest, OlderCommitsOpenByOffset)
{
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        three_commits(a.get());
    }
    ar_last_good_req req{};
    req.count = 3;
    req.length = ~0ull;
    req.open_offset = ~0ull;
    req.open_volume = ~0u;
    ar_good_header h[3];
    uint32_t found = 0;
    ASSERT_EQ(find_last_good(dir(), name(), &req, h, &found), 0);
    ASSERT_EQ(found, 3u);
    EXPECT_EQ(h[0].commit_seq, h[1].commit_seq + 1);
    EXPECT_EQ(h[1].commit_seq, h[2].commit_seq + 1);
    EXPECT_EQ(h[0].hdr_offs + 4096, fs::file_size(path()));
    EXPECT_EQ(h[0].mode, static_cast<uint32_t>(AR_MODE_REWRITE));
    {
        Handle r(archive_alloc());
        ASSERT_EQ(archive_open_at(r.get(), dir(), name(), AR_MODE_READONLY, 0, h[2].hdr_offs, nullptr), 0);
        EXPECT_TRUE(has_item(r.get(), "a"));
        EXPECT_FALSE(has_item(r.get(), "b"));
    }
    Handle w(archive_alloc());
    ASSERT_EQ(archive_open_at(w.get(), dir(), name(), AR_MODE_REWRITE, 0, h[1].hdr_offs, nullptr), 0);
    EXPECT_EQ(fs::file_size(path()), h[1].hdr_offs + 4096);
    put(w.get(), "e", pattern(3000, 5));
    ASSERT_EQ(archive_close(w.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_TRUE(has_item(r.get(), "b"));
    EXPECT_FALSE(has_item(r.get(), "c"));
    EXPECT_EQ(read_all(r.get(), "e", AR_SLICE_LAST), pattern(3000, 5));
}

// A writer killed before its first commit leaves an archive that opens empty.
TEST_F(QuillonArchiveTest, WriterKilledBeforeItsFirstCommit)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string dir_path = tmp().string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ar_io_dir *d = nullptr;
        ar_error e{};
        archive *a = archive_alloc();
        if (ar_io_open_local_dir(dir_path.c_str(), nullptr, &d, &e) != 0 ||
            archive_open(a, d, name(), AR_MODE_REWRITE, nullptr) != 0 || archive_slice_create(a, AR_SLICE_FULL) != 0)
            _exit(2);
        put(a, "x", pattern(300000, 1));
        char c = 1;
        (void)!write(fds[1], &c, 1);
        pause();
        _exit(3);
    }
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (int mode : {AR_MODE_READONLY, AR_MODE_REWRITE}) {
        Handle r = open_archive(mode);
        EXPECT_EQ(archive_get_slice_cnt(r.get()), 0u);
    }
}

// A read that fails once while an archive opens for writing says nothing
// about its commits: whichever read it was, the open fails with that error
// and writes nothing.  Falling back to an older commit there let the next
// commit build on it and drop the newer ones for good.
TEST_F(QuillonArchiveTest, FailedReadAtOpenLosesNoCommit)
{
    struct Case {
        const char *what;
        int mode;
        int code;  // distinct per case: an unchanged fault table goes on counting
        bool torn;  // a partial page at the end: the header is searched for
    } cases[] = {
        {"rewrite", AR_MODE_REWRITE, AR_EIO, false},
        {"append", AR_MODE_APPEND, AR_EREAD, false},
        {"rewrite, torn tail", AR_MODE_REWRITE, AR_ENOTFOUND, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path());
        {
            Handle a = open_archive(c.mode);
            archive_set_autocommit(a.get(), false);
            three_commits(a.get());
        }
        if (c.torn)
            std::ofstream(path(), std::ios::binary | std::ios::app) << "torn";
        uint64_t reads = 0;
        {
            Handle r = open_archive(c.mode);
            reads = archive_get_io_stats(r.get()).read_reqs;
        }
        const std::string before = file_bytes();
        uint32_t failed = 0;
        std::vector<std::string> added;
        for (uint64_t n = 1; n <= reads; n++) {
            SCOPED_TRACE(n);
            std::string faults = "read:" + std::to_string(n) + ":" + std::to_string(c.code);
            setenv("QUILLON_FAULTS", faults.c_str(), 1);
            Handle w(archive_alloc());
            ar_error e{};
            int rc = archive_open(w.get(), dir(), name(), c.mode | AR_MODE_FLAG_TOOL, &e);
            unsetenv("QUILLON_FAULTS");
            ar_error_fini(&e);
            if (rc != 0) {
                EXPECT_EQ(rc, c.code);
                EXPECT_TRUE(file_bytes() == before) << "a failed open wrote";
                failed++;
                continue;
            }
            // The fault fell after the open (read counts are per request): a
            // commit on what it loaded keeps every item.
            added.push_back("n" + std::to_string(n));
            put(w.get(), added.back(), pattern(3000, static_cast<uint32_t>(n)));
            ASSERT_EQ(archive_close(w.get(), nullptr), 0);
        }
        EXPECT_GE(failed, 3u);
        Handle r = open_archive(AR_MODE_READONLY);
        for (const char *n : {"a", "b", "c"})
            EXPECT_EQ(read_all(r.get(), n, AR_SLICE_LAST), pattern(70000, static_cast<uint32_t>(n[0]))) << n;
        for (const std::string &n : added)
            EXPECT_EQ(read_all(r.get(), n, AR_SLICE_LAST), pattern(3000, static_cast<uint32_t>(std::stoul(n.substr(1)))))
                << n;
        EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    }
}

// A new archive whose creation stopped after the first commit's trees and
// table, before its header, or before anything (an empty volume), holds
// nothing that was ever committed: it starts anew in a write mode and is
// refused read only (the empty one used to open as an empty archive).  A
// volume that had commits is never taken for one, even with every header
// damaged.
TEST_F(QuillonArchiveTest, CreationStoppedBeforeItsFirstHeader)
{
    setenv("QUILLON_FAULTS", "commit_header:1:-5002", 1);
    {
        Handle a(archive_alloc());
        EXPECT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE, nullptr), AR_EIO);
    }
    unsetenv("QUILLON_FAULTS");
    const std::string stopped = file_bytes();
    ASSERT_GT(stopped.size(), 0u);
    for (const std::string &remnant : {stopped, std::string()}) {
        SCOPED_TRACE(remnant.size());
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << remnant;
        {
            Handle r(archive_alloc());
            ar_error e{};
            EXPECT_EQ(archive_open(r.get(), dir(), name(), AR_MODE_READONLY, &e), AR_ENOTFOUND);
            EXPECT_NE(std::string(e.text ? e.text : "").find("creation stopped before the first commit"),
                      std::string::npos);
            ar_error_fini(&e);
            EXPECT_TRUE(file_bytes() == remnant);
        }
        for (int mode : {AR_MODE_REWRITE, AR_MODE_APPEND}) {
            SCOPED_TRACE(mode);
            std::ofstream(path(), std::ios::binary | std::ios::trunc) << remnant;
            {
                Handle w = open_archive(mode);
                EXPECT_EQ(archive_get_slice_cnt(w.get()), 0u);
                ASSERT_EQ(archive_slice_create(w.get(), AR_SLICE_FULL), 0);
                put(w.get(), "x", pattern(5000, 9));
                ASSERT_EQ(archive_slice_finish(w.get()), 0);
            }
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_EQ(read_all(r.get(), "x", AR_SLICE_LAST), pattern(5000, 9));
            EXPECT_EQ(archive_get_mode(r.get()), AR_MODE_READONLY);
        }
    }
    // A torn page of the first commit is still one of its pages; bytes of
    // nobody's are left alone.
    const struct {
        const char *what;
        std::string bytes;
        bool anew;
    } shapes[] = {
        {"torn table page", stopped.substr(0, stopped.size() - 2000), true},
        {"a text file", "not an archive\n", false},
        {"foreign page after the first commit's", stopped + std::string(4096, 'x'), false},
    };
    for (const auto &sh : shapes) {
        SCOPED_TRACE(sh.what);
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << sh.bytes;
        Handle w(archive_alloc());
        int rc = archive_open(w.get(), dir(), name(), AR_MODE_REWRITE, nullptr);
        if (sh.anew) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(archive_get_slice_cnt(w.get()), 0u);
        } else {
            EXPECT_EQ(rc, AR_EINCONSISTENT);
            EXPECT_TRUE(file_bytes() == sh.bytes);
        }
    }

    // Archives with commits, every header page damaged: left as they are.
    struct Damaged {
        const char *what;
        void (*build)(archive *a);
    } damaged[] = {
        {"three commits", [](archive *a) { three_commits(a); }},
        {"one small commit", [](archive *a) { ASSERT_EQ(archive_set_meta(a, 8, "label"), 0); }},
    };
    for (const Damaged &d : damaged) {
        SCOPED_TRACE(d.what);
        fs::remove(path());
        {
            Handle a = open_archive(AR_MODE_REWRITE);
            d.build(a.get());
        }
        std::string bytes = file_bytes();
        int headers = 0;
        for (size_t at = 0; at + 4096 <= bytes.size(); at += 4096)
            if (bytes.compare(at, 5, std::string("QPG1\x01", 5)) == 0) {
                bytes[at + 100] ^= 0x20;
                headers++;
            }
        ASSERT_GE(headers, 2);
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        for (int mode : {AR_MODE_REWRITE, AR_MODE_APPEND, AR_MODE_READONLY}) {
            Handle w(archive_alloc());
            EXPECT_EQ(archive_open(w.get(), dir(), name(), mode, nullptr), AR_EINCONSISTENT) << mode;
        }
        EXPECT_TRUE(file_bytes() == bytes);
    }
}

// A write of the unfinished slice that was cancelled after the last commit
// left its segments after that commit's header, named by nothing.  The
// slice cleanup makes them free space in rewrite mode, and keeps every item
// and the slice, still unfinished.
TEST_F(QuillonArchiveTest, SliceCleanupReclaimsWhatACancelledWriteLeft)
{
    const std::vector<uint8_t> big = pattern(3 << 20, 7);
    for (int mode : {AR_MODE_REWRITE, AR_MODE_APPEND}) {
        SCOPED_TRACE(mode);
        fs::remove(path());
        {
            Handle a = open_archive(mode);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), "kept", pattern(50000, 1));
            ASSERT_EQ(archive_commit(a.get()), 0);
            ASSERT_EQ(put_in_pieces(a.get(), "lost", big), 0);
            archive_cancel(a.get());
            EXPECT_EQ(archive_close(a.get(), nullptr), 0);
        }
        const uint64_t left = fs::file_size(path());
        {
            Handle w = open_archive(mode);
            put(w.get(), "fresh", pattern(20000, 2));
            // Space the map of free space does not know of yet.
            auto unknown = [](const ar_space_usage &u) {
                return u.total - u.metadata - u.data - u.unused - u.deallocated;
            };
            EXPECT_GE(unknown(archive_get_space_usage(w.get())), uint64_t{3 << 20});
            ASSERT_EQ(archive_slice_cleanup(w.get()), 0);
            EXPECT_TRUE(archive_slice_unfinished(w.get()));
            EXPECT_EQ(read_all(w.get(), "fresh", AR_SLICE_LAST), pattern(20000, 2));
            ar_space_usage u = archive_get_space_usage(w.get());
            if (mode == AR_MODE_REWRITE) {
                EXPECT_LT(unknown(u), uint64_t{64 << 10});
                EXPECT_GE(u.unused + u.deallocated, uint64_t{3 << 20});
            }
            put(w.get(), "again", big);
            ASSERT_EQ(archive_slice_finish(w.get()), 0);
        }
        // Rewrite mode wrote "again" where "lost" was; append mode never reuses.
        if (mode == AR_MODE_REWRITE)
            EXPECT_LT(fs::file_size(path()), left + (1 << 20));
        else
            EXPECT_GT(fs::file_size(path()), left + (3 << 20));
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "kept", AR_SLICE_LAST), pattern(50000, 1));
        EXPECT_EQ(read_all(r.get(), "fresh", AR_SLICE_LAST), pattern(20000, 2));
        EXPECT_EQ(read_all(r.get(), "again", AR_SLICE_LAST), big);
        EXPECT_FALSE(has_item(r.get(), "lost"));
        EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    }
}

// A commit that would take the index over its limit fails clearly and the
// archive reopens at the commit before.
TEST_F(QuillonArchiveTest, OverLimitCommitFails)
{
    make_fixture("slice full\nput kept 5000 1\nfinish\n");
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ar_fixture_set_index_limit(a.get(), 8 * 4096);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        for (int i = 0; i < 400; i++)
            put(a.get(), "item-with-a-long-name-" + std::to_string(i), pattern(100, static_cast<uint32_t>(i)));
        EXPECT_EQ(archive_commit(a.get()), AR_ELIMIT);
        ar_error *e = archive_get_io_error(a.get());
        ASSERT_NE(e->text, nullptr);
        EXPECT_NE(std::string(e->text).find("limit"), std::string::npos);
        EXPECT_EQ(archive_close(a.get(), nullptr), AR_ELIMIT);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    EXPECT_EQ(read_all(r.get(), "kept", 1), pattern(5000, 1));
}

// One item added to an archive of a few thousand costs a few pages, not the
// index; memory does not grow with the items written.
TEST_F(QuillonArchiveTest, CommitCostFollowsItsChanges)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), false);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    size_t heap_at_1000 = 0;
    for (int i = 0; i < 4000; i++) {
        put(a.get(), "f" + std::to_string(i), pattern(1000, static_cast<uint32_t>(i)));
        if (i % 500 == 499) {
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        if (i == 999)
            heap_at_1000 = heap_in_use();
    }
    // The index in memory grows by its records only (a few hundred bytes an
    // item), not by buffers of the streams written.
    EXPECT_LT(heap_in_use(), heap_at_1000 + 3000 * 2048);
    uint64_t index_pages = archive_get_space_usage(a.get()).metadata / 4096;
    std::vector<uint64_t> costs;
    for (int i = 0; i < 16; i++) {
        uint64_t before = archive_get_io_stats(a.get()).write_pages;
        put(a.get(), "one-more-" + std::to_string(i), pattern(3000, 7));
        ASSERT_EQ(archive_commit(a.get()), 0);
        costs.push_back(archive_get_io_stats(a.get()).write_pages - before);
    }
    std::sort(costs.begin(), costs.end());
    EXPECT_LE(costs[costs.size() / 2], 40u) << "index pages " << index_pages;
    EXPECT_LT(costs[costs.size() / 2] * 4, index_pages);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "f1234", 1), pattern(1000, 1234));
    EXPECT_EQ(read_all(r.get(), "one-more-15", 1), pattern(3000, 7));
}

// Commits of very different sizes stack runs of the index and merge them at
// every depth: each name reads back as last written or stays deleted,
// across reopens, whichever run its newest record ended up in.
TEST_F(QuillonArchiveTest, IndexMergesKeepTheNewestRecord)
{
    std::map<std::string, uint32_t> live;  // name -> seed of its content
    std::mt19937 rng(27);
    ar_space_usage committed{};
    const int sizes[] = {300, 5, 40, 2, 120, 1, 9, 200, 3, 60, 1, 7, 500, 4};
    uint32_t seed = 0;
    for (size_t round = 0; round < std::size(sizes); round++) {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        if (round == 0) {
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        }
        // Two commits per handle: one read back from the pages, one from memory.
        // Items of their own segments, one replaced in a small commit late
        // on: its old segment leaves the map while an old run still names it.
        for (uint32_t i = 0; i < 40 && round == 0; i++)
            put(a.get(), "big" + std::to_string(i), pattern(256 << 10, i));
        if (round + 1 == std::size(sizes))
            put(a.get(), "big7", pattern(256 << 10, 1000));
        for (int half = 0; half < 2; half++) {
            for (int i = 0; i < sizes[round] / 2 + half; i++) {
                std::string name = "k" + std::to_string(rng() % 700);
                if (live.count(name) && rng() % 4 == 0) {
                    ar_name n = nm(name);
                    ASSERT_EQ(archive_item_del(a.get(), &n, false), 0) << name;
                    live.erase(name);
                } else {
                    put(a.get(), name, pattern(40 + seed % 300, seed));
                    live[name] = seed++;
                }
            }
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        if (round + 1 == std::size(sizes)) {
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_commit(a.get()), 0);
            committed = archive_get_space_usage(a.get());
        }
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "big7", 1), pattern(256 << 10, 1000));
    EXPECT_EQ(read_all(r.get(), "big8", 1), pattern(256 << 10, 8));
    for (int i = 0; i < 700; i++) {
        std::string name = "k" + std::to_string(i);
        if (auto it = live.find(name); it != live.end()) {
            EXPECT_EQ(read_all(r.get(), name, 1), pattern(40 + it->second % 300, it->second)) << name;
        } else {
            EXPECT_EQ(open_read(r.get(), name, 1), nullptr) << name;
        }
    }
    // Records deleted from the maps (segments no item uses) stay gone too.
    ar_space_usage reopened = archive_get_space_usage(r.get());
    EXPECT_EQ(reopened.data, committed.data);
    EXPECT_EQ(reopened.user, committed.user);
    EXPECT_EQ(reopened.metadata, committed.metadata);
}

// The segments of an item of many segments are read in one walk of their
// map: written over several commits their records lie in several runs, and
// a later commit rewrites the middle of the item, whose old segments leave
// the map between the item's first and last ones.  After a reopen the item
// reads back as last written, and an item of a few segments beside it too.
TEST_F(QuillonArchiveTest, ItemOfManySegmentsReadsBackFromSeveralRuns)
{
    constexpr size_t kPart = 96 << 10, kParts = 4;
    std::vector<uint8_t> data = pattern(kPart * kParts, 41);
    const std::vector<uint8_t> small = pattern(40 << 10, 43);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ar_fixture_set_segment_max(a.get(), 8 << 10);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (size_t part = 0; part < kParts; part++) {
            std::vector<uint8_t> piece(data.begin() + static_cast<long>(part * kPart),
                                       data.begin() + static_cast<long>((part + 1) * kPart));
            put(a.get(), "many", piece, part * kPart);
            if (part == 1)
                put(a.get(), "few", small);
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        const std::vector<uint8_t> patch = pattern(100 << 10, 42);
        put(a.get(), "many", patch, 130 << 10, false);
        std::copy(patch.begin(), patch.end(), data.begin() + (130 << 10));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "many", 1), data);
    EXPECT_EQ(read_all(r.get(), "few", 1), small);
}

// Between two commits names and items are changed again and again and out
// of order, more items than are gathered before repeats are folded: each
// reaches the index once, as last changed.
TEST_F(QuillonArchiveTest, RepeatedChangesOutOfOrderCommitOnce)
{
    std::mt19937 rng(5);
    std::vector<int> order(1500);
    std::iota(order.begin(), order.end(), 0);
    std::map<int, uint32_t> live;  // index -> seed of its content
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        // Created, then a third deleted and the rest rewritten, then half
        // the deleted ones created again as new items and the rest rewritten.
        for (uint32_t round = 0; round < 3; round++) {
            std::shuffle(order.begin(), order.end(), rng);
            for (int i : order) {
                std::string name = "r" + std::to_string(i);
                if (round == 2 && i % 6 == 0)
                    continue;
                if (round == 1 && i % 3 == 0) {
                    ar_name n = nm(name);
                    ASSERT_EQ(archive_item_del(a.get(), &n, false), 0);
                    live.erase(i);
                } else {
                    uint32_t seed = round * 10000 + static_cast<uint32_t>(i);
                    put(a.get(), name, pattern(20 + static_cast<size_t>(i) % 50, seed));
                    live[i] = seed;
                }
            }
            // The last two rounds go in one commit, merged with the first.
            if (round != 1) {
                ASSERT_EQ(archive_commit(a.get()), 0);
            }
        }
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    for (int i = 0; i < static_cast<int>(order.size()); i++) {
        std::string name = "r" + std::to_string(i);
        if (auto it = live.find(i); it != live.end()) {
            ASSERT_EQ(read_all(r.get(), name, 1), pattern(20 + static_cast<size_t>(i) % 50, it->second)) << i;
        } else {
            ASSERT_EQ(open_read(r.get(), name, 1), nullptr) << i;
        }
    }
    EXPECT_EQ(live.size(), order.size() - 250);
}

// An item undone after its record reached the pages leaves a deletion in a
// newer run: walks over every item skip it, from memory and after a reopen.
TEST_F(QuillonArchiveTest, UndoneItemHidesItsOlderRecord)
{
    uint64_t user = 0;
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (uint32_t i = 0; i < 12; i++)
            put(a.get(), "i" + std::to_string(i), pattern(1000 + i, i));
        ASSERT_EQ(archive_commit(a.get()), 0);
        ar_item *it = nullptr;
        ar_name n = nm("i5");
        ASSERT_EQ(archive_item_open(a.get(), &n, 0, 0, &it), 0);
        ASSERT_EQ(archive_item_undo(it), 0);
        ASSERT_EQ(archive_item_close(it), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        user = archive_get_space_usage(a.get()).user;
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    uint64_t want = 0;
    for (uint32_t i = 0; i < 12; i++)
        want += i == 5 ? 0 : 1000 + i;
    EXPECT_EQ(user, want);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_space_usage(r.get()).user, want);
    EXPECT_EQ(open_read(r.get(), "i5", 1), nullptr);
    EXPECT_EQ(read_all(r.get(), "i6", 1), pattern(1006, 6));
    ar_slice rec{};
    ASSERT_EQ(archive_slice_query(r.get(), 1, &rec), 1);
    EXPECT_EQ(rec.user_size, want);
}

// The space and slice figures sum the streams of every item, from memory
// before a commit and straight from the records after it: both ways agree
// on holes, user values, further streams and versions of older slices.
TEST_F(QuillonArchiveTest, StreamFiguresAgreeFromMemoryAndRecords)
{
    struct Figures {
        uint64_t user, size1, size2;
        bool operator==(const Figures &) const = default;
    };
    auto figures = [](archive *a) {
        ar_slice s1{}, s2{};
        EXPECT_EQ(archive_slice_query(a, 1, &s1), 1);
        EXPECT_EQ(archive_slice_query(a, 2, &s2), 1);
        return Figures{archive_get_space_usage(a).user, s1.user_size, s2.user_size};
    };
    // Slice 1: a holds 5000 bytes, a hole, 1000 bytes; b a user value and
    // two streams.  Slice 2: a holds 2000 bytes more.  Every version counts
    // in the space used.
    const Figures want{6000 + 3700 + 7000, 21000 + 3000 + 700, 22000};
    Figures in_memory{}, from_records{};
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "a", pattern(5000, 1));
        put(a.get(), "a", pattern(1000, 2), 20000);
        put(a.get(), "b", pattern(3000, 3));
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm("b");
        ASSERT_EQ(archive_item_open(a.get(), &n, 0, 0, &it), 0);
        ASSERT_EQ(archive_item_set_user_value(it, ar_buf{"twelve bytes", 12}), 0);
        ASSERT_EQ(archive_item_get_write_stream(it, 3, &s), 0);
        std::vector<uint8_t> extra = pattern(700, 4);
        ASSERT_EQ(archive_stream_write(s, 0, extra.data(), 700, 0), 0);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_complete(it), 0);
        ASSERT_EQ(archive_item_close(it), 0);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        // Slice 2 changes a only: b's streams stay counted in slice 1.
        put(a.get(), "a", pattern(2000, 5), 20000);
        in_memory = figures(a.get());
        ASSERT_EQ(archive_commit(a.get()), 0);
        from_records = figures(a.get());
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    EXPECT_EQ(in_memory, want);
    EXPECT_EQ(from_records, want);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(figures(r.get()), want);
}

// Small items share segments: the archive takes little more than the data.
TEST_F(QuillonArchiveTest, SmallItemsArePacked)
{
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int i = 0; i < 600; i++)
            put(a.get(), "s" + std::to_string(i), pattern(1024, static_cast<uint32_t>(i)));
        // Read back before the shared segment is written.
        EXPECT_EQ(read_all(a.get(), "s17", AR_SLICE_LAST), pattern(1024, 17));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ar_space_usage u = archive_get_space_usage(a.get());
        EXPECT_LT(u.data, 600 * 1024 * 105 / 100);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    for (int i : {0, 299, 599})
        EXPECT_EQ(read_all(r.get(), "s" + std::to_string(i), 1), pattern(1024, static_cast<uint32_t>(i)));
}

// Without the archive's own compression, encryption and dedup, stored data
// is its bytes unaltered and contiguous: a copy of it lands as the same run
// of bytes, which a deduplicating store below can match.
TEST_F(QuillonArchiveTest, PayloadIsStoredContiguous)
{
    std::vector<uint8_t> data = pattern(1300000, 8);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "one", data);
        put(a.get(), "two", data);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    std::string bytes = file_bytes();
    // Segments hold up to 512 KiB: the first one of each copy is a whole one.
    std::string run(data.begin(), data.begin() + (512 << 10));
    size_t first = bytes.find(run);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(bytes.find(run, first + 1), std::string::npos);
    EXPECT_EQ(first % 4096, 0u);
}

// With a fine chunking step, a copy shifted by one byte is stored almost
// entirely as references to the first.
TEST_F(QuillonArchiveTest, DedupFindsAShiftedCopy)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    ASSERT_EQ(archive_set_dedup(a.get(), 1), 0);
    ASSERT_EQ(archive_set_hash_window_width(a.get(), 64), 0);
    ASSERT_EQ(archive_set_hash_window_step(a.get(), 1), 0);
    ASSERT_EQ(archive_set_hash_bits(a.get(), 12), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    std::vector<uint8_t> data = pattern(3 << 20, 9), shifted(1, 0x55);
    shifted.insert(shifted.end(), data.begin(), data.end());
    put(a.get(), "orig", data);
    ASSERT_EQ(archive_commit(a.get()), 0);
    uint64_t before = archive_get_space_usage(a.get()).data;
    put(a.get(), "shifted", shifted);
    ASSERT_EQ(archive_commit(a.get()), 0);
    uint64_t grown = archive_get_space_usage(a.get()).data - before;
    EXPECT_LT(grown, data.size() / 20);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    EXPECT_EQ(read_all(a.get(), "shifted", 1), shifted);
    EXPECT_EQ(read_all(a.get(), "orig", 1), data);
}

// Autocommits by size count what a put writes: a copy of stored data with a
// byte changed finds its chunks again and writes next to nothing but their
// records, so it commits a few times rather than once per autocommit size
// of its bytes (each such commit walks the item's whole map again), yet
// still commits along the way.  For the default grid and for large
// content-defined chunks.
TEST_F(QuillonArchiveTest, CopyOfStoredDataAutocommitsByWhatItWrites)
{
    struct Rule {
        const char *what;
        uint32_t width, step, bits;  // 0: the default
    };
    const Rule rules[] = {{"defaults", 0, 0, 0}, {"content-defined", 64, 1, 16}};
    // Autocommits are looked at after each write and counted as the
    // chunks are stored, several MiB at a time.
    constexpr uint32_t kSize = 64 << 10;  // autocommit size
    const std::vector<uint8_t> data = pattern(32 << 20, 13);
    std::vector<uint8_t> changed = data;
    changed[data.size() / 2] ^= 1;
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.what);
        fs::remove(path());
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_set_dedup(a.get(), 1), 0);
        if (r.width) {
            ASSERT_EQ(archive_set_hash_window_width(a.get(), r.width), 0);
            ASSERT_EQ(archive_set_hash_window_step(a.get(), r.step), 0);
            ASSERT_EQ(archive_set_hash_bits(a.get(), r.bits), 0);
        }
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "orig", data);
        ASSERT_EQ(archive_commit(a.get()), 0);
        archive_set_autocommit(a.get(), true);
        archive_set_autocommit_params(a.get(), kSize, 0, 0);
        const uint64_t before = last_good_headers(dir(), name(), 1).at(0).commit_seq;
        ASSERT_EQ(put_in_pieces(a.get(), "copy", changed), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        const uint64_t commits = last_good_headers(dir(), name(), 1).at(0).commit_seq - before;
        EXPECT_GE(commits, 2u);
        EXPECT_LE(commits, 4u);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        Handle r2 = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r2.get(), "copy", 1), changed);
        EXPECT_EQ(read_all(r2.get(), "orig", 1), data);
    }
}

// Switching encryption on over stored data: refused without the upgrade
// permission; with it nothing plain stays in the volume.
TEST_F(QuillonArchiveTest, EncryptionSwitchedOnOverData)
{
    const std::string marker = "PLAIN-MARKER-0123456789";
    std::vector<uint8_t> data;
    for (int i = 0; i < 2000; i++)
        data.insert(data.end(), marker.begin(), marker.end());
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "secret-name", data);
        put(a.get(), "big", pattern(600000, 3));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    ASSERT_NE(file_bytes().find(marker), std::string::npos);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        EXPECT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), AR_EINVAL);
        EXPECT_EQ(archive_encr_get_alg(a.get()), 0);
        archive_set_allow_upgrade(a.get(), true);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    std::string bytes = file_bytes();
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    EXPECT_EQ(bytes.find("secret-name"), std::string::npos);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_slice_cnt(r.get()), 0u);  // locked
    ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
    EXPECT_EQ(read_all(r.get(), "secret-name", 1), data);
    EXPECT_EQ(read_all(r.get(), "big", 1), pattern(600000, 3));
}

// Items live in the data map's pages: the engine holds the ones in use and
// reads the others back when they are needed, in plain and sealed runs, also
// for records larger than a page and across several levels.
class PagedItems : public QuillonArchiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PagedItems, ItemsAreReadBackFromTheIndexPages)
{
    const bool encrypted = GetParam();
    auto unlock = [&](archive *a) {
        if (encrypted) {
            ASSERT_EQ(archive_encr_use_passwd(a, "", "pw", 1), 0);
        }
    };
    // A stream of many extents: its record spans several leaves.
    std::vector<uint8_t> scattered(400 * 8192);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        if (encrypted) {
            ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
            ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        }
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int i = 0; i < 2500; i++) {
            put(a.get(), "f" + std::to_string(i), pattern(300, static_cast<uint32_t>(i)));
            if (i % 500 == 499) {
                ASSERT_EQ(archive_commit(a.get()), 0);
            }
        }
        for (int i = 0; i < 400; i++) {
            std::vector<uint8_t> piece = pattern(100, 5000 + static_cast<uint32_t>(i));
            std::copy(piece.begin(), piece.end(), scattered.begin() + i * 8192);
            put(a.get(), "scattered", piece, static_cast<uint64_t>(i) * 8192, false);
        }
        {
            ar_item *it = nullptr;
            ar_stream *s = nullptr;
            ar_name n = nm("scattered");
            ASSERT_EQ(archive_item_open(a.get(), &n, 0, 0x42, &it), 0);
            ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
            ASSERT_EQ(archive_stream_truncate(s, scattered.size()), 0);
            ASSERT_EQ(archive_stream_close(s), 0);
            ASSERT_EQ(archive_item_close(it), 0);
        }
        ASSERT_EQ(archive_commit(a.get()), 0);
        // Changed after their records went to the pages.
        put(a.get(), "f7", pattern(5000, 77));
        ar_name gone = nm("f8");
        ASSERT_EQ(archive_item_del(a.get(), &gone, false), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        EXPECT_EQ(read_all(a.get(), "f1999", AR_SLICE_LAST), pattern(300, 1999));
        EXPECT_EQ(read_all(a.get(), "scattered", AR_SLICE_LAST), scattered);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        put(a.get(), "f9", pattern(700, 99));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    uint64_t user = 0;
    {
        Handle r = open_archive(AR_MODE_READONLY);
        unlock(r.get());
        EXPECT_EQ(read_all(r.get(), "f7", 1), pattern(5000, 77));
        EXPECT_EQ(open_read(r.get(), "f8", 1), nullptr);
        EXPECT_EQ(read_all(r.get(), "f0", 1), pattern(300, 0));
        EXPECT_EQ(read_all(r.get(), "f2499", 1), pattern(300, 2499));
        EXPECT_EQ(read_all(r.get(), "scattered", 1), scattered);
        EXPECT_EQ(read_all(r.get(), "f9", 2), pattern(700, 99));
        EXPECT_EQ(read_all(r.get(), "f9", 1), pattern(300, 9));
        user = archive_get_space_usage(r.get()).user;
        // f8 was made and removed in the one slice: its bytes went with it.
        EXPECT_EQ(user, 2498u * 300 + 5000 + 400 * 100 + 700);
    }
    {
        // Removing the full slice moves every item into the one built on it.
        Handle a = open_archive(AR_MODE_REWRITE);
        unlock(a.get());
        ASSERT_EQ(archive_slice_rm(a.get(), 1, nullptr), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    unlock(r.get());
    EXPECT_EQ(read_all(r.get(), "f9", 2), pattern(700, 99));
    EXPECT_EQ(read_all(r.get(), "f1234", 2), pattern(300, 1234));
    EXPECT_EQ(read_all(r.get(), "scattered", 2), scattered);
    EXPECT_EQ(open_read(r.get(), "f8", 2), nullptr);
    EXPECT_EQ(archive_get_space_usage(r.get()).user, user - 300);
}

INSTANTIATE_TEST_SUITE_P(Runs, PagedItems, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "sealed" : "plain"; });

// Names, items, segments, links and dedup entries are read from the pages
// when used: what an open, a lookup and a one-item commit read does not
// grow with the archive, and what a session changes still holds when the
// archive is opened again (links, reference counts, dedup).
class PagedMaps : public QuillonArchiveTest, public ::testing::WithParamInterface<bool> {
protected:
    void unlock(archive *a)
    {
        if (GetParam()) {
            ASSERT_EQ(archive_encr_use_passwd(a, "", "pw", 1), 0);
        }
    }
    static bool links_of(archive *a, const char *name)
    {
        ar_item_info info;
        ar_item_info_init(&info);
        ar_name n = nm(name);
        EXPECT_GE(archive_item_query_info(a, &n, AR_SLICE_LAST, &info), 0) << name;
        bool links = info.has_links;
        ar_item_info_free(&info);
        return links;
    }
    static std::vector<std::string> link_list(archive *a, const char *name)
    {
        ar_item_info info;
        ar_item_info_init(&info);
        ar_name n = nm(name);
        EXPECT_GE(archive_item_query_info(a, &n, AR_SLICE_LAST, &info), 0) << name;
        std::vector<std::string> out;
        ar_item_link_req req{};
        for (int rc = ar_item_link_list_start(a, info.item_id, AR_SLICE_LAST, &req); rc > 0;
             rc = ar_item_link_list_next(&req))
            out.emplace_back(req.name.ptr, req.name.len);
        ar_item_link_list_release(&req);
        ar_item_info_free(&info);
        return out;
    }
};

TEST_P(PagedMaps, OpenAndOneItemReadWhatTheyUse)
{
    constexpr int kItems = 8000;
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        if (GetParam()) {
            ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
            ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        }
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int i = 0; i < kItems; i++) {
            put(a.get(), "some/directory/item-" + std::to_string(i), pattern(200, static_cast<uint32_t>(i)));
            if (i % 2000 == 1999) {
                ASSERT_EQ(archive_commit(a.get()), 0);
            }
        }
        ar_name src = nm("some/directory/item-7"), dst = nm("linked");
        ASSERT_EQ(archive_item_link(a.get(), &dst, &src), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    uint64_t index = 0;
    {
        Handle r = open_archive(AR_MODE_READONLY);
        unlock(r.get());
        index = archive_get_space_usage(r.get()).metadata;
    }
    // The name map alone takes more pages than the bound below.
    const uint64_t bound = 48 * 4096;
    ASSERT_GT(index, 4 * bound);
    {
        Handle r = open_archive(AR_MODE_READONLY);
        unlock(r.get());
        ar_item *it = nullptr;
        ar_name n = nm("some/directory/item-5000");
        ASSERT_EQ(archive_item_query(r.get(), &n, AR_SLICE_LAST, &it), 1);
        const ar_stream_info *si = archive_item_get_stream_info(it, 0);
        EXPECT_TRUE(si && si->size == 200);
        archive_item_close(it);
        // An encrypted archive's names are read whole (their keys stay out
        // of the directory pages).
        if (!GetParam()) {
            EXPECT_LT(archive_get_bytes_read(r.get()), bound);
        }
        EXPECT_TRUE(links_of(r.get(), "linked"));
        EXPECT_TRUE(links_of(r.get(), "some/directory/item-7"));
        EXPECT_FALSE(links_of(r.get(), "some/directory/item-8"));
        EXPECT_EQ(link_list(r.get(), "linked"), (std::vector<std::string>{"linked", "some/directory/item-7"}));
    }
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        unlock(a.get());
        put(a.get(), "one-more", pattern(200, 99));
        ar_name gone = nm("some/directory/item-7");
        ASSERT_EQ(archive_item_del(a.get(), &gone, false), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        if (!GetParam()) {
            EXPECT_LT(archive_get_bytes_read(a.get()), bound);
        }
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    unlock(r.get());
    EXPECT_EQ(read_all(r.get(), "one-more", AR_SLICE_LAST), pattern(200, 99));
    EXPECT_EQ(read_all(r.get(), "linked", AR_SLICE_LAST), pattern(200, 7));
    EXPECT_EQ(open_read(r.get(), "some/directory/item-7", AR_SLICE_LAST), nullptr);
    EXPECT_FALSE(links_of(r.get(), "linked"));
    EXPECT_EQ(link_list(r.get(), "linked"), std::vector<std::string>{"linked"});
    ar_item_list_req req{};
    req.first_slice = req.last_slice = AR_SLICE_LAST;
    int listed = 0;
    for (int rc = ar_item_list_start(r.get(), &req); rc > 0; rc = ar_item_list_next(&req))
        listed++;
    ar_item_list_release(&req);
    EXPECT_EQ(listed, kItems + 1);
}

// Reference counts and dedup entries kept in the maps free a segment when
// its last extent goes, and find equal data, in later sessions.
TEST_P(PagedMaps, SegmentCountsAndDedupHoldAcrossSessions)
{
    const std::vector<uint8_t> big = pattern(600 << 10, 1), other = pattern(600 << 10, 2);
    auto data_of = [&](archive *a) { return archive_get_space_usage(a).data; };
    uint64_t one = 0, both = 0;
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        if (GetParam()) {
            ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
            ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        }
        ASSERT_EQ(archive_set_dedup(a.get(), 1), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "x", big);
        ASSERT_EQ(archive_commit(a.get()), 0);
        one = data_of(a.get());
        ASSERT_GT(one, 0u);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    {
        // Equal data under another name is found in the dedup map.
        Handle a = open_archive(AR_MODE_REWRITE);
        unlock(a.get());
        put(a.get(), "y", big);
        ASSERT_EQ(archive_commit(a.get()), 0);
        EXPECT_EQ(data_of(a.get()), one);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    {
        // x's data is still y's: its segments stay.
        Handle a = open_archive(AR_MODE_REWRITE);
        unlock(a.get());
        put(a.get(), "x", other);
        ASSERT_EQ(archive_commit(a.get()), 0);
        both = data_of(a.get());
        EXPECT_GT(both, one);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    {
        // The last extent that names them goes: so do they.
        Handle a = open_archive(AR_MODE_REWRITE);
        unlock(a.get());
        put(a.get(), "y", other);
        ASSERT_EQ(archive_commit(a.get()), 0);
        EXPECT_EQ(data_of(a.get()), both - one);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    unlock(r.get());
    EXPECT_EQ(read_all(r.get(), "x", AR_SLICE_LAST), other);
    EXPECT_EQ(read_all(r.get(), "y", AR_SLICE_LAST), other);
    EXPECT_EQ(data_of(r.get()), both - one);
}

// An archive whose table is of the older version (no link or dedup map,
// no reference counts; data/table-v2.vlt: slice 1 with "a" of 1000 bytes,
// "b" of 5000 and the link "a-link", dedup on; slice 2 adds "c" of 3000 and
// stays open) is read whole, takes writes only with the upgrade permission,
// and its next commit writes it anew.
TEST_F(QuillonArchiveTest, OlderTableVersionIsReadWholeAndRewritten)
{
    std::filesystem::copy_file(QUILLON_TEST_DATA "/table-v2.vlt", path());
    auto check = [&](archive *r) {
        EXPECT_EQ(read_all(r, "a", AR_SLICE_LAST), pattern(1000, 1));
        EXPECT_EQ(read_all(r, "a-link", AR_SLICE_LAST), pattern(1000, 1));
        EXPECT_EQ(read_all(r, "b", AR_SLICE_LAST), pattern(5000, 2));
        EXPECT_EQ(read_all(r, "c", AR_SLICE_LAST), pattern(3000, 3));
        ar_item *it = nullptr;
        ar_name n = nm("a-link");
        ASSERT_EQ(archive_item_query(r, &n, AR_SLICE_LAST, &it), 1);
        EXPECT_TRUE(archive_item_get_info(it)->has_links);
        archive_item_close(it);
    };
    uint64_t data = 0;
    {
        Handle r = open_archive(AR_MODE_READONLY);
        check(r.get());
        data = archive_get_space_usage(r.get()).data;
    }
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        EXPECT_EQ(archive_commit(a.get()), AR_EACCESS);
        archive_set_allow_upgrade(a.get(), true);
        put(a.get(), "d", pattern(5000, 2));  // b's data: found by dedup
        ASSERT_EQ(archive_commit(a.get()), 0);
        EXPECT_EQ(archive_get_space_usage(a.get()).data, data);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    check(r.get());
    EXPECT_EQ(read_all(r.get(), "d", AR_SLICE_LAST), pattern(5000, 2));
    EXPECT_EQ(archive_get_space_usage(r.get()).data, data);
    // The link and dedup maps are stored now.
    for (unsigned t : {3u, 5u})
        EXPECT_GT(lsm_get_nr_levels(archive_get_lsm(r.get(), t)), 2u) << t;
}

// The checks read an archive of the older table version in its own layout:
// sound, it passes them all.
TEST_F(QuillonArchiveTest, OlderTableVersionPassesTheChecks)
{
    std::filesystem::copy_file(QUILLON_TEST_DATA "/table-v2.vlt", path());
    Handle r = open_archive(AR_MODE_READONLY);
    ar_space_usage_opts space{};
    EXPECT_EQ(archive_validate_space_usage(r.get(), &space), 0);
    EXPECT_EQ(archive_validate_segment_refs(r.get()), 0);
    EXPECT_EQ(archive_validate_user_size(r.get()), 0);
    EXPECT_EQ(archive_validate_holes_size(r.get(), 0), 0);
    EXPECT_EQ(archive_validate_orphan_exts(2, r.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, PagedMaps, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "sealed" : "plain"; });

}  // namespace

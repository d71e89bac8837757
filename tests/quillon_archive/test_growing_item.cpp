// One item changed across many commits, as a long put with autocommit
// makes it: each commit costs what changed since the one before, and what
// the commits stored reads back as written.
#include <algorithm>
#include <functional>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace {

using namespace qtest;

uint64_t median(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Segments of 8 KiB on average (dedup cuts at every other step), so that a
// few MiB make an item
// of many segments.
void small_segments(archive *a)
{
    ASSERT_EQ(archive_set_dedup(a, 1), 0);
    ASSERT_EQ(archive_set_hash_window_width(a, 64), 0);
    ASSERT_EQ(archive_set_hash_window_step(a, 4096), 0);
    ASSERT_EQ(archive_set_hash_bits(a, 1), 0);
}

// The index pages of a commit that adds 16 segments to an item stay the
// same whether the item holds 16 segments or 700: the segments it held
// before keep their records.
TEST_F(QuillonArchiveTest, GrowingItemCommitsCostItsNewSegments)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), false);
    small_segments(a.get());
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    constexpr size_t kStep = 64 << 10, kSteps = 40;
    std::vector<uint64_t> costs;
    std::vector<uint8_t> all;
    for (size_t i = 0; i < kSteps; i++) {
        std::vector<uint8_t> piece = pattern(kStep, static_cast<uint32_t>(i + 1));
        all.insert(all.end(), piece.begin(), piece.end());
        uint64_t before = archive_get_io_stats(a.get()).write_pages;
        put(a.get(), "grows", piece, i * kStep);
        ASSERT_EQ(archive_commit(a.get()), 0);
        costs.push_back(archive_get_io_stats(a.get()).write_pages - before);
    }
    const std::vector<uint64_t> early(costs.begin() + 2, costs.begin() + 10), late(costs.end() - 8, costs.end());
    EXPECT_LE(median(late), median(early) + 6) << "early " << median(early) << ", late " << median(late);
    EXPECT_EQ(archive_validate_segment_refs(a.get()), 0);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "grows", 1), all);
    EXPECT_EQ(archive_validate_segment_refs(r.get()), 0);
}

// Each change of one item, committed on its own, lands in the index as it is
// in memory: split, cut, dropped and re-used extents and holes, with
// commits of another item in between.
TEST_F(QuillonArchiveTest, ItemChangedCommitByCommitReadsBackAsWritten)
{
    struct Step {
        const char *what;
        std::function<void(archive *, std::vector<uint8_t> &)> apply;
    };
    auto write_at = [](uint64_t off, size_t len, uint32_t seed) {
        return [=](archive *a, std::vector<uint8_t> &model) {
            std::vector<uint8_t> d = pattern(len, seed);
            size_t end = std::max<size_t>(model.size(), off + len);
            put(a, "item", d, off, false);
            model.resize(end);
            std::copy(d.begin(), d.end(), model.begin() + static_cast<long>(off));
        };
    };
    auto with_stream = [](archive *a, const std::function<void(ar_stream *)> &op) {
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm("item");
        ASSERT_EQ(archive_item_open(a, &n, 0, 0x42, &it), 0);
        ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
        op(s);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_close(it), 0);
    };
    auto truncate_to = [&](uint64_t size) {
        return [=](archive *a, std::vector<uint8_t> &model) {
            with_stream(a, [&](ar_stream *s) { ASSERT_EQ(archive_stream_truncate(s, size), 0); });
            model.resize(size, 0);
        };
    };
    auto punch = [&](uint64_t off, uint64_t len) {
        return [=](archive *a, std::vector<uint8_t> &model) {
            with_stream(a, [&](ar_stream *s) { ASSERT_EQ(archive_stream_punch_hole(s, off, len), 0); });
            std::fill(model.begin() + static_cast<long>(off), model.begin() + static_cast<long>(off + len), 0);
        };
    };
    auto other = [](archive *a, std::vector<uint8_t> &) { put(a, "other", pattern(20000, 77)); };
    const std::vector<Step> steps = {
        {"append", write_at(0, 300 << 10, 1)},
        {"append more", write_at(300 << 10, 200 << 10, 2)},
        {"overwrite inside", write_at(50 << 10, 100 << 10, 3)},
        {"another item", other},
        {"overwrite again", write_at(60 << 10, 8 << 10, 4)},
        {"cut short", truncate_to(200 << 10)},
        {"grow a hole", truncate_to(600 << 10)},
        {"punch", punch(20 << 10, 64 << 10)},
        {"another item again", other},
        {"small write in the hole", write_at(550 << 10, 10 << 10, 5)},
        {"overwrite all", write_at(0, 600 << 10, 6)},
        {"cut to nothing", truncate_to(0)},
        {"write after nothing", write_at(4096, 5000, 7)},
    };
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "4 KiB segments" : "default segments");
        std::filesystem::remove(path());
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        if (small)
            small_segments(a.get());
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        std::vector<uint8_t> model;
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            s.apply(a.get(), model);
            ASSERT_EQ(archive_commit(a.get()), 0);
            EXPECT_EQ(archive_validate_segment_refs(a.get()), 0);
        }
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "item", 1), model);
        EXPECT_EQ(read_all(r.get(), "other", 1), pattern(20000, 77));
        EXPECT_EQ(archive_validate_segment_refs(r.get()), 0);
    }
}

// A stored reference count that is too low loses no segment the changed
// item still references: the item's own references hold it.
TEST_F(QuillonArchiveTest, TooLowCountKeepsWhatTheChangedItemStillReferences)
{
    // Two extents of one segment around a hole, counted once.
    make_fixture("slice full\nput x 600000 1\ncommit\nhole x 200000 100000\ncommit\nset-refs x 1\n");
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), false);
    put(a.get(), "x", pattern(300000, 2), 300000, false);
    ASSERT_EQ(archive_commit(a.get()), 0);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    std::vector<uint8_t> want = pattern(600000, 1), tail = pattern(300000, 2);
    std::fill(want.begin() + 200000, want.begin() + 300000, 0);
    std::copy(tail.begin(), tail.end(), want.begin() + 300000);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "x", 1), want);
    EXPECT_EQ(archive_validate_segment_refs(r.get()), 0);
}

}  // namespace

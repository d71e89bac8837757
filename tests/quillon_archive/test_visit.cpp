// Page walks of the index trees: every page of every level once, as the
// index occupies it, and hostile pages end the walk with an error; and the
// data map's extents as slices' views show them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ar_archive.h"
#include "ar_dumps.h"
#include "archive_fixture.hpp"

using namespace qtest;

namespace {

int collect(const lsm_page *p, void *ctx)
{
    static_cast<std::vector<lsm_page> *>(ctx)->push_back(*p);
    return 0;
}

int count_golomb(const lsm_golomb_ext *, void *ctx)
{
    ++*static_cast<int *>(ctx);
    return 0;
}

// What a walk of all trees met.
struct Walk {
    std::vector<std::string> names;
    std::vector<unsigned> levels;                  // per tree
    std::map<uint64_t, lsm_page> pages;            // by page number
    std::map<std::pair<int, unsigned>, std::vector<lsm_page>> runs;  // by tree and level
};

class VisitTest : public QuillonArchiveTest {
protected:
    // Four commits of shrinking size stack four runs in the name and data
    // maps.  Items of many extents make the data map's oldest run deep
    // enough for two directory depths, and an item of many streams a
    // version record longer than a leaf (continuation leaves).
    void build()
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        const uint8_t piece[16] = {1, 2, 3};
        for (int i = 0; i < 40; i++) {
            ar_item *it = nullptr;
            ar_stream *s = nullptr;
            const std::string name = "sparse" + std::to_string(i);
            ar_name n = nm(name);
            ASSERT_EQ(archive_item_open(a.get(), &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it), 0);
            ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
            for (uint64_t k = 0; k < 400; k++)
                ASSERT_EQ(archive_stream_write(s, k * 64, piece, sizeof piece, 0), 0);
            ASSERT_EQ(archive_stream_close(s), 0);
            ASSERT_EQ(archive_item_complete(it), 0);
            ASSERT_EQ(archive_item_close(it), 0);
        }
        {
            ar_item *it = nullptr;
            ar_name n = nm("wide");
            ASSERT_EQ(archive_item_open(a.get(), &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it), 0);
            for (uint32_t sid = 0; sid < 200; sid++) {
                ar_stream *s = nullptr;
                ASSERT_EQ(archive_item_get_write_stream(it, sid, &s), 0);
                ASSERT_EQ(archive_stream_write(s, 0, piece, 1, 0), 0);
                ASSERT_EQ(archive_stream_close(s), 0);
            }
            ASSERT_EQ(archive_item_complete(it), 0);
            ASSERT_EQ(archive_item_close(it), 0);
        }
        int next = 0;
        for (int count : {1500, 300, 60, 12}) {
            for (int end = next + count; next < end; next++)
                put(a.get(), "f" + std::to_string(next), pattern(100, static_cast<uint32_t>(next)));
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        written_ = walk(a.get());
        metadata_ = archive_get_space_usage(a.get()).metadata;
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }

    // Walks every level of every tree, checking what each walk alone shows.
    Walk walk(archive *a)
    {
        Walk w;
        for (unsigned t = 0; lsm_tree *tree = archive_get_lsm(a, t); t++) {
            w.names.push_back(lsm_get_name(tree));
            unsigned nr = lsm_get_nr_levels(tree);
            w.levels.push_back(nr);
            for (unsigned lvl = LSM_FIRST_LEVEL; lvl <= nr && lvl <= LSM_MAX_LEVEL; lvl++) {
                lsm_level rec{};
                EXPECT_EQ(lsm_get_level(tree, lvl, &rec), 0);
                std::vector<lsm_page> got;
                EXPECT_EQ(lsm_visit_pgs(tree, lvl, rec.root, collect, &got), 0) << w.names.back() << " " << lvl;
                int golomb = 0;
                EXPECT_EQ(lsm_visit_golomb(tree, lvl, count_golomb, &golomb), 0);
                EXPECT_EQ(golomb, 0);
                if (lvl == nr) {  // past the stored levels: empty
                    EXPECT_EQ(rec.root, LSM_ROOT_NONE);
                    EXPECT_EQ(rec.nr_dirs, 0u);
                    EXPECT_TRUE(got.empty());
                    continue;
                }
                EXPECT_NE(rec.root, LSM_ROOT_NONE);
                EXPECT_FALSE(got.empty());
                if (got.empty())
                    continue;
                EXPECT_EQ(got.front().offs, rec.root) << "parents come first";
                uint64_t dirs = 0;
                for (auto &p : got) {
                    EXPECT_TRUE(p.kind == LSM_PAGE_LEAF || p.kind == LSM_PAGE_DIR) << int(p.kind);
                    EXPECT_EQ(p.npages, 1u);
                    EXPECT_EQ(p.size, 4096u);
                    EXPECT_TRUE(w.pages.emplace(p.offs, p).second) << "page " << p.offs << " visited twice";
                    dirs += p.kind == LSM_PAGE_DIR;
                }
                EXPECT_EQ(dirs, rec.nr_dirs);
                w.runs[{static_cast<int>(t), lvl}] = got;
            }
        }
        return w;
    }

    Walk written_;
    uint64_t metadata_ = 0;
};

TEST_F(VisitTest, EveryPageOfEveryLevelOnce)
{
    build();
    Handle r = open_archive(AR_MODE_READONLY);
    Walk w = walk(r.get());
    EXPECT_EQ(w.names, (std::vector<std::string>{"nmap", "dmap", "smap", "lmap", "stmap", "ddmap", "umap", "spare",
                                                 "ntmap", "nidx"}));
    EXPECT_EQ(archive_get_lsm(r.get(), 10), nullptr);
    // Name, data and link map stack the four commits' runs; without dedup
    // the dedup map stays empty, and so does the notary map.
    EXPECT_EQ(w.levels[0], 6u);
    EXPECT_EQ(w.levels[1], 6u);
    EXPECT_EQ(w.levels[3], 6u);
    EXPECT_EQ(w.levels[9], 6u);
    for (unsigned t : {5u, 8u})
        EXPECT_EQ(w.levels[t], 2u) << w.names[t];
    // The pages visited are the index, less its tree table and header.
    EXPECT_EQ((w.pages.size() + 2) * 4096, archive_get_space_usage(r.get()).metadata);
    EXPECT_EQ(written_.pages.size(), w.pages.size());
    EXPECT_EQ(metadata_, archive_get_space_usage(r.get()).metadata);
    bool deep_dir = false, cont_leaf = false;
    for (auto &[offs, p] : w.pages) {
        deep_dir |= p.kind == LSM_PAGE_DIR && p.depth == 1;
        cont_leaf |= p.kind == LSM_PAGE_LEAF && (p.flags & LSM_PAGE_CONT);
    }
    EXPECT_TRUE(deep_dir);
    EXPECT_TRUE(cont_leaf);
}

// A walk merges the runs of the four commits into one ascending sequence
// of keys, each once: the name index and the name map hold a record per
// name (one version each), a callback's result ends the walk with it.
TEST_F(VisitTest, WalksMergeTheRunsInKeyOrder)
{
    build();
    Handle r = open_archive(AR_MODE_READONLY);
    struct Keys {
        std::vector<std::string> keys;
        int stop_after = -1;
    };
    auto cb = [](const uint8_t *k, uint32_t klen, const uint8_t *, uint32_t, void *ctx) {
        auto *w = static_cast<Keys *>(ctx);
        w->keys.emplace_back(reinterpret_cast<const char *>(k), klen);
        return static_cast<int>(w->keys.size()) == w->stop_after ? 7 : 0;
    };
    for (unsigned t : {0u, 9u}) {
        Keys w;
        ASSERT_EQ(lsm_walk(archive_get_lsm(r.get(), t), cb, &w), 0);
        EXPECT_EQ(w.keys.size(), 40u + 1u + 1500u + 300u + 60u + 12u) << t;
        EXPECT_TRUE(std::adjacent_find(w.keys.begin(), w.keys.end(), std::greater_equal<>()) == w.keys.end()) << t;
    }
    Keys w;
    w.stop_after = 3;
    EXPECT_EQ(lsm_walk(archive_get_lsm(r.get(), 1), cb, &w), 7);
    EXPECT_EQ(w.keys.size(), 3u);
}

// Records longer than a leaf span whole leaves, some of them across the
// batches a walk reads at once: each comes out whole and in key order, from
// plain and sealed runs alike.
TEST_F(QuillonArchiveTest, WalksGiveRecordsLongerThanALeafWhole)
{
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        std::filesystem::remove(path());
        std::vector<std::string> names;
        {
            Handle a = open_archive(AR_MODE_REWRITE);
            if (sealed) {
                ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
                ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
            }
            archive_set_autocommit(a.get(), false);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            // Names of two to six leaves among short ones: the long records
            // start at leaves of every position.
            for (int i = 0; i < 120; i++) {
                const size_t len = i % 3 ? 6 : 5000 + static_cast<size_t>(i) * 191 % 19000;
                names.push_back(std::to_string(1000 + i) + std::string(len, 'n'));
                put(a.get(), names.back(), pattern(10, static_cast<uint32_t>(i)));
            }
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_commit(a.get()), 0);
            ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        }
        Handle r = open_archive(AR_MODE_READONLY);
        if (sealed) {
            ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
        }
        // The name map's key: u32 slice, u16 flags, u8 type, the name.
        auto cb = [](const uint8_t *k, uint32_t klen, const uint8_t *, uint32_t, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(reinterpret_cast<const char *>(k) + 7, klen - 7);
            return 0;
        };
        std::vector<std::string> got;
        ASSERT_EQ(lsm_walk(archive_get_lsm(r.get(), 0), cb, &got), 0);
        EXPECT_TRUE(got == names) << got.size() << " names";
    }
}

int stop_at(const lsm_page *, void *ctx)
{
    auto *s = static_cast<std::pair<int, int> *>(ctx);  // calls left, code
    return --s->first == 0 ? s->second : 0;
}

TEST_F(VisitTest, CallbackResultsAndArguments)
{
    build();
    Handle r = open_archive(AR_MODE_READONLY);
    lsm_tree *dmap = archive_get_lsm(r.get(), 1);
    lsm_level lv{};
    ASSERT_EQ(lsm_get_level(dmap, LSM_FIRST_LEVEL + 3, &lv), 0);
    for (auto [calls, code] : {std::pair{1, 7}, {2, -5012}, {140, 1}}) {
        std::pair<int, int> s{calls, code};
        EXPECT_EQ(lsm_visit_pgs(dmap, LSM_FIRST_LEVEL + 3, lv.root, stop_at, &s), code);
        EXPECT_EQ(s.first, 0) << "stopped at the page that said so";
    }
    std::vector<lsm_page> got;
    struct {
        unsigned level;
        uint64_t root;
        lsm_page_cb cb;
    } bad[] = {
        {1, lv.root, collect},                              // below the stored levels
        {LSM_MAX_LEVEL + 1, LSM_ROOT_NONE, collect},        // beyond any level
        {LSM_FIRST_LEVEL + 3, lv.root + 1, collect},        // past the run
        {LSM_FIRST_LEVEL + 3, lv.root, nullptr},            // no callback
        {LSM_FIRST_LEVEL + 4, lv.root, collect},            // an empty level has no pages
    };
    for (auto &c : bad)
        EXPECT_EQ(lsm_visit_pgs(dmap, c.level, c.root, c.cb, &got), AR_EINVAL) << c.level;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(lsm_get_level(dmap, LSM_MAX_LEVEL + 1, &lv), AR_EINVAL);
    // A walk from a leaf of the run visits that leaf only.
    ASSERT_EQ(lsm_get_level(dmap, LSM_FIRST_LEVEL, &lv), 0);
    ASSERT_EQ(lsm_visit_pgs(dmap, LSM_FIRST_LEVEL, lv.root - lv.nr_dirs, collect, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, LSM_PAGE_LEAF);
    ASSERT_EQ(archive_close(r.get(), nullptr), 0);
    EXPECT_EQ(lsm_visit_pgs(dmap, LSM_FIRST_LEVEL, lv.root, collect, &got), AR_EINVAL);
    EXPECT_EQ(archive_get_lsm(r.get(), 0), nullptr);
}

// The damage is done after the open has read and checked the index, so
// that the walk is the first to meet it.
TEST_F(VisitTest, DamagedPagesEndTheWalk)
{
    build();
    // The oldest data-map run: a root of depth 1 over directories of leaves.
    const auto &run = written_.runs.at({1, LSM_FIRST_LEVEL + 3});
    ASSERT_EQ(run.front().kind, LSM_PAGE_DIR);
    ASSERT_EQ(run.front().depth, 1);
    const uint64_t root = run.front().offs, dir0 = run[1].offs, leaf = run[2].offs;
    ASSERT_EQ(run[1].depth, 0);
    ASSERT_EQ(run[2].kind, LSM_PAGE_LEAF);
    auto u16_at = [](size_t off, uint16_t v) {
        return [=](uint8_t *p) { std::memcpy(p + off, &v, 2); };
    };
    auto u64_at = [](size_t off, uint64_t v) {
        return [=](uint8_t *p) { std::memcpy(p + off, &v, 8); };
    };
    // Directory payload at 16: u16 depth, u16 count, u32 zero, entries of 41
    // bytes (u64 page first) from 24.
    struct Case {
        const char *what;
        uint64_t page;
        std::function<void(uint8_t *)> change;
        bool reseal;
        bool ignore_crc;
        int want;
    } cases[] = {
        {"leaf byte flipped", leaf, [](uint8_t *p) { p[100] ^= 1; }, false, false, AR_EINCONSISTENT},
        {"key byte of the root flipped", root, [](uint8_t *p) { p[24 + 9] ^= 1; }, false, false, AR_EINCONSISTENT},
        {"... with checks off", root, [](uint8_t *p) { p[24 + 9] ^= 1; }, false, true, 0},
        {"leaf of a directory's kind", leaf, [](uint8_t *p) { p[4] = LSM_PAGE_DIR; }, true, false, AR_EINCONSISTENT},
        {"leaf tagged with another tree", leaf, [](uint8_t *p) { p[15] ^= 1; }, true, false, AR_EINCONSISTENT},
        {"entry outside the run", root, u64_at(24, 0), true, false, AR_EINCONSISTENT},
        {"entry outside the run, checks off", root, u64_at(24, 1ull << 50), false, true, AR_EINCONSISTENT},
        {"leaf named twice", dir0, u64_at(24 + 41, leaf), true, false, AR_EINCONSISTENT},
        {"root names itself", root, u64_at(24, root), true, false, AR_EINCONSISTENT},
        {"directory names a leaf as a directory", root, u64_at(24, leaf), true, false, AR_EINCONSISTENT},
        {"too deep", root, u16_at(16, 9), true, false, AR_EINCONSISTENT},
        {"no entries", dir0, u16_at(18, 0), true, false, AR_EINCONSISTENT},
        {"more entries than fit", dir0, u16_at(18, 200), true, false, AR_EINCONSISTENT},
        {"a leaf left out", dir0, u16_at(18, 2), true, false, AR_EINCONSISTENT},
    };
    const std::filesystem::path pristine = tmp() / "pristine";
    std::filesystem::copy_file(path(), pristine);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(pristine, path(), std::filesystem::copy_options::overwrite_existing);
        Handle r = open_archive(AR_MODE_READONLY);
        archive_io_set_ignore_crc_errors(r.get(), c.ignore_crc);
        {
            std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
            std::vector<uint8_t> pg(4096);
            f.seekg(static_cast<std::streamoff>(c.page * 4096));
            f.read(reinterpret_cast<char *>(pg.data()), 4096);
            c.change(pg.data());
            if (c.reseal)
                page_reseal(pg.data());
            f.seekp(static_cast<std::streamoff>(c.page * 4096));
            f.write(reinterpret_cast<const char *>(pg.data()), 4096);
            ASSERT_TRUE(f.good());
        }
        std::vector<lsm_page> got;
        EXPECT_EQ(lsm_visit_pgs(archive_get_lsm(r.get(), 1), LSM_FIRST_LEVEL + 3, root, collect, &got), c.want);
        std::set<uint64_t> once;
        for (auto &p : got)
            EXPECT_TRUE(once.insert(p.offs).second);
    }
}

}  // namespace

namespace {

struct Hidden {
    std::vector<std::pair<lsm_dmap_ext, uint64_t>> extents;  // with their segment ids
};

int note_hidden(const lsm_dmap_ext *e, uint64_t seg, void *ctx)
{
    static_cast<Hidden *>(ctx)->extents.emplace_back(*e, seg);
    return 0;
}

// An item's extents as a slice's view shows them; what newer writes hid
// goes to the invisible-extent callback, and each extent's segment is found
// in the segment map.
TEST_F(QuillonArchiveTest, DataMapViewsAndHiddenExtents)
{
    make_fixture("slice full\nput a 300000 1\nput b 5000 2\nfinish\nslice inc\nput a 1000 3\nfinish\n");
    Handle r = open_archive(AR_MODE_READONLY);
    lsm_tree *dmap = archive_get_lsm(r.get(), 1), *smap = archive_get_lsm(r.get(), 2);
    struct Case {
        uint32_t first, last;
        uint64_t end;        // of the one visible extent, 0: none
        uint32_t slice;      // that wrote it
        size_t hidden;
    } cases[] = {
        {0, 1, 300000, 1, 0},  // slice 1's view
        {0, 2, 1000, 2, 1},    // slice 2's: slice 1's extent hidden
        {2, 2, 1000, 2, 0},    // slice 2's changes
        {1, 1, 300000, 1, 0},
    };
    for (const Case &c : cases) {
        lsm_dmap_iter it;
        ASSERT_EQ(lsm_dmap_iter_init(dmap, &it, 1, c.first, c.last), 0);
        Hidden h;
        it.invisible_cb = note_hidden;
        it.cb_ctx = &h;
        std::vector<lsm_dmap_ext> seen;
        int rc = lsm_dmap_lookup(&it, 0);
        for (; rc > 0; rc = lsm_dmap_lookup_next(&it)) {
            seen.push_back(it.ext);
            lsm_segment_info g{};
            EXPECT_EQ(lsm_segment_find(smap, it.info.seg_id, &g), 1);
            EXPECT_LE(uint64_t{lsm_dmap_in_seg_offs(&it.ext, &it.info)} + it.ext.end - it.ext.start, g.raw);
        }
        EXPECT_EQ(rc, 0);
        lsm_dmap_iter_release(&it);
        ASSERT_EQ(seen.size(), 1u) << c.first << ".." << c.last;
        EXPECT_EQ(seen[0].end, c.end);
        EXPECT_EQ(seen[0].slice_id, c.slice);
        ASSERT_EQ(h.extents.size(), c.hidden);
        if (c.hidden) {
            EXPECT_EQ(h.extents[0].first.end, 300000u);
            EXPECT_EQ(h.extents[0].first.slice_id, 1u);
            EXPECT_NE(h.extents[0].second, 0u);
        }
    }
    // The raw walk shows both versions' records; a bad range is refused.
    lsm_dmap_iter it;
    ASSERT_EQ(lsm_dmap_iter_init(dmap, &it, 1, 0, 0), 0);
    int n = 0;
    for (int rc = lsm_dmap_lookup_raw(&it, 1, 0); rc > 0; rc = lsm_dmap_lookup_next(&it))
        n++;
    EXPECT_EQ(n, 2);
    lsm_dmap_iter_release(&it);
    EXPECT_EQ(lsm_dmap_iter_init(dmap, &it, 1, 2, 1), AR_EINVAL);
    EXPECT_EQ(lsm_dmap_iter_init(smap, &it, 1, 0, 1), AR_EINVAL);
}

}  // namespace

namespace {

// The unused-extent map as stored, through its iterator.
std::vector<lsm_umap_ext> unused_extents(archive *a, uint32_t flags, uint64_t first = 0, uint64_t last = ~0ull)
{
    lsm_tree *map = archive_get_lsm(a, 6);
    if (last == ~0ull)
        last = lsm_umap_last_index(map);
    std::vector<lsm_umap_ext> v;
    lsm_umap_iter it;
    EXPECT_EQ(lsm_umap_iter_init_ex(map, &it, first, last, flags), 0);
    int rc = lsm_umap_lookup_ge_in_range(&it, first);
    for (; rc > 0; rc = lsm_umap_lookup_next_in_range(&it))
        v.push_back(it.ext);
    EXPECT_EQ(rc, 0);
    lsm_umap_iter_release(&it);
    return v;
}

// Bytes of the extents neither deallocated nor deleted, and of the
// deallocated ones.
std::pair<uint64_t, uint64_t> sums(const std::vector<lsm_umap_ext> &exts)
{
    uint64_t unused = 0, dealloc = 0;
    for (const auto &e : exts)
        if (e.deallocated)
            dealloc += e.len * 4096;
        else if (!e.deleted)
            unused += e.len * 4096;
    return {unused, dealloc};
}

// Space freed by overwriting an item is held, then reusable and given back
// to the file system (deallocated); space taken again shows as re-used by
// the commit that took it.  The map's sums are the stored counters, and a
// counter that is off stays off across commits.
TEST_F(QuillonArchiveTest, UnusedExtentMapIsTheRecordOfFreeSpace)
{
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "a", pattern(3 << 20, 1));
        ASSERT_EQ(archive_commit(a.get()), 0);
        put(a.get(), "a", pattern(3 << 20, 2));  // frees the first segments
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    uint64_t last = 0;
    {
        Handle r = open_archive(AR_MODE_READONLY);
        last = lsm_umap_last_index(archive_get_lsm(r.get(), 6));
        std::vector<lsm_umap_ext> exts = unused_extents(r.get(), 0);
        ASSERT_FALSE(exts.empty());
        for (const auto &e : exts) {
            EXPECT_LE(e.start + e.len, last);
            EXPECT_EQ(e.deleted, 0);
        }
        const auto [unused, dealloc] = sums(exts);
        EXPECT_GE(dealloc, uint64_t{3 << 20}) << "reusable space is punched where the file can";
        const ar_space_usage u = archive_get_space_usage(r.get());
        EXPECT_EQ(u.unused, unused);
        EXPECT_EQ(u.deallocated, dealloc);
        // A range holds the extents that start in it.
        const lsm_umap_ext &second = exts.size() > 1 ? exts[1] : exts[0];
        std::vector<lsm_umap_ext> tail = unused_extents(r.get(), 0, second.start, last);
        ASSERT_FALSE(tail.empty());
        EXPECT_EQ(tail.front().start, second.start);
        EXPECT_EQ(tail.size(), exts.size() - (exts.size() > 1 ? 1 : 0));
        EXPECT_TRUE(unused_extents(r.get(), 0, last, ~0ull - 1).empty());
    }
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        put(a.get(), "b", pattern(1 << 20, 3));  // into the freed space
        ar_fixture_skew_space(a.get(), 8192, 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    std::vector<lsm_umap_ext> all = unused_extents(r.get(), LSM_UMAP_WITH_DELETED);
    std::vector<lsm_umap_ext> live = unused_extents(r.get(), 0);
    // The last commit, which took the space, is newer than any that freed some.
    uint64_t seq = 0;
    for (const auto &e : all)
        seq = std::max(seq, e.commit_seq);
    uint64_t reused = 0;
    for (const auto &e : all)
        if (e.deleted) {
            EXPECT_EQ(e.commit_seq, seq);
            EXPECT_EQ(e.deallocated, 0);
            reused += e.len * 4096;
        }
    EXPECT_GE(reused, uint64_t{1 << 20});
    EXPECT_EQ(all.size() - live.size(), static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                                           [](auto &e) { return e.deleted; })));
    const auto [unused, dealloc] = sums(live);
    const ar_space_usage u = archive_get_space_usage(r.get());
    EXPECT_EQ(u.unused, unused + 8192);
    EXPECT_EQ(u.deallocated, dealloc);
    {
        // The difference is kept by later commits.
        Handle a = open_archive(AR_MODE_REWRITE);
        put(a.get(), "c", pattern(100000, 4));
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle again = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_space_usage(again.get()).unused, sums(unused_extents(again.get(), 0)).first + 8192);
}

std::vector<std::pair<uint32_t, std::string>> links_of(archive *a, uint64_t id, uint32_t first, uint32_t last)
{
    std::vector<std::pair<uint32_t, std::string>> v;
    lsm_nlink_iter it;
    EXPECT_EQ(lsm_nlink_map_iter_init(archive_get_lsm(a, 3), &it), 0);
    int rc = lsm_nlink_map_lookup(&it, id, first, last);
    for (; rc > 0; rc = lsm_nlink_map_lookup_next(&it)) {
        EXPECT_EQ(it.link.item_id, id);
        v.emplace_back(it.link.slice_id, std::string(it.link.name, it.link.name_len));
    }
    EXPECT_EQ(rc, 0);
    lsm_nlink_map_iter_release(&it);
    return v;
}

// The names of one item by slice, the newest slice first.
TEST_F(QuillonArchiveTest, NlinkLookupGivesAnItemsNamesNewestSliceFirst)
{
    make_fixture("slice full\nput y 100 1\nput x 100 2\nlink x-l x\nfinish\nslice inc\nlink x-m x\nfinish\n");
    Handle r = open_archive(AR_MODE_READONLY);
    ar_item_info info;
    ar_item_info_init(&info);
    ar_name n = nm("x");
    ASSERT_EQ(archive_item_query_info(r.get(), &n, AR_SLICE_LAST, &info), 0);
    const uint64_t id = info.item_id;
    ar_item_info_free(&info);
    using L = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ(links_of(r.get(), id, 2, 2), (L{{2, "x-m"}}));
    EXPECT_EQ(links_of(r.get(), id, 1, 1), (L{{1, "x"}, {1, "x-l"}}));
    EXPECT_EQ(links_of(r.get(), id, 0, 2), (L{{2, "x-m"}, {1, "x"}, {1, "x-l"}}));
    EXPECT_TRUE(links_of(r.get(), id + 100, 0, 2).empty());
    lsm_nlink_iter it;
    EXPECT_EQ(lsm_nlink_map_iter_init(archive_get_lsm(r.get(), 6), &it), AR_EINVAL) << "not the link map";
}

}  // namespace

namespace {

// A version's notary item id is kept with it and shows in the item and
// stream info of the views that see that version; a newer version starts
// without.
TEST_F(QuillonArchiveTest, NotaryItemIdStaysWithItsVersion)
{
    make_fixture("slice full\nput x 100 1\nput y 100 2\nnotary x 77\nfinish\nslice inc\nput z 10 3\nfinish\n"
                 "slice inc\nput x 50 4\nfinish\n");
    Handle r = open_archive(AR_MODE_READONLY);
    struct want {
        const char *name;
        uint32_t slice;
        uint64_t notary;
    };
    for (const want &w : {want{"x", 1, 77}, want{"x", 2, 77}, want{"x", 3, 0}, want{"y", 1, 0}}) {
        SCOPED_TRACE(std::string(w.name) + " in slice " + std::to_string(w.slice));
        ar_item_info info;
        ar_item_info_init(&info);
        ar_name n = nm(w.name);
        ASSERT_EQ(archive_item_query_info(r.get(), &n, w.slice, &info), 0);
        EXPECT_EQ(info.notary_item_id, w.notary);
        ar_item_info_free(&info);
        ar_item *it = nullptr;
        ASSERT_EQ(archive_item_query(r.get(), &n, w.slice, &it), 1);
        const ar_stream_info *si = archive_item_get_stream_info(it, 0);
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->notary_item_id, w.notary);
        archive_item_close(it);
    }
}

}  // namespace

// Page walks of the index trees for the debugging dumps.  A level is one run:
// its leaves, then its directory pages bottom up, the root last.  The walk
// follows the directory entries from a root and trusts none of them: every
// page named must lie in its place in the run and is visited once.
#include <cstddef>

#include "archive_engine.hpp"

using namespace qln;

namespace {

// By tree (not by position in the dumps' order).
constexpr const char *kShortNames[kTrees] = {"nidx", "dmap", "smap", "lmap",  "stmap",
                                             "ddmap", "umap", "spare", "ntmap", "nmap"};

static_assert(LSM_MAX_LEVEL == LSM_FIRST_LEVEL + kMaxLevels - 1, "level numbers cover the levels a tree keeps");
static_assert(LSM_PAGE_LEAF == kKindLeaf && LSM_PAGE_DIR == kKindDir && LSM_PAGE_CONT == kLeafCont, "page kinds");
static_assert(sizeof(lsm_level) == 16 && offsetof(lsm_level, nr_dirs) == 8, "level record layout");
static_assert(sizeof(lsm_page) == 24 && offsetof(lsm_page, npages) == 8 && offsetof(lsm_page, size) == 12 &&
                  offsetof(lsm_page, kind) == 16 && offsetof(lsm_page, depth) == 18 && offsetof(lsm_page, used) == 20,
              "page record layout");
static_assert(sizeof(lsm_golomb_ext) == 16 && offsetof(lsm_golomb_ext, npages) == 8, "golomb extent layout");

// Directory payload: u16 depth, u16 entry count, u32 zero, then entries of
// u64 page, u8 key length and a 32-byte key prefix.
constexpr uint32_t kDirHead = 8;
constexpr uint32_t kDirEntry = 8 + 1 + 32;
constexpr uint32_t kDirFan = (kPayload - kDirHead) / kDirEntry;
// Three depths already cover more leaves than the index may hold.
constexpr uint16_t kMaxDepth = 8;

uint32_t tree_tag(int tree, uint64_t seq)
{
    return static_cast<uint32_t>(tree) << 24 | static_cast<uint32_t>(seq & 0xFFFFFF);
}

class PageWalk {
public:
    PageWalk(lsm_tree *t, const Level &lv, lsm_page_cb cb, void *ctx)
        : a_(t->a), tree_(t->index), lv_(lv), cb_(cb), ctx_(ctx), seen_(lv.pages())
    {
    }

    int run(uint64_t root)
    {
        if (root == LSM_ROOT_NONE)
            return 0;
        if (root < lv_.first || root - lv_.first >= lv_.pages())
            return AR_EINVAL;
        int rc = is_leaf(root) ? leaves(root, 1) : dir(root, -1);
        if (!rc && root == lv_.root && visited_ != lv_.pages())
            return fail(a_, AR_EINCONSISTENT, "read", "%s run at page %llu: %llu of its %llu pages are not reachable",
                        kTreeNames[tree_], static_cast<unsigned long long>(lv_.first),
                        static_cast<unsigned long long>(lv_.pages() - visited_),
                        static_cast<unsigned long long>(lv_.pages()));
        return rc;
    }

private:
    bool is_leaf(uint64_t page) const { return page - lv_.first < lv_.leaves; }

    int damaged(uint64_t page)
    {
        return fail(a_, AR_EINCONSISTENT, "read", "%s page %llu is damaged", kTreeNames[tree_],
                    static_cast<unsigned long long>(page));
    }

    // Marks the page visited and checks it as stored; a page met twice is
    // named by two entries.
    int check(uint64_t page, const uint8_t *pg, PageKind kind)
    {
        std::vector<bool>::reference seen = seen_[page - lv_.first];
        if (seen)
            return damaged(page);
        seen = true;
        visited_++;
        PageHdr ph;
        std::memcpy(&ph, pg, sizeof ph);
        if ((!page_check(pg, kind) || ph.tag != tree_tag(tree_, lv_.seq)) && !a_->ignore_crc)
            return damaged(page);
        return 0;
    }

    int report(uint64_t page, const uint8_t *pg, uint16_t depth)
    {
        PageHdr ph;
        std::memcpy(&ph, pg, sizeof ph);
        lsm_page rec{};
        rec.offs = page;
        rec.npages = 1;
        rec.size = kPage;
        rec.kind = ph.kind;
        rec.flags = ph.flags;
        rec.depth = depth;
        rec.used = static_cast<uint16_t>(std::min<uint32_t>(ph.payload_len, kPayload));
        return cb_(&rec, ctx_);
    }

    // n leaves from first, which the caller placed among the leaves.
    int leaves(uint64_t first, uint32_t n)
    {
        std::vector<uint8_t> buf(size_t{n} * kPage);
        if (int rc = io_read_pages(a_, buf.data(), n, first))
            return rc;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *pg = buf.data() + size_t{i} * kPage;
            if (int rc = check(first + i, pg, kKindLeaf))
                return rc;
            if (int rc = report(first + i, pg, 0))
                return rc;
        }
        return 0;
    }

    // A directory page among the directory pages, at want_depth unless that is -1.
    int dir(uint64_t page, int want_depth)
    {
        if (int rc = check_cancel(a_))
            return rc;
        std::vector<uint8_t> pg(kPage);
        if (int rc = io_read_pages(a_, pg.data(), 1, page))
            return rc;
        uint16_t depth, cnt;
        std::memcpy(&depth, pg.data() + kPageHdr, 2);
        std::memcpy(&cnt, pg.data() + kPageHdr + 2, 2);
        if (int rc = check(page, pg.data(), kKindDir))
            return rc;
        if (depth > kMaxDepth || (want_depth >= 0 && depth != want_depth) || cnt == 0 || cnt > kDirFan)
            return damaged(page);
        std::vector<uint64_t> below(cnt);
        for (uint16_t i = 0; i < cnt; i++) {
            std::memcpy(&below[i], pg.data() + kPageHdr + kDirHead + size_t{i} * kDirEntry, 8);
            if (below[i] < lv_.first || below[i] - lv_.first >= lv_.pages() || is_leaf(below[i]) != (depth == 0))
                return damaged(page);
        }
        if (int rc = report(page, pg.data(), depth))
            return rc;
        pg = {};
        for (uint16_t i = 0; i < cnt;) {
            if (depth) {
                if (int rc = dir(below[i++], depth - 1))
                    return rc;
                continue;
            }
            // Leaves a directory names in a row are read at once.
            uint16_t n = 1;
            while (i + n < cnt && below[i + n] == below[i] + n)
                n++;
            if (int rc = leaves(below[i], n))
                return rc;
            i = static_cast<uint16_t>(i + n);
        }
        return 0;
    }

    archive *a_;
    int tree_;
    const Level lv_;  // a copy: a callback may commit and move the levels
    lsm_page_cb cb_;
    void *ctx_;
    std::vector<bool> seen_;  // by page of the run
    uint64_t visited_ = 0;
};

// The stored level of that number (nullptr for a level the tree does not
// store), or a code.
int find_level(lsm_tree *t, unsigned level, const Level **out)
{
    if (!t)
        return AR_EINVAL;
    if (int rc = check_open(t->a))
        return rc;
    if (level < LSM_FIRST_LEVEL || level > LSM_MAX_LEVEL)
        return AR_EINVAL;
    const auto &levels = t->a->trees[static_cast<size_t>(t->index)].levels;
    size_t i = level - LSM_FIRST_LEVEL;
    *out = i < levels.size() ? &levels[i] : nullptr;
    return 0;
}

}  // namespace

extern "C" {

lsm_tree *archive_get_lsm(archive *a, unsigned index)
{
    if (!a || !a->opened || a->locked || index >= kTrees)
        return nullptr;
    a->lsm[index] = {a, lsm_tree_index(index)};
    return &a->lsm[index];
}

const char *lsm_get_name(const lsm_tree *t)
{
    return t ? kShortNames[t->index] : "";
}

unsigned lsm_get_nr_levels(const lsm_tree *t)
{
    if (!t || !t->a->opened)
        return 0;
    return LSM_FIRST_LEVEL + static_cast<unsigned>(t->a->trees[static_cast<size_t>(t->index)].levels.size());
}

int lsm_get_level(lsm_tree *t, unsigned level, lsm_level *out)
{
    const Level *lv = nullptr;
    if (int rc = find_level(t, level, &lv))
        return rc;
    if (!out)
        return AR_EINVAL;
    *out = lv ? lsm_level{lv->root, lv->dirs} : lsm_level{LSM_ROOT_NONE, 0};
    return 0;
}

int lsm_visit_pgs(lsm_tree *t, unsigned level, uint64_t root, lsm_page_cb cb, void *ctx)
{
    const Level *lv = nullptr;
    if (int rc = find_level(t, level, &lv))
        return rc;
    if (!cb)
        return AR_EINVAL;
    if (!lv)
        return root == LSM_ROOT_NONE ? 0 : AR_EINVAL;
    return PageWalk(t, *lv, cb, ctx).run(root);
}

int lsm_visit_golomb(lsm_tree *t, unsigned level, lsm_golomb_cb cb, void *ctx)
{
    (void)ctx;
    const Level *lv = nullptr;
    if (int rc = find_level(t, level, &lv))
        return rc;
    return cb ? 0 : AR_EINVAL;  // no level holds golomb-coded extents
}

}  // extern "C"

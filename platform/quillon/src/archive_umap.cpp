// The unused-extent map and the links of one item, walked as stored (the
// last commit's records, never the state in memory).  Every record is
// checked before it is used: one that does not fit its layout is an
// inconsistency of the tree.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ar_dumps.h"
#include "archive_engine.hpp"

using namespace qln;

namespace {

uint64_t be_at(std::string_view k, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | static_cast<uint8_t>(k[at + i]);
    return v;
}

bool is_umap(const lsm_tree *t)
{
    return t && t->a && t->index == kTreeUnused;
}

// One extent record: key = big-endian first page; value = u64 page count,
// u64 commit, u8 flags (a version 4 map has no flags).
bool decode_umap(std::string_view k, std::string_view v, lsm_umap_ext &out)
{
    if (k.size() != 8 || (v.size() != 17 && v.size() != 16))
        return false;
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    out = lsm_umap_ext{};
    out.start = be_at(k, 0, 8);
    out.len = r.u64();
    out.commit_seq = r.u64();
    const uint8_t flags = v.size() == 17 ? r.u8() : 0;
    out.deleted = (flags & kUmapDeleted) != 0;
    out.deallocated = (flags & kUmapDealloc) != 0;
    return r.ok() && out.len && out.start + out.len > out.start && !(flags & ~(kUmapDeleted | kUmapDealloc));
}

struct UmapCursor {
    lsm_tree *map;
    std::vector<lsm_umap_ext> exts;
    size_t pos = 0;
};

int umap_step(lsm_umap_iter *it)
{
    auto *c = static_cast<UmapCursor *>(it->priv);
    if (c->pos >= c->exts.size())
        return 0;
    it->ext = c->exts[c->pos++];
    return 1;
}

struct NlinkCursor {
    struct Link {
        uint32_t slice;
        std::string name;
    };
    lsm_tree *map;
    uint64_t item_id = 0;
    std::vector<Link> links;
    size_t pos = 0;
};

int nlink_step(lsm_nlink_iter *it)
{
    auto *c = static_cast<NlinkCursor *>(it->priv);
    if (c->pos >= c->links.size())
        return 0;
    const auto &l = c->links[c->pos++];
    it->link = lsm_link_key{c->item_id, l.slice, static_cast<uint32_t>(l.name.size()), l.name.data()};
    return 1;
}

}  // namespace

extern "C" {

uint64_t lsm_umap_last_index(lsm_tree *map)
{
    if (!is_umap(map) || check_open(map->a))
        return 0;
    // A read that fails gives no bound: the walk it bounds, over the map
    // itself, meets the failure where it reads.
    std::optional<std::string> rec;
    if (tree_get(map->a, kTreeUnused, kUmapSummary, rec))
        return UINT64_MAX;
    if (rec && rec->size() == 24) {
        Reader r(reinterpret_cast<const uint8_t *>(rec->data()), rec->size());
        return r.u64();
    }
    // A map of the older layout holds no summary: its extents bound it.
    uint64_t last = 0;
    if (scan_tree(map->a, kTreeUnused, [&](std::string_view k, std::optional<std::string_view> v) {
            lsm_umap_ext e;
            if (v && decode_umap(k, *v, e))
                last = std::max(last, e.start + e.len);
        }))
        return UINT64_MAX;
    return last;
}

int lsm_umap_iter_init_ex(lsm_tree *map, lsm_umap_iter *it, uint64_t first, uint64_t last, uint32_t flags)
{
    if (!it)
        return AR_EINVAL;
    *it = lsm_umap_iter{};
    if (!is_umap(map) || (flags & ~LSM_UMAP_WITH_DELETED))
        return AR_EINVAL;
    if (int rc = check_open(map->a))
        return rc;
    it->first = first;
    it->last = last;
    it->flags = flags;
    it->priv = new UmapCursor{map, {}, 0};
    return 0;
}

int lsm_umap_lookup_ge_in_range(lsm_umap_iter *it, uint64_t page)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    auto *c = static_cast<UmapCursor *>(it->priv);
    c->exts.clear();
    c->pos = 0;
    const uint64_t from = std::max(page, it->first);
    // The map is small (it is held whole in memory at open): the range's
    // extents are gathered at once.
    bool bad = false;
    int rc = scan_tree(c->map->a, kTreeUnused, [&](std::string_view k, std::optional<std::string_view> v) {
        if (bad || !v || k == kUmapSummary)
            return;
        lsm_umap_ext e;
        if (!decode_umap(k, *v, e)) {
            bad = true;
            return;
        }
        if (e.start >= from && e.start < it->last && (!e.deleted || (it->flags & LSM_UMAP_WITH_DELETED)))
            c->exts.push_back(e);
    });
    if (rc)
        return rc;
    if (bad)
        return fail(c->map->a, AR_EINCONSISTENT, "read", "record of the unused-extent map is damaged");
    return umap_step(it);
}

int lsm_umap_lookup_next_in_range(lsm_umap_iter *it)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    return umap_step(it);
}

void lsm_umap_iter_release(lsm_umap_iter *it)
{
    if (!it)
        return;
    delete static_cast<UmapCursor *>(it->priv);
    *it = lsm_umap_iter{};
}

int lsm_nlink_map_iter_init(lsm_tree *map, lsm_nlink_iter *it)
{
    if (!it)
        return AR_EINVAL;
    *it = lsm_nlink_iter{};
    if (!map || !map->a || map->index != kTreeLink)
        return AR_EINVAL;
    if (int rc = check_open(map->a))
        return rc;
    it->priv = new NlinkCursor{map, 0, {}, 0};
    return 0;
}

int lsm_nlink_map_lookup(lsm_nlink_iter *it, uint64_t item_id, uint32_t first_slice, uint32_t last_slice)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    auto *c = static_cast<NlinkCursor *>(it->priv);
    c->item_id = item_id;
    c->links.clear();
    c->pos = 0;
    bool bad = false;
    // An item has a few names: its links are gathered and put newest first.
    int rc = scan_prefix(c->map->a, kTreeLink, item_key(item_id),
                         [&](std::string_view k, std::optional<std::string_view> v) {
                             if (bad || !v)
                                 return;
                             if (k.size() < kLinkKey || !v->empty()) {
                                 bad = true;
                                 return;
                             }
                             const auto slice = static_cast<uint32_t>(be_at(k, 8, 4));
                             if (slice >= first_slice && slice <= last_slice)
                                 c->links.push_back({slice, std::string(k.substr(kLinkKey))});
                         });
    if (rc)
        return rc;
    if (bad)
        return fail(c->map->a, AR_EINCONSISTENT, "read", "record of the link map is damaged");
    std::stable_sort(c->links.begin(), c->links.end(),
                     [](const NlinkCursor::Link &x, const NlinkCursor::Link &y) { return x.slice > y.slice; });
    return nlink_step(it);
}

int lsm_nlink_map_lookup_next(lsm_nlink_iter *it)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    return nlink_step(it);
}

void lsm_nlink_map_iter_release(lsm_nlink_iter *it)
{
    if (!it)
        return;
    delete static_cast<NlinkCursor *>(it->priv);
    *it = lsm_nlink_iter{};
}

}  // extern "C"

// Names, segments, links and dedup entries in memory: read from their trees'
// pages when first used and dropped again when clean, so that memory follows
// what is in use and what changed since the last commit rather than the
// archive.  A walk over all of them reads the whole tree once.
#include "archive_engine.hpp"

namespace qln {

namespace {

// Clean names and segments held before they are dropped again.
constexpr size_t kNamesHeld = 4096;
constexpr size_t kSegsHeld = 4096;

int damaged_name(archive *a)
{
    return fail(a, AR_EINCONSISTENT, "read", "record of a name is damaged");
}

int damaged_segment(archive *a, uint64_t id)
{
    return fail(a, AR_EINCONSISTENT, "read", "record of segment %llu is damaged", static_cast<unsigned long long>(id));
}

}  // namespace

std::string link_key(uint64_t id, uint32_t slice, std::string_view name)
{
    std::string k = item_key(id);
    for (int i = 3; i >= 0; i--)
        k.push_back(static_cast<char>(slice >> (8 * i) & 0xFF));
    k.append(name);
    return k;
}

State::NameMap::iterator name_entry(archive *a, const std::string &name, bool create, int *err, bool *made)
{
    auto &names = a->st.names;
    if (made)
        *made = false;
    if (auto it = names.find(name); it != names.end())
        return it;
    if (!a->names_all) {
        std::optional<std::string> rec;
        int rc = tree_get(a, kTreeName, name, rec);
        if (!rc && rec) {
            std::map<uint32_t, NameVer> vers;
            if (decode_name(*rec, a->st, vers))
                return names.emplace(name, std::move(vers)).first;
            rc = damaged_name(a);
        }
        if (rc) {
            if (err)
                *err = rc;
            return names.end();
        }
    }
    if (!create)
        return names.end();
    if (made)
        *made = true;
    return names.try_emplace(name).first;
}

int stored_name_versions(archive *a, const std::string &name, std::map<uint32_t, NameVer> &out)
{
    if (auto it = a->stored_names.find(name); it != a->stored_names.end()) {
        out = it->second;
        return 0;
    }
    std::optional<std::string> rec;
    if (int rc = tree_get(a, kTreeName, name, rec))
        return rc;
    if (rec && !decode_name(*rec, a->st, out))
        return fail(a, AR_EINCONSISTENT, "commit", "record of a name is damaged");
    return 0;
}

int load_all_names(archive *a)
{
    if (a->names_all)
        return 0;
    bool bad = false;
    int rc = scan_tree(a, kTreeName, [&](std::string_view k, std::optional<std::string_view> v) {
        std::string name(k);
        if (bad || a->st.names.count(name))
            return;  // the one in memory is newer
        std::map<uint32_t, NameVer> vers;
        if (!decode_name(*v, a->st, vers))
            bad = true;
        else
            a->st.names.emplace(std::move(name), std::move(vers));
    });
    if (rc || bad)
        return rc ? rc : damaged_name(a);
    a->names_all = true;
    return 0;
}

Segment *seg_find(archive *a, uint64_t id, int *err)
{
    auto &segs = a->st.segs;
    if (auto it = segs.find(id); it != segs.end())
        return &it->second;
    if (a->segs_all || !id || id >= a->st.next_seg_id || a->dirty_segs.count(id))
        return nullptr;
    std::optional<std::string> rec;
    int rc = tree_get(a, kTreeSegment, item_key(id), rec);
    Segment g;
    if (!rc && rec && !decode_segment(a, item_key(id), *rec, g))
        rc = damaged_segment(a, id);
    if (rc && err && !*err)
        *err = rc;
    if (rc || !rec)
        return nullptr;
    return &segs.emplace(id, g).first->second;
}

namespace {

// Whether one walk over the records from the first to the last of these
// sorted ids costs less than a lookup each: a walk costs every record
// between them, a lookup about a page of records.
bool walk_pays(const std::vector<uint64_t> &ids)
{
    constexpr uint64_t kMinIds = 8, kPerLookup = 16;
    return ids.size() >= kMinIds && ids.back() - ids.front() < kPerLookup * ids.size();
}

}  // namespace

void seg_load(archive *a, std::vector<uint64_t> ids)
{
    if (a->segs_all)
        return;
    std::erase_if(ids, [a](uint64_t id) {
        return !id || id >= a->st.next_seg_id || a->st.segs.count(id) || a->dirty_segs.count(id);
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!walk_pays(ids))
        return;
    std::vector<bool> seen(ids.size());
    visit_range(a, kTreeSegment, item_key(ids.front()), item_key(ids.back()),
                [&](std::string_view k, std::optional<std::string_view> v) {
                    auto it = std::lower_bound(ids.begin(), ids.end(), key_id(k));
                    if (it == ids.end() || *it != key_id(k) || seen[static_cast<size_t>(it - ids.begin())])
                        return;
                    seen[static_cast<size_t>(it - ids.begin())] = true;
                    Segment g;
                    // A damaged record is left to seg_find, which reports it.
                    if (v && decode_segment(a, k, *v, g))
                        a->st.segs.emplace(*it, g);
                });
}

int stored_seg_records(archive *a, const std::vector<uint64_t> &ids,
                       const std::function<int(uint64_t, const std::optional<std::string> &)> &fn)
{
    std::optional<std::string> rec;
    if (!walk_pays(ids)) {
        for (uint64_t id : ids) {
            if (int rc = tree_get(a, kTreeSegment, item_key(id), rec))
                return rc;
            if (int rc = fn(id, rec))
                return rc;
        }
        return 0;
    }
    std::vector<std::optional<std::string>> recs(ids.size());
    if (int rc = visit_range(a, kTreeSegment, item_key(ids.front()), item_key(ids.back()),
                             [&](std::string_view k, std::optional<std::string_view> v) {
                                 auto it = std::lower_bound(ids.begin(), ids.end(), key_id(k));
                                 if (it != ids.end() && *it == key_id(k) && v)
                                     recs[static_cast<size_t>(it - ids.begin())] = std::string(*v);
                             }))
        return rc;
    for (size_t i = 0; i < ids.size(); i++)
        if (int rc = fn(ids[i], recs[i]))
            return rc;
    return 0;
}

int load_all_segs(archive *a)
{
    if (a->segs_all)
        return 0;
    uint64_t bad = 0;
    int rc = scan_tree(a, kTreeSegment, [&](std::string_view k, std::optional<std::string_view> v) {
        uint64_t id = key_id(k);
        if (bad || a->st.segs.count(id) || a->dirty_segs.count(id))
            return;  // in memory, or gone since the last commit
        Segment g;
        if (!decode_segment(a, k, *v, g))
            bad = id ? id : 1;
        else
            a->st.segs.emplace(id, g);
    });
    if (rc || bad)
        return rc ? rc : damaged_segment(a, bad);
    a->segs_all = true;
    return 0;
}

std::string dedup_key(const uint8_t *sha, uint64_t seg)
{
    std::string k(reinterpret_cast<const char *>(sha), kDedupShort);
    for (int i = 3; i >= 0; i--)
        k.push_back(static_cast<char>(seg >> (8 * i)));
    return k;
}

namespace {

uint32_t be32_at(std::string_view v, size_t at)
{
    uint32_t x = 0;
    for (size_t i = at; i < at + 4; i++)
        x = x << 8 | static_cast<uint8_t>(v[i]);
    return x;
}

// Calls fn with the value of each entry of the short hash, changes since
// the last commit first, until fn returns true or a read fails (*err: the
// failure of this scan or of fn's own lookups).
template <class Fn>
void dedup_scan(archive *a, const uint8_t *sha, int *err, Fn fn)
{
    *err = 0;
    const std::string prefix(reinterpret_cast<const char *>(sha), kDedupShort);
    auto &mem = a->st.dedup_map;
    for (auto it = mem.lower_bound(prefix); it != mem.end() && it->first.compare(0, kDedupShort, prefix) == 0; ++it)
        if (!it->second.empty() && (fn(std::string_view(it->second)) || *err))
            return;
    if (a->maps_in_memory)
        return;
    if (a->format_version < kFormatNameMap) {
        // Keyed by the whole hash before.
        std::optional<std::string> rec;
        if (!(*err = tree_get(a, kTreeDedup, sha1_key(sha), rec)) && rec)
            fn(std::string_view(*rec));
        return;
    }
    bool done = false;
    if (int rc = scan_prefix(a, kTreeDedup, prefix, [&](std::string_view k, std::optional<std::string_view> v) {
            if (!done && !*err && v && !mem.count(std::string(k)))
                done = fn(*v);
        }))
        *err = rc;
}

// A whole segment's entry: the segment, when its record carries the hash.
const Segment *whole_segment(archive *a, std::string_view v, const uint8_t *sha, int *err)
{
    if (v.size() != 8)
        return nullptr;
    const uint64_t id = key_id(v);
    const Segment *g = id ? seg_find(a, id, err) : nullptr;
    return g && std::memcmp(g->sha1.data(), sha, 20) == 0 ? g : nullptr;
}

}  // namespace

uint64_t dedup_find(archive *a, const uint8_t *sha, int *err)
{
    // Of the segments of the same short hash, the first whose whole hash is it.
    uint64_t found = 0;
    dedup_scan(a, sha, err, [&](std::string_view v) {
        found = whole_segment(a, v, sha, err) ? key_id(v) : 0;
        return found != 0;
    });
    return *err ? 0 : found;
}

DedupHit dedup_find_chunk(archive *a, const uint8_t *sha, uint32_t len, int *err)
{
    DedupHit hit;
    dedup_scan(a, sha, err, [&](std::string_view v) {
        if (v.size() == 8) {
            if (const Segment *g = whole_segment(a, v, sha, err); g && g->raw == len)
                hit = {key_id(v), 0};
            return hit.seg != 0;
        }
        if (v.size() != kDedupChunkValue || be32_at(v, 12) != len || std::memcmp(v.data() + 16, sha, 20) != 0)
            return false;
        // The segment may be gone since (its chunks' entries stay), or be
        // the shared segment still being filled.
        const uint64_t id = key_id(v.substr(0, 8));
        const uint32_t off = be32_at(v, 8);
        const Segment *g = id && id != a->pack_seg ? seg_find(a, id, err) : nullptr;
        const uint64_t size = id && id == a->pack_seg ? a->pack.size() : g ? g->raw : 0;
        if (uint64_t{off} + len <= size)
            hit = {id, off};
        return hit.seg != 0;
    });
    return *err ? DedupHit{} : hit;
}

void dedup_add(archive *a, const uint8_t *sha, uint64_t seg)
{
    a->st.dedup_map[dedup_key(sha, seg)] = item_key(seg);
}

void dedup_add_chunk(archive *a, const uint8_t *sha, uint64_t seg, uint32_t off, uint32_t len)
{
    StrWriter w;
    w.put(item_key(seg).data(), 8);
    for (uint32_t x : {off, len})
        for (int i = 3; i >= 0; i--)
            w.u8(static_cast<uint8_t>(x >> (8 * i)));
    w.put(sha, 20);
    a->st.dedup_map[dedup_key(sha, seg)] = std::move(w.out);
}

void dedup_drop(archive *a, const uint8_t *sha, uint64_t seg)
{
    a->st.dedup_map[dedup_key(sha, seg)].clear();
}

int load_dedup_chunks(archive *a)
{
    if (a->maps_in_memory || a->format_version < kFormatNameMap)
        return 0;
    auto &mem = a->st.dedup_map;
    std::vector<std::pair<std::string, std::string>> chunks;
    int rc = scan_tree(a, kTreeDedup, [&](std::string_view k, std::optional<std::string_view> v) {
        if (v && v->size() == kDedupChunkValue && !mem.count(std::string(k)))
            chunks.emplace_back(k, *v);
    });
    if (rc)
        return rc;
    for (auto &[k, v] : chunks) {
        int err = 0;
        const bool live = seg_find(a, key_id(std::string_view(v).substr(0, 8)), &err);
        if (err)
            return err;
        if (live)
            mem.emplace(std::move(k), std::move(v));
    }
    return 0;
}

void add_link(State &st, uint64_t id, const std::string &name)
{
    auto [b, e] = st.links.equal_range(id);
    for (auto it = b; it != e; ++it)
        if (it->second == name)
            return;
    st.links.emplace_hint(e, id, name);
}

int link_names(archive *a, uint64_t id, std::vector<std::string> &out)
{
    out.clear();
    auto [b, e] = a->st.links.equal_range(id);
    for (auto it = b; it != e; ++it)
        out.push_back(it->second);
    if (!a->maps_in_memory && id < a->stored_next_item) {
        std::string prefix = item_key(id);
        if (int rc = scan_prefix(a, kTreeLink, prefix, [&](std::string_view k, std::optional<std::string_view>) {
                if (k.size() >= kLinkKey)
                    out.emplace_back(k.substr(kLinkKey));
            }))
            return rc;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return 0;
}

void derive_links_and_dedup(State &st)
{
    for (auto &[name, vers] : st.names)
        for (auto &[sl, v] : vers)
            add_link(st, v.item_id, name);
    // Of equal data the oldest segment is found.
    std::set<std::array<uint8_t, 20>> seen;
    for (auto &[id, g] : st.segs)
        if (g.sha1 != std::array<uint8_t, 20>{} && seen.insert(g.sha1).second)
            st.dedup_map.emplace(dedup_key(g.sha1.data(), id), item_key(id));
}

void trim_maps(archive *a)
{
    // A tree written whole at the next commit is written from memory.
    if (a->maps_in_memory || a->all_dirty)
        return;
    if (a->st.names.size() > kNamesHeld + a->dirty_names.size()) {
        // Changed names stay (dirty_names points at them).
        fold_dirty_names(a);
        auto &d = a->dirty_names;
        size_t di = 0;
        for (auto it = a->st.names.begin(); it != a->st.names.end();) {
            while (di < d.size() && d[di]->first < it->first)
                di++;
            if (di < d.size() && d[di] == it)
                ++it;
            else
                it = a->st.names.erase(it);
        }
        a->names_all = false;
    }
    // A page map that did not read is answered from every segment.
    if (a->st.segs.size() > kSegsHeld + a->dirty_segs.size() && a->spare_damage.empty()) {
        for (auto it = a->st.segs.begin(); it != a->st.segs.end();)
            if (a->dirty_segs.count(it->first) || a->st.unref_segs.count(it->first) || it->first == a->pack_seg)
                ++it;
            else
                it = a->st.segs.erase(it);
        a->segs_all = false;
    }
}

}  // namespace qln

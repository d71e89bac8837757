// Index trees: the persisted maps as sorted runs of pages merged like an
// LSM tree.  A commit writes the records that changed as a new run (merging
// it with the newest runs while they are not much larger), so its cost
// follows its changes; pages of runs an older commit still names are only
// freed, never overwritten in place.
#include <algorithm>

#include "archive_engine.hpp"

namespace qln {

const std::string kUmapSummary(8, '\xff');

const char *const kTreeNames[kTrees] = {"name_index", "data_map",   "segment_map", "link_map",   "state_map",
                                        "dedup_map",  "unused_map", "spare_map",   "notary_map", "name_map"};

namespace {

constexpr uint32_t kTableVersion = kFormatVersion;
// Version 5 stores no notary item id in the data map's version records, and
// version 4 also keeps the unused-extent map without flags and summary; both
// are read as they are (the map is written whole at every commit).
constexpr uint32_t kTableVersionTrees = kFormatTrees;
constexpr uint32_t kTableVersionUmapFlags = 5;
// Tables of versions 2 and 3 keep an item's versions as one data map record;
// version 2 also leaves the link and dedup maps empty and keeps no reference
// counts in the segment map.  Their archives are read whole (items, names
// and segments into memory), and the next commit writes every tree anew.
constexpr uint32_t kTableVersionRefs = 3;
constexpr uint32_t kTableVersionOldest = 2;
// State record 3 lacks the running figures, 2 the write sequence too.
constexpr uint32_t kStateVersionFigures = 4;
// A new run is merged into the next older one while it holds at least
// 1/kFanout of that one's records: levels grow geometrically.  Over a
// stream of equal commits a record is rewritten about 3.9 times with 2,
// 5.5 times with 4, for about one level more.
constexpr uint64_t kFanout = 2;
// Directory entry: u64 page, u8 key length, key prefix.
constexpr uint32_t kDirKey = 32;
constexpr uint32_t kDirEntry = 8 + 1 + kDirKey;
constexpr uint32_t kDirHead = 8;  // u16 depth, u16 count, u32 reserved
constexpr uint32_t kDirFan = (kPayload - kDirHead) / kDirEntry;
// Bounds what a hostile table can make us read for one level.
constexpr uint64_t kMaxRunPages = (1ull << 30) / kPage;
constexpr uint64_t kIndexCtx = 1ull << 63;
constexpr uint32_t kNameRecNmap = 1u << 31;

uint32_t tag_of(int tree, uint64_t seq)
{
    return static_cast<uint32_t>(tree) << 24 | static_cast<uint32_t>(seq & 0xFFFFFF);
}

uint64_t ctx_of(int tree, uint64_t seq)
{
    return kIndexCtx | seq << 4 | static_cast<uint64_t>(tree);
}

// ---- records of the state ---------------------------------------------------

void put_slice(StrWriter &w, const SliceRec &s, bool figures)
{
    const ar_slice &r = s.rec;
    w.u8(r.type), w.u8(r.user_type), w.u32(r.features), w.u8(r.deleted), w.u8(r.exported);
    w.u32(r.id), w.u32(r.prev_full), w.u32(r.base_full), w.u64(r.last_segment_id);
    w.put(r.uuid, 16);
    w.u64(r.ctime), w.u64(r.ftime), w.u64(r.user_size), w.u64(r.compr_size), w.u64(r.data_size);
    w.u32(s.parent), w.u8(s.has_comment), w.str(s.comment);
    if (figures)
        w.u32(r.items_added), w.u32(r.items_changed), w.u32(r.items_removed);
}

bool get_slice(Reader &r, SliceRec &s, bool figures)
{
    ar_slice &x = s.rec;
    x.type = r.u8(), x.user_type = r.u8(), x.features = r.u32(), x.deleted = r.u8(), x.exported = r.u8();
    x.id = r.u32(), x.prev_full = r.u32(), x.base_full = r.u32(), x.last_segment_id = r.u64();
    r.get(x.uuid, 16);
    x.ctime = r.u64(), x.ftime = r.u64(), x.user_size = r.u64(), x.compr_size = r.u64(), x.data_size = r.u64();
    s.parent = r.u32(), s.has_comment = r.u8(), s.comment = r.str(1024);
    if (figures)
        x.items_added = r.u32(), x.items_changed = r.u32(), x.items_removed = r.u32();
    return r.ok() && x.type >= 1 && x.type <= 3;
}

std::string encode_misc(const State &st)
{
    StrWriter w;
    // Figures not counted yet are not stored: the record stays as before them.
    const bool figures = st.figures_known;
    w.u32(figures ? kStateVersion : kStateVersionFigures - 1);
    for (auto &m : st.meta)
        w.str(m);
    w.u32(st.next_slice_id), w.u64(st.next_item_id), w.u64(st.next_seg_id), w.u32(st.current), w.u32(st.volumes);
    w.u8(st.chain_break), w.u8(st.compr), w.u8(st.dedup);
    w.u32(st.hash_width), w.u32(st.hash_step), w.u32(st.hash_bits);
    w.u32(static_cast<uint32_t>(st.slices.size()));
    for (auto &[id, s] : st.slices)
        put_slice(w, s, figures);
    w.u64(st.next_wr_seq);
    if (figures)
        w.u64(st.totals.user), w.u64(st.totals.data_pages), w.u64(st.totals.compressed);
    return std::move(w.out);
}

void put_segment_v6(StrWriter &w, const Segment &g)
{
    w.u64(g.page), w.u32(g.npages), w.u32(g.stored), w.u32(g.raw), w.u8(g.flags), w.u32(g.slice);
    w.put(g.sha1.data(), 20);
    w.u64(g.refs);
}

void put_segment(StrWriter &w, const Segment &g)
{
    put_segment_v6(w, g);
    w.u8(g.cache_level);
}

void put_segment_for(const archive *a, StrWriter &w, const Segment &g)
{
    if (a->write_version >= kFormatNameMap)
        put_segment(w, g);
    else
        put_segment_v6(w, g);
}

// A name's versions as tables before the name map by slice keep them.
void put_versions_v6(StrWriter &w, const std::map<uint32_t, NameVer> &vers)
{
    w.u32(static_cast<uint32_t>(vers.size()));
    for (auto &[sl, v] : vers)
        w.u32(sl), w.u64(v.item_id), w.u8(v.deleted);
}

// With the flags and type of each version's name map record: the count
// carries kNameRecNmap so that both layouts read from one tree.
void put_versions(StrWriter &w, const std::map<uint32_t, NameVer> &vers)
{
    w.u32(static_cast<uint32_t>(vers.size()) | kNameRecNmap);
    for (auto &[sl, v] : vers)
        w.u32(sl), w.u64(v.item_id), w.u8(v.deleted), w.u8(v.nm_stored), w.u16(v.nm_flags), w.u8(v.nm_type);
}

void put_versions_for(const archive *a, StrWriter &w, const std::map<uint32_t, NameVer> &vers)
{
    if (a->write_version >= kFormatNameMap)
        put_versions(w, vers);
    else
        put_versions_v6(w, vers);
}

// An item's versions as one record of the previous table version.
void put_item_v3(StrWriter &w, const Versions &vers)
{
    w.u32(static_cast<uint32_t>(vers.size()));
    for (auto &[sl, c] : vers) {
        w.u32(sl), w.u8(c.type), w.u8(c.complete), w.u8(c.has_uval), w.str(c.uval);
        w.u32(static_cast<uint32_t>(c.streams.size()));
        for (auto &[sid, sd] : c.streams) {
            w.u32(sid), w.u64(sd.size), w.u32(sd.mod_slice);
            uint32_t n = 0;
            for (auto &[o, e] : sd.ext)
                n += e.seg != 0;
            w.u32(n);
            for (auto &[o, e] : sd.ext)
                if (e.seg)
                    w.u64(o), w.u64(e.len), w.u64(e.seg), w.u32(e.seg_off);
        }
    }
}

template <class T, class Put>
std::string encoded(const T &v, Put put)
{
    StrWriter w;
    put(w, v);
    return std::move(w.out);
}

std::string encode_unused(uint64_t count, uint64_t seq, uint8_t flags)
{
    StrWriter w;
    w.u64(count), w.u64(seq), w.u8(flags);
    return std::move(w.out);
}

// The unused-extent map's summary: its last index (one past the last page
// an extent may take) and the space counters.
std::string umap_summary(const archive *a)
{
    const State &st = a->st;
    uint64_t last = a->write_pos / kPage;
    for (auto &[p, f] : st.free_pages)
        last = std::max(last, p + f.n);
    for (auto &[p, h] : st.held_pages)
        last = std::max(last, p + h.first);
    for (auto &[p, n] : st.reused_pages)
        last = std::max(last, p + n);
    uint64_t unused = 0, dealloc = 0;
    space_sums(st, &unused, &dealloc);
    StrWriter w;
    w.u64(last), w.u64(unused + st.unused_skew), w.u64(dealloc + st.dealloc_skew);
    return std::move(w.out);
}

// Segment page map: first page -> segment id, page count.
std::string page_map_value(uint64_t id, const Segment &g)
{
    StrWriter w;
    w.u64(id), w.u32(g.npages);
    return std::move(w.out);
}

// Every record of a tree, in key order.
Records all_records(const archive *a, int tree)
{
    Records out;
    const State &st = a->st;
    switch (tree) {
    case kTreeName:
        for (auto &[name, vers] : st.names)
            if (!vers.empty())
                out.emplace(name, encoded(vers, [a](StrWriter &w, auto &v) { put_versions_for(a, w, v); }));
        break;
    case kTreeData:
        for (auto &[id, vers] : st.contents) {
            if (a->write_version < kTableVersionTrees)
                out.emplace(item_key(id), encoded(vers, put_item_v3));
            else
                item_records(id, vers, [&](std::string &&k, std::string &&v) { out.emplace(std::move(k), std::move(v)); });
        }
        break;
    case kTreeSegment:
        for (auto &[id, g] : st.segs)
            out.emplace(item_key(id), encoded(g, [a](StrWriter &w, auto &s) { put_segment_for(a, w, s); }));
        break;
    case kTreeLink:
        for (auto &[name, vers] : st.names)
            for (auto &[sl, v] : vers)
                out.emplace(a->write_version < kTableVersionTrees ? item_key(v.item_id) + name : link_key(v.item_id, sl, name),
                            std::string{});
        break;
    case kTreeDedup: {
        // Of equal data the oldest segment is found.
        std::set<std::array<uint8_t, 20>> seen;
        for (auto &[id, g] : st.segs)
            if (g.sha1 != std::array<uint8_t, 20>{} && seen.insert(g.sha1).second)
                out.emplace(a->write_version >= kFormatNameMap ? dedup_key(g.sha1.data(), id) : sha1_key(g.sha1.data()),
                            item_key(id));
        // Chunks packed into shared segments keep their own entries (see
        // load_dedup_chunks) while their segment lives.
        if (a->write_version >= kFormatNameMap)
            for (auto &[key, v] : st.dedup_map)
                if (v.size() == kDedupChunkValue && st.segs.count(key_id(v)))
                    out.emplace(key, v);
        break;
    }
    case kTreeSpare:
        for (auto &[id, g] : st.segs)
            out.emplace(item_key(g.page), page_map_value(id, g));
        break;
    case kTreeState:
        out.emplace("state", encode_misc(st));
        break;
    case kTreeUnused:
        if (a->write_version < kTableVersionUmapFlags) {
            // The older layout: count and commit only, no summary.
            auto old_value = [](uint64_t n, uint64_t seq) {
                StrWriter w;
                w.u64(n), w.u64(seq);
                return std::move(w.out);
            };
            for (auto &[p, f] : st.free_pages)
                out.emplace(item_key(p), old_value(f.n, 0));
            for (auto &[p, h] : st.held_pages)
                out.emplace(item_key(p), old_value(h.first, h.second));
            break;
        }
        // Space this commit frees is held under its own sequence number,
        // set by the caller into pending_free before the tree is written.
        for (auto &[p, f] : st.free_pages)
            out.emplace(item_key(p), encode_unused(f.n, 0, f.dealloc ? kUmapDealloc : 0));
        for (auto &[p, h] : st.held_pages)
            out.emplace(item_key(p), encode_unused(h.first, h.second, 0));
        // Re-used by this commit: a live extent of the same first page wins.
        for (auto &[p, n] : st.reused_pages)
            out.emplace(item_key(p), encode_unused(n, a->hdr.seq + 1, kUmapDeleted));
        out.emplace(kUmapSummary, umap_summary(a));
        break;
    default:
        break;
    }
    return out;
}

// ---- runs of pages ---------------------------------------------------------

// A run's leaves: each starts with a record, except the continuation
// leaves that carry the rest of a record too large for one leaf, so that a
// lookup can parse any leaf it lands on.  Encrypted leaves are sealed one by
// one.  Leaves are laid out as whole pages in one buffer, so that records
// are copied once and the pages are written from where they were built.
struct Run {
    std::vector<uint8_t> pages;                // per leaf one page, payload at kPageHdr
    std::vector<uint16_t> lens;                // per leaf: stored payload bytes
    std::vector<uint8_t> cont;                 // per leaf: continuation flag
    std::vector<std::string> first_keys;       // per leaf: key prefix of its record
    uint64_t records = 0;
    uint64_t bytes = 0;
};

// Bytes of records a leaf holds: room is left for the seal when encrypted.
constexpr uint32_t kSealRoom = 64;
constexpr size_t kRecHead = 9;  // u8 deleted, u32 key length, u32 value length

uint32_t leaf_room(const archive *a)
{
    return a->hdr.enc_alg ? kPayload - kSealRoom : kPayload;
}

uint64_t leaf_ctx(int tree, uint64_t seq, uint64_t leaf)
{
    return (ctx_of(tree, seq) ^ (leaf + 1) * 0x9E3779B97F4A7C15ull) | kIndexCtx;
}

// Bytes of key prefix the directory pages carry: names stay out of the
// directory of an encrypted run, the link map (item id, then name) keeps
// only its ids there and the name map its slices; the other trees are
// keyed by numbers.
uint32_t dir_key_len(const archive *a, int tree)
{
    if (!a->hdr.enc_alg)
        return kDirKey;
    return tree == kTreeName ? 0 : tree == kTreeLink ? 8 : tree == kTreeNameMap ? 4 : kDirKey;
}

void put_record(uint8_t *p, std::string_view k, std::optional<std::string_view> v)
{
    p[0] = v ? 0 : 1;
    uint32_t kl = static_cast<uint32_t>(k.size()), vl = v ? static_cast<uint32_t>(v->size()) : 0;
    std::memcpy(p + 1, &kl, 4);
    std::memcpy(p + 5, &vl, 4);
    std::memcpy(p + kRecHead, k.data(), kl);
    if (vl)
        std::memcpy(p + kRecHead + kl, v->data(), vl);
}

// Packs records, given in key order, into the leaves of a run.
class RunBuilder {
public:
    RunBuilder(archive *a, int tree) : room_(leaf_room(a)), key_len_(dir_key_len(a, tree))
    {
        run_.pages = std::move(a->spare_run_pages);
        run_.pages.clear();
    }

    void add(std::string_view k, std::optional<std::string_view> v)
    {
        size_t size = kRecHead + k.size() + (v ? v->size() : 0);
        run_.records++;
        if (open_ && len() + size > room_)
            open_ = false;
        if (!open_ && size > room_) {
            // Larger than a leaf: whole leaves of it, the last one closed too.
            big_.resize(size);
            put_record(big_.data(), k, v);
            for (size_t at = 0; at < size; at += room_) {
                new_leaf(k, at != 0);
                size_t n = std::min<size_t>(size - at, room_);
                std::memcpy(payload(), big_.data() + at, n);
                run_.lens.back() = static_cast<uint16_t>(n);
            }
            open_ = false;
            return;
        }
        if (!open_) {
            new_leaf(k, false);
            open_ = true;
        }
        put_record(payload() + len(), k, v);
        run_.lens.back() = static_cast<uint16_t>(len() + size);
    }

    uint64_t records() const { return run_.records; }

    // Room for about this many record bytes, so that the pages are not
    // copied as they grow.
    void reserve(uint64_t bytes)
    {
        uint64_t leaves = bytes / room_ + bytes / room_ / 8 + 1;
        run_.pages.reserve(leaves * kPage);
        run_.lens.reserve(leaves);
        run_.cont.reserve(leaves);
        run_.first_keys.reserve(leaves);
    }

    // Seals the leaves when encrypted and hands the run over.
    int finish(archive *a, int tree, uint64_t seq, Run &out)
    {
        std::vector<uint8_t> sealed;
        for (size_t i = 0; i < run_.lens.size(); i++) {
            uint8_t *p = run_.pages.data() + i * kPage + kPageHdr;
            if (a->hdr.enc_alg) {
                if (int rc = encr_seal(a, leaf_ctx(tree, seq, i), p, run_.lens[i], sealed))
                    return rc;
                if (sealed.size() > kPayload)
                    return fail(a, AR_EFAILED, "commit", "index leaf overflows its page");
                std::memset(p, 0, kPayload);
                std::memcpy(p, sealed.data(), sealed.size());
                run_.lens[i] = static_cast<uint16_t>(sealed.size());
            }
            run_.bytes += run_.lens[i];
        }
        out = std::move(run_);
        return 0;
    }

private:
    size_t len() const { return run_.lens.back(); }
    uint8_t *payload() { return run_.pages.data() + (run_.lens.size() - 1) * kPage + kPageHdr; }
    void new_leaf(std::string_view k, bool cont)
    {
        run_.pages.resize(run_.pages.size() + kPage);  // zeroed: unused payload stays zero
        run_.lens.push_back(0);
        run_.cont.push_back(cont);
        run_.first_keys.emplace_back(k.substr(0, key_len_));
    }

    Run run_;
    std::vector<uint8_t> big_;
    uint32_t room_;
    uint32_t key_len_;
    bool open_ = false;
};

uint32_t dir_pages_for(uint64_t leaves)
{
    uint64_t total = 0;
    for (uint64_t n = leaves; n > 1;) {
        n = (n + kDirFan - 1) / kDirFan;
        total += n;
    }
    return static_cast<uint32_t>(total);
}

// Pages about to be written hold something else from now on.
void forget_pages(archive *a, uint64_t first, uint64_t n)
{
    auto drop = [&](auto it) {
        a->page_cache_bytes -= it->second.bytes.capacity();
        a->page_lru.erase(it->second.lru);
        a->page_cache.erase(it);
    };
    if (n <= a->page_cache.size()) {
        for (uint64_t p = first; p < first + n; p++)
            if (auto it = a->page_cache.find(p); it != a->page_cache.end())
                drop(it);
        return;
    }
    for (auto it = a->page_cache.begin(); it != a->page_cache.end();) {
        auto next = std::next(it);
        if (it->first >= first && it->first < first + n)
            drop(it);
        it = next;
    }
}

// Writes a run at freshly allocated pages and describes it in lv.
int write_run(archive *a, int tree, uint64_t seq, Run &run, bool append, Level &lv, uint64_t *written)
{
    uint64_t leaves = run.first_keys.size();
    uint32_t dirs = dir_pages_for(leaves);
    uint64_t n = leaves + dirs;
    if (n > kMaxRunPages)
        return fail(a, AR_ELIMIT, "commit", "index tree %s is too large", kTreeNames[tree]);
    // Runs live in volume 0, next to the headers that name them: reused
    // space there first, else appended.
    uint64_t first = ~0ull;
    auto &fm = a->st.free_pages;
    if (!append && !a->append_only) {
        auto it = fm.end();
        if (int rc = first_fit(a, n, std::min<uint64_t>(a->run_below, 1ull << kVolShift), &it))
            return rc;
        if (it != fm.end())
            first = take_free(a, it, n);
    }
    if (first == ~0ull) {
        first = a->write_pos / kPage;
        a->write_pos += n * kPage;
    }
    forget_pages(a, first, n);
    for (uint64_t i = 0; i < leaves; i++)
        page_seal(run.pages.data() + i * kPage, kKindLeaf, run.lens[i], tag_of(tree, seq),
                  run.cont[i] ? kLeafCont : 0);
    for (uint64_t i = 0; i < leaves; i += kIoBatchPages)
        if (int rc = io_write(a, 2, run.pages.data() + i * kPage, std::min<uint64_t>(leaves - i, kIoBatchPages) * kPage,
                              (first + i) * kPage))
            return rc;
    // Kept for the next run unless large: a whole tree written once.
    constexpr size_t kKeepRunPages = 4u << 20;
    if (run.pages.capacity() <= kKeepRunPages && run.pages.capacity() > a->spare_run_pages.capacity())
        a->spare_run_pages = std::move(run.pages);
    std::vector<uint8_t>().swap(run.pages);
    std::vector<uint8_t> pages(uint64_t{dirs} * kPage);
    // Directory pages bottom up: each lists the pages of the depth below
    // with the first key found there.
    std::vector<std::pair<uint64_t, std::string>> below;
    for (uint64_t i = 0; i < leaves; i++)
        below.emplace_back(first + i, run.first_keys[i]);
    uint64_t at = leaves;
    for (uint16_t depth = 0; below.size() > 1; depth++) {
        std::vector<std::pair<uint64_t, std::string>> up;
        for (size_t i = 0; i < below.size(); i += kDirFan) {
            uint8_t *pg = pages.data() + (at - leaves) * kPage;
            uint16_t cnt = static_cast<uint16_t>(std::min<size_t>(kDirFan, below.size() - i));
            Writer w;
            w.put(&depth, 2), w.put(&cnt, 2), w.u32(0);
            for (uint16_t k = 0; k < cnt; k++) {
                auto &[p, key] = below[i + k];
                w.u64(p), w.u8(static_cast<uint8_t>(key.size()));
                w.put(key.data(), key.size());
                w.out.resize(w.out.size() + kDirKey - key.size(), 0);
            }
            std::memcpy(pg + kPageHdr, w.out.data(), w.out.size());
            page_seal(pg, kKindDir, static_cast<uint16_t>(w.out.size()), tag_of(tree, seq));
            up.emplace_back(first + at, below[i].second);
            at++;
        }
        below = std::move(up);
    }
    if (dirs)
        if (int rc = io_write(a, 2, pages.data(), pages.size(), (first + leaves) * kPage))
            return rc;
    lv = Level{};
    lv.root = below.front().first;
    lv.dirs = dirs;
    lv.leaves = static_cast<uint32_t>(leaves);
    lv.first = first;
    lv.bytes = run.bytes;
    lv.records = run.records;
    lv.seq = seq;
    *written += n;
    return 0;
}

void free_level(archive *a, const Level &lv)
{
    if (!a->append_only)
        add_free(a->pending_free, lv.first, lv.pages());
}

}  // namespace

std::string item_key(uint64_t id)
{
    std::string k(8, '\0');
    for (int i = 7; i >= 0; i--, id >>= 8)
        k[static_cast<size_t>(i)] = static_cast<char>(id & 0xFF);
    return k;
}

uint64_t key_id(std::string_view k)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && i < k.size(); i++)
        v = v << 8 | static_cast<uint8_t>(k[i]);
    return v;
}

void mark_item(archive *a, uint64_t id)
{
    a->dirty_items.insert(id);
    a->last_marked = id;
    a->dirty = true;
}

void mark_name(archive *a, State::NameMap::iterator name)
{
    auto &d = a->dirty_names;
    if (d.empty() || d.back() != name)
        d.push_back(name);
    // Repeats are folded now and then, so that they cannot pile up; rarely,
    // as sorting costs as much again as the commit's own fold.
    if (d.size() >= 2 * a->dirty_names_folded + 65536)
        fold_dirty_names(a);
    a->dirty = true;
}

void fold_dirty_names(archive *a)
{
    auto &d = a->dirty_names;
    std::sort(d.begin(), d.end(), [](auto x, auto y) { return x->first < y->first; });
    d.erase(std::unique(d.begin(), d.end()), d.end());
    a->dirty_names_folded = d.size();
}

namespace {

int damaged(archive *a, int tree, uint64_t page)
{
    return fail(a, AR_EINCONSISTENT, "open", "%s page %llu is damaged", kTreeNames[tree],
                static_cast<unsigned long long>(page));
}

}  // namespace

int leaf_records(archive *a, int tree, const Level &lv, uint64_t i, const uint8_t *pg, std::vector<uint8_t> &opened,
                 std::string_view *out, bool *cont)
{
    PageHdr ph;
    std::memcpy(&ph, pg, sizeof ph);
    if ((!page_check(pg, kKindLeaf) || ph.tag != tag_of(tree, lv.seq)) && !a->ignore_crc)
        return damaged(a, tree, lv.first + i);
    *cont = ph.flags & kLeafCont;
    size_t len = std::min<uint32_t>(ph.payload_len, kPayload);
    if (!a->hdr.enc_alg) {
        *out = std::string_view(reinterpret_cast<const char *>(pg + kPageHdr), len);
        return 0;
    }
    if (int rc = encr_open(a, leaf_ctx(tree, lv.seq, i), pg + kPageHdr, len, opened))
        return fail(a, rc, "open", "%s page %llu cannot be decrypted", kTreeNames[tree],
                    static_cast<unsigned long long>(lv.first + i));
    *out = std::string_view(reinterpret_cast<const char *>(opened.data()), opened.size());
    return 0;
}

namespace {

// Checks leaf i of a run (read into pg) and appends its record bytes.
int leaf_bytes(archive *a, int tree, const Level &lv, uint64_t i, const uint8_t *pg, std::vector<uint8_t> &out,
               bool *cont)
{
    std::vector<uint8_t> opened;
    std::string_view bytes;
    if (int rc = leaf_records(a, tree, lv, i, pg, opened, &bytes, cont))
        return rc;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return 0;
}

}  // namespace

namespace {

// The record bytes of one run, checked page by page and against the
// counts of its level record, so that they can be walked without checks.
int run_bytes(archive *a, int tree, const Level &lv, std::vector<uint8_t> &plain)
{
    std::vector<uint8_t> pages(std::min<uint64_t>(lv.pages(), kIoBatchPages) * kPage);
    plain.clear();
    plain.reserve(lv.bytes);
    uint64_t stored = 0;
    for (uint64_t i = 0; i < lv.pages(); i++) {
        if (i % kIoBatchPages == 0)
            if (int rc = io_read_pages(a, pages.data(), std::min<uint64_t>(lv.pages() - i, kIoBatchPages), lv.first + i))
                return rc;
        const uint8_t *pg = pages.data() + i % kIoBatchPages * kPage;
        if (i >= lv.leaves) {
            PageHdr ph;
            std::memcpy(&ph, pg, sizeof ph);
            if ((!page_check(pg, kKindDir) || ph.tag != tag_of(tree, lv.seq)) && !a->ignore_crc)
                return damaged(a, tree, lv.first + i);
            continue;
        }
        bool cont = false;
        uint16_t len;
        std::memcpy(&len, pg + offsetof(PageHdr, payload_len), 2);
        stored += std::min<uint32_t>(len, kPayload);
        if (int rc = leaf_bytes(a, tree, lv, i, pg, plain, &cont))
            return rc;
    }
    if (stored != lv.bytes)
        return fail(a, AR_EINCONSISTENT, "open", "%s run of %llu bytes instead of %llu", kTreeNames[tree],
                    static_cast<unsigned long long>(stored), static_cast<unsigned long long>(lv.bytes));
    uint64_t n = 0;
    for (size_t at = 0; at < plain.size(); n++) {
        uint8_t del;
        std::string_view k, v;
        int64_t len = record_at(plain.data() + at, plain.size() - at, &del, &k, &v);
        if (len <= 0)
            return fail(a, AR_EINCONSISTENT, "open", "%s run is malformed", kTreeNames[tree]);
        at += static_cast<size_t>(len);
    }
    if (n != lv.records)
        return fail(a, AR_EINCONSISTENT, "open", "%s run is malformed", kTreeNames[tree]);
    return 0;
}

// Walks the records of bytes that run_bytes checked.
class RunCursor {
public:
    std::vector<uint8_t> plain;
    std::string_view key;
    std::optional<std::string_view> val;

    bool done() const { return done_; }
    void next()
    {
        if (at_ >= plain.size()) {
            done_ = true;
            return;
        }
        uint8_t del = 0;
        std::string_view v;
        at_ += static_cast<size_t>(record_at(plain.data() + at_, plain.size() - at_, &del, &key, &v));
        val = del ? std::nullopt : std::optional<std::string_view>(v);
    }

private:
    size_t at_ = 0;
    bool done_ = false;
};

}  // namespace

int scan_run(archive *a, int tree, const Level &lv, const RecordFn &fn)
{
    RunCursor c;
    if (int rc = run_bytes(a, tree, lv, c.plain))
        return rc;
    for (c.next(); !c.done(); c.next())
        fn(c.key, c.val);
    return 0;
}

int scan_tree(archive *a, int tree, const RecordFn &fn)
{
    auto &levels = a->trees[static_cast<size_t>(tree)].levels;
    std::vector<RunCursor> runs(levels.size());
    for (size_t i = 0; i < runs.size(); i++) {
        if (int rc = run_bytes(a, tree, levels[i], runs[i].plain))
            return rc;
        runs[i].next();
    }
    // Of equal keys the newest run (the first) wins; deletions hide the key.
    for (;;) {
        RunCursor *pick = nullptr;
        for (auto &c : runs)
            if (!c.done() && (!pick || c.key < pick->key))
                pick = &c;
        if (!pick)
            return 0;
        std::string_view key = pick->key;
        std::optional<std::string_view> val = pick->val;
        for (auto &c : runs)
            if (!c.done() && c.key == key)
                c.next();
        if (val)
            fn(key, val);
    }
}

// Reads one run and applies its records to out (newer runs applied later
// win); keys_only keeps the keys with empty values.
int read_run(archive *a, int tree, const Level &lv, Records &out, bool keys_only)
{
    return scan_run(a, tree, lv, [&](std::string_view k, std::optional<std::string_view> v) {
        if (keys_only)
            out[std::string(k)] = std::string{};
        else if (!v)
            out.erase(std::string(k));
        else
            out[std::string(k)] = std::string(*v);
    });
}

namespace {

// Page `page` of run lv, read and checked as a page of that kind: a leaf's
// record bytes (opened when sealed) or a directory's payload.  The pointer
// holds until the next call.
int cached_page(archive *a, int tree, const Level &lv, uint64_t page, uint8_t kind, const archive::CachedPage **out)
{
    auto &cache = a->page_cache;
    auto it = cache.find(page);
    if (it != cache.end() && it->second.seq == lv.seq && it->second.tree == tree && it->second.kind == kind) {
        a->page_lru.splice(a->page_lru.end(), a->page_lru, it->second.lru);
        *out = &it->second;
        return 0;
    }
    if (it != cache.end())
        forget_pages(a, page, 1);
    std::array<uint8_t, kPage> pg;
    if (int rc = io_read_pages(a, pg.data(), 1, page))
        return rc;
    archive::CachedPage c{lv.seq, tree, kind, false, {}, {}};
    if (kind == kKindLeaf) {
        if (int rc = leaf_bytes(a, tree, lv, page - lv.first, pg.data(), c.bytes, &c.cont))
            return rc;
    } else {
        PageHdr ph;
        std::memcpy(&ph, pg.data(), sizeof ph);
        uint16_t cnt;
        std::memcpy(&cnt, pg.data() + kPageHdr + 2, 2);
        if ((!page_check(pg.data(), kKindDir) || ph.tag != tag_of(tree, lv.seq)) && !a->ignore_crc)
            return damaged(a, tree, page);
        if (cnt == 0 || cnt > kDirFan)
            return damaged(a, tree, page);
        c.bytes.assign(pg.data() + kPageHdr, pg.data() + kPageHdr + kDirHead + size_t{cnt} * kDirEntry);
    }
    c.bytes.shrink_to_fit();
    a->page_cache_bytes += c.bytes.capacity();
    a->page_lru.push_back(page);
    c.lru = std::prev(a->page_lru.end());
    auto &slot = cache[page] = std::move(c);
    while (a->page_cache_bytes > a->page_cache_limit && a->page_lru.size() > 1)
        forget_pages(a, a->page_lru.front(), 1);
    *out = &slot;
    return 0;
}

// Whether the first record of a leaf (its record bytes) has a key below
// key.  Of a key longer than the leaf only its start is there: below when
// that start is.
bool first_key_below(const std::vector<uint8_t> &bytes, std::string_view key)
{
    if (bytes.size() < kRecHead)
        return false;  // the walk from an earlier leaf finds the fault
    uint32_t kl;
    std::memcpy(&kl, bytes.data() + 1, 4);
    const size_t have = std::min<size_t>(kl, bytes.size() - kRecHead);
    std::string_view first(reinterpret_cast<const char *>(bytes.data() + kRecHead), have);
    return have == kl ? first < key : first < key.substr(0, have);
}

// The directory of an encrypted run keeps no keys of some trees: the leaf
// to parse from, the last that starts with a key below the key (else the
// first), is found by a binary search of the leaves' first records, each
// read through the page cache.
int leaf_search(archive *a, int tree, const Level &lv, const std::string &key, uint64_t *page)
{
    uint64_t lo = 0, hi = lv.leaves, start = 0;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        uint64_t j = mid;
        const archive::CachedPage *leaf = nullptr;
        for (; j < hi; j++) {
            if (int rc = cached_page(a, tree, lv, lv.first + j, kKindLeaf, &leaf))
                return rc;
            if (!leaf->cont)
                break;
        }
        if (j < hi && first_key_below(leaf->bytes, key))
            start = j, lo = j + 1;
        else
            hi = mid;
    }
    *page = lv.first + start;
    return 0;
}

// Calls fn(key, deleted, value) for the records of one run whose keys are
// not below key, in key order, until fn returns false.  The search descends
// the directory pages to the last leaf whose first key is below the key and
// parses forward from there.
template <class Fn>
int run_seek(archive *a, int tree, const Level &lv, const std::string &key, Fn fn)
{
    if (!lv.records)
        return 0;
    const uint32_t key_len = dir_key_len(a, tree);
    uint64_t page = lv.root, end = lv.first + lv.pages(), dir_start = lv.first + lv.leaves;
    if (!key_len)
        if (int rc = leaf_search(a, tree, lv, key, &page))
            return rc;
    for (int depth = 0; page >= dir_start; depth++) {
        if (depth > 8 || page >= end)
            return damaged(a, tree, page);
        const archive::CachedPage *dir;
        if (int rc = cached_page(a, tree, lv, page, kKindDir, &dir))
            return rc;
        uint16_t cnt;
        std::memcpy(&cnt, dir->bytes.data() + 2, 2);
        uint16_t pick = 0;
        for (uint16_t i = 0; i < cnt; i++) {
            const uint8_t *e = dir->bytes.data() + kDirHead + size_t{i} * kDirEntry;
            uint8_t kl = std::min<uint8_t>(e[8], static_cast<uint8_t>(key_len));
            std::string_view first(reinterpret_cast<const char *>(e + 9), kl);
            std::string_view want = std::string_view(key).substr(0, kl);
            // A prefix equal to the key's start may belong to a larger key,
            // unless it is a whole key shorter than the prefix length.
            if (first > want || (first == want && (kl == key_len || kl >= key.size())))
                break;
            pick = i;
        }
        std::memcpy(&page, dir->bytes.data() + kDirHead + size_t{pick} * kDirEntry, 8);
    }
    if (page < lv.first || page >= dir_start)
        return damaged(a, tree, page);
    std::vector<uint8_t> bytes;
    size_t at = 0;
    bool started = false;
    std::array<uint8_t, kPage> pg;
    for (uint64_t i = page - lv.first; i < lv.leaves; i++) {
        // The leaf a lookup lands on is cached; the ones a walk goes on to
        // are read once in passing (each page cached is a page of memory
        // first touched, dearer than reading it again).
        const uint64_t at_page = lv.first + i;
        bool cont = false;
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(at));
        const size_t had = bytes.size();
        at = 0;
        if (auto it = a->page_cache.find(at_page); i == page - lv.first || it != a->page_cache.end()) {
            const archive::CachedPage *leaf;
            if (int rc = cached_page(a, tree, lv, at_page, kKindLeaf, &leaf))
                return rc;
            cont = leaf->cont;
            bytes.insert(bytes.end(), leaf->bytes.begin(), leaf->bytes.end());
        } else if (int rc = io_read_pages(a, pg.data(), 1, at_page);
                   rc || (rc = leaf_bytes(a, tree, lv, i, pg.data(), bytes, &cont))) {
            return rc;
        }
        if (!started && cont) {
            bytes.clear();
            continue;  // the rest of a record before the one we look for
        }
        if (started && cont != (had > 0))
            return damaged(a, tree, at_page);
        started = true;
        while (at < bytes.size()) {
            uint8_t del;
            std::string_view k, v;
            int64_t len = record_at(bytes.data() + at, bytes.size() - at, &del, &k, &v);
            if (len < 0)
                return damaged(a, tree, at_page);
            if (len == 0)
                break;  // continues in the next leaf
            if (k >= key && !fn(k, del != 0, v))
                return 0;
            at += static_cast<size_t>(len);
        }
    }
    return 0;
}

}  // namespace

int tree_get(archive *a, int tree, const std::string &key, std::optional<std::string> &val)
{
    val.reset();
    for (auto &lv : a->trees[static_cast<size_t>(tree)].levels) {
        bool found = false;
        // A key appears once in a run; were it repeated, the last wins.
        if (int rc = run_seek(a, tree, lv, key, [&](std::string_view k, bool del, std::string_view v) {
                if (k != key)
                    return false;
                found = true;
                val.reset();
                if (!del)
                    val = std::string(v);
                return true;
            }))
            return rc;
        if (found)
            return 0;
    }
    return 0;
}

namespace {

// The live records of a tree from key `from` on while in(key) holds, in key
// order.  Each run's records arrive in key order: they are merged, the
// newest run (the first) winning, instead of gathered into a tree of keys;
// the records of a single run are taken as they are.
template <class In>
int records_from(archive *a, int tree, const std::string &from, In in, ItemRecords &out)
{
    struct Run {
        ItemRecords recs;
        std::vector<bool> del;
        bool any_del = false;
    };
    std::vector<Run> runs;
    for (auto &lv : a->trees[static_cast<size_t>(tree)].levels) {
        Run r;
        if (int rc = run_seek(a, tree, lv, from, [&](std::string_view k, bool del, std::string_view v) {
                if (!in(k))
                    return false;
                r.recs.emplace_back(std::string(k), del ? std::string() : std::string(v));
                r.del.push_back(del);
                r.any_del |= del;
                return true;
            }))
            return rc;
        if (!r.recs.empty())
            runs.push_back(std::move(r));
    }
    if (runs.size() == 1 && !runs[0].any_del && out.empty()) {
        out.swap(runs[0].recs);
        return 0;
    }
    std::vector<size_t> at(runs.size(), 0);
    for (;;) {
        size_t pick = runs.size();
        for (size_t i = 0; i < runs.size(); i++)
            if (at[i] < runs[i].recs.size() &&
                (pick == runs.size() || runs[i].recs[at[i]].first < runs[pick].recs[at[pick]].first))
                pick = i;
        if (pick == runs.size())
            return 0;
        // Every run steps past the key, a run repeating it included: the
        // first record of the key seen stays.
        const bool del = runs[pick].del[at[pick]];
        auto taken = std::move(runs[pick].recs[at[pick]++]);
        for (size_t i = 0; i < runs.size(); i++)
            while (at[i] < runs[i].recs.size() && runs[i].recs[at[i]].first == taken.first)
                at[i]++;
        if (!del)
            out.push_back(std::move(taken));
    }
}

}  // namespace

int prefix_records(archive *a, int tree, const std::string &prefix, ItemRecords &out)
{
    return records_from(a, tree, prefix, [&](std::string_view k) { return k.starts_with(prefix); }, out);
}

int visit_range(archive *a, int tree, const std::string &from, const std::string &last, const RecordFn &fn)
{
    for (auto &lv : a->trees[static_cast<size_t>(tree)].levels)
        if (int rc = run_seek(a, tree, lv, from, [&](std::string_view k, bool del, std::string_view v) {
                if (k > last)
                    return false;
                fn(k, del ? std::nullopt : std::optional<std::string_view>(v));
                return true;
            }))
            return rc;
    return 0;
}

int scan_prefix(archive *a, int tree, const std::string &prefix, const RecordFn &fn)
{
    ItemRecords recs;
    if (int rc = prefix_records(a, tree, prefix, recs))
        return rc;
    for (auto &[k, v] : recs)
        fn(k, v);
    return 0;
}

namespace {

// A page of the segment page map failed its checks (rc): the map is an
// index of the segment map by page, so a writer loads every segment and
// answers from them until its next commit writes the map whole.  A segment
// map that does not load fails the caller as any failed read does.
int rebuild_page_map(archive *a, int rc)
{
    std::string what = error_text(a, rc);
    ar_error_fini(&a->io_error);
    if (int lrc = load_all_segs(a))
        return lrc;
    vrx_log(1, "archive %s: the segment page map of commit %llu does not read (%s): checked against the segment "
               "map instead, and written whole by the next commit",
            a->path.c_str(), static_cast<unsigned long long>(a->hdr.seq), what.c_str());
    a->spare_damage = std::move(what);
    return 0;
}

}  // namespace

int pages_taken(archive *a, uint64_t page, uint64_t n, bool *taken)
{
    *taken = false;
    // Checked once over all segments when they were put in memory.
    if (a->maps_in_memory)
        return 0;
    if (a->spare_damage.empty()) {
        // A segment that starts before the range may reach into it.
        constexpr uint64_t kMaxSegPages = seg_pages(2 * kSegMax);
        uint64_t local = page & kLocalPageMask;
        uint64_t lo = local > kMaxSegPages ? page - kMaxSegPages : page - local;
        const std::string from = item_key(lo), to = item_key(page + n);
        Records seen;  // newest run first: a key seen stays
        int rc = 0;
        for (auto &lv : a->trees[kTreeSpare].levels)
            if ((rc = run_seek(a, kTreeSpare, lv, from, [&](std::string_view k, bool del, std::string_view v) {
                     if (k >= to)
                         return false;
                     seen.try_emplace(std::string(k), del ? std::nullopt : std::optional<std::string>(v));
                     return true;
                 })) != 0)
                break;
        if (!rc) {
            for (auto &[k, v] : seen) {
                if (!v)
                    continue;
                Reader r(reinterpret_cast<const uint8_t *>(v->data()), v->size());
                r.u64();
                uint64_t first = key_id(k), count = r.u32();
                // A record that does not parse is taken to cover the range.
                if (!r.ok() || (first < page + n && page < first + count)) {
                    *taken = true;
                    return 0;
                }
            }
            return 0;
        }
        // A damaged page says nothing of the range: a writer asks the
        // segments instead (a read-only handle reuses nothing, and gets the
        // damage).  A read that failed fails the caller.
        if (!commit_damaged(rc) || a->mode == AR_MODE_READONLY)
            return rc;
        if ((rc = rebuild_page_map(a, rc)) != 0)
            return rc;
    }
    // Every segment is in memory until the map is written whole.
    if (int rc = load_all_segs(a))
        return rc;
    for (auto &[id, g] : a->st.segs)
        if (g.page < page + n && page < g.page + g.npages) {
            *taken = true;
            break;
        }
    return 0;
}

void drop_claimed_space(archive *a)
{
    std::vector<std::pair<uint64_t, uint64_t>> segs;  // first page, end
    for (auto &[id, g] : a->st.segs)
        segs.emplace_back(g.page, g.page + g.npages);
    std::sort(segs.begin(), segs.end());
    auto claimed = [&](uint64_t p, uint64_t n) {
        auto it = std::lower_bound(segs.begin(), segs.end(), std::make_pair(p + n, uint64_t{0}));
        return it != segs.begin() && std::prev(it)->second > p;
    };
    std::erase_if(a->st.free_pages, [&](auto &kv) { return claimed(kv.first, kv.second.n); });
    std::erase_if(a->st.held_pages, [&](auto &kv) { return claimed(kv.first, kv.second.first); });
}

void drop_page_cache(archive *a)
{
    a->page_cache.clear();
    a->page_lru.clear();
    a->page_cache_bytes = 0;
}

void forget_committed_item(archive *a)
{
    a->committed_item = 0;
    std::vector<std::pair<std::string, std::string>>().swap(a->committed_recs);
}

std::vector<uint8_t> encode_table(const archive *a)
{
    Writer w;
    w.u32(a->write_version);
    for (int i = 0; i < trees_of(a->write_version); i++) {
        const Tree &t = a->trees[static_cast<size_t>(i)];
        w.u8(static_cast<uint8_t>(t.levels.size()));
        for (auto &lv : t.levels)
            w.u64(lv.root), w.u32(lv.dirs), w.u32(lv.leaves), w.u64(lv.first), w.u64(lv.bytes), w.u64(lv.records),
                w.u64(lv.seq);
    }
    return std::move(w.out);
}

namespace {

// Records in key order, each key once.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string_view key_at(const Changes &c, size_t i)
{
    return c[i].first;
}

std::optional<std::string_view> value_at(const Changes &c, size_t i)
{
    return c[i].second ? std::optional<std::string_view>(*c[i].second) : std::nullopt;
}

// Written: its memory goes now.
void release(Changes &c, size_t i)
{
    c[i] = {};
}

// The records a commit changed, in key order, each key once, encoded back
// to back into one buffer: thousands of small records, one allocation.
class ChangeBuf {
public:
    void reserve(size_t records) { recs_.reserve(records); }
    // A record of key; no value (a deletion) unless put_value follows.
    void add(std::string_view key)
    {
        recs_.push_back({w_.out.size(), key.size(), 0, 0, false});
        w_.put(key.data(), key.size());
    }
    template <class T, class Put>
    void put_value(const T &v, Put put)
    {
        Rec &r = recs_.back();
        r.val = w_.out.size();
        put(w_, v);
        r.vlen = w_.out.size() - r.val;
        r.has_val = true;
    }
    size_t size() const { return recs_.size(); }
    bool empty() const { return recs_.empty(); }
    std::string_view key(size_t i) const { return std::string_view(w_.out).substr(recs_[i].key, recs_[i].klen); }
    std::optional<std::string_view> value(size_t i) const
    {
        const Rec &r = recs_[i];
        return r.has_val ? std::optional<std::string_view>(std::string_view(w_.out).substr(r.val, r.vlen))
                         : std::nullopt;
    }

private:
    struct Rec {
        size_t key, klen, val, vlen;
        bool has_val;
    };
    StrWriter w_;
    std::vector<Rec> recs_;
};

std::string_view key_at(const ChangeBuf &c, size_t i)
{
    return c.key(i);
}

std::optional<std::string_view> value_at(const ChangeBuf &c, size_t i)
{
    return c.value(i);
}

void release(ChangeBuf &, size_t) {}

Changes in_order(Records &&recs)
{
    Changes out;
    out.reserve(recs.size());
    for (auto node = recs.begin(); node != recs.end(); node = recs.erase(node))
        out.emplace_back(node->first, std::move(node->second));
    return out;
}

// Writes the changed records of one tree as a new run, merged with the
// newest runs while they are small next to it; the replaced runs are freed.
// The merge streams: the changes and the merged runs are walked side by side
// in key order and packed straight into leaves.
template <class C>
int write_tree(archive *a, int tree, uint64_t seq, C changes, bool whole, std::vector<Level> &levels, uint64_t *written)
{
    if (changes.empty() && !whole)
        return 0;
    size_t idx = whole ? levels.size() : 0;
    // Newer runs come first: of equal keys, the newest source wins.
    std::vector<RunCursor> runs;
    if (!whole) {
        uint64_t merged = changes.size();
        while (idx < levels.size() &&
               (merged * kFanout >= levels[idx].records || levels.size() - idx + 1 > kMaxLevels)) {
            merged += levels[idx].records;
            idx++;
        }
        runs.resize(idx);
        for (size_t i = 0; i < idx; i++) {
            if (int rc = run_bytes(a, tree, levels[i], runs[i].plain))
                return rc;
            runs[i].next();
        }
    }
    // Deletions only matter while an older run may still hold the key.
    const bool keep_deleted = idx < levels.size();
    RunBuilder out(a, tree);
    uint64_t bytes = 0;
    for (size_t i = 0; i < changes.size(); i++) {
        auto v = value_at(changes, i);
        bytes += kRecHead + key_at(changes, i).size() + (v ? v->size() : 0);
    }
    for (auto &c : runs)
        bytes += c.plain.size();
    out.reserve(bytes);
    for (size_t ci = 0;;) {
        const bool in_changes = ci < changes.size();
        std::string_view key;
        if (in_changes)
            key = key_at(changes, ci);
        bool any = in_changes;
        for (auto &c : runs)
            if (!c.done() && (!any || c.key < key))
                key = c.key, any = true;
        if (!any)
            break;
        std::optional<std::string_view> val;
        const bool change_here = in_changes && key_at(changes, ci) == key;
        bool taken = false;
        if (change_here) {
            val = value_at(changes, ci);
            taken = true;
        }
        for (auto &c : runs)
            if (!c.done() && c.key == key) {
                if (!taken)
                    val = c.val, taken = true;
                c.next();
            }
        if (val || keep_deleted)
            out.add(key, val);
        if (change_here)
            release(changes, ci++);
    }
    // The merged runs stay in place until the new one is: pages for it are
    // checked against the segment page map, which must read as committed
    // meanwhile (without them, an older run's record of a segment since
    // freed would claim free space).
    Run run;
    Level lv;
    if (out.records()) {
        if (int rc = out.finish(a, tree, seq, run))
            return rc;
        if (int rc = write_run(a, tree, seq, run, tree == kTreeUnused, lv, written))
            return rc;
    }
    for (size_t i = 0; i < idx; i++)
        free_level(a, levels[i]);
    levels.erase(levels.begin(), levels.begin() + static_cast<long>(idx));
    if (out.records())
        levels.insert(levels.begin(), lv);
    return 0;
}

// The records this commit changed, encoded from memory: no value when the
// name, item or segment is gone.
ChangeBuf changed(archive *a, int tree, int *err)
{
    const State &st = a->st;
    ChangeBuf out;
    if (tree == kTreeName) {
        // Folded by write_index.
        out.reserve(a->dirty_names.size());
        for (auto it : a->dirty_names) {
            out.add(it->first);
            if (!it->second.empty())
                out.put_value(it->second, [a](StrWriter &w, auto &v) { put_versions_for(a, w, v); });
        }
    }
    if (tree == kTreeData) {
        out.reserve(a->dirty_items.size());
        // An item's records as committed that it no longer has are deleted.
        // Its records now arrive in key order, each compared with the
        // stored one where it stands; the item written to last keeps them
        // for its next commit, the unchanged ones taken over as they are.
        ItemRecords before, next;
        auto put = [](StrWriter &w, std::string_view v) { w.put(v.data(), v.size()); };
        int rc = for_each_changed_item(a, [&](uint64_t id, const Versions *vers) {  // in memory: see write_index
            if (a->committed_item == id) {
                before = std::move(a->committed_recs);
                forget_committed_item(a);
            } else if (int rc = item_records_of(a, id, before)) {
                return rc;
            }
            // The item written to next is most likely this one again.
            const bool keep = vers && id == a->last_marked;
            next.clear();
            if (keep)
                next.reserve(before.size());
            size_t j = 0;
            if (vers)
                item_record_views(id, *vers, [&](std::string_view k, std::string_view v) {
                    for (; j < before.size() && before[j].first < k; j++)
                        out.add(before[j].first);
                    if (j < before.size() && before[j].first == k) {
                        if (before[j].second == v) {
                            if (keep)
                                next.push_back(std::move(before[j]));
                            j++;
                            return;  // unchanged
                        }
                        j++;
                    }
                    out.add(k);
                    out.put_value(v, put);
                    if (keep)
                        next.emplace_back(k, v);
                });
            for (; j < before.size(); j++)
                out.add(before[j].first);
            if (keep) {
                a->committed_item = id;
                a->committed_recs = std::move(next);
                next = {};
            }
            return 0;
        });
        if (rc)
            *err = rc;
    }
    if (tree == kTreeSegment) {
        out.reserve(a->dirty_segs.size());
        for (uint64_t id : a->dirty_segs) {
            out.add(item_key(id));
            if (auto it = st.segs.find(id); it != st.segs.end())
                out.put_value(it->second, [a](StrWriter &w, auto &s) { put_segment_for(a, w, s); });
        }
    }
    return out;
}

// The link map's changes: the links of each changed name as committed
// give way to those it has now.
int link_changes(archive *a, Records &out)
{
    for (auto it : a->dirty_names) {
        std::set<std::pair<uint64_t, uint32_t>> now, before;  // item id, slice
        for (auto &[sl, v] : it->second)
            now.emplace(v.item_id, sl);
        std::map<uint32_t, NameVer> old;
        if (int rc = stored_name_versions(a, it->first, old))
            return rc;
        for (auto &[sl, v] : old)
            before.emplace(v.item_id, sl);
        for (auto &[id, sl] : before)
            if (!now.count({id, sl}))
                out.emplace(link_key(id, sl, it->first), std::nullopt);
        for (auto &[id, sl] : now)
            if (!before.count({id, sl}))
                out.emplace(link_key(id, sl, it->first), std::string{});
    }
    return 0;
}

Records page_map_changes(const archive *a)
{
    Records out;
    for (uint64_t p : a->gone_seg_pages)
        out.emplace(item_key(p), std::nullopt);
    for (uint64_t id : a->dirty_segs)
        if (auto it = a->st.segs.find(id); it != a->st.segs.end())
            out[item_key(it->second.page)] = page_map_value(id, it->second);
    return out;
}

// The changes as a new run; once a page of the map failed its checks (a
// merge would read it again), the whole map from every segment, which
// frees the damaged run with the others.
int write_page_map(archive *a, uint64_t seq, std::vector<Level> &levels, uint64_t *written)
{
    if (a->spare_damage.empty()) {
        // A merge reads the runs it replaces before anything is written.
        int rc = write_tree(a, kTreeSpare, seq, in_order(page_map_changes(a)), false, levels, written);
        if (!commit_damaged(rc))
            return rc;
        if ((rc = rebuild_page_map(a, rc)) != 0)
            return rc;
    }
    if (int rc = load_all_segs(a))
        return rc;
    int rc = write_tree(a, kTreeSpare, seq, in_order(all_records(a, kTreeSpare)), true, levels, written);
    if (!rc)
        a->spare_damage.clear();
    return rc;
}

Records dedup_changes(const archive *a)
{
    Records out;
    for (auto &[key, v] : a->st.dedup_map)
        out.emplace(key, v.empty() ? std::nullopt : std::optional<std::string>(v));
    return out;
}

}  // namespace

// Writes this commit's runs into a->trees.  The unused-extent tree comes last and is appended, so
// that it records every allocation and release of the commit.
int write_index(archive *a, uint64_t seq)
{
    uint64_t written = 0;
    // A tree written whole needs all of its records in memory.
    const bool whole = a->all_dirty || a->maps_in_memory || a->write_version < kTableVersionTrees;
    if (whole)
        if (int rc = load_dedup_chunks(a))
            return rc;
    if (whole)
        forget_committed_item(a);
    // Every item written must be in memory: a changed item normally is.
    if (whole) {
        for (auto load : {load_all_items, load_all_names, load_all_segs})
            if (int rc = load(a))
                return rc;
    } else {
        if (int rc = for_each_changed_item(a, [&](uint64_t id, const Versions *held) {
                int err = 0;
                if (!held)
                    item_versions(a, id, false, &err);
                return err;
            }))
            return rc;
    }
    fold_dirty_names(a);
    // The figures first, while the trees still hold what the last commit
    // stored.
    if (int rc = commit_figures(a, whole))
        return rc;
    // The name map by slice first: it notes its records' keys in the names
    // (which the index by name then stores) and marks the names it changes.
    // An older table has none: its runs are freed.
    {
        Records nmap;
        const bool now = a->write_version >= kFormatNameMap;
        if (int rc = !now ? 0 : whole ? all_name_map_records(a, nmap) : name_map_changes(a, nmap))
            return rc;
        if (int rc = write_tree(a, kTreeNameMap, seq, in_order(std::move(nmap)), whole || !now,
                                a->trees[kTreeNameMap].levels, &written))
            return rc;
    }
    Records links;
    if (!whole)
        if (int rc = link_changes(a, links))
            return rc;
    for (int t : {kTreeName, kTreeData, kTreeSegment, kTreeLink, kTreeDedup, kTreeSpare}) {
        auto &levels = a->trees[static_cast<size_t>(t)].levels;
        // A whole tree is written as its records are freed one by one.
        int rc = 0;
        if (whole)
            rc = write_tree(a, t, seq, in_order(all_records(a, t)), true, levels, &written);
        else if (t == kTreeLink)
            rc = write_tree(a, t, seq, in_order(std::move(links)), false, levels, &written);
        else if (t == kTreeDedup)
            rc = write_tree(a, t, seq, in_order(dedup_changes(a)), false, levels, &written);
        else if (t == kTreeSpare)
            rc = write_page_map(a, seq, levels, &written);
        else
        {
            int err = 0;
            ChangeBuf c = changed(a, t, &err);
            rc = err ? err : write_tree(a, t, seq, std::move(c), false, levels, &written);
        }
        if (rc)
            return rc;
    }
    {
        Records notary;
        if (int rc = notary_records(a, whole, notary))
            return rc;
        if (whole || !notary.empty())
            if (int rc = write_tree(a, kTreeNotary, seq, in_order(std::move(notary)), whole,
                                    a->trees[kTreeNotary].levels, &written))
                return rc;
    }
    if (int rc = write_tree(a, kTreeState, seq, in_order(all_records(a, kTreeState)), true, a->trees[kTreeState].levels,
                            &written))
        return rc;
    uint64_t total = 0;
    for (auto &t : a->trees)
        for (auto &lv : t.levels)
            total += lv.pages();
    if (total * kPage > a->index_limit)
        return fail(a, AR_ELIMIT, "commit", "the index would grow to %llu bytes, over its limit of %llu",
                    static_cast<unsigned long long>(total * kPage), static_cast<unsigned long long>(a->index_limit));
    // Space freed by this commit is held under its number.
    for (auto &lv : a->trees[kTreeUnused].levels)
        free_level(a, lv);
    a->trees[kTreeUnused].levels.clear();
    State &st = a->st;
    for (auto &[p, n] : a->pending_free)
        if (p < a->cut_from || (p >> kVolShift))
            st.held_pages[p] = {(p >> kVolShift) ? n : std::min(n, a->cut_from - p), seq};
    a->pending_free.clear();
    int rc = write_tree(a, kTreeUnused, seq, in_order(all_records(a, kTreeUnused)), true, a->trees[kTreeUnused].levels,
                        &written);
    a->last_commit_pages = written;
    if (rc == 0)
        a->format_version = a->write_version;
    return rc;
}

namespace {

bool decode_misc(const std::string &v, State &st)
{
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    const uint32_t version = r.u32();
    if (version < 2 || version > kStateVersion)
        return false;
    const bool figures = version >= kStateVersionFigures;
    for (auto &m : st.meta)
        m = r.str(65536);
    st.next_slice_id = r.u32(), st.next_item_id = r.u64(), st.next_seg_id = r.u64(), st.current = r.u32();
    st.volumes = r.u32();
    if (st.volumes < 1 || st.volumes > kArchiveVolumesMax)
        return false;
    st.chain_break = r.u8(), st.compr = r.u8(), st.dedup = r.u8();
    st.hash_width = r.u32(), st.hash_step = r.u32(), st.hash_bits = r.u32();
    for (uint32_t i = 0, c = r.count(80); i < c; i++) {
        SliceRec s;
        if (!get_slice(r, s, figures) || s.rec.id == 0 || s.rec.id >= st.next_slice_id)
            return false;
        st.slices[s.rec.id] = std::move(s);
    }
    st.next_wr_seq = version < 3 ? 1 : r.u64();
    st.figures_known = figures;
    st.state_version = version;
    if (figures)
        st.totals.user = r.u64(), st.totals.data_pages = r.u64(), st.totals.compressed = r.u64();
    return r.ok() && r.done() && st.compr <= 3 && st.hash_bits <= 64;
}

}  // namespace

namespace {

// seg(id): the segment of that id, or nullptr.
template <class SegFn>
bool decode_item_with(std::string_view v, const State &st, SegFn seg, Versions &vers)
{
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    for (uint32_t k = 0, vc = r.count(15); k < vc; k++) {
        uint32_t sl = r.u32();
        Content &ct = vers[sl];
        ct.type = r.u8(), ct.complete = r.u8(), ct.has_uval = r.u8(), ct.uval = r.str(AR_USER_VALUE_MAX);
        if (!st.slices.count(sl))
            return false;
        for (uint32_t s = 0, sc = r.count(20); s < sc; s++) {
            uint32_t sid = r.u32();
            if (sid > AR_STREAM_MAX)
                return false;
            StreamData &sd = ct.streams[sid];
            sd.size = r.u64(), sd.mod_slice = r.u32();
            if (sd.size > (1ull << 63))
                return false;
            uint64_t end = 0;
            for (uint32_t e = 0, ec = r.count(28); e < ec; e++) {
                uint64_t o = r.u64();
                Extent x;
                x.len = r.u64(), x.seg = r.u64(), x.seg_off = r.u32();
                if (!r.ok() || o < end || x.len == 0 || o + x.len > sd.size || o + x.len < o)
                    return false;
                const Segment *g = seg(x.seg);
                if (!g || uint64_t{x.seg_off} + x.len > g->raw)
                    return false;
                end = o + x.len;
                sd.ext.emplace_hint(sd.ext.end(), o, x);
            }
        }
    }
    return r.ok() && r.done();
}

bool decode_segment_rec(std::string_view k, std::string_view v, const State &st, uint64_t data_pages, bool with_refs,
                        Segment &g, uint32_t volumes)
{
    uint64_t id = key_id(k);
    Reader s(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    g.page = s.u64(), g.npages = s.u32(), g.stored = s.u32(), g.raw = s.u32(), g.flags = s.u8(), g.slice = s.u32();
    s.get(g.sha1.data(), 20);
    g.refs = with_refs ? s.u64() : 0;
    if (with_refs && s.left() == 1)
        g.cache_level = s.u8();  // written since the name map by slice
    uint64_t limit = (g.page >> kVolShift) ? kLocalPageMask : data_pages;
    return s.ok() && s.done() && k.size() == 8 && id != 0 && id < st.next_seg_id && g.raw <= kSegMax &&
           g.stored <= 2 * kSegMax && g.npages == seg_pages(g.stored) && (g.page >> kVolShift) < volumes &&
           (g.page & kLocalPageMask) + g.npages <= limit;
}

}  // namespace

bool decode_item(const ItemRecords &recs, archive *a, Versions &vers, int *err)
{
    return decode_item_records(recs, [&](uint64_t id) -> const Segment * { return seg_find(a, id, err); }, a->st,
                               vers);
}

bool decode_segment(archive *a, std::string_view key, std::string_view v, Segment &g, bool any_volume)
{
    // Every segment a commit names lies before its tree table.
    return decode_segment_rec(key, v, a->st, a->hdr.meta_page, true, g, any_volume ? kArchiveVolumesMax : a->st.volumes);
}

bool decode_name(std::string_view v, const State &st, std::map<uint32_t, NameVer> &vers)
{
    Reader s(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    const bool nmap = v.size() >= 4 && (static_cast<uint8_t>(v[3]) & 0x80);
    uint32_t vc = s.u32() & ~kNameRecNmap;
    if (vc > s.left() / (nmap ? 17 : 13))
        return false;
    for (uint32_t k = 0; k < vc; k++) {
        uint32_t sl = s.u32();
        NameVer nv;
        nv.item_id = s.u64(), nv.deleted = s.u8();
        if (nmap)
            nv.nm_stored = s.u8(), nv.nm_flags = s.u16(), nv.nm_type = s.u8();
        if (!st.slices.count(sl) || nv.item_id == 0 || nv.item_id >= st.next_item_id)
            return false;
        vers[sl] = nv;
    }
    return s.ok() && s.done() && !vers.empty();
}

// Decodes the tree table, the state and the unused-extent map into st and
// checks them against each other and the volume: data, free space and index
// runs of volume 0 lie before the table page (data_pages), and no two runs
// or free extents share a page, so that reusing free space never hits live
// data.  The other trees are read when used, and their pages checked then.
// An archive of the older table version is read whole.
int load_index(archive *a, const uint8_t *table, size_t len, uint64_t data_pages, State &st)
{
    auto bad = [&](const char *what) {
        return fail(a, AR_EINCONSISTENT, "open", "index of commit %llu: %s", static_cast<unsigned long long>(a->hdr.seq),
                    what);
    };
    drop_page_cache(a);
    Reader r(table, len);
    uint32_t version = r.u32();
    if (version > kTableVersion)
        return fail(a, AR_EINCONSISTENT, "open", "archive format version %u is newer than this library reads (%u)",
                    version, kTableVersion);
    if (version < kTableVersionOldest)
        return bad("unknown table version");
    const bool whole = version < kTableVersionTrees;
    std::array<Tree, kTrees> trees;
    std::vector<std::pair<uint64_t, uint64_t>> used;  // first page, end
    for (int i = 0; i < trees_of(version); i++) {
        Tree &t = trees[static_cast<size_t>(i)];
        uint8_t n = r.u8();
        if (n > kMaxLevels)
            return bad("too many levels");
        for (uint8_t i = 0; i < n; i++) {
            Level lv;
            lv.root = r.u64(), lv.dirs = r.u32(), lv.leaves = r.u32(), lv.first = r.u64(), lv.bytes = r.u64();
            lv.records = r.u64(), lv.seq = r.u64();
            if (!r.ok() || lv.leaves == 0 || lv.leaves > kMaxRunPages || lv.dirs != dir_pages_for(lv.leaves) ||
                lv.bytes > uint64_t{lv.leaves} * kPayload || lv.seq > a->hdr.seq || (lv.first >> kVolShift) != 0 ||
                lv.first + lv.pages() > data_pages || lv.root != lv.first + lv.pages() - 1 ||
                lv.records > lv.bytes)
                return bad("level record out of bounds");
            used.emplace_back(lv.first, lv.first + lv.pages());
            t.levels.push_back(lv);
        }
    }
    if (!r.ok() || !r.done())
        return bad("malformed table");
    // The name map of an encrypted archive keeps no keys in its directory
    // pages: a lookup searches its leaves instead (leaf_search).
    const bool names_whole = whole;
    std::array<Records, kTrees> recs;
    // Why the unused-extent map does not load: only writers need free
    // space, so reads go on without it (and a writer rebuilds it).
    std::string umap_fault;
    for (int t = 0; t < kTrees; t++) {
        if (!whole && t != kTreeState && t != kTreeUnused && !(t == kTreeName && names_whole))
            continue;
        auto &levels = trees[static_cast<size_t>(t)].levels;
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            if (int rc = check_cancel(a))
                return rc;
            int rc = read_run(a, t, *it, recs[static_cast<size_t>(t)]);
            if (rc && t == kTreeUnused && commit_damaged(rc)) {
                umap_fault = error_text(a, rc);
                ar_error_fini(&a->io_error);
                recs[kTreeUnused].clear();
                break;
            }
            if (rc)
                return rc;
        }
    }
    auto state_it = recs[kTreeState].find("state");
    if (state_it == recs[kTreeState].end() || !state_it->second || !decode_misc(*state_it->second, st))
        return bad("state record");
    auto vol_limit = [&](uint64_t page) { return (page >> kVolShift) ? kLocalPageMask : data_pages; };
    for (auto &[k, v] : recs[kTreeSegment]) {
        Segment g;
        if (!decode_segment_rec(k, *v, st, data_pages, version >= kTableVersionRefs, g, st.volumes))
            return bad("segment record");
        st.segs[key_id(k)] = g;
        used.emplace_back(g.page, g.page + g.npages);
    }
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); i++)
        if (used[i].first < used[i - 1].second)
            return bad("overlapping extents");
    // The summary's counters and last index; without one (version 4) the
    // counters are the sums and every extent lies in its volume.  Free
    // space may take no page of the runs and segments above.
    auto unused_fault = [&]() -> const char * {
        Records &um = recs[kTreeUnused];
        std::optional<std::array<uint64_t, 3>> summary;
        if (auto it = um.find(kUmapSummary); it != um.end()) {
            Reader s(reinterpret_cast<const uint8_t *>(it->second->data()), it->second->size());
            summary = {s.u64(), s.u64(), s.u64()};
            if (!s.ok() || !s.done() || version < kTableVersionUmapFlags)
                return "unused extent summary";
            um.erase(it);
        }
        std::vector<std::pair<uint64_t, uint64_t>> spans = used;  // first page, end
        for (auto &[k, v] : um) {
            uint64_t pg = key_id(k);
            Reader s(reinterpret_cast<const uint8_t *>(v->data()), v->size());
            uint64_t cnt = s.u64(), seq = s.u64();
            uint8_t flags = version < kTableVersionUmapFlags ? 0 : s.u8();
            const bool deleted = flags & kUmapDeleted, dealloc = flags & kUmapDealloc;
            if (!s.ok() || !s.done() || k.size() != 8 || cnt == 0 || (pg >> kVolShift) >= st.volumes ||
                (pg & kLocalPageMask) > vol_limit(pg) || cnt > vol_limit(pg) - (pg & kLocalPageMask) ||
                seq > a->hdr.seq || (flags & ~(kUmapDeleted | kUmapDealloc)) || (dealloc && (deleted || seq)) ||
                (summary && pg + cnt > (*summary)[0]))
                return "unused extent record";
            // Space re-used since is not free: what the last commit took shows in dumps only.
            if (deleted)
                continue;
            if (seq)
                st.held_pages[pg] = {cnt, seq};
            else
                st.free_pages[pg] = FreeExt{cnt, dealloc};
            spans.emplace_back(pg, pg + cnt);
        }
        if (summary) {
            uint64_t unused = 0, dealloc = 0;
            space_sums(st, &unused, &dealloc);
            st.unused_skew = (*summary)[1] - unused;
            st.dealloc_skew = (*summary)[2] - dealloc;
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); i++)
            if (spans[i].first < spans[i - 1].second)
                return "overlapping extents";
        return nullptr;
    };
    if (umap_fault.empty())
        if (const char *why = unused_fault())
            umap_fault = "index of commit " + std::to_string(a->hdr.seq) + ": " + why;
    if (!umap_fault.empty()) {
        st.free_pages.clear();
        st.held_pages.clear();
        st.unused_skew = st.dealloc_skew = 0;
    }
    for (auto &[name, v] : recs[kTreeName])
        if (!decode_name(*v, st, st.names[name]))
            return bad("name record");
    // The older formats' items are held in memory, their references
    // counted here.
    for (auto &[k, v] : recs[kTreeData]) {
        uint64_t id = key_id(k);
        Versions vers;
        auto seg = [&](uint64_t g) {
            auto it = st.segs.find(g);
            return it == st.segs.end() ? nullptr : &it->second;
        };
        if (k.size() != 8 || id == 0 || id >= st.next_item_id || !decode_item_with(*v, st, seg, vers))
            return bad("item record");
        v.reset();
        st.contents.emplace(id, std::move(vers));
    }
    recs[kTreeData].clear();
    if (whole) {
        for (auto &[g, seg] : st.segs)
            seg.refs = 0;
        for (auto &[id, vers] : st.contents)
            for_each_extent(vers, [&](const Extent &e) { st.segs[e.seg].refs++; });
        for (auto &[id, g] : st.segs)
            if (!g.refs)
                st.unref_segs.insert(id);
        derive_links_and_dedup(st);
    }
    if (st.current != 0 && !st.slices.count(st.current))
        return bad("current slice");
    a->names_all = names_whole;
    a->segs_all = a->maps_in_memory = whole;
    // Tables before the name map by slice take writes as they are; the
    // next commit writes every tree anew in the current layout.
    a->all_dirty = !whole && version < kFormatNameMap;
    a->format_version = version;
    a->trees = std::move(trees);
    a->umap_damage = std::move(umap_fault);
    a->spare_damage.clear();
    return 0;
}

}  // namespace qln

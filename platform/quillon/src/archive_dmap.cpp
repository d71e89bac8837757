// Data and link map records.  The data map stores an item's versions as one
// record per version (its streams' sizes and the user value) followed by one
// record per extent or hole of its streams, so that the map can be walked
// extent by extent.
#include <bit>
#include <cstring>

#include "ar_dumps.h"
#include "archive_engine.hpp"

namespace qln {

namespace {

void put_be(std::string &k, uint64_t v, int bytes)
{
    // The most significant byte goes first, so keys compared byte by byte sort in numeric order:
    // 0x0102 in 4 bytes becomes 00 00 01 02.
    for (int i = bytes - 1; i >= 0; i--)
        k.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// The bytes land at the high end of a u64 read as big-endian: one load and
// a byte swap where the walks decode millions of keys.
uint64_t get_be(std::string_view k, size_t at, int bytes)
{
    uint64_t v = 0;
    // For 4 bytes the copy fills bytes 4 to 7 of v and leaves 0 to 3 zero; 00 00 01 02 then gives
    // 0x102 after the swap, and without one on a big-endian host. The caller must have checked
    // that k holds at + bytes bytes.
    std::memcpy(reinterpret_cast<char *>(&v) + 8 - bytes, k.data() + at, static_cast<size_t>(bytes));
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// Version value: per stream id, size, slice that last modified it, bytes
// in extents and extent count (holes not counted).
constexpr size_t kStreamEntry = 4 + 8 + 4 + 8 + 4;

// The keys of a version's record and of an extent's, appended to k.
void put_ver_key(std::string &k, uint64_t id, uint32_t slice)
{
    put_be(k, id, 8);
    put_be(k, slice, 4);
}

// The extent key is the 12-byte version key plus stream and start, 21 bytes in all. Sharing that
// prefix puts a version's record ahead of its extents, and those in order of stream and start,
// which decode_item_records relies on.
void put_ext_key(std::string &k, uint64_t id, uint32_t slice, uint8_t sid, uint64_t start)
{
    put_ver_key(k, id, slice);
    put_be(k, sid, 1);
    put_be(k, start, 8);
}

// The field order and widths are the stored layout, 38 bytes: decode_dmap_ext reads them in this
// order and lsm_val2dmap_ext_info at fixed offsets, so the three change together.
void put_ext_value(StrWriter &w, const DmapExt &x)
{
    w.u64(x.end), w.u32(x.slice), w.u64(x.wr_seq), w.u64(x.seg), w.u16(x.pos), w.u64(x.base);
}

// An extent's place in its segment as a position code and base offset:
// offset = code x 16 (none for kPosNone) + start - base.
void set_place(DmapExt &x, uint32_t seg_off)
{
    // Offset 4096 gives code 256 with base = start. Offset 4100 is no multiple of 16, so it takes
    // the other branch, where start - base gives 4100 back; base may wrap below zero there, which
    // the unsigned subtraction in in_seg_offs undoes. The code must stay below kPosNone, which
    // marks that branch.
    if (seg_off % 16 == 0 && seg_off / 16 < kPosNone) {
        x.pos = static_cast<uint16_t>(seg_off / 16);
        x.base = x.start;
    } else {
        x.pos = kPosNone;
        x.base = x.start - seg_off;
    }
}

}  // namespace

std::string dmap_ver_key(uint64_t id, uint32_t slice)
{
    std::string k;
    put_ver_key(k, id, slice);
    return k;
}

std::string dmap_ext_key(uint64_t id, uint32_t slice, uint8_t sid, uint64_t start)
{
    std::string k;
    put_ext_key(k, id, slice, sid, start);
    return k;
}

uint32_t DmapExt::in_seg_offs() const
{
    return qln::in_seg_offs(start, pos, base);
}

// The key's length is checked before get_be reads at fixed places. The value must be used up
// exactly and the range must not be empty; x may be partly filled when this returns false.
bool decode_dmap_ext(std::string_view k, std::string_view v, DmapExt &x)
{
    if (k.size() != kDmapExtKey)
        return false;
    x.item_id = get_be(k, 0, 8);
    x.vslice = static_cast<uint32_t>(get_be(k, 8, 4));
    x.sid = static_cast<uint8_t>(get_be(k, 12, 1));
    x.start = get_be(k, 13, 8);
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    x.end = r.u64(), x.slice = r.u32(), x.wr_seq = r.u64(), x.seg = r.u64(), x.pos = r.u16(), x.base = r.u64();
    return r.ok() && r.done() && x.end > x.start;
}

// Each version gives its own record, then for every stream a run of extents and holes without gaps
// from 0 to the stream's size. Key and value buffers are reused, so a view handed to out is
// overwritten by the next record.
void item_record_views(uint64_t id, const Versions &vers, const RecordViewSink &out)
{
    // Both built in place: an item has a record per extent, and a commit
    // compares them all with the stored ones.
    std::string key;
    StrWriter w;
    auto ext_key = [&](uint32_t slice, uint8_t sid, uint64_t start) -> std::string_view {
        key.clear();
        put_ext_key(key, id, slice, sid, start);
        return key;
    };
    auto ext_val = [&](const DmapExt &x) -> std::string_view {
        w.out.clear();
        put_ext_value(w, x);
        return w.out;
    };
    for (auto &[sl, c] : vers) {
        w.out.clear();
        w.u8(c.type), w.u8(c.complete), w.u8(c.has_uval), w.str(c.uval);
        w.u32(static_cast<uint32_t>(c.streams.size()));
        for (auto &[sid, sd] : c.streams)
            w.u32(sid), w.u64(sd.size), w.u32(sd.mod_slice), w.u64(sd.allocated()),
                w.u32(static_cast<uint32_t>(sd.ext.size()));
        // Written just when set: the readers tell its presence by exactly 8 bytes being left after
        // the streams.
        if (c.notary_item_id)
            w.u64(c.notary_item_id);
        key.clear();
        put_ver_key(key, id, sl);
        out(key, w.out);
        for (auto &[sid, sd] : c.streams) {
            // End of what the stream's records cover so far. With size 100 and one extent at 20 of
            // length 30, the records are a hole 0-20, the extent 20-50 and a hole 50-100; a stream
            // of size 0 gets none.
            uint64_t at = 0;
            // Structured bindings are not captured by older compilers.
            const auto slice = sl;
            const auto stream = static_cast<uint8_t>(sid);
            // A hole is a record with segment 0 and write sequence 0, attributed to the version's
            // own slice. Nothing is written when the next extent begins right at the last end.
            auto hole = [&](uint64_t to) {
                if (to > at)
                    out(ext_key(slice, stream, at), ext_val(DmapExt{id, slice, stream, at, to, slice, 0, 0, kPosNone, at}));
            };
            for (auto &[o, e] : sd.ext) {
                hole(o);
                DmapExt x{id, sl, static_cast<uint8_t>(sid), o, o + e.len, e.slice, e.wr_seq, e.seg, 0, 0};
                set_place(x, e.seg_off);
                out(ext_key(sl, x.sid, o), ext_val(x));
                at = o + e.len;
            }
            // Covers the tail after the last extent, or the whole stream when it has no extents;
            // the decoder demands that the records reach the size.
            hole(sd.size);
        }
    }
}

void item_records(uint64_t id, const Versions &vers, const RecordSink &out)
{
    // The views die with the next record, so each is copied into strings the sink may keep.
    item_record_views(id, vers, [&](std::string_view k, std::string_view v) { out(std::string(k), std::string(v)); });
}

// Rebuilds an item's versions from its records, which must come in key order: a version record
// opens a version and the extent records after it fill its streams. On false, vers may hold
// versions decoded up to the damage and is not to be used.
bool decode_item_records(const ItemRecords &recs, const std::function<const Segment *(uint64_t)> &seg,
                         const State &st, Versions &vers)
{
    Content *ct = nullptr;
    uint32_t cur = 0;
    std::map<uint32_t, uint32_t> left;  // data extents still due per stream of the version
    std::map<uint32_t, uint64_t> ends;  // per stream: end of the last extent or hole
    // A version is complete when each stream got as many data extents as its record announced and
    // its extents and holes end exactly at its size. Checked when the next version begins and once
    // more at the end, so that a lost last record is noticed.
    auto version_done = [&] {
        for (auto &[sid, n] : left)
            if (n || ends[sid] != ct->streams[sid].size)
                return false;
        return true;
    };
    for (auto &[k, v] : recs) {
        if (k.size() == kDmapVerKey) {
            if (ct && !version_done())
                return false;
            cur = static_cast<uint32_t>(get_be(k, 8, 4));
            // The slice must be one the archive knows, and a second record for the same slice is
            // damage.
            if (!st.slices.count(cur) || vers.count(cur))
                return false;
            ct = &vers[cur];
            left.clear(), ends.clear();
            Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
            ct->type = r.u8(), ct->complete = r.u8(), ct->has_uval = r.u8(), ct->uval = r.str(AR_USER_VALUE_MAX);
            // count refuses a number of streams that could not fit in the bytes left at 28 bytes
            // each, so a damaged count cannot drive a long loop.
            for (uint32_t s = 0, sc = r.count(kStreamEntry); s < sc; s++) {
                uint32_t sid = r.u32();
                if (sid > AR_STREAM_MAX || ct->streams.count(sid))
                    return false;
                StreamData &sd = ct->streams[sid];
                sd.size = r.u64(), sd.mod_slice = r.u32();
                r.u64();  // allocated: counted from the extents
                left[sid] = r.u32();
                ends[sid] = 0;
                // Extent ends are held to this size below, so adding a 32-bit segment offset to an
                // extent's length cannot overflow 64 bits.
                if (sd.size > (1ull << 63))
                    return false;
            }
            if (r.ok() && r.left() == 8)
                ct->notary_item_id = r.u64();
            if (!r.ok() || !r.done())
                return false;
            continue;
        }
        DmapExt x;
        // An extent must follow the record of its own version and name a stream that record
        // listed.
        if (!ct || !decode_dmap_ext(k, v, x) || x.vslice != cur || !left.count(x.sid))
            return false;
        StreamData &sd = ct->streams[x.sid];
        // Each record must start where the stream's last one ended, which rules out gaps, overlaps
        // and repeats at once.
        if (x.start != ends[x.sid] || x.end > sd.size)
            return false;
        ends[x.sid] = x.end;
        // Holes count towards the coverage but are not kept: in memory a hole is the absence of an
        // extent.
        if (!x.seg)
            continue;
        const Segment *g = seg(x.seg);
        Extent e{x.end - x.start, x.seg, x.in_seg_offs(), x.slice, x.wr_seq};
        // The extent must lie within the segment's uncompressed bytes, and one more than the
        // version record announced is refused.
        if (!g || uint64_t{e.seg_off} + e.len > g->raw || !left[x.sid]--)
            return false;
        // Starts ascend within a stream, so the end is the right hint and no search is needed.
        sd.ext.emplace_hint(sd.ext.end(), x.start, e);
    }
    return !ct || version_done();
}

bool version_streams(std::string_view k, std::string_view v, const std::function<void(const StreamSums &)> &fn)
{
    // Any key that is neither of version nor of extent length is reported as damage.
    if (k.size() != kDmapVerKey)
        return k.size() == kDmapExtKey;
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    StreamSums x{};
    x.slice = static_cast<uint32_t>(get_be(k, 8, 4));
    r.skip(3);  // type, complete, has_uval
    uint32_t ulen = r.u32();
    if (!r.ok() || ulen > AR_USER_VALUE_MAX)
        return false;
    r.skip(ulen);
    // Gathered first and passed on after the whole record has checked out, so a damaged record
    // adds nothing to the caller's sums.
    std::vector<StreamSums> streams;
    for (uint32_t s = 0, sc = r.count(kStreamEntry); s < sc; s++) {
        r.skip(4);
        x.size = r.u64(), x.mod_slice = r.u32(), x.allocated = r.u64();
        r.skip(4);
        streams.push_back(x);
    }
    if (r.ok() && r.left() == 8)
        r.skip(8);  // notary item id
    if (!r.ok() || !r.done())
        return false;
    for (auto &s : streams)
        fn(s);
    return true;
}

}  // namespace qln

// ---- walks of the data map for the dumps --------------------------------

using namespace qln;

namespace {

// State behind an iterator's priv: allocated by lsm_dmap_iter_init and freed by
// lsm_dmap_iter_release. A lookup fills the whole list at once, and the steps after it read no
// pages.
struct DmapCursor {
    archive *a;
    uint64_t item_id;
    uint32_t first, last;
    std::vector<DmapExt> list;  // what the lookup yields, in order
    size_t pos = 0;
};

void fill(const DmapExt &x, lsm_dmap_ext *e, lsm_dmap_ext_info *i)
{
    *e = lsm_dmap_ext{x.item_id, x.start, x.end, x.slice, x.vslice, x.sid, {}};
    if (i)
        *i = lsm_dmap_ext_info{x.seg, x.wr_seq, x.base, x.pos, {}};
}

// Returns 1 with the iterator's ext and info set, or 0 at the end, where both keep their last
// values.
int step(lsm_dmap_iter *it)
{
    auto *c = static_cast<DmapCursor *>(it->priv);
    if (c->pos >= c->list.size())
        return 0;
    fill(c->list[c->pos++], &it->ext, &it->info);
    return 1;
}

int damaged(archive *a, uint64_t id)
{
    return fail(a, AR_EINCONSISTENT, "read", "data map record of item %llu is damaged",
                static_cast<unsigned long long>(id));
}

// The item's extent records, grouped by the slice of their version.
int item_extents(DmapCursor *c, std::map<uint32_t, std::vector<DmapExt>> &by_version)
{
    ItemRecords recs;
    if (int rc = item_records_of(c->a, c->item_id, recs))
        return rc;
    for (auto &[k, v] : recs) {
        if (k.size() == kDmapVerKey)
            continue;
        DmapExt x;
        if (!decode_dmap_ext(k, v, x))
            return damaged(c->a, c->item_id);
        by_version[x.vslice].push_back(x);
    }
    return 0;
}

// Compares the resolved place in the segment instead of its code and base, and leaves out the
// version slice, since the two extents come from different versions.
bool same(const DmapExt &x, const DmapExt &y)
{
    return x.sid == y.sid && x.start == y.start && x.end == y.end && x.seg == y.seg && x.wr_seq == y.wr_seq &&
           x.in_seg_offs() == y.in_seg_offs();
}

}  // namespace

extern "C" {

// Returns 1 for a version key, 0 for an extent key, else an error. An extent's end and writing
// slice stay 0 here, as they are in the value.
int lsm_key2dmap_ext(const uint8_t *key, uint32_t klen, lsm_dmap_ext *out)
{
    if (!key || !out)
        return AR_EINVAL;
    std::string_view k(reinterpret_cast<const char *>(key), klen);
    if (klen == kDmapVerKey) {
        *out = lsm_dmap_ext{};
        out->item_id = get_be(k, 0, 8);
        out->version_slice = static_cast<uint32_t>(get_be(k, 8, 4));
        return 1;
    }
    if (klen != kDmapExtKey)
        return AR_EINCONSISTENT;
    *out = lsm_dmap_ext{get_be(k, 0, 8), get_be(k, 13, 8), 0, 0, static_cast<uint32_t>(get_be(k, 8, 4)),
                        static_cast<uint8_t>(get_be(k, 12, 1)), {}};
    return 0;
}

// Call it after lsm_key2dmap_ext on the record's key: the end is checked against ext->start, and
// ext stays unchanged when the value is refused.
int lsm_val2dmap_ext_info(const uint8_t *val, uint32_t vlen, lsm_dmap_ext *ext, lsm_dmap_ext_info *out)
{
    if (!val || !ext || !out)
        return AR_EINVAL;
    // Fields at fixed places (see ext_value), read without a reader's
    // checks at each: the dumps decode millions.
    constexpr uint32_t kLen = 8 + 4 + 8 + 8 + 2 + 8;
    *out = lsm_dmap_ext_info{};
    if (vlen != kLen)
        return AR_EINCONSISTENT;
    uint64_t end;
    uint32_t slice;
    std::memcpy(&end, val, 8);
    std::memcpy(&slice, val + 8, 4);
    std::memcpy(&out->wr_seq, val + 12, 8);
    std::memcpy(&out->seg_id, val + 20, 8);
    std::memcpy(&out->pos, val + 28, 2);
    std::memcpy(&out->base, val + 30, 8);
    if (end <= ext->start)
        return AR_EINCONSISTENT;
    ext->end = end, ext->slice_id = slice;
    return 0;
}

uint32_t lsm_dmap_in_seg_offs(const lsm_dmap_ext *ext, const lsm_dmap_ext_info *info)
{
    return in_seg_offs(ext->start, info->pos, info->base);
}

// Reads no records yet; the caller may narrow stream_id before a lookup. An iterator already set
// up must be released first, as its cursor pointer is overwritten here.
int lsm_dmap_iter_init(lsm_tree *map, lsm_dmap_iter *it, uint64_t item_id, uint32_t first_slice, uint32_t last_slice)
{
    if (!map || !it || map->index != kTreeData || first_slice > last_slice)
        return AR_EINVAL;
    *it = lsm_dmap_iter{};
    if (int rc = check_open(map->a))
        return rc;
    it->stream_id = LSM_DMAP_ALL_STREAMS;
    it->priv = new DmapCursor{map->a, item_id, first_slice, last_slice, {}, 0};
    return 0;
}

// Yields extents and holes that end after offset, so the first may begin before it: at offset 50 a
// record 20-50 is left out and 50-100 is given. Returns 1, 0 for nothing found, or an error.
int lsm_dmap_lookup(lsm_dmap_iter *it, uint64_t offset)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    auto *c = static_cast<DmapCursor *>(it->priv);
    c->list.clear(), c->pos = 0;
    std::map<uint32_t, std::vector<DmapExt>> by_version;
    if (int rc = item_extents(c, by_version))
        return rc;
    // The slice range is matched against the slice that wrote the extent, not the version holding
    // it.
    auto wanted = [&](const DmapExt &x) {
        return (it->stream_id == LSM_DMAP_ALL_STREAMS || x.sid == it->stream_id) && x.slice >= c->first &&
               x.slice <= c->last;
    };
    // The view's version is the newest one along the last slice's chain;
    // the older ones along it hold what newer writes hid.
    const std::vector<uint32_t> slices = chain(c->a, c->last);
    const std::vector<DmapExt> *view = nullptr;
    std::vector<const std::vector<DmapExt> *> older;
    for (uint32_t sl : slices) {
        auto v = by_version.find(sl);
        if (v == by_version.end() || sl < c->first)
            continue;
        (view ? older.emplace_back(&v->second) : view) = &v->second;
    }
    if (!view)
        return 0;
    if (it->invisible_cb) {
        // An extent can be carried through several older versions; this list lets the callback
        // hear of it once. The lookup's offset plays no part here.
        std::vector<DmapExt> told;
        for (auto *vers : older)
            for (const DmapExt &x : *vers) {
                if (!x.seg || !wanted(x))
                    continue;
                auto in = [&](const std::vector<DmapExt> &l) {
                    return std::any_of(l.begin(), l.end(), [&](const DmapExt &y) { return same(x, y); });
                };
                if (in(*view) || in(told))
                    continue;
                told.push_back(x);
                lsm_dmap_ext e;
                fill(x, &e, nullptr);
                // A non-zero answer ends the lookup and becomes its result, with the list still
                // empty.
                if (int rc = it->invisible_cb(&e, x.seg, it->cb_ctx))
                    return rc;
            }
    }
    for (const DmapExt &x : *view)
        if (x.end > offset && wanted(x))
            c->list.push_back(x);
    return step(it);
}

int lsm_dmap_lookup_next(lsm_dmap_iter *it)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    return step(it);
}

// Walks every version in ascending slice order, without the stream and slice filters or the
// callback. The item id given stays with the iterator for later lookups.
int lsm_dmap_lookup_raw(lsm_dmap_iter *it, uint64_t item_id, uint64_t offset)
{
    if (!it || !it->priv)
        return AR_EINVAL;
    auto *c = static_cast<DmapCursor *>(it->priv);
    c->item_id = item_id;
    c->list.clear(), c->pos = 0;
    std::map<uint32_t, std::vector<DmapExt>> by_version;
    if (int rc = item_extents(c, by_version))
        return rc;
    for (auto &[sl, l] : by_version)
        for (const DmapExt &x : l)
            if (x.end > offset)
                c->list.push_back(x);
    return step(it);
}

// Accepts null, and a second call does nothing since the first resets the iterator.
void lsm_dmap_iter_release(lsm_dmap_iter *it)
{
    if (!it)
        return;
    delete static_cast<DmapCursor *>(it->priv);
    *it = lsm_dmap_iter{};
}

}  // extern "C"

// The name is not copied: it points into key, has no terminator added and is valid as long as key
// is. Its length is what follows the 12 fixed bytes, 5 for a 17-byte key.
extern "C" int lsm_key2link_key(const uint8_t *key, uint32_t klen, lsm_link_key *out)
{
    if (!key || !out)
        return AR_EINVAL;
    if (klen < kLinkKey)
        return AR_EINCONSISTENT;
    std::string_view k(reinterpret_cast<const char *>(key), klen);
    *out = lsm_link_key{get_be(k, 0, 8), static_cast<uint32_t>(get_be(k, 8, 4)), klen - static_cast<uint32_t>(kLinkKey),
                        reinterpret_cast<const char *>(key) + kLinkKey};
    return 0;
}

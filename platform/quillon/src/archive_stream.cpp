// Segments and streams: sparse byte streams whose extents point into
// segments of at most 1 MiB, compressed, encrypted and deduplicated.
#include <lzo/lzo1x.h>
#include <openssl/sha.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "archive_engine.hpp"
#include "archive_workers.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

constexpr uint64_t kMaxStreamSize = 1ull << 63;

bool lzo_ready()
{
    static const bool ok = lzo_init() == LZO_E_OK;
    return ok;
}

// The CPUs the process may run on (not the machine's), at most 4: threads
// that share a request's CPU work beyond them only take turns.
unsigned cpu_threads()
{
    static const unsigned n = [] {
        cpu_set_t set;
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return std::clamp(static_cast<unsigned>(cpus), 1u, 4u);
    }();
    return n;
}

// ---- content-defined chunking ------------------------------------------------

constexpr uint32_t kDefaultWidth = 4096, kDefaultStep = 4096, kDefaultBits = 4;

constexpr std::array<uint64_t, 256> make_buz()
{
    std::array<uint64_t, 256> t{};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto &v : t) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        v = z ^ (z >> 31);
    }
    return t;
}
constexpr auto kBuz = make_buz();

uint64_t rotl(uint64_t v, unsigned r)
{
    r &= 63;
    return r ? v << r | v >> (64 - r) : v;
}

// The cut rule: a chunk may end where the rolling hash of the last `width`
// bytes has its low `bits` bits zero, at a stream offset that is a multiple
// of `step`, never before a whole window nor after the largest segment.
// Stored zeros mean the defaults, which keep cuts on the page grid.
struct CutRule {
    uint32_t width, step;
    uint64_t mask;
};

CutRule cut_rule(const State &st)
{
    uint32_t bits = st.hash_bits ? std::min<uint32_t>(st.hash_bits, 32) : kDefaultBits;
    return {st.hash_width ? std::min<uint32_t>(st.hash_width, 4096) : kDefaultWidth,
            st.hash_step ? st.hash_step : kDefaultStep, (1ull << bits) - 1};
}

// Content-defined chunks (a step of 1: cut wherever the content says) are
// packed into shared segments, each with a dedup entry of its own, so that
// runs of them take one extent; with a coarser step each chunk is a segment
// of its own, as it always was.
bool packs_chunks(const State &st)
{
    return cut_rule(st).step == 1;
}

// kBuz rotated as a byte leaves a window of that width.
std::array<uint64_t, 256> make_buz_out(unsigned width)
{
    std::array<uint64_t, 256> t{};
    for (size_t i = 0; i < t.size(); i++)
        t[i] = rotl(kBuz[i], width);
    return t;
}

// The hash of the window that ends before p[end]: the rolling hash as it
// stands there, whatever came before the window.
uint64_t window_hash(const uint8_t *p, size_t end, uint32_t width)
{
    uint64_t h = 0;
    for (size_t i = end - width; i < end; i++)
        h = rotl(h, 1) ^ kBuz[p[i]];
    return h;
}

// Whether a window of the grid may cut depends on the low bits of its hash
// alone.  A byte adds its table entry rotated by its distance from the
// window's end, so those bits come from one of 64 tables by that distance
// modulo 64, each entry masked already: a lookup and an exclusive or per
// byte, no chain of rotations.  U holds the mask's bits.
template <class U>
const U *masked_buz(uint64_t mask)
{
    thread_local std::vector<U> t;
    thread_local uint64_t made = 0;  // masks are never 0
    if (made != mask) {
        t.resize(64 * 256);
        for (unsigned r = 0; r < 64; r++)
            for (unsigned b = 0; b < 256; b++)
                t[r * 256 + b] = static_cast<U>(rotl(kBuz[b], r) & mask);
        made = mask;
    }
    return t.data();
}

// window_hash(p, end, width) & mask, t from masked_buz(mask).  Not
// vectorized: the compiler's vector form of the lookups is a few times
// slower.  Of each 8 bytes half are loaded one by one and half taken from
// a word, which keeps the loads and the arithmetic units about as busy.
template <class U>
[[gnu::optimize("no-tree-vectorize")]] U masked_window_hash(const U *t, const uint8_t *p, size_t end, uint32_t width)
{
    const uint8_t *q = p + end - width;
    // The first width % 64 bytes, then whole blocks of 64 whose byte j lies
    // 63 - j (modulo 64) before the end.
    const uint32_t head = width % 64;
    U a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (uint32_t i = 0; i < head; i++)
        a0 ^= t[size_t{head - 1 - i} * 256 + q[i]];
    for (const uint8_t *b = q + head, *const stop = q + width; b < stop; b += 64) {
#pragma GCC unroll 8
        for (size_t j = 0; j < 64; j += 8) {
            const U *tj = t + (63 - j) * 256;
            uint32_t w;
            std::memcpy(&w, b + j + 4, sizeof w);
            a0 ^= tj[b[j]];
            a1 ^= (tj - 256)[b[j + 1]];
            a2 ^= (tj - 512)[b[j + 2]];
            a3 ^= (tj - 768)[b[j + 3]];
            a0 ^= (tj - 1024)[w & 0xFF];
            a1 ^= (tj - 1280)[w >> 8 & 0xFF];
            a2 ^= (tj - 1536)[w >> 16 & 0xFF];
            a3 ^= (tj - 1792)[w >> 24 & 0xFF];
        }
    }
    return static_cast<U>(a0 ^ a1 ^ a2 ^ a3);
}

// The grid's lengths from `first` on, step apart, whose windows may cut.
template <class U>
void grid_cuts(const CutRule &r, uint64_t first, const uint8_t *p, size_t n, std::vector<uint32_t> &out)
{
    const U *t = masked_buz<U>(r.mask);
    for (uint64_t len = first; len <= n; len += r.step)
        if (masked_window_hash(t, p, len, r.width) == 0)
            out.push_back(static_cast<uint32_t>(len));
}

// A step of the four lanes at which one of their hashes may cut.
struct LaneHit {
    size_t k;
    std::array<uint64_t, 4> h;
};

// Rolls four windows `steps` bytes on, lane l taking in in[l * stride + k]
// as the byte `width` before it leaves (out_of: kBuz rotated by the width;
// a Width of 64 rotates back to kBuz itself).  Kept apart, its hashes
// local, so that they stay in registers.
[[gnu::cold, gnu::noinline]] void note_hit(std::vector<LaneHit> &hits, size_t k, uint64_t h0, uint64_t h1, uint64_t h2,
                                            uint64_t h3)
{
    hits.push_back({k, {h0, h1, h2, h3}});
}

template <unsigned Width>
[[gnu::noinline]] void roll_lanes(const uint8_t *in, size_t stride, size_t steps, uint64_t mask, uint64_t *hs, const uint64_t *out_of,
                size_t width, std::vector<LaneHit> &hits)
{
    uint64_t h0 = hs[0], h1 = hs[1], h2 = hs[2], h3 = hs[3];
    const size_t s1 = stride, s2 = 2 * stride, s3 = 3 * stride;
    const ptrdiff_t back = static_cast<ptrdiff_t>(width);
    auto leaving = [&](const uint8_t *q) -> uint64_t {
        if constexpr (Width != 0)
            return kBuz[*(q - Width)];
        else
            return out_of[*(q - back)];
    };
    const uint8_t *q = in, *const end = in + steps;
    for (; q < end; q++) {
        if (__builtin_expect(!((h0 & mask) && (h1 & mask) && (h2 & mask) && (h3 & mask)), 0))
            note_hit(hits, static_cast<size_t>(q - in), h0, h1, h2, h3);
        h0 = rotl(h0, 1) ^ kBuz[q[0]] ^ leaving(q);
        h1 = rotl(h1, 1) ^ kBuz[q[s1]] ^ leaving(q + s1);
        h2 = rotl(h2, 1) ^ kBuz[q[s2]] ^ leaving(q + s2);
        h3 = rotl(h3, 1) ^ kBuz[q[s3]] ^ leaving(q + s3);
    }
    hs[0] = h0, hs[1] = h1, hs[2] = h2, hs[3] = h3;
}

// Lengths len in [width, n] at which data p (its first byte at stream
// offset base) may be cut, in order.  Whether an offset may be cut depends
// on the window before it alone, so the data can be looked at in any
// pieces: four lanes roll side by side, each from a window of its own.
void cut_points(const CutRule &r, uint64_t base, const uint8_t *p, size_t n, std::vector<uint32_t> &out)
{
    out.clear();
    if (n < r.width)
        return;
    if (r.step >= r.width) {
        // Windows at step apart do not overlap: each hashed on its own.
        const uint64_t first = r.width + (r.step - (base + r.width) % r.step) % r.step;
        if (r.mask <= 0xFF)
            grid_cuts<uint8_t>(r, first, p, n, out);
        else if (r.mask <= 0xFFFF)
            grid_cuts<uint16_t>(r, first, p, n, out);
        else
            grid_cuts<uint32_t>(r, first, p, n, out);
        return;
    }
    const auto out_of = make_buz_out(r.width % 64);
    // Lane l holds the lengths from at[l] on; the last lane goes on to n.
    constexpr size_t kLanes = 4;
    const size_t count = n - r.width + 1, per = count / kLanes;
    std::array<std::vector<uint32_t>, kLanes> found;
    std::array<size_t, kLanes> at{};
    std::array<uint64_t, kLanes> h{};
    for (size_t l = 0; l < kLanes; l++) {
        at[l] = r.width + l * (per ? per : count);
        h[l] = at[l] <= n ? window_hash(p, at[l], r.width) : 0;
    }
    const uint64_t mask = r.mask;
    auto check = [&](size_t l, size_t len, uint64_t hash) {
        if ((hash & mask) == 0 && (base + len) % r.step == 0)
            found[l].push_back(static_cast<uint32_t>(len));
    };
    // The four lanes step by step; a step where any lane's hash has its
    // mask bits zero (rare) is noted with the hashes and checked after.
    std::vector<LaneHit> hits;
    if (per > 1) {
        if (r.width == 64)
            roll_lanes<64>(p + at[0], per, per - 1, mask, h.data(), nullptr, 64, hits);
        else
            roll_lanes<0>(p + at[0], per, per - 1, mask, h.data(), out_of.data(), r.width, hits);
    }
    for (const LaneHit &x : hits)
        for (size_t l = 0; l < kLanes; l++)
            check(l, at[l] + x.k, x.h[l]);
    const uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    if (per) {
        check(0, at[0] + per - 1, h0), check(1, at[1] + per - 1, h1), check(2, at[2] + per - 1, h2);
        h[3] = h3, at[3] += per - 1;
    }
    // The last lane (the only one when there are too few lengths) goes on.
    const size_t last = per ? kLanes - 1 : 0;
    uint64_t hl = h[last];
    size_t len = at[last];
    check(last, len, hl);
    for (; len < n; len++) {
        hl = rotl(hl, 1) ^ kBuz[p[len]] ^ out_of[p[len - r.width]];
        check(last, len + 1, hl);
    }
    for (auto &f : found)
        out.insert(out.end(), f.begin(), f.end());
}

}  // namespace

namespace qln {

std::vector<uint32_t> chain(const archive *a, uint32_t slice)
{
    std::vector<uint32_t> c;
    while (slice && c.size() <= a->st.slices.size()) {
        auto it = a->st.slices.find(slice);
        if (it == a->st.slices.end())
            break;
        c.push_back(slice);
        slice = it->second.parent;
    }
    return c;
}

uint32_t resolve_slice(const archive *a, uint32_t slice)
{
    if (slice == AR_SLICE_LAST || slice == 0) {
        if (a->st.current)
            return a->st.current;
        for (auto it = a->st.slices.rbegin(); it != a->st.slices.rend(); ++it)
            if (!it->second.rec.deleted)
                return it->first;
        return 0;
    }
    auto it = a->st.slices.find(slice);
    return it != a->st.slices.end() && !it->second.rec.deleted ? slice : 0;
}

namespace {

// The version a slice sees: its own, else the nearest one down its chain.
template <class Vers>
auto *version_in_chain(const archive *a, Vers &vers, uint32_t slice, uint32_t *found_in)
{
    for (uint32_t s : chain(a, slice))
        if (auto v = vers.find(s); v != vers.end()) {
            if (found_in)
                *found_in = s;
            return &v->second;
        }
    return static_cast<decltype(&vers.begin()->second)>(nullptr);
}

}  // namespace

int name_at(archive *a, const std::string &name, uint32_t slice, const NameVer **out, uint32_t *found_in)
{
    // Names are read into memory when first looked up; a read that fails
    // is the answer, never "no such name".
    int err = 0;
    auto vit = name_entry(a, name, false, &err);
    *out = vit == a->st.names.end() ? nullptr : version_in_chain(a, vit->second, slice, found_in);
    return err;
}

const NameVer *name_at(const archive *a, const std::map<uint32_t, NameVer> &vers, uint32_t slice, uint32_t *found_in)
{
    return version_in_chain(a, vers, slice, found_in);
}

Content *content_at(archive *a, uint64_t item_id, uint32_t slice, uint32_t *found_in, int *err)
{
    Versions *vers = item_versions(a, item_id, false, err);
    return vers ? version_in_chain(a, *vers, slice, found_in) : nullptr;
}

Content clone_content(const Content &from)
{
    Content c;
    c.type = from.type;
    c.complete = from.complete;
    c.has_uval = from.has_uval;
    c.uval = from.uval;
    for (auto &[sid, sd] : from.streams) {
        StreamData &n = c.streams[sid];
        n.size = sd.size;
        n.ext = sd.ext;
        n.mod_slice = sd.mod_slice;
    }
    return c;
}

// The item's version in the current slice, copied from the view below it.
Content *content_for_write(archive *a, uint64_t item_id, int *err)
{
    uint32_t cur = a->st.current;
    int rc = 0;
    ItemRecords read;
    Versions *vp = item_versions(a, item_id, true, &rc, a->committed_item ? nullptr : &read);
    if (err)
        *err = vp ? 0 : rc ? rc : AR_ENOTFOUND;
    if (!vp)
        return nullptr;
    // The records it was loaded from are the ones its next commit compares
    // with: kept, so that the commit need not read them again.
    if (!read.empty()) {
        a->committed_item = item_id;
        a->committed_recs = std::move(read);
    }
    Versions &vers = *vp;
    auto it = vers.find(cur);
    if (it != vers.end()) {
        mark_item(a, item_id);
        return &it->second;
    }
    Content c;
    if (auto sl = a->st.slices.find(cur); sl != a->st.slices.end() && sl->second.parent) {
        if (Content *base = content_at(a, item_id, sl->second.parent, nullptr, &rc))
            c = clone_content(*base);
        else if (rc) {
            // Not an empty version over one that could not be read.
            if (err)
                *err = rc;
            return nullptr;
        }
    }
    mark_item(a, item_id);
    a->dirty = true;
    return &vers.emplace(cur, std::move(c)).first->second;
}

void drop_pending_of(archive *a, Content &c)
{
    for (auto &[sid, sd] : c.streams)
        a->pending.erase(&sd);
}

// Replaces [off, off+len) of the extent map by e (or by a hole).
void map_range(StreamData *sd, uint64_t off, uint64_t len, const Extent *e)
{
    uint64_t end = off + len;
    auto it = sd->ext.upper_bound(off);
    if (it != sd->ext.begin()) {
        auto p = std::prev(it);
        if (p->first + p->second.len > off)
            it = p;
    }
    while (it != sd->ext.end() && it->first < end) {
        uint64_t s = it->first;
        Extent x = it->second;
        uint64_t xend = s + x.len;
        it = sd->ext.erase(it);
        if (s < off)
            sd->ext[s] = {off - s, x.seg, x.seg_off, x.slice, x.wr_seq};
        if (xend > end)
            sd->ext[end] = {xend - end, x.seg, x.seg_off + static_cast<uint32_t>(end - s), x.slice, x.wr_seq};
    }
    if (e)
        sd->ext[off] = *e;
}

}  // namespace qln

namespace {

// Takes a segment just written into the segment map and its slice's counts.
void add_segment(archive *a, uint64_t id, const Segment &g)
{
    State &st = a->st;
    st.segs[id] = g;
    a->dirty_segs.insert(id);
    if (auto sl = st.slices.find(st.current); sl != st.slices.end()) {
        sl->second.rec.data_size += g.raw;
        sl->second.rec.compr_size += g.stored;
        sl->second.rec.last_segment_id = id;
    }
}

// Stores one segment (or finds an equal one when deduplicating); id is the
// segment id reserved for it, 0 for a new one.
int write_segment(archive *a, const uint8_t *data, uint32_t len, uint8_t level, uint64_t *seg_id,
                  uint64_t reserved_id = 0, const std::array<uint8_t, 20> *known_sha = nullptr)
{
    State &st = a->st;
    std::array<uint8_t, 20> sha{};
    if (st.dedup && !reserved_id) {
        if (known_sha)
            sha = *known_sha;
        else
            SHA1(data, len, sha.data());
        int rc = 0;
        uint64_t found = dedup_find(a, sha.data(), &rc);
        if (const Segment *g = found ? seg_find(a, found, &rc) : nullptr; g && g->raw == len) {
            *seg_id = found;
            return 0;
        }
        if (rc)
            return rc;  // not stored again on a guess: the equal segment may be there
    }
    Segment g;
    g.raw = len;
    g.slice = st.current;
    g.cache_level = level;
    g.sha1 = sha;
    std::vector<uint8_t> comp;
    const uint8_t *payload = data;
    size_t plen = len;
    if (st.compr && lzo_ready()) {
        // low and normal: LZO1X-1; high: the slower, denser LZO1X-999.
        bool high = st.compr >= 3;
        comp.resize(len + len / 16 + 64 + 3);
        std::vector<uint8_t> wrk(high ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
        lzo_uint out = comp.size();
        int zrc = high ? lzo1x_999_compress(data, len, comp.data(), &out, wrk.data())
                       : lzo1x_1_compress(data, len, comp.data(), &out, wrk.data());
        if (zrc == LZO_E_OK && out < len) {
            payload = comp.data();
            plen = out;
            g.flags |= kSegLzo;
        }
    }
    uint64_t id = reserved_id ? reserved_id : st.next_seg_id++;
    std::vector<uint8_t> sealed;
    if (a->hdr.enc_alg) {
        if (int rc = encr_seal(a, id, payload, plen, sealed))
            return rc;
        payload = sealed.data();
        plen = sealed.size();
        g.flags |= kSegEnc;
    }
    if (plen > 2 * kSegMax)
        return AR_EINVAL;
    g.stored = static_cast<uint32_t>(plen);
    g.npages = seg_pages(g.stored);
    // A header page with the checks, then the payload unaltered and
    // contiguous: equal data gives equal runs of pages for a deduplicating
    // store below.
    // The payload goes out from where it is, in one request: header page,
    // whole pages, then the last partial page padded with zeros.
    std::array<uint8_t, kPage> head{}, tail{};
    SegHead sh{id, g.stored, g.raw, g.flags, crc32c(0, payload, plen)};
    std::memcpy(head.data() + kPageHdr, &sh, sizeof sh);
    page_seal(head.data(), kKindData, sizeof sh, static_cast<uint32_t>(id));
    size_t whole = plen / kPage * kPage;
    std::memcpy(tail.data(), payload + whole, plen - whole);
    std::vector<iovec> &pages = a->seg_iov;
    pages.clear();
    pages.push_back({head.data(), kPage});
    for (size_t at = 0; at < whole; at += kPage)
        pages.push_back({const_cast<uint8_t *>(payload) + at, kPage});
    if (plen > whole)
        pages.push_back({tail.data(), kPage});
    int rc = alloc_pages(a, g.npages, &g.page);
    if (!rc)
        rc = io_write_pages(a, 1, pages.data(), static_cast<uint32_t>(pages.size()), g.page * kPage);
    if (rc) {
        a->broken = rc;
        return rc;
    }
    if (st.dedup && !reserved_id)
        dedup_add(a, sha.data(), id);
    add_segment(a, id, g);
    *seg_id = id;
    return 0;
}

// Bytes of a deduplicating stream cut and hashed together: a helper woken
// for them (tens of microseconds on a busy machine) finds most still to do.
constexpr uint32_t kChunkBatch = 4u << 20;

// Whole segments that write_plain_segments puts out together.
constexpr uint32_t kSegBatch = 8;

// Whether a segment is stored as its bytes are: no compression, no
// encryption.
bool stores_plain(const archive *a)
{
    return !(a->st.compr && lzo_ready()) && !a->hdr.enc_alg;
}

// Stores n (at most kSegBatch) segments of len bytes each, a multiple of
// kPage, as stores_plain allows: the header pages and payloads of
// segments whose pages lie together go out in one request.
int write_plain_segments(archive *a, const uint8_t *data, uint32_t len, uint32_t n, uint8_t level, uint64_t *ids)
{
    State &st = a->st;
    std::array<Segment, kSegBatch> segs;
    std::vector<uint8_t> &heads = a->seg_heads;
    heads.assign(uint64_t{n} * kPage, 0);
    std::vector<iovec> &pages = a->seg_iov;
    pages.clear();
    uint64_t first = 0, next = 0;
    auto put = [&] {
        int rc = pages.empty() ? 0 : io_write_pages(a, 1, pages.data(), static_cast<uint32_t>(pages.size()), first * kPage);
        pages.clear();
        return rc;
    };
    int rc = 0;
    for (uint32_t i = 0; i < n && !rc; i++) {
        const uint8_t *payload = data + uint64_t{i} * len;
        Segment &g = segs[i];
        g.raw = g.stored = len;
        g.slice = st.current;
        g.cache_level = level;
        g.npages = seg_pages(len);
        ids[i] = st.next_seg_id++;
        uint8_t *head = heads.data() + uint64_t{i} * kPage;
        SegHead sh{ids[i], len, len, 0, crc32c(0, payload, len)};
        std::memcpy(head + kPageHdr, &sh, sizeof sh);
        page_seal(head, kKindData, sizeof sh, static_cast<uint32_t>(ids[i]));
        if ((rc = alloc_pages(a, g.npages, &g.page)) != 0 || (g.page != next && (rc = put()) != 0))
            break;
        if (pages.empty())
            first = g.page;
        pages.push_back({head, kPage});
        for (uint32_t at = 0; at < len; at += kPage)
            pages.push_back({const_cast<uint8_t *>(payload) + at, kPage});
        next = g.page + g.npages;
    }
    if (!rc)
        rc = put();
    if (rc) {
        a->broken = rc;
        return rc;
    }
    for (uint32_t i = 0; i < n; i++)
        add_segment(a, ids[i], segs[i]);
    return 0;
}

// A segment's stored bytes read whole into a buffer (for a plain one the
// caller's own), checked a piece at a time right after each piece's read,
// while it is still in cache.  Touches nothing of the archive, so that
// several run at once; settle() takes over the counts and the error.
struct SegRead {
    uint64_t id = 0;
    const Segment *g = nullptr;
    ar_io_file *f = nullptr;
    const PCache *pc = nullptr;  // persistent page cache, or null
    uint8_t *dst = nullptr;
    int rc = 0;          // 0, a storage code, or kBadSeg
    uint32_t reqs = 0;   // read requests made
    bool joined = false;  // read by the request of the segment before
    ar_error err{};
};
constexpr int kBadSeg = 1;
constexpr uint64_t kCheckPages = 64;

int read_pages_of(SegRead &r, uint8_t *buf, uint64_t n, uint64_t page)
{
    iovec iov[kCheckPages];
    for (uint64_t i = 0; i < n; i++)
        iov[i] = {buf + i * kPage, kPage};
    if (pcache_serves(r.pc, page, n) && pcache_read(*r.pc, buf, n, page) == 0)
        return 0;
    uint64_t off = (page & kLocalPageMask) * kPage;
    r.reqs++;
    int rc = r.f->preadv ? r.f->preadv(r.f, static_cast<uint32_t>(n), iov, off, &r.err)
                         : r.f->pread(r.f, buf, static_cast<uint32_t>(n * kPage), off, &r.err);
    if (rc < 0)
        return rc;
    if (static_cast<uint64_t>(rc) != n * kPage) {
        ar_error_set(&r.err, AR_EREAD, AR_ERROR_KIND_ARCHIVE, "read", r.f->name, "short read of %d of %llu bytes at %llu",
                     rc, static_cast<unsigned long long>(n * kPage), static_cast<unsigned long long>(off));
        return AR_EREAD;
    }
    return 0;
}

// The checks of a segment read: its header page against the record, and
// crc (of the stored bytes as read) against the header's.
void check_read(SegRead &r, const uint8_t *head, uint32_t crc)
{
    const Segment &g = *r.g;
    SegHead sh{};
    std::memcpy(&sh, head + kPageHdr, sizeof sh);
    if (!page_check(head, kKindData) || sh.id != r.id || sh.stored != g.stored || sh.raw != g.raw ||
        sh.flags != g.flags || crc != sh.crc)
        r.rc = kBadSeg;
}

// Whether a segment can be read by a request of whole runs of segments:
// its file takes page vectors and no page cache serves any of it.
bool runs_read(const SegRead &r)
{
    return r.f->preadv && !r.pc;
}

// Reads segments whose pages lie together in one request, their whole
// pages straight into their destinations, then checks each.  A failed
// request fails them all.
void read_run(SegRead *rs, size_t k)
{
    thread_local std::vector<uint8_t> edges;  // header and last pages
    thread_local std::vector<iovec> iov;
    edges.resize(std::max(edges.size(), 2 * k * kPage));
    iov.clear();
    for (size_t i = 0; i < k; i++) {
        const Segment &g = *rs[i].g;
        uint8_t *head = edges.data() + 2 * i * kPage;
        iov.push_back({head, kPage});
        for (uint64_t p = 0; p < g.stored / kPage; p++)
            iov.push_back({rs[i].dst + p * kPage, kPage});
        if (g.stored % kPage)
            iov.push_back({head + kPage, kPage});
        rs[i].joined = i > 0;
    }
    SegRead &r = rs[0];
    const uint64_t off = (r.g->page & kLocalPageMask) * kPage, want = uint64_t{iov.size()} * kPage;
    r.reqs++;
    int rc = r.f->preadv(r.f, static_cast<uint32_t>(iov.size()), iov.data(), off, &r.err);
    if (rc >= 0 && static_cast<uint64_t>(rc) != want) {
        ar_error_set(&r.err, AR_EREAD, AR_ERROR_KIND_ARCHIVE, "read", r.f->name, "short read of %d of %llu bytes at %llu",
                     rc, static_cast<unsigned long long>(want), static_cast<unsigned long long>(off));
        rc = AR_EREAD;
    }
    for (size_t i = 0; i < k; i++) {
        if (rc < 0) {
            rs[i].rc = rc;
            continue;
        }
        const Segment &g = *rs[i].g;
        const uint8_t *head = edges.data() + 2 * i * kPage;
        const uint64_t whole = g.stored / kPage * kPage, rest = g.stored % kPage;
        uint32_t crc = crc32c(0, rs[i].dst, whole);
        if (rest) {
            std::memcpy(rs[i].dst + whole, head + kPage, rest);
            crc = crc32c(crc, head + kPage, rest);
        }
        check_read(rs[i], head, crc);
    }
}

// One segment a piece at a time, each piece checked while still in cache
// (and taken from the page cache where it serves).
void read_plain(SegRead &r)
{
    const Segment &g = *r.g;
    std::array<uint8_t, kPage> head, tail;
    if ((r.rc = read_pages_of(r, head.data(), 1, g.page)) != 0)
        return;
    uint64_t whole = g.stored / kPage, rest = g.stored % kPage;
    uint32_t crc = 0;
    for (uint64_t i = 0; i < whole; i += kCheckPages) {
        uint64_t n = std::min(kCheckPages, whole - i);
        if ((r.rc = read_pages_of(r, r.dst + i * kPage, n, g.page + 1 + i)) != 0)
            return;
        crc = crc32c(crc, r.dst + i * kPage, n * kPage);
    }
    if (rest) {
        if ((r.rc = read_pages_of(r, tail.data(), 1, g.page + 1 + whole)) != 0)
            return;
        std::memcpy(r.dst + whole * kPage, tail.data(), rest);
        crc = crc32c(crc, tail.data(), rest);
    }
    check_read(r, head.data(), crc);
}

// Reads [rs, rs + n): one request for all when they lie together (as
// make_units groups them), else a single segment a piece at a time.
void read_unit(SegRead *rs, size_t n)
{
    if (runs_read(rs[0]))
        read_run(rs, n);
    else
        read_plain(rs[0]);
}

// Takes over the counts and the error of a read.  Only the first failure
// of a request is reported; a failed check is none when checks are off.
int settle(archive *a, SegRead &r, bool report)
{
    int rc = 0;
    a->io.read_reqs += r.reqs;
    if ((r.reqs || r.joined) && (r.rc == 0 || r.rc == kBadSeg)) {  // not left unread behind a failure
        a->io.read_pages += r.g->npages;
        a->bytes_read += uint64_t{r.g->npages} * kPage;
    }
    if (report && r.rc == kBadSeg) {
        a->io.read_retries++;
        if (!a->ignore_crc)
            rc = fail(a, AR_EREAD, "read", "segment %llu at page %llu fails its checks",
                      static_cast<unsigned long long>(r.id), static_cast<unsigned long long>(r.g->page));
    } else if (report && r.rc) {
        if (!a->io_error.code)
            ar_error_move(&a->io_error, &r.err);
        rc = io_fail(a, r.rc, "read");
    }
    ar_error_fini(&r.err);
    return rc;
}

}  // namespace

namespace qln {

void read_stored(ar_io_file *f, const PCache *pc, uint64_t id, const Segment &g, uint8_t *dst, StoredRead *out)
{
    SegRead r;
    r.id = id, r.g = &g, r.dst = dst, r.f = f, r.pc = pc;
    read_unit(&r, 1);
    out->rc = r.rc, out->reqs = r.reqs, out->joined = r.joined;
    ar_error_fini(&out->err);
    ar_error_move(&out->err, &r.err);
}

int settle_stored(archive *a, uint64_t id, const Segment &g, StoredRead &in)
{
    SegRead r;
    r.id = id, r.g = &g, r.rc = in.rc, r.reqs = in.reqs, r.joined = in.joined;
    ar_error_move(&r.err, &in.err);
    return settle(a, r, true);
}

SegDecode decode_stored(const archive *a, uint64_t id, const Segment &g, std::vector<uint8_t> &payload,
                        std::vector<uint8_t> &scratch, int *enc_rc)
{
    payload.resize(g.stored);
    if (g.flags & kSegEnc) {
        if ((*enc_rc = encr_open(a, id, payload.data(), payload.size(), scratch)) != 0)
            return SegDecode::no_decrypt;
        payload.swap(scratch);
    }
    if (g.flags & kSegLzo) {
        scratch.resize(g.raw);
        lzo_uint out = g.raw;
        if (!lzo_ready() ||
            lzo1x_decompress_safe(payload.data(), payload.size(), scratch.data(), &out, nullptr) != LZO_E_OK ||
            out != g.raw)
            return SegDecode::no_decompress;
        payload.swap(scratch);
    }
    return payload.size() == g.raw ? SegDecode::ok : SegDecode::wrong_size;
}

int decode_fault(archive *a, uint64_t id, SegDecode d, int enc_rc)
{
    const auto n = static_cast<unsigned long long>(id);
    switch (d) {
    case SegDecode::ok:
        return 0;
    case SegDecode::no_decrypt:
        return fail(a, enc_rc, "read", "segment %llu cannot be decrypted", n);
    case SegDecode::no_decompress:
        return fail(a, AR_EREAD, "read", "segment %llu does not decompress", n);
    case SegDecode::wrong_size:
        break;
    }
    return fail(a, AR_EREAD, "read", "segment %llu has the wrong size", n);
}

int read_segment(archive *a, uint64_t seg_id, const uint8_t **data, uint32_t *len)
{
    if (seg_id == a->pack_seg && seg_id) {
        *data = a->pack.data();
        *len = static_cast<uint32_t>(a->pack.size());
        return 0;
    }
    if (a->cache_seg == seg_id && !a->cache_data.empty()) {
        *data = a->cache_data.data();
        *len = static_cast<uint32_t>(a->cache_data.size());
        return 0;
    }
    int err = 0;
    const Segment *found = read_seg_find(a, seg_id, &err);
    if (!found)
        return err ? err
                   : fail(a, AR_EINCONSISTENT, "read", "segment %llu is missing", static_cast<unsigned long long>(seg_id));
    const Segment &g = *found;
    // The buffer of the cached segment is reused for the next one.
    std::vector<uint8_t> payload = std::move(a->cache_data);
    a->cache_seg = 0;
    payload.resize(uint64_t{g.npages - 1} * kPage);
    SegRead r;
    const auto pc = pcache_of(a);
    r.id = seg_id, r.g = &g, r.dst = payload.data(), r.pc = pc.get();
    if (int rc = vol_file(a, static_cast<uint32_t>(g.page >> kVolShift), &r.f))
        return rc;
    read_unit(&r, 1);
    if (int rc = settle(a, r, true))
        return rc;
    std::vector<uint8_t> scratch;
    int enc_rc = 0;
    const SegDecode d = decode_stored(a, seg_id, g, payload, scratch, &enc_rc);
    if (int rc = decode_fault(a, seg_id, d, enc_rc))
        return rc;
    a->cache_seg = seg_id;
    a->cache_data = std::move(payload);
    *data = a->cache_data.data();
    *len = g.raw;
    return 0;
}

// A stream's pending buffer goes to the archive's spare, for the next
// stream: memory follows the streams being written, and small items do not
// each allocate and free their own.
static void release_pend(archive *a, std::vector<uint8_t> &pend)
{
    pend.clear();
    if (pend.capacity() > a->spare_pend.capacity())
        a->spare_pend.swap(pend);
    std::vector<uint8_t>().swap(pend);
}

// Writes the shared segment that small pieces of several streams fill.
int flush_pack(archive *a)
{
    if (!a->pack_seg)
        return 0;
    uint64_t seg = a->pack_seg;
    a->pack_seg = 0;
    int rc = write_segment(a, a->pack.data(), static_cast<uint32_t>(a->pack.size()), a->pack_level, &seg, seg);
    a->pack.clear();  // kept for the next one: freed with the handle
    a->pack_level = 0;
    return rc;
}

// Adds bytes to the shared segment (written first when they do not fit):
// its id and their offset in it.
int pack_piece(archive *a, const uint8_t *data, uint32_t len, uint8_t level, uint64_t *seg, uint32_t *at)
{
    if (a->pack_seg && a->pack.size() + len > a->seg_write)
        if (int rc = flush_pack(a))
            return rc;
    if (!a->pack_seg) {
        a->pack_seg = a->st.next_seg_id++;
        a->pack.reserve(a->seg_write);
    }
    *seg = a->pack_seg;
    a->pack_level = std::max(a->pack_level, level);
    *at = static_cast<uint32_t>(a->pack.size());
    a->pack.insert(a->pack.end(), data, data + len);
    return 0;
}

// Maps [off, off + len) to bytes of a segment; an extent of this slice that
// ends there and whose bytes the new ones follow in the same segment grows
// instead, so that a run of chunks stored (or found) together takes one
// extent.
void map_chunk(archive *a, StreamData *sd, uint64_t off, uint64_t len, uint64_t seg, uint32_t seg_off)
{
    map_range(sd, off, len, nullptr);
    auto it = sd->ext.lower_bound(off);
    if (it != sd->ext.begin()) {
        auto &[start, p] = *std::prev(it);
        if (start + p.len == off && p.seg == seg && p.seg_off + p.len == seg_off && p.slice == a->st.current) {
            p.len += len;
            return;
        }
    }
    sd->ext.emplace_hint(it, off, Extent{len, seg, seg_off, a->st.current, a->st.next_wr_seq++});
}

// Stores one chunk of a deduplicating stream at stream offset off, sha its
// SHA-1: a segment of its own (found again by its SHA-1 when equal), or,
// packing, found again by its entry or else a piece of the shared segment
// with an entry of its own.  *found: whether it was there already.
int store_chunk(archive *a, StreamData *sd, uint64_t off, const uint8_t *data, uint32_t len,
                const std::array<uint8_t, 20> &sha, bool pack, bool *found)
{
    if (!pack) {
        uint64_t seg = 0;
        const uint64_t next = a->st.next_seg_id;
        if (int rc = write_segment(a, data, len, sd->cache_level, &seg, 0, &sha))
            return rc;
        *found = a->st.next_seg_id == next;  // no new segment taken
        Extent e{len, seg, 0, a->st.current, a->st.next_wr_seq++};
        map_range(sd, off, len, &e);
        return 0;
    }
    int err = 0;
    DedupHit hit = dedup_find_chunk(a, sha.data(), len, &err);
    if (err)
        return err;  // not stored again on a guess: the equal chunk may be there
    *found = hit.seg != 0;
    if (!hit.seg) {
        if (int rc = pack_piece(a, data, len, sd->cache_level, &hit.seg, &hit.off))
            return rc;
        dedup_add_chunk(a, sha.data(), hit.seg, hit.off, len);
    }
    map_chunk(a, sd, off, len, hit.seg, hit.off);
    return 0;
}

namespace {

// The helpers of the archive's deduplicating writes, started at the first
// one; none when the process may use one CPU only (or a test says so).
WorkerPool *workers_of(archive *a)
{
    const pid_t me = getpid();
    if (a->workers && a->workers_pid != me)
        a->workers.release();  // a fork's parent owns them: none run here
    if (!a->workers) {
        const unsigned helpers = a->chunk_helpers >= 0 ? static_cast<unsigned>(a->chunk_helpers) : cpu_threads() - 1;
        if (!helpers)
            return nullptr;
        try {
            a->workers.reset(new WorkerPool(helpers));
        } catch (...) {
            return nullptr;
        }
        a->workers_pid = me;
    }
    return a->workers->helpers() ? a->workers.get() : nullptr;
}

// Lengths of data from which cuts are looked for by one unit of CutJob: a
// unit costs far more than handing it to a helper.
constexpr size_t kCutPiece = 128 << 10;

// cut_points of the data in pieces, each a unit: the pieces' cuts in
// order are the cuts of the whole, whoever finds them.
class CutJob final : public SharedJob {
public:
    CutJob(const CutRule &r, uint64_t base, const uint8_t *p, size_t n)
        : SharedJob(n < r.width ? 0 : (n - r.width) / kCutPiece + 1), r_(r), base_(base), p_(p), n_(n), found_(units())
    {
    }
    void cuts(std::vector<uint32_t> &out) const
    {
        out.clear();
        for (const auto &f : found_)
            out.insert(out.end(), f.begin(), f.end());
    }

private:
    // Unit i: the lengths [from, to] of the whole, from the window before
    // each, as cut_points of the bytes from (from - width) on finds them.
    void run(size_t i) override
    {
        const size_t from = r_.width + i * kCutPiece, to = std::min(n_, from + kCutPiece - 1);
        const size_t skip = from - r_.width;
        cut_points(r_, base_ + skip, p_ + skip, to - skip, found_[i]);
        for (uint32_t &len : found_[i])
            len += static_cast<uint32_t>(skip);
    }
    const CutRule r_;
    const uint64_t base_;
    const uint8_t *const p_;
    const size_t n_;
    std::vector<std::vector<uint32_t>> found_;
};

// The SHA-1 of each chunk, a unit each.  A failed hash (only ever an
// injected fault) fails the store of its chunk.
class HashJob final : public SharedJob {
public:
    struct Chunk {
        size_t at, len;
    };
    HashJob(const uint8_t *p, std::vector<Chunk> chunks)
        : SharedJob(chunks.size()), p_(p), chunks_(std::move(chunks)), sha_(units()), rc_(units()),
          faults_(std::getenv("QUILLON_FAULTS") != nullptr)
    {
    }
    const Chunk &chunk(size_t i) const { return chunks_[i]; }
    const std::array<uint8_t, 20> &sha(size_t i) const { return sha_[i]; }
    int rc(size_t i) const { return rc_[i]; }

private:
    void run(size_t i) override
    {
        if (!faults_ || (rc_[i] = fault_check("chunk_hash", nullptr)) == 0)
            SHA1(p_ + chunks_[i].at, chunks_[i].len, sha_[i].data());
    }
    const uint8_t *const p_;
    const std::vector<Chunk> chunks_;
    std::vector<std::array<uint8_t, 20>> sha_;
    std::vector<int> rc_;
    const bool faults_;  // a test's fault table is set: looked up once a job
};

}  // namespace

// Cuts, hashes and stores as chunks the n bytes at p, those of the stream
// from offset off on, where a chunk begins: all of them when whole, else up
// to the last cut, so that cuts follow the content and not the write
// sizes.  *done: the bytes stored.  The cuts and the hashes are shared with
// the helpers; the chunks are stored in order as their hashes come.
int store_chunks(archive *a, StreamData *sd, uint64_t off, const uint8_t *p, size_t n, bool whole, size_t *done)
{
    const size_t max = a->seg_write;
    const CutRule rule = cut_rule(a->st);
    WorkerPool *const pool = workers_of(a);
    std::vector<uint32_t> cuts;
    {
        auto job = std::make_shared<CutJob>(rule, off, p, n);
        JobRun run(pool, job);
        run->work();
        run->finish();
        job->cuts(cuts);
    }
    std::vector<HashJob::Chunk> chunks;
    size_t at = 0;
    for (auto next = cuts.begin(); at < n;) {
        next = std::lower_bound(next, cuts.end(), at + rule.width);
        size_t len = next != cuts.end() && *next - at <= max ? *next - at
                     : n - at >= max || whole                 ? std::min(n - at, max)
                                                              : 0;
        if (!len)
            break;
        chunks.push_back({at, len});
        at += len;
    }
    const bool pack = packs_chunks(a->st);
    // What the autocommit size counts: the bytes stored, and for a chunk
    // found again what the commit writes for it, its extent's record and
    // its segment's count.  A copy of data the archive holds writes next to
    // nothing, and each commit along it costs a walk of the item's records.
    constexpr uint64_t kFoundChunkCost = 128;
    uint64_t counted = 0;
    if (!chunks.empty()) {
        auto job = std::make_shared<HashJob>(p, std::move(chunks));
        JobRun run(pool, job);
        for (size_t i = 0; i < job->units(); i++) {
            run->await(i);
            const HashJob::Chunk &c = job->chunk(i);
            int rc = job->rc(i);
            bool found = false;
            if (!rc)
                rc = store_chunk(a, sd, off + c.at, p + c.at, static_cast<uint32_t>(c.len), job->sha(i), pack, &found);
            if (rc)
                return rc;
            counted += found ? std::min<uint64_t>(c.len, kFoundChunkCost) : c.len;
        }
    }
    a->since_commit += counted;
    a->dirty = true;
    *done = at;
    return 0;
}

// Deduplicating: stores the pending bytes as chunks, all of them when
// final, else up to the last cut, keeping the rest pending.  With keep_tail
// (a commit) the rest is stored too, on its own and not deduplicated, but
// stays pending: the next flush cuts it again with what follows.
int flush_chunks(archive *a, StreamData *sd, bool final, bool keep_tail = false)
{
    const uint8_t *p = sd->pend.data();
    const size_t n = sd->pend.size();
    size_t done = 0;
    if (int rc = store_chunks(a, sd, sd->pend_off, p, n, final && !keep_tail, &done))
        return rc;
    uint64_t mapped = done;
    if (done < n && final && keep_tail) {
        uint64_t seg = 0;
        uint32_t len = static_cast<uint32_t>(n - done);
        if (int rc = write_segment(a, p + done, len, sd->cache_level, &seg, a->st.next_seg_id++))
            return rc;
        Extent e{len, seg, 0, a->st.current, a->st.next_wr_seq++};
        map_range(sd, sd->pend_off + done, len, &e);
        mapped = n;
        a->since_commit += len;
    }
    if (done == n)
        release_pend(a, sd->pend);
    else if (done) {
        sd->pend.erase(sd->pend.begin(), sd->pend.begin() + static_cast<long>(done));
        sd->pend_off += done;
    }
    if (mapped == n)
        a->pending.erase(sd);
    return 0;
}

int flush_stream(archive *a, StreamData *sd, bool release, bool keep_tail)
{
    if (sd->pend.empty()) {
        a->pending.erase(sd);
        return 0;
    }
    uint64_t seg = 0;
    uint32_t len = static_cast<uint32_t>(sd->pend.size()), at = 0;
    if (len < kPackBelow && !a->st.dedup) {
        // Small pieces share a segment instead of filling whole pages each.
        if (int rc = pack_piece(a, sd->pend.data(), len, sd->cache_level, &seg, &at))
            return rc;
    } else if (a->st.dedup) {
        return flush_chunks(a, sd, true, keep_tail);
    } else if (int rc = write_segment(a, sd->pend.data(), len, sd->cache_level, &seg)) {
        return rc;
    }
    Extent e{len, seg, at, a->st.current, a->st.next_wr_seq++};
    map_range(sd, sd->pend_off, len, &e);
    // The buffer goes with the data unless more is on its way.
    if (release) {
        release_pend(a, sd->pend);
        sd->cache_level = 0;
    } else {
        sd->pend.clear();
    }
    a->pending.erase(sd);
    a->since_commit += len;
    a->dirty = true;
    return 0;
}

// Writes every segment again under the archive's (new) encryption and
// frees the old pages, to be scrubbed once the next commit is durable.
int reencrypt_all(archive *a)
{
    State &st = a->st;
    auto slices = st.slices;
    std::vector<uint64_t> ids;
    if (int rc = load_all_segs(a))
        return rc;
    for (auto &[id, g] : st.segs)
        ids.push_back(id);
    for (uint64_t id : ids) {
        if (int rc = check_cancel(a))
            return rc;
        Segment old = st.segs[id];
        a->hdr.enc_alg = 0;  // the old payload is plain
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        a->cache_seg = 0;
        int rc = read_segment(a, id, &data, &len);
        a->hdr.enc_alg = a->enc_pending;
        if (rc)
            return rc;
        std::vector<uint8_t> copy(data, data + len);
        a->cache_seg = 0;
        uint64_t seg = 0;
        if ((rc = write_segment(a, copy.data(), len, old.cache_level, &seg, id)) != 0)
            return rc;
        Segment &g = st.segs[id];
        g.slice = old.slice;
        g.sha1 = old.sha1;
        g.refs = old.refs;
        if (auto sl = slices.find(old.slice); sl != slices.end())
            sl->second.rec.compr_size += g.stored - std::min(g.stored, old.stored);
        if (!a->append_only)
            add_free(a->pending_free, old.page, old.npages);
    }
    st.slices = std::move(slices);
    a->scrub_freed = !a->append_only;
    return 0;
}

int flush_all(archive *a, bool keep_tails)
{
    while (!a->pending.empty())
        if (int rc = flush_stream(a, *a->pending.begin(), true, keep_tails))
            return rc;
    return flush_pack(a);
}

namespace {

// Forgets what a failed write mapped or left pending past the size the
// calls before it left: the size rises only when a write succeeds, and a
// record whose extents end past its size is damaged.
void drop_past_size(archive *a, StreamData *sd)
{
    const uint64_t size = sd->size;
    map_range(sd, size, kMaxStreamSize - size, nullptr);
    if (sd->pend.empty() || sd->pend_off + sd->pend.size() <= size)
        return;
    if (sd->pend_off >= size) {
        sd->pend.clear();
        a->pending.erase(sd);
    } else {
        sd->pend.resize(size - sd->pend_off);
    }
}

int stream_write_all(archive *a, StreamData *sd, uint64_t off, const uint8_t *buf, uint32_t len)
{
    const uint32_t seg_max = a->seg_write;
    // Bytes gathered before they are stored: a segment, or for chunks many
    // of them, so that each hand-over to the helpers carries enough work.
    const uint32_t fill = a->st.dedup ? std::max(seg_max, kChunkBatch) : seg_max;
    while (len) {
        if (int rc = check_cancel(a))
            return rc;
        if (!sd->pend.empty() && off != sd->pend_off + sd->pend.size())
            if (int rc = flush_stream(a, sd, false))
                return rc;
        if (sd->pend.empty() && len >= seg_max && !a->st.dedup) {
            // Whole segments go out from the caller's buffer, plain ones
            // several to a request.
            uint64_t segs[kSegBatch];
            uint32_t n = 1;
            if (stores_plain(a) && seg_max % kPage == 0) {
                n = static_cast<uint32_t>(std::min<uint64_t>(len / seg_max, kSegBatch));
                if (int rc = write_plain_segments(a, buf, seg_max, n, sd->cache_level, segs))
                    return rc;
            } else if (int rc = write_segment(a, buf, seg_max, sd->cache_level, &segs[0])) {
                return rc;
            }
            for (uint32_t i = 0; i < n; i++) {
                Extent e{seg_max, segs[i], 0, a->st.current, a->st.next_wr_seq++};
                map_range(sd, off, seg_max, &e);
                a->since_commit += seg_max;
                off += seg_max, buf += seg_max, len -= seg_max;
            }
            a->dirty = true;
            continue;
        }
        if (sd->pend.empty() && len >= fill && a->st.dedup) {
            // Chunks are cut and stored from the caller's buffer; only the
            // bytes after the last cut are kept.
            size_t done = 0;
            if (int rc = store_chunks(a, sd, off, buf, len, false, &done))
                return rc;
            off += done, buf += static_cast<uint32_t>(done), len -= static_cast<uint32_t>(done);
            continue;
        }
        if (sd->pend.empty() || off != sd->pend_off + sd->pend.size() || sd->pend.size() >= fill) {
            if (int rc = flush_stream(a, sd))
                return rc;
            sd->pend_off = off;
            if (!sd->pend.capacity())
                sd->pend.swap(a->spare_pend);
            sd->pend.reserve(std::min<uint64_t>(fill, len));
            a->pending.insert(sd);
        }
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(len, fill - sd->pend.size()));
        // Bytes kept from before a long write take a segment of it with
        // them: what follows their chunks then lies in the caller's buffer,
        // and the rest goes on from there.
        const bool rejoin = a->st.dedup && len >= uint64_t{seg_max} + fill;
        if (rejoin)
            take = seg_max;
        sd->pend.insert(sd->pend.end(), buf, buf + take);
        a->pending.insert(sd);  // again after a commit that stored the bytes kept
        off += take, buf += take, len -= take;
        if (rejoin || sd->pend.size() >= fill)
            if (int rc = a->st.dedup ? flush_chunks(a, sd, false) : flush_stream(a, sd, false))
                return rc;
        if (rejoin) {
            const uint32_t back = static_cast<uint32_t>(sd->pend.size());
            off -= back, buf -= back, len += back;
            sd->pend.clear();
            a->pending.erase(sd);
        }
    }
    return 0;
}

}  // namespace

int stream_write(archive *a, StreamData *sd, uint64_t off, const uint8_t *buf, uint32_t len)
{
    if (off > kMaxStreamSize || len > kMaxStreamSize - off)
        return AR_EINVAL;
    if (int rc = stream_write_all(a, sd, off, buf, len)) {
        drop_past_size(a, sd);
        return rc;
    }
    sd->size = std::max(sd->size, off + len);
    sd->mod_slice = a->st.current;
    a->dirty = true;
    return 0;
}

}  // namespace qln

namespace {

// The version a read stream opened, in the slice it found it in: not the
// one a write made since in a slice over it.
Content *read_version(ar_stream *s, int *rc)
{
    Versions *vers = item_versions(s->a, s->item_id, false, rc);
    auto it = vers ? vers->find(s->vslice) : Versions::iterator{};
    return vers && it != vers->end() ? &it->second : nullptr;
}

StreamData *stream_data(ar_stream *s, int *rc, bool flush = true)
{
    archive *a = s->a;
    *rc = s->writable ? check_writable(a) : check_open(a);
    if (*rc)
        return nullptr;
    Content *c = nullptr;
    if (s->writable) {
        Versions *vers = s->slice == a->st.current ? item_versions(a, s->item_id, false, rc) : nullptr;
        if (*rc)
            return nullptr;
        if (vers) {
            auto it = vers->find(s->slice);
            if (it != vers->end())
                c = &it->second;
        }
        if (c)
            mark_item(a, s->item_id);
    } else if (s->kept) {
        c = &s->kept->c;
    } else if (c = read_version(s, rc); *rc) {
        return nullptr;
    }
    auto it = c ? c->streams.find(s->sid) : decltype(c->streams.end()){};
    if (!c || it == c->streams.end()) {
        *rc = AR_ENOTFOUND;
        return nullptr;
    }
    if (flush && !it->second.pend.empty() && (*rc = flush_stream(a, &it->second)) != 0)
        return nullptr;
    return &it->second;
}

// A write stream's data for a change; one that is no append (`replaces`
// says which) leaves the streams reading the version a copy of it first.
template <class Replaces>
StreamData *changed_data(ar_stream *s, Replaces replaces, int *rc, bool flush = true)
{
    StreamData *sd = stream_data(s, rc, flush);
    if (!sd || s->a->readers.empty() || !replaces(*sd))
        return sd;
    if ((*rc = keep_before_change(s->a, s->item_id)) != 0)
        return nullptr;
    return stream_data(s, rc, flush);
}

// Threads that read the segments of one large request: a copy out of the
// page cache and a CRC are both bound by one core's memory bandwidth.  As
// many as the CPUs the process may run on (not the machine's), at most 4:
// more threads than CPUs only take turns and evict each other's cache.
unsigned read_threads()
{
    return cpu_threads();
}

// Polls done() for up to `limit`, the clock looked at every 64 polls.  A
// CPU the poller shares with a thread that has work goes to that thread:
// on a busy machine or with few CPUs a spinning reader would otherwise
// take the time the other readers need.
template <class Done>
void spin_for(std::chrono::microseconds limit, Done done)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1; !done(); i++) {
        if (i % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until)
                return;
            sched_yield();
        }
        __builtin_ia32_pause();
    }
}

// Stored bytes of segments read by one request: a request costs as much
// as copying tens of KiB, and on a busy machine each thread that takes a
// share of a read costs a wake-up too.
constexpr uint64_t kRunBytes = 1u << 20;

// A share of a read: reads [first, first + n), for read_unit.
struct ReadUnit {
    size_t first, n;
};

// The reads grouped into units: runs of segments whose pages follow each
// other in one file, up to kRunBytes.
void make_units(const std::vector<SegRead> &reads, std::vector<ReadUnit> &units)
{
    units.clear();
    uint64_t bytes = 0;
    for (size_t i = 0; i < reads.size(); i++) {
        const SegRead &r = reads[i];
        if (!units.empty() && runs_read(r)) {
            const SegRead &p = reads[i - 1];
            if (runs_read(p) && p.f == r.f && p.g->page + p.g->npages == r.g->page && bytes + r.g->stored <= kRunBytes) {
                units.back().n++;
                bytes += r.g->stored;
                continue;
            }
        }
        units.push_back({i, 1});
        bytes = r.g->stored;
    }
}

// Units shared out among the caller and helper threads.  The caller
// takes units too and waits only for those in progress, so that a
// helper that the scheduler starts late finds nothing left instead of
// holding the read up; such a helper keeps the job alive itself.
struct ReadJob {
    std::vector<SegRead> &reads;
    const std::vector<ReadUnit> &units;
    const size_t n;
    std::atomic<size_t> next{0}, done{0};
    ReadJob(std::vector<SegRead> &r, const std::vector<ReadUnit> &u) : reads(r), units(u), n(u.size()) {}
    void work()
    {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            read_unit(&reads[units[i].first], units[i].n);
            if (done.fetch_add(1) + 1 == n)
                done.notify_all();
        }
    }
};

// Helper threads kept between requests: starting a thread costs about as
// much as reading a segment, and a large request is read in a few.  A
// helper ends after a while without work.  Each request offers its job to
// a few helpers and withdraws what none took once it is done itself.
class ReadHelpers {
public:
    static ReadHelpers &get()
    {
        // Never destroyed: a helper may still be waiting when the process exits.
        static ReadHelpers *h = [] {
            auto *p = new ReadHelpers;
            pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                           [] {
                               // Only the forking thread lives on in the child:
                               // no helper waits on the lock or the condition.
                               ReadHelpers &c = get();
                               new (&c.mu_) std::mutex;
                               new (&c.cv_) std::condition_variable;
                               c.offers_.clear();
                               c.idle_ = c.alive_ = 0;
                           });
            return p;
        }();
        return *h;
    }
    // Whatever fails here leaves the caller to read alone.
    void offer(const std::shared_ptr<ReadJob> &job, unsigned n) noexcept
    {
        try {
            std::lock_guard lk(mu_);
            for (unsigned i = 0; i < n; i++)
                offers_.push_back(job);
            // A helper still finishing a request takes offers on its way
            // back.  Helpers beyond the CPUs would only take turns with the
            // readers: a request that finds them all busy reads alone.
            unsigned woken = std::min(n, idle_);
            for (unsigned i = 0; i < woken; i++)
                cv_.notify_one();
            for (unsigned i = woken; i < n && alive_ < read_threads() - 1; i++) {
                std::thread([this] { run(); }).detach();
                alive_++;
            }
        } catch (...) {
        }
    }
    void withdraw(const ReadJob *job) noexcept
    {
        std::lock_guard lk(mu_);
        std::erase_if(offers_, [job](const std::shared_ptr<ReadJob> &j) { return j.get() == job; });
    }

private:
    static constexpr auto kIdle = std::chrono::milliseconds(500);
    // An idle helper sleeps until offered work rather than watching for it:
    // a request is 8 MiB, against which the wake-up through the kernel is
    // small, while a watching helper takes a CPU from the machine's others.
    void run()
    {
        // Named so that a profile or a bench can tell the helpers' share.
        pthread_setname_np(pthread_self(), "ar_read");
        std::unique_lock lk(mu_);
        for (;;) {
            if (offers_.empty()) {
                idle_++;
                bool got = cv_.wait_for(lk, kIdle, [this] { return !offers_.empty(); });
                idle_--;
                if (!got) {
                    alive_--;
                    return;
                }
            }
            std::shared_ptr<ReadJob> job = std::move(offers_.front());
            offers_.pop_front();
            lk.unlock();
            job->work();
            job.reset();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<ReadJob>> offers_;
    unsigned idle_ = 0, alive_ = 0;
};

// Reads the segments, several at once when there are enough of them and
// their files are local ones (whose reads may run on any thread), and
// settles the counts and the first failure in stream order.
int read_plain_all(archive *a, std::vector<SegRead> &reads)
{
    std::vector<ReadUnit> units;
    make_units(reads, units);
    unsigned threads = std::min<unsigned>(read_threads(), static_cast<unsigned>(units.size()));
    for (const SegRead &r : reads)
        if (!quillon::is_local_file(r.f))
            threads = 1;
    if (threads > 1) {
        auto job = std::make_shared<ReadJob>(reads, units);
        ReadHelpers &helpers = ReadHelpers::get();
        helpers.offer(job, threads - 1);
        job->work();
        helpers.withdraw(job.get());
        // The segments still in progress end within a segment's copy time,
        // less than a wake-up through the kernel costs: watch for them first.
        spin_for(std::chrono::microseconds(200), [&job] { return job->done.load(std::memory_order_acquire) >= job->n; });
        for (size_t d; (d = job->done.load()) < job->n;)
            job->done.wait(d);
    } else {
        // With checks off a damaged segment is no failure: the ones after
        // it are still read.
        auto fails = [a](const SegRead &r) { return r.rc && (r.rc != kBadSeg || !a->ignore_crc); };
        for (const ReadUnit &u : units) {
            read_unit(&reads[u.first], u.n);
            if (std::any_of(&reads[u.first], &reads[u.first] + u.n, fails))
                break;
        }
    }
    int rc = 0;
    for (SegRead &r : reads)
        if (int e = settle(a, r, rc == 0))
            rc = e;
    return rc;
}

// The segment of an extent that covers all of it, when it is plain and can
// be read straight into the caller's buffer.  Its stored bytes are what
// lands there: a record claiming more than its data is not read this way.
// A failed lookup of the segment sets *err.
const Segment *whole_plain_segment(archive *a, const Extent &e, int *err)
{
    if (e.seg_off != 0 || e.seg == a->pack_seg || e.seg == a->cache_seg)
        return nullptr;
    const Segment *g = read_seg_find(a, e.seg, err);
    return g && !g->flags && g->raw == e.len && g->stored == e.len ? g : nullptr;
}

// Copies data of [off, off+len) that lies in extents into buf; stops at the
// first hole.  Returns the bytes copied or a negative code.  Runs of whole
// plain segments are read straight into buf, together.
int64_t copy_data(archive *a, const StreamData *sd, uint64_t off, uint8_t *buf, uint64_t len)
{
    uint64_t done = 0;
    auto it = sd->ext.upper_bound(off);
    if (it == sd->ext.begin())
        return 0;
    --it;
    std::vector<SegRead> reads;
    std::vector<uint8_t> last;  // the segment the request ends in
    const auto pc = pcache_of(a);
    while (done < len && it != sd->ext.end() && it->first <= off + done && off + done < it->first + it->second.len) {
        uint64_t pos = off + done, in = pos - it->first;
        uint64_t n = std::min(len - done, it->second.len - in);
        reads.clear();
        bool ends_inside = false;
        for (auto run = it; in == 0 && done < len && run != sd->ext.end() && run->first == off + done; ++run) {
            int err = 0;
            const Segment *g = whole_plain_segment(a, run->second, &err);
            if (err)
                return err;
            SegRead r;
            if (!g || vol_file(a, static_cast<uint32_t>(g->page >> kVolShift), &r.f))
                break;
            r.id = run->second.seg, r.g = g, r.pc = pc.get();
            if (run->second.len > len - done) {
                // The segment the request ends in is read along with the
                // others, into the segment cache, instead of alone after them.
                if (reads.empty() || g->stored != g->raw)
                    break;
                last = std::move(a->cache_data);
                a->cache_seg = 0;
                last.resize(uint64_t{g->npages - 1} * kPage);
                r.dst = last.data();
                reads.push_back(r);
                ends_inside = true;
                break;
            }
            r.dst = buf + done;
            reads.push_back(r);
            done += run->second.len;
            it = std::next(run);
        }
        if (!reads.empty()) {
            if (int rc = read_plain_all(a, reads))
                return rc;
            if (ends_inside) {
                last.resize(reads.back().g->stored);
                a->cache_data = std::move(last);
                a->cache_seg = reads.back().id;
                a->dirty = true;
            }
            continue;
        }
        const uint8_t *seg;
        uint32_t seg_len;
        if (int rc = read_segment(a, it->second.seg, &seg, &seg_len))
            return rc;
        if (it->second.seg_off + in + n > seg_len)
            return fail(a, AR_EINCONSISTENT, "read", "extent beyond its segment");
        std::memcpy(buf + done, seg + it->second.seg_off + in, n);
        done += n;
        ++it;
    }
    return static_cast<int64_t>(done);
}

// Length of the hole at off (which lies in no extent), bounded by the size.
uint64_t hole_len(const StreamData *sd, uint64_t off)
{
    auto next = sd->ext.upper_bound(off);
    uint64_t end = next == sd->ext.end() ? sd->size : std::min(next->first, sd->size);
    return end > off ? end - off : 0;
}

int fill_stream_info(ar_stream *s, const StreamData *sd, bool links);

StreamData *readable(ar_stream *s, int *rc)
{
    StreamData *sd = stream_data(s, rc);
    if (sd && (*rc = fault_check("stream_read", &s->a->cancelled)) != 0)
        return nullptr;
    return sd;
}

}  // namespace

extern "C" {

int archive_stream_read(ar_stream *s, uint64_t off, void *buf, uint32_t len, uint32_t *count)
{
    if (!s || !count || (!buf && len))
        return AR_EINVAL;
    *count = 0;
    int rc;
    StreamData *sd = readable(s, &rc);
    if (!sd)
        return rc;
    if (off >= sd->size || len == 0)
        return 0;
    uint64_t want = std::min<uint64_t>(len, sd->size - off);
    int64_t n = copy_data(s->a, sd, off, static_cast<uint8_t *>(buf), want);
    if (n < 0)
        return static_cast<int>(n);
    if (n == 0) {
        *count = static_cast<uint32_t>(std::min<uint64_t>(hole_len(sd, off), want));
        return AR_EHOLE;
    }
    *count = static_cast<uint32_t>(n);
    return 0;
}

int archive_stream_read_simple(ar_stream *s, uint64_t off, void *buf, uint32_t len)
{
    if (!s || (!buf && len) || len > INT32_MAX)
        return AR_EINVAL;
    int rc;
    StreamData *sd = readable(s, &rc);
    if (!sd)
        return rc;
    if (off >= sd->size)
        return 0;
    uint64_t want = std::min<uint64_t>(len, sd->size - off), done = 0;
    auto *out = static_cast<uint8_t *>(buf);
    while (done < want) {
        int64_t n = copy_data(s->a, sd, off + done, out + done, want - done);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0) {
            uint64_t h = std::min(hole_len(sd, off + done), want - done);
            std::memset(out + done, 0, h);
            n = static_cast<int64_t>(h);
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int>(done);
}

// No room for a code in these two: when a read fails, a read stream's
// answer is the one read at its open (which fails on such a read); a write
// stream's is 0 or the last one read, and the failure is in the handle's
// error record.
uint64_t archive_stream_get_size(ar_stream *s)
{
    if (!s)
        return 0;
    uint64_t size = 0;
    failure_in_record(s->a, "stream size", [&] {
        int rc;
        if (StreamData *sd = stream_data(s, &rc)) {
            size = sd->size;
            return 0;
        }
        if (rc == AR_ENOTFOUND)
            return 0;
        if (!s->writable && !check_open(s->a)) {
            size = s->info.size;
            return 0;
        }
        return rc;
    });
    return size;
}

const ar_stream_info *archive_stream_get_info(ar_stream *s)
{
    if (!s)
        return nullptr;
    failure_in_record(s->a, "stream info", [&] {
        int rc;
        StreamData *sd = stream_data(s, &rc);
        if (sd || rc == AR_ENOTFOUND || check_open(s->a))
            rc = fill_stream_info(s, sd, true);
        if (rc && !s->writable) {
            // What its open read answers the rest; the links and notary
            // item are looked up only here.
            s->info.has_links = 0;
            s->info.notary_item_id = 0;
        }
        return rc;
    });
    return &s->info;
}

int archive_stream_get_changes(ar_stream *newer, ar_stream *older, uint64_t pos, uint64_t len, ar_extent *extents,
                               uint32_t max)
{
    if (!newer || !extents || !max)
        return AR_EINVAL;
    int rc;
    StreamData *n = stream_data(newer, &rc);
    if (!n)
        return rc;
    StreamData empty, *o = &empty;
    if (older && !(o = stream_data(older, &rc)))
        return rc;
    uint64_t end = len > UINT64_MAX - pos ? UINT64_MAX : pos + len;
    // Boundaries where either mapping may change.
    std::set<uint64_t> cuts{pos, end};
    for (const StreamData *sd : {static_cast<const StreamData *>(n), static_cast<const StreamData *>(o)})
        for (auto &[off, e] : sd->ext) {
            if (off > pos && off < end)
                cuts.insert(off);
            if (off + e.len > pos && off + e.len < end)
                cuts.insert(off + e.len);
        }
    auto lookup = [](const StreamData *sd, uint64_t at, uint64_t *seg, uint64_t *seg_pos) {
        auto it = sd->ext.upper_bound(at);
        if (it == sd->ext.begin())
            return false;
        --it;
        if (at >= it->first + it->second.len)
            return false;
        *seg = it->second.seg;
        *seg_pos = it->second.seg_off + (at - it->first);
        return true;
    };
    uint32_t cnt = 0;
    constexpr uint64_t kMaxLen = 0x80000000u;
    for (auto it = cuts.begin(); it != cuts.end() && std::next(it) != cuts.end(); ++it) {
        uint64_t a0 = *it, a1 = *std::next(it);
        uint64_t s1 = 0, p1 = 0, s2 = 0, p2 = 0;
        bool d1 = lookup(n, a0, &s1, &p1), d2 = lookup(o, a0, &s2, &p2);
        if (d1 == d2 && (!d1 || (s1 == s2 && p1 == p2)))
            continue;
        while (a0 < a1) {
            if (cnt && extents[cnt - 1].start + extents[cnt - 1].length == a0 && extents[cnt - 1].length < kMaxLen) {
                uint64_t add = std::min(a1 - a0, kMaxLen - extents[cnt - 1].length);
                extents[cnt - 1].length += static_cast<uint32_t>(add);
                a0 += add;
                continue;
            }
            if (cnt == max)
                return static_cast<int>(cnt);
            uint64_t l = std::min(a1 - a0, kMaxLen);
            extents[cnt++] = {a0, static_cast<uint32_t>(l)};
            a0 += l;
        }
    }
    return static_cast<int>(cnt);
}

int archive_stream_write(ar_stream *s, uint64_t off, const void *buf, uint32_t len, uint8_t cache_level)
{
    if (!s || (!buf && len))
        return AR_EINVAL;
    if (!s->writable)
        return AR_EACCESS;
    int rc;
    StreamData *sd = changed_data(s, [&](const StreamData &d) { return len && off < d.size; }, &rc, false);
    if (!sd)
        return rc;
    if ((rc = fault_check("stream_write", &s->a->cancelled)))
        return rc;
    // Segments keep the level of the writes whose bytes they hold.
    sd->cache_level = std::max(sd->cache_level, cache_level);
    if ((rc = stream_write(s->a, sd, off, static_cast<const uint8_t *>(buf), len)))
        return rc;
    return maybe_autocommit(s->a);
}

int archive_stream_write_shbuf(ar_stream *s, uint64_t off, const void *data, uint32_t len, bufqueue_shbuf *,
                               uint8_t cache_level)
{
    return archive_stream_write(s, off, data, len, cache_level);
}

int archive_stream_punch_hole(ar_stream *s, uint64_t off, uint64_t len)
{
    if (!s)
        return AR_EINVAL;
    if (!s->writable)
        return AR_EACCESS;
    if (off > kMaxStreamSize || len > kMaxStreamSize - off)
        return AR_EINVAL;
    int rc;
    StreamData *sd = changed_data(s, [&](const StreamData &d) { return len && off < d.size; }, &rc);
    if (!sd)
        return rc;
    map_range(sd, off, len, nullptr);
    sd->size = std::max(sd->size, off + len);
    sd->mod_slice = s->a->st.current;
    s->a->dirty = true;
    return 0;
}

int archive_stream_truncate(ar_stream *s, uint64_t size)
{
    if (!s)
        return AR_EINVAL;
    if (!s->writable)
        return AR_EACCESS;
    if (size > kMaxStreamSize)
        return AR_EINVAL;
    int rc;
    StreamData *sd = changed_data(s, [&](const StreamData &d) { return size < d.size; }, &rc);
    if (!sd)
        return rc;
    if (size < sd->size)
        map_range(sd, size, kMaxStreamSize - size, nullptr);
    if (size != sd->size)
        sd->mod_slice = s->a->st.current;
    sd->size = size;
    s->a->dirty = true;
    return 0;
}

int archive_stream_close(ar_stream *s)
{
    if (!s)
        return AR_EINVAL;
    int rc = 0;
    if (s->writable && s->a->opened) {
        StreamData *sd = stream_data(s, &rc, false);
        if (sd && !(rc = flush_stream(s->a, sd)))
            rc = maybe_autocommit(s->a);
        else if (rc == AR_ENOTFOUND)
            rc = 0;  // dropped by an undo or a stream delete
    }
    unlist_reader(s);
    delete s;
    return rc;
}

archive *archive_stream_get_ar(ar_stream *s)
{
    return s ? s->a : nullptr;
}

vrx_thread *archive_stream_get_owner(ar_stream *s)
{
    return s ? s->owner : nullptr;
}

}  // extern "C"

namespace {

// s->info anew, with its links and notary item when asked for (else 0): 0,
// or the code of a read that failed (s->info then left as it was).
int fill_stream_info(ar_stream *s, const StreamData *sd, bool links)
{
    archive *a = s->a;
    ar_stream_info i{};
    i.item_id = s->item_id;
    i.stream_id = s->sid;
    if (!a->opened || a->locked) {
        s->info = i;
        return 0;
    }
    uint32_t cslice = s->kept ? s->kept->slice : s->vslice;
    int err = 0;
    Content *c = s->kept       ? &s->kept->c
                 : s->writable ? content_at(a, s->item_id, s->slice, &cslice, &err)
                               : read_version(s, &err);
    if (c)
        content_stream_info(*c, cslice, s->item_id, i);
    if (sd) {
        i.size = sd->size;
        i.holes_size = sd->size - std::min(sd->size, sd->allocated());
    }
    if (links && !err)
        stream_links_info(a, c, cslice, s->item_id, s->slice, i, &err);
    if (err)
        return err;
    if (c) {
        s->uval = c->uval;
        i.user_val = c->has_uval ? s->uval.data() : nullptr;
    }
    s->info = i;
    return 0;
}

}  // namespace

namespace qln {

int open_stream_info(ar_stream *s)
{
    int rc = 0;
    StreamData *sd = stream_data(s, &rc, false);
    return sd ? fill_stream_info(s, sd, false) : rc;
}

}  // namespace qln

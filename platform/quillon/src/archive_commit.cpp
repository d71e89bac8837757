// Commits: the header chain (codec and search), loading a commit, space
// allocation and reuse, writing a commit, and the search for good headers.
#include <algorithm>
#include <bit>

#include "archive_engine.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

constexpr char kHdrMagic[8] = {'Q', 'L', 'N', 'H', 'D', 'R', '0', '1'};
// Bounds what a hostile header can make us allocate for the index.
constexpr uint64_t kMaxIndexPages = (1ull << 30) / 4096;
// Bounds the key derivation work a hostile header can ask for per slot.
constexpr uint32_t kMaxKdfIter = 10000000;

}  // namespace

namespace {

std::vector<uint8_t> encode_header(const HeaderInfo &h)
{
    Writer w;
    w.put(kHdrMagic, 8);
    w.u64(h.seq), w.u64(h.self_off), w.u64(h.prev_off), w.u64(h.meta_page), w.u64(h.meta_pages), w.u64(h.meta_len);
    w.u64(h.ctime), w.u64(h.mtime);
    w.put(h.uuid.data(), 16);
    w.u8(h.append_only), w.u8(h.enc_alg), w.u32(h.kdf_iter), w.u64(h.enc_mtime);
    w.u32(static_cast<uint32_t>(h.keys.size()));
    for (auto &k : h.keys) {
        w.str(k.user);
        w.put(k.salt.data(), 16), w.put(k.iv.data(), 12), w.put(k.wrapped.data(), 48);
    }
    w.u32(static_cast<uint32_t>(h.pubs.size()));
    for (auto &p : h.pubs) {
        w.str(p.key_id);
        w.bytes(p.wrapped.data(), p.wrapped.size());
    }
    return std::move(w.out);
}

bool decode_header(const uint8_t *p, size_t n, HeaderInfo &h)
{
    Reader r(p, n);
    char magic[8];
    r.get(magic, 8);
    if (!r.ok() || std::memcmp(magic, kHdrMagic, 8) != 0)
        return false;
    h.seq = r.u64(), h.self_off = r.u64(), h.prev_off = r.u64(), h.meta_page = r.u64(), h.meta_pages = r.u64();
    h.meta_len = r.u64(), h.ctime = r.u64(), h.mtime = r.u64();
    r.get(h.uuid.data(), 16);
    h.append_only = r.u8(), h.enc_alg = r.u8(), h.kdf_iter = r.u32(), h.enc_mtime = r.u64();
    for (uint32_t i = 0, c = r.count(80); i < c; i++) {
        KeySlot k;
        k.user = r.str(256);
        r.get(k.salt.data(), 16), r.get(k.iv.data(), 12), r.get(k.wrapped.data(), 48);
        h.keys.push_back(std::move(k));
    }
    for (uint32_t i = 0, c = r.count(8); i < c; i++) {
        PubSlot ps;
        ps.key_id = r.str(128);
        std::string w = r.str(2048);
        ps.wrapped.assign(w.begin(), w.end());
        h.pubs.push_back(std::move(ps));
    }
    uint64_t self_page = h.self_off / kPage;
    if (h.enc_alg && (h.enc_alg > AR_ENCR_DEFAULT || h.kdf_iter == 0 || h.kdf_iter > kMaxKdfIter))
        return false;
    return r.ok() && h.self_off % kPage == 0 && h.meta_pages <= kMaxIndexPages && h.meta_page <= self_page &&
           h.meta_pages <= self_page - h.meta_page && h.meta_len <= h.meta_pages * kPayload;
}

// The fields that say which header a page is.  A killed writer writes a
// page whole or not at all, and a power cut keeps or loses its first
// 512-byte sector, which holds every one of them: one field of H's
// successor gone astray is damage, never a write that died.
struct HeaderIdentity {
    uint64_t off = 0;           // where the page lies
    unsigned shape_misses = 0;  // of page magic, kind and payload magic
    uint64_t seq = 0, self = 0, prev = 0;
    uint32_t tag = 0;
    std::array<uint8_t, 16> uuid{};
    bool cut = false;  // what a power cut leaves of a header appended there
};

HeaderIdentity identity_at(const uint8_t *pg, uint64_t off)
{
    HeaderIdentity id;
    PageHdr ph;
    std::memcpy(&ph, pg, sizeof ph);
    Reader r(pg + kPageHdr, kPayload);
    char magic[8];
    r.get(magic, 8);
    id.off = off;
    id.shape_misses = (ph.magic != kPageMagic) + (ph.kind != kKindHeader) + (std::memcmp(magic, kHdrMagic, 8) != 0);
    id.tag = ph.tag;
    id.seq = r.u64(), id.self = r.u64(), id.prev = r.u64();
    r.skip(5 * 8);  // tree table page, page count and length, times
    r.get(id.uuid.data(), id.uuid.size());
    return id;
}

// A page that may be the successor of whatever header comes before it: a
// header of this place but for one field at most, its own offset off by
// one bit at most.  The header pages of an archive file stored in an
// item's data name offsets of their own, further off.
bool may_follow(const HeaderIdentity &p)
{
    return p.shape_misses + (p.self != p.off) <= 1 && (p.self == p.off || std::has_single_bit(p.self ^ p.off));
}

// Whether p is h's successor written where p lies, damaged: it agrees with
// it in every identity field but one at most (its own offset then off by
// one bit, may_follow), and is not what a power cut leaves of it.
bool damaged_successor(const HeaderIdentity &p, const HeaderInfo &h)
{
    const unsigned misses = p.shape_misses + (p.self != p.off) + (p.seq != h.seq + 1) + (p.prev != h.self_off) +
                            (p.tag != static_cast<uint32_t>(h.seq + 1)) + (p.uuid != h.uuid);
    return may_follow(p) && (misses == 1 || (misses == 0 && !p.cut));
}

// Where a header payload ends by its own structure, its slot counts and
// lengths read from the page as it lies (a lost sector reads as zeros);
// past kPayload when they run off the page.
size_t structure_end(const uint8_t *payload)
{
    constexpr size_t kFixed = 8 + 8 * 8 + 16 + 1 + 1 + 4 + 8;  // magic to encryption mtime
    constexpr size_t kPasswordSlot = 16 + 12 + 48;             // after the user name
    size_t pos = kFixed;
    auto u32 = [&]() -> uint64_t {
        if (pos > kPayload - 4) {
            pos = kPayload + 1;
            return 0;
        }
        uint32_t v;
        std::memcpy(&v, payload + pos, 4);
        pos += 4;
        return v;
    };
    for (uint64_t i = 0, n = u32(); i < n && pos <= kPayload; i++)
        pos += u32() + kPasswordSlot;
    for (uint64_t i = 0, n = u32(); i < n && pos <= kPayload; i++) {
        pos += u32();  // key id
        pos += u32();  // wrapped key
    }
    return pos;
}

// All a power cut leaves of a header page appended after the end: the
// sectors it kept, zeros where it lost one.  Such a page runs past its
// first zero sector both by its length field and by its structure; where
// only one of them does, the page was written whole and changed since (a
// flipped length or slot count).
bool cut_short(const uint8_t *pg)
{
    constexpr size_t kSector = 512;
    PageHdr ph;
    std::memcpy(&ph, pg, sizeof ph);
    size_t zero = 0;
    while (zero < kPage && std::any_of(pg + zero, pg + zero + kSector, [](uint8_t b) { return b != 0; }))
        zero += kSector;
    return zero < kPage && ph.payload_len <= kPayload && kPageHdr + size_t{ph.payload_len} > zero &&
           kPageHdr + structure_end(pg + kPageHdr) > zero;
}

}  // namespace

namespace qln {

int scan_open(archive *scan, ar_io_dir *dir, const char *name, ar_error *err)
{
    scan->name = name;
    scan->path = std::string(dir->path ? dir->path : "") + "/" + name;
    scan->mode = AR_MODE_READONLY;
    int rc = dir->open_file(dir, name, 0, &scan->file, err);
    if (rc < 0)
        return ar_vrx_error(rc);
    scan->dir = ar_io_dir_get(dir);
    uint64_t size = 0;
    rc = scan->file->get_file_size(scan->file, &size, err);
    scan->vol_size = size;
    return rc < 0 ? ar_vrx_error(rc) : 0;
}

void scan_close(archive *scan)
{
    if (scan->file)
        scan->file->close(scan->file, nullptr);
    scan->file = nullptr;
    ar_io_dir_put(scan->dir);
    scan->dir = nullptr;
    ar_error_fini(&scan->io_error);
}

bool header_page_info(const uint8_t *page, uint64_t off, HeaderInfo &h)
{
    PageHdr ph;
    std::memcpy(&ph, page, sizeof ph);
    return page_check(page, kKindHeader) && decode_header(page + kPageHdr, ph.payload_len, h) && h.self_off == off;
}

int read_header_at(archive *a, uint64_t off, bool tail, HeaderInfo &h)
{
    std::vector<uint8_t> page(kPage);
    if (tail) {
        // One read that ends at the end of the volume: all a tape cache serves.
        int rc = fault_check("read", &a->cancelled);
        if (!rc)
            rc = a->file->pread(a->file, page.data(), kPage, off, &a->io_error);
        a->io.read_reqs++;
        if (rc < 0)
            return io_fail(a, rc, "read");
        if (rc != static_cast<int>(kPage))
            return 1;
        a->bytes_read += kPage;
    } else if (int rc = io_read_pages(a, page.data(), 1, off / kPage)) {
        return rc;
    }
    PageHdr ph;
    std::memcpy(&ph, page.data(), sizeof ph);
    return page_check(page.data(), kKindHeader) && decode_header(page.data() + kPageHdr, ph.payload_len, h) &&
                   h.self_off == off
               ? 0
               : 1;
}

}  // namespace qln

namespace qln {

// The newest intact header: the tail page, else a backward page scan.  A
// page after it that is its successor's header but fails its checks, and
// is no power cut's torn write, is damage of that committed successor: the
// open is told (newer_damage) as for a commit that does not load.
int find_header(archive *a, HeaderInfo &h)
{
    uint64_t end = a->vol_size / kPage * kPage;
    if (end >= kPage && end == a->vol_size) {
        int rc = read_header_at(a, end - kPage, true, h);
        if (rc <= 0)
            return rc;
    }
    ar_error_fini(&a->io_error);
    // Torn tail: scan back in batches for the last intact header.
    std::vector<HeaderIdentity> passed;  // newest first: those that may follow it
    std::vector<uint8_t> buf;
    uint64_t page = end / kPage;
    while (page > 0) {
        if (int rc = check_cancel(a))
            return rc;
        uint64_t n = std::min<uint64_t>(page, kIoBatchPages);
        buf.resize(n * kPage);
        if (int rc = io_read_pages(a, buf.data(), n, page - n))
            return rc;
        for (uint64_t i = n; i-- > 0;) {
            const uint8_t *pg = buf.data() + i * kPage;
            PageHdr ph;
            std::memcpy(&ph, pg, sizeof ph);
            uint64_t off = (page - n + i) * kPage;
            if (page_check(pg, kKindHeader) && decode_header(pg + kPageHdr, ph.payload_len, h) && h.self_off == off) {
                auto next = std::find_if(passed.begin(), passed.end(),
                                         [&](const HeaderIdentity &p) { return damaged_successor(p, h); });
                if (next == passed.end()) {
                    vrx_log(1, "archive %s: torn tail after %llu, using the commit %llu header", a->path.c_str(),
                            static_cast<unsigned long long>(off), static_cast<unsigned long long>(h.seq));
                } else {
                    char *what = vrx_asprintf("header page %llu is damaged",
                                              static_cast<unsigned long long>(next->off / kPage));
                    a->newer_damage = {h.seq + 1, next->off, what ? what : ""};
                    vrx_free(what);
                }
                return 0;
            }
            HeaderIdentity id = identity_at(pg, off);
            if (may_follow(id)) {
                id.cut = cut_short(pg);
                passed.push_back(id);
            }
        }
        page -= n;
    }
    return fail(a, AR_EINCONSISTENT, "open", "no intact archive header in %llu bytes",
                static_cast<unsigned long long>(a->vol_size));
}

// A volume without an intact header holds a new archive whose creation
// stopped before its first header when it shows nothing but what that
// first commit writes: a few pages of commit 1's trees and table (whole or
// torn), or zeros.  Commit 1 is always the empty state a new archive
// starts with, so nothing is lost by starting over.  A page that is a
// header even damaged, a segment, a page of a later commit, bytes of
// nobody's, or more pages than a first commit writes may belong to an
// archive that had commits (or to no archive at all): such a volume is
// left alone.  Returns 0 (an unfinished creation), 1 (not one) or a read's
// error.
int unfinished_creation(archive *a)
{
    constexpr uint64_t kFirstCommitPages = 16;
    if (a->vol_size > kFirstCommitPages * kPage)
        return 1;
    uint64_t whole = a->vol_size / kPage, torn = a->vol_size % kPage;
    std::vector<uint8_t> buf((whole + (torn != 0)) * kPage);  // a torn page is judged zero padded
    if (int rc = whole ? io_read_pages(a, buf.data(), whole, 0) : 0)
        return rc;
    if (torn) {
        int rc = a->file->pread(a->file, buf.data() + whole * kPage, static_cast<uint32_t>(torn), whole * kPage,
                                &a->io_error);
        a->io.read_reqs++;
        if (rc < 0)
            return io_fail(a, rc, "read");
        if (static_cast<uint64_t>(rc) != torn)
            return 1;
    }
    for (size_t at = 0; at < buf.size(); at += kPage) {
        const uint8_t *pg = buf.data() + at;
        PageHdr ph;
        std::memcpy(&ph, pg, sizeof ph);
        bool first_commit = ph.magic == kPageMagic && ((ph.kind == kKindIndex && ph.tag == 1) ||
                                                       ((ph.kind == kKindLeaf || ph.kind == kKindDir) &&
                                                        (ph.tag & 0xFFFFFF) == 1));
        if (!first_commit && std::any_of(pg, pg + kPage, [](uint8_t b) { return b != 0; }))
            return 1;
    }
    return 0;
}

}  // namespace qln

namespace qln {

// Loads the maps a header names (once the key is known for encrypted ones).
int load_state(archive *a)
{
    const HeaderInfo &h = a->hdr;
    std::vector<uint8_t> page(kPage);
    if (h.meta_pages != 1)
        return fail(a, AR_EINCONSISTENT, "open", "commit %llu names no tree table", static_cast<unsigned long long>(h.seq));
    if (int rc = io_read_pages(a, page.data(), 1, h.meta_page))
        return rc;
    PageHdr ph;
    std::memcpy(&ph, page.data(), sizeof ph);
    if ((!page_check(page.data(), kKindIndex) || ph.tag != static_cast<uint32_t>(h.seq) || ph.payload_len != h.meta_len) &&
        !a->ignore_crc)
        return fail(a, AR_EINCONSISTENT, "open", "tree table page %llu is damaged",
                    static_cast<unsigned long long>(h.meta_page));
    State st;
    if (int rc = load_index(a, page.data() + kPageHdr, std::min<uint64_t>(h.meta_len, kPayload), h.meta_page, st))
        return rc;
    a->st = std::move(st);
    a->stored_next_item = a->st.next_item_id;
    a->loaded_refs.clear();
    forget_committed_item(a);
    // An archive of an older format is held in memory whole.
    a->all_loaded = a->maps_in_memory;
    // A writer never allocates from a free-space map that did not load.
    if (!a->umap_damage.empty() && a->mode != AR_MODE_READONLY)
        if (int rc = rebuild_unused(a))
            return rc;
    return promote_held(a, false);
}

// Loads the newest commit whose index is whole.  Its header is written
// only after its pages are stable, so a page of it that fails its checks is
// damage of a committed state: a read-only open says so and falls back
// along the header chain, remembering what it went without; a writer
// would build on the older commit and drop the newer one's items, so a
// write-mode open fails instead (a writer that died before its header left
// no intact header after the commit that loads, and a power cut at most a
// header cut short, which find_header passes).  A failed read says nothing
// about the commit: it ends the open.
int load_state_or_older(archive *a)
{
    // A damaged newest header (find_header) is a commit that does not load,
    // and a->hdr is the one before it already.
    const bool header_damaged = a->newer_damage.seq != 0;
    int rc = header_damaged ? AR_EINCONSISTENT : load_state(a);
    if (!commit_damaged(rc))
        return rc;
    if (!header_damaged)
        a->newer_damage = {a->hdr.seq, a->hdr.self_off, error_text(a, rc)};
    const auto &newest = a->newer_damage;
    if (a->mode != AR_MODE_READONLY) {
        ar_error_fini(&a->io_error);
        return fail(a, rc, "open",
                    "commit %llu (header at offset %llu) cannot be loaded: %s; a writer would go on from an older "
                    "commit and drop it: read it read-only, or revert explicitly with --last-good=fix (without "
                    "fix it names the commit it would revert to)",
                    static_cast<unsigned long long>(newest.seq), static_cast<unsigned long long>(newest.hdr_off),
                    newest.what.c_str());
    }
    auto falling_back = [&](uint64_t seq, uint64_t to, const char *what) {
        vrx_log(1, "archive %s: commit %llu cannot be loaded (err %d), falling back to commit %llu: %s",
                a->path.c_str(), static_cast<unsigned long long>(seq), rc, static_cast<unsigned long long>(to), what);
    };
    if (header_damaged) {
        falling_back(newest.seq, a->hdr.seq, newest.what.c_str());
        rc = load_state(a);
    }
    while (commit_damaged(rc) && a->hdr.prev_off != ~0ull && a->hdr.prev_off < a->hdr.self_off) {
        HeaderInfo older;
        uint64_t seq = a->hdr.seq;
        int hrc = read_header_at(a, a->hdr.prev_off, false, older);
        if (hrc < 0)
            return hrc;
        if (hrc || older.seq + 1 != seq)
            break;
        falling_back(seq, older.seq, error_text(a, rc));
        a->hdr = std::move(older);
        a->locked = a->hdr.enc_alg != 0 && a->dek.empty();
        if (a->locked)
            return 0;
        ar_error_fini(&a->io_error);
        rc = load_state(a);
    }
    return rc;
}

std::string newest_damage(const archive *a)
{
    const auto &d = a->newer_damage;
    if (!d.seq)
        return {};
    char *text = vrx_asprintf("commit %llu (header at offset %llu) cannot be loaded: %s; the archive was read at "
                              "commit %llu",
                              static_cast<unsigned long long>(d.seq), static_cast<unsigned long long>(d.hdr_off),
                              d.what.c_str(), static_cast<unsigned long long>(a->hdr.seq));
    std::string out = text ? text : "";
    vrx_free(text);
    return out;
}

int check_newest_loaded(archive *a, const char *origin)
{
    const std::string what = newest_damage(a);
    return what.empty() ? 0 : fail(a, AR_EINCONSISTENT, origin, "%s", what.c_str());
}

}  // namespace qln

namespace qln {

void add_free(std::map<uint64_t, uint64_t> &fm, uint64_t page, uint64_t n)
{
    if (!n)
        return;
    auto it = fm.emplace(page, n).first;
    if (it != fm.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == page) {
            prev->second += n;
            fm.erase(it);
            it = prev;
        }
    }
    auto next = std::next(it);
    if (next != fm.end() && it->first + it->second == next->first) {
        it->second += next->second;
        fm.erase(next);
    }
}

void add_free(std::map<uint64_t, FreeExt> &fm, uint64_t page, uint64_t n, bool dealloc)
{
    if (!n)
        return;
    auto it = fm.emplace(page, FreeExt{n, dealloc}).first;
    if (it != fm.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.n == page && prev->second.dealloc == dealloc) {
            prev->second.n += n;
            fm.erase(it);
            it = prev;
        }
    }
    auto next = std::next(it);
    if (next != fm.end() && it->first + it->second.n == next->first && next->second.dealloc == dealloc) {
        it->second.n += next->second.n;
        fm.erase(next);
    }
}

uint64_t take_free(archive *a, std::map<uint64_t, FreeExt>::iterator it, uint64_t n)
{
    const uint64_t page = it->first;
    const FreeExt left{it->second.n - n, it->second.dealloc};
    a->st.free_pages.erase(it);
    if (left.n)
        a->st.free_pages[page + n] = left;
    add_free(a->st.reused_pages, page, n);
    return page;
}

void space_sums(const State &st, uint64_t *unused, uint64_t *dealloc)
{
    *unused = *dealloc = 0;
    for (auto &[p, f] : st.free_pages)
        *(f.dealloc ? dealloc : unused) += f.n * kPage;
    for (auto &[p, h] : st.held_pages)
        *unused += h.first * kPage;
}

int first_fit(archive *a, uint64_t n, uint64_t below, std::map<uint64_t, FreeExt>::iterator *out)
{
    auto &fm = a->st.free_pages;
    *out = fm.end();
    for (auto it = fm.begin(); it != fm.end() && it->first < below;) {
        bool taken = false;
        if (it->second.n < n) {
            ++it;
        } else if (int rc = pages_taken(a, it->first, it->second.n, &taken)) {
            return rc;
        } else if (taken) {
            // The free map is outside input too: space it wrongly names is
            // left alone rather than written over.
            vrx_log(1, "archive %s: free space at page %llu holds live data, not reused", a->path.c_str(),
                    static_cast<unsigned long long>(it->first));
            it = fm.erase(it);
        } else {
            *out = it;
            return 0;
        }
    }
    return 0;
}

// First-fit page allocation from space freed by earlier commits, else at
// the end of the data volume.  Append mode only ever appends.  With a split
// size (and a directory that allows it) data moves on to a new volume when
// the current one would grow past it.
int alloc_pages(archive *a, uint32_t n, uint64_t *page)
{
    if (int rc = reclaim_stale_volumes(a))
        return rc;
    if (!a->append_only) {
        auto it = a->st.free_pages.end();
        if (int rc = first_fit(a, n, ~0ull, &it))
            return rc;
        if (it != a->st.free_pages.end()) {
            *page = take_free(a, it, n);
            return 0;
        }
    }
    uint64_t bytes = uint64_t{n} * kPage;
    uint32_t v = a->st.volumes - 1;
    bool added = false;
    for (;;) {
        uint64_t *pos = &a->write_pos;
        if (v) {
            ar_io_file *f = nullptr;
            if (int rc = vol_file(a, v, &f, added ? VolOpen::add : VolOpen::existing)) {
                if (added)
                    a->st.volumes--;  // no commit may name a volume that was not made
                return rc;
            }
            if (a->vol_pos[v] == ~0ull) {
                uint64_t size = 0;
                if (int rc = f->get_file_size(f, &size, &a->io_error); rc < 0)
                    return io_fail(a, rc, "open volume");
                a->vol_pos[v] = (size + kPage - 1) / kPage * kPage;
            }
            pos = &a->vol_pos[v];
        }
        bool split = a->split_size && a->dir && (a->dir->flags & AR_IO_DIR_MULTIVOLUME);
        if (!split || *pos == 0 || *pos + bytes <= a->split_size || v >= 0xFFFF) {
            *page = (uint64_t{v} << kVolShift) | (*pos / kPage);
            *pos += bytes;
            return 0;
        }
        v = a->st.volumes++;
        added = true;
        a->dirty = true;
    }
}

namespace {

// The file and the range to punch for n reusable pages at page p; false
// when they are too few or the file cannot punch holes.
bool punch_target(archive *a, uint64_t p, uint64_t n, ar_io_file **f, ar_io_range *r)
{
    if (n * kPage < a->punch_min || vol_file(a, static_cast<uint32_t>(p >> kVolShift), f) || !(*f)->punch_holes)
        return false;
    *r = ar_io_range{(p & kLocalPageMask) * kPage, n * kPage};
    return true;
}

// Whether the range was given back.
bool punch_range(const std::string &path, ar_io_file *f, ar_io_range r)
{
    ar_error e{};
    int rc = f->punch_holes(f, 1, &r, &e);
    if (rc < 0 && rc != -VRX_ENOTSUP)
        vrx_log(1, "archive %s: punching freed space failed (err %d)", path.c_str(), rc);
    ar_error_fini(&e);
    return rc >= 0;
}

}  // namespace

// Pages of volume 0 after the header the open loaded were written by a
// writer that died or failed before committing them: no commit names them,
// so they are free space at once (append mode never reuses space).
void reclaim_stale_tail(archive *a)
{
    auto [first, end] = a->stale_tail;
    if (a->append_only || first >= end)
        return;
    vrx_log(2, "archive %s: %llu pages left by an uncommitted write become free", a->path.c_str(),
            static_cast<unsigned long long>(end - first));
    add_free(a->st.free_pages, first, end - first);
    a->stale_tail = {};
    a->dirty = true;
}

// Space freed by commit K is needed by the header before K; it becomes
// reusable once commit K + 2 is durable, so that the two headers before the
// newest always stay whole.  upto: the newest durable commit when not the
// handle's.
int promote_held(archive *a, bool punch_it, const std::set<uint64_t> *punched, uint64_t upto)
{
    bool moved = false;
    State &st = a->st;
    if (!upto)
        upto = a->hdr.seq;
    for (auto it = st.held_pages.begin(); it != st.held_pages.end();) {
        auto [n, seq] = it->second;
        if (seq + 2 > upto || pinned_pages(a, it->first, n)) {
            ++it;
            continue;
        }
        bool taken = false;
        if (int rc = pages_taken(a, it->first, n, &taken)) {
            // A read-only handle reuses nothing: what a damaged page map
            // cannot tell about stays held, and counted.
            if (!commit_damaged(rc) || a->mode != AR_MODE_READONLY)
                return rc;
            ar_error_fini(&a->io_error);
            ++it;
            continue;
        }
        if (taken) {
            vrx_log(1, "archive %s: space freed at page %llu holds live data, not reused", a->path.c_str(),
                    static_cast<unsigned long long>(it->first));
            it = st.held_pages.erase(it);
            continue;
        }
        add_free(st.free_pages, it->first, n, punched && punched->count(it->first));
        it = st.held_pages.erase(it);
        moved = true;
    }
    if (moved && punch_it && punch_due(a, 0))
        punch_freed(a);
    return 0;
}

// Adds to the error's text what a failure after a commit's header was
// written leaves behind (fmt takes the commit).
static void error_adds(archive *a, const char *fmt, uint64_t seq)
{
    ar_error &e = a->io_error;
    char *more = vrx_asprintf(fmt, static_cast<unsigned long long>(seq));
    char *text = vrx_asprintf("%s; %s", e.text ? e.text : ar_strerror(e.code), more);
    vrx_free(more);
    vrx_free(e.text);
    e.text = text;
}

// A commit whose header was written but not made stable fails: the header
// may have reached the disk all the same, and then an open takes it.  The
// error says so, so that whoever sees the failure knows to check.
static void header_maybe_written(archive *a, uint64_t seq)
{
    error_adds(a, "the sync after the header of commit %llu failed: the commit may or may not be present after "
                  "reopening", seq);
}

int sync_file(archive *a, ar_io_file *f)
{
    if (!f->sync)
        return 0;
    uint64_t t0 = mono_ms();
    int rc = fault_check("sync", &a->cancelled);
    if (!rc)
        rc = f->sync(f, 0, &a->io_error);
    a->io.sync_count++, a->io.sync_us += (mono_ms() - t0) * 1000;
    if (rc < 0)
        return io_fail(a, rc, "sync");
    if (f == a->file)
        a->header_unsynced = false;
    return 0;
}

int sync_written_volumes(archive *a)
{
    while (!a->unsynced_vols.empty()) {
        const uint32_t v = *a->unsynced_vols.begin();
        if (ar_io_file *f = v < a->vols.size() ? a->vols[v] : nullptr)
            if (int rc = sync_file(a, f))
                return rc;
        a->unsynced_vols.erase(a->unsynced_vols.begin());
    }
    return 0;
}

int sync_last_header(archive *a)
{
    // No file: a handle that wrote into its caller's file, which syncs it.
    if (!a->header_unsynced || !a->file)
        return 0;
    int rc = sync_file(a, a->file);
    if (rc)
        header_maybe_written(a, a->hdr.seq);
    return rc;
}

// Overwrites every free and held range with zeros: after encryption was
// switched on, no plain copy of data or index may stay in the volume.
int scrub_freed(archive *a)
{
    std::vector<uint8_t> zeros(64 * kPage, 0);
    auto wipe = [&](uint64_t p, uint64_t n) {
        for (uint64_t done = 0; done < n;) {
            uint64_t k = std::min<uint64_t>(n - done, 64);
            if (int rc = io_write(a, 1, zeros.data(), k * kPage, (p + done) * kPage))
                return rc;
            done += k;
        }
        return 0;
    };
    for (auto &[p, f] : a->st.free_pages)
        if (int rc = wipe(p, f.n))
            return rc;
    for (auto &[p, h] : a->st.held_pages)
        if (int rc = wipe(p, h.first))
            return rc;
    if (int rc = sync_written_volumes(a))
        return rc;
    return sync_file(a, a->file);
}

void CommitTail::run()
{
    auto sync = [&](ar_io_file *f) {
        if (!f->sync)
            return 0;
        uint64_t t0 = mono_ms();
        int r = fault_check("sync", nullptr);
        if (!r)
            r = f->sync(f, 0, &err);
        syncs++, sync_us += (mono_ms() - t0) * 1000;
        return r < 0 ? r : 0;
    };
    // Makes the pages of a commit stable, with all written before.
    auto sync_pages = [&](const CommitTail *t) {
        int r = fault_check("commit_sync", nullptr);
        for (ar_io_file *f : t->stable)
            if (r || (r = sync(f)) != 0)
                break;
        return r;
    };
    origin = "sync";
    failed = this;
    rc = sync_pages(this);
    for (CommitTail *t = this; !rc;) {
        failed = t;
        origin = "write";
        iovec iov{t->page.data(), kPage};
        int w = file->pwritev ? file->pwritev(file, 3, 1, &iov, t->off, &err)
                              : file->pwrite(file, 3, t->page.data(), kPage, t->off, &err);
        if (w >= 0 && w != static_cast<int>(kPage)) {
            ar_error_set(&err, AR_ENOSPC, AR_ERROR_KIND_ARCHIVE, "write", file->name,
                         "short write of %d of %u bytes at %llu", w, kPage, static_cast<unsigned long long>(t->off));
            w = -VRX_ENOSPC;
        }
        if ((rc = w < 0 ? w : 0) != 0)
            break;
        t->header_written = true;
        CommitTail *n = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock);
            n = t->next.get();
            taking = n != nullptr;
        }
        origin = "sync";
        // A commit that joined has its pages written: one sync serves its
        // pages and this header.
        if (n)
            rc = sync_pages(n);
        else if (t->sync_header)
            rc = sync(file);
        if (rc)
            break;
        t->header_stable = n || t->sync_header;
        if (t->header_stable)
            for (size_t i = 0; i < t->punches.size(); i++)
                if (punch_range(path, t->punches[i].first, t->punches[i].second))
                    t->punched.insert(t->punch_pages[i]);
        if (!n)
            break;
        t = n;
    }
    if (!rc)
        failed = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        taking = false;
    }
    done = true;
}

int finish_commit_tail(archive *a)
{
    if (!a->tail)
        return 0;
    std::unique_ptr<CommitTail> head = std::move(a->tail);
    a->tail_lag = 0;
    a->tail_punch_pages.clear();
    head->thread.join();
    a->io.sync_count += head->syncs, a->io.sync_us += head->sync_us;
    // The newest stable header of the chain and what its tails punched.
    uint64_t stable_seq = 0;
    std::set<uint64_t> punched;
    for (CommitTail *t = head.get(); t; t = t->next.get()) {
        if (t->header_written) {
            a->io.write_reqs++, a->io.write_pages++;
            a->bytes_written += kPage;
            a->header_unsynced = !t->header_stable;
        }
        if (t->header_stable) {
            stable_seq = t->seq;
            punched.merge(t->punched);
        }
    }
    int rc = 0;
    if (head->rc) {
        // The volume still ends in the header before the failed one; the
        // handle is broken as if that commit had failed in place.
        if (!a->io_error.code)
            ar_error_move(&a->io_error, &head->err);
        rc = io_fail(a, head->rc, head->origin);
        if (head->failed->header_written)
            header_maybe_written(a, head->failed->seq);
        a->hdr = std::move(head->failed->prev);
        a->broken = rc;
    } else if (stable_seq) {
        rc = promote_held(a, false, &punched, stable_seq);  // punched by the tails already
    }
    ar_error_fini(&head->err);
    return rc;
}

namespace {

// Whether the end of a commit may run beside further writing: only on local
// files, and not when each commit is to be durable on return or freed
// space is to be scrubbed right after it.
bool tail_may_run_beside(const archive *a)
{
    if (a->flush_on_commit || a->scrub_freed || !quillon::is_local_file(a->file))
        return false;
    return std::all_of(a->vols.begin(), a->vols.end(),
                       [](const ar_io_file *v) { return !v || quillon::is_local_file(v); });
}

// Autocommit sizes of data that may be written past the oldest commit whose
// header is still being written, before the next commit waits for it.
constexpr uint64_t kTailLagSizes = 4;

// Autocommit sizes written since the last commit before the next one joins
// a chain: each commit of a chain costs a sync, and while the disk lags,
// fewer and larger commits cost fewer.
constexpr uint64_t kChainJoinSizes = 2;

bool within_lag(const archive *a)
{
    return a->tail_lag + a->since_commit < kTailLagSizes * a->autocommit_size;
}

// Whether the running tail still takes commits into its chain.
bool chain_open(archive *a)
{
    if (!a->tail)
        return false;
    std::lock_guard<std::mutex> hold(a->tail->lock);
    return a->tail->taking;
}

// Appends t to the running chain when it still takes commits: its pages are
// written, so the sync after the header before it covers them.
bool join_chain(archive *a, std::unique_ptr<CommitTail> &t)
{
    CommitTail *head = a->tail.get();
    std::lock_guard<std::mutex> hold(head->lock);
    if (!head->taking)
        return false;
    CommitTail *last = head;
    while (last->next)
        last = last->next.get();
    last->next = std::move(t);
    return true;
}

}  // namespace

int commit(archive *a, bool background)
{
    // The header before this one must be in place first, and its failure
    // reported; an autocommit may instead join the chain of the tail that
    // writes it, while that still takes commits.
    const bool chain = background && within_lag(a) && chain_open(a);
    if (!chain)
        if (int rc = finish_commit_tail(a))
            return rc;
    if (int rc = check_writable(a))
        return rc;
    // Without a password or public key slot the data key would be lost with
    // the handle, and with it everything committed so far.
    if (a->hdr.enc_alg && a->hdr.keys.empty() && a->hdr.pubs.empty())
        return fail(a, AR_EINVAL, "commit", "the encrypted archive has no password or public key yet");
    if (int rc = fault_check("commit", &a->cancelled))
        return rc == AR_ECANCELED ? rc : fail(a, rc, "commit", "injected failure");
    if (int rc = flush_all(a, true))
        return rc;
    if (int rc = collect_garbage(a)) {
        a->broken = rc;  // reference counts may be half changed
        return rc;
    }
    reclaim_stale_tail(a);
    if (int rc = reclaim_stale_volumes(a))
        return rc;
    HeaderInfo h = a->hdr;
    h.seq = a->have_header ? a->hdr.seq + 1 : 1;
    if (a->have_header && !a->append_only) {
        // The old table and header are garbage once this commit is durable.
        add_free(a->pending_free, a->hdr.meta_page, a->hdr.meta_pages);
        add_free(a->pending_free, a->hdr.self_off / kPage, 1);
    }
    int rc = write_index(a, h.seq);
    a->stored_names.clear();
    std::vector<uint8_t> table = encode_table(a), hb;
    if (!rc && table.size() > kPayload)
        rc = fail(a, AR_ELIMIT, "commit", "too many index levels for the tree table");
    if (!rc) {
        h.prev_off = a->have_header ? a->hdr.self_off : ~0ull;
        h.meta_len = table.size();
        h.meta_pages = 1;
        h.meta_page = a->write_pos / kPage;
        h.self_off = a->write_pos + kPage;
        h.mtime = now_ms(a);
        if (!h.ctime)
            h.ctime = h.mtime;
        h.append_only = a->append_only;
        hb = encode_header(h);
        if (hb.size() > kPayload)
            rc = fail(a, AR_ELIMIT, "commit", "too many keys for the archive header");
    }
    std::vector<uint8_t> pages(2 * kPage);
    uint8_t *hp = pages.data() + kPage;
    if (!rc) {
        std::memcpy(pages.data() + kPageHdr, table.data(), table.size());
        page_seal(pages.data(), kKindIndex, static_cast<uint16_t>(table.size()), static_cast<uint32_t>(h.seq));
        std::memcpy(hp + kPageHdr, hb.data(), hb.size());
        page_seal(hp, kKindHeader, static_cast<uint16_t>(hb.size()), static_cast<uint32_t>(h.seq));
        // Trees and table first, then (after the data in every volume is
        // stable) the header that names them.
        rc = io_write(a, 2, pages.data(), kPage, h.meta_page * kPage);
    }
    // Space that becomes reusable now was named by an older header: the
    // header that stops needing it must be stable before it is overwritten.
    bool frees = !rc && std::any_of(a->st.held_pages.begin(), a->st.held_pages.end(),
                                    [&](auto &kv) { return kv.second.second + 2 <= h.seq; });
    std::unique_ptr<CommitTail> tail;
    bool tailed = false;  // a tail writes the header
    if (!rc && background && tail_may_run_beside(a)) {
        // The syncs and the header go to a thread of their own: the writer
        // goes on filling the page cache while the disk catches up, instead
        // of waiting for it at every autocommit.  The freed space is reused
        // once the header is stable (finish_commit_tail).
        rc = fault_check("commit_header", &a->cancelled);
        if (!rc) {
            try {
                tail = std::make_unique<CommitTail>();
                for (uint32_t v : a->unsynced_vols)
                    if (ar_io_file *f = v < a->vols.size() ? a->vols[v] : nullptr)
                        tail->stable.push_back(f);
                tail->stable.push_back(a->file);
                tail->file = a->file;
                std::memcpy(tail->page.data(), hp, kPage);
                tail->off = h.self_off;
                tail->seq = h.seq;
                tail->sync_header = frees;
                tail->path = a->path;
                tail->prev = a->hdr;
                // The space the header frees, given back to the file system
                // by the tail once the header is stable and before the space
                // is reused (promote_held after the tail): nothing is
                // written into held space meanwhile.  What an earlier tail
                // of the chain punches is left to it.  Space reused soon
                // after is better left allocated: nothing is punched until
                // the punch thresholds are reached, and then the space that
                // is reusable already goes too.
                bool punch_now = false;
                auto list_punches = [&]() -> int {
                    tail->punches.clear();
                    tail->punch_pages.clear();
                    uint64_t bytes = 0;
                    for (auto &[p, held] : a->st.held_pages) {
                        ar_io_file *f = nullptr;
                        ar_io_range r{};
                        bool taken = false;
                        if (held.second + 2 > h.seq || a->tail_punch_pages.count(p) || pinned_pages(a, p, held.first))
                            continue;
                        if (int rc = pages_taken(a, p, held.first, &taken))
                            return rc;
                        if (!taken && punch_target(a, p, held.first, &f, &r)) {
                            tail->punches.emplace_back(f, r);
                            tail->punch_pages.push_back(p);
                            bytes += r.length;
                        }
                    }
                    punch_now = punch_due(a, bytes);
                    if (!punch_now) {
                        tail->punches.clear();
                        tail->punch_pages.clear();
                    }
                    return 0;
                };
                rc = list_punches();
                std::vector<uint64_t> punch_pages = tail->punch_pages;
                if (rc) {
                    // The commit ends here, its header unwritten.
                } else if (chain && join_chain(a, tail)) {
                    a->tail_lag += a->since_commit;
                    tailed = true;
                } else if (!(rc = finish_commit_tail(a)) && !(rc = list_punches())) {
                    // Space the tail before made reusable is no longer held.
                    punch_pages = tail->punch_pages;
                    CommitTail *t = tail.get();
                    tail->thread = std::thread([t] { t->run(); });
                    tailed = true;
                }
                if (tailed) {
                    // The tail syncs them; a failure there breaks the handle.
                    a->unsynced_vols.clear();
                    a->tail_punch_pages.insert(punch_pages.begin(), punch_pages.end());
                    if (punch_now)
                        punch_freed(a);
                }
            } catch (...) {
                if (!tailed)
                    tail.reset();  // no thread: the commit ends in place
            }
        }
    }
    // In place, after the header before it.
    if (!rc && !tailed && chain)
        rc = finish_commit_tail(a);
    if (!rc && !tailed) {
        // The volumes nothing was written to since their last sync are
        // stable already.
        rc = sync_written_volumes(a);
        if (!rc)
            rc = sync_file(a, a->file);
        if (!rc)
            rc = fault_check("commit_header", &a->cancelled);
        if (!rc)
            rc = io_write(a, 3, hp, kPage, h.self_off);
        if (!rc)
            a->header_unsynced = true;
        if (!rc && (a->flush_on_commit || frees || a->scrub_freed) && (rc = sync_file(a, a->file)) != 0)
            header_maybe_written(a, h.seq);
    }
    HeaderInfo prev = std::move(a->hdr);
    a->hdr = std::move(h);
    if (rc) {
        // The volume still ends in the last good header; nothing more is written.
        a->hdr = std::move(prev);
        a->broken = rc;
        undo_commit_figures(a);
        return rc;
    }
    a->figures_undo.reset();
    a->finished_since_commit.clear();
    a->write_pos = a->hdr.self_off + kPage;
    a->vol_size = std::max(a->vol_size, a->write_pos);
    a->have_header = true;
    // The commit is durable: a failed read of the page map while making
    // space reusable leaves that space held, and fails the call.
    int promoted = 0;
    if (tail)
        a->tail = std::move(tail);
    else if (frees && !tailed)
        promoted = promote_held(a, true);
    a->dirty = false;
    a->all_dirty = false;
    a->stored_next_item = a->st.next_item_id;
    a->dirty_names.clear();
    a->dirty_names_folded = 0;
    a->dirty_items.clear();
    a->dirty_segs.clear();
    a->notary.clear();
    a->notary_all = false;
    a->all_loaded = false;
    a->st.links.clear();
    a->st.reused_pages.clear();
    a->st.dedup_map.clear();
    a->gone_seg_pages.clear();
    a->st.unref_segs.clear();
    if (a->maps_in_memory) {
        a->maps_in_memory = false;
        a->segs_all = false;
        a->st.segs.clear();
        a->names_all = false;
        a->st.names.clear();
    }
    trim_items(a, true);
    trim_maps(a);
    a->since_commit = 0;
    a->last_commit_ms = mono_ms();
    if (a->scrub_freed) {
        a->scrub_freed = false;
        if ((rc = scrub_freed(a)) != 0) {
            error_adds(a, "commit %llu is in place, but the space it freed may still hold unencrypted data",
                       a->hdr.seq);
            a->broken = rc;
            return rc;
        }
    }
    return promoted;
}

int maybe_autocommit(archive *a)
{
    // The header of the last autocommit, once written, is taken over at
    // the next write: its freed space becomes reusable, its failure is told.
    if (a->tail && a->tail->done.load())
        if (int rc = finish_commit_tail(a))
            return rc;
    if (!a->autocommit)
        return 0;
    if (a->since_commit >= a->autocommit_size) {
        // While the header before is still on its way, writing goes on
        // rather than waiting for the disk, up to a few sizes past the
        // oldest commit of the chain: a commit joins the chain while it
        // takes commits, else commits come as often as the disk makes them
        // stable.
        if (a->tail && within_lag(a) && (a->since_commit < kChainJoinSizes * a->autocommit_size || !chain_open(a)))
            return 0;
        return commit(a, true);
    }
    // Asked at every write: the coarse clock, which may lag the commit's
    // time by a tick.
    if (a->autocommit_delay_ms && a->dirty) {
        uint64_t now = coarse_ms();
        // In place: a writer that writes little is durable on return.
        if (now > a->last_commit_ms && now - a->last_commit_ms >= a->autocommit_delay_ms)
            return commit(a);
    }
    return 0;
}

}  // namespace qln

extern "C" {

int archive_find_last_good_header(int level, ar_io *io, ar_last_good_req *req, ar_good_header *headers,
                                  uint32_t *found, ar_error *err)
{
    archive *named = io ? io->a : nullptr;
    ar_io_dir *dir = named ? named->dir : nullptr;
    const char *name = named ? named->name.c_str() : nullptr;
    if (!dir || !name || !*name || !req || !found || (req->count && !headers) || !dir->open_file)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "last_good", name, "invalid arguments");
    *found = 0;
    if (req->open_volume != 0 && req->open_volume != ~0u)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "last_good", name, "volume %u has no headers",
                            req->open_volume);
    archive scan;
    int rc = scan_open(&scan, dir, name, err);
    const uint64_t size = scan.vol_size;
    uint64_t end = std::min<uint64_t>(size / kPage * kPage, req->open_offset == ~0ull ? ~0ull : req->open_offset + kPage);
    uint64_t stop = req->length == ~0ull || req->length >= end ? 0 : (end - req->length) / kPage * kPage;
    std::vector<uint8_t> buf;
    for (uint64_t page = end / kPage; !rc && page > stop / kPage && *found < req->count;) {
        uint64_t n = std::min<uint64_t>(page - stop / kPage, kIoBatchPages);
        buf.resize(n * kPage);
        if ((rc = io_read_pages(&scan, buf.data(), n, page - n)) != 0)
            break;
        for (uint64_t i = n; i-- > 0 && *found < req->count;) {
            const uint8_t *pg = buf.data() + i * kPage;
            PageHdr ph;
            std::memcpy(&ph, pg, sizeof ph);
            HeaderInfo h;
            uint64_t off = (page - n + i) * kPage;
            if (!page_check(pg, kKindHeader) || !decode_header(pg + kPageHdr, ph.payload_len, h) || h.self_off != off)
                continue;
            scan.hdr = h;
            scan.st = State{};
            int lrc = h.enc_alg ? 0 : load_state(&scan);
            if (lrc && !commit_damaged(lrc)) {
                rc = lrc;  // a failed read tells nothing of this commit
                break;
            }
            if (lrc) {
                vrx_log(level, "archive %s: commit %llu at %llu does not load", scan.path.c_str(),
                        static_cast<unsigned long long>(h.seq), static_cast<unsigned long long>(off));
                ar_error_fini(&scan.io_error);
                continue;
            }
            ar_good_header &g = headers[(*found)++];
            g = ar_good_header{};
            g.hdr_offs = off;
            g.size = kPage;
            g.commit_seq = h.seq;
            g.ci_offs = h.meta_page * kPage;
            g.mode = h.append_only ? AR_MODE_APPEND : AR_MODE_REWRITE;
            g.encrypted = h.enc_alg != 0;
        }
        page -= n;
        if (req->progress) {
            req->progress->read = (end - page * kPage);
            req->progress->total = end - stop;
            ar_progress_report(req->progress, end - page * kPage);
        }
    }
    if (rc && err && !err->code && scan.io_error.code)
        ar_error_move(err, &scan.io_error);
    scan_close(&scan);
    return rc;
}

}  // extern "C"

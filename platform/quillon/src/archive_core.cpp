// Archive handles: open, header search, commit, close, settings.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>

#include "archive_engine.hpp"

using namespace qln;

namespace {

constexpr char kHdrMagic[8] = {'Q', 'L', 'N', 'H', 'D', 'R', '0', '1'};
constexpr uint32_t kIoBatchPages = 256;
// Bounds what a hostile header can make us allocate for the index.
constexpr uint64_t kMaxIndexPages = (1ull << 30) / 4096;
// Bounds the key derivation work a hostile header can ask for per slot.
constexpr uint32_t kMaxKdfIter = 10000000;

uint64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int io_fail(archive *a, int rc, const char *origin)
{
    int code = ar_vrx_error(rc);
    if (!a->io_error.code)
        ar_error_set(&a->io_error, code, AR_ERROR_KIND_ARCHIVE, origin, a->path.c_str(), "%s", ar_strerror(code));
    return code;
}

}  // namespace

namespace qln {

// The file of a volume; further volumes are opened on first use.
int vol_file(archive *a, uint32_t vol, ar_io_file **out)
{
    if (vol == 0) {
        *out = a->file;
        return 0;
    }
    if (vol >= a->st.volumes || !a->dir || !a->dir->open_file)
        return fail(a, AR_EINCONSISTENT, "volume", "volume %u is not part of the archive", vol);
    if (a->vols.size() <= vol) {
        a->vols.resize(vol + 1, nullptr);
        a->vol_pos.resize(vol + 1, ~0ull);
    }
    if (!a->vols[vol]) {
        char *vname = vol_add_index(a->name.c_str(), vol);
        int flags = a->mode == AR_MODE_READONLY ? 0 : (2 | 0x40);
        int rc = a->dir->open_file(a->dir, vname, flags, &a->vols[vol], &a->io_error);
        vrx_free(vname);
        if (rc < 0)
            return io_fail(a, rc, "open volume");
    }
    *out = a->vols[vol];
    return 0;
}

// Writes whole pages, through pwritev when the file has it.
int io_write(archive *a, uint8_t level, const uint8_t *buf, uint64_t len, uint64_t off)
{
    ar_io_file *f = nullptr;
    if (int rc = vol_file(a, static_cast<uint32_t>(off >> (kVolShift + 12)), &f))
        return rc;
    off &= (kLocalPageMask << 12) | (kPage - 1);
    if (!f->pwrite && !f->pwritev)
        return fail(a, AR_EACCESS, "write", "the volume cannot be written");
    while (len) {
        uint64_t chunk = std::min<uint64_t>(len, uint64_t{kIoBatchPages} * kPage);
        int rc;
        if (f->pwritev && chunk % kPage == 0) {
            iovec iov[kIoBatchPages];
            uint32_t n = static_cast<uint32_t>(chunk / kPage);
            for (uint32_t i = 0; i < n; i++)
                iov[i] = {const_cast<uint8_t *>(buf) + uint64_t{i} * kPage, kPage};
            rc = f->pwritev(f, level, n, iov, off, &a->io_error);
        } else if (f->pwrite) {
            rc = f->pwrite(f, level, buf, static_cast<uint32_t>(chunk), off, &a->io_error);
        } else {
            return fail(a, AR_EINVAL, "write", "unaligned write without pwrite");
        }
        a->io.write_reqs++;
        if (rc < 0)
            return io_fail(a, rc, "write");
        if (static_cast<uint64_t>(rc) != chunk)
            return fail(a, AR_ENOSPC, "write", "short write of %d of %llu bytes at %llu", rc,
                        static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(off));
        a->io.write_pages += chunk / kPage;
        a->bytes_written += chunk;
        buf += chunk;
        off += chunk;
        len -= chunk;
    }
    return 0;
}

// Reads whole pages, through preadv when the file has it.
int io_read_pages(archive *a, uint8_t *buf, uint64_t npages, uint64_t page)
{
    ar_io_file *f = nullptr;
    if (int rc = vol_file(a, static_cast<uint32_t>(page >> kVolShift), &f))
        return rc;
    page &= kLocalPageMask;
    while (npages) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(npages, kIoBatchPages));
        uint64_t off = page * kPage, want = uint64_t{n} * kPage;
        int rc;
        if (f->preadv) {
            iovec iov[kIoBatchPages];
            for (uint32_t i = 0; i < n; i++)
                iov[i] = {buf + uint64_t{i} * kPage, kPage};
            rc = f->preadv(f, n, iov, off, &a->io_error);
        } else {
            rc = f->pread(f, buf, static_cast<uint32_t>(want), off, &a->io_error);
        }
        a->io.read_reqs++;
        if (rc < 0)
            return io_fail(a, rc, "read");
        if (static_cast<uint64_t>(rc) != want)
            return fail(a, AR_EREAD, "read", "short read of %d of %llu bytes at %llu", rc,
                        static_cast<unsigned long long>(want), static_cast<unsigned long long>(off));
        a->io.read_pages += n;
        a->bytes_read += want;
        buf += want;
        page += n;
        npages -= n;
    }
    return 0;
}

int fail(archive *a, int code, const char *origin, const char *fmt, ...)
{
    if (!a->io_error.code) {
        va_list ap;
        va_start(ap, fmt);
        char *text = vrx_vasprintf(fmt, ap);
        va_end(ap);
        ar_error_set(&a->io_error, code, AR_ERROR_KIND_ARCHIVE, origin, a->path.c_str(), "%s", text);
        vrx_free(text);
    }
    return code;
}

uint64_t now_ms(const archive *a)
{
    return wall_ms() + static_cast<uint64_t>(a->time_shift_ms);
}

int check_cancel(archive *a)
{
    return a->cancelled.load(std::memory_order_relaxed) ? AR_ECANCELED : 0;
}

int check_open(archive *a)
{
    if (!a || !a->opened)
        return AR_EINVAL;
    if (a->locked)
        return AR_EPASSWORD;
    return check_cancel(a);
}

int check_writable(archive *a)
{
    if (int rc = check_open(a))
        return rc;
    if (a->mode == AR_MODE_READONLY)
        return fail(a, AR_EACCESS, "write", "archive is opened read only");
    if (a->broken)
        return a->broken;
    return 0;
}

}  // namespace qln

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

}  // namespace

namespace qln {

// The header page at off, when it is one of ours and intact.
bool read_header_at(archive *a, uint64_t off, bool tail, HeaderInfo &h)
{
    std::vector<uint8_t> page(kPage);
    if (tail) {
        // One read that ends at the end of the volume: all a tape cache serves.
        int rc = a->file->pread(a->file, page.data(), kPage, off, &a->io_error);
        a->io.read_reqs++;
        if (rc != static_cast<int>(kPage))
            return false;
        a->bytes_read += kPage;
    } else if (io_read_pages(a, page.data(), 1, off / kPage) != 0) {
        return false;
    }
    PageHdr ph;
    std::memcpy(&ph, page.data(), sizeof ph);
    return page_check(page.data(), kKindHeader) && decode_header(page.data() + kPageHdr, ph.payload_len, h) &&
           h.self_off == off;
}

}  // namespace qln

namespace {

// The newest intact header: the tail page, else a backward page scan.
int find_header(archive *a, HeaderInfo &h)
{
    uint64_t end = a->vol_size / kPage * kPage;
    if (end >= kPage && end == a->vol_size && read_header_at(a, end - kPage, true, h))
        return 0;
    ar_error_fini(&a->io_error);
    // Torn tail: scan back in batches for the last intact header.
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
                vrx_log(1, "archive %s: torn tail after %llu, using the commit %llu header", a->path.c_str(),
                        static_cast<unsigned long long>(off), static_cast<unsigned long long>(h.seq));
                return 0;
            }
        }
        page -= n;
    }
    return fail(a, AR_EINCONSISTENT, "open", "no intact archive header in %llu bytes",
                static_cast<unsigned long long>(a->vol_size));
}

void set_defaults(State &st)
{
    st = State{};
}

}  // namespace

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
    promote_held(a, false);
    rebuild_derived(a->st);
    return 0;
}

// Loads the newest commit whose index is whole, falling back along the
// header chain past damaged ones.
int load_state_or_older(archive *a)
{
    int rc = load_state(a);
    while (rc && rc != AR_ECANCELED && rc != AR_EPASSWORD && a->hdr.prev_off != ~0ull) {
        HeaderInfo older;
        uint64_t seq = a->hdr.seq;
        if (a->hdr.prev_off >= a->hdr.self_off || !read_header_at(a, a->hdr.prev_off, false, older) ||
            older.seq + 1 != seq)
            break;
        vrx_log(1, "archive %s: commit %llu cannot be loaded (err %d), falling back to commit %llu", a->path.c_str(),
                static_cast<unsigned long long>(seq), rc, static_cast<unsigned long long>(older.seq));
        a->hdr = std::move(older);
        a->locked = a->hdr.enc_alg != 0 && a->dek.empty();
        if (a->locked)
            return 0;
        ar_error_fini(&a->io_error);
        rc = load_state(a);
    }
    return rc;
}

void rebuild_derived(State &st)
{
    st.links.clear();
    for (auto &[name, vers] : st.names)
        for (auto &[sl, v] : vers)
            st.links[v.item_id].insert(name);
    st.dedup_map.clear();
    for (auto &[id, g] : st.segs)
        if (g.sha1 != std::array<uint8_t, 20>{})
            st.dedup_map.emplace(sha1_key(g.sha1.data()), id);
}

}  // namespace qln

namespace {

// Drops segments no version references any more; their pages become free
// once this commit is durable.
void collect_garbage(archive *a)
{
    std::set<uint64_t> used;
    for (auto &[id, vers] : a->st.contents)
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams)
                for (auto &[o, e] : sd.ext)
                    used.insert(e.seg);
    for (auto it = a->st.segs.begin(); it != a->st.segs.end();) {
        if (used.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second.sha1 != std::array<uint8_t, 20>{})
            a->st.dedup_map.erase(sha1_key(it->second.sha1.data()));
        a->dirty_segs.insert(it->first);
        if (!a->append_only)
            add_free(a->pending_free, it->second.page, it->second.npages);
        it = a->st.segs.erase(it);
    }
}

}  // namespace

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

// First-fit page allocation from space freed by earlier commits, else at
// the end of the data volume.  Append mode only ever appends.  With a split
// size (and a directory that allows it) data moves on to a new volume when
// the current one would grow past it.
int alloc_pages(archive *a, uint32_t n, uint64_t *page)
{
    if (!a->append_only)
        for (auto it = a->st.free_pages.begin(); it != a->st.free_pages.end(); ++it)
            if (it->second >= n) {
                *page = it->first;
                uint64_t left = it->second - n;
                a->st.free_pages.erase(it);
                if (left)
                    a->st.free_pages[*page + n] = left;
                return 0;
            }
    uint64_t bytes = uint64_t{n} * kPage;
    uint32_t v = a->st.volumes - 1;
    for (;;) {
        uint64_t *pos = &a->write_pos;
        if (v) {
            ar_io_file *f = nullptr;
            if (int rc = vol_file(a, v, &f))
                return rc;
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
        a->dirty = true;
    }
}

// Gives space that became reusable back to the file system where the file
// can punch holes; the pages stay in the free map for reuse.
void punch(archive *a, uint64_t p, uint64_t n)
{
    ar_io_file *f = nullptr;
    if (n * kPage < a->punch_min || vol_file(a, static_cast<uint32_t>(p >> kVolShift), &f) || !f->punch_holes)
        return;
    ar_io_range r{(p & kLocalPageMask) * kPage, n * kPage};
    ar_error e{};
    int rc = f->punch_holes(f, 1, &r, &e);
    if (rc < 0 && rc != -VRX_ENOTSUP)
        vrx_log(1, "archive %s: punching freed space failed (err %d)", a->path.c_str(), rc);
    ar_error_fini(&e);
}

// Space freed by commit K is needed by the header before K; it becomes
// reusable once commit K + 2 is durable, so that the two headers before the
// newest always stay whole.  Returns whether any space moved.
bool promote_held(archive *a, bool punch_it)
{
    bool moved = false;
    State &st = a->st;
    for (auto it = st.held_pages.begin(); it != st.held_pages.end();) {
        auto [n, seq] = it->second;
        if (seq + 2 > a->hdr.seq) {
            ++it;
            continue;
        }
        if (punch_it)
            punch(a, it->first, n);
        add_free(st.free_pages, it->first, n);
        it = st.held_pages.erase(it);
        moved = true;
    }
    return moved;
}

int sync_file(archive *a, ar_io_file *f)
{
    if (!f->sync)
        return 0;
    uint64_t t0 = mono_ms();
    int rc = f->sync(f, 0, &a->io_error);
    a->io.sync_count++, a->io.sync_us += (mono_ms() - t0) * 1000;
    return rc < 0 ? io_fail(a, rc, "sync") : 0;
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
    for (auto &[p, n] : a->st.free_pages)
        if (int rc = wipe(p, n))
            return rc;
    for (auto &[p, h] : a->st.held_pages)
        if (int rc = wipe(p, h.first))
            return rc;
    for (ar_io_file *v : a->vols)
        if (v)
            if (int rc = sync_file(a, v))
                return rc;
    return sync_file(a, a->file);
}

int commit(archive *a)
{
    if (int rc = check_writable(a))
        return rc;
    // Without a password or public key slot the data key would be lost with
    // the handle, and with it everything committed so far.
    if (a->hdr.enc_alg && a->hdr.keys.empty() && a->hdr.pubs.empty())
        return fail(a, AR_EINVAL, "commit", "the encrypted archive has no password or public key yet");
    if (int rc = fault_check("commit", &a->cancelled))
        return rc == AR_ECANCELED ? rc : fail(a, rc, "commit", "injected failure");
    if (int rc = flush_all(a))
        return rc;
    collect_garbage(a);
    HeaderInfo h = a->hdr;
    h.seq = a->have_header ? a->hdr.seq + 1 : 1;
    if (a->have_header && !a->append_only) {
        // The old table and header are garbage once this commit is durable.
        add_free(a->pending_free, a->hdr.meta_page, a->hdr.meta_pages);
        add_free(a->pending_free, a->hdr.self_off / kPage, 1);
    }
    int rc = write_index(a, h.seq);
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
    for (ar_io_file *v : a->vols)
        if (!rc && v)
            rc = sync_file(a, v);
    if (!rc)
        rc = sync_file(a, a->file);
    if (!rc)
        rc = fault_check("commit_header", &a->cancelled);
    if (!rc)
        rc = io_write(a, 3, hp, kPage, h.self_off);
    HeaderInfo prev = std::move(a->hdr);
    a->hdr = std::move(h);
    // Space that becomes reusable now was named by an older header: the
    // header that stops needing it must be stable before it is overwritten.
    bool frees = !rc && std::any_of(a->st.held_pages.begin(), a->st.held_pages.end(),
                                    [&](auto &kv) { return kv.second.second + 2 <= a->hdr.seq; });
    if (!rc && (a->flush_on_commit || frees || a->scrub_freed))
        rc = sync_file(a, a->file);
    if (rc) {
        // The volume still ends in the last good header; nothing more is written.
        a->hdr = std::move(prev);
        a->broken = rc;
        return rc;
    }
    a->write_pos = a->hdr.self_off + kPage;
    a->vol_size = std::max(a->vol_size, a->write_pos);
    a->have_header = true;
    if (frees)
        promote_held(a, true);
    a->dirty = false;
    a->all_dirty = false;
    a->dirty_names.clear();
    a->dirty_items.clear();
    a->dirty_segs.clear();
    a->since_commit = 0;
    a->last_commit_ms = mono_ms();
    if (a->scrub_freed) {
        a->scrub_freed = false;
        if ((rc = scrub_freed(a)) != 0) {
            a->broken = rc;
            return rc;
        }
    }
    return 0;
}

int maybe_autocommit(archive *a)
{
    if (!a->autocommit)
        return 0;
    if (a->since_commit >= a->autocommit_size ||
        (a->autocommit_delay_ms && a->dirty && mono_ms() - a->last_commit_ms >= a->autocommit_delay_ms))
        return commit(a);
    return 0;
}

}  // namespace qln

// ---- public calls ---------------------------------------------------------

extern "C" {

const char *const ar_meta_keys[AR_META_COUNT] = {
    "type", "name", "description", "owner", "host", "producer", "producer_version", "source", "label",
    "retention", "location", "policy", "job", "client", "user1", "user2", "user3", "user4", "user5", "user6",
};

archive *archive_alloc(void)
{
    return new archive();
}

void archive_free(archive *a)
{
    if (!a)
        return;
    if (a->opened)
        archive_close(a, nullptr);
    ar_error_fini(&a->io_error);
    std::fill(a->dek.begin(), a->dek.end(), 0);
    delete a;
}

ar_error *archive_get_io_error(archive *a)
{
    return a ? &a->io_error : nullptr;
}

void archive_set_time_shift(archive *a, int64_t ms) { a->time_shift_ms = ms; }
void archive_set_cold_storage(archive *, int32_t, int32_t) {}
void archive_set_allow_upgrade(archive *a, bool on) { a->allow_upgrade = on; }
void archive_set_allow_write_mode_change(archive *a, bool on) { a->allow_write_mode_change = on; }
void archive_io_set_direct(archive *a, bool on) { a->direct = on; }
void archive_io_set_ignore_crc_errors(archive *a, bool on) { a->ignore_crc = on; }
void archive_set_bottleneck_log_level(archive *, int) {}
void archive_set_read_rate_limit(archive *, int32_t) {}
void archive_set_write_rate_limit(archive *, int32_t) {}
void archive_set_write_rate_percent(archive *, int32_t) {}
void archive_set_split_size(archive *a, uint64_t bytes) { a->split_size = bytes; }
void archive_io_set_reopen_timeout(archive *, uint64_t) {}
void archive_set_autocommit(archive *a, bool on) { a->autocommit = on; }
void archive_set_autocommit_params(archive *a, uint64_t size, uint32_t delay_ms, uint32_t)
{
    a->autocommit_size = size ? size : 16ull << 20;
    a->autocommit_delay_ms = delay_ms;
}
void archive_set_punch_hole_thresholds(archive *a, uint32_t, uint64_t, uint64_t min)
{
    a->punch_min = min ? min : kPage;
}
void archive_set_nimbus_compact_ratio(archive *, uint32_t) {}
void archive_set_compact_thresholds(archive *, uint32_t, uint64_t) {}
void archive_set_open_params(archive *, uint32_t, uint32_t) {}
void archive_set_flush_on_commit(archive *a, int on) { a->flush_on_commit = on != 0; }
void archive_set_temp_dir(archive *a, const char *dir) { a->temp_dir = dir ? dir : ""; }

static void reset_index(archive *a)
{
    a->trees = {};
    a->dirty_names.clear();
    a->dirty_items.clear();
    a->dirty_segs.clear();
    a->all_dirty = false;
    a->scrub_freed = false;
    a->pending_free.clear();
    a->pack_seg = 0;
    std::vector<uint8_t>().swap(a->pack);
}

static int open_common(archive *a, uint64_t offset)
{
    uint64_t size = 0;
    int rc = a->file->get_file_size(a->file, &size, &a->io_error);
    if (rc < 0)
        return io_fail(a, rc, "open");
    a->vol_size = size;
    a->write_pos = (size + kPage - 1) / kPage * kPage;
    set_defaults(a->st);
    reset_index(a);
    a->hdr = HeaderInfo{};
    a->have_header = false;
    if (size == 0 && offset == ~0ull) {
        RAND_bytes(a->hdr.uuid.data(), 16);
        a->hdr.append_only = a->append_only;
        a->last_commit_ms = mono_ms();
        a->opened = true;
        // A new archive is committed empty at once: a writer that dies
        // before its first commit leaves an archive that opens empty.
        if (a->mode != AR_MODE_READONLY && (rc = commit(a)) != 0) {
            a->opened = false;
            return rc;
        }
        return 0;
    }
    HeaderInfo h;
    if (offset != ~0ull) {
        if (offset % kPage || offset + kPage > size || !read_header_at(a, offset, offset + kPage == size, h))
            return fail(a, AR_ENOTFOUND, "open", "no archive header at offset %llu",
                        static_cast<unsigned long long>(offset));
    } else if ((rc = find_header(a, h)) != 0) {
        return rc;
    }
    a->hdr = std::move(h);
    a->have_header = true;
    if (a->hdr.append_only && a->mode == AR_MODE_REWRITE && !a->allow_write_mode_change)
        a->append_only = true;
    a->locked = a->hdr.enc_alg != 0;
    if (offset != ~0ull) {
        // That commit exactly: no falling back to an older one.
        if (!a->locked && (rc = load_state(a)) != 0)
            return rc;
    } else if (!a->locked && (rc = load_state_or_older(a)) != 0) {
        return rc;
    }
    if (offset != ~0ull && a->mode != AR_MODE_READONLY && offset + kPage < size) {
        // Opened for writing at an older commit: the newer ones go.
        if (!a->file->trunc)
            return fail(a, AR_ENOTSUP, "open", "the volume cannot be truncated to commit %llu",
                        static_cast<unsigned long long>(a->hdr.seq));
        if ((rc = a->file->trunc(a->file, offset + kPage, &a->io_error)) < 0)
            return io_fail(a, rc, "truncate");
        vrx_log(1, "archive %s: truncated to commit %llu at %llu", a->path.c_str(),
                static_cast<unsigned long long>(a->hdr.seq), static_cast<unsigned long long>(offset));
        a->vol_size = offset + kPage;
    }
    a->write_pos = (a->vol_size + kPage - 1) / kPage * kPage;
    a->last_commit_ms = mono_ms();
    a->opened = true;
    return 0;
}

int archive_open_at(archive *a, ar_io_dir *dir, const char *name, int mode, int32_t volume, uint64_t offset,
                    ar_error *err)
{
    if (!a || !dir || !name || !*name || a->opened)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "open", name, "invalid open arguments");
    mode &= ~AR_MODE_FLAG_TOOL;
    if (mode < AR_MODE_APPEND || mode > AR_MODE_READONLY)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "open", name, "invalid open mode %d", mode);
    if (int rc = fault_check("open", &a->cancelled))
        return ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, "open", name, "injected failure");
    bool at = volume >= 0 || offset != ~0ull;
    if (volume > 0)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "open", name, "volume %d does not exist", volume);
    if (at && offset == ~0ull)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "open", name, "no header offset given");
    ar_error_fini(&a->io_error);
    a->mode = mode;
    a->append_only = a->mode == AR_MODE_APPEND || (dir->flags & AR_IO_DIR_APPEND_ONLY);
    a->name = name;
    a->path = std::string(dir->path ? dir->path : "") + "/" + name;
    if (!dir->open_file)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "open", a->path.c_str(), "directory cannot open files");
    ar_io_file *f = nullptr;
    int flags = a->mode == AR_MODE_READONLY ? 0 : (2 | 0x40);
    int rc = dir->open_file(dir, name, flags, &f, &a->io_error);
    if (rc < 0) {
        rc = io_fail(a, rc, "open");
        ar_error_move(err, &a->io_error);
        return rc;
    }
    a->dir = ar_io_dir_get(dir);
    a->file = f;
    a->own_file = true;
    if (a->mode != AR_MODE_READONLY && f->lock) {
        rc = f->lock(f, AR_IO_LOCK_EXCLUSIVE, &a->io_error);
        if (rc < 0 && rc != -VRX_ENOTSUP) {
            rc = io_fail(a, rc, "lock");
            goto out;
        }
        ar_error_fini(&a->io_error);
    }
    rc = open_common(a, at ? offset : ~0ull);
out:
    if (rc) {
        if (err && !err->code && a->io_error.code) {
            ar_error tmp{};
            ar_error_move(&tmp, &a->io_error);
            ar_error_move(err, &tmp);
        }
        f->close(f, nullptr);
        a->file = nullptr;
        ar_io_dir_put(a->dir);
        a->dir = nullptr;
        return rc;
    }
    return 0;
}

int archive_open(archive *a, ar_io_dir *dir, const char *name, int mode, ar_error *err)
{
    return archive_open_at(a, dir, name, mode, -1, ~0ull, err);
}

int archive_find_last_good_header(int level, ar_io_dir *dir, const char *name, ar_last_good_req *req,
                                  ar_good_header *headers, uint32_t *found, ar_error *err)
{
    if (!dir || !name || !*name || !req || !found || (req->count && !headers) || !dir->open_file)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "last_good", name, "invalid arguments");
    *found = 0;
    if (req->open_volume != 0 && req->open_volume != ~0u)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "last_good", name, "volume %u has no headers",
                            req->open_volume);
    archive scan;
    scan.name = name;
    scan.path = std::string(dir->path ? dir->path : "") + "/" + name;
    scan.mode = AR_MODE_READONLY;
    int rc = dir->open_file(dir, name, 0, &scan.file, err);
    if (rc < 0)
        return ar_vrx_error(rc);
    scan.dir = ar_io_dir_get(dir);
    uint64_t size = 0;
    rc = scan.file->get_file_size(scan.file, &size, err);
    rc = rc < 0 ? ar_vrx_error(rc) : 0;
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
            if (!h.enc_alg && load_state(&scan) != 0) {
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
    scan.file->close(scan.file, nullptr);
    scan.file = nullptr;
    ar_io_dir_put(scan.dir);
    scan.dir = nullptr;
    ar_error_fini(&scan.io_error);
    return rc;
}

int archive_open_single_file(archive *a, ar_io_file *file, int32_t volume, uint64_t offset)
{
    if (!file)
        return AR_EINVAL;
    if (!a || a->opened || volume > 0) {
        file->close(file, nullptr);
        return AR_EINVAL;
    }
    a->mode = AR_MODE_READONLY;
    a->append_only = true;
    a->name = file->name ? file->name : "";
    a->path = a->name;
    a->file = file;
    a->own_file = true;
    int rc = open_common(a, volume < 0 ? ~0ull : offset);
    if (rc) {
        file->close(file, nullptr);
        a->file = nullptr;
    }
    return rc;
}

int archive_close(archive *a, ar_error *err)
{
    if (!a || !a->opened)
        return AR_EINVAL;
    int rc = 0;
    if (a->mode != AR_MODE_READONLY && !a->locked && !a->broken && a->autocommit && !check_cancel(a)) {
        bool fresh = !a->have_header;
        if (a->dirty || fresh || !a->pending.empty())
            rc = commit(a);
    } else if (a->broken) {
        rc = a->broken;
    }
    if (int frc = fault_check("close", &a->cancelled); frc && !rc)
        rc = frc;
    for (ar_io_file *v : a->vols)
        if (v)
            v->close(v, nullptr);
    a->vols.clear();
    a->vol_pos.clear();
    if (a->own_file && a->file) {
        int crc = a->file->close(a->file, &a->io_error);
        if (crc < 0 && !rc)
            rc = io_fail(a, crc, "close");
    }
    if (rc && err && a->io_error.code) {
        ar_error tmp{};
        ar_error_move(&tmp, &a->io_error);
        ar_error_move(err, &tmp);
    }
    a->file = nullptr;
    ar_io_dir_put(a->dir);
    a->dir = nullptr;
    a->opened = false;
    a->pending.clear();
    a->st = State{};
    reset_index(a);
    a->cache_seg = 0;
    a->cache_data.clear();
    std::fill(a->dek.begin(), a->dek.end(), 0);
    a->dek.clear();
    a->locked = false;
    a->broken = 0;
    return rc;
}

bool archive_is_opened(archive *a)
{
    return a && a->opened;
}

ar_mode archive_get_mode(archive *a)
{
    return a ? static_cast<ar_mode>(a->mode) : AR_MODE_READONLY;
}

int archive_to_append_mode(archive *a)
{
    if (int rc = check_writable(a))
        return rc;
    if (a->mode != AR_MODE_REWRITE || !a->allow_write_mode_change)
        return fail(a, AR_EINVAL, "to_append", "only a rewrite-mode archive with mode change allowed converts");
    a->append_only = true;
    a->mode = AR_MODE_APPEND;
    a->st.free_pages.clear();
    a->st.held_pages.clear();
    a->pending_free.clear();
    a->hdr.append_only = 1;
    a->dirty = true;
    return commit(a);
}

int archive_commit(archive *a)
{
    return commit(a);
}

void archive_cancel(archive *a)
{
    if (a)
        a->cancelled.store(1, std::memory_order_relaxed);
}

const char *archive_get_meta(archive *a, int index)
{
    if (!a || index < 0 || index >= AR_META_COUNT || a->locked)
        return "";
    return a->st.meta[index].c_str();
}

int archive_set_meta(archive *a, int index, const char *text)
{
    if (int rc = check_writable(a))
        return rc;
    if (index < 0 || index >= AR_META_COUNT || !text || std::strlen(text) > 65536)
        return AR_EINVAL;
    a->st.meta[index] = text;
    a->dirty = true;
    return 0;
}

int archive_set_reuse_delay(archive *a, int64_t)
{
    return check_open(a);
}

int archive_set_compr_lvl(archive *a, uint8_t level)
{
    if (int rc = check_open(a))
        return rc;
    if (level > 3)
        return AR_EINVAL;
    if (a->mode == AR_MODE_READONLY)
        return 0;
    if (a->st.compr != level)
        a->st.compr = level, a->dirty = true;
    return 0;
}

int archive_set_dedup(archive *a, int on)
{
    if (int rc = check_writable(a))
        return rc;
    a->st.dedup = on != 0;
    a->dirty = true;
    return 0;
}

int archive_set_hash_window_width(archive *a, uint32_t width)
{
    if (int rc = check_writable(a))
        return rc;
    a->st.hash_width = width;
    return 0;
}

int archive_set_hash_window_step(archive *a, uint32_t step)
{
    if (int rc = check_writable(a))
        return rc;
    a->st.hash_step = step;
    return 0;
}

int archive_set_hash_bits(archive *a, uint32_t bits)
{
    if (int rc = check_writable(a))
        return rc;
    if (bits > 64)
        return AR_EINVAL;
    a->st.hash_bits = bits;
    return 0;
}

int archive_track_holes_size(archive *a)
{
    if (int rc = check_open(a))
        return rc;
    a->track_holes = true;
    return 0;
}

uint8_t archive_get_compr_lvl(archive *a)
{
    return a ? a->st.compr : 0;
}

static constexpr const char *kComprNames[] = {"none", "low", "normal", "high"};

const char *archive_get_compr_str(uint8_t level)
{
    return level < 4 ? kComprNames[level] : nullptr;
}

uint8_t archive_get_compr_from_str(const char *text)
{
    for (uint8_t i = 0; text && i < 4; i++)
        if (std::strcmp(text, kComprNames[i]) == 0)
            return i;
    return 255;
}

uint32_t archive_get_slice_cnt(archive *a)
{
    if (!a || !a->opened || a->locked)
        return 0;
    uint32_t n = 0;
    for (auto &[id, s] : a->st.slices)
        n += !s.rec.deleted;
    return n;
}

ar_io_dir *archive_get_dir(archive *a) { return a ? a->dir : nullptr; }
const char *archive_get_name(archive *a) { return a ? a->name.c_str() : ""; }
const char *archive_get_path(archive *a) { return a ? a->path.c_str() : ""; }
uint64_t archive_get_bytes_read(archive *a) { return a ? a->bytes_read : 0; }
uint64_t archive_get_bytes_written(archive *a) { return a ? a->bytes_written : 0; }
uint64_t archive_get_size(archive *a)
{
    if (!a)
        return 0;
    uint64_t total = std::max(a->vol_size, a->write_pos);
    for (uint64_t p : a->vol_pos)
        total += p == ~0ull ? 0 : p;
    return total;
}

ar_space_usage archive_get_space_usage(archive *a)
{
    ar_space_usage u{};
    if (!a || !a->opened)
        return u;
    u.total = archive_get_size(a);
    if (a->have_header) {
        u.metadata = (a->hdr.meta_pages + 1) * kPage;
        for (auto &t : a->trees)
            for (auto &lv : t.levels)
                u.metadata += lv.pages() * kPage;
    }
    for (auto &[id, g] : a->st.segs) {
        u.data += uint64_t{g.npages} * kPage;
        u.compressed += g.stored;
    }
    for (auto &[p, n] : a->st.free_pages)
        u.deallocated += n * kPage;
    for (auto &[p, h] : a->st.held_pages)
        u.deallocated += h.first * kPage;
    for (auto &[id, vers] : a->st.contents)
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams)
                u.user += sd.allocated();
    uint64_t used = u.metadata + u.data + u.deallocated;
    u.unused = u.total > used ? u.total - used : 0;
    return u;
}

ar_io_stats archive_get_io_stats(archive *a)
{
    return a ? a->io : ar_io_stats{};
}

void ar_progress_report(ar_progress *p, uint64_t done)
{
    if (!p)
        return;
    p->per_mille = p->total ? static_cast<uint32_t>(std::min<uint64_t>(done, p->total) * 1000 / p->total) : 1000;
    if (p->callback)
        p->callback(p);
}

}  // extern "C"

// Copy of an archive into one file of the caller: the bytes of volume 0 as
// they lie, reusable unused extents left as holes; the segments of further
// volumes follow them, moved there by a commit of the copy's own.
//
// A copy stopped anywhere must never open as an older commit.  The header
// pages of volume 0 are held back until everything else is written and
// synced, and the newest header goes first; until then a damaged header at
// the newest one's place keeps the file from passing for an archive whose
// creation stopped (which a writer would start anew).
#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "archive_engine.hpp"

using namespace qln;

namespace {

constexpr const char *origin = "file_copy";
constexpr uint32_t default_piece = 16u << 20;

struct aligned_free {
    void operator()(uint8_t *p) const { std::free(p); }
};

int copy_fail(archive *a, ar_error *err, int code, const char *fmt, ...) VRX_PRINTF(4, 5);
int copy_fail(archive *a, ar_error *err, int code, const char *fmt, ...)
{
    if (err && !err->code) {
        va_list ap;
        va_start(ap, fmt);
        char *text = vrx_vasprintf(fmt, ap);
        va_end(ap);
        ar_error_set(err, code, AR_ERROR_KIND_ARCHIVE, origin, a->path.c_str(), "%s", text);
        vrx_free(text);
    }
    return code;
}

// A storage slot's negated runtime code as the copy's archive code, with
// the slot's own error record passed on.
int slot_fail(archive *a, ar_error *err, int rc, ar_error &slot, const char *what)
{
    int code = ar_vrx_error(rc);
    if (err && !err->code && slot.code) {
        ar_error_move(err, &slot);
        return code;
    }
    ar_error_fini(&slot);
    return copy_fail(a, err, code, "%s failed (%s)", what, ar_strerror(code));
}

// A failure of a handle's own call, with the handle's error record passed on.
int handle_fail(archive *a, ar_error *err, archive *h, int rc)
{
    if (err && !err->code && h->io_error.code)
        ar_error_move(err, &h->io_error);
    return copy_fail(a, err, rc, "%s", ar_strerror(rc));
}

// Byte ranges [start, end) of volume 0 that hold reusable unused space.
std::vector<std::pair<uint64_t, uint64_t>> unused_ranges(const archive *a, uint64_t size)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto &[page, ext] : a->st.free_pages) {
        const uint64_t n = ext.n;
        if (page >> kVolShift)
            break;  // further volumes follow volume 0's pages
        uint64_t s = page * kPage, e = std::min(size, (page + n) * kPage);
        if (s < e)
            out.emplace_back(s, e);
    }
    return out;
}

// Magic and kind of a header, intact or not: an open may take it.
bool header_like(const uint8_t *page)
{
    PageHdr ph;
    std::memcpy(&ph, page, sizeof ph);
    return ph.magic == kPageMagic && ph.kind == kKindHeader;
}

// The one running copy: its destination, buffer and the header pages held
// back from it.
struct Copier {
    archive *a;
    ar_io_file *dst;
    ar_error *err;
    ar_progress *progress;
    uint32_t piece;
    std::unique_ptr<uint8_t, aligned_free> buf;
    std::vector<uint64_t> held_back;  // offsets of header pages not written yet
    uint64_t done = 0;

    int read(ar_io_file *src, uint8_t *to, uint32_t len, uint64_t off)
    {
        ar_error slot{};
        int n = src->pread(src, to, len, off, &slot);
        if (n < 0)
            return slot_fail(a, err, n, slot, "read of the archive");
        if (static_cast<uint32_t>(n) != len)
            return copy_fail(a, err, AR_EREAD, "short read of %d of %u bytes at %llu", n, len,
                             static_cast<unsigned long long>(off));
        a->bytes_read += len;
        if (progress)
            progress->read += len;
        return 0;
    }
    int write(const uint8_t *from, uint64_t len, uint64_t off)
    {
        if (!len)
            return 0;
        const auto n = static_cast<uint32_t>(len);
        // The rest of a short write is written again: a write that stops
        // part-way (a disk that fills) says why on the next call.
        for (uint32_t done = 0; done < n;) {
            ar_error slot{};
            int w = dst->pwrite(dst, 0, from + done, n - done, off + done, &slot);
            if (w < 0)
                return slot_fail(a, err, w, slot, "write of the destination");
            if (w == 0 || static_cast<uint32_t>(w) > n - done)
                return copy_fail(a, err, AR_EWRITE, "short write of %u of %u bytes at %llu", done, n,
                                 static_cast<unsigned long long>(off));
            done += static_cast<uint32_t>(w);
        }
        if (progress)
            progress->written += n;
        return 0;
    }
    int trunc(uint64_t size)
    {
        ar_error slot{};
        int rc = dst->trunc(dst, size, &slot);
        return rc < 0 ? slot_fail(a, err, rc, slot, "truncate of the destination") : 0;
    }
    int sync()
    {
        ar_error slot{};
        int rc = dst->sync ? dst->sync(dst, 0, &slot) : 0;
        return rc < 0 ? slot_fail(a, err, rc, slot, "sync of the destination") : 0;
    }
    void advance(uint64_t n)
    {
        done += n;
        ar_progress_report(progress, done);
    }

    // Bytes [from, from + len) of src to offset `to` of the destination;
    // with hold_back, header pages are left out and noted.
    int copy(ar_io_file *src, uint64_t from, uint64_t len, uint64_t to, bool hold_back)
    {
        while (len) {
            if (int rc = check_cancel(a))
                return rc;
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece, len));
            if (int rc = read(src, buf.get(), n, from))
                return rc;
            uint32_t run = 0;  // start of the pages not written yet
            for (uint32_t p = 0; hold_back && p + kPage <= n; p += kPage) {
                if (!header_like(buf.get() + p))
                    continue;
                if (int rc = write(buf.get() + run, p - run, to + run))
                    return rc;
                held_back.push_back(to + p);
                run = p + kPage;
            }
            if (int rc = write(buf.get() + run, n - run, to + run))
                return rc;
            from += n, to += n, len -= n;
            advance(n);
        }
        return 0;
    }

    // Volume 0 up to `size`, its reusable unused extents left as holes.
    int copy_volume0(ar_io_file *src, uint64_t size)
    {
        const auto holes = unused_ranges(a, size);
        auto hole = holes.begin();
        uint64_t off = 0;
        while (off < size) {
            while (hole != holes.end() && hole->second <= off)
                ++hole;
            if (hole != holes.end() && hole->first <= off) {
                advance(hole->second - off);
                off = hole->second;
                continue;
            }
            const uint64_t end = hole != holes.end() ? std::min(size, hole->first) : size;
            if (int rc = copy(src, off, end - off, off, true))
                return rc;
            off = end;
        }
        return 0;
    }

    // A damaged header where the newest one goes: until that is written,
    // the file is refused rather than taken for an unfinished creation.
    int mark_unfinished(uint64_t off)
    {
        std::memset(buf.get(), 0, kPage);
        page_seal(buf.get(), kKindHeader, 0, 0);
        buf.get()[8] ^= 0xFF;  // its checksum no longer matches
        return write(buf.get(), kPage, off);
    }

    // The header pages held back, `first` (when among them) before the
    // others with a sync between: once the newest header is in place, an
    // older one may follow.
    int write_held_back(ar_io_file *src, uint64_t first)
    {
        auto put = [&](uint64_t off) {
            int rc = read(src, buf.get(), kPage, off);
            return rc ? rc : write(buf.get(), kPage, off);
        };
        if (auto it = std::find(held_back.begin(), held_back.end(), first); it != held_back.end()) {
            held_back.erase(it);
            if (int rc = put(first))
                return rc;
            if (int rc = sync())
                return rc;
        }
        for (uint64_t off : held_back)
            if (int rc = put(off))
                return rc;
        held_back.clear();
        return sync();
    }
};

// Whether dst is a volume of the archive: copied onto itself, the archive
// would be emptied before it is read.
int refuse_own_volume(archive *a, ar_io_file *dst, ar_error *err)
{
    for (uint32_t v = 0; v < std::max<uint32_t>(a->st.volumes, 1); v++) {
        ar_io_file *f = nullptr;
        if (int rc = vol_file(a, v, &f))
            return handle_fail(a, err, a, rc);
        if (ar_io_same_file(f, dst) == 1)
            return copy_fail(a, err, AR_EINVAL, "the destination '%s' is volume %u of the archive itself",
                             dst->name ? dst->name : "", v);
    }
    return 0;
}

// The segments of the further volumes, moved after volume 0 in the copy by
// a commit of a handle of their own: opened on the commit `a` loaded, read
// only, until it writes that commit into the destination.
struct FurtherVolumes {
    archive *h = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> moving;  // page, segment; in page order
    uint64_t bytes = 0;

    ~FurtherVolumes()
    {
        if (!h)
            return;
        if (archive_is_opened(h)) {
            if (!h->own_file)
                h->file = nullptr;  // the caller's destination
            h->mode = AR_MODE_READONLY;
            archive_close(h, nullptr);
        }
        archive_free(h);
    }

    int open(archive *a, ar_error *err)
    {
        ar_error slot{};
        h = archive_alloc();
        if (int rc = archive_open_at(h, a->dir, a->name.c_str(), AR_MODE_READONLY, 0, a->hdr.self_off, &slot))
            return slot_fail(a, err, rc, slot, "open of the archive's last commit");
        if (h->locked) {
            h->dek = a->dek;
            h->locked = false;
            if (int rc = load_state(h))
                return handle_fail(a, err, h, rc);
        }
        // The copy's commit writes the free space: never from a map that
        // did not load.
        if (!h->umap_damage.empty())
            if (int rc = rebuild_unused(h))
                return handle_fail(a, err, h, rc);
        if (int rc = load_all_segs(h))
            return handle_fail(a, err, h, rc);
        for (auto &[id, g] : h->st.segs)
            if (g.page >> kVolShift) {
                moving.emplace_back(g.page, id);
                bytes += uint64_t{g.npages} * kPage;
            }
        std::sort(moving.begin(), moving.end());
        return 0;
    }

    // Appends the segments after volume 0's `end` and commits them at their
    // new places, as one volume; then the held-back headers of volume 0
    // follow the new one.
    int copy(Copier &c, ar_io_file *src0, uint64_t end)
    {
        archive *a = c.a;
        uint64_t pos = (end + kPage - 1) / kPage * kPage;
        for (auto &[page, id] : moving) {
            Segment &g = h->st.segs[id];
            ar_io_file *f = nullptr;
            if (int rc = vol_file(h, static_cast<uint32_t>(page >> kVolShift), &f))
                return handle_fail(a, c.err, h, rc);
            const uint64_t len = uint64_t{g.npages} * kPage;
            if (int rc = c.copy(f, (page & kLocalPageMask) * kPage, len, pos, false))
                return rc;
            h->gone_seg_pages.push_back(page);
            g.page = pos / kPage;
            h->dirty_segs.insert(id);
            pos += len;
        }
        // The further volumes are gone from the copy, with their free space.
        auto keep_vol0 = [](auto &map) { std::erase_if(map, [](auto &e) { return (e.first >> kVolShift) != 0; }); };
        keep_vol0(h->st.free_pages);
        keep_vol0(h->st.held_pages);
        keep_vol0(h->st.reused_pages);
        h->st.volumes = 1;
        for (ar_io_file *v : h->vols)
            if (v)
                v->close(v, nullptr);
        h->vols.clear();
        h->vol_pos.clear();
        h->unsynced_vols.clear();
        h->vol_bytes.clear();
        h->file->close(h->file, nullptr);
        h->file = c.dst;
        h->own_file = false;
        h->mode = AR_MODE_REWRITE;
        h->append_only = h->hdr.append_only;
        h->autocommit = false;
        h->punch_min = ~0ull;  // the copy's holes are already holes
        h->vol_size = h->write_pos = pos;
        h->stale_tail = {};
        h->stale_volumes_done = true;  // the names are the source's, not the copy's
        h->dirty = true;
        if (int rc = commit(h))
            return handle_fail(a, c.err, h, rc);
        if (int rc = c.sync())
            return rc;
        return c.write_held_back(src0, ~0ull);
    }
};

}  // namespace

extern "C" int archive_file_copy(archive *a, ar_io_file *dst, const ar_file_copy_opts *opts, ar_error *err)
{
    if (int rc = check_open(a))
        return rc;
    if (!dst || !dst->pwrite || !dst->trunc)
        return copy_fail(a, err, AR_EINVAL, "destination is not a writable file");
    if (int rc = refuse_own_volume(a, dst, err))
        return rc;
    // Read at an older commit than the newest header's, the archive may
    // count more volumes than the handle knows, and a copy of several ends
    // at the loaded commit's header: either would pass for the archive.
    if (int rc = archive_check_newest_commit(a, err))
        return rc;
    const bool several = a->st.volumes > 1;
    if (int rc = finish_commit_tail(a))
        return rc;
    uint32_t piece = opts && opts->piece_size ? opts->piece_size : default_piece;
    piece = std::max<uint32_t>(kPage, piece / kPage * kPage);
    Copier c{a, dst, err, opts ? opts->progress : nullptr, piece, nullptr, {}, 0};

    // A buffered reader of its own: what the page cache holds of the volume
    // is not read again from the storage, as a direct-I/O handle would.
    ar_io_file *src = a->file, *own = nullptr;
    ar_error slot{};
    if (a->dir && a->dir->open_file && a->dir->open_file(a->dir, a->name.c_str(), O_RDONLY, &own, nullptr) == 0)
        src = own;
    struct own_closer {
        ar_io_file *f;
        ~own_closer()
        {
            if (f)
                f->close(f, nullptr);
        }
    } close_own{own};
    uint64_t size = 0;
    if (int rc = src->get_file_size(src, &size, &slot))
        return slot_fail(a, err, rc, slot, "size of the archive");
    // Pages past the last commit's header are no part of the copy of
    // several volumes: its own commit follows that header.
    const uint64_t newest = a->have_header ? a->hdr.self_off : ~0ull;
    if (several)
        size = std::min(size, newest + kPage);

    FurtherVolumes further;
    if (several)
        if (int rc = further.open(a, err))
            return rc;
    c.buf.reset(static_cast<uint8_t *>(std::aligned_alloc(kPage, piece)));
    if (!c.buf)
        return copy_fail(a, err, AR_ENOMEM, "no memory for a %u-byte piece", piece);
    if (c.progress) {
        c.progress->total = size + further.bytes;
        c.progress->read = c.progress->written = 0;
    }
    // An older, longer file's tail must not survive: its last page may be a
    // header that an open would take for the newest state.
    if (int rc = c.trunc(0))
        return rc;
    if (newest + kPage <= size)
        if (int rc = c.mark_unfinished(newest))
            return rc;
    if (int rc = c.copy_volume0(src, size))
        return rc;
    if (several)
        return further.copy(c, src, size);
    // Unused space at the end stays a hole too: the length is the volume's.
    if (int rc = c.trunc(size))
        return rc;
    if (int rc = c.sync())
        return rc;
    return c.write_held_back(src, newest);
}

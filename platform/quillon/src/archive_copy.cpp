// Copy of an archive's volume into a file of the caller: the bytes as they
// lie, reusable unused extents left as holes.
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

}  // namespace

extern "C" int archive_file_copy(archive *a, ar_io_file *dst, const ar_file_copy_opts *opts, ar_error *err)
{
    if (int rc = check_open(a))
        return rc;
    if (!dst || !dst->pwrite || !dst->trunc)
        return copy_fail(a, err, AR_EINVAL, "destination is not a writable file");
    if (a->st.volumes > 1)
        return copy_fail(a, err, AR_ENOTSUP, "an archive of %u volumes does not fit one file", a->st.volumes);
    if (int rc = finish_commit_tail(a))
        return rc;
    uint32_t piece = opts && opts->piece_size ? opts->piece_size : default_piece;
    piece = std::max<uint32_t>(kPage, piece / kPage * kPage);
    ar_progress *progress = opts ? opts->progress : nullptr;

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
    // An older, longer file's tail must not survive: its last page may be a
    // header that an open would take for the newest state.
    if (int rc = dst->trunc(dst, 0, &slot))
        return slot_fail(a, err, rc, slot, "truncate of the destination");

    std::unique_ptr<uint8_t, aligned_free> buf(static_cast<uint8_t *>(std::aligned_alloc(kPage, piece)));
    if (!buf)
        return copy_fail(a, err, AR_ENOMEM, "no memory for a %u-byte piece", piece);
    if (progress) {
        progress->total = size;
        progress->read = progress->written = 0;
    }
    const auto holes = unused_ranges(a, size);
    auto hole = holes.begin();
    uint64_t off = 0;
    while (off < size) {
        if (int rc = check_cancel(a))
            return rc;
        while (hole != holes.end() && hole->second <= off)
            ++hole;
        if (hole != holes.end() && hole->first <= off) {
            off = hole->second;  // left as a hole
            ar_progress_report(progress, off);
            continue;
        }
        uint64_t end = std::min(size, off + piece);
        if (hole != holes.end())
            end = std::min(end, hole->first);
        auto len = static_cast<uint32_t>(end - off);
        int n = src->pread(src, buf.get(), len, off, &slot);
        if (n < 0)
            return slot_fail(a, err, n, slot, "read of the archive");
        if (static_cast<uint32_t>(n) != len)
            return copy_fail(a, err, AR_EREAD, "short read of %d of %u bytes at %llu", n, len,
                             static_cast<unsigned long long>(off));
        a->bytes_read += len;
        int w = dst->pwrite(dst, 0, buf.get(), len, off, &slot);
        if (w < 0)
            return slot_fail(a, err, w, slot, "write of the destination");
        if (static_cast<uint32_t>(w) != len)
            return copy_fail(a, err, AR_EWRITE, "short write of %d of %u bytes at %llu", w, len,
                             static_cast<unsigned long long>(off));
        off = end;
        if (progress) {
            progress->read += len;
            progress->written += len;
        }
        ar_progress_report(progress, off);
    }
    // Unused space at the end stays a hole too: the length is the volume's.
    if (int rc = dst->trunc(dst, size, &slot))
        return slot_fail(a, err, rc, slot, "truncate of the destination");
    if (dst->sync)
        if (int rc = dst->sync(dst, 0, &slot))
            return slot_fail(a, err, rc, slot, "sync of the destination");
    return 0;
}

// Null storage objects: writes are dropped, reads find nothing, listings
// and name operations are not supported.
#include "io_null.h"
#include "error_record.h"

#include <climits>

namespace {

// Common refusal path of the directory operations: op goes into the error record so a report tells
// which call was turned down, and the value from error_record_fill becomes the caller's result.
int unsupported(ar_error *err, const char *op)
{
    return error_record_fill(err, -VRX_ENOTSUP, AR_ERROR_KIND_ARCHIVE, op, "/dev/null", "%s",
                             "not supported by the null storage");
}

// Used where a byte count could not be returned, since the write slots report it as an int.
int too_long(ar_error *err, const char *op)
{
    return error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_ARCHIVE, op, "/dev/null", "%s",
                             "write length out of range");
}

int nf_get_file_size(ar_io_file *, uint64_t *size, ar_error *)
{
    if (size)
        *size = 0;
    return 0;
}

// Zero bytes at any offset reads as end of file; the buffer is left untouched, which agrees with
// the size of 0 reported above.
int nf_pread(ar_io_file *, void *, uint32_t, uint64_t, ar_error *)
{
    return 0;
}

// Reports the full length as written so that callers do not see a short write. A length of
// 2147483647 passes, 2147483648 is refused because it would turn negative as an int.
int nf_pwrite(ar_io_file *, uint8_t, const void *, uint32_t len, uint64_t, ar_error *err)
{
    return len > INT_MAX ? too_long(err, "pwrite") : static_cast<int>(len);
}

int nf_preadv(ar_io_file *, uint32_t, const struct iovec *, uint64_t, ar_error *)
{
    return 0;
}

int nf_pwritev(ar_io_file *, uint8_t, uint32_t count, const struct iovec *pages, uint64_t, ar_error *err)
{
    uint64_t total = 0;
    // A null page array counts as an empty write and gives 0.
    for (uint32_t i = 0; i < count && pages; i++) {
        total += pages[i].iov_len;
        // Checked after each page, so the 64-bit sum stops long before it could wrap. Two pages of
        // 1 GiB add up to 2147483648 and are refused at the second one.
        if (total > INT_MAX)
            return too_long(err, "pwritev");
    }
    return static_cast<int>(total);
}

// Fills both the sync and the lock slot, which share this signature.
int nf_ok(ar_io_file *, int, ar_error *)
{
    return 0;
}

int nf_trunc(ar_io_file *, uint64_t, ar_error *)
{
    return 0;
}

int nf_stat(ar_io_file *, ar_io_stat *out, ar_error *)
{
    if (out)
        *out = ar_io_stat{};
    return 0;
}

// Releases the two allocations made by ar_io_file_null; the pointer is invalid afterwards.
int nf_close(ar_io_file *f, ar_error *)
{
    vrx_free(f->name);
    vrx_free(f);
    return 0;
}

void nf_set_log_tag(ar_io_file *, const char *, va_list) {}

int nd_find_first(ar_io_dir *, uint32_t, ar_io_dirent **, ar_error *err)
{
    return unsupported(err, "find_first");
}

int nd_find_next(ar_io_dir *, ar_io_dirent *, ar_error *err)
{
    return unsupported(err, "find_next");
}

// Nothing to release, as find_first never hands out an entry.
void nd_find_close(ar_io_dir *, ar_io_dirent *) {}

int nd_open_dir(ar_io_dir *, const char *, ar_io_dir **out, ar_error *)
{
    return ar_io_dir_null(out);
}

// Name and flags are ignored: even a read-only open of a name never created succeeds, with a fresh
// file that the caller must close.
int nd_open_file(ar_io_dir *, const char *, int, ar_io_file **out, ar_error *)
{
    return ar_io_file_null(out);
}

int nd_rename_file(ar_io_dir *, const char *, const char *, ar_error *err)
{
    return unsupported(err, "rename");
}

int nd_unlink_file(ar_io_dir *, const char *, ar_error *err)
{
    return unsupported(err, "unlink");
}

int nd_stat(ar_io_dir *, const char *, uint32_t, ar_io_stat *, ar_error *err)
{
    return unsupported(err, "stat");
}

int nd_mkdir(ar_io_dir *, const char *, ar_error *err)
{
    return unsupported(err, "mkdir");
}

int nd_rmdir(ar_io_dir *, const char *, int, ar_error *err)
{
    return unsupported(err, "rmdir");
}

void nd_close(ar_io_dir *d)
{
    ar_io_dir_destroy(d);
}

}  // namespace

// The name must be a heap copy because nf_close frees it. The punch_holes slot is not set here.
extern "C" int ar_io_file_null(ar_io_file **out)
{
    auto *f = static_cast<ar_io_file *>(vrx_zmalloc(sizeof(ar_io_file)));
    f->owner = __vrx_thread_tls;
    f->name = vrx_strdup("/dev/null");
    f->get_file_size = nf_get_file_size;
    f->pread = nf_pread;
    f->pwrite = nf_pwrite;
    f->preadv = nf_preadv;
    f->pwritev = nf_pwritev;
    f->sync = nf_ok;
    f->trunc = nf_trunc;
    f->stat = nf_stat;
    f->close = nf_close;
    f->lock = nf_ok;
    f->set_log_tag = nf_set_log_tag;
    *out = f;
    return 0;
}

extern "C" int ar_io_dir_null(ar_io_dir **out)
{
    ar_io_dir *d = ar_io_dir_create("/dev/null");
    d->find_first = nd_find_first;
    d->find_next = nd_find_next;
    d->find_close = nd_find_close;
    d->open_dir = nd_open_dir;
    d->open_file = nd_open_file;
    d->rename_file = nd_rename_file;
    d->unlink_file = nd_unlink_file;
    d->stat = nd_stat;
    d->mkdir = nd_mkdir;
    d->rmdir = nd_rmdir;
    d->close = nd_close;
    *out = d;
    return 0;
}

// Write protection: replaces the open, unlink, rename and rmdir slots of a
// directory and patches the write slots of every existing file opened for
// writing.
#include "io_nowrite.h"
#include "io_layers.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// The protected directory type's own operations, saved at the first
// installation: only one directory type can be protected in a process.
int (*saved_open_file)(ar_io_dir *, const char *, int, ar_io_file **, ar_error *);
int (*saved_open_dir)(ar_io_dir *, const char *, ar_io_dir **, ar_error *);
int (*saved_rmdir)(ar_io_dir *, const char *, int, ar_error *);

int deny(ar_io_file *f, const char *op, ar_error *err)
{
    return ar_io_convert_sys_err(-EACCES, op, f->name, err);
}

int nowrite_pwrite(ar_io_file *f, uint8_t, const void *, uint32_t, uint64_t, ar_error *err)
{
    return deny(f, "pwrite", err);
}

int nowrite_pwritev(ar_io_file *f, uint8_t, uint32_t, const struct iovec *, uint64_t, ar_error *err)
{
    return deny(f, "pwrite", err);
}

int nowrite_trunc(ar_io_file *f, uint64_t, ar_error *err)
{
    return deny(f, "trunc", err);
}

int nowrite_punch_holes(ar_io_file *f, uint32_t, const ar_io_range *, ar_error *err)
{
    return deny(f, "punch_hole", err);
}

int nowrite_sync(ar_io_file *f, int, ar_error *err)
{
    return deny(f, "sync", err);
}

// The rule of every file of protected storage: a file created now stays
// writable; an existing one opens without its truncation and with its
// write slots denied.  open(flags, out, err) opens the file.
template <class Open>
int protected_open(Open open, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    if (flags & O_CREAT) {
        ar_error own{};
        int r = open(flags | O_EXCL, out, &own);
        if (r == 0)
            return 0;  // a new file stays writable
        if (r != -VRX_EEXIST) {
            ar_error_move(err, &own);
            return r;
        }
        ar_error_fini(&own);
    }
    // The file exists: truncating it at open would change it.
    int r = open(flags & ~O_TRUNC, out, err);
    if (r < 0)
        return r;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return 0;
    vrx_log(7, "nowrite: deny write to \"%s\"", name);
    ar_io_file *f = *out;
    f->pwrite = nowrite_pwrite;
    f->trunc = nowrite_trunc;
    f->punch_holes = nowrite_punch_holes;
    f->sync = nowrite_sync;
    if (f->pwritev)
        f->pwritev = nowrite_pwritev;
    return 0;
}

int nowrite_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    return protected_open(
        [&](int fl, ar_io_file **o, ar_error *e) { return saved_open_file(d, name, fl, o, e); }, name, flags, out,
        err);
}

int nowrite_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    // Without a stat slot existence cannot be told: refuse rather than remove.
    if (!d->stat)
        return ar_io_convert_sys_err(-EACCES, "vrx_sync_unlink", name, err);
    ar_io_stat st{};
    int r = d->stat(d, name, 0, &st, err);
    if (r != 0)
        return r;
    r = ar_io_convert_sys_err(-EACCES, "vrx_sync_unlink", name, err);
    vrx_log(7, "nowrite: deny unlink of \"%s\", vrx_err=%d", name, r);
    return r;
}

// A rename removes the old name and may replace the new one: refused like
// an unlink of the existing file.
int nowrite_rename_file(ar_io_dir *d, const char *from, const char *, ar_error *err)
{
    return nowrite_unlink_file(d, from, err);
}

// A recursive removal would remove the files below: refused.  An empty
// directory holds no file and may go.
int nowrite_rmdir(ar_io_dir *d, const char *name, int recursive, ar_error *err)
{
    if (recursive || !saved_rmdir)
        return ar_io_convert_sys_err(-EACCES, "rmdir", name, err);
    return saved_rmdir(d, name, 0, err);
}

int nowrite_open_dir(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err);

void protect(ar_io_dir *d)
{
    d->flags |= nowrite_dir_flags;
    d->open_dir = nowrite_open_dir;
    d->open_file = nowrite_open_file;
    d->unlink_file = nowrite_unlink_file;
    if (d->rename_file)
        d->rename_file = nowrite_rename_file;
    if (d->rmdir)
        d->rmdir = nowrite_rmdir;
}

int nowrite_open_dir(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err)
{
    if (!saved_open_dir)
        return -VRX_ENOTSUP;
    int r = saved_open_dir(d, name, out, err);
    if (r == 0)
        protect(*out);
    return r;
}

}  // namespace

int ar_io_local_dir_emulate_nowrite(ar_io_dir *dir)
{
    if (dir->open_file == nowrite_open_file)
        return 0;  // already protected
    if (saved_open_file && saved_open_file != dir->open_file) {
        vrx_log(0, "nowrite: can wrap only single dir type, vrx_err=%d", VRX_EINVAL);
        return VRX_EINVAL;
    }
    saved_open_file = dir->open_file;
    saved_open_dir = dir->open_dir;
    saved_rmdir = dir->rmdir;
    protect(dir);
    return 0;
}

int nowrite_open_local_file(const char *path, int flags, ar_io_file **out, ar_error *err)
{
    return protected_open(
        [&](int fl, ar_io_file **o, ar_error *e) { return ar_io_open_local_file(path, fl, 0, o, e); }, path, flags,
        out, err);
}

int nowrite_open_private_file(const char *path, int flags, ar_io_file **out, ar_error *err)
{
    return protected_open(
        [&](int fl, ar_io_file **o, ar_error *e) { return open_private_local_file(path, fl, o, e); }, path, flags,
        out, err);
}

// Local storage files over the Linux file system.
#include "blocking.hpp"
#include "errors.hpp"
#include "dir_entries.hpp"
#include "process_wide.hpp"
#include "local_file.hpp"
#include "retention.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using quillon::neg_errno;
using quillon::run_blocking;

struct LocalFile {
    int fd = -1;
    int flags = 0;                 // open flags as given
    std::atomic<bool> direct{false};  // O_DIRECT is on for fd
    std::string tag;               // log tag (set_log_tag)
    std::atomic<uint64_t> retain_until{0};  // ns; compliance-locked before it
    // A file written through a directory: where its name is, and the
    // number of its entry in its folder while that may not be stable yet
    // (0 once it is; guarded by the folder's lock).
    quillon::FilePlace place;
    uint64_t made_as = 0;
    // Made unnamed: linked at place.path once what it holds is synced.
    std::atomic<bool> unnamed{false};
    std::mutex name_mu;  // one link, whichever call makes it
};

LocalFile *priv(ar_io_file *f)
{
    return static_cast<LocalFile *>(f->priv);
}

bool writable(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY;
}

int named_after_write(ar_io_file *f, int n, uint64_t off, ar_error *err);

// Direct I/O refused for this buffer, offset or length: go on buffered
// rather than fail the archive.
bool drop_direct(LocalFile *p)
{
    if (!p->direct.load())
        return false;
    int fl = fcntl(p->fd, F_GETFL);
    if (fl < 0 || fcntl(p->fd, F_SETFL, fl & ~O_DIRECT) != 0)
        return false;
    p->direct = false;
    return true;
}

// Repeats one positional transfer until done, at the end of the file (reads)
// or when the storage takes nothing more (writes).  Bytes moved or -errno
// when nothing moved.
template <class Op>
int transfer(LocalFile *p, size_t total, Op op)
{
    size_t done = 0;
    while (done < total) {
        ssize_t n = op(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EINVAL && drop_direct(p))
                continue;
            return done ? static_cast<int>(done) : neg_errno();
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

bool range_ok(uint64_t off, uint64_t len)
{
    return len <= INT_MAX && off <= static_cast<uint64_t>(INT64_MAX) - len;
}

int bad_range(ar_io_file *f, ar_error *err, const char *op, uint64_t len, uint64_t off)
{
    return quillon::fail(err, VRX_EINVAL, op, f->name, "%s of %llu bytes at offset %llu is out of range", op,
                         static_cast<unsigned long long>(len), static_cast<unsigned long long>(off));
}

// A change below off (an overwrite, a truncation, a punch) while the file
// is retained: the refusal, else 0.  Appends stay allowed.
int locked_below(ar_io_file *f, const char *op, uint64_t off, ar_error *err)
{
    uint64_t until = priv(f)->retain_until.load();
    if (!until || until <= quillon::wall_ns())
        return 0;
    struct stat st;
    if (fstat(priv(f)->fd, &st) == 0 && off >= static_cast<uint64_t>(st.st_size))
        return 0;
    return quillon::retention_refuse(err, op, f->name, until);
}

int f_get_file_size(ar_io_file *f, uint64_t *size, ar_error *err)
{
    struct stat st;
    int r = run_blocking(f->owner, [&] { return fstat(priv(f)->fd, &st) == 0 ? 0 : neg_errno(); });
    if (r < 0)
        return ar_io_convert_sys_err(r, "fstat", f->name, err);
    if (size)
        *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int f_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    if (!range_ok(off, len))
        return bad_range(f, err, "pread", len, off);
    if (len == 0)
        return 0;
    LocalFile *p = priv(f);
    auto *b = static_cast<char *>(buf);
    int r = run_blocking(f->owner, [&] {
        return transfer(p, len, [&](size_t done) { return ::pread(p->fd, b + done, len - done, off + done); });
    });
    if (r < 0)
        return ar_io_convert_sys_err(r, "pread", f->name, err);
    quillon::count_read(r);
    return r;
}

int f_pwrite(ar_io_file *f, uint8_t level, const void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    (void)level;
    if (!range_ok(off, len))
        return bad_range(f, err, "pwrite", len, off);
    if (len == 0)
        return 0;
    if (int r = locked_below(f, "pwrite", off, err))
        return r;
    LocalFile *p = priv(f);
    auto *b = static_cast<const char *>(buf);
    int r = run_blocking(f->owner, [&] {
        return transfer(p, len, [&](size_t done) { return ::pwrite(p->fd, b + done, len - done, off + done); });
    });
    if (r < 0)
        return ar_io_convert_sys_err(r, "pwrite", f->name, err);
    quillon::count_write(r);
    return named_after_write(f, r, off, err);
}

// Page vectors: checked, then moved in runs of at most IOV_MAX elements,
// resuming inside an element after a partial transfer.
template <class Call>
int vector_io(ar_io_file *f, const char *op, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err,
              Call call)
{
    if (count == 0)
        return 0;
    if (!pages)
        return quillon::fail(err, VRX_EINVAL, op, f->name, "%s without a page vector", op);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!pages[i].iov_base && pages[i].iov_len)
            return quillon::fail(err, VRX_EINVAL, op, f->name, "%s: page %u has no buffer", op, i);
        total += pages[i].iov_len;
        if (total > INT_MAX)
            return bad_range(f, err, op, total, off);
    }
    if (!range_ok(off, total))
        return bad_range(f, err, op, total, off);
    LocalFile *p = priv(f);
    int r = run_blocking(f->owner, [&] {
        return transfer(p, total, [&](size_t done) -> ssize_t {
            // The caller's vector as it is when whole, without a copy.
            if (done == 0 && count <= IOV_MAX)
                return call(p->fd, pages, static_cast<int>(count), static_cast<off_t>(off));
            // Skip what is done: whole elements, then the head of one.
            size_t skip = done;
            size_t i = 0;
            std::vector<iovec> rest;
            for (; i < count && skip >= pages[i].iov_len; i++)
                skip -= pages[i].iov_len;
            size_t n = std::min<size_t>(count - i, IOV_MAX);
            rest.assign(pages + i, pages + i + n);
            rest[0].iov_base = static_cast<char *>(rest[0].iov_base) + skip;
            rest[0].iov_len -= skip;
            return call(p->fd, rest.data(), static_cast<int>(rest.size()), static_cast<off_t>(off + done));
        });
    });
    if (r < 0)
        return ar_io_convert_sys_err(r, op, f->name, err);
    return r;
}

int f_preadv(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err)
{
    int r = vector_io(f, "preadv", count, pages, off, err, ::preadv);
    if (r > 0)
        quillon::count_read(r);
    return r;
}

// Large writes start their write-back at once: a later sync then finds
// little left to do instead of the whole span since the previous one.
constexpr int kEarlyWriteback = 256 << 10;

int f_pwritev(ar_io_file *f, uint8_t level, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err)
{
    (void)level;
    if (int r = locked_below(f, "pwritev", off, err))
        return r;
    int r = vector_io(f, "pwritev", count, pages, off, err, [](int fd, const iovec *v, int n, off_t at) {
        ssize_t w = ::pwritev(fd, v, n, at);
        if (w >= kEarlyWriteback)
            sync_file_range(fd, at, w, SYNC_FILE_RANGE_WRITE);
        return w;
    });
    if (r > 0)
        quillon::count_write(r);
    return named_after_write(f, r, off, err);
}

// Numbers p's entry in its folder as one to make stable, when it is not
// numbered yet.
void note_made(LocalFile *p)
{
    quillon::Folder &d = *p->place.folder;
    std::lock_guard<std::mutex> hold(d.mu);
    if (!p->made_as)
        p->made_as = ++d.made;
}

// Makes p's folder entry stable if it may not be: 0 or -errno.  One fsync
// of the folder serves every entry numbered before it began.
int sync_folder(LocalFile *p, std::string_view shown)
{
    if (!p->place.folder)
        return 0;
    quillon::Folder &d = *p->place.folder;
    uint64_t upto = 0;
    {
        std::lock_guard<std::mutex> hold(d.mu);
        if (!p->made_as)
            return 0;
        if (d.synced >= p->made_as) {
            p->made_as = 0;
            return 0;
        }
        upto = d.made;
    }
    int fd = openat(d.base ? d.base->fd : AT_FDCWD, d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return neg_errno();
    int r = quillon::sync_dir_fd(fd, shown);
    ::close(fd);
    if (r)
        return r;
    std::lock_guard<std::mutex> hold(d.mu);
    d.synced = std::max(d.synced, upto);
    if (d.synced >= p->made_as)
        p->made_as = 0;
    return 0;
}

// Links p, made unnamed, at its name once what it holds is stable (synced:
// already so): 0 or -errno.  Its entry is numbered then, never before, so
// that no folder sync older than the link passes for its own.
int give_name(LocalFile *p, bool synced)
{
    std::lock_guard<std::mutex> hold(p->name_mu);
    if (!p->unnamed.load())
        return 0;
    if (!synced && fdatasync(p->fd) != 0)
        return neg_errno();
    const std::string self = "/proc/self/fd/" + std::to_string(p->fd);
    if (linkat(AT_FDCWD, self.c_str(), p->place.base ? p->place.base->fd : AT_FDCWD, p->place.path.c_str(),
               AT_SYMLINK_FOLLOW) != 0)
        return neg_errno();
    p->unnamed = false;
    note_made(p);
    return 0;
}

// After a write of n bytes at off: an unnamed file whose first page this
// wrote gets its name.  n, or the failure to name it.
int named_after_write(ar_io_file *f, int n, uint64_t off, ar_error *err)
{
    LocalFile *p = priv(f);
    if (n <= 0 || off != 0 || !p->unnamed.load())
        return n;
    int r = run_blocking(f->owner, [&] { return give_name(p, false); });
    return r < 0 ? ar_io_convert_sys_err(r, "link", f->name, err) : n;
}

// 1 when p's name, as its directory reaches it, no longer leads to the file
// (gone, or another file there), 0 when it does, -errno when that cannot be
// told.  A name that is a symbolic link leads where the link does.
int name_lost(const LocalFile *p)
{
    struct stat mine, named;
    if (fstat(p->fd, &mine) != 0)
        return neg_errno();
    if (fstatat(p->place.held ? p->place.held->fd : AT_FDCWD, p->place.held_path.c_str(), &named, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 1 : neg_errno();
    return named.st_dev != mine.st_dev || named.st_ino != mine.st_ino ? 1 : 0;
}

int f_sync(ar_io_file *f, int flags, ar_error *err)
{
    (void)flags;  // immutability (flag 1) has no meaning on a local file
    LocalFile *p = priv(f);
    bool folder = false;
    // The bytes and what reading them back needs (size, allocation): the
    // times the file system keeps are not worth a journal commit.  A file
    // written through a directory: its entry too, and its name must still
    // lead to it, else what was written is in a file no name leads to.
    bool link = false;
    int r = run_blocking(f->owner, [&] {
        if (fdatasync(p->fd) != 0)
            return neg_errno();
        if (p->place.path.empty())
            return 0;
        link = true;
        if (int e = give_name(p, true))
            return e;
        link = false;
        folder = true;
        if (int e = sync_folder(p, f->name))
            return e;
        folder = false;
        return name_lost(p);
    });
    if (r < 0 && link)
        return ar_io_convert_sys_err(r, "link", f->name, err);
    if (r == 1)
        return quillon::fail(err, VRX_EIO, "sync", f->name,
                             "'%s' no longer leads to the file written through it: what was written is in a file "
                             "no name leads to",
                             f->name);
    if (r < 0 && folder)
        return ar_io_convert_sys_err(r, "fsync of the folder", f->name, err);
    return r < 0 ? ar_io_convert_sys_err(r, "fsync", f->name, err) : 0;
}

int f_trunc(ar_io_file *f, uint64_t size, ar_error *err)
{
    if (size > static_cast<uint64_t>(INT64_MAX))
        return bad_range(f, err, "trunc", size, 0);
    if (int r = locked_below(f, "trunc", size, err))
        return r;
    int r = run_blocking(f->owner, [&] {
        return ftruncate(priv(f)->fd, static_cast<off_t>(size)) == 0 ? 0 : neg_errno();
    });
    if (r < 0)
        return ar_io_convert_sys_err(r, "ftruncate", f->name, err);
    // Emptied, the file is taken anew: its entry may be as new as its
    // last writer's, who may have died before syncing the folder.  (An
    // unnamed file has none yet.)
    if (size == 0 && priv(f)->place.folder && !priv(f)->unnamed.load())
        note_made(priv(f));
    return 0;
}

int f_punch_holes(ar_io_file *f, uint32_t count, const ar_io_range *ranges, ar_error *err)
{
    if (count && !ranges)
        return quillon::fail(err, VRX_EINVAL, "punch_hole", f->name, "punch_hole without a range list");
    for (uint32_t i = 0; i < count; i++)
        if (ranges[i].offset > static_cast<uint64_t>(INT64_MAX) ||
            ranges[i].length > static_cast<uint64_t>(INT64_MAX) - ranges[i].offset)
            return bad_range(f, err, "punch_hole", ranges[i].length, ranges[i].offset);
    if (int r = count ? locked_below(f, "punch_hole", 0, err) : 0)
        return r;
    int r = run_blocking(f->owner, [&] {
        for (uint32_t i = 0; i < count; i++) {
            if (ranges[i].length == 0)
                continue;
            if (fallocate(priv(f)->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(ranges[i].offset), static_cast<off_t>(ranges[i].length)) != 0)
                return neg_errno();
        }
        return 0;
    });
    return r < 0 ? ar_io_convert_sys_err(r, "punch_hole", f->name, err) : 0;
}

int f_stat(ar_io_file *f, ar_io_stat *out, ar_error *err)
{
    struct stat st;
    int r = run_blocking(f->owner, [&] { return fstat(priv(f)->fd, &st) == 0 ? 0 : neg_errno(); });
    if (r < 0)
        return ar_io_convert_sys_err(r, "fstat", f->name, err);
    if (out) {
        quillon::fill_stat(out, st);
        quillon::retention_fill(out, priv(f)->retain_until.load());
    }
    return 0;
}

int f_close(ar_io_file *f, ar_error *err)
{
    LocalFile *p = priv(f);
    // A file still unnamed gets its name, with its bytes synced first, when
    // it holds any; one never written nor synced goes with its descriptor.
    int named = 0;
    if (p->unnamed.load())
        named = run_blocking(f->owner, [&] {
            struct stat st;
            if (fstat(p->fd, &st) != 0)
                return neg_errno();
            return st.st_size > 0 ? give_name(p, false) : 0;
        });
    // close() is not retried: the descriptor is gone whatever it reports.
    int r = run_blocking(f->owner, [&] { return ::close(p->fd) == 0 ? 0 : neg_errno(); });
    if (named < 0)
        r = ar_io_convert_sys_err(named, "link", f->name, err);
    else if (r < 0)
        r = ar_io_convert_sys_err(r, "close", f->name, err);
    quillon::count_open(-1);
    delete p;
    vrx_free(f->name);
    vrx_free(f);
    return r;
}

// Open-file-description locks: a second opener is refused, in this process
// as in any other, and closing another descriptor of the file keeps them.
int f_lock(ar_io_file *f, int mode, ar_error *err)
{
    LocalFile *p = priv(f);
    short type;
    switch (mode) {
    case AR_IO_LOCK_NONE: type = F_UNLCK; break;
    case AR_IO_LOCK_SHARED: type = F_RDLCK; break;
    case AR_IO_LOCK_EXCLUSIVE: type = F_WRLCK; break;
    default: return quillon::fail(err, VRX_EINVAL, "lock", f->name, "unknown lock mode %d", mode);
    }
    if (type == F_WRLCK && !writable(p->flags))
        return quillon::fail(err, VRX_EACCESS, "lock", f->name, "an exclusive lock needs a file open for writing");
    int r = run_blocking(f->owner, [&] {
        struct flock fl{};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        return fcntl(p->fd, F_OFD_SETLK, &fl) == 0 ? 0 : neg_errno();
    });
    if (r == -EAGAIN || r == -EACCES)
        return quillon::fail(err, VRX_EBUSY, "lock", f->name, "locked by another opener");
    if ((r == -ENOLCK || r == -EOPNOTSUPP || r == -EINVAL) && quillon::unsafe_locks_allowed()) {
        vrx_log(1, "%s: file system does not support locks, continuing unlocked", f->name);
        return 0;
    }
    return r < 0 ? ar_io_convert_sys_err(r, "lock", f->name, err) : 0;
}

void f_set_log_tag(ar_io_file *f, const char *fmt, va_list ap)
{
    if (!fmt)
        return;
    char buf[128];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    priv(f)->tag = buf;
}

}  // namespace

namespace quillon {

ar_io_file *local_file_from_fd(int fd, int flags, std::string_view name)
{
    auto *p = new LocalFile;
    p->fd = fd;
    p->flags = flags;
    int fl = fcntl(fd, F_GETFL);
    p->direct = fl >= 0 && (fl & O_DIRECT);
    auto *f = static_cast<ar_io_file *>(vrx_zmalloc(sizeof(ar_io_file)));
    f->owner = __vrx_thread_current();
    f->name = dup_text(name);
    f->get_file_size = f_get_file_size;
    f->pread = f_pread;
    f->preadv = f_preadv;
    if (writable(flags)) {
        f->pwrite = f_pwrite;
        f->pwritev = f_pwritev;
        f->trunc = f_trunc;
        f->punch_holes = f_punch_holes;
    }
    f->sync = f_sync;
    f->stat = f_stat;
    f->close = f_close;
    f->lock = f_lock;
    f->set_log_tag = f_set_log_tag;
    f->priv = p;
    count_open(1);
    return f;
}

void local_file_set_retention(ar_io_file *f, uint64_t until_ns)
{
    if (is_local_file(f))
        priv(f)->retain_until = until_ns;
}

int local_file_copy_within(ar_io_file *f, uint64_t from, uint64_t to, uint64_t len, ar_error *err)
{
    if (!is_local_file(f) || !f->pwritev)
        return -VRX_ENOTSUP;
    if (!range_ok(from, len) || !range_ok(to, len) || (from < to + len && to < from + len))
        return bad_range(f, err, "copy_file_range", len, to);
    if (len == 0)
        return 0;
    if (int r = locked_below(f, "copy_file_range", to, err))
        return r;
    LocalFile *p = priv(f);
    int r = run_blocking(f->owner, [&] {
        return transfer(p, len, [&](size_t done) {
            loff_t in = static_cast<loff_t>(from + done), out = static_cast<loff_t>(to + done);
            ssize_t n = ::copy_file_range(p->fd, &in, p->fd, &out, len - done, 0);
            if (n >= kEarlyWriteback)
                sync_file_range(p->fd, out - n, n, SYNC_FILE_RANGE_WRITE);
            return n;
        });
    });
    // Nothing copied where the file system cannot: the caller copies the
    // bytes itself.
    if (r == -EXDEV || r == -ENOSYS || r == -EOPNOTSUPP || r == -EINVAL)
        return -VRX_ENOTSUP;
    if (r < 0)
        return ar_io_convert_sys_err(r, "copy_file_range", f->name, err);
    quillon::count_read(r);
    quillon::count_write(r);
    return r;
}

int local_file_read_cached(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off)
{
    if (!is_local_file(f) || count == 0 || count > IOV_MAX || priv(f)->direct.load())
        return -EAGAIN;
    size_t want = 0;
    for (uint32_t i = 0; i < count; i++)
        want += pages[i].iov_len;
    if (want > INT_MAX || !range_ok(off, want))
        return -EAGAIN;
    // Part of it cached is no use: the rest would be read the usual way,
    // one more request for the caller to settle.
    const ssize_t r = ::preadv2(priv(f)->fd, pages, static_cast<int>(count), static_cast<off_t>(off), RWF_NOWAIT);
    if (r < 0 || static_cast<size_t>(r) != want)
        return -EAGAIN;
    quillon::count_read(static_cast<uint64_t>(r));
    return static_cast<int>(r);
}

bool local_file_reads(const ar_io_file *f)
{
    return f && f->pread == f_pread && f->get_file_size == f_get_file_size && (!f->preadv || f->preadv == f_preadv);
}

int local_file_next_data(ar_io_file *f, uint64_t off, uint64_t *start, uint64_t *end)
{
    if (!local_file_reads(f) || off > static_cast<uint64_t>(INT64_MAX))
        return -VRX_ENOTSUP;
    const int fd = priv(f)->fd;
    off_t data = 0, hole = 0;
    int r = run_blocking(f->owner, [&] {
        data = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
        if (data < 0)
            return errno == ENXIO ? 0 : -VRX_ENOTSUP;  // ENXIO: nothing but a hole up to the end
        hole = lseek(fd, data, SEEK_HOLE);
        return hole < data ? -VRX_ENOTSUP : 1;
    });
    if (r > 0) {
        *start = static_cast<uint64_t>(data);
        *end = static_cast<uint64_t>(hole);
    }
    return r;
}

bool is_local_file(const ar_io_file *f)
{
    // A wrapper that kept some of our slots and replaced others is not ours.
    return f && f->preadv == f_preadv && f->pread == f_pread && f->sync == f_sync &&
           (!f->pwritev || f->pwritev == f_pwritev) && (!f->pwrite || f->pwrite == f_pwrite);
}

const char *file_type_words(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
    }
}

// What a storage file must not be, in words; null for what it may be.
static const char *special_file_kind(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) ? file_type_words(mode) : nullptr;
}

DirFd::~DirFd()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// The folder of an empty file just opened at place: the place's own, or,
// when the name is a symbolic link, the one the link leads into.
std::shared_ptr<Folder> folder_of(int fd, const FilePlace &place)
{
    struct stat st;
    if (fstatat(place.base ? place.base->fd : AT_FDCWD, place.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
        return place.folder;
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/')
        return place.folder;
    auto folder = std::make_shared<Folder>();
    const std::string at(buf, static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    folder->path = slash == 0 ? "/" : at.substr(0, slash);
    return folder;
}

// A file made unnamed in the folder of path (relative to dirfd) for an open
// with O_CREAT | O_EXCL: its descriptor; -EEXIST where path names anything
// (a dangling link too), as O_EXCL; -EOPNOTSUPP where the file system makes
// no such file or /proc, which links it, is not there: the open by name
// makes it then, and says what else is wrong.
int open_unnamed(int dirfd, const char *path, int flags, mode_t mode)
{
    struct stat st;
    if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return -EEXIST;
    if (errno != ENOENT || (flags & O_ACCMODE) == O_RDONLY || access("/proc/self/fd", X_OK) != 0)
        return -EOPNOTSUPP;
    const std::string_view name(path);
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(name.substr(0, slash));
    // O_EXCL would make it one that can never be linked.
    const int fl = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC | O_NONBLOCK)) | O_TMPFILE | O_CLOEXEC;
    int fd = openat(dirfd, folder.c_str(), fl, mode);
    if (fd < 0 && errno == EINVAL && (fl & O_DIRECT))
        fd = openat(dirfd, folder.c_str(), fl & ~O_DIRECT, mode);
    return fd < 0 ? -EOPNOTSUPP : fd;
}

}  // namespace

int sync_dir_fd(int fd, std::string_view shown)
{
    if (fsync(fd) == 0)
        return 0;
    const int e = errno;
    if (e != EINVAL && e != EOPNOTSUPP)  // EOPNOTSUPP is ENOTSUP here
        return -e;
    struct stat st {};
    (void)fstat(fd, &st);
    static std::mutex mu;
    static std::set<std::pair<dev_t, ino_t>> said;
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(mu);
        first = said.insert({st.st_dev, st.st_ino}).second;
    }
    if (first)
        vrx_log(1, "%.*s: its folder cannot be synced (%s): new entries there are as durable as the storage makes them",
                static_cast<int>(shown.size()), shown.data(), std::strerror(e));
    return 0;
}

// Opens path relative to dirfd (AT_FDCWD or a directory).  A file system
// that refuses O_DIRECT gets a buffered open instead.
int open_local_file_at(int dirfd, const char *path, int flags, int mode, std::string_view name, ar_io_file **out,
                       ar_error *err, bool storage_file, FilePlace *place)
{
    if (!path || !*path || !out)
        return fail(err, VRX_EINVAL, "open", path ? path : "", "no file name given");
    mode_t m = mode ? static_cast<mode_t>(mode) : 0644;
    const char *special = nullptr;
    std::shared_ptr<Folder> folder;  // of an empty file opened for writing at place
    bool unnamed = false;
    int fd = run_blocking(__vrx_thread_current(), [&] {
        if (place && (flags & O_CREAT) && (flags & O_EXCL)) {
            const int r = open_unnamed(dirfd, path, flags, m);
            if (r >= 0) {
                unnamed = true;
                return r;
            }
            if (r != -EOPNOTSUPP)
                return r;
        }
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
        // is taken off again once the file is known to be a storage file.
        int fl = flags | O_CLOEXEC | (storage_file ? O_NONBLOCK : 0);
        int r = openat(dirfd, path, fl, m);
        if (r < 0 && errno == EINVAL && (fl & O_DIRECT))
            r = openat(dirfd, path, fl & ~O_DIRECT, m);
        struct stat st;
        if (r < 0 && errno == ENXIO && storage_file && fstatat(dirfd, path, &st, 0) == 0 &&
            (special = special_file_kind(st.st_mode)) != nullptr)
            return -EINVAL;  // a socket cannot be opened at all
        if (r < 0)
            return neg_errno();
        int e = fstat(r, &st) != 0 ? neg_errno() : S_ISDIR(st.st_mode) ? -EISDIR : 0;
        if (!e && storage_file && (special = special_file_kind(st.st_mode)) != nullptr)
            e = -EINVAL;
        if (!e && storage_file && !(flags & O_NONBLOCK)) {
            int now = fcntl(r, F_GETFL);
            if (now < 0 || fcntl(r, F_SETFL, now & ~O_NONBLOCK) != 0)
                e = neg_errno();
        }
        if (e) {
            ::close(r);
            return e;
        }
        // An empty file, made now or by a writer that may have died before
        // syncing its folder, has an entry that may not be stable yet.
        if (place && writable(flags) && st.st_size == 0)
            folder = folder_of(r, *place);
        return r;
    });
    if (special)
        return fail(err, VRX_EINVAL, "open", name, "'%.*s' is %s, not an archive file", static_cast<int>(name.size()),
                    name.data(), special);
    if (fd < 0)
        return ar_io_convert_sys_err(fd, "open", std::string(name).c_str(), err);
    *out = local_file_from_fd(fd, flags, name);
    if (place && writable(flags)) {
        LocalFile *p = priv(*out);
        p->place = *place;
        p->unnamed = unnamed;
        if (unnamed)
            return 0;  // its entry is numbered when it is made, at its name
        const bool empty = folder != nullptr;
        p->place.folder = empty ? std::move(folder) : place->folder;
        if (empty)
            note_made(p);
    }
    return 0;
}

}  // namespace quillon

extern "C" int ar_io_open_local_file(const char *path, int flags, int mode, ar_io_file **out, ar_error *err)
{
    return quillon::open_local_file_at(AT_FDCWD, path, flags, mode, path ? path : "", out, err);
}

// LD_PRELOAD library of the power-cut sweep: counts every call that may
// change a file or folder entry under POWERCUT_ROOT, journals what each did
// (the bytes written included) and, at call POWERCUT_KILL_AT, kills the
// process before making it.  The journal is what sweep.py builds the kill and
// power-cut images from.
//
// Journal lines, in call order ("<call> <op> ..."; paths relative to the
// root, "." for the root itself; inodes by number):
//   N dir name ino     a new file made at dir/name (open with O_CREAT)
//   A ino              an unnamed file made (O_TMPFILE)
//   W ino off len pos  len bytes written at off; the bytes are at pos in the
//                      data file
//   T ino size         the file cut or grown to size
//   P ino off len      a hole punched
//   S ino              the file's data and size made stable
//   D dir              the folder's entries made stable
//   R dir name dir name flags   a rename (renameat2 flags)
//   L dir name ino     another name for a file
//   U dir name         a name removed
//   M dir name         a folder made
//   X dir name         a folder removed
//   E                  the call failed or changed nothing
//   K call             killed before that call
// Every call counted journals a line (a file renamed in from outside two:
// N, then W with its bytes).  Calls are made one at
// a time, so the journal order is the order the kernel saw them in.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

template <class Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct State {
    bool on = false;
    std::string root;  // real path, no trailing slash
    dev_t dev = 0;
    long kill_at = 0;
    long calls = 0;
    int log = -1, data = -1;
    off_t data_end = 0;
};

State &st();

// One call at a time; recursive, as a call journals through helpers that
// must not take it again in another order.
pthread_mutex_t g_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Inodes of regular files seen under the root: a lock-free, append-only set.
constexpr int kMaxInodes = 1 << 16;
std::atomic<ino_t> g_inodes[kMaxInodes];
std::atomic<int> g_inode_count{0};

bool tracked_ino(ino_t ino)
{
    const int n = g_inode_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_inodes[i].load(std::memory_order_relaxed) == ino)
            return true;
    return false;
}

void track_ino(ino_t ino)
{
    if (tracked_ino(ino))
        return;
    const int i = g_inode_count.load();
    if (i >= kMaxInodes)
        abort();
    g_inodes[i].store(ino, std::memory_order_relaxed);
    g_inode_count.store(i + 1, std::memory_order_release);
}

void raw_write(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len) {
        ssize_t n = syscall(SYS_write, fd, p, len);
        if (n <= 0)
            abort();  // a journal with a gap would model the wrong files
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void journal(const char *fmt, ...)
{
    char line[3 * PATH_MAX];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= static_cast<int>(sizeof line))
        abort();
    raw_write(st().log, line, static_cast<size_t>(n));
}

void scan(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat s;
        const std::string p = dir + "/" + e->d_name;
        if (lstat(p.c_str(), &s) != 0)
            continue;
        if (S_ISREG(s.st_mode))
            track_ino(s.st_ino);
        else if (S_ISDIR(s.st_mode))
            scan(p);
    }
    closedir(d);
}

State &st()
{
    static State s = [] {
        State v;
        const char *root = getenv("POWERCUT_ROOT");
        const char *jr = getenv("POWERCUT_JOURNAL");
        char buf[PATH_MAX];
        struct stat rs;
        if (!root || !jr || !realpath(root, buf) || stat(buf, &rs) != 0)
            return v;
        v.root = buf;
        v.dev = rs.st_dev;
        if (const char *k = getenv("POWERCUT_KILL_AT"))
            v.kill_at = atol(k);
        const int fl = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        v.log = static_cast<int>(syscall(SYS_openat, AT_FDCWD, (std::string(jr) + ".log").c_str(), fl, 0600));
        v.data = static_cast<int>(syscall(SYS_openat, AT_FDCWD, (std::string(jr) + ".dat").c_str(), fl, 0600));
        if (v.log < 0 || v.data < 0)
            abort();
        struct stat ds;
        v.data_end = fstat(v.data, &ds) == 0 ? ds.st_size : 0;
        v.on = true;
        return v;
    }();
    return s;
}

// Counts a call that may change what lies under the root; at the call
// asked for, the process dies before making it, as under kill -9.
long count_call(const char *what)
{
    State &s = st();
    const long n = ++s.calls;
    if (n == s.kill_at) {
        journal("%ld K %s\n", n, what);
        kill(getpid(), SIGKILL);
        for (;;)
            pause();
    }
    return n;
}

// The path of a folder relative to the root; false when it is outside.
bool rel_of(const char *real_dir, std::string *rel)
{
    const std::string &root = st().root;
    const size_t len = strlen(real_dir);
    if (len < root.size() || strncmp(real_dir, root.c_str(), root.size()) != 0)
        return false;
    if (len == root.size()) {
        *rel = ".";
        return true;
    }
    if (real_dir[root.size()] != '/')
        return false;
    *rel = real_dir + root.size() + 1;
    return true;
}

std::string fd_path(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A name as folder (relative to the root) and leaf: false when the folder
// is outside the root or the name has no leaf.
bool place_of(int dirfd, const char *path, std::string *dir, std::string *leaf)
{
    if (!st().on || !path || !*path)
        return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "" : p.substr(0, slash == 0 ? 1 : slash);
    *leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    if (leaf->empty() || *leaf == "." || *leaf == "..")
        return false;
    if (parent.empty() || parent[0] != '/') {
        std::string base;
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                return false;
            base = cwd;
        } else {
            base = fd_path(dirfd);
        }
        parent = parent.empty() ? base : base + "/" + parent;
    }
    char real_dir[PATH_MAX];
    return realpath(parent.c_str(), real_dir) && rel_of(real_dir, dir);
}

// The folder an O_TMPFILE open names, relative to the root.
bool folder_rel(int dirfd, const char *path, std::string *rel)
{
    std::string p = path && *path ? path : ".";
    if (p[0] != '/')
        p = (dirfd == AT_FDCWD ? std::string(".") : fd_path(dirfd)) + "/" + p;
    char real_dir[PATH_MAX];
    return st().on && realpath(p.c_str(), real_dir) && rel_of(real_dir, rel);
}

// The inode of a tracked regular file, or 0.
ino_t tracked(int fd)
{
    if (!st().on)
        return 0;
    struct stat s;
    if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_dev != st().dev || !tracked_ino(s.st_ino))
        return 0;
    return s.st_ino;
}

void journal_bytes(long n, ino_t ino, off_t off, const struct iovec *v, int count, size_t len)
{
    State &s = st();
    journal("%ld W %lu %lld %zu %lld\n", n, static_cast<unsigned long>(ino), static_cast<long long>(off), len,
            static_cast<long long>(s.data_end));
    for (int i = 0; i < count && len; i++) {
        const size_t part = v[i].iov_len < len ? v[i].iov_len : len;
        raw_write(s.data, v[i].iov_base, part);
        len -= part;
        s.data_end += static_cast<off_t>(part);
    }
}

struct Held {
    Held() { pthread_mutex_lock(&g_mu); }
    ~Held() { pthread_mutex_unlock(&g_mu); }
};

int do_open(int (*next)(int, const char *, int, ...), int dirfd, const char *path, int flags, mode_t mode)
{
    std::string dir, leaf;
    const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    const bool changes = tmpfile || (flags & (O_CREAT | O_TRUNC));
    if (!changes) {
        const int fd = next(dirfd, path, flags, mode);
        if (fd >= 0 && st().on && place_of(dirfd, path, &dir, &leaf)) {
            struct stat s;
            if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_dev == st().dev)
                track_ino(s.st_ino);
        }
        return fd;
    }
    // O_TMPFILE names the folder itself.
    if (tmpfile ? !folder_rel(dirfd, path, &dir) : !place_of(dirfd, path, &dir, &leaf))
        return next(dirfd, path, flags, mode);
    Held hold;
    const long n = count_call("open");
    struct stat before;
    const bool existed = !tmpfile && fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = next(dirfd, path, flags, mode);
    struct stat s;
    if (fd < 0 || fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        journal("%ld E\n", n);
        return fd;
    }
    track_ino(s.st_ino);
    if (tmpfile)
        journal("%ld A %lu\n", n, static_cast<unsigned long>(s.st_ino));
    else if (!existed)
        journal("%ld N %s %s %lu\n", n, dir.c_str(), leaf.c_str(), static_cast<unsigned long>(s.st_ino));
    else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
        journal("%ld T %lu 0\n", n, static_cast<unsigned long>(s.st_ino));
    else
        journal("%ld E\n", n);  // opened as it was
    return fd;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

int open_via_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    static auto next = real<int (*)(int, const char *, int, ...)>("openat");
    return do_open(next, dirfd, path, flags, mode);
}

// A file renamed into the root from outside: a new file at its name, with
// its bytes as they are (none of them stable yet).
void came_in(long n, int nd, const char *np, const std::string &dir, const std::string &leaf, const struct stat &s)
{
    track_ino(s.st_ino);
    journal("%ld N %s %s %lu\n", n, dir.c_str(), leaf.c_str(), static_cast<unsigned long>(s.st_ino));
    const int fd = openat(nd, np, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::string bytes(static_cast<size_t>(s.st_size), '\0');
    if (fd < 0 || pread(fd, bytes.data(), bytes.size(), 0) != s.st_size)
        abort();
    close(fd);
    const iovec v{bytes.data(), bytes.size()};
    journal_bytes(n, s.st_ino, 0, &v, 1, bytes.size());
}

int do_rename(int od, const char *op, int nd, const char *np, unsigned flags)
{
    static auto next = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    std::string d1, l1, d2, l2;
    const bool a = place_of(od, op, &d1, &l1), b = place_of(nd, np, &d2, &l2);
    if (!a && !b)
        return next(od, op, nd, np, flags);
    Held hold;
    const long n = count_call("rename");
    const int r = next(od, op, nd, np, flags);
    struct stat s;
    if (r != 0)
        journal("%ld E\n", n);
    else if (a && b)
        journal("%ld R %s %s %s %s %u\n", n, d1.c_str(), l1.c_str(), d2.c_str(), l2.c_str(), flags);
    else if (a)  // out of the root: a name removed
        journal("%ld U %s %s\n", n, d1.c_str(), l1.c_str());
    else if (fstatat(nd, np, &s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.st_mode))
        abort();  // only files come in
    else
        came_in(n, nd, np, d2, l2, s);
    return r;
}

// A call on one name under the root, journaled as "<call> <op> dir name".
template <class Call>
int name_call(int dirfd, const char *path, const char *what, char op, Call call)
{
    std::string d, l;
    if (!place_of(dirfd, path, &d, &l))
        return call();
    Held hold;
    const long n = count_call(what);
    const int r = call();
    if (r == 0)
        journal("%ld %c %s %s\n", n, op, d.c_str(), l.c_str());
    else
        journal("%ld E\n", n);
    return r;
}

int do_unlink(int dirfd, const char *path, int flags)
{
    static auto next = real<int (*)(int, const char *, int)>("unlinkat");
    return name_call(dirfd, path, "unlink", (flags & AT_REMOVEDIR) ? 'X' : 'U',
                     [&] { return next(dirfd, path, flags); });
}

int do_mkdir(int dirfd, const char *path, mode_t mode)
{
    static auto next = real<int (*)(int, const char *, mode_t)>("mkdirat");
    return name_call(dirfd, path, "mkdir", 'M', [&] { return next(dirfd, path, mode); });
}

int do_sync(int (*next)(int), int fd, const char *what)
{
    if (!st().on)
        return next(fd);
    struct stat s;
    if (fstat(fd, &s) != 0 || s.st_dev != st().dev)
        return next(fd);
    std::string dir;
    if (S_ISDIR(s.st_mode)) {
        if (!rel_of(fd_path(fd).c_str(), &dir))
            return next(fd);
    } else if (!S_ISREG(s.st_mode) || !tracked_ino(s.st_ino)) {
        return next(fd);
    }
    Held hold;
    const long n = count_call(what);
    const int r = next(fd);
    if (r == 0 && S_ISDIR(s.st_mode))
        journal("%ld D %s\n", n, dir.c_str());
    else if (r == 0)
        journal("%ld S %lu\n", n, static_cast<unsigned long>(s.st_ino));
    else
        journal("%ld E\n", n);
    return r;
}

// A write through call (the real function the program called): journaled
// with the bytes it moved when its file is tracked.  off < 0: at the file's
// own position.
template <class Call>
ssize_t do_write(int fd, const struct iovec *v, int count, off_t off, Call call)
{
    const ino_t ino = tracked(fd);
    if (!ino)
        return call();
    Held hold;
    const long n = count_call("write");
    if (off < 0) {
        const int fl = fcntl(fd, F_GETFL);
        struct stat s;
        off = (fl >= 0 && (fl & O_APPEND) && fstat(fd, &s) == 0) ? s.st_size : lseek(fd, 0, SEEK_CUR);
    }
    const ssize_t r = call();
    if (r > 0)
        journal_bytes(n, ino, off, v, count, static_cast<size_t>(r));
    else
        journal("%ld E\n", n);
    return r;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_via_openat(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_via_openat(dirfd, path, flags, mode);
}
// The 64-bit names are the same calls on this platform.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
int __open_2(const char *path, int flags) { return open_via_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return open_via_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char *path, int flags) { return open_via_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char *path, int flags) { return open_via_openat(dirfd, path, flags, 0); }
int creat(const char *path, mode_t mode)
{
    return open_via_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char *path, mode_t mode) { return creat(path, mode); }

ssize_t write(int fd, const void *buf, size_t len)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    const iovec v{const_cast<void *>(buf), len};
    return do_write(fd, &v, 1, -1, [&] { return next(fd, buf, len); });
}
ssize_t writev(int fd, const struct iovec *v, int count)
{
    static auto next = real<ssize_t (*)(int, const struct iovec *, int)>("writev");
    return do_write(fd, v, count, -1, [&] { return next(fd, v, count); });
}
ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    const iovec v{const_cast<void *>(buf), len};
    return do_write(fd, &v, 1, off, [&] { return next(fd, buf, len, off); });
}
ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off) { return pwrite(fd, buf, len, off); }
ssize_t pwritev(int fd, const struct iovec *v, int count, off_t off)
{
    static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
    return do_write(fd, v, count, off, [&] { return next(fd, v, count, off); });
}
ssize_t pwritev64(int fd, const struct iovec *v, int count, off_t off) { return pwritev(fd, v, count, off); }
ssize_t pwritev2(int fd, const struct iovec *v, int count, off_t off, int flags)
{
    static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t, int)>("pwritev2");
    return do_write(fd, v, count, off, [&] { return next(fd, v, count, off, flags); });
}
ssize_t pwritev64v2(int fd, const struct iovec *v, int count, off_t off, int flags)
{
    return pwritev2(fd, v, count, off, flags);
}

ssize_t copy_file_range(int in, loff_t *in_off, int out, loff_t *out_off, size_t len, unsigned flags)
{
    static auto next = real<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>("copy_file_range");
    const ino_t ino = tracked(out);
    if (!ino)
        return next(in, in_off, out, out_off, len, flags);
    Held hold;
    const long n = count_call("copy_file_range");
    const off_t at = out_off ? *out_off : lseek(out, 0, SEEK_CUR);
    const ssize_t r = next(in, in_off, out, out_off, len, flags);
    if (r > 0) {
        // The bytes as they now lie in the file, read back for the journal.
        std::string bytes(static_cast<size_t>(r), '\0');
        if (pread(out, bytes.data(), bytes.size(), at) != r)
            abort();
        const iovec v{bytes.data(), bytes.size()};
        journal_bytes(n, ino, at, &v, 1, bytes.size());
    } else {
        journal("%ld E\n", n);
    }
    return r;
}

int ftruncate(int fd, off_t size)
{
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    const ino_t ino = tracked(fd);
    if (!ino)
        return next(fd, size);
    Held hold;
    const long n = count_call("ftruncate");
    const int r = next(fd, size);
    journal(r == 0 ? "%ld T %lu %lld\n" : "%ld E\n", n, static_cast<unsigned long>(ino),
            static_cast<long long>(size));
    return r;
}
int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

int fallocate(int fd, int mode, off_t off, off_t len)
{
    static auto next = real<int (*)(int, int, off_t, off_t)>("fallocate");
    const ino_t ino = tracked(fd);
    if (!ino)
        return next(fd, mode, off, len);
    Held hold;
    const long n = count_call("fallocate");
    struct stat s;
    const off_t size = fstat(fd, &s) == 0 ? s.st_size : 0;
    const int r = next(fd, mode, off, len);
    if (r != 0) {
        journal("%ld E\n", n);
        return r;
    }
    if (mode & FALLOC_FL_PUNCH_HOLE)
        journal("%ld P %lu %lld %lld\n", n, static_cast<unsigned long>(ino), static_cast<long long>(off),
                static_cast<long long>(len));
    else if (!(mode & FALLOC_FL_KEEP_SIZE) && off + len > size)
        journal("%ld T %lu %lld\n", n, static_cast<unsigned long>(ino), static_cast<long long>(off + len));
    else
        journal("%ld E\n", n);  // space only: nothing a reader sees
    return r;
}
int fallocate64(int fd, int mode, off_t off, off_t len) { return fallocate(fd, mode, off, len); }

int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    return do_sync(next, fd, "fsync");
}
int fdatasync(int fd)
{
    static auto next = real<int (*)(int)>("fdatasync");
    return do_sync(next, fd, "fdatasync");
}

int rename(const char *from, const char *to) { return do_rename(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int od, const char *from, int nd, const char *to) { return do_rename(od, from, nd, to, 0); }
int renameat2(int od, const char *from, int nd, const char *to, unsigned flags)
{
    return do_rename(od, from, nd, to, flags);
}

int linkat(int od, const char *from, int nd, const char *to, int flags)
{
    static auto next = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    std::string d, l;
    if (!place_of(nd, to, &d, &l))
        return next(od, from, nd, to, flags);
    Held hold;
    const long n = count_call("link");
    const int r = next(od, from, nd, to, flags);
    struct stat s;
    if (r == 0 && fstatat(nd, to, &s, AT_SYMLINK_NOFOLLOW) == 0) {
        track_ino(s.st_ino);
        journal("%ld L %s %s %lu\n", n, d.c_str(), l.c_str(), static_cast<unsigned long>(s.st_ino));
    } else {
        journal("%ld E\n", n);
    }
    return r;
}
int link(const char *from, const char *to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char *path, int flags) { return do_unlink(dirfd, path, flags); }
int unlink(const char *path) { return do_unlink(AT_FDCWD, path, 0); }
int rmdir(const char *path) { return do_unlink(AT_FDCWD, path, AT_REMOVEDIR); }
int mkdirat(int dirfd, const char *path, mode_t mode) { return do_mkdir(dirfd, path, mode); }
int mkdir(const char *path, mode_t mode) { return do_mkdir(AT_FDCWD, path, mode); }

}  // extern "C"

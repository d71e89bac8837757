// Leveled log: user-facing levels go to the terminal, everything shown also
// goes to the log file, which rotates by size.
#include "vrx_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int __vrx_log_level = 2;

namespace {

struct LogState {
    std::mutex mu;
    std::string rotate_path;  // where the log file is; empty: never rotated
    int fd = -1;
    uint64_t size = 0;
    unsigned rotate_files = 0;
    uint64_t rotate_size = 0;
    vrx_log_rotate_check rotate_check = nullptr;
    bool rotation_refused = false;  // since the last rotation made: warned once
    std::string version;
};

LogState &state()
{
    static LogState *s = new LogState;  // outlives static destructors of other objects
    return *s;
}

const char *level_tag(int level)
{
    switch (level) {
    case 0: return "E";
    case 1: return "W";
    case 2: return "I";
    case VRX_LOG_USER_ERR: return "U";
    case VRX_LOG_USER_OUT: return "O";
    default: return "D";
    }
}

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

// Opens the log the user named, links followed: a regular file (made 0600
// when new), or a character device or FIFO such as a terminal or a pipe,
// which are written as they are and never rotated. rotate_path is set to
// where a regular file really is, so that its rotation renames the file and
// keeps a link that leads to it; it stays empty for the others, and for a
// file whose name cannot be told (a link that changed meanwhile).
// -1 with errno set on failure: ENXIO for a FIFO with no reader (it is not
// waited for) and for a socket, EISDIR for a directory, EINVAL for any
// other kind of file.
int open_log(const std::string &path, std::string &rotate_path)
{
    rotate_path.clear();
    // A file of a refused kind is never opened: opening a device for
    // writing may act on it.  What opened is judged again, as the name may
    // have changed in between.
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        if (int rc = vrx_log_file_kind_check(st.st_mode)) {
            errno = -rc;
            return -1;
        }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    int err = fstat(fd, &st) != 0 ? errno : -vrx_log_file_kind_check(st.st_mode);
    if (err == 0 && S_ISREG(st.st_mode)) {
        std::string where = path;
        struct stat lst;
        if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            char *real = realpath(path.c_str(), nullptr);
            where = real ? real : "";
            free(real);
        }
        if (!where.empty() && lstat(where.c_str(), &lst) == 0 && lst.st_dev == st.st_dev && lst.st_ino == st.st_ino)
            rotate_path = std::move(where);
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);  // writes block again
    return fd;
}

// A line as the file gets it: time, thread, level tag, text.
std::string line_of(int level, const char *msg, size_t len)
{
    char prefix[80];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    size_t n = strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S", &tm);
    n += size_t(snprintf(prefix + n, sizeof prefix - n, ".%03ld [%d] %s: ", ts.tv_nsec / 1000000L, int(gettid()),
                         level_tag(level)));
    std::string line(prefix, n);
    line.append(msg, len);
    line.push_back('\n');
    return line;
}

// The new file after a rotation: a private regular file, never reached
// through a link or a device that someone put there in between.
int reopen_rotated(int dirfd, const std::string &name)
{
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    if (fd >= 0)
        fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

// Caller holds the lock: a line of the log's own, into the file alone.
void note_in_file(LogState &s, const std::string &text)
{
    const std::string line = line_of(1, text.data(), text.size());
    write_all(s.fd, line.data(), line.size());
    s.size += line.size();
}

// Caller holds the lock.  path.N-1 -> path.N ... path -> path.1; the oldest
// falls off the end.  Only a regular file that is still the one written is
// renamed: a device or FIFO, or a file that something else took the place
// of, is written on as it is.  The renames are made in the folder held
// open, where the file was found and the names judged, so that a folder
// swapped meanwhile cannot send them elsewhere.  A name the check refuses,
// the log's own among them, leaves the log as it is.
void rotate(LogState &s)
{
    if (s.fd < 0 || s.rotate_path.empty() || s.rotate_files == 0 || s.rotate_size == 0 || s.size < s.rotate_size)
        return;
    s.size = 0;  // whatever comes of it, looked at again after another rotation size
    const size_t slash = s.rotate_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : s.rotate_path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? s.rotate_path : s.rotate_path.substr(slash + 1);
    const int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat open_st, path_st;
    if (dirfd < 0 || fstat(s.fd, &open_st) != 0 || fstatat(dirfd, leaf.c_str(), &path_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(path_st.st_mode) || path_st.st_dev != open_st.st_dev || path_st.st_ino != open_st.st_ino) {
        if (dirfd >= 0)
            close(dirfd);
        return;
    }
    // The log's own name first, where the rotation makes a new file, then
    // each name it renames onto.
    for (unsigned i = 0; s.rotate_check && i <= s.rotate_files; i++) {
        const std::string suffix = i ? "." + std::to_string(i) : "", name = s.rotate_path + suffix;
        char why[512] = "";
        if (s.rotate_check(dirfd, (leaf + suffix).c_str(), name.c_str(), why, sizeof why) == 0)
            continue;
        close(dirfd);
        if (!s.rotation_refused)
            note_in_file(s, (i ? "log rotation onto '" + name + "' refused: "
                               : "log rotation refused: a new log at '" + name + "': ") +
                                (why[0] ? why : "refused") + "; the log goes on unrotated");
        s.rotation_refused = true;
        return;
    }
    s.rotation_refused = false;
    close(s.fd);
    s.fd = -1;
    for (unsigned i = s.rotate_files; i > 1; i--) {
        std::string from = leaf + "." + std::to_string(i - 1);
        std::string to = leaf + "." + std::to_string(i);
        renameat(dirfd, from.c_str(), dirfd, to.c_str());
    }
    std::string first = leaf + ".1";
    renameat(dirfd, leaf.c_str(), dirfd, first.c_str());
    s.fd = reopen_rotated(dirfd, leaf);
    close(dirfd);
}

void emit(int level, const char *msg, size_t len)
{
    bool user = level == VRX_LOG_USER_ERR || level == VRX_LOG_USER_OUT;
    if (!user && level > __vrx_log_level)
        return;
    while (len > 0 && msg[len - 1] == '\n')
        len--;

    LogState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.fd >= 0) {
        const std::string line = line_of(level, msg, len);
        write_all(s.fd, line.data(), line.size());
        s.size += line.size();
        rotate(s);
        if (!user)
            return;
    }
    FILE *out = level == VRX_LOG_USER_OUT ? stdout : stderr;
    flockfile(out);
    // Standard error is unbuffered: a line with its end in one piece is one
    // write instead of two.
    char line[512];
    if (len < sizeof line) {
        std::memcpy(line, msg, len);
        line[len] = '\n';
        fwrite_unlocked(line, 1, len + 1, out);
    } else {
        fwrite_unlocked(msg, 1, len, out);
        fputc_unlocked('\n', out);
    }
    funlockfile(out);
    fflush(out);
}

}  // namespace

extern "C" void vrx_vlog(int level, const char *fmt, va_list ap)
{
    bool user = level == VRX_LOG_USER_ERR || level == VRX_LOG_USER_OUT;
    if (!user && level > __vrx_log_level)
        return;
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return;
    if (size_t(n) < sizeof small) {
        emit(level, small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    emit(level, big.data(), size_t(n));
}

extern "C" void vrx_log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vrx_vlog(level, fmt, ap);
    va_end(ap);
}

extern "C" void vrx_trace(int level, const char *tag, const char *fmt, ...)
{
    if (level > __vrx_log_level)
        return;
    va_list ap;
    va_start(ap, fmt);
    char *body = vrx_vasprintf(fmt, ap);
    va_end(ap);
    vrx_log(level, "%s: %s", tag, body);
    vrx_free(body);
}

extern "C" void vrx_log_syserror(int level, int errnum, const char *text)
{
    char buf[128];
    const char *msg = strerror_r(errnum, buf, sizeof buf);
    vrx_log(level, "%s: %s (errno %d)", text, msg, errnum);
}

extern "C" int vrx_log_file_kind_check(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFIFO: return 0;
    case S_IFSOCK: return -ENXIO;
    case S_IFDIR: return -EISDIR;
    default: return -EINVAL;
    }
}

extern "C" int vrx_set_logfile(const char *path)
{
    if (!path || !*path)
        return -EINVAL;
    LogState &s = state();
    std::string rotate_path;
    int fd = open_log(path, rotate_path);
    if (fd < 0)
        return -errno;
    struct stat st;
    uint64_t size = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.fd >= 0)
            close(s.fd);
        s.fd = fd;
        s.rotate_path = std::move(rotate_path);
        s.size = size;
        s.rotation_refused = false;
    }
    if (!s.version.empty())
        vrx_log(0, "log opened, version %s", s.version.c_str());
    return 0;
}

extern "C" void vrx_set_logrotate_filenum(unsigned n)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.rotate_files = n;
}

extern "C" void vrx_set_logrotate_size(uint64_t bytes)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.rotate_size = bytes;
}

extern "C" void vrx_set_logrotate_check(vrx_log_rotate_check check)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.rotate_check = check;
}

extern "C" void vrx_log_version_register(const char *version)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.version = version ? version : "";
}

extern "C" void vrx_log_terminate(void)
{
    fflush(stdout);
    fflush(stderr);
    LogState &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.fd >= 0) {
        fsync(s.fd);
        close(s.fd);
        s.fd = -1;
    }
    s.rotate_path.clear();
    s.size = 0;
}

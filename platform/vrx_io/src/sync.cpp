// Blocking helpers for worker threads, and statvfs without stalling the loop.
#include "runtime.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vrx_rt {

// Wraps blocking POSIX calls and reports failure as a negative code instead of through errno. The
// static _sys functions give a negated errno, which the exported functions pass through to_vrx for
// their callers. Reads and writes block the calling thread, while the statvfs pair goes through
// on_worker to keep the loop free.
__attribute__((noinline)) int last_errno() { return errno; }
// Out of line, like last_errno: the address of errno is worked out anew in each call, so code that
// has moved to another thread does not reach the old thread's.
__attribute__((noinline)) void set_errno(int e) { errno = e; }

}  // namespace vrx_rt

static ssize_t vrx_sync_sread_sys(int fd, void *buf, size_t len)
{
    return vrx_rt::read_loop(buf, len, false, [fd](char *dst, size_t room, size_t) {
        return vrx_rt::sys_result(read(fd, dst, room));
    });
}

static ssize_t vrx_sync_swrite_sys(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // write may take part of the buffer: with len 10 and 4 taken, the next round sends 6 bytes
        // from offset 4.
        ssize_t n = write(fd, static_cast<const char *>(buf) + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

extern "C" int vrx_sync_mkdir(const char *path, mode_t mode)
{
    if (mkdir(path, mode) == 0)
        return 0;
    // An existing directory has its own code here, apart from an exclusive
    // create's "exists".
    if (errno == EEXIST)
        return -VRX_EEXISTS;
    return int(vrx_rt::to_vrx(-errno));
}

extern "C" int vrx_stdin_fd(void) { return STDIN_FILENO; }
extern "C" int vrx_stdout_fd(void) { return STDOUT_FILENO; }

static int vrx_co_statvfs_sys(const char *path, struct statvfs *r)
{
    // errno belongs to the thread that made the call, so it is read inside the closure, on the
    // worker.
    return vrx_rt::on_worker([&] { return statvfs(path, r) == 0 ? 0 : -vrx_rt::last_errno(); });
}

static int vrx_co_fstatvfs_sys(int fd, struct statvfs *r)
{
    return vrx_rt::on_worker([&] { return fstatvfs(fd, r) == 0 ? 0 : -vrx_rt::last_errno(); });
}

extern "C" ssize_t vrx_sync_sread(int fd, void *buf, size_t len)
{
    return ssize_t(vrx_rt::to_vrx(vrx_sync_sread_sys(fd, buf, len)));
}

extern "C" ssize_t vrx_sync_swrite(int fd, const void *buf, size_t len)
{
    return ssize_t(vrx_rt::to_vrx(vrx_sync_swrite_sys(fd, buf, len)));
}

extern "C" int vrx_co_statvfs(const char *path, struct statvfs *r)
{
    return int(vrx_rt::to_vrx(vrx_co_statvfs_sys(path, r)));
}

extern "C" int vrx_co_fstatvfs(int fd, struct statvfs *r)
{
    return int(vrx_rt::to_vrx(vrx_co_fstatvfs_sys(fd, r)));
}

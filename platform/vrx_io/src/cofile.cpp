// Coroutine files: regular files do their blocking calls on a worker thread;
// pipes, ttys and sockets wait for readiness in the loop.
#include "runtime.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Puts files, streams and tool-supplied records behind one set of calls; reads and closes branch
// on the record's kind. Regular files run positioned calls through on_worker, streams wait for
// readiness and then read in place, and tool records go to their own ops. The _sys functions
// return a result or a negative errno, which the exported wrappers convert exactly once with
// to_vrx. A record made here owns its descriptor until vrx_co_file_close, which closes it and
// frees the record.
constexpr uint32_t kKindTool = 0;
constexpr uint32_t kKindRegular = 1;
constexpr uint32_t kKindStream = 2;

vrx_co_file *new_file(int fd, uint32_t kind)
{
    auto *f = static_cast<vrx_co_file *>(vrx_zmalloc(sizeof(vrx_co_file)));
    f->fd = fd;
    f->kind = kind;
    return f;
}

using vrx_rt::sys_result;

ssize_t regular_read(vrx_co_file *f, void *buf, size_t len, uint64_t off, bool partial)
{
    return vrx_rt::on_worker([&] {
        return vrx_rt::read_loop(buf, len, partial, [&](char *dst, size_t room, size_t done) {
            // done moves the offset past bytes already read: off 100 with 40 bytes in asks for 140
            // next.
            return sys_result(pread(f->fd, dst, room, off_t(off + done)));
        });
    });
}

// Waits for input without blocking the loop; the descriptor's flags stay as
// they are (a terminal is shared with the shell).
int wait_readable(int fd)
{
    if (!vrx_rt::loop_coroutine())
        return 0;  // a worker or plain thread may block in read
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only checks and returns at once. It also settles descriptors that epoll
    // refuses, such as a regular file redirected to a stream, since poll reports those as ready.
    if (poll(&p, 1, 0) > 0)
        return 0;
    int r = vrx_rt::wait_fd(fd, EPOLLIN, true);
    if (r == -VRX_PRIM_CANCELED)
        return -ECANCELED;
    if (r == -VRX_PRIM_TIMEDOUT)
        return -ETIMEDOUT;
    return r;
}

ssize_t stream_read(vrx_co_file *f, void *buf, size_t len, bool partial)
{
    return vrx_rt::read_loop(buf, len, partial, [f](char *dst, size_t room, size_t) -> ssize_t {
        for (;;) {
            if (int w = wait_readable(f->fd); w < 0)
                return w;
            ssize_t n = sys_result(read(f->fd, dst, room));
            if (n != -EAGAIN)  // another reader may have taken the input
                return n;
        }
    });
}

ssize_t tool_read(vrx_co_file *f, void *buf, size_t len)
{
    if (!f->ops.read)
        return -EBADF;
    // A tool's read may migrate: its errno can stay on the worker thread.
    vrx_rt::set_errno(0);
    ssize_t n = f->ops.read(f, buf, len);
    if (n < 0) {
        // errno was cleared before the call, so zero here means the tool gave no reason and -EIO
        // stands in.
        int e = vrx_rt::last_errno();
        return e ? -e : -EIO;
    }
    return n;
}

}  // namespace

static int vrx_co_file_open_sys(const char *path, int flags, int mode, vrx_co_file **out)
{
    if (!path || !out) {
        vrx_rt::set_errno(EINVAL);
        return -EINVAL;
    }
    // O_CLOEXEC is forced whatever the caller's flags, so the descriptor does not leak into
    // executed programs; *out stays untouched if the open fails.
    int r = int(vrx_rt::on_worker([&] { return sys_result(open(path, flags | O_CLOEXEC, mode)); }));
    if (r < 0) {
        vrx_rt::set_errno(-r);  // callers report errno too
        return r;
    }
    *out = new_file(r, kKindRegular);
    return 0;
}

// Takes over fd: vrx_co_file_close will close it. A negative fd yields null and no record is
// allocated.
extern "C" vrx_co_file *vrx_co_file_alloc_socket(int fd)
{
    if (fd < 0)
        return nullptr;
    return new_file(fd, kKindStream);
}

static ssize_t vrx_co_file_read_sys(vrx_co_file *f, void *buf, size_t len, uint64_t off)
{
    switch (f->kind) {
    case kKindRegular:
        return regular_read(f, buf, len, off, false);
    case kKindStream:
        return stream_read(f, buf, len, false);
    default:
        return tool_read(f, buf, len);
    }
}

static ssize_t vrx_co_file_read_ex_sys(vrx_co_file *f, void *buf, size_t len, int partial)
{
    ssize_t n;
    switch (f->kind) {
    case kKindRegular:
        n = regular_read(f, buf, len, f->pos, partial != 0);
        break;
    case kKindStream:
        n = stream_read(f, buf, len, partial != 0);
        break;
    default:
        n = tool_read(f, buf, len);
        break;
    }
    // Only bytes delivered advance pos, so end of file or an error leaves the next read at the
    // same place; vrx_co_file_read never touches pos.
    if (n > 0)
        f->pos += uint64_t(n);
    return n;
}

static ssize_t vrx_co_file_write_sys(vrx_co_file *f, const void *buf, size_t len, uint64_t off)
{
    bool positioned = f->kind == kKindRegular;
    return vrx_rt::on_worker([&]() -> ssize_t {
        size_t done = 0;
        while (done < len) {
            const char *p = static_cast<const char *>(buf) + done;
            // A short write resumes where it stopped: off 4096 and len 1000 with 600 written
            // continues with 400 bytes at 4696. Kinds other than regular ignore off.
            ssize_t n = positioned ? pwrite(f->fd, p, len - done, off_t(off + done)) : write(f->fd, p, len - done);
            if (n < 0) {
                int e = vrx_rt::last_errno();
                if (e == EINTR)
                    continue;
                return -e;
            }
            done += size_t(n);
        }
        return ssize_t(done);
    });
}

static int vrx_co_file_fstat_sys(vrx_co_file *f, struct stat *st)
{
    return int(vrx_rt::on_worker([&] { return sys_result(fstat(f->fd, st)); }));
}

extern "C" int64_t vrx_co_file_getfsize(vrx_co_file *f)
{
    struct stat st;
    int r = vrx_co_file_fstat(f, &st);
    // r already went through to_vrx inside vrx_co_file_fstat, so it must not be converted again.
    return r < 0 ? r : int64_t(st.st_size);
}

static int vrx_co_file_ftruncate_sys(vrx_co_file *f, uint64_t size)
{
    // off_t is signed, and a larger size could turn negative in the cast below.
    if (size > uint64_t(INT64_MAX))
        return -EINVAL;
    return int(vrx_rt::on_worker([&] { return sys_result(ftruncate(f->fd, off_t(size))); }));
}

extern "C" int vrx_co_file_close(vrx_co_file *f)
{
    if (!f)
        return 0;
    if (f->kind == kKindTool) {
        if (f->ops.close)
            return f->ops.close(f);  // the tool's close frees its record
        vrx_free(f);
        return 0;
    }
    int r = 0;
    if (f->kind == kKindRegular)
        r = int(vrx_rt::on_worker([&] { return sys_result(close(f->fd)); }));
    else
        r = int(sys_result(close(f->fd)));
    // The record goes even when close failed, so f must not be used or closed again after any
    // return.
    vrx_free(f);
    return int(vrx_rt::to_vrx(r));
}

extern "C" int vrx_co_file_open(const char *path, int flags, int mode, vrx_co_file **out)
{
    return int(vrx_rt::to_vrx(vrx_co_file_open_sys(path, flags, mode, out)));
}

extern "C" ssize_t vrx_co_file_read(vrx_co_file *f, void *buf, size_t len, uint64_t off)
{
    return ssize_t(vrx_rt::to_vrx(vrx_co_file_read_sys(f, buf, len, off)));
}

extern "C" ssize_t vrx_co_file_read_ex(vrx_co_file *f, void *buf, size_t len, int partial)
{
    return ssize_t(vrx_rt::to_vrx(vrx_co_file_read_ex_sys(f, buf, len, partial)));
}

extern "C" ssize_t vrx_co_file_write(vrx_co_file *f, const void *buf, size_t len, uint64_t off)
{
    return ssize_t(vrx_rt::to_vrx(vrx_co_file_write_sys(f, buf, len, off)));
}

extern "C" int vrx_co_file_fstat(vrx_co_file *f, struct stat *st)
{
    return int(vrx_rt::to_vrx(vrx_co_file_fstat_sys(f, st)));
}

extern "C" int vrx_co_file_ftruncate(vrx_co_file *f, uint64_t size)
{
    return int(vrx_rt::to_vrx(vrx_co_file_ftruncate_sys(f, size)));
}

// Internal interface between the scheduler and the I/O helpers.
#pragma once

#include "vrx_io.h"

#include <cerrno>
#include <cstdint>
#include <sys/types.h>

namespace vrx_rt {

// The calling coroutine if it runs on its loop thread, else NULL.
vrx_co *loop_coroutine();
// Wait until fd is ready for events (EPOLLIN / EPOLLOUT) without blocking
// the loop: 0, or -125 / -110 when cancellable and the context ends it.
int wait_fd(int fd, uint32_t events, bool cancellable);

// errno is per thread and glibc lets the compiler keep its address across
// calls, so code around a migration reads and sets it only through these
// out-of-line helpers.
int last_errno();
void set_errno(int e);

// Result of a system call: the value, or -errno.
inline ssize_t sys_result(ssize_t r) { return r < 0 ? -last_errno() : r; }
// Exported calls answer in the runtime's codes; errno keeps the system's
// number for callers that report it.
inline ssize_t to_vrx(ssize_t r)
{
    if (r >= 0)
        return r;
    set_errno(int(-r));
    return -ssize_t(vrx_errno_to_err(int(-r)));
}

// Reads until len bytes, the end of input, or with partial the first bytes.
// once(dst, room, done) reads once, giving bytes, 0 at the end or -errno; an
// error after some bytes ends the read with those bytes.
template <typename Once>
ssize_t read_loop(void *buf, size_t len, bool partial, Once once)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = once(static_cast<char *>(buf) + done, len - done, done);
        if (n == -EINTR)
            continue;
        if (n < 0)
            return done ? ssize_t(done) : n;
        if (n == 0)
            break;
        done += size_t(n);
        if (partial)
            break;
    }
    return ssize_t(done);
}

// Runs fn on a worker of the current thread's pool when called from a loop
// coroutine, else directly: blocking system calls never stall the loop.
template <typename F>
auto on_worker(F &&fn) -> decltype(fn())
{
    bool moved = loop_coroutine() != nullptr && vrx_co_migrate_to_thread(nullptr) == 0;
    auto r = fn();
    if (moved)
        vrx_co_migrate_from_thread();
    return r;
}

}  // namespace vrx_rt

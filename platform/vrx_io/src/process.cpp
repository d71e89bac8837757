// Processes: a loop thread with its worker pool, started, stopped and torn
// down, and plain threads that go on as one of its coroutines for a while.
#include "scheduler.hpp"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

using namespace vrx_rt;

extern "C" int vrx_process_init_(vrx_process *p)
{
    if (!p)
        return -VRX_EINVAL;
    auto *L = new Loop;
    L->proc = p;
    L->self.loop = L;
    L->self.rec.pool = reinterpret_cast<vrx_job_pool *>(&L->pool);
    L->self.rec.process = p;
    L->self.rec.is_loop = 1;
    L->self.rec.impl = &L->self;
    L->pool.loop = L;
    L->pool.max = p->workers ? p->workers : 8;
    sigemptyset(&L->sigmask);
    L->epfd = epoll_create1(EPOLL_CLOEXEC);
    L->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    L->sigfd = signalfd(-1, &L->sigmask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (L->epfd < 0 || L->evfd < 0 || L->sigfd < 0) {
        int e = errno;
        for (int fd : {L->epfd, L->evfd, L->sigfd})
            if (fd >= 0)
                close(fd);
        delete L;
        return -vrx_errno_to_err(e);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &L->evfd;
    epoll_ctl(L->epfd, EPOLL_CTL_ADD, L->evfd, &ev);
    ev.data.ptr = &L->sigfd;
    epoll_ctl(L->epfd, EPOLL_CTL_ADD, L->sigfd, &ev);
    p->impl = L;
    return 0;
}

namespace {

// Loop and worker threads never take asynchronous signals: they stay
// pending for the loop's signalfd.
struct SignalsBlocked {
    sigset_t old;
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
            sigdelset(&all, s);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

extern "C" int vrx_process_start(vrx_process *p, const char *name)
{
    if (!p || !p->impl)
        return -VRX_EINVAL;
    auto *L = static_cast<Loop *>(p->impl);
    if (L->running.exchange(true))
        return -VRX_EBUSY;
    L->name = name ? name : "eventloop";
    if (p->workers)
        L->pool.max = p->workers;
    try {
        SignalsBlocked blocked;  // the new thread inherits the mask
        L->thread = std::thread(loop_main, L);
    } catch (const std::system_error &) {
        L->running = false;
        return -VRX_EAGAIN;
    }
    std::lock_guard<std::mutex> lk(g_default_mu);
    g_default_loop = L;
    return 0;
}

extern "C" void vrx_process_terminate(vrx_process *p)
{
    if (!p || !p->impl)
        return;
    auto *L = static_cast<Loop *>(p->impl);
    post(L, [&] { L->stop = true; });
    wake_eventfd(L);
}

extern "C" void vrx_process_wait(vrx_process *p)
{
    if (!p || !p->impl)
        return;
    auto *L = static_cast<Loop *>(p->impl);
    if (L->thread.joinable())
        L->thread.join();
    {
        std::lock_guard<std::mutex> lk(L->pool.mu);
        L->pool.stop = true;
        L->pool.cv.notify_all();
    }
    for (auto &t : L->pool.threads)
        t.join();
    L->pool.threads.clear();
}

extern "C" void vrx_process_fini(vrx_process *p)
{
    if (!p || !p->impl)
        return;
    vrx_process_wait(p);
    auto *L = static_cast<Loop *>(p->impl);
    {
        std::lock_guard<std::mutex> lk(g_default_mu);
        if (g_default_loop == L)
            g_default_loop = nullptr;
    }
    for (JobRec *j : L->pool.q)
        if (j->kind == JobRec::RunCo)
            delete j;
    L->pool.q.clear();
    // Coroutines still suspended are dropped with their stacks.
    for (vrx_co *co : L->all) {
        if (co->cctx) {
            list_del(&co->ctx_link);
            ctx_unref(co->cctx);
        }
        stack_free(co->stack);
        if (!co->foreign)
            tsan_free_fiber(co->tsan_fiber);
        delete co;
    }
    L->all.clear();
    for (ThreadImpl *r : L->pool.records)
        delete r;
    close(L->epfd);
    close(L->evfd);
    close(L->sigfd);
    delete L;
    p->impl = nullptr;
}

namespace {

void foreign_host_entry(ctxd::transfer_t t)
{
    auto *co = static_cast<vrx_co *>(t.data);
    ForeignHost *fh = co->foreign;
    // The caller's native stack becomes the coroutine's stack.
    asan_finish(nullptr, &co->stack_lo, &co->stack_len);
    co->ctx = t.fctx;
    Loop *L = co->loop;
    post(L, [&] { L->inbox.push_back({InboxEntry::Resume, co, nullptr}); });
    {
        std::unique_lock<std::mutex> lk(fh->mu);
        fh->cv.wait(lk, [&] { return fh->back; });
    }
    // Resume the coroutine on its original thread; this host never runs again.
    asan_start(nullptr, co->stack_lo, co->stack_len);
    tsan_switch(co->tsan_fiber);
    ctxd::jump_fcontext(co->ctx, co);
    __builtin_unreachable();
}

}  // namespace

extern "C" int vrx_move_to_coroutine(vrx_process *p)
{
    if (!p || !p->impl)
        return -VRX_EINVAL;
    if (tls()->rec)
        return -VRX_EINVAL;  // already a runtime thread
    auto *L = static_cast<Loop *>(p->impl);
    if (!L->running)
        return -VRX_EINVAL;  // nobody would ever resume us
    vrx_co *co = new_record(L);
    co->state = CoState::Foreign;
    co->foreign = new ForeignHost;
    co->foreign->stack = stack_alloc();
    // The thread's own context goes on as the coroutine's; the host that
    // waits on this thread meanwhile gets a new one.
    co->tsan_fiber = tsan_current_fiber();
    co->foreign->tsan_fiber = tsan_new_fiber();
    Stack &hs = co->foreign->stack;
    co->foreign->ctx = ctxd::make_fcontext(hs.top(), hs.usable(), foreign_host_entry);
    void *fake = nullptr;
    asan_start(&fake, hs.bottom(), hs.usable());
    tsan_switch(co->foreign->tsan_fiber);
    ctxd::transfer_t t = ctxd::jump_fcontext(co->foreign->ctx, co);
    // Now a coroutine on the loop thread.
    asan_finish(fake, &co->host_lo, &co->host_len);
    co->host = t.fctx;
    return 0;
}

extern "C" int vrx_move_from_coroutine(void)
{
    TlsState *s = tls();
    vrx_co *self = s->loop ? s->current : nullptr;
    if (!self || !self->foreign)
        return -VRX_EINVAL;
    attach_ctx(self, nullptr);  // contexts are loop-thread objects
    suspend(self, Action::ToForeign);
    // Back on the original thread, on its own stack.
    ForeignHost *fh = self->foreign;
    stack_free(fh->stack);
    tsan_free_fiber(fh->tsan_fiber);
    delete fh;
    delete self;
    return 0;
}


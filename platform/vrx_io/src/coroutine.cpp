// Coroutine records and the coroutine calls: creation, joining, names,
// cancellation contexts, yields and sleeps.
#include "scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

using namespace vrx_rt;

namespace vrx_rt {

// ---- coroutine records -------------------------------------------------------------

void ctx_ref(vrx_co_ctx *c) { c->refs++; }
// A context made by vrx_co_init_ctx() starts at kRefOwned, so the count comes back to that value
// when its last member leaves, and the context is deleted then.
void ctx_unref(vrx_co_ctx *c)
{
    if (--c->refs == kRefOwned)
        delete c;
}

// A null c only detaches. The record has a single ctx_link, so it leaves the old context's list
// before it joins the new one; the unref may delete the old context.
void attach_ctx(vrx_co *co, vrx_co_ctx *c)
{
    if (co->cctx) {
        list_del(&co->ctx_link);
        ctx_unref(co->cctx);
        co->cctx = nullptr;
    }
    if (c) {
        ctx_ref(c);
        list_add_tail(&co->ctx_link, &c->members);
        co->cctx = c;
    }
}

void list_in_loop(vrx_co *co)
{
    if (!co->listed) {
        co->loop->all.push_back(co);
        co->listed = true;
    }
}

void unlist_from_loop(vrx_co *co)
{
    if (!co->listed)
        return;
    // Order in the list isn't kept: the last entry fills the hole, so removing B from A B C D
    // leaves A D C. The listed flag guarantees that find() succeeds.
    auto &all = co->loop->all;
    auto it = std::find(all.begin(), all.end(), co);
    *it = all.back();
    all.pop_back();
    co->listed = false;
}

void free_record(vrx_co *co)
{
    unlist_from_loop(co);
    attach_ctx(co, nullptr);
    stack_free(co->stack);
    if (!co->foreign)
        tsan_free_fiber(co->tsan_fiber);
    delete co;
}


// Loop thread: end a wait with a result; ignored unless the coroutine waits.
void wake(vrx_co *co, int result)
{
    if (co->state != CoState::Waiting)
        return;
    // A cancelled or timed-out file job leaves the queue now, before a worker
    // that frees up meanwhile could start it.
    if (result < 0 && co->queued_job && pool_remove(co->queued_pool, co->queued_job))
        co->queued_job = nullptr;
    // When pool_remove() took the job away, queued_job is now null, and filejob() reads that as
    // never started; a job that a worker already has keeps it set, and filejob() waits it out.
    co->wait_result = result;
    make_runnable(co);
}


namespace {

void wait_timer_fired(void *arg) { wake(static_cast<vrx_co *>(arg), -VRX_PRIM_TIMEDOUT); }

}  // namespace

// Loop coroutine: sleep until woken.  timeout_ms 0 = no limit of its own.
int co_wait(vrx_co *self, uint64_t timeout_ms, bool cancellable)
{
    Loop *L = self->loop;
    uint64_t now = get_abs_time_ms();
    uint64_t deadline = timeout_ms ? deadline_after(timeout_ms) : 0;
    if (cancellable && self->cctx) {
        // A cancel wakes only coroutines that wait already, so one that comes here later has to
        // see the mark itself or it would sleep on.
        if (self->cctx->cancelled)
            return -VRX_PRIM_CANCELED;
        if (uint64_t d = self->cctx->deadline_ms) {
            if (now >= d)
                return -VRX_PRIM_TIMEDOUT;
            // The earlier limit wins: with 1500 from the timeout and 1200 from the context, the
            // timer is set for 1200.
            deadline = deadline ? std::min(deadline, d) : d;
        }
    }
    // Set before the suspend: wake() ignores a coroutine that isn't Waiting, and cancel_on_loop()
    // passes over one whose wait isn't cancellable.
    self->wait_cancellable = cancellable;
    self->wait_result = 0;
    self->state = CoState::Waiting;
    if (deadline) {
        std::lock_guard<std::mutex> lk(L->mu);
        timer_add_locked(L, &self->wait_timer, deadline);
    }
    suspend(self, Action::Wait);
    // Whatever ended the wait, the timer comes off: the record has just this one, and a leftover
    // would end a later wait with a false timeout.
    if (deadline) {
        std::lock_guard<std::mutex> lk(L->mu);
        timer_del_locked(L, &self->wait_timer);
    }
    return self->wait_result;
}

// vrx_bug_at() ends the process, so callers get a non-null coroutine that runs on a loop thread,
// not on a worker.
vrx_co *self_on_loop(const char *what)
{
    TlsState *s = tls();
    if (!s->current || !s->loop)
        vrx_bug_at(what);
    return s->current;
}

vrx_co *new_record(Loop *L)
{
    auto *co = new vrx_co;
    co->loop = L;
    co->wait_timer.thread = &L->self.rec;
    co->wait_timer.fn = wait_timer_fired;
    co->wait_timer.arg = co;
    co->wait_timer.state = kTimerInternal;
    return co;
}

// Loop thread only.
vrx_co *spawn(Loop *L, vrx_co_ctx *c, void (*fn)(void *), void *arg, bool detached)
{
    vrx_co *co = new_record(L);
    co->fn = fn;
    co->arg = arg;
    co->detached = detached;
    co->stack = stack_alloc();
    co->tsan_fiber = tsan_new_fiber();
    co->stack_lo = co->stack.bottom();
    co->stack_len = co->stack.usable();
    co->ctx = ctxd::make_fcontext(co->stack.top(), co->stack.usable(), co_entry);
    if (c)
        attach_ctx(co, c);
    list_in_loop(co);
    make_runnable(co);
    return co;
}

// Frees the stack the coroutine ran on, so it must be called from another stack. The record
// outlives this call unless detached, since vrx_co_join() still reads ended and then frees it.
void finish_coroutine(vrx_co *co)
{
    co->state = CoState::Dead;
    co->ended = true;
    stack_free(co->stack);
    // Cleared so that free_record() doesn't release the same stack a second time.
    co->stack = Stack{};
    tsan_free_fiber(co->tsan_fiber);
    co->tsan_fiber = nullptr;
    attach_ctx(co, nullptr);
    if (co->joiner)
        wake(co->joiner, 0);
    if (co->detached)
        free_record(co);
}

}  // namespace vrx_rt

// ---- coroutines --------------------------------------------------------------------

extern "C" vrx_co *vrx_co_create(vrx_co_ctx *ctx, void (*fn)(void *), void *arg)
{
    Loop *L = caller_loop();
    if (!L || !fn)
        return nullptr;
    // Records and contexts are loop-thread objects: other threads have the
    // coroutine made there, with its context, while they wait.
    struct Create {
        Loop *L;
        vrx_co_ctx *ctx;
        void (*fn)(void *);
        void *arg;
        vrx_co *co;
    } c{L, ctx, fn, arg, nullptr};
    auto make = [](void *p) {
        auto *c = static_cast<Create *>(p);
        // Made with detached false: the record stays after the coroutine ends, until vrx_co_join()
        // frees it.
        c->co = spawn(c->L, c->ctx, c->fn, c->arg, false);
    };
    if (!run_on_loop(L, make, &c))
        vrx_log(0, "vrx_co_create: loop '%s' has ended; no coroutine made", L->name.c_str());
    return c.co;
}

extern "C" void vrx_co_join(vrx_co *co)
{
    if (!co)
        return;
    vrx_co *self = self_on_loop("vrx_co_join outside a loop coroutine");
    if (co == self)
        vrx_bug_at("vrx_co_join of the calling coroutine");
    // Neither a cancel nor a deadline cuts this wait short. A coroutine that has already ended is
    // freed without waiting, and co is dangling after the call, so it can be joined only once.
    while (!co->ended) {
        co->joiner = self;
        co_wait(self, 0, false);
    }
    free_record(co);
}

extern "C" void vrx_co_set_name(vrx_co *co, const char *fmt, ...)
{
    if (!co)
        co = tls()->current;
    if (!co || !fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    co->name = buf;
    // vrx_co_bt() prefers the fixed name, which would hide the new one.
    co->fixed_name = nullptr;
}

extern "C" void vrx_co_set_name_fixed(const char *name)
{
    // The pointer is kept, not the text, so the string must stay valid as long as the coroutine
    // may be listed.
    if (vrx_co *co = tls()->current)
        co->fixed_name = name;
}

extern "C" int vrx_co_init_ctx(void)
{
    vrx_co *self = self_on_loop("vrx_co_init_ctx outside a loop coroutine");
    auto *c = new vrx_co_ctx{};
    c->refs = kRefOwned;
    attach_ctx(self, c);
    return 0;
}

extern "C" vrx_co_ctx *vrx_co_get_ctx(void)
{
    vrx_co *co = tls()->current;
    return co ? co->cctx : nullptr;
}

namespace {

// Loop thread: mark the context and end the cancellable waits of its
// coroutines on this loop. Other threads read the mark, so it is atomic.
void cancel_on_loop(void *arg)
{
    auto *ctx = static_cast<vrx_co_ctx *>(arg);
    std::atomic_ref<int>(ctx->cancelled).store(1, std::memory_order_relaxed);
    Loop *L = tls()->loop;
    if (list_empty(&ctx->members))
        return;
    for (vrx_list_head *p = ctx->members.next; p != &ctx->members; p = p->next) {
        vrx_co *co = entry_of<vrx_co>(p, offsetof(vrx_co, ctx_link));
        // Members in other states or in a non-cancellable wait go on; their next cancellable wait
        // returns -VRX_PRIM_CANCELED at its start.
        if (co->loop == L && co->state == CoState::Waiting && co->wait_cancellable)
            wake(co, -VRX_PRIM_CANCELED);
    }
}

}  // namespace

extern "C" void vrx_context_cancel(vrx_co_ctx *ctx)
{
    if (!ctx)
        return;
    // From any thread: the members' waits are the loop's to end.
    Loop *L = caller_loop();
    if (!L || !run_on_loop(L, cancel_on_loop, ctx))
        std::atomic_ref<int>(ctx->cancelled).store(1, std::memory_order_relaxed);  // no loop runs its waits
}

extern "C" int vrx_context_is_cancelled(const vrx_co_ctx *ctx)
{
    return ctx && std::atomic_ref<int>(const_cast<vrx_co_ctx *>(ctx)->cancelled).load(std::memory_order_relaxed);
}

// An absolute time on the get_abs_time_ms() clock, 0 for none. co_wait() reads it once at the
// start, so a wait in progress keeps its old limit.
extern "C" void vrx_context_set_deadline(vrx_co_ctx *ctx, uint64_t deadline_ms)
{
    if (ctx)
        ctx->deadline_ms = deadline_ms;
}

extern "C" void vrx_co_schedule(void)
{
    TlsState *s = tls();
    if (!s->loop || !s->current)
        return;  // nothing to yield to on a worker or a plain thread
    suspend(s->current, Action::Yield);
}

extern "C" int vrx_co_wait_timeout(uint64_t *ms)
{
    if (!ms)
        return -VRX_EINVAL;
    TlsState *s = tls();
    if (!s->loop || !s->current) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    } else if (*ms > 0) {
        // Zero never gets here, as co_wait() would take it for no limit.
        co_wait(s->current, *ms, false);
    }
    *ms = 0;
    return 0;
}

extern "C" int vrx_co_io_wait_cancelable(uint64_t ms)
{
    vrx_co *self = self_on_loop("vrx_co_io_wait_cancelable outside a loop coroutine");
    // A poll: 0 would mean no limit to co_wait(), so it is answered here without suspending.
    if (ms == 0) {
        if (self->cctx && self->cctx->cancelled)
            return -VRX_PRIM_CANCELED;
        return -VRX_PRIM_TIMEDOUT;
    }
    return co_wait(self, ms, true);
}

namespace {

const char *state_name(CoState s)
{
    switch (s) {
    case CoState::Runnable: return "runnable";
    case CoState::Running: return "running";
    case CoState::Waiting: return "waiting";
    case CoState::OnWorker: return "on worker";
    case CoState::Foreign: return "foreign";
    case CoState::Dead: return "ended";
    }
    return "?";
}

}  // namespace

extern "C" void vrx_co_bt(void)
{
    TlsState *s = tls();
    Loop *L = s->loop;
    if (!L) {
        vrx_log(__vrx_log_level, "co_bt: not on a loop thread");
        return;
    }
    // Logged at the current threshold itself, so that the lines pass it whatever it is set to.
    vrx_log(__vrx_log_level, "co_bt: %zu coroutines on loop '%s'", L->all.size(), L->name.c_str());
    for (vrx_co *co : L->all) {
        const char *name = co->fixed_name ? co->fixed_name : co->name.empty() ? "-" : co->name.c_str();
        vrx_log(__vrx_log_level, "co_bt: %p '%s' %s%s", static_cast<void *>(co), name,
                co == s->current ? "current" : state_name(co->state),
                co->cctx && co->cctx->cancelled ? " (cancelled)" : "");
    }
}

extern "C" void vrx_co_assert(void) { self_on_loop("vrx_co_assert: caller is not a loop coroutine"); }

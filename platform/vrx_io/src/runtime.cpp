// Event loops, stackful coroutines, worker pools, timers, signals and the
// coroutine synchronisation primitives.
//
// Threading rules kept here:
//  - a coroutine's state is only changed by the thread that runs its home
//    loop; other threads hand coroutines back through the loop's inbox;
//  - a suspending coroutine names what its host must do next (`action`), and
//    the host does it only after the switch, when the context is saved;
//  - thread-local state is read through a non-inlined accessor because a
//    coroutine may resume on another thread after any switch.
#include "runtime.hpp"

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VRX_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VRX_TSAN 1
#endif

namespace ctxd = boost::context::detail;

// Public records are embedded in other libraries' structures: keep their
// layout fixed.
static_assert(sizeof(vrx_list_head) == 16);
static_assert(sizeof(vrx_co_mutex) == 24 && offsetof(vrx_co_mutex, waiters) == 8);
static_assert(sizeof(vrx_co_rwlock) == 24 && offsetof(vrx_co_rwlock, waiters) == 8);
static_assert(sizeof(vrx_co_event) == 24 && offsetof(vrx_co_event, waiters) == 8);
static_assert(sizeof(vrx_job_wakeup_rec) == 40 && offsetof(vrx_job_wakeup_rec, owner) == 16 &&
              offsetof(vrx_job_wakeup_rec, arg) == 24 && offsetof(vrx_job_wakeup_rec, fn) == 32);
static_assert(sizeof(vrx_timer) == 72);
static_assert(sizeof(vrx_co_file) == 40 && offsetof(vrx_co_file, ops) == 8);
static_assert(sizeof(vrx_co_ctx) == 32);
static_assert(sizeof(vrx_thread) == 40 && offsetof(vrx_thread, now_ms) == 8);

namespace vrx_rt {
struct Loop;
struct Pool;
}  // namespace vrx_rt

using vrx_rt::Loop;
using vrx_rt::Pool;

namespace vrx_rt {
struct ThreadImpl;
}
void worker_main(Pool *P, vrx_rt::ThreadImpl *rec);

namespace {

// ---- list helpers (zero-filled heads are empty) ---------------------------

void list_init_lazy(vrx_list_head *h)
{
    if (!h->next) {
        h->next = h;
        h->prev = h;
    }
}
bool list_empty(const vrx_list_head *h) { return !h->next || h->next == h; }
void list_add_tail(vrx_list_head *n, vrx_list_head *h)
{
    list_init_lazy(h);
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}
void list_del(vrx_list_head *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}
template <typename T>
T *entry_of(vrx_list_head *p, size_t off) { return reinterpret_cast<T *>(reinterpret_cast<char *>(p) - off); }

// ---- stacks ----------------------------------------------------------------

#if defined(VRX_ASAN) || defined(VRX_TSAN)
constexpr size_t kStackSize = 2u << 20;  // instrumented frames are much larger
#else
constexpr size_t kStackSize = 512u << 10;
#endif
constexpr size_t kGuard = 4096;
// Stacks of ended coroutines are kept for reuse, up to this many: a copy
// engine with hundreds of readers starts and ends coroutines without mapping
// anything. Beyond it (after a burst) a freed stack is unmapped.
constexpr size_t kStackCacheMax = 1024;
// When none is free, this many are mapped at once: one system call and one
// address-space lock for the lot instead of one per coroutine.
constexpr size_t kStackBatch = 16;

struct Stack {
    void *base = nullptr;  // mapping start (guard page)
    size_t size = 0;       // whole mapping
    void *top() const { return static_cast<char *>(base) + size; }
    void *bottom() const { return static_cast<char *>(base) + kGuard; }
    size_t usable() const { return size - kGuard; }
};

std::mutex g_stack_mu;
std::vector<Stack> g_stack_cache;

Stack stack_alloc()
{
    {
        std::lock_guard<std::mutex> lk(g_stack_mu);
        if (!g_stack_cache.empty()) {
            Stack s = g_stack_cache.back();
            g_stack_cache.pop_back();
            return s;
        }
    }
    size_t count = kStackBatch;
    void *p = mmap(nullptr, count * kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) {
        count = 1;
        p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED)
            vrx_fatal("out of memory for a coroutine stack");
    }
    // Each stack of the batch is a stack of its own: unmapped alone, with a
    // guard page below it so an overflow faults instead of corrupting.
    for (size_t i = 0; i < count; i++)
        mprotect(static_cast<char *>(p) + i * kStackSize, kGuard, PROT_NONE);
    if (count > 1) {
        std::lock_guard<std::mutex> lk(g_stack_mu);
        for (size_t i = 1; i < count; i++)
            g_stack_cache.push_back(Stack{static_cast<char *>(p) + i * kStackSize, kStackSize});
    }
    return Stack{p, kStackSize};
}

void stack_free(Stack s)
{
    if (!s.base)
        return;
#ifdef VRX_ASAN
    // Frames of the ended coroutine leave poisoned redzones behind.
    __asan_unpoison_memory_region(s.bottom(), s.usable());
#endif
    {
        std::lock_guard<std::mutex> lk(g_stack_mu);
        if (g_stack_cache.size() < kStackCacheMax) {
            g_stack_cache.push_back(s);
            return;
        }
    }
    munmap(s.base, s.size);
}

// ThreadSanitizer keeps a context per fiber: each coroutine gets one, and
// every switch names the context that runs next.
void *tsan_new_fiber()
{
#ifdef VRX_TSAN
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}

void *tsan_current_fiber()
{
#ifdef VRX_TSAN
    return __tsan_get_current_fiber();
#else
    return nullptr;
#endif
}

void tsan_switch(void *fiber)
{
#ifdef VRX_TSAN
    __tsan_switch_to_fiber(fiber, 0);
#else
    (void)fiber;
#endif
}

void tsan_free_fiber(void *fiber)
{
#ifdef VRX_TSAN
    if (fiber)
        __tsan_destroy_fiber(fiber);
#else
    (void)fiber;
#endif
}

}  // namespace

// ---- records ------------------------------------------------------------------

enum class CoState { Runnable, Running, Waiting, OnWorker, Foreign, Dead };
enum class Action { None, Yield, Wait, MigrateTo, MigrateFrom, ToForeign, Exit };

namespace vrx_rt {
struct ForeignHost;
struct JobRec;
}

constexpr int kRefOwned = 1 << 30;  // context allocated by the runtime

struct vrx_co {
    ctxd::fcontext_t ctx = nullptr;   // saved context while suspended
    ctxd::fcontext_t host = nullptr;  // context to return to while running
    Loop *loop = nullptr;             // home loop
    Stack stack;                      // empty for a coroutine on a native stack
    const void *stack_lo = nullptr;   // bounds for the sanitizer
    size_t stack_len = 0;
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;

    CoState state = CoState::Runnable;
    Action action = Action::None;
    Pool *target = nullptr;
    int migrate_depth = 0;

    int wait_result = 0;
    bool wait_cancellable = false;
    vrx_timer wait_timer{};

    vrx_co_ctx *cctx = nullptr;
    vrx_list_head ctx_link{};

    bool ended = false;
    bool listed = false;    // in loop->all
    bool detached = false;  // freed at its end (runtime-internal coroutines)
    vrx_co *joiner = nullptr;
    vrx_timer *running_timer = nullptr;
    vrx_rt::ForeignHost *foreign = nullptr;
    vrx_rt::JobRec *queued_job = nullptr;  // a cancellable file job it waits for
    Pool *queued_pool = nullptr;

    std::string name;
    const char *fixed_name = nullptr;

    // sanitizer bookkeeping
    void *fake_stack = nullptr;
    void *tsan_fiber = nullptr;  // owned unless the coroutine is a foreign thread's
    void *tsan_host = nullptr;   // fiber of the host it returns to
    const void *host_lo = nullptr;
    size_t host_len = 0;
};

namespace vrx_rt {

struct ThreadImpl {
    Loop *loop = nullptr;
    vrx_thread rec{};
};

struct TlsState {
    vrx_thread *rec = nullptr;
    Loop *loop = nullptr;     // set on loop threads
    bool worker = false;
    vrx_co *current = nullptr;
};

thread_local TlsState t_state;

// Never inlined, and opaque to the optimiser: the address must be computed
// again after every switch.
__attribute__((noinline)) TlsState *tls()
{
    TlsState *p = &t_state;
    asm volatile("" : "+r"(p));
    return p;
}

struct JobRec {
    enum Kind { RunCo, Func } kind = Func;
    vrx_co *co = nullptr;  // coroutine to run (RunCo) or waiting for the result (Func)
    int (*fn)(void *) = nullptr;
    void *arg = nullptr;
    int result = 0;
    bool completed = false;  // set on the loop thread when the result arrived
    bool queued = false;     // guarded by the pool mutex
};

struct Pool {
    Loop *loop = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<JobRec *> q;
    std::vector<std::thread> threads;
    std::vector<ThreadImpl *> records;
    unsigned idle = 0;
    unsigned spinning = 0;  // workers briefly polling for the next job
    std::atomic<size_t> queued{0};
    unsigned max = 8;
    bool stop = false;
};

// A call another thread needs made on the loop thread; it waits for done.
struct LoopCall {
    void (*fn)(void *);
    void *arg;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

struct InboxEntry {
    enum Kind { Resume, BackFromWorker, JobDone, Call } kind;
    vrx_co *co;
    JobRec *job;
    LoopCall *call = nullptr;
};

struct SigHandler {
    sigset_t set;
    vrx_signal_handler_t fn;
    void *arg;
};

struct Loop {
    ThreadImpl self;
    vrx_process *proc = nullptr;
    std::string name;
    std::thread thread;
    std::atomic<bool> running{false};
    int epfd = -1, evfd = -1, sigfd = -1;
    Pool pool;

    // loop-thread only
    std::deque<vrx_co *> runq;
    std::vector<vrx_co *> all;  // every live record, for vrx_co_bt and teardown
    std::vector<vrx_co *> timer_waiters;

    // guarded by mu
    std::mutex mu;
    std::condition_variable timer_cv;  // foreign threads in del_timer_sync
    std::vector<InboxEntry> inbox;
    vrx_list_head wakeups{};
    rb_root timers{};
    uint64_t timer_seq = 0;
    bool polling = false;
    bool stop = false;
    bool closed = false;  // the loop thread ended: no call can be run on it
    std::atomic<bool> posted{false};  // inbox or wake-ups not empty

    unsigned on_workers = 0;  // loop-thread only: coroutines and jobs away
    std::vector<SigHandler> handlers;
    sigset_t sigmask;
};

struct ForeignHost {
    std::mutex mu;
    std::condition_variable cv;
    bool back = false;
    Stack stack;
    ctxd::fcontext_t ctx = nullptr;
    void *tsan_fiber = nullptr;
};

}  // namespace vrx_rt

using namespace vrx_rt;

namespace {

constexpr uint32_t kTimerPending = 1;
constexpr uint32_t kTimerInternal = 2;

std::mutex g_default_mu;
Loop *g_default_loop = nullptr;  // last started loop, for calls from plain threads

Loop *loop_of_thread(vrx_thread *t) { return t ? static_cast<ThreadImpl *>(t->impl)->loop : nullptr; }

Loop *current_loop()
{
    TlsState *s = tls();
    if (s->rec)
        return loop_of_thread(s->rec);
    std::lock_guard<std::mutex> lk(g_default_mu);
    return g_default_loop;
}

void wake_eventfd(Loop *L)
{
    uint64_t one = 1;
    ssize_t r = write(L->evfd, &one, sizeof one);
    (void)r;  // a full counter already wakes the loop
}

// Spinning only pays when the other side has a CPU of its own; with one or
// two CPUs it steals the time the other side needs.
bool spinning_pays()
{
    static const bool pays = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 2;
    }();
    return pays;
}

// Poll cond for a few tens of microseconds; true when it became true.
template <typename C>
bool spin_until(C cond)
{
    constexpr uint64_t kSpinUs = 30;
    if (!spinning_pays())
        return cond();
    uint64_t start = get_abs_time_us();
    for (unsigned i = 0;; i++) {
        if (cond())
            return true;
        if ((i & 63) == 63) {
            if (get_abs_time_us() - start > kSpinUs)
                return false;
            // The thread we wait for may have been woken onto this CPU:
            // let it run rather than spin in its way.
            sched_yield();
        }
        __builtin_ia32_pause();
    }
}

// Post under the loop's lock; wakes the loop when it sleeps in epoll_wait.
template <typename F>
void post(Loop *L, F &&add)
{
    bool need;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        add();
        L->posted.store(true, std::memory_order_release);
        need = L->polling;
        L->polling = false;
    }
    if (need)
        wake_eventfd(L);
}

// The loop the caller belongs to: its coroutine's home, its thread's loop,
// or the last started one.
Loop *caller_loop()
{
    TlsState *s = tls();
    if (s->current)
        return s->current->loop;
    return current_loop();
}

// Runs fn(arg) on L's thread: directly when already there, by a round trip
// home for a coroutine away on a worker, else posted while this thread waits.
// False when the loop has ended (nothing ran).
bool run_on_loop(Loop *L, void (*fn)(void *), void *arg)
{
    TlsState *s = tls();
    if (s->loop == L) {
        fn(arg);
        return true;
    }
    vrx_co *self = s->current;
    if (self && s->worker && self->loop == L) {
        int depth = self->migrate_depth;
        Pool *P = self->target;
        self->migrate_depth = 1;
        vrx_co_migrate_from_thread();
        fn(arg);
        vrx_co_migrate_to_thread(reinterpret_cast<vrx_job_pool *>(P));
        self->migrate_depth = depth;
        return true;
    }
    LoopCall call;
    call.fn = fn;
    call.arg = arg;
    bool need;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        if (L->closed)
            return false;
        L->inbox.push_back({InboxEntry::Call, nullptr, nullptr, &call});
        L->posted.store(true, std::memory_order_release);
        need = L->polling;
        L->polling = false;
    }
    if (need)
        wake_eventfd(L);
    std::unique_lock<std::mutex> lk(call.mu);
    call.cv.wait(lk, [&] { return call.done; });
    return true;
}

// ---- switching -------------------------------------------------------------------

inline void asan_start(void **save, const void *lo, size_t len)
{
#ifdef VRX_ASAN
    __sanitizer_start_switch_fiber(save, lo, len);
#else
    (void)save, (void)lo, (void)len;
#endif
}

inline void asan_finish(void *save, const void **lo, size_t *len)
{
#ifdef VRX_ASAN
    __sanitizer_finish_switch_fiber(save, lo, len);
#else
    (void)save, (void)lo, (void)len;
#endif
}

// In the coroutine: give control back to the host with an action.
void suspend(vrx_co *self, Action a)
{
    self->action = a;
    asan_start(&self->fake_stack, self->host_lo, self->host_len);
    tsan_switch(self->tsan_host);
    ctxd::transfer_t t = ctxd::jump_fcontext(self->host, self);
    asan_finish(self->fake_stack, &self->host_lo, &self->host_len);
    self->host = t.fctx;
}

// In a host (loop or worker thread): run the coroutine until it suspends.
void run_on_this_thread(vrx_co *co)
{
    TlsState *s = tls();
    s->current = co;
    co->state = CoState::Running;
    co->action = Action::None;
    void *fake = nullptr;
    co->tsan_host = tsan_current_fiber();
    asan_start(&fake, co->stack_lo, co->stack_len);
    tsan_switch(co->tsan_fiber);
    ctxd::transfer_t t = ctxd::jump_fcontext(co->ctx, co);
    asan_finish(fake, nullptr, nullptr);
    co = static_cast<vrx_co *>(t.data);
    co->ctx = t.fctx;
    tls()->current = nullptr;
}

// A coroutine the body left on a worker goes back to its loop.
void return_home(vrx_co *co)
{
    if (co->migrate_depth > 0) {
        co->migrate_depth = 1;
        vrx_co_migrate_from_thread();
    }
}

void co_entry(ctxd::transfer_t t)
{
    auto *co = static_cast<vrx_co *>(t.data);
    asan_finish(nullptr, &co->host_lo, &co->host_len);
    co->host = t.fctx;
    co->fn(co->arg);
    return_home(co);  // ends on its loop, whatever the body left behind
    co->action = Action::Exit;
    asan_start(nullptr, co->host_lo, co->host_len);
    tsan_switch(co->tsan_host);
    ctxd::jump_fcontext(co->host, co);
    __builtin_unreachable();
}

// ---- coroutine records -------------------------------------------------------------

void ctx_ref(vrx_co_ctx *c) { c->refs++; }
void ctx_unref(vrx_co_ctx *c)
{
    if (--c->refs == kRefOwned)
        delete c;
}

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

void make_runnable(vrx_co *co)
{
    co->state = CoState::Runnable;
    co->loop->runq.push_back(co);
}

void timer_del_locked(Loop *L, vrx_timer *t)
{
    if (t->state & kTimerPending) {
        rb_erase(&t->node, &L->timers);
        t->state &= ~kTimerPending;
    }
}

void timer_add_locked(Loop *L, vrx_timer *t, uint64_t expires)
{
    timer_del_locked(L, t);
    t->expires_ms = expires;
    t->seq = ++L->timer_seq;
    rb_node **link = &L->timers.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        auto *o = rb_entry(parent, vrx_timer, node);
        bool before = t->expires_ms < o->expires_ms || (t->expires_ms == o->expires_ms && t->seq < o->seq);
        link = before ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&t->node, parent, link);
    rb_insert_color(&t->node, &L->timers);
    t->state |= kTimerPending;
}

bool pool_remove(Pool *P, JobRec *j);

// Loop thread: end a wait with a result; ignored unless the coroutine waits.
void wake(vrx_co *co, int result)
{
    if (co->state != CoState::Waiting)
        return;
    // A cancelled or timed-out file job leaves the queue now, before a worker
    // that frees up meanwhile could start it.
    if (result < 0 && co->queued_job && pool_remove(co->queued_pool, co->queued_job))
        co->queued_job = nullptr;
    co->wait_result = result;
    make_runnable(co);
}

void wait_timer_fired(void *arg) { wake(static_cast<vrx_co *>(arg), -VRX_PRIM_TIMEDOUT); }

// Loop coroutine: sleep until woken.  timeout_ms 0 = no limit of its own.
// The first whole millisecond at least ms from now: timers compare whole
// milliseconds, so a plain "now + ms" could fire up to a millisecond early.
uint64_t deadline_after(uint64_t ms)
{
    return (get_abs_time_us() + ms * 1000 + 999) / 1000;
}

int co_wait(vrx_co *self, uint64_t timeout_ms, bool cancellable)
{
    Loop *L = self->loop;
    uint64_t now = get_abs_time_ms();
    uint64_t deadline = timeout_ms ? deadline_after(timeout_ms) : 0;
    if (cancellable && self->cctx) {
        if (self->cctx->cancelled)
            return -VRX_PRIM_CANCELED;
        if (uint64_t d = self->cctx->deadline_ms) {
            if (now >= d)
                return -VRX_PRIM_TIMEDOUT;
            deadline = deadline ? std::min(deadline, d) : d;
        }
    }
    self->wait_cancellable = cancellable;
    self->wait_result = 0;
    self->state = CoState::Waiting;
    if (deadline) {
        std::lock_guard<std::mutex> lk(L->mu);
        timer_add_locked(L, &self->wait_timer, deadline);
    }
    suspend(self, Action::Wait);
    if (deadline) {
        std::lock_guard<std::mutex> lk(L->mu);
        timer_del_locked(L, &self->wait_timer);
    }
    return self->wait_result;
}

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

// ---- the loop ---------------------------------------------------------------------

void finish_coroutine(vrx_co *co)
{
    co->state = CoState::Dead;
    co->ended = true;
    stack_free(co->stack);
    co->stack = Stack{};
    tsan_free_fiber(co->tsan_fiber);
    co->tsan_fiber = nullptr;
    attach_ctx(co, nullptr);
    if (co->joiner)
        wake(co->joiner, 0);
    if (co->detached)
        free_record(co);
}

void pool_submit(Pool *P, JobRec *j)
{
    bool notify = false;
    std::unique_lock<std::mutex> lk(P->mu);
    if (P->stop)
        vrx_bug_at("job submitted to a stopped pool");
    j->queued = true;
    P->q.push_back(j);
    P->queued.store(P->q.size(), std::memory_order_release);
    if (P->spinning >= P->q.size()) {
        // spinning workers take them
    } else if (P->idle == 0 && P->threads.size() < P->max) {
        auto *rec = new ThreadImpl;
        rec->loop = P->loop;
        rec->rec.pool = reinterpret_cast<vrx_job_pool *>(P);
        rec->rec.process = P->loop->proc;
        rec->rec.impl = rec;
        try {
            P->threads.emplace_back(worker_main, P, rec);
            P->records.push_back(rec);
        } catch (const std::system_error &) {
            delete rec;
            if (P->threads.empty())
                vrx_fatal("can't start a worker thread");
            // The running workers take the job in turn.
        }
    } else {
        notify = true;
    }
    lk.unlock();
    // Woken after the unlock: a worker woken under the lock would only block
    // on it again, one more sleep and wake-up on the way.
    if (notify)
        P->cv.notify_one();
}

bool pool_remove(Pool *P, JobRec *j)
{
    std::lock_guard<std::mutex> lk(P->mu);
    if (!j->queued)
        return false;
    auto it = std::find(P->q.begin(), P->q.end(), j);
    if (it != P->q.end())
        P->q.erase(it);
    P->queued.store(P->q.size(), std::memory_order_release);
    j->queued = false;
    return true;
}

// Handle what a coroutine asked for when it gave control back to the loop.
void after_switch_on_loop(vrx_co *co)
{
    switch (co->action) {
    case Action::Yield:
        make_runnable(co);
        break;
    case Action::Wait:
        break;
    case Action::MigrateTo: {
        co->state = CoState::OnWorker;
        auto *j = new JobRec;
        j->kind = JobRec::RunCo;
        j->co = co;
        co->loop->on_workers++;
        pool_submit(co->target, j);
        break;
    }
    case Action::ToForeign: {
        co->state = CoState::Foreign;
        unlist_from_loop(co);
        ForeignHost *fh = co->foreign;
        std::lock_guard<std::mutex> lk(fh->mu);
        fh->back = true;
        fh->cv.notify_one();
        break;
    }
    case Action::Exit:
        finish_coroutine(co);
        break;
    default:
        vrx_bug_at("coroutine switched back without an action");
    }
}

void run_signal_handler(void *arg);

struct SignalCall {
    vrx_signal_handler_t fn;
    void *arg;
    int signo;
};

void dispatch_signals(Loop *L)
{
    for (;;) {
        signalfd_siginfo si;
        ssize_t n = read(L->sigfd, &si, sizeof si);
        if (n != ssize_t(sizeof si))
            return;
        std::vector<SignalCall> calls;
        {
            std::lock_guard<std::mutex> lk(L->mu);
            for (auto &h : L->handlers)
                if (sigismember(&h.set, int(si.ssi_signo)) == 1)
                    calls.push_back({h.fn, h.arg, int(si.ssi_signo)});
        }
        for (auto &c : calls)
            spawn(L, nullptr, run_signal_handler, new SignalCall(c), true);
    }
}

void run_signal_handler(void *arg)
{
    auto *c = static_cast<SignalCall *>(arg);
    SignalCall call = *c;
    delete c;
    vrx_co_set_name_fixed("signal handler");
    call.fn(call.arg, call.signo);
}

void run_timer_callback(void *arg)
{
    auto *t = static_cast<vrx_timer *>(arg);
    vrx_co *self = tls()->current;
    Loop *L = self->loop;
    vrx_co_set_name_fixed("timer");
    self->running_timer = t;
    t->fn(t->arg);
    return_home(self);  // the bookkeeping below touches loop-thread state
    self->running_timer = nullptr;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        t->running--;  // last touch: del_timer_sync may free it now
        L->timer_cv.notify_all();
    }
    std::vector<vrx_co *> waiters;
    waiters.swap(L->timer_waiters);
    for (vrx_co *w : waiters)
        wake(w, 0);
}

void fire_timers(Loop *L, uint64_t now)
{
    std::vector<vrx_timer *> due;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        while (rb_node *n = rb_first(&L->timers)) {
            auto *t = rb_entry(n, vrx_timer, node);
            if (t->expires_ms > now)
                break;
            timer_del_locked(L, t);
            if (!(t->state & kTimerInternal))
                t->running++;
            due.push_back(t);
        }
    }
    for (vrx_timer *t : due) {
        if (t->state & kTimerInternal)
            t->fn(t->arg);
        else
            spawn(L, nullptr, run_timer_callback, t, true);
    }
}

int next_timeout(Loop *L, uint64_t now)
{
    rb_node *n = rb_first(&L->timers);
    if (!n)
        return -1;
    uint64_t e = rb_entry(n, vrx_timer, node)->expires_ms;
    if (e <= now)
        return 0;
    return int(std::min<uint64_t>(e - now, INT_MAX));
}

void run_call(LoopCall *c)
{
    c->fn(c->arg);
    std::lock_guard<std::mutex> lk(c->mu);
    c->done = true;
    c->cv.notify_one();
}

struct WakeupBatch {
    vrx_list_head head;
};

void run_wakeups(void *arg)
{
    auto *batch = static_cast<WakeupBatch *>(arg);
    vrx_co_set_name_fixed("job wakeup");
    while (!list_empty(&batch->head)) {
        auto *w = entry_of<vrx_job_wakeup_rec>(batch->head.next, offsetof(vrx_job_wakeup_rec, list));
        list_del(&w->list);  // the record may be gone once fn ran
        w->fn(w->arg);
    }
    delete batch;
}

void drain_inbox(Loop *L)
{
    std::vector<InboxEntry> in;
    vrx_list_head wk{};
    {
        std::lock_guard<std::mutex> lk(L->mu);
        in.swap(L->inbox);
        L->posted.store(false, std::memory_order_relaxed);
        if (!list_empty(&L->wakeups)) {
            // Move the whole list to a local head.
            wk.next = L->wakeups.next;
            wk.prev = L->wakeups.prev;
            wk.next->prev = &wk;
            wk.prev->next = &wk;
            L->wakeups.next = L->wakeups.prev = &L->wakeups;
        }
    }
    for (auto &e : in) {
        switch (e.kind) {
        case InboxEntry::Call:
            run_call(e.call);
            break;
        case InboxEntry::JobDone:
            L->on_workers--;
            e.job->completed = true;
            wake(e.co, 0);
            break;
        case InboxEntry::BackFromWorker:
            L->on_workers--;
            [[fallthrough]];
        case InboxEntry::Resume:
            list_in_loop(e.co);  // new from another thread, or back from a worker
            make_runnable(e.co);
            break;
        }
    }
    if (!list_empty(&wk)) {
        // Wake-up functions run in a coroutine of their own, so they may
        // wait (del_timer_sync, locks) like any loop code.
        auto *batch = new WakeupBatch;
        batch->head.next = wk.next;
        batch->head.prev = wk.prev;
        batch->head.next->prev = &batch->head;
        batch->head.prev->next = &batch->head;
        spawn(L, nullptr, run_wakeups, batch, true);
    }
}

// After the loop ended: calls still posted run here, later ones are refused.
void close_loop(Loop *L)
{
    std::vector<InboxEntry> in;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        L->closed = true;
        in.swap(L->inbox);
    }
    for (auto &e : in) {
        if (e.kind == InboxEntry::Call)
            run_call(e.call);
        else if (e.kind == InboxEntry::Resume)
            list_in_loop(e.co);  // freed with the loop
    }
}

void loop_main(Loop *L)
{
    TlsState *s = tls();
    s->rec = &L->self.rec;
    s->loop = L;
    {
        std::string n = L->name.substr(0, 15);
        pthread_setname_np(pthread_self(), n.c_str());
    }
    epoll_event evs[64];
    uint64_t last_poll_ms = 0;
    unsigned busy_rounds = 0;
    for (;;) {
        L->self.rec.now_ms = get_abs_time_ms();
        drain_inbox(L);
        // A bounded batch of switches between looks at the inbox, timers
        // and descriptors, so none of them starves.
        for (int budget = 64; budget > 0 && !L->runq.empty(); budget--) {
            vrx_co *co = L->runq.front();
            L->runq.pop_front();
            run_on_this_thread(co);
            after_switch_on_loop(co);
        }
        int timeout;
        bool busy;
        {
            std::lock_guard<std::mutex> lk(L->mu);
            if (L->stop)
                break;
            busy = !L->runq.empty() || !L->inbox.empty() || !list_empty(&L->wakeups);
            timeout = busy ? 0 : next_timeout(L, get_abs_time_ms());
        }
        if (timeout != 0 && L->on_workers > 0) {
            // Work is away on workers: its return usually comes within
            // microseconds, much sooner than an eventfd wake-up.
            if (spin_until([L] { return L->posted.load(std::memory_order_acquire); }))
                busy = true, timeout = 0;
        }
        if (timeout != 0) {
            std::lock_guard<std::mutex> lk(L->mu);
            // Timers may have been armed meanwhile: take the deadline again.
            timeout = next_timeout(L, get_abs_time_ms());
            if (!L->inbox.empty() || !list_empty(&L->wakeups))
                busy = true, timeout = 0;
            else if (timeout != 0)
                L->polling = true;  // from here posters write the eventfd
        }
        // While coroutines keep running, look at descriptors once per
        // millisecond (or 64 rounds) instead of a system call per round.
        uint64_t before = get_abs_time_ms();
        int n = 0;
        if (!busy || before != last_poll_ms || ++busy_rounds >= 64) {
            busy_rounds = 0;
            n = epoll_wait(L->epfd, evs, 64, timeout);
            last_poll_ms = before;
            if (timeout != 0) {
                std::lock_guard<std::mutex> lk(L->mu);
                L->polling = false;
            }
        }
        uint64_t now = get_abs_time_ms();
        L->self.rec.now_ms = now;
        for (int i = 0; i < n; i++) {
            void *p = evs[i].data.ptr;
            if (p == &L->evfd) {
                uint64_t v;
                ssize_t r = read(L->evfd, &v, sizeof v);
                (void)r;
            } else if (p == &L->sigfd) {
                dispatch_signals(L);
            } else {
                wake(static_cast<vrx_co *>(p), 0);
            }
        }
        fire_timers(L, now);
    }
    close_loop(L);
}

}  // namespace

void worker_main(Pool *P, ThreadImpl *rec)
{
    TlsState *s = tls();
    s->rec = &rec->rec;
    s->worker = true;
    pthread_setname_np(pthread_self(), "vrx_worker");
    std::unique_lock<std::mutex> lk(P->mu);
    for (;;) {
        while (P->q.empty() && !P->stop) {
            // A coroutine that just went back to the loop often returns soon:
            // poll briefly before paying for a sleep and a wake-up.
            P->spinning++;
            lk.unlock();
            spin_until([P] { return P->queued.load(std::memory_order_acquire) != 0; });
            lk.lock();
            P->spinning--;
            if (!P->q.empty() || P->stop)
                break;
            P->idle++;
            P->cv.wait(lk);
            P->idle--;
        }
        if (P->stop)
            break;  // the loop is gone: queued work is dropped with it
        JobRec *j = P->q.front();
        P->q.pop_front();
        P->queued.store(P->q.size(), std::memory_order_release);
        j->queued = false;
        lk.unlock();
        if (j->kind == JobRec::RunCo) {
            vrx_co *co = j->co;
            delete j;
            run_on_this_thread(co);
            if (co->action != Action::MigrateFrom)
                vrx_bug_at("coroutine suspended on a worker thread");
            Loop *home = co->loop;
            post(home, [&] { home->inbox.push_back({InboxEntry::BackFromWorker, co, nullptr}); });
        } else {
            vrx_co *waiter = j->co;
            Loop *home = waiter->loop;
            int r = j->fn(j->arg);
            post(home, [&] {
                j->result = r;
                home->inbox.push_back({InboxEntry::JobDone, waiter, j});
            });
        }
        lk.lock();
    }
}

// ---- thread records -----------------------------------------------------------------

extern "C" vrx_thread *__vrx_thread_current(void) { return tls()->rec; }

namespace vrx_rt {

vrx_co *loop_coroutine()
{
    TlsState *s = tls();
    return s->loop ? s->current : nullptr;
}

int wait_fd(int fd, uint32_t events, bool cancellable)
{
    vrx_co *self = self_on_loop("wait_fd outside a loop coroutine");
    Loop *L = self->loop;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = self;
    if (epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (errno == EPERM)
            return 0;  // regular files are always ready
        return -errno;
    }
    int r = co_wait(self, 0, cancellable);
    epoll_ctl(L->epfd, EPOLL_CTL_DEL, fd, nullptr);
    return r;
}

}  // namespace vrx_rt

// ---- processes --------------------------------------------------------------------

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
    co->fixed_name = nullptr;
}

extern "C" void vrx_co_set_name_fixed(const char *name)
{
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
        co_wait(s->current, *ms, false);
    }
    *ms = 0;
    return 0;
}

extern "C" int vrx_co_io_wait_cancelable(uint64_t ms)
{
    vrx_co *self = self_on_loop("vrx_co_io_wait_cancelable outside a loop coroutine");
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
    vrx_log(__vrx_log_level, "co_bt: %zu coroutines on loop '%s'", L->all.size(), L->name.c_str());
    for (vrx_co *co : L->all) {
        const char *name = co->fixed_name ? co->fixed_name : co->name.empty() ? "-" : co->name.c_str();
        vrx_log(__vrx_log_level, "co_bt: %p '%s' %s%s", static_cast<void *>(co), name,
                co == s->current ? "current" : state_name(co->state),
                co->cctx && co->cctx->cancelled ? " (cancelled)" : "");
    }
}

extern "C" void vrx_co_assert(void) { self_on_loop("vrx_co_assert: caller is not a loop coroutine"); }

// ---- migration and jobs -------------------------------------------------------------

extern "C" int vrx_co_migrate_to_thread(vrx_job_pool *pool)
{
    TlsState *s = tls();
    vrx_co *self = s->current;
    if (!self)
        return 0;  // a plain thread may block anyway
    if (s->worker) {
        self->migrate_depth++;
        return 0;
    }
    Pool *P = pool ? reinterpret_cast<Pool *>(pool) : &self->loop->pool;
    self->target = P;
    self->migrate_depth = 1;
    suspend(self, Action::MigrateTo);
    return 0;
}

extern "C" int vrx_co_migrate_from_thread(void)
{
    TlsState *s = tls();
    vrx_co *self = s->current;
    if (!self || !s->worker)
        return 0;
    if (--self->migrate_depth > 0)
        return 0;
    suspend(self, Action::MigrateFrom);
    return 0;
}

namespace {

int filejob(vrx_job_pool *pool, int (*job)(void *), void *arg, bool cancellable)
{
    TlsState *s = tls();
    if (!s->loop || !s->current)
        return job(arg);  // already where blocking is allowed
    vrx_co *self = s->current;
    if (cancellable && self->cctx) {
        if (self->cctx->cancelled)
            return -VRX_PRIM_CANCELED;
        if (self->cctx->deadline_ms && get_abs_time_ms() >= self->cctx->deadline_ms)
            return -VRX_PRIM_TIMEDOUT;
    }
    Pool *P = pool ? reinterpret_cast<Pool *>(pool) : &self->loop->pool;
    JobRec j;
    j.kind = JobRec::Func;
    j.co = self;
    j.fn = job;
    j.arg = arg;
    self->loop->on_workers++;
    if (cancellable) {
        self->queued_job = &j;  // wake() takes it off the queue at once
        self->queued_pool = P;
    }
    pool_submit(P, &j);
    while (!j.completed) {
        int r = co_wait(self, 0, cancellable);
        if (j.completed)
            break;
        if (r == -VRX_PRIM_CANCELED || r == -VRX_PRIM_TIMEDOUT) {
            bool removed = !self->queued_job || pool_remove(P, &j);
            self->queued_job = nullptr;
            if (removed) {
                self->loop->on_workers--;
                return r;  // never started
            }
            // Running: its argument belongs to our caller, so wait it out.
            cancellable = false;
        }
    }
    self->queued_job = nullptr;
    return j.result;
}

}  // namespace

extern "C" int vrx_co_filejob(vrx_job_pool *pool, int (*job)(void *), void *arg)
{
    return filejob(pool, job, arg, false);
}

extern "C" int vrx_co_filejob_cancelable(vrx_job_pool *pool, int (*job)(void *), void *arg)
{
    return filejob(pool, job, arg, true);
}

// ---- wake-ups ----------------------------------------------------------------------

extern "C" void vrx_job_wakeup(vrx_job_wakeup_rec *w)
{
    Loop *L = loop_of_thread(w->owner);
    if (!L)
        vrx_bug_at("vrx_job_wakeup without an owner thread");
    post(L, [&] { list_add_tail(&w->list, &L->wakeups); });
}

// ---- locks and events -------------------------------------------------------------------

namespace {

struct WaitNode {
    vrx_list_head link{};
    vrx_co *co = nullptr;
    bool granted = false;
    bool writer = false;
};

WaitNode *node_of(vrx_list_head *p) { return entry_of<WaitNode>(p, offsetof(WaitNode, link)); }

void grant(WaitNode *n)
{
    list_del(&n->link);
    n->granted = true;
    wake(n->co, 0);
}

// Waits in FIFO order: 0 when granted, else the wait's end (-125 / -110).
int wait_on(vrx_list_head *q, WaitNode &n, uint64_t timeout_ms, bool cancellable)
{
    list_add_tail(&n.link, q);
    int r = co_wait(n.co, timeout_ms, cancellable);
    if (n.granted)
        return 0;
    list_del(&n.link);
    return r ? r : -VRX_PRIM_CANCELED;
}

void rw_grant(vrx_co_rwlock *l)
{
    while (!list_empty(&l->waiters)) {
        WaitNode *n = node_of(l->waiters.next);
        if (n->writer) {
            if (l->readers == 0 && !l->writer) {
                l->writer = 1;
                grant(n);
            }
            return;
        }
        if (l->writer)
            return;
        l->readers++;
        grant(n);
    }
}

}  // namespace

extern "C" int vrx_co_mutex_trylock(vrx_co_mutex *m)
{
    if (m->owner || !list_empty(&m->waiters))
        return -VRX_EBUSY;
    vrx_co *self = tls()->current;
    m->owner = self ? self : reinterpret_cast<vrx_co *>(m);  // any non-NULL mark
    return 0;
}

extern "C" int vrx_co_mutex_lock_cancelable(vrx_co_mutex *m)
{
    if (vrx_co_mutex_trylock(m) == 0)
        return 0;
    WaitNode n;
    n.co = self_on_loop("vrx_co_mutex_lock_cancelable outside a loop coroutine");
    return wait_on(&m->waiters, n, 0, true);
}

extern "C" void vrx_co_mutex_unlock(vrx_co_mutex *m)
{
    if (!m->owner)
        vrx_bug_at("vrx_co_mutex_unlock of an unlocked mutex");
    if (list_empty(&m->waiters)) {
        m->owner = nullptr;
        return;
    }
    WaitNode *n = node_of(m->waiters.next);
    m->owner = n->co;  // hand over: no barging past the queue
    grant(n);
}

extern "C" int vrx_co_read_lock_cancelable(vrx_co_rwlock *l)
{
    if (!l->writer && list_empty(&l->waiters)) {
        l->readers++;
        return 0;
    }
    WaitNode n;
    n.co = self_on_loop("vrx_co_read_lock_cancelable outside a loop coroutine");
    int r = wait_on(&l->waiters, n, 0, true);
    if (r)
        rw_grant(l);  // readers queued behind us may go now
    return r;
}

extern "C" void vrx_co_read_unlock(vrx_co_rwlock *l)
{
    if (l->readers <= 0)
        vrx_bug_at("vrx_co_read_unlock without a reader");
    if (--l->readers == 0)
        rw_grant(l);
}

extern "C" int vrx_co_write_trylock(vrx_co_rwlock *l)
{
    if (l->writer || l->readers || !list_empty(&l->waiters))
        return -VRX_EBUSY;
    l->writer = 1;
    return 0;
}

namespace {

int write_lock(vrx_co_rwlock *l, bool cancellable)
{
    if (vrx_co_write_trylock(l) == 0)
        return 0;
    WaitNode n;
    n.co = self_on_loop("vrx_co_write_lock outside a loop coroutine");
    n.writer = true;
    int r = wait_on(&l->waiters, n, 0, cancellable);
    if (r)
        rw_grant(l);
    return r;
}

}  // namespace

extern "C" void vrx_co_write_lock(vrx_co_rwlock *l) { write_lock(l, false); }
extern "C" int vrx_co_write_lock_cancelable(vrx_co_rwlock *l) { return write_lock(l, true); }

extern "C" void vrx_co_write_unlock(vrx_co_rwlock *l)
{
    if (!l->writer)
        vrx_bug_at("vrx_co_write_unlock without the writer");
    l->writer = 0;
    rw_grant(l);
}

extern "C" int vrx_co_event_wait_timeout(vrx_co_event *ev, uint64_t ms)
{
    if (ev->signaled) {
        ev->signaled = 0;
        return 0;
    }
    WaitNode n;
    n.co = self_on_loop("vrx_co_event_wait_timeout outside a loop coroutine");
    int r = wait_on(&ev->waiters, n, ms, false);
    return r == -VRX_PRIM_CANCELED ? -VRX_PRIM_TIMEDOUT : r;
}

namespace {

void event_signal_on_loop(void *arg)
{
    auto *ev = static_cast<vrx_co_event *>(arg);
    if (list_empty(&ev->waiters)) {
        ev->signaled = 1;
        return;
    }
    while (!list_empty(&ev->waiters))
        grant(node_of(ev->waiters.next));
}

}  // namespace

extern "C" void vrx_co_event_signal(vrx_co_event *ev)
{
    // The waiters and the mark are loop-thread state: other threads signal
    // through the loop.
    Loop *L = caller_loop();
    if (!L)
        event_signal_on_loop(ev);
    else if (!run_on_loop(L, event_signal_on_loop, ev))
        vrx_log(0, "vrx_co_event_signal: loop '%s' has ended; nobody is woken", L->name.c_str());
}

// ---- timers -----------------------------------------------------------------------

extern "C" void init_timer(vrx_thread *thread, vrx_timer *t, void (*fn)(void *), void *arg)
{
    memset(t, 0, sizeof *t);
    t->thread = thread ? thread : tls()->rec;
    t->fn = fn;
    t->arg = arg;
}

namespace {

Loop *timer_loop(const vrx_timer *t)
{
    Loop *L = loop_of_thread(t->thread);
    if (!L)
        vrx_bug_at("timer without a runtime thread");
    return L;
}

}  // namespace

extern "C" int mod_timer(vrx_timer *t, uint64_t ms)
{
    Loop *L = timer_loop(t);
    bool was;
    post(L, [&] {
        was = t->state & kTimerPending;
        timer_add_locked(L, t, deadline_after(ms));
    });
    return was;
}

extern "C" int timer_pending(const vrx_timer *t)
{
    Loop *L = loop_of_thread(t->thread);
    if (!L)
        return 0;
    std::lock_guard<std::mutex> lk(L->mu);
    return (t->state & kTimerPending) != 0;
}

extern "C" int del_timer_sync(vrx_timer *t)
{
    Loop *L = loop_of_thread(t->thread);
    if (!L)
        return 0;
    TlsState *s = tls();
    bool was;
    std::unique_lock<std::mutex> lk(L->mu);
    was = t->state & kTimerPending;
    timer_del_locked(L, t);
    if (s->loop == L && s->current && s->current->running_timer == t)
        return was;  // called from its own callback
    if (s->loop == L && !s->current)
        return was;  // scheduler context cannot wait; callbacks run in coroutines
    while (t->running > 0) {
        if (s->loop == L) {
            lk.unlock();
            L->timer_waiters.push_back(s->current);
            co_wait(s->current, 0, false);
            lk.lock();
        } else {
            L->timer_cv.wait(lk);
        }
    }
    return was;
}

// ---- signals ----------------------------------------------------------------------

extern "C" int vrx_signal_block(const sigset_t *set)
{
    if (!set)
        return -VRX_EINVAL;
    int r = pthread_sigmask(SIG_BLOCK, set, nullptr);
    return r ? -vrx_errno_to_err(r) : 0;
}

extern "C" int vrx_signal_add_handler(vrx_process *p, const sigset_t *set, vrx_signal_handler_t handler, void *arg)
{
    if (!p || !p->impl || !set || !handler)
        return -VRX_EINVAL;
    auto *L = static_cast<Loop *>(p->impl);
    vrx_signal_block(set);  // else the default action could still hit this thread
    std::lock_guard<std::mutex> lk(L->mu);
    L->handlers.push_back({*set, handler, arg});
    for (int s = 1; s < NSIG; s++)
        if (sigismember(set, s) == 1)
            sigaddset(&L->sigmask, s);
    if (signalfd(L->sigfd, &L->sigmask, SFD_CLOEXEC | SFD_NONBLOCK) < 0)
        return -vrx_errno_to_err(errno);
    return 0;
}

#ifndef VRX_ASAN
namespace {

void fatal_signal(int signo)
{
    char msg[64];
    int n = snprintf(msg, sizeof msg, "fatal signal %d\n", signo);
    ssize_t r = write(2, msg, size_t(n));
    (void)r;
    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace
#endif

extern "C" int vrx_signal_set_fatal_handlers(void)
{
#ifdef VRX_ASAN
    // The sanitizer's own reports are more useful than ours.
    return 0;
#else
    struct sigaction sa {};
    sa.sa_handler = fatal_signal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(s, &sa, nullptr);
    return 0;
#endif
}

// The scheduler's records and the calls its parts share: stacks and
// switching, the loop, processes, coroutines, jobs, locks, timers, signals.
//
// Threading rules kept here:
//  - a coroutine's state is only changed by the thread that runs its home
//    loop; other threads hand coroutines back through the loop's inbox;
//  - a suspending coroutine names what its host must do next (`action`), and
//    the host does it only after the switch, when the context is saved;
//  - thread-local state is read through a non-inlined accessor because a
//    coroutine may resume on another thread after any switch.
#pragma once

#include "runtime.hpp"

#include <boost/context/detail/fcontext.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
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

// ---- list helpers (zero-filled heads are empty) ---------------------------

inline void list_init_lazy(vrx_list_head *h)
{
    if (!h->next) {
        h->next = h;
        h->prev = h;
    }
}
inline bool list_empty(const vrx_list_head *h) { return !h->next || h->next == h; }
inline void list_add_tail(vrx_list_head *n, vrx_list_head *h)
{
    list_init_lazy(h);
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}
inline void list_del(vrx_list_head *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}
template <typename T>
T *entry_of(vrx_list_head *p, size_t off) { return reinterpret_cast<T *>(reinterpret_cast<char *>(p) - off); }

// ---- stacks and sanitizer fibers (stack.cpp) --------------------------------

#if defined(VRX_ASAN) || defined(VRX_TSAN)
constexpr size_t kStackSize = 2u << 20;  // instrumented frames are much larger
#else
constexpr size_t kStackSize = 512u << 10;
#endif
constexpr size_t kGuard = 4096;

struct Stack {
    void *base = nullptr;  // mapping start (guard page)
    size_t size = 0;       // whole mapping
    bool guarded = false;  // the guard page made inaccessible
    void *top() const { return static_cast<char *>(base) + size; }
    void *bottom() const { return static_cast<char *>(base) + kGuard; }
    size_t usable() const { return size - kGuard; }
};

Stack stack_alloc();
void stack_free(Stack s);

// ThreadSanitizer keeps a context per fiber: each coroutine gets one, and
// every switch names the context that runs next.
inline void *tsan_new_fiber()
{
#ifdef VRX_TSAN
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}

inline void *tsan_current_fiber()
{
#ifdef VRX_TSAN
    return __tsan_get_current_fiber();
#else
    return nullptr;
#endif
}

inline void tsan_switch(void *fiber)
{
#ifdef VRX_TSAN
    __tsan_switch_to_fiber(fiber, 0);
#else
    (void)fiber;
#endif
}

inline void tsan_free_fiber(void *fiber)
{
#ifdef VRX_TSAN
    if (fiber)
        __tsan_destroy_fiber(fiber);
#else
    (void)fiber;
#endif
}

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

// ---- records ------------------------------------------------------------------

enum class CoState { Runnable, Running, Waiting, OnWorker, Foreign, Dead };
enum class Action { None, Yield, Wait, MigrateTo, MigrateFrom, ToForeign, Exit };

struct Loop;
struct Pool;
struct ForeignHost;
struct JobRec;

constexpr int kRefOwned = 1 << 30;  // context allocated by the runtime

constexpr uint32_t kTimerPending = 1;
constexpr uint32_t kTimerInternal = 2;

}  // namespace vrx_rt

struct vrx_co {
    ctxd::fcontext_t ctx = nullptr;   // saved context while suspended
    ctxd::fcontext_t host = nullptr;  // context to return to while running
    vrx_rt::Loop *loop = nullptr;     // home loop
    vrx_rt::Stack stack;              // empty for a coroutine on a native stack
    const void *stack_lo = nullptr;   // bounds for the sanitizer
    size_t stack_len = 0;
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;

    vrx_rt::CoState state = vrx_rt::CoState::Runnable;
    vrx_rt::Action action = vrx_rt::Action::None;
    vrx_rt::Pool *target = nullptr;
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
    vrx_rt::Pool *queued_pool = nullptr;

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

// Never inlined, and opaque to the optimiser: the address must be computed
// again after every switch.
__attribute__((noinline)) TlsState *tls();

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

// How the loop sleeps when it has nothing to run.
enum class Sleep : uint8_t { Awake, Epoll, Futex };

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
    Sleep sleeping = Sleep::Awake;  // from here posters must wake the loop
    bool stop = false;
    bool closed = false;  // the loop thread ended: no call can be run on it
    std::atomic<bool> posted{false};  // inbox or wake-ups not empty
    std::atomic<uint32_t> futex_word{0};  // 1 while the loop sleeps on it

    unsigned on_workers = 0;  // loop-thread only: coroutines and jobs away
    unsigned fd_waiters = 0;  // loop-thread only: coroutines in wait_fd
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

// ---- the loop (loop.cpp) --------------------------------------------------------

extern std::mutex g_default_mu;
extern Loop *g_default_loop;  // last started loop, for calls from plain threads

inline Loop *loop_of_thread(vrx_thread *t) { return t ? static_cast<ThreadImpl *>(t->impl)->loop : nullptr; }

Loop *current_loop();
void wake_eventfd(Loop *L);

// Under L->mu: ends the loop's sleep, if it sleeps; the caller passes the
// result to wake_sleeper once it has dropped the lock.
inline Sleep take_sleeper(Loop *L)
{
    Sleep s = L->sleeping;
    L->sleeping = Sleep::Awake;
    if (s == Sleep::Futex)
        L->futex_word.store(0, std::memory_order_release);  // a wait not yet begun returns at once
    return s;
}
void wake_sleeper(Loop *L, Sleep how);
bool spinning_pays();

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

// Post under the loop's lock; wakes the loop when it sleeps.
template <typename F>
void post(Loop *L, F &&add)
{
    Sleep how;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        add();
        L->posted.store(true, std::memory_order_release);
        how = take_sleeper(L);
    }
    wake_sleeper(L, how);
}

Loop *caller_loop();
bool run_on_loop(Loop *L, void (*fn)(void *), void *arg);
void loop_main(Loop *L);

// ---- switching (stack.cpp) --------------------------------------------------------

void suspend(vrx_co *self, Action a);
void run_on_this_thread(vrx_co *co);
void return_home(vrx_co *co);
void co_entry(ctxd::transfer_t t);

// ---- coroutine records (coroutine.cpp) ----------------------------------------------

void ctx_ref(vrx_co_ctx *c);
void ctx_unref(vrx_co_ctx *c);
void attach_ctx(vrx_co *co, vrx_co_ctx *c);
void list_in_loop(vrx_co *co);
void unlist_from_loop(vrx_co *co);
void free_record(vrx_co *co);

inline void make_runnable(vrx_co *co)
{
    co->state = CoState::Runnable;
    co->loop->runq.push_back(co);
}

void wake(vrx_co *co, int result);
int co_wait(vrx_co *self, uint64_t timeout_ms, bool cancellable);
vrx_co *self_on_loop(const char *what);
vrx_co *new_record(Loop *L);
vrx_co *spawn(Loop *L, vrx_co_ctx *c, void (*fn)(void *), void *arg, bool detached);
void finish_coroutine(vrx_co *co);

// ---- worker pools (jobs.cpp) ------------------------------------------------------

void pool_submit(Pool *P, JobRec *j);
bool pool_remove(Pool *P, JobRec *j);
void worker_main(Pool *P, ThreadImpl *rec);

// ---- timers (timers.cpp) ------------------------------------------------------------

uint64_t deadline_after(uint64_t ms);
void timer_del_locked(Loop *L, vrx_timer *t);
void timer_add_locked(Loop *L, vrx_timer *t, uint64_t expires);
void fire_timers(Loop *L, uint64_t now);
int next_timeout(Loop *L, uint64_t now);

// ---- signals (signals.cpp) ------------------------------------------------------------

void dispatch_signals(Loop *L);

}  // namespace vrx_rt

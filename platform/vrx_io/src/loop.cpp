// The event loop: its thread, the inbox other threads post to, the calls
// run on it for other threads, and the thread records.
#include "scheduler.hpp"

#include <cerrno>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vrx_rt;

namespace vrx_rt {

thread_local TlsState t_state;

__attribute__((noinline)) TlsState *tls()
{
    TlsState *p = &t_state;
    asm volatile("" : "+r"(p));
    return p;
}

std::mutex g_default_mu;
Loop *g_default_loop = nullptr;  // last started loop, for calls from plain threads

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

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t *futex_addr(Loop *L) { return reinterpret_cast<uint32_t *>(&L->futex_word); }

// Sleeps while the word is 1, at most timeout_ms (negative: no limit).
void futex_sleep(Loop *L, int timeout_ms)
{
    timespec ts{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000};
    syscall(SYS_futex, futex_addr(L), FUTEX_WAIT_PRIVATE, 1u, timeout_ms < 0 ? nullptr : &ts, nullptr, 0);
}

}  // namespace

void wake_sleeper(Loop *L, Sleep how)
{
    if (how == Sleep::Epoll)
        wake_eventfd(L);
    else if (how == Sleep::Futex)
        syscall(SYS_futex, futex_addr(L), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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
    Sleep how;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        if (L->closed)
            return false;
        L->inbox.push_back({InboxEntry::Call, nullptr, nullptr, &call});
        L->posted.store(true, std::memory_order_release);
        how = take_sleeper(L);
    }
    wake_sleeper(L, how);
    std::unique_lock<std::mutex> lk(call.mu);
    call.cv.wait(lk, [&] { return call.done; });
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

namespace {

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

}  // namespace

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
            // microseconds, much sooner than a wake-up through the kernel.
            if (spin_until([L] { return L->posted.load(std::memory_order_acquire); }))
                busy = true, timeout = 0;
        }
        Sleep how = Sleep::Awake;
        if (timeout != 0) {
            std::lock_guard<std::mutex> lk(L->mu);
            // Timers may have been armed meanwhile: take the deadline again.
            timeout = next_timeout(L, get_abs_time_ms());
            if (!L->inbox.empty() || !list_empty(&L->wakeups)) {
                busy = true, timeout = 0;
            } else if (timeout != 0) {
                // With no descriptor or signal to watch, a post from another
                // thread need only wake a futex: cheaper than an eventfd
                // write read back through epoll_wait.
                how = L->fd_waiters == 0 && sigisemptyset(&L->sigmask) ? Sleep::Futex : Sleep::Epoll;
                if (how == Sleep::Futex)
                    L->futex_word.store(1, std::memory_order_relaxed);
                L->sleeping = how;  // from here posters wake the loop
            }
        }
        // While coroutines keep running, look at descriptors once per
        // millisecond (or 64 rounds) instead of a system call per round.
        uint64_t before = get_abs_time_ms();
        int n = 0;
        if (how == Sleep::Futex) {
            futex_sleep(L, timeout);
        } else if (!busy || before != last_poll_ms || ++busy_rounds >= 64) {
            busy_rounds = 0;
            n = epoll_wait(L->epfd, evs, 64, timeout);
            last_poll_ms = before;
        }
        if (how != Sleep::Awake) {
            std::lock_guard<std::mutex> lk(L->mu);
            L->sleeping = Sleep::Awake;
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

}  // namespace vrx_rt

// ---- thread records -----------------------------------------------------------------

extern "C" vrx_thread *__vrx_thread_current(void) { return tls()->rec; }

#undef __vrx_thread_tls
extern "C" vrx_thread *__vrx_thread_tls(void) { return tls()->rec; }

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
    L->fd_waiters++;  // the loop sleeps in epoll_wait while there are any
    int r = co_wait(self, 0, cancellable);
    L->fd_waiters--;
    epoll_ctl(L->epfd, EPOLL_CTL_DEL, fd, nullptr);
    return r;
}

}  // namespace vrx_rt

// ---- wake-ups ----------------------------------------------------------------------

extern "C" void vrx_job_wakeup(vrx_job_wakeup_rec *w)
{
    Loop *L = loop_of_thread(w->owner);
    if (!L)
        vrx_bug_at("vrx_job_wakeup without an owner thread");
    post(L, [&] { list_add_tail(&w->list, &L->wakeups); });
}

// Coroutine locks and events: FIFO waiters, woken on the loop thread.
#include "scheduler.hpp"

using namespace vrx_rt;

namespace {

// Builds a mutex, a reader-writer lock and an event on co_wait() and wake(). A caller that can't
// go on puts a WaitNode from its own stack at the end of the object's queue and sleeps in
// wait_on(). A release records the new holder first, then calls grant(), which unlinks the node,
// marks it and wakes its coroutine. The fields have no lock of their own and belong to the loop
// thread; event signals from other threads are passed to it.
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
    // The mark decides, not r: a lock granted after a timeout or cancel woke us is already ours,
    // and an error would leave it held for good.
    if (n.granted)
        return 0;
    // Still queued: the node must go before this stack frame does.
    list_del(&n.link);
    return r ? r : -VRX_PRIM_CANCELED;
}

// With R1 R2 W R3 queued on a free lock, both leading readers get in and the loop stops at W; R3
// waits behind it, so readers can't starve a writer.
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
    // A reader queues even beside other readers once somebody waits, so that it doesn't overtake a
    // writer.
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
    // A writer that gives up may have been all that held back the readers behind it.
    if (r)
        rw_grant(l);
    return r;
}

}  // namespace

// No result is needed: without a timeout or a cancel, the wait ends only in a grant.
extern "C" void vrx_co_write_lock(vrx_co_rwlock *l) { write_lock(l, false); }
extern "C" int vrx_co_write_lock_cancelable(vrx_co_rwlock *l) { return write_lock(l, true); }

extern "C" void vrx_co_write_unlock(vrx_co_rwlock *l)
{
    if (!l->writer)
        vrx_bug_at("vrx_co_write_unlock without the writer");
    l->writer = 0;
    rw_grant(l);
}

// A stored signal is used up by the first caller. An ms of 0 waits without limit.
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
    // The mark holds one signal, not a count; when somebody waits, all waiters are released and no
    // mark is left.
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


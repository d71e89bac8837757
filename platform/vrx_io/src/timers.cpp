// Timers: an ordered tree per loop; callbacks run in coroutines of their own.
#include "scheduler.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

using namespace vrx_rt;

namespace vrx_rt {

// The first whole millisecond at least ms from now: timers compare whole
// milliseconds, so a plain "now + ms" could fire up to a millisecond early.
uint64_t deadline_after(uint64_t ms)
{
    // At 5,000,300 us with ms 10 this gives 5,011,299 / 1000 = 5011; at exactly 5,000,000 us it
    // gives 5010, so a whole millisecond is not rounded up further.
    return (get_abs_time_us() + ms * 1000 + 999) / 1000;
}

void timer_del_locked(Loop *L, vrx_timer *t)
{
    // The pending bit says whether the node is in the tree, so removing an idle timer does
    // nothing.
    if (t->state & kTimerPending) {
        rb_erase(&t->node, &L->timers);
        t->state &= ~kTimerPending;
    }
}

void timer_add_locked(Loop *L, vrx_timer *t, uint64_t expires)
{
    // A pending timer leaves the tree before its key changes; a new expires_ms on a linked node
    // would break the sort order.
    timer_del_locked(L, t);
    t->expires_ms = expires;
    // The sequence number breaks ties, so timers due in the same millisecond fire in the order
    // they were armed.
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

namespace {

void run_timer_callback(void *arg)
{
    auto *t = static_cast<vrx_timer *>(arg);
    vrx_co *self = tls()->current;
    Loop *L = self->loop;
    vrx_co_set_name_fixed("timer");
    // Lets del_timer_sync, when called from this callback, see that it would be waiting for
    // itself.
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
    // Waiters for other timers of this loop are woken too; each checks its own timer's count again
    // and may queue anew, on the list that the swap left empty.
    waiters.swap(L->timer_waiters);
    for (vrx_co *w : waiters)
        wake(w, 0);
}

}  // namespace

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
            // Counted under the lock, before the coroutine exists, so del_timer_sync also waits
            // for a callback that has been picked but not yet started.
            if (!(t->state & kTimerInternal))
                t->running++;
            due.push_back(t);
        }
    }
    // Callbacks start after the lock is dropped, since they may call timer functions that take
    // L->mu. The pending bit is already clear, so a callback can arm its own timer again.
    for (vrx_timer *t : due) {
        if (t->state & kTimerInternal)
            t->fn(t->arg);
        else
            spawn(L, nullptr, run_timer_callback, t, true);
    }
}

int next_timeout(Loop *L, uint64_t now)
{
    // The first node is the earliest deadline: -1 means no timer, 0 one already due, and 5011 seen
    // at 5000 gives 11.
    rb_node *n = rb_first(&L->timers);
    if (!n)
        return -1;
    uint64_t e = rb_entry(n, vrx_timer, node)->expires_ms;
    if (e <= now)
        return 0;
    return int(std::min<uint64_t>(e - now, INT_MAX));
}

}  // namespace vrx_rt

extern "C" void init_timer(vrx_thread *thread, vrx_timer *t, void (*fn)(void *), void *arg)
{
    // Wipes the tree links as well, so the timer must not be pending here.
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
    // The closure writes was by reference, so the return below relies on post having run it.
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
            // Blocking on the condition variable here would stop the loop thread that has to
            // finish the callback, so the coroutine is suspended instead, with the lock released.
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


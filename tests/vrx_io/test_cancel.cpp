// Cancellation from every kind of caller, and the calls other threads make
// into a loop: each either runs on the loop or is refused, never racing it.
#include "support/loop_fixture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

using vrx_test::co_wait_for;
using vrx_test::run_in_loop;

namespace {

// Off the loop: block until flag is set.
void block_until(const std::atomic<bool> &flag)
{
    // Gives up after 5000 sleeps of 1 ms, so a flag that is not set holds the caller for about
    // five seconds instead of hanging it. The caller is not told whether the flag was set or the
    // time ran out.
    for (int i = 0; i < 5000 && !flag; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs fn on a new thread while the loop goes on (the call may need the loop).
template <typename F>
void on_foreign_thread(F fn)
{
    // Lives in this frame and is captured by reference, so the thread has to be joined before the
    // function returns.
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    // Lets other coroutines run while the thread works. A plain join here would block the loop's
    // thread, and a call in fn that needs the loop could then not finish.
    co_wait_for([&] { return done.load(); });
    t.join();
}

// The enumerators' positions index the table in wait_name, so both must keep the same order and
// length.
enum class Wait { Sleep, Mutex, ReadLock, WriteLock, QueuedJob };
// Same rule as for Wait: the table in source_name follows this order.
enum class Source { LoopCoroutine, Timer, SignalHandler, WorkerThread, ForeignThread };

const char *wait_name(Wait w)
{
    // Indexed by the enumerator's number: Wait::QueuedJob is 4 and gives "queued file job". A new
    // enumerator without its entry would read past the end.
    static const char *const names[] = {"sleep", "mutex", "read lock", "write lock", "queued file job"};
    return names[int(w)];
}

const char *source_name(Source s)
{
    static const char *const names[] = {"loop coroutine", "timer", "signal handler", "worker thread",
                                        "foreign thread"};
    return names[int(s)];
}

// The state of one combination of wait and source. It lives in the test's frame while the target,
// the holder of the worker, the canceller and a foreign thread may point to it, so each of them is
// joined before it goes out of scope.
struct Case {
    Wait wait;
    vrx_co_ctx ctx{};
    vrx_co_mutex mutex{};
    vrx_co_rwlock rw{};
    std::atomic<bool> armed{false};  // the target waits: the source may cancel
    // Set only after the target has ended, so that the blocked worker cannot reach the target's
    // queued job any earlier.
    std::atomic<bool> release{false};
    std::atomic<int> job_ran{0};
    // 1 stands for "still waiting": the waits under test return 0 or a negative code, so the test
    // can see whether the target has come back.
    int result = 1;
    uint64_t waited_ms = 0;
};

// Counts its runs on the worker. The test expects the count to stay at 0, since the cancel comes
// while the job is still queued.
int target_job(void *arg)
{
    static_cast<Case *>(arg)->job_ran++;
    return 0;
}

// Created with the case's ctx as its context, which is how a cancel of that ctx reaches whichever
// wait is chosen here.
void target_co(void *arg)
{
    auto *c = static_cast<Case *>(arg);
    uint64_t start = get_abs_time_ms();
    switch (c->wait) {
    // The 3000 ms are a fallback: a missed cancel would end the sleep with another result and well
    // over the 1000 ms the test allows.
    case Wait::Sleep: c->result = vrx_co_io_wait_cancelable(3000); break;
    case Wait::Mutex: c->result = vrx_co_mutex_lock_cancelable(&c->mutex); break;
    case Wait::ReadLock: c->result = vrx_co_read_lock_cancelable(&c->rw); break;
    case Wait::WriteLock: c->result = vrx_co_write_lock_cancelable(&c->rw); break;
    case Wait::QueuedJob: c->result = vrx_co_filejob_cancelable(__vrx_thread_tls->pool, target_job, c); break;
    }
    c->waited_ms = get_abs_time_ms() - start;
}

// Holds the only worker until released: the target's file job stays queued.
int blocker_job(void *arg)
{
    block_until(static_cast<Case *>(arg)->release);
    return 0;
}

// On the worker: cancels once the target waits (and, holding the worker,
// keeps the target's job queued meanwhile).
int cancelling_job(void *arg)
{
    auto *c = static_cast<Case *>(arg);
    // The target must already be waiting when the cancel comes. The worker is held through both
    // steps, so with one worker the target's job cannot start before the cancel is made.
    block_until(c->armed);
    vrx_context_cancel(&c->ctx);
    return 0;
}

// Waits for the job it queues, so joining this coroutine also waits until the job has left the
// worker. The pair is in the test's frame and must outlive it.
void job_co(void *arg)
{
    auto *job = static_cast<std::pair<int (*)(void *), Case *> *>(arg);
    vrx_co_filejob(__vrx_thread_tls->pool, job->first, job->second);
}

void cancelling_co(void *arg)
{
    auto *c = static_cast<Case *>(arg);
    // Yields instead of sleeping: this runs on the loop's thread, and block_until would stop the
    // very coroutine that sets armed.
    co_wait_for([c] { return c->armed.load(); });
    vrx_context_cancel(&c->ctx);
}

void cancel_ctx(void *arg) { vrx_context_cancel(static_cast<vrx_co_ctx *>(arg)); }

// The handler is registered before any Case exists, so it cannot get the context as its argument;
// the test stores the current one here before it sends the signal.
std::atomic<vrx_co_ctx *> g_signal_victim{nullptr};
void cancel_on_signal(void *, int) { vrx_context_cancel(g_signal_victim.load()); }

}  // namespace

// Each cancellable wait against each source of cancel: -125 at once, and a
// queued file job never runs.
TEST(VrxCancel, EveryCancellableWaitEndsFromEverySource)
{
    // Blocked before the loop is started so that threads created afterwards inherit the mask.
    // SIGUSR1 delivered with its default action would end the test process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(vrx_signal_block(&set), 0);
    // The run is given a single worker. The queued-job cases depend on it: one occupied worker is
    // enough to keep the target's job in the queue.
    run_in_loop(
        [] {
            // Five waits times five sources: 25 combinations, each with a fresh Case, so a context
            // cancelled in one does not carry over to the next.
            for (Wait wait : {Wait::Sleep, Wait::Mutex, Wait::ReadLock, Wait::WriteLock, Wait::QueuedJob}) {
                for (Source source : {Source::LoopCoroutine, Source::Timer, Source::SignalHandler,
                                      Source::WorkerThread, Source::ForeignThread}) {
                    SCOPED_TRACE(std::string(wait_name(wait)) + " cancelled by " + source_name(source));
                    Case c;
                    c.wait = wait;
                    // Held by the test's own coroutine in each combination, though it makes only
                    // the mutex target wait. It is unlocked at the end of the round.
                    ASSERT_EQ(vrx_co_mutex_trylock(&c.mutex), 0);
                    // A reader is kept out by a writer, so the lock is taken for writing here; for
                    // a waiting writer, a single read hold below is enough.
                    if (wait == Wait::ReadLock) {
                        ASSERT_EQ(vrx_co_write_trylock(&c.rw), 0);
                    }
                    if (wait == Wait::WriteLock) {
                        ASSERT_EQ(vrx_co_read_lock_cancelable(&c.rw), 0);
                    }
                    // The only worker is taken first, by the cancelling job
                    // itself or by a blocker.
                    std::pair<int (*)(void *), Case *> job{
                        source == Source::WorkerThread ? cancelling_job : blocker_job, &c};
                    vrx_co *holder = nullptr;
                    // The worker is needed as the source of the cancel, or has to be busy so that
                    // the target's job stays queued. In the other combinations it is left idle.
                    if (source == Source::WorkerThread || wait == Wait::QueuedJob) {
                        // Has to get its turns before the target is created: if the target's job
                        // were queued first, the worker would run it and there would be nothing
                        // left to cancel.
                        holder = vrx_co_create(nullptr, job_co, &job);
                        for (int i = 0; i < 3; i++)
                            vrx_co_schedule();
                    }
                    vrx_co *target = vrx_co_create(&c.ctx, target_co, &c);
                    for (int i = 0; i < 3; i++)
                        vrx_co_schedule();
                    // Checks that the target has not returned already, for instance because a lock
                    // was free. Otherwise the case would pass or fail without testing a cancel.
                    ASSERT_EQ(c.result, 1) << "the target must be waiting";

                    vrx_co *canceller = nullptr;
                    // Declared outside the switch because it must stay alive until del_timer_sync
                    // below.
                    vrx_timer timer;
                    std::thread foreign;
                    // The coroutine, the worker's job and the foreign thread wait for armed. The
                    // timer and the signal do not look at it; the check above has already shown
                    // the target waiting.
                    switch (source) {
                    case Source::LoopCoroutine: canceller = vrx_co_create(nullptr, cancelling_co, &c); break;
                    case Source::Timer:
                        init_timer(nullptr, &timer, cancel_ctx, &c.ctx);
                        mod_timer(&timer, 5);
                        break;
                    case Source::SignalHandler:
                        // Must be stored before the signal is sent, since the handler reads it as
                        // soon as it runs.
                        g_signal_victim = &c.ctx;
                        ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
                        break;
                    // Nothing to start: the job that already holds the worker is cancelling_job,
                    // which waits for armed.
                    case Source::WorkerThread: break;
                    case Source::ForeignThread:
                        foreign = std::thread([&c] {
                            block_until(c.armed);
                            vrx_context_cancel(&c.ctx);
                        });
                        break;
                    }
                    c.armed = true;
                    vrx_co_join(target);
                    EXPECT_EQ(c.result, -125);
                    // Tells a wake-up by the cancel from the sleep's own end at 3000 ms.
                    EXPECT_LT(c.waited_ms, 1000u);
                    EXPECT_TRUE(vrx_context_is_cancelled(&c.ctx));

                    // Comes after the target's join, or the freed worker could start the queued
                    // job and job_ran would be 1. Comes before the holder's join, or that would
                    // last until block_until gives up.
                    c.release = true;
                    if (holder)
                        vrx_co_join(holder);
                    if (canceller)
                        vrx_co_join(canceller);
                    if (source == Source::Timer)
                        del_timer_sync(&timer);
                    // A std::thread destroyed while still joinable ends the program, and only the
                    // foreign-thread case has started one.
                    if (foreign.joinable())
                        foreign.join();
                    // Read after the holder has ended and the worker is free again, when a job
                    // still left in the queue could have started.
                    EXPECT_EQ(c.job_ran.load(), 0);
                    vrx_co_mutex_unlock(&c.mutex);
                    if (wait == Wait::ReadLock)
                        vrx_co_write_unlock(&c.rw);
                    if (wait == Wait::WriteLock)
                        vrx_co_read_unlock(&c.rw);
                }
            }
        },
        1, [&set](vrx_process *p) { ASSERT_EQ(vrx_signal_add_handler(p, &set, cancel_on_signal, nullptr), 0); });
}

namespace {

// Nobody signals ev, so the wait can end by its time limit or, wrongly, by the cancel; result and
// waited_ms tell the two apart.
struct EventWait {
    vrx_co_event ev{};
    int result = 1;
    uint64_t waited_ms = 0;
};

void event_waiter_co(void *arg)
{
    auto *e = static_cast<EventWait *>(arg);
    uint64_t start = get_abs_time_ms();
    e->result = vrx_co_event_wait_timeout(&e->ev, 100);
    e->waited_ms = get_abs_time_ms() - start;
}

// entered separates a running job from a queued one, which matters because a queued job can still
// be cancelled.
struct RunningJob {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    int result = 1;
};

int running_job(void *arg)
{
    auto *r = static_cast<RunningJob *>(arg);
    r->entered = true;
    block_until(r->release);
    // A value of the job's own, distinct from the initial 1 and from -125, so the test can tell
    // that it came through the wait.
    return 7;
}

void running_job_co(void *arg)
{
    auto *r = static_cast<RunningJob *>(arg);
    r->result = vrx_co_filejob_cancelable(__vrx_thread_tls->pool, running_job, r);
}

}  // namespace

// Waits the call tables make uncancellable keep their contract when a cancel
// comes from another thread.
TEST(VrxCancel, UncancellableWaitsKeepTheirContract)
{
    run_in_loop(
        [] {
            vrx_co_ctx ctx{};
            EventWait e;
            vrx_co *waiter = vrx_co_create(&ctx, event_waiter_co, &e);
            // Gives the waiter a turn to enter its wait, so that the cancel meets a wait already
            // in progress.
            vrx_co_schedule();
            on_foreign_thread([&ctx] { vrx_context_cancel(&ctx); });
            vrx_co_join(waiter);
            // -110 is the time limit's result, where a cancelled wait would give -125. The full
            // 100 ms must have passed as well.
            EXPECT_EQ(e.result, -110);
            EXPECT_GE(e.waited_ms, 100u);

            vrx_co_ctx job_ctx{};
            RunningJob r;
            vrx_co *job = vrx_co_create(&job_ctx, running_job_co, &r);
            // The cancel has to come after the job has started; while queued, the job would be
            // dropped and the wait would end with -125.
            ASSERT_TRUE(co_wait_for([&] { return r.entered.load(); }));
            on_foreign_thread([&job_ctx] { vrx_context_cancel(&job_ctx); });
            uint64_t ms = 10;
            // Ten milliseconds for the cancel to take effect. A wait that it had broken off would
            // by now have replaced the 1 in result.
            vrx_co_wait_timeout(&ms);
            EXPECT_EQ(r.result, 1) << "a running job is waited for";
            r.release = true;
            vrx_co_join(job);
            EXPECT_EQ(r.result, 7);
        },
        1);
}

namespace {

struct Signaller {
    vrx_co_event *ev;
    pid_t ran_on = 0;
};

void migrated_signal_co(void *arg)
{
    auto *s = static_cast<Signaller *>(arg);
    // The pool is read from the loop thread's record before the move. From here until
    // vrx_co_migrate_from_thread the coroutine runs on a worker, so the signal below is made off
    // the loop.
    vrx_co_migrate_to_thread(__vrx_thread_tls->pool);
    s->ran_on = gettid();
    vrx_co_event_signal(s->ev);
    vrx_co_migrate_from_thread();
}

struct Child {
    int result = 1;
};

void cancellable_child_co(void *arg) { static_cast<Child *>(arg)->result = vrx_co_io_wait_cancelable(3000); }

// ctx and child belong to the test's frame and must outlive the coroutine stored in made, which
// the test joins itself.
struct Spawner {
    vrx_co_ctx *ctx;
    Child *child;
    vrx_co *made = nullptr;
};

void migrated_spawner_co(void *arg)
{
    auto *s = static_cast<Spawner *>(arg);
    vrx_co_migrate_to_thread(__vrx_thread_tls->pool);
    s->made = vrx_co_create(s->ctx, cancellable_child_co, s->child);
    vrx_co_migrate_from_thread();
}

}  // namespace

// Events signalled and coroutines created from a worker or a foreign thread
// act on the loop: waiters wake, and a new coroutine keeps its context so a
// later cancel reaches it.
TEST(VrxCancel, OffLoopSignalsAndCreationsActOnTheLoop)
{
    run_in_loop([] {
        pid_t loop_tid = gettid();
        vrx_co_event ev{};
        Signaller s{&ev};
        vrx_co *signaller = vrx_co_create(nullptr, migrated_signal_co, &s);
        // The limit of 5000 ms turns a lost signal into a failed check instead of a hang.
        EXPECT_EQ(vrx_co_event_wait_timeout(&ev, 5000), 0);
        vrx_co_join(signaller);
        EXPECT_NE(s.ran_on, loop_tid);

        // Here the signal is complete before the wait begins, the reverse of the case above.
        on_foreign_thread([&ev] { vrx_co_event_signal(&ev); });
        EXPECT_EQ(vrx_co_event_wait_timeout(&ev, 5000), 0) << "a signal from a foreign thread is kept";

        vrx_co_ctx ctx{};
        Child from_worker, from_foreign;
        Spawner spawner{&ctx, &from_worker};
        vrx_co *sp = vrx_co_create(nullptr, migrated_spawner_co, &spawner);
        // made is written on the worker, so it is read only after the spawner has ended.
        vrx_co_join(sp);
        ASSERT_NE(spawner.made, nullptr);
        vrx_co *foreign_made = nullptr;
        on_foreign_thread([&] { foreign_made = vrx_co_create(&ctx, cancellable_child_co, &from_foreign); });
        ASSERT_NE(foreign_made, nullptr);
        vrx_co_schedule();
        vrx_context_cancel(&ctx);
        vrx_co_join(spawner.made);
        vrx_co_join(foreign_made);
        // A coroutine that had lost its context would sleep out its 3000 ms and return -110
        // instead.
        EXPECT_EQ(from_worker.result, -125);
        EXPECT_EQ(from_foreign.result, -125);
    });
}

namespace {

struct TimerRun {
    vrx_timer t;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

// Leaves the loop and returns while still on the worker.
void migrating_timer_cb(void *arg)
{
    auto *m = static_cast<TimerRun *>(arg);
    vrx_co_migrate_to_thread(__vrx_thread_tls->pool);
    // Set after the move, so a test that sees it knows the callback is on the worker. The 30 ms
    // sleep then leaves time to call del_timer_sync while the callback still runs.
    m->started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    m->finished = true;
}

// Stays on the loop but waits as a coroutine, so the loop can run a wake-up function while this
// callback is unfinished.
void slow_cb(void *arg)
{
    auto *s = static_cast<TimerRun *>(arg);
    s->started = true;
    uint64_t ms = 30;
    vrx_co_wait_timeout(&ms);
    s->finished = true;
}

struct DelFromWakeup {
    TimerRun *timer;
    vrx_job_wakeup_rec w{};
    vrx_co_event done{};
    bool finished_when_returned = false;
};

void del_timer_wakeup(void *arg)
{
    auto *d = static_cast<DelFromWakeup *>(arg);
    del_timer_sync(&d->timer->t);
    d->finished_when_returned = d->timer->finished;
    // Must be the last use of d: the signal lets the test go on, and d is in the test's frame.
    vrx_co_event_signal(&d->done);
}

}  // namespace

// A timer callback that ends on a worker has its end recorded on the loop,
// and del_timer_sync waits for the callback also from a wake-up function.
TEST(VrxCancel, TimerCallbackEndsOnTheLoopAndWakeupsMayWaitForIt)
{
    run_in_loop([] {
        TimerRun m;
        init_timer(__vrx_thread_tls, &m.t, migrating_timer_cb, &m);
        mod_timer(&m.t, 1);
        ASSERT_TRUE(co_wait_for([&] { return m.started.load(); }));
        del_timer_sync(&m.t);
        EXPECT_TRUE(m.finished.load());
        // The loop still runs timers and coroutines normally afterwards.
        mod_timer(&m.t, 1);
        // finished is still true from the first run, so this ends once the timer has fired. The
        // del_timer_sync that follows waits for the second callback before m goes out of scope.
        ASSERT_TRUE(co_wait_for([&] { return m.finished.load() && !timer_pending(&m.t); }));
        del_timer_sync(&m.t);

        TimerRun s;
        init_timer(__vrx_thread_tls, &s.t, slow_cb, &s);
        mod_timer(&s.t, 1);
        ASSERT_TRUE(co_wait_for([&] { return s.started.load(); }));
        DelFromWakeup d{&s};
        d.w.owner = __vrx_thread_tls;
        d.w.arg = &d;
        d.w.fn = del_timer_wakeup;
        // This join blocks the loop's thread, so vrx_job_wakeup must return without waiting for
        // fn, which can run only once the loop goes on.
        std::thread([&d] { vrx_job_wakeup(&d.w); }).join();
        EXPECT_EQ(vrx_co_event_wait_timeout(&d.done, 5000), 0);
        EXPECT_TRUE(d.finished_when_returned);
    });
}

// The runtime's loop, coroutines, workers, jobs, signals, files, wake-ups,
// locks and timers, each exercised on a real event loop.
#include "support/loop_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

using vrx_test::co_wait_for;
using vrx_test::run_in_loop;

namespace {

// Block a worker until released, from outside the loop.
struct Gate {
    // Set by the worker when it is held, so a test can wait for it before queueing jobs that must
    // not start.
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    // Sleeps on the thread itself and has no time limit. A test must set open before it joins the
    // coroutine that waits for this job.
    void pass()
    {
        entered = true;
        while (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Both coroutines append to the same log without a lock: they share the loop's thread and switch
// only where they yield.
struct Interleave {
    std::vector<std::string> *log;
    const char *name;
};

void interleave_co(void *arg)
{
    auto *a = static_cast<Interleave *>(arg);
    for (int i = 0; i < 3; i++) {
        a->log->push_back(a->name);
        vrx_co_schedule();
    }
}

}  // namespace

TEST(VrxRuntime, MainInterleavesWithTwoCoroutinesAndJoinWaitsForTheirEnd)
{
    run_in_loop([] {
        std::vector<std::string> log;
        Interleave a{&log, "a"}, b{&log, "b"};
        vrx_co *ca = vrx_co_create(nullptr, interleave_co, &a);
        vrx_co *cb = vrx_co_create(nullptr, interleave_co, &b);
        ASSERT_NE(ca, nullptr);
        ASSERT_NE(cb, nullptr);
        for (int i = 0; i < 3; i++) {
            log.push_back("m");
            vrx_co_schedule();
        }
        vrx_co_join(ca);
        vrx_co_join(cb);
        // Joining null is expected to return without waiting.
        vrx_co_join(nullptr);
        // "m" comes first although both coroutines were created earlier: creation only queues
        // them, and they start at the first yield. Each yield then gives a and b one turn in order
        // of creation, which makes three rounds of m, a, b.
        std::vector<std::string> want = {"m", "a", "b", "m", "a", "b", "m", "a", "b"};
        EXPECT_EQ(log, want);
    });
}

namespace {

// Filled by position in the test, as loop_tid, worker_tid, back_tid, progress, so the order of
// these fields matters.
struct MigrateArgs {
    pid_t loop_tid;
    pid_t worker_tid = 0;
    pid_t back_tid = 0;
    std::atomic<int> *progress;
    int progress_seen_on_worker = 0;
};

void migrating_co(void *arg)
{
    auto *m = static_cast<MigrateArgs *>(arg);
    // What follows runs on a worker thread until the coroutine migrates back.
    ASSERT_EQ(vrx_co_migrate_to_thread(__vrx_thread_tls->pool), 0);
    m->worker_tid = gettid();
    // The record is per thread, so it is read anew after each move: here it is the worker's, after
    // the return it is the loop's.
    EXPECT_FALSE(__vrx_thread_tls->is_loop);
    // Block the worker until the loop has visibly moved on.
    while (m->progress->load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m->progress_seen_on_worker = m->progress->load();
    ASSERT_EQ(vrx_co_migrate_from_thread(), 0);
    m->back_tid = gettid();
    EXPECT_TRUE(__vrx_thread_tls->is_loop);
}

}  // namespace

TEST(VrxRuntime, MigratedCoroutineRunsOnWorkerWhileLoopProgressesThenReturns)
{
    run_in_loop([] {
        std::atomic<int> progress{0};
        MigrateArgs m{gettid(), 0, 0, &progress};
        vrx_co *co = vrx_co_create(nullptr, migrating_co, &m);
        // These rounds raise progress from 0 to 5, the value the worker waits for. If the migrated
        // coroutine still held up the loop, progress would stop short and the worker would not be
        // released.
        for (int i = 0; i < 5; i++) {
            vrx_co_schedule();
            progress++;
        }
        vrx_co_join(co);
        EXPECT_NE(m.worker_tid, 0);
        EXPECT_NE(m.worker_tid, m.loop_tid);
        EXPECT_GE(m.progress_seen_on_worker, 5);
        // The coroutine must come back to the very thread it left, not just to some other one.
        EXPECT_EQ(m.back_tid, m.loop_tid);
    });
}

namespace {

struct JobCall {
    vrx_co_ctx *ctx = nullptr;
    // Atomic because the job increments it on a worker while the test reads it on the loop.
    std::atomic<int> ran{0};
    int result = 0;
    bool done = false;
    pid_t job_tid = 0;
};

int gate_job(void *arg)
{
    static_cast<Gate *>(arg)->pass();
    return 7;
}

int counting_job(void *arg)
{
    auto *c = static_cast<JobCall *>(arg);
    c->ran++;
    c->job_tid = gettid();
    return 42;
}

void filejob_co(void *arg)
{
    auto *c = static_cast<JobCall *>(arg);
    // Recorded so the test can check that the coroutine sees the same context object it was
    // created with, not a copy.
    c->ctx = vrx_co_get_ctx();
    c->result = vrx_co_filejob_cancelable(__vrx_thread_tls->pool, counting_job, c);
    c->done = true;
}

struct GateCall {
    Gate *gate;
    int result = 0;
};

// Uses the plain file job, whose result is the job's own return value: 7 from gate_job.
void gate_co(void *arg)
{
    auto *g = static_cast<GateCall *>(arg);
    g->result = vrx_co_filejob(__vrx_thread_tls->pool, gate_job, g->gate);
}

}  // namespace

TEST(VrxRuntime, FilejobReturnsResultCancelledGives125TimedOutGives110)
{
    run_in_loop(
        [] {
            // Runs on a worker and returns the job's result.
            JobCall plain;
            // Called straight from the test's own coroutine, which gets 42, the return value of
            // counting_job, once the worker is done.
            EXPECT_EQ(vrx_co_filejob_cancelable(__vrx_thread_tls->pool, counting_job, &plain), 42);
            EXPECT_NE(plain.job_tid, gettid());

            // Occupy the only worker so the next jobs stay queued.
            Gate gate;
            GateCall g{&gate};
            vrx_co *busy = vrx_co_create(nullptr, gate_co, &g);
            // Waiting for entered is what makes sure the worker is taken. Jobs queued before that
            // could run at once and return 42.
            ASSERT_TRUE(co_wait_for([&] { return gate.entered.load(); }));

            vrx_co_ctx cancel_ctx{}, deadline_ctx{};
            JobCall cancelled, timed_out;
            vrx_co *c1 = vrx_co_create(&cancel_ctx, filejob_co, &cancelled);
            // The deadline is an absolute time in milliseconds, so 50 ms from now is the current
            // time plus 50.
            vrx_context_set_deadline(&deadline_ctx, get_abs_time_ms() + 50);
            vrx_co *c2 = vrx_co_create(&deadline_ctx, filejob_co, &timed_out);
            vrx_co_schedule();
            vrx_co_schedule();
            // The gate is still closed, so a finished coroutine here would mean that its job had
            // not waited for the worker.
            EXPECT_FALSE(cancelled.done);
            vrx_context_cancel(&cancel_ctx);
            EXPECT_TRUE(vrx_context_is_cancelled(&cancel_ctx));
            vrx_co_join(c1);
            EXPECT_EQ(cancelled.result, -125);
            EXPECT_EQ(cancelled.ctx, &cancel_ctx);
            // Nothing cancels this one. Its 50 ms run out while the gate is closed, which gives
            // -110 instead of -125.
            vrx_co_join(c2);
            EXPECT_EQ(timed_out.result, -110);

            // Opened after both waits have ended; earlier, the freed worker could have picked up
            // their jobs.
            gate.open = true;
            vrx_co_join(busy);
            EXPECT_EQ(g.result, 7);
            // Jobs that gave up before starting never run.
            EXPECT_EQ(cancelled.ran.load(), 0);
            EXPECT_EQ(timed_out.ran.load(), 0);
        },
        1);
}

namespace {

// Like GateCall, but its job goes through the cancellable call, and done shows whether that call
// has returned.
struct GateCallCancellable {
    Gate *gate;
    int result = 0;
    bool done = false;
};

void gate_cancellable_co(void *arg)
{
    auto *g = static_cast<GateCallCancellable *>(arg);
    g->result = vrx_co_filejob_cancelable(__vrx_thread_tls->pool, gate_job, g->gate);
    g->done = true;
}

}  // namespace

// A job already running cannot be stopped and its argument belongs to the
// caller: the wait goes on and the job's own result comes back.
TEST(VrxRuntime, FilejobCancelledWhileRunningWaitsForTheJob)
{
    run_in_loop([] {
        Gate gate;
        GateCallCancellable g{&gate};
        vrx_co_ctx ctx{};
        vrx_co *co = vrx_co_create(&ctx, gate_cancellable_co, &g);
        // The job has to be running before the cancel, since a queued one would be given up with
        // -125.
        ASSERT_TRUE(co_wait_for([&] { return gate.entered.load(); }));
        vrx_context_cancel(&ctx);
        uint64_t ms = 10;
        // Gives a wait that wrongly ended on the cancel ten milliseconds to set done.
        vrx_co_wait_timeout(&ms);
        EXPECT_FALSE(g.done);
        // The gate has no time limit, so the join below would not return without this.
        gate.open = true;
        vrx_co_join(co);
        EXPECT_EQ(g.result, 7);
    });
}

namespace {

struct SigState {
    pid_t loop_tid = 0;
    // The thread the handler ran on, compared with loop_tid to show that it was not called on
    // whichever thread the signal happened to reach.
    std::atomic<pid_t> handler_tid{0};
    std::atomic<int> signo{0};
    // Points to a context in the test's frame and must be set before the signal is sent, because
    // the handler cancels it without a check.
    vrx_co_ctx *victim = nullptr;
};

void on_sigint(void *arg, int signo)
{
    auto *s = static_cast<SigState *>(arg);
    s->handler_tid = gettid();
    s->signo = signo;
    // Logging is not allowed inside an ordinary asynchronous signal handler; the call here shows
    // that handlers run as normal code on the loop.
    vrx_log(7, "handler may log: signal %d", signo);
    vrx_context_cancel(s->victim);
}

struct Sleeper {
    int result = 0;
    uint64_t waited_ms = 0;
};

void sleeper_co(void *arg)
{
    auto *s = static_cast<Sleeper *>(arg);
    uint64_t start = get_abs_time_ms();
    // 20000 ms is far above the 10000 ms the test accepts, so a sleep that the cancel missed
    // cannot pass as a quick end.
    s->result = vrx_co_io_wait_cancelable(20000);
    s->waited_ms = get_abs_time_ms() - start;
}

}  // namespace

TEST(VrxRuntime, SigintReachesHandlerOnLoopThreadAndCancelEndsWait)
{
    static SigState state;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // The signal must be blocked before the loop and its threads start; SIGINT with its default
    // action would end the test process.
    ASSERT_EQ(vrx_signal_block(&set), 0);
    run_in_loop(
        [] {
            state.loop_tid = gettid();
            vrx_co_ctx ctx{};
            state.victim = &ctx;
            Sleeper s;
            vrx_co *co = vrx_co_create(&ctx, sleeper_co, &s);
            // Lets the sleeper start its wait first, so the signal has a wait to end.
            vrx_co_schedule();
            ASSERT_EQ(kill(getpid(), SIGINT), 0);
            vrx_co_join(co);
            EXPECT_EQ(state.signo.load(), SIGINT);
            EXPECT_EQ(state.handler_tid.load(), state.loop_tid);
            EXPECT_EQ(s.result, -125);
            EXPECT_LT(s.waited_ms, 10000u);
            // A cancelled context ends later waits at once.
            Sleeper again;
            vrx_co *co2 = vrx_co_create(&ctx, sleeper_co, &again);
            vrx_co_join(co2);
            EXPECT_EQ(again.result, -125);
        },
        0,
        [&set](vrx_process *p) { ASSERT_EQ(vrx_signal_add_handler(p, &set, on_sigint, &state), 0); });
}

// An idle loop with no handler has no signal to watch; one added then must
// still be heard.
TEST(VrxRuntime, HandlerAddedToIdleLoopGetsItsSignal)
{
    // Static so that the handler, a lambda without captures, can reach it and still convert to a
    // plain function pointer.
    static std::atomic<int> got{0};
    vrx_process p{};
    // The process is set up by hand instead of through run_in_loop because the handler has to be
    // added after the loop has started and gone idle.
    ASSERT_EQ(vrx_process_init_(&p), 0);
    ASSERT_EQ(vrx_process_start(&p, "test_eventloop"), 0);
    // A round trip through the loop, which then has nothing left to do.
    ASSERT_EQ(vrx_move_to_coroutine(&p), 0);
    ASSERT_EQ(vrx_move_from_coroutine(), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(vrx_signal_add_handler(&p, &set, [](void *, int signo) { got = signo; }, nullptr), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    // Waits on the test's own thread, off the loop, and gives up after about ten seconds so that a
    // missed signal fails the check below.
    for (int i = 0; i < 10000 && !got; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(got.load(), SIGUSR1);
    // p is in this frame, so the loop has to be ended and waited for before its state is released
    // and the function returns.
    vrx_process_terminate(&p);
    vrx_process_wait(&p);
    vrx_process_fini(&p);
}

TEST(VrxRuntime, IoWaitTimesOutWith110AndLoopTimeIsCached)
{
    run_in_loop([] {
        // Nothing cancels this wait, so it ends by its 5 ms limit with -110.
        EXPECT_EQ(vrx_co_io_wait_cancelable(5), -110);
        // The loop keeps a cached time for its coroutines.
        uint64_t cached = __vrx_thread_tls->now_ms;
        // The cached time may lag behind the clock but not run ahead of it. With the clock at
        // 5000, values from 4000 to 5000 pass.
        EXPECT_GT(cached, 0u);
        EXPECT_LE(cached, get_abs_time_ms());
        EXPECT_GE(cached + 1000, get_abs_time_ms());
    });
}

TEST(VrxRuntime, TimedWaitsNeverEndEarly)
{
    // Deadlines are whole milliseconds: a wait started late in a millisecond
    // must still last the full time, also while a busy coroutine keeps the
    // loop looking at its timers.
    run_in_loop([] {
        static std::atomic<bool> stop{false};
        // The initial value of a static is applied once per process, so it is reset here in case
        // the test is run again.
        stop = false;
        // Is always ready to run again, so the loop does not sleep until the next deadline but
        // comes back to its timers between yields.
        vrx_co *busy = vrx_co_create(nullptr, [](void *) {
            while (!stop)
                vrx_co_schedule();
        }, nullptr);
        // Forty rounds, so that the waits start at different points within a millisecond.
        for (int i = 0; i < 40; i++) {
            uint64_t start = get_abs_time_us();
            uint64_t ms = 2;
            vrx_co_wait_timeout(&ms);
            // Measured in microseconds, since whole milliseconds would hide the error. A 2 ms wait
            // started at 10.9 and ended at a deadline of 12 would last 1100 us and fail.
            EXPECT_GE(get_abs_time_us() - start, 2000u);
            start = get_abs_time_us();
            EXPECT_EQ(vrx_co_io_wait_cancelable(1), -110);
            EXPECT_GE(get_abs_time_us() - start, 1000u);
        }
        // The busy coroutine ends only when it sees this, so it must be set before the join.
        stop = true;
        vrx_co_join(busy);
    });
}

namespace {

struct PipeReader {
    vrx_co_file *f;
    char buf[64] = {};
    ssize_t n = 0;
    std::atomic<bool> done{false};
};

void pipe_reader_co(void *arg)
{
    auto *r = static_cast<PipeReader *>(arg);
    // Asks for 64 bytes but returns with what has arrived: the 5 bytes of "hello" are enough to
    // end the wait.
    r->n = vrx_co_file_read_ex(r->f, r->buf, sizeof r->buf, 1);
    r->done = true;
}

}  // namespace

TEST(VrxRuntime, PipeFileWaitsWithoutBlockingTheLoop)
{
    run_in_loop([] {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        PipeReader r;
        // Takes the read end, which is closed through the file at the end of the test. The write
        // end stays with the test and is closed by hand.
        r.f = vrx_co_file_alloc_socket(fds[0]);
        ASSERT_NE(r.f, nullptr);
        vrx_co *co = vrx_co_create(nullptr, pipe_reader_co, &r);
        // The loop keeps running other coroutines while the reader waits.
        int ticks = 0;
        // Nothing has been written yet, so a read that blocked the thread would stop the loop here
        // and the twenty waits would not complete.
        for (int i = 0; i < 20; i++) {
            uint64_t ms = 1;
            vrx_co_wait_timeout(&ms);
            ticks++;
        }
        EXPECT_EQ(ticks, 20);
        EXPECT_FALSE(r.done.load());
        std::thread writer([&] { EXPECT_EQ(write(fds[1], "hello", 5), 5); });
        vrx_co_join(co);
        writer.join();
        EXPECT_EQ(r.n, 5);
        EXPECT_EQ(std::string(r.buf, 5), "hello");
        // With the last write end closed, the empty pipe reports end of input instead of making
        // the next read wait.
        close(fds[1]);
        // End of input reads as 0.
        EXPECT_EQ(vrx_co_file_read_ex(r.f, r.buf, sizeof r.buf, 1), 0);
        EXPECT_EQ(vrx_co_file_close(r.f), 0);
    });
}

namespace {

// In the test's frame and used from the foreign thread and the loop, so it must stay alive until
// the function has run and the thread is joined.
struct WakeFrame {
    vrx_job_wakeup_rec w{};
    vrx_co_event ev{};
    std::atomic<pid_t> ran_on{0};
};

void wake_fn(void *arg)
{
    auto *f = static_cast<WakeFrame *>(arg);
    f->ran_on = gettid();
    vrx_co_event_signal(&f->ev);
}

}  // namespace

TEST(VrxRuntime, JobWakeupFromForeignThreadRunsOnOwnerThread)
{
    run_in_loop([] {
        WakeFrame f;
        f.w.owner = __vrx_thread_tls;
        f.w.arg = &f;
        f.w.fn = wake_fn;
        std::thread foreign([&] {
            // Delays the wake-up so that the test is most likely already waiting on the event when
            // it comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            vrx_job_wakeup(&f.w);
        });
        // A limit of 0 means no limit here: the signal comes about 10 ms later, and the wait still
        // returns 0 for it.
        EXPECT_EQ(vrx_co_event_wait_timeout(&f.ev, 0), 0);
        foreign.join();
        EXPECT_EQ(f.ran_on.load(), gettid());
        // A signal nobody waits for is kept for the next wait; a later wait times out.
        vrx_co_event_signal(&f.ev);
        // Uses up the kept signal, so the next wait finds none and ends after its 5 ms with -110.
        EXPECT_EQ(vrx_co_event_wait_timeout(&f.ev, 0), 0);
        EXPECT_EQ(vrx_co_event_wait_timeout(&f.ev, 5), -110);
    });
}

namespace {

// The plain counters need no atomics: readers and writer run on the loop's thread and switch only
// where they wait.
struct RwState {
    // Has no initializer; the test fills it with zeros before the first use, and that is a valid
    // unlocked state.
    vrx_co_rwlock lock;
    int readers_inside = 0;
    int max_readers_inside = 0;
    bool writer_done = false;
    bool writer_saw_readers = false;
    vrx_co_event release{};
};

void reader_co(void *arg)
{
    auto *s = static_cast<RwState *>(arg);
    ASSERT_EQ(vrx_co_read_lock_cancelable(&s->lock), 0);
    s->readers_inside++;
    s->max_readers_inside = std::max(s->max_readers_inside, s->readers_inside);
    // Keeps the read lock while it waits, with no time limit, so both readers are inside together
    // until the test signals release.
    vrx_co_event_wait_timeout(&s->release, 0);
    s->readers_inside--;
    vrx_co_read_unlock(&s->lock);
}

void writer_co(void *arg)
{
    auto *s = static_cast<RwState *>(arg);
    vrx_co_write_lock(&s->lock);
    // Sampled while the write lock is held: a count other than 0 would mean that the writer was
    // let in beside a reader.
    s->writer_saw_readers = s->readers_inside != 0;
    s->writer_done = true;
    vrx_co_write_unlock(&s->lock);
}

}  // namespace

TEST(VrxRuntime, RwLockAdmitsTwoReadersAndExcludesWriter)
{
    run_in_loop([] {
        RwState s;
        memset(&s.lock, 0, sizeof s.lock);
        vrx_co *r1 = vrx_co_create(nullptr, reader_co, &s);
        vrx_co *r2 = vrx_co_create(nullptr, reader_co, &s);
        // The writer is created only after both readers are inside, so it is certain to find the
        // lock taken.
        ASSERT_TRUE(co_wait_for([&] { return s.readers_inside == 2; }));
        vrx_co *w = vrx_co_create(nullptr, writer_co, &s);
        // Twenty milliseconds in which a writer that was wrongly admitted would set writer_done.
        uint64_t ms = 20;
        vrx_co_wait_timeout(&ms);
        EXPECT_FALSE(s.writer_done);
        EXPECT_EQ(vrx_co_write_trylock(&s.lock), -VRX_EBUSY);
        vrx_co_event_signal(&s.release);  // both readers leave
        vrx_co_join(r1);
        vrx_co_join(r2);
        vrx_co_join(w);
        EXPECT_EQ(s.max_readers_inside, 2);
        EXPECT_TRUE(s.writer_done);
        EXPECT_FALSE(s.writer_saw_readers);
        // Free again after the three joins. The second attempt is refused even though the same
        // coroutine holds the lock, so a write hold does not nest.
        EXPECT_EQ(vrx_co_write_trylock(&s.lock), 0);
        EXPECT_EQ(vrx_co_write_trylock(&s.lock), -VRX_EBUSY);
        vrx_co_write_unlock(&s.lock);
    });
}

namespace {

struct MutexState {
    vrx_co_mutex m;
    std::vector<int> order;
    int result = 1;
};

void mutex_waiter_co(void *arg)
{
    auto *s = static_cast<MutexState *>(arg);
    s->result = vrx_co_mutex_lock_cancelable(&s->m);
    // After a cancelled wait the mutex is not held, so it must not be unlocked here.
    if (s->result == 0) {
        s->order.push_back(2);
        vrx_co_mutex_unlock(&s->m);
    }
}

}  // namespace

TEST(VrxRuntime, MutexFromZeroFilledRecord)
{
    run_in_loop([] {
        MutexState s;
        memset(&s.m, 0, sizeof s.m);
        ASSERT_EQ(vrx_co_mutex_lock_cancelable(&s.m), 0);
        // The holder itself is refused too: the mutex does not nest.
        EXPECT_NE(vrx_co_mutex_trylock(&s.m), 0);
        vrx_co *co = vrx_co_create(nullptr, mutex_waiter_co, &s);
        // Gives the waiter time to reach the mutex. If it got in although the mutex is held, its 2
        // would come before the 1 pushed below.
        vrx_co_schedule();
        vrx_co_schedule();
        s.order.push_back(1);
        vrx_co_mutex_unlock(&s.m);
        vrx_co_join(co);
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.order, (std::vector<int>{1, 2}));
        // Taken again so that the second waiter has something to wait for; this hold lasts until
        // after that waiter has given up.
        EXPECT_EQ(vrx_co_mutex_trylock(&s.m), 0);

        // A waiter whose context is cancelled gives up with -125.
        vrx_co_ctx ctx{};
        MutexState *ps = &s;
        vrx_co *c2 = vrx_co_create(&ctx, mutex_waiter_co, ps);
        vrx_co_schedule();
        vrx_context_cancel(&ctx);
        vrx_co_join(c2);
        // result was 0 from the first waiter, so -125 can only come from the second.
        EXPECT_EQ(s.result, -125);
        vrx_co_mutex_unlock(&s.m);
        // Shows that the unlock left the mutex free. Had it been handed to the waiter that gave
        // up, this attempt would fail.
        EXPECT_EQ(vrx_co_mutex_trylock(&s.m), 0);
        vrx_co_mutex_unlock(&s.m);
    });
}

namespace {

struct TimerState {
    vrx_timer t;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    pid_t ran_on = 0;
};

void slow_timer_cb(void *arg)
{
    auto *s = static_cast<TimerState *>(arg);
    s->ran_on = gettid();
    s->started = true;
    uint64_t ms = 50;
    // Waits as a coroutine, so the loop runs on for these 50 ms and the test can call
    // del_timer_sync in the middle of the callback.
    vrx_co_wait_timeout(&ms);
    s->finished = true;
}

}  // namespace

TEST(VrxRuntime, DelTimerSyncWaitsForRunningCallback)
{
    run_in_loop([] {
        TimerState s;
        init_timer(__vrx_thread_tls, &s.t, slow_timer_cb, &s);
        EXPECT_FALSE(timer_pending(&s.t));
        // Returns 0 because the timer was not armed. The next call returns 1 because it was, and
        // moves the end from 10000 ms to 1 ms.
        EXPECT_EQ(mod_timer(&s.t, 10000), 0);
        EXPECT_TRUE(timer_pending(&s.t));
        EXPECT_EQ(mod_timer(&s.t, 1), 1);  // re-armed earlier
        ASSERT_TRUE(co_wait_for([&] { return s.started.load(); }));
        // A timer stops being pending when it fires, not when its callback ends, so pending alone
        // does not tell whether s may be released.
        EXPECT_FALSE(timer_pending(&s.t));
        EXPECT_FALSE(s.finished.load());
        // 0 says that there was nothing left to disarm, yet the call returns only after the
        // callback has finished.
        EXPECT_EQ(del_timer_sync(&s.t), 0);
        EXPECT_TRUE(s.finished.load());
        EXPECT_EQ(s.ran_on, gettid());

        // A pending timer is disarmed and never fires.
        TimerState quiet;
        init_timer(__vrx_thread_tls, &quiet.t, slow_timer_cb, &quiet);
        mod_timer(&quiet.t, 5);
        // 1 says that the timer was still armed and has been taken off before it fired.
        EXPECT_EQ(del_timer_sync(&quiet.t), 1);
        uint64_t ms = 20;
        // Waits well past the 5 ms at which the timer would have fired.
        vrx_co_wait_timeout(&ms);
        EXPECT_FALSE(quiet.started.load());
    });
}

TEST(VrxRuntime, DelTimerSyncFromForeignThreadWaitsForCallback)
{
    run_in_loop([] {
        TimerState s;
        init_timer(__vrx_thread_tls, &s.t, slow_timer_cb, &s);
        mod_timer(&s.t, 1);
        bool finished_when_returned = false;
        std::thread foreign([&] {
            // This thread is not the loop, so it sleeps between looks instead of yielding as a
            // coroutine would.
            while (!s.started)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            del_timer_sync(&s.t);
            finished_when_returned = s.finished;
        });
        // Has to come before the plain join. The callback needs the loop's thread to finish, and
        // the foreign thread waits for the callback, so joining first would leave all three stuck.
        ASSERT_TRUE(co_wait_for([&] { return s.finished.load(); }));
        foreign.join();
        EXPECT_TRUE(finished_when_returned);
    });
}

TEST(VrxRuntime, RegularCoFileReadWriteOnWorkers)
{
    run_in_loop([] {
        char path[] = "/tmp/vrx_cofile_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // mkstemp is used just to get a unique existing file; the test opens it again by path
        // through the runtime.
        close(fd);
        vrx_co_file *f = nullptr;
        ASSERT_EQ(vrx_co_file_open(path, O_RDWR | O_TRUNC, 0600, &f), 0);
        EXPECT_EQ(vrx_co_file_write(f, "0123456789", 10, 0), 10);
        char buf[16] = {};
        // Asks for 16 bytes from offset 4 of a 10-byte file and gets the 6 that are left, a short
        // read and not an error.
        EXPECT_EQ(vrx_co_file_read(f, buf, sizeof buf, 4), 6);
        EXPECT_EQ(std::string(buf, 6), "456789");
        EXPECT_EQ(vrx_co_file_getfsize(f), 10);
        EXPECT_EQ(vrx_co_file_ftruncate(f, 3), 0);
        struct stat st;
        EXPECT_EQ(vrx_co_file_fstat(f, &st), 0);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(vrx_co_file_close(f), 0);
        unlink(path);

        // Cleared so that the ENOENT checked below must come from this open: the call returns the
        // runtime's code and leaves the system's in errno.
        errno = 0;
        vrx_co_file *missing = nullptr;
        EXPECT_EQ(vrx_co_file_open("/nonexistent/vrx/file", O_RDONLY, 0, &missing), -VRX_ENOTFOUND);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(vrx_errno_to_err(ENOENT), VRX_ENOTFOUND);

        struct statvfs sv;
        EXPECT_EQ(vrx_co_statvfs("/tmp", &sv), 0);
        EXPECT_EQ(vrx_co_statvfs("/nonexistent/vrx", &sv), -VRX_ENOTFOUND);

        // Failures speak the runtime's codes, not the system's numbers.
        EXPECT_EQ(vrx_sync_mkdir("/tmp", 0700), -VRX_EEXISTS);
        EXPECT_EQ(vrx_sync_mkdir("/nonexistent/vrx/dir", 0700), -VRX_ENOTFOUND);
        // Descriptor -1 fails with EBADF. The code is made an ssize_t before it is negated, to
        // match the signed result it is compared with.
        EXPECT_EQ(vrx_sync_sread(-1, &sv, 1), -ssize_t(vrx_errno_to_err(EBADF)));
    });
}

namespace {

struct ToolFile {
    // Must stay the first member: the operations get a vrx_co_file pointer and cast it back to
    // ToolFile.
    vrx_co_file f;
    int reads = 0;
    bool closed = false;
};

ssize_t tool_read(vrx_co_file *f, void *buf, size_t len)
{
    auto *t = reinterpret_cast<ToolFile *>(f);
    t->reads++;
    // A buffer too small for the two bytes gets 0, which readers take as end of input, so nothing
    // is written past its end.
    if (len < 2)
        return 0;
    memcpy(buf, "ok", 2);
    return 2;
}

int tool_close(vrx_co_file *f)
{
    // Only notes the call and frees nothing, since the ToolFile is in the test's frame and is
    // looked at after the close.
    reinterpret_cast<ToolFile *>(f)->closed = true;
    return 0;
}

}  // namespace

TEST(VrxRuntime, ToolSuppliedFileOperationsAreUsed)
{
    run_in_loop([] {
        // The braces zero the operations that are not set below.
        ToolFile t{};
        // A real descriptor number, standard input. The count in reads shows that the data came
        // from tool_read and not from there.
        t.f.fd = 0;
        t.f.ops.read = tool_read;
        t.f.ops.close = tool_close;
        char buf[8];
        // Both read calls have to end up in ops.read, the one with an offset as well, which makes
        // reads 2.
        EXPECT_EQ(vrx_co_file_read_ex(&t.f, buf, sizeof buf, 1), 2);
        EXPECT_EQ(vrx_co_file_read(&t.f, buf, sizeof buf, 0), 2);
        EXPECT_EQ(t.reads, 2);
        EXPECT_EQ(vrx_co_file_close(&t.f), 0);
        EXPECT_TRUE(t.closed);
    });
}

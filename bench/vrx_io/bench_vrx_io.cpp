// Cost of the runtime's basic moves: a coroutine switch through the loop, a
// round trip to a worker thread and back (back to back, and after the loop
// was idle for 1 ms, alone and in turns with the raw round trip), and
// creating coroutines while 10, 100 or 1000 are alive. Each case prints its
// cost as a multiple of the raw cost of the same move measured in this run
// (xRaw): a round trip between two plain threads through a mutex and
// condition variable, and mapping a fresh stack.
#include "vrx_io.h"

#include "../run_stats.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

vrx_process g_proc;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Raw costs of this run in seconds, set by the raw cases, which run first.
double g_raw_round_trip = 0, g_raw_idle_round_trip = 0, g_raw_stack = 0;

void sleep_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Times each iteration's part itself and reports the mean against a raw cost.
struct Meter {
    double total = 0;
    int64_t ops = 0;
    void add(benchmark::State &state, double secs, int64_t n = 1)
    {
        state.SetIterationTime(secs);
        total += secs;
        ops += n;
    }
    double mean() const { return ops ? total / double(ops) : 0; }
    void report(benchmark::State &state, double raw) const
    {
        state.counters["us_per_op"] = mean() * 1e6;
        if (raw > 0)
            state.counters["xRaw"] = mean() / raw;
    }
};

// ---- raw references ----------------------------------------------------------------

// Two plain threads handing a token back and forth.
struct PingPong {
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;  // 1: the partner's
    bool stop = false;
    std::thread partner;

    PingPong()
    {
        partner = std::thread([this] {
            std::unique_lock<std::mutex> lk(mu);
            for (;;) {
                cv.wait(lk, [this] { return turn == 1 || stop; });
                if (stop)
                    return;
                turn = 0;
                cv.notify_all();
            }
        });
    }
    ~PingPong()
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
        }
        cv.notify_all();
        partner.join();
    }
    void round_trip()
    {
        std::unique_lock<std::mutex> lk(mu);
        turn = 1;
        cv.notify_all();
        cv.wait(lk, [this] { return turn == 0; });
    }
};

void BM_RawThreadRoundTrip(benchmark::State &state)
{
    PingPong p;
    Meter m;
    const bool idle = state.range(0);
    for (auto _ : state) {
        if (idle)
            sleep_1ms();
        auto t0 = Clock::now();
        p.round_trip();
        m.add(state, seconds(t0));
    }
    (idle ? g_raw_idle_round_trip : g_raw_round_trip) = m.mean();
    m.report(state, 0);
}
BENCHMARK(BM_RawThreadRoundTrip)->ArgName("idle_1ms")->Arg(0)->Arg(1)->UseManualTime();

// What a coroutine's stack costs without a pool: map, guard, first touch, unmap.
void BM_RawStackMap(benchmark::State &state)
{
    constexpr size_t kSize = 512u << 10;
    Meter m;
    for (auto _ : state) {
        auto t0 = Clock::now();
        void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        mprotect(p, 4096, PROT_NONE);
        static_cast<char *>(p)[kSize - 64] = 1;
        munmap(p, kSize);
        m.add(state, seconds(t0));
    }
    g_raw_stack = m.mean();
    m.report(state, 0);
}
BENCHMARK(BM_RawStackMap)->UseManualTime();

// ---- runtime ---------------------------------------------------------------------

struct Partner {
    bool stop = false;
};

void partner_co(void *arg)
{
    auto *p = static_cast<Partner *>(arg);
    while (!p->stop)
        vrx_co_schedule();
}

int noop_job(void *) { return 0; }

// One yield: the coroutine switches to the loop and back (two switches).
void BM_CoYield(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    for (auto _ : state)
        vrx_co_schedule();
    vrx_move_from_coroutine();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoYield);

// Two coroutines taking turns: each iteration runs both once.
void BM_CoPingPong(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    Partner p;
    vrx_co *co = vrx_co_create(nullptr, partner_co, &p);
    for (auto _ : state)
        vrx_co_schedule();
    p.stop = true;
    vrx_co_join(co);
    vrx_move_from_coroutine();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoPingPong);

// To a worker and back; with idle_1ms the loop sleeps 1 ms before each.
void BM_MigrateRoundTrip(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    vrx_job_pool *pool = __vrx_thread_tls->pool;
    const bool idle = state.range(0);
    Meter m;
    double to_s = 0;
    for (auto _ : state) {
        if (idle) {
            uint64_t ms = 1;
            vrx_co_wait_timeout(&ms);
        }
        auto t0 = Clock::now();
        vrx_co_migrate_to_thread(pool);
        auto t1 = Clock::now();
        vrx_co_migrate_from_thread();
        m.add(state, seconds(t0));
        to_s += std::chrono::duration<double>(t1 - t0).count();
    }
    state.counters["to_worker_us"] = to_s / state.iterations() * 1e6;
    vrx_move_from_coroutine();
    m.report(state, idle ? g_raw_idle_round_trip : g_raw_round_trip);
}
BENCHMARK(BM_MigrateRoundTrip)->ArgName("idle_1ms")->Arg(0)->Arg(1)->UseManualTime();

// The two idle cases again, taken in turns so that both meet the same
// state of the machine (its wake-up cost drifts between cases run a minute
// apart): each iteration times the raw round trip from this thread after
// 1 ms of sleep, as BM_RawThreadRoundTrip does, then the migration from a
// coroutine after 1 ms of idle loop, as BM_MigrateRoundTrip does.  The
// median beside the mean: a single late wake-up moves the mean of either.
void BM_MigrateAndRawInTurnsAfterIdle(benchmark::State &state)
{
    PingPong raw;
    bench::Runs mig, ref;
    for (auto _ : state) {
        sleep_1ms();
        auto t0 = Clock::now();
        raw.round_trip();
        ref.add(seconds(t0));
        vrx_move_to_coroutine(&g_proc);
        uint64_t ms = 1;
        vrx_co_wait_timeout(&ms);
        t0 = Clock::now();
        vrx_co_migrate_to_thread(__vrx_thread_tls->pool);
        vrx_co_migrate_from_thread();
        mig.add(seconds(t0));
        vrx_move_from_coroutine();
        state.SetIterationTime(mig.t.back());
    }
    const double mm = mig.mean(), rm = ref.mean(), md = mig.median(), rd = ref.median();
    state.counters["us_per_op"] = mm * 1e6;
    state.counters["raw_us"] = rm * 1e6;
    state.counters["xRaw"] = rm > 0 ? mm / rm : 0;
    state.counters["median_us"] = md * 1e6;
    state.counters["raw_median_us"] = rd * 1e6;
    state.counters["xRaw_median"] = rd > 0 ? md / rd : 0;
}
BENCHMARK(BM_MigrateAndRawInTurnsAfterIdle)->Iterations(5000)->UseManualTime();

void BM_FilejobRoundTrip(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    vrx_job_pool *pool = __vrx_thread_tls->pool;
    Meter m;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(vrx_co_filejob(pool, noop_job, nullptr));
        m.add(state, seconds(t0));
    }
    vrx_move_from_coroutine();
    m.report(state, g_raw_round_trip);
}
BENCHMARK(BM_FilejobRoundTrip)->UseManualTime();

void parked_co(void *arg) { vrx_co_event_wait_timeout(static_cast<vrx_co_event *>(arg), 0); }

// Creates `alive` coroutines that stay parked (timed), then ends them (not
// timed): the last of them costs what the first does.
void BM_CoCreate(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    const auto alive = size_t(state.range(0));
    std::vector<vrx_co *> cos(alive);
    vrx_co_event ev{};
    Meter m;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (auto &co : cos)
            co = vrx_co_create(nullptr, parked_co, &ev);
        m.add(state, seconds(t0), int64_t(alive));
        vrx_co_schedule();  // all of them park
        vrx_co_event_signal(&ev);
        for (auto *co : cos)
            vrx_co_join(co);
    }
    vrx_move_from_coroutine();
    m.report(state, g_raw_stack);
}
BENCHMARK(BM_CoCreate)->ArgName("alive")->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace

int main(int argc, char **argv)
{
    if (vrx_process_init_(&g_proc) != 0 || vrx_process_start(&g_proc, "bench_eventloop") != 0)
        vrx_fatal("can't spawn vrx process");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vrx_process_terminate(&g_proc);
    vrx_process_wait(&g_proc);
    vrx_process_fini(&g_proc);
    return 0;
}

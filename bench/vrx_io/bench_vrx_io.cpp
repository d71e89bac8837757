// Cost of the runtime's basic moves: a coroutine switch through the loop and
// a round trip to a worker thread and back.
#include "vrx_io.h"

#include <benchmark/benchmark.h>

namespace {

vrx_process g_proc;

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

void BM_MigrateRoundTrip(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    vrx_job_pool *pool = __vrx_thread_tls->pool;
    for (auto _ : state) {
        vrx_co_migrate_to_thread(pool);
        vrx_co_migrate_from_thread();
    }
    vrx_move_from_coroutine();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MigrateRoundTrip)->UseRealTime();

void BM_FilejobRoundTrip(benchmark::State &state)
{
    vrx_move_to_coroutine(&g_proc);
    vrx_job_pool *pool = __vrx_thread_tls->pool;
    for (auto _ : state)
        benchmark::DoNotOptimize(vrx_co_filejob(pool, noop_job, nullptr));
    vrx_move_from_coroutine();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilejobRoundTrip)->UseRealTime();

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

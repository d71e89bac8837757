// The helper threads of deduplicating writes: every unit of a job is done
// once, a unit's result is the caller's once it has awaited it, and a job
// finished early leaves no unit running behind the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "archive_workers.hpp"

namespace {

using qln::JobRun;
using qln::SharedJob;
using qln::WorkerPool;

// The result of unit i: a little work, so that units overlap.
uint64_t result_of(size_t i)
{
    uint64_t v = i + 1;
    for (int k = 0; k < 200; k++)
        v = v * 6364136223846793005ull + 1442695040888963407ull;
    return v;
}

// Unit i writes a plain result; runs counts how often each unit ran, late
// the units begun once *finished was set.
class CountJob final : public SharedJob {
public:
    explicit CountJob(size_t n) : SharedJob(n), out(n, 0), runs(n) {}
    std::vector<uint64_t> out;
    std::vector<std::atomic<int>> runs;
    std::atomic<bool> *finished = nullptr;
    std::atomic<int> late{0};

private:
    void run(size_t i) override
    {
        if (finished && finished->load())
            late.fetch_add(1);
        out[i] = result_of(i);
        runs[i].fetch_add(1);
    }
};

TEST(ChunkWorkers, EveryUnitOnceAndItsResultSeenByTheCaller)
{
    for (unsigned helpers : {0u, 1u, 3u}) {
        SCOPED_TRACE(helpers);
        WorkerPool pool(helpers);
        // Jobs back to back, as flushes come: the same helpers take each.
        for (size_t n : {1u, 2u, 7u, 300u, 1u, 64u}) {
            auto job = std::make_shared<CountJob>(n);
            {
                JobRun run(&pool, job);
                for (size_t i = 0; i < n; i++) {
                    run->await(i);
                    ASSERT_EQ(job->out[i], result_of(i)) << i;
                }
            }
            for (size_t i = 0; i < n; i++)
                EXPECT_EQ(job->runs[i].load(), 1) << i;
        }
    }
}

// The caller leaves after a few units (as a failed store does): the rest
// are skipped or done, but none runs once the run has ended.
TEST(ChunkWorkers, AJobLeftEarlyEndsWithTheCaller)
{
    WorkerPool pool(3);
    for (int round = 0; round < 20; round++) {
        auto job = std::make_shared<CountJob>(500);
        std::atomic<bool> finished{false};
        job->finished = &finished;
        {
            JobRun run(&pool, job);
            run->await(3);
        }
        finished = true;
        EXPECT_EQ(job->late.load(), 0);
        for (size_t i = 0; i < 500; i++)
            EXPECT_LE(job->runs[i].load(), 1) << i;
    }
}

}  // namespace

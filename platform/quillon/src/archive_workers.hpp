// Helper threads that share the CPU work of an open archive's writes
// (cutting and hashing what a deduplicating stream stores): started once,
// when first needed, and kept until the archive closes, so that no write
// pays for starting a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qln {

// Units of work that the caller and the helpers claim in order, each done
// once.  A stopped job skips the units not yet begun.  The caller waits in
// finish() until every unit is done or skipped: only then may what the
// units read go away.
class SharedJob {
public:
    // How long a caller watches a unit in a helper's hands before it does
    // other units or sleeps: about a unit's time.
    static constexpr std::chrono::microseconds kWatch{30};

    explicit SharedJob(size_t units);
    virtual ~SharedJob() = default;
    SharedJob(const SharedJob &) = delete;
    SharedJob &operator=(const SharedJob &) = delete;

    size_t units() const { return n_; }
    // Claims and does units until none is left.
    void work();
    // Unit i done: claims and does those up to it that no one has begun,
    // then waits (doing later units when the helper holding i is slow).
    void await(size_t i);
    void stop() { stopped_.store(true, std::memory_order_release); }
    // Skips what no one has begun and waits for the units in progress.
    void finish();

protected:
    virtual void run(size_t i) = 0;

private:
    // Watches unit i for a little while: whether it is done.
    bool watch(size_t i) const;
    bool do_next();
    void mark_done(size_t i);
    const size_t n_;
    std::atomic<size_t> next_{0}, done_{0};
    std::unique_ptr<std::atomic<int>[]> ready_;
    std::atomic<bool> stopped_{false};
};

// The helpers of one archive.  Each job posted is offered to every helper;
// the caller works on it too and finishes it itself.
class WorkerPool {
public:
    explicit WorkerPool(unsigned helpers);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }
    void post(const std::shared_ptr<SharedJob> &job);

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<SharedJob> job_;
    uint64_t posted_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// Runs a job on the caller and the pool's helpers (on the caller alone
// without a pool) and finishes it when it goes out of scope, also when the
// caller leaves early.
class JobRun {
public:
    JobRun(WorkerPool *pool, std::shared_ptr<SharedJob> job) : job_(std::move(job))
    {
        if (pool && job_->units() > 1)
            pool->post(job_);
    }
    ~JobRun()
    {
        job_->stop();
        job_->finish();
    }
    JobRun(const JobRun &) = delete;
    JobRun &operator=(const JobRun &) = delete;
    SharedJob &operator*() const { return *job_; }
    SharedJob *operator->() const { return job_.get(); }

private:
    std::shared_ptr<SharedJob> job_;
};

}  // namespace qln

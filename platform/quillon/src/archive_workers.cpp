// Helper threads of an open archive's writes.
#include "archive_workers.hpp"

#include <pthread.h>

#include <chrono>

namespace qln {

SharedJob::SharedJob(size_t units) : n_(units), ready_(new std::atomic<int>[units ? units : 1])
{
    for (size_t i = 0; i < n_; i++)
        ready_[i].store(0, std::memory_order_relaxed);
}

bool SharedJob::do_next()
{
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_)
        return false;
    if (!stopped_.load(std::memory_order_acquire))
        run(i);
    mark_done(i);
    return true;
}

void SharedJob::mark_done(size_t i)
{
    ready_[i].store(1, std::memory_order_release);
    ready_[i].notify_all();
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_)
        done_.notify_all();
}

void SharedJob::work()
{
    while (do_next()) {
    }
}

bool SharedJob::watch(size_t i) const
{
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned k = 1; !ready_[i].load(std::memory_order_acquire); k++) {
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return false;
        __builtin_ia32_pause();
    }
    return true;
}

void SharedJob::await(size_t i)
{
    while (!ready_[i].load(std::memory_order_acquire)) {
        // Unit i or a later one not yet begun is done here rather than
        // waited for: the caller's own work with each unit (storing what it
        // found) is as much work whenever it comes, and a caller that
        // watched a helper's unit would leave a CPU idle for its time.
        if (do_next())
            continue;
        // Every unit is begun: i ends within a unit's time, sooner than a
        // sleep through the kernel would end.
        if (watch(i))
            continue;
        ready_[i].wait(0, std::memory_order_acquire);
    }
}

void SharedJob::finish()
{
    stop();
    work();
    for (size_t d; (d = done_.load(std::memory_order_acquire)) < n_;)
        done_.wait(d, std::memory_order_acquire);
}

WorkerPool::WorkerPool(unsigned helpers)
{
    threads_.reserve(helpers);
    try {
        for (unsigned i = 0; i < helpers; i++)
            threads_.emplace_back([this] { run(); });
    } catch (...) {
        // Fewer helpers than asked: the callers do more of the work.
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lk(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void WorkerPool::post(const std::shared_ptr<SharedJob> &job)
{
    if (threads_.empty())
        return;
    {
        std::lock_guard lk(mu_);
        job_ = job;
        posted_++;
    }
    cv_.notify_all();
}

void WorkerPool::run()
{
    pthread_setname_np(pthread_self(), "quillon-chunks");  // told apart in CPU figures
    uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return quit_ || posted_ != seen; });
        if (quit_)
            return;
        seen = posted_;
        // A job found finished costs a look at its counter: nothing of
        // what its units read is touched.
        std::shared_ptr<SharedJob> job = job_;
        lk.unlock();
        job->work();
        job.reset();
        lk.lock();
    }
}

}  // namespace qln

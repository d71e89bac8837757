// Worker pools: coroutines migrate to their workers and back, and file jobs
// run there while their coroutine sleeps.
#include "scheduler.hpp"

#include <algorithm>
#include <system_error>

using namespace vrx_rt;

namespace vrx_rt {

void pool_submit(Pool *P, JobRec *j)
{
    bool notify = false;
    std::unique_lock<std::mutex> lk(P->mu);
    if (P->stop)
        vrx_bug_at("job submitted to a stopped pool");
    j->queued = true;
    P->q.push_back(j);
    P->queued.store(P->q.size(), std::memory_order_release);
    if (P->spinning >= P->q.size()) {
        // spinning workers take them
    } else if (P->idle == 0 && P->threads.size() < P->max) {
        auto *rec = new ThreadImpl;
        rec->loop = P->loop;
        rec->rec.pool = reinterpret_cast<vrx_job_pool *>(P);
        rec->rec.process = P->loop->proc;
        rec->rec.impl = rec;
        try {
            P->threads.emplace_back(worker_main, P, rec);
            P->records.push_back(rec);
        } catch (const std::system_error &) {
            delete rec;
            if (P->threads.empty())
                vrx_fatal("can't start a worker thread");
            // The running workers take the job in turn.
        }
    } else {
        notify = true;
    }
    lk.unlock();
    // Woken after the unlock: a worker woken under the lock would only block
    // on it again, one more sleep and wake-up on the way.
    if (notify)
        P->cv.notify_one();
}

bool pool_remove(Pool *P, JobRec *j)
{
    std::lock_guard<std::mutex> lk(P->mu);
    if (!j->queued)
        return false;
    auto it = std::find(P->q.begin(), P->q.end(), j);
    if (it != P->q.end())
        P->q.erase(it);
    P->queued.store(P->q.size(), std::memory_order_release);
    j->queued = false;
    return true;
}

void worker_main(Pool *P, ThreadImpl *rec)
{
    TlsState *s = tls();
    s->rec = &rec->rec;
    s->worker = true;
    pthread_setname_np(pthread_self(), "vrx_worker");
    std::unique_lock<std::mutex> lk(P->mu);
    for (;;) {
        while (P->q.empty() && !P->stop) {
            // A coroutine that just went back to the loop often returns soon:
            // poll briefly before paying for a sleep and a wake-up.
            P->spinning++;
            lk.unlock();
            spin_until([P] { return P->queued.load(std::memory_order_acquire) != 0; });
            lk.lock();
            P->spinning--;
            if (!P->q.empty() || P->stop)
                break;
            P->idle++;
            P->cv.wait(lk);
            P->idle--;
        }
        if (P->stop)
            break;  // the loop is gone: queued work is dropped with it
        JobRec *j = P->q.front();
        P->q.pop_front();
        P->queued.store(P->q.size(), std::memory_order_release);
        j->queued = false;
        lk.unlock();
        if (j->kind == JobRec::RunCo) {
            vrx_co *co = j->co;
            delete j;
            run_on_this_thread(co);
            if (co->action != Action::MigrateFrom)
                vrx_bug_at("coroutine suspended on a worker thread");
            Loop *home = co->loop;
            post(home, [&] { home->inbox.push_back({InboxEntry::BackFromWorker, co, nullptr}); });
        } else {
            vrx_co *waiter = j->co;
            Loop *home = waiter->loop;
            int r = j->fn(j->arg);
            post(home, [&] {
                j->result = r;
                home->inbox.push_back({InboxEntry::JobDone, waiter, j});
            });
        }
        lk.lock();
    }
}

}  // namespace vrx_rt

// ---- migration and jobs -------------------------------------------------------------

extern "C" int vrx_co_migrate_to_thread(vrx_job_pool *pool)
{
    TlsState *s = tls();
    vrx_co *self = s->current;
    if (!self)
        return 0;  // a plain thread may block anyway
    if (s->worker) {
        self->migrate_depth++;
        return 0;
    }
    Pool *P = pool ? reinterpret_cast<Pool *>(pool) : &self->loop->pool;
    self->target = P;
    self->migrate_depth = 1;
    suspend(self, Action::MigrateTo);
    return 0;
}

extern "C" int vrx_co_migrate_from_thread(void)
{
    TlsState *s = tls();
    vrx_co *self = s->current;
    if (!self || !s->worker)
        return 0;
    if (--self->migrate_depth > 0)
        return 0;
    suspend(self, Action::MigrateFrom);
    return 0;
}

namespace {

int filejob(vrx_job_pool *pool, int (*job)(void *), void *arg, bool cancellable)
{
    TlsState *s = tls();
    if (!s->loop || !s->current)
        return job(arg);  // already where blocking is allowed
    vrx_co *self = s->current;
    if (cancellable && self->cctx) {
        if (self->cctx->cancelled)
            return -VRX_PRIM_CANCELED;
        if (self->cctx->deadline_ms && get_abs_time_ms() >= self->cctx->deadline_ms)
            return -VRX_PRIM_TIMEDOUT;
    }
    Pool *P = pool ? reinterpret_cast<Pool *>(pool) : &self->loop->pool;
    JobRec j;
    j.kind = JobRec::Func;
    j.co = self;
    j.fn = job;
    j.arg = arg;
    self->loop->on_workers++;
    if (cancellable) {
        self->queued_job = &j;  // wake() takes it off the queue at once
        self->queued_pool = P;
    }
    pool_submit(P, &j);
    while (!j.completed) {
        int r = co_wait(self, 0, cancellable);
        if (j.completed)
            break;
        if (r == -VRX_PRIM_CANCELED || r == -VRX_PRIM_TIMEDOUT) {
            bool removed = !self->queued_job || pool_remove(P, &j);
            self->queued_job = nullptr;
            if (removed) {
                self->loop->on_workers--;
                return r;  // never started
            }
            // Running: its argument belongs to our caller, so wait it out.
            cancellable = false;
        }
    }
    self->queued_job = nullptr;
    return j.result;
}

}  // namespace

extern "C" int vrx_co_filejob(vrx_job_pool *pool, int (*job)(void *), void *arg)
{
    return filejob(pool, job, arg, false);
}

extern "C" int vrx_co_filejob_cancelable(vrx_job_pool *pool, int (*job)(void *), void *arg)
{
    return filejob(pool, job, arg, true);
}

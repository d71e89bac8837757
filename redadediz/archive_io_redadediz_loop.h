// The backend's locks, timers and idle coroutines are state of the owner's
// event loop, and its idle close runs there: a coroutine its caller moved to
// a worker thread (vaultctl copies items there) comes back to its loop for
// the call and returns to a worker of the same pool after it.  Moves nest,
// so the guard undoes as many as it made; on a thread that is not a
// coroutine's it changes nothing.
#ifndef ARCHIVE_IO_REDADEDIZ_LOOP_H
#define ARCHIVE_IO_REDADEDIZ_LOOP_H

#include "vrx_io.h"

class on_owner_loop {
public:
    on_owner_loop()
    {
        const vrx_thread *t = __vrx_thread_tls;
        if (!t || t->is_loop)
            return;
        pool_ = t->pool;
        while (!on_loop() && moves_ < kMaxMoves) {
            vrx_co_migrate_from_thread();
            moves_++;
        }
    }
    ~on_owner_loop()
    {
        for (; moves_ > 0; moves_--)
            vrx_co_migrate_to_thread(pool_);
    }
    on_owner_loop(const on_owner_loop &) = delete;
    on_owner_loop &operator=(const on_owner_loop &) = delete;

private:
    static constexpr int kMaxMoves = 16;
    static bool on_loop()
    {
        const vrx_thread *t = __vrx_thread_tls;
        return t && t->is_loop;
    }
    vrx_job_pool *pool_ = nullptr;
    int moves_ = 0;
};

#endif

// Runs a test body as the "main" coroutine of a real event loop.
#pragma once

#include "vrx_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace vrx_test {

// Sleep on the loop until cond holds (bounded so a fault fails instead of hanging).
template <typename F>
bool co_wait_for(F cond, int max_ms = 5000)
{
    for (int i = 0; i < max_ms && !cond(); i++) {
        uint64_t ms = 1;
        vrx_co_wait_timeout(&ms);
    }
    return cond();
}

inline void run_in_loop(const std::function<void()> &body, unsigned workers = 0,
                        const std::function<void(vrx_process *)> &setup = {})
{
    vrx_process p{};
    p.workers = workers;
    ASSERT_EQ(vrx_process_init_(&p), 0);
    if (setup)
        setup(&p);
    ASSERT_EQ(vrx_process_start(&p, "test_eventloop"), 0);
    pid_t caller = gettid();
    ASSERT_EQ(vrx_move_to_coroutine(&p), 0);
    EXPECT_NE(gettid(), caller) << "the body must run on the loop thread";
    body();
    EXPECT_EQ(vrx_move_from_coroutine(), 0);
    EXPECT_EQ(gettid(), caller);
    vrx_process_terminate(&p);
    vrx_process_wait(&p);
    vrx_process_fini(&p);
}

}  // namespace vrx_test

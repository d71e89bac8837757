// Process-wide pool of worker threads for short parallel loops.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs fn(arg, i) for every i in [0, count) over up to `threads` workers and
// returns once all have returned: 0, or -1000 on a bad argument.
int osCltWorkPool_Run(uint32_t threads, uint32_t count, void (*fn)(void* arg, uint32_t index), void* arg);

// The process-wide pool of parked worker threads for the client's short
// fan-outs (buffer compression, payload checksums, chunk hashing): the caller
// hands out a row of independent calls and waits for all of them. Workers are
// created on first use, grow to the largest thread count asked, sleep between
// tasks and are joined at process exit. Fan-outs whose members hold
// connections keep their own threads (the spawner).
#pragma once

#include <cstddef>
#include <cstdint>

// Most workers the pool ever holds; a request for more is served by these.
inline constexpr uint32_t OSCLT_WORK_POOL_MAXIMUM_THREADS = 64;

// Runs fn(arg, i) once for every i in [0, count), spread over up to threads
// threads: the caller runs a share itself, parked workers the rest; the order
// and the thread of each call are not fixed. Returns once every call has
// returned: 0, or -1000 for a bad argument (threads 0, fn null) with nothing
// run. count 0 runs nothing and returns 0. Calls may nest (a call may run its
// own fan-out) and several threads may run fan-outs at once. When no worker
// can be started the caller runs every call itself.
int osCltWorkPool_Run(uint32_t threads, uint32_t count, void (*fn)(void* arg, uint32_t index), void* arg);

// A scratch buffer of at least bytes bytes owned by the calling thread, or
// null when the memory cannot be had. It is reused, not zero-filled: its
// contents are whatever the last user left. It stays valid until the next
// osCltWorkPool_Scratch call on the same thread, so a call of a fan-out may
// use it for the whole call (a nested fan-out's calls on this thread replace
// it). The buffer of a thread is freed when the thread ends.
void* osCltWorkPool_Scratch(size_t bytes);

// Workers the pool holds now (for tests and diagnostics).
uint32_t osCltWorkPool_WorkerCount();

// Threads, mutexes and condition variables of the Lodestar client, and the
// fan-out of up to 64 threads (spawner and joiner).
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

using osCltThreadFunction = void* (*)(void*);

// A requested stack size of 0 means this.
inline constexpr uint64_t OSCLT_THREAD_DEFAULT_STACK_SIZE = 0x80000;
// No client thread gets less stack than this (enforced by the link-time wrap).
inline constexpr uint64_t OSCLT_THREAD_MINIMUM_STACK_SIZE = 0x40000;
// Most threads one fan-out starts.
inline constexpr uint32_t OSCLT_SPAWNER_MAXIMUM_THREADS = 64;

struct SpawnerJoinerThreadRecord {
  uint8_t Started;  // 1 once a thread was created for this slot, 2 when it ran on the caller
  uint64_t ThreadId;
};

// Allocated by the spawner, freed by the joiner.
struct SpawnerJoinerContext {
  uint32_t NumThreads;
  SpawnerJoinerThreadRecord* pThreadRecords;
  int32_t** pThreadErrorCodes;
  uint32_t* TransportErrors;
};

const char* osCltThr_GetThreadingModeString();

// Starts a joinable thread; stackSize 0 means 512 KiB, anything below 256 KiB becomes 256 KiB.
ErrorNum osCltThr_CreateThread(LogContextType* context, uint64_t* threadId, uint64_t stackSize,
                               osCltThreadFunction function, void* argument);
uint64_t osCltThr_Self();
uint64_t osCltThr_GetCurrentThreadId();
ErrorNum osCltThr_JoinThread(LogContextType* context, uint64_t threadId);
// As above, for a body started over and over (a pipeline's write of each
// buffer): the thread comes from the fan-out's parked ones and parks again
// when joined, which costs far less than starting and ending one. The id is
// for osCltThr_JoinCrewThread only, which must be called exactly once.
ErrorNum osCltThr_CreateCrewThread(LogContextType* context, uint64_t* threadId, uint64_t stackSize,
                                   osCltThreadFunction function, void* argument);
ErrorNum osCltThr_JoinCrewThread(LogContextType* context, uint64_t threadId);

ErrorNum osCltThr_InitMutex(LogContextType* context, pthread_mutex_t* mutex);
ErrorNum osCltThr_LockMutex(LogContextType* context, pthread_mutex_t* mutex);
ErrorNum osCltThr_UnlockMutex(LogContextType* context, pthread_mutex_t* mutex);
ErrorNum osCltThr_DestroyMutex(LogContextType* context, pthread_mutex_t* mutex);

ErrorNum osCltThr_InitConditionVariable(LogContextType* context, pthread_cond_t* condition);
ErrorNum osCltThr_WaitConditionVariable(LogContextType* context, pthread_cond_t* condition,
                                        pthread_mutex_t* mutex);
// 0 when woken (re-check the condition), -9100 on timeout, -1000 on failure.
ErrorNum osCltThr_TimedWaitConditionVariable(LogContextType* context, pthread_cond_t* condition,
                                             pthread_mutex_t* mutex, uint64_t timeoutMicroseconds);
ErrorNum osCltThr_SignalConditionVariable(LogContextType* context, pthread_cond_t* condition);
ErrorNum osCltThr_BroadcastConditionVariable(LogContextType* context, pthread_cond_t* condition);
ErrorNum osCltThr_DestroyConditionVariable(LogContextType* context, pthread_cond_t* condition);

// The absolute CLOCK_REALTIME deadline of a timed wait that starts at now.
timespec osCltThrPrv_TimedWaitDeadline(const timespec& now, uint64_t timeoutMicroseconds);

// Starts function(pVoidThreadArguments[i]) for every non-null slot i < numThreads.
// pThreadErrorCodes[i] points at the status that thread i writes; the joiner
// copies it into TransportErrors[i]. Every spawn must be joined exactly once.
ErrorNum osCltThr_Spawner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                          uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                          uint32_t* TransportErrors, SpawnerJoinerContext** ppSpawnerJoinerContext);
// Joins, collects and merges (worst status by error badness, lower slot on a tie),
// frees the context on every path and nulls the caller's pointer.
ErrorNum osCltThr_Joiner(LogContextType* context, SpawnerJoinerContext** ppSpawnerJoinerContext);
ErrorNum osCltThr_SpawnerJoiner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                                uint32_t* TransportErrors);

// The same, with the lowest slot's body run on the calling thread between the
// spawn and the join instead of on a thread of its own: for bodies that only
// do their own exchange, the caller would otherwise just wait, and each
// thread woken and joined costs a switch either way.
ErrorNum osCltThr_SpawnerJoinerOnCaller(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                        uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                                        uint32_t* TransportErrors);

// The teaming layer keeps its per-thread copies as i32; same storage, same result.
inline ErrorNum osCltThr_Spawner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                 uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                                 int32_t* TransportErrors, SpawnerJoinerContext** ppSpawnerJoinerContext) {
  return osCltThr_Spawner(context, function, numThreads, stackSize, pVoidThreadArguments, pThreadErrorCodes,
                          reinterpret_cast<uint32_t*>(TransportErrors), ppSpawnerJoinerContext);
}
inline ErrorNum osCltThr_SpawnerJoiner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                       uint64_t stackSize, void** pVoidThreadArguments,
                                       int32_t** pThreadErrorCodes, int32_t* TransportErrors) {
  return osCltThr_SpawnerJoiner(context, function, numThreads, stackSize, pVoidThreadArguments, pThreadErrorCodes,
                                reinterpret_cast<uint32_t*>(TransportErrors));
}
inline ErrorNum osCltThr_SpawnerJoinerOnCaller(LogContextType* context, osCltThreadFunction function,
                                               uint32_t numThreads, uint64_t stackSize, void** pVoidThreadArguments,
                                               int32_t** pThreadErrorCodes, int32_t* TransportErrors) {
  return osCltThr_SpawnerJoinerOnCaller(context, function, numThreads, stackSize, pVoidThreadArguments,
                                        pThreadErrorCodes, reinterpret_cast<uint32_t*>(TransportErrors));
}

// Link-time replacement (-Wl,--wrap=pthread_attr_setstacksize) of the platform's
// stack-size setter: sets max(stackSize, 256 KiB).
extern "C" int __wrap_pthread_attr_setstacksize(pthread_attr_t* attributes, size_t stackSize);

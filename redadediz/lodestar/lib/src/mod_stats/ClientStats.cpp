/*
 * Keeps running totals of throughput counters for a client and lets an optional user callback
 * watch them, slow the caller down or report an error. Each context owns a mutex that guards the
 * totals and the callback with its argument; updates, reads and callback changes all go through
 * it. An update adds its delta, runs the callback while still holding the mutex, and sleeps only
 * after releasing it. A context has to be initialised before any other use, and freed only when no
 * other thread can still be using it.
 */
#include "mod_stats/ClientStats.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "mod_lib/Threads.h"
#include "mod_lib/Timers.h"

namespace {

// Treats the statistics struct as a flat array of uint64_t, which holds only while every field has
// that type. A struct of 80 bytes gives 10 counters, and a field at byte offset 56 has index 7.
constexpr size_t kCounters = sizeof(ClientThroughputStatistics) / sizeof(uint64_t);
constexpr size_t kTimeInCallback = offsetof(ClientThroughputStatistics, TotalTimeInCallback) / sizeof(uint64_t);
constexpr size_t kSleepTime = offsetof(ClientThroughputStatistics, TotalSleepTime) / sizeof(uint64_t);
// The first five counters are byte counts; only deltas that moved bytes reach the callback.
constexpr size_t kByteCounters = 5;

// sleep() returns the seconds left when a signal interrupts it, so the loop carries on with the
// rest: 10 seconds interrupted after 3 continue with 7.
void realSleep(uint32_t seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

// Atomic because the function can be replaced while other threads are loading it for a sleep.
std::atomic<osCltStatsSleepFunction> gSleep{realSleep};

// The array is taken by reference so that sizeof out is the whole array and not the size of a
// pointer.
void counters(const ClientThroughputStatistics& statistics, uint64_t (&out)[kCounters]) {
  std::memcpy(out, &statistics, sizeof out);
}

// Banners of every statistics function, on the statistics' own log context.
struct Banner {
  LogContextType* context;
  const char* function;
  // The destructor logs the leaving banner on every return path, so the log context must outlive
  // the Banner.
  Banner(LogContextType* log, const char* name) : context(log), function(name) {
    osCltTbl_Log(context, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
                 "------------------------------ Entering %s -----------------------------", function);
  }
  ~Banner() {
    osCltTbl_Log(context, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
                 "------------------------------ Leaving %s -----------------------------", function);
  }
  Banner(const Banner&) = delete;
  Banner& operator=(const Banner&) = delete;
};

ErrorNum nullStatsContext() {
  OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Received NULL pClientStatsContext");
  return OSCLT_CLTERR_NULL_PARAMETER;
}

// Runs work under the statistics mutex; lock and unlock failures are logged and returned.
template <typename Work>
ErrorNum underStatsMutex(ClientStatsContext* stats, Work&& work) {
  LogContextType* log = &stats->LogContext;
  ErrorNum status = osCltThr_LockMutex(log, &stats->Mutex);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to obtain mutex: %d", status);
    return status;
  }
  work();
  // By now the work has taken effect. If the unlock fails, the caller gets an error although the
  // change was made.
  status = osCltThr_UnlockMutex(log, &stats->Mutex);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, "Unable to release mutex: %d", status);
  return status;
}

}  // namespace

// Null restores the real sleep, so gSleep always holds something callable.
void osCltStats_SetSleepFunction(osCltStatsSleepFunction function) { gSleep.store(function ? function : realSleep); }

// Gives the context its own copy of the owner's log context. Each failure after the argument
// checks undoes the steps already taken and sets the caller's pointer to null.
ErrorNum osCltStats_InitStats(LogContextType* ownerLog, ClientStatsContext** ppClientStatsContext) {
  if (!ownerLog) return OSCLT_ERR_INTERNAL_ERROR;
  Banner banner(ownerLog, __func__);
  if (!ppClientStatsContext) {
    OSCLT_LOG_GOTO(ownerLog, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Zeroed memory starts the totals at 0 and leaves no callback set.
  auto* stats = static_cast<ClientStatsContext*>(std::calloc(1, sizeof(ClientStatsContext)));
  if (!stats) {
    *ppClientStatsContext = nullptr;
    OSCLT_LOG_FAIL(ownerLog, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for stats context.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  stats->pOwnerLogContext = ownerLog;
  if (osCltTbl_CopyTubeLogContext(&stats->LogContext, ownerLog) != 0) {
    std::free(stats);
    *ppClientStatsContext = nullptr;
    OSCLT_LOG_FAIL(ownerLog, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  osCltTbl_SetTubeLogSessionInfo(&stats->LogContext, OSCLT_LOG_MODULE_STAT, "S");
  ErrorNum status = osCltThr_InitMutex(&stats->LogContext, &stats->Mutex);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(ownerLog, status, "Unable to initialise stats mutex: %d", status);
    // The log context lives inside the block, so it is cleaned before the block is freed.
    osCltTbl_CleanTubeLogContext(&stats->LogContext);
    std::free(stats);
    *ppClientStatsContext = nullptr;
    return status;
  }
  *ppClientStatsContext = stats;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltStats_FreeStats(ClientStatsContext** ppClientStatsContext) {
  if (!ppClientStatsContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "ppClientStatsContext is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  ClientStatsContext* stats = *ppClientStatsContext;
  if (!stats) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "pClientStatsContext is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  {
    // The inner scope makes the banner log its leaving line before the log context it writes to is
    // cleaned and freed.
    Banner banner(&stats->LogContext, __func__);
    ErrorNum status = osCltThr_DestroyMutex(&stats->LogContext, &stats->Mutex);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(&stats->LogContext, status, "Unable to destory stats mutex: %d", status);
      // The context and the caller's pointer stay as they were; nothing has been released yet.
      return status;
    }
  }
  osCltTbl_CleanTubeLogContext(&stats->LogContext);
  std::free(stats);
  *ppClientStatsContext = nullptr;
  return OSCLT_ERR_SUCCESS;
}

// A delta is counted even when the callback then reports an error, so a caller should not add the
// same delta again after that failure.
ErrorNum osCltStats_SafeIncStats(ClientStatsContext* pClientStatsContext, const ClientThroughputStatistics* delta) {
  if (!pClientStatsContext) return nullStatsContext();
  LogContextType* log = &pClientStatsContext->LogContext;
  Banner banner(log, __func__);
  if (!delta) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Received NULL Deltas");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  bool called = false;
  int32_t requested = 0;
  uint32_t granted = 0;
  ErrorNum status = underStatsMutex(pClientStatsContext, [&] {
    uint64_t totals[kCounters];
    uint64_t added[kCounters];
    counters(pClientStatsContext->Totals, totals);
    counters(*delta, added);
    bool movedBytes = false;
    for (size_t i = 0; i < kCounters; ++i) {
      // These two totals are measured here, around the callback and from the granted sleep, so
      // whatever the delta holds for them is ignored.
      if (i == kTimeInCallback || i == kSleepTime) continue;
      totals[i] += added[i];
      if (i < kByteCounters && added[i] != 0) movedBytes = true;
    }
    std::memcpy(&pClientStatsContext->Totals, totals, sizeof totals);
    // A delta that only changes other counters, such as times, is added without calling the
    // callback.
    if (!pClientStatsContext->Callback || !movedBytes) return;
    // The callback runs under the mutex: it sees whole deltas only.
    TimerType timer{};
    osCltTim_StartTimer(&timer);
    // The callback sees totals that already include this delta, but not yet the time of this very
    // call, which is added afterwards.
    requested = pClientStatsContext->Callback(pClientStatsContext->CallbackContext, &pClientStatsContext->Totals,
                                              delta);
    osCltTim_StopTimer(&timer);
    called = true;
    pClientStatsContext->Totals.TotalTimeInCallback += osCltTim_GetElapsedTimeInMicroseconds(&timer);
    if (requested > 0) {
      // Limits how long a callback can stall the caller: a request within the maximum is granted
      // as it is, a larger one gets the maximum.
      granted = static_cast<uint32_t>(requested) > OSCLT_STATS_MAXIMUM_SLEEP_SECONDS
                    ? OSCLT_STATS_MAXIMUM_SLEEP_SECONDS
                    : static_cast<uint32_t>(requested);
      // The sleep is added before it takes place, since the mutex is no longer held when it does.
      pClientStatsContext->Totals.TotalSleepTime += granted;
    }
  });
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!called) return OSCLT_ERR_SUCCESS;
  if (requested < 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_THROUGHPUT_STATISTICS_CALLBACK_ERROR,
                   "Throughput Statistics Callback function returned error %d.\n", requested);
    return OSCLT_CLTERR_THROUGHPUT_STATISTICS_CALLBACK_ERROR;
  }
  if (granted == 0) return OSCLT_ERR_SUCCESS;
  if (static_cast<uint32_t>(requested) > OSCLT_STATS_MAXIMUM_SLEEP_SECONDS) {
    OSCLT_LOG_ERROR(log, "Sleep request for %u seconds, rounded down to 128s.\n", static_cast<uint32_t>(requested));
  } else {
    OSCLT_LOG_DEBUG(log, "Stats update sleep for %u seconds.\n", granted);
  }
  // Runs after the mutex is released, so other threads can update and read the statistics during
  // the sleep.
  gSleep.load()(granted);
  return OSCLT_ERR_SUCCESS;
}

// Passing null for both arguments removes the callback. A callback with a null context is
// accepted, but a context without a callback is refused.
ErrorNum osCltStats_UpdateCallback(ClientStatsContext* pClientStatsContext, ThroughputStatisticsCallback callback,
                                   void* callbackContext) {
  if (!pClientStatsContext) return nullStatsContext();
  LogContextType* log = &pClientStatsContext->LogContext;
  Banner banner(log, __func__);
  if (!callback && callbackContext) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER_EXPECTED,
                   "Invalid parameter : Callback Context pointer is not NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER_EXPECTED;
  }
  // Both fields change under one lock, so an update never pairs a new callback with the old
  // context. Since callbacks also run under this mutex, no call to the old one is still in
  // progress on another thread after a successful return.
  return underStatsMutex(pClientStatsContext, [&] {
    pClientStatsContext->Callback = callback;
    pClientStatsContext->CallbackContext = callbackContext;
  });
}

ErrorNum osCltStats_GetStats(ClientStatsContext* pClientStatsContext, ClientThroughputStatistics* pReturnedStats) {
  if (!pClientStatsContext) return nullStatsContext();
  LogContextType* log = &pClientStatsContext->LogContext;
  Banner banner(log, __func__);
  if (!pReturnedStats) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Received NULL pReturnedStats");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // Copying under the mutex gives a snapshot that never holds half of a delta.
  return underStatsMutex(pClientStatsContext, [&] { *pReturnedStats = pClientStatsContext->Totals; });
}

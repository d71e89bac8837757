// Throughput statistics of a data session and the user's throttling callback.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// Running totals and, with the same layout, the delta a thread reports.
// In a delta TotalTimeInCallback and TotalSleepTime are ignored.
struct ClientThroughputStatistics {
  uint64_t BytesWritten;
  uint64_t WriteBytesTransmitted;
  uint64_t BytesRead;
  uint64_t ReadBytesReceived;
  uint64_t BytesCloned;
  uint64_t TotalTimeInCallback;  // microseconds
  uint64_t TotalSleepTime;       // seconds
  uint64_t TotalTCPSendTime;
  uint64_t TotalTCPReadTime;
  uint64_t WriteCallCount;
  uint64_t ReadCallCount;
  uint64_t CloneCallCount;
  uint64_t OpenParentCallCount;
  uint64_t CloseParentCallCount;
  uint64_t ReadParentCallCount;
  uint64_t FlushCallCount;
  uint64_t GetExtentRegionsCallCount;
  uint64_t SeekWriteCallCount;
  uint64_t SeekReadCallCount;
  uint64_t SeekCloneCallCount;
  uint64_t SeekReadParentCallCount;
  uint64_t SeekReadOverlappedCallCount;
  uint64_t OverlappedReadCallCount;
  uint64_t OverlappedReadSubmitCallCount;
  uint64_t OverlappedReadGetEventCallCount;
  uint64_t VerifyCallCount;
  uint64_t TransmitCallCount;
  uint64_t ReceiveCallCount;
};
static_assert(sizeof(ClientThroughputStatistics) == 224);
static_assert(offsetof(ClientThroughputStatistics, ReceiveCallCount) == 27 * 8);

// Negative: error; 0: carry on; positive: the reporting thread sleeps that many seconds.
using ThroughputStatisticsCallback = int32_t (*)(void* callbackContext, const ClientThroughputStatistics* totals,
                                                 const ClientThroughputStatistics* delta);

// Longest sleep a callback is granted, in seconds.
inline constexpr uint32_t OSCLT_STATS_MAXIMUM_SLEEP_SECONDS = 128;

struct ClientStatsContext {
  LogContextType* pOwnerLogContext;
  LogContextType LogContext;  // module 4 "Stat", session info "S"
  pthread_mutex_t Mutex;
  ClientThroughputStatistics Totals;
  ThroughputStatisticsCallback Callback;
  void* CallbackContext;
};

ErrorNum osCltStats_InitStats(LogContextType* ownerLog, ClientStatsContext** ppClientStatsContext);
ErrorNum osCltStats_FreeStats(ClientStatsContext** ppClientStatsContext);
// Adds a delta, runs the callback for deltas that moved bytes, then sleeps as granted.
ErrorNum osCltStats_SafeIncStats(ClientStatsContext* pClientStatsContext, const ClientThroughputStatistics* delta);
// A null callback with a null context switches the callback off.
ErrorNum osCltStats_UpdateCallback(ClientStatsContext* pClientStatsContext, ThroughputStatisticsCallback callback,
                                   void* callbackContext);
ErrorNum osCltStats_GetStats(ClientStatsContext* pClientStatsContext, ClientThroughputStatistics* pReturnedStats);

// Test seam: the sleep that follows a granted callback request (default: sleep(3)).
using osCltStatsSleepFunction = void (*)(uint32_t seconds);
void osCltStats_SetSleepFunction(osCltStatsSleepFunction function);

// What the pipeline modes share inside the module: the common context set-up
// and tear-down, the argument checks of every Start and End, the thresholds
// and the counters.
#pragma once

#include <atomic>

#include "mod_lib/Timers.h"
#include "mod_pipeline/ClientPipeline.h"

// A value of the environment variable name parsed as a signed decimal number
// (leading blanks and a sign accepted, stops at the first non-digit, no
// digits give 0); above 0 its low 32 bits, else (or unset) defaultValue.
// Values beyond the 64-bit range saturate, they never overflow.
uint32_t osCltPlnPrv_ReadThreshold(const char* name, uint32_t defaultValue);
uint32_t osCltPlnPrv_ParseThreshold(const char* text, uint32_t defaultValue);

ErrorNum osCltPlnPrv_InitClientPipelineContext(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                               SessionOptionsType* pSessionOptions,
                                               ClientTeamingDataContextType* pTeamingDataContext,
                                               const StorageModeType* pStorageMode, uint32_t threadCount,
                                               uint32_t dataBufferSize, uint64_t objectOffset,
                                               ClientPipelineContextType* pContext);

// Step 2 of every Start: the common null checks, each -1100 with its message;
// the handle (when given) is set to null on refusal.
ErrorNum osCltPlnPrv_CheckStartArguments(LogContextType* pLogContext, const CredentialsType* pClientCredentials,
                                         const SessionOptionsType* pSessionOptions,
                                         const ClientTeamingDataContextType* pTeamingDataContext,
                                         const StorageModeType* pStorageMode, ClientPipelineContextType** ppPipeline);
// Step 3 of every Start: a zero-filled context with its own log context
// (module Pln, the mode's tag).
ErrorNum osCltPlnPrv_CreateContext(LogContextType* pLogContext, const char* modeTag,
                                   ClientPipelineContextType** ppContext);
// Cleans the log context, frees the context and nulls the pointer.
void osCltPlnPrv_FreeContext(ClientPipelineContextType** ppContext);

// The checks of every End before any work: -1100 for a null handle pointer or
// handle (the handle is nulled), -1000 for another mode (the context is then
// freed). Returns true when the End is to tear down a context of its mode;
// *pStatus receives the first failure (a null statistics or metrics pointer
// gives -1100 but the pipeline is still torn down).
bool osCltPlnPrv_CheckEndArguments(ClientPipelineContextType** ppPipeline, uint32_t expectedMode,
                                   const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                   const PipelineAPICallMetrics* pPipelineAPICallMetrics, ErrorNum* pStatus);

// The refusal of an operation between Start and End for a null context or
// another mode; 0 when the context may go on.
ErrorNum osCltPlnPrv_CheckOperationContext(ClientPipelineContextType* pContext, uint32_t expectedMode,
                                           const char* function, uint32_t line);

// Fold of the overlapped-read counters (mode 11), under its request-array
// mutex; a failed lock or unlock of that mutex is returned.
ErrorNum osCltPlnPrv_ResetOverlappedReadPipelineStatistics(ClientPipelineContextType* context,
                                                          ClientPipelineStatisticsType* session,
                                                          uint32_t pipelinesEnded);

// The first failure wins.
inline void osCltPlnPrv_KeepFirst(ErrorNum* status, ErrorNum next) {
  if (*status == OSCLT_ERR_SUCCESS) *status = next;
}

// Counters that a worker thread may add to while others run.
inline void osCltPlnPrv_Add(uint64_t& counter, uint64_t value) {
  std::atomic_ref<uint64_t>(counter).fetch_add(value, std::memory_order_relaxed);
}
inline void osCltPlnPrv_CountCall(ClientPipelineContextType* context, PipelineAPICallSlot slot) {
  osCltPlnPrv_Add(context->APICallMetrics.CallCount[slot], 1);
}
inline void osCltPlnPrv_AddCallTime(ClientPipelineContextType* context, PipelineAPICallSlot slot,
                                    uint64_t microseconds) {
  osCltPlnPrv_Add(context->APICallMetrics.ElapsedMicroseconds[slot], microseconds);
}
inline uint64_t osCltPlnPrv_Elapsed(TimerType* timer) {
  osCltTim_StopTimer(timer);
  return osCltTim_GetElapsedTimeInMicroseconds(timer);
}

// A failure exit: the message at ERROR, then the GOTO line.
#define OSCLTPLN_FAIL(context, status, ...)           \
  do {                                                \
    OSCLT_LOG_FAIL((context), (status), __VA_ARGS__); \
    return (status);                                  \
  } while (0)

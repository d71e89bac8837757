// The overlapped-read pipeline's session, shared by its public operations
// and its transmit and receive threads. Everything but ActiveThreads is
// guarded by RequestArrayMutex.
#pragma once

#include "mod_pipeline/PipelineOverlappedRead.h"

enum OverlappedRequestStateType : uint32_t {
  OSCLTPLN_OVR_UNCONFIGURED = 0,
  OSCLTPLN_OVR_PENDING = 1,
  OSCLTPLN_OVR_RUNNING = 2,
  OSCLTPLN_OVR_COMPLETED = 3,
};
const char* osCltPlnPrv_OverlappedStateName(uint32_t state);

// The status of a piece or request not yet known.
inline constexpr int32_t OSCLTPLN_OVR_STATUS_UNKNOWN = -9100;

struct OverlappedReadSubRequest {
  uint32_t State;
  int32_t StatusCode;
  ::ObjectKeyExtent ObjectKeyExtent;  // the piece's offset and size
  BufferType UserBuffer;              // the piece of the caller's buffer; bytes received on reply
  uint32_t SlotNumber;
  uint64_t LatencyMicroseconds;
  uint64_t PhaseStartMicroseconds;  // start of the current phase
  uint64_t QueuedMicroseconds;
  // Marked Running while the send call is in progress: still counted as
  // pending, so whoever completes it meanwhile leaves the counts to the sender.
  bool InSend;
  // Its reply's payload is being read straight into UserBuffer, with the
  // mutex released: nobody else may complete it until the read is over.
  bool Receiving;
};

struct OverlappedReadRequestEntry {
  ReadOverlappedExtentCompletionEvent Response;
  uint32_t State;
  uint32_t IssuedSubRequestCount;  // pieces whose send attempt is over (or that will never be sent)
  uint32_t SubRequestCount;
  OverlappedReadSubRequest* pSubRequests;  // &InlineSubRequest or an owned array
  OverlappedReadSubRequest InlineSubRequest;
  // Set while the callback runs with the mutex released: nobody else may
  // deliver the entry meanwhile.
  bool Delivering;
  OverlappedReadRequestEntry* pNextFree;
};

struct OverlappedReadStatisticsSet {
  uint64_t BytesReadFromPipeline;
  uint64_t TotalTimeInReadPipeline;
  uint64_t TotalSrvCommsThreadTime;
  uint64_t TotalSrvCommsOperatonTime;
};

struct HighBWReadOverlappedExtentSessionType {
  BufferType Buffer;  // receive buffer: DataBufferSize + slack
  pthread_mutex_t* pLibraryEntryMutex;
  pthread_mutex_t RequestArrayMutex;
  OverlappedReadStatisticsSet ReadStatistics;
  uint64_t TxThread;
  uint64_t RxThread;
  uint32_t ActiveThreads;  // guarded by the library entry mutex
  pthread_cond_t ActiveThreadsCondition;
  int32_t TxThreadStatus;
  int32_t RxThreadStatus;
  pthread_cond_t RequestArrayCondition;
  OverlappedReadRequestEntry* pRequestArray;
  uint32_t RequestArraySize;
  uint32_t ServerSlotCount;
  uint64_t ServerSlotBitMask;  // all ones exactly when every slot is in use
  uint32_t PendingSubRequestCount;
  uint32_t SendingSubRequestCount;
  uint32_t RunningSubRequestCount;
  uint32_t CompletedRequestCount;  // callback-less requests waiting to be collected
  OverlappedReadRequestEntry* pFreeList;
  uint32_t NextEventIndex;
  bool EndPipelineNoNewRequests;
  bool EndPipelineAllRequestsSent;
  bool EndPipelineAllResponsesReceived;
  bool InErrorState;
  ClientOverlappedReadStatisticsType OverlappedReadStatistics;
  uint64_t QueueDepthChangedAt;
  uint64_t InFlightSince;
  uint64_t RequestsInFlightTime;
  uint64_t OutstandingSince;
  uint64_t RequestsOutstandingTime;
  uint64_t BytesProcessedByPipeline;
  uint64_t DroppedCompletionEvents;  // uncollected events the end threw away
  OverlappedReadSubRequest* pReceiving;  // the piece marked Receiving, if any
};

inline HighBWReadOverlappedExtentSessionType* osCltPlnPrv_OverlappedSession(ClientPipelineContextType* context) {
  return context->pHighBandwidthReadOverlappedExtentSession;
}

uint64_t osCltPlnPrv_NowMicroseconds();

// RequestArrayMutex taken or released as `function` at `line`: `attempting`
// before and `succeeded` after at DEBUG (each when given, with the mutex),
// `failed` at ERROR with the mutex and the status when the call fails.
ErrorNum osCltPlnPrv_LockRequestArrayMutex(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                           const char* function, uint32_t line, const char* attempting = nullptr,
                                           const char* succeeded = nullptr,
                                           const char* failed = "Failed to lock RequestArrayMutex %p, returnStatus=%d");
ErrorNum osCltPlnPrv_UnlockRequestArrayMutex(
    LogContextType* log, HighBWReadOverlappedExtentSessionType* s, const char* function, uint32_t line,
    const char* attempting = nullptr, const char* succeeded = nullptr,
    const char* failed = "Failed to unlock RequestArrayMutex %p, returnStatus=%d");
#define OSCLTPLN_LOCK_REQUEST_ARRAY(log, s, ...) \
  osCltPlnPrv_LockRequestArrayMutex((log), (s), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s, ...) \
  osCltPlnPrv_UnlockRequestArrayMutex((log), (s), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Traces piece j of request i moving from one state to another, naming the
// function and line that moved it. With RequestArrayMutex held.
void osCltPlnPrv_TraceSubRequestTransition(LogContextType* log, const HighBWReadOverlappedExtentSessionType* s,
                                           uint32_t i, uint32_t j, uint32_t from, uint32_t to, uint32_t level,
                                           const char* function, int line);
#define OSCLTPLN_TRACE_SUB_REQUEST(log, s, i, j, from, to, level) \
  osCltPlnPrv_TraceSubRequestTransition((log), (s), (i), (j), (from), (to), (level), __func__, __LINE__)

// All with RequestArrayMutex held. mutexNotHeld: the caller does not hold it
// for the callback (only the receive thread's final cleanup).
ErrorNum osCltPlnPrv_OverlappedReadRequestStateMachine(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                                       uint32_t requestIndex, bool mutexNotHeld);
void osCltPlnPrv_FreeCompletedOverlappedReadRequest(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                                    uint32_t requestIndex, bool countCollected);
void osCltPlnPrv_FailAllOverlappedRequests(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                           uint32_t highestState, ErrorNum status, bool mutexNotHeld);
void osCltPlnPrv_UpdateOverlappedQueueDepth(HighBWReadOverlappedExtentSessionType* s, int64_t pendingDelta,
                                            int64_t runningDelta);
void osCltPlnPrv_LogOverlappedRequestArray(LogContextType* log, HighBWReadOverlappedExtentSessionType* s);
// Moves a piece from Running to Completed with status: clears its slot and,
// unless its sender still counts it, the running count; starts its completion phase.
void osCltPlnPrv_CompleteRunningSubRequest(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                           uint32_t requestIndex, uint32_t subIndex, ErrorNum status);

void* osCltPlnPrv_HighBWOverlappedReadTxThread(void* pipeline);
void* osCltPlnPrv_HighBWOverlappedReadRxThread(void* pipeline);

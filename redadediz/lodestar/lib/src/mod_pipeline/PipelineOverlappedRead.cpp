// The overlapped-read pipeline: start and end, submission and splitting, the
// request state machine, completion delivery, get-event, blocking read and
// flush. The transmit and receive threads live in PipelineOverlappedReadThreads.cpp.
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mod_lib/ErrorRanking.h"
#include "mod_lib/Threads.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_pipeline/PipelineOverlappedReadPrivate.h"
#include "mod_teaming/ClientTeamingDebug.h"

namespace {

// The start stores this value in PipelineMode; the checks before an operation, the error query and
// the end compare against it.
constexpr uint32_t kMode = OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ;

// Keeps a running maximum: with 7 stored, raise(maximum, 5) leaves 7 and raise(maximum, 9) stores
// 9.
void raise(uint64_t& maximum, uint64_t value) { maximum = std::max(maximum, value); }

// The library entry mutex taken again by a caller that released it.
ErrorNum relockLibraryEntry(LogContextType* log, pthread_mutex_t* mutex, const char* attempting) {
  // The text is used as the format itself, so each caller's string must contain exactly one %p,
  // for the mutex.
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) OSCLT_LOG_DEBUG(log, attempting, static_cast<void*>(mutex));
  const ErrorNum status = osCltThr_LockMutex(log, mutex);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_ERROR(log, "Failed to lock pLibraryEntryMutex %p, returnStatus=%d", static_cast<void*>(mutex), status);
  return status;
}

// Returns the lock layer's status so that the caller can tell whether the mutex is still its own.
// Both submit and the end depend on this: after a failed unlock they go on treating the mutex as
// held and do not lock it a second time.
ErrorNum unlockLibraryEntry(LogContextType* log, pthread_mutex_t* mutex, const char* attempting) {
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) OSCLT_LOG_DEBUG(log, attempting, static_cast<void*>(mutex));
  const ErrorNum status = osCltThr_UnlockMutex(log, mutex);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_ERROR(log, "Failed to unlock library entry mutex %p, returnStatus=%d", static_cast<void*>(mutex), status);
  return status;
}

// Destroys a condition variable or mutex of the pipeline; a failure is logged
// and kept as the first in *pStatus.
void destroyCondition(LogContextType* log, pthread_cond_t* condition, ErrorNum* pStatus) {
  const ErrorNum status = osCltThr_DestroyConditionVariable(log, condition);
  if (status == OSCLT_ERR_SUCCESS) return;
  OSCLT_LOG_ERROR(log, "Failed to destroy condition variable, callStatus=%d", status);
  osCltPlnPrv_KeepFirst(pStatus, status);
}

void destroyMutex(LogContextType* log, pthread_mutex_t* mutex, ErrorNum* pStatus) {
  const ErrorNum status = osCltThr_DestroyMutex(log, mutex);
  if (status == OSCLT_ERR_SUCCESS) return;
  OSCLT_LOG_ERROR(log, "Failed to destroy mutex, callStatus=%d", status);
  osCltPlnPrv_KeepFirst(pStatus, status);
}

// A public operation inside the pipeline: counted in ActiveThreads (under the
// library entry mutex) so that the end waits for it to leave.
class ActiveCall {
 public:
  // The caller must already hold the library entry mutex here, because ActiveThreads has no other
  // protection. From this point until the destructor runs, the end cannot free the session that s_
  // points to.
  ActiveCall(HighBWReadOverlappedExtentSessionType* s, LogContextType* log) : s_(s), log_(log) { ++s_->ActiveThreads; }
  // Runs on every return path of the public operation, so an early return after the mutex was
  // released still takes it back. The public call therefore leaves with the library entry mutex
  // held, as it came, unless the lock itself fails.
  ~ActiveCall() {
    if (!libraryHeld_) relockLibraryEntry(log_, s_->pLibraryEntryMutex, relock_);
    // Counted down even when the lock failed: the end would otherwise wait for
    // this call for ever.
    --s_->ActiveThreads;
    // The end sleeps on this condition with the library entry mutex and checks ActiveThreads again
    // after each wake. The count must be lowered before the signal, or the end could wake, see the
    // old count and go back to sleep with no further signal to come.
    const ErrorNum signalled = osCltThr_SignalConditionVariable(log_, &s_->ActiveThreadsCondition);
    if (signalled != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_ERROR(log_, "Failed to signal active threads condition, callStatus=%d", signalled);
  }
  // To be called only once the unlock has succeeded. If the flag were cleared while the mutex is
  // still held, the destructor would lock it again from the same thread.
  void released() { libraryHeld_ = false; }
  // Hands the flag to submit, which releases the mutex halfway through its own work and records
  // there whether the release succeeded.
  bool* heldFlag() { return &libraryHeld_; }
  // The operation fails: the library entry mutex is taken back as error handling.
  void failing() { relock_ = "Attempting to re-lock pLibraryEntryMutex %p in error handling"; }
  // Takes the library entry mutex back now, before the operation's last steps.
  void relock() {
    // Does nothing when the mutex was not given up. When the lock fails the flag stays false, so
    // the destructor makes one more attempt.
    if (libraryHeld_) return;
    libraryHeld_ = relockLibraryEntry(log_, s_->pLibraryEntryMutex, relock_) == OSCLT_ERR_SUCCESS;
  }
  // Copying is forbidden because each copy would lower ActiveThreads once more on destruction, and
  // the end could then free the session under a call that is still running.
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  HighBWReadOverlappedExtentSessionType* s_;
  LogContextType* log_;
  // Starts true because the operations are entered with the library entry mutex held; false means
  // the destructor has to take it back.
  bool libraryHeld_ = true;
  const char* relock_ = "Attempting to lock pLibraryEntryMutex %p";
};

// The checks every operation between start and end makes.
ErrorNum checkPipeline(ClientPipelineContextType* context, const char* function, uint32_t line) {
  // The caller passes its own function and line, so a refusal is logged against the public
  // operation and not against this helper.
  const ErrorNum status = osCltPlnPrv_CheckOperationContext(context, kMode, function, line);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!osCltPlnPrv_OverlappedSession(context)) OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                                                             "The pipeline has no overlapped-read session.");
  return OSCLT_ERR_SUCCESS;
}

// Gives the precision for "%.*s". The key is an array with a separate length and need not end in a
// zero byte, so the length is what stops the print; capping it at the array size keeps a
// StringSize that is too large from reading past the array.
int keyLength(const ObjectKeyExtent& e) {
  return static_cast<int>(std::min<uint32_t>(e.ObjectKey.StringSize, sizeof e.ObjectKey.String));
}

// Logs one change of a request together with its piece counts. The function name is written out as
// a literal because __func__ would name this helper; the line comes from the state machine.
void traceRequest(LogContextType* log, HighBWReadOverlappedExtentSessionType* s, uint32_t index, uint32_t from,
                  uint32_t to, uint32_t pending, uint32_t running, uint32_t completed, uint32_t level, int line) {
  if (!osCltTbl_CheckWillLog(log, level)) return;
  const ObjectKeyExtent& e = s->pRequestArray[index].Response.Request.ObjectKeyExtent;
  OSCLT_LOG(log, level,
            "Request State Transition: %s -> %s for [%u] %.*s %" PRIu64 "+%" PRIu64
            ". Sub-Requests: pending=%u, running=%u, completed=%u. From %s line %d",
            osCltPlnPrv_OverlappedStateName(from), osCltPlnPrv_OverlappedStateName(to), index, keyLength(e),
            e.ObjectKey.String, e.ObjectExtent.Offset, e.ObjectExtent.Size, pending, running, completed,
            "osCltPlnPrv_OverlappedReadRequestStateMachine", line);
}

// Frees the memory of a session, including one that was only partly allocated: the session comes
// from calloc, so pointers not yet set are null and are skipped. It does not destroy the mutex or
// the conditions inside the session; that has to happen first, since their storage goes away here.
void freeSession(HighBWReadOverlappedExtentSessionType* s) {
  if (!s) return;
  for (uint32_t i = 0; s->pRequestArray && i < s->RequestArraySize; ++i) {
    OverlappedReadRequestEntry& e = s->pRequestArray[i];
    // A request of one piece uses the entry's own InlineSubRequest, which is part of the request
    // array and goes with it. Only an array allocated by submit for several pieces is freed
    // separately. Entries already released have a null pointer here.
    if (e.pSubRequests && e.pSubRequests != &e.InlineSubRequest) std::free(e.pSubRequests);
  }
  std::free(s->pRequestArray);
  std::free(s->Buffer.pBufferLocation);
  std::free(s);
}

}  // namespace

// Uses the monotonic clock, so setting the system time does not disturb the differences taken
// between two calls. The value has no meaning as a date. Example: 5 s and 250000 ns give 5000000 +
// 250 = 5000250.
uint64_t osCltPlnPrv_NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

namespace {

using MutexCall = ErrorNum (*)(LogContextType*, pthread_mutex_t*);

// Shared body of the lock and the unlock. The function and line are those of the caller, so the
// log shows who took the mutex. attempting and succeeded may be null, which leaves out that
// message; failed is passed to the log without a check and must be given.
ErrorNum requestArrayMutexCall(MutexCall call, LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                               const char* function, uint32_t line, const char* attempting, const char* succeeded,
                               const char* failed) {
  void* mutex = &s->RequestArrayMutex;
  const bool traced = osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG);
  if (traced && attempting) osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, line, attempting, mutex);
  const ErrorNum status = call(log, &s->RequestArrayMutex);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, failed, mutex, status);
  } else if (traced && succeeded) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, line, succeeded, mutex);
  }
  return status;
}

}  // namespace

ErrorNum osCltPlnPrv_LockRequestArrayMutex(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                           const char* function, uint32_t line, const char* attempting,
                                           const char* succeeded, const char* failed) {
  return requestArrayMutexCall(osCltThr_LockMutex, log, s, function, line, attempting, succeeded, failed);
}

ErrorNum osCltPlnPrv_UnlockRequestArrayMutex(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                             const char* function, uint32_t line, const char* attempting,
                                             const char* succeeded, const char* failed) {
  return requestArrayMutexCall(osCltThr_UnlockMutex, log, s, function, line, attempting, succeeded, failed);
}

// Reads the piece through the request array, so the caller must hold RequestArrayMutex and the
// entry must still have its pieces; after the entry is freed pSubRequests is null.
void osCltPlnPrv_TraceSubRequestTransition(LogContextType* log, const HighBWReadOverlappedExtentSessionType* s,
                                           uint32_t i, uint32_t j, uint32_t from, uint32_t to, uint32_t level,
                                           const char* function, int line) {
  if (!osCltTbl_CheckWillLog(log, level)) return;
  const ObjectKeyExtent& e = s->pRequestArray[i].pSubRequests[j].ObjectKeyExtent;
  OSCLT_LOG(log, level, "Sub-Request State Transition: %s -> %s for [%u.%u] %.*s %" PRIu64 "+%" PRIu64 ". From %s line %d",
            osCltPlnPrv_OverlappedStateName(from), osCltPlnPrv_OverlappedStateName(to), i, j, keyLength(e),
            e.ObjectKey.String, e.ObjectExtent.Offset, e.ObjectExtent.Size, function, line);
}

const char* osCltPlnPrv_OverlappedStateName(uint32_t state) {
  switch (state) {
    case OSCLTPLN_OVR_UNCONFIGURED: return "Unconfigured";
    case OSCLTPLN_OVR_PENDING: return "Pending";
    case OSCLTPLN_OVR_RUNNING: return "Running";
    case OSCLTPLN_OVR_COMPLETED: return "Completed";
    default: return "Unknown";
  }
}

// Moves the counts of pending and running pieces and keeps the time statistics in step with them.
// Sending a piece is (-1, +1), a reply is (0, -1), a new request of three pieces is (+3, 0). The
// caller must hold RequestArrayMutex, and the deltas must not take either count below zero.
void osCltPlnPrv_UpdateOverlappedQueueDepth(HighBWReadOverlappedExtentSessionType* s, int64_t pendingDelta,
                                            int64_t runningDelta) {
  const uint64_t now = osCltPlnPrv_NowMicroseconds();
  const uint64_t p = s->PendingSubRequestCount, r = s->RunningSubRequestCount, d = p + r;
  ClientOverlappedReadStatisticsType& st = s->OverlappedReadStatistics;
  // A piece going from pending to running leaves the total depth as it was, so the current
  // interval simply continues. Otherwise the interval that ends now is charged with the old depth:
  // 2 pieces for 50 us and then 3 for 10 us add 100 + 30 = 130. The maximum is also taken from the
  // old depth, so a peak is recorded when it ends.
  if (pendingDelta + runningDelta != 0) {
    raise(st.MaximumQueueDepth, d);
    st.QueueDepthTimesMicroseconds += d * (now - s->QueueDepthChangedAt);
    s->QueueDepthChangedAt = now;
  }
  // The sum is formed in signed 64 bits so that a negative delta subtracts properly before the
  // result is narrowed back to the unsigned count.
  s->PendingSubRequestCount = static_cast<uint32_t>(static_cast<int64_t>(p) + pendingDelta);
  s->RunningSubRequestCount = static_cast<uint32_t>(static_cast<int64_t>(r) + runningDelta);
  const uint64_t r2 = s->RunningSubRequestCount, d2 = s->PendingSubRequestCount + r2;
  // Two clocks run on the edges between zero and non-zero. In-flight time covers spans with at
  // least one running piece; outstanding time covers spans with at least one piece pending or
  // running. Overlapping pieces are thus counted once: pieces running from 0 to 10 us and from 5
  // to 15 us add 15, not 20.
  if (r == 0 && r2 != 0) s->InFlightSince = now;
  if (r != 0 && r2 == 0) s->RequestsInFlightTime += now - s->InFlightSince;
  if (d == 0 && d2 != 0) s->OutstandingSince = now;
  if (d != 0 && d2 == 0) s->RequestsOutstandingTime += now - s->OutstandingSince;
}

// Takes no lock, so the caller has to hold RequestArrayMutex for the dump to be consistent. Free
// entries are listed too; their SubRequestCount is 0, so their null piece pointer is not followed.
void osCltPlnPrv_LogOverlappedRequestArray(LogContextType* log, HighBWReadOverlappedExtentSessionType* s) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG)) return;
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Request Array:");
  for (uint32_t i = 0; i < s->RequestArraySize; ++i) {
    const OverlappedReadRequestEntry& e = s->pRequestArray[i];
    const ObjectKeyExtent& k = e.Response.Request.ObjectKeyExtent;
    // This local variable hides the keyLength function for the rest of the loop body, which is why
    // the capped length is worked out here in full.
    const int keyLength = static_cast<int>(std::min<uint32_t>(k.ObjectKey.StringSize, sizeof k.ObjectKey.String));
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "[%u] %.*s %" PRIu64 "+%" PRIu64 " %s SubRequestCount=%u", i,
              keyLength, k.ObjectKey.String, k.ObjectExtent.Offset, k.ObjectExtent.Size,
              osCltPlnPrv_OverlappedStateName(e.State), e.SubRequestCount);
    for (uint32_t j = 0; j < e.SubRequestCount; ++j) {
      const OverlappedReadSubRequest& sub = e.pSubRequests[j];
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, " [%u.%u] %" PRIu64 "+%" PRIu64 " %s slot=%u", i, j,
                sub.ObjectKeyExtent.ObjectExtent.Offset, sub.ObjectKeyExtent.ObjectExtent.Size,
                osCltPlnPrv_OverlappedStateName(sub.State), sub.SlotNumber);
    }
  }
}

// Ends one piece with the given status and gives back its server slot. It does not look at the
// request as a whole: the caller has to run the request state machine afterwards, as
// FailAllOverlappedRequests does, or a request whose last piece ended here would not be delivered.
void osCltPlnPrv_CompleteRunningSubRequest(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                           uint32_t requestIndex, uint32_t subIndex, ErrorNum status) {
  OverlappedReadSubRequest& sub = s->pRequestArray[requestIndex].pSubRequests[subIndex];
  OSCLTPLN_TRACE_SUB_REQUEST(log, s, requestIndex, subIndex, sub.State, OSCLTPLN_OVR_COMPLETED,
                             status == OSCLT_ERR_SUCCESS ? OSCLT_LOG_LEVEL_DEBUG : OSCLT_LOG_LEVEL_ERROR);
  sub.State = OSCLTPLN_OVR_COMPLETED;
  sub.StatusCode = status;
  // A clear bit is a free slot. The test also covers a piece that has no slot: submit sets
  // SlotNumber to UINT32_MAX, and shifting a 64-bit value by 64 or more is undefined.
  if (sub.SlotNumber < 64) s->ServerSlotBitMask &= ~(uint64_t{1} << sub.SlotNumber);
  // A piece still in its send call is counted as pending; its sender moves the counts.
  if (!sub.InSend) osCltPlnPrv_UpdateOverlappedQueueDepth(s, 0, -1);
  const uint64_t now = osCltPlnPrv_NowMicroseconds();
  const uint64_t service = now - sub.PhaseStartMicroseconds;
  // LatencyMicroseconds collects one phase after another, and PhaseStartMicroseconds marks where
  // the next begins. Service time ends here; the same moment, stored below, starts the completion
  // phase that is closed when the request is freed.
  sub.LatencyMicroseconds += service;
  s->OverlappedReadStatistics.TotalServiceTimeMicroseconds += service;
  raise(s->OverlappedReadStatistics.MaximumServiceTimeMicroseconds, service);
  sub.PhaseStartMicroseconds = now;
}

// Closes the timing of each piece, then returns the entry to the free list. The caller must hold
// RequestArrayMutex and must have finished with the pieces. countCollected is true for a request
// waiting to be collected, which is included in CompletedRequestCount, and false after a callback,
// which was not counted there.
void osCltPlnPrv_FreeCompletedOverlappedReadRequest(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                                    uint32_t requestIndex, bool countCollected) {
  OverlappedReadRequestEntry& e = s->pRequestArray[requestIndex];
  ClientOverlappedReadStatisticsType& st = s->OverlappedReadStatistics;
  const uint64_t now = osCltPlnPrv_NowMicroseconds();
  for (uint32_t j = 0; j < e.SubRequestCount; ++j) {
    OverlappedReadSubRequest& sub = e.pSubRequests[j];
    // The completion phase runs from the end of the piece to this point, so it includes the time
    // spent in a callback or waiting for somebody to fetch the event. Pieces that finished early
    // show a longer phase than the last one.
    const uint64_t completion = now - sub.PhaseStartMicroseconds;
    st.TotalCompletionTimeMicroseconds += completion;
    raise(st.MaximumCompletionTimeMicroseconds, completion);
    sub.LatencyMicroseconds += completion;
    raise(st.MaximumLatencyMicroseconds, sub.LatencyMicroseconds);
    OSCLT_LOG_DEBUG(log, "Sub-Request Latency: %" PRIu64 "us for [%u.%u] %.*s %" PRIu64 "+%" PRIu64,
                    sub.LatencyMicroseconds, requestIndex, j, keyLength(sub.ObjectKeyExtent),
                    sub.ObjectKeyExtent.ObjectKey.String, sub.ObjectKeyExtent.ObjectExtent.Offset,
                    sub.ObjectKeyExtent.ObjectExtent.Size);
  }
  e.State = OSCLTPLN_OVR_UNCONFIGURED;
  if (e.pSubRequests != &e.InlineSubRequest) std::free(e.pSubRequests);
  // Clearing the pointer and the count keeps freeSession and the array dump from using the freed
  // pieces.
  e.pSubRequests = nullptr;
  e.SubRequestCount = 0;
  e.Delivering = false;
  // The entry goes to the front, so the one freed last is reused first. This does not wake anyone;
  // callers broadcast RequestArrayCondition for submitters that are waiting for a free entry.
  e.pNextFree = s->pFreeList;
  s->pFreeList = &e;
  if (countCollected) --s->CompletedRequestCount;
}

// Works out a request's state afresh from the states of its pieces, and delivers it when all are
// done. It is to be called after each change to a piece. With mutexNotHeld false the caller holds
// RequestArrayMutex, which is released during a callback, so anything the caller read from the
// session before may be out of date afterwards, and the entry itself may already serve another
// request.
ErrorNum osCltPlnPrv_OverlappedReadRequestStateMachine(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                                       uint32_t requestIndex, bool mutexNotHeld) {
  OverlappedReadRequestEntry& e = s->pRequestArray[requestIndex];
  // Being delivered by another thread right now, or already delivered.
  if (e.Delivering) return OSCLT_ERR_SUCCESS;
  uint32_t p = 0, r = 0, c = 0;
  uint64_t merged = 0;
  ErrorNum worst = OSCLT_ERR_SUCCESS;
  for (uint32_t j = 0; j < e.SubRequestCount; ++j) {
    const OverlappedReadSubRequest& sub = e.pSubRequests[j];
    if (sub.State == OSCLTPLN_OVR_PENDING) ++p;
    if (sub.State == OSCLTPLN_OVR_RUNNING) ++r;
    if (sub.State != OSCLTPLN_OVR_COMPLETED) continue;
    ++c;
    ErrorNum status = sub.StatusCode;
    // BufferSize of a finished piece is taken as the number of bytes it received. A single piece
    // starts with the size of the caller's whole buffer, so it must have been set to the received
    // length by now, or a buffer larger than the extent would fail the size check below.
    if (status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) merged += sub.UserBuffer.BufferSize;
    // Past the end of the object after some bytes: partial data, not an error.
    if (status == OSCLT_ERR_PAST_EXTENT && merged != 0) status = OSCLT_ERR_PARTIAL_DATA;
    // Pieces are visited in order of offset, which is why a past-the-end piece can look at the
    // bytes merged before it. With pieces of 4, 4 and 2 bytes on an object that ends after 6, they
    // bring 4, 2 and nothing: the third becomes partial data and merged is 6. If the first piece
    // is past the end, merged is 0 and the error stays.
    if (osCltRelOps_IsGreaterErrorBadness(status, worst)) worst = status;
  }
  e.Response.Status = worst;
  const uint32_t from = e.State;
  // Reports a move that the order Unconfigured, Pending, Running, Completed does not allow. State
  // is left as it was and nothing is delivered.
  auto invalid = [&](uint32_t to) {
    traceRequest(log, s, requestIndex, from, to, p, r, c, OSCLT_LOG_LEVEL_ERROR, __LINE__);
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Invalid request state transition");
    return OSCLT_ERR_INTERNAL_ERROR;
  };
  auto move = [&](uint32_t to) {
    if (from != to) traceRequest(log, s, requestIndex, from, to, p, r, c, OSCLT_LOG_LEVEL_DEBUG, __LINE__);
    e.State = to;
    return OSCLT_ERR_SUCCESS;
  };
  // One pending piece is enough to keep the whole request Pending, even while others run or are
  // finished. With three pieces, one sent and two waiting is Pending; it turns Running once none
  // is waiting. A Running request therefore cannot gain a pending piece, and finding one is an
  // error.
  if (p > 0) {
    if (from == OSCLTPLN_OVR_UNCONFIGURED || from == OSCLTPLN_OVR_PENDING) return move(OSCLTPLN_OVR_PENDING);
    return invalid(OSCLTPLN_OVR_PENDING);
  }
  // A reply can complete a piece before its send call has returned. The issued count holds the
  // request back in that case, so it is not delivered and its pieces are not freed while some are
  // still unaccounted for.
  if (r > 0 || e.IssuedSubRequestCount < e.SubRequestCount) {
    if (from == OSCLTPLN_OVR_PENDING || from == OSCLTPLN_OVR_RUNNING) return move(OSCLTPLN_OVR_RUNNING);
    return invalid(OSCLTPLN_OVR_RUNNING);
  }
  // Going straight from Pending to Completed is allowed, since all remaining pieces may end
  // between two calls, for instance when they are failed together. A request already Completed and
  // waiting for collection is refused here, so it cannot be counted twice.
  if (from != OSCLTPLN_OVR_PENDING && from != OSCLTPLN_OVR_RUNNING) return invalid(OSCLTPLN_OVR_COMPLETED);

  // Every piece is done: the request is delivered now, exactly once, even
  // when its bytes do not add up (then with -1000, and the caller fails).
  ErrorNum result = OSCLT_ERR_SUCCESS;
  BufferType& delivered = e.Response.Request.RequestedData;
  // Full success has to bring exactly the bytes asked for: 10 requested and 8 merged is an error
  // even though no piece reported one. Partial data may be shorter but must still fit the buffer.
  // Since submit refuses extents larger than the 32-bit buffer size, a merged size that passes
  // also fits the narrowing below.
  if (worst == OSCLT_ERR_SUCCESS && merged != e.Response.Request.ObjectKeyExtent.ObjectExtent.Size) {
    OSCLT_LOG_ERROR(log, "Consistency error, sub-request merged size (%" PRIu64 ") != request size (%" PRIu64 ")",
                    merged, e.Response.Request.ObjectKeyExtent.ObjectExtent.Size);
    result = OSCLT_ERR_INTERNAL_ERROR;
  } else if (worst == OSCLT_ERR_PARTIAL_DATA && merged > delivered.BufferSize) {
    OSCLT_LOG_ERROR(log, "Buffer overflow, sub-request merged size (%" PRIu64 ") > request size (%u)", merged,
                    delivered.BufferSize);
    result = OSCLT_ERR_INTERNAL_ERROR;
  }
  if (result != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, result);
    // The event carries the error as well as the return value, so the receiver of this request
    // does not see it as a success.
    e.Response.Status = worst = result;
  } else if (worst == OSCLT_ERR_SUCCESS || worst == OSCLT_ERR_PARTIAL_DATA) {
    // A buffer larger than the extent is fine: it says how much arrived.
    delivered.BufferSize = static_cast<uint32_t>(merged);
  }
  traceRequest(log, s, requestIndex, from, OSCLTPLN_OVR_COMPLETED, p, r, c, OSCLT_LOG_LEVEL_DEBUG, __LINE__);
  if (e.Response.Request.fCompletionCallback) {
    // Must be set before the mutex is released. During the callback State still reads Pending or
    // Running, and this flag is what makes other threads, a repeated call of this function and
    // FailAllOverlappedRequests leave the entry alone. The entry is not on the free list yet, so e
    // stays valid throughout.
    e.Delivering = true;
    const uint64_t started = osCltPlnPrv_NowMicroseconds();
    // A failed unlock leaves the mutex ours: the callback still runs, and
    // the failure (or that of the re-lock) fails the caller.
    ErrorNum mutexStatus = OSCLT_ERR_SUCCESS;
    bool released = false;
    if (!mutexNotHeld) {
      mutexStatus = OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s, "Attempting to unlock RequestArrayMutex %p for callback");
      released = mutexStatus == OSCLT_ERR_SUCCESS;
    }
    // The callback runs without RequestArrayMutex when the release succeeded, so it may take locks
    // that a submitting thread holds while it waits for RequestArrayMutex. The blocking read
    // depends on this. The callback's return value is not used.
    e.Response.Request.fCompletionCallback(&e.Response);
    // Locked again only if it was really released here. The statistics, the free list and the
    // broadcast below all belong to this mutex.
    if (released) mutexStatus = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
    if (result == OSCLT_ERR_SUCCESS) result = mutexStatus;
    const uint64_t took = osCltPlnPrv_NowMicroseconds() - started;
    s->OverlappedReadStatistics.TotalCallbackTimeMicroseconds += took;
    raise(s->OverlappedReadStatistics.MaximumCallbackTimeMicroseconds, took);
    e.State = OSCLTPLN_OVR_COMPLETED;
    // Freed without counting, because a request with a callback does not enter
    // CompletedRequestCount; its event must not be handed out a second time by get-event.
    osCltPlnPrv_FreeCompletedOverlappedReadRequest(log, s, requestIndex, false);
  } else {
    e.State = OSCLTPLN_OVR_COMPLETED;
    // Without a callback the entry keeps its response and stays Completed until get-event copies
    // it out or the end drops it. Until then it cannot be used for a new request.
    ++s->CompletedRequestCount;
  }
  OSCLT_LOG_DEBUG(log, "Broadcasting condition %p for request completion, CompletedRequestCount=%u, pFreeList=%p",
                  static_cast<void*>(&s->RequestArrayCondition), s->CompletedRequestCount,
                  static_cast<void*>(s->pFreeList));
  // Submitters waiting for a free entry, get-event and flush all sleep on this one condition with
  // different tests. Waking a single thread could pick one whose test is still false and leave the
  // right one asleep.
  osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  return result;
}

// Fails the requests up to highestState and delivers them. With Pending, only requests that still
// have state Pending are touched and their running pieces are left to finish; with Running,
// running pieces are ended as well. Completed requests keep their result if highestState is below
// Completed.
void osCltPlnPrv_FailAllOverlappedRequests(LogContextType* log, HighBWReadOverlappedExtentSessionType* s,
                                           uint32_t highestState, ErrorNum status, bool mutexNotHeld) {
  for (uint32_t i = 0; i < s->RequestArraySize; ++i) {
    OverlappedReadRequestEntry& e = s->pRequestArray[i];
    // Relies on the numeric order of the states. The state is read anew for each entry because the
    // mutex may have been released for a callback of an earlier one.
    if (e.State < OSCLTPLN_OVR_PENDING || e.State > highestState || e.Delivering) continue;
    for (uint32_t j = 0; j < e.SubRequestCount; ++j) {
      OverlappedReadSubRequest& sub = e.pSubRequests[j];
      if (sub.State == OSCLTPLN_OVR_PENDING) {
        OSCLTPLN_TRACE_SUB_REQUEST(log, s, i, j, OSCLTPLN_OVR_PENDING, OSCLTPLN_OVR_COMPLETED, OSCLT_LOG_LEVEL_ERROR);
        sub.State = OSCLTPLN_OVR_COMPLETED;
        sub.StatusCode = status;
        // The time spent waiting in the queue is not added to any total for such a piece; the
        // completion phase simply starts now.
        sub.PhaseStartMicroseconds = osCltPlnPrv_NowMicroseconds();
        osCltPlnPrv_UpdateOverlappedQueueDepth(s, -1, 0);
        // It will never be sent: count it as issued so that its request completes.
        ++e.IssuedSubRequestCount;
      } else if (sub.State == OSCLTPLN_OVR_RUNNING && highestState >= OSCLTPLN_OVR_RUNNING) {
        osCltPlnPrv_CompleteRunningSubRequest(log, s, i, j, status);
      }
    }
    // Called once after all pieces of the entry were handled, so the request goes through a single
    // transition. An error is logged and the loop goes on, so that one bad request does not keep
    // the others from being failed.
    const ErrorNum machine = osCltPlnPrv_OverlappedReadRequestStateMachine(log, s, i, mutexNotHeld);
    if (machine != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "State machine error %d failing pending request", machine);
  }
}

// Adds the session's figures to the caller's totals and starts the session again from zero. Sums
// are added and maxima are compared, so several pipelines can be folded into one result. Without
// an overlapped-read session only the pipeline count and the buffer size are recorded.
ErrorNum osCltPlnPrv_ResetOverlappedReadPipelineStatistics(ClientPipelineContextType* context,
                                                          ClientPipelineStatisticsType* session,
                                                          uint32_t pipelinesEnded) {
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(context);
  session->NumberOfHighBWReadOverlappedExtentPipelines += pipelinesEnded;
  session->LastHighBWReadOverlappedExtentDataBufferSize = context->DataBufferSize;
  if (!s) return OSCLT_ERR_SUCCESS;
  LogContextType* log = &context->LogContext;
  ErrorNum status = OSCLTPLN_LOCK_REQUEST_ARRAY(
      log, s, "Attempting to lock RequestArrayMutex %p for pipeline statistics reset",
      "Successfully locked RequestArrayMutex %p for pipeline statistics reset",
      "Failed to lock RequestArrayMutex %p for pipeline statistics reset, returnStatus=%d");
  if (status != OSCLT_ERR_SUCCESS) return status;
  ClientOverlappedReadStatisticsType& to = session->OverlappedReadStatistics;
  const ClientOverlappedReadStatisticsType& from = s->OverlappedReadStatistics;
  to.TotalRequestCount += from.TotalRequestCount;
  to.TotalSubRequestCount += from.TotalSubRequestCount;
  to.QueueDepthTimesMicroseconds += from.QueueDepthTimesMicroseconds;
  to.TotalPreQueueTimeMicroseconds += from.TotalPreQueueTimeMicroseconds;
  to.TotalQueuedTimeMicroseconds += from.TotalQueuedTimeMicroseconds;
  to.TotalServiceTimeMicroseconds += from.TotalServiceTimeMicroseconds;
  to.TotalCompletionTimeMicroseconds += from.TotalCompletionTimeMicroseconds;
  to.TotalCallbackTimeMicroseconds += from.TotalCallbackTimeMicroseconds;
  raise(to.MaximumQueueDepth, from.MaximumQueueDepth);
  raise(to.MaximumPreQueueTimeMicroseconds, from.MaximumPreQueueTimeMicroseconds);
  raise(to.MaximumQueuedTimeMicroseconds, from.MaximumQueuedTimeMicroseconds);
  raise(to.MaximumServiceTimeMicroseconds, from.MaximumServiceTimeMicroseconds);
  raise(to.MaximumCompletionTimeMicroseconds, from.MaximumCompletionTimeMicroseconds);
  raise(to.MaximumCallbackTimeMicroseconds, from.MaximumCallbackTimeMicroseconds);
  raise(to.MaximumLatencyMicroseconds, from.MaximumLatencyMicroseconds);
  // Copied now because from refers to the session's own statistics, which are cleared a few lines
  // below, while the value is needed after that.
  const uint64_t serviceTime = from.TotalServiceTimeMicroseconds;
  s->ReadStatistics.BytesReadFromPipeline += s->BytesProcessedByPipeline;
  s->ReadStatistics.TotalTimeInReadPipeline += s->RequestsOutstandingTime;
  s->ReadStatistics.TotalSrvCommsOperatonTime += s->RequestsInFlightTime;
  s->OverlappedReadStatistics = {};
  // Only finished spans are cleared. InFlightSince and OutstandingSince stay, so a span that is
  // open now is added in full when it closes, to the period after this reset.
  s->RequestsInFlightTime = s->RequestsOutstandingTime = s->BytesProcessedByPipeline = 0;
  // Taken as a copy so that the caller's totals can be written after the mutex is released.
  const OverlappedReadStatisticsSet read = s->ReadStatistics;
  s->ReadStatistics = {};
  status = OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s, "Attempting to unlock RequestArrayMutex %p in error handling",
                                         "Successfully unlocked RequestArrayMutex %p in error handling",
                                         "Failed to unlock RequestArrayMutex %p in error handling, callStatus=%d");
  if (status != OSCLT_ERR_SUCCESS) return status;
  session->LastHighBWReadOverlappedExtentMaximumRequestsInFlight = s->ServerSlotCount;
  // The array was sized as queued plus in-flight requests, so subtracting the slots gives back the
  // queue limit passed to the start.
  session->LastHighBWReadOverlappedExtentMaximumQueuedRequests = s->RequestArraySize - s->ServerSlotCount;
  session->HighBWOverlappedBytesRead += read.BytesReadFromPipeline;
  session->TotalReadOverlappedExtentTime += serviceTime;
  session->TotalReadOverlappedExtentInFlightTime += read.TotalSrvCommsOperatonTime;
  session->TotalTimeInHighBWReadOverlappedExtentPipeline += read.TotalTimeInReadPipeline;
  return OSCLT_ERR_SUCCESS;
}

// Builds the pipeline in the order context, session memory, mutex and conditions, session fields,
// threads. The handle is written only once both threads exist; on each failure after the first
// argument checks it is left null and what had been built is taken down again.
ErrorNum osCltPln_StartHighBWReadOverlappedExtentPipeline(
    LogContextType* pLogContext, CredentialsType* pClientCredentials, SessionOptionsType* pSessionOptions,
    ClientTeamingDataContextType* pTeamingDataContext, const StorageModeType* pStorageMode, uint32_t dataBufferSize,
    uint32_t maximumQueuedRequests, uint32_t maximumRequestsInFlight, uint32_t threadCount,
    pthread_mutex_t* pLibraryEntryMutex, ClientPipelineContextType** ppPipeline) {
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!pLibraryEntryMutex) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The library entry mutex is null.");
  }
  *ppPipeline = nullptr;
  // The agreed values come from the seek, which refuses anything outside these.
  if (dataBufferSize == 0 || maximumRequestsInFlight == 0 ||
      maximumRequestsInFlight > OSCLTPLN_OVERLAPPED_MAX_REQUESTS_IN_FLIGHT ||
      maximumQueuedRequests > OSCLTPLN_OVERLAPPED_MAX_QUEUED_REQUESTS)
    OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR,
                  "Invalid overlapped read dimensions: buffer %u, queued %u, in flight %u.", dataBufferSize,
                  maximumQueuedRequests, maximumRequestsInFlight);
  ClientPipelineContextType* context = nullptr;
  if ((status = osCltPlnPrv_CreateContext(pLogContext, "PORE", &context))) return status;
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_START_HIGH_BW_READ_OVERLAPPED_EXTENT);
  OSCLT_LOG_DEBUG(log, "dataBufferSize: %u", dataBufferSize);
  OSCLT_LOG_DEBUG(log, "maximumQueuedRequests: %u", maximumQueuedRequests);
  OSCLT_LOG_DEBUG(log, "maximumRequestsInFlight: %u", maximumRequestsInFlight);
  OSCLT_LOG_DEBUG(log, "threadCount: %u", threadCount);
  rDbgPrv_LogClientTeamingDataContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                          pTeamingDataContext);
  if ((status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions,
                                                      pTeamingDataContext, pStorageMode, threadCount, dataBufferSize,
                                                      0, context))) {
    osCltPlnPrv_FreeContext(&context);
    return status;
  }
  using Session = HighBWReadOverlappedExtentSessionType;
  auto* s = static_cast<Session*>(std::calloc(1, sizeof(Session)));
  // Added in 64 bits so that a data buffer size near the 32-bit limit does not wrap to a small
  // allocation. A total that does not fit BufferSize gives a null buffer and ends as an allocation
  // failure.
  const uint64_t bufferSize = uint64_t{dataBufferSize} + OSCLTPLN_OVERLAPPED_BUFFER_SLACK;
  // One entry for each request that may be queued plus one for each that may be in flight, for
  // example 32 + 8 = 40. The limits checked above bound the sum, and at least one in-flight
  // request means the array is not empty.
  const uint32_t arraySize = maximumQueuedRequests + maximumRequestsInFlight;
  if (s) {
    s->Buffer.pBufferLocation = bufferSize <= UINT32_MAX ? std::malloc(bufferSize) : nullptr;
    s->Buffer.BufferSize = static_cast<uint32_t>(bufferSize);
    s->pRequestArray =
        static_cast<OverlappedReadRequestEntry*>(std::calloc(arraySize, sizeof(OverlappedReadRequestEntry)));
  }
  if (!s || !s->Buffer.pBufferLocation || !s->pRequestArray) {
    freeSession(s);
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes of memory.",
                   static_cast<unsigned long>(bufferSize + uint64_t{arraySize} * sizeof(OverlappedReadRequestEntry)));
    osCltPlnPrv_FreeContext(&context);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  s->pLibraryEntryMutex = pLibraryEntryMutex;
  s->ServerSlotCount = maximumRequestsInFlight;
  // A set bit is a slot that may not be used. With 4 slots bits 0 to 3 are clear and free, and
  // bits 4 to 63 are set for good. With 64 slots everything is free; this case is separate because
  // shifting a 64-bit value by 64 is undefined.
  s->ServerSlotBitMask = maximumRequestsInFlight == 64 ? 0 : ~uint64_t{0} << maximumRequestsInFlight;
  s->RequestArraySize = arraySize;
  // Runs from the last entry to the first, so the finished list starts at entry 0 and goes up
  // through the array.
  for (uint32_t i = arraySize; i-- > 0;) {
    s->pRequestArray[i].pNextFree = s->pFreeList;
    s->pFreeList = &s->pRequestArray[i];
  }
  s->QueueDepthChangedAt = osCltPlnPrv_NowMicroseconds();
  osCltThr_InitMutex(log, &s->RequestArrayMutex);
  osCltThr_InitConditionVariable(log, &s->RequestArrayCondition);
  osCltThr_InitConditionVariable(log, &s->ActiveThreadsCondition);
  // Session and mode have to be in place before the threads are created, since the context is all
  // that they are given.
  context->pHighBandwidthReadOverlappedExtentSession = s;
  context->PipelineMode = kMode;

  status = osCltThr_CreateThread(log, &s->TxThread, 65536, osCltPlnPrv_HighBWOverlappedReadTxThread, context);
  if (status == OSCLT_ERR_SUCCESS) {
    status = osCltThr_CreateThread(log, &s->RxThread, 0, osCltPlnPrv_HighBWOverlappedReadRxThread, context);
    if (status != OSCLT_ERR_SUCCESS) {
      // The transmit thread is already running and uses the session, so it must be told to stop
      // and joined before anything is freed. All end flags and the error flag are set together
      // under the mutex, and the broadcast wakes it if it is waiting.
      OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
      s->EndPipelineNoNewRequests = s->EndPipelineAllRequestsSent = s->EndPipelineAllResponsesReceived = true;
      s->InErrorState = true;
      osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
      OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
      osCltThr_JoinThread(log, s->TxThread);
    }
  }
  // status already holds the thread error, so a failure while destroying the conditions or the
  // mutex is logged but does not replace it.
  if (status != OSCLT_ERR_SUCCESS) {
    destroyCondition(log, &s->ActiveThreadsCondition, &status);
    destroyCondition(log, &s->RequestArrayCondition, &status);
    destroyMutex(log, &s->RequestArrayMutex, &status);
    freeSession(s);
    OSCLT_LOG_GOTO(log, status);
    osCltPlnPrv_FreeContext(&context);
    return status;
  }
  *ppPipeline = context;
  const uint64_t took = osCltPlnPrv_NowMicroseconds() - started;
  // The threads are running by now, so the statistics may no longer be written without the mutex.
  OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  s->ReadStatistics.TotalTimeInReadPipeline += took;
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_START_HIGH_BW_READ_OVERLAPPED_EXTENT, took);
  return OSCLT_ERR_SUCCESS;
}

namespace {

// The common submission path: on return the library entry mutex is released
// when *pLibraryHeld was cleared.
ErrorNum submit(ClientPipelineContextType* context, const ReadOverlappedExtentRequest* request, bool* pLibraryHeld) {
  // Cuts the request into pieces no larger than the data buffer, waits for a free entry and queues
  // it. Any failure is returned before the entry is filled in, so a failed submit means that no
  // callback and no event will follow.
  LogContextType* log = &context->LogContext;
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(context);
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  const uint64_t size = request->ObjectKeyExtent.ObjectExtent.Size;
  if (size > request->RequestedData.BufferSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INVALID_BUFFER_SIZE, "Read extent size (%" PRIu64 ") larger than supplied buffer (%u)",
                  size, request->RequestedData.BufferSize);
  if (size != 0 && !request->RequestedData.pBufferLocation)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data buffer to read into is not a valid buffer.");
  if (request->ObjectKeyExtent.ObjectKey.StringSize > sizeof request->ObjectKeyExtent.ObjectKey.String)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "The given object key extent is not valid.");
  const uint64_t d = context->DataBufferSize;
  // Rounds up: with a data buffer of 4, a size of 10 gives (10 + 3) / 4 = 3 pieces and a size of 4
  // gives 1. A size of 0 still makes one empty piece, so that the request is sent and completes
  // like the others.
  const uint64_t pieces = size <= d ? 1 : (size + d - 1) / d;
  OverlappedReadSubRequest* array = nullptr;
  if (pieces > 1) {
    // Allocated before RequestArrayMutex is taken, which keeps the allocation out of the locked
    // section. The price is that each failure between here and the hand-over to the entry has to
    // free the array.
    array = static_cast<OverlappedReadSubRequest*>(std::calloc(pieces, sizeof(OverlappedReadSubRequest)));
    if (!array)
      OSCLTPLN_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate memory for %" PRIu64 " sub-requests",
                    pieces);
  }
  // Locks are taken in the order library entry mutex, then RequestArrayMutex. The second is
  // acquired before the first is released, so there is no moment at which the call holds neither.
  // Nothing in this code asks for the library entry mutex while holding RequestArrayMutex; doing
  // so could deadlock with this path.
  ErrorNum status = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  if (status != OSCLT_ERR_SUCCESS) {
    std::free(array);
    return status;
  }
  if (*pLibraryHeld) {
    // A mutex that would not be released is still held: the flag says so.
    status = unlockLibraryEntry(log, s->pLibraryEntryMutex, "Attempting to unlock library entry mutex %p");
    *pLibraryHeld = status != OSCLT_ERR_SUCCESS;
  }
  if (status != OSCLT_ERR_SUCCESS) {
    // Logged where the unlock failed.
  } else if (s->InErrorState) {
    status = OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE;
    OSCLT_LOG_FAIL(log, status, "Data session in error state");
  } else if (s->EndPipelineNoNewRequests) {
    status = OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE;
    OSCLT_LOG_FAIL(log, status, "Pipeline ended, no further requests may be submitted");
  }
  // This wait is what limits the queue: a submitter sleeps until a request is delivered or
  // collected. The library entry mutex has been released, so get-event can come in and free an
  // entry meanwhile. The end flag also breaks the wait, as otherwise a submitter could sleep
  // through the end.
  while (status == OSCLT_ERR_SUCCESS && !s->pFreeList && !s->EndPipelineNoNewRequests) {
    OSCLT_LOG_DEBUG(log, "Waiting on condition %p for (pFreeList = %p) != NULL",
                    static_cast<void*>(&s->RequestArrayCondition), static_cast<void*>(s->pFreeList));
    status = osCltThr_WaitConditionVariable(log, &s->RequestArrayCondition, &s->RequestArrayMutex);
  }
  if (status == OSCLT_ERR_SUCCESS && !s->pFreeList) {
    status = OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE;
    OSCLT_LOG_FAIL(log, status, "Pipeline ended before request was submitted");
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
    std::free(array);
    return status;
  }
  // Taken off the list before the clearing below, which would wipe pNextFree.
  OverlappedReadRequestEntry* e = s->pFreeList;
  s->pFreeList = e->pNextFree;
  // Removes what the previous request left behind, such as the issued count, which is not reset
  // when an entry is freed.
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  const uint64_t now = osCltPlnPrv_NowMicroseconds();
  const uint64_t preQueue = now - started;
  e->SubRequestCount = static_cast<uint32_t>(pieces);
  // The entry owns the array from here on, and freeing the entry releases it.
  e->pSubRequests = array ? array : &e->InlineSubRequest;
  for (uint64_t k = 0; k < pieces; ++k) {
    OverlappedReadSubRequest& sub = e->pSubRequests[k];
    const uint64_t offset = k * d;
    // With a size of 10 and a data buffer of 4 the offsets are 0, 4 and 8 and the lengths 4, 4 and
    // 2. Together the pieces cover the extent without gap or overlap, which the size check in the
    // state machine relies on.
    const uint64_t length = pieces == 1 ? size : std::min(d, size - offset);
    sub.ObjectKeyExtent = request->ObjectKeyExtent;
    sub.ObjectKeyExtent.ObjectExtent.Offset += offset;
    sub.ObjectKeyExtent.ObjectExtent.Size = length;
    // A single piece is given the caller's whole buffer, which may be larger than the extent. With
    // several pieces each one is limited to its own length, because the next piece writes directly
    // behind it.
    sub.UserBuffer.BufferSize = pieces == 1 ? request->RequestedData.BufferSize : static_cast<uint32_t>(length);
    sub.UserBuffer.pBufferLocation =
        request->RequestedData.pBufferLocation
            ? static_cast<uint8_t*>(request->RequestedData.pBufferLocation) + offset
            : nullptr;
    sub.StatusCode = OSCLTPLN_OVR_STATUS_UNKNOWN;
    sub.SlotNumber = UINT32_MAX;
    // Starts with the time from entering submit until the entry was obtained, including any wait
    // for a free one, so that the final latency covers the whole request.
    sub.LatencyMicroseconds = preQueue;
    sub.PhaseStartMicroseconds = now;
    sub.State = OSCLTPLN_OVR_PENDING;
    OSCLTPLN_TRACE_SUB_REQUEST(log, s, static_cast<uint32_t>(e - s->pRequestArray), static_cast<uint32_t>(k),
                               OSCLTPLN_OVR_UNCONFIGURED, OSCLTPLN_OVR_PENDING, OSCLT_LOG_LEVEL_DEBUG);
  }
  // The request structure is copied, so the caller may discard its own. The data buffer it points
  // to is not copied and must stay valid until the request has completed.
  e->Response.Request = *request;
  e->Response.Status = OSCLTPLN_OVR_STATUS_UNKNOWN;
  e->State = OSCLTPLN_OVR_PENDING;
  osCltPlnPrv_UpdateOverlappedQueueDepth(s, static_cast<int64_t>(pieces), 0);
  // Sent while the mutex is still held, so a woken thread sees the entry and the counts complete.
  osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  ClientOverlappedReadStatisticsType& st = s->OverlappedReadStatistics;
  st.TotalRequestCount += 1;
  st.TotalSubRequestCount += pieces;
  st.TotalPreQueueTimeMicroseconds += preQueue;
  raise(st.MaximumPreQueueTimeMicroseconds, preQueue);
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  return OSCLT_ERR_SUCCESS;
}

// Links a blocking read with its completion callback. It lives on the stack of the reading thread,
// which therefore may not return after a successful submit until the callback has run.
struct BlockingReadWaiter {
  LogContextType* pLogContext;
  pthread_mutex_t Mutex;
  pthread_cond_t Condition;
  // Also serves as the wait test: the unknown status means that the callback has not run yet.
  int32_t Status;
  uint32_t BytesRead;
};

// Runs on the thread that completes the request and copies the result into the waiter. The event
// belongs to an entry that is freed right after the callback, so nothing may keep a pointer to it.
int32_t blockingReadCallback(ReadOverlappedExtentCompletionEvent* event) {
  auto* waiter = static_cast<BlockingReadWaiter*>(event->Request.pUserContext);
  const ErrorNum locked = osCltThr_LockMutex(waiter->pLogContext, &waiter->Mutex);
  if (locked != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_ERROR(waiter->pLogContext, "Failed to lock callback mutex %p, callStatus=%d",
                    static_cast<void*>(&waiter->Mutex), locked);
  waiter->BytesRead = event->Request.RequestedData.BufferSize;
  waiter->Status = event->Status;
  // Signalled before the mutex is released. The reader destroys the waiter as soon as it sees the
  // new status, and it cannot get that far until this mutex is free; a signal after the unlock
  // could reach a condition that no longer exists.
  const ErrorNum signalled = osCltThr_SignalConditionVariable(waiter->pLogContext, &waiter->Condition);
  if (signalled != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_ERROR(waiter->pLogContext,
                    "Failed to signal synchronous overlapped read completed condition, callStatus=%d", signalled);
  if (locked == OSCLT_ERR_SUCCESS) osCltThr_UnlockMutex(waiter->pLogContext, &waiter->Mutex);
  return 0;
}

}  // namespace

ErrorNum osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(
    ClientPipelineContextType* pContext, const ReadOverlappedExtentRequest* pRequest) {
  ErrorNum status = checkPipeline(pContext, __func__, __LINE__);
  if (status != OSCLT_ERR_SUCCESS) return status;
  LogContextType* log = &pContext->LogContext;
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(pContext);
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_READ_OVERLAPPED_SUBMIT);
  ActiveCall call(s, log);
  if (!pRequest) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pRequest is NULL");
  // Submit clears the flag when it has released the library entry mutex; the destructor of call
  // then takes it back on return.
  status = submit(pContext, pRequest, call.heldFlag());
  if (status != OSCLT_ERR_SUCCESS) {
    call.failing();
    OSCLTPLN_FAIL(log, status, "Failed to submit read request.");
  }
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_READ_OVERLAPPED_SUBMIT, osCltPlnPrv_NowMicroseconds() - started);
  return OSCLT_ERR_SUCCESS;
}

// Waits up to the timeout for a completed request that has no callback, copies its event out and
// frees the entry. A timeout of 0 looks once and does not wait. The return value tells whether an
// event was handed out; whether the read itself worked is in the event's Status.
ErrorNum osCltPln_ReadOverlappedExtentAsyncGetEventFromHighBWReadOverlappedExtentPipeline(
    ClientPipelineContextType* pContext, ReadOverlappedExtentCompletionEvent* pCompletionEvent,
    uint64_t timeoutMicroseconds) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (!pCompletionEvent) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given object key extent is not valid.");
  ErrorNum status = checkPipeline(pContext, __func__, __LINE__);
  if (status != OSCLT_ERR_SUCCESS) return status;
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(pContext);
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_READ_OVERLAPPED_GET_EVENT);
  ActiveCall call(s, log);
  // Released before waiting so that other threads can submit meanwhile. If the unlock fails the
  // flag stays set and the destructor does not try to lock a mutex this thread still holds.
  if ((status = unlockLibraryEntry(log, s->pLibraryEntryMutex, "Attempting to unlock library entry mutex %p")))
    return status;
  call.released();
  if ((status = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s))) {
    call.failing();
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  uint64_t remaining = timeoutMicroseconds;
  bool timedOut = false;
  // Completed events come first: even after the end has begun, a non-zero count skips the wait and
  // the event is handed out.
  while (!s->EndPipelineAllResponsesReceived && s->CompletedRequestCount == 0 && !timedOut) {
    OSCLT_LOG_DEBUG(log, "Waiting on condition %p for (CompletedRequestCount = %u) > 0, timeout %" PRIu64 " us",
                    static_cast<void*>(&s->RequestArrayCondition), s->CompletedRequestCount, remaining);
    const uint64_t waitStarted = osCltPlnPrv_NowMicroseconds();
    const ErrorNum waited =
        remaining == 0 ? OSCLTPLN_OVR_STATUS_UNKNOWN
                       : osCltThr_TimedWaitConditionVariable(log, &s->RequestArrayCondition, &s->RequestArrayMutex,
                                                             remaining);
    const uint64_t waitedFor = osCltPlnPrv_NowMicroseconds() - waitStarted;
    if (waited != OSCLT_ERR_SUCCESS && waited != OSCLTPLN_OVR_STATUS_UNKNOWN) {
      status = waited;
      break;
    }
    // A wake-up does not mean there is an event, as the condition is shared. With a timeout of
    // 1000 us, waking after 300 us with nothing to collect leaves 700 us for the next wait. An
    // event that arrives just as the time runs out still counts, because the count is read again
    // here.
    if (waited == OSCLTPLN_OVR_STATUS_UNKNOWN || waitedFor >= remaining) {
      timedOut = s->CompletedRequestCount == 0;
      if (timedOut)
        OSCLT_LOG_DEBUG(log, "Condition %p wait timed out", static_cast<void*>(&s->RequestArrayCondition));
    }
    remaining -= std::min(remaining, waitedFor);
  }
  if (status == OSCLT_ERR_SUCCESS && s->CompletedRequestCount == 0) {
    // Nothing to hand out: soft when more may come, final when none will.
    status = s->EndPipelineAllResponsesReceived ? OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_ABORTED
                                                : OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_TIMEOUT;
  }
  if (status == OSCLT_ERR_SUCCESS) {
    // Stands if the scan finds no entry to hand out although the count says there is one, or if it
    // meets one that belongs to a callback.
    status = OSCLT_ERR_INTERNAL_ERROR;
    for (uint32_t k = 0; k < s->RequestArraySize; ++k) {
      // Starts where the last event was found and wraps around: with 4 entries and NextEventIndex
      // 2 the order is 2, 3, 0, 1. Events are thus handed out by position in the array, not by
      // time of completion.
      const uint32_t i = (s->NextEventIndex + k) % s->RequestArraySize;
      OverlappedReadRequestEntry& e = s->pRequestArray[i];
      if (e.State != OSCLTPLN_OVR_COMPLETED || e.Delivering) continue;
      if (e.Response.Request.fCompletionCallback) {
        OSCLT_LOG_ERROR(log, "Callback request seen by GetEvent");
        break;
      }
      *pCompletionEvent = e.Response;
      osCltPlnPrv_FreeCompletedOverlappedReadRequest(log, s, i, true);
      s->NextEventIndex = i;
      // The freed entry may be what a submitter is waiting for.
      osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
      status = OSCLT_ERR_SUCCESS;
      break;
    }
  }
  osCltPlnPrv_KeepFirst(&status, OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s));
  if (status != OSCLT_ERR_SUCCESS) {
    call.failing();
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // Taken back before the call time is recorded and only after RequestArrayMutex was released,
  // which keeps to the lock order.
  call.relock();
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_READ_OVERLAPPED_GET_EVENT, osCltPlnPrv_NowMicroseconds() - started);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "[OUT] pCompletionEvent->Status = %s (%d), pCompletionEvent->Request:",
                    osClt_ErrorNumToString(pCompletionEvent->Status), pCompletionEvent->Status);
    rDbgPrv_LogReadOverlappedExtentRequest(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                           &pCompletionEvent->Request);
  }
  return OSCLT_ERR_SUCCESS;
}

// A submit with a callback followed by a wait. The library entry mutex is released inside submit,
// so other calls can run during the wait. Partial data is returned as a status of its own, with
// the number of bytes in BufferSize.
ErrorNum osCltPln_ReadOverlappedExtentFromHighBWReadOverlappedExtentPipeline(ClientPipelineContextType* pContext,
                                                                            const ObjectKeyExtent* pObjectKeyExtent,
                                                                            BufferType* pRequestedData) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (!pObjectKeyExtent)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given object key extent is not valid.");
  if (!pRequestedData || (!pRequestedData->pBufferLocation && pObjectKeyExtent->ObjectExtent.Size != 0))
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data buffer to read into is not a valid buffer.");
  ErrorNum status = checkPipeline(pContext, __func__, __LINE__);
  if (status != OSCLT_ERR_SUCCESS) return status;
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(pContext);
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_READ_OVERLAPPED_BLOCKING);
  ActiveCall call(s, log);
  BlockingReadWaiter waiter{};
  waiter.pLogContext = log;
  waiter.Status = OSCLTPLN_OVR_STATUS_UNKNOWN;
  if ((status = osCltThr_InitMutex(log, &waiter.Mutex)))
    OSCLTPLN_FAIL(log, status, "Failed to initialise callback mutex.");
  osCltThr_InitConditionVariable(log, &waiter.Condition);
  ReadOverlappedExtentRequest request{};
  request.pUserContext = &waiter;
  request.ObjectKeyExtent = *pObjectKeyExtent;
  request.RequestedData = *pRequestedData;
  request.fCompletionCallback = blockingReadCallback;
  // Held from before the submit until the wait, so a callback that comes at once has to wait until
  // this thread sleeps on the condition. Submit takes RequestArrayMutex under this mutex, which is
  // why the callback has to run with RequestArrayMutex released.
  osCltThr_LockMutex(log, &waiter.Mutex);
  status = submit(pContext, &request, call.heldFlag());
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "Failed to submit read request.");
  } else {
    // Checked in a loop because a condition wait may return without a signal.
    while (waiter.Status == OSCLTPLN_OVR_STATUS_UNKNOWN) {
      OSCLT_LOG_DEBUG(log, "Waiting on condition %p for (Status = %d) != %d", static_cast<void*>(&waiter.Condition),
                      waiter.Status, OSCLTPLN_OVR_STATUS_UNKNOWN);
      osCltThr_WaitConditionVariable(log, &waiter.Condition, &waiter.Mutex);
    }
    status = waiter.Status;
    if (status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) {
      // The caller's buffer size becomes the bytes read: a buffer of 100 for an extent of 60 comes
      // back as 60. On other errors it keeps its old value.
      pRequestedData->BufferSize = waiter.BytesRead;
    } else {
      OSCLT_LOG_ERROR(log, "Failed to read the data.");
    }
  }
  ErrorNum cleanup = OSCLT_ERR_SUCCESS;
  // Safe to take down at this point: either the submit failed and no callback will come, or the
  // callback has stored its status and released the mutex.
  destroyCondition(log, &waiter.Condition, &cleanup);
  osCltThr_UnlockMutex(log, &waiter.Mutex);
  destroyMutex(log, &waiter.Mutex, &cleanup);
  // The read's own failure comes first; a clean read reports the clean-up's.
  if (status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) {
    if (cleanup != OSCLT_ERR_SUCCESS) status = cleanup;
  }
  if (status != OSCLT_ERR_SUCCESS && status != OSCLT_ERR_PARTIAL_DATA) {
    call.failing();
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_READ_OVERLAPPED_BLOCKING, osCltPlnPrv_NowMicroseconds() - started);
  return status;
}

// Waits until no piece is pending or running. Requests that are complete but whose events were not
// collected do not hold it up, so it can return while get-event still has events to hand out.
ErrorNum osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(ClientPipelineContextType* pContext) {
  ErrorNum status = checkPipeline(pContext, __func__, __LINE__);
  if (status != OSCLT_ERR_SUCCESS) return status;
  LogContextType* log = &pContext->LogContext;
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(pContext);
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_READ_OVERLAPPED_FLUSH);
  ActiveCall call(s, log);
  OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  // The counts cover the whole pipeline, so pieces queued by a submitter during the wait are
  // waited for as well.
  while (status == OSCLT_ERR_SUCCESS && s->PendingSubRequestCount + s->RunningSubRequestCount != 0) {
    OSCLT_LOG_DEBUG(log,
                    "Waiting on condition %p for ((PendingSubRequestCount = %u) + (RunningSubRequestCount = %u)) == 0",
                    static_cast<void*>(&s->RequestArrayCondition), s->PendingSubRequestCount,
                    s->RunningSubRequestCount);
    status = osCltThr_WaitConditionVariable(log, &s->RequestArrayCondition, &s->RequestArrayMutex);
  }
  const uint64_t took = osCltPlnPrv_NowMicroseconds() - started;
  s->ReadStatistics.TotalTimeInReadPipeline += took;
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_READ_OVERLAPPED_FLUSH, took);
  return status;
}

bool osCltPln_IsOverlappedPipelineInErrorState(ClientPipelineContextType* pContext) {
  // A null context, another mode or a missing session is reported as an error state, so a caller
  // that tests this before using the pipeline is turned away in these cases too.
  if (!pContext || pContext->PipelineMode != kMode || !osCltPlnPrv_OverlappedSession(pContext)) return true;
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(pContext);
  OSCLTPLN_LOCK_REQUEST_ARRAY(&pContext->LogContext, s);
  const bool inError = s->InErrorState;
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(&pContext->LogContext, s);
  return inError;
}

// Stops new requests, lets the threads finish, drops events nobody fetched, waits for calls still
// inside and then frees everything. Once past the refusals the pipeline is gone whatever the
// result: the returned status is the first failure met on the way, and the handle is null.
ErrorNum osCltPln_EndHighBWReadOverlappedExtentPipeline(ClientPipelineContextType** ppPipeline,
                                                        ClientPipelineStatisticsType* pClientPipelineStatistics,
                                                        PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  if (!ppPipeline) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The pipeline handle pointer is null.");
  ClientPipelineContextType* context = *ppPipeline;
  if (!context) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &context->LogContext;
  // The refusals leave the pipeline alone: only the handle is cleared.
  ErrorNum refusal = OSCLT_ERR_SUCCESS;
  if (!pClientPipelineStatistics) {
    refusal = OSCLT_CLTERR_NULL_PARAMETER;
    OSCLT_LOG_FAIL(log, refusal, "The given clientPipelineStatistics pointer is null.");
  } else if (!pPipelineAPICallMetrics) {
    refusal = OSCLT_CLTERR_NULL_PARAMETER;
    OSCLT_LOG_FAIL(log, refusal, "The given pipelineAPICallMetrics pointer is null.");
  } else if (context->PipelineMode != kMode || !osCltPlnPrv_OverlappedSession(context)) {
    refusal = OSCLT_ERR_INTERNAL_ERROR;
    OSCLT_LOG_FAIL(log, refusal, "The pipeline is in the wrong mode (%u / %u).", context->PipelineMode, kMode);
  }
  if (refusal != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return refusal;
  }
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(context);
  const uint64_t started = osCltPlnPrv_NowMicroseconds();
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_END_HIGH_BW_READ_OVERLAPPED_EXTENT);
  OSCLTPLN_LOCK_REQUEST_ARRAY(log, s, "Attempting to lock RequestArrayMutex %p for pipeline end");
  // Set under the mutex so that a thread that has just tested the flag and is about to wait does
  // not miss the broadcast.
  s->EndPipelineNoNewRequests = true;
  osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  // The threads drain the queue: every pending piece is still sent and every
  // reply read; the callbacks of drained requests run as usual.
  osCltThr_JoinThread(log, s->TxThread);
  osCltThr_JoinThread(log, s->RxThread);
  const uint64_t drained = osCltPlnPrv_NowMicroseconds();

  // Every request has completed now. Events nobody collected are dropped
  // (and counted): waiting for a collector that may never come would hang.
  ErrorNum status =
      unlockLibraryEntry(log, s->pLibraryEntryMutex, "Attempting to unlock pLibraryEntryMutex %p to let GetEvent calls in");
  // When the unlock failed this thread still owns the mutex. Locking it again would block on
  // itself, so the later lock is skipped and treated as held.
  const bool libraryReleased = status == OSCLT_ERR_SUCCESS;
  OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  // Runs after both threads have been joined. A get-event call may still collect events before
  // this section gets the mutex; the count tells how many are left and stops the scan early.
  for (uint32_t i = 0; i < s->RequestArraySize && s->CompletedRequestCount > 0; ++i) {
    if (s->pRequestArray[i].State != OSCLTPLN_OVR_COMPLETED) continue;
    osCltPlnPrv_FreeCompletedOverlappedReadRequest(log, s, i, true);
    ++s->DroppedCompletionEvents;
  }
  if (s->DroppedCompletionEvents)
    OSCLT_LOG_ERROR(log, "Dropped %" PRIu64 " uncollected completion events", s->DroppedCompletionEvents);
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  const ErrorNum held =
      libraryReleased ? relockLibraryEntry(log, s->pLibraryEntryMutex,
                                           "Attempting to lock pLibraryEntryMutex %p for active threads check")
                      : OSCLT_ERR_SUCCESS;
  osCltPlnPrv_KeepFirst(&status, held);
  // Calls still inside need the library entry mutex to leave, and this wait releases it while
  // sleeping. It is skipped when the mutex could not be taken, since waiting on a condition
  // requires holding it. Freeing the session earlier would pull it away from the destructor of an
  // ActiveCall.
  ErrorNum waited = OSCLT_ERR_SUCCESS;
  while (held == OSCLT_ERR_SUCCESS && s->ActiveThreads != 0 && waited == OSCLT_ERR_SUCCESS)
    waited = osCltThr_WaitConditionVariable(log, &s->ActiveThreadsCondition, s->pLibraryEntryMutex);
  osCltPlnPrv_KeepFirst(&status, waited);

  OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  s->ReadStatistics.TotalTimeInReadPipeline += osCltPlnPrv_NowMicroseconds() - drained;
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_END_HIGH_BW_READ_OVERLAPPED_EXTENT,
                          osCltPlnPrv_NowMicroseconds() - started);
  // Has to come before the session is freed, because the figures are stored there. A failure is
  // logged and remembered, but the clean-up goes on.
  const ErrorNum folded =
      osCltPln_ResetPipelineStatistics(context, 1, nullptr, pClientPipelineStatistics, pPipelineAPICallMetrics);
  if (folded != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Failed to update pipeline statistics, error %d.", folded);
  osCltPlnPrv_KeepFirst(&status, folded);
  destroyCondition(log, &s->RequestArrayCondition, &status);
  destroyCondition(log, &s->ActiveThreadsCondition, &status);
  destroyMutex(log, &s->RequestArrayMutex, &status);
  freeSession(s);
  // Cleared so that the context does not hold a pointer to freed memory when it is freed itself.
  context->pHighBandwidthReadOverlappedExtentSession = nullptr;
  osCltPlnPrv_FreeContext(&context);
  *ppPipeline = nullptr;
  return status;
}

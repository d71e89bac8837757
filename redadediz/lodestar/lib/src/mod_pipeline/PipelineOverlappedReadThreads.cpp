// The overlapped-read pipeline's transmit and receive threads. The transmit
// thread gives each pending piece a free server slot and sends it; the
// receive thread reads the replies in arrival order, matches each by slot
// before its payload is read, so that the payload lands in the caller's
// buffer as it comes off the socket, and completes the piece. Both hold
// RequestArrayMutex except around the network call.
#include <bit>
#include <cinttypes>
#include <cstring>

#include "mod_lib/ErrorRanking.h"
#include "mod_lib/Threads.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_pipeline/PipelineOverlappedReadPrivate.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

constexpr uint64_t kAllSlots = ~uint64_t{0};

void raise(uint64_t& maximum, uint64_t value) {
  if (value > maximum) maximum = value;
}

// A thread that lost the mutex takes it once more before it fails the
// requests; if that fails too it goes on without it, as it has no other way
// to hand the requests back.
void lockForCleanup(LogContextType* log, HighBWReadOverlappedExtentSessionType* s) {
  OSCLTPLN_LOCK_REQUEST_ARRAY(log, s, nullptr, nullptr,
                              "Failed to lock RequestArrayMutex %p in error handling, callStatus=%d");
}

// Sends piece j of request i; the mutex is held on entry and on exit.
ErrorNum sendSubRequest(ClientPipelineContextType* context, HighBWReadOverlappedExtentSessionType* s, uint32_t i,
                        uint32_t j) {
  LogContextType* log = &context->LogContext;
  OverlappedReadRequestEntry& e = s->pRequestArray[i];
  OverlappedReadSubRequest& sub = e.pSubRequests[j];
  const uint64_t free = ~s->ServerSlotBitMask;
  const uint32_t slot = free ? static_cast<uint32_t>(std::countr_zero(free)) : 64;
  if (s->ServerSlotCount == 0 || slot >= s->ServerSlotCount)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Slot in use bitmask is not all set, but no slot found");
  // Counted in flight before the piece is marked, so that a refusal leaves it pending.
  ErrorNum status = osCltTeamData_PreAsyncRequest(context->pTeamingDataContext);
  if (status != OSCLT_ERR_SUCCESS) return status;
  sub.SlotNumber = slot;
  s->ServerSlotBitMask |= uint64_t{1} << slot;
  uint64_t now = osCltPlnPrv_NowMicroseconds();
  sub.QueuedMicroseconds = now - sub.PhaseStartMicroseconds;
  sub.LatencyMicroseconds += sub.QueuedMicroseconds;
  OSCLTPLN_TRACE_SUB_REQUEST(log, s, i, j, OSCLTPLN_OVR_PENDING, OSCLTPLN_OVR_RUNNING, OSCLT_LOG_LEVEL_DEBUG);
  sub.State = OSCLTPLN_OVR_RUNNING;
  sub.InSend = true;
  ++s->SendingSubRequestCount;
  sub.PhaseStartMicroseconds = now;
  const ObjectKeyExtent extent = sub.ObjectKeyExtent;
  // A mutex that would not be released is still ours: the piece is not sent
  // but failed like a failed send, and the thread fails after it.
  ErrorNum mutexStatus = OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s, "Attempting to unlock RequestArrayMutex %p for sending",
                                                       nullptr,
                                                       "Failed to unlock RequestArrayMutex %p for sending, returnStatus=%d");
  ErrorNum sent = mutexStatus;
  if (mutexStatus == OSCLT_ERR_SUCCESS) {
    sent = osCltTeamData_ObjectReadOverlappedExtentBytesRequest(context->pTeamingDataContext,
                                                                context->pClientCredentials, &extent, slot);
    mutexStatus = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s, "Attempting to re-lock RequestArrayMutex %p after sending", nullptr,
                                              "Failed to re-lock RequestArrayMutex %p after sending, returnStatus=%d");
    if (mutexStatus != OSCLT_ERR_SUCCESS) lockForCleanup(log, s);
  }
  // A reply naming this piece's slot may be landing in the caller's buffer
  // right now: the piece is failed (and its buffer handed back) only after.
  while (sent != OSCLT_ERR_SUCCESS && sub.Receiving)
    if (osCltThr_WaitConditionVariable(log, &s->RequestArrayCondition, &s->RequestArrayMutex) != OSCLT_ERR_SUCCESS)
      break;
  ++e.IssuedSubRequestCount;
  --s->SendingSubRequestCount;
  sub.InSend = false;
  ClientOverlappedReadStatisticsType& st = s->OverlappedReadStatistics;
  st.TotalQueuedTimeMicroseconds += sub.QueuedMicroseconds;
  raise(st.MaximumQueuedTimeMicroseconds, sub.QueuedMicroseconds);
  if (sub.State != OSCLTPLN_OVR_RUNNING) {
    // Completed meanwhile (its reply overtook the send, or it was failed):
    // it never counted as running.
    osCltPlnPrv_UpdateOverlappedQueueDepth(s, -1, 0);
  } else {
    osCltPlnPrv_UpdateOverlappedQueueDepth(s, -1, +1);
    if (sent != OSCLT_ERR_SUCCESS) osCltPlnPrv_CompleteRunningSubRequest(log, s, i, j, sent);
  }
  osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  return mutexStatus;
}

ErrorNum txLoop(ClientPipelineContextType* context, HighBWReadOverlappedExtentSessionType* s) {
  LogContextType* log = &context->LogContext;
  uint32_t blocked = 0, start = 0;
  for (;;) {
    if (s->EndPipelineNoNewRequests && s->PendingSubRequestCount == 0) return OSCLT_ERR_SUCCESS;
    // Wait for something sendable and a free slot. Once the end is asked for,
    // the pending pieces still go out, so only a full slot mask holds us.
    while ((!s->EndPipelineNoNewRequests && s->PendingSubRequestCount <= blocked) ||
           (s->ServerSlotBitMask == kAllSlots && s->PendingSubRequestCount != 0)) {
      OSCLT_LOG_DEBUG(log,
                      "Waiting on condition %p for (PendingSubRequestCount = %u) > (blockedSubRequests = %u) && "
                      "(ServerSlotBitMask = 0x%" PRIx64 ") != 0x%" PRIx64,
                      static_cast<void*>(&s->RequestArrayCondition), s->PendingSubRequestCount, blocked,
                      s->ServerSlotBitMask, kAllSlots);
      const ErrorNum waited = osCltThr_WaitConditionVariable(log, &s->RequestArrayCondition, &s->RequestArrayMutex);
      if (waited != OSCLT_ERR_SUCCESS) return waited;
      osCltPlnPrv_LogOverlappedRequestArray(log, s);
      blocked = 0;
    }
    if (s->PendingSubRequestCount == 0) continue;
    // One pass: each pending request sends at most one piece, so the pieces
    // of a large request go out between those of others.
    blocked = 0;
    const uint32_t size = s->RequestArraySize;
    uint32_t next = start;
    for (uint32_t k = 0; k < size && s->PendingSubRequestCount > blocked && s->ServerSlotBitMask != kAllSlots; ++k) {
      const uint32_t i = (start + k) % size;
      OverlappedReadRequestEntry& e = s->pRequestArray[i];
      if (e.State != OSCLTPLN_OVR_PENDING) continue;
      uint32_t j = 0;
      while (j < e.SubRequestCount && e.pSubRequests[j].State != OSCLTPLN_OVR_PENDING) ++j;
      if (j == e.SubRequestCount) continue;
      const ErrorNum sent = sendSubRequest(context, s, i, j);
      if (sent != OSCLT_ERR_SUCCESS) return sent;
      for (uint32_t later = j + 1; later < e.SubRequestCount; ++later)
        if (e.pSubRequests[later].State == OSCLTPLN_OVR_PENDING) ++blocked;
      next = (i + 1) % size;
      const ErrorNum machine = osCltPlnPrv_OverlappedReadRequestStateMachine(log, s, i, false);
      if (machine != OSCLT_ERR_SUCCESS) return machine;
    }
    start = next;
  }
}

void* txThread(ClientPipelineContextType* context) {
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(context);
  LogContextType* log = &context->LogContext;
  ErrorNum status = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  if (status == OSCLT_ERR_SUCCESS) {
    status = txLoop(context, s);
  } else {
    lockForCleanup(log, s);
  }
  if (status != OSCLT_ERR_SUCCESS) {
    s->InErrorState = true;
    OSCLT_LOG_ERROR(log, "Tx thread error, failing all pending requests with %s", osClt_ErrorNumToString(status));
    osCltPlnPrv_FailAllOverlappedRequests(log, s, OSCLTPLN_OVR_PENDING, status, false);
  }
  s->EndPipelineNoNewRequests = true;
  s->EndPipelineAllRequestsSent = true;
  s->TxThreadStatus = status;
  OSCLT_LOG_DEBUG(log, "Broadcasting condition %p, EndPipelineNoNewRequests=true, EndPipelineAllRequestsSent=true",
                  static_cast<void*>(&s->RequestArrayCondition));
  const ErrorNum broadcast = osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  if (broadcast != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Failed to broadcast condition variable, callStatus=%d", broadcast);
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  return nullptr;
}

// The running piece that holds slot; false when none does.
bool findRunning(HighBWReadOverlappedExtentSessionType* s, uint32_t slot, uint32_t* pRequest, uint32_t* pSub) {
  const uint32_t running = s->SendingSubRequestCount + s->RunningSubRequestCount;
  uint32_t passed = 0;
  for (uint32_t i = 0; i < s->RequestArraySize; ++i) {
    const OverlappedReadRequestEntry& e = s->pRequestArray[i];
    if (e.State != OSCLTPLN_OVR_PENDING && e.State != OSCLTPLN_OVR_RUNNING) continue;
    if (passed >= running) return false;
    for (uint32_t j = 0; j < e.SubRequestCount; ++j) {
      if (e.pSubRequests[j].State != OSCLTPLN_OVR_RUNNING) continue;
      if (e.pSubRequests[j].SlotNumber == slot) {
        *pRequest = i;
        *pSub = j;
        return true;
      }
      ++passed;
    }
  }
  return false;
}

// Where a reply's payload goes, asked by the reply reader (mutex not held):
// the buffer of the running piece that holds slot, when the payload fits the
// piece and its buffer; else the pipeline's own buffer, and the checks after
// the read decide as before.
uint8_t* placeInPiece(void* pipeline, uint32_t slot, uint32_t payloadSize) {
  auto* context = static_cast<ClientPipelineContextType*>(pipeline);
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(context);
  LogContextType* log = &context->LogContext;
  uint8_t* placed = nullptr;
  if (OSCLTPLN_LOCK_REQUEST_ARRAY(log, s) != OSCLT_ERR_SUCCESS) return nullptr;
  uint32_t i = 0, j = 0;
  if (findRunning(s, slot, &i, &j)) {
    OverlappedReadSubRequest& sub = s->pRequestArray[i].pSubRequests[j];
    if (sub.UserBuffer.pBufferLocation && payloadSize <= sub.ObjectKeyExtent.ObjectExtent.Size &&
        payloadSize <= sub.UserBuffer.BufferSize) {
      sub.Receiving = true;
      s->pReceiving = &sub;
      placed = static_cast<uint8_t*>(sub.UserBuffer.pBufferLocation);
    }
  }
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
  return placed;
}

ErrorNum rxLoop(ClientPipelineContextType* context, HighBWReadOverlappedExtentSessionType* s) {
  LogContextType* log = &context->LogContext;
  uint32_t errors = 0;
  ErrorNum worst = OSCLT_ERR_SUCCESS;
  for (;;) {
    while (s->RunningSubRequestCount <= errors && !s->EndPipelineAllRequestsSent) {
      OSCLT_LOG_DEBUG(log, "Waiting on condition %p for (RunningSubRequestCount = %u) > 0",
                      static_cast<void*>(&s->RequestArrayCondition), s->RunningSubRequestCount);
      const ErrorNum waited = osCltThr_WaitConditionVariable(log, &s->RequestArrayCondition, &s->RequestArrayMutex);
      if (waited != OSCLT_ERR_SUCCESS) return waited;
      osCltPlnPrv_LogOverlappedRequestArray(log, s);
    }
    if (s->EndPipelineAllRequestsSent && s->RunningSubRequestCount <= errors) break;

    BufferType payload{context->DataBufferSize, s->Buffer.pBufferLocation};
    uint32_t slot = 0;
    int32_t soft = OSCLT_ERR_SUCCESS;
    ErrorNum mutexStatus = OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s);
    if (mutexStatus != OSCLT_ERR_SUCCESS) return mutexStatus;
    const ErrorNum read = osCltTeamData_ObjectReadOverlappedExtentBytesResponsePlaced(
        context->pTeamingDataContext, placeInPiece, context, &slot, &soft, &payload, s->Buffer.BufferSize);
    mutexStatus = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s, "Attempting to re-lock RequestArrayMutex %p after receiving",
                                              nullptr, "Failed to re-lock RequestArrayMutex %p, returnStatus=%d");
    if (mutexStatus != OSCLT_ERR_SUCCESS) {
      lockForCleanup(log, s);
      if (s->pReceiving) s->pReceiving->Receiving = false;
      s->pReceiving = nullptr;
      return mutexStatus;
    }
    if (s->pReceiving) {
      s->pReceiving->Receiving = false;
      s->pReceiving = nullptr;
      // A sender waiting to fail the piece goes on; after a good reply it
      // hears the broadcast that completes the piece.
      if (read != OSCLT_ERR_SUCCESS) osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
    }
    if (read != OSCLT_ERR_SUCCESS) {
      // Each hard error stands for one running piece whose reply is lost.
      OSCLT_LOG_ERROR(log, "Error frame received with error %d", read);
      if (errors == 0) {
        s->EndPipelineNoNewRequests = true;
        osCltPlnPrv_FailAllOverlappedRequests(log, s, OSCLTPLN_OVR_PENDING, read, false);
        OSCLT_LOG_DEBUG(log, "Broadcasting condition %p, failed all requests, EndPipelineNoNewRequests=true",
                        static_cast<void*>(&s->RequestArrayCondition));
        osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
      }
      if (osCltRelOps_IsGreaterErrorBadness(read, worst)) worst = read;
      ++errors;
      continue;
    }
    uint32_t i = 0, j = 0;
    if (!findRunning(s, slot, &i, &j)) {
      // The transport logs the slot and drops the connection.
      const ErrorNum reported = osCltTeamData_AsyncSlotNumberNotFound(context->pTeamingDataContext, slot);
      OSCLT_LOG_ERROR(log, "Reply for slot %u matches no running request, status %d", slot, reported);
      return reported != OSCLT_ERR_SUCCESS ? reported : OSCLT_ERR_INTERNAL_ERROR;
    }
    OverlappedReadSubRequest& sub = s->pRequestArray[i].pSubRequests[j];
    ErrorNum status = soft;
    if (status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) {
      const uint64_t asked = sub.ObjectKeyExtent.ObjectExtent.Size;
      if (payload.BufferSize > asked || payload.BufferSize > sub.UserBuffer.BufferSize) {
        // More than the piece asked for: nothing is copied past the caller's buffer.
        OSCLT_LOG_ERROR(log, "Reply for [%u.%u] carries %u bytes, %" PRIu64 " asked", i, j, payload.BufferSize, asked);
        status = OSCLT_ERR_INVALID_BUFFER_SIZE;
        sub.UserBuffer.BufferSize = 0;
      } else {
        // Placed in the caller's buffer as it was read, unless it could not be.
        if (payload.BufferSize && payload.pBufferLocation != sub.UserBuffer.pBufferLocation)
          std::memcpy(sub.UserBuffer.pBufferLocation, payload.pBufferLocation, payload.BufferSize);
        sub.UserBuffer.BufferSize = payload.BufferSize;
        s->BytesProcessedByPipeline += payload.BufferSize;
        // A short reply that claims success delivered only part of the piece.
        if (payload.BufferSize < asked) status = OSCLT_ERR_PARTIAL_DATA;
      }
    }
    osCltPlnPrv_CompleteRunningSubRequest(log, s, i, j, status);
    const ErrorNum machine = osCltPlnPrv_OverlappedReadRequestStateMachine(log, s, i, false);
    if (machine != OSCLT_ERR_SUCCESS) return machine;
    osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  }
  return errors && worst != OSCLT_ERR_SUCCESS ? worst : OSCLT_ERR_SUCCESS;
}

void* rxThread(ClientPipelineContextType* context) {
  HighBWReadOverlappedExtentSessionType* s = osCltPlnPrv_OverlappedSession(context);
  LogContextType* log = &context->LogContext;
  ErrorNum status = OSCLTPLN_LOCK_REQUEST_ARRAY(log, s);
  if (status == OSCLT_ERR_SUCCESS) {
    status = rxLoop(context, s);
  } else {
    lockForCleanup(log, s);
  }
  if (status != OSCLT_ERR_SUCCESS) {
    s->InErrorState = true;
    OSCLT_LOG_ERROR(log, "Rx thread error, failing all pending and running requests with %s",
                    osClt_ErrorNumToString(status));
    // Every failed request is delivered here once, through its callback or
    // as an event; pieces still in their send call finish with their sender.
    osCltPlnPrv_FailAllOverlappedRequests(log, s, OSCLTPLN_OVR_RUNNING, status, false);
    const ErrorNum broadcast = osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
    if (broadcast != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_ERROR(log, "Failed to broadcast request array update condition, error %d", broadcast);
  }
  s->EndPipelineNoNewRequests = s->EndPipelineAllRequestsSent = s->EndPipelineAllResponsesReceived = true;
  s->RxThreadStatus = status;
  OSCLT_LOG_DEBUG(log, "Broadcasting condition %p, EndPipeline*=true", static_cast<void*>(&s->RequestArrayCondition));
  osCltThr_BroadcastConditionVariable(log, &s->RequestArrayCondition);
  OSCLTPLN_UNLOCK_REQUEST_ARRAY(log, s, "Attempting to unlock RequestArrayMutex %p in error cleanup (Rx)");
  return nullptr;
}

}  // namespace

void* osCltPlnPrv_HighBWOverlappedReadTxThread(void* pipeline) {
  return pipeline ? txThread(static_cast<ClientPipelineContextType*>(pipeline)) : nullptr;
}

void* osCltPlnPrv_HighBWOverlappedReadRxThread(void* pipeline) {
  return pipeline ? rxThread(static_cast<ClientPipelineContextType*>(pipeline)) : nullptr;
}

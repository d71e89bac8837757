// Overlapped extent reads: the seek into the mode, blocking reads, submits
// and get-event. The overlapped-read pipeline does the work; its blocking
// calls release the session mutex while they wait.
#include "mod_data/DataOverlappedReads.h"

#include <cinttypes>
#include <cstring>

#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_lib/Validate.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_stats/ClientStats.h"

using osclt_data::DataCall;

namespace {

// Runs overlapped extent reads, either blocking or as a submit followed later by a get-event. The
// public functions set up a DataCall frame and hand over to a Locked function, which validates its
// input, raises an event on the session's state machine and then updates the throughput
// statistics. A seek comes first, since it starts the pipeline with the buffer size and queue
// limits that the reads use. Blocking reads and submits also advance NewDataSinceLastFlush, which
// can set off an implicit flush inside the call.
constexpr uint32_t kLowBWMode = toU32(DataSessionState::LowBWOverlappedReadExtent);
constexpr uint32_t kHighBWMode = toU32(DataSessionState::HighBWOverlappedReadExtent);

const char* yesNo(bool value) { return value ? "yes" : "no"; }

bool willLog(ClientDataSessionContextType* c, uint32_t level) { return osCltTbl_CheckWillLog(&c->LogContext, level); }

ErrorNum invalidContext() {
  OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
  return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
}

// Logs the code and hands it back, so a caller can log and return in one expression.
ErrorNum fail(ClientDataSessionContextType* c, ErrorNum code) {
  OSCLT_LOG_GOTO(&c->LogContext, code);
  return code;
}

ErrorNum addThroughput(ClientDataSessionContextType* c, const ClientThroughputStatistics& delta) {
  return osCltDataPrv_AddThroughputStatistics(c, delta);
}

ErrorNum raise(ClientDataSessionContextType* c, DataSessionEvent event, void* parameters) {
  return osCltDataPrv_ObjectDataSessionStateMachine(&c->LogContext, c, event, parameters);
}

// Counts moved bytes and runs the implicit flush when it is due.
ErrorNum countNewData(ClientDataSessionContextType* c, uint64_t bytes) {
  // The bytes are added before the test, so the call that reaches the frequency is the one that
  // flushes. With a frequency of 1000 and a count of 900, a read of 100 bytes triggers it.
  c->NewDataSinceLastFlush += bytes;
  if (willLog(c, OSCLT_LOG_LEVEL_DEBUG))
    OSCLT_LOG_DEBUG(&c->LogContext, "NewDataSinceLastFlush : %" PRIu64 ".", c->NewDataSinceLastFlush);
  if (!osCltDataPrv_ImplicitFlushDue(c)) return OSCLT_ERR_SUCCESS;
  const ErrorNum status = osCltDataPrv_ImplicitFlush(c, nullptr, nullptr);
  // A failed flush becomes the result of the read or submit that set it off, although the data has
  // moved or the request has been queued by then.
  return status == OSCLT_ERR_SUCCESS ? status : fail(c, status);
}

// The checks a blocking read and a submit share: a valid key (empty names the
// session's own object), a buffer, block alignment on fixed-block objects.
ErrorNum checkExtent(ClientDataSessionContextType* c, const ObjectKeyExtent& extent, const BufferType& buffer) {
  LogContextType* log = &c->LogContext;
  const KeyType& key = extent.ObjectKey;
  // The key comes first, so a request with both a bad key and a missing buffer reports the key.
  // The array size is passed along with StringSize, so the stated length can be held against the
  // real capacity.
  if (osCltVal_ValidateString(log, key.String, key.StringSize, sizeof key.String) != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Object key validation failed.");
    return OSCLT_ERR_PARENT_OBJECT_KEY_INVALID;
  }
  if (buffer.pBufferLocation == nullptr || buffer.BufferSize == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // The buffer size is checked for alignment along with the offset and size of the extent. Whether
  // the buffer is large enough for the extent isn't tested here; both callers do that after this
  // returns.
  return osCltDataPrv_CheckFixedBlockAlignment(c, {{"Extent offset", extent.ObjectExtent.Offset},
                                                   {"Extent size", extent.ObjectExtent.Size},
                                                   {"Data read size", buffer.BufferSize}});
}

// Keys are logged before checkExtent has validated them, so a StringSize beyond the array has to
// be clamped or the log would read past its end. The cast is needed because the precision of %.*s
// must be an int.
int keyLength(const KeyType& key) {
  return static_cast<int>(key.StringSize < sizeof key.String ? key.StringSize : sizeof key.String);
}

// Runs body inside the frame after argument checks that the frame makes
// before it takes the session mutex (so a refused call is not counted).
template <typename Check, typename Body>
ErrorNum runCheckedCall(DataSessionHandle* pDataSessionHandle, const char* function, uint32_t slot, Check&& check,
                        Body&& body) {
  // The order matters: the handle is checked first, then the arguments, and begin() comes after
  // both. The check callback therefore runs without the session mutex and should look at the
  // caller's arguments, not at session state. The body may rely on whatever the check established,
  // such as pointers that aren't null.
  DataCall call(function, slot, OSCLT_LOG_LEVEL_DEBUG);
  ErrorNum status = call.checkHandle(pDataSessionHandle);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = check(call);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = call.begin();
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The body's status goes through leave(), whose return value is what the caller of the public
  // function gets.
  return call.leave(body(call));
}

}  // namespace

// Validates the request, then either keeps the running pipeline when nothing would change or ends
// the current mode and starts a new one. Both paths clear the last parent key and count the seek.
// The refuse helper is used for failures after the context check, so a rejected argument also
// costs the session the mode it was in.
ErrorNum osCltDataPrv_SeekToReadOverlappedExtentsLocked(ClientDataSessionContextType* pContext,
                                                        bool useLowBandwidthMode, uint32_t dataBufferSize,
                                                        uint32_t maximumQueuedRequests,
                                                        uint32_t maximumRequestsInFlight) {
  if (pContext == nullptr) return invalidContext();
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (willLog(c, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "useLowBandwidthMode : %s.", yesNo(useLowBandwidthMode));
    OSCLT_LOG_DEBUG(log, "Overlapped read data buffer size : %u.", dataBufferSize);
    OSCLT_LOG_DEBUG(log, "maximumQueuedRequests : %u, maximumRequestsInFlight : %u", maximumQueuedRequests,
                    maximumRequestsInFlight);
  }
  // Every failure from here on leaves the session Idle without a pipeline.
  auto refuse = [c](ErrorNum status) {
    osCltDataPrv_AbandonSeek(c);
    return status;
  };
  const uint32_t mode = useLowBandwidthMode ? kLowBWMode : kHighBWMode;
  ErrorNum status = osCltDataPrv_CheckModeAndBufferSize(c, mode, useLowBandwidthMode, dataBufferSize);
  if (status != OSCLT_ERR_SUCCESS) return refuse(status);
  // Both ends of the range are allowed: 1 and the maximum pass, while 0 is refused because no
  // request could then be in flight. The refusal shares its code with a bad buffer size, so the
  // log line is what tells them apart.
  if (maximumRequestsInFlight < 1 || maximumRequestsInFlight > OSCLTPLN_OVERLAPPED_MAX_REQUESTS_IN_FLIGHT) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_BUFFER_SIZE, "Invalid maximum requests in flight : %u.",
                   maximumRequestsInFlight);
    return refuse(OSCLT_ERR_INVALID_BUFFER_SIZE);
  }
  ClientPipelineContextType* pipeline = nullptr;
  status = osCltDataPrv_GetClientPipelineContext(log, c, &pipeline);
  if (status != OSCLT_ERR_SUCCESS) return refuse(fail(c, status));

  // All of these must match for the pipeline to be kept, and a matching state without a pipeline
  // isn't enough. One difference forces a restart: if OverlappedReadServerSlots holds 4 and the
  // call asks for 8, the mode is ended and started again. CurrentAgreedWriteDataBufferSize is
  // compared with a read buffer size here, whatever its name says.
  const bool noOp = pipeline != nullptr && c->CurrentState == mode &&
                    c->CurrentAgreedWriteDataBufferSize == dataBufferSize &&
                    c->OverlappedReadMaximumQueuedRequests == maximumQueuedRequests &&
                    c->OverlappedReadServerSlots == maximumRequestsInFlight;
  if (noOp) {
    if (willLog(c, OSCLT_LOG_LEVEL_INFO))
      OSCLT_LOG_INFO(log,
                     "Seek is no-op (same mode, data buffer size, max queued and max in flight) : %u, "
                     "useLowBandwidthMode : %s, dataBufferSize : %u, maximumQueuedRequests : %u, "
                     "maximumRequestsInFlight : %u",
                     mode, yesNo(useLowBandwidthMode), dataBufferSize, maximumQueuedRequests,
                     maximumRequestsInFlight);
  } else {
    EndModeEventParameters end{};
    // With no flush pending, ending the old mode may skip its flush.
    // osCltDataPrv_EndClientPipeline clears the same flag once an object flush has succeeded.
    end.SkipFlush = c->FlushPending ? 0 : 1;
    status = raise(c, DataSessionEvent::EndMode, &end);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to transit to 'Idle' state. Error : %d", status);
      return refuse(status);
    }
    // Built after EndMode has succeeded, since the new mode starts from Idle. The limits passed
    // here are the requested ones.
    StartOverlappedReadExtentEventParameters start{};
    start.DataBufferSize = dataBufferSize;
    start.MaximumQueuedRequests = maximumQueuedRequests;
    start.RequestedMaximumRequestsInFlight = maximumRequestsInFlight;
    status = raise(c,
                   useLowBandwidthMode ? DataSessionEvent::StartLowBWOverlappedReadExtent
                                       : DataSessionEvent::StartHighBWOverlappedReadExtent,
                   &start);
    if (status != OSCLT_ERR_SUCCESS) return refuse(fail(c, status));
    // Stored after the start has succeeded, so that the next seek can compare against it. A failed
    // start leaves the older value in place, which does no harm because the comparison also
    // requires a live pipeline.
    c->OverlappedReadMaximumQueuedRequests = maximumQueuedRequests;
  }

  // Cleared on the no-op path too, so a repeated seek still forgets the parent key of the last
  // read.
  std::memset(&c->LastReadParentObjectKeyExtent, 0, sizeof c->LastReadParentObjectKeyExtent);
  ClientThroughputStatistics delta{};
  delta.SeekReadOverlappedCallCount = 1;
  status = addThroughput(c, delta);
  // Even a failure to record the statistics abandons the seek, so an error from this function goes
  // with a session that has no pipeline, whichever step failed.
  return status == OSCLT_ERR_SUCCESS ? status : refuse(status);
}

ErrorNum osCltData_SeekToReadOverlappedExtents(DataSessionHandle* pDataSessionHandle, bool useLowBandwidthMode,
                                               uint32_t dataBufferSize, uint32_t maximumQueuedRequests,
                                               uint32_t maximumRequestsInFlight) {
  // The two bandwidth modes report under separate slots, so the slot has to be chosen before the
  // frame is set up.
  const uint32_t slot =
      useLowBandwidthMode ? kDataSlotSeekToReadOverlappedExtentsLowBW : kDataSlotSeekToReadOverlappedExtentsHighBW;
  // The arguments are plain values with no pointer to check, so this call uses the ordinary frame.
  // Range checks happen inside, with the session available, and abandon the seek on failure.
  return osclt_data::runCall(pDataSessionHandle, __func__, slot, [&](DataCall& call) {
    DATA_INFO(call, "useLowBandwidthMode : %s.", yesNo(useLowBandwidthMode));
    DATA_INFO(call, "Read data buffer size : %u.", dataBufferSize);
    DATA_INFO(call, "Maximum queued requests : %u.", maximumQueuedRequests);
    DATA_INFO(call, "Maximum requests in flight : %u.", maximumRequestsInFlight);
    return osCltDataPrv_SeekToReadOverlappedExtentsLocked(&call.session(), useLowBandwidthMode, dataBufferSize,
                                                          maximumQueuedRequests, maximumRequestsInFlight);
  });
}

// BufferSize works in both directions: it is the capacity on entry and is taken as the number of
// bytes read once the event has returned. The caller must set it again before reusing the buffer,
// or a short read shrinks the capacity offered to the next call.
ErrorNum osCltDataPrv_ReadOverlappedExtentLocked(ClientDataSessionContextType* pContext,
                                                 ObjectKeyExtent* pObjectKeyExtent, BufferType* pRequestedData) {
  if (pContext == nullptr) return invalidContext();
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (pObjectKeyExtent == nullptr || pRequestedData == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  ErrorNum status = checkExtent(c, *pObjectKeyExtent, *pRequestedData);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const uint64_t requested = pObjectKeyExtent->ObjectExtent.Size;
  // A buffer larger than the extent passes, a smaller one doesn't: an extent of 8192 bytes with a
  // 4096-byte buffer is refused before the pipeline sees it.
  if (pRequestedData->BufferSize < requested) return fail(c, OSCLT_ERR_INVALID_BUFFER_SIZE);

  ReadOverlappedExtentEventParameters parameters{};
  parameters.pObjectKeyExtent = pObjectKeyExtent;
  parameters.pBuffer = pRequestedData;
  const ErrorNum read = raise(c, DataSessionEvent::ReadOverlappedExtent, &parameters);
  // Partial data isn't treated as a failure: the bytes that did arrive are counted like those of a
  // full read, and the partial code is returned at the end.
  if (read != OSCLT_ERR_SUCCESS && read != OSCLT_ERR_PARTIAL_DATA) {
    OSCLT_LOG_FAIL(log, read, "Unable to read from pipeline (state %u). BytesRequested : %" PRIu64 ". Error : %d",
                   c->CurrentState, requested, read);
    return read;
  }
  // Has to be read after the event, since before it the field still holds the capacity. The flush
  // counter and the throughput use this figure, not the requested size, so a read of 8192 bytes
  // that delivers 5000 counts 5000.
  const uint32_t bytesRead = pRequestedData->BufferSize;
  status = countNewData(c, bytesRead);
  // An error from the implicit flush replaces the read's own code, including a partial one, and
  // leaves this read out of the throughput statistics even though the buffer has been filled.
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (read == OSCLT_ERR_PARTIAL_DATA) {
    if (willLog(c, OSCLT_LOG_LEVEL_INFO))
      OSCLT_LOG_INFO(log, "Partial data read. BytesRead / BytesRequested : %u / %" PRIu64 ". Error : %d", bytesRead,
                     requested, read);
  } else if (willLog(c, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "Read from pipeline (state %u). BytesRead : %u", c->CurrentState, bytesRead);
  }
  ClientThroughputStatistics delta{};
  delta.BytesRead = bytesRead;
  delta.OverlappedReadCallCount = 1;
  status = addThroughput(c, delta);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (willLog(c, OSCLT_LOG_LEVEL_DEBUG)) OSCLT_LOG_DEBUG(log, "Actual data read from object : %u.", bytesRead);
  // Returns the code of the read and not plain success, so the caller can tell a short read from a
  // full one.
  return read;
}

ErrorNum osCltData_ReadOverlappedExtent(DataSessionHandle* pDataSessionHandle, ObjectKeyExtent* pObjectKeyExtent,
                                        BufferType* pRequestedData) {
  return runCheckedCall(
      pDataSessionHandle, __func__, kDataSlotReadOverlappedExtent,
      [&](DataCall& call) -> ErrorNum {
        // The Locked function tests both pointers again for callers that enter it directly. Here
        // the test is also what allows the body to dereference them for logging before the Locked
        // function runs.
        if (pObjectKeyExtent == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectKeyExtent is NULL.");
        if (pRequestedData == nullptr) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "pRequestedData is NULL.");
        return OSCLT_ERR_SUCCESS;
      },
      [&](DataCall& call) {
        call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Requested data read buffer size : %u.", pRequestedData->BufferSize);
        const ObjectKeyExtent& e = *pObjectKeyExtent;
        call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__,
                "ObjectKeyExtent. Key : %.*s, KeySize: %u, ExtentOffset: %" PRIu64 ", ExtentSize: %" PRIu64,
                keyLength(e.ObjectKey), e.ObjectKey.String, e.ObjectKey.StringSize, e.ObjectExtent.Offset,
                e.ObjectExtent.Size);
        const ErrorNum status = osCltDataPrv_ReadOverlappedExtentLocked(&call.session(), pObjectKeyExtent,
                                                                        pRequestedData);
        // A partial read isn't traced here; the Locked function has its own message for it, with
        // both sizes.
        if (status == OSCLT_ERR_SUCCESS)
          call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "Actual data read from object : %u.", pRequestedData->BufferSize);
        return status;
      });
}

// Queues one read and returns without its data; the result is collected through the get-event
// call. The checks are those of the blocking read, so a malformed request is refused here instead
// of surfacing later as a completion.
ErrorNum osCltDataPrv_ReadOverlappedExtentAsyncSubmitLocked(ClientDataSessionContextType* pContext,
                                                            ReadOverlappedExtentRequest* pRequest) {
  if (pContext == nullptr) return invalidContext();
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (pRequest == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pRequest is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  rDbgPrv_LogReadOverlappedExtentRequest(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_TRACE, pRequest);
  ErrorNum status = checkExtent(c, pRequest->ObjectKeyExtent, pRequest->RequestedData);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const uint64_t requested = pRequest->ObjectKeyExtent.ObjectExtent.Size;
  if (pRequest->RequestedData.BufferSize < requested) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_BUFFER_SIZE, "Requested extent larger than supplied buffer.");
    return OSCLT_ERR_INVALID_BUFFER_SIZE;
  }
  AsyncSubmitEventParameters parameters{};
  // The event gets the caller's own request, not a copy made here.
  parameters.pRequest = pRequest;
  status = raise(c, DataSessionEvent::AsyncSubmit, &parameters);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to submit read request to pipeline (state %u). Error : %d", c->CurrentState,
                   status);
    return status;
  }
  // The bytes delivered aren't known yet, so the requested size is counted: submitting a
  // 65536-byte extent adds 65536 at once. An implicit flush can therefore fall due before the data
  // has arrived. If that flush fails, the caller sees an error although the pipeline has already
  // accepted the request.
  status = countNewData(c, requested);
  if (status != OSCLT_ERR_SUCCESS) return status;
  ClientThroughputStatistics delta{};
  // BytesRead stays 0 in this delta. The get-event call adds it when the completion arrives, so
  // the same bytes aren't counted twice.
  delta.OverlappedReadSubmitCallCount = 1;
  return addThroughput(c, delta);
}

ErrorNum osCltData_ReadOverlappedExtentAsyncSubmit(DataSessionHandle* pDataSessionHandle,
                                                   ReadOverlappedExtentRequest* pRequest) {
  return runCheckedCall(
      pDataSessionHandle, __func__, kDataSlotReadOverlappedExtentAsyncSubmit,
      [&](DataCall& call) -> ErrorNum {
        // Refuses null before the body logs the request's contents.
        if (pRequest == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pRequestArray is NULL.");
        return OSCLT_ERR_SUCCESS;
      },
      [&](DataCall& call) {
        rDbgPrv_LogReadOverlappedExtentRequest(DATA_DUMP_AT(call, OSCLT_LOG_LEVEL_EXTENDED_DEBUG), pRequest);
        return osCltDataPrv_ReadOverlappedExtentAsyncSubmitLocked(&call.session(), pRequest);
      });
}

// Collects a completion for a request submitted earlier. It leaves NewDataSinceLastFlush alone and
// runs no implicit flush, because the submit has already counted the requested bytes.
ErrorNum osCltDataPrv_ReadOverlappedExtentAsyncGetEventLocked(ClientDataSessionContextType* pContext,
                                                              ReadOverlappedExtentCompletionEvent* pCompletionArray,
                                                              uint64_t timeoutMicroseconds) {
  if (pContext == nullptr) return invalidContext();
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (pCompletionArray == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pCompletionArray is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  AsyncGetEventEventParameters parameters{};
  parameters.pCompletionEvent = pCompletionArray;
  parameters.TimeoutMicroseconds = timeoutMicroseconds;
  const ErrorNum status = raise(c, DataSessionEvent::AsyncGetEvent, &parameters);
  // Stricter than the blocking read: a partial-data code from the event returns here as well, and
  // nothing is added to the statistics.
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to get events (state %u). Error : %d", c->CurrentState, status);
    return status;
  }
  ClientThroughputStatistics delta{};
  delta.OverlappedReadGetEventCallCount = 1;
  // Counts what the completion reports in its buffer size, which may differ from the size counted
  // at submit. Despite the parameter's name, just the first element is looked at here.
  delta.BytesRead = pCompletionArray->Request.RequestedData.BufferSize;
  return addThroughput(c, delta);
}

ErrorNum osCltData_ReadOverlappedExtentAsyncGetEvent(DataSessionHandle* pDataSessionHandle,
                                                     ReadOverlappedExtentCompletionEvent* pCompletionArray,
                                                     uint64_t timeoutMicroseconds) {
  return runCheckedCall(
      pDataSessionHandle, __func__, kDataSlotReadOverlappedExtentAsyncGetEvent,
      [&](DataCall& call) -> ErrorNum {
        if (pCompletionArray == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pCompletionArray is NULL.");
        // Logged in the check step, before the mutex is requested, so the timeout is on record
        // even if the call then has to wait for the session.
        call.at(OSCLT_LOG_LEVEL_EXTENDED_DEBUG, __LINE__, "timeoutMicroseconds: %" PRIu64, timeoutMicroseconds);
        return OSCLT_ERR_SUCCESS;
      },
      [&](DataCall& call) {
        return osCltDataPrv_ReadOverlappedExtentAsyncGetEventLocked(&call.session(), pCompletionArray,
                                                                    timeoutMicroseconds);
      });
}

// Byte-stream reads of a data session: the seek to read (low or high
// bandwidth) and reads at the read position. A high-bandwidth read starts with
// a small pipeline buffer and grows it along the read ramp while the caller
// keeps reading forward.
#include "mod_data/DataReadBytes.h"

#include <algorithm>
#include <cinttypes>

#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_data/DataStateMachine.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_wip/WIPContext.h"

using osclt_data::DataCall;

namespace {

// Serves forward reads from a pipeline that a seek starts and later reads drain piece by piece.
// The public calls run their bodies through runCall and pick either the write-in-place intercept
// or the Locked primitives, which raise start, read and end events. Three session offsets tie the
// calls together: ReadBytesSeekOffset is where the last seek landed, ReadBytesPipelineStartOffset
// is where the running pipeline began, and CurrentReadBytesOffset is where the next read starts. A
// seek must come first, since a read outside the two read modes is refused.
constexpr uint32_t kLowBWRead = toU32(DataSessionState::LowBWRead);
constexpr uint32_t kHighBWRead = toU32(DataSessionState::HighBWRead);
// Used in two ways: a caller who requests exactly this size gets it unchanged, and for other sizes
// it is the floor under the server's minimum.
constexpr uint32_t kUnrampedSize = 4096;

const char* yesNo(bool value) { return value ? "yes" : "no"; }

bool willLog(ClientDataSessionContextType* c, uint32_t level) { return osCltTbl_CheckWillLog(&c->LogContext, level); }

// The parameters lose their type on the way to the state machine, so the struct passed must be the
// one that belongs to the event; the compiler cannot catch a mismatch.
ErrorNum raise(ClientDataSessionContextType* c, DataSessionEvent event, void* parameters) {
  return osCltDataPrv_ObjectDataSessionStateMachine(&c->LogContext, c, event, parameters);
}

// The delta holds increments for a single call, not totals. Callers zero it and set just the
// counters that changed.
ErrorNum addThroughput(ClientDataSessionContextType* c, const ClientThroughputStatistics& delta) {
  const ErrorNum status = osCltStats_SafeIncStats(c->pClientStatsContext, &delta);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&c->LogContext, status, "Unable to update stats counters. Error : %d", status);
  return status;
}

// Accepts a session without a write-in-place context, so callers need no test of their own.
void logWIPPosition(ClientDataSessionContextType* c) {
  if (c->pWIPContext && willLog(c, OSCLT_LOG_LEVEL_TRACE))
    OSCLT_LOG(&c->LogContext, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
              c->pWIPContext->ObjectOffset, c->pWIPContext->ObjectSize);
}

// Hands the status back so that a caller can abandon the seek and return in one statement. Past
// its null check, the locked seek leaves through here on each failure.
ErrorNum failSeek(ClientDataSessionContextType* c, ErrorNum status) {
  osCltDataPrv_AbandonSeek(c);
  return status;
}

// Raises the start of High BW Read at offset with the given buffer size.
ErrorNum startHighBWRead(ClientDataSessionContextType* c, uint64_t offset, uint32_t size) {
  StartReadBytesEventParameters start{};
  start.Offset = offset;
  start.DataBufferSize = size;
  const ErrorNum status = raise(c, DataSessionEvent::StartHighBWRead, &start);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&c->LogContext, status,
                   "Unable to seek to read. Requested seek offset : %" PRIu64 ", data buffer size : %u. Error : %d",
                   offset, size, status);
  return status;
}

// The starting buffer of a high-bandwidth read: the ramp's pick from the
// length of the last sequential run, unless 4096 was asked for or the server
// names no minimum.
ErrorNum startingReadSize(ClientDataSessionContextType* c, uint32_t dataBufferSize, uint32_t* pSize) {
  *pSize = dataBufferSize;
  // The size requested is already in place as the result, so the early return below hands it back
  // unchanged.
  ServerCapabilitiesType capabilities{};
  ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(c, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (dataBufferSize == kUnrampedSize || capabilities.MinimumHighBandwidthDataBufferSize == 0) return status;
  // This is how far the caller read since the previous seek: a seek to 1000000 followed by reads
  // up to 1500000 gives 500000. It must be taken before the new seek overwrites both offsets.
  const uint32_t run = static_cast<uint32_t>(c->CurrentReadBytesOffset - c->ReadBytesSeekOffset);
  // A server minimum of 1024 is raised to 4096, while one of 65536 stays as it is.
  const uint32_t minimum = std::max(capabilities.MinimumHighBandwidthDataBufferSize, kUnrampedSize);
  status = osCltDataPrv_SelectReadPipelineBufferSize(c, run, minimum, dataBufferSize, false, pSize);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&c->LogContext, status, "Error selecting new read pipeline buffer size. Error : %d", status);
  return status;
}

// The read would run past what the running pipeline was started for: restart
// it at the read position with the next ramp step.
ErrorNum rampStep(ClientDataSessionContextType* c, uint32_t asked) {
  LogContextType* log = &c->LogContext;
  // One read pipeline is merely being swapped for another here, so no flush is requested.
  EndModeEventParameters end{};
  end.SkipFlush = 1;
  ErrorNum status = raise(c, DataSessionEvent::EndMode, &end);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to transit to 'Idle' state. Error : %d", status);
    return status;
  }
  uint32_t size = 0;
  // The pick is based on the running buffer size, the size of this read and the size requested at
  // the seek. The last flag is false while nothing has been read since the seek.
  status = osCltDataPrv_SelectReadPipelineBufferSize(c, c->CurrentReadBytesPipelineBufferSize, asked,
                                                     static_cast<uint32_t>(c->RequestedReadBytesPipelineBufferSize),
                                                     c->CurrentReadBytesOffset != c->ReadBytesSeekOffset, &size);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Error selecting new read pipeline buffer size. Error : %d", status);
    return status;
  }
  status = startHighBWRead(c, c->CurrentReadBytesOffset, size);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The agreed size is read back after the start instead of reusing the picked one, because
  // ReadBytesLocked measures its pieces and the next ramp step by the agreed size. The seek offset
  // is left alone, so the sequential run goes on counting across ramp steps.
  c->CurrentReadBytesPipelineBufferSize = c->CurrentAgreedWriteDataBufferSize;
  c->ReadBytesPipelineStartOffset = c->CurrentReadBytesOffset;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Validates first, then either keeps the running pipeline or ends the current mode and starts a
// new one. Position fields are written only after the start succeeded. Statistics and the
// write-in-place record are updated on both paths.
ErrorNum osCltDataPrv_SeekToReadBytesLocked(ClientDataSessionContextType* pContext, uint64_t seekToReadOffset,
                                            bool useLowBandwidthMode, uint32_t dataBufferSize) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (willLog(c, OSCLT_LOG_LEVEL_TRACE)) {
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Seek to read offset : %" PRIu64 ".", seekToReadOffset);
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "useLowBandwidthMode : %s.", yesNo(useLowBandwidthMode));
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Read data buffer size : %u.", dataBufferSize);
  }
  const uint32_t mode = useLowBandwidthMode ? kLowBWRead : kHighBWRead;
  ErrorNum status = osCltDataPrv_CheckModeAndBufferSize(c, mode, useLowBandwidthMode, dataBufferSize);
  // Each check runs only if those before it passed, so the first failure is the one reported.
  if (status == OSCLT_ERR_SUCCESS)
    status = osCltDataPrv_CheckFixedBlockAlignment(
        c, {{"Data buffer size", dataBufferSize}, {"Seek offset", seekToReadOffset}});
  ClientPipelineContextType* pipeline = nullptr;
  if (status == OSCLT_ERR_SUCCESS) status = osCltDataPrv_GetClientPipelineContext(log, c, &pipeline);
  if (status != OSCLT_ERR_SUCCESS) return failSeek(c, status);

  // The pipeline's own position, its buffer's object offset plus the offset inside that buffer,
  // must equal the target: 1048576 + 4096 matches a seek to 1052672. The size is compared with
  // what was requested at the last seek, not with the current ramp size, so a read still ramping
  // up can match too. A match keeps the offsets and the ramp progress.
  const bool noOp = pipeline != nullptr && c->CurrentState == mode &&
                    pipeline->DataBufferObjectOffset + pipeline->DataBufferOffset == seekToReadOffset &&
                    dataBufferSize == c->RequestedReadBytesPipelineBufferSize;
  if (noOp) {
    OSCLT_LOG_INFO(log,
                   "Seek is no-op (same mode, offset, no truncate, same buffer size) : %u, %" PRIu64 ", %" PRIu64 ".",
                   mode, seekToReadOffset, c->RequestedReadBytesPipelineBufferSize);
  } else {
    EndModeEventParameters end{};
    end.SkipFlush = c->FlushPending ? 0 : 1;  // what was written since the last flush is flushed first
    status = raise(c, DataSessionEvent::EndMode, &end);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to transit to 'Idle' state. Error : %d", status);
      return failSeek(c, status);
    }
    if (useLowBandwidthMode) {
      StartReadBytesEventParameters start{};
      start.Offset = seekToReadOffset;
      start.DataBufferSize = dataBufferSize;
      status = raise(c, DataSessionEvent::StartLowBWRead, &start);
      if (status != OSCLT_ERR_SUCCESS)
        OSCLT_LOG_FAIL(log, status,
                       "Unable to seek to read. Requested seek offset : %" PRIu64 ", data buffer size : %u. Error : %d",
                       seekToReadOffset, dataBufferSize, status);
    } else {
      uint32_t size = 0;
      // This has to precede the offset update below, because the starting size depends on the run
      // of the previous read.
      status = startingReadSize(c, dataBufferSize, &size);
      if (status == OSCLT_ERR_SUCCESS) status = startHighBWRead(c, seekToReadOffset, size);
    }
    if (status != OSCLT_ERR_SUCCESS) return failSeek(c, status);
    // With all three offsets equal, the sequential run is zero and the ramp measures from the new
    // position.
    c->CurrentReadBytesOffset = c->ReadBytesPipelineStartOffset = c->ReadBytesSeekOffset = seekToReadOffset;
    c->RequestedReadBytesPipelineBufferSize = dataBufferSize;
    c->CurrentReadBytesPipelineBufferSize = c->CurrentAgreedWriteDataBufferSize;
  }

  // A seek that turned out to be a no-op is counted as well.
  ClientThroughputStatistics delta{};
  delta.SeekReadCallCount = 1;
  status = addThroughput(c, delta);
  if (status != OSCLT_ERR_SUCCESS) return failSeek(c, status);
  if (WIPContextType* wip = c->pWIPContext) {
    wip->PreviousReadLowBandwidthMode = useLowBandwidthMode ? 1 : 0;
    wip->PreviousReadDataBufferSize = dataBufferSize;
    // While write-in-place mode is on, its own object offset is kept, since that layer also calls
    // this primitive for its reads.
    if (!wip->WIPMode) wip->ObjectOffset = seekToReadOffset;
  }
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltData_SeekToReadBytes(DataSessionHandle* pDataSessionHandle, uint64_t seekToReadOffset,
                                   bool useLowBandwidthMode, uint32_t dataBufferSize) {
  const uint32_t slot = useLowBandwidthMode ? kDataSlotSeekToReadBytesLowBW : kDataSlotSeekToReadBytesHighBW;
  return osclt_data::runCall(pDataSessionHandle, __func__, slot, [&](DataCall& call) {
    ClientDataSessionContextType* c = &call.session();
    DATA_INFO(call, "Seek to read offset : %" PRIu64 ".", seekToReadOffset);
    DATA_INFO(call, "useLowBandwidthMode : %s.", yesNo(useLowBandwidthMode));
    DATA_INFO(call, "Read data buffer size : %u.", dataBufferSize);
    // In write-in-place mode the intercept replaces the whole seek, and the gate below is not
    // consulted.
    if (c->pWIPContext && c->pWIPContext->WIPMode) {
      const ErrorNum status =
          osCltWIP_InterceptSeekToReadBytes(c, seekToReadOffset, useLowBandwidthMode ? 1 : 0, dataBufferSize);
      if (status == OSCLT_ERR_SUCCESS) {
        // Zero makes the next ReadBytes report its size as changed, even if it equals the size
        // used before the seek.
        c->LastTransferSize = 0;
        logWIPPosition(c);
      }
      return status;
    }
    // The gate runs before the locked seek, so a refusal leaves the running mode and the read
    // position untouched by this call.
    if (c->pWIPContext && !c->pWIPContext->WIPChecked) {
      const ErrorNum gate = osCltDataPrv_CheckWIPGate(c);
      if (gate != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, gate);
    }
    const ErrorNum status =
        osCltDataPrv_SeekToReadBytesLocked(c, seekToReadOffset, useLowBandwidthMode, dataBufferSize);
    if (status == OSCLT_ERR_SUCCESS) {
      c->LastTransferSize = 0;
      logWIPPosition(c);
    }
    return status;
  });
}

// Fills the caller's buffer by raising ReadBytes until the request is met or the data ends.
// BufferSize is input and output: it is overwritten with the delivered count only once the loop
// has ended without an error.
ErrorNum osCltDataPrv_ReadBytesLocked(ClientDataSessionContextType* pContext, BufferType* pRequestedData) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  // A zero-length read is refused here, so the loop below runs at least once.
  if (pRequestedData == nullptr || pRequestedData->pBufferLocation == nullptr || pRequestedData->BufferSize == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  const uint32_t asked = pRequestedData->BufferSize;
  ErrorNum status = osCltDataPrv_CheckFixedBlockAlignment(c, {{"Data read size", asked}});
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (c->CurrentState != kLowBWRead && c->CurrentState != kHighBWRead) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_NOT_IN_READ_MODE);
    return OSCLT_ERR_NOT_IN_READ_MODE;
  }
  // Once the agreed size equals the requested one, no more restarts happen. Before that, with a
  // pipeline started at 0 and 65536 agreed, reads of 16384 pass four times, as 49152 + 16384 is
  // exactly 65536; the fifth would end at 81920 and triggers the step.
  if (c->CurrentAgreedWriteDataBufferSize != c->RequestedReadBytesPipelineBufferSize &&
      c->CurrentReadBytesOffset + asked > c->ReadBytesPipelineStartOffset + c->CurrentAgreedWriteDataBufferSize) {
    status = rampStep(c, asked);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }

  auto* bytes = static_cast<uint8_t*>(pRequestedData->pBufferLocation);
  uint32_t read = 0;
  bool partial = false;
  while (read < asked && !partial) {
    const uint32_t remaining = asked - read;
    // No piece exceeds the agreed buffer size: with 65536 agreed, a read of 150000 is raised as
    // 65536, 65536 and 18928.
    BufferType piece{std::min(remaining, c->CurrentAgreedWriteDataBufferSize), bytes + read};
    BytesEventParameters parameters{};
    parameters.pBuffer = &piece;
    status = raise(c, DataSessionEvent::ReadBytes, &parameters);
    // Reaching the end or a hole is an error only if nothing was delivered yet. After at least one
    // piece, the same status turns into partial data, and the caller keeps what was read.
    if (status == OSCLT_ERR_PAST_EXTENT || status == OSCLT_CLTERR_READ_HOLE) {
      if (read == 0) {
        OSCLT_LOG_FAIL(log, status, "At EOD or Hole. 0 byte read. BytesToRead / BytesRequested : %u / %u. Error : %d",
                       remaining, asked, status);
        return status;
      }
      partial = true;
      break;
    }
    if (status != OSCLT_ERR_SUCCESS && status != OSCLT_ERR_PARTIAL_DATA) {
      OSCLT_LOG_FAIL(log, status, "Unable to read from pipeline (state %u). BytesToRead : %u. Error : %d",
                     c->CurrentState, remaining, status);
      return status;
    }
    // The clamp keeps read from passing asked, so the unsigned subtraction asked - read cannot
    // wrap.
    const uint32_t delivered = std::min(piece.BufferSize, remaining);
    read += delivered;
    // Bytes read count towards the implicit flush just as written ones do, and the test below
    // includes this piece.
    c->NewDataSinceLastFlush += delivered;
    if (willLog(c, OSCLT_LOG_LEVEL_TRACE))
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "NewDataSinceLastFlush : %" PRIu64 ".", c->NewDataSinceLastFlush);
    if (c->pWIPContext) c->pWIPContext->ObjectOffset += delivered;
    if (osCltDataPrv_ImplicitFlushDue(c)) {
      const ErrorNum flushed = osCltDataPrv_ImplicitFlush(c, nullptr, nullptr);
      if (flushed != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_GOTO(log, flushed);
        return flushed;
      }
    }
    if (status == OSCLT_ERR_PARTIAL_DATA) {
      partial = true;
    } else if (willLog(c, OSCLT_LOG_LEVEL_TRACE)) {
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Read from pipeline (state %u). BytesRead : %u, BytesYetToRead %u",
                c->CurrentState, delivered, asked - read);
    }
  }
  status = OSCLT_ERR_SUCCESS;
  if (partial) {
    OSCLT_LOG_INFO(log, "Partial data read. BytesRead / BytesYetToRead / BytesRequested : %u / %u / %u. Error : %d",
                   read, asked - read, asked, OSCLT_ERR_PARTIAL_DATA);
    status = OSCLT_ERR_PARTIAL_DATA;
  }
  // Both the caller's count and the read position move by what was delivered, not by what was
  // asked, so the next read continues right after the last byte received.
  pRequestedData->BufferSize = read;
  c->CurrentReadBytesOffset += read;
  ClientThroughputStatistics delta{};
  delta.BytesRead = read;
  delta.ReadCallCount = 1;
  const ErrorNum counted = addThroughput(c, delta);
  if (counted != OSCLT_ERR_SUCCESS) return counted;
  if (willLog(c, OSCLT_LOG_LEVEL_TRACE))
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Actual data read from object : %u.", read);
  return status;
}

// The null test comes before runCall because the body reads BufferSize at once; with no session
// entered yet, it logs without a context.
ErrorNum osCltData_ReadBytes(DataSessionHandle* pDataSessionHandle, BufferType* pRequestedData) {
  if (pRequestedData == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "pRequestedData is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  return osclt_data::runCall(
      pDataSessionHandle, __func__, kDataSlotReadBytes, OSCLT_LOG_LEVEL_DEBUG, osclt_data::HandleWording::DataSession,
      [&](DataCall& call) {
        ClientDataSessionContextType* c = &call.session();
        const uint32_t size = pRequestedData->BufferSize;
        call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "Requested data read buffer size : %u.", size);
        // A run of equal-sized reads is logged at this level just once, when the size first
        // changes.
        if (size != c->LastTransferSize) {
          call.info(__LINE__, "ReadBytes Size CHANGED To : %u At Offset :  %" PRIu64 ".", size,
                    c->pWIPContext ? c->pWIPContext->ObjectOffset : 0);
          c->LastTransferSize = size;
        }
        const ErrorNum status = c->pWIPContext && c->pWIPContext->WIPMode
                                    ? osCltWIP_InterceptReadBytes(c, pRequestedData)
                                    : osCltDataPrv_ReadBytesLocked(c, pRequestedData);
        // Partial data leaves here too, with BufferSize already set to the delivered count, so the
        // trace lines below appear only for complete reads.
        if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, status);
        call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "Actual data read from object : %u.", pRequestedData->BufferSize);
        logWIPPosition(c);
        return status;
      });
}

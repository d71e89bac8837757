// Seeks to write, byte writes and flush of a data session.
#include "mod_data/DataWriteBytes.h"

#include <algorithm>
#include <cinttypes>

#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_data/DataStateMachine.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/Timers.h"
#include "mod_wip/WIPContext.h"

using osclt_data::DataCall;
using osclt_data::HandleWording;

namespace {

// The two write modes are held as raw state values so that one constant serves both as the mode
// handed to the support checks and as the value compared with CurrentState.
constexpr uint32_t kLowBWMode = toU32(DataSessionState::LowBWWrite);
constexpr uint32_t kHighBWMode = toU32(DataSessionState::HighBWWrite);

const char* yesNo(bool value) { return value ? "yes" : "no"; }

bool isFixedBlock(const ClientDataSessionContextType* c) {
  return c->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE;
}

bool willLog(ClientDataSessionContextType* c, uint32_t level) { return osCltTbl_CheckWillLog(&c->LogContext, level); }

// Reads the position from the WIP context, so sessions without one log nothing. The level test
// comes second and spares the formatting when trace is off.
void logWIPPosition(ClientDataSessionContextType* c) {
  if (c->pWIPContext && willLog(c, OSCLT_LOG_LEVEL_TRACE))
    OSCLT_LOG(&c->LogContext, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
              c->pWIPContext->ObjectOffset, c->pWIPContext->ObjectSize);
}

// Hands the status back instead of swallowing it, so callers treat a counter that can't be updated
// as a failure of the seek, write or flush itself.
ErrorNum addThroughput(ClientDataSessionContextType* c, const ClientThroughputStatistics& delta) {
  const ErrorNum status = osCltStats_SafeIncStats(c->pClientStatsContext, &delta);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&c->LogContext, status, "Unable to update stats counters. Error : %d", status);
  return status;
}

// Stops the timer as a side effect. A caller that wants to measure a second phase with the same
// timer has to start it again first, as the locked seek does between ending the old mode and
// starting the new one.
uint64_t elapsedSince(TimerType* timer) {
  osCltTim_StopTimer(timer);
  return osCltTim_GetElapsedTimeInMicroseconds(timer);
}

// Single gateway to the state machine. The parameters travel as an untyped pointer, so the
// compiler can't catch a mismatch: each event must be raised with its own parameter struct, for
// example EndModeEventParameters with EndMode.
ErrorNum raise(ClientDataSessionContextType* c, DataSessionEvent event, void* parameters) {
  return osCltDataPrv_ObjectDataSessionStateMachine(&c->LogContext, c, event, parameters);
}

// The seek arguments as the caller gave them (or as forcing made them).
struct SeekArguments {
  uint64_t Offset;
  uint8_t Truncate;
  uint8_t LowBandwidth;
  uint32_t DataBufferSize;
  // Borrowed from the caller and null when no external chunker is used. The pointer itself stays
  // inside the seek; the low bandwidth start event gets a copy of the struct behind it.
  const ExternalChunkerType* pExternalChunker;
  CAStatisticsType* pCAStatistics;
  // Zero means that the caller asked for no VarFix chunking.
  uint16_t VarFixChunkSize;
};

// Takes the caller's function name so that the entries name the seek that logged them, not this
// helper. The level is tested once up front for the whole group. With an external chunker its two
// pointers are logged in place of the VarFix size.
void logSeekArguments(ClientDataSessionContextType* c, const char* function, uint32_t level, const SeekArguments& a) {
  if (!willLog(c, level)) return;
  LogContextType* log = &c->LogContext;
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "seekToWriteOffset : %" PRIu64 ".", a.Offset);
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "truncate : %s.", yesNo(a.Truncate));
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "useLowBandwidthMode : %s.", yesNo(a.LowBandwidth));
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "dataBufferSize : %u.", a.DataBufferSize);
  if (a.pExternalChunker)
    osCltTbl_Log(log, level, __FILE__, function, __LINE__,
                 "pExternalChunker: pCallbackContext = %p, fCallbackFunction = %p",
                 a.pExternalChunker->pCallbackContext,
                 reinterpret_cast<void*>(a.pExternalChunker->fCallbackFunction));
  else
    osCltTbl_Log(log, level, __FILE__, function, __LINE__, "varFixChunkSize : %u.", a.VarFixChunkSize);
}

// The public seek's own work: forcing on aligned objects, the checks of the
// chunker, VarFix and write-in-place combinations, the count in the effective
// slot and the hand-over to the locked seek.
ErrorNum seekToWrite(DataCall& call, SeekArguments a) {
  ClientDataSessionContextType* c = &call.session();
  // Asking for statistics alone, without a chunker, is enough to fall under the chunker
  // restrictions below.
  const bool chunkerOrStatistics = a.pExternalChunker != nullptr || a.pCAStatistics != nullptr;
  bool varFixChecks = false;
  // Aligned objects are always written in low bandwidth mode with VarFix chunks. A high bandwidth
  // request with no chunk size and a small buffer becomes low bandwidth, 4096 and the maximum
  // buffer size. Values that already fit are kept: a low bandwidth caller keeps its own buffer
  // size, and a non-zero chunk size is left as it is but still goes through the range check.
  if (c->ObjectAlignedTagIsPresent) {
    call.info(__LINE__, "ObjectAlignedTagIsPresent");
    if (a.VarFixChunkSize == 0) {
      call.info(__LINE__, "varFixChunkSize not set. Setting to 4KB");
      a.VarFixChunkSize = 4096;
    }
    if (!a.LowBandwidth) {
      call.info(__LINE__, "useLowBandwidthMode not set. Setting to true, and setting dataBufferSize to default size.");
      a.LowBandwidth = 1;
      a.DataBufferSize = OSCLTDATA_MAXIMUM_DATA_BUFFER_SIZE;
    }
    call.info(__LINE__, "useLowBandwidthMode : %s.", yesNo(a.LowBandwidth));
    call.info(__LINE__, "dataBufferSize : %u.", a.DataBufferSize);
    call.info(__LINE__, "varFixChunkSize : %u.", a.VarFixChunkSize);
    varFixChecks = true;
  }
  // Chosen only after the forcing above, so a high bandwidth request on an aligned object is timed
  // under the low bandwidth slot. The call was opened with a deferred slot because the effective
  // mode is not known until here.
  const uint32_t slot = a.LowBandwidth ? kDataSlotSeekToWriteBytesLowBW : kDataSlotSeekToWriteBytesHighBW;
  call.timeInto(slot);
  const bool wipMode = c->pWIPContext && c->pWIPContext->WIPMode;

  // Outside aligned objects, VarFix rules apply when the caller combines low bandwidth with a
  // chunk size. A chunk size in high bandwidth mode is left for the last branch, which refuses it.
  if (!varFixChecks && a.LowBandwidth && a.VarFixChunkSize != 0) varFixChecks = true;
  if (varFixChecks) {
    if (chunkerOrStatistics)
      return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                       "VarFix and External chunker cannot be supported at the same time");
    // The upper bound for a chunk comes from the server's capabilities, so it must be read before
    // the range test. Both bounds are inclusive: a chunk of exactly the minimum or exactly the
    // maximum is accepted.
    ServerCapabilitiesType capabilities{};
    const ErrorNum read = osCltDataPrv_GetCachedServerCapabilities(c, &capabilities);
    if (read != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, read);
    if (a.VarFixChunkSize < OSCLTDATA_MINIMUM_VARFIX_CHUNK_SIZE ||
        a.VarFixChunkSize > capabilities.MaximumFixedChunkSize)
      return DATA_FAIL(call, OSCLT_CLTERR_INVALID_CHUNK_SIZE, "VarFix chunk size out of range %u (%lu - %" PRIu64 ")",
                       static_cast<unsigned>(a.VarFixChunkSize),
                       static_cast<unsigned long>(OSCLTDATA_MINIMUM_VARFIX_CHUNK_SIZE),
                       capabilities.MaximumFixedChunkSize);
    call.count();
  } else if (a.LowBandwidth) {
    // Counted ahead of the WIP test, so a low bandwidth seek turned down for its chunker in WIP
    // mode is still counted. The other two branches count only after their checks have passed.
    call.count();
    if (wipMode && chunkerOrStatistics)
      return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "CA not supported in WIP mode");
  } else {
    // High bandwidth seeks accept neither chunker, statistics nor VarFix. This matters further
    // down, because the high bandwidth start event has no place to carry them.
    if (chunkerOrStatistics)
      return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                       "CA external chunker and statistics only supported in low bandwidth mode");
    if (a.VarFixChunkSize != 0)
      return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "VarFix writing only supported in low bandwidth mode");
    call.count();
  }

  // In WIP mode the interceptor takes over and the locked seek is not called from here. It
  // receives no chunker or statistics arguments; none can be lost, since each of the three
  // branches above has already refused them in this mode.
  if (wipMode) {
    const ErrorNum status = osCltWIP_InterceptSeekToWriteBytes(c, a.Offset, a.Truncate, a.LowBandwidth,
                                                               a.DataBufferSize, a.VarFixChunkSize);
    return status == OSCLT_ERR_SUCCESS ? status : DATA_FAIL_QUIET(call, status);
  }
  // A context that is present but neither in WIP mode nor marked as checked has to pass the gate
  // before an ordinary seek. A failing gate ends the call with the session's current mode
  // untouched by this function.
  if (c->pWIPContext && !c->pWIPContext->WIPChecked) {
    const ErrorNum gate = osCltDataPrv_CheckWIPGate(c);
    if (gate != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, gate);
  }
  return osCltDataPrv_SeekToWriteBytesLocked(c, a.Offset, a.Truncate, a.LowBandwidth, a.DataBufferSize,
                                             a.pExternalChunker, a.pCAStatistics, a.VarFixChunkSize);
}

}  // namespace

// Common clean-up for a seek that failed part way. An error state is kept so that it isn't masked
// by idle; other states fall back to idle, with or without a pipeline. A failure to end the
// pipeline is only logged, which lets the caller return the error that made it give up.
void osCltDataPrv_AbandonSeek(ClientDataSessionContextType* pContext) {
  if (pContext->CurrentState != OSCLTDATA_STATE_ERROR) pContext->CurrentState = OSCLTDATA_STATE_IDLE;
  if (pContext->pClientPipelineContext == nullptr) return;
  const ErrorNum ended = osCltDataPrv_EndClientPipeline(pContext);
  if (ended != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(&pContext->LogContext, "Unable to end pipeline. Error : %d", ended);
}

// Asks the client side first and the server side only if the client agrees, then checks the buffer
// range. The mode and the bandwidth flag describe the same choice and must match: the first drives
// the support checks, the second picks the minimum size and the message.
ErrorNum osCltDataPrv_CheckModeAndBufferSize(ClientDataSessionContextType* pContext, uint32_t mode,
                                             bool useLowBandwidthMode, uint32_t dataBufferSize) {
  LogContextType* log = &pContext->LogContext;
  ErrorNum status = osCltDataPrv_SupportClientDataSessionModesForStorageMode(pContext, mode);
  if (status == OSCLT_ERR_SUCCESS) status = osCltDataPrv_SupportServerDataSessionModesForStorageMode(pContext, mode);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  const uint32_t minimum =
      useLowBandwidthMode ? OSCLTDATA_MINIMUM_LOW_BW_DATA_BUFFER_SIZE : OSCLTDATA_MINIMUM_HIGH_BW_DATA_BUFFER_SIZE;
  // Both ends are inclusive. Only the minimum depends on the bandwidth mode; the maximum is
  // shared.
  if (dataBufferSize < minimum || dataBufferSize > OSCLTDATA_MAXIMUM_DATA_BUFFER_SIZE) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_BUFFER_SIZE,
                   useLowBandwidthMode ? "Invalid low bandwidth data buffer size : %u."
                                       : "Invalid high bandwidth data buffer size : %u.",
                   dataBufferSize);
    return OSCLT_ERR_INVALID_BUFFER_SIZE;
  }
  return OSCLT_ERR_SUCCESS;
}

// Does nothing unless the storage mode is fixed block. Values are tested in the order given and
// the first misfit ends the check, with its label in the log. With a block of 4096, 8192 passes
// and 10000 fails with a remainder of 1808. Zero passes for a non-zero block, so a seek to the
// start of an object is aligned.
ErrorNum osCltDataPrv_CheckFixedBlockAlignment(ClientDataSessionContextType* pContext,
                                               std::initializer_list<OSCLTDATA_AlignedValue> values) {
  if (!isFixedBlock(pContext)) return OSCLT_ERR_SUCCESS;
  constexpr ErrorNum kUnaligned = OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
  LogContextType* log = &pContext->LogContext;
  const uint32_t block = pContext->StorageMode.FixedBlockSizeUsed;
  if (block == 0) {  // never a divisor
    OSCLT_LOG_FAIL(log, kUnaligned, "Object fixed block size is 0.");
    return kUnaligned;
  }
  for (const OSCLTDATA_AlignedValue& v : values) {
    if (v.Value % block != 0) {
      OSCLT_LOG_FAIL(log, kUnaligned, "%s not fixed block aligned : %" PRIu64 ".", v.What, v.Value);
      return kUnaligned;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Runs the mode and buffer checks before alignment, so an unsupported mode is reported ahead of a
// misaligned offset. On fixed block storage both the buffer size and the seek offset must be whole
// blocks.
ErrorNum osCltDataPrv_ValidateSeekToWriteBytesParams(ClientDataSessionContextType* pContext,
                                                     uint64_t seekToWriteOffset, uint8_t useLowBandwidthMode,
                                                     uint32_t dataBufferSize) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  const ErrorNum status = osCltDataPrv_CheckModeAndBufferSize(
      pContext, useLowBandwidthMode ? kLowBWMode : kHighBWMode, useLowBandwidthMode != 0, dataBufferSize);
  if (status != OSCLT_ERR_SUCCESS) return status;
  return osCltDataPrv_CheckFixedBlockAlignment(
      pContext, {{"Data buffer size", dataBufferSize}, {"Seek offset", seekToWriteOffset}});
}

// Carries out the seek in two state machine events: the current mode is ended, then the write mode
// is started at the new offset. A seek to where the session already stands skips both. Once the
// context is known to be valid, each failure goes through osCltDataPrv_AbandonSeek, so a failed
// seek doesn't leave the session in its earlier write mode.
ErrorNum osCltDataPrv_SeekToWriteBytesLocked(ClientDataSessionContextType* pContext, uint64_t seekToWriteOffset,
                                             uint8_t truncate, uint8_t useLowBandwidthMode, uint32_t dataBufferSize,
                                             const ExternalChunkerType* pExternalChunker,
                                             CAStatisticsType* pCAStatistics, uint16_t varFixChunkSize) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  // Gathered for the log only. They show the values after forcing on aligned objects, while the
  // public entry logs what the caller passed.
  const SeekArguments arguments{seekToWriteOffset, truncate,       useLowBandwidthMode, dataBufferSize,
                                pExternalChunker,  pCAStatistics,  varFixChunkSize};
  logSeekArguments(c, __func__, OSCLT_LOG_LEVEL_DEBUG, arguments);

  const uint32_t mode = useLowBandwidthMode ? kLowBWMode : kHighBWMode;
  ClientPipelineContextType* pipeline = nullptr;
  ErrorNum status = osCltDataPrv_ValidateSeekToWriteBytesParams(c, seekToWriteOffset, useLowBandwidthMode,
                                                                dataBufferSize);
  // Fetched only after validation succeeds, so bad arguments are reported before the pipeline is
  // looked up.
  if (status == OSCLT_ERR_SUCCESS) status = osCltDataPrv_GetClientPipelineContext(log, c, &pipeline);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    osCltDataPrv_AbandonSeek(c);
    return status;
  }

  // The current write position is the object offset of the pipeline's buffer plus the offset
  // within that buffer. With 1048576 and 4096 the session stands at 1052672, and only a seek to
  // that offset can be skipped. Truncation, or a change of mode, buffer size or VarFix chunk size,
  // needs a real restart even at the same offset.
  const bool noOp = pipeline != nullptr && c->CurrentState == mode &&
                    pipeline->DataBufferObjectOffset + pipeline->DataBufferOffset == seekToWriteOffset && !truncate &&
                    c->CurrentAgreedWriteDataBufferSize == dataBufferSize && c->VarFixChunkSize == varFixChunkSize;
  if (noOp) {
    if (willLog(c, OSCLT_LOG_LEVEL_INFO))
      OSCLT_LOG_INFO(log,
                     "Seek is no-op (same mode, offset, no truncate, same buffer size, same varFixChunkSize) : %u, "
                     "%" PRIu64 ", %s, %u, %u.",
                     mode, seekToWriteOffset, yesNo(truncate), dataBufferSize, varFixChunkSize);
  } else {
    const bool low = useLowBandwidthMode != 0;
    TimerType timer{};
    osCltTim_StartTimer(&timer);
    EndModeEventParameters end{};
    end.SkipFlush = truncate ? 0 : 1;  // a truncating seek flushes what the ending mode wrote
    // The old mode has to end before the new one is raised, even if both are the same write mode,
    // because the start event is what brings in the new offset and sizes.
    status = raise(c, DataSessionEvent::EndMode, &end);
    // Added before the status is examined, so the time of a failed attempt is included too. Ending
    // and starting have separate slots for each bandwidth mode.
    c->DataAPICallMetrics.ElapsedMicroseconds[low ? kDataSlotSeekToWriteBytesLowBWEndMode
                                                  : kDataSlotSeekToWriteBytesHighBWEndMode] += elapsedSince(&timer);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to transit to 'Idle' state. Error : %d", status);
      osCltDataPrv_AbandonSeek(c);
      return status;
    }

    // Restarted because reading the previous phase stopped it; the start phase is thus measured on
    // its own.
    osCltTim_StartTimer(&timer);
    if (low) {
      StartLowBWWriteEventParameters start{};
      start.Offset = seekToWriteOffset;
      start.DataBufferSize = dataBufferSize;
      start.Truncate = truncate;
      // Copied by value into the event. Without a chunker the member keeps its initial value, and
      // the chunk size below says whether VarFix is wanted.
      if (pExternalChunker) start.ExternalChunker = *pExternalChunker;
      start.pCAStatistics = pCAStatistics;
      start.VarFixChunkSize = varFixChunkSize;
      status = raise(c, DataSessionEvent::StartLowBWWrite, &start);
    } else {
      StartHighBWWriteEventParameters start{};
      start.Offset = seekToWriteOffset;
      start.DataBufferSize = dataBufferSize;
      start.Truncate = truncate;
      status = raise(c, DataSessionEvent::StartHighBWWrite, &start);
    }
    c->DataAPICallMetrics.ElapsedMicroseconds[low ? kDataSlotSeekToWriteBytesLowBWStartMode
                                                  : kDataSlotSeekToWriteBytesHighBWStartMode] += elapsedSince(&timer);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status,
                     low ? "Unable to seek to write (low bandwidth). Requested seek offset : %" PRIu64
                           ", data buffer size : %u. Error : %d"
                         : "Unable to seek to write (high bandwidth). Requested seek offset : %" PRIu64
                           ", data buffer size : %u. Error : %d",
                     seekToWriteOffset, dataBufferSize, status);
      osCltDataPrv_AbandonSeek(c);
      return status;
    }
  }

  // Skipped and real seeks meet here: both mark a flush as pending and both count as one seek in
  // the throughput statistics.
  c->FlushPending = 1;
  ClientThroughputStatistics delta{};
  delta.SeekWriteCallCount = 1;
  status = addThroughput(c, delta);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltDataPrv_AbandonSeek(c);
    return status;
  }
  // Remembers the mode and buffer size of this seek for the WIP code. Outside WIP mode the tracked
  // offset and size both restart at the seek offset and then grow with each piece written: a seek
  // to 65536 followed by a write of 4096 leaves both at 69632. In WIP mode these two are left
  // alone here.
  if (WIPContextType* wip = c->pWIPContext) {
    wip->PreviousWriteLowBandwidthMode = useLowBandwidthMode;
    wip->PreviousWriteDataBufferSize = dataBufferSize;
    if (!wip->WIPMode) wip->ObjectOffset = wip->ObjectSize = seekToWriteOffset;
  }
  return OSCLT_ERR_SUCCESS;
}

// Shared body of the three public seeks. The slot is deferred until seekToWrite knows the
// effective bandwidth mode.
ErrorNum osCltData_SeekToWriteBytesInternal(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset,
                                            uint8_t truncate, uint8_t useLowBandwidthMode, uint32_t dataBufferSize,
                                            const ExternalChunkerType* pExternalChunker,
                                            CAStatisticsType* pCAStatistics, uint16_t varFixChunkSize) {
  DataCall call(__func__, osclt_data::kDataSlotDeferred);
  // If entering fails the status is returned directly, without leave(). After a successful entry
  // both outcomes of the seek go through leave(), so a new early return placed below would have to
  // do the same.
  const ErrorNum entered = call.enter(pDataSessionHandle);
  if (entered != OSCLT_ERR_SUCCESS) return entered;
  ClientDataSessionContextType* c = &call.session();
  const SeekArguments arguments{seekToWriteOffset, truncate,      useLowBandwidthMode, dataBufferSize,
                                pExternalChunker,  pCAStatistics, varFixChunkSize};
  logSeekArguments(c, __func__, OSCLT_LOG_LEVEL_INFO, arguments);
  // The arguments are passed by value, so the forcing done inside changes neither this copy nor
  // what was logged above.
  const ErrorNum status = seekToWrite(call, arguments);
  if (status == OSCLT_ERR_SUCCESS) {
    // No accepted write has size 0, so the next one after a seek is logged as a change of size,
    // together with its offset.
    c->LastTransferSize = 0;
    logWIPPosition(c);
  }
  return call.leave(status);
}

// Plain seek without chunker, statistics or VarFix. On an aligned object the zero chunk size is
// replaced by 4096 and low bandwidth mode is imposed.
ErrorNum osCltData_SeekToWriteBytes(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset, bool truncate,
                                    bool useLowBandwidthMode, uint32_t dataBufferSize) {
  return osCltData_SeekToWriteBytesInternal(pDataSessionHandle, seekToWriteOffset, truncate ? 1 : 0,
                                            useLowBandwidthMode ? 1 : 0, dataBufferSize, nullptr, nullptr, 0);
}

// The flag for low bandwidth is still the caller's, but passing a chunker or statistics with it
// off is refused unless the object is aligned, and there VarFix rules refuse them as well.
ErrorNum osCltDataCA_SeekToWriteBytes(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset,
                                      bool truncate, bool useLowBandwidthMode, uint32_t dataBufferSize,
                                      const ExternalChunkerType* pExternalChunker, CAStatisticsType* pCAStatistics) {
  return osCltData_SeekToWriteBytesInternal(pDataSessionHandle, seekToWriteOffset, truncate ? 1 : 0,
                                            useLowBandwidthMode ? 1 : 0, dataBufferSize, pExternalChunker,
                                            pCAStatistics, 0);
}

// Fixes low bandwidth mode, the only one that takes VarFix. A chunk size of 0 isn't rejected: the
// call then behaves like a plain low bandwidth seek.
ErrorNum osCltData_SeekToWriteBytesVarFix(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset,
                                          bool truncate, uint32_t dataBufferSize, uint16_t varFixChunkSize) {
  return osCltData_SeekToWriteBytesInternal(pDataSessionHandle, seekToWriteOffset, truncate ? 1 : 0, 1,
                                            dataBufferSize, nullptr, nullptr, varFixChunkSize);
}

// Cuts the caller's buffer into pieces that fit the agreed pipeline buffer and raises one
// WriteBytes event for each, with an implicit flush in between when one is due. It isn't atomic:
// if a later piece fails, earlier ones have already been handed over and counted as new data,
// while the throughput statistics stay unchanged.
ErrorNum osCltDataPrv_WriteBytesLocked(ClientDataSessionContextType* pContext, BufferType* pDataBuffer) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (pDataBuffer == nullptr || pDataBuffer->pBufferLocation == nullptr || pDataBuffer->BufferSize == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  const uint32_t size = pDataBuffer->BufferSize;
  const ErrorNum aligned = osCltDataPrv_CheckFixedBlockAlignment(c, {{"Data written size", size}});
  if (aligned != OSCLT_ERR_SUCCESS) return aligned;
  const uint32_t varFix = c->VarFixChunkSize;
  // The whole write must be a multiple of the chunk size. With 4096, a write of 12288 passes and
  // one of 10000 is refused before anything is sent.
  if (varFix != 0 && size % varFix != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_VARFIX_WRITE_SIZE_NOT_MULTIPLE_OF_CHUNK_SIZE,
                   "Data written size %u not multiple of VarFix chunk size %u.", size, varFix);
    return OSCLT_CLTERR_VARFIX_WRITE_SIZE_NOT_MULTIPLE_OF_CHUNK_SIZE;
  }
  // Placed after the argument checks, so stubbed writes still reject bad buffers and sizes. Valid
  // ones report success without touching the pipeline, the position or the statistics.
  if (c->SessionOptions.StubbedOutWrites) {
    OSCLT_LOG_DEBUG(log, "StubbedOutWrites.");
    return OSCLT_ERR_SUCCESS;
  }

  // In low-bandwidth writing a piece leaves the pipeline's buffer room for
  // one more chunk (or block, or VarFix chunk).
  uint32_t pieceSize = c->CurrentAgreedWriteDataBufferSize;
  // Example with VarFix 12288 and an agreed size of 1048576: the remainder of 4096 is dropped,
  // giving 1044480, and in low bandwidth mode one chunk is held back, giving pieces of 1032192, or
  // 84 chunks. Fixed block storage is tested first and reserves one block instead.
  uint32_t reserve = OSCLTDATA_MAXIMUM_CHUNK_SIZE;
  if (isFixedBlock(c)) {
    reserve = c->StorageMode.FixedBlockSizeUsed;
  } else if (varFix != 0) {
    pieceSize -= pieceSize % varFix;
    reserve = varFix;
  }
  const bool writing = c->CurrentState == kLowBWMode || c->CurrentState == kHighBWMode;
  // The comparison protects an unsigned subtraction. If the reserve equals or exceeds the piece,
  // the result is 0 and not a huge wrapped value.
  if (c->CurrentState == kLowBWMode) pieceSize = pieceSize > reserve ? pieceSize - reserve : 0;
  // Zero must not reach the loop: each pass would then advance by nothing and never finish. In a
  // write mode it is reported as a buffer too small to use.
  if (pieceSize == 0) {
    if (writing) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_BUFFER_SIZE, "Agreed data buffer size %u leaves no room for a piece.",
                     c->CurrentAgreedWriteDataBufferSize);
      return OSCLT_ERR_INVALID_BUFFER_SIZE;
    }
    pieceSize = size;  // outside a write mode the state machine refuses it whole
  }

  auto* bytes = static_cast<uint8_t*>(pDataBuffer->pBufferLocation);
  // With pieces of 1032192, a write of 2457600 goes out as 1032192, 1032192 and 393216. The last
  // piece is simply what remains.
  for (uint32_t written = 0; written < size;) {
    const uint32_t count = std::min(size - written, pieceSize);
    // Points into the caller's memory and copies nothing here. Both this descriptor and the event
    // parameters are locals of one pass, so they are valid only until raise returns.
    BufferType piece{count, bytes + written};
    BytesEventParameters parameters{};
    parameters.pBuffer = &piece;
    ErrorNum status = raise(c, DataSessionEvent::WriteBytes, &parameters);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to write to pipeline (state %u). BytesToWrite : %u. Error : %d",
                     c->CurrentState, count, status);
      return status;
    }
    written += count;
    // Updated before the flush test below, so that the test runs with this piece already included.
    c->NewDataSinceLastFlush += count;
    if (willLog(c, OSCLT_LOG_LEVEL_TRACE))
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "NewDataSinceLastFlush : %" PRIu64 ".", c->NewDataSinceLastFlush);
    c->FlushPending = 1;
    // Advanced piece by piece, not once at the end, so after a failure the tracked position still
    // covers exactly the pieces that were accepted.
    if (WIPContextType* wip = c->pWIPContext) {
      wip->ObjectOffset += count;
      wip->ObjectSize += count;
    }
    // Tested after each piece, so a single large write can flush more than once. A failing flush
    // ends the write even though its piece was accepted.
    if (osCltDataPrv_ImplicitFlushDue(c)) {
      status = osCltDataPrv_ImplicitFlush(c, nullptr, nullptr);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_GOTO(log, status);
        return status;
      }
    }
    if (willLog(c, OSCLT_LOG_LEVEL_TRACE))
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Wrote to pipeline (state %u). BytesWritten : %u, BytesYetToWrite %u",
                c->CurrentState, count, size - written);
  }

  // One call counts once with its full size, however many pieces it took.
  ClientThroughputStatistics delta{};
  delta.BytesWritten = size;
  delta.WriteCallCount = 1;
  return addThroughput(c, delta);
}

ErrorNum osCltData_WriteBytes(DataSessionHandle* pDataSessionHandle, BufferType* pDataBuffer) {
  return osclt_data::runCall(
      pDataSessionHandle, __func__, kDataSlotWriteBytes, OSCLT_LOG_LEVEL_DEBUG, HandleWording::Session,
      [&](DataCall& call) {
        ClientDataSessionContextType* c = &call.session();
        // A null buffer only skips the size logging here. On the ordinary path it is then refused
        // by osCltDataPrv_WriteBytesLocked, which keeps the null check in one place.
        if (pDataBuffer != nullptr) {
          const uint32_t size = pDataBuffer->BufferSize;
          call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "Requested data write buffer size : %u.", size);
          // Logs a size only when it differs from the previous one, which keeps a long run of
          // equal writes quiet. The offset shown is 0 when there is no WIP context. The size is
          // remembered before the write is tried, whether or not it succeeds.
          if (size != c->LastTransferSize) {
            call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "WriteBytes Size CHANGED To : %u At Offset :  %" PRIu64 ".",
                    size, c->pWIPContext ? c->pWIPContext->ObjectOffset : 0);
            c->LastTransferSize = size;
          }
        }
        const ErrorNum status = c->pWIPContext && c->pWIPContext->WIPMode
                                    ? osCltWIP_InterceptWriteBytes(c, pDataBuffer)
                                    : osCltDataPrv_WriteBytesLocked(c, pDataBuffer);
        if (status == OSCLT_ERR_SUCCESS) logWIPPosition(c);
        return status;
      });
}

// Forces out pending data through the Flush event and reports object sizes and statistics through
// the caller's pointers. All four are required, and each is checked before the event is raised, so
// a missing one is refused without flushing.
ErrorNum osCltData_Flush(DataSessionHandle* pDataSessionHandle, uint64_t* pObjectDataSize,
                         uint64_t* pObjectDataStored, JobStatisticsType* pJobStatistics,
                         ClientPipelineStatisticsType* pClientPipelineStatistics) {
  return osclt_data::runCall(
      pDataSessionHandle, __func__, kDataSlotFlush, OSCLT_LOG_LEVEL_INFO, HandleWording::Session,
      [&](DataCall& call) {
        if (pObjectDataSize == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object data size pointer is NULL.");
        if (pObjectDataStored == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                           "Invalid parameter : Object data stored pointer is NULL.");
        if (pJobStatistics == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : JobStatistics pointer is NULL.");
        if (pClientPipelineStatistics == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                           "Invalid parameter : ClientPipelineStatistics pointer is NULL.");
        ClientDataSessionContextType* c = &call.session();
        // Not an output of the public call: the event writes it here and it is only traced.
        uint64_t bytesCloned = 0;
        FlushEventParameters parameters{};
        parameters.pObjectDataSize = pObjectDataSize;
        parameters.pObjectDataStored = pObjectDataStored;
        parameters.pJobStatistics = pJobStatistics;
        parameters.pClientPipelineStatistics = pClientPipelineStatistics;
        parameters.pBytesCloned = &bytesCloned;
        // Raised directly on the state machine, without the WIP branch that the seek and the write
        // have.
        ErrorNum status = raise(c, DataSessionEvent::Flush, &parameters);
        if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL(call, status, "Unable to flush the data. Error : %d", status);
        call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "Bytes cloned : %" PRIu64 ".", bytesCloned);
        ClientThroughputStatistics delta{};
        delta.FlushCallCount = 1;
        status = addThroughput(c, delta);
        if (status != OSCLT_ERR_SUCCESS) return status;
        // The outputs are read only at this point, after the event has succeeded. On a failed
        // flush they are not logged.
        call.info(__LINE__, "Object Data Size : %" PRIu64 ".", *pObjectDataSize);
        call.info(__LINE__, "Object Data Stored : %" PRIu64 ".", *pObjectDataStored);
        rDbgPrv_LogJobStatisticsType(DATA_DUMP_AT(call, OSCLT_LOG_LEVEL_DEBUG), pJobStatistics);
        rDbgPrv_LogClientPipelineStatisticsType(DATA_DUMP_AT(call, OSCLT_LOG_LEVEL_DEBUG), pClientPipelineStatistics);
        logWIPPosition(c);
        return OSCLT_ERR_SUCCESS;
      });
}

// Which modes an object admits, the read-buffer ramp, the implicit flush and
// the forced end of a running pipeline.
#include "mod_data/DataModes.h"

#include <algorithm>
#include <cinttypes>

#include "mod_data/DataStateMachinePrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// Decides whether a data session mode may run on an object, sizes read buffers, and brings
// sessions to a flushed state. The client and server mode checks both start from the session's
// StorageMode and teaming flag, one consulting a fixed table and the other cached capability
// flags, and share one refusal path. Buffer selection runs a scan over ReadRampTable and then fits
// the result to the object's block size. The flush functions share NewDataSinceLastFlush: one
// tests it against the configured frequency, one raises the Flush event, and the pipeline end
// zeroes it after flushing the object directly.
constexpr uint32_t kModes = 11;
constexpr uint32_t kStorageModeNone = 0;
constexpr uint32_t kStorageModeVariableBlock = 1;
constexpr uint32_t kStorageModeFixedBlock = 2;

// The client's rule, by mode 1 to 11: variable block, variable block teamed,
// fixed block, fixed block teamed. Objects without dedupe admit no mode.
struct ClientModeRule {
  bool VariableBlock;
  bool VariableBlockTeamed;
  bool FixedBlock;
  bool FixedBlockTeamed;
};
// Row order is the mode number less one, so rows can't be reordered or inserted without shifting
// the rule of the modes after them. Teaming changes the answer for two modes: 2 loses variable
// block when teamed, and 11 loses both of its storage modes.
constexpr ClientModeRule kClientModeRules[kModes] = {
    {true, true, true, true},      // 1 low-bandwidth write
    {true, false, false, false},   // 2 high-bandwidth write
    {false, false, false, false},  // 3 low-bandwidth read
    {true, true, true, true},      // 4 high-bandwidth read
    {true, true, true, true},      // 5 write section
    {true, true, true, true},      // 6 read section
    {true, true, true, true},      // 7 clone extent
    {false, false, false, false},  // 8 low-bandwidth read parent extent
    {true, true, true, true},      // 9 high-bandwidth read parent extent
    {false, false, false, false},  // 10 low-bandwidth overlapped read
    {true, false, true, false},    // 11 high-bandwidth overlapped read
};

// A session with no teaming context counts as not teamed, so the mode checks then use the plain
// columns and flags instead of dereferencing null.
bool teamed(const ClientDataSessionContextType* pContext) {
  return pContext->pTeamingDataContext && pContext->pTeamingDataContext->TeamingMode;
}

// Shared by the client and server checks, so the logged text doesn't tell which of them refused.
// Returning the code lets a caller log and refuse in a single expression.
ErrorNum refuseMode(ClientDataSessionContextType* pContext, uint32_t mode) {
  LogContextType* log = &pContext->LogContext;
  OSCLT_LOG_FAIL(log, OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
                 "Data Session Mode (%u) not supported for Object StorageMode (%u), Teaming (%s).", mode,
                 pContext->StorageMode.DedupeMode, teamed(pContext) ? "Yes" : "No");
  return OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE;
}

// The caller picks the group by storage mode and teaming; this picks the flag by mode. Unlike the
// client check, it has no range test, so mode 0 or 12 is answered by SupportLowBWWrite instead of
// being refused as out of range.
bool serverFlag(const SupportDataSessionModesType& group, uint32_t mode) {
  switch (mode) {
    case 2:
      return group.SupportHighBWWrite;
    case 3:
      return group.SupportLowBWRead;
    case 4:
      return group.SupportHighBWRead;
    case 5:
      return group.SupportRawWrite;
    case 6:
      return group.SupportRawRead;
    case 7:
      return group.SupportCloneExtent;
    case 8:
      return group.SupportLowBWReadParentExtent;
    case 9:
      return group.SupportHighBWReadParentExtent;
    case 10:
      return group.SupportLowBWReadOverlappedExtent;
    case 11:
      return group.SupportHighBWReadOverlappedExtent;
    default:
      return group.SupportLowBWWrite;  // mode 1, and any mode outside 1 to 11
  }
}

const char* yesNo(bool value) { return value ? "Yes" : "No"; }

ErrorNum blockSizeZero(LogContextType* log) {
  OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Block size passed as 0 with object fixed block size dedupe mode");
  return OSCLT_ERR_INTERNAL_ERROR;
}

// The ramp scan; the lines carry the name of the step it once was.
ErrorNum alignBufferSizeToRamp(ClientDataSessionContextType* pContext, uint32_t current, uint32_t maximum, bool rampUp,
                               uint32_t* pResult) {
  LogContextType* log = &pContext->LogContext;
  constexpr char kName[] = "osCltDataPrv_AlignBufferSizeToRamp";
  const bool fixedBlock = pContext->StorageMode.DedupeMode == kStorageModeFixedBlock;
  const uint32_t block = pContext->StorageMode.FixedBlockSizeUsed;
  // The table ascends, so the first step that passes is also the smallest that does. On a
  // variable-block object with current 20480, ramping up passes over 4096 and 20480 and picks
  // 75776, while rampUp false keeps 20480. A current size between steps, such as 30000, moves to
  // 75776 in both cases.
  for (uint32_t step = 0; step < OSCLTDATA_READ_RAMP_STEPS; ++step) {
    const uint32_t ramp = ReadRampTable[step];
    uint32_t compare = ramp;
    if (fixedBlock) {
      // Tested before the modulo below, which would otherwise divide by zero.
      if (block == 0) return blockSizeZero(log);
      // A step smaller than one block would round down to 0, so it can't be a candidate. With
      // 8192-byte blocks, the 4096 step is passed over and the scan starts in effect at 20480.
      if (block > ramp) {
        osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, kName, __LINE__,
                     "Ramp size %u smaller than object block size %u", ramp, block);
        continue;
      }
      // The current size of a fixed-block pipeline has already been rounded down, so the step must
      // be rounded the same way before comparing. With 8192-byte blocks, 20480 becomes 16384.
      // Comparing a current size of 16384 with the raw 20480 would select that step again, the
      // caller would round it back to 16384, and the ramp would stop growing. Rounded, the scan
      // goes on to 75776, which compares as 73728.
      compare = ramp - ramp % block;
    }
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, kName, __LINE__,
                 "Ramp step : %u, Fixed Block : %s, Ramp Up : %s, Current Buffer Size : %u, Compare Value : %u", step,
                 yesNo(fixedBlock), yesNo(rampUp), current, compare);
    // The result is the unrounded step capped by maximum;
    // osCltDataPrv_SelectReadPipelineBufferSize does the block rounding afterwards. The cap may
    // even bring the result below current when maximum is smaller than it.
    if (compare > current) {
      *pResult = std::min(maximum, ramp);
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, kName, __LINE__,
                   "Adjusted ramp buffer to size : %u. Ramp value %u. (currentPipelineBufferSize=%u, "
                   "compareValue=%u, rampUp=%s)",
                   ramp, step, current, compare, yesNo(rampUp));
      // The message above reports the step before the cap, so a second one gives the size really
      // chosen when the maximum cuts it.
      if (maximum < ramp)
        osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, kName, __LINE__, "Adjusted ramp buffer to size : %u.",
                     maximum);
      return OSCLT_ERR_SUCCESS;
    }
    // Equality counts when the caller isn't ramping up: the size already sits on a step and stays
    // there, still bounded by maximum. When ramping up, an equal step is passed over so that the
    // scan reaches the next one.
    if (!rampUp && compare == current) {
      *pResult = std::min(maximum, current);
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, kName, __LINE__,
                   "Keeping ramp buffer at size : %u. Ramp value %u. (currentPipelineBufferSize=%u, "
                   "compareValue=%u, rampUp=%s)",
                   current, step, current, compare, "No");
      return OSCLT_ERR_SUCCESS;
    }
  }
  *pResult = maximum;
  // Reached when current is at or beyond the last step while ramping up, beyond it otherwise, or
  // when the block is larger than the whole table. An 8388608-byte block skips all nine steps, and
  // a maximum of 16777216 then becomes the result.
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, kName, __LINE__, "Adjusted ramp buffer to size : %u.", maximum);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltDataPrv_SupportClientDataSessionModesForStorageMode(ClientDataSessionContextType* pContext,
                                                                  uint32_t mode) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "Invalid data session context.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  const uint32_t storageMode = pContext->StorageMode.DedupeMode;
  // An unknown storage mode is an internal error, tested ahead of the mode number, so it is
  // reported that way even when the mode is out of range too.
  if (storageMode != kStorageModeNone && storageMode != kStorageModeVariableBlock &&
      storageMode != kStorageModeFixedBlock) {
    OSCLT_LOG_GOTO(&pContext->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The range test must come before the table lookup: mode is unsigned, so 0 less one would wrap
  // to a huge index, and 12 would read past the last row.
  if (storageMode == kStorageModeNone || mode < 1 || mode > kModes) return refuseMode(pContext, mode);
  const ClientModeRule& rule = kClientModeRules[mode - 1];
  const bool team = teamed(pContext);
  const bool allowed = storageMode == kStorageModeVariableBlock ? (team ? rule.VariableBlockTeamed : rule.VariableBlock)
                                                                : (team ? rule.FixedBlockTeamed : rule.FixedBlock);
  return allowed ? OSCLT_ERR_SUCCESS : refuseMode(pContext, mode);
}

// Unlike the client check, this one consults a flag group for objects without dedupe, so the
// server may admit a mode there that the client's rule refuses.
ErrorNum osCltDataPrv_SupportServerDataSessionModesForStorageMode(ClientDataSessionContextType* pContext,
                                                                  uint32_t mode) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "Invalid data session context.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &pContext->LogContext;
  ServerCapabilitiesType capabilities{};
  const ErrorNum status = osCltTeamData_GetCachedServerCapabilities(pContext->pTeamingDataContext, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  const bool team = teamed(pContext);
  // Points into the local capabilities copy, so it is valid only until this function returns.
  const SupportDataSessionModesType* group = nullptr;
  switch (pContext->StorageMode.DedupeMode) {
    case kStorageModeVariableBlock:
      group = team ? &capabilities.SupportTeamingDataSessionModesForStorageModeVariableBlock
                   : &capabilities.SupportDataSessionModesForStorageModeVariableBlock;
      break;
    case kStorageModeFixedBlock:
      group = team ? &capabilities.SupportTeamingDataSessionModesForStorageModeFixedBlock
                   : &capabilities.SupportDataSessionModesForStorageModeFixedBlock;
      break;
    case kStorageModeNone:
      group = team ? &capabilities.SupportTeamingDataSessionModesForStorageModeNoDedupe
                   : &capabilities.SupportDataSessionModesForStorageModeNoDedupe;
      break;
    default:
      OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
      return OSCLT_ERR_INTERNAL_ERROR;
  }
  return serverFlag(*group, mode) ? OSCLT_ERR_SUCCESS : refuseMode(pContext, mode);
}

ErrorNum osCltDataPrv_SelectReadPipelineBufferSize(ClientDataSessionContextType* pContext, uint32_t currentSize,
                                                   uint32_t minimumSize, uint32_t maximumSize, bool rampUp,
                                                   uint32_t* pNewSize) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  LogContextType* log = &pContext->LogContext;
  if (!pNewSize) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : new buffer size pointer is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  *pNewSize = 0;
  // Raising the size to the minimum before the scan makes the minimum a starting point, not the
  // answer. With a current size of 0 and a minimum of 131072 on a variable-block object, ramping
  // up gives 262144 and not ramping gives 131072, if the maximum allows. When minimum exceeds
  // maximum, maximum wins.
  if (currentSize < minimumSize) {
    currentSize = minimumSize;
    OSCLT_LOG_INFO(log, "Adjusted ramp buffer to size : %u.", minimumSize);
  }
  uint32_t result = 0;
  const ErrorNum status = alignBufferSizeToRamp(pContext, currentSize, maximumSize, rampUp, &result);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (pContext->StorageMode.DedupeMode == kStorageModeFixedBlock) {
    const uint32_t block = pContext->StorageMode.FixedBlockSizeUsed;
    if (block == 0) return blockSizeZero(log);
    // A maximum below one block leads here. With 131072-byte blocks and a maximum of 65536, the
    // scan returns 65536, and rounding that down would give a buffer of 0 bytes. The output stays
    // at the 0 stored earlier, as on the other failures after that store.
    if (block > result) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "New buffer size %u smaller than object block size %u", result,
                     block);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // Rounds the cap as well as the steps: a result of 100000 taken from maximum becomes 98304
    // with 8192-byte blocks.
    result -= result % block;
    OSCLT_LOG_INFO(log, "Adjusted ramp buffer to size : %u.", result);
  }
  *pNewSize = result;
  return OSCLT_ERR_SUCCESS;
}

// A frequency of 0 turns implicit flushing off. Otherwise reaching the value is enough: with
// 1048576, a count of 1048575 isn't due and 1048576 is. The context is dereferenced unchecked, so
// callers must pass a valid one.
bool osCltDataPrv_ImplicitFlushDue(const ClientDataSessionContextType* pContext) {
  const uint64_t frequency = pContext->SessionOptions.ImplicitFlushFrequency;
  return frequency != 0 && frequency <= pContext->NewDataSinceLastFlush;
}

ErrorNum osCltDataPrv_ImplicitFlush(ClientDataSessionContextType* pContext, uint64_t* pBytesCloned,
                                    ObjectKeyExtent* pBadParentObjectKeyExtent) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  LogContextType* log = &pContext->LogContext;
  OSCLT_LOG_INFO(log, "Doing implicit flush after transmitting %" PRIu64 " bytes since last checkpoint.",
                 pContext->NewDataSinceLastFlush);
  uint64_t objectDataSize = 0;
  uint64_t objectDataStored = 0;
  JobStatisticsType jobStatistics{};
  ClientPipelineStatisticsType pipelineStatistics{};
  // The initializers are positional and must follow the field order of FlushEventParameters. The
  // first four point at locals of this call, so the event's handling mustn't keep them after it
  // returns; their values serve for logging here. The last two are the caller's own pointers and
  // may be null.
  FlushEventParameters flush{&objectDataSize,     &objectDataStored, &jobStatistics,
                             &pipelineStatistics, pBytesCloned,      pBadParentObjectKeyExtent};
  const ErrorNum status = osCltDataPrv_ObjectDataSessionStateMachine(log, pContext, DataSessionEvent::Flush, &flush);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Implicit flush failed. Error : %d.", status);
    return status;
  }
  OSCLT_LOG_INFO(log, "Object Data Size : %" PRIu64 ".", objectDataSize);
  OSCLT_LOG_INFO(log, "Object Data Stored : %" PRIu64 ".", objectDataStored);
  rDbgPrv_LogJobStatisticsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, &jobStatistics);
  rDbgPrv_LogClientPipelineStatisticsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                          &pipelineStatistics);
  const WIPContextType* wip = pContext->pWIPContext;
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
            wip ? wip->ObjectOffset : 0, wip ? wip->ObjectSize : 0);
  return OSCLT_ERR_SUCCESS;
}

// Tries to get as far as it can: a failed partition flush or an unknown mode is remembered while
// the work goes on, but a failed pipeline end or object flush returns at once. The partition flush
// comes first, while the pipeline is still there.
ErrorNum osCltDataPrv_EndClientPipeline(ClientDataSessionContextType* pContext) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pClientDataSessionContext is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  LogContextType* log = &pContext->LogContext;
  ErrorNum remembered = OSCLT_ERR_SUCCESS;
  if (pContext->pWIPContext && pContext->pWIPContext->WIPMode) {
    const ErrorNum flushed = osCltDataPrv_FlushWIPPartitions(pContext);
    if (flushed != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to Flush WIP partitions Error : %d", flushed);
      remembered = flushed;
    }
  }
  uint64_t objectOffset = 0;
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  // A missing pipeline reads as mode 0 instead of being dereferenced.
  const uint32_t mode = pipeline ? pipeline->PipelineMode : 0;
  ErrorNum ended = OSCLT_ERR_SUCCESS;
  switch (mode) {
    case OSCLT_PIPELINE_MODE_LOW_BW_WRITE:
      ended = osCltPln_EndLowBWWritePipeline(&pContext->pClientPipelineContext, &objectOffset,
                                             &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
      break;
    case OSCLT_PIPELINE_MODE_HIGH_BW_WRITE:
      ended = osCltPln_EndHighBWWritePipeline(&pContext->pClientPipelineContext, &objectOffset,
                                              &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
      break;
    case OSCLT_PIPELINE_MODE_LOW_BW_READ:
      ended = osCltPln_EndLowBWReadPipeline(&pContext->pClientPipelineContext, &objectOffset,
                                            &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
      break;
    case OSCLT_PIPELINE_MODE_HIGH_BW_READ:
      ended = osCltPln_EndHighBWReadPipeline(&pContext->pClientPipelineContext, &objectOffset,
                                             &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
      break;
    case OSCLT_PIPELINE_MODE_WRITE_SECTIONS:
    case OSCLT_PIPELINE_MODE_READ_SECTIONS:
      ended = mode == OSCLT_PIPELINE_MODE_WRITE_SECTIONS
                  ? osCltPln_EndWriteSectionPipeline(&pContext->pClientPipelineContext, &objectOffset,
                                                     &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics)
                  : osCltPln_EndReadSectionPipeline(&pContext->pClientPipelineContext, &objectOffset,
                                                    &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
      // Transactions still active when a section pipeline is forced to end don't count as a
      // failure here, so the object flush below still runs.
      if (ended == OSCLT_CLTERR_ABANDONED_ACTIVE_TRANSACTIONS) ended = OSCLT_ERR_SUCCESS;
      break;
    case OSCLT_PIPELINE_MODE_CLONE_EXTENT: {
      const OSCLTDATA_CloneEnd end = osCltDataPrv_EndClonePipeline(log, pContext, nullptr);
      objectOffset = end.ObjectOffset;
      // The clone end reports two results; a failure to end the pipeline takes precedence over a
      // failure in Counted.
      ended = end.Ended != OSCLT_ERR_SUCCESS ? end.Ended : end.Counted;
      break;
    }
    // This end call and the overlapped one below yield no object offset, so the flush receives the
    // initial 0.
    case OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT:
      ended = osCltPln_EndHighBWReadParentExtentPipeline(&pContext->pClientPipelineContext,
                                                         &pContext->PipelineStatistics,
                                                         &pContext->PipelineAPICallMetrics);
      break;
    case OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ:
      ended = osCltPln_EndHighBWReadOverlappedExtentPipeline(
          &pContext->pClientPipelineContext, &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
      break;
    default:
      // ended stays at success here, so the object flush is still attempted. The internal error is
      // returned at the end unless a partition flush failure was remembered before it.
      OSCLT_LOG_ERROR(log, "Unknown pipeline type: %d", static_cast<int>(mode));
      if (remembered == OSCLT_ERR_SUCCESS) remembered = OSCLT_ERR_INTERNAL_ERROR;
      break;
  }
  // Returning here skips the object flush, so FlushPending and NewDataSinceLastFlush keep their
  // values. The statistics are reset all the same, and the result of that reset is dropped in
  // favour of the pipeline's error.
  if (ended != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, ended);
    osCltDataPrv_ResetDataStatistics(pContext, &pContext->PipelineStatistics);
    return ended;
  }
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
            pContext->pWIPContext ? pContext->pWIPContext->ObjectOffset : 0,
            pContext->pWIPContext ? pContext->pWIPContext->ObjectSize : 0);
  uint64_t objectDataSize = 0;
  uint64_t objectDataStored = 0;
  JobStatisticsType jobStatistics{};
  const ErrorNum flushed = osCltTeamData_ObjectFlush(pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext),
                                                     objectOffset, &pContext->PipelineStatistics, false, false,
                                                     &objectDataSize, &objectDataStored, &jobStatistics);
  // Zeroed before the flush result is looked at, so a failed flush restarts the count too.
  // FlushPending, in contrast, is cleared after success alone; the overlapped-read seek reads it
  // to decide whether ending a mode may skip its flush.
  pContext->NewDataSinceLastFlush = 0;
  OSCLT_LOG_DEBUG(log, "NewDataSinceLastFlush : %" PRIu64 ".", pContext->NewDataSinceLastFlush);
  if (flushed != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, flushed);
    osCltDataPrv_ResetDataStatistics(pContext, &pContext->PipelineStatistics);
    return flushed;
  }
  pContext->FlushPending = 0;
  // Must follow the object flush, which takes PipelineStatistics as input. An error remembered
  // from earlier outranks a failure of this reset.
  const ErrorNum reset = osCltDataPrv_ResetDataStatistics(pContext, &pContext->PipelineStatistics);
  return remembered != OSCLT_ERR_SUCCESS ? remembered : reset;
}


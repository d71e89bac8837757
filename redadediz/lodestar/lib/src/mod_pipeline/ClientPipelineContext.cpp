// What every pipeline mode shares: the context's common fields, the argument
// contract of Start and End, the thresholds and the statistics fold.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mod_lib/ClientDebug.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// Entries are matched to PipelineAPICallSlot by position alone, so a slot added or moved in the
// enum needs the same change here. Otherwise every later name shifts without a compile error, and
// entries missing at the end become null. The nulls stand at slots 13, 25 to 28 and 37.
constexpr const char* kSlotNames[OSCLTPLN_API_SLOTS] = {
    "StartLowBWWrite",
    "StartLowBWWriteDataBuf",
    "StartLowBWWriteTrnManBuf",
    "StartLowBWWriteTrnChkBuf",
    "StartHighBWWrite",
    "StartLowBWRead",
    "StartHighBWRead",
    "StartWriteSection",
    "StartWriteSectionTrnManBuf",
    "StartWriteSectionTrnChkBuf",
    "StartReadSection",
    "StartCloneExtent",
    "StartHighBWReadParentExtent",
    nullptr,
    "WriteToLowBW",
    "WriteToHighBW",
    "ReadFromLowBW",
    "ReadFromHighBW",
    "MatchInWriteSection",
    "StoreInWriteSection",
    "GetManifestInReadSection",
    "GetChunksInReadSection",
    "TransmitCloneRequests",
    "CloneParentExtent",
    "ReadFromHighBWParentExtent",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "EndLowBWWrite",
    "EndHighBWWrite",
    "EndLowBWRead",
    "EndHighBWRead",
    "EndWriteSection",
    "EndReadSection",
    "EndCloneExtent",
    "EndHighBWReadParentExtent",
    nullptr,
};

// Fold of the low-bandwidth write counters (mode 1).
void foldLowBWWrite(ClientPipelineContextType* context, ClientPipelineStatisticsType* session,
                    uint32_t pipelinesEnded) {
  // Both references point into the context, so the resets at the end clear the pipeline's own
  // counters and not copies.
  LowBandwidthWriteSessionType& write = context->LowBandwidthWriteSession;
  LowBWWritePipelineStatisticsType& low = write.LowBandwidthStatistics;
  session->NumberOfLowBWWritePipelines += pipelinesEnded;
  // The size is assigned while its neighbours are added up: the session keeps the value of the
  // pipeline folded last, not a sum.
  session->LastLowBWWriteDataBufferSize = context->DataBufferSize;
  session->LowBWBytesWritten += write.WriteStatistics.BytesWrittenToPipeline;
  session->TotalChunkingTime += low.TotalChunkingTime;
  session->ChunkingCallCount += low.ChunkingCallCount;
  session->TotalHashingTime += low.TotalHashingTime;
  session->HashingCallCount += low.HashingCallCount;
  session->TotalPopulateManifestBufferTime += low.TotalPopulateManifestBufferTime;
  session->TotalMarkNewChunksTime += low.TotalMarkNewChunksTime;
  session->TotalChunkCompressionTime += low.TotalChunkCompressionTime;
  session->TotalPopulateChunkBufferTime += low.TotalPopulateChunkBufferTime;
  session->TotalBidSectionManifestTime += low.TotalBidSectionManifestTime;
  session->BidSectionManifestCallCount += low.BidSectionManifestCallCount;
  session->TotalMatchSectionManifestTime += low.TotalMatchSectionManifestTime;
  session->TotalStoreSectionTime += low.TotalStoreSectionTime;
  session->TotalChunkHashThreadTime += low.TotalChunkHashThreadTime;
  // Only the pipeline's counters are read here. What a match-store thread has counted in its own
  // context is missing until the join adds it, so a fold before the join leaves those figures for
  // a later one.
  session->TotalMatchStoreThreadTime += write.WriteStatistics.TotalSrvCommsThreadTime;
  session->NumberOfTransactions += low.NumberOfTransactionsStarted;
  session->TotalTimeInLowBWWritePipeline += write.WriteStatistics.TotalTimeInWritePipeline;
  // Zeroing makes the fold repeatable. If a flush folds 8 MiB with pipelinesEnded 0 and 2 MiB more
  // follow before End folds with 1, the session gains 10 MiB and one pipeline. Without the reset
  // it would gain 18 MiB.
  write.WriteStatistics = {};
  low = {};
}

// Fold for mode 2. Thread time and exchange time go to separate session totals, because with a
// background write thread the two are measured apart.
void foldHighBWWrite(ClientPipelineContextType* context, ClientPipelineStatisticsType* session,
                     uint32_t pipelinesEnded) {
  PipelineWriteStatistics& write = context->HighBandwidthWriteSession.WriteStatistics;
  session->NumberOfHighBWWritePipelines += pipelinesEnded;
  session->LastHighBWWriteDataBufferSize = context->DataBufferSize;
  session->HighBWBytesWritten += write.BytesWrittenToPipeline;
  session->TotalTimeInHighBWWritePipeline += write.TotalTimeInWritePipeline;
  session->TotalWriteBytesThreadTime += write.TotalSrvCommsThreadTime;
  session->TotalWriteBytesTime += write.TotalSrvCommsOperatonTime;
  write = {};
}

// Fold for mode 3. The manifest, new-chunk, chunk-buffer and transaction totals it adds to are
// also fed by mode 1 and the section modes, so in the session they are sums over modes and cannot
// be split by direction afterwards.
void foldLowBWRead(ClientPipelineContextType* context, ClientPipelineStatisticsType* session,
                   uint32_t pipelinesEnded) {
  LowBandwidthReadSessionType& read = context->LowBandwidthReadSession;
  LowBWWritePipelineStatisticsType& low = read.LowBandwidthStatistics;
  session->NumberOfLowBWReadPipelines += pipelinesEnded;
  session->LastLowBWReadDataBufferSize = context->DataBufferSize;
  session->LowBWBytesRead += read.ReadStatistics.BytesReadFromPipeline;
  session->TotalPopulateManifestBufferTime += low.TotalPopulateManifestBufferTime;
  session->TotalMarkNewChunksTime += low.TotalMarkNewChunksTime;
  session->TotalPopulateChunkBufferTime += low.TotalPopulateChunkBufferTime;
  session->TotalGetExtentRegionsTime += low.TotalGetExtentRegionsTime;
  session->TotalGetSectionManifestTime += low.TotalGetSectionManifestTime;
  session->TotalGetSectionChunksTime += low.TotalGetSectionChunksTime;
  session->NumberOfTransactions += low.NumberOfTransactionsStarted;
  session->TotalTimeInLowBWReadPipeline += read.ReadStatistics.TotalTimeInReadPipeline;
  read.ReadStatistics = {};
  low = {};
}

// Fold for mode 7. It touches counters only: extents still waiting in the cache stay there, and
// their bytes are counted in a later fold. The cache size it records is a number of entries, not
// of bytes as in the other folds.
void foldCloneExtent(ClientPipelineContextType* context, ClientPipelineStatisticsType* session,
                     uint32_t pipelinesEnded) {
  CloneExtentSessionType& clone = context->CloneExtentSession;
  session->NumberOfCloneExtentPipelines += pipelinesEnded;
  session->LastCloneExtentCacheSize = clone.CloneExtentCacheSize;
  session->BytesCloned += clone.CloneStatistics.BytesProcessedByPipeline;
  session->TotalCloneExtentTime += clone.CloneStatistics.TotalSrvCommsOperatonTime;
  // CloneStatistics has the field layout of the read statistics, so the whole time spent in the
  // clone pipeline sits in TotalTimeInReadPipeline.
  session->TotalTimeInCloneExtentPipeline += clone.CloneStatistics.TotalTimeInReadPipeline;
  clone.CloneStatistics = {};
}

// Fold for mode 4. There is no count of transactions or chunks to carry over, since each refill is
// a plain byte read.
void foldHighBWRead(ClientPipelineContextType* context, ClientPipelineStatisticsType* session,
                    uint32_t pipelinesEnded) {
  HighBandwidthReadSessionType& read = context->HighBandwidthReadSession;
  session->NumberOfHighBWReadPipelines += pipelinesEnded;
  session->LastHighBWReadDataBufferSize = context->DataBufferSize;
  session->HighBWBytesRead += read.ReadStatistics.BytesReadFromPipeline;
  session->TotalReadBytesTime += read.ReadStatistics.TotalSrvCommsOperatonTime;
  session->TotalTimeInHighBWReadPipeline += read.ReadStatistics.TotalTimeInReadPipeline;
  session->TotalGetExtentRegionsTime += read.TotalGetExtentRegionsTime;
  read.ReadStatistics = {};
  // This counter lies outside ReadStatistics, so the assignment above does not clear it. Without
  // its own reset, the next fold would add the same time again.
  read.TotalGetExtentRegionsTime = 0;
}

// Fold for modes 5 and 6, which share one record. PipelineMode decides which session totals
// receive it, so the mode must still be set when this runs.
void foldSections(ClientPipelineContextType* context, ClientPipelineStatisticsType* session, uint32_t pipelinesEnded) {
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  LowBWWritePipelineStatisticsType& low = raw.LowBandwidthStatistics;
  const bool writing = context->PipelineMode == OSCLT_PIPELINE_MODE_WRITE_SECTIONS;
  if (writing) {
    session->NumberOfWriteSectionPipelines += pipelinesEnded;
    session->LastWriteSectionDataBufferSize = context->DataBufferSize;
    session->WriteSectionBytesWritten += raw.PipelineStatistics.BytesWrittenToPipeline;
    session->TotalChunkCompressionTime += low.TotalChunkCompressionTime;
    session->TotalBidSectionManifestTime += low.TotalBidSectionManifestTime;
    session->BidSectionManifestCallCount += low.BidSectionManifestCallCount;
    session->TotalMatchSectionManifestTime += low.TotalMatchSectionManifestTime;
    session->TotalStoreSectionTime += low.TotalStoreSectionTime;
    session->TotalTimeInWriteSectionPipeline += raw.PipelineStatistics.TotalTimeInWritePipeline;
  } else {
    session->NumberOfReadSectionPipelines += pipelinesEnded;
    session->LastReadSectionDataBufferSize = context->DataBufferSize;
    // The shared record uses the write statistics type for both directions. In mode 6
    // BytesWrittenToPipeline therefore holds bytes read, and TotalTimeInWritePipeline, used below,
    // holds the time of the read pipeline.
    session->ReadSectionBytesRead += raw.PipelineStatistics.BytesWrittenToPipeline;
    session->TotalGetExtentRegionsTime += low.TotalGetExtentRegionsTime;
    session->TotalGetSectionManifestTime += low.TotalGetSectionManifestTime;
    session->TotalGetSectionChunksTime += low.TotalGetSectionChunksTime;
    session->TotalTimeInReadSectionPipeline += raw.PipelineStatistics.TotalTimeInWritePipeline;
  }
  // These four totals are fed in both directions, so they are added once after the branch.
  session->TotalPopulateManifestBufferTime += low.TotalPopulateManifestBufferTime;
  session->TotalMarkNewChunksTime += low.TotalMarkNewChunksTime;
  session->TotalPopulateChunkBufferTime += low.TotalPopulateChunkBufferTime;
  session->NumberOfTransactions += low.NumberOfTransactionsStarted;
  raw.PipelineStatistics = {};
  low = {};
}

// Fold for mode 9. Parent bytes and times have session totals of their own, apart from those of
// mode 4; only the extent-region time goes into a total shared with other read modes.
void foldReadParentExtent(ClientPipelineContextType* context, ClientPipelineStatisticsType* session,
                          uint32_t pipelinesEnded) {
  HighBandwidthReadParentExtentSessionType& read = context->HighBandwidthReadParentExtentSession;
  session->NumberOfHighBWReadParentExtentPipelines += pipelinesEnded;
  session->LastHighBWReadParentExtentDataBufferSize = context->DataBufferSize;
  session->HighBWParentBytesRead += read.ReadStatistics.BytesReadFromPipeline;
  session->TotalReadParentExtentTime += read.ReadStatistics.TotalSrvCommsOperatonTime;
  session->TotalTimeInHighBWReadParentExtentPipeline += read.ReadStatistics.TotalTimeInReadPipeline;
  session->TotalGetExtentRegionsTime += read.TotalGetExtentRegionsTime;
  read.ReadStatistics = {};
  // Kept outside ReadStatistics, as in mode 4, and so cleared separately.
  read.TotalGetExtentRegionsTime = 0;
}

// Values are stored over the old ones, not added as in the folds. The totals come from the
// session-wide statistics object and not from one pipeline, so adding them at each fold would
// count the same calls repeatedly.
void copyCallbackStatistics(const ClientThroughputStatistics& totals, CallbackStatisticsType* callback) {
  callback->TotalTimeInThrottleCallback = totals.TotalTimeInCallback;
  callback->TotalTimeInThrottleSleep = totals.TotalSleepTime;
  callback->WriteCallCount = totals.WriteCallCount;
  callback->ReadCallCount = totals.ReadCallCount;
  callback->CloneCallCount = totals.CloneCallCount;
  callback->OpenParentCallCount = totals.OpenParentCallCount;
  callback->CloseParentCallCount = totals.CloseParentCallCount;
  callback->ReadParentCallCount = totals.ReadParentCallCount;
  callback->OverlappedReadCallCount = totals.OverlappedReadCallCount;
  callback->OverlappedReadSubmitCallCount = totals.OverlappedReadSubmitCallCount;
  callback->OverlappedReadGetEventCallCount = totals.OverlappedReadGetEventCallCount;
  callback->VerifyCallCount = totals.VerifyCallCount;
  callback->FlushCallCount = totals.FlushCallCount;
  callback->GetExtentRegionsCallCount = totals.GetExtentRegionsCallCount;
  callback->SeekWriteCallCount = totals.SeekWriteCallCount;
  callback->SeekReadCallCount = totals.SeekReadCallCount;
  callback->SeekCloneCallCount = totals.SeekCloneCallCount;
  callback->SeekReadParentCallCount = totals.SeekReadParentCallCount;
  callback->SeekReadOverlappedCallCount = totals.SeekReadOverlappedCallCount;
  callback->TransmitCallCount = totals.TransmitCallCount;
  callback->ReceiveCallCount = totals.ReceiveCallCount;
}

// Moves the metrics: after the sums are taken the source is zeroed, so a flush followed by End
// counts each call once. The pipeline slots and the chunking slots are arrays of different
// lengths, hence two loops with their own bounds.
void addMetrics(PipelineAPICallMetrics* into, PipelineAPICallMetrics* from) {
  for (uint32_t slot = 0; slot < OSCLTPLN_API_SLOTS; ++slot) {
    into->CallCount[slot] += from->CallCount[slot];
    into->ElapsedMicroseconds[slot] += from->ElapsedMicroseconds[slot];
  }
  for (uint32_t slot = 0; slot < OSCLTCHK_API_SLOTS; ++slot) {
    into->ChunkingMetrics.CallCount[slot] += from->ChunkingMetrics.CallCount[slot];
    into->ChunkingMetrics.ElapsedMicroseconds[slot] += from->ChunkingMetrics.ElapsedMicroseconds[slot];
  }
  *from = {};
}

}  // namespace

// The parameter is a plain number, so values outside the enum may arrive too. The range covers 1
// to 7 and the two comparisons add 9 and 11; 0, 8, 10 and anything from 12 up give false.
bool osCltPln_IsPipelineMode(uint32_t mode) {
  return (mode >= OSCLT_PIPELINE_MODE_LOW_BW_WRITE && mode <= OSCLT_PIPELINE_MODE_CLONE_EXTENT) ||
         mode == OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT || mode == OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ;
}

// The bound is tested before the table is indexed. Slot 38 gives null, just as the unnamed slot 13
// does, so a caller walking the slots must treat null as nothing to print and not as the end of
// the table.
const char* osCltPln_APICallSlotName(uint32_t slot) { return slot < OSCLTPLN_API_SLOTS ? kSlotNames[slot] : nullptr; }

// Turns a decimal text into a threshold. Leading digits count and the rest is ignored, so "4096x"
// gives 4096; null, text without a leading number, zero and negative numbers give defaultValue.
uint32_t osCltPlnPrv_ParseThreshold(const char* text, uint32_t defaultValue) {
  if (!text) return defaultValue;
  // strtoll saturates out-of-range values instead of overflowing.
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value <= 0) return defaultValue;
  // The low 32 bits are kept: 5000000000 becomes 705032704. A text too large for long long
  // saturates at its maximum, whose low 32 bits are 4294967295. The step through an unsigned type
  // keeps the masking free of sign questions.
  return static_cast<uint32_t>(static_cast<unsigned long long>(value) & 0xFFFFFFFFull);
}

// An unset variable makes getenv return null, which the parser turns into the default. Nothing is
// cached, so each call sees the environment as it is then.
uint32_t osCltPlnPrv_ReadThreshold(const char* name, uint32_t defaultValue) {
  return osCltPlnPrv_ParseThreshold(std::getenv(name), defaultValue);
}

// Fills the fields that all modes share in a context made by osCltPlnPrv_CreateContext. It
// allocates nothing, so a refusal leaves nothing to undo here. It does not set PipelineMode; Start
// does that once this has succeeded, and until then the context passes for no mode.
ErrorNum osCltPlnPrv_InitClientPipelineContext(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                               SessionOptionsType* pSessionOptions,
                                               ClientTeamingDataContextType* pTeamingDataContext,
                                               const StorageModeType* pStorageMode, uint32_t threadCount,
                                               uint32_t dataBufferSize, uint64_t objectOffset,
                                               ClientPipelineContextType* pContext) {
  if (!pLogContext) OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The log context handle is null.");
  if (!pClientCredentials)
    OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The client credentials handle is null.");
  if (!pTeamingDataContext) OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The teaming handle is null.");
  if (!pStorageMode) OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The storage mode is null.");
  if (!pContext) OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The pipeline handle pointer is null.");
  // Copied by value, so the pipeline does not depend on how long the caller's storage mode lives.
  // The credentials, session options and teaming context are kept as pointers and must outlive the
  // pipeline.
  pContext->StorageMode = *pStorageMode;
  // Both thresholds are fixed per pipeline at this point: a changed variable affects the next
  // pipeline started, not one already running.
  pContext->ChunkingThreshold =
      osCltPlnPrv_ReadThreshold(OSCLTPLN_CHUNKING_THRESHOLD_VARIABLE, OSCLTPLN_DEFAULT_CHUNKING_THRESHOLD);
  pContext->HashingThreshold =
      osCltPlnPrv_ReadThreshold(OSCLTPLN_HASHING_THRESHOLD_VARIABLE, OSCLTPLN_DEFAULT_HASHING_THRESHOLD);
  OSCLT_LOG_DEBUG(pLogContext, "Pipeline thresholds: Chunking=%u, Hashing=%u", pContext->ChunkingThreshold,
                  pContext->HashingThreshold);
  pContext->pSessionOptions = pSessionOptions;
  pContext->ThreadCount = threadCount;
  pContext->DataBufferSize = dataBufferSize;
  pContext->DataBufferOffset = 0;
  pContext->pClientCredentials = pClientCredentials;
  pContext->pTeamingDataContext = pTeamingDataContext;
  // The object offset where the pipeline begins. osCltPln_ResetPipelineStatistics later reports
  // from this same field, so a pipeline that moves no data hands back the offset it was started
  // with.
  pContext->DataBufferObjectOffset = objectOffset;
  return OSCLT_ERR_SUCCESS;
}

// Checks the handles that each Start needs, in a fixed order: with several nulls, only the first
// is logged, and the status is the same for all. Success leaves *ppPipeline untouched.
ErrorNum osCltPlnPrv_CheckStartArguments(LogContextType* pLogContext, const CredentialsType* pClientCredentials,
                                         const SessionOptionsType* pSessionOptions,
                                         const ClientTeamingDataContextType* pTeamingDataContext,
                                         const StorageModeType* pStorageMode, ClientPipelineContextType** ppPipeline) {
  const char* refusal = nullptr;
  if (!pLogContext) {
    refusal = "The log context handle is null.";
  } else if (!pClientCredentials) {
    refusal = "The client credentials handle is null.";
  } else if (!pSessionOptions) {
    refusal = "The session options handle is null.";
  } else if (!pTeamingDataContext) {
    refusal = "The teaming handle is null.";
  } else if (!pStorageMode) {
    refusal = "The object storage mode is null.";
  } else if (!ppPipeline) {
    refusal = "The pipeline handle pointer is null.";
  }
  if (!refusal) return OSCLT_ERR_SUCCESS;
  // The caller's handle is cleared on refusal, so a stale pointer cannot be taken for a new
  // pipeline. The test is needed because ppPipeline itself may be the null argument.
  if (ppPipeline) *ppPipeline = nullptr;
  OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "%s", refusal);
}

ErrorNum osCltPlnPrv_CreateContext(LogContextType* pLogContext, const char* modeTag,
                                   ClientPipelineContextType** ppContext) {
  *ppContext = nullptr;
  // The empty braces zero the counters and start PipelineMode at 0, which no operation or End
  // accepts. The nothrow form turns a lack of memory into an error code instead of an exception.
  auto* context = new (std::nothrow) ClientPipelineContextType{};
  if (!context)
    OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                  static_cast<uint32_t>(sizeof(ClientPipelineContextType)));
  context->pSessionLogContext = pLogContext;
  // The pipeline gets its own copy of the log context, so that the module and mode tag set below
  // do not change the session's lines.
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    // Plain delete and not osCltPlnPrv_FreeContext, which would clean a log context whose copy did
    // not succeed.
    delete context;
    OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
  }
  osCltTbl_SetTubeLogSessionInfo(&context->LogContext, OSCLT_LOG_MODULE_PLN, modeTag);
  *ppContext = context;
  return OSCLT_ERR_SUCCESS;
}

// Releases only the log context copy and the struct. Raw pointers inside, such as the chunker
// state or the cached extent array, are not followed, so a mode must release what it owns and join
// its threads first. The caller's handle is nulled, which makes a second call do nothing.
void osCltPlnPrv_FreeContext(ClientPipelineContextType** ppContext) {
  if (!ppContext || !*ppContext) return;
  osCltTbl_CleanTubeLogContext(&(*ppContext)->LogContext);
  delete *ppContext;
  *ppContext = nullptr;
}

// The result says whether End has a pipeline to tear down; pStatus says whether the arguments were
// right. The two are independent: with null statistics it returns true and a failed status, so End
// must still free the pipeline and then report the error. After false the handle is either null or
// was never given.
bool osCltPlnPrv_CheckEndArguments(ClientPipelineContextType** ppPipeline, uint32_t expectedMode,
                                   const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                   const PipelineAPICallMetrics* pPipelineAPICallMetrics, ErrorNum* pStatus) {
  *pStatus = OSCLT_ERR_SUCCESS;
  if (!ppPipeline) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The pipeline handle pointer is null.");
    *pStatus = OSCLT_CLTERR_NULL_PARAMETER;
    return false;
  }
  ClientPipelineContextType* context = *ppPipeline;
  if (!context) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
    *ppPipeline = nullptr;
    *pStatus = OSCLT_CLTERR_NULL_PARAMETER;
    return false;
  }
  // No early return here or for the metrics: leaving now would keep the pipeline's buffers and
  // threads alive with nobody left to end them.
  if (!pClientPipelineStatistics) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_CLTERR_NULL_PARAMETER,
                   "The given clientPipelineStatistics pointer is null.");
    osCltPlnPrv_KeepFirst(pStatus, OSCLT_CLTERR_NULL_PARAMETER);
  }
  if (!pPipelineAPICallMetrics) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_CLTERR_NULL_PARAMETER,
                   "The given pipelineAPICallMetrics pointer is null.");
    osCltPlnPrv_KeepFirst(pStatus, OSCLT_CLTERR_NULL_PARAMETER);
  }
  if (context->PipelineMode != expectedMode) {
    // Another mode's record is not ours to tear down: free the context only.
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "The pipeline is in the wrong mode (%u / %u).",
                   context->PipelineMode, expectedMode);
    osCltPlnPrv_KeepFirst(pStatus, OSCLT_ERR_INTERNAL_ERROR);
    osCltPlnPrv_FreeContext(ppPipeline);
    return false;
  }
  return true;
}

// Guard at the start of an operation. The caller passes its own function and line so that the log
// points at the operation and not at this helper. Unlike osCltPlnPrv_CheckEndArguments, it leaves
// a context of the wrong mode as it is.
ErrorNum osCltPlnPrv_CheckOperationContext(ClientPipelineContextType* pContext, uint32_t expectedMode,
                                           const char* function, uint32_t line) {
  if (!pContext) {
    osCltTbl_Log(nullptr, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, "The given pipeline context is null.");
    osCltTbl_LogReturnStatus(nullptr, __FILE__, function, line, OSCLT_CLTERR_NULL_PARAMETER);
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (pContext->PipelineMode != expectedMode) {
    osCltTbl_Log(&pContext->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line,
                 "The pipeline is in the wrong mode (%u / %u).", pContext->PipelineMode, expectedMode);
    osCltTbl_LogReturnStatus(&pContext->LogContext, __FILE__, function, line, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

// Moves counters in steps: the mode's own, then the API metrics, then the callback totals, and the
// offset last. Null arguments are refused before anything moves. A failure in a later step does
// not undo the earlier ones, and pObjectOffset is then not written.
ErrorNum osCltPln_ResetPipelineStatistics(ClientPipelineContextType* pContext, uint32_t pipelinesEnded,
                                          uint64_t* pObjectOffset,
                                          ClientPipelineStatisticsType* pClientPipelineStatistics,
                                          PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The pipeline handle pointer is null.");
  LogContextType* log = &pContext->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  // Dumped before the folds, which zero the counters it would show.
  rDbgPrv_LogClientPipelineContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, pContext);
  if (!pClientPipelineStatistics)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given clientPipelineStatistics pointer is null.");
  if (!pPipelineAPICallMetrics)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pipelineAPICallMetrics pointer is null.");
  switch (pContext->PipelineMode) {
    case OSCLT_PIPELINE_MODE_LOW_BW_WRITE:
      foldLowBWWrite(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    case OSCLT_PIPELINE_MODE_HIGH_BW_WRITE:
      foldHighBWWrite(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    case OSCLT_PIPELINE_MODE_LOW_BW_READ:
      foldLowBWRead(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    case OSCLT_PIPELINE_MODE_HIGH_BW_READ:
      foldHighBWRead(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    case OSCLT_PIPELINE_MODE_WRITE_SECTIONS:
    case OSCLT_PIPELINE_MODE_READ_SECTIONS:
      foldSections(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    case OSCLT_PIPELINE_MODE_CLONE_EXTENT:
      foldCloneExtent(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    case OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT:
      foldReadParentExtent(pContext, pClientPipelineStatistics, pipelinesEnded);
      break;
    // The record of this mode is only forward-declared for this code, so its fold is called as a
    // separate function. It is also the only fold that can fail, and a failure returns before the
    // API metrics are moved.
    case OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ: {
      const ErrorNum folded =
          osCltPlnPrv_ResetOverlappedReadPipelineStatistics(pContext, pClientPipelineStatistics, pipelinesEnded);
      if (folded != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_GOTO(log, folded);
        return folded;
      }
      break;
    }
    default:
      // Only the modes built so far have counters to fold.
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "The pipeline is in the wrong mode (%u).", pContext->PipelineMode);
  }
  // Assigned like the "Last" sizes: the session shows the setting of the pipeline folded most
  // recently.
  pClientPipelineStatistics->ThreadCount = pContext->ThreadCount;
  pClientPipelineStatistics->DataLogLevel =
      static_cast<uint8_t>(pContext->LogContext.SessionLogLevel.LogLevel[OSCLT_LOG_MODULE_DATA]);
  addMetrics(pPipelineAPICallMetrics, &pContext->APICallMetrics);

  ClientThroughputStatistics totals{};
  // The mode's counters and the metrics are already folded and zeroed here. If this fails, a
  // repeated call adds only what has accrued since, not the same figures again.
  const ErrorNum statsStatus = osCltStats_GetStats(pContext->pTeamingDataContext->pStatistics, &totals);
  if (statsStatus != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, statsStatus, "Unable to get stats : %d", statsStatus);
  copyCallbackStatistics(totals, &pClientPipelineStatistics->CallbackStatistics);
  if (pObjectOffset) {
    *pObjectOffset = pContext->DataBufferObjectOffset;
    // Read modes hold the byte count of the last refill apart from DataBufferObjectOffset, so it
    // is added here: offset 4194304 with 1048576 bytes fetched gives 5242880. The other modes
    // report the field as it stands.
    if (pContext->PipelineMode == OSCLT_PIPELINE_MODE_LOW_BW_READ)
      *pObjectOffset += pContext->LowBandwidthReadSession.BytesInDataBufferFromPreviousTransportReadBytesCall;
    if (pContext->PipelineMode == OSCLT_PIPELINE_MODE_HIGH_BW_READ)
      *pObjectOffset += pContext->HighBandwidthReadSession.BytesInDataBufferFromPreviousTransportReadBytesCall;
  }
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  return OSCLT_ERR_SUCCESS;
}

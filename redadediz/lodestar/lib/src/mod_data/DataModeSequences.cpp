// The sequences the state machine runs when a session changes mode: the start
// of a mode (server seek, then pipeline), its end (pipeline end, statistics,
// object flush), the flush while a mode runs, and the end of whatever pipeline
// ran when a session in Error is closed.
#include <algorithm>
#include <cinttypes>

#include "mod_chunker/ClientChunker.h"
#include "mod_data/DataModes.h"
#include "mod_data/DataStateMachinePrivate.h"
#include "mod_lib/Timers.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_pipeline/PipelineOverlappedRead.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// Drives a data session from one transfer mode to the next. Starting a mode agrees sizes with the
// server through a seek, starts the matching pipeline with them and records the mode in
// CurrentState; ending it stops the pipeline, settles the statistics, flushes the object unless
// told not to, and returns to Idle. A flush in mid-mode either replaces the pipeline at the offset
// reached or leaves it running. All sequences share the session context, so its agreed sizes and
// saved chunker settings must outlive the start, and failures after a seek pass through the
// session's error rule.
constexpr uint32_t kLowBWWrite = OSCLT_PIPELINE_MODE_LOW_BW_WRITE;
constexpr uint32_t kHighBWWrite = OSCLT_PIPELINE_MODE_HIGH_BW_WRITE;
constexpr uint32_t kLowBWRead = OSCLT_PIPELINE_MODE_LOW_BW_READ;
constexpr uint32_t kHighBWRead = OSCLT_PIPELINE_MODE_HIGH_BW_READ;
// The data session always double-buffers its high-bandwidth writes.
constexpr uint32_t kDoubleBuffered = 1;
constexpr uint32_t kOverlapped = OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ;
constexpr uint32_t kClone = OSCLT_PIPELINE_MODE_CLONE_EXTENT;
constexpr uint32_t kWriteSections = OSCLT_PIPELINE_MODE_WRITE_SECTIONS;
constexpr uint32_t kReadSections = OSCLT_PIPELINE_MODE_READ_SECTIONS;
constexpr uint32_t kReadParent = OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT;

// The pipeline-time counter of a mode, where the flush time goes a second time.
uint64_t* pipelineTimeCounter(ClientPipelineStatisticsType& s, uint32_t mode) {
  // The numbers are the pipeline modes themselves. A new mode with a time counter of its own needs
  // a case here, or its flush time will show up in TotalFlushTime alone.
  switch (mode) {
    case 1:
      return &s.TotalTimeInLowBWWritePipeline;
    case 2:
      return &s.TotalTimeInHighBWWritePipeline;
    case 3:
      return &s.TotalTimeInLowBWReadPipeline;
    case 4:
      return &s.TotalTimeInHighBWReadPipeline;
    case 5:
      return &s.TotalTimeInWriteSectionPipeline;
    case 6:
      return &s.TotalTimeInReadSectionPipeline;
    case 7:
      return &s.TotalTimeInCloneExtentPipeline;
    case 9:
      return &s.TotalTimeInHighBWReadParentExtentPipeline;
    case 11:
      return &s.TotalTimeInHighBWReadOverlappedExtentPipeline;
    // Null means the mode has no counter of its own; flushObject tests for it before adding.
    default:
      return nullptr;
  }
}

// checkpointOnly when a mode ends with a flush: reads only checkpoint.
bool endCheckpointOnly(uint32_t mode) { return !(mode == 1 || mode == 2 || mode == 5 || mode == 7); }

void logWIPPosition(LogContextType* log, const ClientDataSessionContextType* pContext) {
  // The context pointer is null for a session that does not write in place, and the line then
  // shows zeros for both values.
  const WIPContextType* wip = pContext->pWIPContext;
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
                   wip ? wip->ObjectOffset : 0, wip ? wip->ObjectSize : 0);
}

bool wipWriteMode(const ClientDataSessionContextType* pContext) {
  return pContext->pWIPContext && pContext->pWIPContext->WIPWriteMode;
}

// W1: the write-in-place size never lags behind its offset.
ErrorNum checkWIPOffset(LogContextType* log, ClientDataSessionContextType* pContext) {
  if (!wipWriteMode(pContext)) return OSCLT_ERR_SUCCESS;
  // Equality is fine, as when data has been appended up to the very end: offset 100 with size 100
  // passes, offset 101 with size 100 does not. Sessions outside write-in-place write mode have
  // passed already.
  if (pContext->pWIPContext->ObjectSize >= pContext->pWIPContext->ObjectOffset) return OSCLT_ERR_SUCCESS;
  return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
}

// W2: the server's object size after a flush is the write-in-place size.
ErrorNum checkWIPSize(LogContextType* log, ClientDataSessionContextType* pContext, uint64_t objectDataSize) {
  if (!wipWriteMode(pContext)) return OSCLT_ERR_SUCCESS;
  // The comparison is exact in both directions. If the session has counted 4096 bytes and the
  // server reports 4000 or 5000, the two views of the object have parted and the session goes to
  // its error state.
  if (pContext->pWIPContext->ObjectSize == objectDataSize) return OSCLT_ERR_SUCCESS;
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR,
                   "WIP ObjectSize : %" PRIu64 ". Pipeline ObjectSize : %" PRIu64 ". Mismatch.",
                   pContext->pWIPContext->ObjectSize, objectDataSize);
  return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
}

// Where a flush reports its results. The flush event forwards the pointers of its caller, while
// the end of a mode points them at locals. The sequences that check the size afterwards read
// through pObjectDataSize, so it must not be null there.
struct FlushOutputs {
  uint64_t* pObjectDataSize;
  uint64_t* pObjectDataStored;
  JobStatisticsType* pJobStatistics;
};

// The object flush step of an end or of event 25 in mode `mode`.
ErrorNum flushObject(LogContextType* log, ClientDataSessionContextType* pContext, uint32_t mode, uint64_t writeOffset,
                     bool checkpointOnly, bool keepOutstandingTransactions, const FlushOutputs& out) {
  // Write-in-place partitions go out before the object flush, and a failure here stops the
  // sequence before the object is flushed. NewDataSinceLastFlush and FlushPending then keep their
  // values.
  if (pContext->pWIPContext && pContext->pWIPContext->WIPMode) {
    const ErrorNum flushed = osCltDataPrv_FlushWIPPartitions(pContext);
    if (flushed != OSCLT_ERR_SUCCESS) {
      OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Failed to flush WIP Partitions. Error : %d", flushed);
      return osCltDataPrv_ApplyErrorRule(log, pContext, flushed);
    }
  }
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ObjectFlush(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), writeOffset, &pContext->PipelineStatistics,
      checkpointOnly, keepOutstandingTransactions, out.pObjectDataSize, out.pObjectDataStored, out.pJobStatistics);
  osCltTim_StopTimer(&timer);
  // Cleared whether or not the flush worked, while FlushPending below is cleared after success
  // alone. A failed flush thus leaves FlushPending as it was, with the count of new data already
  // gone.
  pContext->NewDataSinceLastFlush = 0;
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->FlushPending = 0;
  const uint64_t elapsed = osCltTim_GetElapsedTimeInMicroseconds(&timer);
  // The same time is added in two places, so the mode's counter and TotalFlushTime overlap and
  // must not be summed. A flush of 500 microseconds in a high-bandwidth write raises both by 500.
  if (uint64_t* counter = pipelineTimeCounter(pContext->PipelineStatistics, mode)) *counter += elapsed;
  pContext->PipelineStatistics.TotalFlushTime += elapsed;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum resetStatistics(LogContextType* log, ClientDataSessionContextType* pContext) {
  // Success returns at once; a failure is put through the error rule here, so callers just return
  // what they get and must not apply the rule again.
  const ErrorNum status = osCltDataPrv_ResetDataStatistics(pContext, &pContext->PipelineStatistics);
  return status == OSCLT_ERR_SUCCESS ? status : osCltDataPrv_ApplyErrorRule(log, pContext, status);
}

// A server may agree a chunk-data (or manifest) buffer smaller than the worst
// case of the section it agreed: a section of incompressible data would then
// overflow it.  Sections are cut short until their worst case fits.
ErrorNum fitSectionToAgreedBuffers(LogContextType* log, ClientDataSessionContextType* pContext) {
  // Works on a local copy. The agreed size in the context changes only once a fitting size is
  // found, so a failure leaves it as the server gave it.
  uint32_t section = pContext->CurrentAgreedWriteDataBufferSize;
  for (;;) {
    // The dimensions are worked out afresh for every trial size, because the worst case need not
    // shrink by the same number of bytes as the section does. That is why one subtraction may not
    // be enough.
    ChunkingDimensions dimensions{};
    const ErrorNum status =
        osCltChk_CalculateDimensioningForStorageMode(log, section, &pContext->StorageMode, &dimensions);
    if (status != OSCLT_ERR_SUCCESS) return status;
    // The larger of the two shortfalls, or 0 when both buffers fit. For a section of 1000 whose
    // worst case is 1100 bytes of chunk data against 1040 agreed, with the manifest fitting, it is
    // 60. The subtraction is done in signed 64 bits: a need of 900 against 1040 gives -140, which
    // the 0 then replaces, where unsigned arithmetic would wrap to a huge excess.
    const uint64_t excess = std::max<int64_t>(
        {0, int64_t{dimensions.ChunkDataBufferSize} - pContext->CurrentAgreedMaximumChunkDataSize,
         int64_t{dimensions.ManifestBufferSize} - pContext->CurrentAgreedMaximumManifestDataSize});
    if (excess == 0) break;
    // Cutting this much would leave a section of zero or wrap below it. With a section of 50 and
    // an excess of 60 the loop gives up here instead of trying another size.
    if (excess >= section) {
      OSCLT_LOG_ERROR(log, "Agreed buffers too small for any section: section %u, manifest %u, chunk data %u.",
                      pContext->CurrentAgreedWriteDataBufferSize, pContext->CurrentAgreedMaximumManifestDataSize,
                      pContext->CurrentAgreedMaximumChunkDataSize);
      return OSCLT_ERR_INVALID_BUFFER_SIZE;
    }
    // The excess is at least 1 and less than section here, so each round makes the section smaller
    // without reaching 0, and the loop must end. The cast loses nothing, since the excess is below
    // a 32-bit value. In the example above the next trial is 1000 - 60 = 940.
    section -= static_cast<uint32_t>(excess);
  }
  // The log line needs the old size as well as the new one, so it comes before the assignment.
  if (section != pContext->CurrentAgreedWriteDataBufferSize) {
    OSCLT_LOG_INFO(log, "Section size %u cut to %u to fit the agreed chunk data size %u and manifest size %u.",
                   pContext->CurrentAgreedWriteDataBufferSize, section, pContext->CurrentAgreedMaximumChunkDataSize,
                   pContext->CurrentAgreedMaximumManifestDataSize);
    pContext->CurrentAgreedWriteDataBufferSize = section;
  }
  return OSCLT_ERR_SUCCESS;
}

// Starts deduplicating writes in four steps that feed each other: dimension the buffers for the
// asked size, let the server agree sizes, cut the section to what fits, then start the pipeline.
// The agreed sizes stay in the context because a later flush restarts the pipeline from them.
ErrorNum startLowBWWrite(LogContextType* log, ClientDataSessionContextType* pContext,
                         StartLowBWWriteEventParameters* p) {
  ChunkingDimensions dimensions{};
  // Done before the seek, since the seek has to tell the server the manifest and chunk-data sizes
  // this section size calls for. If it fails, the server has not been asked anything yet.
  ErrorNum status =
      osCltChk_CalculateDimensioningForStorageMode(log, p->DataBufferSize, &pContext->StorageMode, &dimensions);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);

  TimerType timer;
  osCltTim_StartTimer(&timer);
  // The seek must have somewhere to write the agreed overlap, but this mode asks for 1 and does
  // not use the answer. The sections modes do pass theirs on to the pipeline.
  uint16_t agreedOverlapping = 0;
  status = osCltTeamData_ObjectSeekToWriteSections(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), p->Offset, p->Truncate != 0, false,
      p->DataBufferSize, dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize, 1,
      &pContext->CurrentAgreedWriteDataBufferSize, &pContext->CurrentAgreedMaximumManifestDataSize,
      &pContext->CurrentAgreedMaximumChunkDataSize, &agreedOverlapping);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  // Reached after a successful seek only, so failed seeks add no time to the statistics.
  pContext->PipelineStatistics.TotalSeekToWriteSectionsTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);

  status = fitSectionToAgreedBuffers(log, pContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  // Must follow the fitting step: the chunk limit is derived from the section size, and computing
  // it earlier would base it on a size that may since have been cut.
  pContext->CurrentAgreedMaximumSectionChunks = osCltData_GetMaximumSectionChunks(
      pContext->CurrentAgreedWriteDataBufferSize, pContext->CurrentAgreedMaximumManifestDataSize);
  status = osCltPln_StartLowBWWritePipeline(
      log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
      &pContext->StorageMode, pContext->CurrentAgreedWriteDataBufferSize,
      pContext->CurrentAgreedMaximumManifestDataSize, pContext->CurrentAgreedMaximumChunkDataSize,
      pContext->CurrentAgreedMaximumSectionChunks, p->Offset, pContext->SessionOptions.ThreadCount, &p->ExternalChunker,
      p->VarFixChunkSize, &pContext->LowBWWriteBufferSet, &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  // The mode is recorded last, once its pipeline exists. Any earlier failure returns without
  // having set it.
  pContext->CurrentState = kLowBWWrite;
  // Kept for restartWrite: after a flush in mid-mode the new pipeline must chunk exactly as this
  // one did, and the event parameters are not at hand by then.
  pContext->SavedExternalChunker = p->ExternalChunker;
  pContext->pSavedCAStatistics = p->pCAStatistics;
  pContext->VarFixChunkSize = p->VarFixChunkSize;
  return OSCLT_ERR_SUCCESS;
}

// Plain writes need no chunking dimensions, so the one size agreed with the server is all that is
// carried from the seek to the pipeline.
ErrorNum startHighBWWrite(LogContextType* log, ClientDataSessionContextType* pContext,
                          StartHighBWWriteEventParameters* p) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltTeamData_ObjectSeekToWriteBytes(pContext->pTeamingDataContext,
                                                         osCltDataPrv_Credentials(pContext), p->Offset,
                                                         p->Truncate != 0, p->DataBufferSize,
                                                         &pContext->CurrentAgreedWriteDataBufferSize);
  // The return value of the seek decides before the timer is stopped; the agreed size is used only
  // past this point.
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalSeekToWriteBytesTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  status = osCltPln_StartHighBWWritePipeline(log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions,
                                             pContext->pTeamingDataContext, &pContext->StorageMode,
                                             pContext->CurrentAgreedWriteDataBufferSize, p->Offset, kDoubleBuffered,
                                             pContext->SessionOptions.ThreadCount, &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = kHighBWWrite;
  return OSCLT_ERR_SUCCESS;
}

// Mirrors the plain write with a read seek. The agreed read size is stored in
// CurrentAgreedWriteDataBufferSize too, so despite its name that field holds the buffer size of
// whichever mode started last.
ErrorNum startHighBWRead(LogContextType* log, ClientDataSessionContextType* pContext,
                         StartReadBytesEventParameters* p) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltTeamData_ObjectSeekToReadBytes(pContext->pTeamingDataContext,
                                                        osCltDataPrv_Credentials(pContext), p->Offset,
                                                        p->DataBufferSize, &pContext->CurrentAgreedWriteDataBufferSize);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalSeekToReadBytesTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  status = osCltPln_StartHighBWReadPipeline(log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions,
                                            pContext->pTeamingDataContext, &pContext->StorageMode,
                                            pContext->CurrentAgreedWriteDataBufferSize, p->Offset, true,
                                            pContext->SessionOptions.ThreadCount, &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = kHighBWRead;
  return OSCLT_ERR_SUCCESS;
}

// Follows the low-bandwidth write up to the seek, but takes the agreed section size as it comes,
// with no cutting step. Manifest and chunk-data sizes are asked for from the local dimensioning
// and replaced in the context by what the server agreed.
ErrorNum startLowBWRead(LogContextType* log, ClientDataSessionContextType* pContext,
                        StartReadBytesEventParameters* p) {
  ChunkingDimensions dimensions{};
  ErrorNum status =
      osCltChk_CalculateDimensioningForStorageMode(log, p->DataBufferSize, &pContext->StorageMode, &dimensions);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  TimerType timer;
  osCltTim_StartTimer(&timer);
  uint16_t agreedOverlapping = 0;
  status = osCltTeamData_ObjectSeekToReadSections(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), p->Offset, false, p->DataBufferSize,
      dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize, 1, &pContext->CurrentAgreedWriteDataBufferSize,
      &pContext->CurrentAgreedMaximumManifestDataSize, &pContext->CurrentAgreedMaximumChunkDataSize,
      &agreedOverlapping);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalSeekToReadSectionsTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  // Derived from the agreed section and manifest sizes, not from the ones asked for, so it has to
  // wait for the seek.
  pContext->CurrentAgreedMaximumSectionChunks = osCltData_GetMaximumSectionChunks(
      pContext->CurrentAgreedWriteDataBufferSize, pContext->CurrentAgreedMaximumManifestDataSize);
  status = osCltPln_StartLowBWReadPipeline(
      log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
      &pContext->StorageMode, pContext->CurrentAgreedWriteDataBufferSize,
      pContext->CurrentAgreedMaximumManifestDataSize, pContext->CurrentAgreedMaximumChunkDataSize,
      pContext->CurrentAgreedMaximumSectionChunks, p->Offset, true, pContext->SessionOptions.ThreadCount,
      &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = kLowBWRead;
  return OSCLT_ERR_SUCCESS;
}

// Overlapped reads have no start offset. The server answers with a buffer size and a number of
// request slots, and both go to the pipeline next to the caller's own queue limit.
ErrorNum startOverlappedRead(LogContextType* log, ClientDataSessionContextType* pContext,
                             StartOverlappedReadExtentEventParameters* p) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltTeamData_ObjectSeekToReadOverlappedExtents(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), false, p->DataBufferSize,
      p->RequestedMaximumRequestsInFlight, &pContext->CurrentAgreedWriteDataBufferSize,
      &pContext->OverlappedReadServerSlots);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalSeekToReadOverlappedExtentsTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);

  // MaximumQueuedRequests is the caller's limit and OverlappedReadServerSlots what the seek
  // returned; they are separate arguments and must not be swapped. The pipeline is also given the
  // address of the session mutex, so the session context has to outlive it.
  status = osCltPln_StartHighBWReadOverlappedExtentPipeline(
      log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
      &pContext->StorageMode, pContext->CurrentAgreedWriteDataBufferSize, p->MaximumQueuedRequests,
      pContext->OverlappedReadServerSlots, pContext->SessionOptions.ThreadCount, &pContext->SessionMutex,
      &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = kOverlapped;
  return OSCLT_ERR_SUCCESS;
}

// Modes 5 and 6: the chunking dimensioned for the asked section size, the
// members sought with the caller's overlap, then the pipeline with what they
// agreed.
ErrorNum startSections(LogContextType* log, ClientDataSessionContextType* pContext, bool writing, uint64_t offset,
                       bool truncate, uint32_t sectionSize, uint16_t overlapping, uint32_t* pMaximumSectionChunks) {
  // Section modes share one body, as writing and reading differ only in the seek, the time
  // counter, the pipeline started and the final state. Dimensioning comes first because both seeks
  // send its buffer sizes.
  ChunkingDimensions dimensions{};
  ErrorNum status =
      osCltChk_CalculateDimensioningForStorageMode(log, sectionSize, &pContext->StorageMode, &dimensions);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  TimerType timer;
  osCltTim_StartTimer(&timer);
  uint16_t agreedOverlapping = 0;
  // Truncation has a place in the write seek alone; the read call passes false for it and the
  // value is not used. Both branches fill the same agreed fields and the same agreed overlap, so
  // what follows need not know which one ran.
  if (writing)
    status = osCltTeamData_ObjectSeekToWriteSections(
        pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), offset, truncate, true, sectionSize,
        dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize, overlapping,
        &pContext->CurrentAgreedWriteDataBufferSize, &pContext->CurrentAgreedMaximumManifestDataSize,
        &pContext->CurrentAgreedMaximumChunkDataSize, &agreedOverlapping);
  else
    status = osCltTeamData_ObjectSeekToReadSections(
        pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), offset, true, sectionSize,
        dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize, overlapping,
        &pContext->CurrentAgreedWriteDataBufferSize, &pContext->CurrentAgreedMaximumManifestDataSize,
        &pContext->CurrentAgreedMaximumChunkDataSize, &agreedOverlapping);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  (writing ? pContext->PipelineStatistics.TotalSeekToWriteSectionsTime
           : pContext->PipelineStatistics.TotalSeekToReadSectionsTime) += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  pContext->CurrentAgreedMaximumSectionChunks = osCltData_GetMaximumSectionChunks(
      pContext->CurrentAgreedWriteDataBufferSize, pContext->CurrentAgreedMaximumManifestDataSize);
  // Optional for the caller. It is filled before the pipeline is started, so a value here does not
  // prove that the mode began; the returned status does.
  if (pMaximumSectionChunks) *pMaximumSectionChunks = pContext->CurrentAgreedMaximumSectionChunks;
  // Both pipelines get the agreed overlap, not the one asked for, which may differ. Writing also
  // hands over the session's own section buffers, so these belong to the session and must stay in
  // place while the pipeline runs.
  if (writing)
    status = osCltPln_StartWriteSectionPipeline(
        log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
        &pContext->StorageMode, pContext->CurrentAgreedWriteDataBufferSize,
        pContext->CurrentAgreedMaximumManifestDataSize, pContext->CurrentAgreedMaximumChunkDataSize,
        pContext->CurrentAgreedMaximumSectionChunks, agreedOverlapping, offset, pContext->SessionOptions.ThreadCount,
        pContext->WriteSectionBufferSet.Buffers, &pContext->pClientPipelineContext);
  else
    status = osCltPln_StartReadSectionPipeline(
        log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
        &pContext->StorageMode, pContext->CurrentAgreedWriteDataBufferSize,
        pContext->CurrentAgreedMaximumManifestDataSize, pContext->CurrentAgreedMaximumChunkDataSize,
        pContext->CurrentAgreedMaximumSectionChunks, agreedOverlapping, offset, pContext->SessionOptions.ThreadCount,
        &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = writing ? kWriteSections : kReadSections;
  return OSCLT_ERR_SUCCESS;
}

// Pending sections are dropped with their transactions when a sections mode
// ends; that is no failure of the end.
ErrorNum ignoreAbandoned(LogContextType* log, ErrorNum status) {
  // One status is turned into success and the rest pass through unchanged, so a real failure to
  // end the pipeline still reaches the error rule in the caller.
  if (status != OSCLT_CLTERR_ABANDONED_ACTIVE_TRANSACTIONS) return status;
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_INFO,
                   "Received abandoned active transactions error, ignoring it for now. callStatus = %d.", status);
  return OSCLT_ERR_SUCCESS;
}

// A clone start agrees no buffer sizes: the server and the pipeline are both given the caller's
// offset and its limit of cached extents. The agreed sizes of an earlier mode are left in the
// context untouched.
ErrorNum startClone(LogContextType* log, ClientDataSessionContextType* pContext, StartCloneExtentEventParameters* p) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status =
      osCltTeamData_ObjectSeekToCloneExtents(pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext),
                                             p->Offset, p->Truncate != 0, p->MaximumCachedParentObjectExtents);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalSeekToCloneExtentsTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  status = osCltPln_StartCloneExtentPipeline(log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions,
                                             pContext->pTeamingDataContext, &pContext->StorageMode,
                                             p->MaximumCachedParentObjectExtents, p->Offset,
                                             pContext->SessionOptions.ThreadCount, &pContext->pClientPipelineContext);
  // The seek has already reached the server when this fails, so the error rule is applied and
  // CurrentState is not set to the clone mode.
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = kClone;
  return OSCLT_ERR_SUCCESS;
}

// There is no offset in this seek, as every later read names its own parent extent. It is one of
// the two modes whose end reports no object offset.
ErrorNum startReadParent(LogContextType* log, ClientDataSessionContextType* pContext,
                         StartReadParentExtentEventParameters* p) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltTeamData_ObjectSeekToReadParentExtents(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), false, p->DataBufferSize,
      &pContext->CurrentAgreedWriteDataBufferSize);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalSeekToReadParentExtentsTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  // The pipeline bounds each read by the size asked; the agreed one bounds
  // the pieces the session cuts.
  status = osCltPln_StartHighBWReadParentExtentPipeline(
      log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
      &pContext->StorageMode, p->DataBufferSize, pContext->SessionOptions.ThreadCount,
      &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  pContext->CurrentState = kReadParent;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum restartWrite(LogContextType* log, ClientDataSessionContextType* pContext, uint32_t mode,
                      uint64_t objectOffset) {
  // The raw pipeline status is returned without the error rule, which the caller applies once.
  // Only the two write modes come here, so whatever is not high bandwidth is the low-bandwidth
  // one.
  if (mode == kHighBWWrite)
    return osCltPln_StartHighBWWritePipeline(log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions,
                                             pContext->pTeamingDataContext, &pContext->StorageMode,
                                             pContext->CurrentAgreedWriteDataBufferSize, objectOffset,
                                             kDoubleBuffered, pContext->SessionOptions.ThreadCount,
                                             &pContext->pClientPipelineContext);
  // All of this comes from what startLowBWWrite left in the context: the agreed and possibly cut
  // section size, the chunk limit and the chunker settings. Only the offset is new.
  return osCltPln_StartLowBWWritePipeline(
      log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions, pContext->pTeamingDataContext,
      &pContext->StorageMode, pContext->CurrentAgreedWriteDataBufferSize,
      pContext->CurrentAgreedMaximumManifestDataSize, pContext->CurrentAgreedMaximumChunkDataSize,
      pContext->CurrentAgreedMaximumSectionChunks, objectOffset, pContext->SessionOptions.ThreadCount,
      &pContext->SavedExternalChunker, pContext->VarFixChunkSize, &pContext->LowBWWriteBufferSet,
      &pContext->pClientPipelineContext);
}

// Ends the running pipeline of a built mode; objectOffset is where it stopped
// (0 for the modes that report none).
ErrorNum endPipeline(LogContextType* log, ClientDataSessionContextType* pContext, uint32_t mode,
                     uint64_t* pObjectOffset) {
  *pObjectOffset = 0;
  // Each call takes the address of the pipeline pointer, so a copy of that pointer held by a
  // caller must not be used afterwards. The final counters are folded into the session's
  // statistics and call metrics on the way.
  switch (mode) {
    case kLowBWWrite:
      return osCltPln_EndLowBWWritePipeline(&pContext->pClientPipelineContext, pObjectOffset,
                                            &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
    case kHighBWWrite:
      return osCltPln_EndHighBWWritePipeline(&pContext->pClientPipelineContext, pObjectOffset,
                                             &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
    case kLowBWRead:
      return osCltPln_EndLowBWReadPipeline(&pContext->pClientPipelineContext, pObjectOffset,
                                           &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
    case kHighBWRead:
      return osCltPln_EndHighBWReadPipeline(&pContext->pClientPipelineContext, pObjectOffset,
                                            &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
    // Neither this end nor the parent-read one takes the offset pointer, so the caller sees the 0
    // set above. That 0 means no offset was reported, not a position in the object.
    case kOverlapped:
      return osCltPln_EndHighBWReadOverlappedExtentPipeline(
          &pContext->pClientPipelineContext, &pContext->PipelineStatistics, &pContext->PipelineAPICallMetrics);
    case kReadParent:
      return osCltPln_EndHighBWReadParentExtentPipeline(&pContext->pClientPipelineContext,
                                                        &pContext->PipelineStatistics,
                                                        &pContext->PipelineAPICallMetrics);
    case kWriteSections:
      return ignoreAbandoned(log, osCltPln_EndWriteSectionPipeline(&pContext->pClientPipelineContext, pObjectOffset,
                                                                   &pContext->PipelineStatistics,
                                                                   &pContext->PipelineAPICallMetrics));
    case kReadSections:
      return ignoreAbandoned(log, osCltPln_EndReadSectionPipeline(&pContext->pClientPipelineContext, pObjectOffset,
                                                                  &pContext->PipelineStatistics,
                                                                  &pContext->PipelineAPICallMetrics));
    // The clone mode also lands here, because it must be ended by osCltDataPrv_EndClonePipeline,
    // which reports cloned bytes and moves the write-in-place position.
    default:
      return osCltDataPrv_PipelineNotBuilt(log, mode);
  }
}

void copyStatisticsToCaller(const ClientDataSessionContextType* pContext, ClientPipelineStatisticsType* pCaller) {
  // A struct copy made at this moment, and null is allowed. Both flush paths copy before the
  // object is flushed, so the time of that flush is not in what the caller gets.
  if (pCaller) *pCaller = pContext->PipelineStatistics;
}

FlushOutputs callerOutputs(const FlushEventParameters* p) {
  return {p->pObjectDataSize, p->pObjectDataStored, p->pJobStatistics};
}

// Event 25 in modes 1 and 2: end the pipeline, flush, start a new one at the
// offset the old one reached with the agreed sizes; no new server seek.
ErrorNum endFlushAndRestart(LogContextType* log, ClientDataSessionContextType* pContext, FlushEventParameters* p) {
  // The mode is read once and used for the end, the flush and the restart, so that all three act
  // on the same pipeline type.
  const uint32_t mode = pContext->CurrentState;
  uint64_t objectOffset = 0;
  // Ending comes first because the buffered data has to be out before the object is flushed, and
  // because the offset reached is known only then. If the pipeline stops at 8192, the flush is
  // given 8192 and the new pipeline starts there.
  ErrorNum status = endPipeline(log, pContext, mode, &objectOffset);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  if ((status = resetStatistics(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  copyStatisticsToCaller(pContext, p->pClientPipelineStatistics);
  // Neither checkpoint-only nor keeping open transactions: the pipeline has ended, so there are
  // none of its own left to keep.
  status = flushObject(log, pContext, mode, objectOffset, false, false, callerOutputs(p));
  if (status != OSCLT_ERR_SUCCESS) return status;
  logWIPPosition(log, pContext);
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE,
                   "Pipeline ObjectOffset : %" PRIu64 ", Pipeline ObjectSize : %" PRIu64 ".", objectOffset,
                   *p->pObjectDataSize);
  // Both write-in-place checks stand before the restart, so a session whose counts disagree with
  // the server does not get a new pipeline. The size check needs the value the flush has just
  // stored.
  if ((status = checkWIPOffset(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  if ((status = checkWIPSize(log, pContext, *p->pObjectDataSize)) != OSCLT_ERR_SUCCESS) return status;
  status = restartWrite(log, pContext, mode, objectOffset);
  // Applied to success as well as to failure, so the rule has to let success through unchanged.
  // CurrentState was not touched on the way, which is why a good restart needs no state change.
  return osCltDataPrv_ApplyErrorRule(log, pContext, status);
}

// Event 25 in the read modes: fold the running pipeline's counters and flush
// with the pipeline left running (overlapped reads once none is in flight).
ErrorNum foldAndFlush(LogContextType* log, ClientDataSessionContextType* pContext, FlushEventParameters* p) {
  const uint32_t mode = pContext->CurrentState;
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Overlapped requests complete on their own, so those still in flight are waited out before the
  // counters are folded and the object is flushed. The other modes handled here skip this step.
  if (mode == kOverlapped) {
    status = osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline);
    if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  }
  uint64_t objectOffset = 0;
  // Gives the offset and the counters without ending the pipeline, which is what lets these modes
  // flush and carry on with no restart.
  status = osCltPln_ResetPipelineStatistics(pipeline, 0, &objectOffset, &pContext->PipelineStatistics,
                                            &pContext->PipelineAPICallMetrics);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  if ((status = resetStatistics(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  copyStatisticsToCaller(pContext, p->pClientPipelineStatistics);
  // Section-based modes may have transactions open while the pipeline keeps running, and the flush
  // is told to leave these alone. A high-bandwidth read passes false.
  const bool keepOutstandingTransactions = mode == kLowBWRead || mode == kWriteSections || mode == kReadSections;
  // Writing sections is the one mode on this path that adds data to the object, so it gets a full
  // flush and the others a checkpoint.
  const bool checkpointOnly = mode != kWriteSections;
  status = flushObject(log, pContext, mode, objectOffset, checkpointOnly, keepOutstandingTransactions,
                       callerOutputs(p));
  // Overlapped and parent reads report no offset, so there is nothing for the write-in-place
  // checks to compare and success is returned here as well as failure.
  if (status != OSCLT_ERR_SUCCESS || mode == kOverlapped || mode == kReadParent) return status;
  logWIPPosition(log, pContext);
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE,
                   "Pipeline ObjectOffset : %" PRIu64 ", Pipeline ObjectSize : %" PRIu64 ".", objectOffset,
                   *p->pObjectDataSize);
  if ((status = checkWIPOffset(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  return checkWIPSize(log, pContext, *p->pObjectDataSize);
}

// Event 25 in mode 7: what is cached goes out, the object is flushed and a new
// clone pipeline starts where the old one stopped. A request stopped at a
// parent extent still flushes and restarts; its soft status is returned.
ErrorNum endFlushAndRestartClone(LogContextType* log, ClientDataSessionContextType* pContext,
                                 FlushEventParameters* p) {
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  if (!pipeline) {
    // A failed restart left the mode without its pipeline.
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "No pipeline is running in state %u.", pContext->CurrentState);
    return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
  }
  // Has to be read before the pipeline is ended, as the pointer is not to be used after that. The
  // new clone pipeline needs the same limit, and the event does not carry it.
  const uint32_t cacheSize = pipeline->CloneExtentSession.CloneExtentCacheSize;
  const OSCLTDATA_CloneEnd end = osCltDataPrv_EndClonePipeline(log, pContext, p->pBadParentObjectKeyExtent);
  ErrorNum soft = OSCLT_ERR_SUCCESS;
  if (end.Ended != OSCLT_ERR_SUCCESS) {
    // A soft status means the server stopped at a parent extent, which leaves the object itself in
    // order; it is remembered and the sequence goes on. Any other failure ends the sequence here,
    // before BytesCloned is handed out.
    if (!osCltDataPrv_IsSoftCloneStatus(end.Ended)) return osCltDataPrv_ApplyErrorRule(log, pContext, end.Ended);
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Ignored soft error while ending clone pipeline. Error : %d",
                     end.Ended);
    soft = end.Ended;
  }
  // Given out before the counter status is looked at, so the caller learns how much was cloned
  // even if the statistics update failed.
  if (p->pBytesCloned) *p->pBytesCloned = end.BytesCloned;
  if (end.Counted != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, end.Counted);
  ErrorNum status = resetStatistics(log, pContext);
  if (status != OSCLT_ERR_SUCCESS) return status;
  copyStatisticsToCaller(pContext, p->pClientPipelineStatistics);
  // The flush uses the offset the old pipeline reached, which takes in what was cloned before a
  // soft stop. A failed flush returns its own status and the soft one is dropped.
  status = flushObject(log, pContext, kClone, end.ObjectOffset, false, false, callerOutputs(p));
  if (status != OSCLT_ERR_SUCCESS) return status;
  logWIPPosition(log, pContext);
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE,
                   "Pipeline ObjectOffset : %" PRIu64 ", Pipeline ObjectSize : %" PRIu64 ".", end.ObjectOffset,
                   *p->pObjectDataSize);
  if ((status = checkWIPOffset(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  if ((status = checkWIPSize(log, pContext, *p->pObjectDataSize)) != OSCLT_ERR_SUCCESS) return status;
  // Until this succeeds the session is in the clone mode with its old pipeline ended, which is the
  // case the null test at the top catches on the next flush.
  status = osCltPln_StartCloneExtentPipeline(log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions,
                                             pContext->pTeamingDataContext, &pContext->StorageMode, cacheSize,
                                             end.ObjectOffset, pContext->SessionOptions.ThreadCount,
                                             &pContext->pClientPipelineContext);
  if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  // The soft status comes back last, with the flush done and a new pipeline running. Without one
  // this passes success through the rule.
  return osCltDataPrv_ApplyErrorRule(log, pContext, soft);
}

}  // namespace

bool osCltDataPrv_IsSoftCloneStatus(ErrorNum status) {
  // Partial data, an extent past the parent's end and a parent that is not open count as soft.
  // Adding a status here makes the flush in clone mode carry on after it, so it must be one that
  // leaves the session usable.
  return status == OSCLT_ERR_PARTIAL_DATA || status == OSCLT_ERR_PAST_EXTENT || status == OSCLT_ERR_PARENT_NOT_OPEN;
}

// Ends the clone pipeline and settles what it cloned, without judging the outcome. Two statuses
// come back apart, Ended for the pipeline and Counted for the statistics, because callers treat
// them differently: the flush forgives some Ended values and the close in Error only logs them.
OSCLTDATA_CloneEnd osCltDataPrv_EndClonePipeline(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                                 ObjectKeyExtent* pBad) {
  OSCLTDATA_CloneEnd end{};
  end.Ended = osCltPln_EndCloneExtentPipeline(&pContext->pClientPipelineContext, &end.BytesCloned, pBad,
                                              &end.ObjectOffset, &pContext->PipelineStatistics,
                                              &pContext->PipelineAPICallMetrics);
  // Offset and size move by the same amount, so a size that was not behind its offset stays that
  // way. From offset 100 and size 150, 20 cloned bytes give 120 and 170. This happens even if
  // Ended is a failure, since the bytes reported were cloned all the same.
  if (WIPContextType* wip = pContext->pWIPContext) {
    wip->ObjectOffset += end.BytesCloned;
    wip->ObjectSize += end.BytesCloned;
  }
  OSCLTDATA_SM_LOG(pLogContext, OSCLT_LOG_LEVEL_TRACE, "CHANGED bytesCloned : %" PRIu64 ".", end.BytesCloned);
  ClientThroughputStatistics delta{};
  delta.BytesCloned = end.BytesCloned;
  // Also done after a failed end, so bytes cloned before the failure still count. The failure of
  // this step is logged here and left for the caller to act on.
  end.Counted = osCltStats_SafeIncStats(pContext->pClientStatsContext, &delta);
  if (end.Counted != OSCLT_ERR_SUCCESS)
    OSCLTDATA_SM_LOG(pLogContext, OSCLT_LOG_LEVEL_ERROR, "Unable to update stats counters. Error : %d", end.Counted);
  return end;
}

// Lists the modes that can be started and ended here. A new mode must be added to this list as
// well as to the start, end and flush switches, or closing in Error will treat its pipeline as
// unknown.
bool osCltDataPrv_IsPipelineBuilt(uint32_t mode) {
  return mode == kLowBWWrite || mode == kHighBWWrite || mode == kLowBWRead || mode == kHighBWRead ||
         mode == kWriteSections || mode == kReadSections || mode == kClone || mode == kReadParent ||
         mode == kOverlapped;
}

// Logs and returns a status but does not touch the session, so each caller decides whether the
// error rule applies. The start sequence leaves it out; ending and flushing apply it.
ErrorNum osCltDataPrv_PipelineNotBuilt(LogContextType* pLogContext, uint32_t mode) {
  OSCLTDATA_SM_LOG(pLogContext, OSCLT_LOG_LEVEL_ERROR, "Data session mode %u is not supported by this client.", mode);
  return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
}

ErrorNum osCltDataPrv_StartModeSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                        uint32_t mode, void* pEventParameter) {
  // The parameter is untyped and the mode alone decides the cast, so mode and event struct must
  // belong together. Both byte-read modes take the same struct; the section modes are unpacked
  // here because they share one start function.
  switch (mode) {
    case kLowBWWrite:
      return startLowBWWrite(pLogContext, pContext, static_cast<StartLowBWWriteEventParameters*>(pEventParameter));
    case kHighBWWrite:
      return startHighBWWrite(pLogContext, pContext, static_cast<StartHighBWWriteEventParameters*>(pEventParameter));
    case kLowBWRead:
      return startLowBWRead(pLogContext, pContext, static_cast<StartReadBytesEventParameters*>(pEventParameter));
    case kHighBWRead:
      return startHighBWRead(pLogContext, pContext, static_cast<StartReadBytesEventParameters*>(pEventParameter));
    case kOverlapped:
      return startOverlappedRead(pLogContext, pContext,
                                 static_cast<StartOverlappedReadExtentEventParameters*>(pEventParameter));
    case kWriteSections: {
      auto* p = static_cast<StartWriteSectionEventParameters*>(pEventParameter);
      return startSections(pLogContext, pContext, true, p->Offset, p->Truncate != 0, p->RequestedSectionSize,
                           p->RequestedMaximumOverlappingSectionTransactions, p->pMaximumSectionChunks);
    }
    case kReadSections: {
      auto* p = static_cast<StartReadSectionEventParameters*>(pEventParameter);
      return startSections(pLogContext, pContext, false, p->Offset, false, p->RequestedSectionSize,
                           p->RequestedMaximumOverlappingSectionTransactions, p->pMaximumSectionChunks);
    }
    case kClone:
      return startClone(pLogContext, pContext, static_cast<StartCloneExtentEventParameters*>(pEventParameter));
    case kReadParent:
      return startReadParent(pLogContext, pContext, static_cast<StartReadParentExtentEventParameters*>(pEventParameter));
    default: {
      // Refused before anything reaches the server: the session stays Idle
      // and usable.
      const ErrorNum refused = osCltDataPrv_PipelineNotBuilt(pLogContext, mode);
      OSCLTDATA_SM_GOTO(pLogContext, refused);
      return refused;
    }
  }
}

// The order matters: the pipeline ends first to give the final offset, the position is checked,
// statistics are settled, then the object is flushed and the state set to Idle. Every failure
// returns early, before Idle is set, so the state is then whatever the error rule left.
ErrorNum osCltDataPrv_EndModeSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                      const EndModeEventParameters* pParameters) {
  LogContextType* log = pLogContext;
  const uint32_t mode = pContext->CurrentState;
  uint64_t objectOffset = 0;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  if (mode == kClone) {
    if (!pContext->pClientPipelineContext)
      OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "pClientDataSessionContext->pClientPipelineContext is NULL");
    // No place for a bad extent is passed, as the end of a mode has no way to hand one to its
    // caller.
    const OSCLTDATA_CloneEnd end = osCltDataPrv_EndClonePipeline(log, pContext, nullptr);
    // Soft clone statuses get no special treatment here, unlike in the flush: one of them stops
    // the end before the statistics and the flush, and goes through the error rule like any
    // failure.
    if (end.Ended != OSCLT_ERR_SUCCESS) {
      OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Error : %d", end.Ended);
      return osCltDataPrv_ApplyErrorRule(log, pContext, end.Ended);
    }
    if (end.Counted != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, end.Counted);
    objectOffset = end.ObjectOffset;
  } else {
    status = endPipeline(log, pContext, mode, &objectOffset);
    if (status != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  }
  // Overlapped and parent reads leave objectOffset at 0, and testing or logging that 0 as a
  // position would be misleading. The flush still receives it.
  const bool reportsOffset = mode != kOverlapped && mode != kReadParent;
  if (reportsOffset) {
    logWIPPosition(log, pContext);
    // This check looks at the session's own two numbers, so it can run before the flush. The size
    // check has to wait for the server's answer and does not run when the flush is skipped.
    if ((status = checkWIPOffset(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  }
  if ((status = resetStatistics(log, pContext)) != OSCLT_ERR_SUCCESS) return status;
  if (!pParameters->SkipFlush) {
    // The results of this flush are not handed out. The locals give it somewhere to write, and the
    // data size is read back for the log and the size check.
    uint64_t objectDataSize = 0;
    uint64_t objectDataStored = 0;
    JobStatisticsType jobStatistics{};
    // Write modes and clones get a full flush and reads a checkpoint. No transactions are kept in
    // any mode, since the pipeline that owned them has ended.
    status = flushObject(log, pContext, mode, objectOffset, endCheckpointOnly(mode), false,
                         {&objectDataSize, &objectDataStored, &jobStatistics});
    if (status != OSCLT_ERR_SUCCESS) return status;
    if (reportsOffset) {
      OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE,
                       "Pipeline ObjectOffset : %" PRIu64 ", Pipeline ObjectSize : %" PRIu64 ".", objectOffset,
                       objectDataSize);
      if ((status = checkWIPSize(log, pContext, objectDataSize)) != OSCLT_ERR_SUCCESS) return status;
    }
  } else if (reportsOffset) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Pipeline ObjectOffset : %" PRIu64 ".", objectOffset);
  }
  // Set after the last step that can fail, so Idle means that the end went through completely.
  pContext->CurrentState = toU32(DataSessionState::Idle);
  // The pointer came from the caller that started a low-bandwidth write and has no use beyond that
  // mode, so it is not kept for a later one.
  pContext->pSavedCAStatistics = nullptr;
  return OSCLT_ERR_SUCCESS;
}

// Two strategies are chosen by mode. Plain and low-bandwidth writes and clones end their pipeline
// and start another at the offset reached; the other modes keep theirs running. Writing sections
// belongs to the second group although it writes, so its open sections outlive the flush.
ErrorNum osCltDataPrv_FlushModeSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                        FlushEventParameters* pParameters) {
  switch (pContext->CurrentState) {
    case kLowBWWrite:
    case kHighBWWrite:
      return endFlushAndRestart(pLogContext, pContext, pParameters);
    case kLowBWRead:
    case kHighBWRead:
    case kWriteSections:
    case kReadSections:
    case kReadParent:
    case kOverlapped:
      return foldAndFlush(pLogContext, pContext, pParameters);
    case kClone:
      return endFlushAndRestartClone(pLogContext, pContext, pParameters);
    default:
      // Unlike an unknown mode at start, this is reached with CurrentState already holding
      // something that cannot be flushed, so the refusal goes through the error rule.
      return osCltDataPrv_ApplyErrorRule(pLogContext, pContext,
                                         osCltDataPrv_PipelineNotBuilt(pLogContext, pContext->CurrentState));
  }
}

// Winds up what a session in Error still has running. It ends the pipeline and settles the
// statistics but does not flush the object, and it leaves CurrentState as it is.
ErrorNum osCltDataPrv_CloseInErrorSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext) {
  LogContextType* log = pLogContext;
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  // An error before a pipeline was started, or after it was ended, leaves nothing to wind up, and
  // that counts as success.
  if (!pipeline) return OSCLT_ERR_SUCCESS;
  // The pipeline's own mode: the state is Error by now.
  const uint32_t mode = pipeline->PipelineMode;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  if (mode == kClone) {
    const OSCLTDATA_CloneEnd end = osCltDataPrv_EndClonePipeline(log, pContext, nullptr);
    // Logged and dropped, soft or not: the session is being closed in Error and its clone outcome
    // no longer changes anything. Only a failed statistics update is carried on in status.
    if (end.Ended != OSCLT_ERR_SUCCESS) OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Error : %d", end.Ended);
    logWIPPosition(log, pContext);
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Pipeline ObjectOffset : %" PRIu64 ".", end.ObjectOffset);
    status = end.Counted;
  } else if (osCltDataPrv_IsPipelineBuilt(mode)) {
    uint64_t objectOffset = 0;
    // The offset is required by the call but not used afterwards, as no flush follows and no
    // pipeline is started from it.
    status = endPipeline(log, pContext, mode, &objectOffset);
  } else {
    // The value comes from the pipeline, not from the session's state, so this is a mode that
    // endPipeline has no case for. Nothing is ended, and the internal error is returned through
    // the rule below.
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Unknown pipeline type: %d", static_cast<int>(mode));
    status = OSCLT_ERR_INTERNAL_ERROR;
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Unable to end pipeline. Error : %d", status);
    return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  }
  // Called directly and not through resetStatistics, so that the failure can be logged before the
  // error rule is applied.
  status = osCltDataPrv_ResetDataStatistics(pContext, &pContext->PipelineStatistics);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Failed to update statistics. Error : %d", status);
    return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  }
  return OSCLT_ERR_SUCCESS;
}

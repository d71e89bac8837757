// The section pipelines: the caller cuts and hashes its data and talks to the
// store a section at a time, in two steps per section (match then store, or
// manifest then chunks). Up to OverlappingTransactionsMax sections may stand
// between their steps; each holds a slot of a ring and a chunking transaction.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientProperties.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// The two modes share the start, end and slot code below; the mode decides who owns the transport
// buffers, which API slots are counted and which operations a context accepts.
constexpr uint32_t kWriteMode = OSCLT_PIPELINE_MODE_WRITE_SECTIONS;
constexpr uint32_t kReadMode = OSCLT_PIPELINE_MODE_READ_SECTIONS;

// The timers every operation keeps: the pipeline's time and its own slot's.
struct OperationTimer {
  TimerType Timer;
  OperationTimer() { osCltTim_StartTimer(&Timer); }
  // Read pipelines add to TotalTimeInWritePipeline as well, since both kinds keep their figures in
  // the same record. The section operations reach this call only when they succeed, so a failed
  // one shows up in the call count but not in the times.
  void finish(ClientPipelineContextType* context, PipelineAPICallSlot slot) {
    const uint64_t elapsed = osCltPlnPrv_Elapsed(&Timer);
    context->RawReadWritePipeline.PipelineStatistics.TotalTimeInWritePipeline += elapsed;
    osCltPlnPrv_AddCallTime(context, slot, elapsed);
  }
};

// Moves a ring index on by one. With OverlappingTransactionsMax at 3 the indices run 0, 1, 2, 0:
// from 2, next is 3, which is not below the maximum and becomes 0. The ring uses only that many
// entries of the slot array.
uint8_t advance(const RawReadWritePipelineContextType& raw, uint8_t index) {
  const uint8_t next = static_cast<uint8_t>(index + 1);
  return next >= raw.OverlappingTransactionsMax ? 0 : next;
}

// For read pipelines only, which own both buffers; a write pipeline's buffers belong to the
// session and must outlive it. The manifest comes from calloc and the chunk data from the large
// allocator, so each goes back its own way. BufferSize must still be the allocated size here.
void freeReadBuffers(RawReadWritePipelineContextType& raw) {
  std::free(raw.TransportManifestBuffer.pBufferLocation);
  if (raw.TransportChunkDataBuffer.pBufferLocation)
    osCltMem_LargeFree(raw.TransportChunkDataBuffer.pBufferLocation, raw.TransportChunkDataBuffer.BufferSize);
  raw.TransportManifestBuffer = {};
  raw.TransportChunkDataBuffer = {};
}

// Ends a slot's chunking transaction and frees the slot; -1000 when the end
// fails, else the status given.
ErrorNum dropSlot(ClientPipelineContextType* context, SectionTransactionType& slot, ErrorNum status) {
  // First steps come here on failure, where the transaction may not have been started, and
  // completeSlot comes here on success. The ring's counters and indices are left alone, so after a
  // failed first step the next attempt uses the same slot, transaction id and offset.
  if (slot.pSectionChunkingTransactionContext) {
    const ErrorNum ended =
        osCltChk_EndTransaction(&slot.pSectionChunkingTransactionContext, &context->APICallMetrics.ChunkingMetrics);
    if (ended != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to end transaction. Error : %d.", ended);
      status = OSCLT_ERR_INTERNAL_ERROR;
    }
  }
  slot.Configured = 0;
  slot.pSectionChunkingTransactionContext = nullptr;
  return status;
}

// The slot checks of a first step: the mode, room in the ring, a free slot
// and the offset where the previous section ended.
ErrorNum checkFirstStep(ClientPipelineContextType* context, uint32_t mode, uint64_t sectionOffset,
                        const char* offsetMessage) {
  LogContextType* log = &context->LogContext;
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(context, mode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  // The free index and the incomplete index meet both when the ring is empty and when it is full,
  // so the count has to tell the two apart. With a maximum of 3 and three sections pending, the
  // free index has come round to the oldest pending slot, and taking it would overwrite that
  // section.
  if (raw.NumActiveSectionTransactions >= raw.OverlappingTransactionsMax)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_TOO_MANY_ACTIVE_TRANSACTIONS,
                  "Too many active transactions. OverlappingTransactionsMax : %u, NumActiveSectionTransactions : %u.",
                  raw.OverlappingTransactionsMax, raw.NumActiveSectionTransactions);
  SectionTransactionType& slot = raw.SectionTransaction[raw.NextFreeSlotIndex];
  // Room in the ring with an occupied next slot means that the count and the indices no longer
  // agree. The slot is logged and left as it is.
  if (slot.Configured) {
    OSCLT_LOG_ERROR(log, "Configured slot reported as free. transactionSlotIndex : %u.", raw.NextFreeSlotIndex);
    rDbgPrv_LogSectionTransactionType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &slot);
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Sections must be opened back to back. NextTransactionOffset moves when a first step succeeds,
  // without waiting for the second: starting at 0 with sections of 1000 bytes, the second one may
  // be opened at 1000 while the first is still pending.
  if (sectionOffset != raw.NextTransactionOffset)
    OSCLTPLN_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, offsetMessage, raw.NextTransactionOffset);
  return OSCLT_ERR_SUCCESS;
}

// The slot checks of a second step: the mode, a pending section, its slot
// configured and the offset where the last completed section ended.
ErrorNum checkSecondStep(ClientPipelineContextType* context, uint32_t mode, uint64_t sectionOffset,
                         const char* offsetMessage) {
  LogContextType* log = &context->LogContext;
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(context, mode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  // Without a pending section the incomplete index points at a slot that holds nothing to finish.
  if (raw.NumActiveSectionTransactions == 0)
    OSCLTPLN_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                  "No active transactions. NumActiveSectionTransactions : %u.", raw.NumActiveSectionTransactions);
  // Second steps finish sections in the order in which they were opened; the caller cannot pick a
  // slot, since the oldest pending one is taken.
  SectionTransactionType& slot = raw.SectionTransaction[raw.NextIncompleteSlotIndex];
  if (!slot.Configured) {
    OSCLT_LOG_ERROR(log, "Free slot reported as configured. transactionSlotIndex : %u.", raw.NextIncompleteSlotIndex);
    rDbgPrv_LogSectionTransactionType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &slot);
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // DataBufferObjectOffset trails NextTransactionOffset by the bytes of the pending sections. With
  // sections of 1000 bytes opened at 0 and 1000, NextTransactionOffset is 2000 while this is still
  // 0, so the second step must name offset 0.
  if (sectionOffset != context->DataBufferObjectOffset)
    OSCLTPLN_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, offsetMessage, context->DataBufferObjectOffset);
  return OSCLT_ERR_SUCCESS;
}

// Starts the free slot's chunking transaction over the chunk-data buffer's
// memory, byteStreamSize bytes of it.
ErrorNum startSlotTransaction(ClientPipelineContextType* context, SectionTransactionType& slot,
                              uint32_t byteStreamSize) {
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  // The transactions of all slots are started over the same memory; no slot gets a data buffer of
  // its own. Match passes the buffer's whole size, the manifest request the largest section it
  // will accept.
  const BufferType stream{byteStreamSize, raw.TransportChunkDataBuffer.pBufferLocation};
  const ErrorNum status = osCltChk_StartTransaction(&context->LogContext, &stream, raw.NextSectionTransactionId,
                                                    nullptr, raw.MaximumSectionChunks, &context->StorageMode,
                                                    context->pSessionOptions, nullptr, 0,
                                                    &slot.pSectionChunkingTransactionContext);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to start transaction %u, error %d.",
                  raw.NextSectionTransactionId, status);
  // Counted only once the transaction exists. A first step that fails later and drops its slot
  // still leaves this count raised.
  raw.LowBandwidthStatistics.NumberOfTransactionsStarted += 1;
  return OSCLT_ERR_SUCCESS;
}

// A first step succeeded: the slot holds the section until its second step.
void configureSlot(RawReadWritePipelineContextType& raw, SectionTransactionType& slot, uint64_t offset, uint32_t size,
                   uint32_t chunks, uint32_t unmatched) {
  slot.Configured = 1;
  slot.SectionTransactionId = raw.NextSectionTransactionId;
  slot.SectionOffset = offset;
  slot.SectionSize = size;
  slot.NumChunksInSection = chunks;
  slot.NumUnmatchedChunksInSection = unmatched;
  raw.NumActiveSectionTransactions += 1;
  raw.NextTransactionOffset += size;
  // The id is one byte and wraps, so it only tells apart sections that are pending close together;
  // it is not a running count of sections.
  raw.NextSectionTransactionId = static_cast<uint8_t>(raw.NextSectionTransactionId + 1);  // 255 wraps to 0
  raw.NextFreeSlotIndex = advance(raw, raw.NextFreeSlotIndex);
  // Bytes are counted when the section is opened, not when its data has moved, and sections that
  // are read count here too.
  raw.PipelineStatistics.BytesWrittenToPipeline += size;
}

// A second step succeeded: the section is complete.
ErrorNum completeSlot(ClientPipelineContextType* context, SectionTransactionType& slot, uint32_t size) {
  const ErrorNum ended = dropSlot(context, slot, OSCLT_ERR_SUCCESS);
  if (ended != OSCLT_ERR_SUCCESS) return ended;
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  context->DataBufferObjectOffset += size;
  slot = SectionTransactionType{};
  raw.NumActiveSectionTransactions -= 1;
  raw.NextIncompleteSlotIndex = advance(raw, raw.NextIncompleteSlotIndex);
  return OSCLT_ERR_SUCCESS;
}

// Builds a section pipeline of either mode: check the arguments, create and fill the context, get
// the two transport buffers, work out the chunk dimensions and only then hand the context out.
// Each step after the context is created runs only if the earlier ones succeeded, and all failures
// from there meet in one cleanup block.
ErrorNum startSections(uint32_t mode, LogContextType* pLogContext, CredentialsType* pClientCredentials,
                       SessionOptionsType* pSessionOptions, ClientTeamingDataContextType* pTeamingDataContext,
                       const StorageModeType* pStorageMode, uint32_t sectionSize, uint32_t maxManifestDataSize,
                       uint32_t maxChunkDataBufferSize, uint32_t maxSectionChunks, uint32_t overlappingTransactionsMax,
                       uint64_t offset, uint32_t threadCount, BufferType* pWriteSectionBuffers,
                       ClientPipelineContextType** ppPipeline) {
  const bool writing = mode == kWriteMode;
  OperationTimer timer;
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  // *ppPipeline is not written here, as the failed check may have been about that very pointer.
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (writing && !pWriteSectionBuffers) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The client WS pipeline buffers pointer is null.");
  }
  ClientPipelineContextType* context = nullptr;
  status = osCltPlnPrv_CreateContext(pLogContext, writing ? "PWS" : "PRS", &context);
  if (status != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return status;
  }
  LogContextType* log = &context->LogContext;
  const PipelineAPICallSlot slot = writing ? OSCLTPLN_API_START_WRITE_SECTION : OSCLTPLN_API_START_READ_SECTION;
  osCltPlnPrv_CountCall(context, slot);
  OSCLT_LOG_INFO(log,
                 "sectionSize: %u, maxManifestDataSize: %u, maxChunkDataBufferSize: %u, maxSectionChunks: %u, "
                 "overlappingTransactionsMax: %u, offset: %" PRIu64,
                 sectionSize, maxManifestDataSize, maxChunkDataBufferSize, maxSectionChunks,
                 overlappingTransactionsMax, offset);
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                                                 pStorageMode, threadCount, sectionSize, offset, context);
  // The write pipelines borrow the session's buffers, reallocated only when
  // their size changes; the read pipelines own theirs.
  auto borrow = [&](BufferType& record, uint32_t wanted, bool large, PipelineAPICallSlot allocationSlot,
                    BufferType& into) -> ErrorNum {
    if (record.BufferSize == wanted && record.pBufferLocation) {
      into = record;
      return OSCLT_ERR_SUCCESS;
    }
    TimerType allocation;
    osCltTim_StartTimer(&allocation);
    // The allocation slot is counted only when the buffer is replaced, so its count shows how
    // often reuse did not work.
    osCltPlnPrv_CountCall(context, allocationSlot);
    if (large) {
      if (record.pBufferLocation) osCltMem_LargeFree(record.pBufferLocation, record.BufferSize);
    } else {
      std::free(record.pBufferLocation);
    }
    // Cleared before the allocation is tried: if that fails, the session is left with an empty
    // record rather than a pointer to freed memory, and the next start allocates afresh.
    record = {};
    void* memory = large ? osCltMem_LargeMalloc(wanted) : std::malloc(wanted);
    if (!memory) OSCLTPLN_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.", wanted);
    record = {wanted, memory};
    into = record;
    osCltPlnPrv_AddCallTime(context, allocationSlot, osCltPlnPrv_Elapsed(&allocation));
    return OSCLT_ERR_SUCCESS;
  };
  if (status == OSCLT_ERR_SUCCESS && writing) {
    // Entry 0 of the session's array is the manifest buffer from malloc and entry 1 the chunk-data
    // buffer from the large allocator. The order and the large flag must match from one start to
    // the next, or memory would go back to the wrong allocator.
    status = borrow(pWriteSectionBuffers[0], maxManifestDataSize, false, OSCLTPLN_API_START_WRITE_SECTION_TRN_MAN_BUF,
                    raw.TransportManifestBuffer);
    if (status == OSCLT_ERR_SUCCESS)
      status = borrow(pWriteSectionBuffers[1], maxChunkDataBufferSize, true,
                      OSCLTPLN_API_START_WRITE_SECTION_TRN_CHK_BUF, raw.TransportChunkDataBuffer);
  } else if (status == OSCLT_ERR_SUCCESS) {
    // A manifest size of 0 still asks for one byte, because calloc may return null for zero bytes
    // and that would look like a failed allocation. The recorded size stays 0. A chunk-data size
    // of 0 gets no memory and fails the start.
    void* manifest = std::calloc(1, maxManifestDataSize ? maxManifestDataSize : 1);
    void* chunks = maxChunkDataBufferSize ? osCltMem_LargeMalloc(maxChunkDataBufferSize) : nullptr;
    // Each buffer is recorded as soon as it exists, so when only one of the two allocations
    // worked, the cleanup below still finds and frees it.
    if (manifest) raw.TransportManifestBuffer = {maxManifestDataSize, manifest};
    if (chunks) {
      std::memset(chunks, 0, maxChunkDataBufferSize);
      raw.TransportChunkDataBuffer = {maxChunkDataBufferSize, chunks};
    }
    if (!manifest || !chunks) {
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                     manifest ? maxChunkDataBufferSize : maxManifestDataSize);
      status = OSCLT_CLTERR_MALLOC_FAILURE;
    }
  }
  ChunkingDimensions dimensions{};
  if (status == OSCLT_ERR_SUCCESS) {
    context->PipelineMode = mode;
    raw.MaximumSectionChunks = maxSectionChunks;
    // Works out the chunk sizes for this storage mode and section size; the largest chunk is
    // needed for the section limit set below.
    status = osCltChk_CalculateDimensioningForStorageMode(log, sectionSize, pStorageMode, &dimensions);
  }
  if (status != OSCLT_ERR_SUCCESS) {
    // The read buffers hang off the context and must go before it. Borrowed write buffers stay in
    // the session's records, where the next start can use them.
    if (!writing) freeReadBuffers(raw);
    osCltPlnPrv_FreeContext(&context);
    *ppPipeline = nullptr;
    return status;
  }
  // A section may run past the agreed size by up to one chunk, so that it can end on a chunk
  // boundary. With sections of 1048576 bytes and a largest chunk of 65536, the limit is 1114112.
  raw.MaximumSectionSize = sectionSize + dimensions.MaxChunkSize;
  raw.OverlappingTransactionsMax = static_cast<uint8_t>(overlappingTransactionsMax);
  // The first section must begin at the start offset. The same offset went into the context's
  // initialisation above, for the second steps to be checked against.
  raw.NextTransactionOffset = offset;
  *ppPipeline = context;
  timer.finish(context, slot);
  return OSCLT_ERR_SUCCESS;
}

// Closes a section pipeline of either mode. Past the argument check, errors are gathered in result
// instead of ending the function, so that pending transactions are ended and the context freed in
// every case.
ErrorNum endSections(uint32_t mode, ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                     ClientPipelineStatisticsType* pClientPipelineStatistics,
                     PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  OperationTimer timer;
  ErrorNum result = OSCLT_ERR_SUCCESS;
  if (!osCltPlnPrv_CheckEndArguments(ppPipeline, mode, pClientPipelineStatistics, pPipelineAPICallMetrics, &result))
    return result;
  ClientPipelineContextType* context = *ppPipeline;
  LogContextType* log = &context->LogContext;
  const PipelineAPICallSlot slot = mode == kWriteMode ? OSCLTPLN_API_END_WRITE_SECTION : OSCLTPLN_API_END_READ_SECTION;
  osCltPlnPrv_CountCall(context, slot);
  if (!pObjectOffset) {
    // A missing offset pointer makes the call report an error but does not keep the pipeline open.
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given offset pointer is null.");
    osCltPlnPrv_KeepFirst(&result, OSCLT_CLTERR_NULL_PARAMETER);
  }
  RawReadWritePipelineContextType& raw = context->RawReadWritePipeline;
  // The slots are walked by index and not from the oldest on, which is enough because they are
  // only being given up. The second bound keeps the walk inside the slot array whatever maximum
  // the pipeline was started with.
  for (uint32_t i = 0; i < raw.OverlappingTransactionsMax && i < OSCLTPLN_MAX_SECTION_TRANSACTIONS; ++i) {
    SectionTransactionType& pending = raw.SectionTransaction[i];
    if (!pending.Configured) continue;
    OSCLT_LOG_INFO(log, "Ending active transaction : %u", i);
    rDbgPrv_LogSectionTransactionType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, &pending);
    // A section that had its first step but not its second is reported to the caller as abandoned;
    // ending the pipeline does not finish it.
    osCltPlnPrv_KeepFirst(&result, OSCLT_CLTERR_ABANDONED_ACTIVE_TRANSACTIONS);
    if (pending.pSectionChunkingTransactionContext) {
      const ErrorNum ended = osCltChk_EndTransaction(&pending.pSectionChunkingTransactionContext,
                                                     &context->APICallMetrics.ChunkingMetrics);
      if (ended != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_ERROR(log, "Unable to end transaction (%u) on failure, err=%d.", i, ended);
        rDbgPrv_LogSectionTransactionType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &pending);
        // A transaction that cannot be ended weighs more than an abandoned section and replaces
        // that code. An error found earlier, such as a null offset pointer, is kept.
        if (result == OSCLT_CLTERR_ABANDONED_ACTIVE_TRANSACTIONS) result = OSCLT_ERR_INTERNAL_ERROR;
      }
    }
    pending.pSectionChunkingTransactionContext = nullptr;
  }
  // Must come before the statistics are folded, so that the totals handed back include this call.
  timer.finish(context, slot);
  // The fold also runs when result already holds an error, so the figures of a pipeline with
  // abandoned sections still reach the caller.
  if (pClientPipelineStatistics && pPipelineAPICallMetrics) {
    const ErrorNum folded = osCltPln_ResetPipelineStatistics(context, 1, pObjectOffset, pClientPipelineStatistics,
                                                             pPipelineAPICallMetrics);
    if (folded != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, folded, "Failed to update pipeline statistics, error %d.", folded);
      osCltPlnPrv_KeepFirst(&result, folded);
    }
  }
  // The buffer records are part of the context, so they have to be released before it is freed. In
  // write mode the session keeps the buffers for the next pipeline.
  if (mode == kReadMode) freeReadBuffers(raw);
  // Fetched while the context still exists; its own log cannot be used once it is freed.
  LogContextType* sessionLog = context->pSessionLogContext;
  osCltPlnPrv_FreeContext(ppPipeline);
  OSCLT_LOG_LEAVING(sessionLog, OSCLT_LOG_LEVEL_INFO);
  return result;
}

}  // namespace

// The caller passes the session's array of two buffer records, which this call may reallocate.
// They must stay valid until the pipeline is ended.
ErrorNum osCltPln_StartWriteSectionPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                            SessionOptionsType* pSessionOptions,
                                            ClientTeamingDataContextType* pTeamingDataContext,
                                            const StorageModeType* pStorageMode, uint32_t sectionSize,
                                            uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                            uint32_t maxSectionChunks, uint32_t overlappingTransactionsMax,
                                            uint64_t writeOffset, uint32_t threadCount,
                                            BufferType* pWriteSectionBuffers, ClientPipelineContextType** ppPipeline) {
  return startSections(kWriteMode, pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                       pStorageMode, sectionSize, maxManifestDataSize, maxChunkDataBufferSize, maxSectionChunks,
                       overlappingTransactionsMax, writeOffset, threadCount, pWriteSectionBuffers, ppPipeline);
}

ErrorNum osCltPln_StartReadSectionPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                           SessionOptionsType* pSessionOptions,
                                           ClientTeamingDataContextType* pTeamingDataContext,
                                           const StorageModeType* pStorageMode, uint32_t sectionSize,
                                           uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                           uint32_t maxSectionChunks, uint32_t overlappingTransactionsMax,
                                           uint64_t readOffset, uint32_t threadCount,
                                           ClientPipelineContextType** ppPipeline) {
  // A read pipeline takes no buffer records from the session: it allocates both transport buffers
  // itself and frees them at its end, hence the null.
  return startSections(kReadMode, pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                       pStorageMode, sectionSize, maxManifestDataSize, maxChunkDataBufferSize, maxSectionChunks,
                       overlappingTransactionsMax, readOffset, threadCount, nullptr, ppPipeline);
}

// First step of writing a section. The caller sends the chunk manifest without data and gets back
// the records of the chunks the store did not match; their data follows in the store step. The
// slot is taken only after the answer has passed all checks, so after an error the caller may try
// the same offset again, as long as ending the transaction did not fail too.
ErrorNum osCltPln_MatchSectionManifestInWriteSectionPipeline(
    ClientPipelineContextType* pContext, uint64_t sectionOffset, uint32_t sectionSize,
    uint32_t sectionManifestArraySize, const ClientSectionManifestRecord* pSectionManifestArray,
    uint32_t unmatchedManifestArraySize, ClientSectionManifestRecord* pUnmatchedManifestArray,
    uint32_t* pNumUnmatchedManifestRecordsReturned) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (!pSectionManifestArray) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pSectionManifestArray is null.");
  if (!pUnmatchedManifestArray) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedManifestArray is null.");
  if (!pNumUnmatchedManifestRecordsReturned)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pNumUnmatchedManifestRecordsReturned is null.");
  // Timing and counting begin after the pointer checks, so calls refused for a null argument leave
  // no trace in the statistics.
  OperationTimer timer;
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_MATCH_IN_WRITE_SECTION);
  OSCLT_LOG_DEBUG(log, "unmatchedManifestArraySize : %u", unmatchedManifestArraySize);
  RawReadWritePipelineContextType& raw = pContext->RawReadWritePipeline;
  // The limit includes the extra chunk, so the caller's last chunk may cross the agreed size. The
  // message takes the limit apart again: the maximum less DataBufferSize is the largest chunk.
  if (sectionSize > raw.MaximumSectionSize)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_INVALID_SECTION_SIZE,
                  "sectionSize (%u) greater than agreed section size (%u) + max chunk size (%u).", sectionSize,
                  pContext->DataBufferSize, raw.MaximumSectionSize - pContext->DataBufferSize);
  // The slot's transaction is started for at most MaximumSectionChunks chunks, so a longer
  // manifest has to be refused before it is loaded.
  if (sectionManifestArraySize > raw.MaximumSectionChunks)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_TOO_MANY_CHUNKS_IN_SECTION,
                  "sectionManifestArraySize (%u) greater than maximum section chunks (%u).", sectionManifestArraySize,
                  raw.MaximumSectionChunks);
  ErrorNum status =
      checkFirstStep(pContext, kWriteMode, sectionOffset, "Unexpected match section offset, expected offset : %lu");
  if (status != OSCLT_ERR_SUCCESS) return status;
  SectionTransactionType& slot = raw.SectionTransaction[raw.NextFreeSlotIndex];
  if ((status = startSlotTransaction(pContext, slot, raw.TransportChunkDataBuffer.BufferSize)) != OSCLT_ERR_SUCCESS)
    return dropSlot(pContext, slot, status);
  ClientChunkingContextType* chunking = slot.pSectionChunkingTransactionContext;
  // Puts the caller's records into the transaction, which the team layer then matches against the
  // store. No chunk data is involved yet.
  status = osCltChk_LoadClientSectionManifest(chunking, sectionSize, sectionManifestArraySize, pSectionManifestArray);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Failed to update external manifest in chunking context, callStatus : %d.", status);
    return dropSlot(pContext, slot, status);
  }
  uint32_t chunks = 0;
  uint32_t unmatched = 0;
  // The team layer leaves the bytes it used in the record it gets: a copy
  // keeps the buffer's capacity for the next section.
  BufferType manifestBuffer = raw.TransportManifestBuffer;
  status = osCltTeamData_ObjectMatchSection(pContext->pTeamingDataContext, pContext->pClientCredentials, chunking,
                                            raw.NextSectionTransactionId, sectionOffset, sectionSize,
                                            &manifestBuffer, &pContext->PreviousOperationDetails, &chunks,
                                            &unmatched, &raw.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Failed to match the section, callStatus : %d.", status);
    return dropSlot(pContext, slot, status);
  }
  // The store cannot lack more chunks than it was told about: for a manifest of 10 records, an
  // answer of 11 is treated as an internal error.
  if (unmatched > sectionManifestArraySize) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpected unmatched chunk count : %u. Chunks in section : %u.",
                   unmatched, sectionManifestArraySize);
    return dropSlot(pContext, slot, OSCLT_ERR_INTERNAL_ERROR);
  }
  uint32_t copied = 0;
  // The final true selects only the chunks left unmatched by the exchange; the read side passes
  // false to get the whole manifest.
  status = osCltChk_PopulateClientSectionManifestBuffer(chunking, sectionManifestArraySize, pUnmatchedManifestArray,
                                                        &copied, true);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Failed to populate the external manifest array from chunking context, callStatus : %d.",
                   status);
    return dropSlot(pContext, slot, status);
  }
  // The server's count and the chunks marked in the transaction come by different ways and must
  // agree. The store step later holds the caller to this number, so a mismatch has to stop the
  // section here.
  if (copied != unmatched) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Number of unmatched chunks in section  : %u mismatch with number of chunks returned from chunking "
                   "context : %u.",
                   unmatched, copied);
    return dropSlot(pContext, slot, OSCLT_ERR_INTERNAL_ERROR);
  }
  configureSlot(raw, slot, sectionOffset, sectionSize, chunks, unmatched);
  *pNumUnmatchedManifestRecordsReturned = unmatched;
  timer.finish(pContext, OSCLTPLN_API_MATCH_IN_WRITE_SECTION);
  return OSCLT_ERR_SUCCESS;
}

// Second step of writing a section: loads the data of the unmatched chunks into the oldest pending
// transaction and has the store complete it. Offset, size and chunk count must repeat what the
// match step settled. Errors before completeSlot leave the slot configured, so the section stays
// pending and the end call reports it as abandoned unless a later store succeeds.
ErrorNum osCltPln_StoreSectionInWriteSectionPipeline(ClientPipelineContextType* pContext, uint64_t sectionOffset,
                                                     uint32_t sectionSize, uint32_t unmatchedChunkArraySize,
                                                     const ClientSectionChunkRecord* pUnmatchedChunkArray,
                                                     const BufferType* pUnmatchedChunkDataBuffer) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  // When every chunk was matched there is no data to send and both pointers may be null. The store
  // call must still be made, since it is what completes the section.
  if (unmatchedChunkArraySize > 0 && !pUnmatchedChunkArray)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedChunkArray is null.");
  if (unmatchedChunkArraySize > 0 && !pUnmatchedChunkDataBuffer)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedChunkDataBuffer is null.");
  OperationTimer timer;
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_STORE_IN_WRITE_SECTION);
  ErrorNum status =
      checkSecondStep(pContext, kWriteMode, sectionOffset, "Unexpected store section offset, expected offset : %lu");
  if (status != OSCLT_ERR_SUCCESS) return status;
  RawReadWritePipelineContextType& raw = pContext->RawReadWritePipeline;
  SectionTransactionType& slot = raw.SectionTransaction[raw.NextIncompleteSlotIndex];
  constexpr ErrorNum kInconsistent = OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
  if (sectionOffset != slot.SectionOffset)
    OSCLTPLN_FAIL(log, kInconsistent, "sectionOffset (%lu) mismatch with previous match section request value (%lu).",
                  sectionOffset, slot.SectionOffset);
  // The size moves DataBufferObjectOffset on when the section completes, while the match step
  // already moved NextTransactionOffset by the slot's size. Were the two to differ, the offsets
  // would drift apart and later sections would be refused.
  if (sectionSize != slot.SectionSize)
    OSCLTPLN_FAIL(log, kInconsistent, "sectionSize (%u) mismatch with previous match section request value (%u).",
                  sectionSize, slot.SectionSize);
  // All unmatched chunks must come in one call: if the match step returned 3, a call with 2 or 4
  // is refused.
  if (unmatchedChunkArraySize != slot.NumUnmatchedChunksInSection)
    OSCLTPLN_FAIL(log, kInconsistent,
                  "unmatchedChunkDataArraySize (%u) mismatch with previous match section request value (%u).",
                  unmatchedChunkArraySize, slot.NumUnmatchedChunksInSection);
  // An empty record stands in when the caller gave no buffer, so the chunking call gets a valid
  // pointer for a section without new data.
  const BufferType noData{};
  status = osCltChk_LoadClientSectionChunkData(slot.pSectionChunkingTransactionContext, unmatchedChunkArraySize,
                                               pUnmatchedChunkArray,
                                               pUnmatchedChunkDataBuffer ? pUnmatchedChunkDataBuffer : &noData);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, status, "Failed to update external chunk data into chunking context, callStatus : %d.", status);
  uint8_t stored = 0;
  uint8_t lastCompleted = 0;
  // Handed over as a copy, so whatever the team layer writes to the record does not reduce the
  // capacity the next section starts from.
  BufferType chunkBuffer = raw.TransportChunkDataBuffer;
  status = osCltTeamData_ObjectStoreSection(pContext->pTeamingDataContext, pContext->pClientCredentials,
                                            slot.pSectionChunkingTransactionContext, slot.SectionTransactionId,
                                            pContext->DataBufferObjectOffset, slot.SectionSize,
                                            slot.NumChunksInSection, slot.NumUnmatchedChunksInSection,
                                            &chunkBuffer, &stored, &lastCompleted,
                                            &raw.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to store the section. Error : %d.", status);
  // Each call stores one section, so the server must report exactly one, and below it must name
  // this slot's id as the last completed. If ids 4 and 5 are pending, storing the first must
  // answer with 4; a 5 would mean that client and server disagree about the order.
  if (stored != 1)
    OSCLTPLN_FAIL(log, kInconsistent,
                  "Transaction sanity check failed. Unexpected value for numberOfSectionsStored : %u, expected : %u.",
                  stored, 1u);
  if (lastCompleted != slot.SectionTransactionId)
    OSCLTPLN_FAIL(log, kInconsistent,
                  "Transaction sanity check failed. Unexpected value for lastCompletedSectionTransactionId : %u. "
                  "expected : %u",
                  lastCompleted, slot.SectionTransactionId);
  // The caller's size equals the slot's by the check above, so either could be used to move the
  // offset on.
  if ((status = completeSlot(pContext, slot, sectionSize)) != OSCLT_ERR_SUCCESS) return status;
  timer.finish(pContext, OSCLTPLN_API_STORE_IN_WRITE_SECTION);
  return OSCLT_ERR_SUCCESS;
}

// First step of reading a section: fetches the chunk records so that the caller can work out which
// chunks it lacks. The section returned may be shorter than asked for, or longer when its end is
// aligned to a chunk. *pActualSectionSize is therefore the size to give to the chunks step and to
// add for the next offset.
ErrorNum osCltPln_GetSectionManifestFromReadSectionPipeline(ClientPipelineContextType* pContext,
                                                            uint64_t sectionOffset, uint32_t requestedSectionSize,
                                                            uint8_t alignSectionEndToChunkBoundary,
                                                            uint32_t sectionManifestArraySize,
                                                            ClientSectionManifestRecord* pSectionManifestArray,
                                                            uint32_t* pNumSectionManifestRecordsReturned,
                                                            uint32_t* pActualSectionSize) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (!pSectionManifestArray) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pSectionManifestArray is null.");
  if (!pNumSectionManifestRecordsReturned)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pNumSectionManifestRecordsReturned is null.");
  if (!pActualSectionSize) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pActualSectionSize is null.");
  OperationTimer timer;
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_GET_MANIFEST_IN_READ_SECTION);
  RawReadWritePipelineContextType& raw = pContext->RawReadWritePipeline;
  // The request is held to the agreed size even with alignment on; only the answer may go beyond
  // it.
  if (requestedSectionSize > pContext->DataBufferSize)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_INVALID_SECTION_SIZE, "requestedSectionSize (%u) greater than agreed section size (%u).",
                  requestedSectionSize, pContext->DataBufferSize);
  // The number of chunks is known only after the server has answered, so the array must have room
  // for the largest possible section from the start.
  if (sectionManifestArraySize < raw.MaximumSectionChunks)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_CHUNK_MANIFEST_ARRAY_TOO_SMALL,
                  "sectionManifestArraySize (%u) smaller than maximum section chunks (%u).", sectionManifestArraySize,
                  raw.MaximumSectionChunks);
  ErrorNum status = checkFirstStep(pContext, kReadMode, sectionOffset,
                                   "Unexpected get manifest section offset, expected offset : %lu");
  if (status != OSCLT_ERR_SUCCESS) return status;
  // With an agreed size of 1048576 and a largest chunk of 65536, an aligned section may reach
  // 1114112 bytes, an unaligned one only 1048576. This both sizes the transaction's stream and
  // checks the answer.
  const uint32_t maxSectionSize = alignSectionEndToChunkBoundary ? raw.MaximumSectionSize : pContext->DataBufferSize;
  SectionTransactionType& slot = raw.SectionTransaction[raw.NextFreeSlotIndex];
  if ((status = startSlotTransaction(pContext, slot, maxSectionSize)) != OSCLT_ERR_SUCCESS)
    return dropSlot(pContext, slot, status);
  uint32_t actual = 0;
  uint32_t chunks = 0;
  bool partial = false;
  BufferType manifestBuffer = raw.TransportManifestBuffer;
  status = osCltTeamData_ObjectGetSectionManifest(
      pContext->pTeamingDataContext, pContext->pClientCredentials, slot.pSectionChunkingTransactionContext,
      raw.NextSectionTransactionId, sectionOffset, requestedSectionSize, alignSectionEndToChunkBoundary != 0, &actual,
      &chunks, &partial, &manifestBuffer, &raw.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS) {
    // A short section arrives through the flag; a -3207 status is a failure
    // like any other, and its transaction ends with it.
    OSCLT_LOG_FAIL(log, status, "Failed to get section manifest. callStatus : %d", status);
    return dropSlot(pContext, slot, status);
  }
  // Checked before the records are copied out, as the transaction and the caller's array are sized
  // for this maximum.
  if (chunks > raw.MaximumSectionChunks) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "numChunksInSection (%u) returned from server bigger than MaximumSectionChunks (%u).", chunks,
                   raw.MaximumSectionChunks);
    return dropSlot(pContext, slot, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (actual > maxSectionSize) {
    OSCLT_LOG_ERROR(log, "actualSectionSize (%u) returned from server bigger than maxSectionSize (%u).", actual,
                    maxSectionSize);
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "AgreedSectionSize (%u), AgreedSectionSize + MaxChunkSize (%u), alignSectionEndToChunkBoundary is %s",
                   pContext->DataBufferSize, raw.MaximumSectionSize, alignSectionEndToChunkBoundary ? "Yes" : "");
    return dropSlot(pContext, slot, OSCLT_ERR_INTERNAL_ERROR);
  }
  uint32_t copied = 0;
  status = osCltChk_PopulateClientSectionManifestBuffer(slot.pSectionChunkingTransactionContext,
                                                        sectionManifestArraySize, pSectionManifestArray, &copied, false);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Failed to populate the external manifest array from chunking context, callStatus : %d.",
                   status);
    return dropSlot(pContext, slot, status);
  }
  // The count from the server and the records found in the transaction must agree, because the
  // slot keeps this count as the upper limit for the chunks step.
  if (copied != chunks) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Number of chunks in section : %u mismatch with number of chunks returned from chunking context : %u.",
                   chunks, copied);
    return dropSlot(pContext, slot, OSCLT_ERR_INTERNAL_ERROR);
  }
  // The unmatched count is 0 because on a read the caller, not the store, finds out which chunks
  // are missing. From here on the section is pending and must be finished by the chunks step, even
  // when it is only partial.
  configureSlot(raw, slot, sectionOffset, actual, chunks, 0);
  *pNumSectionManifestRecordsReturned = chunks;
  *pActualSectionSize = actual;
  if (partial)
    OSCLT_LOG_INFO(log, "Requested section size %u, got %u at offset %" PRIu64 ". Returning partial data.",
                   requestedSectionSize, actual, pContext->DataBufferObjectOffset);
  OSCLT_LOG_DEBUG(log, "Number of manifests returned: %u", chunks);
  OSCLT_LOG_DEBUG(log, "Actual section size : %u", actual);
  timer.finish(pContext, OSCLTPLN_API_GET_MANIFEST_IN_READ_SECTION);
  // Partial data is not a failure here: the outputs are filled and the slot is taken just as on
  // success. A caller that stops at this status without the second step leaves the section
  // pending.
  return partial ? OSCLT_ERR_PARTIAL_DATA : OSCLT_ERR_SUCCESS;
}

// Second step of reading a section: fetches the data of the chunks the caller lacks and completes
// the oldest pending section. Errors before completeSlot keep the section pending. A caller that
// already holds every chunk must still call this with a count of 0, or the ring fills up and the
// end call reports the section as abandoned.
ErrorNum osCltPln_GetSectionChunksFromReadSectionPipeline(ClientPipelineContextType* pContext, uint64_t sectionOffset,
                                                          uint32_t sectionSize, uint32_t unmatchedManifestArraySize,
                                                          const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                                          uint32_t unmatchedChunkArraySize,
                                                          ClientSectionChunkRecord* pUnmatchedChunkArray,
                                                          BufferType* pUnmatchedChunkDataBuffer) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (unmatchedManifestArraySize > 0) {
    if (!pUnmatchedManifestArray) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedManifestArray is null.");
    if (!pUnmatchedChunkArray) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedChunkArray is null.");
    if (!pUnmatchedChunkDataBuffer)
      OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedChunkDataBuffer is null.");
  }
  OperationTimer timer;
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_GET_CHUNKS_IN_READ_SECTION);
  ErrorNum status =
      checkSecondStep(pContext, kReadMode, sectionOffset, "Unexpected get chunks section offset, expected offset : %lu");
  if (status != OSCLT_ERR_SUCCESS) return status;
  RawReadWritePipelineContextType& raw = pContext->RawReadWritePipeline;
  SectionTransactionType& slot = raw.SectionTransaction[raw.NextIncompleteSlotIndex];
  constexpr ErrorNum kInconsistent = OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
  if (sectionOffset != slot.SectionOffset)
    OSCLTPLN_FAIL(log, kInconsistent, "sectionOffset (%lu) mismatch with previous getmanifest request value (%lu).",
                  sectionOffset, slot.SectionOffset);
  // This is the actual size from the manifest step, not the one requested: after asking for 1000
  // bytes and getting 700, the caller must pass 700.
  if (sectionSize != slot.SectionSize)
    OSCLTPLN_FAIL(log, kInconsistent, "sectionSize (%u) mismatch with previous getmanifest request value (%u).",
                  sectionSize, slot.SectionSize);
  // Any number up to the whole section is allowed. In a section of 12 chunks of which the caller
  // holds 9, it asks for 3; asking for 13 is refused.
  if (unmatchedManifestArraySize > slot.NumChunksInSection)
    OSCLTPLN_FAIL(log, kInconsistent,
                  "unmatchedManifestArraySize (%u) greater than NumChunksInSection (%u) returned from previous get "
                  "manifest request.",
                  unmatchedManifestArraySize, slot.NumChunksInSection);
  // With nothing to fetch there is no exchange with the server, and the section is completed on
  // the client alone.
  if (unmatchedManifestArraySize > 0) {
    BufferType manifestBuffer = raw.TransportManifestBuffer;
    BufferType chunkBuffer = raw.TransportChunkDataBuffer;
    status = osCltTeamData_ObjectGetSectionChunks(
        pContext->pTeamingDataContext, pContext->pClientCredentials, slot.pSectionChunkingTransactionContext,
        slot.SectionTransactionId, sectionOffset, sectionSize, unmatchedManifestArraySize, pUnmatchedManifestArray,
        &manifestBuffer, &chunkBuffer, &raw.LowBandwidthStatistics);
    if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to get section chunks. callStatus : %d", status);
    uint32_t copiedChunks = 0;
    // Works on a copy so that the caller's BufferSize still gives the room in its buffer if the
    // copy or the count check fails. It is replaced by the resulting size only when both have
    // passed.
    BufferType callerBuffer = *pUnmatchedChunkDataBuffer;
    status = osCltChk_PopulateClientSectionChunkDataBuffer(slot.pSectionChunkingTransactionContext,
                                                           unmatchedChunkArraySize, pUnmatchedChunkArray,
                                                           &callerBuffer, &copiedChunks);
    if (status != OSCLT_ERR_SUCCESS)
      OSCLTPLN_FAIL(log, status,
                    "Failed to populate the external chunk data buffer from chunking context, callStatus : %d.",
                    status);
    // Every chunk asked for must have arrived; a smaller count would leave the caller with
    // unfilled records while the section passed as complete.
    if (copiedChunks != unmatchedManifestArraySize)
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "numberOfChunksCopied (%u) mismatch with requested unmatchedManifestArraySize (%u).",
                    copiedChunks, unmatchedManifestArraySize);
    pUnmatchedChunkDataBuffer->BufferSize = callerBuffer.BufferSize;
  }
  if ((status = completeSlot(pContext, slot, sectionSize)) != OSCLT_ERR_SUCCESS) return status;
  timer.finish(pContext, OSCLTPLN_API_GET_CHUNKS_IN_READ_SECTION);
  return OSCLT_ERR_SUCCESS;
}

// The session's two buffers survive this call and can serve the next write pipeline. Matched
// sections that were not stored are given up and reported.
ErrorNum osCltPln_EndWriteSectionPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                          ClientPipelineStatisticsType* pClientPipelineStatistics,
                                          PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  return endSections(kWriteMode, ppPipeline, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics);
}

// Also frees the pipeline's own transport buffers. Sections whose chunks step was not done are
// reported as abandoned.
ErrorNum osCltPln_EndReadSectionPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                         ClientPipelineStatisticsType* pClientPipelineStatistics,
                                         PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  return endSections(kReadMode, ppPipeline, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics);
}

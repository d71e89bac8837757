// The high-bandwidth write pipeline: the caller's bytes fill a buffer of the
// agreed size, and each full buffer goes to the server as one WriteBytes
// exchange at its object offset, without client-side deduplication. Double
// buffered, a background thread writes the full buffer while the caller fills
// the other; at most one write is in flight, and its result surfaces at the
// next hand-over or at End.
//
// Once a write failed nothing more is written: the bytes behind the failed
// range would land after a gap the object never got.
#include <cinttypes>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_lib/Threads.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_teaming/ClientTeamingDebug.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

constexpr char kModeTag[] = "PHBW";
constexpr uint32_t kMode = OSCLT_PIPELINE_MODE_HIGH_BW_WRITE;
constexpr uint32_t kSingleBuffer = 0;
constexpr uint32_t kDoubleBuffer = 1;
// What each buffer carries beyond DataBufferSize; the transport may frame in
// place.
constexpr uint32_t kBufferSlack = 10240;

HighBandwidthWriteSessionType& session(ClientPipelineContextType* context) {
  return context->HighBandwidthWriteSession;
}

// BufferSize holds the allocated size with the slack included, so it can go to osCltMem_LargeFree
// as it stands. Clearing the record turns a second call into a no-op, and a record without memory
// is skipped, so this also works after an allocation that got only part of the way.
void freeBuffers(ClientPipelineContextType* context) {
  for (BufferType& buffer : session(context).Buffer) {
    if (buffer.pBufferLocation) osCltMem_LargeFree(buffer.pBufferLocation, buffer.BufferSize);
    buffer = {};
  }
}

// Single buffering allocates one buffer, double buffering two. A failure on the second leaves the
// first recorded in the session; nothing is undone here, so the caller has to run freeBuffers, as
// Start does.
ErrorNum allocateBuffers(ClientPipelineContextType* context, uint32_t dataBufferSize) {
  HighBandwidthWriteSessionType& write = session(context);
  const uint32_t count = write.BufferingMode == kDoubleBuffer ? 2 : 1;
  // The sum is formed in 64 bits because a size near the 32-bit limit would wrap and give a tiny
  // buffer. For 4194304 data bytes the buffer takes 4194304 + 10240 = 4204544; a sum above
  // UINT32_MAX skips the allocation and is reported like a failed one.
  const uint64_t size = uint64_t{dataBufferSize} + kBufferSlack;
  for (uint32_t index = 0; index < count; ++index) {
    void* memory = size <= UINT32_MAX ? osCltMem_LargeMalloc(size) : nullptr;
    if (!memory)
      OSCLTPLN_FAIL(&context->LogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                    static_cast<uint32_t>(size));
    write.Buffer[index] = {static_cast<uint32_t>(size), memory};
  }
  return OSCLT_ERR_SUCCESS;
}

// Resolves through WritingToBufferId, so the result changes once handOver has switched buffers.
// Fetch it anew after a hand-over instead of keeping the pointer.
uint8_t* currentBuffer(ClientPipelineContextType* context) {
  HighBandwidthWriteSessionType& write = session(context);
  return static_cast<uint8_t*>(write.Buffer[write.WritingToBufferId].pBufferLocation);
}

// There is no bounds check here: the caller must have made sure that count fits between
// DataBufferOffset and DataBufferSize. A count of 0 changes nothing, which the write path relies
// on when a call ends exactly at the buffer's end.
void appendToBuffer(ClientPipelineContextType* context, const uint8_t* bytes, uint32_t count) {
  std::memcpy(currentBuffer(context) + context->DataBufferOffset, bytes, count);
  context->DataBufferOffset += count;
  session(context).WriteStatistics.BytesWrittenToPipeline += count;
}

// One exchange on the caller's thread: the current buffer's bytes at its
// offset.
ErrorNum writeCurrentBuffer(ClientPipelineContextType* context) {
  HighBandwidthWriteSessionType& write = session(context);
  // The payload's size is the number of bytes filled, while the buffer's whole capacity goes along
  // as a separate argument. The two differ even for a full buffer, by the slack.
  BufferType payload{context->DataBufferOffset, currentBuffer(context)};
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ObjectWriteBytes(context->pTeamingDataContext, context->pClientCredentials,
                                                         context->DataBufferObjectOffset, &payload,
                                                         write.Buffer[write.WritingToBufferId].BufferSize);
  // The offsets stay as they were on failure, so the bytes still count as buffered and End can
  // report how many it drops.
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(&context->LogContext, status, "Failed to write the data.");
  write.WriteStatistics.TotalSrvCommsOperatonTime += osCltPlnPrv_Elapsed(&timer);
  return OSCLT_ERR_SUCCESS;
}

// Runs on the crew thread and takes its offset and payload from WriteThreadContext, not from
// DataBufferOffset, DataBufferObjectOffset or WritingToBufferId, because the caller's thread moves
// those on as soon as the spawn has returned.
void* performHighBWWrite(void* argument) {
  auto* context = static_cast<ClientPipelineContextType*>(argument);
  HighBandwidthWriteSessionType& write = session(context);
  ClientWriteThreadContextType& thread = write.WriteThreadContext;
  TimerType whole;
  TimerType call;
  osCltTim_StartTimer(&whole);
  osCltTim_StartTimer(&call);
  const ErrorNum status =
      osCltTeamData_ObjectWriteBytes(context->pTeamingDataContext, context->pClientCredentials, thread.WriteOffset,
                                     &thread.WriteBufferInfo, thread.WriteDataContainingBufferSize);
  // The exchange's time is counted for a failed call too, whereas the whole thread's time below is
  // added only on success.
  write.WriteStatistics.TotalSrvCommsOperatonTime += osCltPlnPrv_Elapsed(&call);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to write bytes.");
  } else {
    write.WriteStatistics.TotalSrvCommsThreadTime += osCltPlnPrv_Elapsed(&whole);
  }
  // The result is left here for joinWrite. It may be read only after the join, which is what
  // orders this store before the caller's load.
  thread.ThreadErrorCode = status;
  return nullptr;
}

// Joins the pending write: -1000 when the join failed, else the write's result.
ErrorNum joinWrite(ClientPipelineContextType* context) {
  ClientWriteThreadContextType& thread = session(context).WriteThreadContext;
  if (!thread.JoinPending) return OSCLT_ERR_SUCCESS;
  const ErrorNum joined = osCltThr_JoinCrewThread(&context->LogContext, thread.ThreadId);
  // Cleared before the outcome is looked at, so that a thread is joined once and its failure is
  // returned once. A later call finds nothing pending and reports success; the memory of the
  // failure is StickyFailure, not this context.
  thread.JoinPending = 0;
  if (joined != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to join the write thread.");
  return thread.ThreadErrorCode;
}

ErrorNum spawnOffHighBWWrite(ClientPipelineContextType* context) {
  HighBandwidthWriteSessionType& write = session(context);
  // The join comes first for two reasons: the context below is reused and the old thread still
  // reads it, and the buffer the caller switches to next is the one that thread was sending. If
  // the earlier write failed, the current buffer is not sent at all.
  const ErrorNum previous = joinWrite(context);
  if (previous != OSCLT_ERR_SUCCESS) return previous;
  ClientWriteThreadContextType& thread = write.WriteThreadContext;
  thread = {};
  // Offset, payload and capacity are captured before the thread starts, while WritingToBufferId
  // still names the full buffer.
  thread.WriteOffset = context->DataBufferObjectOffset;
  thread.WriteBufferInfo = {context->DataBufferOffset, currentBuffer(context)};
  thread.WriteDataContainingBufferSize = write.Buffer[write.WritingToBufferId].BufferSize;
  // A parked thread of the crew: starting and ending a thread for every
  // buffer costs a good part of a buffer's exchange on a fast link.
  if (osCltThr_CreateCrewThread(&context->LogContext, &thread.ThreadId, 0, performHighBWWrite, context) !=
      OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to start the write thread.");
  // Set only once a thread exists. After a failed start it stays 0 from the reset above, so End
  // does not try to join a thread that was not created.
  thread.JoinPending = 1;
  return OSCLT_ERR_SUCCESS;
}

// The current buffer is full: hand it over (or write it), then start the next.
ErrorNum handOver(ClientPipelineContextType* context) {
  HighBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  // In double-buffer mode an error here may belong to the previous buffer, since the spawn joins
  // that write first. In single-buffer mode it belongs to the buffer just filled.
  if (write.BufferingMode == kDoubleBuffer) {
    const ErrorNum status = spawnOffHighBWWrite(context);
    if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to spawn off write of the data.");
    // The switch must follow the spawn, which reads the old id. The other buffer is free by now
    // because the spawn has joined the write that used it.
    write.WritingToBufferId =
        write.WritingToBufferId == OSCLTPLN_PRIMARY_BUFFER ? OSCLTPLN_SECONDARY_BUFFER : OSCLTPLN_PRIMARY_BUFFER;
  } else {
    const ErrorNum status = writeCurrentBuffer(context);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  // Reached only on success. The buffer was full, so the object offset grows by the whole
  // DataBufferSize: with 1000-byte buffers started at offset 500, the second buffer begins at
  // 1500.
  context->DataBufferOffset = 0;
  context->DataBufferObjectOffset += context->DataBufferSize;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltPln_StartHighBWWritePipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                           SessionOptionsType* pSessionOptions,
                                           ClientTeamingDataContextType* pTeamingDataContext,
                                           const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                           uint64_t writeOffset, uint32_t bufferingMode, uint32_t threadCount,
                                           ClientPipelineContextType** ppPipeline) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  // Nothing has been allocated up to the context's creation, so the early exits only have to
  // report the error. From then on a failure has to release the buffers and the context as well.
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (bufferingMode > kDoubleBuffer) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "The pipeline buffering mode is invalid.");
  }
  ClientPipelineContextType* context = nullptr;
  status = osCltPlnPrv_CreateContext(pLogContext, kModeTag, &context);
  if (status != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return status;
  }
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_START_HIGH_BW_WRITE);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  rDbgPrv_LogStorageModeType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pStorageMode);
  OSCLT_LOG_INFO(log, "dataBufferSize: %u, writeOffset: %" PRIu64 ", bufferingMode: %u, threadCount: %u",
                 dataBufferSize, writeOffset, bufferingMode, threadCount);
  status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                                                 pStorageMode, threadCount, dataBufferSize, writeOffset, context);
  if (status == OSCLT_ERR_SUCCESS) {
    context->PipelineMode = kMode;
    session(context).BufferingMode = bufferingMode;
    session(context).WritingToBufferId = OSCLTPLN_PRIMARY_BUFFER;
    status = allocateBuffers(context, dataBufferSize);
  }
  // One exit serves a failed initialisation and a failed allocation. The buffers go first because
  // their records live inside the context, and log points into the context too, so it must not be
  // used after this block.
  if (status != OSCLT_ERR_SUCCESS) {
    freeBuffers(context);
    osCltPlnPrv_FreeContext(&context);
    *ppPipeline = nullptr;
    return status;
  }
  *ppPipeline = context;
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  session(context).WriteStatistics.TotalTimeInWritePipeline += elapsed;
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_START_HIGH_BW_WRITE, elapsed);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltPln_WriteToHighBWWritePipeline(ClientPipelineContextType* pContext, const BufferType* pDataToWrite) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  // The shared check is called with the null context just to produce its error; the log context
  // used below lies inside the pipeline context and is not available here.
  if (!pContext) return osCltPlnPrv_CheckOperationContext(pContext, kMode, __func__, __LINE__);
  LogContextType* log = &pContext->LogContext;
  if (!pDataToWrite || !pDataToWrite->pBufferLocation)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data to write is not a valid buffer.");
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_WRITE_TO_HIGH_BW);
  const uint32_t count = pDataToWrite->BufferSize;
  // An empty write returns before the mode and sticky-failure checks, so its success says nothing
  // about the state of the pipeline. A null location is refused above even when the size is 0.
  if (count == 0) {
    OSCLT_LOG_DEBUG(log, "No bytes to write");
    return OSCLT_ERR_SUCCESS;
  }
  // One buffer's worth per call is the limit that lets a single hand-over suffice. A refused call
  // has copied nothing and does not set StickyFailure, so the caller can go on with smaller
  // pieces.
  if (count > pContext->DataBufferSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Too many bytes to write: Have %u, max %u.", count,
                  pContext->DataBufferSize);
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(pContext, kMode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  HighBandwidthWriteSessionType& write = session(pContext);
  if (write.StickyFailure != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, write.StickyFailure, "The pipeline failed earlier, error %d.", write.StickyFailure);

  const auto* bytes = static_cast<const uint8_t*>(pDataToWrite->pBufferLocation);
  // Room is at least 1 in a working pipeline, because a buffer is handed over in the same call
  // that fills it. With a size of 1000, an offset of 700 and 500 bytes to write, room is 300, so
  // 300 bytes go to the current buffer and 200 to the next.
  const uint32_t room = pContext->DataBufferSize - pContext->DataBufferOffset;
  const uint32_t current = count <= room ? count : room;
  const uint32_t next = count - current;
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE,
            "WRITEBYTESHIGHBW: DataBufferOffset: %u, dataToWriteToCurrentBuffer: %u dataToWriteToNextBuffer: %u",
            pContext->DataBufferOffset, current, next);
  appendToBuffer(pContext, bytes, current);
  if (pContext->DataBufferOffset == pContext->DataBufferSize) {
    const ErrorNum status = handOver(pContext);
    if (status != OSCLT_ERR_SUCCESS) {
      // The bytes behind current were not taken over and the offsets were not advanced. Keeping
      // the status makes later non-empty writes fail with it and stops End from sending the
      // buffer.
      write.StickyFailure = status;
      return status;
    }
    // The offset is 0 again here. The remainder is shorter than a buffer, since count is at most
    // DataBufferSize and at least one byte went into the old buffer, so it cannot fill the new
    // one.
    appendToBuffer(pContext, bytes + current, next);
  }
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  write.WriteStatistics.TotalTimeInWritePipeline += elapsed;
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_WRITE_TO_HIGH_BW, elapsed);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltPln_EndHighBWWritePipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                         ClientPipelineStatisticsType* pClientPipelineStatistics,
                                         PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum result = OSCLT_ERR_SUCCESS;
  if (!osCltPlnPrv_CheckEndArguments(ppPipeline, kMode, pClientPipelineStatistics, pPipelineAPICallMetrics, &result))
    return result;
  ClientPipelineContextType* context = *ppPipeline;
  HighBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_END_HIGH_BW_WRITE);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  // A missing offset pointer makes the call fail, but the work goes on: the buffered bytes are
  // still written and the pipeline is still freed. Only the statistics step is left out.
  if (!pObjectOffset) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given offset pointer is null.");
    osCltPlnPrv_KeepFirst(&result, OSCLT_CLTERR_NULL_PARAMETER);
  }

  // A failed write left a gap: the buffered bytes are dropped, not written
  // behind it.
  ErrorNum failure = write.StickyFailure;
  // The join is needed even after an earlier failure, because a running thread still reads a
  // buffer and the context, both of which are freed below. It also brings in the result of the
  // last background write before the remainder is sent.
  const ErrorNum joined = joinWrite(context);
  osCltPlnPrv_KeepFirst(&failure, joined);
  if (failure == OSCLT_ERR_SUCCESS && context->DataBufferOffset > 0) {
    failure = writeCurrentBuffer(context);
    if (failure == OSCLT_ERR_SUCCESS) {
      // The last buffer is usually partly filled, so the offset grows by the filled count. With
      // 1000-byte buffers and 2300 bytes written from offset 0, two hand-overs reach 2000 and this
      // step sends 300 bytes and ends at 2300.
      context->DataBufferObjectOffset += context->DataBufferOffset;
      context->DataBufferOffset = 0;
    }
  }
  if (failure != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Dropping %u buffered bytes after a failed write, error %d.",
              context->DataBufferOffset, failure);
    osCltPlnPrv_KeepFirst(&result, failure);
  } else if (pObjectOffset && pClientPipelineStatistics && pPipelineAPICallMetrics) {
    const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
    write.WriteStatistics.TotalTimeInWritePipeline += elapsed;
    osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_END_HIGH_BW_WRITE, elapsed);
    const ErrorNum folded =
        osCltPln_ResetPipelineStatistics(context, 1, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics);
    if (folded != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, folded, "Failed to update pipeline statistics, error %d.", folded);
      osCltPlnPrv_KeepFirst(&result, folded);
    } else {
      OSCLT_LOG_INFO(log, "pObjectOffset: %" PRIu64, *pObjectOffset);
    }
  }
  freeBuffers(context);
  // The session's log context is fetched before the pipeline context, which holds the pointer, is
  // freed; the closing log line needs it.
  LogContextType* sessionLog = context->pSessionLogContext;
  osCltPlnPrv_FreeContext(ppPipeline);
  OSCLT_LOG_LEAVING(sessionLog, OSCLT_LOG_LEVEL_INFO);
  return result;
}

// The read-parent-extent pipeline: each call reads one extent of an open
// parent through the team into the pipeline's one buffer and copies it to the
// caller. It keeps no position and reads nothing ahead.
#include <cinttypes>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientProperties.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/DataTransport.h"

namespace {

// Start puts this mode on the context only after the buffer is in place. Reads and the end call
// hand it to their checks, so a context of another pipeline kind is turned away before its session
// fields are used.
constexpr uint32_t kMode = OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT;
// What the buffer carries beyond DataBufferSize.
constexpr uint32_t kBufferSlack = 10240;

// Large memory is given back with the size it was allocated with, so BufferSize in the session
// must stay the full capacity and not the bytes of the last read. Clearing the record makes a
// second call do nothing.
void freeBuffer(ClientPipelineContextType* context) {
  BufferType& buffer = context->HighBandwidthReadParentExtentSession.Buffer;
  if (buffer.pBufferLocation) osCltMem_LargeFree(buffer.pBufferLocation, buffer.BufferSize);
  buffer = {};
}

// Gives the precision for a %.*s print of a key. StringSize comes from the caller, so it is capped
// at the array: with a 1024-byte array, a StringSize of 5000 prints at most 1024 characters
// instead of running past the end.
int keyLength(const KeyType& key) {
  return static_cast<int>(key.StringSize < sizeof key.String ? key.StringSize : sizeof key.String);
}

}  // namespace

// On success the caller owns the new context and must give it to the end call. Once the argument
// checks have passed, a failure sets *ppPipeline to null and leaves nothing allocated; a failed
// argument check returns before this function writes to it.
ErrorNum osCltPln_StartHighBWReadParentExtentPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                                      SessionOptionsType* pSessionOptions,
                                                      ClientTeamingDataContextType* pTeamingDataContext,
                                                      const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                                      uint32_t threadCount, ClientPipelineContextType** ppPipeline) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  if (status != OSCLT_ERR_SUCCESS) return status;
  ClientPipelineContextType* context = nullptr;
  status = osCltPlnPrv_CreateContext(pLogContext, "PRPE", &context);
  if (status != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return status;
  }
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_START_HIGH_BW_READ_PARENT_EXTENT);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  OSCLT_LOG_INFO(log, "dataBufferSize: %u, threadCount: %u", dataBufferSize, threadCount);
  status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                                                 pStorageMode, threadCount, dataBufferSize, 0, context);
  if (status == OSCLT_ERR_SUCCESS) {
    // The sum is made in 64 bits because dataBufferSize plus the slack can pass 32 bits:
    // 4294967295 + 10240 would wrap to 10239 and give a tiny buffer. BufferSize has 32 bits, so a
    // larger sum takes the same path as a failed allocation.
    const uint64_t size = uint64_t{dataBufferSize} + kBufferSlack;
    void* memory = size <= UINT32_MAX ? osCltMem_LargeMalloc(size) : nullptr;
    if (!memory) {
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                     static_cast<uint32_t>(size));
      status = OSCLT_CLTERR_MALLOC_FAILURE;
    } else {
      BufferType& buffer = context->HighBandwidthReadParentExtentSession.Buffer;
      buffer.pBufferLocation = memory;
      buffer.BufferSize = static_cast<uint32_t>(size);
      OSCLT_LOG_DEBUG(log, "pHighBandwidthReadParentExtentSession->Buffer : %p, %u", buffer.pBufferLocation,
                      buffer.BufferSize);
    }
  }
  if (status != OSCLT_ERR_SUCCESS) {
    // The buffer pointer lives inside the context, so the buffer has to go first.
    freeBuffer(context);
    osCltPlnPrv_FreeContext(&context);
    *ppPipeline = nullptr;
    return status;
  }
  context->PipelineMode = kMode;
  *ppPipeline = context;
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  context->HighBandwidthReadParentExtentSession.ReadStatistics.TotalTimeInReadPipeline += elapsed;
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_START_HIGH_BW_READ_PARENT_EXTENT, elapsed);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
  return OSCLT_ERR_SUCCESS;
}

// On entry pDataRead->BufferSize is the room the caller has; on success or partial data it becomes
// the bytes copied. Error returns leave it and the caller's memory untouched. The call is counted
// before the mode check, while its pipeline time is added only when data is delivered.
ErrorNum osCltPln_ReadParentExtentFromHighBWReadParentExtentPipeline(ClientPipelineContextType* pContext,
                                                                     const ObjectKeyExtent* pParentObjectKeyExtent,
                                                                     BufferType* pDataRead) {
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (!pParentObjectKeyExtent)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given parent object key extent is not valid.");
  if (!pDataRead || !pDataRead->pBufferLocation)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data buffer to read into is not a valid buffer.");
  TimerType timer;
  osCltTim_StartTimer(&timer);
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_READ_FROM_HIGH_BW_PARENT_EXTENT);
  const ObjectKeyExtent& extent = *pParentObjectKeyExtent;
  OSCLT_LOG_DEBUG(log, "Parent key : %.*s (%u), extent %" PRIu64 "+%" PRIu64 ", buffer %p+%u",
                  keyLength(extent.ObjectKey), extent.ObjectKey.String, extent.ObjectKey.StringSize,
                  extent.ObjectExtent.Offset, extent.ObjectExtent.Size, pDataRead->pBufferLocation,
                  pDataRead->BufferSize);
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(pContext, kMode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  HighBandwidthReadParentExtentSessionType& read = pContext->HighBandwidthReadParentExtentSession;
  const uint32_t wanted = pDataRead->BufferSize;
  if (wanted > pContext->DataBufferSize || extent.ObjectExtent.Size > pContext->DataBufferSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Too many bytes to read: Have %u, max %u.", wanted,
                  pContext->DataBufferSize);

  // The payload record limits the answer to what the caller asked for but points at the pipeline's
  // memory, whose full capacity, slack included, goes in separately. Using a local record keeps
  // read.Buffer.BufferSize intact for freeBuffer.
  BufferType payload{wanted, read.Buffer.pBufferLocation};
  bool partial = false;
  TimerType server;
  osCltTim_StartTimer(&server);
  ErrorNum status = osCltTeamData_ObjectReadParentExtentBytes(pContext->pTeamingDataContext,
                                                              pContext->pClientCredentials, &extent, &partial,
                                                              &payload, read.Buffer.BufferSize,
                                                              &read.TotalGetExtentRegionsTime);
  // Added before the status is looked at, so failed exchanges count towards the communication time
  // too.
  read.ReadStatistics.TotalSrvCommsOperatonTime += osCltPlnPrv_Elapsed(&server);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to read the data.");
  const uint32_t got = payload.BufferSize;
  // A short answer is accepted only when the server flagged it. For an extent of 1000 bytes and
  // 600 received, the flag gives OSCLT_ERR_PARTIAL_DATA with 600 bytes copied; without it the read
  // fails and nothing is copied.
  if (got < extent.ObjectExtent.Size) {
    if (!partial)
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Server returned fewer bytes than expected (%u / %u)", got, wanted);
    OSCLT_LOG_DEBUG(log, "Partial data returned from server (%u / %u)", got, wanted);
    status = OSCLT_ERR_PARTIAL_DATA;
  }
  // This must stand before the copy: the caller's buffer holds only wanted bytes.
  if (got > wanted)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Server returned more bytes than expected (%u / %u)", got, wanted);
  if (got) std::memcpy(pDataRead->pBufferLocation, read.Buffer.pBufferLocation, got);
  pDataRead->BufferSize = got;
  read.ReadStatistics.BytesReadFromPipeline += got;
  OSCLT_LOG_DEBUG(log, "pDataRead Size (Bytes): %u", got);
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  read.ReadStatistics.TotalTimeInReadPipeline += elapsed;
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_READ_FROM_HIGH_BW_PARENT_EXTENT, elapsed);
  return status;
}

// If the argument check returns false, nothing is freed. If it returns true, the pipeline is torn
// down whatever result holds, and *ppPipeline may not be used again.
ErrorNum osCltPln_EndHighBWReadParentExtentPipeline(ClientPipelineContextType** ppPipeline,
                                                    ClientPipelineStatisticsType* pClientPipelineStatistics,
                                                    PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum result = OSCLT_ERR_SUCCESS;
  if (!osCltPlnPrv_CheckEndArguments(ppPipeline, kMode, pClientPipelineStatistics, pPipelineAPICallMetrics, &result))
    return result;
  ClientPipelineContextType* context = *ppPipeline;
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_END_HIGH_BW_READ_PARENT_EXTENT);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  if (result == OSCLT_ERR_SUCCESS) {
    // The end call's own time has to be added before the statistics are folded into the caller's
    // totals, or it would be lost with the context.
    const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
    context->HighBandwidthReadParentExtentSession.ReadStatistics.TotalTimeInReadPipeline += elapsed;
    osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_END_HIGH_BW_READ_PARENT_EXTENT, elapsed);
    // The null argument is the object offset, which this pipeline has none of to report.
    const ErrorNum folded =
        osCltPln_ResetPipelineStatistics(context, 1, nullptr, pClientPipelineStatistics, pPipelineAPICallMetrics);
    if (folded != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, folded, "Failed to update pipeline statistics, error %d.", folded);
      result = folded;
    } else {
      rDbgPrv_LogClientPipelineStatisticsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                              pClientPipelineStatistics);
    }
  }
  freeBuffer(context);
  // The context's own log goes away with it, so the session's log is fetched first for the leaving
  // message.
  LogContextType* sessionLog = context->pSessionLogContext;
  osCltPlnPrv_FreeContext(ppPipeline);
  OSCLT_LOG_LEAVING(sessionLog, OSCLT_LOG_LEVEL_INFO);
  return result;
}

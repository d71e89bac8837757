// The clone-extent pipeline: parent extents gathered and sent to the team as
// one clone request per full cache, so that a run of small clones costs one
// exchange. Only the last entry is ever joined, which keeps each request in
// the order the caller gave it.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/DataTransport.h"

namespace {

// Start stamps this value into the context, and the add and End calls refuse a context that
// carries another mode.
constexpr uint32_t kMode = OSCLT_PIPELINE_MODE_CLONE_EXTENT;

// Also runs on a failed Start, where the array may not exist yet: free accepts null. Pointer and
// count are cleared together, so the count cannot describe entries that are gone.
void freeCache(ClientPipelineContextType* context) {
  std::free(context->CloneExtentSession.pObjectKeyExtentArray);
  context->CloneExtentSession.pObjectKeyExtentArray = nullptr;
  context->CloneExtentSession.ObjectKeyExtentArrayIndex = 0;
}

// Keys compare over their StringSize bytes only.
bool continues(const ObjectKeyExtent& last, const ObjectKeyExtent& next) {
  // The next extent must begin exactly where the last one ends: after offset 4096 with size 8192,
  // only offset 12288 continues it. A gap or an overlap does not. The StringSize bound stands
  // before memcmp so that an oversized length cannot make it read beyond the key array.
  return next.ObjectExtent.Offset == last.ObjectExtent.Offset + last.ObjectExtent.Size &&
         next.ObjectKey.StringSize == last.ObjectKey.StringSize &&
         next.ObjectKey.StringSize <= sizeof next.ObjectKey.String &&
         std::memcmp(next.ObjectKey.String, last.ObjectKey.String, next.ObjectKey.StringSize) == 0;
}

// Sends the cache as one clone request; the cache is emptied and the clone
// offset moves by what was cloned whatever the outcome.
ErrorNum transmit(ClientPipelineContextType* context, uint64_t* pBytesCloned,
                  ObjectKeyExtent* pBadParentObjectKeyExtent) {
  CloneExtentSessionType& clone = context->CloneExtentSession;
  LogContextType* log = &context->LogContext;
  TimerType timer;
  osCltTim_StartTimer(&timer);
  // Counted before the empty test, so an End with nothing cached still shows as a transmit call,
  // though it adds no time. That early return leaves *pBytesCloned alone; both callers have set it
  // to 0 beforehand.
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_TRANSMIT_CLONE_REQUESTS);
  if (clone.ObjectKeyExtentArrayIndex == 0) return OSCLT_ERR_SUCCESS;
  // The child side is a single contiguous range, whatever the number of parents: with the offset
  // at 1048576 and cached sizes 4096 and 8192, the request covers 12288 bytes from 1048576. This
  // is why the entries have to stay in caller order.
  ObjectExtent child{context->DataBufferObjectOffset, 0};
  for (uint32_t i = 0; i < clone.ObjectKeyExtentArrayIndex; ++i)
    child.Size += clone.pObjectKeyExtentArray[i].ObjectExtent.Size;
  bool partial = false;
  bool past = false;
  bool notOpen = false;
  *pBytesCloned = 0;
  ErrorNum status = osCltTeamData_ObjectCloneExtent(
      context->pTeamingDataContext, context->pClientCredentials, clone.CloneExtentCacheSize,
      clone.ObjectKeyExtentArrayIndex, clone.pObjectKeyExtentArray, &child, &partial, &past, &notOpen, pBytesCloned,
      pBadParentObjectKeyExtent);
  // Even a failed request may have cloned some bytes, so offset and statistics advance before the
  // status is looked at. The entries are dropped too: calling again does not resend them, and the
  // caller has to work out the remainder from *pBytesCloned.
  context->DataBufferObjectOffset += *pBytesCloned;
  clone.CloneStatistics.BytesProcessedByPipeline += *pBytesCloned;
  clone.ObjectKeyExtentArrayIndex = 0;
  // A flag replaces the status the call returned, even a success. Only one is reported, in this
  // order: if partial and past are both set, the result is OSCLT_ERR_PARTIAL_DATA.
  if (partial)
    status = OSCLT_ERR_PARTIAL_DATA;
  else if (past)
    status = OSCLT_ERR_PAST_EXTENT;
  else if (notOpen)
    status = OSCLT_ERR_PARENT_NOT_OPEN;
  if (status != OSCLT_ERR_SUCCESS) {
    const ObjectKeyExtent& bad = *pBadParentObjectKeyExtent;
    // This length becomes the precision of %.*s below, so it has to stay inside the key array. A
    // StringSize that reaches or exceeds the array size prints no key text, while KeySize still
    // shows the raw value.
    const uint32_t keySize = bad.ObjectKey.StringSize < sizeof bad.ObjectKey.String ? bad.ObjectKey.StringSize : 0;
    OSCLT_LOG_FAIL(log, status,
                   "Failed to clone parent extents into child (pBytesCloned : %" PRIu64 "). returnStatus : %d.",
                   *pBytesCloned, status);
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_ERROR,
              "BadParentObjectKeyExtent. Key : %.*s, KeySize: %u, ExtentOffset: %" PRIu64 ", ExtentSize: %" PRIu64,
              static_cast<int>(keySize), bad.ObjectKey.String, bad.ObjectKey.StringSize, bad.ObjectExtent.Offset,
              bad.ObjectExtent.Size);
    return status;
  }
  OSCLT_LOG_DEBUG(log, "CLONEBYTES: pBytesCloned : %" PRIu64 ".", *pBytesCloned);
  // Reached only on success, so the communication time leaves out failed requests.
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  clone.CloneStatistics.TotalSrvCommsOperatonTime += elapsed;
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_TRANSMIT_CLONE_REQUESTS, elapsed);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltPln_StartCloneExtentPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                           SessionOptionsType* pSessionOptions,
                                           ClientTeamingDataContextType* pTeamingDataContext,
                                           const StorageModeType* pStorageMode, uint32_t cloneExtentCacheSize,
                                           uint64_t cloneOffset, uint32_t threadCount,
                                           ClientPipelineContextType** ppPipeline) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // With a capacity of 0 the first add would find the cache full at index 0, send nothing, and
  // then store its entry beyond an empty allocation.
  if (cloneExtentCacheSize == 0) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INVALID_CLONE_CACHE_SIZE, "Invalid cloneExtentCacheSize value : %u.",
                  cloneExtentCacheSize);
  }
  ClientPipelineContextType* context = nullptr;
  status = osCltPlnPrv_CreateContext(pLogContext, "PCE", &context);
  if (status != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return status;
  }
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_START_CLONE_EXTENT);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  OSCLT_LOG_INFO(log, "cloneExtentCacheSize: %u, cloneOffset: %" PRIu64 ", threadCount: %u", cloneExtentCacheSize,
                 cloneOffset, threadCount);
  // The data buffer size is 0 because this mode queues extent descriptions and not object bytes.
  status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                                                 pStorageMode, threadCount, 0, cloneOffset, context);
  if (status == OSCLT_ERR_SUCCESS) {
    CloneExtentSessionType& clone = context->CloneExtentSession;
    clone.CloneExtentCacheSize = cloneExtentCacheSize;
    const uint64_t size = uint64_t{cloneExtentCacheSize} * sizeof(ObjectKeyExtent);
    // The context owns this array until freeCache. The memory is not initialised: entries count as
    // valid only below ObjectKeyExtentArrayIndex, which starts at 0 because the context was
    // created zero-filled.
    clone.pObjectKeyExtentArray = static_cast<ObjectKeyExtent*>(std::malloc(size));
    if (!clone.pObjectKeyExtentArray) {
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                     static_cast<uint32_t>(size));
      status = OSCLT_CLTERR_MALLOC_FAILURE;
    }
  }
  // Shared exit for a failed set-up and a failed allocation. The cache goes first, since it is
  // reachable only through the context, and log points into the context, so nothing may be logged
  // through it afterwards.
  if (status != OSCLT_ERR_SUCCESS) {
    freeCache(context);
    osCltPlnPrv_FreeContext(&context);
    *ppPipeline = nullptr;
    return status;
  }
  // Mode and handle are set only once everything has succeeded, so a caller does not receive a
  // half-built pipeline.
  context->PipelineMode = kMode;
  *ppPipeline = context;
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  context->CloneExtentSession.CloneStatistics.TotalTimeInReadPipeline += elapsed;
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_START_CLONE_EXTENT, elapsed);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
  return OSCLT_ERR_SUCCESS;
}

// Queues one parent extent and sends only when a new slot is needed and none is free. With a
// capacity of 2 and three extents that do not join, the first two calls report 0 bytes; the third
// sends those two, reports their bytes, and leaves its own extent in slot 0 for a later send or
// End. A result of 0 bytes is therefore normal, and a success does not mean this extent has been
// cloned.
ErrorNum osCltPln_CloneParentExtentInToCloneExtentPipeline(ClientPipelineContextType* pContext,
                                                           const ObjectKeyExtent* pParentObjectKeyExtent,
                                                           uint64_t* pBytesCloned,
                                                           ObjectKeyExtent* pBadParentObjectKeyExtent) {
  // Without a context there is no pipeline log, hence the null log argument.
  if (!pContext) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &pContext->LogContext;
  if (!pParentObjectKeyExtent)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given parent object key extent is not valid.");
  if (!pBytesCloned) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Bytes cloned pointer is null.");
  if (!pBadParentObjectKeyExtent)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Bad parent object key extent pointer is null.");
  TimerType timer;
  osCltTim_StartTimer(&timer);
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_CLONE_PARENT_EXTENT);
  *pBytesCloned = 0;
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(pContext, kMode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  CloneExtentSessionType& clone = pContext->CloneExtentSession;
  // The full test further down compares for equality, so an index already above the capacity would
  // slip past it and write outside the array. An index equal to the capacity is legal and means
  // full.
  if (clone.ObjectKeyExtentArrayIndex > clone.CloneExtentCacheSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "Unexpected error. ObjectKeyExtentArrayIndex (%u) > MaxObjectExtentsPerCloneRequest (%u).",
                  clone.ObjectKeyExtentArrayIndex, clone.CloneExtentCacheSize);
  // Copied before any send, because a send may write to *pBadParentObjectKeyExtent, and the caller
  // may have passed the same object for both.
  const ObjectKeyExtent request = *pParentObjectKeyExtent;
  OSCLT_LOG_DEBUG(log, "ObjectKeyExtentArrayIndex=%u", clone.ObjectKeyExtentArrayIndex);
  // Asked once up front, so the cache is not walked and no key text is built when DEBUG is off.
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    for (uint32_t i = 0; i < clone.ObjectKeyExtentArrayIndex; ++i) {
      const ObjectKeyExtent& cached = clone.pObjectKeyExtentArray[i];
      OSCLT_LOG_DEBUG(log, "%u. ParentKey=%s, Offset=%lu, Size=%lu.", i, rdbgprv::keyText(cached.ObjectKey).text,
                      cached.ObjectExtent.Offset, cached.ObjectExtent.Size);
    }
  }
  // Null for an empty cache; without that test, index 0 minus 1 would wrap around to 4294967295.
  ObjectKeyExtent* last =
      clone.ObjectKeyExtentArrayIndex > 0 ? &clone.pObjectKeyExtentArray[clone.ObjectKeyExtentArrayIndex - 1] : nullptr;
  // Joining is tried before the full test because it takes no slot: a full cache can still absorb
  // a continuing extent without a send. A last entry at offset 0 with size 4096, followed by
  // offset 4096 with size 4096, becomes offset 0 with size 8192, and the index stays put.
  if (last && continues(*last, request)) {
    OSCLT_LOG_DEBUG(log,
                    "Coalesce previous (%u) clone request (%.*s, %" PRIu64 ", %" PRIu64 ") with current (%.*s, %" PRIu64
                    ", %" PRIu64 ").",
                    clone.ObjectKeyExtentArrayIndex - 1, static_cast<int>(last->ObjectKey.StringSize),
                    last->ObjectKey.String, last->ObjectExtent.Offset, last->ObjectExtent.Size,
                    static_cast<int>(request.ObjectKey.StringSize), request.ObjectKey.String,
                    request.ObjectExtent.Offset, request.ObjectExtent.Size);
    last->ObjectExtent.Size += request.ObjectExtent.Size;
  } else {
    if (clone.ObjectKeyExtentArrayIndex == clone.CloneExtentCacheSize) {
      const ErrorNum sent = transmit(pContext, pBytesCloned, pBadParentObjectKeyExtent);
      // The new extent has not been stored at this point, so after a failure the caller has to
      // pass it again along with whatever was not cloned.
      if (sent != OSCLT_ERR_SUCCESS) return sent;
    }
    clone.pObjectKeyExtentArray[clone.ObjectKeyExtentArrayIndex++] = request;
  }
  OSCLT_LOG_DEBUG(log, "CLONEBYTES: CurrentIndex : %u, pBytesCloned : %" PRIu64 ".", clone.ObjectKeyExtentArrayIndex,
                  *pBytesCloned);
  // This includes the time of a send made inside the call, so the pipeline total overlaps
  // TotalSrvCommsOperatonTime.
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  clone.CloneStatistics.TotalTimeInReadPipeline += elapsed;
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_CLONE_PARENT_EXTENT, elapsed);
  return OSCLT_ERR_SUCCESS;
}

// Sends what is still cached, hands out the statistics and frees the context. *pBytesCloned covers
// this last send only; bytes sent by earlier adds were reported by those calls, so a caller who
// wants the total has to sum them. Once the End checks let the context through, it is freed
// whatever the result, and End cannot be retried.
ErrorNum osCltPln_EndCloneExtentPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pBytesCloned,
                                         ObjectKeyExtent* pBadParentObjectKeyExtent, uint64_t* pObjectOffset,
                                         ClientPipelineStatisticsType* pClientPipelineStatistics,
                                         PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  uint64_t localBytes = 0;
  ObjectKeyExtent localBad{};
  if (!pBytesCloned) pBytesCloned = &localBytes;
  if (!pBadParentObjectKeyExtent) pBadParentObjectKeyExtent = &localBad;
  ErrorNum result = OSCLT_ERR_SUCCESS;
  // True does not mean success: result may already hold a failure, such as a null statistics
  // pointer. The send is then skipped, but the tear-down still runs.
  if (!osCltPlnPrv_CheckEndArguments(ppPipeline, kMode, pClientPipelineStatistics, pPipelineAPICallMetrics, &result))
    return result;
  ClientPipelineContextType* context = *ppPipeline;
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_END_CLONE_EXTENT);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  *pBytesCloned = 0;
  *pBadParentObjectKeyExtent = ObjectKeyExtent{};
  if (!pObjectOffset) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given offset pointer is null.");
    osCltPlnPrv_KeepFirst(&result, OSCLT_CLTERR_NULL_PARAMETER);
  }
  // A refused End drops the cache unsent.
  if (result == OSCLT_ERR_SUCCESS) {
    const ErrorNum sent = transmit(context, pBytesCloned, pBadParentObjectKeyExtent);
    // The time is added before the statistics are folded, so that the figures include this End
    // call.
    const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
    context->CloneExtentSession.CloneStatistics.TotalTimeInReadPipeline += elapsed;
    osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_END_CLONE_EXTENT, elapsed);
    // Runs even when the send failed, so the fold is still attempted. If both fail, the send error
    // is the one returned.
    const ErrorNum folded =
        osCltPln_ResetPipelineStatistics(context, 1, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics);
    if (sent != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, sent, "Got error while transmitting cached clone requests. Error : %d.", sent);
      result = sent;
    } else if (folded != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, folded, "Failed to update pipeline statistics, error %d.", folded);
      result = folded;
    } else {
      OSCLT_LOG_INFO(log, "pObjectOffset: %" PRIu64, *pObjectOffset);
      OSCLT_LOG_INFO(log, "pBytesCloned: %" PRIu64, *pBytesCloned);
    }
  }
  freeCache(context);
  // Fetched before the context goes, because log lies inside it and is invalid after the next
  // call, which also nulls the caller's handle. The leaving line therefore goes to the session
  // log.
  LogContextType* sessionLog = context->pSessionLogContext;
  osCltPlnPrv_FreeContext(ppPipeline);
  OSCLT_LOG_LEAVING(sessionLog, OSCLT_LOG_LEVEL_INFO);
  return result;
}

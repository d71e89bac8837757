// The byte read pipelines: the object read sequentially from the seek offset
// through one buffer. A call is served from the buffer; when it is used up the
// buffer is refilled with the next DataBufferSize bytes of the object, in
// high bandwidth by one ReadBytes exchange, in low bandwidth a section at a
// time from its manifest and its distinct chunks, each fetched once.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// Both modes run through the same three routines, startRead, readFrom and endRead; the mode
// argument picks the refill, the free routine and the metrics slot, and viewOf hands out the
// matching session record. The position is kept in three numbers: DataBufferObjectOffset is the
// object offset of the first buffered byte, BytesInBuffer is how much the last refill delivered,
// and DataBufferOffset is the next unread byte within that. A pipeline must be started before it
// is read, and ending it frees the context. Nothing here locks the context, so calls on one
// pipeline must not overlap.
constexpr uint32_t kHighMode = OSCLT_PIPELINE_MODE_HIGH_BW_READ;
constexpr uint32_t kLowMode = OSCLT_PIPELINE_MODE_LOW_BW_READ;
// What the high-bandwidth buffer carries beyond DataBufferSize.
constexpr uint32_t kBufferSlack = 10240;

// What the two modes share of their records, by reference.
struct ReadView {
  // BufferSize in here is the allocated capacity, not the amount of data held. Refills go through
  // a separate BufferType so that it stays unchanged; freeHighBWRead needs it to release the
  // memory.
  BufferType& Buffer;
  // Length of the data the last refill delivered. Zero means nothing is loaded, as after Start or
  // a refill that did not succeed, and sends the next read straight to a refill.
  uint32_t& BytesInBuffer;
  PipelineReadStatistics& Statistics;
  PipelineAPICallSlot ReadSlot;
};

// Treats each mode other than kLowMode as high bandwidth, so PipelineMode must be set and checked
// beforehand. The references point into the context: a write through the view changes the session
// record, and the view must not outlive the context.
ReadView viewOf(ClientPipelineContextType* context) {
  if (context->PipelineMode == kLowMode) {
    LowBandwidthReadSessionType& low = context->LowBandwidthReadSession;
    return {low.Buffer, low.BytesInDataBufferFromPreviousTransportReadBytesCall, low.ReadStatistics,
            OSCLTPLN_API_READ_FROM_LOW_BW};
  }
  HighBandwidthReadSessionType& high = context->HighBandwidthReadSession;
  return {high.Buffer, high.BytesInDataBufferFromPreviousTransportReadBytesCall, high.ReadStatistics,
          OSCLTPLN_API_READ_FROM_HIGH_BW};
}

const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// ---------------------------------------------------------------------------
// Refills: DataBufferSize bytes at DataBufferObjectOffset into the buffer.

ErrorNum refillHighBW(ClientPipelineContextType* context, BufferType* payload, bool* partial) {
  HighBandwidthReadSessionType& high = context->HighBandwidthReadSession;
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ObjectReadBytes(context->pTeamingDataContext, context->pClientCredentials,
                                                        context->DataBufferObjectOffset, partial, payload,
                                                        high.Buffer.BufferSize, &high.TotalGetExtentRegionsTime);
  high.ReadStatistics.TotalSrvCommsOperatonTime += osCltPlnPrv_Elapsed(&timer);
  return status;
}

// The distinct chunks of the section in manifest order: a record is kept
// unless an earlier kept one has the same hash.
uint32_t collectDistinct(const ClientSectionManifestRecord* manifest, uint32_t count,
                         ClientSectionManifestRecord* distinct) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool seen = false;
    for (uint32_t j = 0; j < kept && !seen; ++j)
      seen = std::memcmp(distinct[j].Hash, manifest[i].Hash, OSCLTCHK_HASH_SIZE) == 0;
    if (!seen) distinct[kept++] = manifest[i];
  }
  return kept;
}

// Rebuilds the section by walking the full manifest and looking up each hash among the fetched
// chunks, so a chunk that was fetched once is copied as often as the manifest names it. With A of
// 100 bytes and B of 50, the manifest A, B, A gives 250 bytes. pDataPayload->BufferSize is the
// capacity on entry and becomes the assembled length only on success.
ErrorNum assembleSection(ClientPipelineContextType* context, uint32_t chunks, uint32_t fetched,
                         BufferType* pDataPayload) {
  LowBandwidthReadSessionType& low = context->LowBandwidthReadSession;
  LogContextType* log = &context->LogContext;
  auto* out = static_cast<uint8_t*>(pDataPayload->pBufferLocation);
  uint32_t used = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    const ClientSectionManifestRecord& wanted = low.pSectionManifestArray[i];
    const ClientSectionChunkRecord* found = nullptr;
    for (uint32_t j = 0; j < fetched && !found; ++j)
      if (std::memcmp(low.pUnmatchedChunkArray[j].Manifest.Hash, wanted.Hash, OSCLTCHK_HASH_SIZE) == 0)
        found = &low.pUnmatchedChunkArray[j];
    if (!found)
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "Failed to find matching unique manifest record for manifest record %u.", i);
    const uint32_t size = found->DataSize;
    // The sum is taken in 64 bits because used + size could wrap in 32 bits and slip under the
    // limit. A chunk of size zero may have a null data pointer; any other size needs real data.
    if (uint64_t{used} + size > pDataPayload->BufferSize || (size > 0 && !found->pData))
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "Data buffer overrun detected. Chunk : %u. Buffer size : %u, current offset : %u, chunk size : %u",
                    i, pDataPayload->BufferSize, used, size);
    std::memcpy(out + used, found->pData, size);
    used += size;
  }
  pDataPayload->BufferSize = used;
  return OSCLT_ERR_SUCCESS;
}

// One section: its manifest, its distinct chunks, the bytes in manifest order.
ErrorNum getSection(ClientPipelineContextType* context, ClientChunkingContextType* chunking, BufferType* pDataPayload,
                    bool* partial) {
  LowBandwidthReadSessionType& low = context->LowBandwidthReadSession;
  LogContextType* log = &context->LogContext;
  uint32_t actualSize = 0;
  uint32_t chunks = 0;
  // The request is for DataBufferSize bytes, but the section returned may be longer, as long as it
  // fits the payload capacity, which has one maximum-size chunk added on top. actualSize, not the
  // requested size, is therefore what the chunk request and the final length check use.
  ErrorNum status = osCltTeamData_ObjectGetSectionManifest(
      context->pTeamingDataContext, context->pClientCredentials, chunking, low.SectionTransactionId,
      context->DataBufferObjectOffset, context->DataBufferSize, true, &actualSize, &chunks, partial,
      &low.TransportManifestBuffer, &low.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, status, "Failed to get section manifest. callStatus : %d", status);
  // Must come before collectDistinct: pSectionManifestArray and pUnmatchedManifestArray were both
  // allocated with exactly MaximumSectionChunks records, and chunks bounds the loop that reads one
  // and writes the other.
  if (chunks > low.MaximumSectionChunks)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "numChunksInSection (%u) returned from server bigger than MaximumSectionChunks (%u).", chunks,
                  low.MaximumSectionChunks);
  if (actualSize > pDataPayload->BufferSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "actualSectionSize (%u) returned from server bigger than maxSectionSize (%u).", actualSize,
                  pDataPayload->BufferSize);
  uint32_t copied = 0;
  status = osCltChk_PopulateClientSectionManifestBuffer(chunking, low.MaximumSectionChunks, low.pSectionManifestArray,
                                                        &copied, false);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, status, "Failed to populate the external manifest array from chunking context, callStatus : %d.",
                  status);
  if (copied != chunks)
    OSCLTPLN_FAIL(
        log, OSCLT_ERR_INTERNAL_ERROR,
        "Number of chunks in section : %u mismatch with number of chunks returned from chunking context : %u.", chunks,
        copied);
  // Only the distinct records are requested, while the full manifest stays in
  // pSectionManifestArray, because assembleSection still needs the repeats and their order.
  const uint32_t distinct = collectDistinct(low.pSectionManifestArray, chunks, low.pUnmatchedManifestArray);
  status = osCltTeamData_ObjectGetSectionChunks(context->pTeamingDataContext, context->pClientCredentials, chunking,
                                                low.SectionTransactionId, context->DataBufferObjectOffset, actualSize,
                                                distinct, low.pUnmatchedManifestArray, &low.TransportManifestBuffer,
                                                &low.TransportChunkDataBuffer, &low.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to get section chunks. callStatus : %d", status);
  uint32_t fetched = 0;
  status = osCltChk_PopulateClientSectionChunkDataBuffer(chunking, low.MaximumSectionChunks, low.pUnmatchedChunkArray,
                                                         nullptr, &fetched);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, status,
                  "Failed to populate the external chunk data buffer from chunking context, callStatus : %d.", status);
  if (fetched != distinct)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "numberOfChunksCopied (%u) mismatch with requested unmatchedManifestArraySize (%u).", fetched,
                  distinct);
  status = assembleSection(context, chunks, fetched, pDataPayload);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // assembleSection has replaced the capacity in BufferSize with the bytes it wrote, so this
  // compares the rebuilt length with the length announced along with the manifest.
  if (pDataPayload->BufferSize != actualSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "(%u) mismatch with requested section size (%u).",
                  pDataPayload->BufferSize, actualSize);
  // Advances only after a complete section, so a failed one leaves the id as it was. The id is
  // eight bits wide and wraps from 255 to 0.
  low.SectionTransactionId = static_cast<uint8_t>(low.SectionTransactionId + 1);
  return OSCLT_ERR_SUCCESS;
}

// Wraps getSection in a chunking transaction. Once the transaction has started there is no return
// before osCltChk_EndTransaction, so it is ended on failure as well; keep early exits inside
// getSection.
ErrorNum getManifestAndChunks(ClientPipelineContextType* context, BufferType* pDataPayload, bool* pPartialData) {
  if (!context) OSCLTPLN_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pipeline context is null.");
  LogContextType* log = &context->LogContext;
  if (!pDataPayload) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data payload is null.");
  if (!pPartialData) OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pPartialData is null.");
  LowBandwidthReadSessionType& low = context->LowBandwidthReadSession;
  ClientChunkingContextType* chunking = nullptr;
  const ErrorNum started = osCltChk_StartTransaction(log, &low.TransportChunkDataBuffer, low.SectionTransactionId,
                                                     nullptr, low.MaximumSectionChunks, &context->StorageMode,
                                                     context->pSessionOptions, nullptr, 0, &chunking);
  if (started != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to start transaction %u, error %d.",
                  unsigned{low.SectionTransactionId}, started);
  low.LowBandwidthStatistics.NumberOfTransactionsStarted += 1;
  ErrorNum status = getSection(context, chunking, pDataPayload, pPartialData);
  // The status of getSection, including OSCLT_ERR_PAST_EXTENT, reaches the caller only if the
  // transaction ends cleanly. A failed end replaces it, even after a section that was assembled
  // correctly.
  const ErrorNum ended = osCltChk_EndTransaction(&chunking, &context->APICallMetrics.ChunkingMetrics);
  if (ended != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to end transaction. Error : %d.", ended);
    status = OSCLT_ERR_INTERNAL_ERROR;
  }
  return status;
}

// ---------------------------------------------------------------------------
// What both modes share.

ErrorNum readFrom(ClientPipelineContextType* pContext, BufferType* pDataRead, uint32_t mode) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  if (!pContext) return osCltPlnPrv_CheckOperationContext(pContext, mode, __func__, __LINE__);
  LogContextType* log = &pContext->LogContext;
  if (!pDataRead || !pDataRead->pBufferLocation)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data buffer to read into is not a valid buffer.");
  const PipelineAPICallSlot slot = mode == kLowMode ? OSCLTPLN_API_READ_FROM_LOW_BW : OSCLTPLN_API_READ_FROM_HIGH_BW;
  osCltPlnPrv_CountCall(pContext, slot);
  // Kept aside because pDataRead->BufferSize is both input and output: the bytes wanted on entry,
  // the bytes delivered on return.
  const uint32_t wanted = pDataRead->BufferSize;
  // A zero-length read is counted and succeeds without touching the buffer or the position, though
  // it still needs a non-null data pointer.
  if (wanted == 0) {
    OSCLT_LOG_DEBUG(log, "No bytes read");
    return OSCLT_ERR_SUCCESS;
  }
  // This limit is what makes a single refill enough: a refill that is not partial holds at least
  // DataBufferSize bytes, so it covers whatever the old buffer could not.
  if (wanted > pContext->DataBufferSize)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Too many bytes to read: Have %u, max %u.", wanted,
                  pContext->DataBufferSize);
  // Has to precede viewOf, which picks the session record from the context's own mode and not from
  // the mode argument.
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(pContext, mode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  ReadView view = viewOf(pContext);
  auto* out = static_cast<uint8_t*>(pDataRead->pBufferLocation);
  // Taken once and used again after the refill, which relies on the refill writing into this same
  // memory.
  const auto* buffer = static_cast<const uint8_t*>(view.Buffer.pBufferLocation);

  uint32_t first = 0;
  uint32_t second = 0;
  ErrorNum result = OSCLT_ERR_SUCCESS;
  bool partial = false;
  // The sum is widened to 64 bits so that it cannot wrap. A read that takes exactly the last
  // buffered bytes ends here too: the refill waits for the next call, which then finds first equal
  // to 0.
  if (pContext->DataBufferOffset + uint64_t{wanted} <= view.BytesInBuffer) {
    first = wanted;
    std::memcpy(out, buffer + pContext->DataBufferOffset, first);
    pContext->DataBufferOffset += first;
  } else {
    first = view.BytesInBuffer - pContext->DataBufferOffset;
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE,
              "READBYTES: DataBufferOffset: %u, dataToReadFromCurrentBuffer: %u dataToReadFromNextBuffer: %u",
              pContext->DataBufferOffset, first, wanted - first);
    std::memcpy(out, buffer + pContext->DataBufferOffset, first);
    // Steps by what the buffer really held and not by DataBufferSize, because a low-bandwidth
    // section can be longer and a partial refill shorter. The count is cleared only after it has
    // been added, and before the refill, so that a failed refill cannot make the next read or
    // endRead add it a second time.
    pContext->DataBufferObjectOffset += view.BytesInBuffer;
    view.BytesInBuffer = 0;
    pContext->DataBufferOffset = 0;
    // The refill asks for DataBufferSize bytes; the buffer has room for more.
    BufferType payload{pContext->DataBufferSize, view.Buffer.pBufferLocation};
    // A section is made of whole chunks and may run past DataBufferSize, so low bandwidth offers
    // the full capacity. The high-bandwidth payload keeps DataBufferSize, as there that field is
    // the request itself.
    if (mode == kLowMode) payload.BufferSize = view.Buffer.BufferSize;
    const ErrorNum refilled = mode == kLowMode ? getManifestAndChunks(pContext, &payload, &partial)
                                               : refillHighBW(pContext, &payload, &partial);
    // The end of the object is an error only when this call has nothing to hand over. If the old
    // buffer still gave some bytes, they are returned with OSCLT_ERR_PARTIAL_DATA, and the next
    // read, now with an empty buffer, gets OSCLT_ERR_PAST_EXTENT.
    if (refilled == OSCLT_ERR_PAST_EXTENT) {
      if (first == 0) OSCLTPLN_FAIL(log, OSCLT_ERR_PAST_EXTENT, "At EOD on server and at EOD in current buffer.");
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "At EOD on server, will return only data from current buffer.");
      result = OSCLT_ERR_PARTIAL_DATA;
    } else if (refilled != OSCLT_ERR_SUCCESS) {
      OSCLTPLN_FAIL(log, refilled, "Failed to read the data.");
    } else {
      const uint32_t got = payload.BufferSize;
      if (got > view.Buffer.BufferSize)
        OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Server returned more bytes than asked (%u / %u)", got,
                      view.Buffer.BufferSize);
      view.BytesInBuffer = got;
      // A short refill is accepted only with the partial flag set. Without it, missing bytes in
      // the middle of the object would pass for its end.
      if (got < pContext->DataBufferSize && !partial)
        OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Server returned fewer bytes than expected (%u / %u)", got,
                      view.Buffer.BufferSize);
      if (partial)
        OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Received partial buffer (%u / %u).", got, view.Buffer.BufferSize);
      second = wanted - first;
      // Only a partial refill can get here, since a full one holds at least DataBufferSize bytes
      // and second is never more than that. The caller then gets all of it and the buffer is used
      // up.
      if (got < second) {
        OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Can only read partial data from next buffer (%u / %u).", got, second);
        second = got;
        result = OSCLT_ERR_PARTIAL_DATA;
      }
      std::memcpy(out + first, buffer, second);
      pContext->DataBufferOffset = second;
    }
  }
  // Reached for full and partial reads alike, so both set the delivered length and update the
  // statistics. The failure exits above leave pDataRead->BufferSize at the requested size, so it
  // must not be read as a byte count after an error.
  const uint32_t delivered = first + second;
  view.Statistics.BytesReadFromPipeline += delivered;
  pDataRead->BufferSize = delivered;
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  view.Statistics.TotalTimeInReadPipeline += elapsed;
  osCltPlnPrv_AddCallTime(pContext, view.ReadSlot, elapsed);
  OSCLT_LOG(
      log, OSCLT_LOG_LEVEL_TRACE,
      "READBYTES: DataRead: %u (%u + %u), DataRequested: %u, PartialDataToClient:%s, BytesReadFromPipeline=%" PRIu64
      ".",
      delivered, first, second, wanted, yesNo(result != OSCLT_ERR_SUCCESS), view.Statistics.BytesReadFromPipeline);
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE,
            "READBYTES: DataBufferObjectOffset: %" PRIu64
            ", DataBufferOffset: %u DataCurrentlyInBuffer: (%u/%u), PartialDataFromServer: %s",
            pContext->DataBufferObjectOffset, pContext->DataBufferOffset, view.BytesInBuffer, view.Buffer.BufferSize,
            yesNo(partial));
  return result;
}

// Also cleans up after a set-up that stopped halfway: std::free ignores null, so only what was
// allocated is released, provided the pointers not yet set are null. Clearing the fields
// afterwards makes a second call harmless.
void freeLowBWRead(ClientPipelineContextType* context) {
  LowBandwidthReadSessionType& low = context->LowBandwidthReadSession;
  std::free(low.Buffer.pBufferLocation);
  std::free(low.TransportManifestBuffer.pBufferLocation);
  std::free(low.TransportChunkDataBuffer.pBufferLocation);
  std::free(low.pSectionManifestArray);
  std::free(low.pUnmatchedManifestArray);
  std::free(low.pUnmatchedChunkArray);
  low.Buffer = low.TransportManifestBuffer = low.TransportChunkDataBuffer = {};
  low.pSectionManifestArray = low.pUnmatchedManifestArray = nullptr;
  low.pUnmatchedChunkArray = nullptr;
}

// The large allocator needs the size back, so this depends on Buffer.BufferSize still being the
// size given to osCltMem_LargeMalloc. This memory must not go to std::free.
void freeHighBWRead(ClientPipelineContextType* context) {
  BufferType& buffer = context->HighBandwidthReadSession.Buffer;
  if (buffer.pBufferLocation) osCltMem_LargeFree(buffer.pBufferLocation, buffer.BufferSize);
  buffer = {};
}

// Refuses a size of 0 or above UINT32_MAX with the same error as a failed allocation, so a zero
// limit passed to Start makes the set-up fail. The status is written only on failure; the caller
// tests the returned pointer.
void* zeroed(LogContextType* log, uint64_t size, ErrorNum* status) {
  void* memory = size > 0 && size <= UINT32_MAX ? std::calloc(1, size) : nullptr;
  if (!memory) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                   static_cast<uint32_t>(size));
    *status = OSCLT_CLTERR_MALLOC_FAILURE;
  }
  return memory;
}

// Each buffer is stored in the context as soon as it is allocated, so a failure may simply return:
// startRead then calls freeLowBWRead, which finds and releases the earlier ones.
ErrorNum setUpLowBWRead(ClientPipelineContextType* context, uint32_t dataBufferSize, uint32_t maxManifestDataSize,
                        uint32_t maxChunkDataBufferSize, uint32_t maxSectionChunks) {
  LowBandwidthReadSessionType& low = context->LowBandwidthReadSession;
  LogContextType* log = &context->LogContext;
  ChunkingDimensions dimensions{};
  ErrorNum status =
      osCltChk_CalculateDimensioningForStorageMode(log, dataBufferSize, &context->StorageMode, &dimensions);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // A section may overshoot the requested size by part of a chunk, so the buffer gets one
  // maximum-size chunk on top. With dataBufferSize 1000 and MaxChunkSize 200 it holds 1200 bytes.
  const uint64_t bufferSize = uint64_t{dataBufferSize} + dimensions.MaxChunkSize;
  if (!(low.Buffer.pBufferLocation = zeroed(log, bufferSize, &status))) return status;
  low.Buffer.BufferSize = static_cast<uint32_t>(bufferSize);
  if (!(low.TransportManifestBuffer.pBufferLocation = zeroed(log, maxManifestDataSize, &status))) return status;
  low.TransportManifestBuffer.BufferSize = maxManifestDataSize;
  if (!(low.TransportChunkDataBuffer.pBufferLocation = zeroed(log, maxChunkDataBufferSize, &status))) return status;
  low.TransportChunkDataBuffer.BufferSize = maxChunkDataBufferSize;
  // Held in 64 bits so that the byte counts below keep their full value and zeroed can reject one
  // that is too large, instead of seeing a wrapped, smaller number.
  const uint64_t records = uint64_t{maxSectionChunks};
  low.pSectionManifestArray =
      static_cast<ClientSectionManifestRecord*>(zeroed(log, records * sizeof(ClientSectionManifestRecord), &status));
  if (!low.pSectionManifestArray) return status;
  low.pUnmatchedManifestArray =
      static_cast<ClientSectionManifestRecord*>(zeroed(log, records * sizeof(ClientSectionManifestRecord), &status));
  if (!low.pUnmatchedManifestArray) return status;
  low.pUnmatchedChunkArray =
      static_cast<ClientSectionChunkRecord*>(zeroed(log, records * sizeof(ClientSectionChunkRecord), &status));
  if (!low.pUnmatchedChunkArray) return status;
  low.SectionTransactionId = 0;
  low.MaximumSectionChunks = maxSectionChunks;
  return OSCLT_ERR_SUCCESS;
}

// The common Start of both modes around the mode's own set-up.
template <typename SetUp>
ErrorNum startRead(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                   SessionOptionsType* pSessionOptions, ClientTeamingDataContextType* pTeamingDataContext,
                   const StorageModeType* pStorageMode, uint32_t dataBufferSize, uint64_t readOffset,
                   uint32_t threadCount, uint32_t mode, ClientPipelineContextType** ppPipeline, SetUp setUp) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  if (status != OSCLT_ERR_SUCCESS) return status;
  ClientPipelineContextType* context = nullptr;
  status = osCltPlnPrv_CreateContext(pLogContext, mode == kLowMode ? "PLBR" : "PHBR", &context);
  if (status != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return status;
  }
  LogContextType* log = &context->LogContext;
  const PipelineAPICallSlot slot = mode == kLowMode ? OSCLTPLN_API_START_LOW_BW_READ : OSCLTPLN_API_START_HIGH_BW_READ;
  osCltPlnPrv_CountCall(context, slot);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  rDbgPrv_LogStorageModeType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pStorageMode);
  OSCLT_LOG_INFO(log, "dataBufferSize: %u, readOffset: %" PRIu64 ", threadCount: %u", dataBufferSize, readOffset,
                 threadCount);
  status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                                                 pStorageMode, threadCount, dataBufferSize, readOffset, context);
  if (status == OSCLT_ERR_SUCCESS) {
    // Set before setUp and before viewOf below, which chooses the session record by this field.
    context->PipelineMode = mode;
    status = setUp(context);
  }
  // Handles a failed initialisation and a failed setUp alike. The mode's buffers go first because
  // they are reached through the context, which is freed right after.
  if (status != OSCLT_ERR_SUCCESS) {
    if (mode == kLowMode)
      freeLowBWRead(context);
    else
      freeHighBWRead(context);
    osCltPlnPrv_FreeContext(&context);
    *ppPipeline = nullptr;
    return status;
  }
  *ppPipeline = context;
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  viewOf(context).Statistics.TotalTimeInReadPipeline += elapsed;
  osCltPlnPrv_AddCallTime(context, slot, elapsed);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
  return OSCLT_ERR_SUCCESS;
}

// Errors met along the way are gathered in result while the teardown carries on, so a missing
// offset pointer or a failed statistics update still frees the buffers and the context. Only a
// refusal by osCltPlnPrv_CheckEndArguments returns early.
ErrorNum endRead(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                 ClientPipelineStatisticsType* pClientPipelineStatistics,
                 PipelineAPICallMetrics* pPipelineAPICallMetrics, uint32_t mode) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum result = OSCLT_ERR_SUCCESS;
  if (!osCltPlnPrv_CheckEndArguments(ppPipeline, mode, pClientPipelineStatistics, pPipelineAPICallMetrics, &result))
    return result;
  ClientPipelineContextType* context = *ppPipeline;
  LogContextType* log = &context->LogContext;
  const PipelineAPICallSlot slot = mode == kLowMode ? OSCLTPLN_API_END_LOW_BW_READ : OSCLTPLN_API_END_HIGH_BW_READ;
  osCltPlnPrv_CountCall(context, slot);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  if (!pObjectOffset) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given offset pointer is null.");
    osCltPlnPrv_KeepFirst(&result, OSCLT_CLTERR_NULL_PARAMETER);
  }
  ReadView view = viewOf(context);
  // Moves past everything loaded, read or not: with 100 bytes buffered at object offset 1000, of
  // which 30 were delivered, the offset becomes 1100. This happens before
  // osCltPln_ResetPipelineStatistics is given the context.
  context->DataBufferObjectOffset += view.BytesInBuffer;
  view.BytesInBuffer = 0;
  context->DataBufferOffset = 0;
  // Tested again because the argument check can let the call go on with one of these pointers
  // null. The statistics are then skipped and only the teardown runs.
  if (pObjectOffset && pClientPipelineStatistics && pPipelineAPICallMetrics) {
    // Booked before the statistics are handed over, so that the time of this call is part of them.
    // The freeing below is not measured.
    const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
    view.Statistics.TotalTimeInReadPipeline += elapsed;
    osCltPlnPrv_AddCallTime(context, slot, elapsed);
    const ErrorNum folded =
        osCltPln_ResetPipelineStatistics(context, 1, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics);
    if (folded != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, folded, "Failed to update pipeline statistics, error %d.", folded);
      osCltPlnPrv_KeepFirst(&result, folded);
    } else if (mode == kHighMode) {
      OSCLT_LOG_INFO(log, "pObjectOffset: %" PRIu64, *pObjectOffset);
    }
  }
  if (mode == kLowMode)
    freeLowBWRead(context);
  else
    freeHighBWRead(context);
  // Fetched while the context still exists. log points inside the context and cannot be used once
  // it is freed, so the leaving message goes to the session's log.
  LogContextType* sessionLog = context->pSessionLogContext;
  osCltPlnPrv_FreeContext(ppPipeline);
  OSCLT_LOG_LEAVING(sessionLog, OSCLT_LOG_LEVEL_INFO);
  return result;
}

}  // namespace

// The set-up lambda captures by reference, which holds because startRead calls it before returning
// and does not keep it.
ErrorNum osCltPln_StartHighBWReadPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                          SessionOptionsType* pSessionOptions,
                                          ClientTeamingDataContextType* pTeamingDataContext,
                                          const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                          uint64_t readOffset, bool bufferedMode, uint32_t threadCount,
                                          ClientPipelineContextType** ppPipeline) {
  return startRead(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext, pStorageMode, dataBufferSize,
                   readOffset, threadCount, kHighMode, ppPipeline, [&](ClientPipelineContextType* context) {
                     HighBandwidthReadSessionType& high = context->HighBandwidthReadSession;
                     high.BufferedMode = bufferedMode ? 1 : 0;
                     // Unbuffered reads are never asked for: such a pipeline
                     // would have no buffer, so it is refused.
                     if (!bufferedMode)
                       OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                                     "High bandwidth read pipeline not implemented for unbuffered mode.");
                     // Added in 64 bits, then limited to UINT32_MAX because BufferSize is a 32-bit
                     // field. A dataBufferSize of 65536 gives 75776 bytes. Buffer is filled in
                     // only after the allocation succeeds, so freeHighBWRead never sees a size
                     // without memory.
                     const uint64_t size = uint64_t{dataBufferSize} + kBufferSlack;
                     void* memory = size <= UINT32_MAX ? osCltMem_LargeMalloc(size) : nullptr;
                     if (!memory)
                       OSCLTPLN_FAIL(&context->LogContext, OSCLT_CLTERR_MALLOC_FAILURE,
                                     "Failed to allocate %u bytes of memory.", static_cast<uint32_t>(size));
                     high.Buffer = {static_cast<uint32_t>(size), memory};
                     return OSCLT_ERR_SUCCESS;
                   });
}

// OSCLT_ERR_PARTIAL_DATA still comes with valid bytes, and pDataRead->BufferSize says how many;
// callers must not drop them as they would after other errors. The low-bandwidth read behaves the
// same way.
ErrorNum osCltPln_ReadFromHighBWReadPipeline(ClientPipelineContextType* pContext, BufferType* pDataRead) {
  return readFrom(pContext, pDataRead, kHighMode);
}

ErrorNum osCltPln_EndHighBWReadPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                        ClientPipelineStatisticsType* pClientPipelineStatistics,
                                        PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  return endRead(ppPipeline, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics, kHighMode);
}

// The three extra limits fix the buffer sizes for the life of the pipeline. maxSectionChunks sizes
// the manifest and chunk arrays, and a section with more chunks than that fails the read, since
// the arrays do not grow.
ErrorNum osCltPln_StartLowBWReadPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                         SessionOptionsType* pSessionOptions,
                                         ClientTeamingDataContextType* pTeamingDataContext,
                                         const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                         uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                         uint32_t maxSectionChunks, uint64_t readOffset, bool bufferedMode,
                                         uint32_t threadCount, ClientPipelineContextType** ppPipeline) {
  return startRead(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext, pStorageMode, dataBufferSize,
                   readOffset, threadCount, kLowMode, ppPipeline, [&](ClientPipelineContextType* context) {
                     if (!bufferedMode)
                       OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                                     "Low bandwidth read pipeline not implemented for unbuffered mode.");
                     context->LowBandwidthReadSession.BufferedMode = 1;
                     return setUpLowBWRead(context, dataBufferSize, maxManifestDataSize, maxChunkDataBufferSize,
                                           maxSectionChunks);
                   });
}

ErrorNum osCltPln_ReadFromLowBWReadPipeline(ClientPipelineContextType* pContext, BufferType* pDataRead) {
  return readFrom(pContext, pDataRead, kLowMode);
}

ErrorNum osCltPln_EndLowBWReadPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                       ClientPipelineStatisticsType* pClientPipelineStatistics,
                                       PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  return endRead(ppPipeline, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics, kLowMode);
}

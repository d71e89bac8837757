// The low-bandwidth write pipeline: the caller's bytes fill one of two data
// buffers while a chunk thread cuts it and a hash thread hashes the cut
// chunks; each full buffer becomes one section, matched against the server
// and stored on a match+store thread while the other buffer fills. Only the
// chunks the server lacks travel.
//
// The three workers run on parked crew threads: a section starts up to three
// of them, and a thread started and ended each time maps a stack and hands it
// back at its end, which flushes the address caches of every core.
//
// Ordering instead of locks: the caller writes only above DataBufferOffset,
// the chunk thread reads below its target, the hash thread reads only cut
// chunks, and every step that needs the exact up-to offsets (hand-over,
// switch, End) comes after the joins. The match+store thread keeps its own
// counters and bid hint, which join the pipeline's when it is joined.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_lib/Threads.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_teaming/ClientTeamingDebug.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

constexpr char kModeTag[] = "PLBW";
constexpr uint32_t kMode = OSCLT_PIPELINE_MODE_LOW_BW_WRITE;

// What the breaker must report for the pipeline to cut with it.
constexpr int64_t kExpectedMinBreak = 1745;
constexpr int64_t kExpectedAvgBreak = 3850;
constexpr int64_t kExpectedMaxBreak = 10619;

// Atomic because the factory can be replaced while another thread starts a pipeline. It is loaded
// once per set-up, so a pipeline keeps the breaker it was started with.
std::atomic<osCltPlnBreakerFactory> breakerFactory{tttd_init};

LowBandwidthWriteSessionType& session(ClientPipelineContextType* context) { return context->LowBandwidthWriteSession; }

// The largest chunk a cut can leave behind, which bounds one call's bytes.
uint32_t largestChunk(const ClientPipelineContextType* context) {
  // The order of the tests matters: fixed-block mode takes its size from the storage mode, then a
  // VarFix size other than 0 wins, and only real variable chunking falls back to the general
  // maximum.
  if (context->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE)
    return context->StorageMode.FixedBlockSizeUsed;
  if (context->LowBandwidthWriteSession.VarFixChunkSize != 0) return context->LowBandwidthWriteSession.VarFixChunkSize;
  return OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE;
}

// Allocation sizes of the four buffers of a set, by index.
size_t allocationSize(uint32_t index, uint32_t recordedSize) {
  // Only the two data buffers get slack, and the record keeps the size without it. Allocation and
  // release must both go through this function, or the size given to osCltMem_LargeFree would not
  // match the one allocated.
  return index <= OSCLTPLN_LOW_BW_DATA_BUFFER_1 ? size_t{recordedSize} + OSCLTCHK_BUFFER_SLACK : size_t{recordedSize};
}

// The manifest buffer comes from std::malloc and the others from osCltMem_LargeMalloc, so the
// index decides how memory is returned. Resetting the record makes a repeated release harmless and
// forces the next lendBuffer that wants a size above 0 to allocate.
void releaseBuffer(uint32_t index, BufferType* record) {
  if (record->pBufferLocation) {
    if (index == OSCLTPLN_LOW_BW_MANIFEST_BUFFER) {
      std::free(record->pBufferLocation);
    } else {
      osCltMem_LargeFree(record->pBufferLocation, allocationSize(index, record->BufferSize));
    }
  }
  *record = {};
}

// Borrows buffer index of the session's set, reallocating it when its size
// differs from the wanted one.
ErrorNum lendBuffer(ClientPipelineContextType* context, LowBWWriteBufferSet* set, uint32_t index, uint32_t wanted,
                    BufferType* pipelineRecord) {
  BufferType* record = &set->Buffers[index];
  // A record of the right size is lent again with its old contents. A wanted size of 0 matches an
  // empty record, in which case the pipeline gets a null location and no allocation takes place.
  if (record->BufferSize == wanted && (record->pBufferLocation || wanted == 0)) {
    *pipelineRecord = *record;
    return OSCLT_ERR_SUCCESS;
  }
  static constexpr PipelineAPICallSlot kSlots[] = {
      OSCLTPLN_API_START_LOW_BW_WRITE_DATA_BUF, OSCLTPLN_API_START_LOW_BW_WRITE_DATA_BUF,
      OSCLTPLN_API_START_LOW_BW_WRITE_TRN_MAN_BUF, OSCLTPLN_API_START_LOW_BW_WRITE_TRN_CHK_BUF};
  TimerType timer;
  osCltTim_StartTimer(&timer);
  osCltPlnPrv_CountCall(context, kSlots[index]);
  // The old buffer is released before the new one is requested, so the two do not occupy memory
  // together. If the request then fails, the set holds an empty record rather than a stale
  // pointer, and a later Start can try again.
  releaseBuffer(index, record);
  const size_t size = allocationSize(index, wanted);
  // std::malloc may return null for a size of 0, which would look like a lack of memory, so at
  // least one byte is requested.
  void* location =
      index == OSCLTPLN_LOW_BW_MANIFEST_BUFFER ? std::malloc(std::max<size_t>(size, 1)) : osCltMem_LargeMalloc(size);
  if (!location) {
    if (index <= OSCLTPLN_LOW_BW_DATA_BUFFER_1) {
      OSCLTPLN_FAIL(&context->LogContext, OSCLT_CLTERR_MALLOC_FAILURE,
                    "Failed to allocate %u bytes of memory, buffer %u.", static_cast<uint32_t>(size), index);
    }
    OSCLTPLN_FAIL(&context->LogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                  static_cast<uint32_t>(size));
  }
  *record = {wanted, location};
  *pipelineRecord = *record;
  // Counted and timed only when an allocation takes place; a reused buffer leaves these slots
  // untouched.
  osCltPlnPrv_AddCallTime(context, kSlots[index], osCltPlnPrv_Elapsed(&timer));
  return OSCLT_ERR_SUCCESS;
}

ErrorNum startTransaction(ClientPipelineContextType* context, uint32_t bufferId) {
  LowBandwidthWriteSessionType& write = session(context);
  // A buffer can have one transaction at a time. An occupied slot means that the section last cut
  // from this buffer has not been ended, which matchAndStore must have done before the buffer is
  // filled again.
  if (write.pChunkingTransactionContext[bufferId]) {
    OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                  "Failed to start transaction for buffer %d, error %d.", static_cast<int>(bufferId),
                  OSCLT_ERR_INTERNAL_ERROR);
  }
  const ErrorNum status = osCltChk_StartTransaction(
      &context->LogContext, &write.Buffer[bufferId], static_cast<uint8_t>(bufferId), write.pTttdState,
      write.MaximumSectionChunks, &context->StorageMode, context->pSessionOptions, &write.ExternalChunker,
      write.VarFixChunkSize, &write.pChunkingTransactionContext[bufferId]);
  if (status != OSCLT_ERR_SUCCESS) {
    // The chunker's own error appears only in the log text; callers get the internal error for
    // whatever went wrong here.
    OSCLTPLN_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                  "Failed to start transaction for buffer %d, error %d.", static_cast<int>(bufferId), status);
  }
  write.LowBandwidthStatistics.NumberOfTransactionsStarted += 1;
  return OSCLT_ERR_SUCCESS;
}

// Ends every transaction that still exists; the first failure is returned.
ErrorNum endTransactions(ClientPipelineContextType* context) {
  LowBandwidthWriteSessionType& write = session(context);
  ErrorNum result = OSCLT_ERR_SUCCESS;
  // The loop goes on after a failure so that the other buffer's transaction is ended too. Empty
  // slots are skipped, which lets this run after a Start that failed before its first transaction.
  for (uint32_t bufferId = 0; bufferId < OSCLTPLN_MAX_BUFFERS; ++bufferId) {
    if (!write.pChunkingTransactionContext[bufferId]) continue;
    const ErrorNum status =
        osCltChk_EndTransaction(&write.pChunkingTransactionContext[bufferId], &context->APICallMetrics.ChunkingMetrics);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to free chunking transaction for buffer %d, error %d.",
                     static_cast<int>(bufferId), status);
      osCltPlnPrv_KeepFirst(&result, status);
    }
  }
  return result;
}

// Adds the structure as an array of 64-bit counters, so it holds only while
// LowBWWritePipelineStatisticsType consists of uint64_t fields that can be summed. A field of
// another width, a maximum or a flag would be added up like a counter. The additions are plain
// ones, which suits its call after the chunk and hash threads have been joined.
void addStatistics(LowBWWritePipelineStatisticsType* into, const LowBWWritePipelineStatisticsType& from) {
  auto* target = reinterpret_cast<uint64_t*>(into);
  const auto* source = reinterpret_cast<const uint64_t*>(&from);
  for (size_t i = 0; i < sizeof(LowBWWritePipelineStatisticsType) / sizeof(uint64_t); ++i) target[i] += source[i];
}

// ---------------------------------------------------------------------------
// Worker bodies. Each returns null; its result waits in ThreadErrorCode.

void* performHash(void* argument) {
  auto* context = static_cast<ClientPipelineContextType*>(argument);
  LowBandwidthWriteSessionType& write = session(context);
  TimerType timer;
  osCltTim_StartTimer(&timer);
  // The offset goes in as the point reached so far and comes back as the new one. It is published
  // only on success, so after a failure it still marks the end of the bytes known to be hashed.
  uint32_t reached = write.DataBufferHashedUpToOffset.load(std::memory_order_acquire);
  // WritingToBufferId can be read here without a lock because the buffer is switched only after
  // this thread has been joined.
  const ErrorNum status = osCltChk_HashChunks(write.pChunkingTransactionContext[write.WritingToBufferId],
                                              static_cast<uint16_t>(context->ThreadCount), &reached);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to asynchronously hash the chunks.");
    write.HashThreadContext.ThreadErrorCode = OSCLT_ERR_INTERNAL_ERROR;
    return nullptr;
  }
  write.DataBufferHashedUpToOffset.store(reached, std::memory_order_release);
  osCltPlnPrv_Add(write.LowBandwidthStatistics.TotalHashingTime, osCltPlnPrv_Elapsed(&timer));
  osCltPlnPrv_Add(write.LowBandwidthStatistics.HashingCallCount, 1);
  write.HashThreadContext.ThreadErrorCode = OSCLT_ERR_SUCCESS;
  return nullptr;
}

void* performChunkAndHash(void* argument) {
  auto* context = static_cast<ClientPipelineContextType*>(argument);
  LowBandwidthWriteSessionType& write = session(context);
  ClientChunkThreadContextType& thread = write.ChunkThreadContext;
  TimerType threadTimer;
  osCltTim_StartTimer(&threadTimer);
  // Both timers share one start: the copy measures the cutting alone, while threadTimer goes on to
  // cover the hash thread's join and start as well.
  TimerType chunkTimer = threadTimer;
  uint32_t reached = write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire);
  // The target is the caller's offset at the time of the start, not DataBufferOffset, which the
  // caller moves while this thread runs. Without end of data the last bytes below the target can
  // stay uncut, because their chunk may still grow; reached then stops short of the target.
  const ErrorNum status = osCltChk_Chunk(write.pChunkingTransactionContext[write.WritingToBufferId],
                                         static_cast<uint32_t>(thread.ChunkTargetOffset), thread.IsEndOfData, &reached);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to asynchronously chunk the data.");
    thread.ThreadErrorCode = OSCLT_ERR_INTERNAL_ERROR;
    return nullptr;
  }
  write.DataBufferChunkedUpToOffset.store(reached, std::memory_order_release);
  osCltPlnPrv_Add(write.LowBandwidthStatistics.TotalChunkingTime, osCltPlnPrv_Elapsed(&chunkTimer));
  osCltPlnPrv_Add(write.LowBandwidthStatistics.ChunkingCallCount, 1);

  // A hash thread may be running and moving its offset forward, so this difference can be larger
  // than what is really left, but not smaller. The worst outcome is a hash run started a little
  // early.
  const uint32_t unhashed = reached - write.DataBufferHashedUpToOffset.load(std::memory_order_acquire);
  const bool wholeBuffer = thread.ChunkTargetOffset == context->DataBufferSize;
  // A full buffer or the end of the data starts the hasher regardless of the threshold, because
  // the section is handed over next and its chunks must all be hashed by then.
  if (unhashed >= context->HashingThreshold || wholeBuffer || thread.IsEndOfData) {
    ClientHashThreadContextType& hash = write.HashThreadContext;
    // The hash context belongs to this thread while it runs; the caller touches it only after
    // joining the chunk thread. One hash thread exists at a time, and an error from the previous
    // one is passed on as this thread's own.
    if (hash.JoinPending) {
      const ErrorNum joined = osCltThr_JoinCrewThread(&context->LogContext, hash.ThreadId);
      hash.JoinPending = 0;
      if (joined != OSCLT_ERR_SUCCESS || hash.ThreadErrorCode != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to spawn off hasher");
        thread.ThreadErrorCode = OSCLT_ERR_INTERNAL_ERROR;
        return nullptr;
      }
    }
    hash = {};
    if (osCltThr_CreateCrewThread(&context->LogContext, &hash.ThreadId, 0, performHash, context) != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Failed to spawn off hasher");
      thread.ThreadErrorCode = OSCLT_ERR_INTERNAL_ERROR;
      return nullptr;
    }
    // The hash thread is left running when this thread ends. Whoever joins the chunk thread takes
    // over the duty to join it, either the next chunk thread or waitForChunkAndHashThread.
    hash.JoinPending = 1;
  }
  osCltPlnPrv_Add(write.LowBandwidthStatistics.TotalChunkHashThreadTime, osCltPlnPrv_Elapsed(&threadTimer));
  thread.ThreadErrorCode = OSCLT_ERR_SUCCESS;
  return nullptr;
}

ErrorNum matchAndStoreSection(ClientPipelineContextType* context, ClientMatchStoreThreadContextType& thread) {
  LowBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  ClientChunkingContextType* transaction = write.pChunkingTransactionContext[thread.MatchStoreBufferId];
  uint32_t chunks = 0;
  ErrorNum status = osCltChk_GetChunkManifestRecordCount(transaction, &chunks);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, status, "osCltChk_GetChunkManifestRecordCount returned error %d.", status);
  // A section without chunks is a success without any exchange. It occurs, for instance, when End
  // runs on an empty buffer, as after a Start with no writes.
  if (chunks == 0) {
    uint8_t transactionId = 0;
    status = osCltChk_GetChunkingTransactionId(transaction, &transactionId);
    if (status != OSCLT_ERR_SUCCESS)
      OSCLTPLN_FAIL(log, status, "osCltChk_GetChunkingTransactionId returned error %d.", status);
    OSCLT_LOG_DEBUG(log, "No chunks to match and store, ChunkingTransactionId=%u", unsigned{transactionId});
    return OSCLT_ERR_SUCCESS;
  }
  TimerType timer;
  osCltTim_StartTimer(&timer);
  // The cast loses nothing, because matchAndStore keeps the id within 0 to 255.
  const auto sectionId = static_cast<uint8_t>(thread.SectionTransactionId);
  const auto sectionSize = static_cast<uint32_t>(thread.SectionSize);
  uint32_t sectionChunks = 0;
  uint32_t unmatchedChunks = 0;
  // Copies: the exchanges may report filled sizes through them.
  BufferType manifestBuffer = write.TransportManifestBuffer;
  BufferType chunkDataBuffer = write.TransportChunkDataBuffer;
  // Matching has to come first: it yields the section's chunk count and how many of them the
  // server lacks, and the store call needs both. Counters go to the thread's own statistics, since
  // the chunk and hash threads of the next buffer update the session's at the same time.
  status = osCltTeamData_ObjectMatchSection(context->pTeamingDataContext, context->pClientCredentials, transaction,
                                            sectionId, thread.SectionOffset, sectionSize, &manifestBuffer,
                                            &thread.PreviousOperationDetails, &sectionChunks, &unmatchedChunks,
                                            &thread.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to match the section, callStatus : %d.", status);
  uint8_t sectionsStored = 0;
  uint8_t lastCompletedId = 0;
  status = osCltTeamData_ObjectStoreSection(context->pTeamingDataContext, context->pClientCredentials, transaction,
                                            sectionId, thread.SectionOffset, sectionSize, sectionChunks,
                                            unmatchedChunks, &chunkDataBuffer, &sectionsStored, &lastCompletedId,
                                            &thread.LowBandwidthStatistics);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Failed to store the section. Error : %d.", status);
  // One section is in flight at a time, so the store must report exactly one as stored, and below
  // it must name this one. Anything else means that client and server disagree about the sequence,
  // and the section counts as failed even though the call succeeded.
  if (sectionsStored != 1) {
    OSCLTPLN_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                  "Transaction sanity check failed. Unexpected value for numberOfSectionsStored : %u, expected : %u.",
                  unsigned{sectionsStored}, 1u);
  }
  if (lastCompletedId != sectionId) {
    OSCLTPLN_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                  "Transaction sanity check failed. Unexpected value for lastCompletedSectionTransactionId : %u. "
                  "expected : %u",
                  unsigned{lastCompletedId}, unsigned{sectionId});
  }
  // Time is added only for a section that was matched, stored and confirmed; the early returns
  // above leave it out.
  thread.TotalSrvCommsThreadTime += osCltPlnPrv_Elapsed(&timer);
  return OSCLT_ERR_SUCCESS;
}

// The wrapper puts whichever return path matchAndStoreSection takes into ThreadErrorCode, where
// joinMatchStoreThread picks it up after the join.
void* performMatchingAndStoring(void* argument) {
  auto* context = static_cast<ClientPipelineContextType*>(argument);
  ClientMatchStoreThreadContextType& thread = session(context).MatchStoreThreadContext;
  thread.ThreadErrorCode = matchAndStoreSection(context, thread);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Steps of the caller's thread.

ErrorNum chunkAndHash(ClientPipelineContextType* context, bool isEndOfData, bool spawnThread) {
  LowBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  // The chunk thread may still be advancing its offset, so this can overstate what is uncut but
  // not understate it.
  const uint32_t unchunked =
      context->DataBufferOffset - write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire);
  const bool full = context->DataBufferOffset == context->DataBufferSize;
  // Small writes gather until the threshold is reached, which avoids a thread start per call. A
  // full buffer and the end of the data pass regardless, because no later call would cut the rest
  // of this buffer.
  if (unchunked < context->ChunkingThreshold && !full && !isEndOfData) return OSCLT_ERR_SUCCESS;

  if (spawnThread) {
    ClientChunkThreadContextType& thread = write.ChunkThreadContext;
    // The previous chunk thread is joined before its context is reused, so the caller waits here
    // if it outpaces the chunker. An error from that run ends the current call, although it
    // concerns earlier bytes.
    if (thread.JoinPending) {
      const ErrorNum joined = osCltThr_JoinCrewThread(log, thread.ThreadId);
      thread.JoinPending = 0;
      if (joined != OSCLT_ERR_SUCCESS || thread.ThreadErrorCode != OSCLT_ERR_SUCCESS)
        OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to spawn off chunker/hasher");
    }
    thread = {};
    // Taking the target now fixes the range the thread may read; later appends go above it, so no
    // lock is needed.
    thread.ChunkTargetOffset = context->DataBufferOffset;
    thread.IsEndOfData = isEndOfData;
    if (osCltThr_CreateCrewThread(log, &thread.ThreadId, 0, performChunkAndHash, context) != OSCLT_ERR_SUCCESS)
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to spawn off chunker/hasher");
    thread.JoinPending = 1;
    return OSCLT_ERR_SUCCESS;
  }

  ClientChunkingContextType* transaction = write.pChunkingTransactionContext[write.WritingToBufferId];
  TimerType timer;
  osCltTim_StartTimer(&timer);
  uint32_t reached = write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire);
  if (osCltChk_Chunk(transaction, context->DataBufferOffset, isEndOfData, &reached) != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to chunk the data.");
  write.DataBufferChunkedUpToOffset.store(reached, std::memory_order_release);
  write.LowBandwidthStatistics.TotalChunkingTime += osCltPlnPrv_Elapsed(&timer);
  write.LowBandwidthStatistics.ChunkingCallCount += 1;

  const uint32_t unhashed = reached - write.DataBufferHashedUpToOffset.load(std::memory_order_acquire);
  // End of data forces the hashing even when little is left, since the section that follows needs
  // the hashes of all its chunks.
  if (unhashed < context->HashingThreshold && !full && !isEndOfData) return OSCLT_ERR_SUCCESS;
  osCltTim_StartTimer(&timer);
  uint32_t hashed = write.DataBufferHashedUpToOffset.load(std::memory_order_acquire);
  if (osCltChk_HashChunks(transaction, static_cast<uint16_t>(context->ThreadCount), &hashed) != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to hash the chunks.");
  write.DataBufferHashedUpToOffset.store(hashed, std::memory_order_release);
  write.LowBandwidthStatistics.TotalHashingTime += osCltPlnPrv_Elapsed(&timer);
  write.LowBandwidthStatistics.HashingCallCount += 1;
  return OSCLT_ERR_SUCCESS;
}

// Joins a pending worker: -1000 when the join failed, else its result.
template <typename ThreadContext>
ErrorNum joinWorker(LogContextType* log, ThreadContext& thread) {
  // Success for a worker that is not pending says nothing about earlier runs. As the flag is
  // cleared below before the result is returned, an error comes back once and the caller has to
  // keep it, which the pipeline does in StickyFailure.
  if (!thread.JoinPending) return OSCLT_ERR_SUCCESS;
  const ErrorNum joined = osCltThr_JoinCrewThread(log, thread.ThreadId);
  thread.JoinPending = 0;
  return joined != OSCLT_ERR_SUCCESS ? OSCLT_ERR_INTERNAL_ERROR : thread.ThreadErrorCode;
}

ErrorNum waitForChunkAndHashThread(ClientPipelineContextType* context) {
  LowBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  // The chunk thread must be joined first, because it is the one that starts hash threads. The
  // hash thread is joined even when the chunk thread failed, so that neither still uses the buffer
  // or the transaction on return; if both failed, the chunk error is returned.
  const ErrorNum chunkStatus = joinWorker(log, write.ChunkThreadContext);
  if (chunkStatus != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, chunkStatus, "Failed to asynchronously chunk the chunks. Error %d (%s).", chunkStatus,
                   osClt_ErrorNumToString(chunkStatus));
  }
  // The chunk thread may have started a hash thread just before it ended.
  const ErrorNum hashStatus = joinWorker(log, write.HashThreadContext);
  if (hashStatus != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, hashStatus, "Failed to asynchronously hash the chunks. Error %d (%s).", hashStatus,
                   osClt_ErrorNumToString(hashStatus));
  }
  return chunkStatus != OSCLT_ERR_SUCCESS ? chunkStatus : hashStatus;
}

// Joins a match+store thread, takes over its counters and bid hint and, when
// the join worked, ends its transaction. Returns -1000 for a failed join or
// end, else the thread's result.
ErrorNum joinMatchStoreThread(ClientPipelineContextType* context, bool* joinFailed) {
  LowBandwidthWriteSessionType& write = session(context);
  ClientMatchStoreThreadContextType& thread = write.MatchStoreThreadContext;
  *joinFailed = false;
  if (!thread.JoinPending) return OSCLT_ERR_SUCCESS;
  const ErrorNum joined = osCltThr_JoinCrewThread(&context->LogContext, thread.ThreadId);
  thread.JoinPending = 0;
  if (joined != OSCLT_ERR_SUCCESS) {
    // The thread may still use its transaction: leave it for End.
    *joinFailed = true;
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The counters are merged here, when the thread is done, and then cleared so that they cannot be
  // added twice.
  addStatistics(&write.LowBandwidthStatistics, thread.LowBandwidthStatistics);
  thread.LowBandwidthStatistics = {};
  write.WriteStatistics.TotalSrvCommsThreadTime += thread.TotalSrvCommsThreadTime;
  thread.TotalSrvCommsThreadTime = 0;
  // Only this hint is taken back from the thread's copy of the operation details; matchAndStore
  // passes it to the next section's thread.
  context->PreviousOperationDetails.doNotBidSmallWriteAfterClone =
      thread.PreviousOperationDetails.doNotBidSmallWriteAfterClone;
  // The transaction is still open at this point. matchAndStore ends it right after this call, and
  // the one of the last section is ended by endTransactions in End.
  return thread.ThreadErrorCode;
}

ErrorNum matchAndStore(ClientPipelineContextType* context) {
  LowBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  ClientMatchStoreThreadContextType& thread = write.MatchStoreThreadContext;
  // The caller must have joined the chunk and hash threads. The previous section is settled first,
  // so at most one section is in flight; a slow server makes the caller wait here with both
  // buffers in use.
  if (thread.JoinPending) {
    bool joinFailed = false;
    const ErrorNum threadStatus = joinMatchStoreThread(context, &joinFailed);
    if (joinFailed) OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Error Joining thread, %d", OSCLT_ERR_INTERNAL_ERROR);
    // Read before the context is reset below, since it names the slot whose transaction has to be
    // ended.
    const uint32_t bufferId = thread.MatchStoreBufferId;
    const ErrorNum ended =
        osCltChk_EndTransaction(&write.pChunkingTransactionContext[bufferId], &context->APICallMetrics.ChunkingMetrics);
    if (ended != OSCLT_ERR_SUCCESS) {
      OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to free chunking transaction for buffer %d, error %d.",
                    static_cast<int>(bufferId), ended);
    }
    write.LowBandwidthStatistics.NumberOfTransactionsEnded += 1;
    // The id moves on when the previous section is settled, not when the new one starts, and it
    // wraps in a byte: after 255 comes 0.
    write.SectionTransactionId = (write.SectionTransactionId + 1) & 0xFFu;
    // The thread's error is returned only now, so that its transaction is ended and counted even
    // when the section failed.
    if (threadStatus != OSCLT_ERR_SUCCESS) return threadStatus;
  }
  thread = {};
  thread.SectionTransactionId = write.SectionTransactionId;
  thread.SectionOffset = context->DataBufferObjectOffset;
  // The section covers just the bytes that were cut, which can be fewer than the buffer holds. The
  // uncut tail belongs to the next section and is moved by switchWritingBuffer, which therefore
  // has to run after this.
  thread.SectionSize = write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire);
  thread.MatchStoreBufferId = write.WritingToBufferId;
  thread.PreviousOperationDetails = context->PreviousOperationDetails;
  if (osCltThr_CreateCrewThread(log, &thread.ThreadId, 0, performMatchingAndStoring, context) != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to start the match and store thread.");
  thread.JoinPending = 1;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum switchWritingBuffer(ClientPipelineContextType* context) {
  LowBandwidthWriteSessionType& write = session(context);
  const uint32_t chunkedUpTo = write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire);
  // Guards the unsigned subtraction below, which would wrap to a huge tail length if the chunked
  // offset lay beyond the filled one.
  if (chunkedUpTo > context->DataBufferOffset) return OSCLT_ERR_INTERNAL_ERROR;
  const uint32_t from = write.WritingToBufferId;
  const uint32_t to = from == OSCLTPLN_PRIMARY_BUFFER ? OSCLTPLN_SECONDARY_BUFFER : OSCLTPLN_PRIMARY_BUFFER;
  // With 1000 bytes filled and 900 of them cut, the tail is 100: the object offset grows by 900,
  // the 100 bytes go to the start of the other buffer, and filling goes on there at 100. The
  // target buffer is free because matchAndStore has already joined the section that used it.
  const uint32_t tail = context->DataBufferOffset - chunkedUpTo;
  context->DataBufferObjectOffset += chunkedUpTo;
  // The section's match+store thread reads the old buffer only below chunkedUpTo.
  std::memmove(write.Buffer[to].pBufferLocation,
               static_cast<uint8_t*>(write.Buffer[from].pBufferLocation) + chunkedUpTo, tail);
  write.WritingToBufferId = to;
  context->DataBufferOffset = tail;
  // Both offsets count from the start of the current buffer, so they restart at 0 although the
  // tail is already in place. The tail counts as uncut and will be cut again together with the
  // bytes that follow it.
  write.DataBufferChunkedUpToOffset.store(0, std::memory_order_release);
  write.DataBufferHashedUpToOffset.store(0, std::memory_order_release);
  OSCLT_LOG_DEBUG(&context->LogContext, "WRITEBYTESLOWBW: Switched Write Buffer %u -> %u, copiedUnchunkedData %u", from,
                  to, tail);
  return OSCLT_ERR_SUCCESS;
}

// Copies bytes into the current buffer behind what it holds.
void appendToBuffer(ClientPipelineContextType* context, const uint8_t* bytes, uint32_t count) {
  // The caller guarantees that count fits into the room left. Writing above DataBufferOffset is
  // what allows this copy to run while the workers read lower parts of the same buffer.
  LowBandwidthWriteSessionType& write = session(context);
  std::memcpy(static_cast<uint8_t*>(write.Buffer[write.WritingToBufferId].pBufferLocation) + context->DataBufferOffset,
              bytes, count);
  context->DataBufferOffset += count;
  write.WriteStatistics.BytesWrittenToPipeline += count;
  OSCLT_LOG_DEBUG(&context->LogContext, "WRITEBYTESLOWBW: Wrote %u bytes to Buffer %u", count, write.WritingToBufferId);
}

// Hands the full current buffer over as a section and carries on in the other.
ErrorNum handOver(ClientPipelineContextType* context, const uint8_t* rest, uint32_t restCount) {
  LogContextType* log = &context->LogContext;
  // The order of the steps is fixed. The joins make the chunked offset final, matchAndStore takes
  // section and transaction from the old buffer and frees the other one, the switch then moves the
  // tail, and a new transaction can start only in the buffer switched to.
  ErrorNum status = waitForChunkAndHashThread(context);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Error waiting for Chunk/Hash thread.");
  status = matchAndStore(context);
  if (status != OSCLT_ERR_SUCCESS) OSCLTPLN_FAIL(log, status, "Unable to match and store.");
  if (switchWritingBuffer(context) != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to switch writing buffer.");
  status = startTransaction(context, session(context).WritingToBufferId);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (restCount == 0) return OSCLT_ERR_SUCCESS;
  // The tail left by a cut is shorter than the largest chunk, so the rest fits.
  if (restCount > context->DataBufferSize - context->DataBufferOffset)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to switch writing buffer.");
  appendToBuffer(context, rest, restCount);
  if (chunkAndHash(context, false, true) != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to write/match/chunk.");
  return OSCLT_ERR_SUCCESS;
}

// Keeps one call from needing a second hand-over. With a buffer of 65536 and chunks of at most
// 4096 the limit is 61440: at offset 60000 such a call puts 5536 bytes in the current buffer and
// 55904 in the next, which fit behind a tail of at most 4095. A buffer no larger than a chunk
// gives 0, so a write that is not empty is refused.
uint32_t perCallLimit(const ClientPipelineContextType* context) {
  const uint32_t largest = largestChunk(context);
  return context->DataBufferSize > largest ? context->DataBufferSize - largest : 0;
}

// Copies one call's bytes (at most perCallLimit) and hands over a full buffer.
ErrorNum writeBytes(ClientPipelineContextType* context, const uint8_t* bytes, uint32_t count) {
  LogContextType* log = &context->LogContext;
  const uint32_t room = context->DataBufferSize - context->DataBufferOffset;
  const uint32_t current = std::min(count, room);
  const uint32_t next = count - current;
  if (next != 0) {
    OSCLT_LOG_DEBUG(log,
                    "WRITEBYTESLOWBW: DataBufferOffset: %u, dataToWriteToCurrentBuffer: %u dataToWriteToNextBuffer: %u",
                    context->DataBufferOffset, current, next);
  }
  appendToBuffer(context, bytes, current);
  // This comes before the test for a full buffer, so the chunk thread that cuts the last bytes has
  // been started by the time handOver joins it. Errors are returned as the internal error, with
  // the cause in the log.
  if (chunkAndHash(context, false, true) != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to write/match/chunk.");
  if (context->DataBufferOffset != context->DataBufferSize) return OSCLT_ERR_SUCCESS;
  return handOver(context, bytes + current, next);
}

// Frees what a failed Start set up; the session keeps its buffers.
void abandonStart(ClientPipelineContextType** ppContext) {
  ClientPipelineContextType* context = *ppContext;
  // The transactions were started with the breaker state, so they are ended before it is freed.
  // The context holds both and goes last.
  endTransactions(context);
  tttd_free(context->LowBandwidthWriteSession.pTttdState);
  context->LowBandwidthWriteSession.pTttdState = nullptr;
  osCltPlnPrv_FreeContext(ppContext);
}

ErrorNum setUp(ClientPipelineContextType* context, uint32_t dataBufferSize, uint32_t maxManifestDataSize,
               uint32_t maxChunkDataBufferSize, uint32_t maxSectionChunks, const ExternalChunkerType* pExternalChunker,
               uint16_t varFixChunkSize, LowBWWriteBufferSet* pLowBWBuffers) {
  LowBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  // The position is the buffer's index in the set, and it also selects the way of allocating and
  // the metrics slot in lendBuffer. The two arrays must keep the same order: data, data, manifest,
  // chunk data.
  const uint32_t wanted[] = {dataBufferSize, dataBufferSize, maxManifestDataSize, maxChunkDataBufferSize};
  BufferType* pipelineRecords[] = {&write.Buffer[0], &write.Buffer[1], &write.TransportManifestBuffer,
                                   &write.TransportChunkDataBuffer};
  for (uint32_t index = 0; index < 4; ++index) {
    const ErrorNum status = lendBuffer(context, pLowBWBuffers, index, wanted[index], pipelineRecords[index]);
    // Buffers lent before the failure stay recorded in the set, where the next Start can reuse
    // them.
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  write.pTttdState = breakerFactory.load()();
  if (!write.pTttdState)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate and initialise TTTD state.");
  // All three sizes must agree, or Start fails. Cut points depend on them, and chunks cut with
  // other limits would seldom match what is already stored.
  if (tttd_get_min_break_size(write.pTttdState) != kExpectedMinBreak ||
      tttd_get_avg_break_size(write.pTttdState) != kExpectedAvgBreak ||
      tttd_get_max_break_size(write.pTttdState) != kExpectedMaxBreak)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Chunker parameters not as expected.");
  write.MaximumSectionChunks = maxSectionChunks;
  write.VarFixChunkSize = varFixChunkSize;
  // The structure is copied, so the caller's ExternalChunkerType itself need not outlive Start.
  write.ExternalChunker = *pExternalChunker;
  write.WritingToBufferId = OSCLTPLN_PRIMARY_BUFFER;
  // Comes last because startTransaction reads the fields set above: buffer, breaker state, chunk
  // limit, VarFix size and external chunker.
  return startTransaction(context, OSCLTPLN_PRIMARY_BUFFER);
}

}  // namespace

ErrorNum osCltPln_StartLowBWWritePipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                          SessionOptionsType* pSessionOptions,
                                          ClientTeamingDataContextType* pTeamingDataContext,
                                          const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                          uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                          uint32_t maxSectionChunks, uint64_t writeOffset, uint32_t threadCount,
                                          const ExternalChunkerType* pExternalChunker, uint16_t varFixChunkSize,
                                          LowBWWriteBufferSet* pLowBWBuffers, ClientPipelineContextType** ppPipeline) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltPlnPrv_CheckStartArguments(pLogContext, pClientCredentials, pSessionOptions,
                                                    pTeamingDataContext, pStorageMode, ppPipeline);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!pExternalChunker) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The external chunker pointer is null.");
  }
  if (!pLowBWBuffers) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The client low BW pipeline buffers pointer is null.");
  }
  // The callback decides whether an external chunker is in use. The structure is required in any
  // case; one with a null callback means none.
  const bool external = pExternalChunker->fCallbackFunction != nullptr;
  // Variable-block mode accepts the external chunker or a VarFix size, but not both, and may have
  // neither. The other modes refuse both.
  if (pStorageMode->DedupeMode == OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE) {
    if (varFixChunkSize != 0 && external) {
      *ppPipeline = nullptr;
      OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR,
                    "VarFix chunker and External chunker are mutually exclusive");
    }
  } else if (external) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INVALID_STORAGEMODE,
                  "External chunker can only be used in variable block mode");
  } else if (varFixChunkSize != 0) {
    *ppPipeline = nullptr;
    OSCLTPLN_FAIL(pLogContext, OSCLT_ERR_INVALID_STORAGEMODE, "VarFix chunker can only be used in variable block mode");
  }

  ClientPipelineContextType* context = nullptr;
  status = osCltPlnPrv_CreateContext(pLogContext, kModeTag, &context);
  if (status != OSCLT_ERR_SUCCESS) {
    *ppPipeline = nullptr;
    return status;
  }
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_START_LOW_BW_WRITE);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  rDbgPrv_LogSessionOptionsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pSessionOptions);
  rDbgPrv_LogCredentialsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pClientCredentials);
  rDbgPrv_LogClientTeamingDataContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                          pTeamingDataContext);
  rDbgPrv_LogStorageModeType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pStorageMode);
  OSCLT_LOG_INFO(log,
                 "dataBufferSize: %u, maxManifestDataSize: %u, maxChunkDataBufferSize: %u, maxSectionChunks: %u, "
                 "writeOffset: %" PRIu64 ", threadCount: %u, varFixChunkSize: %u",
                 dataBufferSize, maxManifestDataSize, maxChunkDataBufferSize, maxSectionChunks, writeOffset,
                 threadCount, unsigned{varFixChunkSize});

  status = osCltPlnPrv_InitClientPipelineContext(pLogContext, pClientCredentials, pSessionOptions, pTeamingDataContext,
                                                 pStorageMode, threadCount, dataBufferSize, writeOffset, context);
  if (status == OSCLT_ERR_SUCCESS) {
    context->PipelineMode = kMode;
    status = setUp(context, dataBufferSize, maxManifestDataSize, maxChunkDataBufferSize, maxSectionChunks,
                   pExternalChunker, varFixChunkSize, pLowBWBuffers);
  }
  if (status != OSCLT_ERR_SUCCESS) {
    // This frees the context and with it the log that log points to, so log must not be used on
    // this path any more. Buffers already lent remain in the caller's set.
    abandonStart(&context);
    *ppPipeline = nullptr;
    return status;
  }
  rDbgPrv_LogClientPipelineContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  *ppPipeline = context;
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  context->LowBandwidthWriteSession.WriteStatistics.TotalTimeInWritePipeline += elapsed;
  osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_START_LOW_BW_WRITE, elapsed);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltPln_WriteToLowBWWritePipeline(ClientPipelineContextType* pContext, const BufferType* pDataToWrite) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  if (!pContext) return osCltPlnPrv_CheckOperationContext(pContext, kMode, __func__, __LINE__);
  LogContextType* log = &pContext->LogContext;
  if (!pDataToWrite || !pDataToWrite->pBufferLocation)
    OSCLTPLN_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given data to write is not a valid buffer.");
  osCltPlnPrv_CountCall(pContext, OSCLTPLN_API_WRITE_TO_LOW_BW);
  // Returns before the mode and sticky-failure checks, so an empty write reports success even on a
  // pipeline that has failed.
  if (pDataToWrite->BufferSize == 0) {
    OSCLT_LOG_DEBUG(log, "No bytes to write");
    return OSCLT_ERR_SUCCESS;
  }
  const ErrorNum modeStatus = osCltPlnPrv_CheckOperationContext(pContext, kMode, __func__, __LINE__);
  if (modeStatus != OSCLT_ERR_SUCCESS) return modeStatus;
  LowBandwidthWriteSessionType& write = session(pContext);
  // After a failure the buffered bytes are not to be trusted: nothing more is written.
  if (write.StickyFailure != OSCLT_ERR_SUCCESS)
    OSCLTPLN_FAIL(log, write.StickyFailure, "The pipeline failed earlier, error %d.", write.StickyFailure);
  const uint32_t count = pDataToWrite->BufferSize;
  // The limit is below the buffer size, by the largest chunk the mode can produce. A call refused
  // for its size has copied nothing and leaves StickyFailure alone, so the same bytes can be
  // offered again in smaller pieces.
  const uint32_t limit = perCallLimit(pContext);
  if (count > limit)
    OSCLTPLN_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Too many bytes to write: Have %u, max %u.", count, limit);
  const ErrorNum status = writeBytes(pContext, static_cast<const uint8_t*>(pDataToWrite->pBufferLocation), count);
  if (status != OSCLT_ERR_SUCCESS) {
    // Whatever failed, be it a worker, a section or the switch, the pipeline stays failed from
    // here on: later non-empty writes return this status, and End sends no further section.
    write.StickyFailure = status;
    return status;
  }
  const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
  write.WriteStatistics.TotalTimeInWritePipeline += elapsed;
  osCltPlnPrv_AddCallTime(pContext, OSCLTPLN_API_WRITE_TO_LOW_BW, elapsed);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltPln_EndLowBWWritePipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                        ClientPipelineStatisticsType* pClientPipelineStatistics,
                                        PipelineAPICallMetrics* pPipelineAPICallMetrics) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ErrorNum result = OSCLT_ERR_SUCCESS;
  if (!osCltPlnPrv_CheckEndArguments(ppPipeline, kMode, pClientPipelineStatistics, pPipelineAPICallMetrics, &result))
    return result;
  ClientPipelineContextType* context = *ppPipeline;
  LowBandwidthWriteSessionType& write = session(context);
  LogContextType* log = &context->LogContext;
  osCltPlnPrv_CountCall(context, OSCLTPLN_API_END_LOW_BW_WRITE);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  // The call will report this error, but End still finishes the data and frees the pipeline.
  if (!pObjectOffset) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given offset pointer is null.");
    osCltPlnPrv_KeepFirst(&result, OSCLT_CLTERR_NULL_PARAMETER);
  }

  // A failed write or hand-over left the object short: write nothing behind
  // the gap and report the failure again.
  const ErrorNum earlier = write.StickyFailure;
  osCltPlnPrv_KeepFirst(&result, earlier);
  // Needed after an earlier failure as well, because the workers use the transactions and the
  // breaker that are freed below. It also makes the offsets final for the last cut.
  const ErrorNum waited = waitForChunkAndHashThread(context);
  if (waited != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, waited, "Error waiting for Chunk/Hash thread.");
    osCltPlnPrv_KeepFirst(&result, waited);
  } else if (earlier == OSCLT_ERR_SUCCESS) {
    // Runs on this thread, as there is nothing left to do in parallel. End of data makes the
    // chunker close the last chunk, so the tail that earlier cuts left behind becomes part of the
    // final section.
    ErrorNum status = chunkAndHash(context, true, false);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to write/match/chunk.");
      osCltPlnPrv_KeepFirst(&result, OSCLT_ERR_INTERNAL_ERROR);
    } else if ((status = matchAndStore(context)) != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to match and store.");
      osCltPlnPrv_KeepFirst(&result, status);
    } else {
      // Moves the offset past the last section once its thread has been started; whether that
      // section was stored is known only from the join below.
      context->DataBufferObjectOffset += write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire);
    }
  }

  bool joinFailed = false;
  // Collects the final section, or after a failure the one that may still be in flight. This must
  // precede endTransactions, since the thread works on one of those transactions.
  const ErrorNum threadStatus = joinMatchStoreThread(context, &joinFailed);
  if (joinFailed) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Error Joining thread, %d", OSCLT_ERR_INTERNAL_ERROR);
    osCltPlnPrv_KeepFirst(&result, OSCLT_ERR_INTERNAL_ERROR);
  } else if (threadStatus != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, threadStatus, "Error returned by thread, %d", threadStatus);
    osCltPlnPrv_KeepFirst(&result, threadStatus);
  }
  osCltPlnPrv_KeepFirst(&result, endTransactions(context));
  // Freed after the transactions, which were started with this state.
  tttd_free(write.pTttdState);
  write.pTttdState = nullptr;
  rDbgPrv_LogClientPipelineContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);

  // The offset is written whatever the result, so the caller must look at the returned status
  // before relying on it.
  if (pObjectOffset) *pObjectOffset = context->DataBufferObjectOffset;
  if (pClientPipelineStatistics && pPipelineAPICallMetrics) {
    const uint64_t elapsed = osCltPlnPrv_Elapsed(&timer);
    write.WriteStatistics.TotalTimeInWritePipeline += elapsed;
    osCltPlnPrv_AddCallTime(context, OSCLTPLN_API_END_LOW_BW_WRITE, elapsed);
    const ErrorNum folded =
        osCltPln_ResetPipelineStatistics(context, 1, pObjectOffset, pClientPipelineStatistics, pPipelineAPICallMetrics);
    if (folded != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, folded, "Failed to update pipeline statistics, error %d.", folded);
      osCltPlnPrv_KeepFirst(&result, folded);
    }
    if (pObjectOffset) OSCLT_LOG_INFO(log, "pObjectOffset: %" PRIu64, *pObjectOffset);
  }
  LogContextType* sessionLog = context->pSessionLogContext;
  // Unlike the high-bandwidth pipeline, End does not free the buffers: the context held only
  // borrowed records, and the set keeps the memory for the next Start until
  // osCltPln_FreeLowBWWriteBufferSet.
  osCltPlnPrv_FreeContext(ppPipeline);
  OSCLT_LOG_LEAVING(sessionLog, OSCLT_LOG_LEVEL_INFO);
  return result;
}

// To be called only when no pipeline started with this set is still open, because such a pipeline
// holds its own copies of the buffer addresses. A null set is ignored, and calling it twice does
// nothing more, since the records are cleared.
void osCltPln_FreeLowBWWriteBufferSet(LowBWWriteBufferSet* pLowBWBuffers) {
  if (!pLowBWBuffers) return;
  for (uint32_t index = 0; index < 4; ++index) releaseBuffer(index, &pLowBWBuffers->Buffers[index]);
}

// A null factory restores tttd_init. The change takes effect with the next Start; the new breaker
// must report the expected chunk sizes or that Start fails.
void osCltPln_SetBreakerFactory(osCltPlnBreakerFactory factory) { breakerFactory.store(factory ? factory : tttd_init); }

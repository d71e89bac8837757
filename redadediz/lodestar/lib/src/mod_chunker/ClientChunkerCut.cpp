// Cutting a transaction's byte stream into chunks, hashing them and
// compressing the new ones. Hashing and compression fan out over the
// process-wide worker pool; workers touch disjoint records only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "mod_chunker/ClientChunker.h"
#include "mod_chunker/ClientChunkerPrivate.h"
#include "mod_chunker/ClientHasher.h"
#include "mod_lib/Lzo.h"
#include "mod_lib/WorkPool.h"

namespace {

// One worker's share of a hashing or compression call.
struct ChunkerThreadArguments {
  ClientChunkingContextType* pChunkingContext;
  uint32_t FirstRecordIndex;
  uint32_t LastRecordIndex;  // inclusive
  // Hashing covers every record from first to last, so there this equals the length of the range.
  // Compression skips records that are not new, so there it counts just the new ones, as a
  // cross-check on the range.
  uint32_t ChunkCount;
  // Preset to an internal error by the operation that fills the record, so a worker body that did
  // not run is reported as failed.
  int32_t Status;
  uint64_t ElapsedMicroseconds;  // hashing only
  LogContextType* pLogContext;
};

// Passed to the pool as the single shared argument; a worker finds its share by its index. The
// array bounds the thread count, which checkThreads enforces before an operation fills it.
struct WorkerSet {
  ChunkerThreadArguments Arguments[OSCLTCHK_MAXIMUM_THREADS];
};

enum class CutSource { FixedBlock, External, VarFix, Tttd };

// The order of the tests is the precedence: fixed-block mode wins even when a callback or a VarFix
// size is also set, and a callback wins over a VarFix size. TTTD is what remains when none of them
// applies.
CutSource cutSource(const ClientChunkingContextType* context) {
  if (context->ObjectStorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE) return CutSource::FixedBlock;
  if (context->ExternalChunker.fCallbackFunction) return CutSource::External;
  if (context->VarFixChunkSize != 0) return CutSource::VarFix;
  return CutSource::Tttd;
}

// The TTTD breaker's answer for the bytes at offset; 0 when it finds no cut.
uint32_t tttdCut(ClientChunkingContextType* context, const uint8_t* bytes, uint32_t available) {
  // The missing breaker is reported as "no cut", which osCltChk_Chunk accepts just for a last rest
  // that fits in one chunk.
  if (!context->pTttdState) return 0;
  return static_cast<uint32_t>(tttd_get_break(context->pTttdState, bytes, available));
}

// Long streams are scanned for break candidates on the session's worker
// threads first; the cuts are then chosen from the candidates in order.
constexpr uint32_t kParallelCutMinimum = 256u << 10;
// The least a part is worth: a range is divided by this size to get its number of parts, so a part
// is smaller just when there is a single one.
constexpr uint32_t kParallelCutPart = 64u << 10;

// Lives on the stack of collectCandidates and is shared by all parts of one scan. Workers read it
// and write solely to their own entry of Found.
struct CandidateScan {
  const tttd_state* State;
  const uint8_t* Data;
  uint64_t From;
  uint64_t To;
  uint32_t Parts;
  std::vector<uint64_t>* Found;  // one list per part
};

// The bounds are computed from the whole length, not from a rounded part size, so adjoining parts
// meet without a gap or overlap. A length of 10 in 3 parts gives 0-3, 3-6 and 6-10, each end
// exclusive.
void scanPart(void* argument, uint32_t index) {
  const auto& scan = *static_cast<CandidateScan*>(argument);
  const uint64_t length = scan.To - scan.From;
  const uint64_t from = scan.From + length * index / scan.Parts;
  const uint64_t to = scan.From + length * (index + 1) / scan.Parts;
  scan.Found[index].clear();
  tttd_collect_candidates(scan.State, scan.Data, from, to, &scan.Found[index]);
}

// The candidates of [from, to) in index order, found on up to `threads`
// threads; false when the pool refused the work.
bool collectCandidates(const tttd_state* state, const uint8_t* data, uint64_t from, uint64_t to, uint32_t threads,
                       std::vector<uint64_t>& all) {
  // Kept per calling thread so the lists keep their capacity between calls. Workers must reach
  // them through the pointer in CandidateScan, because naming a thread_local in a worker would
  // give that worker's own copy.
  thread_local std::vector<uint64_t> found[OSCLTCHK_MAXIMUM_THREADS];
  // A range of 1 MiB allows 16 parts, which 8 threads cut down to 8 parts of 128 KiB. The upper
  // bound also keeps the index inside the found array, since the caller's thread count is capped
  // at the same maximum.
  const uint32_t parts =
      static_cast<uint32_t>(std::clamp<uint64_t>((to - from) / kParallelCutPart, 1, threads));
  CandidateScan scan{state, data, from, to, parts, found};
  if (osCltWorkPool_Run(parts, parts, scanPart, &scan) != 0) return false;
  all.clear();
  // Joining the lists by part number, not by finishing order, keeps the candidates ascending
  // across parts. The forward-moving cursor in osCltChk_Chunk depends on that order.
  for (uint32_t i = 0; i < parts; ++i) all.insert(all.end(), found[i].begin(), found[i].end());
  return true;
}

// Appends one record; -1000 when the record array is full.
bool appendRecord(ClientChunkingContextType* context, uint32_t offset, uint32_t size) {
  // Reading the count and storing it again are separate steps, so a transaction may have just one
  // appending thread at a time; two could fill the same slot. A full array gives false, which the
  // callers turn into an internal error.
  const uint32_t count = context->ChunkManifestRecordCount.load(std::memory_order_relaxed);
  if (count >= context->MaximumChunks) return false;
  ChunkManifestRecord& record = context->pChunkManifestRecords[count];
  // The array slot may hold values from earlier use, so the whole record is reset before the
  // offset and size go in. The hash, the new-chunk flag and the compression fields are filled by
  // later steps.
  record = ChunkManifestRecord{};
  record.ChunkOffset = offset;
  record.UncompressedSize = static_cast<uint16_t>(size);
  // Stored last and with release order: a thread that reads the new count with acquire also sees
  // the finished record below it.
  context->ChunkManifestRecordCount.store(count + 1, std::memory_order_release);
  return true;
}

// Zero would leave the work without a worker and lead to a division by zero when shares are
// computed. More than the maximum would run past WorkerSet::Arguments.
ErrorNum checkThreads(LogContextType* log, uint16_t numberOfThreads) {
  if (numberOfThreads == 0)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "The number of threads must be greater than or equal to one.");
  if (numberOfThreads > OSCLTCHK_MAXIMUM_THREADS)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "The number of threads (%u) can't exceed max allowed (%u).",
                  numberOfThreads, OSCLTCHK_MAXIMUM_THREADS);
  return OSCLT_ERR_SUCCESS;
}

// Reads the stream bytes of its records and writes their Hash fields, reusing one digest context
// for the whole share. The range is inclusive and must hold at least one record. The first failure
// ends the share, leaving its later records unhashed.
void performHashing(void* argument, uint32_t index) {
  ChunkerThreadArguments& work = static_cast<WorkerSet*>(argument)->Arguments[index];
  TimerType timer;
  osCltTim_StartTimer(&timer);
  ClientChunkingContextType* context = work.pChunkingContext;
  const auto* base = static_cast<const uint8_t*>(context->ByteStreamBuffer.pBufferLocation);
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  work.Status = OSCLT_ERR_SUCCESS;
  for (uint32_t i = work.FirstRecordIndex; i <= work.LastRecordIndex; ++i) {
    ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    if (osCltHshPrv_CalculateHashWith(work.pLogContext, digest, base + record.ChunkOffset, record.UncompressedSize,
                                      record.Hash) != OSCLT_ERR_SUCCESS) {
      work.Status = OSCLT_ERR_INTERNAL_ERROR;
      break;
    }
  }
  EVP_MD_CTX_free(digest);
  // Pool workers outlive the call: leave no per-thread library state behind them.
  OPENSSL_thread_stop();
  osCltTim_StopTimer(&timer);
  work.ElapsedMicroseconds = osCltTim_GetElapsedTimeInMicroseconds(&timer);
}

// Room for the compressed form of any chunk: LZO's worst case, and never less
// than the wrapper's minimum destination.
constexpr uint32_t compressionRoom(uint32_t size) {
  return static_cast<uint32_t>(std::max<uint64_t>(OSCLT_LZO_MINIMUM_DESTINATION_SIZE, osCltLzo_WorstCaseSize(size)));
}
// Sized for the largest chunk, so one scratch buffer serves every record of a share without being
// resized inside the loop.
constexpr uint32_t kScratchSize = compressionRoom(OSCLTCHK_MAX_CHUNK_SIZE);

// Compresses each new chunk into scratch and copies the result back over the chunk's own bytes if
// it is shorter. The original bytes are then gone from the stream, so hashing has to be finished
// before this runs.
void performCompression(void* argument, uint32_t index) {
  ChunkerThreadArguments& work = static_cast<WorkerSet*>(argument)->Arguments[index];
  ClientChunkingContextType* context = work.pChunkingContext;
  LogContextType* log = work.pLogContext;
  // Failure is assumed until the end, so each early return below reports an error without setting
  // the status itself.
  work.Status = OSCLT_ERR_INTERNAL_ERROR;
  ErrorNum status = osCltLzo_InitCompressor(log);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Error starting compressor, %d.", status);
    return;
  }
  // The pool's per-thread scratch, reused from call to call.
  auto* const scratch = static_cast<uint8_t*>(osCltWorkPool_Scratch(kScratchSize));
  if (!scratch) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.", kScratchSize);
    return;
  }
  auto* base = static_cast<uint8_t*>(context->ByteStreamBuffer.pBufferLocation);
  uint32_t processed = 0;
  for (uint32_t i = work.FirstRecordIndex; i <= work.LastRecordIndex; ++i) {
    // Tested before the record is looked at, which works because the range ends on a new chunk.
    // With new chunks at 2, 5 and 7 and a count of 3, record 7 is reached with 2 processed and the
    // loop ends at 3.
    if (processed >= work.ChunkCount) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Too many chunks processed (%u/%u), manifestOffset=%u, manifest(%u-%u)",
                     processed, work.ChunkCount, i, work.FirstRecordIndex, work.LastRecordIndex);
      return;
    }
    ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    if (!record.IsNewChunk) continue;
    ++processed;
    // Holds the room in scratch going into the call and the compressed length after it.
    uint32_t compressedLength = compressionRoom(record.UncompressedSize);
    if (osCltLzo_Compress(log, base + record.ChunkOffset, record.UncompressedSize, scratch, &compressedLength) !=
        OSCLT_ERR_SUCCESS)
      return;
    // The gain must be strict: a 4096-byte chunk that compresses to 4096 bytes stays raw. This way
    // the result always fits in the chunk's old place, and CompressedSize never exceeds
    // UncompressedSize.
    if (compressedLength < record.UncompressedSize) {
      std::memcpy(base + record.ChunkOffset, scratch, compressedLength);
      record.CompressionAlgorithm = OSCLTCHK_COMPRESSION_LZO1X_1;
      record.CompressedSize = static_cast<uint16_t>(compressedLength);
    } else {
      record.CompressionAlgorithm = OSCLTCHK_COMPRESSION_NONE;
      record.CompressedSize = record.UncompressedSize;
    }
  }
  // Catches a share whose flags no longer match the count taken when it was assigned.
  if (processed != work.ChunkCount) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Incorrect chunks processed (%u/%u), manifest start/end (%u/%u)).",
                   processed, work.ChunkCount, work.FirstRecordIndex, work.LastRecordIndex);
    return;
  }
  work.Status = OSCLT_ERR_SUCCESS;
}

// Runs the workers and reports their failures; -1000 when any failed.
ErrorNum runWorkers(LogContextType* log, WorkerSet& workers, uint32_t threads, void (*body)(void*, uint32_t)) {
  // The statuses are read right after this call and the workers live on the caller's stack, so the
  // code relies on the pool returning after the bodies have finished.
  const int started = osCltWorkPool_Run(threads, threads, body, &workers);
  if (started != 0) OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to start thread %u, error %d.", 0u, started);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Goes through all workers instead of stopping at the first failure, so each one is logged with
  // its index and status. The caller gets one internal error whatever the individual codes were.
  for (uint32_t i = 0; i < threads; ++i) {
    if (workers.Arguments[i].Status == OSCLT_ERR_SUCCESS) continue;
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "There was an error (%d) in the thread. %u.",
                   workers.Arguments[i].Status, i);
    status = OSCLT_ERR_INTERNAL_ERROR;
  }
  return status;
}

}  // namespace

// Cuts from where the last call stopped up to endOffset. Unless isEndOfData is set, a rest shorter
// than the limit waits for the next call. With 4096-byte fixed blocks and endOffset 10000, chunks
// start at 0 and 4096 and the call reaches 8192; at the end of data a third chunk takes the last
// 1808 bytes.
ErrorNum osCltChk_Chunk(ClientChunkingContextType* pChunkingContext, uint32_t endOffset, bool isEndOfData,
                        uint32_t* pOffsetReached) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pOffsetReached) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pOffsetReached is null.");
  OSCLT_LOG_DEBUG(log, "endOffset: %u", endOffset);
  OSCLT_LOG_DEBUG(log, "isEndOfData: %s", isEndOfData ? "yes" : "no");
  // Returns before the state check, so the state, the counters and *pOffsetReached stay as they
  // were.
  if (endOffset == 0) {
    OSCLT_LOG_DEBUG(log, "No bytes to chunk");
    return OSCLT_ERR_SUCCESS;
  }
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_START_TRANSACTION_OPERATION, OSCLTCHK_CHUNK_OPERATION,
                       OSCLTCHK_HASH_CHUNKS_OPERATION);
  uint32_t o = context->ByteStreamBufferOffset;
  // The records must never reach outside the buffer the transaction was given.
  if (endOffset > context->ByteStreamBuffer.BufferSize || endOffset < o)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Invalid endOffset %u (chunked up to %u, buffer size %u).", endOffset,
                  o, context->ByteStreamBuffer.BufferSize);
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_CHUNK);

  const CutSource source = cutSource(context);
  // The number of bytes that must be at hand before a cut is made in mid-stream. For fixed and
  // VarFix cutting it is also the chunk length; the other sources get a full window of the maximum
  // length to choose a cut from.
  const uint32_t limit = source == CutSource::FixedBlock ? context->ObjectStorageMode.FixedBlockSizeUsed
                         : source == CutSource::VarFix   ? context->VarFixChunkSize
                                                         : OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE;
  const auto* base = static_cast<const uint8_t*>(context->ByteStreamBuffer.pBufferLocation);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Whole chunks of a long stream come from candidates found in parallel.
  thread_local std::vector<uint64_t> candidates;
  // A cursor into candidates that is carried from one cut to the next, so the list is walked once
  // and not searched again for each chunk.
  size_t nextCandidate = 0;
  const uint32_t threads = osCltChkPrv_ThreadCount(context);
  // The order matters: the state is tested before it is used, and the scan comes last because it
  // does the real work. If the pool refuses, this is false and the cuts are made one by one with
  // tttdCut. The scan starts at the last byte of a minimum-size chunk placed at o.
  const bool fromCandidates = source == CutSource::Tttd && context->pTttdState && threads > 1 &&
                              endOffset - o >= kParallelCutMinimum &&
                              tttd_candidates_usable(context->pTttdState) &&
                              collectCandidates(context->pTttdState, base, o + TTTD_MIN_BREAK_SIZE - 1, endOffset,
                                                threads, candidates);
  while (o < endOffset) {
    const uint32_t remaining = endOffset - o;
    const bool whole = remaining >= limit;
    if (!whole && !isEndOfData) break;
    uint64_t s = 0;
    if (source == CutSource::External) {
      s = context->ExternalChunker.fCallbackFunction(context->ExternalChunker.pCallbackContext, base + o, remaining);
      // Compared in 64 bits, before the narrowing casts below; a returned 4294967297 would
      // otherwise pass as a chunk of 1 byte.
      if (s > OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                       "External chunker callback returned a chunk size (%zu) greater than the maximum (%u)",
                       static_cast<size_t>(s), OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE);
        status = OSCLT_ERR_INTERNAL_ERROR;
        break;
      }
      // Can be true after the test above just when fewer than the maximum bytes remain, which
      // happens at the end of data.
      if (s > remaining) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                       "External chunker callback returned a chunk size (%zu) greater than the bytes offered (%u)",
                       static_cast<size_t>(s), remaining);
        status = OSCLT_ERR_INTERNAL_ERROR;
        break;
      }
      // A zero from the callback means it found no cut, and the TTTD breaker is asked about the
      // same bytes instead.
      if (s == 0) s = tttdCut(context, base + o, remaining);
    } else if (whole && source == CutSource::FixedBlock) {
      s = limit;
    } else if (whole && source == CutSource::VarFix) {
      s = limit;
    } else if (!whole && source == CutSource::FixedBlock) {
      s = remaining;
    } else if (whole && fromCandidates) {
      s = tttd_cut_from_candidates(context->pTttdState, candidates.data(), candidates.size(), &nextCandidate, o);
    } else {
      // Reached by whole TTTD windows without candidates, and at the end of data by the short rest
      // of a TTTD or VarFix stream. A VarFix rest is therefore cut by content and may become
      // several chunks.
      s = tttdCut(context, base + o, remaining);
    }
    if (s == 0) {
      // Without a breaker nothing else can cut: the rest is one chunk only when it fits a chunk length.
      if (!isEndOfData || remaining > OSCLTCHK_MAX_CHUNK_SIZE) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly failed to find a chunk.");
        status = OSCLT_ERR_INTERNAL_ERROR;
        break;
      }
      if (!appendRecord(context, o, remaining)) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                       "Unable to add the current chunk record to the internal manifest buffer.");
        status = OSCLT_ERR_INTERNAL_ERROR;
        break;
      }
      o = endOffset;
      break;
    }
    if (!appendRecord(context, o, static_cast<uint32_t>(s))) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Unable to add the current chunk record to the internal manifest buffer. %u %u, %u",
                     context->ChunkManifestRecordCount.load(std::memory_order_relaxed), context->MaximumChunks, o);
      status = OSCLT_ERR_INTERNAL_ERROR;
      break;
    }
    o += static_cast<uint32_t>(s);
  }
  // Stored on failure too, because the records appended before the error stay in the array; offset
  // and records must agree for a later call to go on from the right byte.
  context->ByteStreamBufferOffset = o;
  if (status != OSCLT_ERR_SUCCESS) return status;
  *pOffsetReached = o;
  osCltChkPrv_SetState(context, OSCLTCHK_CHUNK_OPERATION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_CHUNK, &timer);
  OSCLT_LOG_DEBUG(log, "WRITEBYTESLOWBW: Chunked up to offset %u in Buffer %u", o, context->ChunkingTransactionId);
  OSCLT_LOG_DEBUG(log, "pOffsetReached: %u", o);
  return OSCLT_ERR_SUCCESS;
}

// Hashes the records added since the last successful call, those from ChunkHashedCount up to the
// current count, and reports the stream offset where the hashed bytes end.
ErrorNum osCltChk_HashChunks(ClientChunkingContextType* pChunkingContext, uint16_t numberOfThreads,
                             uint32_t* pOffsetReached) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pOffsetReached) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pOffsetReached is null.");
  if (const ErrorNum status = checkThreads(log, numberOfThreads); status != OSCLT_ERR_SUCCESS) return status;
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_HASH_CHUNKS);
  // Pairs with the release store in appendRecord, so all records below c are complete. The rest of
  // the call works on this snapshot, even if the count grows meanwhile.
  const uint32_t c = context->ChunkManifestRecordCount.load(std::memory_order_acquire);
  const uint32_t first = context->ChunkHashedCount;
  if (c != first) {
    OSCLTCHK_CHECK_STATE(context, OSCLTCHK_CHUNK_OPERATION, OSCLTCHK_HASH_CHUNKS_OPERATION);
    const uint32_t n = c - first;
    // One thread per four chunks, and at least one: 10 chunks with 8 threads asked use 2, and 3
    // chunks use 1. Threads thus never outnumber chunks, so no share is empty and the inclusive
    // end below cannot fall before its start.
    uint32_t threads = std::min<uint32_t>(numberOfThreads, std::max<uint32_t>(1, n / 4));
    if (threads < numberOfThreads) OSCLT_LOG_DEBUG(log, "Reduced numberOfThreads to %u", threads);
    WorkerSet workers{};
    uint16_t assigned = 0;  // summed in 16 bits: one call hashes at most 65535 chunks
    uint32_t next = first;
    for (uint32_t i = 0; i < threads; ++i) {
      // The first n % threads workers take one chunk more. For 18 chunks on 4 threads the shares
      // are 5, 5, 4 and 4, giving records 0-4, 5-9, 10-13 and 14-17 when first is 0.
      const uint32_t count = n / threads + (i < n % threads ? 1 : 0);
      workers.Arguments[i] = {context, next, next + count - 1, count, OSCLT_ERR_INTERNAL_ERROR, 0, log};
      OSCLT_LOG_DEBUG(log, "Thread (%u/%u) hashing %u chunks, total (%u/%u), manifest start/end (%u/%u)", i + 1,
                      threads, count, static_cast<uint32_t>(assigned) + count, n, next, next + count - 1);
      assigned = static_cast<uint16_t>(assigned + count);
      next += count;
    }
    // With 65536 chunks the 16-bit sum wraps to 0 and the call fails here, before a worker has
    // started or ChunkHashedCount has moved.
    if (assigned != n)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Incorrect chunks processed (%u/%u), manifestOffset=%u.",
                    static_cast<uint32_t>(assigned), n, first);
    const ErrorNum status = runWorkers(log, workers, threads, performHashing);
    // The two thread slots differ in time, not in count. Workers taking 300 and 500 microseconds
    // add 800 to the total and 500 to the sum of maxima, while both call counts rise by 2. Failed
    // workers are left out.
    uint64_t longest = 0;
    for (uint32_t i = 0; i < threads; ++i) {
      if (workers.Arguments[i].Status != OSCLT_ERR_SUCCESS) continue;
      osCltChkPrv_Count(context, OSCLTCHK_API_HASH_CHUNKS_THREADS_TOTAL);
      osCltChkPrv_Count(context, OSCLTCHK_API_HASH_CHUNKS_THREADS_SUM_OF_MAX);
      osCltChkPrv_AddTime(context, OSCLTCHK_API_HASH_CHUNKS_THREADS_TOTAL, workers.Arguments[i].ElapsedMicroseconds);
      longest = std::max(longest, workers.Arguments[i].ElapsedMicroseconds);
    }
    osCltChkPrv_AddTime(context, OSCLTCHK_API_HASH_CHUNKS_THREADS_SUM_OF_MAX, longest);
    if (status != OSCLT_ERR_SUCCESS) return status;
  } else {
    OSCLT_LOG_DEBUG(log, "No chunks to hash");
  }
  // Moved after all workers have succeeded; when one fails, the next call hashes the whole range
  // again.
  context->ChunkHashedCount = c;
  osCltChkPrv_SetState(context, OSCLTCHK_HASH_CHUNKS_OPERATION);
  // Without any records there is no last chunk, and the offset reported is 0.
  const ChunkManifestRecord* last = c ? &context->pChunkManifestRecords[c - 1] : nullptr;
  *pOffsetReached = last ? last->ChunkOffset + last->UncompressedSize : 0;
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_HASH_CHUNKS, &timer);
  OSCLT_LOG_DEBUG(log, "WRITEBYTESLOWBW: Hashed up to offset %u in Buffer %u", *pOffsetReached,
                  context->ChunkingTransactionId);
  return OSCLT_ERR_SUCCESS;
}

// Fills in the compression fields of the chunks marked as new, which must have been marked just
// before. Matched chunks are left untouched. When there is nothing new, the state still advances
// so that the transaction can go on.
ErrorNum osCltChk_CompressNewChunks(ClientChunkingContextType* pChunkingContext, uint16_t numberOfThreads,
                                    bool compress) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (const ErrorNum status = checkThreads(log, numberOfThreads); status != OSCLT_ERR_SUCCESS) return status;
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_MARK_NEW_CHUNKS_OPERATION);
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_COMPRESS_NEW_CHUNKS);
  const uint32_t unmatched = context->UnmatchedChunkCount;
  const uint32_t count = context->ChunkManifestRecordCount.load(std::memory_order_acquire);
  if (unmatched == 0) {
    OSCLT_LOG_DEBUG(log, "No unmatched chunks to compress");
  } else if (!compress) {
    uint32_t marked = 0;
    for (uint32_t i = 0; i < count; ++i) {
      ChunkManifestRecord& record = context->pChunkManifestRecords[i];
      if (!record.IsNewChunk) continue;
      // A raw chunk also needs its algorithm and stored size set, since appendRecord left them at
      // their defaults.
      record.CompressionAlgorithm = OSCLTCHK_COMPRESSION_NONE;
      record.CompressedSize = record.UncompressedSize;
      ++marked;
    }
    OSCLT_LOG_DEBUG(log, "Not compressing %u chunks, total (%u)", marked, count);
    if (marked != unmatched)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "Incorrect chunks processed. unmatchedChunkCount (%u) != pChunkingContext->UnmatchedChunkCount (%u).",
                    marked, unmatched);
  } else {
    // At most one thread per new chunk, so every share holds at least one and its first and last
    // record are set by the search below.
    const uint32_t threads = std::min<uint32_t>(numberOfThreads, unmatched);
    if (threads < numberOfThreads) OSCLT_LOG_DEBUG(log, "Reduced numberOfThreads to %u", threads);
    WorkerSet workers{};
    // Carried on from worker to worker, which keeps their ranges apart. With new chunks at 1, 3, 4
    // and 8 and two threads, the first gets records 1-3 and the second 4-8.
    uint32_t scan = 0;
    uint32_t assigned = 0;
    for (uint32_t t = 0; t < threads; ++t) {
      const uint32_t share = unmatched / threads + (t < unmatched % threads ? 1 : 0);
      uint32_t firstRecord = 0, lastRecord = 0;
      for (uint32_t found = 0; found < share; ++scan) {
        // Fewer records are flagged than UnmatchedChunkCount says. Shares are all handed out
        // before the pool starts, so no chunk has been compressed yet at this point.
        if (scan >= count)
          OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                        "Unable to find MarkedNewChunk in manifest, thread (%u/%u), chunk (%u/%u).", t + 1, threads,
                        found, share);
        if (!context->pChunkManifestRecords[scan].IsNewChunk) continue;
        if (found == 0) firstRecord = scan;
        lastRecord = scan;
        ++found;
      }
      workers.Arguments[t] = {context, firstRecord, lastRecord, share, OSCLT_ERR_INTERNAL_ERROR, 0, log};
      assigned += share;
      OSCLT_LOG_DEBUG(log, "Thread (%u/%u) compressing %u chunks, total (%u/%u), manifest start/end (%u/%u)", t + 1,
                      threads, share, assigned, unmatched, firstRecord, lastRecord);
      OSCLT_LOG_DEBUG(log, "Next thread starting at manifestOffset=%u", scan);
    }
    if (assigned != unmatched)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "Incorrect chunks processed. unmatchedChunkCount (%u) != pChunkingContext->UnmatchedChunkCount (%u).",
                    assigned, unmatched);
    if (const ErrorNum status = runWorkers(log, workers, threads, performCompression); status != OSCLT_ERR_SUCCESS)
      return status;
  }
  osCltChkPrv_SetState(context, OSCLTCHK_COMPRESS_NEW_CHUNKS_OPERATION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_COMPRESS_NEW_CHUNKS, &timer);
  return OSCLT_ERR_SUCCESS;
}

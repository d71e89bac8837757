// Section manifests and chunk data in and out of a chunking transaction:
// the caller's and the server's manifests, bid, match and unmatched-chunk
// manifests, marking new chunks, binding chunk data to records and building
// store-section payloads. Everything coming from a peer or a caller is
// checked against the records and the buffer bounds before it is used.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "mod_chunker/ClientChunker.h"
#include "mod_chunker/ClientChunkerPrivate.h"
#include "mod_lib/WorkPool.h"
#include "mod_lib/WorkRuns.h"

namespace {

// Gives error messages a printable name for a reason code. Anything outside the three known codes
// yields "Unknown", so the result can go straight to a %s without a null check.
const char* reasonName(uint32_t reason) {
  switch (reason) {
    case OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID:
      return "OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID";
    case OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH:
      return "OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH";
    case OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS:
      return "OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS";
    default:
      return "Unknown";
  }
}

// The acquire load pairs with the release stores in the two manifest loads: a thread that sees a
// new count also sees the records written before it. Callers take the count once and loop on that
// copy, so the bound can't move under them.
uint32_t recordCount(const ClientChunkingContextType* context) {
  return context->ChunkManifestRecordCount.load(std::memory_order_acquire);
}

// Forward search for hash from *position; the position stays on the match so
// the next entry may name the same chunk again.
bool findHash(const ClientChunkingContextType* context, const uint8_t* hash, uint32_t* position) {
  // The search starts at *position and does not wrap, so a list of hashes must follow the order of
  // the records. With records A, B, C the list A, C is found at 0 and 2, but C, A fails because
  // the second search starts at 2.
  const uint32_t count = recordCount(context);
  for (uint32_t i = *position; i < count; ++i) {
    if (std::memcmp(context->pChunkManifestRecords[i].Hash, hash, OSCLTCHK_HASH_SIZE) == 0) {
      *position = i;
      // The position is not stepped past the match, so a list naming A twice lands on the same
      // record both times.
      return true;
    }
  }
  // On a miss *position keeps its old value.
  return false;
}

// Bid sampling: the top log2(sparseness) bits of a byte.
uint8_t keyChunkMask(uint64_t sparseness) {
  // Finds the smallest bits with 2^bits >= sparseness. The caller must pass a power of 2 from 1 to
  // 128, which keeps bits within 0..7 and the shift below within 1..8.
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < sparseness) ++bits;
  // Sparseness 1 gives 0xFF << 8, which is cut to 0, so each chunk passes the mask. Sparseness 4
  // gives bits = 2 and 0xFF << 6, cut to 0xC0. Sparseness 128 gives 0xFE.
  return static_cast<uint8_t>((0xFFu << (8 - bits)) & 0xFFu);
}

}  // namespace

// Checks the loaded records against the dedupe mode's size limits and then their sum against
// sectionSize. It reads the records through the published count, so both manifest loads must store
// that count before calling it. It changes neither records nor state.
ErrorNum osCltChkPrv_ValidateManifest(ClientChunkingContextType* context, uint32_t sectionSize) {
  LogContextType* log = &context->LogContext;
  // Default limits for the modes without a fixed block size. The minimum of 1 rejects empty
  // chunks.
  uint32_t minimum = 1, maximum = OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE;
  switch (context->ObjectStorageMode.DedupeMode) {
    case OSCMN_DEDUPEMODE_NONE:
    case OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE:
      break;
    case OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE:
      // Both limits become the block size, so each record, the last one included, must be exactly
      // that long. With a block size of 8192, two such records pass for a sectionSize of 16384.
      minimum = maximum = context->ObjectStorageMode.FixedBlockSizeUsed;
      break;
    default:
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Did not expect dedupe mode %d.",
                    static_cast<int>(context->ObjectStorageMode.DedupeMode));
  }
  const uint32_t count = recordCount(context);
  // The sum is 64 bits wide, so many large records can't wrap round to a value that happens to
  // equal the 32-bit sectionSize.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = context->pChunkManifestRecords[i].UncompressedSize;
    if (size > maximum)
      OSCLTCHK_FAIL(log, OSCLT_CLTERR_INVALID_CHUNK_SIZE, "Chunk size validation failed for chunk : %u. Chunk size : %u (Max : %u).",
                    i, size, maximum);
    if (size < minimum)
      OSCLTCHK_FAIL(log, OSCLT_CLTERR_INVALID_CHUNK_SIZE, "Chunk size validation failed for chunk : %u. Chunk size : %u (Min : %u).",
                    i, size, minimum);
    total += size;
  }
  // A manifest with no records gets here with a total of 0 and passes only for a sectionSize of 0.
  if (total != sectionSize)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_INVALID_SECTION_SIZE,
                  "Calculated section size (%" PRIu64 ") mismatch with given section size (%u).", total, sectionSize);
  return OSCLT_ERR_SUCCESS;
}

namespace {

// Common tail of both manifest loads: validate, keeping the records and state on failure.
ErrorNum validateLoaded(ClientChunkingContextType* context, uint32_t sectionSize, ChunkingAPICallSlot slot,
                        TimerType* timer) {
  // The caller has already published the count and moved the state on. A failure here therefore
  // leaves the transaction past its start state, and a second load is turned away by the state
  // check.
  const ErrorNum status = osCltChkPrv_ValidateManifest(context, sectionSize);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to validate loaded manifest, error %d.", status);
    return status;
  }
  // The time is added only for a load that passed validation.
  osCltChkPrv_AddTimer(context, slot, timer);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Fills the records from the caller's array of hashes and sizes, in the caller's order. Since the
// hashes are supplied, the transaction goes directly to the state that follows hashing, from which
// osCltChk_PopulateServerSectionManifestBuffer can write bid and match manifests.
ErrorNum osCltChk_LoadClientSectionManifest(ClientChunkingContextType* pChunkingContext, uint32_t sectionSize,
                                            uint32_t sectionManifestArraySize,
                                            const ClientSectionManifestRecord* pSectionManifestArray) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  // The array must be non-null even when the count is 0. The server variant differs: it accepts a
  // null location for an empty manifest.
  if (!pSectionManifestArray)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pSectionManifestArray is null.");
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_START_TRANSACTION_OPERATION);
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_LOAD_CLIENT_SECTION_MANIFEST);
  // This limit has to come before the loop, which writes one record for each array entry and has
  // no bound of its own.
  if (sectionManifestArraySize > context->MaximumChunks)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_TOO_MANY_CHUNKS_IN_SECTION,
                  "sectionManifestArraySize (%u) greater than maximum section chunks (%u).", sectionManifestArraySize,
                  context->MaximumChunks);
  for (uint32_t i = 0; i < sectionManifestArraySize; ++i) {
    ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    // Clears what an earlier use left in the slot. A stale IsNewChunk would make later steps send
    // or expect a chunk that nobody marked.
    record = ChunkManifestRecord{};
    std::memcpy(record.Hash, pSectionManifestArray[i].Hash, OSCLTCHK_HASH_SIZE);
    record.UncompressedSize = pSectionManifestArray[i].ChunkSize;
  }
  // Stored after the records are filled, with release order, so a reader of the count can't see
  // half-written records.
  context->ChunkManifestRecordCount.store(sectionManifestArraySize, std::memory_order_release);
  // Hashing counts as complete for these records. The manifest writer refuses to run unless this
  // equals the record count.
  context->ChunkHashedCount = sectionManifestArraySize;
  osCltChkPrv_SetState(context, OSCLTCHK_HASH_CHUNKS_OPERATION);
  return validateLoaded(context, sectionSize, OSCLTCHK_API_LOAD_CLIENT_SECTION_MANIFEST, &timer);
}

// Parses a manifest in wire form: each record is a hash followed by a 16-bit big-endian chunk
// size. Unlike the client load it also works out where each chunk starts in the section, which
// osCltChk_GetChunkOffsetGivenChunkHash can then report.
ErrorNum osCltChk_LoadServerSectionManifest(ClientChunkingContextType* pChunkingContext, uint32_t sectionSize,
                                            uint32_t numSectionChunks, const BufferType* manifestBuffer) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  // A null location is accepted only together with zero chunks, where the loop below reads
  // nothing.
  if (!manifestBuffer || (!manifestBuffer->pBufferLocation && numSectionChunks != 0))
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given manifestBuffer is null.");
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_START_TRANSACTION_OPERATION);
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_LOAD_SERVER_SECTION_MANIFEST);
  if (numSectionChunks > context->MaximumChunks)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_TOO_MANY_CHUNKS_IN_SECTION,
                  "numSectionChunks (%u) greater than maximum section chunks (%u).", numSectionChunks,
                  context->MaximumChunks);
  // The count comes from the peer: the records must lie within the bytes received.
  if (uint64_t{numSectionChunks} * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE > manifestBuffer->BufferSize)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Manifest buffer of %u bytes can't hold %u manifest records.",
                  manifestBuffer->BufferSize, numSectionChunks);
  const auto* in = static_cast<const uint8_t*>(manifestBuffer->pBufferLocation);
  // Running sum of the sizes seen so far. Sizes 100, 50 and 70 give the offsets 0, 100 and 150.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < numSectionChunks; ++i, in += OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE) {
    ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    record = ChunkManifestRecord{};
    std::memcpy(record.Hash, in, OSCLTCHK_HASH_SIZE);
    record.UncompressedSize = osCltChkPrv_ReadBigEndian16(in + OSCLTCHK_HASH_SIZE);
    // For a manifest that passes validation the cast loses nothing: the sizes add up to the 32-bit
    // sectionSize, and no offset exceeds that sum.
    record.ChunkOffset = static_cast<uint32_t>(offset);
    offset += record.UncompressedSize;
  }
  context->ChunkManifestRecordCount.store(numSectionChunks, std::memory_order_release);
  context->ChunkHashedCount = numSectionChunks;
  // This state admits osCltChk_PopulateClientSectionManifestBuffer and
  // osCltChk_MarkNewClientChunks, the steps that show the caller the manifest and take back the
  // chunks it lacks.
  osCltChkPrv_SetState(context, OSCLTCHK_LOAD_SERVER_MANIFEST_OPERATION);
  return validateLoaded(context, sectionSize, OSCLTCHK_API_LOAD_SERVER_SECTION_MANIFEST, &timer);
}

// Writes records into the buffer in wire form, for one of three reasons. A bid holds a sample of
// the chunks with shortened hashes and no sizes, a match holds all chunks with full hash and size,
// and an unmatched manifest holds just the chunks marked new, in the match layout.
ErrorNum osCltChk_PopulateServerSectionManifestBuffer(ClientChunkingContextType* pChunkingContext, uint32_t reason,
                                                      uint64_t sparseness, uint64_t numKeyHashBytes,
                                                      const BufferType* pManifestBuffer, uint32_t* pBytesAdded,
                                                      uint32_t* pChunkRecordsAdded) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  // A null location is allowed for a buffer of size 0. The room check in the loop then fails
  // before the first write, or no record is selected and nothing is written.
  if (!pManifestBuffer || (!pManifestBuffer->pBufferLocation && pManifestBuffer->BufferSize != 0))
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pManifestBuffer is null.");
  if (!pBytesAdded) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Bytes added is null.");
  if (!pChunkRecordsAdded) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Chunk records added is null.");
  if (sparseness == 0) OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "sparseness is zero.");
  // Sampling looks at a single byte of the hash. At 128 the mask already covers seven of its eight
  // bits.
  if (sparseness > 128)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "sparseness %" PRIu64 " is more than 128.", sparseness);
  // A power of 2 shares no bit with the number one below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused. The mask can express only such ratios.
  if ((sparseness & (sparseness - 1)) != 0)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "sparseness %" PRIu64 " is not a power of 2.", sparseness);
  // This range also bounds the memcpy from record.Hash further down, which would otherwise read
  // beyond the hash.
  if (numKeyHashBytes < 1 || numKeyHashBytes > OSCLTCHK_HASH_SIZE)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "numKeyHashBytes %" PRIu64 " out of range (1..%u).", numKeyHashBytes,
                  OSCLTCHK_HASH_SIZE);
  // Only a bid may sample chunks or shorten hashes. The other two manifests are read back as
  // fixed-size records with a full hash, so they have to carry both unreduced.
  if (reason != OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID) {
    if (reason != OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH &&
        reason != OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Did not expect %d as reason for calling %s.\n",
                    static_cast<int>(reason), __func__);
    if (sparseness != 1)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "sparseness passed as %" PRIu64 " but expected 1 when called for reason %s",
                    sparseness, reasonName(reason));
    if (numKeyHashBytes != OSCLTCHK_HASH_SIZE)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "numKeyHashBytes passed as %" PRIu64 " but expected 20 when called for reason %s", numKeyHashBytes,
                    reasonName(reason));
  }
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_POPULATE_SERVER_SECTION_MANIFEST_BUFFER);
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_HASH_CHUNKS_OPERATION, OSCLTCHK_MARK_NEW_CLIENT_CHUNKS_OPERATION);
  const uint32_t count = recordCount(context);
  // A record whose hash isn't computed yet must not be sent, so the two counters have to agree
  // before any record is read.
  if (count != context->ChunkHashedCount)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "ChunkManifestRecordCount (%u) != ChunkHashedCount (%u).", count,
                  context->ChunkHashedCount);
  const uint8_t mask = keyChunkMask(sparseness);
  // Bid records are just the hash prefix, numKeyHashBytes long. The other two layouts append the
  // two size bytes.
  const bool withSize = reason != OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID;
  const bool newOnly = reason == OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS;
  auto* out = static_cast<uint8_t*>(pManifestBuffer->pBufferLocation);
  // The outputs are set to 0 up front and get their real values only after the loop. If the buffer
  // runs out halfway, the caller reads 0 for both even though some records are already in the
  // buffer.
  uint32_t bytesAdded = 0, recordsAdded = 0;
  *pBytesAdded = 0;
  *pChunkRecordsAdded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    // The chunk is sampled when the masked top bits of its last hash byte are all 0. At sparseness
    // 4 the mask is 0xC0, so a last byte of 0x3F is sent and 0x40 is skipped. The choice depends
    // on the hash alone, so equal chunks are treated alike in each section.
    if ((record.Hash[OSCLTCHK_HASH_SIZE - 1] & mask) != 0) continue;
    if (newOnly && !record.IsNewChunk) continue;
    // A full record's room is demanded even for the shorter bid record.
    if (uint64_t{bytesAdded} + OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE > pManifestBuffer->BufferSize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Buffer overflow detected, %d bytes will be inserted into a buffer of size %d.",
                    static_cast<int>(bytesAdded + OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE),
                    static_cast<int>(pManifestBuffer->BufferSize));
    // Copies the leading bytes of the hash, while sampling tested the last one. With a shortened
    // key the bits that sampling forces to 0 are thus not spent in the key.
    std::memcpy(out + bytesAdded, record.Hash, numKeyHashBytes);
    bytesAdded += static_cast<uint32_t>(numKeyHashBytes);
    if (withSize) {
      osCltChkPrv_WriteBigEndian16(out + bytesAdded, record.UncompressedSize);
      bytesAdded += 2;
    }
    ++recordsAdded;
  }
  *pBytesAdded = bytesAdded;
  *pChunkRecordsAdded = recordsAdded;
  // A bid leaves the state alone, so the match manifest can still be written afterwards. A match
  // opens the way to osCltChk_MarkNewServerChunks, and an unmatched manifest to
  // osCltChk_LoadServerSectionChunkData.
  if (reason == OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH)
    osCltChkPrv_SetState(context, OSCLTCHK_POPULATE_MANIFEST_BUFFER_OPERATION);
  else if (newOnly)
    osCltChkPrv_SetState(context, OSCLTCHK_POPULATE_UNMATCHED_MANIFEST_BUFFER_OPERATION);
  OSCLT_LOG_DEBUG(log, "bytesAdded: %u", bytesAdded);
  OSCLT_LOG_DEBUG(log, "chunkRecordsAdded: %u", recordsAdded);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_POPULATE_SERVER_SECTION_MANIFEST_BUFFER, &timer);
  return OSCLT_ERR_SUCCESS;
}

// Takes the peer's list of chunks it lacks and sets IsNewChunk on the matching records. It can run
// several times in one transaction, with one part of the list each time. The optional flag array
// tells which records this particular call named.
ErrorNum osCltChk_MarkNewServerChunks(ClientChunkingContextType* pChunkingContext, const uint8_t* pUnmatchedManifest,
                                      uint32_t unmatchedManifestBufferSize, uint32_t unmatchedManifestRecordCount,
                                      uint32_t* pNumNewUnmatchedManifestRecordCount,
                                      uint8_t* pUnmatchedChunkFlagArray) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pUnmatchedManifest) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The unmatched manifest buffer is null.");
  // The two optional outputs go together. Comparing the negated pointers is true exactly when one
  // is null and the other isn't.
  if (!pNumNewUnmatchedManifestRecordCount != !pUnmatchedChunkFlagArray)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pNumNewUnmatchedManifestRecordCount (%p) or pUnmatchedChunkFlagArray (%p) is null.",
                  static_cast<void*>(pNumNewUnmatchedManifestRecordCount), static_cast<void*>(pUnmatchedChunkFlagArray));
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_MARK_NEW_SERVER_CHUNKS);
  // The second accepted state is the one this function sets itself, which is what permits repeated
  // calls.
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_POPULATE_MANIFEST_BUFFER_OPERATION, OSCLTCHK_MARK_NEW_CHUNKS_OPERATION);
  // Multiplied in 64 bits so that a large count from the peer can't wrap and match a small buffer.
  // The sizes must be equal, which keeps the loop's reads inside the buffer and rules out trailing
  // bytes.
  const uint64_t expected = uint64_t{unmatchedManifestRecordCount} * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE;
  if (expected != unmatchedManifestBufferSize)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "The unmatched manifest buffer size (%u) and the number of unmatched manifest records do not match (%u * %u = %" PRIu64 ").",
                  unmatchedManifestBufferSize, unmatchedManifestRecordCount,
                  OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE, expected);
  const uint32_t count = recordCount(context);
  // The flag array is indexed by section record, not by manifest entry, so the caller must provide
  // at least as many bytes as there are records.
  if (pUnmatchedChunkFlagArray) std::memset(pUnmatchedChunkFlagArray, 0, count);
  uint32_t newlyMarked = 0;
  // Starts at 0 for each call and only moves forward within it, so entries must come in record
  // order, though a later call may again name earlier chunks.
  uint32_t position = 0;
  const uint8_t* in = pUnmatchedManifest;
  for (uint32_t j = 0; j < unmatchedManifestRecordCount; ++j, in += OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE) {
    if (!findHash(context, in, &position))
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to find chunk %u (%s) in buffer.", j,
                    osCltChkPrv_HashText(in).Text);
    ChunkManifestRecord& record = context->pChunkManifestRecords[position];
    const uint16_t size = osCltChkPrv_ReadBigEndian16(in + OSCLTCHK_HASH_SIZE);
    // The same hash with a different size means the two sides don't describe the same section, so
    // the transaction stops here.
    if (size != record.UncompressedSize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                    "Internal chunk (%u) size : %u mismatch with External chunk (%u) size : %u.", position,
                    record.UncompressedSize, j, size);
    // Flags belong to this call, while IsNewChunk lasts across calls. With records A, B, C, a
    // first call naming A and a second naming A and C, the second call's flags are 1, 0, 1, but it
    // counts only C as newly marked.
    if (pUnmatchedChunkFlagArray) pUnmatchedChunkFlagArray[position] = 1;
    if (!record.IsNewChunk) {
      record.IsNewChunk = 1;
      ++newlyMarked;
    }
  }
  if (pNumNewUnmatchedManifestRecordCount) *pNumNewUnmatchedManifestRecordCount = newlyMarked;
  // Adds only records that were not marked before, so a repeated hash is not counted twice.
  // osCltChk_PopulateServerSectionChunkDataBuffer later compares this total with the number of
  // records it wrote.
  context->UnmatchedChunkCount += newlyMarked;
  osCltChkPrv_SetState(context, OSCLTCHK_MARK_NEW_CHUNKS_OPERATION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_MARK_NEW_SERVER_CHUNKS, &timer);
  return OSCLT_ERR_SUCCESS;
}

// Hands the records back to the caller as hash and size pairs, in record order, either all of them
// or just those marked new. It leaves the state unchanged, so it can be called again, for instance
// with the other setting of populateNewManifestsOnly.
ErrorNum osCltChk_PopulateClientSectionManifestBuffer(ClientChunkingContextType* pChunkingContext,
                                                      uint32_t chunkManifestArraySize,
                                                      ClientSectionManifestRecord* pChunkManifestArray,
                                                      uint32_t* pNumReturnedChunkManifests,
                                                      bool populateNewManifestsOnly) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pChunkManifestArray) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The ChunkManifestArray buffer is null.");
  if (!pNumReturnedChunkManifests) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pNumReturnedChunkManifests is null.");
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_POPULATE_CLIENT_SECTION_MANIFEST_BUFFER);
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_LOAD_SERVER_MANIFEST_OPERATION, OSCLTCHK_MARK_NEW_CHUNKS_OPERATION);
  const uint32_t count = recordCount(context);
  // Room for all records is demanded even when only new ones are wanted. This way the loop needs
  // no bound check of its own.
  if (count > chunkManifestArraySize)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_TOO_MANY_CHUNKS_IN_SECTION,
                  "chunkManifestArraySize (%u) less than number of Chunk Manifest Records (%u).", chunkManifestArraySize,
                  count);
  uint32_t returned = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    // Skipped records leave no gap, because the output index advances apart from i. If records 1
    // and 3 are new, they land in entries 0 and 1.
    if (populateNewManifestsOnly && !record.IsNewChunk) continue;
    pChunkManifestArray[returned].ChunkSize = record.UncompressedSize;
    std::memcpy(pChunkManifestArray[returned].Hash, record.Hash, OSCLTCHK_HASH_SIZE);
    ++returned;
  }
  *pNumReturnedChunkManifests = returned;
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_POPULATE_CLIENT_SECTION_MANIFEST_BUFFER, &timer);
  return OSCLT_ERR_SUCCESS;
}

// The caller's answer to a loaded server manifest: it names the chunks it doesn't have. Marked
// records are what the unmatched manifest then asks the peer for. Entries must follow the order of
// the records, as findHash searches forward only.
ErrorNum osCltChk_MarkNewClientChunks(ClientChunkingContextType* pChunkingContext, uint32_t unmatchedManifestArraySize,
                                      const ClientSectionManifestRecord* pUnmatchedManifestArray) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  // An empty list may be null. It marks nothing, yet the state still moves on, and the unmatched
  // manifest written next has no records.
  if (!pUnmatchedManifestArray && unmatchedManifestArraySize != 0)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The Unmatched Manifest Array is null.");
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_MARK_NEW_CLIENT_CHUNKS);
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_LOAD_SERVER_MANIFEST_OPERATION);
  uint32_t position = 0;
  for (uint32_t j = 0; j < unmatchedManifestArraySize; ++j) {
    const ClientSectionManifestRecord& entry = pUnmatchedManifestArray[j];
    if (!findHash(context, entry.Hash, &position))
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, "Unable to find chunk %u (%s) in buffer.", j,
                    osCltChkPrv_HashText(entry.Hash).Text);
    ChunkManifestRecord& record = context->pChunkManifestRecords[position];
    if (entry.ChunkSize != record.UncompressedSize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                    "Internal chunk (%u) size : %u mismatch with External chunk (%u) size : %u.", position,
                    record.UncompressedSize, j, entry.ChunkSize);
    record.IsNewChunk = 1;
  }
  // Assigned from the number of entries, not accumulated as in osCltChk_MarkNewServerChunks,
  // because the state set below doesn't admit a second call.
  context->UnmatchedChunkCount = unmatchedManifestArraySize;
  osCltChkPrv_SetState(context, OSCLTCHK_MARK_NEW_CLIENT_CHUNKS_OPERATION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_MARK_NEW_CLIENT_CHUNKS, &timer);
  return OSCLT_ERR_SUCCESS;
}

// Binds the caller's chunk data to the records marked new. No bytes are copied: each record gets
// an offset into the caller's buffer. That buffer must therefore stay valid until the chunk data
// has been copied out of it.
ErrorNum osCltChk_LoadClientSectionChunkData(ClientChunkingContextType* pChunkingContext,
                                             uint32_t unmatchedChunkArraySize,
                                             const ClientSectionChunkRecord* pUnmatchedChunkArray,
                                             const BufferType* pUnmatchedChunkDataBuffer) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  // With no chunks to load neither pointer is used, so both may be null.
  if (unmatchedChunkArraySize != 0) {
    if (!pUnmatchedChunkArray) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pUnmatchedChunkArray is null.");
    if (!pUnmatchedChunkDataBuffer || !pUnmatchedChunkDataBuffer->pBufferLocation)
      OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pUnmatchedChunkDataBuffer is null.");
  }
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_LOAD_CLIENT_SECTION_CHUNK_DATA);
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_MARK_NEW_CHUNKS_OPERATION);
  const uint32_t count = recordCount(context);
  if (unmatchedChunkArraySize > count)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "unmatchedChunkArraySize is %u but ChunkManifestRecordCount is only %u.",
                  unmatchedChunkArraySize, count);
  // Addresses are compared as integers, since ordering pointers that may belong to different
  // objects has no defined result in C++.
  const uintptr_t start =
      unmatchedChunkArraySize ? reinterpret_cast<uintptr_t>(pUnmatchedChunkDataBuffer->pBufferLocation) : 0;
  const uintptr_t end = unmatchedChunkArraySize ? start + pUnmatchedChunkDataBuffer->BufferSize : 0;
  uint32_t j = 0;
  // Walks records and entries in step: entry j must describe the j-th new record. Fewer entries
  // than new records stop in the loop, and surplus entries are caught after it.
  for (uint32_t i = 0; i < count; ++i) {
    ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    if (!record.IsNewChunk) continue;
    if (j >= unmatchedChunkArraySize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "Ran off the end of the unmatched Chunk Array, j is %u and unmatchedChunkArraySize is %u.", j,
                    unmatchedChunkArraySize);
    const ClientSectionChunkRecord& entry = pUnmatchedChunkArray[j];
    if (std::memcmp(record.Hash, entry.Manifest.Hash, OSCLTCHK_HASH_SIZE) != 0)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                    "Internal chunk (%u) hash code mismatch with External chunk (%u).", i, j);
    if (record.UncompressedSize != entry.DataSize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                    "Internal chunk (%u) size : %u mismatch with External chunk (%u) size : %u.", i,
                    record.UncompressedSize, j, entry.DataSize);
    if (entry.CompressionAlgorithm != OSCLTCHK_COMPRESSION_NONE)
      OSCLTCHK_FAIL(log, OSCLT_CLTERR_INVALID_COMPRESSION_ALGORITHM,
                    "Compression algorithm validation failed for chunk : %u. Expecting : %u (NO_COMPRESSION), got : %u.",
                    i, OSCLTCHK_COMPRESSION_NONE, entry.CompressionAlgorithm);
    const uintptr_t data = reinterpret_cast<uintptr_t>(entry.pData);
    // The lower bound is tested first so that data - start below can't wrap.
    if (!entry.pData || data < start)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY,
                    "Chunk data start %lx comes before chunk buffer start at %lx.", static_cast<unsigned long>(data),
                    static_cast<unsigned long>(start));
    // Written as subtractions because data + DataSize could wrap round. With start 1000, end 1500
    // and data 1400, a DataSize of 100 passes and 101 fails. The first half proves data <= end, so
    // end - data in the second half can't go negative.
    if (data - start > end - start || entry.DataSize > end - data)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY,
                    "Chunk data end %lx comes after chunk buffer end at %lx.",
                    static_cast<unsigned long>(data + entry.DataSize), static_cast<unsigned long>(end));
    record.CompressionAlgorithm = OSCLTCHK_COMPRESSION_NONE;
    // Offsets are relative to the buffer's start, so data at 1400 in a buffer at 1000 is stored as
    // 400. Readers add the offset to ByteStreamBuffer.pBufferLocation.
    record.ChunkOffset = static_cast<uint32_t>(data - start);
    // The data is uncompressed, so both sizes are equal. The copying steps go by CompressedSize
    // and treat 0 as an error, so it has to be set here.
    record.CompressedSize = record.UncompressedSize;
    ++j;
  }
  if (j != unmatchedChunkArraySize)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "Did not use all of the unmatched Chunk Array, j is %u and unmatchedChunkArraySize is %u.", j,
                  unmatchedChunkArraySize);
  // Set only once all entries have passed. The state stays where it was, and
  // osCltChk_PopulateServerSectionChunkDataBuffer wants a later one, so another step has to come
  // in between.
  context->ByteStreamBuffer = unmatchedChunkArraySize ? *pUnmatchedChunkDataBuffer : BufferType{};
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_LOAD_CLIENT_SECTION_CHUNK_DATA, &timer);
  return OSCLT_ERR_SUCCESS;
}

// Parses the peer's chunk payload: for each new record, in record order, a header and then the
// chunk's bytes. The header is the hash, a 16-bit big-endian size and one byte for the compression
// algorithm. The bytes stay in the transport buffer, and the records only note where they are.
ErrorNum osCltChk_LoadServerSectionChunkData(ClientChunkingContextType* pChunkingContext,
                                             uint32_t numUnmatchedSectionChunks,
                                             const BufferType* pTransportChunkDataBuffer,
                                             uint32_t actualChunkDataBufferSize) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pTransportChunkDataBuffer || (!pTransportChunkDataBuffer->pBufferLocation && pTransportChunkDataBuffer->BufferSize))
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pTransportChunkDataBuffer is null.");
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_LOAD_SERVER_SECTION_CHUNK_DATA);
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_POPULATE_UNMATCHED_MANIFEST_BUFFER_OPERATION);
  const uint32_t count = recordCount(context);
  if (numUnmatchedSectionChunks > count)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "numUnmatchedSectionChunks is %u but ChunkManifestRecordCount is only %u.",
                  numUnmatchedSectionChunks, count);
  const auto* payload = static_cast<const uint8_t*>(pTransportChunkDataBuffer->pBufferLocation);
  const uint64_t size = pTransportChunkDataBuffer->BufferSize;
  // A 64-bit position, so that adding a header and a chunk size from the peer can't wrap past the
  // bounds checks.
  uint64_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    if (!record.IsNewChunk) continue;
    // The whole header must lie in the buffer before any of it is read. This also stops a null
    // payload, whose size is 0.
    if (p + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE > size)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "Transport data buffer overrun detected, at chunk : %u. Transport buffer size : %u, current record spans till : %" PRIu64,
                    i, static_cast<uint32_t>(size), p + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE);
    const uint8_t* header = payload + p;
    // Chunks must arrive in the order of the new records. There is no search, so a missing or
    // swapped chunk shows up as a mismatch here.
    if (std::memcmp(header, record.Hash, OSCLTCHK_HASH_SIZE) != 0)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                    "Internal chunk (%u) hash code mismatch with External chunk.", i);
    const uint8_t algorithm = header[OSCLTCHK_HASH_SIZE + 2];
    if (algorithm != OSCLTCHK_COMPRESSION_NONE)
      OSCLTCHK_FAIL(log, OSCLT_CLTERR_INVALID_COMPRESSION_ALGORITHM,
                    "Compression algorithm validation failed for chunk : %u. Expecting : %u (NO_COMPRESSION), got : %u.",
                    i, OSCLTCHK_COMPRESSION_NONE, algorithm);
    const uint16_t dataSize = osCltChkPrv_ReadBigEndian16(header + OSCLTCHK_HASH_SIZE);
    if (dataSize != record.UncompressedSize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
                    "Internal chunk (%u) size : %u mismatch with External chunk size : %u.", i, record.UncompressedSize,
                    dataSize);
    // The size was taken from the header just read, so the chunk's own bytes need a second bounds
    // check.
    if (p + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE + dataSize > size)
      OSCLTCHK_FAIL(log, OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY,
                    "Transport data buffer overrun detected, at chunk : %u. Transport buffer size : %u, data spans till : %" PRIu64,
                    i, static_cast<uint32_t>(size), p + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE + dataSize);
    // Replaces the section offset stored by the manifest load with an offset into this buffer,
    // past the header. For chunks of 100 and 50 bytes and a header of H bytes, the offsets are H
    // and 2H + 100, and p ends at 2H + 150.
    record.ChunkOffset = static_cast<uint32_t>(p + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE);
    record.CompressionAlgorithm = OSCLTCHK_COMPRESSION_NONE;
    record.CompressedSize = dataSize;
    p += OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE + dataSize;
  }
  // Bytes left over after the last new record mean the peer sent more than was asked for.
  if (p != size)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "Did not use all of input buffer, unmatchedChunkBufferOffset is %u, input buffer size is %u.",
                  static_cast<uint32_t>(p), static_cast<uint32_t>(size));
  // The payload may sit in a larger buffer. The given capacity must cover at least the bytes
  // parsed, as it becomes the size recorded in ByteStreamBuffer below.
  if (actualChunkDataBufferSize < p)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                  "Internal chunk data buffer can't hold section uncompressed data. actualChunkDataBufferSize (%u) < pTransportChunkDataBuffer->BufferSize %u.",
                  actualChunkDataBufferSize, static_cast<uint32_t>(size));
  context->ByteStreamBuffer = numUnmatchedSectionChunks
                                  ? BufferType{actualChunkDataBufferSize, pTransportChunkDataBuffer->pBufferLocation}
                                  : BufferType{};
  osCltChkPrv_SetState(context, OSCLTCHK_LOAD_SERVER_CHUNK_DATA_OPERATION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_LOAD_SERVER_SECTION_CHUNK_DATA, &timer);
  return OSCLT_ERR_SUCCESS;
}

// Gives the caller one entry for each new chunk, with hash, sizes and a data pointer. Without
// pChunkDataBuffer the pointers lead into the transport buffer loaded before, which must then
// outlive their use. With it the chunks are packed there back to back and the pointers lead into
// that copy.
ErrorNum osCltChk_PopulateClientSectionChunkDataBuffer(ClientChunkingContextType* pChunkingContext,
                                                       uint32_t chunkArraySize, ClientSectionChunkRecord* pChunkArray,
                                                       BufferType* pChunkDataBuffer, uint32_t* pNumReturnedChunks) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pChunkArray && chunkArraySize != 0) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pChunkArray is null.");
  if (!pNumReturnedChunks) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pNumReturnedChunks is null.");
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_POPULATE_CLIENT_SECTION_CHUNK_DATA);
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_LOAD_SERVER_CHUNK_DATA_OPERATION);
  const uint32_t count = recordCount(context);
  auto* stream = static_cast<uint8_t*>(context->ByteStreamBuffer.pBufferLocation);
  auto* copy = pChunkDataBuffer ? static_cast<uint8_t*>(pChunkDataBuffer->pBufferLocation) : nullptr;
  uint64_t used = 0;
  // The caller's count is raised after each finished entry, so after a failure it tells how many
  // leading entries are complete.
  uint32_t returned = 0;
  *pNumReturnedChunks = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    if (!record.IsNewChunk) continue;
    // A size of 0 means no data was bound to this record, so its offset can't be used.
    if (record.CompressedSize == 0)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "The chunk size is 0 for chunk %u (%s). UncompressedSize=%u, CompressedSize=%u", i,
                    osCltChkPrv_HashText(record.Hash).Text, record.UncompressedSize, record.CompressedSize);
    if (returned >= chunkArraySize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "About to run off the end of the chunk array, *pNumReturnedChunks is %u, chunkArraySize is %u.",
                    returned, chunkArraySize);
    ClientSectionChunkRecord& entry = pChunkArray[returned];
    entry.Manifest.ChunkSize = record.UncompressedSize;
    std::memcpy(entry.Manifest.Hash, record.Hash, OSCLTCHK_HASH_SIZE);
    entry.CompressionAlgorithm = record.CompressionAlgorithm;
    entry.DataSize = record.CompressedSize;
    entry.pData = stream + record.ChunkOffset;
    if (pChunkDataBuffer) {
      // A descriptor with a null location is reported as lack of space as soon as there is a chunk
      // to copy.
      if (!copy || used + record.CompressedSize > pChunkDataBuffer->BufferSize)
        OSCLTCHK_FAIL(log, OSCLT_CLTERR_INSUFFICIENT_BUFFER_SPACE,
                      "Data buffer overrun detected, at chunk : %u. Buffer size : %u, data spans till : %d", i,
                      pChunkDataBuffer->BufferSize, static_cast<int>(used + record.CompressedSize));
      // The copy reads through entry.pData while it still points at the source, so the pointer may
      // be switched only after this line.
      std::memcpy(copy + used, entry.pData, record.CompressedSize);
      entry.pData = copy + used;
      used += record.CompressedSize;
    }
    *pNumReturnedChunks = ++returned;
  }
  // BufferSize is the capacity on entry and the number of bytes used on return. A caller reusing
  // the descriptor has to restore the capacity first. On failure it is left as it was.
  if (pChunkDataBuffer) pChunkDataBuffer->BufferSize = static_cast<uint32_t>(used);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_POPULATE_CLIENT_SECTION_CHUNK_DATA, &timer);
  return OSCLT_ERR_SUCCESS;
}

namespace {

// Zero can't serve as the marker, because the first header goes to offset 0. A real offset stays
// below the buffer's size and so can't reach this value.
constexpr uint64_t kNotSent = UINT64_MAX;

// The chunk bytes of a server section's chunk data: where each record's
// header went (kNotSent for records not sent), and each thread's run.
struct ChunkCopies {
  // Source bytes: each record's ChunkOffset counts from here.
  const uint8_t* Stream;
  uint8_t* Out;
  const ChunkManifestRecord* Records;
  // One entry per record, or null if the allocation failed, in which case the chunks are copied
  // straight away and this plan isn't used.
  std::unique_ptr<uint64_t[]> HeaderAt;
  // Filled by copyChunks, one per thread, so its thread limit must not exceed
  // OSCLTCHK_MAXIMUM_THREADS.
  osCltWorkRun Runs[OSCLTCHK_MAXIMUM_THREADS];
};

// Copies the chunks of records First up to First + Count. Where a chunk goes depends only on its
// own HeaderAt entry, so runs over different records write to separate places and need no locking
// or order.
void copyRun(const ChunkCopies& c, osCltWorkRun run) {
  for (uint32_t i = run.First; i < run.First + run.Count; ++i) {
    if (c.HeaderAt[i] == kNotSent) continue;
    std::memcpy(c.Out + c.HeaderAt[i] + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE,
                c.Stream + c.Records[i].ChunkOffset, c.Records[i].CompressedSize);
  }
}

// A thread per MiB or so, up to threads; one thread copies alone.
void copyChunks(ChunkCopies& c, uint32_t count, uint64_t bytes, uint32_t threads) {
  // The smallest of three limits: the allowed threads, the whole MiB to copy (at least 1) and the
  // number of records. With 8 threads, 5 MiB and 600 records there are 5 runs; with 3 records
  // there are 3; below 2 MiB there is one.
  const uint32_t runs =
      static_cast<uint32_t>(std::min<uint64_t>({threads, std::max<uint64_t>(1, bytes >> 20), std::max(count, 1u)}));
  for (uint32_t t = 0; t < runs; ++t) c.Runs[t] = osCltPrv_WorkRun(count, runs, t);
  // The lambda captures nothing and gets the plan through the void pointer. The plan lives on the
  // caller's stack, so this relies on the pool call not returning while a run is still working.
  if (runs > 1 && osCltWorkPool_Run(runs, runs, [](void* argument, uint32_t t) {
        const auto* copies = static_cast<const ChunkCopies*>(argument);
        copyRun(*copies, copies->Runs[t]);
      }, &c) == 0)
    return;
  // Reached for a single run and when the pool reports failure. It covers all records; a chunk
  // that a run had already copied is simply written again with the same bytes to the same place.
  copyRun(c, {0, count});
}

}  // namespace

// Writes the payload that osCltChk_LoadServerSectionChunkData parses: header and bytes for each
// new record, in record order. A flag array, as filled by osCltChk_MarkNewServerChunks, narrows
// this to the chunks of one call. The outputs are written only on success.
ErrorNum osCltChk_PopulateServerSectionChunkDataBuffer(ClientChunkingContextType* pChunkingContext,
                                                       const BufferType* pChunkBuffer, uint32_t* pBytesAdded,
                                                       uint32_t* pChunkRecordsAdded, uint32_t expectedRecordCount,
                                                       const uint8_t* pUnmatchedChunkFlagArray) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pChunkBuffer || !pChunkBuffer->pBufferLocation || !pBytesAdded || !pChunkRecordsAdded)
    OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pChunkBuffer is null.");
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_POPULATE_SERVER_SECTION_CHUNK_DATA);
  // The second state is the one set at the end, so the payload can be written in several calls
  // with different flag arrays.
  OSCLTCHK_CHECK_STATE(context, OSCLTCHK_COMPRESS_NEW_CHUNKS_OPERATION, OSCLTCHK_POPULATE_CHUNK_BUFFER_OPERATION);
  const uint32_t count = recordCount(context);
  if (context->UnmatchedChunkCount > count)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "UnmatchedChunkCount (%u) > ChunkManifestRecordCount (%u).",
                  context->UnmatchedChunkCount, count);
  const auto* stream = static_cast<const uint8_t*>(context->ByteStreamBuffer.pBufferLocation);
  auto* out = static_cast<uint8_t*>(pChunkBuffer->pBufferLocation);
  // Records are checked and their headers written in order; the chunks'
  // bytes, nearly all of a section, are copied afterwards on several threads
  // (in place here when there is no room for the plan).
  ChunkCopies copies{stream, out, context->pChunkManifestRecords,
                     std::unique_ptr<uint64_t[]>(new (std::nothrow) uint64_t[count]), {}};
  uint64_t bytesAdded = 0;
  uint32_t recordsAdded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkManifestRecord& record = context->pChunkManifestRecords[i];
    // The array comes uninitialised from new, so each entry has to be set before the skip below.
    // Otherwise copyRun would take leftover memory for an offset.
    if (copies.HeaderAt) copies.HeaderAt[i] = kNotSent;
    if (!record.IsNewChunk || (pUnmatchedChunkFlagArray && !pUnmatchedChunkFlagArray[i])) continue;
    if (record.CompressedSize == 0)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                    "The chunk size is 0 for chunk %u (%s). UncompressedSize=%u, CompressedSize=%u", i,
                    osCltChkPrv_HashText(record.Hash).Text, record.UncompressedSize, record.CompressedSize);
    const uint64_t recordSize = OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE + record.CompressedSize;
    // Covers the header and the chunk's bytes together. The deferred copies have no bounds check
    // and rely on this one.
    if (bytesAdded + recordSize > pChunkBuffer->BufferSize)
      OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Buffer overflow detected, inserting %lu bytes in a buffer of size %u.",
                    static_cast<unsigned long>(bytesAdded + recordSize), pChunkBuffer->BufferSize);
    uint8_t* header = out + bytesAdded;
    std::memcpy(header, record.Hash, OSCLTCHK_HASH_SIZE);
    // The size field carries the stored size, which is the number of bytes that follow the header.
    osCltChkPrv_WriteBigEndian16(header + OSCLTCHK_HASH_SIZE, record.CompressedSize);
    header[OSCLTCHK_HASH_SIZE + 2] = record.CompressionAlgorithm;
    if (copies.HeaderAt)
      copies.HeaderAt[i] = bytesAdded;
    else
      std::memcpy(header + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE, stream + record.ChunkOffset,
                  record.CompressedSize);
    bytesAdded += recordSize;
    ++recordsAdded;
  }
  // Runs only after all records have passed their checks, so a failure in the loop costs no bulk
  // copying. bytesAdded includes the headers, which is close enough for choosing the number of
  // threads.
  if (copies.HeaderAt) copyChunks(copies, count, bytesAdded, osCltChkPrv_ThreadCount(context));
  // With flags the caller's number applies, and it must equal the count of records that are both
  // new and flagged. Without flags it is the total gathered while marking. A difference means the
  // marks and the counter have drifted apart.
  const uint32_t expected = pUnmatchedChunkFlagArray ? expectedRecordCount : context->UnmatchedChunkCount;
  if (recordsAdded != expected)
    OSCLTCHK_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "recordCount (%u) > UnmatchedChunkCount (%u).", recordsAdded, expected);
  *pBytesAdded = static_cast<uint32_t>(bytesAdded);
  *pChunkRecordsAdded = recordsAdded;
  osCltChkPrv_SetState(context, OSCLTCHK_POPULATE_CHUNK_BUFFER_OPERATION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_POPULATE_SERVER_SECTION_CHUNK_DATA, &timer);
  return OSCLT_ERR_SUCCESS;
}

// Looks up a chunk's offset by hash, searching forward from the caller's position. There is no
// state check, so the result is whatever the last load stored: a section offset after the server
// manifest, or a buffer offset for new chunks once their data is loaded.
ErrorNum osCltChk_GetChunkOffsetGivenChunkHash(ClientChunkingContextType* pChunkingContext, const uint8_t* pHash,
                                               uint32_t* pSearchPos, uint8_t* pFoundIt,
                                               uint32_t* pReturnedChunkOffset) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  ClientChunkingContextType* context = pChunkingContext;
  LogContextType* log = &context->LogContext;
  OSCLTCHK_CALL(context);
  if (!pHash) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pHash is null.");
  if (!pSearchPos) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pSearchPos is null.");
  if (!pFoundIt) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pFoundIt is null.");
  if (!pReturnedChunkOffset) OSCLTCHK_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The given pReturnedChunkOffset is null.");
  TimerType timer = osCltChkPrv_CountCall(context, OSCLTCHK_API_GET_CHUNK_OFFSET_GIVEN_CHUNK_HASH);
  *pFoundIt = 0;
  // When nothing is found *pFoundIt stays 0 and *pReturnedChunkOffset is not touched, so the flag
  // must be looked at first.
  const uint32_t count = recordCount(context);
  uint32_t position = *pSearchPos;
  for (; position < count; ++position) {
    if (std::memcmp(context->pChunkManifestRecords[position].Hash, pHash, OSCLTCHK_HASH_SIZE) != 0) continue;
    *pFoundIt = 1;
    *pReturnedChunkOffset = context->pChunkManifestRecords[position].ChunkOffset;
    // Steps past the match, unlike findHash, so that repeated calls walk through duplicates. With
    // records A, B, A and a start of 0, searching for A finds record 0, then record 2, then
    // nothing, leaving the position at 1, 3 and 3.
    ++position;
    break;
  }
  *pSearchPos = position < count ? position : count;
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_GET_CHUNK_OFFSET_GIVEN_CHUNK_HASH, &timer);
  return OSCLT_ERR_SUCCESS;
}

/*
 * Serves the team data operations that the pipelines call from memory instead of a server. A
 * registry maps a team context to its ChunkStore for as long as the TeamData object lives, and the
 * osCltTeamData functions look the store up there. Sections arrive as a match followed by a store,
 * other data as raw bytes, and both append at the object's end. Chunks are kept once per hash, and
 * the object is an ordered list of references to them, from which reads, manifests and chunk
 * fetches are answered. Inject settings make chosen calls fail or answer wrongly.
 */
#include "FakeTeamData.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/Lzo.h"
#include "mod_lib/Threads.h"
#include "mod_lib/Timers.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace fake {
namespace {

// A record is handled below as the chunk's hash followed by its uncompressed size in two
// big-endian bytes.
constexpr uint32_t kManifestRecord = OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE;
// The header is handled below as the hash, two big-endian bytes for the size of the data that
// follows, and one byte for the compression algorithm at OSCLTCHK_HASH_SIZE + 2.
constexpr uint32_t kChunkHeader = OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE;
// Raw byte writes are kept as chunks of at most this size.
constexpr uint32_t kRawPiece = 8192;

// Throws if the digest fails, so a caller never gets a half-filled hash.
Hash sha1(const uint8_t* data, size_t size) {
  Hash hash{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, hash.data(), &length, EVP_sha1(), nullptr) != 1) throw std::runtime_error("sha1");
  return hash;
}

// Copies a full hash from p, so the caller must know that many bytes are there.
Hash hashAt(const uint8_t* p) {
  Hash hash;
  std::memcpy(hash.data(), p, hash.size());
  return hash;
}

// High byte first: 0x20 0x00 reads as 8192.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The inverse of be16. Callers narrow their sizes to 16 bits, so a chunk has to stay below 65536
// bytes to be described correctly.
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

std::mutex registryMutex;
// Neither pointer is owned. TeamData adds and removes the entries, and registryMutex guards each
// access.
std::map<const ClientTeamingDataContextType*, ChunkStore*> registry;

// Gives null for a context that is not registered, null included, which the operations turn into
// an internal error. The lock ends on return, so the TeamData must outlive any call that uses the
// store.
ChunkStore* storeOf(const ClientTeamingDataContextType* context) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto found = registry.find(context);
  return found == registry.end() ? nullptr : found->second;
}

uint64_t elapsed(TimerType* timer) {
  osCltTim_StopTimer(timer);
  return osCltTim_GetElapsedTimeInMicroseconds(timer);
}

}  // namespace

// Copies chunk data into the current slab and returns its lasting address. Slabs are separate
// allocations, so growing the list moves no data and earlier addresses stay valid. A chunk must
// not be larger than kSlab, and callers hold mutex_.
const uint8_t* ChunkStore::put(const uint8_t* data, uint32_t size) {
  // Without KeepData a chunk is known by hash and size only, with a null data pointer. This is why
  // the reading methods check KeepData first.
  if (!KeepData) return nullptr;
  // A chunk never spans two slabs. If it does not fit, the rest of the current slab stays unused.
  if (slabUsed_ + size > kSlab) {
    slabs_.emplace_back(new uint8_t[kSlab]);
    slabUsed_ = 0;
  }
  uint8_t* at = slabs_.back().get() + slabUsed_;
  std::memcpy(at, data, size);
  slabUsed_ += size;
  return at;
}

// Takes no lock: the methods that call it already hold mutex_.
const ChunkStore::Stored* ChunkStore::find(const Hash& hash) const {
  auto found = chunks_.find(hash);
  return found == chunks_.end() ? nullptr : &found->second;
}

// The object has no gaps, so the end of its last chunk is its size: offset 8192 and size 1808 give
// 10000. It does not lock, because callers already hold mutex_ and a std::mutex must not be locked
// twice by one thread.
uint64_t ChunkStore::objectEnd() const { return object_.empty() ? 0 : object_.back().Offset + object_.back().Size; }

uint64_t ChunkStore::objectSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return objectEnd();
}

// Rebuilds the object by joining its chunks in order, a repeated chunk once for each reference.
// Without KeepData the result is empty, whatever objectSize() says.
Bytes ChunkStore::objectBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Bytes out;
  if (!KeepData) return out;
  out.reserve(objectEnd());
  for (const ObjectChunk& chunk : object_) {
    const Stored& data = chunks_.at(chunk.ChunkHash);
    out.insert(out.end(), data.Data, data.Data + data.Size);
  }
  return out;
}

// Returns a copy made under the lock, so a test sees one consistent state even while a pipeline is
// running.
Counters ChunkStore::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

// Ids of the sections stored successfully, in the order they were stored.
std::vector<uint8_t> ChunkStore::sectionIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_;
}

// Repeated content counts once, so this can be lower than the number of chunks that make up the
// object.
size_t ChunkStore::uniqueChunks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.size();
}

// First half of a section write. It has the chunker write the section's manifest, picks out the
// records whose chunks the store does not have, and marks those in the chunking context for the
// store() that must follow. The object itself does not change here.
ErrorNum ChunkStore::match(ClientChunkingContextType* chunking, uint8_t id, uint64_t offset, uint32_t size,
                           BufferType* manifest, uint32_t* sectionChunks, uint32_t* unmatched) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the comparison, so injected call numbers start at 1 and a setting of 0 does not
  // hit the first call.
  ++counters_.MatchCalls;
  if (Inject.FailMatchAtCall == counters_.MatchCalls) return Inject.MatchStatus;
  if (matched_) return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;  // the last match was never stored
  // Sections only append: the offset has to be the current end of the object.
  if (offset != objectEnd()) return OSCLT_ERR_SPARSE_WRITE_NOT_SUPPORTED;
  uint32_t bytes = 0, records = 0;
  ErrorNum status = osCltChk_PopulateServerSectionManifestBuffer(
      chunking, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1, OSCLTCHK_HASH_SIZE, manifest, &bytes, &records);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The manifest must consist of whole records, because the loop below steps through it by record
  // size.
  if (bytes != uint64_t{records} * kManifestRecord) return OSCLT_ERR_INTERNAL_ERROR;
  const auto* in = static_cast<const uint8_t*>(manifest->pBufferLocation);
  uint64_t total = 0;
  Bytes lacking;
  std::vector<Hash> listed;
  for (uint32_t i = 0; i < records; ++i, in += kManifestRecord) {
    const Hash hash = hashAt(in);
    total += be16(in + OSCLTCHK_HASH_SIZE);
    // A chunk is asked for only if it is neither stored nor already listed for this section. With
    // an empty store, a section of chunks A, B, A has three records but two unmatched chunks.
    if (find(hash) || std::find(listed.begin(), listed.end(), hash) != listed.end()) continue;
    listed.push_back(hash);
    lacking.insert(lacking.end(), in, in + kManifestRecord);
  }
  // The chunk sizes have to add up to the section size the caller stated.
  if (total != size) return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
  counters_.ChunksOffered += records;
  // An empty vector may return a null pointer, so the marking call gets the address of this byte
  // when nothing is lacking.
  uint8_t none = 0;
  status = osCltChk_MarkNewServerChunks(chunking, lacking.empty() ? &none : lacking.data(),
                                        static_cast<uint32_t>(lacking.size()), static_cast<uint32_t>(listed.size()),
                                        nullptr, nullptr);
  if (status != OSCLT_ERR_SUCCESS) return status;
  *sectionChunks = records;
  *unmatched = static_cast<uint32_t>(listed.size());
  // Set only after everything worked, so a failed match leaves nothing pending and can be tried
  // again.
  matched_ = true;
  matchedId_ = id;
  return OSCLT_ERR_SUCCESS;
}

// Second half of a section write. It takes the chunks marked by match(), packed as they would
// travel, checks and keeps each one, and then appends the whole section to the object from the
// chunking context's records.
ErrorNum ChunkStore::store(ClientChunkingContextType* chunking, uint8_t id, uint64_t offset, uint32_t size,
                           BufferType* chunkData, uint8_t* stored, uint8_t* lastId) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.StoreCalls;
  // Needs a pending match with the same id, at an offset that is still the object's end.
  if (!matched_ || matchedId_ != id || offset != objectEnd()) return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
  // Cleared before the work starts, so after a failed store the section has to be matched again.
  matched_ = false;
  ErrorNum status = osCltChk_CompressNewChunks(chunking, 4, Compress);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint32_t bytes = 0, records = 0;
  status = osCltChk_PopulateServerSectionChunkDataBuffer(chunking, chunkData, &bytes, &records, 0, nullptr);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Every chunk that travelled must be whole and hash to its name.
  const auto* in = static_cast<const uint8_t*>(chunkData->pBufferLocation);
  // 64 bits wide, so the sums in the bounds checks cannot wrap around.
  uint64_t p = 0;
  for (uint32_t i = 0; i < records; ++i) {
    // The header must lie inside the payload before its fields are read; the same check follows
    // for the data once its size is known.
    if (p + kChunkHeader > bytes) return OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY;
    const uint8_t* header = in + p;
    const uint16_t dataSize = be16(header + OSCLTCHK_HASH_SIZE);
    const uint8_t algorithm = header[OSCLTCHK_HASH_SIZE + 2];
    if (p + kChunkHeader + dataSize > bytes) return OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY;
    const uint8_t* data = header + kChunkHeader;
    uint32_t size = dataSize;
    if (algorithm == OSCLTCHK_COMPRESSION_LZO1X_1) {
      plain_.resize(OSCLTCHK_MAX_CHUNK_SIZE);
      // Goes in as the room available and comes back as the decompressed length.
      size = static_cast<uint32_t>(plain_.size());
      if (osCltLzo_Decompress(nullptr, data, dataSize, plain_.data(), &size) != OSCLT_ERR_SUCCESS)
        return OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY;
      data = plain_.data();
      ++counters_.CompressedChunks;
    } else if (algorithm != OSCLTCHK_COMPRESSION_NONE) {
      return OSCLT_CLTERR_INVALID_COMPRESSION_ALGORITHM;
    }
    const Hash hash = hashAt(header);
    // The hash names the uncompressed bytes, so the check comes after decompression. It is skipped
    // when data is not kept.
    if (KeepData && sha1(data, size) != hash) return OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY;
    // A chunk that is already stored keeps its first copy.
    if (!find(hash)) chunks_.emplace(hash, Stored{put(data, size), size});
    ++counters_.ChunksStored;
    p += kChunkHeader + dataSize;
  }
  // Bytes left over after the last record mean the payload and its record count disagree.
  if (p != bytes) return OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY;
  // The section: every record, now known to the store.
  const uint32_t count = chunking->ChunkManifestRecordCount.load();
  uint64_t at = offset;
  // The section is collected here first, so a failed check below leaves the object's list
  // unchanged. Chunks accepted above stay in the store even then.
  std::vector<ObjectChunk> section;
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkManifestRecord& record = chunking->pChunkManifestRecords[i];
    const Hash hash = hashAt(record.Hash);
    // A record's chunk must have travelled just now or have been stored earlier.
    if (!find(hash)) return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
    section.push_back({at, record.UncompressedSize, hash});
    at += record.UncompressedSize;
  }
  if (at - offset != size) return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
  object_.insert(object_.end(), section.begin(), section.end());
  // The true id is recorded here. The injections below change only what the caller is told; a
  // wrong last id is id + 1 cut to eight bits, so 255 comes back as 0.
  ids_.push_back(id);
  *stored = Inject.StoreSectionsStoredAtCall == counters_.StoreCalls ? Inject.SectionsStored : 1;
  *lastId = Inject.WrongLastIdAtCall == counters_.StoreCalls ? static_cast<uint8_t>(id + 1) : id;
  return OSCLT_ERR_SUCCESS;
}

// Appends raw bytes by cutting them into pieces and keeping each as a chunk under its own hash. A
// write of 20000 bytes becomes pieces of 8192, 8192 and 3616. A size of 0 adds nothing and
// succeeds.
ErrorNum ChunkStore::writeBytes(uint64_t offset, const uint8_t* bytes, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.WriteBytesCalls;
  if (Inject.FailWriteBytesAtCall == counters_.WriteBytesCalls) return Inject.WriteBytesStatus;
  if (offset != objectEnd()) return OSCLT_ERR_SPARSE_WRITE_NOT_SUPPORTED;
  for (uint32_t done = 0; done < size;) {
    const uint32_t piece = std::min(kRawPiece, size - done);
    const Hash hash = sha1(bytes + done, piece);
    if (!find(hash)) chunks_.emplace(hash, Stored{put(bytes + done, piece), piece});
    // Each piece gets its own entry even when its content is already stored, so the object stays
    // complete and without gaps.
    object_.push_back({offset + done, piece, hash});
    done += piece;
  }
  return OSCLT_ERR_SUCCESS;
}

// Copies up to wanted bytes from the offset, across chunk borders, and reports how many it copied.
// Partial means that the object ended before the request did.
ErrorNum ChunkStore::readBytes(uint64_t offset, uint8_t* out, uint32_t wanted, uint32_t* got, bool* partial) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.ReadBytesCalls;
  // The injected short read drops one byte, so 100 becomes 99. A request for a single byte stays
  // as it is.
  if (Inject.ShortReadAtCall == counters_.ReadBytesCalls && wanted > 1) --wanted;
  if (!KeepData) return OSCLT_ERR_INTERNAL_ERROR;
  const uint64_t end = objectEnd();
  // Covers the empty object too, whose end is 0, so at least one chunk exists below this line.
  if (offset >= end) return OSCLT_ERR_PAST_EXTENT;
  const uint64_t last = std::min<uint64_t>(end, offset + wanted);
  // Finds the first chunk that starts after the offset; the step back then lands on the one
  // containing it. With chunks at 0, 8192 and 16384, offset 10000 finds 16384 and steps back to
  // 8192. The first chunk starts at 0, so there is always one to step back to.
  auto chunk = std::upper_bound(object_.begin(), object_.end(), offset,
                                [](uint64_t value, const ObjectChunk& c) { return value < c.Offset; });
  --chunk;
  uint64_t at = offset;
  while (at < last) {
    const Stored& data = chunks_.at(chunk->ChunkHash);
    // Only the first chunk can be entered in its middle. In the example above this is 1808, which
    // leaves 6384 bytes to take from a chunk of 8192; later chunks start at 0.
    const uint64_t from = at - chunk->Offset;
    const uint64_t take = std::min<uint64_t>(chunk->Size - from, last - at);
    std::memcpy(out + (at - offset), data.Data + from, take);
    at += take;
    ++chunk;
  }
  *got = static_cast<uint32_t>(last - offset);
  *partial = last < offset + wanted;
  // Makes the injected short read arrive unannounced: fewer bytes than asked for, but no partial
  // flag.
  if (Inject.ShortReadAtCall == counters_.ReadBytesCalls) *partial = false;
  return OSCLT_ERR_SUCCESS;
}

// Describes the object's chunks from an offset on and loads that manifest into the chunking
// context. It adds whole chunks while they fit both the wanted size and the manifest buffer.
// Partial is set only if the object ended before the wanted size was reached, not if a chunk
// simply did not fit.
ErrorNum ChunkStore::getManifest(ClientChunkingContextType* chunking, uint64_t offset, uint32_t wanted,
                                 BufferType* manifest, uint32_t* actualSize, uint32_t* chunks, bool* partial) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.GetManifestCalls;
  if (offset >= objectEnd()) return OSCLT_ERR_PAST_EXTENT;
  // Finds the first chunk starting at or after the offset. It must start exactly there, because a
  // manifest cannot describe part of a chunk.
  auto first = std::lower_bound(object_.begin(), object_.end(), offset,
                                [](const ObjectChunk& c, uint64_t value) { return c.Offset < value; });
  if (first == object_.end() || first->Offset != offset) return OSCLT_ERR_INTERNAL_ERROR;  // not a chunk boundary
  auto* out = static_cast<uint8_t*>(manifest->pBufferLocation);
  uint32_t size = 0, count = 0;
  for (auto chunk = first; chunk != object_.end(); ++chunk) {
    // The first chunk is taken even if it is larger than wanted, so the caller always moves on.
    // With 10000 wanted and chunks of 8192, one chunk is returned.
    if (count > 0 && uint64_t{size} + chunk->Size > wanted) break;
    // Stops before a record that would run past the end of the manifest buffer.
    if (uint64_t{count + 1} * kManifestRecord > manifest->BufferSize) break;
    std::memcpy(out + count * kManifestRecord, chunk->ChunkHash.data(), OSCLTCHK_HASH_SIZE);
    putBe16(out + count * kManifestRecord + OSCLTCHK_HASH_SIZE, static_cast<uint16_t>(chunk->Size));
    size += chunk->Size;
    ++count;
  }
  const BufferType loaded{count * kManifestRecord, manifest->pBufferLocation};
  const ErrorNum status = osCltChk_LoadServerSectionManifest(chunking, size, count, &loaded);
  if (status != OSCLT_ERR_SUCCESS) return status;
  *actualSize = size;
  *chunks = count;
  *partial = offset + size == objectEnd() && size < wanted;
  return OSCLT_ERR_SUCCESS;
}

// Delivers chunks the client lacks. The wanted records are marked in the chunking context, the
// chunker lists the marked chunks in the manifest buffer, and each listed chunk is copied behind a
// header into the data buffer, which is then loaded back into the same context.
ErrorNum ChunkStore::getChunks(ClientChunkingContextType* chunking, uint32_t wantedCount,
                               const ClientSectionManifestRecord* wanted, BufferType* manifest, BufferType* chunkData) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.GetChunksCalls;
  // Without kept data the stored pointers are null and there is nothing to copy.
  if (!KeepData) return OSCLT_ERR_INTERNAL_ERROR;
  ErrorNum status = osCltChk_MarkNewClientChunks(chunking, wantedCount, wanted);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint32_t bytes = 0, records = 0;
  status = osCltChk_PopulateServerSectionManifestBuffer(chunking,
                                                        OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS,
                                                        1, OSCLTCHK_HASH_SIZE, manifest, &bytes, &records);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const auto* in = static_cast<const uint8_t*>(manifest->pBufferLocation);
  auto* out = static_cast<uint8_t*>(chunkData->pBufferLocation);
  uint64_t used = 0;
  counters_.ChunksFetched += records;
  for (uint32_t i = 0; i < records; ++i, in += kManifestRecord) {
    const Stored* data = find(hashAt(in));
    // The client asked for a chunk that was never stored here.
    if (!data) return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
    // Checked before anything of this record is written, so the buffer is never overrun.
    if (used + kChunkHeader + data->Size > chunkData->BufferSize) return OSCLT_CLTERR_INSUFFICIENT_BUFFER_SPACE;
    std::memcpy(out + used, in, OSCLTCHK_HASH_SIZE);
    putBe16(out + used + OSCLTCHK_HASH_SIZE, static_cast<uint16_t>(data->Size));
    // Chunks go out uncompressed whatever the Compress setting says, as the store keeps them in
    // plain form.
    out[used + OSCLTCHK_HASH_SIZE + 2] = OSCLTCHK_COMPRESSION_NONE;
    std::memcpy(out + used + kChunkHeader, data->Data, data->Size);
    used += kChunkHeader + data->Size;
  }
  const BufferType payload{static_cast<uint32_t>(used), chunkData->pBufferLocation};
  return osCltChk_LoadServerSectionChunkData(chunking, records, &payload, chunkData->BufferSize);
}

// Builds a team context without any server session behind it. The log context is copied first
// because the mutex is set up with it, and the context enters the registry last, when it is ready
// for lookups.
TeamData::TeamData(LogContextType* log) : context_(std::make_unique<ClientTeamingDataContextType>()) {
  ClientTeamingDataContextType& context = *context_;
  context.pParentLogContext = log;
  osCltTbl_CopyTubeLogContext(&context.LogContext, log);
  osCltTbl_SetTubeLogSessionInfo(&context.LogContext, OSCLT_LOG_MODULE_TMD, "TMD");
  osCltThr_InitMutex(&context.LogContext, &context.DataContextMutex);
  osCltStats_InitStats(log, &context.pStatistics);
  context.StorageMode = {OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  std::lock_guard<std::mutex> lock(registryMutex);
  registry[context_.get()] = &store_;
}

// Leaves the registry first, so that a later lookup gets null and not a store about to go. The
// inner block frees the registry lock before the rest is released, with the log context last since
// destroying the mutex uses it.
TeamData::~TeamData() {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(context_.get());
  }
  osCltStats_FreeStats(&context_->pStatistics);
  osCltThr_DestroyMutex(&context_->LogContext, &context_->DataContextMutex);
  osCltTbl_CleanTubeLogContext(&context_->LogContext);
}

}  // namespace fake

// ---------------------------------------------------------------------------
// The team data operations the pipelines call, served by the context's store.

using fake::storeOf;

// Checks the arguments, then lets the context's store do the match. The transaction id and offset
// pass through unchanged, so the store can hold the caller to the right order.
ErrorNum osCltTeamData_ObjectMatchSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          BufferType* pTransportManifestBuffer,
                                          PreviousOperationDetailsType* pPreviousOperationDetails,
                                          uint32_t* pNumSectionChunks, uint32_t* pNumUnmatchedChunks,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pChunkingContext || !pTransportManifestBuffer || !pPreviousOperationDetails ||
      !pNumSectionChunks || !pNumUnmatchedChunks || !pStatistics)
    return OSCLT_ERR_INTERNAL_ERROR;
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = store->match(pChunkingContext, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes,
                                       pTransportManifestBuffer, pNumSectionChunks, pNumUnmatchedChunks);
  // Cleared whether or not the match succeeded.
  pPreviousOperationDetails->doNotBidSmallWriteAfterClone = false;
  // Failed calls count as well, but only successful ones add to the total time. The other timed
  // operations below do the same.
  pStatistics->MatchSectionManifestCallCount += 1;
  if (status == OSCLT_ERR_SUCCESS) pStatistics->TotalMatchSectionManifestTime += fake::elapsed(&timer);
  return status;
}

// The two chunk counts are ignored: the store takes its numbers from the chunking context and the
// packed payload.
ErrorNum osCltTeamData_ObjectStoreSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          uint32_t /*numSectionChunks*/, uint32_t /*numUnmatchedChunksInSection*/,
                                          BufferType* pTransportChunkDataBuffer, uint8_t* pNumberOfSectionsStored,
                                          uint8_t* pLastCompletedSectionTransactionId,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pChunkingContext || !pTransportChunkDataBuffer || !pNumberOfSectionsStored ||
      !pLastCompletedSectionTransactionId || !pStatistics)
    return OSCLT_ERR_INTERNAL_ERROR;
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status =
      store->store(pChunkingContext, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes,
                   pTransportChunkDataBuffer, pNumberOfSectionsStored, pLastCompletedSectionTransactionId);
  pStatistics->StoreSectionCallCount += 1;
  if (status == OSCLT_ERR_SUCCESS) pStatistics->TotalStoreSectionTime += fake::elapsed(&timer);
  return status;
}

// Passes the payload on as a raw append. A payload size larger than its containing buffer is
// refused before the store is touched.
ErrorNum osCltTeamData_ObjectWriteBytes(ClientTeamingDataContextType* context,
                                        const CredentialsType* pClientCredentials, uint64_t offsetBytes,
                                        BufferType* pDataPayload, uint32_t containingBufferSize) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pDataPayload || !pDataPayload->pBufferLocation ||
      pDataPayload->BufferSize > containingBufferSize)
    return OSCLT_ERR_INTERNAL_ERROR;
  return store->writeBytes(offsetBytes, static_cast<const uint8_t*>(pDataPayload->pBufferLocation),
                           pDataPayload->BufferSize);
}

// BufferSize is the wanted length on entry and the length read on return.
ErrorNum osCltTeamData_ObjectReadBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint64_t offsetBytes, bool* pPartialData, BufferType* pDataPayload,
                                       uint32_t containingBufferSize, uint64_t* pRegionTime) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pPartialData || !pDataPayload || !pDataPayload->pBufferLocation ||
      !pRegionTime || pDataPayload->BufferSize > containingBufferSize)
    return OSCLT_ERR_INTERNAL_ERROR;
  uint32_t got = 0;
  const ErrorNum status = store->readBytes(offsetBytes, static_cast<uint8_t*>(pDataPayload->pBufferLocation),
                                           pDataPayload->BufferSize, &got, pPartialData);
  // Updated only on success, so after a failure the caller still has the size it asked for.
  if (status == OSCLT_ERR_SUCCESS) pDataPayload->BufferSize = got;
  return status;
}

// Records the request in Clones for the test to inspect and reports success without copying data
// or moving the object's end. Unless a stop has been set up, the whole child extent counts as
// cloned.
ErrorNum osCltTeamData_ObjectCloneExtent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, uint32_t cloneExtentCacheSize,
                                         uint32_t numParentObjectKeyExtentRecords,
                                         const ObjectKeyExtent* pParentObjectKeyExtents,
                                         const ObjectExtent* pChildObjectExtent, bool* pParentPartialData,
                                         bool* pParentPastExtent, bool* pParentNotOpen, uint64_t* pBytesCloned,
                                         ObjectKeyExtent* pBadParentObjectKeyExtent) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pParentObjectKeyExtents || !pChildObjectExtent || !pParentPartialData ||
      !pParentPastExtent || !pParentNotOpen || !pBytesCloned || !pBadParentObjectKeyExtent ||
      numParentObjectKeyExtentRecords == 0 || numParentObjectKeyExtentRecords > cloneExtentCacheSize)
    return OSCLT_ERR_INTERNAL_ERROR;
  store->Clones.push_back({std::vector<ObjectKeyExtent>(pParentObjectKeyExtents,
                                                        pParentObjectKeyExtents + numParentObjectKeyExtentRecords),
                           *pChildObjectExtent});
  *pParentPartialData = *pParentPastExtent = *pParentNotOpen = false;
  *pBytesCloned = pChildObjectExtent->Size;
  // A stop set by the test makes this clone end early, at no more than the child's size, with a
  // parent reported as not open.
  if (store->CloneStopsAfter) {
    *pBytesCloned = std::min(*store->CloneStopsAfter, pChildObjectExtent->Size);
    // The stop works once; the next clone runs to its end unless the test sets it again.
    store->CloneStopsAfter.reset();
    *pParentNotOpen = true;
    uint64_t at = 0;
    uint32_t i = 0;
    // Walks the parents to the one in which cloning stopped. With sizes 100, 200 and 300 and 150
    // bytes cloned, the first is passed and the second is reported. A stop at exactly 100 also
    // reports the second. The bound on i keeps the result at the last record at most.
    while (i + 1 < numParentObjectKeyExtentRecords && at + pParentObjectKeyExtents[i].ObjectExtent.Size <= *pBytesCloned)
      at += pParentObjectKeyExtents[i++].ObjectExtent.Size;
    *pBadParentObjectKeyExtent = pParentObjectKeyExtents[i];
  }
  return OSCLT_ERR_SUCCESS;
}

// The transaction id and the alignment flag are ignored, since the store's manifests end on a
// chunk boundary in any case.
ErrorNum osCltTeamData_ObjectGetSectionManifest(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials,
                                                ClientChunkingContextType* pChunkingContext,
                                                uint8_t /*sectionTransactionId*/, uint64_t sectionOffsetBytes,
                                                uint32_t sectionSizeBytes, bool /*alignSectionEndToChunkBoundary*/,
                                                uint32_t* pActualSectionSize, uint32_t* pNumSectionChunks,
                                                bool* pPartialData, BufferType* pTransportManifestBuffer,
                                                LowBWWritePipelineStatisticsType* pStatistics) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pChunkingContext || !pActualSectionSize || !pNumSectionChunks ||
      !pPartialData || !pTransportManifestBuffer || !pStatistics)
    return OSCLT_ERR_INTERNAL_ERROR;
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status =
      store->getManifest(pChunkingContext, sectionOffsetBytes, sectionSizeBytes, pTransportManifestBuffer,
                         pActualSectionSize, pNumSectionChunks, pPartialData);
  pStatistics->GetSectionManifestCallCount += 1;
  if (status == OSCLT_ERR_SUCCESS) pStatistics->TotalGetSectionManifestTime += fake::elapsed(&timer);
  return status;
}

// The section's id, offset and size are ignored: the array of unmatched records alone decides
// which chunks are fetched, and the store finds them by hash.
ErrorNum osCltTeamData_ObjectGetSectionChunks(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    ClientChunkingContextType* pChunkingContext, uint8_t /*sectionTransactionId*/, uint64_t /*sectionOffsetBytes*/,
    uint32_t /*sectionSizeBytes*/, uint32_t unmatchedManifestArraySize,
    const ClientSectionManifestRecord* pUnmatchedManifestArray, BufferType* pTransportManifestBuffer,
    BufferType* pTransportChunkDataBuffer, LowBWWritePipelineStatisticsType* pStatistics) {
  fake::ChunkStore* store = storeOf(context);
  if (!store || !pClientCredentials || !pChunkingContext || !pUnmatchedManifestArray || !pTransportManifestBuffer ||
      !pTransportChunkDataBuffer || !pStatistics)
    return OSCLT_ERR_INTERNAL_ERROR;
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = store->getChunks(pChunkingContext, unmatchedManifestArraySize, pUnmatchedManifestArray,
                                           pTransportManifestBuffer, pTransportChunkDataBuffer);
  pStatistics->GetSectionChunksCallCount += 1;
  if (status == OSCLT_ERR_SUCCESS) pStatistics->TotalGetSectionChunksTime += fake::elapsed(&timer);
  return status;
}

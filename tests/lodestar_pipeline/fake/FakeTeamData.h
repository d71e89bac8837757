// An in-process stand-in for the team data layer: an in-memory SHA-1 chunk
// store behind the section, byte and section-read operations that the
// pipelines call. Pipeline unit tests link it in place of the real layer; it
// answers like a strict server (append only, hashes checked, ids checked)
// and lets a test inject faults.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/SessionLog.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/DataTransport.h"

namespace fake {

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 20>;

// One stored chunk of the object, in object order.
struct ObjectChunk {
  uint64_t Offset;
  uint32_t Size;
  Hash ChunkHash;  // all zero for bytes written raw
};

// SHA-1 values are evenly spread: their first bytes index well.
struct HashIndex {
  size_t operator()(const Hash& hash) const {
    size_t value;
    std::memcpy(&value, hash.data(), sizeof value);
    return value;
  }
};

struct Counters {
  uint64_t MatchCalls = 0;
  uint64_t StoreCalls = 0;
  uint64_t ChunksOffered = 0;  // manifest records received
  uint64_t ChunksStored = 0;   // new chunks whose data arrived
  uint64_t CompressedChunks = 0;
  uint64_t WriteBytesCalls = 0;
  uint64_t ReadBytesCalls = 0;
  uint64_t GetManifestCalls = 0;
  uint64_t GetChunksCalls = 0;
  uint64_t ChunksFetched = 0;  // chunk records sent by getChunks
};

// Faults a test sets before the call it means (calls count from 1).
struct Faults {
  uint64_t FailMatchAtCall = 0;  // 0: never
  ErrorNum MatchStatus = OSCLT_ERR_INTERNAL_ERROR_ON_SERVER;
  uint64_t StoreSectionsStoredAtCall = 0;  // 0: never
  uint8_t SectionsStored = 1;              // reported at that call
  uint64_t WrongLastIdAtCall = 0;          // 0: never
  uint64_t FailWriteBytesAtCall = 0;       // 0: never
  ErrorNum WriteBytesStatus = OSCLT_ERR_INTERNAL_ERROR_ON_SERVER;
  uint64_t ShortReadAtCall = 0;  // 0: never; that read answers one byte short, without the partial flag
};

class ChunkStore {
 public:
  // Compress new chunks before they travel (the old protocol's way).
  bool Compress = false;
  // Keep and check the bytes of stored chunks. A benchmark, which measures the
  // client and not the server, may keep only the chunks' names; reads then fail.
  bool KeepData = true;
  Faults Inject;

  // Clone requests as they arrived: parent extents and the child extent.
  struct CloneRequest {
    std::vector<ObjectKeyExtent> Parents;
    ObjectExtent Child;
  };
  std::vector<CloneRequest> Clones;
  // Unset: every clone request clones all its bytes. Set: the next one stops
  // after this many bytes at a parent not open, which it names.
  std::optional<uint64_t> CloneStopsAfter;

  // The object as a reader would see it.
  Bytes objectBytes() const;
  uint64_t objectSize() const;
  Counters counters() const;
  std::vector<uint8_t> sectionIds() const;  // ids of stored sections, in order
  size_t uniqueChunks() const;

  // Server side of each exchange (called by the stand-in operations).
  ErrorNum match(ClientChunkingContextType* chunking, uint8_t id, uint64_t offset, uint32_t size, BufferType* manifest,
                 uint32_t* sectionChunks, uint32_t* unmatched);
  ErrorNum store(ClientChunkingContextType* chunking, uint8_t id, uint64_t offset, uint32_t size, BufferType* chunkData,
                 uint8_t* stored, uint8_t* lastId);
  ErrorNum writeBytes(uint64_t offset, const uint8_t* bytes, uint32_t size);
  ErrorNum readBytes(uint64_t offset, uint8_t* out, uint32_t wanted, uint32_t* got, bool* partial);
  ErrorNum getManifest(ClientChunkingContextType* chunking, uint64_t offset, uint32_t wanted, BufferType* manifest,
                       uint32_t* actualSize, uint32_t* chunks, bool* partial);
  ErrorNum getChunks(ClientChunkingContextType* chunking, uint32_t wantedCount,
                     const ClientSectionManifestRecord* wanted, BufferType* manifest, BufferType* chunkData);

 private:
  // Chunk bytes live in large slabs, so that a long stream costs few allocations.
  struct Stored {
    const uint8_t* Data;
    uint32_t Size;
  };
  static constexpr size_t kSlab = 32u << 20;
  const uint8_t* put(const uint8_t* data, uint32_t size);
  const Stored* find(const Hash& hash) const;

  mutable std::mutex mutex_;
  std::unordered_map<Hash, Stored, HashIndex> chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> slabs_;
  size_t slabUsed_ = kSlab;
  std::vector<ObjectChunk> object_;  // in offset order, contiguous
  std::vector<uint8_t> ids_;
  Counters counters_;
  Bytes plain_;           // decompression scratch
  bool matched_ = false;  // a match waits for its store
  uint8_t matchedId_ = 0;
  uint64_t objectEnd() const;
};

// A team data context served by a chunk store; the context's log, mutex and
// statistics are real.
class TeamData {
 public:
  explicit TeamData(LogContextType* log);
  ~TeamData();
  TeamData(const TeamData&) = delete;
  TeamData& operator=(const TeamData&) = delete;

  ClientTeamingDataContextType* context() { return context_.get(); }
  ChunkStore& store() { return store_; }

 private:
  std::unique_ptr<ClientTeamingDataContextType> context_;
  ChunkStore store_;
};

}  // namespace fake

// Object data behind the test server's data sessions: each object's bytes as
// an extent map of data runs and holes, the sections written into it, and a
// chunk index per store by SHA-1, so that a chunk any object of the store
// already holds is stored once. Objects are those of the command side's
// model, found by store key and object id: an object deleted and created
// again starts empty.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DataRecords.h"

namespace lodestar_test {

using Sha1 = std::array<uint8_t, 20>;
Sha1 sha1(std::span<const uint8_t> data);

// The bytewise order of std::less, decided by the first eight bytes as one
// number where they differ (nearly always for digests).
struct Sha1Less {
  static_assert(std::endian::native == std::endian::little);
  bool operator()(const Sha1& a, const Sha1& b) const noexcept {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    return std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) < 0;
  }
};

// Bytes that never change once made, shared by the store's chunk index and
// every object run that holds them, so a stored chunk is kept once.
using SharedBytes = std::shared_ptr<const Bytes>;

// A stored chunk's bytes: a pointer that keeps its block alive, which may be
// the chunk alone or a block holding all chunks of one stored section.
struct ChunkBytes {
  std::shared_ptr<const uint8_t> Data;
  size_t Size = 0;

  ChunkBytes() = default;
  ChunkBytes(std::shared_ptr<const uint8_t> data, size_t size) : Data(std::move(data)), Size(size) {}
  ChunkBytes(const SharedBytes& whole)  // NOLINT: a whole buffer is a chunk too
      : Data(whole, whole ? whole->data() : nullptr), Size(whole ? whole->size() : 0) {}
  size_t size() const { return Size; }
};

// Bytes from a seed, the same on every run and platform: what an object the
// server program seeds holds, so that its reader can tell what it should get.
Bytes seededBytes(size_t size, uint64_t seed);
// The size bytes at offset of a longer seededBytes(), made without the ones before.
Bytes seededBytesAt(uint64_t offset, size_t size, uint64_t seed);
inline constexpr uint64_t kSeededObjectSeed = 11;

// Room, not yet written, for the bytes of many chunks (ChunkBlocks.cpp):
// large blocks lie in huge pages, so that keeping a payload faults in few pages.
std::shared_ptr<uint8_t> newChunkBlock(size_t size);
// Faults in room for about bytes of such blocks now, for the blocks made later:
// the server program's stand-in for an appliance's store, ready before a write.
void reserveChunkBlocks(size_t bytes);

// An object's bytes: runs of data, holes between them and up to the size.
// A run is a slice of shared bytes: splitting, cloning and writing stored
// chunks copy no data.
class ExtentMap {
 public:
  struct Extent {
    uint64_t Offset = 0, Size = 0;
    bool Hole = false;
    bool operator==(const Extent&) const = default;
  };

  uint64_t size() const { return size_; }
  uint64_t dataBytes() const { return dataBytes_; }
  void write(uint64_t offset, std::span<const uint8_t> data);
  // As above, taking the bytes over instead of copying them.
  void write(uint64_t offset, Bytes&& data);
  // Lays the pieces end to end from offset, sharing their bytes.
  void write(uint64_t offset, std::span<const ChunkBytes> pieces);
  // Turns [offset, offset + n) into a hole, extending the object if it ends before.
  void punch(uint64_t offset, uint64_t n);
  // Makes [to, to + n) a copy of from's [offset, offset + n), holes included.
  void copy(const ExtentMap& from, uint64_t offset, uint64_t n, uint64_t to);
  // Drops everything at and after size, or extends the object with a hole.
  void truncate(uint64_t size);
  // The bytes of [offset, offset + n) that lie within the object; holes read as zeros.
  Bytes read(uint64_t offset, uint64_t n) const;
  // The same bytes as slices of the runs' shared bytes, in order, copying
  // none; nothing (not an empty list) when a hole lies within them.
  std::optional<std::vector<ChunkBytes>> slices(uint64_t offset, uint64_t n) const;
  // Data and hole extents covering [offset, offset + n) within the object.
  std::vector<Extent> extents(uint64_t offset, uint64_t n) const;

 private:
  struct Run {
    std::shared_ptr<const uint8_t> Owner;
    size_t From = 0, Size = 0;
    const uint8_t* data() const { return Owner.get() + From; }
  };
  using Runs = std::map<uint64_t, Run>;  // by start offset, never overlapping

  // Drops the bytes of [offset, end) from the runs; returns the first run at
  // or after end, the hint for filling the range.
  Runs::iterator cut(uint64_t offset, uint64_t end);
  Runs::iterator put(Runs::iterator hint, uint64_t offset, Run run);

  Runs runs_;
  uint64_t size_ = 0, dataBytes_ = 0;
};

struct SectionChunk {
  Sha1 Hash{};
  uint16_t Size = 0;
};

struct StoredSection {
  uint32_t Size = 0;
  std::vector<SectionChunk> Chunks;
};

// One scratch-pad partition: records of RecordSize bytes by their offset,
// each holding its valid bytes from the record's start.
struct ScratchPartition {
  uint32_t RecordSize = 0;
  std::map<uint64_t, Bytes> Records;
};

struct ObjectData {
  ExtentMap Data;
  std::map<uint64_t, StoredSection> Sections;  // by object offset
  std::map<uint16_t, ScratchPartition> ScratchPad;
  uint64_t BytesClonedIn = 0;  // bytes this object took from its parents
};

// Stored chunks by SHA-1: sorted runs by the first two bytes of the hash,
// so that a lookup touches a couple of cache lines (digests spread evenly)
// and hashes still come in order for prefix lookups.
class ChunkIndex {
 public:
  struct Entry {
    Sha1 Hash{};
    ChunkBytes Bytes;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Entry* find(const Sha1& hash) const;
  bool contains(const Sha1& hash) const { return find(hash) != nullptr; }
  // Adds the chunk unless one of that hash is there; true when it was added.
  bool insert(const Sha1& hash, ChunkBytes bytes);
  // The lowest hash that starts with prefix (1 to 20 bytes), if any.
  const Entry* lowestWithPrefix(std::span<const uint8_t> prefix) const;

 private:
  static constexpr size_t kBuckets = size_t{1} << 16;
  static size_t bucketOf(const Sha1& hash) { return size_t{hash[0]} << 8 | hash[1]; }

  std::vector<std::vector<Entry>> buckets_;  // made on the first insert
  size_t size_ = 0;
};

struct StoreData {
  ChunkIndex Chunks;
  uint64_t ChunkBytes = 0;  // what the index holds
  std::map<uint64_t, ObjectData> Objects;  // by object id
};

class DataModel {
 public:
  // Runs f under the model's lock on the object's data, created empty on first use.
  void withObject(const std::string& store, uint64_t objectId, const std::function<void(StoreData&, ObjectData&)>& f);
  void withStore(const std::string& store, const std::function<void(StoreData&)>& f);
  uint64_t nextJobId();

 private:
  std::mutex mutex_;
  std::map<std::string, StoreData> stores_;
  uint64_t nextJobId_ = 1;
};

// What a data session holds between its requests.
enum class DataMode { None, WriteSections, WriteBytes, ReadBytes, ReadOverlapped, ReadSections, Clone, ReadParent };

struct SectionTransaction {
  uint64_t Offset = 0;
  uint32_t Size = 0;
  std::vector<SectionChunk> Chunks;
  // The chunks the store still lacks with the sizes their bytes must have,
  // by name: kept in one array, a store's records are checked in one walk.
  struct UnmatchedChunk {
    Sha1 Hash{};
    uint16_t Size = 0;
  };
  std::vector<UnmatchedChunk> Unmatched;
  // Opened by the first phase of a teamed skip: another member stores the
  // section, which becomes a hole here at the skip's last phase.
  bool Skip = false;
};

// A section handed out for reading: its chunks with their bytes.
struct ReadTransaction {
  uint64_t Offset = 0;
  uint32_t RequestedSize = 0, ActualSize = 0;
  std::vector<std::pair<SectionChunk, Bytes>> Chunks;
  // Opened by the first phase of a teamed skip: other members serve the
  // section; the skip's last phase ends it.
  bool Skip = false;
};

struct DataSession {
  bool JobOpen = false;
  std::string Store, Object, JobReference;
  uint64_t StoreId = 0, ObjectId = 0, JobId = 0;
  ObjectDataJobTeaming Teaming;
  WireDate Started;
  DataMode Mode = DataMode::None;
  // Agreed at the seek of the mode.
  uint32_t SectionSize = 0, ManifestSize = 0, ChunkDataSize = 0, BufferSize = 0;
  // A written section ends on a chunk boundary: at most the agreed size and
  // one largest chunk of the object's mode (set at the write seek; at the
  // read seek, the farthest a read section may end).
  uint64_t WrittenSectionLimit = 0;
  uint16_t OverlappingTransactions = 0;
  bool RawSections = false;  // the sections seek asked for raw sections
  uint32_t ReadsInFlight = 0;  // overlapped reads a client may have unanswered
  uint64_t NextSectionOffset = 0;
  std::map<uint8_t, SectionTransaction> Transactions;
  uint8_t LastCompletedTransaction = 0;
  std::map<uint8_t, ReadTransaction> ReadTransactions;
  uint64_t NextCloneOffset = 0;
  uint32_t MaximumCachedParentExtents = 0;
  std::map<std::string, uint64_t> OpenParents;  // key -> object id
  // Set by TeamedModeSession: this session serves one member of a teamed store.
  bool Teamed = false;
  uint8_t TeamMemberIndex = 0;
  JobStatistics Statistics;
};

}  // namespace lodestar_test

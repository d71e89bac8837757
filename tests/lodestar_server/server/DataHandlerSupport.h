// What the data handlers share: the data-session statuses, the wire sizes of
// the records they carry and the small readers every handler needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "CommandHandlers.h"
#include "TestServer.h"

namespace lodestar_test::data {

inline constexpr uint16_t kStatusJobSequencing = 2507;
inline constexpr uint16_t kStatusInvalidBufferSize = 2604;
inline constexpr uint32_t kLargestVariableChunk = 10619;
inline constexpr uint16_t kStatusNotInWriteMode = 2605;
inline constexpr uint16_t kStatusNotInReadMode = 2606;
inline constexpr uint16_t kStatusPartialData = 2607;
inline constexpr uint16_t kStatusPastExtent = 2608;
inline constexpr uint16_t kStatusExtentMismatch = 2613;
inline constexpr uint16_t kStatusOffsetMismatch = 2614;
inline constexpr uint16_t kStatusTransactionInconsistency = 2615;
inline constexpr uint16_t kStatusManifestInconsistency = 2616;
inline constexpr uint16_t kStatusChunkDataInconsistency = 2617;
inline constexpr uint16_t kStatusNotInWriteSectionsMode = 2620;
inline constexpr uint16_t kStatusNotInReadSectionsMode = 2621;
inline constexpr uint16_t kStatusNotInCloneMode = 2622;
inline constexpr uint16_t kStatusInvalidCloneCacheSize = 2623;
inline constexpr uint16_t kStatusParentSameAsChild = 2624;
inline constexpr uint16_t kStatusParentAlreadyOpen = 2625;
inline constexpr uint16_t kStatusParentNotOpen = 2626;
inline constexpr uint16_t kStatusParentKeyNotFound = 2630;
inline constexpr uint16_t kStatusMaximumOpenParents = 2631;
inline constexpr uint16_t kStatusNotInReadParentMode = 2634;
inline constexpr uint16_t kStatusObjectReadOnly = 2635;
inline constexpr uint16_t kStatusNotInOverlappedReadMode = 2642;
inline constexpr uint16_t kStatusScratchPadPartitionCount = 2650;
inline constexpr uint16_t kStatusScratchPadPartitionId = 2651;
inline constexpr uint16_t kStatusScratchPadError = 2652;
inline constexpr uint16_t kStatusScratchPadRecordSizes = 2653;

inline constexpr size_t kManifestRecordSize = 22;  // SHA-1, u16 chunk size
inline constexpr size_t kChunkHeaderSize = 23;     // SHA-1, u16 stored size, u8 algorithm
inline constexpr uint8_t kManifestVersion = 1, kChunkDataVersion = 1;
inline constexpr uint8_t kAlgoRaw = 0, kAlgoLzo = 6;
inline constexpr uint32_t kObjectKeyExtentSize = 280, kExtentSize = 16;
inline constexpr uint32_t kOverlappedSlots = 64;

inline void reserved(WireReader& in) {
  const size_t at = in.pos();
  if (in.u8() != 0) in.fail("reserved byte at " + std::to_string(at) + " not zero");
}

// The scratch-pad partition masks of an object record (job start, open parent).
void setScratchPadMasks(const ObjectData& o, ObjectRecord& record);

inline DataSession& session(const Request& r) { return *r.session.Data; }

inline std::optional<Reply> needJob(const DataSession& d) {
  if (!d.JobOpen) return refuse(kStatusJobSequencing, "no object data job open");
  return std::nullopt;
}

// The seeks that write (bytes, sections, clones) leave an object alone while
// its immutability stamp holds.
inline std::optional<Reply> checkWritable(TestServer& server, const DataSession& d) {
  const auto object = server.model().object(d.Store, d.Object);
  if (!object) return std::nullopt;
  if (auto locked = stampHolds(*object, serverClock(server.config())))
    return refuse(kStatusObjectReadOnly, "write: " + *locked);
  return std::nullopt;
}

// The agreed value of a requested size: at most the server's limit, never
// more than was asked; a request for nothing is refused.
inline std::optional<uint32_t> agree(uint32_t requested, uint64_t limit) {
  if (requested == 0) return std::nullopt;
  return uint32_t(std::min<uint64_t>(requested, limit));
}

inline std::string hex(const Sha1& h) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline void readSha1(WireReader& in, Sha1& out) {
  auto b = in.bytes(out.size());
  if (in.ok()) std::copy(b.begin(), b.end(), out.begin());
}

// Section requests carry their transaction id as the frame's payload id too.
inline std::optional<Reply> checkPayId(const Request& r, uint8_t id) {
  if (r.PayId == id) return std::nullopt;
  return refuse(kStatusMalformedRequest,
                "payload id " + std::to_string(r.PayId) + ", transaction id " + std::to_string(id));
}

// Sections follow one another: each starts where the previous one ended. A
// member of a team reading sections knows only its own end of a section: the
// section ends where the member that reached farthest ended it, up to one
// largest chunk beyond (WrittenSectionLimit, set at the seek).
inline std::optional<Reply> checkNextSection(const DataSession& d, uint64_t offset) {
  if (offset == d.NextSectionOffset) return std::nullopt;
  if (d.Teamed && d.Mode == DataMode::ReadSections && offset > d.NextSectionOffset &&
      offset - d.NextSectionOffset <= d.WrittenSectionLimit - d.SectionSize)
    return std::nullopt;
  return refuse(kStatusOffsetMismatch,
                "section at " + std::to_string(offset) + ", expected " + std::to_string(d.NextSectionOffset));
}

// The largest chunk of the session's object: its block when fixed-block,
// else the largest variable-block chunk.
inline uint32_t largestChunk(TestServer& server, const DataSession& d) {
  const auto object = server.model().object(d.Store, d.Object);
  return object && object->Mode.DedupeMode == 2 ? object->Mode.FixedBlockSizeUsed : kLargestVariableChunk;
}

// A range that does not wrap past the largest offset.
inline std::optional<Reply> checkRange(uint64_t offset, uint64_t size) {
  if (offset <= UINT64_MAX - size) return std::nullopt;
  return refuse(kStatusMalformedRequest, "range " + std::to_string(offset) + "+" + std::to_string(size) + " wraps");
}

// A named range of an object: its sized record, the key, the sized extent.
struct KeyExtent {
  std::string Key;
  uint64_t Offset = 0, Size = 0;
};
inline KeyExtent readKeyExtent(WireReader& in) {
  KeyExtent k;
  in.size(kObjectKeyExtentSize, "object key extent");
  k.Key = in.string();
  in.size(kExtentSize, "extent");
  k.Offset = in.u64();
  k.Size = in.u64();
  return k;
}
inline void writeKeyExtent(Bytes& out, const KeyExtent& k) {
  WireWriter(out).u32(kObjectKeyExtentSize).string(k.Key).u32(kExtentSize).u64(k.Offset).u64(k.Size);
}

// The object id a teamed member holds open for a parent it has no copy of
// (object ids start at 1): it reads as an empty object.
inline constexpr uint64_t kNoParentCopy = 0;

// The object a parent key names in the session's store, when the session holds it open.
inline std::optional<uint64_t> openParent(const DataSession& d, const std::string& key) {
  auto it = d.OpenParents.find(key);
  if (it == d.OpenParents.end()) return std::nullopt;
  return it->second;
}

// A fresh job state that keeps what outlives a job: the session's teamed mode.
inline void resetJob(TestServer& server, DataSession& d) {
  if (!d.OpenParents.empty()) server.parentsOpened(d.Store, -int64_t(d.OpenParents.size()));
  const bool teamed = d.Teamed;
  const uint8_t index = d.TeamMemberIndex;
  d = DataSession{};
  d.Teamed = teamed;
  d.TeamMemberIndex = index;
}

// The agreed sizes of a sections mode (writes and reads alike); empty when a
// requested size is 0.
std::optional<Reply> agreeSections(TestServer& server, DataSession& d, bool raw, uint32_t section, uint32_t manifest,
                                   uint32_t chunkData, uint16_t overlapping);

}  // namespace lodestar_test::data

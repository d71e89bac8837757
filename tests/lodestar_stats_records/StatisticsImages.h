// Hand-built wire images of the statistics records, written from their
// published layouts field by field (never from the codec tables). Counter k
// of a record (1-based, declared order) carries base + k, so a field read
// into the wrong member or at the wrong version shows up as a wrong value.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_transport/StatisticsRecords.h"

// Counters first..last: width bytes each, on the wire from version `from`
// (0: at every version).
struct Band {
  int first;
  int last;
  int width;
  uint8_t from;
};

inline Image& bands(Image& image, std::initializer_list<Band> list, uint8_t version, uint64_t base = 0) {
  for (const Band& band : list) {
    if (version < band.from) continue;
    for (int k = band.first; k <= band.last; ++k) {
      const uint64_t value = base + static_cast<uint64_t>(k);
      if (band.width == 8) image.u64(value);
      if (band.width == 4) image.u32(static_cast<uint32_t>(value));
      if (band.width == 1) image.u8(static_cast<uint8_t>(value));
    }
  }
  return image;
}

// n consecutive u64 counters base+1 .. base+n.
inline Image& counters(Image& image, int n, uint64_t base) {
  for (int k = 1; k <= n; ++k) image.u64(base + static_cast<uint64_t>(k));
  return image;
}

// The first n u64 counters of a record, in memory order.
template <typename Record>
std::vector<uint64_t> leadingCounters(const Record& record, size_t n) {
  std::vector<uint64_t> words(n);
  std::memcpy(words.data(), &record, n * sizeof(uint64_t));
  return words;
}

// A record whose every byte is 0xEE: fields a version lacks keep it.
template <typename Record>
Record sentinel() {
  Record record;
  std::memset(&record, 0xEE, sizeof(record));
  return record;
}
inline constexpr uint64_t kUntouched64 = 0xEEEEEEEEEEEEEEEEull;
inline constexpr uint32_t kUntouched32 = 0xEEEEEEEEu;

// Reads an image at a version. A layout's first version gets checkImage's
// truncation and record-size loops; a version that repeats it is read whole
// and framed back (where a framer exists) to the same bytes.
template <typename Record>
Record readLayout(FrameFunction<Record> frame, UnframeFunction<Record> unframe, uint8_t version, const Image& image,
                  const Record& initial, bool repeated) {
  if (!repeated) return checkImage(frame, unframe, version, image, initial);
  const auto size = static_cast<uint32_t>(image.size());
  Record record = initial;
  CodecResult result = unframeBytes(unframe, version, image.bytes(), size, size, record);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(size, result.moved);
  if (frame) {
    std::vector<uint8_t> framed;
    result = frameBytes(frame, version, record, size, size, &framed);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(image.bytes(), framed);
  }
  return record;
}

// Unframes a damaged image, padded with zeros so that the damage and not the
// end of the buffer decides, and expects status with the cursor unmoved.
// Returns what the record holds afterwards.
template <typename Record>
Record expectRefused(UnframeFunction<Record> unframe, uint8_t version, Image image, uint32_t recordSize,
                     int32_t status) {
  image.zeros(8192);
  Record record = sentinel<Record>();
  const CodecResult result = unframeBytes(unframe, version, image.bytes(), image.size(), recordSize, record);
  EXPECT_EQ(status, result.status);
  EXPECT_EQ(0u, result.moved);
  return record;
}

// Expected value of counter k (1-based) of a band list at a version.
inline uint64_t expectedCounter(std::initializer_list<Band> list, int k, uint8_t version, uint64_t base) {
  for (const Band& band : list) {
    if (k >= band.first && k <= band.last) return version >= band.from ? base + k : kUntouched64;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Server records.

// Dedupe statistics counters 1..91.
inline constexpr std::initializer_list<Band> kDedupeBands = {
    {1, 1, 8, 5},   {2, 2, 8, 0},   {3, 10, 8, 5},  {11, 11, 8, 0}, {12, 14, 8, 5}, {15, 16, 8, 0},
    {17, 18, 8, 6}, {19, 25, 8, 5}, {26, 26, 8, 0}, {27, 28, 8, 6}, {29, 29, 8, 5}, {30, 30, 8, 6},
    {31, 32, 8, 5}, {33, 33, 8, 6}, {34, 36, 8, 0}, {37, 37, 8, 6}, {38, 40, 8, 0}, {41, 41, 8, 7},
    {42, 44, 8, 12}, {45, 46, 8, 0}, {47, 47, 8, 6}, {48, 53, 8, 0}, {54, 56, 8, 7}, {57, 59, 8, 12},
    {60, 60, 8, 0}, {61, 66, 8, 7}, {67, 67, 8, 12}, {68, 68, 8, 6}, {69, 91, 8, 12},
};
inline constexpr uint64_t kDedupeBase = 1000;
inline constexpr uint64_t kExtendedBase = 5000;

// The extended record: schema 7, elements, 256 kept slots, and below
// version 12 384 surplus slots (0xAB bytes) that must not be kept.
inline Image extendedDedupeImage(uint8_t version, uint64_t elements = 256) {
  Image image;
  image.u64(7).u64(elements);
  counters(image, 256, kExtendedBase);
  if (version < 12) image.fill(384 * 8, 0xAB);
  return image;
}

inline Image dedupeImage(uint8_t version, uint32_t extendedSize = 0) {
  Image image;
  bands(image, kDedupeBands, version, kDedupeBase);
  if (version >= 5) {
    image.u32(extendedSize ? extendedSize : (version >= 12 ? 2064 : 5136));
    image.append(extendedDedupeImage(version));
  }
  return image;
}

// Transport statistics: 11 counters, 200 + k.
inline Image transportImage() {
  Image image;
  return counters(image, 11, 200);
}

// Server scratch pad in wire order: the value says the declared position
// (1..19) of the field it belongs to, plus 300.
inline Image serverScratchPadImage() {
  Image image;
  for (int declared : {19, 6, 9, 12, 5, 7, 10, 8, 11, 3, 4, 15, 16, 17, 18, 13, 14, 2, 1}) image.u64(300 + declared);
  return image;
}

// Job statistics counters 1..21.
inline constexpr std::initializer_list<Band> kJobBands = {
    {1, 3, 8, 0},  {4, 4, 8, 5},   {5, 6, 8, 0},   {7, 7, 8, 5},
    {8, 11, 8, 0}, {12, 16, 8, 5}, {17, 19, 8, 0}, {20, 21, 8, 5},
};

struct JobSizes {
  uint32_t dedupe = 0;  // 0: the right size at the version
  uint32_t transport = 88;
  uint32_t scratchPad = 152;
};

inline uint32_t dedupeSizeAt(uint8_t version) {
  return version >= 12 ? 2796 : version >= 7 ? 5628 : version == 6 ? 5548 : version == 5 ? 5476 : 160;
}

inline Image jobImage(uint8_t version, JobSizes sizes = {}) {
  Image image;
  bands(image, kJobBands, version);
  image.u32(sizes.dedupe ? sizes.dedupe : dedupeSizeAt(version)).append(dedupeImage(version));
  if (version >= 5) image.u32(sizes.transport).append(transportImage());
  if (version >= 7) image.u32(sizes.scratchPad).append(serverScratchPadImage());
  return image;
}

// ---------------------------------------------------------------------------
// Client records.

// Callback statistics counters 1..21, 100 + k.
inline constexpr std::initializer_list<Band> kCallbackBands = {
    {1, 4, 8, 0}, {5, 8, 8, 7}, {9, 12, 8, 12}, {13, 18, 8, 7}, {19, 19, 8, 12}, {20, 21, 8, 0},
};
inline Image callbackImage(uint8_t version) {
  Image image;
  return bands(image, kCallbackBands, version, 100);
}

inline Image clientScratchPadImage() {
  Image image;
  return counters(image, 20, 300);
}
inline Image caImage() {
  Image image;
  return counters(image, 6, 400);
}
inline Image overlappedReadImage() {
  Image image;
  return counters(image, 15, 500);
}
inline Image extendedClientImage() {
  Image image;
  return counters(image, 130, 600);
}

// CBT map statistics: TotalElapsedTime, ThreadCount (u32), BytesRead,
// AllocatedBlocks, then the three callback pairs.
inline Image cbtMapImage(uint64_t base) {
  Image image;
  image.u64(base + 1).u32(static_cast<uint32_t>(base + 2)).u64(base + 3).u64(base + 4);
  for (int k = 5; k <= 10; ++k) image.u64(base + k);
  return image;
}

// Volume thread statistics values 1..31 (10..31 are eleven callback pairs).
inline constexpr std::initializer_list<Band> kVolumeThreadBands = {
    {1, 2, 8, 0}, {3, 3, 8, 12}, {4, 7, 8, 0}, {8, 9, 8, 12}, {10, 23, 8, 0}, {24, 31, 8, 12},
};
// Object thread statistics values 1..19 (14..19 are three callback pairs).
inline constexpr std::initializer_list<Band> kObjectThreadBands = {
    {1, 2, 8, 0}, {3, 4, 8, 12}, {5, 12, 8, 0}, {13, 19, 8, 12},
};

inline Image cbtHashImage() {
  Image image;
  return image.u64(41).u64(42).u64(43).u32(44);
}

inline Image randomReadImage(uint8_t version, uint8_t flag = 1, uint32_t nestedSize = 120) {
  Image image;
  image.u8(flag).u64(51).u64(52).u64(53).u64(54);
  if (version >= 12) image.u64(55).u32(nestedSize).append(overlappedReadImage());
  return image;
}

struct CBTSizes {
  uint32_t map = 76;
  uint32_t volume = 0;  // 0: the right size at the version
  uint32_t hash = 28;
  uint32_t object = 0;
  uint32_t randomRead = 0;
};

// CBT statistics. Data job i (0-based) has id 1000+i, UUID bytes all i and
// run time 2000+i; uuidLength replaces the length word of UUID badUuid.
inline Image cbtImage(uint8_t version, CBTSizes sizes = {}, int badUuid = -1, uint32_t uuidLength = 16) {
  const bool v12 = version >= 12;
  Image image;
  image.u8(1).u8(1).u8(2).u8(3).u32(5).u32(6).u64(7).u32(8);
  if (v12) image.u32(9).u8(1).u8(0).u32(12).u64(13);
  for (int i = 0; i < 64; ++i) image.u64(1000 + i);
  for (int i = 0; i < 64; ++i) image.u32(i == badUuid ? uuidLength : 16).fill(16, static_cast<uint8_t>(i));
  for (int i = 0; i < 64; ++i) image.u64(2000 + i);
  image.u32(sizes.map).append(cbtMapImage(10));
  image.u32(sizes.map).append(cbtMapImage(20));
  Image volume;
  bands(volume, kVolumeThreadBands, version, 100);
  image.u32(sizes.volume ? sizes.volume : (v12 ? 248 : 160)).append(volume);
  image.u32(sizes.hash).append(cbtHashImage());
  Image object;
  bands(object, kObjectThreadBands, version, 200);
  image.u32(sizes.object ? sizes.object : (v12 ? 152 : 80)).append(object);
  if (v12) image.u64(22);
  return image.u32(sizes.randomRead ? sizes.randomRead : (v12 ? 165 : 33)).append(randomReadImage(version));
}

// Client pipeline statistics scalars 1..91 (value k; DataLogLevel is 28).
inline constexpr std::initializer_list<Band> kPipelineBands = {
    {1, 2, 8, 0},   {3, 3, 8, 6},   {4, 4, 8, 0},   {5, 7, 8, 5},   {8, 9, 8, 7},   {10, 11, 8, 12},
    {12, 13, 4, 0}, {14, 14, 4, 6}, {15, 15, 4, 0}, {16, 18, 4, 5}, {19, 20, 4, 7}, {21, 26, 4, 12},
    {27, 27, 4, 0}, {28, 28, 1, 8}, {29, 30, 8, 0}, {31, 31, 8, 6}, {32, 32, 8, 0}, {33, 35, 8, 5},
    {36, 37, 8, 7}, {38, 40, 8, 12}, {41, 47, 8, 0}, {48, 48, 8, 5}, {49, 50, 8, 6}, {51, 51, 8, 0},
    {52, 53, 8, 6}, {54, 55, 8, 0}, {56, 56, 8, 6}, {57, 58, 8, 5}, {59, 64, 8, 7}, {65, 67, 8, 12},
    {68, 74, 8, 7}, {75, 75, 8, 12}, {76, 82, 8, 0}, {83, 83, 8, 6}, {84, 84, 8, 0}, {85, 87, 8, 5},
    {88, 89, 8, 7}, {90, 91, 8, 12},
};

struct PipelineSizes {
  uint32_t callback = 0;  // 0: the right size at the version
  uint32_t transport = 88;
  uint32_t scratchPad = 160;
  uint32_t ca = 48;
  uint32_t cbt = 0;
  uint32_t overlapped = 120;
  uint32_t extended = 1040;
};

inline Image pipelineImage(uint8_t version, PipelineSizes sizes = {}) {
  Image image;
  bands(image, kPipelineBands, version);
  if (version >= 5) {
    const uint32_t callback = version >= 12 ? 168 : version >= 7 ? 128 : 48;
    image.u32(sizes.callback ? sizes.callback : callback).append(callbackImage(version));
    image.u32(sizes.transport).append(transportImage());
  }
  if (version >= 7) image.u32(sizes.scratchPad).append(clientScratchPadImage());
  if (version >= 8) image.u32(sizes.ca).append(caImage());
  if (version >= 11) image.u32(sizes.cbt ? sizes.cbt : (version >= 12 ? 3123 : 2805)).append(cbtImage(version));
  if (version >= 12) {
    image.u32(sizes.overlapped).append(overlappedReadImage());
    image.u32(sizes.extended).append(extendedClientImage());
  }
  return image;
}

// The u32 at offset of an image.
inline uint32_t u32At(const Image& image, size_t offset) {
  const auto& b = image.bytes();
  return (uint32_t{b[offset]} << 24) | (uint32_t{b[offset + 1]} << 16) | (uint32_t{b[offset + 2]} << 8) | b[offset + 3];
}

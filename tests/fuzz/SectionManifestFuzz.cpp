// libFuzzer entry point for the chunker's readers of what a server sends
// about a section: the section manifest of a read and its chunk data, and the
// unmatched manifest of a write. Byte 0 picks the road:
//   even: read. Bytes 1-2 the chunk count the reply announced, 3-6 the
//         section size, 7-8 the manifest's length; then the manifest, then
//         the chunk data the server sent for every chunk;
//   odd:  write of a section of 64 KiB cut in 4 KiB blocks. Bytes 1-2 the
//         unmatched count the reply announced; the rest is the unmatched
//         manifest.
// Each buffer is an allocation of exactly the bytes given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UnframerTable.h"
#include "mod_chunker/ClientChunker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The largest section the read road accepts, 256 KiB; its chunk buffer is dimensioned for this
// size whatever the input says.
constexpr uint32_t kReadSection = 1u << 18;
constexpr uint32_t kWriteSection = 1u << 16;
// The chunk limit given to each transaction. The counts read from the input are 16-bit and can be
// far higher, up to 65535.
constexpr uint32_t kMaximumChunks = 2000;

// The caller must have checked that two bytes are readable, or four for be32. Bytes 0x12 0x34 give
// 0x1234.
uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// For broken promises of the chunker, not for bad input: rejected input just returns, while this
// aborts so that the fuzzer keeps the input as a crash.
[[noreturn]] void broken(const char* what, uint32_t a, uint32_t b) {
  std::fprintf(stderr, "%s (%u, %u)\n", what, a, b);
  std::abort();
}

// Ties a chunking context to a scope, so the many early returns of the two roads still end it. The
// buffer is only referenced here, so callers declare it before the transaction and it is destroyed
// after it.
class Transaction {
 public:
  Transaction(LogContextType* log, Bytes& buffer, StorageModeType mode) : mode_(mode) {
    options_.ThreadCount = 1;
    const BufferType descriptor{static_cast<uint32_t>(buffer.size()), buffer.data()};
    if (osCltChk_StartTransaction(log, &descriptor, 7, nullptr, kMaximumChunks, &mode_, &options_, nullptr, 0,
                                  &context_) != 0)
      broken("no transaction", 0, 0);
  }
  ~Transaction() {
    ChunkingAPICallMetrics metrics{};
    osCltChk_EndTransaction(&context_, &metrics);
  }
  ClientChunkingContextType* get() { return context_; }

 private:
  StorageModeType mode_;
  SessionOptionsType options_{};
  ClientChunkingContextType* context_ = nullptr;
};

// Plays a client's read in order: load the server's manifest, list its chunks, mark those wanted,
// write the request for them, load the chunk data, copy it out. Each step works on state the
// previous one left in the context, so a refusal ends the run.
void readRoad(LogContextType* log, const uint8_t* data, size_t size) {
  if (size < 9) return;
  const uint32_t chunks = be16(data + 1);
  // Adding 1 keeps the full section size reachable: 262144 stays as it is, 262145 wraps to 0.
  const uint32_t sectionSize = be32(data + 3) % (kReadSection + 1);
  // The announced length is cut to what is left after the nine header bytes. With 40 bytes of
  // input, 500 becomes 31 and no chunk data remains.
  const size_t manifestLength = std::min<size_t>(be16(data + 7), size - 9);
  const Bytes manifest(data + 9, data + 9 + manifestLength);
  Bytes chunkData(data + 9 + manifestLength, data + size);

  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  ChunkingDimensions dimensions{};
  if (osCltChk_CalculateDimensioningForStorageMode(log, kReadSection, &mode, &dimensions) != 0)
    broken("no dimensions", kReadSection, 0);
  Bytes chunkBuffer(dimensions.ChunkDataBufferSize);
  Transaction t(log, chunkBuffer, mode);
  const BufferType manifestBuffer{static_cast<uint32_t>(manifest.size()), const_cast<uint8_t*>(manifest.data())};
  if (osCltChk_LoadServerSectionManifest(t.get(), sectionSize, chunks, &manifestBuffer) != 0) return;

  // Sized from the announced count only after the manifest was accepted with it.
  std::vector<ClientSectionManifestRecord> records(chunks);
  uint32_t returned = 0;
  if (osCltChk_PopulateClientSectionManifestBuffer(t.get(), chunks, records.data(), &returned, false) != 0) return;
  // Checked before the resize below, which would otherwise add blank records and hide an excess.
  if (returned > chunks) broken("more manifests than chunks", returned, chunks);
  // Every chunk wanted, each hash once: the server's data must then cover each.
  records.resize(returned);
  std::vector<ClientSectionManifestRecord> wanted;
  for (const ClientSectionManifestRecord& r : records) {
    const auto same = [&](const ClientSectionManifestRecord& w) {
      return std::memcmp(w.Hash, r.Hash, OSCLTCHK_HASH_SIZE) == 0;
    };
    // Keeps the first record of each hash: hashes A B A leave A and B.
    if (std::none_of(wanted.begin(), wanted.end(), same)) wanted.push_back(r);
  }
  if (osCltChk_MarkNewClientChunks(t.get(), static_cast<uint32_t>(wanted.size()), wanted.data()) != 0) return;
  Bytes request(size_t{returned} * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE);
  const BufferType requestBuffer{static_cast<uint32_t>(request.size()), request.data()};
  uint32_t added = 0, requested = 0;
  if (osCltChk_PopulateServerSectionManifestBuffer(t.get(),
                                                   OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS, 1,
                                                   OSCLTCHK_HASH_SIZE, &requestBuffer, &added, &requested) != 0)
    return;
  if (added > request.size()) broken("request written past its buffer", added, static_cast<uint32_t>(request.size()));
  const BufferType dataBuffer{static_cast<uint32_t>(chunkData.size()), chunkData.data()};
  // The count comes from the context, as set by the marking above, and not from the input.
  if (osCltChk_LoadServerSectionChunkData(t.get(), t.get()->UnmatchedChunkCount, &dataBuffer,
                                          static_cast<uint32_t>(chunkData.size())) != 0)
    return;
  std::vector<ClientSectionChunkRecord> out(returned);
  Bytes copy(sectionSize);
  BufferType copyBuffer{static_cast<uint32_t>(copy.size()), copy.data()};
  uint32_t count = 0;
  // The status is ignored on purpose of the check that follows: count starts at 0, so a refusal
  // that writes nothing passes it.
  osCltChk_PopulateClientSectionChunkDataBuffer(t.get(), returned, out.data(), &copyBuffer, &count);
  if (count > returned) broken("more chunks than manifests", count, returned);
}

// Only the unmatched manifest comes from the input. The section and its own manifest are built
// here, so a failure before the marking step is the chunker's and ends in broken.
void writeRoad(LogContextType* log, const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint32_t unmatchedCount = be16(data + 1);
  const Bytes unmatched(data + 3, data + size);
  Bytes section(kWriteSection);
  // Gives the 16 blocks of 4096 bytes different contents, so that their hashes differ too. Byte 0
  // is 0, and byte 4096 is 37 + 4096 % 7 = 38.
  for (size_t i = 0; i < section.size(); ++i) section[i] = static_cast<uint8_t>((i / 4096) * 37 + i % 7);
  Transaction t(log, section, StorageModeType{OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE, 4096});
  uint32_t reached = 0;
  if (osCltChk_Chunk(t.get(), kWriteSection, true, &reached) != 0 || osCltChk_HashChunks(t.get(), 1, &reached) != 0)
    broken("own section not cut", reached, kWriteSection);
  uint32_t count = 0;
  osCltChk_GetChunkManifestRecordCount(t.get(), &count);
  Bytes manifest(size_t{count} * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE);
  const BufferType manifestBuffer{static_cast<uint32_t>(manifest.size()), manifest.data()};
  uint32_t added = 0, records = 0;
  if (osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1,
                                                   OSCLTCHK_HASH_SIZE, &manifestBuffer, &added, &records) != 0)
    broken("own manifest not written", count, 0);
  // One flag per chunk of the section, however many the input announces: unmatchedCount can be
  // 65535 while flags follows count.
  Bytes flags(count);
  uint32_t marked = 0;
  if (osCltChk_MarkNewServerChunks(t.get(), unmatched.data(), static_cast<uint32_t>(unmatched.size()), unmatchedCount,
                                   &marked, flags.data()) != 0)
    return;
  if (marked > count) broken("more chunks marked than the section has", marked, count);
}

}  // namespace

// The lowest bit of byte 0 picks the road and bit 7 the log context, independently: 0x80 reads and
// 0x81 writes, both with the flag set. An empty input leaves before byte 0 is touched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LogContextType* log = lodestar_fuzz::fuzzLogContext((data[0] & 0x80) != 0);
  if (data[0] & 1) {
    writeRoad(log, data, size);
  } else {
    readRoad(log, data, size);
  }
  return 0;
}

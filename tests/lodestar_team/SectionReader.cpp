/*
 * Reads a byte range of an object in one of two ways and hands it to the caller's sink, stopping
 * at the first call that fails or the first time the sink refuses. The section path seeks, keeps a
 * short queue of manifests and turns the oldest one into chunk data; the byte path seeks once and
 * then reads in sequence through one reused buffer. Both return an empty result on success, or
 * else the status with the failing call and its offset.
 */
#include "SectionReader.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "mod_data/DataReadBytes.h"
#include "mod_data/DataSections.h"

namespace lodestar_team_copy {

namespace {

constexpr uint32_t kManifestsAhead = 2;

struct Fetched {
  uint64_t Offset = 0;
  uint32_t Size = 0;
  std::vector<ClientSectionManifestRecord> Manifest;
};

}  // namespace

WriteResult readSections(DataSessionHandle* session, uint64_t offset, uint64_t size, uint32_t nominal,
                         const Sink& sink) {
  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  uint32_t maxChunks = 0;
  if (const ErrorNum s = osCltData_SeekToReadSections(session, offset, &mode, nominal, kManifestsAhead, &maxChunks))
    return failed("seek to read sections", offset, s);
  const uint64_t end = offset + size;
  std::deque<Fetched> pending;
  std::vector<ClientSectionChunkRecord> chunks(maxChunks);
  std::vector<uint8_t> data;
  uint64_t next = offset;
  while (next < end || !pending.empty()) {
    // Fetching goes first while the queue has room. For 250 bytes from offset 0 in sections of
    // 100, with full answers, the manifests at 0 and 100 are fetched, the chunks at 0 are read,
    // and then the manifest at 200 asks for 50.
    if (next < end && pending.size() < kManifestsAhead) {
      Fetched f;
      f.Offset = next;
      f.Manifest.resize(maxChunks);
      uint32_t count = 0, actual = 0;
      const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(nominal, end - next));
      const ErrorNum status = osCltData_GetSectionManifest(session, next, asked, true, maxChunks, f.Manifest.data(),
                                                           &count, &actual);
      if (status != 0 && status != OSCLT_ERR_PARTIAL_DATA) return failed("manifest", next, status);
      // With no bytes, next would stay put and the loop would ask for the same section again.
      if (actual == 0) return failed("manifest of no bytes", next, OSCLT_ERR_INTERNAL_ERROR);
      f.Manifest.resize(count);
      f.Size = actual;
      next += actual;
      // The object ended inside the section: nothing follows it.
      if (status == OSCLT_ERR_PARTIAL_DATA) next = std::max(next, end);
      pending.push_back(std::move(f));
      continue;
    }
    Fetched f = std::move(pending.front());
    pending.pop_front();
    size_t bytes = 0;
    for (const auto& m : f.Manifest) bytes += m.ChunkSize;
    // One byte at least keeps data() a usable pointer when the manifest names no chunks.
    data.resize(std::max<size_t>(bytes, 1));
    BufferType buffer{static_cast<uint32_t>(data.size()), data.data()};
    const uint32_t n = static_cast<uint32_t>(f.Manifest.size());
    if (const ErrorNum status = osCltData_GetSectionChunks(session, f.Offset, f.Size, n, f.Manifest.data(), n,
                                                           chunks.data(), &buffer))
      return failed("chunks", f.Offset, status);
    // The chunks come in manifest order, together the section's bytes.
    uint64_t at = f.Offset;
    for (uint32_t i = 0; i < n; ++i) {
      const ClientSectionChunkRecord& c = chunks[i];
      if (c.DataSize != c.Manifest.ChunkSize || c.CompressionAlgorithm != 0)
        return failed("chunk not stored raw", at, OSCLT_ERR_INTERNAL_ERROR);
      // Clips a chunk that runs past end, so that the sink gets no byte beyond the range.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(c.DataSize, end > at ? end - at : 0));
      if (take > 0 && !sink(at, c.pData, take)) return failed("sink", at, OSCLT_ERR_INTERNAL_ERROR);
      at += c.DataSize;
    }
  }
  return {};
}

WriteResult readBytes(DataSessionHandle* session, uint64_t offset, uint64_t size, uint32_t buffer, bool lowBandwidth,
                      const Sink& sink) {
  if (const ErrorNum s = osCltData_SeekToReadBytes(session, offset, lowBandwidth, buffer))
    return failed("seek to read bytes", offset, s);
  std::vector<uint8_t> data(buffer);
  for (uint64_t at = offset; at < offset + size;) {
    // BufferSize is the room offered before the call and the count of bytes read after it.
    BufferType b{static_cast<uint32_t>(std::min<uint64_t>(buffer, offset + size - at)), data.data()};
    const ErrorNum status = osCltData_ReadBytes(session, &b);
    if (status != 0 && status != OSCLT_ERR_PARTIAL_DATA) return failed("read", at, status);
    if (b.BufferSize > 0 && !sink(at, data.data(), b.BufferSize)) return failed("sink", at, OSCLT_ERR_INTERNAL_ERROR);
    at += b.BufferSize;
    if (status == OSCLT_ERR_PARTIAL_DATA) {
      // Partial data is a success only when the range is already complete.
      if (at < offset + size) return failed("read ended early", at, status);
      break;
    }
  }
  return {};
}

}  // namespace lodestar_team_copy

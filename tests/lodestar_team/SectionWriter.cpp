/*
 * Writes the caller's bytes through a session, either as hashed chunks or as plain buffers. On the
 * section path the bytes are cut and hashed up front; each section is then matched to learn which
 * chunks are lacking, waits in a queue, and is stored with just those chunks, in the order of the
 * matches. The low-bandwidth path only seeks and writes buffer after buffer. No bytes are copied
 * here, so the caller's memory must stay valid until the call returns.
 */
#include "SectionWriter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "mod_data/DataSections.h"
#include "mod_data/DataWriteBytes.h"

namespace lodestar_team_copy {

namespace {

constexpr uint32_t kOverlap = 2;

struct Section {
  uint64_t Offset = 0;
  uint32_t Size = 0;
  size_t First = 0, Count = 0;  // chunks of the cut
  std::vector<ClientSectionManifestRecord> Lacking;
};

}  // namespace

WriteResult writeSections(DataSessionHandle* session, const uint8_t* data, size_t size, uint64_t offset,
                          bool truncate, uint32_t nominal, const std::function<void(size_t)>& beforeMatch) {
  std::vector<ClientSectionManifestRecord> manifest;
  // Only the last chunk can be short: 10000 bytes give chunks of 4096, 4096 and 1808. No bytes
  // give no chunks, and the call then does no more than seek.
  for (size_t at = 0; at < size; at += kSectionChunk) {
    ClientSectionManifestRecord r{};
    const size_t n = std::min<size_t>(kSectionChunk, size - at);
    r.ChunkSize = static_cast<uint16_t>(n);
    unsigned int length = 0;
    EVP_Digest(data + at, n, r.Hash, &length, EVP_sha1(), nullptr);
    manifest.push_back(r);
  }
  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  uint32_t maxChunks = 0;
  if (const ErrorNum s = osCltData_SeekToWriteSections(session, offset, truncate, &mode, nominal, kOverlap, &maxChunks))
    return failed("seek to write sections", offset, s);
  // The smaller of what the session allows and what fits in nominal, but at least one chunk, since
  // a count of zero would never move first forward.
  const size_t perSection = std::max<size_t>(1, std::min<size_t>(maxChunks, nominal / kSectionChunk));
  std::deque<Section> pending;
  size_t index = 0;
  for (size_t first = 0; first < manifest.size() || !pending.empty();) {
    if (first < manifest.size() && pending.size() < kOverlap) {
      Section s;
      s.First = first;
      s.Count = std::min(perSection, manifest.size() - first);
      s.Offset = offset + uint64_t{first} * kSectionChunk;
      for (size_t i = first; i < first + s.Count; ++i) s.Size += manifest[i].ChunkSize;
      s.Lacking.resize(s.Count);
      if (beforeMatch) beforeMatch(index);
      ++index;
      uint32_t unmatched = 0;
      if (const ErrorNum status = osCltData_MatchSectionManifest(
              session, s.Offset, s.Size, static_cast<uint32_t>(s.Count), &manifest[first],
              static_cast<uint32_t>(s.Count), s.Lacking.data(), &unmatched))
        return failed("match", s.Offset, status);
      // Cuts the list, sized for the worst case, down to the chunks reported as lacking.
      s.Lacking.resize(unmatched);
      first += s.Count;
      pending.push_back(std::move(s));
      continue;
    }
    const Section s = std::move(pending.front());
    pending.pop_front();
    // The lacking chunks come in manifest order; the records point into the caller's bytes.
    std::vector<ClientSectionChunkRecord> chunks;
    // The search runs forward only and stays on a match, so two lacking chunks with the same hash
    // both take the first one's bytes, which are equal.
    size_t next = s.First;
    for (const auto& want : s.Lacking) {
      while (next < s.First + s.Count && std::memcmp(manifest[next].Hash, want.Hash, sizeof want.Hash) != 0) ++next;
      if (next == s.First + s.Count) return failed("match named a chunk the section lacks", s.Offset, -1000);
      ClientSectionChunkRecord c{};
      c.Manifest = want;
      c.DataSize = want.ChunkSize;
      c.pData = const_cast<uint8_t*>(data + next * kSectionChunk);
      chunks.push_back(c);
    }
    // The section's bytes in the caller's memory. A section that lacks nothing is still stored,
    // with null in place of both chunks and buffer.
    BufferType buffer{s.Size, const_cast<uint8_t*>(data + s.First * kSectionChunk)};
    if (const ErrorNum status =
            osCltData_StoreSection(session, s.Offset, s.Size, static_cast<uint32_t>(chunks.size()),
                                   chunks.empty() ? nullptr : chunks.data(), chunks.empty() ? nullptr : &buffer))
      return failed("store", s.Offset, status);
  }
  return {};
}

WriteResult writeLowBandwidth(DataSessionHandle* session, uint8_t* data, size_t size, uint64_t offset, bool truncate,
                              uint32_t buffer) {
  if (const ErrorNum s = osCltData_SeekToWriteBytes(session, offset, truncate, true, buffer))
    return failed("seek to write bytes", offset, s);
  for (size_t at = 0; at < size; at += buffer) {
    BufferType b{static_cast<uint32_t>(std::min<size_t>(buffer, size - at)), data + at};
    if (const ErrorNum s = osCltData_WriteBytes(session, &b)) return failed("write", offset + at, s);
  }
  return {};
}

}  // namespace lodestar_team_copy

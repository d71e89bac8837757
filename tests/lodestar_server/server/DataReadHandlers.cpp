// Section reads (54 to 56): an object handed out as sections in
// deduplicated form. A manifest names the section's chunks: the chunks a
// section write stored where they still hold the object's bytes, pieces of
// the bytes elsewhere; the chunk data then carry the bytes of the chunks asked for.
#include <algorithm>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"

namespace lodestar_test {

namespace {

using namespace data;

// Pieces of bytes that no stored chunk covers are cut at this size: a chunk
// no larger than a client takes.
constexpr uint64_t kPieceSize = kLargestVariableChunk;

// The stored chunk that starts exactly at `at`, when it still holds the object's bytes there.
std::optional<std::pair<SectionChunk, Bytes>> storedChunkAt(const ObjectData& o, uint64_t at) {
  // upper_bound gives the first section that starts past at, so the one before it is the last that
  // starts at or before it, and only that section is searched. Adding up the sizes gives each
  // chunk's place: in a section at 0 with chunks of 8000 and 9000 bytes, 8000 yields the second
  // chunk, while 8500 falls inside it and yields nothing.
  auto it = o.Sections.upper_bound(at);
  if (it == o.Sections.begin()) return std::nullopt;
  --it;
  uint64_t start = it->first;
  for (const auto& c : it->second.Chunks) {
    if (start == at) {
      Bytes bytes = o.Data.read(at, c.Size);
      if (bytes.size() != c.Size || sha1(bytes) != c.Hash) return std::nullopt;  // overwritten since
      return std::make_pair(c, std::move(bytes));
    }
    if (start > at) break;
    start += c.Size;
  }
  return std::nullopt;
}

// The chunks of [offset, end): with align, a stored chunk that crosses the
// end is taken whole while the section stays within limit.
std::vector<std::pair<SectionChunk, Bytes>> chunksOf(const ObjectData& o, uint64_t offset, uint64_t end, bool align,
                                                     uint64_t limit) {
  std::vector<std::pair<SectionChunk, Bytes>> out;
  uint64_t at = offset;
  while (at < end) {
    auto stored = storedChunkAt(o, at);
    // A stored chunk that crosses end needs align and the limit, which counts from offset. With
    // offset 0, end 10000 and a chunk of 4000 at 8000, the chunk ends at 12000 and is taken if
    // align is set and limit is at least 12000. Otherwise the bytes from 8000 to 10000 become a
    // piece of their own.
    if (stored && (at + stored->first.Size <= end || (align && at + stored->first.Size - offset <= limit))) {
      at += stored->first.Size;
      out.push_back(std::move(*stored));
      continue;
    }
    // n stays above zero, because at is below end and the next section starts above at, so the
    // loop moves on. It is stored in 16 bits below, which kPieceSize has to fit. After a cut
    // inside a section, its later chunks are found only if at lands exactly on one of their
    // starts.
    uint64_t n = std::min(end - at, kPieceSize);
    // Stop short of the next stored section, so that its chunks are found.
    if (auto next = o.Sections.upper_bound(at); next != o.Sections.end()) n = std::min(n, next->first - at);
    Bytes bytes = o.Data.read(at, n);
    out.emplace_back(SectionChunk{sha1(bytes), uint16_t(n)}, std::move(bytes));
    at += n;
  }
  return out;
}

// Mode, next offset and open transactions are set only once the checks have passed. An offset
// equal to the object's size is accepted here, but a manifest asked for there is refused.
Reply seekToReadSections(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  bool raw = false;
  if (v >= 6) {
    raw = in.boolean();
    reserved(in);
  }
  const uint32_t section = in.u32(), manifest = in.u32(), chunkData = in.u32();
  const uint16_t overlapping = in.u16();
  if (auto bad = malformed(in, "seek to read sections request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  uint64_t size = 0;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) { size = o.Data.size(); });
  if (offset > size) return refuse(kStatusPastExtent, "seek to " + std::to_string(offset) + " past the object's end");
  if (auto refused = agreeSections(server, d, raw, section, manifest, chunkData, overlapping)) return *refused;
  // Has to follow agreeSections, so that it rests on the section size agreed there.
  d.WrittenSectionLimit = uint64_t(d.SectionSize) + largestChunk(server, d);
  d.Mode = DataMode::ReadSections;
  d.NextSectionOffset = offset;
  // Transactions left from an earlier seek are dropped, which frees their ids and their places
  // under the overlap limit.
  d.ReadTransactions.clear();
  Reply reply;
  WireWriter(reply.Records).u32(d.SectionSize).u32(d.ManifestSize).u32(d.ChunkDataSize).u16(d.OverlappingTransactions);
  return reply;
}

// Keeps the chunks with their bytes under the transaction id, so that getSectionChunks serves what
// the manifest named even if the object is written in between. The transaction and the next offset
// are stored at the end, after the last refusal.
Reply getSectionManifest(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint8_t id = in.u8();
  reserved(in);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32();
  const bool align = in.boolean();
  reserved(in);
  if (auto bad = malformed(in, "get section manifest request")) return *bad;
  if (auto bad = checkPayId(r, id)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::ReadSections) return refuse(kStatusNotInReadSectionsMode, "not reading sections");
  if (size == 0 || size > d.SectionSize) return refuse(kStatusInvalidBufferSize, "section size " + std::to_string(size));
  if (d.ReadTransactions.count(id) || d.ReadTransactions.size() >= d.OverlappingTransactions)
    return refuse(kStatusTransactionInconsistency, "transaction " + std::to_string(id) + " already open or too many open");
  if (auto bad = checkNextSection(d, offset)) return *bad;
  ReadTransaction t;
  t.Offset = offset;
  t.RequestedSize = size;
  bool partial = false, past = true;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    const uint64_t objectSize = o.Data.size();
    if (offset >= objectSize) return;
    past = false;
    // With 25000 bytes in the object, a request for 10000 at 20000 ends at 25000 and is partial.
    // Such a section is not aligned, as nothing lies beyond its end.
    const uint64_t end = std::min<uint64_t>(offset + size, objectSize);
    partial = end < offset + size;
    if (!d.Teamed) {
      t.Chunks = chunksOf(o, offset, end, align && !partial, d.SectionSize);
      // Summed from the chunks, since an aligned section can be longer than asked for: 12000 for a
      // request of 10000 whose last chunk ends 2000 bytes later.
      for (const auto& [c, bytes] : t.Chunks) t.ActualSize += c.Size;
      return;
    }
    // A member of a team names the chunks of its own data only: the
    // stretches other members hold are holes here. The section still runs
    // to its end, or to the end of a chunk it takes whole there.
    uint64_t reached = end;
    for (const ExtentMap::Extent& e : o.Data.extents(offset, end - offset)) {
      if (e.Hole) continue;
      const uint64_t extentEnd = e.Offset + e.Size;
      // Only an extent that ends with the section may take a chunk beyond it. chunksOf measures
      // the limit from the offset it is given, so the distance already covered is taken off: with
      // a SectionSize of 65536 and an extent 20000 bytes in, 45536 remain.
      auto part = chunksOf(o, e.Offset, extentEnd, align && !partial && extentEnd == end,
                           d.SectionSize - (e.Offset - offset));
      uint64_t at = e.Offset;
      for (auto& chunk : part) {
        at += chunk.first.Size;
        t.Chunks.push_back(std::move(chunk));
      }
      reached = std::max(reached, at);
    }
    t.ActualSize = uint32_t(reached - offset);
  });
  // A team member may hold nothing of the section and then answers with an empty manifest; without
  // a team, no chunks means there is nothing to read.
  if (past || (!d.Teamed && t.Chunks.empty()))
    return refuse(kStatusPastExtent, "section at " + std::to_string(offset) + " past the object's end");
  Reply reply;
  for (const auto& [c, bytes] : t.Chunks) WireWriter(reply.Payload).bytes(c.Hash).u16(c.Size);
  if (reply.Payload.size() > d.ManifestSize)
    return refuse(kStatusInvalidBufferSize, "manifest of " + std::to_string(reply.Payload.size()) +
                                                " bytes above the agreed " + std::to_string(d.ManifestSize));
  // The next section starts where this one really ended, so a chunk taken whole past the requested
  // size is not handed out twice.
  d.NextSectionOffset = offset + t.ActualSize;
  d.Statistics.ResponseManifestDataTransferred += reply.Payload.size();
  WireWriter(reply.Records)
      .u8(id)
      .u8(0)
      .u32(t.ActualSize)
      .u32(uint32_t(t.Chunks.size()))
      .u8(kManifestVersion)
      .boolean(partial)
      .u32(uint32_t(reply.Payload.size()));
  // The marks are byte offsets into the record just written: 1 is the zero byte, 11 the partial
  // flag, 12 the payload size. They have to move with the layout.
  reply.Marks.Reserved = 1;
  reply.Marks.Boolean = 11;
  reply.Marks.DataSize = U32Mark{12, uint32_t(reply.Payload.size() + 1)};
  d.ReadTransactions[id] = std::move(t);
  return reply;
}

Reply getSectionChunks(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const uint8_t id = in.u8();
  reserved(in);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32(), count = in.u32();
  const uint8_t version = in.u8();
  const bool all = in.boolean();
  if (v >= 12) {
    const size_t at = in.pos();
    if (in.u8() != 1) in.fail("byte at " + std::to_string(at) + " not 1");
    reserved(in);
  }
  const uint32_t payloadSize = in.u32();
  if (auto bad = malformed(in, "get section chunks request")) return *bad;
  if (auto bad = checkPayId(r, id)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::ReadSections) return refuse(kStatusNotInReadSectionsMode, "not reading sections");
  auto it = d.ReadTransactions.find(id);
  if (it == d.ReadTransactions.end())
    return refuse(kStatusTransactionInconsistency, "transaction " + std::to_string(id) + " has no manifest");
  ReadTransaction& t = it->second;
  // On a team the section's size is the largest of the members' sizes.
  const bool teamedSize = d.Teamed && size >= std::min(t.RequestedSize, t.ActualSize) &&
                          size <= std::max<uint64_t>(t.RequestedSize, t.ActualSize) + largestChunk(server, d);
  if (t.Skip)
    return refuse(kStatusTransactionInconsistency, "chunks of transaction " + std::to_string(id) + ", a skipped section");
  if (offset != t.Offset || (size != t.RequestedSize && size != t.ActualSize && !teamedSize))
    return refuse(kStatusTransactionInconsistency, "chunks of transaction " + std::to_string(id) +
                                                       " asked for another section than its manifest");
  // A count of 0 with an empty payload passes: the reply then carries no chunks, unless all is
  // set, and the transaction still closes.
  if (payloadSize != r.Payload.size() || size_t(count) * kManifestRecordSize != r.Payload.size() ||
      version != kManifestVersion)
    return refuse(kStatusManifestInconsistency, "wanted-chunk manifest of " + std::to_string(r.Payload.size()) +
                                                    " bytes for " + std::to_string(count) + " chunks, announced " +
                                                    std::to_string(payloadSize) + ", version " + std::to_string(version));
  // Each wanted chunk is one of the section's, in section order.
  std::vector<size_t> wanted;
  WireReader list(r.Payload);
  size_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    SectionChunk c;
    readSha1(list, c.Hash);
    c.Size = list.u16();
    // next only moves forward, so one pass serves the whole list and each occurrence is used once.
    // For section chunks A, B, A, the list A, A gives 0 and 2, while B, B is refused at its second
    // entry.
    while (next < t.Chunks.size() && !(t.Chunks[next].first.Hash == c.Hash && t.Chunks[next].first.Size == c.Size))
      ++next;
    if (next == t.Chunks.size())
      return refuse(kStatusManifestInconsistency, "wanted chunk " + std::to_string(i) + " (" + hex(c.Hash) +
                                                      ") is not in the section after the one before");
    wanted.push_back(next++);
  }
  // The list has been checked by now, so a bad one is refused even when all is set.
  if (all) {
    wanted.clear();
    for (size_t i = 0; i < t.Chunks.size(); ++i) wanted.push_back(i);
  }
  Reply reply;
  uint64_t bytes = 0;
  for (size_t i : wanted) {
    const auto& [c, data] = t.Chunks[i];
    WireWriter(reply.Payload).bytes(c.Hash).u16(c.Size).u8(kAlgoRaw).bytes(data);
    // Counts object bytes alone. In the payload each chunk also has 23 bytes of hash, size and
    // algorithm, so 8000 bytes take 8023 of ChunkDataSize.
    bytes += data.size();
  }
  // The transaction stays open after this refusal, so the client can ask again for fewer chunks.
  if (reply.Payload.size() > d.ChunkDataSize)
    return refuse(kStatusInvalidBufferSize, "chunk data of " + std::to_string(reply.Payload.size()) +
                                                " bytes above the agreed " + std::to_string(d.ChunkDataSize));
  d.Statistics.ChunksRead += wanted.size();
  d.Statistics.BytesRead += bytes;
  d.Statistics.ResponseChunkDataTransferred += reply.Payload.size();
  d.Statistics.RequestManifestDataTransferred += r.PayloadSizeSent;
  WireWriter(reply.Records)
      .u8(id)
      .u8(0)
      .u32(uint32_t(wanted.size()))
      .u8(kChunkDataVersion)
      .u8(0)
      .u32(uint32_t(reply.Payload.size()));
  reply.Marks.Reserved = 1;
  reply.Marks.DataSize = U32Mark{8, uint32_t(reply.Payload.size() + 1)};
  // Done last because t refers into this entry; the id can then be used for a new manifest.
  d.ReadTransactions.erase(it);
  return reply;
}

}  // namespace

// A client has to seek first, since the other two refuse any other mode, and needs a manifest
// before its chunks. Chunks are looked up by id, so open transactions may be finished in any
// order.
void installDataReadHandlers(TestServer& server) {
  server.setHandler(kOpSeekToReadSections, seekToReadSections, true, kTypeData);
  server.setHandler(kOpGetSectionManifest, getSectionManifest, true, kTypeData);
  server.setHandler(kOpGetSectionChunks, getSectionChunks, true, kTypeData);
}

}  // namespace lodestar_test

// Manifests and chunk data between a transaction and a peer: a write road
// into a model server and a read road back out of it, bid manifests, and
// hostile or inconsistent manifests and payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <set>

#include "ChunkTestSupport.h"
#include "mod_lib/Lzo.h"

namespace {

// Reads exactly 20 bytes, so callers must make sure that many are left. In a manifest the hash is
// followed by a 2-byte size, giving 22-byte records; in a payload an algorithm byte comes as well,
// giving 23-byte headers.
Hash hashAt(const uint8_t* p) {
  Hash h;
  std::memcpy(h.data(), p, 20);
  return h;
}
// High byte first, whatever the host's own order: the bytes 0x29 0x7B give 0x29 * 256 + 0x7B =
// 10619. putBe16 is the reverse and must stay in step with it.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// What a server keeps of written sections: chunks by hash, and the manifest
// of the last section.
struct ModelServer {
  // Keyed by the hash of the uncompressed bytes and kept from one section to the next, which is
  // what lets a second write find chunks it need not send.
  std::map<Hash, Bytes> chunks;
  // Replaced by each call to match, so a read after two writes gets the second section back.
  Bytes sectionManifest;
  uint32_t sectionChunks = 0;

  // The unmatched manifest for a match manifest: each unknown chunk once, in order.
  Bytes match(const uint8_t* manifest, uint32_t size, uint32_t* count) {
    // The manifest is kept whole, before any filtering: reading the section back needs known and
    // repeated chunks in their places too, not just the ones that travel.
    sectionManifest.assign(manifest, manifest + size);
    sectionChunks = size / 22;
    Bytes unmatched;
    // Hashes already asked for in this call. They are not in chunks yet, because their data
    // arrives later through store.
    std::set<Hash> named;
    *count = 0;
    for (uint32_t p = 0; p < size; p += 22) {
      const Hash h = hashAt(manifest + p);
      // The order of the two tests matters little for the result, but both are needed: the first
      // drops chunks from earlier sections, the second drops repeats inside this one. With records
      // A, B, A and B already stored, only the first A goes into the unmatched manifest.
      if (chunks.count(h) || !named.insert(h).second) continue;
      unmatched.insert(unmatched.end(), manifest + p, manifest + p + 22);
      ++*count;
    }
    return unmatched;
  }
  // Takes a store-section payload; every chunk must restore to its hash.
  void store(const uint8_t* payload, uint32_t size) {
    // The step is missing here because records vary in length; p moves at the end of the body,
    // once the stored size is known.
    for (uint32_t p = 0; p < size;) {
      // The header must fit before its size field is read, and the data must fit before it is
      // copied. An ASSERT here returns from store alone, so the caller carries on with the test
      // already marked as failed.
      ASSERT_LE(p + 23, size);
      const Hash h = hashAt(payload + p);
      const uint16_t stored = be16(payload + p + 20);
      const uint8_t algorithm = payload[p + 22];
      ASSERT_LE(p + 23 + stored, size);
      Bytes data(payload + p + 23, payload + p + 23 + stored);
      if (algorithm == 6) {
        // Sizes on the wire are 16 bits wide, so 65536 bytes hold any chunk a manifest can
        // describe. length goes in as the room available and comes back as the restored size.
        Bytes restored(65536);
        uint32_t length = static_cast<uint32_t>(restored.size());
        ASSERT_EQ(0, osCltLzo_Decompress(nullptr, data.data(), stored, restored.data(), &length));
        restored.resize(length);
        data = restored;
      } else {
        ASSERT_EQ(0, algorithm);
      }
      // The hash covers the restored bytes, not the compressed ones, so this check also proves
      // that compression lost nothing.
      ASSERT_EQ(sha1(data.data(), data.size()), h);
      chunks[h] = data;
      // Header plus stored size, not restored size: a chunk of 10000 bytes compressed to 4000
      // moves p by 4023.
      p += 23 + stored;
    }
  }
  // Uncompressed chunk data for an unmatched-chunk manifest.
  Bytes chunkData(const uint8_t* request, uint32_t size) {
    Bytes payload;
    for (uint32_t p = 0; p < size; p += 22) {
      // at() throws for a hash the server never stored, so a request naming an unknown chunk fails
      // the test instead of sending empty data.
      const Bytes& data = chunks.at(hashAt(request + p));
      payload.insert(payload.end(), request + p, request + p + 20);
      putBe16(payload, static_cast<uint16_t>(data.size()));
      // Algorithm 0 marks plain data. The read side refuses anything else, as
      // HostileChunkDataIsRefused shows with 6.
      payload.push_back(0);
      payload.insert(payload.end(), data.begin(), data.end());
    }
    return payload;
  }
};

// Holds the two roads the tests are built from, and checks the transaction's state number after
// the main steps. Writing goes from 3 after cutting and hashing to 4 once the match manifest is
// out, and ends at 10 with the chunk data written. Reading goes from 6 with the manifest loaded,
// through 8 with wanted chunks marked and 5 with the request written, to 11 once the data is
// loaded.
class ChunkerSectionTest : public ChunkTest {
 protected:

  // Cut and hash, match, mark new, compress, store: one section written.
  void writeSection(ModelServer& server, const Bytes& original, bool withFlags, uint32_t* storedRecords = nullptr) {
    // The transaction gets its own copy, so the caller's bytes stay as they were for comparing
    // later.
    Bytes buffer = original;
    Transaction t(log(), buffer, variableMode(), 2000, breaker());
    cutAndHash(t, static_cast<uint32_t>(buffer.size()), 8);
    // One 22-byte record for each chunk. This is an exact fit, so a single record too many would
    // be refused.
    Bytes manifest(t.count() * 22);
    BufferType manifestBuffer{static_cast<uint32_t>(manifest.size()), manifest.data()};
    uint32_t added = 0, records = 0;
    // A match must name every chunk by its full hash, hence sparseness 1 and 20 key bytes; other
    // values are refused for this reason code.
    ASSERT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(
                     t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1, 20, &manifestBuffer, &added, &records));
    ASSERT_EQ(t.count() * 22, added);
    ASSERT_EQ(4u, t.state());
    uint32_t unmatchedCount = 0;
    const Bytes unmatched = server.match(manifest.data(), added, &unmatchedCount);
    // Filled with a value that is neither 0 nor 1, so an entry the call failed to set can't be
    // counted as a flag further down.
    Bytes flags(t.count(), 0xEE);
    uint32_t marked = 0;
    // The count and the flag array go together: both or neither. Passing just one is refused with
    // -1100.
    ASSERT_EQ(0, osCltChk_MarkNewServerChunks(t.get(), unmatched.data(), static_cast<uint32_t>(unmatched.size()),
                                              unmatchedCount, withFlags ? &marked : nullptr,
                                              withFlags ? flags.data() : nullptr));
    // The two sides agree because the server names each missing hash once and the transaction
    // counts a repeated chunk once.
    ASSERT_EQ(unmatchedCount, t->UnmatchedChunkCount);
    ASSERT_EQ(0, osCltChk_CompressNewChunks(t.get(), 8, true));
    // Room for the worst case, where every chunk is new and goes out at its full size behind its
    // 23-byte header.
    Bytes payload(buffer.size() + t.count() * 23);
    BufferType payloadBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
    uint32_t bytes = 0, stored = 0;
    uint32_t flagged = 0;
    // Adds the result of the comparison, 0 or 1. This is the number the next call is told to
    // expect among the flags.
    for (uint8_t f : flags) flagged += f == 1;
    ASSERT_EQ(0, osCltChk_PopulateServerSectionChunkDataBuffer(t.get(), &payloadBuffer, &bytes, &stored,
                                                               withFlags ? flagged : 0,
                                                               withFlags ? flags.data() : nullptr));
    ASSERT_EQ(unmatchedCount, stored);
    ASSERT_EQ(10u, t.state());
    // A fatal failure inside store ends only that function, and the line after it still runs.
    server.store(payload.data(), bytes);
    if (storedRecords) *storedRecords = stored;
  }

  // Starts a read transaction and loads the server's section manifest (state 6).
  std::unique_ptr<Transaction> loadManifest(ModelServer& server, Bytes& chunkBuffer, uint32_t sectionSize) {
    // No breaker is passed: on this side the cuts come from the server's manifest and nothing is
    // cut again. chunkBuffer takes the place of the section's bytes.
    auto t = std::make_unique<Transaction>(log(), chunkBuffer, variableMode(), 2000);
    BufferType manifest{static_cast<uint32_t>(server.sectionManifest.size()), server.sectionManifest.data()};
    // EXPECT instead of ASSERT, because gtest's fatal assertions return without a value and so
    // can't be used in a function that returns one.
    EXPECT_EQ(0, osCltChk_LoadServerSectionManifest(t->get(), sectionSize, server.sectionChunks, &manifest));
    return t;
  }

  // Marks the given records wanted and writes the request for their data (state 5).
  Bytes requestChunks(Transaction& t, const std::vector<uint32_t>& wanted) {
    std::vector<ClientSectionManifestRecord> list;
    // A section may hold the same chunk several times, but its data is wanted once. The request
    // can therefore be shorter than the list of indices passed in.
    std::set<Hash> named;
    for (uint32_t i : wanted) {
      const ChunkManifestRecord& r = t.record(i);
      if (!named.insert(std::to_array(r.Hash)).second) continue;
      // The size comes from the loaded record, so hash and size are sure to agree when the
      // transaction looks the entry up again.
      ClientSectionManifestRecord entry{r.UncompressedSize, {}};
      std::memcpy(entry.Hash, r.Hash, 20);
      list.push_back(entry);
    }
    EXPECT_EQ(0, osCltChk_MarkNewClientChunks(t.get(), static_cast<uint32_t>(list.size()), list.data()));
    EXPECT_EQ(8u, t.state());
    // Sized for the distinct chunks alone. An empty list gives an empty buffer, and the steps
    // still run through states 8 and 5.
    Bytes request(list.size() * 22);
    BufferType requestBuffer{static_cast<uint32_t>(request.size()), request.data()};
    uint32_t added = 0, records = 0;
    EXPECT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(
                     t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS, 1, 20, &requestBuffer,
                     &added, &records));
    EXPECT_EQ(list.size(), records);
    EXPECT_EQ(5u, t.state());
    request.resize(added);
    return request;
  }
};

TEST_F(ChunkerSectionTest, WriteRoadIntoReadRoadGivesBackTheBytes) {
  // Both ways of marking new chunks must lead to the same result: with flags for one member, and
  // with null pointers in their place.
  for (bool withFlags : {false, true}) {
    SCOPED_TRACE(withFlags);
    ModelServer server;
    const Bytes earlier = mixedBytes(1 << 20, 20);
    writeSection(server, earlier, withFlags);
    const size_t known = server.chunks.size();
    // Starts with the same bytes as the earlier section, so the cuts there should fall in the same
    // places and give hashes the server knows. The chunk that spans the join at 300000 is a new
    // one.
    Bytes original = Bytes(earlier.begin(), earlier.begin() + 300000);  // much of it known already
    const Bytes more = mixedBytes(1 << 20, 21);
    original.insert(original.end(), more.begin(), more.end());
    uint32_t stored = 0;
    writeSection(server, original, withFlags, &stored);
    EXPECT_LT(stored, server.sectionChunks);  // known chunks did not travel again
    // Holds only because the server asks for each missing hash once; a chunk sent twice would
    // raise stored without adding to the map.
    EXPECT_EQ(known + stored, server.chunks.size());

    // The library itself says how large the chunk buffer must be for this section size and mode,
    // and the read has to succeed with just that much.
    ChunkingDimensions dimensions{};
    const StorageModeType mode = variableMode();
    ASSERT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(log(), static_cast<uint32_t>(original.size()), &mode,
                                                              &dimensions));
    Bytes chunkBuffer(dimensions.ChunkDataBufferSize);
    auto t = loadManifest(server, chunkBuffer, static_cast<uint32_t>(original.size()));
    std::vector<ClientSectionManifestRecord> manifest(t->count());
    uint32_t returned = 0;
    // The final false asks for all records, known or not, since the whole section is to be rebuilt
    // from them. With true, only the new ones come back.
    ASSERT_EQ(0, osCltChk_PopulateClientSectionManifestBuffer(t->get(), static_cast<uint32_t>(manifest.size()),
                                                              manifest.data(), &returned, false));
    ASSERT_EQ(server.sectionChunks, returned);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < returned; ++i) all.push_back(i);
    const Bytes request = requestChunks(*t, all);
    Bytes payload = server.chunkData(request.data(), static_cast<uint32_t>(request.size()));
    BufferType payloadBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
    // The chunk count is the transaction's own, not the length of the list of indices, because
    // repeated chunks were dropped from the request.
    ASSERT_EQ(0, osCltChk_LoadServerSectionChunkData(t->get(), t->get()->UnmatchedChunkCount, &payloadBuffer,
                                                     static_cast<uint32_t>(payload.size())));
    EXPECT_EQ(11u, t->state());

    // Chunks handed out in place, and copied into the caller's buffer.
    std::vector<ClientSectionChunkRecord> chunks(returned);
    uint32_t count = 0;
    // Without a buffer the records point at data the transaction already holds. The array has room
    // for every record, while count is the number of distinct chunks and may be lower.
    ASSERT_EQ(0, osCltChk_PopulateClientSectionChunkDataBuffer(t->get(), returned, chunks.data(), nullptr, &count));
    Bytes copy(original.size());
    BufferType copyBuffer{static_cast<uint32_t>(copy.size()), copy.data()};
    std::vector<ClientSectionChunkRecord> copied(returned);
    uint32_t copiedCount = 0;
    ASSERT_EQ(0, osCltChk_PopulateClientSectionChunkDataBuffer(t->get(), returned, copied.data(), &copyBuffer,
                                                               &copiedCount));
    ASSERT_EQ(count, copiedCount);
    std::map<Hash, Bytes> byHash;
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(0, chunks[i].CompressionAlgorithm);
      ASSERT_EQ(chunks[i].DataSize, copied[i].DataSize);
      ASSERT_EQ(0, std::memcmp(chunks[i].pData, copied[i].pData, chunks[i].DataSize));
      // Shows that these pointers lead into the caller's copy and not back to the payload, at
      // least as far as its lower end goes.
      ASSERT_GE(copied[i].pData, copy.data());
      // Collected by hash because a repeated chunk arrives once yet is needed in several places.
      byHash[std::to_array(chunks[i].Manifest.Hash)] = Bytes(chunks[i].pData, chunks[i].pData + chunks[i].DataSize);
    }
    Bytes rebuilt;
    // Goes through the full manifest in section order, so joining the chunks gives the original
    // bytes, repeats included.
    for (const auto& entry : manifest) {
      const Bytes& data = byHash.at(std::to_array(entry.Hash));
      ASSERT_EQ(entry.ChunkSize, data.size());
      rebuilt.insert(rebuilt.end(), data.begin(), data.end());
      // Each wanted chunk's place in the payload, found by a forward search.
      uint8_t found = 0;
      // The search starts from 0 for every entry. A repeated chunk may lie earlier in the payload
      // than the one before it, and a search carried on from there would miss it.
      uint32_t offset = 0, from = 0;
      ASSERT_EQ(0, osCltChk_GetChunkOffsetGivenChunkHash(t->get(), entry.Hash, &from, &found, &offset));
      ASSERT_EQ(1, found);
      // With data loaded, the offset counts from the start of the payload and points past the
      // 23-byte header at the chunk's bytes. Before that it is the place in the section, as the
      // next test shows.
      ASSERT_EQ(0, std::memcmp(payload.data() + offset, data.data(), data.size()));
    }
    EXPECT_EQ(original, rebuilt);
  }
}

// position is both the starting point and the result. After a hit it is one past the record found,
// so 2 becomes 3; after a miss it is the record count, and the offset is left alone.
TEST_F(ChunkerSectionTest, OffsetSearchMovesForwardAndMissesAtTheEnd) {
  ModelServer server;
  const Bytes original = mixedBytes(200000, 22);
  writeSection(server, original, false);
  Bytes chunkBuffer(400000);
  auto t = loadManifest(server, chunkBuffer, 200000);
  ASSERT_GE(t->count(), 4u);
  // 99 is a marker that lets the test tell a written offset from an untouched one.
  uint32_t position = 0, offset = 99;
  uint8_t found = 0;
  ASSERT_EQ(0, osCltChk_GetChunkOffsetGivenChunkHash(t->get(), t->record(2).Hash, &position, &found, &offset));
  EXPECT_EQ(1, found);
  EXPECT_EQ(t->record(2).ChunkOffset, offset);  // the chunk's place in the section
  EXPECT_EQ(3u, position);
  offset = 99;
  uint8_t absent[20];
  // Stands for a hash no chunk has; a SHA-1 of twenty 0xFF bytes is not to be expected in
  // practice.
  std::memset(absent, 0xFF, sizeof absent);
  ASSERT_EQ(0, osCltChk_GetChunkOffsetGivenChunkHash(t->get(), absent, &position, &found, &offset));
  EXPECT_EQ(0, found);
  EXPECT_EQ(t->count(), position);
  EXPECT_EQ(99u, offset);
}

// A record is taken when the top bits of its last hash byte are zero, one bit for each doubling of
// the sparseness. With 4 the mask is 0xC0, so last bytes 0 to 63 pass, about a quarter; with 128
// the mask is 0xFE and just 0 and 1 pass. Each record taken adds the first keyBytes bytes of its
// hash and no size.
TEST_F(ChunkerSectionTest, BidManifestsSampleByTheLastHashByte) {
  Bytes bytes = randomBytes(4 << 20, 23);
  Transaction t(log(), bytes, variableMode(), 2000, breaker());
  cutAndHash(t, 4 << 20, 16);
  const struct {
    uint64_t sparseness;
    uint64_t keyBytes;
    uint8_t mask;
  } cases[] = {{1, 20, 0x00}, {1, 4, 0x00}, {2, 8, 0x80}, {4, 20, 0xC0}, {128, 12, 0xFE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sparseness);
    // Built here straight from the records, so the library's sampling is compared with an
    // independent one.
    Bytes expected;
    for (uint32_t i = 0; i < t.count(); ++i)
      if ((t.record(i).Hash[19] & c.mask) == 0) expected.insert(expected.end(), t.record(i).Hash, t.record(i).Hash + c.keyBytes);
    Bytes out(t.count() * 22 + 1, 0xA5);
    BufferType buffer{static_cast<uint32_t>(out.size() - 1), out.data()};
    uint32_t added = 0, records = 0;
    ASSERT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID,
                                                             c.sparseness, c.keyBytes, &buffer, &added, &records));
    EXPECT_EQ(expected.size(), added);
    EXPECT_EQ(expected.size() / c.keyBytes, records);
    EXPECT_EQ(0, std::memcmp(expected.data(), out.data(), added));
    EXPECT_EQ(3u, t.state());  // a bid leaves the state
  }
  // Team members build their bid manifests on their own threads at once.
  const uint64_t before = t->APICallMetrics.CallCount[OSCLTCHK_API_POPULATE_SERVER_SECTION_MANIFEST_BUFFER];
  // Each thread writes to its own buffer and shares nothing but the transaction. The vector is not
  // resized while they run, so the references they hold stay valid.
  std::vector<Bytes> outs(8, Bytes(t.count() * 22));
  std::vector<std::thread> members;
  // Threads count their failures here and the main thread checks the sum after joining, which
  // keeps gtest's assertions out of the workers.
  std::atomic<int> failures{0};
  for (auto& out : outs)
    members.emplace_back([&t, &out, &failures] {
      for (int round = 0; round < 20; ++round) {
        BufferType buffer{static_cast<uint32_t>(out.size()), out.data()};
        uint32_t added = 0, records = 0;
        if (osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID, 4,
                                                         20, &buffer, &added, &records) != 0)
          ++failures;
      }
    });
  for (auto& member : members) member.join();
  EXPECT_EQ(0, failures.load());
  // Whole buffers can be compared because they all started as zeros, so the bytes behind the
  // sampled records are equal as well.
  for (const auto& out : outs) EXPECT_EQ(outs[0], out);
  // 8 threads with 20 rounds each make 160 calls. An update lost between threads would leave the
  // count lower.
  EXPECT_EQ(before + 160, t->APICallMetrics.CallCount[OSCLTCHK_API_POPULATE_SERVER_SECTION_MANIFEST_BUFFER]);

  // A bid record needs a full record's room, even if its key bytes would fit.
  Bytes small(25 + 4, 0x5A);
  // The first record asks for 22 of 25 bytes and goes in, but advances by its 4 key bytes only.
  // The second would need 4 + 22 = 26, so it is refused.
  BufferType tight{25, small.data()};
  uint32_t added = 0, records = 0;
  EXPECT_EQ(-1000, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID,
                                                               1, 4, &tight, &added, &records));
  EXPECT_NE(std::string::npos, logText().find("Buffer overflow detected, 26 bytes will be inserted into a buffer of size 25."));
  EXPECT_EQ(0, std::memcmp(small.data(), t.record(0).Hash, 4));  // the one record that had room
  // Covers the rest of the 25 bytes as well as the 4 behind them: the refused record wrote nothing
  // at all.
  for (size_t i = 4; i < small.size(); ++i) EXPECT_EQ(0x5A, small[i]);
}

TEST_F(ChunkerSectionTest, ManifestRequestRefusals) {
  Bytes bytes = mixedBytes(100000, 24);
  Transaction t(log(), bytes, variableMode(), 200, breaker());
  cutAndHash(t, 100000);
  Bytes out(t.count() * 22);
  BufferType buffer{static_cast<uint32_t>(out.size()), out.data()};
  uint32_t added = 0, records = 0;
  // Each row breaks one rule. Sparseness must be a power of 2 from 1 to 128 and the key bytes 1 to
  // 20; match and unmatched requests also insist on 1 and 20.
  const struct {
    uint32_t reason;
    uint64_t sparseness;
    uint64_t keyBytes;
    const char* message;
  } cases[] = {
      {0, 0, 20, "sparseness is zero."},
      {0, 256, 20, "sparseness 256 is more than 128."},
      {0, 12, 20, "sparseness 12 is not a power of 2."},
      {0, 2, 0, "numKeyHashBytes 0 out of range (1..20)."},
      {0, 2, 21, "numKeyHashBytes 21 out of range (1..20)."},
      {3, 1, 20, "Did not expect 3 as reason for calling"},
      {1, 2, 20, "sparseness passed as 2 but expected 1 when called for reason OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH"},
      {2, 1, 8, "numKeyHashBytes passed as 8 but expected 20 when called for reason OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(-1000, osCltChk_PopulateServerSectionManifestBuffer(t.get(), c.reason, c.sparseness, c.keyBytes, &buffer,
                                                                 &added, &records))
        << c.message;
    EXPECT_NE(std::string::npos, logText().find(c.message)) << c.message;
  }
  // None of the refused calls moved the transaction on, so a proper request can still follow.
  EXPECT_EQ(3u, t.state());
  // The match manifest overflows a buffer one record short; nothing lands behind it.
  Bytes shortOut(out.size() - 22 + 8, 0x77);
  // The transaction is told of one record less than it needs, while the vector has 8 more bytes
  // that must keep their filling.
  BufferType shortBuffer{static_cast<uint32_t>(out.size() - 22), shortOut.data()};
  EXPECT_EQ(-1000, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH,
                                                               1, 20, &shortBuffer, &added, &records));
  for (size_t i = shortBuffer.BufferSize; i < shortOut.size(); ++i) ASSERT_EQ(0x77, shortOut[i]);
  EXPECT_EQ(3u, t.state());

  // Unmatched manifests that do not fit the records.
  ASSERT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH,
                                                           1, 20, &buffer, &added, &records));
  // The first record, hash and size. Naming it twice is accepted since the copies stand next to
  // each other; marked and the transaction's count both stay at 1.
  Bytes twice(out.begin(), out.begin() + 22);
  twice.insert(twice.end(), out.begin(), out.begin() + 22);  // the same chunk named twice in a row
  uint32_t marked = 0;
  Bytes flags(t.count());
  ASSERT_EQ(0, osCltChk_MarkNewServerChunks(t.get(), twice.data(), 44, 2, &marked, flags.data()));
  EXPECT_EQ(1u, marked);
  EXPECT_EQ(1u, t->UnmatchedChunkCount);
  // A second member lacking the same chunk: flagged again, counted once.
  ASSERT_EQ(0, osCltChk_MarkNewServerChunks(t.get(), twice.data(), 22, 1, &marked, flags.data()));
  // This number covers chunks newly marked by the call, and here the chunk was marked before. The
  // flag is still set, because it tells what this member lacks.
  EXPECT_EQ(0u, marked);
  EXPECT_EQ(1, flags[0]);
  EXPECT_EQ(1u, t->UnmatchedChunkCount);

  // Record 1 followed by record 0. Matching runs forward through the section, so after record 1
  // the earlier one is no longer found. The message's chunk 1 is the entry's index in this
  // unmatched manifest.
  Bytes backwards(out.begin() + 22, out.begin() + 44);
  backwards.insert(backwards.end(), out.begin(), out.begin() + 22);
  Bytes wrongSize(out.begin() + 22, out.begin() + 44);
  // Byte 21 is the low byte of the size. The hash still finds its record, so it is the size
  // comparison that fails.
  wrongSize[21] ^= 1;
  const struct {
    Bytes manifest;
    uint32_t size;
    uint32_t count;
    ErrorNum status;
    const char* message;
  } bad[] = {
      {backwards, 44, 2, -1000, "Unable to find chunk 1 ("},
      {wrongSize, 22, 1, -3503, "Internal chunk (1) size"},
      {twice, 43, 2, -1000, "The unmatched manifest buffer size (43) and the number of unmatched manifest records do not match (2 * 22 = 44)."},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(c.status, osCltChk_MarkNewServerChunks(t.get(), c.manifest.data(), c.size, c.count, nullptr, nullptr))
        << c.message;
    EXPECT_NE(std::string::npos, logText().find(c.message)) << c.message;
  }
  // A count without flags, then a missing manifest: both are refused as bad pointers, before the
  // contents matter.
  EXPECT_EQ(-1100, osCltChk_MarkNewServerChunks(t.get(), twice.data(), 44, 2, &marked, nullptr));
  EXPECT_EQ(-1100, osCltChk_MarkNewServerChunks(t.get(), nullptr, 44, 2, nullptr, nullptr));
}

TEST_F(ChunkerSectionTest, LoadedManifestsAreValidated) {
  // Builds a wire manifest with made-up hashes, which is enough because loading checks sizes and
  // counts; there is no data yet to hash.
  auto manifestOf = [](std::vector<uint16_t> sizes) {
    Bytes m;
    uint8_t n = 0;
    for (uint16_t s : sizes) {
      // The counter runs on from one record to the next, so the hashes differ: 1 to 20, then 21 to
      // 40. Five records reach 100, well below where a byte would wrap.
      for (int i = 0; i < 20; ++i) m.push_back(++n);
      putBe16(m, s);
    }
    return m;
  };
  const struct {
    const char* name;
    StorageModeType mode;
    std::vector<uint16_t> sizes;
    uint32_t sectionSize;
    uint32_t claimedChunks;  // 0: the real count
    ErrorNum status;
    const char* message;
  } cases[] = {
      {"valid", variableMode(), {3000, 10619, 1}, 13620, 0, 0, nullptr},
      {"sizes do not add up", variableMode(), {3000, 4000}, 7001, 0, -3100,
       "Calculated section size (7000) mismatch with given section size (7001)."},
      {"oversized chunk", variableMode(), {3000, 10620}, 13620, 0, -3101,
       "Chunk size validation failed for chunk : 1. Chunk size : 10620 (Max : 10619)."},
      {"empty chunk", variableMode(), {3000, 0}, 3000, 0, -3101,
       "Chunk size validation failed for chunk : 1. Chunk size : 0 (Min : 1)."},
      {"short fixed block", fixedMode(4096), {4096, 1000}, 5096, 0, -3101,
       "Chunk size validation failed for chunk : 1. Chunk size : 1000 (Min : 4096)."},
      {"too many chunks", variableMode(), {3000, 3000, 3000, 3000, 3000}, 15000, 0, -3106,
       "numSectionChunks (5) greater than maximum section chunks (4)."},
      {"count beyond the bytes", variableMode(), {3000}, 3000, 2, -1000,
       "Manifest buffer of 22 bytes can't hold 2 manifest records."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunkBuffer(100000);
    // The 4 is the most chunks this transaction takes, which the row with five chunks goes past.
    Transaction t(log(), chunkBuffer, c.mode, 4);
    Bytes manifest = manifestOf(c.sizes);
    BufferType buffer{static_cast<uint32_t>(manifest.size()), manifest.data()};
    // A row may claim more chunks than its manifest has bytes for: 2 records need 44 bytes, but a
    // single one brings 22.
    const uint32_t chunks = c.claimedChunks ? c.claimedChunks : static_cast<uint32_t>(c.sizes.size());
    EXPECT_EQ(c.status, osCltChk_LoadServerSectionManifest(t.get(), c.sectionSize, chunks, &buffer));
    if (c.message) {
      EXPECT_NE(std::string::npos, logText().find(c.message));
    }
    // Validation failures keep the loaded records; other refusals load nothing.
    const bool loaded = c.status == 0 || c.status == -3100 || c.status == -3101;
    EXPECT_EQ(loaded ? 6u : 1u, t.state());
    if (loaded) {
      EXPECT_EQ(c.sizes.size(), t.count());
    }
    if (c.status == 0) {
      // Offsets are the running sum of the sizes before: 0, then 3000, then 3000 + 10619 = 13619.
      EXPECT_EQ(0u, t.record(0).ChunkOffset);
      EXPECT_EQ(3000u, t.record(1).ChunkOffset);
      EXPECT_EQ(13619u, t.record(2).ChunkOffset);
    }
  }
}

TEST_F(ChunkerSectionTest, HostileChunkDataIsRefused) {
  ModelServer server;
  const Bytes original = mixedBytes(150000, 25);
  writeSection(server, original, false);
  Bytes probeBuffer(400000);
  auto probe = loadManifest(server, probeBuffer, 150000);
  // The request and its answer are made once and used for every case. That works because each case
  // loads the same manifest and asks for the same three records.
  const Bytes request = requestChunks(*probe, {0, 1, 2});
  const Bytes good = server.chunkData(request.data(), static_cast<uint32_t>(request.size()));

  // Edits a fresh copy, so cases can't affect each other. In the first record, bytes 0 to 19 are
  // the hash, 20 and 21 the size and 22 the algorithm, which is what the edits below aim at.
  auto changed = [&](auto edit) {
    Bytes p = good;
    edit(p);
    return p;
  };
  const struct {
    const char* name;
    Bytes payload;
    uint32_t chunks;
    // The size of the internal buffer as claimed by the caller. The row with 100 fails on this
    // number although the vector really has 400000 bytes.
    uint32_t actualSize;
    ErrorNum status;
    const char* message;
  } cases[] = {
      {"truncated data", Bytes(good.begin(), good.end() - 1), 3, 400000, -3505, "data spans till"},
      {"truncated header", Bytes(good.begin(), good.begin() + 10), 3, 400000, -1000, "current record spans till : 23"},
      {"hash mismatch", changed([](Bytes& p) { p[5] ^= 1; }), 3, 400000, -3503,
       "Internal chunk (0) hash code mismatch with External chunk."},
      {"compressed data from the server", changed([](Bytes& p) { p[22] = 6; }), 3, 400000, -3102,
       "Compression algorithm validation failed for chunk : 0. Expecting : 0 (NO_COMPRESSION), got : 6."},
      {"size mismatch", changed([&](Bytes& p) { p[21] ^= 1; }), 3, 400000, -3503, "mismatch with External chunk size"},
      {"trailing bytes", changed([](Bytes& p) { p.push_back(0); }), 3, 400000, -1000,
       "Did not use all of input buffer"},
      {"more chunks than records", good, 5000, 400000, -1000, "numUnmatchedSectionChunks is 5000 but ChunkManifestRecordCount is only"},
      {"internal buffer too small", good, 3, 100, -1000, "Internal chunk data buffer can't hold section uncompressed data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes chunkBuffer(400000);
    auto t = loadManifest(server, chunkBuffer, 150000);
    // The returned request is not needed here; the call is made to mark the chunks and bring the
    // transaction to state 5, where data may be loaded.
    requestChunks(*t, {0, 1, 2});
    Bytes payload = c.payload;
    BufferType buffer{static_cast<uint32_t>(payload.size()), payload.data()};
    EXPECT_EQ(c.status, osCltChk_LoadServerSectionChunkData(t->get(), c.chunks, &buffer, c.actualSize));
    EXPECT_NE(std::string::npos, logText().find(c.message)) << c.message;
    // A refused payload leaves the state as it was before the load.
    EXPECT_EQ(5u, t->state());
  }
  // A transaction without new records takes only an empty payload.
  Bytes chunkBuffer(400000);
  auto t = loadManifest(server, chunkBuffer, 150000);
  // Wanting nothing still takes the transaction through the same steps, so the load below is
  // allowed and must finish at 11 with nothing in the byte stream.
  requestChunks(*t, {});
  BufferType empty{0, nullptr};
  EXPECT_EQ(0, osCltChk_LoadServerSectionChunkData(t->get(), 0, &empty, 0));
  EXPECT_EQ(11u, t->state());
  EXPECT_EQ(0u, t->get()->ByteStreamBuffer.BufferSize);
}

TEST_F(ChunkerSectionTest, CallerManifestRoadAndItsChunkDataChecks) {
  // The caller cut and hashed the section itself; it hands over the manifest,
  // then the data of the chunks the server lacks.
  ModelServer server;
  Bytes original = mixedBytes(300000, 26);
  // What the caller would know after its own cutting: size and hash of each chunk in section
  // order, repeats included.
  std::vector<ClientSectionManifestRecord> callerManifest;
  {
    // This transaction exists only to produce the manifest. It ends with the block, and later ones
    // get the cuts from callerManifest.
    Bytes copy = original;
    Transaction cut(log(), copy, variableMode(), 500, breaker());
    cutAndHash(cut, 300000);
    for (uint32_t i = 0; i < cut.count(); ++i) {
      ClientSectionManifestRecord r{cut.record(i).UncompressedSize, {}};
      std::memcpy(r.Hash, cut.record(i).Hash, 20);
      callerManifest.push_back(r);
    }
  }
  writeSection(server, Bytes(original.begin(), original.begin() + 100000), false);  // some chunks known

  const ModelServer seeded = server;  // each road below starts from the same server
  // Leads a transaction up to the point where chunk data is expected and returns the list of new
  // chunks. Loading the caller's manifest gives state 3, the same as cutting and hashing, so the
  // steps after it are those of writeSection. Its ASSERTs return from the lambda only.
  auto start = [&](Transaction& t, std::vector<ClientSectionManifestRecord>& unmatched) {
    server = seeded;
    ASSERT_EQ(0, osCltChk_LoadClientSectionManifest(t.get(), 300000, static_cast<uint32_t>(callerManifest.size()),
                                                    callerManifest.data()));
    EXPECT_EQ(3u, t.state());
    Bytes manifest(callerManifest.size() * 22);
    BufferType buffer{static_cast<uint32_t>(manifest.size()), manifest.data()};
    uint32_t added = 0, records = 0, count = 0;
    ASSERT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH,
                                                             1, 20, &buffer, &added, &records));
    Bytes unmatchedWire = server.match(manifest.data(), added, &count);
    unmatchedWire.reserve(1);  // a real buffer even when nothing is unmatched
    ASSERT_EQ(0, osCltChk_MarkNewServerChunks(t.get(), unmatchedWire.data(), static_cast<uint32_t>(unmatchedWire.size()),
                                              count, nullptr, nullptr));
    // Room for all records, though just the new ones are asked for, since a shorter array is
    // refused whatever the number returned. It is cut down afterwards.
    unmatched.resize(callerManifest.size());
    uint32_t returned = 0;
    ASSERT_EQ(0, osCltChk_PopulateClientSectionManifestBuffer(t.get(), static_cast<uint32_t>(unmatched.size()),
                                                              unmatched.data(), &returned, true));
    ASSERT_EQ(count, returned);
    unmatched.resize(returned);
  };
  // The caller's chunk data: each new chunk's bytes, from its own data buffer.
  Bytes data = original;
  // Walks the section's manifest and the unmatched list side by side, which works because both are
  // in section order. Sending a repeated chunk twice is avoided as next has already moved past it.
  auto chunkArray = [&](const std::vector<ClientSectionManifestRecord>& unmatched) {
    std::vector<ClientSectionChunkRecord> array;
    uint32_t offset = 0, next = 0;
    for (const auto& m : callerManifest) {
      if (next < unmatched.size() && std::memcmp(m.Hash, unmatched[next].Hash, 20) == 0) {
        array.push_back({m, 0, m.ChunkSize, data.data() + offset});
        ++next;
      }
      // Moves on for known chunks too. If a 3000-byte known chunk comes first, the new one after
      // it has its data at offset 3000.
      offset += m.ChunkSize;
    }
    return array;
  };
  // The range the chunk pointers must stay in; the cases that point before its start or past its
  // end are refused with -3505.
  BufferType dataBuffer{static_cast<uint32_t>(data.size()), data.data()};
  {
    // Ten bytes can't hold the section, so this road works only with the chunk data in the
    // caller's own buffer.
    Bytes unused(10);
    Transaction t(log(), unused, variableMode(), 500);
    std::vector<ClientSectionManifestRecord> unmatched;
    start(t, unmatched);
    ASSERT_FALSE(unmatched.empty());
    auto array = chunkArray(unmatched);
    ASSERT_EQ(0, osCltChk_LoadClientSectionChunkData(t.get(), static_cast<uint32_t>(array.size()), array.data(), &dataBuffer));
    ASSERT_EQ(0, osCltChk_CompressNewChunks(t.get(), 4, true));
    Bytes payload(400000);
    BufferType payloadBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
    uint32_t bytes = 0, records = 0;
    ASSERT_EQ(0, osCltChk_PopulateServerSectionChunkDataBuffer(t.get(), &payloadBuffer, &bytes, &records, 0, nullptr));
    const size_t before = server.chunks.size();
    server.store(payload.data(), bytes);
    // Each unmatched chunk arrives under a hash the server lacked, so the map grows by exactly
    // that number.
    EXPECT_EQ(before + unmatched.size(), server.chunks.size());
  }
  const struct {
    const char* name;
    // A plain function pointer is enough because the edits capture nothing. They get the data
    // buffer as an argument so that they can aim pointers at its edges.
    void (*edit)(std::vector<ClientSectionChunkRecord>&, const BufferType&);
    ErrorNum status;
    const char* message;
  } cases[] = {
      {"compressed entry", [](auto& a, const BufferType&) { a[0].CompressionAlgorithm = 6; }, -3102,
       "Compression algorithm validation failed for chunk"},
      {"data before the buffer", [](auto& a, const BufferType& b) { a[0].pData = static_cast<uint8_t*>(b.pBufferLocation) - 1; },
       -3505, "comes before chunk buffer start"},
      {"data past the buffer",
       [](auto& a, const BufferType& b) { a[0].pData = static_cast<uint8_t*>(b.pBufferLocation) + b.BufferSize - 10; }, -3505,
       "comes after chunk buffer end"},
      {"hash mismatch", [](auto& a, const BufferType&) { a[0].Manifest.Hash[0] ^= 1; }, -3503, "hash code mismatch"},
      {"size mismatch", [](auto& a, const BufferType&) { a[0].DataSize -= 1; }, -3503, "mismatch with External chunk (0) size"},
      {"entry left over", [](auto& a, const BufferType&) { a.push_back(a.back()); }, -1000,
       "Did not use all of the unmatched Chunk Array"},
      {"entry missing", [](auto& a, const BufferType&) { a.pop_back(); }, -1000, "Ran off the end of the unmatched Chunk Array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes unused(10);
    Transaction t(log(), unused, variableMode(), 500);
    std::vector<ClientSectionManifestRecord> unmatched;
    start(t, unmatched);
    auto array = chunkArray(unmatched);
    ASSERT_FALSE(array.empty());
    // The array is valid up to here, so the refusal comes from this one edit.
    c.edit(array, dataBuffer);
    EXPECT_EQ(c.status, osCltChk_LoadClientSectionChunkData(t.get(), static_cast<uint32_t>(array.size()), array.data(),
                                                            &dataBuffer));
    EXPECT_NE(std::string::npos, logText().find(c.message));
    // The state reached by marking stays in place when the chunk data is refused.
    EXPECT_EQ(7u, t.state());
  }
}

TEST_F(ChunkerSectionTest, OutputBuffersAreNeverOverrun) {
  ModelServer server;
  const Bytes original = mixedBytes(200000, 27);
  writeSection(server, original, false);
  Bytes chunkBuffer(400000);
  auto t = loadManifest(server, chunkBuffer, 200000);
  const uint32_t records = t->count();
  // The manifest array must hold every record, even when only new ones are wanted.
  std::vector<ClientSectionManifestRecord> shortArray(records - 1);
  uint32_t returned = 0;
  EXPECT_EQ(-3106, osCltChk_PopulateClientSectionManifestBuffer(t->get(), records - 1, shortArray.data(), &returned, true));
  // The refusal above did not use up the transaction, and the read goes on from the loaded
  // manifest.
  const Bytes request = requestChunks(*t, {0, 1, 2, 3});
  Bytes payload = server.chunkData(request.data(), static_cast<uint32_t>(request.size()));
  BufferType payloadBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
  ASSERT_EQ(0, osCltChk_LoadServerSectionChunkData(t->get(), 4, &payloadBuffer, static_cast<uint32_t>(payload.size())));
  std::vector<ClientSectionChunkRecord> chunks(4);
  uint32_t count = 0;
  // Four chunks are loaded but room for three is claimed; the vector itself has four entries.
  EXPECT_EQ(-1000, osCltChk_PopulateClientSectionChunkDataBuffer(t->get(), 3, chunks.data(), nullptr, &count));
  EXPECT_NE(std::string::npos, logText().find("About to run off the end of the chunk array, *pNumReturnedChunks is 3, chunkArraySize is 3."));
  // The copy buffer is announced as the first chunk's size plus 50, so the first chunk fits and
  // the next is too big for the rest. The last 50 bytes are not announced and must keep their
  // filling.
  Bytes copy(t->record(0).UncompressedSize + 100, 0x33);
  BufferType copyBuffer{static_cast<uint32_t>(copy.size() - 50), copy.data()};
  EXPECT_EQ(-3105, osCltChk_PopulateClientSectionChunkDataBuffer(t->get(), 4, chunks.data(), &copyBuffer, &count));
  for (size_t i = copy.size() - 50; i < copy.size(); ++i) ASSERT_EQ(0x33, copy[i]);
}

}  // namespace

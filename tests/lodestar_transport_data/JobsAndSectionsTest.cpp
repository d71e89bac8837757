// Object data jobs and section writes: what job start returns at each
// version, sections matched and stored against the server's chunk index,
// flush and finish.
#include <openssl/sha.h>

#include "support/lodestar/DataSessionSupport.h"
#include "mod_transport/ProtocolStatus.h"

namespace lodestar_data_test {
namespace {

class JobsTest : public DataSessionFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(JobsTest, StartFillsWhatTheVersionCarries) {
  const uint8_t v = GetParam();
  // The server is started and opened by hand because openWithJob would already start the job, and
  // a session takes only one. The values 77, 9 and 5 are nonzero, so a field the version does not
  // carry shows up as 0.
  startServer(v, [](ServerConfig& s) {
    s.DefaultImplicitFlushFrequency = 77;
    s.KeyHash.SparseIndexSparseness = 9;
    s.KeyHash.NumberOfKeyHashBytes = 5;
  });
  ASSERT_EQ(0, open());
  KeyType store{}, object{};
  StringType reference{};
  setString(store, "store");
  setString(object, "object");
  setString(reference, "job-reference");
  ObjectDataJobTeamingType teaming{};
  teaming.JobTeamMemberBitMask = 0x5;
  teaming.TeamedDataJobUUID.UUID[0] = 0xAB;
  ServerPropertiesType properties{};
  ObjectStoreType storeRecord{};
  ObjectType objectRecord{};
  KeyHashPolicyType keyHash{};
  // Starts at 1 so that the 0 expected at version 4 proves the call cleared it.
  uint64_t flushFrequency = 1, jobId = 0;
  const auto credentials = callCredentials();
  ASSERT_EQ(0, osCltTrnData_StartObjectDataJob(session_, &credentials, &store, &object, &reference, &teaming,
                                               &properties, &storeRecord, &objectRecord, &flushFrequency, &keyHash,
                                               &jobId));
  EXPECT_NE(jobId, 0u);
  EXPECT_EQ(flushFrequency, v >= 5 ? 77u : 0u);
  EXPECT_EQ(std::string(objectRecord.Key.String, objectRecord.Key.StringSize), v >= 5 ? "object" : "");
  EXPECT_EQ(std::string(storeRecord.Key.String, storeRecord.Key.StringSize), v >= 5 ? "store" : "");
  // The 100 is not set in this test; it comes from the server's default settings.
  EXPECT_EQ(properties.ServerCapabilities.MaximumObjectsPerListIteration, v >= 5 ? 100u : 0u);
  EXPECT_EQ(keyHash.SparseIndexSparseness, v >= 6 ? 9u : 0u);
  EXPECT_EQ(keyHash.NumberOfKeyHashBytes, v >= 6 ? 5u : 0u);
  // The teaming record goes out from 6 and comes back echoed; below it is cleared.
  EXPECT_EQ(teaming.JobTeamMemberBitMask, v >= 6 ? 0x5u : 0u);
  EXPECT_EQ(teaming.TeamedDataJobUUID.UUID[0], v >= 6 ? 0xAB : 0);
  EXPECT_EQ(refusedFrames(), 0u);

  // One job per session: the server's refusal keeps the session.
  EXPECT_EQ(startJob(), osCltTrnPrv_TranslateProtocolStatusToLocal(2507));
  EXPECT_EQ(session_->State, OSCLTTRN_DATA_STATE_READY);
  ClientPipelineStatisticsType pipeline{};
  ObjectDataJobType job{};
  ASSERT_EQ(0, osCltTrnData_FinishObjectDataJob(session_, &credentials, &pipeline, &job));
  // Still the id of the first start, so the refused second start did not replace the job.
  EXPECT_EQ(job.DataJobId, jobId);
  EXPECT_EQ(0, close());
}

// Picks both sides of each change: 5 adds the records, the properties and the flush frequency, 6
// adds the key hash policy and the teaming record.
INSTANTIATE_TEST_SUITE_P(Versions, JobsTest, ::testing::Values(4, 5, 6, 12),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// A chunk's manifest record and its data record (raw).
struct Chunk {
  Bytes data;
  // SHA-1 of the raw data; chunks are matched by it alone.
  uint8_t hash[20];
};
Chunk chunkOf(uint32_t seed, size_t size) {
  Chunk c{seededBytes(size, seed), {}};
  SHA1(c.data.data(), c.data.size(), c.hash);
  return c;
}
// Each record takes 22 bytes: the hash, then the size in two bytes, high byte first. A chunk of
// 4000 bytes ends in 0F A0. Sizes must stay below 65536 to fit.
Bytes manifestOf(const std::vector<Chunk>& chunks) {
  Bytes out;
  for (const auto& c : chunks) {
    out.insert(out.end(), c.hash, c.hash + 20);
    out.push_back(uint8_t(c.data.size() >> 8));
    out.push_back(uint8_t(c.data.size()));
  }
  return out;
}
// The chunks an unmatched manifest names, as data records.
Bytes chunkDataFor(const Bytes& unmatched, const std::vector<Chunk>& chunks) {
  Bytes out;
  // Steps by whole records; fewer than 22 bytes left at the end are ignored, and an empty manifest
  // gives empty data.
  for (size_t at = 0; at + 22 <= unmatched.size(); at += 22) {
    for (const auto& c : chunks) {
      // A hash that none of the chunks has adds nothing, so the result then holds fewer records
      // than the manifest names.
      if (std::memcmp(c.hash, unmatched.data() + at, 20) != 0) continue;
      // A data record is the manifest record plus one format byte and the data, so 4000 bytes of
      // data take 4023.
      out.insert(out.end(), c.hash, c.hash + 20);
      out.push_back(uint8_t(c.data.size() >> 8));
      out.push_back(uint8_t(c.data.size()));
      out.push_back(0);  // raw
      out.insert(out.end(), c.data.begin(), c.data.end());
    }
  }
  return out;
}

class SectionsTest : public DataSessionFixture, public ::testing::WithParamInterface<uint8_t> {};

// Three sections, the second repeating the first's chunks: its match asks for
// nothing and its store carries no chunk; the index holds each chunk once.
TEST_P(SectionsTest, RepeatedChunksAreStoredOnce) {
  const uint8_t v = GetParam();
  openWithJob(v, [](ServerConfig& s) { s.CompressReplies = true; });
  const auto credentials = callCredentials();
  uint32_t section = 0, manifest = 0, chunkData = 0;
  uint16_t overlapping = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToWriteSections(session_, &credentials, 0, 0, 0, 1 << 20, 1 << 20, 1 << 20, 2,
                                                      &section, &manifest, &chunkData, &overlapping));
  EXPECT_EQ(section, 1u << 20);
  EXPECT_EQ(overlapping, 2u);

  const std::vector<Chunk> one{chunkOf(1, 4000), chunkOf(2, 3000)}, three{chunkOf(3, 5000)};
  // The number beside each list is how many chunks the server should report as unmatched: 2, then
  // 0 for the repeat, then 1, which makes the 3 chunks in the index.
  const std::vector<std::pair<std::vector<Chunk>, uint32_t>> sections{{one, 2}, {one, 0}, {three, 1}};
  uint64_t offset = 0;
  Bytes expected;
  for (size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [chunks, unmatched] = sections[i];
    const uint8_t id = uint8_t(i + 1);
    uint32_t size = 0;
    for (const auto& c : chunks) size += uint32_t(c.data.size());
    Bytes m = manifestOf(chunks);
    m.resize(m.size() + 1024);  // room to compress in place
    // The size sent counts only the records, 44 bytes for two chunks; the whole buffer with its
    // spare room is passed separately as the containing size.
    const BufferType sent{uint32_t(chunks.size() * 22), m.data()};
    Bytes unmatchedManifest(4096);
    // BufferSize goes in as the room available and comes back as the bytes received, 44 for two
    // unmatched chunks.
    BufferType received{uint32_t(unmatchedManifest.size()), unmatchedManifest.data()};
    uint8_t responseId = 0, manifestVersion = 0;
    // Starts at 99 so that the 0 of the repeated section must have been written by the call.
    uint32_t unmatchedCount = 99;
    ASSERT_EQ(0, osCltTrnData_ObjectMatchSection(session_, &credentials, id, offset, size, uint32_t(chunks.size()), 1,
                                                 &sent, uint32_t(m.size()), &responseId, &unmatchedCount,
                                                 &manifestVersion, &received));
    EXPECT_EQ(responseId, id);
    EXPECT_EQ(unmatchedCount, unmatched);
    ASSERT_EQ(received.BufferSize, unmatched * 22);
    // Cut to what was received, or the zero bytes behind it would be read as further records.
    unmatchedManifest.resize(received.BufferSize);
    Bytes data = chunkDataFor(unmatchedManifest, chunks);
    // Taken before the buffer grows, so the spare room is not sent as data. The first section
    // gives 4023 + 3023 = 7046 bytes, the second none.
    const uint32_t dataSize = uint32_t(data.size());
    data.resize(data.size() + 4096);
    const BufferType payload{dataSize, data.data()};
    uint8_t storedId = 0, sectionsStored = 0, lastCompleted = 0;
    ASSERT_EQ(0, osCltTrnData_ObjectStoreSection(session_, &credentials, id, offset, size, uint32_t(chunks.size()),
                                                 unmatched, unmatched, 1, 1, &payload, uint32_t(data.size()),
                                                 &storedId, &sectionsStored, &lastCompleted));
    EXPECT_EQ(storedId, id);
    EXPECT_EQ(sectionsStored, 1);
    EXPECT_EQ(lastCompleted, id);
    const auto journal = frames();
    EXPECT_EQ(journal.back().PayId, id);
    // The last frame in the journal is the store request just sent; it has a payload exactly when
    // some chunk was unmatched.
    EXPECT_EQ(journal.back().PayloadSize == 0, unmatched == 0);
    // Grows by the repeated chunks too, so the object reaches 7000 + 7000 + 5000 = 19000 bytes
    // while the index holds 12000.
    for (const auto& c : chunks) expected.insert(expected.end(), c.data.begin(), c.data.end());
    offset += size;
  }
  server_->dataModel().withStore("store", [&](lodestar_test::StoreData& s) {
    EXPECT_EQ(s.Chunks.size(), 3u);
    EXPECT_EQ(s.ChunkBytes, 12000u);
  });
  EXPECT_EQ(objectBytes(), expected);

  ClientPipelineStatisticsType pipeline{};
  JobStatisticsType statistics{};
  // Both start at 1, so the 0 expected for the stored size below version 6 shows that the call
  // cleared it.
  uint64_t dataSize = 1, dataStored = 1;
  ASSERT_EQ(0, osCltTrnData_ObjectFlush(session_, &credentials, offset, &pipeline, 0, 0, &dataSize, &dataStored,
                                        &statistics));
  EXPECT_EQ(dataSize, offset);
  EXPECT_EQ(dataStored, v >= 6 ? offset : 0u);
  EXPECT_EQ(server_->model().object("store", "object")->DataSize, offset);
  ObjectDataJobType job{};
  ASSERT_EQ(0, osCltTrnData_FinishObjectDataJob(session_, &credentials, &pipeline, &job));
  EXPECT_NE(job.DataJobId, 0u);
  EXPECT_EQ(refusedFrames(), 0u);
  EXPECT_EQ(0, close());
}

INSTANTIATE_TEST_SUITE_P(Versions, SectionsTest, ::testing::Values(4, 5, 12),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// The fifth argument asks for raw sections. At version 4 the call is refused with -1402 before
// anything is sent, and the session stays usable: the same call with 0 there succeeds.
TEST_F(DataSessionFixture, RawSectionWritesNeedVersionFive) {
  openWithJob(4);
  const auto credentials = callCredentials();
  const size_t before = frames().size();
  uint32_t a = 0, b = 0, c = 0;
  uint16_t d = 0;
  EXPECT_EQ(-1402, osCltTrnData_ObjectSeekToWriteSections(session_, &credentials, 0, 0, 1, 1 << 20, 1 << 20, 1 << 20,
                                                         2, &a, &b, &c, &d));
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(0, osCltTrnData_ObjectSeekToWriteSections(session_, &credentials, 0, 0, 0, 1 << 20, 1 << 20, 1 << 20, 2,
                                                      &a, &b, &c, &d));
  EXPECT_EQ(refusedFrames(), 0u);
}

}  // namespace
}  // namespace lodestar_data_test

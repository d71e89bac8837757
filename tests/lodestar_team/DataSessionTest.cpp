#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DataHandlers.h"
#include "Frame.h"
#include "TeamSessionSupport.h"
#include "Wire.h"
#include "mod_chunker/ClientChunker.h"
#include "mod_chunker/Tttd.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_team_test {
namespace {

using lodestar_test::kOpMatchSection;
using lodestar_test::kTypeData;

std::vector<uint8_t> streamBytes(size_t size) {
  std::mt19937 random(42);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // Repeat the first quarter once so that some chunks are already stored.
  std::copy(bytes.begin(), bytes.begin() + size / 4, bytes.begin() + size / 2);
  return bytes;
}

std::string hex(const uint8_t* bytes, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

class DataSessionTest : public TeamSessionFixture {
 protected:
  // The command session creates the object the data session works on.
  void createObject(const std::string& key) {
    ASSERT_EQ(0, openCommand());
    KeyType object{};
    setString(object, key);
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    TagListType tags{};
    BufferType meta{};
    ASSERT_EQ(0, osCltTeamCmd_CreateObject(command_, &credentials_.ClientCredentials, &storeKey_, &object, &mode,
                                           &tags, &meta));
  }
  void useHashFile(const std::string& path) { setString(options_.HashFilePathname, path); }

  ErrorNum startJob(uint64_t* jobId) {
    KeyType object{};
    setString(object, "object");
    StringType reference{};
    setString(reference, "job");
    auto properties = std::make_unique<ServerPropertiesType>();
    auto store = std::make_unique<ObjectStoreType>();
    auto objectRecord = std::make_unique<ObjectType>();
    uint64_t flushFrequency = 0;
    ObjectDataJobTeamingType teaming{};
    return osCltTeamData_StartObjectDataJob(data_, &credentials_.ClientCredentials, &storeKey_, &object, &reference,
                                            properties.get(), store.get(), objectRecord.get(), &flushFrequency, jobId,
                                            &teaming);
  }

  struct Sections {
    uint32_t sectionSize = 0;
    ChunkingDimensions dimensions{};
    std::vector<uint8_t> manifest, chunkData;
  };
  void seek(Sections& s) {
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    ASSERT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(&log_, 1 << 20, &mode, &s.dimensions));
    uint32_t manifestSize = 0, chunkSize = 0;
    uint16_t overlapping = 0;
    ASSERT_EQ(0, osCltTeamData_ObjectSeekToWriteSections(data_, &credentials_.ClientCredentials, 0, false, false,
                                                         1 << 20, s.dimensions.ManifestBufferSize,
                                                         s.dimensions.ChunkDataBufferSize, 1, &s.sectionSize,
                                                         &manifestSize, &chunkSize, &overlapping));
    s.manifest.resize(manifestSize);
    s.chunkData.resize(chunkSize + OSCLTCHK_BUFFER_SLACK);
  }
};

TEST_F(DataSessionTest, HashFileOfAnotherKindIsRefusedBeforeAnyConnect) {
  startServer();
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
  for (const std::string& path : {dir_, dir_ + "/link", dir_ + "/fifo"}) {
    useHashFile(path);
    EXPECT_EQ(-1304, openData("object")) << path;
    EXPECT_EQ(nullptr, data_);
  }
  EXPECT_EQ(0u, server_->connectionsAccepted());
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ("keep", kept);  // the link's target was not truncated

  // The caller's status array is required.
  const AddressPortType address = serverAddress();
  KeyType object{};
  setString(object, "object");
  EXPECT_EQ(-1000, osCltTeamData_OpenDataSession(&log_, &address, &credentials_, &storeKey_, &object, true, &options_,
                                                 statistics_, nullptr, &connection_, &data_));

  useHashFile(dir_ + "/hashes");
  ASSERT_EQ(0, openData("object"));
  struct stat st {};
  ASSERT_EQ(0, stat((dir_ + "/hashes").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(data_->IsHashFileOpen);
  const TeamMemberConnectionStatusType zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &connection_, sizeof zero));
}

TEST_F(DataSessionTest, WritesSectionsFlushesAndFinishesTheJob) {
  startServer();
  createObject("object");
  useHashFile(dir_ + "/hashes");
  ASSERT_EQ(0, openData("object"));
  uint64_t jobId = 0;
  ASSERT_EQ(0, startJob(&jobId));
  EXPECT_NE(0u, jobId);
  EXPECT_EQ(0u, framesWithOpcode(OSCLTTRN_DATA_OPCODE_TEAMED_GET_UUID, kTypeData));
  EXPECT_EQ(OSCLT_TMD_VARIABLE_BLOCK_AVERAGE_CHUNK_SIZE, data_->AverageChunkSize);

  Sections s;
  seek(s);
  ASSERT_GT(s.sectionSize, 0u);
  std::vector<uint8_t> stream = streamBytes(5 * 150000);
  std::unique_ptr<tttd_state, void (*)(tttd_state*)> breaker(tttd_init(), tttd_free);
  LowBWWritePipelineStatisticsType statistics{};
  PreviousOperationDetailsType previous{};
  std::ostringstream expected;
  uint64_t offset = 0;
  uint32_t unmatchedTotal = 0;
  for (uint8_t id = 0; id < 5; ++id) {
    BufferType section{150000, stream.data() + offset};
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    ClientChunkingContextType* chunking = nullptr;
    ASSERT_EQ(0, osCltChk_StartTransaction(&log_, &section, id, breaker.get(), s.dimensions.MaximumChunks, &mode,
                                           &options_, nullptr, 0, &chunking));
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(chunking, section.BufferSize, true, &reached));
    ASSERT_EQ(0, osCltChk_HashChunks(chunking, 2, &reached));
    // The chunk list as the chunker cut and hashed it.
    const uint32_t count = chunking->ChunkManifestRecordCount;
    uint64_t at = offset;
    for (uint32_t c = 0; c < count; ++c) {
      const ChunkManifestRecord& chunk = chunking->pChunkManifestRecords[c];
      expected << at << "," << chunk.UncompressedSize << "," << hex(chunk.Hash, OSCLTCHK_HASH_SIZE) << "\n";
      at += chunk.UncompressedSize;
    }
    BufferType manifest{static_cast<uint32_t>(s.manifest.size()), s.manifest.data()};
    uint32_t sectionChunks = 0, unmatched = 0;
    ASSERT_EQ(0, osCltTeamData_ObjectMatchSection(data_, &credentials_.ClientCredentials, chunking, id, offset,
                                                  section.BufferSize, &manifest, &previous, &sectionChunks,
                                                  &unmatched, &statistics));
    EXPECT_EQ(count, sectionChunks);
    unmatchedTotal += unmatched;
    BufferType chunkData{static_cast<uint32_t>(s.chunkData.size()), s.chunkData.data()};
    uint8_t stored = 0, lastCompleted = 0;
    ASSERT_EQ(0, osCltTeamData_ObjectStoreSection(data_, &credentials_.ClientCredentials, chunking, id, offset,
                                                  section.BufferSize, sectionChunks, unmatched, &chunkData, &stored,
                                                  &lastCompleted, &statistics));
    EXPECT_EQ(1, stored);
    EXPECT_EQ(id, lastCompleted);
    ChunkingAPICallMetrics metrics{};
    ASSERT_EQ(0, osCltChk_EndTransaction(&chunking, &metrics));
    offset += section.BufferSize;
  }
  EXPECT_LT(unmatchedTotal, 5u * 150000 / OSCLTCHK_DIMENSIONING_MIN_CHUNK_SIZE);
  EXPECT_EQ(5u, statistics.MatchSectionManifestCallCount);
  EXPECT_EQ(5u, statistics.StoreSectionCallCount);

  ClientPipelineStatisticsType pipeline{};
  uint64_t size = 0, storedBytes = 0;
  JobStatisticsType job{};
  ASSERT_EQ(0, osCltTeamData_ObjectFlush(data_, &credentials_.ClientCredentials, offset, &pipeline, false, false, &size,
                                         &storedBytes, &job));
  EXPECT_EQ(offset, size);
  auto finished = std::make_unique<ObjectDataJobType>();
  ASSERT_EQ(0, osCltTeamData_FinishObjectDataJob(data_, &credentials_.ClientCredentials, &pipeline, finished.get()));
  EXPECT_EQ(jobId, finished->DataJobId);
  EXPECT_TRUE(transportErrorsAllZero());
  ASSERT_EQ(0, osCltTeamData_CloseDataSession(&data_));

  std::ifstream hashes(dir_ + "/hashes");
  std::stringstream written;
  written << hashes.rdbuf();
  EXPECT_EQ(expected.str(), written.str());
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("--------------------------- TEAMING API STATISTICS ------ --------------------"));
  EXPECT_NE(std::string::npos, log.find("Write 0 0.000, Read 0 0.000, Match 5 "));
  EXPECT_NE(std::string::npos, log.find("Open 1 "));
  EXPECT_NE(std::string::npos, log.find("SPWrite 0 0.000, SPRead 0 0.000"));
}

TEST_F(DataSessionTest, RefusesMatchRepliesThatDoNotFitTheSection) {
  startServer();
  createObject("object");
  ASSERT_EQ(0, openData("object"));
  uint64_t jobId = 0;
  ASSERT_EQ(0, startJob(&jobId));
  Sections s;
  seek(s);
  struct Case {
    int idShift;
    int extraUnmatched;
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}}) {
    server_->setHandler(
        kOpMatchSection,
        [c](const lodestar_test::Request& r, lodestar_test::TestServer&) {
          lodestar_test::WireReader in(r.Body, r.RecordsOffset);
          const uint8_t id = in.u8();
          in.u8();
          in.u64();
          in.u32();
          const uint32_t count = in.u32();
          lodestar_test::Reply reply;
          const uint32_t unmatched = count + c.extraUnmatched;
          for (uint32_t i = 0; i < unmatched; ++i) {
            lodestar_test::Bytes record(OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE, static_cast<uint8_t>(i));
            reply.Payload.insert(reply.Payload.end(), record.begin(), record.end());
          }
          lodestar_test::WireWriter(reply.Records)
              .u8(static_cast<uint8_t>(id + c.idShift))
              .u8(0)
              .u32(unmatched)
              .u8(1)
              .u8(0)
              .u32(static_cast<uint32_t>(reply.Payload.size()));
          return reply;
        },
        true, kTypeData);
    std::vector<uint8_t> stream = streamBytes(50000);
    std::unique_ptr<tttd_state, void (*)(tttd_state*)> breaker(tttd_init(), tttd_free);
    BufferType section{static_cast<uint32_t>(stream.size()), stream.data()};
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    ClientChunkingContextType* chunking = nullptr;
    ASSERT_EQ(0, osCltChk_StartTransaction(&log_, &section, 0, breaker.get(), s.dimensions.MaximumChunks, &mode,
                                           &options_, nullptr, 0, &chunking));
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(chunking, section.BufferSize, true, &reached));
    ASSERT_EQ(0, osCltChk_HashChunks(chunking, 1, &reached));
    BufferType manifest{static_cast<uint32_t>(s.manifest.size()), s.manifest.data()};
    uint32_t sectionChunks = 0, unmatched = 0;
    LowBWWritePipelineStatisticsType statistics{};
    EXPECT_EQ(-1000, osCltTeamData_ObjectMatchSection(data_, &credentials_.ClientCredentials, chunking, 0, 0,
                                                      section.BufferSize, &manifest, nullptr, &sectionChunks,
                                                      &unmatched, &statistics));
    ChunkingAPICallMetrics metrics{};
    osCltChk_EndTransaction(&chunking, &metrics);
  }
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Passed sectionTransactionId 0 to ObjectMatchSection but received 1"));
  EXPECT_NE(std::string::npos, log.find("unmatched chunks"));
}

}  // namespace
}  // namespace lodestar_team_test

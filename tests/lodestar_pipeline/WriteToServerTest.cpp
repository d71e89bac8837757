// The low-bandwidth write pipeline end to end: a long stream through the
// teaming layer's data session to the loopback test server, flushed, then read
// back through the same session.
#include <memory>

#include "support/lodestar/StreamSupport.h"
#include "support/lodestar/TeamSessionSupport.h"
#include "mod_pipeline/ClientPipeline.h"

namespace {

using lodestar_team_test::setString;
using lodestar_team_test::TeamSessionFixture;

// Block size of the stream and also of each read back, so block i of the stream is exactly read i.
constexpr uint32_t kBlock = 1 << 20;
// 32 blocks of 1 MiB make a stream of 33554432 bytes.
constexpr uint32_t kBlocks = 32;  // the 200 MiB stream runs through a public data session (DataStreamTest)

// Holds what a pipeline borrows for its run: the write buffers, statistics and metrics. The test
// starts the server, prepares the object and its job, and only then starts a pipeline on the data
// session.
class WriteToServerTest : public TeamSessionFixture {
 protected:
  void TearDown() override {
    // The buffer set belongs to the fixture, so it is freed here even when a test stops halfway.
    osCltPln_FreeLowBWWriteBufferSet(&buffers_);
    TeamSessionFixture::TearDown();
  }
  // The order matters: the object is created over the command session, then the data session opens
  // on it, and the job starts on that data session.
  void createObjectAndStartJob() {
    ASSERT_EQ(0, openCommand());
    KeyType object{};
    setString(object, "object");
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    TagListType tags{};
    BufferType meta{};
    ASSERT_EQ(0, osCltTeamCmd_CreateObject(command_, &credentials_.ClientCredentials, &storeKey_, &object, &mode,
                                           &tags, &meta));
    ASSERT_EQ(0, openData("object"));
    StringType reference{};
    setString(reference, "job");
    auto properties = std::make_unique<ServerPropertiesType>();
    auto store = std::make_unique<ObjectStoreType>();
    auto objectRecord = std::make_unique<ObjectType>();
    uint64_t flushFrequency = 0, jobId = 0;
    ObjectDataJobTeamingType teaming{};
    ASSERT_EQ(0, osCltTeamData_StartObjectDataJob(data_, &credentials_.ClientCredentials, &storeKey_, &object,
                                                  &reference, properties.get(), store.get(), objectRecord.get(),
                                                  &flushFrequency, &jobId, &teaming));
  }

  LowBWWriteBufferSet buffers_{};
  ClientPipelineStatisticsType statistics_{};
  PipelineAPICallMetrics metrics_{};
};

TEST_F(WriteToServerTest, StreamOfRepeatedBlocksReadsBackEqual) {
  startServer(12);
  createObjectAndStartJob();
  const CredentialsType* client = &credentials_.ClientCredentials;
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  ChunkingDimensions wanted{};
  // Works out the manifest and chunk data sizes to ask for. The seek below returns the agreed
  // sizes, and the pipeline is started with those, not with the wanted ones.
  ASSERT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(&log_, 1 << 20, &mode, &wanted));
  uint32_t sectionSize = 0, manifestSize = 0, chunkDataSize = 0;
  uint16_t overlapping = 0;
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToWriteSections(data_, client, 0, false, false, 1 << 20,
                                                       wanted.ManifestBufferSize, wanted.ChunkDataBufferSize, 1,
                                                       &sectionSize, &manifestSize, &chunkDataSize, &overlapping));
  // The smaller of two limits, one from the section size and one from the manifest space. A
  // section of 1048576 bytes gives 1497 + 1 = 1498, and a manifest below 43196 bytes would lower
  // that. The subtraction is unsigned, so the agreed manifest must be at least 10240 bytes.
  const uint32_t maxChunks = std::min(sectionSize / 700 + 1, (manifestSize - 10240) / 22);
  ExternalChunkerType external{};
  CredentialsType credentials = *client;
  ClientPipelineContextType* pipeline = nullptr;
  ASSERT_EQ(0, osCltPln_StartLowBWWritePipeline(&log_, &credentials, &options_, data_, &mode, sectionSize,
                                                manifestSize, chunkDataSize, maxChunks, 0, options_.ThreadCount,
                                                &external, 0, &buffers_, &pipeline));
  const RepeatingStream stream(kBlock, kBlocks, 33);
  ErrorNum status = 0;
  const uint64_t calls = writeStream(pipeline, stream, 3, &status);
  EXPECT_EQ(0, status) << "after " << calls << " calls";
  uint64_t end = 0;
  // The stream began at offset 0, so the end offset has to equal its size. The byte statistic must
  // match too, which shows that the whole stream was counted as low-bandwidth writes.
  ASSERT_EQ(0, osCltPln_EndLowBWWritePipeline(&pipeline, &end, &statistics_, &metrics_));
  EXPECT_EQ(stream.size(), end);
  EXPECT_EQ(stream.size(), statistics_.LowBWBytesWritten);

  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  ASSERT_EQ(0, osCltTeamData_ObjectFlush(data_, client, end, &statistics_, false, false, &size, &stored, &job));
  EXPECT_EQ(stream.size(), size);

  uint32_t agreed = 0;
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToReadBytes(data_, client, 0, kBlock, &agreed));
  // The loop below reads one whole block per call, so a smaller agreed size has to end the test
  // here.
  ASSERT_EQ(kBlock, agreed);
  Bytes got(kBlock), expected(kBlock);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    // BufferSize goes in as the wanted length and comes back as the length read, so a short read
    // fails the check after the call.
    BufferType in{kBlock, got.data()};
    bool partial = true;
    uint64_t regionTime = 0;
    ASSERT_EQ(0, osCltTeamData_ObjectReadBytes(data_, client, uint64_t{i} * kBlock, &partial, &in, kBlock,
                                               &regionTime));
    ASSERT_EQ(kBlock, in.BufferSize);
    // The expected block is generated again from its index, so the test never holds the whole
    // stream in memory.
    stream.fill(i, expected.data());
    ASSERT_TRUE(got == expected) << "block " << i << " differs";
  }
  // Equal data is not enough: no frame in the server's journal may carry an error either.
  for (const auto& f : server_->journal()) EXPECT_TRUE(f.Error.empty()) << f.Error;
  EXPECT_TRUE(transportErrorsAllZero());
}

}  // namespace

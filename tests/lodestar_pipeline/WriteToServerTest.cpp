// The low-bandwidth write pipeline end to end: a long stream through a data
// session to the loopback test server, read back through the same session.
#include <memory>

#include "DataSessionSupport.h"
#include "StreamSupport.h"
#include "mod_lib/Threads.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

using lodestar_data_test::DataSessionFixture;

constexpr uint32_t kBlock = 1 << 20;
constexpr uint32_t kBlocks = 32;  // the long stream runs against the in-memory store

class WriteToServerTest : public DataSessionFixture {
 protected:
  void makeTeam() {
    team_ = std::make_unique<ClientTeamingDataContextType>();
    ASSERT_EQ(0, osCltTbl_CopyTubeLogContext(&team_->LogContext, &log_));
    ASSERT_EQ(0, osCltThr_InitMutex(&team_->LogContext, &team_->DataContextMutex));
    ASSERT_EQ(0, osCltStats_InitStats(&log_, &team_->pStatistics));
    team_->Transports[0] = session_;
  }
  void TearDown() override {
    osCltPln_FreeLowBWWriteBufferSet(&buffers_);
    if (team_) {
      osCltStats_FreeStats(&team_->pStatistics);
      osCltThr_DestroyMutex(&team_->LogContext, &team_->DataContextMutex);
      osCltTbl_CleanTubeLogContext(&team_->LogContext);
    }
    DataSessionFixture::TearDown();
  }

  std::unique_ptr<ClientTeamingDataContextType> team_;
  LowBWWriteBufferSet buffers_{};
  ClientPipelineStatisticsType statistics_{};
  PipelineAPICallMetrics metrics_{};
};

TEST_F(WriteToServerTest, StreamOfRepeatedBlocksReadsBackEqual) {
  openWithJob(12);
  makeTeam();
  const CredentialsSecureModeType credentials = callCredentials();
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  ChunkingDimensions wanted{};
  ASSERT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(&log_, 1 << 20, &mode, &wanted));
  uint32_t sectionSize = 0, manifestSize = 0, chunkDataSize = 0;
  uint16_t overlapping = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToWriteSections(session_, &credentials, 0, 0, 0, 1 << 20,
                                                      wanted.ManifestBufferSize, wanted.ChunkDataBufferSize, 1,
                                                      &sectionSize, &manifestSize, &chunkDataSize, &overlapping));
  const uint32_t maxChunks = std::min(sectionSize / 700 + 1, (manifestSize - 10240) / 22);
  ExternalChunkerType external{};
  CredentialsType client = credentials.ClientCredentials;
  ClientPipelineContextType* pipeline = nullptr;
  ASSERT_EQ(0, osCltPln_StartLowBWWritePipeline(&log_, &client, &options_, team_.get(), &mode, sectionSize,
                                                manifestSize, chunkDataSize, maxChunks, 0, options_.ThreadCount,
                                                &external, 0, &buffers_, &pipeline));
  const RepeatingStream stream(kBlock, kBlocks, 33);
  ErrorNum status = 0;
  const uint64_t calls = writeStream(pipeline, stream, 3, &status);
  EXPECT_EQ(0, status) << "after " << calls << " calls";
  uint64_t end = 0;
  ASSERT_EQ(0, osCltPln_EndLowBWWritePipeline(&pipeline, &end, &statistics_, &metrics_));
  EXPECT_EQ(stream.size(), end);
  EXPECT_EQ(stream.size(), statistics_.LowBWBytesWritten);
  EXPECT_EQ(0u, refusedFrames());

  uint32_t agreed = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, kBlock, &agreed));
  ASSERT_EQ(kBlock, agreed);
  Bytes got(kBlock), expected(kBlock);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    BufferType in{kBlock, got.data()};
    uint8_t partial = 1;
    ASSERT_EQ(0, osCltTrnData_ObjectReadBytes(session_, &credentials, uint64_t{i} * kBlock, &partial, &in, kBlock));
    ASSERT_EQ(kBlock, in.BufferSize);
    stream.fill(i, expected.data());
    ASSERT_TRUE(got == expected) << "block " << i << " differs";
  }
  EXPECT_EQ(0, close());
  team_->Transports[0] = nullptr;
}

}  // namespace

// A long stream through a public data session to the loopback test server:
// 200 MiB of 1 MiB blocks, about half of them repeats, written in random
// calls of 1 byte up to the session's buffer in low-bandwidth mode, then read
// back through overlapped reads by a reopened session.
#include <cstring>

#include "DataModel.h"
#include "DataTestSupport.h"
#include "support/lodestar/StreamSupport.h"
#include "mod_data/DataOverlappedReads.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace lodestar_data_test;

constexpr uint32_t kBlock = 1u << 20;
constexpr uint32_t kBlocks = 200;
constexpr uint32_t kWriteBufferSize = 20971520;

class DataStreamTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    for (auto& level : log_.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_INFO;
    // Sections of the storage backend's 20 MiB with room for incompressible chunk data.
    server_->configure([](lodestar_test::ServerConfig& c) {
      c.Properties.Capabilities.MaximumLowBandwidthDataBufferSize = 2 * kWriteBufferSize;
    });
  }
  ClientDataSessionContextType& context() const {
    return *static_cast<ClientDataSessionContextType*>(session_->pSessionContext);
  }
  uint64_t storedChunkBytes() const {
    uint64_t bytes = 0;
    server_->dataModel().withStore("store", [&](lodestar_test::StoreData& s) { bytes = s.ChunkBytes; });
    return bytes;
  }
};

TEST_F(DataStreamTest, RepeatedBlocksInRandomCallsReadBackEqualAndRepeatsStayOnTheClient) {
  const RepeatingStream stream(kBlock, kBlocks, 41);
  createObject("stream");
  ASSERT_EQ(0, open("stream", &session_));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, true, kWriteBufferSize));
  const uint32_t limit = context().CurrentAgreedWriteDataBufferSize;
  ASSERT_GT(limit, 4096u);
  ErrorNum status = 0;
  const uint64_t calls = writeStreamWith(
      stream, limit, 5,
      [this](const BufferType& data) {
        BufferType buffer = data;
        return osCltData_WriteBytes(&session_, &buffer);
      },
      &status);
  ASSERT_EQ(0, status) << "after " << calls << " calls";
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  ClientPipelineStatisticsType pipeline{};
  ASSERT_EQ(0, osCltData_Flush(&session_, &size, &stored, &job, &pipeline));
  EXPECT_EQ(stream.size(), size);
  ASSERT_EQ(0, close(&session_));

  // Every unique block reached the store once; a repeat costs at most the
  // chunks cut across its edges.
  const uint64_t unique = uint64_t{stream.uniqueBlocks()} * kBlock;
  ASSERT_LT(stream.uniqueBlocks(), kBlocks * 3 / 4);
  EXPECT_GE(storedChunkBytes(), unique);
  EXPECT_LT(storedChunkBytes(), unique + uint64_t{kBlocks - stream.uniqueBlocks()} * 64 * 1024);

  ASSERT_EQ(0, open("stream", &session_));
  ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2 * kBlock, 1024, 10));
  Bytes got(kBlock), expected(kBlock);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    ObjectKeyExtent extent{};
    extent.ObjectExtent = {uint64_t{i} * kBlock, kBlock};
    BufferType buffer{kBlock, got.data()};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtent(&session_, &extent, &buffer)) << "block " << i;
    ASSERT_EQ(kBlock, buffer.BufferSize);
    stream.fill(i, expected.data());
    ASSERT_EQ(0, std::memcmp(got.data(), expected.data(), kBlock)) << "block " << i << " differs";
  }
  ASSERT_EQ(0, close(&session_));
  for (const auto& frame : server_->journal()) EXPECT_TRUE(frame.Error.empty()) << frame.Error;
}

}  // namespace

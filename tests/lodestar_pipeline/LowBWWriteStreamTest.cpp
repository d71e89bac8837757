// A long stream through the low-bandwidth write pipeline into the in-memory
// store: rebuilt byte for byte, deduplicated on a second write, section ids
// wrapping, and every counter folded once per pipeline.
#include <cstring>

#include "PipelineSupport.h"

namespace {

constexpr uint32_t kBlock = 1 << 20;
constexpr uint32_t kBlocks = 200;
constexpr uint32_t kDataBuffer = 768 * 1024;  // ~270 sections: the 8-bit ids wrap

class StreamTest : public PipelineTest {
 protected:
  // Writes the whole stream from offset; returns the number of calls.
  uint64_t writeStreamFrom(const RepeatingStream& stream, uint64_t offset, uint64_t seed) {
    EXPECT_EQ(0, start(kDataBuffer, offset));
    ErrorNum status = 0;
    const uint64_t calls = writeStream(pipeline_, stream, seed, &status);
    EXPECT_EQ(0, status) << "after " << calls << " calls";
    uint64_t endOffset = 0;
    EXPECT_EQ(0, end(&endOffset));
    EXPECT_EQ(offset + stream.size(), endOffset);
    EXPECT_EQ(nullptr, pipeline_);
    return calls;
  }

  void expectObjectHolds(const RepeatingStream& stream, uint64_t offset) {
    for (uint32_t i = 0; i < stream.blocks(); ++i) {
      uint32_t size = 0;
      bool partial = false;
      ASSERT_EQ(0, store().readBytes(offset + uint64_t{i} * kBlock, call_.data(), kBlock, &size, &partial));
      ASSERT_EQ(kBlock, size);
      stream.fill(i, block_.data());
      ASSERT_EQ(0, std::memcmp(call_.data(), block_.data(), kBlock)) << "block " << i << " differs";
    }
  }

  Bytes block_ = Bytes(kBlock);
  Bytes call_ = Bytes(kBlock);
};

// Small thresholds: chunk and hash threads run while the caller writes.
class ThreadedStreamTest : public StreamTest {
 protected:
  ScopedEnvironment chunking_{OSCLTPLN_CHUNKING_THRESHOLD_VARIABLE, "262144"};
  ScopedEnvironment hashing_{OSCLTPLN_HASHING_THRESHOLD_VARIABLE, "524288"};
};

TEST_F(ThreadedStreamTest, RepeatedBlocksRebuildExactlyWithWrappingSectionIds) {
  const RepeatingStream stream(kBlock, kBlocks, 21);
  writeStreamFrom(stream, 0, 1);
  ASSERT_EQ(stream.size(), store().objectSize());
  expectObjectHolds(stream, 0);
  const std::vector<uint8_t> ids = store().sectionIds();
  ASSERT_GT(ids.size(), 256u);
  for (size_t k = 0; k < ids.size(); ++k) ASSERT_EQ(k % 256, ids[k]) << "section " << k;
  const fake::Counters afterFirst = store().counters();
  EXPECT_LT(afterFirst.ChunksStored, afterFirst.ChunksOffered * 3 / 4);  // repeats were matched, not sent
}

// A shorter stream than the one above: the ids need not wrap here.
TEST_F(ThreadedStreamTest, TheSecondWriteOfTheSameBytesAddsNoChunk) {
  const RepeatingStream stream(kBlock, kBlocks / 5, 21);
  const uint64_t firstCalls = writeStreamFrom(stream, 0, 1);
  const std::vector<uint8_t> ids = store().sectionIds();
  const fake::Counters afterFirst = store().counters();

  // The same bytes again behind the first copy: every chunk is known.
  const uint64_t secondCalls = writeStreamFrom(stream, stream.size(), 2);
  EXPECT_EQ(afterFirst.ChunksStored, store().counters().ChunksStored);
  ASSERT_EQ(2 * stream.size(), store().objectSize());
  expectObjectHolds(stream, 0);
  expectObjectHolds(stream, stream.size());

  // Each pipeline's counters arrived exactly once.
  EXPECT_EQ(2u, statistics_.NumberOfLowBWWritePipelines);
  EXPECT_EQ(2 * stream.size(), statistics_.LowBWBytesWritten);
  EXPECT_EQ(kDataBuffer, statistics_.LastLowBWWriteDataBufferSize);
  EXPECT_EQ(2u, metrics_.CallCount[OSCLTPLN_API_START_LOW_BW_WRITE]);
  EXPECT_EQ(2u, metrics_.CallCount[OSCLTPLN_API_END_LOW_BW_WRITE]);
  EXPECT_EQ(firstCalls + secondCalls, metrics_.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
  const uint64_t transactions = metrics_.ChunkingMetrics.CallCount[OSCLTCHK_API_START_TRANSACTION];
  EXPECT_EQ(transactions, statistics_.NumberOfTransactions);
  EXPECT_EQ(transactions, metrics_.ChunkingMetrics.CallCount[OSCLTCHK_API_END_TRANSACTION]);
  EXPECT_EQ(2 * ids.size(), transactions);  // one per section, both times
  EXPECT_GT(statistics_.ChunkingCallCount, 2 * ids.size());
  EXPECT_GE(statistics_.HashingCallCount, 2 * ids.size());
  EXPECT_GT(statistics_.TotalMatchStoreThreadTime, 0u);
  EXPECT_EQ(4u, statistics_.ThreadCount);
}

}  // namespace

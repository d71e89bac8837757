// Byte writes and reads: compressed writes that read back equal, partial
// reads near the end, the truncate flag on the wire.
#include "support/lodestar/DataSessionSupport.h"

namespace lodestar_data_test {
namespace {

class BytesTest : public DataSessionFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BytesTest, WrittenBytesReadBackEqual) {
  const uint8_t v = GetParam();
  openWithJob(v, [](ServerConfig& s) { s.CompressReplies = true; });
  const auto credentials = callCredentials();
  uint32_t agreed = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToWriteBytes(session_, &credentials, 0, 1, 1 << 20, &agreed));
  EXPECT_EQ(agreed, 1u << 20);
  // The truncate flag and the reserved byte behind it.
  const auto seek = frames().back();
  const size_t fields = seek.Body.size() - 14;
  EXPECT_EQ(seek.Body[fields + 8], 1);
  EXPECT_EQ(seek.Body[fields + 9], 0);

  const Bytes data = seededBytes(300000, 7);
  uint64_t offset = 0;
  for (size_t piece : {100000u, 150000u, 50000u}) {
    // The caller's copy: compression may work in place.
    Bytes buffer(data.begin() + long(offset), data.begin() + long(offset + piece));
    buffer.resize(piece + piece / 8 + 4096);
    const BufferType payload{uint32_t(piece), buffer.data()};
    ASSERT_EQ(0, osCltTrnData_ObjectWriteBytes(session_, &credentials, offset, &payload, uint32_t(buffer.size())));
    EXPECT_EQ((frames().back().Flags & 2) != 0, v >= 5);
    if (v >= 5) {
      EXPECT_LT(frames().back().PayloadSize, piece);  // went compressed
    }
    offset += piece;
  }
  // A write of nothing sends the body alone.
  const BufferType empty{0, nullptr};
  ASSERT_EQ(0, osCltTrnData_ObjectWriteBytes(session_, &credentials, offset, &empty, 0));
  EXPECT_EQ(frames().back().PayloadSize, 0u);
  EXPECT_EQ(objectBytes(), data);

  ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 1 << 20, &agreed));
  Bytes back(400000);
  BufferType in{uint32_t(back.size()), back.data()};
  uint8_t partial = 7;
  ASSERT_EQ(0, osCltTrnData_ObjectReadBytes(session_, &credentials, 0, &partial, &in, uint32_t(back.size())));
  // The object holds fewer bytes than asked: the flag and the short count.
  EXPECT_EQ(partial, 1);
  ASSERT_EQ(in.BufferSize, data.size());
  back.resize(in.BufferSize);
  EXPECT_EQ(back, data);
  Bytes middle(1000);
  in = {1000, middle.data()};
  ASSERT_EQ(0, osCltTrnData_ObjectReadBytes(session_, &credentials, 5000, &partial, &in, 1000));
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(middle, Bytes(data.begin() + 5000, data.begin() + 6000));
  EXPECT_EQ(session_->ResponsePayloadBuffer, nullptr);
  EXPECT_EQ(refusedFrames(), 0u);
  EXPECT_EQ(0, close());
}

INSTANTIATE_TEST_SUITE_P(Versions, BytesTest, ::testing::Values(4, 5, 12),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Bad arguments fail before anything is sent and keep the session.
TEST_F(DataSessionFixture, ByteRequestsWithoutTheirArgumentsSendNothing) {
  openWithJob(12);
  const auto credentials = callCredentials();
  const size_t before = frames().size();
  const uint32_t txBefore = session_->TxExchangeId;
  uint32_t agreed = 0;
  uint8_t partial = 0;
  BufferType buffer{10, nullptr};
  EXPECT_EQ(-1000, osCltTrnData_ObjectSeekToWriteBytes(session_, nullptr, 0, 0, 10, &agreed));
  EXPECT_EQ(-1000, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 10, nullptr));
  EXPECT_EQ(-1000, osCltTrnData_ObjectWriteBytes(session_, &credentials, 0, nullptr, 0));
  EXPECT_EQ(-1000, osCltTrnData_ObjectWriteBytes(session_, &credentials, 0, &buffer, 10));
  EXPECT_EQ(-1000, osCltTrnData_ObjectReadBytes(session_, &credentials, 0, nullptr, &buffer, 10));
  EXPECT_EQ(-1000, osCltTrnData_ObjectReadBytes(session_, &credentials, 0, &partial, &buffer, 10));
  EXPECT_EQ(-1000, osCltTrnData_ObjectReadBytes(nullptr, &credentials, 0, &partial, &buffer, 10));
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(session_->TxExchangeId, txBefore);
  EXPECT_EQ(session_->State, OSCLTTRN_DATA_STATE_READY);
  EXPECT_EQ(0, osCltTrnData_ObjectSeekToWriteBytes(session_, &credentials, 0, 0, 10, &agreed));
  EXPECT_EQ(agreed, 10u);
}

}  // namespace
}  // namespace lodestar_data_test

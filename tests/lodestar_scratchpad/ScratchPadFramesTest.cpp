// Scratch-pad record frames: what the writer puts into the transport buffer
// and what the reader accepts from the server, as one table each.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <random>
#include <vector>

#include "mod_scratchpad/ScratchPad.h"
#include "support/lodestar/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on every run, which keeps the expected frame sizes stable.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// Compresses the bytes with LZO1X-1 itself, so the expected physical size follows the linked
// library instead of a number written down here. The input is the record's logical bytes, without
// the padding of its buffer.
uint32_t lzoLength(const Bytes& bytes) {
  EXPECT_EQ(LZO_E_OK, lzo_init());
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  // Data that does not compress grows, so the output needs LZO's worst-case room of n + n / 16 +
  // 67 bytes.
  Bytes out(bytes.size() + bytes.size() / 16 + 67);
  lzo_uint length = out.size();
  EXPECT_EQ(LZO_E_OK, lzo1x_1_compress(bytes.data(), bytes.size(), out.data(), &length, work.data()));
  return static_cast<uint32_t>(length);
}

// Reads sizeof(T) bytes, most significant first, and checks no bounds, so the caller must have
// that many. The bytes 02 00 give 512 as a uint16_t.
template <typename T>
T be(const uint8_t* at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | at[i]);
  return v;
}

// The first byte pushed is the top one: for the uint16_t 512 the shifts are 8 and then 0, which
// gives 02 00.
template <typename T>
void putBe(Bytes& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i))));
}

// The members stand in wire order and are filled by position in braces, as in {128, 0, 0, 100,
// 100, 0, 0}, so reordering them would silently change the test frames.
struct FrameFields {
  uint16_t PartitionId = 128;
  uint64_t PartitionOffset = 0;
  uint32_t StartOfRecordData = 0, LogicalSize = 0, PhysicalSize = 0;
  uint8_t Compression = 0, Encryption = 0;
};

// Builds a frame without the writer, so the fields can contradict each other or the data. The
// header is 2 + 8 + 3 * 4 + 2 + 16 = 40 bytes, and 100 bytes of data make a frame of 140.
Bytes frame(const FrameFields& f, const Bytes& data) {
  Bytes out;
  putBe(out, f.PartitionId);
  putBe(out, f.PartitionOffset);
  putBe(out, f.StartOfRecordData);
  putBe(out, f.LogicalSize);
  putBe(out, f.PhysicalSize);
  out.push_back(f.Compression);
  out.push_back(f.Encryption);
  out.insert(out.end(), 16, 0xA5);  // reserved: carried into the record
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

FrameFields headerAt(const uint8_t* at) {
  return {be<uint16_t>(at), be<uint64_t>(at + 2), be<uint32_t>(at + 10), be<uint32_t>(at + 14),
          be<uint32_t>(at + 18), at[22], at[23]};
}

class ScratchPadFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("sp-frames");
    log_ = makeLogContext(tmp_->file("log"), 64 << 20, 0, 5);
    const KeyType key{};
    // The team context is null, since these tests stop at the transport buffer and send nothing.
    ASSERT_EQ(0, osCltSP_InitScratchPadContext(&log_, &credentials_, nullptr, 1, &key, 0, 0, 0, &context_));
    // The two partitions cover both kinds: 128 holds variable blocks with 65536-byte records, 512
    // fixed blocks with 4096-byte records. The 1 below asks for a missing partition to be created,
    // while the later lookups pass 0.
    for (auto [id, size] : {std::pair<uint16_t, uint32_t>{128, 65536}, {512, 4096}}) {
      ScratchPadPartition* p = nullptr;
      ASSERT_EQ(0, osCltSPPrv_BufferGetPartition(context_, id, 1, &p));
      ASSERT_EQ(0, osCltSPPrv_SetPartitionRecordSize(&log_, p, size));
    }
  }
  void TearDown() override {
    // The scratch-pad context goes first because it was given the address of log_. It is still
    // null if SetUp stopped early.
    if (context_) {
      EXPECT_EQ(0, osCltSP_FreeScratchPadContext(&context_));
    }
    osCltTbl_CleanTubeLogContext(&log_);
  }
  ScratchPadPartition* partition(uint16_t id) {
    ScratchPadPartition* p = nullptr;
    EXPECT_EQ(0, osCltSPPrv_BufferGetPartition(context_, id, 0, &p));
    return p;
  }
  // A record of the partition holding bytes at offset 0.
  ScratchPadBufferedRecord* record(uint16_t id, const Bytes& bytes) {
    ScratchPadPartition* p = partition(id);
    auto* r = static_cast<ScratchPadBufferedRecord*>(std::calloc(1, sizeof(ScratchPadBufferedRecord)));
    r->Header.PartitionId = id;
    r->Header.LogicalSize = static_cast<uint32_t>(bytes.size());
    // The buffer has the full record size even for short data, with zeros after the logical bytes.
    r->Data = {p->RecordSize, std::calloc(1, p->RecordSize)};
    std::memcpy(r->Data.pBufferLocation, bytes.data(), bytes.size());
    return r;
  }
  // Frames one record into an empty transport buffer; the frame's bytes.
  Bytes frameOf(uint16_t id, ScratchPadBufferedRecord* r) {
    context_->TransportBuffer.Offset = 0;
    context_->TransportBuffer.RecordCount = 0;
    EXPECT_EQ(0, osCltSPPrv_FrameRecord(context_, partition(id), r));
    EXPECT_EQ(1u, context_->TransportBuffer.RecordCount);
    const auto* at = static_cast<const uint8_t*>(context_->TransportBuffer.Buffer.pBufferLocation);
    // A copy is returned because the next call starts again at offset 0 and overwrites the buffer.
    return Bytes(at, at + context_->TransportBuffer.Offset);
  }
  // A size below bytes.size() plays a truncated answer. On success the record passes to the
  // caller, who must free it.
  ErrorNum unframe(const Bytes& bytes, size_t size, ScratchPadBufferedRecord** out) {
    const uint8_t* position = bytes.data();
    *out = nullptr;
    return osCltSPPrv_UnframeRecord(context_, bytes.data(), &position, static_cast<uint32_t>(size), 1, out);
  }

  std::unique_ptr<TempDir> tmp_;
  LogContextType log_{};
  CredentialsType credentials_{};
  ScratchPadContextType* context_ = nullptr;
};

TEST_F(ScratchPadFramesTest, WriterFramesRecordsAsTheirPartitionAsks) {
  const Bytes zeros(65536, 0), noise = randomBytes(100, 1), small = randomBytes(100, 2);
  const struct {
    const char* name;
    uint16_t partition;
    const Bytes& bytes;
    uint8_t compression;
    uint32_t physical, frameSize;
  } rows[] = {
      {"zeros compress", 128, zeros, 6, lzoLength(zeros), 40 + lzoLength(zeros)},
      {"noise goes raw", 128, noise, 0, 100, 140},
      {"fixed block raw", 512, small, 0, 4096, 140},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchPadBufferedRecord* r = record(row.partition, row.bytes);
    std::memset(r->Header.Reserved, 0x77, sizeof r->Header.Reserved);
    const Bytes f = frameOf(row.partition, r);
    ASSERT_EQ(row.frameSize, f.size());
    const FrameFields h = headerAt(f.data());
    EXPECT_EQ(row.partition, h.PartitionId);
    EXPECT_EQ(row.bytes.size(), h.LogicalSize);
    EXPECT_EQ(row.physical, h.PhysicalSize);
    EXPECT_EQ(row.compression, h.Compression);
    EXPECT_EQ(0x77, f[24]);  // the record's reserved bytes travel once
    EXPECT_EQ(0, r->Header.Reserved[0]);
    // The reader takes it back to the same bytes.
    ScratchPadBufferedRecord* back = nullptr;
    ASSERT_EQ(0, unframe(f, f.size(), &back));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(row.bytes.size(), back->Header.LogicalSize);
    EXPECT_EQ(0, std::memcmp(row.bytes.data(), back->Data.pBufferLocation, row.bytes.size()));
    osCltSPPrv_FreeRecord(back);
    osCltSPPrv_FreeRecord(r);
  }
}

// A record read back compressed and then filled with bytes that do not
// compress must go out raw, with a header that describes those bytes.
TEST_F(ScratchPadFramesTest, RecompressedRecordThatDoesNotShrinkGoesOutRaw) {
  const Bytes zeros(1000, 0);
  ScratchPadBufferedRecord* r = record(128, zeros);
  const Bytes compressed = frameOf(128, r);
  osCltSPPrv_FreeRecord(r);
  ASSERT_EQ(6, headerAt(compressed.data()).Compression);
  ScratchPadBufferedRecord* back = nullptr;
  ASSERT_EQ(0, unframe(compressed, compressed.size(), &back));
  // The record keeps the algorithm it was read with. This is the stale state the test depends on:
  // the framer must replace the 6 once the new bytes fail to shrink.
  ASSERT_EQ(6, back->Header.CompressionAlgorithm);
  const Bytes noise = randomBytes(1000, 3);
  std::memcpy(back->Data.pBufferLocation, noise.data(), noise.size());
  const Bytes f = frameOf(128, back);
  const FrameFields h = headerAt(f.data());
  EXPECT_EQ(0, h.Compression);
  EXPECT_EQ(1000u, h.PhysicalSize);
  // 40 header bytes and 1000 raw bytes.
  ASSERT_EQ(1040u, f.size());
  ScratchPadBufferedRecord* again = nullptr;
  ASSERT_EQ(0, unframe(f, f.size(), &again));
  EXPECT_EQ(0, std::memcmp(noise.data(), again->Data.pBufferLocation, noise.size()));
  osCltSPPrv_FreeRecord(again);
  osCltSPPrv_FreeRecord(back);
}

TEST_F(ScratchPadFramesTest, ReaderRefusesFramesItCannotTrust) {
  const Bytes data = randomBytes(100, 4);
  const Bytes good = frame({128, 0, 0, 100, 100, 0, 0}, data);
  const struct {
    const char* name;
    Bytes bytes;
    size_t size;  // the received bytes
    ErrorNum expected;
  } rows[] = {
      {"encrypted", frame({128, 0, 0, 100, 100, 0, 1}, data), 140, OSCLT_ERR_OPERATION_NOT_SUPPORTED},
      {"unknown compression", frame({128, 0, 0, 100, 100, 2, 0}, data), 140, OSCLT_ERR_INTERNAL_ERROR},
      {"data not at the record start", frame({128, 0, 5, 100, 100, 0, 0}, data), 140, OSCLT_ERR_INTERNAL_ERROR},
      {"physical above logical", frame({128, 0, 0, 100, 101, 0, 0}, data), 140, OSCLT_ERR_INTERNAL_ERROR},
      {"fixed block physical size", frame({512, 0, 0, 100, 100, 0, 0}, data), 140, OSCLT_ERR_INTERNAL_ERROR},
      {"logical above record size", frame({512, 0, 0, 4097, 4096, 0, 0}, data), 140, OSCLT_ERR_INTERNAL_ERROR},
      {"short header", good, 10, -9216},
      {"header's last byte missing", good, 39, -9216},
      {"data runs past the bytes", good, 139, -9216},
      {"fixed block data runs past", frame({512, 0, 0, 200, 4096, 0, 0}, data), 140, -9216},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchPadBufferedRecord* r = nullptr;
    EXPECT_EQ(row.expected, unframe(row.bytes, row.size, &r));
  }
  // The end of the bytes is the normal end of the frames.
  const uint8_t* end = good.data() + good.size();
  // The pointer starts as a non-null dummy, so the test proves that the reader itself stores null
  // at the end.
  ScratchPadBufferedRecord* none = reinterpret_cast<ScratchPadBufferedRecord*>(1);
  EXPECT_EQ(0, osCltSPPrv_UnframeRecord(context_, good.data(), &end, 140, 1, &none));
  EXPECT_EQ(nullptr, none);
}

}  // namespace

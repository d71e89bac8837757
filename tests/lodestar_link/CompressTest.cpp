// LZO wrapper and in-place buffer compression: round trips, layout, and
// compressed buffers from a hostile peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "LinkTestSupport.h"
#include "mod_lib/BufferCompress.h"
#include "mod_lib/Lzo.h"
#include "mod_lib/WorkRuns.h"

namespace {

// The layout test below shows this as 262144 bytes, so 300000 bytes make two regions, of 262144
// and 37856.
constexpr uint32_t kRegion = OSCLT_BUFFER_COMPRESS_FRAME_REGION_SIZE;

// Zero data compresses in every region, Incompressible data stays raw, and Mixed data puts both
// outcomes into one buffer.
enum class Kind { Mixed, Zero, Incompressible };

// Mixed data alternates compressible and random blocks, so raw and LZO
// regions sit next to each other and shift in both directions.
std::vector<uint8_t> makeData(Kind kind, size_t size, uint32_t seed = 1) {
  // The vector starts out zeroed, so Kind::Zero can leave the loop at once. The fixed seed gives
  // the same bytes on every run, which comparisons between runs rely on.
  std::vector<uint8_t> data(size, 0);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; ++i) {
    if (kind == Kind::Zero) break;
    // Blocks are 200000 bytes long and the odd ones are random: in 300000 bytes, 0 to 199999 are
    // text and the rest is random. Blocks and regions differ in length, so a region can hold some
    // of both. The text is 15 characters long, so i % 15 never reaches its terminating zero.
    const bool randomBlock = kind == Kind::Incompressible || (i / 200000) % 2 == 1;
    data[i] = randomBlock ? static_cast<uint8_t>(random()) : static_cast<uint8_t>("lodestar frame "[i % 15]);
  }
  return data;
}

// Reads a big-endian value. The first byte is widened to unsigned before the shift, because a byte
// of 0x80 or more shifted by 24 would not fit in a signed int.
uint32_t get32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Compresses data in a buffer of the bound and restores it; expects equality.
void roundTrip(LogContextType* log, const std::vector<uint8_t>& data, uint32_t threads) {
  // Compression works in place, so the buffer needs room for the worst case from the start, with
  // the data at its front. A failed ASSERT leaves only this helper; the calling test goes on with
  // its next case.
  uint32_t bound = 0;
  ASSERT_EQ(0, osCltBufferCompress_CalculateDimensioning(log, static_cast<uint32_t>(data.size()), &bound));
  std::vector<uint8_t> buffer(bound);
  std::copy(data.begin(), data.end(), buffer.begin());
  uint32_t compressed = 0;
  ASSERT_EQ(0, osCltBufferCompress_Compress(log, buffer.data(), bound, static_cast<uint32_t>(data.size()), kRegion,
                                            threads, &compressed))
      << data.size() << " bytes on " << threads << " threads";
  ASSERT_LE(compressed, bound);
  uint32_t restored = 0;
  // Decompression needs two sizes: the capacity it may expand into and the number of compressed
  // bytes that are valid now.
  ASSERT_EQ(0, osCltBufferCompress_Decompress(log, buffer.data(), bound, compressed, &restored));
  ASSERT_EQ(data.size(), restored);
  // The buffer is longer than the data because of the bound, so only the first data.size() bytes
  // are compared.
  ASSERT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << data.size() << " bytes, " << threads;
}

}  // namespace

TEST(BufferCompress, RoundTripsEveryKindSizeAndThreadCount) {
  TestLog log;
  for (Kind kind : {Kind::Mixed, Kind::Zero, Kind::Incompressible}) {
    // Empty input and a single byte must survive too. 300000 bytes make only two regions, so with
    // more than two threads some have no region to work on.
    for (size_t size : {size_t{0}, size_t{1}, size_t{300000}}) {
      const std::vector<uint8_t> data = makeData(kind, size);
      for (uint32_t threads = 1; threads <= 16; ++threads) roundTrip(log.context(), data, threads);
    }
    // Five regions: dealt unevenly on 2 and 3 threads, one each on 16.
    const std::vector<uint8_t> data = makeData(kind, 1300000);
    // 1300000 bytes fill four regions and leave 251424 bytes for a fifth. Two threads get 3 and 2
    // regions, three threads get 2, 2 and 1, and with 16 threads eleven get none.
    for (uint32_t threads : {2u, 3u, 16u}) roundTrip(log.context(), data, threads);
  }
}

// Regions moved into place on several threads land where one thread puts
// them: the stored bytes must not depend on the thread count.
TEST(BufferCompress, CompressedBytesDoNotDependOnTheThreadCount) {
  TestLog log;
  // The checks in here are EXPECT because a gtest ASSERT cannot be used in a function that returns
  // a value.
  auto compress = [&](const std::vector<uint8_t>& data, uint32_t threads) {
    uint32_t bound = 0;
    EXPECT_EQ(0, osCltBufferCompress_CalculateDimensioning(log.context(), static_cast<uint32_t>(data.size()), &bound));
    std::vector<uint8_t> buffer(bound);
    std::copy(data.begin(), data.end(), buffer.begin());
    uint32_t compressed = 0;
    EXPECT_EQ(0, osCltBufferCompress_Compress(log.context(), buffer.data(), bound, static_cast<uint32_t>(data.size()),
                                              kRegion, threads, &compressed));
    // Bytes behind the compressed size are left over from the work in place and are no part of the
    // result, so they are cut off before buffers are compared.
    buffer.resize(compressed);
    return buffer;
  };
  // A last region of one byte is shorter than its shift; 20 MiB and a few
  // bytes is a full frame.
  for (size_t size : {size_t{5} * kRegion + 1, size_t{1300000}, (size_t{20} << 20) + 5}) {
    // With six raw regions the table takes 2 + 6 x 17 = 104 bytes. The one-byte last region then
    // moves from offset 1310720 to 1310824, a shift far longer than the region itself.
    for (Kind kind : {Kind::Mixed, Kind::Incompressible}) {
      const std::vector<uint8_t> data = makeData(kind, size, 3);
      // The run on one thread is the reference for all the others.
      const std::vector<uint8_t> alone = compress(data, 1);
      for (uint32_t threads : {2u, 7u, 16u}) EXPECT_EQ(alone, compress(data, threads)) << size << " bytes, " << threads;
    }
  }
}

TEST(BufferCompress, RoundTripsTwentyMebibytes) {
  TestLog log;
  // The largest buffers at the thread counts that matter: one, an uneven deal, all.
  const struct {
    Kind kind;
    uint32_t threads;
  } cases[] = {{Kind::Mixed, 16}, {Kind::Mixed, 3}, {Kind::Zero, 16}, {Kind::Incompressible, 16}};
  // 20 << 20 bytes are exactly 80 regions: 5 for each of 16 threads, but 27, 27 and 26 on three.
  for (const auto& c : cases) roundTrip(log.context(), makeData(c.kind, 20 << 20), c.threads);
}

TEST(BufferCompress, LaysOutRegionsBehindTheHeaderTable) {
  TestLog log;
  std::vector<uint8_t> buffer = makeData(Kind::Zero, 300000);
  // The data keeps its place at the front while the buffer grows to the bound, which leaves room
  // for the table to be put before the regions.
  buffer.resize(osCltBufferCompress_Bound(300000));
  uint32_t compressed = 0;
  ASSERT_EQ(0, osCltBufferCompress_Compress(log.context(), buffer.data(), static_cast<uint32_t>(buffer.size()), 300000,
                                            kRegion, 16, &compressed));
  // The buffer opens with the region count as a big-endian 16-bit value.
  ASSERT_EQ(2, (buffer[0] << 8) | buffer[1]);
  // Table entries of 17 bytes follow the count. Byte 0 is the algorithm, then come four big-endian
  // values: stored size at 1, stored offset at 5, uncompressed size at 9 and uncompressed offset
  // at 13.
  const uint8_t* first = buffer.data() + 2;
  const uint8_t* second = first + 17;
  EXPECT_EQ(OSCLT_COMPRESSION_LZO1X_1, first[0]);
  EXPECT_EQ(36u, get32(first + 5));  // 2 + 2 x 17 header bytes
  EXPECT_EQ(262144u, get32(first + 9));
  EXPECT_EQ(0u, get32(first + 13));
  // Stored regions follow each other without gaps, so the second begins where the first one ends.
  EXPECT_EQ(36u + get32(first + 1), get32(second + 5));
  EXPECT_EQ(37856u, get32(second + 9));
  EXPECT_EQ(262144u, get32(second + 13));
  // The reported size is the end of the last region, counted from the start of the buffer, and so
  // includes the table.
  EXPECT_EQ(get32(second + 5) + get32(second + 1), compressed);
}

TEST(BufferCompress, IncompressibleDataStaysRawAndNeedsTheBound) {
  TestLog log;
  const uint32_t n = 600000;  // 3 regions
  const std::vector<uint8_t> data = makeData(Kind::Incompressible, n);
  std::vector<uint8_t> buffer(osCltBufferCompress_Bound(n));
  std::copy(data.begin(), data.end(), buffer.begin());
  uint32_t compressed = 0;
  ASSERT_EQ(0, osCltBufferCompress_Compress(log.context(), buffer.data(), static_cast<uint32_t>(buffer.size()), n,
                                            kRegion, 2, &compressed));
  // Raw regions save nothing, so the result is larger than the input: 600000 + 51 + 2 = 600053
  // bytes.
  EXPECT_EQ(n + 17 * 3 + 2, compressed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OSCLT_COMPRESSION_NONE, buffer[2 + 17 * i]);

  // The first call replaced the data with its compressed form, so it is copied in again. The
  // capacity is then given as 600000, although the vector is larger, which leaves no room for the
  // 53 table bytes.
  std::copy(data.begin(), data.end(), buffer.begin());
  EXPECT_EQ(-1000, osCltBufferCompress_Compress(log.context(), buffer.data(), n, n, kRegion, 2, &compressed));
  EXPECT_TRUE(log.contains("Cannot fit compressed data into available space. Require 600053 but have only 600000"));
}

TEST(BufferCompress, DealsRegionsInContiguousRuns) {
  // The arguments are the number of items, the number of threads and the thread's index. Five
  // items on two threads give items 0 to 2 to the first and 3 to 4 to the second.
  EXPECT_EQ(0u, osCltPrv_WorkRun(5, 2, 0).First);
  EXPECT_EQ(3u, osCltPrv_WorkRun(5, 2, 0).Count);
  EXPECT_EQ(3u, osCltPrv_WorkRun(5, 2, 1).First);
  EXPECT_EQ(2u, osCltPrv_WorkRun(5, 2, 1).Count);
  // 10 items on 4 threads are 2 each with 2 left over, and the first two threads take one more.
  // Each run starts where the previous one ended, so no item is skipped or dealt twice.
  const uint32_t expected[][2] = {{0, 3}, {3, 3}, {6, 2}, {8, 2}};
  for (uint32_t t = 0; t < 4; ++t) {
    EXPECT_EQ(expected[t][0], osCltPrv_WorkRun(10, 4, t).First);
    EXPECT_EQ(expected[t][1], osCltPrv_WorkRun(10, 4, t).Count);
  }
}

TEST(BufferCompress, RefusesBadArguments) {
  TestLog log;
  std::vector<uint8_t> buffer(1000);
  uint32_t size = 0;
  LogContextType* c = log.context();
  EXPECT_EQ(-1100, osCltBufferCompress_Compress(c, nullptr, 1000, 10, kRegion, 1, &size));
  EXPECT_EQ(-1100, osCltBufferCompress_Compress(c, buffer.data(), 0, 0, kRegion, 1, &size));
  // 1001 bytes of data cannot be in a buffer of 1000, and this has a status of its own.
  // Decompression answers the same way below.
  EXPECT_EQ(-3204, osCltBufferCompress_Compress(c, buffer.data(), 1000, 1001, kRegion, 1, &size));
  EXPECT_EQ(-1100, osCltBufferCompress_Compress(c, buffer.data(), 1000, 10, kRegion, 1, nullptr));
  // The two refused region sizes are one byte below 128 KiB and one byte above 1 MiB.
  EXPECT_EQ(-1000, osCltBufferCompress_Compress(c, buffer.data(), 1000, 10, 0x1FFFF, 1, &size));
  EXPECT_EQ(-1000, osCltBufferCompress_Compress(c, buffer.data(), 1000, 10, 0x100001, 1, &size));
  EXPECT_EQ(-1000, osCltBufferCompress_Compress(c, buffer.data(), 1000, 10, kRegion, 0, &size));
  EXPECT_EQ(-1000, osCltBufferCompress_Compress(c, buffer.data(), 1000, 10, kRegion, 17, &size));
  EXPECT_EQ(-3204, osCltBufferCompress_Decompress(c, buffer.data(), 1000, 1001, &size));
  EXPECT_EQ(-1100, osCltBufferCompress_Decompress(c, buffer.data(), 1000, 10, nullptr));
  EXPECT_EQ(-1100, osCltBufferCompress_CalculateDimensioning(c, 10, nullptr));
  EXPECT_TRUE(log.contains("The pointer for returning the buffer size is NULL."));
  // 131073 bytes are counted as two regions, although a single region of kRegion would hold them.
  // The bound is therefore counted with smaller regions than these tests compress with, and can
  // exceed what they need.
  EXPECT_EQ(0, osCltBufferCompress_CalculateDimensioning(c, 0x20001, &size));
  EXPECT_EQ(0x20001u + 2 * 17 + 2, size);
}

// A valid two-region buffer (one LZO, one raw) that the cases below spoil.
class HostileBuffer : public ::testing::Test {
 public:
  void SetUp() override {
    const std::vector<uint8_t> data = makeData(Kind::Mixed, 300000);  // region 0 compresses, region 1 is mixed
    // The whole buffer is filled again, so a second SetUp leaves nothing behind from a spoiled
    // case.
    buffer.assign(osCltBufferCompress_Bound(300000), 0);
    std::copy(data.begin(), data.end(), buffer.begin());
    // Region 1 covers bytes 262144 to 299999, all inside the random block, so it is stored raw.
    // Region 0 holds 200000 bytes of text and shrinks; the check below confirms that it went
    // through LZO.
    ASSERT_EQ(0, osCltBufferCompress_Compress(log.context(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                              300000, kRegion, 1, &compressed));
    ASSERT_EQ(OSCLT_COMPRESSION_LZO1X_1, buffer[2]);
  }
  // Start of a table entry: region(0) is at byte 2 and region(1) at byte 19.
  uint8_t* region(int i) { return buffer.data() + 2 + 17 * i; }
  // The compressed size is read from the member, so a case can shorten the input by changing that
  // value alone.
  ErrorNum decompress() {
    uint32_t size = 0;
    return osCltBufferCompress_Decompress(log.context(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                          compressed, &size);
  }
  // These members are public because the case functions reach them through a HostileBuffer
  // reference, which C++ would refuse for protected members even inside a derived test.
  TestLog log;
  std::vector<uint8_t> buffer;
  uint32_t compressed = 0;
};

TEST_F(HostileBuffer, IsRefusedWithoutReadingOutsideIt) {
  // Each case damages one valid buffer and names the exact status. Setting byte 0 to 0xFF, for
  // example, claims 65282 regions, whose table alone would take 1109796 bytes. A stored offset of
  // 20 points into the table, which ends at byte 36.
  const struct {
    const char* what;
    void (*spoil)(HostileBuffer&);
    ErrorNum expected;
  } cases[] = {
      {"zero regions", [](HostileBuffer& b) { b.buffer[0] = b.buffer[1] = 0; }, -1000},
      {"header table past the end", [](HostileBuffer& b) { b.buffer[0] = 0xFF; }, -9216},
      {"one byte", [](HostileBuffer& b) { b.compressed = 1; }, -9216},
      {"offset mismatch", [](HostileBuffer& b) { put32(b.region(1) + 13, 5); }, -1000},
      {"stored bytes past the end", [](HostileBuffer& b) { put32(b.region(1) + 1, b.compressed); }, -9216},
      {"stored bytes in the header table", [](HostileBuffer& b) { put32(b.region(0) + 5, 20); }, -9216},
      {"stored offset wrapping u32",
       [](HostileBuffer& b) {
         // In 32 bits 0xFFFFFFF0 + 0x20 comes to 0x10, which looks like an end inside the buffer.
         // The check has to hold without relying on that sum.
         put32(b.region(1) + 5, 0xFFFFFFF0u);
         put32(b.region(1) + 1, 0x20);
       },
       -9216},
      {"uncompressed sizes wrapping u32",
       [](HostileBuffer& b) {
         // Region 1's offset is changed to match region 0's new size, so the offset mismatch rule
         // does not catch this case first. The total then wraps: 0xFFFFFFF0 + 37856 gives 37840 in
         // 32 bits, which would seem to fit.
         put32(b.region(0) + 9, 0xFFFFFFF0u);
         put32(b.region(1) + 13, 0xFFFFFFF0u);
       },
       -1000},
      {"LZO region not smaller than its data", [](HostileBuffer& b) { put32(b.region(0) + 9, get32(b.region(0) + 1)); },
       -9216},
      {"raw region with two sizes", [](HostileBuffer& b) { put32(b.region(1) + 9, get32(b.region(1) + 9) - 1); },
       -1000},
      {"unknown algorithm", [](HostileBuffer& b) { b.region(1)[0] = 7; }, -1000},
      {"damaged LZO stream", [](HostileBuffer& b) { std::memset(b.buffer.data() + 36, 0xFF, 64); }, -1000},
      {"too big for the buffer",
       [](HostileBuffer& b) {
         // 262144 + 2147483647 = 2147745791 still fits in 32 bits, so here the total is past the
         // buffer without any wrapping.
         put32(b.region(1) + 9, 0x7FFFFFFF);
         b.region(1)[0] = OSCLT_COMPRESSION_NONE;
       },
       -1000},
  };
  for (const auto& c : cases) {
    // gtest ran SetUp once before this body. Running it again gives every case an intact buffer,
    // since the previous one was spoiled and may have been partly decompressed in place.
    SetUp();
    c.spoil(*this);
    EXPECT_EQ(c.expected, decompress()) << c.what;
  }
  // The log belongs to the fixture and is not replaced by SetUp, so messages from earlier cases
  // can still be found after the loop.
  EXPECT_TRUE(log.contains("Buffer decompressor found there were zero regions."));
  EXPECT_TRUE(log.contains("Offset mismatch for region 1. Expected : 262144, got : 5."));
}

TEST(Lzo, WrapperChecksDestinationAndInput) {
  TestLog log;
  LogContextType* c = log.context();
  const std::vector<uint8_t> data = makeData(Kind::Incompressible, 10000);
  std::vector<uint8_t> out(osCltLzo_WorstCaseSize(data.size()));
  uint32_t length = static_cast<uint32_t>(out.size()) - 1;  // one short of LZO's worst case
  EXPECT_EQ(-1000, osCltLzo_Compress(c, data.data(), 10000, out.data(), &length));
  EXPECT_TRUE(log.contains("The size of the destination data buffer can not be less than the compression buffer size."));
  // Even for 10 bytes of input, 929 bytes of room are refused, so a short input does not make such
  // a small destination acceptable.
  length = 929;
  EXPECT_EQ(-1000, osCltLzo_Compress(c, data.data(), 10, out.data(), &length));
  // The length goes in as capacity and comes back as the size produced. It is set to the full size
  // again here, and the successful call below relies on the refused calls not lowering it.
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(-1000, osCltLzo_Compress(c, data.data(), 0, out.data(), &length));
  EXPECT_EQ(-1100, osCltLzo_Compress(c, nullptr, 10, out.data(), &length));
  EXPECT_EQ(-1100, osCltLzo_Compress(c, data.data(), 10, nullptr, &length));
  EXPECT_EQ(-1100, osCltLzo_Compress(c, data.data(), 10, out.data(), nullptr));
  ASSERT_EQ(0, osCltLzo_Compress(c, data.data(), 10000, out.data(), &length));

  std::vector<uint8_t> back(10000);
  uint32_t backLength = 9999;  // the safe decompressor stops at the capacity
  EXPECT_EQ(-1000, osCltLzo_Decompress(c, out.data(), length, back.data(), &backLength));
  // The failed call may have changed the length, so the capacity is set again before the call that
  // must succeed.
  backLength = 10000;
  ASSERT_EQ(0, osCltLzo_Decompress(c, out.data(), length, back.data(), &backLength));
  EXPECT_EQ(data, back);
  // The source pointer is valid here, so the zero length is the only reason to refuse.
  EXPECT_EQ(-1000, osCltLzo_Decompress(c, data.data(), 0, back.data(), &backLength));
  EXPECT_TRUE(log.contains("The source length must be greater then zero."));
}

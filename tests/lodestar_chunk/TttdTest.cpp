// The TTTD breaker against a model computed straight from the polynomial
// definition (bit by bit, no tables), fed at once and in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "ChunkTestSupport.h"
#include "mod_chunker/Tttd.h"

namespace {

constexpr uint32_t kP = 0x18000003u;  // P(x) without its x^32 term

// Appends the bits of byte to v (v * x^8 + byte) mod P, one bit at a time.
uint32_t shiftInByte(uint32_t v, uint8_t byte) {
  for (int bit = 7; bit >= 0; --bit) {
    const bool carry = (v >> 31) != 0;
    v = (v << 1) | ((byte >> bit) & 1u);
    if (carry) v ^= kP;
  }
  return v;
}

// The fingerprint of the 48 bytes ending at window[47].
uint32_t windowFingerprint(const uint8_t* window) {
  uint32_t v = 0;
  for (int i = 0; i < 48; ++i) v = shiftInByte(v, window[i]);
  return v;
}

// Cut lengths of the whole chunks of data, by the rules in plain words.
std::vector<uint64_t> modelCuts(const Bytes& data) {
  std::vector<uint64_t> cuts;
  uint64_t start = 0, run = 0;
  while (true) {
    const uint64_t available = data.size() - start;
    if (run == 3) {
      if (available < 10619) break;
      cuts.push_back(10619);
      start += 10619;
      run = 2;
      continue;
    }
    uint64_t cut = 0, backup = 0;
    for (uint64_t q = 1744; q < 10619 && q < available && cut == 0; ++q) {
      const uint32_t fp = windowFingerprint(&data[start + q - 47]);
      if ((fp & 1023) != 1023) continue;
      if (fp & 1024)
        cut = q + 1;
      else
        backup = q + 1;
    }
    if (cut == 0 && available < 10619) break;
    if (cut != 0 || backup != 0) {
      run = 0;
      cut = cut ? cut : backup;
    } else {
      ++run;
      cut = 10619;
    }
    cuts.push_back(cut);
    start += cut;
  }
  return cuts;
}

using BreakerPtr = std::unique_ptr<tttd_state, void (*)(tttd_state*)>;
BreakerPtr newBreaker() { return BreakerPtr(tttd_init(), tttd_free); }

// Feeds data in pieces of at most `piece` bytes (0: everything at once, or
// random sizes up to 30000 when randomSeed is set). The call after a cut
// starts right behind the cut.
std::vector<uint64_t> breakerCuts(const Bytes& data, uint64_t piece, uint32_t randomSeed = 0) {
  auto breaker = newBreaker();
  std::mt19937 random(randomSeed);
  std::vector<uint64_t> cuts;
  uint64_t chunkStart = 0, consumed = 0;
  while (consumed < data.size()) {
    uint64_t n = data.size() - consumed;
    if (randomSeed) n = std::min<uint64_t>(n, random() % 30000);
    else if (piece) n = std::min(n, piece);
    const uint64_t cut = tttd_get_break(breaker.get(), data.data() + consumed, n);
    if (cut == 0) {
      consumed += n;
      continue;
    }
    cuts.push_back(cut);
    chunkStart += cut;
    consumed = chunkStart;
  }
  return cuts;
}

// Zero bytes with the two bytes ending at `at` set so that the fingerprint there
// is a main (or backup) break: the last two bytes reach the low 11 bits directly.
void plantBreak(Bytes& data, uint64_t at, bool main) {
  data[at - 1] = 0;
  data[at] = 0;
  const uint32_t f = windowFingerprint(&data[at - 47]);
  data[at] = static_cast<uint8_t>(~f & 0xFF);
  data[at - 1] = static_cast<uint8_t>(((f >> 8) ^ (main ? 7u : 3u)) & 7u);
  const uint32_t planted = windowFingerprint(&data[at - 47]);
  ASSERT_EQ(main ? 2047u : 1023u, planted & 2047u);
}

TEST(TttdTest, StateStartsWithTheFixedSizesAndPolynomialTables) {
  auto breaker = newBreaker();
  ASSERT_TRUE(breaker);
  EXPECT_EQ(1745, tttd_get_min_break_size(breaker.get()));
  EXPECT_EQ(3850, tttd_get_avg_break_size(breaker.get()));
  EXPECT_EQ(10619, tttd_get_max_break_size(breaker.get()));
  EXPECT_EQ(-1, tttd_get_min_break_size(nullptr));
  EXPECT_EQ(-1, tttd_get_avg_break_size(nullptr));
  EXPECT_EQ(-1, tttd_get_max_break_size(nullptr));
  EXPECT_EQ(1696u, breaker->window_start);
  EXPECT_EQ(1024u, breaker->main_break_bit);
  EXPECT_EQ(1023u, breaker->backup_break_mask);
  EXPECT_EQ(0xFFFFFFFFu, breaker->fingerprint_mask);
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t shifted = 0, out = 0;
    shifted = shiftInByte(0, static_cast<uint8_t>(b));
    for (int k = 0; k < 4; ++k) shifted = shiftInByte(shifted, 0);  // b * x^32
    out = shiftInByte(0, static_cast<uint8_t>(b));
    for (int k = 0; k < 48; ++k) out = shiftInByte(out, 0);  // b * x^384
    ASSERT_EQ(shifted, breaker->shift_table[b]) << b;
    ASSERT_EQ(out, breaker->out_table[b]) << b;
  }
  tttd_free(nullptr);
}

TEST(TttdTest, CutsMatchTheModelWhetherFedAtOnceOrInPieces) {
  Bytes zeroThenMixed(4 * 10619, 0);
  const Bytes tail = mixedBytes(60000, 5);
  zeroThenMixed.insert(zeroThenMixed.end(), tail.begin(), tail.end());
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"random", randomBytes(120000, 1)},
      {"mixed", mixedBytes(150000, 2)},
      {"zeros then mixed", zeroThenMixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = modelCuts(c.data);
    ASSERT_GT(expected.size(), 5u);
    EXPECT_EQ(expected, breakerCuts(c.data, 0));
    for (uint64_t piece : {1ull, 47ull, 1696ull, 4096ull, 10619ull}) EXPECT_EQ(expected, breakerCuts(c.data, piece)) << piece;
    for (uint32_t seed : {3u, 4u}) EXPECT_EQ(expected, breakerCuts(c.data, 0, seed)) << seed;
    for (uint64_t cut : expected) {
      EXPECT_GE(cut, 1745u);
      EXPECT_LE(cut, 10619u);
    }
  }
}

// A zero window never makes a candidate: every chunk ends at the maximum, and
// after three such chunks every other one is cut without reading it. Random
// bytes in the unread chunks show which chunks were read.
TEST(TttdTest, ZeroStreamAlternatesHashedAndUnreadMaximumCuts) {
  const uint64_t kMax = 10619;
  const Bytes noise = randomBytes(kMax, 9);
  // chunks: 1-3 read, 4 unread, 5 read, 6 unread, 7 read, 8 unread
  Bytes stream(8 * kMax, 0);
  for (uint64_t unread : {3u, 5u, 7u}) std::memcpy(&stream[unread * kMax], noise.data(), kMax);
  EXPECT_EQ(std::vector<uint64_t>(8, kMax), breakerCuts(stream, 0));
  EXPECT_EQ(std::vector<uint64_t>(8, kMax), breakerCuts(stream, 0, 11));

  // The same noise in chunk 5 (a read one) is cut by its content.
  Bytes control(5 * kMax, 0);
  std::memcpy(&control[4 * kMax], noise.data(), kMax);
  const auto cuts = breakerCuts(control, 0);
  ASSERT_GE(cuts.size(), 5u);
  EXPECT_LT(cuts[4], kMax);
  EXPECT_EQ(modelCuts(control), cuts);
}

TEST(TttdTest, PlantedBreaksDecideTheCut) {
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, bool>> breaks;  // position, main
    uint64_t cut;
  } cases[] = {
      {"main at the first tested position", {{1744, true}}, 1745},
      {"main before the first test is never seen", {{1743, true}}, 10619},
      {"main at the last position", {{10618, true}}, 10619},
      {"latest of two backups", {{3000, false}, {5000, false}}, 5001},
      {"main wins over an earlier backup", {{3000, false}, {4000, true}}, 4001},
      {"first of two mains", {{2500, true}, {6000, true}}, 2501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(3 * 10619, 0);
    for (auto [at, main] : c.breaks) plantBreak(data, at, main);
    const auto cuts = breakerCuts(data, 0);
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(c.cut, cuts[0]);
    EXPECT_EQ(modelCuts(data)[0], cuts[0]);
    EXPECT_EQ(cuts, breakerCuts(data, 1000));
  }
}

TEST(TttdTest, BytesBeforeTheWindowNeverMatter) {
  Bytes data = mixedBytes(40000, 21);
  const auto cuts = breakerCuts(data, 0);
  ASSERT_GE(cuts.size(), 2u);
  const Bytes other = randomBytes(1696, 22);
  std::memcpy(data.data(), other.data(), 1696);  // the first chunk's unread head
  EXPECT_EQ(cuts[0], breakerCuts(data, 0)[0]);
}

TEST(TttdTest, EmptyCallChangesNothing) {
  auto breaker = newBreaker();
  const Bytes data = randomBytes(1800, 31);
  ASSERT_EQ(0u, tttd_get_break(breaker.get(), data.data(), data.size()));
  const tttd_state before = *breaker;
  EXPECT_EQ(0u, tttd_get_break(breaker.get(), data.data(), 0));
  EXPECT_EQ(0, std::memcmp(&before, breaker.get(), sizeof before));
}

}  // namespace

// Pieces hashed side by side give OpenSSL's MD5 of each piece, at every lane
// width this CPU runs, across the padding boundaries of the last block and
// with groups too small to fill the lanes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <vector>

#include "mod_lib/Md5Lanes.h"

namespace {

using Digest = std::array<uint8_t, OSCLT_MD5_DIGEST_SIZE>;

Digest reference(const uint8_t* data, size_t size) {
  Digest d{};
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(data, size, d.data(), &length, EVP_md5(), nullptr));
  return d;
}

class Md5LanesTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    if (GetParam() > osCltMd5_Width()) GTEST_SKIP() << "this CPU has no " << GetParam() << "-lane kernel";
    osCltMd5_ForceWidth(GetParam());
    ASSERT_EQ(GetParam(), osCltMd5_Width());
  }
  void TearDown() override { osCltMd5_ForceWidth(0); }
};

TEST_P(Md5LanesTest, EveryPieceMatchesOpenSsl) {
  std::vector<uint8_t> data(40 * 1000 + 77);
  std::mt19937 random(5);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  const struct {
    size_t Size, Piece, First, Count;
  } cases[] = {
      {0, 64, 0, 1},          // one empty piece
      {55, 55, 0, 1},         // the mark and the length still fit the block
      {56, 56, 0, 1},         // the length needs a block of its own
      {63, 63, 0, 1},         //
      {64, 64, 0, 1},         // a whole block, then padding alone
      {119, 119, 0, 1},       //
      {120, 120, 0, 1},       //
      {1000, 100, 0, 10},     // fewer pieces than lanes
      {1000, 100, 0, 3},      // too few to fill lanes: one at a time
      {1000, 30, 0, 34},      // several groups and a shorter last piece
      {1000, 30, 7, 27},      // from a later piece
      {40000, 1000, 3, 37},   // more than two groups of the widest kernel
      {40077, 1000, 38, 3},   // the last group runs into a 77-byte piece
      {200, 64, 3, 3},        // pieces at and past the end are hashed as empty
  };
  for (const auto& c : cases) {
    std::vector<Digest> got(c.Count);
    ASSERT_TRUE(osCltMd5_Pieces(data.data(), c.Size, c.Piece, c.First, c.Count, got.front().data()));
    for (size_t i = 0; i < c.Count; ++i) {
      const size_t start = (c.First + i) * c.Piece;
      const size_t bytes = start < c.Size ? std::min(c.Piece, c.Size - start) : 0;
      EXPECT_EQ(reference(data.data() + std::min(start, c.Size), bytes), got[i])
          << c.Size << " bytes in pieces of " << c.Piece << ", piece " << c.First + i;
    }
  }
}

// 1: every piece through OpenSSL, as on a CPU without AVX2.
INSTANTIATE_TEST_SUITE_P(Widths, Md5LanesTest, ::testing::Values(1u, 8u, 16u));

}  // namespace

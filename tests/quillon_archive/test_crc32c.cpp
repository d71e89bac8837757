// CRC-32C: every implementation this CPU runs gives the same value as a
// bit-at-a-time reference, for any length, start alignment and start value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crc32c.hpp"

namespace {

uint32_t reference(uint32_t crc, const uint8_t *p, size_t n)
{
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

std::vector<uint8_t> noise(size_t n)
{
    std::vector<uint8_t> v(n);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto &b : v) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<uint8_t>(x >> 56);
    }
    return v;
}

uint32_t run(const qln::crc::Path &path, uint32_t crc, const uint8_t *p, size_t n)
{
    return ~path.fn(~crc, p, n);
}

// Checks every usable path on buf[off, off + len) from each start value.
void expect_all_paths(const std::vector<uint8_t> &buf, size_t off, size_t len)
{
    for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        const uint32_t want = reference(seed, buf.data() + off, len);
        for (const auto &path : qln::crc::paths())
            if (path.usable) {
                ASSERT_EQ(run(path, seed, buf.data() + off, len), want)
                    << path.name << " len " << len << " offset " << off << " seed " << seed;
            }
        ASSERT_EQ(qln::crc32c(seed, buf.data() + off, len), want) << "len " << len << " offset " << off;
    }
}

TEST(Crc32c, KnownValues)
{
    struct Case {
        std::vector<uint8_t> data;
        uint32_t crc;
    };
    std::vector<uint8_t> ascending(32), descending(32);
    for (uint8_t i = 0; i < 32; i++) {
        ascending[i] = i;
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    const std::string digits = "123456789";
    const Case cases[] = {
        {{digits.begin(), digits.end()}, 0xE3069283u},
        {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
        {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
        {ascending, 0x46DD794Eu},
        {descending, 0x113FDB5Cu},
        {{}, 0u},
    };
    for (const auto &path : qln::crc::paths())
        std::printf("CRC-32C path %s: %s\n", path.name, path.usable ? "runs here" : "not on this CPU");
    for (const auto &c : cases) {
        EXPECT_EQ(qln::crc32c(0, c.data.data(), c.data.size()), c.crc);
        for (const auto &path : qln::crc::paths())
            if (path.usable) {
                EXPECT_EQ(run(path, 0, c.data.data(), c.data.size()), c.crc) << path.name;
            }
    }
}

// Every length up to past two of the widest loop's strides, so that each
// loop's remainder (64-, 16-byte blocks, bytes) takes every value.
TEST(Crc32c, EveryShortLengthAndAlignment)
{
    const auto buf = noise(1100);
    for (size_t off : {0, 1, 13})
        for (size_t len = 0; len + off <= 1060; len++)
            expect_all_paths(buf, off, len);
}

TEST(Crc32c, LongRunsAcrossLaneJoins)
{
    const auto buf = noise((1u << 20) + 3 + 64);
    // 12800: a block of the path that runs both instructions at once.
    for (size_t len : {4095, 4096, 3 * 4096 - 1, 3 * 4096, 3 * 4096 + 255, 12799, 12800, 2 * 12800 + 300, 65536 + 17,
                       (1 << 20) + 3})
        for (size_t off : {0, 3, 63})
            expect_all_paths(buf, off, len);
}

// A CRC continued over a split equals the CRC of the whole, wherever it splits.
TEST(Crc32c, ContinuesAcrossSplits)
{
    const auto buf = noise(3 * 4096 + 777);
    const uint32_t whole = reference(0, buf.data(), buf.size());
    for (size_t cut : {0, 1, 8, 12, 255, 256, 4096, 5000, 3 * 4096 + 776, 3 * 4096 + 777}) {
        uint32_t c = qln::crc32c(0, buf.data(), cut);
        EXPECT_EQ(qln::crc32c(c, buf.data() + cut, buf.size() - cut), whole) << cut;
    }
}

}  // namespace

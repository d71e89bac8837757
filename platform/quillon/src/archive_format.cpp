// Page format, CRC-32C and the codec of the index and header payloads.
#include <openssl/sha.h>

#include "archive_engine.hpp"

namespace qln {

namespace {

constexpr auto make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_table();

uint32_t crc_soft(uint32_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc_hw(uint32_t crc, const uint8_t *p, size_t n)
{
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = __builtin_ia32_crc32di(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n--)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

// Three lanes of kLane bytes run in parallel (the instruction's latency is
// three times its throughput) and are joined by shifting a lane's CRC over
// kLane zero bytes, which is linear: four byte tables.
constexpr size_t kLane = 4096;

struct LaneShift {
    std::array<std::array<uint32_t, 256>, 4> t{};
    constexpr LaneShift()
    {
        std::array<uint32_t, 32> basis{};
        for (int bit = 0; bit < 32; bit++) {
            uint32_t c = 1u << bit;
            for (size_t i = 0; i < kLane; i++)
                c = kCrcTable[c & 0xFF] ^ (c >> 8);
            basis[static_cast<size_t>(bit)] = c;
        }
        for (int k = 0; k < 4; k++)
            for (uint32_t b = 0; b < 256; b++) {
                uint32_t v = 0;
                for (int bit = 0; bit < 8; bit++)
                    if (b >> bit & 1)
                        v ^= basis[static_cast<size_t>(8 * k + bit)];
                t[static_cast<size_t>(k)][b] = v;
            }
    }
    constexpr uint32_t operator()(uint32_t c) const
    {
        return t[0][c & 0xFF] ^ t[1][c >> 8 & 0xFF] ^ t[2][c >> 16 & 0xFF] ^ t[3][c >> 24];
    }
};

// Built while compiling: every process that checks a page would otherwise
// pay for it at start.
constexpr LaneShift kShift;

__attribute__((target("sse4.2"))) uint32_t crc_hw3(uint32_t crc, const uint8_t *p, size_t n)
{
    while (n >= 3 * kLane) {
        uint64_t a = crc, b = 0, c = 0;
        for (size_t i = 0; i < kLane; i += 8) {
            uint64_t va, vb, vc;
            std::memcpy(&va, p + i, 8);
            std::memcpy(&vb, p + kLane + i, 8);
            std::memcpy(&vc, p + 2 * kLane + i, 8);
            a = __builtin_ia32_crc32di(a, va);
            b = __builtin_ia32_crc32di(b, vb);
            c = __builtin_ia32_crc32di(c, vc);
        }
        crc = kShift(kShift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
        p += 3 * kLane;
        n -= 3 * kLane;
    }
    return crc_hw(crc, p, n);
}

const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");

}  // namespace

uint32_t crc32c(uint32_t crc, const void *data, size_t len)
{
    auto p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    crc = kHaveSse42 ? crc_hw3(crc, p, len) : crc_soft(crc, p, len);
    return ~crc;
}

void page_seal(uint8_t *page, PageKind kind, uint16_t payload_len, uint32_t tag, uint8_t flags)
{
    PageHdr h{kPageMagic, kind, flags, payload_len, 0, tag};
    std::memcpy(page, &h, sizeof h);
    uint32_t crc = crc32c(0, page, kPage);
    std::memcpy(page + offsetof(PageHdr, crc), &crc, 4);
}

bool page_check(const uint8_t *page, PageKind kind)
{
    PageHdr h;
    std::memcpy(&h, page, sizeof h);
    if (h.magic != kPageMagic || h.kind != kind || h.payload_len > kPayload)
        return false;
    const uint32_t zero = 0;
    uint32_t crc = crc32c(0, page, offsetof(PageHdr, crc));
    crc = crc32c(crc, &zero, 4);
    crc = crc32c(crc, page + offsetof(PageHdr, crc) + 4, kPage - offsetof(PageHdr, crc) - 4);
    return crc == h.crc;
}

std::string sha1_key(const uint8_t *d)
{
    return std::string(reinterpret_cast<const char *>(d), 20);
}

}  // namespace qln

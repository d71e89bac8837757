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

const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");

}  // namespace

uint32_t crc32c(uint32_t crc, const void *data, size_t len)
{
    auto p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    crc = kHaveSse42 ? crc_hw(crc, p, len) : crc_soft(crc, p, len);
    return ~crc;
}

void page_seal(uint8_t *page, PageKind kind, uint16_t payload_len, uint32_t tag)
{
    PageHdr h{kPageMagic, kind, 0, payload_len, 0, tag};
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

// Page format and the codec of the index and header payloads.
#include <openssl/sha.h>

#include "archive_engine.hpp"

namespace qln {

// The payload must already be in place: the checksum covers the whole page, bytes past payload_len
// included, so a later write needs a new seal.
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
    // Four zero bytes stand in for the stored checksum, as page_seal summed the page with that
    // field zero.
    uint32_t crc = crc32c(0, page, offsetof(PageHdr, crc));
    crc = crc32c(crc, &zero, 4);
    crc = crc32c(crc, page + offsetof(PageHdr, crc) + 4, kPage - offsetof(PageHdr, crc) - 4);
    return crc == h.crc;
}

std::string sha1_key(const uint8_t *d)
{
    // The length is explicit because a raw digest may contain zero bytes.
    return std::string(reinterpret_cast<const char *>(d), 20);
}

}  // namespace qln

// The archive page probe: holes passed over by the file system's own map,
// pages of zeros passed over cheaply, and the CRC computed only for a page
// whose header looks like one.
#include "page_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace page_probe {

namespace {

// Compared with four bytes copied from the page in the host's byte order: on a little-endian host
// the file bytes 51 50 47 31 match.
constexpr uint32_t page_magic = 0x31475051;  // "QPG1"
constexpr unsigned max_kind = 5;
constexpr unsigned leaf_kind = 3;
constexpr unsigned leaf_continued = 1;  // the one flag a page carries
constexpr size_t header_size = 16;
constexpr size_t crc_at = 8;
// 4096 - 16 = 4080 bytes; a longer length in a header would run past the page's end.
constexpr size_t max_payload = page_size - header_size;
// Pages read at a time.
constexpr size_t chunk_size = 64 * 1024;

constexpr uint32_t poly = 0x82F63B78u;  // reflected

// Slicing by eight: table k shifts a byte through k further zero bytes.
constexpr auto make_tables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t[0][i] = c;
    }
    // Row k is built from row k - 1, so the rows must be filled in ascending order after row 0 is
    // complete.
    for (size_t k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr auto tables = make_tables();

// Takes and returns the raw register; the inversions before and after are left to crc32c, as in
// crc_sse42, so the two are interchangeable.
uint32_t crc_table(uint32_t c, const unsigned char *p, size_t n)
{
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The running CRC is folded into the first four bytes. Byte 0 still has seven bytes behind
        // it and so uses table 7, while byte 7 has none and uses table 0.
        lo ^= c;
        c = tables[7][lo & 0xFF] ^ tables[6][lo >> 8 & 0xFF] ^ tables[5][lo >> 16 & 0xFF] ^ tables[4][lo >> 24] ^
            tables[3][hi & 0xFF] ^ tables[2][hi >> 8 & 0xFF] ^ tables[1][hi >> 16 & 0xFF] ^ tables[0][hi >> 24];
    }
    while (n--)
        c = tables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// Built for SSE4.2 whatever the rest of the build targets, so it may run only after best_crc has
// found the instruction on this CPU.
__attribute__((target("sse4.2"))) uint32_t crc_sse42(uint32_t c, const unsigned char *p, size_t n)
{
    uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c64 = _mm_crc32_u64(c64, v);
    }
    c = static_cast<uint32_t>(c64);
    while (n--)
        c = _mm_crc32_u8(c, *p++);
    return c;
}
#endif

using crc_fn = uint32_t (*)(uint32_t, const unsigned char *, size_t);

crc_fn best_crc()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("sse4.2"))
        return crc_sse42;
#endif
    return crc_table;
}

bool all_zeros(const unsigned char *page)
{
    // Steps of 8 cover the page exactly, as 4096 is a multiple of 8; a page with data near its
    // start is left after a few words.
    for (size_t i = 0; i < page_size; i += 8) {
        uint64_t v;
        std::memcpy(&v, page + i, 8);
        if (v)
            return false;
    }
    return true;
}

}  // namespace

uint32_t crc32c(uint32_t crc, const void *data, size_t len)
{
    // The CPU is asked once, at the first call; the language makes that initialisation safe
    // between threads.
    static const crc_fn fn = best_crc();
    // The inversion on the way out is undone by the one on the way into the next call, so a CRC
    // continued over several pieces equals that of the pieces joined. intact_page depends on this.
    return ~fn(~crc, static_cast<const unsigned char *>(data), len);
}

bool intact_page(const unsigned char *page)
{
    uint32_t magic, stored;
    uint16_t payload;
    std::memcpy(&magic, page, 4);
    const unsigned kind = page[4], flags = page[5];
    std::memcpy(&payload, page + 6, 2);
    std::memcpy(&stored, page + crc_at, 4);
    // These cheap tests come before the CRC, so an ordinary file's page is usually dropped without
    // summing 4096 bytes.
    if (magic != page_magic || kind < 1 || kind > max_kind || payload > max_payload)
        return false;
    // Flags of 1 pass with kind 3 but fail with kind 2; any other nonzero value fails for all
    // kinds.
    if (flags != 0 && !(kind == leaf_kind && flags == leaf_continued))
        return false;
    static constexpr unsigned char zero[4] = {};
    // The sum is taken as if the CRC field itself held zeros: 8 bytes before it, 4 zero bytes in
    // its place and the 4084 after it, 4096 in all.
    uint32_t crc = crc32c(0, page, crc_at);
    crc = crc32c(crc, zero, sizeof zero);
    crc = crc32c(crc, page + crc_at + 4, page_size - crc_at - 4);
    return crc == stored;
}

bool holds_archive_pages(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(page_size))
        return false;
    const off_t size = st.st_size, page = static_cast<off_t>(page_size);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk_size]);
    if (!buf)
        return false;
    // data counts pages that are neither zero nor intact, read counts zero pages as well. The
    // limits are thus 256 pages of data and 4096 pages in all.
    uint64_t data = 0, read = 0;
    for (off_t pos = 0; pos + page <= size && data < data_bound && read < read_bound;) {
        // The next stretch of data, from the page it starts in.  Where the
        // file system keeps no map, all of it is data.
        const off_t found = lseek(fd, pos, SEEK_DATA);
        // ENXIO means that no data follows pos, only a hole up to the end. Any other failure falls
        // through and the rest is read as data.
        if (found < 0 && errno == ENXIO)
            break;
        const off_t start = found < 0 ? pos : found;
        off_t to = lseek(fd, start, SEEK_HOLE);
        // A failed or useless SEEK_HOLE makes the stretch run to the file's end. Otherwise the end
        // is rounded up to a whole page, as a hole at 5000 gives 8192, so a page partly in a hole
        // is still judged.
        to = to <= start ? size : std::min(size, (to + page - 1) / page * page);
        // Rounded down to the page boundary, since an intact page has to be aligned: data found at
        // 5000 is read from 4096.
        off_t from = std::max(pos, start / page * page);
        while (from + page <= to && data < data_bound && read < read_bound) {
            // Whole pages only: with 10000 bytes left it asks for 8192. The loop's condition
            // guarantees at least one page, so want is never 0.
            const off_t want = std::min<off_t>(static_cast<off_t>(chunk_size), to - from) / page * page;
            const ssize_t n = pread(fd, buf.get(), static_cast<size_t>(want), from);
            if (n < page) {
                if (n < 0 && errno == EINTR)
                    continue;
                return false;  // shrunk meanwhile, or unreadable
            }
            for (off_t at = 0; at + page <= n; at += page) {
                const unsigned char *p = buf.get() + at;
                read += page_size;
                if (all_zeros(p))
                    continue;
                if (intact_page(p))
                    return true;
                if ((data += page_size) >= data_bound)
                    return false;
            }
            // After a short read the incomplete page is read again: 6000 bytes returned judge one
            // page and advance by 4096.
            from += n / page * page;
        }
        pos = std::max(from, to);
    }
    return false;
}

bool name_holds_archive_pages(int dirfd, const char *name, bool follow)
{
    // The type is tested before the open, because merely opening a FIFO or a device can block or
    // have effects.
    struct stat st;
    if (!name || !*name || fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(page_size))
        return false;
    // What opens is judged again: the name may lead elsewhere by now.
    const int fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    const bool holds = holds_archive_pages(fd);
    close(fd);
    return holds;
}

}  // namespace page_probe

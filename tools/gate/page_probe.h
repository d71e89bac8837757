// Whether a file holds an archive's pages: the log, its rotation names and
// the metrics file have no reason ever to be such a file, whatever names it.
// An intact page is 4096 bytes at a 4096-aligned offset whose header checks
// (magic, kind, flags, payload length and CRC-32C, as the archive format
// writes them); it need not be the first page (an encrypted volume starts
// with a page of zeros, and holes may come first).
#ifndef VAULT_GATE_PAGE_PROBE_H
#define VAULT_GATE_PAGE_PROBE_H

#include <cstddef>
#include <cstdint>

namespace page_probe {

constexpr size_t page_size = 4096;
// How much a probe reads: the first MiB of the file's pages that are not all
// zeros, and at most this much in all (zeros written out included).  Holes
// are passed over unread.
constexpr uint64_t data_bound = 1u << 20;
constexpr uint64_t read_bound = 16u << 20;

// The reason a refusal gives.
constexpr char holds_pages[] = "it holds an archive's pages";

// CRC-32C (Castagnoli) of len bytes, continuing crc (0 to begin).
uint32_t crc32c(uint32_t crc, const void *data, size_t len);

// Whether the 4096 bytes at page are an intact archive page.
bool intact_page(const unsigned char *page);

// Whether the file open at fd, read with pread, holds an intact page within
// the bounds above.  Anything but a regular file holds none, and so does an
// empty file.
bool holds_archive_pages(int fd);

// The same for name in the folder dirfd (AT_FDCWD: the working folder),
// links at its last name not followed, or followed when follow is true.  A
// FIFO, terminal or device is never opened: only a regular file is, read-only
// and without blocking.  false where nothing can be opened.
bool name_holds_archive_pages(int dirfd, const char *name, bool follow);

}  // namespace page_probe

#endif

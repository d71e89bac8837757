// Persistent page cache: pages of an archive's volume 0 copied into one
// private file per archive under the cache directory, and served from there
// to later reads.  The file names the archive and the commit it was filled
// at; any other commit leaves it unused (a commit may reuse the pages).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "archive_engine.hpp"
#include "process_wide.hpp"

using namespace qln;

namespace {

constexpr char magic[8] = {'Q', 'P', 'C', 'A', 'C', 'H', 'E', '1'};
constexpr size_t header_size = 8 + 16 + 8;

std::string file_name(const archive *a)
{
    static const char hex[] = "0123456789abcdef";
    std::string n;
    for (uint8_t b : a->hdr.uuid) {
        n += hex[b >> 4];
        n += hex[b & 15];
    }
    return n + ".pcache";
}

// Whether fd holds a cache of this archive at this commit.
bool header_matches(int fd, const archive *a)
{
    uint8_t h[header_size];
    if (pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        return false;
    uint64_t seq;
    std::memcpy(&seq, h + 24, 8);
    return std::memcmp(h, magic, 8) == 0 && std::memcmp(h + 8, a->hdr.uuid.data(), 16) == 0 && seq == a->hdr.seq;
}

int write_header(int fd, const archive *a)
{
    uint8_t h[header_size];
    std::memcpy(h, magic, 8);
    std::memcpy(h + 8, a->hdr.uuid.data(), 16);
    std::memcpy(h + 24, &a->hdr.seq, 8);
    if (ftruncate(fd, 0) != 0)
        return -errno;
    return pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) ? 0 : -EIO;
}

// A cache file of ours: regular, not reached through a link, private.
int open_cache_file(const std::string &dir, const std::string &name, bool create)
{
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -errno;
    int fd = openat(dfd, name.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0600);
    int e = fd < 0 ? -errno : 0;
    close(dfd);
    if (fd < 0)
        return e;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        close(fd);
        return -EACCES;
    }
    return fd;
}

// Bytes the storage holds for the regular files of the cache directory.
uint64_t dir_bytes(const std::string &dir)
{
    uint64_t total = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    closedir(d);
    return total;
}

}  // namespace

namespace qln {

struct PCache {
    int fd = -1;
    uint64_t seq = 0;
    std::map<uint64_t, uint64_t> runs;  // first page -> pages cached
    ~PCache()
    {
        if (fd >= 0)
            close(fd);
    }
    bool covers(uint64_t page, uint64_t n) const
    {
        auto it = runs.upper_bound(page);
        if (it == runs.begin())
            return false;
        --it;
        return page + n <= it->first + it->second;
    }
};

std::shared_ptr<const PCache> pcache_of(archive *a)
{
    // A rewriting handle may reuse free pages before its next commit: its
    // reads go to the volume.
    if (!a->opened || !a->have_header || a->mode == AR_MODE_REWRITE)
        return nullptr;
    if (a->pcache && a->pcache->seq == a->hdr.seq)
        return a->pcache;
    if (a->pcache_seq == a->hdr.seq)
        return nullptr;  // looked for already at this commit
    a->pcache.reset();
    a->pcache_seq = a->hdr.seq;
    std::string dir;
    ar_pcache_params params;
    if (!quillon::pcache_settings(dir, params))
        return nullptr;
    int fd = open_cache_file(dir, file_name(a), false);
    if (fd < 0)
        return nullptr;
    auto pc = std::make_shared<PCache>();
    pc->fd = fd;
    pc->seq = a->hdr.seq;
    if (!header_matches(fd, a))
        return nullptr;
    // The cached pages are what the file holds data for.
    for (off_t pos = kPage;;) {
        off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            break;
        uint64_t first = (static_cast<uint64_t>(data) + kPage - 1) / kPage, end = static_cast<uint64_t>(hole) / kPage;
        if (end > first)
            pc->runs[first - 1] = end - first;
        pos = hole;
    }
    a->pcache = pc;
    return pc;
}

int pcache_read(const PCache &pc, uint8_t *buf, uint64_t n, uint64_t page)
{
    ssize_t want = static_cast<ssize_t>(n * kPage);
    ssize_t got = pread(pc.fd, buf, static_cast<size_t>(want), static_cast<off_t>((page + 1) * kPage));
    return got == want ? 0 : -1;
}

bool pcache_serves(const PCache *pc, uint64_t page, uint64_t n)
{
    return pc && (page >> kVolShift) == 0 && pc->covers(page, n);
}

}  // namespace qln

extern "C" int archive_pcache_add_range(archive *a, uint64_t offset, uint64_t length)
{
    if (int rc = check_open(a))
        return rc;
    if (int rc = fault_check("pcache_add", &a->cancelled))
        return fail(a, rc, "pcache_add", "%s", ar_strerror(rc));
    if (offset % kPage || length % kPage)
        return fail(a, AR_EINVAL, "pcache_add", "range %llu+%llu is not page aligned",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    std::string dir;
    ar_pcache_params params;
    if (!quillon::pcache_settings(dir, params) || !a->have_header)
        return 0;
    uint64_t size = 0;
    if (int rc = a->file->get_file_size(a->file, &size, &a->io_error))
        return io_fail(a, rc, "pcache_add");
    uint64_t first = offset / kPage, end = std::min(size / kPage, (offset + std::min(length, UINT64_MAX - offset)) / kPage);
    if (first >= end)
        return 0;
    const std::string name = file_name(a);
    int fd = open_cache_file(dir, name, true);
    if (fd < 0)
        return fail(a, ar_vrx_error(vrx_errno_to_err(-fd)), "pcache_add", "cache file %s/%s: %s", dir.c_str(),
                    name.c_str(), strerror(-fd));
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } hold{fd};
    if (!header_matches(fd, a))
        if (int e = write_header(fd, a))
            return fail(a, AR_EWRITE, "pcache_add", "cache file %s: %s", name.c_str(), strerror(-e));
    // The limits: the directory's total size and the free space kept.
    uint64_t room = UINT64_MAX;
    if (params.size) {
        uint64_t used = dir_bytes(dir);
        room = used >= params.size ? 0 : params.size - used;
    }
    struct statvfs vfs;
    if (params.free_keep && fstatvfs(fd, &vfs) == 0) {
        uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
        room = std::min(room, free_bytes > params.free_keep ? free_bytes - params.free_keep : 0);
    }
    end = std::min(end, first + room / kPage);
    const auto cached = pcache_of(a);
    std::vector<uint8_t> buf(uint64_t{kIoBatchPages} * kPage);
    uint64_t added = 0;
    for (uint64_t page = first; page < end;) {
        if (int rc = check_cancel(a))
            return rc;
        uint64_t n = std::min<uint64_t>(kIoBatchPages, end - page);
        if (cached && cached->covers(page, n)) {
            added += n;
            page += n;
            continue;
        }
        if (int rc = io_read_pages(a, buf.data(), n, page))
            return rc;
        auto len = static_cast<ssize_t>(n * kPage);
        if (pwrite(fd, buf.data(), static_cast<size_t>(len), static_cast<off_t>((page + 1) * kPage)) != len)
            return fail(a, AR_EWRITE, "pcache_add", "cache file %s: short write", name.c_str());
        added += n;
        page += n;
    }
    if (fsync(fd) != 0)
        return fail(a, AR_EWRITE, "pcache_add", "cache file %s: %s", name.c_str(), strerror(errno));
    a->pcache.reset();
    a->pcache_seq = ~0ull;  // looked for again at the next read
    return static_cast<int>(std::min<uint64_t>(added, INT_MAX));
}

// Side records of volume retention.
#include "retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "errors.hpp"

namespace quillon {

namespace {

// Keeps a file's retention time in a small side record and routes requests to set one to the
// backend that owns the directory. A record is 16 bytes: this magic, then the time as a 64-bit
// count of nanoseconds in the machine's byte order. retention_write and retention_read must agree
// on that layout, while wall_ns gives the clock that the stored times are compared with.
constexpr char magic[8] = {'Q', 'R', 'E', 'T', 'A', 'I', 'N', '1'};

}  // namespace

bool is_local_dir_object(const ar_io_dir *d);
int local_dir_set_retention(ar_io_dir *d, const char *name, uint64_t until_ns, ar_error *err);
bool is_nimbus_dir_object(const ar_io_dir *d);
int nimbus_dir_set_retention(ar_io_dir *d, const char *name, uint64_t until_ns, ar_error *err);

// Each backend is asked whether the directory is its own before its setter runs, because the
// setters rely on their own private state behind d.
int dir_set_retention(ar_io_dir *d, const char *name, uint64_t until_ns, ar_error *err)
{
    if (is_local_dir_object(d))
        return local_dir_set_retention(d, name, until_ns, err);
    if (is_nimbus_dir_object(d))
        return nimbus_dir_set_retention(d, name, until_ns, err);
    return fail(err, VRX_ENOTSUP, "retention", d ? d->path : "", "the storage keeps no retention");
}

// The wall clock, not the monotonic one, because stored times must keep their meaning across
// restarts.
uint64_t wall_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t retention_read(int dfd, const std::string &rel)
{
    int fd = openat(dfd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    uint8_t buf[16];
    uint64_t until = 0;
    // A short, foreign or non-regular file yields 0, just like a missing one. Bytes after the
    // first 16 are ignored.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, buf, sizeof buf, 0) == sizeof buf &&
        std::memcmp(buf, magic, sizeof magic) == 0)
        std::memcpy(&until, buf + 8, 8);
    ::close(fd);
    return until;
}

int retention_write(int dfd, const std::string &rel, uint64_t until_ns)
{
    // There is no O_TRUNC: an existing record is overwritten in place by one 16-byte write, never
    // emptied first.
    int fd = openat(dfd, rel.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return neg_errno();
    uint8_t buf[16];
    std::memcpy(buf, magic, sizeof magic);
    std::memcpy(buf + 8, &until_ns, 8);
    struct stat st;
    int r = 0;
    if (fstat(fd, &st) != 0)
        r = neg_errno();
    else if (!S_ISREG(st.st_mode))
        r = -EINVAL;
    else if (pwrite(fd, buf, sizeof buf, 0) != sizeof buf || fsync(fd) != 0)
        r = errno ? neg_errno() : -EIO;
    ::close(fd);
    return r;
}

void retention_fill(ar_io_stat *out, uint64_t until_ns)
{
    if (!out || !until_ns)
        return;
    // An expired time is still reported; only the lock flag depends on the clock.
    out->retained_until_ns = until_ns;
    if (until_ns > wall_ns())
        out->flags |= AR_IO_STAT_COMPLIANCE_LOCK;
}

int retention_refuse(ar_error *err, const char *op, std::string_view subject, uint64_t until_ns)
{
    // Whole seconds, rounded down: 5999999999 ns is shown as 5 s.
    return fail(err, VRX_EACCESS, op, subject, "compliance-locked until %llu s",
                static_cast<unsigned long long>(until_ns / 1000000000ull));
}

}  // namespace quillon

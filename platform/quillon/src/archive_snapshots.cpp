// A snapshotting storage, simulated on any directory of the library: the
// snapshot area keeps real copies of an archive's volumes per snapshot, so
// that each snapshot opens as the archive was when it was taken.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ar_dumps.h"
#include "ar_snapshot.h"
#include "errors.hpp"

namespace {

// Each archive gets a directory under the area, holding a numbered record per snapshot and, beside
// it, a directory of the same number plus ".d" with the copied volumes. Taking a snapshot copies
// the volumes, opens the copy to learn its size and writes the record last, so the records alone
// decide what exists. A list reads those records once at creation; iterating or walking it then
// opens the copies read-only, one after the other. Work on a directory goes through descriptors
// when it is local and through the storage's own operations otherwise.
constexpr const char *kArea = ".snapshots";
constexpr const char *kSettings = "settings";
constexpr char kRecordMagic[8] = {'V', 'L', 'T', 'S', 'N', 'A', 'P', '1'};
constexpr char kSettingsMagic[8] = {'V', 'L', 'T', 'S', 'N', 'S', 'E', 'T'};
// Exact sizes, not upper bounds: a file of any other length is refused when read back.
constexpr size_t kRecordSize = 32, kSettingsSize = 16;
constexpr uint32_t kMaxVolumes = 4096;
constexpr uint32_t kMaxSnapshots = 100000;
constexpr uint32_t kCopyChunk = 1u << 20;

// Owns one directory reference and drops it at scope end. Opening calls write straight into d, so
// it must be empty then; to hand the reference on, copy d and set it to null, or it is dropped
// twice.
struct dir_ref {
    ar_io_dir *d = nullptr;
    ~dir_ref()
    {
        if (d)
            ar_io_dir_put(d);
    }
};

// Closes the file on every return path. The result of close is dropped here, so writers sync first
// and check that result instead.
struct file_ref {
    ar_io_file *f = nullptr;
    ~file_ref()
    {
        if (f)
            f->close(f, nullptr);
    }
};

// The text is passed as an argument to "%s", so a percent sign in it is not taken for a format.
int set_err(ar_error *err, int code, const char *origin, const std::string &subject, const char *text)
{
    return ar_error_set(err, code, AR_ERROR_KIND_ARCHIVE, origin, subject.c_str(), "%s", text);
}

// A storage without stat, or a stat that fails, counts as absent.
bool exists(ar_io_dir *d, const char *name)
{
    ar_io_stat st{};
    return d->stat && d->stat(d, name, 0, &st, nullptr) == 0;
}

// Opens (and with create, makes first) the subdirectory.
int sub_dir(ar_io_dir *d, const char *name, bool create, ar_io_dir **out, ar_error *err)
{
    if (!d->open_dir || !d->mkdir)
        return set_err(err, AR_ENOTSUP, "snapshot", d->path ? d->path : "", "the storage has no directories");
    if (create) {
        ar_error ignored{};
        // The result is not looked at: if the directory could not be made and is not there either,
        // open_dir below fails and reports it.
        d->mkdir(d, name, &ignored);  // may exist already
        ar_error_fini(&ignored);
    }
    return d->open_dir(d, name, out, err);
}

int read_all(ar_io_dir *d, const char *name, std::string &out, size_t max, ar_error *err)
{
    file_ref f;
    if (int rc = d->open_file(d, name, O_RDONLY | O_NOFOLLOW, &f.f, err))
        return rc;
    uint64_t size = 0;
    if (int rc = f.f->get_file_size(f.f, &size, err))
        return rc;
    // Checked before the buffer is allocated, so a huge file in place of a record costs no memory.
    // It also keeps the 32-bit length of the reads below in range.
    if (size > max)
        return set_err(err, AR_EINCONSISTENT, "snapshot", name, "record too long");
    out.assign(size, '\0');
    for (uint64_t at = 0; at < size;) {
        int n = f.f->pread(f.f, out.data() + at, static_cast<uint32_t>(size - at), at, err);
        if (n < 0)
            return n;
        // Zero bytes before the expected end would otherwise repeat this loop forever.
        if (n == 0)
            return set_err(err, AR_EINCONSISTENT, "snapshot", name, "record shorter than its file");
        at += static_cast<uint64_t>(n);
    }
    return 0;
}

// A record of the area on a local file system: owner-only, never through a link.
int write_local(int dfd, const char *name, const void *data, size_t len)
{
    int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    int rc = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t at = 0; at < len && !rc;) {
        ssize_t n = write(fd, p + at, len - at);
        // An interrupted write leaves rc and at alone, so the same bytes are tried again; other
        // errors end the loop through rc.
        if (n < 0 && errno != EINTR)
            rc = -errno;
        else if (n > 0)
            at += static_cast<size_t>(n);
    }
    // The write counts as done only once it is synced; errno is taken before close can change it.
    if (!rc && fsync(fd) != 0)
        rc = -errno;
    close(fd);
    return rc;
}

int write_all(ar_io_dir *d, const char *name, const void *data, size_t len, ar_error *err)
{
    ar_error probe{};
    // A negative result means the directory is not a local one, which is no failure here, so the
    // probe's error is discarded. The descriptor stays with the directory and is not closed.
    const int dfd = ar_io_local_dir_get_fd(d, &probe);
    ar_error_fini(&probe);
    if (dfd >= 0) {
        int rc = write_local(dfd, name, data, len);
        return rc ? ar_io_convert_sys_err(rc, "snapshot record", name, err) : 0;
    }
    file_ref f;
    if (int rc = d->open_file(d, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, &f.f, err))
        return rc;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t at = 0; at < len;) {
        int n = f.f->pwrite(f.f, 0, p + at, static_cast<uint32_t>(len - at), at, err);
        if (n < 0)
            return n;
        if (n == 0)
            return set_err(err, AR_EIO, "snapshot", name, "short write");
        at += static_cast<size_t>(n);
    }
    if (f.f->sync)
        if (int rc = f.f->sync(f.f, 0, err); rc < 0)
            return rc;
    return 0;
}

// Big-endian, whatever the machine: 0x0102 puts 1 in p[6] and 2 in p[7].
void put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t get_u64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// On disk: the magic in bytes 0 to 7, time (seconds) in 8 to 15, offset in 16 to 23, volumes in 24
// to 27 and zeros in 28 to 31.
struct record {
    uint64_t time, offset;
    uint32_t volumes;
};

int read_record(ar_io_dir *area, const std::string &name, record &r, ar_error *err)
{
    std::string raw;
    if (int rc = read_all(area, name.c_str(), raw, kRecordSize, err))
        return rc;
    const auto *p = reinterpret_cast<const uint8_t *>(raw.data());
    // The length is compared first, so that memcmp and the fields below never reach past a short
    // file.
    if (raw.size() != kRecordSize || std::memcmp(p, kRecordMagic, 8))
        return set_err(err, AR_EINCONSISTENT, "snapshot", name, "not a snapshot record");
    r.time = get_u64(p + 8);
    r.offset = get_u64(p + 16);
    // The count is the upper half of the last word: 3 volumes are stored as 3 << 32, which puts
    // the 3 in byte 27. The lower half is ignored.
    r.volumes = static_cast<uint32_t>(get_u64(p + 24) >> 32);
    if (r.volumes == 0 || r.volumes > kMaxVolumes)
        return set_err(err, AR_EINCONSISTENT, "snapshot", name, "volume count out of range");
    return 0;
}

// Snapshot numbers of the archive's area, ascending.
int snapshot_numbers(ar_io_dir *area, std::vector<uint32_t> &out, ar_error *err)
{
    ar_io_dirent *e = nullptr;
    int rc = area->find_first(area, 0, &e, err);
    for (; rc > 0; rc = area->find_next(area, e, err)) {
        const char *n = e->name;
        // Exactly eight digits make a record. This passes over the copies' directories, such as
        // "00000007.d", so a copy without its record has no number here.
        if (!n || std::strlen(n) != 8 || !std::all_of(n, n + 8, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (out.size() >= kMaxSnapshots) {
            rc = set_err(err, AR_EINCONSISTENT, "snapshot", n, "too many snapshots");
            break;
        }
        out.push_back(static_cast<uint32_t>(std::strtoul(n, nullptr, 10)));
    }
    if (e)
        area->find_close(area, e);
    // Directory order is arbitrary, while ar_snapshot_take relies on the last number being the
    // largest and the lists run from oldest to newest.
    std::sort(out.begin(), out.end());
    return rc < 0 ? rc : 0;
}

std::string number_name(uint32_t n)
{
    char b[16];
    // Must give the eight digits that snapshot_numbers looks for: 7 becomes "00000007".
    std::snprintf(b, sizeof b, "%08u", n);
    return b;
}

// Reflink, else a copy of the bytes, into a new file of the snapshot.
int copy_local(int from_dir, int to_dir, const char *name)
{
    int in = openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return -errno;
    int out = openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = -errno;
        close(in);
        return e;
    }
    int rc = 0;
    // A clone shares the blocks of the source instead of copying them. If it fails for whatever
    // reason, the bytes are copied.
    if (ioctl(out, FICLONE, in) != 0) {
        for (;;) {
            // Null offsets make the call use and advance both files' own positions, so each round
            // goes on where the last one ended, up to 16 MiB at a time, until 0 marks the end of
            // the source.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyChunk * 16, 0);
            if (n < 0) {
                rc = -errno;
                break;
            }
            if (n == 0)
                break;
        }
    }
    if (rc == 0 && fsync(out) != 0)
        rc = -errno;
    close(in);
    close(out);
    return rc;
}

// The size is read once and bounds the copy. A volume of 2.5 MiB is read as 1, 1 and 0.5 MiB, and
// each piece is written out fully before the next read.
int copy_generic(ar_io_dir *from, ar_io_dir *to, const char *name, ar_error *err)
{
    file_ref in, out;
    if (int rc = from->open_file(from, name, O_RDONLY | O_NOFOLLOW, &in.f, err))
        return rc;
    if (int rc = to->open_file(to, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, &out.f, err))
        return rc;
    uint64_t size = 0;
    if (int rc = in.f->get_file_size(in.f, &size, err))
        return rc;
    std::vector<uint8_t> buf(kCopyChunk);
    for (uint64_t at = 0; at < size;) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kCopyChunk, size - at));
        int n = in.f->pread(in.f, buf.data(), want, at, err);
        if (n < 0)
            return n;
        if (n == 0)
            return set_err(err, AR_EIO, "snapshot", name, "volume shorter than its size");
        // A write may take fewer bytes than offered; the rest of the piece follows at the matching
        // offset.
        for (int done = 0; done < n;) {
            int w = out.f->pwrite(out.f, 0, buf.data() + done, static_cast<uint32_t>(n - done), at + done, err);
            if (w <= 0)
                return w < 0 ? w : set_err(err, AR_EIO, "snapshot", name, "short write");
            done += w;
        }
        at += static_cast<uint64_t>(n);
    }
    if (out.f->sync)
        if (int rc = out.f->sync(out.f, 0, err); rc < 0)
            return rc;
    return 0;
}

int copy_volume(ar_io_dir *from, ar_io_dir *to, const char *name, ar_error *err)
{
    ar_error probe{};
    const int from_fd = ar_io_local_dir_get_fd(from, &probe);
    // Both ends must be local for the descriptor copy, so the target is not asked when the source
    // already is not.
    const int to_fd = from_fd >= 0 ? ar_io_local_dir_get_fd(to, &probe) : -1;
    ar_error_fini(&probe);
    if (from_fd >= 0 && to_fd >= 0) {
        if (int rc = copy_local(from_fd, to_fd, name))
            return ar_io_convert_sys_err(rc, "snapshot copy", name, err);
        return 0;
    }
    return copy_generic(from, to, name, err);
}

// One opened snapshot with the state of its slice listing. The destructor neither releases the
// listing nor closes the archive, so end_walk must run before this goes away or is filled again.
struct slice_walk {
    std::unique_ptr<archive, void (*)(archive *)> a{nullptr, archive_free};
    dir_ref dir;
    ar_slice_list req{};
    bool listing = false;
};

// numbers[k] belongs to entries[k] of the public list; next_snapshot is such an index k, not a
// snapshot number.
struct list_priv {
    ar_io_dir *dir;  // the storage (a reference of our own)
    std::string name;
    std::vector<uint32_t> numbers;
    uint32_t start_slice = 0;
    size_t next_snapshot = 0;  // of the iteration
    slice_walk cur;
};

// An archive whose open failed is still allocated but must not be closed, hence the test.
void close_archive(archive *a)
{
    if (a && archive_is_opened(a))
        archive_close(a, nullptr);
}

// Takes things down in reverse order of use: the listing needs the open archive, and the archive
// its directory. Fields are reset on the way, so a second call, or one on a walk never filled,
// does nothing.
void end_walk(slice_walk &w)
{
    if (w.listing)
        ar_slice_list_release(&w.req);
    w.listing = false;
    close_archive(w.a.get());
    w.a.reset();
    if (w.dir.d)
        ar_io_dir_put(w.dir.d);
    w.dir.d = nullptr;
}

// Opens snapshot number n of the archive read-only from its copy.
int open_snapshot(list_priv &p, uint32_t n, slice_walk &w, ar_error *err)
{
    // The two outer directories are needed only to reach the copy. On failure w may be partly
    // filled, and the caller clears it with end_walk.
    dir_ref area, mine;
    if (int rc = sub_dir(p.dir, kArea, false, &area.d, err))
        return rc;
    if (int rc = sub_dir(area.d, p.name.c_str(), false, &mine.d, err))
        return rc;
    if (int rc = sub_dir(mine.d, (number_name(n) + ".d").c_str(), false, &w.dir.d, err))
        return rc;
    w.a.reset(archive_alloc());
    return archive_open(w.a.get(), w.dir.d, p.name.c_str(), AR_MODE_READONLY, err);
}

bool slice_whole(const ar_slice &s)
{
    return s.ftime && !s.deleted;
}

}  // namespace

extern "C" {

int ar_snapshot_set_settings(ar_io_dir *dir, uint32_t lifetime_hr, int as_suffix, ar_error *err)
{
    if (!dir)
        return AR_EINVAL;
    dir_ref area;
    if (int rc = sub_dir(dir, kArea, true, &area.d, err))
        return rc;
    uint8_t rec[kSettingsSize]{};
    std::memcpy(rec, kSettingsMagic, 8);
    // Lifetime in the upper half, the suffix flag in the lowest bit: 24 hours with the flag set
    // puts 24 in byte 11 and 1 in byte 15.
    put_u64(rec + 8, uint64_t{lifetime_hr} << 32 | (as_suffix ? 1u : 0u));
    return write_all(area.d, kSettings, rec, sizeof rec, err);
}

int ar_snapshot_take(ar_io_dir *dir, const char *name, ar_error *err)
{
    if (!dir || !name || !*name || std::strchr(name, '/'))
        return AR_EINVAL;
    // Tested before the area is made, so that a wrong name leaves no directories behind.
    if (!exists(dir, name))
        return set_err(err, AR_ENOTFOUND, "snapshot", name, "no such archive");
    dir_ref area, mine, copy;
    if (int rc = sub_dir(dir, kArea, true, &area.d, err))
        return rc;
    if (int rc = sub_dir(area.d, name, true, &mine.d, err))
        return rc;
    std::vector<uint32_t> numbers;
    if (int rc = snapshot_numbers(mine.d, numbers, err))
        return rc;
    // One past the largest number, so gaps are not filled: after 1, 2 and 5 comes 6.
    const uint32_t n = numbers.empty() ? 1 : numbers.back() + 1;
    const std::string rec_name = number_name(n);
    if (int rc = sub_dir(mine.d, (rec_name + ".d").c_str(), true, &copy.d, err))
        return rc;
    uint32_t volumes = 0;
    // Volumes are numbered without gaps, so the first missing one ends the copy: with 0, 1 and 2
    // present, volumes ends at 3.
    for (; volumes < kMaxVolumes; volumes++) {
        char *vname = vol_add_index(name, volumes);
        const bool present = exists(dir, vname);
        int rc = present ? copy_volume(dir, copy.d, vname, err) : 0;
        vrx_free(vname);
        if (rc)
            return rc;
        if (!present)
            break;
    }
    // Where the copy's newest header ends: open it as the snapshot shows it.
    archive *a = archive_alloc();
    // This also proves that the copy can be opened; if it cannot, no record is written.
    int rc = archive_open(a, copy.d, name, AR_MODE_READONLY, err);
    const uint64_t offset = rc ? 0 : archive_get_size(a);
    close_archive(a);
    archive_free(a);
    if (rc)
        return rc;
    uint8_t rec[kRecordSize]{};
    std::memcpy(rec, kRecordMagic, 8);
    put_u64(rec + 8, static_cast<uint64_t>(std::time(nullptr)));
    put_u64(rec + 16, offset);
    put_u64(rec + 24, uint64_t{volumes} << 32);
    // The record last: a snapshot without one is not listed.
    return write_all(mine.d, rec_name.c_str(), rec, sizeof rec, err);
}

int ar_snapshot_slice_list_create(ar_io_dir *dir, const char *name, ar_snapshot_slice_list **out, ar_error *err)
{
    if (!out)
        return AR_EINVAL;
    *out = nullptr;
    if (!dir || !name || !*name || std::strchr(name, '/'))
        return AR_EINVAL;
    auto *l = static_cast<ar_snapshot_slice_list *>(vrx_zmalloc(sizeof(ar_snapshot_slice_list)));
    auto *p = new list_priv{};
    ar_io_dir_get(dir);
    p->dir = dir;
    p->name = name;
    l->priv = p;
    // The snapshots stay listed after the archive itself is gone; this flag tells the caller so.
    l->deleted = !exists(dir, name);
    dir_ref area, mine;
    ar_error none{};
    int rc = 0;
    // Having no area is normal before the first snapshot: the error goes to a scratch record and
    // the list stays empty with the default settings.
    if (sub_dir(dir, kArea, false, &area.d, &none) == 0) {
        std::string settings;
        ar_error_fini(&none);
        if (exists(area.d, kSettings)) {
            if ((rc = read_all(area.d, kSettings, settings, kSettingsSize, err)) == 0) {
                const auto *s = reinterpret_cast<const uint8_t *>(settings.data());
                if (settings.size() != kSettingsSize || std::memcmp(s, kSettingsMagic, 8))
                    rc = set_err(err, AR_EINCONSISTENT, "snapshot", kSettings, "not a settings record");
                else
                    l->lifetime_hr = static_cast<uint32_t>(get_u64(s + 8) >> 32), l->as_suffix = s[15] & 1;
            }
        }
        // An archive without a directory in the area leaves rc at 0 and the list empty, while a
        // failure to read the numbers sets rc and fails the creation.
        if (rc == 0 && sub_dir(area.d, name, false, &mine.d, &none) == 0 && (rc = snapshot_numbers(mine.d, p->numbers, err)) == 0) {
            // One entry more than needed, so the size is not zero when there are no numbers.
            l->entries = static_cast<ar_snapshot_entry *>(vrx_zmalloc(sizeof(ar_snapshot_entry) * (p->numbers.size() + 1)));
            for (uint32_t n : p->numbers) {
                record r{};
                if ((rc = read_record(mine.d, number_name(n), r, err)) != 0)
                    break;
                l->entries[l->count++] = ar_snapshot_entry{r.offset, r.time};
            }
        }
    }
    ar_error_fini(&none);
    if (rc) {
        // Release copes with a half-built list, so everything taken so far goes back through it.
        ar_snapshot_slice_list_release(l);
        return rc;
    }
    *out = l;
    return 0;
}

// The id is read when a snapshot is opened, so set it before the first call for a slice; a later
// change takes effect from the next snapshot on. It applies to each snapshot's listing anew.
void ar_snapshot_slice_list_set_start_slice_id(ar_snapshot_slice_list *l, uint32_t slice_id)
{
    if (l && l->priv)
        static_cast<list_priv *>(l->priv)->start_slice = slice_id;
}

// Returns 1 with a slice, 0 at the end or a negative code. A slice held by several snapshots is
// reported once for each, with offset and time_ms telling which one.
int ar_snapshot_slice_list_next(ar_snapshot_slice_list *l, ar_error *err)
{
    if (!l || !l->priv)
        return AR_EINVAL;
    list_priv &p = *static_cast<list_priv *>(l->priv);
    for (;;) {
        int rc = 0;
        if (p.cur.listing) {
            rc = ar_slice_list_next(&p.cur.req);
        } else {
            if (p.next_snapshot >= l->count)
                return 0;
            // Advanced before the open, so that a call after a failure goes on with the following
            // snapshot.
            const size_t k = p.next_snapshot++;
            if ((rc = open_snapshot(p, p.numbers[k], p.cur, err)) != 0) {
                end_walk(p.cur);
                return rc;
            }
            l->offset = l->entries[k].offset;
            l->time_ms = l->entries[k].time * 1000;
            p.cur.req = ar_slice_list{};
            p.cur.req.start_id = p.start_slice;
            p.cur.req.flags = l->flags;
            rc = ar_slice_list_start(p.cur.a.get(), &p.cur.req);
            // Set even when the start gave no slice or failed, so that end_walk releases the
            // request.
            p.cur.listing = true;
        }
        if (rc > 0) {
            l->slice = p.cur.req.slice;
            l->in_snapshot = slice_whole(l->slice);
            return 1;
        }
        // Reached when the snapshot has no more slices or failed. With 0 the loop opens the next
        // snapshot, so ones without slices are skipped without the caller noticing.
        end_walk(p.cur);
        if (rc < 0)
            return rc;
    }
}

// Hands the callback each snapshot together with the one before it, null for the first, both open.
// A nonzero result from the callback stops the walk and is returned. It has walks of its own, so
// it does not disturb an iteration by ar_snapshot_slice_list_next.
int ar_snapshot_slice_list_walk(ar_snapshot_slice_list *l, ar_snapshot_walk_cb cb, void *ctx, ar_error *err)
{
    if (!l || !l->priv || !cb)
        return AR_EINVAL;
    list_priv &p = *static_cast<list_priv *>(l->priv);
    slice_walk prev, cur;
    int rc = 0;
    for (size_t k = 0; k < l->count && rc == 0; k++) {
        if ((rc = open_snapshot(p, p.numbers[k], cur, err)) != 0)
            break;
        rc = cb(l->entries[k].offset, prev.a.get(), cur.a.get(), ctx);
        end_walk(prev);
        // The newer snapshot becomes the older one of the next round without being opened again.
        // Its directory reference moves along, so cur must give it up.
        prev.a = std::move(cur.a);
        prev.dir.d = cur.dir.d;
        cur.dir.d = nullptr;
    }
    end_walk(cur);
    end_walk(prev);
    return rc;
}

void ar_snapshot_slice_list_release(ar_snapshot_slice_list *l)
{
    if (!l)
        return;
    if (auto *p = static_cast<list_priv *>(l->priv)) {
        // Before the storage's reference is dropped: an iteration stopped midway still has a
        // snapshot open.
        end_walk(p->cur);
        ar_io_dir_put(p->dir);
        delete p;
    }
    vrx_free(l->entries);
    vrx_free(l);
}

}  // extern "C"

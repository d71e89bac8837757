// Archive handles: volume I/O, open, close, settings.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <ctime>

#include "archive_engine.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

// Carries an archive handle from open to close and sends its volume I/O through one set of
// helpers. Both public opens end in open_common, which finds a header, loads the state it names or
// starts an empty archive. Reads and writes take archive-wide page numbers or byte offsets;
// vol_file turns the high bits into a volume's file, and the rest is the place within it. Failures
// go through io_fail or fail, which keep the first error recorded in io_error and return a code.
// Calls that change stored settings check the handle first and change only its state in memory,
// which a commit, asked for or made by the close, writes out.
uint64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

namespace qln {

// Milliseconds on a clock that setting the system time does not move, so differences between two
// readings are elapsed time. The readings are not dates. Nanoseconds are cut, not rounded: 12 s
// and 345,678,901 ns give 12345.
uint64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Same time base as mono_ms, but read from the kernel's last tick: cheaper, and behind by up to a
// tick, so it suits only intervals well above a few milliseconds.
uint64_t coarse_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Expects a negative rc from a file call. The file call often filled io_error itself, with more
// detail, so a record is written only when none is there. The returned code comes from rc either
// way and can differ from the code in the record.
int io_fail(archive *a, int rc, const char *origin)
{
    int code = ar_vrx_error(rc);
    if (!a->io_error.code)
        ar_error_set(&a->io_error, code, AR_ERROR_KIND_ARCHIVE, origin, a->path.c_str(), "%s", ar_strerror(code));
    return code;
}

// Runs f with an empty error record, since io_fail and fail would otherwise keep an older error
// and drop f's own. When f succeeds, the earlier record is back in place as if f had not run.
int failure_in_record(archive *a, const char *origin, const std::function<int()> &f)
{
    ar_error before{}, own{};
    ar_error_move(&before, &a->io_error);
    const int rc = f();
    ar_error_move(&own, &a->io_error);
    ar_error_move(&a->io_error, &before);
    if (!rc) {
        // A failure f met and got over is no answer's.
        ar_error_fini(&own);
        return 0;
    }
    ar_error_move(&a->io_error, &own);
    return io_fail(a, rc, origin);
}

// Text to append to a missing-volume message. Volume names are built from the name the archive was
// opened by, so with two or more hard links the volumes may stand beside a different one. Gives an
// empty string when the link count cannot be had or is below 2.
std::string links_advice(archive *a)
{
    ar_io_stat st{};
    if (!a->file || !a->file->stat || a->file->stat(a->file, &st, nullptr) != 0 || st.nlink < 2)
        return {};
    return "; '" + a->name + "' has " + std::to_string(st.nlink) +
           " links: if its volumes lie beside another of them, name the archive there";
}

// The file of a volume; further volumes are opened on first use.  Only a
// volume being added is made: one a commit recorded and that is gone is a
// fault of the archive, not an empty volume.
int vol_file(archive *a, uint32_t vol, ar_io_file **out, VolOpen how)
{
    // Volume 0 is the file opened with the handle and is held in a->file, so its slot in vols
    // stays null.
    if (vol == 0) {
        *out = a->file;
        return 0;
    }
    // The volume number often comes from a stored offset, so one past the count means damaged
    // data. A volume being added must already be counted in st.volumes when this is called.
    if (vol >= a->st.volumes || !a->dir || !a->dir->open_file)
        return fail(a, AR_EINCONSISTENT, "volume", "volume %u is not part of the archive", vol);
    // Slots are made up to vol, so first use of volume 3 leaves four; a null file means not opened
    // yet, and ~0 means a position not known, which archive_get_size counts as nothing.
    if (a->vols.size() <= vol) {
        a->vols.resize(vol + 1, nullptr);
        a->vol_pos.resize(vol + 1, ~0ull);
    }
    if (!a->vols[vol]) {
        char *vname = vol_add_index(a->name.c_str(), vol);
        int rc = 0;
        // Only a writable handle that was not told the volume exists may take the path that can
        // make a file. The other path opens without a create flag, so that a lost volume shows up
        // as not found.
        if (a->mode != AR_MODE_READONLY && how != VolOpen::existing) {
            rc = open_added_volume(a, vol, vname, how == VolOpen::add, &a->vols[vol]);
        } else {
            ar_error err{};
            rc = a->dir->open_file(a->dir, vname, a->mode == AR_MODE_READONLY ? O_RDONLY : O_RDWR, &a->vols[vol],
                                   &err);
            // The open's own error was kept in a local, because fail writes its message only into
            // an empty record. Dropping it here lets the clearer text about the missing volume
            // through.
            if (rc == -VRX_ENOTFOUND) {
                ar_error_fini(&err);
                rc = fail(a, AR_EINCONSISTENT, "open volume", "volume %u '%s' is missing%s", vol, vname,
                          links_advice(a).c_str());
            } else if (rc < 0) {
                ar_error_move(&a->io_error, &err);
                rc = io_fail(a, rc, "open volume");
            }
        }
        vrx_free(vname);
        if (rc < 0) {
            // Whatever a failed open left in the slot must not be handed out later; with null
            // there the next call tries again.
            a->vols[vol] = nullptr;
            return rc;
        }
        // A volume made: its folder entry is stable only after a sync.
        if (a->mode != AR_MODE_READONLY && how != VolOpen::existing)
            volume_written(a, vol);
    }
    *out = a->vols[vol];
    return 0;
}

// Lists a volume for a later sync and voids its vol_bytes entry, which the write may have made out
// of date. Volume 0 is left out, as it is synced through a->file.
void volume_written(archive *a, uint32_t vol)
{
    if (!vol)
        return;
    a->unsynced_vols.insert(vol);
    if (vol < a->vol_bytes.size())
        a->vol_bytes[vol] = ~0ull;
}

// The file of the volume that holds byte off, about to be written.
static int written_file(archive *a, uint64_t off, ar_io_file **f)
{
    // kVolShift counts bits of a page number; 12 more make it a shift for byte offsets.
    const auto vol = static_cast<uint32_t>(off >> (kVolShift + 12));
    if (int rc = vol_file(a, vol, f))
        return rc;
    // Marked before the write is tried, so a write that fails halfway still leaves the volume
    // listed for a sync.
    volume_written(a, vol);
    return 0;
}

void random_id(uint8_t *out, size_t n)
{
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has. Any other failure ends it, and RAND_bytes fills the rest: with 10 of 16
    // bytes got, the last 6.
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (got < n)
        RAND_bytes(out + got, static_cast<int>(n - got));
}

// Takes the result of one write request of want bytes at off into the
// counts: 0, or the failure.
static int write_done(archive *a, int rc, uint64_t want, uint64_t off)
{
    // Requests are counted whether they succeed or not; pages and bytes are counted only once the
    // whole request is written.
    a->io.write_reqs++;
    if (rc < 0)
        return io_fail(a, rc, "write");
    // A short write is not continued but reported as lack of space, with the record saying how far
    // it got.
    if (static_cast<uint64_t>(rc) != want)
        return fail(a, AR_ENOSPC, "write", "short write of %d of %llu bytes at %llu", rc,
                    static_cast<unsigned long long>(want), static_cast<unsigned long long>(off));
    a->io.write_pages += want / kPage;
    a->bytes_written += want;
    return 0;
}

// Writes whole pages, through pwritev when the file has it.
int io_write(archive *a, uint8_t level, const uint8_t *buf, uint64_t len, uint64_t off)
{
    ar_io_file *f = nullptr;
    if (int rc = written_file(a, off, &f))
        return rc;
    // Drops the volume bits and keeps the local page and the offset within it, so the first byte
    // of volume 1 becomes 0 in that volume's file. From here off is local, and so are the offsets
    // in error texts. The whole range must lie in one volume, since f is looked up once.
    off &= (kLocalPageMask << 12) | (kPage - 1);
    if (!f->pwrite && !f->pwritev)
        return fail(a, AR_EACCESS, "write", "the volume cannot be written");
    while (len) {
        // A batch is at most kIoBatchPages pages, the size of the iovec array below. Only the last
        // chunk can be a part of a page: a batch plus 100 bytes goes out as one pwritev and then a
        // pwrite of 100.
        uint64_t chunk = std::min<uint64_t>(len, uint64_t{kIoBatchPages} * kPage);
        int rc;
        if (f->pwritev && chunk % kPage == 0) {
            iovec iov[kIoBatchPages];
            uint32_t n = static_cast<uint32_t>(chunk / kPage);
            for (uint32_t i = 0; i < n; i++)
                iov[i] = {const_cast<uint8_t *>(buf) + uint64_t{i} * kPage, kPage};
            rc = f->pwritev(f, level, n, iov, off, &a->io_error);
        } else if (f->pwrite) {
            rc = f->pwrite(f, level, buf, static_cast<uint32_t>(chunk), off, &a->io_error);
        } else {
            return fail(a, AR_EINVAL, "write", "unaligned write without pwrite");
        }
        // Stops at the first failure. Chunks before it stay written and counted, so a caller must
        // take the range as partly written.
        if ((rc = write_done(a, rc, chunk, off)) != 0)
            return rc;
        buf += chunk;
        off += chunk;
        len -= chunk;
    }
    return 0;
}

// Writes n page buffers, which may lie anywhere in memory, to consecutive pages from off. Each
// iovec must be exactly one page: the byte counts and the page-by-page fallback both rely on it.
int io_write_pages(archive *a, uint8_t level, const iovec *pages, uint32_t n, uint64_t off)
{
    ar_io_file *f = nullptr;
    if (int rc = written_file(a, off, &f))
        return rc;
    if (!f->pwritev) {
        for (uint32_t i = 0; i < n; i++)
            if (int rc = io_write(a, level, static_cast<const uint8_t *>(pages[i].iov_base), kPage, off + uint64_t{i} * kPage))
                return rc;
        return 0;
    }
    // Masked only after the fallback above, because io_write finds the volume from the full offset
    // itself. Given a local offset, it would write the pages into volume 0.
    off &= (kLocalPageMask << 12) | (kPage - 1);
    for (uint32_t done = 0; done < n;) {
        // The system takes at most IOV_MAX buffers in one call. Where that is 1024, 2500 pages go
        // out as 1024, 1024 and 452.
        uint32_t k = std::min<uint32_t>(n - done, IOV_MAX);
        const uint64_t at = off + uint64_t{done} * kPage;
        if (int rc = write_done(a, f->pwritev(f, level, k, pages + done, at, &a->io_error), uint64_t{k} * kPage, at))
            return rc;
        done += k;
    }
    return 0;
}

// Works from the file and the page cache alone and does not touch the archive handle: counts and
// the details of a failed request go into out, and settle_pages_read brings them into the handle
// afterwards. Returns -1 on a failed or short request, with the batches before it already in buf.
// The range must lie within one volume.
int read_volume_pages(ar_io_file *f, const PCache *pc, uint8_t *buf, uint64_t npages, uint64_t page, PagesRead *out,
                      ar_error *err, bool cached)
{
    page &= kLocalPageMask;
    while (npages) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(npages, kIoBatchPages));
        // A batch is taken from the page cache whole or not at all. Such a batch adds to neither
        // the request nor the page count, so the I/O statistics show only what was asked of the
        // file.
        if (pcache_serves(pc, page, n) && pcache_read(*pc, buf, n, page) == 0) {
            buf += uint64_t{n} * kPage;
            page += n;
            npages -= n;
            continue;
        }
        uint64_t off = page * kPage, want = uint64_t{n} * kPage;
        int rc;
        if (f->preadv) {
            iovec iov[kIoBatchPages];
            for (uint32_t i = 0; i < n; i++)
                iov[i] = {buf + uint64_t{i} * kPage, kPage};
            // -EAGAIN stands for "not served from memory". Setting it when no cached read is
            // wanted sends both cases down the same path to preadv; any other result of the cached
            // read, failure included, is final.
            rc = cached ? quillon::local_file_read_cached(f, n, iov, off) : -EAGAIN;
            if (rc == -EAGAIN)
                rc = f->preadv(f, n, iov, off, err);
        } else {
            rc = f->pread(f, buf, static_cast<uint32_t>(want), off, err);
        }
        out->reqs++;
        if (rc < 0 || static_cast<uint64_t>(rc) != want) {
            // A short read has an rc of zero or more, so it is the nonzero want that tells
            // settle_pages_read something went wrong.
            out->rc = rc;
            out->want = want;
            out->off = off;
            return -1;
        }
        out->pages += n;
        buf += want;
        page += n;
        npages -= n;
    }
    return 0;
}

// Adds the counts before looking at the failure, so batches that arrived are not lost from the
// statistics: if the third batch fails, three requests and two batches of pages are counted. The
// negative rc is tested first, as want is set for both kinds of failure.
int settle_pages_read(archive *a, const PagesRead &r)
{
    a->io.read_reqs += r.reqs;
    a->io.read_pages += r.pages;
    a->bytes_read += r.pages * kPage;
    if (r.rc < 0)
        return io_fail(a, r.rc, "read");
    if (r.want)
        return fail(a, AR_EREAD, "read", "short read of %d of %llu bytes at %llu", r.rc,
                    static_cast<unsigned long long>(r.want), static_cast<unsigned long long>(r.off));
    return 0;
}

namespace {

int read_pages(archive *a, uint8_t *buf, uint64_t npages, uint64_t page, bool cached)
{
    ar_io_file *f = nullptr;
    if (int rc = vol_file(a, static_cast<uint32_t>(page >> kVolShift), &f))
        return rc;
    if (int rc = fault_check("read", &a->cancelled))
        return io_fail(a, rc, "read");
    // The page cache serves volume 0 only. There the archive-wide page number and the local one
    // are the same.
    const auto pc = (page >> kVolShift) == 0 ? pcache_of(a) : nullptr;
    PagesRead r;
    read_volume_pages(f, pc.get(), buf, npages, page, &r, &a->io_error, cached);
    return settle_pages_read(a, r);
}

}  // namespace

// Reads whole pages, through preadv when the file has it.  A read of a few
// pages (the header, an index node on a lookup's way down) that the kernel
// holds is copied on the caller's thread: the hop to a worker and back costs
// far more than the copy, and an open and a lookup make a dozen of them.
// Larger reads copy on the worker, beside whatever else the loop runs.
int io_read_pages(archive *a, uint8_t *buf, uint64_t npages, uint64_t page)
{
    constexpr uint64_t kSmallRead = 8;
    // Up to 8 pages try the copy on this thread first; 9 or more go straight to preadv. Pages in
    // the handle's own page cache are used in both cases.
    return read_pages(a, buf, npages, page, npages <= kSmallRead);
}

// For callers who expect the kernel to hold the pages, whatever their number. It is a preference
// only: pages not held are still read through preadv.
int io_read_pages_cached(archive *a, uint8_t *buf, uint64_t npages, uint64_t page)
{
    return read_pages(a, buf, npages, page, true);
}

// Made to be used as "return fail(...)". The message is formatted only if no error is recorded
// yet, so the first cause survives while callers up the stack add theirs; the code returned is the
// caller's own and may differ from the recorded one.
int fail(archive *a, int code, const char *origin, const char *fmt, ...)
{
    if (!a->io_error.code) {
        va_list ap;
        va_start(ap, fmt);
        char *text = vrx_vasprintf(fmt, ap);
        va_end(ap);
        // The finished text is passed as an argument, not as the format, since names in it may
        // hold percent signs.
        ar_error_set(&a->io_error, code, AR_ERROR_KIND_ARCHIVE, origin, a->path.c_str(), "%s", text);
        vrx_free(text);
    }
    return code;
}

// A negative shift works through unsigned wrap-around: 10,000 with a shift of -3,000 gives 7,000.
uint64_t now_ms(const archive *a)
{
    return wall_ms() + static_cast<uint64_t>(a->time_shift_ms);
}

// Relaxed order is enough, as the flag stands alone and no other data is read on the strength of
// it.
int check_cancel(archive *a)
{
    return a->cancelled.load(std::memory_order_relaxed) ? AR_ECANCELED : 0;
}

// The order decides the answer: an unopened handle is an invalid argument, and an encrypted
// archive still locked asks for the password before a cancel is looked at. Leaves no error record,
// so callers have only the code.
int check_open(archive *a)
{
    if (!a || !a->opened)
        return AR_EINVAL;
    if (a->locked)
        return AR_EPASSWORD;
    return check_cancel(a);
}

int check_writable(archive *a)
{
    if (int rc = check_open(a))
        return rc;
    if (a->mode == AR_MODE_READONLY)
        return fail(a, AR_EACCESS, "write", "archive is opened read only");
    // A broken handle keeps giving the code of the failure that broke it until it is closed.
    if (a->broken)
        return a->broken;
    // An older format is refused only if this handle would write the current version and no
    // upgrade was allowed. A handle set to write another version passes.
    if (a->format_version < kFormatTrees && !a->allow_upgrade && a->write_version == kFormatVersion) {
        // Said in the log too: callers often report only the code.
        vrx_log(0, "%s: archive format version %u is older than this library writes (%u): it takes writes once "
                   "upgraded (--upgrade, or --allow-upgrade)",
                a->path.c_str(), a->format_version, kFormatVersion);
        return fail(a, AR_EACCESS, "write", "archive format version %u needs an upgrade before writing",
                    a->format_version);
    }
    return 0;
}

// Truncates volume 0 and makes the new length stable. With sync_first, what stays is synced before
// the rest is cut; otherwise a power cut could keep the truncation but lose the header that is now
// the last one. The file must have trunc, which callers check.
int cut_vol0(archive *a, uint64_t size, bool sync_first)
{
    if (sync_first)
        if (int rc = sync_file(a, a->file))
            return rc;
    if (int rc = a->file->trunc(a->file, size, &a->io_error); rc < 0)
        return io_fail(a, rc, "truncate");
    return sync_file(a, a->file);
}

}  // namespace qln


// ---- public calls ---------------------------------------------------------

extern "C" {

// The position is the index archive_get_meta and archive_set_meta take: 2 is the description, 19
// is user6. Reordering would give values already stored another meaning.
const char *const ar_meta_keys[AR_META_COUNT] = {
    "type", "name", "description", "owner", "host", "producer", "producer_version", "source", "label",
    "retention", "location", "policy", "job", "client", "user1", "user2", "user3", "user4", "user5", "user6",
};

archive *archive_alloc(void)
{
    return new archive();
}

// Closes an open handle first, which may still commit pending changes. The result of that close is
// lost here, so a caller who needs to know whether the data was kept calls archive_close before
// this.
void archive_free(archive *a)
{
    if (!a)
        return;
    if (a->opened)
        archive_close(a, nullptr);
    ar_error_fini(&a->io_error);
    std::fill(a->dek.begin(), a->dek.end(), 0);
    delete a;
}

// Points into the handle: later calls may change the record, and it is gone after archive_free.
ar_error *archive_get_io_error(archive *a)
{
    return a ? &a->io_error : nullptr;
}

void archive_set_time_shift(archive *a, int64_t ms) { a->time_shift_ms = ms; }
void archive_set_cold_storage(archive *, int32_t, int32_t) {}
void archive_set_allow_upgrade(archive *a, bool on) { a->allow_upgrade = on; }
void archive_set_allow_write_mode_change(archive *a, bool on) { a->allow_write_mode_change = on; }
void archive_io_set_direct(archive *a, bool on) { a->direct = on; }
void archive_io_set_ignore_crc_errors(archive *a, bool on) { a->ignore_crc = on; }
void archive_set_bottleneck_log_level(archive *, int) {}
void archive_set_read_rate_limit(archive *, int32_t) {}
void archive_set_write_rate_limit(archive *, int32_t) {}
void archive_set_write_rate_percent(archive *, int32_t) {}
void archive_set_split_size(archive *a, uint64_t bytes) { a->split_size = bytes; }
void archive_io_set_reopen_timeout(archive *, uint64_t) {}
void archive_set_autocommit(archive *a, bool on) { a->autocommit = on; }
void archive_set_autocommit_params(archive *a, uint64_t size, uint32_t delay_ms, uint32_t)
{
    // A size of 0 takes the default of 16 MiB.
    a->autocommit_size = size ? size : 16ull << 20;
    a->autocommit_delay_ms = delay_ms;
}
void archive_set_punch_hole_thresholds(archive *a, uint32_t ratio, uint64_t threshold, uint64_t min)
{
    a->punch_ratio = ratio;
    a->punch_threshold = threshold;
    // A minimum of 0 becomes one page.
    a->punch_min = min ? min : kPage;
}
void archive_set_nimbus_compact_ratio(archive *, uint32_t) {}
void archive_set_compact_thresholds(archive *a, uint32_t ratio, uint64_t threshold)
{
    a->compact_ratio = ratio;
    a->compact_threshold = threshold;
}
// rd_max: pages of the index page cache (0 keeps the default).
void archive_set_open_params(archive *a, uint32_t, uint32_t rd_max)
{
    // Held between 16 and 262,144 pages, then turned into bytes: a request for 4 pages gets 16.
    if (a && rd_max)
        a->page_cache_limit = std::clamp<size_t>(rd_max, 16, 1u << 18) * kPage;
}
void archive_set_flush_on_commit(archive *a, int on) { a->flush_on_commit = on != 0; }
void archive_set_temp_dir(archive *a, const char *dir) { a->temp_dir = dir ? dir : ""; }

// Forgets everything derived from an opened archive's index, so that nothing of it shows through
// when the handle opens another. The state itself is not touched; both callers replace it beside
// this call.
static void reset_index(archive *a)
{
    a->trees = {};
    a->dirty_names.clear();
    a->dirty_names_folded = 0;
    a->dirty_items.clear();
    a->last_marked = 0;
    a->dirty_segs.clear();
    a->notary.clear();
    a->notary_all = false;
    a->all_dirty = false;
    a->all_loaded = false;
    a->names_all = a->segs_all = a->maps_in_memory = false;
    a->gone_seg_pages.clear();
    drop_page_cache(a);
    a->loaded_refs.clear();
    forget_committed_item(a);
    a->scrub_freed = false;
    a->pending_free.clear();
    a->pack_seg = 0;
    // Swapping with a temporary gives the memory back, where clear would keep the capacity with
    // the handle.
    std::vector<uint8_t>().swap(a->pack);
    std::vector<uint8_t>().swap(a->spare_pend);
    std::vector<uint8_t>().swap(a->spare_run_pages);
}

static int no_archive_yet(archive *a, uint64_t size)
{
    return fail(a, AR_ENOTFOUND, "open", "no archive yet: its creation stopped before the first commit (%llu bytes)",
                static_cast<unsigned long long>(size));
}

// Opens the archive in a->file at the newest commit when offset is ~0, else at exactly the header
// found at that byte offset. Sets opened only on success. On failure the file stays open, and the
// caller that handed it over closes it.
static int open_common(archive *a, uint64_t offset)
{
    uint64_t size = 0;
    int rc = a->file->get_file_size(a->file, &size, &a->io_error);
    if (rc < 0)
        return io_fail(a, rc, "open");
    a->vol_size = size;
    // New pages start at the next page boundary: with 4096-byte pages a size of 10,000 gives
    // 12,288, so a torn last page is not written into.
    a->write_pos = (size + kPage - 1) / kPage * kPage;
    a->st = State{};
    reset_index(a);
    a->hdr = HeaderInfo{};
    a->have_header = false;
    a->stale_tail = {};
    a->stale_volumes_done = false;
    a->newer_damage = {};
    a->umap_damage.clear();
    HeaderInfo h;
    bool fresh = size == 0 && offset == ~0ull;
    // An empty volume is a creation that stopped before its first commit
    // too: nothing to read.
    if (fresh && a->mode == AR_MODE_READONLY)
        return no_archive_yet(a, size);
    if (!fresh && offset == ~0ull && (rc = find_header(a, h)) != 0) {
        // No header at all may be a creation that stopped before it.
        int urc = rc == AR_EINCONSISTENT ? unfinished_creation(a) : 1;
        // Zero means a creation that stopped early, and the open goes on. A negative value is a
        // failure while finding out and is returned as it is; a positive one leaves the answer of
        // find_header standing.
        if (urc)
            return urc < 0 ? urc : rc;
        // The failed header search left a record. It has to go, or fail would keep it in place of
        // the message that there is no archive yet.
        ar_error_fini(&a->io_error);
        if (a->mode == AR_MODE_READONLY)
            return no_archive_yet(a, size);
        vrx_log(1, "archive %s: creation stopped before the first commit, starting anew", a->path.c_str());
        // Its stray pages go; where the volume cannot shrink (or must only
        // grow) they stay before the new archive, named by nothing.
        if (!a->append_only && a->file->trunc) {
            // No sync beforehand, as nothing in the volume is worth keeping. If the cut is
            // skipped, write_pos stays behind the stray pages and the new archive begins there.
            if ((rc = cut_vol0(a, 0, false)) != 0)
                return rc;
            a->vol_size = a->write_pos = 0;
        }
        fresh = true;
    }
    if (fresh) {
        random_id(a->hdr.uuid.data(), 16);
        a->hdr.append_only = a->append_only;
        a->last_commit_ms = mono_ms();
        a->opened = true;
        // A new archive is committed empty at once: a writer that dies
        // before its first commit leaves an archive that opens empty.  That
        // header is made stable before anything follows it: a power cut
        // that kept later pages but lost it would leave pages no header
        // names, which no open can tell from another file's.
        if (a->mode != AR_MODE_READONLY && ((rc = commit(a)) != 0 || (rc = sync_file(a, a->file)) != 0)) {
            // Back to unopened, so that the caller's cleanup closes the file and a later
            // archive_free does not run archive_close on the handle.
            a->opened = false;
            return rc;
        }
        return 0;
    }
    if (offset != ~0ull) {
        // An offset must lie on a page boundary with a whole page behind it. In a volume of 40,960
        // bytes with 4096-byte pages, 36,864 passes and is the last page, which read_header_at is
        // told; 40,960 and 5,000 are answered as not found without a read.
        rc = offset % kPage || offset + kPage > size ? 1 : read_header_at(a, offset, offset + kPage == size, h);
        if (rc < 0)
            return rc;
        if (rc)
            return fail(a, AR_ENOTFOUND, "open", "no archive header at offset %llu",
                        static_cast<unsigned long long>(offset));
    }
    a->hdr = std::move(h);
    a->have_header = true;
    // An archive marked append-only stays so even when opened for rewriting, unless the caller
    // allowed the change. The mode itself is not altered.
    if (a->hdr.append_only && a->mode == AR_MODE_REWRITE && !a->allow_write_mode_change)
        a->append_only = true;
    // With encryption the state cannot be loaded yet. The open still succeeds, but check_open
    // answers AR_EPASSWORD while the handle is locked.
    a->locked = a->hdr.enc_alg != 0;
    if (offset != ~0ull) {
        // That commit exactly: no falling back to an older one.
        if (!a->locked && (rc = load_state(a)) != 0)
            return rc;
    } else if (!a->locked && (rc = load_state_or_older(a)) != 0) {
        return rc;
    }
    // Applies only if something follows the chosen header. This discards the later commits for
    // good, so a reader, who may look at any old commit, is kept out of it.
    if (offset != ~0ull && a->mode != AR_MODE_READONLY && offset + kPage < size) {
        // Opened for writing at an older commit: the newer ones go.
        if (!a->file->trunc)
            return fail(a, AR_ENOTSUP, "open", "the volume cannot be truncated to commit %llu",
                        static_cast<unsigned long long>(a->hdr.seq));
        // The header kept may be a killed writer's, never synced.
        if ((rc = cut_vol0(a, offset + kPage, true)) != 0)
            return rc;
        vrx_log(1, "archive %s: truncated to commit %llu at %llu", a->path.c_str(),
                static_cast<unsigned long long>(a->hdr.seq), static_cast<unsigned long long>(offset));
        a->vol_size = offset + kPage;
    }
    a->write_pos = (a->vol_size + kPage - 1) / kPage * kPage;
    // Pages after the header in use, as a first page and the page past the last. A header at page
    // 9 with write_pos at page 12 gives 10 and 12: pages 10 and 11 belong to no commit this handle
    // uses.
    if (a->hdr.self_off + kPage < a->write_pos)
        a->stale_tail = {a->hdr.self_off / kPage + 1, a->write_pos / kPage};
    a->last_commit_ms = mono_ms();
    a->opened = true;
    return 0;
}

// A negative volume with offset ~0 opens the newest commit; anything else needs a header offset in
// volume 0. Errors found before the file is opened go straight into err, later ones pass through
// io_error. On failure the file is closed again and the handle can be used for another open.
int archive_open_at(archive *a, ar_io_dir *dir, const char *name, int mode, int32_t volume, uint64_t offset,
                    ar_error *err)
{
    if (!a || !dir || !name || !*name || a->opened)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "open", name, "invalid open arguments");
    mode &= ~AR_MODE_FLAG_TOOL;
    if (mode < AR_MODE_APPEND || mode > AR_MODE_READONLY)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "open", name, "invalid open mode %d", mode);
    if (int rc = fault_check("open", &a->cancelled))
        return ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, "open", name, "injected failure");
    bool at = volume >= 0 || offset != ~0ull;
    if (volume > 0)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "open", name, "volume %d does not exist", volume);
    if (at && offset == ~0ull)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "open", name, "no header offset given");
    ar_error_fini(&a->io_error);
    a->mode = mode;
    a->append_only = a->mode == AR_MODE_APPEND || (dir->flags & AR_IO_DIR_APPEND_ONLY);
    a->name = name;
    a->path = std::string(dir->path ? dir->path : "") + "/" + name;
    if (!dir->open_file)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "open", a->path.c_str(), "directory cannot open files");
    ar_io_file *f = nullptr;
    int flags = a->mode == AR_MODE_READONLY ? 0 : (2 | 0x40);
    int rc = dir->open_file(dir, name, flags, &f, &a->io_error);
    if (rc < 0) {
        rc = io_fail(a, rc, "open");
        ar_error_move(err, &a->io_error);
        return rc;
    }
    // The reference is held for as long as the archive is open, because further volumes are opened
    // through the directory on first use.
    a->dir = ar_io_dir_get(dir);
    a->file = f;
    a->own_file = true;
    if (a->mode != AR_MODE_READONLY && f->lock) {
        rc = f->lock(f, AR_IO_LOCK_EXCLUSIVE, &a->io_error);
        // A file that does not support locks is opened all the same, and the record that attempt
        // may have left is cleared. Only writers take the lock.
        if (rc < 0 && rc != -VRX_ENOTSUP) {
            rc = io_fail(a, rc, "lock");
            goto out;
        }
        ar_error_fini(&a->io_error);
    }
    rc = open_common(a, at ? offset : ~0ull);
out:
    if (rc) {
        // The record is moved, not copied: once err has it, the handle's own is empty. Without
        // err, or if err already holds an error, it stays readable through archive_get_io_error.
        if (err && !err->code && a->io_error.code) {
            ar_error tmp{};
            ar_error_move(&tmp, &a->io_error);
            ar_error_move(err, &tmp);
        }
        f->close(f, nullptr);
        a->file = nullptr;
        ar_io_dir_put(a->dir);
        a->dir = nullptr;
        return rc;
    }
    return 0;
}

int archive_open(archive *a, ar_io_dir *dir, const char *name, int mode, ar_error *err)
{
    return archive_open_at(a, dir, name, mode, -1, ~0ull, err);
}

// An open may have fallen back to an older commit because the newest was damaged, and still have
// succeeded. This lets the caller find out and decide; the finding goes both into err and into the
// handle's record.
int archive_check_newest_commit(archive *a, ar_error *err)
{
    if (int rc = check_open(a))
        return rc;
    const std::string what = newest_damage(a);
    if (what.empty())
        return 0;
    ar_error_set(err, AR_EINCONSISTENT, AR_ERROR_KIND_ARCHIVE, "open", a->path.c_str(), "%s", what.c_str());
    return fail(a, AR_EINCONSISTENT, "open", "%s", what.c_str());
}

// Takes over file whatever the outcome: it is closed on every failure, bad arguments included, so
// the caller must not close it again. Sets no directory, and without one vol_file refuses volumes
// above 0. The offset counts only if volume is 0.
int archive_open_single_file(archive *a, ar_io_file *file, int32_t volume, uint64_t offset)
{
    if (!file)
        return AR_EINVAL;
    if (!a || a->opened || volume > 0) {
        file->close(file, nullptr);
        return AR_EINVAL;
    }
    a->mode = AR_MODE_READONLY;
    a->append_only = true;
    a->name = file->name ? file->name : "";
    a->path = a->name;
    a->file = file;
    a->own_file = true;
    int rc = open_common(a, volume < 0 ? ~0ull : offset);
    if (rc) {
        file->close(file, nullptr);
        a->file = nullptr;
    }
    return rc;
}

// Commits what is pending, syncs, then takes the handle apart even if one of those steps failed.
// The first failure is the one returned, so an error here can mean the last changes were not kept
// although the handle is closed.
int archive_close(archive *a, ar_error *err)
{
    if (!a || !a->opened)
        return AR_EINVAL;
    finish_commit_tail(a);  // a failure breaks the handle: told below
    int rc = 0;
    // Without autocommit, or after a cancel, uncommitted changes are dropped. An archive with no
    // header yet is committed even when nothing changed, so that it can be opened again.
    if (a->mode != AR_MODE_READONLY && !a->locked && !a->broken && a->autocommit && !check_cancel(a)) {
        bool fresh = !a->have_header;
        if (a->dirty || fresh || !a->pending.empty())
            rc = commit(a);
    } else if (a->broken) {
        rc = a->broken;
    }
    // Every commit the handle made is durable once its close returns.
    if (!rc)
        rc = sync_last_header(a);
    if (int frc = fault_check("close", &a->cancelled); frc && !rc)
        rc = frc;
    for (ar_io_file *v : a->vols)
        if (v)
            v->close(v, nullptr);
    a->vols.clear();
    a->vol_pos.clear();
    a->unsynced_vols.clear();
    a->vol_bytes.clear();
    if (a->own_file && a->file) {
        int crc = a->file->close(a->file, &a->io_error);
        if (crc < 0 && !rc)
            rc = io_fail(a, crc, "close");
    }
    if (rc && err && a->io_error.code) {
        ar_error tmp{};
        ar_error_move(&tmp, &a->io_error);
        ar_error_move(err, &tmp);
    }
    a->file = nullptr;
    // A forked child holds a copy of the pointer to workers another process started. Here reset
    // destroys them, while release only lets go of the pointer.
    if (a->workers_pid == getpid())
        a->workers.reset();
    else
        a->workers.release();  // started by the parent of a fork: not ours to end
    a->pcache.reset();
    a->pcache_seq = ~0ull;
    ar_io_dir_put(a->dir);
    a->dir = nullptr;
    a->opened = false;
    sync_used_volumes(a);
    a->pending.clear();
    unlist_readers(a);
    a->st = State{};
    reset_index(a);
    a->cache_seg = 0;
    a->cache_data.clear();
    // Overwritten before clear, which would only set the length to zero and leave the bytes in the
    // buffer.
    std::fill(a->dek.begin(), a->dek.end(), 0);
    a->dek.clear();
    a->locked = false;
    a->broken = 0;
    return rc;
}

bool archive_is_opened(archive *a)
{
    return a && a->opened;
}

ar_mode archive_get_mode(archive *a)
{
    return a ? static_cast<ar_mode>(a->mode) : AR_MODE_READONLY;
}

// One way only: turns a rewrite-mode handle into an append-mode one and commits at once, so the
// header carries the mark. Must have been allowed beforehand through
// archive_set_allow_write_mode_change.
int archive_to_append_mode(archive *a)
{
    if (int rc = check_writable(a))
        return rc;
    if (a->mode != AR_MODE_REWRITE || !a->allow_write_mode_change)
        return fail(a, AR_EINVAL, "to_append", "only a rewrite-mode archive with mode change allowed converts");
    a->append_only = true;
    a->mode = AR_MODE_APPEND;
    // Appending may not write over old pages, so the lists of pages that could be used again are
    // emptied before the commit picks its places.
    a->st.free_pages.clear();
    a->st.held_pages.clear();
    a->st.reused_pages.clear();
    a->pending_free.clear();
    a->hdr.append_only = 1;
    a->dirty = true;
    return commit(a);
}

int archive_commit(archive *a)
{
    return commit(a);
}

// Only raises an atomic flag, so another thread may call it during a long operation; work stops
// where the flag is next looked at, not at once.
void archive_cancel(archive *a)
{
    if (a)
        a->cancelled.store(1, std::memory_order_relaxed);
}

// The pointer leads into the handle's state: setting the same entry or closing the archive ends
// its life. A locked archive gives an empty text, as its state is not loaded.
const char *archive_get_meta(archive *a, int index)
{
    if (!a || index < 0 || index >= AR_META_COUNT || a->locked)
        return "";
    return a->st.meta[index].c_str();
}

int archive_set_meta(archive *a, int index, const char *text)
{
    if (int rc = check_writable(a))
        return rc;
    // A text of 65,536 bytes is still taken, one more is refused. These refusals leave no error
    // record.
    if (index < 0 || index >= AR_META_COUNT || !text || std::strlen(text) > 65536)
        return AR_EINVAL;
    a->st.meta[index] = text;
    a->dirty = true;
    return 0;
}

int archive_set_reuse_delay(archive *a, int64_t)
{
    return check_open(a);
}

int archive_set_compr_lvl(archive *a, uint8_t level)
{
    if (int rc = check_open(a))
        return rc;
    if (level > 3)
        return AR_EINVAL;
    // A reader may set a level without harm: the call succeeds and changes nothing.
    if (a->mode == AR_MODE_READONLY)
        return 0;
    // Setting the level already in force does not mark the archive dirty, so it causes no commit
    // at close.
    if (a->st.compr != level)
        a->st.compr = level, a->dirty = true;
    return 0;
}

int archive_set_dedup(archive *a, int on)
{
    if (int rc = check_writable(a))
        return rc;
    a->st.dedup = on != 0;
    a->dirty = true;
    return 0;
}

int archive_set_hash_window_width(archive *a, uint32_t width)
{
    if (int rc = check_writable(a))
        return rc;
    a->st.hash_width = width;
    return 0;
}

int archive_set_hash_window_step(archive *a, uint32_t step)
{
    if (int rc = check_writable(a))
        return rc;
    a->st.hash_step = step;
    return 0;
}

int archive_set_hash_bits(archive *a, uint32_t bits)
{
    if (int rc = check_writable(a))
        return rc;
    if (bits > 64)
        return AR_EINVAL;
    a->st.hash_bits = bits;
    return 0;
}

int archive_track_holes_size(archive *a)
{
    if (int rc = check_open(a))
        return rc;
    a->track_holes = true;
    return 0;
}

uint8_t archive_get_compr_lvl(archive *a)
{
    return a ? a->st.compr : 0;
}

// Indexed by level, and searched the other way by archive_get_compr_from_str, so both directions
// follow this order.
static constexpr const char *kComprNames[] = {"none", "low", "normal", "high"};

const char *archive_get_compr_str(uint8_t level)
{
    return level < 4 ? kComprNames[level] : nullptr;
}

// Unknown or null text gives 255, which archive_set_compr_lvl refuses along with everything above
// 3.
uint8_t archive_get_compr_from_str(const char *text)
{
    for (uint8_t i = 0; text && i < 4; i++)
        if (std::strcmp(text, kComprNames[i]) == 0)
            return i;
    return 255;
}

// Deleted slices stay in the map with a mark and are not counted: five entries with two deleted
// give 3.
uint32_t archive_get_slice_cnt(archive *a)
{
    if (!a || !a->opened || a->locked)
        return 0;
    uint32_t n = 0;
    for (auto &[id, s] : a->st.slices)
        n += !s.rec.deleted;
    return n;
}

ar_io_dir *archive_get_dir(archive *a) { return a ? a->dir : nullptr; }
const char *archive_get_name(archive *a) { return a ? a->name.c_str() : ""; }
const char *archive_get_path(archive *a) { return a ? a->path.c_str() : ""; }
uint64_t archive_get_bytes_read(archive *a) { return a ? a->bytes_read : 0; }
uint64_t archive_get_bytes_written(archive *a) { return a ? a->bytes_written : 0; }
uint64_t archive_get_size(archive *a)
{
    if (!a)
        return 0;
    // The write position can run ahead of the size seen at open, so the larger counts. With a size
    // of 40,960, write_pos at 49,152 and one further volume at 8,192 the total is 57,344.
    uint64_t total = std::max(a->vol_size, a->write_pos);
    for (uint64_t p : a->vol_pos)
        total += p == ~0ull ? 0 : p;
    return total;
}

ar_space_usage archive_get_space_usage(archive *a)
{
    ar_space_usage u{};
    if (!a || !a->opened)
        return u;
    u.total = archive_get_size(a);
    if (a->have_header) {
        // The extra page is the header itself.
        u.metadata = (a->hdr.meta_pages + 1) * kPage;
        for (auto &t : a->trees)
            for (auto &lv : t.levels)
                u.metadata += lv.pages() * kPage;
    }
    // Kept by the commits: no item or segment is read for them but in an
    // archive whose figures are counted.  A failed read leaves them out
    // (zero), with its failure in the handle's error record.
    Totals t;
    // A failure leaves the three figures at zero while the total, metadata and unused ones are
    // still filled in. On success an error recorded earlier by another call is kept.
    if (failure_in_record(a, "space usage", [&] { return space_figures(a, &t); }) == 0) {
        u.data = t.data_pages * kPage;
        u.compressed = t.compressed;
        u.user = t.user;
    }
    // The counters as stored follow the unused-extent map's changes.
    space_sums(a->st, &u.unused, &u.deallocated);
    u.unused += a->st.unused_skew;
    u.deallocated += a->st.dealloc_skew;
    return u;
}

ar_io_stats archive_get_io_stats(archive *a)
{
    return a ? a->io : ar_io_stats{};
}

void ar_progress_report(ar_progress *p, uint64_t done)
{
    if (!p)
        return;
    // Progress past the total is held at 1000, and a total of 0 counts as finished, which also
    // avoids a division by zero. Fractions are cut: 1 of 3 gives 333.
    p->per_mille = p->total ? static_cast<uint32_t>(std::min<uint64_t>(done, p->total) * 1000 / p->total) : 1000;
    if (p->callback)
        p->callback(p);
}

}  // extern "C"

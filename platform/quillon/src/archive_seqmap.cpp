// Sequential map: the extents of items sorted by where their segments lie,
// so that a reader walks the volumes front to back instead of seeking for
// every extent.  Entries are sorted in memory in runs of a bounded size and
// appended to a private file; iteration merges the runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "archive_engine.hpp"

using namespace qln;

// Sorts item extents by disk place with an external merge. Added items become entries that gather
// in pending, and flush_run sorts each full batch and writes it as one run. An iterator puts a
// cursor on each run, and step takes the smallest head from a heap, checks it against the archive
// and loads its bytes if wanted. An iterator covers the runs that exist when it is created, so
// items are added before that. Iterators point at the map and the map at the archive, so they are
// released in that order.
static_assert(sizeof(ar_seq_extent) == 48, "sequential map entry layout");

namespace {

// At 48 bytes an entry, pending grows to 3 MiB before it is written.
constexpr uint32_t kRunEntries = 1u << 16;
// Memory of all merge buffers together, and the least entries one holds.
constexpr size_t kMergeBytes = 16u << 20;
constexpr size_t kMinMergeEntries = 16;
constexpr const char *kOrigin = "sequential map";

struct Run {
    uint64_t first;  // entry index in the file
    uint64_t count;
};

// Extents of one segment come out side by side, in the order they lie in it; the item fields only
// settle ties between extents that read the same place.
bool disk_order(const ar_seq_extent &x, const ar_seq_extent &y)
{
    return std::tie(x.seg_offs, x.read_offs, x.item_id, x.stream_id, x.item_offs) <
           std::tie(y.seg_offs, y.read_offs, y.item_id, y.stream_id, y.item_offs);
}

}  // namespace

struct ar_sequential_map {
    archive *a = nullptr;
    // The caller's record, not owned: later failures are written to it, so it must outlive the
    // map.
    ar_error *err = nullptr;
    std::string path;
    int fd = -1;
    std::vector<ar_seq_extent> pending;  // not in the file yet
    std::vector<Run> runs;
    // Also the index at which the next run starts.
    uint64_t stored = 0;  // entries in the file
    uint32_t run_entries = kRunEntries;
    int iterators = 0;
};

namespace {

int map_fail(ar_sequential_map *m, int code, const char *fmt, ...) VRX_PRINTF(3, 4);

int map_fail(ar_sequential_map *m, int code, const char *fmt, ...)
{
    // Only the first failure is recorded; later ones leave the record alone but still return their
    // code.
    if (m->err && !m->err->code) {
        va_list ap;
        va_start(ap, fmt);
        char *text = vrx_vasprintf(fmt, ap);
        va_end(ap);
        ar_error_set(m->err, code, AR_ERROR_KIND_ARCHIVE, kOrigin, m->path.c_str(), "%s", text);
        vrx_free(text);
    }
    return code;
}

// The archive's own error detail (when it has one) goes to the map's record.
int archive_fail(ar_sequential_map *m, int code)
{
    // The text goes through "%s" because it may hold percent signs of its own.
    const ar_error &e = m->a->io_error;
    if (e.code && e.text)
        return map_fail(m, code, "%s", e.text);
    return map_fail(m, code, "%s", ar_strerror(code));
}

int sys_fail(ar_sequential_map *m, int errnum, const char *op)
{
    int code = ar_vrx_error(vrx_errno_to_err(errnum));
    return map_fail(m, code, "%s of '%s' failed: %s", op, m->path.c_str(), std::strerror(errnum));
}

// Moves all len bytes at off through pread or pwrite: 0 or an errno.
template <class Buf, class Io>
int full_io(Io io, int fd, Buf *buf, size_t len, uint64_t off)
{
    // One loop serves both directions: the byte pointer is const when Buf is, as for pwrite, and
    // writable for pread.
    auto *p = reinterpret_cast<std::conditional_t<std::is_const_v<Buf>, const uint8_t, uint8_t> *>(buf);
    while (len) {
        ssize_t n = io(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes moved, as when reading past the end of the file, becomes EIO; otherwise the
        // loop would never end.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        // A short transfer goes on where it stopped: 48 of 96 bytes moved leave 48 to move at off
        // + 48.
        p += n, len -= static_cast<size_t>(n), off += static_cast<uint64_t>(n);
    }
    return 0;
}

int write_all(int fd, const void *buf, size_t len, uint64_t off)
{
    return full_io(pwrite, fd, buf, len, off);
}

int read_all(int fd, void *buf, size_t len, uint64_t off)
{
    return full_io(pread, fd, buf, len, off);
}

// Sorts the pending entries and appends them to the file as one run.
int flush_run(ar_sequential_map *m)
{
    // No empty run is ever recorded, so each run has a first entry to merge.
    if (m->pending.empty())
        return 0;
    std::sort(m->pending.begin(), m->pending.end(), disk_order);
    // Entries are stored as raw structs, so an index times 48 is the file offset: entry 65536
    // starts at byte 3145728.
    if (int e = write_all(m->fd, m->pending.data(), m->pending.size() * sizeof(ar_seq_extent),
                          m->stored * sizeof(ar_seq_extent)))
        return sys_fail(m, e, "write");
    // Reached only after a full write. On failure pending and stored are unchanged, so the next
    // flush writes over the same place.
    m->runs.push_back({m->stored, m->pending.size()});
    m->stored += m->pending.size();
    m->pending.clear();
    return 0;
}

int add_entry(ar_sequential_map *m, const ar_seq_extent &x)
{
    m->pending.push_back(x);
    // At least, not equal: ar_fixture_seq_map_run_size may set a limit below what is already
    // pending.
    return m->pending.size() >= m->run_entries ? flush_run(m) : 0;
}

// The argument wins over the archive's own directory, then TMPDIR, then /tmp; an empty string
// counts as not set.
std::string temp_dir_of(const archive *a, const char *dir)
{
    if (dir && *dir)
        return dir;
    if (!a->temp_dir.empty())
        return a->temp_dir;
    const char *env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// One run being merged: a window of its entries read from the file.
struct Cursor {
    uint64_t next;  // file index of the next entry to read
    uint64_t end;
    std::vector<ar_seq_extent> buf;
    size_t at = 0;
    // Needs at < buf.size(), which refill sees to before a cursor enters the heap.
    const ar_seq_extent &head() const { return buf[at]; }
};

struct Iter {
    ar_sequential_map *map;
    std::vector<Cursor> cursors;
    std::vector<size_t> heap;  // cursors with entries left, smallest head on top
    size_t window = 0;
    bool started = false;
    // Set when the last entry is taken; ar_sequential_map_iter_first clears it, so a walk can be
    // repeated.
    bool done = false;
};

// The arguments are swapped because the standard heap keeps the largest element on top and the
// merge needs the smallest.
bool heap_after(const std::vector<Cursor> &cs, size_t x, size_t y)
{
    return disk_order(cs[y].head(), cs[x].head());
}

// Refills a cursor whose window is used up; false when its run is over.
int refill(Iter *it, Cursor &c, bool *has)
{
    *has = c.at < c.buf.size();
    if (*has || c.next >= c.end)
        return 0;
    // The last window of a run is cut to what is left: 100 entries with a window of 64 are read as
    // 64 and then 36.
    size_t n = static_cast<size_t>(std::min<uint64_t>(it->window, c.end - c.next));
    c.buf.resize(n);
    c.at = 0;
    if (int e = read_all(it->map->fd, c.buf.data(), n * sizeof(ar_seq_extent), c.next * sizeof(ar_seq_extent)))
        return sys_fail(it->map, e, "read");
    c.next += n;
    *has = true;
    return 0;
}

// The entry as stored must still name a segment of the archive and lie in
// it: the file is outside input once written.
int check_entry(ar_sequential_map *m, const ar_seq_extent &x)
{
    int err = 0;
    const Segment *g = seg_find(m->a, x.seg_id, &err);
    if (err)
        return map_fail(m, err, "segment lookup failed");
    // Compared without a sum that could overflow: with raw 1000 and read_offs 900, a size of 101
    // fails against 100. AR_SEQ_END is not accepted from the file, since step sets it only on the
    // copy it returns.
    if (!g || x.size == 0 || x.read_offs > g->raw || x.size > g->raw - x.read_offs || (x.flags & ~(AR_SEQ_FIRST | AR_SEQ_LAST)) != 0)
        return map_fail(m, AR_EINCONSISTENT, "entry of item %llu at %llu does not match the archive",
                        static_cast<unsigned long long>(x.item_id), static_cast<unsigned long long>(x.item_offs));
    return 0;
}

int step(ar_sequential_map_iter *pub)
{
    auto *it = static_cast<Iter *>(pub->priv);
    ar_sequential_map *m = it->map;
    // Cleared first, so data stays null on every return but the one that loaded the bytes.
    pub->data = nullptr;
    if (it->done || it->heap.empty()) {
        it->done = true;
        return 0;
    }
    if (int rc = check_cancel(m->a))
        return map_fail(m, rc, "cancelled");
    auto after = [it](size_t x, size_t y) { return heap_after(it->cursors, x, y); };
    // Moves the smallest cursor to the back, out of the heap order, while its head changes. It
    // then goes back in by its new head, or is dropped when its run is over.
    std::pop_heap(it->heap.begin(), it->heap.end(), after);
    size_t ci = it->heap.back();
    Cursor &c = it->cursors[ci];
    // Copied out, because the refill may overwrite the buffer that head() refers to.
    ar_seq_extent x = c.head();
    c.at++;
    bool has = false;
    if (int rc = refill(it, c, &has))
        return rc;
    if (has)
        std::push_heap(it->heap.begin(), it->heap.end(), after);
    else
        it->heap.pop_back();
    if (int rc = check_entry(m, x))
        return rc;
    // The cursor has been refilled by now, so an empty heap means that x is the last entry of all
    // runs.
    if (it->heap.empty()) {
        x.flags |= AR_SEQ_END;
        it->done = true;
    }
    pub->ext = x;
    // With this option the caller gets the extent alone and no segment is read.
    if (pub->opts[0] == 1)
        return 1;
    const uint8_t *seg = nullptr;
    uint32_t len = 0;
    if (int rc = read_segment(m->a, x.seg_id, &seg, &len))
        return archive_fail(m, rc);
    // check_entry compared with the size in the segment's record; this compares with the bytes
    // really read.
    if (x.read_offs > len || x.size > len - x.read_offs)
        return map_fail(m, AR_EINCONSISTENT, "extent of item %llu lies beyond its segment",
                        static_cast<unsigned long long>(x.item_id));
    // Points into the buffer read_segment gave, so it lasts no longer than that buffer.
    pub->data = seg + x.read_offs;
    return 1;
}

}  // namespace

extern "C" {

int ar_sequential_map_create(archive *a, const char *temp_dir, ar_sequential_map **out, ar_error *err)
{
    if (!out)
        return AR_EINVAL;
    *out = nullptr;
    if (int rc = check_open(a))
        return ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, kOrigin, nullptr, "%s", ar_strerror(rc));
    // mkostemp fills in the X characters in place, so the string then holds the real path, kept
    // for messages and for the removal.
    std::string tmpl = temp_dir_of(a, temp_dir) + "/ar_seqmap.XXXXXX";
    // mkostemp creates the file 0600 with O_EXCL: an existing name, a
    // symbolic link included, is never opened.
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return ar_vrx_error(ar_io_convert_sys_err(-e, "create sequential map", tmpl.c_str(), err));
    }
    auto *m = new ar_sequential_map();
    m->a = a;
    m->err = err;
    m->path = std::move(tmpl);
    m->fd = fd;
    *out = m;
    return 0;
}

archive *ar_sequential_map_get_ar(ar_sequential_map *map)
{
    return map ? map->a : nullptr;
}

const char *ar_sequential_map_get_path(ar_sequential_map *map)
{
    return map ? map->path.c_str() : nullptr;
}

int ar_sequential_map_add_item(ar_sequential_map *map, uint32_t stream_id, const ar_item_info *info,
                               ar_seq_chunk_cb chunk_cb, void *arg)
{
    if (!map || !info || stream_id > AR_STREAM_MAX)
        return AR_EINVAL;
    archive *a = map->a;
    if (int rc = check_open(a))
        return map_fail(map, rc, "%s", ar_strerror(rc));
    // Bytes still on their way to a segment get one, so every extent names
    // a place in a volume.
    if ((a->pack_seg || !a->pending.empty()) && a->mode != AR_MODE_READONLY)
        if (int rc = flush_all(a))
            return archive_fail(map, rc);
    int err = 0;
    Content *c = content_at(a, info->item_id, info->slice_id, nullptr, &err);
    if (err)
        return archive_fail(map, err);
    if (!c)
        return map_fail(map, AR_ENOTFOUND, "item %llu has no version in slice %u",
                        static_cast<unsigned long long>(info->item_id), info->slice_id);
    for (auto &[sid, sd] : c->streams) {
        // A stream the item does not have adds nothing and still returns 0.
        if (stream_id != AR_SEQ_ALL_STREAMS && sid != stream_id)
            continue;
        for (auto e = sd.ext.begin(); e != sd.ext.end(); ++e) {
            if (int rc = check_cancel(a))
                return map_fail(map, rc, "cancelled");
            int err = 0;
            const Segment *g = seg_find(a, e->second.seg, &err);
            if (err)
                return map_fail(map, err, "segment lookup failed");
            // An empty extent is refused here because check_entry would refuse it later.
            if (!g || e->second.len == 0 || e->second.len > kSegMax)
                return map_fail(map, AR_EINCONSISTENT, "extent of item %llu at %llu names no segment",
                                static_cast<unsigned long long>(info->item_id),
                                static_cast<unsigned long long>(e->first));
            ar_seq_extent x{};
            // The page number carries the volume in its high bits, so this order goes volume by
            // volume.
            x.seg_offs = g->page * kPage;
            x.seg_id = e->second.seg;
            x.item_id = info->item_id;
            x.item_offs = e->first;
            x.seg_size = g->npages * kPage;
            x.size = static_cast<uint32_t>(e->second.len);
            x.read_offs = e->second.seg_off;
            x.stream_id = static_cast<uint8_t>(sid);
            // The flags tell the place in the stream, not in the sorted map; a single extent gets
            // both. An extent that chunk_cb turns down takes its flag with it.
            if (e == sd.ext.begin())
                x.flags |= AR_SEQ_FIRST;
            if (std::next(e) == sd.ext.end())
                x.flags |= AR_SEQ_LAST;
            if (chunk_cb && !chunk_cb(map, &x, arg))
                continue;
            // Entries added before a failure stay in the map.
            if (int rc = add_entry(map, x))
                return rc;
        }
    }
    return 0;
}

int ar_sequential_map_iter_create(ar_sequential_map *map, ar_sequential_map_iter **out)
{
    if (!map || !out)
        return AR_EINVAL;
    *out = nullptr;
    // Turns what is still in memory into a last run, so the merge reads from the file alone.
    if (int rc = flush_run(map))
        return rc;
    auto *it = new Iter{map, {}, {}};
    // kMergeBytes holds 349525 entries, shared among the runs: 10 runs get 34952 each. The inner
    // max avoids a division by zero on an empty map. Beyond 21845 runs the floor of 16 applies and
    // the buffers together exceed kMergeBytes.
    it->window = std::max(kMinMergeEntries, kMergeBytes / sizeof(ar_seq_extent) / std::max<size_t>(1, map->runs.size()));
    for (const Run &r : map->runs)
        it->cursors.push_back(Cursor{r.first, r.first + r.count, {}, 0});
    auto *pub = new ar_sequential_map_iter{};
    pub->priv = it;
    map->iterators++;
    *out = pub;
    return 0;
}

int ar_sequential_map_iter_first(ar_sequential_map_iter *pub)
{
    if (!pub || !pub->priv)
        return AR_EINVAL;
    auto *it = static_cast<Iter *>(pub->priv);
    it->heap.clear();
    it->done = false;
    auto after = [it](size_t x, size_t y) { return heap_after(it->cursors, x, y); };
    for (size_t i = 0; i < it->cursors.size(); i++) {
        Cursor &c = it->cursors[i];
        // Cursors and runs match by index, as both were laid out in the same order; runs added
        // since have no cursor and are not visited.
        const Run &r = it->map->runs[i];
        c.next = r.first;
        c.buf.clear();
        c.at = 0;
        bool has = false;
        if (int rc = refill(it, c, &has))
            return rc;
        if (has) {
            it->heap.push_back(i);
            std::push_heap(it->heap.begin(), it->heap.end(), after);
        }
    }
    // Set only after every cursor is filled, so after a failure above the next call starts over.
    it->started = true;
    return step(pub);
}

int ar_sequential_map_iter_next(ar_sequential_map_iter *pub)
{
    if (!pub || !pub->priv)
        return AR_EINVAL;
    auto *it = static_cast<Iter *>(pub->priv);
    if (!it->started)
        return ar_sequential_map_iter_first(pub);
    return step(pub);
}

void ar_sequential_map_iter_release(ar_sequential_map_iter *pub)
{
    if (!pub)
        return;
    auto *it = static_cast<Iter *>(pub->priv);
    if (it) {
        // Touches the map, which must still exist at this point.
        it->map->iterators--;
        delete it;
    }
    delete pub;
}

int ar_sequential_map_release(ar_sequential_map *map, int flags)
{
    if (!map)
        return AR_EINVAL;
    // Open iterators still point at the map: it stays until they are gone.
    if (map->iterators)
        return map_fail(map, AR_EBUSY, "released with %d iterators open", map->iterators);
    int rc = 0;
    // From here on the map is freed whatever happens; a failed close does not stop the removal,
    // and the first error is the one returned.
    if (close(map->fd) != 0)
        rc = rc ? rc : sys_fail(map, errno, "close");
    if (!(flags & AR_SEQ_MAP_KEEP_FILE) && unlink(map->path.c_str()) != 0)
        rc = rc ? rc : sys_fail(map, errno, "remove");
    delete map;
    return rc;
}

// Zero is ignored. A small size makes many runs from few entries: with 2, five entries give three
// runs, the last one written when an iterator is created.
void ar_fixture_seq_map_run_size(ar_sequential_map *map, uint32_t entries)
{
    if (map && entries)
        map->run_entries = entries;
}

}  // extern "C"

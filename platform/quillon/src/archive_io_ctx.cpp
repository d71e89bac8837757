// The I/O context of an archive handle: its used-volume set, the accessors
// storage backends use across volumes, and the page-copy hook point.
#include <algorithm>
#include <atomic>
#include <vector>

#include "archive_engine.hpp"

using namespace qln;

// Keeps an archive's list of volumes twice over, as a vector for lookup by index and as a
// red-black tree for callers to walk, and brings both in line with the volume count each time they
// are asked for. Page copies check the handle and both volume numbers, then go either to an
// installed hook or to a loop that reads and writes through memory. Whatever was copied then moves
// the archive's append position for that volume, so that later writes land behind it.
static_assert(sizeof(ar_used_volume) == 40 && offsetof(ar_used_volume, index) == 24 &&
                  offsetof(ar_used_volume, file) == 32,
              "used-volume entry layout");

namespace qln {

// The count is shared by all archives of the process and stepped before it is returned, so the
// first id is 1. archive_get_id gives 0 for a null handle.
uint32_t next_archive_id()
{
    static std::atomic<uint32_t> last{0};
    return ++last;
}

// A closed archive wants no volumes, which empties the set. Growing and shrinking both happen at
// the end, so an entry's index equals its position in the vector. Entries are allocated one by
// one, so their tree nodes stay put when the vector reallocates.
void sync_used_volumes(archive *a)
{
    ar_io &io = a->io_ctx;
    size_t want = a->opened ? a->st.volumes : 0;
    while (io.volumes.size() > want) {
        // The node leaves the tree first: pop_back frees the entry it is embedded in.
        rb_erase(&io.volumes.back()->node, &io.used);
        io.volumes.pop_back();
    }
    while (io.volumes.size() < want) {
        auto v = std::make_unique<ar_used_volume>();
        v->index = static_cast<uint32_t>(io.volumes.size());
        // Indexes only grow: the new entry goes to the right end.
        rb_node *parent = nullptr, **link = &io.used.rb_node;
        while (*link) {
            parent = *link;
            link = &parent->rb_right;
        }
        rb_link_node(&v->node, parent, link);
        rb_insert_color(&v->node, &io.used);
        io.volumes.push_back(std::move(v));
    }
    // File pointers are set anew at every call, for old entries too. A volume with no slot in vols
    // yet is listed with a null file.
    for (auto &v : io.volumes)
        v->file = v->index == 0 ? a->file : v->index < a->vols.size() ? a->vols[v->index] : nullptr;
}

}  // namespace qln

namespace {

// The engine appends after what was copied into a volume's end.
void note_appended(archive *a, uint32_t vol, uint64_t end)
{
    // Rounds up to a page boundary: an end of kPage + 1 gives 2 * kPage, and an exact multiple
    // stays as it is.
    uint64_t pages_end = (end + kPage - 1) / kPage * kPage;
    // Volume 0 keeps its positions in fields of its own. Taking the maximum means that no position
    // moves back; a volume whose position is still ~0 is left alone.
    if (vol == 0) {
        a->vol_size = std::max(a->vol_size, end);
        a->write_pos = std::max(a->write_pos, pages_end);
    } else if (vol < a->vol_pos.size() && a->vol_pos[vol] != ~0ull) {
        a->vol_pos[vol] = std::max(a->vol_pos[vol], pages_end);
    }
}

// Without a hook: the bytes pass through memory, 1 MiB at a time.
int copy_by_reading(archive *a, ar_io_file *dst, uint64_t dst_off, ar_io_file *src, uint64_t src_off, uint32_t len)
{
    if (!dst->pwrite)
        return fail(a, AR_EACCESS, "copy pages", "the destination volume cannot be written");
    uint64_t size = 0;
    if (int rc = dst->get_file_size(dst, &size, &a->io_error); rc < 0)
        return io_fail(a, rc, "copy pages");
    // Nothing already in the volume is overwritten, and no gap is left before the new pages.
    if (size != dst_off)
        return fail(a, AR_EINVAL, "copy pages", "pages can only be appended: offset %llu, volume size %llu",
                    static_cast<unsigned long long>(dst_off), static_cast<unsigned long long>(size));
    // For a len of 3 MiB the buffer is 1 MiB and the loop runs three times if the reads are full.
    // A len of 0 skips the loop and returns 0.
    std::vector<uint8_t> buf(std::min<uint32_t>(len, 1u << 20));
    uint32_t done = 0;
    while (done < len) {
        auto want = static_cast<uint32_t>(std::min<size_t>(len - done, buf.size()));
        int n = src->pread(src, buf.data(), want, src_off + done, &a->io_error);
        if (n < 0)
            return io_fail(a, n, "copy pages");
        if (n == 0)
            break;  // the source ends here: a short copy
        int w = dst->pwrite(dst, 0, buf.data(), static_cast<uint32_t>(n), dst_off + done, &a->io_error);
        if (w < 0)
            return io_fail(a, w, "copy pages");
        if (w != n)
            return fail(a, AR_ENOSPC, "copy pages", "short write of %d of %d bytes", w, n);
        done += static_cast<uint32_t>(n);
        a->bytes_read += static_cast<uint64_t>(n);
        a->bytes_written += static_cast<uint64_t>(n);
    }
    return static_cast<int>(done);
}

// Moves the handle's recorded error to the caller's err, unless err already holds a code. The
// result passes through unchanged, so callers can return it directly.
int hand_error(archive *a, int rc, ar_error *err)
{
    if (rc < 0 && err && !err->code && a->io_error.code) {
        ar_error tmp{};
        ar_error_move(&tmp, &a->io_error);
        ar_error_move(err, &tmp);
    }
    return rc;
}

}  // namespace

extern "C" {

ar_io *archive_get_io(archive *a)
{
    VRX_BUG_ON(!a);
    return &a->io_ctx;
}

uint32_t archive_get_id(archive *a)
{
    return a ? a->id : 0;
}

uint32_t archive_get_state(archive *a)
{
    return a ? static_cast<uint32_t>(a->mode) : 0;
}

archive *ar_io_get_archive(ar_io *io)
{
    return io ? io->a : nullptr;
}

ar_io_dir *ar_io_get_dir(ar_io *io)
{
    return io && io->a->opened ? io->a->dir : nullptr;
}

const char *ar_io_get_name(ar_io *io)
{
    return io && io->a->opened ? io->a->name.c_str() : "";
}

// The set is current as of this call; a later change in the volume count shows after the next
// sync.
const struct rb_root *ar_io_get_used_volumes(ar_io *io)
{
    VRX_BUG_ON(!io);
    sync_used_volumes(io->a);
    return &io->used;
}

// A null copy hook selects copy_by_reading, and a null completed hook makes
// archive_io_copy_pages_completed return 0.
void ar_io_set_copy_pages_hooks(ar_io *io, ar_io_copy_pages_fn copy, ar_io_copy_pages_completed_fn completed)
{
    VRX_BUG_ON(!io);
    io->copy_pages = copy;
    io->copy_completed = completed;
}

// Visits volumes in index order. Any nonzero callback result ends the walk, and the next node is
// looked up after the callback, so its entry must still be in the tree then.
int ar_enum_used_volumes(archive *a, int (*cb)(ar_used_volume *volume, void *ctx), void *ctx)
{
    if (!cb)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    sync_used_volumes(a);
    for (rb_node *n = rb_first(&a->io_ctx.used); n; n = rb_next(n))
        if (int rc = cb(rb_entry(n, ar_used_volume, node), ctx))
            return ar_vrx_error(rc);
    return 0;
}

int archive_io_copy_pages(archive *a, uint32_t dst, uint64_t dst_off, uint32_t src, uint64_t src_off, uint32_t len,
                          ar_error *err)
{
    if (int rc = check_writable(a))
        return hand_error(a, rc, err);
    // This bound also covers the indexing of io_ctx.volumes below, which the sync sizes to
    // st.volumes.
    if (dst >= a->st.volumes || src >= a->st.volumes)
        return hand_error(a, fail(a, AR_EINVAL, "copy pages", "volume %u or %u is not part of the archive", dst, src),
                          err);
    ar_io_file *dst_file = nullptr;
    if (int rc = vol_file(a, dst, &dst_file))
        return hand_error(a, rc, err);
    volume_written(a, dst);
    int rc;
    if (a->io_ctx.copy_pages) {
        sync_used_volumes(a);
        ar_used_volume *d = a->io_ctx.volumes[dst].get(), *s = a->io_ctx.volumes[src].get();
        // The hook receives err and fills it itself; here only a negative code is translated. A
        // result above 0 is taken as the number of bytes copied.
        rc = a->io_ctx.copy_pages(&a->io_ctx, d, dst_off, s, src_off, len, err);
        if (rc < 0)
            rc = ar_vrx_error(rc);
    } else {
        ar_io_file *src_file = nullptr;
        rc = vol_file(a, src, &src_file);
        if (rc == 0)
            rc = copy_by_reading(a, dst_file, dst_off, src_file, src_off, len);
        hand_error(a, rc, err);
    }
    // A short copy advances the position by what arrived: 8192 bytes asked and 4096 copied gives
    // dst_off + 4096.
    if (rc > 0)
        note_appended(a, dst, dst_off + static_cast<uint64_t>(rc));
    return rc;
}

int archive_io_copy_pages_completed(archive *a)
{
    if (int rc = check_open(a))
        return rc;
    if (!a->io_ctx.copy_completed)
        return 0;
    return ar_vrx_error(a->io_ctx.copy_completed(&a->io_ctx));
}

}  // extern "C"

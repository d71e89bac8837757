// What a writer that died or failed wrote into data volumes and no commit
// reaches: the end of the last volume the newest commit counts, and volume
// files past that count.  The next writer takes it back before it writes,
// and a file at a volume's name that no writer of ours made is never taken.
#include <fcntl.h>
#include <sys/stat.h>

#include "archive_engine.hpp"

namespace qln {

int committed_end(archive *a, uint32_t v, uint64_t *end)
{
    const uint64_t first = uint64_t{v} << kVolShift, last = first | kLocalPageMask;
    uint64_t e = first;
    auto reach = [&](uint64_t p, uint64_t n) {
        if (p >= first && p <= last)
            e = std::max(e, p + n);
    };
    for (auto &[p, f] : a->st.free_pages)
        reach(p, f.n);
    for (auto &[p, h] : a->st.held_pages)
        reach(p, h.first);
    for (auto &[p, n] : a->pending_free)
        reach(p, n);
    if (a->maps_in_memory) {
        for (auto &[id, g] : a->st.segs)
            reach(g.page, g.npages);
    } else {
        ItemRecords recs;
        // The volume is the key's first three bytes.
        if (int rc = prefix_records(a, kTreeSpare, item_key(first).substr(0, 3), recs))
            return commit_damaged(rc) ? 1 : rc;
        for (auto &[k, val] : recs) {
            Reader r(reinterpret_cast<const uint8_t *>(val.data()), val.size());
            r.u64();
            const uint32_t n = r.u32();
            if (!r.ok() || k.size() != 8)
                return 1;
            uint64_t p = 0;
            for (char c : k)
                p = p << 8 | static_cast<uint8_t>(c);
            reach(p, n);
        }
    }
    *end = e & kLocalPageMask;
    return 0;
}

namespace {

bool not_there(int rc)
{
    return rc == -VRX_ENOTFOUND || ar_vrx_error(rc) == AR_ENOTFOUND;
}

// An open that failed on what is at the name rather than on the storage: a
// link (never followed to a volume of ours), a directory, a special file.
bool no_file_of_ours(int rc)
{
    return rc == -VRX_ELOOP || rc == -VRX_EISDIR || rc == -VRX_EINVAL;
}

// Volume files from the committed count on, in a row: a writer made them
// and died before a commit counted them.  The count never shrinks, so no
// older commit names them either.  The last goes first: a removal cut short
// leaves no gap that would hide the ones after it.
void remove_stale_volumes(archive *a)
{
    ar_io_dir *d = a->dir;
    if (!d || !d->unlink_file || (d->flags & AR_IO_DIR_APPEND_ONLY))
        return;
    std::vector<std::string> names = leftover_volumes(d, a->name.c_str(), a->st.volumes);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        ar_error e{};
        int rc = d->unlink_file(d, it->c_str(), &e);
        if (rc < 0 && !not_there(rc)) {
            vrx_log(1, "archive %s: removing the uncommitted volume '%s' failed (err %d)", a->path.c_str(),
                    it->c_str(), rc);
            ar_error_fini(&e);
            return;
        }
        ar_error_fini(&e);
        vrx_log(2, "archive %s: uncommitted volume '%s' removed", a->path.c_str(), it->c_str());
    }
    if (!names.empty() && d->unlink_commit) {
        ar_error e{};
        d->unlink_commit(d, &e);
        ar_error_fini(&e);
    }
}

// The last counted data volume back to its committed end.  A file that
// cannot be cut keeps the pages: in rewrite mode they become free space,
// as volume 0's pages after the loaded header do, so that nothing the
// writer adds after them leaves them named by nothing.
int cut_last_volume(archive *a)
{
    const uint32_t v = a->st.volumes - 1;
    if (v == 0 || !a->dir || (a->dir->flags & AR_IO_DIR_APPEND_ONLY))
        return 0;
    ar_io_file *f = nullptr;
    if (int rc = vol_file(a, v, &f))
        return rc;
    uint64_t size = 0;
    if (int rc = f->get_file_size(f, &size, &a->io_error); rc < 0)
        return io_fail(a, rc, "volume size");
    uint64_t end = 0;
    if (int rc = committed_end(a, v, &end); rc != 0)
        return rc < 0 ? rc : 0;
    const uint64_t pages = (size + kPage - 1) / kPage;
    if (end >= pages)
        return 0;
    if (!f->trunc) {
        if (a->append_only)
            return 0;
        vrx_log(2, "archive %s: volume %u pages %llu..%llu, past what a commit wrote, become free", a->path.c_str(),
                v, static_cast<unsigned long long>(end), static_cast<unsigned long long>(pages - 1));
        add_free(a->st.free_pages, uint64_t{v} << kVolShift | end, pages - end);
        a->dirty = true;
        return 0;
    }
    vrx_log(2, "archive %s: volume %u cut from %llu to %llu bytes, past what a commit wrote", a->path.c_str(), v,
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(end * kPage));
    volume_written(a, v);
    if (int rc = f->trunc(f, end * kPage, &a->io_error); rc < 0)
        return io_fail(a, rc, "truncate");
    if (a->vol_pos.size() > v)
        a->vol_pos[v] = end * kPage;
    return 0;
}

}  // namespace

bool leftover_volume(ar_io_file *f)
{
    ar_io_stat st{};
    if (f->stat && f->stat(f, &st, nullptr) == 0 && (st.mode & S_IFMT) && (st.mode & S_IFMT) != S_IFREG)
        return false;
    uint64_t size = 0;
    if (f->get_file_size(f, &size, nullptr) < 0)
        return false;
    return size == 0 || starts_with_segment(f);
}

std::vector<std::string> leftover_volumes(ar_io_dir *d, const char *name, uint32_t from)
{
    std::vector<std::string> names;
    if (!d->open_file)
        return names;
    for (uint32_t v = std::max<uint32_t>(from, 1); v < kArchiveVolumesMax; v++) {
        char *vname = vol_add_index(name, v);
        if (!vname)
            break;
        std::string file(vname);
        vrx_free(vname);
        ar_io_file *f = nullptr;
        ar_error e{};
        int rc = d->open_file(d, file.c_str(), O_RDONLY | O_NOFOLLOW, &f, &e);
        ar_error_fini(&e);
        if (not_there(rc))
            break;
        const bool ours = rc == 0 && leftover_volume(f);
        if (rc == 0)
            f->close(f, nullptr);
        if (!ours) {
            vrx_log(1, "archive %s: '%s' is not a volume of this archive: left as it is", name, file.c_str());
            break;
        }
        names.push_back(std::move(file));
    }
    return names;
}

// The file that a writer adding volume vol (named vname) writes to: one it
// makes or, with take_leftover, one that a writer made and no commit
// counts, taken again from its start.  Anything else at the name is left
// untouched and fails the add.
int open_added_volume(archive *a, uint32_t vol, const char *vname, bool take_leftover, ar_io_file **out)
{
    ar_io_dir *d = a->dir;
    ar_error err{};
    int rc = d->open_file(d, vname, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, out, &err);
    const bool existed = rc == -VRX_EEXIST || ar_vrx_error(rc) == AR_EEXIST;
    if (existed && take_leftover) {
        ar_error_fini(&err);
        rc = d->open_file(d, vname, O_RDWR | O_NOFOLLOW, out, &err);
    }
    if (rc < 0 && !(existed && (!take_leftover || no_file_of_ours(rc)))) {
        ar_error_move(&a->io_error, &err);
        return io_fail(a, rc, "open volume");
    }
    ar_error_fini(&err);
    uint64_t size = 0;
    if (rc == 0 && (rc = (*out)->get_file_size(*out, &size, &a->io_error)) < 0) {
        (*out)->close(*out, nullptr);
        *out = nullptr;
        return io_fail(a, rc, "open volume");
    }
    // A storage that does not honour O_EXCL opens what is there: a file it
    // made is empty.
    if (rc == 0 && !existed && size == 0)
        return 0;
    if (rc < 0 || !take_leftover || !leftover_volume(*out)) {
        if (rc == 0)
            (*out)->close(*out, nullptr);
        *out = nullptr;
        if (!take_leftover)
            return fail(a, AR_EEXIST, "add volume", "volume %u '%s' exists already: left as it is", vol, vname);
        return fail(a, AR_EEXIST, "add volume", "volume %u '%s' exists and is no volume of this archive", vol, vname);
    }
    // A directory that only appends keeps what is there; the volume goes on
    // after it.
    if (size && (*out)->trunc && !(d->flags & AR_IO_DIR_APPEND_ONLY))
        if ((rc = (*out)->trunc(*out, 0, &a->io_error)) < 0) {
            (*out)->close(*out, nullptr);
            *out = nullptr;
            return io_fail(a, rc, "truncate");
        }
    vrx_log(2, "archive %s: volume %u '%s', left by a writer that no commit counts, taken again", a->path.c_str(),
            vol, vname);
    return 0;
}

int reclaim_stale_volumes(archive *a)
{
    // Only a handle on the volume its name opened knows that name's volumes.
    if (a->stale_volumes_done || a->mode == AR_MODE_READONLY || a->locked || !a->have_header || !a->own_file)
        return 0;
    if (int rc = cut_last_volume(a))
        return rc;
    remove_stale_volumes(a);
    a->stale_volumes_done = true;
    return 0;
}

}  // namespace qln

// Archives as files of a directory: which files are archives, what their
// volumes take on the storage, and removing all of them at once.  Only the
// directory's own slots are used, so the same works on every storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "archive_engine.hpp"
#include "blocking.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

// Consecutive volumes whose status cannot be read before the count stops:
// a storage that fails every stat must not keep the walk going forever.
constexpr uint32_t kMaxStatFailures = 64;

bool not_found(int rc)
{
    return rc == -VRX_ENOTFOUND || ar_vrx_error(rc) == AR_ENOTFOUND;
}

// Whether the file is volume 0 of an archive: its first page is an intact
// index or header page (a data volume starts with a segment), and an intact
// header lies at its end or, after a torn tail, before it.  0 no, 1 yes, or
// a read's error.
int is_archive_file(ar_io_dir *dir, const char *name, ar_error *err)
{
    if (!dir->open_file)
        return 0;
    archive scan;
    int rc = scan_open(&scan, dir, name, &scan.io_error);
    if (rc < 0 && !scan.file) {
        // A file that went away or cannot be opened as one is no archive.
        scan_close(&scan);
        return 0;
    }
    if (rc >= 0 && scan.vol_size >= 2ull * kPage) {
        std::vector<uint8_t> first(kPage);
        rc = io_read_pages(&scan, first.data(), 1, 0);
        if (!rc) {
            bool index_page = false;
            for (PageKind k : {kKindHeader, kKindIndex, kKindLeaf, kKindDir})
                index_page = index_page || page_check(first.data(), k);
            HeaderInfo h;
            if (index_page && (rc = find_header(&scan, h)) == 0)
                rc = 1;
        }
    }
    if (rc < 0 && rc != AR_EINCONSISTENT && err && !err->code)
        ar_error_move(err, &scan.io_error);
    if (rc == AR_EINCONSISTENT)
        rc = 0;  // no intact header anywhere
    scan_close(&scan);
    return rc;
}

// From the entry the directory's walk stands on (rc > 0) to the first that
// is an archive: >0 there, 0 at the end, <0 error.
int skip_to_archive(ar_io_dir *dir, ar_io_dirent *entry, int rc, ar_error *err)
{
    for (; rc > 0; rc = dir->find_next(dir, entry, err)) {
        // Only a regular file (or a link, which the open follows and checks)
        // can be an archive: opening a FIFO or a device to look would wait or
        // touch hardware.  A storage that gives no file type leaves it 0.
        const uint32_t type = entry->stat.mode & S_IFMT;
        if ((type && type != S_IFREG && type != S_IFLNK) || !entry->name || !*entry->name)
            continue;
        int is = is_archive_file(dir, entry->name, err);
        if (is != 0)
            return is;
    }
    return rc;
}

// Removes the file (a name the caller allocated) when it is there.
int unlink_if_there(ar_io_dir *dir, char *name, ar_error *err)
{
    ar_error e{};
    int rc = dir->unlink_file(dir, name, &e);
    vrx_free(name);
    if (rc < 0 && not_found(rc))
        rc = 0;
    if (rc < 0)
        ar_error_move(err, &e);
    ar_error_fini(&e);
    return rc;
}

// A segment that the segment page map places in a data volume, as the
// page map and (when found) the segment's record say it: what the file at
// the volume's name must hold there to show that it is this volume.
struct Placed {
    uint64_t page = 0;  // first page, volume bits included
    uint64_t id = 0;
    uint32_t npages = 0;
    std::optional<Segment> rec;
};

// What a removal that must show each counted data volume to be the
// archive's compares them with (see archive_delete).
struct VolumeProof {
    bool wanted = false;
    uint32_t links = 0;  // of volume 0
    std::string unread;  // why the segment map could not be read, "" if it was
    std::vector<std::vector<Placed>> placed;  // by volume: a sample of its segments
};

// A sample of the segments the segment page map places in volume vol: the
// first, the last and some evenly between.  Each run is taken only up to
// its first kRunCap records of the volume, and records only up to the
// lowest key a capped run stopped at, so that the merge of the runs is
// exact where it is taken and its cost stays bounded.  0 or a read's error.
int sample_placed(archive *a, uint32_t vol, std::vector<Placed> &out)
{
    constexpr size_t kRunCap = 4096, kSampled = 8;
    const uint64_t first = uint64_t{vol} << kVolShift, last = first | kLocalPageMask;
    std::map<uint64_t, std::optional<std::pair<uint64_t, uint32_t>>> seen;  // page -> (id, pages); newest run first
    if (a->maps_in_memory) {
        for (const auto &[id, g] : a->st.segs)
            if (g.page >= first && g.page <= last)
                seen.emplace(g.page, std::make_pair(id, g.npages));
    } else {
        uint64_t bound = last, prev = 0;
        size_t in_run = 0;
        bool capped = false;
        int rc = visit_range(a, kTreeSpare, item_key(first), item_key(last),
                             [&](std::string_view k, std::optional<std::string_view> v) {
                                 const uint64_t page = key_id(k);
                                 // Keys rise within a run: one that does not starts the next run.
                                 if (in_run && page <= prev)
                                     in_run = 0, capped = false;
                                 prev = page;
                                 if (capped || ++in_run > kRunCap) {
                                     if (!capped)
                                         bound = std::min(bound, page - 1);
                                     capped = true;
                                     return;
                                 }
                                 std::optional<std::pair<uint64_t, uint32_t>> at;
                                 if (v) {
                                     Reader r(reinterpret_cast<const uint8_t *>(v->data()), v->size());
                                     const uint64_t id = r.u64();
                                     const uint32_t n = r.u32();
                                     if (r.ok())
                                         at.emplace(id, n);
                                 }
                                 seen.try_emplace(page, at);
                             });
        if (rc)
            return rc;
        seen.erase(seen.upper_bound(bound), seen.end());
    }
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint32_t>>> live;
    for (const auto &[page, at] : seen)
        if (at)
            live.emplace_back(page, *at);
    const size_t n = live.size(), take = std::min(n, kSampled);
    for (size_t i = 0; i < take; i++) {
        const auto &[page, at] = live[take > 1 ? i * (n - 1) / (take - 1) : 0];
        Placed p{page, at.first, at.second, std::nullopt};
        int err = 0;
        if (const Segment *g = seg_find(a, p.id, &err); g && g->page == page)
            p.rec = *g;
        if (err)
            return err;
        out.push_back(std::move(p));
    }
    return 0;
}

// Whether file f, found at the name of data volume vol, holds what the
// sample says the archive placed there: each sampled segment's intact
// header page, naming that segment and matching its records.  0 yes, 1 no
// (why says so), or a read's error.
int shows_placed(ar_io_file *f, const std::vector<Placed> &sample, std::string &why, ar_error *err)
{
    std::vector<uint8_t> pg(kPage);
    for (const Placed &p : sample) {
        const uint64_t off = (p.page & kLocalPageMask) * kPage;
        ar_error e{};
        const int got = f->pread(f, pg.data(), kPage, off, &e);
        if (got < 0) {
            ar_error_move(err, &e);
            return got;
        }
        ar_error_fini(&e);
        SegHead sh{};
        std::memcpy(&sh, pg.data() + kPageHdr, sizeof sh);
        const bool same = got == static_cast<int>(kPage) && page_check(pg.data(), kKindData) && sh.id == p.id &&
                          seg_pages(sh.stored) == p.npages &&
                          (!p.rec || (sh.stored == p.rec->stored && sh.raw == p.rec->raw && sh.flags == p.rec->flags));
        if (!same) {
            const std::string seg = "segment " + std::to_string(p.id);
            why = got < static_cast<int>(kPage)
                      ? "it ends before offset " + std::to_string(off) + ", where the archive's segment map places " +
                            seg
                      : "offset " + std::to_string(off) + " holds no " + seg +
                            ", which the archive's segment map places there";
            return 1;
        }
    }
    return 0;
}

// Whether file f, found at the name of a data volume the segment map
// places nothing in, holds no data: empty, or holes only.  Stale segments
// there are nothing the map can show to be the archive's (the unused-extent
// map records no ids or sizes), so a file with data is anyone's.  0 yes,
// 1 no (why says so), or a read's error.
int holds_no_data(ar_io_file *f, std::string &why, ar_error *err)
{
    uint64_t size = 0;
    ar_error e{};
    if (const int rc = f->get_file_size(f, &size, &e); rc < 0) {
        ar_error_move(err, &e);
        return rc;
    }
    ar_error_fini(&e);
    if (size == 0)
        return 0;
    uint64_t start = 0, end = 0;
    const int data = quillon::local_file_next_data(f, 0, &start, &end);
    if (data == 0)
        return 0;
    why = "the archive's segment map places nothing in it, " +
          (data > 0 ? "yet it holds data at offset " + std::to_string(start)
                    : std::string("and its storage cannot tell whether it holds data"));
    return 1;
}

// The volumes of the archive in dir/name, once name is known to hold one:
// an intact header, or a creation that stopped before its first header (a
// volume 0 alone).  The count is the one the archive's newest commit
// records; when that cannot be read (encrypted without its key, or no
// commit loads) it is the data volumes in a row that start as one does.
// Anything else is no archive of ours, and its files are left alone.
// When proof->wanted, the segment map's sample of each data volume is taken
// while the archive is open, or why it cannot be read.
int archive_volumes(ar_io_dir *dir, const char *name, uint32_t *volumes, bool *unfinished, VolumeProof *proof,
                    ar_error *err)
{
    *unfinished = false;
    archive scan;
    int rc = scan_open(&scan, dir, name, &scan.io_error);
    HeaderInfo h;
    if (!rc)
        rc = find_header(&scan, h);
    if (rc == AR_EINCONSISTENT) {
        ar_error no_header{};
        ar_error_move(&no_header, &scan.io_error);
        int urc = unfinished_creation(&scan);
        if (urc > 0) {
            ar_error_fini(&scan.io_error);
            ar_error_move(&scan.io_error, &no_header);
        } else {
            ar_error_fini(&no_header);
            rc = urc;
            *unfinished = urc == 0;
        }
        *volumes = 1;
    } else if (!rc) {
        archive *a = archive_alloc();
        ar_error e{};
        rc = archive_open(a, dir, name, AR_MODE_READONLY, &e);
        if (!rc && !a->locked && !a->newer_damage.seq) {
            *volumes = a->st.volumes;
            if (proof->wanted) {
                proof->placed.resize(*volumes);
                for (uint32_t vol = 1; vol < *volumes && !rc; vol++)
                    rc = sample_placed(a, vol, proof->placed[vol]);
                if (rc)
                    ar_error_move(&scan.io_error, &a->io_error);
            }
        } else if (!rc || commit_damaged(rc)) {
            // The removal takes no key, whatever the caller holds.
            proof->unread = std::string(!rc && a->locked ? "the archive is encrypted and no key reaches the removal"
                                                         : "the archive's newest commit does not load") +
                            ", so its segment map cannot be read";
            // An older commit than the newest may count fewer volumes.
            uint32_t n = !rc && !a->locked ? std::max<uint32_t>(a->st.volumes, 1) : 1;
            rc = 0;
            for (bool more = true; more; n += more) {
                char *vname = vol_add_index(name, n);
                more = starts_with_segment(dir, vname);
                vrx_free(vname);
            }
            *volumes = n;
        } else {
            ar_error_move(&scan.io_error, &e);
        }
        ar_error_fini(&e);
        if (archive_is_opened(a))
            archive_close(a, nullptr);
        archive_free(a);
    }
    if (rc && err && !err->code)
        ar_error_move(err, &scan.io_error);
    scan_close(&scan);
    return rc;
}

// Whether dir/name, open as f, is a mount point, as the local file system
// tells (a bind-mounted file has one link and, mounted from the same file
// system, its folder's device: only the mount's root says it).  The name
// must still lead to f.  A storage that is no local directory has none.
bool is_mount_point(ar_io_dir *dir, const std::string &name, ar_io_file *f)
{
    ar_io_stat st{};
    if (!f->stat || f->stat(f, &st, nullptr) != 0 || !st.file_id || name.empty())
        return false;
    const int dfd = ar_io_local_dir_get_fd(dir, nullptr);
    int at = AT_FDCWD;
    std::string path = name;
    if (name[0] != '/' && dfd >= 0)
        at = dfd;
    else if (name[0] != '/')
        path = std::string(dir->path && *dir->path ? dir->path : ".") + "/" + name;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int r = quillon::run_blocking(dir->owner, [&] {
        struct statx sx {};
        constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
        if (statx(at, path.c_str(), kFlags, STATX_INO, &sx) != 0 ||
            makedev(sx.stx_dev_major, sx.stx_dev_minor) != st.dev || sx.stx_ino != st.file_id)
            return 0;
        if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
            return sx.stx_attributes & STATX_ATTR_MOUNT_ROOT ? 1 : 0;
        // A kernel that cannot say: a mount from another file system
        // shows in the device.
        struct statx fx {};
        return statx(at, folder.c_str(), AT_NO_AUTOMOUNT, STATX_INO, &fx) == 0 &&
                       (fx.stx_dev_major != sx.stx_dev_major || fx.stx_dev_minor != sx.stx_dev_minor)
                   ? 1
                   : 0;
    });
    return r > 0;
}

// Opens dir/name to check it before a removal: 1 opened (*f), 0 not there,
// or -1 when it cannot be removed with the archive (why says so).
int open_to_check(ar_io_dir *dir, const std::string &name, int flags, ar_io_file **f, std::string &why)
{
    ar_error e{};
    int rc = dir->open_file(dir, name.c_str(), flags, f, &e);
    if (rc < 0 && not_found(rc)) {
        ar_error_fini(&e);
        return 0;
    }
    if (rc < 0) {
        // A storage that refuses to open a FIFO or device says so in its
        // own words: its type says it plainly.
        ar_io_stat st{};
        const uint32_t type = rc == -VRX_ELOOP                                              ? S_IFLNK
                              : dir->stat && dir->stat(dir, name.c_str(), 0, &st, nullptr) == 0 ? st.mode & S_IFMT
                                                                                                : 0;
        why = "'" + name + "' " +
              (type && type != S_IFREG ? std::string("is ") + quillon::file_type_words(type)
                                       : std::string("cannot be opened: ") + (e.text ? e.text : ar_strerror(rc)));
        ar_error_fini(&e);
        return -1;
    }
    ar_error_fini(&e);
    ar_io_stat st{};
    const uint32_t type = (*f)->stat && (*f)->stat(*f, &st, nullptr) == 0 ? st.mode & S_IFMT : 0;
    if ((type && type != S_IFREG) || is_mount_point(dir, name, *f)) {
        // A mount point cannot be unlinked: the removal would stop midway.
        why = "'" + name + "' is " + (type && type != S_IFREG ? quillon::file_type_words(type) : "a mount point");
        (*f)->close(*f, nullptr);
        *f = nullptr;
        return -1;
    }
    return 1;
}

// Every file that removing the archive takes, checked before any goes:
// volume 0 (vol0, open) and each counted data volume must be a regular file
// (or gone) and no mount point, and the page-cache file of each volume one
// that mirrors it, as the cache writer makes it.  Where the proof is
// wanted, each data volume must also hold what the archive's segment map
// places in it.  Anything else is someone's own and keeps the archive
// whole: it is named in the error with every other such file.  mounted:
// whether the name given is a mount point.  0, AR_EINVAL, or a read's
// error.
int check_removal(ar_io_dir *dir, const char *name, uint32_t volumes, ar_io_file *vol0, bool mounted,
                  const VolumeProof &proof, ar_error *err)
{
    constexpr size_t kNamedAtMost = 8;
    std::vector<std::string> refused;
    bool unread_refused = false;
    int rc = 0;
    if (mounted)
        refused.push_back("'" + std::string(name) + "' is a mount point");
    for (uint32_t vol = 0; vol < volumes && !rc; vol++) {
        char *vname = vol_add_index(name, vol);
        const std::string volume(vname);
        vrx_free(vname);
        ar_io_file *vf = vol == 0 ? vol0 : nullptr;
        std::string why;
        if (vol > 0 && open_to_check(dir, volume, O_RDONLY, &vf, why) < 0)
            refused.push_back(why + ", not a volume");
        if (vol > 0 && vf && proof.wanted) {
            // Data pages name no archive: what the map places is all that shows one.
            int shown = 1;
            if (proof.unread.empty() && vol < proof.placed.size())
                shown = proof.placed[vol].empty() ? holds_no_data(vf, why, err)
                                                  : shows_placed(vf, proof.placed[vol], why, err);
            unread_refused = unread_refused || (shown > 0 && !proof.unread.empty());
            if (shown > 0)
                refused.push_back("'" + volume + "' is not shown to be volume " + std::to_string(vol) +
                                  " of the archive" + (proof.unread.empty() ? ": " + why : ""));
            rc = shown < 0 ? ar_vrx_error(shown) : 0;
        }
        const std::string cache = volume + ".pcache";
        ar_io_file *cf = nullptr;
        int there = rc ? 0 : open_to_check(dir, cache, O_RDONLY | O_NOFOLLOW, &cf, why);
        if (there < 0) {
            refused.push_back(why + ", not a page cache file");
        } else if (there > 0) {
            ar_error e{};
            // A data volume has no header: no scan of it looks for one.
            int is = archive_mirrors_volume(cf, vol == 0 ? vf : nullptr, &e);
            if (is == 0)
                refused.push_back("'" + cache + "' is no page cache file of '" + volume + "': " +
                                  (e.text ? e.text : ""));
            if (is < 0 && err && !err->code)
                ar_error_move(err, &e);
            rc = is < 0 ? is : 0;
            ar_error_fini(&e);
            cf->close(cf, nullptr);
        }
        if (vf && vf != vol0)
            vf->close(vf, nullptr);
    }
    if (rc || refused.empty())
        return rc;
    std::string named;
    for (size_t i = 0; i < refused.size() && i < kNamedAtMost; i++)
        named += (i ? "; " : "") + refused[i];
    if (refused.size() > kNamedAtMost)
        named += "; and " + std::to_string(refused.size() - kNamedAtMost) + " more";
    // Said once for every volume it keeps.  No name of such an archive can
    // show its data volumes: only one with no other link keeps the count's
    // rule.
    if (unread_refused)
        named += "; " + proof.unread +
                 (proof.links > 1 ? ": the other hard links of '" + std::string(name) +
                                        "' must go first (rm), then it goes by the name left"
                                  : "");
    return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "delete", name, "%s: nothing removed", named.c_str());
}

// Whether name itself is a symbolic link (a storage without links never
// says so).
bool is_symbolic_link(ar_io_dir *dir, const char *name)
{
    ar_io_file *f = nullptr;
    ar_error e{};
    const int rc = dir->open_file(dir, name, O_RDONLY | O_NOFOLLOW, &f, &e);
    ar_error_fini(&e);
    if (rc == 0)
        f->close(f, nullptr);
    return rc == -VRX_ELOOP;
}

}  // namespace

bool qln::starts_with_segment(ar_io_file *f)
{
    std::vector<uint8_t> page(kPage);
    return f->pread(f, page.data(), kPage, 0, nullptr) == static_cast<int>(kPage) &&
           page_check(page.data(), kKindData);
}

bool qln::starts_with_segment(ar_io_dir *dir, const char *name)
{
    ar_io_file *f = nullptr;
    if (dir->open_file(dir, name, 0, &f, nullptr) < 0)
        return false;
    const bool yes = starts_with_segment(f);
    f->close(f, nullptr);
    return yes;
}

extern "C" {

int archive_find_first(ar_io_dir *dir, ar_io_dirent **entry, ar_error *err)
{
    if (!dir || !entry || !dir->find_first || !dir->find_next)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "find_first", dir ? dir->path : nullptr,
                            "the directory cannot be listed");
    *entry = nullptr;
    int rc = dir->find_first(dir, 0, entry, err);
    if (rc < 0)
        return ar_vrx_error(rc);
    rc = rc > 0 && *entry ? skip_to_archive(dir, *entry, rc, err) : 0;
    return rc < 0 ? ar_vrx_error(rc) : rc;
}

int archive_find_next(ar_io_dir *dir, ar_io_dirent *entry, ar_error *err)
{
    if (!dir || !entry || !dir->find_next)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "find_next", dir ? dir->path : nullptr,
                            "no listing to go on with");
    int rc = dir->find_next(dir, entry, err);
    rc = rc > 0 ? skip_to_archive(dir, entry, rc, err) : rc;
    return rc < 0 ? ar_vrx_error(rc) : rc;
}

int archive_io_get_disk_usage(ar_io_dir *dir, const char *name, ar_disk_usage *usage, ar_error *err)
{
    if (usage)
        *usage = ar_disk_usage{};
    if (!dir || !name || !*name || !usage || !dir->stat)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "disk_usage", name, "invalid arguments");
    uint32_t failed_in_row = 0;
    for (uint32_t vol = 0;; vol++) {
        char *vname = vol_add_index(name, vol);
        ar_io_stat st{};
        ar_error e{};
        int rc = dir->stat(dir, vname, 0, &st, &e);
        vrx_free(vname);
        if (rc < 0 && vol == 0) {
            ar_error_move(err, &e);
            return ar_vrx_error(rc);
        }
        // A FIFO or device under the archive's name holds no archive: its
        // size says nothing about one.
        const uint32_t type = st.mode & S_IFMT;
        if (rc == 0 && vol == 0 && type && type != S_IFREG && type != S_IFBLK) {
            ar_error_fini(&e);
            return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "disk_usage", name,
                                "'%s' is not a regular file, so no archive", name);
        }
        if (rc < 0 && not_found(rc)) {
            ar_error_fini(&e);
            break;
        }
        usage->nr_volumes++;
        if (rc < 0) {
            usage->nr_stat_failed++;
            vrx_log(1, "%s: stat of volume %u failed: %d (%s)", name, vol, rc, e.text ? e.text : "");
            ar_error_fini(&e);
            if (++failed_in_row >= kMaxStatFailures)
                break;
            continue;
        }
        failed_in_row = 0;
        usage->total_size += st.size;
        usage->allocated_size += st.size_on_disk;
    }
    return 0;
}

int archive_delete(ar_io_dir *dir, const char *name, ar_error *err)
{
    if (!dir || !name || !*name || !dir->open_file || !dir->unlink_file)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "delete", name, "invalid arguments");
    // A writer holds volume 0 locked for as long as it has the archive
    // open: taking the lock first keeps a live archive whole.
    ar_io_file *f = nullptr;
    int rc = dir->open_file(dir, name, 2, &f, err);
    if (rc < 0)
        return ar_vrx_error(rc);
    // Whatever a storage lets open, only a regular file is removed: the
    // name of a device (or of anything else) is no archive's to take.
    ar_io_stat st{};
    if (f->stat && f->stat(f, &st, nullptr) == 0 && (st.mode & S_IFMT) && (st.mode & S_IFMT) != S_IFREG) {
        f->close(f, nullptr);
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "delete", name,
                            "'%s' is not a regular file: kept", name);
    }
    if (f->lock) {
        rc = f->lock(f, AR_IO_LOCK_EXCLUSIVE, err);
        if (rc < 0 && rc != -VRX_ENOTSUP) {
            f->close(f, nullptr);
            return rc == -VRX_EBUSY ? AR_EBUSY : ar_vrx_error(rc);
        }
    }
    // Volume 0 named through another of its links, or through a mount, may
    // have at its own volume names files that are none of the archive's:
    // each must show that it is.  A name with one link keeps the count's
    // rule, so that an archive whose data volumes cannot all show it (a
    // damaged one) can still be removed.
    const bool symbolic_link = is_symbolic_link(dir, name);
    VolumeProof proof;
    const bool mounted = is_mount_point(dir, name, f);
    proof.wanted = !symbolic_link && (st.nlink > 1 || mounted);
    proof.links = st.nlink;
    uint32_t volumes = 0;
    bool unfinished = false;
    rc = archive_volumes(dir, name, &volumes, &unfinished, &proof, err);
    // A link goes alone: the files at its own volume names are no volumes
    // of the archive behind it, which keeps all of its own.
    if (!rc && symbolic_link) {
        rc = dir->unlink_file(dir, name, err);
        f->close(f, nullptr);
        if (!rc && dir->unlink_commit)
            rc = dir->unlink_commit(dir, err);
        return rc ? ar_vrx_error(rc) : 0;
    }
    // Past the count only what a writer of the archive left there goes,
    // the last first; a file of anyone else's stays, as does every one
    // after it.  Where the volumes must show they are the archive's, none
    // past the count can: they all stay.
    std::vector<std::string> leftovers;
    if (!rc && !proof.wanted)
        leftovers = leftover_volumes(dir, name, volumes);
    if (!rc)
        rc = check_removal(dir, name, volumes, f, mounted, proof, err);
    for (auto it = leftovers.rbegin(); !rc && it != leftovers.rend(); ++it)
        rc = unlink_if_there(dir, vrx_strdup(it->c_str()), err);
    // Data volumes first: a removal cut short leaves an archive that still
    // opens (and says what is missing) rather than orphaned volumes.  The
    // page cache files of the volumes go before volume 0 for the same
    // reason.
    for (uint32_t vol = volumes; !rc && vol-- > 1;)
        rc = unlink_if_there(dir, vol_add_index(name, vol), err);
    for (uint32_t vol = volumes; !rc && vol-- > 0;) {
        char *vname = vol_add_index(name, vol);
        rc = unlink_if_there(dir, vrx_asprintf("%s.pcache", vname), err);
        vrx_free(vname);
    }
    if (!rc)
        rc = dir->unlink_file(dir, name, err);
    f->close(f, nullptr);
    if (!rc && dir->unlink_commit)
        rc = dir->unlink_commit(dir, err);
    return rc ? ar_vrx_error(rc) : unfinished ? 1 : 0;
}

}  // extern "C"

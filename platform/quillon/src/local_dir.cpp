// Local storage directories over the Linux file system.
#include "blocking.hpp"
#include "errors.hpp"
#include "dir_entries.hpp"
#include "local_file.hpp"
#include "dir_listing.hpp"
#include "retention.hpp"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

using quillon::neg_errno;
using quillon::run_blocking;

// Without `at`, names are opened by path, as the caller gave the
// directory; the descriptor then serves only to check the names of files
// written (and to sync the folder of those made) in the folder as it was
// opened, wherever it has moved since.
struct LocalDir {
    // The same number that own holds. Closing it here would pull the descriptor from under files
    // that share own.
    int fd = -1;       // the directory, open for its lifetime
    bool at = false;   // resolve names against fd rather than by path
    std::string path;
    std::shared_ptr<quillon::DirFd> own;     // holds fd, for the files opened through it too
    std::shared_ptr<quillon::Folder> folder;  // where the names without a slash lie
};

// Live local directories, so that ar_io_local_dir_get_fd can tell them from
// any other directory without trusting an unknown private pointer.
std::mutex g_dirs_mu;
// Holds the private pointers from make_local_dir until d_close.
std::unordered_set<const void *> g_dirs;

LocalDir *priv(ar_io_dir *d)
{
    // An unchecked cast: d has to come from make_local_dir.
    return static_cast<LocalDir *>(d->priv);
}

// Where a name of the directory is: (descriptor, relative path) for *at calls.
struct Target {
    int dfd;
    std::string rel;
};

Target target(const LocalDir *p, const char *name)
{
    // With path "/data" and name "a/b", by-path mode gives AT_FDCWD and "/data/a/b", while at mode
    // gives fd and "a/b". An absolute name passes unchanged, and the *at calls then ignore the
    // descriptor.
    if (p->at || name[0] == '/')
        return {p->at ? p->fd : AT_FDCWD, name};
    std::string full = p->path;
    if (full.empty() || full.back() != '/')
        full += '/';
    return {AT_FDCWD, full + name};
}

std::string shown_path(const LocalDir *p, const char *name)
{
    // The readable path for messages, also in at mode, where target returns just the relative
    // name. d_open_dir gives it to the child directory as its path, so by-path lookups there build
    // on it.
    if (name[0] == '/')
        return name;
    std::string full = p->path;
    if (full.empty() || full.back() != '/')
        full += '/';
    return full + name;
}

// The side record of a file's retention: ".NAME.retain" beside it.
Target side_record(const Target &t)
{
    // The dot goes before the last component, not before the whole path: "a/b.db" gives
    // "a/.b.db.retain", and "b.db" gives ".b.db.retain".
    size_t slash = t.rel.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    return {t.dfd, t.rel.substr(0, base) + "." + t.rel.substr(base) + ".retain"};
}

uint64_t retained_until(const Target &t)
{
    // Reads the disk on the calling thread, so call it from inside a run_blocking job; the
    // overload below makes that hop itself.
    Target r = side_record(t);
    return quillon::retention_read(r.dfd, r.rel);
}

// The same from a coroutine: read in the owner's job pool.
uint64_t retained_until(ar_io_dir *d, const Target &t)
{
    uint64_t until = 0;
    (void)run_blocking(d->owner, [&] {
        until = retained_until(t);
        return 0;
    });
    return until;
}

int no_name(ar_io_dir *d, const char *op, ar_error *err)
{
    // Also serves callers whose output pointer is missing, so the message may speak of a name when
    // one was given.
    return quillon::fail(err, VRX_EINVAL, op, d->path, "%s without a name", op);
}

int sys_err(int r, const char *op, const LocalDir *p, const char *name, ar_error *err)
{
    return ar_io_convert_sys_err(r, op, shown_path(p, name).c_str(), err);
}

ar_io_dir *make_local_dir(int fd, std::string path, bool at);

int d_find_first(ar_io_dir *d, uint32_t flags, ar_io_dirent **entry, ar_error *err)
{
    (void)flags;  // every entry is listed, whatever its type
    if (!entry)
        return quillon::fail(err, VRX_EINVAL, "find_first", d->path, "find_first without an entry pointer");
    LocalDir *p = priv(d);
    // Opening "." anew gives the listing its own descriptor and read position, so listings running
    // side by side do not disturb each other or fd.
    Target t = target(p, ".");
    quillon::Listing *l = nullptr;
    int r = quillon::listing_first(
        d->owner, t.dfd, t.rel.c_str(), d->path,
        [](std::string_view file, std::string &shown) {
            shown = file;
            return true;
        },
        &l, err);
    *entry = l ? &l->ent : nullptr;
    return r;
}

int d_find_next(ar_io_dir *d, ar_io_dirent *entry, ar_error *err)
{
    if (!entry)
        return quillon::fail(err, VRX_EINVAL, "find_next", d->path, "find_next without an entry");
    // The same entry object is refilled, so the previous name is gone after this call. At the end
    // or on an error the listing stays allocated until d_find_close.
    return quillon::listing_next(d->owner, quillon::listing_of(entry), d->path, err);
}

void d_find_close(ar_io_dir *d, ar_io_dirent *entry)
{
    (void)d;
    quillon::listing_close(quillon::listing_of(entry));
}

int d_open_dir(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err)
{
    if (!name || !*name || !out)
        return no_name(d, "open_dir", err);
    LocalDir *p = priv(d);
    Target t = target(p, name);
    // errno is turned into a negative result inside the job, because it belongs to the thread that
    // made the call. A result of 0 or more is the descriptor, which make_local_dir takes over.
    int fd = run_blocking(d->owner, [&] {
        int r = openat(t.dfd, t.rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return r < 0 ? neg_errno() : r;
    });
    if (fd < 0)
        return sys_err(fd, "open", p, name, err);
    *out = make_local_dir(fd, shown_path(p, name), p->at);
    return 0;
}

int d_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    if (!name || !*name)
        return no_name(d, "open", err);
    LocalDir *p = priv(d);
    Target t = target(p, name);
    const bool absolute = name[0] == '/';
    // Sharing own keeps the directory's descriptor open for as long as the file needs it, even
    // after d_close.
    quillon::FilePlace place{p->at ? p->own : nullptr, t.rel, absolute ? nullptr : p->own, name, p->folder};
    // A name with a slash lies in another folder than the directory's own: "a/b/c" gives "a/b",
    // and "/c" gives "/", where cutting at the slash would leave an empty path.
    if (const char *slash = std::strrchr(name, '/')) {
        place.folder = std::make_shared<quillon::Folder>();
        place.folder->base = place.held;
        place.folder->path = slash == name ? std::string("/") : std::string(name, slash);
    }
    int r = quillon::open_local_file_at(t.dfd, t.rel.c_str(), flags, 0, shown_path(p, name), out, err, true, &place);
    // Read after a successful open, since *out is needed to carry the limit; this costs a second
    // trip to the job pool.
    if (r == 0)
        quillon::local_file_set_retention(*out, retained_until(d, t));
    return r;
}

int d_rename_file(ar_io_dir *d, const char *from, const char *to, ar_error *err)
{
    if (!from || !*from || !to || !*to)
        return no_name(d, "rename", err);
    LocalDir *p = priv(d);
    Target a = target(p, from), b = target(p, to);
    int r = run_blocking(d->owner, [&] {
        // On Linux an existing destination file is replaced in one step. A failure is reported
        // under the source name.
        return renameat(a.dfd, a.rel.c_str(), b.dfd, b.rel.c_str()) == 0 ? 0 : neg_errno();
    });
    return r < 0 ? sys_err(r, "rename", p, from, err) : 0;
}

int d_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    if (!name || !*name)
        return no_name(d, "unlink", err);
    LocalDir *p = priv(d);
    Target t = target(p, name);
    uint64_t until = 0;
    // The check and the unlink share one job. It returns 1 for a refusal, which cannot be confused
    // with 0 or a negated errno.
    int r = run_blocking(d->owner, [&] {
        until = retained_until(t);
        // The limit itself is already free: with until equal to the current time the file may go,
        // one nanosecond later it may not.
        if (until > quillon::wall_ns())
            return 1;
        // The file goes before its record, so a failed unlink leaves the retention record in
        // place.
        if (unlinkat(t.dfd, t.rel.c_str(), 0) != 0)
            return neg_errno();
        if (until) {
            Target side = side_record(t);
            (void)unlinkat(side.dfd, side.rel.c_str(), 0);  // an expired record goes with its file
        }
        return 0;
    });
    if (r == 1)
        return quillon::retention_refuse(err, "unlink", shown_path(p, name), until);
    return r < 0 ? sys_err(r, "unlink", p, name, err) : 0;
}

// Unlinks become final once the directory itself is on stable storage.
int d_unlink_commit(ar_io_dir *d, ar_error *err)
{
    LocalDir *p = priv(d);
    // Syncs the descriptor opened with the directory, not a fresh lookup of the path, so it
    // reaches the same folder even after that was renamed.
    int r = run_blocking(d->owner, [&] { return quillon::sync_dir_fd(p->fd, d->path); });
    return r < 0 ? ar_io_convert_sys_err(r, "fsync", d->path, err) : 0;
}

int d_stat(ar_io_dir *d, const char *name, uint32_t flags, ar_io_stat *out, ar_error *err)
{
    (void)flags;
    if (!name || !*name || !out)
        return no_name(d, "stat", err);
    LocalDir *p = priv(d);
    Target t = target(p, name);
    struct stat st;
    // Follows a symbolic link and describes its target, unlike the listing, which describes the
    // link.
    int r = run_blocking(d->owner, [&] { return fstatat(t.dfd, t.rel.c_str(), &st, 0) == 0 ? 0 : neg_errno(); });
    if (r < 0)
        return sys_err(r, "stat", p, name, err);
    quillon::fill_stat(out, st);
    quillon::retention_fill(out, retained_until(d, t));
    return 0;
}

int d_mkdir(ar_io_dir *d, const char *name, ar_error *err)
{
    if (!name || !*name)
        return no_name(d, "mkdir", err);
    LocalDir *p = priv(d);
    Target t = target(p, name);
    // Creates one level, with mode 0755 reduced by the umask; an existing name fails with EEXIST.
    int r = run_blocking(d->owner, [&] { return mkdirat(t.dfd, t.rel.c_str(), 0755) == 0 ? 0 : neg_errno(); });
    return r < 0 ? sys_err(r, "mkdir", p, name, err) : 0;
}

// Removes everything below the directory name (relative to dfd), never
// following a symbolic link out of the tree.
int remove_tree(int dfd, const char *name, int depth)
{
    // The top directory is depth 0. Each level keeps a directory stream open while it recurses, so
    // the limit bounds descriptors as well as stack.
    if (depth > 128)
        return -ENAMETOOLONG;
    DIR *dir = nullptr;
    if (int e = quillon::open_dir_stream(dfd, name, O_NOFOLLOW, &dir))
        return e;
    int result = 0;
    while (result == 0) {
        // readdir returns null both at the end and on failure; a cleared errno is what tells them
        // apart.
        errno = 0;
        struct dirent *de = readdir(dir);
        if (!de) {
            result = errno ? neg_errno() : 0;
            break;
        }
        std::string_view n(de->d_name);
        if (n == "." || n == "..")
            continue;
        // Unlinking first saves a stat and removes a symbolic link itself, not what it points to.
        if (unlinkat(dirfd(dir), de->d_name, 0) == 0)
            continue;
        // Linux answers EISDIR for a directory and POSIX allows EPERM. EPERM can also mean a file
        // that may not be removed; opening that as a directory then fails and ends the walk with
        // an error.
        if (errno != EISDIR && errno != EPERM) {
            result = neg_errno();
            break;
        }
        // Descends relative to the open stream, so renaming a parent meanwhile does not lead the
        // walk elsewhere. The child has to be empty before AT_REMOVEDIR can succeed.
        result = remove_tree(dirfd(dir), de->d_name, depth + 1);
        if (result == 0 && unlinkat(dirfd(dir), de->d_name, AT_REMOVEDIR) != 0)
            result = neg_errno();
    }
    closedir(dir);
    return result;
}

int d_rmdir(ar_io_dir *d, const char *name, int recursive, ar_error *err)
{
    if (!name || !*name)
        return no_name(d, "rmdir", err);
    LocalDir *p = priv(d);
    Target t = target(p, name);
    int r = run_blocking(d->owner, [&] {
        if (recursive) {
            // Empties the directory but leaves it standing; the unlinkat below removes it. Without
            // recursive, that call fails on a directory that still has entries.
            if (int e = remove_tree(t.dfd, t.rel.c_str(), 0))
                return e;
        }
        return unlinkat(t.dfd, t.rel.c_str(), AT_REMOVEDIR) == 0 ? 0 : neg_errno();
    });
    return r < 0 ? sys_err(r, "rmdir", p, name, err) : 0;
}

void d_close(ar_io_dir *d)
{
    LocalDir *p = priv(d);
    {
        // Deregistered before the delete: afterwards a new directory could get the same address,
        // and erasing would then drop its entry.
        std::lock_guard lock(g_dirs_mu);
        g_dirs.erase(p);
    }
    delete p;  // the descriptor closes with the last file opened through it
    ar_io_dir_destroy(d);
}

ar_io_dir *make_local_dir(int fd, std::string path, bool at)
{
    // Ownership of fd passes to the shared DirFd here, so callers must not close it after handing
    // it over.
    auto *p = new LocalDir{fd, at, std::move(path), std::make_shared<quillon::DirFd>(fd), nullptr};
    p->folder = std::make_shared<quillon::Folder>();
    p->folder->base = p->own;
    // The folder is named relative to the held descriptor, not by path, so it stays the same one
    // if the directory moves.
    p->folder->path = ".";
    {
        std::lock_guard lock(g_dirs_mu);
        g_dirs.insert(p);
    }
    ar_io_dir *d = ar_io_dir_create(p->path.c_str());
    d->priv = p;
    d->flags = AR_IO_DIR_MULTIVOLUME | AR_IO_DIR_PUNCH_LIMITS;
    d->find_first = d_find_first;
    d->find_next = d_find_next;
    d->find_close = d_find_close;
    d->open_dir = d_open_dir;
    d->open_file = d_open_file;
    d->rename_file = d_rename_file;
    // This pointer doubles as the type mark that is_local_dir_object compares, so a different
    // function here has to be matched there.
    d->unlink_file = d_unlink_file;
    d->unlink_commit = d_unlink_commit;
    d->stat = d_stat;
    d->mkdir = d_mkdir;
    d->rmdir = d_rmdir;
    d->close = d_close;
    return d;
}

int open_local_dir(const char *path, bool at, ar_io_dir **out, ar_error *err)
{
    if (!path || !*path || !out)
        return quillon::fail(err, VRX_EINVAL, "open", path ? path : "", "no directory given");
    // No directory object exists yet to name an owner, so the current thread's pool does the work.
    int fd = run_blocking(__vrx_thread_current(), [&] {
        int r = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return r < 0 ? neg_errno() : r;
    });
    if (fd < 0)
        return ar_io_convert_sys_err(fd, "open", path, err);
    *out = make_local_dir(fd, path, at);
    return 0;
}

}  // namespace

namespace quillon {

bool is_local_dir_object(const ar_io_dir *d)
{
    // Compares a function pointer and leaves priv alone, so it can be asked about directories of
    // other kinds.
    return d && d->unlink_file == d_unlink_file;
}

int local_dir_set_retention(ar_io_dir *d, const char *name, uint64_t until_ns, ar_error *err)
{
    if (!name || !*name)
        return no_name(d, "retention", err);
    // d has to pass is_local_dir_object, since the cast is unchecked. The limit goes into the side
    // record beside the file, where d_unlink_file, d_stat and d_open_file look for it.
    LocalDir *p = priv(d);
    Target side = side_record(target(p, name));
    int r = run_blocking(d->owner, [&] { return retention_write(side.dfd, side.rel, until_ns); });
    return r < 0 ? sys_err(r, "retention", p, name, err) : 0;
}

namespace {

// Advances l to the next entry that map accepts: 1, 0 at the end, -errno.
int listing_advance(Listing *l)
{
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(l->dir);
        if (!de)
            return errno ? neg_errno() : 0;
        std::string_view file(de->d_name);
        if (file == "." || file == "..")
            continue;
        std::string shown;
        if (!l->map(file, shown))
            continue;
        struct stat st;
        // Not following links matters: a dangling link would otherwise give ENOENT and be skipped
        // as if it had just been removed.
        if (fstatat(dirfd(l->dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;  // removed while we list
            return neg_errno();
        }
        l->name = std::move(shown);
        // Points into l->name, so it is set after the move and holds until the next advance or the
        // close. For the same reason a Listing must stay where it was allocated.
        l->ent.name = l->name.data();
        l->ent.unused = l;
        fill_stat(&l->ent.stat, st);
        return 1;
    }
}

}  // namespace

int open_dir_stream(int dfd, const char *path, int flags, DIR **out)
{
    int fd = openat(dfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0)
        return neg_errno();
    *out = fdopendir(fd);
    if (!*out) {
        // Saved before close, which may overwrite errno. Once fdopendir succeeds the stream owns
        // the descriptor, and closedir releases both.
        int e = neg_errno();
        ::close(fd);
        return e;
    }
    return 0;
}

int listing_first(vrx_thread *owner, int dfd, const char *path, std::string_view subject,
                  std::function<bool(std::string_view, std::string &)> map, Listing **out, ar_error *err)
{
    *out = nullptr;
    auto *l = new Listing;
    l->map = std::move(map);
    // Opening and the first read share one job, which saves a trip between threads.
    int r = run_blocking(owner, [&] {
        int e = open_dir_stream(dfd, path, 0, &l->dir);
        return e ? e : listing_advance(l);
    });
    // An empty directory and a failure both free the listing here and leave *out null, so the
    // caller has something to close only when the result is 1.
    if (r <= 0) {
        listing_close(l);
        return r < 0 ? ar_io_convert_sys_err(r, "find_first", std::string(subject).c_str(), err) : 0;
    }
    *out = l;
    return r;
}

int listing_next(vrx_thread *owner, Listing *l, std::string_view subject, ar_error *err)
{
    int r = run_blocking(owner, [&] { return listing_advance(l); });
    // The listing is not freed at the end or on an error; the caller still has to close it.
    return r < 0 ? ar_io_convert_sys_err(r, "find_next", std::string(subject).c_str(), err) : r;
}

void listing_close(Listing *l)
{
    if (!l)
        return;
    // Null when the open failed, which is how listing_first gets here after an error.
    if (l->dir)
        closedir(l->dir);
    delete l;
}

}  // namespace quillon

extern "C" {

int ar_io_open_local_dir(const char *path, const ar_io_local_dir_params *params, ar_io_dir **out, ar_error *err)
{
    (void)params;
    // Names are looked up through the path at each call, so a directory moved away is no longer
    // found under its old name.
    return open_local_dir(path, false, out, err);
}

int ar_io_open_local_dir_dirfd(const char *path, const ar_io_local_dir_params *params, ar_io_dir **out,
                               ar_error *err)
{
    (void)params;
    // Relative names are resolved against the descriptor, so they keep reaching the directory
    // after it is renamed.
    return open_local_dir(path, true, out, err);
}

int ar_io_local_dir_get_fd(ar_io_dir *d, ar_error *err)
{
    if (d) {
        // Held until the descriptor number is read, because d_close needs the same lock before it
        // frees the LocalDir.
        std::lock_guard lock(g_dirs_mu);
        // Compares the address alone; priv is cast and read only once it is known to be ours. The
        // descriptor returned stays with the directory, so the caller must not close it.
        if (g_dirs.count(d->priv))
            return static_cast<LocalDir *>(d->priv)->fd;
    }
    return quillon::fail(err, VRX_ENOTSUP, "get_fd", d && d->path ? d->path : "", "not a local directory");
}

}  // extern "C"

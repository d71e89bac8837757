// Cloud gateway directories and files over a client of the gateway client
// library.  The gateway's namespace is one level deep: the root holds files
// and directories, a directory holds files only.
#include "blocking.hpp"
#include "errors.hpp"
#include "dir_entries.hpp"
#include "local_file.hpp"
#include "dir_listing.hpp"

#include "cirro_client.h"

#include <fcntl.h>
#include <climits>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

using quillon::fail;
using quillon::neg_errno;
using quillon::run_blocking;

// State behind one open gateway directory. File calls go through root_fd with paths relative to
// it, so rel is a path prefix and no descriptor of its own is held. root_fd stays valid only while
// the client reference is kept.
struct CirroDir {
    cirro_client *client;  // own reference
    int root_fd;           // owned by the client
    std::string rel;       // "" for the root, else the directory's name
};

// Valid only for directories built by make_dir; the exported functions check is_cirro before they
// get here.
CirroDir *priv(ar_io_dir *d)
{
    return static_cast<CirroDir *>(d->priv);
}

// Open gateway files: the archive file's own close slot and the client's
// file, so that the file can be handed out and closed with both.
struct OpenFile {
    cirro_file *cf;
    int (*close)(ar_io_file *, ar_error *);
};
// Guards the map, not the files in it: a cf looked up here is used after the lock is dropped, so a
// file must not be closed while another call on it is running.
std::mutex g_files_mu;
std::unordered_map<const ar_io_file *, OpenFile> g_files;

// Turns any non-negative client result into 0, so callers can treat nonzero as failure. An
// unreachable gateway gets its own message.
int connect(cirro_client *client, const char *path, ar_error *err)
{
    int r = cirro_client_connect(client);
    if (r == -VRX_ENETWORK)
        return fail(err, VRX_ENETWORK, "cirro_connect", path, "gateway unreachable");
    if (r < 0)
        return fail(err, -r, "cirro_connect", path, "gateway connection failed");
    return 0;
}

// Undoes open_gateway_file: drops the map entry, runs the saved local close, then closes the
// gateway file. The result is that of the local close.
int c_file_close(ar_io_file *f, ar_error *err)
{
    OpenFile of{};
    {
        // The entry is copied out and erased before the close, because f may be freed there and
        // its address reused by a file opened on another thread. The lock ends with this block, so
        // no close runs under it.
        std::lock_guard<std::mutex> g(g_files_mu);
        auto it = g_files.find(f);
        VRX_BUG_ON(it == g_files.end());
        of = it->second;
        g_files.erase(it);
    }
    int r = of.close(f, err);
    cirro_file_close(of.cf);
    return r;
}

// Looks up the client's file for a slot installed by open_gateway_file. A missing entry means the
// file was already closed or never opened here, which stops the program instead of returning an
// error.
cirro_file *gateway_file(ar_io_file *f)
{
    std::lock_guard<std::mutex> g(g_files_mu);
    auto it = g_files.find(f);
    VRX_BUG_ON(it == g_files.end());
    return it->second.cf;
}

// Data and syncs go through the gateway client, which may fail them or ask
// for a rollback; the rest is served by the local file over the same data.
// transfer(cf) runs on a worker and gives bytes or a negated runtime code.
template <class Transfer>
int through_client(ar_io_file *f, const char *op, uint32_t len, uint64_t off, ar_error *err, Transfer transfer)
{
    // The byte count comes back as an int, so len must fit one, and the end of the range must fit
    // a signed 64-bit offset. With len 4096 the highest accepted off is INT64_MAX - 4096;
    // subtracting on the right keeps off + len from wrapping.
    if (len > INT32_MAX || off > static_cast<uint64_t>(INT64_MAX) - len)
        return fail(err, VRX_EINVAL, op, f->name, "%s of %u bytes at %llu is out of range", op, len,
                    static_cast<unsigned long long>(off));
    cirro_file *cf = gateway_file(f);
    int r = run_blocking(f->owner, [&] { return static_cast<int>(transfer(cf)); });
    return r < 0 ? fail(err, -r, op, f->name, "%s", vrx_strerror(-r)) : r;
}

int c_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    return through_client(f, "pread", len, off, err, [&](cirro_file *cf) { return cirro_file_pread(cf, buf, len, off); });
}

int c_pwrite(ar_io_file *f, uint8_t, const void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    return through_client(f, "pwrite", len, off, err,
                          [&](cirro_file *cf) { return cirro_file_pwrite(cf, buf, len, off); });
}

// Writes the pages one after another at rising offsets, each as its own c_pwrite, so the vector is
// not atomic. An error on a later page is returned in place of the count, although earlier pages
// have been written.
int c_pwritev(ar_io_file *f, uint8_t level, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err)
{
    if (count && !pages)
        return fail(err, VRX_EINVAL, "pwritev", f->name, "pwritev without a page vector");
    int total = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Keeps the running total within an int: with 2147483000 bytes done, 647 are left, and a
        // page of 648 is refused.
        if (pages[i].iov_len > INT32_MAX - static_cast<size_t>(total))
            return fail(err, VRX_EINVAL, "pwritev", f->name, "page vector too long");
        int r = c_pwrite(f, level, pages[i].iov_base, static_cast<uint32_t>(pages[i].iov_len), off + total, err);
        if (r < 0)
            return r;
        total += r;
        // A short write ends the loop, since going on would leave a gap in the file. With pages of
        // 4096 and 4096 and a second write of 1000, the result is 5096.
        if (static_cast<size_t>(r) < pages[i].iov_len)
            break;
    }
    return total;
}

// Goes to the gateway client, not the local file's sync, so that an error the client holds for
// this file reaches the caller. The mode argument is ignored.
int c_sync(ar_io_file *f, int, ar_error *err)
{
    cirro_file *cf = gateway_file(f);
    int r = run_blocking(f->owner, [&] { return cirro_file_sync(cf); });
    return r < 0 ? fail(err, -r, "sync", f->name, "%s", vrx_strerror(-r)) : 0;
}

// Opens the gateway file at path (validated) as an archive-library file.
int open_gateway_file(cirro_client *client, const std::string &path, int flags, ar_io_file **out, ar_error *err)
{
    cirro_file *cf = nullptr;
    int r = cirro_file_open(client, path.c_str(), flags, &cf);
    if (r < 0)
        return fail(err, -r, "open", path, "%s", vrx_strerror(-r));
    // The local file gets a descriptor of its own, since it and cf are closed separately in
    // c_file_close.
    int fd = fcntl(cirro_file_fd(cf), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Read errno before cirro_file_close, which may overwrite it.
        r = neg_errno();
        cirro_file_close(cf);
        return ar_io_convert_sys_err(r, "open", path.c_str(), err);
    }
    ar_io_file *f = quillon::local_file_from_fd(fd, flags & ~O_DIRECT, path);
    {
        std::lock_guard<std::mutex> g(g_files_mu);
        // Must save f->close before the next step replaces it. Otherwise c_file_close would call
        // itself and stop at the entry it had just erased.
        g_files[f] = OpenFile{cf, f->close};
    }
    f->close = c_file_close;
    f->pread = c_pread;
    f->sync = c_sync;
    // A local file without pwrite keeps the empty slot; slots not replaced here stay those of the
    // local file.
    if (f->pwrite) {
        f->pwrite = c_pwrite;
        f->pwritev = c_pwritev;
    }
    *out = f;
    return 0;
}

// Path relative to root_fd: "a" in the root stays "a", and in directory "logs" becomes "logs/a".
std::string name_path(ar_io_dir *d, const char *name)
{
    const std::string &rel = priv(d)->rel;
    return rel.empty() ? std::string(name) : rel + "/" + name;
}

// Every slot that takes a name calls this before using it. The null test comes first because
// name_path builds a string from the name; the plain-name test keeps out slashes, "." and "..", so
// a name can't leave d. The client then judges the whole path, directory included.
int check_name(ar_io_dir *d, const char *op, const char *name, ar_error *err)
{
    if (!name || !quillon::is_plain_name(name) || !cirro_file_path_is_valid(priv(d)->client, name_path(d, name).c_str()))
        return fail(err, VRX_EINVAL, op, name ? name : "", "invalid gateway name \"%s\"", name ? name : "");
    return 0;
}

int sys_err(int r, const char *op, ar_io_dir *d, const char *name, ar_error *err)
{
    return ar_io_convert_sys_err(r, op, name_path(d, name).c_str(), err);
}

// Declared early because c_open_dir builds its child with it, while make_dir itself needs the
// address of c_open_dir.
ar_io_dir *make_dir(cirro_client *client, int root_fd, std::string rel, const char *path);

// The root's empty rel becomes ".", as an empty path opens nothing. The pointer is into rel and
// lives as long as the directory.
const char *list_path(ar_io_dir *d)
{
    return priv(d)->rel.empty() ? "." : priv(d)->rel.c_str();
}

// The entry handed out is a member of the Listing, and listing_of finds the way back from it. So
// c_find_next and c_find_close must get this very pointer, not a copy of the entry. It is null
// when no listing came back.
int c_find_first(ar_io_dir *d, uint32_t, ar_io_dirent **entry, ar_error *err)
{
    if (!entry)
        return fail(err, VRX_EINVAL, "find_first", d->path, "find_first without an entry pointer");
    quillon::Listing *l = nullptr;
    int r = quillon::listing_first(
        d->owner, priv(d)->root_fd, list_path(d), d->path,
        [](std::string_view file, std::string &shown) {
            shown = file;
            return true;
        },
        &l, err);
    *entry = l ? &l->ent : nullptr;
    return r;
}

int c_find_next(ar_io_dir *d, ar_io_dirent *entry, ar_error *err)
{
    if (!entry)
        return fail(err, VRX_EINVAL, "find_next", d->path, "find_next without an entry");
    return quillon::listing_next(d->owner, quillon::listing_of(entry), d->path, err);
}

void c_find_close(ar_io_dir *, ar_io_dirent *entry)
{
    quillon::listing_close(quillon::listing_of(entry));
}

// Only the root can open directories. The child takes its own client reference in make_dir, so it
// may outlive the parent.
int c_open_dir(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err)
{
    if (!priv(d)->rel.empty())
        return fail(err, VRX_EINVAL, "open_dir", name ? name : "", "gateway directories are one level deep");
    if (int r = check_name(d, "open_dir", name, err))
        return r;
    struct stat st;
    int fd = priv(d)->root_fd;
    // errno belongs to a thread, so it is read inside the lambda, on the worker that made the
    // call. A symbolic link is not followed and ends as ENOTDIR.
    int r = run_blocking(d->owner, [&] {
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return neg_errno();
        return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
    });
    if (r < 0)
        return sys_err(r, "open_dir", d, name, err);
    // Display path only; file calls use rel. Parent "gw" and name "logs" give "gw/logs", and a
    // parent ending in "/" gets no second slash.
    std::string path = std::string(d->path);
    if (path.empty() || path.back() != '/')
        path += '/';
    *out = make_dir(priv(d)->client, fd, name, (path + name).c_str());
    return 0;
}

int c_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    if (int r = check_name(d, "open", name, err))
        return r;
    return open_gateway_file(priv(d)->client, name_path(d, name), flags, out, err);
}

// Both names are resolved in d, so a file can't move between directories this way. renameat
// replaces an existing target, and an error is reported under the old name.
int c_rename_file(ar_io_dir *d, const char *from, const char *to, ar_error *err)
{
    if (int r = check_name(d, "rename", from, err))
        return r;
    if (int r = check_name(d, "rename", to, err))
        return r;
    std::string a = name_path(d, from), b = name_path(d, to);
    int fd = priv(d)->root_fd;
    int r = run_blocking(d->owner, [&] { return renameat(fd, a.c_str(), fd, b.c_str()) == 0 ? 0 : neg_errno(); });
    return r < 0 ? sys_err(r, "rename", d, from, err) : 0;
}

int c_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    if (int r = check_name(d, "unlink", name, err))
        return r;
    std::string p = name_path(d, name);
    int fd = priv(d)->root_fd;
    int r = run_blocking(d->owner, [&] { return unlinkat(fd, p.c_str(), 0) == 0 ? 0 : neg_errno(); });
    return r < 0 ? sys_err(r, "unlink", d, name, err) : 0;
}

int c_stat(ar_io_dir *d, const char *name, uint32_t, ar_io_stat *out, ar_error *err)
{
    if (int r = check_name(d, "stat", name, err))
        return r;
    if (!out)
        return fail(err, VRX_EINVAL, "stat", name, "stat without a result record");
    std::string p = name_path(d, name);
    int fd = priv(d)->root_fd;
    struct stat st;
    int r = run_blocking(d->owner, [&] { return fstatat(fd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : neg_errno(); });
    if (r < 0)
        return sys_err(r, "stat", d, name, err);
    quillon::fill_stat(out, st);
    return 0;
}

// With rel known to be empty, the bare name is already the path relative to root_fd.
int c_mkdir(ar_io_dir *d, const char *name, ar_error *err)
{
    if (!priv(d)->rel.empty())
        return fail(err, VRX_EINVAL, "mkdir", name ? name : "", "gateway directories are one level deep");
    if (int r = check_name(d, "mkdir", name, err))
        return r;
    int fd = priv(d)->root_fd;
    int r = run_blocking(d->owner, [&] { return mkdirat(fd, name, 0755) == 0 ? 0 : neg_errno(); });
    return r < 0 ? sys_err(r, "mkdir", d, name, err) : 0;
}

// Without recursive, a directory that still holds files fails with the system's error. With it,
// the files are unlinked first; one level is enough, as directories hold only files.
int c_rmdir(ar_io_dir *d, const char *name, int recursive, ar_error *err)
{
    if (!priv(d)->rel.empty())
        return fail(err, VRX_EINVAL, "rmdir", name ? name : "", "gateway directories are one level deep");
    if (int r = check_name(d, "rmdir", name, err))
        return r;
    int fd = priv(d)->root_fd;
    int r = run_blocking(d->owner, [&] {
        if (recursive) {
            DIR *dir = nullptr;
            if (int e = quillon::open_dir_stream(fd, name, 0, &dir))
                return e;
            // This descriptor belongs to the stream and is closed by closedir, so it must not be
            // closed separately.
            int dfd = dirfd(dir);
            int result = 0;
            while (struct dirent *de = readdir(dir)) {
                std::string_view n(de->d_name);
                if (n == "." || n == "..")
                    continue;
                // A file that vanished since readdir is as good as removed. Another error stops
                // the loop, and its code is kept before closedir can change errno.
                if (unlinkat(dfd, de->d_name, 0) != 0 && errno != ENOENT) {
                    result = neg_errno();
                    break;
                }
            }
            closedir(dir);
            if (result)
                return result;
        }
        return unlinkat(fd, name, AT_REMOVEDIR) == 0 ? 0 : neg_errno();
    });
    return r < 0 ? sys_err(r, "rmdir", d, name, err) : 0;
}

// Runs when ar_io_dir_put drops the last reference. The client is released through priv, so that
// goes first; ar_io_dir_destroy frees only the path and d, so priv must be deleted here.
void c_close(ar_io_dir *d)
{
    cirro_client_put(priv(d)->client);
    delete priv(d);
    ar_io_dir_destroy(d);
}

// Takes a client reference of its own, leaving the caller's untouched. The path is copied by
// ar_io_dir_create, so a temporary string will do.
ar_io_dir *make_dir(cirro_client *client, int root_fd, std::string rel, const char *path)
{
    ar_io_dir *d = ar_io_dir_create(path);
    d->priv = new CirroDir{cirro_client_get(client), root_fd, std::move(rel)};
    d->flags = AR_IO_DIR_MULTIVOLUME;
    d->find_first = c_find_first;
    d->find_next = c_find_next;
    d->find_close = c_find_close;
    d->open_dir = c_open_dir;
    d->open_file = c_open_file;
    d->rename_file = c_rename_file;
    d->unlink_file = c_unlink_file;
    d->stat = c_stat;
    d->mkdir = c_mkdir;
    d->rmdir = c_rmdir;
    d->close = c_close;
    return d;
}

// The close slot serves as the type tag: c_close is local to this file and set only by make_dir,
// so a match proves that priv is a CirroDir.
bool is_cirro(const ar_io_dir *d)
{
    return d && d->close == c_close;
}

}  // namespace

extern "C" {

// Checks the path before connecting, so a bad one costs no gateway traffic. The caller keeps its
// client reference whether this succeeds or fails.
int ar_io_open_cirro_dir_cl(cirro_client *client, const char *path, ar_io_dir **out, ar_error *err)
{
    if (!client || !out || !path || !cirro_dir_path_is_valid(client, path))
        return fail(err, VRX_EINVAL, "cirro_open", path ? path : "", "invalid gateway directory path");
    if (int r = connect(client, path, err))
        return r;
    int root_fd = cirro_client_root_fd(client);
    // "/logs" and "logs" both give "logs", and "/" gives "", the root, which needs no existence
    // check.
    std::string rel(path[0] == '/' ? path + 1 : path);
    if (!rel.empty()) {
        struct stat st;
        // No directory object exists yet to supply an owner, so the current thread is used.
        int r = run_blocking(__vrx_thread_current(), [&] {
            if (fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return neg_errno();
            return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
        });
        if (r < 0)
            return ar_io_convert_sys_err(r, "cirro_open", path, err);
    }
    *out = make_dir(client, root_fd, std::move(rel), path);
    return 0;
}

int ar_io_open_cirro_file_cl(cirro_client *client, const char *path, int flags, ar_io_file **out, ar_error *err)
{
    if (!client || !out || !path || !cirro_file_path_is_valid(client, path))
        return fail(err, VRX_EINVAL, "cirro_open", path ? path : "", "invalid gateway file path");
    if (int r = connect(client, path, err))
        return r;
    return open_gateway_file(client, path[0] == '/' ? path + 1 : path, flags, out, err);
}

// local_used comes from allocated blocks, not the length: a 10485760-byte file with 8 blocks
// present reports size 10485760 and local_used 4096.
int ar_io_cirro_get_file_stat(ar_io_dir *d, const char *name, ar_io_cirro_file_stat *out, ar_error *err)
{
    if (!is_cirro(d))
        return fail(err, VRX_ENOTSUP, "cirro_stat", name ? name : "", "not a gateway directory");
    ar_io_stat st{};
    if (int r = c_stat(d, name, 0, &st, err))
        return r;
    *out = ar_io_cirro_file_stat{};
    out->size = st.size;
    out->mtime_ns = st.mtime_ns;
    out->local_used = st.size_on_disk;
    return 0;
}

// The client is lent without a new reference: take one with cirro_client_get to use it after the
// directory is closed.
cirro_client *ar_io_cirro_get_dir_client(ar_io_dir *d, ar_error *err)
{
    if (!is_cirro(d)) {
        fail(err, VRX_ENOTSUP, "cirro_client", d ? d->path : "", "not a gateway directory");
        return nullptr;
    }
    return priv(d)->client;
}

// Unlike gateway_file, answers null for a file that isn't a gateway file. The result is still
// owned by f and dies in c_file_close.
cirro_file *ar_io_file_cirro_get_file(ar_io_file *f)
{
    if (!f)
        return nullptr;
    std::lock_guard<std::mutex> g(g_files_mu);
    auto it = g_files.find(f);
    return it == g_files.end() ? nullptr : it->second.cf;
}

}  // extern "C"

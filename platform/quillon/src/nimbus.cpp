// Object-storage directories.  No object storage is reachable from here: a
// storage is served from a local directory (parameter root=PATH) that holds
// one file per object.  The namespace is flat: an object's key is the
// directory path and the name joined by "/", stored as one file name with
// "%" and "/" escaped.
#include "blocking.hpp"
#include "errors.hpp"
#include "dir_entries.hpp"
#include "local_file.hpp"
#include "dir_listing.hpp"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "retention.hpp"

namespace {

using quillon::fail;
using quillon::neg_errno;
using quillon::run_blocking;

// ar_io_open_nimbus_dir reads the options, opens the root folder and has make_nimbus_dir build an
// ar_io_dir whose slots are the n_ functions here. A directory object is just a key prefix plus a
// share in one Root, so sub-directories need no descriptor of their own and the root stays open
// until the last of them is closed. Calls that take a name pass it through object_file, which
// checks it, joins it to the prefix and escapes it, before any system call is made relative to the
// root's descriptor. Listing and rmdir go the other way: they read the whole root, decode each
// file name and keep the keys under their prefix.
constexpr uint32_t kNimbusFlags = AR_IO_DIR_MULTIVOLUME | 0x882u;

// Types count from 1, so type 2 reads names[1], "S3"; 0 and anything above 5 give "unknown"
// instead of an index outside the table.
const char *type_name(uint32_t type)
{
    static const char *const names[] = {"Azure", "S3", "Swift", "OneDrive", "Google"};
    return type >= 1 && type <= 5 ? names[type - 1] : "unknown";
}

// Held by shared_ptr in a directory and in those opened below it; the descriptor is closed when
// the last NimbusDir that holds it is deleted.
struct Root {
    int fd = -1;
    std::string path;
    ~Root()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct NimbusDir {
    std::shared_ptr<Root> root;
    std::string prefix;  // key prefix: "" or "a/b/"
};

// Directories built by make_nimbus_dir and not yet closed by n_close, those from open_dir
// included.
std::atomic<int64_t> g_open_dirs;

NimbusDir *priv(ar_io_dir *d)
{
    return static_cast<NimbusDir *>(d->priv);
}

// "%" has to be escaped along with "/" to keep the mapping reversible: key "a/b" becomes "a%2Fb",
// while a key that really reads "a%2Fb" becomes "a%252Fb".
std::string encode(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

// False for file names this backend did not write.
bool decode(std::string_view file, std::string &key)
{
    key.clear();
    for (size_t i = 0; i < file.size(); i++) {
        if (file[i] != '%') {
            key += file[i];
            continue;
        }
        // substr stops at the end of the name, so a cut-off escape such as a trailing "%2" matches
        // neither form and is refused. A side record's "%RT" is refused here too, which keeps
        // these records out of listings and out of rmdir.
        std::string_view esc = file.substr(i, 3);
        if (esc == "%25")
            key += '%';
        else if (esc == "%2F")
            key += '/';
        else
            return false;
        // Two here and one from the loop step over the three bytes of the escape.
        i += 2;
    }
    return true;
}

// Key prefix of a directory path: components joined by "/", empty ones
// dropped, ending in "/" unless empty.
std::string prefix_of(std::string_view path)
{
    // "/a//b/" gives "a/b/". The closing "/" makes later prefix tests stop at a component's end,
    // so "a/" does not match the key "ab/c".
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        // Without this, j + 1 would wrap from npos to 0 and the loop would start over for ever.
        if (j == std::string_view::npos)
            j = path.size();
        if (j > i) {
            out.append(path.substr(i, j - i));
            out += '/';
        }
        i = j + 1;
    }
    return out;
}

// File name (in the root) of the object name in the directory, or a
// negated runtime code with err filled.  Names come from the archive and
// from listings: one plain component only.
int object_file(ar_io_dir *d, const char *op, const char *name, std::string &file, ar_error *err)
{
    if (!name || !quillon::is_plain_name(name))
        return fail(err, VRX_EINVAL, op, name ? name : "", "invalid object name \"%s\"", name ? name : "");
    // The limit applies to the escaped name, in which each "/" or "%" takes three bytes: prefix
    // "vol/" and name "a.1" make "vol%2Fa.1", 9 bytes for a key of 7.
    file = encode(priv(d)->prefix + name);
    if (file.size() > NAME_MAX)
        return fail(err, VRX_ENAMETOOLONG, op, name, "object key of %zu bytes is too long", file.size());
    return 0;
}

// The side record of an object's retention, in the root: no object file is
// named so, as keys only escape to "%25" and "%2F".
std::string side_record(const std::string &file)
{
    return "%RT" + file;
}

// Reads the side record on a worker, as this blocks. 0 stands for no retention, so callers can
// compare the result with the clock without a separate test.
uint64_t retained_until(ar_io_dir *d, const std::string &file)
{
    uint64_t until = 0;
    int fd = priv(d)->root->fd;
    (void)run_blocking(d->owner, [&] {
        until = quillon::retention_read(fd, side_record(file));
        return 0;
    });
    return until;
}

// Turns a negated errno into a runtime code with err filled. Messages show the plain key, not the
// escaped file name.
int sys_err(int r, const char *op, ar_io_dir *d, const char *name, ar_error *err)
{
    std::string key = priv(d)->prefix + (name ? name : "");
    return ar_io_convert_sys_err(r, op, key.c_str(), err);
}

ar_io_dir *make_nimbus_dir(std::shared_ptr<Root> root, std::string_view path);

int n_find_first(ar_io_dir *d, uint32_t flags, ar_io_dirent **entry, ar_error *err)
{
    (void)flags;
    if (!entry)
        return fail(err, VRX_EINVAL, "find_first", d->path, "find_first without an entry pointer");
    NimbusDir *p = priv(d);
    std::string prefix = p->prefix;
    quillon::Listing *l = nullptr;
    // The filter takes its own copy of the prefix, so it does not depend on the directory's
    // private state. It runs on each file name of the root and strips the prefix from the keys it
    // keeps.
    int r = quillon::listing_first(
        d->owner, p->root->fd, ".", d->path,
        [prefix](std::string_view file, std::string &shown) {
            std::string key;
            if (!decode(file, key) || key.compare(0, prefix.size(), prefix) != 0)
                return false;
            // With prefix "a/", the file "a%2Fb" is shown as "b". "a%2Fb%2Fc" leaves "b/c", more
            // than one component, and is dropped: objects further down are not listed, nor are the
            // directories they imply.
            shown = key.substr(prefix.size());
            return quillon::is_plain_name(shown);
        },
        &l, err);
    *entry = l ? &l->ent : nullptr;
    return r;
}

int n_find_next(ar_io_dir *d, ar_io_dirent *entry, ar_error *err)
{
    if (!entry)
        return fail(err, VRX_EINVAL, "find_next", d->path, "find_next without an entry");
    // The entry handed out is the ent member of a Listing, and listing_of leads back from it to
    // the whole. Only entries from find_first may therefore be passed here or to find_close.
    return quillon::listing_next(d->owner, quillon::listing_of(entry), d->path, err);
}

void n_find_close(ar_io_dir *d, ar_io_dirent *entry)
{
    (void)d;
    quillon::listing_close(quillon::listing_of(entry));
}

// Nothing is looked up in the root: any valid name opens, and one without objects simply lists as
// empty. An empty parent path gives "/name", whose leading empty component prefix_of drops.
int n_open_dir(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err)
{
    std::string file;
    if (int r = object_file(d, "open_dir", name, file, err))
        return r;
    if (!out)
        return fail(err, VRX_EINVAL, "open_dir", name, "open_dir without a result pointer");
    *out = make_nimbus_dir(priv(d)->root, std::string(d->path) + "/" + name);
    return 0;
}

int n_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    std::string file;
    if (int r = object_file(d, "open", name, file, err))
        return r;
    // O_DIRECT is masked out, so objects are read and written through the page cache whatever the
    // caller asked for. The full key, unescaped, is the name shown in messages.
    int r = quillon::open_local_file_at(priv(d)->root->fd, file.c_str(), flags & ~O_DIRECT, 0,
                                        priv(d)->prefix + name, out, err);
    if (r == 0) {
        (*out)->punch_holes = nullptr;  // objects cannot be punched
        // The open file keeps this time itself; a side record written later through
        // nimbus_dir_set_retention does not change it.
        quillon::local_file_set_retention(*out, retained_until(d, file));
    }
    return r;
}

int n_rename_file(ar_io_dir *d, const char *from, const char *to, ar_error *err)
{
    // Both names are checked and escaped before the system call, so a bad target fails with
    // nothing changed.
    std::string a, b;
    if (int r = object_file(d, "rename", from, a, err))
        return r;
    if (int r = object_file(d, "rename", to, b, err))
        return r;
    int fd = priv(d)->root->fd;
    int r = run_blocking(d->owner, [&] { return renameat(fd, a.c_str(), fd, b.c_str()) == 0 ? 0 : neg_errno(); });
    return r < 0 ? sys_err(r, "rename", d, from, err) : 0;
}

int n_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    std::string file;
    if (int r = object_file(d, "unlink", name, file, err))
        return r;
    int fd = priv(d)->root->fd;
    // Without a record this is 0 and the test below lets the unlink through. A time equal to the
    // present counts as expired.
    uint64_t until = retained_until(d, file);
    if (until > quillon::wall_ns())
        return quillon::retention_refuse(err, "unlink", priv(d)->prefix + name, until);
    int r = run_blocking(d->owner, [&] {
        if (unlinkat(fd, file.c_str(), 0) != 0)
            return neg_errno();
        // The record goes only after the object did; left behind, it would pass its old time on to
        // a later object of the same name. A failure here is ignored, as the object is already
        // gone.
        if (until)
            (void)unlinkat(fd, side_record(file).c_str(), 0);  // an expired record goes with its object
        return 0;
    });
    return r < 0 ? sys_err(r, "unlink", d, name, err) : 0;
}

int n_stat(ar_io_dir *d, const char *name, uint32_t flags, ar_io_stat *out, ar_error *err)
{
    (void)flags;
    std::string file;
    if (int r = object_file(d, "stat", name, file, err))
        return r;
    if (!out)
        return fail(err, VRX_EINVAL, "stat", name, "stat without a result record");
    struct stat st;
    int fd = priv(d)->root->fd;
    int r = run_blocking(d->owner, [&] {
        if (fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return neg_errno();
        // Only regular files are objects: a folder or a link in the root, which is not followed,
        // is reported as missing.
        return S_ISREG(st.st_mode) ? 0 : -ENOENT;
    });
    if (r < 0)
        return sys_err(r, "stat", d, name, err);
    quillon::fill_stat(out, st);
    // This comes after fill_stat because it adds its time and flag to the record already filled.
    quillon::retention_fill(out, retained_until(d, file));
    return 0;
}

// Directories do not exist in a flat namespace: making one only checks the
// name.
int n_mkdir(ar_io_dir *d, const char *name, ar_error *err)
{
    std::string file;
    return object_file(d, "mkdir", name, file, err);
}

// Removes (recursive) or counts the objects under the name's prefix.
int n_rmdir(ar_io_dir *d, const char *name, int recursive, ar_error *err)
{
    std::string file;
    if (int r = object_file(d, "rmdir", name, file, err))
        return r;
    // The closing "/" limits the match to what lies below the name: removing "a" touches "a/b" but
    // neither the object "a" nor "ab".
    std::string sub = priv(d)->prefix + name + "/";
    int fd = priv(d)->root->fd;
    int r = run_blocking(d->owner, [&] {
        DIR *dir = nullptr;
        if (int e = quillon::open_dir_stream(fd, ".", 0, &dir))
            return e;
        int result = 0;
        std::string key;
        for (;;) {
            // readdir returns null both at the end and on an error; only errno, cleared
            // beforehand, tells them apart.
            errno = 0;
            struct dirent *de = readdir(dir);
            if (!de) {
                result = errno ? neg_errno() : 0;
                break;
            }
            // Skips foreign names and side records, keys outside the prefix, and a key equal to
            // the prefix itself, which names nothing below it.
            if (!decode(de->d_name, key) || key.compare(0, sub.size(), sub) != 0 || key.size() == sub.size())
                continue;
            // One object is enough to refuse. When none matches, the call succeeds, even for a
            // directory that was never made.
            if (!recursive) {
                result = -ENOTEMPTY;
                break;
            }
            // ENOENT means that someone else removed the object meanwhile, which is the result
            // wanted. Any other error ends the loop, and the objects removed so far stay removed.
            if (unlinkat(fd, de->d_name, 0) != 0 && errno != ENOENT) {
                result = neg_errno();
                break;
            }
        }
        closedir(dir);
        return result;
    });
    return r < 0 ? sys_err(r, "rmdir", d, name, err) : 0;
}

void n_close(ar_io_dir *d)
{
    // This drops the directory's share in the root, closing the descriptor if it was the last. It
    // must come before ar_io_dir_destroy, as priv is read from d.
    delete priv(d);
    g_open_dirs--;
    ar_io_dir_destroy(d);
}

// Takes over the caller's share in the root. The slots set here must match what n_close undoes:
// the private state and the open count.
ar_io_dir *make_nimbus_dir(std::shared_ptr<Root> root, std::string_view path)
{
    auto *p = new NimbusDir{std::move(root), prefix_of(path)};
    ar_io_dir *d = ar_io_dir_create(std::string(path).c_str());
    d->priv = p;
    d->flags = kNimbusFlags;
    d->find_first = n_find_first;
    d->find_next = n_find_next;
    d->find_close = n_find_close;
    d->open_dir = n_open_dir;
    d->open_file = n_open_file;
    d->rename_file = n_rename_file;
    d->unlink_file = n_unlink_file;
    d->stat = n_stat;
    d->mkdir = n_mkdir;
    d->rmdir = n_rmdir;
    d->close = n_close;
    g_open_dirs++;
    return d;
}

void print_help(uint32_t type)
{
    vrx_log(VRX_LOG_USER_OUT,
            "Object storage options (%s), given as key=value:\n"
            "  root=PATH   local directory that holds the objects, one file per object (required);\n"
            "              real object storages are not reached by this library\n"
            "  help        print this list",
            type_name(type));
}

}  // namespace

namespace quillon {

// Recognises a directory by its unlink slot, since n_unlink_file is local to this file. If
// something replaces that slot, the directory no longer counts as one of these.
bool is_nimbus_dir_object(const ar_io_dir *d)
{
    return d && d->unlink_file == n_unlink_file;
}

// d must have passed is_nimbus_dir_object, as its priv is read as a NimbusDir. The record's name
// is built just as retained_until builds it, which is how the other calls find it.
int nimbus_dir_set_retention(ar_io_dir *d, const char *name, uint64_t until_ns, ar_error *err)
{
    std::string file;
    if (int r = object_file(d, "retention", name, file, err))
        return r;
    int fd = priv(d)->root->fd;
    int r = run_blocking(d->owner, [&] { return retention_write(fd, side_record(file), until_ns); });
    return r < 0 ? sys_err(r, "retention", d, name, err) : 0;
}

}  // namespace quillon

extern "C" {

int ar_io_open_nimbus_dir(uint32_t type, const ar_io_nimbus_param *params, uint32_t count, const char *path,
                          ar_io_dir **out, ar_error *err)
{
    const char *origin = "nimbus_open";
    if (type < 1 || type > 5)
        return fail(err, VRX_EINVAL, origin, path ? path : "", "unknown object storage type %u", type);
    if (!out || (count && !params))
        return fail(err, VRX_EINVAL, origin, path ? path : "", "no parameters given");
    const char *root_path = nullptr;
    // Options are judged in order and the first bad one ends the call, so "help" after an unknown
    // option prints nothing. A null key reads as "" and is unknown too.
    for (uint32_t i = 0; i < count; i++) {
        std::string_view key(params[i].key ? params[i].key : "");
        if (key == "help") {
            print_help(type);
            // Asking for help is reported as an error so that the caller does not go on with a
            // directory that was never opened.
            return fail(err, VRX_EINVAL, origin, "help", "option list printed");
        }
        if (key == "root") {
            if (root_path)
                return fail(err, VRX_EINVAL, origin, "root", "option \"root\" given twice");
            // A null value becomes "", so a second "root" is still noticed; the empty path itself
            // is refused after the loop.
            root_path = params[i].value ? params[i].value : "";
            continue;
        }
        return fail(err, VRX_EINVAL, origin, key,
                    "unknown %s option \"%.*s\" (the option \"help\" lists them)", type_name(type),
                    static_cast<int>(key.size()), key.data());
    }
    if (!root_path || !*root_path)
        return fail(err, VRX_EINVAL, origin, path ? path : "",
                    "option root=PATH is required (the option \"help\" lists them)");
    // No directory exists yet to name an owner, so the calling thread's record serves. O_DIRECTORY
    // makes a root that is no folder fail here rather than at the first object.
    int fd = run_blocking(__vrx_thread_current(), [&] {
        int r = open(root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return r < 0 ? neg_errno() : r;
    });
    if (fd < 0)
        return ar_io_convert_sys_err(fd, "open", root_path, err);
    auto root = std::make_shared<Root>();
    root->fd = fd;
    root->path = root_path;
    *out = make_nimbus_dir(std::move(root), path ? path : "");
    return 0;
}

void ar_io_nimbus_log_memory_stats(void)
{
    vrx_log(2, "nimbus: %lld open directories", static_cast<long long>(g_open_dirs.load()));
}

}  // extern "C"

// Outputs checked against the archives' files by identity and by name, and
// against the file types their way of writing would destroy.
#include "output_gate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "page_probe.h"
#include "vrx_io.h"

namespace output_gate {

namespace {

constexpr char cache_suffix[] = ".pcache";

struct identity {
    dev_t dev;
    ino_t ino;
    std::string why;
    std::string owner;
    bool volume0 = false;  // an archive's volume 0, whose names its other files start with
};

// An archive's name, canonical: it, <base>.N, <base>.pcache and
// <base>.N.pcache are its files, there or not yet.
struct base_name {
    std::string path;
    std::string owner;
    bool with_cache = true;  // its page cache file names are its too
};

struct named_file {
    std::string path;  // canonical
    std::string why;
    std::string owner;
    bool prefix = false;  // every name that starts with path
};

struct gate_state {
    std::mutex mu;
    std::string tool = "vault";
    std::vector<identity> files;
    std::vector<base_name> bases;
    std::vector<named_file> names;
    // Outputs written in their turn: later outputs may take them, an
    // archive read later may not hold them.
    std::vector<identity> written;
    std::vector<named_file> written_names;
};

gate_state &state()
{
    static gate_state *s = new gate_state;  // used until exit
    return *s;
}

std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real_path(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string s = real;
    std::free(real);
    return s;
}

// path in its directory's real path, its last name kept even when it is a
// link: the name further volumes are made beside.
std::string as_given(const std::string &path)
{
    const std::string dir = real_path(dir_of(path));
    if (dir.empty())
        return path;
    return (dir == "/" ? "" : dir) + "/" + leaf_of(path);
}

// The absolute name path stands for, links followed, whether or not the
// file is there: a dangling link stands for its target's name.
std::string canonical(const std::string &path, int depth = 0)
{
    if (std::string real = real_path(path); !real.empty())
        return real;
    struct stat st;
    if (depth < 40 && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) {
            std::string to(target, static_cast<size_t>(n));
            if (to[0] != '/')
                to = dir_of(path) + "/" + to;
            return canonical(to, depth + 1);
        }
    }
    return as_given(path);
}

// Which file of an archive name is, by its suffix after the base name:
// false when it is none.
bool archive_file_of(const std::string &name, const std::string &base, uint32_t *volume, bool *cache)
{
    if (name.compare(0, base.size(), base) != 0)
        return false;
    std::string rest = name.substr(base.size());
    *volume = 0;
    *cache = rest.size() >= sizeof cache_suffix - 1 &&
             rest.compare(rest.size() - (sizeof cache_suffix - 1), std::string::npos, cache_suffix) == 0;
    if (*cache)
        rest.resize(rest.size() - (sizeof cache_suffix - 1));
    if (rest.empty())
        return true;
    // ".N": N from 1, written as the engine writes it, within 32 bits.
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 11 || rest[1] == '0')
        return false;
    uint64_t n = 0;
    for (size_t i = 1; i < rest.size(); i++) {
        if (rest[i] < '0' || rest[i] > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(rest[i] - '0');
    }
    if (n > UINT32_MAX)
        return false;
    *volume = static_cast<uint32_t>(n);
    return true;
}

std::string describe(uint32_t volume, bool cache, const std::string &owner)
{
    return (cache ? "it is the page cache file of volume " : "it is volume ") + std::to_string(volume) + " of " +
           owner;
}

// The same for a file known by its name: where nothing is there yet, it is
// a name a later writer may take.
std::string describe_name(uint32_t volume, bool cache, const std::string &owner, bool there)
{
    if (!there && cache)
        return "it is a name the page cache files of " + owner + " take";
    if (!there && volume)
        return "it is a name the further volumes of " + owner + " take";
    return describe(volume, cache, owner);
}

// Why the way of writing k would destroy the file st describes, or "";
// *error the system error that way would meet.
std::string type_refusal(const struct stat &st, kind k, int *error)
{
    const mode_t type = st.st_mode & S_IFMT;
    const std::string is = std::string("it is ") + type_name(st.st_mode);
    *error = EINVAL;
    if (type == S_IFREG && k == kind::renamed && st.st_nlink != 1) {
        *error = EMLINK;
        return "it has " + std::to_string(st.st_nlink) + " hard links, which a rename over it would break";
    }
    // A directory is left to the open to report; the log's own open judges
    // what it is written to.
    if (type == S_IFREG || type == S_IFDIR || k == kind::appended)
        return "";
    const bool device = type == S_IFCHR || type == S_IFBLK;
    switch (k) {
    case kind::positioned_or_device:
        if (device)
            return "";
        *error = ESPIPE;
        return is + ", which cannot be written by position (\"-\" streams to standard output)";
    case kind::positioned:
        if (device)
            return is + ", not a file to hold the output";
        *error = ESPIPE;
        return is + ", which cannot be written by position";
    case kind::renamed: return is + ", which a rename over it would replace";
    case kind::appended: break;
    }
    return "";
}

// Why name (canonical) is a file of a protected archive reached by
// another path, or "".  Caller holds the lock.
//  - Another path to its folder (a second mount of it): a name of the
//    archive's files in a folder of the same identity.  The folders are
//    looked at only when the name is one of an archive's.
//  - Another hard link of volume 0 in a folder of its own, whose volumes
//    lie beside the other name: the name with an archive file's suffix
//    taken off is, in its own folder, volume 0 itself.  One look for each
//    reading of the suffix (two for <stem>.N.pcache, the page cache of
//    volume 0 of <stem>.N too).
std::string other_path_refusal(const gate_state &s, const std::string &name, const std::string &except, bool there)
{
    const std::string dir = dir_of(name), leaf = leaf_of(name);
    uint32_t volume;
    bool cache;
    struct stat st, base_dir;
    int dir_state = 0;  // 1 when st is the folder's, -1 when it cannot be had
    for (const base_name &b : s.bases) {
        if (b.owner == except || !archive_file_of(leaf, leaf_of(b.path), &volume, &cache) || (cache && !b.with_cache))
            continue;
        if (!dir_state)
            dir_state = stat(dir.c_str(), &st) == 0 ? 1 : -1;
        if (dir_state > 0 && stat(dir_of(b.path).c_str(), &base_dir) == 0 && st.st_dev == base_dir.st_dev &&
            st.st_ino == base_dir.st_ino)
            return describe_name(volume, cache, b.owner, there);
    }
    size_t dot = leaf.rfind('.');
    for (int reading = 0; reading < 2 && dot != std::string::npos && dot > 0;
         reading++, dot = leaf.rfind('.', dot - 1)) {
        const std::string stem = leaf.substr(0, dot);
        if (!archive_file_of(leaf, stem, &volume, &cache) ||
            stat(((dir == "/" ? "" : dir) + "/" + stem).c_str(), &st) != 0)
            continue;
        for (const identity &f : s.files)
            if (f.volume0 && f.dev == st.st_dev && f.ino == st.st_ino && f.owner != except)
                return describe_name(volume, cache, f.owner, there);
    }
    return {};
}

// Why path is a protected file, or "": by identity when it is there, by
// name always; the files of except are left out.  Caller holds the lock.
std::string protected_refusal(const gate_state &s, const std::string &path, const std::string &except = {})
{
    struct stat st;
    const bool there = stat(path.c_str(), &st) == 0;
    if (there)
        for (const identity &f : s.files)
            if (f.dev == st.st_dev && f.ino == st.st_ino && f.owner != except)
                return f.why;
    const std::string name = canonical(path);
    for (const base_name &b : s.bases) {
        uint32_t volume;
        bool cache;
        if (b.owner != except && archive_file_of(name, b.path, &volume, &cache) && (b.with_cache || !cache))
            return describe_name(volume, cache, b.owner, there);
    }
    for (const named_file &n : s.names)
        if ((n.prefix ? name.compare(0, n.path.size(), n.path) == 0 : n.path == name) && n.owner != except)
            return n.why;
    return other_path_refusal(s, name, except, there);
}

// Adds every file under base found in its directory, by identity.
void add_found(gate_state &s, const std::string &base, const std::string &owner, bool with_cache = true)
{
    DIR *d = opendir(dir_of(base).c_str());
    if (!d)
        return;
    const std::string dir = dir_of(base), leaf = leaf_of(base);
    while (const dirent *e = readdir(d)) {
        uint32_t volume;
        bool cache;
        if (!archive_file_of(e->d_name, leaf, &volume, &cache) || (cache && !with_cache))
            continue;
        struct stat st;
        if (stat((dir + "/" + e->d_name).c_str(), &st) == 0)
            // A clone's first file leads to no files beside other links.
            s.files.push_back(
                {st.st_dev, st.st_ino, describe(volume, cache, owner), owner, volume == 0 && !cache && with_cache});
    }
    closedir(d);
}

void add_base(gate_state &s, const std::string &path, const std::string &owner, bool with_cache = true)
{
    for (const base_name &b : s.bases)
        if (b.path == path)
            return;
    s.bases.push_back({path, owner, with_cache});
    add_found(s, path, owner, with_cache);
}

// A file by name, as what, and by identity where it is there now; once
// each, as a script may write one scratch file on every line.
void add_file(std::vector<named_file> &names, std::vector<identity> &files, const std::string &name,
              const std::string &what, const std::string &owner)
{
    named_file n{canonical(name), "it is " + what, owner};
    if (std::none_of(names.begin(), names.end(), [&](const named_file &o) {
            return !o.prefix && o.path == n.path && o.why == n.why && o.owner == owner;
        }))
        names.push_back(std::move(n));
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return;
    identity f{st.st_dev, st.st_ino, "it is " + what, owner};
    if (std::none_of(files.begin(), files.end(), [&](const identity &o) {
            return o.dev == f.dev && o.ino == f.ino && o.why == f.why && o.owner == owner;
        }))
        files.push_back(std::move(f));
}

// What a reason names: "the log" of "it is the log".
std::string named_by(const std::string &why)
{
    return why.compare(0, 6, "it is ") == 0 ? why.substr(6) : why;
}

// The outputs of the run (what is protected, and what was written in its
// turn) among the files of the archive t holds: why it is refused, or "".
std::string output_among(const gate_state &s, const gate_state &t, const std::string &owner)
{
    for (const std::vector<identity> *outputs : {&s.files, &s.written})
        for (const identity &f : *outputs)
            for (const identity &a : t.files)
                if (f.owner != owner && f.dev == a.dev && f.ino == a.ino)
                    return named_by(a.why) + " is " + named_by(f.why);
    uint32_t volume;
    bool cache;
    for (const base_name &a : t.bases) {
        for (const std::vector<named_file> *outputs : {&s.names, &s.written_names})
            for (const named_file &n : *outputs) {
                if (n.owner == owner)
                    continue;
                if (n.prefix && a.path.compare(0, n.path.size(), n.path) == 0)
                    return named_by(describe(0, false, owner)) + " is " + named_by(n.why);
                if (!n.prefix && archive_file_of(n.path, a.path, &volume, &cache))
                    return named_by(describe(volume, cache, owner)) + " is " + named_by(n.why);
            }
        for (const base_name &b : s.bases)
            if (b.owner != owner && archive_file_of(b.path, a.path, &volume, &cache) && !cache)
                return named_by(describe(volume, false, owner)) + " is " + named_by(describe(0, false, b.owner));
    }
    return {};
}

}  // namespace

const char *type_name(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
    }
}

void set_tool(const char *name)
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    s.tool = name ? name : "";
}

namespace {

// The files of the archive name names, as protect_archive protects them.
void add_archive(gate_state &s, const char *name, const std::string &owner)
{
    add_base(s, as_given(name), owner);
    add_base(s, canonical(name), owner);
    struct stat st;
    if (stat(name, &st) != 0)
        return;
    s.files.push_back({st.st_dev, st.st_ino, describe(0, false, owner), owner, true});
    // Volume 0's real names: where a link leads, and its other hard links
    // in that directory; the further volumes live beside one of them.
    const std::string real = real_path(name);
    if (real.empty())
        return;
    add_base(s, real, owner);
    if (st.st_nlink < 2)
        return;
    const std::string dir = dir_of(real);
    if (DIR *d = opendir(dir.c_str())) {
        std::vector<std::string> others;
        while (const dirent *e = readdir(d)) {
            struct stat o;
            const std::string p = (dir == "/" ? "" : dir) + "/" + e->d_name;
            if (lstat(p.c_str(), &o) == 0 && S_ISREG(o.st_mode) && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
                others.push_back(p);
        }
        closedir(d);
        for (const std::string &p : others)
            add_base(s, p, owner);
    }
}

}  // namespace

void protect_archive(const char *name, const std::string &owner)
{
    if (!name || !*name)
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_archive(s, name, owner);
}

void protect_clones(const char *clone_dir, const char *name, const std::string &owner)
{
    if (!clone_dir || !*clone_dir || !name || !*name)
        return;
    const std::string first = std::string(clone_dir) + "/" + name;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    // Made beside the name given, where a link at volume 0 leads or not.
    add_base(s, as_given(first), owner, false);
    add_base(s, canonical(first), owner, false);
}

void protect_log(const char *path, unsigned rotate_files)
{
    struct stat st;
    // Another writer of a device or FIFO destroys nothing of it.
    if (!path || !*path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s.names, s.files, path, "the log", "the log");
    const std::string base = canonical(path);
    for (unsigned i = 1; i <= rotate_files; i++)
        add_file(s.names, s.files, base + "." + std::to_string(i), "a name the log is rotated onto", "the log");
}

void protect_metrics(const char *path)
{
    if (!path || !*path)
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s.names, s.files, path, "the metrics file", "the metrics file");
    s.names.push_back(
        {canonical(path) + ".tmp.", "it is a temporary name of the metrics file", "the metrics file", true});
}

void note_output(const char *name, const std::string &what)
{
    if (!name || !*name || !std::strcmp(name, "-"))
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s.written_names, s.written, name, what, what);
}

void protect_file(const char *name, const std::string &what)
{
    if (!name || !*name)
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s.names, s.files, name, what, what);
}

void forget(const std::string &owner)
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    const auto owned = [&](const auto &e) { return e.owner == owner; };
    std::erase_if(s.files, owned);
    std::erase_if(s.bases, owned);
    std::erase_if(s.names, owned);
    std::erase_if(s.written, owned);
    std::erase_if(s.written_names, owned);
}

void reset()
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    s.files.clear();
    s.bases.clear();
    s.names.clear();
    s.written.clear();
    s.written_names.clear();
}

void verdict::log_refusal(const char *what) const
{
    std::string tool;
    {
        gate_state &s = state();
        std::lock_guard lk(s.mu);
        tool = s.tool;
    }
    vrx_log(0, "%s: refused %s '%s': %s", tool.c_str(), what, path_.c_str(), why_.c_str());
}

void verdict::refuse(std::string why)
{
    if (passed())
        why_ = std::move(why);
}

void verdict::require() const
{
    if (!passed())
        vrx_bug_at(VRX_WHERE_);
}

verdict check(const char *path, kind k, const std::string &except)
{
    if (!path || !*path)
        return {path ? path : "", {}};
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    if (std::string why = protected_refusal(s, path, except); !why.empty())
        return {path, why};
    struct stat st;
    if (stat(path, &st) != 0)
        return {path, {}};
    int error = 0;
    std::string why = type_refusal(st, k, &error);
    return {path, std::move(why), error};
}

verdict check_source(const char *path, const std::string &owner)
{
    if (!path || !*path)
        return {path ? path : "", {}};
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    if (std::string why = protected_refusal(s, path, owner); !why.empty())
        return {path, why};
    gate_state source;
    add_archive(source, path, owner);
    return {path, output_among(s, source, owner)};
}

verdict check_log(const char *path, unsigned rotate_files)
{
    verdict v = check(path, kind::appended);
    if (v.passed() && page_probe::name_holds_archive_pages(AT_FDCWD, path, true))
        v.refuse(page_probe::holds_pages);
    struct stat st;
    // A log that is not a regular file is never rotated.
    if (!v.passed() || !rotate_files || (stat(path, &st) == 0 && !S_ISREG(st.st_mode)))
        return v;
    // Rotated under its real name, where a symbolic link leads.
    const std::string base = canonical(path);
    for (unsigned i = 1; i <= rotate_files; i++) {
        const std::string name = base + "." + std::to_string(i);
        verdict r = check(name.c_str(), kind::renamed);
        if (r.passed() && page_probe::name_holds_archive_pages(AT_FDCWD, name.c_str(), false))
            r.refuse(page_probe::holds_pages);
        if (!r.passed())
            return {path, "its rotation name '" + name + "': " + r.why()};
    }
    return v;
}

verdict check_metrics(const char *path)
{
    if (!path || !*path)
        return {path ? path : "", {}};
    // The type is left to the metrics writer, whose rename meets it.  The
    // temporary names are made new, so only an archive whose names start
    // like them could meet one.
    const std::string prefix = canonical(path) + ".tmp.";
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    if (std::string why = protected_refusal(s, path, {}); !why.empty())
        return {path, why};
    for (const base_name &b : s.bases)
        if (b.path.compare(0, prefix.size(), prefix) == 0)
            return {path, "its temporary names " + std::string(path) + ".tmp.* are names of " + b.owner};
    for (const named_file &n : s.names)
        if (n.path.compare(0, prefix.size(), prefix) == 0)
            return {path, "its temporary names " + std::string(path) + ".tmp.* take '" + n.path + "': " + n.why};
    if (page_probe::name_holds_archive_pages(AT_FDCWD, path, true))
        return {path, page_probe::holds_pages};
    return {path, {}};
}

std::string real_archive_name(const char *name)
{
    struct stat st;
    if (!name || lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
        return name ? name : "";
    std::string real = real_path(name);
    return real.empty() ? name : real;
}

}  // namespace output_gate

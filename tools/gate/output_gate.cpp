// Outputs checked against the archives' files by identity and by name, and
// against the file types their way of writing would destroy.
//
// A name is known as its folder's identity (device and inode) with the
// file name in it, so that every path to the folder (a second mount, a
// bind mount, a link to the folder, the folder moved) meets it, and each
// look-up is a hash look-up: an output costs the same however many came
// before it.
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
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "page_probe.h"
#include "vrx_io.h"
#include "written_outputs.h"

namespace output_gate {

namespace {

constexpr char cache_suffix[] = ".pcache";
constexpr size_t cache_suffix_len = sizeof cache_suffix - 1;

// A file by identity.
struct file_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_key &) const = default;
};

// A name: its folder by identity, and the file name in it.
struct name_key {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;
    bool operator==(const name_key &) const = default;
    bool in_folder_of(const name_key &o) const { return dev == o.dev && ino == o.ino; }
};

struct key_hash {
    static size_t mix(uint64_t h, uint64_t v) { return static_cast<size_t>((h ^ v) * 0x9e3779b97f4a7c15ull); }
    size_t operator()(const file_key &k) const { return mix(mix(0, k.dev), k.ino); }
    size_t operator()(const name_key &k) const
    {
        return mix(mix(mix(0, k.dev), k.ino), std::hash<std::string_view>()(k.leaf));
    }
};

// Each entry carries the order it was added in: where several match, the
// first added gives the reason, as a scan in that order would.
struct identity {
    std::string why;
    std::string owner;
    bool volume0;  // an archive's volume 0, whose names its other files start with
    uint64_t seq;
};

// An archive's name: it, <base>.N, <base>.pcache and <base>.N.pcache are
// its files, there or not yet.
struct base_name {
    std::string owner;
    bool with_cache;  // its page cache file names are its too
    uint64_t seq;
};

struct named_file {
    std::string path;  // canonical, for messages (protected names only)
    std::string why;
    std::string owner;
    uint64_t seq;
};

// Every name in a folder that starts with a prefix.
struct prefix_name {
    name_key key;  // leaf: the prefix
    std::string why;
    std::string owner;
    uint64_t seq;
};

// Where a name is kept under a base name it could be a file of, so that an
// archive read later finds the outputs among its files in one look-up.
enum class list { names, bases };
struct stem_ref {
    std::string leaf;
    list in;
    uint64_t seq;
    std::string owner;
};

std::vector<std::string> stems_of(const std::string &leaf);

template <class T>
using name_map = std::unordered_map<name_key, std::vector<T>, key_hash>;
template <class T>
using file_map = std::unordered_map<file_key, std::vector<T>, key_hash>;

struct gate_state {
    std::mutex mu;
    std::string tool = "vault";
    uint64_t seq = 0;
    file_map<identity> files;
    name_map<base_name> bases;
    name_map<named_file> names;
    std::vector<prefix_name> prefixes;
    // Outputs written in their turn: later outputs may take them, an
    // archive read later may not hold them.
    written_outputs written{stems_of};
    name_map<stem_ref> stems;
    // The folders of protected names as the path their writers reach them
    // by, which may lead to another folder later (one moved into its place):
    // the names are then that folder's too.
    struct live_folder {
        std::string path;
        dev_t dev;
        ino_t ino;
    };
    std::vector<live_folder> live;
    // The file names protected in any folder (a superset once some are
    // forgotten): a name none of whose base names is one is in no live
    // folder either, which then need not be looked at.
    std::unordered_set<std::string> leaves;
    std::function<std::string(const struct stat &)> also;
    // The log's real name where it is rotated, which each rotation makes
    // anew.
    std::optional<name_key> log_name;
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

std::string in_dir(const std::string &dir, const std::string &leaf)
{
    return (dir == "/" ? "" : dir) + "/" + leaf;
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

// The absolute name path stands for, links followed, whether or not the
// file is there (a dangling link stands for its target's name): for
// messages, which name it as a string.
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
    const std::string dir = real_path(dir_of(path));
    return dir.empty() ? path : in_dir(dir, leaf_of(path));
}

// A path as the gate knows it, looked up once: the file it leads to, and
// the name it stands for in its folder.
struct resolved {
    bool there = false;  // st is the file the path leads to, links followed
    struct stat st {};
    bool named = false;  // key and dir are the name's
    name_key key;
    std::string dir;  // the folder's path, as reached
};

// The name key of leaf in dir, where the folder is there.
bool key_in(const std::string &dir, const std::string &leaf, name_key *key)
{
    struct stat d;
    if (leaf.empty() || leaf == "." || leaf == ".." || stat(dir.c_str(), &d) != 0)
        return false;
    *key = {d.st_dev, d.st_ino, leaf};
    return true;
}

// The name a symbolic link at the end leads to, where it leads nowhere yet
// too.
resolved resolve(const std::string &path)
{
    resolved r;
    std::string at = path;
    struct stat st;
    for (int depth = 0; lstat(at.c_str(), &st) == 0; depth++) {
        if (!S_ISLNK(st.st_mode)) {
            if (depth == 0) {
                r.there = true;
                r.st = st;
            }
            break;
        }
        if (depth == 0)
            r.there = stat(path.c_str(), &r.st) == 0;
        char target[PATH_MAX];
        const ssize_t n = depth < 40 ? readlink(at.c_str(), target, sizeof target - 1) : -1;
        if (n <= 0)
            break;
        std::string to(target, static_cast<size_t>(n));
        at = to[0] == '/' ? to : dir_of(at) + "/" + to;
    }
    r.dir = dir_of(at);
    r.named = key_in(r.dir, leaf_of(at), &r.key);
    return r;
}

// Which file of an archive name is, by its suffix after the base name:
// false when it is none.
bool archive_file_of(std::string_view name, std::string_view base, uint32_t *volume, bool *cache)
{
    if (name.substr(0, base.size()) != base)
        return false;
    std::string_view rest = name.substr(base.size());
    *volume = 0;
    *cache = rest.size() >= cache_suffix_len && rest.substr(rest.size() - cache_suffix_len) == cache_suffix;
    if (*cache)
        rest.remove_suffix(cache_suffix_len);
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

// The base names leaf may be an archive file of: itself, and it without
// ".pcache", ".N" or ".N.pcache".
std::vector<std::string> stems_of(const std::string &leaf)
{
    std::vector<std::string> stems{leaf};
    if (leaf.size() > cache_suffix_len && leaf.ends_with(cache_suffix))
        stems.push_back(leaf.substr(0, leaf.size() - cache_suffix_len));
    for (size_t i = 0, n = stems.size(); i < n; i++) {
        const size_t dot = stems[i].rfind('.');
        uint32_t volume;
        bool cache;
        if (dot != std::string::npos && dot > 0 && archive_file_of(leaf, std::string_view(stems[i]).substr(0, dot),
                                                                   &volume, &cache) && volume)
            stems.push_back(stems[i].substr(0, dot));
    }
    return stems;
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

// The first entry added of those under key that are not except's.
template <class Map>
const typename Map::mapped_type::value_type *first_of(const Map &m, const typename Map::key_type &key,
                                                      const std::string &except)
{
    const auto it = m.find(key);
    if (it != m.end())
        for (const auto &e : it->second)
            if (e.owner != except)
                return &e;
    return nullptr;
}

// Why the name r stands for is a protected file, or "": by identity when
// it is there, by its name in its folder always; the files of except are
// left out.  Caller holds the lock.
std::string protected_refusal(const gate_state &s, const resolved &r, const std::string &except)
{
    if (r.there)
        if (const identity *f = first_of(s.files, file_key{r.st.st_dev, r.st.st_ino}, except))
            return f->why;
    if (!r.named)
        return {};
    const std::string &leaf = r.key.leaf;
    // A file of an archive: the name with a suffix of the archive's files
    // taken off is its base name in the same folder.
    const base_name *base = nullptr;
    uint32_t volume = 0;
    bool cache = false;
    for (const std::string &stem : stems_of(leaf)) {
        const auto it = s.bases.find({r.key.dev, r.key.ino, stem});
        uint32_t v;
        bool c;
        if (it == s.bases.end() || !archive_file_of(leaf, stem, &v, &c))
            continue;
        for (const base_name &b : it->second)
            if (b.owner != except && (b.with_cache || !c) && (!base || b.seq < base->seq)) {
                base = &b;
                volume = v;
                cache = c;
            }
    }
    if (base)
        return describe_name(volume, cache, base->owner, r.there);
    const named_file *named = first_of(s.names, r.key, except);
    const prefix_name *prefixed = nullptr;
    for (const prefix_name &p : s.prefixes)
        if (p.owner != except && p.key.in_folder_of(r.key) && leaf.starts_with(p.key.leaf) &&
            (!prefixed || p.seq < prefixed->seq))
            prefixed = &p;
    if (named && (!prefixed || named->seq < prefixed->seq))
        return named->why;
    if (prefixed)
        return prefixed->why;
    // Another hard link of volume 0 in a folder of its own, whose volumes
    // lie beside the other name: the name with an archive file's suffix
    // taken off is, in its own folder, volume 0 itself.  One look for each
    // reading of the suffix (two for <stem>.N.pcache, the page cache of
    // volume 0 of <stem>.N too).
    size_t dot = leaf.rfind('.');
    for (int reading = 0; reading < 2 && dot != std::string::npos && dot > 0;
         reading++, dot = leaf.rfind('.', dot - 1)) {
        const std::string stem = leaf.substr(0, dot);
        struct stat st;
        if (!archive_file_of(leaf, stem, &volume, &cache) || stat(in_dir(r.dir, stem).c_str(), &st) != 0)
            continue;
        const auto it = s.files.find({st.st_dev, st.st_ino});
        if (it != s.files.end())
            for (const identity &f : it->second)
                if (f.volume0 && f.owner != except)
                    return describe_name(volume, cache, f.owner, r.there);
    }
    return {};
}

void add_identity(file_map<identity> &files, const struct stat &st, identity f)
{
    files[{st.st_dev, st.st_ino}].push_back(std::move(f));
}

void add_stems(gate_state &s, const name_key &key, list in, uint64_t seq, const std::string &owner)
{
    for (std::string &stem : stems_of(key.leaf))
        s.stems[{key.dev, key.ino, std::move(stem)}].push_back({key.leaf, in, seq, owner});
}

void add_live(gate_state &s, const std::string &dir, const name_key &key)
{
    for (const gate_state::live_folder &l : s.live)
        if (l.path == dir)
            return;
    s.live.push_back({dir, key.dev, key.ino});
}

// The names in the folder from put in to too.
template <class T>
void copy_folder(name_map<T> &map, const name_key &from, const name_key &to)
{
    std::vector<std::pair<name_key, std::vector<T>>> found;
    for (const auto &[key, entries] : map)
        if (key.in_folder_of(from))
            found.push_back({{to.dev, to.ino, key.leaf}, entries});
    for (auto &[key, entries] : found) {
        std::vector<T> &there = map[key];
        for (T &e : entries) {
            if (std::none_of(there.begin(), there.end(), [&](const T &o) { return o.seq == e.seq; }))
                there.push_back(std::move(e));
        }
    }
}

void copy_folder(gate_state &s, const name_key &from, const name_key &to)
{
    copy_folder(s.bases, from, to);
    copy_folder(s.names, from, to);
    copy_folder(s.stems, from, to);
    for (size_t i = 0, n = s.prefixes.size(); i < n; i++) {
        prefix_name p = s.prefixes[i];
        p.key.dev = to.dev;
        p.key.ino = to.ino;
        if (s.prefixes[i].key.in_folder_of(from) &&
            std::none_of(s.prefixes.begin(), s.prefixes.end(),
                         [&](const prefix_name &o) { return o.seq == p.seq && o.key == p.key; }))
            s.prefixes.push_back(std::move(p));
    }
}

// The live folders looked at again: one stat each.
void refresh(gate_state &s)
{
    for (gate_state::live_folder &l : s.live) {
        struct stat d;
        if (stat(l.path.c_str(), &d) != 0 || (d.st_dev == l.dev && d.st_ino == l.ino))
            continue;
        copy_folder(s, {l.dev, l.ino, {}}, {d.st_dev, d.st_ino, {}});
        l.dev = d.st_dev;
        l.ino = d.st_ino;
    }
}

// The same before r is judged, where a name of a live folder could be it.
void refresh_for(gate_state &s, const resolved &r)
{
    if (s.live.empty() || !r.named)
        return;
    bool could = false;
    for (const std::string &stem : stems_of(r.key.leaf))
        could = could || s.leaves.count(stem);
    for (const prefix_name &p : s.prefixes)
        could = could || r.key.leaf.starts_with(p.key.leaf);
    if (could)
        refresh(s);
}

// Adds every file of the base name in dir found there, by identity.
void add_found(gate_state &s, const std::string &dir, const std::string &leaf, const std::string &owner,
               bool with_cache)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        uint32_t volume;
        bool cache;
        if (!archive_file_of(e->d_name, leaf, &volume, &cache) || (cache && !with_cache))
            continue;
        struct stat st;
        if (stat(in_dir(dir, e->d_name).c_str(), &st) == 0)
            // A clone's first file leads to no files beside other links.
            add_identity(s.files, st,
                         {describe(volume, cache, owner), owner, volume == 0 && !cache && with_cache, s.seq++});
    }
    closedir(d);
}

// A base name leaf in dir (there), once whoever adds it again.
void add_base(gate_state &s, const std::string &dir, const std::string &leaf, const std::string &owner,
              bool with_cache = true)
{
    name_key key;
    if (!key_in(dir, leaf, &key) || s.bases.count(key))
        return;
    const uint64_t seq = s.seq++;
    s.bases[key].push_back({owner, with_cache, seq});
    add_stems(s, key, list::bases, seq, owner);
    add_live(s, dir, key);
    s.leaves.insert(leaf);
    add_found(s, dir, leaf, owner, with_cache);
}

// A file by name, as what, and by identity where it is there now; once
// each.
void add_file(gate_state &s, const std::string &path, const std::string &what, const std::string &owner)
{
    const resolved r = resolve(path);
    const std::string why = "it is " + what;
    if (r.named) {
        std::vector<named_file> &there = s.names[r.key];
        if (std::find_if(there.begin(), there.end(),
                         [&](const named_file &o) { return o.why == why && o.owner == owner; }) == there.end()) {
            const uint64_t seq = s.seq++;
            there.push_back({canonical(path), why, owner, seq});
            add_stems(s, r.key, list::names, seq, owner);
            add_live(s, r.dir, r.key);
            s.leaves.insert(r.key.leaf);
        }
    }
    if (!r.there)
        return;
    std::vector<identity> &same = s.files[{r.st.st_dev, r.st.st_ino}];
    if (std::find_if(same.begin(), same.end(),
                     [&](const identity &o) { return o.why == why && o.owner == owner; }) == same.end())
        same.push_back({why, owner, false, s.seq++});
}

// An output written in its turn, as what: once, as a script may write one
// scratch file on every line.
void add_written(gate_state &s, const resolved &r, const std::string &what)
{
    s.written.add(r.named ? &r.key.dev : nullptr, r.named ? &r.key.ino : nullptr, r.named ? r.key.leaf : std::string(),
                  r.there ? &r.st : nullptr, what);
}

// What a reason names: "the log" of "it is the log".
std::string named_by(const std::string &why)
{
    return why.compare(0, 6, "it is ") == 0 ? why.substr(6) : why;
}

template <class Map>
void sorted_by_seq(const Map &m, std::vector<std::pair<const typename Map::key_type *,
                                                       const typename Map::mapped_type::value_type *>> &out)
{
    for (const auto &[key, entries] : m)
        for (const auto &e : entries)
            out.push_back({&key, &e});
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.second->seq < b.second->seq; });
}

// The entry stem refers to.
const named_file *named_of(const gate_state &s, const name_key &folder, const stem_ref &ref)
{
    const auto it = s.names.find({folder.dev, folder.ino, ref.leaf});
    if (it != s.names.end())
        for (const named_file &n : it->second)
            if (n.seq == ref.seq)
                return &n;
    return nullptr;
}

// The outputs of the run (what is protected, and what was written in its
// turn) among the files of the archive t holds: why it is refused, or "".
std::string output_among(const gate_state &s, const gate_state &t, const std::string &owner)
{
    // By identity: the first protected, then the first written, that is one.
    std::vector<std::pair<const file_key *, const identity *>> found;
    sorted_by_seq(t.files, found);
    const identity *file = nullptr;
    std::string_view output;
    int rank = 2;
    uint64_t first = 0;
    const auto take = [&](const identity *a, int r, uint64_t seq, std::string_view what) {
        if (r < rank || (r == rank && seq < first)) {
            file = a;
            rank = r;
            first = seq;
            output = what;
        }
    };
    for (const auto &[key, a] : found) {
        if (const auto it = s.files.find(*key); it != s.files.end())
            for (const identity &f : it->second)
                if (f.owner != owner)
                    take(a, 0, f.seq, named_by(f.why));
        s.written.each_file(key->dev, key->ino, [&, a = a](const std::string &what, uint64_t order) {
            if (what != owner)
                take(a, 1, order, what);
        });
    }
    if (file)
        return named_by(file->why) + " is " + std::string(output);
    // By name, for each of its base names: an output or another archive's
    // volume 0 that is one of its files.
    std::vector<std::pair<const name_key *, const base_name *>> bases;
    sorted_by_seq(t.bases, bases);
    for (const auto &[a, base] : bases) {
        // The first protected name, then the first written, that is one.
        std::string why;
        int best_rank = 2;
        uint64_t best_seq = 0;
        const auto better = [&](int r, uint64_t seq) {
            return r < best_rank || (r == best_rank && seq < best_seq);
        };
        for (const prefix_name &p : s.prefixes)
            if (p.owner != owner && p.key.in_folder_of(*a) && a->leaf.starts_with(p.key.leaf) && better(0, p.seq)) {
                why = named_by(describe(0, false, owner)) + " is " + named_by(p.why);
                best_rank = 0;
                best_seq = p.seq;
            }
        const base_name *other = nullptr;
        uint32_t other_volume = 0, volume;
        bool cache;
        if (const auto it = s.stems.find(*a); it != s.stems.end())
            for (const stem_ref &ref : it->second) {
                if (ref.owner == owner || !archive_file_of(ref.leaf, a->leaf, &volume, &cache))
                    continue;
                if (ref.in == list::bases) {
                    if (!cache && (!other || ref.seq < other->seq))
                        if (const auto b = s.bases.find({a->dev, a->ino, ref.leaf});
                            b != s.bases.end() && !b->second.empty()) {
                            other = &b->second.front();
                            other_volume = volume;
                        }
                    continue;
                }
                if (const named_file *n = named_of(s, *a, ref); n && better(0, n->seq)) {
                    why = named_by(describe(volume, cache, owner)) + " is " + named_by(n->why);
                    best_rank = 0;
                    best_seq = n->seq;
                }
            }
        s.written.each_named(a->dev, a->ino, a->leaf, [&](std::string_view leaf, const std::string &what, uint64_t order) {
            if (what != owner && archive_file_of(leaf, a->leaf, &volume, &cache) && better(1, order)) {
                why = named_by(describe(volume, cache, owner)) + " is " + what;
                best_rank = 1;
                best_seq = order;
            }
        });
        if (!why.empty())
            return why;
        if (other)
            return named_by(describe(other_volume, false, owner)) + " is " +
                   named_by(describe(0, false, other->owner));
    }
    return {};
}

// The files of the archive name names, as protect_archive protects them.
void add_archive(gate_state &s, const char *name, const std::string &owner)
{
    add_base(s, dir_of(name), leaf_of(name), owner);
    const resolved r = resolve(name);
    if (r.named)
        add_base(s, r.dir, r.key.leaf, owner);
    if (!r.there)
        return;
    add_identity(s.files, r.st, {describe(0, false, owner), owner, true, s.seq++});
    // Volume 0's other hard links in the folder it is in: the further
    // volumes live beside one of them.
    if (r.st.st_nlink < 2 || !r.named)
        return;
    if (DIR *d = opendir(r.dir.c_str())) {
        std::vector<std::string> others;
        while (const dirent *e = readdir(d)) {
            struct stat o;
            if (fstatat(dirfd(d), e->d_name, &o, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(o.st_mode) &&
                o.st_dev == r.st.st_dev && o.st_ino == r.st.st_ino)
                others.push_back(e->d_name);
        }
        closedir(d);
        for (const std::string &leaf : others)
            add_base(s, r.dir, leaf, owner);
    }
}

template <class Map>
void erase_owned(Map &m, const std::string &owner)
{
    for (auto it = m.begin(); it != m.end();) {
        std::erase_if(it->second, [&](const auto &e) { return e.owner == owner; });
        it = it->second.empty() ? m.erase(it) : std::next(it);
    }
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

void also_refuse(std::function<std::string(const struct stat &)> refusal)
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    s.also = std::move(refusal);
}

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
    add_base(s, dir_of(first), leaf_of(first), owner, false);
    if (const resolved r = resolve(first); r.named)
        add_base(s, r.dir, r.key.leaf, owner, false);
}

void protect_log(const char *path, unsigned rotate_files)
{
    struct stat st;
    // Another writer of a device or FIFO destroys nothing of it.
    if (!path || !*path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s, path, "the log", "the log");
    const std::string base = canonical(path);
    for (unsigned i = 1; i <= rotate_files; i++)
        add_file(s, base + "." + std::to_string(i), "a name the log is rotated onto", "the log");
    if (const resolved r = resolve(path); rotate_files && r.named)
        s.log_name = r.key;
}

bool is_log_name(int dirfd, const char *name)
{
    struct stat d;
    if (!name || fstat(dirfd, &d) != 0)
        return false;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    return s.log_name && *s.log_name == name_key{d.st_dev, d.st_ino, name};
}

void protect_metrics(const char *path)
{
    if (!path || !*path)
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s, path, "the metrics file", "the metrics file");
    if (resolved r = resolve(path); r.named) {
        add_live(s, r.dir, r.key);
        r.key.leaf += ".tmp.";
        s.prefixes.push_back(
            {std::move(r.key), "it is a temporary name of the metrics file", "the metrics file", s.seq++});
    }
}

void note_output(const char *name, const std::string &what)
{
    if (!name || !*name || !std::strcmp(name, "-"))
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_written(s, resolve(name), what);
}

void protect_file(const char *name, const std::string &what)
{
    if (!name || !*name)
        return;
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    add_file(s, name, what, what);
}

void forget(const std::string &owner)
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    erase_owned(s.files, owner);
    erase_owned(s.bases, owner);
    erase_owned(s.names, owner);
    std::erase_if(s.prefixes, [&](const prefix_name &p) { return p.owner == owner; });
    s.written.forget(owner);
    erase_owned(s.stems, owner);
    if (owner == "the log")
        s.log_name.reset();
}

void reset()
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    s.files.clear();
    s.bases.clear();
    s.names.clear();
    s.prefixes.clear();
    s.written.clear();
    s.stems.clear();
    s.live.clear();
    s.leaves.clear();
    s.also = nullptr;
    s.log_name.reset();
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

// The verdicts are made here alone.
struct verdict_maker {
    static verdict make(std::string path, std::string why, int type_error = 0)
    {
        return verdict(std::move(path), std::move(why), type_error);
    }
};

namespace {

// Why the check given to also_refuse refuses the file r leads to, or "".
// Caller holds lk, which is unlocked meanwhile: the check may read the
// archive's storage.
std::string also_refused(gate_state &s, std::unique_lock<std::mutex> &lk, const resolved &r)
{
    if (!r.there || !s.also)
        return {};
    const auto refusal = s.also;
    lk.unlock();
    std::string why = refusal(r.st);
    lk.lock();
    return why;
}

// The verdict on writing r the way k says.  Caller holds lk; also: with
// the check given to also_refuse.
verdict judged(gate_state &s, std::unique_lock<std::mutex> &lk, const char *path, const resolved &r, kind k,
               const std::string &except, bool also)
{
    if (std::string why = protected_refusal(s, r, except); !why.empty())
        return verdict_maker::make(path, std::move(why));
    int error = 0;
    if (std::string why = r.there ? type_refusal(r.st, k, &error) : std::string(); !why.empty())
        return verdict_maker::make(path, std::move(why), error);
    return verdict_maker::make(path, also ? also_refused(s, lk, r) : std::string());
}

// check, and with note the output noted as what *note says once it passed.
verdict check_noting(const char *path, kind k, const std::string &except, const std::string *note)
{
    if (!path || !*path)
        return verdict_maker::make(path ? path : "", {});
    gate_state &s = state();
    std::unique_lock lk(s.mu);
    const resolved r = resolve(path);
    refresh_for(s, r);
    verdict v = judged(s, lk, path, r, k, except, note != nullptr);
    if (note && v.passed() && std::strcmp(path, "-"))
        add_written(s, r, *note);
    return v;
}

}  // namespace

verdict check(const char *path, kind k, const std::string &except)
{
    return check_noting(path, k, except, nullptr);
}

verdict check_and_note(const char *path, kind k, const std::string &what)
{
    return check_noting(path, k, {}, &what);
}

verdict check_source(const char *path, const std::string &owner)
{
    if (!path || !*path)
        return verdict_maker::make(path ? path : "", {});
    gate_state &s = state();
    std::unique_lock lk(s.mu);
    refresh(s);
    const resolved r = resolve(path);
    if (std::string why = protected_refusal(s, r, owner); !why.empty())
        return verdict_maker::make(path, std::move(why));
    gate_state source;
    add_archive(source, path, owner);
    std::string why = output_among(s, source, owner);
    return verdict_maker::make(path, why.empty() ? also_refused(s, lk, r) : std::move(why));
}

namespace {

// archive_beside for the name given and, where a symbolic link leads
// elsewhere, the name it leads to.
std::string archive_beside_either(const char *path)
{
    if (!path || !*path)
        return {};
    if (std::string why = archive_beside(AT_FDCWD, path, path); !why.empty())
        return why;
    const resolved r = resolve(path);
    if (!r.named || (r.dir == dir_of(path) && r.key.leaf == leaf_of(path)))
        return {};
    const std::string target = in_dir(r.dir, r.key.leaf);
    return archive_beside(AT_FDCWD, target, target);
}

}  // namespace

std::string archive_beside(int dirfd, const std::string &name, const std::string &path)
{
    const std::string leaf = leaf_of(name), folder = dirfd == AT_FDCWD ? dir_of(name) + "/" : std::string();
    const std::vector<std::string> stems = stems_of(leaf);
    // The shortest stem first: "x.1.pcache" is a name of the archive "x"
    // where "x" is one, whatever "x.1", a data volume of it, holds.
    for (size_t i = stems.size(); --i > 0;) {
        uint32_t volume;
        bool cache;
        if (!archive_file_of(leaf, stems[i], &volume, &cache) ||
            !page_probe::name_holds_archive_pages(dirfd, (folder + stems[i]).c_str(), true))
            continue;
        const std::string archive =
            path.ends_with(leaf) ? path.substr(0, path.size() - leaf.size()) + stems[i] : stems[i];
        // Named as what it is to the archive, whatever holds it now.
        return describe_name(volume, cache, "the archive '" + archive + "' beside it", false);
    }
    return {};
}

verdict check_log(const char *path, unsigned rotate_files)
{
    verdict v = check(path, kind::appended);
    if (v.passed() && page_probe::name_holds_archive_pages(AT_FDCWD, path, true))
        v.refuse(page_probe::holds_pages);
    if (v.passed())
        v.refuse(archive_beside_either(path));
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
        if (r.passed())
            r.refuse(archive_beside(AT_FDCWD, name, name));
        if (!r.passed())
            return verdict_maker::make(path, "its rotation name '" + name + "': " + r.why());
    }
    return v;
}

namespace {

// check_metrics by the names the gate protects.
verdict metrics_names_verdict(const char *path)
{
    gate_state &s = state();
    std::lock_guard lk(s.mu);
    refresh(s);
    const resolved r = resolve(path);
    if (std::string why = protected_refusal(s, r, {}); !why.empty())
        return verdict_maker::make(path, std::move(why));
    if (!r.named)
        return verdict_maker::make(path, {});
    // The type is left to the metrics writer, whose rename meets it.  The
    // temporary names are made new, so only an archive whose names start
    // like them could meet one.
    const std::string prefix = r.key.leaf + ".tmp.";
    const std::string *base_owner = nullptr;
    uint64_t first = UINT64_MAX;
    for (const auto &[key, entries] : s.bases)
        if (key.in_folder_of(r.key) && key.leaf.starts_with(prefix))
            for (const base_name &b : entries)
                if (b.seq < first) {
                    first = b.seq;
                    base_owner = &b.owner;
                }
    if (base_owner)
        return verdict_maker::make(path, "its temporary names " + std::string(path) + ".tmp.* are names of " + *base_owner);
    const named_file *named = nullptr;
    for (const auto &[key, entries] : s.names)
        if (key.in_folder_of(r.key) && key.leaf.starts_with(prefix))
            for (const named_file &n : entries)
                if (!named || n.seq < named->seq)
                    named = &n;
    if (named)
        return verdict_maker::make(path, "its temporary names " + std::string(path) + ".tmp.* take '" + named->path +
                                       "': " + named->why);
    return verdict_maker::make(path, {});
}

}  // namespace

verdict check_metrics(const char *path)
{
    if (!path || !*path)
        return verdict_maker::make(path ? path : "", {});
    verdict v = metrics_names_verdict(path);
    // Read outside the lock: the probe reads the file.
    if (v.passed() && page_probe::name_holds_archive_pages(AT_FDCWD, path, true))
        v.refuse(page_probe::holds_pages);
    if (v.passed())
        v.refuse(archive_beside_either(path));
    return v;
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

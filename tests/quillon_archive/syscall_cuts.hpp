// A power cut at the system calls of this process, over the files of one
// folder.  While on, every change made there (a write, a truncate, a sync,
// a file made, linked or removed) is one call, counted; from the chosen call
// on the power is gone: each such call fails with EIO and changes nothing.
// What the calls before changed is journalled, so that a test can build the
// files the cut may leave: each file's bytes as its last sync made them,
// plus any of its later writes, whole, lost or torn at 512-byte sectors
// (a truncate kept); a file made since the folder's last sync is there or
// not.  The calls of a file run one at a time under the model's lock, so
// that a sync on one thread and a write on another are each before or
// after the other.  Beside it, from the pages written to volume 0: the
// newest commit whose header is stable, and the items the test had closed
// when each commit's table was written (items_closed).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace syscall_cuts {

struct Change {
    uint64_t off = 0;
    std::string bytes;
    bool trunc = false;  // a truncate to off
};

struct Journal {
    std::string stable;  // as the last sync left it
    std::vector<Change> since;
    bool made = false;          // by the run
    bool entry = false;         // made, with a name in the folder
    bool entry_stable = false;  // the folder was synced after that
};

// How a cut treats what was not synced: nothing lost (a kill), everything
// lost, or each write kept, lost or torn and each unsynced entry kept or
// lost at random.
enum class Loss { none, all, random };

struct Model {
    std::mutex mu;
    std::atomic<bool> on{false};
    std::string folder, vol0;  // canonical paths
    int64_t calls = 0, cut_at = -1;  // cut_at < 0: no cut
    bool cut = false;
    std::set<ino_t> base;  // inodes of the files there at the start
    std::map<ino_t, Journal> files;
    std::atomic<int> items_closed{0};
    std::map<uint32_t, int> table_items;  // commit -> items closed when its table was written
    uint32_t header_written = 0, header_stable = 0;  // newest commit so far
};

inline Model &model()
{
    static Model m;
    return m;
}

inline std::string fd_path(int fd)
{
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline bool inside(const Model &m, const std::string &p)
{
    return p == m.folder || p.rfind(m.folder + "/", 0) == 0;
}

// The path a call names relative to dirfd.
inline std::string at_path(int dirfd, const char *path)
{
    if (!path)
        return {};
    if (path[0] == '/')
        return path;
    const std::string base = dirfd == AT_FDCWD ? std::filesystem::current_path().string() : fd_path(dirfd);
    return base + "/" + path;
}

// Whether the call may run: false once the power is gone (errno EIO).
// Under the model's lock.
inline bool may_run(Model &m)
{
    if (m.cut_at >= 0 && m.calls >= m.cut_at)
        m.cut = true;
    m.calls++;
    if (m.cut)
        errno = EIO;
    return !m.cut;
}

inline std::string read_file(int fd)
{
    const int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    if (rfd < 0)
        return out;
    char buf[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(rfd, buf, sizeof buf, at);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(rfd);
    return out;
}

// fd's journal, made at first sight: a file there at the start is stable
// as it is, any other was made by the run.
inline Journal &journal(Model &m, int fd)
{
    struct stat st {};
    fstat(fd, &st);
    auto [it, fresh] = m.files.try_emplace(st.st_ino);
    if (fresh) {
        if (m.base.count(st.st_ino))
            it->second.stable = read_file(fd);
        else
            it->second.made = true;
    }
    return it->second;
}

// Notes the header and table pages among those written to volume 0.
inline void note_pages(Model &m, int fd, const iovec *iov, int n)
{
    if (fd_path(fd) != m.vol0)
        return;
    for (int i = 0; i < n; i++) {
        if (iov[i].iov_len < 16)
            continue;
        const auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
        uint32_t magic = 0, tag = 0;
        std::memcpy(&magic, p, 4);
        std::memcpy(&tag, p + 12, 4);
        if (magic != 0x31475051)
            continue;
        if (p[4] == 1)
            m.header_written = std::max(m.header_written, tag);
        if (p[4] == 2)
            m.table_items[tag] = m.items_closed.load();
    }
}

// Runs a call on fd (a file or the folder) through the model: real() the
// call itself, returning < 0 on failure; done(result) records what it did.
template <class Real, class Done>
auto on_fd(int fd, Real real, Done done) -> decltype(real())
{
    Model &m = model();
    if (!m.on.load())
        return real();
    std::lock_guard<std::mutex> hold(m.mu);
    if (!inside(m, fd_path(fd)))
        return real();
    if (!may_run(m))
        return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        journal(m, fd);  // before the call changes it
    auto r = real();
    if (r >= 0)
        done(r);
    return r;
}

inline void wrote(int fd, const iovec *iov, int n, off_t off, ssize_t len)
{
    Model &m = model();
    Journal &j = journal(m, fd);
    std::string bytes;
    for (int i = 0; i < n && bytes.size() < static_cast<size_t>(len); i++)
        bytes.append(static_cast<const char *>(iov[i].iov_base),
                     std::min(iov[i].iov_len, static_cast<size_t>(len) - bytes.size()));
    j.since.push_back({static_cast<uint64_t>(off), std::move(bytes), false});
    note_pages(m, fd, iov, n);
}

inline void truncated(int fd, off_t size)
{
    journal(model(), fd).since.push_back({static_cast<uint64_t>(size), {}, true});
}

inline void synced(int fd)
{
    Model &m = model();
    struct stat st {};
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
        for (auto &[ino, j] : m.files)
            j.entry_stable |= j.entry;
        return;
    }
    Journal &j = journal(m, fd);
    j.stable = read_file(fd);
    j.since.clear();
    if (fd_path(fd) == m.vol0)
        m.header_stable = std::max(m.header_stable, m.header_written);
}

// An open that may make a file: counted (and refused after the cut) only
// when it makes one in the folder.
template <class Real>
int on_open(int dirfd, const char *path, int flags, Real real)
{
    Model &m = model();
    if (!m.on.load() || !(flags & O_CREAT))
        return real();
    std::lock_guard<std::mutex> hold(m.mu);
    const std::string p = at_path(dirfd, path);
    struct stat st {};
    if (!inside(m, p) || fstatat(dirfd, path, &st, 0) == 0)
        return real();
    if (!may_run(m))
        return -1;
    const int fd = real();
    if (fd >= 0)
        journal(m, fd).entry = true;
    return fd;
}

// A name made or removed in the folder (unlinkat, renameat; linkat, which
// links: a new entry of the folder).
template <class Real>
int on_name(int dirfd, const char *path, bool links, Real real)
{
    Model &m = model();
    if (!m.on.load())
        return real();
    std::lock_guard<std::mutex> hold(m.mu);
    if (!inside(m, at_path(dirfd, path)))
        return real();
    if (!may_run(m))
        return -1;
    const int r = real();
    struct stat st {};
    if (links && r == 0 && fstatat(dirfd, path, &st, 0) == 0) {
        auto [it, fresh] = m.files.try_emplace(st.st_ino);
        it->second.made |= fresh && !m.base.count(st.st_ino);
        it->second.entry = true;
    }
    return r;
}

// Starts counting the calls on the files of folder, volume 0 being vol0;
// a cut before call cut_at (none when < 0).
inline void start(const std::filesystem::path &folder, const std::filesystem::path &vol0, int64_t cut_at)
{
    Model &m = model();
    std::lock_guard<std::mutex> hold(m.mu);
    m.folder = std::filesystem::canonical(folder).string();
    m.vol0 = std::filesystem::canonical(vol0).string();
    m.calls = 0;
    m.cut_at = cut_at;
    m.cut = false;
    m.files.clear();
    m.base.clear();
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            m.base.insert(st.st_ino);
    }
    m.items_closed = 0;
    m.table_items.clear();
    m.header_written = m.header_stable = 0;
    m.on = true;
}

inline void stop()
{
    model().on = false;
}

// Writes into `to` the files of the folder as the cut leaves them.
inline void leave_image(const std::filesystem::path &to, Loss loss, uint32_t seed)
{
    namespace fs = std::filesystem;
    Model &m = model();
    std::lock_guard<std::mutex> hold(m.mu);
    std::mt19937 rng(seed);
    fs::create_directories(to);
    for (const auto &e : fs::directory_iterator(m.folder)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string img;
        auto it = m.files.find(st.st_ino);
        if (it == m.files.end()) {
            std::ifstream in(e.path(), std::ios::binary);
            img.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            const Journal &j = it->second;
            if (j.made && !j.entry_stable && loss != Loss::none && (loss == Loss::all || rng() % 2))
                continue;
            img = j.stable;
            for (const Change &c : j.since) {
                if (c.trunc) {
                    img.resize(c.off, '\0');
                    continue;
                }
                // 0 kept, 1 lost, 2 torn
                const uint32_t how = loss == Loss::none ? 0 : loss == Loss::all ? 1 : rng() % 3;
                if (how == 1)
                    continue;
                if (img.size() < c.off + c.bytes.size())
                    img.resize(c.off + c.bytes.size(), '\0');
                for (size_t s = 0; s < c.bytes.size(); s += 512)
                    if (how == 0 || rng() % 2)
                        img.replace(c.off + s, std::min<size_t>(512, c.bytes.size() - s), c.bytes, s, 512);
            }
        }
        std::ofstream(to / e.path().filename(), std::ios::binary | std::ios::trunc) << img;
    }
}

}  // namespace syscall_cuts

// When a writer's close returns, every commit it made outlasts a power cut:
// seen at the local backend's system calls.  This executable stands in for
// the disk: it notes every sync, every first open of a file and every
// header page written, in the order the process makes them; it keeps what
// each file's last sync made stable and the changes since, so that a power
// cut at any call can be built; and it fails folder syncs as a file system
// that cannot sync folders does.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ar_archive.h"
#include "archive_fixture.hpp"
#include "vrx_io.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

struct Event {
    char what;  // 'o' first open of the file, 's' file sync, 'd' folder sync, 'h' header page, 'w' other write,
                // 'l' a file made unnamed linked at a name, 'c' close returned
    std::string path;
};

std::mutex g_mu;
std::atomic<bool> g_on{false};
std::vector<Event> g_events;
std::set<std::string> g_opened;

template <class Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string path_of(int fd)
{
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void note(char what, int fd)
{
    if (!g_on)
        return;
    std::string p = path_of(fd);
    std::lock_guard<std::mutex> hold(g_mu);
    if (what == 'o' && !g_opened.insert(p).second)
        return;
    g_events.push_back({what, std::move(p)});
}

// A whole page written alone whose page header names the header kind.
void note_write(int fd, const void *first, size_t len)
{
    constexpr uint32_t kMagic = 0x31475051;
    uint32_t magic = 0;
    if (len == 4096)
        std::memcpy(&magic, first, 4);
    note(magic == kMagic && static_cast<const uint8_t *>(first)[4] == 1 ? 'h' : 'w', fd);
}

void note_sync(int fd)
{
    struct stat st;
    note(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? 'd' : 's', fd);
}

// Folder syncs fail with this errno while it is not 0.
std::atomic<int> g_dir_sync_errno{0};

// What a power cut may leave of the changes since a file's last sync.
enum class Tear {
    kept,             // all of them: also what a killed writer leaves
    lost,             // none
    first_page_lost,  // all but the sectors of the file's first page
    torn,             // every other 512-byte sector of each write
};
constexpr Tear kTears[] = {Tear::kept, Tear::lost, Tear::first_page_lost, Tear::torn};
const char *tear_name(Tear t)
{
    return t == Tear::kept ? "kept" : t == Tear::lost ? "lost" : t == Tear::first_page_lost ? "first page lost" : "torn";
}

// The files of one folder as a power cut at any call would leave them.
// Each call on them while `on` is a place a cut may strike: before call N
// the images of each Tear not built before (`seen`) are written under
// `images`/N/<tear>.  The folder's entries are taken as they are at the
// call (kept, however new).
struct CutWatch {
    struct Change {
        bool trunc;
        uint64_t off;  // the size, for a truncation
        std::string bytes;
    };
    struct Bytes {
        std::string stable;
        std::vector<Change> since;
    };
    std::mutex mu;
    std::atomic<bool> on{false};
    std::string folder;
    uint64_t calls = 0;
    fs::path images;
    std::unordered_set<size_t> seen;  // hashes of the images built so far
    std::map<std::pair<dev_t, ino_t>, Bytes> files;
} g_cut;
thread_local bool t_own_calls = false;  // the watch's own file calls pass unseen

bool watched(int fd)
{
    const std::string p = path_of(fd);
    return p.rfind(g_cut.folder + "/", 0) == 0;
}

std::string whole_file(int fd)
{
    std::string out;
    char buf[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// The record of fd's file, begun with what it holds now when first seen.
CutWatch::Bytes &bytes_of_fd(int fd, bool made = false)
{
    struct stat st {};
    fstat(fd, &st);
    auto [it, added] = g_cut.files.try_emplace({st.st_dev, st.st_ino});
    if (made) {
        it->second = {};
    } else if (added) {
        it->second.stable = whole_file(fd);
    }
    return it->second;
}

std::string torn_image(const CutWatch::Bytes &b, Tear tear)
{
    std::string img = b.stable;
    if (tear == Tear::lost)
        return img;
    for (const CutWatch::Change &c : b.since) {
        if (c.trunc) {
            img.resize(c.off, '\0');
            continue;
        }
        if (img.size() < c.off + c.bytes.size())
            img.resize(c.off + c.bytes.size(), '\0');
        for (size_t i = 0; i < c.bytes.size();) {
            const uint64_t at = c.off + i, sector = at / 512;
            const size_t n = std::min<size_t>(c.bytes.size() - i, (sector + 1) * 512 - at);
            const bool keep = tear == Tear::kept || (tear == Tear::first_page_lost && at >= 4096) ||
                              (tear == Tear::torn && sector % 2 == 0);
            if (keep)
                img.replace(at, n, c.bytes, i, n);
            i += n;
        }
    }
    return img;
}

// A call about to be made: the images a cut there may leave.
void cut_point()
{
    if (!g_cut.on || t_own_calls)
        return;
    const fs::path at = g_cut.images / std::to_string(g_cut.calls++);
    t_own_calls = true;
    for (Tear tear : kTears) {
        std::map<std::string, std::string> image;
        std::string whole;
        for (const auto &e : fs::directory_iterator(g_cut.folder)) {
            struct stat st {};
            if (lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto it = g_cut.files.find({st.st_dev, st.st_ino});
            image[e.path().filename()] = it != g_cut.files.end() ? torn_image(it->second, tear) : bytes_of(e.path());
        }
        for (const auto &[name, bytes] : image)
            whole += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
        if (!g_cut.seen.insert(std::hash<std::string>()(whole)).second)
            continue;
        const fs::path to = at / tear_name(tear);
        fs::create_directories(to);
        for (const auto &[name, bytes] : image)
            std::ofstream(to / name, std::ios::binary) << bytes;
    }
    t_own_calls = false;
}

bool cut_watching()
{
    return g_cut.on && !t_own_calls;
}

}  // namespace

namespace {

template <class Open>
int opened(Open next, int dirfd, const char *path, int flags, va_list ap)
{
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    std::unique_lock<std::mutex> cut(g_cut.mu, std::defer_lock);
    if (cut_watching()) {
        cut.lock();
        cut_point();
    }
    const int fd = next(dirfd, path, flags, mode);
    if (fd >= 0)
        note('o', fd);
    // A file made now starts empty, whatever an earlier one of its number held.
    const bool made = (flags & O_TMPFILE) == O_TMPFILE || ((flags & O_CREAT) && (flags & O_EXCL));
    if (fd >= 0 && cut.owns_lock() && watched(fd))
        bytes_of_fd(fd, made);
    return fd;
}

// A call on fd's file that changes it or makes it stable: cut before it,
// and the record of what it did after (change: fd's record and the result).
template <class Call, class Change>
auto watched_call(int fd, Call call, Change change)
{
    std::unique_lock<std::mutex> cut(g_cut.mu, std::defer_lock);
    if (cut_watching()) {
        cut.lock();
        cut_point();
    }
    CutWatch::Bytes *b = cut.owns_lock() && watched(fd) ? &bytes_of_fd(fd) : nullptr;
    auto r = call();
    if (b)
        change(*b, r);
    return r;
}

// A call that changes names: cut before it.
template <class Call>
int naming_call(Call call)
{
    std::unique_lock<std::mutex> cut(g_cut.mu, std::defer_lock);
    if (cut_watching()) {
        cut.lock();
        cut_point();
    }
    return call();
}

void synced(int fd, CutWatch::Bytes &b, int r)
{
    if (r == 0) {
        b.stable = whole_file(fd);
        b.since.clear();
    }
}

}  // namespace

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    static auto next = real<int (*)(int, const char *, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    const int fd = opened(next, dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...)
{
    static auto next = real<int (*)(int, const char *, int, ...)>("openat64");
    va_list ap;
    va_start(ap, flags);
    const int fd = opened(next, dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    struct stat st;
    if (const int e = g_dir_sync_errno.load(); e && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = e;
        return -1;
    }
    const int r = watched_call(fd, [&] { return next(fd); }, [&](CutWatch::Bytes &b, int r) { synced(fd, b, r); });
    if (r == 0)
        note_sync(fd);
    return r;
}

extern "C" int fdatasync(int fd)
{
    static auto next = real<int (*)(int)>("fdatasync");
    const int r = watched_call(fd, [&] { return next(fd); }, [&](CutWatch::Bytes &b, int r) { synced(fd, b, r); });
    if (r == 0)
        note_sync(fd);
    return r;
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    note_write(fd, buf, n);
    return watched_call(fd, [&] { return next(fd, buf, n, off); }, [&](CutWatch::Bytes &b, ssize_t r) {
        if (r > 0)
            b.since.push_back({false, static_cast<uint64_t>(off), std::string(static_cast<const char *>(buf),
                                                                              static_cast<size_t>(r))});
    });
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int n, off_t off)
{
    static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
    size_t len = 0;
    for (int i = 0; i < n; i++)
        len += iov[i].iov_len;
    if (n > 0)
        note_write(fd, iov[0].iov_base, n == 1 ? len : 0);
    return watched_call(fd, [&] { return next(fd, iov, n, off); }, [&](CutWatch::Bytes &b, ssize_t r) {
        std::string bytes;
        for (int i = 0; i < n && r > 0 && bytes.size() < static_cast<size_t>(r); i++)
            bytes.append(static_cast<const char *>(iov[i].iov_base),
                         std::min(iov[i].iov_len, static_cast<size_t>(r) - bytes.size()));
        if (r > 0)
            b.since.push_back({false, static_cast<uint64_t>(off), std::move(bytes)});
    });
}

extern "C" int ftruncate(int fd, off_t size)
{
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    return watched_call(fd, [&] { return next(fd, size); }, [&](CutWatch::Bytes &b, int r) {
        if (r == 0)
            b.since.push_back({true, static_cast<uint64_t>(size), {}});
    });
}

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    static auto next = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    const int r = naming_call([&] { return next(olddirfd, oldpath, newdirfd, newpath, flags); });
    constexpr std::string_view kFd = "/proc/self/fd/";
    if (r == 0 && oldpath && std::string_view(oldpath).starts_with(kFd))
        note('l', std::atoi(oldpath + kFd.size()));
    return r;
}

extern "C" int unlinkat(int dirfd, const char *path, int flags)
{
    static auto next = real<int (*)(int, const char *, int)>("unlinkat");
    return naming_call([&] { return next(dirfd, path, flags); });
}

namespace {

class DurableClose : public QuillonArchiveTest {
protected:
    // The events of one run of fn, which ends in a close.
    template <class Fn>
    std::vector<Event> traced(Fn fn)
    {
        {
            std::lock_guard<std::mutex> hold(g_mu);
            g_events.clear();
            g_opened.clear();
        }
        g_on = true;
        fn();
        g_on = false;
        std::lock_guard<std::mutex> hold(g_mu);
        std::vector<Event> mine;
        const std::string folder = fs::canonical(tmp()).string();
        for (Event &e : g_events)
            if (e.what == 'c' || e.path == folder || e.path.rfind(folder + "/", 0) == 0)
                mine.push_back(std::move(e));
        return mine;
    }
    static void closed(archive *a)
    {
        ASSERT_EQ(archive_close(a, nullptr), 0);
        std::lock_guard<std::mutex> hold(g_mu);
        g_events.push_back({'c', ""});
    }
    std::set<std::string> files_now()
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(tmp()))
            names.insert(fs::canonical(e.path()).string());
        return names;
    }
    // Each file the run made has its folder synced after its entry was
    // made (its first open, or its link when it was made unnamed) and
    // before the header after its first sync since (an autocommit chain may
    // write a header that does not count a volume made since, never one
    // that counts a volume not synced); the last header is synced before
    // the close returns.
    void expect_durable(const std::vector<Event> &ev, const std::set<std::string> &before)
    {
        const std::string folder = fs::canonical(tmp()).string(), vol0 = fs::canonical(path()).string();
        auto at = [&](char what, const std::string &p, size_t from, size_t to) {
            for (size_t i = from; i < to; i++)
                if (ev[i].what == what && ev[i].path == p)
                    return true;
            return false;
        };
        size_t last_header = ev.size(), close = ev.size(), made = 0;
        for (size_t i = 0; i < ev.size(); i++) {
            if (ev[i].what == 'h')
                last_header = i;
            if (ev[i].what == 'c')
                close = i;
            if (ev[i].what != 'o' || ev[i].path == folder || before.count(ev[i].path))
                continue;
            made++;
            size_t entry = i;
            while (entry < ev.size() && !(ev[entry].what == 'l' && ev[entry].path == ev[i].path))
                entry++;
            if (entry == ev.size())
                entry = i;
            size_t header = entry;
            while (header < ev.size() && !(ev[header].what == 's' && ev[header].path == ev[i].path))
                header++;
            while (header < ev.size() && ev[header].what != 'h')
                header++;
            ASSERT_LT(header, ev.size()) << ev[i].path << " not synced before a header";
            EXPECT_TRUE(at('d', folder, entry, header)) << ev[i].path << ": its folder is not synced before the header";
        }
        EXPECT_GT(made, 0u);
        ASSERT_LT(last_header, close) << "no header before the close";
        EXPECT_TRUE(at('s', vol0, last_header, close)) << "the last header is not synced before the close returns";
    }
};

// A split put into a new archive with one commit; more volumes added by an
// autocommit chain of a second writer; then closes with nothing to commit:
// a read-only run and a write-mode run that changes nothing sync nothing.
TEST_F(DurableClose, MadeVolumesAndTheLastHeaderAreStableWhenTheCloseReturns)
{
    const std::vector<uint8_t> first = pattern(2500000, 1), more = pattern(6 << 20, 2);
    {
        SCOPED_TRACE("a new split archive, one commit");
        Handle a(archive_alloc());
        const auto before = files_now();
        auto ev = traced([&] {
            archive_set_split_size(a.get(), 1 << 20);
            ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
            archive_set_autocommit(a.get(), false);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), "a", first);
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_commit(a.get()), 0);
            closed(a.get());
        });
        ASSERT_TRUE(fs::exists(tmp() / (std::string(name()) + ".2")));
        expect_durable(ev, before);
        // The creation's empty header is stable, its entry too, before
        // anything follows it: a power cut that kept later pages but lost
        // it would leave pages that no header names.
        const std::string folder = fs::canonical(tmp()).string(), vol0 = fs::canonical(path()).string();
        auto created = std::find_if(ev.begin(), ev.end(), [&](const Event &e) { return e.what == 'h'; });
        ASSERT_NE(created, ev.end());
        EXPECT_EQ(created->path, vol0);
        bool synced = false;
        auto next = created + 1;
        for (; next != ev.end() && next->what != 'w' && next->what != 'h'; ++next)
            synced |= next->what == 's' && next->path == vol0;
        const bool entry = std::any_of(ev.begin(), next, [&](const Event &e) { return e.what == 'd' && e.path == folder; });
        EXPECT_TRUE(synced && entry) << "the creation's header is not stable before the next write";
    }
    {
        SCOPED_TRACE("volumes added by an autocommit chain");
        Handle a(archive_alloc());
        const auto before = files_now();
        auto ev = traced([&] {
            archive_set_split_size(a.get(), 1 << 20);
            ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
            archive_set_autocommit_params(a.get(), 1 << 20, 0, 0);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
            ASSERT_EQ(try_put(a.get(), "b", more, 256 << 10), 0);
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            closed(a.get());
        });
        EXPECT_GE(std::count_if(ev.begin(), ev.end(), [](const Event &e) { return e.what == 'h'; }), 2);
        expect_durable(ev, before);
    }
    for (int mode : {AR_MODE_READONLY, AR_MODE_REWRITE}) {
        SCOPED_TRACE(mode == AR_MODE_READONLY ? "a read-only run" : "a write-mode run that changes nothing");
        Handle a(archive_alloc());
        auto ev = traced([&] {
            ASSERT_EQ(archive_open(a.get(), dir(), name(), mode | AR_MODE_FLAG_TOOL, nullptr), 0);
            EXPECT_EQ(read_all(a.get(), "b", AR_SLICE_LAST), more);
            closed(a.get());
        });
        for (const Event &e : ev)
            EXPECT_TRUE(e.what == 'c' || e.what == 'o') << e.what << " " << e.path;
    }
    Handle a = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(validate_all(a.get()), "");
    EXPECT_EQ(read_all(a.get(), "a", AR_SLICE_LAST), first);
}

// A split put cut off by a power cut at each of its calls, or killed
// there: in every image the cut may leave, a writer opens the archive, and
// a put that makes new volumes succeeds with no file removed by hand; what
// the commit before held stays whole.
TEST_F(DurableClose, APutAfterACutAtEachCallOfASplitPutMakesItsVolumes)
{
    const std::vector<uint8_t> first = pattern(1500000, 1), cut_off = pattern(2500000, 2), next = pattern(1200000, 3);
    auto put_split = [&](ar_io_dir *d, const std::string &item, const std::vector<uint8_t> &data) {
        Handle a(archive_alloc());
        archive_set_split_size(a.get(), 1 << 20);
        ar_error e{};
        int rc = archive_open(a.get(), d, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &e);
        std::string said = e.text ? e.text : "";
        ar_error_fini(&e);
        if (rc == 0)
            rc = archive_slice_create(a.get(), AR_SLICE_INC);
        if (rc == 0)
            rc = try_put(a.get(), item, data);
        if (rc == 0)
            rc = archive_slice_finish(a.get());
        if (rc == 0)
            rc = archive_commit(a.get());
        if (const ar_error *last = archive_get_io_error(a.get()); rc && said.empty() && last && last->text)
            said = last->text;
        if (int c = archive_close(a.get(), nullptr); rc == 0)
            rc = c;
        return rc ? std::to_string(rc) + " " + said : std::string();
    };
    ASSERT_EQ(put_split(dir(), "a", first), "");
    // One run: the images of a cut at each call are built as the put goes.
    vault_test::TempDir images("cut-images");
    {
        std::lock_guard<std::mutex> hold(g_cut.mu);
        g_cut.folder = fs::canonical(tmp()).string();
        g_cut.files.clear();
        g_cut.seen.clear();
        g_cut.calls = 0;
        g_cut.images = images.path();
        g_cut.on = true;
    }
    ASSERT_EQ(put_split(dir(), "b", cut_off), "");
    g_cut.on = false;
    const uint64_t cuts = g_cut.calls;
    std::vector<std::string> failed;
    size_t tried = 0;
    for (uint64_t at = 0; at < cuts; at++) {
        for (Tear tear : kTears) {
            // The same image from another call or tear is tried once.
            const fs::path img = images.path() / std::to_string(at) / tear_name(tear);
            if (!fs::exists(img))
                continue;
            tried++;
            ar_io_dir *d = nullptr;
            ASSERT_EQ(ar_io_open_local_dir(img.c_str(), nullptr, &d, nullptr), 0);
            d->flags = dir()->flags;
            std::string fault = put_split(d, "c", next);
            if (fault.empty()) {
                Handle r(archive_alloc());
                fault = archive_open(r.get(), d, name(), AR_MODE_READONLY | AR_MODE_FLAG_TOOL, nullptr) != 0
                            ? "no read-only open"
                        : read_all(r.get(), "a", AR_SLICE_LAST) != first ? "the committed item is not whole"
                        : read_all(r.get(), "c", AR_SLICE_LAST) != next  ? "the next put's item is not whole"
                                                                         : validate_all(r.get());
            }
            ar_io_dir_put(d);
            if (!fault.empty())
                failed.push_back("call " + std::to_string(at) + ", " + tear_name(tear) + ": " + fault);
            fs::remove_all(img);
        }
    }
    EXPECT_GT(cuts, 20u);
    std::string shown;
    for (size_t i = 0; i < failed.size() && i < 5; i++)
        shown += "\n" + failed[i];
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << tried << " images over " << cuts
                                << " calls failed the next put, e.g." << shown;
}

// Where the file system refuses to sync a folder as unsupported (EINVAL,
// EOPNOTSUPP), a writer goes on, saying so once; any other failure of a
// folder sync still fails the write (or removal) that needed it.
TEST_F(DurableClose, AFolderSyncRefusedAsUnsupportedLeavesWritesGoingOn)
{
    const struct {
        int errnum;
        bool goes_on;
    } cases[] = {{EINVAL, true}, {EOPNOTSUPP, true}, {EIO, false}, {EROFS, false}, {EBADF, false}, {ENOSPC, false}};
    const std::vector<uint8_t> small = pattern(5000, 1), big = pattern(2500000, 2);
    const fs::path log = tmp() / "log";
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);
    const int level = __vrx_log_level;
    __vrx_log_level = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.errnum));
        const fs::path folder = tmp() / std::to_string(c.errnum);
        fs::create_directory(folder);
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(folder.c_str(), nullptr, &d, nullptr), 0);
        d->flags = dir()->flags;
        // Each a new file in the folder: volume 0 of a new archive, without
        // and with an item, and further volumes of a split put.
        const struct {
            const char *what;
            const char *archive;
            uint32_t split;
            std::vector<uint8_t> data;
        } writes[] = {
            {"a creation", "made.vlt", 0, {}},
            {"a put into a new archive", "plain.vlt", 0, small},
            {"a split put making volumes", "made.vlt", 1 << 20, big},
        };
        for (const auto &w : writes) {
            SCOPED_TRACE(w.what);
            g_dir_sync_errno = c.errnum;
            Handle a(archive_alloc());
            archive_set_split_size(a.get(), w.split);
            int rc = archive_open(a.get(), d, w.archive, AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr);
            if (rc == 0)
                rc = archive_slice_create(a.get(), AR_SLICE_FULL);
            if (rc == 0 && !w.data.empty())
                rc = try_put(a.get(), "x", w.data);
            if (rc == 0)
                rc = archive_slice_finish(a.get());
            if (rc == 0)
                rc = archive_commit(a.get());
            if (int r = archive_close(a.get(), nullptr); rc == 0)
                rc = r;
            g_dir_sync_errno = 0;
            EXPECT_EQ(rc == 0, c.goes_on) << rc;
            if (!c.goes_on)
                continue;
            Handle r(archive_alloc());
            ASSERT_EQ(archive_open(r.get(), d, w.archive, AR_MODE_READONLY | AR_MODE_FLAG_TOOL, nullptr), 0);
            EXPECT_EQ(validate_all(r.get()), "");
            if (!w.data.empty()) {
                EXPECT_EQ(read_all(r.get(), "x", AR_SLICE_LAST), w.data);
            }
        }
        if (c.goes_on) {
            EXPECT_TRUE(fs::exists(folder / "made.vlt.2"));
        }
        // A removal syncs the folder as well.
        g_dir_sync_errno = c.errnum;
        const int removed = archive_delete(d, "made.vlt", nullptr);
        g_dir_sync_errno = 0;
        EXPECT_EQ(removed == 0, c.goes_on) << removed;
        if (c.goes_on) {
            EXPECT_FALSE(fs::exists(folder / "made.vlt.1"));
        }
        ar_io_dir_put(d);
        // Said once for the folder, at level 1.
        std::istringstream said(bytes_of(log));
        size_t lines = 0;
        for (std::string line; std::getline(said, line);)
            lines += line.find(folder.string() + "/") != std::string::npos &&
                     line.find("its folder cannot be synced") != std::string::npos;
        EXPECT_EQ(lines, c.goes_on ? 1u : 0u) << bytes_of(log);
    }
    __vrx_log_level = level;
}

}  // namespace

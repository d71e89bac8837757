// When a writer's close returns, every commit it made outlasts a power cut:
// seen at the local backend's system calls.  This executable stands in for
// the disk: it notes every sync, every first open of a file, every header
// page written and every truncate, in the order the process makes them; and
// it fails folder syncs as a file system that cannot sync folders does.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ar_archive.h"
#include "archive_fixture.hpp"
#include "syscall_cuts.hpp"
#include "vrx_io.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

struct Event {
    char what;  // 'o' first open of the file, 's' file sync, 'd' folder sync, 'h' header page, 'w' other write,
                // 'l' a file made unnamed linked at a name, 't' truncate, 'z' truncate to nothing,
                // 'c' close returned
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

}  // namespace

namespace {

template <class Open>
int opened(Open next, int dirfd, const char *path, int flags, va_list ap)
{
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    const int fd = syscall_cuts::on_open(dirfd, path, flags, [&] { return next(dirfd, path, flags, mode); });
    if (fd >= 0)
        note('o', fd);
    return fd;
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

// Folder syncs fail with this errno while it is not 0.
std::atomic<int> g_dir_sync_errno{0};

extern "C" int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    struct stat st;
    if (const int e = g_dir_sync_errno.load(); e && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = e;
        return -1;
    }
    const int r = syscall_cuts::on_fd(fd, [&] { return next(fd); }, [&](int) { syscall_cuts::synced(fd); });
    if (r == 0)
        note_sync(fd);
    return r;
}

extern "C" int fdatasync(int fd)
{
    static auto next = real<int (*)(int)>("fdatasync");
    const int r = syscall_cuts::on_fd(fd, [&] { return next(fd); }, [&](int) { syscall_cuts::synced(fd); });
    if (r == 0)
        note_sync(fd);
    return r;
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    note_write(fd, buf, n);
    const iovec v{const_cast<void *>(buf), n};
    return syscall_cuts::on_fd(fd, [&] { return next(fd, buf, n, off); },
                               [&](ssize_t w) { syscall_cuts::wrote(fd, &v, 1, off, w); });
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int n, off_t off)
{
    static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
    size_t len = 0;
    for (int i = 0; i < n; i++)
        len += iov[i].iov_len;
    if (n > 0)
        note_write(fd, iov[0].iov_base, n == 1 ? len : 0);
    return syscall_cuts::on_fd(fd, [&] { return next(fd, iov, n, off); },
                               [&](ssize_t w) { syscall_cuts::wrote(fd, iov, n, off, w); });
}

extern "C" int ftruncate(int fd, off_t size)
{
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    const int r =
        syscall_cuts::on_fd(fd, [&] { return next(fd, size); }, [&](int) { syscall_cuts::truncated(fd, size); });
    if (r == 0)
        note(size ? 't' : 'z', fd);
    return r;
}

extern "C" int unlinkat(int dirfd, const char *path, int flags)
{
    static auto next = real<int (*)(int, const char *, int)>("unlinkat");
    return syscall_cuts::on_name(dirfd, path, false, [&] { return next(dirfd, path, flags); });
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    static auto next = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    const int r = syscall_cuts::on_name(to_dir, to, true, [&] { return next(from_dir, from, to_dir, to, flags); });
    constexpr std::string_view kFd = "/proc/self/fd/";
    if (r == 0 && from && std::string_view(from).starts_with(kFd))
        note('l', std::atoi(from + kFd.size()));
    return r;
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
    return syscall_cuts::on_name(to_dir, to, false, [&] { return next(from_dir, from, to_dir, to); });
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
    // A new archive in `in` split into volumes of `split` bytes, holding
    // items "base0", "base1", ... of a full slice, each stored by a commit
    // of its own (small ones would share a segment).
    void make_split(ar_io_dir *in, uint64_t split, const std::vector<std::vector<uint8_t>> &items)
    {
        Handle a(archive_alloc());
        archive_set_split_size(a.get(), split);
        ASSERT_EQ(archive_open(a.get(), in, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (size_t i = 0; i < items.size(); i++) {
            put(a.get(), "base" + std::to_string(i), items[i]);
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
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
    void expect_durable(const std::vector<Event> &ev, const std::set<std::string> &before, bool makes_files = true)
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
        EXPECT_EQ(made > 0, makes_files);
        ASSERT_LT(last_header, close) << "no header before the close";
        EXPECT_TRUE(at('s', vol0, last_header, close)) << "the last header is not synced before the close returns";
    }
    // Each cut of volume 0 leaves it ending in a stable header: what stays
    // below a cut is stable before it (the header cut away may be the only
    // stable one until its successor is), and the cut is stable before
    // anything is written past it and before the close returns.
    void expect_stable_cuts(const std::vector<Event> &ev)
    {
        const std::string vol0 = fs::canonical(path()).string();
        bool synced = false, written = false, cut = false;
        int cuts = 0;
        for (const Event &e : ev) {
            if (e.what == 'c' && cut)
                ADD_FAILURE() << "the cut is not synced before the close returns";
            if (e.path != vol0)
                continue;
            switch (e.what) {
            case 'w':
            case 'h':
                if (cut)
                    ADD_FAILURE() << "written past the cut before the cut is synced";
                written = true, cut = false;  // told once
                break;
            case 's':
                synced = true, written = false, cut = false;
                break;
            case 't':
                EXPECT_TRUE(synced && !written) << "what stays below the cut is not synced before it";
                [[fallthrough]];
            case 'z':
                cut = true;
                cuts++;
                break;
            }
        }
        EXPECT_EQ(cuts, 1);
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

// The places that cut volume 0: a compaction (its new last commit written
// over space older commits used), a write-mode open at an older commit (as
// a revert to the last good state does) with and without a commit after
// it, and the restart of a creation that stopped before its first commit.
TEST_F(DurableClose, CutsOfTheFirstVolumeAreStableInOrder)
{
    const ReusedSpaceArchive reused = reused_space_archive();
    enum class At { Newest, Older, Stray };  // Stray: a volume of zeros
    const struct {
        const char *what;
        At at;
        std::function<void(archive *)> run;
    } rows[] = {
        {"a compaction", At::Newest,
         [](archive *a) {
             archive_set_compact_thresholds(a, 1, 1);
             ASSERT_EQ(archive_compact(a), 0);
         }},
        {"an open at an older commit", At::Older, [](archive *) {}},
        {"an open at an older commit, then a commit", At::Older,
         [](archive *a) {
             put(a, "x", pattern(20000, 9));
             ASSERT_EQ(archive_commit(a), 0);
         }},
        {"a creation that stopped before its first commit", At::Stray, [](archive *) {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto &e : fs::directory_iterator(tmp()))
            fs::remove_all(e.path());
        if (row.at == At::Stray)
            std::ofstream(path(), std::ios::binary) << std::string(3 * 4096, '\0');
        else
            make_fixture(reused.script.c_str());
        uint64_t at = ~0ull;
        if (row.at == At::Older) {
            const auto h = last_good_headers(dir(), name(), 2);
            ASSERT_EQ(h.size(), 2u);
            at = h[1].hdr_offs;
        }
        Handle a(archive_alloc());
        auto ev = traced([&] {
            ar_error e{};
            ASSERT_EQ(archive_open_at(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL,
                                      row.at == At::Older ? 0 : -1, at, &e),
                      0)
                << (e.text ? e.text : "");
            row.run(a.get());
            closed(a.get());
        });
        expect_stable_cuts(ev);
    }
}

// On a split archive of many volumes a commit syncs the volumes written
// since their last sync, the folder where one was made, and volume 0: no
// other volume, however many the writer holds open.
TEST_F(DurableClose, ACommitSyncsOnlyTheVolumesWrittenAndVolumeZero)
{
    // A volume holds one segment of the item (at most 512 KiB), its last
    // volume 100000 bytes, with room for a small put.
    constexpr uint64_t kSplit = 1 << 18;
    const std::vector<uint8_t> base = pattern((6 << 20) + 100000, 1);
    make_split(dir(), kSplit, {base});
    ASSERT_GE(files_now().size(), 10u);
    const std::string folder = fs::canonical(tmp()).string(), vol0 = fs::canonical(path()).string();
    const struct {
        const char *what;
        size_t size;
        uint64_t autocommit;  // 0: one commit in place
        bool makes_volumes;
        size_t volumes_synced;  // at most, besides volume 0
    } rows[] = {
        {"a small put", 4096, 0, false, 1},
        {"a put that makes a volume", 300000, 0, true, 2},
        {"an autocommit chain that makes volumes", 1500000, 256 << 10, true, 8},
    };
    uint32_t seed = 2;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> data = pattern(r.size, seed++);
        const auto before = files_now();
        const std::string item = "i" + std::to_string(seed);
        Handle a(archive_alloc());
        auto ev = traced([&] {
            archive_set_split_size(a.get(), kSplit);
            ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
            if (r.autocommit)
                archive_set_autocommit_params(a.get(), r.autocommit, 0, 0);
            else
                archive_set_autocommit(a.get(), false);
            // Every volume open, as in a writer that read them first.
            EXPECT_EQ(read_all(a.get(), "base0", AR_SLICE_LAST), base);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
            ASSERT_EQ(try_put(a.get(), item, data, 64 << 10), 0);
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_commit(a.get()), 0);
            closed(a.get());
        });
        expect_durable(ev, before, r.makes_volumes);
        std::set<std::string> written, synced, made;
        bool folder_synced = false;
        for (const Event &e : ev) {
            if (e.what == 'w' || e.what == 'h')
                written.insert(e.path);
            if (e.what == 's')
                synced.insert(e.path);
            if (e.what == 'o' && e.path != folder && !before.count(e.path))
                made.insert(e.path);
            folder_synced |= e.what == 'd' && e.path == folder;
        }
        written.insert(vol0);
        EXPECT_EQ(synced, written) << "the volumes synced are not those written and volume 0";
        EXPECT_LE(synced.size(), r.volumes_synced + 1);
        EXPECT_EQ(folder_synced, !made.empty());
        Handle ro = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(ro.get(), item, AR_SLICE_LAST), data);
    }
    Handle a = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(validate_all(a.get()), "");
    EXPECT_EQ(read_all(a.get(), "base0", AR_SLICE_LAST), base);
}

// A kill or a power cut at each call of a writer on a split archive of many
// volumes, by commits in place and by an autocommit chain that makes
// volumes: whatever the cut keeps of what was not synced (all of it, none,
// or each write kept, lost or torn at 512-byte sectors and each new folder
// entry kept or lost), the archive opens at a commit, in a writer too,
// every item of the newest commit whose header was stable reads back whole,
// any newer item reads as a part of what was put, and the archive's checks
// pass.
TEST_F(DurableClose, APowerCutAtEachCallOfASplitWriterLosesNothingCommitted)
{
    // A volume holds one segment of the base item (at most 512 KiB), its
    // last volume 100000 bytes, with room for a small put.
    constexpr uint64_t kSplit = 1 << 18;
    const fs::path live = tmp() / "live", img = tmp() / "img";
    fs::create_directories(live);
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(live.c_str(), nullptr, &d, nullptr), 0);
    const std::unique_ptr<ar_io_dir, void (*)(ar_io_dir *)> hold_d(d, ar_io_dir_put);
    auto opened = [&](ar_io_dir *in, int mode) {
        Handle a(archive_alloc());
        archive_set_split_size(a.get(), kSplit);
        ar_error e{};
        const int rc = archive_open(a.get(), in, name(), mode | AR_MODE_FLAG_TOOL, &e);
        EXPECT_EQ(rc, 0) << (e.text ? e.text : "");
        ar_error_fini(&e);
        if (rc)
            a.reset();
        return a;
    };
    const std::vector<std::vector<uint8_t>> base_items = {pattern((512 << 10) + 100000, 1)};
    make_split(d, kSplit, base_items);
    std::map<std::string, std::string> base;
    for (const auto &e : fs::directory_iterator(live))
        base[e.path().filename().string()] = bytes_of(e.path());
    ASSERT_EQ(base.size(), 3u);
    const struct {
        const char *what;
        uint64_t autocommit;  // 0: a commit after each put
        std::vector<size_t> sizes;
    } rows[] = {
        {"commits in place", 0, {4096, 200000}},
        {"an autocommit chain", 64 << 10, {200000, 4096, 100000}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::vector<uint8_t>> data;
        for (size_t i = 0; i < r.sizes.size(); i++)
            data.push_back(pattern(r.sizes[i], static_cast<uint32_t>(10 + i)));
        auto item = [](size_t i) { return "i" + std::to_string(i); };
        // One run of the writer from the base, cut before call cut_at: the
        // calls it made.
        auto run = [&](int64_t cut_at) {
            for (const auto &e : fs::directory_iterator(live))
                fs::remove(e.path());
            for (auto &[n, b] : base)
                std::ofstream(live / n, std::ios::binary) << b;
            syscall_cuts::start(live, live / name(), cut_at);
            {
                Handle a(archive_alloc());
                archive_set_split_size(a.get(), kSplit);
                bool ok = archive_open(a.get(), d, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr) == 0;
                if (ok && r.autocommit)
                    archive_set_autocommit_params(a.get(), r.autocommit, 0, 0);
                else if (ok)
                    archive_set_autocommit(a.get(), false);
                ok = ok && archive_slice_create(a.get(), AR_SLICE_INC) == 0;
                for (size_t i = 0; ok && i < data.size(); i++) {
                    ok = try_put(a.get(), item(i), data[i], 64 << 10) == 0;
                    if (ok)
                        syscall_cuts::model().items_closed = static_cast<int>(i + 1);
                    ok = ok && (r.autocommit || archive_commit(a.get()) == 0);
                }
                ok = ok && archive_slice_finish(a.get()) == 0;
                if (!ok || archive_close(a.get(), nullptr) != 0) {
                    EXPECT_GE(cut_at, 0) << "the writer failed without a cut";
                }
            }
            syscall_cuts::stop();
            return syscall_cuts::model().calls;
        };
        // The archive a cut left: opened at a commit, nothing stable lost.
        auto check = [&](const std::string &how, bool validate) {
            SCOPED_TRACE(how);
            const auto &m = syscall_cuts::model();
            const auto stable = m.table_items.find(m.header_stable);
            const int whole = stable == m.table_items.end() ? 0 : stable->second;
            ar_io_dir *at = nullptr;
            ASSERT_EQ(ar_io_open_local_dir(img.c_str(), nullptr, &at, nullptr), 0);
            {
                Handle a = opened(at, AR_MODE_READONLY);
                if (a) {
                    EXPECT_EQ(read_all(a.get(), "base0", AR_SLICE_LAST), base_items[0]);
                    for (size_t i = 0; i < data.size(); i++) {
                        const std::vector<uint8_t> got = read_all(a.get(), item(i), AR_SLICE_LAST);
                        if (static_cast<int>(i) < whole)
                            EXPECT_EQ(got, data[i]) << item(i) << " of a stable commit";
                        else
                            EXPECT_TRUE(got.size() <= data[i].size() &&
                                        std::equal(got.begin(), got.end(), data[i].begin()))
                                << item(i) << " is no part of what was put";
                    }
                    if (validate) {
                        EXPECT_EQ(validate_all(a.get()), "");
                    }
                }
            }
            // No writer refuses it either.
            opened(at, AR_MODE_REWRITE);
            ar_io_dir_put(at);
            fs::remove_all(img);
        };
        const int64_t calls = run(-1);
        ASSERT_EQ(syscall_cuts::model().table_items.rbegin()->second, static_cast<int>(data.size()));
        syscall_cuts::leave_image(img, syscall_cuts::Loss::all, 0);
        check("no cut", true);
        for (int64_t k = 0; k < calls && !HasFailure(); k++) {
            SCOPED_TRACE("cut before call " + std::to_string(k) + " of " + std::to_string(calls));
            run(k);
            syscall_cuts::leave_image(img, syscall_cuts::Loss::none, 0);
            check("a kill: every write kept", false);
            syscall_cuts::leave_image(img, syscall_cuts::Loss::all, 0);
            check("every unsynced change lost", false);
            syscall_cuts::leave_image(img, syscall_cuts::Loss::random, static_cast<uint32_t>(k));
            check("unsynced changes kept, lost or torn", true);
        }
    }
}

// A split put cut off by a kill or a power cut at each of its calls: in
// every image the cut may leave (every unsynced change kept, none, some
// kept, lost or torn, or all but the sectors of each file's first page),
// a writer opens the archive and a put that makes new volumes succeeds
// with no file removed by hand; what the commit before held stays whole.
TEST_F(DurableClose, APutAfterACutAtEachCallOfASplitPutMakesItsVolumes)
{
    const std::vector<uint8_t> first = pattern(1500000, 1), cut_off = pattern(2500000, 2), next = pattern(1200000, 3);
    const fs::path live = tmp() / "live", img = tmp() / "img";
    fs::create_directories(live);
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(live.c_str(), nullptr, &d, nullptr), 0);
    const std::unique_ptr<ar_io_dir, void (*)(ar_io_dir *)> hold_d(d, ar_io_dir_put);
    // "" or the failure.
    auto put_split = [&](ar_io_dir *in, const std::string &item, const std::vector<uint8_t> &data) {
        Handle a(archive_alloc());
        archive_set_split_size(a.get(), 1 << 20);
        ar_error e{};
        int rc = archive_open(a.get(), in, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &e);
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
    ASSERT_EQ(put_split(d, "a", first), "");
    std::map<std::string, std::string> base;
    for (const auto &e : fs::directory_iterator(live))
        base[e.path().filename().string()] = bytes_of(e.path());
    auto run = [&](int64_t cut_at) {
        for (const auto &e : fs::directory_iterator(live))
            fs::remove(e.path());
        for (auto &[n, b] : base)
            std::ofstream(live / n, std::ios::binary) << b;
        syscall_cuts::start(live, live / name(), cut_at);
        const std::string failed = put_split(d, "b", cut_off);
        syscall_cuts::stop();
        EXPECT_TRUE(failed.empty() || cut_at >= 0) << failed;
        return syscall_cuts::model().calls;
    };
    const int64_t calls = run(-1);
    std::vector<std::string> failed;
    std::set<size_t> seen;
    for (int64_t k = 0; k < calls; k++) {
        run(k);
        for (auto loss : {syscall_cuts::Loss::none, syscall_cuts::Loss::all, syscall_cuts::Loss::first_page,
                          syscall_cuts::Loss::random}) {
            syscall_cuts::leave_image(img, loss, static_cast<uint32_t>(k));
            // The same image from another call or loss is tried once.
            std::string whole;
            for (const auto &e : fs::directory_iterator(img))
                whole += e.path().filename().string() + '\0' + bytes_of(e.path()) + '\0';
            if (seen.insert(std::hash<std::string>()(whole)).second) {
                ar_io_dir *at = nullptr;
                ASSERT_EQ(ar_io_open_local_dir(img.c_str(), nullptr, &at, nullptr), 0);
                std::string fault = put_split(at, "c", next);
                if (fault.empty()) {
                    Handle r(archive_alloc());
                    fault = archive_open(r.get(), at, name(), AR_MODE_READONLY | AR_MODE_FLAG_TOOL, nullptr) != 0
                                ? "no read-only open"
                            : read_all(r.get(), "a", AR_SLICE_LAST) != first ? "the committed item is not whole"
                            : read_all(r.get(), "c", AR_SLICE_LAST) != next  ? "the next put's item is not whole"
                                                                             : validate_all(r.get());
                }
                ar_io_dir_put(at);
                if (!fault.empty())
                    failed.push_back("cut before call " + std::to_string(k) + ", loss " +
                                     std::to_string(static_cast<int>(loss)) + ": " + fault);
            }
            fs::remove_all(img);
        }
    }
    EXPECT_GT(calls, 20);
    std::string shown;
    for (size_t i = 0; i < failed.size() && i < 5; i++)
        shown += "\n" + failed[i];
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << seen.size() << " images over " << calls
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

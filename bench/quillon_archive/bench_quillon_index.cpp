// The archive's goals next to raw costs measured in the same run: a 1 GiB
// item against cp + sync and cat, 200 000 items of 4 KiB (peak memory,
// throughput, space), the pages one item costs in an archive of a million,
// and dedup of a copy shifted by one byte against SHA-1 of the same bytes.
// Usage: bench_quillon_index [--dir=PATH] [--size=MiB] [--small=N]
//        [--large=N] [--shift=MiB] [--runs=N] [--read-kib=N]
// (N = 0 skips the part: --small, --large, --shift, --size)
#include <fcntl.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ar_archive.h"

// Runs up to four measurements one after another, each printing its figures beside a goal that is
// shown but not enforced. Data comes from the seeded generator fill, archives are held open by an
// Ar for the length of a scope, and put and read_item move whole items through them. A failed
// archive call that goes through check ends the process. The large item goes first because its
// write speed, kept in g_put_mibs, is what the small items are compared with.
extern char **environ;

namespace {

namespace fs = std::filesystem;

fs::path g_dir = ".";
// g_size_mib and g_shift_mib are in MiB and g_read_kib in KiB; g_small and g_large count items.
uint64_t g_size_mib = 1024, g_small = 200000, g_large = 1000000, g_shift_mib = 100, g_runs = 5, g_read_kib = 8192;

// The steady clock does not jump when the wall clock is set, but only differences between two
// calls mean anything.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A xorshift generator: the same seed gives the same bytes. The added 1 makes seed 0 start from
// state 1, as a state of 0 would stay 0 for ever. Only whole 8-byte words are written, so up to 7
// bytes at the end of an odd-sized buffer keep their old value.
void fill(std::vector<uint8_t> &buf, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
    }
}

// Runs a command, its standard output to out when given.
int run(std::vector<std::string> args, const char *out = nullptr)
{
    // posix_spawnp wants writable strings and a null at the end; args is taken by value, so the
    // pointers stay valid until the child has been waited for.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opened without O_CREAT, so the target must exist already, as /dev/null does.
    if (out)
        posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 || waitpid(pid, &status, 0) < 0)
        return -1;
    // The exit status of the command, or -1 when it could not be started, could not be waited for
    // or was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// fsync works on the file and not on the writer, so this also makes durable what a finished cp
// wrote. A path that cannot be opened is passed over silently.
void fsync_path(const fs::path &p)
{
    int fd = open(p.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Owns the directory and the archive for one scope. A failed open ends the process, so code that
// holds an Ar can use both without a test.
struct Ar {
    ar_io_dir *d = nullptr;
    archive *a = nullptr;
    explicit Ar(int mode, const char *name = "bench.vlt")
    {
        ar_error e{};
        if (ar_io_open_local_dir(g_dir.c_str(), nullptr, &d, &e) != 0) {
            std::fprintf(stderr, "cannot open %s\n", g_dir.c_str());
            std::exit(1);
        }
        a = archive_alloc();
        if (archive_open(a, d, name, mode | AR_MODE_FLAG_TOOL, &e) != 0) {
            std::fprintf(stderr, "cannot open the archive: %s\n", e.text ? e.text : "");
            std::exit(1);
        }
        ar_error_fini(&e);
    }
    ~Ar()
    {
        // A bench that has closed the archive itself leaves only the freeing to do. The archive is
        // freed before the directory it was opened in is given back.
        if (archive_is_opened(a) && archive_close(a, nullptr) != 0)
            std::fprintf(stderr, "close failed\n");
        archive_free(a);
        ar_io_dir_put(d);
    }
};

std::string name_of(const char *prefix, uint64_t i)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%llu", prefix, static_cast<unsigned long long>(i));
    return buf;
}

void check(int rc, const char *what)
{
    // Only negative values are failures; a positive result passes.
    if (rc < 0) {
        std::fprintf(stderr, "%s failed: %d %s\n", what, rc, ar_strerror(rc));
        std::exit(1);
    }
}

// Writes one item from a generator of chunks.
template <class Gen>
void put(archive *a, std::string_view name, uint64_t size, Gen gen)
{
    // Calls gen with the current offset until size bytes are written. gen must not return an empty
    // chunk, or the offset would never move on; with size 0 it is not called at all.
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n{name.data(), name.size()};
    check(archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it), "item open");
    check(archive_item_get_write_stream(it, 0, &s), "write stream");
    for (uint64_t off = 0; off < size;) {
        // Binds to a returned reference without a copy and keeps a returned temporary, such as a
        // span, alive until the write is done.
        auto &&c = gen(off);
        // A generator may return more than is left: the tail is cut here, so it can hand back a
        // full buffer each time.
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(c.size(), size - off));
        check(archive_stream_write(s, off, c.data(), len, 0), "write");
        off += len;
    }
    // The order matters: the stream is closed first, then the item is marked complete, then its
    // handle is let go.
    check(archive_stream_close(s), "stream close");
    check(archive_item_complete(it), "complete");
    check(archive_item_close(it), "item close");
}

// Returns the number of bytes read, which the caller compares with the size it expects; buf only
// sets the length of each read and is overwritten by the next one.
uint64_t read_item(archive *a, const std::string &name, std::vector<uint8_t> &buf)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n{name.data(), name.size()};
    if (archive_item_query(a, &n, AR_SLICE_LAST, &it) != 1)
        check(AR_ENOTFOUND, "query");
    check(archive_item_get_read_stream(it, 0, &s), "read stream");
    uint64_t off = 0, size = archive_stream_get_size(s);
    while (off < size) {
        uint32_t count = 0;
        int rc = archive_stream_read(s, off, buf.data(), static_cast<uint32_t>(buf.size()), &count);
        // AR_EHOLE is let through, and count moves the offset past the hole as it does for data.
        if (rc != 0 && rc != AR_EHOLE)
            check(rc, "read");
        if (!count)
            break;
        off += count;
    }
    archive_stream_close(s);
    archive_item_close(it);
    return off;
}

// ---- 1 GiB item ----------------------------------------------------------

double g_put_mibs = 0;

// Best and every run of one measured command.
struct Runs {
    std::vector<double> t;
    // The shortest time, or 0 when nothing has been run.
    double best() const { return t.empty() ? 0 : *std::min_element(t.begin(), t.end()); }
    std::string list() const
    {
        std::string out;
        for (double v : t) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%.3f", out.empty() ? "" : " ", v);
            out += b;
        }
        return out;
    }
};

// Puts the file's bytes as one item, read from the page cache in the
// chunks the other benches use; the archive's data is durable at the end.
void put_file(const fs::path &src, uint64_t size)
{
    std::vector<uint8_t> chunk(8 << 20);
    int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    // Declared inside the function so that its destructor closes the archive before the return,
    // which keeps the close within the time the caller measures.
    Ar ar(AR_MODE_REWRITE);
    check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
    put(ar.a, "big", size, [&](uint64_t off) -> const std::vector<uint8_t> & {
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
        // A short read also ends the run, since the rest of the buffer would still hold bytes of
        // the chunk before.
        if (pread(fd, chunk.data(), want, static_cast<off_t>(off)) != static_cast<ssize_t>(want)) {
            std::perror("pread");
            std::exit(1);
        }
        return chunk;
    });
    check(archive_slice_finish(ar.a), "finish");
    // Set before ar leaves its scope, so that the close in its destructor already runs with
    // flushing on.
    archive_set_flush_on_commit(ar.a, 1);
    close(fd);
}

// The put against cp followed by a sync of the copy, the same bytes on the
// same disk: both read a source in the page cache and end with their bytes
// durable.  The disk behind this machine varies a lot from one second to the
// next and a large write slows the one right after it, so each run starts
// from a sync of whatever is still in flight, the two alternate in order,
// and the best of the runs counts.  The warm read is timed against cat to
// /dev/null of the copy, both after an untimed pass.
void bench_large_item()
{
    uint64_t size = g_size_mib << 20;
    fs::path src = g_dir / "bench.src", dst = g_dir / "bench.dst", vlt = g_dir / "bench.vlt";
    {
        // Random bytes: neither side gains from zeros or repeats.
        std::vector<uint8_t> chunk(8 << 20);
        std::ofstream f(src, std::ios::binary | std::ios::trunc);
        for (uint64_t off = 0; off < size; off += chunk.size()) {
            // Seeds start at 1 and differ for each chunk: 1024 MiB makes 128 chunks with seeds 1
            // to 128.
            fill(chunk, off / chunk.size() + 1);
            f.write(reinterpret_cast<const char *>(chunk.data()),
                    static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - off)));
        }
    }
    // Without this, writing back the new source could fall into the first timed run.
    fsync_path(src);
    Runs cp, pt;
    auto time_cp = [&] {
        // The old copy is removed before the sync, so that neither the removal nor its write-back
        // is timed.
        fs::remove(dst);
        run({"sync"});
        double t0 = now_s();
        run({"cp", src.string(), dst.string()});
        fsync_path(dst);
        cp.t.push_back(now_s() - t0);
    };
    auto time_put = [&] {
        fs::remove(vlt);
        run({"sync"});
        double t0 = now_s();
        put_file(src, size);
        pt.t.push_back(now_s() - t0);
    };
    for (uint64_t r = 0; r < g_runs; r++) {
        // Even runs time cp first and odd runs the put, so neither always follows the other's
        // large write.
        if (r % 2) {
            time_put();
            time_cp();
        } else {
            time_cp();
            time_put();
        }
        std::printf("  run %llu: cp + sync %.3f s, put %.3f s\n", static_cast<unsigned long long>(r + 1),
                    cp.t.back(), pt.t.back());
        std::fflush(stdout);
    }
    // Kept for bench_small_items. The ratio printed below divides cp's time by the put's, which
    // equals put speed over cp speed: 2.0 s for cp and 2.5 s for the put give 0.80.
    g_put_mibs = static_cast<double>(g_size_mib) / pt.best();
    std::printf("put of %llu MiB: best %.3f s (%.0f MiB/s); cp + sync: best %.3f s (%.0f MiB/s); "
                "ratio %.2f (goal >= 0.9)\n",
                static_cast<unsigned long long>(g_size_mib), pt.best(), g_put_mibs, cp.best(),
                static_cast<double>(g_size_mib) / cp.best(), cp.best() / pt.best());
    std::vector<uint8_t> buf(g_read_kib << 10);
    Runs cat, rd;
    uint64_t got = 0;
    // One pass more than g_runs, because pass 0 is not counted.
    for (uint64_t r = 0; r <= g_runs; r++) {
        double t0 = now_s();
        run({"cat", dst.string()}, "/dev/null");
        double c = now_s() - t0;
        t0 = now_s();
        {
            // Opening and closing the archive are part of the read time, just as starting the
            // process is part of cat's.
            Ar ar(AR_MODE_READONLY);
            got = read_item(ar.a, "big", buf);
        }
        double d = now_s() - t0;
        // A short read would look fast, so it ends the bench before its time is recorded.
        if (got != size) {
            std::fprintf(stderr, "read %llu bytes of %llu\n", static_cast<unsigned long long>(got),
                         static_cast<unsigned long long>(size));
            std::exit(1);
        }
        if (r == 0)
            continue;  // the pass that makes both warm
        cat.t.push_back(c);
        rd.t.push_back(d);
        std::printf("  run %llu: cat %.4f s, read %.4f s\n", static_cast<unsigned long long>(r), c, d);
    }
    std::printf("warm read in %llu KiB calls: best %.4f s (%.0f MiB/s); cat: best %.4f s (%.0f MiB/s); "
                "ratio %.2f (goal >= 0.8)\n",
                static_cast<unsigned long long>(g_read_kib), rd.best(), static_cast<double>(g_size_mib) / rd.best(),
                cat.best(), static_cast<double>(g_size_mib) / cat.best(), cat.best() / rd.best());
    fs::remove(src);
    fs::remove(dst);
    fs::remove(vlt);
}

// ---- many small items ------------------------------------------------------

void bench_small_items()
{
    fs::remove(g_dir / "small.vlt");
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    // The work runs in a child so that the peak memory it reports is its own and not that of the
    // large item's buffers.
    pid_t pid = fork();
    if (pid == 0) {
        // Items are made before the clock starts, as the large put reads a
        // file made beforehand: item i is the 4 KiB window of a 2 MiB random
        // pool at byte 8 i (wrapping round), its first 8 bytes stamped with
        // i, so no two are equal and the pool is all the memory they take.
        constexpr size_t kItem = 4096, kPool = 2u << 20;
        // The extra 4 KiB let a window that starts at the last position, 8 bytes before the end of
        // the pool, still be read in full.
        std::vector<uint8_t> pool(kPool + kItem);
        fill(pool, 7);
        char name[32] = "dir/file-";
        // The digits are written over the same place after the 9-character prefix, so making a
        // name allocates nothing. The 23 characters left hold the 20 digits of the largest 64-bit
        // number.
        const size_t stem = std::strlen(name);
        double t0 = now_s();
        uint64_t meta = 0;
        {
            Ar ar(AR_MODE_REWRITE, "small.vlt");
            check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
            for (uint64_t i = 0; i < g_small; i++) {
                // The start wraps after 262144 items: item 262144 begins at byte 0 again, but its
                // stamp differs from that of item 0.
                uint8_t *win = pool.data() + i * 8 % kPool;
                // The stamp also falls into the window of the item before, which put has already
                // written and closed by now.
                std::memcpy(win, &i, sizeof i);
                char *end = std::to_chars(name + stem, name + sizeof name, i).ptr;
                put(ar.a, std::string_view(name, static_cast<size_t>(end - name)), kItem,
                    [&](uint64_t) { return std::span<const uint8_t>(win, kItem); });
            }
            check(archive_slice_finish(ar.a), "finish");
            // Committed before the space usage is read, so that the figure covers all the items.
            check(archive_commit(ar.a), "commit");
            meta = archive_get_space_usage(ar.a).metadata;
        }
        // Taken after the inner scope, so the close of the archive is included.
        double t = now_s() - t0;
        // Linux gives ru_maxrss in KiB, so dividing by 1024 prints MiB.
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        double data = static_cast<double>(g_small) * 4096;
        double mibs = data / t / (1 << 20);
        double file = static_cast<double>(fs::file_size(g_dir / "small.vlt"));
        // The ratio to the large put prints as 0 when that part was skipped with --size=0. The
        // last figure is the file size over data plus index, so 1.00 would mean no other space is
        // used.
        std::printf("%llu items of 4 KiB: %.2f s (%.0f MiB/s, ratio %.2f to the large put, goal >= 0.3); "
                    "peak memory %.1f MiB (goal <= 128); file %.1f MiB for %.1f MiB data + %.1f MiB index: "
                    "%.3f (goal <= 1.15)\n",
                    static_cast<unsigned long long>(g_small), t, mibs, g_put_mibs > 0 ? mibs / g_put_mibs : 0.0,
                    static_cast<double>(ru.ru_maxrss) / 1024, file / (1 << 20), data / (1 << 20),
                    static_cast<double>(meta) / (1 << 20), file / (data + static_cast<double>(meta)));
        // _exit does not flush stdio, so the line would be lost without this.
        std::fflush(stdout);
        _exit(0);
    }
    // The file is removed only after the child is done with it.
    waitpid(pid, nullptr, 0);
    fs::remove(g_dir / "small.vlt");
}

// ---- one item in a large archive -----------------------------------------

void bench_one_item_cost()
{
    fs::remove(g_dir / "large.vlt");
    Ar ar(AR_MODE_REWRITE, "large.vlt");
    // With autocommit off, the explicit commits below decide how many items share one; the
    // measurement needs exactly one item in each.
    archive_set_autocommit(ar.a, false);
    check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
    std::vector<uint8_t> item(64);
    double t0 = now_s();
    for (uint64_t i = 0; i < g_large; i++) {
        fill(item, i);
        put(ar.a, name_of("f", i), item.size(), [&](uint64_t) -> const auto & { return item; });
        // Commits after items 19999, 39999 and so on, 50 times for a million; the commit after the
        // loop takes whatever is left over.
        if (i % 20000 == 19999)
            check(archive_commit(ar.a), "commit");
    }
    check(archive_commit(ar.a), "commit");
    double build = now_s() - t0;
    // Turns the index's bytes into 4 KiB pages, the unit the commits are counted in.
    uint64_t index_pages = archive_get_space_usage(ar.a).metadata / 4096;
    std::vector<uint64_t> pages, index;
    double c0 = now_s();
    for (int i = 0; i < 50; i++) {
        // The counter keeps running from the open, so the cost of one item is the difference
        // across its put and commit.
        uint64_t before = archive_get_io_stats(ar.a).write_pages;
        // Seeds from 1073741824 upwards lie beyond those of the default million items, so the
        // added contents are new.
        fill(item, 1u << 30 | static_cast<uint32_t>(i));
        put(ar.a, name_of("added-", static_cast<uint64_t>(i)), item.size(), [&](uint64_t) -> const auto & { return item; });
        check(archive_commit(ar.a), "commit");
        pages.push_back(archive_get_io_stats(ar.a).write_pages - before);
        index.push_back(ar_fixture_last_commit_pages(ar.a));
    }
    double per_commit = (now_s() - c0) / 50;
    std::vector<uint64_t> sorted = pages;
    // Sorted in a copy; of the 50 values the element at index 25 is taken as the median and the
    // last one as the maximum.
    std::sort(sorted.begin(), sorted.end());
    uint64_t total = 0;
    for (uint64_t p : pages)
        total += p;
    std::printf("archive of %llu items (built in %.1f s, index %llu pages): one-item commits write median %llu, "
                "mean %.1f, max %llu pages (data, trees, table, header; goal: a few dozen), %.1f ms each; "
                "ratio of median to the index %.5f\n",
                static_cast<unsigned long long>(g_large), build, static_cast<unsigned long long>(index_pages),
                static_cast<unsigned long long>(sorted[sorted.size() / 2]), static_cast<double>(total) / 50,
                static_cast<unsigned long long>(sorted.back()), per_commit * 1000,
                static_cast<double>(sorted[sorted.size() / 2]) / static_cast<double>(index_pages));
    check(archive_slice_finish(ar.a), "finish");
    // Closed here rather than by the destructor, so that the file can be removed afterwards.
    archive_close(ar.a, nullptr);
    fs::remove(g_dir / "large.vlt");
}

// ---- dedup of a shifted copy ---------------------------------------------

void bench_shifted_dedup()
{
    uint64_t size = g_shift_mib << 20;
    std::vector<uint8_t> data(size), shifted(size + 1);
    fill(data, 99);
    // One byte in front moves all the rest by one, so no block of the copy lies at the offset it
    // had in the original.
    shifted[0] = 0x42;
    std::memcpy(shifted.data() + 1, data.data(), size);
    double t0 = now_s();
    uint8_t md[20];
    // Hashes the same bytes once in memory, as a yardstick without any disk work.
    SHA1(data.data(), data.size(), md);
    double sha = now_s() - t0;
    fs::remove(g_dir / "dedup.vlt");
    Ar ar(AR_MODE_REWRITE, "dedup.vlt");
    // The settings are made after the open and before the slice, so both puts run under the same
    // ones.
    check(archive_set_dedup(ar.a, 1), "dedup");
    check(archive_set_hash_window_width(ar.a, 64), "width");
    check(archive_set_hash_window_step(ar.a, 1), "step");
    check(archive_set_hash_bits(ar.a, 16), "bits");
    check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
    // One buffer serves both generators. The reference returned is valid only until the next call,
    // which is enough because put writes each piece before it asks for another.
    std::vector<uint8_t> piece;
    auto from = [&](const std::vector<uint8_t> &src) {
        return [&src, &piece](uint64_t off) -> const std::vector<uint8_t> & {
            // The end is held to the source's size: the 100 MiB copy with its extra byte ends in a
            // piece of 4 MiB and 1 byte.
            piece.assign(src.begin() + static_cast<long>(off),
                         src.begin() + static_cast<long>(std::min<uint64_t>(src.size(), off + (8 << 20))));
            return piece;
        };
    };
    t0 = now_s();
    put(ar.a, "orig", data.size(), from(data));
    check(archive_commit(ar.a), "commit");
    double first = now_s() - t0;
    // Read after the first commit, so the growth measured later belongs to the shifted copy alone.
    uint64_t before = archive_get_space_usage(ar.a).data;
    t0 = now_s();
    put(ar.a, "shifted", shifted.size(), from(shifted));
    check(archive_commit(ar.a), "commit");
    double second = now_s() - t0;
    uint64_t grown = archive_get_space_usage(ar.a).data - before;
    // Growth is set against the original size: 1 MiB of new data for a 100 MiB copy prints 99.00
    // %. The last ratio is SHA-1's time over the shifted put's, so 0.2 s against 0.4 s gives 0.50.
    std::printf("dedup (hash width 64, step 1, bits 16) of %llu MiB shifted by one byte: %.2f %% deduplicated "
                "(%llu bytes new; goal >= 95 %%); put %.2f s first, %.2f s shifted; SHA-1 alone %.2f s: ratio %.2f\n",
                static_cast<unsigned long long>(g_shift_mib),
                100.0 * (1.0 - static_cast<double>(grown) / static_cast<double>(size)),
                static_cast<unsigned long long>(grown), first, second, sha, sha / second);
    check(archive_slice_finish(ar.a), "finish");
    archive_close(ar.a, nullptr);
    fs::remove(g_dir / "dedup.vlt");
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Matches only at the start of the argument and reads plain decimal digits, with no unit
        // suffix. It returns false when the key differs, so the chain below tries the next key and
        // reaches the usage text only if none fits.
        auto num = [&](const char *key, uint64_t &v) {
            if (a.rfind(key, 0) != 0)
                return false;
            v = std::strtoull(a.c_str() + std::strlen(key), nullptr, 10);
            return true;
        };
        if (a.rfind("--dir=", 0) == 0)
            g_dir = a.substr(6);
        else if (!num("--size=", g_size_mib) && !num("--small=", g_small) && !num("--large=", g_large) &&
                 !num("--shift=", g_shift_mib) && !num("--runs=", g_runs) && !num("--read-kib=", g_read_kib)) {
            std::fprintf(stderr,
                         "usage: %s [--dir=PATH] [--size=MiB] [--small=N] [--large=N] [--shift=MiB] [--runs=N] "
                         "[--read-kib=N]\n",
                         argv[0]);
            return 2;
        }
    }
    // Without a run there would be no best time to divide by, and an empty buffer could never read
    // anything.
    if (g_runs == 0 || g_read_kib == 0) {
        std::fprintf(stderr, "--runs and --read-kib must be at least 1\n");
        return 2;
    }
    // The large item must come before the small ones, which use its speed.
    if (g_size_mib)
        bench_large_item();
    if (g_small)
        bench_small_items();
    if (g_shift_mib)
        bench_shifted_dedup();
    if (g_large)
        bench_one_item_cost();
    return 0;
}

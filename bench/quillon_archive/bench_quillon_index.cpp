// The archive's goals next to raw costs measured in the same run: a 1 GiB
// item against cp + sync and cat, 200 000 items of 4 KiB (peak memory,
// throughput, space), the pages one item costs in an archive of a million,
// and dedup of a copy shifted by one byte against SHA-1 of the same bytes.
// Usage: bench_quillon_index [--dir=PATH] [--size=MiB] [--small=N]
//        [--large=N] [--shift=MiB]
#include <fcntl.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ar_archive.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

fs::path g_dir = ".";
uint64_t g_size_mib = 1024, g_small = 200000, g_large = 1000000, g_shift_mib = 100;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fill(std::vector<uint8_t> &buf, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
    }
}

int run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void fsync_path(const fs::path &p)
{
    int fd = open(p.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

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
    if (rc < 0) {
        std::fprintf(stderr, "%s failed: %d %s\n", what, rc, ar_strerror(rc));
        std::exit(1);
    }
}

// Writes one item from a generator of chunks.
template <class Gen>
void put(archive *a, const std::string &name, uint64_t size, Gen gen)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n{name.data(), name.size()};
    check(archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it), "item open");
    check(archive_item_get_write_stream(it, 0, &s), "write stream");
    for (uint64_t off = 0; off < size;) {
        const std::vector<uint8_t> &c = gen(off);
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(c.size(), size - off));
        check(archive_stream_write(s, off, c.data(), len, 0), "write");
        off += len;
    }
    check(archive_stream_close(s), "stream close");
    check(archive_item_complete(it), "complete");
    check(archive_item_close(it), "item close");
}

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

void bench_large_item()
{
    uint64_t size = g_size_mib << 20;
    std::vector<uint8_t> chunk(8 << 20);
    auto gen = [&](uint64_t off) -> const std::vector<uint8_t> & {
        fill(chunk, off / chunk.size() + 1);
        return chunk;
    };
    fs::path src = g_dir / "bench.src", dst = g_dir / "bench.dst";
    // Writing the same bytes with write(2) and a sync: the raw cost of
    // going through the page cache (cp itself copies inside the kernel).
    double t0 = now_s();
    {
        std::ofstream f(src, std::ios::binary | std::ios::trunc);
        for (uint64_t off = 0; off < size; off += chunk.size())
            f.write(reinterpret_cast<const char *>(gen(off).data()), static_cast<std::streamsize>(chunk.size()));
    }
    fsync_path(src);
    double wr = now_s() - t0;
    t0 = now_s();
    run({"cp", src.string(), dst.string()});
    fsync_path(dst);
    double cp = now_s() - t0;
    fs::remove(g_dir / "bench.vlt");
    t0 = now_s();
    {
        Ar ar(AR_MODE_REWRITE);
        check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
        put(ar.a, "big", size, gen);
        check(archive_slice_finish(ar.a), "finish");
        archive_set_flush_on_commit(ar.a, 1);
    }
    double put_t = now_s() - t0;
    g_put_mibs = static_cast<double>(g_size_mib) / put_t;
    std::printf("put of %llu MiB: %.2f s (%.0f MiB/s); cp + sync: %.2f s (%.0f MiB/s), ratio %.2f (goal >= 0.9); "
                "write(2) + sync of the same bytes: %.2f s (%.0f MiB/s), ratio %.2f\n",
                static_cast<unsigned long long>(g_size_mib), put_t, g_put_mibs, cp,
                static_cast<double>(g_size_mib) / cp, cp / put_t, wr, static_cast<double>(g_size_mib) / wr, wr / put_t);
    // Warm cache: read once, then time a second pass of each.
    std::vector<uint8_t> buf(8 << 20);
    for (int pass = 0; pass < 2; pass++) {
        t0 = now_s();
        run({"sh", "-c", "cat '" + dst.string() + "' > /dev/null"});
        double cat = now_s() - t0;
        t0 = now_s();
        uint64_t got = 0;
        {
            Ar ar(AR_MODE_READONLY);
            got = read_item(ar.a, "big", buf);
        }
        double rd = now_s() - t0;
        if (pass == 1)
            std::printf("warm read: %.2f s (%.0f MiB/s, %llu bytes); cat: %.2f s (%.0f MiB/s); ratio %.2f (goal >= 0.8)\n",
                        rd, static_cast<double>(g_size_mib) / rd, static_cast<unsigned long long>(got), cat,
                        static_cast<double>(g_size_mib) / cat, cat / rd);
    }
    fs::remove(src);
    fs::remove(dst);
    fs::remove(g_dir / "bench.vlt");
}

// ---- many small items ------------------------------------------------------

void bench_small_items()
{
    fs::remove(g_dir / "small.vlt");
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<uint8_t> item(4096);
        double t0 = now_s();
        uint64_t meta = 0;
        {
            Ar ar(AR_MODE_REWRITE, "small.vlt");
            check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
            for (uint64_t i = 0; i < g_small; i++) {
                fill(item, i + 7);
                put(ar.a, name_of("dir/file-", i), item.size(), [&](uint64_t) -> const auto & { return item; });
            }
            check(archive_slice_finish(ar.a), "finish");
            check(archive_commit(ar.a), "commit");
            meta = archive_get_space_usage(ar.a).metadata;
        }
        double t = now_s() - t0;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        double data = static_cast<double>(g_small) * 4096;
        double mibs = data / t / (1 << 20);
        double file = static_cast<double>(fs::file_size(g_dir / "small.vlt"));
        std::printf("%llu items of 4 KiB: %.2f s (%.0f MiB/s, ratio %.2f to the large put, goal >= 0.3); "
                    "peak memory %.1f MiB (goal <= 128); file %.1f MiB for %.1f MiB data + %.1f MiB index: "
                    "%.3f (goal <= 1.15)\n",
                    static_cast<unsigned long long>(g_small), t, mibs, g_put_mibs > 0 ? mibs / g_put_mibs : 0.0,
                    static_cast<double>(ru.ru_maxrss) / 1024, file / (1 << 20), data / (1 << 20),
                    static_cast<double>(meta) / (1 << 20), file / (data + static_cast<double>(meta)));
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    fs::remove(g_dir / "small.vlt");
}

// ---- one item in a large archive -----------------------------------------

void bench_one_item_cost()
{
    fs::remove(g_dir / "large.vlt");
    Ar ar(AR_MODE_REWRITE, "large.vlt");
    archive_set_autocommit(ar.a, false);
    check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
    std::vector<uint8_t> item(64);
    double t0 = now_s();
    for (uint64_t i = 0; i < g_large; i++) {
        fill(item, i);
        put(ar.a, name_of("f", i), item.size(), [&](uint64_t) -> const auto & { return item; });
        if (i % 20000 == 19999)
            check(archive_commit(ar.a), "commit");
    }
    check(archive_commit(ar.a), "commit");
    double build = now_s() - t0;
    uint64_t index_pages = archive_get_space_usage(ar.a).metadata / 4096;
    std::vector<uint64_t> pages, index;
    double c0 = now_s();
    for (int i = 0; i < 50; i++) {
        uint64_t before = archive_get_io_stats(ar.a).write_pages;
        fill(item, 1u << 30 | static_cast<uint32_t>(i));
        put(ar.a, name_of("added-", static_cast<uint64_t>(i)), item.size(), [&](uint64_t) -> const auto & { return item; });
        check(archive_commit(ar.a), "commit");
        pages.push_back(archive_get_io_stats(ar.a).write_pages - before);
        index.push_back(ar_fixture_last_commit_pages(ar.a));
    }
    double per_commit = (now_s() - c0) / 50;
    std::vector<uint64_t> sorted = pages;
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
    archive_close(ar.a, nullptr);
    fs::remove(g_dir / "large.vlt");
}

// ---- dedup of a shifted copy ---------------------------------------------

void bench_shifted_dedup()
{
    uint64_t size = g_shift_mib << 20;
    std::vector<uint8_t> data(size), shifted(size + 1);
    fill(data, 99);
    shifted[0] = 0x42;
    std::memcpy(shifted.data() + 1, data.data(), size);
    double t0 = now_s();
    uint8_t md[20];
    SHA1(data.data(), data.size(), md);
    double sha = now_s() - t0;
    fs::remove(g_dir / "dedup.vlt");
    Ar ar(AR_MODE_REWRITE, "dedup.vlt");
    check(archive_set_dedup(ar.a, 1), "dedup");
    check(archive_set_hash_window_width(ar.a, 64), "width");
    check(archive_set_hash_window_step(ar.a, 1), "step");
    check(archive_set_hash_bits(ar.a, 16), "bits");
    check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
    std::vector<uint8_t> piece;
    auto from = [&](const std::vector<uint8_t> &src) {
        return [&src, &piece](uint64_t off) -> const std::vector<uint8_t> & {
            piece.assign(src.begin() + static_cast<long>(off),
                         src.begin() + static_cast<long>(std::min<uint64_t>(src.size(), off + (8 << 20))));
            return piece;
        };
    };
    t0 = now_s();
    put(ar.a, "orig", data.size(), from(data));
    check(archive_commit(ar.a), "commit");
    double first = now_s() - t0;
    uint64_t before = archive_get_space_usage(ar.a).data;
    t0 = now_s();
    put(ar.a, "shifted", shifted.size(), from(shifted));
    check(archive_commit(ar.a), "commit");
    double second = now_s() - t0;
    uint64_t grown = archive_get_space_usage(ar.a).data - before;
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
        auto num = [&](const char *key, uint64_t &v) {
            if (a.rfind(key, 0) != 0)
                return false;
            v = std::strtoull(a.c_str() + std::strlen(key), nullptr, 10);
            return true;
        };
        if (a.rfind("--dir=", 0) == 0)
            g_dir = a.substr(6);
        else if (!num("--size=", g_size_mib) && !num("--small=", g_small) && !num("--large=", g_large) &&
                 !num("--shift=", g_shift_mib)) {
            std::fprintf(stderr, "usage: %s [--dir=PATH] [--size=MiB] [--small=N] [--large=N] [--shift=MiB]\n", argv[0]);
            return 2;
        }
    }
    bench_large_item();
    bench_small_items();
    bench_shifted_dedup();
    bench_one_item_cost();
    return 0;
}

// vaultctl's index dumps (--dump-data-map, --dump-name-map, --dump-segments)
// of an archive of
// many small items against cat of the archive to /dev/null, in the same run
// and alternating, with the file in the page cache: the dumps read only the
// index, so each should take at most cat's time.  Peak memory (max RSS) of
// each dump is shown for an archive of a tenth of the items too: it should
// stay flat as the archive grows.  Floors measured in the same run are
// printed beside the figures: the fixed cost of a dump (vaultctl on an empty
// archive, against cat of an empty file), the bytes each dump reads (its
// index) and writes (its text), and the time to write those bytes to
// /dev/null from a prepared buffer, and to copy them into that buffer first:
// no formatter can produce the text faster than the copy.  Usage:
// bench_vaultctl_dumps [--items=N] [--dir=PATH] [--runs=N] [--keep] [--reuse=PATH]
// (default 1 000 000 items of 100 bytes in ".", 3 runs; --keep leaves the
// archives in place for a profiler; --reuse works in PATH, builds there only
// the archives it lacks for the item count and leaves them for the next run).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"
#include "quillon.h"

namespace {

namespace fs = std::filesystem;
using bench::cores;
using bench::Runs;

struct Run {
    double seconds;
    long max_rss_kib;
    uint64_t read_bytes, written_bytes;  // through read and write calls
};

// A "name: value" line of /proc/PID/io, or 0.
uint64_t io_count(const std::string &io, const char *name)
{
    const size_t at = io.find(name);
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + std::strlen(name), nullptr, 10);
}

// The command line's time, peak memory and I/O; a failure ends the bench.
Run measured(const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet(args);
    siginfo_t info{};
    // Its I/O counts are read while it is a zombie, before it is reaped.
    if (pid < 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0].c_str());
        std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string io(4096, '\0');
    const int fd = open(("/proc/" + std::to_string(pid) + "/io").c_str(), O_RDONLY);
    io.resize(fd < 0 ? 0 : static_cast<size_t>(std::max<ssize_t>(0, read(fd, io.data(), io.size()))));
    if (fd >= 0)
        close(fd);
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::fprintf(stderr, "failed (status %d): %s %s\n", status, args[0].c_str(), args.back().c_str());
        std::exit(1);
    }
    return {seconds, ru.ru_maxrss, io_count(io, "rchar: "), io_count(io, "wchar: ")};
}

// Floors of writing n bytes as a dump does, in buffers of its size, to
// /dev/null: from one prepared buffer, and copied into it from a source
// as large as the text first; the best of runs, in seconds.
struct TextFloor {
    double write_s, copy_write_s;
};
TextFloor text_floor(uint64_t n, int runs)
{
    constexpr size_t kBuf = 256 * 1024;
    std::vector<char> src(n, 'x'), buf(kBuf, 'x');
    const int fd = open("/dev/null", O_WRONLY);
    TextFloor f{1e9, 1e9};
    for (int r = 0; r < runs; r++) {
        for (int copy = 0; copy < 2; copy++) {
            const auto t0 = std::chrono::steady_clock::now();
            for (uint64_t done = 0; done < n;) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(kBuf, n - done));
                if (copy)
                    std::memcpy(buf.data(), src.data() + done, k);
                if (write(fd, buf.data(), k) != static_cast<ssize_t>(k))
                    break;
                done += k;
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double &best = copy ? f.copy_write_s : f.write_s;
            best = std::min(best, s);
        }
    }
    close(fd);
    return f;
}

// The walks a dump of the data map and of the name map cannot do without:
// every record of the tree read, checked and handed over, the data map's
// decoded, nothing printed; the best of runs, in seconds, for the trees
// 1 and 0.  Done in a child of its own for the reason below.
struct WalkFloor {
    double dmap_s = 0, nmap_s = 0;
};
WalkFloor walk_floor(const fs::path &work, const char *name, int runs)
{
    int fds[2];
    WalkFloor f;
    if (pipe(fds) != 0)
        return f;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ar_io_local_dir_params params{};
        ar_io_dir *d = nullptr;
        archive *a = archive_alloc();
        ar_error e{};
        if (ar_io_open_local_dir(work.c_str(), &params, &d, nullptr) ||
            archive_open(a, d, name, AR_MODE_READONLY | AR_MODE_FLAG_TOOL, &e))
            _exit(1);
        auto decode = [](const uint8_t *k, uint32_t kl, const uint8_t *v, uint32_t vl, void *) {
            lsm_dmap_ext x;
            lsm_dmap_ext_info i;
            const int rc = lsm_key2dmap_ext(k, kl, &x);
            return rc == 1 ? 0 : rc ? rc : lsm_val2dmap_ext_info(v, vl, &x, &i);
        };
        auto none = [](const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *) { return 0; };
        WalkFloor best{1e9, 1e9};
        for (int r = 0; r < runs; r++) {
            for (int t : {1, 0}) {
                const auto t0 = std::chrono::steady_clock::now();
                if (lsm_walk(archive_get_lsm(a, static_cast<unsigned>(t)), t ? +decode : +none, nullptr) != 0)
                    _exit(1);
                const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                double &b = t ? best.dmap_s : best.nmap_s;
                b = std::min(b, sec);
            }
        }
        _exit(write(fds[1], &best, sizeof best) == static_cast<ssize_t>(sizeof best) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f))
        f = WalkFloor{};
    close(fds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return f;
}

// Floor of formatting on a second thread: the walk's thread writes n
// records of the size a data map line needs (80 bytes) into a ring of three
// batches of 512 that another thread reads, against the same writes with
// no reader; the best of runs, in seconds.  What the reader's cache took
// must be fetched back before each write, whatever the formatting saves.
volatile uint64_t hand_over_sink;  // keeps the reads
struct HandOverFloor {
    double alone_s = 1e9, handed_s = 1e9;
};
HandOverFloor hand_over_floor(uint64_t n, int runs)
{
    constexpr size_t kWords = 10, kBatch = 512, kSlots = 3;
    std::vector<uint64_t> ring(kWords * kBatch * kSlots);
    HandOverFloor f;
    for (int r = 0; r < runs; r++) {
        for (bool handed : {false, true}) {
            std::atomic<uint64_t> filled{0}, read{0};
            const uint64_t batches = (n + kBatch - 1) / kBatch;
            std::thread reader;
            uint64_t sum = 0;
            if (handed)
                reader = std::thread([&] {
                    for (uint64_t b = 0; b < batches; b++) {
                        while (filled.load(std::memory_order_acquire) <= b)
                            __builtin_ia32_pause();
                        const uint64_t *p = ring.data() + (b % kSlots) * kWords * kBatch;
                        for (size_t i = 0; i < kWords * kBatch; i++)
                            sum += p[i];
                        read.store(b + 1, std::memory_order_release);
                    }
                });
            const auto t0 = std::chrono::steady_clock::now();
            for (uint64_t b = 0; b < batches; b++) {
                while (handed && b >= read.load(std::memory_order_acquire) + kSlots)
                    __builtin_ia32_pause();
                uint64_t *p = ring.data() + (b % kSlots) * kWords * kBatch;
                for (size_t i = 0; i < kBatch; i++)
                    for (size_t w = 0; w < kWords; w++)
                        p[i * kWords + w] = b * kBatch + i + w;
                filled.store(b + 1, std::memory_order_release);
            }
            if (handed)
                reader.join();
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double &best = handed ? f.handed_s : f.alone_s;
            best = std::min(best, sec);
            hand_over_sink = sum + ring[5];
        }
    }
    return f;
}

// Built in a child of its own: a process started later inherits the peak
// memory of the one that started it, and the dumps' peaks are measured.
bool build_apart(const fs::path &work, const char *name, uint64_t items);

bool build(const fs::path &work, const char *name, uint64_t items)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(build_apart(work, name, items) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool build_apart(const fs::path &work, const char *name, uint64_t items)
{
    std::string script = "slice full\n";
    for (uint64_t i = 0; i < items; i++)
        script += "put i" + std::to_string(i) + " 100 " + std::to_string(i) + "\n";
    script += "finish\ncommit\n";
    ar_io_local_dir_params params{};
    ar_io_dir *d = nullptr;
    if (ar_io_open_local_dir(work.c_str(), &params, &d, nullptr))
        return false;
    ar_error e{};
    int rc = ar_fixture_build(d, name, script.c_str(), &e);
    if (rc)
        std::fprintf(stderr, "%s\n", e.text ? e.text : "");
    ar_error_fini(&e);
    ar_io_dir_put(d);
    return rc == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t items = 1000000;
    fs::path dir = ".";
    int runs = 3;
    bool keep = false;
    fs::path reuse;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--items=", 8))
            items = std::max<uint64_t>(10, std::strtoull(argv[i] + 8, nullptr, 10));
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--runs=", 7))
            runs = std::max(1, std::atoi(argv[i] + 7));
        else if (!std::strcmp(argv[i], "--keep"))
            keep = true;
        else if (!std::strncmp(argv[i], "--reuse=", 8))
            reuse = argv[i] + 8, keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--items=N] [--dir=PATH] [--runs=N] [--keep] [--reuse=PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    // A reused directory keeps the archives of each item count apart.
    fs::path work = !reuse.empty() ? fs::absolute(reuse / ("items-" + std::to_string(items)))
                                   : fs::absolute(dir / ("vaultctl-dumps-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    auto ready = [&](const char *name, uint64_t n) {
        return (!reuse.empty() && fs::exists(work / name)) || build(work, name, n);
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (!ready("a.vlt", items) || !ready("small.vlt", items / 10) || !ready("empty.vlt", 0)) {
        std::fprintf(stderr, "cannot build the archives in %s\n", work.c_str());
        return 1;
    }
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string archive = (work / "a.vlt").string(), small = (work / "small.vlt").string();
    const std::string empty = (work / "empty.vlt").string(), empty_file = (work / "empty.txt").string();
    std::fclose(std::fopen(empty_file.c_str(), "w"));
    const char *dumps[] = {"--dump-data-map", "--dump-name-map", "--dump-segments"};
    constexpr int kDumps = 3;
    auto dump = [&](const std::string &a, const char *what) {
        return measured({VAULTCTL_PATH, "-q", "-f", a, what});
    };
    // An untimed pass of each first: all read from the page cache.
    Runs cat, cat_empty, fixed;
    Runs times[kDumps];
    long rss[kDumps] = {}, rss_small[kDumps] = {};
    uint64_t read_bytes[kDumps] = {}, written_bytes[kDumps] = {};
    for (int r = 0; r <= runs; r++) {
        const double c = measured({"cat", archive}).seconds;
        const double ce = measured({"cat", empty_file}).seconds;
        const double f = dump(empty, "--dump-data-map").seconds;
        for (int k = 0; k < kDumps; k++) {
            Run d = dump(archive, dumps[k]);
            read_bytes[k] = d.read_bytes;
            written_bytes[k] = d.written_bytes;
            if (r == 0)
                continue;
            times[k].add(d.seconds);
            rss[k] = std::max(rss[k], d.max_rss_kib);
        }
        if (r == 0)
            continue;
        cat.add(c);
        cat_empty.add(ce);
        fixed.add(f);
        std::printf("  run %d: cat %.3f s", r, c);
        for (int k = 0; k < kDumps; k++)
            std::printf(", %s %.3f s", dumps[k], times[k].median());
        std::printf("\n");
        std::fflush(stdout);
    }
    for (int k = 0; k < kDumps; k++)
        rss_small[k] = dump(small, dumps[k]).max_rss_kib;
    const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    // The machine may be shared: the load says how far to trust the times.
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("archive of %llu items, %.0f MiB (built in %.1f s) in %s, %d runs on %d cores, load %.1f %.1f %.1f\n",
                static_cast<unsigned long long>(items), mib, build_s, work.c_str(), runs, cores(), load[0], load[1],
                load[2]);
    std::printf("%-16s %7.3f s (best), median %7.3f s\n", "cat", cat.best(), cat.median());
    for (int k = 0; k < kDumps; k++)
        std::printf("%-16s %7.3f s (best), median %7.3f s; x cat %.2f (goal <= 1); max RSS %ld KiB, "
                    "%ld KiB at a tenth of the items\n",
                    dumps[k], times[k].best(), times[k].median(), times[k].best() / cat.best(), rss[k],
                    rss_small[k]);
    std::printf("floor: fixed cost %.3f s (best; vaultctl dumping an empty archive), cat of an empty file %.3f s\n",
                fixed.best(), cat_empty.best());
    const double archive_bytes = static_cast<double>(fs::file_size(archive));
    const WalkFloor walk = walk_floor(work, "a.vlt", runs);
    const HandOverFloor hand = hand_over_floor(items, runs);
    std::printf("floor: the data map's %llu records of 80 bytes written for a second thread to format: %.3f s, "
                "%.3f s with none reading them (what formatting on a second thread adds to the walk)\n",
                static_cast<unsigned long long>(items), hand.handed_s, hand.alone_s);
    std::printf("floor: the walks alone (records read, checked and handed over, data map's decoded, no text): "
                "data map %.3f s, name map %.3f s; with the fixed cost %.3f s and %.3f s\n",
                walk.dmap_s, walk.nmap_s, fixed.best() + walk.dmap_s, fixed.best() + walk.nmap_s);
    for (int k = 0; k < kDumps; k++) {
        const TextFloor t = text_floor(written_bytes[k], runs);
        const double read_s = cat.best() * static_cast<double>(read_bytes[k]) / archive_bytes;
        std::printf("floor: %-16s reads %.0f MiB (cat's time for as many: %.3f s), writes %.0f MiB: from a "
                    "prepared buffer to /dev/null %.3f s, copied into it first %.3f s; sum with the fixed cost "
                    "%.3f s\n",
                    dumps[k], static_cast<double>(read_bytes[k]) / (1 << 20), read_s,
                    static_cast<double>(written_bytes[k]) / (1 << 20), t.write_s, t.copy_write_s,
                    fixed.best() + read_s + t.copy_write_s);
    }
    if (!keep)
        fs::remove_all(work);
    return 0;
}

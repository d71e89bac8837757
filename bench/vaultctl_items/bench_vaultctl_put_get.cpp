// vaultctl --put and --get of one large file against the raw cost of the
// same bytes on the same disk, measured in the same run: cp followed by
// sync for the put, cat to /dev/null for the get; and the fixed start cost:
// a get of a one-byte item against cat of a one-byte file, beside a program
// that only loads vaultctl's shared libraries (the part of the start that
// vaultctl's own code cannot cut).  Last the get's
// floor on one CPU: its start plus reading the same bytes and checking
// their CRC-32C as the archive does; the same shared out over the cores;
// and what a page first touched and a system call cost on this machine,
// which a process pays for every page and call more than cat's.  Ratios
// are given for the best run and for the median one; the core count is the
// CPUs the benchmark may run on (taskset), which its children inherit.
// Beside them, what syncing at the autocommit's pace costs on this disk: a
// plain copy synced every 16 MiB while it writes, without any index.
// Usage: bench_vaultctl_put_get [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 5 runs).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"
#include "crc32c.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using bench::cores;
using bench::parse_size;
using bench::Runs;

// Runs the command line (standard output and its progress messages to
// /dev/null); seconds taken.
double timed(const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet(args);
    if (pid < 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0].c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        std::string line;
        for (const std::string &a : args)
            line += " " + a;
        std::fprintf(stderr, "failed (status %d):%s\n", status, line.c_str());
        std::exit(1);
    }
    return secs;
}

// The same bytes copied as a put writes them (8 MiB reads and writes, the
// write-back of each started at once), while a thread makes the file
// stable every autocommit size (or, while a sync lags, all written by its
// start), and the writer goes on at most four sizes past the oldest bytes
// not yet stable: the syncs of an autocommit every 16 MiB without its index
// and header pages.  Seconds taken, the last sync included.
double synced_copy(const std::string &src, const std::string &dst)
{
    constexpr uint64_t kCommit = 16 << 20, kLag = 4 * kCommit, kChunk = 8 << 20;
    auto start = std::chrono::steady_clock::now();
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        std::fprintf(stderr, "cannot open %s or %s\n", src.c_str(), dst.c_str());
        std::exit(1);
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t written = 0, stable = 0;
    bool end = false, failed = false;
    std::thread syncer([&] {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            cv.wait(hold, [&] { return end || written >= stable + kCommit; });
            if (written < stable + kCommit)
                break;
            uint64_t upto = written;
            hold.unlock();
            bool ok = fdatasync(out) == 0;
            hold.lock();
            failed |= !ok;
            stable = upto;
            cv.notify_all();
        }
    });
    std::vector<char> buf(kChunk);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) {
            failed |= n < 0;
            break;
        }
        {
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return written < stable + kLag; });
        }
        off_t at = static_cast<off_t>(written);
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(out, buf.data() + done, static_cast<size_t>(n - done), at + done);
            if (w <= 0) {
                std::fprintf(stderr, "write to %s failed\n", dst.c_str());
                std::exit(1);
            }
            done += w;
        }
        sync_file_range(out, at, n, SYNC_FILE_RANGE_WRITE);
        std::lock_guard<std::mutex> hold(m);
        written += static_cast<uint64_t>(n);
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(m);
        end = true;
        cv.notify_all();
    }
    syncer.join();
    failed |= fdatasync(out) != 0;
    close(in);
    close(out);
    if (failed) {
        std::fprintf(stderr, "copy to %s failed\n", dst.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same pieces shared out among `threads` threads, each reading and
// checking the next piece not taken: what a get spread over the CPUs could
// reach.  Seconds in all.
double read_and_check_on(const std::string &path, int threads)
{
    constexpr size_t kPiece = 512u << 10;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<off_t> next{0};
    std::atomic<uint32_t> sink{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            std::vector<uint8_t> buf(kPiece);
            uint32_t crc = 0;
            for (off_t off; (off = next.fetch_add(kPiece)) >= 0;) {
                ssize_t n = pread(fd, buf.data(), kPiece, off);
                if (n <= 0)
                    break;
                crc ^= qln::crc32c(0, buf.data(), static_cast<size_t>(n));
            }
            sink ^= crc;
        });
    for (std::thread &t : pool)
        t.join();
    const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return all;
}

// What this machine charges for a page of memory first touched and for a
// system call, in microseconds: a process that maps more pages or makes
// more calls than cat pays them in its fixed cost.
std::pair<double, double> fault_and_call_cost()
{
    constexpr size_t kPages = 2048, kCalls = 20000;
    using Clock = std::chrono::steady_clock;
    auto *p = static_cast<char *>(
        mmap(nullptr, kPages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    auto t = Clock::now();
    for (size_t i = 0; i < kPages; i++)
        p[i * 4096] = 1;
    const double fault = std::chrono::duration<double>(Clock::now() - t).count() * 1e6 / kPages;
    munmap(p, kPages * 4096);
    t = Clock::now();
    for (size_t i = 0; i < kCalls; i++)
        getppid();
    const double call = std::chrono::duration<double>(Clock::now() - t).count() * 1e6 / kCalls;
    return {fault, call};
}

// Reads the file in segment-sized pieces and checks each piece's CRC-32C:
// seconds in all, and in the check alone.
std::pair<double, double> read_and_check(const std::string &path)
{
    constexpr size_t kPiece = 512u << 10;  // the archive's largest segment
    std::vector<uint8_t> buf(kPiece);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::duration check{};
    volatile uint32_t sink = 0;
    for (off_t off = 0;;) {
        ssize_t n = pread(fd, buf.data(), kPiece, off);
        if (n <= 0)
            break;
        const auto t = Clock::now();
        sink = sink ^ qln::crc32c(0, buf.data(), static_cast<size_t>(n));
        check += Clock::now() - t;
        off += n;
    }
    const double all = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return {all, std::chrono::duration<double>(check).count()};
}

// One measured command against its raw cost: best run, then median run.
void report(const char *what, const Runs &r, const Runs &raw, double mib, const char *goal)
{
    std::printf("%-20s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x%s\n", what, r.best(),
                mib / r.best(), raw.best() / r.best(), r.median(), raw.median() / r.median(), goal);
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t size = 1ull << 30;
    fs::path dir = ".";
    int runs = 5;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--size=", 7))
            size = parse_size(argv[i] + 7);
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--runs=", 7))
            runs = std::atoi(argv[i] + 7);
        else {
            std::fprintf(stderr, "usage: %s [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]\n", argv[0]);
            return 2;
        }
    }
    if (runs < 1) {
        std::fprintf(stderr, "--runs must be at least 1\n");
        return 2;
    }
    fs::path work = dir / ("vaultctl-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string src = (work / "src.bin").string(), copy = (work / "copy.bin").string();
    const std::string archive = (work / "a.vlt").string();
    // Incompressible bytes, so that neither side gains from the data.
    bench::write_random_file(src, size);
    // Each side syncs its own file (sync of everything would wait for other
    // processes' writes too), after a sync of whatever is still in flight so
    // that no run pays for the one before.  The disk behind this machine
    // varies a lot from one second to the next and a large write slows the
    // one right after it: the commands alternate in order, and the best of
    // the runs counts.
    auto cp_sync = [&] {
        fs::remove(copy);
        timed({"sync"});
        return timed({"cp", src, copy}) + timed({"sync", copy});
    };
    auto put_with = [&](bool autocommit) {
        fs::remove(archive);
        timed({"sync"});
        std::vector<std::string> cmd{VAULTCTL_PATH, "-f", archive, "-m", "rewrite", "-C", "full", "-p", "f",
                                     "--src-file", src, "-F"};
        if (!autocommit)
            cmd.insert(cmd.end(), {"--autocommit=0", "--commit"});
        return timed(cmd) + timed({"sync", archive});
    };
    // Without autocommit the put commits (and syncs) once at the end, as cp
    // does; by default it commits every 16 MiB.
    auto synced_run = [&] {
        fs::remove(copy);
        timed({"sync"});
        return synced_copy(src, copy);
    };
    Runs cp, put, put_once, synced;
    for (int r = 0; r < runs; r++) {
        if (r % 2) {
            synced.add(synced_run());
            put_once.add(put_with(false));
            put.add(put_with(true));
            cp.add(cp_sync());
        } else {
            cp.add(cp_sync());
            put.add(put_with(true));
            put_once.add(put_with(false));
            synced.add(synced_run());
        }
        std::printf("  run %d: cp+sync %.3f s, put+sync %.3f s, without autocommit %.3f s, synced copy %.3f s\n",
                    r + 1, cp.t.back(), put.t.back(), put_once.t.back(), synced.t.back());
        std::fflush(stdout);
    }
    // Both sides warm in the page cache: an untimed pass of each first.
    Runs cat, get, seq, floor, check, spread;
    for (int r = 0; r <= runs; r++) {
        double c = timed({"cat", src});
        double g = timed({VAULTCTL_PATH, "-f", archive, "-g", "f", "-o", "/dev/null"});
        double q = timed({VAULTCTL_PATH, "-f", archive, "-g", "f", "--sequential", "-o", "/dev/null"});
        auto [f, k] = read_and_check(src);
        double sp = read_and_check_on(src, std::max(cores(), 1));
        if (r == 0)
            continue;
        cat.add(c), get.add(g), seq.add(q), floor.add(f), check.add(k), spread.add(sp);
        std::printf("  run %d: cat %.4f s, get %.4f s, --sequential %.4f s, read and check %.4f s, "
                    "on %d cores %.4f s\n",
                    r, c, g, q, f, std::max(cores(), 1), sp);
    }
    // Start cost: many short runs, alternating, the best of each.
    const std::string tiny = (work / "tiny.bin").string(), tiny_vlt = (work / "tiny.vlt").string();
    std::ofstream(tiny, std::ios::binary) << 'x';
    timed({VAULTCTL_PATH, "-f", tiny_vlt, "-m", "rewrite", "-C", "full", "-p", "t", "--src-file", tiny, "-F"});
    Runs cat_tiny, get_tiny, load;
    for (int r = 0; r < 20 * runs; r++) {
        cat_tiny.add(timed({"cat", tiny}));
        get_tiny.add(timed({VAULTCTL_PATH, "-f", tiny_vlt, "-g", "t", "-o", "/dev/null"}));
        load.add(timed({LOAD_FLOOR_PATH}));
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("size %.0f MiB in %s, %d runs on %d cores\n", mib, work.c_str(), runs, cores());
    std::printf("%-20s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "cp+sync", cp.best(),
                mib / cp.best(), cp.median());
    report("put+sync", put, cp, mib, " (goal >= 0.9)");
    report("  without autocommit", put_once, cp, mib, "");
    report("copy synced /16 MiB", synced, cp, mib, " (the syncs alone, beside the writing, no index)");
    // What the put with autocommit cannot beat on this disk: its bytes and
    // its syncs, without its index, checksums and headers.
    std::printf("floor: put+sync with autocommit %.3f s (the synced copy above), ratio %.2f x, median %.2f x\n",
                synced.best(), cp.best() / synced.best(), cp.median() / synced.median());
    std::printf("%-20s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "cat", cat.best(), mib / cat.best(),
                cat.median());
    report("get", get, cat, mib, " (goal >= 0.8)");
    report("  --sequential", seq, cat, mib, "");
    std::printf("start: get of a 1-byte item %.2f ms, cat of a 1-byte file %.2f ms, %.2f ms more (best of %d)\n",
                get_tiny.best() * 1e3, cat_tiny.best() * 1e3, (get_tiny.best() - cat_tiny.best()) * 1e3,
                20 * runs);
    // Of the start, what loading vaultctl's shared libraries costs by itself.
    std::printf("floor: start: loading vaultctl's shared libraries alone %.2f ms (a program that links them and "
                "exits), %.2f ms more than cat (best of %d)\n",
                load.best() * 1e3, (load.best() - cat_tiny.best()) * 1e3, 20 * runs);
    // A get on one CPU costs at least its start, the copy and the check.
    const double get_floor = get_tiny.best() + floor.best();
    std::printf("floor: get on one CPU %.3f s (start %.1f ms, read and check %.3f s, the check alone %.3f s), ratio %.2f x\n",
                get_floor, get_tiny.best() * 1e3, floor.best(), check.best(), cat.best() / get_floor);
    // Spread over the cores the reading and checking shrink, the start does not.
    const double spread_floor = get_tiny.best() + spread.best();
    std::printf("floor: get on %d cores %.3f s (start %.1f ms, read and check shared out %.3f s), ratio %.2f x\n",
                std::max(cores(), 1), spread_floor, get_tiny.best() * 1e3, spread.best(), cat.best() / spread_floor);
    const auto [fault_us, call_us] = fault_and_call_cost();
    std::printf("floor: a page first touched costs %.1f us, a system call %.2f us (copying a page ~%.2f us)\n", fault_us,
                call_us, cat.best() * 1e6 / (static_cast<double>(size) / 4096));
    fs::remove_all(work);
    return 0;
}

// vaultctl --validate-pages of one large archive against cat of the same
// file to /dev/null, both with the file in the page cache, measured in the
// same run and alternating.  The ratio is cat's time over the validation's
// (1.0: as fast as reading the bytes); the fixed cost of a run (start-up
// and shut-down, timed on a one-page archive) is shown apart.  Usage:
// bench_vaultctl_validate_pages [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 5 runs).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"
#include "quillon.h"

namespace {

namespace fs = std::filesystem;
using bench::cores;
using bench::parse_size;
using bench::Runs;

// Seconds the command line took; a failure ends the bench.
double timed(const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet(args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::fprintf(stderr, "failed (status %d): %s\n", status, args[0].c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
            runs = std::max(1, std::atoi(argv[i] + 7));
        else {
            std::fprintf(stderr, "usage: %s [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]\n", argv[0]);
            return 2;
        }
    }
    fs::path work = fs::absolute(dir / ("vaultctl-pages-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    const std::string archive = (work / "a.vlt").string(), tiny = (work / "tiny.vlt").string();
    for (const auto &[name, bytes] : {std::pair<const char *, uint64_t>{"a.vlt", size}, {"tiny.vlt", 1}}) {
        // Pseudo-random stream bytes in segments of 512 KiB: what a backup of
        // incompressible data leaves.
        ar_io_local_dir_params params{};
        ar_io_dir *d = nullptr;
        std::string script = "slice full\nput big " + std::to_string(bytes) + " 1\nfinish\ncommit\n";
        if (ar_io_open_local_dir(work.c_str(), &params, &d, nullptr) ||
            ar_fixture_build(d, name, script.c_str(), nullptr)) {
            std::fprintf(stderr, "cannot build the archive in %s\n", work.c_str());
            return 1;
        }
        ar_io_dir_put(d);
    }
    // An untimed pass of each first: both read from the page cache.
    Runs cat, validate;
    for (int r = 0; r <= runs; r++) {
        bool cat_first = r % 2 == 0;
        double c = 0, v = 0;
        if (cat_first)
            c = timed({"cat", archive});
        v = timed({VAULTCTL_PATH, "-q", "-f", archive, "--validate-pages"});
        if (!cat_first)
            c = timed({"cat", archive});
        if (r == 0)
            continue;
        cat.add(c), validate.add(v);
        std::printf("  run %d: cat %.4f s, --validate-pages %.4f s\n", r, c, v);
        std::fflush(stdout);
    }
    // The fixed cost of a run: start-up and shut-down around a tiny archive.
    Runs start;
    for (int r = 0; r < 4 * runs; r++)
        start.add(timed({VAULTCTL_PATH, "-q", "-f", tiny, "--validate-pages"}));
    const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    std::printf("archive %.0f MiB in %s, %d runs on %d cores\n", mib, work.c_str(), runs, cores());
    std::printf("%-18s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "cat", cat.best(), mib / cat.best(),
                cat.median());
    std::printf("%-18s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x (goal >= 0.8)\n",
                "--validate-pages", validate.best(), mib / validate.best(), cat.best() / validate.best(),
                validate.median(), cat.median() / validate.median());
    std::printf("%-18s %7.3f s (a one-page archive), median %7.3f s; the walk alone: ratio %.2f x\n",
                "start cost", start.best(), start.median(), cat.best() / (validate.best() - start.best()));
    fs::remove_all(work);
    return 0;
}

// vaultctl --copy of one large archive against cp of the same volume
// followed by sync, both from the page cache, measured in the same run and
// alternating.  The ratio is cp + sync's time over the copy's (1.0: as fast
// as copying the bytes).  Usage:
// bench_vaultctl_copy [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 3 runs).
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
using bench::Runs;

// Seconds the command lines took, one after the other; a failure ends the
// bench.
double timed(const std::vector<std::vector<std::string>> &steps)
{
    auto start = std::chrono::steady_clock::now();
    for (const auto &args : steps) {
        const pid_t pid = bench::spawn_quiet(args);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
            std::fprintf(stderr, "failed (status %d): %s\n", status, args[0].c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    bench::FileOptions opt = bench::parse_file_options(argc, argv);
    if (std::none_of(argv + 1, argv + argc, [](const char *a) { return !std::strncmp(a, "--runs=", 7); }))
        opt.runs = 3;
    const uint64_t size = opt.size;
    const fs::path dir = opt.dir;
    const int runs = opt.runs;
    fs::path work = fs::absolute(dir / ("vaultctl-copy-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    const std::string archive = (work / "a.vlt").string(), copy = (work / "c.vlt").string(),
                      plain = (work / "p.vlt").string();
    ar_io_local_dir_params params{};
    ar_io_dir *d = nullptr;
    std::string script = "slice full\nput big " + std::to_string(size) + " 1\nfinish\ncommit\n";
    if (ar_io_open_local_dir(work.c_str(), &params, &d, nullptr) || ar_fixture_build(d, "a.vlt", script.c_str(), nullptr)) {
        std::fprintf(stderr, "cannot build the archive in %s\n", work.c_str());
        return 1;
    }
    ar_io_dir_put(d);
    // An untimed pass of each first.
    Runs cp, vc;
    for (int r = 0; r <= runs; r++) {
        bool cp_first = r % 2 == 0;
        double c = 0, v = 0;
        fs::remove(copy), fs::remove(plain);
        if (cp_first)
            c = timed({{"cp", archive, plain}, {"sync", plain}});
        v = timed({{VAULTCTL_PATH, "-q", "-f", archive, "--copy", copy}});
        if (!cp_first)
            c = timed({{"cp", archive, plain}, {"sync", plain}});
        if (r == 0)
            continue;
        cp.add(c), vc.add(v);
        std::printf("  run %d: cp + sync %.4f s, --copy %.4f s\n", r, c, v);
        std::fflush(stdout);
    }
    const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    std::printf("archive %.0f MiB in %s, %d runs on %d cores\n", mib, work.c_str(), runs, cores());
    std::printf("%-10s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "cp + sync", cp.best(),
                mib / cp.best(), cp.median());
    std::printf("%-10s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x (goal >= 0.9)\n", "--copy",
                vc.best(), mib / vc.best(), cp.best() / vc.best(), vc.median(), cp.median() / vc.median());
    fs::remove_all(work);
    return 0;
}

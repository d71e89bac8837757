// vaultctl's archive maintenance against copying the bytes, in one run:
// --copy of one large archive against cp of the same volume followed by
// sync, and --compact of an archive of that size with half of it unused
// (its first full slice removed) against cp + sync of half that size.  The
// programs alternate; the ratio is cp + sync's time over vaultctl's (1.0:
// as fast as copying the bytes; goals 0.9 for --copy, 0.7 for --compact).
// Usage: bench_vaultctl_maintenance [--size=BYTES[K|M|G]] [--dir=PATH]
// [--runs=N] (default 1 GiB in ".", 3 runs).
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

void build(const fs::path &dir, const char *name, const std::string &script)
{
    ar_io_local_dir_params params{};
    ar_io_dir *d = nullptr;
    if (ar_io_open_local_dir(dir.c_str(), &params, &d, nullptr) || ar_fixture_build(d, name, script.c_str(), nullptr)) {
        std::fprintf(stderr, "cannot build %s in %s\n", name, dir.c_str());
        std::exit(1);
    }
    ar_io_dir_put(d);
}

// The load of the machine while the bench ran: shared machines say why
// figures move.
void print_load()
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// Each of the pair run once untimed, then runs times, cp first every other
// run: vaultctl's times and cp + sync's.
template <class Prepare>
void alternate(int runs, Prepare prepare, const std::vector<std::vector<std::string>> &tool,
               const std::vector<std::vector<std::string>> &cp, const char *label, Runs &vc, Runs &cpr)
{
    for (int r = 0; r <= runs; r++) {
        const bool cp_first = r % 2 == 0;
        double c = 0, v = 0;
        prepare();
        if (cp_first)
            c = timed(cp);
        v = timed(tool);
        if (!cp_first)
            c = timed(cp);
        if (r == 0)
            continue;
        cpr.add(c), vc.add(v);
        std::printf("  run %d: cp + sync %.4f s, %s %.4f s\n", r, c, label, v);
        std::fflush(stdout);
    }
}

void report(const char *label, double mib, const Runs &cp, const Runs &vc, double goal)
{
    std::printf("%-10s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "cp + sync", cp.best(),
                mib / cp.best(), cp.median());
    std::printf("%-10s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x (goal >= %.1f)\n", label,
                vc.best(), mib / vc.best(), cp.best() / vc.best(), vc.median(), cp.median() / vc.median(), goal);
}

}  // namespace

int main(int argc, char **argv)
{
    bench::FileOptions opt = bench::parse_file_options(argc, argv);
    if (std::none_of(argv + 1, argv + argc, [](const char *a) { return !std::strncmp(a, "--runs=", 7); }))
        opt.runs = 3;
    const uint64_t size = opt.size;
    const int runs = opt.runs;
    fs::path work = fs::absolute(opt.dir / ("vaultctl-maintenance-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    auto at = [&](const char *name) { return (work / name).string(); };
    std::printf("%d runs on %d cores in %s\n", runs, cores(), work.c_str());
    print_load();

    // --copy of the whole archive against cp + sync of its volume.
    build(work, "a.vlt", "slice full\nput big " + std::to_string(size) + " 1\nfinish\ncommit\n");
    Runs copy_cp, copy_vc;
    alternate(
        runs, [&] { fs::remove(at("c.vlt")), fs::remove(at("p.vlt")); },
        {{VAULTCTL_PATH, "-q", "-f", at("a.vlt"), "--copy", at("c.vlt")}},
        {{"cp", at("a.vlt"), at("p.vlt")}, {"sync", at("p.vlt")}}, "--copy", copy_vc, copy_cp);
    const double archive_mib = static_cast<double>(fs::file_size(at("a.vlt"))) / (1 << 20);
    fs::remove(at("a.vlt")), fs::remove(at("c.vlt")), fs::remove(at("p.vlt"));

    // --compact of two full slices of half the size each, the first removed,
    // against cp + sync of half the size.
    build(work, "h0.vlt",
          "slice full\nput x " + std::to_string(size / 2) + " 1\nfinish\nslice full\nput y " +
              std::to_string(size / 2) + " 2\nfinish\ncommit\n");
    timed({{VAULTCTL_PATH, "-q", "-f", at("h0.vlt"), "-m", "rewrite", "--slice-rm", "1"}});
    bench::write_random_file(at("half"), size / 2);
    const uint64_t uncompacted = fs::file_size(at("h0.vlt"));
    Runs compact_cp, compact_vc;
    alternate(
        runs,
        [&] {
            fs::remove(at("h.vlt")), fs::remove(at("halfc"));
            timed({{"cp", at("h0.vlt"), at("h.vlt")}, {"sync", at("h.vlt")}});
        },
        {{VAULTCTL_PATH, "-q", "-f", at("h.vlt"), "-m", "rewrite", "--compact"}},
        {{"cp", at("half"), at("halfc")}, {"sync", at("halfc")}}, "--compact", compact_vc, compact_cp);
    const uint64_t compacted = fs::file_size(at("h.vlt"));
    if (compacted * 10 > uncompacted * 6) {
        std::fprintf(stderr, "--compact left %llu of %llu bytes\n", static_cast<unsigned long long>(compacted),
                     static_cast<unsigned long long>(uncompacted));
        return 1;
    }

    std::printf("--copy: archive %.0f MiB\n", archive_mib);
    report("--copy", archive_mib, copy_cp, copy_vc, 0.9);
    std::printf("--compact: archive %.0f MiB compacted to %.0f MiB, cp + sync of %.0f MiB\n",
                static_cast<double>(uncompacted) / (1 << 20), static_cast<double>(compacted) / (1 << 20),
                static_cast<double>(size / 2) / (1 << 20));
    report("--compact", static_cast<double>(size / 2) / (1 << 20), compact_cp, compact_vc, 0.7);
    print_load();
    fs::remove_all(work);
    return 0;
}

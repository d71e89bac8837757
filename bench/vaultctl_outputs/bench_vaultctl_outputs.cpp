// What an output costs as the outputs of a run add up: a --script of
// "-g item -o FILE" lines, each get into a new file, timed at two counts of
// gets (the cost per get at the larger count is to stay within 1.1 x of
// the smaller's), against the same script with the gets to standard output
// (the raw cost of the gets, with no file to check or open) in the same
// run.  With --vaultctl=PATH another build runs the same scripts of
// --pairs gets in alternated pairs, to be at most 1.05 x of its time.
// Usage:
// bench_vaultctl_outputs [--small=N] [--large=N] [--pairs=N] [--runs=N]
//                        [--dir=PATH] [--vaultctl=PATH]
// (default 2,000 and 60,000 gets, 3 runs each, 20,000 gets in 5 pairs, in
// ".", the vaultctl built beside the bench).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"

namespace {

namespace fs = std::filesystem;
using bench::Runs;

// A script of n gets of the item, into n new files under out or all to
// standard output.
fs::path write_script(const fs::path &work, int n, bool to_files)
{
    const fs::path script = work / ("gets-" + std::to_string(n) + (to_files ? "-files" : "-stdout"));
    std::ofstream s(script);
    for (int i = 0; i < n; i++)
        s << "-g item -o " << (to_files ? (work / "out" / ("o" + std::to_string(i))).string() : "-") << "\n";
    return script;
}

// One run of the script: its seconds; the outputs it wrote removed after.
double run_script(const std::string &vaultctl, const fs::path &work, const fs::path &script)
{
    fs::create_directories(work / "out");
    const double t = bench::timed_or_exit({vaultctl, "-q", "-f", (work / "a.vlt").string(), "--script", script});
    fs::remove_all(work / "out");
    return t;
}

int parse_count(const char *text)
{
    return std::max(1, std::atoi(text));
}

}  // namespace

int main(int argc, char **argv)
{
    int small = 2000, large = 60000, pairs = 20000, runs = 3, pair_runs = 5;
    fs::path dir = ".";
    std::string vaultctl = VAULTCTL_PATH, other;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--small=", 8))
            small = parse_count(argv[i] + 8);
        else if (!std::strncmp(argv[i], "--large=", 8))
            large = parse_count(argv[i] + 8);
        else if (!std::strncmp(argv[i], "--pairs=", 8))
            pairs = parse_count(argv[i] + 8);
        else if (!std::strncmp(argv[i], "--runs=", 7))
            runs = pair_runs = parse_count(argv[i] + 7);
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--vaultctl=", 11))
            other = argv[i] + 11;
        else {
            std::fprintf(stderr,
                         "usage: %s [--small=N] [--large=N] [--pairs=N] [--runs=N] [--dir=PATH] [--vaultctl=PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    const fs::path work = fs::absolute(dir / ("vaultctl-outputs-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    {
        std::ofstream item(work / "item");
        item << std::string(100, 'x');
    }
    bench::timed_or_exit({vaultctl, "-q", "-f", (work / "a.vlt").string(), "-m", "rewrite", "-C", "full", "-p",
                          "item", "--src-file", (work / "item").string(), "-F"});

    // The scaling: per get into files at each count, and the raw gets to
    // standard output beside; an untimed round first.
    struct Count {
        int n;
        fs::path files, out;
        Runs to_files, to_stdout;
    };
    std::vector<Count> counts = {{small, write_script(work, small, true), write_script(work, small, false), {}, {}},
                                 {large, write_script(work, large, true), write_script(work, large, false), {}, {}}};
    for (int r = 0; r <= runs; r++)
        for (Count &c : counts) {
            const double f = run_script(vaultctl, work, c.files), o = run_script(vaultctl, work, c.out);
            if (r == 0)
                continue;
            c.to_files.add(f);
            c.to_stdout.add(o);
            std::printf("  run %d, %d gets: into files %.3f s, to standard output %.3f s\n", r, c.n, f, o);
            std::fflush(stdout);
        }
    std::printf("%s in %s, on %d cores; times: median (best)\n", vaultctl.c_str(), work.c_str(), bench::cores());
    for (const Count &c : counts) {
        const double per_file = c.to_files.median() / c.n * 1e6, per_out = c.to_stdout.median() / c.n * 1e6;
        std::printf("%6d gets: per get into files %.1f us (%.1f us), to standard output %.1f us (%.1f us): "
                    "files / standard output %.2f x\n",
                    c.n, per_file, c.to_files.best() / c.n * 1e6, per_out, c.to_stdout.best() / c.n * 1e6,
                    per_file / per_out);
    }
    const Count &s = counts[0], &l = counts[1];
    std::printf("per get into files at %d / at %d: %.3f x (best %.3f x) (goal <= 1.1); to standard output %.3f x\n",
                l.n, s.n, (l.to_files.median() / l.n) / (s.to_files.median() / s.n),
                (l.to_files.best() / l.n) / (s.to_files.best() / s.n),
                (l.to_stdout.median() / l.n) / (s.to_stdout.median() / s.n));

    if (!other.empty()) {
        // Alternated pairs, the order turning from pair to pair.
        const fs::path files = write_script(work, pairs, true), out = write_script(work, pairs, false);
        Runs ratio, raw_ratio, mine, theirs;
        for (int r = 0; r <= pair_runs; r++) {
            double t[2], o[2];
            for (int k = 0; k < 2; k++) {
                const int who = (r + k) % 2;
                t[who] = run_script(who ? other : vaultctl, work, files);
                o[who] = run_script(who ? other : vaultctl, work, out);
            }
            if (r == 0)
                continue;
            mine.add(t[0]), theirs.add(t[1]);
            ratio.add(t[0] / t[1]), raw_ratio.add(o[0] / o[1]);
            std::printf("  pair %d, %d gets into files: this %.3f s, other %.3f s (%.3f x); "
                        "to standard output %.3f s, %.3f s (%.3f x)\n",
                        r, pairs, t[0], t[1], t[0] / t[1], o[0], o[1], o[0] / o[1]);
            std::fflush(stdout);
        }
        std::printf("%d gets into files: this %.3f s (%.3f s), %s %.3f s (%.3f s): %.3f x (best %.3f x) "
                    "(goal <= 1.05); gets to standard output %.3f x\n",
                    pairs, mine.median(), mine.best(), other.c_str(), theirs.median(), theirs.best(),
                    ratio.median(), mine.best() / theirs.best(), raw_ratio.median());
    }
    fs::remove_all(work);
    return 0;
}

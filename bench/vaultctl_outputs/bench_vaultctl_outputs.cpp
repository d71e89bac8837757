// What an output costs as the outputs of a run add up: a --script of
// "-g item -o FILE" lines, each get into a new file, timed at two counts of
// gets, against the same script with the gets to standard output (the raw
// cost of the gets, with no file to check or open) run right after it, as
// its control.  The cost per get at the larger count is to stay within
// 1.1 x of the smaller's, net of the control's own ratio in the same runs,
// so that load alone neither passes nor fails it.  Each figure is given
// twice: by the time the runs took, and by the processor time they used
// (user and system), which on a loaded machine varies less.  Peak memory
// (the largest resident size) is given at --small and --memory gets: per
// output net of the control, at most about 0.1 KiB from the one count to
// the other.  With --vaultctl=PATH another build runs the same scripts of
// --pairs gets in alternated pairs, to be at most 1.05 x of its time, and
// its peak memory is given beside.
// Usage:
// bench_vaultctl_outputs [--small=N] [--large=N] [--memory=N] [--pairs=N]
//                        [--runs=N] [--dir=PATH] [--vaultctl=PATH]
// (default 2,000 and 60,000 gets, 3 runs each, peak memory at 2,000 and
// 200,000 gets, 20,000 gets in 5 pairs, in ".", the vaultctl built beside
// the bench).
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

#include "../run_stats.h"
#include "../spawn_output.h"

namespace {

namespace fs = std::filesystem;
using bench::Runs;

// A script of n gets of the item, into n new files under out or all to
// standard output.
fs::path write_script(const fs::path &work, int n, bool to_files)
{
    std::string name = "gets-";
    name += std::to_string(n);
    name += to_files ? "-files" : "-stdout";
    const fs::path script = work / name;
    std::ofstream s(script);
    for (int i = 0; i < n; i++)
        if (to_files)
            s << "-g item -o " << (work / "out").string() << "/o" << i << "\n";
        else
            s << "-g item -o -\n";
    return script;
}

// The times of one script over the runs: [0] as the runs took, [1] the
// processor's; and its peak memory, KiB.
struct Times {
    Runs t[2];
    Runs peak;
};
const char *const clocks[2] = {"time", "processor time"};

// One run of the script, added to times; the outputs it wrote removed
// after.
void run_script(const std::string &vaultctl, const fs::path &work, const fs::path &script, Times *times)
{
    fs::create_directories(work / "out");
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet({vaultctl, "-q", "-f", (work / "a.vlt").string(), "--script", script});
    int status = -1;
    rusage use{};
    if (pid < 0 || wait4(pid, &status, 0, &use) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s --script %s\n", vaultctl.c_str(), script.c_str());
        std::exit(1);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(work / "out");
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    times->t[0].add(wall);
    times->t[1].add(seconds(use.ru_utime) + seconds(use.ru_stime));
    times->peak.add(double(use.ru_maxrss));
}

const char *verdict(bool met)
{
    return met ? "met" : "missed";
}

// Peak memory of vaultctl at n gets into files and to standard output,
// and per output net of the latter: the figures, KiB.
struct Memory {
    int n;
    double files, out;
    double per_output() const { return (files - out) / n; }
};

Memory peak_memory(const std::string &vaultctl, const fs::path &work, int n)
{
    Times files, out;
    run_script(vaultctl, work, write_script(work, n, true), &files);
    run_script(vaultctl, work, write_script(work, n, false), &out);
    const Memory m{n, files.peak.best(), out.peak.best()};
    std::printf("  peak memory, %d gets: into files %.1f MiB, to standard output %.1f MiB: %.3f KiB per output\n",
                n, m.files / 1024, m.out / 1024, m.per_output());
    std::fflush(stdout);
    return m;
}

// What each output adds from the one count to the other, net of the
// control; judged.
void print_memory(const char *which, const std::string &vaultctl, const Memory &s, const Memory &l)
{
    const double slope = ((l.files - l.out) - (s.files - s.out)) / (l.n - s.n);
    std::printf("%s (%s): peak memory into files %.1f MiB at %d gets, %.1f MiB at %d; per output %.3f KiB at %d, "
                "%.3f KiB at %d; from %d to %d gets %.3f KiB per output (goal <= 0.1: %s)\n",
                which, vaultctl.c_str(), s.files / 1024, s.n, l.files / 1024, l.n, s.per_output(), s.n,
                l.per_output(), l.n, s.n, l.n, slope, verdict(slope <= 0.1));
}

int parse_count(const char *text)
{
    return std::max(1, std::atoi(text));
}

}  // namespace

int main(int argc, char **argv)
{
    int small = 2000, large = 60000, memory = 200000, pairs = 20000, runs = 3, pair_runs = 5;
    fs::path dir = ".";
    std::string vaultctl = VAULTCTL_PATH, other;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--small=", 8))
            small = parse_count(argv[i] + 8);
        else if (!std::strncmp(argv[i], "--large=", 8))
            large = parse_count(argv[i] + 8);
        else if (!std::strncmp(argv[i], "--memory=", 9))
            memory = parse_count(argv[i] + 9);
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
                         "usage: %s [--small=N] [--large=N] [--memory=N] [--pairs=N] [--runs=N] [--dir=PATH] "
                         "[--vaultctl=PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    const fs::path work = (fs::absolute(dir) / ("vaultctl-outputs-bench-" + std::to_string(getpid()))).lexically_normal();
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
        Times to_files, to_stdout;
    };
    std::vector<Count> counts = {{small, write_script(work, small, true), write_script(work, small, false), {}, {}},
                                 {large, write_script(work, large, true), write_script(work, large, false), {}, {}}};
    // The large count's ratio to the small in each run, into files and to
    // standard output: the runs of one pair meet the same load.
    Runs net[2];
    for (int r = 0; r <= runs; r++) {
        for (Count &c : counts) {
            Times warm;
            Times &f = r ? c.to_files : warm, &o = r ? c.to_stdout : warm;
            run_script(vaultctl, work, c.files, &f);
            run_script(vaultctl, work, c.out, &o);
            if (r)
                std::printf("  run %d, %d gets: into files %.3f s (processor %.3f s), to standard output %.3f s "
                            "(%.3f s)\n",
                            r, c.n, f.t[0].t.back(), f.t[1].t.back(), o.t[0].t.back(), o.t[1].t.back());
            std::fflush(stdout);
        }
        if (r)
            for (int k = 0; k < 2; k++) {
                const Count &s = counts[0], &l = counts[1];
                net[k].add((l.to_files.t[k].t.back() / s.to_files.t[k].t.back()) /
                           (l.to_stdout.t[k].t.back() / s.to_stdout.t[k].t.back()));
            }
    }
    std::printf("%s in %s, on %d cores; median (best)\n", vaultctl.c_str(), work.c_str(), bench::cores());
    const Count &s = counts[0], &l = counts[1];
    for (int k = 0; k < 2; k++) {
        for (const Count &c : counts) {
            const Runs &f = c.to_files.t[k], &o = c.to_stdout.t[k];
            std::printf("by %s, %6d gets: per get into files %.1f us (%.1f us), to standard output %.1f us "
                        "(%.1f us): files / standard output %.2f x\n",
                        clocks[k], c.n, f.median() / c.n * 1e6, f.best() / c.n * 1e6, o.median() / c.n * 1e6,
                        o.best() / c.n * 1e6, f.median() / o.median());
        }
        const Runs &sf = s.to_files.t[k], &lf = l.to_files.t[k], &so = s.to_stdout.t[k], &lo = l.to_stdout.t[k];
        std::printf("by %s, per get into files at %d / at %d: %.3f x (best %.3f x); to standard output %.3f x; "
                    "net of standard output, in the same runs: %.3f x (goal <= 1.1: %s)\n",
                    clocks[k], l.n, s.n, (lf.median() / l.n) / (sf.median() / s.n), (lf.best() / l.n) / (sf.best() / s.n),
                    (lo.median() / l.n) / (so.median() / s.n), net[k].median(), verdict(net[k].median() <= 1.1));
    }

    const Memory mine_small = peak_memory(vaultctl, work, small), mine_large = peak_memory(vaultctl, work, memory);
    print_memory("this", vaultctl, mine_small, mine_large);
    if (!other.empty()) {
        const Memory theirs_small = peak_memory(other, work, small), theirs_large = peak_memory(other, work, memory);
        print_memory("other", other, theirs_small, theirs_large);
    }

    if (!other.empty()) {
        // Alternated pairs, the order turning from pair to pair.
        const fs::path files = write_script(work, pairs, true), out = write_script(work, pairs, false);
        Times mine, theirs, mine_out, theirs_out;
        Runs ratio[2], raw_ratio[2];
        for (int r = 0; r <= pair_runs; r++) {
            Times warm;
            for (int k = 0; k < 2; k++) {
                const bool this_one = (r + k) % 2 == 0;
                const std::string &v = this_one ? vaultctl : other;
                run_script(v, work, files, !r ? &warm : this_one ? &mine : &theirs);
                run_script(v, work, out, !r ? &warm : this_one ? &mine_out : &theirs_out);
            }
            if (!r)
                continue;
            for (int k = 0; k < 2; k++) {
                ratio[k].add(mine.t[k].t.back() / theirs.t[k].t.back());
                raw_ratio[k].add(mine_out.t[k].t.back() / theirs_out.t[k].t.back());
            }
            std::printf("  pair %d, %d gets into files: this %.3f s, other %.3f s (%.3f x; by processor time "
                        "%.3f x); to standard output %.3f x (%.3f x)\n",
                        r, pairs, mine.t[0].t.back(), theirs.t[0].t.back(), ratio[0].t.back(), ratio[1].t.back(),
                        raw_ratio[0].t.back(), raw_ratio[1].t.back());
            std::fflush(stdout);
        }
        std::printf("other: %s\n", other.c_str());
        for (int k = 0; k < 2; k++)
            std::printf("by %s, %d gets into files: this %.3f s (%.3f s), other %.3f s (%.3f s): %.3f x (best "
                        "%.3f x) (goal <= 1.05); gets to standard output %.3f x\n",
                        clocks[k], pairs, mine.t[k].median(), mine.t[k].best(), theirs.t[k].median(),
                        theirs.t[k].best(), ratio[k].median(), mine.t[k].best() / theirs.t[k].best(),
                        raw_ratio[k].median());
    }
    fs::remove_all(work);
    return 0;
}

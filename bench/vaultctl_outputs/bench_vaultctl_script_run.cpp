// What a short --script run costs: a one-line script ("-g item -o FILE")
// timed against the same get given on the command line (the run without a
// script's pre-read and line digests) and a `cp` of the item (the raw cost
// of starting a program that copies a file), in rounds that take each in
// turn so that they meet the same load.  Each figure by the time the runs
// took and by the processor time they used; the script run's peak memory
// beside the command line's.  With --vaultctl=PATH another build runs the
// same script in the same rounds, the order turning from round to round:
// this build's script run is to be within 1.05 x of the other's.
// Usage: bench_vaultctl_script_run [--rounds=N] [--dir=PATH] [--vaultctl=PATH]
// (default 21 rounds, in ".", the vaultctl built beside the bench).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// One command over the rounds: [0] the time the runs took, [1] the
// processor's; its peak memory, KiB.
struct Times {
    Runs t[2];
    Runs peak;
};
const char *const clocks[2] = {"time", "processor time"};

// One run of args, added to times; out removed after.
void run(const std::vector<std::string> &args, const fs::path &out, Times *times)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet(args);
    int status = -1;
    rusage use{};
    if (pid < 0 || wait4(pid, &status, 0, &use) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !fs::exists(out)) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove(out);
    if (!times)
        return;
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    times->t[0].add(wall);
    times->t[1].add(seconds(use.ru_utime) + seconds(use.ru_stime));
    times->peak.add(double(use.ru_maxrss));
}

// The ratio of a to b in each round.
Runs ratios(const Runs &a, const Runs &b)
{
    Runs r;
    for (size_t i = 0; i < a.t.size() && i < b.t.size(); i++)
        r.add(a.t[i] / b.t[i]);
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 21;
    fs::path dir = ".";
    std::string vaultctl = VAULTCTL_PATH, other;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--rounds=", 9))
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--vaultctl=", 11))
            other = argv[i] + 11;
        else {
            std::fprintf(stderr, "usage: %s [--rounds=N] [--dir=PATH] [--vaultctl=PATH]\n", argv[0]);
            return 2;
        }
    }
    const fs::path work =
        (fs::absolute(dir) / ("vaultctl-script-run-bench-" + std::to_string(getpid()))).lexically_normal();
    fs::create_directories(work);
    const fs::path item = work / "item", out = work / "out", archive = work / "a.vlt", script = work / "one-line";
    {
        std::ofstream f(item);
        f << std::string(100, 'x');
    }
    {
        std::ofstream s(script);
        s << "-g item -o " << out.string() << "\n";
    }
    bench::timed_or_exit({vaultctl, "-q", "-f", archive.string(), "-m", "rewrite", "-C", "full", "-p", "item",
                          "--src-file", item.string(), "-F"});
    const auto script_run = [&](const std::string &v) {
        return std::vector<std::string>{v, "-q", "-f", archive.string(), "--script", script.string()};
    };
    const std::vector<std::string> command_line = {vaultctl, "-q", "-f", archive.string(), "-g", "item", "-o",
                                                   out.string()};
    const std::vector<std::string> cp = {"cp", item.string(), out.string()};

    Times mine, theirs, plain, copy;
    // An untimed round first.
    for (int r = 0; r <= rounds; r++) {
        const bool timed = r > 0;
        const auto this_one = [&] { run(script_run(vaultctl), out, timed ? &mine : nullptr); };
        const auto other_one = [&] {
            if (!other.empty())
                run(script_run(other), out, timed ? &theirs : nullptr);
        };
        if (r % 2) {
            this_one();
            other_one();
        } else {
            other_one();
            this_one();
        }
        run(command_line, out, timed ? &plain : nullptr);
        run(cp, out, timed ? &copy : nullptr);
    }

    std::printf("%s in %s, on %d cores, %d rounds; median (best)\n", vaultctl.c_str(), work.c_str(), bench::cores(),
                rounds);
    for (int k = 0; k < 2; k++) {
        const Runs &s = mine.t[k], &p = plain.t[k], &c = copy.t[k];
        std::printf("by %s: one-line script run %.2f ms (%.2f ms), the get on the command line %.2f ms (%.2f ms), "
                    "cp %.2f ms (%.2f ms); script run / command line %.3f x, script run / cp %.2f x\n",
                    clocks[k], s.median() * 1e3, s.best() * 1e3, p.median() * 1e3, p.best() * 1e3, c.median() * 1e3,
                    c.best() * 1e3, ratios(s, p).median(), ratios(s, c).median());
    }
    std::printf("peak memory: script run %.1f MiB, the get on the command line %.1f MiB\n", mine.peak.median() / 1024,
                plain.peak.median() / 1024);
    if (!other.empty()) {
        std::printf("other: %s\n", other.c_str());
        for (int k = 0; k < 2; k++) {
            const Runs r = ratios(mine.t[k], theirs.t[k]);
            int slower = 0;
            for (double v : r.t)
                slower += v > 1;
            std::printf("by %s: script run this %.2f ms (%.2f ms), other %.2f ms (%.2f ms): %.3f x, slower in %d of "
                        "%d rounds (goal <= 1.05: %s); other / cp %.2f x\n",
                        clocks[k], mine.t[k].median() * 1e3, mine.t[k].best() * 1e3, theirs.t[k].median() * 1e3,
                        theirs.t[k].best() * 1e3, r.median(), slower, rounds, r.median() <= 1.05 ? "met" : "missed",
                        ratios(theirs.t[k], copy.t[k]).median());
        }
        std::printf("peak memory: script run this %.1f MiB, other %.1f MiB\n", mine.peak.median() / 1024,
                    theirs.peak.median() / 1024);
    }
    fs::remove_all(work);
    return 0;
}

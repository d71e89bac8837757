// A restore to disk: vaultctl -g of one large item from a default archive
// into a new file, beside cp of the same file into a new file and, when
// restic is on the PATH, restic's restore of the same file from a
// repository of its own, in turns within the same run (the output removed
// and the disk synced before each).  Then a warm get to /dev/null, where the
// archive's read helpers' CPU is sampled from /proc while it runs: their
// share of the get's user and system time (goal <= 5 %).  Times are best
// and median of the runs; the CPUs are those the bench may use (taskset),
// which its children inherit, and the 1-minute load is printed beside them.
// Usage: bench_vaultctl_restore [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 5 runs).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"

namespace {

namespace fs = std::filesystem;
using bench::Runs;

bool on_path(const char *prog)
{
    const char *path = std::getenv("PATH");
    if (!path)
        return false;
    std::string dirs = path;
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        if (access((dirs.substr(at, end - at) + "/" + prog).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

bool same_bytes(const fs::path &a, const fs::path &b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
            return false;
        if (x.gcount() == 0)
            return true;
    }
}

// A timed run into a new file: the output gone and the disk quiet first.
double fresh_run(const std::vector<std::string> &args, const fs::path &out)
{
    fs::remove_all(out);
    sync();
    return bench::timed_or_exit(args);
}

double load1()
{
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

// user + system clock ticks of one thread, from /proc/PID/task/TID/stat.
long thread_ticks(const std::string &task)
{
    std::ifstream in(task + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = s.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::vector<std::string> f;
    for (size_t i = at + 2; i < s.size();) {
        size_t e = s.find(' ', i);
        if (e == std::string::npos)
            e = s.size();
        f.push_back(s.substr(i, e - i));
        i = e + 1;
    }
    // Fields 14 and 15 of the line; f[0] is field 3.
    return f.size() > 13 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}

// Runs args and samples its threads named name every millisecond: the
// seconds of CPU those threads used (as last seen) and of the whole run.
void sampled(const std::vector<std::string> &args, const char *name, double *threads, double *total)
{
    const pid_t pid = bench::spawn_quiet(args);
    if (pid < 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0].c_str());
        std::exit(1);
    }
    std::map<std::string, long> seen;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int status = 0;
    rusage use{};
    while (wait4(pid, &status, WNOHANG, &use) == 0) {
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                const std::string task = dir + "/" + e->d_name;
                std::string comm;
                std::getline(std::ifstream(task + "/comm"), comm);
                if (comm != name)
                    continue;
                if (long t = thread_ticks(task); t >= 0)
                    seen[e->d_name] = t;
            }
            closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    long ticks = 0;
    for (const auto &[tid, t] : seen)
        ticks += t;
    *threads = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    *total = secs(use.ru_utime) + secs(use.ru_stime);
}

}  // namespace

int main(int argc, char **argv)
{
    const bench::FileOptions opt = bench::parse_file_options(argc, argv);
    const fs::path work = fs::absolute(opt.dir) / ("vaultctl-restore-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path src = work / "src.bin", vlt = work / "a.vlt", out = work / "out.bin", copy = work / "copy.bin",
                   repo = work / "restic-repo", target = work / "restic-out";
    bench::write_random_file(src, opt.size);
    bench::timed_or_exit(
        {VAULTCTL_PATH, "-f", vlt.string(), "-m", "rewrite", "-C", "full", "-p", "big", "--src-file", src.string(), "-F"});
    const bool restic = on_path("restic");
    if (restic) {
        // The repository's password is the bench's own, in its environment.
        setenv("RESTIC_PASSWORD", "bench", 1);
        bench::timed_or_exit({"restic", "-q", "-r", repo.string(), "init"});
        // restic stores paths as given: back up from the work directory.
        const fs::path here = fs::current_path();
        fs::current_path(work);
        bench::timed_or_exit({"restic", "-q", "-r", repo.string(), "backup", "src.bin"});
        fs::current_path(here);
    } else {
        std::printf("restic is not on the PATH: its restore is left out\n");
    }
    std::printf("restore of %.0f MiB on %d cores, load %.2f\n", static_cast<double>(opt.size) / (1 << 20),
                bench::cores(), load1());
    Runs get, cp, rs;
    for (int i = 0; i < opt.runs; i++) {
        const double g = fresh_run({VAULTCTL_PATH, "-f", vlt.string(), "-g", "big", "-o", out.string()}, out);
        if (i == 0 && !same_bytes(src, out)) {
            std::fprintf(stderr, "the restored file differs from its source\n");
            return 1;
        }
        const double c = fresh_run({"cp", src.string(), copy.string()}, copy);
        get.add(g), cp.add(c);
        double r = 0;
        if (restic) {
            r = fresh_run({"restic", "-q", "-r", repo.string(), "restore", "latest", "--target", target.string()},
                          target);
            if (i == 0 && !same_bytes(src, target / "src.bin")) {
                std::fprintf(stderr, "restic's restored file differs from its source\n");
                return 1;
            }
            rs.add(r);
        }
        std::printf("  run %d: get %.3f s, cp %.3f s, restic %.3f s (load %.2f)\n", i + 1, g, c, r, load1());
    }
    std::printf("get: best %.3f s, median %.3f s; cp best %.3f s: ratio cp/get %.2f best, %.2f median\n",
                get.best(), get.median(), cp.best(), cp.best() / get.best(), cp.median() / get.median());
    if (restic)
        std::printf("restic restore: best %.3f s, median %.3f s: ratio restic/get %.2f best, %.2f median "
                    "(goal median >= 1)\n",
                    rs.best(), rs.median(), rs.best() / get.best(), rs.median() / get.median());

    // Warm: the archive is in the page cache after the runs above.
    Runs share;
    for (int i = 0; i < opt.runs; i++) {
        double helpers = 0, total = 0;
        const auto t0 = std::chrono::steady_clock::now();
        sampled({VAULTCTL_PATH, "-f", vlt.string(), "-g", "big", "-o", "/dev/null"}, "ar_read", &helpers, &total);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        share.add(total > 0 ? helpers / total : 0);
        std::printf("  warm run %d: %.3f s, CPU %.3f s, read helpers %.3f s (%.1f %%)\n", i + 1, t, total, helpers,
                    total > 0 ? 100 * helpers / total : 0.0);
    }
    std::printf("warm get: read helpers' share of its CPU median %.1f %%, highest %.1f %% (goal <= 5 %%)\n",
                100 * share.median(), 100 * *std::max_element(share.t.begin(), share.t.end()));
    fs::remove_all(work);
    return 0;
}

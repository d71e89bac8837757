// vaultctl --put with --dedup into one archive: a file (half random, half
// text-like), then the same with 1 byte inserted at the front, with 1 byte
// changed in the middle and with 4 KiB inserted in the middle, each as an
// incremental slice.  For the content-defined setting (--hash-width 64
// --hash-step 1 --hash-bits 14) and the defaults: how much the archive file
// grows with each put, and the first put's time (with its sync) against cp
// followed by sync of the same file in the same run; the put of each edited
// copy against the first put without its sync (at the defaults a copy with
// a byte changed costs the cutting and hashing of all of it, not the
// writing).  The CPUs are those the bench may use (taskset), which its
// children inherit.
// Usage: bench_vaultctl_dedup [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 5 runs).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"

namespace {

namespace fs = std::filesystem;
using bench::Runs;

// CPU seconds (user and system) of the children waited for so far.
double children_cpu()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Half incompressible bytes, then words of a small vocabulary.
std::vector<char> make_data(uint64_t size)
{
    std::vector<char> v(size);
    std::mt19937_64 gen(7);
    const uint64_t half = size / 2 / 8 * 8;
    for (uint64_t i = 0; i < half; i += 8) {
        uint64_t w = gen();
        std::memcpy(v.data() + i, &w, 8);
    }
    static const char *const kWords[] = {"the ",   "archive ", "holds ",   "slices ", "of ",   "data, ",
                                         "and ",   "each ",    "item ",    "version ", "maps ", "its ",
                                         "streams.\n", "A ",   "commit ", "writes ", "new ", "pages "};
    std::mt19937 words(9);
    for (uint64_t at = half; at < size;) {
        const char *w = kWords[words() % 18];
        const uint64_t n = std::min<uint64_t>(std::strlen(w), size - at);
        std::memcpy(v.data() + at, w, n);
        at += n;
    }
    return v;
}

void write_file(const std::string &path, const std::vector<char> &data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Setting {
    const char *what;
    std::vector<std::string> options;
};

}  // namespace

int main(int argc, char **argv)
{
    const bench::FileOptions o = bench::parse_file_options(argc, argv);
    const fs::path work = o.dir / ("vaultctl-dedup-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string src = (work / "src.bin").string(), copy = (work / "copy.bin").string();
    const std::string archive = (work / "a.vlt").string();
    std::vector<char> data = make_data(o.size);
    write_file(src, data);
    // The edited copies, each against the first put.
    const uint64_t mid = o.size / 2 + 12345;
    std::vector<std::pair<const char *, std::string>> edits = {{"1 byte inserted at the front", "shifted.bin"},
                                                               {"1 byte changed in the middle", "changed.bin"},
                                                               {"4 KiB inserted in the middle", "inserted.bin"}};
    {
        std::vector<char> e = data;
        e.insert(e.begin(), 'Q');
        write_file((work / "shifted.bin").string(), e);
        e = data;
        e[mid] ^= 1;
        write_file((work / "changed.bin").string(), e);
        e = data;
        std::vector<char> more(4096);
        std::mt19937 gen(3);
        for (char &c : more)
            c = static_cast<char>(gen());
        e.insert(e.begin() + static_cast<long>(mid), more.begin(), more.end());
        write_file((work / "inserted.bin").string(), e);
    }
    data.clear();
    data.shrink_to_fit();
    const std::vector<Setting> settings = {
        {"content-defined (--hash-width 64 --hash-step 1 --hash-bits 14)",
         {"--dedup", "--hash-width", "64", "--hash-step", "1", "--hash-bits", "14"}},
        {"defaults (--dedup alone)", {"--dedup"}}};
    Runs cp, cp_cpu;
    auto cp_sync = [&] {
        fs::remove(copy);
        bench::timed_or_exit({"sync"});
        const double cpu = children_cpu();
        const double t = bench::timed_or_exit({"cp", src, copy}) + bench::timed_or_exit({"sync", copy});
        cp_cpu.add(children_cpu() - cpu);
        return t;
    };
    std::vector<Runs> first(settings.size()), first_cpu(settings.size()), first_put(settings.size());
    // Of each setting, then each edit: the put's time.
    std::vector<std::vector<Runs>> edit_put(settings.size(), std::vector<Runs>(edits.size()));
    std::vector<std::vector<uint64_t>> grown(settings.size());  // of the last run: first put, then each edit
    for (int r = 0; r < o.runs; r++) {
        cp.add(cp_sync());
        for (size_t s = 0; s < settings.size(); s++) {
            fs::remove(archive);
            bench::timed_or_exit({"sync"});
            std::vector<std::string> put{VAULTCTL_PATH, "-f", archive, "-m", "rewrite"};
            put.insert(put.end(), settings[s].options.begin(), settings[s].options.end());
            std::vector<std::string> full = put;
            full.insert(full.end(), {"-C", "full", "-p", "f", "--src-file", src, "-F"});
            const double cpu = children_cpu();
            first_put[s].add(bench::timed_or_exit(full));
            first[s].add(first_put[s].t.back() + bench::timed_or_exit({"sync", archive}));
            first_cpu[s].add(children_cpu() - cpu);
            grown[s] = {fs::file_size(archive)};
            for (size_t e = 0; e < edits.size(); e++) {
                const uint64_t before = fs::file_size(archive);
                std::vector<std::string> inc = put;
                inc.insert(inc.end(), {"-C", "inc", "-p", "f", "--src-file", (work / edits[e].second).string(), "-F"});
                edit_put[s][e].add(bench::timed_or_exit(inc));
                grown[s].push_back(fs::file_size(archive) - before);
            }
            std::printf("  run %d: %s: first put+sync %.3f s (cp+sync %.3f s)\n", r + 1, settings[s].what,
                        first[s].t.back(), cp.t.back());
            std::fflush(stdout);
        }
    }
    double load[3] = {};
    getloadavg(load, 3);
    // The load is that of the whole machine: the ratios, each measured
    // beside its reference in the same run, are what holds under it.
    const double mib = static_cast<double>(o.size) / (1 << 20);
    std::printf("size %.0f MiB (half random, half text-like) in %s, %d runs on %d cores, load average (1 min) %.1f\n",
                mib, work.c_str(), o.runs, bench::cores(), load[0]);
    std::printf("%-28s %7.3f s %8.1f MiB/s  median %7.3f s, CPU %.3f s\n", "cp+sync", cp.best(), mib / cp.best(),
                cp.median(), cp_cpu.best());
    for (size_t s = 0; s < settings.size(); s++) {
        const Runs &f = first[s];
        std::printf("%s:\n", settings[s].what);
        std::printf("  %-26s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x%s\n", "first put+sync",
                    f.best(), mib / f.best(), cp.best() / f.best(), f.median(), cp.median() / f.median(),
                    s == 0 ? " (goal >= 0.5)" : "");
        // On a busy machine the put waits for CPUs that cp, bound by the
        // disk, hardly needs: what it spent of them is shown beside.
        std::printf("  %-26s %7.3f s CPU (user and system, best run)\n", "first put", first_cpu[s].best());
        std::printf("  %-26s %10.2f MB\n", "archive after it", static_cast<double>(grown[s][0]) / 1e6);
        std::printf("  %-26s %7.3f s, median %7.3f s\n", "first put (without sync)", first_put[s].best(),
                    first_put[s].median());
        for (size_t e = 0; e < edits.size(); e++) {
            std::printf("  put of %-28s grows it by %8.3f MB%s\n", edits[e].first,
                        static_cast<double>(grown[s][e + 1]) / 1e6,
                        s ? "" : e == 0 ? " (goal <= 2 MB)" : " (goal <= 1.049 MB)");
            const Runs &t = edit_put[s][e];
            std::printf("  %-34s %7.3f s, %.2f x the first put (median %7.3f s, %.2f x)%s\n", "  its put", t.best(),
                        t.best() / first_put[s].best(), t.median(), t.median() / first_put[s].median(),
                        s == 1 && e == 1 ? " (goal <= 0.7)" : "");
        }
    }
    fs::remove_all(work);
    return 0;
}

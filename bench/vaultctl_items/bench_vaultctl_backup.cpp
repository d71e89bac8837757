// What an archive's item count costs the commands of every backup: on an
// archive of many items of 1 KiB (built through the archive library), the
// slice start (-C inc), finish (-F), slice list (-s), --info (-i) and the
// README's backup flow (-C inc -p NAME --src-file F -F), each beside the
// same command on an archive of one item, in turns within the same run.
// Goals: at most 2 x the one-item archive's time and at most 64 MiB more
// peak memory.  The item each flow put is read back and compared byte for
// byte, as are a few of the built items.  Times are medians of the runs,
// memory the largest peak; the 1-minute load average is printed beside
// them (run it under taskset -c to pin the CPUs, which children inherit).
// Usage: bench_vaultctl_backup [--dir=PATH] [--items=N] [--runs=N] [--keep]
// [--encrypted] (--keep leaves the archives in the directory and reuses them
// next time; --encrypted seals both archives with a password)
#include <fcntl.h>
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
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"
#include "../small_item.h"
#include "ar_archive.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
uint64_t g_items = 1000000;
int g_runs = 5;
bool g_keep = false;
bool g_encrypted = false;  // archives sealed with a password
constexpr const char *kPassword = "bench password";

void check(int rc, const char *what)
{
    if (rc < 0) {
        std::fprintf(stderr, "%s failed: %d %s\n", what, rc, ar_strerror(rc));
        std::exit(1);
    }
}

std::string name_of(uint64_t i)
{
    return "dir/item-" + std::to_string(i);
}

// n items of 1 KiB in one finished full slice, committed every 20 000
// items as a backup would be.  Runs in a child of its own, so that the
// bench's own memory (which a spawned command's peak would carry) stays
// small.
int build(const std::string &name, uint64_t n)
{
    ar_io_dir *d = nullptr;
    check(ar_io_open_local_dir(g_dir.c_str(), nullptr, &d, nullptr), "open dir");
    archive *a = archive_alloc();
    ar_error e{};
    if (archive_open(a, d, name.c_str(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &e) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", name.c_str(), e.text ? e.text : "");
        return 1;
    }
    ar_error_fini(&e);
    archive_set_autocommit(a, false);
    if (g_encrypted) {
        check(archive_encr_set_alg(a, AR_ENCR_DEFAULT), "encryption");
        check(archive_encr_set_passwd(a, "", kPassword), "password");
    }
    check(archive_slice_create(a, AR_SLICE_FULL), "slice");
    for (uint64_t i = 0; i < n; i++) {
        bench::put_small_item(a, name_of(i), i);
        if (i % 20000 == 19999)
            check(archive_commit(a), "commit");
    }
    check(archive_slice_finish(a), "finish");
    check(archive_commit(a), "commit");
    check(archive_close(a, nullptr), "close");
    archive_free(a);
    ar_io_dir_put(d);
    return 0;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the command with its output to /dev/null: seconds and peak memory
// (MiB).
std::pair<double, double> run(const std::vector<std::string> &args)
{
    const double t0 = now_s();
    const pid_t pid = bench::spawn_quiet(args);
    if (pid < 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0].c_str());
        std::exit(1);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    const double secs = now_s() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        std::string line;
        for (const std::string &s : args)
            line += " " + s;
        std::fprintf(stderr, "failed (status %d):%s\n", status, line.c_str());
        std::exit(1);
    }
    return {secs, static_cast<double>(ru.ru_maxrss) / 1024};
}

std::vector<uint8_t> file_bytes(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads item name of the archive back into a file and compares it with want.
void read_back(const fs::path &archive, const std::string &name, const std::vector<uint8_t> &want)
{
    const fs::path out = g_dir / "read-back.bin";
    fs::remove(out);
    std::vector<std::string> cmd{VAULTCTL_PATH, "-f", archive.string(), "-g", name, "-o", out.string()};
    if (g_encrypted)
        cmd.insert(cmd.begin() + 1, {"-P", kPassword});
    run(cmd);
    if (file_bytes(out) != want) {
        std::fprintf(stderr, "%s of %s does not read back as written\n", name.c_str(), archive.c_str());
        std::exit(1);
    }
    fs::remove(out);
}

struct Figures {
    bench::Runs time;
    double rss = 0;
    void add(std::pair<double, double> r)
    {
        time.add(r.first);
        rss = std::max(rss, r.second);
    }
};

double load1()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string build_name;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.rfind("--dir=", 0) == 0)
            g_dir = a.substr(6);
        else if (a.rfind("--items=", 0) == 0)
            g_items = std::strtoull(a.c_str() + 8, nullptr, 10);
        else if (a.rfind("--runs=", 0) == 0)
            g_runs = std::max(1, std::atoi(a.c_str() + 7));
        else if (a == "--keep")
            g_keep = true;
        else if (a == "--encrypted")
            g_encrypted = true;
        else if (a.rfind("--build=", 0) == 0)
            build_name = a.substr(8);
        else {
            std::fprintf(stderr, "usage: %s [--dir=PATH] [--items=N] [--runs=N] [--keep] [--encrypted]\n", argv[0]);
            return 2;
        }
    }
    if (!build_name.empty())
        return build(build_name, g_items);
    const bool temp = g_dir.empty();
    if (temp) {
        char tmpl[] = "/tmp/bench-vaultctl-backup-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        g_dir = tmpl;
    }
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string kind = g_encrypted ? "-encrypted" : "";
    const fs::path big = g_dir / ("many-" + std::to_string(g_items) + kind + ".vlt"), one = g_dir / "one.vlt";
    auto make = [&](const fs::path &p, uint64_t n) {
        if (g_keep && n > 1 && fs::exists(p))
            return;
        fs::remove(p);
        const double t0 = now_s();
        std::vector<std::string> cmd{exe, "--build=" + p.filename().string(), "--items=" + std::to_string(n),
                                     "--dir=" + g_dir.string()};
        if (g_encrypted)
            cmd.push_back("--encrypted");
        run(cmd);
        std::printf("built %s: %llu items of 1 KiB in %.1f s, %.1f MiB\n", p.filename().c_str(),
                    static_cast<unsigned long long>(n), now_s() - t0,
                    static_cast<double>(fs::file_size(p)) / (1 << 20));
        std::fflush(stdout);
    };
    make(one, 1);
    make(big, g_items);
    const fs::path src = g_dir / "src.bin";
    const std::vector<uint8_t> src_data = bench::small_item_data(777);
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(src_data.data()),
                                               static_cast<std::streamsize>(src_data.size()));

    const char *tasks[] = {"-C inc", "-F", "-s", "-i", "-C inc -p NAME --src-file F -F"};
    auto command = [&](int task, const fs::path &archive, int r) -> std::vector<std::string> {
        std::vector<std::string> cmd{VAULTCTL_PATH, "-f", archive.string()};
        if (g_encrypted)
            cmd.insert(cmd.begin() + 1, {"-P", kPassword});
        switch (task) {
        case 0: cmd.insert(cmd.end(), {"-m", "rewrite", "-C", "inc"}); break;
        case 1: cmd.insert(cmd.end(), {"-m", "rewrite", "-F"}); break;
        case 2: cmd.insert(cmd.end(), {"-s"}); break;
        case 3: cmd.insert(cmd.end(), {"-i"}); break;
        default:
            cmd.insert(cmd.end(), {"-m", "rewrite", "-C", "inc", "-p", "flow/" + std::to_string(r), "--src-file",
                                   src.string(), "-F"});
        }
        return cmd;
    };
    std::map<int, Figures> large, small;
    double load_sum = 0;
    for (int r = 0; r < g_runs; r++) {
        // Turns: which archive goes first alternates from run to run.
        for (int task = 0; task < 5; task++)
            for (int side = 0; side < 2; side++) {
                const bool is_big = (side == 0) == (r % 2 == 0);
                (is_big ? large : small)[task].add(run(command(task, is_big ? big : one, r)));
            }
        load_sum += load1();
        std::printf("  run %d: load %.2f;", r + 1, load1());
        for (int task = 0; task < 5; task++)
            std::printf(" %s %.3f/%.3f s%s", tasks[task], large[task].time.t.back(), small[task].time.t.back(),
                        task < 4 ? "," : "\n");
        std::fflush(stdout);
    }
    // What the flows put reads back as written, as do a few built items.
    for (int r = 0; r < g_runs; r++) {
        read_back(big, "flow/" + std::to_string(r), src_data);
        read_back(one, "flow/" + std::to_string(r), src_data);
    }
    for (uint64_t i : {uint64_t{0}, g_items / 2, g_items - 1})
        read_back(big, name_of(i), bench::small_item_data(i));
    std::printf("%s%llu items against 1, %d runs on %d cores, 1-minute load average %.2f (mean of the runs); "
                "read back byte for byte\n",
                g_encrypted ? "encrypted: " : "", static_cast<unsigned long long>(g_items), g_runs, bench::cores(), load_sum / g_runs);
    for (int task = 0; task < 5; task++) {
        const Figures &l = large[task], &s = small[task];
        std::printf("%-34s %8.3f s %7.1f MiB | 1 item %8.3f s %7.1f MiB | time ratio %.2f (goal <= 2), memory "
                    "%+.1f MiB (goal <= 64)\n",
                    tasks[task], l.time.median(), l.rss, s.time.median(), s.rss, l.time.median() / s.time.median(),
                    l.rss - s.rss);
    }
    fs::remove(one);
    fs::remove(src);
    if (!g_keep)
        fs::remove(big);
    if (temp && !g_keep)
        fs::remove_all(g_dir);
    return 0;
}

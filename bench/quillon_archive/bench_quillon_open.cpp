// What an archive's size costs one small task: in an archive of many items
// of 1 KiB, a read-only open with one item lookup, and one more item put in
// rewrite mode with its commit, each beside the same on an archive of one
// item.  Each task runs in a child process of its own, so that its wall
// time and peak memory are its own.  Goals: at most 2 x the one-item
// archive's time and at most 64 MiB more peak memory.
// Usage: bench_quillon_open [--dir=PATH] [--items=N] [--runs=N] [--keep]
// (--keep leaves the archives in the directory and reuses them next time)
#include <spawn.h>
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

#include "../small_item.h"
#include "ar_archive.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
uint64_t g_items = 1000000, g_runs = 9;
bool g_keep = false;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void check(int rc, const char *what)
{
    if (rc < 0) {
        std::fprintf(stderr, "%s failed: %d %s\n", what, rc, ar_strerror(rc));
        std::exit(1);
    }
}

struct Ar {
    ar_io_dir *d = nullptr;
    archive *a = nullptr;
    Ar(int mode, const std::string &name)
    {
        ar_error e{};
        check(ar_io_open_local_dir(g_dir.c_str(), nullptr, &d, &e), "open dir");
        a = archive_alloc();
        if (archive_open(a, d, name.c_str(), mode | AR_MODE_FLAG_TOOL, &e) != 0) {
            std::fprintf(stderr, "cannot open %s: %s\n", name.c_str(), e.text ? e.text : "");
            std::exit(1);
        }
        ar_error_fini(&e);
    }
    ~Ar()
    {
        if (archive_is_opened(a))
            check(archive_close(a, nullptr), "close");
        archive_free(a);
        ar_io_dir_put(d);
    }
};

std::string name_of(uint64_t i)
{
    return "dir/item-" + std::to_string(i);
}

// An archive of n items in one unfinished slice (the next item goes into
// it), committed every 20 000 items as a backup would be.
void build(const std::string &name, uint64_t n)
{
    if (g_keep && fs::exists(g_dir / name))
        return;
    fs::remove(g_dir / name);
    double t0 = now_s();
    Ar ar(AR_MODE_REWRITE, name);
    archive_set_autocommit(ar.a, false);
    check(archive_slice_create(ar.a, AR_SLICE_FULL), "slice");
    for (uint64_t i = 0; i < n; i++) {
        bench::put_small_item(ar.a, name_of(i), i);
        if (i % 20000 == 19999)
            check(archive_commit(ar.a), "commit");
    }
    check(archive_commit(ar.a), "commit");
    std::printf("built %s: %llu items in %.1f s, %.1f MiB\n", name.c_str(), static_cast<unsigned long long>(n),
                now_s() - t0, static_cast<double>(fs::file_size(g_dir / name)) / (1 << 20));
    std::fflush(stdout);
}

// Peak resident memory of this process, MiB (the high-water mark of its
// own address space: a spawned child's rusage would carry its parent's).
double peak_mib()
{
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

// The tasks, run in a child: their wall time and peak memory go to stdout.
int child(const std::string &task, const std::string &name, uint64_t n)
{
    double t0 = now_s();
    uint64_t read = 0;
    if (task == "open") {
        Ar ar(AR_MODE_READONLY, name);
        std::string key = name_of(n / 2);
        ar_name nm{key.data(), key.size()};
        ar_item *it = nullptr;
        if (archive_item_query(ar.a, &nm, AR_SLICE_LAST, &it) != 1) {
            std::fprintf(stderr, "lookup of %s failed\n", key.c_str());
            return 1;
        }
        archive_item_close(it);
        read = archive_get_bytes_read(ar.a);
    } else {
        Ar ar(AR_MODE_REWRITE, name);
        bench::put_small_item(ar.a, "added/" + std::to_string(getpid()) + "-" + std::to_string(t0), n);
        check(archive_commit(ar.a), "commit");
        read = archive_get_bytes_read(ar.a);
    }
    double wall = now_s() - t0;
    std::printf("%.6f %.3f %llu\n", wall, peak_mib(), static_cast<unsigned long long>(read));
    return 0;
}

struct Figures {
    double wall = 0;     // median of the runs, seconds (a commit's syncs vary a lot)
    double rss_mib = 0;  // largest peak of the runs
    double read_kib = 0;  // bytes the archive read, of the last run
};

Figures measure(const char *self, const std::string &task, const std::string &name, uint64_t n)
{
    Figures f;
    std::vector<double> walls;
    for (uint64_t r = 0; r < g_runs; r++) {
        int fds[2];
        check(pipe(fds), "pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args = {self, "--child=" + task, "--name=" + name, "--items=" + std::to_string(n),
                                         "--dir=" + g_dir.string()};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot run %s\n", self);
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(got));
        close(fds[0]);
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s on %s failed\n", task.c_str(), name.c_str());
            std::exit(1);
        }
        char *rest = nullptr;
        walls.push_back(std::strtod(out.c_str(), &rest));
        f.rss_mib = std::max(f.rss_mib, std::strtod(rest, &rest));
        f.read_kib = std::strtod(rest, nullptr) / 1024;
    }
    std::sort(walls.begin(), walls.end());
    f.wall = walls[walls.size() / 2];
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string task, name;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char *key, std::string &v) {
            if (a.rfind(key, 0) != 0)
                return false;
            v = a.substr(std::strlen(key));
            return true;
        };
        std::string dir, num;
        if (val("--dir=", dir))
            g_dir = dir;
        else if (val("--items=", num))
            g_items = std::strtoull(num.c_str(), nullptr, 10);
        else if (val("--runs=", num))
            g_runs = std::max<uint64_t>(1, std::strtoull(num.c_str(), nullptr, 10));
        else if (a == "--keep")
            g_keep = true;
        else if (!val("--child=", task) && !val("--name=", name)) {
            std::fprintf(stderr, "usage: %s [--dir=PATH] [--items=N] [--runs=N] [--keep]\n", argv[0]);
            return 2;
        }
    }
    if (!task.empty())
        return child(task, name, g_items);
    bool temp = g_dir.empty();
    if (temp) {
        char tmpl[] = "/tmp/bench-quillon-open-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        g_dir = tmpl;
    }
    const std::string big = "many-" + std::to_string(g_items) + ".vlt", one = "one.vlt";
    fs::remove(g_dir / one);
    build(one, 1);
    build(big, g_items);
    const char *self = "/proc/self/exe";
    std::string exe = fs::read_symlink(self).string();
    for (const char *task : {"open", "add"}) {
        Figures small = measure(exe.c_str(), task, one, 1);
        Figures large = measure(exe.c_str(), task, big, g_items);
        std::printf("%s (%s): %llu items %.4f s, %.1f MiB peak, %.0f KiB read; 1 item %.4f s, %.1f MiB peak, "
                    "%.0f KiB read; time ratio %.2f (goal <= 2), memory %+.1f MiB (goal <= 64)\n",
                    task, std::string(task) == "open" ? "read-only open and one lookup" : "one more item and its commit",
                    static_cast<unsigned long long>(g_items), large.wall, large.rss_mib, large.read_kib, small.wall,
                    small.rss_mib, small.read_kib, large.wall / small.wall, large.rss_mib - small.rss_mib);
    }
    fs::remove(g_dir / one);
    if (!g_keep)
        fs::remove(g_dir / big);
    if (temp && !g_keep)
        fs::remove_all(g_dir);
    return 0;
}

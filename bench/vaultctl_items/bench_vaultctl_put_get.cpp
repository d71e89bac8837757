// vaultctl --put and --get of one large file against the raw cost of the
// same bytes on the same disk, measured in the same run: cp followed by
// sync for the put, cat to /dev/null for the get.
// Usage: bench_vaultctl_put_get [--size=BYTES[K|M|G]] [--dir=PATH]
// (default 1 GiB in ".").
#include <fcntl.h>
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
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Runs the command line (standard output to /dev/null); seconds taken.
double timed(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ)) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
        std::exit(1);
    }
    return secs;
}

uint64_t parse_size(const char *text)
{
    char *end = nullptr;
    uint64_t v = std::strtoull(text, &end, 10);
    switch (*end) {
    case 'G': v <<= 30; break;
    case 'M': v <<= 20; break;
    case 'K': v <<= 10; break;
    default: break;
    }
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t size = 1ull << 30;
    fs::path dir = ".";
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--size=", 7))
            size = parse_size(argv[i] + 7);
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
    }
    fs::path work = dir / ("vaultctl-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string src = (work / "src.bin").string(), copy = (work / "copy.bin").string();
    const std::string archive = (work / "a.vlt").string();
    {
        // Incompressible bytes, so that neither side gains from the data.
        std::ofstream out(src, std::ios::binary);
        std::mt19937_64 gen(1);
        std::vector<uint64_t> block(1 << 17);
        for (uint64_t done = 0; done < size; done += block.size() * 8) {
            for (uint64_t &w : block)
                w = gen();
            out.write(reinterpret_cast<const char *>(block.data()),
                      static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - done)));
        }
    }
    timed({"sync"});
    // Each side syncs its own file (sync of everything would wait for other
    // processes' writes too).
    double cp = timed({"cp", src, copy}) + timed({"sync", copy});
    auto put_with = [&](bool autocommit) {
        fs::remove(archive);
        timed({"sync"});
        std::vector<std::string> cmd{VAULTCTL_PATH, "-f", archive, "-m", "rewrite", "-C", "full", "-p", "f",
                                     "--src-file", src, "-F"};
        if (!autocommit)
            cmd.insert(cmd.end(), {"--autocommit=0", "--commit"});
        return timed(cmd) + timed({"sync", archive});
    };
    // Without autocommit the put commits (and syncs) once at the end, as cp
    // does; by default it commits every 16 MiB.
    double put_once = put_with(false);
    double put = put_with(true);
    // Both sides warm in the page cache: the better of two passes each.
    double cat = 1e9, get = 1e9, seq = 1e9;
    for (int pass = 0; pass < 2; pass++) {
        cat = std::min(cat, timed({"cat", src}));
        get = std::min(get, timed({VAULTCTL_PATH, "-f", archive, "-g", "f", "-o", "/dev/null"}));
        seq = std::min(seq, timed({VAULTCTL_PATH, "-f", archive, "-g", "f", "--sequential", "-o", "/dev/null"}));
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("size %.0f MiB in %s\n", mib, work.c_str());
    std::printf("cp+sync  %7.3f s %8.1f MiB/s\n", cp, mib / cp);
    std::printf("put+sync %7.3f s %8.1f MiB/s  ratio %.2f x (goal >= 0.9)\n", put, mib / put, cp / put);
    std::printf("  without autocommit %7.3f s %8.1f MiB/s  ratio %.2f x\n", put_once, mib / put_once, cp / put_once);
    std::printf("cat      %7.3f s %8.1f MiB/s\n", cat, mib / cat);
    std::printf("get      %7.3f s %8.1f MiB/s  ratio %.2f x (goal >= 0.8)\n", get, mib / get, cat / get);
    std::printf("  --sequential %7.3f s %8.1f MiB/s  ratio %.2f x\n", seq, mib / seq, cat / seq);
    fs::remove_all(work);
    return 0;
}

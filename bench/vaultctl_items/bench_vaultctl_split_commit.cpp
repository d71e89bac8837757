// What a commit costs on an archive split into many volumes: one run of a
// script of ten 4 KiB puts, each followed by --commit (11 commits with the
// slice's own), on an archive of one item split by --split 1M into about
// --volumes volumes, beside the same script on an archive of the same item
// in one volume, in turns within the same run.  A commit's cost should grow
// with what it wrote, not with the volumes the writer holds open: goal at
// most 1.5 x the one-volume archive's time.  The raw cost beside it: a 4 KiB
// write and fdatasync of a file in the same folder, once per commit.  Each
// put reads back as written.  The CPUs are those the bench may use
// (taskset), which its children inherit.
// Usage: bench_vaultctl_split_commit [--volumes=N] [--dir=PATH] [--runs=N]
// (default 1024 volumes in ".", 9 runs).
#include <fcntl.h>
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
using bench::timed_or_exit;

constexpr int kPuts = 10;
constexpr int kCommits = kPuts + 1;

// kCommits durable 4 KiB writes of a file of their own: seconds.
double raw_syncs(const fs::path &file)
{
    std::vector<char> page(4096, 'r');
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommits; i++)
        if (pwrite(fd, page.data(), page.size(), static_cast<off_t>(i) * 4096) != 4096 || fdatasync(fd) != 0) {
            std::perror("write");
            std::exit(1);
        }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    fs::remove(file);
    return s;
}

std::string script_of(const fs::path &work, int run, const std::string &small)
{
    const fs::path p = work / ("commits-" + std::to_string(run) + ".txt");
    std::ofstream s(p);
    s << "-C inc\n";
    for (int i = 1; i <= kPuts; i++)
        s << "-p r" << run << "/s" << i << " --src-file " << small << "\n--commit\n";
    s << "-F\n";
    return p.string();
}

void read_back(const std::string &archive, const std::string &item, const std::string &want, const fs::path &work)
{
    const fs::path out = work / "read-back.bin";
    fs::remove(out);
    timed_or_exit({VAULTCTL_PATH, "-f", archive, "-g", item, "-o", out.string()});
    std::ifstream a(out, std::ios::binary), b(want, std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(a), {}}, expected{std::istreambuf_iterator<char>(b), {}};
    if (got != expected) {
        std::fprintf(stderr, "%s of %s does not read back as written\n", item.c_str(), archive.c_str());
        std::exit(1);
    }
    fs::remove(out);
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t volumes = 1024;
    fs::path dir = ".";
    int runs = 9;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--volumes=", 10))
            volumes = std::max<uint64_t>(2, std::strtoull(argv[i] + 10, nullptr, 10));
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--runs=", 7))
            runs = std::max(1, std::atoi(argv[i] + 7));
        else {
            std::fprintf(stderr, "usage: %s [--volumes=N] [--dir=PATH] [--runs=N]\n", argv[0]);
            return 2;
        }
    }
    const fs::path work = dir / ("vaultctl-split-commit-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string big = (work / "big.bin").string(), small = (work / "small.bin").string();
    const std::string split = (work / "s.vlt").string(), one = (work / "o.vlt").string();
    // 512 KiB a volume: a put's segments are that size, and two of them do
    // not fit into 1 MiB with their pages' headers.
    bench::write_random_file(big, volumes << 19, 1);
    bench::write_random_file(small, 4096, 2);
    const double made_split = timed_or_exit(
        {VAULTCTL_PATH, "-q", "-f", split, "-m", "rewrite", "--split", "1M", "-C", "full", "-p", "big", "--src-file", big, "-F"});
    const double made_one =
        timed_or_exit({VAULTCTL_PATH, "-q", "-f", one, "-m", "rewrite", "-C", "full", "-p", "big", "--src-file", big, "-F"});
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(work))
        files += e.path().filename().string().rfind("s.vlt", 0) == 0;
    std::printf("built: %zu volumes in %.1f s, one volume in %.1f s (%.0f MiB each)\n", files, made_split, made_one,
                static_cast<double>(fs::file_size(big)) / (1 << 20));
    Runs on_split, on_one, raw;
    for (int r = 0; r < runs; r++) {
        const std::string script = script_of(work, r, small);
        auto split_run = [&] {
            on_split.add(timed_or_exit({VAULTCTL_PATH, "-q", "-f", split, "-m", "rewrite", "--split", "1M", "--script", script}));
        };
        auto one_run = [&] { on_one.add(timed_or_exit({VAULTCTL_PATH, "-q", "-f", one, "-m", "rewrite", "--script", script})); };
        // Turns: which archive goes first alternates from run to run.
        if (r % 2) {
            one_run();
            split_run();
        } else {
            split_run();
            one_run();
        }
        raw.add(raw_syncs(work / "raw.bin"));
        std::printf("  run %d: %zu volumes %.3f s, one volume %.3f s, raw %.3f s\n", r + 1, files, on_split.t.back(),
                    on_one.t.back(), raw.t.back());
        std::fflush(stdout);
        fs::remove(script);
    }
    for (int r = 0; r < runs; r += std::max(1, runs - 1))
        for (const std::string &a : {split, one})
            read_back(a, "r" + std::to_string(r) + "/s" + std::to_string(kPuts), small, work);
    const double per_split = on_split.median() / kCommits, per_one = on_one.median() / kCommits,
                 per_raw = raw.median() / kCommits;
    std::printf("%d runs on %d cores of %d puts of 4 KiB, each with --commit (%d commits); read back byte for byte\n",
                runs, bench::cores(), kPuts, kCommits);
    std::printf("  %-30s %8.3f s  %7.2f ms a commit  ratio to raw %6.1f x\n", (std::to_string(files) + " volumes").c_str(),
                on_split.median(), per_split * 1000, per_split / per_raw);
    std::printf("  %-30s %8.3f s  %7.2f ms a commit  ratio to raw %6.1f x\n", "one volume", on_one.median(),
                per_one * 1000, per_one / per_raw);
    std::printf("  %-30s %8.3f s  %7.2f ms a commit\n", "raw: 4 KiB write + fdatasync", raw.median(), per_raw * 1000);
    std::printf("  split against one volume: %.2f x (goal <= 1.5)\n", on_split.median() / on_one.median());
    fs::remove_all(work);
    return 0;
}

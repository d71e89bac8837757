// What a commit costs on an archive split into many volumes: a script of
// ten 4 KiB puts, each followed by --commit (11 commits with the slice's
// own), on an archive of one item split by --split 1M into about --volumes
// volumes, beside the same script on an archive of the same item in one
// volume, in turns within the same run.  A run also pays for what does not
// depend on its commits (the tool and the engine look at every volume once),
// so the same ten puts with one commit run beside it: a commit's cost is the
// difference over the ten commits left out.  It should grow with what the
// commit wrote, not with the volumes the writer holds open: goal at most
// 1.5 x the one-volume archive's.  The raw cost beside it: a 4 KiB write and
// fdatasync of a file in the same folder.  Each put reads back as written.
// The CPUs are those the bench may use (taskset), which its children
// inherit.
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

// Ten puts of items under `dir`, each followed by --commit or not.
std::string script_of(const fs::path &work, const std::string &dir, bool commits, const std::string &small)
{
    const fs::path p = work / (dir + ".txt");
    std::ofstream s(p);
    s << "-C inc\n";
    for (int i = 1; i <= kPuts; i++)
        s << "-p " << dir << "/s" << i << " --src-file " << small << (commits ? "\n--commit\n" : "\n");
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
    // Per archive: the runs with a commit after each put, those with one
    // commit, and a commit's cost from each pair.
    struct Side {
        const char *what;
        std::string archive;
        std::vector<std::string> split;
        Runs commits, one_commit, commit;
    } sides[] = {{"split", split, {"--split", "1M"}, {}, {}, {}}, {"one volume", one, {}, {}, {}, {}}};
    Runs raw;
    for (int r = 0; r < runs; r++) {
        for (int k = 0; k < 2; k++) {
            // Turns: which archive goes first alternates from run to run.
            Side &side = sides[(k + r) % 2];
            double t[2] = {0, 0};
            for (int commits = 0; commits < 2; commits++) {
                const std::string dir = std::string(commits ? "c" : "p") + std::to_string(r);
                const std::string script = script_of(work, dir, commits, small);
                std::vector<std::string> cmd{VAULTCTL_PATH, "-q", "-f", side.archive, "-m", "rewrite"};
                cmd.insert(cmd.end(), side.split.begin(), side.split.end());
                cmd.insert(cmd.end(), {"--script", script});
                t[commits] = timed_or_exit(cmd);
                fs::remove(script);
            }
            side.commits.add(t[1]);
            side.one_commit.add(t[0]);
            side.commit.add((t[1] - t[0]) / kPuts);
        }
        raw.add(raw_syncs(work / "raw.bin") / kCommits);
        std::printf("  run %d: %zu volumes %.3f s (%.3f s with one commit), one volume %.3f s (%.3f s), raw %.2f ms\n",
                    r + 1, files, sides[0].commits.t.back(), sides[0].one_commit.t.back(), sides[1].commits.t.back(),
                    sides[1].one_commit.t.back(), raw.t.back() * 1000);
        std::fflush(stdout);
    }
    for (int r = 0; r < runs; r += std::max(1, runs - 1))
        for (const Side &side : sides)
            for (const char *kind : {"c", "p"})
                read_back(side.archive, kind + std::to_string(r) + "/s" + std::to_string(kPuts), small, work);
    std::printf("%d runs on %d cores of %d puts of 4 KiB, with --commit after each (%d commits) and without (1); "
                "read back byte for byte; medians\n",
                runs, bench::cores(), kPuts, kCommits);
    for (int k = 0; k < 2; k++) {
        const Side &side = sides[k];
        std::printf("  %-12s %5zu volumes: run %7.3f s, with one commit %7.3f s; a commit %7.2f ms, ratio to raw %5.1f x\n",
                    side.what, k ? size_t{1} : files, side.commits.median(), side.one_commit.median(),
                    side.commit.median() * 1000, side.commit.median() / raw.median());
    }
    std::printf("  %-26s a commit %7.2f ms\n", "raw: 4 KiB write + fdatasync", raw.median() * 1000);
    std::printf("  a commit, split against one volume: %.2f x (goal <= 1.5); the whole run: %.2f x\n",
                sides[0].commit.median() / sides[1].commit.median(), sides[0].commits.median() / sides[1].commits.median());
    fs::remove_all(work);
    return 0;
}

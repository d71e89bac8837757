// What a side file already there costs an open: vaultctl --cache-write -l
// and --clone DIR -l (with -m rewrite: only a file opened for writing is
// cloned) beside a page-cache or clone file of a large archive, against the
// same command without one, measured in the same run with the files in the
// page cache and the order turning from run to run.  Two side files: the
// sparse one a default-level cache leaves (the commit headers at their
// offsets, holes elsewhere), shown as a ratio to the open without it; and a
// filled one (a copy of the whole volume), shown as the time it adds over
// one plain read of it (cat to /dev/null).  Usage:
// bench_vaultctl_side_files [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
//                           [--vaultctl=PATH]
// (default 1 GiB in ".", 15 runs, the vaultctl built beside the bench).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../one_item_archive.h"
#include "../run_stats.h"
#include "../spawn_output.h"
#include "quillon.h"

namespace {

namespace fs = std::filesystem;
using bench::Runs;

constexpr uint64_t kPage = 4096;
constexpr uint32_t kPageMagic = 0x31475051;
constexpr uint8_t kHeaderKind = 1;

// A file of the volume's size holding only its commit headers, at their
// offsets: what a cache writer at the default level leaves.
bool write_headers_only(const fs::path &volume, const fs::path &to)
{
    const int in = open(volume.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(fs::file_size(volume))) == 0;
    std::vector<uint8_t> buf(8u << 20);
    for (off_t at = 0; ok;) {
        const ssize_t n = pread(in, buf.data(), buf.size(), at);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t p = 0; ok && p + static_cast<ssize_t>(kPage) <= n; p += kPage) {
            uint32_t magic = 0;
            std::memcpy(&magic, &buf[p], 4);
            if (magic == kPageMagic && buf[p + 4] == kHeaderKind)
                ok = pwrite(out, &buf[p], kPage, at + p) == static_cast<ssize_t>(kPage);
        }
        at += n;
    }
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

// One command beside each kind of side file, the file moved into place
// for its run and back after it (a rename keeps its pages cached).
struct Command {
    const char *what;
    std::vector<std::string> args;
    fs::path side;  // where the command looks for its side file
    Runs none, sparse, filled;
    // Of each run: sparse / none, and (filled - none) / that run's cat.
    Runs sparse_ratio, filled_share;
};

enum Side { kNone, kSparse, kFilled };

double run_beside(Command &c, Side side, const fs::path &stash)
{
    const fs::path kept = stash / (side == kSparse ? "sparse" : "filled");
    if (side != kNone)
        fs::rename(kept, c.side);
    const double t = bench::timed_or_exit(c.args);
    if (side != kNone)
        fs::rename(c.side, kept);
    else
        fs::remove(c.side);  // the command made an empty one
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t size = 1ull << 30;
    fs::path dir = ".";
    int runs = 15;
    std::string vaultctl = VAULTCTL_PATH;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--size=", 7))
            size = bench::parse_size(argv[i] + 7);
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--runs=", 7))
            runs = std::max(1, std::atoi(argv[i] + 7));
        else if (!std::strncmp(argv[i], "--vaultctl=", 11))
            vaultctl = argv[i] + 11;
        else {
            std::fprintf(stderr, "usage: %s [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N] [--vaultctl=PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    const fs::path work = fs::absolute(dir / ("vaultctl-side-files-bench-" + std::to_string(getpid())));
    const fs::path stash = work / "stash", clones = work / "clones";
    fs::create_directories(stash);
    fs::create_directories(clones);
    const fs::path archive = work / "a.vlt";
    bench::OneItemArchive spec;
    spec.size = size;
    if (bench::write_one_item_archive(work.string(), "a.vlt", spec) != 0 ||
        !write_headers_only(archive, stash / "sparse") || !fs::copy_file(archive, stash / "filled")) {
        std::fprintf(stderr, "cannot build the archive and its side files in %s\n", work.c_str());
        return 1;
    }
    const std::string a = archive.string();
    std::vector<Command> commands = {
        {"--cache-write -l", {vaultctl, "-q", "-f", a, "--cache-write", "-l"}, a + ".pcache", {}, {}, {}},
        // Only a file opened for writing is cloned.
        {"--clone DIR -l", {vaultctl, "-q", "-f", a, "-m", "rewrite", "--clone", clones.string(), "-l"},
         clones / "a.vlt", {}, {}, {}},
    };
    // An untimed round first: every file in the page cache.
    Runs cat;
    for (int r = 0; r <= runs; r++) {
        const double read = bench::timed_or_exit({"cat", (stash / "filled").string()});
        for (Command &c : commands) {
            double t[3];
            for (int k = 0; k < 3; k++) {
                const auto side = static_cast<Side>((r + k) % 3);
                t[side] = run_beside(c, side, stash);
            }
            if (r > 0) {
                c.none.add(t[kNone]), c.sparse.add(t[kSparse]), c.filled.add(t[kFilled]);
                c.sparse_ratio.add(t[kSparse] / t[kNone]), c.filled_share.add((t[kFilled] - t[kNone]) / read);
                std::printf("  run %d %-17s without %.4f s, sparse %.4f s, filled %.4f s, cat %.4f s\n", r, c.what,
                            t[kNone], t[kSparse], t[kFilled], read);
            }
        }
        if (r > 0)
            cat.add(read);
        std::fflush(stdout);
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("archive of %.0f MiB (%s) in %s, %d runs on %d cores\n", mib, vaultctl.c_str(), work.c_str(),
                runs, bench::cores());
    std::printf("times: median (best); figures: the median of the runs' own (and of the best times)\n");
    std::printf("%-17s cat of the filled side file %.4f s (%.4f s)\n", "", cat.median(), cat.best());
    for (const Command &c : commands) {
        std::printf("%-17s without %.4f s (%.4f s)\n", c.what, c.none.median(), c.none.best());
        std::printf("%-17s sparse  %.4f s (%.4f s): ratio %.2f x (%.2f x) to without (goal <= 1.2)\n", "",
                    c.sparse.median(), c.sparse.best(), c.sparse_ratio.median(), c.sparse.best() / c.none.best());
        std::printf("%-17s filled  %.4f s (%.4f s): (with - without) / cat %.2f (%.2f) (goal <= 1.0)\n", "",
                    c.filled.median(), c.filled.best(), c.filled_share.median(),
                    (c.filled.best() - c.none.best()) / cat.best());
    }
    fs::remove_all(work);
    return 0;
}

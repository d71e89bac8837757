// What a put that is durable when vaultctl exits costs: `vaultctl -p -F`
// of a 1 MiB and of a 1 GiB file into a new archive (and the 1 GiB file
// into 64 volumes of 16 MiB, where each volume's folder entry must last
// too), timed to the tool's exit, against the raw cost of the same durable
// bytes on the same disk in the same run: cp, then sync of the copy and its
// folder.  Beside it the put followed by a sync of the archive and its
// folder, which is what a caller had to add while the tool's exit did not
// wait for the last header.  Best and median of the runs, commands
// alternating in order so that no run pays for the one before.
// Usage: bench_vaultctl_durable_put [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (the large size, default 1 GiB in ".", 5 runs).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"

namespace {

namespace fs = std::filesystem;
using bench::Runs;
using bench::timed_or_exit;

void report(const char *what, const Runs &r, const Runs &raw)
{
    std::printf("  %-34s %8.3f s  ratio %.2f x   median %8.3f s  ratio %.2f x\n", what, r.best(), raw.best() / r.best(),
                r.median(), raw.median() / r.median());
}

// One size: cp + sync against the put alone and the put + sync.
void measure(const fs::path &work, uint64_t size, const char *split, int runs)
{
    const std::string src = (work / "src.bin").string(), copy = (work / "copy.bin").string();
    const std::string archive = (work / "a.vlt").string(), folder = work.string();
    bench::write_random_file(src, size);
    auto clean = [&] {
        for (const auto &e : fs::directory_iterator(work))
            if (e.path().filename() != "src.bin")
                fs::remove(e.path());
        timed_or_exit({"sync"});
    };
    auto cp_sync = [&] {
        clean();
        return timed_or_exit({"cp", src, copy}) + timed_or_exit({"sync", copy, folder});
    };
    std::vector<std::string> put_cmd{VAULTCTL_PATH, "-f", archive, "-m", "rewrite"};
    if (split)
        put_cmd.insert(put_cmd.end(), {"--split", split});
    put_cmd.insert(put_cmd.end(), {"-C", "full", "-p", "f", "--src-file", src, "-F"});
    Runs cp, put, put_sync;
    for (int r = 0; r < runs; r++) {
        double c = 0, p = 0, ps = 0;
        auto put_alone = [&] {
            clean();
            p = timed_or_exit(put_cmd);
        };
        auto put_then_sync = [&] {
            clean();
            ps = timed_or_exit(put_cmd);
            std::vector<std::string> sync_cmd{"sync", folder};
            for (const auto &e : fs::directory_iterator(work))
                if (e.path().filename() != "src.bin")
                    sync_cmd.push_back(e.path().string());
            ps += timed_or_exit(sync_cmd);
        };
        if (r % 2) {
            put_then_sync();
            put_alone();
            c = cp_sync();
        } else {
            c = cp_sync();
            put_alone();
            put_then_sync();
        }
        cp.add(c), put.add(p), put_sync.add(ps);
    }
    clean();
    fs::remove(src);
    std::printf("%.0f MiB%s%s, %d runs\n", static_cast<double>(size) / (1 << 20), split ? " --split " : "",
                split ? split : "", runs);
    std::printf("  %-34s %8.3f s                median %8.3f s\n", "cp, sync of the copy and folder", cp.best(),
                cp.median());
    report("put -F (durable at exit)", put, cp);
    report("put -F, then sync of its files", put_sync, cp);
}

}  // namespace

int main(int argc, char **argv)
{
    const bench::FileOptions o = bench::parse_file_options(argc, argv);
    const fs::path work = o.dir / ("vaultctl-durable-" + std::to_string(getpid()));
    fs::create_directories(work);
    measure(work, 1 << 20, nullptr, o.runs * 4);
    measure(work, o.size, nullptr, o.runs);
    measure(work, o.size, "16M", o.runs);
    fs::remove_all(work);
    return 0;
}

// vaultpack of a 1 GiB container whose item is half holes (1 MiB of data in
// every 2 MiB), next to `cp --sparse=always` of the container file followed
// by a sync of the copy (vaultpack's commit ends durable), in the same run.
// Prints every run, then the best of each and the speed ratio.
//
//   bench_vaultpack [work directory] [runs]
//
// With 0 runs it only makes the container, in.arc in the work directory
// (for profiling vaultpack on it).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../spawn_output.h"
#include "../one_item_archive.h"
#include "quillon.h"

namespace {

constexpr uint64_t MiB = 1048576;

using bench::timed;

}  // namespace

int main(int argc, char *argv[])
{
    std::string dir = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    const bool made = dir.empty();
    if (made) {
        char tmpl[] = "/var/tmp/vaultpack-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    const std::string src = dir + "/in.arc", by_cp = dir + "/cp.arc", by_tool = dir + "/out.arc";
    unlink(src.c_str());  // a container left by an earlier run would gain a second slice
    if (int rc = bench::write_one_item_archive(
            dir, "in.arc",
            {.item = "qlf", .meta = {{0, "zolt.nfs.0"}, {5, "Corvane Backup Gateway"}}, .stride = 2 * MiB, .or_mask = 1})) {
        std::fprintf(stderr, "container: %d\n", rc);
        return 1;
    }
    timed({"sync", src});
    if (!runs)
        return 0;
    std::printf("vaultpack of a 1 GiB container (512 MiB data, 512 MiB holes; best of %d), in %s\n", runs, dir.c_str());
    double cp_sync = 1e9, tool = 1e9;
    for (int i = 0; i < runs; ++i) {
        unlink(by_cp.c_str());
        double t = timed({"cp", "--sparse=always", src, by_cp});
        double s = timed({"sync", by_cp});
        unlink(by_tool.c_str());
        double v = timed({VAULTPACK_PATH, "-q", "-f", src, "-o", by_tool});
        if (t < 0 || s < 0 || v < 0) {
            std::fprintf(stderr, "a copy failed\n");
            return 1;
        }
        std::printf("  run %d: cp+sync %.3f s, vaultpack %.3f s\n", i + 1, t + s, v);
        std::fflush(stdout);
        cp_sync = std::min(cp_sync, t + s);
        tool = std::min(tool, v);
    }
    std::printf("cp+sync %.3f s, vaultpack %.3f s: %.2f x cp+sync (goal >= 0.8)\n", cp_sync, tool, cp_sync / tool);
    for (const std::string &f : {src, by_cp, by_tool})
        unlink(f.c_str());
    if (made)
        rmdir(dir.c_str());
    return 0;
}

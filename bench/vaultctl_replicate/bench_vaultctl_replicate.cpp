// --replicate-from of one 1 GiB full slice between two local archives, next
// to `cp` of the source archive followed by a sync of the copy (the export
// ends with a durable commit), in the same run.  Prints every run, then the
// best of each and the speed ratio.
//
//   bench_vaultctl_replicate [work directory] [runs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../spawn_output.h"
#include "../one_item_archive.h"
#include "quillon.h"

namespace {

using bench::timed;

}  // namespace

int main(int argc, char *argv[])
{
    std::string dir = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const bool made = dir.empty();
    if (made) {
        char tmpl[] = "/var/tmp/vaultctl-replicate-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    const std::string src = dir + "/src.vlt", by_cp = dir + "/cp.vlt", by_tool = dir + "/dst.vlt";
    if (int rc = bench::write_one_item_archive(dir, "src.vlt", {})) {
        std::fprintf(stderr, "source: %d\n", rc);
        return 1;
    }
    timed({"sync", src});
    std::printf("--replicate-from of a 1 GiB slice (best of %d), in %s\n", runs, dir.c_str());
    double cp_sync = 1e9, tool = 1e9;
    for (int i = 0; i < runs; ++i) {
        unlink(by_cp.c_str());
        double t = timed({"cp", src, by_cp});
        double s = timed({"sync", by_cp});
        unlink(by_tool.c_str());
        double v = timed({VAULTCTL_PATH, "-q", "-f", by_tool, "-m", "append", "--replicate-from", src});
        if (t < 0 || s < 0 || v < 0) {
            std::fprintf(stderr, "a copy failed\n");
            return 1;
        }
        std::printf("  run %d: cp+sync %.3f s, --replicate-from %.3f s\n", i + 1, t + s, v);
        std::fflush(stdout);
        cp_sync = std::min(cp_sync, t + s);
        tool = std::min(tool, v);
    }
    std::printf("cp+sync %.3f s, --replicate-from %.3f s: %.2f x cp+sync (goal >= 0.8)\n", cp_sync, tool,
                cp_sync / tool);
    for (const std::string &f : {src, by_cp, by_tool})
        unlink(f.c_str());
    if (made)
        rmdir(dir.c_str());
    return 0;
}

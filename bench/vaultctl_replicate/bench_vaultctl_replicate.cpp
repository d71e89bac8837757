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
#include "quillon.h"

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t item_size = 1024 * MiB;

using bench::timed;

// The source: one full slice holding one item of 1 GiB of incompressible,
// non-repeating data, written through the archive library.
int make_source(const std::string &dir, const char *name)
{
    ar_io_dir *d = nullptr;
    int rc = ar_io_open_local_dir(dir.c_str(), nullptr, &d, nullptr);
    if (rc)
        return rc;
    archive *a = archive_alloc();
    archive_set_autocommit(a, false);
    rc = archive_open(a, d, name, AR_MODE_REWRITE, nullptr);
    if (!rc)
        rc = archive_slice_create(a, AR_SLICE_FULL);
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
    const ar_name n{"big", 3};
    if (!rc && (rc = archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &item)) == 0)
        rc = archive_item_get_write_stream(item, 0, &s);
    std::vector<uint8_t> buf(MiB);
    uint32_t x = 1;
    for (uint64_t at = 0; !rc && at < item_size; at += MiB) {
        for (uint8_t &c : buf)
            x = x * 1103515245u + 12345u, c = static_cast<uint8_t>(x >> 16);
        rc = archive_stream_write(s, at, buf.data(), MiB, 0);
    }
    if (s && archive_stream_close(s) && !rc)
        rc = -1;
    if (item) {
        if (!rc)
            rc = archive_item_complete(item);
        archive_item_close(item);
    }
    if (!rc)
        rc = archive_slice_finish(a);
    if (!rc)
        rc = archive_commit(a);
    archive_close(a, nullptr);
    archive_free(a);
    ar_io_dir_put(d);
    return rc;
}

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
    if (int rc = make_source(dir, "src.vlt")) {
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

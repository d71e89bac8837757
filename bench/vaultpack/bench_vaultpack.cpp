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
#include "quillon.h"

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t item_size = 1024 * MiB;

using bench::timed;

// The container, written through the archive library.
int make_container(const std::string &dir, const char *name)
{
    ar_io_dir *d = nullptr;
    int rc = ar_io_open_local_dir(dir.c_str(), nullptr, &d, nullptr);
    if (rc)
        return rc;
    archive *a = archive_alloc();
    archive_set_autocommit(a, false);
    rc = archive_open(a, d, name, AR_MODE_REWRITE, nullptr);
    if (!rc)
        rc = archive_set_meta(a, 0, "zolt.nfs.0");
    if (!rc)
        rc = archive_set_meta(a, 5, "Corvane Backup Gateway");
    if (!rc)
        rc = archive_slice_create(a, AR_SLICE_FULL);
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
    const ar_name qlf{"qlf", 3};
    if (!rc && (rc = archive_item_open(a, &qlf, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &item)) == 0)
        rc = archive_item_get_write_stream(item, 0, &s);
    std::vector<uint8_t> buf(MiB);
    uint32_t x = 1;
    for (uint64_t at = 0; !rc && at < item_size; at += 2 * MiB) {
        for (uint8_t &c : buf)
            x = x * 1103515245u + 12345u, c = static_cast<uint8_t>((x >> 16) | 1);
        rc = archive_stream_write(s, at, buf.data(), MiB, 0);
    }
    if (!rc)
        rc = archive_stream_truncate(s, item_size);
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
    if (int rc = make_container(dir, "in.arc")) {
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

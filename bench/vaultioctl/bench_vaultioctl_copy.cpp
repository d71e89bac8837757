// vaultioctl --copy of a 1 GiB file, dense and sparse, local to local, next
// to `cp --sparse=always` of the same file in the same run (and cp followed
// by an fsync of its copy, since the copy engine syncs its destination).
// Prints every run, then the best of each, the speed ratios to cp and to
// cp + fsync (the fair one: the copy ends durable, cp does not) and the
// allocated sizes (holes kept).  With a baseline vaultioctl (another build)
// its runs are interleaved with the others and compared too.
//
//   bench_vaultioctl_copy [work directory] [runs] [baseline vaultioctl]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../spawn_output.h"

extern char **environ;

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t file_size = 1024 * MiB;

using bench::timed;

void fill(std::vector<char> &buf, uint32_t seed)
{
    uint32_t x = seed;
    for (char &c : buf) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) | 1);
    }
}

// Dense: every byte written.  Sparse: 1 MiB of data every 16 MiB.
bool make_file(const std::string &path, bool sparse)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> buf(MiB);
    bool ok = true;
    for (uint64_t at = 0; ok && at < file_size; at += MiB) {
        if (sparse && at % (16 * MiB))
            continue;
        fill(buf, static_cast<uint32_t>(at / MiB) + 1);
        ok = pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(buf.size());
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(file_size)) == 0 && fsync(fd) == 0;
    close(fd);
    return ok;
}

uint64_t allocated(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

bool same(const std::string &a, const std::string &b)
{
    return timed({"cmp", "-s", a, b}) >= 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string dir = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string baseline = argc > 3 ? argv[3] : "";
    const bool made = dir.empty();
    if (made) {
        char tmpl[] = "/var/tmp/vaultioctl-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    std::printf("vaultioctl --copy of a 1 GiB file (best of %d), in %s\n", runs, dir.c_str());
    int rc = 0;
    for (bool sparse : {false, true}) {
        const std::string src = dir + "/src", by_cp = dir + "/cp", by_tool = dir + "/copy";
        if (!make_file(src, sparse)) {
            std::perror("source");
            return 1;
        }
        double cp = 1e9, cp_sync = 1e9, tool = 1e9, base = 1e9;
        for (int i = 0; i < runs; ++i) {
            unlink(by_cp.c_str());
            double t = timed({"cp", "--sparse=always", src, by_cp});
            double s = timed({"sync", by_cp});
            unlink(by_tool.c_str());
            double v = timed({VAULTIOCTL_PATH, "--copy", src, "--dst", by_tool});
            double b = 0;
            if (!baseline.empty()) {
                unlink(by_tool.c_str());
                b = timed({baseline, "--copy", src, "--dst", by_tool});
            }
            if (t < 0 || s < 0 || v < 0 || b < 0) {
                std::fprintf(stderr, "a copy failed\n");
                return 1;
            }
            std::printf("  %s run %d: cp %.3f s, cp+fsync %.3f s, vaultioctl %.3f s", sparse ? "sparse" : "dense", i + 1, t,
                        t + s, v);
            if (!baseline.empty())
                std::printf(", baseline %.3f s", b);
            std::printf("\n");
            std::fflush(stdout);
            cp = std::min(cp, t);
            cp_sync = std::min(cp_sync, t + s);
            tool = std::min(tool, v);
            base = std::min(base, b);
        }
        if (!baseline.empty()) {
            std::printf("%-6s baseline %.3f s: %.2f x cp, %.2f x cp+fsync; vaultioctl is %.2f x as fast\n",
                        sparse ? "sparse" : "dense", base, cp / base, cp_sync / base, base / tool);
            unlink(by_tool.c_str());
            if (timed({VAULTIOCTL_PATH, "--copy", src, "--dst", by_tool}) < 0) {
                std::fprintf(stderr, "a copy failed\n");
                return 1;
            }
        }
        const bool equal = same(src, by_tool);
        std::printf("%-6s cp %.3f s, cp+fsync %.3f s, vaultioctl %.3f s (%.0f MB/s): %.2f x cp, %.2f x cp+fsync; "
                    "allocated source %llu MiB, cp %llu MiB, vaultioctl %llu MiB; bytes %s\n",
                    sparse ? "sparse" : "dense", cp, cp_sync, tool, static_cast<double>(file_size) / 1e6 / tool,
                    cp / tool, cp_sync / tool, static_cast<unsigned long long>(allocated(src) / MiB),
                    static_cast<unsigned long long>(allocated(by_cp) / MiB),
                    static_cast<unsigned long long>(allocated(by_tool) / MiB), equal ? "equal" : "DIFFER");
        if (!equal)
            rc = 1;
        unlink(src.c_str());
        unlink(by_cp.c_str());
        unlink(by_tool.c_str());
    }
    if (made)
        rmdir(dir.c_str());
    return rc;
}

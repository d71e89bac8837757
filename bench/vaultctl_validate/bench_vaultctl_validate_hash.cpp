// vaultctl --validate-hash and --validate-segments of one large archive
// written with dedup on (every segment keeps its SHA-1) against a plain
// SHA-1 pass over the bytes of its volume with the same hash library, in
// this process: the file read in 1 MiB pieces and hashed.  All three run in
// the same round, alternating in order, with the file in the page cache.
// The ratio is the SHA-1 pass's time over the command's (1.0: as fast as
// hashing the bytes); the fixed cost of a run (start-up and shut-down,
// timed on a tiny archive) is shown apart.  Usage:
// bench_vaultctl_validate_hash [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 5 runs).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"
#include "quillon.h"

namespace {

namespace fs = std::filesystem;
using bench::cores;
using bench::Runs;

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds the command line took; a failure ends the bench.
double timed(const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet(args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::fprintf(stderr, "failed (status %d): %s %s\n", status, args[0].c_str(), args.back().c_str());
        std::exit(1);
    }
    return since(start);
}

// Seconds of reading the file and hashing its bytes with SHA-1.
double sha1_pass(const std::string &path)
{
    auto start = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<unsigned char> buf(1 << 20);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    close(fd);
    if (len != 20) {
        std::fprintf(stderr, "SHA-1 failed\n");
        std::exit(1);
    }
    return since(start);
}

double load_average()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    const bench::FileOptions o = bench::parse_file_options(argc, argv);
    fs::path work = fs::absolute(o.dir / ("vaultctl-hash-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    const std::string archive = (work / "a.vlt").string(), tiny = (work / "tiny.vlt").string();
    for (const auto &[name, bytes] : {std::pair<const char *, uint64_t>{"a.vlt", o.size}, {"tiny.vlt", 1}}) {
        // Pseudo-random stream bytes: what a backup of incompressible data
        // leaves, each segment with its SHA-1.
        ar_io_local_dir_params params{};
        ar_io_dir *d = nullptr;
        std::string script = "dedup\nslice full\nput big " + std::to_string(bytes) + " 1\nfinish\ncommit\n";
        if (ar_io_open_local_dir(work.c_str(), &params, &d, nullptr) ||
            ar_fixture_build(d, name, script.c_str(), nullptr)) {
            std::fprintf(stderr, "cannot build the archive in %s\n", work.c_str());
            return 1;
        }
        ar_io_dir_put(d);
    }
    const double load_before = load_average();
    Runs sha, hash, segs;
    // An untimed round first: everything reads from the page cache.
    for (int r = 0; r <= o.runs; r++) {
        double t[3] = {0, 0, 0};
        for (int k = 0; k < 3; k++) {
            switch ((k + r) % 3) {
            case 0: t[0] = sha1_pass(archive); break;
            case 1: t[1] = timed({VAULTCTL_PATH, "-q", "-f", archive, "--validate-hash"}); break;
            default: t[2] = timed({VAULTCTL_PATH, "-q", "-f", archive, "--validate-segments"}); break;
            }
        }
        if (r == 0)
            continue;
        sha.add(t[0]), hash.add(t[1]), segs.add(t[2]);
        std::printf("  run %d: SHA-1 %.4f s, --validate-hash %.4f s, --validate-segments %.4f s\n", r, t[0], t[1],
                    t[2]);
        std::fflush(stdout);
    }
    Runs start;
    for (int r = 0; r < 4 * o.runs; r++)
        start.add(timed({VAULTCTL_PATH, "-q", "-f", tiny, "--validate-hash"}));
    const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    std::printf("archive %.0f MiB in %s, %d runs on %d cores, load average %.2f before, %.2f after\n", mib,
                work.c_str(), o.runs, cores(), load_before, load_average());
    std::printf("%-20s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "SHA-1 pass", sha.best(),
                mib / sha.best(), sha.median());
    for (const auto &[name, runs] : {std::pair<const char *, const Runs *>{"--validate-hash", &hash},
                                     {"--validate-segments", &segs}})
        std::printf("%-20s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x (goal >= 0.8)\n", name,
                    runs->best(), mib / runs->best(), sha.best() / runs->best(), runs->median(),
                    sha.median() / runs->median());
    std::printf("%-20s %7.3f s (a one-page archive), median %7.3f s\n", "start cost", start.best(), start.median());
    fs::remove_all(work);
    return 0;
}

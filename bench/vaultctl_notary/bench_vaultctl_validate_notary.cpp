// vaultctl --validate-notary of one large notarized item against a plain
// SHA-256 pass over the same file with the same hash library (8 MiB reads,
// EVP), measured in the same run with both warm in the page cache.  Ratios
// are given for the best run and for the median one.
// Usage: bench_vaultctl_validate_notary [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]
// (default 1 GiB in ".", 5 runs).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../run_stats.h"
#include "../spawn_output.h"

namespace {

namespace fs = std::filesystem;
using bench::cores;
using bench::Runs;

// Seconds the command line took; a failure ends the bench.
double timed(const std::vector<std::string> &args)
{
    double secs = bench::timed(args);
    if (secs < 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
    return secs;
}

// SHA-256 of the file in 8 MiB reads: hex digest; *secs the time taken.
std::string plain_sha256(const std::string &path, double *secs)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> buf(8u << 20);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
        EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, d, &len);
    EVP_MD_CTX_free(md);
    close(fd);
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; i++)
        std::snprintf(two, sizeof two, "%02x", d[i]), hex += two;
    return hex;
}

}  // namespace

int main(int argc, char **argv)
{
    const bench::FileOptions opt = bench::parse_file_options(argc, argv);
    const uint64_t size = opt.size;
    const int runs = opt.runs;
    fs::path work = opt.dir / ("vaultctl-notary-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string src = (work / "src.bin").string(), archive = (work / "a.vlt").string();
    bench::write_random_file(src, size);
    double unused = 0;
    const std::string hash = plain_sha256(src, &unused);
    timed({VAULTCTL_PATH, "-f", archive, "-m", "rewrite", "-C", "full", "-p", "f", "--src-file", src, "--hash", hash,
           "-F"});
    // An untimed pass of each first, then alternating.
    Runs plain, validate;
    for (int r = 0; r <= runs; r++) {
        double p = 0;
        plain_sha256(src, &p);
        double v = timed({VAULTCTL_PATH, "-f", archive, "--validate-notary=f"});
        if (r == 0)
            continue;
        plain.add(p), validate.add(v);
        std::printf("  run %d: sha256 %.3f s, --validate-notary %.3f s\n", r, p, v);
        std::fflush(stdout);
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("size %.0f MiB in %s, %d runs on %d cores\n", mib, work.c_str(), runs, cores());
    std::printf("%-18s %7.3f s %8.1f MiB/s                 median %7.3f s\n", "sha256", plain.best(),
                mib / plain.best(), plain.median());
    std::printf("%-18s %7.3f s %8.1f MiB/s  ratio %.2f x, median %7.3f s ratio %.2f x (goal >= 0.8)\n",
                "--validate-notary", validate.best(), mib / validate.best(), plain.best() / validate.best(),
                validate.median(), plain.median() / validate.median());
    fs::remove_all(work);
    return 0;
}

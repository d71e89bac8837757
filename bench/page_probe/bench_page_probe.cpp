// Cost of the archive page probe the log, its rotation names and the
// metrics file pass at their open, at each rotation and at each metrics
// write, on files in the page cache: a MiB of a text log (the whole bound
// read, no page found), a MiB of pages whose header looks right but whose
// CRC does not (every page's CRC computed), and an archive (found at its
// first page); beside reading the same MiB whole, as cat would.
#include "page_probe.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t mib = 1u << 20;

std::string text_mib()
{
    std::string t;
    while (t.size() < mib)
        t += "2026-01-01 10:00:00.000 [4242] I: vaultctl: a line of the log as the tools write it\n";
    t.resize(mib);
    return t;
}

// Pages that pass every header check but their CRC.
std::string damaged_pages_mib()
{
    std::string p(mib, 'x');
    for (size_t at = 0; at < mib; at += page_probe::page_size) {
        const uint32_t magic = 0x31475051, crc = 1;
        const uint16_t len = 100;
        std::memcpy(&p[at], &magic, 4);
        p[at + 4] = 5;
        p[at + 5] = 0;
        std::memcpy(&p[at + 6], &len, 2);
        std::memcpy(&p[at + 8], &crc, 4);
    }
    return p;
}

std::string archive_mib()
{
    std::string p = damaged_pages_mib();
    const uint32_t zero = 0;
    std::memcpy(&p[8], &zero, 4);
    const uint32_t crc = page_probe::crc32c(0, p.data(), page_probe::page_size);
    std::memcpy(&p[8], &crc, 4);
    return p;
}

// A file of bytes under TMPDIR, open for reading; removed at exit.
int file_of(const std::string &bytes)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-page-probe-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    unlink(name.c_str());
    return fd;
}

void ReadWhole(benchmark::State &state)
{
    const int fd = file_of(text_mib());
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        size_t total = 0;
        for (ssize_t n; (n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(total))) > 0;)
            total += static_cast<size_t>(n);
        benchmark::DoNotOptimize(total);
    }
    close(fd);
}

void Probe(benchmark::State &state, const std::string &bytes, bool expect)
{
    const int fd = file_of(bytes);
    for (auto _ : state)
        if (page_probe::holds_archive_pages(fd) != expect)
            state.SkipWithError("wrong answer");
    close(fd);
}

}  // namespace

BENCHMARK(ReadWhole)->Name("read a MiB whole")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Probe, text, text_mib(), false)->Name("probe a MiB of text log")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Probe, damaged, damaged_pages_mib(), false)
    ->Name("probe a MiB of pages failing their CRC")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Probe, archive, archive_mib(), true)->Name("probe an archive")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

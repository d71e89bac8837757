// Throughput of one large archive stream, written and read back, with and
// without deduplication, next to a plain cp of the same bytes on the same
// disk.  Usage: bench_quillon_archive [--size=BYTES[K|M|G]] [--dir=PATH]
// [benchmark flags]; the default size is 1 GiB, the default directory ".".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ar_archive.h"

// Times one stream of g_size bytes written to bench.vlt in g_dir and read back, beside a spawned
// cp of a file holding the same generated bytes. main sets both globals before it starts the
// benchmarks. The archive writes and the cp source take their data from one shared 8 MiB buffer,
// which chunk_at restamps for each offset. The reads open whatever the write before them left on
// disk, so the order of registration matters.
extern char **environ;

namespace {

namespace fs = std::filesystem;

uint64_t g_size = 1ull << 30;
fs::path g_dir;
constexpr uint32_t kChunk = 8u << 20;

// One buffer for the whole run, filled on the first call and handed out by reference, so that
// making the data costs almost nothing inside the timed loops.
std::vector<uint8_t> &chunk()
{
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(kChunk);
        for (uint32_t i = 0; i < kChunk; i++)
            b[i] = ar_fixture_byte(1, i);
        return b;
    }();
    return buf;
}

// Each chunk differs (so that dedup finds nothing to share): the first
// word carries the chunk number.
const uint8_t *chunk_at(uint64_t off)
{
    // Changes the shared buffer in place: the pointer is the same on each call and the previous
    // chunk is gone. The stamp is the byte offset, so the second chunk starts with 8388608 and the
    // third with 16777216.
    std::memcpy(chunk().data(), &off, sizeof off);
    return chunk().data();
}

// Returns null when the directory cannot be opened, after releasing the error. The callers give
// the directory back with ar_io_dir_put once the archive is freed.
ar_io_dir *open_dir()
{
    ar_io_dir *d = nullptr;
    ar_error e{};
    if (ar_io_open_local_dir(g_dir.c_str(), nullptr, &d, &e) != 0) {
        ar_error_fini(&e);
        return nullptr;
    }
    return d;
}

void write_archive(benchmark::State &state, bool dedup)
{
    for (auto _ : state) {
        // Removing the old archive and allocating the object stay outside the measured time; open,
        // close and free are inside it.
        state.PauseTiming();
        fs::remove(g_dir / "bench.vlt");
        ar_io_dir *d = open_dir();
        archive *a = archive_alloc();
        state.ResumeTiming();
        int rc = archive_open(a, d, "bench.vlt", AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr);
        // Set between the open and the creation of the slice, so that the whole stream is written
        // under the same setting.
        if (!rc && dedup)
            rc = archive_set_dedup(a, 1);
        if (!rc)
            rc = archive_slice_create(a, AR_SLICE_FULL);
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        const char n[] = "stream";
        ar_name name{n, sizeof n - 1};
        if (!rc)
            rc = archive_item_open(a, &name, 0, 0x42, &it);
        if (!rc)
            rc = archive_item_get_write_stream(it, 0, &s);
        // The last write is cut to what is left: a size of 10 MiB gives one write of 8 MiB at 0
        // and one of 2 MiB at 8 MiB. The first failure ends the loop.
        for (uint64_t off = 0; !rc && off < g_size; off += kChunk)
            rc = archive_stream_write(s, off, chunk_at(off), static_cast<uint32_t>(std::min<uint64_t>(kChunk, g_size - off)), 0);
        // The stream is closed before its item is completed, and also after a failed write, so
        // that the handle is released either way.
        if (s)
            archive_stream_close(s);
        if (!rc)
            rc = archive_item_complete(it);
        if (it)
            archive_item_close(it);
        if (!rc)
            rc = archive_slice_finish(a);
        // There is no separate commit in this function, so the result of the close counts as part
        // of the write.
        if (!rc)
            rc = archive_close(a, nullptr);
        archive_free(a);
        ar_io_dir_put(d);
        if (rc)
            state.SkipWithError(ar_strerror(rc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_size));
}

// The argument given at registration picks the mode: 0 writes without dedup, 1 with it.
void BM_Write(benchmark::State &state)
{
    write_archive(state, state.range(0) != 0);
}

// The argument is not read here and only labels the run; the preceding write decides which kind of
// archive is read.
void BM_Read(benchmark::State &state)
{
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        state.PauseTiming();
        ar_io_dir *d = open_dir();
        archive *a = archive_alloc();
        state.ResumeTiming();
        int rc = archive_open(a, d, "bench.vlt", AR_MODE_READONLY | AR_MODE_FLAG_TOOL, nullptr);
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        const char n[] = "stream";
        ar_name name{n, sizeof n - 1};
        // Only an answer of 1 counts as found; anything else is reported as AR_ENOTFOUND.
        if (!rc && archive_item_query(a, &name, AR_SLICE_LAST, &it) != 1)
            rc = AR_ENOTFOUND;
        if (!rc)
            rc = archive_item_get_read_stream(it, 0, &s);
        uint64_t off = 0;
        while (!rc && off < g_size) {
            uint32_t count = 0;
            rc = archive_stream_read(s, off, buf.data(), kChunk, &count);
            // A hole is no failure here: count still tells how far the offset moves on.
            if (rc == AR_EHOLE)
                rc = 0;
            // A read that yields nothing would repeat for ever at the same offset, so it ends the
            // loop, and the size test below reports a short stream.
            if (!count)
                break;
            off += count;
        }
        if (s)
            archive_stream_close(s);
        if (it)
            archive_item_close(it);
        archive_close(a, nullptr);
        archive_free(a);
        ar_io_dir_put(d);
        if (rc || off != g_size)
            state.SkipWithError(rc ? ar_strerror(rc) : "short stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_size));
}

void BM_Cp(benchmark::State &state)
{
    fs::path src = g_dir / "bench.src", dst = g_dir / "bench.dst";
    {
        // The inner scope closes the source file, which flushes its last buffered bytes before cp
        // reads it.
        std::ofstream f(src, std::ios::binary | std::ios::trunc);
        for (uint64_t off = 0; off < g_size; off += kChunk)
            f.write(reinterpret_cast<const char *>(chunk_at(off)), static_cast<std::streamsize>(std::min<uint64_t>(kChunk, g_size - off)));
    }
    for (auto _ : state) {
        std::string s = src.string(), d = dst.string();
        char cp[] = "cp";
        char *argv[] = {cp, s.data(), d.data(), nullptr};
        pid_t pid;
        int status = 0;
        // A cp that cannot be started, is killed by a signal or exits with a status other than 0
        // is an error. The time ends when cp exits, with no sync after it.
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_size));
    fs::remove(src);
    fs::remove(dst);
}

// Writes, then reads, in order: each read benchmark reads what the write
// benchmark of the same dedup setting left.
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// One iteration, because each pass handles the full size, and wall-clock time, so that waiting for
// the disk is counted.
BENCHMARK(BM_Write)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Read)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Write)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Read)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Looks only at the first character after the digits: "2G" gives 2147483648, "64KB" counts as 64K,
// and an unknown suffix leaves plain bytes. Text without digits gives 0, which main refuses.
uint64_t parse_size(const char *t)
{
    char *end = nullptr;
    uint64_t v = std::strtoull(t, &end, 10);
    switch (end && *end ? *end : ' ') {
    case 'K': case 'k': return v << 10;
    case 'M': case 'm': return v << 20;
    case 'G': case 'g': return v << 30;
    default: return v;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    g_dir = fs::current_path();
    // Arguments not recognised here are passed on to the benchmark library, with the program name
    // kept in front as it expects.
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--size=", 7) == 0)
            g_size = parse_size(argv[i] + 7);
        else if (std::strncmp(argv[i], "--dir=", 6) == 0)
            g_dir = argv[i] + 6;
        else
            rest.push_back(argv[i]);
    }
    if (!g_size)
        return 2;
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The overload with an error code does not throw, so a run whose filter skipped the writes
    // still ends normally.
    std::error_code ec;
    fs::remove(g_dir / "bench.vlt", ec);
    return 0;
}

// CRC-32C throughput of every implementation this CPU runs, next to memcpy
// of the same bytes.  Usage: bench_crc32c [--reps=N]; prints GB/s, best of
// the repetitions, for a page, a buffer that stays in cache and one that
// does not.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "crc32c.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_gbps(size_t bytes, int reps, F &&f)
{
    // Enough calls per repetition that one lasts a few milliseconds.
    const size_t calls = std::max<size_t>(1, (64u << 20) / bytes);
    double best = 0;
    for (int r = 0; r < reps; r++) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < calls; i++)
            f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, static_cast<double>(bytes * calls) / s / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    int reps = 7;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a.starts_with("--reps="))
            reps = std::max(1, std::atoi(argv[i] + 7));
        else {
            std::fprintf(stderr, "usage: %s [--reps=N]\n", argv[0]);
            return 2;
        }
    }
    for (size_t bytes : {size_t{4096}, size_t{256} << 10, size_t{64} << 20}) {
        std::vector<uint8_t> src(bytes), dst(bytes);
        for (size_t i = 0; i < bytes; i++)
            src[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
        volatile uint32_t sink = 0;
        std::printf("%zu bytes:\n", bytes);
        double copy = best_gbps(bytes, reps, [&] {
            std::memcpy(dst.data(), src.data(), bytes);
            sink = sink + dst[bytes / 2];
        });
        std::printf("  %-12s %7.2f GB/s\n", "memcpy", copy);
        for (const auto &path : qln::crc::paths()) {
            if (!path.usable) {
                std::printf("  %-12s (not on this CPU)\n", path.name);
                continue;
            }
            double g = best_gbps(bytes, reps, [&] { sink = path.fn(sink, src.data(), bytes); });
            std::printf("  %-12s %7.2f GB/s  %.2f x memcpy\n", path.name, g, g / copy);
        }
    }
    return 0;
}

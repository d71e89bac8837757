// What the benches that time whole programs share: the times of one
// measured command over the runs, the CPUs the bench may use and sizes
// given on the command line.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace bench {

// Every run of one measured command, the best, the mean and the median of
// them.
struct Runs {
    std::vector<double> t;
    void add(double v) { t.push_back(v); }
    double best() const { return *std::min_element(t.begin(), t.end()); }
    double mean() const
    {
        double sum = 0;
        for (double v : t)
            sum += v;
        return sum / double(t.size());
    }
    double median() const
    {
        std::vector<double> s = t;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
};

// The CPUs this process may run on (taskset), which its children inherit.
inline int cores()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// BYTES with an optional K, M or G suffix.
inline uint64_t parse_size(const char *text)
{
    char *end = nullptr;
    uint64_t v = std::strtoull(text, &end, 10);
    switch (*end) {
    case 'G': v <<= 30; break;
    case 'M': v <<= 20; break;
    case 'K': v <<= 10; break;
    default: break;
    }
    return v;
}

// The options of the benches over one large file: --size=BYTES[K|M|G]
// (default 1 GiB), --dir=PATH (".") and --runs=N (5, at least 1); usage
// and exit 2 on anything else.
struct FileOptions {
    uint64_t size = 1ull << 30;
    std::filesystem::path dir = ".";
    int runs = 5;
};
inline FileOptions parse_file_options(int argc, char **argv)
{
    FileOptions o;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--size=", 7))
            o.size = parse_size(argv[i] + 7);
        else if (!std::strncmp(argv[i], "--dir=", 6))
            o.dir = argv[i] + 6;
        else if (!std::strncmp(argv[i], "--runs=", 7))
            o.runs = std::max(1, std::atoi(argv[i] + 7));
        else {
            std::fprintf(stderr, "usage: %s [--size=BYTES[K|M|G]] [--dir=PATH] [--runs=N]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

// A file of size incompressible bytes, the same for the same seed.
inline void write_random_file(const std::filesystem::path &path, uint64_t size, uint64_t seed = 1)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
        for (uint64_t &w : block)
            w = gen();
        out.write(reinterpret_cast<const char *>(block.data()),
                  static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - done)));
    }
}

}  // namespace bench

// What the benches that time whole programs share: the times of one
// measured command over the runs, the CPUs the bench may use and sizes
// given on the command line.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench {

// Every run of one measured command, the best and the median of them.
struct Runs {
    std::vector<double> t;
    void add(double v) { t.push_back(v); }
    double best() const { return *std::min_element(t.begin(), t.end()); }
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

}  // namespace bench

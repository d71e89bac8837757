// Random numbers: xoshiro256** seeded from the kernel (not for secrets).
#include "vrx_io.h"

#include <sys/random.h>
#include <unistd.h>

namespace {

// The caller owns the state: it is filled from one 64-bit seed and advances on every draw, and
// ranged draws are built on plain ones; no lock is taken, so threads sharing a state must
// serialise their calls.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix(uint64_t &x)
{
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" void vrx_srandomdev(vrx_rand_state *st)
{
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
        seed = get_real_time_us() ^ (uint64_t(getpid()) << 32) ^ uint64_t(uintptr_t(st));
    for (auto &w : st->s)
        w = splitmix(seed);
}

extern "C" uint64_t vrx_random(vrx_rand_state *st)
{
    uint64_t *s = st->s;
    if ((s[0] | s[1] | s[2] | s[3]) == 0)
        s[0] = 1;  // the all-zero state would stay zero forever
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

extern "C" uint64_t vrx_rand_range(vrx_rand_state *st, uint64_t min, uint64_t max)
{
    if (max <= min)
        return min;
    uint64_t span = max - min;
    if (span == UINT64_MAX)
        return vrx_random(st);
    span += 1;
    // Rejection keeps the draw uniform.
    uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    // The limit is a multiple of span, so below it each remainder is equally likely. For 10 to 15,
    // span is 6 and the top four 64-bit values are drawn again; a draw of 20 gives 12.
    uint64_t v;
    do {
        v = vrx_random(st);
    } while (v >= limit);
    return min + v % span;
}

// The streams the teamed write and read tests move: blocks of 1 MiB, half
// of them repeats of earlier ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace lodestar_team_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kMiB = 1u << 20;

// mib MiB in blocks of 1 MiB: every even block fresh, every odd one a copy
// of an earlier even block, so that half the stream repeats.
inline Bytes stream(size_t mib, uint64_t seed) {
  Bytes out(mib * kMiB);
  std::mt19937_64 random(seed);
  for (size_t block = 0; block < mib; ++block) {
    uint8_t* at = &out[block * kMiB];
    if (block % 2 == 1) {
      const size_t earlier = 2 * (random() % (block / 2 + 1));
      std::memcpy(at, &out[earlier * kMiB], kMiB);
      continue;
    }
    for (size_t i = 0; i < kMiB; i += 8) {
      const uint64_t v = random();
      std::memcpy(at + i, &v, 8);
    }
  }
  return out;
}

}  // namespace lodestar_team_test

// The lane kernel of the MD5 of equal pieces, for the files that build it
// for one instruction set each. Everything here has internal linkage: each
// file's copy is compiled for its own instruction set, and the linker must
// never pick one file's copy for another's callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <int L>
struct Lanes {
  typedef uint32_t V __attribute__((vector_size(4 * L)));
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kStart[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr int wordOf(int step) {
  switch (step / 16) {
    case 0: return step;
    case 1: return (5 * step + 1) % 16;
    case 2: return (3 * step + 5) % 16;
    default: return (7 * step) % 16;
  }
}

template <int L, int S>
[[gnu::always_inline]] inline void step(typename Lanes<L>::V& a, typename Lanes<L>::V b, typename Lanes<L>::V c,
                                        typename Lanes<L>::V d, const typename Lanes<L>::V* m) {
  typename Lanes<L>::V f;
  if constexpr (S < 16) {
    f = d ^ (b & (c ^ d));
  } else if constexpr (S < 32) {
    f = c ^ (d & (b ^ c));
  } else if constexpr (S < 48) {
    f = b ^ c ^ d;
  } else {
    f = c ^ (b | ~d);
  }
  constexpr int r = kShift[S / 16][S % 4];
  const typename Lanes<L>::V x = a + f + m[wordOf(S)] + kSine[S];
  a = b + ((x << r) | (x >> (32 - r)));
}

template <int L, int S = 0>
[[gnu::always_inline]] inline void steps(typename Lanes<L>::V& a, typename Lanes<L>::V& b, typename Lanes<L>::V& c,
                                         typename Lanes<L>::V& d, const typename Lanes<L>::V* m) {
  if constexpr (S < 64) {
    // The four words take turns as the one that changes.
    step<L, S>(a, b, c, d, m);
    steps<L, S + 1>(d, a, b, c, m);
  }
}

// Word k of every lane's block into m[k] (MD5 reads words little-endian, as
// x86 stores them).
template <int L>
[[gnu::always_inline]] inline void loadWords(typename Lanes<L>::V m[16], const uint8_t* const* p, size_t at) {
  alignas(64) uint32_t words[16][L];
  for (int l = 0; l < L; ++l) {
    uint32_t w[16];
    std::memcpy(w, p[l] + at, sizeof w);
    for (int k = 0; k < 16; ++k) words[k][l] = w[k];
  }
  for (int k = 0; k < 16; ++k) std::memcpy(&m[k], words[k], sizeof m[k]);
}

// One 64-byte block of every lane, lane l's at p[l] + at.
template <int L>
[[gnu::always_inline]] inline void block(typename Lanes<L>::V s[4], const uint8_t* const* p, size_t at) {
  using V = typename Lanes<L>::V;
  V m[16];
  loadWords<L>(m, p, at);
  V a = s[0], b = s[1], c = s[2], d = s[3];
  steps<L>(a, b, c, d, m);
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
}

// The digests of L messages of size bytes each, message l at p[l], into out[l].
template <int L>
[[gnu::always_inline]] inline void hashEqual(const uint8_t* const* p, size_t size, uint8_t* const* out) {
  using V = typename Lanes<L>::V;
  V s[4];
  for (int i = 0; i < 4; ++i) s[i] = V{} + kStart[i];
  const size_t whole = size / 64;
  for (size_t b = 0; b < whole; ++b) block<L>(s, p, b * 64);
  // The rest, the 0x80 mark and the bit length make one or two more blocks.
  const size_t rest = size % 64;
  const size_t tailBlocks = rest < 56 ? 1 : 2;
  alignas(64) uint8_t tail[L][128];
  const uint8_t* tails[L];
  const uint64_t bits = uint64_t{size} * 8;
  for (int l = 0; l < L; ++l) {
    std::memset(tail[l], 0, sizeof tail[l]);
    if (rest) std::memcpy(tail[l], p[l] + whole * 64, rest);
    tail[l][rest] = 0x80;
    for (int i = 0; i < 8; ++i) tail[l][tailBlocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    tails[l] = tail[l];
  }
  for (size_t b = 0; b < tailBlocks; ++b) block<L>(s, tails, b * 64);
  for (int l = 0; l < L; ++l) {
    for (int i = 0; i < 4; ++i) {
      const uint32_t v = s[i][l];
      for (int k = 0; k < 4; ++k) out[l][4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
}

}  // namespace

// The digests of L messages of one size, message l at p[l], into out[l]: one
// per instruction set, each in its own file.
void osCltMd5Prv_HashEqual8(const uint8_t* const* p, size_t size, uint8_t* const* out);
void osCltMd5Prv_HashEqual16(const uint8_t* const* p, size_t size, uint8_t* const* out);

// Sixteen lanes, built with AVX-512 (the caller checks the CPU first).
// GCC 12's AVX-512 headers start every shuffle from a deliberately undefined
// register, which its own uninitialised-use warnings then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "mod_lib/Md5LanesKernel.h"

namespace {

// Sixteen lanes: one register per lane's block, then a 16 x 16 transpose in
// four rounds of shuffles rather than 256 single-word moves.
template <>
[[gnu::always_inline]] inline void loadWords<16>(Lanes<16>::V m[16], const uint8_t* const* p, size_t at) {
  __m512i r[16], t[16];
  for (int l = 0; l < 16; ++l) r[l] = _mm512_loadu_si512(p[l] + at);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 16; i += 8) {
    for (int j = 0; j < 4; ++j) {
      t[i + j] = _mm512_shuffle_i32x4(r[i + j], r[i + j + 4], 0x88);
      t[i + j + 4] = _mm512_shuffle_i32x4(r[i + j], r[i + j + 4], 0xdd);
    }
  }
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xdd);
  }
  for (int k = 0; k < 16; ++k) std::memcpy(&m[k], &r[k], sizeof m[k]);
}

}  // namespace

void osCltMd5Prv_HashEqual16(const uint8_t* const* p, size_t size, uint8_t* const* out) { hashEqual<16>(p, size, out); }

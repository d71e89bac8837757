// CRC-32C: a table for any CPU, the crc32 instruction in three lanes, and
// carry-less multiply folding over 128-, 256- and 512-bit registers, and the
// instruction and 512-bit folding at once on parts of each block.
#include "crc32c.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>

namespace qln {
namespace crc {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected

constexpr auto make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_table();

uint32_t crc_soft(uint32_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc_hw(uint32_t crc, const uint8_t *p, size_t n)
{
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = __builtin_ia32_crc32di(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n--)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

// Shifting a CRC register over N zero bytes is linear in the register:
// four byte tables.
template <size_t N>
struct ZeroShift {
    std::array<std::array<uint32_t, 256>, 4> t{};
    constexpr ZeroShift()
    {
        std::array<uint32_t, 32> basis{};
        for (int bit = 0; bit < 32; bit++) {
            uint32_t c = 1u << bit;
            for (size_t i = 0; i < N; i++)
                c = kCrcTable[c & 0xFF] ^ (c >> 8);
            basis[static_cast<size_t>(bit)] = c;
        }
        for (int k = 0; k < 4; k++)
            for (uint32_t b = 0; b < 256; b++) {
                uint32_t v = 0;
                for (int bit = 0; bit < 8; bit++)
                    if (b >> bit & 1)
                        v ^= basis[static_cast<size_t>(8 * k + bit)];
                t[static_cast<size_t>(k)][b] = v;
            }
    }
    constexpr uint32_t operator()(uint32_t c) const
    {
        return t[0][c & 0xFF] ^ t[1][c >> 8 & 0xFF] ^ t[2][c >> 16 & 0xFF] ^ t[3][c >> 24];
    }
};

// Three lanes of kLane bytes run in parallel (the instruction's latency is
// three times its throughput) and are joined by shifting a lane's CRC over
// kLane zero bytes.
constexpr size_t kLane = 4096;

// Built while compiling: every process that checks a page would otherwise
// pay for it at start.
constexpr ZeroShift<kLane> kShift;

__attribute__((target("sse4.2"))) uint32_t crc_hw3(uint32_t crc, const uint8_t *p, size_t n)
{
    while (n >= 3 * kLane) {
        uint64_t a = crc, b = 0, c = 0;
        for (size_t i = 0; i < kLane; i += 8) {
            uint64_t va, vb, vc;
            std::memcpy(&va, p + i, 8);
            std::memcpy(&vb, p + kLane + i, 8);
            std::memcpy(&vc, p + 2 * kLane + i, 8);
            a = __builtin_ia32_crc32di(a, va);
            b = __builtin_ia32_crc32di(b, vb);
            c = __builtin_ia32_crc32di(c, vc);
        }
        crc = kShift(kShift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
        p += 3 * kLane;
        n -= 3 * kLane;
    }
    return crc_hw(crc, p, n);
}

// Folding.  A 128-bit block A, loaded little-endian, is the polynomial
// L*x^64 + H with L its low and H its high quadword (bit 0 the highest
// power).  Moving A forward by D bits to XOR it onto a later block keeps the
// CRC when A*x^D is replaced by anything congruent modulo the polynomial:
// L*(x^(D+64) mod P) + H*(x^D mod P), at most 96 bits.  With a multiplier
// stored as (x^(E-1) mod P), reflected, in the high half of a quadword the
// reflected carry-less product lands exactly in place.

// x^e mod P, reflected.
constexpr uint32_t xpow(uint32_t e)
{
    uint32_t r = 0x80000000u;  // x^0
    while (e--)
        r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
    return r;
}

struct FoldKey {
    uint64_t lo, hi;  // multipliers of the low and the high quadword
};

constexpr FoldKey fold_key(uint32_t bits)
{
    return {uint64_t{xpow(bits + 63)} << 32, uint64_t{xpow(bits - 1)} << 32};
}

constexpr FoldKey kFold128 = fold_key(128);
constexpr FoldKey kFold256 = fold_key(256);
constexpr FoldKey kFold512 = fold_key(512);
constexpr FoldKey kFold1024 = fold_key(1024);
constexpr FoldKey kFold2048 = fold_key(2048);

#define CLMUL_TARGET __attribute__((target("sse4.2,pclmul")))
#define VCLMUL256_TARGET __attribute__((target("sse4.2,pclmul,avx2,vpclmulqdq")))
#define VCLMUL_TARGET __attribute__((target("sse4.2,pclmul,avx512f,avx512vl,vpclmulqdq")))

CLMUL_TARGET inline __m128i key128(FoldKey k)
{
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

CLMUL_TARGET inline __m128i load128(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Folds the remaining whole blocks into a, then lets the instruction reduce
// the last 16 bytes (the start value went into the first block) and the tail.
CLMUL_TARGET uint32_t finish(__m128i a, const uint8_t *p, size_t n)
{
    const __m128i k = key128(kFold128);
    for (; n >= 16; p += 16, n -= 16)
        a = fold(a, k, load128(p));
    uint64_t c = __builtin_ia32_crc32di(0, static_cast<uint64_t>(_mm_cvtsi128_si64(a)));
    c = __builtin_ia32_crc32di(c, static_cast<uint64_t>(_mm_extract_epi64(a, 1)));
    return crc_hw(static_cast<uint32_t>(c), p, n);
}

// Four blocks in flight hide the multiply's latency.
CLMUL_TARGET uint32_t crc_clmul(uint32_t crc, const uint8_t *p, size_t n)
{
    if (n < 64)
        return crc_hw(crc, p, n);
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = key128(kFold512);
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, k512, load128(p));
        x1 = fold(x1, k512, load128(p + 16));
        x2 = fold(x2, k512, load128(p + 32));
        x3 = fold(x3, k512, load128(p + 48));
    }
    const __m128i k128 = key128(kFold128);
    x1 = fold(x0, k128, x1);
    x2 = fold(x1, k128, x2);
    x3 = fold(x2, k128, x3);
    return finish(x3, p, n);
}

VCLMUL256_TARGET inline __m256i key256(FoldKey k)
{
    const auto lo = static_cast<long long>(k.lo), hi = static_cast<long long>(k.hi);
    return _mm256_set_epi64x(hi, lo, hi, lo);
}

VCLMUL256_TARGET inline __m256i fold(__m256i a, __m256i k, __m256i next)
{
    __m256i lo = _mm256_clmulepi64_epi128(a, k, 0x00);
    __m256i hi = _mm256_clmulepi64_epi128(a, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

VCLMUL256_TARGET inline __m256i load256(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// For CPUs that multiply in 256-bit registers without AVX-512: eight blocks
// in flight in four registers.
VCLMUL256_TARGET uint32_t crc_vclmul256(uint32_t crc, const uint8_t *p, size_t n)
{
    if (n < 128)
        return crc_clmul(crc, p, n);
    __m256i y0 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m256i y1 = load256(p + 32), y2 = load256(p + 64), y3 = load256(p + 96);
    p += 128;
    n -= 128;
    const __m256i k1024 = key256(kFold1024);
    for (; n >= 128; p += 128, n -= 128) {
        y0 = fold(y0, k1024, load256(p));
        y1 = fold(y1, k1024, load256(p + 32));
        y2 = fold(y2, k1024, load256(p + 64));
        y3 = fold(y3, k1024, load256(p + 96));
    }
    const __m256i k256 = key256(kFold256);
    y1 = fold(y0, k256, y1);
    y2 = fold(y1, k256, y2);
    y3 = fold(y2, k256, y3);
    for (; n >= 32; p += 32, n -= 32)
        y3 = fold(y3, k256, load256(p));
    __m128i x = fold(_mm256_castsi256_si128(y3), key128(kFold128), _mm256_extracti128_si256(y3, 1));
    return finish(x, p, n);
}

VCLMUL_TARGET inline __m512i key512(FoldKey k)
{
    const auto lo = static_cast<long long>(k.lo), hi = static_cast<long long>(k.hi);
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

VCLMUL_TARGET inline __m512i fold(__m512i a, __m512i k, __m512i next)
{
    __m512i lo = _mm512_clmulepi64_epi128(a, k, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(a, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // lo ^ hi ^ next
}

VCLMUL_TARGET inline __m512i load512(const uint8_t *p)
{
    return _mm512_loadu_si512(p);
}

// Sixteen blocks in flight in four registers.
VCLMUL_TARGET uint32_t crc_vclmul512(uint32_t crc, const uint8_t *p, size_t n)
{
    if (n < 256)
        return crc_clmul(crc, p, n);
    __m512i z0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i z1 = load512(p + 64), z2 = load512(p + 128), z3 = load512(p + 192);
    p += 256;
    n -= 256;
    const __m512i k2048 = key512(kFold2048);
    for (; n >= 256; p += 256, n -= 256) {
        z0 = fold(z0, k2048, load512(p));
        z1 = fold(z1, k2048, load512(p + 64));
        z2 = fold(z2, k2048, load512(p + 128));
        z3 = fold(z3, k2048, load512(p + 192));
    }
    const __m512i k512 = key512(kFold512);
    z1 = fold(z0, k512, z1);
    z2 = fold(z1, k512, z2);
    z3 = fold(z2, k512, z3);
    for (; n >= 64; p += 64, n -= 64)
        z3 = fold(z3, k512, load512(p));
    // Through memory: g++ 12's lane extract reads an undefined register.
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, z3);
    const __m128i k128 = key128(kFold128);
    __m128i x = load128(lanes);
    for (int i = 1; i < 4; i++)
        x = fold(x, k128, load128(lanes + 16 * i));
    return finish(x, p, n);
}

// The crc32 instruction runs on the integer units and the carry-less
// multiply on the vector units, so both run at once: each block's first
// kFuseSteps * 256 bytes are folded in 512-bit registers while three lanes
// of kFuseLane bytes after them go through the instruction, six words per
// lane and fold (their speeds in proportion).  The four CRCs are joined by
// shifting over the lanes' zero bytes.
constexpr size_t kFuseSteps = 32;
constexpr size_t kFuseWords = 6;
constexpr size_t kFuseLane = kFuseSteps * kFuseWords * 8;
constexpr size_t kFuseFolded = kFuseSteps * 256;
constexpr size_t kFuseBlock = kFuseFolded + 3 * kFuseLane;
constexpr ZeroShift<kFuseLane> kFuseShift;

VCLMUL_TARGET uint32_t crc_fused(uint32_t crc, const uint8_t *p, size_t n)
{
    const __m512i k2048 = key512(kFold2048), k512 = key512(kFold512);
    const __m128i k128 = key128(kFold128);
    for (; n >= kFuseBlock; p += kFuseBlock, n -= kFuseBlock) {
        const uint8_t *lane = p + kFuseFolded;
        __m512i z0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
        __m512i z1 = load512(p + 64), z2 = load512(p + 128), z3 = load512(p + 192);
        uint64_t c0 = 0, c1 = 0, c2 = 0;
        for (size_t step = 0;;) {
            for (size_t w = 0; w < kFuseWords; w++, lane += 8) {
                uint64_t v0, v1, v2;
                std::memcpy(&v0, lane, 8);
                std::memcpy(&v1, lane + kFuseLane, 8);
                std::memcpy(&v2, lane + 2 * kFuseLane, 8);
                c0 = __builtin_ia32_crc32di(c0, v0);
                c1 = __builtin_ia32_crc32di(c1, v1);
                c2 = __builtin_ia32_crc32di(c2, v2);
            }
            if (++step == kFuseSteps)
                break;
            const uint8_t *q = p + 256 * step;
            z0 = fold(z0, k2048, load512(q));
            z1 = fold(z1, k2048, load512(q + 64));
            z2 = fold(z2, k2048, load512(q + 128));
            z3 = fold(z3, k2048, load512(q + 192));
        }
        z1 = fold(z0, k512, z1);
        z2 = fold(z1, k512, z2);
        z3 = fold(z2, k512, z3);
        alignas(64) uint8_t lanes[64];
        _mm512_store_si512(lanes, z3);
        __m128i x = load128(lanes);
        for (int i = 1; i < 4; i++)
            x = fold(x, k128, load128(lanes + 16 * i));
        const uint32_t folded = finish(x, p, 0);
        crc = kFuseShift(kFuseShift(kFuseShift(folded) ^ static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1)) ^
              static_cast<uint32_t>(c2);
    }
    return crc_vclmul512(crc, p, n);
}

#undef CLMUL_TARGET
#undef VCLMUL256_TARGET
#undef VCLMUL_TARGET

// Asked on first use, not at load: every tool start would otherwise pay for
// libgcc's full feature probe (each cpuid traps under a hypervisor).
struct Features {
    bool sse42 = false, clmul = false, avx2 = false, vpclmul = false, avx512 = false;
};

__attribute__((target("xsave"))) Features probe()
{
    Features f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    f.sse42 = c & bit_SSE4_2;
    f.clmul = c & bit_PCLMUL;
    // Wide registers count only where the system saves them on a switch.
    const bool osxsave = c & bit_OSXSAVE, avx = c & bit_AVX;
    const uint64_t xcr0 = osxsave ? _xgetbv(0) : 0;
    const bool ymm = avx && (xcr0 & 0x6) == 0x6, zmm = ymm && (xcr0 & 0xE0) == 0xE0;
    if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return f;
    f.avx2 = ymm && (b & bit_AVX2);
    f.vpclmul = ymm && (c & bit_VPCLMULQDQ);
    f.avx512 = zmm && (b & bit_AVX512F) && (b & bit_AVX512VL);
    return f;
}

std::array<Path, 7> make_paths()
{
    const Features f = probe();
    const bool sse42 = f.sse42;
    const bool clmul = sse42 && f.clmul;
    const bool vclmul256 = clmul && f.avx2 && f.vpclmul;
    const bool vclmul512 = vclmul256 && f.avx512;
    return {{
        {"table", crc_soft, true},
        {"crc32", crc_hw, sse42},
        {"pclmul", crc_clmul, clmul},
        {"crc32x3", crc_hw3, sse42},
        {"vpclmul256", crc_vclmul256, vclmul256},
        {"vpclmul512", crc_vclmul512, vclmul512},
        {"vpclmul512+crc32", crc_fused, vclmul512},
    }};
}

Fn best()
{
    Fn f = crc_soft;
    for (const Path &p : paths())
        if (p.usable)
            f = p.fn;
    return f;
}

}  // namespace

// Local statics: other objects' constructors may check pages before this
// file's globals are set up.
std::span<const Path> paths()
{
    static const std::array<Path, 7> all = make_paths();
    return all;
}

}  // namespace crc

uint32_t crc32c(uint32_t crc, const void *data, size_t len)
{
    static const crc::Fn fn = crc::best();
    return ~fn(~crc, static_cast<const uint8_t *>(data), len);
}

}  // namespace qln

// SipHash-2-4 as its authors define it: two rounds a word, four to finish.
#include "siphash.h"

#include <bit>
#include <cstring>

namespace {

// The words are read little-endian, as the algorithm defines them.
uint64_t load_le64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void rounds(int n)
    {
        while (n--) {
            v0 += v1;
            v1 = std::rotl(v1, 13);
            v1 ^= v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = std::rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = std::rotl(v1, 17);
            v1 ^= v2;
            v2 = std::rotl(v2, 32);
        }
    }
    void absorb(uint64_t m)
    {
        v3 ^= m;
        rounds(2);
        v0 ^= m;
    }
};

}  // namespace

uint64_t siphash24(const siphash_key &key, const void *data, size_t len)
{
    const uint64_t k0 = load_le64(key.data()), k1 = load_le64(key.data() + 8);
    sip_state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                k1 ^ 0x7465646279746573ull};
    const auto *p = static_cast<const unsigned char *>(data);
    const size_t whole = len & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8)
        s.absorb(load_le64(p + i));
    // The last 0-7 bytes, with the length's low byte on top.
    unsigned char last[8] = {};
    std::memcpy(last, p + whole, len - whole);
    last[7] = static_cast<unsigned char>(len);
    s.absorb(load_le64(last));
    s.v2 ^= 0xff;
    s.rounds(4);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// SipHash-2-4: a keyed 64-bit hash, short inputs cheap.  Whoever does not
// know the 128-bit key cannot make two inputs with the same hash, nor tell
// an input from its hash, better than by guessing.
#ifndef VAULTCTL_SIPHASH_H
#define VAULTCTL_SIPHASH_H

#include <array>
#include <cstddef>
#include <cstdint>

using siphash_key = std::array<unsigned char, 16>;

uint64_t siphash24(const siphash_key &key, const void *data, size_t len);

#endif

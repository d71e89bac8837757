// CRC-32C (Castagnoli) in several implementations, chosen by CPU features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qln {

// Standard CRC-32C: pass 0 to start, the previous result to continue.
uint32_t crc32c(uint32_t crc, const void *data, size_t len);

namespace crc {

// One implementation on the raw register (no pre/post inversion).
using Fn = uint32_t (*)(uint32_t crc, const uint8_t *p, size_t n);

struct Path {
    const char *name;
    Fn fn;
    bool usable;  // this CPU runs it
};

// Every implementation, slowest first; crc32c() uses the last usable one.
std::span<const Path> paths();

}  // namespace crc
}  // namespace qln

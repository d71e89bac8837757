// Items of 1 KiB put through the archive library, as the benches of many
// small items make them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ar_archive.h"

namespace bench {

// The 1 KiB of item `seed`: pseudo-random, the same for the same seed.
inline std::vector<uint8_t> small_item_data(uint64_t seed)
{
    std::vector<uint8_t> buf(1024);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
    }
    return buf;
}

// Puts stream 0 of a complete item; a failure ends the process.
inline void put_small_item(archive *a, const std::string &name, uint64_t seed)
{
    auto check = [](int rc, const char *what) {
        if (rc < 0) {
            std::fprintf(stderr, "%s failed: %d %s\n", what, rc, ar_strerror(rc));
            std::exit(1);
        }
    };
    const std::vector<uint8_t> data = small_item_data(seed);
    ar_name n{name.data(), name.size()};
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    check(archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it), "item open");
    check(archive_item_get_write_stream(it, 0, &s), "write stream");
    check(archive_stream_write(s, 0, data.data(), static_cast<uint32_t>(data.size()), 0), "write");
    check(archive_stream_close(s), "stream close");
    check(archive_item_complete(it), "complete");
    check(archive_item_close(it), "item close");
}

}  // namespace bench

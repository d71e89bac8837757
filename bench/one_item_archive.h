// A local archive of one full slice holding one item, written through the
// archive library: the source of the benches that copy whole archives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillon.h"

namespace bench {

struct OneItemArchive {
    const char *item = "big";
    // Archive meta values set before the slice is made (slot, text).
    std::vector<std::pair<int, const char *>> meta;
    uint64_t size = 1ull << 30;
    // 1 MiB of data at the start of every stride, holes in the rest.
    uint64_t stride = 1ull << 20;
    // ORed into every data byte (1 keeps the data free of zeros).
    uint8_t or_mask = 0;
};

// Incompressible, non-repeating data; the archive committed and closed.
inline int write_one_item_archive(const std::string &dir, const char *name, const OneItemArchive &spec)
{
    constexpr uint64_t MiB = 1ull << 20;
    ar_io_dir *d = nullptr;
    int rc = ar_io_open_local_dir(dir.c_str(), nullptr, &d, nullptr);
    if (rc)
        return rc;
    archive *a = archive_alloc();
    archive_set_autocommit(a, false);
    rc = archive_open(a, d, name, AR_MODE_REWRITE, nullptr);
    for (const auto &[slot, text] : spec.meta)
        if (!rc)
            rc = archive_set_meta(a, slot, text);
    if (!rc)
        rc = archive_slice_create(a, AR_SLICE_FULL);
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
    const ar_name n{spec.item, std::char_traits<char>::length(spec.item)};
    if (!rc && (rc = archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &item)) == 0)
        rc = archive_item_get_write_stream(item, 0, &s);
    std::vector<uint8_t> buf(MiB);
    uint32_t x = 1;
    for (uint64_t at = 0; !rc && at < spec.size; at += spec.stride) {
        for (uint8_t &c : buf)
            x = x * 1103515245u + 12345u, c = static_cast<uint8_t>((x >> 16) | spec.or_mask);
        rc = archive_stream_write(s, at, buf.data(), MiB, 0);
    }
    if (!rc && spec.stride > MiB)
        rc = archive_stream_truncate(s, spec.size);
    if (s && archive_stream_close(s) && !rc)
        rc = -1;
    if (item) {
        if (!rc)
            rc = archive_item_complete(item);
        archive_item_close(item);
    }
    if (!rc)
        rc = archive_slice_finish(a);
    if (!rc)
        rc = archive_commit(a);
    archive_close(a, nullptr);
    archive_free(a);
    ar_io_dir_put(d);
    return rc;
}

}  // namespace bench

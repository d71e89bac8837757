/*
 * Walks a file range by alternating two seeks, one to the next data and one to the hole after it,
 * and stores each pair as an extent until the range, the array or the data runs out.
 */
#include "local_map.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

int local_data_map(int fd, uint64_t from, uint64_t to, cirro_extent *extents, uint32_t max, uint64_t *mapped)
{
    // An offset past INT64_MAX would turn negative as off_t, so the range is cut there.
    to = std::min<uint64_t>(to, INT64_MAX);
    uint64_t at = from;
    uint32_t count = 0;
    while (at < to && count < max) {
        const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO)  // only a hole is left
            break;
        if (data < 0)
            return -errno;
        if (static_cast<uint64_t>(data) >= to)
            break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return -errno;
        if (hole <= data)
            return -EIO;  // the file changed under us
        at = std::min<uint64_t>(static_cast<uint64_t>(hole), to);
        extents[count++] = cirro_extent{static_cast<uint64_t>(data), at};
    }
    *mapped = count == max ? at : to;
    return static_cast<int>(count);
}

// Where a local file holds data, from SEEK_DATA and SEEK_HOLE: the copy
// reads a sparse local source through it as it reads a gateway source
// through the gateway's allocation map.
#ifndef VAULTIOCTL_LOCAL_MAP_H
#define VAULTIOCTL_LOCAL_MAP_H

#include <cstdint>

#include "cirro_client.h"

// Blocking: the data extents of fd in [from, to), at most max of them:
// their count, with *mapped the offset up to which the list is complete;
// or -errno.
int local_data_map(int fd, uint64_t from, uint64_t to, cirro_extent *extents, uint32_t max, uint64_t *mapped);

#endif

// Read-only storage directory over a tape system's cache location: one
// virtual file assembled from the nodes listed in every slice directory's
// "cache_metadata.bin".
#ifndef VAULT_IO_TAPE_H
#define VAULT_IO_TAPE_H

#include "quillon.h"

inline constexpr const char tape_node_list_name[] = "cache_metadata.bin";
inline constexpr size_t tape_node_record_size = 34;
// Flag word of every tape cache directory: no read-ahead.
inline constexpr uint32_t tape_dir_flags = 0x10;

// Scans the cache location at path (opened as a local directory with params)
// and builds the directory "cache://PATH": 0, -8 when no node was found, or
// the error of the local storage or of a node list.
int tape_cache_open(const char *path, const ar_io_local_dir_params *params, ar_io_dir **out, ar_error *err);

#endif

// Stackable storage layers: latency, cache writer, clone writer and size
// limit.  Each has a file form and a directory form; a directory form wraps
// every file opened through it with the file form.  A wrapper takes over the
// inner object (and the cache or clone file) and releases it on close.
#ifndef VAULT_IO_LAYERS_H
#define VAULT_IO_LAYERS_H

#include <cstdint>

#include "quillon.h"

// Page cache file written beside an archive file by the cache writer.
inline constexpr const char cache_file_format[] = "%s.pcache";
// Read and write, create: how cache and clone files are opened.
inline constexpr int layer_side_file_flags = 66;

// Opens a local file the tools make for themselves (cache and clone files):
// no symbolic link is followed, only a regular file with no other link is
// taken, and a new one is made 0600.  Anything else planted at the path is
// refused with a logged reason and left untouched.
int open_private_local_file(const char *path, int flags, ar_io_file **out, ar_error *err);

int ar_io_file_add_latency(ar_io_file *inner, uint32_t min_ms, uint32_t max_ms, ar_io_file **out);
int ar_io_dir_add_latency(ar_io_dir *inner, uint32_t min_ms, uint32_t max_ms, ar_io_dir **out);
int ar_io_file_add_cache_writer(ar_io_file *inner, ar_io_file *cache, uint8_t level, ar_io_file **out);
int ar_io_dir_add_cache_writer(ar_io_dir *inner, uint8_t level, ar_io_dir **out);
int ar_io_file_add_clone_writer(ar_io_file *inner, ar_io_file *clone, ar_io_file **out);
int ar_io_dir_add_clone_writer(ar_io_dir *inner, const char *clone_dir, ar_io_dir **out);
// What the output gate protects the clone files as.
inline constexpr char clone_files_owner[] = "the archive's clone";
int ar_io_file_limit_size(ar_io_file *inner, uint64_t limit, ar_io_file **out);
int ar_io_dir_limit_size(ar_io_dir *inner, uint64_t limit, ar_io_dir **out);

// Empties each optional slot of the wrapper that the inner file lacks.
void remove_void_ops(const ar_io_file *inner, ar_io_file *wrapper);

#endif

// Write protection of a local storage directory (--nowrite-emulate): files
// that exist cannot be changed or removed; new files can still be written.
#ifndef VAULT_IO_NOWRITE_H
#define VAULT_IO_NOWRITE_H

#include "quillon.h"

// Flag bits of a protected directory.
inline constexpr uint32_t nowrite_dir_flags = 0x1800;

// Protects dir and every sub-directory opened through it: 0, or the positive
// value 30 when a directory of another type is already protected.
int ar_io_local_dir_emulate_nowrite(ar_io_dir *dir);

// Opens a local file of protected storage under the same rule: a new file
// is writable, an existing one cannot be changed.
int nowrite_open_local_file(const char *path, int flags, ar_io_file **out, ar_error *err);

// The same for a file that a layer keeps beside protected storage (cache
// file, clone), opened as open_private_local_file does.  A directory
// carrying nowrite_dir_flags is protected storage, and so is every layer
// stacked over it.
int nowrite_open_private_file(const char *path, int flags, ar_io_file **out, ar_error *err);

#endif

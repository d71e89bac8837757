// Files of a RedadEdiz directory: one Lodestar object each.
#ifndef ARCHIVE_IO_REDADEDIZ_FILE_H
#define ARCHIVE_IO_REDADEDIZ_FILE_H

#include "ar_io.h"

// The open_file slot of a RedadEdiz directory.
int redadediz_dir_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err);

#endif

// Exported entry points of libquillon_redadediz.so.1: a store of a
// RedadEdiz appliance as an archive storage directory.
#ifndef ARCHIVE_IO_REDADEDIZ_H
#define ARCHIVE_IO_REDADEDIZ_H

#include "quillon.h"
#include "redadediz_options.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 with a new directory (one reference) in *out; -30 when the record is
// missing or lacks one of its texts.  The record is read during the call
// only.
int ar_io_open_redadediz_dir(const ar_io_redadediz_options *opts, const char *path, ar_io_dir **out);
// Installs the page-copy hooks in an archive that is not opened yet.
void ar_io_redadediz_enable_page_copy(archive *archive);
// Immutability period (seconds) of files opened later from dir.
void ar_io_redadediz_set_immutability(ar_io_dir *dir, int seconds);
// Stamps every used volume of the archive immutable until now plus the
// directory's period (the last one only when the archive is read only); the
// other volumes go on past a failure.  0 or the archive code of the first
// failure.  A period of 0 changes nothing.
int ar_io_redadediz_update_retention(archive *archive, ar_error *err);
// Closes every volume's data session that holds its object for writing; the
// next write reopens it.  0 or a negative code.
int ar_io_redadediz_unlock_volumes(archive *archive);

#ifdef __cplusplus
}
#endif

#endif

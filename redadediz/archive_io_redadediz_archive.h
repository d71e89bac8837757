// What the backend reads of an archive handle and its I/O context (the I/O
// context, the archive's log number and state, its directory, name and
// used-volume set, and the page-copy hook slots) goes through calls that
// only the stand-in archive library has.  They are referenced weakly, so
// that the backend, which the tools load at start, loads against the
// platform's own library too, and asked for before use.
#ifndef ARCHIVE_IO_REDADEDIZ_ARCHIVE_H
#define ARCHIVE_IO_REDADEDIZ_ARCHIVE_H

#include "ar_archive.h"

#pragma weak archive_get_io
#pragma weak archive_get_id
#pragma weak archive_get_state
#pragma weak ar_io_get_dir
#pragma weak ar_io_get_name
#pragma weak ar_io_get_used_volumes
#pragma weak ar_io_set_copy_pages_hooks

// True when the archive library has them all; else logs once, at level 1,
// the first one it lacks and what (a text) is therefore not done.
bool archive_calls_present(const char *what);

#endif

// Null storage objects: accept everything, store nothing.
#pragma once

#include "quillon.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new null file named "/dev/null"; always 0.
int ar_io_file_null(ar_io_file **out);
// A new null directory (path "/dev/null") with one reference; always 0.
int ar_io_dir_null(ar_io_dir **out);

#ifdef __cplusplus
}
#endif

// Page copy between the volumes of an archive by server-side clone: the
// source volume's object is opened as a parent of the destination's data
// session and page ranges of it are cloned to the destination's end, so no
// page crosses the wire.
#ifndef ARCHIVE_IO_REDADEDIZ_PAGECOPY_H
#define ARCHIVE_IO_REDADEDIZ_PAGECOPY_H

#include "ar_archive.h"
#include "archive_io_redadediz_file.h"

// The page-copy hooks that the backend installs in an archive's I/O context.
int redadediz_copy_pages_cb(ar_io *io, ar_used_volume *dst, uint64_t dst_off, ar_used_volume *src, uint64_t src_off,
                            uint32_t len, ar_error *err);
int redadediz_copy_pages_completed_cb(ar_io *io);

// Worker frames and jobs (the destination's write lock held).
struct copy_pages_frame {
    redadediz_file *file;  // destination
    const char *base;      // path of volume 0
    uint32_t src_index;
    uint64_t src_off;
    uint32_t len;
    ar_error *err;
};
// Clones len bytes of the source volume to the destination's end: len or a code.
int copy_pages_job(void *arg);

struct close_parents_frame {
    redadediz_file *file;
    const char *base;
};
// Closes every open parent of the file.  The cached clone requests a close
// sends can fail: the first such failure is returned, and the file's data
// session is closed so that its next use reopens and checks the size.
int close_parents_job(void *arg);

#endif

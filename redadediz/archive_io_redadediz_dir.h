// The RedadEdiz storage directory: a key prefix of the store.  Listing,
// stat, unlink and recursive removal run as command jobs on a worker thread
// under the session's lock; opening a directory never contacts the server.
#ifndef ARCHIVE_IO_REDADEDIZ_DIR_H
#define ARCHIVE_IO_REDADEDIZ_DIR_H

#include "archive_io_redadediz_session.h"

// The directory object: an ar_io_dir with the period files inherit.
struct redadediz_dir {
    ar_io_dir dir;
    int32_t immutability_seconds;
};

// ar_io_dir flags of a RedadEdiz directory: multi-volume, append only, and
// two bits whose meaning belongs to the archive library.
inline constexpr uint32_t REDADEDIZ_DIR_FLAGS = 0x3801;

// A new directory (one reference, one session reference) for name below
// base; name "." keeps base itself.
ar_io_dir *redadediz_dir_alloc(redadediz_session *s, const char *base, const char *name, int immutability_seconds);
// name when it is absolute, else base "/" name (base must be absolute).
// A new text of the tracked allocator.
char *get_path_at(const char *base, const char *name);

bool is_redadediz_dir(const ar_io_dir *d);
inline redadediz_dir *to_redadediz_dir(ar_io_dir *d)
{
    return reinterpret_cast<redadediz_dir *>(d);
}
inline redadediz_session *dir_session(const ar_io_dir *d)
{
    return static_cast<redadediz_session *>(d->priv);
}

// Retained-until time (ns since the epoch) of an "Immutable N" tag, else 0.
uint64_t extract_immutability_time_ns(const TagListType *tags);
// The status of a listed object.
void redadediz_fill_stat(const ObjectType *o, ar_io_stat *st);

// Worker job that creates the object of a new file ("Mutable", fixed-block
// dedupe of 4096 bytes); run under the session's lock.
struct create_file_frame {
    redadediz_session *session;
    const char *name;  // absolute path of the file
    const char *tag;   // the file's log tag
    ar_error *err;
};
int create_file_job(void *arg);

#endif

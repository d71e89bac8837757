// Immutability and retention of RedadEdiz volumes: an object stamped with
// the tag "Immutable N" is locked against change until N (seconds since the
// epoch); retention pushes that date forward on every volume of an archive.
#ifndef ARCHIVE_IO_REDADEDIZ_RETENTION_H
#define ARCHIVE_IO_REDADEDIZ_RETENTION_H

#include "ar_archive.h"
#include "archive_io_redadediz_file.h"

// The frame of make_immutable_job; run under the session's lock.
struct make_immutable_frame {
    redadediz_session *session;
    const char *tag;   // log tag of the caller
    const char *path;  // absolute path of the volume
    uint64_t until;    // lock date, seconds since the epoch
    ar_error *err;
    bool stamped;      // out: the server took the tag ("not supported" leaves it false)
};
// Replaces the object's tag list with "Immutable <until>".  0 also when the
// server does not support the change (logged, err untouched).
int make_immutable_job(void *arg);

// The bodies of the two exports.
int redadediz_update_retention(archive *a, ar_error *err);
int redadediz_unlock_volumes(archive *a);

#endif

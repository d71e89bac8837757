// Files of a RedadEdiz directory: one Lodestar object each, read through
// overlapped extent reads and appended to through low-bandwidth writes on
// one data session per open file.  An idle file closes its data session;
// the next operation reopens it after checking the object did not change.
#ifndef ARCHIVE_IO_REDADEDIZ_FILE_H
#define ARCHIVE_IO_REDADEDIZ_FILE_H

#include "ar_io.h"
#include "archive_io_redadediz_session.h"
#include "mod_data/DataSession.h"

enum redadediz_file_state : uint32_t {
    REDADEDIZ_FILE_CLOSED = 0,   // no data session
    REDADEDIZ_FILE_IDLE = 1,     // open, no mode entered (or after a failed call)
    REDADEDIZ_FILE_READING = 2,  // overlapped read mode
    REDADEDIZ_FILE_WRITING = 3,  // write mode
    REDADEDIZ_FILE_CLONING = 4,  // clone mode
};

inline constexpr uint32_t REDADEDIZ_MAX_PARENTS = 16;

struct redadediz_file {
    ar_io_file file;  // must stay first: the slots get this address
    redadediz_session *session;  // one reference
    uint32_t state;              // redadediz_file_state
    char log_tag[32];
    uint8_t truncate_pending;  // the next write seek cuts the object at size
    uint8_t write_locked;      // write or clone mode entered since the open
    uint8_t needs_flush;       // bytes written since the last flush
    uint8_t writable;
    uint8_t session_failed;  // a data call left the session unusable: close it
    uint8_t inactivity_running;
    vrx_co_rwlock rwlock;    // write side for changes, read side for pread and stat
    vrx_co_mutex read_mutex;  // held while one read request is submitted
    DataSessionHandle data_session;
    vrx_timer inactivity_timer;
    vrx_co *inactivity_co;  // the last idle-close coroutine, until joined
    uint64_t last_use_ms;
    uint64_t object_id;
    uint64_t size;
    uint64_t synced_size;  // what the server holds: size at the open or the last good flush
    uint64_t data_stored;
    uint64_t mtime_ns;
    uint64_t immutable_until_ns;
    uint32_t parents[REDADEDIZ_MAX_PARENTS];
    uint32_t parent_count;
    int32_t sync_error;  // a flush that failed in a forced close, reported once
    ar_error sync_error_detail;
    // Bytes written since the last flush never reached the server (a failed
    // data session, a flush that kept less): every later pwrite, trunc, sync
    // and the close report it.
    int32_t lost_error;
    uint64_t lost_from, lost_to;
    const char *lost_how;  // "with a failed data session", ...
    int32_t immutability_seconds;
};

// The open_file slot of a RedadEdiz directory.
int redadediz_dir_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err);

// What the sync slot does with flag 1, for read-only opens too (whose sync
// slot must not be called): with the file's period, closes the data session
// ("make immutable") and stamps the object until now plus the period; without
// one, flushes pending bytes.
int redadediz_file_sync_immutable(ar_io_file *file, ar_error *err);
bool is_redadediz_file(const ar_io_file *file);
// A file opened for writing (its pwrite slot appends).
bool is_writable_redadediz_file(const ar_io_file *file);

// Owner-loop helpers of the slots, for the page copy (write lock held).
// Records the use and arms the idle timer.
void update_timer(redadediz_file *f);
// Reports a flush that failed in a forced close, once.
int report_sync_error(redadediz_file *f, ar_error *err);
// Reports bytes that never reached the server, refusing op.
int report_loss(redadediz_file *f, const char *op, ar_error *err);
// Logs and refuses a change at an offset other than the file's size (-22).
int refuse_offset(redadediz_file *f, const char *op, uint64_t off, ar_error *err);

inline redadediz_file *to_redadediz_file(ar_io_file *f)
{
    return reinterpret_cast<redadediz_file *>(f);
}

#endif

// Worker jobs of RedadEdiz files: every Lodestar data call of a file runs
// in one of these, on a worker thread of the file owner's pool, while the
// coroutine that started it sleeps holding the file's lock.
#ifndef ARCHIVE_IO_REDADEDIZ_FILE_JOBS_H
#define ARCHIVE_IO_REDADEDIZ_FILE_JOBS_H

#include <condition_variable>
#include <mutex>

#include "archive_io_redadediz_file.h"

// The frame of every job but the read: which fields a job reads is said at
// the job.
struct file_job {
    redadediz_file *file;
    ar_error *err;        // the caller's record (may be NULL)
    const char *reason;   // close jobs: why the data session closes
    const void *buf;      // pwrite_job
    uint32_t len;         // pwrite_job
    uint64_t size;        // trunc_job: the new size
};

// Opens the data session of a closed file and takes the object's identity
// and sizes (file, err).
int open_file_job(void *arg);
// Appends buf (file, buf, len, err): len or a code.
int pwrite_job(void *arg);
// Cuts the file at size (file, size, err).
int trunc_job(void *arg);
// Flushes written bytes and checks the object's size (file, err).
int sync_job(void *arg);
// Closes the data session (file, reason, err).
int close_job(void *arg);
// Flushes what is pending into sync_error, then closes (file, reason);
// always 0.
int forced_close_job(void *arg);

// Reopens a file whose data session was closed, checking that the object
// is the one the file had (-72 when not).
int ensure_open(redadediz_file *f, ar_error *err);
// After a failed data call op: the file is left idle (the next operation
// seeks again) and rc is mapped into err.
int data_call_failed(redadediz_file *f, const char *op, int rc, ar_error *err);

// Marks the data session for closing when rc left it unusable (any
// failure but the soft ones, -3299 to -3001 other than -3209).
void note_data_failure(redadediz_file *f, int rc);

// Keeps the loss of the bytes from `from` to the file's size as a lasting
// error of the file (the first loss only) and puts the size back to what
// the server holds.
void keep_loss(redadediz_file *f, uint64_t from, const char *how);

// One read request: lives on the reader's stack until the completion has
// been handed to the owner thread (or to the blocking reader).
struct pread_frame {
    redadediz_file *file;
    void *buf;
    uint32_t len;
    uint64_t offset;
    ar_error *err;
    int32_t status;      // of the completion
    uint32_t delivered;  // bytes the completion reports
    vrx_job_wakeup_rec wakeup;
    vrx_co_event event;
    // A reader off the loop that is no coroutine (a coroutine on a worker
    // thread is brought home first) cannot sleep on the event: it blocks on
    // these instead.
    bool blocking;
    bool done;
    std::mutex done_mutex;
    std::condition_variable done_cv;
};
// Submits the read of the frame; the completion signals the frame's event
// on the owner thread, or wakes a blocking reader.
int pread_job(void *arg);

#endif

// RedadEdiz files on the owner's event loop: the slots take the file's
// locks, hand every Lodestar call to a worker job and wait; the inactivity
// timer closes the data session of a file left idle.  A caller that moved
// its coroutine to a worker thread is brought home for the slot.
#include "archive_io_redadediz_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "archive_io_redadediz_dir.h"
#include "archive_io_redadediz_file_jobs.h"
#include "archive_io_redadediz_loop.h"
#include "archive_io_redadediz_retention.h"
#include "error_record.h"

namespace {

constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kSyncImmutable = 1;
constexpr uint64_t kNsPerSecond = 1000000000ull;

int run_job(redadediz_file *f, int (*job)(void *), void *frame)
{
    return vrx_co_filejob_cancelable(f->file.owner->pool, job, frame);
}

uint64_t now_ms()
{
    vrx_thread *t = __vrx_thread_tls;
    return t && t->now_ms ? t->now_ms : get_abs_time_us() / 1000;
}

void redadediz_file_timer(void *arg);

}  // namespace

// Records the use and arms the idle timer when it is not armed yet.
void update_timer(redadediz_file *f)
{
    int32_t timeout = f->session->inactivity_timeout_ms;
    if (timeout <= 0)
        return;
    f->last_use_ms = now_ms();
    if (!timer_pending(&f->inactivity_timer))
        mod_timer(&f->inactivity_timer, static_cast<uint64_t>(timeout));
}

namespace {

uint64_t idle_ms(const redadediz_file *f)
{
    uint64_t now = now_ms();
    return now > f->last_use_ms ? now - f->last_use_ms : 0;
}

void close_inactive_file_co(void *arg)
{
    auto *f = static_cast<redadediz_file *>(arg);
    vrx_co_write_lock(&f->rwlock);
    // An operation that ran while this waited for the lock made the file
    // busy again (and armed the timer anew).
    bool idle = idle_ms(f) >= static_cast<uint64_t>(f->session->inactivity_timeout_ms);
    if (idle && f->state != REDADEDIZ_FILE_CLOSED) {
        file_job j{f, nullptr, "inactivity", nullptr, 0, 0};
        vrx_co_filejob(f->file.owner->pool, forced_close_job, &j);
    }
    vrx_co_write_unlock(&f->rwlock);
    f->inactivity_running = 0;
}

// Owner thread: closes the data session once the file has been idle for
// the whole timeout, else waits for the rest of it.
void redadediz_file_timer(void *arg)
{
    auto *f = static_cast<redadediz_file *>(arg);
    uint64_t timeout = static_cast<uint64_t>(f->session->inactivity_timeout_ms);
    uint64_t elapsed = idle_ms(f);
    if (timeout > elapsed) {
        mod_timer(&f->inactivity_timer, timeout - elapsed);
        return;
    }
    if (f->inactivity_co && f->inactivity_running)
        return;  // the running one closes the session
    vrx_co_join(f->inactivity_co);  // ended: release its record
    f->inactivity_running = 1;
    f->inactivity_co = vrx_co_create(nullptr, close_inactive_file_co, f);
    if (!f->inactivity_co)
        f->inactivity_running = 0;
}

}  // namespace

// Reports a flush that failed in a forced close, once.
int report_sync_error(redadediz_file *f, ar_error *err)
{
    vrx_log(0, "%s: previous sync of RedadEdiz file \"%s\" failed", f->log_tag, f->file.name);
    int rc = f->sync_error;
    f->sync_error = 0;
    ar_error_move(err && err->code == 0 ? err : nullptr, &f->sync_error_detail);
    return rc;
}

// Bytes that never reached the server: reported by every later change and
// by the close, so that no sync after the loss claims the file whole.
int report_loss(redadediz_file *f, const char *op, ar_error *err)
{
    vrx_log(0, "%s: RedadEdiz file \"%s\" lost bytes %llu to %llu, %s refused", f->log_tag, f->file.name,
            static_cast<unsigned long long>(f->lost_from), static_cast<unsigned long long>(f->lost_to), op);
    return error_record_fill(err, f->lost_error, AR_ERROR_KIND_BACKEND, op, f->file.name,
                             "bytes %llu to %llu written since the last sync were lost %s",
                             static_cast<unsigned long long>(f->lost_from), static_cast<unsigned long long>(f->lost_to),
                             f->lost_how);
}

// Refuses a change at an offset other than the file's size.
int refuse_offset(redadediz_file *f, const char *op, uint64_t off, ar_error *err)
{
    vrx_log(0, "%s: RedadEdiz file \"%s\" can only be appended, expected offset: %llu, got: %llu", f->log_tag,
            f->file.name, static_cast<unsigned long long>(f->size), static_cast<unsigned long long>(off));
    return error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_BACKEND, op, f->file.name,
                             "can only be appended at %llu, got %llu", static_cast<unsigned long long>(f->size),
                             static_cast<unsigned long long>(off));
}

namespace {

// A data session left unusable by a failed call is closed with the write
// lock held, so the next operation reopens it with the identity check.
// What was written since the last flush goes with it: that is kept as a
// loss of the file, whose size goes back to what the server holds.
void close_failed_session(redadediz_file *f)
{
    if (!f->session_failed || f->state == REDADEDIZ_FILE_CLOSED)
        return;
    if (f->needs_flush)
        keep_loss(f, f->synced_size, "with a failed data session");
    file_job j{f, nullptr, "error state", nullptr, 0, 0};
    vrx_co_filejob(f->file.owner->pool, close_job, &j);
}

int redadediz_file_get_file_size(ar_io_file *file, uint64_t *size, ar_error *err)
{
    on_owner_loop home;
    (void)err;
    *size = to_redadediz_file(file)->size;
    return 0;
}

void pread_completed(void *arg)
{
    vrx_co_event_signal(&static_cast<pread_frame *>(arg)->event);
}

int redadediz_file_pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    on_owner_loop home;
    redadediz_file *f = to_redadediz_file(file);
    if (len == 0)
        return 0;
    if (int rc = vrx_co_read_lock_cancelable(&f->rwlock))
        return redadediz_wait_result(rc);
    if (f->size <= off) {
        vrx_co_read_unlock(&f->rwlock);
        return 0;
    }
    if (len > f->size - off)
        len = static_cast<uint32_t>(f->size - off);
    pread_frame fr{};
    fr.file = f;
    fr.buf = buf;
    fr.len = len;
    fr.offset = off;
    fr.err = err;
    fr.wakeup.owner = file->owner;
    fr.wakeup.arg = &fr;
    fr.wakeup.fn = pread_completed;
    const vrx_thread *self = __vrx_thread_tls;
    fr.blocking = !self || !self->is_loop;
    int rc = vrx_co_mutex_lock_cancelable(&f->read_mutex);
    if (rc == 0) {
        rc = run_job(f, pread_job, &fr);
        update_timer(f);
        vrx_co_mutex_unlock(&f->read_mutex);
    }
    if (rc == 0) {
        // Submitted: the completion must arrive before the frame may go.
        if (fr.blocking) {
            std::unique_lock lock(fr.done_mutex);
            fr.done_cv.wait(lock, [&] { return fr.done; });
        } else {
            vrx_co_event_wait_timeout(&fr.event, 0);
        }
        update_timer(f);
    }
    vrx_co_read_unlock(&f->rwlock);
    if (rc != 0) {
        rc = redadediz_wait_result(rc);
    } else if (fr.status != 0) {
        note_data_failure(f, fr.status);
        rc = redadediz_err("OSCLT_fReadOverlappedExtentCompletionCallbackType", f->log_tag, file->name, fr.status,
                           err);
    } else if (fr.delivered != len) {
        vrx_log(0, "%s: RedadEdiz file \"%s\" short read at %llu, expected: %u, got: %u", f->log_tag, file->name,
                static_cast<unsigned long long>(off), len, fr.delivered);
        rc = error_record_fill(err, -VRX_EFAILED, AR_ERROR_KIND_BACKEND, "pread", file->name, "short read");
    } else {
        rc = static_cast<int>(len);
    }
    if (f->session_failed) {
        // No read is in flight once the write lock is held.
        vrx_co_write_lock(&f->rwlock);
        close_failed_session(f);
        vrx_co_write_unlock(&f->rwlock);
    }
    return rc;
}

int redadediz_file_pwrite(ar_io_file *file, uint8_t level, const void *buf, uint32_t len, uint64_t off,
                          ar_error *err)
{
    on_owner_loop home;
    (void)level;
    redadediz_file *f = to_redadediz_file(file);
    if (int rc = vrx_co_write_lock_cancelable(&f->rwlock))
        return redadediz_wait_result(rc);
    int rc;
    if (f->lost_error) {
        // Before the offset check: the caller's offsets still count the lost bytes.
        rc = report_loss(f, "pwrite", err);
    } else if (off != f->size) {
        rc = refuse_offset(f, "pwrite", off, err);
    } else if (f->sync_error) {
        rc = report_sync_error(f, err);
    } else if (len == 0) {
        rc = 0;
    } else {
        file_job j{f, err, nullptr, buf, len, 0};
        rc = redadediz_wait_result(run_job(f, pwrite_job, &j));
        update_timer(f);
        close_failed_session(f);
    }
    vrx_co_write_unlock(&f->rwlock);
    return rc;
}

int redadediz_file_trunc(ar_io_file *file, uint64_t size, ar_error *err)
{
    on_owner_loop home;
    redadediz_file *f = to_redadediz_file(file);
    if (int rc = vrx_co_write_lock_cancelable(&f->rwlock))
        return redadediz_wait_result(rc);
    int rc = 0;
    if (f->lost_error) {
        rc = report_loss(f, "trunc", err);
    } else if (size > f->size) {
        vrx_log(0, "%s: RedadEdiz file \"%s\" can not be truncated to a larger size, current size: %llu, got: %llu",
                f->log_tag, file->name, static_cast<unsigned long long>(f->size),
                static_cast<unsigned long long>(size));
        rc = error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_BACKEND, "trunc", file->name,
                               "can not be truncated to a larger size, current size %llu, got %llu",
                               static_cast<unsigned long long>(f->size), static_cast<unsigned long long>(size));
    } else if (size < f->size) {
        file_job j{f, err, nullptr, nullptr, 0, size};
        rc = redadediz_wait_result(run_job(f, trunc_job, &j));
        update_timer(f);
        close_failed_session(f);
    }
    vrx_co_write_unlock(&f->rwlock);
    return rc;
}

// Under the write lock: the data session closes first, so that no writing
// session holds the object while it is stamped; the next use reopens.
int make_immutable(redadediz_file *f, ar_error *err)
{
    if (f->state != REDADEDIZ_FILE_CLOSED) {
        file_job j{f, nullptr, "make immutable", nullptr, 0, 0};
        if (int rc = run_job(f, forced_close_job, &j))
            return redadediz_wait_result(rc);
        // A flush that failed in the close is this sync's failure (a loss
        // it found stays for the later operations).
        if (f->sync_error)
            return report_sync_error(f, err);
    }
    redadediz_session *s = f->session;
    if (int rc = vrx_co_mutex_lock_cancelable(&s->lock))
        return redadediz_wait_result(rc);
    uint64_t until = get_real_time_ms() / 1000 + static_cast<uint64_t>(f->immutability_seconds);
    make_immutable_frame m{s, f->log_tag, f->file.name, until, err, false};
    int rc = run_job(f, make_immutable_job, &m);
    // A server without the change keeps the object unlocked: no date to report.
    if (rc == 0 && m.stamped)
        f->immutable_until_ns = until * kNsPerSecond;
    vrx_co_mutex_unlock(&s->lock);
    return redadediz_wait_result(rc);
}

int redadediz_file_sync(ar_io_file *file, int flags, ar_error *err)
{
    on_owner_loop home;
    redadediz_file *f = to_redadediz_file(file);
    if (int rc = vrx_co_write_lock_cancelable(&f->rwlock))
        return redadediz_wait_result(rc);
    int rc = 0;
    if (f->lost_error) {
        rc = report_loss(f, "sync", err);
    } else if (f->sync_error) {
        rc = report_sync_error(f, err);
    } else if ((flags & kSyncImmutable) && f->immutability_seconds >= 1) {
        rc = make_immutable(f, err);
    } else if (f->needs_flush || f->truncate_pending) {
        file_job j{f, err, nullptr, nullptr, 0, 0};
        rc = redadediz_wait_result(run_job(f, sync_job, &j));
        update_timer(f);
        close_failed_session(f);
    }
    vrx_co_write_unlock(&f->rwlock);
    return rc;
}

int redadediz_file_stat(ar_io_file *file, ar_io_stat *st, ar_error *err)
{
    on_owner_loop home;
    (void)err;
    redadediz_file *f = to_redadediz_file(file);
    if (int rc = vrx_co_read_lock_cancelable(&f->rwlock))
        return redadediz_wait_result(rc);
    *st = ar_io_stat{};
    st->mode = kModeRegular;
    st->file_id = f->object_id;
    st->size = f->size;
    st->size_on_disk = f->data_stored;
    st->mtime_ns = f->mtime_ns;
    st->retained_until_ns = f->immutable_until_ns;
    vrx_co_read_unlock(&f->rwlock);
    return 0;
}

void free_file(redadediz_file *f)
{
    redadediz_session_put(f->session);
    ar_error_fini(&f->sync_error_detail);
    vrx_free(f->file.name);
    vrx_free(f);
}

int redadediz_file_close(ar_io_file *file, ar_error *err)
{
    on_owner_loop home;
    redadediz_file *f = to_redadediz_file(file);
    del_timer_sync(&f->inactivity_timer);
    vrx_co_join(f->inactivity_co);
    f->inactivity_co = nullptr;
    // Closing a file that is still in use is a caller's fault.
    VRX_BUG_ON(vrx_co_write_trylock(&f->rwlock) != 0);
    int rc = 0;
    file_job j{f, err, "by client", nullptr, 0, 0};
    if (f->lost_error) {
        rc = report_loss(f, "close", err);
        if (f->state != REDADEDIZ_FILE_CLOSED)
            vrx_co_filejob(file->owner->pool, close_job, &j);
    } else if (f->sync_error) {
        rc = report_sync_error(f, err);
        if (f->state != REDADEDIZ_FILE_CLOSED)
            vrx_co_filejob(file->owner->pool, close_job, &j);
    } else {
        // Opened with O_TRUNC and never written or synced: the cut still
        // has to reach the server, or the old bytes would stay.
        if (f->truncate_pending && f->writable) {
            file_job cut{f, err, nullptr, nullptr, 0, 0};
            rc = vrx_co_filejob(file->owner->pool, sync_job, &cut);
        }
        if (f->state != REDADEDIZ_FILE_CLOSED) {
            int closed = vrx_co_filejob(file->owner->pool, close_job, &j);
            if (rc == 0)
                rc = closed;
        }
    }
    vrx_co_write_unlock(&f->rwlock);
    free_file(f);
    return rc;
}

int redadediz_file_lock(ar_io_file *file, int mode, ar_error *err)
{
    (void)file, (void)mode, (void)err;
    return 0;
}

void redadediz_file_set_log_tag(ar_io_file *file, const char *fmt, va_list ap)
{
    on_owner_loop home;
    redadediz_file *f = to_redadediz_file(file);
    vrx_co_write_lock(&f->rwlock);
    vsnprintf(f->log_tag, sizeof f->log_tag, fmt, ap);
    vrx_co_write_unlock(&f->rwlock);
}

// Slots of a read-only file that the archive library never calls.
int redadediz_readonly_file_pwrite(ar_io_file *, uint8_t, const void *, uint32_t, uint64_t, ar_error *)
{
    VRX_BUG();
}

int redadediz_readonly_file_sync(ar_io_file *, int, ar_error *)
{
    VRX_BUG();
}

int redadediz_readonly_file_trunc(ar_io_file *, uint64_t, ar_error *)
{
    VRX_BUG();
}

redadediz_file *file_alloc(ar_io_dir *d, const char *name, bool writable)
{
    auto *f = static_cast<redadediz_file *>(vrx_zmalloc(sizeof(redadediz_file)));
    ar_io_file *file = &f->file;
    file->owner = d->owner;
    file->name = get_path_at(d->path, name);
    file->get_file_size = redadediz_file_get_file_size;
    file->pread = redadediz_file_pread;
    file->pwrite = writable ? redadediz_file_pwrite : redadediz_readonly_file_pwrite;
    file->sync = writable ? redadediz_file_sync : redadediz_readonly_file_sync;
    file->trunc = writable ? redadediz_file_trunc : redadediz_readonly_file_trunc;
    file->stat = redadediz_file_stat;
    file->close = redadediz_file_close;
    file->lock = redadediz_file_lock;
    file->set_log_tag = redadediz_file_set_log_tag;
    f->session = dir_session(d);
    redadediz_session_get(f->session);
    f->writable = writable;
    f->immutability_seconds = to_redadediz_dir(d)->immutability_seconds;
    ar_error_init(&f->sync_error_detail);
    snprintf(f->log_tag, sizeof f->log_tag, "io");
    init_timer(d->owner, &f->inactivity_timer, redadediz_file_timer, f);
    return f;
}

// Hands the job's error to the caller's record when it is empty.
void pass_error(ar_error *err, ar_error *job_err)
{
    ar_error_move(err && err->code == 0 ? err : nullptr, job_err);
}

}  // namespace

int redadediz_file_sync_immutable(ar_io_file *file, ar_error *err)
{
    return redadediz_file_sync(file, kSyncImmutable, err);
}

bool is_redadediz_file(const ar_io_file *file)
{
    return file && file->close == redadediz_file_close;
}

bool is_writable_redadediz_file(const ar_io_file *file)
{
    return file && file->pwrite == redadediz_file_pwrite;
}

int redadediz_dir_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    on_owner_loop home;
    bool writable = (flags & O_ACCMODE) != 0;
    // An exclusive create looks first: an object that is there is refused,
    // never opened.
    if (writable && (flags & O_CREAT) && (flags & O_EXCL)) {
        ar_io_stat st{};
        ar_error e{};
        int rc = d->stat(d, name, 0, &st, &e);
        if (rc == 0) {
            ar_error_fini(&e);
            return error_record_fill(err, -VRX_EEXIST, AR_ERROR_KIND_BACKEND, "open", name, "'%s' exists already",
                                     name);
        }
        if (rc != -VRX_ENOTFOUND) {
            pass_error(err, &e);
            return rc;
        }
        ar_error_fini(&e);
    }
    redadediz_file *f = file_alloc(d, name, writable);
    if (writable && (flags & O_TRUNC))
        f->truncate_pending = 1;
    ar_error job_err;
    ar_error_init(&job_err);
    file_job j{f, &job_err, nullptr, nullptr, 0, 0};
    int rc = run_job(f, open_file_job, &j);
    if (rc == -VRX_ENOTFOUND && writable && (flags & O_CREAT)) {
        ar_error_fini(&job_err);
        redadediz_session *s = f->session;
        rc = vrx_co_mutex_lock_cancelable(&s->lock);
        if (rc == 0) {
            create_file_frame create{s, f->file.name, f->log_tag, &job_err};
            rc = run_job(f, create_file_job, &create);
            vrx_co_mutex_unlock(&s->lock);
        }
        // A created object stays when the open that follows fails.
        if (rc == 0)
            rc = run_job(f, open_file_job, &j);
    }
    if (rc != 0) {
        pass_error(err, &job_err);
        free_file(f);
        return redadediz_wait_result(rc);
    }
    ar_error_fini(&job_err);
    update_timer(f);
    *out = &f->file;
    return 0;
}

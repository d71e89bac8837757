// The Lodestar side of RedadEdiz files, run on worker threads: data session
// open, identity-checked reopen, overlapped read submits, low-bandwidth
// appends, truncating seeks, flushes and closes.
#include "archive_io_redadediz_file_jobs.h"

#include <string.h>

#include "archive_io_redadediz_dir.h"
#include "error_record.h"
#include "mangling.h"
#include "mod_data/DataOverlappedReads.h"
#include "mod_data/DataStateMachine.h"
#include "mod_data/DataWriteBytes.h"

namespace {

// Overlapped reads: high bandwidth, 2 MiB buffer, 1024 queued, 10 in flight.
constexpr uint32_t kReadBufferSize = 2097152;
constexpr uint32_t kReadQueued = 1024;
constexpr uint32_t kReadInFlight = 10;
// Low-bandwidth writes with a 20 MiB pipeline buffer.
constexpr uint32_t kWriteBufferSize = 20971520;
constexpr uint64_t kNsPerMs = 1000000;

}  // namespace

// A failed data call leaves the file idle, so the next operation seeks
// again; a failure that put the data session into its error state marks it
// for closing, so the next operation reopens instead of failing until the
// file is closed.
int data_call_failed(redadediz_file *f, const char *op, int rc, ar_error *err)
{
    f->state = REDADEDIZ_FILE_IDLE;
    note_data_failure(f, rc);
    return redadediz_err(op, f->log_tag, f->file.name, rc, err);
}

namespace {

int init_job_reference(const redadediz_session *s, StringType *out)
{
    *out = StringType{};
    size_t len = strlen(s->log_id);
    if (len >= sizeof out->String) {
        vrx_log(0, "io: RedadEdiz %s \"%s\" is too long, maximum length is %zu\n", "job_reference.String", s->log_id,
                sizeof out->String - 1);
        return -VRX_EINVAL;
    }
    memcpy(out->String, s->log_id, len);
    out->StringSize = static_cast<uint32_t>(len);
    return 0;
}

// Opens the data session of a closed file; the object's record goes to
// *object.
int open_file(redadediz_file *f, ObjectType *object, ar_error *err)
{
    VRX_BUG_ON(f->state != REDADEDIZ_FILE_CLOSED);
    redadediz_session *s = f->session;
    SessionLogDescriptorType descriptor;
    AddressPortType address;
    CredentialsType credentials;
    KeyType store, key{};
    StringType job_reference;
    if (int r = init_log_descriptor(s, &descriptor))
        return r;
    if (int r = init_server_address(s, REDADEDIZ_DATA_PORT, &address))
        return r;
    if (int r = init_store_key(s, &store))
        return r;
    // A written object must be named by this path alone.
    int r = f->writable ? mangle_path_exact(f->log_tag, &key, f->file.name)
                        : mangle_path(f->log_tag, &key, f->file.name, false);
    if (r)
        return r;
    if (int r = init_job_reference(s, &job_reference))
        return r;
    if (int r = init_credentials(s, &credentials))
        return r;
    SessionOptionsType options{};
    ServerPropertiesType server{};
    ObjectStoreType store_record{};
    *object = ObjectType{};
    uint64_t job_id = 0;
    int rc = osCltData_OpenObjectDataSession(&descriptor, &options, &address, &credentials, &store, &key,
                                             &job_reference, &f->data_session, &server, &store_record, object,
                                             &job_id);
    explicit_bzero(&credentials, sizeof credentials);
    if (rc != 0) {
        f->data_session = nullptr;
        return redadediz_err("osCltData_OpenObjectDataSession", f->log_tag, f->file.name, rc, err);
    }
    vrx_log(2, "%s: opened data session \"%.*s\", %llu/%llu remaining", f->log_tag, static_cast<int>(key.StringSize),
            key.String, static_cast<unsigned long long>(server.FreeDataSessions),
            static_cast<unsigned long long>(server.DataSessionsLimit));
    if (__vrx_log_level > 3) {
        if (properties_trace_claim(0, 1))
            trace_server_properties(&server);
        if (properties_trace_claim(1, 2))
            trace_store_properties(&store_record);
        trace_object_properties(f->log_tag, object);
    }
    f->state = REDADEDIZ_FILE_IDLE;
    f->session_failed = 0;
    return 0;
}

// Takes what the file keeps of the object's identity and status.
void take_object_status(redadediz_file *f, const ObjectType &o)
{
    ar_io_stat st;
    redadediz_fill_stat(&o, &st);
    f->data_stored = st.size_on_disk;
    f->mtime_ns = st.mtime_ns;
    f->immutable_until_ns = st.retained_until_ns;
}

int close_file(redadediz_file *f, const char *reason, ar_error *err)
{
    VRX_BUG_ON(f->state == REDADEDIZ_FILE_CLOSED);
    ObjectDataJobType closing{};
    int rc = osCltData_CloseObjectDataSession(&f->data_session, &closing);
    int mapped = redadediz_err("osCltData_CloseObjectDataSession", f->log_tag, f->file.name, rc, err);
    f->data_session = nullptr;
    f->write_locked = 0;
    f->needs_flush = 0;
    f->session_failed = 0;
    f->parent_count = 0;  // the parents close with the data session
    f->state = REDADEDIZ_FILE_CLOSED;
    size_t key_len = closing.ObjectKey.StringSize < sizeof closing.ObjectKey.String ? closing.ObjectKey.StringSize : 0;
    vrx_log(2, "%s: closed data session \"%.*s\" (%s)", f->log_tag, static_cast<int>(key_len), closing.ObjectKey.String,
            reason);
    return mapped;
}

// Opens the data session of a file that had closed it; -72 when the object
// is not the one the file had: another object, or another size.
int reopen_file(redadediz_file *f, ar_error *err)
{
    ObjectType o;
    if (int r = open_file(f, &o, err))
        return r;
    // A pending truncate reaches the server with the next write, or with a
    // flush or close after the truncating seek: until then the object may
    // still be longer than the file, but never shorter.
    bool unchanged = o.Id == f->object_id &&
                     (f->truncate_pending ? f->size <= o.DataSize : f->size == o.DataSize);
    if (!unchanged) {
        vrx_log(0, "%s: RedadEdiz file \"%s\" has changed", f->log_tag, f->file.name);
        close_file(f, "failed to reopen", nullptr);
        return error_record_fill(err, -VRX_ECHANGED, AR_ERROR_KIND_BACKEND, "reopen", f->file.name, "%s",
                                 "the RedadEdiz object changed while its file had no data session");
    }
    if (f->truncate_pending && f->size == o.DataSize)
        f->truncate_pending = 0;
    take_object_status(f, o);
    return 0;
}

}  // namespace

int ensure_open(redadediz_file *f, ar_error *err)
{
    return f->state == REDADEDIZ_FILE_CLOSED ? reopen_file(f, err) : 0;
}

namespace {

int sync_file(redadediz_file *f, ar_error *err)
{
    VRX_BUG_ON(f->state == REDADEDIZ_FILE_CLOSED);
    uint64_t data_size = 0, data_stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    int rc = osCltData_Flush(&f->data_session, &data_size, &data_stored, &job, &pipeline);
    if (rc != 0)
        return data_call_failed(f, "osCltData_Flush", rc, err);
    f->data_stored = data_stored;
    f->mtime_ns = get_real_time_ms() * kNsPerMs;
    f->needs_flush = 0;
    if (data_size != f->size) {
        vrx_log(0, "%s: RedadEdiz file \"%s\" size mismatch after flush, expected: %llu, got: %llu", f->log_tag,
                f->file.name, static_cast<unsigned long long>(f->size), static_cast<unsigned long long>(data_size));
        uint64_t expected = f->size;
        // The server holds less than was written: later syncs must not
        // report the file whole.
        if (data_size < f->size)
            keep_loss(f, data_size, "by a flush that kept less");
        f->synced_size = f->size;
        return error_record_fill(err, -VRX_EFAILED, AR_ERROR_KIND_BACKEND, "osCltData_Flush", f->file.name,
                                 "size mismatch after flush, expected %llu, got %llu",
                                 static_cast<unsigned long long>(expected), static_cast<unsigned long long>(data_size));
    }
    f->synced_size = f->size;
    return 0;
}

// Enters write mode at offset: low bandwidth, through the write pipeline.
int seek_to_write(redadediz_file *f, uint64_t offset, bool truncate, ar_error *err)
{
    int rc = osCltData_SeekToWriteBytes(&f->data_session, offset, truncate, true, kWriteBufferSize);
    if (rc != 0)
        return data_call_failed(f, "osCltData_SeekToWriteBytes", rc, err);
    f->write_locked = 1;
    f->state = REDADEDIZ_FILE_WRITING;
    return 0;
}

int32_t pread_completion_cb(ReadOverlappedExtentCompletionEvent *completion)
{
    auto *frame = static_cast<pread_frame *>(completion->Request.pUserContext);
    frame->status = completion->Status;
    frame->delivered = completion->Request.RequestedData.BufferSize;
    if (frame->blocking) {
        // Notified under the lock: the reader may free the frame once it
        // holds the lock again.
        std::lock_guard lock(frame->done_mutex);
        frame->done = true;
        frame->done_cv.notify_one();
        return 0;
    }
    vrx_job_wakeup(&frame->wakeup);
    return 0;
}

}  // namespace

void note_data_failure(redadediz_file *f, int rc)
{
    if (rc != 0 && !osCltDataPrv_IsSoftDataSessionError(rc))
        f->session_failed = 1;
}

void keep_loss(redadediz_file *f, uint64_t from, const char *how)
{
    if (f->lost_error)
        return;
    f->lost_error = -VRX_EIO;
    f->lost_from = from;
    f->lost_to = f->size;
    f->lost_how = how;
    vrx_log(0, "%s: RedadEdiz file \"%s\" lost bytes %llu to %llu written since the last sync %s", f->log_tag,
            f->file.name, static_cast<unsigned long long>(from), static_cast<unsigned long long>(f->size), how);
    f->size = from;
}

int open_file_job(void *arg)
{
    auto *j = static_cast<file_job *>(arg);
    redadediz_file *f = j->file;
    ObjectType o;
    if (int r = open_file(f, &o, j->err))
        return r;
    f->object_id = o.Id;
    take_object_status(f, o);
    // After O_TRUNC the file starts empty; the object is cut at the first
    // write.
    if (f->truncate_pending && o.DataSize != 0) {
        f->size = 0;
    } else {
        f->size = o.DataSize;
        f->truncate_pending = 0;
    }
    f->synced_size = f->size;
    return 0;
}

int pread_job(void *arg)
{
    auto *fr = static_cast<pread_frame *>(arg);
    redadediz_file *f = fr->file;
    if (int r = ensure_open(f, fr->err))
        return r;
    if (f->state != REDADEDIZ_FILE_READING) {
        int rc = osCltData_SeekToReadOverlappedExtents(&f->data_session, false, kReadBufferSize, kReadQueued,
                                                       kReadInFlight);
        if (rc != 0)
            return data_call_failed(f, "osCltData_SeekToReadOverlappedExtents", rc, fr->err);
        f->state = REDADEDIZ_FILE_READING;
    }
    // The data session copies the request: this stack may go once submitted.
    ReadOverlappedExtentRequest request{};
    request.pUserContext = fr;
    request.ObjectKeyExtent.ObjectExtent = {fr->offset, fr->len};
    request.RequestedData = {fr->len, fr->buf};
    request.fCompletionCallback = pread_completion_cb;
    int rc = osCltData_ReadOverlappedExtentAsyncSubmit(&f->data_session, &request);
    if (rc != 0) {
        note_data_failure(f, rc);
        return redadediz_err("osCltData_ReadOverlappedExtentAsyncSubmit", f->log_tag, f->file.name, rc, fr->err);
    }
    return 0;
}

int pwrite_job(void *arg)
{
    auto *j = static_cast<file_job *>(arg);
    redadediz_file *f = j->file;
    if (int r = ensure_open(f, j->err))
        return r;
    if (f->state != REDADEDIZ_FILE_WRITING) {
        if (int r = seek_to_write(f, f->size, f->truncate_pending != 0, j->err))
            return r;
    }
    BufferType buffer{j->len, const_cast<void *>(j->buf)};
    int rc = osCltData_WriteBytes(&f->data_session, &buffer);
    if (rc != 0)
        return data_call_failed(f, "osCltData_WriteBytes", rc, j->err);
    f->truncate_pending = 0;
    f->needs_flush = 1;
    f->size += j->len;
    return static_cast<int>(j->len);
}

int trunc_job(void *arg)
{
    auto *j = static_cast<file_job *>(arg);
    redadediz_file *f = j->file;
    if (int r = ensure_open(f, j->err))
        return r;
    if (int r = seek_to_write(f, j->size, true, j->err))
        return r;
    f->truncate_pending = 1;
    f->size = j->size;
    if (f->synced_size > j->size)
        f->synced_size = j->size;
    return 0;
}

int sync_job(void *arg)
{
    auto *j = static_cast<file_job *>(arg);
    redadediz_file *f = j->file;
    // A file opened with O_TRUNC and never written still has to reach the
    // server cut: the truncating seek that a write would have made.
    if (f->truncate_pending) {
        if (int r = ensure_open(f, j->err))
            return r;
        if (f->state != REDADEDIZ_FILE_WRITING) {
            if (int r = seek_to_write(f, f->size, true, j->err))
                return r;
        }
    }
    int r = sync_file(f, j->err);
    if (r == 0)
        f->truncate_pending = 0;
    return r;
}

int close_job(void *arg)
{
    auto *j = static_cast<file_job *>(arg);
    return close_file(j->file, j->reason, j->err);
}

int forced_close_job(void *arg)
{
    auto *j = static_cast<file_job *>(arg);
    redadediz_file *f = j->file;
    if (f->needs_flush)
        f->sync_error = sync_file(f, &f->sync_error_detail);
    close_file(f, j->reason, nullptr);
    return 0;
}

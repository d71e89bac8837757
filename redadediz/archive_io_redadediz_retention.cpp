// Immutability and retention of RedadEdiz volumes: stamping an object with
// its lock date through the command session, pushing the date forward on
// every used volume of an archive, and closing the writing data sessions of
// an archive's volumes so that nothing holds them for writing.
#include "archive_io_redadediz_retention.h"

#include <stdio.h>

#include "archive_io_redadediz_archive.h"
#include "archive_io_redadediz_dir.h"
#include "archive_io_redadediz_file_jobs.h"
#include "archive_io_redadediz_loop.h"
#include "error_record.h"
#include "mangling.h"

namespace {

// Walks an archive's used volumes for two jobs. The retention pass fills one context and hands it
// to a callback per volume: a volume with an open file is stamped through that file, one without
// goes to a worker job that replaces the object's tag under the session lock. The unlock pass
// takes each open file's own write lock and force-closes the data session if the file is marked
// write-locked. Retention carries on past a failed volume and returns the first error at the end,
// while unlock stops at the first failure.
struct retention_context {
    redadediz_session *session;
    const char *base;  // path of volume 0
    char tag[16];      // "io#<archive id>"
    uint32_t state;    // of the archive
    int32_t period;    // seconds
    int32_t first_error;
    ar_error *err;
    vrx_job_pool *pool;
    uint32_t last_index;  // of the used-volume set
};

redadediz_file *volume_file(ar_used_volume *v)
{
    if (!v->file)
        return nullptr;
    // Only RedadEdiz files share the session's volumes.
    VRX_BUG_ON(!is_redadediz_file(v->file));
    return to_redadediz_file(v->file);
}

// A volume without open file: stamped through the command session.
int stamp_closed_volume(retention_context *c, uint32_t index)
{
    redadediz_session *s = c->session;
    // The session lock covers the whole worker job, because the job uses and may reopen the shared
    // command session. If the wait for it fails, the lock is not held and nothing has been
    // allocated yet.
    if (int rc = vrx_co_mutex_lock_cancelable(&s->lock))
        return redadediz_wait_result(rc);
    char *path = vol_add_index(c->base, index);
    // Taken after the lock wait, so time spent waiting does not shorten the period. At
    // 1700000000999 ms with a period of 86400 the date is 1700000000 + 86400 = 1700086400.
    uint64_t until = get_real_time_ms() / 1000 + static_cast<uint64_t>(c->period);
    make_immutable_frame m{s, c->tag, path, until, c->err, false};
    int rc = vrx_co_filejob_cancelable(c->pool, make_immutable_job, &m);
    // The frame m points at path, so it is freed only after the wait for the job has returned.
    vrx_free(path);
    vrx_co_mutex_unlock(&s->lock);
    return redadediz_wait_result(rc);
}

int update_retention_cb(ar_used_volume *v, void *arg)
{
    auto *c = static_cast<retention_context *>(arg);
    // The last volume may still grow, unless the archive is read only.
    if (v->index == c->last_index && c->state != AR_MODE_READONLY)
        return 0;
    redadediz_file *f = volume_file(v);
    int rc = f ? redadediz_file_sync_immutable(&f->file, c->err) : stamp_closed_volume(c, v->index);
    if (rc == 0) {
        vrx_log(7, "%s: updated retention for volume %u", c->tag, v->index);
        return 0;
    }
    vrx_log(0, "%s: failed to update retention for volume %u: vrx_err=%d %s", c->tag, v->index, rc,
            vrx_strerror(-rc));
    // Later failures are logged but do not replace the first code, which becomes the result of the
    // whole pass.
    if (c->first_error == 0)
        c->first_error = rc;
    return 0;  // the other volumes are still stamped
}

// Relies on the tree being ordered by index, so the last node visited has the highest one. An
// empty tree gives 0.
uint32_t last_used_index(ar_io *io)
{
    const rb_root *used = ar_io_get_used_volumes(io);
    uint32_t last = 0;
    for (rb_node *n = rb_first(used); n; n = rb_next(n))
        last = rb_entry(n, ar_used_volume, node)->index;
    return last;
}

}  // namespace

int make_immutable_job(void *arg)
{
    auto *m = static_cast<make_immutable_frame *>(arg);
    m->stamped = false;
    KeyType store, key{};
    if (int r = init_store_key(m->session, &store))
        return r;
    if (int r = mangle_path(m->tag, &key, m->path, false))
        return r;
    TagListType tags{};
    // For until = 1700000000 the text is "Immutable 1700000000", 20 characters, and StringSize
    // becomes 20. Truncated output is refused, since a cut number would be a different date.
    int n = snprintf(tags.String, sizeof tags.String, "Immutable %llu", static_cast<unsigned long long>(m->until));
    if (n < 0 || static_cast<size_t>(n) >= sizeof tags.String)
        return -VRX_EINVAL;
    tags.StringSize = static_cast<uint32_t>(n);
    BufferType meta{};
    int rc = 0;
    // A non-zero r means no command session could be opened; the operation's own status arrives in
    // rc. The lambda reads the handle through the session, so a retry after a reopen uses the new
    // one.
    if (int r = run_command(m->session, m->err, &rc, [&] {
            return osCltCmd_ModifyObjectMeta(&m->session->cmd_session, &store, &key, &tags, &meta);
        }))
        return r;
    if (rc == OSCLT_ERR_OPERATION_NOT_SUPPORTED) {
        vrx_log(0, "%s: %s(\"%s\"): error %d (%s)", m->tag, "osCltCmd_ModifyObjectMeta", m->path, rc,
                osClt_ErrorNumToString(rc));
        return 0;
    }
    int mapped = redadediz_err("osCltCmd_ModifyObjectMeta", m->tag, m->path, rc, m->err);
    m->stamped = mapped == 0;
    return mapped;
}

int redadediz_update_retention(archive *a, ar_error *err)
{
    if (!archive_calls_present("the retention of an archive's volumes is not updated"))
        return error_record_fill(err, AR_ENOTSUP, AR_ERROR_KIND_BACKEND, "update_retention", nullptr, "%s",
                                 "the archive library does not show the archive's volumes");
    on_owner_loop home;
    ar_io *io = archive_get_io(a);
    ar_io_dir *dir = ar_io_get_dir(io);
    VRX_BUG_ON(!is_redadediz_dir(dir));
    int32_t period = to_redadediz_dir(dir)->immutability_seconds;
    // No period means no stamping, and the return comes before base is allocated.
    if (period <= 0)
        return 0;
    char *base = get_path_at(dir->path, ar_io_get_name(io));
    retention_context c{};
    c.session = dir_session(dir);
    c.base = base;
    snprintf(c.tag, sizeof c.tag, "io#%u", archive_get_id(a));
    c.state = archive_get_state(a);
    c.period = period;
    c.err = err;
    c.pool = dir->owner->pool;
    c.last_index = last_used_index(io);
    int rc = ar_enum_used_volumes(a, update_retention_cb, &c);
    vrx_free(base);
    // The callback returns 0 even for a failed volume, so a non-zero rc here does not come from
    // stamping.
    if (rc != 0)
        return rc;
    return c.first_error ? ar_vrx_error(c.first_error) : 0;
}

int redadediz_unlock_volumes(archive *a)
{
    if (!archive_calls_present("the write sessions of an archive's volumes are not closed"))
        return -VRX_ENOTSUP;
    on_owner_loop home;
    const rb_root *used = ar_io_get_used_volumes(archive_get_io(a));
    for (rb_node *n = rb_first(used); n; n = rb_next(n)) {
        redadediz_file *f = volume_file(rb_entry(n, ar_used_volume, node));
        if (!f)
            continue;
        if (int rc = vrx_co_write_lock_cancelable(&f->rwlock))
            return redadediz_wait_result(rc);
        int rc = 0;
        // Read under the file's write lock, which is released before the result is looked at, so a
        // failed close does not leave it held.
        if (f->write_locked) {
            file_job j{f, nullptr, "write-locked", nullptr, 0, 0};
            rc = vrx_co_filejob_cancelable(f->file.owner->pool, forced_close_job, &j);
        }
        vrx_co_write_unlock(&f->rwlock);
        if (rc)
            return redadediz_wait_result(rc);
    }
    return 0;
}

// Page copy by server-side clone.  Each destination volume keeps its open
// parents most recently used first; a run of copies ends with the parents
// closed, which also sends the clone requests still cached.
#include "archive_io_redadediz_pagecopy.h"

#include <string.h>

#include "archive_io_redadediz_archive.h"
#include "archive_io_redadediz_dir.h"
#include "archive_io_redadediz_file_jobs.h"
#include "archive_io_redadediz_loop.h"
#include "mangling.h"
#include "mod_data/DataClones.h"

namespace {

// One cached parent extent: each clone request leaves with the next clone
// call, or when its parent is closed.
constexpr uint32_t kCachedParentExtents = 1;

redadediz_file *open_volume_file(ar_used_volume *v)
{
    if (!v->file)
        return nullptr;
    VRX_BUG_ON(!is_redadediz_file(v->file));
    return to_redadediz_file(v->file);
}

char *archive_base(ar_io *io)
{
    return get_path_at(ar_io_get_dir(io)->path, ar_io_get_name(io));
}

int volume_key(redadediz_file *f, const char *base, uint32_t index, KeyType *key)
{
    char *path = vol_add_index(base, index);
    *key = KeyType{};
    int rc = mangle_path(f->log_tag, key, path, false);
    vrx_free(path);
    return rc;
}

// The clone requests a failed close did not deliver: the destination's size
// counts bytes the server may not hold, so its data session closes and the
// next use reopens with the size check.
int lost_clones(redadediz_file *f, int rc)
{
    if (f->state != REDADEDIZ_FILE_CLOSED) {
        file_job j{f, nullptr, "clone failed", nullptr, 0, 0};
        close_job(&j);
    }
    return rc;
}

// Closes the least recently used parent: 0 or the mapped failure of the
// close (whose cached clone requests went out first).
int close_one_parent(redadediz_file *f, const char *base)
{
    VRX_BUG_ON(f->parent_count == 0);
    uint32_t index = f->parents[--f->parent_count];
    KeyType key;
    // The key was encoded when the parent was opened.
    VRX_BUG_ON(volume_key(f, base, index, &key) != 0);
    int rc = osCltData_CloseParent(&f->data_session, &key);
    int mapped = 0;
    if (rc != 0) {
        note_data_failure(f, rc);
        mapped = redadediz_err("osCltData_CloseParent", f->log_tag, f->file.name, rc, nullptr);
    }
    vrx_log(2, "%s: closed parent object \"%.*s\" for file \"%s\"", f->log_tag, static_cast<int>(key.StringSize),
            key.String, f->file.name);
    return mapped;
}

// Moves the parent at position i to the front.
void make_most_recent(redadediz_file *f, uint32_t i)
{
    uint32_t index = f->parents[i];
    memmove(&f->parents[1], &f->parents[0], i * sizeof f->parents[0]);
    f->parents[0] = index;
}

int open_parent(redadediz_file *f, const copy_pages_frame *c, KeyType *key)
{
    for (uint32_t i = 0; i < f->parent_count; i++) {
        if (f->parents[i] == c->src_index) {
            make_most_recent(f, i);
            return volume_key(f, c->base, c->src_index, key);
        }
    }
    if (int r = volume_key(f, c->base, c->src_index, key))
        return r;
    if (f->parent_count >= REDADEDIZ_MAX_PARENTS) {
        if (int r = close_one_parent(f, c->base))
            return lost_clones(f, r);
    }
    ObjectType object{};
    int rc = osCltData_OpenParent(&f->data_session, key, &object);
    if (rc == OSCLT_ERR_MAXIMUM_OPEN_PARENTS && f->parent_count != 0) {
        if (int r = close_one_parent(f, c->base))
            return lost_clones(f, r);
        object = ObjectType{};
        rc = osCltData_OpenParent(&f->data_session, key, &object);
    }
    if (rc != 0) {
        note_data_failure(f, rc);
        char *path = vol_add_index(c->base, c->src_index);
        int mapped = redadediz_err("osCltData_OpenParent", f->log_tag, path, rc, c->err);
        vrx_free(path);
        return mapped;
    }
    vrx_log(2, "%s: opened parent object \"%.*s\" for file \"%s\"", f->log_tag, static_cast<int>(key->StringSize),
            key->String, f->file.name);
    if (__vrx_log_level > 3)
        trace_object_properties(f->log_tag, &object);
    memmove(&f->parents[1], &f->parents[0], f->parent_count * sizeof f->parents[0]);
    f->parents[0] = c->src_index;
    f->parent_count++;
    return 0;
}

// Takes the file's write lock and runs a job on it.
template <typename Body>
int with_write_lock(redadediz_file *f, Body body)
{
    if (int rc = vrx_co_write_lock_cancelable(&f->rwlock))
        return redadediz_wait_result(rc);
    int rc = body();
    vrx_co_write_unlock(&f->rwlock);
    return rc;
}

int run_job(redadediz_file *f, int (*job)(void *), void *frame)
{
    return redadediz_wait_result(vrx_co_filejob_cancelable(f->file.owner->pool, job, frame));
}

int copy_within(redadediz_file *f, uint64_t dst_off, uint64_t src_off, uint32_t len, ar_error *err)
{
    if (len == 0)
        return 0;
    void *buf = vrx_malloc(len);
    int rc = f->file.pread(&f->file, buf, len, src_off, err);
    if (rc > 0)
        rc = f->file.pwrite(&f->file, 0, buf, static_cast<uint32_t>(rc), dst_off, err);
    vrx_free(buf);
    return rc;
}

}  // namespace

int copy_pages_job(void *arg)
{
    auto *c = static_cast<copy_pages_frame *>(arg);
    redadediz_file *f = c->file;
    if (int r = ensure_open(f, c->err))
        return r;
    KeyType key;
    if (int r = open_parent(f, c, &key))
        return r;
    if (f->state != REDADEDIZ_FILE_CLONING) {
        int rc = osCltData_SeekToCloneExtents(&f->data_session, f->size, f->truncate_pending != 0,
                                              kCachedParentExtents);
        if (rc != 0)
            return data_call_failed(f, "osCltData_SeekToCloneExtents", rc, c->err);
        f->write_locked = 1;
    }
    ObjectKeyExtent extent{};
    extent.ObjectKey = key;
    extent.ObjectExtent = {c->src_off, c->len};
    uint64_t cloned = 0;
    ObjectKeyExtent bad{};
    int rc = osCltData_CloneExtent(&f->data_session, &extent, &cloned, &bad);
    if (rc != 0) {
        // The call also sent the request cached by the previous copy, which
        // may be what failed.
        return lost_clones(f, data_call_failed(f, "osCltData_CloneExtent", rc, c->err));
    }
    f->state = REDADEDIZ_FILE_CLONING;
    f->truncate_pending = 0;
    f->needs_flush = 1;
    f->size += c->len;
    return static_cast<int>(c->len);
}

int close_parents_job(void *arg)
{
    auto *c = static_cast<close_parents_frame *>(arg);
    redadediz_file *f = c->file;
    int first = 0;
    while (f->parent_count != 0) {
        int rc = close_one_parent(f, c->base);
        if (first == 0)
            first = rc;
    }
    return first ? lost_clones(f, first) : 0;
}

int redadediz_copy_pages_cb(ar_io *io, ar_used_volume *dst, uint64_t dst_off, ar_used_volume *src, uint64_t src_off,
                            uint32_t len, ar_error *err)
{
    on_owner_loop home;
    VRX_BUG_ON(!dst->file || !is_writable_redadediz_file(dst->file));
    redadediz_file *f = to_redadediz_file(dst->file);
    if (dst == src)
        return copy_within(f, dst_off, src_off, len, err);
    if (redadediz_file *s = open_volume_file(src)) {
        // The source object must not be held by a writing data session.
        int rc = with_write_lock(s, [&] {
            if (!s->write_locked)
                return 0;
            file_job j{s, nullptr, "write-locked", nullptr, 0, 0};
            return run_job(s, forced_close_job, &j);
        });
        if (rc)
            return rc;
    }
    return with_write_lock(f, [&] {
        if (f->lost_error)
            return report_loss(f, "copy pages", err);
        if (dst_off != f->size)
            return refuse_offset(f, "copy pages", dst_off, err);
        if (f->sync_error)
            return report_sync_error(f, err);
        if (len == 0)
            return 0;
        char *base = archive_base(io);
        copy_pages_frame c{f, base, src->index, src_off, len, err};
        int rc = run_job(f, copy_pages_job, &c);
        update_timer(f);
        vrx_free(base);
        return rc;
    });
}

int redadediz_copy_pages_completed_cb(ar_io *io)
{
    on_owner_loop home;
    char *base = archive_base(io);
    int rc = 0;
    const rb_root *used = ar_io_get_used_volumes(io);
    for (rb_node *n = rb_first(used); n && rc == 0; n = rb_next(n)) {
        redadediz_file *f = open_volume_file(rb_entry(n, ar_used_volume, node));
        if (!f)
            continue;
        rc = with_write_lock(f, [&] {
            if (f->parent_count == 0)
                return 0;
            close_parents_frame c{f, base};
            return run_job(f, close_parents_job, &c);
        });
    }
    vrx_free(base);
    return rc;
}

// Exported entry points of the RedadEdiz backend.
#include "archive_io_redadediz.h"

#include "ar_archive.h"
#include "archive_io_redadediz_archive.h"
#include "archive_io_redadediz_dir.h"
#include "archive_io_redadediz_pagecopy.h"
#include "archive_io_redadediz_retention.h"

namespace {

// Tests the texts for null only, so an empty string passes. Numeric fields such as immutability_s
// are not looked at.
bool complete(const ar_io_redadediz_options *o)
{
    return o && o->host && o->user && o->password && o->store && o->product_version && o->session_log_id &&
           o->log_file;
}

}  // namespace

extern "C" {

int ar_io_open_redadediz_dir(const ar_io_redadediz_options *opts, const char *path, ar_io_dir **out)
{
    // Must come before opts is read below; it covers a null record too. On this return *out is
    // left untouched.
    if (!complete(opts)) {
        vrx_log(0, "io: incomplete RedadEdiz options");
        return -VRX_EINVAL;
    }
    // Nothing reaches the server here: lengths are checked at the first
    // session open.
    redadediz_session *s = redadediz_session_new(opts);
    *out = redadediz_dir_alloc(s, "/", path && *path ? path : ".", static_cast<int>(opts->immutability_s));
    return 0;
}

void ar_io_redadediz_enable_page_copy(archive *archive)
{
    // Asked first because the calls below are weak references: one that the loaded library lacks
    // has a null address, and calling it would crash. Without the hooks, copying goes on by
    // reading and writing.
    if (!archive_calls_present("pages are copied by reading and writing them, not by server-side clone"))
        return;
    ar_io_set_copy_pages_hooks(archive_get_io(archive), redadediz_copy_pages_cb, redadediz_copy_pages_completed_cb);
}

void ar_io_redadediz_set_immutability(ar_io_dir *dir, int seconds)
{
    // The cast below is valid only for this backend's own directories, so another kind is stopped
    // here before its memory is written as if it were one.
    VRX_BUG_ON(!is_redadediz_dir(dir));
    to_redadediz_dir(dir)->immutability_seconds = seconds;
}

int ar_io_redadediz_update_retention(archive *archive, ar_error *err)
{
    return redadediz_update_retention(archive, err);
}

int ar_io_redadediz_unlock_volumes(archive *archive)
{
    return redadediz_unlock_volumes(archive);
}

}  // extern "C"

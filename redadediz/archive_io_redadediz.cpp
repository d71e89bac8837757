// Entry points of the RedadEdiz backend.  The directory and file objects
// over Lodestar objects are not built yet: opening checks the record and
// then reports the operation as not supported.
#include "archive_io_redadediz.h"

namespace {

bool complete(const ar_io_redadediz_options *o)
{
    return o && o->host && o->user && o->password && o->store && o->product_version && o->session_log_id &&
           o->log_file;
}

}  // namespace

extern "C" {

int ar_io_open_redadediz_dir(const ar_io_redadediz_options *opts, const char *path, ar_io_dir **out)
{
    (void)path;
    if (!complete(opts)) {
        vrx_log(0, "io: incomplete RedadEdiz options");
        return -VRX_EINVAL;
    }
    if (out)
        *out = nullptr;
    vrx_log(0, "io: RedadEdiz storage is not supported by this build");
    return -VRX_ENOTSUP;
}

// No RedadEdiz directory can be opened yet, so no archive can copy pages
// through the store: nothing to install.
void ar_io_redadediz_enable_page_copy(archive *archive)
{
    (void)archive;
}

// Only RedadEdiz directories may be given; none exists yet.
void ar_io_redadediz_set_immutability(ar_io_dir *dir, int seconds)
{
    (void)dir;
    (void)seconds;
    VRX_BUG();
}

int ar_io_redadediz_update_retention(archive *archive, ar_error *err)
{
    (void)archive;
    return ar_error_set(err, -VRX_ENOTSUP, AR_ERROR_KIND_BACKEND, "update_retention", "", "%s",
                        "RedadEdiz storage is not supported by this build");
}

int ar_io_redadediz_unlock_volumes(archive *archive)
{
    (void)archive;
    return -VRX_ENOTSUP;
}

}  // extern "C"

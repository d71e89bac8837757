// Files over Lodestar data sessions are not built yet: opening one is
// refused with a clear error, before any server contact.
#include "archive_io_redadediz_file.h"

#include "archive_io_redadediz_dir.h"

int redadediz_dir_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    (void)flags;
    (void)out;
    char *path = get_path_at(d->path, name);
    vrx_log(0, "io: opening files on a RedadEdiz store is not supported by this build (\"%s\")", path);
    int rc = ar_error_set(err, -VRX_ENOTSUP, AR_ERROR_KIND_BACKEND, "open_file", path, "%s",
                          "opening files on a RedadEdiz store is not supported by this build");
    vrx_free(path);
    return rc;
}

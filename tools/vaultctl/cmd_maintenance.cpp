// Archive maintenance commands that work on the open archive as a whole.
#include <fcntl.h>

#include <cstring>
#include <string>

#include "../../redadediz/archive_io_redadediz.h"
#include "archive_io_utils.h"
#include "created_file.h"
#include "cmd_handlers.h"
#include "output_file.h"
#include "progress.h"

#pragma weak ar_io_redadediz_update_retention

int cmd_sleep(archive_cmd *cmd)
{
    // An interrupt ends the wait early; the next command sees the cancel.
    (void)vrx_co_io_wait_cancelable(static_cast<uint32_t>(cmd->length * 1000));
    return 0;
}

int cmd_set(archive_cmd *cmd)
{
    for (int i = 0; i < AR_META_COUNT; i++)
        if (cmd->meta[i])
            if (int rc = archive_set_meta(main_archive, i, cmd->meta[i]))
                return rc;
    return 0;
}

int cmd_commit(archive_cmd *)
{
    return archive_commit(main_archive);
}

int cmd_add_password(archive_cmd *cmd)
{
    // "user:password", or the whole text as the password of the empty user;
    // a second colon belongs to the password.
    const char *text = cmd->name ? cmd->name : "";
    const char *colon = std::strchr(text, ':');
    char *user = vrx_strndup(text, colon ? static_cast<size_t>(colon - text) : 0);
    const char *password = colon ? colon + 1 : text;
    int rc = archive_encr_set_passwd(main_archive, user, password);
    vrx_free(user);
    if (rc)
        vrx_log(0, "vaultctl: failed to set password (err %d)", rc);
    return rc;
}

namespace {

void log_open_failure(const char *path, int rc, const ar_error &error)
{
    if (error.code)
        vrx_log(0, "copy: failed to open destination file '%s': vrx_err=%d (%s err %d %s)", path, rc,
                error.origin ? error.origin : "", error.code, error.text ? error.text : "");
    else
        vrx_log(0, "copy: failed to open destination file '%s': vrx_err=%d", path, rc);
}

}  // namespace

int cmd_copy(archive_cmd *cmd)
{
    const char *path = cmd->dst;
    // The copy truncates and writes by position: a FIFO, socket or device
    // is refused as its open would fail, the reason beside.
    const output_gate::verdict dest = check_output(path, output_gate::kind::positioned);
    if (int rc = refused(dest, "the destination file", [&](int e) {
            vrx_log(0, "copy: failed to open destination file '%s': vrx_err=%d (%s)", path, -vrx_errno_to_err(e),
                    dest.why().c_str());
        }))
        return rc;
    copy_destination dst;
    ar_error error{};
    if (int rc = dst.open(dest, &error)) {
        log_open_failure(path, rc, error);
        ar_error_fini(&error);
        return ar_vrx_error(rc);
    }
    ar_io_file *file = dst.file();
    ar_file_copy_opts opts{16u << 20, setup_progress()};
    int copy_rc;
    {
        on_worker_thread worker;
        copy_rc = archive_file_copy(main_archive, file, &opts, &error);
        if (!copy_rc && (copy_rc = dst.finish(&error)) < 0)
            copy_rc = ar_vrx_error(copy_rc);
    }
    if (copy_rc) {
        if (error.code)
            vrx_log(0, "copy: failed to copy archive '%s' into '%s' (%s err %d %s)", archive_get_name(main_archive),
                    path, error.origin ? error.origin : "", error.code, error.text ? error.text : "");
        else
            vrx_log(0, "copy: failed to copy archive '%s' into '%s'", archive_get_name(main_archive), path);
        dst.discard();
    }
    ar_error_fini(&error);
    ar_error close_error{};
    int close_rc = file->close(file, &close_error);
    if (close_rc) {
        if (close_error.code)
            vrx_log(0, "copy: failed to close output file '%s' (%s err %d %s)", path,
                    close_error.origin ? close_error.origin : "", close_error.code,
                    close_error.text ? close_error.text : "");
        else
            vrx_log(0, "copy: failed to close output file '%s'", path);
        close_rc = ar_vrx_error(close_rc);
    }
    ar_error_fini(&close_error);
    return copy_rc ? copy_rc : close_rc;
}

int cmd_update_object_lock(archive_cmd *cmd)
{
    // A RedadEdiz store applies its own immutability period; days are the
    // other storages' retention.
    if (is_redadediz_dir(&main_storage_options)) {
        if (!ar_io_redadediz_update_retention)
            return AR_ENOTSUP;
        return ar_io_redadediz_update_retention(main_archive, nullptr);
    }
    return archive_update_object_retention(main_archive, setup_progress(), static_cast<uint32_t>(cmd->length));
}

int cmd_pcache_add(archive_cmd *cmd)
{
    constexpr uint32_t page = 4096;
    if (cmd->offset == ~0ull)
        usage("--pcache-add requires --offset value");
    if (cmd->offset % page)
        usage("--offset must be aligned to page size (%u)", page);
    if (cmd->length % page)
        usage("--length must be aligned to page size (%u)", page);
    int rc = archive_pcache_add_range(main_archive, cmd->offset, cmd->length);
    if (rc < 0)
        return rc;  // the call's failure, not pages added
    return rc ? 0 : 5013;
}

int cmd_compact(archive_cmd *)
{
    int rc;
    {
        on_worker_thread worker;
        rc = archive_compact(main_archive);
    }
    return rc == AR_ENOCOMPACT ? 0 : rc;  // nothing to compact is no failure
}

int cmd_punch_holes(archive_cmd *)
{
    return archive_punch_holes(main_archive);
}

int cmd_resparse(archive_cmd *)
{
    return archive_resparse(main_archive);
}

int cmd_upgrade(archive_cmd *)
{
    // The allow-upgrade switch was set when the option was parsed.
    return archive_format_upgrade(main_archive);
}

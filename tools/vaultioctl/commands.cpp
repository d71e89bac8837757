// vaultioctl's commands: the current directory, cd and the simple commands
// that change a storage (mv, rm, mkdir, rmdir, trunc).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "error_record.h"
#include "output_gate.h"
#include "vaultioctl.h"

namespace {

// Longest local path accepted, terminator included; getcwd() fails with ERANGE beyond it and
// get_cur_dir() then keeps the old io.cwd.
constexpr size_t cwd_buffer_size = 4096;

// Derives io.prompt from io.cwd and the source's kind, so it must run after either changes.
// Without a current directory the prompt stays NULL.
void rebuild_prompt()
{
    vrx_free(io.prompt);
    io.prompt = nullptr;
    if (!io.cwd)
        return;
    if (kind_of(&io.source) == storage_kind::cirro) {
        io.prompt = vrx_asprintf("%s%s%s", "cirro://", io.source.cirro_host, io.cwd);
        return;
    }
    // Only the last component is shown: "/srv/data" gives "data". For "/" nothing follows the
    // slash, so the whole path is used.
    const char *slash = std::strrchr(io.cwd, '/');
    io.prompt = vrx_strdup(slash && slash[1] ? slash + 1 : io.cwd);
}

// Clearing the pointer matters as much as the release: open_cur_dir() keeps using any handle that
// is not NULL.
void drop_cur_dir()
{
    ar_io_dir_put(io.cur_dir);
    io.cur_dir = nullptr;
}

// Logs the text with the code and its runtime text, and the error record.
int failed(const ar_error *err, const char *what, int code)
{
    // Codes are negative here while vrx_strerror() is given the positive value, hence the sign
    // change.
    log_failure(err, "vaultioctl: %s failed: %d %s", what, code, vrx_strerror(-code));
    return code;
}

int missing_arguments(io_command command)
{
    print_command_help(command);
    return -VRX_EINVAL;
}

// The cloud gateway's namespace is one level deep: cd moves between the
// root and its directories only.
int cd_gateway(const char *path)
{
    // The search skips the first character, so "/logs" passes while "/logs/old" and "logs/" are
    // refused. An empty path is not skipped into, which would read past its terminator.
    if (std::strchr(path + (path[0] ? 1 : 0), '/')) {
        vrx_log(0, "vaultioctl: Skyhaven doesn't support nested directories");
        return -VRX_EINVAL;
    }
    // An absolute path works from any directory. The gateway is not asked whether it exists; a bad
    // name shows up when a later command opens it.
    if (path[0] == '/') {
        set_text(&io.cwd, path);
        return 0;
    }
    const bool at_root = !std::strcmp(io.cwd, "/");
    if (!std::strcmp(path, "..")) {
        if (at_root) {
            vrx_log(0, "vaultioctl: Can't go up from root");
            return -VRX_EINVAL;
        }
        set_text(&io.cwd, "/");
        return 0;
    }
    // A relative name below a directory would make a second level, so it is accepted at the root
    // only.
    if (!at_root) {
        vrx_log(0, "vaultioctl: Skyhaven doesn't support nested directories");
        return -VRX_EINVAL;
    }
    char *next = vrx_asprintf("/%s", path);
    vrx_free(io.cwd);
    io.cwd = next;
    return 0;
}

int cmd_cd()
{
    // The handle belongs to the directory being left. It goes even when cd then fails; the next
    // command that needs one reopens it from io.cwd.
    drop_cur_dir();
    if (!io.path)
        return missing_arguments(CMD_CD);
    int rc = 0;
    switch (kind_of(&io.source)) {
    case storage_kind::cirro: rc = cd_gateway(io.path); break;
    case storage_kind::local:
        if (chdir(io.path) != 0) {
            rc = -vrx_errno_to_err(errno);
            // The prompt shows no error of its own: say why nothing changed.
            vrx_log(0, "vaultioctl: Can't change directory to '%s': %d %s", io.path, rc, vrx_strerror(-rc));
        } else {
            // The path is read back from the system rather than joined from io.path, so "..",
            // links and relative names come out resolved.
            get_cur_dir();
        }
        break;
    default:
        vrx_log(0, "vaultioctl: \"cd\" is not supported");
        rc = -VRX_ENOTSUP;
        break;
    }
    // The gateway branch changes io.cwd alone, so the prompt has to follow here.
    rebuild_prompt();
    return rc;
}

// Relies on run_cmd() having opened io.cur_dir, which the path is resolved against.
int cmd_trunc(ar_error *err)
{
    if (!io.path || !io.size_text)
        return missing_arguments(CMD_TRUNC);
    // A size that does not parse (a negative one, say) must not cut the file.
    const int64_t size = parse_diskspace(io.size_text, nullptr);
    if (size < 0) {
        vrx_log(0, "vaultioctl: Invalid size '%s'", io.size_text);
        return -VRX_EINVAL;
    }
    ar_io_file *file = nullptr;
    int rc = io.cur_dir->open_file(io.cur_dir, io.path, 2, &file, err);
    if (rc < 0) {
        log_failure(err, "vaultioctl: Failed to open '%s': %d %s", io.path, rc, vrx_strerror(-rc));
        return rc;
    }
    // A storage whose files cannot be truncated leaves the trunc pointer NULL; that takes the same
    // failure path, so the file is still closed.
    rc = file->trunc ? file->trunc(file, static_cast<uint64_t>(size), err) : -VRX_ENOTSUP;
    if (rc < 0) {
        failed(err, "trunc()", rc);
        // The close gets no error record and its result is dropped, so the truncation's failure is
        // what the caller sees.
        file->close(file, nullptr);
        return rc;
    }
    // A failing close fails the command, even though the truncation itself succeeded.
    return file->close(file, err);
}

int simple_command(ar_error *err)
{
    ar_io_dir *d = io.cur_dir;
    switch (io.command) {
    case CMD_MV:
        if (!io.path || !io.dst_path)
            return missing_arguments(CMD_MV);
        // The rename replaces what is at the new name: a FIFO, socket or
        // device node there would be lost, so only a file or link goes.
        if (kind_of(&io.source) == storage_kind::local)
            if (struct stat st; lstat(io.dst_path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
                                !S_ISDIR(st.st_mode)) {
                // No library call has failed here, so the record is filled by hand for failed() to
                // log the reason with the code.
                error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_SYS, "rename", io.dst_path,
                                  "'%s' is %s: not replaced", io.dst_path, output_gate::type_name(st.st_mode));
                return failed(err, "rename_file()", -VRX_EINVAL);
            }
        if (int rc = d->rename_file(d, io.path, io.dst_path, err); rc < 0)
            return failed(err, "rename_file()", rc);
        return 0;
    case CMD_RM:
        if (!io.path)
            return missing_arguments(CMD_RM);
        if (int rc = d->unlink_file(d, io.path, err); rc < 0)
            return failed(err, "unlink_file()", rc);
        // Optional second step of a removal: where the storage has it, rm succeeds only once the
        // commit does too.
        if (d->unlink_commit) {
            if (int rc = d->unlink_commit(d, err); rc < 0)
                return failed(err, "unlink_commit()", rc);
        }
        return 0;
    case CMD_MKDIR:
        if (!io.path)
            return missing_arguments(CMD_MKDIR);
        if (int rc = d->mkdir(d, io.path, err); rc < 0)
            return failed(err, "mkdir()", rc);
        return 0;
    case CMD_RMDIR:
        if (!io.path)
            return missing_arguments(CMD_RMDIR);
        if (int rc = d->rmdir(d, io.path, io.recursive, err); rc < 0)
            return failed(err, "rmdir()", rc);
        return 0;
    case CMD_TRUNC: return cmd_trunc(err);
    default: return 0;
    }
}

}  // namespace

void log_failure(const ar_error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = vrx_vasprintf(fmt, ap);
    va_end(ap);
    // A record with code 0 holds no error, so only the formatted text is logged.
    if (err && err->code)
        vrx_log(0, "%s (%s err %d %s)", text, err->origin ? err->origin : "", err->code, err->text ? err->text : "");
    else
        vrx_log(0, "%s", text);
    vrx_free(text);
}

// Sets io.cwd from the process's own directory, or to the root for other storages. If the local
// lookup fails, the old value stays and the prompt is rebuilt from it.
void get_cur_dir()
{
    if (kind_of(&io.source) == storage_kind::local) {
        char buffer[cwd_buffer_size];
        if (getcwd(buffer, sizeof buffer)) {
            set_text(&io.cwd, buffer);
        } else if (errno == ERANGE) {
            vrx_log(0, "vaultioctl: Too long current directory path");
        } else {
            vrx_log(0, "vaultioctl: Error getting current directory path: %d", errno);
        }
    } else {
        set_text(&io.cwd, "/");
    }
    rebuild_prompt();
}

void free_cur_dir_state()
{
    drop_cur_dir();
    set_text(&io.cwd, nullptr);
    set_text(&io.prompt, nullptr);
}

// Opens the directory on first need and keeps it in io.cur_dir, so successive commands share one
// handle until drop_cur_dir().
int open_cur_dir(ar_error *err)
{
    if (io.cur_dir)
        return 0;
    if (!io.cwd) {
        vrx_log(0, "vaultioctl: Current directory is unknown");
        return -VRX_ENOTFOUND;
    }
    return archive_dir_open(io.cwd, &io.source, &io.cur_dir, err);
}

// Runs io.command with an error record that lives for this one call; handlers must log what they
// need from it before returning.
int run_cmd()
{
    ar_error err{};
    int rc = 0;
    switch (io.command) {
    case CMD_NONE:
    case CMD_EXIT:
    case CMD_HELP: break;
    // cd does without the directory handle, so a current directory that cannot be opened can still
    // be left.
    case CMD_CD: rc = cmd_cd(); break;
    case CMD_GET:
    // Copies open their files by path themselves and need no directory handle either.
    case CMD_PUT: rc = cmd_copy(&err); break;
    default:
        rc = open_cur_dir(&err);
        if (rc < 0)
            break;
        if (io.command == CMD_LS)
            rc = cmd_ls(&err);
        else if (io.command == CMD_STAT)
            rc = cmd_stat(&err);
        else if (io.command == CMD_DF)
            rc = cmd_df(&err);
        else
            rc = simple_command(&err);
        break;
    }
    ar_error_fini(&err);
    return rc;
}

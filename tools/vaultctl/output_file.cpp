// The opener of every file a vaultctl command writes: the one same-file
// check against the main archive, then the open.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive_io_utils.h"
#include "created_file.h"
#include "io_layers.h"
#include "output_check.h"

int protect_archives()
{
    output_gate::set_tool(tool_name());
    // With the archive elsewhere than a local directory, its storage's own
    // stat finds its files.
    if (is_local_dir(&main_storage_options))
        output_gate::also_refuse(nullptr);
    else
        output_gate::also_refuse([](const struct stat &st) {
            return main_archive ? archive_files(main_archive).refusal(st) : std::string();
        });
    if (common_options.archive_file && is_local_dir(&main_storage_options))
        output_gate::protect_archive(common_options.archive_file, "the archive itself");
    if (common_options.archive_file && main_storage_options.clone_dir) {
        // Named after the archive's files as it is opened.
        const std::string name = archive_open_name();
        const size_t slash = name.rfind('/');
        output_gate::protect_clones(main_storage_options.clone_dir,
                                    name.c_str() + (slash == std::string::npos ? 0 : slash + 1), clone_files_owner);
    }
    // A script's sources, before any line runs: the log, the metrics file
    // and the outputs of earlier lines must not be theirs.
    if (cmd_type == CMD_SCRIPT && script_path) {
        const int rc = script_local_sources(
            script_path, [](const char *source) { output_gate::protect_archive(source, source_archive_owner); });
        if (rc)
            return rc;
    }
    if (!is_local_dir(&src_storage_options))
        return 0;
    for (const archive_cmd *cmd = cmd_list.first; cmd; cmd = cmd->next)
        if (cmd->id == CMD_REPLICATE_FROM && cmd->src)
            output_gate::protect_archive(cmd->src, source_archive_owner);
    return 0;
}

std::string archive_open_name()
{
    return is_local_dir(&main_storage_options) && cmd_type != CMD_ARCHIVE_RM
               ? output_gate::real_archive_name(common_options.archive_file)
               : std::string(common_options.archive_file);
}

output_gate::verdict check_output(const char *path, output_gate::kind k)
{
    return output_gate::check_and_note(path, k, "an output of this run");
}

int refused(const output_gate::verdict &out, const char *what)
{
    if (out.passed())
        return 0;
    out.log_refusal(what);
    return AR_EINVAL;
}

int refused(const output_gate::verdict &out, const char *what, const std::function<void(int)> &log_open_failure)
{
    if (const int e = out.type_error()) {
        log_open_failure(e);
        return ar_vrx_error(vrx_errno_to_err(e));
    }
    return refused(out, what);
}

int open_output_file(const output_gate::verdict &out, vrx_co_file **file, bool *created)
{
    out.require();
    const char *path = out.path().c_str();
    *created = false;
    if (vrx_co_file_open(path, O_RDWR | O_CREAT | O_EXCL, 0644, file) == 0) {
        *created = true;
        return 0;
    }
    if (errno != EEXIST)
        return -1;
    return vrx_co_file_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644, file) == 0 ? 0 : -1;
}

void open_log()
{
    open_log_file(check_log_file().why().c_str());
}

int copy_destination::open(const output_gate::verdict &dest, ar_error *error)
{
    dest.require();
    const char *path = path_ = dest.path().c_str();
    if (open_beside() == 0)
        return 0;
    int rc = ar_io_open_local_file(path, O_RDWR | O_CREAT | O_EXCL, 0, &file_, error);
    created_ = rc >= 0;
    if (rc == -VRX_EEXIST) {
        ar_error_fini(error);
        rc = ar_io_open_local_file(path, O_RDWR | O_CREAT, 0, &file_, error);
    }
    return rc < 0 ? rc : 0;
}

// The replacement keeps the owner, group and mode of the file it replaces
// where it may; what it cannot keep does not stop it, and is said.  The
// mode stays without the owner; without the group, the group's bits go
// rather than pass to another group.  A set-id bit goes with its id.
static void take_owner_and_mode(const char *path, const char *temp, const struct stat &old)
{
    mode_t mode = old.st_mode & 07777;
    struct stat now;
    if (lchown(temp, old.st_uid, old.st_gid) != 0) {
        lchown(temp, static_cast<uid_t>(-1), old.st_gid);
        const bool known = lstat(temp, &now) == 0;
        if (!known || now.st_uid != old.st_uid) {
            mode &= ~S_ISUID;
            vrx_log(1, "copy: the copy replacing '%s' could not keep its owner (uid %u): it is owned by uid %u", path,
                    static_cast<unsigned>(old.st_uid), static_cast<unsigned>(known ? now.st_uid : geteuid()));
        }
        if (!known || now.st_gid != old.st_gid) {
            mode &= ~(S_ISGID | S_IRWXG);
            vrx_log(1,
                    "copy: the copy replacing '%s' could not keep its group (gid %u): it has gid %u, without the "
                    "group's permissions",
                    path, static_cast<unsigned>(old.st_gid), static_cast<unsigned>(known ? now.st_gid : getegid()));
        }
    }
    if (chmod(temp, mode) != 0)
        vrx_log(1, "copy: the copy replacing '%s' could not take its mode %04o: %s", path, static_cast<unsigned>(mode),
                std::strerror(errno));
}

int copy_destination::open_beside()
{
    struct stat st;
    if (stat(path_, &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            return -1;
        char *real = realpath(path_, nullptr);
        if (!real)
            return -1;
        target_ = real;
        std::free(real);
        // A file this user may not write is refused by the open in place,
        // not replaced.
        if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
            return -1;
        replacing_ = true;
    } else {
        // A dangling link is written through in place, as before.
        if (errno != ENOENT || lstat(path_, &st) == 0)
            return -1;
        const std::string given = path_;
        const size_t slash = given.rfind('/');
        char *real = realpath(slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash).c_str(),
                              nullptr);
        if (!real)
            return -1;
        target_ = std::string(real) + "/" + given.substr(slash == std::string::npos ? 0 : slash + 1);
        std::free(real);
    }
    for (int attempt = 0; attempt < 16; attempt++) {
        temp_ = target_ + ".copy-" + std::to_string(vrx_random(&rand_state) % 1000000000u);
        if (!output_gate::check(temp_.c_str(), output_gate::kind::positioned).passed())
            continue;
        ar_error error{};
        int rc = ar_io_open_local_file(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL, replacing_ ? 0600 : 0, &file_,
                                       &error);
        ar_error_fini(&error);
        if (rc >= 0) {
            if (replacing_)
                take_owner_and_mode(path_, temp_.c_str(), st);
            return 0;
        }
        if (rc != -VRX_EEXIST)
            break;
    }
    temp_.clear();
    return -1;
}

int copy_destination::finish(ar_error *error)
{
    if (temp_.empty())
        return 0;
    if (file_->sync)
        if (int rc = file_->sync(file_, 0, error); rc < 0)
            return rc;
    // A new name never replaces what appeared there meanwhile.
    int rc = replacing_ ? rename(temp_.c_str(), target_.c_str())
                        : renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        const int e = errno;
        vrx_log(0, "copy: failed to put the copy in place of '%s': %s", path_, std::strerror(e));
        return -vrx_errno_to_err(e);
    }
    temp_.clear();
    // The new name lasts once the directory is synced as well.
    const std::string dir = target_.substr(0, target_.rfind('/') + 1);
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return 0;
}

void copy_destination::discard()
{
    if (!temp_.empty()) {
        remove_created_local_file(temp_.c_str(), file_);
        temp_.clear();
    } else if (created_ && remove_created_local_file(path_, file_)) {
        vrx_log(2, "copy: removed the partial copy '%s'", path_);
    }
}

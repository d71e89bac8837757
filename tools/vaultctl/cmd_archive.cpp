// The archive-level commands that main runs instead of a command list:
// listing the archives of a directory, the storage check, page validation
// and dumps, header dumps, disk usage, removal and the search for the last
// good archive state.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "cmd_handlers.h"
#include "progress.h"

// Runs the commands that treat an archive as a whole. They open or receive a directory or file,
// hand it to the library and return its error code, 0 meaning success; scoped_error and
// named_archive release the error record and the I/O context on every way out. cmd_last_good does
// the most: it collects candidate headers, reopens the archive at one after another, and stops at
// the first that passes the requested checks.
int report_level()
{
    return log_to_file ? 2 : 3072;
}

namespace {

// The error record's part of a failure line, whole (a removal's refusal
// names every file it keeps, and what to do); empty when it holds nothing.
struct error_detail {
    // Starts with a space, so it can follow a message through a bare %s: code 5, origin "io" and
    // text "denied" give " (io err 5 denied)". A null origin or text counts as an empty string.
    explicit error_detail(const ar_error &e)
    {
        if (e.code)
            line = std::string(" (") + (e.origin ? e.origin : "") + " err " + std::to_string(e.code) + " " +
                   (e.text ? e.text : "") + ")";
    }
    const char *text() const { return line.c_str(); }
    std::string line;
};

// An error record released at the end of its scope.
struct scoped_error : ar_error {
    // Zeroed from the start, so a call that reports nothing leaves code 0 and error_detail adds no
    // text.
    scoped_error() : ar_error{} {}
    ~scoped_error() { ar_error_fini(this); }
    scoped_error(const scoped_error &) = delete;
    scoped_error &operator=(const scoped_error &) = delete;
};

// The page dump or last-good record that the first pass made.
archive_cmd *level_record(uint32_t id)
{
    for (archive_cmd *cmd = cmd_list.first; cmd; cmd = cmd->next)
        if (cmd->id == id)
            return cmd;
    // Callers use the result without a null check, so a missing record has to stop here.
    vrx_bug_at(VRX_WHERE_);
}

// An archive handle whose I/O context names dir/name for page-level work;
// the context lets go of the directory at the end.
class named_archive {
public:
    // Does not own the archive: the destructor asks it for its I/O context, so the archive has to
    // outlive this object.
    explicit named_archive(archive *a) : a_(a) {}
    ~named_archive()
    {
        if (set_)
            ar_io_fini(io(), 0);
    }
    named_archive(const named_archive &) = delete;
    named_archive &operator=(const named_archive &) = delete;
    ar_io *io() const { return archive_get_io(a_); }
    int set_dir(ar_io_dir *dir, const char *name)
    {
        int rc = ar_io_set_dir(io(), dir, name, AR_MODE_READONLY);
        // Only a context that took the directory is let go later; after a failure here the
        // destructor leaves it alone.
        set_ = rc == 0;
        return rc;
    }
    // The finish's result; the context is let go once.
    int fini()
    {
        // Cleared before the call, so the destructor does not finish the context again, even if
        // this finish fails.
        set_ = false;
        return ar_io_fini(io(), 0);
    }

private:
    archive *a_;
    bool set_ = false;
};

bool have_key(const storage_options &o)
{
    const encryption_options &e = o.encryption;
    return e.password || e.keyfile || e.keyfile_ext;
}

}  // namespace

int cmd_list_archives(const char *directory)
{
    ar_io_dir *dir = nullptr;
    scoped_error error;
    int rc = archive_dir_open(directory, &main_storage_options, &dir, &error);
    if (rc) {
        vrx_log(0, "open_dir(%s) failed: %d %s%s", directory, rc, ar_strerror(rc), error_detail(error).text());
        return rc;
    }
    vrx_log(2, "List of archives in %s:", directory);
    ar_io_dirent *entry = nullptr;
    int total = 0;
    for (rc = archive_find_first(dir, &entry, &error); rc > 0; rc = archive_find_next(dir, entry, &error)) {
        vrx_log(2, "%c %s", ar_io_is_immutable_deleted(dir, &entry->stat) ? 'X' : ' ', entry->name);
        total++;
    }
    vrx_log(2, "Total: %d", total);
    // total tells which call failed: with nothing listed yet it was find_first, otherwise
    // find_next. Entries listed before the failure stay in the output.
    if (rc < 0)
        vrx_log(0, "%s failed: %d %s%s", total ? "find_next" : "find_first", rc, ar_strerror(rc),
                error_detail(error).text());
    if (entry && dir->find_close)
        dir->find_close(dir, entry);
    ar_io_dir_put(dir);
    return rc < 0 ? rc : 0;
}

// Opening the storage root shows whether the storage options work, and that result is the return
// code. The message about the missing command comes only after a successful open, with the code
// still 0.
int cmd_storage_check()
{
    ar_io_dir *dir = nullptr;
    scoped_error error;
    int rc = archive_dir_open("/", &main_storage_options, &dir, &error);
    if (rc)
        return rc;  // the opener said why
    vrx_log(0, "vaultctl: no command specified");
    ar_io_dir_put(dir);
    return 0;
}

int cmd_validate_pages()
{
    ar_io_file *file = nullptr;
    scoped_error error;
    int rc = archive_file_open(common_options.archive_file, 0, &main_storage_options, &file, &error);
    if (rc)
        return rc;  // the opener said why
    {
        // One long sequential read: its reads block in place.
        on_worker_thread worker;
        rc = archive_validate_pages(report_level(), file, setup_progress(), &error);
    }
    if (rc)
        vrx_log(0, "archive_validate_pages failed: %d%s", rc, error_detail(error).text());
    file->close(file, nullptr);
    return rc;
}

int cmd_dump_pages(ar_io_dir *dir, const char *name)
{
    const archive_cmd *cmd = level_record(CMD_DUMP_PAGES);
    std::unique_ptr<archive, void (*)(archive *)> a(archive_create(), archive_free);
    named_archive named(a.get());
    int rc = named.set_dir(dir, name);
    if (rc)
        return rc;
    ar_page_dump_opts opts{};
    opts.progress = setup_progress();
    opts.first_volume = cmd->min;
    opts.last_volume = cmd->max;
    opts.offset = cmd->offset;
    opts.length = cmd->length;
    opts.kinds = static_cast<uint32_t>(cmd->num);
    // A single volume has no range to choose from. The full range 0 to 0xFFFFFFFF passes silently;
    // another one, such as 2 to 5, is warned about and becomes 0 to 0.
    if (!ar_io_is_multivolume(named.io()) && (opts.first_volume != 0 || opts.last_volume != 0xFFFFFFFFu)) {
        vrx_log(1, "vaultctl: start=%u and end=%u options are ignored for single volume arhchive",
                opts.first_volume, opts.last_volume);
        opts.first_volume = opts.last_volume = 0;
    }
    rc = archive_dump_all_pages(named.io(), &opts);
    // Finished by hand to get its result; a failed dump takes precedence over it.
    int fini = named.fini();
    return rc ? rc : fini;
}

int cmd_dump_headers(ar_io_dir *dir, const char *name)
{
    const storage_options &o = main_storage_options;
    scoped_error error;
    int rc = archive_dump_headers(dir, name, static_cast<uint32_t>(o.open_at_volume), o.open_at_offset, &error);
    vrx_log(0, "vaultctl: archive_dump_headers err %d%s", rc, error_detail(error).text());
    return rc;
}

int cmd_archive_du(ar_io_dir *dir, const char *name)
{
    ar_disk_usage usage{};
    scoped_error error;
    // The JSON is printed even if this fails: usage starts zeroed, so the numbers are defined, and
    // rc in the output tells the reader of the failure.
    int rc = archive_io_get_disk_usage(dir, name, &usage, &error);
    std::printf("{\n\t\"total_size\": %llu,\n\t\"total_allocated_size\": %llu,\n\t\"nr_volumes\": %u,\n\t"
                "\"nr_stat_failed\": %u,\n\t\"rc\": %d\n}\n",
                static_cast<unsigned long long>(usage.total_size),
                static_cast<unsigned long long>(usage.allocated_size), usage.nr_volumes, usage.nr_stat_failed, rc);
    std::fflush(stdout);
    return rc;
}

int cmd_archive_rm(ar_io_dir *dir, const char *name)
{
    scoped_error error;
    int rc = archive_delete(dir, name, &error);
    // A positive code is a removal too, of an archive without a commit; it becomes 0 so that the
    // caller sees success.
    if (rc > 0) {
        vrx_log(2, "removed '%s': an archive whose creation stopped before its first commit",
                common_options.archive_file);
        rc = 0;
    }
    if (rc)
        vrx_log(0, "archive_delete(%s) failed: %d %s%s", common_options.archive_file, rc, ar_strerror(rc),
                error_detail(error).text());
    return rc;
}

int cmd_last_good(ar_io_dir *dir, const char *name)
{
    const archive_cmd *cmd = level_record(CMD_LAST_GOOD);
    const char *path = common_options.archive_file;
    storage_options &o = main_storage_options;

    // The user's count is only an upper bound: an archive holds at most one
    // header per page, so that is all the records it can fill.
    uint32_t count = cmd->count;
    ar_io_stat st{};
    // Ten pages and a request for 1000 give room for 10 records. Without a stat function, or when
    // it fails, pages is 1 and so is the limit; a file shorter than one page also counts as 1.
    uint64_t pages = dir->stat && dir->stat(dir, name, 0, &st, nullptr) == 0 ? st.size / AR_IO_PAGE_SIZE : 1;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, std::max<uint64_t>(pages, 1)));
    struct records {
        ar_good_header *p;
        ~records() { vrx_free(p); }
    } headers{static_cast<ar_good_header *>(vrx_zmalloc(size_t{count} * sizeof(ar_good_header)))};

    // The search works on pages, so it gets a fresh handle; the loop below replaces that with one
    // opened at a header.
    archive_free(main_archive);
    main_archive = archive_create();
    uint32_t found = 0;
    {
        // The block makes the destructor run while main_archive is still the handle it was built
        // with; the loop below frees that handle.
        named_archive named(main_archive);
        int rc = ar_io_init(named.io());
        if (!rc)
            rc = named.set_dir(dir, name);
        if (rc)
            return rc;
        ar_last_good_req req{};
        req.count = count;
        req.progress = setup_progress();
        req.length = cmd->length;
        req.open_offset = o.open_at_offset;
        req.open_volume = static_cast<uint32_t>(o.open_at_volume);
        vrx_log(2, "Searching last %d good archive state(s)...", static_cast<int>(cmd->count));
        scoped_error error;
        rc = archive_find_last_good_header(report_level(), named.io(), &req, headers.p, &found, &error);
        int fini = named.fini();
        if (rc || fini)
            return rc ? rc : fini;
    }
    if (!found) {
        vrx_log(0, "Unable to find valid header in \"%s\"", path);
        return AR_ENOTFOUND;
    }
    vrx_log(2, "Found %d archive state(s)...", static_cast<int>(found));
    // open_mode in the shared options is changed only around an open and put back right after, so
    // each exit leaves the value found here.
    const int32_t mode = o.open_mode;
    const bool trees = cmd->last_good_trees, segments = cmd->last_good_segments;
    const char *verb = cmd->fix ? "fix" : "found";
    int last = 0;
    // Headers are tried in the order the search returned them, and the first to pass every
    // requested check ends the command. A failed open or check is kept in last and the next header
    // gets its turn.
    for (uint32_t i = 0; i < found; i++) {
        const ar_good_header &h = headers.p[i];
        vrx_log(2, "Checking hdr commit_seq=%llu size=%u vol=%u hdr_offs=%llu ci_offs=%llu mode=%s",
                static_cast<unsigned long long>(h.commit_seq), h.size, h.volume,
                static_cast<unsigned long long>(h.hdr_offs), static_cast<unsigned long long>(h.ci_offs),
                ar_mode_to_string(static_cast<int>(h.mode)));
        vrx_log(3072, "\nChecking ver %llu...", static_cast<unsigned long long>(h.commit_seq));
        if (!trees && !segments) {
            vrx_log(3072,
                    "\nTo validate archive meta run:\nvaultctl --open-at-volume=%u --open-at-offset=%llu -f \"%s\" "
                    "--validate-tree",
                    h.volume, static_cast<unsigned long long>(h.hdr_offs), path);
            vrx_log(3072,
                    "\nTo validate archive data run:\nvaultctl --open-at-volume=%u --open-at-offset=%llu -f \"%s\" "
                    "--validate-segments",
                    h.volume, static_cast<unsigned long long>(h.hdr_offs), path);
            continue;
        }
        // Without a key, no_password still allows the trees of an encrypted archive to be checked,
        // but not its segments: encrypted, no key, no_password and segments together give
        // AR_EPASSWORD, even if trees were requested as well.
        if (h.encrypted && !have_key(o) && !(cmd->no_password && !segments)) {
            vrx_log(0, "Unable to validate encrypted archive \"%s\" without password", path);
            o.open_mode = mode;
            return AR_EPASSWORD;
        }
        o.open_at_volume = static_cast<int32_t>(h.volume);
        o.open_at_offset = h.hdr_offs;
        // The handle of the search or of the previous round goes first. The pointer is cleared so
        // that a failed ar_open does not leave the freed one in it.
        if (archive_is_opened(main_archive))
            archive_close(main_archive, nullptr);
        archive_free(main_archive);
        main_archive = nullptr;
        o.open_mode = AR_MODE_READONLY;
        last = ar_open(&main_archive, dir, name, &o);
        o.open_mode = mode;
        if (last)
            continue;
        ar_validate_opts vopts{};
        vopts.progress = setup_progress();
        vopts.temp_dir = common_options.temp_dir;
        vopts.stop_on_error = 1;
        vopts.no_password = cmd->no_password;
        if (trees) {
            vrx_log(2, "Validating trees...");
            if ((last = archive_validate_trees(2, main_archive, &vopts)) != 0)
                continue;
        }
        if (segments) {
            vrx_log(2, "Validating segments...");
            vopts.progress = setup_progress();
            if ((last = archive_validate_segments(2, main_archive, 0xFFFFFFFFu, &vopts)) != 0)
                continue;
        }
        if (cmd->fix) {
            vrx_log(2, "Reverting to hdr commit_seq=%llu size=%u vol=%u hdr_offs=%llu ci_offs=%llu mode=%s",
                    static_cast<unsigned long long>(h.commit_seq), h.size, h.volume,
                    static_cast<unsigned long long>(h.hdr_offs), static_cast<unsigned long long>(h.ci_offs),
                    ar_mode_to_string(static_cast<int>(h.mode)));
            vrx_log(3072, "\nReverting archive to ver %llu...", static_cast<unsigned long long>(h.commit_seq));
            // The header's own mode replaces the read-only one used for checking. ar_reopen takes
            // no arguments, so the mode has to be in the shared options before the call.
            o.open_mode = static_cast<int32_t>(h.mode);
            int rc = ar_reopen();
            o.open_mode = mode;
            if (rc) {
                vrx_log(3072, "\nFailed to %s last good state in archive: (err=%d %s)", "fix", rc, ar_strerror(rc));
                return rc;
            }
            vrx_log(3072, "\nSuccessfully %s last good state in archive", "fixed");
            return 0;
        }
        vrx_log(3072, "\nSuccessfully %s last good state in archive", "found");
        return 0;
    }
    o.open_mode = mode;
    if (!trees && !segments) {
        vrx_log(3072, "\nSuccessfully %s last good state in archive", "found");
        return 0;
    }
    // No header passed; last holds the error of the one tried last.
    vrx_log(3072, "\nFailed to %s last good state in archive: (err=%d %s)", verb, last, ar_strerror(last));
    return last;
}

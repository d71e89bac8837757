// The command executor: runs the per-archive command list on the open
// archive with cancellation, reopen-and-retry and the stop rules, and runs
// script files line by line.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_handlers.h"
#include "output_gate.h"
#include "parse_args.h"
#include "siphash.h"

archive *main_archive = nullptr;
archive *src_archive = nullptr;

namespace {

struct handler_entry {
    uint32_t id;
    cmd_handler fn;
};

// Every per-archive command by family.
constexpr handler_entry handler_table[] = {
    // item listing and reading
    {CMD_LIST, cmd_item_list},
    {CMD_LIST_VERSIONS, cmd_list_versions},
    {CMD_GET, cmd_item_get},
    {CMD_LIST_LINKS, cmd_list_links},
    {CMD_FIND_NAME, cmd_find_name},
    {CMD_SHOW_STREAM_CHANGES, cmd_show_stream_changes},
    // item writing
    {CMD_PUT, cmd_item_put},
    {CMD_RM, cmd_item_rm},
    {CMD_RENAME, cmd_item_rename},
    {CMD_LINK, cmd_item_link},
    {CMD_UNDO, cmd_item_undo},
    {CMD_GENERATE, cmd_generate},
    // notary
    {CMD_NOTARY_PROOF, cmd_item_notary_proof},
    {CMD_NOTARY_STATUS, cmd_notary_status},
    {CMD_VALIDATE_NOTARY, cmd_validate_notary},
    {CMD_NOTARY_ROOT, cmd_notary_root},
    {CMD_NOTARIZE, cmd_notarize},
    {CMD_NOTARY_COMPLETE, cmd_notary_complete},
    // metadata dumps
    {CMD_DUMP_UNUSED, cmd_dump_unused},
    {CMD_DUMP_DATA_MAP, cmd_dump_data_map},
    {CMD_DUMP_DEDUP_MAP, cmd_dump_dedup_map},
    {CMD_DUMP_IO_STAT, cmd_dump_io_stat},
    {CMD_DUMP_NOTARY, cmd_dump_notary},
    {CMD_DUMP_SEGMENTS, cmd_dump_segments},
    {CMD_DUMP_CTREE, cmd_dump_ctree},
    {CMD_DUMP_CTREES, cmd_dump_ctrees},
    {CMD_DUMP_SEQUENTIAL, cmd_dump_sequential},
    {CMD_DUMP_LINKS, cmd_dump_links},
    {CMD_DUMP_NAME_MAP, cmd_dump_name_map},
    {CMD_GET_SEGMENT, cmd_get_segment},
    {CMD_QUERY_SEGMENT, cmd_query_segment},
    {CMD_INFO, cmd_info},
    // validation, analysis and repair
    {CMD_VALIDATE_TREES, cmd_validate_trees},
    {CMD_VALIDATE_SEGMENTS, cmd_validate_segments},
    {CMD_VALIDATE_SLICES, cmd_validate_slices},
    {CMD_VALIDATE_OBJECTS, cmd_validate_objects},
    {CMD_VALIDATE_HASH, cmd_validate_hash},
    {CMD_VALIDATE_REFS, cmd_validate_refs},
    {CMD_VALIDATE_ORPHAN_EXTS, cmd_validate_orphan_exts},
    {CMD_VALIDATE_SIZE, cmd_validate_user_size},
    {CMD_VALIDATE_ALL, cmd_validate_all},
    {CMD_VALIDATE_SPACE_USAGE, cmd_validate_space_usage},
    {CMD_VALIDATE_HOLES_SIZE, cmd_validate_holes_size},
    {CMD_ANALYZE, cmd_analyze},
    {CMD_CLEAN_ORPHAN, cmd_clean_orphan},
    {CMD_FIX_USER_SIZE, cmd_fix_user_size},
    {CMD_FIX_SEGMENT_REFS, cmd_fix_segment_refs},
    {CMD_FIX_SPACE_USAGE, cmd_fix_space_usage},
    {CMD_FIX_DEDUP, cmd_fix_dedup},
    {CMD_REMOVE_SEGMENTS, cmd_remove_segments},
    // slices, snapshots and replication
    {CMD_SLICE_LIST, cmd_slice_list},
    {CMD_SLICE_COMMENT, cmd_slice_comment},
    {CMD_SLICE_CREATE, cmd_slice_create},
    {CMD_SLICE_FINISH, cmd_slice_finish},
    {CMD_SET_SLICE_COMMENT, cmd_set_slice_comment},
    {CMD_NEW_CHAIN, cmd_new_chain},
    {CMD_REPLICATE_FROM, cmd_replicate_from},
    {CMD_SLICE_RM, cmd_slice_rm},
    {CMD_SLICE_CLEANUP, cmd_slice_cleanup},
    // container analysis
    {CMD_CONTAINER_INFO, cmd_container_info},
    // archive maintenance
    {CMD_SLEEP, cmd_sleep},
    {CMD_COPY, cmd_copy},
    {CMD_UPDATE_OBJECT_LOCK, cmd_update_object_lock},
    {CMD_PCACHE_ADD, cmd_pcache_add},
    {CMD_SET, cmd_set},
    {CMD_COMPACT, cmd_compact},
    {CMD_PUNCH_HOLES, cmd_punch_holes},
    {CMD_ADD_PASSWORD, cmd_add_password},
    {CMD_COMMIT, cmd_commit},
    {CMD_RESPARSE, cmd_resparse},
    {CMD_UPGRADE, cmd_upgrade},
};

constexpr std::array<cmd_handler, CMD_ID_END> handlers = [] {
    std::array<cmd_handler, CMD_ID_END> t{};
    for (const handler_entry &e : handler_table)
        t[e.id] = e.fn;
    return t;
}();

// The grammar makes records with the ids 13-84 but 56: each has one entry.
constexpr bool every_record_has_one_handler = [] {
    for (uint32_t id = CMD_LIST; id < CMD_ID_END; id++) {
        int n = 0;
        for (const handler_entry &e : handler_table)
            n += e.id == id;
        if (n != (id == 56 ? 0 : 1))
            return false;
    }
    return true;
}();
static_assert(every_record_has_one_handler);

constexpr size_t script_line_max = 262144;

bool main_cancelled()
{
    const vrx_co_ctx *ctx = vrx_co_get_ctx();
    return ctx && vrx_context_is_cancelled(ctx);
}

int run_cmd(archive_cmd *cmd)
{
    vrx_trace(7, "run_cmd", "archive: cmd: %s", cmd2options_str(cmd->id));
    cmd_handler fn = cmd->id < CMD_ID_END ? handlers[cmd->id] : nullptr;
    if (!fn)
        vrx_bug(__FILE__, __LINE__, "run_cmd");
    int rc = fn(cmd);
    if (rc) {
        ar_error *e = main_archive ? archive_get_io_error(main_archive) : nullptr;
        if (e && e->code)
            vrx_log(0, "vaultctl: Command '%s' failed with error %d (%s) (%s err %d %s)", cmd2options_str(cmd->id), rc,
                    ar_strerror(rc), e->origin ? e->origin : "", e->code, e->text ? e->text : "");
        else
            vrx_log(0, "vaultctl: Command '%s' failed with error %d (%s)", cmd2options_str(cmd->id), rc,
                    ar_strerror(rc));
        // Reported with this command: the next one starts without it, so
        // that neither its checks nor its failure line take it for theirs.
        ar_error_fini(e);
    }
    return rc;
}

// Runs one record until it is done, retrying after every reopen the library
// asks for; *reopen_failed tells a failure of the reopen itself.
int run_with_reopen(archive_cmd *cmd, bool *reopen_failed)
{
    const uint32_t slice_before = ar_slice_current_id(main_archive);
    for (;;) {
        if (main_cancelled())
            return AR_ECANCELED;
        int rc = run_cmd(cmd);
        if (rc != AR_EREOPEN)
            return rc;
        if ((rc = ar_reopen()) != 0) {
            *reopen_failed = true;
            return rc;
        }
        // A slice may have been created or finished before the reopen.
        if (cmd->id == CMD_SLICE_CREATE && slice_before < ar_slice_current_id(main_archive))
            return 0;
        if (cmd->id == CMD_SLICE_FINISH && ar_slice_current_id(main_archive) == 0)
            return 0;
    }
}

// Frees the words of a script line however the parse ends.
struct line_words {
    char *argv[parse_args_max];
    int argc;
    explicit line_words(const char *line) : argc(parse_args(line, argv)) {}
    ~line_words() { free_args(argc, argv); }
};

struct script_file {
    char *buf;
    vrx_co_file *file = nullptr;
    script_file() : buf(static_cast<char *>(vrx_malloc(script_line_max))) {}
    ~script_file()
    {
        if (file)
            vrx_co_file_close(file);
        vrx_free(buf);
    }
};

// Splits a script into lines as it is run: read(buffer, room) gives the
// next bytes (0 at the end, a negative result ends the script with it);
// each line, without its newline, goes to line(text, length), whose
// non-zero result ends the script; the text after the last newline is the
// last line.  script_line_max bytes with no newline end it with
// too_long().
template <class Read, class Line, class TooLong>
int split_script(char *buf, const Read &read, const Line &line, const TooLong &too_long)
{
    size_t used = 0;
    for (;;) {
        const ssize_t n = read(buf + used, script_line_max - used);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        size_t start = 0;
        while (const void *nl = std::memchr(buf + start, '\n', used - start)) {
            size_t end = static_cast<size_t>(static_cast<const char *>(nl) - buf);
            if (int rc = line(buf + start, end - start))
                return rc;
            start = end + 1;
        }
        std::memmove(buf, buf + start, used - start);
        used -= start;
        if (used == script_line_max)
            return too_long();
    }
    return line(buf, used);
}

// The script as the pre-read before anything opened judged it: the run
// executes those lines alone, so that a file swapped or rewritten between
// the two reads runs nothing the gate did not see.  A line is kept as its
// SipHash under a key drawn for this run, which whoever rewrites the file
// cannot know: a script of a million lines costs 8 MiB, not its text, and
// no digest library need be loaded.
struct judged_script {
    static constexpr size_t no_line = SIZE_MAX;
    bool read = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;  // the bytes read, to the end of the file
    siphash_key key{};
    std::vector<uint64_t> lines;
    size_t too_long = no_line;  // the line that ran past script_line_max

    uint64_t of(const char *text, size_t len) const { return siphash24(key, text, len); }
    bool same_file(const struct stat &st) const
    {
        return read && st.st_dev == dev && st.st_ino == ino && static_cast<uint64_t>(st.st_size) == size;
    }
    bool same_line(size_t index, const char *text, size_t len) const
    {
        return index < lines.size() && lines[index] == of(text, len);
    }
};

// 16 bytes from the kernel's generator: 0, or the errno value.
int random_key(siphash_key *key)
{
    size_t got = 0;
    while (got < key->size()) {
        const ssize_t n = getrandom(key->data() + got, key->size() - got, 0);
        if (n < 0 && errno != EINTR)
            return errno;
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    return 0;
}

judged_script judged;

int run_line(const char *text, size_t len)
{
    char *line = vrx_strndup(text, len);
    struct freer {
        char *p;
        ~freer() { vrx_free(p); }
    } own{line};
    return parse_next_cmd(line);
}

}  // namespace

int checked_call(archive *a, const std::function<void()> &call, const std::function<bool()> &answered)
{
    ar_error *e = archive_get_io_error(a);
    ar_error before{};
    ar_error_move(&before, e);
    call();
    if (e->code && !(answered && answered())) {
        ar_error_fini(&before);
        // The record may hold the system call's own code: the call's
        // failure is said in archive codes, as a failed open says it.
        return ar_vrx_error(e->code);
    }
    ar_error_fini(e);
    ar_error_move(e, &before);
    return 0;
}

int ar_reopen()
{
    ar_io_dir *dir = ar_io_dir_get(archive_get_dir(main_archive));
    char *name = vrx_strdup(archive_get_name(main_archive));
    ar_error err{};
    int rc = archive_close(main_archive, &err);
    if (rc == 0 || rc == AR_EREOPEN) {
        rc = ar_open(&main_archive, dir, name, &main_storage_options);
    } else if (err.code) {
        vrx_log(0, "vaultctl: failed to close archive (err %d) (%s err %d %s)", rc, err.origin ? err.origin : "",
                err.code, err.text ? err.text : "");
    } else {
        vrx_log(0, "vaultctl: failed to close archive (err %d)", rc);
    }
    ar_io_dir_put(dir);
    vrx_free(name);
    ar_error_fini(&err);
    return rc;
}

int handle_archive_command()
{
    int first_failure = 0;
    for (archive_cmd *cmd = cmd_list.first, *next; cmd; cmd = next) {
        next = cmd->next;
        if (cmd->id < CMD_LIST || cmd->id >= CMD_ID_END)
            vrx_bug_at(VRX_WHERE_);
        bool reopen_failed = false;
        int rc = run_with_reopen(cmd, &reopen_failed);
        // After a failed reopen the handle is closed: nothing more can run.
        bool stop = reopen_failed;
        if (rc) {
            if (!first_failure)
                first_failure = rc;
            stop = stop || is_writing_cmd(cmd->id) || cmd->fix;
        }
        cmd_unlink(cmd);
        cmd_free(cmd);
        if (stop)
            break;
    }
    cmd_list_clear();
    return first_failure;
}

int parse_next_cmd(const char *line)
{
    {
        line_words words(line);
        if (words.argc > 1)
            parse_cmd_opts(words.argc, words.argv);
    }
    return handle_archive_command();
}

int run_script(const char *path)
{
    script_file s;
    if (vrx_co_file_open(path, O_RDONLY, 0, &s.file)) {
        int e = errno;
        s.file = nullptr;
        vrx_log(0, "vaultctl: failed to open script file %s: err=%d (%s)", path, e, std::strerror(e));
        return ar_vrx_error(vrx_errno_to_err(e));
    }
    struct stat st;
    if (vrx_co_file_fstat(s.file, &st)) {
        const int e = errno;
        vrx_log(0, "vaultctl: failed to read script file %s: err=%d (%s)", path, e, std::strerror(e));
        return ar_vrx_error(vrx_errno_to_err(e));
    }
    if (!judged.same_file(st)) {
        vrx_log(0, "vaultctl: refused the script file '%s': it is not the file read before the run "
                   "(another file, or another size)", path);
        return AR_EINVAL;
    }
    uint64_t off = 0;
    const auto read = [&](char *to, size_t room) {
        const ssize_t n = vrx_co_file_read(s.file, to, room, off);
        if (n < 0)
            vrx_log(0, "vaultctl: failed to read script file %s: err=%d (%s)", path, static_cast<int>(-n),
                    vrx_strerror(static_cast<int>(-n)));
        else
            off += static_cast<uint64_t>(n);
        return n;
    };
    size_t index = 0;
    const auto line = [&](const char *text, size_t len) -> int {
        if (!judged.same_line(index++, text, len)) {
            vrx_log(0, "vaultctl: refused line %zu of the script file '%s': it is not the line read before the run",
                    index, path);
            return AR_EINVAL;
        }
        return run_line(text, len);
    };
    // An over-long line is the usage error only where the pre-read met it
    // too: it ends the run, and the lines before it ran as judged.
    const auto too_long = [&]() -> int {
        if (index != judged.too_long) {
            vrx_log(0, "vaultctl: refused line %zu of the script file '%s': it is not the line read before the run",
                    index + 1, path);
            return AR_EINVAL;
        }
        usage("Archive command line shouldn't be longer 256k symbols");
    };
    return split_script(s.buf, read, line, too_long);
}

int script_local_sources(const char *path, const std::function<void(const char *)> &each)
{
    // Only a regular file is read twice alike: the run reads it by position,
    // and a FIFO or terminal would give its lines to one reader only.  Any
    // other is refused before an output could miss the sources it names.
    const auto refuse = [path](mode_t mode) {
        vrx_log(0, "vaultctl: failed to read script file %s: it is %s; a script must be a regular file", path,
                output_gate::type_name(mode));
        // What the run's read of it failed with.
        return S_ISDIR(mode) ? -VRX_EISDIR : -VRX_EINVAL;
    };
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;  // the run's open says why
    if (!S_ISREG(st.st_mode))
        return refuse(st.st_mode);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<std::string> sources;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        judged = {true, st.st_dev, st.st_ino};
        if (const int e = random_key(&judged.key)) {
            ::close(fd);
            judged.read = false;
            vrx_log(0, "vaultctl: failed to read script file %s: no key for its line digests: err=%d (%s)", path, e,
                    std::strerror(e));
            return -vrx_errno_to_err(e);
        }
        std::vector<char> buf(script_line_max);
        // The sources' storage options stay from line to line, as the run's.
        bool remote = !is_local_dir(&src_storage_options);
        const auto read = [fd](char *to, size_t room) {
            ssize_t n;
            while ((n = ::read(fd, to, room)) < 0 && errno == EINTR) {
            }
            if (n > 0)
                judged.size += static_cast<uint64_t>(n);
            return n;
        };
        const auto line = [&](const char *text, size_t len) {
            judged.lines.push_back(judged.of(text, len));
            const std::string copy(text, len);
            line_words words(copy.c_str());
            std::vector<std::string> named;
            if (words.argc > 1)
                replicate_sources(words.argc, words.argv, &named, &remote);
            if (!remote)
                sources.insert(sources.end(), named.begin(), named.end());
            return 0;
        };
        // The run stops at an over-long line; the rest is read for the
        // size alone, which the run finds whole.
        const auto too_long = [&] {
            judged.too_long = judged.lines.size();
            return 1;
        };
        if (split_script(buf.data(), read, line, too_long) == 1)
            while (read(buf.data(), buf.size()) > 0) {
            }
    }
    ::close(fd);
    if (!regular)
        return refuse(st.st_mode);
    for (const std::string &s : sources)
        each(s.c_str());
    return 0;
}

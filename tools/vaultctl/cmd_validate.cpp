// Validation and repair commands: the archive library's checks with the
// options, progress and report level of the run, and the lists of segments
// to remove.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "cmd_handlers.h"
#include "progress.h"

namespace {

// Fills the options shared by the validation commands. Fields not set here stay zero.
ar_validate_opts validate_opts(uint8_t stop_on_error, uint8_t no_password)
{
    ar_validate_opts o{};
    o.progress = setup_progress();
    o.temp_dir = common_options.temp_dir;
    o.stop_on_error = stop_on_error;
    o.no_password = no_password;
    return o;
}

// Turns an errno value into an archive error code in two steps, through the vrx code. Results that
// are already negative vrx codes go to ar_vrx_error directly.
int system_error(int e)
{
    return ar_vrx_error(vrx_errno_to_err(e));
}

// Largest list a file or standard input may hold.
constexpr size_t list_max = 2097152;

// Owns a vrx_malloc block and frees it on each return path. Copying is disabled because two owners
// would free the same block twice.
struct vrx_buffer {
    char *p;
    explicit vrx_buffer(size_t n) : p(static_cast<char *>(vrx_malloc(n))) {}
    ~vrx_buffer() { vrx_free(p); }
    vrx_buffer(const vrx_buffer &) = delete;
    vrx_buffer &operator=(const vrx_buffer &) = delete;
};

bool is_sep(char c, const char *seps)
{
    // The test for zero is needed because strchr also matches the terminator of seps, which would
    // make a NUL byte in the input count as a separator.
    return c && std::strchr(seps, c);
}

// Standard input to its end: a pipe may hand the list over in many short
// reads.  *len past list_max means too big.
int read_stdin(char *buf, size_t *len)
{
    on_worker_thread worker;
    size_t n = 0;
    while (n <= list_max) {
        // Asks for no more than the room left. Once n reaches list_max + 1 the loop ends without
        // reading the rest of the input.
        ssize_t r = vrx_sync_sread(vrx_stdin_fd(), buf + n, list_max + 1 - n);
        if (r < 0)
            return ar_vrx_error(static_cast<int>(r));
        // A read of 0 bytes is the end of input; a short read just goes round again.
        if (r == 0)
            break;
        n += static_cast<size_t>(r);
    }
    *len = n;
    return 0;
}

int remove_from_file(archive *a, const char *path)
{
    vrx_co_file *file = nullptr;
    if (vrx_co_file_open(path, O_RDONLY, 0, &file)) {
        // errno is saved before logging, which could change it.
        int e = errno;
        vrx_log(0, "vaultctl: failed to open \"%s\": err=%d (%s)", path, e, std::strerror(e));
        return system_error(e);
    }
    // Closes the file on each return from here on, including the error paths.
    std::unique_ptr<vrx_co_file, int (*)(vrx_co_file *)> closer(file, vrx_co_file_close);
    struct stat st;
    if (int rc = vrx_co_file_fstat(file, &st)) {
        // The failure may come back as a negative code or through errno, so both forms are
        // accepted.
        int e = rc < 0 ? -rc : errno;
        vrx_log(0, "vaultctl: can't get file \"%s\" size: err=%d (%s)", path, e, std::strerror(e));
        return system_error(e);
    }
    const auto size = static_cast<unsigned long long>(st.st_size);
    // Checked before the allocation, so a huge file is refused without reserving memory for it.
    if (size >= list_max) {
        vrx_log(0, "vaultctl: \"%s\" size %llu is too big", path, size);
        return AR_EINVAL;
    }
    // The extra byte keeps the allocation from being of size zero for an empty file, which
    // remove_segments_sep then rejects as an empty list.
    vrx_buffer buf(size + 1);
    ssize_t n = vrx_co_file_read(file, buf.p, size, 0);
    if (n < 0) {
        int e = static_cast<int>(-n);
        vrx_log(0, "vaultctl: Failed to read %llu bytes from \"%s\": err=%d (%s)", size, path, e, vrx_strerror(e));
        return ar_vrx_error(static_cast<int>(n));
    }
    // The file may have shrunk since fstat. A cut-off list could end in the middle of a number and
    // name the wrong segment, so nothing is removed. n is not negative here, which makes the cast
    // exact.
    if (static_cast<unsigned long long>(n) != size) {
        vrx_log(0, "vaultctl: Incomplete read %d/%llu bytes from \"%s\"", static_cast<int>(n), size, path);
        return AR_EINVAL;
    }
    return remove_segments_sep(a, path, buf.p, size, "\n\r");
}

}  // namespace

// Parses the whole list before removing anything, so a bad entry anywhere leaves the archive
// untouched. Ids must be decimal, non-zero and strictly rising, which also rules out duplicates.
// The text need not end in NUL, since reading is bounded by len. Errors name the label and the
// byte offset.
int remove_segments_sep(archive *a, const char *label, const char *text, size_t len, const char *seps)
{
    if (len == 0) {
        vrx_log(0, "vaultctl: %s: list is empty, rc=%d", label, AR_EINVAL);
        return AR_EINVAL;
    }
    std::vector<uint64_t> ids;
    size_t pos = 0;
    while (pos < len) {
        const size_t start = pos;
        // Blanks before a number are passed over, as strtoull does; a sign
        // is not part of a segment id.
        while (pos < len && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
            pos++;
        // Catches a leading or doubled blank at the end of the text, a separator before the first
        // id and a stray character after a number, as in "12a", where the next round starts at the
        // a.
        if (pos == len || text[pos] < '0' || text[pos] > '9') {
            // A sign is reported at its own place, other errors at the start of the entry. In "1,
            // -3" the offset is 3, the minus; in "1, x" it is 2, the blank.
            const size_t at = pos < len && (text[pos] == '+' || text[pos] == '-') ? pos : start;
            vrx_log(0, "%s:+%d: invalid character '%c'", label, static_cast<int>(at), at < len ? text[at] : '\0');
            return AR_EINVAL;
        }
        uint64_t v = 0;
        for (; pos < len && text[pos] >= '0' && text[pos] <= '9'; pos++) {
            const unsigned d = static_cast<unsigned>(text[pos] - '0');
            // Tests for overflow before the multiplication. With v = 1844674407370955161 a next
            // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
            if (v > (UINT64_MAX - d) / 10) {
                vrx_log(0, "%s:+%d: segment id is too big", label, static_cast<int>(start));
                return AR_EINVAL;
            }
            v = v * 10 + d;
        }
        if (v == 0) {
            vrx_log(0, "%s:+%d: segment id cannot be 0", label, static_cast<int>(start));
            return AR_EINVAL;
        }
        // Compares with the last accepted id: 3, 7 passes, but 7, 7 and 7, 3 are refused.
        if (!ids.empty() && v <= ids.back()) {
            vrx_log(0, "%s:+%d: segment %llu must be greater than previous %llu", label, static_cast<int>(start),
                    static_cast<unsigned long long>(v), static_cast<unsigned long long>(ids.back()));
            return AR_EINVAL;
        }
        // Room grows in steps of 1024 ids.
        if (ids.size() == ids.capacity())
            ids.reserve(ids.size() + 1024);
        ids.push_back(v);
        // Skips a run of separators, so "1,,2" and a closing newline in a file are accepted.
        while (pos < len && is_sep(text[pos], seps))
            pos++;
    }
    // The library call takes a 32-bit count, and a larger one would be cut short by the cast.
    if (ids.size() > UINT32_MAX)
        return AR_EINVAL;
    return archive_remove_segments(a, static_cast<uint32_t>(ids.size()), ids.data());
}

// Takes the archive and flags as arguments so that both the single command and cmd_validate_all
// can use it.
int validate_trees(archive *a, uint8_t stop_on_error, uint8_t no_password)
{
    ar_validate_opts o = validate_opts(stop_on_error, no_password);
    return archive_validate_trees(report_level(), a, &o);
}

int cmd_validate_trees(archive_cmd *cmd)
{
    return validate_trees(main_archive, cmd->stop_on_error, cmd->no_password);
}

int cmd_validate_segments(archive_cmd *cmd)
{
    ar_validate_opts o = validate_opts(cmd->stop_on_error, 0);
    return archive_validate_segments(report_level(), main_archive, cmd->slice_id, &o);
}

int cmd_validate_hash(archive_cmd *)
{
    return archive_validate_hashes(report_level(), main_archive, setup_progress());
}

// With the fix option the missing objects are repaired instead of checked, and the report level
// plays no part.
int cmd_validate_objects(archive_cmd *cmd)
{
    return cmd->fix ? archive_fix_missing_objects(main_archive, setup_progress())
                    : archive_validate_objects(report_level(), main_archive, setup_progress());
}

int cmd_fix_dedup(archive_cmd *)
{
    return archive_fix_dedup(main_archive, common_options.temp_dir);
}

int cmd_validate_refs(archive_cmd *)
{
    return archive_validate_segment_refs(main_archive);
}

int cmd_validate_user_size(archive_cmd *)
{
    return archive_validate_user_size(main_archive);
}

// The fix option switches from checking to repairing; stop_on_error matters to the check alone.
int cmd_validate_holes_size(archive_cmd *cmd)
{
    return cmd->fix ? archive_fix_holes_size(main_archive)
                    : archive_validate_holes_size(main_archive, cmd->stop_on_error);
}

int cmd_fix_user_size(archive_cmd *)
{
    return archive_fix_user_size(main_archive);
}

int cmd_fix_segment_refs(archive_cmd *)
{
    return archive_fix_segment_refs(main_archive);
}

// The argument takes three forms: "-" reads the list from standard input, "@path" from a file, and
// anything else is the list itself, separated by commas. A missing argument becomes an empty list,
// which is refused.
int cmd_remove_segments(archive_cmd *cmd)
{
    const char *arg = cmd->src ? cmd->src : "";
    if (!std::strcmp(arg, "-")) {
        vrx_buffer buf(list_max + 1);
        size_t len = 0;
        if (int rc = read_stdin(buf.p, &len))
            return rc;
        // read_stdin reports an oversized list through its length, not through an error code.
        if (len > list_max) {
            vrx_log(0, "-: input is too big");
            return AR_EINVAL;
        }
        return remove_segments_sep(main_archive, "-", buf.p, len, "\n\r");
    }
    if (arg[0] == '@')
        return remove_from_file(main_archive, arg + 1);
    return remove_segments_sep(main_archive, "--", arg, std::strlen(arg), ",");
}

namespace {

// Holds the separator for the next item, as bad_item is called once per item and has no other
// memory between calls.
struct corrupted_walk {
    const char *sep = "\n";
};

}  // namespace

// Adds the other hard link names of a corrupted item to the JSON object bad_item has open. If the
// link map cannot be opened the names are left out and the item is still reported.
void dump_links(archive *a, const ar_corrupted_item *entry)
{
    lsm_nlink_iter it{};
    if (lsm_nlink_map_iter_init(archive_get_lsm(a, 3), &it) != 0)
        return;
    // The key and opening bracket are carried by the first separator, so an item without other
    // names gets no empty "other_names" array.
    const char *sep = ", \"other_names\":[\n";
    bool printed = false;
    for (int rc = lsm_nlink_map_lookup(&it, entry->item_id, entry->last_slice_id, entry->last_slice_id); rc > 0;
         rc = lsm_nlink_map_lookup_next(&it)) {
        if (it.link.slice_id < entry->last_slice_id)
            break;  // a link of an older slice
        // This is the name bad_item has already printed for the item.
        if (ar_paths_cmp_fast(it.link.name, it.link.name_len, entry->name, entry->name_len) == 0)
            continue;
        char *name = archive_json_escape_string(it.link.name, it.link.name_len);
        std::printf("%s\"%s\"", sep, name ? name : "");
        vrx_free(name);
        sep = ",\n";
        printed = true;
    }
    lsm_nlink_map_iter_release(&it);
    if (printed)
        std::printf("]");
}

// Callback for archive_enum_corrupted_items; prints one object of the "failed_items" array. The
// escaped name is owned here and freed after printing, and a null one is shown as an empty string.
int bad_item(void *context, archive *a, const ar_corrupted_item *item)
{
    auto *walk = static_cast<corrupted_walk *>(context);
    char *name = archive_json_escape_string(item->name, item->name_len);
    std::printf("%s{\"name\": \"%s\", \"stream\": %u, \"stream_sz\": %llu, \"first_slice_id\": %d, \"last_slice_id\": %d",
                walk->sep, name ? name : "", item->stream_id, static_cast<unsigned long long>(item->stream_sz),
                static_cast<int>(item->first_slice_id), static_cast<int>(item->last_slice_id));
    vrx_free(name);
    dump_links(a, item);
    std::printf("}");
    walk->sep = ",\n ";
    return 0;
}

// Writes the full JSON report of a slice validation, where code is the result of the validation
// itself. The return value covers just the two lists made here, so validate_slices can tell a
// failed report from a failed check.
int validate_slice_print(int code, archive *a, const ar_slice_validate_result *res)
{
    const char *type = archive_get_meta(a, 0);
    std::printf("{\n\t\"result\": %d,\n\t\"backup_type\": \"%s\",\n\t\"slice_cnt\": %d,\n\t\"failed_cnt\": %d,\n\t"
                "\"valid_nr\": %d,\n\t\"io_errors\": %llu,\n\t\"crc_errors\": %llu,\n\t\"other_errors\": %llu,\n\t"
                "\"failed_slices\": [",
                code, type ? type : "", static_cast<int>(archive_get_slice_cnt(a)), static_cast<int>(res->failed_cnt),
                static_cast<int>(res->valid_nr), static_cast<unsigned long long>(res->io_errors),
                static_cast<unsigned long long>(res->crc_errors), static_cast<unsigned long long>(res->other_errors));
    for (uint32_t i = 0; i < res->failed_cnt; i++)
        std::printf("%s%u", i == 0 ? "" : i % 16 == 0 ? ", " : ",\n\t\t", res->failed_slices[i]);
    std::printf("],\n\t\"failed_segments\": [");
    for (uint32_t i = 0; i < res->failed_seg_cnt; i++) {
        const ar_failed_segment &g = res->failed_segs[i];
        const char *sep = i == 0 ? "\n\t\t" : ",\n\t\t";
        uint32_t volume = 0;
        uint64_t offset = 0;
        // With a known, non-zero volume an entry is [id, offset, size, volume, offset in volume].
        // Otherwise it has the first three values alone.
        if (archive_get_volume_offset(a, g.offset, &volume, &offset) == 0 && volume)
            std::printf("%s[%llu, %llu, %u, %u, %llu]", sep, static_cast<unsigned long long>(g.id),
                        static_cast<unsigned long long>(g.offset), g.size, volume,
                        static_cast<unsigned long long>(offset));
        else
            std::printf("%s[%llu, %llu, %u]", sep, static_cast<unsigned long long>(g.id),
                        static_cast<unsigned long long>(g.offset), g.size);
    }
    std::printf("],\n\t");
    // The lists say what they can: without the key (--no-password) that
    // may be nothing, which is no failure of the validation.  A read that
    // fails them fails the run.
    archive_cmd empty{};
    // The zeroed command starts the list at slice 0, and this flag brings in unfinished slices as
    // well.
    empty.show_incomplete = 1;
    int rc = print_slice_list(a, &empty);
    if (rc == AR_EPASSWORD)
        rc = 0;
    if (rc < 0)
        vrx_log(0, "vaultctl: slice list error %d", rc);
    std::printf(",\n\t\"failed_items\": [");
    ar_enum_corrupted_opts opts{setup_progress(), common_options.temp_dir};
    corrupted_walk walk;
    int items = archive_enum_corrupted_items(a, &opts, res, bad_item, &walk);
    if (items == AR_EPASSWORD)
        items = 0;
    std::printf("]\n}\n");
    std::fflush(stdout);
    // The slice list error wins over one from the item search, but both lists have been attempted
    // by then.
    return rc ? rc : items;
}

// Validates and then prints the report whatever the outcome, since the report is what shows the
// failures. The validation's own error takes precedence over a printing error.
int validate_slices(archive *a, uint32_t slice_id, uint8_t stop_on_error, uint8_t no_password)
{
    ar_validate_opts o = validate_opts(stop_on_error, no_password);
    ar_slice_validate_result res{};
    const int rc = archive_validate_slices(__vrx_log_level, a, slice_id, &o, &res);
    const int printed = validate_slice_print(rc, a, &res);
    // Must follow the printing, which reads the failed slice and segment arrays in res.
    archive_slice_validate_result_free(&res);
    return rc ? rc : printed;
}

int cmd_validate_slices(archive_cmd *cmd)
{
    return validate_slices(main_archive, cmd->slice_id, cmd->stop_on_error, cmd->no_password);
}

// Handed to the library by validate_space_usage, which gets the map of used extents back through
// it. The used part is printed even if listing the unused space failed, and that error is returned
// at the end.
int dump_space_usage(archive *a, const ar_used_map *used)
{
    std::printf("{\"unused\": ");
    int rc = dump_unused(a, 0, 0, false);
    std::printf(", \"used\": [");
    const char *sep = "";
    for (size_t i = 0; i < used->count; i++) {
        const ar_used_ext &e = used->exts[i];
        char text[48];
        // An extent without a description is printed with its range alone.
        const bool described = used_describe(text, sizeof text, e.value) > 0;
        // Extents are in pages and printed in bytes, with an exclusive end: start 2 and len 3 run
        // from 2 * kPageSize to 5 * kPageSize.
        std::printf("%s\n{\"start\": %llu, \"end\":%llu, \"len\": %llu%s%s}", sep,
                    static_cast<unsigned long long>(e.start * kPageSize),
                    static_cast<unsigned long long>((e.start + e.len) * kPageSize),
                    static_cast<unsigned long long>(e.len * kPageSize), described ? ", " : "", described ? text : "");
        sep = ",";
    }
    std::printf("]}\n");
    std::fflush(stdout);
    return rc;
}

namespace {

// Shared by the single command and cmd_validate_all. The temporary directory is set on the archive
// and also passed in the options.
int validate_space_usage(archive *a)
{
    archive_set_temp_dir(a, common_options.temp_dir);
    ar_space_usage_opts o{common_options.temp_dir, dump_space_usage, 0};
    return archive_validate_space_usage(a, &o);
}

}  // namespace

int cmd_validate_space_usage(archive_cmd *)
{
    return validate_space_usage(main_archive);
}

int cmd_fix_space_usage(archive_cmd *)
{
    archive_set_temp_dir(main_archive, common_options.temp_dir);
    return archive_fix_space_usage(main_archive);
}

// Runs the checks of the table in order and returns the first non-zero result, so a later success
// cannot hide an earlier failure. Without stop_on_error the remaining checks still run.
int cmd_validate_all(archive_cmd *cmd)
{
    archive *a = main_archive;
    // One check: its progress line, its name for the log and the function to run. The lambdas
    // capture nothing, which lets them convert to plain function pointers in a constexpr table.
    struct Step {
        const char *line;
        const char *what;  // said where it was not checked
        int (*run)(archive *, const archive_cmd *);
    };
    static constexpr Step steps[] = {
        {"Validating trees...", "Trees",
         [](archive *x, const archive_cmd *c) { return validate_trees(x, c->stop_on_error, c->no_password); }},
        {"Validating segment refs...", "Segment refs",
         [](archive *x, const archive_cmd *) { return archive_validate_segment_refs(x); }},
        {"Validating space usage...", "Space usage",
         [](archive *x, const archive_cmd *) { return validate_space_usage(x); }},
        {"Validating holes size...", "Holes size",
         [](archive *x, const archive_cmd *c) { return archive_validate_holes_size(x, c->stop_on_error); }},
        {"Validating slices...", "Slices",
         [](archive *x, const archive_cmd *c) {
             return validate_slices(x, AR_SLICE_LAST, c->stop_on_error, c->no_password);
         }},
    };
    int first = 0;
    for (const Step &s : steps) {
        vrx_log(2, "%s", s.line);
        const int rc = s.run(a, cmd);
        // A step that needs the key fails without it, and says so: none
        // passes having checked nothing.
        if (rc == AR_EPASSWORD)
            vrx_log(1, "%s not checked: the archive is encrypted and its key is not given", s.what);
        if (rc && !first)
            first = rc;
        if (rc && cmd->stop_on_error)
            break;
    }
    return first;
}

int cmd_validate_orphan_exts(archive_cmd *)
{
    return archive_validate_orphan_exts(report_level(), main_archive);
}

int cmd_clean_orphan(archive_cmd *)
{
    return archive_clean_orphan_segments(main_archive);
}

// Slice commands: create, finish, clean up and list slices, and the slice
// JSON record other listings share.
#include <cstdio>

#include "cmd_handlers.h"
#include "progress.h"

// Takes p[0] as the most significant byte, so the result printed as 16 hex digits shows the bytes
// in stored order: 01 02 03 04 05 06 07 08 gives 0102030405060708. p must have eight readable
// bytes.
uint64_t uuid_half(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// Writes one slice as a complete JSON object without a separator or newline, so callers can place
// it in their own arrays. An in_snapshot of -1 leaves that field out; other values are printed as
// given.
void slice_print_json(const ar_slice *s, int in_snapshot)
{
    if (s->type < AR_SLICE_FULL || s->type > AR_SLICE_DIFF)
        vrx_bug_at(VRX_WHERE_);
    char *features = slice_features2str(s->features);
    std::printf("{\"slice_id\": %u, \"type\": \"%s\", \"user_type\": \"%s\", \"features\": %u, "
                "\"features_text\": \"%s\", \"deleted\": %d, ",
                s->id, slice_type2str(s->type), slice_type2str(s->user_type), s->features, features, s->deleted);
    // The feature text belongs to this function and has to outlive the printf above.
    vrx_free(features);
    if (in_snapshot != -1)
        std::printf("\"in_snapshot\": %d, ", in_snapshot);
    // ftime_text starts empty because a zero ftime skips the conversion, and the field is then
    // printed as "".
    char ctime_text[20], ftime_text[20] = "";
    ar_ms_to_datetime(ctime_text, sizeof ctime_text, s->ctime);
    uint64_t duration = 0;
    if (s->ftime) {
        ar_ms_to_datetime(ftime_text, sizeof ftime_text, s->ftime);
        // Times are in milliseconds and the duration in whole seconds: ctime 1000 and ftime 3500
        // give 2. The comparison guards the unsigned subtraction, which would wrap for a finish
        // time before the creation time.
        duration = s->ftime > s->ctime ? (s->ftime - s->ctime) / 1000 : 0;
    }
    std::printf("\"user_size\": %llu, \"compr_size\": %llu, \"data_size\": %llu, \"ctime\": %llu, "
                "\"ctime_text\": \"%s\", \"ftime\": %llu, \"ftime_text\": \"%s\", \"create_duration\": %llu, "
                "\"prev_full_slice\": %u, \"base_full_slice\": %u, \"last_segment_id\": %llu, "
                "\"uuid\": \"%016llx%016llx\", \"items\": {\"added\": %u, \"changed\": %u, \"removed\": %u}}",
                static_cast<unsigned long long>(s->user_size), static_cast<unsigned long long>(s->compr_size),
                static_cast<unsigned long long>(s->data_size), static_cast<unsigned long long>(s->ctime), ctime_text,
                static_cast<unsigned long long>(s->ftime), ftime_text, static_cast<unsigned long long>(duration),
                s->prev_full, s->base_full, static_cast<unsigned long long>(s->last_segment_id),
                static_cast<unsigned long long>(uuid_half(s->uuid)),
                static_cast<unsigned long long>(uuid_half(s->uuid + 8)),
                s->items_added, s->items_changed, s->items_removed);
}

// Prints a bare "slices" member, so the caller has to supply the enclosing braces. Returns 0 at
// the end of the list or the negative error that stopped it; the array is closed in both cases.
int print_slice_list(archive *a, const archive_cmd *cmd)
{
    ar_slice_list req{};
    // Without -S the list starts at the first (or, reversed, the newest) slice.
    req.start_id = cmd->slice_id == no_slice_id ? 0 : cmd->slice_id;
    // Completeness is the inverted option: AR_SLICE_LIST_COMPLETE_ONLY is set unless
    // show_incomplete asks for unfinished slices too.
    req.flags = static_cast<uint8_t>((cmd->show_deleted ? AR_SLICE_LIST_DELETED : 0) |
                                     (cmd->show_incomplete ? 0 : AR_SLICE_LIST_COMPLETE_ONLY) |
                                     (cmd->show_hidden ? AR_SLICE_LIST_HIDDEN : 0) |
                                     (cmd->reversed_order ? AR_SLICE_LIST_NEWEST_FIRST : 0));
    std::printf("\"slices\": [");
    int rc = ar_slice_list_start(a, &req);
    // The separator goes before each record and changes after the first, so no comma is left
    // before the closing bracket.
    const char *sep = "\n";
    while (rc > 0) {
        std::printf("%s", sep);
        sep = ",\n";
        slice_print_json(&req.slice, -1);
        rc = ar_slice_list_next(&req);
    }
    ar_slice_list_release(&req);
    std::printf("]");
    return rc;
}

// Takes the first record of a newest-first listing. Hidden and unfinished slices count, deleted
// ones are not asked for. *out is written only when a slice was found, so the caller must
// initialise it.
int last_slice(archive *a, ar_slice *out)
{
    ar_slice_list req{};
    req.flags = AR_SLICE_LIST_HIDDEN | AR_SLICE_LIST_NEWEST_FIRST;
    const int rc = ar_slice_list_start(a, &req);
    if (rc > 0)
        *out = req.slice;
    ar_slice_list_release(&req);
    return rc;
}

int cmd_slice_list(archive_cmd *cmd)
{
    std::printf("{");
    int rc = print_slice_list(main_archive, cmd);
    std::printf("}\n");
    std::fflush(stdout);
    // The JSON is already closed and flushed here, so a listing error shows up in the log and the
    // exit code, after whatever records were read.
    if (rc < 0) {
        vrx_log(0, "vaultctl: slice list error %d", rc);
        return rc;
    }
    return 0;
}

int cmd_slice_create(archive_cmd *cmd)
{
    // An incremental slice after a differential one keeps the chain's kind.
    uint8_t second = cmd->slice_type;
    // Zeroed because last_slice leaves it alone in an archive without slices; an id of 0 below
    // then means there is no previous slice.
    ar_slice last{};
    if (cmd->slice_type == AR_SLICE_INC) {
        if (int rc = last_slice(main_archive, &last); rc < 0)
            return rc;
        if (last.id && last.type == AR_SLICE_DIFF)
            second = AR_SLICE_DIFF;
    }
    return archive_slice_create_ex(main_archive, cmd->slice_type, second, cmd->features, cmd->uuid, 0);
}

int cmd_slice_finish(archive_cmd *)
{
    // Checked first so that the user gets a plain message instead of an error from the finish
    // call.
    if (!archive_slice_unfinished(main_archive)) {
        vrx_log(0, "vaultctl: Can't finish slice if there are no unfinished slices in archive");
        return AR_EINVAL;
    }
    return archive_slice_finish(main_archive);
}

int cmd_slice_cleanup(archive_cmd *)
{
    return archive_slice_cleanup(main_archive);
}

int cmd_set_slice_comment(archive_cmd *cmd)
{
    // The unfinished slice, else the last one.
    uint32_t id = 0;
    // The lambda fills id through checked_call, whose non-zero result ends the command before the
    // id is used.
    if (int rc = checked_call(main_archive, [&] { id = archive_slice_get_current(main_archive).id; }))
        return rc;
    return archive_slice_set_comment(main_archive, id, cmd->name);
}

int cmd_new_chain(archive_cmd *cmd)
{
    return archive_slice_start_chain(main_archive, cmd->slice_type);
}

// Picks one of three removals: slice id 0 removes the first slice and reports which one it was, a
// given max removes a range starting at slice_id, and otherwise the single slice goes.
int cmd_slice_rm(archive_cmd *cmd)
{
    ar_progress *progress = setup_progress();
    if (cmd->slice_id == 0) {
        uint32_t removed = 0;
        int rc = archive_slice_rm_first(main_archive, &removed, progress);
        if (rc == 0)
            vrx_log(2, "Successfully deleted slice %u", removed);
        return rc;
    }
    // 0xFFFFFFFF marks that no upper bound was given.
    if (cmd->max != 0xFFFFFFFFu)
        return archive_slice_rm_range(main_archive, cmd->slice_id, cmd->max, progress);
    return archive_slice_rm(main_archive, cmd->slice_id, progress);
}

int cmd_slice_comment(archive_cmd *cmd)
{
    char text[1024] = {};
    int rc = archive_slice_get_comment(main_archive, cmd->slice_id, text, sizeof text);
    // Ends the text even if the comment filled the whole buffer, since it is printed with %s.
    text[sizeof text - 1] = 0;
    // A positive result means there is text to print and becomes success. Zero prints nothing and
    // also succeeds.
    if (rc > 0) {
        vrx_log(3072, "%s", text);
        return 0;
    }
    if (rc == AR_ENOTFOUND)
        vrx_log(0, "slice comment not found for slice %u", cmd->slice_id);
    return rc;
}

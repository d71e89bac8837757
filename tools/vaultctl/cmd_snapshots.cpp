// --snapshots: the snapshots a snapshotting storage keeps of the archive,
// with their slices, their expiry, or the space each one allocated and freed.
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive_io_utils.h"
#include "cmd_handlers.h"
#include "rewrite_check.h"

// Only the stand-in archive library has it.
#pragma weak archive_get_uuid

namespace {

unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

// State carried through one --changes walk. snapshots_space_usage_cb gets it as its context
// pointer for each snapshot and adds to it; cmd_snapshots reads the totals and the error
// afterwards.
struct walk_ctx {
    ar_snapshot_slice_list *list;
    ar_error error;
    uint8_t nimbus;
    // Serves both as the number of snapshots printed and as the index of the current one in
    // list->entries, so it must go up exactly once per printed snapshot.
    uint32_t printed;
    uint64_t allocated, freed;
};

// cmd_snapshots is handed a directory and a name but no command record, so its options are looked
// up in the parsed command list. Reaching the end without a match is treated as a program bug.
archive_cmd *snapshots_record()
{
    for (archive_cmd *cmd = cmd_list.first; cmd; cmd = cmd->next)
        if (cmd->id == CMD_SNAPSHOTS)
            return cmd;
    vrx_bug_at(VRX_WHERE_);
}

// Prints the fields of a snapshot without the enclosing braces, so callers can append their own
// members. An offset of -1 means the caller has none to compare; a differing one is logged, and
// the entry's own offset is printed.
void snapshot_print_json(const ar_snapshot_slice_list *l, uint32_t index, int64_t offset)
{
    char text[20] = "";
    if (index < l->count) {
        const ar_snapshot_entry &e = l->entries[index];
        if (offset != -1 && e.offset != static_cast<uint64_t>(offset))
            vrx_log(0, "vaultctl: snapshot %u is at %llu, not at %lld", index, ull(e.offset),
                    static_cast<long long>(offset));
        // Entry times are in seconds, while the JSON and the date conversion use milliseconds.
        ar_ms_to_datetime(text, sizeof text, e.time * 1000);
        std::printf("\"offset\": %lld, \"time\": %llu, \"time_text\": \"%s\"", static_cast<long long>(e.offset),
                    ull(e.time * 1000), text);
    } else {
        std::printf("\"offset\": %lld, \"time\": %llu, \"time_text\": \"%s\"", static_cast<long long>(offset), 0ull,
                    "");
    }
    // A snapshot lasts until the next one is taken plus the lifetime; the
    // last one of a deleted archive from its own time.
    const ar_snapshot_entry *expiry = nullptr;
    // Written as index + 1 < count rather than index < count - 1, which would wrap for an empty
    // list.
    if (index + 1 < l->count)
        expiry = &l->entries[index + 1];
    else if (index + 1 == l->count && l->deleted)
        expiry = &l->entries[index];
    uint64_t exp = 0;
    char exp_text[20] = "";
    // Without a lifetime, or for the newest snapshot of an archive that still exists, no expiry is
    // known and 0 with an empty text is printed.
    if (l->lifetime_hr && expiry) {
        // The lifetime is widened to 64 bits before the multiplication. With 24 hours and a next
        // snapshot at 1000000 s this gives (1000000 + 86400) * 1000 = 1086400000 ms.
        exp = (expiry->time + uint64_t{l->lifetime_hr} * 3600) * 1000;
        ar_ms_to_datetime(exp_text, sizeof exp_text, exp);
    }
    std::printf(", \"exp_time\": %llu, \"exp_time_text\": \"%s\"", ull(exp), exp_text);
}

// Bytes of the deallocated extents from offset on: space the archive gave
// back to the storage since a snapshot of that size.
int calc_deallocated_size(archive *a, uint64_t from, uint64_t *bytes)
{
    *bytes = 0;
    // The tree calls below may be absent from the linked library, so this check has to come before
    // the first of them.
    if (int rc = archive_trees_readable())
        return rc;
    lsm_tree *map = archive_get_lsm(a, 6);
    lsm_umap_iter it;
    const uint64_t first = from / AR_IO_PAGE_SIZE;
    int rc = lsm_umap_iter_init_ex(map, &it, first, lsm_umap_last_index(map), 0);
    if (rc)
        return rc;
    uint64_t pages = 0;
    // Walks the extents by page index and adds up the pages of those marked deallocated. The loop
    // ends with 0 when the range is exhausted or a negative error, which is returned together with
    // the sum so far.
    for (rc = lsm_umap_lookup_ge_in_range(&it, first); rc > 0; rc = lsm_umap_lookup_next_in_range(&it))
        if (it.ext.deallocated)
            pages += it.ext.len;
    lsm_umap_iter_release(&it);
    *bytes = pages * AR_IO_PAGE_SIZE;
    return rc;
}

// Appends the slices of an archive, deleted, hidden and unfinished ones included. After a negative
// result out still holds the records read before the failure.
int collect_slices(archive *a, std::vector<ar_slice> &out)
{
    ar_slice_list req{};
    req.flags = AR_SLICE_LIST_DELETED | AR_SLICE_LIST_HIDDEN;
    int rc = ar_slice_list_start(a, &req);
    for (; rc > 0; rc = ar_slice_list_next(&req))
        out.push_back(req.slice);
    ar_slice_list_release(&req);
    return rc;
}

void print_slices(const char *head, const std::vector<ar_slice> &slices)
{
    std::printf("%s", head);
    const char *sep = "";
    for (const ar_slice &s : slices) {
        std::printf("%s\n", sep);
        slice_print_json(&s, -1);
        sep = ",";
    }
}

// Tells whether two snapshots hold the same archive, as the name may have been reused by a new
// one. If the uuid call is not linked in, its address is null; the check is then reported as not
// done and the answer is yes.
bool same_identity(archive *a, archive *b)
{
    if (!archive_get_uuid) {
        output_gate::say_unchecked(tool_name(), "archive", "archive_get_uuid",
                                   "each snapshot is taken to hold the archive it was taken of");
        return true;
    }
    uint8_t x[16], y[16];
    archive_get_uuid(a, x);
    archive_get_uuid(b, y);
    return !std::memcmp(x, y, sizeof x);
}

// The slices deleted, modified and added between two snapshots, from both
// slice lists in id order.
int print_slice_changes(archive *prev, archive *cur, bool same)
{
    std::vector<ar_slice> before, after, deleted, modified, added;
    int prev_rc = prev ? collect_slices(prev, before) : 0;
    int cur_rc = collect_slices(cur, after);
    const uint32_t prev_current = prev ? ar_slice_current_id(prev) : 0;
    size_t i = 0, j = 0;
    // Another archive shares no slices with the old one, even where ids match. Moving i to the end
    // skips the merge and leaves j at 0, so the whole new list counts as added.
    if (!same) {
        deleted = before;
        i = before.size();
    }
    while (i < before.size()) {
        if (j >= after.size()) {
            deleted.insert(deleted.end(), before.begin() + static_cast<ptrdiff_t>(i), before.end());
            break;
        }
        if (before[i].id < after[j].id) {
            deleted.push_back(before[i++]);
        } else if (before[i].id == after[j].id) {
            // A slice in both lists counts as modified if it is now deleted, or if it was the
            // current one at the earlier snapshot and may have been written to since.
            if (after[j].deleted || after[j].id == prev_current)
                modified.push_back(after[j]);
            i++, j++;
        } else {
            modified.push_back(after[j++]);
        }
    }
    // If the earlier list could not be read, slices missing from it prove nothing, so none are
    // called added.
    if (prev_rc >= 0)
        added.assign(after.begin() + static_cast<ptrdiff_t>(j), after.end());
    if (prev_rc < 0 || cur_rc < 0)
        modified.clear();
    print_slices(",\n\"slices\": {\"deleted\": [", deleted);
    print_slices("], \"modified\": [", modified);
    print_slices("], \"added\": [", added);
    // Closes the array, the "slices" object and the snapshot object that snapshots_space_usage_cb
    // opened.
    std::printf("]}}");
    return prev_rc < 0 ? prev_rc : cur_rc < 0 ? cur_rc : 0;
}

// The unsigned subtraction wraps and the cast turns it into a signed change: 100 and 150 give -50.
int64_t diff(uint64_t a, uint64_t b)
{
    return static_cast<int64_t>(a - b);
}

// Prints one snapshot with what changed since the previous one. prev is null for the first
// snapshot, which is then charged with its whole live space.
int snapshots_space_usage_cb(uint64_t offset, archive *prev, archive *cur, void *ctx)
{
    auto &c = *static_cast<walk_ctx *>(ctx);
    ar_space_usage u{}, p{};
    // A snapshot whose figures cannot be read is not printed.
    if (archive *unread = space_usage_of(cur, &u) ? cur : prev && space_usage_of(prev, &p) ? prev : nullptr) {
        // The code is fetched before the error is moved out of the archive that failed.
        const int failed = archive_get_io_error(unread)->code;
        ar_error_move(&c.error, archive_get_io_error(unread));
        return failed;
    }
    const bool same = !prev || same_identity(prev, cur);
    int64_t allocated = 0, freed = 0;
    int rc = 0;
    if (!prev) {
        // Live space is the total less what has been deallocated: 100 and 30 give 70.
        allocated = diff(u.total, u.deallocated);
    } else if (!c.nimbus) {
        allocated = diff(u.total, p.total);
        freed = diff(u.deallocated, p.deallocated);
    } else if (!same) {
        // On a nimbus storage a different archive replaced the old one, so the new live space
        // counts as allocated and the old live space as freed.
        allocated = diff(u.total, u.deallocated);
        freed = diff(p.total, p.deallocated);
    } else {
        uint64_t d = 0;
        rc = calc_deallocated_size(cur, archive_get_size(prev), &d);
        // d is space past the previous size that was used and given back in between, so it is
        // taken out of both figures. Total going from 100 to 150 and deallocated from 10 to 35
        // with d = 20 gives 30 allocated and 5 freed.
        allocated = diff(u.total, p.total + d);
        freed = diff(u.deallocated, d + p.deallocated);
    }
    // The snapshot itself shows negative changes, but they do not reduce the totals.
    c.allocated += allocated > 0 ? static_cast<uint64_t>(allocated) : 0;
    c.freed += freed > 0 ? static_cast<uint64_t>(freed) : 0;
    std::printf("%s\n{", c.printed ? "," : "");
    snapshot_print_json(c.list, c.printed, static_cast<int64_t>(offset));
    std::printf(", \"allocated\": %lld, \"freed\": %lld,\n", static_cast<long long>(allocated),
                static_cast<long long>(freed));
    std::printf("\"space_usage\": {\"metadata\": %llu, \"data\": %llu, \"deallocated\": %llu, \"unused\": %llu, "
                "\"total\": %llu, \"compressed\": %llu, \"user\": %llu}",
                ull(u.metadata), ull(u.data), ull(u.deallocated), ull(u.unused), ull(u.total), ull(u.compressed),
                ull(u.user));
    const int walk_rc = print_slice_changes(prev, cur, same);
    c.printed++;
    if (!rc)
        rc = walk_rc;
    if (rc < 0 && ar_error_is_io(rc)) {
        archive *failed = walk_rc < 0 && prev ? prev : cur;
        ar_error_move(&c.error, archive_get_io_error(failed));
    }
    return rc;
}

// Prints slices grouped by snapshot. The list yields one slice at a time, and a change of offset
// closes the current group and opens the next.
int list_snapshots(ar_snapshot_slice_list *l, const archive_cmd *cmd, ar_error *err)
{
    ar_snapshot_slice_list_set_start_slice_id(l, cmd->slice_id == no_slice_id ? 0 : cmd->slice_id);
    l->flags = static_cast<uint8_t>(AR_SLICE_LIST_DELETED | (cmd->show_incomplete ? 0 : AR_SLICE_LIST_COMPLETE_ONLY) |
                                    AR_SLICE_LIST_HIDDEN);
    bool open = false;
    uint64_t offset = 0;
    const char *sep = "";
    int rc;
    while ((rc = ar_snapshot_slice_list_next(l, err)) > 0) {
        // The open flag is needed besides the offset, since a first snapshot at offset 0 would
        // otherwise match the initial value and get no header.
        if (!open || l->offset != offset) {
            char text[20];
            ar_ms_to_datetime(text, sizeof text, l->time_ms);
            std::printf("%s\n{\"offset\": %llu, \"time\": %llu, \"time_text\": \"%s\", \"slices\": [\n",
                        open ? "]}," : "", ull(l->offset), ull(l->time_ms), text);
            open = true;
            offset = l->offset;
            sep = "";
        }
        std::printf("%s", sep);
        slice_print_json(&l->slice, l->in_snapshot);
        sep = ",\n";
    }
    std::printf("%s]}\n", open ? "]}" : "");
    return rc;
}

}  // namespace

// Prints the common header and then one of three bodies: raw entries, changes between snapshots,
// or slices per snapshot. Each body closes the JSON itself.
int cmd_snapshots(ar_io_dir *dir, const char *name)
{
    const archive_cmd *cmd = snapshots_record();
    ar_error error{};
    ar_snapshot_slice_list *l = nullptr;
    int rc = ar_snapshot_slice_list_create(dir, name, &l, &error);
    if (rc < 0) {
        vrx_log(0, "vaultctl: unable to list the snapshots of %s (err %d %s)", name, rc,
                error.text ? error.text : ar_strerror(rc));
        ar_error_fini(&error);
        return rc;
    }
    std::printf("{\"lifetime_hr\": %u, \"deleted\": %u, \"as_suffix\": %u, \"snapshots\": [", l->lifetime_hr,
                l->deleted, l->as_suffix);
    if (cmd->raw) {
        for (uint32_t k = 0; k < l->count; k++) {
            std::printf("%s\n{", k ? "," : "");
            // Raw output uses just the entry table already in memory, so there is no offset to
            // compare and no archive to open here.
            snapshot_print_json(l, k, -1);
            std::printf("}");
        }
        std::printf("]}\n");
    } else if (cmd->show_changes) {
        walk_ctx c{l, {}, static_cast<uint8_t>(is_nimbus_dir(&main_storage_options)), 0, 0, 0};
        rc = ar_snapshot_slice_list_walk(l, snapshots_space_usage_cb, &c, &c.error);
        // Collects the walk's error in the same variable the other paths use, so the message and
        // the cleanup below serve them all.
        ar_error_move(&error, &c.error);
        std::printf("],\n\"total\": {\"allocated\": %llu, \"freed\": %llu}}\n", ull(c.allocated), ull(c.freed));
    } else {
        rc = list_snapshots(l, cmd, &error);
    }
    std::fflush(stdout);
    if (rc < 0)
        vrx_log(0, "vaultctl: snapshots of %s: err %d (%s)", name, rc, error.text ? error.text : ar_strerror(rc));
    // Released after the log line above, which may print error.text.
    ar_error_fini(&error);
    ar_snapshot_slice_list_release(l);
    return rc < 0 ? rc : 0;
}

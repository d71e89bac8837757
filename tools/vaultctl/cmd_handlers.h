// Handlers of the per-archive commands, by family.  Each works on
// main_archive and returns the command's result code; run_cmd logs the
// failure line.
#ifndef VAULTCTL_CMD_HANDLERS_H
#define VAULTCTL_CMD_HANDLERS_H

#include <cstring>
#include <functional>

#include "created_file.h"
#include "vaultctl.h"

// Volume 0 of the main archive when this run created it.
extern created_entry main_archive_created;

// The archive's trees are reached through calls that only the stand-in
// archive library has: referenced weakly, so that vaultctl loads without
// them, and asked for by each command that reads a tree.
#pragma weak archive_get_lsm
#pragma weak lsm_get_name
#pragma weak lsm_get_level
#pragma weak lsm_get_nr_levels
#pragma weak lsm_walk
#pragma weak lsm_umap_last_index
// 0 when the archive library has them all; else says once which one it
// lacks, and AR_ENOTSUP.
int archive_trees_readable();

// The archive's number in log lines ("ar#%u"): 0 where the archive library
// has no call that gives it.
#pragma weak archive_get_id
inline uint32_t id_of(archive *a)
{
    return archive_get_id ? archive_get_id(a) : 0;
}

// The archive's page: map places and sizes counted in pages print as bytes.
constexpr uint64_t kPageSize = 4096;

// The bytes of the longest item name the archive takes.
constexpr size_t item_name_max = 65535;

// A record's text as the counted name of the archive library's item calls.
inline ar_name name_of(const char *text)
{
    return ar_name{text, text ? std::strlen(text) : 0};
}

// The library's calls with no room for a code (space usage, item, stream
// and slice information, the notary algorithm) leave a failed read in the
// archive's error record.  Runs call with that record emptied: 0 with the
// record as it was, or the failure's archive code with its detail left
// there for the failure line.  With `answered`, a call of which the run
// needs only some fields: when it tells that those are there, a failure the
// call left concerns the others and is dropped.
int checked_call(archive *a, const std::function<void()> &call, const std::function<bool()> &answered = {});
inline int space_usage_of(archive *a, ar_space_usage *out)
{
    return checked_call(a, [&] { *out = archive_get_space_usage(a); });
}
inline int item_info_of(archive *a, ar_item *item, const ar_item_info **out)
{
    return checked_call(a, [&] { *out = archive_item_get_info(item); });
}

// For the span of a copy loop, the command's coroutine runs on a worker
// thread: the file and archive calls it makes block there in place instead
// of each being handed to the pool and back.
class on_worker_thread {
public:
    on_worker_thread() : moved_(vrx_co_migrate_to_thread(nullptr) == 0) {}
    ~on_worker_thread()
    {
        if (moved_)
            vrx_co_migrate_from_thread();
    }
    on_worker_thread(const on_worker_thread &) = delete;
    on_worker_thread &operator=(const on_worker_thread &) = delete;

private:
    bool moved_;
};

// Item listing and reading.
int cmd_item_list(archive_cmd *cmd);
int cmd_list_versions(archive_cmd *cmd);
int cmd_item_get(archive_cmd *cmd);
int cmd_list_links(archive_cmd *cmd);
int cmd_find_name(archive_cmd *cmd);
int cmd_show_stream_changes(archive_cmd *cmd);

// Item writing.
int cmd_item_put(archive_cmd *cmd);
int cmd_item_rm(archive_cmd *cmd);
int cmd_item_rename(archive_cmd *cmd);
int cmd_item_link(archive_cmd *cmd);
int cmd_item_undo(archive_cmd *cmd);
int cmd_generate(archive_cmd *cmd);

// Slices.
int cmd_slice_list(archive_cmd *cmd);
int cmd_slice_create(archive_cmd *cmd);
int cmd_slice_finish(archive_cmd *cmd);
int cmd_slice_cleanup(archive_cmd *cmd);
int cmd_set_slice_comment(archive_cmd *cmd);
int cmd_new_chain(archive_cmd *cmd);
int cmd_slice_rm(archive_cmd *cmd);
int cmd_slice_comment(archive_cmd *cmd);
int cmd_replicate_from(archive_cmd *cmd);
// Eight bytes of a uuid as a big-endian number (uuids print as two halves).
uint64_t uuid_half(const uint8_t *p);
// One slice as a JSON object; in_snapshot -1 leaves that key out.
void slice_print_json(const ar_slice *slice, int in_snapshot);
// "\"slices\": [...]" of the record's slice filters; the walk's result.
int print_slice_list(archive *a, const archive_cmd *cmd);
// The newest slice that is not deleted, hidden or not: 1 with it in out, 0
// when there is none, or the list's failure.
int last_slice(archive *a, ar_slice *out);

// Container analysis.
int cmd_container_info(archive_cmd *cmd);

// Archive-level commands, run by main instead of a command list; dir and
// name: the archive's directory and file name.
int cmd_list_archives(const char *directory);
int cmd_storage_check();
int cmd_validate_pages();
int cmd_dump_pages(ar_io_dir *dir, const char *name);
int cmd_dump_headers(ar_io_dir *dir, const char *name);
int cmd_archive_du(ar_io_dir *dir, const char *name);
int cmd_archive_rm(ar_io_dir *dir, const char *name);
int cmd_last_good(ar_io_dir *dir, const char *name);
int cmd_snapshots(ar_io_dir *dir, const char *name);
// Metadata dumps.
int cmd_info(archive_cmd *cmd);
int cmd_dump_io_stat(archive_cmd *cmd);
int cmd_query_segment(archive_cmd *cmd);
int cmd_dump_segments(archive_cmd *cmd);
int cmd_get_segment(archive_cmd *cmd);
int cmd_dump_ctrees(archive_cmd *cmd);
int cmd_dump_ctree(archive_cmd *cmd);
int cmd_dump_data_map(archive_cmd *cmd);
int cmd_dump_dedup_map(archive_cmd *cmd);
int cmd_dump_links(archive_cmd *cmd);
int cmd_dump_name_map(archive_cmd *cmd);
int cmd_dump_sequential(archive_cmd *cmd);
int cmd_dump_unused(archive_cmd *cmd);
// The unused-extent map as JSON on standard output ("[...]"), its extents
// from offset for length bytes (all with length 0), deleted ones too with
// show_deleted; without offset and length its sums are checked against the
// stored space counters (-5100 on a difference).
int dump_unused(archive *a, uint64_t offset, uint64_t length, bool show_deleted);
// Where an extent's first byte lies in its segment's data: the record's
// position code x 16 (none: 0) + the extent's start - the record's base, in
// 32 bits.
inline uint32_t extent_in_segment(const lsm_dmap_ext &ext, const lsm_dmap_ext_info &info)
{
    return (info.pos == 0xFFFF ? 0u : uint32_t{info.pos} * 16u) + static_cast<uint32_t>(ext.start - info.base);
}
// A write of len bytes at off into the output path that gave n (bytes, or
// a negated runtime code): 0 when all went, else the failure, logged with
// the file's name (a short write is -5004).
int write_result(const char *path, uint64_t off, ssize_t n, size_t len);
// An output that failed half-way must not pass for a good one: a file the
// command created is removed; one that was there before is never removed,
// only emptied (its old bytes went at the open).
void discard_incomplete_output(const char *path, vrx_co_file *file, bool created);
// Hex text of exactly 2 x size digits into size bytes: 0, or -5099 after
// logging the invalid-hash line.
int hex_decode(const char *text, uint8_t *buf, uint32_t size);
// 2 x len hex digits (vrx_free).
char *hex_encode(const uint8_t *bytes, size_t len);

// Notary.  add_notary: the hash text decoded and added for the item.
int add_notary(const char *hash_text, ar_item *item);
int cmd_notarize(archive_cmd *cmd);
int cmd_notary_complete(archive_cmd *cmd);
int cmd_notary_root(archive_cmd *cmd);
int cmd_notary_status(archive_cmd *cmd);
int cmd_item_notary_proof(archive_cmd *cmd);
int cmd_validate_notary(archive_cmd *cmd);
int cmd_dump_notary(archive_cmd *cmd);
// The notary map's place among the archive's trees.
inline constexpr unsigned notary_map_index = 8;

// Lines for the user: into the log file when there is one, else on
// standard output.
int report_level();

// Validation, analysis and repair.
int validate_trees(archive *a, uint8_t stop_on_error, uint8_t no_password);
// Parses a list of strictly increasing segment ids (label and character
// positions in its messages) and removes the segments.
int remove_segments_sep(archive *a, const char *label, const char *text, size_t len, const char *seps);
int validate_slices(archive *a, uint32_t slice_id, uint8_t stop_on_error, uint8_t no_password);
// The slice validation report on standard output (also for a failed one):
// 0, or the first failure of the reads that fill its slice list and failed
// items, but for the key they may need (none without it).
int validate_slice_print(int code, archive *a, const ar_slice_validate_result *res);
// Callback of archive_enum_corrupted_items: one entry of "failed_items".
int bad_item(void *context, archive *a, const ar_corrupted_item *item);
// The item's other names, from its slice back: ", \"other_names\":[...]".
void dump_links(archive *a, const ar_corrupted_item *entry);
int cmd_validate_trees(archive_cmd *cmd);
int cmd_validate_slices(archive_cmd *cmd);
int cmd_validate_segments(archive_cmd *cmd);
int cmd_validate_hash(archive_cmd *cmd);
int cmd_validate_refs(archive_cmd *cmd);
int cmd_validate_user_size(archive_cmd *cmd);
int cmd_validate_holes_size(archive_cmd *cmd);
int cmd_fix_user_size(archive_cmd *cmd);
int cmd_fix_segment_refs(archive_cmd *cmd);
int cmd_remove_segments(archive_cmd *cmd);
// Callback of archive_validate_space_usage: the unused-extent listing with
// its cross-check and the used map, as one JSON object; the listing's result.
int dump_space_usage(archive *a, const ar_used_map *used);
int cmd_validate_space_usage(archive_cmd *cmd);
int cmd_fix_space_usage(archive_cmd *cmd);
int cmd_validate_all(archive_cmd *cmd);
int cmd_validate_orphan_exts(archive_cmd *cmd);
int cmd_clean_orphan(archive_cmd *cmd);
int cmd_validate_objects(archive_cmd *cmd);
int cmd_fix_dedup(archive_cmd *cmd);
int cmd_analyze(archive_cmd *cmd);

// Archive maintenance.
int cmd_sleep(archive_cmd *cmd);
int cmd_set(archive_cmd *cmd);
int cmd_commit(archive_cmd *cmd);
int cmd_add_password(archive_cmd *cmd);
int cmd_copy(archive_cmd *cmd);
int cmd_update_object_lock(archive_cmd *cmd);
int cmd_pcache_add(archive_cmd *cmd);
int cmd_upgrade(archive_cmd *cmd);
int cmd_compact(archive_cmd *cmd);
int cmd_punch_holes(archive_cmd *cmd);
int cmd_resparse(archive_cmd *cmd);

#endif

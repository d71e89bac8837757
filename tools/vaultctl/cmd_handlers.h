// Handlers of the per-archive commands, by family.  Each works on
// main_archive and returns the command's result code; run_cmd logs the
// failure line.
#ifndef VAULTCTL_CMD_HANDLERS_H
#define VAULTCTL_CMD_HANDLERS_H

#include <cstring>

#include "vaultctl.h"

// A record's text as the counted name of the archive library's item calls.
inline ar_name name_of(const char *text)
{
    return ar_name{text, text ? std::strlen(text) : 0};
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

// A command whose family is not built yet: says so and fails.
int cmd_not_supported(archive_cmd *cmd);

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
// Frees the put buffers waiting for reuse (at exit).
void put_buffers_free();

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
int cmd_dump_sequential(archive_cmd *cmd);
// A write of len bytes that returned n: 0 when all went, else the code (a
// short write is -5004).
inline int write_result(ssize_t n, size_t len)
{
    if (n < 0)
        return ar_vrx_error(vrx_errno_to_err(static_cast<int>(-n)));
    return static_cast<size_t>(n) == len ? 0 : AR_EWRITE;
}
// Hex text of exactly 2 x size digits into size bytes: 0, or -5099 after
// logging the invalid-hash line.
int hex_decode(const char *text, uint8_t *buf, uint32_t size);
// 2 x len hex digits (vrx_free).
char *hex_encode(const uint8_t *bytes, size_t len);

// Archive maintenance.
int cmd_sleep(archive_cmd *cmd);
int cmd_set(archive_cmd *cmd);
int cmd_commit(archive_cmd *cmd);

#endif

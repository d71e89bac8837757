// --replicate-from: slices of another archive (the source, opened with the
// options written after the command) written into the main archive.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "archive_open.h"
#include "cmd_handlers.h"
#include "error_record.h"
#include "output_file.h"
#include "progress.h"
#include "rewrite_check.h"

// Only the stand-in archive library has it.
#pragma weak archive_check_newest_commit

namespace {

int export_one(archive *target, archive *source, const uint8_t *uuid, ar_error *err)
{
    ar_slice_export_params params{};
    params.progress = setup_progress();
    int rc = archive_slice_get_export_params(target, source, uuid, &params, err);
    return rc ? rc : archive_slice_export_ex(target, source, &params, err);
}

// The complete source slices newer than the newest one the target holds as
// exported, oldest first; stops at the first failure.
int export_slices(archive *target, archive *source, ar_error *err)
{
    ar_slice_list req{};
    req.start_id = 0xFFFFFFFFu;
    req.flags = AR_SLICE_LIST_COMPLETE_ONLY | AR_SLICE_LIST_NEWEST_FIRST;
    uint32_t start = 0;
    int rc = ar_slice_list_start(source, &req);
    for (; rc > 0; rc = ar_slice_list_next(&req)) {
        ar_slice found{};
        int q = archive_slice_query_by_uuid(target, req.slice.uuid, &found);
        if (q < 0) {
            rc = q;
            break;
        }
        if (q > 0 && found.exported)
            break;
        start = req.slice.id;
    }
    ar_slice_list_release(&req);
    if (rc < 0)
        return rc;
    if (!start) {
        vrx_log(2, "last archive slice is already exported");
        return 0;
    }
    vrx_log(2, "export slices starting with %u", start);
    req = ar_slice_list{};
    req.start_id = start;
    req.flags = AR_SLICE_LIST_COMPLETE_ONLY;
    rc = ar_slice_list_start(source, &req);
    for (; rc > 0; rc = ar_slice_list_next(&req)) {
        const ar_slice s = req.slice;
        if ((rc = export_one(target, source, s.uuid, err)))
            break;
    }
    ar_slice_list_release(&req);
    return rc < 0 ? rc : 0;
}

void print_export_params(const ar_slice_export_params &p)
{
    std::printf("{\n\t\"base_uuid\": \"%016llx%016llx\",\n\t\"parent\": ",
                static_cast<unsigned long long>(uuid_half(p.base_uuid)),
                static_cast<unsigned long long>(uuid_half(p.base_uuid + 8)));
    if (p.has_parent)
        slice_print_json(&p.parent, -1);
    else
        std::printf("null");
    std::printf(",\n\t\"target\": ");
    if (p.has_target)
        slice_print_json(&p.target, -1);
    else
        std::printf("null");
    std::printf(",\n\t\"repack\": %d,\n\t\"reexport_diff\": %d\n}\n", p.flags & AR_EXPORT_REPACK ? 1 : 0,
                p.flags & AR_EXPORT_REEXPORT_DIFF ? 1 : 0);
    std::fflush(stdout);
}

// Steps 2-6 on the open source: encryption set-up, meta copy and export,
// or the parameters only.
int replicate(archive_cmd *cmd, archive *source, ar_error *err)
{
    archive *target = main_archive;
    // A source read at an older commit than its newest header's is no view
    // to copy, even when the target holds all of it already.
    if (!archive_check_newest_commit)
        output_gate::say_unchecked(tool_name(), "archive", "archive_check_newest_commit",
                                   "a source read at an older commit than its newest header's is not refused");
    else if (int rc = archive_check_newest_commit(source, err))
        return rc;
    if (cmd->dst_copy_encr_setup && archive_get_slice_cnt(target) == 0 && !archive_encr_get_alg(target)) {
        int rc = archive_copy_encr_setup(target, source);
        if (rc)
            return rc;
        encryption_options_copy(&main_storage_options.encryption, &src_storage_options.encryption);
    }
    if (archive_encr_get_alg(target))
        if (int rc = init_encryption(target, &main_storage_options.encryption))
            return rc;
    // The slice asked for, by uuid or by id; null for all new ones.
    uint8_t by_id[16];
    const uint8_t *uuid = cmd->uuid;
    if (cmd->slice_id != no_slice_id) {
        ar_slice s{};
        int rc = archive_slice_query(source, cmd->slice_id, &s);
        if (rc == 0)
            return AR_ENOTFOUND;
        if (rc < 0)
            return rc;
        std::memcpy(by_id, s.uuid, 16);
        uuid = by_id;
    }
    if (cmd->show_params) {
        ar_slice_export_params params{};
        int rc = archive_slice_get_export_params(target, source, uuid, &params, err);
        if (rc == 0)
            print_export_params(params);
        return rc;
    }
    for (int i = 0; i < AR_META_COUNT; i++)
        if (int rc = archive_set_meta(target, i, archive_get_meta(source, i)))
            return rc;
    return uuid ? export_one(target, source, uuid, err) : export_slices(target, source, err);
}

// Further volumes of the target (name.1, name.2, ...) that name a file
// before the run, by device and file id: a failed run removes only the
// volumes it made.
std::vector<ar_io_stat> volumes_there(ar_io_dir *dir, const char *name)
{
    std::vector<ar_io_stat> there;
    for (uint32_t vol = 1; dir && dir->stat; vol++) {
        char *vname = vol_add_index(name, vol);
        ar_io_stat st{};
        int rc = dir->stat(dir, vname, 0, &st, nullptr);
        vrx_free(vname);
        if (rc != 0)
            break;
        there.push_back(st);
    }
    return there;
}

int highest_volume(ar_used_volume *v, void *ctx)
{
    uint32_t *top = static_cast<uint32_t *>(ctx);
    *top = std::max(*top, v->index);
    return 0;
}

// A target this run created and nothing but the failed replication wrote
// goes again, with every further volume the run made for it.
void remove_new_target(const std::vector<ar_io_stat> &before)
{
    ar_io_dir *dir = ar_io_dir_get(archive_get_dir(main_archive));
    char *name = vrx_strdup(archive_get_name(main_archive));
    uint32_t top = 0;
    ar_enum_used_volumes(main_archive, highest_volume, &top);
    archive_close(main_archive, nullptr);
    // Data volumes first, as an archive's removal does: cut short, what is
    // left still names its volumes.
    for (uint32_t vol = top; vol >= 1 && dir->stat && dir->unlink_file; vol--) {
        char *vname = vol_add_index(name, vol);
        ar_io_stat now{};
        const bool ours = dir->stat(dir, vname, 0, &now, nullptr) == 0 &&
                          std::none_of(before.begin(), before.end(),
                                       [&](const ar_io_stat &b) { return same_file_stat(&b, &now); });
        if (ours && dir->unlink_file(dir, vname, nullptr) == 0)
            vrx_log(2, "removed the partial archive's volume '%s'", vname);
        vrx_free(vname);
    }
    if (main_archive_created.remove(dir, name))
        vrx_log(2, "removed the partial archive '%s'", name);
    vrx_free(name);
    ar_io_dir_put(dir);
}

// A run that fails part-way leaves the slice it was importing unfinished
// and uncommitted in the target (the import commits once, at its end):
// closed without a commit, the target opens again as its last commit left
// it.  Where that cannot be done, the line says how to remove the slice.
void drop_partial_slice(const char *path)
{
    const uint32_t partial = ar_slice_current_id(main_archive);
    archive_set_autocommit(main_archive, false);
    if (int rc = ar_reopen()) {
        // Closed without a commit all the same: only the reopen failed.
        vrx_log(0, "the unfinished slice %u it was importing was not committed: the target is as before the run "
                   "(it did not open again: err %d)",
                partial, rc);
        return;
    }
    if (!archive_slice_unfinished(main_archive))
        vrx_log(0, "removed the unfinished slice %u it was importing: the target is as before the run", partial);
    else
        vrx_log(0, "the target keeps the unfinished slice %u it was importing; remove it with: "
                   "vaultctl -f '%s' -m rewrite -F -D %u",
                partial, path, partial);
}

}  // namespace

created_entry main_archive_created;

int cmd_replicate_from(archive_cmd *cmd)
{
    const bool by_id = cmd->slice_id != no_slice_id;
    if (cmd->show_params && !by_id && !cmd->uuid)
        usage("--replicate --show-params requires either --uuid or --slice-id");
    if (by_id && cmd->uuid)
        usage("--replicate requires either --uuid or --slice-id, but not both");
    // Slices of the archive itself would come back as its newest ones.
    if (is_local_dir(&src_storage_options)) {
        output_gate::protect_archive(cmd->src, source_archive_owner);  // a script not read at start
        const output_gate::verdict source = output_gate::check_source(cmd->src, source_archive_owner);
        if (int rc = refused(source, "the source archive"))
            return rc;
    }
    const bool new_target = main_archive_created.created && archive_get_slice_cnt(main_archive) == 0;
    const bool had_unfinished = archive_slice_unfinished(main_archive);
    const std::vector<ar_io_stat> volumes_before =
        new_target ? volumes_there(archive_get_dir(main_archive), archive_get_name(main_archive))
                   : std::vector<ar_io_stat>{};
    // Under its real name the archive finds its further volumes.
    const std::string real =
        is_local_dir(&src_storage_options) ? output_gate::real_archive_name(cmd->src) : std::string(cmd->src);
    const char *name = real.c_str();
    char *dir_path = ar_io_get_dir_path(&name, is_local_dir(&src_storage_options));
    ar_io_dir *dir = nullptr;
    ar_error err{}, close_err{};
    int rc = archive_dir_open(dir_path, &src_storage_options, &dir, &err);
    if (!rc)
        rc = ar_open(&src_archive, dir, name, &src_storage_options);
    if (rc)  // the opener's own line names no archive
        error_record_fill(&err, rc, AR_ERROR_KIND_ARCHIVE, "open", cmd->src, "the source archive '%s' did not open: %s",
                          cmd->src, ar_strerror(rc));
    if (!rc)
        rc = replicate(cmd, src_archive, &err);
    if (src_archive && archive_is_opened(src_archive)) {
        int close_rc = archive_close(src_archive, &close_err);
        if (!rc)
            rc = close_rc;
        ar_error_move(&err, &close_err);
    }
    if (rc) {
        const uint32_t id = by_id ? cmd->slice_id : 0;
        if (err.code)
            vrx_log(0, "slice %u export failed (%s err %d %s)", id, err.origin ? err.origin : "", err.code,
                    err.text ? err.text : "");
        else
            vrx_log(0, "slice %u export failed", id);
    }
    if (rc && rc != AR_EREOPEN && new_target)
        remove_new_target(volumes_before);
    else if (rc && rc != AR_EREOPEN && !had_unfinished && archive_is_opened(main_archive) &&
             archive_slice_unfinished(main_archive))
        drop_partial_slice(common_options.archive_file);
    ar_error_fini(&err);
    ar_error_fini(&close_err);
    if (dir)
        ar_io_dir_put(dir);
    vrx_free(dir_path);
    archive_free(src_archive);
    src_archive = nullptr;
    return rc;
}

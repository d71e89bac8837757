// The command model: names and descriptions of the command ids, creation,
// binding and freeing of command records.
#include "commands.h"

#include <string>

#include "common_opts.h"

// Holds the records a command line or script line asks for in a doubly linked list, and maps
// command ids to their texts. alloc_cmd appends a record and makes it current, and require_cmd
// then hands that record to the sub-options that follow. The executor walks the list from the
// front, unlinking and freeing each record after it has run, and cmd_list_clear drops whatever is
// left. Archive-level commands bypass the list: command_set keeps one of them in cmd_type. All of
// this state is global and is changed without locking.
cmd_list_head cmd_list;
// Points into cmd_list and owns nothing. It can be null while the list still holds older records.
archive_cmd *cur_cmd = nullptr;
// Zero can mark "none" because the command ids start at 1.
uint32_t cmd_type = 0;

namespace {

// Both pointers are null for an id without texts; texts_of tests only name, so an entry needs both
// or neither.
struct cmd_text {
    const char *name;
    const char *desc;
};

// Indexed by id; ids 0, 2, 12 and 56 have no texts.
constexpr cmd_text cmd_texts[CMD_ID_END] = {
    {},
    {"--script", "execute commands from script file (--script)"},
    {},
    {"--list-archives", "list all archives in a given directory (--list-archives)"},
    {"--dump-pages", "dump archive pages (--dump-pages)"},
    {"--dump-headers", "dump archive headers (--dump-headers)"},
    {"--archive-du", "get archive disk usage (--archive-du)"},
    {"--archive-rm", "delete archive (--archive-rm)"},
    {"--convert-to-append", "convert rewrite archive to append-only (--convert-to-append)"},
    {"--validate-pages", "validate CRC of archive pages (--validate-pages)"},
    {"--last-good", "find last good state in corrupted archive (--last-good)"},
    {"--snapshots", "enumerate snapshots (--snapshots)"},
    {},
    {"--list", "list items in archive (-l, --list)"},
    {"--list-versions", "list item versions in archive (--list-versions)"},
    {"--get", "get file from archive (-g, --get)"},
    {"--notary-proof", "query notary proof for the item (--notary-proof)"},
    {"--notary-status", "query notary status for the item (--notary-status)"},
    {"--list-links", "list all names of item (--list-links)"},
    {"--slice-list", "list slices in archive (-s, --slice-list)"},
    {"--dump-unused", "dump unused extents (--dump-unused)"},
    {"--dump-data-map", "dump data extents (--dump-data-map)"},
    {"--dump-dedup-map", "dump dedup map (--dump-dedup-map)"},
    {"--dump-io-stat", "dump archive io statistics (--dump-io-stat)"},
    {"--dump-notary", "dump notary map (--dump-notary)"},
    {"--dump-segments", "dump segments (--dump-segments)"},
    {"--dump-ctree", "dump values of given ctree (--dump-ctree)"},
    {"--dump-ctrees", "dump number of extents and size of lsm ctree(s) (--dump-ctrees)"},
    {"--dump-sequential", "dump sequential map of item(s) (--dump-sequential)"},
    {"--dump-links", "dump link map (--dump-links)"},
    {"--dump-name-map", "dump name map (--dump-name-map)"},
    {"--get-segment", "get segment payload (--get-segment)"},
    {"--query-segment", "query segment hash in dedup map (--query-segment)"},
    {"--info", "print general archive information (-i, --info)"},
    {"--slice-comment", "get slice comment (--slice-comment)"},
    {"--validate-trees", "validate CRC of tree pages (--validate-trees)"},
    {"--validate-segments", "validate segments are readable, valid and do not overlap each other (--validate-segments)"},
    {"--validate-slices", "validate slice segments are readable and valid (--validate-slices)"},
    {"--validate-objects", "validate that all objects in object storage archive are present (--validate-objects)"},
    {"--validate-hash", "validate segment hashes (--validate-hash)"},
    {"--validate-refs", "validate that reference count of segments in data map matches segment map (--validate-refs)"},
    {"--validate-orphan-exts",
     "validate if archive has extents not refered to by any item name (--validate-orphan-exts)"},
    {"--validate-size", "validate user size of all slices (--validate-size)"},
    {"--validate-notary", "validate notarization hash matches item(s) data (--validate-notary)"},
    {"--validate-all", "perform all archive validations (--validate-all)"},
    {"--validate-space-usage", "validate archive space usage (--validate-space-usage)"},
    {"--validate-holes-size", "validate per-item holes size counters (--validate-holes-size)"},
    {"--find-name", "find last slice contaning item with given name (--find-name)"},
    {"--show-stream-changes", "list item stream changes between specified and last slices (--show-stream-changes)"},
    {"--notary-root", "get current notary tree root hash (--notary-root)"},
    {"--sleep", "wait N seconds (--sleep)"},
    {"--container-info", "container archive info (--container-info)"},
    {"--copy", "copy archive skipping unused extents (--copy)"},
    {"--update-object-lock", "update retention date for all objects in object storage archive (--update-object-lock)"},
    {"--analyze", "analyze problem with archive (--analyze)"},
    {"--pcache-add", "add archive pages to persistent cache (--pcache-add)"},
    {},
    {"--slice-create", "create archive slice (-C, --slice-create)"},
    {"--slice-finish", "finish archive slice (-F, --slice-finish)"},
    {"--set-slice-comment", "set slice comment (--set-slice-comment)"},
    {"--new-chain", "create new slice chain (-N, --new-chain)"},
    {"--replicate-from", "replicate slices from archive (--replicate-from)"},
    {"--put", "put file to archive (-p, --put)"},
    {"--rm", "remove file from archive (-r, --rm)"},
    {"--rename", "rename item in archive (--rename)"},
    {"--link", "create hardlink for item in archive (--link)"},
    {"--undo", "undo all changes to item in current slice (--undo)"},
    {"--notarize", "notarize item with specified hash (--notarize)"},
    {"--notary-complete", "set transaction info into current notary tree (--notary-complete)"},
    {"--slice-rm", "remove slice from archive (-D, --slice-rm)"},
    {"--set", "set archive meta (--set)"},
    {"--compact", "compact archive (--compact)"},
    {"--slice-cleanup", "cleanup invisible extents in slice (--slice-cleanup)"},
    {"--punch-holes", "punch archive areas marked as unused to free up space (--punch-holes)"},
    {"--add-password", "add password (--add-password)"},
    {"--commit", "commit archive changes (--commit)"},
    {"--clean-orphan", "clean orphan segments (--clean-orphan)"},
    {"--fix-user-size", "re-calculate and fix user size of all slices (--fix-user-size)"},
    {"--fix-segment-refs", "fix segment refs to match data map (--fix-segment-refs)"},
    {"--fix-space-usage", "fix unused and deallocated space counters (--fix-space-usage)"},
    {"--fix-dedup", "fix duplicated archive segments (--fix-dedup)"},
    {"--remove-segments", "remove corrupted segments from archive (--remove-segments)"},
    {"--resparse", "force punch holes (--resparse)"},
    {"--generate", "generate archive item(s) (--generate)"},
    {"--upgrade", "upgrade archive format (--upgrade)"},
};

// The returned reference is to a static table, so the texts stay valid for the whole run. func
// carries the public caller's name into the bug report, in place of this helper's.
const cmd_text &texts_of(uint32_t id, const char *func)
{
    // The range test has to come first because it guards the index: 85 is stopped by it, while 56
    // is in range and is caught by its null name.
    if (id >= CMD_ID_END || !cmd_texts[id].name)
        vrx_bug(__FILE__, __LINE__, func);
    return cmd_texts[id];
}

}  // namespace

const char *cmd2str(uint32_t id) { return texts_of(id, "cmd2str").name; }
const char *cmd2options_str(uint32_t id) { return texts_of(id, "cmd2options_str").desc; }

// Repeating the same command is accepted. With 3 already set, a call with 3 changes nothing, while
// a call with 4 leaves cmd_type at 3 and reports the new command first, then the earlier one.
void command_set(uint32_t kind)
{
    if (cmd_type == 0 || cmd_type == kind) {
        cmd_type = kind;
        return;
    }
    usage("Command '%s' conflicts with already set command '%s'", cmd2options_str(kind), cmd2options_str(cmd_type));
}

archive_cmd *alloc_cmd(uint32_t id)
{
    // The zero fill leaves next null, which ends the list, and the owned strings null, so cmd_free
    // can take a record on which few options were set.
    auto *cmd = static_cast<archive_cmd *>(vrx_zmalloc(sizeof(archive_cmd)));
    cmd->id = id;
    // Zero fill would leave 0 here, which differs from the no_slice_id marker, so the default has
    // to be stored explicitly.
    cmd->slice_id = no_slice_id;
    // The largest 32-bit value: with min left at 0, the pair spans the full range until an option
    // narrows it.
    cmd->max = 0xFFFFFFFFu;
    // The one show flag that starts switched on.
    cmd->show_incomplete = 1;
    // Read before last is overwritten below. With A alone in the list, a new B gets prev = A, A's
    // next becomes B and last becomes B; in an empty list prev stays null and first is set
    // instead.
    cmd->prev = cmd_list.last;
    if (cmd_list.last)
        cmd_list.last->next = cmd;
    else
        cmd_list.first = cmd;
    cmd_list.last = cmd;
    cur_cmd = cmd;
    return cmd;
}

// A null neighbour means the record is at that end, so the list's own first or last is updated
// instead. Removing B from A, B, C joins A and C. The record is not freed, and its next is lost,
// so a caller walking the list must save next beforehand, as handle_archive_command does.
void cmd_unlink(archive_cmd *cmd)
{
    (cmd->prev ? cmd->prev->next : cmd_list.first) = cmd->next;
    (cmd->next ? cmd->next->prev : cmd_list.last) = cmd->prev;
    // Poisoned: a stale use of the links fails loudly.
    cmd->next = cmd->prev = reinterpret_cast<archive_cmd *>(uintptr_t{0xdead000000000100});
    // Otherwise cur_cmd would dangle once the record is freed. It does not fall back to the
    // previous record, so a sub-option needs a new command first.
    if (cur_cmd == cmd)
        cur_cmd = nullptr;
}

// Null is accepted. The links are not touched here, so freeing a record still in the list would
// leave its neighbours pointing at freed memory. uuid is not released either, so it must not be
// given heap memory of its own.
void cmd_free(archive_cmd *cmd)
{
    if (!cmd)
        return;
    // The id decides how name is released, so it must not change once name is filled.
    if (cmd->id == CMD_ADD_PASSWORD)
        free_secret(cmd->name);  // the password to add
    else
        vrx_free(cmd->name);
    vrx_free(cmd->parent_name);
    vrx_free(cmd->src);
    vrx_free(cmd->dst);
    vrx_free(cmd->hash);
    vrx_free(cmd->tx_info);
    for (char *m : cmd->meta)
        vrx_free(m);
    vrx_free(cmd);
}

void cmd_list_clear()
{
    // Starts again from the head each time, since unlinking moves first forward; no link is read
    // from a freed record.
    while (archive_cmd *cmd = cmd_list.first) {
        cmd_unlink(cmd);
        cmd_free(cmd);
    }
    cur_cmd = nullptr;
}

// Relies on usage not returning: both failing paths end in it, so callers get a non-null record.
archive_cmd *require_cmd(const char *option_name, std::initializer_list<uint32_t> ids)
{
    if (ids.size() == 0) {
        if (!cur_cmd)
            usage("%s option requires command to be set", option_name);
        return cur_cmd;
    }
    for (uint32_t id : ids)
        if (cur_cmd && cur_cmd->id == id)
            return cur_cmd;
    // "--x option requires A, B or C command to be set"
    std::string msg = std::string(option_name) + " option requires ";
    // Position in the list, used to pick the separator: three ids for list, get and put give
    // "--list, --get or --put", two are joined by " or " alone, and one gets no separator.
    size_t i = 0;
    for (uint32_t id : ids) {
        if (i > 0)
            msg += i + 1 == ids.size() ? " or " : ", ";
        // Each listed id must have texts, or the usage error turns into a bug report from cmd2str.
        msg += cmd2str(id);
        i++;
    }
    msg += " command to be set";
    // Passed as an argument, not as the format, so a percent sign in option_name is printed as it
    // stands.
    usage("%s", msg.c_str());
}

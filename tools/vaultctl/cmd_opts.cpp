// vaultctl's command line: the option table and the two scanning passes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vaultctl.h"

uint32_t cmd_type = 0;
storage_options main_storage_options;
storage_options src_storage_options;

namespace {

// Leading "-": non-option words come back in place, as code 1.
constexpr const char short_options[] = "-d:hL:R:vf:m:P:qc:lg:o:p:r:S:sC:FN:uD:iU:";

enum class kind { archive_level, command, sub_option };

struct tool_option {
    const char *name;
    int has_arg;
    int code;
    kind what;
};

// Codes of vaultctl's own options; synonyms share one.
enum : int {
    OPT_SCRIPT = OPT_TOOL_FIRST,
    OPT_LIST_ARCHIVES, OPT_DUMP_PAGES, OPT_DUMP_HEADERS, OPT_ARCHIVE_DU, OPT_ARCHIVE_RM, OPT_CONVERT_TO_APPEND,
    OPT_VALIDATE_PAGES, OPT_LAST_GOOD, OPT_SNAPSHOTS, OPT_ANALYZE, OPT_PCACHE_ADD,
    OPT_LIST_VERSIONS, OPT_NOTARY_PROOF, OPT_NOTARY_STATUS, OPT_LIST_LINKS, OPT_DUMP_UNUSED, OPT_DUMP_DATA_MAP,
    OPT_DUMP_DEDUP_MAP, OPT_DUMP_IO_STAT, OPT_DUMP_NOTARY, OPT_DUMP_SEGMENTS, OPT_DUMP_CTREE, OPT_DUMP_CTREES,
    OPT_DUMP_SEQUENTIAL, OPT_DUMP_LINKS, OPT_DUMP_NAME_MAP, OPT_GET_SEGMENT, OPT_QUERY_SEGMENT, OPT_SLICE_COMMENT,
    OPT_VALIDATE_TREES, OPT_VALIDATE_SEGMENTS, OPT_VALIDATE_SLICES, OPT_VALIDATE_OBJECTS, OPT_VALIDATE_HASH,
    OPT_VALIDATE_REFS, OPT_VALIDATE_ORPHAN_EXTS, OPT_VALIDATE_USER_SIZE, OPT_VALIDATE_NOTARY, OPT_VALIDATE_ALL,
    OPT_VALIDATE_SPACE_USAGE, OPT_VALIDATE_HOLES_SIZE, OPT_FIND_NAME, OPT_SHOW_STREAM_CHANGES, OPT_NOTARY_ROOT,
    OPT_SLEEP, OPT_CONTAINER_INFO, OPT_COPY, OPT_UPDATE_OBJECT_LOCK, OPT_SET_SLICE_COMMENT, OPT_REPLICATE_FROM,
    OPT_RENAME, OPT_LINK, OPT_UNDO, OPT_NOTARIZE, OPT_NOTARY_COMPLETE, OPT_SET, OPT_COMPACT, OPT_SLICE_CLEANUP,
    OPT_PUNCH_HOLES, OPT_ADD_PASSWORD, OPT_COMMIT, OPT_CLEAN_ORPHAN, OPT_FIX_USER_SIZE, OPT_FIX_SEGMENT_REFS,
    OPT_FIX_SPACE_USAGE, OPT_FIX_DEDUP, OPT_REMOVE_SEGMENTS, OPT_RESPARSE, OPT_GENERATE, OPT_UPGRADE,
    OPT_OFFSET, OPT_LENGTH, OPT_FEATURES, OPT_SHA1, OPT_SEQUENTIAL, OPT_USER_VAL, OPT_STREAM, OPT_ITEM_TYPE,
    OPT_SRC_FILE, OPT_NOT_COMPLETE, OPT_CACHE_LEVEL, OPT_STREAM_SIZE, OPT_PUNCH_HOLE, OPT_HASH, OPT_COMPLETE,
    OPT_RECURSIVE, OPT_SRC_NAME, OPT_DST_NAME, OPT_TX_INFO, OPT_STATUS, OPT_START_NAME, OPT_PARENT_NAME,
    OPT_SHOW_CHILDREN, OPT_SHOW_DIRECT_CHILDREN, OPT_SHOW_LAST_COMPLETE, OPT_SHOW_CHANGES, OPT_SHOW_DELETED,
    OPT_SHOW_COMPLETE_ONLY, OPT_SHOW_HIDDEN, OPT_REVERSED_ORDER, OPT_ITEM_ID, OPT_RAW, OPT_VERBOSE,
    OPT_MIN_SLICE_ID, OPT_MAX_SLICE_ID, OPT_SHOW_PARAMS, OPT_DST_COPY_ENCR_SETUP, OPT_VOLUME, OPT_NO_VALIDATE,
    OPT_NO_PASSWORD, OPT_STOP_ON_ERROR, OPT_NAME_LENGTH, OPT_BUF_SIZE, OPT_FIXED_BUF,
};

constexpr int none = no_argument, req = required_argument, opt = optional_argument;
constexpr kind lvl = kind::archive_level, cmd = kind::command, sub = kind::sub_option;

const tool_option tool_table[] = {
    {"script", req, OPT_SCRIPT, lvl},
    {"list-archives", req, OPT_LIST_ARCHIVES, lvl},
    {"dump-pages", opt, OPT_DUMP_PAGES, lvl},
    {"dump-headers", none, OPT_DUMP_HEADERS, lvl},
    {"archive-du", req, OPT_ARCHIVE_DU, lvl},
    {"archive-rm", req, OPT_ARCHIVE_RM, lvl},
    {"convert-to-append", req, OPT_CONVERT_TO_APPEND, lvl},
    {"validate-pages", none, OPT_VALIDATE_PAGES, lvl},
    {"last-good", opt, OPT_LAST_GOOD, lvl},
    {"snapshots", none, OPT_SNAPSHOTS, lvl},
    {"archive-snapshots", none, OPT_SNAPSHOTS, lvl},
    {"analyze", none, OPT_ANALYZE, lvl},
    {"pcache-add", none, OPT_PCACHE_ADD, lvl},
    {"list", none, 'l', cmd},
    {"list-versions", req, OPT_LIST_VERSIONS, cmd},
    {"get", req, 'g', cmd},
    {"notary-proof", req, OPT_NOTARY_PROOF, cmd},
    {"notary-status", req, OPT_NOTARY_STATUS, cmd},
    {"list-links", none, OPT_LIST_LINKS, cmd},
    {"slice-list", none, 's', cmd},
    {"dump-unused", none, OPT_DUMP_UNUSED, cmd},
    {"dump-data-map", none, OPT_DUMP_DATA_MAP, cmd},
    {"dump-dedup-map", none, OPT_DUMP_DEDUP_MAP, cmd},
    {"dump-io-stat", none, OPT_DUMP_IO_STAT, cmd},
    {"dump-notary", none, OPT_DUMP_NOTARY, cmd},
    {"dump-segments", none, OPT_DUMP_SEGMENTS, cmd},
    {"dump-ctree", req, OPT_DUMP_CTREE, cmd},
    {"dump-ctrees", opt, OPT_DUMP_CTREES, cmd},
    {"dump-sequential", opt, OPT_DUMP_SEQUENTIAL, cmd},
    {"dump-links", none, OPT_DUMP_LINKS, cmd},
    {"dump-name-map", none, OPT_DUMP_NAME_MAP, cmd},
    {"get-segment", none, OPT_GET_SEGMENT, cmd},
    {"query-segment", req, OPT_QUERY_SEGMENT, cmd},
    {"info", none, 'i', cmd},
    {"slice-comment", req, OPT_SLICE_COMMENT, cmd},
    {"validate-trees", none, OPT_VALIDATE_TREES, cmd},
    {"validate-metadata", none, OPT_VALIDATE_TREES, cmd},
    {"validate-segments", none, OPT_VALIDATE_SEGMENTS, cmd},
    {"validate-data", none, OPT_VALIDATE_SEGMENTS, cmd},
    {"validate-slices", none, OPT_VALIDATE_SLICES, cmd},
    {"validate-objects", opt, OPT_VALIDATE_OBJECTS, cmd},
    {"validate-hash", none, OPT_VALIDATE_HASH, cmd},
    {"validate-refs", none, OPT_VALIDATE_REFS, cmd},
    {"validate-orphan-exts", none, OPT_VALIDATE_ORPHAN_EXTS, cmd},
    {"validate-user-size", none, OPT_VALIDATE_USER_SIZE, cmd},
    {"validate-notary", opt, OPT_VALIDATE_NOTARY, cmd},
    {"validate-all", none, OPT_VALIDATE_ALL, cmd},
    {"validate-space-usage", none, OPT_VALIDATE_SPACE_USAGE, cmd},
    {"validate-holes-size", opt, OPT_VALIDATE_HOLES_SIZE, cmd},
    {"find-name", req, OPT_FIND_NAME, cmd},
    {"show-stream-changes", req, OPT_SHOW_STREAM_CHANGES, cmd},
    {"notary-root", none, OPT_NOTARY_ROOT, cmd},
    {"sleep", req, OPT_SLEEP, cmd},
    {"container-info", none, OPT_CONTAINER_INFO, cmd},
    {"copy", req, OPT_COPY, cmd},
    {"update-object-lock", opt, OPT_UPDATE_OBJECT_LOCK, cmd},
    {"slice-create", req, 'C', cmd},
    {"slice-finish", none, 'F', cmd},
    {"set-slice-comment", req, OPT_SET_SLICE_COMMENT, cmd},
    {"new-chain", req, 'N', cmd},
    {"replicate-from", req, OPT_REPLICATE_FROM, cmd},
    {"put", req, 'p', cmd},
    {"rm", req, 'r', cmd},
    {"rename", none, OPT_RENAME, cmd},
    {"link", none, OPT_LINK, cmd},
    {"undo", req, OPT_UNDO, cmd},
    {"notarize", req, OPT_NOTARIZE, cmd},
    {"notary-complete", none, OPT_NOTARY_COMPLETE, cmd},
    {"slice-rm", req, 'D', cmd},
    {"set", req, OPT_SET, cmd},
    {"compact", none, OPT_COMPACT, cmd},
    {"slice-cleanup", none, OPT_SLICE_CLEANUP, cmd},
    {"punch-holes", none, OPT_PUNCH_HOLES, cmd},
    {"add-password", req, OPT_ADD_PASSWORD, cmd},
    {"commit", none, OPT_COMMIT, cmd},
    {"clean-orphan", none, OPT_CLEAN_ORPHAN, cmd},
    {"fix-user-size", none, OPT_FIX_USER_SIZE, cmd},
    {"fix-segment-refs", none, OPT_FIX_SEGMENT_REFS, cmd},
    {"fix-space-usage", none, OPT_FIX_SPACE_USAGE, cmd},
    {"fix-dedup", none, OPT_FIX_DEDUP, cmd},
    {"remove-segments", req, OPT_REMOVE_SEGMENTS, cmd},
    {"resparse", none, OPT_RESPARSE, cmd},
    {"generate", none, OPT_GENERATE, cmd},
    {"upgrade", none, OPT_UPGRADE, cmd},
    {"offset", req, OPT_OFFSET, sub},
    {"length", req, OPT_LENGTH, sub},
    {"size", req, OPT_LENGTH, sub},
    {"slice-id", req, 'S', sub},
    {"features", req, OPT_FEATURES, sub},
    {"uuid", req, 'U', sub},
    {"output", req, 'o', sub},
    {"sha1", none, OPT_SHA1, sub},
    {"sequential", none, OPT_SEQUENTIAL, sub},
    {"user-val", none, OPT_USER_VAL, sub},
    {"stream", req, OPT_STREAM, sub},
    {"item-type", req, OPT_ITEM_TYPE, sub},
    {"src-file", req, OPT_SRC_FILE, sub},
    {"not-complete", none, OPT_NOT_COMPLETE, sub},
    {"cache-level", req, OPT_CACHE_LEVEL, sub},
    {"stream-size", req, OPT_STREAM_SIZE, sub},
    {"punch-hole", none, OPT_PUNCH_HOLE, sub},
    {"hash", req, OPT_HASH, sub},
    {"complete", none, OPT_COMPLETE, sub},
    {"recursive", none, OPT_RECURSIVE, sub},
    {"src-name", req, OPT_SRC_NAME, sub},
    {"dst-name", req, OPT_DST_NAME, sub},
    {"tx-info", req, OPT_TX_INFO, sub},
    {"status", req, OPT_STATUS, sub},
    {"start-name", req, OPT_START_NAME, sub},
    {"parent-name", req, OPT_PARENT_NAME, sub},
    {"show-children", none, OPT_SHOW_CHILDREN, sub},
    {"show-direct-children", none, OPT_SHOW_DIRECT_CHILDREN, sub},
    {"show-last-complete", none, OPT_SHOW_LAST_COMPLETE, sub},
    {"show-changes", none, OPT_SHOW_CHANGES, sub},
    {"show-deleted", none, OPT_SHOW_DELETED, sub},
    {"show-complete-only", none, OPT_SHOW_COMPLETE_ONLY, sub},
    {"show-hidden", none, OPT_SHOW_HIDDEN, sub},
    {"reversed-order", none, OPT_REVERSED_ORDER, sub},
    {"item-id", req, OPT_ITEM_ID, sub},
    {"raw", none, OPT_RAW, sub},
    {"verbose", none, OPT_VERBOSE, sub},
    {"min-slice-id", req, OPT_MIN_SLICE_ID, sub},
    {"max-slice-id", req, OPT_MAX_SLICE_ID, sub},
    {"show-params", none, OPT_SHOW_PARAMS, sub},
    {"dst-copy-encr-setup", none, OPT_DST_COPY_ENCR_SETUP, sub},
    {"volume", req, OPT_VOLUME, sub},
    {"count", req, 'c', sub},
    {"no-validate", none, OPT_NO_VALIDATE, sub},
    {"no-password", none, OPT_NO_PASSWORD, sub},
    {"stop-on-error", none, OPT_STOP_ON_ERROR, sub},
    {"name-length", req, OPT_NAME_LENGTH, sub},
    {"buf-size", req, OPT_BUF_SIZE, sub},
    {"fixed-buf", none, OPT_FIXED_BUF, sub},
};

// The scanner's table: the shared options, the archive options, then the
// tool's commands and sub-options.
const std::vector<option> &long_options()
{
    static const std::vector<option> table = [] {
        std::vector<option> t(shared_long_options.begin(), shared_long_options.end());
        t.insert(t.end(), archive_long_options.begin(), archive_long_options.end());
        for (const tool_option &o : tool_table)
            t.push_back({o.name, o.has_arg, nullptr, o.code});
        t.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table;
}

const tool_option *find_tool_option(int code)
{
    for (const tool_option &o : tool_table)
        if (o.code == code)
            return &o;
    return nullptr;
}

// The commands are built by the command grammar; until then they are
// refused before anything is opened.
[[noreturn]] void command_not_supported(const tool_option &o)
{
    usage("--%s is not supported yet", o.name);
}

int next_option(int argc, char *argv[])
{
    return getopt_long(argc, argv, short_options, long_options().data(), nullptr);
}

}  // namespace

const help_line *const vaultctl_help_blocks[] = {help_block_archive, help_block_commands, help_block_storage,
                                                     help_block_logging, nullptr};

void parse_main_opts(int argc, char *argv[])
{
    for (int c; (c = next_option(argc, argv)) != -1;) {
        const tool_option *o = find_tool_option(c);
        if (o && o->what == kind::archive_level)
            command_not_supported(*o);
        parse_common_options(c, optarg);
    }
}

void parse_cmd_opts(int argc, char *argv[])
{
    reset_getopt();
    storage_options *current = &main_storage_options;
    for (int c; (c = next_option(argc, argv)) != -1;) {
        if (c == 'u')
            continue;  // accepted, no effect
        const tool_option *o = find_tool_option(c);
        if (o && o->what != kind::archive_level)
            command_not_supported(*o);
        if (o)
            continue;  // archive-level commands belong to the first pass
        parse_archive_options(current, c, optarg);
    }
    validate_options(&main_storage_options);
    validate_options(&src_storage_options);
}

void check_command_line()
{
    if (cmd_type == 3 || common_options.archive_file)
        return;
    if (cmd_type == 0 && main_storage_options.nimbus_param_count)
        usage("Checking a storage without an archive is not supported yet");
    usage("Specify an input file (-f)");
}

void default_stats_dump_env()
{
    if (!std::getenv("AR_STATS_DUMP"))
        putenv(const_cast<char *>("AR_STATS_DUMP=0"));
}

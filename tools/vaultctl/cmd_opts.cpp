// vaultctl's command line: the option table, the two scanning passes and
// the checks of the whole command line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vaultctl.h"

// Receives the storage options of the whole command line, except those that follow
// --replicate-from in parse_cmd_opts; those go to src_storage_options.
storage_options main_storage_options;
storage_options src_storage_options;
// Both this and list_archives_dir point straight at the option's value in argv, not at a copy, so
// argv has to outlive them.
const char *script_path = nullptr;
const char *list_archives_dir = nullptr;

namespace {

// Leading "-": non-option words come back in place, as code 1.
constexpr const char short_options[] = "-d:hL:R:vf:m:P:qc:lg:o:p:r:S:sC:FN:uD:iU:";

// Decides which pass consumes an option. Pass 1 (parse_main_opts) acts on archive_level rows and
// pass 2 (parse_cmd_opts) makes a record for each command row. parse_sub_option never reads
// sub_option: it goes by its own switch.
enum class kind { archive_level, command, sub_option };

// One row of tool_table, holding the parts of getopt's struct option that vary, plus the kind,
// which getopt has no room for.
struct tool_option {
    const char *name;
    int has_arg;
    // What getopt_long returns for the option: the letter where a short form exists, so that
    // "--list" and "-l" reach the same case, otherwise an OPT_ value.
    int code;
    kind what;
};

// Codes of vaultctl's own options; synonyms share one.
enum : int {
    // The values run on by one from here, so no two names in this enum collide. The shared and
    // archive tables feed the same scanner, so their codes have to stay outside this range as
    // well.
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
// Several functions below use the name cmd for a local archive_cmd pointer, which hides this
// constant inside them; they have to spell out kind::command.
constexpr kind lvl = kind::archive_level, cmd = kind::command, sub = kind::sub_option;

// Rows that share a code must also share a kind, because is_archive_level goes by the first match
// and parse_command by the last. A new lvl or cmd row needs a case in parse_archive_level or
// parse_command, or it ends in vrx_bug. A new sub row without a case in parse_sub_option falls
// through to parse_archive_options.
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
    // Built on the first call and then shared by all passes. The vector is const, so the data()
    // pointer given to getopt_long stays valid.
    static const std::vector<option> table = [] {
        std::vector<option> t(shared_long_options.begin(), shared_long_options.end());
        t.insert(t.end(), archive_long_options.begin(), archive_long_options.end());
        // The null flag pointer in each entry makes getopt_long return the code itself instead of
        // storing it and returning 0.
        for (const tool_option &o : tool_table)
            t.push_back({o.name, o.has_arg, nullptr, o.code});
        // getopt_long is given no table length; it stops at this all-zero entry, which therefore
        // has to stay last.
        t.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table;
}

// Every pass scans through this one function, so all of them split the command line in the same
// way. It returns the option's code and leaves its value in optarg, or returns -1 at the end. The
// scan position is getopt's global state, which is why later passes call reset_getopt first.
int next_option(int argc, char *argv[])
{
    return getopt_long(argc, argv, short_options, long_options().data(), nullptr);
}

// ---- values ----

// An unsigned number of the whole text in the given base.
uint64_t parse_number(const char *text, const char *option, int base = 10)
{
    // Stays null when the text is refused before strtoull runs, which the test below counts as a
    // failure.
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise look like a failure here.
    errno = 0;
    // Null and empty text never reach strtoull. Nor does text starting with '-', because strtoull
    // would accept "-1" and wrap it to 18446744073709551615.
    unsigned long long v = text && *text && *text != '-' ? std::strtoull(text, &end, base) : 0;
    // The four tests catch text that was never converted, text without digits, a tail such as the
    // "x" of "12x", and a value beyond 64 bits.
    if (!end || end == text || *end || errno == ERANGE)
        usage("Invalid value for %s option", option);
    return v;
}

// parse_number with a 32-bit limit: 4294967295 passes and 4294967296 is refused. Base 0, used for
// --features, lets strtoull pick the base from the prefix, so "0x10" gives 16 and "010" gives 8.
uint32_t parse_u32(const char *text, const char *option, int base = 10)
{
    uint64_t v = parse_number(text, option, base);
    if (v > UINT32_MAX)
        usage("Invalid value for %s option", option);
    return static_cast<uint32_t>(v);
}

// Gives a command record its own heap string, which parse_sub_option releases with vrx_free when
// an option is repeated. Null becomes an empty string, so callers that must tell "no value" from
// "empty value" test the pointer first.
char *copy(const char *text) { return vrx_strdup(text ? text : ""); }

// Page kinds of --dump-pages: words split at commas, blanks and "+".
uint64_t parse_page_kinds(const char *text)
{
    // --dump-pages without a value selects the same bit as the word "page".
    if (!text)
        return 1;
    // "all" covers bits 1 to 31 but not bit 0, which belongs to "page"; only "page,all" gives
    // 0xFFFFFFFF.
    static constexpr struct {
        const char *word;
        uint64_t bit;
    } kinds[] = {{"page", 1},  {"ci", 2},       {"fixed", 4},   {"hdr", 8},
                 {"lsm", 16},  {"segment", 32}, {"golomb", 64}, {"all", 0xFFFFFFFE}};
    // Words add up and may repeat: "ci+lsm" gives 2 | 16 = 18. Text with no word in it, such as
    // ",", leaves the mask 0, unlike a missing value, which gives 1.
    uint64_t mask = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t n = rest.find_first_of(", \t+");
        std::string_view word = rest.substr(0, n);
        // For the last word n is npos, where n + 1 would wrap to 0 and start the text over; the
        // empty view ends the loop instead.
        rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
        // Neighbouring separators, as in "page, ci", produce an empty word between them, which is
        // not an error.
        if (word.empty())
            continue;
        bool known = false;
        for (const auto &k : kinds)
            if (word == k.word) {
                mask |= k.bit;
                known = true;
            }
        // The word is a slice of the option's text without a terminator of its own, so its length
        // goes along through %.*s.
        if (!known)
            usage("invalid page dump option %.*s", static_cast<int>(word.size()), word.data());
    }
    return mask;
}

// "fix" or nothing: the value of --last-good, --validate-objects and
// --validate-holes-size.
uint8_t parse_fix(const char *text, const char *option)
{
    // Without a value the command only checks. The 1 returned for "fix" ends up in cmd->fix, which
    // makes check_command_line report the command line as not read-only.
    if (!text)
        return 0;
    if (std::strcmp(text, "fix"))
        usage("%s can only be used with \"fix\" option", option);
    return 1;
}

// Splits <name>:<lvl> at the first colon, so the name itself cannot contain one. "nmap:2" gives
// the name "nmap" and the level 2, which is kept in the record's count field.
void parse_dump_ctree(archive_cmd *cmd, const char *text)
{
    const char *colon = std::strchr(text, ':');
    // Refuses a missing colon and an empty name. The code below uses colon without another test,
    // so it relies on usage() not returning.
    if (!colon || colon == text)
        usage("--dump-ctree: invalid format: need <name>:<lvl>, for example \"nmap:2\"");
    char *end = nullptr;
    unsigned long level = std::strtoul(colon + 1, &end, 10);
    // "nmap:" fails because no digits were read, "nmap:2x" because of its tail, and 1 or 12
    // because they lie outside 2 to 11. A negative level wraps to a huge value and fails the upper
    // limit.
    if (end == colon + 1 || *end || level < 2 || level > 11)
        usage("--dump-ctree: invalid level: must be %d-%d", 2, 11);
    cmd->name = vrx_strndup(text, static_cast<size_t>(colon - text));
    cmd->count = static_cast<uint32_t>(level);
}

// N, N-M or "first".
void parse_slice_range(archive_cmd *cmd, const char *text)
{
    // "first" is stored as slice id 0, and max keeps the value alloc_cmd gave it.
    if (!std::strcmp(text, "first")) {
        cmd->slice_id = 0;
        return;
    }
    // Quotes at most 256 characters of the user's text, so an overlong argument cannot swamp the
    // message.
    auto refuse = [text](const std::string &why) {
        const std::string note = "'" + std::string(text).substr(0, 256) + "' is no slice range: " + why;
        usage_noted(note.c_str(), "Invalid slice range: must have form <num>-<num>, for example \"--slice-rm 1-3\"");
    };
    auto bad = [&] { refuse("give a slice id N (up to 4294967295), a range N-M or \"first\""); };
    // Reads one number and moves *end past it. The digit test comes first because strtoull would
    // skip blanks and accept a sign; without it "1--3" would not be refused at its second number.
    auto number = [&](const char *s, char **end) {
        if (*s < '0' || *s > '9')
            bad();
        errno = 0;
        unsigned long long v = std::strtoull(s, end, 10);
        if (errno == ERANGE || v > UINT32_MAX)
            bad();
        return static_cast<uint32_t>(v);
    };
    char *end = nullptr;
    cmd->slice_id = number(text, &end);
    // Has to be noted before the second number is read, because that call moves end on.
    const bool range = *end == '-';
    // "1-3" gives slice_id 1 and max 3, while a lone "5" sets slice_id only and leaves max alone.
    if (range)
        cmd->max = number(end + 1, &end);
    // Whatever follows the last number is an error, as in "5x" or "1-3-4".
    if (*end)
        bad();
    // Only a range has set max, so a single id must not be compared with it. "2-2" is accepted and
    // "3-1" refused.
    if (range && cmd->slice_id > cmd->max)
        refuse("its first slice " + std::to_string(cmd->slice_id) + " is after its last " + std::to_string(cmd->max));
}

void parse_set(archive_cmd *cmd, const char *text)
{
    // The first '=' ends the key, so the value may contain further '=' signs or be empty.
    const char *eq = std::strchr(text, '=');
    if (eq) {
        std::string_view key(text, static_cast<size_t>(eq - text));
        // The key's position in ar_meta_keys is also the slot in cmd->meta. Null entries in the
        // key table are skipped, and an unknown key leaves the loop and ends in the same usage
        // message as a missing '='.
        for (int i = 0; i < AR_META_COUNT; i++)
            if (ar_meta_keys[i] && key == ar_meta_keys[i]) {
                cmd->meta[i] = vrx_strdup(eq + 1);
                return;
            }
    }
    usage("Invalid parameter of --set");
}

// start[:end]
void parse_volume(archive_cmd *cmd, const char *text)
{
    char *end = nullptr;
    errno = 0;
    // Text that does not start with a digit leaves end null and is refused below, which also keeps
    // out the blanks and signs strtoull would accept.
    unsigned long long start = *text >= '0' && *text <= '9' ? std::strtoull(text, &end, 10) : 0;
    if (!end || errno == ERANGE || start > UINT32_MAX || (*end && *end != ':'))
        usage("Invalid volume value '%s'", text);
    // A lone number selects one volume: "3" gives min 3 and max 3, and "3:7" then raises max to 7.
    // With "3:" the empty end is refused by parse_number.
    cmd->min = cmd->max = static_cast<uint32_t>(start);
    if (*end == ':')
        cmd->max = parse_u32(end + 1, "--volume");
}

// Text that is no number gets parse_number's general message; a number above 255 gets the caller's
// range_message, so the cast never cuts off bits.
uint8_t parse_byte_value(const char *text, const char *option, const char *range_message)
{
    uint64_t v = parse_number(text, option);
    if (v > 255)
        usage("%s", range_message);
    return static_cast<uint8_t>(v);
}

// ---- pass 2 ----

// A per-archive command: makes its record; false for other codes.
bool parse_command(int c, char *arg, storage_options **current)
{
    // Stays null for codes that are not in tool_table, such as those of the shared and archive
    // options or a plain word. They are returned as not handled, so the caller can try them
    // elsewhere.
    const tool_option *o = nullptr;
    for (const tool_option &t : tool_table)
        if (t.code == c)
            o = &t;
    if (!o || o->what != kind::command)
        return false;
    // After --last-good, --validate-all widens that check instead of queueing a command of its
    // own, so this test has to come before the switch. The --last-good record was made in pass 1,
    // so "--validate-all --last-good" works as well as the other order.
    if (c == OPT_VALIDATE_ALL && cur_cmd && cur_cmd->id == CMD_LAST_GOOD) {
        cur_cmd->last_good_trees = cur_cmd->last_good_segments = 1;
        return true;
    }
    switch (c) {
    case 'l': alloc_cmd(CMD_LIST); break;
    case OPT_LIST_VERSIONS: alloc_cmd(CMD_LIST_VERSIONS)->name = copy(arg); break;
    case 'g': alloc_cmd(CMD_GET)->name = copy(arg); break;
    case OPT_NOTARY_PROOF: alloc_cmd(CMD_NOTARY_PROOF)->name = copy(arg); break;
    case OPT_NOTARY_STATUS: alloc_cmd(CMD_NOTARY_STATUS)->name = copy(arg); break;
    case OPT_LIST_LINKS: alloc_cmd(CMD_LIST_LINKS); break;
    case 's': alloc_cmd(CMD_SLICE_LIST)->complete = 1; break;
    case OPT_DUMP_UNUSED: alloc_cmd(CMD_DUMP_UNUSED); break;
    case OPT_DUMP_DATA_MAP: alloc_cmd(CMD_DUMP_DATA_MAP); break;
    case OPT_DUMP_DEDUP_MAP: alloc_cmd(CMD_DUMP_DEDUP_MAP); break;
    case OPT_DUMP_IO_STAT: alloc_cmd(CMD_DUMP_IO_STAT); break;
    case OPT_DUMP_NOTARY: alloc_cmd(CMD_DUMP_NOTARY); break;
    case OPT_DUMP_SEGMENTS: alloc_cmd(CMD_DUMP_SEGMENTS); break;
    case OPT_DUMP_CTREE: parse_dump_ctree(alloc_cmd(CMD_DUMP_CTREE), arg); break;
    case OPT_DUMP_CTREES: {
        archive_cmd *cmd = alloc_cmd(CMD_DUMP_CTREES);
        // Without a value the name keeps what alloc_cmd set. copy() would turn the missing value
        // into an empty name, and the two could no longer be told apart.
        if (arg)
            cmd->name = copy(arg);
        break;
    }
    case OPT_DUMP_SEQUENTIAL: {
        archive_cmd *cmd = alloc_cmd(CMD_DUMP_SEQUENTIAL);
        // The default for a command line without --stream, which may replace it later with a value
        // from 0 to 255.
        cmd->stream_id = 255;
        if (arg)
            cmd->name = copy(arg);
        break;
    }
    case OPT_DUMP_LINKS: alloc_cmd(CMD_DUMP_LINKS); break;
    case OPT_DUMP_NAME_MAP: alloc_cmd(CMD_DUMP_NAME_MAP); break;
    case OPT_GET_SEGMENT: alloc_cmd(CMD_GET_SEGMENT); break;
    case OPT_QUERY_SEGMENT: alloc_cmd(CMD_QUERY_SEGMENT)->hash = copy(arg); break;
    case 'i': alloc_cmd(CMD_INFO); break;
    case OPT_SLICE_COMMENT: alloc_cmd(CMD_SLICE_COMMENT)->slice_id = parse_u32(arg, "--slice-comment"); break;
    case OPT_VALIDATE_TREES: alloc_cmd(CMD_VALIDATE_TREES); break;
    case OPT_VALIDATE_SEGMENTS: alloc_cmd(CMD_VALIDATE_SEGMENTS); break;
    case OPT_VALIDATE_SLICES: alloc_cmd(CMD_VALIDATE_SLICES); break;
    case OPT_VALIDATE_OBJECTS: alloc_cmd(CMD_VALIDATE_OBJECTS)->fix = parse_fix(arg, "--validate-objects"); break;
    case OPT_VALIDATE_HASH: alloc_cmd(CMD_VALIDATE_HASH); break;
    case OPT_VALIDATE_REFS: alloc_cmd(CMD_VALIDATE_REFS); break;
    case OPT_VALIDATE_ORPHAN_EXTS: alloc_cmd(CMD_VALIDATE_ORPHAN_EXTS); break;
    case OPT_VALIDATE_USER_SIZE: alloc_cmd(CMD_VALIDATE_SIZE); break;
    case OPT_VALIDATE_NOTARY: {
        archive_cmd *cmd = alloc_cmd(CMD_VALIDATE_NOTARY);
        if (arg)
            cmd->name = copy(arg);
        break;
    }
    case OPT_VALIDATE_ALL: alloc_cmd(CMD_VALIDATE_ALL); break;
    case OPT_VALIDATE_SPACE_USAGE: alloc_cmd(CMD_VALIDATE_SPACE_USAGE); break;
    case OPT_VALIDATE_HOLES_SIZE:
        alloc_cmd(CMD_VALIDATE_HOLES_SIZE)->fix = parse_fix(arg, "--validate-holes-size");
        break;
    case OPT_FIND_NAME: alloc_cmd(CMD_FIND_NAME)->name = copy(arg); break;
    case OPT_SHOW_STREAM_CHANGES: alloc_cmd(CMD_SHOW_STREAM_CHANGES)->name = copy(arg); break;
    case OPT_NOTARY_ROOT: alloc_cmd(CMD_NOTARY_ROOT); break;
    case OPT_SLEEP: alloc_cmd(CMD_SLEEP)->length = parse_number(arg, "--sleep"); break;
    case OPT_CONTAINER_INFO: alloc_cmd(CMD_CONTAINER_INFO); break;
    case OPT_COPY: alloc_cmd(CMD_COPY)->dst = copy(arg); break;
    case OPT_UPDATE_OBJECT_LOCK:
        // The value is optional; 1000 stands in when it is missing, but an explicit 0 is kept.
        alloc_cmd(CMD_UPDATE_OBJECT_LOCK)->length = arg ? parse_number(arg, "--update-object-lock") : 1000;
        break;
    case 'C': {
        // The type is checked before alloc_cmd, so a refused one leaves no record behind. Only
        // full and incremental pass here; --new-chain below also takes "diff".
        uint8_t type = ar_slice_type_from_str(arg);
        if (type != AR_SLICE_FULL && type != AR_SLICE_INC)
            usage("No such slice type \"%s\".\nAvailable slice types : \n\"full\" or \"inc\" (incremental)", arg);
        alloc_cmd(CMD_SLICE_CREATE)->slice_type = type;
        break;
    }
    case 'F': alloc_cmd(CMD_SLICE_FINISH); break;
    case OPT_SET_SLICE_COMMENT: alloc_cmd(CMD_SET_SLICE_COMMENT)->name = copy(arg); break;
    case 'N': {
        uint8_t type = ar_slice_type_from_str(arg);
        // Zero is the converter's answer for a name it does not know; any other type may start a
        // chain.
        if (!type)
            usage("No such chain type \"%s\".\nAvailable chain types : \n\"full\", \"diff\" (differential) or \"inc\" "
                  "(incremental)",
                  arg);
        alloc_cmd(CMD_NEW_CHAIN)->slice_type = type;
        break;
    }
    case OPT_REPLICATE_FROM:
        alloc_cmd(CMD_REPLICATE_FROM)->src = copy(arg);
        *current = &src_storage_options;  // options after it belong to the source
        break;
    case 'p': {
        archive_cmd *cmd = alloc_cmd(CMD_PUT);
        cmd->name = copy(arg);
        // A put counts as complete unless --not-complete clears this afterwards.
        cmd->complete = 1;
        break;
    }
    case 'r': alloc_cmd(CMD_RM)->name = copy(arg); break;
    case OPT_RENAME: alloc_cmd(CMD_RENAME); break;
    case OPT_LINK: alloc_cmd(CMD_LINK); break;
    case OPT_UNDO: alloc_cmd(CMD_UNDO)->name = copy(arg); break;
    case OPT_NOTARIZE: alloc_cmd(CMD_NOTARIZE)->name = copy(arg); break;
    case OPT_NOTARY_COMPLETE: alloc_cmd(CMD_NOTARY_COMPLETE); break;
    case 'D': parse_slice_range(alloc_cmd(CMD_SLICE_RM), arg); break;
    case OPT_SET: parse_set(alloc_cmd(CMD_SET), arg); break;
    case OPT_COMPACT: alloc_cmd(CMD_COMPACT); break;
    case OPT_SLICE_CLEANUP: alloc_cmd(CMD_SLICE_CLEANUP); break;
    case OPT_PUNCH_HOLES: alloc_cmd(CMD_PUNCH_HOLES); break;
    // The password leaves the process's command line like the other secrets.
    case OPT_ADD_PASSWORD: alloc_cmd(CMD_ADD_PASSWORD)->name = take_secret(arg); break;
    case OPT_COMMIT: alloc_cmd(CMD_COMMIT); break;
    case OPT_CLEAN_ORPHAN: alloc_cmd(CMD_CLEAN_ORPHAN); break;
    case OPT_FIX_USER_SIZE: alloc_cmd(CMD_FIX_USER_SIZE); break;
    case OPT_FIX_SEGMENT_REFS: alloc_cmd(CMD_FIX_SEGMENT_REFS); break;
    case OPT_FIX_SPACE_USAGE: alloc_cmd(CMD_FIX_SPACE_USAGE); break;
    case OPT_FIX_DEDUP: alloc_cmd(CMD_FIX_DEDUP); break;
    case OPT_REMOVE_SEGMENTS:
        // A lone "-" is valid, but "-x" is not. This also catches a forgotten value: in
        // "--remove-segments --commit" getopt takes "--commit" as the argument, and it is refused
        // here.
        if (arg[0] == '-' && arg[1])
            usage("Invalid --remove-segments arguments '%s': expected '-', '@path' or comma-separated list: '1,2,3'",
                  arg);
        // The text is stored as given; telling "-", "@path" and a list apart is left to whoever
        // runs the command.
        alloc_cmd(CMD_REMOVE_SEGMENTS)->src = copy(arg);
        break;
    case OPT_RESPARSE: alloc_cmd(CMD_RESPARSE); break;
    case OPT_GENERATE: {
        archive_cmd *cmd = alloc_cmd(CMD_GENERATE);
        // Defaults of 32 GiB in length, a buffer of 64 MiB in max and a count of 100. The
        // sub-options --length, --buf-size and --count overwrite them, so they must be set when
        // the record is made and not after the scan.
        cmd->length = 34359738368ull;
        cmd->max = 67108864;
        cmd->count = 100;
        cmd->verbose = 0;
        break;
    }
    case OPT_UPGRADE:
        alloc_cmd(CMD_UPGRADE);
        // Takes effect during the scan, for the whole process and not just for this command's
        // record.
        set_allow_upgrade(true);
        break;
    // Reached when a row is marked as a command in tool_table but has no case here.
    default: vrx_bug(__FILE__, __LINE__, "parse_command");
    }
    return true;
}

// A sub-option: binds to the current command; false for other codes.
bool parse_sub_option(int c, char *arg)
{
    // Each case asks require_cmd for the current record, naming the option and, where it is
    // limited, the commands that accept it. A sub-option therefore has to follow its command.
    // Several record fields serve different options depending on the command, so check a field's
    // other uses before giving it a new one.
    archive_cmd *cmd;
    switch (c) {
    case OPT_OFFSET: require_cmd("--offset")->offset = parse_size(arg, "--offset"); break;
    case OPT_LENGTH: require_cmd("--length, --size")->length = parse_size(arg, "--length"); break;
    case 'S': require_cmd("--slice-id")->slice_id = parse_u32(arg, "--slice-id"); break;
    case OPT_FEATURES: require_cmd("--features", {CMD_SLICE_CREATE})->features = parse_u32(arg, "--features", 0); break;
    case 'U':
        cmd = require_cmd("--uuid", {CMD_SLICE_CREATE, CMD_REPLICATE_FROM});
        if (ar_uuid_from_str(arg, cmd->uuid_value))
            usage("Invalid uuid value \"%s\"", arg);
        // Set only after the text has been parsed; it refers to uuid_value itself, not to a copy.
        cmd->uuid = cmd->uuid_value;
        break;
    case 'o':
        cmd = require_cmd("--output", {CMD_GET, CMD_GET_SEGMENT});
        // Frees the value of an earlier --output, so a repeated option replaces it without a leak
        // and the last one wins. The other string sub-options do the same.
        vrx_free(cmd->dst);
        cmd->dst = copy(arg);
        break;
    case OPT_SHA1: require_cmd("--sha1", {CMD_GET})->sha1 = 1; break;
    case OPT_SEQUENTIAL: require_cmd("--sequential", {CMD_GET})->sequential = 1; break;
    case OPT_USER_VAL: require_cmd("--user-val", {CMD_GET, CMD_PUT, CMD_RM, CMD_DUMP_NAME_MAP})->user_val = 1; break;
    case OPT_STREAM:
        cmd = require_cmd("--stream", {CMD_PUT, CMD_GET, CMD_RM, CMD_SHOW_STREAM_CHANGES, CMD_DUMP_SEQUENTIAL});
        cmd->stream_id = parse_byte_value(arg, "--stream", "--stream option value must be 0-255");
        break;
    case OPT_ITEM_TYPE:
        cmd = require_cmd("--item-type", {CMD_PUT, CMD_RM});
        cmd->item_type = parse_byte_value(arg, "--item-type", "--item-type option value must be 0-255");
        break;
    case OPT_SRC_FILE:
        cmd = require_cmd("--src-file", {CMD_PUT});
        vrx_free(cmd->src);
        cmd->src = copy(arg);
        break;
    case OPT_NOT_COMPLETE: require_cmd("--not-complete", {CMD_PUT})->complete = 0; break;
    case OPT_CACHE_LEVEL: {
        cmd = require_cmd("--cache-level", {CMD_PUT});
        char *end = nullptr;
        unsigned long v = std::strtoul(arg, &end, 10);
        if (end == arg || *end || v > 3)
            usage("invalid --cache-level value, must be 0-3");
        cmd->cache_level = static_cast<uint8_t>(v);
        break;
    }
    case OPT_STREAM_SIZE:
        cmd = require_cmd("--stream-size", {CMD_PUT});
        // The flag lets an explicit --stream-size of 0 be told from no --stream-size at all.
        cmd->stream_size_set = 1;
        cmd->stream_size = parse_size(arg, "--stream-size");
        break;
    case OPT_PUNCH_HOLE: require_cmd("--punch-hole", {CMD_PUT})->punch_hole = 1; break;
    case OPT_HASH:
        cmd = require_cmd("--hash", {CMD_NOTARIZE, CMD_PUT});
        vrx_free(cmd->hash);
        cmd->hash = copy(arg);
        break;
    case OPT_COMPLETE:
        cmd = require_cmd("--complete", {CMD_RM});
        // Tested at once and not after the scan, so --stream or --user-val has to stand before
        // --complete. A stream id of 0 counts as not set.
        if (!cmd->stream_id && !cmd->user_val)
            usage("--complete option can be used only if --stream-id or --user-val are set");
        cmd->complete = 1;
        break;
    // For --rm the verbose field carries the recursive flag; --verbose itself is not accepted with
    // --rm.
    case OPT_RECURSIVE: require_cmd("--recursive", {CMD_RM})->verbose = 1; break;
    case OPT_SRC_NAME:
        cmd = require_cmd("--src-name", {CMD_RENAME, CMD_LINK});
        vrx_free(cmd->src);
        cmd->src = copy(arg);
        break;
    case OPT_DST_NAME:
        cmd = require_cmd("--dst-name", {CMD_RENAME, CMD_LINK});
        vrx_free(cmd->dst);
        cmd->dst = copy(arg);
        break;
    case OPT_TX_INFO:
        cmd = require_cmd("--tx-info", {CMD_NOTARY_COMPLETE});
        vrx_free(cmd->tx_info);
        cmd->tx_info = copy(arg);
        break;
    case OPT_STATUS:
        require_cmd("--status", {CMD_NOTARY_COMPLETE})->notary_status =
            static_cast<uint8_t>(parse_number(arg, "--status"));
        break;
    case OPT_START_NAME:
        // --start-name shares the name field with the commands that take a name as their value;
        // neither --list nor --generate does, so nothing is overwritten.
        cmd = require_cmd("--start-name", {CMD_LIST, CMD_GENERATE});
        vrx_free(cmd->name);
        cmd->name = copy(arg);
        break;
    case OPT_PARENT_NAME:
        cmd = require_cmd("--parent-name", {CMD_LIST});
        vrx_free(cmd->parent_name);
        cmd->parent_name = copy(arg);
        break;
    case OPT_SHOW_CHILDREN: require_cmd("--show-children", {CMD_LIST})->show_children = 1; break;
    case OPT_SHOW_DIRECT_CHILDREN: require_cmd("--show-direct-children", {CMD_LIST})->show_direct_children = 1; break;
    case OPT_SHOW_LAST_COMPLETE: require_cmd("--show-last-complete", {CMD_LIST})->show_last_complete = 1; break;
    case OPT_SHOW_CHANGES:
        cmd = require_cmd("--show-changes", {CMD_LIST, CMD_DUMP_DATA_MAP, CMD_SNAPSHOTS});
        cmd->show_changes = 1;
        // Only noted here, because -S may still follow; check_command_line refuses the command if
        // no slice id has arrived by then. For --snapshots none is needed.
        if (cmd->id == CMD_LIST || cmd->id == CMD_DUMP_DATA_MAP)
            cmd->need_slice_id = 1;
        break;
    case OPT_SHOW_DELETED:
        require_cmd("--show-deleted",
                    {CMD_LIST, CMD_LIST_VERSIONS, CMD_DUMP_UNUSED, CMD_DUMP_DATA_MAP, CMD_SLICE_LIST, CMD_SNAPSHOTS})
            ->show_deleted = 1;
        break;
    case OPT_SHOW_COMPLETE_ONLY:
        require_cmd("--show-complete-only",
                    {CMD_LIST, CMD_LIST_VERSIONS, CMD_DUMP_DATA_MAP, CMD_SLICE_LIST, CMD_SNAPSHOTS})
            ->show_incomplete = 0;
        break;
    case OPT_SHOW_HIDDEN: require_cmd("--show-hidden", {CMD_SLICE_LIST, CMD_SNAPSHOTS})->show_hidden = 1; break;
    case OPT_REVERSED_ORDER: require_cmd("--reversed-order", {CMD_SLICE_LIST})->reversed_order = 1; break;
    case OPT_ITEM_ID:
        require_cmd("--item-id", {CMD_DUMP_DATA_MAP, CMD_LIST_LINKS})->num = parse_number(arg, "--item-id");
        break;
    case OPT_RAW: require_cmd("--raw", {CMD_GET_SEGMENT, CMD_DUMP_DATA_MAP, CMD_SNAPSHOTS})->raw = 1; break;
    case OPT_VERBOSE: require_cmd("--verbose", {CMD_DUMP_CTREES, CMD_GENERATE})->verbose = 1; break;
    case OPT_MIN_SLICE_ID:
        require_cmd("--min-slice-id", {CMD_FIND_NAME})->min = parse_u32(arg, "--min-slice-id");
        break;
    case OPT_MAX_SLICE_ID:
        require_cmd("--max-slice-id", {CMD_FIND_NAME})->max = parse_u32(arg, "--max-slice-id");
        break;
    case OPT_SHOW_PARAMS: require_cmd("--show-params", {CMD_REPLICATE_FROM})->show_params = 1; break;
    case OPT_DST_COPY_ENCR_SETUP:
        require_cmd("--dst-copy-encr-setup", {CMD_REPLICATE_FROM})->dst_copy_encr_setup = 1;
        break;
    // Narrows the range that pass 1 opened to the full 32 bits when it met --dump-pages.
    case OPT_VOLUME: parse_volume(require_cmd("--volume", {CMD_DUMP_PAGES}), arg); break;
    case 'c': require_cmd("--count", {CMD_LAST_GOOD, CMD_GENERATE})->count = parse_u32(arg, "--count"); break;
    case OPT_NO_VALIDATE:
        cmd = require_cmd("--no-validate", {CMD_LAST_GOOD});
        // The fix flag was already set in pass 1, before any sub-option is read.
        if (cmd->fix)
            usage("--no-validate cannot be used with \"fix\" option");
        // Clears both checks, including those an earlier --validate-all turned on. If
        // --validate-all comes later, it turns them on again.
        cmd->last_good_trees = cmd->last_good_segments = 0;
        break;
    case OPT_NO_PASSWORD:
        require_cmd("--no-password", {CMD_VALIDATE_TREES, CMD_VALIDATE_SLICES, CMD_LAST_GOOD, CMD_VALIDATE_ALL})
            ->no_password = 1;
        break;
    case OPT_STOP_ON_ERROR:
        require_cmd("--stop-on-error", {CMD_VALIDATE_TREES, CMD_VALIDATE_SEGMENTS, CMD_VALIDATE_HOLES_SIZE,
                                        CMD_VALIDATE_ALL, CMD_DUMP_CTREE})
            ->stop_on_error = 1;
        break;
    case OPT_NAME_LENGTH: require_cmd("--name-length", {CMD_GENERATE})->num = parse_number(arg, "--name-length"); break;
    case OPT_BUF_SIZE: {
        cmd = require_cmd("--buf-size", {CMD_GENERATE});
        // Held in 64 bits for the range test, so a size of 4 GiB or more is refused instead of
        // being cut down to fit max.
        uint64_t v = parse_size(arg, "--buf-size");
        // A zero-sized buffer would never make progress.
        if (v == 0 || v > UINT32_MAX)
            usage("Invalid value for %s option", "--buf-size");
        cmd->max = static_cast<uint32_t>(v);
        break;
    }
    // For --generate the show_changes field carries the fixed-buffer flag; --show-changes itself
    // is not accepted with --generate.
    case OPT_FIXED_BUF: require_cmd("--fixed-buf", {CMD_GENERATE})->show_changes = 1; break;
    // Not necessarily an error: parse_cmd_opts offers the code to parse_archive_options next.
    default: return false;
    }
    return true;
}

// ---- pass 1 ----

void parse_archive_level(int c, char *arg)
{
    // Modes that accept sub-options also get a record here, filled with defaults, so that pass 2
    // finds it when it reaches options such as --volume or --count. Modes without a record, such
    // as --dump-headers, only call command_set.
    archive_cmd *cmd;
    switch (c) {
    case OPT_SCRIPT:
        command_set(CMD_SCRIPT);
        script_path = arg;
        break;
    case OPT_LIST_ARCHIVES:
        command_set(CMD_LIST_ARCHIVES);
        list_archives_dir = arg;
        break;
    case OPT_DUMP_PAGES:
        command_set(CMD_DUMP_PAGES);
        cmd = alloc_cmd(CMD_DUMP_PAGES);
        cmd->min = 0;
        // Together with min 0 this spans every 32-bit volume number until --volume narrows it.
        cmd->max = 0xFFFFFFFFu;
        cmd->num = parse_page_kinds(arg);
        break;
    case OPT_DUMP_HEADERS: command_set(CMD_DUMP_HEADERS); break;
    case OPT_ARCHIVE_DU:
        command_set(CMD_ARCHIVE_DU);
        // Here the option's own value names the archive, as it does for --archive-rm and
        // --convert-to-append.
        file_name_set(arg);
        break;
    case OPT_ARCHIVE_RM:
        command_set(CMD_ARCHIVE_RM);
        file_name_set(arg);
        break;
    case OPT_CONVERT_TO_APPEND:
        command_set(CMD_CONVERT_TO_APPEND);
        // Set in pass 1, so the storage options that pass 2 parses into the same structure are
        // applied after it.
        main_storage_options.open_mode = AR_MODE_REWRITE;
        file_name_set(arg);
        break;
    case OPT_VALIDATE_PAGES: command_set(CMD_VALIDATE_PAGES); break;
    case OPT_LAST_GOOD: {
        command_set(CMD_LAST_GOOD);
        // Parsed before alloc_cmd, so a value other than "fix" is refused before a record exists.
        uint8_t fix = parse_fix(arg, "--last-good");
        cmd = alloc_cmd(CMD_LAST_GOOD);
        // Only the tree check is on by default. --validate-all adds the segment check and
        // --no-validate switches both off.
        cmd->last_good_trees = 1;
        cmd->count = 1;
        cmd->length = ~0ull;
        cmd->fix = fix;
        break;
    }
    case OPT_SNAPSHOTS:
        command_set(CMD_SNAPSHOTS);
        alloc_cmd(CMD_SNAPSHOTS);
        break;
    case OPT_ANALYZE:
        command_set(CMD_ANALYZE);
        alloc_cmd(CMD_ANALYZE);
        break;
    case OPT_PCACHE_ADD:
        command_set(CMD_PCACHE_ADD);
        cmd = alloc_cmd(CMD_PCACHE_ADD);
        // All bits set is the starting value until --offset replaces it; likewise 4096 holds until
        // --length is given.
        cmd->offset = ~0ull;
        cmd->length = 4096;
        break;
    default: vrx_bug(__FILE__, __LINE__, "parse_archive_level");
    }
}

bool is_archive_level(int c)
{
    // The first row with the code decides, which is enough because synonyms share a kind. Codes
    // from the shared and archive tables have no row and give false.
    for (const tool_option &o : tool_table)
        if (o.code == c)
            return o.what == kind::archive_level;
    return false;
}

}  // namespace

// The null entry ends the list, so a new block goes in front of it.
const help_line *const vaultctl_help_blocks[] = {help_block_archive, help_block_commands, help_block_storage,
                                                     help_block_logging, nullptr};

// Pass 1. It does not reset getopt, so it has to be the first scan of the command line. Commands
// and sub-options are already seen here and go to parse_common_options along with the common
// options, so that function must put up with codes that are not its own.
void parse_main_opts(int argc, char *argv[])
{
    for (int c; (c = next_option(argc, argv)) != -1;) {
        if (is_archive_level(c))
            parse_archive_level(c, optarg);
        else
            parse_common_options(c, optarg);
    }
}

void parse_script_mode_opts(int argc, char *argv[])
{
    // The earlier scan left getopt at the end of its argv; without the reset this loop would see
    // no options.
    reset_getopt();
    // In script mode every code goes to parse_archive_options, so no command records are made and
    // no options are collected for a replication source.
    for (int c; (c = next_option(argc, argv)) != -1;)
        parse_archive_options(&main_storage_options, c, optarg);
    validate_options(&main_storage_options);
}

// Pass 2, which fills the command records in the order of the command line. It relies on pass 1
// having run: the records of archive-level modes such as --last-good exist by then, and their
// sub-options bind to them here.
void parse_cmd_opts(int argc, char *argv[])
{
    reset_getopt();
    // Where storage options go. parse_command points it at src_storage_options on
    // --replicate-from, and nothing in this scan points it back, so the main archive's storage
    // options have to come before that option.
    storage_options *current = &main_storage_options;
    for (int c; (c = next_option(argc, argv)) != -1;) {
        if (c == 'u')
            continue;  // accepted, no effect
        // The first parser to accept the code ends the chain, so an option is never applied twice.
        // Archive-level codes are refused by both and reach parse_archive_options too.
        if (parse_command(c, optarg, &current) || parse_sub_option(c, optarg))
            continue;
        parse_archive_options(current, c, optarg);
    }
    // Validated after the loop, when all options are in, so their order does not matter. The
    // source options are checked even without --replicate-from, so validate_options has to accept
    // an untouched structure.
    validate_options(&main_storage_options);
    validate_options(&src_storage_options);
}

void replicate_sources(int argc, char *argv[], std::vector<std::string> *sources, bool *remote)
{
    reset_getopt();  // getopt itself reports nothing
    bool to_source = false;  // options after it are the source's
    for (int c; (c = next_option(argc, argv)) != -1;) {
        if (c == OPT_REPLICATE_FROM) {
            // Appends a copy for each --replicate-from and does not clear the list first. *remote
            // is only ever set to true, so the caller has to start it at false. A remote storage
            // option before the first --replicate-from belongs to the main archive and is passed
            // over.
            sources->push_back(optarg);
            to_source = true;
        } else if (to_source && selects_remote_storage(c)) {
            *remote = true;
        }
    }
}

bool check_command_line()
{
    // Listing archives works on a directory and needs no archive file. Without a file, one more
    // case is allowed: no mode, no command, but storage parameters present, which becomes a
    // storage check.
    if (cmd_type != CMD_LIST_ARCHIVES && !common_options.archive_file) {
        if (cmd_type == 0 && cmd_list.empty() && main_storage_options.nimbus_param_count)
            cmd_type = CMD_STORAGE_CHECK;
        else
            usage("Specify an input file (-f)");
    }
    bool read_only = true;
    // These checks wait until the scan is over because each one depends on options that may come
    // in any order after the command.
    for (archive_cmd *cmd = cmd_list.first; cmd; cmd = cmd->next) {
        if (cmd->need_slice_id && cmd->slice_id == no_slice_id)
            usage("Slice id required. Set with -S option");
        // Tests only that both options were given; an empty name is still a name here.
        if ((cmd->id == CMD_RENAME || cmd->id == CMD_LINK) && !(cmd->src && cmd->dst))
            usage("Specify source and destination names for rename or link operation");
        // "dir/" passes and "dir" is refused. A missing or empty parent name passes too, and
        // testing for the empty one first keeps strlen - 1 from wrapping below zero.
        if (cmd->id == CMD_LIST && (cmd->show_children || cmd->show_direct_children) && cmd->parent_name &&
            *cmd->parent_name && cmd->parent_name[std::strlen(cmd->parent_name) - 1] != '/')
            usage("--show-children and --show-direct-children options require parent name to end with '/' "
                  "separator");
        if (cmd->id == CMD_NOTARIZE && !cmd->hash)
            usage("Specify item hash for notarize operation");
        // One writing command, or one check with "fix", is enough to make the whole command line
        // not read-only.
        if (is_writing_cmd(cmd->id) || cmd->fix)
            read_only = false;
    }
    return read_only;
}

void default_stats_dump_env()
{
    // A value the user has set, even an empty one, is kept. putenv stores the pointer itself and
    // not a copy, so the string must live as long as the process; a literal does, whereas a local
    // buffer would not.
    if (!std::getenv("AR_STATS_DUMP"))
        putenv(const_cast<char *>("AR_STATS_DUMP=0"));
}

// vaultctl's command model: command ids with their option names and
// descriptions, the per-archive command record and the list the command
// line (or a script line) builds.
#ifndef VAULTCTL_COMMANDS_H
#define VAULTCTL_COMMANDS_H

#include <cstdint>
#include <initializer_list>

#include "quillon.h"

// Command ids.  1-11 are archive-level; 54 and 55 are archive-level for
// exclusivity but run as records; 13-53 read the archive; 57-84 change it.
enum cmd_id : uint32_t {
    CMD_SCRIPT = 1,
    CMD_STORAGE_CHECK = 2,
    CMD_LIST_ARCHIVES = 3,
    CMD_DUMP_PAGES = 4,
    CMD_DUMP_HEADERS = 5,
    CMD_ARCHIVE_DU = 6,
    CMD_ARCHIVE_RM = 7,
    CMD_CONVERT_TO_APPEND = 8,
    CMD_VALIDATE_PAGES = 9,
    CMD_LAST_GOOD = 10,
    CMD_SNAPSHOTS = 11,
    CMD_LIST = 13,
    CMD_LIST_VERSIONS = 14,
    CMD_GET = 15,
    CMD_NOTARY_PROOF = 16,
    CMD_NOTARY_STATUS = 17,
    CMD_LIST_LINKS = 18,
    CMD_SLICE_LIST = 19,
    CMD_DUMP_UNUSED = 20,
    CMD_DUMP_DATA_MAP = 21,
    CMD_DUMP_DEDUP_MAP = 22,
    CMD_DUMP_IO_STAT = 23,
    CMD_DUMP_NOTARY = 24,
    CMD_DUMP_SEGMENTS = 25,
    CMD_DUMP_CTREE = 26,
    CMD_DUMP_CTREES = 27,
    CMD_DUMP_SEQUENTIAL = 28,
    CMD_DUMP_LINKS = 29,
    CMD_DUMP_NAME_MAP = 30,
    CMD_GET_SEGMENT = 31,
    CMD_QUERY_SEGMENT = 32,
    CMD_INFO = 33,
    CMD_SLICE_COMMENT = 34,
    CMD_VALIDATE_TREES = 35,
    CMD_VALIDATE_SEGMENTS = 36,
    CMD_VALIDATE_SLICES = 37,
    CMD_VALIDATE_OBJECTS = 38,
    CMD_VALIDATE_HASH = 39,
    CMD_VALIDATE_REFS = 40,
    CMD_VALIDATE_ORPHAN_EXTS = 41,
    CMD_VALIDATE_SIZE = 42,
    CMD_VALIDATE_NOTARY = 43,
    CMD_VALIDATE_ALL = 44,
    CMD_VALIDATE_SPACE_USAGE = 45,
    CMD_VALIDATE_HOLES_SIZE = 46,
    CMD_FIND_NAME = 47,
    CMD_SHOW_STREAM_CHANGES = 48,
    CMD_NOTARY_ROOT = 49,
    CMD_SLEEP = 50,
    CMD_CONTAINER_INFO = 51,
    CMD_COPY = 52,
    CMD_UPDATE_OBJECT_LOCK = 53,
    CMD_ANALYZE = 54,
    CMD_PCACHE_ADD = 55,
    CMD_SLICE_CREATE = 57,
    CMD_SLICE_FINISH = 58,
    CMD_SET_SLICE_COMMENT = 59,
    CMD_NEW_CHAIN = 60,
    CMD_REPLICATE_FROM = 61,
    CMD_PUT = 62,
    CMD_RM = 63,
    CMD_RENAME = 64,
    CMD_LINK = 65,
    CMD_UNDO = 66,
    CMD_NOTARIZE = 67,
    CMD_NOTARY_COMPLETE = 68,
    CMD_SLICE_RM = 69,
    CMD_SET = 70,
    CMD_COMPACT = 71,
    CMD_SLICE_CLEANUP = 72,
    CMD_PUNCH_HOLES = 73,
    CMD_ADD_PASSWORD = 74,
    CMD_COMMIT = 75,
    CMD_CLEAN_ORPHAN = 76,
    CMD_FIX_USER_SIZE = 77,
    CMD_FIX_SEGMENT_REFS = 78,
    CMD_FIX_SPACE_USAGE = 79,
    CMD_FIX_DEDUP = 80,
    CMD_REMOVE_SEGMENTS = 81,
    CMD_RESPARSE = 82,
    CMD_GENERATE = 83,
    CMD_UPGRADE = 84,
    CMD_ID_END = 85,
};

inline constexpr uint32_t no_slice_id = 0xFFFFFFFFu;

constexpr bool is_writing_cmd(uint32_t id) { return id >= CMD_SLICE_CREATE && id <= CMD_UPGRADE; }

// One per-archive command with its sub-option values (zero-filled at
// creation).  Owned strings are freed by cmd_free.
struct archive_cmd {
    uint32_t id;
    archive_cmd *next;
    archive_cmd *prev;
    char *name;
    char *src;
    char *dst;
    uint8_t stream_id;
    uint8_t user_val;
    uint8_t sequential;
    uint8_t item_type;
    uint8_t cache_level;
    uint32_t slice_id;
    uint64_t num;
    uint8_t need_slice_id;
    uint8_t dst_copy_encr_setup;
    uint8_t raw;
    uint8_t slice_type;
    uint32_t features;
    uint8_t *uuid;
    uint8_t uuid_value[16];
    uint64_t offset;
    uint64_t length;
    uint8_t punch_hole;
    uint8_t complete;
    uint8_t stream_size_set;
    uint64_t stream_size;
    uint8_t sha1;
    uint8_t verbose;
    uint8_t show_params;
    char *parent_name;
    uint8_t show_changes;
    uint8_t show_deleted;
    uint8_t show_hidden;
    uint8_t show_incomplete;
    uint8_t show_children;
    uint8_t show_direct_children;
    uint8_t show_last_complete;
    uint8_t reversed_order;
    uint32_t min;
    uint32_t max;
    uint8_t notary_status;
    char *hash;
    char *tx_info;
    uint8_t last_good_trees;
    uint8_t last_good_segments;
    uint8_t fix;
    uint8_t stop_on_error;
    uint8_t no_password;
    uint32_t count;
    char *meta[AR_META_COUNT];
};

// The list of records in command-line order, and the newest record.
struct cmd_list_head {
    archive_cmd *first = nullptr;
    archive_cmd *last = nullptr;
    bool empty() const { return first == nullptr; }
};
extern cmd_list_head cmd_list;
extern archive_cmd *cur_cmd;
// Archive-level command of the run; 0 = none.
extern uint32_t cmd_type;

// Option name and description of an id; an id without them is a broken
// internal rule.
const char *cmd2str(uint32_t id);
const char *cmd2options_str(uint32_t id);

// Makes kind the run's archive-level command; a different one already set
// is a usage error.
void command_set(uint32_t kind);
// A new record appended to cmd_list, which becomes cur_cmd.
archive_cmd *alloc_cmd(uint32_t id);
// Unlinks the record from cmd_list (it must be there).
void cmd_unlink(archive_cmd *cmd);
// Frees an unlinked record and its owned texts.
void cmd_free(archive_cmd *cmd);
// Unlinks and frees every record; no command is current afterwards.
void cmd_list_clear();
// cur_cmd when it is one of the listed ids (no id: any command); else the
// usage error naming the option and the commands it belongs to.
archive_cmd *require_cmd(const char *option_name, std::initializer_list<uint32_t> ids = {});

#endif

// vaultioctl's process-wide state and the entry points of its parts:
// options, commands and prompt, listings, and the copy engine.
#ifndef VAULTIOCTL_H
#define VAULTIOCTL_H

#include <cstdint>

#include "archive_io_utils.h"

enum io_command : uint32_t {
    CMD_NONE = 0,
    CMD_EXIT,
    CMD_HELP,
    CMD_LS,
    CMD_DF,
    CMD_MV,
    CMD_RM,
    CMD_MKDIR,
    CMD_RMDIR,
    CMD_CD,
    CMD_GET,
    CMD_PUT,
    CMD_TRUNC,
    CMD_STAT,
};

// Most copy clients of a cloud gateway source.
inline constexpr uint32_t max_copy_clients = 32;

struct io_state {
    io_command command = CMD_NONE;
    // Texts of the command: owned copies, cleared before each prompt line.
    char *path = nullptr;
    char *dst_path = nullptr;
    char *size_text = nullptr;
    char *offset_text = nullptr;
    bool show_progress = false;
    bool exclusive = false;
    bool recursive = false;
    bool continue_copy = false;
    bool append = false;
    uint32_t clients = 1;
    // The current directory's storage, and where copies write.
    storage_options source;
    storage_options destination;
    storage_options *current_record = &source;
    char *cwd = nullptr;
    char *prompt = nullptr;
    ar_io_dir *cur_dir = nullptr;  // opened on first need, dropped by cd
    vrx_co_ctx *main_context = nullptr;
    bool interactive = false;
};
extern io_state io;

// How a storage side is served, in the order archive_dir_open chooses.
enum class storage_kind { nimbus, cirro, redadediz, local };
storage_kind kind_of(const storage_options *record);

// Options: the whole command line, with its checks (usage errors exit).
void parse_options(int argc, char *argv[]);
extern const help_line *const vaultioctl_help_blocks[];
// Replaces one owned text of the command state.
void set_text(char **slot, const char *text);
void clear_command();

// Commands and prompt.
int run_cmd();
int interactive_loop();
void get_cur_dir();
void free_cur_dir_state();
// The current directory, opened when needed: 0 or the open failure.
int open_cur_dir(ar_error *err);
// Help line of one interactive command (or all of them for CMD_NONE).
void print_command_help(io_command command);

// Listings, stat and space usage.
int cmd_ls(ar_error *err);
int cmd_stat(ar_error *err);
int cmd_df(ar_error *err);
// Percentage of garbage in used space, as the gateway stat shows it.
double garbage_percent(uint64_t used, uint64_t garbage);

// The chunked copy (get, put and --copy).
int cmd_copy(ar_error *err);
// Puts a copy's files under the output gate, where they are on local
// storage: the source, read as an archive, and the destination, which the
// log must not be.
void protect_copy_files();

// Logs at level 0 the formatted text, then " (%s err %d %s)" of a filled
// error record.
void log_failure(const ar_error *err, const char *fmt, ...) VRX_PRINTF(2, 3);

#endif

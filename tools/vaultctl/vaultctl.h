// vaultctl's process-wide state, command-line passes, executor and start-up
// helpers.
#ifndef VAULTCTL_H
#define VAULTCTL_H

#include <functional>
#include <string>
#include <vector>

#include "archive_open.h"
#include "commands.h"
#include "common_opts.h"

// Options of the archive to work on and of a replication source.
extern storage_options main_storage_options;
extern storage_options src_storage_options;
// Path of --script, directory of --list-archives.
extern const char *script_path;
extern const char *list_archives_dir;

// The open archive the per-archive commands work on, and the source archive
// of a running replication.
extern archive *main_archive;
extern archive *src_archive;

// Generator of test data and random names, seeded at start-up.
extern vrx_rand_state rand_state;

// vaultctl's command reference and its help blocks, NULL-terminated.
extern const help_line help_block_commands[];
extern const help_line *const vaultctl_help_blocks[];

// First pass: archive-level commands and the tool-wide options.
void parse_main_opts(int argc, char *argv[]);
// Script mode: every option of the command line as an archive option of the
// main storage, which is then validated.
void parse_script_mode_opts(int argc, char *argv[]);
// Second pass (the command line, or one script line): per-archive commands,
// their sub-options and the storage and archive options of both sides,
// which are then validated.
void parse_cmd_opts(int argc, char *argv[]);
// Checks of the whole command line after the passes; true when the main
// archive can be opened read-only.
bool check_command_line();
// The --replicate-from sources of one script line as the second pass reads
// them, added to *sources; *remote becomes true where the line's options
// make the sources' storage other than a local directory.  Nothing is set
// or reported: the line does that when it runs.
void replicate_sources(int argc, char *argv[], std::vector<std::string> *sources, bool *remote);

// Runs and frees cmd_list on main_archive: the first failure, or 0.
int handle_archive_command();
// Closes and reopens main_archive on its directory and name.
int ar_reopen();
// Runs the script file, one command line per line.
int run_script(const char *path);
// Reads a script file before it runs: each --replicate-from source its
// lines name on a local directory goes to each.  Nothing is run or set.  A
// script that is no regular file is refused (logged): the run's result.
// One that cannot be opened is left to the run to report: 0.
int script_local_sources(const char *path, const std::function<void(const char *)> &each);
// Parses one script line into cmd_list and runs it.
int parse_next_cmd(const char *line);

// A command handler: the command's result code.
using cmd_handler = int (*)(archive_cmd *cmd);

// The archive library reads AR_STATS_DUMP; a value set by the caller stays.
void default_stats_dump_env();

#endif

// vaultctl's process-wide state, command-line passes and start-up helpers.
#ifndef VAULTCTL_H
#define VAULTCTL_H

#include "common_opts.h"

// Archive-level command chosen by the first pass; 0 = none.
extern uint32_t cmd_type;
// Options of the archive to work on and of a replication source.
extern storage_options main_storage_options;
extern storage_options src_storage_options;

// vaultctl's command reference and its help blocks, NULL-terminated.
extern const help_line help_block_commands[];
extern const help_line *const vaultctl_help_blocks[];

// First pass: archive-level commands and the tool-wide options.
void parse_main_opts(int argc, char *argv[]);
// Second pass: per-archive commands and the storage and archive options of
// both storage sides, which are then validated.
void parse_cmd_opts(int argc, char *argv[]);
// Checks of the whole command line after both passes.
void check_command_line();

// The archive library reads AR_STATS_DUMP; a value set by the caller stays.
void default_stats_dump_env();

#endif

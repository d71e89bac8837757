// Handlers of the per-archive commands, by family.  Each works on
// main_archive and returns the command's result code; run_cmd logs the
// failure line.
#ifndef VAULTCTL_CMD_HANDLERS_H
#define VAULTCTL_CMD_HANDLERS_H

#include "vaultctl.h"

// A command whose family is not built yet: says so and fails.
int cmd_not_supported(archive_cmd *cmd);

// Archive maintenance.
int cmd_sleep(archive_cmd *cmd);
int cmd_set(archive_cmd *cmd);
int cmd_commit(archive_cmd *cmd);

#endif

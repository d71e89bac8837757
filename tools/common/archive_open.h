// Opening an archive on an open storage directory: the handle with the
// process-wide settings, reopen rounds, password and key files, encryption
// set-up and default meta values; the open-mode default and the conversion
// of a local archive to append mode.
#ifndef VAULT_ARCHIVE_OPEN_H
#define VAULT_ARCHIVE_OPEN_H

#include <cstddef>

#include "archive_io_utils.h"

// Meta 0 (archive type) that a writable open fills when it is empty;
// vaultctl sets "manual".
extern const char *default_archive_type;
// Pause between two open rounds that the library answered with "reopen
// needed"; settable for tests.
extern uint32_t reopen_pause_ms;

// A new archive handle with the process-wide settings.
archive *archive_create();
// Frees *handle (if any), opens a new handle on dir/name, repeating while the
// library asks for a reopen (until the calling coroutine is cancelled), then
// reads the password and sets up encryption and meta defaults.  *handle is
// opened on success, closed on failure (the caller frees it).
int ar_open(archive **handle, ar_io_dir *dir, const char *name, storage_options *record);
// Fills an unset open mode: readonly when asked, rewrite on a local
// directory (append with object-storage emulation), else append.
void update_io_mode(bool read_only, storage_options *record);
// Reads the password file (at most 511 bytes, "-" = standard input) into the
// password; nothing without a password file.
int read_password(encryption_options *options);
int init_encryption(archive *a, encryption_options *options);
// Loads a whole file of at most 1 MiB into a new NUL-terminated text
// (vrx_free; wipe secrets first, *size = bytes read).
int load_file(char **out, const char *path, size_t *size = nullptr);
int convert_to_append(ar_io_dir *dir, const char *name, storage_options *record);

#endif

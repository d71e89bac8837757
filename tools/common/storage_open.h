// Storage backend choice: turns a storage_options record into an open
// storage directory or file, with the wrapper layers stacked over it.
#ifndef VAULT_STORAGE_OPEN_H
#define VAULT_STORAGE_OPEN_H

#include "archive_io_utils.h"

// archive_dir_open chooses the backend (object storage, cloud gateway,
// RedadEdiz, tape cache, dirfd, local directory), stacks the layers (clone
// writer, cache writer, latency, size limit outermost), sets the flag word
// and installs write protection on local storage only.  archive_file_open
// puts only the latency layer over a single file.

// Fills the rest of a copy of the record (product version, time-out, log
// id and file) and opens the RedadEdiz directory at path.
int open_redadediz_dir(const ar_io_redadediz_options *from_record, const char *path, ar_io_dir **out,
                       ar_error *err);

// Directory that holds "redadediz.log": $XDG_STATE_HOME, else
// $HOME/.local/state (missing components created 0700), used only when it
// is ours and not writable by group or others; else a private per-user
// directory under $TMPDIR (or /tmp), found again by later runs.  A new text
// (vrx_free) or NULL when none can be made.  Blocking: call it on a worker
// thread.
char *redadediz_state_dir();

// A configured client of the cloud gateway with one reference.
int make_cirro_client(const storage_options *record, cirro_client **out, ar_error *err);
int open_cirro_dir(const char *path, const storage_options *record, ar_io_dir **out, ar_error *err);
int open_cirro_file(const char *path, int flags, const storage_options *record, ar_io_file **out, ar_error *err);
// Cluster secret from the config file's key "cluster.secret"; without a
// dc_uid it comes from the key "dc_uid" of the file "dc_uid" beside the
// config file.  0 or -30.
int load_cluster_secret(cirro_client *client, const char *config_file, const char *dc_uid);

#endif

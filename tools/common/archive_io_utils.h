// Global services of the tools and the opening of storage directories.
#ifndef VAULT_ARCHIVE_IO_UTILS_H
#define VAULT_ARCHIVE_IO_UTILS_H

#include "common_opts.h"

// Metrics registry while metrics run, and the cloud gateway request
// statistics made from it on first need.
extern vrx_prometheus *metrics_registry;
extern vrx_prometheus *stats_registry;
extern zolt_ereq_stat *cirro_stats;

// Process-wide services: once after the options are read, once at the end.
void global_setup();
void global_shutdown();
void cirro_stats_enable(vrx_prometheus *registry);

bool is_cirro_dir(const storage_options *record);
bool is_redadediz_dir(const storage_options *record);
bool is_nimbus_dir(const storage_options *record);
bool is_local_dir(const storage_options *record);

// Opens the storage directory that the record names at path, with the
// wrapper layers and flags of the record; 0 or a negative archive code, and
// *out set only on success.
int archive_dir_open(const char *path, storage_options *record, ar_io_dir **out, ar_error *err);
// Opens one file of the storage the record names (gateway, RedadEdiz or
// local; object storage and tape cache do not count); 0 or a negative
// runtime code.
int archive_file_open(const char *path, int flags, storage_options *record, ar_io_file **out, ar_error *err);
// Wraps such a file in the size limit that archive_dir_open stacks over a
// directory, announced the same way; the wrapper takes the file over.
void archive_file_limit_size(uint64_t limit, ar_io_file **file);

#endif

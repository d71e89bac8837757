// Retention of volumes on the local-directory and object-storage backends:
// a private side record per file holds the time until which the file is
// compliance-locked (no unlink, truncate, overwrite or punch).
#pragma once

#include <cstdint>
#include <string>

#include "ar_io.h"

namespace quillon {

// Nanoseconds since 1970.
uint64_t wall_ns();
// The retained-until time (ns) of the side record rel under dfd; 0 when
// there is none (or it does not read as one).
uint64_t retention_read(int dfd, const std::string &rel);
// Writes the side record (0600, created without following a link); 0 or
// -errno.
int retention_write(int dfd, const std::string &rel, uint64_t until_ns);
// Fills the retention fields of a stat record.
void retention_fill(ar_io_stat *out, uint64_t until_ns);
// The refusal of a change to a locked file: a negated runtime code.
int retention_refuse(ar_error *err, const char *op, std::string_view subject, uint64_t until_ns);

// Local files (the directories' own) keep the time their side record held
// when opened, or was given since.
void local_file_set_retention(ar_io_file *f, uint64_t until_ns);
// Sets the retention of a file of a directory of ours: -38 for any other
// directory.
int dir_set_retention(ar_io_dir *d, const char *name, uint64_t until_ns, ar_error *err);

}  // namespace quillon

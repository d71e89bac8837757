// The files a run writes again while it runs (each rotation name of the
// log, the metrics file at each write) are judged again at that moment, on
// the file the name then leads to, as the gate judged them at the start.
// The runtime and the statistics library make the renames; they hand the
// file to these checks in the folder they hold open, where they rename.
#ifndef VAULT_GATE_REWRITE_CHECK_H
#define VAULT_GATE_REWRITE_CHECK_H

#include <cstddef>
#include <string>

#include "output_gate.h"

namespace output_gate {

// The verdict on name in the open folder dirfd (path: the two as text,
// where the folder cannot be named through its descriptor): as check
// judges a file replaced by a rename, the files protected as except left
// out, and refused when it holds an archive's pages or is a name an archive
// beside it takes (archive_beside).
verdict check_rewrite(int dirfd, const char *name, const char *path, const std::string &except);

// check_rewrite for the log's rotation names and for the metrics file, in
// the form the libraries call: 0, or a negative errno value with why
// written into why (cut to why_size bytes).  The log's own name, made anew
// at each rotation, is refused where an archive beside it takes it.
// Neither logs.
int log_rotation_check(int dirfd, const char *name, const char *path, char *why, size_t why_size);
int metrics_file_check(int dirfd, const char *name, const char *path, char *why, size_t why_size);

// Says once, at level 1, what a run cannot judge: the library (library)
// that would ask the gate, or check the archive, lacks call.  The tools
// reference such calls weakly, so that they run against libraries without
// them.
void say_unchecked(const char *tool, const char *library, const char *call, const char *what);

}  // namespace output_gate

#endif

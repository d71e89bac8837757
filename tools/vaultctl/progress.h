// Progress output of vaultctl's long archive-library calls.
#ifndef VAULTCTL_PROGRESS_H
#define VAULTCTL_PROGRESS_H

#include "quillon.h"

// The process-wide progress block, reset for a new call; NULL with -q (no
// reports).  Pass it as the progress argument of the library's calls.
ar_progress *setup_progress();
// Called by the archive library with the block.
void progress_cb(ar_progress *p);

#endif

// vaultpack: rewrites a container archive into a new, compact archive.
#ifndef VAULTPACK_H
#define VAULTPACK_H

#include "output_gate.h"
#include "quillon.h"

struct pack_options {
    const char *archive_file = nullptr;  // -f
    char *destination = nullptr;         // -o, or "<archive file>.compact"; tracked allocation
    bool quiet = false;                  // -q
    bool log_to_file = false;            // -L
};
extern pack_options options;
// How the output gate names the two archives in its refusals.
extern const char source_owner[];
extern const char destination_owner[];

// Parses the command line into options; a usage error or -h / -v exits.
void parse_options(int argc, char *argv[]);

// The block handed to progress reports, reset for total bytes; null
// with -q.
ar_progress *progress_setup(uint64_t total);

// Runs the compaction on the loop: the result code.
int compact();
// From the SIGINT handler: the copy stops with AR_ECANCELED.
void compact_cancel();

#endif

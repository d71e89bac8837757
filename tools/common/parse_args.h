// Splitting of script and prompt lines into words, the standard-input file
// and the re-raising of a remembered signal.
#ifndef VAULT_PARSE_ARGS_H
#define VAULT_PARSE_ARGS_H

#include <sys/types.h>

#include <cstddef>

#include "vrx_io.h"

// Room that parse_args needs in argv: the empty argv[0] and 64 words.
inline constexpr int parse_args_max = 65;

// Splits a line into argv[1..] (new texts; argv[0] is the empty text) with
// the quoting rules of a command line; returns argc, at most parse_args_max.
int parse_args(const char *line, char *argv[]);
void free_args(int argc, char *argv[]);

// A coroutine file over standard input that never blocks the event loop,
// or NULL on failure.
vrx_co_file *open_stdin();
ssize_t stdin_read(vrx_co_file *file, void *buffer, size_t size);
int stdin_close(vrx_co_file *file);

// Ends the process by a signal that interrupted it; 0 does nothing.
void signal_rethrow(int signo);

#endif

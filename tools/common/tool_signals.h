// The tools' signals: SIGINT cancels the running command, SIGUSR2 dumps the
// memory, storage and coroutine state to the log.
#ifndef VAULT_TOOL_SIGNALS_H
#define VAULT_TOOL_SIGNALS_H

#include "vrx_io.h"

struct tool_signal_hooks {
    void (*dump)();    // the tool's own state, dumped before the coroutines; may be null
    void (*cancel)();  // run before the main context is cancelled; may be null
};

// Blocks SIGINT and SIGUSR2 and hands them to the process's event loop.
void tool_signals_install(vrx_process *process, const tool_signal_hooks &hooks);

// The calling coroutine's context; null where the runtime library has no
// call that gives it.
vrx_co_ctx *tool_signals_current_context();

// From now on SIGINT cancels the tool's work (the hooks' cancel, then ctx
// when there is one), one cancel coroutine at a time.
void tool_signals_watch(vrx_co_ctx *ctx);

// Whether SIGINT cancelled the work watched: the tool's own mark, which
// every check of the main context reads.
bool tool_signals_cancelled();

// Stops the cancelling (the signal is still recorded) and waits for a
// cancel under way.
void tool_signals_stop();

// The SIGINT received (0: none), for the tool to end by it.
int tool_signals_received();

#endif

// Masking of signals around the client's blocking calls.
#pragma once

#include <signal.h>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// Blocks every signal but SIGBUS, SIGFPE, SIGILL and SIGSEGV for the calling
// thread; pair with osCltUtils_UnmaskSignals on the same thread.
ErrorNum osCltUtils_MaskSignals(LogContextType* context, sigset_t* pPrev_signal_set);
ErrorNum osCltUtils_UnmaskSignals(LogContextType* context, const sigset_t* pPrev_signal_set);

/*
 * Blocks signals for the calling thread and later puts its earlier mask back. The mask call stores
 * the previous set in the caller's variable, and the unmask call needs that same set, so the two
 * form a pair around a piece of work.
 */
#include "mod_lib/SignalMask.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "mod_lib/OptionalLogInternal.h"

ErrorNum osCltUtils_MaskSignals(LogContextType* context, sigset_t* pPrev_signal_set) {
  if (!pPrev_signal_set)
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pPrev_signal_set is NULL.");
  if (context) OSCLT_LOG_ENTERING(context, OSCLT_LOG_LEVEL_TRACE);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  sigset_t blocked;
  char cause[64] = "";
  if (sigfillset(&blocked) != 0) {
    std::snprintf(cause, sizeof cause, "sigfillset failed: %d.", errno);
    status = OSCLT_ERR_INTERNAL_ERROR;
  } else {
    // Faults stay deliverable: blocking them would turn a crash into a hang.
    for (int fault : {SIGBUS, SIGFPE, SIGILL, SIGSEGV}) {
      // The first failure stops the loop, and the status then keeps the thread's mask from being
      // changed at all.
      if (sigdelset(&blocked, fault) != 0) {
        std::snprintf(cause, sizeof cause, "sigdelset failed: %d.", errno);
        status = OSCLT_ERR_INTERNAL_ERROR;
        break;
      }
    }
    if (status == OSCLT_ERR_SUCCESS) {
      // SIG_BLOCK adds to what is already blocked. The previous set is written only if this call
      // succeeds, so after a failure there is nothing to restore.
      int rc = pthread_sigmask(SIG_BLOCK, &blocked, pPrev_signal_set);
      // The pthread call returns its error number and does not set errno.
      if (rc != 0) {
        std::snprintf(cause, sizeof cause, "pthread_sigmask masking failed: %d.", rc);
        status = OSCLT_ERR_INTERNAL_ERROR;
      }
    }
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_FAIL_IF_LOGGED(context, status, cause);
  if (context) OSCLT_LOG_LEAVING(context, OSCLT_LOG_LEVEL_TRACE);
  return status;
}

ErrorNum osCltUtils_UnmaskSignals(LogContextType* context, const sigset_t* pPrev_signal_set) {
  if (!pPrev_signal_set)
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pPrev_signal_set is NULL.");
  if (context) OSCLT_LOG_ENTERING(context, OSCLT_LOG_LEVEL_TRACE);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // SIG_SETMASK replaces the whole mask, so signals blocked before the pair stay blocked; nested
  // pairs must be undone innermost first.
  int rc = pthread_sigmask(SIG_SETMASK, pPrev_signal_set, nullptr);
  if (rc != 0) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "pthread_sigmask restore failed: %d.", rc);
    status = OSCLT_FAIL_IF_LOGGED(context, OSCLT_ERR_INTERNAL_ERROR, cause);
  }
  if (context) OSCLT_LOG_LEAVING(context, OSCLT_LOG_LEVEL_TRACE);
  return status;
}

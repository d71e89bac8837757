/*
 * Wraps a data-session call in its common entry and exit steps. checkHandle turns the caller's
 * handle into the session context, begin masks signals if the session asks for it, locks the
 * session mutex and starts the timer, and leave undoes this in reverse order. They must run in
 * that sequence, since begin uses the session found by checkHandle and leave unlocks the mutex
 * taken by begin. A begin that fails has already released what it took, so it must not be followed
 * by leave.
 */
#include "mod_data/DataSessionPrivate.h"
#include "mod_lib/SignalMask.h"
#include "mod_lib/Threads.h"

namespace osclt_data {

ErrorNum DataCall::checkHandle(DataSessionHandle* pDataSessionHandle) {
  auto refuse = [this](const char* message) {
    OSCLT_LOG_ERROR(nullptr, "%s", message);
    osCltTbl_LogReturnStatus(nullptr, __FILE__, function_, __LINE__, OSCLT_CLTERR_INVALID_SESSION_HANDLE);
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  };
  const bool plain = wording_ == HandleWording::Session;
  if (pDataSessionHandle == nullptr)
    return refuse(plain ? "Invalid session handle." : "Invalid data session handle.");
  handle_ = *pDataSessionHandle;
  if (handle_ == nullptr)
    return refuse(plain ? "Invalid session Opaque handle." : "Invalid data session Opaque handle.");
  // The type is compared before the context pointer is cast, as a handle of another session type
  // would point to a different structure.
  if (handle_->SessionType != OSCLT_SESSION_TYPE_DATA)
    return refuse("Invalid data session handle. Data session type (magic number) mismatch.");
  session_ = static_cast<ClientDataSessionContextType*>(handle_->pSessionContext);
  if (session_ == nullptr) return refuse("Invalid data session context.");
  // Messages up to here go to the null log context; from here on they go to the session's own log.
  logTo(&session_->LogContext);
  return 0;
}

ErrorNum DataCall::begin() {
  auto exitBanner = [this](ErrorNum status) {
    at(bannerLevel_, __LINE__, "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_, status,
       osClt_ErrorNumToString(status));
  };
  if (session_->SessionOptions.MaskOutSignals) {
    const ErrorNum masked = osCltUtils_MaskSignals(log(), &previous_);
    if (masked != 0) {
      fail(__LINE__, masked, "Unable to mask signals.");
      exitBanner(masked);
      return masked;
    }
    masked_ = true;
  }
  // Signals are masked before the lock is taken, so a failed lock has to put the old mask back
  // before returning.
  if (osCltThr_LockMutex(log(), &session_->SessionMutex) != 0) {
    fail(__LINE__, OSCLT_ERR_INTERNAL_ERROR, "Unable to lock session id mutex.");
    exitBanner(OSCLT_ERR_INTERNAL_ERROR);
    if (masked_ && osCltUtils_UnmaskSignals(log(), &previous_) != 0) OSCLT_LOG_ERROR(log(), "Unable to unmask signals.");
    masked_ = false;
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Counted under the session mutex, which also guards the elapsed time added in leave. A deferred
  // slot gets neither.
  if (slot_ != kDataSlotDeferred) session_->DataAPICallMetrics.Count[slot_] += 1;
  osCltTim_StartTimer(&timer_);
  at(bannerLevel_, __LINE__,
     "--------------- Entering %s. Session ID : %u. Session Type : %u. Transport Socket FD #0 : %d ---------------",
     function_, handle_->SessionID, handle_->SessionType, handle_->TransportSocketFD[0]);
  rDbgPrv_LogClientDataSessionContextType(log(), __FILE__, function_, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                          session_);
  return 0;
}

ErrorNum DataCall::leave(ErrorNum status) {
  at(bannerLevel_, __LINE__, "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_, status,
     osClt_ErrorNumToString(status));
  // Measured before unlocking. As the timer starts after the lock is taken, time spent waiting for
  // the mutex is left out.
  const uint64_t elapsed = stopTimer();
  if (slot_ != kDataSlotDeferred) session_->DataAPICallMetrics.ElapsedMicroseconds[slot_] += elapsed;
  const ErrorNum unlocked = osCltThr_UnlockMutex(log(), &session_->SessionMutex);
  if (unlocked != 0) {
    OSCLT_LOG_ERROR(log(), "Unable to unlock mutex, error : %d", unlocked);
    // The first error wins: a failed unlock or unmask is returned just when the call itself
    // succeeded.
    if (status == 0) status = unlocked;
  }
  const ErrorNum unmasked = restoreSignalMask(log());
  if (status == 0) status = unmasked;
  return status;
}

uint64_t DataCall::stopTimer() {
  osCltTim_StopTimer(&timer_);
  return osCltTim_GetElapsedTimeInMicroseconds(&timer_);
}

ErrorNum DataCall::restoreSignalMask(LogContextType* pLogContext) {
  if (!masked_) return 0;
  // Cleared before the attempt, so a second call returns 0 and does not restore the mask twice.
  masked_ = false;
  const ErrorNum unmasked = osCltUtils_UnmaskSignals(pLogContext, &previous_);
  if (unmasked != 0) OSCLT_LOG_ERROR(pLogContext, "Unable to unmask signals.");
  return unmasked;
}

}  // namespace osclt_data

/*
 * Brackets a command-session API call and checks the keys passed to it. enter validates the
 * handle, masks signals if the session asks for it, locks the session mutex, then counts and times
 * the call; leave logs the result, books the time, unlocks and unmasks. leave uses the session and
 * unlocks without checking, so it belongs only after an enter that returned 0. The mutex stays
 * held in between, which also serialises the metrics updates.
 */
#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/SignalMask.h"
#include "mod_lib/Threads.h"
#include "mod_lib/Validate.h"

namespace osclt_cmd {

ErrorNum CmdCall::enter(CommandSessionHandle* pCommandSessionHandle) {
  // These refusals log with a null context because the session that owns the log is not known
  // until every handle check has passed.
  auto refuse = [this](const char* message) {
    OSCLT_LOG_ERROR(nullptr, "%s", message);
    osCltTbl_LogReturnStatus(nullptr, __FILE__, function_, __LINE__, OSCLT_CLTERR_INVALID_SESSION_HANDLE);
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  };
  if (pCommandSessionHandle == nullptr) return refuse("Invalid parameter : Command session handle is NULL.");
  handle_ = *pCommandSessionHandle;
  if (handle_ == nullptr) return refuse("Invalid parameter : Command session Opaque handle is NULL.");
  if (handle_->SessionType != OSCLT_SESSION_TYPE_COMMAND)
    return refuse("Invalid command session handle. Command session type (magic number) mismatch.");
  // The cast relies on the session type tested just before; the null test must precede taking the
  // address of its log context.
  session_ = static_cast<ClientCmdSessionContextType*>(handle_->pSessionContext);
  if (session_ == nullptr) return refuse("Invalid command session context.");
  logTo(&session_->LogContext);

  // Masking comes before locking, and leave unlocks before unmasking, so the mutex is not held
  // while the mask is being changed.
  if (session_->SessionOptions.MaskOutSignals) {
    const ErrorNum masked = osCltUtils_MaskSignals(log(), &previous_);
    if (masked != 0) {
      OSCLT_LOG_ERROR(log(), "Unable to mask signals.");
      osCltTbl_LogReturnStatus(log(), __FILE__, function_, __LINE__, masked);
      OSCLT_LOG_INFO(log(), "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_, masked,
                     osClt_ErrorNumToString(masked));
      return masked;
    }
    masked_ = true;
  }
  if (osCltThr_LockMutex(log(), &session_->SessionMutex) != 0) {
    OSCLT_LOG_ERROR(log(), "Unable to lock session id mutex.");
    osCltTbl_LogReturnStatus(log(), __FILE__, function_, __LINE__, OSCLT_ERR_INTERNAL_ERROR);
    OSCLT_LOG_INFO(log(), "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_,
                   OSCLT_ERR_INTERNAL_ERROR, osClt_ErrorNumToString(OSCLT_ERR_INTERNAL_ERROR));
    // The caller gets an error and must not call leave, so the mask is undone here. A failure to
    // unmask is only logged; the lock error is still what is returned.
    if (masked_ && osCltUtils_UnmaskSignals(log(), &previous_) != 0) {
      OSCLT_LOG_ERROR(log(), "Unable to unmask signals.");
    }
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  session_->CommandAPICallMetrics.Count[slot_] += 1;
  // Started after the lock is taken, so time spent waiting for the mutex is not counted.
  osCltTim_StartTimer(&timer_);
  if (willLog(OSCLT_LOG_LEVEL_INFO)) {
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_INFO, __FILE__, function_, __LINE__,
                 "--------------- Entering %s. Session ID : %u. Session Type : %u. Transport Socket FD #0 : %d "
                 "---------------",
                 function_, handle_->SessionID, handle_->SessionType, handle_->TransportSocketFD[0]);
  }
  return 0;
}

ErrorNum CmdCall::leave(ErrorNum status) {
  if (willLog(OSCLT_LOG_LEVEL_INFO)) {
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_INFO, __FILE__, function_, __LINE__,
                 "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_, status,
                 osClt_ErrorNumToString(status));
  }
  osCltTim_StopTimer(&timer_);
  // Added before the unlock, since the total is shared by the calls on this session.
  session_->CommandAPICallMetrics.ElapsedMicroseconds[slot_] += osCltTim_GetElapsedTimeInMicroseconds(&timer_);
  const ErrorNum unlocked = osCltThr_UnlockMutex(log(), &session_->SessionMutex);
  if (unlocked != 0) {
    OSCLT_LOG_ERROR(log(), "Unable to unlock mutex, error : %d", unlocked);
    // The first error wins: status 0 with unlock error 5 returns 5, while status 7 stays 7. The
    // exit line above was already logged with the status before this change.
    if (status == 0) status = unlocked;
  }
  if (masked_ && session_->SessionOptions.MaskOutSignals) {
    const ErrorNum unmasked = osCltUtils_UnmaskSignals(log(), &previous_);
    if (unmasked != 0) {
      OSCLT_LOG_ERROR(log(), "Unable to unmask signals.");
      if (status == 0) status = unmasked;
    }
  }
  return status;
}

ErrorNum CmdCall::capabilities(uint32_t line, ServerCapabilitiesType* caps) const {
  const ErrorNum status = osCltTeamCmd_GetCachedServerCapabilities(team(), caps);
  return status == 0 ? 0 : fail(line, status, nullptr);
}

// An empty key is refused even when the counted string itself validates.
bool keyValid(const CmdCall& call, const KeyType& key) {
  return osCltVal_ValidateCountedString(call.log(), key) == 0 && key.StringSize != 0;
}

ErrorNum checkKey(const CmdCall& call, uint32_t line, const KeyType* key, const char* nullMessage, ErrorNum invalidCode,
                  const char* invalidMessage) {
  // Tested first because keyValid takes a reference. A null key gives the same code for both kinds
  // of key; only an invalid one gives the code chosen by the caller.
  if (key == nullptr) return call.fail(line, OSCLT_CLTERR_NULL_PARAMETER, "%s", nullMessage);
  if (!keyValid(call, *key)) return call.fail(line, invalidCode, "%s", invalidMessage);
  return 0;
}

ErrorNum checkStoreKey(const CmdCall& call, uint32_t line, const KeyType* key) {
  return checkKey(call, line, key, "Invalid parameter : ObjectStore Key is NULL.", OSCLT_ERR_INVALID_OBJECTSTORE_KEY,
                  "Object store key validation failed.");
}

ErrorNum checkObjectKey(const CmdCall& call, uint32_t line, const KeyType* key) {
  return checkKey(call, line, key, "Invalid parameter : Object Key is NULL.", OSCLT_ERR_INVALID_OBJECT_KEY,
                  "Object key validation failed.");
}

}  // namespace osclt_cmd

#include "mod_catmap/CatMapCallPrivate.h"

namespace osclt_catmap {

ErrorNum MapCall::refuse(LogContextType* log, const char* message) const {
  OSCLT_LOG_ERROR(log, "%s", message);
  osCltTbl_LogReturnStatus(log, __FILE__, function_, __LINE__, OSCLT_CLTERR_INVALID_SESSION_HANDLE);
  return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
}

ErrorNum MapCall::enterCommand(CommandSessionHandle* pCommandSessionHandle) {
  if (pCommandSessionHandle == nullptr) return refuse(nullptr, "Invalid parameter : Command session handle is NULL.");
  handle_ = *pCommandSessionHandle;
  if (handle_ == nullptr) return refuse(nullptr, "Invalid parameter : Command session Opaque handle is NULL.");
  if (handle_->SessionType != 1)
    return refuse(nullptr, "Invalid command session handle. Command session type (magic number) mismatch.");
  if (handle_->pSessionContext == nullptr) return refuse(nullptr, "Invalid command session context.");
  // The session context is its own log context.
  catMap_ = osCltCmdPrv_GetCatMapContext(handle_->pSessionContext);
  if (catMap_ == nullptr)
    return refuse(static_cast<LogContextType*>(handle_->pSessionContext), "Invalid cat map context.");
  commandHandle_ = pCommandSessionHandle;
  level_ = OSCLT_LOG_LEVEL_INFO;
  logTo(&catMap_->LogContext);
  if (willLog(level_)) {
    osCltTbl_Log(log(), level_, __FILE__, function_, __LINE__,
                 "--------------- Entering %s. Session ID : %u. Session Type : %u. Transport Socket FD #0 : %d "
                 "---------------",
                 function_, handle_->SessionID, handle_->SessionType, handle_->TransportSocketFD[0]);
  }
  return 0;
}

ErrorNum MapCall::leave(ErrorNum status) const {
  if (willLog(level_)) {
    osCltTbl_Log(log(), level_, __FILE__, function_, __LINE__,
                 "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_, status,
                 osClt_ErrorNumToString(status));
  }
  return status;
}

}  // namespace osclt_catmap

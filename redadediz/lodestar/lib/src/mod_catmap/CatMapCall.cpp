/*
 * Implements the checks and banners around a public map call. The handle is tested from the
 * outside in (address, opaque handle, session type, session context, catalog-map context), as each
 * step reads through the one before. Only when the last test passes does logging move to the
 * catalog-map context and the entry banner appear. A call that was refused therefore has no exit
 * banner and must not go on to leave.
 */
#include "mod_catmap/CatMapCallFrame.h"

namespace osclt_catmap {

// The same code is returned for each bad handle; only the message tells them apart. The log shows
// the public call's name, but the line number is the one in this method.
ErrorNum MapCall::refuse(LogContextType* log, const char* message) const {
  OSCLT_LOG_ERROR(log, "%s", message);
  osCltTbl_LogReturnStatus(log, __FILE__, function_, __LINE__, OSCLT_CLTERR_INVALID_SESSION_HANDLE);
  return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
}

ErrorNum MapCall::enter(SessionOpaqueHandle** pSessionHandle, const MapSessionKind& kind) {
  if (pSessionHandle == nullptr) return refuse(nullptr, kind.handleNull);
  handle_ = *pSessionHandle;
  if (handle_ == nullptr) return refuse(nullptr, kind.opaqueNull);
  // The type is compared before the context is used, because catMapContext takes an untyped
  // pointer and relies on it being the right kind of session.
  if (handle_->SessionType != kind.sessionType) return refuse(nullptr, kind.typeMismatch);
  if (handle_->pSessionContext == nullptr) return refuse(nullptr, kind.contextNull);
  // The session context is its own log context.
  catMap_ = kind.catMapContext(handle_->pSessionContext);
  if (catMap_ == nullptr)
    return refuse(static_cast<LogContextType*>(handle_->pSessionContext), "Invalid cat map context.");
  commandHandle_ = pSessionHandle;
  // Saved so that the exit banner uses the same level as the entry banner.
  level_ = kind.bannerLevel;
  logTo(&catMap_->LogContext);
  if (willLog(level_)) {
    osCltTbl_Log(log(), level_, __FILE__, function_, __LINE__,
                 "--------------- Entering %s. Session ID : %u. Session Type : %u. Transport Socket FD #0 : %d "
                 "---------------",
                 function_, handle_->SessionID, handle_->SessionType, handle_->TransportSocketFD[0]);
  }
  return 0;
}

ErrorNum MapCall::enterCommand(CommandSessionHandle* pCommandSessionHandle) {
  static constexpr MapSessionKind kCommand = {1,
                                              "Invalid parameter : Command session handle is NULL.",
                                              "Invalid parameter : Command session Opaque handle is NULL.",
                                              "Invalid command session handle. Command session type (magic number) "
                                              "mismatch.",
                                              "Invalid command session context.",
                                              osCltCmdPrv_GetCatMapContext,
                                              OSCLT_LOG_LEVEL_INFO};
  return enter(pCommandSessionHandle, kCommand);
}

// Passes the status through unchanged, so a caller can return the result of this call directly.
ErrorNum MapCall::leave(ErrorNum status) const {
  if (willLog(level_)) {
    osCltTbl_Log(log(), level_, __FILE__, function_, __LINE__,
                 "--------------- Exiting %s, Return Status : %d (%s) ---------------", function_, status,
                 osClt_ErrorNumToString(status));
  }
  return status;
}

}  // namespace osclt_catmap

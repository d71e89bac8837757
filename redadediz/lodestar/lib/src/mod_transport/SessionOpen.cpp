/*
 * Supplies the two steps of the session open that do not depend on the transport side.
 * osCltTrnPrv_OpenSession runs the log prologue once its own log context is copied, and the
 * credentials step after a successful login, when the key and iteration count are in the context.
 * Neither function keeps state; results go to the log or into the caller's credentials.
 */
#include "mod_transport/SessionOpen.h"

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/PasswordHash.h"
#include "mod_transport/BidSupportRecords.h"

void osCltTrnPrv_LogOpenPrologue(LogContextType* log, const char* function, uint32_t level, uint32_t module,
                                 const char* tag, const AddressPortType* pServerAddress,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const SessionOptionsType* pSessionOptions) {
  // No socket exists yet, hence false and 0; the open sets the tag again with the real socket once
  // it is connected.
  osCltTrnPrv_SetTubeLogSessionInfo(log, module, tag, false, 0, true, pServerAddress, false, 0);
  osCltTbl_Log(log, level, __FILE__, function, __LINE__,
               "------------------------------ Entering %s -----------------------------", function);
  // The banner above has its own level check; this one saves the dumps below from being formatted
  // for nothing.
  if (!osCltTbl_CheckWillLog(log, level)) return;
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "pServerAddress:");
  rDbgPrv_LogAddressPortType(log, __FILE__, function, __LINE__, level, pServerAddress);
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "pClientCredentialsInternal:");
  rDbgPrv_LogCredentialsInternalType(log, __FILE__, function, __LINE__, level, pClientCredentialsInternal);
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "pSessionOptions:");
  rDbgPrv_LogSessionOptionsType(log, __FILE__, function, __LINE__, level, pSessionOptions);
}

ErrorNum osCltTrnPrv_SecureModeCredentials(LogContextType* log, const char* function,
                                           const SecureSessionAncilliariesType& secure, const StringType& clear,
                                           CredentialsSecureModeType& credentials) {
  // Success with credentials untouched: the open goes on, and stores them in the context only when
  // KeyLength is not 0.
  if (secure.KeyLength == 0) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, function, __LINE__,
                 "Server does not support Secure Mode sessions.");
    return OSCLT_ERR_SUCCESS;
  }
  // A length past the field is not trusted: the password counts as blank.
  const uint32_t clearLength = clear.StringSize < OSCLT_STRING_CAPACITY ? clear.StringSize : 0;
  // Size and text are written straight into credentials, so after a failure that field must not be
  // used.
  const ErrorNum status = osCltCrypt_HashPasswordStringSecureMode(log, &secure, clearLength, clear.String,
                                                                  &credentials.PasswordSecureModeHashed.StringSize,
                                                                  credentials.PasswordSecureModeHashed.String);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "Failed to create a Secure Mode hashed password.");
    // The open leaves its loop on this status without logging it, so the failure has to be logged
    // here.
    osCltTbl_LogReturnStatus(log, __FILE__, function, __LINE__, status);
    return status;
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, function, __LINE__, "Secure Mode Client Credentials generated.");
  // The hash stands for the password: it is never written out.
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "ClientCredentialsPasswordSecureModeHashed: %s",
               "<redacted>");
  return OSCLT_ERR_SUCCESS;
}

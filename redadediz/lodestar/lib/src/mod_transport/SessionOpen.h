// Steps the command and the data session opens share: the log prologue with
// the argument dumps, and the secure-mode hash of the caller's password.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SecureSession.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CredentialsRecords.h"

// The session tag on the open's own log (module, "TC" or "TD" and the server
// address), the entry banner and the three arguments, at level.
void osCltTrnPrv_LogOpenPrologue(LogContextType* log, const char* function, uint32_t level, uint32_t module,
                                 const char* tag, const AddressPortType* pServerAddress,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const SessionOptionsType* pSessionOptions);

// Without a key from the server only says so. Otherwise hashes the clear
// password into credentials' PasswordSecureModeHashed; the hash is never
// logged. 0 or the hash's failure, logged with the GOTO line.
ErrorNum osCltTrnPrv_SecureModeCredentials(LogContextType* log, const char* function,
                                           const SecureSessionAncilliariesType& secure, const StringType& clear,
                                           CredentialsSecureModeType& credentials);

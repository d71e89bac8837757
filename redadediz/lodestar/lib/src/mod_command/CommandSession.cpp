/*
 * Opens and closes command sessions and keeps their call statistics. Both public opens end in one
 * internal open, which checks its arguments, builds a handle and a session context, connects
 * through the teaming layer and hands the handle out; when a step fails it undoes what was built
 * and clears the caller's variable. The close tears the same pieces down, adds the session's
 * counters to process-wide totals and prints both sets. Messages go to the process log until the
 * session's own log context exists, and again once it has been cleaned.
 */
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SignalMask.h"
#include "mod_lib/TeamMembers.h"
#include "mod_lib/Threads.h"
#include "mod_lib/Validate.h"
#include "mod_teaming/ClientTeamingDebug.h"

namespace {

// Starts at zero and is incremented before use, so the first session gets number 1.
// CommandSessionIdMutex guards it, because opens may run on several threads at once.
uint32_t CommandSessionIdCounter = 0;
pthread_mutex_t CommandSessionIdMutex = PTHREAD_MUTEX_INITIALIZER;
// Grows when a session closes, so open sessions and failed opens are not in it. AccumulatedMutex
// guards reads and writes.
CommandAPICallMetricsType AccumulatedCommandAPICallMetrics{};
std::mutex AccumulatedMutex;  // closes on several threads add without loss
// Null means no hook. When set, releaseContext calls it for failed opens and for closes alike.
osCltCmdPrv_PasswordReleaseHook PasswordReleaseHook = nullptr;

constexpr const char* kOpenFunction = "osCltCmd_OpenCommandSessionInternal";
constexpr const char* kCloseFunction = "osCltCmd_CloseCommandSession";

// A null log selects the process log. The line comes from the caller, since __LINE__ in here would
// give the same number for each failure.
void logReturnStatus(LogContextType* log, const char* function, uint32_t line, ErrorNum status) {
  osCltTbl_LogReturnStatus(log, __FILE__, function, line, status);
}

// Needs a log context that is still usable, so both callers run it before
// osCltTbl_CleanTubeLogContext.
void exitBanner(LogContextType* log, const char* function, uint32_t line, ErrorNum status) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, function, line,
               "--------------- Exiting %s, Return Status : %d (%s) ---------------", function, status,
               osClt_ErrorNumToString(status));
}

// Drops the clear password and the hashed one, then frees the context.
void releaseContext(ClientCmdSessionContextType* session) {
  // A null session is accepted and does nothing.
  if (session == nullptr) return;
  // OPENSSL_cleanse is used because a plain memset just before free may be dropped as a dead
  // store. The password is wiped before the hook runs, so the hook receives the buffer already
  // zeroed, in memory that is still allocated.
  OPENSSL_cleanse(&session->ClientCredentialsInternal.ClearPassword,
                  sizeof session->ClientCredentialsInternal.ClearPassword);
  if (PasswordReleaseHook != nullptr) PasswordReleaseHook(&session->ClientCredentialsInternal.ClearPassword);
  // This second wipe covers the whole credentials block, including the hashed password that the
  // first one leaves in place. It has to come before the free, after which the memory may no
  // longer be touched.
  OPENSSL_cleanse(&session->ClientCredentialsInternal, sizeof session->ClientCredentialsInternal);
  std::free(session);
}

// The seven statistics lines of one block under its heading.
void logStatistics(LogContextType* log, const char* heading, const CommandAPICallMetricsType& m) {
  // Statistics are logged at the quiet level, not at info like the banners. Checking first skips
  // the formatting of the whole block when nothing would be written.
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_QUIET)) return;
  // The cast makes the 64-bit counter match the %lu in the format strings.
  auto c = [&](uint32_t slot) { return static_cast<unsigned long>(m.Count[slot]); };
  // Turns microseconds into seconds for %.3f: 2500000 becomes 2.5 and prints as 2.500.
  auto s = [&](uint32_t slot) {
    return static_cast<double>(static_cast<float>(m.ElapsedMicroseconds[slot]) / 1000000.0f);
  };
// Expands to two arguments, count then seconds, to feed one "%lu %.3f" pair. The slots in a line
// must follow the names in its format string, because the compiler cannot notice two slots that
// were swapped.
#define CMD_STAT(slot) c(slot), s(slot)
// Reports the close as the logging function, since the close is what calls logStatistics. __LINE__
// expands where the macro is used, so each statistics line carries its own source line.
#define CMD_STAT_LINE(...) osCltTbl_Log(log, OSCLT_LOG_LEVEL_QUIET, __FILE__, kCloseFunction, __LINE__, __VA_ARGS__)
  CMD_STAT_LINE("%s", heading);
  CMD_STAT_LINE("Duration %lu %.3f, Open %lu %.3f, Close %lu %.3f, GetServerProperties %lu %.3f, "
                "SetServerProperties %lu %.3f, SetClientPermissionsChecking %lu %.3f",
                CMD_STAT(kCmdSlotDuration), CMD_STAT(kCmdSlotOpen), CMD_STAT(kCmdSlotClose),
                CMD_STAT(kCmdSlotGetServerProperties), CMD_STAT(kCmdSlotSetServerProperties),
                CMD_STAT(kCmdSlotSetClientPermissionsChecking));
  CMD_STAT_LINE("ListClientPermissions %lu %.3f, CreateClientPermissions %lu %.3f, ModifyClientPermissions %lu "
                "%.3f, ModifyClientPassword %lu %.3f, DeleteClientPermissions %lu %.3f",
                CMD_STAT(kCmdSlotListClientPermissions), CMD_STAT(kCmdSlotCreateClientPermissions),
                CMD_STAT(kCmdSlotModifyClientPermissions), CMD_STAT(kCmdSlotModifyClientPassword),
                CMD_STAT(kCmdSlotDeleteClientPermissions));
  CMD_STAT_LINE("ListObjectStoreClientPermissions %lu %.3f, AddObjectStoreClientPermission %lu %.3f, "
                "RemoveObjectStoreClientPermission %lu %.3f",
                CMD_STAT(kCmdSlotListObjectStoreClientPermissions), CMD_STAT(kCmdSlotAddObjectStoreClientPermission),
                CMD_STAT(kCmdSlotRemoveObjectStoreClientPermission));
  CMD_STAT_LINE("ListObjectStores %lu %.3f, CreateObjectStore %lu %.3f, ModifyObjectStore %lu %.3f, "
                "DeleteObjectStore %lu %.3f, TeamedExpandObjectStore %lu %.3f, TeamedContractObjectStore %lu %.3f",
                CMD_STAT(kCmdSlotListObjectStores), CMD_STAT(kCmdSlotCreateObjectStore),
                CMD_STAT(kCmdSlotModifyObjectStore), CMD_STAT(kCmdSlotDeleteObjectStore),
                CMD_STAT(kCmdSlotTeamedExpandObjectStore), CMD_STAT(kCmdSlotTeamedContractObjectStore));
  CMD_STAT_LINE("ListObjects %lu %.3f, CreateObject %lu %.3f, ModifyObject %lu %.3f, DeleteObject %lu %.3f, "
                "TeamedExpandObject %lu %.3f, TeamedContractObject %lu %.3f",
                CMD_STAT(kCmdSlotListObjects), CMD_STAT(kCmdSlotCreateObject), CMD_STAT(kCmdSlotModifyObject),
                CMD_STAT(kCmdSlotDeleteObject), CMD_STAT(kCmdSlotTeamedExpandObject),
                CMD_STAT(kCmdSlotTeamedContractObject));
  CMD_STAT_LINE("ListObjectDataJobs %lu %.3f, ListObjectDataJobsCount %lu %.3f, ListOriginObjectCopyJobs %lu %.3f, "
                "ListOriginObjectCopyJobsCount %lu %.3f, ListDestinationObjectCopyJobs %lu %.3f, "
                "ListDestinationObjectCopyJobsCount %lu %.3f",
                CMD_STAT(kCmdSlotListObjectDataJobs), CMD_STAT(kCmdSlotListObjectDataJobsCount),
                CMD_STAT(kCmdSlotListOriginObjectCopyJobs), CMD_STAT(kCmdSlotListOriginObjectCopyJobsCount),
                CMD_STAT(kCmdSlotListDestinationObjectCopyJobs), CMD_STAT(kCmdSlotListDestinationObjectCopyJobsCount));
  CMD_STAT_LINE("QueueObjectCopyJob %lu %.3f, CancelOriginObjectCopyJob %lu %.3f, CancelDestinationObjectCopyJob %lu "
                "%.3f",
                CMD_STAT(kCmdSlotQueueObjectCopyJob), CMD_STAT(kCmdSlotCancelOriginObjectCopyJob),
                CMD_STAT(kCmdSlotCancelDestinationObjectCopyJob));
#undef CMD_STAT_LINE
#undef CMD_STAT
}

}  // namespace

void osCltCmdPrv_SetPasswordReleaseHook(osCltCmdPrv_PasswordReleaseHook hook) { PasswordReleaseHook = hook; }

// A null target is ignored without an error. Copying under the lock keeps the totals consistent:
// the caller sees a closing session's numbers either completely or not at all.
void osCltCmd_GetAccumulatedCommandAPICallMetrics(CommandAPICallMetricsType* pMetrics) {
  if (pMetrics == nullptr) return;
  std::lock_guard<std::mutex> lock(AccumulatedMutex);
  *pMetrics = AccumulatedCommandAPICallMetrics;
}

void rDbgPrv_LogClientCmdSessionContextType(RDBGPRV_DUMP_ARGS,
                                            const ClientCmdSessionContextType* pCommandSessionContext) {
  RDBGPRV_DUMP(dump);
  // A null context ends the dump here, before the nested dumps below dereference it.
  if (!dump.begin(pCommandSessionContext, "pCommandSessionContext is passed as NULL in function ", __LINE__)) return;
  rDbgPrv_LogCredentialsInternalType(RDBGPRV_NESTED(dump), &pCommandSessionContext->ClientCredentialsInternal);
  rDbgPrv_LogSessionOptionsType(RDBGPRV_NESTED(dump), &pCommandSessionContext->SessionOptions);
  rDbgPrv_CatMap_LogCatMapContextType(RDBGPRV_NESTED(dump), pCommandSessionContext->pCatMapContext);
}

// The internal open refuses a null key and a null connection status even for a non-teamed session,
// so this wrapper supplies a zeroed key and a local status. The status is dropped on return; a
// caller who wants it uses the teamed open.
ErrorNum osCltCmd_OpenCommandSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                     const SessionOptionsType* pSessionOptions, const AddressPortType* pServerAddress,
                                     const CredentialsType* pClientCredentials,
                                     CommandSessionHandle* pCommandSessionHandle) {
  const KeyType blankKey{};
  TeamMemberConnectionStatusType connection{};
  return osCltCmd_OpenCommandSessionInternal(pSessionLogDescriptor, pSessionOptions, pServerAddress,
                                             pClientCredentials, 0, &blankKey, &connection, pCommandSessionHandle);
}

// Passes the caller's key and status through with teamed set to 1. The last two parameters stand
// in the opposite order in the internal function, so take care when changing either signature.
ErrorNum osCltCmd_OpenTeamedCommandSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                           const SessionOptionsType* pSessionOptions,
                                           const AddressPortType* pServerAddress,
                                           const CredentialsType* pClientCredentials,
                                           const KeyType* pTeamedObjectStoreKey,
                                           CommandSessionHandle* pCommandSessionHandle,
                                           TeamMemberConnectionStatusType* pTeamMemberConnectionStatus) {
  return osCltCmd_OpenCommandSessionInternal(pSessionLogDescriptor, pSessionOptions, pServerAddress,
                                             pClientCredentials, 1, pTeamedObjectStoreKey,
                                             pTeamMemberConnectionStatus, pCommandSessionHandle);
}

namespace {

// The open's checks that run before anything is allocated (process log).
ErrorNum checkOpenArguments(const SessionLogDescriptorType* d, const SessionOptionsType* o) {
  // Logs the message and the return status, then gives the code back, so that each check below can
  // log and return in one statement. The session log does not exist yet, hence the null log.
  auto fail = [](uint32_t line, ErrorNum code, const char* message) {
    OSCLT_LOG_ERROR(nullptr, "%s", message);
    logReturnStatus(nullptr, kOpenFunction, line, code);
    return code;
  };
  // Both pointers are tested first because the checks that follow, and the signal masking in the
  // open, read through them without testing again.
  if (d == nullptr)
    return fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSessionLogDescriptor is NULL.");
  if (o == nullptr) return fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSessionOptions is NULL.");
  // An empty id is refused here on its own, so the outcome does not depend on how the validator
  // treats a size of zero.
  if (d->SessionLogId.StringSize == 0 || osCltVal_ValidateSessionID(nullptr, &d->SessionLogId) != 0)
    return fail(__LINE__, OSCLT_CLTERR_INVALID_SESSION_LOG_ID, "Session ID validation failed.");
  // The path may have a size of up to 4096 as passed to the validator, and an empty one is refused
  // as well. Both cases return the same pathname error.
  if (osCltVal_ValidateString(nullptr, d->LogFile.String, d->LogFile.StringSize, 4096) != 0 ||
      d->LogFile.StringSize == 0)
    return fail(__LINE__, OSCLT_CLTERR_INVALID_PATHNAME, "Log file validation failed.");
  if (osCltVal_ValidateSessionLogLevel(nullptr, &d->SessionLogLevel) != 0)
    return fail(__LINE__, OSCLT_CLTERR_INVALID_LOG_LEVEL, "Log level validation failed.");
  // Just the member table is looked at this early. The options as a whole are validated later,
  // when the session log can take the messages.
  if (osCltVal_ValidateTeamMembers(nullptr, &o->TeamMembers) != 0)
    return fail(__LINE__, OSCLT_ERR_INVALID_TEAMING_POLICY, "Team Members validation failed.");
  return 0;
}

}  // namespace

// Runs in three stages: argument checks, a build stage inside a loop that executes once, and an
// undo stage entered when status is nonzero. A build step reports failure by setting status and
// leaving the loop with break. A new step that acquires something therefore needs a matching undo
// below, placed so that releases stay in reverse order.
ErrorNum osCltCmd_OpenCommandSessionInternal(const SessionLogDescriptorType* pSessionLogDescriptor,
                                             const SessionOptionsType* pSessionOptions,
                                             const AddressPortType* pServerAddress,
                                             const CredentialsType* pClientCredentials, uint8_t teamed,
                                             const KeyType* pTeamedObjectStoreKey,
                                             TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                             CommandSessionHandle* pCommandSessionHandle) {
  ErrorNum status = checkOpenArguments(pSessionLogDescriptor, pSessionOptions);
  if (status != 0) {
    // The handle variable itself is checked for null much later, so each early exit has to test it
    // before writing.
    if (pCommandSessionHandle != nullptr) *pCommandSessionHandle = nullptr;
    return status;
  }
  sigset_t previous{};
  const bool masking = pSessionOptions->MaskOutSignals != 0;
  // Signals are masked before anything is allocated, so a failure here can return directly with
  // nothing to undo. From here on the function must leave through its end, where the old mask is
  // restored.
  if (masking) {
    status = osCltUtils_MaskSignals(nullptr, &previous);
    if (status != 0) {
      OSCLT_LOG_ERROR(nullptr, "Unable to mask signals.");
      logReturnStatus(nullptr, kOpenFunction, __LINE__, status);
      if (pCommandSessionHandle != nullptr) *pCommandSessionHandle = nullptr;
      return status;
    }
  }

  // The undo stage judges by these locals what there is to release, so they start as null or false
  // and change once the matching step has succeeded.
  SessionOpaqueHandle* handle = nullptr;
  ClientCmdSessionContextType* session = nullptr;
  LogContextType* log = nullptr;  // the session's, once it exists
  // A mutex has no null value to test, so this flag records that it was initialised and must be
  // destroyed.
  bool mutexReady = false;
  bool bannered = false;
  TimerType openTimer{};
  uint32_t sessionNumber = 0;
  ServerCapabilitiesType caps{};

  // Captures by reference, so it writes to the process log while log is null and to the session
  // log afterwards. A null format skips the message and logs just the return status.
  auto fail = [&](uint32_t line, ErrorNum code, const char* format, auto... values) {
    if (format != nullptr) osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, kOpenFunction, line, format, values...);
    logReturnStatus(log, kOpenFunction, line, code);
    return code;
  };

  // The loop body runs once; its purpose is to let break jump to the shared ending.
  do {
    // calloc matters here: the undo stage and the close depend on pointers that are null until
    // set, and SessionType has to stay zero until the open is complete.
    handle = static_cast<SessionOpaqueHandle*>(std::calloc(1, sizeof(SessionOpaqueHandle)));
    if (handle == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for session opaque handle.");
      break;
    }
    session = static_cast<ClientCmdSessionContextType*>(std::calloc(1, sizeof(ClientCmdSessionContextType)));
    if (session == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for session context.");
      break;
    }
    if (pthread_mutex_lock(&CommandSessionIdMutex) != 0) {
      status = fail(__LINE__, OSCLT_ERR_INTERNAL_ERROR, "Unable to lock session id mutex.");
      break;
    }
    // The number is drawn before the log context is set up, because the log context takes it as an
    // argument. An open that fails afterwards does not give it back, so numbers may have gaps: if
    // the second open fails here, the next one gets 3.
    sessionNumber = ++CommandSessionIdCounter;
    if (pthread_mutex_unlock(&CommandSessionIdMutex) != 0) {
      status = fail(__LINE__, OSCLT_ERR_INTERNAL_ERROR, "Unable to unlock session id mutex.");
      break;
    }
    const SessionLogDescriptorType& d = *pSessionLogDescriptor;
    if (osCltTbl_InitTubeLogContext(&session->LogContext, OSCLT_LOG_MODULE_CMD, "C", sessionNumber,
                                    d.SessionLogId.String, d.LogFile.String, &d.SessionLogLevel, d.MaxLogFileSize,
                                    d.MaxLogRotations) != 0) {
      status = fail(__LINE__, OSCLT_CLTERR_INVALID_PATHNAME, "Unable to initialize log context.");
      break;
    }
    // From this line messages, including those from the fail lambda, go to the session's own log.
    log = &session->LogContext;
    // The open and the duration are counted at the start, but they reach the process totals at the
    // close. An open that fails frees the session and its counts with it.
    session->CommandAPICallMetrics.Count[kCmdSlotOpen] += 1;
    session->CommandAPICallMetrics.Count[kCmdSlotDuration] += 1;
    osCltTim_StartTimer(&openTimer);
    // Runs on until the close stops it, which gives the duration slot the lifetime of the session.
    // The other timer covers the open alone.
    osCltTim_StartTimer(&session->SessionTimer);
    // Keeps the banners paired: an open that fails before this point prints no exit banner.
    bannered = true;
    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
      OSCLT_LOG_INFO(log, "--------------- Entering %s[%s]. Session ID : -1 ---------------", kOpenFunction,
                     teamed ? "Teamed" : "Non-Teamed");
    }

    CredentialsInternalType& credentials = session->ClientCredentialsInternal;
    // Null credentials are tolerated here and refused further down, after the parameters have been
    // logged. The block then stays zeroed from calloc.
    if (pClientCredentials != nullptr) {
      credentials.ClientCredentials = *pClientCredentials;
      const StringType& typed = pClientCredentials->PasswordString;
      credentials.ClearPassword.StringSize = typed.StringSize;
      // Copies a fixed number of bytes whatever the typed length, and stops one short of the field
      // size. The byte after the copied ones keeps the zero that calloc gave it.
      std::memcpy(credentials.ClearPassword.String, typed.String, OSCLT_PASSWORD_FIELD_SIZE - 1);
      CredentialsType& copy = credentials.ClientCredentials;
      // The credentials are not validated until later, so the claimed length is capped at the
      // buffer size here. A StringSize beyond the buffer would otherwise make the hash read past
      // its end.
      const uint32_t identifierLength = copy.IdentifierString.StringSize < sizeof copy.IdentifierString.String
                                            ? copy.IdentifierString.StringSize
                                            : sizeof copy.IdentifierString.String;
      // Hashes the password inside the session's copy, with the identifier as further input. The
      // caller's structure is left as it was, and the clear text lives on in ClearPassword until
      // the connection attempt is over.
      status = osCltCrypt_HashPasswordString(log, identifierLength, copy.IdentifierString.String,
                                             &copy.PasswordString.StringSize, copy.PasswordString.String);
      if (status != 0) {
        status = fail(__LINE__, status, "osCltCrypt_HashPasswordString failed, error: %d.", status);
        break;
      }
    }

    rDbgPrv_LogLogContextType(log, __FILE__, kOpenFunction, __LINE__, OSCLT_LOG_LEVEL_INFO, log);
    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) OSCLT_LOG_INFO(log, "pSessionOptions : ");
    rDbgPrv_LogSessionOptionsType(log, __FILE__, kOpenFunction, __LINE__, OSCLT_LOG_LEVEL_INFO, pSessionOptions);
    rDbgPrv_LogAddressPortType(log, __FILE__, kOpenFunction, __LINE__, OSCLT_LOG_LEVEL_INFO, pServerAddress);
    // Logs the session's copy, in which the password has already been hashed, and not the caller's
    // structure with the typed one.
    rDbgPrv_LogCredentialsType(log, __FILE__, kOpenFunction, __LINE__, OSCLT_LOG_LEVEL_INFO,
                               &credentials.ClientCredentials);
    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
      OSCLT_LOG_INFO(log, "teamed : %s.", teamed ? "yes" : "no");
      if (teamed) {
        OSCLT_LOG_INFO(log, "pTeamedObjectStoreKey : ");
        rDbgPrv_LogKeyType(log, __FILE__, kOpenFunction, __LINE__, OSCLT_LOG_LEVEL_INFO, pTeamedObjectStoreKey);
      }
    }

    // The result goes into session->SessionOptions. The connect below and the close read that
    // copy, so the caller's options need not outlive this call.
    status = osCltVal_ValidateSessionOptions(log, pSessionOptions, &session->SessionOptions,
                                             OSCLT_SESSION_TYPE_COMMAND);
    if (status != 0) {
      status = fail(__LINE__, status, nullptr);
      break;
    }
    if (pServerAddress == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Server address is NULL.");
      break;
    }
    // The emptiness test stands beside the validator, and both give the address error.
    if (osCltVal_ValidateCountedString(log, pServerAddress->Address) != 0 || pServerAddress->Address.StringSize == 0) {
      status = fail(__LINE__, OSCLT_ERR_INVALID_ADDRESS, "Server address validation failed.");
      break;
    }
    if (pClientCredentials == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientCredentials is NULL.");
      break;
    }
    // Checks the caller's original credentials. The copy would be the wrong thing to test, since
    // its password has been replaced by the hash.
    if (osCltVal_ValidateCredentials(log, pClientCredentials) != 0) {
      status = fail(__LINE__, OSCLT_ERR_INVALID_CREDENTIALS, "ClientCredentials validation failed.");
      break;
    }
    // Applies to non-teamed sessions too, which is why the plain open passes a blank key.
    if (pTeamedObjectStoreKey == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Teamed ObjectStore Key is NULL.");
      break;
    }
    if (pTeamMemberConnectionStatus == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER,
                    "Invalid parameter : TeamMember Connection Status handle is NULL.");
      break;
    }
    // Tested last among the parameters, still ahead of the connect. Past this point the pointer
    // can be written without a further test.
    if (pCommandSessionHandle == nullptr) {
      status = fail(__LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Command session handle is NULL.");
      break;
    }
    status = osCltThr_InitMutex(log, &session->SessionMutex);
    if (status != 0) {
      status = fail(__LINE__, status, "Unable to initialise mutex: %d", status);
      break;
    }
    mutexReady = true;

    // Gets both forms of the password through credentials, the clear and the hashed. Transport
    // errors go straight into the new handle, and the connection status into the caller's
    // structure.
    status = osCltTeamCmd_OpenCommandSession(log, pServerAddress, &credentials, pTeamedObjectStoreKey, teamed != 0,
                                             &session->SessionOptions, handle->TransportErrors,
                                             pTeamMemberConnectionStatus, &session->pTeamingCmdContext);
    // The clear password is not needed after the connect, so it is wiped before status is looked
    // at. Moving this below the test would leave the failing path to rely on releaseContext.
    OPENSSL_cleanse(&credentials.ClearPassword, sizeof credentials.ClearPassword);
    if (status != 0) {
      status = fail(__LINE__, status, "Unable to open command session to server : %s (port : %u). Error: %d.",
                    pServerAddress->Address.String, static_cast<unsigned>(pServerAddress->PortNumber), status);
      break;
    }

    status = osCltTeamCmd_GetCachedServerCapabilities(session->pTeamingCmdContext, &caps);
    if (status != 0) {
      status = fail(__LINE__, status, nullptr);
      break;
    }
    // A server without client permissions accepts just sessions that name no client. With an empty
    // identifier the open goes on; with one of five characters, say, it fails and the connection
    // is closed again.
    if (!caps.SupportClientPermissions && pClientCredentials->IdentifierString.StringSize != 0) {
      status = fail(__LINE__, OSCLT_ERR_INVALID_CREDENTIALS, "Client permissions not supported.");
      break;
    }
    // Unlike the identifier and the password, an unsupported product version does not fail the
    // open; it leaves a note in the log.
    if (!caps.SupportClientCredentialsProductVersion && pClientCredentials->ProductVersionString.StringSize != 0 &&
        osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
      OSCLT_LOG_INFO(log,
                     "ProductVersion string has been supplied (%s) but this capability is not supported by the "
                     "server. If transferred to server, value will be ignored.",
                     pClientCredentials->ProductVersionString.String);
    }
    // Looks at the caller's size field, because the copy's size was handed to the hash function to
    // be rewritten.
    if (!caps.SupportClientCredentialsPassword && pClientCredentials->PasswordString.StringSize != 0) {
      status = fail(__LINE__, OSCLT_ERR_INVALID_CREDENTIALS, "Client permissions password not supported.");
      break;
    }
    status = osCltCatMap_InitCatMap(log, &session->pCatMapContext);
    if (status != 0) {
      status = fail(__LINE__, status, "Unable to initalize catmap context. Error: %d.", status);
      break;
    }

    *pCommandSessionHandle = handle;
    // The handle already sits in the caller's variable while these fields are filled. If the next
    // step fails, the ending frees the handle and sets that variable back to null.
    handle->pSessionContext = session;
    handle->SessionID = sessionNumber;
    status = osCltTeamCmd_GetTransportFDs(session->pTeamingCmdContext, handle->TransportSocketFD);
    if (status != 0) {
      status = fail(__LINE__, status, "Unable to Get Transport FDs. Error: %d.", status);
      break;
    }
    // Set after the last step that can fail. The close tests this value, so a handle that was not
    // completed does not pass as a command session.
    handle->SessionType = OSCLT_SESSION_TYPE_COMMAND;

    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
      OSCLT_LOG_INFO(log,
                     teamed ? "Open teamed command session (ID : %u) success. Server : %s (port : %u)."
                            : "Open command session (ID : %u) success. Server : %s (port : %u).",
                     sessionNumber, pServerAddress->Address.String,
                     static_cast<unsigned>(pServerAddress->PortNumber));
      rDbgPrv_LogTeamMemberConnectionStatusType(log, __FILE__, kOpenFunction, __LINE__, OSCLT_LOG_LEVEL_INFO,
                                                pTeamMemberConnectionStatus);
    }
    osCltTim_StopTimer(&openTimer);
    session->CommandAPICallMetrics.ElapsedMicroseconds[kCmdSlotOpen] +=
        osCltTim_GetElapsedTimeInMicroseconds(&openTimer);
  } while (false);

  // Must come before the undo stage, which cleans the log context this line writes to.
  if (bannered) exitBanner(log, kOpenFunction, __LINE__, status);

  if (status != 0) {
    if (session != nullptr) {
      // Undo runs against the build order: catalog map, connection, mutex, log context, memory.
      // Errors in here are logged but do not replace status, so the caller learns why the open
      // failed.
      if (session->pCatMapContext != nullptr) {
        const ErrorNum undo = osCltCatMap_FreeCatMap(&session->pCatMapContext);
        if (undo != 0) OSCLT_LOG_ERROR(log, "Unable to close catmap context. Error: %d.", undo);
      }
      if (session->pTeamingCmdContext != nullptr) {
        const ErrorNum undo = osCltTeamCmd_CloseCommandSession(&session->pTeamingCmdContext);
        if (undo != 0 && pServerAddress != nullptr) {
          OSCLT_LOG_ERROR(log, "Error closing command session to server : %s (port : %u)). Error: %d.",
                          pServerAddress->Address.String, static_cast<unsigned>(pServerAddress->PortNumber), undo);
        }
      }
      if (mutexReady) {
        const ErrorNum undo = osCltThr_DestroyMutex(log, &session->SessionMutex);
        if (undo != 0) OSCLT_LOG_ERROR(log, "Unable to destroy mutex: %d", undo);
      }
      // The log context goes after the steps above, which still write to it, and before the memory
      // that contains it.
      osCltTbl_CleanTubeLogContext(&session->LogContext);
      releaseContext(session);
    }
    // The handle may still be null here if its own allocation failed, and free accepts that.
    std::free(handle);
    if (pCommandSessionHandle != nullptr) *pCommandSessionHandle = nullptr;
  }

  if (masking) {
    const ErrorNum unmask = osCltUtils_UnmaskSignals(nullptr, &previous);
    if (unmask != 0) {
      // After a failed open the session log has been freed along with the session, so the message
      // has to go to the process log.
      OSCLT_LOG_ERROR(status == 0 ? log : nullptr, "Unable to unmask signals.");
      if (status == 0) status = unmask;
    }
  }
  return status;
}

// Bad handles and a failed signal mask return early, with the session untouched and the handle
// variable unchanged. After that the close runs to the end whatever its steps report: the memory
// is freed and the variable set to null even if an error is returned. Copies of the handle kept
// elsewhere are dangling from then on.
ErrorNum osCltCmd_CloseCommandSession(CommandSessionHandle* pCommandSessionHandle) {
  auto refuse = [](const char* message) {
    OSCLT_LOG_ERROR(nullptr, "%s", message);
    logReturnStatus(nullptr, kCloseFunction, __LINE__, OSCLT_CLTERR_INVALID_SESSION_HANDLE);
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  };
  if (pCommandSessionHandle == nullptr) return refuse("Invalid session handle.");
  SessionOpaqueHandle* handle = *pCommandSessionHandle;
  if (handle == nullptr) return refuse("Invalid session Opaque handle.");
  // Command and data sessions share the handle structure, so the type is checked before the
  // context pointer is cast to the command type.
  if (handle->SessionType != OSCLT_SESSION_TYPE_COMMAND)
    return refuse("Invalid command session handle. Command session type (magic number) mismatch.");
  auto* session = static_cast<ClientCmdSessionContextType*>(handle->pSessionContext);
  if (session == nullptr) return refuse("Invalid command session context.");
  LogContextType* log = &session->LogContext;

  sigset_t previous{};
  // Kept in a local because it is read again at the end, when the session has been freed.
  const bool masking = session->SessionOptions.MaskOutSignals != 0;
  if (masking) {
    const ErrorNum masked = osCltUtils_MaskSignals(log, &previous);
    if (masked != 0) {
      OSCLT_LOG_ERROR(log, "Unable to mask signals.");
      logReturnStatus(log, kCloseFunction, __LINE__, masked);
      // Nothing has been torn down yet, so the caller can call the close again with the same
      // handle.
      return masked;
    }
  }
  ErrorNum status = 0;
  CommandAPICallMetricsType& metrics = session->CommandAPICallMetrics;
  // Counted before the statistics are printed, so the session's own block already includes this
  // close.
  metrics.Count[kCmdSlotClose] += 1;
  TimerType closeTimer{};
  osCltTim_StartTimer(&closeTimer);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
    OSCLT_LOG_INFO(log,
                   "--------------- Entering %s. Session ID : %u. Session Type : %u. Transport Socket FD #0 : %d "
                   "---------------",
                   kCloseFunction, handle->SessionID, handle->SessionType, handle->TransportSocketFD[0]);
    rDbgPrv_LogClientCmdSessionContextType(log, __FILE__, kCloseFunction, __LINE__, OSCLT_LOG_LEVEL_INFO, session);
  }

  // Released in the same order as in a failed open, the catalog map ahead of the connection.
  ErrorNum step = osCltCatMap_FreeCatMap(&session->pCatMapContext);
  if (step != 0) {
    OSCLT_LOG_ERROR(log, "Unable to close catmap context. Error: %d.", step);
    // A later failing step overwrites an earlier one. If the map fails and then the connection,
    // the caller gets the connection's error while both are in the log.
    status = step;
  }
  step = osCltTeamCmd_CloseCommandSession(&session->pTeamingCmdContext);
  if (step != 0) {
    OSCLT_LOG_ERROR(log, "Unable to close the command session (ID : %u). Error : %d", handle->SessionID, step);
    status = step;
  }
  // The timers stop before the statistics are written, because the figures have to be complete by
  // then. Logging and the remaining cleanup are thus not part of the close time.
  osCltTim_StopTimer(&closeTimer);
  metrics.ElapsedMicroseconds[kCmdSlotClose] += osCltTim_GetElapsedTimeInMicroseconds(&closeTimer);
  osCltTim_StopTimer(&session->SessionTimer);
  metrics.ElapsedMicroseconds[kCmdSlotDuration] += osCltTim_GetElapsedTimeInMicroseconds(&session->SessionTimer);

  logStatistics(log, "----------------------- COMMAND SESSION API STATISTICS --------------- --------------------",
                metrics);
  CommandAPICallMetricsType accumulated;
  {
    // The sums and the copy share one lock, so the printed totals contain this session and no
    // half-added other one. The copy lets the slow logging happen after the lock is released.
    std::lock_guard<std::mutex> lock(AccumulatedMutex);
    for (uint32_t slot = 0; slot < kCmdSlotCount; ++slot) {
      AccumulatedCommandAPICallMetrics.Count[slot] += metrics.Count[slot];
      AccumulatedCommandAPICallMetrics.ElapsedMicroseconds[slot] += metrics.ElapsedMicroseconds[slot];
    }
    accumulated = AccumulatedCommandAPICallMetrics;
  }
  logStatistics(log, "----------------------- ACCUMULATED COMMAND API STATISTICS --------------- --------------------",
                accumulated);

  // Waits until here because the mutex belongs to the session; by now the connection has been
  // closed.
  step = osCltThr_DestroyMutex(log, &session->SessionMutex);
  if (step != 0) {
    OSCLT_LOG_ERROR(log, "Unable to destory mutex: %d", step);
    status = step;
  }
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
    OSCLT_LOG_INFO(log, "Closed command session (ID : %u) successfully.", handle->SessionID);
  }
  exitBanner(log, kCloseFunction, __LINE__, status);

  // The last use of the session log. Messages after this line must go to the process log.
  osCltTbl_CleanTubeLogContext(log);
  // The log context and the metrics live inside the session, so the local log and the metrics
  // reference are invalid after this call.
  releaseContext(session);
  std::free(handle);
  *pCommandSessionHandle = nullptr;

  if (masking) {
    const ErrorNum unmask = osCltUtils_UnmaskSignals(nullptr, &previous);
    if (unmask != 0) {
      OSCLT_LOG_ERROR(nullptr, "Unable to unmask signals.");
      // An unmask error is returned just when the steps before it succeeded, so it does not hide
      // an earlier one.
      if (status == 0) status = unmask;
    }
  }
  return status;
}

// Opening a data session: the checks in their order, the teaming layer's data
// session and the object data job, the sub-contexts, and the unwinding that
// leaves nothing behind (and the caller's handle NULL) after any failure.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mod_data/DataSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SignalMask.h"
#include "mod_lib/Threads.h"
#include "mod_lib/Validate.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingDebug.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_wip/WIPContext.h"

namespace {

// Session numbers are shared by the whole process and incremented before use, so the first session
// gets 1. An open that fails later has still used up its number, which leaves gaps. The mutex
// below must be held around the increment, or two threads opening at once could get the same
// number.
uint32_t DataSessionIdCounter = 0;
pthread_mutex_t DataSessionIdMutex = PTHREAD_MUTEX_INITIALIZER;
// Null until a hook is set. osCltDataPrv_ReleaseContext calls it with the address of the clear
// password field after that field has been wiped and before the context is freed.
osCltDataPrv_PasswordReleaseHook PasswordReleaseHook = nullptr;

// Given to the logger by the helpers as well, so their messages appear under the name of the open
// function and not under their own.
constexpr const char* kOpenFunction = "osCltDataPrv_OpenObjectDataSessionInternal";

// Returns the code it logs, so a caller can log and leave in one statement. The message may be
// null, for callers that have already logged a formatted text of their own; then just the return
// status is written.
ErrorNum failAt(LogContextType* log, uint32_t line, ErrorNum code, const char* message) {
  if (message != nullptr) osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, kOpenFunction, line, "%s", message);
  osCltTbl_LogReturnStatus(log, __FILE__, kOpenFunction, line, code);
  return code;
}

// The checks that run before anything is allocated (process log).
ErrorNum checkLogArguments(const SessionLogDescriptorType* d, const SessionOptionsType* o) {
  // Both pointers are tested before anything reads through them. The open function depends on this
  // too, as it reads MaskOutSignals from the options right after these checks pass.
  if (d == nullptr)
    return failAt(nullptr, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSessionLogDescriptor is NULL.");
  if (o == nullptr)
    return failAt(nullptr, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSessionOptions is NULL.");
  // An empty log id is refused here by its size, before the validator is asked. The log file name
  // below must be non-empty as well.
  if (d->SessionLogId.StringSize == 0 || osCltVal_ValidateSessionID(nullptr, &d->SessionLogId) != 0)
    return failAt(nullptr, __LINE__, OSCLT_CLTERR_INVALID_SESSION_LOG_ID, "Session ID validation failed.");
  if (osCltVal_ValidateString(nullptr, d->LogFile.String, d->LogFile.StringSize, sizeof d->LogFile.String) != 0 ||
      d->LogFile.StringSize == 0)
    return failAt(nullptr, __LINE__, OSCLT_CLTERR_INVALID_PATHNAME, "Log file validation failed.");
  if (osCltVal_ValidateSessionLogLevel(nullptr, &d->SessionLogLevel) != 0)
    return failAt(nullptr, __LINE__, OSCLT_CLTERR_INVALID_LOG_LEVEL, "Log level validation failed.");
  return OSCLT_ERR_SUCCESS;
}

// Stricter than the plain string check: an empty key is refused even if the validator accepts it.
// Both the object store key and the object key go through here, while the job reference does not
// and may be empty.
bool keyUsable(LogContextType* log, const KeyType& key) {
  return osCltVal_ValidateCountedString(log, key) == 0 && key.StringSize != 0;
}

// Arguments checked after the log context exists, steps 15 to 20.
ErrorNum checkSessionArguments(LogContextType* log, const AddressPortType* pServerAddress,
                               const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                               const KeyType* pObjectKey, const StringType* pJobReference,
                               const DataSessionHandle* pDataSessionHandle,
                               const TeamMemberConnectionStatusType* pConnection,
                               const ServerPropertiesType* pServerProperties, const ObjectStoreType* pObjectStore,
                               const ObjectType* pObject, const uint64_t* pJobId,
                               const ObjectDataJobTeamingType* pJobTeaming) {
  // Each pointer is tested for null before its content is read. The order decides which error a
  // caller sees when several arguments are wrong: with a null server address and a null object
  // key, the server address is reported.
  if (pServerAddress == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Server address is NULL.");
  if (osCltVal_ValidateCountedString(log, pServerAddress->Address) != 0 || pServerAddress->Address.StringSize == 0)
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_ADDRESS, "Server address validation failed.");
  if (pClientCredentials == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientCredentials is NULL.");
  if (osCltVal_ValidateCredentials(log, pClientCredentials) != 0)
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_CREDENTIALS, "ClientCredentials validation failed.");
  if (pObjectStoreKey == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectStore Key is NULL.");
  if (!keyUsable(log, *pObjectStoreKey))
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_OBJECTSTORE_KEY, "Object store key validation failed.");
  if (pObjectKey == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object Key is NULL.");
  if (!keyUsable(log, *pObjectKey))
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_OBJECT_KEY, "Object key validation failed.");
  if (pJobReference == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : JobReference string is NULL.");
  // An empty job reference passes. checkCapabilities relies on that, taking a size of zero to mean
  // that the caller does not use the feature.
  if (osCltVal_ValidateCountedString(log, *pJobReference) != 0)
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_JOB_REFERENCE, "JobReference string validation failed.");
  // The remaining parameters are tested for null and nothing more, because the open function hands
  // them on to be filled in and their present content does not matter.
  if (pObjectStore == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectStore pointer is NULL.");
  if (pObject == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object pointer is NULL.");
  if (pServerProperties == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ServerProperties pointer is NULL.");
  if (pJobId == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object data job id pointer is NULL.");
  if (pConnection == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER,
                  "Invalid parameter : TeamMember Connection Status pointer is NULL.");
  if (pJobTeaming == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER,
                  "Invalid parameter : Object DataJob Teaming pointer is NULL.");
  if (pDataSessionHandle == nullptr)
    return failAt(log, __LINE__, OSCLT_CLTERR_NULL_PARAMETER, "Data session handle is NULL.");
  return OSCLT_ERR_SUCCESS;
}

// The capabilities the caller's records need, step 26.
ErrorNum checkCapabilities(LogContextType* log, const ServerCapabilitiesType& caps,
                           const CredentialsType& credentials, const StringType& jobReference) {
  // A missing capability matters just when the caller has filled in the field that needs it. An
  // identifier of size 0 passes on a server without client permissions, and one of size 5 is
  // refused.
  if (!caps.SupportClientPermissions && credentials.IdentifierString.StringSize != 0)
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_CREDENTIALS, "Client permissions not supported.");
  // The exception among these checks: an unsupported product version is logged and the open goes
  // on.
  if (!caps.SupportClientCredentialsProductVersion && credentials.ProductVersionString.StringSize != 0) {
    OSCLT_LOG_INFO(log,
                   "Client Credentials ProductVersion string has been supplied (%.*s) but this capability is not "
                   "supported by the server. If transferred to server, value will be ignored.",
                   static_cast<int>(sizeof credentials.ProductVersionString.String),
                   credentials.ProductVersionString.String);
  }
  if (!caps.SupportClientCredentialsPassword && credentials.PasswordString.StringSize != 0)
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_CREDENTIALS, "Client permissions password not supported.");
  if (!caps.SupportJobReference && jobReference.StringSize != 0)
    return failAt(log, __LINE__, OSCLT_ERR_INVALID_JOB_REFERENCE, "JobReference string not supported by the server.");
  return OSCLT_ERR_SUCCESS;
}

ErrorNum initActiveParentsList(ClientDataSessionContextType* session, uint64_t entries) {
  LogContextType* log = &session->LogContext;
  OSCLT_LOG_INFO(log, "Initialising list for  %lu Parents ", entries);
  // Zero-filled memory, so the list starts with blank entries. calloc also refuses an entry count
  // whose total size would overflow, which then ends in the error below.
  session->ActiveParents = static_cast<ActiveParentEntry*>(std::calloc(entries, sizeof(ActiveParentEntry)));
  if (session->ActiveParents == nullptr) {
    OSCLT_LOG_ERROR(log, "Unable to allocate memory for Active Parents list.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // Set after the allocation has succeeded, so the count and the pointer agree. The unwinding
  // passes this count to the function that frees the list.
  session->ActiveParentsEntryCount = entries;
  return OSCLT_ERR_SUCCESS;
}

// Copies the credentials, hashing the copy's password over the identifier;
// the clear password is kept apart until the team session has logged in.
ErrorNum copyCredentials(LogContextType* log, const CredentialsType& given, CredentialsInternalType& kept) {
  kept.ClearPassword.StringSize = given.PasswordString.StringSize;
  // A fixed number of bytes is copied whatever StringSize says, because the credentials have not
  // been validated yet at this point and their sizes cannot be relied on.
  std::memcpy(kept.ClearPassword.String, given.PasswordString.String, OSCLT_PASSWORD_FIELD_SIZE - 1);
  kept.ClientCredentials = given;
  CredentialsType& copy = kept.ClientCredentials;
  // The size is clamped for the same reason, so the hash cannot read past the identifier buffer. A
  // size of 10 is used as it is, while one larger than the buffer is cut to the buffer's length.
  const uint32_t identifierLength = copy.IdentifierString.StringSize < sizeof copy.IdentifierString.String
                                        ? copy.IdentifierString.StringSize
                                        : sizeof copy.IdentifierString.String;
  // Rewrites the password and its size in place in the session's copy. The caller's record is
  // const and keeps what was passed in.
  const ErrorNum status = osCltCrypt_HashPasswordString(log, identifierLength, copy.IdentifierString.String,
                                                        &copy.PasswordString.StringSize, copy.PasswordString.String);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "osCltCrypt_HashPasswordString failed, error: %d.", status);
    osCltTbl_LogReturnStatus(log, __FILE__, kOpenFunction, __LINE__, status);
  }
  return status;
}

void dumpOpenArguments(LogContextType* log, const SessionOptionsType* pSessionOptions,
                       const AddressPortType* pServerAddress, const CredentialsType* pCredentialsCopy,
                       const KeyType* pObjectStoreKey, const KeyType* pObjectKey, const StringType* pJobReference) {
  // Runs before checkSessionArguments, so the address, the keys and the job reference can still be
  // null here and are handed to the dumps as they are. The credentials come from the session's
  // copy, which is all zero if the caller passed none.
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) return;
  const uint32_t L = OSCLT_LOG_LEVEL_INFO;
  rDbgPrv_LogLogContextType(log, __FILE__, kOpenFunction, __LINE__, L, log);
  OSCLT_LOG_INFO(log, "pSessionOptions : ");
  rDbgPrv_LogSessionOptionsType(log, __FILE__, kOpenFunction, __LINE__, L, pSessionOptions);
  rDbgPrv_LogAddressPortType(log, __FILE__, kOpenFunction, __LINE__, L, pServerAddress);
  rDbgPrv_LogCredentialsType(log, __FILE__, kOpenFunction, __LINE__, L, pCredentialsCopy);
  OSCLT_LOG_INFO(log, "pObjectStoreKey : ");
  rDbgPrv_LogKeyType(log, __FILE__, kOpenFunction, __LINE__, L, pObjectStoreKey);
  OSCLT_LOG_INFO(log, "pObjectKey : ");
  rDbgPrv_LogKeyType(log, __FILE__, kOpenFunction, __LINE__, L, pObjectKey);
  OSCLT_LOG_INFO(log, "pJobReference : ");
  rDbgPrv_LogStringType(log, __FILE__, kOpenFunction, __LINE__, L, pJobReference);
}

}  // namespace

// One hook is kept for the whole process. Setting another replaces it, and null turns it off.
void osCltDataPrv_SetPasswordReleaseHook(osCltDataPrv_PasswordReleaseHook hook) { PasswordReleaseHook = hook; }

// Wipes both copies of the password, then frees the context.
void osCltDataPrv_ReleaseContext(ClientDataSessionContextType* session) {
  // Releases the credentials and the context memory, but none of the sub-contexts the session
  // points to. Those must be freed first, as the unwinding of a failed open does, or their
  // pointers are lost with the context. A null session is accepted.
  if (session == nullptr) return;
  // OPENSSL_cleanse is used because a plain memset just before free may be removed by the compiler
  // as a dead store.
  OPENSSL_cleanse(&session->ClientCredentials.ClearPassword, sizeof session->ClientCredentials.ClearPassword);
  if (PasswordReleaseHook != nullptr) PasswordReleaseHook(&session->ClientCredentials.ClearPassword);
  // The second wipe covers the whole credentials record, including the hashed password and the
  // identifier, and has to come before the memory goes back to the heap.
  OPENSSL_cleanse(&session->ClientCredentials, sizeof session->ClientCredentials);
  std::free(session);
}

ErrorNum osCltData_OpenObjectDataSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                         const SessionOptionsType* pSessionOptions,
                                         const AddressPortType* pServerAddress,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const KeyType* pObjectKey, const StringType* pJobReference,
                                         DataSessionHandle* pDataSessionHandle,
                                         ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore,
                                         ObjectType* pObject, uint64_t* pObjectDataJobId) {
  // Placeholders for the teaming results, which a plain open does not return. The internal
  // function refuses null for either pointer, so real objects are needed, and their content is
  // dropped on return.
  TeamMemberConnectionStatusType connection{};
  ObjectDataJobTeamingType teaming{};
  return osCltDataPrv_OpenObjectDataSessionInternal(pSessionLogDescriptor, pSessionOptions, pServerAddress,
                                                    pClientCredentials, pObjectStoreKey, pObjectKey, pJobReference,
                                                    pDataSessionHandle, &connection, pServerProperties, pObjectStore,
                                                    pObject, pObjectDataJobId, &teaming, false);
}

ErrorNum osCltData_OpenTeamedObjectDataSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                               const SessionOptionsType* pSessionOptions,
                                               const AddressPortType* pServerAddress,
                                               const CredentialsType* pClientCredentials,
                                               const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                               const StringType* pJobReference,
                                               DataSessionHandle* pDataSessionHandle,
                                               TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                               ServerPropertiesType* pServerProperties,
                                               ObjectStoreType* pObjectStore, ObjectType* pObject,
                                               ObjectDataJobTeamingType* pObjectDataJobTeaming) {
  // The counterpart for a teamed open: the internal function insists on a job id pointer, but the
  // value is dropped, and the caller gets the teaming record instead.
  uint64_t jobId = 0;
  return osCltDataPrv_OpenObjectDataSessionInternal(pSessionLogDescriptor, pSessionOptions, pServerAddress,
                                                    pClientCredentials, pObjectStoreKey, pObjectKey, pJobReference,
                                                    pDataSessionHandle, pTeamMemberConnectionStatus, pServerProperties,
                                                    pObjectStore, pObject, &jobId, pObjectDataJobTeaming, true);
}

ErrorNum osCltDataPrv_OpenObjectDataSessionInternal(
    const SessionLogDescriptorType* pSessionLogDescriptor, const SessionOptionsType* pSessionOptions,
    const AddressPortType* pServerAddress, const CredentialsType* pClientCredentials,
    const KeyType* pObjectStoreKey, const KeyType* pObjectKey, const StringType* pJobReference,
    DataSessionHandle* pDataSessionHandle, TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
    ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore, ObjectType* pObject,
    uint64_t* pObjectDataJobId, ObjectDataJobTeamingType* pObjectDataJobTeaming, bool teamed) {
  // Must come before the signal handling, which reads the options. Nothing has been acquired if
  // this fails, so it can return at once after setting the caller's handle to null.
  ErrorNum status = checkLogArguments(pSessionLogDescriptor, pSessionOptions);
  if (status != OSCLT_ERR_SUCCESS) {
    if (pDataSessionHandle != nullptr) *pDataSessionHandle = nullptr;
    return status;
  }
  sigset_t previous{};
  // Taken from the caller's options, as the session's own copy does not exist yet. Kept in a local
  // so that the unmasking at the end matches what was done here, even if the options or the
  // session change or go away in between.
  const bool masking = pSessionOptions->MaskOutSignals != 0;
  if (masking) {
    status = osCltUtils_MaskSignals(nullptr, &previous);
    if (status != OSCLT_ERR_SUCCESS) {
      failAt(nullptr, __LINE__, status, "Unable to mask signals.");
      if (pDataSessionHandle != nullptr) *pDataSessionHandle = nullptr;
      return status;
    }
  }

  // These start out null or false and are filled in as the open proceeds, so the common exit can
  // tell from them how far it got.
  SessionOpaqueHandle* handle = nullptr;
  ClientDataSessionContextType* session = nullptr;
  LogContextType* log = nullptr;  // the session's, once it exists
  bool mutexReady = false;
  TimerType openTimer{};
  uint32_t sessionNumber = 0;
  ServerCapabilitiesType caps{};
  uint64_t defaultImplicitFlushFrequency = 0;
  const KeyType blankKey{};

  // Runs once. Each failing step sets status and breaks out to the shared exit below, so a new
  // step must not return directly, or the memory, the connection and the signal mask would be left
  // behind.
  do {
    handle = static_cast<SessionOpaqueHandle*>(std::calloc(1, sizeof(SessionOpaqueHandle)));
    if (handle == nullptr) {
      status = failAt(nullptr, __LINE__, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for opaque handle.");
      break;
    }
    // The zero fill is needed by the unwinding, which frees each sub-context whose pointer is not
    // null. Uninitialised memory would make it free pointers that were never set.
    session = static_cast<ClientDataSessionContextType*>(std::calloc(1, sizeof(ClientDataSessionContextType)));
    if (session == nullptr) {
      status = failAt(nullptr, __LINE__, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for session context.");
      break;
    }
    if (pthread_mutex_lock(&DataSessionIdMutex) != 0) {
      status = failAt(nullptr, __LINE__, OSCLT_ERR_INTERNAL_ERROR, "Unable to lock session id mutex.");
      break;
    }
    sessionNumber = ++DataSessionIdCounter;
    if (pthread_mutex_unlock(&DataSessionIdMutex) != 0) {
      status = failAt(nullptr, __LINE__, OSCLT_ERR_INTERNAL_ERROR, "Unable to unlock session id mutex.");
      break;
    }
    const SessionLogDescriptorType& d = *pSessionLogDescriptor;
    if (osCltTbl_InitTubeLogContext(&session->LogContext, OSCLT_LOG_MODULE_DATA, "D", sessionNumber,
                                    d.SessionLogId.String, d.LogFile.String, &d.SessionLogLevel, d.MaxLogFileSize,
                                    d.MaxLogRotations) != 0) {
      status = failAt(nullptr, __LINE__, OSCLT_CLTERR_INVALID_PATHNAME, "Unable to initialize log context.");
      break;
    }
    // Set after the log context has been initialised. Until then log stays null and errors go to
    // the process log.
    log = &session->LogContext;
    // The counters are changed without the session mutex, which has not been initialised yet. No
    // other thread can reach the session, as its handle has not been given out.
    session->DataAPICallMetrics.Count[kDataSlotOpen] += 1;
    session->DataAPICallMetrics.Count[kDataSlotDuration] += 1;
    osCltTim_StartTimer(&openTimer);
    // Left running when the open succeeds, unlike openTimer, which is stopped at the end of this
    // function and measures the open alone.
    osCltTim_StartTimer(&session->SessionTimer);
    OSCLT_LOG_INFO(log, "--------------- Entering %s[%s]. Session ID : -1 ---------------", kOpenFunction,
                   teamed ? "Teamed" : "Non-Teamed");

    CredentialsInternalType& credentials = session->ClientCredentials;
    // Null credentials are let through here and refused by checkSessionArguments, so the arguments
    // are still dumped to the session log first.
    if (pClientCredentials != nullptr) {
      status = copyCredentials(log, *pClientCredentials, credentials);
      if (status != OSCLT_ERR_SUCCESS) break;
    }
    dumpOpenArguments(log, pSessionOptions, pServerAddress, &credentials.ClientCredentials, pObjectStoreKey,
                      pObjectKey, pJobReference);

    // The session's own options are the output of this call. The teaming layer and the flush
    // default below work from them and not from the caller's record.
    status = osCltVal_ValidateSessionOptions(log, pSessionOptions, &session->SessionOptions, OSCLT_SESSION_TYPE_DATA);
    if (status != OSCLT_ERR_SUCCESS) {
      failAt(log, __LINE__, status, nullptr);
      break;
    }
    status = checkSessionArguments(log, pServerAddress, pClientCredentials, pObjectStoreKey, pObjectKey, pJobReference,
                                   pDataSessionHandle, pTeamMemberConnectionStatus, pServerProperties, pObjectStore,
                                   pObject, pObjectDataJobId, pObjectDataJobTeaming);
    // The checks have already logged the message and the return status, so nothing is added here.
    if (status != OSCLT_ERR_SUCCESS) break;

    status = osCltThr_InitMutex(log, &session->SessionMutex);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to initialise mutex: %d", status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }
    // A mutex has no null value to test, so this flag tells the unwinding whether there is one to
    // destroy.
    mutexReady = true;
    status = osCltStats_InitStats(log, &session->pClientStatsContext);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to initialise stats: %d", status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }

    // Needs the clear password, and so comes before the wipe below. It is also given the stats
    // context and the error array inside the handle, which is why both are set up earlier.
    status = osCltTeamData_OpenDataSession(log, pServerAddress, &credentials, pObjectStoreKey, pObjectKey, teamed,
                                           &session->SessionOptions, session->pClientStatsContext,
                                           handle->TransportErrors, pTeamMemberConnectionStatus,
                                           &session->pTeamingDataContext);
    // Done before the status is looked at, so the clear password is gone after a failed login as
    // well as after a good one. Later steps use ClientCredentials, which holds the hash.
    OPENSSL_cleanse(&credentials.ClearPassword, sizeof credentials.ClearPassword);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to open data session to server : %.*s (port : %u)). Error: %d.",
                      static_cast<int>(sizeof pServerAddress->Address.String), pServerAddress->Address.String,
                      unsigned{pServerAddress->PortNumber}, status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }

    // Asked for once the data session is open. The answer feeds checkCapabilities, the scratchpad
    // flag and the decision to build the parents list.
    status = osCltDataPrv_GetCachedServerCapabilities(session, &caps);
    if (status != OSCLT_ERR_SUCCESS) break;
    // Tests the caller's record and not the session's copy, whose password field and size were
    // handed to the hash function to rewrite.
    status = checkCapabilities(log, caps, *pClientCredentials, *pJobReference);
    if (status != OSCLT_ERR_SUCCESS) break;

    *pDataSessionHandle = handle;
    // The caller's handle variable already points to this handle while the job is being started.
    // If a later step fails, the exit path sets that variable back to null, since the handle is
    // freed.
    handle->pSessionContext = session;

    // Has to precede the steps below, which read the tag list, scratchpad masks, size and storage
    // mode from pObject and the default flush frequency from the local variable.
    status = osCltTeamData_StartObjectDataJob(session->pTeamingDataContext, &credentials.ClientCredentials,
                                              pObjectStoreKey, pObjectKey, pJobReference, pServerProperties,
                                              pObjectStore, pObject, &defaultImplicitFlushFrequency, pObjectDataJobId,
                                              pObjectDataJobTeaming);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to start object data job to object: %.*s (server : %.*s, objectstore : %.*s). Error: %d.",
                      static_cast<int>(sizeof pObjectKey->String), pObjectKey->String,
                      static_cast<int>(sizeof pServerAddress->Address.String), pServerAddress->Address.String,
                      static_cast<int>(sizeof pObjectStoreKey->String), pObjectStoreKey->String, status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }
    session->ObjectAlignedTagIsPresent = osCltDataPrv_IsObjectAlignedTagPresent(log, &pObject->TagList) ? 1 : 0;

    status = osCltSP_InitScratchPadContext(log, &credentials.ClientCredentials, session->pTeamingDataContext,
                                           caps.SupportScratchPad ? 1 : 0, &blankKey,
                                           pObject->VariableBlockScratchPadBitMask,
                                           pObject->FixedBlockScratchPadBitMask, 0, &session->pScratchPadContext);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to initalize scratchpad context. Error: %d.", status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }
    status = osCltWIP_InitWIPContext(log, &session->pWIPContext);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to initalize WIP context. Error: %d.", status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }
    // Without this capability ActiveParents stays null and its count 0, and the open goes on. Code
    // that uses the list must allow for that.
    if (caps.SupportScratchPadOpenParent) {
      status = initActiveParentsList(session, caps.MaximumOpenParentsPerCloneSession);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_ERROR(log, "Unable to initalize active Parents list. Error: %d.", status);
        failAt(log, __LINE__, status, nullptr);
        break;
      }
    }
    status = osCltCatMap_InitCatMap(log, &session->pCatMapContext);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to initalize catmap context. Error: %d.", status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }

    handle->SessionID = sessionNumber;
    // The descriptors are stored in the handle itself; DataCall::begin prints the first of them in
    // its entry banner.
    status = osCltTeamData_GetTransportFDs(session->pTeamingDataContext, handle->TransportSocketFD);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Unable to Get Transport FDs. Error: %d.", status);
      failAt(log, __LINE__, status, nullptr);
      break;
    }
    session->CurrentState = OSCLTDATA_STATE_IDLE;
    // checkHandle accepts a handle by this type, so it is set late, when the context and the
    // sub-contexts behind it exist.
    handle->SessionType = OSCLT_SESSION_TYPE_DATA;
    session->DefaultImplicitFlushFrequency = defaultImplicitFlushFrequency;
    // Zero asks for the server's default. If the server gives 100, a caller's 0 becomes 100 while
    // a caller's 50 stays 50; DefaultImplicitFlushFrequency holds 100 in both cases.
    if (session->SessionOptions.ImplicitFlushFrequency == 0) {
      session->SessionOptions.ImplicitFlushFrequency = defaultImplicitFlushFrequency;
      OSCLT_LOG_INFO(log, "ImplicitFlushFrequency 0 set to server default: %lu", defaultImplicitFlushFrequency);
    }
    // The WIP context exists by now, as a failed initialisation would have left the block. The
    // object's present size is its starting value.
    session->pWIPContext->ObjectSize = pObject->DataSize;
    session->StorageMode = pObject->StorageMode;

    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
      const uint32_t L = OSCLT_LOG_LEVEL_INFO;
      // Both texts take the same arguments in the same order, so a change to one format has to be
      // made in the other and in the list below.
      OSCLT_LOG_INFO(log,
                     teamed ? "Open teamed data session (ID : %u) success. Object : %.*s (Objectstore : %.*s, Server : "
                              "%.*s (port : %u))."
                            : "Open data session (ID : %u) success. Object : %.*s (Objectstore : %.*s, Server : %.*s "
                              "(port : %u)).",
                     sessionNumber, static_cast<int>(sizeof pObjectKey->String), pObjectKey->String,
                     static_cast<int>(sizeof pObjectStoreKey->String), pObjectStoreKey->String,
                     static_cast<int>(sizeof pServerAddress->Address.String), pServerAddress->Address.String,
                     unsigned{pServerAddress->PortNumber});
      if (!teamed) rDbgPrv_LogServerPropertiesType(log, __FILE__, kOpenFunction, __LINE__, L, pServerProperties);
      rDbgPrv_LogObjectStoreType(log, __FILE__, kOpenFunction, __LINE__, L, pObjectStore);
      rDbgPrv_LogObjectType(log, __FILE__, kOpenFunction, __LINE__, L, pObject);
      // A teamed open logs the job's UUID and member mask. Its job id is a local of the calling
      // function that gets dropped, so the number is logged for a plain open alone.
      if (teamed) {
        rDbgPrv_LogTeamMemberConnectionStatusType(log, __FILE__, kOpenFunction, __LINE__, L,
                                                  pTeamMemberConnectionStatus);
        const auto uuid = rdbgprv::uuidText(pObjectDataJobTeaming->TeamedDataJobUUID);
        OSCLT_LOG_INFO(log, "TeamedDataJobUUID = %s", uuid.text);
        OSCLT_LOG_INFO(log, "JobTeamMemberBitMask = %016lx", pObjectDataJobTeaming->JobTeamMemberBitMask);
      } else {
        OSCLT_LOG_INFO(log, "ObjectDataJobId: %lu.", *pObjectDataJobId);
      }
    }
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %lu. WIP ObjectSize : %lu.",
              session->pWIPContext->ObjectOffset, session->pWIPContext->ObjectSize);
    osCltTim_StopTimer(&openTimer);
    // Reached on success alone. After a failure the metrics are freed with the session, so there
    // is nowhere to record the time.
    session->DataAPICallMetrics.ElapsedMicroseconds[kDataSlotOpen] += osCltTim_GetElapsedTimeInMicroseconds(&openTimer);
  } while (false);

  // Written before the unwinding, because log points into the session that is about to be freed.
  // If the open failed before the log was ready, there is no exit line.
  if (log != nullptr) {
    OSCLT_LOG_INFO(log, "--------------- Exiting %s, Return Status : %d (%s) ---------------", kOpenFunction, status,
                   osClt_ErrorNumToString(status));
  }

  // Undoes whatever was set up, judged by the pointers that are not null. Errors met on the way
  // are logged but do not replace status, so the caller sees why the open failed and not what went
  // wrong in cleaning up.
  if (status != OSCLT_ERR_SUCCESS) {
    if (session != nullptr) {
      // Closed first, because the teaming layer was given the stats context and the handle's error
      // array, and both must outlive it.
      if (session->pTeamingDataContext != nullptr) {
        const ErrorNum undo = osCltTeamData_CloseDataSession(&session->pTeamingDataContext);
        if (undo != OSCLT_ERR_SUCCESS && pServerAddress != nullptr) {
          OSCLT_LOG_ERROR(log, "Error closing data session to server : %.*s (port : %u)). Error: %d.",
                          static_cast<int>(sizeof pServerAddress->Address.String), pServerAddress->Address.String,
                          unsigned{pServerAddress->PortNumber}, undo);
        }
      }
      if (session->pClientStatsContext != nullptr) {
        const ErrorNum undo = osCltStats_FreeStats(&session->pClientStatsContext);
        if (undo != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Unable to destory stats: %d", undo);
      }
      if (session->pScratchPadContext != nullptr) {
        const ErrorNum undo = osCltSP_FreeScratchPadContext(&session->pScratchPadContext);
        if (undo != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Unable to destory scratchPad context: %d", undo);
      }
      if (session->pWIPContext != nullptr) {
        const ErrorNum undo = osCltWIP_FreeWIPContext(&session->pWIPContext);
        if (undo != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Unable to destory WIP context: %d", undo);
      }
      if (session->ActiveParents != nullptr) {
        const ErrorNum undo = osCltDataPrv_FreeActiveParentsList(session, session->ActiveParentsEntryCount);
        if (undo != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Unable to destory active parents list: %d", undo);
      }
      if (session->pCatMapContext != nullptr) {
        const ErrorNum undo = osCltCatMap_FreeCatMap(&session->pCatMapContext);
        if (undo != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Unable to destory catMap: %d", undo);
      }
      // Destroyed after the sub-contexts and before the log context is cleaned, so that a failure
      // can still be logged.
      if (mutexReady) {
        const ErrorNum undo = osCltThr_DestroyMutex(log, &session->SessionMutex);
        if (undo != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Unable to destroy mutex: %d", undo);
      }
      // Last use of the session's log. From here on log must not be used on this path, as the next
      // call frees the memory it points into.
      osCltTbl_CleanTubeLogContext(&session->LogContext);
      osCltDataPrv_ReleaseContext(session);
    }
    // Accepts null, which covers a failed allocation of the handle itself. The caller's variable
    // is cleared next, as it may still hold this address.
    std::free(handle);
    if (pDataSessionHandle != nullptr) *pDataSessionHandle = nullptr;
  }

  // Comes after the unwinding, so signals stay masked during the cleanup too.
  if (masking) {
    const ErrorNum unmask = osCltUtils_UnmaskSignals(nullptr, &previous);
    if (unmask != OSCLT_ERR_SUCCESS) {
      // After a failure the session's log is gone with the session, so the message goes to the
      // process log. An earlier error is kept in preference to this one.
      OSCLT_LOG_ERROR(status == OSCLT_ERR_SUCCESS ? log : nullptr, "Unable to unmask signals.");
      if (status == OSCLT_ERR_SUCCESS) status = unmask;
    }
  }
  return status;
}

// The command session of the teaming layer: open and close, the accessors and
// the member transports' lifecycle.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdSteps.h"

using namespace teamcmd;

namespace {

// Argument record of a member thread that closes that member's transport.
struct CloseMemberArguments {
  // Shared by the closing threads; each one works on the transport slot named by its own
  // memberIndex.
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  // Written by the thread and read through the pointer array that CloseTransports passes to the
  // spawner.
  int32_t status;
};

// Thread entry that closes one member's transport. A null argument marks a slot with nothing to
// close and ends at once. The outcome travels in the record, as the return value is null in each
// case.
void* closeCmdSessionThread(void* argument) {
  auto* record = static_cast<CloseMemberArguments*>(argument);
  if (!record) return nullptr;
  ClientTeamingCmdContextType* context = record->context;
  // The transport frees itself and clears the slot whatever its logout did.
  record->status = osCltTrnCmd_CloseCommandSession(&context->Transports[record->memberIndex]);
  if (record->status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, record->status, "Failed to close command session for team member %d, error %d.",
                   static_cast<int>(record->memberIndex), record->status);
  }
  return nullptr;
}

// Builds the caller's view of the members from the context and the statuses saved while opening.
// It reads the live transport slots, so it has to run before a failed open closes them.
void fillConnectionStatus(const ClientTeamingCmdContextType* context, const int32_t* memberOpenStatuses,
                          bool utcConsistent, TeamMemberConnectionStatusType* status) {
  status->TeamMemberBitMask = context->CreationTeamMemberBitMask;
  status->TeamMemberConnectionBitMask = osCltTeamCmdPrv_MakeBitMaskOfTeamMembers(context);
  // For example, a creation mask of 0x7 with transports only in slots 0 and 2 gives a connection
  // mask of 0x5 and sets the inconsistency flag.
  status->BitMaskInconsistency = status->TeamMemberBitMask != status->TeamMemberConnectionBitMask;
  status->TeamMemberUTCInconsistency = !utcConsistent;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // The current error wins if there is one; otherwise the status saved during opening is used. A
    // member with 0 now and -1809 saved is reported as -1809.
    const int32_t latest = context->TransportErrors ? context->TransportErrors[i] : 0;
    status->TransportErrors[i] = latest != 0 ? latest : memberOpenStatuses[i];
  }
}

// Steps of a teamed open after the initial transport: bootstrap mode with
// the initial member only, or every member of the store opened and joined
// to it. memberOpenStatuses keeps what the member opening left in
// TransportErrors, with -1809 for members whose store is unusable.
ErrorNum openTeamed(ClientTeamingCmdContextType* context, const CredentialsInternalType* pClientCredentialsInternal,
                    const KeyType* pObjectStoreKey, int32_t* memberOpenStatuses, bool& utcConsistent) {
  LogContextType* log = &context->LogContext;
  const SessionOptionsType* options = context->pSessionOptions;
  ServerCapabilitiesType capabilities{};
  // Slot 0 is where the open has just placed the initial transport; the other members have not
  // been opened yet.
  ErrorNum status = osCltTrnCmd_GetCachedServerCapabilities(context->Transports[0], &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!capabilities.SupportTeaming) return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  const bool blankMembers = osCltRelOps_IsBlankTeamMembers(&options->TeamMembers);
  const bool blankKey = pObjectStoreKey->StringSize == 0;
  // An empty store key selects bootstrap mode. There is then no store policy to take members or
  // degraded operation from, so a session option that sets either is refused.
  if (blankKey) {
    if (!blankMembers) {
      OSCLT_LOG_ERROR(log, "TeamMembers option can't be set in bootstrap mode.");
      return OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE;
    }
    if (options->AllowDegradedOperation) {
      OSCLT_LOG_ERROR(log, "AllowDegradedOperation option can't be set in bootstrap mode.");
      return OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE;
    }
    // Bootstrap ends here with the one initial transport, and CreationTeamMemberBitMask keeps the
    // value 1 it was given at the start of the open.
    return OSCLT_ERR_SUCCESS;
  }
  const CredentialsType* credentials = &pClientCredentialsInternal->ClientCredentials;
  // The nothrow form turns an allocation failure into an error code and not an exception. The
  // smart pointers release both records on every return below.
  std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<TeamMembersType> members(new (std::nothrow) TeamMembersType());
  if (!store || !members) return OSCLT_CLTERR_MALLOC_FAILURE;
  // The store is read before the other members are opened, because its teaming policy is one of
  // the sources for the member list built next.
  status = osCltTeamCmdPrv_GetInitialObjectStore(context, credentials, pObjectStoreKey, false, store.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Derives the session's members from the store's policy, the session option and the address of
  // the server already connected. Everything after this works from the resulting list.
  status = osCltTeamPrv_SessionTeamMembers(log, &store->TeamingPolicy.TeamMembers, &options->TeamMembers,
                                           &context->ServerAddress.Address, members.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  // After this call the initial transport need not be in slot 0 any more, so the steps below go
  // through the context's masks and not a fixed slot.
  status = osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(context, pClientCredentialsInternal, members.get(),
                                                              options->AllowDegradedOperation);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Saved now so that the result of opening each member survives later steps that may change
  // TransportErrors. fillConnectionStatus falls back on this copy.
  std::memcpy(memberOpenStatuses, context->TransportErrors, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
  status = osCltTeamCmdPrv_TeamedModeSession(context, credentials, pObjectStoreKey,
                                             &store->ObjectStoreTeaming.TeamedObjectStoreUUID, members.get(), false,
                                             memberOpenStatuses);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The merged properties are needed only for the degraded-operation capability; the same call
  // also reports whether the members' clocks agree.
  std::unique_ptr<ServerPropertiesType> merged(new (std::nothrow) ServerPropertiesType());
  if (!merged) return OSCLT_CLTERR_MALLOC_FAILURE;
  status = osCltTeamCmdPrv_GetMergedServerProperties(context, credentials, context->OnlineTeamMemberBitMask, true,
                                                     &utcConsistent, merged.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  const bool serverDegraded = merged->ServerCapabilities.SupportTeamingDegradedOperation;
  const bool storeDegraded = store->TeamingPolicy.TeamCapabilities.AllowDegradedOperation;
  // The option needs support from both servers and store, and this is tested even when every
  // member is online. With the option set, servers capable and the store not, the open fails here.
  if (options->AllowDegradedOperation && (!serverDegraded || !storeDegraded)) {
    OSCLT_LOG_ERROR(log, "AllowDegradedOperation option set. Server capabilities : %s or Store capabilities : %s not set.",
                    yesNo(serverDegraded), yesNo(storeDegraded));
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  // With the option set, the test above has already ensured the other two, so this is false only
  // when degraded operation was not requested.
  const bool degradedSupported = options->AllowDegradedOperation && serverDegraded && storeDegraded;
  // A difference means that a member meant to take part is not online. Masks of 0x7 and 0x5 show
  // member 1 missing: the open goes on in degraded mode if that was requested, and otherwise ends
  // with OSCLT_ERR_SERVER_OFFLINE.
  if (context->CreationTeamMemberBitMask != context->OnlineTeamMemberBitMask) {
    // The key is printed with an explicit length, capped at OSCLT_STRING_CAPACITY, so it needs no
    // terminating zero and an oversized count cannot run past the buffer.
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
                 "Some team members are offline for store : %.*s. supportDegradedOperation : %u.",
                 static_cast<int>(std::min<uint32_t>(pObjectStoreKey->StringSize, OSCLT_STRING_CAPACITY)),
                 pObjectStoreKey->String, static_cast<unsigned>(degradedSupported));
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
                 "CreationTeamMemberBitMask : %lx OnlineTeamMemberBitMask : %lx.", context->CreationTeamMemberBitMask,
                 context->OnlineTeamMemberBitMask);
    context->DegradedMode = true;
    if (!degradedSupported) return OSCLT_ERR_SERVER_OFFLINE;
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Derives the mask from the slots that hold a transport, so it reflects the present state and not
// the intended membership. Slots 0 and 2 in use give 0x5.
TeamMemberBitMask osCltTeamCmdPrv_MakeBitMaskOfTeamMembers(const ClientTeamingCmdContextType* context) {
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // The shifted one has the mask's own type; a plain int would be too narrow for the higher
    // member numbers.
    if (context->Transports[i]) members |= TeamMemberBitMask{1} << i;
  }
  return members;
}

// Combines the caller's credentials with the password hash setting held by that member's
// transport, as it can differ between members. Without a transport in the slot the setting keeps
// its zero value. memberIndex must be below OSCLT_MAXIMUM_TEAM_MEMBERS.
CredentialsSecureModeType osCltTeamCmdPrv_MemberCredentials(const ClientTeamingCmdContextType* context,
                                                            uint8_t memberIndex,
                                                            const CredentialsType* pClientCredentials) {
  CredentialsSecureModeType credentials{};
  credentials.ClientCredentials = *pClientCredentials;
  if (const ClientTransportCmdContextType* transport = context->Transports[memberIndex]) {
    credentials.PasswordSecureModeHashed = transport->CredentialsSecureMode.PasswordSecureModeHashed;
  }
  return credentials;
}

// Closes the selected members through one thread function and then recomputes the online mask. The
// records live on this stack frame, so the threads must have finished before the function returns.
ErrorNum osCltTeamCmdPrv_CloseTransports(LogContextType* log, ClientTeamingCmdContextType* context,
                                         TeamMemberBitMask members) {
  CloseMemberArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  void* arguments[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t* statuses[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t scratch[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Members not selected, or without a transport, keep null entries in arguments and statuses,
    // which closeCmdSessionThread treats as nothing to do.
    if (!(members & (TeamMemberBitMask{1} << i)) || !context->Transports[i]) continue;
    records[i] = {context, static_cast<uint8_t>(i), 0};
    arguments[i] = &records[i];
    statuses[i] = &records[i].status;
  }
  // The context may have no error array; the local one then gives the spawner somewhere to write,
  // and its contents are dropped.
  int32_t* transportErrors = context->TransportErrors ? context->TransportErrors : scratch;
  ErrorNum status = osCltThr_SpawnerJoiner(log, closeCmdSessionThread, OSCLT_MAXIMUM_TEAM_MEMBERS, 0, arguments,
                                           statuses, transportErrors);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "SpawnerJoiner failed for Close Cmd Session, error %d.", status);
  }
  // Done after a failure as well, since some members may have closed. Closing clears a slot, so
  // the mask then names only the transports that remain.
  context->OnlineTeamMemberBitMask = osCltTeamCmdPrv_MakeBitMaskOfTeamMembers(context);
  return status;
}

// An all-ones mask selects every member, and empty slots are skipped, so this also suits an open
// that stopped after only some transports were made.
ErrorNum osCltTeamCmdPrv_CloseAllTransports(ClientTeamingCmdContextType* context) {
  ErrorNum status = osCltTeamCmdPrv_CloseTransports(&context->LogContext, context, ~TeamMemberBitMask{0});
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, status, "osCltTeamCmdPrv_CloseTransports failed, error %d.", status);
  }
  return status;
}

// Gate for operations that need a store: refuses a bootstrap session, and then refuses a key other
// than the one the session was opened with. An empty key in the context is what marks bootstrap
// here; TeamingMode is not consulted, so the check is meant for teamed sessions.
ErrorNum osCltTeamCmdPrv_TeamedNormalModeCheck(LogContextType* log, const ClientTeamingCmdContextType* context,
                                               const KeyType* pObjectStoreKey) {
  if (context->ObjectStoreKey.StringSize == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE,
                   "%s invoked whilst in teaming bootstrap mode.", __func__);
    return OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE;
  }
  if (!osCltRelOps_IsEqualKey(pObjectStoreKey, &context->ObjectStoreKey)) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_OBJECTSTORE_KEY,
                   "Attempt to use object store key %.*s when %.*s was originally opened.",
                   static_cast<int>(std::min<uint32_t>(pObjectStoreKey->StringSize, OSCLT_STRING_CAPACITY)),
                   pObjectStoreKey->String,
                   static_cast<int>(std::min<uint32_t>(context->ObjectStoreKey.StringSize, OSCLT_STRING_CAPACITY)),
                   context->ObjectStoreKey.String);
    return OSCLT_ERR_INVALID_OBJECTSTORE_KEY;
  }
  return OSCLT_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------

ErrorNum osCltTeamCmd_OpenCommandSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                         const CredentialsInternalType* pClientCredentialsInternal,
                                         const KeyType* pObjectStoreKey, bool teamingMode,
                                         const SessionOptionsType* pSessionOptions, int32_t* TransportErrors,
                                         TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                         ClientTeamingCmdContextType** ppTeamingCmdContext) {
  // Without a log context nothing can be logged, so the only action is to clear the output
  // pointer, if there is one, and return the error.
  if (!pLogContext) {
    if (ppTeamingCmdContext) *ppTeamingCmdContext = nullptr;
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (anyNull(pServerAddress, pClientCredentialsInternal, pObjectStoreKey, pSessionOptions, TransportErrors,
              pTeamMemberConnectionStatus, ppTeamingCmdContext)) {
    if (ppTeamingCmdContext) *ppTeamingCmdContext = nullptr;
    OSCLT_LOG_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *ppTeamingCmdContext = nullptr;
  // Zeroed memory leaves the transport slots null and the masks empty, so the cleanup at the end
  // can run on a context that is only partly set up. It pairs with std::free, not delete.
  auto* context = static_cast<ClientTeamingCmdContextType*>(std::calloc(1, sizeof(ClientTeamingCmdContextType)));
  if (!context) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for cmd teaming context.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // Cleared for both modes, because a non-teamed open does not fill it in later.
  std::memset(pTeamMemberConnectionStatus, 0, sizeof *pTeamMemberConnectionStatus);
  // Kept so that the last messages can still be written after the context's own log copy has been
  // cleaned.
  context->pParentLogContext = pLogContext;
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
    std::free(context);
    OSCLT_LOG_LEAVING(pLogContext, OSCLT_LOG_LEVEL_DEBUG);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &context->LogContext;
  osCltTbl_SetTubeLogSessionInfo(log, OSCLT_LOG_MODULE_TMC, "TMC");
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  // Tests the level once, so the argument dumps are skipped as a group when debug logging is off.
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pServerAddress:");
    rDbgPrv_LogAddressPortType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pServerAddress);
    OSCLT_LOG_DEBUG(log, "pClientCredentialsInternal:");
    rDbgPrv_LogCredentialsInternalType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                       pClientCredentialsInternal);
    OSCLT_LOG_DEBUG(log, "pSessionOptions:");
    rDbgPrv_LogSessionOptionsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pSessionOptions);
  }
  context->TeamingMode = teamingMode;
  context->FibreConnection = osCltRelOps_IsFibreInterface(pServerAddress->Address.String);
  // The key is copied into the context. An empty one in teaming mode marks the session as
  // bootstrap for its whole life.
  context->ObjectStoreKey = *pObjectStoreKey;
  // The options and the error array below are held by pointer, not copied. Both belong to the
  // caller and have to stay valid for as long as the session is used.
  context->pSessionOptions = pSessionOptions;
  context->TransportErrors = TransportErrors;
  context->FailedBootstrap = false;
  // The caller's array must have OSCLT_MAXIMUM_TEAM_MEMBERS entries, whatever number of members
  // the store really has.
  std::memset(TransportErrors, 0, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
  context->InitialTeamMemberIndex = 0;
  // Bit 0 alone stands for the initial transport in slot 0. Non-teamed and bootstrap sessions keep
  // this value.
  context->CreationTeamMemberBitMask = 1;
  int32_t memberOpenStatuses[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};

  // Starts as true, so an open that fails before the members are compared does not report a clock
  // inconsistency.
  bool utcConsistent = true;
  // Both modes begin with one transport in slot 0. The call also fills the context's
  // ServerAddress, which openTeamed uses when it works out the members.
  ErrorNum status = osCltTrnCmd_OpenCommandSession(log, pServerAddress, pClientCredentialsInternal, pSessionOptions,
                                                   &context->Transports[0], &context->ServerAddress);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "Failed to open initial cmd transport, error %d.", status);
    if (teamingMode) TransportErrors[0] = status;
  } else if (teamingMode) {
    status = openTeamed(context, pClientCredentialsInternal, pObjectStoreKey, memberOpenStatuses, utcConsistent);
  }

  // Runs on success and on failure alike, and before the cleanup below, so the caller can see
  // which members were connected when the open stopped. After the cleanup the connection mask
  // would no longer show that.
  if (teamingMode) {
    fillConnectionStatus(context, memberOpenStatuses, utcConsistent, pTeamMemberConnectionStatus);
    rDbgPrv_LogTeamMemberConnectionStatusType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                              pTeamMemberConnectionStatus);
  }
  // Ownership passes to the caller only here; on each failure the output pointer stays null.
  if (status == OSCLT_ERR_SUCCESS) {
    rDbgPrv_LogClientTeamingCmdContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
    *ppTeamingCmdContext = context;
    OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
    return OSCLT_ERR_SUCCESS;
  }
  OSCLT_LOG_GOTO(log, status);
  // Transports opened so far are closed before the context that holds them is freed. If closing
  // fails, its status replaces the one that ended the open, which has already been logged.
  const ErrorNum closed = osCltTeamCmdPrv_CloseAllTransports(context);
  if (closed != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "osCltTeamCmdPrv_CloseAllTransports returned error %d.", closed);
    status = closed;
  }
  // The log context is embedded in the session context, so it is cleaned before the memory is
  // released, and the final message goes to the parent log.
  osCltTbl_CleanTubeLogContext(log);
  std::free(context);
  OSCLT_LOG_LEAVING(pLogContext, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

// Ends the session and releases the context. The caller's pointer is cleared before the closing
// starts and the memory is freed even if a transport reports an error, so a failed close cannot be
// repeated; the status is for information.
ErrorNum osCltTeamCmd_CloseCommandSession(ClientTeamingCmdContextType** ppTeamingCmdContext) {
  if (!ppTeamingCmdContext) return OSCLT_ERR_INTERNAL_ERROR;
  ClientTeamingCmdContextType* context = *ppTeamingCmdContext;
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  *ppTeamingCmdContext = nullptr;
  LogContextType* log = &context->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_LogClientTeamingCmdContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  // Clears results of earlier operations, so that what the error array holds afterwards comes from
  // this close.
  zeroTransportErrors(context);
  ErrorNum status = osCltTeamCmdPrv_CloseAllTransports(context);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "osCltTeamCmdPrv_CloseAllTransports returned error %d.", status);
  }
  // Read out before the context is freed, because the leaving message is still to be written to
  // the parent log.
  LogContextType* parent = context->pParentLogContext;
  osCltTbl_CleanTubeLogContext(log);
  OSCLT_LOG_LEAVING(parent, OSCLT_LOG_LEVEL_DEBUG);
  std::free(context);
  return status;
}

// Fills one entry per possible member, so fds needs OSCLT_MAXIMUM_TEAM_MEMBERS places. Slots
// without a transport get -1: with members 0 and 2 connected, entries 1 and 3 are -1. If a
// transport fails, the entries after it are not written.
ErrorNum osCltTeamCmd_GetTransportFDs(ClientTeamingCmdContextType* context, int32_t* fds) {
  // Tested before the Operation is built, because that takes the context. The other arguments are
  // tested after it, so their errors can be returned through it.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  if (!fds) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
  zeroTransportErrors(context);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) {
      fds[i] = -1;
      continue;
    }
    const ErrorNum status = osCltTrnCmd_GetFD(context->Transports[i], &fds[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to get FD from transport %d, error %d.", static_cast<int>(i), status);
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Returns the lowest version among the connected members, the one that limits the team as a whole:
// versions 5 and 4 give 4. A non-teamed session has one transport and gets that transport's
// version.
ErrorNum osCltTeamCmd_GetProtocolVersion(ClientTeamingCmdContextType* context, uint32_t* pProtocolVersion) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  if (!pProtocolVersion) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
  zeroTransportErrors(context);
  if (context->TeamingMode && context->ObjectStoreKey.StringSize == 0) {
    return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE,
                   "%s invoked whilst in teaming bootstrap mode.", op.name());
  }
  // Tells a real result from the starting value of lowest; without it, a session with no
  // transports would report UINT32_MAX as its version.
  bool found = false;
  uint32_t lowest = UINT32_MAX;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) continue;
    int32_t version = 0;
    const ErrorNum status = osCltTrnCmd_GetProtocolVersion(context->Transports[i], &version);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to get ProtocolVersion from transport %d, error %d.", static_cast<int>(i),
                     status);
    }
    found = true;
    lowest = std::min(lowest, static_cast<uint32_t>(version));
  }
  if (!found) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
  *pProtocolVersion = lowest;
  return OSCLT_ERR_SUCCESS;
}

// A teamed session with a store gets capabilities worked out across its members. Non-teamed and
// bootstrap sessions ask the initial transport alone, so this call, unlike the version query, is
// allowed in bootstrap mode.
ErrorNum osCltTeamCmd_GetCachedServerCapabilities(ClientTeamingCmdContextType* context,
                                                  ServerCapabilitiesType* pServerCapabilities) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  if (!pServerCapabilities) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
  zeroTransportErrors(context);
  if (context->TeamingMode && context->ObjectStoreKey.StringSize != 0) {
    const ErrorNum status = osCltTeamCmdPrv_GetTeamedCachedServerCapabilities(context, pServerCapabilities);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamCmdPrv_GetTeamedCachedServerCapabilities returned error %d.", status);
    }
    return OSCLT_ERR_SUCCESS;
  }
  const ErrorNum status = osCltTrnCmd_GetCachedServerCapabilities(initialTransport(context), pServerCapabilities);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "Failed to Get Cached Server Capabilities from transport #0, error %d.", status);
  }
  return OSCLT_ERR_SUCCESS;
}

// Passes one transport's figures straight through in non-teamed mode. In teamed mode it collects
// them per member and merges them; bootstrap mode is refused.
ErrorNum osCltTeamCmd_GetTransportStatistics(ClientTeamingCmdContextType* context,
                                             TransportStatisticsType* pTransportStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  if (!pTransportStatistics) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
  zeroTransportErrors(context);
  auto work = workArea<TransportStatisticsType>();
  if (!work) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  if (!context->TeamingMode) {
    const ErrorNum status = osCltTrnCmd_GetTransportStatistics(initialTransport(context), pTransportStatistics);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to Get Transport Statistics from transport #0, error %d.", status);
    }
    return OSCLT_ERR_SUCCESS;
  }
  if (context->ObjectStoreKey.StringSize == 0) {
    return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE,
                   "%s invoked whilst in teaming bootstrap mode.", op.name());
  }
  // Records which entries of the work area hold data, so the merge can tell connected members from
  // empty slots.
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) continue;
    // One failing member ends the whole call. The caller's record is not touched until all members
    // have answered, so it keeps its old contents in that case.
    const ErrorNum status = osCltTrnCmd_GetTransportStatistics(context->Transports[i], &work[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to Get Transport Statistics for team member %u, error %d.", i, status);
    }
    members |= TeamMemberBitMask{1} << i;
  }
  // Fields a merge leaves alone must not keep what the caller had there.
  std::memset(static_cast<void*>(pTransportStatistics), 0, sizeof *pTransportStatistics);
  // The initial member's index is passed along with the mask and the per-member figures, so the
  // merge knows which entry belongs to that member.
  const ErrorNum status = osCltTeamPrv_MergeTransportStatistics(op.log(), context->InitialTeamMemberIndex, members,
                                                                work.get(), pTransportStatistics);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "MergeTransportStatistics failed, error %d.", status);
  return OSCLT_ERR_SUCCESS;
}

// Teamed sessions query the online members and merge their answers; non-teamed sessions ask the
// initial transport. Bootstrap mode is refused.
ErrorNum osCltTeamCmd_GetServerProperties(ClientTeamingCmdContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          const StringType* pClientSoftwareVersion,
                                          ServerPropertiesType* pServerProperties) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  if (anyNull(pClientCredentials, pClientSoftwareVersion, pServerProperties)) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
  zeroTransportErrors(context);
  // Cleared before the mode is chosen, so a refusal in bootstrap mode or a failed allocation
  // leaves zeros and not the caller's old data.
  std::memset(pServerProperties, 0, sizeof *pServerProperties);
  if (context->TeamingMode) {
    if (context->ObjectStoreKey.StringSize == 0) {
      return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE,
                     "%s invoked whilst in teaming bootstrap mode.", op.name());
    }
    // Scratch space for the individual members' answers, kept apart from the merged result that
    // goes to the caller.
    auto work = workArea<ServerPropertiesType>();
    if (!work) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
    const ErrorNum status =
        osCltTeamCmdPrv_GetTeamedServerProperties(context, pClientCredentials, pClientSoftwareVersion,
                                                  context->OnlineTeamMemberBitMask, work.get(), pServerProperties);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamCmdPrv_GetTeamedServerProperties failed, error %d.", status);
    }
    op.dump("pServerProperties:", rDbgPrv_LogServerPropertiesType, pServerProperties);
    return OSCLT_ERR_SUCCESS;
  }
  // The transport call takes the secure-mode form of the credentials, so the caller's plain record
  // is first combined with the password setting of the initial member.
  const CredentialsSecureModeType credentials =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  const ErrorNum status = osCltTrnCmd_GetServerProperties(initialTransport(context), &credentials,
                                                          pClientSoftwareVersion, 0, pServerProperties);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to get server properties.");
  op.dump("pServerProperties:", rDbgPrv_LogServerPropertiesType, pServerProperties);
  return OSCLT_ERR_SUCCESS;
}

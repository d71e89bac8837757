// The command session's members: opening them from a member table, turning
// every open member into a session of the teamed store, and what the
// members answer together (merged capabilities and properties, with the
// serial-number and clock checks), a new teaming UUID and the initial
// member's record of the store.
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientProperties.h"
#include "mod_lib/TeamMembers.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdSteps.h"

using namespace teamcmd;

namespace {

// A store in this state fails the whole teamed session, even when degraded operation is allowed.
constexpr uint32_t kConfigStateUnconfigured = 0;
// The one state in which a store can count as operational, and then only if it also reports itself
// online. A value other than this and the unconfigured one is handled as an offline store.
constexpr uint32_t kConfigStateConfigured = 3;

// Input and result of one open thread. The address is held by value, so each thread works from its
// own copy, and status carries the outcome back because the thread function itself returns null.
struct OpenMemberArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsInternalType* credentials;
  AddressPortType address;
  int32_t status;
};

// Input and result of one teamed mode thread. The key, UUID and credentials are shared between the
// records and only read through const pointers, while store points at a slot belonging to this
// member alone.
struct TeamedModeArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const TeamingUUIDType* storeUUID;
  ObjectStoreType* store;
  int32_t status;
};

// Input and result of one properties thread. Here members is the whole requested mask, not just
// this member's bit, because it is passed along with the request to each member.
struct PropertiesArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const StringType* softwareVersion;
  TeamMemberBitMask members;
  ServerPropertiesType* properties;
  int32_t status;
};

// Writes the new transport straight into the context's slot for this member. Threads running side
// by side touch different array elements, so the slots need no lock as long as no two records
// carry the same memberIndex.
void* osCltTeamCmdPrv_OpenCommandSessionThread(void* argument) {
  auto* record = static_cast<OpenMemberArguments*>(argument);
  if (!record) return nullptr;
  ClientTeamingCmdContextType* context = record->context;
  // The transport call reports the address it connected to, but nothing here uses it. The record
  // keeps the address that was asked for.
  AddressPortType connected{};
  record->status = osCltTrnCmd_OpenCommandSession(&context->LogContext, &record->address, record->credentials,
                                                  context->pSessionOptions, &context->Transports[record->memberIndex],
                                                  &connected);
  // The failure is logged here, where the member index is known, and stays in the record for the
  // spawning side to collect.
  if (record->status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, record->status, "Failed to open transport for team member %d, error %d.",
                   static_cast<int>(record->memberIndex), record->status);
  }
  return nullptr;
}

void* osCltTeamCmdPrv_TeamedModeSessionThread(void* argument) {
  // The lambda holds just the call that is specific to this step. The transport and the secure
  // mode credentials are handed to it as arguments, and the same helper serves the properties
  // thread below.
  memberThread<TeamedModeArguments>(
      argument, __func__, "Failed to make transport for team member %d a teamed mode session, error %d.",
      [](TeamedModeArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        return osCltTrnCmd_TeamedModeSession(transport, credentials, r.storeKey, r.memberIndex, r.storeUUID, r.store);
      });
  return nullptr;
}

void* osCltTeamCmdPrv_GetServerPropertiesThread(void* argument) {
  memberThread<PropertiesArguments>(
      argument, __func__, "Failed to Get Server Properties for team member %d, error %d.",
      [](PropertiesArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        // The reply goes to this member's own slot in the work array, so members can answer in any
        // order.
        return osCltTrnCmd_GetServerProperties(transport, credentials, r.softwareVersion, r.members, r.properties);
      });
  return nullptr;
}

// Gives the precision for a "%.*s" log argument. Capping the stored size at the string capacity
// keeps a record with an oversized StringSize from making the log read past that capacity.
int addressLength(const TeamMemberServerAddressType& address) {
  return static_cast<int>(std::min<uint32_t>(address.StringSize, OSCLT_STRING_CAPACITY));
}

}  // namespace

// Opens a transport to each member in membersToOpen, in parallel, then records which members are
// open. The slots of those members must be empty on entry. All records are prepared and checked
// before the first thread starts, so a slot that is already in use ends the call with no new
// session opened.
ErrorNum osCltTeamCmdPrv_OpenCommandSessionToTeamMembers(ClientTeamingCmdContextType* context,
                                                         const CredentialsInternalType* pClientCredentialsInternal,
                                                         const TeamMembersType* pTeamMembers,
                                                         TeamMemberBitMask membersToOpen, bool allowDegradedOperation) {
  LogContextType* log = &context->LogContext;
  // Zeroed, so members outside the mask keep a null context and a zero status, and the address
  // bytes beyond a copied name stay zero.
  OpenMemberArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(membersToOpen & memberBit(i))) continue;
    const TeamMemberType& member = pTeamMembers->TeamMember[i];
    // Opening over a filled slot would overwrite the pointer to a live transport, so this is an
    // internal error rather than something to skip.
    if (context->Transports[i]) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
                   "Unexpected error : non null transport. teamMembersBitMask : %lx, teamMemberIndex : %u.",
                   membersToOpen, i);
      rDbgPrv_LogTeamMemberType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &member, i);
      OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    OpenMemberArguments& record = records[i];
    record.context = context;
    record.memberIndex = static_cast<uint8_t>(i);
    record.credentials = pClientCredentialsInternal;
    // Stopping one short of the capacity leaves a zero byte after the copied address, supplied by
    // the zeroed record. A table entry whose size is at or above the capacity is cut to capacity
    // minus one.
    const uint32_t length = std::min<uint32_t>(member.ServerAddress.StringSize, OSCLT_STRING_CAPACITY - 1);
    std::memcpy(record.address.Address.String, member.ServerAddress.String, length);
    record.address.Address.StringSize = length;
    record.address.PortNumber = member.ServerAddress.ServerCommandPort;
  }
  ErrorNum status = fanOut(context, osCltTeamCmdPrv_OpenCommandSessionThread, records, membersToOpen);
  // Only the offline result is forgiven. Another error from the fan-out still fails the call in
  // degraded mode.
  if (status == OSCLT_ERR_SERVER_OFFLINE && allowDegradedOperation) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, "Some of the team members are offline");
    // This goes through the whole table, not just membersToOpen. A configured member without a
    // transport is reported as offline, while the initial member, already connected, is passed
    // over because its slot is filled.
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      const TeamMemberType& member = pTeamMembers->TeamMember[i];
      if (!member.Configured || context->Transports[i]) continue;
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, "Member %u : %.*s is offline.", i,
                   addressLength(member.ServerAddress), member.ServerAddress.String);
    }
    status = OSCLT_ERR_SUCCESS;
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // Taken from the context after the fan-out rather than from membersToOpen, so that it covers the
  // initial transport opened earlier and reflects what is really open. The teamed mode step relies
  // on this mask, so opening has to come first.
  context->OnlineTeamMemberBitMask = osCltTeamCmdPrv_MakeBitMaskOfTeamMembers(context);
  return OSCLT_ERR_SUCCESS;
}

// The first transport was opened before the member table was known, so its slot may not match the
// member's place in the table. This finds the right index by address, moves the transport there
// and opens the remaining configured members. A failure while opening them does not undo the move.
ErrorNum osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(ClientTeamingCmdContextType* context,
                                                            const CredentialsInternalType* pClientCredentialsInternal,
                                                            const TeamMembersType* pTeamMembers,
                                                            bool allowDegradedOperation) {
  LogContextType* log = &context->LogContext;
  uint8_t found = OSCLT_NO_TEAM_MEMBER_INDEX;
  // Both tests matter: the search has to succeed, and the index has to be in range because it is
  // used to index Transports just below.
  if (!osCltTeamPrv_FindServerInTeamMemberArray(log, &context->ServerAddress.Address,
                                                context->ServerAddress.PortNumber, true, pTeamMembers->TeamMember,
                                                &found) ||
      found >= OSCLT_MAXIMUM_TEAM_MEMBERS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_TEAMING_POLICY,
                   "Failed to find initial team member (or duplicated initial team member) in Team member Array");
    return OSCLT_ERR_INVALID_TEAMING_POLICY;
  }
  // With the transport in slot 0 and the server found at index 2, slot 2 takes the pointer and
  // slot 0 becomes null. Clearing the old slot is essential: member 0 is then opened as one of the
  // others, and a filled slot would be refused. When the indexes already match, the move must be
  // skipped or the transport would be lost.
  if (found != context->InitialTeamMemberIndex) {
    context->Transports[found] = context->Transports[context->InitialTeamMemberIndex];
    context->Transports[context->InitialTeamMemberIndex] = nullptr;
    context->InitialTeamMemberIndex = found;
  }
  TeamMemberBitMask others = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // The initial member is left out because it is already connected. With members 0, 1 and 2
    // configured and the initial one at 2, the others are 0 and 1.
    if (pTeamMembers->TeamMember[i].Configured && i != found) others |= memberBit(i);
  }
  // Covers the configured members whether or not they can be reached. The teamed mode step later
  // replaces it with the mask kept in the store.
  context->CreationTeamMemberBitMask = others | memberBit(found);
  return osCltTeamCmdPrv_OpenCommandSessionToTeamMembers(context, pClientCredentialsInternal, pTeamMembers, others,
                                                         allowDegradedOperation);
}

// Turns each open transport into a session of the teamed store, checks the returned store records
// against each other, then deals with stores that are not operational. Needs the transports and
// the online mask set by the opening step. memberStatuses may be null; otherwise it is written
// only for members whose store is found non-operational, so the caller must initialise it.
ErrorNum osCltTeamCmdPrv_TeamedModeSession(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials,
                                           const KeyType* pTeamedObjectStoreKey,
                                           const TeamingUUIDType* pTeamedObjectStoreUUID, const TeamMembersType*,
                                           bool strictBitMaskCheck, int32_t* memberStatuses) {
  LogContextType* log = &context->LogContext;
  const TeamMemberBitMask open = osCltTeamCmdPrv_MakeBitMaskOfTeamMembers(context);
  // Only the open members' slots are written and read.
  auto stores = workArea<ObjectStoreType>(open);
  if (!stores) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  TeamedModeArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(open & memberBit(i))) continue;
    // Each thread fills its own stores slot. The records and the stores must outlive the threads,
    // which hold plain pointers to them.
    records[i] = {context, static_cast<uint8_t>(i), pClientCredentials, pTeamedObjectStoreKey, pTeamedObjectStoreUUID,
                  &stores[i], 0};
  }
  ErrorNum status = fanOut(context, osCltTeamCmdPrv_TeamedModeSessionThread, records, open);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "SpawnerJoiner failed for Teamed Mode Session, error %d.", status);
    return status;
  }
  const TeamMemberBitMask online = context->OnlineTeamMemberBitMask;
  // The records are compared before their individual states are judged, so an inconsistency
  // between members is reported ahead of an unconfigured or offline store.
  status = osCltTeamPrv_TeamedObjectStoreConsistencyChecks(log, online, stores.get(), true, strictBitMaskCheck, false,
                                                           false);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Found teaming inconsistency across teamed object store");
    return status;
  }
  TeamMemberBitMask offlineStores = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(online & memberBit(i))) continue;
    const ObjectStoreType& store = stores[i];
    // Returns at the first such member, before a transport has been closed.
    if (store.ConfigState == kConfigStateUnconfigured) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, "Member store : %d is in un-configured state.",
                     static_cast<int>(i));
      return OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
    }
    // Both conditions have to hold for a store to stay in use. State 3 with IsOnline false counts
    // as offline, and so does state 1 with IsOnline true.
    if (store.ConfigState != kConfigStateConfigured || !store.ObjectStoreStatus.IsOnline) {
      offlineStores |= memberBit(i);
      if (memberStatuses) memberStatuses[i] = OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, "Member : %u, Online : %u, Configured : %u.",
                   i, static_cast<unsigned>(store.ObjectStoreStatus.IsOnline), static_cast<unsigned>(store.ConfigState));
    }
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, "offlineStoreTeamMemberBitMask : %16lx.",
               offlineStores);
  // Transports are dropped only in degraded mode. Otherwise offline stores are just logged and
  // noted in memberStatuses, and the session goes on with their transports still open.
  if (context->pSessionOptions->AllowDegradedOperation && offlineStores != 0) {
    // Tested before closing anything. With members 0 and 1 online, losing store 0 leaves member 1
    // to carry on, but losing both leaves no store to work with.
    if (offlineStores == online) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, "All member stores are offline.");
      return OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
    }
    status = osCltTeamCmdPrv_CloseTransports(log, context, offlineStores);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_GOTO(log, status);
      return status;
    }
    // Later calls such as fetching a UUID go through the initial member, so if its transport was
    // just closed another open member must take over the role.
    if (offlineStores & memberBit(context->InitialTeamMemberIndex)) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
                   "Present InitialTeamMemberIndex : %u is part disconnected team members.",
                   static_cast<unsigned>(context->InitialTeamMemberIndex));
      // Picks the open member with the lowest index. This depends on the closed slots being null
      // by now: with 0 closed and 1 and 2 open, the result is 1.
      uint32_t next = 0;
      while (next < OSCLT_MAXIMUM_TEAM_MEMBERS && !context->Transports[next]) ++next;
      if (next == OSCLT_MAXIMUM_TEAM_MEMBERS) {
        OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
        return OSCLT_ERR_INTERNAL_ERROR;
      }
      // The member's own record names where it listens.
      const TeamMemberServerAddressType& address = stores[next].TeamingPolicy.TeamMembers.TeamMember[next].ServerAddress;
      // Cleared first so that a shorter new address is not followed by leftover bytes of the old
      // one. The copy below stops one byte short of the capacity for the same reason as when
      // opening members.
      std::memset(&context->ServerAddress, 0, sizeof context->ServerAddress);
      const uint32_t length = std::min<uint32_t>(address.StringSize, OSCLT_STRING_CAPACITY - 1);
      std::memcpy(context->ServerAddress.Address.String, address.String, length);
      context->ServerAddress.Address.StringSize = length;
      context->ServerAddress.PortNumber = address.ServerCommandPort;
      // The index and ServerAddress change together, since both describe the initial member.
      context->InitialTeamMemberIndex = static_cast<uint8_t>(next);
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, "New Initial Member : %u, %.*s.", next,
                   static_cast<int>(length), context->ServerAddress.Address.String);
    }
  }
  // Has to follow the choice of a new initial member, because it reads that member's record. If
  // the role moved from 0 to 1, the mask comes from stores[1].
  context->CreationTeamMemberBitMask = stores[context->InitialTeamMemberIndex].ObjectStoreTeaming.CreationTeamMemberBitMask;
  // Reached only on success, so a failed call leaves the previous key in the context.
  context->ObjectStoreKey = *pTeamedObjectStoreKey;
  return OSCLT_ERR_SUCCESS;
}

// Collects one reply per open transport, in turn on the calling thread, and merges them. The first
// member that fails ends the call before the caller's structure is touched.
ErrorNum osCltTeamCmdPrv_GetTeamedCachedServerCapabilities(ClientTeamingCmdContextType* context,
                                                           ServerCapabilitiesType* pServerCapabilities) {
  LogContextType* log = &context->LogContext;
  auto work = workArea<ServerCapabilitiesType>();
  if (!work) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) continue;
    const ErrorNum status = osCltTrnCmd_GetCachedServerCapabilities(context->Transports[i], &work[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Failed to Get Cached Server Capabilities for team member %u, error %d.", i, status);
      return status;
    }
    members |= memberBit(i);
  }
  // Fields a merge leaves alone must not keep what the caller had there.
  std::memset(static_cast<void*>(pServerCapabilities), 0, sizeof *pServerCapabilities);
  // The initial member's index is passed to this merge, whereas the properties merge below gets
  // the lowest requested index.
  const ErrorNum status = osCltTeamPrv_MergeServerCapabilities(log, context->InitialTeamMemberIndex, members,
                                                               work.get(), pServerCapabilities);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, "MergeServerCapabilities failed, error %d.", status);
  return status;
}

// Queries the requested members in parallel and merges their replies. The caller supplies work,
// indexed by member number and therefore sized for the maximum team, and can go on using the
// separate replies afterwards. Each requested member must have an open transport.
ErrorNum osCltTeamCmdPrv_GetTeamedServerProperties(ClientTeamingCmdContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const StringType* pClientSoftwareVersion,
                                                   TeamMemberBitMask members, ServerPropertiesType* work,
                                                   ServerPropertiesType* pServerProperties) {
  LogContextType* log = &context->LogContext;
  PropertiesArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int preferred = -1;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // A requested member without a transport is a caller error, not an offline member to skip. It
    // is caught here before a thread is started.
    if (!context->Transports[i]) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
                   "Null transport. bitMaskOfTeamMembers : %lx, teamMemberIndex : %u.", members, i);
      OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // The loop runs upwards, so this keeps the lowest requested index: for members 1 and 3 it is
    // 1.
    if (preferred < 0) preferred = static_cast<int>(i);
    records[i] = {context, static_cast<uint8_t>(i), pClientCredentials, pClientSoftwareVersion, members, &work[i], 0};
  }
  ErrorNum status = fanOut(context, osCltTeamCmdPrv_GetServerPropertiesThread, records, members);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "SpawnerJoiner failed for Get Server Properties, error %d.", status);
    return status;
  }
  // Happens when the mask selects no member index, for instance when it is empty. There is then no
  // valid index to pass to the merge.
  if (preferred < 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not decide on preferredTeamMemberIndex.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  status = osCltTeamPrv_MergeServerProperties(log, static_cast<uint8_t>(preferred), members, work, pServerProperties);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, "MergeServerProperties failed, error %d.", status);
  return status;
}

// Merges the members' properties and optionally checks the separate replies behind them.
// pServerProperties is filled before the checks run, so it may hold merged data even when an error
// is returned; callers must go by the status.
ErrorNum osCltTeamCmdPrv_GetMergedServerProperties(ClientTeamingCmdContextType* context,
                                                   const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                                   bool checkSerialNumbers, bool* pUTCConsistent,
                                                   ServerPropertiesType* pServerProperties) {
  LogContextType* log = &context->LogContext;
  StringType version{};
  // The length leaves out the terminator, as StringSize counts only the characters. The rest of
  // the string is already zero.
  version.StringSize = static_cast<uint32_t>(std::strlen(OSCLT_CLIENT_VERSION_STRING));
  std::memcpy(version.String, OSCLT_CLIENT_VERSION_STRING, version.StringSize);
  auto work = workArea<ServerPropertiesType>();
  if (!work) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  ErrorNum status = osCltTeamCmdPrv_GetTeamedServerProperties(context, pClientCredentials, &version, members,
                                                              work.get(), pServerProperties);
  // The check needs the replies as each member gave them, which is why work is owned here and not
  // inside the merging call. It is skipped if the merge failed.
  if (status == OSCLT_ERR_SUCCESS && checkSerialNumbers) {
    status = osCltTeamPrv_CheckTeamSerialNumbersAreUnique(log, members, work.get());
  }
  // A null pUTCConsistent means the caller does not want the clock check. The pointer is left
  // unwritten if an earlier step failed.
  if (status == OSCLT_ERR_SUCCESS && pUTCConsistent) {
    status = osCltTeamPrv_ValidateTeamMemberUTCTimeStamps(
        log, members, work.get(), context->pSessionOptions->TeamMemberUTCSpreadThresholdSeconds, pUTCConsistent);
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  return status;
}

// Asks the initial member alone, so the team gets a single new UUID. Needs an open initial
// transport.
ErrorNum osCltTeamCmdPrv_TeamedGetUUID(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       TeamingUUIDType* pTeamingUUID) {
  LogContextType* log = &context->LogContext;
  const CredentialsSecureModeType credentials =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  const ErrorNum status = osCltTrnCmd_TeamedGetUUID(initialTransport(context), &credentials, pTeamingUUID);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "osCltTrnCmd_TeamedGetUUID returned error %d", status);
    return status;
  }
  // A successful call can still deliver a blank UUID, which could not identify a store, so it is
  // turned into an error. The output has already been written at that point.
  if (osCltRelOps_IsBlankTeamingUUID(pTeamingUUID)) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Invalid (blank) teamedObjectStoreUUID generated");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

// Reads the store's record by listing with an exact key filter on the initial transport. The
// checks run in order: call status, number of results, completeness, teaming state, member table.
// pObjectStore is meaningful to the caller only on success.
ErrorNum osCltTeamCmdPrv_GetInitialObjectStore(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials,
                                               const KeyType* pObjectStoreKey, bool expandStore,
                                               ObjectStoreType* pObjectStore) {
  LogContextType* log = &context->LogContext;
  ObjectStoreListFilterType filter{};
  filter.KeyFilter.ExactMatch = true;
  filter.KeyFilter.Key = *pObjectStoreKey;
  ListHandleType handle{};
  ObjectStoreProperties properties{};
  bool partial = false;
  uint32_t count = 0;
  const CredentialsSecureModeType credentials =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  // The output has room for one store and one properties entry, which matches the capacity of 1
  // passed here.
  ErrorNum status = osCltTrnCmd_ListObjectStores(initialTransport(context), &credentials, &filter, 1, pObjectStore,
                                                 &properties, &handle, &partial, &count);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "Failed to list object store on initial transport, error %d", status);
    // The caller supplied a key and knows nothing of the filter built from it, so the filter error
    // is translated into the matching key error.
    if (status == OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER) status = OSCLT_ERR_INVALID_OBJECTSTORE_KEY;
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  if (count > 1) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly got %u stores returned on an exact match list.", count);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // An empty list is a successful call, so a missing store has to be detected by the count. This
  // must come before pObjectStore is read, as nothing was listed into it.
  if (count == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_KEY_NOT_FOUND, "Attempt to team open non-existent store.");
    return OSCLT_ERR_OBJECTSTORE_KEY_NOT_FOUND;
  }
  // A partial record could lack the teaming policy that the following checks read.
  if (partial) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly got partialData %d.", static_cast<int>(partial));
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // A store that is not teamed yet is accepted only when the caller intends to expand it. With
  // expandStore false it is refused.
  if (!pObjectStore->TeamingPolicy.IsTeamed && !expandStore) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_TEAMED, "Attempted team open on non-teaming store, expandStore : %s.",
                   yesNo(expandStore));
    return OSCLT_ERR_OBJECTSTORE_NOT_TEAMED;
  }
  // Any nonzero result means the table is unusable. It is checked for teamed stores and for those
  // about to be expanded, so a bad table is stopped before it is returned for use.
  if (osCltVal_ValidateTeamMembers(log, &pObjectStore->TeamingPolicy.TeamMembers) != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Team members obtained from store are not consistent.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

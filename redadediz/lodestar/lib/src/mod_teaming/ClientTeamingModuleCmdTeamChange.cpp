// Growing and shrinking the member set of a teamed store. Both run only in
// bootstrap mode (a teaming-mode session without a store key); any failure
// there marks the bootstrap as failed, so the session has to be reopened.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/TeamCmdStores.h"

using namespace teamcmd;

namespace {

// Two mirrored sequences change which servers hold a store. Expansion reads the store, opens the
// enlarged team, creates the store on the joining members and then updates those that stay;
// contraction opens the old team, deletes from the leaving members that are online and then
// updates the rest. Both turn the old and new member tables into bit masks with
// osCltTeamCmdPrv_TeamDiff and finish their checks before the first change to a store. The context
// carries the transports, the online mask and the initial member index from step to step, so the
// order of the calls matters. Success leaves a teamed session on a new identity, or a plain
// session when contraction keeps one server.
constexpr uint32_t kConfigured = 3;
constexpr uint32_t kFailedToCreate = 2;

// Gives the int that a %.* precision needs, cut to the string capacity so that an oversized
// StringSize cannot make the log read beyond it.
int keyLength(const KeyType* key) { return static_cast<int>(std::min<uint32_t>(key->StringSize, OSCLT_STRING_CAPACITY)); }

// The initial member's slot and connected address become member `index`'s.
void makeInitial(ClientTeamingCmdContextType* context, uint32_t index, const TeamMemberServerAddressType& address) {
  std::memset(&context->ServerAddress, 0, sizeof context->ServerAddress);
  // One character of the capacity is held back. Together with the clearing above, this leaves a
  // zero byte after the copied text, even when the source fills its whole buffer.
  const uint32_t length = std::min<uint32_t>(address.StringSize, OSCLT_STRING_CAPACITY - 1);
  std::memcpy(context->ServerAddress.Address.String, address.String, length);
  context->ServerAddress.Address.StringSize = length;
  context->ServerAddress.PortNumber = address.ServerCommandPort;
  // Only the index and the address move; the transports are not touched. The chosen member must
  // therefore already have an open transport, which contract ensures by requiring the staying
  // members to be online.
  context->InitialTeamMemberIndex = static_cast<uint8_t>(index);
}

// Creation on the joining members, then the change of the members that
// stay, each member with its own teaming record of the new identity.
ErrorNum createOnMembers(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                         TeamMemberBitMask members, const KeyType* key, const ObjectStoreType& store,
                         const TeamingPolicyType* policy, const ObjectStoreTeamingType& identity,
                         ObjectStoreTeamingType* teamingRecords) {
  // The creation arguments take a pointer to a dedupe store name, so an empty one stands for none.
  // Being static, it outlives the fan-out.
  static const StringType kNoDedupeStore{};
  CreateStoreArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Slots outside the mask stay zeroed, and fanOut is given the same mask. For members 1 and 2
    // the mask is binary 0110, and only records[1] and records[2] are filled.
    if (!(members & memberBit(i))) continue;
    // The members share the UUIDs and masks of the identity but differ in their index, so each
    // needs a copy of its own rather than a pointer to one common record.
    teamingRecords[i] = identity;
    teamingRecords[i].TeamMemberIndex = static_cast<uint8_t>(i);
    // The record stores addresses of the key, the policies and the teaming record and copies none
    // of them, so all of these must stay alive and unchanged while the fan-out uses them.
    records[i] = {context,           static_cast<uint8_t>(i), credentials,        key,
                  &store.Description, &store.WritePolicy,     &store.QuotaPolicy, &store.JobRetentionPolicy,
                  &store.StorageEncryptionPolicy, policy,      &kNoDedupeStore,    &teamingRecords[i], 0};
  }
  const ErrorNum status = fanOut(context, osCltTeamCmdPrv_CreateObjectStoreThread, records, members);
  return status == OSCLT_ERR_SUCCESS ? status : op.fail(status);
}

// Sends the full set of store settings, not just the new teaming policy, so the caller must pass a
// store record that holds the values to keep. A null identity gives each member a blank teaming
// record, which is how contraction to one server drops the teaming data.
ErrorNum modifyOnMembers(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                         TeamMemberBitMask members, const KeyType* key, const ObjectStoreType& store,
                         const TeamingPolicyType* policy, const ObjectStoreTeamingType* identity, uint32_t change,
                         ObjectStoreTeamingType* teamingRecords) {
  auto records = workArea<ModifyStoreArguments>();
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    teamingRecords[i] = identity ? *identity : ObjectStoreTeamingType{};
    // The index is set only with an identity. Without one the record has to stay entirely blank.
    if (identity) teamingRecords[i].TeamMemberIndex = static_cast<uint8_t>(i);
    records[i] = {context,           static_cast<uint8_t>(i), credentials,        key,
                  &store.Description, &store.WritePolicy,     &store.QuotaPolicy, &store.JobRetentionPolicy,
                  store.SecureEraseOverwriteCount, policy,   change,             &teamingRecords[i], 0};
  }
  const ErrorNum status = fanOut(context, osCltTeamCmdPrv_ModifyObjectStoreThread, records.get(), members);
  return status == OSCLT_ERR_SUCCESS ? status : op.fail(status);
}

// Draws two separate UUIDs, one for the store and one for its last modification, and records the
// given members in both masks. TeamMemberIndex stays 0 here because it differs for each member and
// is set in the copies.
ErrorNum newIdentity(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                     TeamMemberBitMask members, ObjectStoreTeamingType& identity) {
  identity = ObjectStoreTeamingType{};
  ErrorNum status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &identity.TeamedObjectStoreUUID);
  // The second UUID is requested only if the first succeeded, so one failure test covers both
  // calls.
  if (status == OSCLT_ERR_SUCCESS) status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &identity.LastModifiedUUID);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  identity.CreationTeamMemberBitMask = identity.LastModifiedTeamMemberBitMask = members;
  return OSCLT_ERR_SUCCESS;
}

// Finds the slot of the connected server in a member table by its address and port. The range test
// comes after the search and protects the callers, which use the index directly as an array
// subscript.
ErrorNum findConnected(const Operation& op, const ClientTeamingCmdContextType* context, const TeamMembersType& table,
                       uint8_t& index) {
  if (!osCltTeamPrv_FindServerInTeamMemberArray(op.log(), &context->ServerAddress.Address,
                                                context->ServerAddress.PortNumber, true, table.TeamMember, &index) ||
      index >= OSCLT_MAXIMUM_TEAM_MEMBERS) {
    return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY,
                   "Failed to find initial team member (or duplicated initial team member) in Team member Array");
  }
  return OSCLT_ERR_SUCCESS;
}

// Handles a store that is already teamed as well as one on a single server. The latter is first
// presented as a team of one, so that both kinds share the same path from the TeamDiff call on.
ErrorNum expand(const Operation& op, ClientTeamingCmdContextType* context,
                const CredentialsInternalType* pClientCredentialsInternal, const KeyType* pObjectStoreKey,
                const TeamingPolicyType* pTeamingPolicy) {
  const CredentialsType* credentials = &pClientCredentialsInternal->ClientCredentials;
  LogContextType* log = op.log();
  ErrorNum status = osCltTeamCmdPrv_TeamedBootstrapModeCheck(log, context);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // A new team can only come from a teamed policy. Contraction differs here, since it accepts a
  // blank policy and reads it as a return to one server.
  if (!pTeamingPolicy->IsTeamed) {
    return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "pTeamingPolicy has IsTeamed=%d.",
                   static_cast<int>(pTeamingPolicy->IsTeamed));
  }
  // The teaming records form one block for all members, used by both the creation and the
  // modification. All allocations are tested together before anything is requested from a server.
  auto teamingRecords = workArea<ObjectStoreTeamingType>();
  std::unique_ptr<ObjectStoreType> initial(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<ObjectStoreType> merged(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<TeamingPolicyType> resolved(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<TeamingPolicyType> populated(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<ServerPropertiesType> superProperties(new (std::nothrow) ServerPropertiesType());
  std::unique_ptr<ServerPropertiesType> joinProperties(new (std::nothrow) ServerPropertiesType());
  if (!teamingRecords || !initial || !merged || !resolved || !populated || !superProperties || !joinProperties) {
    return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  }
  // This read uses the connected server alone and must precede the opening of the others, because
  // the member index found in the record decides how the new table is arranged.
  status = osCltTeamCmdPrv_GetInitialObjectStore(context, credentials, pObjectStoreKey, true, initial.get());
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if ((status = resolvePolicy(op, context, pTeamingPolicy, resolved.get())) != OSCLT_ERR_SUCCESS) return status;
  const bool teamed = initial->TeamingPolicy.IsTeamed;
  const uint8_t storeIndex = initial->ObjectStoreTeaming.TeamMemberIndex;
  // The server keeps the index stored with the object store, so the new table has to place it in
  // that slot. If the store has index 2 and the policy lists the server in slot 0, entries 0 and 2
  // are swapped. For index 0 nothing is rearranged, and a server listed elsewhere is refused by
  // the index comparison further down.
  if (!teamed && storeIndex != 0) {
    uint8_t found = OSCLT_NO_TEAM_MEMBER_INDEX;
    if ((status = findConnected(op, context, resolved->TeamMembers, found)) != OSCLT_ERR_SUCCESS) return status;
    // The range test guards the array access in the swap. An index outside the table is left alone
    // here and is caught by the later comparison with the initial member index.
    if (found != storeIndex && storeIndex < OSCLT_MAXIMUM_TEAM_MEMBERS) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, op.name(), __LINE__,
                   "Non-Teamed to Teamed transition with non-zero InitialTeamMember of %d . Re-arranging Team Policy, "
                   "swapping TeamMember at index %d with %d",
                   static_cast<int>(storeIndex), static_cast<int>(found), static_cast<int>(storeIndex));
      std::swap(resolved->TeamMembers.TeamMember[found], resolved->TeamMembers.TeamMember[storeIndex]);
    }
  }
  // This has to follow the swap, because the table positions decide which slot each member gets.
  // The final false is the argument through which contraction passes allowTeamMembersOffline, so
  // expansion does not accept absent members.
  status = osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(context, pClientCredentialsInternal,
                                                              &resolved->TeamMembers, false);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (!teamed) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, op.name(), __LINE__, "Non-Teamed to Teamed Transition. Store : %.*s.",
                 keyLength(pObjectStoreKey), pObjectStoreKey->String);
    if (initial->Version < 2) {
      return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Only store version 2 and above teaming capable. Version : %lu.",
                     initial->Version);
    }
    // Opening the team has set the initial member index from the new table. It must agree with the
    // index in the store's record, as a member cannot change its slot.
    if (storeIndex != context->InitialTeamMemberIndex) {
      return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "Team member index mismatch (%u, %u), Member can't be moved.",
                     static_cast<unsigned>(storeIndex), static_cast<unsigned>(context->InitialTeamMemberIndex));
    }
    // A store on one server has no usable member list, so one is built with the connected server
    // as its only entry. The entry is copied from the resolved table, so the comparison in
    // TeamDiff finds it equal and counts this server as staying.
    TeamMembersType& own = initial->TeamingPolicy.TeamMembers;
    own = TeamMembersType{};
    own.NumTeamMembers = 1;
    own.TeamMember[storeIndex] = resolved->TeamMembers.TeamMember[storeIndex];
    // A store that was not teamed cannot have granted this permission. Setting it in the local
    // record, which is copied to merged below, lets the shared capability check pass.
    initial->TeamingPolicy.TeamCapabilities.AllowAddTeamMembers = true;
  }
  TeamMemberBitMask superset = 0, subset = 0;
  // The new table is the superset and the store's present one the subset. With members 0 to 2
  // wanted and 0 and 1 present, the masks are binary 111 and 011. Dropping or replacing a member
  // makes this call fail, so an expansion can only add.
  status = osCltTeamCmdPrv_TeamDiff(log, &resolved->TeamMembers, &initial->TeamingPolicy.TeamMembers, &superset, &subset);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // Equal masks mean that no slot was added, so there would be nothing to create.
  if (superset == subset) return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "No new members found for expansion.");
  // The members that were opened must be exactly those of the new team. Later steps use the online
  // mask and the superset interchangeably and rely on this.
  if (superset != context->OnlineTeamMemberBitMask) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "expandedStoreBitmask : %lx, OnlineTeamMemberBitMask : %lx.", superset,
                   context->OnlineTeamMemberBitMask);
  }
  // Only the present members are merged, since the joining ones do not hold the store yet. For a
  // single server the record already read serves as the merged one.
  if (teamed) {
    status = osCltTeamCmdPrv_GetMergedObjectStore(context, credentials, subset, pObjectStoreKey, true, false, false,
                                                  merged.get());
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  } else {
    *merged = *initial;
  }
  if (merged->ConfigState != kConfigured) {
    return op.fail(OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, "Store is not configured : %u",
                   static_cast<unsigned>(merged->ConfigState));
  }
  // Members that belonged to the store at its creation must all be in the new team. With a
  // creation mask of binary 1001 and a superset of 0111, bit 3 is left over and the expansion is
  // refused.
  if ((merged->ObjectStoreTeaming.CreationTeamMemberBitMask & ~superset) != 0) {
    return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY,
                   "expandedStoreBitmask : %lx is not superset of CreationTeamMemberBitMask : %lx.", superset,
                   merged->ObjectStoreTeaming.CreationTeamMemberBitMask);
  }
  // Exclusive or gives the new members only because TeamDiff has ensured that the subset lies
  // inside the superset: 111 and 011 give 100.
  const TeamMemberBitMask joining = superset ^ subset;
  // The two queries serve different checks. The properties of the whole team supply the
  // capabilities that the policies must fit, while those of the joining members alone tell whether
  // they can take another store.
  if ((status = osCltTeamCmdPrv_GetMergedServerProperties(context, credentials, superset, true, nullptr,
                                                          superProperties.get())) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_GetMergedServerProperties(context, credentials, joining, false, nullptr,
                                                          joinProperties.get())) != OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  const ServerCapabilitiesType& capabilities = superProperties->ServerCapabilities;
  // The store's own policy and the servers' merged capabilities must both permit added members;
  // either one can refuse.
  const bool storeAllows = merged->TeamingPolicy.TeamCapabilities.AllowAddTeamMembers;
  if (!storeAllows || !capabilities.SupportTeamingAddTeamMembers) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                   "Store teaming capabilities (%u) or server capabilities (%u) dont support expansion.",
                   static_cast<unsigned>(storeAllows), static_cast<unsigned>(capabilities.SupportTeamingAddTeamMembers));
  }
  status = osCltTeamCmdPrv_PopulateTeamingPolicy(context, credentials, resolved.get(), populated.get(), &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // The store's existing policies are tested against the capabilities of the enlarged team,
  // because the joining servers will be given those same policies.
  if (!osCltTeamPrv_CheckPoliciesAgainstCapabilities(log, &merged->WritePolicy, &merged->QuotaPolicy,
                                                     &merged->JobRetentionPolicy, populated.get(),
                                                     &merged->StorageEncryptionPolicy, &capabilities)) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed object store does not support new store's policies.");
  }
  // These are the last checks before any store is changed. Only the joining members are searched
  // for a store with this key, as the others are expected to have it.
  if ((status = osCltTeamCmdPrv_CanCreatStore(log, joinProperties.get())) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_CheckForDuplicateTeamedObjectStore(context, credentials, joining, pObjectStoreKey)) !=
          OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  ObjectStoreTeamingType identity{};
  // The joining members come first, and the chain stops at the first failure, so a failed creation
  // means the staying members are not sent the change. The online mask equals the superset by the
  // earlier check. The shared block of teaming records is used without overlap, because the
  // joining and staying masks have no bit in common.
  if ((status = newIdentity(op, context, credentials, context->OnlineTeamMemberBitMask, identity)) != OSCLT_ERR_SUCCESS ||
      (status = createOnMembers(op, context, credentials, joining, pObjectStoreKey, *merged, populated.get(), identity,
                                teamingRecords.get())) != OSCLT_ERR_SUCCESS ||
      (status = modifyOnMembers(op, context, credentials, subset, pObjectStoreKey, *merged, populated.get(), &identity,
                                kTeamMemberChangeExpand, teamingRecords.get())) != OSCLT_ERR_SUCCESS) {
    return status;
  }
  // The session is bound with the UUID just written to the members, so the identity the store had
  // before the expansion no longer applies.
  status = osCltTeamCmdPrv_TeamedModeSession(context, credentials, pObjectStoreKey, &identity.TeamedObjectStoreUUID,
                                             nullptr, true, nullptr);
  return status == OSCLT_ERR_SUCCESS ? status : op.fail(status);
}

// The current table comes from the caller or from the store, and the next one from the new policy
// or from the connected server. Stores are not touched until the deletions on the leaving members,
// so an earlier refusal leaves the servers' records as they were.
ErrorNum contract(const Operation& op, ClientTeamingCmdContextType* context,
                  const CredentialsInternalType* pClientCredentialsInternal, const KeyType* pObjectStoreKey,
                  const TeamMembersType* pOriginalTeamMembers, const TeamingPolicyType* pNewTeamingPolicy,
                  bool allowTeamMembersOffline) {
  const CredentialsType* credentials = &pClientCredentialsInternal->ClientCredentials;
  LogContextType* log = op.log();
  ErrorNum status = osCltTeamCmdPrv_TeamedBootstrapModeCheck(log, context);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  auto work = workArea<ObjectStoreType>();
  auto teamingRecords = workArea<ObjectStoreTeamingType>();
  std::unique_ptr<ObjectStoreType> initial(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<ObjectStoreType> merged(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<TeamMembersType> current(new (std::nothrow) TeamMembersType());
  std::unique_ptr<TeamMembersType> next(new (std::nothrow) TeamMembersType());
  std::unique_ptr<TeamingPolicyType> resolved(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<TeamingPolicyType> stored(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<ServerPropertiesType> properties(new (std::nothrow) ServerPropertiesType());
  if (!work || !teamingRecords || !initial || !merged || !current || !next || !resolved || !stored || !properties) {
    return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  }
  status = osCltTeamCmdPrv_GetInitialObjectStore(context, credentials, pObjectStoreKey, false, initial.get());
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // A blank list means that the connected server's own record is used as the present team. A list
  // that is supplied takes the place of that record once its addresses have been resolved.
  if (osCltRelOps_IsBlankTeamMembers(pOriginalTeamMembers)) {
    *current = initial->TeamingPolicy.TeamMembers;
  } else if ((status = osCltTeamPrv_ResolveTeamMembers(log, pOriginalTeamMembers, current.get(),
                                                       &context->ServerAddress.Address)) != OSCLT_ERR_SUCCESS) {
    return op.fail(status,
                   "Error encountered whilst attempting to resolve addresses in the passed-in OriginalTeamMembers array "
                   "- Error %d (%s)",
                   status, osClt_ErrorNumToString(status));
  }
  // A blank new policy is the request to end teaming and keep the store on the connected server.
  // The flag then decides the next table, the policy that is stored and the kind of session left
  // at the end.
  const bool toOneServer = osCltRelOps_IsBlankTeamingPolicy(pNewTeamingPolicy);
  if (!toOneServer) {
    if ((status = resolvePolicy(op, context, pNewTeamingPolicy, resolved.get())) != OSCLT_ERR_SUCCESS) return status;
    *next = resolved->TeamMembers;
  } else {
    uint8_t found = OSCLT_NO_TEAM_MEMBER_INDEX;
    if ((status = findConnected(op, context, *current, found)) != OSCLT_ERR_SUCCESS) return status;
    // The connected server must sit in the slot that the store's record names, for the same reason
    // as in expansion: its index cannot move.
    if (found != initial->ObjectStoreTeaming.TeamMemberIndex) {
      return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "Team member index mismatch (%u, %u), Member can't be moved.",
                     static_cast<unsigned>(initial->ObjectStoreTeaming.TeamMemberIndex), static_cast<unsigned>(found));
    }
    // The remaining server keeps its slot instead of moving to slot 0, because TeamDiff compares
    // the tables slot by slot. A server in slot 2 gives a subset mask of binary 100.
    next->NumTeamMembers = 1;
    next->TeamMember[found] = current->TeamMember[found];
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, op.name(), __LINE__,
               "Teamed to Non-Teamed Transition : %s, Store : %.*s.", yesNo(toOneServer), keyLength(pObjectStoreKey),
               pObjectStoreKey->String);
  TeamMemberBitMask superset = 0, subset = 0;
  // Here the present team is the superset and the smaller one the subset, the reverse of
  // expansion. A new policy that names a server outside the present team therefore fails in this
  // call.
  status = osCltTeamCmdPrv_TeamDiff(log, current.get(), next.get(), &superset, &subset);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (subset == 0) return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "All members can't be removed.");
  // The whole present team is opened, not just the part that stays, because the leaving members
  // have to be reached for the deletions.
  status = osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(context, pClientCredentialsInternal, current.get(),
                                                              allowTeamMembersOffline);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // A local copy keeps one fixed mask for the checks and deletions that follow, whatever happens
  // to the context's mask when transports are closed.
  const TeamMemberBitMask online = context->OnlineTeamMemberBitMask;
  // Permission for absent members covers the leaving ones only. With a subset of binary 011 and an
  // online mask of 101, member 1 would stay but is absent, so the contraction is refused.
  if ((subset & ~online) != 0) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
                 "Some of the members part of new team are not online.");
    return op.fail(OSCLT_ERR_SERVER_OFFLINE, "contractedStoreBitMask : %lx is not subset of OnlineTeamMemberBitMask : %lx.",
                   subset, online);
  }
  status = osCltTeamCmdPrv_GetMergedServerProperties(context, credentials, online, true, nullptr, properties.get());
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  const ServerCapabilitiesType& capabilities = properties->ServerCapabilities;
  if (!capabilities.SupportTeamingRemoveTeamMembers) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Server capabilities dont support contraction.");
  }
  // The degraded capability is needed as soon as the caller allows absent members, even if all of
  // them turn out to be online.
  if (allowTeamMembersOffline && !capabilities.SupportTeamingDegradedOperation) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Server capabilities dont support degraded mode.");
  }
  ObjectStoreTeamingListConsistencyStatusType consistency{};
  status = osCltTeamCmdPrv_ListOneTeamedObjectStore(context, credentials, online, pObjectStoreKey, work.get(),
                                                    merged.get(), &consistency);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // Each online member must have returned the store, leaving members included. Absent members are
  // in neither mask and so do not count against it.
  if (consistency.ListTeamMemberBitMask != online) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
                 "Object Store being contracted is not on all team members.");
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING, "OnlineTeamMemberBitMask : %lx, ListTeamMemberBitMask : %lx.",
                   online, consistency.ListTeamMemberBitMask);
  }
  // The exclusive or gives all leaving members, and the online mask then drops those that cannot
  // be reached. With a superset of binary 111, a subset of 001 and an online mask of 011 the
  // result is 010: member 1 gets a deletion and member 2 does not.
  const TeamMemberBitMask leavingOnline = (superset ^ subset) & online;
  constexpr uint32_t kStay[] = {kConfigured};
  // A leaving member may also hold a store whose creation failed, since it is about to be deleted.
  // The staying members must hold a configured one.
  constexpr uint32_t kLeave[] = {kConfigured, kFailedToCreate};
  if (!osCltTeamPrv_TeamedObjectStoreConfigStateIsOk(log, subset, work.get(), 1, kStay) ||
      (leavingOnline && !osCltTeamPrv_TeamedObjectStoreConfigStateIsOk(log, leavingOnline, work.get(), 2, kLeave))) {
    return op.fail(OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, "Teamed object store is not in an acceptable state.");
  }
  // A disagreement between the members does not end the contraction. It is logged, and the store's
  // own capability flags are then not consulted, since the merged record they come from is relied
  // on only when the members agree.
  const bool consistent =
      osCltTeamPrv_TeamedObjectStoreConsistencyChecks(log, online, work.get(), true, true, false, false) == 0;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, op.name(), __LINE__, "Store : %.*s is consistent : %s.",
               keyLength(pObjectStoreKey), pObjectStoreKey->String, yesNo(consistent));
  if (consistent) {
    const TeamCapabilitiesType& store = merged->TeamingPolicy.TeamCapabilities;
    if (!store.AllowRemoveTeamMembers) {
      return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Store teaming capabilities dont support contraction.");
    }
    if (allowTeamMembersOffline && !store.AllowDegradedOperation) {
      return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Store teaming capabilities dont support degraded mode.");
    }
  }
  // With one server left, the stored policy keeps its initial blank value, and that is what the
  // final modification sends.
  if (!toOneServer &&
      (status = osCltTeamCmdPrv_PopulateTeamingPolicy(context, credentials, resolved.get(), stored.get(),
                                                      &capabilities)) != OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  // The policies come from the connected server's record rather than the merged one, which matches
  // the record that the final modification sends.
  if (!osCltTeamPrv_CheckPoliciesAgainstCapabilities(log, &initial->WritePolicy, &initial->QuotaPolicy,
                                                     &initial->JobRetentionPolicy, stored.get(),
                                                     &initial->StorageEncryptionPolicy, &capabilities)) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed object store does not support new store's policies.");
  }
  // Each online member's own record must name all the staying members as part of the creation. A
  // recorded mask of binary 011 with a subset of 101 leaves bit 2 over, so it is refused and the
  // index of the reporting member is logged.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(online & memberBit(i))) continue;
    const TeamMemberBitMask created = work[i].ObjectStoreTeaming.CreationTeamMemberBitMask;
    if ((subset & ~created) != 0) {
      return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING,
                     "CreationTeamMemberBitMask : %lx, contractedStoreBitMask : %lx at index : %u.", created, subset, i);
    }
  }
  ObjectStoreTeamingType identity{};
  // The identity is obtained before the first deletion, so a failure to get the UUIDs leaves the
  // store in place on all members.
  if ((status = newIdentity(op, context, credentials, subset, identity)) != OSCLT_ERR_SUCCESS) return status;
  if (leavingOnline) {
    DeleteStoreArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (!(leavingOnline & memberBit(i))) continue;
      teamingRecords[i] = ObjectStoreTeamingType{};
      records[i] = {context, static_cast<uint8_t>(i), credentials, pObjectStoreKey, &teamingRecords[i], 0};
    }
    status = fanOut(context, osCltTeamCmdPrv_DeleteObjectStoreThread, records, leavingOnline);
    // A failed deletion ends the contraction here, before the staying members are sent their new
    // policy.
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    // The connected server may itself be leaving. Another initial member then has to be chosen
    // before the transports of the leaving members are closed.
    if (leavingOnline & memberBit(context->InitialTeamMemberIndex)) {
      // The search takes the lowest configured slot of the new team. If member 0 leaves while 1
      // and 3 stay, member 1 becomes the initial one. It is known to be online because the whole
      // subset was checked above.
      uint32_t lowest = 0;
      while (lowest < OSCLT_MAXIMUM_TEAM_MEMBERS && !next->TeamMember[lowest].Configured) ++lowest;
      if (lowest == OSCLT_MAXIMUM_TEAM_MEMBERS) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, op.name(), __LINE__,
                   "Present InitialTeamMemberIndex : %u is part disconnected team members.",
                   static_cast<unsigned>(context->InitialTeamMemberIndex));
      makeInitial(context, lowest, next->TeamMember[lowest].ServerAddress);
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, op.name(), __LINE__, "New Initial Member : %u, %.*s.", lowest,
                   static_cast<int>(context->ServerAddress.Address.StringSize), context->ServerAddress.Address.String);
    }
    // The transports are closed only now because the deletions went through them. Absent members
    // are not in this mask.
    status = osCltTeamCmdPrv_CloseTransports(log, context, leavingOnline);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }
  // One server left means a null identity, so the remaining member receives a blank teaming record
  // along with the blank policy. Otherwise the staying members get the new identity and their own
  // index.
  status = modifyOnMembers(op, context, credentials, subset, pObjectStoreKey, *initial, stored.get(),
                           toOneServer ? nullptr : &identity, kTeamMemberChangeContract, teamingRecords.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!toOneServer) {
    status = osCltTeamCmdPrv_TeamedModeSession(context, credentials, pObjectStoreKey, &identity.TeamedObjectStoreUUID,
                                               nullptr, true, nullptr);
    return status == OSCLT_ERR_SUCCESS ? status : op.fail(status);
  }
  // From here on the session behaves as one on a single server, so its transport is brought to
  // slot 0. From index 2, the pointer moves to slot 0 and slot 2 is emptied, which keeps two slots
  // from holding the same transport. The test for index 0 matters, because the move would
  // otherwise clear the only transport.
  context->TeamingMode = false;
  if (context->InitialTeamMemberIndex != 0) {
    context->Transports[0] = context->Transports[context->InitialTeamMemberIndex];
    context->Transports[context->InitialTeamMemberIndex] = nullptr;
    context->InitialTeamMemberIndex = 0;
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Compares the two tables slot by slot, so the same server in a different slot is a mismatch and
// not a match. Bits are added as the loop runs and an error can leave them half filled, so the
// masks may be used only after success.
ErrorNum osCltTeamCmdPrv_TeamDiff(LogContextType* log, const TeamMembersType* pSuperset, const TeamMembersType* pSubset,
                                  TeamMemberBitMask* pSupersetBitMask, TeamMemberBitMask* pSubsetBitMask) {
  *pSupersetBitMask = *pSubsetBitMask = 0;
  // The table of differing members is built for the log alone. The callers get the two masks and
  // derive the difference from them.
  std::unique_ptr<TeamMembersType> difference(new (std::nothrow) TeamMembersType());
  if (!difference) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const TeamMemberType& s = pSuperset->TeamMember[i];
    const TeamMemberType& b = pSubset->TeamMember[i];
    if (s.Configured && b.Configured) {
      // A slot configured in both tables must describe the same member. Replacing a server in its
      // slot is thus an error, not a removal combined with an addition.
      if (!osCltRelOps_IsEqualTeamMember(&s, &b)) {
        OSCLT_LOG_ERROR(log, "Member mismatch at index %u.", i);
        rDbgPrv_LogTeamMemberType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &s, i);
        rDbgPrv_LogTeamMemberType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &b, i);
        OSCLT_LOG_GOTO(log, OSCLT_ERR_INVALID_TEAMING_POLICY);
        return OSCLT_ERR_INVALID_TEAMING_POLICY;
      }
      *pSupersetBitMask |= memberBit(i);
      *pSubsetBitMask |= memberBit(i);
    } else if (s.Configured) {
      *pSupersetBitMask |= memberBit(i);
      // The slot is in the larger team only, so it is joining in an expansion and leaving in a
      // contraction.
      difference->TeamMember[i] = s;
      ++difference->NumTeamMembers;
    } else if (b.Configured) {
      // A member found only in the smaller table would break the rule that the subset lies within
      // the superset, on which the callers' exclusive or depends.
      OSCLT_LOG_ERROR(log, "Subset should be part of super set, index %u.", i);
      rDbgPrv_LogTeamMemberType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_ERROR, &b, i);
      OSCLT_LOG_GOTO(log, OSCLT_ERR_INVALID_TEAMING_POLICY);
      return OSCLT_ERR_INVALID_TEAMING_POLICY;
    }
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__, "Team Diff : ");
  rDbgPrv_LogTeamMembersType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, difference.get());
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
               "superTeamMembersBitMask : %lx, subTeamMembersBitMask : %lx.", *pSupersetBitMask, *pSubsetBitMask);
  return OSCLT_ERR_SUCCESS;
}

// Each of the three refusals has its own error code, so a caller can tell a plain session from one
// already bound to a store and from one whose bootstrap has failed. The context is only read here.
ErrorNum osCltTeamCmdPrv_TeamedBootstrapModeCheck(LogContextType* log, const ClientTeamingCmdContextType* context) {
  if (!context->TeamingMode) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, "Called %s in non-teaming mode.", __func__);
    return OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE;
  }
  if (context->ObjectStoreKey.StringSize != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_BOOTSTRAP_MODE, "Not in bootstrap mode.");
    return OSCLT_CLTERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_BOOTSTRAP_MODE;
  }
  // Tested last, because the flag is relevant only to a teaming session that has no store key yet.
  if (context->FailedBootstrap) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_TEAMING_BOOTSTRAP_MODE_IN_ERROR_STATE, "Already have a failed bootstrap attempt.");
    return OSCLT_CLTERR_TEAMING_BOOTSTRAP_MODE_IN_ERROR_STATE;
  }
  return OSCLT_ERR_SUCCESS;
}

// Does the argument checks, dumps and error reset, and leaves the work to expand. The result
// passes through bootstrapFailure in one place, so the many returns inside expand need not mark
// the session themselves.
ErrorNum osCltTeamCmd_TeamedExpandObjectStore(ClientTeamingCmdContextType* context,
                                              const CredentialsInternalType* pClientCredentialsInternal,
                                              const KeyType* pObjectStoreKey, const TeamingPolicyType* pTeamingPolicy) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // Even a null argument counts as a failed bootstrap attempt, and a later call on the same
  // session can then be refused by the bootstrap check.
  if (anyNull(pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return bootstrapFailure(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  Operation op(context, __func__);
  op.dump("pClientCredentialsInternal:", rDbgPrv_LogCredentialsInternalType, pClientCredentialsInternal);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  op.dump("pTeamingPolicy:", rDbgPrv_LogTeamingPolicyType, pTeamingPolicy);
  zeroTransportErrors(context);
  return bootstrapFailure(context, expand(op, context, pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy));
}

// The original member list and the new policy may be blank but not null. A blank list selects the
// team recorded in the store, and a blank policy asks for a store on one server.
ErrorNum osCltTeamCmd_TeamedContractObjectStore(ClientTeamingCmdContextType* context,
                                                const CredentialsInternalType* pClientCredentialsInternal,
                                                const KeyType* pObjectStoreKey,
                                                const TeamMembersType* pOriginalTeamMembers,
                                                const TeamingPolicyType* pNewTeamingPolicy,
                                                bool allowTeamMembersOffline) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(pClientCredentialsInternal, pObjectStoreKey, pOriginalTeamMembers, pNewTeamingPolicy)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return bootstrapFailure(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  Operation op(context, __func__);
  op.dump("pClientCredentialsInternal:", rDbgPrv_LogCredentialsInternalType, pClientCredentialsInternal);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  op.dump("pOriginalTeamMembers:", rDbgPrv_LogTeamMembersType, pOriginalTeamMembers);
  op.dump("pNewTeamingPolicy:", rDbgPrv_LogTeamingPolicyType, pNewTeamingPolicy);
  op.debugLine("allowTeamMembersOffline : %s.", allowTeamMembersOffline ? "yes" : "no");
  // Errors left from an earlier command are cleared before the contraction makes its first
  // request, so those found afterwards belong to this call.
  zeroTransportErrors(context);
  return bootstrapFailure(context, contract(op, context, pClientCredentialsInternal, pObjectStoreKey,
                                            pOriginalTeamMembers, pNewTeamingPolicy, allowTeamMembersOffline));
}

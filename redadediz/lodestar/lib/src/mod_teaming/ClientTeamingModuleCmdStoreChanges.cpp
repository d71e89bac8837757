// Creating, modifying and deleting a teamed store: the checks of the
// session's mode and of the members' records, then one thread per member,
// each with its own teaming record. Nothing is undone after a member fails;
// in bootstrap mode the failure leaves the session's bootstrap failed.
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdStores.h"

namespace teamcmd {

namespace {

// Reports a policy that is not teamed. Its callers come here only when IsTeamed is false, so the
// message shows IsTeamed=0. The cast gives the variadic %d the int it expects.
ErrorNum notTeamedPolicy(const Operation& op, const TeamingPolicyType* policy) {
  return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "pTeamingPolicy has IsTeamed=%d.", static_cast<int>(policy->IsTeamed));
}

// Writes two reports: a plain sentence for the operator, then the error with both masks. With
// creation mask 7 and online mask 3, the printed values differ in the bit of the member that is
// offline.
ErrorNum degradedRefusal(const Operation& op, const ClientTeamingCmdContextType* context) {
  // Logs directly so that the line carries the operation's name from op.name(); __func__ here
  // would name this helper instead.
  osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
               "Some of the members are offline at the moment.");
  return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE,
                 "CreationTeamMemberBitMask : %lx OnlineTeamMemberBitMask : %lx.", context->CreationTeamMemberBitMask,
                 context->OnlineTeamMemberBitMask);
}

}  // namespace

// Turns the names in the caller's policy into addresses in out and leaves the input as it is. A
// failure is reported here in full, so callers return the status as it stands; passing it through
// op.fail again would report it twice.
ErrorNum resolvePolicy(const Operation& op, ClientTeamingCmdContextType* context, const TeamingPolicyType* in,
                       TeamingPolicyType* out) {
  const ErrorNum status = osCltTeamPrv_ResolveTeamingPolicyFQDNs(op.log(), in, out, &context->ServerAddress.Address);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status,
                   "Error encountered whilst attempting to resolve addresses in the passed-in Teaming Policy - Error %d "
                   "(%s)",
                   status, osClt_ErrorNumToString(status));
  }
  return OSCLT_ERR_SUCCESS;
}

// Works in bootstrap mode only, as it opens the connections to the other members itself. The order
// matters: the policy is resolved, the members are connected, their properties are merged, and the
// policies and duplicates are checked before a thread creates anything. teamingRecords belongs to
// the caller and needs OSCLT_MAXIMUM_TEAM_MEMBERS entries.
ErrorNum teamedCreateObjectStore(const Operation& op, ClientTeamingCmdContextType* context,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const KeyType* pObjectStoreKey, const StringType* pDescription,
                                 const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                 const JobRetentionPolicyType* pJobRetentionPolicy,
                                 const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                 const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName,
                                 ObjectStoreTeamingType* teamingRecords) {
  const CredentialsType* credentials = &pClientCredentialsInternal->ClientCredentials;
  ErrorNum status = osCltTeamCmdPrv_TeamedBootstrapModeCheck(op.log(), context);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (!pTeamingPolicy->IsTeamed) return notTeamedPolicy(op, pTeamingPolicy);
  std::unique_ptr<TeamingPolicyType> resolved(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<TeamingPolicyType> populated(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<ServerPropertiesType> merged(new (std::nothrow) ServerPropertiesType());
  // The nothrow form gives null instead of an exception, so running out of memory becomes an
  // ordinary error code. On this and later returns the unique_ptrs free what was allocated.
  if (!resolved || !populated || !merged) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  if ((status = resolvePolicy(op, context, pTeamingPolicy, resolved.get())) != OSCLT_ERR_SUCCESS) return status;
  TeamingUUIDType storeUUID{}, modifiedUUID{};
  // The chain stops at the first failure and status keeps that error. It also fixes the order:
  // OnlineTeamMemberBitMask is read for the merge only after the connections have been opened, and
  // the policy is populated from capabilities that the merge has just filled. The first UUID
  // identifies the store, the second this state of it.
  if ((status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &storeUUID)) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &modifiedUUID)) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(context, pClientCredentialsInternal,
                                                                   &resolved->TeamMembers, false)) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_GetMergedServerProperties(context, credentials, context->OnlineTeamMemberBitMask, true,
                                                          nullptr, merged.get())) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_PopulateTeamingPolicy(context, credentials, resolved.get(), populated.get(),
                                                      &merged->ServerCapabilities)) != OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  if (!osCltTeamPrv_CheckPoliciesAgainstCapabilities(op.log(), pWritePolicy, pQuotaPolicy, pJobRetentionPolicy,
                                                     populated.get(), pStorageEncryptionPolicy,
                                                     &merged->ServerCapabilities)) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED);
  }
  // The duplicate check asks the online members before the first create is sent, because a member
  // that already had the key would otherwise fail midway with the store made on others.
  if ((status = osCltTeamCmdPrv_CanCreatStore(op.log(), merged.get())) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_CheckForDuplicateTeamedObjectStore(context, credentials, context->OnlineTeamMemberBitMask,
                                                                   pObjectStoreKey)) != OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  const TeamMemberBitMask members = withTransports(context, ~TeamMemberBitMask{0});
  CreateStoreArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Slots without a transport are skipped but keep their index. With members 0 and 2 connected,
  // entries 0 and 2 are filled and entry 1 stays zeroed, so the index is still the member number.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // The members share both UUIDs and both masks; only the member number differs. That agreement
    // is what later consistency checks compare.
    teamingRecords[i] = ObjectStoreTeamingType{storeUUID, static_cast<uint8_t>(i), context->OnlineTeamMemberBitMask,
                                               modifiedUUID, context->OnlineTeamMemberBitMask};
    records[i] = {context,         static_cast<uint8_t>(i), credentials,      pObjectStoreKey,
                  pDescription,    pWritePolicy,           pQuotaPolicy,     pJobRetentionPolicy,
                  pStorageEncryptionPolicy, populated.get(), pDedupeStoreName, &teamingRecords[i], 0};
  }
  // The threads read records on this stack and the policy held by populated, so fanOut must not
  // return while one is still running.
  status = fanOut(context, osCltTeamCmdPrv_CreateObjectStoreThread, records, members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // Runs only once the fan-out has succeeded, and uses the same store UUID that was written into
  // the members' records.
  status = osCltTeamCmdPrv_TeamedModeSession(context, credentials, pObjectStoreKey, &storeUUID, nullptr, true, nullptr);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return OSCLT_ERR_SUCCESS;
}

// Serves both session modes. A normal session already has its store and connections; a bootstrap
// session opens them here and starts the teamed session at the end. The stored records are
// compared with the session and the new policy before a thread changes anything. work,
// teamingRecords and records are the caller's and are indexed by member number.
ErrorNum teamedModifyObjectStore(const Operation& op, ClientTeamingCmdContextType* context,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const KeyType* pObjectStoreKey, const StringType* pDescription,
                                 const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                 const JobRetentionPolicyType* pJobRetentionPolicy,
                                 SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                 const TeamingPolicyType* pTeamingPolicy, ObjectStoreType* work,
                                 ObjectStoreTeamingType* teamingRecords, ModifyStoreArguments* records) {
  const CredentialsType* credentials = &pClientCredentialsInternal->ClientCredentials;
  // An empty store key in the context means that the session is not yet bound to a store, which
  // selects the bootstrap path throughout this function.
  const bool bootstrap = context->ObjectStoreKey.StringSize == 0;
  ErrorNum status;
  if (!bootstrap) {
    status = osCltTeamCmdPrv_TeamedNormalModeCheck(op.log(), context, pObjectStoreKey);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    if (context->DegradedMode) return degradedRefusal(op, context);
  } else {
    status = osCltTeamCmdPrv_TeamedBootstrapModeCheck(op.log(), context);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }
  if (!pTeamingPolicy->IsTeamed) return notTeamedPolicy(op, pTeamingPolicy);
  std::unique_ptr<TeamingPolicyType> resolved(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<TeamingPolicyType> populated(new (std::nothrow) TeamingPolicyType());
  std::unique_ptr<ObjectStoreType> merged(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<ServerPropertiesType> properties(new (std::nothrow) ServerPropertiesType());
  if (!resolved || !populated || !merged || !properties) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  TeamingUUIDType modifiedUUID{};
  if ((status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &modifiedUUID)) != OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  if ((status = resolvePolicy(op, context, pTeamingPolicy, resolved.get())) != OSCLT_ERR_SUCCESS) return status;
  if (bootstrap) {
    if ((status = osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(context, pClientCredentialsInternal,
                                                                     &resolved->TeamMembers, false)) != OSCLT_ERR_SUCCESS ||
        (status = osCltTeamCmdPrv_GetMergedServerProperties(context, credentials, context->OnlineTeamMemberBitMask, true,
                                                            nullptr, properties.get())) != OSCLT_ERR_SUCCESS) {
      return op.fail(status);
    }
  }
  ObjectStoreTeamingListConsistencyStatusType consistency{};
  // work receives the members' own copies, merged the combined view, and consistency tells which
  // members listed the store and where they disagreed.
  status = osCltTeamCmdPrv_ListOneTeamedObjectStore(context, credentials, context->OnlineTeamMemberBitMask,
                                                    pObjectStoreKey, work, merged.get(), &consistency);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  status = osCltTeamPrv_TeamedObjectStoreConsistencyChecks(op.log(), consistency.ListTeamMemberBitMask, work, !bootstrap,
                                                           !bootstrap, true, false);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Teamed object store is in an inconsistent state.");
  // In bootstrap mode a disagreement over the store's UUID or creation mask gets its own error
  // code.
  if (bootstrap && consistency.ObjectStoreUUIDInconsistency) {
    return op.fail(OSCLT_CLTERR_TEAMED_OBJECTSTORE_UUID_INCONSISTENCY);
  }
  if (bootstrap && consistency.CreationBitMaskInconsistency) {
    return op.fail(OSCLT_CLTERR_TEAMED_OBJECTSTORE_CREATION_BITMASK_INCONSISTENCY);
  }
  // Refuses a store that some online member does not have: online mask 7 with list mask 3 stops
  // here.
  if (consistency.ListTeamMemberBitMask != context->OnlineTeamMemberBitMask) {
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING, "Object Store being modified is not on all team members.");
  }
  // Catches the opposite case, a store created on members 7 while only 3 are online. Bootstrap
  // mode has no DegradedMode test above, so this is what stops a change that would reach part of
  // the team.
  if (merged->ObjectStoreTeaming.CreationTeamMemberBitMask != context->OnlineTeamMemberBitMask) {
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING,
                   "Object Store being modified was created on a bigger set of team members.");
  }
  const TeamMembersType& have = merged->TeamingPolicy.TeamMembers;
  // The number of members is fixed in both modes. The resolved policy is compared, not the
  // caller's, which may still hold names.
  if (resolved->TeamMembers.NumTeamMembers != have.NumTeamMembers) {
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING, "Attempt to change number of team members to %u from %u.",
                   static_cast<unsigned>(resolved->TeamMembers.NumTeamMembers),
                   static_cast<unsigned>(have.NumTeamMembers));
  }
  // A normal session must keep the same members. In bootstrap mode they may differ as long as the
  // number is equal, so three members can be given three new addresses but not four.
  if (!bootstrap && !osCltRelOps_IsEqualTeamMembers(&resolved->TeamMembers, &have)) {
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING, "Attempt to change team members.");
  }
  ServerCapabilitiesType capabilities{};
  if ((status = osCltTeamCmdPrv_GetTeamedCachedServerCapabilities(context, &capabilities)) != OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_PopulateTeamingPolicy(context, credentials, resolved.get(), populated.get(),
                                                      &capabilities)) != OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  // The encryption policy is null because a modify has no such parameter.
  if (!osCltTeamPrv_CheckPoliciesAgainstCapabilities(op.log(), pWritePolicy, pQuotaPolicy, pJobRetentionPolicy,
                                                     populated.get(), nullptr, &capabilities)) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed object store does not support new policies.");
  }
  const TeamMemberBitMask members = withTransports(context, ~TeamMemberBitMask{0});
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // The store's UUID and creation mask are carried over unchanged, and only the modification
    // UUID is new. The creation mask was found equal to the online mask above, so both masks in
    // the record hold the same value.
    teamingRecords[i] = ObjectStoreTeamingType{merged->ObjectStoreTeaming.TeamedObjectStoreUUID, static_cast<uint8_t>(i),
                                               merged->ObjectStoreTeaming.CreationTeamMemberBitMask, modifiedUUID,
                                               context->OnlineTeamMemberBitMask};
    records[i] = {context,      static_cast<uint8_t>(i), credentials,         pObjectStoreKey,
                  pDescription, pWritePolicy,           pQuotaPolicy,        pJobRetentionPolicy,
                  secureEraseOverwriteCount, populated.get(), kTeamMemberChangeModify, &teamingRecords[i], 0};
  }
  status = fanOut(context, osCltTeamCmdPrv_ModifyObjectStoreThread, records, members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // A normal session is already running for this store, so just the bootstrap path has to start
  // one, under the UUID the store already had.
  if (bootstrap) {
    status = osCltTeamCmdPrv_TeamedModeSession(context, credentials, pObjectStoreKey,
                                               &merged->ObjectStoreTeaming.TeamedObjectStoreUUID, nullptr, true, nullptr);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }
  return OSCLT_ERR_SUCCESS;
}

// Needs a normal session that is not degraded, so that no offline member keeps its copy. There is
// no bootstrap path.
ErrorNum teamedDeleteObjectStore(const Operation& op, ClientTeamingCmdContextType* context,
                                 const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                 ObjectStoreType* work, ObjectStoreTeamingType* teamingRecords) {
  ErrorNum status = osCltTeamCmdPrv_TeamedNormalModeCheck(op.log(), context, pObjectStoreKey);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (context->DegradedMode) return degradedRefusal(op, context);
  ObjectStoreTeamingListConsistencyStatusType consistency{};
  // No merged view is requested, since the checks below work on the members' own copies in work.
  status = osCltTeamCmdPrv_ListOneTeamedObjectStore(context, pClientCredentials, context->OnlineTeamMemberBitMask,
                                                    pObjectStoreKey, work, nullptr, &consistency);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  constexpr uint32_t kDeletable[] = {2, 3};  // Failed to Create, Configured
  // The literal 2 is the length of kDeletable and must change with it.
  if (!osCltTeamPrv_TeamedObjectStoreConfigStateIsOk(op.log(), consistency.ListTeamMemberBitMask, work, 2, kDeletable)) {
    return op.fail(OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL);
  }
  // Checks against the online mask, not the list mask, so an online member that did not list the
  // store is covered too.
  status = osCltTeamPrv_TeamedObjectStoreConsistencyChecks(op.log(), context->OnlineTeamMemberBitMask, work, true, true,
                                                           false, false);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  const TeamMemberBitMask members = withTransports(context, ~TeamMemberBitMask{0});
  DeleteStoreArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // A delete assigns no UUID or mask, so the caller's entry is cleared and no value from earlier
    // use reaches the thread.
    teamingRecords[i] = ObjectStoreTeamingType{};
    records[i] = {context, static_cast<uint8_t>(i), pClientCredentials, pObjectStoreKey, &teamingRecords[i], 0};
  }
  status = fanOut(context, osCltTeamCmdPrv_DeleteObjectStoreThread, records, members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamcmd

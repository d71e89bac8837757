// The store steps a teamed session shares: one teamed store listed on a set
// of members and checked or merged, the duplicate check, the teaming policy
// filled from the server's defaults, the store-creation permission, and the
// member threads of listing, creating, modifying and deleting a store.
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdStores.h"

using namespace teamcmd;

namespace {

// The result is the precision for "%.*s". Capping StringSize at the array capacity keeps a log
// call from reading past the key's buffer, and passing a length at all means the key need not be
// null-terminated.
int keyLength(const KeyType* key) { return static_cast<int>(std::min<uint32_t>(key->StringSize, OSCLT_STRING_CAPACITY)); }

// The -1802 of an exact-match listing means the key itself was refused.
ErrorNum keyFilterToKey(LogContextType* log, ErrorNum status) {
  // Other statuses pass through untouched, so a caller can hand over whatever failure the listing
  // gave without testing it first.
  if (status != OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER) return status;
  OSCLT_LOG_ERROR(log, "Translating OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER to OSCLT_ERR_INVALID_OBJECTSTORE_KEY");
  return OSCLT_ERR_INVALID_OBJECTSTORE_KEY;
}

// The key is copied into the filter, so the filter does not depend on the caller's key afterwards.
// Fields not set here stay zeroed.
ObjectStoreListFilterType exactFilter(const KeyType* key) {
  ObjectStoreListFilterType filter{};
  filter.KeyFilter.ExactMatch = true;
  filter.KeyFilter.Key = *key;
  return filter;
}

}  // namespace

// The thread's return value is always null, so what a member answered travels back through its
// ListStoreArguments record: count, partial and properties directly, and the store and list handle
// through the pointers it carries.
void* osCltTeamCmdPrv_ListObjectStoresThread(void* argument) {
  memberThread<ListStoreArguments>(
      argument, __func__, "Failed to List Object Stores for team member %d, error %d.",
      [](ListStoreArguments& r, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* credentials) {
        // The literal 1 asks for a single store per call. r.store points at one slot rather than
        // an array, so raising this number would overrun into the neighbouring member's slot.
        return osCltTrnCmd_ListObjectStores(transport, credentials, r.filter, 1, r.store, &r.properties, r.listHandle,
                                            &r.partial, &r.count);
      });
  return nullptr;
}

void* osCltTeamCmdPrv_CreateObjectStoreThread(void* argument) {
  memberThread<CreateStoreArguments>(
      argument, __func__, "Failed to Create Object Storefor team member %u, error %d.",
      [](CreateStoreArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        // The membership change is fixed to create here, unlike the modify thread, which takes it
        // from the record.
        return osCltTrnCmd_CreateObjectStore(transport, credentials, r.storeKey, r.description, r.writePolicy,
                                             r.quotaPolicy, r.jobRetentionPolicy, r.storageEncryptionPolicy,
                                             r.teamingPolicy, r.dedupeStoreName, r.teaming, kTeamMemberChangeCreate);
      });
  return nullptr;
}

void* osCltTeamCmdPrv_ModifyObjectStoreThread(void* argument) {
  memberThread<ModifyStoreArguments>(
      argument, __func__, "Failed to Modify Object Store for team member %u, error %d.",
      [](ModifyStoreArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        // One modify thread serves several kinds of membership change, so whoever fills the record
        // must set change as well as the policies.
        return osCltTrnCmd_ModifyObjectStore(transport, credentials, r.storeKey, r.description, r.writePolicy,
                                             r.quotaPolicy, r.jobRetentionPolicy, r.secureEraseOverwriteCount,
                                             r.teamingPolicy, r.teaming, static_cast<uint8_t>(r.change));
      });
  return nullptr;
}

void* osCltTeamCmdPrv_DeleteObjectStoreThread(void* argument) {
  memberThread<DeleteStoreArguments>(
      argument, __func__, "Failed to Delete Object Store for team member %u, error %d.",
      [](DeleteStoreArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        return osCltTrnCmd_DeleteObjectStore(transport, credentials, r.storeKey, r.teaming, kTeamMemberChangeDelete);
      });
  return nullptr;
}

// Lists one store from each member in parallel, then reduces the answers to one result. The count
// is zeroed first and set to 1 only at the very end, so an early return never reports a store. The
// caller supplies work with a slot for each member index in use, and may pass null for
// pObjectStore or pConsistencyStatus to skip that step.
ErrorNum osCltTeamCmdPrv_ListTeamedObjectStore(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                               const ObjectStoreListFilterType* pFilter, bool firstPage,
                                               CompoundListHandleType* pListHandle, ObjectStoreType* work,
                                               ObjectStoreType* pObjectStore,
                                               ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatus,
                                               uint32_t* pCount) {
  LogContextType* log = &context->LogContext;
  *pCount = 0;
  // Records are indexed by team member, not packed, so the slots of members outside the mask stay
  // zeroed and are skipped by the same mask test in both loops.
  ListStoreArguments records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // Transports are checked while the records are being filled, before any thread starts, so a
    // missing connection fails the whole listing instead of leaving some members already queried.
    if (!context->Transports[i]) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
                   "Null transport. bitMaskOfTeamMembers : %lx, teamMemberIndex : %u.", members, i);
      OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    ListHandleType& handle = pListHandle->ListHandle[i];
    // The first page stamps each member's handle as ordered by UUID, and later pages insist on
    // finding that stamp. Combining one store per member into one result relies on the members
    // walking their stores in the same order.
    if (firstPage) {
      handle.OrderedByUUID = true;
    } else if (!handle.OrderedByUUID) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_LIST_HANDLE,
                     "Expected List Handle %u to contain OrderByUUID true but it actually contains %u.", i,
                     static_cast<unsigned>(handle.OrderedByUUID));
      return OSCLT_ERR_INVALID_LIST_HANDLE;
    }
    ListStoreArguments& r = records[i];
    r.context = context;
    r.memberIndex = static_cast<uint8_t>(i);
    r.credentials = pClientCredentials;
    r.filter = pFilter;
    // Each thread writes only to its own slot and its own list handle, while the filter and the
    // credentials are shared through const pointers.
    r.store = &work[i];
    r.listHandle = &handle;
  }
  // The compound handle remembers which members the listing began with. A listing started on
  // members 0 and 1 cannot be continued on 0, 1 and 2, because member 2 would have no position
  // matching the others.
  if (firstPage) {
    pListHandle->IsTeamed = true;
    pListHandle->TeamMemberBitMask = members;
  } else if (!pListHandle->IsTeamed) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_LIST_HANDLE, "Compound List Handle has IsTeamed=%d in teamed mode.",
                   static_cast<int>(pListHandle->IsTeamed));
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  } else if (pListHandle->TeamMemberBitMask != members) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_LIST_HANDLE,
                   "Expected Compound List Handle to contain TeamMemberBitMask=0x%lx but it actually contains 0x%lx.",
                   members, pListHandle->TeamMemberBitMask);
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  }
  ErrorNum status = fanOut(context, osCltTeamCmdPrv_ListObjectStoresThread, records, members, true);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "SpawnerJoiner failed for List Object Stores, error %d.", status);
    return status;
  }
  // Collects the members that returned a store. It is always a subset of members, and the later
  // steps use it so that empty slots are not compared or merged.
  TeamMemberBitMask found = 0;
  int preferred = -1;
  DateType latest{};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const ListStoreArguments& r = records[i];
    if (r.count > 1) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Team member %u returned %u results but we asked for only 1.", i,
                     r.count);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // This is tested before the empty case below, so a member flagging partial data fails the
    // listing even when it returned no store.
    if (r.partial) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly got partial data from team member %u", i);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // A member without the store is not an error here. Callers that need it everywhere compare the
    // consistency mask with their own member mask.
    if (r.count == 0) continue;
    found |= memberBit(i);
    const DateType& date = work[i].LastModifiedDateUTC;
    // The member with the latest modification date leads the merge. While latest is still blank,
    // the next member found takes over. With a blank date on member 0, 1 March on member 1 and 5
    // March on member 2, preferred moves from 0 to 1 to 2. If all dates are blank, the last member
    // found wins.
    if (osCltRelOps_IsBlankDate(&latest) || osCltRelOps_IsDateOrder(&latest, &date, false)) {
      latest = date;
      preferred = static_cast<int>(i);
    }
  }
  // Nothing found is a success with a count of zero, and the output structures are left as the
  // caller passed them. Callers must therefore look at the count and not only at the status.
  if (found == 0) return OSCLT_ERR_SUCCESS;
  if (preferred < 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not decide on preferredTeamMemberIndex.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (pConsistencyStatus) {
    status = osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(log, found, true, work, pConsistencyStatus);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_GOTO(log, status);
      return status;
    }
  }
  if (pObjectStore) {
    status = osCltTeamPrv_MergeObjectStore(log, static_cast<uint8_t>(preferred), found, work, pObjectStore);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "MergeObjectStore failed, error %d.", status);
      return status;
    }
  }
  *pCount = 1;
  return OSCLT_ERR_SUCCESS;
}

// Fetches a single store by exact key and verifies each member's copy. Pass work to keep the
// per-member copies for further checks, or null to have a temporary area used. pConsistencyStatus
// is read after the listing, so unlike in the listing itself it must not be null.
ErrorNum osCltTeamCmdPrv_ListOneTeamedObjectStore(ClientTeamingCmdContextType* context,
                                                  const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                                  const KeyType* pObjectStoreKey, ObjectStoreType* work,
                                                  ObjectStoreType* pObjectStore,
                                                  ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatus) {
  LogContextType* log = &context->LogContext;
  // Declared outside the branch so that a locally allocated area lives until the function returns,
  // since work points into it during the checks below.
  WorkArea<ObjectStoreType> own;
  if (!work) {
    own = workArea<ObjectStoreType>();
    if (!own) {
      OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
    work = own.get();
  }
  const ObjectStoreListFilterType filter = exactFilter(pObjectStoreKey);
  // A fresh handle with firstPage set makes this a one-shot lookup. The handle is dropped
  // afterwards and never continued.
  CompoundListHandleType handle{};
  uint32_t count = 0;
  ErrorNum status = osCltTeamCmdPrv_ListTeamedObjectStore(context, pClientCredentials, members, &filter, true, &handle,
                                                          work, pObjectStore, pConsistencyStatus, &count);
  if (status != OSCLT_ERR_SUCCESS) {
    status = keyFilterToKey(log, status);
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // The listing reports a missing store as success with a zero count, and this turns it into an
  // error for callers that expect the store to exist.
  if (count == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_KEY_NOT_FOUND, "Attempt to contract non-existent store.");
    return OSCLT_ERR_OBJECTSTORE_KEY_NOT_FOUND;
  }
  // Only slots of members in the consistency mask are inspected, because the others hold no
  // returned store and would fail the teamed test for the wrong reason.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(pConsistencyStatus->ListTeamMemberBitMask & memberBit(i))) continue;
    const ObjectStoreType& store = work[i];
    if (!store.TeamingPolicy.IsTeamed) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_TEAMED, "Team member %u has IsTeamed=%u.", i,
                     static_cast<unsigned>(store.TeamingPolicy.IsTeamed));
      return OSCLT_ERR_OBJECTSTORE_NOT_TEAMED;
    }
    if (!osCltRelOps_IsEqualKey(&store.Key, pObjectStoreKey)) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Team members %u have different key. %.*s, %.*s.", i,
                     keyLength(pObjectStoreKey), pObjectStoreKey->String, keyLength(&store.Key), store.Key.String);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // The index recorded in the store must equal the slot it came from. A copy fetched from member
    // 2 that says it belongs to member 1 is rejected, even though its key matches.
    if (store.ObjectStoreTeaming.TeamMemberIndex != i) {
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_TEAMED_OBJECTSTORE_TEAMING_POLICY_INCONSISTENCY,
                     "Team member %u index mismatch %u.", i,
                     static_cast<unsigned>(store.ObjectStoreTeaming.TeamMemberIndex));
      return OSCLT_CLTERR_TEAMED_OBJECTSTORE_TEAMING_POLICY_INCONSISTENCY;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Stricter than the single lookup: the store must be present on all requested members and pass the
// cross-member checks. pObjectStore is already merged by the time those checks run, so its content
// counts only when the return value is success.
ErrorNum osCltTeamCmdPrv_GetMergedObjectStore(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                              const KeyType* pObjectStoreKey, bool strict, bool requireOnline,
                                              bool requireConfigured, ObjectStoreType* pObjectStore) {
  LogContextType* log = &context->LogContext;
  // Only the listed members' slots are written and read.
  auto work = workArea<ObjectStoreType>(members);
  if (!work) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  ObjectStoreTeamingListConsistencyStatusType consistency{};
  ErrorNum status = osCltTeamCmdPrv_ListOneTeamedObjectStore(context, pClientCredentials, members, pObjectStoreKey,
                                                             work.get(), pObjectStore, &consistency);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // With members 0, 1 and 2 requested and the store found only on 0 and 2, the lookup above
  // succeeds and this comparison rejects it. A store found on no member has already ended as key
  // not found.
  if (consistency.ListTeamMemberBitMask != members) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING,
                   "Object Store being listed is not found on all team members.");
    return OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING;
  }
  status = osCltTeamPrv_TeamedObjectStoreConsistencyChecks(log, members, work.get(), true, strict, requireConfigured,
                                                           requireOnline);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, "Found teaming inconsistency across teamed object store");
  return status;
}

// Succeeds only when no member has the key. It calls the listing directly because the single
// lookup would turn absence into an error, and would report a non-teamed store under the same key
// as not teamed instead of as a duplicate.
ErrorNum osCltTeamCmdPrv_CheckForDuplicateTeamedObjectStore(ClientTeamingCmdContextType* context,
                                                            const CredentialsType* pClientCredentials,
                                                            TeamMemberBitMask members, const KeyType* pObjectStoreKey) {
  LogContextType* log = &context->LogContext;
  auto work = workArea<ObjectStoreType>();
  // The merged store goes on the heap, and the non-throwing form lets an allocation failure become
  // an error code like the other failures here.
  std::unique_ptr<ObjectStoreType> merged(new (std::nothrow) ObjectStoreType());
  if (!work || !merged) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  const ObjectStoreListFilterType filter = exactFilter(pObjectStoreKey);
  CompoundListHandleType handle{};
  ObjectStoreTeamingListConsistencyStatusType consistency{};
  uint32_t count = 0;
  // The merged store and consistency status are not read afterwards, but an error while producing
  // them still ends the check before the count is examined.
  ErrorNum status = osCltTeamCmdPrv_ListTeamedObjectStore(context, pClientCredentials, members, &filter, true, &handle,
                                                          work.get(), merged.get(), &consistency, &count);
  if (status != OSCLT_ERR_SUCCESS) {
    status = keyFilterToKey(log, status);
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // One member holding the key is enough, since the count is 1 whenever any member returned a
  // store.
  if (count > 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_DUPLICATE_OBJECTSTORE_KEY, "duplicate store found : %.*s.", keyLength(pObjectStoreKey),
                   pObjectStoreKey->String);
    return OSCLT_ERR_DUPLICATE_OBJECTSTORE_KEY;
  }
  return OSCLT_ERR_SUCCESS;
}

// Starts from a copy of the caller's policy and asks the server for defaults only if the caller
// left the tuning groups blank. The input and output must be separate objects, because the input
// is read again after the output has been handed to the server call.
ErrorNum osCltTeamCmdPrv_PopulateTeamingPolicy(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials,
                                               const TeamingPolicyType* pTeamingPolicyIn,
                                               TeamingPolicyType* pTeamingPolicyOut,
                                               const ServerCapabilitiesType* pServerCapabilities) {
  *pTeamingPolicyOut = *pTeamingPolicyIn;
  // One non-blank group keeps the whole policy as given. A caller who sets only BidProperties gets
  // blank routing properties back, not server defaults, and no request is sent.
  if (!osCltRelOps_IsBlankBidProperties(&pTeamingPolicyIn->BidProperties) ||
      !osCltRelOps_IsBlankRoutingProperties(&pTeamingPolicyIn->RoutingProperties) ||
      !osCltRelOps_IsBlankTeamCapabilities(&pTeamingPolicyIn->TeamCapabilities)) {
    return OSCLT_ERR_SUCCESS;
  }
  // The defaults come from the initial team member alone, so the credentials are prepared for that
  // member's index to match its transport.
  const CredentialsSecureModeType credentials =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  const ErrorNum status =
      osCltTrnCmd_TeamedGetDefaultTeamingPolicy(initialTransport(context), &credentials, pTeamingPolicyOut);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(&context->LogContext, status);
    return status;
  }
  // The team's identity belongs to the caller, so these two fields are put back in case the
  // defaults replaced them.
  pTeamingPolicyOut->IsTeamed = pTeamingPolicyIn->IsTeamed;
  pTeamingPolicyOut->TeamMembers = pTeamingPolicyIn->TeamMembers;
  TeamCapabilitiesType& capabilities = pTeamingPolicyOut->TeamCapabilities;
  // These four permissions follow what the server says it supports, whatever the default policy
  // held. A policy supplied by the caller returned earlier and is not adjusted this way.
  capabilities.AllowAddTeamMembers = pServerCapabilities->SupportTeamingAddTeamMembers;
  capabilities.AllowRemoveTeamMembers = pServerCapabilities->SupportTeamingRemoveTeamMembers;
  capabilities.AllowDegradedOperation = pServerCapabilities->SupportTeamingDegradedOperation;
  capabilities.AllowRedundancy = pServerCapabilities->SupportTeamingRedundancy;
  return OSCLT_ERR_SUCCESS;
}

// Judges only the properties passed in and reserves nothing, so the answer is as current as that
// snapshot. Permission is tested before capacity, so a client without the right gets the
// permission error even when the server is also full.
ErrorNum osCltTeamCmdPrv_CanCreatStore(LogContextType* log, const ServerPropertiesType* pServerProperties) {
  const char* name = "osCltTeamCmdPrv_CanCreatStore";
  if (!pServerProperties->CanClientCreateObjectStores) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, name, __LINE__, "Client cannot create object stores");
    osCltTbl_LogReturnStatus(log, __FILE__, name, __LINE__, OSCLT_ERR_PERMISSION_DENIED);
    return OSCLT_ERR_PERMISSION_DENIED;
  }
  // Either count at zero refuses the creation: with 10 free object stores and 0 free dedupe stores
  // the result is still the maximum-stores error.
  if (pServerProperties->FreeObjectStores == 0 || pServerProperties->FreeDedupeStores == 0) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, name, __LINE__, "FreeObjectStores : %lu, FreeDedupeStores : %lu.",
                 pServerProperties->FreeObjectStores, pServerProperties->FreeDedupeStores);
    osCltTbl_LogReturnStatus(log, __FILE__, name, __LINE__, OSCLT_ERR_MAXIMUM_OBJECTSTORES);
    return OSCLT_ERR_MAXIMUM_OBJECTSTORES;
  }
  return OSCLT_ERR_SUCCESS;
}

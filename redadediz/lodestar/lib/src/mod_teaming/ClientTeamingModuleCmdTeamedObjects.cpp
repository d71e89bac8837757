// Creating, modifying and deleting a teamed object, and the lookups that
// find one teamed object on every member. Each member gets its own teaming
// record; only a failed create is undone, on the members where it went in.
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdObjects.h"

using namespace teamcmd;

// Creates the object on one member, using the teaming record prepared for that member.
// teamedCreateObject later reads the status in each argument record to learn where the create went
// in.
void* osCltTeamCmdPrv_CreateObjectThread(void* argument) {
  memberThread<CreateObjectArguments>(
      argument, __func__, "Failed to Create Object for team member %d, error %d.",
      [](CreateObjectArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        return osCltTrnCmd_CreateObject(transport, credentials, r.storeKey, r.objectKey, r.storageMode, r.tagList,
                                        r.meta, r.teaming, kTeamMemberChangeCreate, r.expansionSize);
      });
  return nullptr;
}

// Changes the tags and meta of the object on one member. The kind of change comes from the
// argument record, while the create and delete threads each pass a fixed one.
void* osCltTeamCmdPrv_ModifyObjectMetaThread(void* argument) {
  memberThread<ModifyObjectMetaArguments>(
      argument, __func__, "Failed to Modify Object Meta for team member %d, error %d.",
      [](ModifyObjectMetaArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        return osCltTrnCmd_ModifyObjectMeta(transport, credentials, r.storeKey, r.objectKey, r.tagList, r.meta,
                                            r.teaming, static_cast<uint8_t>(r.change));
      });
  return nullptr;
}

// Deletes the object on one member and treats a missing key as success. The notFound flag
// preserves the difference, so teamedDeleteObject can tell a real delete from a member that had
// nothing. The flag is written on success and failure alike and must point to a valid slot.
void* osCltTeamCmdPrv_DeleteObjectThread(void* argument) {
  memberThread<DeleteObjectArguments>(
      argument, __func__, "Failed to Delete Object for team member %d, error %d.",
      [](DeleteObjectArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        ErrorNum status =
            osCltTrnCmd_DeleteObject(transport, credentials, r.storeKey, r.objectKey, r.teaming, kTeamMemberChangeDelete);
        // A member that no longer holds the object has nothing left to delete.
        *r.notFound = status == OSCLT_ERR_OBJECT_KEY_NOT_FOUND;
        if (*r.notFound) {
          OSCLT_LOG_INFO(&r.context->LogContext,
                         "Changing error code from OSCLT_ERR_OBJECT_KEY_NOT_FOUND to OSCLT_ERR_SUCCESS");
          status = OSCLT_ERR_SUCCESS;
        }
        return status;
      });
  return nullptr;
}

// Asks every member that has a transport for this exact key, prefers the copy with the latest meta
// change, computes the consistency report and merges the copies. The report is handed back without
// being judged; that is left to the caller. The work array is indexed by member number and needs
// room for OSCLT_MAXIMUM_TEAM_MEMBERS entries.
ErrorNum osCltTeamCmdPrv_ListOneTeamedObject(ClientTeamingCmdContextType* context,
                                             const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                             const KeyType* pObjectKey, bool includeMeta, bool quietNotFound,
                                             ObjectType* work, uint8_t* memberMeta, ObjectType* pObjectTeamedMerged,
                                             ObjectTeamingListConsistencyStatusType* pConsistency) {
  LogContextType* log = &context->LogContext;
  ObjectListFilterType filter{};
  filter.KeyFilter.ExactMatch = true;
  filter.KeyFilter.Key = *pObjectKey;
  // On entry the merged object's Meta describes the caller's buffer, so its size is the capacity
  // given to each member.
  const uint32_t metaSize = includeMeta ? pObjectTeamedMerged->Meta.BufferSize : 0;
  const TeamMemberBitMask members = withTransports(context, ~TeamMemberBitMask{0});
  std::unique_ptr<uint8_t[]> ownMeta;
  // A caller that passes memberMeta can still read the members' meta through work afterwards.
  // Otherwise the area belongs to this call and is released on return.
  if (includeMeta && !memberMeta) {
    ownMeta = memberMetaArea(context, metaSize);
    if (!ownMeta) {
      OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
    memberMeta = ownMeta.get();
  }
  auto records = workArea<ListObjectsArguments>();
  auto handles = workArea<ListHandleType>();
  if (!records || !handles) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  bool partial[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  uint32_t returned[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Areas are handed out to the members asked, without gaps for absent ones. With members 0 and 2
  // and 512 bytes each, member 2 starts at offset 512.
  size_t metaOffset = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // Clears what an earlier use of the array left behind; entries of members that are not asked
    // stay as they were.
    work[i] = ObjectType{};
    BufferType meta{};
    if (includeMeta) {
      meta = BufferType{metaSize, memberMeta + metaOffset};
      metaOffset += metaSize;
    }
    // The initializer is positional and must follow the field order of ListObjectsArguments. The
    // true and 1 ask for ascending order and a single result.
    records[i] = ListObjectsArguments{context,  static_cast<uint8_t>(i), pClientCredentials, pObjectStoreKey,
                                      &filter,  includeMeta,             true,               1,
                                      &work[i], meta,                    &handles[i],        &partial[i],
                                      &returned[i], 0};
  }
  ErrorNum status = fanOut(context, osCltTeamCmdPrv_ListObjectsThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "SpawnerJoiner failed for List Objects, error %d.", status);
    // The filter was built here from the caller's key, so a complaint about the filter is reported
    // as one about the key.
    if (status == OSCLT_ERR_INVALID_OBJECT_KEY_FILTER) {
      OSCLT_LOG_ERROR(log, "Translating OSCLT_ERR_INVALID_OBJECT_KEY_FILTER to OSCLT_ERR_INVALID_OBJECT_KEY");
      status = OSCLT_ERR_INVALID_OBJECT_KEY;
    }
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  TeamMemberBitMask listed = 0;
  int preferred = -1;
  DateType latest{};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // One result was requested and work has one entry per member, so a larger count is an internal
    // error.
    if (returned[i] > 1) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Team member %u returned %u results but we asked for only 1.", i,
                     returned[i]);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    if (partial[i]) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Team member %u unexpectedly returned partial data.", i);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // A member without the object is no error at this point. It is merely absent from listed, and
    // osCltTeamCmdPrv_GetMergedObject later compares that set with the creation mask.
    if (returned[i] == 0) continue;
    listed |= memberBit(i);
    const DateType& date = work[i].MetaLastModifiedDateUTC;
    // The first copy found is taken because latest is still blank, and a later member replaces it
    // only by the date comparison or while latest still tests as blank.
    if (osCltRelOps_IsBlankDate(&latest) || osCltRelOps_IsDateOrder(&latest, &date, false)) {
      latest = date;
      preferred = static_cast<int>(i);
    }
  }
  if (listed == 0) {
    // quietNotFound lowers the logging only; the returned error is the same. teamedCreateObject
    // sets it because a missing object is what it hopes for.
    const uint32_t level = quietNotFound ? OSCLT_LOG_LEVEL_INFO : OSCLT_LOG_LEVEL_ERROR;
    OSCLT_LOG(log, level, "Object : %.*s not found in store : %.*s.", keyLength(pObjectKey), pObjectKey->String,
              keyLength(pObjectStoreKey), pObjectStoreKey->String);
    if (!quietNotFound) OSCLT_LOG_GOTO(log, OSCLT_ERR_OBJECT_KEY_NOT_FOUND);
    return OSCLT_ERR_OBJECT_KEY_NOT_FOUND;
  }
  if (preferred < 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not decide on preferredTeamMemberIndex.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Members without the object keep a null pointer, while the merge further down takes the whole
  // work array together with listed.
  const ObjectType* pointers[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (listed & memberBit(i)) pointers[i] = &work[i];
  }
  status = osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(log, listed, true, pointers, pConsistency);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // The merge works on a copy of the buffer description and gets none at all when meta was not
  // requested.
  BufferType cursor = pObjectTeamedMerged->Meta;
  bool mergePartial = false;
  status = osCltTeamPrv_MergeObject(log, static_cast<uint8_t>(preferred), listed, work, pObjectTeamedMerged,
                                    includeMeta ? &cursor : nullptr, &mergePartial);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "MergeObject failed, error %d.", status);
    return status;
  }
  // The owned area is freed on return, and clearing these descriptors keeps the caller's work
  // entries from pointing into it.
  if (ownMeta) {
    // The members' meta lived in this call's own area.
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (listed & memberBit(i)) work[i].Meta = BufferType{};
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Looks the object up through osCltTeamCmdPrv_ListOneTeamedObject and then demands that the copies
// agree, are in the configured state, and sit on exactly the members where the object was created,
// all of them online. pObjectTeamedMerged is already filled when one of these later checks fails,
// so its contents count only on success.
ErrorNum osCltTeamCmdPrv_GetMergedObject(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const KeyType* pObjectKey, bool includeMeta, bool checkMetaConsistency,
                                         bool strict, bool ignoreExpansion, ObjectType* pObjectTeamedMerged) {
  LogContextType* log = &context->LogContext;
  const uint32_t metaSize = pObjectTeamedMerged->Meta.BufferSize;
  // Meta can be fetched only into a buffer with a size, and it can be compared only if it is
  // fetched. Other combinations are a mistake in the calling code.
  if ((includeMeta && metaSize == 0) || (checkMetaConsistency && !includeMeta)) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  auto work = workArea<ObjectType>();
  std::unique_ptr<uint8_t[]> memberMeta;
  // The meta comparison reads the members' buffers after the listing has returned, so they must be
  // owned here. Without it a null pointer is passed, and the listing uses an area of its own if it
  // needs one.
  if (checkMetaConsistency) memberMeta = memberMetaArea(context, metaSize);
  if (!work || (checkMetaConsistency && !memberMeta)) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  ObjectTeamingListConsistencyStatusType report{};
  ErrorNum status = osCltTeamCmdPrv_ListOneTeamedObject(context, pClientCredentials, pObjectStoreKey, pObjectKey,
                                                        includeMeta, false, work.get(), memberMeta.get(),
                                                        pObjectTeamedMerged, &report);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const ObjectTeamingType& teaming = pObjectTeamedMerged->ObjectTeaming;
  // The members that really returned the object, as opposed to those its teaming record names.
  const TeamMemberBitMask listed = report.ListTeamMemberBitMask;
  // After an expansion the new members hold the object but none of its
  // data: the last data write names fewer members than list it.
  if (ignoreExpansion && report.BitMaskInconsistency && !report.CreationBitMaskInconsistency &&
      !report.MetaLastModifiedBitMaskInconsistency && !report.DataLastModifiedBitMaskInconsistency &&
      listed == teaming.CreationTeamMemberBitMask && listed == teaming.MetaLastModifiedTeamMemberBitMask &&
      listed != teaming.DataLastModifiedTeamMemberBitMask) {
    // For example, an object written on members 0 and 1 and expanded to member 2 is listed by all
    // three, and its creation and meta masks name all three, but its data mask still names 0 and
    // 1.
    OSCLT_LOG_INFO(log, "Ignoring BitMaskInconsistency for object : %.*s (store : %.*s) expansion.",
                   keyLength(pObjectKey), pObjectKey->String, keyLength(pObjectStoreKey), pObjectStoreKey->String);
    OSCLT_LOG_INFO(log, "DataLastModifiedTeamMemberBitMask : %lx, ListTeamMemberBitMask : %lx",
                   teaming.DataLastModifiedTeamMemberBitMask, listed);
    // Only this flag is cleared. The check that follows still sees all other inconsistencies in
    // the report.
    report.BitMaskInconsistency = false;
  }
  status = osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(log, &report, strict);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // The list of accepted states has one entry, hence the count of 1 in the call.
  const uint32_t configured = OSCMN_CONFIG_STATE_CONFIGURED;
  if (!osCltTeamPrv_TeamedObjectConfigStateIsOk(log, listed, work.get(), 1, &configured)) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_OBJECT_NOT_OPERATIONAL);
    return OSCLT_ERR_OBJECT_NOT_OPERATIONAL;
  }
  if (checkMetaConsistency) {
    // Compares the buffers in memberMeta, to which the work entries still point.
    status = osCltTeamPrv_CheckObjectMetaConsistency(log, listed, work.get());
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Teamed object meta consistency check failed with error : %d.", status);
      return status;
    }
  }
  // Any creation member left after removing the online ones is out of reach: created on 0, 1 and 2
  // with 0 and 1 online leaves member 2. This comes before the comparison with listed, so that an
  // offline holder is reported as degraded mode and not as an inconsistency.
  if ((teaming.CreationTeamMemberBitMask & ~context->OnlineTeamMemberBitMask) != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE,
                   "All members holding this object should be online. OnlineTeamMemberBitMask : %lx, "
                   "CreationTeamMemberBitMask : %lx",
                   context->OnlineTeamMemberBitMask, teaming.CreationTeamMemberBitMask);
    return OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE;
  }
  // All creation members are online by now, so a difference means that a reachable member lacks
  // the object or that one outside the mask has it. Callers may therefore use the creation mask as
  // the set of holders.
  if (teaming.CreationTeamMemberBitMask != listed) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_TEAMED_OBJECT_BITMASK_INCONSISTENCY,
                   "Object is not found in all members where it was originally created. ListTeamMemberBitMask : %lx, "
                   "CreationTeamMemberBitMask : %lx",
                   listed, teaming.CreationTeamMemberBitMask);
    return OSCLT_CLTERR_TEAMED_OBJECT_BITMASK_INCONSISTENCY;
  }
  return OSCLT_ERR_SUCCESS;
}

// Works out which members a delete has to address. It joins the creation masks of all listed
// copies, so a member that did not list the object is still included if another copy names it, and
// then keeps only members of the store. Copies naming {0,1} and {0,2} in a store on {0,1} give
// {0,1}. The result is written even when the online check then fails, and it can be empty.
ErrorNum osCltTeamCmdPrv_BuildObjectBitmask(LogContextType* log, TeamMemberBitMask onlineTeamMemberBitMask,
                                            TeamMemberBitMask storeCreationTeamMemberBitMask,
                                            TeamMemberBitMask listTeamMemberBitMask, const ObjectType* work,
                                            TeamMemberBitMask* pObjectBitmask) {
  TeamMemberBitMask holders = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Only entries of listing members are read, as the others need not hold a valid copy.
    if (listTeamMemberBitMask & memberBit(i)) holders |= work[i].ObjectTeaming.CreationTeamMemberBitMask;
  }
  *pObjectBitmask = holders & storeCreationTeamMemberBitMask;
  OSCLT_LOG_INFO(log, "listTeamMemberBitMask : %lx, CurrentObjectBitmask : %lx.", listTeamMemberBitMask,
                 *pObjectBitmask);
  // A single offline holder refuses the operation, because that member's copy would be left
  // behind.
  if ((*pObjectBitmask & ~onlineTeamMemberBitMask) != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE,
                   "All members holding this object should be online. OnlineTeamMemberBitMask : %lx.",
                   onlineTeamMemberBitMask);
    return OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE;
  }
  return OSCLT_ERR_SUCCESS;
}

namespace teamcmd {

namespace {

// The teamed store of the session, as every online member holds it.
ErrorNum mergedStore(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                     const KeyType* pObjectStoreKey, ObjectStoreType* store) {
  const ErrorNum status = osCltTeamCmdPrv_GetMergedObjectStore(
      context, credentials, context->OnlineTeamMemberBitMask, pObjectStoreKey, !context->DegradedMode, true, true, store);
  // Failures are reported here, so callers return the status without passing it to op.fail again.
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return OSCLT_ERR_SUCCESS;
}

// Like mergedStore, it reports its own failures, and callers hand its status straight back.
ErrorNum cachedCapabilities(const Operation& op, ClientTeamingCmdContextType* context,
                            ServerCapabilitiesType* capabilities) {
  const ErrorNum status = osCltTeamCmdPrv_GetTeamedCachedServerCapabilities(context, capabilities);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamCmdPrv_GetTeamedCachedServerCapabilities returned error %d.", status);
  }
  return OSCLT_ERR_SUCCESS;
}

// Counts the set bits of the mask; the ll form of the compiler builtin covers 64 bits.
uint32_t memberCount(TeamMemberBitMask members) { return static_cast<uint32_t>(__builtin_popcountll(members)); }

}  // namespace

// Settles everything that can be checked or fetched beforehand before it changes a member:
// attributes, a free key, UUIDs, target members, redundancy and memory. The create then goes to
// all target members at once, and if any of them fails, those that succeeded are asked to delete
// the object again.
ErrorNum teamedCreateObject(const Operation& op, ClientTeamingCmdContextType* context,
                            const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                            const KeyType* pObjectKey, const StorageModeType* pObjectStorageMode,
                            const TagListType* pObjectTagList, const BufferType* pObjectMeta, ObjectType* work,
                            ObjectTeamingType* teamingRecords) {
  ServerCapabilitiesType capabilities{};
  ErrorNum status = cachedCapabilities(op, context, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return status;
  std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<ObjectType> existing(new (std::nothrow) ObjectType());
  if (!store || !existing) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  if ((status = mergedStore(op, context, pClientCredentials, pObjectStoreKey, store.get())) != OSCLT_ERR_SUCCESS) {
    return status;
  }
  // Needs both the capabilities and the store, which is why they are fetched first.
  status = osCltTeamPrv_CheckObjectAttributesAgainstCapabilities(op.log(), kTeamMemberChangeCreate, pObjectStorageMode,
                                                                 pObjectTagList, pObjectMeta, &capabilities,
                                                                 store.get());
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  ObjectTeamingListConsistencyStatusType report{};
  // Not found is the answer wanted here. Success means that some member already holds the key, and
  // any other error leaves the question open and ends the create. The merged object and the report
  // are not used any further.
  status = osCltTeamCmdPrv_ListOneTeamedObject(context, pClientCredentials, pObjectStoreKey, pObjectKey, false, true,
                                               work, nullptr, existing.get(), &report);
  if (status == OSCLT_ERR_SUCCESS) return op.fail(OSCLT_ERR_DUPLICATE_OBJECT_KEY, "Attempt to create duplicate object.");
  if (status != OSCLT_ERR_OBJECT_KEY_NOT_FOUND) return op.fail(status);

  ObjectTeamingType teaming{};
  // Three separate UUIDs, for the object, its meta and its data. The chain stops at the first
  // failure with that error in status.
  if ((status = osCltTeamCmdPrv_TeamedGetUUID(context, pClientCredentials, &teaming.TeamedObjectUUID)) !=
          OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_TeamedGetUUID(context, pClientCredentials, &teaming.MetaLastModifiedUUID)) !=
          OSCLT_ERR_SUCCESS ||
      (status = osCltTeamCmdPrv_TeamedGetUUID(context, pClientCredentials, &teaming.DataLastModifiedUUID)) !=
          OSCLT_ERR_SUCCESS) {
    return op.fail(status);
  }
  // Refers into the store object, which must stay alive as long as routing is used.
  const RoutingPropertiesType& routing = store->TeamingPolicy.RoutingProperties;
  const TeamMemberBitMask online = context->OnlineTeamMemberBitMask;
  // A zero mask means no restriction. Otherwise only allowed members that are online remain: {1,2}
  // with {0,1} online gives {1}, while {2} gives an empty set, which is refused next.
  const TeamMemberBitMask createSet =
      routing.RestrictToTeamMemberBitMask ? routing.RestrictToTeamMemberBitMask & online : online;
  if (createSet == 0) {
    return op.fail(OSCLT_CLTERR_RESTRICTION_REMOVES_ALL_TEAM_MEMBERS, "bitMaskOfTeamMembersOnWhichToCreate is zero.");
  }
  if (routing.SegmentDuplication != 0) {
    // Redundancy is refused outright when the cached capabilities do not support it, before the
    // members are counted.
    if (!capabilities.SupportTeamingRedundancy) {
      osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
                   "Redundant writes not supported. Requested DataSegmentDuplication value : %lu",
                   routing.SegmentDuplication);
      return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "OSCLTPRV_SUPPORT_TEAMING_REDUNDANCY : %s, SupportTeamingRedundancy : %s.",
                     "Yes", yesNo(capabilities.SupportTeamingRedundancy));
    }
    const uint32_t count = memberCount(createSet);
    // Each duplicate needs a member besides the one with the first copy. A duplication of 2 needs
    // three members, so a create set of two is refused. The count is of createSet, so a routing
    // restriction can cause this even when enough members are online.
    if (count < routing.SegmentDuplication + 1) {
      osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
                   "Not enough team members to support requested redundancy requirements.");
      return op.fail(OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, "numMembersOnline : %u (%lx, %lx, %lx), SegmentDuplication : %lu",
                     count, online, routing.RestrictToTeamMemberBitMask, createSet, routing.SegmentDuplication);
    }
  }
  // A new object starts with all three masks equal. osCltTeamCmdPrv_GetMergedObject later compares
  // them with the members that list the object.
  teaming.CreationTeamMemberBitMask = teaming.MetaLastModifiedTeamMemberBitMask =
      teaming.DataLastModifiedTeamMemberBitMask = createSet;
  teaming.DataSegmentDuplication = routing.SegmentDuplication;

  // The delete records are allocated along with the create records, so the undo path can't fail
  // for lack of memory once members have been changed.
  auto creates = workArea<CreateObjectArguments>();
  auto deletes = workArea<DeleteObjectArguments>();
  if (!creates || !deletes) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(createSet & memberBit(i))) continue;
    // Each member gets its own copy of the same teaming record, because its argument record holds
    // a pointer to it.
    teamingRecords[i] = teaming;
    // Positional, so the order must match the fields of CreateObjectArguments. Slots outside
    // createSet are not filled, and the fan-out is given createSet as its member set.
    creates[i] = CreateObjectArguments{context,        static_cast<uint8_t>(i), pClientCredentials, pObjectStoreKey,
                                       pObjectKey,     pObjectStorageMode,      pObjectTagList,     pObjectMeta,
                                       0,              &teamingRecords[i],      0};
  }
  const ErrorNum created = fanOut(context, osCltTeamCmdPrv_CreateObjectThread, creates.get(), createSet);
  if (created == OSCLT_ERR_SUCCESS) return OSCLT_ERR_SUCCESS;
  osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
               "SpawnerJoiner failed for Create Object, error %d.", created);
  // Undo the create where it went in; the statuses the caller sees stay
  // those of the create.
  int32_t createErrors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // The delete fan-out below may overwrite these per-member errors, so they are set aside first.
  // The array is optional; when present it must hold OSCLT_MAXIMUM_TEAM_MEMBERS entries.
  if (context->TransportErrors) std::memcpy(createErrors, context->TransportErrors, sizeof createErrors);
  TeamMemberBitMask undo = 0;
  bool notFound[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Judged by each member's own status, not by the joint result. If the create fails on member 1
    // of {0,1,2}, the undo goes to 0 and 2, and member 1 is not sent a delete.
    if (!(createSet & memberBit(i)) || creates[i].status != OSCLT_ERR_SUCCESS) continue;
    undo |= memberBit(i);
    // The create is over, so the slot is reused as a blank teaming record for the delete.
    teamingRecords[i] = ObjectTeamingType{};
    deletes[i] = DeleteObjectArguments{context,    static_cast<uint8_t>(i), pClientCredentials, pObjectStoreKey,
                                       pObjectKey, &teamingRecords[i],      &notFound[i],       0};
  }
  if (undo != 0) {
    // A failed clean-up is only logged, and the object may then remain on some members. The caller
    // still receives the error of the create.
    const ErrorNum cleaned = fanOut(context, osCltTeamCmdPrv_DeleteObjectThread, deletes.get(), undo);
    if (cleaned != OSCLT_ERR_SUCCESS) {
      osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
                   "SpawnerJoiner failed for Delete Object when cleaning up after failed Create Object, error %d.",
                   cleaned);
    }
    // Puts the errors of the create back, so the caller does not see the delete's results in their
    // place.
    if (context->TransportErrors) std::memcpy(context->TransportErrors, createErrors, sizeof createErrors);
  }
  return op.fail(created);
}

// Replaces tags and meta on all members that hold the object. The lookup through
// osCltTeamCmdPrv_GetMergedObject vouches for the set of holders: they are online and each of them
// listed the object.
ErrorNum teamedModifyObjectMeta(const Operation& op, ClientTeamingCmdContextType* context,
                                const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                const KeyType* pObjectKey, const TagListType* pObjectTagList,
                                const BufferType* pObjectMeta, ObjectTeamingType* teamingRecords) {
  // One UUID is drawn for the whole change and written to every holder, so that their copies carry
  // the same mark for it.
  TeamingUUIDType metaUUID{};
  ErrorNum status = osCltTeamCmdPrv_TeamedGetUUID(context, pClientCredentials, &metaUUID);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  ServerCapabilitiesType capabilities{};
  if ((status = cachedCapabilities(op, context, &capabilities)) != OSCLT_ERR_SUCCESS) return status;
  std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<ObjectType> merged(new (std::nothrow) ObjectType());
  if (!store || !merged) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  if ((status = mergedStore(op, context, pClientCredentials, pObjectStoreKey, store.get())) != OSCLT_ERR_SUCCESS) {
    return status;
  }
  // No storage mode is passed because a meta change does not set one.
  status = osCltTeamPrv_CheckObjectAttributesAgainstCapabilities(op.log(), kTeamMemberChangeModify, nullptr,
                                                                 pObjectTagList, pObjectMeta, &capabilities,
                                                                 store.get());
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // Only the teaming record of the merged object is needed, so meta is neither fetched nor
  // compared, and an expanded object gets no exemption.
  status = osCltTeamCmdPrv_GetMergedObject(context, pClientCredentials, pObjectStoreKey, pObjectKey, false, false,
                                           false, false, merged.get());
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  const ObjectTeamingType& current = merged->ObjectTeaming;
  const TeamMemberBitMask holders = current.CreationTeamMemberBitMask;
  // The object's UUID, creation mask and duplication are carried over, and the meta fields
  // describe the new change. The data fields stay blank, since this operation does not touch the
  // data.
  ObjectTeamingType teaming{};
  teaming.TeamedObjectUUID = current.TeamedObjectUUID;
  teaming.CreationTeamMemberBitMask = teaming.MetaLastModifiedTeamMemberBitMask = holders;
  teaming.MetaLastModifiedUUID = metaUUID;
  teaming.DataSegmentDuplication = current.DataSegmentDuplication;
  auto records = workArea<ModifyObjectMetaArguments>();
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(holders & memberBit(i))) continue;
    // A separate copy per member, since each argument record points to its own slot.
    teamingRecords[i] = teaming;
    records[i] = ModifyObjectMetaArguments{context,        static_cast<uint8_t>(i), pClientCredentials,
                                           pObjectStoreKey, pObjectKey,             pObjectTagList,
                                           pObjectMeta,     kTeamMemberChangeModify, &teamingRecords[i],
                                           0};
  }
  // When only some members fail, the others have already stored the new meta together with
  // metaUUID.
  status = fanOut(context, osCltTeamCmdPrv_ModifyObjectMetaThread, records.get(), holders);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "SpawnerJoiner failed for Modify Object Meta, error %d.", status);
  return OSCLT_ERR_SUCCESS;
}

// Uses the plain listing instead of osCltTeamCmdPrv_GetMergedObject, so an object whose copies
// disagree or are missing on some members can still be deleted. What counts is that all holders
// are online and that at least one of them really deleted it.
ErrorNum teamedDeleteObject(const Operation& op, ClientTeamingCmdContextType* context,
                            const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                            const KeyType* pObjectKey, ObjectType* work, ObjectTeamingType* teamingRecords) {
  std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
  std::unique_ptr<ObjectType> merged(new (std::nothrow) ObjectType());
  auto records = workArea<DeleteObjectArguments>();
  if (!store || !merged || !records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  ErrorNum status = mergedStore(op, context, pClientCredentials, pObjectStoreKey, store.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  ObjectTeamingListConsistencyStatusType report{};
  // The per-member copies in work and the listed mask are what matter here; the merged object is
  // not read afterwards.
  status = osCltTeamCmdPrv_ListOneTeamedObject(context, pClientCredentials, pObjectStoreKey, pObjectKey, false, false,
                                               work, nullptr, merged.get(), &report);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  TeamMemberBitMask holders = 0;
  // May name members that did not list the object, or none at all. Both cases are dealt with
  // below.
  status = osCltTeamCmdPrv_BuildObjectBitmask(op.log(), context->OnlineTeamMemberBitMask,
                                              store->ObjectStoreTeaming.CreationTeamMemberBitMask,
                                              report.ListTeamMemberBitMask, work, &holders);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  bool notFound[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(holders & memberBit(i))) continue;
    teamingRecords[i] = ObjectTeamingType{};
    // Each member has its own notFound slot, which its delete thread fills in and which is read
    // only after the fan-out has returned.
    records[i] = DeleteObjectArguments{context,    static_cast<uint8_t>(i), pClientCredentials, pObjectStoreKey,
                                       pObjectKey, &teamingRecords[i],      &notFound[i],       0};
  }
  bool deleted = false;
  // Without holders there is nobody to ask; deleted stays false and the call ends as key not
  // found.
  if (holders != 0) {
    status = fanOut(context, osCltTeamCmdPrv_DeleteObjectThread, records.get(), holders);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "SpawnerJoiner failed for Delete Object, error %d.", status);
    // One real delete is enough. With holders 0 and 1 and only member 1 reporting not found the
    // call succeeds, and if both report it the key is unknown to the whole team.
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) deleted |= (holders & memberBit(i)) && !notFound[i];
  }
  if (!deleted) {
    return op.fail(OSCLT_ERR_OBJECT_KEY_NOT_FOUND, "The entire team had a request to delete an invalid object key.");
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamcmd

// Spreading a teamed object to more members of its store, and withdrawing
// it from some. Each runs in two phases: the members that keep the object
// take its new identity, then the new members create their copies or the
// leaving ones delete theirs. A first phase is not undone when the second
// fails; the next lookup shows the partial change.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdObjects.h"

using namespace teamcmd;

namespace teamcmd {

// Holds the meta of one object for each member counted, in a single allocation that the caller
// owns: three members at 65536 bytes give 196608. Null stands both for a size that is refused and
// for a failed allocation; osCltTeamCmd_TeamedContractObject reports either as
// OSCLT_CLTERR_MALLOC_FAILURE.
std::unique_ptr<uint8_t[]> memberMetaArea(const ClientTeamingCmdContextType* context, uint64_t metaSize) {
  // The all-ones mask rules out no member in advance, so withTransports alone decides who is
  // counted.
  const uint64_t members =
      static_cast<uint64_t>(__builtin_popcountll(withTransports(context, ~TeamMemberBitMask{0})));
  uint64_t bytes = 0;
  // A member's meta travels in a BufferType, whose size is 32 bits; a
  // product beyond that for every member cannot be a real meta area.
  if (metaSize > UINT32_MAX || __builtin_mul_overflow(members, metaSize, &bytes)) return nullptr;
  // A product of zero still asks for one byte, and nothrow turns exhaustion into null instead of
  // an exception.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
}

}  // namespace teamcmd

namespace {

// One bit stands for one member: 0x5 has two bits set and gives 2.
uint32_t memberCount(TeamMemberBitMask members) { return static_cast<uint32_t>(__builtin_popcountll(members)); }

// The start both share after the argument checks: teaming mode, the
// session's store, and the new members all online.
ErrorNum checkStart(const Operation& op, ClientTeamingCmdContextType* context, const char* bitmaskName,
                    const KeyType* storeKey, TeamMemberBitMask bitmask) {
  // Comes first because the member masks and the store check below have meaning only in a teamed
  // session.
  if (!context->TeamingMode) {
    return op.fail(OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, "Called %s in non-teaming mode.", op.name());
  }
  ErrorNum status = osCltTeamCmdPrv_TeamedNormalModeCheck(op.log(), context, storeKey);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // With 0x3 online, a bitmask of 0x7 leaves 0x4 and is refused. Later steps lean on this: both
  // phases of an expansion and the first phase of a contraction address subsets of the bitmask,
  // hence online members.
  if ((bitmask & ~context->OnlineTeamMemberBitMask) != 0) {
    return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "%s : %lx is not subset of members online : %lx.", bitmaskName,
                   bitmask, context->OnlineTeamMemberBitMask);
  }
  return OSCLT_ERR_SUCCESS;
}

// Reads one merged store record through the online members; its team capabilities decide whether
// the change is allowed. The error has already gone through op.fail here, so callers hand the
// status on without failing it a second time. capabilitiesOf and twoUUIDs keep the same
// convention.
ErrorNum mergedStore(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                     const KeyType* storeKey, ObjectStoreType* store) {
  // The flag taken from DegradedMode follows the session, so a degraded session does not ask for
  // the store on the same terms as a full one.
  const ErrorNum status = osCltTeamCmdPrv_GetMergedObjectStore(context, credentials, context->OnlineTeamMemberBitMask,
                                                               storeKey, !context->DegradedMode, true, true, store);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return OSCLT_ERR_SUCCESS;
}

// The result serves twice: its support flags gate the change, and MaximumMetadataSizePerObject
// sizes the meta buffers.
ErrorNum capabilitiesOf(const Operation& op, ClientTeamingCmdContextType* context, ServerCapabilitiesType* caps) {
  const ErrorNum status = osCltTeamCmdPrv_GetTeamedCachedServerCapabilities(context, caps);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamCmdPrv_GetTeamedCachedServerCapabilities returned error %d.", status);
  }
  return OSCLT_ERR_SUCCESS;
}

// The merged object's meta buffer: one object's largest meta, which
// travels in a BufferType of 32-bit size.
std::unique_ptr<uint8_t[]> objectMetaBuffer(uint64_t metaSize) {
  // Both callers narrow this size to uint32_t once the buffer exists. Without the test, 4294967296
  // would be cut to 0 there.
  if (metaSize > UINT32_MAX) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[metaSize ? metaSize : 1]);
}

// Makes two requests, one for the object's new identity and one for its meta stamp, the second
// only if the first succeeded. After a failure teaming may be half filled, so callers return
// without using it.
ErrorNum twoUUIDs(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                  ObjectTeamingType& teaming) {
  ErrorNum status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &teaming.TeamedObjectUUID);
  if (status == OSCLT_ERR_SUCCESS) status = osCltTeamCmdPrv_TeamedGetUUID(context, credentials, &teaming.MetaLastModifiedUUID);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return OSCLT_ERR_SUCCESS;
}

// Expansion and contraction share their argument checks and dumps.
template <typename Body>
ErrorNum teamChangeOfObject(ClientTeamingCmdContextType* context, const char* name, const char* bitmaskName,
                            const CredentialsType* credentials, const KeyType* storeKey, const KeyType* objectKey,
                            TeamMemberBitMask bitmask, Body&& body) {
  // Without a context there is no log to write to, so this refusal is silent; the next one is
  // logged.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // Has to precede the dumps, which are handed these pointers. Operation does not exist yet, so
  // the error is logged straight through the context.
  if (anyNull(credentials, storeKey, objectKey)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  Operation op(context, name);
  if (op.debug()) {
    op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, credentials);
    op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, storeKey);
    op.dump("pObjectKey:", rDbgPrv_LogKeyType, objectKey);
    op.debugLine("%s : %lx", bitmaskName, static_cast<unsigned long>(bitmask));
  }
  // A null argument returns before this point and leaves the earlier transport errors in place; a
  // refusal by checkStart returns with them zeroed.
  zeroTransportErrors(context);
  const ErrorNum status = checkStart(op, context, bitmaskName, storeKey, bitmask);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The body can rely on non-null arguments, teaming mode and a bitmask of online members. Its
  // status is the result of the call.
  return body(op);
}

}  // namespace

ErrorNum osCltTeamCmd_TeamedExpandObject(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const KeyType* pObjectKey, TeamMemberBitMask objectExpansionBitmask) {
  // Permission, object, masks and attributes are all checked before the first fan-out, so a
  // refusal up to there leaves the object as it was on every member.
  return teamChangeOfObject(
      context, __func__, "objectExpansionBitmask", pClientCredentials, pObjectStoreKey, pObjectKey,
      objectExpansionBitmask, [&](const Operation& op) -> ErrorNum {
        const TeamMemberBitMask target = objectExpansionBitmask;
        std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
        if (!store) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
        ErrorNum status = mergedStore(op, context, pClientCredentials, pObjectStoreKey, store.get());
        if (status != OSCLT_ERR_SUCCESS) return status;
        ServerCapabilitiesType caps{};
        if ((status = capabilitiesOf(op, context, &caps)) != OSCLT_ERR_SUCCESS) return status;
        // The store's policy and the servers must both allow the change. The message prints the
        // two flags, which shows in the log which side refused.
        const bool storeAllows = store->TeamingPolicy.TeamCapabilities.AllowAddTeamMembers;
        if (!storeAllows || !caps.SupportTeamingAddTeamMembers) {
          return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                         "Store teaming capabilities (%u) or server capabilities (%u) dont support expansion.",
                         static_cast<unsigned>(storeAllows), static_cast<unsigned>(caps.SupportTeamingAddTeamMembers));
        }
        // One record for each member index, so that every thread gets a pointer to its own copy
        // and none is shared between threads.
        auto teamingRecords = workArea<ObjectTeamingType>();
        auto meta = objectMetaBuffer(caps.MaximumMetadataSizePerObject);
        std::unique_ptr<ObjectType> merged(new (std::nothrow) ObjectType());
        if (!teamingRecords || !meta || !merged) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
        // The buffer is attached before the read because the merged meta is placed in it, and it
        // must outlive both fan-outs, which send from it. The cast loses nothing: objectMetaBuffer
        // has refused sizes above 32 bits.
        merged->Meta = BufferType{static_cast<uint32_t>(caps.MaximumMetadataSizePerObject), meta.get()};
        status = osCltTeamCmdPrv_GetMergedObject(context, pClientCredentials, pObjectStoreKey, pObjectKey, true, true,
                                                 true, true, merged.get());
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
        const ObjectTeamingType current = merged->ObjectTeaming;
        // Expansion may not drop a member. An object on 0x3 can go to 0x7, but 0x6 leaves out 0x1
        // and is refused; that would need a contraction.
        if ((current.CreationTeamMemberBitMask & ~target) != 0) {
          return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY,
                         "object CreationTeamMemberBitMask : %lx is not subset of objectExpansionBitmask : %lx.",
                         current.CreationTeamMemberBitMask, target);
        }
        // Past this test at least one member is new, so the second phase has work to do. An empty
        // bitmask cannot get through: it fails the subset test above if the object has members,
        // and this one if it has none.
        if (current.CreationTeamMemberBitMask == target) {
          return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "There is no new member to expand the object into.");
        }
        // The object's present mode, tags and meta are tested because the new members will have to
        // store them as well.
        status = osCltTeamPrv_CheckObjectAttributesAgainstCapabilities(op.log(), kTeamMemberChangeExpand,
                                                                       &merged->StorageMode, &merged->TagList,
                                                                       &merged->Meta, &caps, store.get());
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
        // The data history goes with the new identity to every member, old
        // and new alike: otherwise they would disagree on the last data
        // write and every strict lookup afterwards would fail.
        ObjectTeamingType teaming{};
        if ((status = twoUUIDs(op, context, pClientCredentials, teaming)) != OSCLT_ERR_SUCCESS) return status;
        // Both masks name the full target since every member in it receives this meta, the holders
        // in the first phase and the new ones in the second.
        teaming.CreationTeamMemberBitMask = teaming.MetaLastModifiedTeamMemberBitMask = target;
        teaming.DataLastModifiedUUID = current.DataLastModifiedUUID;
        teaming.DataLastModifiedTeamMemberBitMask = current.DataLastModifiedTeamMemberBitMask;
        // The count stays the same although the team grows: the create arguments below carry the
        // attributes and DataSize, but no data segments.
        teaming.DataSegmentDuplication = current.DataSegmentDuplication;

        const TeamMemberBitMask holders = current.CreationTeamMemberBitMask;
        // The arguments of both phases are allocated before the first one starts. Running out of
        // memory between the phases would leave the holders changed and the copies not made.
        auto modifies = workArea<ModifyObjectMetaArguments>();
        auto creates = workArea<CreateObjectArguments>();
        if (!modifies || !creates) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
          if (!(holders & memberBit(i))) continue;
          teamingRecords[i] = teaming;
          modifies[i] = ModifyObjectMetaArguments{context,      static_cast<uint8_t>(i), pClientCredentials,
                                                  pObjectStoreKey, pObjectKey,           &merged->TagList,
                                                  &merged->Meta, kTeamMemberChangeExpand, &teamingRecords[i],
                                                  0};
        }
        // The holders go first, and a failure returns before any new member is asked to create a
        // copy.
        status = fanOut(context, osCltTeamCmdPrv_ModifyObjectMetaThread, modifies.get(), holders);
        if (status != OSCLT_ERR_SUCCESS) {
          return op.fail(status, "SpawnerJoiner failed for Modify Object Meta, error %d.", status);
        }
        // From 0x3 to 0x7 this leaves 0x4. The holders already have their new identity and get no
        // create.
        const TeamMemberBitMask added = target & ~holders;
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
          if (!(added & memberBit(i))) continue;
          teamingRecords[i] = teaming;
          creates[i] = CreateObjectArguments{context,         static_cast<uint8_t>(i), pClientCredentials,
                                             pObjectStoreKey, pObjectKey,              &merged->StorageMode,
                                             &merged->TagList, &merged->Meta,          merged->DataSize,
                                             &teamingRecords[i], 0};
        }
        // The arguments point into work areas that are freed when this body returns, so the
        // threads must be finished once fanOut comes back.
        status = fanOut(context, osCltTeamCmdPrv_CreateObjectThread, creates.get(), added);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "SpawnerJoiner failed for expand Object, error %d.", status);
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltTeamCmd_TeamedContractObject(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                           const KeyType* pObjectKey, TeamMemberBitMask objectContractionBitmask) {
  // Where expansion works from the merged object alone, contraction also reads every member's own
  // copy: the copies may differ, and the redundancy that remains has to be counted member by
  // member.
  return teamChangeOfObject(
      context, __func__, "objectContractionBitmask", pClientCredentials, pObjectStoreKey, pObjectKey,
      objectContractionBitmask, [&](const Operation& op) -> ErrorNum {
        const TeamMemberBitMask target = objectContractionBitmask;
        ServerCapabilitiesType caps{};
        // Read before the store, the reverse of expansion, because the buffers allocated next take
        // their size from it.
        ErrorNum status = capabilitiesOf(op, context, &caps);
        if (status != OSCLT_ERR_SUCCESS) return status;
        // Every work area before any member is asked: the meta sizes come
        // from the servers and may be beyond what can be held.
        auto work = workArea<ObjectType>();
        auto teamingRecords = workArea<ObjectTeamingType>();
        auto meta = objectMetaBuffer(caps.MaximumMetadataSizePerObject);
        auto memberMeta = memberMetaArea(context, caps.MaximumMetadataSizePerObject);
        std::unique_ptr<ObjectType> merged(new (std::nothrow) ObjectType());
        std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
        if (!work || !teamingRecords || !meta || !memberMeta || !merged || !store) {
          return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
        }
        if ((status = mergedStore(op, context, pClientCredentials, pObjectStoreKey, store.get())) != OSCLT_ERR_SUCCESS) {
          return status;
        }
        // Removal has flags of its own, so a store may allow its objects to grow and still refuse
        // to shrink them.
        const bool storeAllows = store->TeamingPolicy.TeamCapabilities.AllowRemoveTeamMembers;
        if (!storeAllows || !caps.SupportTeamingRemoveTeamMembers) {
          return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                         "Store teaming capabilities (%u) or server capabilities (%u) dont support contraction.",
                         static_cast<unsigned>(storeAllows),
                         static_cast<unsigned>(caps.SupportTeamingRemoveTeamMembers));
        }
        merged->Meta = BufferType{static_cast<uint32_t>(caps.MaximumMetadataSizePerObject), meta.get()};
        ObjectTeamingListConsistencyStatusType report{};
        // Fills work by member index with each member's own copy, and reports in report who listed
        // the object. Entries whose bit is missing from that mask hold no copy; the loops below
        // test listed, or a subset of it, before they use an entry.
        status = osCltTeamCmdPrv_ListOneTeamedObject(context, pClientCredentials, pObjectStoreKey, pObjectKey, true,
                                                     false, work.get(), memberMeta.get(), merged.get(), &report);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
        const TeamMemberBitMask listed = report.ListTeamMemberBitMask;
        // Each staying member must have shown its copy: with 0x5 listed, a target of 0x3 lacks 0x2
        // and is refused. This is also why work[i] can be used later for every member of target.
        if ((target & ~listed) != 0) {
          return op.fail(OSCLT_ERR_INVALID_OBJECT_TEAMING,
                         "Missing objects. ListTeamMemberBitMask : %lx, objectContractionBitmask : %lx.", listed,
                         target);
        }
        TeamMemberBitMask current = 0;
        // listed says who showed a copy, whereas current is the object's team worked out from
        // those copies, the store's team and the members online. The deletes at the end go by
        // current, not by listed.
        status = osCltTeamCmdPrv_BuildObjectBitmask(op.log(), context->OnlineTeamMemberBitMask,
                                                    store->ObjectStoreTeaming.CreationTeamMemberBitMask, listed,
                                                    work.get(), &current);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
        if ((target & ~current) != 0) {
          return op.fail(OSCLT_ERR_INVALID_OBJECT_TEAMING,
                         "New object is not subset of current object bitmask. currentObjectBitmask : %lx, "
                         "objectTeamMemberBitMask : %lx.",
                         current, target);
        }
        int base = -1;
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
          if (!(listed & memberBit(i))) continue;
          const ObjectTeamingType& own = work[i].ObjectTeaming;
          // Each listed copy, including one about to leave, must itself name all staying members.
          // If one copy has the mask 0x3 and the target is 0x6, the remainder 0x4 stops the
          // contraction before anything is written.
          if ((target & ~own.CreationTeamMemberBitMask) != 0) {
            return op.fail(OSCLT_ERR_INVALID_OBJECT_TEAMING,
                           "CreationTeamMemberBitMask : %lx, objectContractionBitmask : %lx at index : %u.",
                           own.CreationTeamMemberBitMask, target, i);
          }
          // The copy with the greatest object UUID becomes the base, and its masks and duplication
          // count are what the arithmetic below starts from. The first listed member is taken
          // without a comparison, since base is still -1.
          if (base < 0 ||
              osCltRelOps_IsGreaterTeamingUUID(&own.TeamedObjectUUID, &work[base].ObjectTeaming.TeamedObjectUUID)) {
            base = static_cast<int>(i);
          }
        }
        // How many copies of each data segment the staying members still
        // hold: the base's count, less the copies that leave with data and
        // those that its last write reached but that are gone already.
        const ObjectTeamingType& baseTeaming = work[base].ObjectTeaming;
        uint32_t removed = 0, missing = 0;
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
          const TeamMemberBitMask bit = memberBit(i);
          // A leaving member counts only if it holds data; an empty copy takes no redundancy away.
          // It must also belong to the base's team, since the base's count is the one being
          // reduced.
          if ((listed & bit) && (baseTeaming.CreationTeamMemberBitMask & bit) && !(target & bit) &&
              work[i].DataStored != 0) {
            ++removed;
          }
          // Members of the base's team that took part in its last data write but list no copy now.
          // This needs the listed bit clear and the test above needs it set, so no member is
          // counted twice.
          if ((baseTeaming.CreationTeamMemberBitMask & baseTeaming.DataLastModifiedTeamMemberBitMask & bit) &&
              !(listed & bit)) {
            ++missing;
          }
        }
        // Signed arithmetic lets the result fall below zero instead of wrapping. A count of 2 with
        // one copy removed and none missing gives 1; a count of 1 with one removed and one missing
        // gives -1 and is refused below.
        const int64_t duplication = static_cast<int64_t>(baseTeaming.DataSegmentDuplication) - removed - missing;
        if (duplication < 0) {
          return op.fail(OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY,
                         "Insufficient redundancy. Base : %lu, New : %ld, numNonEmptyMemberObjectsRemovedFromBaseObject "
                         ": %u, numObjectMissingFromBaseObjectAfterLastWrite : %u.",
                         baseTeaming.DataSegmentDuplication, duplication, removed, missing);
        }
        const uint32_t staying = memberCount(target);
        // The team must be larger than the count: two staying members pass with 1 and fail with 2.
        // A count of 0 is accepted as long as one member stays, and an empty target is refused
        // here.
        if (target == 0 || static_cast<int64_t>(staying) <= duplication) {
          osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, op.name(), __LINE__,
                       "Not enough team members to support requested redundancy requirements.");
          return op.fail(OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY,
                         "numMembers : %u, objectContractionBitmask : %lx, DataSegmentDuplication : %ld", staying,
                         target, duplication);
        }
        // No mode, tags or meta are passed, because the staying members are sent back the tags and
        // meta they already hold.
        status = osCltTeamPrv_CheckObjectAttributesAgainstCapabilities(op.log(), kTeamMemberChangeContract, nullptr,
                                                                       nullptr, nullptr, &caps, store.get());
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
        ObjectTeamingType teaming{};
        if ((status = twoUUIDs(op, context, pClientCredentials, teaming)) != OSCLT_ERR_SUCCESS) return status;
        teaming.CreationTeamMemberBitMask = teaming.MetaLastModifiedTeamMemberBitMask = target;
        // The cast back to unsigned is sound because negative values were refused above.
        teaming.DataSegmentDuplication = static_cast<uint64_t>(duplication);

        // As in expansion, the arguments of both phases exist before the first member is changed,
        // so a lack of memory cannot stop the work halfway.
        auto modifies = workArea<ModifyObjectMetaArguments>();
        auto deletes = workArea<DeleteObjectArguments>();
        if (!modifies || !deletes) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
          if (!(target & memberBit(i))) continue;
          teamingRecords[i] = teaming;
          // Identity, team and meta stamp are common to all, but each staying member keeps the
          // data history of its own copy. Expansion instead gives everyone the merged history,
          // because its new members have none. Nothing is written to the data here, so a copy's
          // record of its last write stays as it was.
          teamingRecords[i].DataLastModifiedUUID = work[i].ObjectTeaming.DataLastModifiedUUID;
          teamingRecords[i].DataLastModifiedTeamMemberBitMask = work[i].ObjectTeaming.DataLastModifiedTeamMemberBitMask;
          modifies[i] = ModifyObjectMetaArguments{context,         static_cast<uint8_t>(i), pClientCredentials,
                                                  pObjectStoreKey, pObjectKey,              &work[i].TagList,
                                                  &work[i].Meta,   kTeamMemberChangeContract, &teamingRecords[i],
                                                  0};
        }
        // The staying members must accept the smaller team before any copy is deleted. If one of
        // them fails, the call returns here with every copy still in place.
        status = fanOut(context, osCltTeamCmdPrv_ModifyObjectMetaThread, modifies.get(), target);
        if (status != OSCLT_ERR_SUCCESS) {
          return op.fail(status, "SpawnerJoiner failed for Modify Object Meta, error %d.", status);
        }
        // An object on 0x7 with target 0x3 leaves 0x4.
        const TeamMemberBitMask leaving = current & ~target;
        // When the target equals the present team, the renewed identity is the whole change and
        // counts as success, where expansion treats the same case as an error.
        if (leaving == 0) return OSCLT_ERR_SUCCESS;
        bool notFound[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
          if (!(leaving & memberBit(i))) continue;
          // The leaving members get an empty record, not the new identity: they are no part of the
          // team that it describes. Clearing it also drops anything left in the entry.
          teamingRecords[i] = ObjectTeamingType{};
          deletes[i] = DeleteObjectArguments{context,    static_cast<uint8_t>(i), pClientCredentials, pObjectStoreKey,
                                             pObjectKey, &teamingRecords[i],      &notFound[i],       0};
        }
        // If a delete fails, the staying members already carry the smaller team, and the error
        // tells the caller that some leaving member may still hold its copy.
        status = fanOut(context, osCltTeamCmdPrv_DeleteObjectThread, deletes.get(), leaving);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "SpawnerJoiner failed for Delete Object, error %d.", status);
        return OSCLT_ERR_SUCCESS;
      });
}

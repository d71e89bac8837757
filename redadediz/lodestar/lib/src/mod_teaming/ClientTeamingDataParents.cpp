// Parent objects of a data session: their open and close, the read-parent
// mode and the parent reads, and the table of open parents that hold a
// scratch pad. A teamed session opens a parent on every member, checks that
// the members' copies are operational, consistent and redundant enough for
// the session's object, and merges them into one record; a parent is read
// region by region from the lowest member holding each, by the parent's own
// region map.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataForward.h"
#include "mod_teaming/TeamDataParentsPrivate.h"
#include "mod_teaming/TeamDataRegionReadsPrivate.h"

using namespace teamdata;

namespace {

// Keys are printed by length, and "%.*s" wants an int; the cap keeps the print inside the key's
// array whatever StringSize holds.
int keyLength(const KeyType& key) {
  return static_cast<int>(std::min<uint32_t>(key.StringSize, OSCLT_STRING_CAPACITY));
}

// The entries in use: the servers' limit, never past the table.
uint64_t usable(const ClientTeamingDataContextType* context, uint64_t limit) {
  if (!context->OpenParents) return 0;
  return std::min<uint64_t>(limit, context->NumOpenParents);
}

// A size of 0 marks a free entry, so neither a free entry nor an empty key ever matches. The size
// is checked against the array before memcmp, which keeps an oversized length from reading past
// either key.
bool namesParent(const OpenParentObjectEntry& entry, const KeyType& key) {
  const uint32_t size = entry.ParentObjectKey.StringSize;
  return size != 0 && size == key.StringSize && size <= sizeof key.String &&
         std::memcmp(entry.ParentObjectKey.String, key.String, size) == 0;
}

}  // namespace

// Returns a pointer into the session's own table, not a copy, or null if the key has no entry
// within the limit. Having no entry is normal for an open parent without a scratch pad.
OpenParentObjectEntry* osCltTeamDataPrv_FindOpenParent(ClientTeamingDataContextType* context, uint64_t limit,
                                                       const KeyType* pParentObjectKey) {
  const uint64_t count = usable(context, limit);
  for (uint64_t i = 0; i < count; ++i) {
    if (namesParent(context->OpenParents[i], *pParentObjectKey)) return &context->OpenParents[i];
  }
  return nullptr;
}

// Picks the lowest entry whose key size is 0. Nothing is reserved by this call: the entry becomes
// taken when the caller writes a key into it, so a second call before that would return the same
// one.
OpenParentObjectEntry* osCltTeamDataPrv_FreeOpenParentEntry(ClientTeamingDataContextType* context, uint64_t limit) {
  const uint64_t count = usable(context, limit);
  for (uint64_t i = 0; i < count; ++i) {
    if (context->OpenParents[i].ParentObjectKey.StringSize == 0) return &context->OpenParents[i];
  }
  return nullptr;
}

void osCltTeamDataPrv_ReleaseOpenParent(ClientTeamingDataContextType* context, const KeyType* pParentObjectKey) {
  // The whole table: an entry stays findable by its close whatever the limit.
  OpenParentObjectEntry* entry = osCltTeamDataPrv_FindOpenParent(context, UINT64_MAX, pParentObjectKey);
  // Clearing the whole entry sets its key size to 0, which is what makes it free again, and drops
  // the scratch pad mask with it. A key that is not in the table is silently ignored, so closing a
  // parent that never took an entry is fine.
  if (entry) *entry = {};
}

namespace {

// Parent reads skip by SkipParentExtentBytes and read by ReadParentExtentBytes.
struct ParentReads {
  const KeyType* key;
  using SkipRecord = SkipParentBytesRecord;
  static constexpr void* (*skipBody)(void*) = osCltTeamDataPrv_TeamedObjectSkipParentExtentBytesThread;
  // The key is copied into each extent, so a skip record carries its own key and does not depend
  // on the pointer held here.
  ObjectKeyExtent stretch(uint64_t offset, uint32_t size) const { return {*key, {offset, size}}; }
  void fillSkip(SkipParentBytesRecord& r, uint64_t offset, uint32_t size) const { r.extent = stretch(offset, size); }
  void logSkip(const DataOperation& op, unsigned member, uint64_t offset, uint32_t size) const {
    op.line(OSCLT_LOG_LEVEL_DEBUG,
            "Skip ReadParentExtentBytes: teamMemberIndex=%u, parentObjectKey=%.*s, Offset=%lu, Size=%lu.", member,
            keyLength(*key), key->String, offset, uint64_t{size});
  }
  void logRead(const DataOperation& op, unsigned member, uint64_t offset, uint32_t size) const {
    op.line(OSCLT_LOG_LEVEL_DEBUG,
            "Do   ReadParentExtentBytes: teamMemberIndex=%u, parentObjectKey=%.*s, Offset=%lu, Size=%lu.", member,
            keyLength(*key), key->String, offset, uint64_t{size});
  }
  // The extent's length is taken from the part's BufferSize, so the part has to be sized to the
  // stretch wanted before this is called; there is no separate size to check it against.
  ErrorNum read(ClientTransportDataContextType* transport, const CredentialsSecureModeType* credentials,
                uint64_t offset, BufferType* part, uint32_t containing, uint8_t* partial) const {
    const ObjectKeyExtent extent = stretch(offset, part->BufferSize);
    return osCltTrnData_ObjectReadParentExtentBytes(transport, credentials, &extent, partial, part, containing);
  }
};

// Sends the same request to every connected member and then lets smallestAgreement settle one
// buffer size from their answers. If the fan-out fails the answers are not looked at, and pAgreed
// keeps the 0 its public caller stored.
ErrorNum teamedSeekToReadParents(DataOperation& op, ClientTeamingDataContextType* context,
                                 const CredentialsType* credentials, bool lowBandwidth, uint32_t requested,
                                 uint32_t* pAgreed) {
  op.line(OSCLT_LOG_LEVEL_INFO, "useLowBandwidthMode: %s", yesNo(lowBandwidth));
  op.line(OSCLT_LOG_LEVEL_INFO, "requestedDataBufferSize: %u", requested);
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<SeekToReadParentRecord[]> records =
      memberRecords<SeekToReadParentRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // All slots are filled, connected or not; the `members` mask given to the fan-out decides which
  // are used.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].lowBandwidth = lowBandwidth ? 1 : 0;
    records[i].requested = requested;
  }
  const ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectSeekToReadParentExtentsThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "SpawnerJoiner failed for Object Seek To Read Parent Extent Bytes, error %d.", status);
  }
  return smallestAgreement(op, members, records.get(), pAgreed);
}

// The parent's open or close on the members of `members`, their statuses in
// TransportErrors; `succeeded` (may be null) receives the members that
// answered 0.
ErrorNum parentFanOut(ClientTeamingDataContextType* context, const CredentialsType* credentials,
                      TeamMemberBitMask members, void* (*body)(void*), const KeyType* key, ObjectType* objects,
                      TeamMemberBitMask* succeeded = nullptr) {
  std::unique_ptr<ParentRecord[]> records = memberRecords<ParentRecord>(context, credentials, members);
  if (!records) return OSCLT_CLTERR_MALLOC_FAILURE;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].key = key;
    if (objects) records[i].object = &objects[i];
  }
  const ErrorNum status = fanOut(context, body, records.get(), members);
  // Built from each record's own status and not from the combined result, so that after a mixed
  // outcome the caller still learns who answered 0. If members 0 and 2 open the parent and member
  // 1 fails, the mask is 0b101 while the call returns an error.
  if (succeeded) {
    *succeeded = 0;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if ((members & memberBit(i)) && records[i].status == OSCLT_ERR_SUCCESS) *succeeded |= memberBit(i);
    }
  }
  return status;
}

// Closes a parent again on the members an open left it open on. The open's
// member statuses stay in TransportErrors: they say why it failed.
void closeAgain(const DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                TeamMemberBitMask members, const KeyType* key, ErrorNum failure) {
  // Reached with an empty mask when no member opened the parent, for instance after an allocation
  // failure.
  if (members == 0) return;
  op.line(OSCLT_LOG_LEVEL_INFO, "Implicitly closing parent object : %.*s on error : %d.", keyLength(*key), key->String,
          failure);
  // The close fan-out writes its results to the same TransportErrors, so the open's statuses are
  // saved first and put back afterwards. Without this, members that closed well would look as if
  // they had never failed. The copy spans OSCLT_MAXIMUM_TEAM_MEMBERS entries, which the array must
  // have.
  int32_t opened[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  if (context->TransportErrors) std::memcpy(opened, context->TransportErrors, sizeof opened);
  const ErrorNum status =
      parentFanOut(context, credentials, members, osCltTeamDataPrv_ObjectCloseParentThread, key, nullptr);
  if (status != OSCLT_ERR_SUCCESS) {
    op.line(OSCLT_LOG_LEVEL_ERROR, "Failed to Close the parent object in 'out' code, error %d.", status);
  }
  if (context->TransportErrors) std::memcpy(context->TransportErrors, opened, sizeof opened);
}

// What the members' copies of a parent say, walked in member order.
struct ParentCopies {
  TeamMemberBitMask present = 0, online = 0;
  uint64_t coexisting = 0;
  int chosen = -1;  // the copy whose record leads the merge
  uint64_t smallestDuplication = 0;
};

// Gathers facts and logs differences but refuses nothing; checkCopies makes the decisions. For
// duplications of 2, 1 and 2 on configured members 0, 1 and 2, member 0 is chosen first, member 1
// takes over with the smaller value, and member 2 is logged as differing from 1 and changes
// nothing.
ParentCopies walkCopies(const DataOperation& op, const KeyType& key, TeamMemberBitMask members,
                        const ObjectType* objects) {
  ParentCopies c;
  uint64_t referenceSize = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const ObjectType& o = objects[i];
    if (o.ConfigState == 0) continue;  // no copy here
    // Must be read before the member's bit is added to `present`, or no copy would ever count as
    // the first and the reference values would stay 0.
    const bool first = c.present == 0;
    c.present |= memberBit(i);
    if (o.ConfigState == OSCMN_CONFIG_STATE_CONFIGURED) {
      c.online |= memberBit(i);
      ++c.coexisting;
      // The first configured copy leads by default; a later copy replaces it only with a strictly
      // smaller duplication.
      if (c.chosen < 0) c.chosen = static_cast<int>(i);
    }
    const uint64_t duplication = o.ObjectTeaming.DataSegmentDuplication;
    if (first) {
      referenceSize = o.DataSize;
      c.smallestDuplication = duplication;
      continue;
    }
    // Sizes are compared with the first copy's, which stays the reference throughout, whereas the
    // duplication below is compared with the smallest value seen so far.
    if (o.DataSize != referenceSize) {
      op.line(OSCLT_LOG_LEVEL_INFO, "Parent object (%.*s) data size mismatch. Member : %u, Old : %lu, New : %lu",
              keyLength(key), key.String, i, referenceSize, o.DataSize);
    }
    if (duplication != c.smallestDuplication) {
      op.line(OSCLT_LOG_LEVEL_INFO,
              "Parent object (%.*s) segment duplication value mismatch. Member : %u, Old : %lu, New : %lu",
              keyLength(key), key.String, i, c.smallestDuplication, duplication);
      // Taking the least duplicated copy makes the redundancy check work from the weakest promise
      // of the copies. The copy picked here may be one that is not configured; checkCopies then
      // refuses the parent before that choice is used for a merge.
      if (duplication < c.smallestDuplication) {
        c.chosen = static_cast<int>(i);
        c.smallestDuplication = duplication;
      }
    }
  }
  return c;
}

// The copies must all be operational, agree, and assure at least as many
// copies of the parent's data as the session's object keeps of its own.
ErrorNum checkCopies(const DataOperation& op, const ClientTeamingDataContextType* context, const KeyType& key,
                     const ObjectType* objects, const ParentCopies& c) {
  op.line(OSCLT_LOG_LEVEL_INFO, "bitMaskOfParentTeamObject : %16lx.", c.present);
  op.line(OSCLT_LOG_LEVEL_INFO, "bitMaskOfOnlineParentObject : %16lx.", c.online);
  // This log line runs before the checks, when `chosen` can still be -1 because there is no copy
  // to show.
  if (c.chosen >= 0) {
    op.line(OSCLT_LOG_LEVEL_INFO, "ParentObject[validObjectIndex].ObjectTeaming.CreationTeamMemberBitMask : %16lx.",
            objects[c.chosen].ObjectTeaming.CreationTeamMemberBitMask);
  }
  if (c.present == 0) {
    return op.fail(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, "Zero parent member object (%.*s) coexist with child object.",
                   keyLength(key), key.String);
  }
  if (c.present != c.online) {
    return op.fail(OSCLT_ERR_PARENT_OBJECT_NOT_OPERATIONAL,
                   "Some parent member object's (%.*s) are is not operational.", keyLength(key), key.String);
  }
  // The pointers are indexed by member, with null for members that have no copy, to match the
  // `present` mask passed beside them.
  const ObjectType* pointers[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (c.present & memberBit(i)) pointers[i] = &objects[i];
  }
  ObjectTeamingListConsistencyStatusType consistency{};
  ErrorNum status =
      osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(op.log(), c.present, false, pointers, &consistency);
  if (status == OSCLT_ERR_SUCCESS) {
    status = osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(op.log(), &consistency, false);
  }
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // Tested here in addition to the shared check, because the number of creators below is read from
  // the chosen copy alone and stands for all of them only if their masks agree.
  if (consistency.BitMaskInconsistency) return op.fail(OSCLT_CLTERR_TEAMED_OBJECT_BITMASK_INCONSISTENCY);
  const uint64_t creators =
      static_cast<uint64_t>(std::popcount(objects[c.chosen].ObjectTeaming.CreationTeamMemberBitMask));
  // Each creating member that is absent costs one copy. For a parent made on 3 members with 2
  // still here and a duplication of 1, 1 + 2 - 3 leaves 0, enough for a child with duplication 0
  // but not for one with 1. The sum is signed because it can fall below zero: 0 + 1 - 3 gives -2,
  // which as an unsigned number would be huge and pass.
  const int64_t assured =
      static_cast<int64_t>(c.smallestDuplication) + static_cast<int64_t>(c.coexisting) - static_cast<int64_t>(creators);
  op.line(OSCLT_LOG_LEVEL_INFO,
          "numParentObjects : %lu, numParentObjectsCoExist : %lu, numLogicalParentObjectCopiesAssured : %ld.", creators,
          c.coexisting, assured);
  op.line(OSCLT_LOG_LEVEL_INFO, "parentDataSegmentDuplication : %lu, Child DataSegmentDuplication : %lu.",
          c.smallestDuplication, context->DataSegmentDuplication);
  if (static_cast<int64_t>(context->DataSegmentDuplication) > assured) {
    return op.fail(OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, "Parent %.*s don't have enough redundancy.", keyLength(key),
                   key.String);
  }
  return OSCLT_ERR_SUCCESS;
}

// A parent whose copies hold a scratch pad takes an entry of OpenParents,
// with the members whose copy holds it.
ErrorNum recordOpenParent(const DataOperation& op, ClientTeamingDataContextType* context, const KeyType& key,
                          TeamMemberBitMask present, const ObjectType* objects) {
  ServerCapabilitiesType capabilities{};
  ErrorNum status = osCltTeamData_GetCachedServerCapabilities(context, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // The search is bounded by the servers' limit on open parents as well as by the table's size.
  // Null means that all usable entries are taken or that the session has no table.
  OpenParentObjectEntry* entry =
      osCltTeamDataPrv_FreeOpenParentEntry(context, capabilities.MaximumOpenParentsPerCloneSession);
  if (!entry) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "No free entry for parent object %.*s among %lu open parents.",
                   keyLength(key), key.String, capabilities.MaximumOpenParentsPerCloneSession);
  }
  TeamMemberBitMask holders = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const ObjectType& o = objects[i];
    // Each member's own copy is examined, not the merged record, so `holders` can be smaller than
    // `present` when only some copies carry a scratch pad of either kind.
    if ((present & memberBit(i)) && (o.VariableBlockScratchPadBitMask != 0 || o.FixedBlockScratchPadBitMask != 0)) {
      holders |= memberBit(i);
    }
  }
  // Storing the key is what marks the entry as taken, so it happens only after the checks that can
  // fail.
  entry->ParentObjectKey = key;
  entry->ParentScratchPadTeamMemberBitMask = holders;
  return OSCLT_ERR_SUCCESS;
}

// The caller's record is left untouched until the copies have passed their checks, then zeroed and
// filled by the merge. A merge that fails can therefore leave it cleared or partly filled.
ErrorNum checkAndMerge(const DataOperation& op, ClientTeamingDataContextType* context, const KeyType& key,
                       TeamMemberBitMask members, const ObjectType* objects, ObjectType* pParentObject) {
  const ParentCopies copies = walkCopies(op, key, members, objects);
  ErrorNum status = checkCopies(op, context, key, objects, copies);
  if (status != OSCLT_ERR_SUCCESS) return status;
  std::memset(static_cast<void*>(pParentObject), 0, sizeof *pParentObject);
  // MergeObject also takes a metadata buffer and a partial flag. An open of a parent has no use
  // for either, so an empty buffer goes in and the flag is not read.
  BufferType noMeta{};
  bool partial = false;
  status = osCltTeamPrv_MergeObject(op.log(), static_cast<uint8_t>(copies.chosen), copies.present, objects,
                                    pParentObject, &noMeta, &partial);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "MergeObject failed, error %d.", status);
  // The merged record decides whether an entry is needed. Parents without a scratch pad return
  // here and use up no room in the table.
  if (pParentObject->VariableBlockScratchPadBitMask == 0 && pParentObject->FixedBlockScratchPadBitMask == 0) {
    return OSCLT_ERR_SUCCESS;
  }
  return recordOpenParent(op, context, key, copies.present, objects);
}

// There are two ways to fail, and they undo different sets of members. After a failed fan-out only
// the members that answered 0 are closed; after failed checks or a failed merge all of them are,
// since by then every member had opened the parent.
ErrorNum teamedOpenParent(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                          const KeyType* key, ObjectType* pParentObject) {
  op.dump(OSCLT_LOG_LEVEL_DEBUG, "pParentObjectKey:", rDbgPrv_LogKeyType, key);
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  auto objects = workArea<ObjectType>(members);
  if (!objects) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // Starts at 0 because parentFanOut leaves it alone if it cannot allocate its records; closeAgain
  // then has nothing to do.
  TeamMemberBitMask opened = 0;
  ErrorNum status =
      parentFanOut(context, credentials, members, osCltTeamDataPrv_ObjectOpenParentThread, key, objects.get(), &opened);
  if (status != OSCLT_ERR_SUCCESS) {
    // The members that opened it would refuse every later open of it.
    closeAgain(op, context, credentials, opened, key, status);
    return op.fail(status);
  }
  status = checkAndMerge(op, context, *key, members, objects.get(), pParentObject);
  if (status != OSCLT_ERR_SUCCESS) {
    closeAgain(op, context, credentials, members, key, status);
    return status;
  }
  op.dump(OSCLT_LOG_LEVEL_DEBUG, "pParentObject:", rDbgPrv_LogObjectType,
          static_cast<const ObjectType*>(pParentObject));
  return OSCLT_ERR_SUCCESS;
}

// Sends the close to every connected member and does not undo it on the members that succeeded if
// another one fails. The error is still returned after the table entry has been released.
ErrorNum teamedCloseParent(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                           const KeyType* key) {
  op.dump(OSCLT_LOG_LEVEL_DEBUG, "pParentObjectKey:", rDbgPrv_LogKeyType, key);
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  const ErrorNum status =
      parentFanOut(context, credentials, members, osCltTeamDataPrv_ObjectCloseParentThread, key, nullptr);
  // Its entry goes whatever the members answered: the session holds the
  // parent closed, and a later open takes a free entry again.
  osCltTeamDataPrv_ReleaseOpenParent(context, key);
  return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
}

}  // namespace

ErrorNum osCltTeamData_ObjectSeekToReadParentExtents(ClientTeamingDataContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     bool useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                     uint32_t* pAgreedDataBufferSize) {
  // Cleared before anything else, so that a caller who ignores a failure reads 0 and not a stale
  // size. The pointer is tested here because this runs ahead of teamedOrForwarded.
  if (pAgreedDataBufferSize) *pAgreedDataBufferSize = 0;
  // The first lambda handles a teamed session, the second passes the call to a single transport.
  // Both drop the cached region map before they seek, so a map fetched for an earlier parent is
  // not applied to the next one.
  return teamedOrForwarded(
      context, OSCLT_TMD_API_SEEK_TO_READ_PARENT_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO,
      "Failed to seek to read parent extents.", pClientCredentials,
      [&](DataOperation& op) {
        // The first parent read fetches the map of its parent.
        context->HaveCachedRegionInfo = false;
        return teamedSeekToReadParents(op, context, pClientCredentials, useLowBandwidthMode, requestedDataBufferSize,
                                       pAgreedDataBufferSize);
      },
      TEAMDATA_CALL {
        context->HaveCachedRegionInfo = false;
        return osCltTrnData_ObjectSeekToReadParentExtents(transport, credentials, useLowBandwidthMode ? 1 : 0,
                                                          requestedDataBufferSize, pAgreedDataBufferSize);
      },
      pAgreedDataBufferSize);
}

ErrorNum osCltTeamData_ObjectReadParentExtentBytes(ClientTeamingDataContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const ObjectKeyExtent* pParentObjectKeyExtent, bool* pPartialData,
                                                   BufferType* pDataPayload, uint32_t containingBufferSize,
                                                   uint64_t* pRegionTime) {
  // A parent read moves at most a u32 count of bytes.
  if (context && pParentObjectKeyExtent && pParentObjectKeyExtent->ObjectExtent.Size > UINT32_MAX) {
    // The refusal happens outside teamedOrForwarded, so it needs an operation of its own to log
    // through and to return the error.
    DataOperation op(context, OSCLT_TMD_API_READ_PARENT_EXTENT_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
    osCltTbl_Log(op.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, __func__, __LINE__,
                 "A parent extent of %lu bytes is more than one read moves.",
                 pParentObjectKeyExtent->ObjectExtent.Size);
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  // The transport reports partial data as a byte and the caller expects a bool, hence the local
  // flag in the forwarded call. It is copied out even when the read returns an error.
  return teamedOrForwarded(
      context, OSCLT_TMD_API_READ_PARENT_EXTENT_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to read parent extent.",
      pClientCredentials,
      [&](DataOperation& op) {
        const ObjectKeyExtent& extent = *pParentObjectKeyExtent;
        op.line(OSCLT_LOG_LEVEL_DEBUG,
                "pParentObjectKeyExtent : Key : %.*s, KeySize : %u, ExtentOffset: %lu, ExtentSize: %lu",
                keyLength(extent.ObjectKey), extent.ObjectKey.String, extent.ObjectKey.StringSize,
                extent.ObjectExtent.Offset, extent.ObjectExtent.Size);
        op.line(OSCLT_LOG_LEVEL_DEBUG, "pDataPayload BufferLocation : %p", pDataPayload->pBufferLocation);
        op.line(OSCLT_LOG_LEVEL_DEBUG, "containingBufferSize (Bytes): %u", containingBufferSize);
        // The cast to 32 bits loses nothing, because larger extents were refused above.
        // ParentReads borrows the key from the caller's extent, which outlives this call.
        return readByRegions(op, context, pClientCredentials, &extent.ObjectKey, extent.ObjectExtent.Offset,
                             static_cast<uint32_t>(extent.ObjectExtent.Size), pPartialData, pDataPayload,
                             containingBufferSize, pRegionTime, ParentReads{&extent.ObjectKey});
      },
      TEAMDATA_CALL {
        uint8_t partial = 0;
        const ErrorNum status = osCltTrnData_ObjectReadParentExtentBytes(transport, credentials, pParentObjectKeyExtent,
                                                                         &partial, pDataPayload, containingBufferSize);
        *pPartialData = partial != 0;
        return status;
      },
      pParentObjectKeyExtent, pPartialData, pDataPayload, pRegionTime);
}

// In a teamed session the caller's record is a merge of the members' copies, and a scratch pad
// takes an OpenParents entry. The forwarded call hands the record straight to the transport and
// makes no entry.
ErrorNum osCltTeamData_ObjectOpenParent(ClientTeamingDataContextType* context,
                                        const CredentialsType* pClientCredentials, const KeyType* pParentObjectKey,
                                        ObjectType* pParentObject) {
  return teamedOrForwarded(
      context, OSCLT_TMD_API_OPEN_PARENT, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to open parent.", pClientCredentials,
      [&](DataOperation& op) {
        return teamedOpenParent(op, context, pClientCredentials, pParentObjectKey, pParentObject);
      },
      TEAMDATA_CALL { return osCltTrnData_ObjectOpenParent(transport, credentials, pParentObjectKey, pParentObject); },
      pParentObjectKey, pParentObject);
}

// The counterpart of the open: the teamed path also frees the parent's table entry, while the
// forwarded path, which made none, just passes the close on.
ErrorNum osCltTeamData_ObjectCloseParent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pParentObjectKey) {
  return teamedOrForwarded(
      context, OSCLT_TMD_API_CLOSE_PARENT, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to close parent.",
      pClientCredentials,
      [&](DataOperation& op) { return teamedCloseParent(op, context, pClientCredentials, pParentObjectKey); },
      TEAMDATA_CALL { return osCltTrnData_ObjectCloseParent(transport, credentials, pParentObjectKey); },
      pParentObjectKey);
}

// Object operations of a command session: listing, counting, creating,
// retagging and deleting the objects of one store.
#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/FilterValidate.h"
#include "mod_lib/Validate.h"

using namespace osclt_cmd;

namespace {

// Also the highest mode that is accepted: CreateObject refuses anything above it, so a new mode
// with a larger value needs that range test changed too.
constexpr uint32_t kDedupeModeFixedBlock = 2;

// Either sign is enough. A filter with an empty tag list but AllMatchOnly set counts as using the
// feature, and so does a non-empty list with the flag clear.
bool usesNegativeTagList(const ObjectListFilterType& filter) {
  return filter.NegativeTagListFilter.AllMatchOnly != 0 || filter.NegativeTagListFilter.TagList.StringSize != 0;
}

// The filter checks listings and counts share: NULL, validation, and the
// negative tag list against the server's support.
ErrorNum checkObjectFilter(const CmdCall& call, const ObjectListFilterType* filter,
                           const ServerCapabilitiesType& caps) {
  // Has to come first, because the negative tag list test below reads through the pointer.
  if (filter == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectListFilter is NULL.");
  // The validator's code is returned as it is, so the caller sees its particular reason.
  const ErrorNum refused = osCltVal_ValidateObjectListFilter(call.log(), filter);
  if (refused != 0) return CMD_FAIL(call, refused, "Invalid objectlist filter.");
  // Refused here and not sent on, so a server that does not know the negative list is not asked to
  // apply it.
  if (usesNegativeTagList(*filter) && !caps.SupportNegativeTaglistFilter)
    return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_TAGLIST_FILTER);
  return 0;
}

// Metadata checks of create and modify.
ErrorNum checkObjectMeta(const CmdCall& call, const KeyType& objectKey, const BufferType* meta) {
  // The descriptor itself is required even for an object without metadata; that case is expressed
  // by size 0 together with a NULL location.
  if (meta == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object %s meta data NULL.",
                    objectKey.String);
  // Size and location must agree. Size 0 with a location and size 16 without one are both refused,
  // under the same code and text; size 0 with NULL and size 16 with a location pass.
  if ((meta->BufferSize == 0) != (meta->pBufferLocation == nullptr))
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object %s meta data buffer is NULL.",
                    objectKey.String);
  // Create and modify fetch no capabilities of their own, so the size limit is obtained here, from
  // the cached set of the teaming context.
  ServerCapabilitiesType caps{};
  const ErrorNum status = osCltTeamCmd_GetCachedServerCapabilities(call.team(), &caps);
  if (status != 0) return CMD_FAIL(call, status, "Failed to get Server Capabilities, error : %d.", status);
  // The limit is inclusive: with a maximum of 2048, metadata of 2048 bytes passes and 2049 is
  // refused.
  if (meta->BufferSize > caps.MaximumMetadataSizePerObject)
    return CMD_FAIL(call, OSCLT_ERR_INVALID_META, "Object %s meta data size validation failed (size=%u, max=%lu)",
                    objectKey.String, meta->BufferSize, caps.MaximumMetadataSizePerObject);
  return 0;
}

// The store key goes first, and the object key is not looked at if it fails. After a 0 the callers
// read the strings of both keys for their messages.
ErrorNum checkKeys(const CmdCall& call, const KeyType* store, const KeyType* object) {
  ErrorNum status = checkStoreKey(call, __LINE__, store);
  if (status == 0) status = checkObjectKey(call, __LINE__, object);
  return status;
}

// Called before checkKeys so that refused keys are logged too, which means that either pointer may
// still be NULL.
void dumpKeys(const CmdCall& call, const KeyType* store, const KeyType* object) {
  rDbgPrv_LogKeyType(CMD_DUMP(call), store);
  rDbgPrv_LogKeyType(CMD_DUMP(call), object);
}

}  // namespace

// Lists objects with optional metadata. The checks end before the teaming call, and the
// consistency array is the one pointer handed on without a test here.
ErrorNum osCltCmd_ListObjects(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                              const ObjectListFilterType* pObjectListFilter, uint8_t includeMeta,
                              uint8_t increasingOrder, uint32_t objectArraySize, ObjectType* pObjectArray,
                              ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray,
                              BufferType* pObjectMetaBuffer, CompoundListHandleType* pListHandle,
                              bool* pPartialData, uint32_t* pNumObjectsReturned) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListObjects, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
      rDbgPrv_LogObjectListFilterType(CMD_DUMP(call), pObjectListFilter);
      CMD_INFO(call, "Include meta : %s.", yesNo(includeMeta));
      CMD_INFO(call, "Increasing order : %s.", yesNo(increasingOrder));
      CMD_INFO(call, "Object array size : %u.", objectArraySize);
      // The buffer has not been tested yet, so a NULL one is logged as size 0.
      CMD_INFO(call, "Meta buffer size : %u.", pObjectMetaBuffer ? pObjectMetaBuffer->BufferSize : 0u);
      rDbgPrv_LogCompoundListHandleType(CMD_DUMP(call), pListHandle);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status == 0) status = checkStoreKey(call, __LINE__, pObjectStoreKey);
    // Needs caps from the first step, which is why the capabilities are fetched ahead of the
    // arguments.
    if (status == 0) status = checkObjectFilter(call, pObjectListFilter, caps);
    if (status != 0) return status;
    if (pObjectArray == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object array handle is NULL.");
    if (objectArraySize == 0)
      return CMD_FAIL(call, OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL, "Invalid parameter : objectArraySize is %u.",
                      objectArraySize);
    if (pObjectMetaBuffer == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectMetaBuffer is NULL.");
    // The buffer must be consistent in itself and match includeMeta. Asking for metadata with size
    // 0 is refused, and so is supplying a 4096 byte buffer without asking for it. The flag is
    // compared with 0 first, so any non-zero value means yes.
    if ((pObjectMetaBuffer->BufferSize == 0) != (pObjectMetaBuffer->pBufferLocation == nullptr) ||
        (includeMeta != 0) != (pObjectMetaBuffer->BufferSize != 0))
      return CMD_FAIL(call, OSCLT_ERR_INVALID_META_BUFFER, "Invalid parameter : Invalid meta data buffer.");
    if (increasingOrder && !caps.SupportListIncreasingOrder)
      return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_LIST_INCREASING_ORDER);
    if (pListHandle == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object list handle is NULL.");
    if (pPartialData == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Partial data handle is NULL.");
    if (pNumObjectsReturned == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : Number of objects returned pointer is NULL.");
    // The two uint8_t flags become real booleans here, so a value such as 2 is passed on as true.
    status = osCltTeamCmd_ListObjects(call.team(), call.credentials(), pObjectStoreKey, pObjectListFilter,
                                      includeMeta != 0, increasingOrder != 0, objectArraySize, pObjectArray,
                                      pConsistencyStatusArray, pObjectMetaBuffer, pListHandle, pPartialData,
                                      pNumObjectsReturned);
    if (status != 0)
      return CMD_FAIL(call, status, "Object list (store : %s) failed with error : %d.", pObjectStoreKey->String,
                      status);
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {  // the dumps below gate their own level
      CMD_INFO(call, "Number of objects returned : %u.", *pNumObjectsReturned);
      // A single object is shown at INFO; none or several go to DEBUG, which keeps long listings
      // out of the ordinary log.
      const uint32_t level = *pNumObjectsReturned == 1 ? OSCLT_LOG_LEVEL_INFO : OSCLT_LOG_LEVEL_DEBUG;
      rDbgPrv_LogObjectList(CMD_DUMP_AT(call, level), pObjectArray, static_cast<int32_t>(*pNumObjectsReturned));
      // Read again after the call, so this line shows the size as the call left it and can differ
      // from the one logged on entry.
      CMD_INFO(call, "Meta buffer size : %u.", pObjectMetaBuffer->BufferSize);
      CMD_INFO(call, "Partial data : %s.", yesNo(*pPartialData));
      rDbgPrv_LogCompoundListHandleType(CMD_DUMP(call), pListHandle);
    }
    return 0;
  });
}

// Counts the objects matching a filter, under the same filter rules as the listing.
ErrorNum osCltCmd_ListObjectsCount(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                   const ObjectListFilterType* pObjectListFilter, uint64_t* pNumObjects) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListObjectsCount, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
      rDbgPrv_LogObjectListFilterType(CMD_DUMP(call), pObjectListFilter);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status != 0) return status;
    // Tested before the arguments, so on a server without list counts even a NULL key gives the
    // unsupported error.
    if (!caps.SupportListCounts) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    status = checkStoreKey(call, __LINE__, pObjectStoreKey);
    if (status == 0) status = checkObjectFilter(call, pObjectListFilter, caps);
    if (status != 0) return status;
    // The result is logged through this pointer after a success, so it is tested before the
    // request.
    if (pNumObjects == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Number of objects pointer is NULL.");
    status = osCltTeamCmd_ListObjectsCount(call.team(), call.credentials(), pObjectStoreKey, pObjectListFilter,
                                           pNumObjects);
    if (status != 0)
      return CMD_FAIL(call, status, "Object list count (store : %s) failed with error : %d.", pObjectStoreKey->String,
                      status);
    CMD_INFO(call, "Number of objects : %lu", *pNumObjects);
    return 0;
  });
}

// Checks the keys, the storage mode, the tag list and the metadata in argument order and then
// creates the object. The first refusal ends the call, before the create request is made.
ErrorNum osCltCmd_CreateObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                               const KeyType* pObjectKey, const StorageModeType* pObjectStorageMode,
                               const TagListType* pObjectTagList, const BufferType* pObjectMeta) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotCreateObject, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      dumpKeys(call, pObjectStoreKey, pObjectKey);
      rDbgPrv_LogStorageModeType(CMD_DUMP(call), pObjectStorageMode);
      rDbgPrv_LogTagListType(CMD_DUMP(call), pObjectTagList);
      CMD_INFO(call, "Meta data size : %u.", pObjectMeta ? pObjectMeta->BufferSize : 0u);
    }
    ErrorNum status = checkKeys(call, pObjectStoreKey, pObjectKey);
    if (status != 0) return status;
    // Taken only after checkKeys has accepted the key, because the messages below print it.
    const char* key = pObjectKey->String;
    if (pObjectStorageMode == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object %s storage mode is NULL.", key);
    // Modes 0 to 2 pass this test; 3 and above are refused.
    if (pObjectStorageMode->DedupeMode > kDedupeModeFixedBlock)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_STORAGEMODE, "Object storage mode validation failed.");
    // A fixed-block object of block size 0 could never be cut into blocks.
    if (pObjectStorageMode->DedupeMode == kDedupeModeFixedBlock && pObjectStorageMode->FixedBlockSizeUsed == 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_STORAGEMODE,
                      "Object %s storage mode validation failed: fixed block size %u is not allowed.", key,
                      pObjectStorageMode->FixedBlockSizeUsed);
    if (pObjectTagList == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object %s tag list is NULL.", key);
    // The tag list validator's code is replaced by the general tag list error, unlike the filter
    // check, which keeps the validator's code.
    if (osCltVal_ValidateObjectTagList(call.log(), pObjectTagList) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_TAGLIST, "Object %s tag list validation failed.", key);
    // Placed last because it is the one check here that consults the capabilities; the arguments
    // before it are judged without them.
    status = checkObjectMeta(call, *pObjectKey, pObjectMeta);
    if (status != 0) return status;
    status = osCltTeamCmd_CreateObject(call.team(), call.credentials(), pObjectStoreKey, pObjectKey,
                                       pObjectStorageMode, pObjectTagList, pObjectMeta);
    if (status != 0)
      return CMD_FAIL(call, status, "Object %s (store : %s) creation failed with error : %d.", key,
                      pObjectStoreKey->String, status);
    return 0;
  });
}

// Replaces tags and metadata through one call, so both arguments are required: a NULL in either is
// refused and is not taken to mean that the old value stays. The storage mode is not part of a
// modification.
ErrorNum osCltCmd_ModifyObjectMeta(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                   const KeyType* pObjectKey, const TagListType* pObjectTagList,
                                   const BufferType* pObjectMeta) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotModifyObject, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      dumpKeys(call, pObjectStoreKey, pObjectKey);
      rDbgPrv_LogTagListType(CMD_DUMP(call), pObjectTagList);
      // A NULL descriptor gives no line here, while create logs it as size 0.
      if (pObjectMeta != nullptr) CMD_INFO(call, "Meta data size : %u.", pObjectMeta->BufferSize);
    }
    ErrorNum status = checkKeys(call, pObjectStoreKey, pObjectKey);
    if (status != 0) return status;
    const char* key = pObjectKey->String;
    if (pObjectTagList == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object TagList is NULL.");
    if (osCltVal_ValidateObjectTagList(call.log(), pObjectTagList) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_TAGLIST, "Object %s tag list validation failed.", key);
    status = checkObjectMeta(call, *pObjectKey, pObjectMeta);
    if (status != 0) return status;
    status = osCltTeamCmd_ModifyObjectMeta(call.team(), call.credentials(), pObjectStoreKey, pObjectKey,
                                           pObjectTagList, pObjectMeta);
    if (status != 0)
      return CMD_FAIL(call, status, "Object %s (store : %s) modification failed with error : %d.", key,
                      pObjectStoreKey->String, status);
    return 0;
  });
}

// The two keys are the whole input, so nothing but checkKeys stands before the delete request.
ErrorNum osCltCmd_DeleteObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                               const KeyType* pObjectKey) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotDeleteObject, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) dumpKeys(call, pObjectStoreKey, pObjectKey);
    ErrorNum status = checkKeys(call, pObjectStoreKey, pObjectKey);
    if (status != 0) return status;
    status = osCltTeamCmd_DeleteObject(call.team(), call.credentials(), pObjectStoreKey, pObjectKey);
    if (status != 0)
      return CMD_FAIL(call, status, "Object %s (store : %s) deletion failed with error : %d.", pObjectKey->String,
                      pObjectStoreKey->String, status);
    return 0;
  });
}

namespace {

// Expansion and contraction differ only in their words.
struct TeamChange {
  // The slot handed to runCall, so expansion and contraction run under separate slots although
  // they share the code.
  CommandApiSlot Slot;
  // The parameter's name, used in the entry dump and in the refusal of an empty mask.
  const char* Bitmask;
  // Fills the third %s of the failure message, as in "Object a (store : b) expansion failed".
  const char* Change;
};
constexpr TeamChange kExpand{kCmdSlotTeamedExpandObject, "objectExpansionBitmask", "expansion"};
constexpr TeamChange kContract{kCmdSlotTeamedContractObject, "objectContractionBitmask", "contraction"};

// TeamCall is deduced from the function passed in, which must accept the context, the credentials,
// both keys and the mask in that order. Everything around that call is shared by both directions.
template <typename TeamCall>
ErrorNum teamChange(CommandSessionHandle* handle, const char* name, const TeamChange& change, const KeyType* storeKey,
                    const KeyType* objectKey, TeamMemberBitMask bitmask, TeamCall teamCall) {
  return runCall(handle, name, change.Slot, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      dumpKeys(call, storeKey, objectKey);
      // The cast makes the argument match %lx whatever integer type the mask has.
      CMD_INFO(call, "%s : %lx", change.Bitmask, static_cast<unsigned long>(bitmask));
    }
    ErrorNum status = checkKeys(call, storeKey, objectKey);
    if (status != 0) return status;
    // A value, yet refused as a missing argument: no member is named.
    if (bitmask == 0)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : %s is NULL.", change.Bitmask);
    // Which bits are set is not examined here; a mask naming an unsuitable member is left for this
    // call to answer with its status.
    status = teamCall(call.team(), call.credentials(), storeKey, objectKey, bitmask);
    if (status != 0)
      return CMD_FAIL(call, status, "Object %s (store : %s) %s failed with error : %d.", objectKey->String,
                      storeKey->String, change.Change, status);
    return 0;
  });
}

}  // namespace

// Pairs the expansion words and slot with the expansion call. The two must be changed together, or
// the log would name the wrong operation.
ErrorNum osCltCmd_TeamedExpandObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                     const KeyType* pObjectKey, TeamMemberBitMask objectExpansionBitmask) {
  return teamChange(pCommandSessionHandle, __func__, kExpand, pObjectStoreKey, pObjectKey, objectExpansionBitmask,
                    osCltTeamCmd_TeamedExpandObject);
}

// As for expansion, with the mask naming the members for the contraction.
ErrorNum osCltCmd_TeamedContractObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                       const KeyType* pObjectKey, TeamMemberBitMask objectContractionBitmask) {
  return teamChange(pCommandSessionHandle, __func__, kContract, pObjectStoreKey, pObjectKey,
                    objectContractionBitmask, osCltTeamCmd_TeamedContractObject);
}

// Objects on the command side: listing, creation, modification and deletion.
// A session on one server passes each to its transport with an all-zero
// teaming record and no member change; a teamed session takes the teamed
// paths (TeamCmdObjects.h).
#include <cstring>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/TeamCmdObjects.h"

using namespace teamcmd;

namespace {

// Member-change argument for the one-server create, modify and delete calls, which have no team to
// alter.
constexpr uint8_t kNoTeamMemberChange = 0;

// The common head of the object operations: NULL tests, the banner, the
// work areas (64 teaming records, and with `lookup` 64 object records);
// then teamed(op, work, teamingRecords) in a teamed session, or
// single(op, transport, credentials) on the one server.
template <typename Teamed, typename Single, typename... P>
ErrorNum objectOperation(ClientTeamingCmdContextType* context, const char* name, const CredentialsType* credentials,
                         bool lookup, Teamed&& teamed, Single&& single, const KeyType* storeKey,
                         const KeyType* objectKey, const P*... pointers) {
  // Returns without logging, because the log context lives inside the context that is missing.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The trailing pointer pack lets each operation add its own required arguments to this one test.
  // Create adds storage mode, tag list and meta, while delete adds none, so only the credentials
  // and the two keys are tested for it.
  if (anyNull(credentials, storeKey, objectKey, pointers...)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The name comes from the caller because __func__ in this template would name objectOperation
  // instead of the public function being run.
  Operation op(context, name);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, credentials);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, storeKey);
  op.dump("pObjectKey:", rDbgPrv_LogKeyType, objectKey);
  zeroTransportErrors(context);
  // Both work areas are held by this function for the length of the call. The callbacks get plain
  // pointers to them and must not keep those after returning. The teaming records are allocated
  // before the session kind is looked at, so a one-server call can also end in
  // OSCLT_CLTERR_MALLOC_FAILURE.
  auto teamingRecords = workArea<ObjectTeamingType>();
  WorkArea<ObjectType> work;
  if (lookup) work = workArea<ObjectType>();
  // An empty object work area counts as a failure only when lookup asked for one. Without lookup
  // the teamed callback receives NULL for it, so a callback that reads object records has to be
  // paired with lookup set to true.
  if (!teamingRecords || (lookup && !work)) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  if (context->TeamingMode) {
    // The store is checked before the teamed callback runs, so the callback can rely on the key
    // being the one this session is teamed with. A key for another store gives -1800 and a session
    // still in bootstrap mode gives -1307, and neither reaches the callback.
    const ErrorNum status = osCltTeamCmdPrv_TeamedNormalModeCheck(op.log(), context, storeKey);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    return teamed(op, work.get(), teamingRecords.get());
  }
  // The secure-mode hash in these credentials belongs to one member's login, so the index used
  // here must name the same member as the transport handed over below. The record is a local,
  // valid only while the callback runs.
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, credentials);
  return single(op, initialTransport(context), &member);
}

// The exit dumps of an object listing.
void logListed(const Operation& op, const ObjectType* objects,
               const ObjectTeamingListConsistencyStatusType* consistency, uint32_t arraySize, const BufferType* meta,
               const CompoundListHandleType* handle, const bool* partial, const uint32_t* returned) {
  if (!op.debug()) return;
  // Bounded by the returned count and by the array size, so a count larger than the array cannot
  // cause a read past its end. With 10 returned and room for 8, eight objects are dumped, while
  // the count line below still prints 10.
  for (uint32_t i = 0; i < *returned && i < arraySize; ++i) {
    rDbgPrv_LogObjectType(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, &objects[i]);
    // A one-server listing passes no consistency array, so only the objects are dumped for it.
    if (consistency) {
      rDbgPrv_LogObjectTeamingListConsistencyStatusType(op.log(), __FILE__, op.name(), __LINE__,
                                                        OSCLT_LOG_LEVEL_DEBUG, &consistency[i]);
    }
  }
  op.debugLine("NumObjectsReturned: %u", *returned);
  op.debugLine("Meta buffer size : %u.", meta->BufferSize);
  op.debugLine("partial data: %s", yesNo(*partial));
  op.dump("pListHandle:", rDbgPrv_LogCompoundListHandleType, handle);
}

}  // namespace

ErrorNum osCltTeamCmd_CreateObject(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                   const StorageModeType* pObjectStorageMode, const TagListType* pObjectTagList,
                                   const BufferType* pObjectMeta) {
  // The lambdas capture the arguments by reference, which holds because objectOperation calls one
  // of them before it returns. Lookup is true since teamedCreateObject needs the object records as
  // well as the teaming records.
  return objectOperation(
      context, __func__, pClientCredentials, true,
      [&](const Operation& op, ObjectType* work, ObjectTeamingType* teamingRecords) {
        return teamedCreateObject(op, context, pClientCredentials, pObjectStoreKey, pObjectKey, pObjectStorageMode,
                                  pObjectTagList, pObjectMeta, work, teamingRecords);
      },
      [&](const Operation& op, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member) {
        ObjectTeamingType teaming{};
        const ErrorNum status = osCltTrnCmd_CreateObject(transport, member, pObjectStoreKey, pObjectKey,
                                                         pObjectStorageMode, pObjectTagList, pObjectMeta, &teaming,
                                                         kNoTeamMemberChange, 0);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to create object.");
        return OSCLT_ERR_SUCCESS;
      },
      pObjectStoreKey, pObjectKey, pObjectStorageMode, pObjectTagList, pObjectMeta);
}

ErrorNum osCltTeamCmd_ModifyObjectMeta(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                       const TagListType* pObjectTagList, const BufferType* pObjectMeta) {
  // Lookup is false, so no object records are allocated and the teamed lambda leaves that
  // parameter unnamed. Tag list and meta are both in the NULL test, so a caller must supply both
  // pointers even to change just one of them.
  return objectOperation(
      context, __func__, pClientCredentials, false,
      [&](const Operation& op, ObjectType*, ObjectTeamingType* teamingRecords) {
        return teamedModifyObjectMeta(op, context, pClientCredentials, pObjectStoreKey, pObjectKey, pObjectTagList,
                                      pObjectMeta, teamingRecords);
      },
      [&](const Operation& op, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member) {
        ObjectTeamingType teaming{};
        const ErrorNum status = osCltTrnCmd_ModifyObjectMeta(transport, member, pObjectStoreKey, pObjectKey,
                                                             pObjectTagList, pObjectMeta, &teaming,
                                                             kNoTeamMemberChange);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to modify object meta.");
        return OSCLT_ERR_SUCCESS;
      },
      pObjectStoreKey, pObjectKey, pObjectTagList, pObjectMeta);
}

ErrorNum osCltTeamCmd_DeleteObject(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey) {
  // Lookup is true because teamedDeleteObject takes the object work area too.
  return objectOperation(
      context, __func__, pClientCredentials, true,
      [&](const Operation& op, ObjectType* work, ObjectTeamingType* teamingRecords) {
        return teamedDeleteObject(op, context, pClientCredentials, pObjectStoreKey, pObjectKey, work, teamingRecords);
      },
      [&](const Operation& op, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member) {
        ObjectTeamingType teaming{};
        const ErrorNum status = osCltTrnCmd_DeleteObject(transport, member, pObjectStoreKey, pObjectKey, &teaming,
                                                         kNoTeamMemberChange);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to delete object.");
        return OSCLT_ERR_SUCCESS;
      },
      pObjectStoreKey, pObjectKey);
}

// Does its own checks instead of using objectOperation, since a listing has no object key and
// fills arrays owned by the caller. Both arrays must have room for objectArraySize elements.
ErrorNum osCltTeamCmd_ListObjects(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                  const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                  bool includeMeta, bool increasingOrder, uint32_t objectArraySize,
                                  ObjectType* pObjectArray, ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                  BufferType* pMetaBuffer, CompoundListHandleType* pListHandle, bool* pPartialData,
                                  uint32_t* pNumObjectsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The consistency array is left out of this test because a one-server session may pass NULL for
  // it.
  if (anyNull(pClientCredentials, pObjectStoreKey, pObjectListFilter, pObjectArray, pMetaBuffer, pListHandle,
              pPartialData, pNumObjectsReturned)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Teamed listings report a status per object, so here the array is required. The refusal comes
  // before any output is touched.
  if (context->TeamingMode && !pConsistencyStatusArray) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_CLTERR_NULL_PARAMETER);
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  Operation op(context, __func__);
  if (op.debug()) {
    op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
    op.dump("pObjectListFilter:", rDbgPrv_LogObjectListFilterType, pObjectListFilter);
    op.debugLine("Include meta : %s.", yesNo(includeMeta));
    op.debugLine("Increasing order : %s.", yesNo(increasingOrder));
    op.debugLine("Object array size : %u.", objectArraySize);
    op.debugLine("Meta buffer size : %u.", pMetaBuffer->BufferSize);
  }
  zeroTransportErrors(context);
  // In a one-server session nothing fills this array later, so a caller that supplies one gets it
  // back all zero.
  if (pConsistencyStatusArray) {
    std::memset(pConsistencyStatusArray, 0, sizeof(ObjectTeamingListConsistencyStatusType) * objectArraySize);
  }
  // Clearing comes after the argument checks, so a refused call leaves the caller's arrays as they
  // were. Past this point, old entries from an earlier page cannot be mistaken for new results.
  std::memset(pObjectArray, 0, sizeof(ObjectType) * objectArraySize);
  *pNumObjectsReturned = 0;
  if (context->TeamingMode) {
    const ErrorNum status = teamedListObjects(op, context, pClientCredentials, pObjectStoreKey, pObjectListFilter,
                                              includeMeta, increasingOrder, objectArraySize, pObjectArray,
                                              pConsistencyStatusArray, pMetaBuffer, pListHandle, pPartialData,
                                              pNumObjectsReturned);
    // The outputs are dumped only after success, and the status goes back to the caller unchanged
    // either way.
    if (status == OSCLT_ERR_SUCCESS) logListed(op, pObjectArray, pConsistencyStatusArray, objectArraySize,
                                               pMetaBuffer, pListHandle, pPartialData, pNumObjectsReturned);
    return status;
  }
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  // The caller holds a compound handle but the transport call takes a single ListHandleType, so
  // nonTeamedPage supplies that one to the lambda. The lambda uses the local credentials by
  // reference and must not outlive this call.
  const ErrorNum status = nonTeamedPage(op, pListHandle, [&](ListHandleType* handle) {
    const ErrorNum listed = osCltTrnCmd_ListObjects(initialTransport(context), &member, pObjectStoreKey,
                                                    pObjectListFilter, includeMeta, increasingOrder, objectArraySize,
                                                    pObjectArray, pMetaBuffer, handle, pPartialData,
                                                    pNumObjectsReturned);
    if (listed != OSCLT_ERR_SUCCESS) return op.fail(listed, "Failed to list objects.");
    return listed;
  });
  // A failed transport call was already reported inside the lambda, so the status is just passed
  // on.
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Passes nullptr even if the caller gave a consistency array, as that array holds only the zeros
  // written above.
  logListed(op, pObjectArray, nullptr, objectArraySize, pMetaBuffer, pListHandle, pPartialData, pNumObjectsReturned);
  return OSCLT_ERR_SUCCESS;
}

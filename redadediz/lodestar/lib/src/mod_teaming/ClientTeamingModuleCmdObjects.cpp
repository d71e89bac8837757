// Objects on the command side: listing, creation, modification and deletion.
// A session on one server passes each to its transport with an all-zero
// teaming record and no member change.
#include <cstring>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/TeamCmdSteps.h"

using namespace teamcmd;

namespace {

constexpr uint8_t kNoTeamMemberChange = 0;

// The common head of the object operations: NULL tests, then the banner.
template <typename Body, typename... P>
ErrorNum objectOperation(ClientTeamingCmdContextType* context, const char* name, const CredentialsType* credentials,
                         Body&& body, const P*... pointers) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(credentials, pointers...)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  Operation op(context, name);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, credentials);
  zeroTransportErrors(context);
  if (context->TeamingMode) {
    // Teamed objects live on several members; that path is the teamed layer's.
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed sessions on a store are not available in this client.");
  }
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, credentials);
  return body(op, initialTransport(context), &member);
}

}  // namespace

ErrorNum osCltTeamCmd_CreateObject(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                   const StorageModeType* pObjectStorageMode, const TagListType* pObjectTagList,
                                   const BufferType* pObjectMeta) {
  return objectOperation(
      context, __func__, pClientCredentials,
      [&](const Operation& op, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member) {
        op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
        op.dump("pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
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
  return objectOperation(
      context, __func__, pClientCredentials,
      [&](const Operation& op, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member) {
        op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
        op.dump("pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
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
  return objectOperation(
      context, __func__, pClientCredentials,
      [&](const Operation& op, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member) {
        op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
        op.dump("pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
        ObjectTeamingType teaming{};
        const ErrorNum status = osCltTrnCmd_DeleteObject(transport, member, pObjectStoreKey, pObjectKey, &teaming,
                                                         kNoTeamMemberChange);
        if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to delete object.");
        return OSCLT_ERR_SUCCESS;
      },
      pObjectStoreKey, pObjectKey);
}

ErrorNum osCltTeamCmd_ListObjects(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                  const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                  bool includeMeta, bool increasingOrder, uint32_t objectArraySize,
                                  ObjectType* pObjectArray, ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                  BufferType* pMetaBuffer, CompoundListHandleType* pListHandle, bool* pPartialData,
                                  uint32_t* pNumObjectsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(pClientCredentials, pObjectStoreKey, pObjectListFilter, pObjectArray, pMetaBuffer, pListHandle,
              pPartialData, pNumObjectsReturned)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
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
  if (pConsistencyStatusArray) {
    std::memset(pConsistencyStatusArray, 0, sizeof(ObjectTeamingListConsistencyStatusType) * objectArraySize);
  }
  std::memset(pObjectArray, 0, sizeof(ObjectType) * objectArraySize);
  *pNumObjectsReturned = 0;
  if (context->TeamingMode) {
    return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed sessions on a store are not available in this client.");
  }
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  const ErrorNum status = nonTeamedPage(op, pListHandle, [&](ListHandleType* handle) {
    const ErrorNum listed = osCltTrnCmd_ListObjects(initialTransport(context), &member, pObjectStoreKey,
                                                    pObjectListFilter, includeMeta, increasingOrder, objectArraySize,
                                                    pObjectArray, pMetaBuffer, handle, pPartialData,
                                                    pNumObjectsReturned);
    if (listed != OSCLT_ERR_SUCCESS) return op.fail(listed, "Failed to list objects.");
    return listed;
  });
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (op.debug()) {
    for (uint32_t i = 0; i < *pNumObjectsReturned && i < objectArraySize; ++i) {
      rDbgPrv_LogObjectType(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, &pObjectArray[i]);
    }
    op.debugLine("NumObjectsReturned: %u", *pNumObjectsReturned);
    op.debugLine("Meta buffer size : %u.", pMetaBuffer->BufferSize);
    op.debugLine("partial data: %s", yesNo(*pPartialData));
    op.dump("pListHandle:", rDbgPrv_LogCompoundListHandleType, pListHandle);
  }
  return OSCLT_ERR_SUCCESS;
}

namespace {

// Expansion and contraction share their start; the two phases on the members
// are not part of this client yet, so a teamed session is refused before any
// member is asked.
ErrorNum teamChangeOfObject(ClientTeamingCmdContextType* context, const char* name, const char* bitmaskName,
                            const char* change, const CredentialsType* credentials, const KeyType* storeKey,
                            const KeyType* objectKey, TeamMemberBitMask bitmask) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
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
  zeroTransportErrors(context);
  if (!context->TeamingMode)
    return op.fail(OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, "Called %s in non-teaming mode.", name);
  return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed object %s is not available in this client.", change);
}

}  // namespace

ErrorNum osCltTeamCmd_TeamedExpandObject(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                         TeamMemberBitMask objectExpansionBitmask) {
  return teamChangeOfObject(context, __func__, "objectExpansionBitmask", "expansion", pClientCredentials,
                            pObjectStoreKey, pObjectKey, objectExpansionBitmask);
}

ErrorNum osCltTeamCmd_TeamedContractObject(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                           const KeyType* pObjectKey, TeamMemberBitMask objectContractionBitmask) {
  return teamChangeOfObject(context, __func__, "objectContractionBitmask", "contraction", pClientCredentials,
                            pObjectStoreKey, pObjectKey, objectContractionBitmask);
}

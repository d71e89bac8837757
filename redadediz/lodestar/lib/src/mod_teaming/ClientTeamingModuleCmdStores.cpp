// Stores and data jobs on the command side. A session on one server passes
// each call to its transport with an all-zero teaming record and no member
// change; the teamed forms belong to the teamed layer.
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/TeamCmdSteps.h"

using namespace teamcmd;

namespace {

constexpr uint8_t kNoTeamMemberChange = 0;

ErrorNum teamedNotAvailable(const Operation& op) {
  return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed sessions on a store are not available in this client.");
}

bool nullArguments(ClientTeamingCmdContextType* context, bool anyMissing) {
  if (anyMissing) OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
  return anyMissing;
}

// A store's creation or change on one server: the key and teaming policy
// dumps, zeroed TransportErrors, the refusals in teaming mode and of a
// non-blank teaming policy, then call(transport, member credentials, teaming
// record); its failure is logged with the failure text.
template <typename Call>
ErrorNum changeStore(ClientTeamingCmdContextType* context, const char* name,
                     const CredentialsInternalType* pClientCredentialsInternal, const KeyType* pObjectStoreKey,
                     const TeamingPolicyType* pTeamingPolicy, const char* failure, Call&& call) {
  Operation op(context, name);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  op.dump("pTeamingPolicy:", rDbgPrv_LogTeamingPolicyType, pTeamingPolicy);
  zeroTransportErrors(context);
  if (context->TeamingMode) return teamedNotAvailable(op);
  if (!osCltRelOps_IsBlankTeamingPolicy(pTeamingPolicy)) {
    return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY,
                   "A non-blank Teaming Policy has been supplied in normal (non-teaming) mode");
  }
  const CredentialsSecureModeType member = osCltTeamCmdPrv_MemberCredentials(
      context, context->InitialTeamMemberIndex, &pClientCredentialsInternal->ClientCredentials);
  ObjectStoreTeamingType teaming{};
  const ErrorNum status = call(initialTransport(context), &member, &teaming);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "%s", failure);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltTeamCmd_ListObjectStores(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const ObjectStoreListFilterType* pObjectStoreListFilter,
                                       uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                       ObjectStoreProperties* pObjectStorePropertiesArray,
                                       ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                       CompoundListHandleType* pListHandle, bool* pPartialData,
                                       uint32_t* pNumObjectStoresReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentials, pObjectStoreListFilter, pObjectStoreArray,
                                     pObjectStorePropertiesArray, pListHandle, pPartialData,
                                     pNumObjectStoresReturned))) {
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (context->TeamingMode && !pConsistencyStatusArray) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_CLTERR_NULL_PARAMETER);
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  Operation op(context, __func__);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
  op.dump("pObjectStoreListFilter:", rDbgPrv_LogObjectStoreListFilterType, pObjectStoreListFilter);
  if (op.debug()) op.debugLine("Object Store array size : %u.", objectStoreArraySize);
  zeroTransportErrors(context);
  if (pConsistencyStatusArray) {
    std::memset(pConsistencyStatusArray, 0, sizeof(ObjectStoreTeamingListConsistencyStatusType) * objectStoreArraySize);
  }
  std::memset(pObjectStoreArray, 0, sizeof(ObjectStoreType) * objectStoreArraySize);
  std::memset(pObjectStorePropertiesArray, 0, sizeof(ObjectStoreProperties) * objectStoreArraySize);
  *pNumObjectStoresReturned = 0;
  if (context->TeamingMode) return teamedNotAvailable(op);
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  const ErrorNum status = nonTeamedPage(op, pListHandle, [&](ListHandleType* handle) {
    const ErrorNum listed = osCltTrnCmd_ListObjectStores(initialTransport(context), &member, pObjectStoreListFilter,
                                                         objectStoreArraySize, pObjectStoreArray,
                                                         pObjectStorePropertiesArray, handle, pPartialData,
                                                         pNumObjectStoresReturned);
    if (listed != OSCLT_ERR_SUCCESS) return op.fail(listed, "Failed to list object stores.");
    return listed;
  });
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (op.debug()) {
    op.debugLine("NumObjectStoresReturned: %u", *pNumObjectStoresReturned);
    for (uint32_t i = 0; i < *pNumObjectStoresReturned && i < objectStoreArraySize; ++i) {
      rDbgPrv_LogObjectStoreType(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, &pObjectStoreArray[i]);
    }
    op.debugLine("partial data: %s", yesNo(*pPartialData));
    op.dump("pListHandle:", rDbgPrv_LogCompoundListHandleType, pListHandle);
  }
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamCmd_CreateObjectStore(ClientTeamingCmdContextType* context,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const KeyType* pObjectStoreKey, const StringType* pDescription,
                                        const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                        const JobRetentionPolicyType* pJobRetentionPolicy,
                                        const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                        const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentialsInternal, pObjectStoreKey, pDescription, pWritePolicy,
                                     pQuotaPolicy, pJobRetentionPolicy, pStorageEncryptionPolicy, pTeamingPolicy,
                                     pDedupeStoreName))) {
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return changeStore(
      context, __func__, pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy, "Failed to create object store.",
      [&](ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member,
          ObjectStoreTeamingType* teaming) {
        return osCltTrnCmd_CreateObjectStore(transport, member, pObjectStoreKey, pDescription, pWritePolicy,
                                             pQuotaPolicy, pJobRetentionPolicy, pStorageEncryptionPolicy,
                                             pTeamingPolicy, pDedupeStoreName, teaming, kNoTeamMemberChange);
      });
}

ErrorNum osCltTeamCmd_ModifyObjectStore(ClientTeamingCmdContextType* context,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const KeyType* pObjectStoreKey, const StringType* pDescription,
                                        const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                        const JobRetentionPolicyType* pJobRetentionPolicy,
                                        SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                        const TeamingPolicyType* pTeamingPolicy) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentialsInternal, pObjectStoreKey, pDescription, pWritePolicy,
                                     pQuotaPolicy, pJobRetentionPolicy, pTeamingPolicy))) {
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return changeStore(
      context, __func__, pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy, "Failed to modify object store.",
      [&](ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member,
          ObjectStoreTeamingType* teaming) {
        return osCltTrnCmd_ModifyObjectStore(transport, member, pObjectStoreKey, pDescription, pWritePolicy,
                                             pQuotaPolicy, pJobRetentionPolicy, secureEraseOverwriteCount,
                                             pTeamingPolicy, teaming, kNoTeamMemberChange);
      });
}

ErrorNum osCltTeamCmd_DeleteObjectStore(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                        const KeyType* pObjectStoreKey) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentials, pObjectStoreKey))) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  zeroTransportErrors(context);
  if (context->TeamingMode) return teamedNotAvailable(op);
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  ObjectStoreTeamingType teaming{};
  const ErrorNum status = osCltTrnCmd_DeleteObjectStore(initialTransport(context), &member, pObjectStoreKey, &teaming,
                                                        kNoTeamMemberChange);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to delete object store.");
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamCmd_ListObjectDataJobs(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                         bool increasingOrder, uint32_t objectDataJobArraySize,
                                         ObjectDataJobType* pObjectDataJobArray,
                                         ObjectDataJobTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                         CompoundListHandleType* pListHandle, bool* pPartialData,
                                         uint32_t* pNumObjectDataJobsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentials, pObjectStoreKey, pObjectDataJobListFilter,
                                     pObjectDataJobArray, pListHandle, pPartialData, pNumObjectDataJobsReturned))) {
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
    op.debugLine("Increasing order : %s.", yesNo(increasingOrder));
    op.debugLine("Object data job array size : %u.", objectDataJobArraySize);
  }
  zeroTransportErrors(context);
  if (pConsistencyStatusArray) {
    std::memset(pConsistencyStatusArray, 0,
                sizeof(ObjectDataJobTeamingListConsistencyStatusType) * objectDataJobArraySize);
  }
  std::memset(static_cast<void*>(pObjectDataJobArray), 0, sizeof(ObjectDataJobType) * objectDataJobArraySize);
  *pNumObjectDataJobsReturned = 0;
  if (context->TeamingMode) return teamedNotAvailable(op);
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  const ErrorNum status = nonTeamedPage(op, pListHandle, [&](ListHandleType* handle) {
    const ErrorNum listed = osCltTrnCmd_ListObjectDataJobs(initialTransport(context), &member, pObjectStoreKey,
                                                           pObjectDataJobListFilter, increasingOrder ? 1 : 0,
                                                           objectDataJobArraySize, pObjectDataJobArray, handle,
                                                           pPartialData, pNumObjectDataJobsReturned);
    if (listed != OSCLT_ERR_SUCCESS) return op.fail(listed, "Failed to list object data jobs.");
    return listed;
  });
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (op.debug()) {
    for (uint32_t i = 0; i < *pNumObjectDataJobsReturned && i < objectDataJobArraySize; ++i) {
      rDbgPrv_LogObjectDataJobType(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                   &pObjectDataJobArray[i]);
    }
    op.debugLine("NumObjectDataJobsReturned: %u", *pNumObjectDataJobsReturned);
    op.debugLine("partial data: %s", yesNo(*pPartialData));
    op.dump("pListHandle:", rDbgPrv_LogCompoundListHandleType, pListHandle);
  }
  return OSCLT_ERR_SUCCESS;
}

// Object stores through a command session.
#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/TeamMembers.h"
#include "mod_lib/TeamValidate.h"
#include "mod_lib/Validate.h"

using namespace osclt_cmd;

namespace {

// The one mode checkBandwidth accepts when the teaming policy has IsTeamed set.
constexpr uint32_t kBandwidthLowOnly = 1;
// Highest mode accepted at all; checkBandwidth refuses larger values whether or not the store is
// teamed.
constexpr uint32_t kBandwidthModeMax = 3;

// Callers run this before checkStoreRequest, so the pointers are still raw caller input and may be
// null. Pass them on as they are and do not dereference them here.
void dumpStorePolicies(const CmdCall& call, const KeyType* key, const StringType* description,
                       const WritePolicyType* write, const QuotaPolicyType* quota,
                       const JobRetentionPolicyType* retention) {
  rDbgPrv_LogKeyType(CMD_DUMP(call), key);
  rDbgPrv_LogStringType(CMD_DUMP(call), description);
  rDbgPrv_LogWritePolicyType(CMD_DUMP(call), write);
  rDbgPrv_LogQuotaPolicyType(CMD_DUMP(call), quota);
  rDbgPrv_LogJobRetentionPolicyType(CMD_DUMP(call), retention);
}

// Create and modify share these checks, in this order: the cached
// capabilities (into caps), the store key, the description and the policies.
ErrorNum checkStoreRequest(const CmdCall& call, ServerCapabilitiesType& caps, const KeyType* pKey,
                           const StringType* description, const WritePolicyType* write, const QuotaPolicyType* quota,
                           const JobRetentionPolicyType* retention) {
  // The capabilities come first because the quota test below reads them, and the caller goes on
  // using the same copy for its own checks. If the lookup fails, the key check is skipped and its
  // status is returned.
  ErrorNum status = call.capabilities(__LINE__, &caps);
  if (status == 0) status = checkStoreKey(call, __LINE__, pKey);
  if (status != 0) return status;
  // A zero status means checkStoreKey has already refused a null key. The messages below print
  // key.String, so they must stay after this point.
  const KeyType& key = *pKey;
  if (description == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Description is NULL.");
  // Unlike a key, the description is not tested for emptiness here. The validator's own result is
  // dropped in favour of the description error code.
  if (osCltVal_ValidateCountedString(call.log(), *description) != 0)
    return CMD_FAIL(call, OSCLT_ERR_INVALID_DESCRIPTION, "Object store description validation failed.");
  if (write == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object store %s write policy is NULL.",
                    key.String);
  if (quota == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object store %s quota policy is NULL.",
                    key.String);
  // A limit of 0 needs no server support, so a store without quotas passes on servers that lack
  // both features. With UserDataSizeLimit 0 and DedupedDataSizeOnDiskLimit 500, on a server that
  // supports only user data quotas, the first half is false, the second is true, and the policy is
  // refused.
  if ((quota->UserDataSizeLimit != 0 && !caps.SupportUserDataSizeQuotas) ||
      (quota->DedupedDataSizeOnDiskLimit != 0 && !caps.SupportDedupedDataSizeOnDiskQuotas))
    return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_QUOTA_POLICY);
  // Only the pointer is checked; the values inside the retention policy go on to the team command
  // unexamined by this function.
  if (retention == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                    "Invalid parameter : Object store %s job retention policy is NULL.", key.String);
  return 0;
}

// Applies the range rule first, then the teaming rule. Mode 4 fails with a message for all stores;
// mode 2 passes for a store that is not teamed but fails for a teamed one, as does mode 0, since
// only 1 is allowed there. Both arguments are references, so callers must have done their null
// checks.
ErrorNum checkBandwidth(const CmdCall& call, const WritePolicyType& write, const TeamingPolicyType& teaming) {
  if (write.BandwidthMode > kBandwidthModeMax)
    return CMD_FAIL(call, OSCLT_ERR_INVALID_WRITE_POLICY, "Object store write bandwidth mode validation failed.");
  if (teaming.IsTeamed && write.BandwidthMode != kBandwidthLowOnly)
    return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_WRITE_POLICY);
  return 0;
}

// Store operations that may change the member connections renew the handle's
// descriptors after they succeed.
ErrorNum refreshDescriptors(const CmdCall& call) {
  // This runs once the store operation has succeeded, and a failure here still becomes the status
  // of the whole call. A nonzero return from create or modify therefore does not prove that the
  // store was left unchanged.
  const ErrorNum status = osCltTeamCmd_GetTransportFDs(call.team(), call.handle().TransportSocketFD);
  return status == 0 ? 0 : CMD_FAIL(call, status, "Unable to Get Transport FDs. Error: %d.", status);
}

}  // namespace

ErrorNum osCltCmd_ListObjectStores(CommandSessionHandle* pCommandSessionHandle,
                                   const ObjectStoreListFilterType* pObjectStoreListFilter,
                                   uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                   ObjectStoreProperties* pObjectStorePropertiesArray,
                                   ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                   CompoundListHandleType* pListHandle, bool* pPartialData,
                                   uint32_t* pNumObjectStoresReturned) {
  // A return inside the body ends only the lambda, so its status still goes through leave(), which
  // unlocks the session and restores the signal mask. If enter() fails, the body never runs.
  // __func__ is taken out here because inside the lambda it would name the lambda's operator();
  // the logging macros use call.function() for the same reason.
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListObjectStores, [&](CmdCall& call) -> ErrorNum {
    // Arguments are dumped before they are checked, so a refused call still leaves its input in
    // the log. The pointers may be null at this stage.
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogObjectStoreListFilterType(CMD_DUMP(call), pObjectStoreListFilter);
      CMD_INFO(call, "Objectstore array size : %u.", objectStoreArraySize);
      rDbgPrv_LogCompoundListHandleType(CMD_DUMP(call), pListHandle);
    }
    if (pObjectStoreListFilter == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectStoreListFilter is NULL.");
    // The validator's result serves only as pass or fail; the caller sees the key filter error
    // code whatever the reason was.
    if (osCltVal_ValidateCountedString(call.log(), pObjectStoreListFilter->KeyFilter.Key) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER,
                      "Object store key filter string validation failed.");
    if (pObjectStoreArray == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Objectstore array handle is NULL.");
    // An array with no room is reported as too small, not as a null parameter, and the team
    // command is never reached.
    if (objectStoreArraySize == 0)
      return CMD_FAIL(call, OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL, "Invalid parameter : objectStoreArraySize is %u.",
                      objectStoreArraySize);
    if (pObjectStorePropertiesArray == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : ObjectStoreProperties array handle is NULL.");
    // The handle is dumped both before and after the team command, so an INFO log shows how the
    // listing position changed across the call.
    if (pListHandle == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Objectstore list handle is NULL.");
    if (pPartialData == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Partial data handle is NULL.");
    // This pointer and pPartialData are dereferenced for logging after a successful listing, so
    // both null checks must come before the team command.
    if (pNumObjectStoresReturned == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : Number of objectstores returned pointer is NULL.");
    const ErrorNum status = osCltTeamCmd_ListObjectStores(
        call.team(), call.credentials(), pObjectStoreListFilter, objectStoreArraySize, pObjectStoreArray,
        pObjectStorePropertiesArray, pConsistencyStatusArray, pListHandle, pPartialData, pNumObjectStoresReturned);
    // On failure the output arrays and the count are not read, since nothing here establishes what
    // they hold.
    if (status != 0) return CMD_FAIL(call, status, "List objectstores failed with error : %d.", status);
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {  // the dumps below gate their own level
      const uint32_t returned = *pNumObjectStoresReturned;
      CMD_INFO(call, "Number of objectstores returned : %u.", returned);
      // A single returned store is dumped in full at INFO; other counts drop to DEBUG. With 40
      // stores returned, an INFO log shows the count, the partial flag and the handle, but not 40
      // entries.
      const uint32_t level = returned == 1 ? OSCLT_LOG_LEVEL_INFO : OSCLT_LOG_LEVEL_DEBUG;
      rDbgPrv_LogObjectStoreList(CMD_DUMP_AT(call, level), pObjectStoreArray, static_cast<int32_t>(returned));
      rDbgPrv_LogObjectStorePropertiesList(CMD_DUMP_AT(call, level), pObjectStorePropertiesArray,
                                           static_cast<int32_t>(returned));
      CMD_INFO(call, "Partial data : %s.", yesNo(*pPartialData));
      rDbgPrv_LogCompoundListHandleType(CMD_DUMP(call), pListHandle);
    }
    return 0;
  });
}

ErrorNum osCltCmd_CreateObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                    const StringType* pDescription, const WritePolicyType* pWritePolicy,
                                    const QuotaPolicyType* pQuotaPolicy,
                                    const JobRetentionPolicyType* pJobRetentionPolicy,
                                    const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                    const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotCreateObjectStore, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      dumpStorePolicies(call, pObjectStoreKey, pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy);
      rDbgPrv_LogStorageEncryptionPolicyType(CMD_DUMP(call), pStorageEncryptionPolicy);
      rDbgPrv_LogTeamingPolicyType(CMD_DUMP(call), pTeamingPolicy);
      rDbgPrv_LogStringType(CMD_DUMP(call), pDedupeStoreName);
    }
    // Filled by checkStoreRequest and then reused for the encryption and teaming checks, so one
    // call judges the whole request against one set of capabilities.
    ServerCapabilitiesType caps{};
    ErrorNum status =
        checkStoreRequest(call, caps, pObjectStoreKey, pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy);
    if (status != 0) return status;
    // Taken only after checkStoreRequest has passed, because the key pointer may be null before
    // that. It is used just for messages.
    const char* key = pObjectStoreKey->String;
    if (pStorageEncryptionPolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : Object store %s storage encryptionpolicy is NULL.", key);
    // Server support matters only when encryption is requested; a policy with IsStoreEncrypted
    // false passes on all servers.
    if (pStorageEncryptionPolicy->IsStoreEncrypted && !caps.SupportPerStoreEncryptedStorage)
      return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_STORAGE_ENCRYPTION_POLICY);
    if (pTeamingPolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object store %s teamingpolicy is NULL.",
                      key);
    // Both pointers are known to be non-null here: the write policy from checkStoreRequest, the
    // teaming policy from the test above. Because this precedes the teaming validation, a request
    // wrong in both respects gets the write policy error.
    status = checkBandwidth(call, *pWritePolicy, *pTeamingPolicy);
    if (status != 0) return status;
    // Unlike the string validators, this one supplies the status that the caller receives.
    status = osCltVal_ValidateTeamingPolicy(call.log(), pTeamingPolicy, &caps);
    if (status != 0) return CMD_FAIL_QUIET(call, status);
    if (pDedupeStoreName == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : Object store %s dedupe store name is NULL.", key);
    if (osCltVal_ValidateCountedString(call.log(), *pDedupeStoreName) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_DEDUPE_STORE_NAME, "Object store dedupe store name validation failed.");
    // Together with the two tests above, this leaves one accepted form: a non-null pointer to a
    // string of size 0. A well-formed name of size 4 passes validation and is refused here with
    // the same code as a malformed one.
    if (pDedupeStoreName->StringSize != 0) return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_DEDUPE_STORE_NAME);
    // Create, modify, expand and contract hand over the whole ClientCredentialsInternal, while
    // list and delete pass only the ClientCredentials inside it.
    status = osCltTeamCmd_CreateObjectStore(call.team(), &call.session().ClientCredentialsInternal, pObjectStoreKey,
                                            pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy,
                                            pStorageEncryptionPolicy, pTeamingPolicy, pDedupeStoreName);
    if (status != 0) return CMD_FAIL(call, status, "Object store %s creation failed with error : %d.", key, status);
    return refreshDescriptors(call);
  });
}

// Follows the same path as create, without an encryption policy or dedupe store name, and adds the
// secure erase count, which is checked between the bandwidth and the teaming policy.
ErrorNum osCltCmd_ModifyObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                    const StringType* pDescription, const WritePolicyType* pWritePolicy,
                                    const QuotaPolicyType* pQuotaPolicy,
                                    const JobRetentionPolicyType* pJobRetentionPolicy,
                                    SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                    const TeamingPolicyType* pTeamingPolicy) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotModifyObjectStore, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      dumpStorePolicies(call, pObjectStoreKey, pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy);
      rDbgPrv_LogTeamingPolicyType(CMD_DUMP(call), pTeamingPolicy);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status =
        checkStoreRequest(call, caps, pObjectStoreKey, pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy);
    if (status != 0) return status;
    const char* key = pObjectStoreKey->String;
    if (pTeamingPolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object store %s teamingpolicy is NULL.",
                      key);
    status = checkBandwidth(call, *pWritePolicy, *pTeamingPolicy);
    if (status != 0) return status;
    // A count of 0 skips both tests, so a modification without secure erase works on servers that
    // lack the feature. Support is tested before the value: a count of 2 gives "not supported" on
    // such a server and the invalid count error on one that has it.
    if (secureEraseOverwriteCount != 0) {
      if (!caps.SupportSecureErase) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
      // Only 1, 3, 5 and 7 get through; even counts and larger odd ones are refused.
      if (secureEraseOverwriteCount != 1 && secureEraseOverwriteCount != 3 && secureEraseOverwriteCount != 5 &&
          secureEraseOverwriteCount != 7)
        return CMD_FAIL(call, OSCLT_ERR_INVALID_SECURE_ERASE_OVERWRITE_COUNT,
                        "Object store secure erase overwrite count validation failed.");
    }
    status = osCltVal_ValidateTeamingPolicy(call.log(), pTeamingPolicy, &caps);
    if (status != 0) return CMD_FAIL_QUIET(call, status);
    status = osCltTeamCmd_ModifyObjectStore(call.team(), &call.session().ClientCredentialsInternal, pObjectStoreKey,
                                            pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy,
                                            secureEraseOverwriteCount, pTeamingPolicy);
    if (status != 0)
      return CMD_FAIL(call, status, "Object store %s modification failed with error : %d.", key, status);
    return refreshDescriptors(call);
  });
}

ErrorNum osCltCmd_DeleteObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotDeleteObjectStore, [&](CmdCall& call) -> ErrorNum {
    // No willLog test is needed around a single dump, because the dump functions gate their own
    // level. Delete also needs no capabilities, and it returns without renewing the descriptors.
    rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
    ErrorNum status = checkStoreKey(call, __LINE__, pObjectStoreKey);
    if (status != 0) return status;
    status = osCltTeamCmd_DeleteObjectStore(call.team(), call.credentials(), pObjectStoreKey);
    if (status != 0)
      return CMD_FAIL(call, status, "Object store %s deletion failed with error : %d.", pObjectStoreKey->String,
                      status);
    return 0;
  });
}

ErrorNum osCltCmd_TeamedExpandObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                          const TeamingPolicyType* pTeamingPolicy) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotTeamedExpandObjectStore, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
      rDbgPrv_LogTeamingPolicyType(CMD_DUMP(call), pTeamingPolicy);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status == 0) status = checkStoreKey(call, __LINE__, pObjectStoreKey);
    if (status != 0) return status;
    if (pTeamingPolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pTeamingPolicy is NULL.");
    // A null policy is reported ahead of missing teaming support, so the caller learns of a bad
    // argument first. Contract keeps the same order.
    if (!caps.SupportTeaming) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    status = osCltVal_ValidateTeamingPolicy(call.log(), pTeamingPolicy, &caps);
    if (status != 0) return CMD_FAIL_QUIET(call, status);
    status = osCltTeamCmd_TeamedExpandObjectStore(call.team(), &call.session().ClientCredentialsInternal,
                                                  pObjectStoreKey, pTeamingPolicy);
    if (status != 0)
      return CMD_FAIL(call, status, "Object store %s expansion failed with error : %d.", pObjectStoreKey->String,
                      status);
    return refreshDescriptors(call);
  });
}

ErrorNum osCltCmd_TeamedContractObjectStore(CommandSessionHandle* pCommandSessionHandle,
                                            const KeyType* pObjectStoreKey,
                                            const TeamMembersType* pOriginalTeamMembers,
                                            const TeamingPolicyType* pNewTeamingPolicy,
                                            uint8_t allowTeamMembersOffline) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotTeamedContractObjectStore, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
      rDbgPrv_LogTeamMembersType(CMD_DUMP(call), pOriginalTeamMembers);
      rDbgPrv_LogTeamingPolicyType(CMD_DUMP(call), pNewTeamingPolicy);
      // The flag arrives as a byte and any nonzero value counts as yes, so 2 acts like 1. The same
      // comparison is made again when it is passed to the team command.
      CMD_INFO(call, "allowTeamMembersOffline : %s.", yesNo(allowTeamMembersOffline != 0));
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status == 0) status = checkStoreKey(call, __LINE__, pObjectStoreKey);
    if (status != 0) return status;
    if (pOriginalTeamMembers == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pOriginalTeamMembers is NULL.");
    if (pNewTeamingPolicy == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pNewTeamingPolicy is NULL.");
    if (!caps.SupportTeaming) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    // A failure on the original members is always reported as an invalid teaming policy, while the
    // check of the new policy below returns the validator's own status. The two cases can be told
    // apart only when that status differs.
    if (osCltVal_ValidateTeamMembers(call.log(), pOriginalTeamMembers) != 0)
      return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_TEAMING_POLICY);
    status = osCltVal_ValidateTeamingPolicy(call.log(), pNewTeamingPolicy, &caps);
    if (status != 0) return CMD_FAIL_QUIET(call, status);
    status = osCltTeamCmd_TeamedContractObjectStore(call.team(), &call.session().ClientCredentialsInternal,
                                                    pObjectStoreKey, pOriginalTeamMembers, pNewTeamingPolicy,
                                                    allowTeamMembersOffline != 0);
    if (status != 0)
      return CMD_FAIL(call, status, "Object store %s contraction failed with error : %d.", pObjectStoreKey->String,
                      status);
    // Reached only after the contraction has succeeded; the earlier failure paths leave the
    // handle's descriptors as they were.
    return refreshDescriptors(call);
  });
}

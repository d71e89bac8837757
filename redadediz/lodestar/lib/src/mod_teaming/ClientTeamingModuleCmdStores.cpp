// Stores and data jobs on the command side. A session on one server passes
// each call to its transport with an all-zero teaming record and no member
// change; the teamed forms belong to the teamed layer.
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/TeamCmdObjects.h"

using namespace teamcmd;

namespace {

// Every public command here takes one of two routes, chosen by context->TeamingMode. On the plain
// route the caller's credentials are turned into those of the initial member and one transport
// call does the work; on the teamed route a helper works across the members with blocks of
// per-member records. Create and modify share changeStore, which receives both routes as
// callables, while the two listings share nonTeamedPage to handle the caller's list handle on the
// plain route. Null checks come before the Operation is built, and the transport errors are zeroed
// before either route starts.
constexpr uint8_t kNoTeamMemberChange = kTeamMemberChangeNone;

// The teamed listing: only the session's own store, by exact key, one
// merged record from the online members.
ErrorNum teamedListing(const Operation& op, ClientTeamingCmdContextType* context,
                       const CredentialsType* pClientCredentials, const ObjectStoreListFilterType* pFilter,
                       ObjectStoreType* pObjectStoreArray,
                       ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatusArray,
                       CompoundListHandleType* working, bool firstPage, bool* pPartialData, uint32_t* pCount) {
  // An empty store key means the session is teaming but not yet bound to a store, so there is
  // nothing to compare the filter with. This test has to stay ahead of the key comparison.
  if (context->ObjectStoreKey.StringSize == 0) {
    return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE,
                   "%s invoked whilst in teaming bootstrap mode.", op.name());
  }
  const KeyType& key = pFilter->KeyFilter.Key;
  if (!osCltRelOps_IsEqualKey(&key, &context->ObjectStoreKey)) {
    // Both keys are printed by length, and a StringSize above OSCLT_STRING_CAPACITY is cut to that
    // capacity. The cast is needed because the %.* precision is read as an int.
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER,
                   "Attempt to use object store key %.*s when %.*s was originally opened.",
                   static_cast<int>(std::min<uint32_t>(key.StringSize, OSCLT_STRING_CAPACITY)), key.String,
                   static_cast<int>(std::min<uint32_t>(context->ObjectStoreKey.StringSize, OSCLT_STRING_CAPACITY)),
                   context->ObjectStoreKey.String);
  }
  // A matching key is not enough. Without ExactMatch the filter asks for a wider search than the
  // single store that this route can answer for.
  if (!pFilter->KeyFilter.ExactMatch) {
    return op.fail(OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER,
                   "The Object Store Key Filter does not have the Exact Match Only flag set.");
  }
  // Only the listed members' slots are written and read.
  auto work = workArea<ObjectStoreType>(context->OnlineTeamMemberBitMask);
  if (!work) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // The mask passed here must be the one given to workArea above, otherwise the listing could use
  // slots that workArea was not asked for.
  const ErrorNum status = osCltTeamCmdPrv_ListTeamedObjectStore(
      context, pClientCredentials, context->OnlineTeamMemberBitMask, pFilter, firstPage, working, work.get(),
      pObjectStoreArray, pConsistencyStatusArray, pCount);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamCmdPrv_ListTeamedObjectStore returned error %d.", status);
  }
  *pPartialData = false;
  // One merged record cannot be split over pages, so partial data is reported as false. The
  // failure returns above leave the caller's flag as it was.
  return OSCLT_ERR_SUCCESS;
}

// Hands anyMissing back unchanged so that a caller can log and branch in one if. It writes
// straight to the context's log because no Operation exists yet, so the context itself must have
// been checked for null first.
bool nullArguments(ClientTeamingCmdContextType* context, bool anyMissing) {
  if (anyMissing) OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
  return anyMissing;
}

// A store's creation or change on one server: the key and teaming policy
// dumps, zeroed TransportErrors, the refusals in teaming mode and of a
// non-blank teaming policy, then call(transport, member credentials, teaming
// record); its failure is logged with the failure text.
// A store's creation or change: the key and teaming policy dumps, zeroed
// TransportErrors, the block of 64 teaming records; in teaming mode
// teamed(op, records), else the refusal of a non-blank teaming policy and
// call(transport, member credentials, teaming record) on the one server,
// its failure logged with the failure text.
template <typename Teamed, typename Call>
ErrorNum changeStore(ClientTeamingCmdContextType* context, const char* name,
                     const CredentialsInternalType* pClientCredentialsInternal, const KeyType* pObjectStoreKey,
                     const TeamingPolicyType* pTeamingPolicy, const char* failure, Teamed&& teamed, Call&& call) {
  // The name is the __func__ of the public command, so the log shows that command and not this
  // shared helper.
  Operation op(context, name);
  op.dump("pClientCredentialsInternal:", rDbgPrv_LogCredentialsInternalType, pClientCredentialsInternal);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  op.dump("pTeamingPolicy:", rDbgPrv_LogTeamingPolicyType, pTeamingPolicy);
  zeroTransportErrors(context);
  // The block is owned here and the teamed callable only borrows it, so the callable must not keep
  // the pointer after it returns. It is allocated before the mode is tested, so an allocation
  // failure ends the command in either mode.
  auto records = workArea<ObjectStoreTeamingType>();
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // This branch comes before the blank policy test because a filled teaming policy is legitimate
  // in teaming mode. The callable's status is returned as it is, so it has to log its own
  // failures; the failure text serves the plain route only.
  if (context->TeamingMode) return teamed(op, records.get());
  // The policy is refused rather than ignored, so a caller who asked for a team does not end up
  // with a store on one server and a success status.
  if (!osCltRelOps_IsBlankTeamingPolicy(pTeamingPolicy)) {
    return op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY,
                   "A non-blank Teaming Policy has been supplied in normal (non-teaming) mode");
  }
  // The member credentials are a local value passed by address, so they are valid only for the
  // length of the transport call below.
  const CredentialsSecureModeType member = osCltTeamCmdPrv_MemberCredentials(
      context, context->InitialTeamMemberIndex, &pClientCredentialsInternal->ClientCredentials);
  ObjectStoreTeamingType teaming{};
  const ErrorNum status = call(initialTransport(context), &member, &teaming);
  // The text goes in as an argument to "%s" and not as the format itself, so a percent sign in it
  // would be printed and not interpreted.
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "%s", failure);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Fills caller arrays that must each hold objectStoreArraySize entries. The teamed route does not
// pass on the array size or the properties array, so the properties stay zeroed there. The plain
// route does not pass on the consistency array, so that one stays zeroed if it was supplied.
ErrorNum osCltTeamCmd_ListObjectStores(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const ObjectStoreListFilterType* pObjectStoreListFilter,
                                       uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                       ObjectStoreProperties* pObjectStorePropertiesArray,
                                       ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                       CompoundListHandleType* pListHandle, bool* pPartialData,
                                       uint32_t* pNumObjectStoresReturned) {
  // Without a context there is no log to write to, so this is the one failure that is returned
  // silently.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentials, pObjectStoreListFilter, pObjectStoreArray,
                                     pObjectStorePropertiesArray, pListHandle, pPartialData,
                                     pNumObjectStoresReturned))) {
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The consistency array is optional on the plain route and required in teaming mode. It is
  // therefore tested apart from the other pointers, and its absence is reported with a different
  // error.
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
  // Clearing first means that a failure before the listing leaves zeroed entries and not old data.
  // With an array size of 0 these calls clear nothing, but the pointers must still be non-null.
  std::memset(pObjectStoreArray, 0, sizeof(ObjectStoreType) * objectStoreArraySize);
  std::memset(pObjectStorePropertiesArray, 0, sizeof(ObjectStoreProperties) * objectStoreArraySize);
  *pNumObjectStoresReturned = 0;
  if (context->TeamingMode) {
    // The teamed listing works on a copy. The caller's handle is overwritten only once the listing
    // and the update of the magics have both succeeded, so a failed page leaves it as it was
    // passed in.
    CompoundListHandleType working = *pListHandle;
    const bool firstPage = osCltRelOps_IsBlankCompoundListHandle(&working, true);
    ErrorNum status = OSCLT_ERR_SUCCESS;
    // A blank handle marks the first page and has no magics to check, so the short circuit skips
    // the call and status stays at success. For a later page the handle is checked before the
    // listing uses it.
    if (!firstPage && (status = osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(op.log(), &working)) != 0) {
      return op.fail(status, "osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics returned error %d.", status);
    }
    status = teamedListing(op, context, pClientCredentials, pObjectStoreListFilter, pObjectStoreArray,
                           pConsistencyStatusArray, &working, firstPage, pPartialData, pNumObjectStoresReturned);
    if (status != OSCLT_ERR_SUCCESS) return status;
    // The update has to follow the listing, which may change the handle, and come before the copy
    // back to the caller, because the next call checks these magics.
    if ((status = osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(op.log(), &working)) != 0) {
      return op.fail(status, "osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics returned error %d.", status);
    }
    *pListHandle = working;
    if (op.debug()) {
      op.debugLine("NumObjectStoresReturned: %u", *pNumObjectStoresReturned);
      // The loop is held by the array size as well as by the returned count, so a count of 5 with
      // an array of 3 would log 3 entries and not read past the end.
      for (uint32_t i = 0; i < *pNumObjectStoresReturned && i < objectStoreArraySize; ++i) {
        rDbgPrv_LogObjectStoreType(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, &pObjectStoreArray[i]);
        rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType(op.log(), __FILE__, op.name(), __LINE__,
                                                               OSCLT_LOG_LEVEL_DEBUG, &pConsistencyStatusArray[i]);
      }
      op.debugLine("partial data: %s", yesNo(*pPartialData));
      op.dump("pListHandle:", rDbgPrv_LogCompoundListHandleType, pListHandle);
    }
    return OSCLT_ERR_SUCCESS;
  }
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  // The caller holds a compound handle but the transport takes a plain one; nonTeamedPage supplies
  // the plain handle to the lambda. The lambda logs a failed listing itself, which is why the
  // status is simply returned afterwards.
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

// Only one of the two lambdas runs, as changeStore decides. They capture by reference, which is
// sound because changeStore calls them before it returns. The results after the context check,
// including the null argument one, pass through bootstrapFailure; a null context cannot, as there
// is no session to mark.
ErrorNum osCltTeamCmd_CreateObjectStore(ClientTeamingCmdContextType* context,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const KeyType* pObjectStoreKey, const StringType* pDescription,
                                        const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                        const JobRetentionPolicyType* pJobRetentionPolicy,
                                        const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                        const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // Each pointer is required in both modes. A caller without a dedupe store must still pass a
  // StringType, since a null pointer is refused here.
  if (nullArguments(context, anyNull(pClientCredentialsInternal, pObjectStoreKey, pDescription, pWritePolicy,
                                     pQuotaPolicy, pJobRetentionPolicy, pStorageEncryptionPolicy, pTeamingPolicy,
                                     pDedupeStoreName))) {
    return bootstrapFailure(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  return bootstrapFailure(
      context,
      changeStore(
          context, __func__, pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy,
          "Failed to create object store.",
          [&](const Operation& op, ObjectStoreTeamingType* records) {
            op.dump("pDescription:", rDbgPrv_LogStringType, pDescription);
            op.dump("pDedupeStoreName:", rDbgPrv_LogStringType, pDedupeStoreName);
            return teamedCreateObjectStore(op, context, pClientCredentialsInternal, pObjectStoreKey, pDescription,
                                           pWritePolicy, pQuotaPolicy, pJobRetentionPolicy, pStorageEncryptionPolicy,
                                           pTeamingPolicy, pDedupeStoreName, records);
          },
          [&](ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member,
              ObjectStoreTeamingType* teaming) {
            // The teaming policy handed on here is blank, because changeStore has refused any
            // other before calling this lambda.
            return osCltTrnCmd_CreateObjectStore(transport, member, pObjectStoreKey, pDescription, pWritePolicy,
                                                 pQuotaPolicy, pJobRetentionPolicy, pStorageEncryptionPolicy,
                                                 pTeamingPolicy, pDedupeStoreName, teaming, kNoTeamMemberChange);
          }));
}

// Follows the same path as creation with a different set of values: the storage encryption policy
// and the dedupe store name are not part of a change, and the secure erase count is added. That
// count is passed by value, so it does not appear in the null check.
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
    return bootstrapFailure(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  return bootstrapFailure(
      context,
      changeStore(
          context, __func__, pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy,
          "Failed to modify object store.",
          [&](const Operation& op, ObjectStoreTeamingType* records) {
            // These two blocks are needed by the teamed change alone, so they are allocated inside
            // its lambda. Both are tested together, and if only one was obtained its owner
            // releases it on return.
            auto work = workArea<ObjectStoreType>();
            auto arguments = workArea<ModifyStoreArguments>();
            if (!work || !arguments) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
            return teamedModifyObjectStore(op, context, pClientCredentialsInternal, pObjectStoreKey, pDescription,
                                           pWritePolicy, pQuotaPolicy, pJobRetentionPolicy, secureEraseOverwriteCount,
                                           pTeamingPolicy, work.get(), records, arguments.get());
          },
          [&](ClientTransportCmdContextType* transport, const CredentialsSecureModeType* member,
              ObjectStoreTeamingType* teaming) {
            return osCltTrnCmd_ModifyObjectStore(transport, member, pObjectStoreKey, pDescription, pWritePolicy,
                                                 pQuotaPolicy, pJobRetentionPolicy, secureEraseOverwriteCount,
                                                 pTeamingPolicy, teaming, kNoTeamMemberChange);
          }));
}

// Takes the plain credentials type and returns its status directly, without the bootstrapFailure
// step that creation and modification use.
ErrorNum osCltTeamCmd_DeleteObjectStore(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                        const KeyType* pObjectStoreKey) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (nullArguments(context, anyNull(pClientCredentials, pObjectStoreKey))) return OSCLT_ERR_INTERNAL_ERROR;
  Operation op(context, __func__);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  zeroTransportErrors(context);
  // Both blocks are obtained before the mode is looked at, so running out of memory stops the
  // command before anything has been deleted. The teamed helper borrows them through raw pointers,
  // and they are released when this function returns.
  auto work = workArea<ObjectStoreType>();
  auto records = workArea<ObjectStoreTeamingType>();
  if (!work || !records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  if (context->TeamingMode) {
    return teamedDeleteObjectStore(op, context, pClientCredentials, pObjectStoreKey, work.get(), records.get());
  }
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  ObjectStoreTeamingType teaming{};
  const ErrorNum status = osCltTrnCmd_DeleteObjectStore(initialTransport(context), &member, pObjectStoreKey, &teaming,
                                                        kNoTeamMemberChange);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to delete object store.");
  return OSCLT_ERR_SUCCESS;
}

// Lists the jobs of one store, with the same split as the store listing but no working copy of the
// handle: the teamed route passes the caller's own handle to teamedListObjectDataJobs, which
// therefore decides what the caller sees in it after a failure.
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
  // As in the store listing, the consistency array may be null on the plain route only, because
  // the teamed helper is given it to fill.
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
  // The cast to void* keeps the compiler from warning about clearing a class type byte by byte.
  // This stays valid only while ObjectDataJobType can be represented by zero bytes, so take care
  // when adding members that need a constructor.
  std::memset(static_cast<void*>(pObjectDataJobArray), 0, sizeof(ObjectDataJobType) * objectDataJobArraySize);
  *pNumObjectDataJobsReturned = 0;
  if (context->TeamingMode) {
    return teamedListObjectDataJobs(op, context, pClientCredentials, pObjectStoreKey, pObjectDataJobListFilter,
                                    increasingOrder, objectDataJobArraySize, pObjectDataJobArray,
                                    pConsistencyStatusArray, pListHandle, pPartialData, pNumObjectDataJobsReturned);
  }
  const CredentialsSecureModeType member =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  // A failure is logged inside the lambda, where the transport's status is known, and
  // nonTeamedPage passes the resulting status back.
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
    // Bounded by the count and the array size alike, so that the dump stays inside the caller's
    // array whatever count comes back.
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

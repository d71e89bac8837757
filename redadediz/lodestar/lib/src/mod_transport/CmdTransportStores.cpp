// The object store operations of a command session: listing stores with their
// properties, page by page, and creating, changing and deleting a store.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/CmdExchange.h"

namespace {

using osclttrn::RecordReader;
using osclttrn::RecordWriter;
using osclttrncmd::dumpKey;
using osclttrncmd::dumpString;

// Request size handed to listSpec; it does not grow with the array, because only the array's size
// is sent and never its contents.
constexpr uint32_t kListRequestSize = 1652;
// The part of the reply size that does not depend on how many stores are asked for; the share of
// each store comes from storeEntryAllowance.
constexpr uint32_t kListReplyFixed = 83;
// One fixed limit for create, modify and delete. They set it directly, where other operations
// derive theirs from a request and a reply size.
constexpr uint32_t kChangeLimit = 20000;

// What one listed store may take on the wire: the record with its size field,
// and from version 12 its properties with theirs. Never less than the figure
// the listing has always allowed, but at least what the version sends: from
// version 11 a store is larger than that figure.
uint32_t storeEntryAllowance(uint8_t v) {
  // The floor knows just two sizes: versions up to 6 use the record of version 6, even when they
  // send a smaller one, and later versions use the record of version 7.
  const uint32_t classic = v <= 6 ? 4 + OSCLTTRN_OBJECT_STORE_RECORD_SIZE(6) : 4 + OSCLTTRN_OBJECT_STORE_RECORD_SIZE(7);
  // What the version really sends. At version 12 this becomes 4 + store record + 4 + properties
  // record, so the two size fields alone take 8 bytes of each entry; at version 11 only the first
  // pair counts.
  uint32_t entry = 4 + OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v);
  if (v >= 12) entry += 4 + OSCLTTRN_OBJECT_STORE_PROPERTIES_RECORD_SIZE;
  return entry > classic ? entry : classic;
}

// The function name comes from the caller, so that lines logged by the shared helpers carry the
// name of the exported operation. The label is passed through "%s" and is therefore never read as
// a format string. The level is not tested here; the helpers that call this do so first.
void dumpLabel(LogContextType* log, const char* function, const char* label) {
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "%s", label);
}

// The policies every create and modify dumps after the key and description.
void dumpStorePolicies(LogContextType* log, const char* function, const StringType* description,
                       const WritePolicyType* write, const QuotaPolicyType* quota,
                       const JobRetentionPolicyType* retention) {
  // This stands before the level test, so dumpString is called at every log level and is left to
  // decide for itself.
  dumpString(log, function, "pDescription:", description);
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  dumpLabel(log, function, "pWritePolicy:");
  rDbgPrv_LogWritePolicyType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, write);
  dumpLabel(log, function, "pQuotaPolicy:");
  rDbgPrv_LogQuotaPolicyType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, quota);
  dumpLabel(log, function, "pJobRetentionPolicy:");
  rDbgPrv_LogJobRetentionPolicyType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, retention);
}

void dumpTeamingPolicy(LogContextType* log, const char* function, const TeamingPolicyType* policy) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  dumpLabel(log, function, "pTeamingPolicy:");
  rDbgPrv_LogTeamingPolicyType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, policy);
}

// Prints the record as the caller supplied it, so it has to run before runStoreChange, whose
// clearing step zeroes that same record.
void dumpStoreTeaming(LogContextType* log, const char* function, const ObjectStoreTeamingType* teaming,
                      uint8_t change) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  dumpLabel(log, function, "pObjectStoreTeaming:");
  rDbgPrv_LogObjectStoreTeamingType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, teaming);
  dumpLabel(log, function, "teamMemberChange:");
  rDbgPrv_LogTeamMemberChangeType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, change);
}

// Key, description and the write, quota and job retention policies: the head
// of a create and a modify request.
ErrorNum writeStoreHead(RecordWriter& w, uint8_t v, const KeyType& key, const StringType& description,
                        const WritePolicyType& write, const QuotaPolicyType& quota,
                        const JobRetentionPolicyType& retention) {
  // These five parts open both requests in this fixed order, and the callers append what differs.
  // A part added here would shift everything behind it in create and modify alike.
  if (ErrorNum s = w.countedString(key)) return s;
  if (ErrorNum s = w.countedString(description)) return s;
  if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSWritePolicyRecord, v, OSCLTTRN_WRITE_POLICY_RECORD_SIZE, write))
    return s;
  if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSQuotaPolicyRecord, v, OSCLTTRN_QUOTA_POLICY_RECORD_SIZE, quota))
    return s;
  return w.sizedRecord(osCltTrnPrv_FrameOSJobRetentionPolicyRecord, v, OSCLTTRN_JOB_RETENTION_POLICY_RECORD_SIZE,
                       retention);
}

// Below version 6 nothing is written and success is returned, so callers can invoke this at any
// version without a test of their own. A create at version 5, for example, goes straight from the
// encryption policy to the dedupe store name.
ErrorNum writeTeamingPolicy(RecordWriter& w, uint8_t v, const TeamingPolicyType& policy) {
  if (v < 6) return OSCLT_ERR_SUCCESS;
  return w.sizedRecord(osCltTrnPrv_FrameOSTeamingPolicyRecord, v, OSCLTTRN_TEAMING_POLICY_RECORD_SIZE, policy);
}

// From version 6 the store's teaming record and the member change byte.
ErrorNum writeStoreTeaming(RecordWriter& w, uint8_t v, const ObjectStoreTeamingType& teaming, uint8_t change) {
  // The change byte is left out together with the record, so before version 6 the caller's
  // teamMemberChange has no effect on the request.
  if (v < 6) return OSCLT_ERR_SUCCESS;
  if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectStoreTeamingRecord, v,
                                 OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE, teaming))
    return s;
  // Sent as given; no range is checked here.
  return w.u8(change);
}

// Create, modify and delete: the caller's teaming record goes out, is
// cleared, and receives the server's from version 6.
void runStoreChange(osclttrncmd::Exchange& exchange, uint8_t opcode, const CredentialsSecureModeType* credentials,
                    const osclttrncmd::RequestWriter& write, ObjectStoreTeamingType* teaming, const char* function) {
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = opcode;
  spec.Limit = kChangeLimit;
  exchange.run(
      spec, credentials, write, [&] { std::memset(teaming, 0, sizeof *teaming); },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        // An older reply has no teaming record, so the caller's structure stays as the clearing
        // step left it: all zero, not the values passed in.
        if (v < 6) return OSCLT_ERR_SUCCESS;
        // Counterpart of writeStoreTeaming, with one difference: the request has a member change
        // byte after the record, and the reply is read without one.
        return r.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreTeamingRecord, v,
                             OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_STORE_TEAMING,
                             *teaming);
      },
      [&] {
        // The name is handed down because __func__ inside a lambda names the lambda's call
        // operator, not the operation.
        rDbgPrv_LogObjectStoreTeamingType(exchange.log(), __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                          teaming);
      });
}

}  // namespace

// Fetches one page of stores. Both arrays must have room for objectStoreArraySize elements, the
// properties array too, although it is filled only from version 12, because both are cleared to
// that length. The list handle is input and output: the caller's value goes into the request and
// the reply's value replaces it, ready for the next page.
ErrorNum osCltTrnCmd_ListObjectStores(ClientTransportCmdContextType* context,
                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                      const ObjectStoreListFilterType* pObjectStoreListFilter,
                                      uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                      ObjectStoreProperties* pObjectStorePropertiesArray, ListHandleType* pListHandle,
                                      bool* pPartialData, uint32_t* pNumObjectStoresReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  // The properties array is required at every version, since the clearing step writes to it even
  // when the reply carries no properties.
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreListFilter, pObjectStoreArray,
                                 pObjectStorePropertiesArray, pListHandle, pPartialData, pNumObjectStoresReturned},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pObjectStoreListFilter:");
    rDbgPrv_LogObjectStoreListFilterType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                         pObjectStoreListFilter);
    OSCLT_LOG_DEBUG(log, "Object Store array size : %u.", objectStoreArraySize);
    rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
  }
  osclttrncmd::ExchangeSpec spec;
  // The reply size grows with the array, so a size that is too large is refused here. run is not
  // reached in that case, which means that the clearing step has not touched the arrays, the
  // handle or the count. The allowance is taken for the version this session has agreed on.
  if (!osclttrncmd::listSpec(spec, 36, 0, kListRequestSize, objectStoreArraySize,
                             storeEntryAllowance(exchange.version()), kListReplyFixed)) {
    OSCLT_LOG_ERROR(log, "Object store array size %u cannot be listed.", objectStoreArraySize);
    exchange.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return exchange.finish(__LINE__);
  }
  // This listing logs its sizes without the trailing period.
  spec.LogSizes = false;
  // Stands in for the size logging just switched off. The casts make the arguments match %d.
  OSCLT_LOG_DEBUG(log, "calcFrameSize %d, calcUnframeSize %d", static_cast<int>(spec.RequestSize),
                  static_cast<int>(spec.ReplySize));
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        // Wire order is filter, array size, handle. The filter's size is the same at every
        // version, the handle's depends on it.
        if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectStoreListFilter, v,
                                       OSCLTTRN_OBJECT_STORE_LIST_FILTER_RECORD_SIZE, *pObjectStoreListFilter))
          return s;
        // Tells the server how many stores fit. The reply reader uses the same number when it
        // reads the count.
        if (ErrorNum s = w.u32(objectStoreArraySize)) return s;
        return w.sizedRecord(osCltTrnPrv_FrameOSListHandleRecord, v, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v), *pListHandle);
      },
      [&] {
        // Whole arrays are cleared, not just the part that will be filled, so entries beyond the
        // returned count read as zero. With an array size of 0 nothing is written. The casts to
        // void* state that raw bytes are meant, as compilers may warn about memset on a class
        // type.
        std::memset(static_cast<void*>(pObjectStoreArray), 0, sizeof(ObjectStoreType) * objectStoreArraySize);
        std::memset(static_cast<void*>(pObjectStorePropertiesArray), 0,
                    sizeof(ObjectStoreProperties) * objectStoreArraySize);
        // The request writer reads this same handle without a copy, so the clearing must come
        // after the request has been written; otherwise a zeroed handle would be sent and the
        // listing could not continue.
        std::memset(pListHandle, 0, sizeof *pListHandle);
        *pPartialData = false;
        *pNumObjectStoresReturned = 0;
      },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        // The loop below indexes both arrays up to the returned count without any test of its own.
        // It depends on this call to refuse a count above objectStoreArraySize.
        if (ErrorNum s = osclttrncmd::readListHead(r, v, objectStoreArraySize,
                                                   "CHECK_OBJECT_STORE_COUNT count=%u, arraySize=%u", pListHandle,
                                                   pPartialData, pNumObjectStoresReturned))
          return s;
        const uint32_t storeSize = OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v);
        // Stores and properties alternate on the wire. With two stores, version 12 sends store 0,
        // properties 0, store 1, properties 1, while version 11 sends store 0, store 1. Index i
        // refers to the same store in both arrays.
        for (uint32_t i = 0; i < *pNumObjectStoresReturned; ++i) {
          // A failure part way leaves the earlier entries filled and the count already set, so a
          // caller has to look at the result before trusting the count.
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreRecord, v, storeSize, OSCLTTRN_NESTED_OBJECT_STORE,
                                         pObjectStoreArray[i]))
            return s;
          // Below version 12 the properties entry keeps the zeroes from the clearing step.
          if (v < 12) continue;
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectStorePropertiesRecord, v,
                                         OSCLTTRN_OBJECT_STORE_PROPERTIES_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_STORE_PROPERTIES,
                                         pObjectStorePropertiesArray[i]))
            return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
        // The list dump functions are given a signed count, the reply's is unsigned.
        const auto count = static_cast<int32_t>(*pNumObjectStoresReturned);
        OSCLT_LOG_DEBUG(log, "NumObjectStoresReturned: %u", *pNumObjectStoresReturned);
        rDbgPrv_LogObjectStoreList(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectStoreArray, count);
        rDbgPrv_LogObjectStorePropertiesList(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                             pObjectStorePropertiesArray, count);
        OSCLT_LOG_DEBUG(log, "partial data: %s", *pPartialData ? "Yes" : "No");
        rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
      });
  return exchange.finish(__LINE__);
}

// Creates a store and returns the server's teaming record through pObjectStoreTeaming, which is
// also an input. All pointers are required at every version, even for policies that the version
// does not send. The request grows with the version: version 4 sends the head and the dedupe store
// name, version 5 adds the encryption policy between them, and version 6 adds the teaming policy
// before the name and the store teaming after it.
ErrorNum osCltTrnCmd_CreateObjectStore(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pObjectStoreKey, const StringType* pDescription,
                                       const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                       const JobRetentionPolicyType* pJobRetentionPolicy,
                                       const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                       const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName,
                                       ObjectStoreTeamingType* pObjectStoreTeaming, uint8_t teamMemberChange) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pDescription, pWritePolicy, pQuotaPolicy,
                                 pJobRetentionPolicy, pStorageEncryptionPolicy, pTeamingPolicy, pDedupeStoreName,
                                 pObjectStoreTeaming},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpStorePolicies(log, __func__, pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pStorageEncryptionPolicy:");
    rDbgPrv_LogStorageEncryptionPolicyType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                           pStorageEncryptionPolicy);
  }
  dumpTeamingPolicy(log, __func__, pTeamingPolicy);
  dumpString(log, __func__, "pDedupeStoreName:", pDedupeStoreName);
  dumpStoreTeaming(log, __func__, pObjectStoreTeaming, teamMemberChange);
  // Keeps the caller's values for the writer, since the original is zeroed and then overwritten by
  // the reply.
  const ObjectStoreTeamingType teaming = *pObjectStoreTeaming;
  runStoreChange(
      exchange, 37, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = writeStoreHead(w, v, *pObjectStoreKey, *pDescription, *pWritePolicy, *pQuotaPolicy,
                                        *pJobRetentionPolicy))
          return s;
        // Here the version test is in the caller, unlike the teaming parts, because create alone
        // sends this policy.
        if (v >= 5) {
          if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSStorageEncryptionPolicyRecord, v,
                                         OSCLTTRN_STORAGE_ENCRYPTION_POLICY_RECORD_SIZE, *pStorageEncryptionPolicy))
            return s;
        }
        if (ErrorNum s = writeTeamingPolicy(w, v, *pTeamingPolicy)) return s;
        // Not tied to a version, though it stands between two parts that are. Moving it would
        // change the layout from version 6 on.
        if (ErrorNum s = w.countedString(*pDedupeStoreName)) return s;
        return writeStoreTeaming(w, v, teaming, teamMemberChange);
      },
      pObjectStoreTeaming, __func__);
  return exchange.finish(__LINE__);
}

// Differs from create in what follows the shared head: no encryption policy and no dedupe store
// name, but a secure erase count from version 7. At version 6 the teaming policy comes directly
// after the head; at version 7 two bytes of count stand between them.
ErrorNum osCltTrnCmd_ModifyObjectStore(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pObjectStoreKey, const StringType* pDescription,
                                       const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                       const JobRetentionPolicyType* pJobRetentionPolicy,
                                       SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                       const TeamingPolicyType* pTeamingPolicy,
                                       ObjectStoreTeamingType* pObjectStoreTeaming, uint8_t teamMemberChange) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pDescription, pWritePolicy, pQuotaPolicy,
                                 pJobRetentionPolicy, pTeamingPolicy, pObjectStoreTeaming},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpStorePolicies(log, __func__, pDescription, pWritePolicy, pQuotaPolicy, pJobRetentionPolicy);
  OSCLT_LOG_DEBUG(log, "SecureEraseOverwriteCount = %u (%s)", secureEraseOverwriteCount,
                  rDbgPrv_SecureEraseOverwriteCountTypeToString(secureEraseOverwriteCount));
  dumpTeamingPolicy(log, __func__, pTeamingPolicy);
  dumpStoreTeaming(log, __func__, pObjectStoreTeaming, teamMemberChange);
  // A copy for the writer, for the same reason as in create: the caller's record doubles as the
  // output.
  const ObjectStoreTeamingType teaming = *pObjectStoreTeaming;
  runStoreChange(
      exchange, 38, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = writeStoreHead(w, v, *pObjectStoreKey, *pDescription, *pWritePolicy, *pQuotaPolicy,
                                        *pJobRetentionPolicy))
          return s;
        // Below version 7 the count is neither checked nor sent, so its value has no influence on
        // the request.
        if (v >= 7) {
          const uint32_t count = secureEraseOverwriteCount;
          // Only 0, 1, 3, 5 and 7 are accepted. A count of 2 or 9 makes the writer fail with its
          // own error code, after the head was written but before the count is.
          if (count != 0 && count != 1 && count != 3 && count != 5 && count != 7)
            return w.fail(OSCLTTRN_ERR_SECURE_ERASE_OVERWRITE_COUNT, osclttrn::SourceLine::current(),
                          "CHECK_OS_SECURE_ERASE_OVERWRITE_COUNT number=%u", count);
          // The value is at most 7 after the check, so narrowing to 16 bits loses nothing.
          if (ErrorNum s = w.u16(static_cast<uint16_t>(count))) return s;
        }
        if (ErrorNum s = writeTeamingPolicy(w, v, *pTeamingPolicy)) return s;
        return writeStoreTeaming(w, v, teaming, teamMemberChange);
      },
      pObjectStoreTeaming, __func__);
  return exchange.finish(__LINE__);
}

// The shortest of the three changes: below version 6 the request body is the key alone, from
// version 6 the teaming record and change byte follow. As with create and modify, the caller's
// teaming record is replaced by the server's, or left zeroed when the version carries none.
ErrorNum osCltTrnCmd_DeleteObjectStore(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pObjectStoreKey, ObjectStoreTeamingType* pObjectStoreTeaming,
                                       uint8_t teamMemberChange) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectStoreTeaming}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpStoreTeaming(log, __func__, pObjectStoreTeaming, teamMemberChange);
  // The copy lets the request carry the caller's values although the record itself is cleared for
  // the reply.
  const ObjectStoreTeamingType teaming = *pObjectStoreTeaming;
  runStoreChange(
      exchange, 39, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        return writeStoreTeaming(w, v, teaming, teamMemberChange);
      },
      pObjectStoreTeaming, __func__);
  return exchange.finish(__LINE__);
}

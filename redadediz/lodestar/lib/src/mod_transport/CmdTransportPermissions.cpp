// The client permission operations of a command session: the server's
// checking switch, its table of clients, their passwords, and the clients
// permitted on each store. The passwords sent here never reach the log.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/CmdExchange.h"

namespace {

using osclttrn::RecordReader;
using osclttrn::RecordWriter;
using osclttrncmd::dumpKey;
using osclttrncmd::dumpSecret;
using osclttrncmd::dumpString;

// The minimum version for each operation here: plainSpec stores it in the spec, and both list
// operations hand it to listSpec.
constexpr uint8_t kFirstPermissionsVersion = 5;
// Size of a reply that carries a status and nothing after it. plainSpec uses it both as the
// expected reply size and as an input to the limit.
constexpr uint32_t kReplyHeader = 36;
// The part of a list reply that does not depend on the number of entries. It goes to listSpec
// separately from the size of one entry, so a change to the list head layout has to be matched
// here.
constexpr uint32_t kListReplyFixed = 83;
// Wire size of one string entry: a four-byte count plus the full string capacity, whatever the
// length of the text. It is the entry size for listing client identifiers.
constexpr uint32_t kCountedString = 4 + OSCLT_STRING_CAPACITY;

// An operation whose reply ends at its status.
osclttrncmd::ExchangeSpec plainSpec(uint8_t opcode, uint32_t requestSize) {
  // Only the opcode and request size vary between the plain operations. The limit is worked out
  // from the same two sizes stored in the spec, so a wrong requestSize affects both the declared
  // size and the limit.
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = opcode;
  spec.MinimumVersion = kFirstPermissionsVersion;
  spec.LogSizes = true;
  spec.RequestSize = requestSize;
  spec.ReplySize = kReplyHeader;
  spec.Limit = osclttrncmd::limitFor(requestSize, kReplyHeader);
  return spec;
}

// The function name comes from the caller, so the log entry names the public operation, while the
// file and line are those of this helper.
void dumpPermissions(LogContextType* log, const char* function, const ClientPermissionsType* permissions) {
  rDbgPrv_LogClientPermissionsType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, permissions);
}

// Runs an operation with an empty reply.
ErrorNum runPlain(osclttrncmd::Exchange& exchange, uint8_t opcode, uint32_t requestSize,
                  const CredentialsSecureModeType* credentials, const osclttrncmd::RequestWriter& write) {
  // The three empty arguments are the places where the list operations supply output clearing,
  // reply reading and result logging. A plain operation has no outputs, so it passes only the
  // request writer. The result of the exchange is taken from finish, which is called whether or
  // not the run succeeded.
  exchange.run(plainSpec(opcode, requestSize), credentials, write, {}, {}, {});
  return exchange.finish(__LINE__);
}

// Store key and client identifier: the body of adding and removing a client
// on a store.
ErrorNum runStoreClient(ClientTransportCmdContextType* context, const char* function, uint8_t opcode,
                        const CredentialsSecureModeType* credentials, const KeyType* storeKey,
                        const StringType* identifier) {
  // The exchange is built on the context, so a null context has to be turned away first, with a
  // direct return. Later failures leave through finish instead.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, function);
  // This check must come before the dumps and the request writer, because the writer dereferences
  // storeKey and identifier without testing them again.
  if (exchange.argumentsMissing({credentials, storeKey, identifier}, __LINE__)) return exchange.finish(__LINE__);
  exchange.entering(credentials);
  dumpKey(exchange.log(), function, "pObjectStoreKey:", storeKey);
  dumpString(exchange.log(), function, "pClientIdentifier:", identifier);
  // The request sizes are literals that must agree with what the writer emits. Each further
  // counted string adds 260: one string gives 1602 in the delete operation, and the two here give
  // 1862. Adding or removing a field means changing the literal too.
  return runPlain(exchange, opcode, 1862, credentials, [&](RecordWriter& w, uint8_t) -> ErrorNum {
    // The key goes first and the identifier second. A nonzero status from either write ends the
    // writer at once, so the identifier is not written after a failed key.
    if (ErrorNum s = w.countedString(*storeKey)) return s;
    return w.countedString(*identifier);
  });
}

}  // namespace

ErrorNum osCltTrnCmd_SetClientPermissionsChecking(ClientTransportCmdContextType* context,
                                                  const CredentialsSecureModeType* pCredentialsSecureMode,
                                                  uint32_t isClientPermissionsCheckingEnabled) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode}, __LINE__)) return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  // Narrowed once, so the log line and the request use the same byte. The value is not reduced to
  // 0 or 1: an argument of 2 is logged as "yes" and sent as 2.
  const auto enabled = static_cast<uint8_t>(isClientPermissionsCheckingEnabled);
  OSCLT_LOG_DEBUG(exchange.log(), "isClientPermissionsCheckingEnabled : %s.", enabled ? "yes" : "no");
  // Taking one 260-byte string from the 1602 of the delete request leaves 1342. The 1344 here is
  // two more, matching the two single bytes written below, the second of which is a constant zero.
  return runPlain(exchange, 55, 1344, pCredentialsSecureMode, [&](RecordWriter& w, uint8_t) -> ErrorNum {
    if (ErrorNum s = w.u8(enabled)) return s;
    return w.u8(0);
  });
}

// Fetches client permissions into the caller's array, up to clientPermissionsArraySize entries.
// pListHandle works in both directions: its incoming value is sent with the request, then it is
// cleared and filled again from the reply.
ErrorNum osCltTrnCmd_ListClientPermissions(ClientTransportCmdContextType* context,
                                           const CredentialsSecureModeType* pCredentialsSecureMode,
                                           uint32_t clientPermissionsArraySize,
                                           ClientPermissionsType* pClientPermissionsArray, ListHandleType* pListHandle,
                                           bool* pPartialData, uint32_t* pNumClientPermissionsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing(
          {pCredentialsSecureMode, pClientPermissionsArray, pListHandle, pPartialData, pNumClientPermissionsReturned},
          __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  // The level is tested once up front, so the array size and list handle are not formatted when
  // debug logging is off.
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "Client Permissions Array Size : %u.", clientPermissionsArraySize);
    rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
  }
  osclttrncmd::ExchangeSpec spec;
  // Builds the spec from the caller's array size. One entry counts as four bytes plus the
  // permissions record, the form in which sizedRecord reads it back below. The return value must
  // be tested, since a refused size must not reach the run.
  if (!osclttrncmd::listSpec(spec, 56, kFirstPermissionsVersion, 1387, clientPermissionsArraySize,
                             4 + OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE, kListReplyFixed)) {
    OSCLT_LOG_ERROR(log, "Client permissions array size %u cannot be listed.", clientPermissionsArraySize);
    // The error is recorded on the exchange first so that finish can report it. The run has not
    // started, so the clearing step is not reached and the caller's outputs keep their earlier
    // contents.
    exchange.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return exchange.finish(__LINE__);
  }
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.u32(clientPermissionsArraySize)) return s;
        // The size of the list handle record depends on the version v, unlike the permissions
        // record, whose size is a single constant.
        return w.sizedRecord(osCltTrnPrv_FrameOSListHandleRecord, v, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v), *pListHandle);
      },
      [&] {
        // Clears the whole array, not just the entries that will be returned, so slots past the
        // returned count read as zero. The cast to void* marks the raw clearing of a structure
        // type as intended.
        std::memset(static_cast<void*>(pClientPermissionsArray), 0,
                    sizeof(ClientPermissionsType) * clientPermissionsArraySize);
        // The handle is also an input of the request, so this has to happen after the writer has
        // framed it. Cleared any earlier, a continued listing would send a zeroed handle.
        std::memset(pListHandle, 0, sizeof *pListHandle);
        *pPartialData = false;
        *pNumClientPermissionsReturned = 0;
      },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        // Reads the handle, the partial flag and the count ahead of the entries. The loop that
        // follows indexes the array by that count with no bound of its own, so a count above the
        // array size has to be stopped here.
        if (ErrorNum s = osclttrncmd::readListHead(r, v, clientPermissionsArraySize,
                                                   "CHECK_CLIENT_PERMISSIONS_COUNT count=%u, arraySize=%u",
                                                   pListHandle, pPartialData, pNumClientPermissionsReturned))
          return s;
        for (uint32_t i = 0; i < *pNumClientPermissionsReturned; ++i) {
          // A failed entry ends the reading with its status. Entries before it have already been
          // written to the caller's array and the count is already set, so the status must be
          // checked before the outputs are used.
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSClientPermissionsRecord, v,
                                         OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE,
                                         OSCLTTRN_NESTED_RECORD_CHECK(CLIENT_PERMISSIONS, -9743),
                                         pClientPermissionsArray[i]))
            return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
        OSCLT_LOG_DEBUG(log, "NumClientPermissionsReturned: %u", *pNumClientPermissionsReturned);
        rDbgPrv_LogClientPermissionsList(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                         pClientPermissionsArray,
                                         static_cast<int32_t>(*pNumClientPermissionsReturned));
        OSCLT_LOG_DEBUG(log, "partial data: %s", *pPartialData ? "Yes" : "No");
        rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
      });
  return exchange.finish(__LINE__);
}

// Adds a client together with its password. The request is the modify request plus one counted
// string: 1869 + 260 = 2129.
ErrorNum osCltTrnCmd_CreateClientPermissions(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const ClientPermissionsType* pClientPermissions,
                                             const StringType* pClientPassword) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pClientPermissions, pClientPassword}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  dumpPermissions(exchange.log(), __func__, pClientPermissions);
  // The password goes through dumpSecret, not dumpString as identifiers do. Keep that distinction
  // when adding a logged field.
  dumpSecret(exchange.log(), __func__, "pClientPassword:", pClientPassword);
  return runPlain(exchange, 57, 2129, pCredentialsSecureMode, [&](RecordWriter& w, uint8_t v) -> ErrorNum {
    if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSClientPermissionsRecord, v,
                                   OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE, *pClientPermissions))
      return s;
    // The extra true argument is given only for passwords in this code; keys and identifiers are
    // written without it.
    return w.countedString(*pClientPassword, true);
  });
}

// Sends the permissions record alone. The password is not part of this request and is changed
// through osCltTrnCmd_ModifyClientPassword.
ErrorNum osCltTrnCmd_ModifyClientPermissions(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const ClientPermissionsType* pClientPermissions) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pClientPermissions}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  dumpPermissions(exchange.log(), __func__, pClientPermissions);
  return runPlain(exchange, 58, 1869, pCredentialsSecureMode, [&](RecordWriter& w, uint8_t v) {
    return w.sizedRecord(osCltTrnPrv_FrameOSClientPermissionsRecord, v, OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE,
                         *pClientPermissions);
  });
}

ErrorNum osCltTrnCmd_ModifyClientPassword(ClientTransportCmdContextType* context,
                                          const CredentialsSecureModeType* pCredentialsSecureMode,
                                          const StringType* pClientIdentifier, const StringType* pClientPassword) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pClientIdentifier, pClientPassword}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  dumpString(exchange.log(), __func__, "pClientIdentifier:", pClientIdentifier);
  dumpSecret(exchange.log(), __func__, "pClientPassword:", pClientPassword);
  // Identifier and password are two counted strings, which gives the same 1862 as the store and
  // client requests. Only the opcode tells the two layouts apart, so the order of the fields
  // matters.
  return runPlain(exchange, 59, 1862, pCredentialsSecureMode, [&](RecordWriter& w, uint8_t) -> ErrorNum {
    if (ErrorNum s = w.countedString(*pClientIdentifier)) return s;
    return w.countedString(*pClientPassword, true);
  });
}

ErrorNum osCltTrnCmd_DeleteClientPermissions(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const StringType* pClientIdentifier) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pClientIdentifier}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  dumpString(exchange.log(), __func__, "pClientIdentifier:", pClientIdentifier);
  return runPlain(exchange, 60, 1602, pCredentialsSecureMode,
                  [&](RecordWriter& w, uint8_t) { return w.countedString(*pClientIdentifier); });
}

// Lists the identifiers of the clients on one store. It follows the same steps as
// osCltTrnCmd_ListClientPermissions, but the request starts with the store key and the entries are
// plain strings instead of records.
ErrorNum osCltTrnCmd_ListObjectStoreClientPermissions(ClientTransportCmdContextType* context,
                                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                                      const KeyType* pObjectStoreKey, uint32_t clientIdentifierArraySize,
                                                      StringType* pClientIdentifierArray, ListHandleType* pListHandle,
                                                      bool* pPartialData, uint32_t* pNumClientIdentifiersReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pClientIdentifierArray, pListHandle,
                                 pPartialData, pNumClientIdentifiersReturned},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "Client Identifier Array Size : %u.", clientIdentifierArraySize);
    rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
  }
  osclttrncmd::ExchangeSpec spec;
  // The store key accounts for the larger request: 1387 + 260 = 1647. The entry size is a counted
  // string at full capacity, matching the countedString reads in the loop below.
  if (!osclttrncmd::listSpec(spec, 61, kFirstPermissionsVersion, 1647, clientIdentifierArraySize, kCountedString,
                             kListReplyFixed)) {
    OSCLT_LOG_ERROR(log, "Client identifier array size %u cannot be listed.", clientIdentifierArraySize);
    exchange.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return exchange.finish(__LINE__);
  }
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        // The key comes before the array size and the list handle, whose order is the same as in
        // the other list request.
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        if (ErrorNum s = w.u32(clientIdentifierArraySize)) return s;
        return w.sizedRecord(osCltTrnPrv_FrameOSListHandleRecord, v, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v), *pListHandle);
      },
      [&] {
        std::memset(static_cast<void*>(pClientIdentifierArray), 0, sizeof(StringType) * clientIdentifierArraySize);
        // As in the other listing, the incoming handle must already be in the request when this
        // runs, because the same object receives the new handle.
        std::memset(pListHandle, 0, sizeof *pListHandle);
        *pPartialData = false;
        *pNumClientIdentifiersReturned = 0;
      },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        if (ErrorNum s = osclttrncmd::readListHead(r, v, clientIdentifierArraySize,
                                                   "CHECK_CLIENT_IDENTIFIER_COUNT count=%u, arraySize=%u",
                                                   pListHandle, pPartialData, pNumClientIdentifiersReturned))
          return s;
        for (uint32_t i = 0; i < *pNumClientIdentifiersReturned; ++i) {
          if (ErrorNum s = r.countedString(pClientIdentifierArray[i])) return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
        OSCLT_LOG_DEBUG(log, "NumClientIdentifiersReturned: %u", *pNumClientIdentifiersReturned);
        OSCLT_LOG_DEBUG(log, "Client Identifiers Returned : ");
        // Only the returned entries are logged, not the cleared slots after them.
        for (uint32_t i = 0; i < *pNumClientIdentifiersReturned; ++i)
          rDbgPrv_LogStringType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, &pClientIdentifierArray[i]);
        OSCLT_LOG_DEBUG(log, "partial data: %s", *pPartialData ? "Yes" : "No");
        rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
      });
  return exchange.finish(__LINE__);
}

ErrorNum osCltTrnCmd_AddObjectStoreClientPermission(ClientTransportCmdContextType* context,
                                                    const CredentialsSecureModeType* pCredentialsSecureMode,
                                                    const KeyType* pObjectStoreKey,
                                                    const StringType* pClientIdentifier) {
  // Adding and removing share one body and differ only in the opcode, 62 here and 63 for removal.
  // Passing __func__ keeps the public operation's name in the log instead of the helper's.
  return runStoreClient(context, __func__, 62, pCredentialsSecureMode, pObjectStoreKey, pClientIdentifier);
}

ErrorNum osCltTrnCmd_RemoveObjectStoreClientPermission(ClientTransportCmdContextType* context,
                                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                                       const KeyType* pObjectStoreKey,
                                                       const StringType* pClientIdentifier) {
  return runStoreClient(context, __func__, 63, pCredentialsSecureMode, pObjectStoreKey, pClientIdentifier);
}

// Client permissions through a command session. Passwords travel hashed with
// the identifier of the same request; the caller's record is never changed
// and the stack copy is wiped before the call returns.
#include <openssl/crypto.h>

#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/Validate.h"

using namespace osclt_cmd;

namespace {

// The hashed copy of a password, wiped when it goes out of scope.
struct PasswordCopy {
  // Zero-initialised, so a copy that hash() never fills reports a StringSize of 0 and sends no
  // stray stack bytes to the log or the wipe.
  StringType value{};
  // OPENSSL_cleanse rather than memset, because the compiler may drop a plain memset on an object
  // that is about to die. It covers the whole struct and runs on every way out of the scope,
  // including a failed hash, when the copy may still hold the clear password.
  ~PasswordCopy() { OPENSSL_cleanse(&value, sizeof value); }

  // A hash is what the server accepts as the password: only its size is shown.
  void dump(const CmdCall& call) const {
    CMD_INFO(call, "copyOfClientPassword:");
    CMD_INFO(call, "pString.String = <redacted>, pString.StringSize = %u", value.StringSize);
  }

  // Copies the caller's password, then hashes the copy in place with the identifier as second
  // input. A null argument is not an error here: the copy stays empty and 0 is returned, so that
  // the later checkEntry, checkIdentifier or checkPassword call reports the null with its own
  // message. Callers must therefore run those checks before they send the copy.
  ErrorNum hash(const CmdCall& call, const StringType* identifier, const StringType* password) {
    if (identifier == nullptr || password == nullptr) return 0;
    // From here until the hash call succeeds, value holds the clear password, so nothing in
    // between may log it or return it.
    value = *password;
    // The identifier has not been validated yet at this point, so its length is capped at the size
    // of its own array. A StringSize one above the array size gives exactly the array size, and
    // the hash function is never told to read past the field.
    const uint32_t identifierLength =
        identifier->StringSize < sizeof identifier->String ? identifier->StringSize : sizeof identifier->String;
    // The cap applies to the copy alone. checkPassword later looks at the caller's record and so
    // still judges the length that was really passed in.
    if (value.StringSize > OSCLT_PASSWORD_FIELD_SIZE) value.StringSize = OSCLT_PASSWORD_FIELD_SIZE;
    // The size goes in by address together with the buffer, so the hash function can replace both;
    // after this call StringSize describes the hash and not the typed password.
    const ErrorNum status = osCltCrypt_HashPasswordString(call.log(), identifierLength, identifier->String,
                                                          &value.StringSize, value.String);
    return status == 0 ? 0 : CMD_FAIL(call, status, "osCltCrypt_HashPasswordString failed, error: %d.", status);
  }
};

// Gate shared by the entry points here. A failed capability lookup is returned unchanged, which
// keeps it distinct from a successful lookup that shows no support, answered with
// OSCLT_ERR_OPERATION_NOT_SUPPORTED. It runs ahead of the argument checks, so a null argument sent
// to a server without the feature yields the unsupported error and not the null one.
ErrorNum needManagement(const CmdCall& call) {
  ServerCapabilitiesType caps{};
  const ErrorNum status = call.capabilities(__LINE__, &caps);
  if (status != 0) return status;
  return caps.SupportClientPermissionsManagement ? 0 : CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
}

// Reduces the validator's error code to a yes or no, so each caller can return the code that fits
// its own argument.
bool stringValid(const CmdCall& call, const StringType& s) {
  return osCltVal_ValidateCountedString(call.log(), s) == 0;
}

ErrorNum checkEntry(const CmdCall& call, const ClientPermissionsType* entry) {
  if (entry == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientPermissions handle is NULL.");
  // The identifier is tested first and a failure skips the description. Both cases give the same
  // code, so a bad description is also reported as OSCLT_ERR_INVALID_CLIENT_PERMISSIONS. Only
  // these two strings are checked here.
  if (!stringValid(call, entry->ClientIdentifierString) || !stringValid(call, entry->DescriptionString))
    return CMD_FAIL(call, OSCLT_ERR_INVALID_CLIENT_PERMISSIONS, "Client permissions validation failed.");
  return 0;
}

// Same string test as for an entry's identifier, but a bad value is reported as
// OSCLT_ERR_INVALID_CLIENT_IDENTIFIER because the identifier stands alone in these requests.
ErrorNum checkIdentifier(const CmdCall& call, const StringType* identifier) {
  if (identifier == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientIdentifier handle is NULL.");
  if (!stringValid(call, *identifier))
    return CMD_FAIL(call, OSCLT_ERR_INVALID_CLIENT_IDENTIFIER, "Client identifier validation failed.");
  return 0;
}

// Works on the caller's clear password, not on the hashed copy, since the rules for a password
// make no sense for a hash. It takes the array size as well as the stated length, so the validator
// can compare the two.
ErrorNum checkPassword(const CmdCall& call, const StringType* password) {
  if (password == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientPassword handle is NULL.");
  if (osCltVal_ValidateSecretString(call.log(), password->String, password->StringSize, sizeof password->String) != 0)
    return CMD_FAIL(call, OSCLT_ERR_INVALID_CLIENT_PASSWORD, "Client password validation failed.");
  return 0;
}

}  // namespace

ErrorNum osCltCmd_SetClientPermissionsChecking(CommandSessionHandle* pCommandSessionHandle,
                                               bool isClientPermissionsCheckingEnabled) {
  // __func__ is evaluated here, outside the lambda, and so carries the public function's name;
  // inside the body it would name the lambda's call operator. The lambda captures by reference, so
  // it must finish before this function returns.
  return runCall(pCommandSessionHandle, __func__, kCmdSlotSetClientPermissionsChecking, [&](CmdCall& call) {
    CMD_INFO(call, "isClientPermissionsCheckingEnabled : %s.", yesNo(isClientPermissionsCheckingEnabled));
    ErrorNum status = needManagement(call);
    if (status != 0) return status;
    // Switching the check off needs the same capability as switching it on; the flag is passed on
    // as given.
    status = osCltTeamCmd_SetClientPermissionsChecking(call.team(), call.credentials(),
                                                       isClientPermissionsCheckingEnabled);
    return status == 0 ? 0 : CMD_FAIL(call, status, "Failed to set client permissions checking : %d", status);
  });
}

ErrorNum osCltCmd_ListClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                        uint32_t clientPermissionsArraySize,
                                        ClientPermissionsType* pClientPermissionsArray, ListHandleType* pListHandle,
                                        bool* pPartialData, uint32_t* pNumClientPermissionsReturned) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListClientPermissions, [&](CmdCall& call) -> ErrorNum {
    // Arguments are logged ahead of the checks, so a rejected call still shows what it was given.
    // The list handle may still be null here. The outer level test spares the dump work when INFO
    // is off.
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      CMD_INFO(call, "ClientPermissions array size : %u.", clientPermissionsArraySize);
      rDbgPrv_LogListHandleType(CMD_DUMP(call), pListHandle);
    }
    ErrorNum status = needManagement(call);
    if (status != 0) return status;
    // The checks run in a fixed order and the first failure decides the code: a null array with
    // size 0 returns OSCLT_CLTERR_NULL_PARAMETER, not OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL.
    if (pClientPermissionsArray == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientPermissionsArray handle is NULL.");
    if (clientPermissionsArraySize == 0)
      return CMD_FAIL(call, OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL,
                      "Invalid parameter : clientPermissionsArraySize is %u.", clientPermissionsArraySize);
    if (pListHandle == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : list handle is NULL.");
    // This pointer and the count pointer are dereferenced by the success log further down, so both
    // null checks have to stay ahead of it.
    if (pPartialData == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Partial data handle is NULL.");
    if (pNumClientPermissionsReturned == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : NumClientPermissionsReturned pointer is NULL.");
    status = osCltTeamCmd_ListClientPermissions(call.team(), call.credentials(), clientPermissionsArraySize,
                                                pClientPermissionsArray, pListHandle, pPartialData,
                                                pNumClientPermissionsReturned);
    // On failure the output arguments are neither read nor logged, as the count and the flag may
    // not have been set.
    if (status != 0) return CMD_FAIL(call, status, "List client permissions failed with error : %d.", status);
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {  // the dumps below gate their own level
      CMD_INFO(call, "Number of client permissions returned : %u.", *pNumClientPermissionsReturned);
      rDbgPrv_LogClientPermissionsList(CMD_DUMP_AT(call, OSCLT_LOG_LEVEL_DEBUG), pClientPermissionsArray,
                                       static_cast<int32_t>(*pNumClientPermissionsReturned));
      CMD_INFO(call, "Partial data : %s.", yesNo(*pPartialData));
      rDbgPrv_LogListHandleType(CMD_DUMP(call), pListHandle);
    }
    return 0;
  });
}

ErrorNum osCltCmd_CreateClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                          const ClientPermissionsType* pClientPermissions,
                                          const StringType* pClientPassword) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotCreateClientPermissions, [&](CmdCall& call) -> ErrorNum {
    // Declared inside the lambda so that it outlives the teaming-layer call that receives its
    // address, and is wiped on each return below.
    PasswordCopy copy;
    // The null test avoids forming a member address from a null entry. With a null entry, hash()
    // returns 0 with an empty copy, the capability check runs, and checkEntry then returns
    // OSCLT_CLTERR_NULL_PARAMETER.
    ErrorNum status = copy.hash(call, pClientPermissions ? &pClientPermissions->ClientIdentifierString : nullptr,
                                pClientPassword);
    if (status != 0) return status;
    // Logging comes after hashing, so the size shown is that of the hash; it is 0 when hashing was
    // skipped for a null argument.
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogClientPermissionsType(CMD_DUMP(call), pClientPermissions);
      copy.dump(call);
    }
    // Hashing has already happened, so a hash failure takes precedence over a missing capability.
    // From here each step runs only while status is 0, which keeps the first error.
    status = needManagement(call);
    if (status == 0) status = checkEntry(call, pClientPermissions);
    if (status == 0) status = checkPassword(call, pClientPassword);
    if (status != 0) return status;
    // The entry goes out as the caller passed it, while the password argument is the hashed copy.
    // Passing pClientPassword here instead would send the clear password.
    status = osCltTeamCmd_CreateClientPermissions(call.team(), call.credentials(), pClientPermissions, &copy.value);
    return status == 0 ? 0 : CMD_FAIL(call, status, "Create client permissions failed with error : %d.", status);
  });
}

ErrorNum osCltCmd_ModifyClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                          const ClientPermissionsType* pClientPermissions) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotModifyClientPermissions, [&](CmdCall& call) -> ErrorNum {
    // No willLog test is needed around a single dump, since the dump gates its own level. The
    // entry has not been checked for null yet.
    rDbgPrv_LogClientPermissionsType(CMD_DUMP(call), pClientPermissions);
    ErrorNum status = needManagement(call);
    if (status == 0) status = checkEntry(call, pClientPermissions);
    if (status != 0) return status;
    // The request carries no password; that is changed through osCltCmd_ModifyClientPassword,
    // which needs the identifier to compute the new hash.
    status = osCltTeamCmd_ModifyClientPermissions(call.team(), call.credentials(), pClientPermissions);
    return status == 0 ? 0 : CMD_FAIL(call, status, "Modify client permissions failed with error : %d.", status);
  });
}

ErrorNum osCltCmd_ModifyClientPassword(CommandSessionHandle* pCommandSessionHandle,
                                       const StringType* pClientIdentifier, const StringType* pClientPassword) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotModifyClientPassword, [&](CmdCall& call) -> ErrorNum {
    PasswordCopy copy;
    // The identifier hashed here must be the one sent below, because the hash depends on both. A
    // null in either argument leaves the copy empty and is reported by the checks that follow.
    ErrorNum status = copy.hash(call, pClientIdentifier, pClientPassword);
    if (status != 0) return status;
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      CMD_INFO(call, "pClientIdentifier:");
      rDbgPrv_LogStringType(CMD_DUMP(call), pClientIdentifier);
      copy.dump(call);
    }
    status = needManagement(call);
    if (status == 0) status = checkIdentifier(call, pClientIdentifier);
    if (status == 0) status = checkPassword(call, pClientPassword);
    if (status != 0) return status;
    // Reached only when both the identifier and the clear password passed their checks, so an
    // empty copy left by a null argument never gets this far.
    status = osCltTeamCmd_ModifyClientPassword(call.team(), call.credentials(), pClientIdentifier, &copy.value);
    return status == 0 ? 0 : CMD_FAIL(call, status, "Modify client password failed with error : %d.", status);
  });
}

ErrorNum osCltCmd_DeleteClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                          const StringType* pClientIdentifier) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotDeleteClientPermissions, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      CMD_INFO(call, "pClientIdentifier:");
      rDbgPrv_LogStringType(CMD_DUMP(call), pClientIdentifier);
    }
    ErrorNum status = needManagement(call);
    // The identifier alone selects what to delete, so no entry record is needed or validated.
    if (status == 0) status = checkIdentifier(call, pClientIdentifier);
    if (status != 0) return status;
    status = osCltTeamCmd_DeleteClientPermissions(call.team(), call.credentials(), pClientIdentifier);
    return status == 0 ? 0 : CMD_FAIL(call, status, "Delete client permissions failed with error : %d.", status);
  });
}

namespace {

// Binds the object store wording and code to checkKey for the list, add and remove calls. The
// __LINE__ passed is the one in this helper, so it does not tell which of the three made the call.
ErrorNum checkPermissionStoreKey(const CmdCall& call, const KeyType* key) {
  return checkKey(call, __LINE__, key, "Invalid parameter : ObjectStoreKey handle is NULL.",
                  OSCLT_ERR_INVALID_OBJECTSTORE_KEY, "Object store key validation failed.");
}

// Add and Remove differ only in their teaming-layer call and failure line.
using StorePermissionChange = ErrorNum (*)(ClientTeamingCmdContextType*, const CredentialsType*, const KeyType*,
                                           const StringType*);

// Common body of Add and Remove. The function name comes in as an argument because __func__ in
// here would name this helper instead of the public call, and the slot likewise belongs to the
// public call.
ErrorNum changeStorePermission(CommandSessionHandle* pCommandSessionHandle, const char* function, uint32_t slot,
                               StorePermissionChange change, const char* failureLine, const KeyType* pObjectStoreKey,
                               const StringType* pClientIdentifier) {
  return runCall(pCommandSessionHandle, function, slot, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
      CMD_INFO(call, "pClientIdentifier:");
      rDbgPrv_LogStringType(CMD_DUMP(call), pClientIdentifier);
    }
    ErrorNum status = needManagement(call);
    // The key is judged before the identifier, so when both are bad the caller sees the key's
    // error.
    if (status == 0) status = checkPermissionStoreKey(call, pObjectStoreKey);
    if (status == 0) status = checkIdentifier(call, pClientIdentifier);
    if (status != 0) return status;
    status = change(call.team(), call.credentials(), pObjectStoreKey, pClientIdentifier);
    // failureLine is used as the format string, so it must hold exactly one %d, which receives
    // status.
    return status == 0 ? 0 : CMD_FAIL(call, status, failureLine, status);
  });
}

}  // namespace

ErrorNum osCltCmd_ListObjectStoreClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                                   const KeyType* pObjectStoreKey, uint32_t clientIdentifierArraySize,
                                                   StringType* pClientIdentifierArray, ListHandleType* pListHandle,
                                                   bool* pPartialData, uint32_t* pNumClientIdentifiersReturned) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListObjectStoreClientPermissions,
                 [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), pObjectStoreKey);
      CMD_INFO(call, "ClientIdentifier array size : %u.", clientIdentifierArraySize);
      rDbgPrv_LogListHandleType(CMD_DUMP(call), pListHandle);
    }
    ErrorNum status = needManagement(call);
    // The store key is checked before any output argument: a bad key together with a null array
    // returns the key's error.
    if (status == 0) status = checkPermissionStoreKey(call, pObjectStoreKey);
    if (status != 0) return status;
    if (pClientIdentifierArray == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ClientIdentifierArray handle is NULL.");
    if (clientIdentifierArraySize == 0)
      return CMD_FAIL(call, OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL,
                      "Invalid parameter : clientIdentifierArraySize is %u.", clientIdentifierArraySize);
    if (pListHandle == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : list handle is NULL.");
    // As in osCltCmd_ListClientPermissions, the success log reads through this pointer and the
    // count pointer, so neither may be null beyond these checks.
    if (pPartialData == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Partial data handle is NULL.");
    if (pNumClientIdentifiersReturned == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : NumClientIdentifiersReturned pointer is NULL.");
    status = osCltTeamCmd_ListObjectStoreClientPermissions(call.team(), call.credentials(), pObjectStoreKey,
                                                           clientIdentifierArraySize, pClientIdentifierArray,
                                                           pListHandle, pPartialData, pNumClientIdentifiersReturned);
    if (status != 0)
      return CMD_FAIL(call, status, "List objectstore client permissions failed with error : %d.", status);
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {  // the dumps below gate their own level
      CMD_INFO(call, "Number of objectstore client permissions returned : %u.", *pNumClientIdentifiersReturned);
      call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Client Identifiers Returned : ");
      // The count set by the call bounds the loop, not the array size the caller gave. With room
      // for 10 and 3 returned, only entries 0 to 2 are read.
      for (uint32_t i = 0; i < *pNumClientIdentifiersReturned; ++i) {
        rDbgPrv_LogStringType(CMD_DUMP_AT(call, OSCLT_LOG_LEVEL_DEBUG), &pClientIdentifierArray[i]);
      }
      CMD_INFO(call, "Partial data : %s.", yesNo(*pPartialData));
      rDbgPrv_LogListHandleType(CMD_DUMP(call), pListHandle);
    }
    return 0;
  });
}

ErrorNum osCltCmd_AddObjectStoreClientPermission(CommandSessionHandle* pCommandSessionHandle,
                                                 const KeyType* pObjectStoreKey, const StringType* pClientIdentifier) {
  // The teaming-layer function passed here must match StorePermissionChange, with the key ahead of
  // the identifier.
  return changeStorePermission(pCommandSessionHandle, __func__, kCmdSlotAddObjectStoreClientPermission,
                               osCltTeamCmd_AddObjectStoreClientPermission,
                               "Add objectstore client permissions failed with error : %d.", pObjectStoreKey,
                               pClientIdentifier);
}

ErrorNum osCltCmd_RemoveObjectStoreClientPermission(CommandSessionHandle* pCommandSessionHandle,
                                                    const KeyType* pObjectStoreKey,
                                                    const StringType* pClientIdentifier) {
  // Slot, teaming-layer call and failure text must all be the Remove ones; the compiler would
  // accept the Add function here, since both have the same signature.
  return changeStorePermission(pCommandSessionHandle, __func__, kCmdSlotRemoveObjectStoreClientPermission,
                               osCltTeamCmd_RemoveObjectStoreClientPermission,
                               "Remove objectstore client permissions failed with error : %d.", pObjectStoreKey,
                               pClientIdentifier);
}

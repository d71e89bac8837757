// Object data jobs and object copy jobs through a command session: the
// listings and counts of both kinds, queueing a copy job on its origin server
// and cancelling one on either side. Every argument is checked before anything
// is sent; the teaming layer pages, clears the outputs and asks the server.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "mod_command/CommandSessionPrivate.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/FilterValidate.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/Validate.h"

using namespace osclt_cmd;

namespace {

// Dumps and validators of the two filter kinds, records and handles, so that
// one template serves both job kinds.
void dumpFilter(const CmdCall& call, const ObjectDataJobListFilterType* filter) {
  // The filter pointer's type picks the overload at compile time. Except in the origin listing,
  // this runs before the NULL test of the filter, so a NULL filter reaches the dump helper as it
  // came.
  rDbgPrv_LogObjectDataJobListFilterType(CMD_DUMP(call), filter);
}
void dumpFilter(const CmdCall& call, const ObjectCopyJobListFilterType* filter) {
  rDbgPrv_LogObjectCopyJobListFilterType(CMD_DUMP(call), filter);
}
// Called from checkFilter after its NULL test, so filter points to something here. The code
// returned for a bad filter goes back to the caller of the API unchanged.
ErrorNum validateFilter(const CmdCall& call, const ObjectDataJobListFilterType* filter) {
  return osCltVal_ValidateObjectDataJobListFilter(call.log(), filter);
}
ErrorNum validateFilter(const CmdCall& call, const ObjectCopyJobListFilterType* filter) {
  return osCltVal_ValidateObjectCopyJobListFilter(call.log(), filter);
}
// Copy job listings page with the plain handle and data job listings with the compound one, so the
// handle type a listing passes selects its dump.
void dumpHandle(const CmdCall& call, const ListHandleType* handle) {
  rDbgPrv_LogListHandleType(CMD_DUMP(call), handle);
}
void dumpHandle(const CmdCall& call, const CompoundListHandleType* handle) {
  rDbgPrv_LogCompoundListHandleType(CMD_DUMP(call), handle);
}
// One record is shown at INFO, several only at DEBUG.
void dumpRecords(const CmdCall& call, const ObjectDataJobType* jobs, uint32_t count) {
  // The test is for exactly one record, so an empty result takes the DEBUG level too.
  const uint32_t level = count == 1 ? OSCLT_LOG_LEVEL_INFO : OSCLT_LOG_LEVEL_DEBUG;
  // The helper takes a signed count. The caller has already cut count to the size of the array, so
  // no slot past the caller's buffer is read.
  rDbgPrv_LogObjectDataJobList(CMD_DUMP_AT(call, level), jobs, static_cast<int32_t>(count));
}
void dumpRecords(const CmdCall& call, const ObjectCopyJobType* jobs, uint32_t count) {
  const uint32_t level = count == 1 ? OSCLT_LOG_LEVEL_INFO : OSCLT_LOG_LEVEL_DEBUG;
  rDbgPrv_LogObjectCopyJobList(CMD_DUMP_AT(call, level), jobs, static_cast<int32_t>(count));
}

// Turns the capability flag into a status that can be chained with the other checks. It works on
// the capabilities the caller has already fetched, so they must have been read successfully before
// this runs.
ErrorNum needCopy(const CmdCall& call, const ServerCapabilitiesType& caps) {
  return caps.SupportObjectCopy ? 0 : CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
}

// The messages of one listing or count, which name its side of the job.
struct JobTexts {
  // Used for a NULL store key, both through checkStore and in the early test of listJobs, so both
  // paths report the same text.
  const char* keyNull;
  const char* keyInvalid;
  const char* filterNull;
  const char* filterInvalid;
  // A format with one %u. The count tables leave this and the next two fields nullptr, which holds
  // as long as countJobs does not read them.
  const char* arraySize;     // listings: the entry line and the size-0 refusal
  const char* arraySizeZero;
  const char* arrayNull;
  const char* countNull;
  // A format that takes the key's string first and the numeric status second; the order of the two
  // arguments in listJobs and countJobs depends on it.
  const char* failure;       // with the store key and the status
  // The listing tables use %u here because listJobs passes a uint32_t, while the count tables use
  // %lu for the uint64_t of countJobs. A table is therefore not interchangeable between the two
  // templates.
  const char* result;
};

// The initialisers are positional, so a field added to JobTexts in the middle has to be added at
// the same place in all six tables, or later texts slide into the wrong field.
constexpr JobTexts kDataJobList = {
    "Invalid parameter : OriginObjectStore Key is NULL.", "Origin object store key validation failed.",
    "Invalid parameter : ObjectDataJobList Filter is NULL.", "Invalid object data job list filter.",
    "Object data job array size : %u.", "Invalid parameter : objectDataJobArraySize is %u.",
    "Invalid parameter : Object data job array handle is NULL.",
    "Invalid parameter : Number of object data jobs returned pointer is NULL.",
    "List object data jobs (store : %s) failed with error : %d.", "Number of object data jobs returned : %u."};
// Besides the origin listing, the queue call and the origin cancel borrow the store key texts from
// this table, so a change to its first two strings shows in those calls as well.
constexpr JobTexts kOriginList = {
    "Invalid parameter : OriginObjectStore Key is NULL.", "Origin object store key validation failed.",
    "Invalid parameter : OriginObjectCopyJobList Filter is NULL.", "Invalid origin object copy job list filter.",
    "Origin object copy job array size : %u.", "Invalid parameter : originObjectCopyJobArraySize is %u.",
    "Invalid parameter : Origin object copy job array handle is NULL.",
    "Invalid parameter : Number of origin object copy jobs returned pointer is NULL.",
    "Origin object copy job list (store : %s) failed with error : %d.",
    "Number of origin object copy jobs returned : %u."};
// The queue call takes its destination store key texts from here, and so does the destination
// cancel.
constexpr JobTexts kDestinationList = {
    "Invalid parameter : DestinationObjectStore Key is NULL.", "Destination object store key validation failed.",
    "Invalid parameter : DestinationObjectCopyJobList Filter is NULL.",
    "Invalid destination object copy job list filter.", "Destination object copy job array size : %u.",
    "Invalid parameter : destinationObjectCopyJobArraySize is %u.",
    "Invalid parameter : Destination object copy job array handle is NULL.",
    "Invalid parameter : Number of destination object copy jobs returned pointer is NULL.",
    "Destination object copy job list (store : %s) failed with error : %d.",
    "Number of destination object copy jobs returned : %u."};
// The three nullptr entries stand where a listing has its array texts. A count has no array, and
// countJobs goes from the filter texts straight to countNull.
constexpr JobTexts kDataJobCount = {
    "Invalid parameter : ObjectStoreKey Key is NULL.", "Origin object store key validation failed.",
    "Invalid parameter : ObjectDataJobList Filter is NULL.", "Invalid object data job list filter.", nullptr,
    nullptr, nullptr, "Invalid parameter : Number of object data jobs pointer is NULL.",
    "List data jobs count (store : %s) failed with error : %d.", "Number of object data jobs : %lu"};
constexpr JobTexts kOriginCount = {
    "Invalid parameter : OriginObjectStore Key is NULL.", "Origin object store key validation failed.",
    "Invalid parameter : OriginObjectCopyJobList Filter is NULL.", "Invalid origin object copy job list filter.",
    nullptr, nullptr, nullptr, "Invalid parameter : Number of origin object copy jobs pointer is NULL.",
    "Origin object copy job list count (store : %s) failed with error : %d.",
    "Number of origin object copy jobs : %lu"};
constexpr JobTexts kDestinationCount = {
    "Invalid parameter : DestinationObjectStore Key is NULL.", "Destination object store key validation failed.",
    "Invalid parameter : DestinationObjectCopyJobList Filter is NULL.",
    "Invalid destination object copy job list filter.", nullptr, nullptr, nullptr,
    "Invalid parameter : Number of destination object copy jobs pointer is NULL.",
    "Destination object copy job list count (store : %s) failed with error : %d.",
    "Number of destination object copy jobs : %lu"};

// Binds the store key's error code and the side's texts to the general key check. The line is
// passed in by the caller, so checkKey receives the place of the calling check and not of this
// wrapper.
ErrorNum checkStore(const CmdCall& call, uint32_t line, const JobTexts& texts, const KeyType* key) {
  return checkKey(call, line, key, texts.keyNull, OSCLT_ERR_INVALID_OBJECTSTORE_KEY, texts.keyInvalid);
}

// The auto parameter makes this a template over the filter kind, and the overloads of
// validateFilter settle which validator runs.
ErrorNum checkFilter(const CmdCall& call, const JobTexts& texts, const auto* filter) {
  if (filter == nullptr) return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", texts.filterNull);
  const ErrorNum status = validateFilter(call, filter);
  // The validator's own code is kept as the result and the text is just added to it. A bad store
  // key differs: it is reported under the one code that checkStore names.
  return status == 0 ? 0 : CMD_FAIL(call, status, "%s", texts.filterInvalid);
}

// What sets the three listings apart besides their texts.
struct ListShape {
  // Set for the origin copy listing alone. There a NULL key or filter is refused before the
  // argument dumps and before the capabilities are fetched; the other two listings find it later,
  // in checkStore and checkFilter.
  bool nullFirst;   // store key and filter tested for NULL before anything else
  // Clear for data jobs and set for both copy job listings. The test comes after the last output
  // pointer, so a bad argument is reported ahead of a missing server feature.
  bool needsCopy;   // the server must offer object copy
};

// The common listing: entry dumps, capabilities, the checks in argument
// order, the teaming-layer call and the result lines. last() tests the
// outputs a listing has beyond the common ones; send() makes the call.
template <typename Filter, typename Record, typename Handle, typename Last, typename Send>
ErrorNum listJobs(const CmdCall& call, const JobTexts& texts, ListShape shape, const KeyType* key,
                  const Filter* filter, bool increasingOrder, uint32_t arraySize, Record* array, Handle* handle,
                  bool* partial, uint32_t* returned, Last&& last, Send&& send) {
  // If both pointers are NULL, the key is the one reported. The same tests run again below through
  // checkStore and checkFilter, which is harmless since they have already passed.
  if (shape.nullFirst) {
    if (key == nullptr) return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", texts.keyNull);
    if (filter == nullptr) return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", texts.filterNull);
  }
  // One level test covers the whole group, so a quieter log level skips the dump calls altogether.
  // Apart from what nullFirst has tested, the pointers are still unchecked at this point.
  if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
    rDbgPrv_LogKeyType(CMD_DUMP(call), key);
    dumpFilter(call, filter);
    CMD_INFO(call, "Increasing order : %s.", yesNo(increasingOrder));
    CMD_INFO(call, texts.arraySize, arraySize);
    dumpHandle(call, handle);
  }
  // Fetched ahead of the argument checks because the increasing order and object copy tests below
  // read it. If the fetch fails, its status is returned and no argument is looked at.
  ServerCapabilitiesType caps{};
  ErrorNum status = call.capabilities(__LINE__, &caps);
  // Each step runs only while status is still 0, so the first refusal is the one returned and the
  // later checks do not overwrite it.
  if (status == 0) status = checkStore(call, __LINE__, texts, key);
  if (status == 0) status = checkFilter(call, texts, filter);
  if (status != 0) return status;
  if (array == nullptr) return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", texts.arrayNull);
  // The order flag matters just when it is set: a listing without increasing order passes on a
  // server that lacks the feature.
  if (increasingOrder && !caps.SupportListIncreasingOrder)
    return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_LIST_INCREASING_ORDER);
  // A NULL array is tested first, so a call with a NULL array and size 0 is reported as a NULL
  // parameter and not as a buffer that is too small.
  if (arraySize == 0) return CMD_FAIL(call, OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL, texts.arraySizeZero, arraySize);
  if (handle == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object list handle is NULL.");
  if (partial == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Partial data handle is NULL.");
  // The output pointers must be known to be non-NULL before the request goes out, because the
  // result lines below read through handle, partial and returned after a success.
  if (returned == nullptr) return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", texts.countNull);
  // Runs after the common outputs, so an extra output that ends the argument list is also reported
  // last.
  status = last();
  if (status == 0 && shape.needsCopy) status = needCopy(call, caps);
  if (status != 0) return status;
  // From here on the request is made. Everything above returns without calling the teaming layer's
  // listing, so a refused argument leaves the caller's outputs untouched by this function.
  status = send();
  // The store key has passed checkStore by now, which is why its string can go into the message.
  if (status != 0) return CMD_FAIL(call, status, texts.failure, key->String, status);
  if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {  // the record dumps gate their own level
    CMD_INFO(call, texts.result, *returned);
    // The dump is limited to the slots the caller supplied: with an array of 100 and a returned
    // count of 120, the line above logs 120 while 100 records are dumped.
    dumpRecords(call, array, std::min(*returned, arraySize));
    CMD_INFO(call, "Partial data : %s.", yesNo(*partial));
    dumpHandle(call, handle);
  }
  // A partial result counts as success too; the caller learns of it through the partial flag and
  // not through the return value.
  return 0;
}

// The common count: list counts are a capability of their own, tested before
// any argument; copy-job counts need object copy after the arguments.
template <typename Filter>
ErrorNum countJobs(CommandSessionHandle* pCommandSessionHandle, const char* function, uint32_t slot,
                   const JobTexts& texts, bool needsCopy,
                   ErrorNum (*teaming)(ClientTeamingCmdContextType*, const CredentialsType*, const KeyType*,
                                       const Filter*, uint64_t*),
                   const KeyType* key, const Filter* filter, uint64_t* count) {
  // Filter is deduced from the teaming function as well as from the filter argument, so pairing a
  // data job filter with a copy job count does not compile.
  return runCall(pCommandSessionHandle, function, slot, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      rDbgPrv_LogKeyType(CMD_DUMP(call), key);
      dumpFilter(call, filter);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status != 0) return status;
    // Because this comes before checkStore, a NULL key on a server without list counts yields the
    // unsupported error and not the NULL one.
    if (!caps.SupportListCounts) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    status = checkStore(call, __LINE__, texts, key);
    if (status == 0) status = checkFilter(call, texts, filter);
    if (status != 0) return status;
    if (count == nullptr) return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", texts.countNull);
    // The assignment inside the condition is intended: status takes the result of needCopy and is
    // tested at once. With needsCopy false the right side is not evaluated and status stays 0 from
    // the checks above.
    if (needsCopy && (status = needCopy(call, caps)) != 0) return status;
    status = teaming(call.team(), call.credentials(), key, filter, count);
    // On failure the count is not logged, since it is read just after a successful call.
    if (status != 0) return CMD_FAIL(call, status, texts.failure, key->String, status);
    CMD_INFO(call, texts.result, *count);
    return 0;
  });
}

// The destination credentials a copy job is queued with: the hashed copy
// followed by the password as typed, wiped when it goes out of scope.
struct DestinationCredentials {
  // Value initialisation matters: build leaves ClearPassword alone when the given credentials are
  // blank, and the teaming call then receives it in its initial, empty state.
  CredentialsInternalType value{};
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be dropped by the
  // optimiser. Being in the destructor, the wipe also covers every early return after the object
  // is declared.
  ~DestinationCredentials() { OPENSSL_cleanse(&value, sizeof value); }

  // Only the three sizes are looked at, not the bytes. One non-empty field is enough to make the
  // credentials count as given: an identifier with no password is not blank and takes the hashing
  // path in build.
  static bool blank(const CredentialsType& c) {
    return c.VendorString.StringSize == 0 && c.IdentifierString.StringSize == 0 && c.PasswordString.StringSize == 0;
  }

  // Fills value from either the session's credentials or the given ones. The caller has validated
  // given beforehand, and value is ready for the teaming call only if this returns 0.
  ErrorNum build(const CmdCall& call, const ServerCapabilitiesType& caps, const CredentialsType& given) {
    if (blank(given)) {
      // Reached with this session's own credentials, already hashed.
      value.ClientCredentials = *call.credentials();
      // Leaving here skips the hash step below, which would otherwise hash a password that is a
      // hash already. It also means that blank credentials do not need the destination credentials
      // capability.
      return 0;
    }
    if (!caps.SupportObjectCopyDestinationCredentials) return CMD_FAIL_QUIET(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    value.ClientCredentials = given;
    // The typed password has to be saved before the hash call, because that call overwrites the
    // password inside ClientCredentials. Swapping the two steps would store the hash as the clear
    // password.
    StringType& clear = value.ClearPassword;
    // Cut to one below the capacity, so a password of the full OSCLT_STRING_CAPACITY loses its
    // last byte here and the byte behind the copied text keeps its initial zero.
    clear.StringSize = std::min<uint32_t>(given.PasswordString.StringSize, OSCLT_STRING_CAPACITY - 1);
    std::memcpy(clear.String, given.PasswordString.String, clear.StringSize);
    StringType& password = value.ClientCredentials.PasswordString;
    // Both references point into value and not into given, so the caller's credentials stay as
    // they were while the copy is changed.
    const StringType& identifier = value.ClientCredentials.IdentifierString;
    // The identifier is an input to the hash along with the password, so the same password under
    // another identifier is hashed from different input. The password's size and bytes are passed
    // by address and replaced in place.
    const ErrorNum status = osCltCrypt_HashPasswordString(
        call.log(), std::min<uint32_t>(identifier.StringSize, OSCLT_STRING_CAPACITY), identifier.String,
        &password.StringSize, password.String);
    return status == 0 ? 0 : CMD_FAIL(call, status, "osCltCrypt_HashPasswordString failed, error: %d.", status);
  }
};

// Logs the arguments of a queue call under their parameter names, since several keys of the same
// type would be hard to tell apart. It runs before the checks, so the pointers may be NULL and the
// ones read here directly are tested first.
void dumpQueueArguments(const CmdCall& call, const KeyType* originStore, const KeyType* originObject,
                        const ObjectExtent* extent, const AddressType* address, uint16_t commandPort,
                        uint16_t dataPort, const CredentialsType* credentials, const KeyType* destinationStore,
                        const KeyType* destinationObject, uint64_t offset, const StringType* reference) {
  CMD_INFO(call, "pOriginObjectStoreKey:");
  rDbgPrv_LogKeyType(CMD_DUMP(call), originStore);
  CMD_INFO(call, "pOriginObjectKey:");
  rDbgPrv_LogKeyType(CMD_DUMP(call), originObject);
  // A NULL extent produces no line at all, whereas a NULL address below is written out as NULL.
  if (extent != nullptr)
    CMD_INFO(call, "pOriginObjectExtent.Offset: %lu, pOriginObjectExtent.Size: %lu", extent->Offset, extent->Size);
  if (address != nullptr) {
    // The address is a counted string, so the precision bounds the print instead of a terminator.
    // Its size has not been validated yet, hence the cut to the capacity: a claimed size beyond it
    // prints no more than OSCLT_STRING_CAPACITY characters.
    CMD_INFO(call, "pDestinationServerAddress: %.*s",
             static_cast<int>(std::min<uint32_t>(address->StringSize, OSCLT_STRING_CAPACITY)), address->String);
  } else {
    CMD_INFO(call, "pDestinationServerAddress: NULL");
  }
  CMD_INFO(call, "destinationServerCommandPort: %u", commandPort);
  CMD_INFO(call, "destinationServerDataPort: %u", dataPort);
  CMD_INFO(call, "pDestinationCredentials:");
  rDbgPrv_LogCredentialsType(CMD_DUMP(call), credentials);
  CMD_INFO(call, "pDestinationObjectStoreKey:");
  rDbgPrv_LogKeyType(CMD_DUMP(call), destinationStore);
  CMD_INFO(call, "pDestinationObjectKey:");
  rDbgPrv_LogKeyType(CMD_DUMP(call), destinationObject);
  CMD_INFO(call, "destinationObjectOffset: %lu", offset);
  CMD_INFO(call, "pJobReference:");
  rDbgPrv_LogStringType(CMD_DUMP(call), reference);
}

// Checks the optional reference of a queue call. Optional means empty and not NULL: a caller
// without a reference still has to pass a string of size 0.
ErrorNum checkJobReference(const CmdCall& call, const ServerCapabilitiesType& caps, const StringType* reference) {
  if (reference == nullptr)
    return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : JobReference String is NULL.");
  // The validator's code is replaced by the job reference error, so the caller sees which argument
  // was refused.
  if (osCltVal_ValidateCountedString(call.log(), *reference) != 0)
    return CMD_FAIL(call, OSCLT_ERR_INVALID_JOB_REFERENCE, "JobReference string validation failed.");
  // An empty reference passes on any server. One of size 5 is refused when the server lacks the
  // feature, so that it is not dropped unnoticed.
  if (reference->StringSize != 0 && !caps.SupportJobReference)
    return CMD_FAIL_QUIET(call, OSCLT_ERR_INVALID_JOB_REFERENCE);
  return 0;
}

using CancelCall = ErrorNum (*)(ClientTeamingCmdContextType*, const CredentialsType*, const KeyType*, uint64_t);

// The words in which the two cancel calls differ; cancelJob holds the steps they share.
struct CancelTexts {
  const char* keyLabel;
  // A format that takes the job id as one %lu.
  const char* idLine;
  // A reference member, so the table it is bound to must outlive this struct. The two users bind
  // it to namespace-level constants, which live as long as the program.
  const JobTexts& side;  // the store key's texts
};

// Runs a cancel for either side: dumps, capabilities, store key, copy support, then the teaming
// call given as cancel. The job id is not checked here but forwarded as it came, so an unknown id
// shows up as a status from that call.
ErrorNum cancelJob(CommandSessionHandle* pCommandSessionHandle, const char* function, uint32_t slot,
                   const CancelTexts& texts, CancelCall cancel, const KeyType* key, uint64_t jobId) {
  return runCall(pCommandSessionHandle, function, slot, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      CMD_INFO(call, "%s", texts.keyLabel);
      rDbgPrv_LogKeyType(CMD_DUMP(call), key);
      CMD_INFO(call, texts.idLine, jobId);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status == 0) status = checkStore(call, __LINE__, texts.side, key);
    // Copy support comes after the key, so a bad store key is reported as such even on a server
    // that offers no object copy.
    if (status == 0) status = needCopy(call, caps);
    if (status != 0) return status;
    status = cancel(call.team(), call.credentials(), key, jobId);
    if (status != 0)
      return CMD_FAIL(call, status, "Cancel object copy job :(store : %s) failed with error : %d.", key->String,
                      status);
    return 0;
  });
}

}  // namespace

// Supplies listJobs with the data job texts and a shape without early NULL tests or copy support.
// The consistency array is the one output that listJobs does not see; it travels to the teaming
// call inside the send lambda.
ErrorNum osCltCmd_ListObjectDataJobs(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                     const ObjectDataJobListFilterType* pObjectDataJobListFilter, bool increasingOrder,
                                     uint32_t objectDataJobArraySize, ObjectDataJobType* pObjectDataJobArray,
                                     ObjectDataJobTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                     CompoundListHandleType* pListHandle, bool* pPartialData,
                                     uint32_t* pNumObjectDataJobsReturned) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListObjectDataJobs, [&](CmdCall& call) {
    return listJobs(
        call, kDataJobList, {false, false}, pObjectStoreKey, pObjectDataJobListFilter, increasingOrder,
        objectDataJobArraySize, pObjectDataJobArray, pListHandle, pPartialData, pNumObjectDataJobsReturned,
        [] { return ErrorNum{0}; },
        [&] {
          // The consistency array is the teaming layer's to require or clear.
          return osCltTeamCmd_ListObjectDataJobs(call.team(), call.credentials(), pObjectStoreKey,
                                                 pObjectDataJobListFilter, increasingOrder, objectDataJobArraySize,
                                                 pObjectDataJobArray, pConsistencyStatusArray, pListHandle,
                                                 pPartialData, pNumObjectDataJobsReturned);
        });
  });
}

// Passes false for needsCopy, so a server without object copy can still count data jobs as long as
// it supports list counts.
ErrorNum osCltCmd_ListObjectDataJobsCount(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                          const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                          uint64_t* pNumObjectDataJobs) {
  return countJobs(pCommandSessionHandle, __func__, kCmdSlotListObjectDataJobsCount, kDataJobCount, false,
                   osCltTeamCmd_ListObjectDataJobsCount, pObjectStoreKey,
                   pObjectDataJobListFilter, pNumObjectDataJobs);
}

// The one listing with an output beyond the common set, the suggested wait before the next poll.
// The last lambda checks that pointer, and its value is logged here after listJobs has returned.
ErrorNum osCltCmd_ListOriginObjectCopyJobs(CommandSessionHandle* pCommandSessionHandle,
                                           const KeyType* pOriginObjectStoreKey,
                                           const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                           bool increasingOrder, uint32_t originObjectCopyJobArraySize,
                                           ObjectCopyJobType* pObjectCopyJobArray, ListHandleType* pListHandle,
                                           bool* pPartialData, uint32_t* pNumObjectCopyJobsReturned,
                                           uint32_t* pSuggestedWaitPeriodBeforeNextPoll) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListOriginObjectCopyJobs, [&](CmdCall& call) -> ErrorNum {
    const ErrorNum status = listJobs(
        call, kOriginList, {true, true}, pOriginObjectStoreKey, pObjectCopyJobListFilter, increasingOrder,
        originObjectCopyJobArraySize, pObjectCopyJobArray, pListHandle, pPartialData, pNumObjectCopyJobsReturned,
        [&]() -> ErrorNum {
          // This has to be refused before the request, as the log line after a successful listing
          // reads through the pointer.
          if (pSuggestedWaitPeriodBeforeNextPoll != nullptr) return 0;
          return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                          "Invalid parameter : Suggested wait seconds before next poll pointer is NULL.");
        },
        [&] {
          // Array size first, then the order flag, the reverse of the data job call above.
          return osCltTeamCmd_ListOriginObjectCopyJobs(call.team(), call.credentials(), pOriginObjectStoreKey,
                                                       pObjectCopyJobListFilter, originObjectCopyJobArraySize,
                                                       increasingOrder, pObjectCopyJobArray, pListHandle,
                                                       pPartialData, pNumObjectCopyJobsReturned,
                                                       pSuggestedWaitPeriodBeforeNextPoll);
        });
    // The pointer is known to be non-NULL only when status is 0; a failure may be the very refusal
    // of a NULL pointer here.
    if (status == 0)
      CMD_INFO(call, "Suggested wait seconds before next poll: %u.", *pSuggestedWaitPeriodBeforeNextPoll);
    return status;
  });
}

// Passes true for needsCopy, so the server has to support both list counts and object copy; the
// first is tested before the arguments and the second after them.
ErrorNum osCltCmd_ListOriginObjectCopyJobsCount(CommandSessionHandle* pCommandSessionHandle,
                                                const KeyType* pOriginObjectStoreKey,
                                                const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                uint64_t* pNumObjectCopyJobs) {
  return countJobs(pCommandSessionHandle, __func__, kCmdSlotListOriginObjectCopyJobsCount, kOriginCount, true,
                   osCltTeamCmd_ListOriginObjectCopyJobsCount, pOriginObjectStoreKey,
                   pObjectCopyJobListFilter, pNumObjectCopyJobs);
}

// Differs from the origin listing in its shape: NULL keys and filters are found after the
// capabilities fetch, and there is no wait period to check or return.
ErrorNum osCltCmd_ListDestinationObjectCopyJobs(CommandSessionHandle* pCommandSessionHandle,
                                                const KeyType* pDestinationObjectStoreKey,
                                                const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                bool increasingOrder, uint32_t destinationObjectCopyJobArraySize,
                                                ObjectCopyJobType* pObjectCopyJobArray, ListHandleType* pListHandle,
                                                bool* pPartialData, uint32_t* pNumObjectCopyJobsReturned) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotListDestinationObjectCopyJobs, [&](CmdCall& call) {
    return listJobs(
        call, kDestinationList, {false, true}, pDestinationObjectStoreKey, pObjectCopyJobListFilter,
        increasingOrder, destinationObjectCopyJobArraySize, pObjectCopyJobArray, pListHandle, pPartialData,
        pNumObjectCopyJobsReturned, [] { return ErrorNum{0}; },
        [&] {
          return osCltTeamCmd_ListDestinationObjectCopyJobs(
              call.team(), call.credentials(), pDestinationObjectStoreKey, pObjectCopyJobListFilter,
              destinationObjectCopyJobArraySize, increasingOrder, pObjectCopyJobArray, pListHandle, pPartialData,
              pNumObjectCopyJobsReturned);
        });
  });
}

// Follows the same path as the origin count, with the texts and the teaming function of the
// destination side.
ErrorNum osCltCmd_ListDestinationObjectCopyJobsCount(CommandSessionHandle* pCommandSessionHandle,
                                                     const KeyType* pDestinationObjectStoreKey,
                                                     const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                     uint64_t* pNumObjectCopyJobs) {
  return countJobs(pCommandSessionHandle, __func__, kCmdSlotListDestinationObjectCopyJobsCount, kDestinationCount,
                   true, osCltTeamCmd_ListDestinationObjectCopyJobsCount,
                   pDestinationObjectStoreKey, pObjectCopyJobListFilter, pNumObjectCopyJobs);
}

// Checks the origin side, the address, the credentials, the destination side and the reference in
// argument order, then queues the job. The ports, the offset and the contents of the extent are
// forwarded without a check here.
ErrorNum osCltCmd_QueueObjectCopyJob(CommandSessionHandle* pCommandSessionHandle, const KeyType* pOriginObjectStoreKey,
                                     const KeyType* pOriginObjectKey, const ObjectExtent* pOriginObjectExtent,
                                     const AddressType* pDestinationServerAddress,
                                     uint16_t destinationServerCommandPort, uint16_t destinationServerDataPort,
                                     const CredentialsType* pDestinationCredentials,
                                     const KeyType* pDestinationObjectStoreKey, const KeyType* pDestinationObjectKey,
                                     uint64_t destinationObjectOffset, const StringType* pJobReference,
                                     uint64_t* pOriginObjectCopyJobId) {
  return runCall(pCommandSessionHandle, __func__, kCmdSlotQueueObjectCopyJob, [&](CmdCall& call) -> ErrorNum {
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      dumpQueueArguments(call, pOriginObjectStoreKey, pOriginObjectKey, pOriginObjectExtent,
                         pDestinationServerAddress, destinationServerCommandPort, destinationServerDataPort,
                         pDestinationCredentials, pDestinationObjectStoreKey, pDestinationObjectKey,
                         destinationObjectOffset, pJobReference);
    }
    ServerCapabilitiesType caps{};
    ErrorNum status = call.capabilities(__LINE__, &caps);
    if (status == 0) status = checkStore(call, __LINE__, kOriginList, pOriginObjectStoreKey);
    if (status != 0) return status;
    // The origin object key is tested in two steps around the extent, so a NULL extent is reported
    // before a malformed object key.
    if (pOriginObjectKey == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : OriginObject Key is NULL.");
    if (pOriginObjectExtent == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pOriginObjectExtent Key is NULL.");
    if (!keyValid(call, *pOriginObjectKey))
      return CMD_FAIL(call, OSCLT_ERR_INVALID_OBJECT_KEY, "Origin object key validation failed.");
    if (pDestinationServerAddress == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : DestinationServerAddress is NULL.");
    // An empty address is tested separately from the string validation, since it is refused even
    // if the validator accepts it. The size is read only after validation has passed.
    if (osCltVal_ValidateCountedString(call.log(), *pDestinationServerAddress) != 0 ||
        pDestinationServerAddress->StringSize == 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_ADDRESS, "Destination server address validation failed.");
    if (pDestinationCredentials == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Destination Credentials is NULL.");
    if (osCltVal_ValidateCredentials(call.log(), pDestinationCredentials) != 0)
      return CMD_FAIL(call, OSCLT_ERR_INVALID_CREDENTIALS, "Destination credentials validation failed.");
    // Declared at this level so that it lives through the teaming call, which receives a pointer
    // to its value, and is wiped on each return below.
    DestinationCredentials destination;
    // The credentials are prepared in their place in the argument order, so a server that does not
    // support them is reported before a bad destination key.
    status = destination.build(call, caps, *pDestinationCredentials);
    if (status == 0) status = checkStore(call, __LINE__, kDestinationList, pDestinationObjectStoreKey);
    if (status == 0)
      status = checkKey(call, __LINE__, pDestinationObjectKey, "Invalid parameter : DestinationObject Key is NULL.",
                        OSCLT_ERR_INVALID_OBJECT_KEY, "Destination object key validation failed.");
    if (status == 0) status = checkJobReference(call, caps, pJobReference);
    if (status != 0) return status;
    // The id is written by the teaming call and logged after a success, so the pointer must be
    // tested before the job is queued; afterwards a job could exist whose id the caller cannot
    // learn.
    if (pOriginObjectCopyJobId == nullptr)
      return CMD_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : Origin object copy job ID handle is NULL.");
    status = needCopy(call, caps);
    if (status != 0) return status;

    // The teaming call takes the address as a StringType, so size and text are carried over into a
    // local one that lives until the call returns.
    StringType address{};
    address.StringSize = pDestinationServerAddress->StringSize;
    std::memcpy(address.String, pDestinationServerAddress->String, sizeof address.String);
    status = osCltTeamCmd_QueueObjectCopyJob(call.team(), call.credentials(), pOriginObjectStoreKey, pOriginObjectKey,
                                             pOriginObjectExtent, &address, destinationServerCommandPort,
                                             destinationServerDataPort, &destination.value,
                                             pDestinationObjectStoreKey, pDestinationObjectKey,
                                             destinationObjectOffset, pJobReference, pOriginObjectCopyJobId);
    if (status != 0)
      return CMD_FAIL(call, status,
                      "Queue object copy job origin:(store : %s) destination:(store: %s) failed with error : %d.",
                      pOriginObjectStoreKey->String, pDestinationObjectStoreKey->String, status);
    CMD_INFO(call, "Origin object copy job id : %lu.", *pOriginObjectCopyJobId);
    return 0;
  });
}

// Cancels by the origin store key and the job id that a queue call returns.
ErrorNum osCltCmd_CancelOriginObjectCopyJob(CommandSessionHandle* pCommandSessionHandle,
                                            const KeyType* pOriginObjectStoreKey, uint64_t originObjectCopyJobId) {
  // Static storage keeps the table valid for the whole call, wherever the reference to it is used.
  // The origin listing's table supplies the key texts.
  static constexpr CancelTexts texts = {"pOriginObjectStoreKey:", "originObjectCopyJobId: %lu", kOriginList};
  return cancelJob(pCommandSessionHandle, __func__, kCmdSlotCancelOriginObjectCopyJob, texts,
                   osCltTeamCmd_CancelOriginObjectCopyJob, pOriginObjectStoreKey, originObjectCopyJobId);
}

// The destination counterpart, with the destination store key and that side's own job id.
ErrorNum osCltCmd_CancelDestinationObjectCopyJob(CommandSessionHandle* pCommandSessionHandle,
                                                 const KeyType* pDestinationObjectStoreKey,
                                                 uint64_t destinationObjectCopyJobId) {
  static constexpr CancelTexts texts = {"pDestinationObjectStoreKey:", "destinationObjectCopyJobId : %lu",
                                        kDestinationList};
  return cancelJob(pCommandSessionHandle, __func__, kCmdSlotCancelDestinationObjectCopyJob, texts,
                   osCltTeamCmd_CancelDestinationObjectCopyJob, pDestinationObjectStoreKey,
                   destinationObjectCopyJobId);
}

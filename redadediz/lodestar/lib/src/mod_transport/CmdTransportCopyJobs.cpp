// The copy job operations of a command session: queueing a copy of an object
// extent to another server, listing and counting the copy jobs of a store on
// the origin and the destination side, and cancelling one.
#include <cinttypes>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/CmdExchange.h"

namespace {

using osclttrn::RecordReader;
using osclttrn::RecordWriter;
using osclttrncmd::dumpKey;

constexpr uint32_t kListRequestSize = 9170;
constexpr uint32_t kCountRequestSize = 9123;
// The origin's fixed part is 4 bytes longer than the destination's, 87 against 83, for the 32-bit
// wait period that ends its reply.
constexpr uint32_t kOriginListReplyFixed = 87;
constexpr uint32_t kDestinationListReplyFixed = 83;
constexpr uint32_t kCountReplySize = 44;
// Cancelling and queueing use this fixed limit, whereas counting derives its limit from the
// request and reply sizes.
constexpr uint32_t kChangeLimit = 20000;

// What one listed job may take on the wire: the largest record with its size
// field, or the negotiated version's if ever larger.
uint32_t copyJobEntryAllowance(uint8_t v) {
  // Version 11 serves as a floor: a session on a version with smaller records gets the same
  // allowance, and only a version with larger ones raises it. The 4 is the size field in front of
  // each record.
  const uint32_t classic = 4 + OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(11);
  const uint32_t entry = 4 + OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(v);
  return entry > classic ? entry : classic;
}

// The two sides differ in their names and in the wait period of the origin.
struct Side {
  const char* keyLabel;
  const char* filterLabel;
  // This label and the two after it are printf formats, so their conversions must match what the
  // helpers pass: %u for the array size and the returned number, %lu for the count. The two labels
  // above are plain text.
  const char* arrayLabel;
  const char* returnedLabel;
  const char* countLabel;
  uint8_t listOpcode;
  uint8_t cancelOpcode;
  uint8_t countOpcode;
  // Governs the extra argument check, the fixed reply size, the trailing field and the log line of
  // a listing. cancelCopyJob also uses it to tell origin from destination when it picks its log
  // text.
  bool hasWaitPeriod;
};
// The values are matched to the fields of Side by position, so a field added or moved there must
// be changed in both tables.
constexpr Side kOrigin{"pOriginObjectStoreKey:",
                       "pOriginObjectCopyJobListFilter:",
                       "Origin object copy job array size : %u.",
                       "NumOriginObjectCopyJobsReturned: %u",
                       "NumOriginObjectCopyJobs: %lu",
                       45,
                       48,
                       52,
                       true};
// Each opcode here is one above its origin counterpart: 46, 49 and 53 against 45, 48 and 52.
// Mixing up the tables would send the request for the wrong side.
constexpr Side kDestination{"pDestinationObjectStoreKey:",
                            "pDestinationObjectCopyJobListFilter:",
                            "Destination object copy job array size : %u.",
                            "NumDestinationObjectCopyJobsReturned: %u",
                            "NumDestinationObjectCopyJobs: %lu",
                            46,
                            49,
                            53,
                            false};

// Writes the part that list and count requests have in common, the store key and then the filter.
// The filter record's size depends on the negotiated version. The first failing write ends the
// request with its status.
ErrorNum writeKeyAndFilter(RecordWriter& w, uint8_t v, const KeyType& key, const ObjectCopyJobListFilterType& filter) {
  if (ErrorNum s = w.countedString(key)) return s;
  return w.sizedRecord(osCltTrnPrv_FrameOSCopyJobListFilterRecord, v,
                       OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(v), filter);
}

// The function name is passed in so that the log shows the public operation and not this helper.
void dumpKeyAndFilter(LogContextType* log, const char* function, const Side& side, const KeyType* key,
                      const ObjectCopyJobListFilterType* filter) {
  dumpKey(log, function, side.keyLabel, key);
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "%s", side.filterLabel);
  rDbgPrv_LogObjectCopyJobListFilterType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, filter);
}

// Runs the listing for either side. It prepares a spec and gives Exchange::run callbacks that
// write the request, clear the outputs, read the reply and log the result; what differs between
// the sides comes from the Side table. The list handle goes both ways: the caller's value is sent,
// and the reply's value replaces it.
ErrorNum listCopyJobs(ClientTransportCmdContextType* context, const char* function, const Side& side,
                      const CredentialsSecureModeType* credentials, const KeyType* storeKey,
                      const ObjectCopyJobListFilterType* filter, bool increasingOrder, uint32_t arraySize,
                      ObjectCopyJobType* jobs, ListHandleType* handle, bool* partial, uint32_t* returned,
                      uint32_t* waitPeriod) {
  // Without a context there is no log and no session to build an exchange on, so this returns at
  // once.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, function);
  // The wait period is an argument of the origin list only.
  if (exchange.argumentsMissing({credentials, storeKey, filter, jobs, handle, partial, returned,
                                 side.hasWaitPeriod ? static_cast<const void*>(waitPeriod) : returned},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(credentials);
  LogContextType* log = exchange.log();
  dumpKeyAndFilter(log, function, side, storeKey, filter);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "Increasing order : %s.",
                 increasingOrder ? "yes" : "no");
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, side.arrayLabel, arraySize);
    // This shows the handle as the caller supplied it; the one from the reply is logged after the
    // exchange.
    rDbgPrv_LogListHandleType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, handle);
  }
  osclttrncmd::ExchangeSpec spec;
  // The array size bounds the reply, which must have room for that many jobs at the allowance plus
  // the side's fixed part. If no spec can be made for it, the call ends with an internal error
  // before anything is sent, and the output arguments keep their old values.
  if (!osclttrncmd::listSpec(spec, side.listOpcode, 0, kListRequestSize, arraySize,
                             copyJobEntryAllowance(exchange.version()),
                             side.hasWaitPeriod ? kOriginListReplyFixed : kDestinationListReplyFixed)) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "Object copy job array size %u cannot be listed.", arraySize);
    exchange.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return exchange.finish(__LINE__);
  }
  exchange.run(
      spec, credentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = writeKeyAndFilter(w, v, *storeKey, *filter)) return s;
        // The order flag exists on the wire from version 5 on. With version 4, an increasing order
        // is refused, since the request could not express it, while a request without it simply
        // goes on to the array size.
        if (v >= 5) {
          if (ErrorNum s = w.u8(increasingOrder ? 1 : 0)) return s;
          if (ErrorNum s = w.u8(0)) return s;
        } else if (increasingOrder) {
          return OSCLT_ERR_INVALID_LIST_INCREASING_ORDER;
        }
        // The server is told how many jobs the caller has room for, and the reader checks the
        // reply against the same number.
        if (ErrorNum s = w.u32(arraySize)) return s;
        return w.sizedRecord(osCltTrnPrv_FrameOSListHandleRecord, v, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v), *handle);
      },
      [&] {
        // Clears the whole array, so entries beyond the returned number read as zero. The handle
        // is cleared as well, so this must not run before the request has been written from it.
        std::memset(static_cast<void*>(jobs), 0, sizeof(ObjectCopyJobType) * arraySize);
        std::memset(handle, 0, sizeof *handle);
        *partial = false;
        *returned = 0;
        // The destination has no wait period and passes null for it, so the pointer may only be
        // followed for the origin.
        if (side.hasWaitPeriod) *waitPeriod = 0;
      },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        // Fills the handle, the partial flag and the returned number. The loop below relies on
        // that number not exceeding arraySize, as jobs has no more elements than that.
        if (ErrorNum s = osclttrncmd::readListHead(r, v, arraySize, "CHECK_OBJECT_COPY_JOB_COUNT count=%u, arraySize=%u",
                                                   handle, partial, returned))
          return s;
        const uint32_t jobSize = OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(v);
        for (uint32_t i = 0; i < *returned; ++i) {
          // Each record is checked against the size for the negotiated version. A failure stops
          // the loop and fails the whole listing, though jobs already read stay in the array.
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectCopyJobRecord, v, jobSize,
                                         OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_COPY_JOB, -9738), jobs[i]))
            return s;
        }
        // The wait period follows the last job, so it can only be read once all the job records
        // have been consumed.
        return side.hasWaitPeriod ? r.u32(*waitPeriod) : OSCLT_ERR_SUCCESS;
      },
      [&] {
        if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
        osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, side.returnedLabel, *returned);
        rDbgPrv_LogObjectCopyJobList(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, jobs,
                                     static_cast<int32_t>(*returned));
        osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "partial data: %s",
                     *partial ? "Yes" : "No");
        // The two logs differ slightly: the destination gets a heading before the handle, the
        // origin the wait period after it.
        if (!side.hasWaitPeriod)
          osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "ListHandle");
        rDbgPrv_LogListHandleType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, handle);
        if (side.hasWaitPeriod)
          osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
                       "SuggestedWaitPeriodBeforeNextPoll: %u", *waitPeriod);
      });
  // The exchange keeps the outcome of run or fail, and finish returns it, which is why neither
  // call's result is looked at here.
  return exchange.finish(__LINE__);
}

// Sends the store key and the 64-bit job id. The reply carries no fields of its own, so the
// callbacks for clearing, reading and logging are left empty.
ErrorNum cancelCopyJob(ClientTransportCmdContextType* context, const char* function, const Side& side,
                       const CredentialsSecureModeType* credentials, const KeyType* storeKey, uint64_t jobId) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, function);
  if (exchange.argumentsMissing({credentials, storeKey}, __LINE__)) return exchange.finish(__LINE__);
  exchange.entering(credentials);
  dumpKey(exchange.log(), function, side.keyLabel, storeKey);
  // The format is chosen by side, but both versions take the same unsigned long.
  osCltTbl_Log(exchange.log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               side.hasWaitPeriod ? "originObjectCopyJobId: %lu" : "destinationObjectCopyJobId: %lu",
               static_cast<unsigned long>(jobId));
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = side.cancelOpcode;
  spec.Limit = kChangeLimit;
  exchange.run(
      spec, credentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.countedString(*storeKey)) return s;
        return w.u64(jobId);
      },
      {}, {}, {});
  return exchange.finish(__LINE__);
}

// Asks only for the number of jobs matching a filter. Neither an array nor a list handle is
// involved, and the sides differ only in opcode and labels.
ErrorNum countCopyJobs(ClientTransportCmdContextType* context, const char* function, const Side& side,
                       const CredentialsSecureModeType* credentials, const KeyType* storeKey,
                       const ObjectCopyJobListFilterType* filter, uint64_t* number) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, function);
  if (exchange.argumentsMissing({credentials, storeKey, filter, number}, __LINE__)) return exchange.finish(__LINE__);
  exchange.entering(credentials);
  LogContextType* log = exchange.log();
  dumpKeyAndFilter(log, function, side, storeKey, filter);
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = side.countOpcode;
  // Unlike listing and cancelling, counting sets a minimum version, so it is not meant for
  // sessions that negotiated anything below 5.
  spec.MinimumVersion = 5;
  spec.LogSizes = true;
  spec.RequestSize = kCountRequestSize;
  spec.ReplySize = kCountReplySize;
  // Computed from the two sizes above, so they have to be set first.
  spec.Limit = osclttrncmd::limitFor(spec.RequestSize, spec.ReplySize);
  // The request is just the shared key and filter, and the reply a single 64-bit number. The
  // number is cleared to 0 by its own callback, apart from the reading.
  exchange.run(
      spec, credentials, [&](RecordWriter& w, uint8_t v) { return writeKeyAndFilter(w, v, *storeKey, *filter); },
      [&] { *number = 0; }, [&](RecordReader& r, uint8_t) { return r.u64(*number); },
      [&] {
        osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, side.countLabel,
                     static_cast<unsigned long>(*number));
      });
  return exchange.finish(__LINE__);
}

}  // namespace

ErrorNum osCltTrnCmd_ListOriginObjectCopyJobs(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pOriginObjectStoreKey, const ObjectCopyJobListFilterType* pOriginObjectCopyJobListFilter,
    bool increasingOrder, uint32_t originObjectCopyJobArraySize, ObjectCopyJobType* pOriginObjectCopyJobArray,
    ListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumOriginObjectCopyJobsReturned,
    uint32_t* pSuggestedWaitPeriodBeforeNextPoll) {
  // __func__ is taken here, so log lines name the public function although the work is done in
  // listCopyJobs.
  return listCopyJobs(context, __func__, kOrigin, pCredentialsSecureMode, pOriginObjectStoreKey,
                      pOriginObjectCopyJobListFilter, increasingOrder, originObjectCopyJobArraySize,
                      pOriginObjectCopyJobArray, pListHandle, pPartialData, pNumOriginObjectCopyJobsReturned,
                      pSuggestedWaitPeriodBeforeNextPoll);
}

ErrorNum osCltTrnCmd_ListDestinationObjectCopyJobs(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pDestinationObjectStoreKey, const ObjectCopyJobListFilterType* pDestinationObjectCopyJobListFilter,
    bool increasingOrder, uint32_t destinationObjectCopyJobArraySize,
    ObjectCopyJobType* pDestinationObjectCopyJobArray, ListHandleType* pListHandle, bool* pPartialData,
    uint32_t* pNumDestinationObjectCopyJobsReturned) {
  // The final nullptr stands for the wait period. listCopyJobs follows that pointer only where
  // hasWaitPeriod is set, which kDestination leaves false.
  return listCopyJobs(context, __func__, kDestination, pCredentialsSecureMode, pDestinationObjectStoreKey,
                      pDestinationObjectCopyJobListFilter, increasingOrder, destinationObjectCopyJobArraySize,
                      pDestinationObjectCopyJobArray, pListHandle, pPartialData,
                      pNumDestinationObjectCopyJobsReturned, nullptr);
}

// Asks the origin server to copy an extent of one of its objects to another server. The request
// therefore carries all that is needed to reach the destination: address, ports, credentials, keys
// and offset. Some of these fields depend on the version, and the reply is the id of the new job.
ErrorNum osCltTrnCmd_QueueObjectCopyJob(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pOriginObjectStoreKey, const KeyType* pOriginObjectKey, const ObjectExtent* pOriginObjectExtent,
    const AddressType* pDestinationServerAddress, uint16_t destinationServerCommandPort,
    uint16_t destinationServerDataPort, const CredentialsSecureModeType* pDestinationCredentials,
    const KeyType* pDestinationObjectStoreKey, const KeyType* pDestinationObjectKey, uint64_t destinationObjectOffset,
    const StringType* pJobReference, uint64_t* pOriginObjectCopyJobId) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  // Every pointer is required whatever the version. A null job reference or null destination
  // credentials are refused even on a session too old to send them.
  if (exchange.argumentsMissing({pCredentialsSecureMode, pOriginObjectStoreKey, pOriginObjectKey, pOriginObjectExtent,
                                 pDestinationServerAddress, pDestinationCredentials, pDestinationObjectStoreKey,
                                 pDestinationObjectKey, pJobReference, pOriginObjectCopyJobId},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pOriginObjectStoreKey:", pOriginObjectStoreKey);
  dumpKey(log, __func__, "pOriginObjectKey:", pOriginObjectKey);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pOriginObjectExtent.Offset: %lu, pOriginObjectExtent.Size: %lu",
                    static_cast<unsigned long>(pOriginObjectExtent->Offset),
                    static_cast<unsigned long>(pOriginObjectExtent->Size));
    // The precision limits the output to the size of the array, so an address that fills it
    // without a terminating zero is not read past its end.
    OSCLT_LOG_DEBUG(log, "pDestinationServerAddress: %.*s", static_cast<int>(sizeof pDestinationServerAddress->String),
                    pDestinationServerAddress->String);
    OSCLT_LOG_DEBUG(log, "destinationServerCommandPort: %u", unsigned{destinationServerCommandPort});
    OSCLT_LOG_DEBUG(log, "destinationServerDataPort: %u", unsigned{destinationServerDataPort});
    // The credentials dump shows neither password nor hash.
    OSCLT_LOG_DEBUG(log, "pDestinationCredentials:");
    rDbgPrv_LogCredentialsSecureModeType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                         pDestinationCredentials);
  }
  dumpKey(log, __func__, "pDestinationObjectStoreKey:", pDestinationObjectStoreKey);
  dumpKey(log, __func__, "pDestinationObjectKey:", pDestinationObjectKey);
  OSCLT_LOG_DEBUG(log, "destinationObjectOffset: %lu", static_cast<unsigned long>(destinationObjectOffset));
  osclttrncmd::dumpString(log, __func__, "pJobReference:", pJobReference);
  *pOriginObjectCopyJobId = 0;
  // The id has already been set to 0, so a caller sees 0 and not an old id if the exchange ends
  // before its clearing callback runs.
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 47;
  spec.Limit = kChangeLimit;
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        // The fields carry no tags, so their order is the format: origin keys, extent, address and
        // ports, then the destination's credentials, keys and offset, and last the job reference.
        // Moving one would make the server misread all that follow.
        if (ErrorNum s = w.countedString(*pOriginObjectStoreKey)) return s;
        if (ErrorNum s = w.countedString(*pOriginObjectKey)) return s;
        // The extent record has one size for all versions, unlike the filter, handle and
        // credentials records.
        if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectExtentRecord, v, OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE,
                                       *pOriginObjectExtent))
          return s;
        if (ErrorNum s = w.countedString(*pDestinationServerAddress)) return s;
        if (ErrorNum s = w.u16(destinationServerCommandPort)) return s;
        if (ErrorNum s = w.u16(destinationServerDataPort)) return s;
        // Below version 9 the destination credentials are left out without an error. On version 8,
        // for example, the destination store key follows directly after the data port.
        if (v >= 9) {
          if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, v,
                                         OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(v),
                                         *pDestinationCredentials))
            return s;
        }
        if (ErrorNum s = w.countedString(*pDestinationObjectStoreKey)) return s;
        if (ErrorNum s = w.countedString(*pDestinationObjectKey)) return s;
        if (ErrorNum s = w.u64(destinationObjectOffset)) return s;
        // The job reference is sent from version 5 on. A version 4 request ends with the offset,
        // and the caller's reference is dropped without an error, whereas a listing refuses an
        // order it cannot send.
        return v >= 5 ? w.countedString(*pJobReference) : OSCLT_ERR_SUCCESS;
      },
      [&] { *pOriginObjectCopyJobId = 0; }, [&](RecordReader& r, uint8_t) { return r.u64(*pOriginObjectCopyJobId); },
      [&] { OSCLT_LOG_DEBUG(log, "ObjectCopyJobId: %lu", static_cast<unsigned long>(*pOriginObjectCopyJobId)); });
  return exchange.finish(__LINE__);
}

ErrorNum osCltTrnCmd_CancelOriginObjectCopyJob(ClientTransportCmdContextType* context,
                                               const CredentialsSecureModeType* pCredentialsSecureMode,
                                               const KeyType* pOriginObjectStoreKey, uint64_t originObjectCopyJobId) {
  // kOrigin selects opcode 48, so the key and the id must both be those of the origin side.
  return cancelCopyJob(context, __func__, kOrigin, pCredentialsSecureMode, pOriginObjectStoreKey,
                       originObjectCopyJobId);
}

ErrorNum osCltTrnCmd_CancelDestinationObjectCopyJob(ClientTransportCmdContextType* context,
                                                    const CredentialsSecureModeType* pCredentialsSecureMode,
                                                    const KeyType* pDestinationObjectStoreKey,
                                                    uint64_t destinationObjectCopyJobId) {
  // Here kDestination selects opcode 49, and the key and id are those of the destination side.
  return cancelCopyJob(context, __func__, kDestination, pCredentialsSecureMode, pDestinationObjectStoreKey,
                       destinationObjectCopyJobId);
}

ErrorNum osCltTrnCmd_ListOriginObjectCopyJobsCount(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pOriginObjectStoreKey, const ObjectCopyJobListFilterType* pOriginObjectCopyJobListFilter,
    uint64_t* pNumOriginObjectCopyJobs) {
  // Counts on the origin side with opcode 52. The filter has the same type as for the listing, so
  // one filter can serve both calls.
  return countCopyJobs(context, __func__, kOrigin, pCredentialsSecureMode, pOriginObjectStoreKey,
                       pOriginObjectCopyJobListFilter, pNumOriginObjectCopyJobs);
}

ErrorNum osCltTrnCmd_ListDestinationObjectCopyJobsCount(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pDestinationObjectStoreKey, const ObjectCopyJobListFilterType* pDestinationObjectCopyJobListFilter,
    uint64_t* pNumDestinationObjectCopyJobs) {
  // The destination count uses opcode 53 and is subject to the same minimum version as the origin
  // count.
  return countCopyJobs(context, __func__, kDestination, pCredentialsSecureMode, pDestinationObjectStoreKey,
                       pDestinationObjectCopyJobListFilter, pNumDestinationObjectCopyJobs);
}

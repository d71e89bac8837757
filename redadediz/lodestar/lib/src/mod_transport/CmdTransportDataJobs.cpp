// The data job listing of a command session: the jobs of one store that a
// filter selects, page by page, and their number.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/CmdExchange.h"

namespace {

using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Room for the listing's request. It exceeds the count's because the listing also sends the order
// byte, the array size and the list handle after the key and filter.
constexpr uint32_t kListRequestSize = 10034;
constexpr uint32_t kCountRequestSize = 9987;
constexpr uint32_t kListReplyFixed = 83;
// The 36 bytes of reply header plus the one u64 that the count reply carries: 36 + 8 = 44.
constexpr uint32_t kCountReplySize = 44;

// What one listed job may take on the wire: the record with its size field.
// Never less than a version-12 job, the figure the listing has always allowed,
// but at least what the negotiated version sends: a version-11 job is larger.
uint32_t jobEntryAllowance(uint8_t v) {
  // The 4 is the size field that goes before a record. Both figures include it, so they can be
  // compared directly.
  const uint32_t classic = 4 + OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(12);
  const uint32_t entry = 4 + OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v);
  return entry > classic ? entry : classic;
}

// The selection that both requests begin with. Listing and count share it, so the same arguments
// select the same jobs for a page and for the total. A nonzero ErrorNum means failure and ends the
// writing at once.
ErrorNum writeKeyAndFilter(RecordWriter& w, uint8_t v, const KeyType& key, const ObjectDataJobListFilterType& filter) {
  if (ErrorNum s = w.countedString(key)) return s;
  return w.sizedRecord(osCltTrnPrv_FrameOSObjectDataJobListFilterRecord, v,
                       OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(v), filter);
}

// The caller passes its own name so that the log entries show the command rather than this helper.
// The level is tested first, which spares the filter dump when debug logging is off.
void dumpFilter(LogContextType* log, const char* function, const ObjectDataJobListFilterType* filter) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "pObjectDataJobListFilter:");
  rDbgPrv_LogObjectDataJobListFilterType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, filter);
}

}  // namespace

// Fetches one page of jobs. The list handle goes both ways: the caller's value is sent with the
// request, then cleared and replaced by the one in the reply, so it has to be set before the call.
ErrorNum osCltTrnCmd_ListObjectDataJobs(ClientTransportCmdContextType* context,
                                        const CredentialsSecureModeType* pCredentialsSecureMode,
                                        const KeyType* pObjectStoreKey,
                                        const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                        uint32_t increasingOrder, uint32_t objectDataJobArraySize,
                                        ObjectDataJobType* pObjectDataJobArray, ListHandleType* pListHandle,
                                        bool* pPartialData, uint32_t* pNumObjectDataJobsReturned) {
  // The exchange is built on the context, so a null one is refused first, and without a log entry.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  // The dumps and the request writer below dereference these pointers, so they are checked as a
  // group before first use.
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectDataJobListFilter,
                                 pObjectDataJobArray, pListHandle, pPartialData, pNumObjectDataJobsReturned},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  // The narrowed byte serves the log, the version check and the wire, so the three cannot
  // disagree.
  const auto order = static_cast<uint8_t>(increasingOrder);
  osclttrncmd::dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpFilter(log, __func__, pObjectDataJobListFilter);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "Increasing order : %s.", order ? "yes" : "no");
    OSCLT_LOG_DEBUG(log, "Object data job array size : %u.", objectDataJobArraySize);
    rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
  }
  osclttrncmd::ExchangeSpec spec;
  // The size of the reply grows with the array size, so a page that cannot be exchanged is refused
  // here, before run is called. The clearing step is handed to run, so this path does not reach
  // it.
  if (!osclttrncmd::listSpec(spec, 44, 0, kListRequestSize, objectDataJobArraySize,
                             jobEntryAllowance(exchange.version()), kListReplyFixed)) {
    OSCLT_LOG_ERROR(log, "Object data job array size %u cannot be listed.", objectDataJobArraySize);
    exchange.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return exchange.finish(__LINE__);
  }
  // The callbacks write the request, clear the outputs, read the reply and dump the result. The
  // writer reads *pListHandle and the clearing step zeroes it, so the request has to be written
  // first; otherwise a blank handle would be sent.
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = writeKeyAndFilter(w, v, *pObjectStoreKey, *pObjectDataJobListFilter)) return s;
        // Before version 5 the request has no order field. Version 4 with order 0 sends neither
        // byte, while version 4 with order 1 is refused instead of returning a list in another
        // order than requested.
        if (v >= 5) {
          if (ErrorNum s = w.u8(order)) return s;
          if (ErrorNum s = w.u8(0)) return s;
        } else if (order != 0) {
          return OSCLT_ERR_INVALID_LIST_INCREASING_ORDER;
        }
        // The same number goes to readListHead below, so the page asked for and the count accepted
        // rest on one value.
        if (ErrorNum s = w.u32(objectDataJobArraySize)) return s;
        return w.sizedRecord(osCltTrnPrv_FrameOSListHandleRecord, v, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v), *pListHandle);
      },
      [&] {
        // The whole array is zeroed, so entries beyond the returned count hold zeros rather than
        // earlier data.
        std::memset(static_cast<void*>(pObjectDataJobArray), 0, sizeof(ObjectDataJobType) * objectDataJobArraySize);
        std::memset(pListHandle, 0, sizeof *pListHandle);
        *pPartialData = false;
        *pNumObjectDataJobsReturned = 0;
      },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        // The loop below writes to the caller's array up to the count stored here, so that count
        // has to be held against the array size first.
        if (ErrorNum s = osclttrncmd::readListHead(r, v, objectDataJobArraySize,
                                                   "CHECK_OBJECT_DATA_JOB_COUNT count=%u, arraySize=%u", pListHandle,
                                                   pPartialData, pNumObjectDataJobsReturned))
          return s;
        const uint32_t jobSize = OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v);
        for (uint32_t i = 0; i < *pNumObjectDataJobsReturned; ++i) {
          // The record's size field is checked against the size for the negotiated version, with
          // -9737 as the code for a mismatch. The first failing record ends the reading.
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectDataJobRecord, v, jobSize,
                                         OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_DATA_JOB, -9737), pObjectDataJobArray[i]))
            return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
        OSCLT_LOG_DEBUG(log, "NumObjectDataJobsReturned: %u", *pNumObjectDataJobsReturned);
        rDbgPrv_LogObjectDataJobList(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectDataJobArray,
                                     static_cast<int32_t>(*pNumObjectDataJobsReturned));
        OSCLT_LOG_DEBUG(log, "partial data: %s", *pPartialData ? "Yes" : "No");
        rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
      });
  // The outcome of run is not examined here; finish supplies the return value for success and
  // failure alike.
  return exchange.finish(__LINE__);
}

// Asks how many jobs the filter selects without fetching them. No list handle is involved, so a
// count can be taken between two pages without disturbing the listing.
ErrorNum osCltTrnCmd_ListObjectDataJobsCount(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const KeyType* pObjectStoreKey,
                                             const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                             uint64_t* pNumObjectDataJobs) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectDataJobListFilter, pNumObjectDataJobs},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  osclttrncmd::dumpKey(log, __func__, "pOriginObjectStoreKey:", pObjectStoreKey);
  dumpFilter(log, __func__, pObjectDataJobListFilter);
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 51;
  // Unlike the listing, which also has a request form for older versions, this command is tied to
  // version 5 and later.
  spec.MinimumVersion = 5;
  spec.LogSizes = true;
  spec.RequestSize = kCountRequestSize;
  spec.ReplySize = kCountReplySize;
  // Computed from both sizes, so it must come after they are set.
  spec.Limit = osclttrncmd::limitFor(spec.RequestSize, spec.ReplySize);
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) { return writeKeyAndFilter(w, v, *pObjectStoreKey, *pObjectDataJobListFilter); },
      [&] { *pNumObjectDataJobs = 0; }, [&](RecordReader& r, uint8_t) { return r.u64(*pNumObjectDataJobs); },
      [&] { OSCLT_LOG_DEBUG(log, "NumObjectDataJobs: %lu", static_cast<unsigned long>(*pNumObjectDataJobs)); });
  return exchange.finish(__LINE__);
}

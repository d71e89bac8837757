// Extent regions, extent verification, throughput statistics and the default
// implicit flush frequency of a data session.
#include "mod_data/DataExtentInfo.h"

#include <cinttypes>
#include <cstring>

#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"
#include "mod_teaming/ClientTeamingDebug.h"

using osclt_data::DataCall;

namespace {

// Runs the data-session calls that ask about an object or its session instead of moving object
// bytes. The region and checksum calls check their arguments, pack them into an event parameter
// struct and raise that event on the session's state machine, then add one to a throughput
// counter. The statistics call reads the session's statistics context directly and sets the user's
// callback there, and the flush-frequency call copies a field of the session. Most arguments are
// checked inside the started call, so a refusal still goes through the same exit as a result.
const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// Parameters travel as an untyped pointer, so the compiler cannot check them: the struct passed
// must be the one that belongs to the event. Results come back through the pointers inside that
// struct, which must stay alive until this returns.
ErrorNum raise(ClientDataSessionContextType* c, DataSessionEvent event, void* parameters) {
  return osCltDataPrv_ObjectDataSessionStateMachine(&c->LogContext, c, event, parameters);
}

// One counter of the throughput statistics; a failure replaces the result.
ErrorNum countCall(DataCall& call, uint64_t ClientThroughputStatistics::*counter, ErrorNum result) {
  // The member pointer picks which counter gets the 1, and all others stay 0 in the delta. A
  // result of OSCLT_ERR_PARTIAL_DATA passes through unchanged when the update works, but a failed
  // update returns its own status and the partial-data result is lost to the caller.
  ClientThroughputStatistics delta{};
  delta.*counter = 1;
  const ErrorNum status = osCltStats_SafeIncStats(call.session().pClientStatsContext, &delta);
  if (status != OSCLT_ERR_SUCCESS)
    return DATA_FAIL(call, status, "Unable to update stats counters. Error : %d", status);
  return result;
}

// Checks the arguments, raises the event with the caller's own output pointers and turns a cut at
// the end of data into a status. The outputs are read back for logging after the event, which is
// why every output pointer must be non-null before it is raised.
ErrorNum getExtentRegions(DataCall& call, ObjectExtent* pObjectExtent, uint32_t arraySize,
                          TeamedObjectRegionType* pRegions, uint32_t* pCount, bool* pPartialResults,
                          ObjectExtent* pActual) {
  // The request is logged before it is checked, so this guard keeps the log step from reading a
  // null extent. The refusal itself follows below.
  if (pObjectExtent) {
    call.info(__LINE__, "pObjectExtent.Offset: %" PRIu64 ", pObjectExtent.Size: %" PRIu64, pObjectExtent->Offset,
              pObjectExtent->Size);
  }
  call.info(__LINE__, "teamedObjectRegionArraySize:%u", arraySize);
  if (!pObjectExtent) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectExtent is NULL.");
  if (!pActual) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pActualObjectExtent is NULL.");
  if (arraySize == 0)
    return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : teamedObjectRegionArraySize is zero.");
  if (!pRegions)
    return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pTeamedObjectRegionArray is NULL.");
  if (!pCount)
    return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                     "Invalid parameter : pNumTeamedObjectRegionRecordsReturned is NULL.");
  if (!pPartialResults)
    return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Partial results handle is NULL.");

  KeyType ownObject{};
  bool cutAtEnd = false;
  GetExtentRegionsEventParameters parameters{};
  parameters.pExtent = pObjectExtent;
  parameters.RegionArraySize = arraySize;
  parameters.pParentObjectKey = &ownObject;
  parameters.pPartialData = &cutAtEnd;
  parameters.pPartialResults = pPartialResults;
  parameters.pActualExtent = pActual;
  parameters.pRegions = pRegions;
  parameters.pNumRegions = pCount;
  ErrorNum status = raise(&call.session(), DataSessionEvent::TeamedObjectGetExtentRegions, &parameters);
  if (status != OSCLT_ERR_SUCCESS)
    return DATA_FAIL(call, status, "Unable to get teamed object extent regions. Error : %d", status);
  // The event reports success even when the extent was cut, and tells so through this flag alone.
  // The status is therefore changed here, after the failure check, and the call goes on to log its
  // outputs and count itself like a full success.
  if (cutAtEnd) {
    DATA_FAIL(call, OSCLT_ERR_PARTIAL_DATA, "Truncated requested teamed object extent regions to EOD. Error : %d",
              status);
    status = OSCLT_ERR_PARTIAL_DATA;
  }
  call.info(__LINE__, "pActualObjectExtent.Offset: %" PRIu64 ", pActualObjectExtent.Size: %" PRIu64, pActual->Offset,
            pActual->Size);
  call.info(__LINE__, "pNumTeamedObjectRegionRecordsReturned:%u", *pCount);
  // The dump is held to the smaller of the two numbers so that it cannot read past the caller's
  // array. With an array of 8 and a returned count of 10, 8 regions are logged; with a count of 3,
  // 3 are.
  rDbgPrv_LogTeamedObjectRegionList(DATA_DUMP(call), pRegions, *pCount < arraySize ? *pCount : arraySize);
  call.info(__LINE__, "Partial results : %s.", yesNo(*pPartialResults));
  return countCall(call, &ClientThroughputStatistics::GetExtentRegionsCallCount, status);
}

void logThroughput(DataCall& call, const ClientThroughputStatistics& s) {
  // Leaves early when trace output is off, so none of the lines below is prepared. The short macro
  // exists for this function alone and is undefined right after it.
  if (!call.willLog(OSCLT_LOG_LEVEL_TRACE)) return;
#define at(...) call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, __VA_ARGS__)
  at("------------------------- START STATISTICS --------------------");
  at("ClientThroughputStatistics: ThroughputStats: BytesWritten %lu, WriteBytesTransmitted %lu, BytesRead %lu, "
     "ReadBytesReceived %lu, BytesCloned %lu ",
     s.BytesWritten, s.WriteBytesTransmitted, s.BytesRead, s.ReadBytesReceived, s.BytesCloned);
  at("ClientThroughputStatistics: TotalTimeInCallback %lu, TotalSleepTime %lu, TotalTCPSendTime %lu, TotalTCPReadTime "
     "%lu ",
     s.TotalTimeInCallback, s.TotalSleepTime, s.TotalTCPSendTime, s.TotalTCPReadTime);
  at("ClientThroughputStatistics: WriteCallCount %lu, ReadCallCount %lu, CloneCallCount %lu, OpenParentCallCount %lu, "
     "CloseParentCallCount %lu ",
     s.WriteCallCount, s.ReadCallCount, s.CloneCallCount, s.OpenParentCallCount, s.CloseParentCallCount);
  at("ClientThroughputStatistics: ReadParentCallCount %lu, FlushCallCount %lu, GetExtentRegionsCallCount %lu ",
     s.ReadParentCallCount, s.FlushCallCount, s.GetExtentRegionsCallCount);
  at("ClientThroughputStatistics: SeekWriteCallCount %lu, SeekReadCallCount %lu, SeekCloneCallCount %lu, "
     "SeekReadParentCallCount %lu ",
     s.SeekWriteCallCount, s.SeekReadCallCount, s.SeekCloneCallCount, s.SeekReadParentCallCount);
  at("ClientThroughputStatistics: TransmitCallCount %lu, ReceiveCallCount %lu ", s.TransmitCallCount,
     s.ReceiveCallCount);
#undef at
}

}  // namespace

ErrorNum osCltData_TeamedObjectGetExtentRegions(DataSessionHandle* pDataSessionHandle, ObjectExtent* pObjectExtent,
                                                uint32_t teamedObjectRegionArraySize,
                                                TeamedObjectRegionType* pTeamedObjectRegionArray,
                                                uint32_t* pNumTeamedObjectRegionRecordsReturned, bool* pPartialResults,
                                                ObjectExtent* pActualObjectExtent) {
  // The function name is taken here, outside the lambda, because inside it __func__ would name the
  // lambda's own call operator and not the public function.
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotTeamedObjectGetExtentRegions, [&](DataCall& call) {
    return getExtentRegions(call, pObjectExtent, teamedObjectRegionArraySize, pTeamedObjectRegionArray,
                            pNumTeamedObjectRegionRecordsReturned, pPartialResults, pActualObjectExtent);
  });
}

// Spells out the steps of a call by hand, since the capability test has to sit between the handle
// check and begin. Once begin has succeeded, every path must end in leave.
ErrorNum osCltData_VerifyExtent(DataSessionHandle* pDataSessionHandle, ObjectExtent* pObjectExtent, uint32_t algorithm,
                                VerifyChecksumType* pChecksum) {
  DataCall call(__func__, kDataSlotVerifyExtent);
  ErrorNum status = call.checkHandle(pDataSessionHandle);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // A server that cannot verify is refused before the session is locked: the
  // call is not counted.
  ServerCapabilitiesType capabilities{};
  // Two cases are folded into one status: the capabilities could not be obtained, or they were and
  // lack support for verification. The flag is looked at only after a successful query, as the
  // struct is still all zeros otherwise.
  status = osCltDataPrv_GetCachedServerCapabilities(&call.session(), &capabilities);
  if (status == OSCLT_ERR_SUCCESS && !capabilities.SupportVerifyExtent) status = OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, status);
  status = call.begin();
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The lambda is run on the spot so that its early returns, such as a null checksum pointer, end
  // only the lambda and still reach leave below.
  status = [&] {
    if (!pObjectExtent)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectExtent is NULL.");
    if (!pChecksum) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pChecksum is invalid.");
    if (algorithm < 1 || algorithm > 3)
      return DATA_FAIL(call, OSCLT_ERR_INVALID_CHECKSUM_ALGORITHM, "Invalid parameter : algorithm is invalid.");
    // Clearing comes after the argument checks and before the event. A refused argument leaves the
    // caller's checksum as it was, while a failed event does not leave an older checksum standing
    // there.
    std::memset(pChecksum, 0, sizeof *pChecksum);
    VerifyExtentEventParameters parameters{};
    parameters.pExtent = pObjectExtent;
    parameters.Algorithm = algorithm;
    parameters.pVerifyChecksum = pChecksum;
    const ErrorNum verified = raise(&call.session(), DataSessionEvent::VerifyExtent, &parameters);
    // A failed verification returns before the counter, so VerifyCallCount covers successful ones.
    if (verified != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, verified);
    return countCall(call, &ClientThroughputStatistics::VerifyCallCount, OSCLT_ERR_SUCCESS);
  }();
  return call.leave(status);
}

ErrorNum osCltData_GetClientThroughputStatistics(DataSessionHandle* pDataSessionHandle,
                                                 ThroughputStats* pThroughputStats,
                                                 ThroughputStatisticsCallback fCallbackFunction,
                                                 void* pCallbackContext) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotGetClientThroughputStatistics, OSCLT_LOG_LEVEL_INFO,
                             osclt_data::HandleWording::Session, [&](DataCall& call) {
                               if (!pThroughputStats)
                                 return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                                                  "Invalid parameter : Client Session Statistics pointer is NULL.");
                               // A context without a function is refused with its own status. Null
                               // for both is accepted and passed on to the callback update.
                               if (!fCallbackFunction && pCallbackContext)
                                 return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER_EXPECTED,
                                                  "Invalid parameter : Callback Context pointer is not NULL.");
                               ClientStatsContext* statistics = call.session().pClientStatsContext;
                               ClientThroughputStatistics totals{};
                               // The totals are read into a local first and copied out after the
                               // callback update has worked. If either step fails, the caller's
                               // struct is left untouched; a failed read also leaves the callback
                               // as it was.
                               ErrorNum status = osCltStats_GetStats(statistics, &totals);
                               if (status != OSCLT_ERR_SUCCESS)
                                 return DATA_FAIL(call, status, "Unable to get stats : %d", status);
                               status = osCltStats_UpdateCallback(statistics, fCallbackFunction, pCallbackContext);
                               if (status != OSCLT_ERR_SUCCESS)
                                 return DATA_FAIL(call, status, "Unable to update callback: %d", status);
                               *pThroughputStats = {totals.BytesWritten, totals.WriteBytesTransmitted, totals.BytesRead,
                                                    totals.ReadBytesReceived, totals.BytesCloned};
                               // The trace gets the full set of counters, from the same snapshot
                               // as the five totals handed to the caller.
                               logThroughput(call, totals);
                               return OSCLT_ERR_SUCCESS;
                             });
}

ErrorNum osCltDataCA_GetDefaultImplicitFlushFrequency(DataSessionHandle* pDataSessionHandle,
                                                      uint64_t* pImplicitFlushFrequency) {
  // Only the handle is checked: there is no begin here and so no leave to match it. On a bad
  // handle or a null pointer nothing is written.
  DataCall call(__func__, osclt_data::kDataSlotDeferred);
  const ErrorNum status = call.checkHandle(pDataSessionHandle);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!pImplicitFlushFrequency) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "pImplicitFlushFrequency is NULL");
  *pImplicitFlushFrequency = call.session().DefaultImplicitFlushFrequency;
  return OSCLT_ERR_SUCCESS;
}

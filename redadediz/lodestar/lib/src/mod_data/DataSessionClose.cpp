// Closing a data session: the running mode ends with its flush, the job is
// finished on the server, the statistics are written and every sub-context is
// freed. Once the session mutex is held the close runs to its end and clears
// the caller's handle, whatever fails on the way.
#include <cstdlib>

#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionStats.h"
#include "mod_data/DataStateMachine.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_lib/Threads.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_wip/WIPContext.h"

namespace {

// Held in one constant because the CloseStatus methods log under it too: their lines name the
// close rather than the helper that wrote them.
constexpr const char* kCloseFunction = "osCltData_CloseObjectDataSession";

// The write-section pipelines take their chunk-data buffer from the large
// allocator and their manifest buffer from malloc, like the low-bandwidth ones.
void releaseWriteSectionBuffers(WriteSectionBufferSet& set) {
  // Both names are references into the set, so each buffer's address and size must be used before
  // the set is reset below.
  BufferType& manifest = set.Buffers[OSCLTDATA_WRITE_SECTION_MANIFEST_BUFFER];
  BufferType& chunkData = set.Buffers[OSCLTDATA_WRITE_SECTION_CHUNK_DATA_BUFFER];
  std::free(manifest.pBufferLocation);
  // The large allocator is handed the size along with the address, and is called only when there
  // is a buffer. The plain free above needs no such test, since freeing NULL does nothing.
  if (chunkData.pBufferLocation != nullptr) osCltMem_LargeFree(chunkData.pBufferLocation, chunkData.BufferSize);
  // Clears the freed addresses, so a second call on the same set would find NULL and free nothing.
  set = {};
}

// The close's status: the last failure wins, except that a cancelled job
// does not hide a failure recorded before it.
class CloseStatus {
 public:
  explicit CloseStatus(LogContextType* log) : log_(log) {}
  // The format must take exactly one integer, the code. A success returns early and so never wipes
  // out an earlier failure: -3207 followed by 0 still leaves -3207, while a later non-zero code
  // replaces it.
  void step(uint32_t line, ErrorNum code, const char* format) {
    if (code == OSCLT_ERR_SUCCESS) return;
    osCltTbl_Log(log_, OSCLT_LOG_LEVEL_ERROR, __FILE__, kCloseFunction, line, format, code);
    osCltTbl_LogReturnStatus(log_, __FILE__, kCloseFunction, line, code);
    status_ = code;
  }
  // With no failure recorded yet, a cancelled job becomes the status like any other code. After a
  // failure it is only logged. A step that fails later still replaces either one.
  void finish(uint32_t line, ErrorNum code) {
    if (code == OSCLT_ERR_JOB_CANCELLED && status_ != OSCLT_ERR_SUCCESS) {
      osCltTbl_Log(log_, OSCLT_LOG_LEVEL_ERROR, __FILE__, kCloseFunction, line,
                   "Unable to finish the object data job. Error : %d", code);
      return;
    }
    step(line, code, "Unable to finish the object data job. Error : %d");
  }
  // A failure whose message the caller wrote.
  void record(uint32_t line, ErrorNum code) {
    // The code is not tested here, so call this with failures only; a success would overwrite the
    // recorded status.
    osCltTbl_LogReturnStatus(log_, __FILE__, kCloseFunction, line, code);
    status_ = code;
  }
  ErrorNum value() const { return status_; }

 private:
  // Borrowed from the session context. Once the close has cleaned that log context, only value()
  // may still be called, as it does not touch the log.
  LogContextType* log_;
  ErrorNum status_ = OSCLT_ERR_SUCCESS;
};

}  // namespace

// The order matters: whatever needs the job runs before it is finished, whatever logs runs before
// the log context is cleaned, and the session and handle go last. The three early returns come
// before any teardown and leave the caller's variable as it was.
ErrorNum osCltData_CloseObjectDataSession(DataSessionHandle* pDataSessionHandle, ObjectDataJobType* pObjectDataJob) {
  osclt_data::DataCall call(kCloseFunction, kDataSlotClose, OSCLT_LOG_LEVEL_INFO, osclt_data::HandleWording::Session);
  ErrorNum entered = call.checkHandle(pDataSessionHandle);
  if (entered != OSCLT_ERR_SUCCESS) return entered;
  SessionOpaqueHandle* handle = &call.handle();
  ClientDataSessionContextType* session = &call.session();
  LogContextType* log = &session->LogContext;
  if (pObjectDataJob == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object data job pointer is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  entered = call.begin();
  if (entered != OSCLT_ERR_SUCCESS) return entered;

  CloseStatus status(log);
  // Read as every close does; a failure is recorded and the close goes on.
  ServerCapabilitiesType caps{};
  status.step(__LINE__, osCltDataPrv_GetCachedServerCapabilities(session, &caps),
              "Unable to get cached server capabilities. Error : %d");

  // A session in the error state gets no EndMode event, but the Close event below is sent either
  // way.
  if (session->CurrentState != OSCLTDATA_STATE_ERROR) {
    EndModeEventParameters endMode{};
    status.step(__LINE__, osCltDataPrv_ObjectDataSessionStateMachine(log, session, DataSessionEvent::EndMode, &endMode),
                "Unable to transit to 'Idle' state. Error : %d");
  }
  CloseEventParameters closeEvent{};
  status.step(__LINE__, osCltDataPrv_ObjectDataSessionStateMachine(log, session, DataSessionEvent::Close, &closeEvent),
              "Unable to end data session. Error : %d");
  // Fallback for a pipeline that outlived both events. Finding one is logged as an error, yet the
  // returned status changes only if ending it fails.
  if (session->pClientPipelineContext != nullptr) {
    OSCLT_LOG_ERROR(log, "Pipeline context not freed. Ending pipeline Type: %d",
                    static_cast<int>(session->pClientPipelineContext->PipelineMode));
    status.step(__LINE__, osCltDataPrv_EndClientPipeline(session), "Unable to end pipeline. Error : %d");
  }
  // Scratch-pad writes need the job: partitions still modified go out now,
  // not in the release below, which comes after the job is finished.
  if (session->pScratchPadContext != nullptr)
    status.step(__LINE__, osCltSP_FlushModifiedPartitions(session->pScratchPadContext),
                "Unable to flush ScratchPad. Error: %d.");
  status.finish(__LINE__, osCltTeamData_FinishObjectDataJob(session->pTeamingDataContext,
                                                            &session->ClientCredentials.ClientCredentials,
                                                            &session->PipelineStatistics, pObjectDataJob));

  // Zeroed first, so the log call below has defined values even when the statistics can't be read.
  ClientThroughputStatistics throughput{};
  status.step(__LINE__, osCltStats_GetStats(session->pClientStatsContext, &throughput), "Unable to get stats : %d");
  osCltDataPrv_LogThroughputStatistics(log, kCloseFunction, throughput, pObjectDataJob);

  status.step(__LINE__, osCltSP_FreeScratchPadContext(&session->pScratchPadContext),
              "Unable to close ScratchPad context. Error: %d.");
  if (session->pWIPContext != nullptr)
    status.step(__LINE__, osCltWIP_FreeWIPContext(&session->pWIPContext), "Unable to free WIP context. Error : %d");
  if (session->ActiveParents != nullptr)
    status.step(__LINE__, osCltDataPrv_FreeActiveParentsList(session, session->ActiveParentsEntryCount),
                "Unable to free ActiveParentList. Error : %d");
  status.step(__LINE__, osCltCatMap_FreeCatMap(&session->pCatMapContext), "Unable to close catmap context. Error: %d.");
  const ErrorNum teamClosed = osCltTeamData_CloseDataSession(&session->pTeamingDataContext);
  // Handled outside step() because this message also carries the session ID, which a format with
  // one argument has no room for.
  if (teamClosed != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "Unable to close the data session (ID : %u). Error : %d", handle->SessionID, teamClosed);
    status.record(__LINE__, teamClosed);
  }
  status.step(__LINE__, osCltStats_FreeStats(&session->pClientStatsContext), "Unable to destroy stats: %d");

  // Unlock comes before destroy, because destroying a locked mutex is undefined.
  status.step(__LINE__, osCltThr_UnlockMutex(log, &session->SessionMutex), "Unable to unlock mutex: %d");
  status.step(__LINE__, osCltThr_DestroyMutex(log, &session->SessionMutex), "Unable to destroy mutex: %d");

  DataAPICallMetricsType& metrics = session->DataAPICallMetrics;
  // Both times are added before the statistics call below, so what it logs and accumulates
  // includes this close. The session timer stops only here, so the duration covers the teardown
  // above.
  metrics.ElapsedMicroseconds[kDataSlotClose] += call.stopTimer();
  osCltTim_StopTimer(&session->SessionTimer);
  metrics.ElapsedMicroseconds[kDataSlotDuration] += osCltTim_GetElapsedTimeInMicroseconds(&session->SessionTimer);
  osCltDataPrv_LogAndAccumulateCallStatistics(log, kCloseFunction, metrics, session->PipelineAPICallMetrics);

  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
    OSCLT_LOG_INFO(log, "pObjectDataJob:");
    rDbgPrv_LogObjectDataJobType(log, __FILE__, kCloseFunction, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectDataJob);
    OSCLT_LOG_INFO(log, "Closed data session (ID : %u) successfully.", handle->SessionID);
    // The status logged here can differ from the one returned: restoring the signal mask comes
    // later and may still fail.
    OSCLT_LOG_INFO(log, "--------------- Exiting %s, Return Status : %d (%s) ---------------", kCloseFunction,
                   status.value(), osClt_ErrorNumToString(status.value()));
  }

  osCltPln_FreeLowBWWriteBufferSet(&session->LowBWWriteBufferSet);
  releaseWriteSectionBuffers(session->WriteSectionBufferSet);
  // The log context lives inside the session, so nothing may log through it from here on. The
  // session's buffers are released just above, while their addresses can still be read.
  osCltTbl_CleanTubeLogContext(log);
  osCltDataPrv_ReleaseContext(session);
  std::free(handle);
  *pDataSessionHandle = nullptr;

  // A failure of the close outranks one from restoring the signal mask, which is returned only
  // when everything before it succeeded.
  ErrorNum result = status.value();
  const ErrorNum unmasked = call.restoreSignalMask(nullptr);
  if (result == OSCLT_ERR_SUCCESS) result = unmasked;
  return result;
}

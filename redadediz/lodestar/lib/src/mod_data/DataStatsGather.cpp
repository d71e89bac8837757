// The session's pipeline statistics brought up to date from their owners
// before every flush and job finish, and the parent open and close steps of
// the state machine.
#include <cstring>

#include "mod_data/DataStateMachinePrivate.h"
#include "mod_lib/Timers.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_teaming/ClientTeamingModuleData.h"

ErrorNum osCltDataPrv_ResetDataStatistics(ClientDataSessionContextType* pContext,
                                          ClientPipelineStatisticsType* pStatistics) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "Invalid data session context.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &pContext->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_LogClientDataSessionContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, pContext);
  ErrorNum result = OSCLT_ERR_SUCCESS;
  if (!pStatistics) {
    result = OSCLT_ERR_INTERNAL_ERROR;
    OSCLT_LOG_FAIL(log, result, "Invalid pipeline statistics parameter.");
  } else if (const ErrorNum transport =
                 osCltTeamData_GetTransportStatistics(pContext->pTeamingDataContext, &pStatistics->TransportStatistics);
             transport != OSCLT_ERR_SUCCESS) {
    result = transport;
    OSCLT_LOG_FAIL(log, result, "Failed to get transport statistics, error %d.", result);
  } else if (const ErrorNum scratchPad =
                 osCltSP_GetStatistics(pContext->pScratchPadContext, &pStatistics->ScratchPadStatistics);
             scratchPad != OSCLT_ERR_SUCCESS) {
    result = scratchPad;
    OSCLT_LOG_FAIL(log, result, "Failed to get scratchpad statistics, error %d.", result);
  } else if (pContext->pSavedCAStatistics) {
    pStatistics->CAStatistics = *pContext->pSavedCAStatistics;
  }
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  return result;
}

namespace {

// Whether a cached clone request names the parent: equal lengths, then the
// text up to that length or its end.
bool cachesParent(const CloneExtentSessionType& clone, const KeyType& key) {
  if (key.StringSize > sizeof key.String || !clone.pObjectKeyExtentArray) return false;
  for (uint32_t i = 0; i < clone.ObjectKeyExtentArrayIndex && i < clone.CloneExtentCacheSize; ++i) {
    const KeyType& cached = clone.pObjectKeyExtentArray[i].ObjectKey;
    if (cached.StringSize == key.StringSize && std::strncmp(cached.String, key.String, key.StringSize) == 0)
      return true;
  }
  return false;
}

ErrorNum goTo(LogContextType* log, ErrorNum status) {
  osCltTbl_LogReturnStatus(log, __FILE__, "osCltDataPrv_CloseParent", __LINE__, status);
  return status;
}

}  // namespace

ErrorNum osCltDataPrv_CloseParent(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                  CloseParentEventParameters* pParameters) {
  LogContextType* log = pLogContext;
  ErrorNum soft = OSCLT_ERR_SUCCESS;
  // Clone mode without its pipeline (a failed restart) has no cache to send:
  // the parent is closed on the server at once.
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  if (pContext->CurrentState == toU32(DataSessionState::CloneExtent) && pipeline &&
      cachesParent(pipeline->CloneExtentSession, *pParameters->pParentObjectKey)) {
    const uint32_t cacheSize = pipeline->CloneExtentSession.CloneExtentCacheSize;
    const OSCLTDATA_CloneEnd end = osCltDataPrv_EndClonePipeline(log, pContext, nullptr);
    if (end.Ended != OSCLT_ERR_SUCCESS) {
      if (!osCltDataPrv_IsSoftCloneStatus(end.Ended)) return goTo(log, end.Ended);
      OSCLT_LOG_ERROR(log, "Ignored soft error while ending clone pipeline. Error : %d", end.Ended);
      soft = end.Ended;
    }
    if (end.Counted != OSCLT_ERR_SUCCESS) return goTo(log, end.Counted);
    ErrorNum status = osCltDataPrv_ResetDataStatistics(pContext, &pContext->PipelineStatistics);
    if (status != OSCLT_ERR_SUCCESS) return goTo(log, status);
    status = osCltPln_StartCloneExtentPipeline(log, osCltDataPrv_Credentials(pContext), &pContext->SessionOptions,
                                               pContext->pTeamingDataContext, &pContext->StorageMode, cacheSize,
                                               end.ObjectOffset, pContext->SessionOptions.ThreadCount,
                                               &pContext->pClientPipelineContext);
    if (status != OSCLT_ERR_SUCCESS) return goTo(log, status);
  }
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ObjectCloseParent(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), pParameters->pParentObjectKey);
  if (status != OSCLT_ERR_SUCCESS) return goTo(log, status);
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalCloseParentTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  return soft;
}

ErrorNum osCltDataPrv_OpenParentStep(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                     OpenParentEventParameters* pParameters) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status =
      osCltTeamData_ObjectOpenParent(pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext),
                                     pParameters->pParentObjectKey, pParameters->pParentObject);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltTbl_LogReturnStatus(pLogContext, __FILE__, "osCltDataPrv_OpenParent", __LINE__, status);
    return status;
  }
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalOpenParentTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  return OSCLT_ERR_SUCCESS;
}

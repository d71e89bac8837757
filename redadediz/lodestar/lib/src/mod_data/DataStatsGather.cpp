// The session's pipeline statistics brought up to date from their owners
// before every flush and job finish, and the parent open and close steps of
// the state machine.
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

ErrorNum osCltDataPrv_CloseParent(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                  CloseParentEventParameters* pParameters) {
  // The clone requests cached for this parent would go out first; this client
  // has no clone pipeline yet, so a session in clone mode never holds a cache
  // and the parent is closed on the server at once.
  if (pContext->CurrentState == toU32(DataSessionState::CloneExtent) && pContext->pClientPipelineContext)
    return osCltDataPrv_PipelineNotBuilt(pLogContext, pContext->CurrentState);
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ObjectCloseParent(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), pParameters->pParentObjectKey);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(pLogContext, status);
    return status;
  }
  osCltTim_StopTimer(&timer);
  pContext->PipelineStatistics.TotalCloseParentTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  return OSCLT_ERR_SUCCESS;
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

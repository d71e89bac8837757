/*
 * Answers whether the session's own object, or one of its open parents, holds write in place, by
 * running the WIP layer's test on the matching pair of contexts. Both entry points check the
 * session context first, because its log is needed to report later failures, then clear the answer
 * and return the test's status unchanged.
 */
#include "mod_data/DataSessionWIP.h"

#include "mod_data/DataSessionPrivate.h"
#include "mod_wip/WIPContext.h"

namespace {

// Returning the code lets a check log and leave in one statement; the log is null when the session
// context itself is missing.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

}  // namespace

ErrorNum osCltWIP_CheckIfWIPObject(ClientDataSessionContextType* pContext, uint8_t* pIsWIPObject) {
  if (pContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
  if (pIsWIPObject == nullptr)
    return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pIsWIPObject is NULL.");
  *pIsWIPObject = 0;
  const ErrorNum status = osCltWIPPrv_CheckIfWIPObject(pContext->pWIPContext, pContext->pScratchPadContext,
                                                       pIsWIPObject);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(&pContext->LogContext, status);
  return status;
}

ErrorNum osCltWIP_CheckIfWIPParentObject(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                         uint8_t* pIsWIPObject) {
  if (pContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
  if (pIsWIPObject == nullptr)
    return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pIsWIPObject is NULL.");
  *pIsWIPObject = 0;
  // The list is tested before it is indexed; the answer is already 0 if this fails.
  if (pContext->ActiveParents == nullptr)
    return failWith(&pContext->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Active Parent list not initialised.");
  // The caller found the index in ActiveParents; the entry's contexts are checked by the test.
  ActiveParentEntry& parent = pContext->ActiveParents[parentIndex];
  const ErrorNum status = osCltWIPPrv_CheckIfWIPObject(parent.pWIPContext, parent.pScratchPadContext, pIsWIPObject);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(&pContext->LogContext, status);
  return status;
}

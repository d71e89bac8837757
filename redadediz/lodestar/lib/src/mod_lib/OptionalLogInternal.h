// Failure exits of the helpers that also run without a log context: the cause
// at ERROR and the GOTO line when there is a context, nothing when there is none.
#pragma once

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

static inline ErrorNum osCltLogPrv_FailIfLogged(LogContextType* context, ErrorNum status, const char* function,
                                                uint32_t line, const char* what) {
  if (!context) return status;
  osCltTbl_Log(context, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, "%s", what);
  osCltTbl_LogReturnStatus(context, __FILE__, function, line, status);
  return status;
}

#define OSCLT_FAIL_IF_LOGGED(context, status, what) \
  osCltLogPrv_FailIfLogged((context), (status), __func__, __LINE__, (what))

/*
 * Ends an exchange before anything is sent, when an argument is null, the state is wrong or the
 * link is missing. The checks go through fail, which logs the caller's line and stores the status
 * the exchange object later reports.
 */
#include "mod_transport/ExchangeSteps.h"

#include "mod_transport/ProtocolStatus.h"

namespace osclttrn {

ErrorNum ExchangeSteps::fail(ErrorNum status, uint32_t line) {
  osCltTbl_LogReturnStatus(log_, __FILE__, function_, line, status);
  status_ = status;
  return status;
}

bool ExchangeSteps::argumentsMissing(std::initializer_list<const void*> arguments, uint32_t line) {
  for (const void* argument : arguments) {
    if (!argument) {
      fail(OSCLT_ERR_INTERNAL_ERROR, line);
      return true;
    }
  }
  return false;
}

// With both faults present the state wins, giving -9210 and not -1404.
ErrorNum ExchangeSteps::refuseUnready(bool stateAllows, int state, bool linked) {
  if (!stateAllows) {
    osCltTbl_Log(log_, OSCLT_LOG_LEVEL_ERROR, __FILE__, function_, __LINE__,
                 "Client transport state machine is in invalid state : %d.", state);
    return fail(OSCLT_TRN_ERR_INTERNAL, __LINE__);
  }
  if (!linked) {
    osCltTbl_Log(log_, OSCLT_LOG_LEVEL_ERROR, __FILE__, function_, __LINE__, "Server is offline.");
    return fail(OSCLT_ERR_SERVER_OFFLINE, __LINE__);
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace osclttrn

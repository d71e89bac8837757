// What the command and the data exchanges share: the function they log
// under, the status they end with, whether the request went out, and the
// exits before anything is sent.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

namespace osclttrn {

class ExchangeSteps {
 public:
  LogContextType* log() const { return log_; }
  const char* function() const { return function_; }
  bool sent() const { return sent_; }
  ErrorNum status() const { return status_; }
  // The first null argument ends the exchange with -1000 (nothing sent).
  bool argumentsMissing(std::initializer_list<const void*> arguments, uint32_t line);
  // Ends early with status (logged with the GOTO line).
  ErrorNum fail(ErrorNum status, uint32_t line);

 protected:
  ExchangeSteps(LogContextType* log, const char* function) : log_(log), function_(function) {}
  // A session whose state does not allow the request ends with -9210 (its
  // state logged), one without a link with -1404; otherwise 0.
  ErrorNum refuseUnready(bool stateAllows, int state, bool linked);

  ErrorNum status_ = OSCLT_ERR_SUCCESS;
  bool sent_ = false;

 private:
  LogContextType* log_;
  const char* function_;
};

}  // namespace osclttrn

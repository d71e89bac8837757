// The lines a public call writes under its own name, shared by the command
// and the data call frames: a failure with its GOTO line, and lines under the
// level test.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

class CallLines {
 public:
  explicit CallLines(const char* function) : function_(function) {}

  const char* function() const { return function_; }
  // The session's log once the frame has found the session.
  LogContextType* log() const { return log_; }
  bool willLog(uint32_t level) const { return osCltTbl_CheckWillLog(log_, level); }

  // A failure: its message at ERROR (when format is not null), then the GOTO line.
  ErrorNum fail(uint32_t line, ErrorNum code, const char* format, ...) const __attribute__((format(printf, 4, 5)));
  // Logs at INFO under the level test.
  void info(uint32_t line, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void at(uint32_t level, uint32_t line, const char* format, ...) const __attribute__((format(printf, 4, 5)));

 protected:
  void logTo(LogContextType* log) { log_ = log; }

  const char* function_;

 private:
  LogContextType* log_ = nullptr;
};

/*
 * Writes log lines under the name held in function_: fail() reports a failure and hands its code
 * back, while info() and at() drop lines whose level is not logged.
 */
#include "mod_lib/CallLines.h"

#include <cstdarg>

ErrorNum CallLines::fail(uint32_t line, ErrorNum code, const char* format, ...) const {
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    osCltTbl_LogVA(log_, OSCLT_LOG_LEVEL_ERROR, __FILE__, function_, line, format, arguments);
    va_end(arguments);
  }
  // Outside the format test, so a failure without a message still gets its status line.
  osCltTbl_LogReturnStatus(log_, __FILE__, function_, line, code);
  return code;
}

void CallLines::info(uint32_t line, const char* format, ...) const {
  // Tested before va_start, so an early return leaves no argument list open.
  if (!willLog(OSCLT_LOG_LEVEL_INFO)) return;
  va_list arguments;
  va_start(arguments, format);
  osCltTbl_LogVA(log_, OSCLT_LOG_LEVEL_INFO, __FILE__, function_, line, format, arguments);
  va_end(arguments);
}

void CallLines::at(uint32_t level, uint32_t line, const char* format, ...) const {
  if (!willLog(level)) return;
  va_list arguments;
  va_start(arguments, format);
  osCltTbl_LogVA(log_, level, __FILE__, function_, line, format, arguments);
  va_end(arguments);
}

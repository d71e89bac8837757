// The command session context and the frame every public command call runs
// in: handle checks, signal mask, the session mutex, its statistics slot, the
// entry and exit banners.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdarg>

#include "mod_catmap/CatMap.h"
#include "mod_command/CommandSession.h"
#include "mod_lib/CallLines.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/Timers.h"

struct ClientCmdSessionContextType {
  LogContextType LogContext;  // first: the context is its own log context
  pthread_mutex_t SessionMutex;
  CredentialsInternalType ClientCredentialsInternal;  // password hashed; clear copy wiped after login
  SessionOptionsType SessionOptions;
  ClientTeamingCmdContextType* pTeamingCmdContext;
  CatMapContextType* pCatMapContext;
  CommandAPICallMetricsType CommandAPICallMetrics;
  TimerType SessionTimer;
};

void rDbgPrv_LogClientCmdSessionContextType(RDBGPRV_DUMP_ARGS,
                                            const ClientCmdSessionContextType* pCommandSessionContext);

// Test hook: called with the session's clear password field just before a
// context is released, on every path; null for none.
using osCltCmdPrv_PasswordReleaseHook = void (*)(const StringType* pClearPassword);
void osCltCmdPrv_SetPasswordReleaseHook(osCltCmdPrv_PasswordReleaseHook hook);

namespace osclt_cmd {

// One public call in progress, between its entry and its exit steps.
class CmdCall : public CallLines {
 public:
  CmdCall(const char* function, uint32_t slot) : CallLines(function), slot_(slot) {}

  // Handle checks, mask, lock, count, timer and entry banner; on failure the
  // call is over and the status is returned.
  ErrorNum enter(CommandSessionHandle* pCommandSessionHandle);
  // Exit banner, time, unlock, unmask; the status returned to the caller.
  ErrorNum leave(ErrorNum status);

  ClientCmdSessionContextType& session() const { return *session_; }
  SessionOpaqueHandle& handle() const { return *handle_; }
  const CredentialsType* credentials() const { return &session_->ClientCredentialsInternal.ClientCredentials; }
  ClientTeamingCmdContextType* team() const { return session_->pTeamingCmdContext; }

  // The cached capabilities; a failure logs the GOTO line only.
  ErrorNum capabilities(uint32_t line, ServerCapabilitiesType* caps) const;

 private:
  uint32_t slot_;
  SessionOpaqueHandle* handle_ = nullptr;
  ClientCmdSessionContextType* session_ = nullptr;
  sigset_t previous_{};
  bool masked_ = false;
  TimerType timer_{};
};

// Runs body(call) inside the public frame.
template <typename Body>
ErrorNum runCall(CommandSessionHandle* pCommandSessionHandle, const char* function, uint32_t slot, Body&& body) {
  CmdCall call(function, slot);
  const ErrorNum entered = call.enter(pCommandSessionHandle);
  if (entered != 0) return entered;
  return call.leave(body(call));
}

// Dump arguments located at the statement, at INFO.
#define CMD_DUMP(call) (call).log(), __FILE__, (call).function(), __LINE__, OSCLT_LOG_LEVEL_INFO
#define CMD_DUMP_AT(call, level) (call).log(), __FILE__, (call).function(), __LINE__, (level)
#define CMD_FAIL(call, code, ...) (call).fail(__LINE__, (code), __VA_ARGS__)
#define CMD_FAIL_QUIET(call, code) (call).fail(__LINE__, (code), nullptr)
#define CMD_INFO(call, ...) (call).info(__LINE__, __VA_ARGS__)

// Key checks shared by the operations: 0, -1100 or the given code, each with
// its message. A key passes when it is a valid counted string and not empty.
bool keyValid(const CmdCall& call, const KeyType& key);
ErrorNum checkKey(const CmdCall& call, uint32_t line, const KeyType* key, const char* nullMessage, ErrorNum invalidCode,
                  const char* invalidMessage);
ErrorNum checkStoreKey(const CmdCall& call, uint32_t line, const KeyType* key);
ErrorNum checkObjectKey(const CmdCall& call, uint32_t line, const KeyType* key);

inline const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace osclt_cmd

// The steps every command operation of the teaming layer shares: the entry
// and exit banners, the context dump and argument lines, and the NULL tests.
#pragma once

#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/Threads.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/ClientTeamingDebug.h"
#include "mod_teaming/ClientTeamingModuleCmdPrivate.h"
#include "mod_teaming/TeamFanOut.h"

namespace teamcmd {

// Writes the "Entering" banner and the context dump on construction, the
// "Leaving" banner on destruction; fail() logs the GOTO line and returns.
class Operation {
 public:
  Operation(ClientTeamingCmdContextType* context, const char* name, uint32_t level = OSCLT_LOG_LEVEL_DEBUG)
      : log_(&context->LogContext), name_(name), level_(level) {
    osCltTbl_Log(log_, level_, __FILE__, name_, __LINE__,
                 "------------------------------ Entering %s -----------------------------", name_);
    rDbgPrv_LogClientTeamingCmdContextType(log_, __FILE__, name_, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  }
  ~Operation() {
    osCltTbl_Log(log_, level_, __FILE__, name_, __LINE__,
                 "------------------------------ Leaving %s -----------------------------", name_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  LogContextType* log() const { return log_; }
  const char* name() const { return name_; }
  bool debug() const { return osCltTbl_CheckWillLog(log_, OSCLT_LOG_LEVEL_DEBUG); }
  ErrorNum fail(ErrorNum status) const {
    osCltTbl_LogReturnStatus(log_, __FILE__, name_, __LINE__, status);
    return status;
  }
  // The cause at ERROR, then the GOTO line.
  template <typename... A>
  ErrorNum fail(ErrorNum status, const char* format, A... arguments) const {
    osCltTbl_Log(log_, OSCLT_LOG_LEVEL_ERROR, __FILE__, name_, __LINE__, format, arguments...);
    return fail(status);
  }
  template <typename... A>
  void debugLine(const char* format, A... arguments) const {
    osCltTbl_Log(log_, OSCLT_LOG_LEVEL_DEBUG, __FILE__, name_, __LINE__, format, arguments...);
  }
  // "label" and the record's dump at DEBUG.
  template <typename T>
  void dump(const char* label, void (*dumper)(RDBGPRV_DUMP_ARGS, const T*), const T* record) const {
    if (!debug()) return;
    debugLine("%s", label);
    dumper(log_, __FILE__, name_, __LINE__, OSCLT_LOG_LEVEL_DEBUG, record);
  }

 private:
  LogContextType* log_;
  const char* name_;
  uint32_t level_;
};

// -1000 with the GOTO line on the caller's log when any pointer is NULL.
template <typename... P>
bool anyNull(const P*... pointers) {
  return ((pointers == nullptr) || ...);
}

inline void zeroTransportErrors(ClientTeamingCmdContextType* context) {
  if (context->TransportErrors) std::memset(context->TransportErrors, 0, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
}

using teaming::fanOut;
using teaming::memberBit;
using teaming::WorkArea;
using teaming::workArea;

// The body every member thread shares: the member's own credentials, one
// call(record, transport, credentials) on its transport, the status kept in
// the record and a failure logged as `failure` (index, status).
template <typename Record, typename Call>
void memberThread(void* argument, const char* name, const char* failure, Call&& call) {
  auto* record = static_cast<Record*>(argument);
  if (!record) return;
  ClientTeamingCmdContextType* context = record->context;
  const CredentialsSecureModeType credentials =
      osCltTeamCmdPrv_MemberCredentials(context, record->memberIndex, record->credentials);
  record->status = call(*record, context->Transports[record->memberIndex], &credentials);
  if (record->status != OSCLT_ERR_SUCCESS) {
    osCltTbl_Log(&context->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, name, __LINE__, failure,
                 static_cast<int>(record->memberIndex), record->status);
    osCltTbl_LogReturnStatus(&context->LogContext, __FILE__, name, __LINE__, record->status);
  }
}

// The slots of `members` that hold a transport.
inline TeamMemberBitMask withTransports(const ClientTeamingCmdContextType* context, TeamMemberBitMask members) {
  TeamMemberBitMask open = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if ((members & memberBit(i)) && context->Transports[i]) open |= memberBit(i);
  }
  return open;
}

inline ClientTransportCmdContextType* initialTransport(const ClientTeamingCmdContextType* context) {
  return context->Transports[context->InitialTeamMemberIndex];
}

inline const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// The check and renewal of a compound handle around one page on one server.
template <typename Call>
ErrorNum nonTeamedPage(const Operation& op, CompoundListHandleType* pListHandle, Call&& call) {
  CompoundListHandleType working = *pListHandle;
  const bool blank = osCltRelOps_IsBlankCompoundListHandle(&working, true);
  if (!blank) {
    const ErrorNum status = osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(op.log(), &working);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics returned error %d.", status);
    }
  }
  ErrorNum status = osCltTeamCmdPrv_PrepareNonTeamedCompoundHandle(op.log(), &working, blank);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  status = call(&working.ListHandle[0]);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(op.log(), &working);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics returned error %d.", status);
  }
  *pListHandle = working;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamcmd

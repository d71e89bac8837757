// The frame of an operation that only a session on one server offers: NULL
// tests in argument order, the teaming-mode refusal, banners, zeroed
// TransportErrors, the initial member's credentials, one transport call.
#pragma once

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_teaming/TeamCmdSteps.h"

namespace teamcmd {

// call(op, transport, credentials) makes the transport call and returns its
// status; a failure is logged with the operation's failure text unless the
// call logged its own. done() logs the results after a success.
template <typename Call, typename Done, typename... P>
ErrorNum singleServer(ClientTeamingCmdContextType* context, const char* name, const char* failure,
                      const CredentialsType* pClientCredentials, Call&& call, Done&& done, const P*... pointers) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(pClientCredentials, pointers...)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (context->TeamingMode) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_MODE,
                   "%s does not support teaming mode.", name);
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_MODE;
  }
  Operation op(context, name);
  op.dump("pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
  zeroTransportErrors(context);
  const CredentialsSecureModeType credentials =
      osCltTeamCmdPrv_MemberCredentials(context, context->InitialTeamMemberIndex, pClientCredentials);
  bool logged = false;
  const ErrorNum status = call(op, initialTransport(context), &credentials, logged);
  if (status != OSCLT_ERR_SUCCESS) return logged ? status : op.fail(status, "%s", failure);
  if (op.debug()) done(op);
  return OSCLT_ERR_SUCCESS;
}

inline void nothingToLog(const Operation&) {}

#define TEAMCMD_CALL [&](const Operation& op, ClientTransportCmdContextType* transport, \
                         const CredentialsSecureModeType* credentials, bool& logged)

// The call of an operation that hands its arguments to the transport as they
// are, after the session's transport and the member's credentials.
template <typename Transport, typename... A>
auto forwarded(Transport transportCall, A... arguments) {
  return [=](const Operation&, ClientTransportCmdContextType* transport, const CredentialsSecureModeType* credentials,
             bool&) { return transportCall(transport, credentials, arguments...); };
}

// The result of a count, "<name>: <count>".
inline auto countLine(const char* name, const uint64_t* count) {
  return [=](const Operation& op) { op.debugLine("%s: %lu", name, *count); };
}

// The results of a page: the count, each record returned (never past the
// array), the partial-data flag and the handle for the next page.
template <typename T>
void logPage(const Operation& op, const char* countName, uint32_t returned, uint32_t arraySize,
             void (*dumper)(RDBGPRV_DUMP_ARGS, const T*), const T* array, bool partial,
             const ListHandleType* pListHandle) {
  op.debugLine("%s: %u", countName, returned);
  for (uint32_t i = 0; i < returned && i < arraySize; ++i) {
    dumper(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, &array[i]);
  }
  op.debugLine("partial data: %s", yesNo(partial));
  op.dump("pListHandle:", rDbgPrv_LogListHandleType, pListHandle);
}

// A list on one server paged by a single handle: the caller's handle is
// checked, a working copy is sent, refreshed and only then handed back.
template <typename Call>
ErrorNum pagedList(const Operation& op, ListHandleType* pListHandle, bool& logged, Call&& call) {
  ListHandleType working = *pListHandle;
  if (!osCltRelOps_IsBlankListHandle(&working, true)) {
    const ErrorNum status = osCltTeamCmdPrv_CheckListHandleMagic(op.log(), &working);
    if (status != OSCLT_ERR_SUCCESS) {
      logged = true;
      return op.fail(status, "osCltTeamCmdPrv_CheckListHandleMagic returned error %d.", status);
    }
  }
  ErrorNum status = call(&working);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = osCltTeamCmdPrv_UpdateListHandleMagic(op.log(), &working);
  if (status != OSCLT_ERR_SUCCESS) {
    logged = true;
    return op.fail(status, "osCltTeamCmdPrv_UpdateListHandleMagic returned error %d.", status);
  }
  *pListHandle = working;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamcmd

// The frame of a data operation that a session on one server passes to its
// only transport: checks, banner, mutex, the initial member's credentials.
#pragma once

#include "mod_teaming/TeamDataSteps.h"

namespace teamdata {

// call(transport, credentials) returns the transport's status; a failure is
// logged with the operation's failure text. Byte writes go to the initial
// member whatever the session's mode (AnyMode).
enum class Forward { NotTeamed, AnyMode };
template <Forward Mode = Forward::NotTeamed, typename Call, typename... P>
ErrorNum forwardToInitialMember(ClientTeamingDataContextType* context, ClientTeamingDataApiIndex index,
                                const char* name, uint32_t bannerLevel, const char* failure,
                                const CredentialsType* pClientCredentials, Call&& call, const P*... pointers) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, index, name, bannerLevel);
  if (anyNull(pClientCredentials, pointers...)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (Mode == Forward::NotTeamed && context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = call(transport, &credentials);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "%s", failure);
    return OSCLT_ERR_SUCCESS;
  });
}

// An operation that a teamed session runs on its members, teamed(op) with
// the mutex held, and a session on one server forwards as above.
template <typename Teamed, typename Call, typename... P>
ErrorNum teamedOrForwarded(ClientTeamingDataContextType* context, ClientTeamingDataApiIndex index, const char* name,
                           uint32_t bannerLevel, const char* failure, const CredentialsType* pClientCredentials,
                           Teamed&& teamed, Call&& call, const P*... pointers) {
  if (!context || !context->TeamingMode) {
    return forwardToInitialMember(context, index, name, bannerLevel, failure, pClientCredentials, call, pointers...);
  }
  DataOperation op(context, index, name, bannerLevel);
  if (anyNull(pClientCredentials, pointers...)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    return teamed(op);
  });
}

#define TEAMDATA_CALL [&](ClientTransportDataContextType * transport, const CredentialsSecureModeType* credentials)

}  // namespace teamdata

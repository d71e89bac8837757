// Growing and shrinking the member set of a teamed store. Both run only in
// bootstrap mode (a teaming-mode session without a store key); any failure
// there marks the bootstrap as failed, so the session has to be reopened.
#include "mod_teaming/TeamCmdSteps.h"

using namespace teamcmd;

namespace {

// A failure while in bootstrap mode leaves the session's bootstrap failed.
ErrorNum bootstrapFailure(ClientTeamingCmdContextType* context, ErrorNum status) {
  if (status != OSCLT_ERR_SUCCESS && context->TeamingMode && context->ObjectStoreKey.StringSize == 0) {
    context->FailedBootstrap = true;
  }
  return status;
}

// The member fan-out of a store's expansion and contraction opens, changes and
// closes member sessions of a teamed store, which this client does not offer.
ErrorNum teamedNotAvailable(const Operation& op) {
  return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Teamed sessions on a store are not available in this client.");
}

}  // namespace

ErrorNum osCltTeamCmdPrv_TeamedBootstrapModeCheck(LogContextType* log, const ClientTeamingCmdContextType* context) {
  if (!context->TeamingMode) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, "Called %s in non-teaming mode.", __func__);
    return OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE;
  }
  if (context->ObjectStoreKey.StringSize != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_BOOTSTRAP_MODE, "Not in bootstrap mode.");
    return OSCLT_CLTERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_BOOTSTRAP_MODE;
  }
  if (context->FailedBootstrap) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_TEAMING_BOOTSTRAP_MODE_IN_ERROR_STATE, "Already have a failed bootstrap attempt.");
    return OSCLT_CLTERR_TEAMING_BOOTSTRAP_MODE_IN_ERROR_STATE;
  }
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamCmd_TeamedExpandObjectStore(ClientTeamingCmdContextType* context,
                                              const CredentialsInternalType* pClientCredentialsInternal,
                                              const KeyType* pObjectStoreKey, const TeamingPolicyType* pTeamingPolicy) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(pClientCredentialsInternal, pObjectStoreKey, pTeamingPolicy)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return bootstrapFailure(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  Operation op(context, __func__);
  op.dump("pClientCredentialsInternal:", rDbgPrv_LogCredentialsInternalType, pClientCredentialsInternal);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  op.dump("pTeamingPolicy:", rDbgPrv_LogTeamingPolicyType, pTeamingPolicy);
  zeroTransportErrors(context);
  const ErrorNum status = osCltTeamCmdPrv_TeamedBootstrapModeCheck(op.log(), context);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (!pTeamingPolicy->IsTeamed) {
    return bootstrapFailure(context, op.fail(OSCLT_ERR_INVALID_TEAMING_POLICY, "pTeamingPolicy has IsTeamed=%d.",
                                             static_cast<int>(pTeamingPolicy->IsTeamed)));
  }
  return bootstrapFailure(context, teamedNotAvailable(op));
}

ErrorNum osCltTeamCmd_TeamedContractObjectStore(ClientTeamingCmdContextType* context,
                                                const CredentialsInternalType* pClientCredentialsInternal,
                                                const KeyType* pObjectStoreKey,
                                                const TeamMembersType* pOriginalTeamMembers,
                                                const TeamingPolicyType* pNewTeamingPolicy,
                                                bool allowTeamMembersOffline) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(pClientCredentialsInternal, pObjectStoreKey, pOriginalTeamMembers, pNewTeamingPolicy)) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR);
    return bootstrapFailure(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  Operation op(context, __func__);
  op.dump("pClientCredentialsInternal:", rDbgPrv_LogCredentialsInternalType, pClientCredentialsInternal);
  op.dump("pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
  op.dump("pOriginalTeamMembers:", rDbgPrv_LogTeamMembersType, pOriginalTeamMembers);
  op.dump("pNewTeamingPolicy:", rDbgPrv_LogTeamingPolicyType, pNewTeamingPolicy);
  op.debugLine("allowTeamMembersOffline : %s.", allowTeamMembersOffline ? "yes" : "no");
  zeroTransportErrors(context);
  const ErrorNum status = osCltTeamCmdPrv_TeamedBootstrapModeCheck(op.log(), context);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return bootstrapFailure(context, teamedNotAvailable(op));
}

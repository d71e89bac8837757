// Extent verification: always the initial member alone.
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

// Compares nothing itself: extent and algorithm go to the transport unchanged, and the result is
// filled in there. Unlike the section writes it does not test TeamingMode, so a teamed session
// runs through the same path.
ErrorNum osCltTeamData_VerifyExtent(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                    const ObjectExtent* pVerifyExtent, uint32_t algorithm,
                                    VerifyChecksumType* pVerifyResult) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_VERIFY_EXTENT, __func__, OSCLT_LOG_LEVEL_DEBUG);
  // The extent is dereferenced for the log line below, so this check must stay ahead of it.
  if (anyNull(pClientCredentials, pVerifyExtent, pVerifyResult)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.line(OSCLT_LOG_LEVEL_DEBUG, "pVerifyExtent ExtentOffset: %lu, ExtentSize: %lu, Algorithm: %u",
            pVerifyExtent->Offset, pVerifyExtent->Size, algorithm);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_VerifyExtent(transport, &credentials, pVerifyExtent, algorithm, pVerifyResult);
    // Passes the transport's own status on, without a message text. The result is not cleared
    // beforehand, so read it only after success.
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    return OSCLT_ERR_SUCCESS;
  });
}

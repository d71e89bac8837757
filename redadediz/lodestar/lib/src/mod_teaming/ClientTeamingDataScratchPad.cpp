// Scratch-pad requests of a data session: on one server they go to its only
// transport (a parent's key travels unchanged).
#include "mod_lib/Validate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

ErrorNum osCltTeamData_ScratchPadStat(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      const KeyType* pObjectKey, uint16_t partitionCount,
                                      const uint16_t* pPartitionIdArray, PartitionStatType* pPartitionStatArray,
                                      uint16_t* pNumPartitionStatRecordsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_STAT, "osCltTeamData_ScratchPadPartitionStat",
                   OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials, pObjectKey) ||
      osCltVal_ValidateString(op.log(), pObjectKey->String, pObjectKey->StringSize, sizeof pObjectKey->String) != 0 ||
      anyNull(pPartitionIdArray, pPartitionStatArray, pNumPartitionStatRecordsReturned))
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
    op.line(OSCLT_LOG_LEVEL_TRACE, "partitionCount: %hu", partitionCount);
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_ScratchPadStat(transport, &credentials, pObjectKey, partitionCount,
                                                        pPartitionIdArray, pPartitionStatArray,
                                                        pNumPartitionStatRecordsReturned);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    return OSCLT_ERR_SUCCESS;
  });
}

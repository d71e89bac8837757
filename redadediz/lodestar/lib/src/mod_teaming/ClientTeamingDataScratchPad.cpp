// Scratch-pad requests of a data session: on one server they go to its only
// transport (a parent's key travels unchanged). An answer that reports more
// records than were asked for is refused before anything reads them.
#include "mod_lib/Validate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

namespace {

ErrorNum tooManyRecords(const DataOperation& op) {
  return op.fail(OSCLT_ERR_INTERNAL_ERROR, "The server returned more records than were asked for");
}

}  // namespace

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
    if (*pNumPartitionStatRecordsReturned > partitionCount) return tooManyRecords(op);
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltTeamData_ScratchPadWrite(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint32_t numRecords, BufferType* pRecordsPayload, uint32_t bufferCapacity) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_WRITE, "osCltTeamData_ScratchPadWrite", OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials, pRecordsPayload) || pRecordsPayload->pBufferLocation == nullptr ||
      pRecordsPayload->BufferSize == 0)
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.line(OSCLT_LOG_LEVEL_TRACE, "recordsCount: %u", numRecords);
    op.line(OSCLT_LOG_LEVEL_TRACE, "pRecordsPayload Size (Bytes): %u", pRecordsPayload->BufferSize);
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status =
        osCltTrnData_ScratchPadWrite(transport, &credentials, numRecords, pRecordsPayload, bufferCapacity);
    return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
  });
}

ErrorNum osCltTeamData_ScratchPadRead(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      const KeyType* pObjectKey, uint32_t partitionOffsetArraySize,
                                      const PartitionOffsetType* pPartitionOffsetArray, BufferType* pRecordsBuffer,
                                      uint32_t* pNumRecordsReturned, bool* pPartialData) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_READ, "osCltTeamData_ScratchPadRead", OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials, pPartitionOffsetArray, pRecordsBuffer, pObjectKey) ||
      osCltVal_ValidateString(op.log(), pObjectKey->String, pObjectKey->StringSize, sizeof pObjectKey->String) != 0 ||
      pRecordsBuffer->pBufferLocation == nullptr || pRecordsBuffer->BufferSize == 0 ||
      anyNull(pNumRecordsReturned, pPartialData))
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
    op.line(OSCLT_LOG_LEVEL_TRACE, "partitionOffsetArraySize: %u", partitionOffsetArraySize);
    if (op.willLog(OSCLT_LOG_LEVEL_TRACE))
      rDbgPrv_SP_LogPartitionOffsetTypes(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_TRACE,
                                         partitionOffsetArraySize, pPartitionOffsetArray);
    op.line(OSCLT_LOG_LEVEL_TRACE, "pRecordsPayload Size (Bytes): %u", pRecordsBuffer->BufferSize);
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    uint8_t partial = 0;
    const ErrorNum status =
        osCltTrnData_ScratchPadRead(transport, &credentials, pObjectKey, partitionOffsetArraySize,
                                    pPartitionOffsetArray, pRecordsBuffer, pNumRecordsReturned, &partial);
    *pPartialData = partial != 0;
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    if (*pNumRecordsReturned > partitionOffsetArraySize) return tooManyRecords(op);
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltTeamData_ScratchPadSync(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      uint16_t partitionCount, const uint16_t* pPartitionIdArray) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_SYNC, "osCltTeamData_ScratchPadSync", OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_ScratchPadSync(transport, &credentials, partitionCount, pPartitionIdArray);
    return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
  });
}

ErrorNum osCltTeamData_ScratchPadTruncate(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          uint32_t partitionOffsetArraySize,
                                          const PartitionOffsetType* pPartitionOffsetArray) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_TRUNCATE, "osCltTeamData_ScratchPadTruncate",
                   OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.line(OSCLT_LOG_LEVEL_TRACE, "partitionOffsetArraySize: %u, pPartitionOffsetArray:", partitionOffsetArraySize);
    if (op.willLog(OSCLT_LOG_LEVEL_TRACE))
      rDbgPrv_SP_LogPartitionOffsetTypes(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_TRACE,
                                         partitionOffsetArraySize, pPartitionOffsetArray);
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status =
        osCltTrnData_ScratchPadTruncate(transport, &credentials, partitionOffsetArraySize, pPartitionOffsetArray);
    return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
  });
}

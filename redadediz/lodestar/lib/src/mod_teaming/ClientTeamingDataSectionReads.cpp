// Section reads of a data session on one server: the seek, the manifest of a
// section loaded into the chunking context, and the chunks it lacks.
#include "mod_chunker/ClientChunker.h"
#include "mod_teaming/TeamDataForward.h"

using namespace teamdata;

namespace {

constexpr uint8_t kDataVersion = 1;
constexpr uint32_t kOnlyTheListedChunks = 0;  // the all-chunks flag of a chunk request

}  // namespace

ErrorNum osCltTeamData_ObjectSeekToReadSections(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials, uint64_t seekToReadOffset,
    bool isForRawRead, uint32_t requestedSectionSize, uint32_t requestedMaximumManifestDataSize,
    uint32_t requestedMaximumChunkDataSize, uint16_t requestedMaximumOverlappingSectionTransactions,
    uint32_t* pAgreedSectionSize, uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions) {
  if (context) context->HaveCachedRegionInfo = false;
  return forwardToInitialMember(
      context, OSCLT_TMD_API_SEEK_TO_READ_SECTIONS, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to seek to read sections.",
      pClientCredentials, TEAMDATA_CALL {
        return osCltTrnData_ObjectSeekToReadSections(
            transport, credentials, seekToReadOffset, isForRawRead ? 1 : 0, requestedSectionSize,
            requestedMaximumManifestDataSize, requestedMaximumChunkDataSize,
            requestedMaximumOverlappingSectionTransactions, pAgreedSectionSize, pAgreedMaximumManifestDataSize,
            pAgreedMaximumChunkDataSize, pAgreedMaximumOverlappingSectionTransactions);
      },
      pAgreedSectionSize, pAgreedMaximumManifestDataSize, pAgreedMaximumChunkDataSize,
      pAgreedMaximumOverlappingSectionTransactions);
}

ErrorNum osCltTeamData_ObjectGetSectionManifest(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials,
                                                ClientChunkingContextType* pChunkingContext,
                                                uint8_t sectionTransactionId, uint64_t sectionOffsetBytes,
                                                uint32_t sectionSizeBytes, bool alignSectionEndToChunkBoundary,
                                                uint32_t* pActualSectionSize, uint32_t* pNumSectionChunks,
                                                bool* pPartialData, BufferType* pTransportManifestBuffer,
                                                LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_GET_SECTION_MANIFEST, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pChunkingContext, pActualSectionSize, pNumSectionChunks, pPartialData,
              pTransportManifestBuffer, pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    uint8_t echoedId = 0, version = 0, partial = 0;
    StepTimer exchange;
    ErrorNum status = osCltTrnData_ObjectGetSectionManifest(
        transport, &credentials, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes,
        alignSectionEndToChunkBoundary ? 1 : 0, &echoedId, pActualSectionSize, pNumSectionChunks, &version, &partial,
        pTransportManifestBuffer);
    exchange.addTo(pStatistics->TotalGetSectionManifestTime, &pStatistics->GetSectionManifestCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to get section manifest.");
    *pPartialData = partial != 0;
    if (version != kDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly received manifest version %u", static_cast<unsigned>(version));
    }
    if (echoedId != sectionTransactionId) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u to ObjectGetSectionManifest but received %u",
                     static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
    }
    status = osCltChk_LoadServerSectionManifest(pChunkingContext, *pActualSectionSize, *pNumSectionChunks,
                                                pTransportManifestBuffer);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to load section manifest. Error : %d.", status);
    if (op.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
      op.line(OSCLT_LOG_LEVEL_DEBUG, "ActualSectionSize: %u", *pActualSectionSize);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "NumSectionChunks: %u", *pNumSectionChunks);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "*pPartialData: %s", yesNo(*pPartialData));
      op.line(OSCLT_LOG_LEVEL_DEBUG, "TransportManifestBuffer returned bytes: %u", pTransportManifestBuffer->BufferSize);
    }
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltTeamData_ObjectGetSectionChunks(ClientTeamingDataContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              ClientChunkingContextType* pChunkingContext,
                                              uint8_t sectionTransactionId, uint64_t sectionOffsetBytes,
                                              uint32_t sectionSizeBytes, uint32_t unmatchedManifestArraySize,
                                              const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                              BufferType* pTransportManifestBuffer,
                                              BufferType* pTransportChunkDataBuffer,
                                              LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_GET_SECTION_CHUNKS, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pChunkingContext, pTransportManifestBuffer, pTransportChunkDataBuffer,
              pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (unmatchedManifestArraySize != 0 && !pUnmatchedManifestArray) {
      return op.fail(OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedManifestArray is null.");
    }
    StepTimer mark;
    ErrorNum status = osCltChk_MarkNewClientChunks(pChunkingContext, unmatchedManifestArraySize, pUnmatchedManifestArray);
    mark.addTo(pStatistics->TotalMarkNewChunksTime, &pStatistics->MarkNewChunksCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to mark the new chunks.");
    uint32_t bytesAdded = 0, count = 0;
    StepTimer populate;
    status = osCltChk_PopulateServerSectionManifestBuffer(
        pChunkingContext, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS, 1, OSCLTCHK_HASH_SIZE,
        pTransportManifestBuffer, &bytesAdded, &count);
    populate.addTo(pStatistics->TotalPopulateManifestBufferTime, &pStatistics->PopulateManifestBufferCallCount);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the manifest buffer. Error : %d.", status);
    }
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const BufferType manifest{bytesAdded, pTransportManifestBuffer->pBufferLocation};
    uint8_t echoedId = 0, version = 0;
    uint32_t returned = 0;
    StepTimer exchange;
    // The manifest names exactly the chunks wanted, so not all of the section's
    // are asked for: those would come back beside them and fail the count check
    // below (and a call that wants none would fetch every chunk).
    status = osCltTrnData_ObjectGetSectionChunks(transport, &credentials, sectionTransactionId, sectionOffsetBytes,
                                                 sectionSizeBytes, unmatchedManifestArraySize, kDataVersion,
                                                 kOnlyTheListedChunks, &manifest, pTransportManifestBuffer->BufferSize,
                                                 &echoedId, &returned, &version, pTransportChunkDataBuffer);
    exchange.addTo(pStatistics->TotalGetSectionChunksTime, &pStatistics->GetSectionChunksCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to get section chunks.");
    if (echoedId != sectionTransactionId) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed in sectionTransactionId %u but received %u.",
                     static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
    }
    if (version != kDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Received chunk data version %u when OSCLTCHK_CHUNK_DATA_VERSION_V1 was expected",
                     static_cast<unsigned>(version));
    }
    if (returned != unmatchedManifestArraySize) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "numberOfChunksReturned (%u) mismatch with requested unmatchedManifestArraySize (%u).", returned,
                     unmatchedManifestArraySize);
    }
    status = osCltChk_LoadServerSectionChunkData(pChunkingContext, unmatchedManifestArraySize, pTransportChunkDataBuffer,
                                                 pTransportChunkDataBuffer->BufferSize);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to LoadServerSectionChunkData. Error : %d.", status);
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG, "pTransportChunkDataBuffer Size (Bytes): %u", pTransportChunkDataBuffer->BufferSize);
    return OSCLT_ERR_SUCCESS;
  });
}

// Byte writes and reads of a data session on one server.
#include "mod_teaming/TeamDataForward.h"

using namespace teamdata;

ErrorNum osCltTeamData_ObjectSeekToWriteBytes(ClientTeamingDataContextType* context,
                                              const CredentialsType* pClientCredentials, uint64_t seekToWriteOffset,
                                              bool truncate, uint32_t requestedDataBufferSize,
                                              uint32_t* pAgreedDataBufferSize) {
  return forwardToInitialMember<Forward::AnyMode>(
      context, OSCLT_TMD_API_SEEK_TO_WRITE_BYTES, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to seek to write bytes.",
      pClientCredentials, TEAMDATA_CALL {
        *pAgreedDataBufferSize = 0;
        return osCltTrnData_ObjectSeekToWriteBytes(transport, credentials, seekToWriteOffset, truncate ? 1 : 0,
                                                   requestedDataBufferSize, pAgreedDataBufferSize);
      },
      pAgreedDataBufferSize);
}

ErrorNum osCltTeamData_ObjectWriteBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                        uint64_t offsetBytes, BufferType* pDataPayload, uint32_t containingBufferSize) {
  return forwardToInitialMember<Forward::AnyMode>(
      context, OSCLT_TMD_API_WRITE_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to write bytes.", pClientCredentials,
      TEAMDATA_CALL {
        return osCltTrnData_ObjectWriteBytes(transport, credentials, offsetBytes, pDataPayload, containingBufferSize);
      },
      pDataPayload);
}

ErrorNum osCltTeamData_ObjectSeekToReadBytes(ClientTeamingDataContextType* context,
                                             const CredentialsType* pClientCredentials, uint64_t seekToReadOffset,
                                             uint32_t requestedDataBufferSize, uint32_t* pAgreedDataBufferSize) {
  if (context) context->HaveCachedRegionInfo = false;
  return forwardToInitialMember(
      context, OSCLT_TMD_API_SEEK_TO_READ_BYTES, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to seek to read bytes.",
      pClientCredentials, TEAMDATA_CALL {
        return osCltTrnData_ObjectSeekToReadBytes(transport, credentials, seekToReadOffset, requestedDataBufferSize,
                                                  pAgreedDataBufferSize);
      },
      pAgreedDataBufferSize);
}

ErrorNum osCltTeamData_ObjectReadBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint64_t offsetBytes, bool* pPartialData, BufferType* pDataPayload,
                                       uint32_t containingBufferSize, uint64_t* pRegionTime) {
  return forwardToInitialMember(
      context, OSCLT_TMD_API_READ_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to read bytes.", pClientCredentials,
      TEAMDATA_CALL {
        uint8_t partial = 0;
        const ErrorNum status = osCltTrnData_ObjectReadBytes(transport, credentials, offsetBytes, &partial,
                                                             pDataPayload, containingBufferSize);
        *pPartialData = partial != 0;
        return status;
      },
      pPartialData, pDataPayload, pRegionTime);
}

// Clone extents and parent objects of a data session on one server.
#include "mod_teaming/TeamDataForward.h"

using namespace teamdata;

ErrorNum osCltTeamData_ObjectSeekToCloneExtents(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials, uint64_t seekToCloneOffset,
                                                bool truncate, uint32_t maximumCachedParentObjectExtents) {
  return forwardToInitialMember(context, OSCLT_TMD_API_SEEK_TO_CLONE_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO,
                                "Failed to seek to clone extents.", pClientCredentials, TEAMDATA_CALL {
                                  return osCltTrnData_ObjectSeekToCloneExtents(transport, credentials,
                                                                               seekToCloneOffset, truncate ? 1 : 0,
                                                                               maximumCachedParentObjectExtents);
                                });
}

ErrorNum osCltTeamData_ObjectCloneExtent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, uint32_t cloneExtentCacheSize,
                                         uint32_t numParentObjectKeyExtentRecords,
                                         const ObjectKeyExtent* pParentObjectKeyExtents,
                                         const ObjectExtent* pChildObjectExtent, bool* pParentPartialData,
                                         bool* pParentPastExtent, bool* pParentNotOpen, uint64_t* pBytesCloned,
                                         ObjectKeyExtent* pBadParentObjectKeyExtent) {
  (void)cloneExtentCacheSize;  // the members' clones agree through it; one server needs none
  return forwardToInitialMember(
      context, OSCLT_TMD_API_CLONE_EXTENT, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to clone extent.",
      pClientCredentials, TEAMDATA_CALL {
        uint8_t partial = 0, past = 0, notOpen = 0;
        const ErrorNum status = osCltTrnData_ObjectCloneExtent(transport, credentials, numParentObjectKeyExtentRecords,
                                                               pParentObjectKeyExtents, pChildObjectExtent, &partial,
                                                               &past, &notOpen, pBytesCloned,
                                                               pBadParentObjectKeyExtent);
        *pParentPartialData = partial != 0;
        *pParentPastExtent = past != 0;
        *pParentNotOpen = notOpen != 0;
        return status;
      },
      pParentObjectKeyExtents, pChildObjectExtent, pParentPartialData, pParentPastExtent, pParentNotOpen, pBytesCloned,
      pBadParentObjectKeyExtent);
}

ErrorNum osCltTeamData_ObjectSeekToReadParentExtents(ClientTeamingDataContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     bool useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                     uint32_t* pAgreedDataBufferSize) {
  if (context) context->HaveCachedRegionInfo = false;
  return forwardToInitialMember(
      context, OSCLT_TMD_API_SEEK_TO_READ_PARENT_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO,
      "Failed to seek to read parent extents.", pClientCredentials, TEAMDATA_CALL {
        return osCltTrnData_ObjectSeekToReadParentExtents(transport, credentials, useLowBandwidthMode ? 1 : 0,
                                                          requestedDataBufferSize, pAgreedDataBufferSize);
      },
      pAgreedDataBufferSize);
}

ErrorNum osCltTeamData_ObjectReadParentExtentBytes(ClientTeamingDataContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const ObjectKeyExtent* pParentObjectKeyExtent, bool* pPartialData,
                                                   BufferType* pDataPayload, uint32_t containingBufferSize,
                                                   uint64_t* pRegionTime) {
  return forwardToInitialMember(
      context, OSCLT_TMD_API_READ_PARENT_EXTENT_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to read parent extent.",
      pClientCredentials, TEAMDATA_CALL {
        uint8_t partial = 0;
        const ErrorNum status = osCltTrnData_ObjectReadParentExtentBytes(transport, credentials, pParentObjectKeyExtent,
                                                                         &partial, pDataPayload, containingBufferSize);
        *pPartialData = partial != 0;
        return status;
      },
      pParentObjectKeyExtent, pPartialData, pDataPayload, pRegionTime);
}

ErrorNum osCltTeamData_ObjectOpenParent(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                        const KeyType* pParentObjectKey, ObjectType* pParentObject) {
  return forwardToInitialMember(
      context, OSCLT_TMD_API_OPEN_PARENT, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to open parent.", pClientCredentials,
      TEAMDATA_CALL { return osCltTrnData_ObjectOpenParent(transport, credentials, pParentObjectKey, pParentObject); },
      pParentObjectKey, pParentObject);
}

ErrorNum osCltTeamData_ObjectCloseParent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pParentObjectKey) {
  return forwardToInitialMember(
      context, OSCLT_TMD_API_CLOSE_PARENT, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to close parent.", pClientCredentials,
      TEAMDATA_CALL { return osCltTrnData_ObjectCloseParent(transport, credentials, pParentObjectKey); },
      pParentObjectKey);
}

// The region query with the mutex already held, the cached lookup and the
// member choice, for the reads that route by region.
#pragma once

#include "mod_teaming/ClientTeamingModuleData.h"

// pMembersAsked (may be null) says whether the query reached the members:
// a refusal before that leaves nothing changed on any server.
ErrorNum osCltTeamDataPrv_TeamedObjectGetExtentRegions_Locked(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds,
    bool* pMembersAsked);
// The cached region that holds the offset, the cache refilled with 100 MiB
// from there when it does not; -3112 for a hole. The caller holds the mutex.
ErrorNum osCltTeamPrv_FindCachedRegionInfo(ClientTeamingDataContextType* context,
                                           const CredentialsType* pClientCredentials, const KeyType* pParentObjectKey,
                                           uint64_t teamedObjectOffset, TeamedObjectRegionType* pRegion,
                                           bool* pLastRegionAtEOD, uint64_t* pElapsedMicroseconds);
// The lowest member that holds the region's data.
ErrorNum osCltTeamPrv_ChooseServerWithTheData(LogContextType* log, const TeamedObjectRegionType* pRegion,
                                              uint8_t* pTeamMemberIndex);

// The lookups that end a read once some of it was covered: past the data's
// end, or into a hole.
inline bool isLookupEnd(ErrorNum status) {
  return status == OSCLT_ERR_PAST_EXTENT || status == OSCLT_CLTERR_READ_HOLE;
}

// Extent regions of a data session's object. Only a teamed store has regions
// to merge; a store on one server refuses the query before any member is asked.
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

ErrorNum osCltTeamData_TeamedObjectGetExtentRegions(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_GET_EXTENT_REGIONS, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pTeamedObjectExtent, pParentObjectKey, pPartialData, pPartialResults,
              pActualTeamedObjectExtent, pNumTeamedObjectRegions, pTeamedObjectRegions, pElapsedMicroseconds) ||
      teamedObjectRegionsArraySize == 0)
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  if (!context->TeamingMode) {
    OSCLT_LOG_ERROR(op.log(), "Extent regions are served for teamed stores only.");
    return op.refuse(OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE);
  }
  // Merging the members' region maps is not part of this client yet.
  OSCLT_LOG_ERROR(op.log(), "Teamed extent regions are not supported by this client.");
  return op.refuse(OSCLT_ERR_OPERATION_NOT_SUPPORTED);
}

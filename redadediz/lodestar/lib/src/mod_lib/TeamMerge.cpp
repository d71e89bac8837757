#include "mod_lib/TeamMerge.h"

#include "mod_lib/RelOps.h"

ErrorNum osCltTeamPrv_MergeErrorNumViaPointers(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                               int32_t** statusPointers, int32_t* mergedStatus) {
  if (!context || !statusPointers || !mergedStatus) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : NULL argument.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (bitMaskOfTeamMembers == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "The bitMaskOfTeamMembers is zero.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  bool seeded = false;
  int32_t merged = 0;
  for (uint32_t member = 0; member < OSCLT_MAXIMUM_TEAM_MEMBERS; ++member) {
    if (!(bitMaskOfTeamMembers & (TeamMemberBitMask{1} << member))) continue;
    const int32_t* status = statusPointers[member];
    if (!status) {
      OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeFromErrorNum is NULL for team member %u.", member);
      return OSCLT_CLTERR_NULL_PARAMETER;
    }
    if (!seeded || osCltRelOps_IsGreaterErrorBadness(*status, merged)) merged = *status;
    seeded = true;
  }
  *mergedStatus = merged;
  return OSCLT_ERR_SUCCESS;
}

/*
 * Reduces the statuses of the selected team members to the worst one, as ranked by
 * osCltRelOps_IsGreaterErrorBadness. Both entry points check their arguments, then give the shared
 * merge a lambda that turns a member index into a status address. The return value tells whether
 * the merge itself worked; the members' result goes out through mergedStatus.
 */
#include "mod_lib/TeamMerge.h"

#include "mod_lib/ErrorRanking.h"

namespace {

ErrorNum checkArguments(LogContextType* context, TeamMemberBitMask mask, const void* from, const void* to) {
  if (!context) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The log context is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // With no member selected there would be no status to seed the merge.
  if (mask == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "The bitMaskOfTeamMembers is zero.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (!from) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeFromErrorNum is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!to) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeToErrorNum is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  return OSCLT_ERR_SUCCESS;
}

template <typename StatusAt>
ErrorNum mergeStatuses(LogContextType* context, TeamMemberBitMask mask, StatusAt statusAt, int32_t* mergedStatus) {
  bool seeded = false;
  int32_t merged = 0;
  for (uint32_t member = 0; member < OSCLT_MAXIMUM_TEAM_MEMBERS; ++member) {
    // The 1 takes the mask's type before the shift, since member can exceed the width of a plain
    // int.
    if (!(mask & (TeamMemberBitMask{1} << member))) continue;
    const int32_t* status = statusAt(member);
    // Leaves *mergedStatus untouched, as it is written only after the loop.
    if (!status) {
      OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeFromErrorNum is NULL for team member %u.", member);
      return OSCLT_CLTERR_NULL_PARAMETER;
    }
    // The first selected status is taken unranked, so the initial 0 never competes with real ones.
    if (!seeded || osCltRelOps_IsGreaterErrorBadness(*status, merged)) merged = *status;
    seeded = true;
  }
  *mergedStatus = merged;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltTeamPrv_MergeErrorNumViaPointers(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                               int32_t** statusPointers, int32_t* mergedStatus) {
  ErrorNum status = checkArguments(context, bitMaskOfTeamMembers, statusPointers, mergedStatus);
  if (status != OSCLT_ERR_SUCCESS) return status;
  return mergeStatuses(
      context, bitMaskOfTeamMembers, [&](uint32_t member) { return statusPointers[member]; }, mergedStatus);
}

ErrorNum osCltTeamPrv_MergeErrorNum(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                    const int32_t* statuses, int32_t* mergedStatus) {
  ErrorNum status = checkArguments(context, bitMaskOfTeamMembers, statuses, mergedStatus);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Indexed by member number, not packed: mask 0x5 reads statuses[0] and statuses[2].
  return mergeStatuses(
      context, bitMaskOfTeamMembers, [&](uint32_t member) { return &statuses[member]; }, mergedStatus);
}

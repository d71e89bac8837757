// Merging the statuses of the members of a fan-out into one.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// The status of the lowest selected member, replaced by a later one only when
// that one is strictly worse by error badness. Checks, in order: NULL log
// context -1100, empty mask -1000, NULL source or destination -1100, a NULL
// pointer for a selected member -1100.
ErrorNum osCltTeamPrv_MergeErrorNumViaPointers(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                               int32_t** statusPointers, int32_t* mergedStatus);
// The same over an array of 64 statuses.
ErrorNum osCltTeamPrv_MergeErrorNum(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                    const int32_t* statuses, int32_t* mergedStatus);

// Merging the statuses of the members of a fan-out into one.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// The status of the lowest selected member, replaced by a later one only when
// that one is strictly worse by error badness. -1100 for null arguments or a
// null selected pointer, -1000 for an empty mask.
ErrorNum osCltTeamPrv_MergeErrorNumViaPointers(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                               int32_t** statusPointers, int32_t* mergedStatus);

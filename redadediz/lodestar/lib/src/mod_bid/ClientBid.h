// Choice of team members by bids. The winner choice's counting and random
// steps stand here first: the start of an object data job picks the members
// that keep a new scratch pad with them.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/TeamMembers.h"

// The number of members of mask.
ErrorNum osCltBidPrv_CountNumTeamMembers(LogContextType* context, TeamMemberBitMask mask, uint8_t* pNumTeamMembers);
// One member of mask chosen with the Park-Miller state *pRandom, which
// advances once; -1000 for an empty mask.
ErrorNum osCltBidPrv_ChooseRandomTeamMember(LogContextType* context, uint64_t* pRandom, TeamMemberBitMask mask,
                                            uint8_t* pTeamMemberIndex);

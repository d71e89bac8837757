// The counting and random steps of the winner choice.
#include <bit>

#include "mod_bid/ClientBid.h"

// Counts the members of a bit mask and draws one of them at random, with the caller holding the
// random state between draws.
ErrorNum osCltBidPrv_CountNumTeamMembers(LogContextType* context, TeamMemberBitMask mask, uint8_t* pNumTeamMembers) {
  if (!pNumTeamMembers) {
    OSCLT_LOG_GOTO(context, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pNumTeamMembers = static_cast<uint8_t>(std::popcount(mask));
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltBidPrv_ChooseRandomTeamMember(LogContextType* context, uint64_t* pRandom, TeamMemberBitMask mask,
                                            uint8_t* pTeamMemberIndex) {
  if (!pRandom || !pTeamMemberIndex) {
    OSCLT_LOG_GOTO(context, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pTeamMemberIndex = 0;
  const uint64_t members = static_cast<uint64_t>(std::popcount(mask));
  if (members == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "No team member to choose from.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Park-Miller minimal standard, the product formed in 64 bits.
  *pRandom = *pRandom * 16807u % 2147483647u;
  // Scales the draw to a position among the set bits. With 3 members and state 1, the new state is
  // 16807, its remainder by 64 is 39, and 3 * 39 / 64 gives 1, the second lowest member. The
  // remainder is at most 63, so k stays below the member count.
  uint64_t k = members * (*pRandom % 64) / 64;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & (TeamMemberBitMask{1} << i))) continue;
    if (k-- == 0) {
      *pTeamMemberIndex = static_cast<uint8_t>(i);
      return OSCLT_ERR_SUCCESS;
    }
  }
  return OSCLT_ERR_INTERNAL_ERROR;
}

// The counting, random and ranking steps of the winner choice.
#include <bit>
#include <cstring>

#include "mod_bid/ClientBidSteps.h"

using namespace bidsteps;

// Turns per-member values into an order of the team members, with set bits of a 64-bit mask naming
// who takes part. Values first become ranks in which ties share a number; two such rankings are
// then merged into one order without ties, and masks can be cut out by rank range or by value
// threshold. Ties left after both rankings are settled by random draws that advance the state in
// the bid context, so the order of draws affects later results.
const char* osCltBidPrv_ReasonText(int tableIndex) {
  // The sticky texts follow the four winner texts, so a StickyReason needs 4 added: StickyOver, 2,
  // is found at index 6.
  static const char* const kTexts[] = {"BidWin_Unknown", "BidWin_Exact", "BidWin_Under", "BidWin_Over",
                                       "Sticky_Unknown", "Sticky_Under", "Sticky_Over"};
  return tableIndex >= 0 && tableIndex < 7 ? kTexts[tableIndex] : "";
}

ErrorNum osCltBidPrv_CountNumTeamMembers(LogContextType* context, TeamMemberBitMask mask, uint8_t* pNumTeamMembers) {
  if (!context) return refuse(nullptr, "The log context handle is null.");
  if (!pNumTeamMembers) return refuse(context, "The pNumTeamMembers parameter is null.");
  *pNumTeamMembers = static_cast<uint8_t>(std::popcount(mask));
  return OSCLT_ERR_SUCCESS;
}

// The output is 255 before the mask is checked, so a blank mask or one with several members leaves
// an index no member can have.
ErrorNum osCltBidPrv_GetIndexFromTeamMemberBitMask(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                   uint8_t* pTeamMemberIndex) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pTeamMemberIndex) return refuse(log, "The pTeamMemberIndex parameter is null.");
  *pTeamMemberIndex = 255;
  if (mask == 0) return refuse(log, "The bit mask is blank.");
  if (std::popcount(mask) != 1) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pTeamMemberIndex = static_cast<uint8_t>(std::countr_zero(mask));
  return OSCLT_ERR_SUCCESS;
}

// On failure the index is 0, which is also a valid member, so callers must look at the status. A
// blank mask is refused before the state advances.
ErrorNum osCltBidPrv_ChooseRandomTeamMember(LogContextType* context, uint64_t* pRandom, TeamMemberBitMask mask,
                                            uint8_t* pTeamMemberIndex) {
  if (!context) return refuse(nullptr, "The log context handle is null.");
  if (!pTeamMemberIndex) return refuse(context, "The pRandomTeamMemberIndex parameter is null.");
  *pTeamMemberIndex = 0;
  if (!pRandom) return refuse(context, "The pRandomTeamMemberIndex parameter is null.");
  if (mask == 0) return refuse(context, "The bit mask is blank.");
  const uint64_t members = static_cast<uint64_t>(std::popcount(mask));
  // Park-Miller minimal standard, the product formed in 64 bits.
  *pRandom = *pRandom * 16807u % 2147483647u;
  // With state 1 the step gives 16807, whose remainder by 64 is 39; for members 1, 4, 5 and 7 this
  // makes 4 * 39 / 64 = 2, which picks member 5.
  uint64_t k = members * (*pRandom % 64) / 64;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & bit(i))) continue;
    if (k-- == 0) {
      *pTeamMemberIndex = static_cast<uint8_t>(i);
      return OSCLT_ERR_SUCCESS;
    }
  }
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Equal values share a rank and leave a gap behind them: 9, 7, 7, 3 become 0, 1, 1, 3. Entries
// outside the mask are 0 as well, the same as the best rank, so the result has to be read together
// with the mask.
ErrorNum osCltBidPrv_CalculateTeamMemberValueRankings(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                      const int64_t* pValueArray,
                                                      uint8_t* pTeamMembersRankedByValueArray) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pValueArray) return refuse(log, "The pValueArray parameter is null.");
  if (!pTeamMembersRankedByValueArray) return refuse(log, "The pTeamMembersRankedByValueArray parameter is null.");
  if (mask == 0) return refuse(log, "The bit mask is null.");
  std::memset(pTeamMembersRankedByValueArray, 0, OSCLT_MAXIMUM_TEAM_MEMBERS);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & bit(i))) continue;
    uint8_t above = 0;
    for (uint32_t j = 0; j < OSCLT_MAXIMUM_TEAM_MEMBERS; ++j) {
      // The strict comparison keeps a member from counting itself or its equals; at most 63 others
      // can be larger, which fits the byte.
      if ((mask & bit(j)) && pValueArray[j] > pValueArray[i]) ++above;
    }
    pTeamMembersRankedByValueArray[i] = above;
  }
  return OSCLT_ERR_SUCCESS;
}

// Both limits are inclusive, so equal limits select a single rank. A range that no member falls in
// gives an empty mask and still succeeds.
ErrorNum osCltBidPrv_CalculateTeamMemberRankValueRangeBitMask(ClientBidContextType* pBidContext,
                                                              TeamMemberBitMask mask,
                                                              const uint8_t* pTeamMemberRankingArray,
                                                              uint8_t lowestRanking, uint8_t highestRanking,
                                                              TeamMemberBitMask* pTeamMemberRankValueBitMask) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pTeamMemberRankingArray) return refuse(log, "The pTeamMemberRankingArray parameter is null.");
  if (!pTeamMemberRankValueBitMask) return refuse(log, "The pTeamMemberRankValueBitMask parameter is null.");
  *pTeamMemberRankValueBitMask = 0;
  if (mask == 0) return refuse(log, "The bit mask is null.");
  if (lowestRanking > highestRanking) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "lowestRanking %u > highestRanking %u", lowestRanking,
                   highestRanking);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if ((mask & bit(i)) && pTeamMemberRankingArray[i] >= lowestRanking && pTeamMemberRankingArray[i] <= highestRanking)
      *pTeamMemberRankValueBitMask |= bit(i);
  }
  return OSCLT_ERR_SUCCESS;
}

// Takes rankings with ties and gaps, as the value ranking produces them. Primary 0, 1, 1, 3 with
// secondary 0, 2, 1, 3 gives 0, 2, 1, 3: the two members tied at primary rank 1 are ordered by
// their secondary ranks.
ErrorNum osCltBidPrv_CalculateTeamMembersCombinedUniqueRankings(ClientBidContextType* pBidContext,
                                                                TeamMemberBitMask mask,
                                                                const uint8_t* pTeamMembersPrimaryRankArray,
                                                                const uint8_t* pTeamMembersSecondaryRankArray,
                                                                uint8_t* pTeamMembersCombinedUniqueRankArray) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pTeamMembersPrimaryRankArray) return refuse(log, "The pTeamMembersPrimaryRankArray parameter is null.");
  if (!pTeamMembersSecondaryRankArray) return refuse(log, "The pTeamMembersSecondaryRankArray parameter is null.");
  if (!pTeamMembersCombinedUniqueRankArray)
    return refuse(log, "The pTeamMembersCombinedUniqueRankArray parameter is null.");
  if (mask == 0) return refuse(log, "The bit mask is null.");
  std::memset(pTeamMembersCombinedUniqueRankArray, 0, OSCLT_MAXIMUM_TEAM_MEMBERS);
  const uint32_t n = static_cast<uint32_t>(std::popcount(mask));
  // The next free place; it grows by one for each member placed, which makes the results distinct
  // and free of gaps.
  uint32_t next = 0;
  const auto withRank = [&](TeamMemberBitMask among, const uint8_t* ranks, uint32_t rank) {
    TeamMemberBitMask found = 0;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if ((among & bit(i)) && ranks[i] == rank) found |= bit(i);
    }
    return found;
  };
  for (uint32_t r = 0; r < n; ++r) {
    const TeamMemberBitMask a = withRank(mask, pTeamMembersPrimaryRankArray, r);
    // Ranks skipped after a tie have no members and use up no place.
    if (a == 0) continue;
    if (std::popcount(a) == 1) {
      pTeamMembersCombinedUniqueRankArray[std::countr_zero(a)] = static_cast<uint8_t>(next++);
      continue;
    }
    // Only members tied in the primary rank get here, and only they are compared by secondary
    // rank. Going upwards from 0 puts the better secondary rank first.
    for (uint32_t s = 0; s < n; ++s) {
      TeamMemberBitMask b = withRank(a, pTeamMembersSecondaryRankArray, s);
      // Alone in its secondary rank: its place is fixed, the random state stays.
      if (std::popcount(b) == 1) {
        pTeamMembersCombinedUniqueRankArray[std::countr_zero(b)] = static_cast<uint8_t>(next++);
        continue;
      }
      // Members equal in both ranks come in random order.
      while (b != 0) {
        uint8_t chosen = 0;
        // Each pass draws once, also for the last member left, so a tie of three advances the
        // random state three times.
        const ErrorNum status = osCltBidPrv_ChooseRandomTeamMember(log, &pBidContext->Random, b, &chosen);
        if (status != OSCLT_ERR_SUCCESS) return status;
        pTeamMembersCombinedUniqueRankArray[chosen] = static_cast<uint8_t>(next++);
        // Taking the chosen member out prevents a second place for it and lets the loop end.
        b &= ~bit(chosen);
      }
    }
  }
  // An input rank of n or more is never visited by the loops, so its member would be left without
  // a place; the count reveals this.
  if (next != n) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "combinedRankingValue %u != numTeamMembers %u", next, n);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

// A value equal to the threshold does not count as exceeding it. Unlike the ranking steps, this
// one accepts a blank mask and returns an empty result.
ErrorNum osCltBidPrv_CalculateTeamMemberValueExceededBitMask(ClientBidContextType* pBidContext,
                                                             TeamMemberBitMask mask, const int64_t* pValueArray,
                                                             int64_t valueThreshold,
                                                             TeamMemberBitMask* pTeamMemberValueExceededBitMask) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pValueArray) return refuse(log, "The pValueArray parameter is null.");
  if (!pTeamMemberValueExceededBitMask) return refuse(log, "The pTeamMemberValueExceededBitMask parameter is null.");
  *pTeamMemberValueExceededBitMask = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if ((mask & bit(i)) && pValueArray[i] > valueThreshold) *pTeamMemberValueExceededBitMask |= bit(i);
  }
  return OSCLT_ERR_SUCCESS;
}

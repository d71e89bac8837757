// The winner choice of a bid: the members whose matched key chunks pass the
// winner threshold, completed from (or cut down by) the space each member
// has, and the sticky set of members with the best space that completes it.
#include <algorithm>
#include <bit>
#include <cstring>

#include "mod_bid/ClientBidSteps.h"

using namespace bidsteps;

namespace {

using Values = int64_t[OSCLT_MAXIMUM_TEAM_MEMBERS];
using Ranks = uint8_t[OSCLT_MAXIMUM_TEAM_MEMBERS];

// The u8 rank bound of the last of SegmentDuplication + 1 members; a
// duplication beyond any team fails the count check that follows.
uint8_t lastRank(uint64_t duplication) { return static_cast<uint8_t>(std::min<uint64_t>(duplication, 255)); }

// The members of `among` ranked by the primary values, then the secondary,
// remaining ties at random: those ranked 0 to `last`.
ErrorNum bestByValue(ClientBidContextType* b, TeamMemberBitMask among, const int64_t* primary, const int64_t* secondary,
                     uint8_t last, TeamMemberBitMask* chosen) {
  Ranks primaryRanks{}, secondaryRanks{}, combined{};
  ErrorNum status = osCltBidPrv_CalculateTeamMemberValueRankings(b, among, primary, primaryRanks);
  // Callers that rank on space alone pass the same array twice. The second ranking is then skipped
  // and the primary ranks stand in for the secondary, so members equal on space go straight to the
  // random tie break.
  if (status == OSCLT_ERR_SUCCESS && secondary != primary)
    status = osCltBidPrv_CalculateTeamMemberValueRankings(b, among, secondary, secondaryRanks);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = osCltBidPrv_CalculateTeamMembersCombinedUniqueRankings(
      b, among, primaryRanks, secondary != primary ? secondaryRanks : primaryRanks, combined);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The combined ranks are unique, so the range 0 to `last` holds `last` + 1 members: 0 to 2 takes
  // three. If `among` has fewer members than that, fewer come back and the caller's checkCount has
  // to catch it.
  return osCltBidPrv_CalculateTeamMemberRankValueRangeBitMask(b, among, combined, 0, last, chosen);
}

// A segment goes to one member plus SegmentDuplication copies. Mask 0x15 has three bits set and
// passes for a duplication of 2. A duplication of 300 was cut to rank 255 by lastRank, but here it
// is compared uncut and fails.
ErrorNum checkCount(LogContextType* log, TeamMemberBitMask chosen, uint64_t duplication) {
  const unsigned count = static_cast<unsigned>(std::popcount(chosen));
  if (count == duplication + 1) return OSCLT_ERR_SUCCESS;
  OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "numTeamMembers %u != SegmentDuplication+1 %lu", count,
                 duplication + 1);
  return OSCLT_ERR_INTERNAL_ERROR;
}

void logPairs(LogContextType* log, const char* what, TeamMemberBitMask mask, const int64_t* values) {
  // The level is tested once, so with TRACE off no pass over the members is made.
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_TRACE)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__, "%s", what);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (mask & bit(i)) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__, "TeamMemberIndex %3u %ld", i, values[i]);
    }
  }
}

}  // namespace

// The score is the member's match count plus ReroutingThreshold for a member of the last winner
// set. With a threshold of 10, a last winner with 95 matches scores 105 and stays ahead of a
// newcomer with 100; the newcomer needs 106 to lead. The bonus also counts when the caller
// compares the scores with BidWinnerThreshold.
ErrorNum osCltBidPrv_CalculateAdjustedBidScores(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                const uint32_t* pBidKeyMatchCountArray,
                                                int64_t* pTeamMemberAdjustedBidScoreArray) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pBidKeyMatchCountArray) return refuse(log, "The pBidKeyMatchCountArray parameter is null.");
  if (!pTeamMemberAdjustedBidScoreArray) return refuse(log, "The pTeamMemberAdjustedBidScoreArray parameter is null.");
  // Members outside the mask keep a score of 0, so the caller may read any slot.
  std::memset(pTeamMemberAdjustedBidScoreArray, 0, sizeof(int64_t) * OSCLT_MAXIMUM_TEAM_MEMBERS);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & bit(i))) continue;
    // The count is widened to 64 bits before the bonus is added, so the sum does not wrap at 32
    // bits.
    uint64_t score = pBidKeyMatchCountArray[i];
    // The last winners keep the section unless another member matches clearly more.
    if (pBidContext->LastBidWinnerTeamMemberBitMask & bit(i)) score += pBidContext->BidProperties.ReroutingThreshold;
    pTeamMemberAdjustedBidScoreArray[i] = static_cast<int64_t>(score);
  }
  return OSCLT_ERR_SUCCESS;
}

// Both space measures are arranged so that a larger value means a better member: free space stays
// positive, size on disk is negated. The low bits are cleared so that members with nearly the same
// space tie, and the tie is settled later by the ranking instead of by a few bytes.
ErrorNum osCltBidPrv_CalculateAdjustedSpaceMeasures(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                    const BidSpaceStatisticsType* pBidSpaceStatisticsArray,
                                                    int64_t* pPrecisionAdjustedSpaceMeasureArray) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pBidSpaceStatisticsArray) return refuse(log, "The pBidSpaceStatisticsArray parameter is null.");
  if (!pPrecisionAdjustedSpaceMeasureArray)
    return refuse(log, "The pPrecisionAdjustedSpaceMeasureArray parameter is null.");
  std::memset(pPrecisionAdjustedSpaceMeasureArray, 0, sizeof(int64_t) * OSCLT_MAXIMUM_TEAM_MEMBERS);
  const BidPropertiesType& p = pBidContext->BidProperties;
  uint64_t precisionMask = ~uint64_t{0};
  if (p.SpaceSpreadThreshold != 0) {
    // The step is the next power of two above the threshold. A threshold of 1000 has a bit width
    // of 10, so the low 10 bits go and values move in steps of 1024; a threshold of 1024 has width
    // 11 and gives steps of 2048. Zero keeps full precision.
    const unsigned bits = static_cast<unsigned>(std::bit_width(p.SpaceSpreadThreshold));
    // Shifting a 64-bit value by 64 is undefined, and a threshold of 2^63 or more would ask for
    // it.
    if (bits >= 64) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpected SpaceSpreadThreshold Value : %lu.",
                     p.SpaceSpreadThreshold);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    precisionMask <<= bits;
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__, "precisionAdjustment: %016lx",
                 static_cast<uint64_t>(bits));
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__, "precisionAdjustmentBitMask: %016lx",
               precisionMask);
  // Only 0 and 1 get past this test, so the else branch in the loop stands for measure 1.
  if (p.SpaceMeasure > 1) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_TEAMING_POLICY, "Invalid Space Measure %lu.", p.SpaceMeasure);
    return OSCLT_ERR_INVALID_TEAMING_POLICY;
  }
  const uint64_t mature = p.MatureDedupeRatioSpaceAdjustment;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & bit(i))) continue;
    const BidSpaceStatisticsType& s = pBidSpaceStatisticsArray[i];
    if (p.SpaceMeasure == 0) {
      // Free space, less 2 % of the data on disk for every whole dedupe ratio
      // point below the mature ratio.
      const uint64_t free = s.ServerDiskSpaceFree, onDisk = s.ServerSizeOnDisk;
      uint64_t correction = 0;
      // A member with no data on disk has no ratio, so it gets no correction and the division by
      // zero is avoided.
      if (onDisk != 0) {
        const uint64_t ratio = s.ServerUserDataStored / onDisk;
        // The ratio is a whole number, so 2.9 counts as 2. With 1000 on disk, ratio 3 and mature
        // 10 the correction is 1000 / 2 / 25 * 7 = 140. The comparison also keeps the unsigned
        // subtraction from wrapping.
        if (ratio < mature) correction = onDisk / 2 / 25 * (mature - ratio);
      }
      // A correction above the free space would wrap to a huge value and make the fullest member
      // look best, so it ends at 0. Otherwise 5000 free less 140 is 4860, which steps of 1024
      // round down to 4096.
      const uint64_t measure = correction > free ? 0 : (free - correction) & precisionMask;
      pPrecisionAdjustedSpaceMeasureArray[i] = static_cast<int64_t>(measure);
    } else {
      uint64_t onDisk = s.ObjectStoreSizeOnDisk;
      // With nothing on disk the ratio is 0, but the surcharge is a share of the same zero size,
      // so the measure remains 0.
      const uint64_t ratio = onDisk != 0 ? s.ObjectStoreUserDataStored / onDisk : 0;
      if (ratio < mature) onDisk += onDisk / 2 / 25 * (mature - ratio);
      // The rounding works on the positive size and the sign comes after: 1140 becomes 1024, then
      // -1024. A member at -1024 ranks above one at -2048 because it holds less.
      pPrecisionAdjustedSpaceMeasureArray[i] = -static_cast<int64_t>(onDisk & precisionMask);
    }
  }
  logPairs(log, "Precision adjusted space measures:", mask, pPrecisionAdjustedSpaceMeasureArray);
  return OSCLT_ERR_SUCCESS;
}

// Returns the remembered sticky set until StickyLengthCounter reaches StickyLength, then picks the
// SegmentDuplication + 1 members with the best space. The counter is read and reset here but not
// advanced, so the caller's side has to count.
ErrorNum osCltBid_DetermineStickyTeamMemberBitMask(ClientBidContextType* pBidContext,
                                                   TeamMemberBitMask teamMemberBitMask,
                                                   const BidSpaceStatisticsType* pBidSpaceStatisticsArray,
                                                   TeamMemberBitMask* pStickyTeamMemberBitMask) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  ClientBidContextType& b = *pBidContext;
  LogContextType* log = &b.LogContext;
  if (!pBidSpaceStatisticsArray) return refuse(log, "The pBidSpaceStatisticsArray parameter is null.");
  if (!pStickyTeamMemberBitMask) return refuse(log, "The pStickyTeamMemberBitMask parameter is null.");
  // The winner choice passes in a mask already cut by the routing restriction, so an empty one
  // means that the restriction left nobody.
  if (teamMemberBitMask == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_RESTRICTION_REMOVES_ALL_TEAM_MEMBERS, "The bit mask is null.");
    return OSCLT_CLTERR_RESTRICTION_REMOVES_ALL_TEAM_MEMBERS;
  }
  const uint64_t duplication = b.RoutingProperties.SegmentDuplication;
  TeamMemberBitMask sticky = b.LastStickyTeamMemberBitMask;
  int reason = StickyUnder;
  if (b.LastStickyTeamMemberBitMask == 0 || b.StickyLengthCounter >= b.BidProperties.StickyLength) {
    b.StickyLengthCounter = 0;
    reason = StickyOver;
    Values space{};
    ErrorNum status = osCltBidPrv_CalculateAdjustedSpaceMeasures(&b, teamMemberBitMask, pBidSpaceStatisticsArray, space);
    if (status == OSCLT_ERR_SUCCESS)
      status = bestByValue(&b, teamMemberBitMask, space, space, lastRank(duplication), &sticky);
    if (status == OSCLT_ERR_SUCCESS) status = checkCount(log, sticky, duplication);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  // A kept set logs as SAME, and so does a new choice that lands on the same members.
  const bool change = reason == StickyOver && sticky != b.LastStickyTeamMemberBitMask;
  // One text table serves both choices: the bid reasons index it directly, the sticky reasons
  // start at 4.
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
               change ? ">------------ STICKY CHANGE --- StickyTeamMemberBitMask %016lx, LastStickyTeamMemberBitMask "
                        "%016lx, ObjectOffset %14lu, Reason %-2d, ReasonString %s"
                      : ">------------ STICKY SAME   --- StickyTeamMemberBitMask %016lx, LastStickyTeamMemberBitMask "
                        "%016lx, ObjectOffset %14lu, Reason %-2d, ReasonString %s",
               sticky, b.LastStickyTeamMemberBitMask, b.TeamedObjectOffset, reason,
               osCltBidPrv_ReasonText(4 + reason));
  // The old set is replaced only after the log line has printed it. An error return above leaves
  // it and the caller's mask as they were.
  b.LastStickyTeamMemberBitMask = sticky;
  *pStickyTeamMemberBitMask = sticky;
  return OSCLT_ERR_SUCCESS;
}

// Members whose adjusted score passes the threshold are the candidates, and their number decides
// the rest. For a duplication of 2, three candidates win as they are, one is completed by two
// sticky members, and five are cut down to the best three. The result is remembered in the
// context, where it earns the bonus in the next call's scores.
ErrorNum osCltBid_DetermineBidWinnerTeamMemberBitMask(ClientBidContextType* pBidContext,
                                                      TeamMemberBitMask teamMemberBitMask,
                                                      const uint32_t* pBidKeyMatchCountArray,
                                                      const BidSpaceStatisticsType* pBidSpaceStatisticsArray,
                                                      TeamMemberBitMask* pBidWinnerTeamMemberBitMask) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  ClientBidContextType& b = *pBidContext;
  LogContextType* log = &b.LogContext;
  if (!pBidKeyMatchCountArray) return refuse(log, "The pBidKeyMatchCountArray parameter is null.");
  if (!pBidSpaceStatisticsArray) return refuse(log, "The pBidSpaceStatisticsArray parameter is null.");
  if (!pBidWinnerTeamMemberBitMask) return refuse(log, "The pBidWinnerTeamMemberBitMask parameter is null.");
  TeamMemberBitMask members = teamMemberBitMask;
  // A restriction of 0 means no restriction. Otherwise members 0x0F restricted to 0x05 leave 0x05.
  if (b.RoutingProperties.RestrictToTeamMemberBitMask != 0) {
    members &= b.RoutingProperties.RestrictToTeamMemberBitMask;
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__, "Restricted teamMemberBitMask: %016lx",
                 members);
  }
  TeamMemberBitMask sticky = 0;
  // Runs whichever way the winners are found, so the sticky set is renewed on time even while
  // exact matches decide. It also refuses an empty member mask before any scoring.
  ErrorNum status = osCltBid_DetermineStickyTeamMemberBitMask(&b, members, pBidSpaceStatisticsArray, &sticky);
  if (status != OSCLT_ERR_SUCCESS) return status;
  Values scores{};
  status = osCltBidPrv_CalculateAdjustedBidScores(&b, members, pBidKeyMatchCountArray, scores);
  if (status != OSCLT_ERR_SUCCESS) return status;
  logPairs(log, "Adjusted bid scores:", members, scores);
  TeamMemberBitMask exceeded = 0;
  // The adjusted scores are compared, not the raw counts. With a threshold of 100 and a rerouting
  // bonus of 10, a last winner with 95 matches is judged at 105, another member with 95 at 95.
  status = osCltBidPrv_CalculateTeamMemberValueExceededBitMask(
      &b, members, scores, static_cast<int64_t>(b.BidProperties.BidWinnerThreshold), &exceeded);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const uint64_t duplication = b.RoutingProperties.SegmentDuplication;
  const uint64_t passed = static_cast<uint64_t>(std::popcount(exceeded));
  TeamMemberBitMask winners = 0;
  int reason = BidWinUnknown;
  if (passed == duplication + 1) {
    reason = BidWinExact;
    winners = exceeded;
  } else if (passed < duplication + 1) {
    // The sticky members with the best space complete the winners.
    reason = BidWinUnder;
    // Members that already won are taken out, so the completion adds only new bits. A sticky set
    // of SegmentDuplication + 1 members still has enough left after that.
    const TeamMemberBitMask others = sticky & ~exceeded;
    TeamMemberBitMask completion = 0;
    if (others != 0) {
      Values space{};
      status = osCltBidPrv_CalculateAdjustedSpaceMeasures(&b, others, pBidSpaceStatisticsArray, space);
      // Missing are SegmentDuplication + 1 - passed members, that is ranks 0 to SegmentDuplication
      // - passed. With a duplication of 2 and one passed, ranks 0 and 1 add two. This branch has
      // passed <= SegmentDuplication, so the subtraction cannot wrap.
      if (status == OSCLT_ERR_SUCCESS)
        status = bestByValue(&b, others, space, space, lastRank(duplication - passed), &completion);
      if (status != OSCLT_ERR_SUCCESS) return status;
    }
    winners = exceeded | completion;
  } else {
    // The highest scores, ties broken by space, then at random.
    reason = BidWinOver;
    Values space{};
    status = osCltBidPrv_CalculateAdjustedSpaceMeasures(&b, exceeded, pBidSpaceStatisticsArray, space);
    // Scores of 120, 110 and 110 with a duplication of 1 give the 120 and whichever 110 has the
    // better space.
    if (status == OSCLT_ERR_SUCCESS) status = bestByValue(&b, exceeded, scores, space, lastRank(duplication), &winners);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  if (winners == 0) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Checks the result of the three branches alike, since a completion may have found too few
  // members. On failure the last winners stay remembered and keep their bonus.
  status = checkCount(log, winners, duplication);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const bool change = winners != b.LastBidWinnerTeamMemberBitMask;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, __func__, __LINE__,
               change ? ">------------ BIDWINNER CHANGE --- BidWinnerTeamMemberBitMask %016lx, "
                        "LastBidWinnerTeamMemberBitMask %016lx, ObjectOffset %14lu, Reason %-2d, ReasonString %s"
                      : ">------------ BIDWINNER SAME   --- BidWinnerTeamMemberBitMask %016lx, "
                        "LastBidWinnerTeamMemberBitMask %016lx, ObjectOffset %14lu, Reason %-2d, ReasonString %s",
               winners, b.LastBidWinnerTeamMemberBitMask, b.TeamedObjectOffset, reason, osCltBidPrv_ReasonText(reason));
  b.LastBidWinnerTeamMemberBitMask = winners;
  *pBidWinnerTeamMemberBitMask = winners;
  return OSCLT_ERR_SUCCESS;
}

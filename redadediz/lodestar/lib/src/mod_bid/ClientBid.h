// Choice of team members by bids: for one stream of section writes, which
// members store each section. Its counting and random steps also serve the
// start of an object data job, which picks the members that keep a new
// scratch pad.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/TeamMembers.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/TeamingRecords.h"

// The state of one bid session of a data session writing sections; the bid
// session allocates and frees it, the data context keeps its pointer.
struct ClientBidContextType {
  LogContextType* pParentLogContext;
  LogContextType LogContext;                // module 5, "B"
  BidPropertiesType BidProperties;          // the winner and rerouting thresholds scaled
  RoutingPropertiesType RoutingProperties;  // SegmentDuplication from the data session
  uint64_t BiddingSegmentSizeThreshold;     // smaller sections never cause a periodic bid
  TeamMemberBitMask LastBidWinnerTeamMemberBitMask;
  TeamMemberBitMask LastStickyTeamMemberBitMask;
  uint16_t NumSegmentsSinceLastBid;  // wraps
  uint64_t StickyLengthCounter;      // bytes since the sticky set was chosen
  uint64_t Random;                   // random-number state
  uint64_t TeamedObjectOffset;       // of the section last asked about
};

// Kept by a data session's pipeline and passed to every section match.
struct PreviousOperationDetailsType {
  bool doNotBidSmallWriteAfterClone;  // set after a clone, cleared by the next match
  uint64_t childOffset;               // where that clone ended in the object
};

// Why the winners or the sticky set are what they are; the decision lines
// print the number and its text.
enum BidWinnerReason : int { BidWinUnknown = 0, BidWinExact = 1, BidWinUnder = 2, BidWinOver = 3 };
enum StickyReason : int { StickyUnknown = 0, StickyUnder = 1, StickyOver = 2 };
const char* osCltBidPrv_ReasonText(int tableIndex);

// ---- The bid session.

// A new session in *ppBidContext (null on every failure). The winner and
// rerouting thresholds are scaled from percent to key chunks of one section.
ErrorNum osCltBid_StartBidSession(LogContextType* pLogContext, const BidPropertiesType* pBidProperties,
                                  const RoutingPropertiesType* pRoutingProperties, uint64_t dataSegmentDuplication,
                                  uint64_t segmentSize, uint64_t averageChunkSize,
                                  const KeyHashPolicyType* pKeyHashPolicy, ClientBidContextType** ppBidContext);
ErrorNum osCltBid_EndBidSession(ClientBidContextType** ppBidContext);
ErrorNum osCltBid_ResetBidSession(ClientBidContextType* pBidContext);
ErrorNum osCltBid_IsBidNeeded(ClientBidContextType* pBidContext, uint64_t segmentOffset, uint64_t segmentSize,
                              PreviousOperationDetailsType* pPreviousOperationDetails, bool* pIsBidNeeded,
                              bool* pDoNotBidSmallWriteAfterClone);
ErrorNum osCltBid_GetLastBidWinnerTeamMemberBitMask(ClientBidContextType* pBidContext,
                                                    TeamMemberBitMask* pLastBidWinnerTeamMemberBitMask);
ErrorNum osCltBid_DetermineBidWinnerTeamMemberBitMask(ClientBidContextType* pBidContext,
                                                      TeamMemberBitMask teamMemberBitMask,
                                                      const uint32_t* pBidKeyMatchCountArray,
                                                      const BidSpaceStatisticsType* pBidSpaceStatisticsArray,
                                                      TeamMemberBitMask* pBidWinnerTeamMemberBitMask);
ErrorNum osCltBid_DetermineStickyTeamMemberBitMask(ClientBidContextType* pBidContext,
                                                   TeamMemberBitMask teamMemberBitMask,
                                                   const BidSpaceStatisticsType* pBidSpaceStatisticsArray,
                                                   TeamMemberBitMask* pStickyTeamMemberBitMask);

// ---- Steps of the winner choice; per-member arrays have 64 entries, only
// the members of the mask are read, every other output entry is 0.

// The number of members of mask.
ErrorNum osCltBidPrv_CountNumTeamMembers(LogContextType* context, TeamMemberBitMask mask, uint8_t* pNumTeamMembers);
// The index of the single member of mask.
ErrorNum osCltBidPrv_GetIndexFromTeamMemberBitMask(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                   uint8_t* pTeamMemberIndex);
// One member of mask chosen with the Park-Miller state *pRandom, which
// advances once.
ErrorNum osCltBidPrv_ChooseRandomTeamMember(LogContextType* context, uint64_t* pRandom, TeamMemberBitMask mask,
                                            uint8_t* pTeamMemberIndex);
// Rank of each member: how many members have a larger value.
ErrorNum osCltBidPrv_CalculateTeamMemberValueRankings(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                      const int64_t* pValueArray,
                                                      uint8_t* pTeamMembersRankedByValueArray);
ErrorNum osCltBidPrv_CalculateTeamMemberRankValueRangeBitMask(ClientBidContextType* pBidContext,
                                                              TeamMemberBitMask mask,
                                                              const uint8_t* pTeamMemberRankingArray,
                                                              uint8_t lowestRanking, uint8_t highestRanking,
                                                              TeamMemberBitMask* pTeamMemberRankValueBitMask);
// Distinct ranks 0 to n-1: by primary rank, then secondary, then at random.
ErrorNum osCltBidPrv_CalculateTeamMembersCombinedUniqueRankings(ClientBidContextType* pBidContext,
                                                                TeamMemberBitMask mask,
                                                                const uint8_t* pTeamMembersPrimaryRankArray,
                                                                const uint8_t* pTeamMembersSecondaryRankArray,
                                                                uint8_t* pTeamMembersCombinedUniqueRankArray);
ErrorNum osCltBidPrv_CalculateTeamMemberValueExceededBitMask(ClientBidContextType* pBidContext,
                                                             TeamMemberBitMask mask, const int64_t* pValueArray,
                                                             int64_t valueThreshold,
                                                             TeamMemberBitMask* pTeamMemberValueExceededBitMask);
// Matched key chunks, the last winners raised by the rerouting threshold.
ErrorNum osCltBidPrv_CalculateAdjustedBidScores(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                const uint32_t* pBidKeyMatchCountArray,
                                                int64_t* pTeamMemberAdjustedBidScoreArray);
// Space per member, larger is better, rounded to the spread threshold.
ErrorNum osCltBidPrv_CalculateAdjustedSpaceMeasures(ClientBidContextType* pBidContext, TeamMemberBitMask mask,
                                                    const BidSpaceStatisticsType* pBidSpaceStatisticsArray,
                                                    int64_t* pPrecisionAdjustedSpaceMeasureArray);

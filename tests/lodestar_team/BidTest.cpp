// Bid sessions in process, without servers: the ranking and random steps,
// the per-section question whether to bid, and the choice of winners and of
// the sticky set with their decision lines.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "mod_bid/ClientBid.h"
#include "support/lodestar/TestSupport.h"
#include "support/temp_dir.h"

namespace {

class BidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_TRACE;
    logFile_ = (tmp_.path() / "bid.log").string();
    ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log_, OSCLT_LOG_MODULE_BID, "T", 1, "bid-test", logFile_.c_str(),
                                             &levels, 64 << 20, 0));
    // Thresholds in percent of a section's key chunks: 1 MiB sections of
    // 4 KiB chunks, every chunk a key chunk, make 256 key chunks a section.
    bid_.BidFrequency = 3;
    bid_.BidWinnerThreshold = 10;  // 25 key chunks
    bid_.ReroutingThreshold = 5;   // 12 key chunks
    bid_.StickyLength = 4u << 20;
    policy_.SparseIndexSparseness = 1;
  }
  void TearDown() override {
    if (context_) osCltBid_EndBidSession(&context_);
    osCltTbl_CleanTubeLogContext(&log_);
  }
  ErrorNum start(uint64_t duplication = 0, uint64_t averageChunk = 4096) {
    if (context_) osCltBid_EndBidSession(&context_);
    return osCltBid_StartBidSession(&log_, &bid_, &routing_, duplication, 1u << 20, averageChunk, &policy_, &context_);
  }
  std::string log() const { return readFile(logFile_); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Every member with the same figures unless set otherwise.
  void freeSpace(uint32_t member, uint64_t bytes) { space_[member].ServerDiskSpaceFree = bytes; }
  TeamMemberBitMask winners(TeamMemberBitMask asked, ErrorNum expected = 0) {
    TeamMemberBitMask out = 0;
    EXPECT_EQ(expected, osCltBid_DetermineBidWinnerTeamMemberBitMask(context_, asked, matches_, space_, &out));
    return out;
  }

  vault_test::TempDir tmp_{"lodestar-bid"};
  std::string logFile_;
  LogContextType log_{};
  BidPropertiesType bid_{};
  RoutingPropertiesType routing_{};
  KeyHashPolicyType policy_{};
  ClientBidContextType* context_ = nullptr;
  uint32_t matches_[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  BidSpaceStatisticsType space_[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
};

TEST_F(BidTest, ValueRankingsShareRanksAndSkipPastTies) {
  ASSERT_EQ(0, start());
  int64_t values[OSCLT_MAXIMUM_TEAM_MEMBERS] = {9, 7, 7, 5};
  uint8_t ranks[OSCLT_MAXIMUM_TEAM_MEMBERS];
  std::fill(std::begin(ranks), std::end(ranks), 0xAA);
  ASSERT_EQ(0, osCltBidPrv_CalculateTeamMemberValueRankings(context_, 0xF, values, ranks));
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 1, 3, 0}), std::vector<uint8_t>(ranks, ranks + 5));
  // Equal in both ranks: the two tied members take 1 and 2 in some order.
  uint8_t combined[OSCLT_MAXIMUM_TEAM_MEMBERS];
  ASSERT_EQ(0, osCltBidPrv_CalculateTeamMembersCombinedUniqueRankings(context_, 0xF, ranks, ranks, combined));
  EXPECT_EQ(0, combined[0]);
  EXPECT_EQ(3, combined[3]);
  EXPECT_EQ(3, combined[1] + combined[2]);
  TeamMemberBitMask range = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltBidPrv_CalculateTeamMemberRankValueRangeBitMask(context_, 0xF, combined, 2, 1, &range));
  EXPECT_TRUE(logHas("lowestRanking 2 > highestRanking 1"));
}

TEST_F(BidTest, RandomChoiceAdvancesTheStateOnceAndStaysInTheMask) {
  for (uint32_t n = 1; n <= 64; ++n) {
    const TeamMemberBitMask mask = n == 64 ? ~0ull : (1ull << n) - 1;
    uint64_t state = 12345 + n;
    for (int draw = 0; draw < 50; ++draw) {
      const uint64_t expected = state * 16807 % 2147483647;
      uint8_t chosen = 255;
      ASSERT_EQ(0, osCltBidPrv_ChooseRandomTeamMember(&log_, &state, mask, &chosen));
      ASSERT_EQ(expected, state);
      ASSERT_LT(chosen, n);
    }
  }
  // A sparse mask: the k-th member in index order.
  uint64_t state = 1;
  uint8_t chosen = 0;
  ASSERT_EQ(0, osCltBidPrv_ChooseRandomTeamMember(&log_, &state, (1ull << 5) | (1ull << 40), &chosen));
  EXPECT_EQ(16807u, state);
  EXPECT_EQ(16807 % 64 < 32 ? 5 : 40, chosen);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltBidPrv_ChooseRandomTeamMember(&log_, &state, 0, &chosen));
  EXPECT_TRUE(logHas("The bit mask is blank."));
}

TEST_F(BidTest, BidNeededByFrequencySizeAndClone) {
  ASSERT_EQ(0, start());
  // 10 % and 5 % of 256 key chunks, truncated.
  EXPECT_EQ(25u, context_->BidProperties.BidWinnerThreshold);
  EXPECT_EQ(12u, context_->BidProperties.ReroutingThreshold);
  EXPECT_EQ((1u << 20) - 65536, context_->BiddingSegmentSizeThreshold);
  PreviousOperationDetailsType previous{};
  bool bid = false, skip = false;
  const uint64_t full = 1u << 20, small = 4096;
  // No winners yet: the first section is always bid for.
  ASSERT_EQ(0, osCltBid_IsBidNeeded(context_, 0, small, &previous, &bid, &skip));
  EXPECT_TRUE(bid);
  EXPECT_FALSE(skip);
  matches_[0] = 100;
  freeSpace(0, 1 << 30);
  ASSERT_EQ(0x1u, winners(0x1));
  // Sections 2 and 3 since the bid: no bid; the 4th full one exceeds BidFrequency 3.
  const struct {
    uint64_t size;
    bool bid;
  } sections[] = {{full, false}, {full, false}, {small, false}, {full, true}, {full, false}};
  uint64_t offset = small;
  for (const auto& s : sections) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(0, osCltBid_IsBidNeeded(context_, offset, s.size, &previous, &bid, &skip));
    EXPECT_EQ(s.bid, bid);
    offset += s.size;
  }
  EXPECT_EQ(2u, context_->NumSegmentsSinceLastBid);
  // A small write right after a clone, where the clone ended, skips the bid once.
  previous = {true, offset};
  ASSERT_EQ(0, osCltBid_IsBidNeeded(context_, offset, small, &previous, &bid, &skip));
  EXPECT_TRUE(skip);
  EXPECT_FALSE(previous.doNotBidSmallWriteAfterClone);
  previous = {true, offset + 1};
  ASSERT_EQ(0, osCltBid_IsBidNeeded(context_, offset + small, small, &previous, &bid, &skip));
  EXPECT_FALSE(skip) << "elsewhere than the clone's end";
  EXPECT_TRUE(logHas("isBidNeeded: No, doNotBidSmallWriteAfterClone: Yes"));
}

TEST_F(BidTest, WinnersExactUnderAndOver) {
  // Duplication 1: two winners out of four members. Member 3 has the most
  // space, then 2, 1, 0.
  for (uint32_t i = 0; i < 4; ++i) freeSpace(i, uint64_t{i + 1} << 30);
  const struct {
    const char* name;
    std::vector<uint32_t> matches;
    TeamMemberBitMask winners;
    const char* reason;
  } cases[] = {
      {"two pass the threshold", {100, 0, 90, 0}, 0x5, "BidWin_Exact"},
      {"one passes, the best sticky member completes", {0, 100, 0, 0}, 0xA, "BidWin_Under"},
      {"none passes: the sticky set", {0, 0, 0, 0}, 0xC, "BidWin_Under"},
      {"three pass: the two highest scores", {50, 60, 40, 0}, 0x3, "BidWin_Over"},
      {"three pass, two tie: space breaks the tie", {50, 50, 60, 0}, 0x6, "BidWin_Over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, start(1));
    std::copy(c.matches.begin(), c.matches.end(), matches_);
    EXPECT_EQ(c.winners, winners(0xF));
    EXPECT_EQ(c.winners, context_->LastBidWinnerTeamMemberBitMask);
    EXPECT_TRUE(logHas(std::string("ReasonString ") + c.reason));
    char line[96];
    std::snprintf(line, sizeof line, ">------------ BIDWINNER CHANGE --- BidWinnerTeamMemberBitMask %016lx", c.winners);
    EXPECT_TRUE(logHas(line));
  }
  // The last winners keep the section against a member that matches a few more.
  ASSERT_EQ(0, start(0));
  std::fill(std::begin(matches_), std::end(matches_), 0);
  matches_[0] = 30;
  EXPECT_EQ(0x1u, winners(0xF));
  matches_[0] = 30;
  matches_[1] = 40;  // 40 < 30 + 12: member 0 still scores higher
  EXPECT_EQ(0x1u, winners(0xF));
  EXPECT_TRUE(logHas(">------------ BIDWINNER SAME   ---"));
}

// Ties among the members that pass the threshold, from one fixed random
// state: a member alone in its score and space ranks takes its place without
// a draw, members equal in both are drawn for, one draw each. The state after
// the choice is the seed advanced once per draw, sticky set included.
TEST_F(BidTest, TiedScoresDrawOnlyAmongMembersEqualInBothRanks) {
  constexpr uint64_t kSeed = 12345;
  constexpr uint64_t G = uint64_t{1} << 30;
  const auto advanced = [](uint64_t state, int draws) {
    while (draws-- > 0) state = state * 16807 % 2147483647;
    return state;
  };
  const struct {
    const char* name;
    uint64_t duplication;
    std::vector<uint32_t> matches;
    std::vector<uint64_t> space;
    TeamMemberBitMask winners;
    int draws;
  } cases[] = {
      // 0 and 1 tie on score, space orders them: no draw anywhere.
      {"tied scores, distinct space", 1, {50, 50, 60, 0}, {1 * G, 2 * G, 3 * G, 4 * G}, 0x6, 0},
      // Among the tied scores 3 stands alone by space; 1 and 2 tie in both and
      // share the last winner place by draw. Two draws for the sticky set
      // (1 and 2 tie on space there too), two for the tie.
      {"a lone member before a true tie", 2, {60, 50, 50, 50}, {1 * G, 2 * G, 2 * G, 4 * G}, 0xB, 4},
      // Equal in everything: four draws for the sticky set, three for the winners.
      {"all equal", 1, {50, 50, 50, 0}, {G, G, G, G}, 0x3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, start(c.duplication));
    context_->Random = kSeed;
    std::fill(std::begin(matches_), std::end(matches_), 0);
    std::copy(c.matches.begin(), c.matches.end(), matches_);
    for (size_t i = 0; i < c.space.size(); ++i) freeSpace(static_cast<uint32_t>(i), c.space[i]);
    EXPECT_EQ(c.winners, winners(0xF));
    EXPECT_EQ(advanced(kSeed, c.draws), context_->Random);
  }
}

TEST_F(BidTest, StickySetKeptUntilStickyLength) {
  for (uint32_t i = 0; i < 3; ++i) freeSpace(i, uint64_t{i + 1} << 30);
  ASSERT_EQ(0, start(0));
  TeamMemberBitMask sticky = 0;
  ASSERT_EQ(0, osCltBid_DetermineStickyTeamMemberBitMask(context_, 0x7, space_, &sticky));
  EXPECT_EQ(0x4u, sticky);
  EXPECT_TRUE(logHas("ReasonString Sticky_Over"));
  // Member 0 now has the most space, but the set stays for StickyLength bytes.
  freeSpace(0, 8ull << 30);
  PreviousOperationDetailsType previous{};
  bool bid = false, skip = false;
  ASSERT_EQ(0, osCltBid_IsBidNeeded(context_, 0, (4u << 20) - 1, &previous, &bid, &skip));
  ASSERT_EQ(0, osCltBid_DetermineStickyTeamMemberBitMask(context_, 0x7, space_, &sticky));
  EXPECT_EQ(0x4u, sticky);
  EXPECT_TRUE(logHas("STICKY SAME   --- StickyTeamMemberBitMask 0000000000000004, LastStickyTeamMemberBitMask "
                     "0000000000000004, ObjectOffset              0, Reason 1 , ReasonString Sticky_Under"));
  ASSERT_EQ(0, osCltBid_IsBidNeeded(context_, 0, 1, &previous, &bid, &skip));
  ASSERT_EQ(0, osCltBid_DetermineStickyTeamMemberBitMask(context_, 0x7, space_, &sticky));
  EXPECT_EQ(0x1u, sticky);
  EXPECT_TRUE(logHas(">------------ STICKY CHANGE --- StickyTeamMemberBitMask 0000000000000001"));
  EXPECT_EQ(0u, context_->StickyLengthCounter);
}

TEST_F(BidTest, SpaceMeasures) {
  ASSERT_EQ(0, start());
  int64_t measures[OSCLT_MAXIMUM_TEAM_MEMBERS];
  // Free space less 2 % of the data on disk per ratio point below the mature ratio.
  context_->BidProperties.MatureDedupeRatioSpaceAdjustment = 5;
  space_[0] = {0, 100000, 200000, 100000, 0, 0};  // ratio 2: 3 points, 6000 off
  space_[1] = {0, 100000, 900000, 100000, 0, 0};  // ratio 9: none
  space_[2] = {0, 1000, 100000, 100000, 0, 0};    // correction beyond the free space
  ASSERT_EQ(0, osCltBidPrv_CalculateAdjustedSpaceMeasures(context_, 0x7, space_, measures));
  EXPECT_EQ(94000, measures[0]);
  EXPECT_EQ(100000, measures[1]);
  EXPECT_EQ(0, measures[2]);
  // Rounded to the spread: 1000 has 10 significant bits.
  context_->BidProperties.SpaceSpreadThreshold = 1000;
  ASSERT_EQ(0, osCltBidPrv_CalculateAdjustedSpaceMeasures(context_, 0x3, space_, measures));
  EXPECT_EQ(94000 & ~1023, measures[0]);
  // Size on disk: smaller is better.
  context_->BidProperties.SpaceSpreadThreshold = 0;
  context_->BidProperties.SpaceMeasure = 1;
  space_[0].ObjectStoreSizeOnDisk = 5000;
  space_[0].ObjectStoreUserDataStored = 50000;
  ASSERT_EQ(0, osCltBidPrv_CalculateAdjustedSpaceMeasures(context_, 0x1, space_, measures));
  EXPECT_EQ(-5000, measures[0]);
}

TEST_F(BidTest, Refusals) {
  ASSERT_EQ(0, start());
  TeamMemberBitMask last = 7;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltBid_GetLastBidWinnerTeamMemberBitMask(context_, &last))
      << "before any choice";
  EXPECT_EQ(0u, last);

  context_->RoutingProperties.RestrictToTeamMemberBitMask = 0x30;
  matches_[0] = 100;
  winners(0xF, OSCLT_CLTERR_RESTRICTION_REMOVES_ALL_TEAM_MEMBERS);
  EXPECT_TRUE(logHas("The bit mask is null."));
  context_->RoutingProperties.RestrictToTeamMemberBitMask = 0;

  context_->BidProperties.SpaceMeasure = 2;
  winners(0xF, OSCLT_ERR_INVALID_TEAMING_POLICY);
  EXPECT_TRUE(logHas("Invalid Space Measure 2."));
  context_->BidProperties.SpaceMeasure = 0;

  context_->BidProperties.SpaceSpreadThreshold = 1ull << 63;
  winners(0xF, OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_TRUE(logHas("Unexpected SpaceSpreadThreshold Value : 9223372036854775808."));
  EXPECT_EQ(0u, context_->LastBidWinnerTeamMemberBitMask) << "a failed choice remembers nothing";

  // Too few members for the duplication.
  context_->BidProperties.SpaceSpreadThreshold = 0;
  context_->RoutingProperties.SegmentDuplication = 2;
  winners(0x3, OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_TRUE(logHas("numTeamMembers 2 != SegmentDuplication+1 3"));
}

// Both figures come from the servers and divide the thresholds.
TEST_F(BidTest, AZeroChunkSizeOrSparsenessFailsTheStart) {
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, start(0, 0));
  EXPECT_EQ(nullptr, context_);
  policy_.SparseIndexSparseness = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, start(0, 4096));
  EXPECT_EQ(nullptr, context_);
  EXPECT_TRUE(logHas("AverageChunkSize or SparseIndexSparseness is zero."));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltBid_StartBidSession(&log_, &bid_, nullptr, 0, 1, 1, &policy_, &context_));
  EXPECT_TRUE(logHas("The routing properties are null."));
}

}  // namespace

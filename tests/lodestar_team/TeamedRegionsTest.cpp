// The merged region map of a teamed object spread over members: the query
// and its checks of the members' answers, the region cache and the public
// region call of a teamed session.
#include "TeamedDataFixture.h"

#include "mod_data/DataStateMachine.h"
#include "mod_stats/ClientStats.h"

namespace lodestar_team_test {
namespace {

// Member 0: data [0, 64 KiB), hole [64, 128 KiB); member 1: hole [0, 32 KiB),
// data [32, 128 KiB); member 2 holds no copy.
Team regionLayout(const std::vector<std::string>& member1Faults = {}) {
  // The members' runs change at different offsets, 65536 on member 0 and 32768 on member 1, so a
  // merge has to cut at both and yields three regions from two answers of two.
  Team t{3};
  t.Extra[0] = seededObject("3", "runs=d65536+h65536");
  t.Extra[1] = seededObject("3", "runs=h32768+d98304");
  // The faults go to member 1 alone, which is why the refusals expected from this layout name
  // member 1.
  append(t.Extra[1], member1Faults);
  return t;
}

TEST_F(TeamedDataTest, RegionsOfTwoMembersMerge) {
  ASSERT_NO_FATAL_FAILURE(startTeam(regionLayout()));
  ASSERT_EQ(0, openData(0));
  std::vector<TeamedObjectRegionType> merged;
  ASSERT_EQ(0, regions(0, 131072, merged));
  ASSERT_EQ(3u, merged.size());
  // In the masks bit i stands for member i. From 0, member 0 has data (0x1) and member 1 a hole
  // (0x2); from 32768 both have data (0x3, no holes); from 65536 the roles are swapped. The third
  // initializer is not compared below.
  const TeamedObjectRegionType expected[] = {
      {0, 32768, 0, 0x1, 0x2}, {32768, 32768, 0, 0x3, 0x0}, {65536, 65536, 0, 0x2, 0x1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].TeamedObjectOffset, merged[i].TeamedObjectOffset);
    EXPECT_EQ(expected[i].Size, merged[i].Size);
    EXPECT_EQ(expected[i].TeamMemberHasDataBitmask, merged[i].TeamMemberHasDataBitmask);
    EXPECT_EQ(expected[i].TeamMemberHasHoleBitmask, merged[i].TeamMemberHasHoleBitmask);
  }
  TeamedObjectRegionType region{};
  // The cache is fetched from the offset looked up.
  ASSERT_EQ(0, lookup(40000, region));
  // The merged region holding 40000 starts at 32768, but the lookup gives it from 40000 on,
  // because nothing before the fetch offset is in the cache.
  EXPECT_EQ(40000u, region.TeamedObjectOffset);
  EXPECT_EQ(0x3u, region.TeamMemberHasDataBitmask);
  // 99 is no member of this team, so a call that left its output alone would fail the check below.
  // Of the data mask 0x3 the lowest set bit is chosen, member 0.
  uint8_t member = 99;
  ASSERT_EQ(0, osCltTeamPrv_ChooseServerWithTheData(&team()->LogContext, &region, &member));
  EXPECT_EQ(0, member);
}

// Member 1 spoils its answer in a different way in each case, and the whole query must fail with
// an internal error instead of merging what member 0 gave.
TEST_F(TeamedDataTest, SpoiledRegionAnswersAreRefused) {
  const struct {
    const char* kind;
    const char* text;
  } cases[] = {
      {"region-reverse-order", "Member 1 : Invalid region at offset : 0. Reverse order."},
      {"region-zero-sized", "Member 1 : Invalid region at offset : 0. Zero sized."},
      {"region-elsewhere", "but team member 1 has returned extents from offset 1."},
      {"region-longer", "but team member 1 has returned extents for region of size 131073."},
      {"region-wraps", "Member 1 : Invalid region at offset : 32768. Reverse order."},
  };
  // The query asks for 131072 bytes from 0, so an answer from offset 1 or of size 131073 is
  // refused for a single byte. The wrapping region is reported at 32768, where member 1's second
  // run begins, with the same text as a reversed one at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_NO_FATAL_FAILURE(startTeam(regionLayout(fault(kOpGetExtentRegions, c.kind))));
    ASSERT_EQ(0, openData(0));
    std::vector<TeamedObjectRegionType> merged;
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, regions(0, 131072, merged));
    EXPECT_TRUE(logHas(c.text));
    // The fault is part of a member's start arguments, so each case needs its own team; the
    // session is closed before its members stop.
    closeData();
    team_.stop();
  }
}

TEST_F(TeamedDataTest, AStretchEveryMemberHoldsAsAHole) {
  {
    Team t{3};
    t.Extra[0] = seededObject("3", "runs=d65536+h65536");
    t.Extra[1] = seededObject("3", "runs=h131072");
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    ASSERT_EQ(0, openData(0));
    std::vector<TeamedObjectRegionType> merged;
    // Both copies have a hole from 65536 to 131072. With all members up, that fails the query for
    // the whole extent, although member 0 has data in the first half.
    EXPECT_EQ(-3503, regions(0, 131072, merged));
    closeData();
    team_.stop();
  }
  Team t{3};
  t.Extra[0] = seededObject("7", "duplication=1,runs=d65536+h65536");
  t.Extra[1] = seededObject("7", "duplication=1,runs=h131072");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  // The member has to be gone, and degraded operation allowed, before the open, since the session
  // is expected to be degraded as soon as it is open.
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(0));
  ASSERT_TRUE(team()->DegradedMode);
  TeamedObjectRegionType region{};
  // The same shared hole no longer fails the fetch in a degraded session: the map is cached, and
  // only a lookup that lands in the hole, as 70000 does, reports it.
  EXPECT_EQ(OSCLT_CLTERR_READ_HOLE, lookup(70000, region));
  EXPECT_TRUE(team()->HaveCachedRegionInfo) << "the hole is cached";
  // Offset 100 lies in member 0's data, so a hole found earlier does not spoil later lookups.
  EXPECT_EQ(0, lookup(100, region));
}

TEST_F(TeamedDataTest, ALookupPastTheCachedRegionsRefetches) {
  // 600 regions of 4 KiB, the members taking turns to hold the data.
  std::string runs0, runs1;
  // Member 0 gets d4096+h4096+d4096 and so on, member 1 the opposite. Neighbouring regions
  // therefore have different masks and cannot be joined, which keeps all 600 separate.
  for (int i = 0; i < 600; ++i) {
    runs0 += std::string(i ? "+" : "") + (i % 2 ? "h4096" : "d4096");
    runs1 += std::string(i ? "+" : "") + (i % 2 ? "d4096" : "h4096");
  }
  Team t{3};
  t.Extra[0] = seededObject("3", "runs=" + runs0);
  t.Extra[1] = seededObject("3", "runs=" + runs1);
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  TeamedObjectRegionType region{};
  ASSERT_EQ(0, lookup(0, region));
  // One fetch keeps 500 of the 600 regions, so the cached extent ends at 500 * 4096 = 2048000,
  // short of the object's end.
  EXPECT_EQ(500u, team()->NumCachedRegions);
  EXPECT_EQ(0u, team()->ExtentOfCachedRegions.Offset);
  EXPECT_EQ(500u * 4096, team()->ExtentOfCachedRegions.Size);
  // This is the start of the last cached region, so it must be answered without moving the cached
  // extent.
  ASSERT_EQ(0, lookup(499 * 4096, region));
  EXPECT_EQ(0u, team()->ExtentOfCachedRegions.Offset) << "still cached";
  // Byte 2048001 is past the cached extent, and the new fetch starts exactly there, not at the
  // region's start. Region 500 is even, so member 0 holds its data and the mask is 0x1.
  ASSERT_EQ(0, lookup(500 * 4096 + 1, region));
  EXPECT_EQ(500u * 4096 + 1, team()->ExtentOfCachedRegions.Offset) << "fetched again from there";
  EXPECT_EQ(0x1u, region.TeamMemberHasDataBitmask);
}

TEST_F(TeamedDataTest, FixedBlockObjectsFetchWholeBlocks) {
  // Both sizes are 100 MiB cut down to whole blocks: 104857600 / 3000 leaves 34952 whole blocks,
  // or 104856000 bytes, while 4096 divides it evenly into 25600 blocks.
  const struct {
    uint32_t block;
    const char* fetch;
  } cases[] = {{3000, "Size=104856000."}, {4096, "Size=104857600."}};
  logLevel_ = OSCLT_LOG_LEVEL_DEBUG;  // the fetch is logged there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const std::string mode = "mode=fixed:" + std::to_string(c.block);
    Team t{3};
    t.Extra[0] = seededObject("3", mode + ",runs=d" + std::to_string(c.block * 4));
    t.Extra[1] = seededObject("3", mode + ",runs=h" + std::to_string(c.block * 4));
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    ASSERT_EQ(0, openData(0));
    TeamedObjectRegionType region{};
    // The object is just four blocks long, 12000 or 16384 bytes, so the fetch reaches far past its
    // end and the lookup must still succeed.
    ASSERT_EQ(0, lookup(0, region));
    EXPECT_TRUE(logHas(std::string("Fetching ExtentRegions. HaveCachedRegionInfo=No, RegionInfoCachedForParent=, Offset=0, ") +
                       c.fetch));
    closeData();
    team_.stop();
  }
}

// The public region call of a teamed session, in the caller's own array.
struct PublicRegions {
  ErrorNum status = 0;
  // Sized to the capacity offered, not to the answer: only the first `count` entries were filled
  // by a successful call.
  std::vector<TeamedObjectRegionType> regions;
  uint32_t count = 0;
  // Starts as true so that a call which never sets it fails the tests' check for false.
  bool partialResults = true;
  ObjectExtent actual{};
};

class TeamedPublicRegionsTest : public TeamedDataTest {
 protected:
  void TearDown() override {
    // The mode was set by hand, without a pipeline to end.
    if (data_ && state() != toU32(DataSessionState::Error)) session()->CurrentState = toU32(DataSessionState::Idle);
    TeamedDataTest::TearDown();
  }
  PublicRegions ask(uint64_t offset, uint64_t size, uint32_t capacity = 16) {
    PublicRegions out;
    out.regions.assign(capacity, {});
    ObjectExtent extent{offset, size};
    out.status = osCltData_TeamedObjectGetExtentRegions(&data_, &extent, capacity, out.regions.data(), &out.count,
                                                        &out.partialResults, &out.actual);
    return out;
  }
  // The total runs over the life of a session and starts at 0 with a new one, so the tests compare
  // it with absolute counts.
  uint64_t regionCalls() {
    ClientThroughputStatistics totals{};
    EXPECT_EQ(0, osCltStats_GetStats(session()->pClientStatsContext, &totals));
    return totals.GetExtentRegionsCallCount;
  }
  // No read mode starts on a teamed session in this client yet (its section
  // reads come later): the session is put in the read-section state by
  // hand, which the region call takes as any running mode.
  void enterRunningMode() { session()->CurrentState = toU32(DataSessionState::ReadSection); }
  uint32_t state() const { return session()->CurrentState; }
};

TEST_F(TeamedPublicRegionsTest, TheMapFollowsTheSessionMode) {
  ASSERT_NO_FATAL_FAILURE(startTeam(regionLayout()));
  ASSERT_EQ(0, openData(0));
  EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_IDLE_STATE, ask(0, 131072).status);
  EXPECT_EQ(0u, regionCalls()) << "a refusal in Idle is not counted";

  enterRunningMode();
  PublicRegions all = ask(0, 131072);
  ASSERT_EQ(0, all.status);
  ASSERT_EQ(3u, all.count);
  EXPECT_FALSE(all.partialResults);
  EXPECT_EQ(0u, all.actual.Offset);
  EXPECT_EQ(131072u, all.actual.Size);
  EXPECT_EQ(0x3u, all.regions[1].TeamMemberHasDataBitmask);
  EXPECT_EQ(65536u, all.regions[2].TeamedObjectOffset);
  EXPECT_EQ(1u, regionCalls());

  // Past the end of the data: the answer is cut there and still given.
  PublicRegions tail = ask(65536, 131072);
  // The extent asked for would end at 196608 but the data ends at 131072, so 65536 bytes remain,
  // and they lie in the one region checked here.
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, tail.status);
  ASSERT_EQ(1u, tail.count);
  EXPECT_EQ(65536u, tail.regions[0].TeamedObjectOffset);
  EXPECT_EQ(0x2u, tail.regions[0].TeamMemberHasDataBitmask);
  EXPECT_EQ(0x1u, tail.regions[0].TeamMemberHasHoleBitmask);
  // The flag stays false next to the partial-data status: the regions returned cover the whole of
  // the shortened extent.
  EXPECT_FALSE(tail.partialResults);
  EXPECT_EQ(65536u, tail.actual.Offset);
  EXPECT_EQ(65536u, tail.actual.Size);
  // Unlike the refusal in Idle, a call cut at the end of the data is counted, and it leaves the
  // session in its running mode.
  EXPECT_EQ(2u, regionCalls());
  EXPECT_TRUE(logHas("Truncated requested teamed object extent regions to EOD. Error : 0"));
  EXPECT_EQ(toU32(DataSessionState::ReadSection), state());
}

// Refusals made before any member is asked return their code and leave the
// running mode as it was; only a failure from the members takes the session
// into Error.
TEST_F(TeamedPublicRegionsTest, OnlyMemberFailuresEndTheRunningMode) {
  const struct {
    const char* name;
    std::string fields;
    std::vector<std::string> member;
    uint64_t offset;
    ErrorNum expected;
    uint32_t after;
    // An empty text means that the case has no log line to check.
    const char* line;
    bool zeroBlock = false;  // the context's block size spoiled after the open
  } cases[] = {
      {"a region array no reply could carry", "runs=d8192", {"--max-regions-per-iteration", "13677"}, 0,
       OSCLT_CLTERR_MALLOC_FAILURE, toU32(DataSessionState::ReadSection),
       "MaximumRegionsPerGetExtentRegionsIteration 13677 is outside 1 to 13676 regions per member."},
      {"the largest region array a reply carries", "runs=d8192", {"--max-regions-per-iteration", "13676"}, 0, 0,
       toU32(DataSessionState::ReadSection), ""},
      {"an unaligned extent of a fixed-block object", "mode=fixed:4096,runs=d8192", {}, 1,
       OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS, toU32(DataSessionState::ReadSection), ""},
      {"a fixed-block object of block size 0", "mode=fixed:4096,runs=d8192", {}, 0, OSCLT_ERR_INTERNAL_ERROR,
       toU32(DataSessionState::ReadSection), "Block size passed as 0 with object fixed block size dedupe mode", true},
      {"a member answer out of order", "runs=d4096+h4096", fault(kOpGetExtentRegions, "region-reverse-order"), 0,
       OSCLT_ERR_INTERNAL_ERROR, toU32(DataSessionState::Error), "Invalid region at offset : 0. Reverse order."},
  };
  // The first two cases sit on either side of the limit: 13677 regions per member is refused,
  // 13676 succeeds. All three members get the same seed and arguments, so it does not matter which
  // of them answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team t{3};
    for (size_t i = 0; i < 3; ++i) {
      t.Extra[i] = seededObject("7", c.fields);
      append(t.Extra[i], c.member);
    }
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    ASSERT_EQ(0, openData(0));
    enterRunningMode();
    // Only the client's copy of the block size changes; the members still hold a 4096-byte block
    // object.
    if (c.zeroBlock) team()->StorageMode.FixedBlockSizeUsed = 0;
    EXPECT_EQ(c.expected, ask(c.offset, 8192).status);
    if (*c.line) {
      EXPECT_TRUE(logHas(c.line));
    }
    EXPECT_EQ(c.after, state());
    if (c.after != toU32(DataSessionState::Error)) {
      // The one successful case counts one call and refusals count none; the count is not checked
      // for the case that ends in Error.
      EXPECT_EQ(c.expected == 0 ? 1u : 0u, regionCalls());
      // The mode was set by hand, so it is put back by hand before the close, as TearDown does for
      // a session still open at the end.
      session()->CurrentState = toU32(DataSessionState::Idle);
    }
    closeData();
    team_.stop();
  }
}

}  // namespace
}  // namespace lodestar_team_test

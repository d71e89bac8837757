/*
 * Pins down how the records reported by several team members become one. A test fills some of 64
 * member slots, names the members that count in a bit mask, usually names a preferred member too,
 * and compares the merged record with values worked out by hand. Depending on the field, the
 * result is a sum, an extreme, a ranked choice, a ratio derived from merged totals or the
 * preferred member's own value. Other tests cover refusals, where the return code and the log text
 * are checked together, and fields that a merge leaves as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/TeamMerge.h"
#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamMerge.h"

namespace {

// 64 zeroed member records on the heap (some records are large).
template <typename T>
std::unique_ptr<T[]> members() {
  // Slot m belongs to bit m of the mask, hence 64 slots. The memset also clears padding, and the
  // cast to void* keeps the compiler from warning about record types that are not trivial.
  auto records = std::make_unique<T[]>(64);
  std::memset(static_cast<void*>(records.get()), 0, 64 * sizeof(T));
  return records;
}

class MergeTest : public ::testing::Test {
 protected:
  TempDir dir;
  LogContextType log = makeLogContext(dir.file("merge.log"));
  // Returns the whole log written so far in this test, so a message from an earlier call also
  // satisfies a later search.
  std::string logText() { return readFile(dir.file("merge.log")); }
};

TEST_F(MergeTest, StatusesKeepTheWorstAndTheLowerMemberOnATie) {
  struct Case {
    std::array<int32_t, 3> statuses;
    TeamMemberBitMask mask;
    int32_t merged;
  };
  // Members 0 to 2 give the statuses. -1404 beats -3207 from either side, so neither position nor
  // numeric size decides. -1404 and -1000 tie, and member 0's value stays in both orders. With
  // mask 0b101 member 1's -3207 is not looked at, which leaves 0.
  const Case cases[] = {
      {{0, -3207, -1404}, 0b111, -1404}, {{-1404, -3207, 0}, 0b111, -1404}, {{-3207, 0, 0}, 0b011, -3207},
      {{0, -3207, 0}, 0b101, 0},         {{-1404, -1000, 0}, 0b011, -1404}, {{-1000, -1404, 0}, 0b011, -1000},
  };
  for (const Case& c : cases) {
    int32_t statuses[64] = {c.statuses[0], c.statuses[1], c.statuses[2]};
    // The other 61 pointers are null, which is fine because the masks above reach no further than
    // bit 2.
    int32_t* pointers[64] = {&statuses[0], &statuses[1], &statuses[2]};
    // Starting from 7, a status that no case expects, shows that a merged 0 was really written.
    int32_t merged = 7, viaArray = 7;
    EXPECT_EQ(0, osCltTeamPrv_MergeErrorNumViaPointers(&log, c.mask, pointers, &merged));
    EXPECT_EQ(0, osCltTeamPrv_MergeErrorNum(&log, c.mask, statuses, &viaArray));
    EXPECT_EQ(c.merged, merged);
    EXPECT_EQ(c.merged, viaArray);
  }
}

TEST_F(MergeTest, StatusMergeChecksItsArgumentsInOrder) {
  int32_t status = 0;
  int32_t* pointers[64] = {&status};
  int32_t merged = 0;
  // With everything wrong at once the null log decides: -1100, not the -1000 that an empty mask
  // gives on the next call.
  EXPECT_EQ(-1100, osCltTeamPrv_MergeErrorNumViaPointers(nullptr, 0, nullptr, nullptr));
  // An empty mask is reported before the missing arrays.
  EXPECT_EQ(-1000, osCltTeamPrv_MergeErrorNumViaPointers(&log, 0, nullptr, nullptr));
  EXPECT_EQ(-1100, osCltTeamPrv_MergeErrorNumViaPointers(&log, 1, nullptr, &merged));
  EXPECT_EQ(-1100, osCltTeamPrv_MergeErrorNumViaPointers(&log, 1, pointers, nullptr));
  // Both arrays are present, but bit 1 is set and pointers[1] is null, so the failure is found for
  // that one member.
  EXPECT_EQ(-1100, osCltTeamPrv_MergeErrorNumViaPointers(&log, 0b11, pointers, &merged));
  const std::string text = logText();
  EXPECT_NE(std::string::npos, text.find("The bitMaskOfTeamMembers is zero."));
  EXPECT_NE(std::string::npos, text.find("pMergeFromErrorNum is NULL."));
  EXPECT_NE(std::string::npos, text.find("pMergeToErrorNum is NULL."));
  EXPECT_NE(std::string::npos, text.find("pMergeFromErrorNum is NULL for team member 1."));
}

void* doNothing(void*) { return nullptr; }

// A started thread without a status pointer is the merge's to refuse.
TEST_F(MergeTest, FanOutWithAMissingStatusPointerIsRefused) {
  int argument = 0;
  int32_t status = 0;
  void* arguments[2] = {&argument, &argument};
  // Both threads start, and slot 1 has nowhere to report a status. The refusal carries the same
  // code and message as the pointer form of the status merge gives for a null entry under a set
  // bit.
  int32_t* statuses[2] = {&status, nullptr};
  int32_t transportErrors[2] = {};
  EXPECT_EQ(-1100, osCltThr_SpawnerJoiner(&log, doNothing, 2, 0, arguments, statuses, transportErrors));
  EXPECT_NE(std::string::npos, logText().find("pMergeFromErrorNum is NULL for team member 1."));
}

TEST_F(MergeTest, RecordMergesRefuseBadMasksAndMissingMembers) {
  auto objects = members<ObjectType>();
  ObjectType merged{};
  bool partial = false;
  BufferType meta{};
  EXPECT_EQ(-1000, osCltTeamPrv_MergeObject(&log, 0, 0, objects.get(), &merged, &meta, &partial));
  // 0b101 holds members 0 and 2, so preferred member 3 is outside it. The message prints the mask
  // in decimal, as 5.
  EXPECT_EQ(-1000, osCltTeamPrv_MergeObject(&log, 3, 0b101, objects.get(), &merged, &meta, &partial));
  // An index past bit 63 gets the same refusal; it could not be used as a shift count on a 64-bit
  // mask.
  EXPECT_EQ(-1000, osCltTeamPrv_MergeObject(&log, 255, 0b101, objects.get(), &merged, &meta, &partial));
  // The flag for a partial result is mandatory, even though mask, preferred member and records are
  // all in order here.
  EXPECT_EQ(-1100, osCltTeamPrv_MergeObject(&log, 0, 0b101, objects.get(), &merged, &meta, nullptr));
  EXPECT_NE(std::string::npos,
            logText().find("The bitMaskOfTeamMembers, which is 5, does not include the preferred team member at index 3."));

  // A member pointer missing for a set bit: the earlier members are merged.
  auto jobs = members<ObjectDataJobType>();
  jobs[0].JobObjectDataStored = 10;
  const ObjectDataJobType* pointers[64] = {&jobs[0], nullptr};
  ObjectDataJobType job{};
  EXPECT_EQ(-1100, osCltTeamPrv_MergeObjectDataJobViaPointers(&log, 0, 0b11, pointers, &job));
  // A failed merge can leave a half-filled destination: member 0's 10 is already in place when
  // member 1 turns out to be missing. After an error the record must not be read as a result.
  EXPECT_EQ(10u, job.JobObjectDataStored);
  EXPECT_NE(std::string::npos, logText().find("pMergeFromObjectDataJob is NULL for team member 1."));

  uint64_t values[64] = {5, 3, 9};
  uint64_t lowest = 0;
  // The rule is passed in as a function, and without one there is nothing to merge by.
  EXPECT_EQ(-1100, osCltTeamPrv_MergeUInt64(&log, nullptr, 0b111, values, &lowest));
  EXPECT_EQ(0, osCltTeamPrv_MergeUInt64(&log, osCltTeamPrv_MergeUInt64KeepLowest, 0b111, values, &lowest));
  EXPECT_EQ(3u, lowest);
  // Mask 0b101 skips the 3 in slot 1, so the highest is taken from 5 and 9. The variable named
  // lowest then holds 9.
  EXPECT_EQ(0, osCltTeamPrv_MergeUInt64(&log, osCltTeamPrv_MergeUInt64KeepHighest, 0b101, values, &lowest));
  EXPECT_EQ(9u, lowest);
}

TEST_F(MergeTest, RankTablesPickTheLowestRank) {
  struct Case {
    uint32_t first, second, merged;
  };
  // Health status: Online loses to Read Only, Unknown is never replaced.
  const Case health[] = {{2, 12, 12}, {12, 2, 12}, {12, 0, 0}, {0, 7, 0}, {3, 4, 4}, {99, 2, 99}};
  for (const Case& c : health) {
    // Fresh records for each row, so that nothing but the two statuses differs between cases.
    auto statuses = members<ObjectStoreStatusType>();
    statuses[0].HealthStatus = c.first;
    statuses[1].HealthStatus = c.second;
    ObjectStoreStatusType merged{};
    ASSERT_EQ(0, osCltTeamPrv_MergeObjectStoreStatus(&log, 0, 0b11, statuses.get(), &merged));
    EXPECT_EQ(c.merged, merged.HealthStatus) << c.first << " " << c.second;
  }
  // Job status: Completed < Running < Cancelled; equal ranks keep the first.
  const Case job[] = {{1, 2, 2}, {2, 4, 4}, {3, 5, 3}, {5, 3, 5}, {0, 6, 6}, {7, 4, 7}};
  for (const Case& c : job) {
    auto jobs = members<ObjectDataJobType>();
    jobs[0].JobStatus = c.first;
    jobs[1].JobStatus = c.second;
    auto merged = std::make_unique<ObjectDataJobType>();
    ASSERT_EQ(0, osCltTeamPrv_MergeObjectDataJob(&log, 0, 0b11, jobs.get(), merged.get()));
    EXPECT_EQ(c.merged, merged->JobStatus) << c.first << " " << c.second;
  }
  // Config state: Failed to Create beats Configured, Unconfigured stays.
  const Case config[] = {{3, 2, 2}, {3, 1, 1}, {4, 5, 5}, {0, 3, 0}, {3, 0, 0}};
  for (const Case& c : config) {
    auto stores = members<ObjectStoreType>();
    stores[0].ConfigState = c.first;
    stores[1].ConfigState = c.second;
    auto merged = std::make_unique<ObjectStoreType>();
    ASSERT_EQ(0, osCltTeamPrv_MergeObjectStore(&log, 0, 0b11, stores.get(), merged.get()));
    EXPECT_EQ(c.merged, merged->ConfigState) << c.first << " " << c.second;
  }
  // Cancellation reasons have a ranking of their own: 5 gives way to 1 and to 18, while 2 holds
  // against 7 and 31 against 1.
  const Case reasons[] = {{0, 5, 5}, {5, 1, 1}, {5, 18, 18}, {2, 7, 2}, {31, 1, 31}};
  // The lambda is called on the spot. It builds the two records, merges them and hands back the
  // merged reason as the value to compare.
  for (const Case& c : reasons) EXPECT_EQ(c.merged, [&] {
      auto jobs = members<ObjectDataJobType>();
      jobs[0].JobCancellationReason = c.first;
      jobs[1].JobCancellationReason = c.second;
      auto merged = std::make_unique<ObjectDataJobType>();
      osCltTeamPrv_MergeObjectDataJob(&log, 0, 0b11, jobs.get(), merged.get());
      return merged->JobCancellationReason;
    }()) << c.first << " " << c.second;
}

TEST_F(MergeTest, ServerPropertiesMergeFieldByField) {
  auto props = members<ServerPropertiesType>();
  // A 0 here means no limit, so it must not win as the lowest number: 0, 500 and 300 merge to 300.
  const uint64_t maxObjects[3] = {0, 500, 300};
  for (int i = 0; i < 3; ++i) {
    props[i].SerialNumber.StringSize = 1;
    props[i].SerialNumber.String[0] = static_cast<char>('A' + i);
    props[i].DiskCapacity = 100;
    // Gives 10, 9 and 8 sessions, of which the merged record keeps 8.
    props[i].FreeDataSessions = 10 - i;
    // Member 1 alone may not create object stores, and that is enough to make the merged flag
    // false.
    props[i].CanClientCreateObjectStores = i != 1;
    props[i].ServerCapabilities.MaximumObjectsPerObjectStore = maxObjects[i];
    props[i].ServerCapabilities.SupportTeaming = true;
    // The members require versions 4, 5 and 6. The team needs the highest, 6, since a lower one
    // would not satisfy member 2.
    props[i].ServerCapabilities.MinimumProtocolVersion = 4 + i;
    props[i].ServerCapabilities.SupportDataSessionModesForStorageModeVariableBlock.SupportLowBWReadOverlappedExtent =
        true;
  }
  props[1].ServerCapabilities.SupportTeaming = false;
  // Windows 08:30-17:00 and 07:45-16:00 widen to 07:45-17:00; the second is inactive.
  props[0].CopyJobThrottlePolicy.PrimaryThrottleWindow[2] = {1, 0, 8, 30, 17, 0};
  // The fields are the active flag, the bandwidth, then start and finish as hour and minute. Hour
  // and minute are compared as one time: taking the smaller of each separately from 08:30 and
  // 07:45 would give 07:30.
  props[2].CopyJobThrottlePolicy.PrimaryThrottleWindow[2] = {0, 700, 7, 45, 16, 0};
  props[0].CopyJobBlackoutPolicy.SecondaryBlackoutWindow[6] = {0, 22, 0, 23, 59};
  props[1].CopyJobBlackoutPolicy.SecondaryBlackoutWindow[6] = {1, 21, 30, 22, 10};
  // An inactive window still takes part in the widening, as member 2's does, so member 1 gets the
  // same hours as member 0 instead of zeros.
  props[1].CopyJobThrottlePolicy.PrimaryThrottleWindow[2] = {0, 0, 8, 30, 17, 0};
  props[2].CopyJobBlackoutPolicy.SecondaryBlackoutWindow[6] = {0, 22, 0, 23, 59};

  auto merged = std::make_unique<ServerPropertiesType>();
  // The fill pattern makes untouched fields visible: whatever the merge does not write still reads
  // 0xAB afterwards.
  std::memset(static_cast<void*>(merged.get()), 0xAB, sizeof *merged);
  // The preferred member is not the first: identity fields come from it.
  ASSERT_EQ(0, osCltTeamPrv_MergeServerProperties(&log, 2, 0b111, props.get(), merged.get()));
  EXPECT_EQ('C', merged->SerialNumber.String[0]);
  // Capacity is summed over the members: 3 times 100.
  EXPECT_EQ(300u, merged->DiskCapacity);
  EXPECT_EQ(8u, merged->FreeDataSessions);
  // The member records all leave this count at 0, so the 1 is neither a sum nor a copy.
  EXPECT_EQ(1u, merged->NumObjectStores);
  EXPECT_FALSE(merged->CanClientCreateObjectStores);
  EXPECT_EQ(300u, merged->ServerCapabilities.MaximumObjectsPerObjectStore);
  EXPECT_FALSE(merged->ServerCapabilities.SupportTeaming);
  EXPECT_EQ(6u, merged->ServerCapabilities.MinimumProtocolVersion);
  const ThrottleWindowType& window = merged->CopyJobThrottlePolicy.PrimaryThrottleWindow[2];
  // One active member, here member 0, is enough to make the merged window active.
  EXPECT_EQ(1, window.Active);
  EXPECT_EQ(700u, window.BandwidthThrottleBytesPerSecond);
  EXPECT_EQ(7, window.ThrottleWindowStartTimeHoursLocal);
  EXPECT_EQ(45, window.ThrottleWindowStartTimeMinutesLocal);
  EXPECT_EQ(17, window.ThrottleWindowFinishTimeHoursLocal);
  EXPECT_EQ(0, window.ThrottleWindowFinishTimeMinutesLocal);
  const BlackoutWindowType& blackout = merged->CopyJobBlackoutPolicy.SecondaryBlackoutWindow[6];
  EXPECT_EQ(1, blackout.Active);
  // Member 1's 21:30 is the earliest start and 23:59 the latest finish. The 22:10 finish that goes
  // with 21:30 is not carried along.
  EXPECT_EQ(21, blackout.BlackoutWindowStartTimeHoursLocal);
  EXPECT_EQ(30, blackout.BlackoutWindowStartTimeMinutesLocal);
  EXPECT_EQ(23, blackout.BlackoutWindowFinishTimeHoursLocal);
  EXPECT_EQ(59, blackout.BlackoutWindowFinishTimeMinutesLocal);
  // The overlapped-read flags of the non-teaming modes are left as they were.
  uint8_t untouched = 0;
  // The byte is copied out raw because 0xAB need not be a valid value of the flag's own type. The
  // members set this flag to true, so a copied flag would not read 0xAB.
  std::memcpy(&untouched,
              &merged->ServerCapabilities.SupportDataSessionModesForStorageModeVariableBlock.SupportLowBWReadOverlappedExtent,
              1);
  EXPECT_EQ(0xAB, untouched);

  // All members without a limit keep no limit.
  auto none = members<ServerCapabilitiesType>();
  ServerCapabilitiesType capabilities{};
  ASSERT_EQ(0, osCltTeamPrv_MergeServerCapabilities(&log, 0, 0b111, none.get(), &capabilities));
  EXPECT_EQ(0u, capabilities.MaximumObjectsPerObjectStore);
}

TEST_F(MergeTest, ObjectMergePlacesThePreferredMetaAtTheCursor) {
  auto objects = members<ObjectType>();
  char meta0[] = "first", meta2[] = "preferred meta";
  // The sizes count the text without its terminator, 5 and 14 bytes, and that many bytes are what
  // the merge places.
  objects[0].Meta = {5, meta0};
  objects[0].DataSize = 100;
  objects[0].DataStored = 40;
  objects[0].Key.StringSize = 1;
  objects[0].Key.String[0] = 'a';
  objects[0].VariableBlockScratchPadBitMask = 0b01;
  objects[0].ConfigState = 3;
  objects[2].Meta = {14, meta2};
  objects[2].DataSize = 80;
  objects[2].DataStored = 2;
  objects[2].Key.StringSize = 1;
  objects[2].Key.String[0] = 'c';
  objects[2].VariableBlockScratchPadBitMask = 0b10;
  objects[2].ConfigState = 1;
  objects[2].Id = 77;

  char area[64] = {};
  // The cursor describes the free room that is left: its size and where it begins. The merge takes
  // bytes from the front and moves the cursor on, so that a later object's meta can follow
  // directly behind.
  BufferType cursor{sizeof area, area};
  ObjectType merged{};
  // Starts as true so that the check below proves the merge clears the flag.
  bool partial = true;
  ASSERT_EQ(0, osCltTeamPrv_MergeObject(&log, 2, 0b101, objects.get(), &merged, &cursor, &partial));
  EXPECT_FALSE(partial);
  // The preferred member's Id of 77 does not reach the merged record, although its key does.
  EXPECT_EQ(0u, merged.Id);
  EXPECT_EQ('c', merged.Key.String[0]);
  EXPECT_EQ(80u, merged.DataSize);
  // Stored bytes add up, 40 + 2, whereas the object size above is not summed: 80, not 180.
  EXPECT_EQ(42u, merged.DataStored);
  EXPECT_EQ(1u, merged.ConfigState);
  // The scratch pad bits are joined: 0b01 and 0b10 give 0b11.
  EXPECT_EQ(0b11u, merged.VariableBlockScratchPadBitMask);
  EXPECT_EQ(area, merged.Meta.pBufferLocation);
  EXPECT_EQ(14u, merged.Meta.BufferSize);
  EXPECT_EQ(0, std::memcmp(area, "preferred meta", 14));
  EXPECT_EQ(area + 14, cursor.pBufferLocation);
  // 64 - 14 leaves 50 bytes for whatever is placed next.
  EXPECT_EQ(sizeof area - 14, cursor.BufferSize);

  // Too little room left: partial, success, cursor unchanged.
  BufferType small{10, area + 40};
  ObjectType second{};
  ASSERT_EQ(0, osCltTeamPrv_MergeObject(&log, 2, 0b101, objects.get(), &second, &small, &partial));
  EXPECT_TRUE(partial);
  EXPECT_EQ(10u, small.BufferSize);
  EXPECT_EQ(area + 40, small.pBufferLocation);
  EXPECT_NE(std::string::npos, logText().find("Needed 14 bytes to fit the meta data, but had only 10."));

  // No meta behind the preferred member: no cursor needed.
  objects[2].Meta = {9, nullptr};
  ASSERT_EQ(0, osCltTeamPrv_MergeObject(&log, 2, 0b101, objects.get(), &second, nullptr, &partial));
  EXPECT_EQ(nullptr, second.Meta.pBufferLocation);
  // The size is still reported, though there are no bytes to point to.
  EXPECT_EQ(9u, second.Meta.BufferSize);
  objects[2].Meta = {3, meta2};
  // Now there are 3 bytes to place and no cursor to place them at, so the same null argument is
  // refused.
  EXPECT_EQ(-1100, osCltTeamPrv_MergeObject(&log, 2, 0b101, objects.get(), &second, nullptr, &partial));
}

TEST_F(MergeTest, ExtendedStatisticsSumTheLargerCountUpToTheirCapacity) {
  auto dedupe = members<DedupeStatisticsType>();
  for (int m = 0; m < 2; ++m) {
    dedupe[m].ChunksRead = 5;
    dedupe[m].AverageReadFragmentationTimesTen = 10 + 5 * m;
    // Twelve elements are filled for both members, although member 0 will claim just 10. Its 1s at
    // indexes 10 and 11 lie beyond its count.
    for (int e = 0; e < 12; ++e) dedupe[m].ExtendedDedupeStatistics.StatisticsArray[e] = 1 + m;
  }
  dedupe[0].ExtendedDedupeStatistics.NumStatisticsElements = 10;
  dedupe[1].ExtendedDedupeStatistics.NumStatisticsElements = 12;
  dedupe[1].ExtendedDedupeStatistics.SchemaVersion = 3;
  auto merged = std::make_unique<DedupeStatisticsType>();
  ASSERT_EQ(0, osCltTeamPrv_MergeDedupeStatistics(&log, 1, 0b11, dedupe.get(), merged.get()));
  EXPECT_EQ(10u, merged->ChunksRead);
  // Averages are averaged again over the two members, and the integer division drops the half of
  // 12.5.
  EXPECT_EQ(12u, merged->AverageReadFragmentationTimesTen);  // (10 + 15) / 2
  EXPECT_EQ(12u, merged->ExtendedDedupeStatistics.NumStatisticsElements);
  EXPECT_EQ(3u, merged->ExtendedDedupeStatistics.SchemaVersion);
  // Index 9 is within both counts, so it holds 1 + 2.
  EXPECT_EQ(3u, merged->ExtendedDedupeStatistics.StatisticsArray[9]);
  EXPECT_EQ(2u, merged->ExtendedDedupeStatistics.StatisticsArray[11]);  // cleared destination + second member
  EXPECT_EQ(0u, merged->ExtendedDedupeStatistics.StatisticsArray[12]);

  // A member claiming more elements than the array holds stops at its end.
  dedupe[1].ExtendedDedupeStatistics.NumStatisticsElements = 100000;
  // The merge writes into the same destination as before, and element 0 comes out as 3 again, not
  // 6, so earlier contents are not added to.
  dedupe[0].ExtendedDedupeStatistics.NumStatisticsElements = 1u << 31;
  ASSERT_EQ(0, osCltTeamPrv_MergeDedupeStatistics(&log, 1, 0b11, dedupe.get(), merged.get()));
  EXPECT_EQ(3u, merged->ExtendedDedupeStatistics.StatisticsArray[0]);

  auto pipelines = members<ClientPipelineStatisticsType>();
  // The largest possible count would wrap around in arithmetic such as count + 1 or a byte size,
  // so it has to be limited to the array before use.
  pipelines[0].ExtendedClientStatistics.NumStatisticsElements = ~uint64_t{0};
  pipelines[1].ExtendedClientStatistics.NumStatisticsElements = 4;
  for (int e = 0; e < 128; ++e) pipelines[0].ExtendedClientStatistics.StatisticsArray[e] = 1;
  // This element lies far beyond member 1's own count of 4 but is still added, giving 1 + 5 = 6.
  // Member 0's larger count came first and governs how far the sum runs. In the dedupe case above
  // the smaller count came first, so member 0's element 11 stayed out.
  pipelines[1].ExtendedClientStatistics.StatisticsArray[127] = 5;
  auto mergedPipeline = std::make_unique<ClientPipelineStatisticsType>();
  ASSERT_EQ(0, osCltTeamPrv_MergeClientPipelineStatistics(&log, 0, 0b11, pipelines.get(), mergedPipeline.get()));
  EXPECT_EQ(6u, mergedPipeline->ExtendedClientStatistics.StatisticsArray[127]);
}

TEST_F(MergeTest, JobStatisticsDeriveRatiosAndGiveZeroForZeroDivisors) {
  auto jobs = members<JobStatisticsType>();
  auto merged = std::make_unique<JobStatisticsType>();
  // With all counters at zero each divisor is zero too, and the ratios must come out as 0 instead
  // of dividing.
  ASSERT_EQ(0, osCltTeamPrv_MergeJobStatistics(&log, 0, 0b11, jobs.get(), merged.get()));
  EXPECT_EQ(0u, merged->DedupeWriteRatioTimesTen);
  EXPECT_EQ(0u, merged->WriteThroughput);
  EXPECT_EQ(0u, merged->DedupeReadRatioTimesTen);

  for (int m = 0; m < 2; ++m) {
    // Written bytes are 1000 and 2000, and the merged record holds 2000, not the sum of 3000.
    // Deduped and transmitted bytes are summed, to 200 and 500, before they serve as divisors.
    jobs[m].BytesWritten = 1000 * (m + 1);
    jobs[m].DedupedBytesWritten = 100;
    jobs[m].WriteBytesTransmitted = 250;
    // Cloned bytes are 500 and 501. The merged 500 is neither the sum nor the value of preferred
    // member 1.
    jobs[m].BytesCloned = 500 + m;
    jobs[m].BytesRead = 300;
    jobs[m].DedupedBytesRead = 50;
    jobs[m].ReadBytesReceived = 60;
    jobs[m].WriteModeTimeInSeconds = 4 + m;
    jobs[m].ReadModeTimeInSeconds = 0;
    jobs[m].CloneModeTimeInSeconds = 2;
    jobs[m].ServerTransportStatistics.NegotiatedProtocolVersion = 7 + m;
  }
  ASSERT_EQ(0, osCltTeamPrv_MergeJobStatistics(&log, 1, 0b11, jobs.get(), merged.get()));
  EXPECT_EQ(2000u, merged->BytesWritten);
  EXPECT_EQ(500u, merged->BytesCloned);
  // Ratios come from merged totals, not from the members' ratios, and are held times ten: 25000 /
  // 200 = 125, meaning 12.5. Cloned bytes count as written.
  EXPECT_EQ((2000u + 500u) * 10 / 200, merged->DedupeWriteRatioTimesTen);
  EXPECT_EQ(2000u * 10 / 500, merged->WriteBandwidthSavingRatioTimesTen);
  EXPECT_EQ((300u + 500u) * 10 / 100, merged->DedupeReadRatioTimesTen);  // version above 6
  // Received bytes add up to 120, so 3000 / 120 = 25.
  EXPECT_EQ(300u * 10 / 120, merged->ReadBandwidthSavingRatioTimesTen);
  // The write times are 4 and 5 seconds and the divisor is 4, so 500 bytes per second.
  EXPECT_EQ(2000u / 4, merged->WriteThroughput);
  EXPECT_EQ(0u, merged->ReadThroughput);
  EXPECT_EQ(250u, merged->CloneThroughput);
  // One member at version 6 changes the formula for the team, even though preferred member 1 is at
  // 8. Cloned bytes no longer count as read, and the ratio falls from 80 to 3000 / 100 = 30.
  jobs[0].ServerTransportStatistics.NegotiatedProtocolVersion = 6;
  ASSERT_EQ(0, osCltTeamPrv_MergeJobStatistics(&log, 1, 0b11, jobs.get(), merged.get()));
  EXPECT_EQ(300u * 10 / 100, merged->DedupeReadRatioTimesTen);
}

// Transport totals are summed on their own and inside the job statistics;
// inside the pipeline statistics they are the preferred member's.
TEST_F(MergeTest, TransportTotalsSumExceptInsideThePipeline) {
  auto transports = members<TransportStatisticsType>();
  auto jobs = members<ObjectDataJobType>();
  // Members 1 and 4 match mask 0b10010, so bit positions and slots have to agree and the gap
  // between them must be skipped.
  for (uint32_t m : {1u, 4u}) {
    transports[m].NegotiatedProtocolVersion = 8 + m;
    transports[m].TotalBytesReceived = 10 * m;
    jobs[m].JobStatistics.ServerTransportStatistics.TotalBytesReceived = 10 * m;
    jobs[m].ClientPipelineStatistics.TransportStatistics.TotalBytesReceived = 10 * m;
  }
  TransportStatisticsType merged{};
  ASSERT_EQ(0, osCltTeamPrv_MergeTransportStatistics(&log, 4, 0b10010, transports.get(), &merged));
  // Of versions 9 and 12 the lower is kept, although the preferred member has 12.
  EXPECT_EQ(9u, merged.NegotiatedProtocolVersion);
  EXPECT_EQ(50u, merged.TotalBytesReceived);
  auto job = std::make_unique<ObjectDataJobType>();
  ASSERT_EQ(0, osCltTeamPrv_MergeObjectDataJob(&log, 4, 0b10010, jobs.get(), job.get()));
  EXPECT_EQ(50u, job->JobStatistics.ServerTransportStatistics.TotalBytesReceived);
  // The pipeline gives member 4's 40 alone, where the job statistics gave 10 + 40.
  EXPECT_EQ(40u, job->ClientPipelineStatistics.TransportStatistics.TotalBytesReceived);
}

TEST_F(MergeTest, DataJobAndStoreNestedRulesApply) {
  auto jobs = members<ObjectDataJobType>();
  jobs[1].JobStatusCode = 0;
  // Members 3 and 5 tie as in the status merge, so the lower member's -1404 is the one expected
  // below.
  jobs[3].JobStatusCode = -1404;
  jobs[5].JobStatusCode = -1000;
  jobs[1].ClientPipelineStatistics.LowBWBytesRead = 11;
  jobs[3].ClientPipelineStatistics.HighBWBytesRead = 33;
  jobs[3].ClientPipelineStatistics.TransportStatistics.TotalBytesReceived = 9;
  jobs[5].ClientPipelineStatistics.TransportStatistics.TotalBytesReceived = 4;
  jobs[3].ObjectDataJobTeaming.JobTeamMemberBitMask = 0b101010;
  auto merged = std::make_unique<ObjectDataJobType>();
  // Set beforehand to tell a skipped field from a cleared one: the merge keeps 99 and does not
  // bring in member 1's 11.
  merged->ClientPipelineStatistics.LowBWBytesRead = 99;
  ASSERT_EQ(0, osCltTeamPrv_MergeObjectDataJob(&log, 3, 0b101010, jobs.get(), merged.get()));
  EXPECT_EQ(-1404, merged->JobStatusCode);
  EXPECT_EQ(99u, merged->ClientPipelineStatistics.LowBWBytesRead);  // left as it was
  EXPECT_EQ(33u, merged->ClientPipelineStatistics.HighBWBytesRead);
  EXPECT_EQ(9u, merged->ClientPipelineStatistics.TransportStatistics.TotalBytesReceived);  // preferred totals
  EXPECT_EQ(0b101010u, merged->ObjectDataJobTeaming.JobTeamMemberBitMask);

  auto stores = members<ObjectStoreType>();
  for (int m = 0; m < 2; ++m) {
    stores[m].ObjectStoreStatus.UserDataStored = 30;
    // Just member 1 has data on disk. The ratio uses the sums, (30 + 30) * 10 / (0 + 10) = 60, so
    // member 0's zero does no harm.
    stores[m].ObjectStoreStatus.DedupedDataSizeOnDisk = 10 * m;
    stores[m].ObjectStoreStatus.HealthStatusLevel = 2 + m;
    stores[m].ObjectStoreTeaming.TeamMemberIndex = static_cast<uint8_t>(m);
    stores[m].ObjectStoreTeaming.CreationTeamMemberBitMask = 3;
  }
  auto store = std::make_unique<ObjectStoreType>();
  ASSERT_EQ(0, osCltTeamPrv_MergeObjectStore(&log, 1, 0b11, stores.get(), store.get()));
  EXPECT_EQ(60u, store->ObjectStoreStatus.DedupeRatioTimesTen);
  EXPECT_EQ(3u, store->ObjectStoreStatus.HealthStatusLevel);
  // The merged store belongs to no single member: the index is 0 although preferred member 1
  // carries index 1.
  EXPECT_EQ(0u, store->ObjectStoreTeaming.TeamMemberIndex);
  stores[0].ObjectStoreStatus.DedupedDataSizeOnDisk = 0;
  stores[1].ObjectStoreStatus.DedupedDataSizeOnDisk = 0;
  // The expected level equals that of preferred member 1 both times, 3 against 2 and then 0
  // against 2. Taking the highest number would give 2 here.
  stores[1].ObjectStoreStatus.HealthStatusLevel = 0;
  ASSERT_EQ(0, osCltTeamPrv_MergeObjectStore(&log, 1, 0b11, stores.get(), store.get()));
  // With nothing on disk for either member the divisor is 0, and the ratio is reported as 0.
  EXPECT_EQ(0u, store->ObjectStoreStatus.DedupeRatioTimesTen);
  EXPECT_EQ(0u, store->ObjectStoreStatus.HealthStatusLevel);
}

}  // namespace

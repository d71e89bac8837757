// Blackout and throttle policies.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_transport/PolicyRecords.h"

namespace {

// Window i of a week: active on odd days, i:10 to i+1:20.
Image blackoutWeek(uint8_t hourOffset) {
  // A window is 5 bytes: active flag, start hour and minute, finish hour and minute, so a week is
  // 35. With offset 10, day 6 runs from 16:10 to 17:20. Offsets above 16 would push the last
  // finish hour past 23.
  Image image;
  for (uint8_t day = 0; day < 7; ++day) image.u8(day & 1).u8(day + hourOffset).u8(10).u8(day + hourOffset + 1).u8(20);
  return image;
}

// One override flag and two weeks make 1 + 35 + 35 = 71 bytes. Up to version 4 two more weeks
// follow, 70 bytes, for 141 in all.
Image blackoutPolicyImage(uint8_t version) {
  Image image = Image().u8(1).append(blackoutWeek(0)).append(blackoutWeek(10));
  if (version <= 4) image.zeros(70);
  return image;
}

// The finish, 0:00, is earlier than the start, 23:59, and still passes: each field is judged
// alone, not the order of the two times.
TEST(BlackoutRecords, WindowTwentyThreeFiftyNineToMidnight) {
  const auto window = checkImage<BlackoutWindowType>(&osCltTrnPrv_FrameOSBlackoutWindowRecord,
                                                     &osCltTrnPrv_UnframeOSBlackoutWindowRecord, 12,
                                                     Image().u8(1).u8(0x17).u8(0x3B).u8(0).u8(0));
  EXPECT_EQ(1, window.Active);
  EXPECT_EQ(23, window.BlackoutWindowStartTimeHoursLocal);
  EXPECT_EQ(59, window.BlackoutWindowStartTimeMinutesLocal);
  EXPECT_EQ(0, window.BlackoutWindowFinishTimeHoursLocal);
}

TEST(BlackoutRecords, PolicyIs71BytesFromVersion5And141Before) {
  // 4 and 5 sit on either side of the layout change.
  for (uint8_t version : {3, 4, 5, 12}) {
    SCOPED_TRACE(int(version));
    const Image image = blackoutPolicyImage(version);
    EXPECT_EQ(OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(version), image.size());
    const auto policy = checkImage<BlackoutPolicyType>(&osCltTrnPrv_FrameOSBlackoutPolicyRecord,
                                                       &osCltTrnPrv_UnframeOSBlackoutPolicyRecord, version, image);
    EXPECT_EQ(1, policy.BlackoutNowOverrideInPlace);
    EXPECT_EQ(1, policy.PrimaryBlackoutWindow[3].Active);
    EXPECT_EQ(3, policy.PrimaryBlackoutWindow[3].BlackoutWindowStartTimeHoursLocal);
    // Day 6 with offset 10 finishes at hour 6 + 10 + 1 = 17.
    EXPECT_EQ(17, policy.SecondaryBlackoutWindow[6].BlackoutWindowFinishTimeHoursLocal);
    EXPECT_EQ(20, policy.SecondaryBlackoutWindow[6].BlackoutWindowFinishTimeMinutesLocal);
  }
  EXPECT_EQ(141u, OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(4));
  EXPECT_EQ(71u, OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(5));
}

TEST(BlackoutRecords, Version4ExtraWindowsAreCheckedThenDropped) {
  Image image = blackoutPolicyImage(5);
  // Unlike the zeros that blackoutPolicyImage adds, these extra weeks hold real times, so a value
  // leaking into the record would show.
  image.append(blackoutWeek(1)).append(blackoutWeek(2));
  BlackoutPolicyType withExtras{};
  ASSERT_EQ(0, unframeBytes(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, 4, image.bytes(), 141, 141, withExtras).status);
  BlackoutPolicyType plain{};
  // The same bytes are read again as version 5, which stops after the first 71.
  ASSERT_EQ(0, unframeBytes(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, 5, image.bytes(), 71, 71, plain).status);
  // Both records start zeroed, so the comparison covers the whole struct and not just chosen
  // fields.
  EXPECT_EQ(0, std::memcmp(&plain, &withExtras, sizeof plain));

  // 71 bytes of policy, then nine extra windows of 5 bytes, then the active flag: byte 117. Hour
  // 24 is one past the limit, and the record fails although the window would be dropped.
  image[71 + 5 * 9 + 1] = 24;  // start hour of an extra window
  EXPECT_EQ(-9404,
            unframeBytes(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, 4, image.bytes(), 141, 141, withExtras).status);
}

TEST(BlackoutRecords, BadWindowFieldsFailWithTheirCodes) {
  struct Case {
    // Offset inside the 5-byte window. Byte 0 is the flag, 1 and 3 are hours, 2 and 4 are minutes,
    // which explains the repeated codes.
    size_t byte;
    uint8_t value;
    int32_t code;
  } cases[] = {{0, 2, -9400}, {1, 24, -9404}, {2, 60, -9405}, {3, 24, -9404}, {4, 60, -9405}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    // In the secondary window of day 2, inside a policy.
    Image image = blackoutPolicyImage(5);
    // Skips the override flag, the primary week and two secondary windows: 1 + 35 + 10 = 46.
    image[1 + 35 + 10 + c.byte] = c.value;
    BlackoutPolicyType policy{};
    const CodecResult result =
        unframeBytes(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, 5, image.bytes(), 71, 71, policy);
    EXPECT_EQ(c.code, result.status);
    EXPECT_EQ(0u, result.moved);
    if (c.byte == 0) continue;  // the active flag is not judged when framing
    // Treats the window's five one-byte members as an array, so this relies on them being declared
    // in the same order as the bytes of the record.
    uint8_t* fields = &policy.SecondaryBlackoutWindow[2].Active;
    // Clears what the failed read left in this window, so the field set next is its only bad one.
    std::fill(fields, fields + 5, 0);
    fields[c.byte] = c.value;
    EXPECT_EQ(c.code, frameBytes(&osCltTrnPrv_FrameOSBlackoutPolicyRecord, 5, policy, 71, 71).status);
  }
  Image overrideTwo = blackoutPolicyImage(5);
  overrideTwo[0] = 2;
  BlackoutPolicyType policy{};
  EXPECT_EQ(-9400,
            unframeBytes(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, 5, overrideTwo.bytes(), 71, 71, policy).status);
}

// 1 + 8 + 4 = 13 bytes, with the eight-byte bandwidth between the flag and the times.
Image throttleWindow(uint8_t active, uint64_t bandwidth, uint8_t sh, uint8_t sm, uint8_t fh, uint8_t fm) {
  return Image().u8(active).u64(bandwidth).u8(sh).u8(sm).u8(fh).u8(fm);
}

TEST(ThrottleRecords, PolicyIs190Bytes) {
  Image image = Image().u64(1000000);
  // Days 0 to 6 fill the primary week and 7 to 13 the secondary one, so SecondaryThrottleWindow[1]
  // is day 8 and starts at hour 8. The total is 8 + 14 * 13 = 190 bytes.
  for (uint8_t day = 0; day < 14; ++day) image.append(throttleWindow(day % 2, 1000ull * day, day, 30, day + 1, 45));
  ASSERT_EQ(190u, image.size());
  const auto policy = checkImage<ThrottlePolicyType>(&osCltTrnPrv_FrameOSThrottlePolicyRecord,
                                                     &osCltTrnPrv_UnframeOSThrottlePolicyRecord, 12, image);
  EXPECT_EQ(1000000u, policy.GeneralBandwidthThrottleBytesPerSecond);
  EXPECT_EQ(5000u, policy.PrimaryThrottleWindow[5].BandwidthThrottleBytesPerSecond);
  EXPECT_EQ(1, policy.PrimaryThrottleWindow[5].Active);
  EXPECT_EQ(8, policy.SecondaryThrottleWindow[1].ThrottleWindowStartTimeHoursLocal);
  EXPECT_EQ(45, policy.SecondaryThrottleWindow[6].ThrottleWindowFinishTimeMinutesLocal);
}

// Bandwidth has no upper limit: all 64 bits set comes back unchanged.
TEST(ThrottleRecords, MaximumBandwidthRoundTripsAndHour24Fails) {
  const auto window = checkImage<ThrottleWindowType>(&osCltTrnPrv_FrameOSThrottleWindowRecord,
                                                     &osCltTrnPrv_UnframeOSThrottleWindowRecord, 12,
                                                     throttleWindow(1, ~0ull, 0, 0, 23, 59));
  EXPECT_EQ(~0ull, window.BandwidthThrottleBytesPerSecond);

  ThrottleWindowType bad = window;
  bad.ThrottleWindowFinishTimeHoursLocal = 24;
  EXPECT_EQ(-9404, frameBytes(&osCltTrnPrv_FrameOSThrottleWindowRecord, 12, bad, 13, 13).status);
  ThrottleWindowType read{};
  // The window is inactive, yet its start hour is still judged.
  EXPECT_EQ(-9404, unframeBytes(&osCltTrnPrv_UnframeOSThrottleWindowRecord, 12,
                                throttleWindow(0, 0, 24, 0, 0, 0).bytes(), 13, 13, read)
                       .status);
}

}  // namespace

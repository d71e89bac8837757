// The copy-job blackout and throttle policies: two weekly schedules of
// windows, index 0 to 6 from Sunday to Saturday, primary and secondary.
#pragma once

#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"

// Plain in-memory structs for the two copy-job policies, the byte sizes of their wire records, and
// the declarations of the functions that frame and unframe them. Each policy is one policy-wide
// field followed by two arrays of seven windows. The wire sizes are separate constants because the
// fields are packed there, while the compiler may pad the structs.
inline constexpr uint32_t OSCLT_DAYS_PER_WEEK = 7;

struct BlackoutWindowType {
  uint8_t Active;  // boolean
  uint8_t BlackoutWindowStartTimeHoursLocal;
  uint8_t BlackoutWindowStartTimeMinutesLocal;
  uint8_t BlackoutWindowFinishTimeHoursLocal;
  uint8_t BlackoutWindowFinishTimeMinutesLocal;
};

struct BlackoutPolicyType {
  uint8_t BlackoutNowOverrideInPlace;  // boolean
  BlackoutWindowType PrimaryBlackoutWindow[OSCLT_DAYS_PER_WEEK];
  BlackoutWindowType SecondaryBlackoutWindow[OSCLT_DAYS_PER_WEEK];
};

struct ThrottleWindowType {
  uint8_t Active;  // boolean
  uint64_t BandwidthThrottleBytesPerSecond;
  uint8_t ThrottleWindowStartTimeHoursLocal;
  uint8_t ThrottleWindowStartTimeMinutesLocal;
  uint8_t ThrottleWindowFinishTimeHoursLocal;
  uint8_t ThrottleWindowFinishTimeMinutesLocal;
};

struct ThrottlePolicyType {
  uint64_t GeneralBandwidthThrottleBytesPerSecond;
  ThrottleWindowType PrimaryThrottleWindow[OSCLT_DAYS_PER_WEEK];
  ThrottleWindowType SecondaryThrottleWindow[OSCLT_DAYS_PER_WEEK];
};

inline constexpr uint32_t OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE = 5;
// One flag byte, eight rate bytes and four time bytes make 13. The struct is usually larger, since
// the 64-bit rate is aligned, so sizeof must not replace this constant.
inline constexpr uint32_t OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE = 13;
inline constexpr uint32_t OSCLTTRN_THROTTLE_POLICY_RECORD_SIZE = 190;

// Up to version 4 the blackout policy carries fourteen more (unused) windows.
constexpr uint32_t OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(uint8_t protocolVersion) {
  // The longer form is 71 + 14 * 5 = 141 bytes; version 5 and later use 71.
  return protocolVersion <= 4 ? 141 : 71;
}

// One override byte plus 14 windows of 5 bytes gives 71.
static_assert(1 + 2 * OSCLT_DAYS_PER_WEEK * OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE == 71);
// The 8-byte general rate plus 14 windows of 13 bytes gives 190.
static_assert(8 + 2 * OSCLT_DAYS_PER_WEEK * OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE ==
              OSCLTTRN_THROTTLE_POLICY_RECORD_SIZE);

OSCLTTRN_FRAME_FUNCTION(BlackoutWindowRecord, BlackoutWindowType);
OSCLTTRN_UNFRAME_FUNCTION(BlackoutWindowRecord, BlackoutWindowType);
OSCLTTRN_FRAME_FUNCTION(BlackoutPolicyRecord, BlackoutPolicyType);
OSCLTTRN_UNFRAME_FUNCTION(BlackoutPolicyRecord, BlackoutPolicyType);
OSCLTTRN_FRAME_FUNCTION(ThrottleWindowRecord, ThrottleWindowType);
OSCLTTRN_UNFRAME_FUNCTION(ThrottleWindowRecord, ThrottleWindowType);
OSCLTTRN_FRAME_FUNCTION(ThrottlePolicyRecord, ThrottlePolicyType);
OSCLTTRN_UNFRAME_FUNCTION(ThrottlePolicyRecord, ThrottlePolicyType);


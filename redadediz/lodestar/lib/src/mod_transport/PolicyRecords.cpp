// Blackout and throttle policy records and their windows.
#include "mod_transport/PolicyRecords.h"

namespace {

// Writes and reads blackout and throttle policies. A policy is one leading field followed by whole
// weeks of windows, first the primary week and then the secondary one, and each window passes
// through the frame or unframe function of its own record. Hours and minutes are judged in both
// directions by small helpers that share limits, error codes and log lines. Writers and readers
// list their fields separately, so a change of order or version rule has to be made in both.
constexpr const char* kHoursLine = "CHECK_HOURS number=%u";
constexpr const char* kMinutesLine = "CHECK_MINUTES number=%u";

// Framing judges a time field before writing it.
ErrorNum frameHours(osclttrn::RecordWriter& out, uint8_t value,
                    const osclttrn::SourceLine& where = osclttrn::SourceLine::current()) {
  // The source line arrives as a default argument and is handed on, so a failure is reported at
  // the field being framed rather than in this helper.
  return out.u8Bounded(value, 23, OSCLTTRN_ERR_HOURS, kHoursLine, where);
}
ErrorNum frameMinutes(osclttrn::RecordWriter& out, uint8_t value,
                      const osclttrn::SourceLine& where = osclttrn::SourceLine::current()) {
  // 59 is the last minute accepted.
  return out.u8Bounded(value, 59, OSCLTTRN_ERR_MINUTES, kMinutesLine, where);
}
// Unframing stores a time field, then judges it.
ErrorNum unframeBounded(osclttrn::RecordReader& in, uint8_t& field, uint32_t maximum, ErrorNum code,
                        const char* line, const osclttrn::SourceLine& where) {
  // A failed read returns at once, so a field that was never filled is not judged.
  if (const ErrorNum status = in.u8(field, where)) return status;
  // The field already holds the value when this refuses it: an hour byte of 24 leaves 24 in the
  // record along with the error. A record whose read failed must not be used.
  return in.checkRange(field, maximum, code, line, where);
}
// Accepts 0 to 23, so midnight is hour 0 and a finish time of 24:00 is refused.
ErrorNum unframeHours(osclttrn::RecordReader& in, uint8_t& field,
                      const osclttrn::SourceLine& where = osclttrn::SourceLine::current()) {
  return unframeBounded(in, field, 23, OSCLTTRN_ERR_HOURS, kHoursLine, where);
}
// Accepts 0 to 59; 60 is refused.
ErrorNum unframeMinutes(osclttrn::RecordReader& in, uint8_t& field,
                        const osclttrn::SourceLine& where = osclttrn::SourceLine::current()) {
  return unframeBounded(in, field, 59, OSCLTTRN_ERR_MINUTES, kMinutesLine, where);
}

// Taking the array by reference keeps its length in the type, so a week of any other length does
// not compile. One template serves blackout and throttle windows, with the record's own function
// passed in.
template <typename Window>
ErrorNum frameWeek(osclttrn::RecordWriter& out, FrameFunction<Window> frame, uint8_t version, uint32_t windowSize,
                   const Window (&week)[OSCLT_DAYS_PER_WEEK]) {
  for (const Window& window : week) {
    // The first window that fails ends the week, and its error goes back unchanged.
    if (const ErrorNum status = out.record(frame, version, windowSize, window)) return status;
  }
  return OSCLT_ERR_SUCCESS;
}

// Fills the caller's array in place, so a failure at the third window leaves the first two already
// replaced.
template <typename Window>
ErrorNum unframeWeek(osclttrn::RecordReader& in, UnframeFunction<Window> unframe, uint8_t version,
                     uint32_t windowSize, Window (&week)[OSCLT_DAYS_PER_WEEK]) {
  for (Window& window : week) {
    // Given the expected window size but no nested record check, unlike the sizedRecord calls of
    // other records.
    if (const ErrorNum status = in.record(unframe, version, windowSize, window)) return status;
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Each time is judged alone, with no comparison of start and finish, so a window from 22:30 to
// 06:15 is written as it stands. The times are judged even when Active is 0, so an inactive window
// needs valid numbers too.
OSCLTTRN_FRAME_FUNCTION(BlackoutWindowRecord, BlackoutWindowType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.boolean(record->Active));
  OSCLTTRN_TRY(frameHours(out, record->BlackoutWindowStartTimeHoursLocal));
  OSCLTTRN_TRY(frameMinutes(out, record->BlackoutWindowStartTimeMinutesLocal));
  OSCLTTRN_TRY(frameHours(out, record->BlackoutWindowFinishTimeHoursLocal));
  OSCLTTRN_TRY(frameMinutes(out, record->BlackoutWindowFinishTimeMinutesLocal));
  return out.finish(recordSize, cursor);
}

// Must follow the field order of the writer above. Each field is stored before it is judged, so a
// refused record may be partly filled.
OSCLTTRN_UNFRAME_FUNCTION(BlackoutWindowRecord, BlackoutWindowType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.boolean(record->Active));
  OSCLTTRN_TRY(unframeHours(in, record->BlackoutWindowStartTimeHoursLocal));
  OSCLTTRN_TRY(unframeMinutes(in, record->BlackoutWindowStartTimeMinutesLocal));
  OSCLTTRN_TRY(unframeHours(in, record->BlackoutWindowFinishTimeHoursLocal));
  OSCLTTRN_TRY(unframeMinutes(in, record->BlackoutWindowFinishTimeMinutesLocal));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(BlackoutPolicyRecord, BlackoutPolicyType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.boolean(record->BlackoutNowOverrideInPlace));
  OSCLTTRN_TRY(frameWeek(out, &osCltTrnPrv_FrameOSBlackoutWindowRecord, protocolVersion,
                         OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE, record->PrimaryBlackoutWindow));
  OSCLTTRN_TRY(frameWeek(out, &osCltTrnPrv_FrameOSBlackoutWindowRecord, protocolVersion,
                         OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE, record->SecondaryBlackoutWindow));
  // Up to version 4 the record has room for four weeks, twice as many windows as the policy holds,
  // so two more weeks have to be written to fill it.
  if (protocolVersion <= 4) {
    // Value-initialised, so every filler window is inactive and runs from 0:00 to 0:00, which
    // passes the hour and minute checks.
    const BlackoutWindowType unused[OSCLT_DAYS_PER_WEEK] = {};
    for (int run = 0; run < 2; ++run) {
      OSCLTTRN_TRY(frameWeek(out, &osCltTrnPrv_FrameOSBlackoutWindowRecord, protocolVersion,
                             OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE, unused));
    }
  }
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(BlackoutPolicyRecord, BlackoutPolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.boolean(record->BlackoutNowOverrideInPlace));
  OSCLTTRN_TRY(unframeWeek(in, &osCltTrnPrv_UnframeOSBlackoutWindowRecord, protocolVersion,
                           OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE, record->PrimaryBlackoutWindow));
  OSCLTTRN_TRY(unframeWeek(in, &osCltTrnPrv_UnframeOSBlackoutWindowRecord, protocolVersion,
                           OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE, record->SecondaryBlackoutWindow));
  // These two weeks have to be read although nothing keeps them, because the record is not used up
  // without them. An hour of 24 in one of them still fails the whole policy.
  if (protocolVersion <= 4) {
    // Checked like the others, then dropped.
    BlackoutWindowType unused[OSCLT_DAYS_PER_WEEK] = {};
    // Both runs fill the same local array, the second over the first, and the caller's record is
    // not touched.
    for (int run = 0; run < 2; ++run) {
      OSCLTTRN_TRY(unframeWeek(in, &osCltTrnPrv_UnframeOSBlackoutWindowRecord, protocolVersion,
                               OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE, unused));
    }
  }
  return in.finish(recordSize, cursor);
}

// Laid out like a blackout window, with the 8-byte bandwidth between the flag and the times.
OSCLTTRN_FRAME_FUNCTION(ThrottleWindowRecord, ThrottleWindowType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.boolean(record->Active));
  OSCLTTRN_TRY(out.u64(record->BandwidthThrottleBytesPerSecond));
  OSCLTTRN_TRY(frameHours(out, record->ThrottleWindowStartTimeHoursLocal));
  OSCLTTRN_TRY(frameMinutes(out, record->ThrottleWindowStartTimeMinutesLocal));
  OSCLTTRN_TRY(frameHours(out, record->ThrottleWindowFinishTimeHoursLocal));
  OSCLTTRN_TRY(frameMinutes(out, record->ThrottleWindowFinishTimeMinutesLocal));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(ThrottleWindowRecord, ThrottleWindowType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.boolean(record->Active));
  // Any value is accepted; no limit is set on the rate here.
  OSCLTTRN_TRY(in.u64(record->BandwidthThrottleBytesPerSecond));
  OSCLTTRN_TRY(unframeHours(in, record->ThrottleWindowStartTimeHoursLocal));
  OSCLTTRN_TRY(unframeMinutes(in, record->ThrottleWindowStartTimeMinutesLocal));
  OSCLTTRN_TRY(unframeHours(in, record->ThrottleWindowFinishTimeHoursLocal));
  OSCLTTRN_TRY(unframeMinutes(in, record->ThrottleWindowFinishTimeMinutesLocal));
  return in.finish(recordSize, cursor);
}

// Has no version branch: every version carries the general rate and two weeks, without the filler
// weeks of the blackout policy.
OSCLTTRN_FRAME_FUNCTION(ThrottlePolicyRecord, ThrottlePolicyType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.u64(record->GeneralBandwidthThrottleBytesPerSecond));
  OSCLTTRN_TRY(frameWeek(out, &osCltTrnPrv_FrameOSThrottleWindowRecord, protocolVersion,
                         OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE, record->PrimaryThrottleWindow));
  OSCLTTRN_TRY(frameWeek(out, &osCltTrnPrv_FrameOSThrottleWindowRecord, protocolVersion,
                         OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE, record->SecondaryThrottleWindow));
  return out.finish(recordSize, cursor);
}

// Reads the weeks straight into the record, so an error in the secondary week comes after the rate
// and the primary week have been replaced.
OSCLTTRN_UNFRAME_FUNCTION(ThrottlePolicyRecord, ThrottlePolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u64(record->GeneralBandwidthThrottleBytesPerSecond));
  OSCLTTRN_TRY(unframeWeek(in, &osCltTrnPrv_UnframeOSThrottleWindowRecord, protocolVersion,
                           OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE, record->PrimaryThrottleWindow));
  OSCLTTRN_TRY(unframeWeek(in, &osCltTrnPrv_UnframeOSThrottleWindowRecord, protocolVersion,
                           OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE, record->SecondaryThrottleWindow));
  return in.finish(recordSize, cursor);
}

/*
 * Walks a week of primary and secondary time windows and stops at the first with an hour or minute
 * out of range. One pair of templates serves both policy kinds: the names structs supply the
 * record type, the pointers to its fields and the log texts. The public validators deal with a
 * null policy and pass down their own function name for the log lines.
 */
#include "mod_lib/PolicyValidate.h"

namespace {

// The field names and texts of one policy kind.
struct BlackoutNames {
  using Window = BlackoutWindowType;
  // windowIsValid passes two unsigned values, start then finish, so the hours and minutes texts
  // must keep two %u in that order.
  static constexpr const char* kHoursLine =
      "Invalid time detected. BlackoutWindowStartTimeHoursLocal : %u. BlackoutWindowFinishTimeHoursLocal : %u.";
  static constexpr const char* kMinutesLine =
      "Invalid time detected. BlackoutWindowStartTimeMinutesLocal : %u. BlackoutWindowFinishTimeMinutesLocal : %u.";
  // The %d here and in the secondary text takes the day index, counted from 0.
  static constexpr const char* kPrimaryLine = "Invalid primary blackout window detected at entry : %d.";
  static constexpr const char* kSecondaryLine = "Invalid secondary blackout window detected at entry : %d.";
  // Member pointers let one template read fields that are named differently in each record. All
  // four have the same type, so swapping two would still compile.
  static constexpr uint8_t Window::*kStartHours = &Window::BlackoutWindowStartTimeHoursLocal;
  static constexpr uint8_t Window::*kStartMinutes = &Window::BlackoutWindowStartTimeMinutesLocal;
  static constexpr uint8_t Window::*kFinishHours = &Window::BlackoutWindowFinishTimeHoursLocal;
  static constexpr uint8_t Window::*kFinishMinutes = &Window::BlackoutWindowFinishTimeMinutesLocal;
};

// Has the same member names as BlackoutNames because the templates look them up by name; a further
// policy kind would need the full set.
struct ThrottleNames {
  using Window = ThrottleWindowType;
  static constexpr const char* kHoursLine =
      "Invalid time detected. ThrottleWindowStartTimeHoursLocal : %u. ThrottleWindowFinishTimeHoursLocal : %u.";
  static constexpr const char* kMinutesLine =
      "Invalid time detected. ThrottleWindowStartTimeMinutesLocal : %u. ThrottleWindowFinishTimeMinutesLocal : %u.";
  static constexpr const char* kPrimaryLine = "Invalid primary throttle window detected at entry : %d.";
  static constexpr const char* kSecondaryLine = "Invalid secondary throttle window detected at entry : %d.";
  static constexpr uint8_t Window::*kStartHours = &Window::ThrottleWindowStartTimeHoursLocal;
  static constexpr uint8_t Window::*kStartMinutes = &Window::ThrottleWindowStartTimeMinutesLocal;
  static constexpr uint8_t Window::*kFinishHours = &Window::ThrottleWindowFinishTimeHoursLocal;
  static constexpr uint8_t Window::*kFinishMinutes = &Window::ThrottleWindowFinishTimeMinutesLocal;
};

// Logged under the public validator's name.
#define POLICY_LOG(context, function, ...) \
  osCltTbl_Log((context), OSCLT_LOG_LEVEL_ERROR, __FILE__, (function), __LINE__, __VA_ARGS__)

// Each value is checked on its own and start is never compared with finish, so 22:00 to 06:00
// passes, while a finish hour of 24 fails.
template <typename Names>
bool windowIsValid(LogContextType* context, const char* function, const typename Names::Window& window) {
  // The fields are unsigned, so only the upper bound needs a test.
  const unsigned startHours = window.*Names::kStartHours, finishHours = window.*Names::kFinishHours;
  if (startHours > 23 || finishHours > 23) {
    POLICY_LOG(context, function, Names::kHoursLine, startHours, finishHours);
    return false;
  }
  const unsigned startMinutes = window.*Names::kStartMinutes, finishMinutes = window.*Names::kFinishMinutes;
  if (startMinutes > 59 || finishMinutes > 59) {
    POLICY_LOG(context, function, Names::kMinutesLine, startMinutes, finishMinutes);
    return false;
  }
  return true;
}

// Day by day, the primary window before the secondary one.
template <typename Names>
int32_t validateWeek(LogContextType* context, const char* function,
                     const typename Names::Window (&primary)[OSCLT_DAYS_PER_WEEK],
                     const typename Names::Window (&secondary)[OSCLT_DAYS_PER_WEEK]) {
  // A bad window gives two log lines, its values from windowIsValid and then its day from here.
  // Later windows are not looked at.
  for (int day = 0; day < static_cast<int>(OSCLT_DAYS_PER_WEEK); ++day) {
    if (!windowIsValid<Names>(context, function, primary[day])) {
      POLICY_LOG(context, function, Names::kPrimaryLine, day);
      return -1;
    }
    if (!windowIsValid<Names>(context, function, secondary[day])) {
      POLICY_LOG(context, function, Names::kSecondaryLine, day);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int32_t osCltVal_ValidateBlackoutPolicy(LogContextType* context, const BlackoutPolicyType* policy) {
  if (!policy) {
    OSCLT_LOG_ERROR(context, "NULL pBlackoutPolicy pointer check failed.");
    return -1;
  }
  // __func__ is taken here because inside the templates it would name the helper instead.
  return validateWeek<BlackoutNames>(context, __func__, policy->PrimaryBlackoutWindow,
                                     policy->SecondaryBlackoutWindow);
}

int32_t osCltVal_ValidateThrottlePolicy(LogContextType* context, const ThrottlePolicyType* policy) {
  if (!policy) {
    OSCLT_LOG_ERROR(context, "NULL pThrottlePolicy pointer check failed.");
    return -1;
  }
  return validateWeek<ThrottleNames>(context, __func__, policy->PrimaryThrottleWindow,
                                     policy->SecondaryThrottleWindow);
}

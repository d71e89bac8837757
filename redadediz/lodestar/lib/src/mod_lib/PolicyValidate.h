// Validation of the copy-job blackout and throttle policies before they are
// sent: every window's hours at most 23 and minutes at most 59.
#pragma once

#include <cstdint>

#include "mod_lib/SessionLog.h"
#include "mod_transport/PolicyRecords.h"

// 0 valid, -1 invalid (null or a window out of range, logged with its day).
int32_t osCltVal_ValidateBlackoutPolicy(LogContextType* context, const BlackoutPolicyType* policy);
int32_t osCltVal_ValidateThrottlePolicy(LogContextType* context, const ThrottlePolicyType* policy);

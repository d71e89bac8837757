// What the bid session's files share: the member bit and the refusal of a
// missing argument.
#pragma once

#include "mod_bid/ClientBid.h"

namespace bidsteps {

inline constexpr TeamMemberBitMask bit(uint32_t index) { return TeamMemberBitMask{1} << index; }

// -1100 with its cause at ERROR and the GOTO line.
inline ErrorNum refuse(LogContextType* log, const char* cause) {
  OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "%s", cause);
  return OSCLT_CLTERR_NULL_PARAMETER;
}

}  // namespace bidsteps

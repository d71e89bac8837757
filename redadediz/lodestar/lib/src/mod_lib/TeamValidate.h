// Validation of the parts of a teaming policy: its capabilities against what
// the server supports, the bid tuning and the routing against the members.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/TeamMembers.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/TeamingRecords.h"

// Each returns 0 when valid and -1 (after one error line) when not.

// Only a null record fails.
int32_t osCltVal_ValidateClientTeamCapabilities(LogContextType* context, const TeamCapabilitiesType* capabilities);
// Every capability asked for must be one the server supports.
int32_t osCltVal_ValidateServerTeamCapabilities(LogContextType* context,
                                                const ServerCapabilitiesType* serverCapabilities,
                                                const TeamCapabilitiesType* capabilities);
// BidFrequency non-zero, both thresholds at most 100, SpaceMeasure 0 or 1.
int32_t osCltVal_ValidateBidProperties(LogContextType* context, const BidPropertiesType* bidProperties);
// Enough members (restricted ones, when restricted) for the duplication, and
// a restriction that names configured members only.
int32_t osCltVal_ValidateRoutingProperties(LogContextType* context, const TeamMembersType* teamMembers,
                                           const RoutingPropertiesType* routingProperties);

// A teaming policy against the server: 0, -1100 for a null record, -1812 when
// a teamed policy is not supported or invalid, or a non-teamed one is not blank.
// A teamed policy whose capabilities, bid and routing properties are all blank
// needs valid members only.
ErrorNum osCltVal_ValidateTeamingPolicy(LogContextType* context, const TeamingPolicyType* policy,
                                        const ServerCapabilitiesType* serverCapabilities);

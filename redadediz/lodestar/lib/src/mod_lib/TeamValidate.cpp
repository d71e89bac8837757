/*
 * Checks a teaming policy before use, turning the outcome into one status.
 * osCltVal_ValidateTeamingPolicy picks the path: a non-teamed policy only has to be blank, while a
 * teamed one goes through validTeamedPolicy, which checks the members first and then, unless the
 * rest is blank, the capabilities, bid and routing parts. The part validators keep no state and
 * return 0 or -1, so they can also be called singly. Routing reads the member table too, which is
 * why it comes after the members have passed.
 */
#include "mod_lib/TeamValidate.h"

#include <bit>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"

// Looks at no flag, so any combination passes here; whether the flags can be honoured is decided
// against the server's record.
int32_t osCltVal_ValidateClientTeamCapabilities(LogContextType* context, const TeamCapabilitiesType* capabilities) {
  if (!capabilities) {
    OSCLT_LOG_ERROR(context, "NULL pTeamCapabilities pointer check failed.");
    return -1;
  }
  return 0;
}

int32_t osCltVal_ValidateServerTeamCapabilities(LogContextType* context,
                                                const ServerCapabilitiesType* serverCapabilities,
                                                const TeamCapabilitiesType* capabilities) {
  if (!serverCapabilities) {
    OSCLT_LOG_ERROR(context, "NULL pServerCapabilities pointer check failed.");
    return -1;
  }
  if (!capabilities) {
    OSCLT_LOG_ERROR(context, "NULL pTeamCapabilities pointer check failed.");
    return -1;
  }
  struct Requirement {
    bool asked;
    bool supported;
    const char* line;
  };
  // The flags are reduced to booleans next to the server's support for each. Table order decides
  // which line is logged when several are unsupported, as the loop stops at the first.
  const Requirement requirements[] = {
      {capabilities->AllowAddTeamMembers != 0, serverCapabilities->SupportTeamingAddTeamMembers,
       "Add team members not supported."},
      {capabilities->AllowRemoveTeamMembers != 0, serverCapabilities->SupportTeamingRemoveTeamMembers,
       "Remove team members not supported."},
      {capabilities->AllowDegradedOperation != 0, serverCapabilities->SupportTeamingDegradedOperation,
       "Degrade operation not supported."},
      {capabilities->AllowRedundancy != 0, serverCapabilities->SupportTeamingRedundancy, "Redundancy not supported."},
  };
  for (const Requirement& requirement : requirements) {
    if (requirement.asked && !requirement.supported) {
      OSCLT_LOG_ERROR(context, "%s", requirement.line);
      return -1;
    }
  }
  return 0;
}

int32_t osCltVal_ValidateBidProperties(LogContextType* context, const BidPropertiesType* bidProperties) {
  // The null test has to lead the chain, since each later branch reads the record. The first
  // failing branch names the only line logged.
  const char* failure = nullptr;
  if (!bidProperties) {
    failure = "NULL pBidProperties pointer check failed.";
  } else if (bidProperties->BidFrequency == 0) {
    failure = "Invalid Bid Frequency";
  } else if (bidProperties->BidWinnerThreshold > 100) {
    failure = "Invalid Bid Winner Threshold";
  } else if (bidProperties->ReroutingThreshold > 100) {
    failure = "Invalid Rerouting Threshold";
  } else if (bidProperties->SpaceMeasure > 1) {
    failure = "Invalid Space Measure";
  }
  if (!failure) return 0;
  OSCLT_LOG_ERROR(context, "%s", failure);
  return -1;
}

int32_t osCltVal_ValidateRoutingProperties(LogContextType* context, const TeamMembersType* teamMembers,
                                           const RoutingPropertiesType* routingProperties) {
  if (!teamMembers) {
    OSCLT_LOG_ERROR(context, "NULL pTeamMembers pointer check failed.");
    return -1;
  }
  if (!routingProperties) {
    OSCLT_LOG_ERROR(context, "NULL pRoutingProperties pointer check failed.");
    return -1;
  }
  // Compared without adding to the duplication, which may be any u64.
  const uint64_t duplication = routingProperties->SegmentDuplication;
  // Zero members is tested first because 0 - 1 would wrap to the largest u64 and let every
  // duplication through. With 3 members, a duplication of 2 passes and 3 fails.
  if (teamMembers->NumTeamMembers == 0 || duplication > uint64_t{teamMembers->NumTeamMembers} - 1) {
    OSCLT_LOG_ERROR(context, "Insufficient number of team members for amount of segment duplication.");
    return -1;
  }
  const TeamMemberBitMask restriction = routingProperties->RestrictToTeamMemberBitMask;
  // Zero means no restriction. Leaving here also keeps the popcount below at 1 or more, so
  // subtracting 1 cannot wrap.
  if (restriction == 0) return 0;
  TeamMemberBitMask configured = 0;
  // Walks every slot rather than the first NumTeamMembers, so gaps between configured members are
  // allowed; bit n stands for slot n.
  for (uint32_t index = 0; index < OSCLT_MAXIMUM_TEAM_MEMBERS; ++index) {
    if (teamMembers->TeamMember[index].Configured) configured |= TeamMemberBitMask{1} << index;
  }
  // A restriction of 0b0110 over configured 0b0011 leaves 0b0100, a slot with no member, and is
  // refused.
  if ((restriction & ~configured) != 0) {
    OSCLT_LOG_ERROR(context, "RestrictToTeamMemberBitMask  is not subset of teamMemberBitMask.");
    return -1;
  }
  // A restriction of 0b0101 selects two members, so a duplication of 1 passes and 2 fails, however
  // many members the team has.
  if (duplication > static_cast<uint64_t>(std::popcount(restriction)) - 1) {
    OSCLT_LOG_ERROR(context, "Insufficient number of restricted team members for amount of segment duplication.");
    return -1;
  }
  return 0;
}

namespace {

// The checks of a teamed policy on a server that supports teaming; true when valid.
bool validTeamedPolicy(LogContextType* context, const TeamingPolicyType& policy,
                       const ServerCapabilitiesType& serverCapabilities) {
  if (policy.TeamMembers.NumTeamMembers == 0 || osCltVal_ValidateTeamMembers(context, &policy.TeamMembers) != 0)
    return false;
  // The shortcut needs all three parts blank. Setting just one brings in every check below, so a
  // policy that only asks for a capability must also carry a non-zero BidFrequency.
  if (osCltRelOps_IsBlankTeamCapabilities(&policy.TeamCapabilities) &&
      osCltRelOps_IsBlankBidProperties(&policy.BidProperties) &&
      osCltRelOps_IsBlankRoutingProperties(&policy.RoutingProperties)) {
    return true;
  }
  return osCltVal_ValidateClientTeamCapabilities(context, &policy.TeamCapabilities) == 0 &&
         osCltVal_ValidateServerTeamCapabilities(context, &serverCapabilities, &policy.TeamCapabilities) == 0 &&
         osCltVal_ValidateBidProperties(context, &policy.BidProperties) == 0 &&
         osCltVal_ValidateRoutingProperties(context, &policy.TeamMembers, &policy.RoutingProperties) == 0;
}

}  // namespace

ErrorNum osCltVal_ValidateTeamingPolicy(LogContextType* context, const TeamingPolicyType* policy,
                                        const ServerCapabilitiesType* serverCapabilities) {
  ErrorNum status = OSCLT_ERR_SUCCESS;
  if (!policy || !serverCapabilities) {
    status = OSCLT_CLTERR_NULL_PARAMETER;
  } else if (policy->IsTeamed) {
    // An unsupported request fails before its members are looked at.
    if (!serverCapabilities->SupportTeaming || !validTeamedPolicy(context, *policy, *serverCapabilities))
      status = OSCLT_ERR_INVALID_TEAMING_POLICY;
  } else if (!osCltRelOps_IsBlankTeamingPolicy(policy)) {
    // Leftover teaming settings with IsTeamed unset are refused rather than ignored.
    status = OSCLT_ERR_INVALID_TEAMING_POLICY;
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(context, status);
  return status;
}

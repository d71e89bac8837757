/*
 * Holds each configured slot to a complete address and the others to a blank one, tallying the
 * configured slots to compare with the table's own NumTeamMembers. The first mismatch is logged
 * and ends the check with -1, so one call reports at most one problem. The table is only read.
 */
#include "mod_lib/TeamMembers.h"

int32_t osCltVal_ValidateTeamMembers(LogContextType* context, const TeamMembersType* teamMembers) {
  if (!teamMembers) {
    OSCLT_LOG_ERROR(context, "NULL pTeamMembers pointer check failed.");
    return -1;
  }
  uint32_t configured = 0;
  // Visits all slots, not just the first NumTeamMembers, so gaps are allowed: slots 0 and 5
  // configured with a count of 2 pass.
  for (const TeamMemberType& member : teamMembers->TeamMember) {
    const TeamMemberServerAddressType& address = member.ServerAddress;
    if (member.Configured) {
      ++configured;
      if (address.StringSize == 0) {
        OSCLT_LOG_ERROR(context, "Have configured team member with zero length address string.");
        return -1;
      }
      if (address.String[0] == 0) {
        OSCLT_LOG_ERROR(context, "Have configured team member with empty address string.");
        return -1;
      }
      if (address.ServerCommandPort == 0) {
        OSCLT_LOG_ERROR(context, "Have configured team member with zero command port.");
        return -1;
      }
      if (address.ServerDataPort == 0) {
        OSCLT_LOG_ERROR(context, "Have configured team member with zero data port.");
        return -1;
      }
    } else {
      // Clearing Configured alone does not retire a member; its length, first character and both
      // ports must be zero too.
      if (address.StringSize != 0) {
        OSCLT_LOG_ERROR(context, "Have unconfigured team member with non zero length address string.");
        return -1;
      }
      if (address.String[0] != 0) {
        OSCLT_LOG_ERROR(context, "Have unconfigured team member with non empty address string.");
        return -1;
      }
      if (address.ServerCommandPort != 0) {
        OSCLT_LOG_ERROR(context, "Have unconfigured team member with non zero command port.");
        return -1;
      }
      if (address.ServerDataPort != 0) {
        OSCLT_LOG_ERROR(context, "Have unconfigured team member with non zero data port.");
        return -1;
      }
    }
  }
  if (configured != teamMembers->NumTeamMembers) {
    OSCLT_LOG_ERROR(context, "Found %u team members when %u were expected.", configured,
                    static_cast<unsigned>(teamMembers->NumTeamMembers));
    return -1;
  }
  return 0;
}

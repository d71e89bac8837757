// The member table of a teamed store: one slot per member server, slot i is
// member index i and bit i of every TeamMemberBitMask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/SessionLog.h"

struct TeamMemberServerAddressType {
  uint32_t StringSize;
  char String[OSCLT_STRING_CAPACITY];
  uint16_t ServerCommandPort;
  uint16_t ServerDataPort;
};

// An unconfigured slot is blank: no address and zero ports.
struct TeamMemberType {
  bool Configured;
  TeamMemberServerAddressType ServerAddress;
};

struct TeamMembersType {
  uint8_t NumTeamMembers;  // configured slots, 0 to 64
  TeamMemberType TeamMember[OSCLT_MAXIMUM_TEAM_MEMBERS];
};

static_assert(offsetof(TeamMemberServerAddressType, ServerCommandPort) == 260);
static_assert(sizeof(TeamMemberServerAddressType) == 264);
static_assert(offsetof(TeamMemberType, ServerAddress) == 4 && sizeof(TeamMemberType) == 268);
static_assert(offsetof(TeamMembersType, TeamMember) == 4 && sizeof(TeamMembersType) == 4 + 64 * 268);

// 0 when every configured slot has an address and both ports, every other slot
// is blank and NumTeamMembers counts the configured slots; -1 otherwise.
int32_t osCltVal_ValidateTeamMembers(LogContextType* context, const TeamMembersType* teamMembers);

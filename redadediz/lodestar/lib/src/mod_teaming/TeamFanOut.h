// The per-member fan-out the command and data halves of the teaming layer
// share: one thread per member, one record per member slot.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamingTypes.h"

namespace teaming {

inline constexpr TeamMemberBitMask memberBit(uint32_t index) { return TeamMemberBitMask{1} << index; }

// One thread per member of `selected`, each given its own records[i] (whose
// `status` starts at 0 and holds the member's result); the context's
// TransportErrors, when it has them, receives every member's status and the
// worst of them is returned. The records live with the caller until the join.
template <typename Context, typename Record>
ErrorNum fanOut(Context* context, void* (*body)(void*), Record* records, TeamMemberBitMask selected) {
  void* arguments[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t* statuses[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t scratch[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(selected & memberBit(i))) continue;
    records[i].status = 0;
    arguments[i] = &records[i];
    statuses[i] = &records[i].status;
  }
  int32_t* transportErrors = context->TransportErrors ? context->TransportErrors : scratch;
  return osCltThr_SpawnerJoiner(&context->LogContext, body, OSCLT_MAXIMUM_TEAM_MEMBERS, 0, arguments, statuses,
                                transportErrors);
}

// A work area of one record per member slot, zeroed; null when out of memory.
template <typename T>
std::unique_ptr<T[]> workArea() {
  return std::unique_ptr<T[]>(new (std::nothrow) T[OSCLT_MAXIMUM_TEAM_MEMBERS]());
}

}  // namespace teaming

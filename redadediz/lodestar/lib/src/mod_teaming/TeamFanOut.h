// The per-member fan-out the command and data halves of the teaming layer
// share: one thread per member, one record per member slot.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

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

// The same with only the slots of `used` zeroed: the large records of a
// session's open and job would otherwise cost megabytes of clearing for 64
// slots whatever the team's size. The others stay untouched; the caller
// reads no slot outside `used` (zeroSlots() adds slots later).
template <typename T>
void zeroSlots(T* area, TeamMemberBitMask slots) {
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (slots & memberBit(i)) std::memset(static_cast<void*>(&area[i]), 0, sizeof(T));
  }
}
template <typename T>
std::unique_ptr<T[]> workArea(TeamMemberBitMask used) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>);
  std::unique_ptr<T[]> area(new (std::nothrow) T[OSCLT_MAXIMUM_TEAM_MEMBERS]);
  if (area) zeroSlots(area.get(), used);
  return area;
}

}  // namespace teaming

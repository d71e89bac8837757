// The per-member fan-out the command and data halves of the teaming layer
// share: one thread per member, one record per member slot.
#pragma once

#include <cstddef>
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
// With onCaller the lowest member's body runs on the calling thread: for
// bodies that wait on nothing but their own member.
template <typename Context, typename Record>
ErrorNum fanOut(Context* context, void* (*body)(void*), Record* records, TeamMemberBitMask selected,
                bool onCaller = false) {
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
  if (onCaller)
    return osCltThr_SpawnerJoinerOnCaller(&context->LogContext, body, OSCLT_MAXIMUM_TEAM_MEMBERS, 0, arguments,
                                          statuses, transportErrors);
  return osCltThr_SpawnerJoiner(&context->LogContext, body, OSCLT_MAXIMUM_TEAM_MEMBERS, 0, arguments, statuses,
                                transportErrors);
}

// Work areas of 64 member slots run to megabytes for the large records (a
// store record is 18 KiB), and a teamed call takes several. Handed back to
// the system after each call, their pages would be faulted in anew by the
// next one (dearly, on virtual machines); the most recent few are kept for
// the next call instead. Null when out of memory.
void* osCltTeamPrv_TakeWorkArea(size_t bytes) noexcept;
void osCltTeamPrv_GiveBackWorkArea(void* area) noexcept;
struct WorkAreaRelease {
  void operator()(void* area) const noexcept { osCltTeamPrv_GiveBackWorkArea(area); }
};
template <typename T>
using WorkArea = std::unique_ptr<T[], WorkAreaRelease>;

// Room for count records, not cleared; null when out of memory.
template <typename T>
WorkArea<T> takeRecords(size_t count) {
  static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= alignof(std::max_align_t));
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  return WorkArea<T>(static_cast<T*>(osCltTeamPrv_TakeWorkArea(sizeof(T) * count)));
}

// count records, zeroed, kept like the work areas; null when out of memory.
template <typename T>
WorkArea<T> recordArea(size_t count) {
  WorkArea<T> area = takeRecords<T>(count);
  if (area) std::uninitialized_value_construct_n(area.get(), count);
  return area;
}

// A work area of one record per member slot, zeroed; null when out of memory.
template <typename T>
WorkArea<T> workArea() {
  return recordArea<T>(OSCLT_MAXIMUM_TEAM_MEMBERS);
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
WorkArea<T> workArea(TeamMemberBitMask used) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>);
  WorkArea<T> area = takeRecords<T>(OSCLT_MAXIMUM_TEAM_MEMBERS);
  if (area) zeroSlots(area.get(), used);
  return area;
}

}  // namespace teaming

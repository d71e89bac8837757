// The walk shared by every merge: argument checks in their fixed order, the
// ascending visit of the selected members, and the per-field rules.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

namespace teammerge {

constexpr TeamMemberBitMask memberBit(uint32_t index) { return TeamMemberBitMask{1} << index; }
inline constexpr int kNoPreferredCheck = -1;

// fn(index) for every member of mask, ascending. Only the members' bits are
// visited: a listing page runs this several times a row, for a few members
// out of 64 slots.
template <typename Fn>
void forEachMember(TeamMemberBitMask mask, Fn&& fn) {
  for (; mask != 0; mask &= mask - 1) fn(static_cast<uint32_t>(std::countr_zero(mask)));
}

// Log context, mask and (when asked) the preferred member.
inline ErrorNum checkHead(LogContextType* context, TeamMemberBitMask mask, int preferred) {
  if (!context) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The log context is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (mask == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "The bitMaskOfTeamMembers is zero.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (preferred != kNoPreferredCheck &&
      (preferred >= static_cast<int>(OSCLT_MAXIMUM_TEAM_MEMBERS) || !(mask & memberBit(preferred)))) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR,
                   "The bitMaskOfTeamMembers, which is %lx, does not include the preferred team member at index %u.",
                   mask, static_cast<unsigned>(preferred));
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

inline ErrorNum checkEnds(LogContextType* context, const void* from, const void* to, const char* name) {
  if (!from) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeFrom%s is NULL.", name);
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!to) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeTo%s is NULL.", name);
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  return OSCLT_ERR_SUCCESS;
}

// Both of the above: what every merge checks first.
inline ErrorNum checkMerge(LogContextType* context, TeamMemberBitMask mask, int preferred, const void* from,
                           const void* to, const char* name) {
  const ErrorNum status = checkHead(context, mask, preferred);
  return status != OSCLT_ERR_SUCCESS ? status : checkEnds(context, from, to, name);
}

// fold(index, member record, first) for every selected member, ascending.
template <typename T, typename Fold>
ErrorNum walk(LogContextType* context, const char* name, TeamMemberBitMask mask, const T* const* from, Fold&& fold) {
  bool first = true;
  for (TeamMemberBitMask rest = mask; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<uint32_t>(std::countr_zero(rest));
    if (!from[i]) {
      OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeFrom%s is NULL for team member %u.", name, i);
      return OSCLT_CLTERR_NULL_PARAMETER;
    }
    fold(i, *from[i], first);
    first = false;
  }
  if (first) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not process any results.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

template <typename T>
std::array<const T*, OSCLT_MAXIMUM_TEAM_MEMBERS> pointersInto(const T* base) {
  std::array<const T*, OSCLT_MAXIMUM_TEAM_MEMBERS> pointers{};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) pointers[i] = base + i;
  return pointers;
}

// Pointers to a member record nested inside each selected member's outer record.
template <typename Outer, typename Inner>
std::array<const Inner*, OSCLT_MAXIMUM_TEAM_MEMBERS> nestedPointers(const Outer* const* outer,
                                                                    TeamMemberBitMask mask, Inner Outer::*member) {
  std::array<const Inner*, OSCLT_MAXIMUM_TEAM_MEMBERS> pointers{};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if ((mask & memberBit(i)) && outer[i]) pointers[i] = &(outer[i]->*member);
  }
  return pointers;
}

// Field rules; `first` seeds.
template <typename V>
void sum(V& to, V from, bool first) {
  to = first ? from : static_cast<V>(to + from);
}
template <typename V>
void lowest(V& to, V from, bool first) {
  to = first ? from : std::min(to, from);
}
template <typename V>
void highest(V& to, V from, bool first) {
  to = first ? from : std::max(to, from);
}
// 0 means no limit: a member's 0 never replaces.
template <typename V>
void lowestNonZero(V& to, V from, bool first) {
  if (first) {
    to = from;
  } else if (from != 0 && (to == 0 || to > from)) {
    to = from;
  }
}
template <typename V>
void all(V& to, V from, bool first) {
  if (first) {
    to = from;
  } else if (!from) {
    to = V{};
  }
}
template <typename V>
void any(V& to, V from, bool first) {
  if (first) {
    to = from;
  } else if (from) {
    to = static_cast<V>(1);
  }
}
// Lowest rank wins; a current value outside the table is never replaced, an
// equal rank keeps the earlier member's value.
template <typename V>
void ranked(V& to, V from, bool first, uint32_t (*rank)(uint32_t), bool (*inRange)(uint32_t)) {
  if (first) {
    to = from;
  } else if (inRange(to) && rank(to) > rank(from)) {
    to = from;
  }
}

constexpr uint64_t ratio(uint64_t numerator, uint64_t divisor) { return divisor == 0 ? 0 : numerator / divisor; }

}  // namespace teammerge

/*
 * Compares what the members of a team report about their stores, objects and data jobs, and merges
 * their sorted UUID lists into common rows. The stitcher lines up equal UUIDs; the Calc functions
 * measure one record per member against the lowest-numbered member and record differences as
 * flags, and the matching ForError functions turn those flags into a single error code, so a
 * status has to be calculated before it is checked. Further functions compare policies,
 * capabilities, serial numbers and clocks, and resolve member addresses to the address type of a
 * sample. Members are selected by a bit mask whose bit positions index the per-member arrays, and
 * no state is kept between calls.
 */
#include "mod_teaming/ClientTeamConsistency.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <ctime>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/RecordPredicates.h"
#include "mod_lib/Tcp.h"
#include "mod_teaming/TeamMergeWalk.h"

using teammerge::forEachMember;
using teammerge::memberBit;

namespace {

// Fills the record id slots of members outside the list mask. All bits set is used rather than 0,
// so an unused slot stays distinct from a member whose record id is 0.
constexpr uint64_t kNoRecordId = ~uint64_t{0};

// Text form of a flag for the log lines, which print through %s.
const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// Index of the lowest set bit, for example 1 for mask 0110. The empty mask needs its own answer,
// -1, because countr_zero(0) gives the bit width of the type, which is no member index; callers
// test for a negative result before they index with it.
int firstMember(TeamMemberBitMask mask) { return mask == 0 ? -1 : std::countr_zero(mask); }

// Logs the status and hands it back unchanged, so a caller can log and leave in one return
// statement.
ErrorNum fail(LogContextType* context, ErrorNum status) {
  OSCLT_LOG_GOTO(context, status);
  return status;
}

// Two upper-case digits per byte, high nibble first and without separators: byte 0x3A becomes
// "3A". The stitcher uses it to show the two UUIDs that break the sort order.
std::string uuidHex(const TeamingUUIDType& uuid) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : uuid.UUID) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stitcher.

ErrorNum osCltTeamPrv_ListMergeAndStitcher(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                           const TeamingUUIDType* const* teamingUUIDs, const uint32_t* numUUIDs,
                                           TeamMemberBitMask bitMaskOfPartialData, bool isAscending,
                                           uint32_t stitcheesResultArraySize, TeamingListStitcheesRow* Stitchees,
                                           uint32_t* pStitcheesNumRowsReturned, bool* pStitcherPartialData) {
  // Shared exit for the parameter checks: each refusal logs its own text, then returns its code.
  // The checks run before any output is written, so a refused call leaves the caller's results as
  // they were.
  auto refuse = [&](ErrorNum status, const char* text) {
    OSCLT_LOG_FAIL(context, status, "%s", text);
    return status;
  };
  if (!context) return refuse(OSCLT_CLTERR_NULL_PARAMETER, "The log context is null.");
  if (bitMaskOfTeamMembers == 0) return refuse(OSCLT_ERR_INTERNAL_ERROR, "The bitMaskOfTeamMembers is zero.");
  if (!teamingUUIDs) return refuse(OSCLT_CLTERR_NULL_PARAMETER, "The teamingUUIDs is NULL.");
  if (!numUUIDs) return refuse(OSCLT_CLTERR_NULL_PARAMETER, "The numUUIDs is NULL.");
  if (stitcheesResultArraySize == 0) return refuse(OSCLT_ERR_INTERNAL_ERROR, "The stitcheesResultArraySize is zero.");
  if (!Stitchees) return refuse(OSCLT_CLTERR_NULL_PARAMETER, "The Stitchees parameter  is NULL.");
  if (!pStitcheesNumRowsReturned) {
    return refuse(OSCLT_CLTERR_NULL_PARAMETER, "The pStitcheesNumRowsReturned parameter is null.");
  }
  if (!pStitcherPartialData) return refuse(OSCLT_CLTERR_NULL_PARAMETER, "The pStitcherPartialData parameter is null.");
  OSCLT_LOG_ENTERING(context, OSCLT_LOG_LEVEL_DEBUG);
  OSCLT_LOG_DEBUG(context, "bitMaskOfTeamMembers : %016lx.", bitMaskOfTeamMembers);
  OSCLT_LOG_DEBUG(context, "bitMaskOfPartialData : %016lx.", bitMaskOfPartialData);
  OSCLT_LOG_DEBUG(context, "isAscending : %s", yesNo(isAscending));
  OSCLT_LOG_DEBUG(context, "stitcheesResultArraySize : %u", stitcheesResultArraySize);

  *pStitcheesNumRowsReturned = 0;
  *pStitcherPartialData = false;
  // The whole array is blanked, not just the rows filled later. A member that does not hold a
  // row's UUID therefore keeps OSCLT_STITCHEE_NONE there, and so do the rows beyond the returned
  // count.
  for (uint32_t r = 0; r < stitcheesResultArraySize; ++r) {
    for (uint32_t m = 0; m < OSCLT_MAXIMUM_TEAM_MEMBERS; ++m) Stitchees[r][m] = OSCLT_STITCHEE_NONE;
  }
  // Next unconsumed list position of each member. It moves on only when that member's UUID goes
  // into a row, so a UUID that sorts later is offered again in the next round.
  uint32_t cursor[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Meaningful only once a row exists, which is why the order check below also tests rows > 0.
  TeamingUUIDType lastStitched{};
  // Strict "comes earlier in the list" for the requested direction. Equal UUIDs are not before
  // each other, and the order check further down relies on that to catch repeats.
  auto before = [&](const TeamingUUIDType& a, const TeamingUUIDType& b) {
    return isAscending ? osCltRelOps_IsLessTeamingUUID(&a, &b) : osCltRelOps_IsGreaterTeamingUUID(&a, &b);
  };
  // The table is flat, one line per list position with a slot for each possible member, even those
  // outside the mask. Position 2 of member 3 is at 2 * OSCLT_MAXIMUM_TEAM_MEMBERS + 3. The cast
  // widens the product before it is formed.
  auto uuidAt = [&](uint32_t row, uint32_t member) -> const TeamingUUIDType* {
    return teamingUUIDs[static_cast<size_t>(row) * OSCLT_MAXIMUM_TEAM_MEMBERS + member];
  };

  // These three flags only feed the debug lines at the end and tell apart the reasons for a
  // partial result. What the caller gets is the single value in partial.
  bool fromServer = bitMaskOfTeamMembers & bitMaskOfPartialData;
  bool notAllUsed = false;
  bool stitchPointInNextBlock = false;
  uint32_t rows = 0;
  bool partial = false;
  // Each round finds the UUID that sorts first among the current offers and puts all members
  // offering it into one row. Ascending, with member 0 listing A, C and member 1 listing B, C, the
  // rows are (0, none), (none, 0) and (1, 1): A alone, B alone, then C from position 1 of both
  // lists.
  for (;;) {
    TeamingUUIDType waveFront{};
    // The fill sorts last in the chosen direction, but the result does not depend on it: the first
    // offer replaces it because offered is still false. A genuine UUID of all 0xFF or all 0x00
    // bytes is thus handled like any other.
    std::memset(waveFront.UUID, isAscending ? 0xFF : 0x00, sizeof waveFront.UUID);
    bool offered = false;
    bool stop = false;
    // Visits the selected members from the lowest bit up; rest &= rest - 1 clears the bit just
    // handled. An exhausted member without a partial bit is simply passed over, while an exhausted
    // one with a partial bit ends the scan at once.
    for (TeamMemberBitMask rest = bitMaskOfTeamMembers; rest != 0 && !stop; rest &= rest - 1) {
      const auto m = static_cast<uint32_t>(std::countr_zero(rest));
      if (cursor[m] < numUUIDs[m]) {
        const TeamingUUIDType* offer = uuidAt(cursor[m], m);
        if (!offer) {
          OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The teamingUUIDs is NULL.");
          return OSCLT_CLTERR_NULL_PARAMETER;
        }
        // The first offer is taken unconditionally, later ones only if they sort strictly earlier,
        // so equal offers leave the wave front unchanged.
        if (!offered || before(*offer, waveFront)) waveFront = *offer;
        offered = true;
      } else if (bitMaskOfPartialData & memberBit(m)) {
        // Its next page may hold UUIDs that sort before the remaining offers.
        stop = true;
      }
    }
    // Rows already built stay valid, but the offers still waiting are not stitched in this call.
    // If member 1 ran out at UUID B with more to fetch, member 0's next offer D cannot be placed,
    // since member 1's next page might begin with C.
    if (stop) {
      partial = true;
      stitchPointInNextBlock = true;
      break;
    }
    // No member has anything left to offer, and none of the team members has its partial bit set,
    // as that would have stopped the scan above. This is the normal end of the merge.
    if (!offered) {
      partial = bitMaskOfPartialData != 0;
      break;
    }
    // Each row has to sort strictly after the previous one. A member list that is unsorted, or
    // that repeats a UUID, breaks this: for a list A, A the first A fills a row and the second is
    // refused. The returned row count is still 0 on this path, although some rows of Stitchees may
    // already be filled.
    if (rows > 0 && !before(lastStitched, waveFront)) {
      OSCLT_LOG_DEBUG(context, "lastStitchedUUID : %s waveFrontUUID : %s", uuidHex(lastStitched).c_str(),
                      uuidHex(waveFront).c_str());
      return fail(context, OSCLT_ERR_INTERNAL_ERROR);
    }
    // Every member whose current UUID equals the wave front joins the row. The post-increment
    // stores the position within that member's own list and then moves its cursor on, so at least
    // the member that supplied the wave front advances and the loop makes progress.
    forEachMember(bitMaskOfTeamMembers, [&](uint32_t m) {
      if (cursor[m] < numUUIDs[m] && osCltRelOps_IsEqualTeamingUUID(uuidAt(cursor[m], m), &waveFront))
        Stitchees[rows][m] = cursor[m]++;
    });
    ++rows;
    lastStitched = waveFront;
    // The array is full. The result is partial if some team member still has unconsumed input
    // here; otherwise the partial mask alone decides. With room for 2 rows and 3 distinct UUIDs
    // given, the third stays unread and the result is partial.
    if (rows == stitcheesResultArraySize) {
      // Finds the lowest-numbered member with input left over. One is enough for the decision, and
      // its index and counts go into the debug line.
      int left = -1;
      for (uint32_t m = 0; m < OSCLT_MAXIMUM_TEAM_MEMBERS && left < 0; ++m) {
        if ((bitMaskOfTeamMembers & memberBit(m)) && cursor[m] < numUUIDs[m]) left = static_cast<int>(m);
      }
      if (left >= 0) {
        notAllUsed = true;
        partial = true;
        OSCLT_LOG_DEBUG(context, "PartialData : %s TeamMember : %d NumUUIDs : %d CurrentTracePoint : %d ", "Yes",
                        left, numUUIDs[left], cursor[left]);
      } else {
        partial = bitMaskOfPartialData != 0;
      }
      break;
    }
  }
  *pStitcheesNumRowsReturned = rows;
  *pStitcherPartialData = partial;
  // Partial can stem from a server that has more to send, from input that did not fit the result
  // array, or from a member that ran dry before its next page. The lines log these separately, as
  // the returned flag does not tell them apart.
  OSCLT_LOG_DEBUG(context, "partialDataFromAtLeastOneServer : %s", yesNo(fromServer));
  OSCLT_LOG_DEBUG(context, "parialDataNotAllUUIDInputUsed : %s", yesNo(notAllUsed));
  OSCLT_LOG_DEBUG(context, "partialDataStitchPointInNextBlock : %s", yesNo(stitchPointInNextBlock));
  OSCLT_LOG_DEBUG(context, "StitcheesNumRowsReturned : %u", rows);
  OSCLT_LOG_DEBUG(context, "StitcherPartialData : %s", yesNo(partial));
  OSCLT_LOG_LEAVING(context, OSCLT_LOG_LEVEL_DEBUG);
  return OSCLT_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Row consistency.

namespace {

// A differing member bitmask raises its own flag and the row's bitmask flag.
void flagBitMask(bool& flag, bool& bitMaskFlag, TeamMemberBitMask member, TeamMemberBitMask reference) {
  // Equal masks leave both flags untouched, so a mismatch found at an earlier member is not
  // cleared by a later one that agrees.
  if (member == reference) return;
  flag = true;
  bitMaskFlag = true;
}

// The final bitmask rule shared by the store and object rows.
bool finalBitMaskRule(bool current, TeamMemberBitMask creation, TeamMemberBitMask listed, bool strict) {
  // When the masks are equal, the verdict reached so far stands; when they differ, it is replaced.
  // Strict mode rejects any difference, otherwise only a listed member unknown at creation counts.
  // With creation 0111, listed 0011 gives false and listed 1011 gives true, because bit 3 is new.
  // The more specific flags do not pass through here and keep their values.
  if (creation == listed) return current;
  if (strict) return true;
  return (listed & ~creation) != 0;
}

}  // namespace

// Compares each listed store with the lowest-numbered listed one, not each pair, and collects all
// differences rather than stopping at the first. Success means only that the status was filled in;
// osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError decides whether the flags
// amount to an error. A null pointer or an empty mask fails before *pStatus is touched.
ErrorNum osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(
    LogContextType* context, TeamMemberBitMask listTeamMemberBitMask, bool strictBitMaskRule,
    const ObjectStoreType* stores, ObjectStoreTeamingListConsistencyStatusType* pStatus) {
  if (!stores || !pStatus) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const int reference = firstMember(listTeamMemberBitMask);
  if (reference < 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to find first checkee");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  ObjectStoreTeamingListConsistencyStatusType& status = *pStatus;
  // Clears flags left from an earlier use of the same structure. This matters because the
  // comparisons below only ever raise flags.
  status = {};
  status.ListTeamMemberBitMask = listTeamMemberBitMask;
  for (uint64_t& id : status.TeamMemberRecordIds) id = kNoRecordId;
  const ObjectStoreTeamingType& ref = stores[reference].ObjectStoreTeaming;
  // Starts from the reference's own two masks, since the loop compares the other members only with
  // the reference. If members 0 and 1 both have creation mask 0011 and last-modified mask 0001,
  // the loop finds no difference between them and this line is what raises the flag.
  status.BitMaskInconsistency = ref.CreationTeamMemberBitMask != ref.LastModifiedTeamMemberBitMask;
  forEachMember(listTeamMemberBitMask, [&](uint32_t i) {
    // Recorded ahead of the early return so that the reference's id is stored as well.
    status.TeamMemberRecordIds[i] = stores[i].Id;
    if (static_cast<int>(i) == reference) return;
    const ObjectStoreTeamingType& member = stores[i].ObjectStoreTeaming;
    if (!osCltRelOps_IsEqualTeamingUUID(&member.TeamedObjectStoreUUID, &ref.TeamedObjectStoreUUID)) {
      status.ObjectStoreUUIDInconsistency = true;
      OSCLT_LOG_ERROR(context, "The object store at team member %u has a different UUID from the object store at team member %u.",
                      static_cast<unsigned>(reference), i);
    }
    if (!osCltRelOps_IsEqualTeamingUUID(&member.LastModifiedUUID, &ref.LastModifiedUUID)) {
      status.LastModifiedUUIDInconsistency = true;
    }
    // One differing mask raises two flags, its own and the row's. The ForError function tests the
    // specific one first and so reports the more precise code.
    flagBitMask(status.LastModifiedBitMaskInconsistency, status.BitMaskInconsistency, member.LastModifiedTeamMemberBitMask,
                ref.LastModifiedTeamMemberBitMask);
    flagBitMask(status.CreationBitMaskInconsistency, status.BitMaskInconsistency, member.CreationTeamMemberBitMask,
                ref.CreationTeamMemberBitMask);
  });
  // Runs after the loop because it may replace the collected verdict on the row's bit mask flag.
  status.BitMaskInconsistency = finalBitMaskRule(status.BitMaskInconsistency, ref.CreationTeamMemberBitMask,
                                                 listTeamMemberBitMask, strictBitMaskRule);
  return OSCLT_ERR_SUCCESS;
}

// Object counterpart of the store calculation, with the key compared too and with separate meta
// and data modification marks. The objects come as pointers indexed by member. Entries of unlisted
// members may be null, as they are not read.
ErrorNum osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(LogContextType* context,
                                                             TeamMemberBitMask listTeamMemberBitMask,
                                                             bool strictBitMaskRule, const ObjectType* const* objects,
                                                             ObjectTeamingListConsistencyStatusType* pStatus) {
  if (!objects || !pStatus) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const int reference = firstMember(listTeamMemberBitMask);
  if (reference < 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to find first checkee");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The callback can only return from itself, so it gathers the result in a variable that is
  // tested afterwards. Doing this before the status is reset means a null entry leaves *pStatus
  // unchanged and no later step has to test the pointers again.
  bool missing = false;
  forEachMember(listTeamMemberBitMask, [&](uint32_t i) { missing = missing || !objects[i]; });
  if (missing) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  ObjectTeamingListConsistencyStatusType& status = *pStatus;
  status = {};
  status.ListTeamMemberBitMask = listTeamMemberBitMask;
  for (uint64_t& id : status.TeamMemberRecordIds) id = kNoRecordId;
  const ObjectType& refObject = *objects[reference];
  const ObjectTeamingType& ref = refObject.ObjectTeaming;
  // The reference's creation mask has to match both its meta and its data modification mask. As
  // with stores, the loop alone would miss a mismatch that the members share.
  status.BitMaskInconsistency = ref.CreationTeamMemberBitMask != ref.MetaLastModifiedTeamMemberBitMask ||
                                ref.CreationTeamMemberBitMask != ref.DataLastModifiedTeamMemberBitMask;
  forEachMember(listTeamMemberBitMask, [&](uint32_t i) {
    status.TeamMemberRecordIds[i] = objects[i]->Id;
    if (static_cast<int>(i) == reference) return;
    const ObjectType& object = *objects[i];
    const ObjectTeamingType& member = object.ObjectTeaming;
    // A different key raises its flag but does not end the comparison, so the remaining flags are
    // still worked out. In the log text the string sizes are cut to the buffer capacity, which
    // keeps the printed range inside the key buffers.
    if (!osCltRelOps_IsEqualKey(&object.Key, &refObject.Key)) {
      status.ObjectKeyInconsistency = true;
      OSCLT_LOG_ERROR(context, "Object key %.*s on team member %u and object key %.*s on team member %u are different.",
                      static_cast<int>(std::min<uint32_t>(refObject.Key.StringSize, OSCLT_STRING_CAPACITY)),
                      refObject.Key.String, static_cast<unsigned>(reference),
                      static_cast<int>(std::min<uint32_t>(object.Key.StringSize, OSCLT_STRING_CAPACITY)),
                      object.Key.String, i);
    }
    if (!osCltRelOps_IsEqualTeamingUUID(&member.TeamedObjectUUID, &ref.TeamedObjectUUID)) {
      status.ObjectUUIDInconsistency = true;
      OSCLT_LOG_ERROR(context, "The object at team member %u has a different UUID from the object at team member %u.",
                      static_cast<unsigned>(reference), i);
    }
    if (!osCltRelOps_IsEqualTeamingUUID(&member.MetaLastModifiedUUID, &ref.MetaLastModifiedUUID)) {
      status.MetaLastModifiedUUIDInconsistency = true;
    }
    flagBitMask(status.MetaLastModifiedBitMaskInconsistency, status.BitMaskInconsistency, member.MetaLastModifiedTeamMemberBitMask,
                ref.MetaLastModifiedTeamMemberBitMask);
    if (!osCltRelOps_IsEqualTeamingUUID(&member.DataLastModifiedUUID, &ref.DataLastModifiedUUID)) {
      status.DataLastModifiedUUIDInconsistency = true;
    }
    flagBitMask(status.DataLastModifiedBitMaskInconsistency, status.BitMaskInconsistency, member.DataLastModifiedTeamMemberBitMask,
                ref.DataLastModifiedTeamMemberBitMask);
    flagBitMask(status.CreationBitMaskInconsistency, status.BitMaskInconsistency, member.CreationTeamMemberBitMask,
                ref.CreationTeamMemberBitMask);
  });
  status.BitMaskInconsistency = finalBitMaskRule(status.BitMaskInconsistency, ref.CreationTeamMemberBitMask,
                                                 listTeamMemberBitMask, strictBitMaskRule);
  return OSCLT_ERR_SUCCESS;
}

// Data jobs follow a simpler rule than stores and objects: there is no strict switch, and a job's
// own mask must equal the list mask exactly. With list mask 0011 and two jobs that both carry
// 0111, BitMaskInconsistency is set while JobBitMaskInconsistency stays false, because the jobs
// agree with each other.
ErrorNum osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(
    LogContextType* context, TeamMemberBitMask listTeamMemberBitMask, const ObjectDataJobType* const* dataJobs,
    ObjectDataJobTeamingListConsistencyStatusType* pStatus) {
  if (!dataJobs || !pStatus) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const int reference = firstMember(listTeamMemberBitMask);
  if (reference < 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to find first checkee");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  bool missing = false;
  forEachMember(listTeamMemberBitMask, [&](uint32_t i) { missing = missing || !dataJobs[i]; });
  if (missing) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  ObjectDataJobTeamingListConsistencyStatusType& status = *pStatus;
  status = {};
  status.ListTeamMemberBitMask = listTeamMemberBitMask;
  for (uint64_t& id : status.TeamMemberRecordIds) id = kNoRecordId;
  const ObjectDataJobTeamingType& ref = dataJobs[reference]->ObjectDataJobTeaming;
  forEachMember(listTeamMemberBitMask, [&](uint32_t i) {
    const ObjectDataJobTeamingType& member = dataJobs[i]->ObjectDataJobTeaming;
    status.TeamMemberRecordIds[i] = dataJobs[i]->DataJobId;
    // Placed before the early return for the reference because the reference job, too, has to
    // carry exactly the list mask. The comparison further down is between members and would have
    // nothing to say about the reference itself.
    if (member.JobTeamMemberBitMask != listTeamMemberBitMask) status.BitMaskInconsistency = true;
    if (static_cast<int>(i) == reference) return;
    if (!osCltRelOps_IsEqualTeamingUUID(&member.TeamedDataJobUUID, &ref.TeamedDataJobUUID)) {
      status.TeamedDataJobUUIDInconsistency = true;
    }
    if (member.JobTeamMemberBitMask != ref.JobTeamMemberBitMask) status.JobBitMaskInconsistency = true;
  });
  return OSCLT_ERR_SUCCESS;
}

namespace {
// Pairs one flag of a status with the error code it stands for.
struct FlagCode {
  bool set;
  ErrorNum code;
};
// List order is priority: the first set flag decides the code and the ones behind it are neither
// returned nor logged. Reordering a caller's list therefore changes which error is seen when
// several flags are set.
ErrorNum firstSetFlag(LogContextType* context, std::initializer_list<FlagCode> flags) {
  for (const FlagCode& flag : flags) {
    if (flag.set) return fail(context, flag.code);
  }
  return OSCLT_ERR_SUCCESS;
}
}  // namespace

// The row-wide bit mask flag comes last on purpose of order: a creation mask that differs between
// members sets both that flag and its own, and the result is -1851. The code -1854 is left for
// cases in which members agree with each other but the row's mask rule fails.
ErrorNum osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError(
    LogContextType* context, const ObjectStoreTeamingListConsistencyStatusType* pStatus) {
  if (!pStatus) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const auto& s = *pStatus;
  return firstSetFlag(context, {{s.ObjectStoreUUIDInconsistency, -1850},
                                {s.CreationBitMaskInconsistency, -1851},
                                {s.LastModifiedUUIDInconsistency, -1852},
                                {s.LastModifiedBitMaskInconsistency, -1853},
                                {s.BitMaskInconsistency, -1854}});
}

// Works in two stages. Key, UUID and creation mask are tested on each call; the modification marks
// only when checkModifications is true.
ErrorNum osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(
    LogContextType* context, const ObjectTeamingListConsistencyStatusType* pStatus, bool checkModifications) {
  if (!pStatus) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const auto& s = *pStatus;
  ErrorNum status = firstSetFlag(context, {{s.ObjectKeyInconsistency, -1953},
                                           {s.ObjectUUIDInconsistency, -1954},
                                           {s.CreationBitMaskInconsistency, -1955}});
  // Without checkModifications the row-wide flag behind -1960 is left out as well, so a mismatch
  // that shows only in that flag gives success.
  if (status != OSCLT_ERR_SUCCESS || !checkModifications) return status;
  return firstSetFlag(context, {{s.MetaLastModifiedUUIDInconsistency, -1956},
                                {s.MetaLastModifiedBitMaskInconsistency, -1957},
                                {s.DataLastModifiedUUIDInconsistency, -1958},
                                {s.DataLastModifiedBitMaskInconsistency, -1959},
                                {s.BitMaskInconsistency, -1960}});
}

// Disagreement between the jobs outranks disagreement with the list. Two jobs that share mask 0111
// under list mask 0011 pass the first two entries and give -1963.
ErrorNum osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(
    LogContextType* context, const ObjectDataJobTeamingListConsistencyStatusType* pStatus) {
  if (!pStatus) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const auto& s = *pStatus;
  return firstSetFlag(context, {{s.TeamedDataJobUUIDInconsistency, -1961},
                                {s.JobBitMaskInconsistency, -1962},
                                {s.BitMaskInconsistency, -1963}});
}

// ---------------------------------------------------------------------------
// Stores and objects.

ErrorNum osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(LogContextType* context, TeamMemberBitMask mask,
                                                             const ObjectStoreType* stores) {
  // Compares the settings of the selected stores with those of the first selected one and stops at
  // the first problem. An empty mask leaves nothing to compare and returns success.
  if (!stores) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  int reference = -1;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & memberBit(i))) continue;
    const ObjectStoreType& store = stores[i];
    // This test and the index test below also cover the reference, because they run before it is
    // chosen. Both share code -1859 with the teaming policy comparison, so the log text is what
    // separates the three cases.
    if (!store.TeamingPolicy.IsTeamed) {
      OSCLT_LOG_FAIL(context, -1859, "Team member %u has IsTeamed=%u.", i, store.TeamingPolicy.IsTeamed);
      return -1859;
    }
    // The array position and the index stored in the record must agree; otherwise the mask would
    // select one member and the data would describe another.
    if (store.ObjectStoreTeaming.TeamMemberIndex != i) {
      OSCLT_LOG_FAIL(context, -1859, "The store at index %d wants to be at index %d.", static_cast<int>(i),
                     static_cast<int>(store.ObjectStoreTeaming.TeamMemberIndex));
      return -1859;
    }
    // The first selected member becomes the yardstick and has nothing to be compared with yet.
    if (reference < 0) {
      reference = static_cast<int>(i);
      continue;
    }
    const ObjectStoreType& ref = stores[reference];
    struct Comparison {
      bool equal;
      ErrorNum code;
      const char* what;
    };
    // All comparisons are evaluated while the array is built; the loop below then reports the
    // first unequal entry, so the array order sets which code wins. A store that differs in both
    // description and quota policy gives -1855, not -1857.
    const Comparison comparisons[] = {
        {osCltRelOps_IsEqualKey(&ref.Key, &store.Key), OSCLT_ERR_INTERNAL_ERROR, "Keys"},
        {osCltRelOps_IsEqualString(&ref.Description, &store.Description), -1855, "Descriptions"},
        {ref.SecureEraseOverwriteCount == store.SecureEraseOverwriteCount, -1860, "Secure Erase Overwrite Counts"},
        {osCltRelOps_IsEqualWritePolicy(&ref.WritePolicy, &store.WritePolicy), -1856, "Write Policies"},
        {osCltRelOps_IsEqualQuotaPolicy(&ref.QuotaPolicy, &store.QuotaPolicy), -1857, "Quota Policies"},
        {osCltRelOps_IsEqualJobRetentionPolicy(&ref.JobRetentionPolicy, &store.JobRetentionPolicy), -1858,
         "Job Retention Policies"},
        {osCltRelOps_IsEqualStorageEncryptionPolicy(&ref.StorageEncryptionPolicy, &store.StorageEncryptionPolicy),
         OSCLT_ERR_INTERNAL_ERROR, "Storage Encryption Policies"},
        {osCltRelOps_IsEqualTeamingPolicy(&ref.TeamingPolicy, &store.TeamingPolicy), -1859, "Teaming Policies"},
    };
    for (const Comparison& comparison : comparisons) {
      if (!comparison.equal) {
        OSCLT_LOG_FAIL(context, comparison.code, "Team members %u and %u have different %s.",
                       static_cast<unsigned>(reference), i, comparison.what);
        return comparison.code;
      }
    }
  }
  return OSCLT_ERR_SUCCESS;
}

namespace {

// The first selected member whose ConfigState is not acceptable fails.
template <typename Record>
bool configStatesAcceptable(LogContextType* context, TeamMemberBitMask mask, const Record* records,
                            uint32_t numAcceptableStates, const uint32_t* acceptableStates, const char* format) {
  // records is a contiguous array indexed by member. An empty mask is acceptable, whereas a null
  // or empty list of states rejects the first selected member, since ok can then not become true.
  // The format text must take two %d arguments, index then state, to match the casts in the log
  // call.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & memberBit(i))) continue;
    const uint32_t state = records[i].ConfigState;
    bool ok = false;
    for (uint32_t k = 0; k < numAcceptableStates && acceptableStates; ++k) ok = ok || acceptableStates[k] == state;
    if (!ok) {
      OSCLT_LOG_ERROR(context, format, static_cast<int>(i), static_cast<int>(state));
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns a plain bool and logs the offending member; the caller picks the error code, as the
// combined store check below does.
bool osCltTeamPrv_TeamedObjectStoreConfigStateIsOk(LogContextType* context, TeamMemberBitMask mask,
                                                   const ObjectStoreType* stores, uint32_t numAcceptableStates,
                                                   const uint32_t* acceptableStates) {
  return configStatesAcceptable(context, mask, stores, numAcceptableStates, acceptableStates,
                                "The team member at index %d is in state %d which is not acceptable for the operation.");
}

// Takes the objects as one contiguous array, unlike the list status calculation above, which takes
// an array of pointers.
bool osCltTeamPrv_TeamedObjectConfigStateIsOk(LogContextType* context, TeamMemberBitMask mask,
                                              const ObjectType* objects, uint32_t numAcceptableStates,
                                              const uint32_t* acceptableStates) {
  return configStatesAcceptable(
      context, mask, objects, numAcceptableStates, acceptableStates,
      "The team member at index %d has the object in state %d which is not acceptable for the operation.");
}

// Stops at the lowest-numbered selected member that is offline, so the log names one member even
// if several are. An empty mask counts as online.
bool osCltTeamPrv_TeamedObjectStoreIsOnline(LogContextType* context, TeamMemberBitMask mask,
                                            const ObjectStoreType* stores) {
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if ((mask & memberBit(i)) && !stores[i].ObjectStoreStatus.IsOnline) {
      OSCLT_LOG_ERROR(context, "Team member %d is not online.", static_cast<int>(i));
      return false;
    }
  }
  return true;
}

// Runs up to three groups of checks, each behind its own switch. The teaming group goes first, so
// a team whose stores do not belong together is reported as such and not as merely unavailable. An
// empty mask fails in the teaming group only; with that switched off, the other two groups find
// nothing to reject.
ErrorNum osCltTeamPrv_TeamedObjectStoreConsistencyChecks(LogContextType* context,
                                                         TeamMemberBitMask listTeamMemberBitMask,
                                                         const ObjectStoreType* stores, bool runTeamingChecks,
                                                         bool strictBitMaskRule, bool requireConfigured,
                                                         bool requireOnline) {
  if (!stores) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  if (runTeamingChecks) {
    ObjectStoreTeamingListConsistencyStatusType status{};
    ErrorNum rc = osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(context, listTeamMemberBitMask,
                                                                           strictBitMaskRule, stores, &status);
    // Each step runs only if the previous one succeeded. The flags can be judged only after a
    // successful calculation, and the settings are compared only once the team identity is
    // settled.
    if (rc == OSCLT_ERR_SUCCESS) rc = osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError(context, &status);
    if (rc == OSCLT_ERR_SUCCESS) rc = osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(context, listTeamMemberBitMask, stores);
    if (rc != OSCLT_ERR_SUCCESS) return rc;
  }
  // The single ConfigState accepted here. Admitting another state means extending this array and
  // also the count of 1 passed along with it.
  static constexpr uint32_t kConfigured[] = {3};
  if (requireConfigured &&
      !osCltTeamPrv_TeamedObjectStoreConfigStateIsOk(context, listTeamMemberBitMask, stores, 1, kConfigured)) {
    return fail(context, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL);
  }
  if (requireOnline && !osCltTeamPrv_TeamedObjectStoreIsOnline(context, listTeamMemberBitMask, stores)) {
    return fail(context, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL);
  }
  return OSCLT_ERR_SUCCESS;
}

// Differing sizes are a finding, not an error: the call still succeeds and reports them through
// *pConsistent. Sizes 100, 80 and 100 give false and a lowest size of 80. A null argument or an
// empty mask fails before either output is written.
ErrorNum osCltTeamPrv_TeamedObjectDataSizeConsistencyCheck(LogContextType* context, TeamMemberBitMask mask,
                                                           const ObjectType* objects, bool* pConsistent,
                                                           uint64_t* pLowestDataSize) {
  if (!objects || !pConsistent || !pLowestDataSize) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const int first = firstMember(mask);
  if (first < 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to find first team member");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pConsistent = true;
  *pLowestDataSize = objects[first].DataSize;
  // The first member is visited again, which is harmless as it equals itself. There is no early
  // exit, because a later member may still lower the minimum.
  forEachMember(mask, [&](uint32_t i) {
    if (objects[i].DataSize != objects[first].DataSize) *pConsistent = false;
    *pLowestDataSize = std::min(*pLowestDataSize, objects[i].DataSize);
  });
  return OSCLT_ERR_SUCCESS;
}

// Compares each selected object with the first selected one and returns on the first difference
// found. An empty mask makes first negative, which skips the loop and gives success.
ErrorNum osCltTeamPrv_CheckObjectMetaConsistency(LogContextType* context, TeamMemberBitMask mask,
                                                 const ObjectType* objects) {
  if (!objects) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const int first = firstMember(mask);
  for (uint32_t i = 0; first >= 0 && i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & memberBit(i)) || static_cast<int>(i) == first) continue;
    const ObjectType& ref = objects[first];
    const ObjectType& object = objects[i];
    ErrorNum code = OSCLT_ERR_SUCCESS;
    const char* what = "";
    // The else-if chain fixes the priority within one member: storage mode, then tag list, then
    // meta. A member that differs in both tag list and meta gives -1965.
    if (!osCltRelOps_IsEqualObjectStorageMode(&ref.StorageMode, &object.StorageMode)) {
      code = -1964, what = "storage mode";
    } else if (!osCltRelOps_IsEqualTagList(&ref.TagList, &object.TagList)) {
      code = -1965, what = "tag list";
    } else if (!osCltRelOps_IsEqualObjectMeta(&ref.Meta, &object.Meta)) {
      code = -1966, what = "object meta";
    }
    if (code != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, code, "Team members %u and %u have different %s.", static_cast<unsigned>(first), i,
                     what);
      return code;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Compares each pair of selected members once, with j starting at i + 1, because a duplicate can
// sit between any two of them and comparing with the first alone would miss it. With members 0, 2
// and 3 the pairs are 0-2, 0-3 and 2-3.
ErrorNum osCltTeamPrv_CheckTeamSerialNumbersAreUnique(LogContextType* context, TeamMemberBitMask mask,
                                                      const ServerPropertiesType* serverProperties) {
  if (!serverProperties) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & memberBit(i))) continue;
    for (uint32_t j = i + 1; j < OSCLT_MAXIMUM_TEAM_MEMBERS; ++j) {
      if (!(mask & memberBit(j))) continue;
      const StringType& serial = serverProperties[i].SerialNumber;
      if (osCltRelOps_IsEqualString(&serial, &serverProperties[j].SerialNumber)) {
        OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_TEAMING_POLICY,
                       "Team members %d and %d both have serial number %.*s, probably duplicate team member.",
                       static_cast<int>(i), static_cast<int>(j),
                       static_cast<int>(std::min<uint32_t>(serial.StringSize, OSCLT_STRING_CAPACITY)), serial.String);
        return OSCLT_ERR_INVALID_TEAMING_POLICY;
      }
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Tells whether a server can honour a store's policies, stopping at the first one it cannot. Each
// mismatch is logged, while a null argument returns false without a log line.
// storageEncryptionPolicy is the exception: it may be null, and its check is then skipped.
bool osCltTeamPrv_CheckPoliciesAgainstCapabilities(LogContextType* context, const WritePolicyType* writePolicy,
                                                   const QuotaPolicyType* quotaPolicy,
                                                   const JobRetentionPolicyType* jobRetentionPolicy,
                                                   const TeamingPolicyType* teamingPolicy,
                                                   const StorageEncryptionPolicyType* storageEncryptionPolicy,
                                                   const ServerCapabilitiesType* capabilities) {
  if (!writePolicy || !quotaPolicy || !jobRetentionPolicy || !teamingPolicy || !capabilities) return false;
  const uint32_t mode = writePolicy->BandwidthMode;
  // These three modes need high bandwidth writing in at least one of the three storage modes.
  // Other mode values pass this test unexamined.
  if ((mode == 0 || mode == 2 || mode == 3) &&
      !(capabilities->SupportTeamingDataSessionModesForStorageModeVariableBlock.SupportHighBWWrite ||
        capabilities->SupportTeamingDataSessionModesForStorageModeFixedBlock.SupportHighBWWrite ||
        capabilities->SupportTeamingDataSessionModesForStorageModeNoDedupe.SupportHighBWWrite)) {
    OSCLT_LOG_ERROR(context, "The write bandwidth mode of %d is not supported.", static_cast<int>(mode));
    return false;
  }
  // A limit of 0 asks nothing of the server, so the capability matters only for a non-zero limit.
  // The on-disk limit below follows the same rule.
  if (quotaPolicy->UserDataSizeLimit != 0 && !capabilities->SupportUserDataSizeQuotas) {
    OSCLT_LOG_ERROR(context, "Having a non-zero UserDataSizeLimit of %lu is not supported.",
                    quotaPolicy->UserDataSizeLimit);
    return false;
  }
  if (quotaPolicy->DedupedDataSizeOnDiskLimit != 0 && !capabilities->SupportDedupedDataSizeOnDiskQuotas) {
    OSCLT_LOG_ERROR(context, "Having a non-zero DedupedDataSizeOnDiskLimit of %lu is not supported.",
                    quotaPolicy->DedupedDataSizeOnDiskLimit);
    return false;
  }
  const uint64_t maximum = capabilities->MaximumJobRetentionPeriod;
  // The table lets one loop apply the same ceiling to the three periods and still name the
  // offender in the log. A period equal to the maximum passes; with a maximum of 30, 30 days are
  // accepted and 31 are refused.
  const struct {
    uint64_t days;
    const char* name;
  } retentions[] = {{jobRetentionPolicy->DataJobRetentionDays, "DataJobRetentionDays"},
                    {jobRetentionPolicy->OriginCopyJobRetentionDays, "OriginCopyJobRetentionDays"},
                    {jobRetentionPolicy->DestinationCopyJobRetentionDays, "DestinationCopyJobRetentionDays"}};
  for (const auto& retention : retentions) {
    if (retention.days > maximum) {
      OSCLT_LOG_ERROR(context, "%s of %lu is greater than MaximumJobRetentionPeriod of %lu.", retention.name,
                      retention.days, maximum);
      return false;
    }
  }
  if (teamingPolicy->IsTeamed && !capabilities->SupportTeaming) {
    OSCLT_LOG_ERROR(context, "pTeamingPolicy->IsTeamed is true but pServerCapabilities->SupportTeaming is false.");
    return false;
  }
  const TeamCapabilitiesType& asked = teamingPolicy->TeamCapabilities;
  // Only a capability that is asked for and not supported is refused; one that is supported but
  // not asked for is fine. The table is checked whether or not IsTeamed is set.
  const struct {
    bool asked;
    bool supported;
    const char* name;
  } teamCapabilities[] = {
      {asked.AllowAddTeamMembers != 0, capabilities->SupportTeamingAddTeamMembers, "AllowAddTeamMembers"},
      {asked.AllowRemoveTeamMembers != 0, capabilities->SupportTeamingRemoveTeamMembers, "AllowRemoveTeamMembers"},
      {asked.AllowDegradedOperation != 0, capabilities->SupportTeamingDegradedOperation, "AllowDegradedOperation"},
      {asked.AllowRedundancy != 0, capabilities->SupportTeamingRedundancy, "AllowRedundancy"},
  };
  for (const auto& capability : teamCapabilities) {
    if (capability.asked && !capability.supported) {
      OSCLT_LOG_ERROR(context,
                      "pTeamingPolicy->TeamCapabilities.%s is true but Server or Client Capabilities (%s, %s) is false.",
                      capability.name, "No", "Yes");
      return false;
    }
  }
  // Duplicating segments presupposes redundancy, so a non-zero value without AllowRedundancy
  // contradicts the policy itself, whatever the server supports.
  if (!asked.AllowRedundancy && teamingPolicy->RoutingProperties.SegmentDuplication != 0) {
    OSCLT_LOG_ERROR(context,
                    "Store SegmentDuplication is non-zero (%lu), but pTeamingPolicy->TeamCapabilities.AllowRedundancy is false.",
                    teamingPolicy->RoutingProperties.SegmentDuplication);
    return false;
  }
  if (storageEncryptionPolicy && storageEncryptionPolicy->IsStoreEncrypted &&
      !capabilities->SupportPerStoreEncryptedStorage) {
    OSCLT_LOG_ERROR(context,
                    "pStorageEncryptionPolicy->IsStoreEncrypted is true but pServerCapabilities->SupportPerStoreEncryptedStorage is false.");
    return false;
  }
  return true;
}

// Checks a requested operation first and the storage mode second. The two unnamed pointer
// parameters are not used.
ErrorNum osCltTeamPrv_CheckObjectAttributesAgainstCapabilities(LogContextType* context, uint32_t teamMemberChange,
                                                               const StorageModeType* storageMode, const void*,
                                                               const void*,
                                                               const ServerCapabilitiesType* serverCapabilities,
                                                               const ObjectStoreType* teamedObjectStore) {
  if (!serverCapabilities || !teamedObjectStore) return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  const TeamCapabilitiesType& store = teamedObjectStore->TeamingPolicy.TeamCapabilities;
  // Change 4 needs consent from both sides: the server must support adding members and the store's
  // own policy must allow it. Change 5 below has the same rule for removal. The log prints both
  // values, so it shows which side refused.
  if (teamMemberChange == 4 && !(serverCapabilities->SupportTeamingAddTeamMembers && store.AllowAddTeamMembers)) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                   "SupportTeamingAddTeamMembers : %s, AllowAddTeamMembers : %s, OSCLTPRV_SUPPORT_TEAMING_ADD_TEAM_MEMBERS : %s.",
                   yesNo(serverCapabilities->SupportTeamingAddTeamMembers), yesNo(store.AllowAddTeamMembers), "Yes");
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  if (teamMemberChange == 5 &&
      !(serverCapabilities->SupportTeamingRemoveTeamMembers && store.AllowRemoveTeamMembers)) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                   "SupportTeamingRemoveTeamMembers : %s, AllowRemoveTeamMembers : %s, OSCLTPRV_SUPPORT_TEAMING_REMOVE_TEAM_MEMBERS : %s.",
                   yesNo(serverCapabilities->SupportTeamingRemoveTeamMembers), yesNo(store.AllowRemoveTeamMembers),
                   "Yes");
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  // 0 is refused outright. Other values, including 4 and 5 once they have passed the tests above,
  // go on to the storage mode check.
  if (teamMemberChange == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Operation not supported.");
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  OSCLT_LOG_DEBUG(context, "opRequest: %u.", teamMemberChange);
  // Without a storage mode there is nothing further to test, and the operation checks above are
  // enough.
  if (!storageMode) return OSCLT_ERR_SUCCESS;
  const ObjectStoreCapabilitiesType& capabilities = teamedObjectStore->ObjectStoreCapabilities;
  auto invalid = [&](const char* text) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_STORAGEMODE, "%s", text);
    return OSCLT_ERR_INVALID_STORAGEMODE;
  };
  // Whether a mode is available is read from the store's capabilities, while the upper limit for a
  // fixed block size comes from the server's. A change to either source has to keep the two apart.
  switch (storageMode->DedupeMode) {
    case OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE:
      if (!capabilities.SupportStorageModeVariableBlockDedupe) {
        return invalid("ObjectStorageMode is OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE but SupportStorageModeVariableBlockDedupe is false.");
      }
      return OSCLT_ERR_SUCCESS;
    case OSCMN_DEDUPEMODE_NONE:
      if (!capabilities.SupportStorageModeNoDedupe) {
        return invalid("ObjectStorageMode is OSCMN_DEDUPEMODE_NONE but SupportStorageModeNoDedupe is false.");
      }
      return OSCLT_ERR_SUCCESS;
    case OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE:
      if (!capabilities.SupportStorageModeFixedBlockDedupe) {
        return invalid("ObjectStorageMode is OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE but SupportStorageModeFixedBlockDedupe is false.");
      }
      // Both bounds are inclusive: 2048 passes and 2047 fails, and a size equal to
      // MaximumFixedChunkSize passes the next test.
      if (storageMode->FixedBlockSizeUsed < 2048) {
        OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_STORAGEMODE,
                       "The FixedBlockSizeUsed of %u is smaller than the minimum allowed of %u.",
                       storageMode->FixedBlockSizeUsed, 2048u);
        return OSCLT_ERR_INVALID_STORAGEMODE;
      }
      if (storageMode->FixedBlockSizeUsed > serverCapabilities->MaximumFixedChunkSize) {
        OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_STORAGEMODE,
                       "The FixedBlockSizeUsed of %u is bigger than than the server's MaximumFixedChunkSize of %lu.",
                       storageMode->FixedBlockSizeUsed, serverCapabilities->MaximumFixedChunkSize);
        return OSCLT_ERR_INVALID_STORAGEMODE;
      }
      return OSCLT_ERR_SUCCESS;
    // An unlisted mode is an error, so a dedupe mode added later stays refused until it gets a
    // case of its own here.
    default:
      OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_STORAGEMODE, "Did not expect object storage mode %d.",
                     static_cast<int>(storageMode->DedupeMode));
      return OSCLT_ERR_INVALID_STORAGEMODE;
  }
}

// ---------------------------------------------------------------------------
// Member table, clocks and addresses.

bool osCltTeamPrv_FindServerInTeamMemberArray(LogContextType* context, const AddressType* address, uint16_t port,
                                              bool matchCommandPort, const TeamMemberType* teamMembers,
                                              uint8_t* pTeamMemberIndex) {
  if (!address || !teamMembers || !pTeamMemberIndex) return false;
  *pTeamMemberIndex = OSCLT_NO_TEAM_MEMBER_INDEX;
  // Exactly one match is success. With two matches the function returns false, yet
  // *pTeamMemberIndex keeps the first one, so callers must go by the return value. With none, the
  // index stays at OSCLT_NO_TEAM_MEMBER_INDEX.
  uint32_t matches = 0;
  // Used for logging only. The comparison below works with the full size and rejects one above the
  // capacity.
  const int addressLength = static_cast<int>(std::min<uint32_t>(address->StringSize, OSCLT_STRING_CAPACITY));
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const TeamMemberType& member = teamMembers[i];
    if (!member.Configured) continue;
    const TeamMemberServerAddressType& server = member.ServerAddress;
    // The order of the tests matters: sizes must be equal and within the capacity before memcmp
    // runs, which keeps it inside both buffers. The match is byte by byte, so a host name and its
    // numeric address, or two spellings of one name, count as different.
    if (server.StringSize != address->StringSize || address->StringSize > OSCLT_STRING_CAPACITY ||
        std::memcmp(server.String, address->String, address->StringSize) != 0) {
      continue;
    }
    // The same address may appear more than once with different ports; the port chosen by
    // matchCommandPort then tells the entries apart.
    if ((matchCommandPort ? server.ServerCommandPort : server.ServerDataPort) != port) continue;
    // The scan continues after a hit so that a second entry with the same address and port is
    // noticed and logged.
    if (matches++ == 0) {
      *pTeamMemberIndex = static_cast<uint8_t>(i);
    } else {
      OSCLT_LOG_ERROR(context, "Found server for address %.*s port %hu at team indexes %d and %d.", addressLength,
                      address->String, port, static_cast<int>(*pTeamMemberIndex), static_cast<int>(i));
    }
  }
  if (matches == 0) {
    OSCLT_LOG_ERROR(context, "Failed to find server at address %.*s port %hu in TeamMemberArray.", addressLength,
                    address->String, port);
  }
  return matches == 1;
}

ErrorNum osCltTeamPrv_ValidateTeamMemberUTCTimeStamps(LogContextType* context, TeamMemberBitMask mask,
                                                      const ServerPropertiesType* serverProperties,
                                                      uint32_t thresholdSeconds, bool* pWithinTolerance) {
  // The verdict lies in *pWithinTolerance, not in the return value, which is success on every
  // path. With a null serverProperties the flag is not written, so its earlier value remains.
  if (!serverProperties || !pWithinTolerance) return OSCLT_ERR_SUCCESS;
  *pWithinTolerance = true;
  bool seen = false;
  int64_t earliest = 0, latest = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(mask & memberBit(i))) continue;
    const DateType& date = serverProperties[i].SystemTimeUTC;
    // A blank time cannot be compared, so it counts as out of tolerance and ends the check at the
    // first such member.
    if (osCltRelOps_IsBlankDate(&date)) {
      *pWithinTolerance = false;
      OSCLT_LOG_INFO(context,
                     "One or more timestamps are blank (validating UTC time spread from servers) - TeamMemberIndex:%u",
                     i);
      OSCLT_LOG_GOTO(context, OSCLT_ERR_SUCCESS);
      return OSCLT_ERR_SUCCESS;
    }
    // The servers report UTC: convert as UTC, whatever the local zone.
    tm broken{};
    broken.tm_sec = date.Seconds;
    broken.tm_min = date.Minutes;
    broken.tm_hour = date.Hours;
    // mktime-style conversion treats day 0 as the last day of the previous month, so an unset day
    // is read as the 1st. The lines below adapt to struct tm, which counts months from 0 and years
    // from 1900: March 2024 becomes 2 and 124.
    broken.tm_mday = date.Day == 0 ? 1 : date.Day;
    broken.tm_mon = static_cast<int>(date.Month) - 1;
    broken.tm_year = static_cast<int>(date.Year) - 1900;
    const int64_t seconds = static_cast<int64_t>(timegm(&broken));
    // The first time seeds both ends; starting from the initial zeros would measure the distance
    // to 1970 instead.
    if (!seen) {
      earliest = latest = seconds;
      seen = true;
    }
    earliest = std::min(earliest, seconds);
    latest = std::max(latest, seconds);
    // The spread can only grow as members are added, so testing it after each one gives the same
    // verdict as testing at the end, only sooner. With a threshold of 60 and times 0, 50 and 70
    // the third member fails, as 70 - 0 exceeds 60. A spread of exactly 60 is tolerated.
    if (latest - earliest > static_cast<int64_t>(thresholdSeconds)) {
      *pWithinTolerance = false;
      OSCLT_LOG_INFO(context, "Server UTC Times out of tolerance. UTC times for all active team members as follows :");
      // Lists the whole selection, including members the loop has not reached yet, so the log
      // shows the full picture and not just the pair that exceeded the threshold.
      forEachMember(mask, [&](uint32_t m) {
        const DateType& d = serverProperties[m].SystemTimeUTC;
        OSCLT_LOG_INFO(context, "Team Member %2u      : %4u/%02u/%02u %02u:%02u:%02u", m, d.Year, d.Month, d.Day,
                       d.Hours, d.Minutes, d.Seconds);
      });
      return OSCLT_ERR_SUCCESS;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

namespace {

// Wraps an address in the form the Tcp functions take. The size is cut to the buffer capacity
// before the copy, and the remaining fields stay zero from the initialiser. text need not be
// terminated, but must hold the copied number of bytes.
AddressPortType asAddressPort(const char* text, uint32_t size) {
  AddressPortType address{};
  address.Address.StringSize = std::min<uint32_t>(size, OSCLT_STRING_CAPACITY);
  std::memcpy(address.Address.String, text, address.Address.StringSize);
  return address;
}

const char* errorName(ErrorNum status) { return osClt_ErrorNumToString(status); }

}  // namespace

// Chooses the member table for a session. Blank option members mean the store's own table, copied
// without any resolving; otherwise the option members win and are resolved to the address type of
// the connected address.
ErrorNum osCltTeamPrv_SessionTeamMembers(LogContextType* context, const TeamMembersType* storeMembers,
                                         const TeamMembersType* optionMembers, const AddressType* connectedAddress,
                                         TeamMembersType* out) {
  if (osCltRelOps_IsBlankTeamMembers(optionMembers)) {
    *out = *storeMembers;
    return OSCLT_ERR_SUCCESS;
  }
  const ErrorNum status = osCltTeamPrv_ResolveTeamMembers(context, optionMembers, out, connectedAddress);
  if (status == OSCLT_ERR_SUCCESS) return status;
  OSCLT_LOG_ERROR(context,
                  "Error encountered whilst attempting to resolve addresses in the passed-in Session Options "
                  "TeamMembers array - Error %d (%s)",
                  status, osClt_ErrorNumToString(status));
  // An address that cannot be used came from the caller's options here, so it is reported as a
  // fault of the session options. Other errors pass through unchanged.
  return status == OSCLT_ERR_INVALID_ADDRESS ? OSCLT_CLTERR_INVALID_SESSION_OPTIONS : status;
}

// Copies the member table and replaces those addresses that need resolving by ones of the sample's
// type. Since out starts as a full copy, unconfigured entries, ports and already numeric addresses
// carry over. On failure out may hold a mixture, with lower indexes already resolved, so it should
// be used only after success.
ErrorNum osCltTeamPrv_ResolveTeamMembers(LogContextType* context, const TeamMembersType* in, TeamMembersType* out,
                                         const AddressType* sampleAddress) {
  if (!in || !out || !sampleAddress) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  *out = *in;
  const AddressPortType sample = asAddressPort(sampleAddress->String, sampleAddress->StringSize);
  uint32_t sampleType = 0;
  ErrorNum status = osCltTcp_GetAddressType(context, &sample, &sampleType);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status,
                   "Error encountered whilst attempting to determine address type for sample address string %.*s - Error: %d (%s)",
                   static_cast<int>(sample.Address.StringSize), sample.Address.String, status, errorName(status));
    return status;
  }
  // With a sample of type 2 the table is returned as copied and the members are not examined at
  // all. Only types 0 and 1 go on to resolving, because the sample's type is what ResolveAddress
  // is asked to produce below.
  if (sampleType == 2) return OSCLT_ERR_SUCCESS;
  if (sampleType != 0 && sampleType != 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS,
                   "Attempting to resolve the Team Members array to an invalid address type (%u). Sample Address must be an IPv4 or IPv6 address.",
                   sampleType);
    return OSCLT_ERR_INVALID_ADDRESS;
  }
  uint32_t configured = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!in->TeamMember[i].Configured) continue;
    ++configured;
    const TeamMemberServerAddressType& server = in->TeamMember[i].ServerAddress;
    const AddressPortType member = asAddressPort(server.String, server.StringSize);
    const int length = static_cast<int>(member.Address.StringSize);
    uint32_t memberType = 0;
    status = osCltTcp_GetAddressType(context, &member, &memberType);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, status,
                     "Error encountered whilst attempting to determine address type for address string %.*s in passed-in Team Members array - Error: %d (%s)",
                     length, member.Address.String, status, errorName(status));
      return status;
    }
    // These addresses are kept as they are, even if their type differs from the sample's; nothing
    // is converted between types. Type 9 alone goes on to be resolved, and any other type is
    // refused.
    if (memberType == 0 || memberType == 1 || memberType == 2) continue;
    if (memberType != 9) {
      OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS,
                     "Invalid address format for at index %u in the Team Members array - Address Format : %u - Error: %d (%s)",
                     i, memberType, OSCLT_ERR_INVALID_ADDRESS, errorName(OSCLT_ERR_INVALID_ADDRESS));
      return OSCLT_ERR_INVALID_ADDRESS;
    }
    AddressPortType resolved{};
    status = osCltTcp_ResolveAddress(context, &member, sampleType, &resolved);
    // Whatever went wrong in resolving, the caller gets OSCLT_ERR_INVALID_ADDRESS; the original
    // status appears only in the log. The callers translate that one code into an error of their
    // own level.
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS,
                     "Unable to resolve Team Member address %.*s at index %u in the Team Members array - Error: %d (%s)",
                     length, member.Address.String, i, status, errorName(status));
      return OSCLT_ERR_INVALID_ADDRESS;
    }
    // Only the text and its size are replaced, so the ports copied from the input remain.
    // StringSize marks the end of the address, as bytes of a longer old name may remain behind it.
    TeamMemberServerAddressType& target = out->TeamMember[i].ServerAddress;
    target.StringSize = std::min<uint32_t>(resolved.Address.StringSize, OSCLT_STRING_CAPACITY);
    std::memcpy(target.String, resolved.Address.String, target.StringSize);
    OSCLT_LOG_DEBUG(context, "Team Member address %.*s at index %u in the Team Members array resolved to %.*s", length,
                    member.Address.String, i, static_cast<int>(target.StringSize), target.String);
  }
  // The summary reads in and out side by side, which works because resolving writes to out alone.
  OSCLT_LOG(context, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
            " ------ Configured Team Members before and after address resolution (%u configured) -------", configured);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!in->TeamMember[i].Configured) continue;
    const auto& before = in->TeamMember[i].ServerAddress;
    const auto& after = out->TeamMember[i].ServerAddress;
    OSCLT_LOG(context, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "%u  Original : %.*s    Resolved : %.*s", i,
              static_cast<int>(std::min<uint32_t>(before.StringSize, OSCLT_STRING_CAPACITY)), before.String,
              static_cast<int>(std::min<uint32_t>(after.StringSize, OSCLT_STRING_CAPACITY)), after.String);
  }
  return OSCLT_ERR_SUCCESS;
}

// Copies the whole policy and resolves only its member table. The sample is checked here before
// osCltTeamPrv_ResolveTeamMembers checks it again, so that a bad sample is reported as
// OSCLT_ERR_INVALID_ADDRESS and is not mistaken for a fault in the policy.
ErrorNum osCltTeamPrv_ResolveTeamingPolicyFQDNs(LogContextType* context, const TeamingPolicyType* in,
                                                TeamingPolicyType* out, const AddressType* sampleAddress) {
  if (!in || !out || !sampleAddress) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  *out = *in;
  const AddressPortType sample = asAddressPort(sampleAddress->String, sampleAddress->StringSize);
  uint32_t sampleType = 0;
  ErrorNum status = osCltTcp_GetAddressType(context, &sample, &sampleType);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status,
                   "Error encountered whilst attempting to determine address type for sample address string %.*s - Error: %d (%s)",
                   static_cast<int>(sample.Address.StringSize), sample.Address.String, status, errorName(status));
    return status;
  }
  // Same shortcut as for the member table: the policy is returned as copied.
  if (sampleType == 2) return OSCLT_ERR_SUCCESS;
  if (sampleType > 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_ADDRESS,
                   "Attempting to resolve the Teaming Policy to an invalid address type (%u). Sample Address must be an IPv4 or IPv6 address.",
                   sampleType);
    return OSCLT_ERR_INVALID_ADDRESS;
  }
  status = osCltTeamPrv_ResolveTeamMembers(context, &in->TeamMembers, &out->TeamMembers, sampleAddress);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "Unable to resolve Team Members within osCltTeamPrv_ResolveTeamMembers - Error: %d (%s)",
                    status, errorName(status));
    // The sample has already passed by now, so an invalid address at this point belongs to a team
    // member and is reported as a fault of the teaming policy. Other errors keep their code.
    if (status == OSCLT_ERR_INVALID_ADDRESS) status = OSCLT_ERR_INVALID_TEAMING_POLICY;
    return fail(context, status);
  }
  return OSCLT_ERR_SUCCESS;
}

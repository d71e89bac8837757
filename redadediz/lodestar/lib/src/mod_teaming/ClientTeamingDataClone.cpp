// Clone extents of a data session. Every member of a team clones the same
// child extent from the same parent extents, each on its own share; the
// answers are reconciled to the member that cloned least, and when members
// ended the child at different offsets all of them are seeked back to the
// smallest end, so that their children never diverge.
#include <algorithm>
#include <cstring>
#include <memory>

#include "mod_teaming/TeamDataForward.h"
#include "mod_teaming/TeamDataMembersPrivate.h"

using namespace teamdata;

namespace {

// Moves every member with a transport to the same clone offset. It serves both the caller's own
// seek and the cut back to the smallest end in teamedClone, which passes truncate as true.
ErrorNum seekMembersToClone(DataOperation& op, ClientTeamingDataContextType* context,
                            const CredentialsType* credentials, uint64_t offset, bool truncate,
                            uint32_t cachedParentExtents) {
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<SeekToCloneRecord[]> records = memberRecords<SeekToCloneRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].offset = offset;
    records[i].truncate = truncate ? 1 : 0;
    records[i].cachedParentExtents = cachedParentExtents;
  }
  const ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectSeekToCloneExtentsThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "SpawnerJoiner failed for Object Seek To Clone Extents, error %d.", status);
  }
  return OSCLT_ERR_SUCCESS;
}

// The degraded check comes before any member is contacted, so a refusal leaves the members'
// positions and children as they were.
ErrorNum teamedSeekToClone(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                           uint64_t offset, bool truncate, uint32_t cachedParentExtents) {
  op.line(OSCLT_LOG_LEVEL_INFO, "seekToCloneOffset: %lu", offset);
  op.line(OSCLT_LOG_LEVEL_INFO, "truncate: %s", truncate ? "yes" : "no");
  op.line(OSCLT_LOG_LEVEL_INFO, "maximumCachedParentObjectExtents: %u", cachedParentExtents);
  // A clone on the survivors alone would leave the missing members' share of
  // the child behind.
  if (context->DegradedMode) {
    op.line(OSCLT_LOG_LEVEL_ERROR, "Some of the members are offline at the moment.");
    return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE,
                   "CreationTeamMemberBitMask : %lx OnlineTeamMemberBitMask : %lx.", context->CreationTeamMemberBitMask,
                   context->OnlineTeamMemberBitMask);
  }
  return seekMembersToClone(op, context, credentials, offset, truncate, cachedParentExtents);
}

// The key comparison covers the whole String array and not just its first StringSize bytes, so two
// keys of equal length also differ here if the bytes behind their text differ.
bool equalKeyExtents(const ObjectKeyExtent& a, const ObjectKeyExtent& b) {
  return a.ObjectKey.StringSize == b.ObjectKey.StringSize &&
         std::memcmp(a.ObjectKey.String, b.ObjectKey.String, sizeof a.ObjectKey.String) == 0 &&
         a.ObjectExtent.Offset == b.ObjectExtent.Offset && a.ObjectExtent.Size == b.ObjectExtent.Size;
}

// The format must take a precision, a string, an unsigned size and two 64-bit values, in that
// order. The precision is capped at the array's size, so a StringSize above it cannot make the log
// read past the key; the size printed after the key is the uncapped one.
void logKeyExtent(const DataOperation& op, uint32_t level, const char* format, const ObjectKeyExtent& e) {
  op.line(level, format, static_cast<int>(std::min<uint32_t>(e.ObjectKey.StringSize, sizeof e.ObjectKey.String)),
          e.ObjectKey.String, e.ObjectKey.StringSize, e.ObjectExtent.Offset, e.ObjectExtent.Size);
}

// Its placeholders must stay in step with the arguments logKeyExtent passes.
constexpr const char* kBadParentLine =
    "BadParentObjectKeyExtent. Key : %.*s, KeySize: %u, ExtentOffset: %lu, ExtentSize: %lu";

// The caller's output pointers, bundled so that reconcile and teamedClone can share them. The set
// is built before those pointers have been checked, so building it must not read or write through
// them.
struct CloneResults {
  bool* partial;
  bool* past;
  bool* notOpen;
  uint64_t* bytesCloned;
  ObjectKeyExtent* badParent;

  // Copies a member's flags and blamed parent extent, but not its byte count: reconcile keeps that
  // in a local and stores it once all members have passed. A failed reconcile therefore leaves
  // *bytesCloned at the 0 set by teamedClone.
  void take(const CloneExtentRecord& r) const {
    *partial = r.partial != 0;
    *past = r.past != 0;
    *notOpen = r.notOpen != 0;
    *badParent = *r.badParent;
  }
  // The record's bytes are compared as true or false, so any two nonzero values count as the same
  // answer.
  bool sameFlags(const CloneExtentRecord& r) const {
    return *partial == (r.partial != 0) && *past == (r.past != 0) && *notOpen == (r.notOpen != 0);
  }
};

// The member that cloned least gives the results; -1000 when members that
// cloned the same amount disagree on why they stopped, or a member claims
// more than the child extent holds.
ErrorNum reconcile(const DataOperation& op, TeamMemberBitMask members, const CloneExtentRecord* records,
                   const ObjectExtent& child, const CloneResults& results, bool* pAllEqual) {
  // Starting from the full child size means that a first member that cloned less is logged below,
  // even when it is the only one.
  uint64_t minimum = child.Size;
  bool haveReference = false;
  *pAllEqual = true;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const CloneExtentRecord& r = records[i];
    // The count moves the child's end on: one beyond the extent asked for
    // would move it past what was cloned.
    if (r.bytesCloned > child.Size) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Member %u : BytesCloned %lu above the child extent's %lu bytes.", i,
                     r.bytesCloned, child.Size);
    }
    if (r.bytesCloned != minimum) {
      op.line(OSCLT_LOG_LEVEL_INFO, "Member %u : BytesCloned %lu != Expected BytesCloned %lu, minBytesCloned : %lu.", i,
              r.bytesCloned, child.Size, minimum);
    }
    // The first member becomes the reference whatever it cloned; a later one replaces it only with
    // a smaller count. For a child of 100 bytes and answers of 100, 60 and 60, the second member
    // lowers the minimum to 60 and clears *pAllEqual, and the third is compared with the second.
    // Answers of 60 and 60 leave *pAllEqual true, because the members already agree on the end.
    if (!haveReference || r.bytesCloned < minimum) {
      if (haveReference) *pAllEqual = false;
      haveReference = true;
      minimum = r.bytesCloned;
      results.take(r);
      continue;
    }
    // This member got further than the reference, so its reason for stopping applies to another
    // offset and is not compared.
    if (r.bytesCloned > minimum) {
      *pAllEqual = false;
      continue;
    }
    // Members that stopped at the same byte of the same parents should give the same reason. If
    // they do not, no single answer would be true for the team, so both sets of flags are logged
    // and the clone fails.
    if (!results.sameFlags(r)) {
      const char* flags = "ParentPartialData : %u, ParentPastExtent : %u, ParentNotOpen : %u.";
      op.line(OSCLT_LOG_LEVEL_ERROR, flags, unsigned{*results.partial}, unsigned{*results.past},
              unsigned{*results.notOpen});
      op.line(OSCLT_LOG_LEVEL_ERROR, flags, unsigned{r.partial}, unsigned{r.past}, unsigned{r.notOpen});
      return op.fail(OSCLT_ERR_INTERNAL_ERROR);
    }
    // The same holds for the parent extent they blame.
    if (!equalKeyExtents(*results.badParent, *r.badParent)) {
      logKeyExtent(op, OSCLT_LOG_LEVEL_ERROR, kBadParentLine, *results.badParent);
      logKeyExtent(op, OSCLT_LOG_LEVEL_ERROR, kBadParentLine, *r.badParent);
      return op.fail(OSCLT_ERR_INTERNAL_ERROR);
    }
  }
  *results.bytesCloned = minimum;
  return OSCLT_ERR_SUCCESS;
}

// Runs in three steps: clone on all members, reconcile their answers, and cut the children back if
// their ends differ. cloneExtentCacheSize plays no part in the clone itself; it is needed for the
// seek that does the cutting.
ErrorNum teamedClone(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                     uint32_t cloneExtentCacheSize, uint32_t parentCount, const ObjectKeyExtent* parents,
                     const ObjectExtent& child, const CloneResults& results) {
  op.line(OSCLT_LOG_LEVEL_DEBUG, "cloneExtentCacheSize : %u.", cloneExtentCacheSize);
  op.line(OSCLT_LOG_LEVEL_DEBUG, "numParentObjectKeyExtentRecords : %u.", parentCount);
  // Asked once up front, so that a long parent list is not walked for lines that would be dropped.
  if (op.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
    for (uint32_t i = 0; i < parentCount; ++i) {
      const ObjectKeyExtent& e = parents[i];
      op.line(OSCLT_LOG_LEVEL_DEBUG,
              "pParentObjectKeyExtent[%u] : Key : %.*s, KeySize : %u, ExtentOffset: %lu, ExtentSize: %lu", i,
              static_cast<int>(std::min<uint32_t>(e.ObjectKey.StringSize, sizeof e.ObjectKey.String)),
              e.ObjectKey.String, e.ObjectKey.StringSize, e.ObjectExtent.Offset, e.ObjectExtent.Size);
    }
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG, "ChildObjectExtent. Offset: %lu, Size: %lu", child.Offset, child.Size);
  // Each member needs its own slot: a shared one would be overwritten by other members, and
  // reconcile compares the extents with each other.
  auto badParents = workArea<ObjectKeyExtent>();
  if (!badParents) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  *results.partial = *results.past = *results.notOpen = false;
  *results.bytesCloned = 0;
  *results.badParent = {};
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<CloneExtentRecord[]> records = memberRecords<CloneExtentRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // The parent list and the child extent are shared by the records and not copied, so they must
    // stay unchanged until fanOut returns.
    records[i].parentCount = parentCount;
    records[i].parents = parents;
    records[i].child = &child;
    records[i].badParent = &badParents[i];
  }
  ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectCloneExtentThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  bool allEqual = true;
  if ((status = reconcile(op, members, records.get(), child, results, &allEqual)) != OSCLT_ERR_SUCCESS) return status;
  if (!allEqual) {
    // With a child at offset 1000 and a smallest count of 60, every member is moved to 1060. A
    // member that had cloned 100 bytes loses its last 40, and the caller goes on from the same end
    // by adding *bytesCloned.
    const uint64_t end = child.Offset + *results.bytesCloned;
    op.line(OSCLT_LOG_LEVEL_INFO, "Implicitly truncating child at offset : %lu.", end);
    status = seekMembersToClone(op, context, credentials, end, true, cloneExtentCacheSize);
    // If the cut fails the whole call fails, although the results already hold the smallest count;
    // they must not be used then, as the ends may still differ.
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG, "pParentPartialData: %s", *results.partial ? "YES" : "NO");
  op.line(OSCLT_LOG_LEVEL_DEBUG, "pParentPastExtent: %s", *results.past ? "YES" : "NO");
  op.line(OSCLT_LOG_LEVEL_DEBUG, "pParentNotOpen: %s", *results.notOpen ? "YES" : "NO");
  op.line(OSCLT_LOG_LEVEL_DEBUG, "pBytesCloned: %lu", *results.bytesCloned);
  // The blamed extent matters only when one of the flags says that a parent stopped the clone.
  if (*results.partial || *results.past || *results.notOpen) {
    logKeyExtent(op, OSCLT_LOG_LEVEL_DEBUG, kBadParentLine, *results.badParent);
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Hands over two ways to do the seek: the first lambda for a team, the second for a single
// transport, which takes truncate as a number.
ErrorNum osCltTeamData_ObjectSeekToCloneExtents(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials, uint64_t seekToCloneOffset,
                                                bool truncate, uint32_t maximumCachedParentObjectExtents) {
  return teamedOrForwarded(
      context, OSCLT_TMD_API_SEEK_TO_CLONE_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to seek to clone extents.",
      pClientCredentials,
      [&](DataOperation& op) {
        return teamedSeekToClone(op, context, pClientCredentials, seekToCloneOffset, truncate,
                                 maximumCachedParentObjectExtents);
      },
      TEAMDATA_CALL {
        return osCltTrnData_ObjectSeekToCloneExtents(transport, credentials, seekToCloneOffset, truncate ? 1 : 0,
                                                     maximumCachedParentObjectExtents);
      });
}

ErrorNum osCltTeamData_ObjectCloneExtent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, uint32_t cloneExtentCacheSize,
                                         uint32_t numParentObjectKeyExtentRecords,
                                         const ObjectKeyExtent* pParentObjectKeyExtents,
                                         const ObjectExtent* pChildObjectExtent, bool* pParentPartialData,
                                         bool* pParentPastExtent, bool* pParentNotOpen, uint64_t* pBytesCloned,
                                         ObjectKeyExtent* pBadParentObjectKeyExtent) {
  // Only addresses are stored here; the pointers behind them are listed again as the last
  // arguments of the call below.
  const CloneResults results{pParentPartialData, pParentPastExtent, pParentNotOpen, pBytesCloned,
                             pBadParentObjectKeyExtent};
  return teamedOrForwarded(
      context, OSCLT_TMD_API_CLONE_EXTENT, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to clone extent.",
      pClientCredentials,
      [&](DataOperation& op) {
        // The child extent is dereferenced inside the lambda, so not before teamedOrForwarded
        // decides to run it. Moving this out of the lambda would read through the pointer too
        // early.
        return teamedClone(op, context, pClientCredentials, cloneExtentCacheSize, numParentObjectKeyExtentRecords,
                           pParentObjectKeyExtents, *pChildObjectExtent, results);
      },
      TEAMDATA_CALL {
        uint8_t partial = 0, past = 0, notOpen = 0;
        const ErrorNum status = osCltTrnData_ObjectCloneExtent(
            transport, credentials, numParentObjectKeyExtentRecords, pParentObjectKeyExtents, pChildObjectExtent,
            &partial, &past, &notOpen, pBytesCloned, pBadParentObjectKeyExtent);
        *pParentPartialData = partial != 0;
        *pParentPastExtent = past != 0;
        *pParentNotOpen = notOpen != 0;
        return status;
      },
      pParentObjectKeyExtents, pChildObjectExtent, pParentPartialData, pParentPastExtent, pParentNotOpen, pBytesCloned,
      pBadParentObjectKeyExtent);
}

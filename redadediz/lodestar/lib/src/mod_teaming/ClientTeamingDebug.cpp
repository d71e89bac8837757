/*
 * Writes the teaming records to the debug log, mostly one field per line, and only reads what it
 * is given. Each record function opens a dump, lets begin check the pointer, and leaves before the
 * first access if that fails; then it prints its fields and calls the dump functions of nested
 * records. The list functions hand the matching record function to dumpList, so the format of an
 * element is defined in one place. Team bit masks and the arrays kept per member share one
 * numbering: bit i and slot i belong to member i.
 */
#include "mod_teaming/ClientTeamingDebug.h"

#include <algorithm>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ErrorNum.h"

using rdbgprv::yesNoLower;

// Dumps the command context. Two gates come before the fields: the pointer check, then the check
// of the log level.
void rDbgPrv_LogClientTeamingCmdContextType(RDBGPRV_DUMP_ARGS, const ClientTeamingCmdContextType* pTeamingCmdContext) {
  RDBGPRV_DUMP(dump);
  // Must come before the reference is formed below, since that dereferences the pointer.
  if (!dump.begin(pTeamingCmdContext, "pTeamingCmdContext is passed as NULL in function ", __LINE__)) return;
  // Spares the walk over the fields and the nested records when the level is not logged. It stands
  // after the pointer check, so a null context is dealt with first.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const ClientTeamingCmdContextType& c = *pTeamingCmdContext;
  RDBGPRV_LINE(dump, "pTeamingCmdContext RECORD:");
  RDBGPRV_LINE(dump, "TeamingMode = %s", yesNoLower(c.TeamingMode));
  RDBGPRV_LINE(dump, "FibreConnection = %s", yesNoLower(c.FibreConnection));
  // Nested records get the dump's own arguments through RDBGPRV_NESTED and are passed by address,
  // so they are members of this context and cannot be null here.
  rDbgPrv_LogKeyType(RDBGPRV_NESTED(dump), &c.ObjectStoreKey);
  RDBGPRV_LINE(dump, "InitialTeamMemberIndex = %u", static_cast<unsigned>(c.InitialTeamMemberIndex));
  rDbgPrv_LogAddressPortType(RDBGPRV_NESTED(dump), &c.ServerAddress);
  RDBGPRV_LINE(dump, "FailedBootstrap = %s", yesNoLower(c.FailedBootstrap));
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Names only the slots that hold a transport. With transports in slots 0 and 2 two lines
    // appear, and the gap shows that slot 1 is empty.
    if (c.Transports[i]) RDBGPRV_LINE(dump, "Team Member Index [%d]", static_cast<int>(i));
  }
}

// Dumps the data context in three parts: the session's policies and state, the cached region
// information, and the buffers and bid masks. Values that serve as lengths are limited before use,
// so that a damaged context can still be dumped.
void rDbgPrv_LogClientTeamingDataContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientTeamingDataContextType* pTeamingDataContext) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamingDataContext, "pTeamingDataContext is passed as NULL in function ", __LINE__)) return;
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const ClientTeamingDataContextType& c = *pTeamingDataContext;
  RDBGPRV_LINE(dump, "pTeamingDataContext RECORD:");
  RDBGPRV_LINE(dump, "IsHashFileOpen = %s", yesNoLower(c.IsHashFileOpen));
  RDBGPRV_LINE(dump, "HashFileFD = %d", c.HashFileFD);
  RDBGPRV_LINE(dump, "TeamingMode = %s", yesNoLower(c.TeamingMode));
  RDBGPRV_LINE(dump, "InitialTeamMemberIndex = %u", static_cast<unsigned>(c.InitialTeamMemberIndex));
  rDbgPrv_LogTeamingPolicyType(RDBGPRV_NESTED(dump), &c.TeamingPolicy);
  rDbgPrv_LogWritePolicyType(RDBGPRV_NESTED(dump), &c.WritePolicy);
  rDbgPrv_LogQuotaPolicyType(RDBGPRV_NESTED(dump), &c.QuotaPolicy);
  RDBGPRV_LINE(dump, "DataSegmentDuplication = %lu", c.DataSegmentDuplication);
  RDBGPRV_LINE(dump, "AverageChunkSize = %lu", c.AverageChunkSize);
  RDBGPRV_LINE(dump, "DegradedMode = %s", yesNoLower(c.DegradedMode));
  RDBGPRV_LINE(dump, "CreationTeamMemberBitMask = %lx", c.CreationTeamMemberBitMask);
  RDBGPRV_LINE(dump, "OnlineTeamMemberBitMask = %lx", c.OnlineTeamMemberBitMask);
  RDBGPRV_LINE(dump, "HaveCachedRegionInfo = %s", yesNoLower(c.HaveCachedRegionInfo));
  RDBGPRV_LINE(dump, "CachedRegionInfoHitEOD = %s", yesNoLower(c.CachedRegionInfoHitEOD));
  // The string comes with its own length, so the precision ends the output and no terminating NUL
  // is needed. The length is capped at the capacity, so a corrupt size cannot lead the read past
  // it. The cast is needed because the precision of a printf format is an int.
  RDBGPRV_LINE(dump, "RegionInfoCachedForParent = %.*s",
               static_cast<int>(std::min<uint32_t>(c.RegionInfoCachedForParent.StringSize, OSCLT_STRING_CAPACITY)),
               c.RegionInfoCachedForParent.String);
  // Printed as stored, without the limit applied to the list below. A value above the maximum
  // therefore stays visible in the log.
  RDBGPRV_LINE(dump, "NumCachedRegions = %u", c.NumCachedRegions);
  RDBGPRV_LINE(dump, "ExtentOfCachedRegions: Offset=%lu, Size=%lu.", c.ExtentOfCachedRegions.Offset,
               c.ExtentOfCachedRegions.Size);
  // Limits the count to the size of the cache, for the same reason as with the string above: a
  // count of one more than the maximum prints the maximum and does not read on.
  rDbgPrv_LogTeamedObjectRegionList(RDBGPRV_NESTED(dump), c.CachedRegions,
                                    std::min<uint32_t>(c.NumCachedRegions, OSCLT_TMD_MAXIMUM_CACHED_REGIONS));
  RDBGPRV_LINE(dump, "Transport Buffers:");
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // A slot without a transport is passed over together with its two buffers, so the buffers
    // listed are those of connected members only.
    if (!c.Transports[i]) continue;
    RDBGPRV_LINE(dump, "Team Member Index [%d]", static_cast<int>(i));
    rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &c.ManifestBuffers[i]);
    rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &c.ChunkDataBuffers[i]);
  }
  RDBGPRV_LINE(dump, "Bid Bitmasks:");
  // Each slot is printed without a test whether a transaction is using it, so a mask in the log
  // does not by itself prove that its transaction is still running.
  for (uint32_t slot = 0; slot < OSCLT_TMD_SECTION_TRANSACTION_SLOTS; ++slot) {
    RDBGPRV_LINE(dump, "BidWinnerBitmasks[%u] = %lx", slot, c.BidWinnerBitmasks[slot]);
    RDBGPRV_LINE(dump, "ManifestSkipperBitmasks[%u] = %lx", slot, c.ManifestSkipperBitmasks[slot]);
  }
  RDBGPRV_LINE(dump, "MaximumSectionChunks = %u", c.MaximumSectionChunks);
  RDBGPRV_LINE(dump, "MaximumOverlappingSectionTransactions = %u", c.MaximumOverlappingSectionTransactions);
  rDbgPrv_LogKeyHashPolicyType(RDBGPRV_NESTED(dump), &c.KeyHashPolicy);
}

// Dumps the connection state of the team. There is no level check of its own here, as in the other
// dumps of small records; the check is made in the dumps of the two contexts and of the bid
// context.
void rDbgPrv_LogTeamMemberConnectionStatusType(RDBGPRV_DUMP_ARGS,
                                               const TeamMemberConnectionStatusType* pTeamMemberConnectionStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamMemberConnectionStatus, "pTeamMemberBitMask is passed as NULL in function ", __LINE__)) return;
  const TeamMemberConnectionStatusType& s = *pTeamMemberConnectionStatus;
  RDBGPRV_LINE(dump, "TeamMemberConnectionStatus RECORD:");
  RDBGPRV_LINE(dump, "TeamMemberConnectionStatus.TeamMemberBitMask = %016lx.", s.TeamMemberBitMask);
  RDBGPRV_LINE(dump, "TeamMemberConnectionStatus.TeamMemberConnectionBitMask = %016lx.", s.TeamMemberConnectionBitMask);
  RDBGPRV_LINE(dump, "TeamMemberConnectionStatus.BitMaskInconsistency = %s", yesNoLower(s.BitMaskInconsistency));
  RDBGPRV_LINE(dump, "TeamMemberConnectionStatus.TeamMemberUTCInconsistency = %s",
               yesNoLower(s.TeamMemberUTCInconsistency));
  // Goes through all slots, not just those set in the masks above, so the table always has the
  // same number of rows. The fixed widths keep the columns in line: error 0 of slot 3 starts as "[
  // 3] =       0".
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    RDBGPRV_LINE(dump, "TeamMemberConnectionStatus.TransportErrors[%2u] = %7d (%s)", i, s.TransportErrors[i],
                 osClt_ErrorNumToString(s.TransportErrors[i]));
  }
}

// Puts a whole region on one line so that a long list stays readable. The masks are padded with
// blanks, not zeros: data held by members 0 and 2 is the mask 5, printed as 15 blanks and a 5.
void rDbgPrv_LogTeamedObjectRegionType(RDBGPRV_DUMP_ARGS, const TeamedObjectRegionType* pTeamedObjectRegion) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamedObjectRegion, "pTeamedObjectRegion is passed as NULL in function ", __LINE__)) return;
  const TeamedObjectRegionType& r = *pTeamedObjectRegion;
  RDBGPRV_LINE(dump,
               "TeamedObjectRegion: TeamedObjectOffset = %lu, Size = %lu, ChangeCount = %lu, TeamMemberHasDataBitmask = %16lx, TeamMemberHasHoleBitmask = %16lx",
               r.TeamedObjectOffset, r.Size, r.ChangeCount, r.TeamMemberHasDataBitmask, r.TeamMemberHasHoleBitmask);
}

// The count is taken as the number of elements that can be read, so the caller must keep it within
// the array. The dump of the data context limits it for that reason.
void rDbgPrv_LogTeamedObjectRegionList(RDBGPRV_DUMP_ARGS, const TeamedObjectRegionType* pTeamedObjectRegions,
                                       uint32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pTeamedObjectRegions, count, "pTeamedObjectRegions is passed as NULL in function ",
                    __LINE__, rDbgPrv_LogTeamedObjectRegionType);
}

// Dumps the state kept between bids: the nested bid and routing properties first, then the
// counters and the masks of the last winner and the last sticky member. The masks are in hex and
// the counters in decimal.
void rDbgPrv_LogClientBidContextType(RDBGPRV_DUMP_ARGS, const ClientBidContextType* pClientBidContext) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pClientBidContext, "pClientBidContext is passed as NULL in function ", __LINE__)) return;
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const ClientBidContextType& b = *pClientBidContext;
  RDBGPRV_LINE(dump, "pClientBidContext RECORD:");
  rDbgPrv_LogBidPropertiesType(RDBGPRV_NESTED(dump), &b.BidProperties);
  rDbgPrv_LogRoutingPropertiesType(RDBGPRV_NESTED(dump), &b.RoutingProperties);
  RDBGPRV_LINE(dump, "BiddingSegmentSizeThreshold = %lu", b.BiddingSegmentSizeThreshold);
  RDBGPRV_LINE(dump, "LastBidWinnerTeamMemberBitMask = %lx", b.LastBidWinnerTeamMemberBitMask);
  RDBGPRV_LINE(dump, "LastStickyTeamMemberBitMask= %lx", b.LastStickyTeamMemberBitMask);
  RDBGPRV_LINE(dump, "NumSegmentsSinceLastBid = %u", static_cast<unsigned>(b.NumSegmentsSinceLastBid));
  RDBGPRV_LINE(dump, "StickyLengthCounter = %lu", b.StickyLengthCounter);
  RDBGPRV_LINE(dump, "Random = %lu", b.Random);
  RDBGPRV_LINE(dump, "TeamedObjectOffset = %lu", b.TeamedObjectOffset);
}

namespace {

// Shifts the member's bit to the lowest place and tests it. For mask 5 the indexes 0 and 2 give
// true, and index 1 gives false, as 5 >> 1 is 2. The index must be smaller than the width of the
// mask, since a larger shift is undefined; the loops here stop at OSCLT_MAXIMUM_TEAM_MEMBERS.
bool isMember(TeamMemberBitMask mask, uint32_t index) { return (mask >> index) & 1u; }

}  // namespace

// Prints the UUID lists of the members side by side, in two passes. The first prints each member's
// count and finds the longest list, the second goes row by row through the members. With 2 UUIDs
// for member 0 and 1 for member 2, row 0 has two UUIDs, and row 1 has one UUID and one line of
// dashes.
void rDbgPrv_LogTeamingUUIDs(RDBGPRV_DUMP_ARGS, TeamMemberBitMask teamMemberBitMask,
                             const TeamingUUIDType* const* teamingUUIDs, const uint32_t* numUUIDs) {
  RDBGPRV_DUMP(dump);
  dump.begin(teamingUUIDs, nullptr, __LINE__);
  uint32_t rows = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Members outside the mask are left out before their count is read, so they do not affect the
    // number of rows either.
    if (!isMember(teamMemberBitMask, i)) continue;
    RDBGPRV_LINE(dump, "Team member : %u : numUUIDs : %u", i, numUUIDs[i]);
    // The longest list sets the number of rows. If the mask is empty or the counts are all zero,
    // this stays 0 and no row is printed.
    rows = std::max(rows, numUUIDs[i]);
  }
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (!isMember(teamMemberBitMask, i)) continue;
      // Protects the access below: a member's entries beyond its own count are not touched.
      if (r < numUUIDs[i]) {
        // The table is flat, one row after another, and each row has a place for every possible
        // member, including those outside the mask. Row 1 of member 2 is therefore at
        // OSCLT_MAXIMUM_TEAM_MEMBERS + 2. Using the number of actual members as the row length
        // would pick the wrong entries.
        RDBGPRV_LINE(dump, "UUID : %s ", rdbgprv::uuidText(*teamingUUIDs[r * OSCLT_MAXIMUM_TEAM_MEMBERS + i]).text);
      } else {
        // Fills the place of a member whose list has ended, so that each row keeps the same number
        // of lines and a line can be matched to its member by position.
        RDBGPRV_LINE(dump, "UUID : %s ", "----------------");
      }
    }
    // Ends the row for a reader of the raw log, whatever the dump's level.
    dump.lineAt(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "\n");
  }
}

// Prints the stitch points row by row, one line for each member in the mask. The lines do not name
// the member, so a reader has to count them in ascending member order. Zero rows print nothing.
void rDbgPrv_LogTeamingListStitchees(RDBGPRV_DUMP_ARGS, TeamMemberBitMask teamMemberBitMask, uint32_t numRows,
                                     const TeamingListStitcheesRow* stitchees) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(stitchees, nullptr, __LINE__)) return;
  for (uint32_t r = 0; r < numRows; ++r) {
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      // Columns are addressed by the member index itself, not by the position among the chosen
      // members, so a row must have room for all possible members.
      if (isMember(teamMemberBitMask, i)) RDBGPRV_LINE(dump, "StitchPoint : %u", stitchees[r][i]);
    }
  }
}

// Dumps the consistency result for a list of object stores: the mask of members, then one yes or
// no line per kind of inconsistency. A new flag in the structure appears in the log only if a line
// is added here.
void rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType(
    RDBGPRV_DUMP_ARGS, const ObjectStoreTeamingListConsistencyStatusType* pObjectStoreTeamingListConsistencyStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStoreTeamingListConsistencyStatus,
                  "pObjectStoreTeamingListConsistencyStatus is passed as NULL in function ", __LINE__)) {
    return;
  }
  const ObjectStoreTeamingListConsistencyStatusType& s = *pObjectStoreTeamingListConsistencyStatus;
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus RECORD:");
  // The mask is padded with zeros to 16 hex digits, so 5 becomes 0000000000000005 and masks in
  // neighbouring records can be compared digit by digit.
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus.ListTeamMemberBitMask = %016lx.",
               s.ListTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus.ObjectStoreUUIDInconsistency = %s",
               yesNoLower(s.ObjectStoreUUIDInconsistency));
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus.CreationBitMaskInconsistency = %s",
               yesNoLower(s.CreationBitMaskInconsistency));
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus.LastModifiedUUIDInconsistency = %s",
               yesNoLower(s.LastModifiedUUIDInconsistency));
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus.LastModifiedBitMaskInconsistency = %s",
               yesNoLower(s.LastModifiedBitMaskInconsistency));
  RDBGPRV_LINE(dump, "ObjectStoreTeamingListConsistencyStatus.BitMaskInconsistency = %s",
               yesNoLower(s.BitMaskInconsistency));
}

// A null list is reported with the list's own name, while the elements are printed by the record
// function above.
void rDbgPrv_LogObjectStoreTeamingListConsistencyStatusList(
    RDBGPRV_DUMP_ARGS, const ObjectStoreTeamingListConsistencyStatusType* pObjectStoreTeamingListConsistencyStatusList,
    uint32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pObjectStoreTeamingListConsistencyStatusList, count,
                    "pObjectStoreTeamingListConsistencyStatusList is passed as NULL in function ", __LINE__,
                    rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType);
}

// The counterpart for objects. It tells changes of metadata and of data apart, with separate lines
// for the last modified masks of the two.
void rDbgPrv_LogObjectTeamingListConsistencyStatusType(
    RDBGPRV_DUMP_ARGS, const ObjectTeamingListConsistencyStatusType* pObjectTeamingListConsistencyStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectTeamingListConsistencyStatus,
                  "pObjectTeamingListConsistencyStatus is passed as NULL in function ", __LINE__)) {
    return;
  }
  const ObjectTeamingListConsistencyStatusType& s = *pObjectTeamingListConsistencyStatus;
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus RECORD:");
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.ListTeamMemberBitMask = %016lx.", s.ListTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.ObjectKeyInconsistency = %s",
               yesNoLower(s.ObjectKeyInconsistency));
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.ObjectUUIDInconsistency = %s",
               yesNoLower(s.ObjectUUIDInconsistency));
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.CreationBitMaskInconsistency = %s",
               yesNoLower(s.CreationBitMaskInconsistency));
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.MetaLastModifiedUUIDInconsistency = %s",
               yesNoLower(s.MetaLastModifiedUUIDInconsistency));
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.MetaLastModifiedBitMaskInconsistency = %s",
               yesNoLower(s.MetaLastModifiedBitMaskInconsistency));
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.DataLastModifiedBitMaskInconsistency = %s",
               yesNoLower(s.DataLastModifiedBitMaskInconsistency));
  RDBGPRV_LINE(dump, "ObjectTeamingListConsistencyStatus.BitMaskInconsistency = %s",
               yesNoLower(s.BitMaskInconsistency));
}

// As with the other lists, the count must not exceed the elements present, because nothing here
// limits it.
void rDbgPrv_LogObjectTeamingListConsistencyStatusList(
    RDBGPRV_DUMP_ARGS, const ObjectTeamingListConsistencyStatusType* pObjectTeamingListConsistencyStatusList,
    uint32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pObjectTeamingListConsistencyStatusList, count,
                    "pObjectTeamingListConsistencyStatusList is passed as NULL in function ", __LINE__,
                    rDbgPrv_LogObjectTeamingListConsistencyStatusType);
}

// The counterpart for data jobs, with the job's UUID and mask in place of the object's. Each line
// repeats the record name, so a single line found by a search still tells where it belongs.
void rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType(
    RDBGPRV_DUMP_ARGS, const ObjectDataJobTeamingListConsistencyStatusType* pObjectDataJobTeamingListConsistencyStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectDataJobTeamingListConsistencyStatus,
                  "pObjectDataJobTeamingListConsistencyStatus is passed as NULL in function ", __LINE__)) {
    return;
  }
  const ObjectDataJobTeamingListConsistencyStatusType& s = *pObjectDataJobTeamingListConsistencyStatus;
  RDBGPRV_LINE(dump, "ObjectDataJobTeamingListConsistencyStatus RECORD:");
  RDBGPRV_LINE(dump, "ObjectDataJobTeamingListConsistencyStatus.ListTeamMemberBitMask = %016lx.",
               s.ListTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectDataJobTeamingListConsistencyStatus.TeamedDataJobUUIDInconsistency = %s",
               yesNoLower(s.TeamedDataJobUUIDInconsistency));
  RDBGPRV_LINE(dump, "ObjectDataJobTeamingListConsistencyStatus.JobBitMaskInconsistency = %s",
               yesNoLower(s.JobBitMaskInconsistency));
  RDBGPRV_LINE(dump, "ObjectDataJobTeamingListConsistencyStatus.BitMaskInconsistency = %s",
               yesNoLower(s.BitMaskInconsistency));
}

// Passes the element function by pointer, so its parameters must keep the shape that dumpList
// expects: the common dump arguments, then a pointer to one element.
void rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList(
    RDBGPRV_DUMP_ARGS,
    const ObjectDataJobTeamingListConsistencyStatusType* pObjectDataJobTeamingListConsistencyStatusList,
    uint32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pObjectDataJobTeamingListConsistencyStatusList, count,
                    "pObjectDataJobTeamingListConsistencyStatusList is passed as NULL in function ", __LINE__,
                    rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType);
}

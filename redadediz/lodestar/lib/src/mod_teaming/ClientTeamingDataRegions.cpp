// Extent regions of a teamed object: every member tells which stretches of
// an extent it holds as data and which as holes, the answers merge into one
// region map, and up to 500 merged regions stay cached for the reads that
// must know which member serves an offset.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

namespace {

// Equals 104857600 bytes. A cache miss asks for this much from the wanted offset, or for the
// largest whole number of blocks that fits in it when blocks are fixed.
constexpr uint64_t kRegionFetchSize = 100ull << 20;

// The most member regions one reply frame can carry: each is a sized record
// after the answer's flags, extent and count.
constexpr uint32_t kRegionReplyHead = 64;
// The 4 is the length field in front of each sized record. Division rounds down, so a record that
// would only partly fit is not counted.
constexpr uint64_t kMaximumMemberRegions =
    (OSCLTTRN_DATA_REPLY_BODY_LIMIT - kRegionReplyHead) / (4 + OSCLTTRN_TEAM_MEMBER_OBJECT_REGION_RECORD_SIZE);

// Dereferences the context unchecked, so callers test it for null first.
bool isFixedBlock(const ClientTeamingDataContextType* context) {
  return context->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE;
}

// Shared by the three bad-region branches of the merge. The function name comes from the caller,
// while the file and line logged are those of this helper.
void logRegion(LogContextType* log, uint32_t level, const char* function, uint32_t index,
               const TeamMemberObjectRegionType& region) {
  osCltTbl_Log(log, level, __FILE__, function, __LINE__, "Region %u : Offset : %lu, Size :  %lu, TeamMemberBitmask : %lx.",
               index, region.TeamedObjectOffset, region.Size, region.TeamMemberBitmask);
}

// Gives the precision for a "%.*s" print. Capping it at the capacity keeps a StringSize that is
// too large from making the log read past the key's buffer.
int keyLength(const KeyType& key) { return static_cast<int>(std::min<uint32_t>(key.StringSize, OSCLT_STRING_CAPACITY)); }

}  // namespace

// Runs with the context's lock already held by the caller. It checks the arguments, gives each
// member its own record and slice of one answer array, asks them all through fanOut, validates
// each answer and then merges them from the asked offset upward. A failure during validation or
// merging can leave the outputs partly filled, so they count only on success.
ErrorNum osCltTeamDataPrv_TeamedObjectGetExtentRegions_Locked(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds,
    bool* pMembersAsked) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  const char* name = "osCltTeamData_TeamedObjectGetExtentRegions_Locked";
  // Optional output, which is why it is missing from the null check below. It starts false so that
  // each refusal before the fan-out reports that no member was asked.
  if (pMembersAsked) *pMembersAsked = false;
  if (anyNull(pClientCredentials, pTeamedObjectExtent, pParentObjectKey, pActualTeamedObjectExtent,
              pNumTeamedObjectRegions, pTeamedObjectRegions, pPartialData, pPartialResults, pElapsedMicroseconds)) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, name, __LINE__,
               "------------------------------ Entering %s -----------------------------", name);
  rDbgPrv_LogClientTeamingDataContextType(log, __FILE__, name, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    rDbgPrv_LogCredentialsType(log, __FILE__, name, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pClientCredentials);
    OSCLT_LOG_DEBUG(log, "pTeamedObjectExtent.Offset: %lu, pTeamedObjectExtent.Size: %lu", pTeamedObjectExtent->Offset,
                    pTeamedObjectExtent->Size);
    OSCLT_LOG_DEBUG(log, "teamedObjectRegionsArraySize:%u", teamedObjectRegionsArraySize);
    OSCLT_LOG_DEBUG(log, "pParentObjectKey:");
    rDbgPrv_LogKeyType(log, __FILE__, name, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pParentObjectKey);
  }
  // Cleared ahead of the remaining checks, so a call refused below does not leave the transport
  // errors of an earlier operation behind. The array must hold OSCLT_MAXIMUM_TEAM_MEMBERS entries.
  if (context->TransportErrors) std::memset(context->TransportErrors, 0, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
  if (!context->TeamingMode) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, "Called %s in non-teaming mode.", name);
    return OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE;
  }
  if (isFixedBlock(context)) {
    const uint32_t block = context->StorageMode.FixedBlockSizeUsed;
    // Must come before the alignment test, where a zero block would be a division by zero.
    if (block == 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Block size passed as 0 with object fixed block size dedupe mode");
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // Both ends have to fall on block borders. With a block of 4096, offset 8192 and size 12288
    // pass, while size 10000 is refused.
    if (pTeamedObjectExtent->Offset % block != 0 || pTeamedObjectExtent->Size % block != 0) {
      OSCLT_LOG_GOTO(log, OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS);
      return OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
    }
  }
  ServerCapabilitiesType capabilities{};
  ErrorNum status = osCltTeamData_GetCachedServerCapabilities(context, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Error obtaining cached Server Capabilities");
    return status;
  }
  // The servers' figure sizes one array per member: refused before any
  // member is asked when a reply could not carry that many.
  const uint64_t capacity = capabilities.MaximumRegionsPerGetExtentRegionsIteration;
  if (capacity == 0 || capacity > kMaximumMemberRegions) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE,
                   "MaximumRegionsPerGetExtentRegionsIteration %lu is outside 1 to %lu regions per member.", capacity,
                   kMaximumMemberRegions);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  auto records = memberRecords<ExtentRegionsRecord>(context, pClientCredentials, members);
  std::unique_ptr<TeamMemberObjectRegionType[]> answers;
  const size_t perMember = static_cast<size_t>(capacity);
  size_t total = 0;
  // One slice of perMember regions for each member, with at least one slice so that an empty mask
  // does not ask for a zero-length array. With 1000 regions and three members, total is 3000. An
  // overflowing product leaves answers null and ends in the allocation error below.
  const bool fits = !__builtin_mul_overflow(perMember, std::max<size_t>(std::popcount(members), 1), &total);
  // nothrow turns a failed allocation into a null pointer, so the single test below covers missing
  // records, overflow and lack of memory. The trailing parentheses zero the regions, so slots a
  // member does not fill hold no garbage.
  if (records && fits) answers.reset(new (std::nothrow) TeamMemberObjectRegionType[total]());
  if (!records || !answers) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for region array for team member %u.",
                   static_cast<unsigned>(std::countr_zero(members)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // Counts slices handed out, not member numbers, so gaps in the mask waste no room: members 0, 2
  // and 5 get slices 0, 1 and 2. Indexing by member number would run past the array.
  size_t used = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    ExtentRegionsRecord& r = records[i];
    r.extent = *pTeamedObjectExtent;
    r.capacity = static_cast<uint32_t>(capacity);
    // The record borrows the caller's key and a slice of answers; it owns neither. Both have to
    // stay alive until the members are done with them.
    r.parentKey = pParentObjectKey;
    r.regions = &answers[used++ * perMember];
  }
  // Set before the fan-out, so a fan-out that fails still tells the caller that members may have
  // been reached.
  if (pMembersAsked) *pMembersAsked = true;
  {
    TimerType timer{};
    osCltTim_StartTimer(&timer);
    status = fanOut(context, osCltTeamDataPrv_TeamedObjectGetExtentRegionsThread, records.get(), members);
    // The time is added to the caller's total, not stored over it, and a failed fan-out is counted
    // too. The caller has to initialise the total.
    osCltTim_StopTimer(&timer);
    *pElapsedMicroseconds += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  *pPartialData = false;
  *pPartialResults = false;
  *pNumTeamedObjectRegions = 0;
  *pActualTeamedObjectExtent = {};
  // The whole array is cleared, not just the part later written, so teamedObjectRegionsArraySize
  // must match the real allocation. The results are reset only here; refusals before this point
  // leave the caller's earlier values in them.
  std::memset(static_cast<void*>(pTeamedObjectRegions), 0, sizeof *pTeamedObjectRegions * teamedObjectRegionsArraySize);

  // The answers, checked member by member.
  TeamMemberBitMask taking = 0;
  uint64_t returned = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const ExtentRegionsRecord& r = records[i];
    // A member with a blank parent is left out of the merge and its flags are ignored. If this
    // holds for every member, the merge never starts and the call succeeds with zero regions.
    if (r.blankParent) {
      OSCLT_LOG_DEBUG(log, "teamMemberIndex: %u BlankParent", i);
      continue;
    }
    OSCLT_LOG_DEBUG(log,
                    "teamMemberIndex: %u NumTeamMemberObjectRegionsReturned: %u, PartialData=%s, PartialResults=%s, "
                    "ActualTeamedObjectExtent.Offset=%lu, ActualTeamedObjectExtent.Size=%lu",
                    i, r.numRegions, yesNo(r.partialData), yesNo(r.partialResults), r.actual.Offset, r.actual.Size);
    // The merge walks all members from one shared position, so an answer that starts elsewhere
    // cannot be lined up with the others.
    if (r.actual.Offset != pTeamedObjectExtent->Offset) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Asked for extents from offset %lu but team member %u has returned extents from offset %lu.",
                     pTeamedObjectExtent->Offset, i, r.actual.Offset);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // A shorter extent is accepted, as when a member stops early; a longer one would describe
    // bytes nobody asked for.
    if (r.actual.Size > pTeamedObjectExtent->Size) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Asked for extents for region of size %lu but team member %u has returned extents for region of "
                     "size %lu.",
                     pTeamedObjectExtent->Size, i, r.actual.Size);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    *pPartialData = *pPartialData || r.partialData;
    *pPartialResults = *pPartialResults || r.partialResults;
    returned += r.numRegions;
    taking |= memberBit(i);
  }

  // The merge: at each position every member's current region is cut to
  // the shortest of them.
  uint32_t cursor[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Bytes of the member's current region that earlier merged regions already cover; cursor says
  // which region that is. It stays below the region's size, because reaching the size moves the
  // cursor on and resets it to 0.
  uint64_t consumedFront[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  uint64_t consumed = 0;
  uint64_t position = pTeamedObjectExtent->Offset;
  pActualTeamedObjectExtent->Offset = position;
  uint32_t written = 0;
  // Say member 0 has data for 0 to 100, and member 1 a hole for 0 to 40 and data for 40 to 100.
  // The first pass takes min(100, 40) and writes size 40 with data on 0 and a hole on 1. The
  // second sees 60 left on both and writes offset 40, size 60, data on both. The third finds no
  // regions left and stops.
  while (taking != 0 && written < teamedObjectRegionsArraySize) {
    TeamedObjectRegionType merged{};
    uint64_t length = UINT64_MAX;
    bool first = true, ended = false;
    TeamMemberBitMask atPosition = 0;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS && !ended; ++i) {
      if (!(taking & memberBit(i))) continue;
      const ExtentRegionsRecord& r = records[i];
      // Once one member has run out, nothing is known about it from here on, so the merge stops
      // for all of them. Regions the others still hold remain unconsumed and show up as partial
      // results below.
      if (cursor[i] >= r.numRegions) {
        ended = true;
        break;
      }
      const TeamMemberObjectRegionType& region = r.regions[cursor[i]];
      const uint64_t start = region.TeamedObjectOffset + consumedFront[i];
      const uint64_t size = region.Size - consumedFront[i];
      // An empty region would cut length to 0 and produce an empty merged region without moving
      // the position.
      if (region.Size == 0) {
        OSCLT_LOG_ERROR(log, "Member %u : Invalid region at offset : %lu. Zero sized.", i, region.TeamedObjectOffset);
        logRegion(log, OSCLT_LOG_LEVEL_ERROR, name, cursor[i], region);
        OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
        return OSCLT_ERR_INTERNAL_ERROR;
      }
      // An end past 2^64 is as wrong as a region behind the position.
      if (start < position || region.TeamedObjectOffset > UINT64_MAX - region.Size) {
        OSCLT_LOG_ERROR(log, "Member %u : Invalid region at offset : %lu. Reverse order.", i, region.TeamedObjectOffset);
        logRegion(log, OSCLT_LOG_LEVEL_ERROR, name, cursor[i], region);
        OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
        return OSCLT_ERR_INTERNAL_ERROR;
      }
      uint64_t memberLength = size;
      // The member has a gap here: it is logged but does not fail the call. The member goes into
      // neither mask, and the merged region is cut where its next region begins, so it joins again
      // on the next pass. At position 100 with a region starting at 160, memberLength is 60.
      if (start > position) {
        OSCLT_LOG_ERROR(log, "Member %u : Invalid region at offset : %lu. Neither hole nor data.", i,
                        region.TeamedObjectOffset);
        logRegion(log, OSCLT_LOG_LEVEL_ERROR, name, cursor[i], region);
        memberLength = start - position;
      } else {
        atPosition |= memberBit(i);
        if (region.HasData) {
          merged.TeamMemberHasDataBitmask |= memberBit(i);
        } else {
          merged.TeamMemberHasHoleBitmask |= memberBit(i);
        }
      }
      // The change count comes from the lowest-numbered member in the merge; the counts of the
      // others are not compared with it.
      if (first) {
        merged.ChangeCount = region.ChangeCount;
        first = false;
      }
      length = std::min(length, memberLength);
    }
    // Drops the half-built region, since not all members had a say in it.
    if (ended) break;
    if (merged.TeamMemberHasDataBitmask == 0) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, name, __LINE__,
                   "Data region not found for offset %lu, size %lu, index : %u.", position, length, written);
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, name, __LINE__,
                   "TeamMemberHasHoleBitmask : %lx, OnlineTeamMemberBitMask : %lx", merged.TeamMemberHasHoleBitmask,
                   context->OnlineTeamMemberBitMask);
      // A stretch that no member holds as data is an inconsistency in a full team. In degraded
      // mode it is kept with an empty data mask, and the cached lookup below answers it with
      // OSCLT_CLTERR_READ_HOLE.
      if (!context->DegradedMode) {
        OSCLT_LOG_GOTO(log, OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY);
        return OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY;
      }
    }
    // Only members covering the position move forward; one in a gap keeps its region for later. As
    // length is the shortest remainder, consumedFront can reach a region's size but never jump
    // over it, so the equality test is enough.
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (!(atPosition & memberBit(i))) continue;
      const TeamMemberObjectRegionType& region = records[i].regions[cursor[i]];
      consumedFront[i] += length;
      if (consumedFront[i] == region.Size) {
        consumedFront[i] = 0;
        ++cursor[i];
        ++consumed;
      }
    }
    merged.TeamedObjectOffset = position;
    merged.Size = length;
    pTeamedObjectRegions[written++] = merged;
    // Merged regions follow each other without a break, so the actual extent is exactly the sum of
    // their sizes.
    pActualTeamedObjectExtent->Size += length;
    position += length;
  }
  *pNumTeamedObjectRegions = written;
  // Covers a full output array as well as a member that ran out early. A region used only in part
  // is not counted as consumed, so it raises the flag too.
  if (consumed < returned) *pPartialResults = true;
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "*pPartialData: %s", yesNo(*pPartialData));
    OSCLT_LOG_DEBUG(log, "pPartialResults: %s", yesNo(*pPartialResults));
    OSCLT_LOG_DEBUG(log, "pNumTeamedObjectRegions: %u", written);
    OSCLT_LOG_DEBUG(log, "pActualTeamedObjectExtent.Offset: %lu, pActualTeamedObjectExtent.Size: %lu",
                    pActualTeamedObjectExtent->Offset, pActualTeamedObjectExtent->Size);
    rDbgPrv_LogTeamedObjectRegionList(log, __FILE__, name, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pTeamedObjectRegions,
                                      written);
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, name, __LINE__,
               "------------------------------ Leaving osCltTeamData_TeamedObjectGetExtentRegions -----------------------------");
  return OSCLT_ERR_SUCCESS;
}

// Takes the lock through DataOperation and then runs the locked version. pMembersAsked lets a
// caller tell a refusal made beforehand from a failure after the members were contacted.
ErrorNum osCltTeamDataPrv_TeamedObjectGetExtentRegionsAsking(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds,
    bool* pMembersAsked) {
  if (pMembersAsked) *pMembersAsked = false;
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_GET_EXTENT_REGIONS, "osCltTeamData_TeamedObjectGetExtentRegions",
                   OSCLT_LOG_LEVEL_DEBUG);
  const ErrorNum locked = op.lock();
  if (locked != OSCLT_ERR_SUCCESS) return op.end(op.fail(locked));
  // The locked call is evaluated first, and its status is what op.end receives and passes on.
  return op.end(osCltTeamDataPrv_TeamedObjectGetExtentRegions_Locked(
      context, pClientCredentials, pTeamedObjectExtent, teamedObjectRegionsArraySize, pParentObjectKey, pPartialData,
      pPartialResults, pActualTeamedObjectExtent, pNumTeamedObjectRegions, pTeamedObjectRegions, pElapsedMicroseconds,
      pMembersAsked));
}

ErrorNum osCltTeamData_TeamedObjectGetExtentRegions(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds) {
  return osCltTeamDataPrv_TeamedObjectGetExtentRegionsAsking(
      context, pClientCredentials, pTeamedObjectExtent, teamedObjectRegionsArraySize, pParentObjectKey, pPartialData,
      pPartialResults, pActualTeamedObjectExtent, pNumTeamedObjectRegions, pTeamedObjectRegions, pElapsedMicroseconds,
      nullptr);
}

// Looks up which members hold an offset, using a cache of one window for one parent key in the
// context. It calls the locked version directly and rewrites that cache, so the caller must
// already hold the lock. pLastRegionAtEOD becomes true only for the final region of a window that
// reached the end of the data.
ErrorNum osCltTeamPrv_FindCachedRegionInfo(ClientTeamingDataContextType* context,
                                           const CredentialsType* pClientCredentials, const KeyType* pParentObjectKey,
                                           uint64_t teamedObjectOffset, TeamedObjectRegionType* pRegion,
                                           bool* pLastRegionAtEOD, uint64_t* pElapsedMicroseconds) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  if (anyNull(pClientCredentials, pParentObjectKey, pRegion, pLastRegionAtEOD, pElapsedMicroseconds)) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pLastRegionAtEOD = false;
  OSCLT_LOG_DEBUG(log, "Info requested for ParentObjectKey=%.*s, teamedObjectOffset=%lu.", keyLength(*pParentObjectKey),
                  pParentObjectKey->String, teamedObjectOffset);
  uint64_t fetch = kRegionFetchSize;
  if (isFixedBlock(context)) {
    const uint32_t block = context->StorageMode.FixedBlockSizeUsed;
    if (block == 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Block size passed as 0 with object fixed block size dedupe mode");
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // A block larger than the fetch size would round the fetch down to zero bytes.
    if (block > kRegionFetchSize) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Region size to cache %lu smaller than object block size %u",
                     kRegionFetchSize, block);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // Keeps the size a multiple of the block, as the locked call demands: blocks of 3 MiB give 33
    // blocks, or 99 MiB. The offset is passed on as it is, so a miss at an unaligned offset is
    // refused there.
    fetch = kRegionFetchSize / block * block;
  }
  // A reference, not a copy: after a fetch it shows the new window, which the log line and the
  // end-of-data test further down rely on.
  const ObjectExtent& cached = context->ExtentOfCachedRegions;
  // The key buffers are compared over their full capacity, so differing bytes behind the key cause
  // a new fetch. Subtracting after the lower bound check avoids overflow in Offset + Size. A
  // window at 1000 of size 500 serves 1499 but not 1500.
  const bool serves = context->HaveCachedRegionInfo &&
                      std::memcmp(context->RegionInfoCachedForParent.String, pParentObjectKey->String,
                                  OSCLT_STRING_CAPACITY) == 0 &&
                      teamedObjectOffset >= cached.Offset && teamedObjectOffset - cached.Offset < cached.Size;
  if (!serves) {
    // The old entry is invalidated before the fetch overwrites its regions, so a failed fetch
    // cannot leave it marked as usable.
    context->HaveCachedRegionInfo = false;
    context->CachedRegionInfoHitEOD = false;
    context->RegionInfoCachedForParent = {};
    context->NumCachedRegions = 0;
    OSCLT_LOG_DEBUG(log, "Fetching ExtentRegions. HaveCachedRegionInfo=%s, RegionInfoCachedForParent=%.*s, Offset=%lu, Size=%lu.",
                    "No", keyLength(*pParentObjectKey), pParentObjectKey->String, teamedObjectOffset, fetch);
    const ObjectExtent extent{teamedObjectOffset, fetch};
    bool partialData = false, partialResults = false;
    // The locked call clears and may fill OSCLT_TMD_MAXIMUM_CACHED_REGIONS entries, so
    // CachedRegions must have room for that many.
    const ErrorNum status = osCltTeamDataPrv_TeamedObjectGetExtentRegions_Locked(
        context, pClientCredentials, &extent, OSCLT_TMD_MAXIMUM_CACHED_REGIONS, pParentObjectKey, &partialData,
        &partialResults, &context->ExtentOfCachedRegions, &context->NumCachedRegions, context->CachedRegions,
        pElapsedMicroseconds, nullptr);
    // The merge may have stored part of an extent before failing, so the count and the extent are
    // reset again.
    if (status != OSCLT_ERR_SUCCESS) {
      context->NumCachedRegions = 0;
      context->ExtentOfCachedRegions = {};
      OSCLT_LOG_FAIL(log, status, "TeamedObjectGetExtentRegions failed, error %d.", status);
      return status;
    }
    context->HaveCachedRegionInfo = true;
    // Partial data alone means the object ended inside the window. With partial results as well,
    // regions were left out, so the last cached one need not be the end.
    context->CachedRegionInfoHitEOD = partialData && !partialResults;
    context->RegionInfoCachedForParent = *pParentObjectKey;
  }
  OSCLT_LOG_DEBUG(log, "Using Cached ExtentRegions. HaveCachedRegionInfo=%s, RegionInfoCachedForParent=%.*s, Offset=%lu, Size=%lu.",
                  "Yes", keyLength(context->RegionInfoCachedForParent), context->RegionInfoCachedForParent.String,
                  cached.Offset, cached.Size);
  for (uint32_t index = 0; index < context->NumCachedRegions; ++index) {
    const TeamedObjectRegionType& region = context->CachedRegions[index];
    if (teamedObjectOffset < region.TeamedObjectOffset || teamedObjectOffset - region.TeamedObjectOffset >= region.Size) {
      continue;
    }
    // Reports members that are online but in neither mask, or the reverse. The lookup still goes
    // on with the region.
    if ((region.TeamMemberHasDataBitmask | region.TeamMemberHasHoleBitmask) != context->OnlineTeamMemberBitMask) {
      OSCLT_LOG_ERROR(log, "NEITHER DATA NOR HOLE : regionIndex : %u, Offset: %lu, Size: %lu", index,
                      region.TeamedObjectOffset, region.Size);
      OSCLT_LOG_ERROR(log, "NEITHER DATA NOR HOLE : TeamMemberHasDataBitmask: %lu, TeamMemberHasHoleBitmask: %lu",
                      region.TeamMemberHasDataBitmask, region.TeamMemberHasHoleBitmask);
    }
    if (region.TeamMemberHasDataBitmask == 0) {
      OSCLT_LOG_ERROR(log, "READ HOLE : regionIndex : %u, Offset: %lu, Size: %lu", index, region.TeamedObjectOffset,
                      region.Size);
      OSCLT_LOG_ERROR(log, "READ HOLE : TeamMemberHasDataBitmask: %lu, TeamMemberHasHoleBitmask: %lu",
                      region.TeamMemberHasDataBitmask, region.TeamMemberHasHoleBitmask);
      OSCLT_LOG_GOTO(log, OSCLT_CLTERR_READ_HOLE);
      return OSCLT_CLTERR_READ_HOLE;
    }
    *pRegion = region;
    *pLastRegionAtEOD = context->CachedRegionInfoHitEOD && index + 1 == context->NumCachedRegions;
    return OSCLT_ERR_SUCCESS;
  }
  // An answer that reached the end of the data before the offset: a cached
  // window that ended exactly at the end did not say so, and a read going
  // on from there must meet the end, not a failure.
  if (context->CachedRegionInfoHitEOD && teamedObjectOffset >= cached.Offset &&
      teamedObjectOffset - cached.Offset >= cached.Size) {
    // For example, a fetch at 5000, just where the data ends, can return size 0 with partial data
    // set: no region matches, and 5000 - 5000 >= 0 leads here.
    OSCLT_LOG_FAIL(log, OSCLT_ERR_PAST_EXTENT, "Offset %lu is at or past the end of the data at %lu.",
                   teamedObjectOffset, cached.Offset + cached.Size);
    return OSCLT_ERR_PAST_EXTENT;
  }
  // Also reached when every member had a blank parent: the fetch succeeds with no regions and
  // without the end mark. Such an empty window serves no offset, so the next lookup fetches again.
  OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Did not find who has the data at offset %lu.", teamedObjectOffset);
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Picks the lowest-numbered member that has data, so the same region gives the same member each
// time. A data mask of binary 1100 gives index 2.
ErrorNum osCltTeamPrv_ChooseServerWithTheData(LogContextType* log, const TeamedObjectRegionType* pRegion,
                                              uint8_t* pTeamMemberIndex) {
  if (!pRegion || !pTeamMemberIndex) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Counting trailing zeros of an empty mask would give the mask's bit width, which is no valid
  // member index.
  if (pRegion->TeamMemberHasDataBitmask == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "TeamMemberHasDataBitmask is zero.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pTeamMemberIndex = static_cast<uint8_t>(std::countr_zero(pRegion->TeamMemberHasDataBitmask));
  return OSCLT_ERR_SUCCESS;
}

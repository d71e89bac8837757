/*
 * Folds the team members' copies of a record into one record for the whole team. The public merges
 * check their arguments, build an array of member pointers and pass it to walk, whose callback
 * folds one member at a time into the output. The callback's first flag makes the first member
 * seed the output, so old content is not compared. Amounts are summed or reduced to a limit,
 * states go through rank tables, and descriptive fields are copied from the preferred member.
 * Embedded records get a walk of their own afterwards, so a failure can leave the output partly
 * filled.
 */
#include "mod_teaming/ClientTeamMerge.h"

#include <cstring>

#include "mod_teaming/TeamMergeWalk.h"

using namespace teammerge;

// True means that the candidate replaces the value kept so far. The comparison is strict, so a tie
// keeps the current value: 7 against candidate 5 gives true, 7 against 7 gives false.
bool osCltTeamPrv_MergeUInt64KeepLowest(uint64_t current, uint64_t candidate) { return current > candidate; }
// The mirror rule: 5 against candidate 7 gives true, and a tie again keeps the current value.
bool osCltTeamPrv_MergeUInt64KeepHighest(uint64_t current, uint64_t candidate) { return current < candidate; }

// The predicate decides which value survives, so one walk serves both rules above and further ones
// of the same signature. With KeepLowest and the values 9, 4, 6, the 9 is seeded, 4 replaces it, 6
// is turned down and *merged ends as 4.
ErrorNum osCltTeamPrv_MergeUInt64(LogContextType* context, osCltTeamPrv_NeedToUpdateLeft needToUpdateLeft,
                                  TeamMemberBitMask bitMaskOfTeamMembers, const uint64_t* values, uint64_t* merged) {
  // No field here is copied from one chosen member, so kNoPreferredCheck stands where the other
  // merges pass a preferred index.
  ErrorNum status = checkHead(context, bitMaskOfTeamMembers, kNoPreferredCheck);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Tested before the walk because the callback calls through this pointer from the second member
  // on. With a single member a null would otherwise go unnoticed.
  if (!needToUpdateLeft) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The needToUpdateLeft is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // values and merged have to be checked before pointersInto and the callback use them.
  if ((status = checkEnds(context, values, merged, "UInt64")) != OSCLT_ERR_SUCCESS) return status;
  auto pointers = pointersInto(values);
  return walk(context, "UInt64", bitMaskOfTeamMembers, pointers.data(), [&](uint32_t, uint64_t value, bool first) {
    // The first test short-circuits, so *merged is written before it is ever read and the caller
    // need not initialise it.
    if (first || needToUpdateLeft(*merged, value)) *merged = value;
  });
}

// ---------------------------------------------------------------------------
// Rank tables.

namespace {
// The upper bound is the last index of kRank in osCltTeamPrv_ConfigStateRank. Raising it without
// adding a table entry would read past the array. The same test is handed to ranked, so both agree
// on which values are known.
bool configStateInRange(uint32_t value) { return value >= 1 && value <= 5; }
// Tied in the same way to the 23 entries of the health table: indexes 0 to 22, with 0 treated as
// out of range.
bool healthStatusInRange(uint32_t value) { return value >= 1 && value <= 22; }
}  // namespace

// Maps a config state to its weight when members disagree, since the numeric order of the states
// is not the order wanted: state 3 has rank 4 while state 5 has rank 1. States 2 and 5 share rank
// 1, so rank alone does not separate them.
uint32_t osCltTeamPrv_ConfigStateRank(uint32_t configState) {
  constexpr uint32_t kRank[] = {0, 3, 1, 4, 2, 1};
  // The range test comes before the lookup, so an unknown state gives 0, a rank that none of the
  // states 1 to 5 has.
  return configStateInRange(configState) ? kRank[configState] : 0;
}

// Same scheme for health statuses. Status 2 alone has the top rank 5, then 12 and 22 with rank 4.
// Many statuses share a rank, so equal rank does not mean equal status.
uint32_t osCltTeamPrv_HealthStatusRank(uint32_t healthStatus) {
  //                              0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22
  constexpr uint32_t kRank[] = {0, 3, 5, 3, 2, 3, 2, 1, 1, 1, 1, 1, 4, 3, 3, 1, 3, 3, 1, 1, 3, 1, 4};
  // Rank 0 covers both status 0 and anything above 22. A new status needs a table entry and a
  // wider healthStatusInRange together, or it ends up here as 0.
  return healthStatusInRange(healthStatus) ? kRank[healthStatus] : 0;
}

// Unlike in the two tables above, 0 is an ordinary value here, with rank 3. Rank 0 is ambiguous:
// statuses 4 and 6 have it, and so does any value above 6.
uint32_t osCltTeamPrv_JobStatusRank(uint32_t jobStatus) {
  constexpr uint32_t kRank[] = {3, 4, 2, 1, 0, 1, 0};
  // The bound is the last index of the seven entries and has to move along with the table.
  return jobStatus <= 6 ? kRank[jobStatus] : 0;
}

// Three classes are enough here, so tests replace a table. Reason 0 gives 2; reasons 1, 18 and
// anything above 30 give 0; the rest, 2 to 17 and 19 to 30, give 1.
uint32_t osCltTeamPrv_JobCancellationReasonRank(uint32_t reason) {
  if (reason == 0) return 2;
  if (reason == 1 || reason == 18 || reason > 30) return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Windows: Active Any, the earliest start and the latest end (hour, minute).

namespace {
// Blackout and throttle windows name their time fields differently, so the fields come in as
// pointers to members and one body serves both types. Start and end are folded independently as
// clock times: a kept 09:00 to 17:00 merged with 08:30 to 16:45 becomes 08:30 to 17:00.
template <typename Window>
void widenWindow(bool merge, const Window& from, Window& to, uint8_t Window::*startHours,
                 uint8_t Window::*startMinutes, uint8_t Window::*endHours, uint8_t Window::*endMinutes) {
  // For the first member the target may hold anything, so all five fields are copied and the
  // comparisons below, which read the target, are skipped.
  if (!merge) {
    to.Active = from.Active;
    to.*startHours = from.*startHours;
    to.*startMinutes = from.*startMinutes;
    to.*endHours = from.*endHours;
    to.*endMinutes = from.*endMinutes;
    return;
  }
  // Active is only raised while merging, so one member with an active window is enough and the
  // order of the members does not matter.
  if (from.Active) to.Active = 1;
  // The hour decides and the minute counts only when the hours are equal, so 08:59 is before 09:00
  // although 59 is greater than 0. Hour and minute have to be replaced together, as the branches
  // below do, or the result would be a time that no member has.
  auto before = [](uint8_t h1, uint8_t m1, uint8_t h2, uint8_t m2) { return h1 < h2 || (h1 == h2 && m1 < m2); };
  if (before(from.*startHours, from.*startMinutes, to.*startHours, to.*startMinutes)) {
    to.*startHours = from.*startHours;
    to.*startMinutes = from.*startMinutes;
  }
  // The arguments are swapped compared with the start test: here the kept end must be the earlier
  // one for the member's end to replace it.
  if (before(to.*endHours, to.*endMinutes, from.*endHours, from.*endMinutes)) {
    to.*endHours = from.*endHours;
    to.*endMinutes = from.*endMinutes;
  }
}
}  // namespace

// merge is the opposite of the walk's first flag: false copies the member's week, true widens the
// week gathered so far.
void osCltTeamPrv_MergeBlackoutWindowArrayMacroHelper(bool merge, const BlackoutWindowType* memberWindows,
                                                      BlackoutWindowType* resultWindows) {
  // Both pointers must lead to OSCLT_DAYS_PER_WEEK entries, as no length is passed. Day n is
  // merged only with day n, so a window never spreads to another day.
  for (uint32_t day = 0; day < OSCLT_DAYS_PER_WEEK; ++day) {
    widenWindow(merge, memberWindows[day], resultWindows[day], &BlackoutWindowType::BlackoutWindowStartTimeHoursLocal,
                &BlackoutWindowType::BlackoutWindowStartTimeMinutesLocal,
                &BlackoutWindowType::BlackoutWindowFinishTimeHoursLocal,
                &BlackoutWindowType::BlackoutWindowFinishTimeMinutesLocal);
  }
}

// Does for throttle windows what the blackout helper does, and in addition folds the bandwidth
// limit that each day carries.
void osCltTeamPrv_MergeThrottleWindowArrayMacroHelper(bool merge, const ThrottleWindowType* memberWindows,
                                                      ThrottleWindowType* resultWindows) {
  for (uint32_t day = 0; day < OSCLT_DAYS_PER_WEEK; ++day) {
    widenWindow(merge, memberWindows[day], resultWindows[day], &ThrottleWindowType::ThrottleWindowStartTimeHoursLocal,
                &ThrottleWindowType::ThrottleWindowStartTimeMinutesLocal,
                &ThrottleWindowType::ThrottleWindowFinishTimeHoursLocal,
                &ThrottleWindowType::ThrottleWindowFinishTimeMinutesLocal);
    // widenWindow knows nothing of the bandwidth, so it is folded separately. The helper expects a
    // first flag, hence !merge. lowestNonZero is used so that a 0 is not picked as the tightest
    // limit.
    lowestNonZero(resultWindows[day].BandwidthThrottleBytesPerSecond,
                  memberWindows[day].BandwidthThrottleBytesPerSecond, !merge);
  }
}

// ---------------------------------------------------------------------------
// Server capabilities and properties.

namespace {

// Folds one block of session mode flags, a block that the capabilities hold once per storage mode.
// With withOverlapped false the two overlapped extent fields of the target are left as they were,
// neither merged nor cleared.
void foldModes(SupportDataSessionModesType& to, const SupportDataSessionModesType& from, bool first,
               bool withOverlapped) {
  all(to.SupportLowBWWrite, from.SupportLowBWWrite, first);
  all(to.SupportHighBWWrite, from.SupportHighBWWrite, first);
  all(to.SupportLowBWRead, from.SupportLowBWRead, first);
  all(to.SupportHighBWRead, from.SupportHighBWRead, first);
  all(to.SupportRawWrite, from.SupportRawWrite, first);
  all(to.SupportRawRead, from.SupportRawRead, first);
  all(to.SupportCloneExtent, from.SupportCloneExtent, first);
  all(to.SupportLowBWReadParentExtent, from.SupportLowBWReadParentExtent, first);
  all(to.SupportHighBWReadParentExtent, from.SupportHighBWReadParentExtent, first);
  if (withOverlapped) {
    all(to.SupportLowBWReadOverlappedExtent, from.SupportLowBWReadOverlappedExtent, first);
    all(to.SupportHighBWReadOverlappedExtent, from.SupportHighBWReadOverlappedExtent, first);
  }
}

// Reduces the capabilities to what the team has in common. Flags go through all, most upper limits
// through lowest, and the lower bounds of buffer sizes, sections and protocol versions through
// highest. A size range of 64 to 512 merged with 128 to 256 thus becomes 128 to 256.
void foldCapabilities(ServerCapabilitiesType& d, const ServerCapabilitiesType& s, bool f) {
// The macros name a field once for both sides, so source and target cannot drift apart. They rely
// on the parameter names d, s and f and are undefined again at the end of the function.
#define ALL(F) all(d.F, s.F, f)
#define LOW(F) lowest(d.F, s.F, f)
#define HIGH(F) highest(d.F, s.F, f)
  ALL(SupportUserDataSizeQuotas);
  ALL(SupportDedupedDataSizeOnDiskQuotas);
  ALL(SupportPerStoreEncryptedStorage);
  ALL(SupportClientPermissions);
  ALL(SupportDedupeStoreSelection);
  ALL(SupportObjectCopy);
  ALL(SupportObjectCopyDestinationCredentials);
  // The plain session modes pass false, which leaves out the overlapped extent flags. The teaming
  // modes further down pass true.
  foldModes(d.SupportDataSessionModesForStorageModeVariableBlock, s.SupportDataSessionModesForStorageModeVariableBlock,
            f, false);
  foldModes(d.SupportDataSessionModesForStorageModeFixedBlock, s.SupportDataSessionModesForStorageModeFixedBlock, f,
            false);
  foldModes(d.SupportDataSessionModesForStorageModeNoDedupe, s.SupportDataSessionModesForStorageModeNoDedupe, f,
            false);
  ALL(SupportJobReference);
  ALL(SupportClientCredentialsProductVersion);
  ALL(SupportClientCredentialsPassword);
  ALL(SupportSecureSessionMode);
  ALL(SupportListIncreasingOrder);
  ALL(SupportKeyTaglistExtendedCharSet);
  ALL(SupportNegativeTaglistFilter);
  ALL(SupportModifyServerProperties);
  ALL(SupportClientPermissionsManagement);
  ALL(SupportListCounts);
  ALL(SupportSecureErase);
  ALL(SupportScratchPad);
  ALL(SupportScratchPadOpenParent);
  ALL(SupportScratchPadRedundancy);
  ALL(SupportWIPCopy);
  ALL(SupportVerifyExtent);
  ALL(SupportObjectStoreServerManagement);
  ALL(SupportFastRandomReadParentExtents);
  ALL(SupportFastCloneExtent);
  ALL(SupportTeaming);
  ALL(SupportTeamingObjectCopy);
  foldModes(d.SupportTeamingDataSessionModesForStorageModeVariableBlock,
            s.SupportTeamingDataSessionModesForStorageModeVariableBlock, f, true);
  foldModes(d.SupportTeamingDataSessionModesForStorageModeFixedBlock,
            s.SupportTeamingDataSessionModesForStorageModeFixedBlock, f, true);
  foldModes(d.SupportTeamingDataSessionModesForStorageModeNoDedupe,
            s.SupportTeamingDataSessionModesForStorageModeNoDedupe, f, true);
  ALL(SupportTeamingAddTeamMembers);
  ALL(SupportTeamingRemoveTeamMembers);
  ALL(SupportTeamingDegradedOperation);
  ALL(SupportTeamingRedundancy);
  LOW(CapabilitiesExtendedBitMask);
  // A lower bound takes the highest of the members' values, since a size below it would be too
  // small for at least one of them. The matching maximum takes the lowest.
  HIGH(MinimumHighBandwidthDataBufferSize);
  LOW(MaximumHighBandwidthDataBufferSize);
  HIGH(MinimumLowBandwidthDataBufferSize);
  LOW(MaximumLowBandwidthDataBufferSize);
  HIGH(MinimumRawReadWriteNominalSectionSize);
  LOW(MaximumRawReadWriteNominalSectionSize);
  HIGH(MinimumRawReadWriteOverlappingSections);
  LOW(MaximumRawReadWriteOverlappingSections);
  LOW(MaximumOverlappedReadRequestsInFlight);
  // The range of versions shared by the members: 1 to 3 with 2 to 4 gives 2 to 3. Members without
  // a common version give a minimum above the maximum, as 1 to 2 with 3 to 4 gives 3 to 2.
  HIGH(MinimumProtocolVersion);
  LOW(MaximumProtocolVersion);
  ALL(SupportIsvPerObjectImmutability);
  ALL(SupportComplianceMode);
  LOW(MaximumObjectStoresPerListIteration);
  LOW(MaximumObjectsPerListIteration);
  // Folded with lowestNonZero, unlike the limits per iteration around it, so that a member
  // reporting 0 does not pull the team's limit down to 0.
  lowestNonZero(d.MaximumObjectsPerObjectStore, s.MaximumObjectsPerObjectStore, f);
  LOW(MaximumJobsPerListIteration);
  LOW(MaximumMetadataSizePerObject);
  LOW(MaximumMetadataSizePerListIteration);
  lowestNonZero(d.MaximumDatabaseSizePerObjectStore, s.MaximumDatabaseSizePerObjectStore, f);
  LOW(MaximumJobRetentionPeriod);
  LOW(MaximumClientsPermissionsPerListIteration);
  LOW(MaximumFixedChunkSize);
  LOW(MaximumOpenParentsPerCloneSession);
  LOW(MaximumParentObjectExtentsPerCloneRequest);
  LOW(MaximumRegionsPerGetExtentRegionsIteration);
  LOW(MaximumVerifyExtentSize);
  LOW(MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize);
  LOW(MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize);
  LOW(MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize);
  LOW(MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize);
  LOW(MaximumCommandSessions);
  LOW(MaximumOriginCopySessions);
  LOW(MaximumDataSessions);
#undef ALL
#undef LOW
#undef HIGH
}

}  // namespace

// Takes a byte pointer and a stride instead of a typed array, so the same code reads capabilities
// packed one after another and capabilities embedded in larger records. The stride must be the
// size of the record that repeats, and the pointer must lead to the field in the first one.
ErrorNum osCltTeamPrv_MergeServerCapabilitiesInternal(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                      TeamMemberBitMask bitMaskOfTeamMembers,
                                                      const uint8_t* pMergeFromServerCapabilities, size_t stride,
                                                      ServerCapabilitiesType* pMergeToServerCapabilities) {
  // Has to come before the pointer arithmetic below, which needs a valid base address.
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromServerCapabilities,
                               pMergeToServerCapabilities, "ServerCapabilities");
  if (status != OSCLT_ERR_SUCCESS) return status;
  std::array<const ServerCapabilitiesType*, OSCLT_MAXIMUM_TEAM_MEMBERS> pointers{};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Slot i belongs to member i, whether or not the mask names that member. The address is only
    // computed here, not read; the mask goes to walk along with the array.
    pointers[i] = reinterpret_cast<const ServerCapabilitiesType*>(pMergeFromServerCapabilities + i * stride);
  }
  return walk(context, "ServerCapabilities", bitMaskOfTeamMembers, pointers.data(),
              [&](uint32_t, const ServerCapabilitiesType& member, bool first) {
                foldCapabilities(*pMergeToServerCapabilities, member, first);
              });
}

// The packed case: the records follow each other directly, so the stride is simply their own size.
ErrorNum osCltTeamPrv_MergeServerCapabilities(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                              TeamMemberBitMask bitMaskOfTeamMembers,
                                              const ServerCapabilitiesType* pMergeFromServerCapabilities,
                                              ServerCapabilitiesType* pMergeToServerCapabilities) {
  return osCltTeamPrv_MergeServerCapabilitiesInternal(
      context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
      reinterpret_cast<const uint8_t*>(pMergeFromServerCapabilities), sizeof(ServerCapabilitiesType),
      pMergeToServerCapabilities);
}

// Works in two passes. The walk fills the direct fields, then the embedded capabilities are merged
// by a call of their own with a wider stride. Both passes write to the same output record.
ErrorNum osCltTeamPrv_MergeServerProperties(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                            TeamMemberBitMask bitMaskOfTeamMembers,
                                            const ServerPropertiesType* pMergeFromServerProperties,
                                            ServerPropertiesType* pMergeToServerProperties) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromServerProperties,
                               pMergeToServerProperties, "ServerProperties");
  if (status != OSCLT_ERR_SUCCESS) return status;
  ServerPropertiesType& d = *pMergeToServerProperties;
  auto pointers = pointersInto(pMergeFromServerProperties);
  uint32_t firstMember = 0;
  status = walk(context, "ServerProperties", bitMaskOfTeamMembers, pointers.data(),
                [&](uint32_t i, const ServerPropertiesType& s, bool f) {
                  if (f) firstMember = i;
                  // The first member supplies these fields and the preferred one overwrites them
                  // when its turn comes. With members 1 and 2 and 2 preferred, the values of 1 are
                  // stored and then replaced by those of 2. If the preferred member is the first,
                  // no later one touches them, so the five fields come from a single server.
                  if (f || i == preferredTeamMemberIndex) {
                    d.SoftwareVersion = s.SoftwareVersion;
                    d.SerialNumber = s.SerialNumber;
                    d.ManagementAddress = s.ManagementAddress;
                    d.SystemTimeUTC = s.SystemTimeUTC;
                    d.SystemTimeLocal = s.SystemTimeLocal;
                  }
                  // Session counts and limits take the lowest value, as the member with the least
                  // room sets the limit for the team: 10 free sessions on one and 4 on another
                  // give 4.
                  lowest(d.NegotiatedProtocolVersion, s.NegotiatedProtocolVersion, f);
                  lowest(d.FreeCommandSessions, s.FreeCommandSessions, f);
                  lowest(d.FreeOriginCopySessions, s.FreeOriginCopySessions, f);
                  lowest(d.OriginCopySessionsLimit, s.OriginCopySessionsLimit, f);
                  lowest(d.FreeDataSessions, s.FreeDataSessions, f);
                  lowest(d.DataSessionsLimit, s.DataSessionsLimit, f);
                  any(d.ObjectLockResourcesUnavailable, s.ObjectLockResourcesUnavailable, f);
                  // Set to a constant, not folded from the members' own counts.
                  d.NumObjectStores = 1;
                  lowest(d.FreeObjectStores, s.FreeObjectStores, f);
                  lowest(d.FreeDedupeStores, s.FreeDedupeStores, f);
                  // Disk figures add up, in contrast to the session counts: three members with 2
                  // TB each give a capacity of 6 TB.
                  sum(d.DiskCapacity, s.DiskCapacity, f);
                  sum(d.DiskSpaceFree, s.DiskSpaceFree, f);
                  all(d.CanClientCreateObjectStores, s.CanClientCreateObjectStores, f);
                  all(d.CanClientSetServerProperties, s.CanClientSetServerProperties, f);
                  all(d.CanClientManageClientPermissions, s.CanClientManageClientPermissions, f);
                  any(d.CopyJobBlackoutPolicy.BlackoutNowOverrideInPlace,
                      s.CopyJobBlackoutPolicy.BlackoutNowOverrideInPlace, f);
                  // The window helpers take a merge flag, the opposite of first, hence !f. Passing
                  // f would compare the first member with an unset target and let each later
                  // member overwrite the result.
                  osCltTeamPrv_MergeBlackoutWindowArrayMacroHelper(!f, s.CopyJobBlackoutPolicy.PrimaryBlackoutWindow,
                                                                   d.CopyJobBlackoutPolicy.PrimaryBlackoutWindow);
                  osCltTeamPrv_MergeBlackoutWindowArrayMacroHelper(
                      !f, s.CopyJobBlackoutPolicy.SecondaryBlackoutWindow,
                      d.CopyJobBlackoutPolicy.SecondaryBlackoutWindow);
                  // The general limit, the limits of the windows and the current limit further
                  // down follow the same rule, so that a 0 does not count as the lowest bandwidth.
                  lowestNonZero(d.CopyJobThrottlePolicy.GeneralBandwidthThrottleBytesPerSecond,
                                s.CopyJobThrottlePolicy.GeneralBandwidthThrottleBytesPerSecond, f);
                  osCltTeamPrv_MergeThrottleWindowArrayMacroHelper(!f, s.CopyJobThrottlePolicy.PrimaryThrottleWindow,
                                                                   d.CopyJobThrottlePolicy.PrimaryThrottleWindow);
                  osCltTeamPrv_MergeThrottleWindowArrayMacroHelper(
                      !f, s.CopyJobThrottlePolicy.SecondaryThrottleWindow,
                      d.CopyJobThrottlePolicy.SecondaryThrottleWindow);
                  any(d.IsCurrentlyInCopyJobBlackout, s.IsCurrentlyInCopyJobBlackout, f);
                  lowestNonZero(d.CurrentCopyJobThrottleBytesPerSecond, s.CurrentCopyJobThrottleBytesPerSecond, f);
                  all(d.IsClientPermissionsCheckingEnabled, s.IsClientPermissionsCheckingEnabled, f);
                  all(d.IsServerStorageEncrypted, s.IsServerStorageEncrypted, f);
                });
  if (status != OSCLT_ERR_SUCCESS) return status;
  (void)firstMember;
  // The base is the capabilities field inside the first record, and the stride is the size of the
  // whole properties record. With sizeof(ServerCapabilitiesType) as the stride, the pointer for
  // member 1 would still land inside the record of member 0.
  status = osCltTeamPrv_MergeServerCapabilitiesInternal(
      context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
      reinterpret_cast<const uint8_t*>(&pMergeFromServerProperties[0].ServerCapabilities),
      sizeof(ServerPropertiesType), &d.ServerCapabilities);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(context, status);
  return status;
}

// ---------------------------------------------------------------------------
// Stores.

namespace {

// Takes member pointers instead of an array, so it serves both the public status merge and
// osCltTeamPrv_MergeObjectStore, where the status sits inside each store. It does not check its
// arguments; the callers have done that.
ErrorNum mergeStoreStatus(LogContextType* context, TeamMemberBitMask mask, const ObjectStoreStatusType* const* from,
                          ObjectStoreStatusType& d) {
  ErrorNum status = walk(context, "ObjectStoreStatus", mask, from, [&](uint32_t, const ObjectStoreStatusType& s,
                                                                        bool f) {
    // The logical size is not added up, while the stored and on-disk figures are. Two members that
    // both report a size of 100 and 100 stored give a size of 100 and 200 stored.
    lowest(d.UserDataSize, s.UserDataSize, f);
    sum(d.UserDataStored, s.UserDataStored, f);
    sum(d.DedupedDataSizeOnDisk, s.DedupedDataSizeOnDisk, f);
    sum(d.DedupeMetaSizeOnDisk, s.DedupeMetaSizeOnDisk, f);
    sum(d.DatabaseSizeOnDisk, s.DatabaseSizeOnDisk, f);
    sum(d.ScratchPadSizeOnDisk, s.ScratchPadSizeOnDisk, f);
    // Object and data job counts take the highest value, so 5 objects on each of two members stay
    // 5 and do not become 10. The copy job counts below are summed instead.
    highest(d.NumObjects, s.NumObjects, f);
    highest(d.NumDataJobs, s.NumDataJobs, f);
    sum(d.NumOriginCopyJobs, s.NumOriginCopyJobs, f);
    sum(d.NumDestinationCopyJobs, s.NumDestinationCopyJobs, f);
    all(d.IsOnline, s.IsOnline, f);
    // Unknown (0) wins over every level.
    if (f || d.HealthStatusLevel == 0 || s.HealthStatusLevel == 0) {
      // Past the first member this branch is reached only when one side is 0, so the result is 0
      // and stays 0. The levels 2, 0, 3 run through 2, 0, 0.
      d.HealthStatusLevel = f ? s.HealthStatusLevel : 0;
    } else {
      // Both sides are known here, so the greater number wins: 1 and 3 give 3.
      d.HealthStatusLevel = std::max(d.HealthStatusLevel, s.HealthStatusLevel);
    }
    // The rank function and the range test are passed together, so that ranked weighs statuses by
    // the table and not by their numbers.
    ranked(d.HealthStatus, s.HealthStatus, f, osCltTeamPrv_HealthStatusRank, healthStatusInRange);
  });
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Calculated from the finished sums, not from the members' own ratios, so it has to follow the
  // walk. With 300 and 100 stored on 50 and 150 of disk, it is 400 * 10 over 200, which is 20 and
  // reads as 2.0. Multiplying before the division keeps the decimal place.
  d.DedupeRatioTimesTen = ratio(d.UserDataStored * 10, d.DedupedDataSizeOnDisk);
  return OSCLT_ERR_SUCCESS;
}

// Each flag goes through all and none is copied from a chosen member, which is why there is no
// preferred index here.
ErrorNum mergeStoreCapabilities(LogContextType* context, TeamMemberBitMask mask,
                                const ObjectStoreCapabilitiesType* const* from, ObjectStoreCapabilitiesType& d) {
  return walk(context, "ObjectStoreCapabilities", mask, from,
              [&](uint32_t, const ObjectStoreCapabilitiesType& s, bool f) {
                all(d.SupportStorageModeVariableBlockDedupe, s.SupportStorageModeVariableBlockDedupe, f);
                all(d.SupportStorageModeFixedBlockDedupe, s.SupportStorageModeFixedBlockDedupe, f);
                all(d.SupportStorageModeNoDedupe, s.SupportStorageModeNoDedupe, f);
                all(d.SupportWriteSparse, s.SupportWriteSparse, f);
                all(d.SupportWriteInPlace, s.SupportWriteInPlace, f);
                all(d.SupportRawReadWrite, s.SupportRawReadWrite, f);
                all(d.SupportMultipleObjectOpeners, s.SupportMultipleObjectOpeners, f);
                all(d.SupportMultipleObjectWriters, s.SupportMultipleObjectWriters, f);
                all(d.SupportCloneExtent, s.SupportCloneExtent, f);
              });
}

// The teaming record is taken whole from one member, the preferred one if the walk meets it and
// the first one otherwise. Nothing is combined across members.
ErrorNum mergeStoreTeaming(LogContextType* context, uint8_t preferred, TeamMemberBitMask mask,
                           const ObjectStoreTeamingType* const* from, ObjectStoreTeamingType& d) {
  return walk(context, "ObjectStoreTeaming", mask, from, [&](uint32_t i, const ObjectStoreTeamingType& s, bool f) {
    if (f || i == preferred) d = s;
    // The copied record carries the index of the member it came from, which means nothing for the
    // team as a whole. The reset has to follow the assignment, or the copy would bring the index
    // back.
    d.TeamMemberIndex = 0;
  });
}

}  // namespace

// The preferred index is only validated here. The status is made up of sums, limits and ranks, so
// it does not influence the values.
ErrorNum osCltTeamPrv_MergeObjectStoreStatus(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                             TeamMemberBitMask bitMaskOfTeamMembers,
                                             const ObjectStoreStatusType* pMergeFromObjectStoreStatus,
                                             ObjectStoreStatusType* pMergeToObjectStoreStatus) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObjectStoreStatus,
                               pMergeToObjectStoreStatus, "ObjectStoreStatus");
  if (status != OSCLT_ERR_SUCCESS) return status;
  auto pointers = pointersInto(pMergeFromObjectStoreStatus);
  return mergeStoreStatus(context, bitMaskOfTeamMembers, pointers.data(), *pMergeToObjectStoreStatus);
}

// As with the status, the preferred index goes through checkMerge and no further.
ErrorNum osCltTeamPrv_MergeObjectStoreCapabilities(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                   TeamMemberBitMask bitMaskOfTeamMembers,
                                                   const ObjectStoreCapabilitiesType* pMergeFromObjectStoreCapabilities,
                                                   ObjectStoreCapabilitiesType* pMergeToObjectStoreCapabilities) {
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObjectStoreCapabilities,
                 pMergeToObjectStoreCapabilities, "ObjectStoreCapabilities");
  if (status != OSCLT_ERR_SUCCESS) return status;
  auto pointers = pointersInto(pMergeFromObjectStoreCapabilities);
  return mergeStoreCapabilities(context, bitMaskOfTeamMembers, pointers.data(), *pMergeToObjectStoreCapabilities);
}

// Here the preferred index does reach the fold, because it decides whose record is copied.
ErrorNum osCltTeamPrv_MergeObjectStoreTeaming(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                              TeamMemberBitMask bitMaskOfTeamMembers,
                                              const ObjectStoreTeamingType* pMergeFromObjectStoreTeaming,
                                              ObjectStoreTeamingType* pMergeToObjectStoreTeaming) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObjectStoreTeaming,
                               pMergeToObjectStoreTeaming, "ObjectStoreTeaming");
  if (status != OSCLT_ERR_SUCCESS) return status;
  auto pointers = pointersInto(pMergeFromObjectStoreTeaming);
  return mergeStoreTeaming(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pointers.data(),
                           *pMergeToObjectStoreTeaming);
}

// Merges the store's direct fields first, then its three embedded records through the same helpers
// that the public merges use. A change to one of those helpers therefore shows both here and in
// the separate merge.
ErrorNum osCltTeamPrv_MergeObjectStore(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                       TeamMemberBitMask bitMaskOfTeamMembers,
                                       const ObjectStoreType* pMergeFromObjectStore,
                                       ObjectStoreType* pMergeToObjectStore) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObjectStore,
                               pMergeToObjectStore, "ObjectStore");
  if (status != OSCLT_ERR_SUCCESS) return status;
  ObjectStoreType& d = *pMergeToObjectStore;
  auto pointers = pointersInto(pMergeFromObjectStore);
  status = walk(context, "ObjectStore", bitMaskOfTeamMembers, pointers.data(),
                [&](uint32_t i, const ObjectStoreType& s, bool f) {
                  // The team's record does not take over the Id of any member's store.
                  d.Id = 0;
                  // Members in different states are settled by osCltTeamPrv_ConfigStateRank, not
                  // by the numeric value of the state.
                  ranked(d.ConfigState, s.ConfigState, f, osCltTeamPrv_ConfigStateRank, configStateInRange);
                  lowest(d.Version, s.Version, f);
                  lowest(d.SecureEraseOverwriteCount, s.SecureEraseOverwriteCount, f);
                  // All policies are copied as a block from the same member, so the result never
                  // mixes the write policy of one member with the quota of another. Differences
                  // between the members are not reported here.
                  if (f || i == preferredTeamMemberIndex) {
                    d.Key = s.Key;
                    d.Description = s.Description;
                    d.CreationDateUTC = s.CreationDateUTC;
                    d.LastModifiedDateUTC = s.LastModifiedDateUTC;
                    d.WritePolicy = s.WritePolicy;
                    d.QuotaPolicy = s.QuotaPolicy;
                    d.JobRetentionPolicy = s.JobRetentionPolicy;
                    d.StorageEncryptionPolicy = s.StorageEncryptionPolicy;
                    d.TeamingPolicy = s.TeamingPolicy;
                  }
                });
  if (status != OSCLT_ERR_SUCCESS) return status;
  const ObjectStoreType* const* outer = pointers.data();
  // Turns the pointers to stores into pointers to a field inside them, without copying the field.
  // The same mask is used for this array and for the walk over it.
  auto capabilities = nestedPointers(outer, bitMaskOfTeamMembers, &ObjectStoreType::ObjectStoreCapabilities);
  status = mergeStoreCapabilities(context, bitMaskOfTeamMembers, capabilities.data(), d.ObjectStoreCapabilities);
  // Each further step runs only while the status is still success, so the first failure is the one
  // returned. The three steps write to separate parts of the output and do not read each other's
  // results.
  if (status == OSCLT_ERR_SUCCESS) {
    auto statuses = nestedPointers(outer, bitMaskOfTeamMembers, &ObjectStoreType::ObjectStoreStatus);
    status = mergeStoreStatus(context, bitMaskOfTeamMembers, statuses.data(), d.ObjectStoreStatus);
  }
  if (status == OSCLT_ERR_SUCCESS) {
    auto teaming = nestedPointers(outer, bitMaskOfTeamMembers, &ObjectStoreType::ObjectStoreTeaming);
    status = mergeStoreTeaming(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, teaming.data(),
                               d.ObjectStoreTeaming);
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(context, status);
  return status;
}

// ---------------------------------------------------------------------------
// Objects.

ErrorNum osCltTeamPrv_MergeObjectViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                             TeamMemberBitMask bitMaskOfTeamMembers,
                                             const ObjectType* const* pMergeFromObject, ObjectType* pMergeToObject,
                                             BufferType* metaBufferDest, bool* pPartialData) {
  // The input is an array of pointers, so the members' rows may lie in separate buffers. Apart
  // from the fields, this merge copies the meta data into space that the caller provides and moves
  // metaBufferDest on, so that a series of objects can share one buffer.
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObject, pMergeToObject, "Object");
  if (status != OSCLT_ERR_SUCCESS) return status;
  // checkMerge does not know this pointer, and it is written on the way to each result after the
  // walk, so it is required even when there is no meta data.
  if (!pPartialData) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pPartialData is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  ObjectType& d = *pMergeToObject;
  // Remembers the member whose meta data is copied after the walk. The first member is no fallback
  // for this, unlike for the fields that are copied in the callback.
  const ObjectType* preferred = nullptr;
  status = walk(context, "Object", bitMaskOfTeamMembers, pMergeFromObject,
                [&](uint32_t i, const ObjectType& s, bool f) {
                  d.Id = 0;
                  ranked(d.ConfigState, s.ConfigState, f, osCltTeamPrv_ConfigStateRank, configStateInRange);
                  lowest(d.Version, s.Version, f);
                  // The size takes the lowest value and the stored bytes add up: sizes 80 and 100
                  // give 80, while 40 and 50 stored give 90.
                  lowest(d.DataSize, s.DataSize, f);
                  sum(d.DataStored, s.DataStored, f);
                  // The bits of the members are combined, so 001 and 100 give 101. The first
                  // member is assigned instead of OR-ed, since old bits in the output would
                  // otherwise survive.
                  d.VariableBlockScratchPadBitMask =
                      f ? s.VariableBlockScratchPadBitMask : d.VariableBlockScratchPadBitMask | s.VariableBlockScratchPadBitMask;
                  d.FixedBlockScratchPadBitMask =
                      f ? s.FixedBlockScratchPadBitMask : d.FixedBlockScratchPadBitMask | s.FixedBlockScratchPadBitMask;
                  sum(d.ScratchPadSizeOnDisk, s.ScratchPadSizeOnDisk, f);
                  // Key, dates, storage mode, tags and teaming data come from one member together.
                  // The meta data is left out because it needs a buffer and is handled after the
                  // walk.
                  if (f || i == preferredTeamMemberIndex) {
                    d.Key = s.Key;
                    d.CreationDateUTC = s.CreationDateUTC;
                    d.MetaLastModifiedDateUTC = s.MetaLastModifiedDateUTC;
                    d.DataLastModifiedDateUTC = s.DataLastModifiedDateUTC;
                    d.StorageMode = s.StorageMode;
                    d.TagList = s.TagList;
                    d.ObjectTeaming = s.ObjectTeaming;
                  }
                  if (i == preferredTeamMemberIndex) preferred = &s;
                });
  if (status != OSCLT_ERR_SUCCESS) return status;

  *pPartialData = false;
  // Reached when the walk never met the preferred index. The direct fields of the output are
  // already filled by then, so a caller must go by the returned code and not by the content.
  if (!preferred) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not find place to fetch the meta.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // A member can report the size of its meta data without supplying the bytes. The size is passed
  // on with a null location, and metaBufferDest is not looked at, so it may be null in this case.
  if (!preferred->Meta.pBufferLocation) {
    d.Meta.pBufferLocation = nullptr;
    d.Meta.BufferSize = preferred->Meta.BufferSize;
    return OSCLT_ERR_SUCCESS;
  }
  // The destination is required only from here on, once there are bytes to copy.
  if (!metaBufferDest) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The metaBufferDest is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!metaBufferDest->pBufferLocation) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The metaBufferDest BufferLocation is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  const uint32_t size = preferred->Meta.BufferSize;
  // Too little room is not an error code: the call returns success and sets *pPartialData, so
  // callers have to look at both. Meta data is copied in full or not at all, and metaBufferDest
  // stays unchanged. With 20 bytes left and 30 needed, the 20 are still there afterwards.
  if (metaBufferDest->BufferSize < size) {
    OSCLT_LOG_ERROR(context, "Needed %u bytes to fit the meta data, but had only %u.", size,
                    metaBufferDest->BufferSize);
    *pPartialData = true;
    return OSCLT_ERR_SUCCESS;
  }
  // memmove permits source and destination to overlap. A size of 0 skips the copy, but the output
  // still gets a location below.
  if (size) std::memmove(metaBufferDest->pBufferLocation, preferred->Meta.pBufferLocation, size);
  // The output points into the caller's buffer and owns nothing, so that buffer must outlive the
  // merged object. The location has to be stored before the pointer is moved on below.
  d.Meta.pBufferLocation = metaBufferDest->pBufferLocation;
  d.Meta.BufferSize = size;
  // Uses up the space just filled, so the next object is placed behind it: of 100 bytes, 30 bytes
  // of meta data leave 70, with the pointer 30 further on. The size test above keeps the unsigned
  // subtraction from wrapping.
  metaBufferDest->BufferSize -= size;
  metaBufferDest->pBufferLocation = static_cast<uint8_t*>(metaBufferDest->pBufferLocation) + size;
  return OSCLT_ERR_SUCCESS;
}

// Variant for members' objects held in one array. The base pointer is checked here, before
// pointersInto derives the member pointers from it; the called function then repeats the check on
// the pointer array.
ErrorNum osCltTeamPrv_MergeObject(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                  TeamMemberBitMask bitMaskOfTeamMembers, const ObjectType* pMergeFromObject,
                                  ObjectType* pMergeToObject, BufferType* metaBufferDest, bool* pPartialData) {
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObject, pMergeToObject, "Object");
  if (status != OSCLT_ERR_SUCCESS) return status;
  auto pointers = pointersInto(pMergeFromObject);
  return osCltTeamPrv_MergeObjectViaPointers(context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
                                             pointers.data(), pMergeToObject, metaBufferDest, pPartialData);
}

// The simplest of the merges: each field is a sum, so the order of the members makes no difference
// and the preferred index is only validated. Two servers with 500 and 300 free give 800.
ErrorNum osCltTeamPrv_MergeBidSpaceStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                              TeamMemberBitMask bitMaskOfTeamMembers,
                                              const BidSpaceStatisticsType* pMergeFromBidSpaceStatistics,
                                              BidSpaceStatisticsType* pMergeToBidSpaceStatistics) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromBidSpaceStatistics,
                               pMergeToBidSpaceStatistics, "BidSpaceStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  BidSpaceStatisticsType& d = *pMergeToBidSpaceStatistics;
  auto pointers = pointersInto(pMergeFromBidSpaceStatistics);
  return walk(context, "BidSpaceStatistics", bitMaskOfTeamMembers, pointers.data(),
              [&](uint32_t, const BidSpaceStatisticsType& s, bool f) {
                sum(d.ServerDiskCapacity, s.ServerDiskCapacity, f);
                sum(d.ServerDiskSpaceFree, s.ServerDiskSpaceFree, f);
                sum(d.ServerUserDataStored, s.ServerUserDataStored, f);
                sum(d.ServerSizeOnDisk, s.ServerSizeOnDisk, f);
                sum(d.ObjectStoreUserDataStored, s.ObjectStoreUserDataStored, f);
                sum(d.ObjectStoreSizeOnDisk, s.ObjectStoreSizeOnDisk, f);
              });
}

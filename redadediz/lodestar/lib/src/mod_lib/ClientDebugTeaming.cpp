// Dumps of the teaming records: team members, the teaming policy with its
// capabilities, bid and routing properties, the bid-support records, member
// regions, team member changes and teaming UUIDs.
#include <iterator>

#include "mod_lib/ClientDebug.h"

using rdbgprv::Dump;
using rdbgprv::yesNo;

namespace {

// Turns a change value into its text by using it as an index. 3 gives "Delete", while 6 or more
// falls outside the six entries and gives "Unknown", the same text as 0.
const char* teamMemberChangeText(uint32_t change) {
  // The position in the table is the change value, so a new text belongs at the index of its
  // value; inserting one in the middle shifts the names behind it.
  static constexpr const char* kTexts[] = {"Unknown", "Create", "Modify", "Delete", "Expand", "Contract"};
  return change < std::size(kTexts) ? kTexts[change] : "Unknown";
}

}  // namespace

// Prints one slot of the member table. The index is used only in the printed line, so the caller
// must pass the slot's real position.
void rDbgPrv_LogTeamMemberType(RDBGPRV_DUMP_ARGS, const TeamMemberType* pTeamMember, uint32_t index) {
  RDBGPRV_DUMP(dump);
  // No entry line: the member table dump calls this for every slot.
  if (!pTeamMember) {
    dump.lineAt(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "%s", "pTeamMember is passed as NULL in function ");
    return;
  }
  const TeamMemberServerAddressType& address = pTeamMember->ServerAddress;
  const bool configured = pTeamMember->Configured;
  // A slot counts as blank when it is unconfigured and its string size and both ports are zero;
  // the string bytes are not looked at. An unconfigured slot with only a command port set is still
  // printed, under the "!!!" heading, and so is a configured slot whose address is empty.
  if (!configured && address.StringSize == 0 && address.ServerCommandPort == 0 && address.ServerDataPort == 0) return;
  // Asked only after the blank test, so an empty slot returns before the dump is consulted at all.
  if (!dump.admitted()) return;
  dump.text(__LINE__, configured ? "TeamMember RECORD:" : "!!! Non-blank Unconfigured TeamMember RECORD:");
  RDBGPRV_LINE(dump, "TeamMember : %u (%s).", index, configured ? "Configured" : "Not Configured");
  // The %.*s conversion takes a precision and a pointer, so RDBGPRV_FIELD has to expand to both.
  // The precision comes from the String field alone; StringSize is printed beside it as stored,
  // which lets a reader compare the two.
  RDBGPRV_LINE(dump, "TeamMember.ServerAddress.String = %.*s, TeamMember.ServerAddress.StringSize = %u",
               RDBGPRV_FIELD(address.String), address.StringSize);
  RDBGPRV_LINE(dump, "TeamMember.ServerAddress.ServerCommandPort = %u.", address.ServerCommandPort);
  RDBGPRV_LINE(dump, "TeamMember.ServerAddress.ServerDataPort = %u.", address.ServerDataPort);
}

// Prints the stored member count and then walks the whole fixed table.
void rDbgPrv_LogTeamMembersType(RDBGPRV_DUMP_ARGS, const TeamMembersType* pTeamMembers) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamMembers, "pTeamMembers is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "TeamMembers RECORD:");
  RDBGPRV_LINE(dump, "TeamMembers.NumTeamMembers = %u", pTeamMembers->NumTeamMembers);
  // The loop runs to the table's maximum and not to NumTeamMembers. With a count of 2 and leftover
  // data in slot 5, slot 5 still shows up; blank slots drop out in rDbgPrv_LogTeamMemberType.
  for (uint32_t index = 0; index < OSCLT_MAXIMUM_TEAM_MEMBERS; ++index) {
    rDbgPrv_LogTeamMemberType(RDBGPRV_NESTED(dump), &pTeamMembers->TeamMember[index], index);
  }
}

// Prints the policy's own flag, then passes the four embedded records to their own dump functions
// in a fixed order. They are dumped whatever IsTeamed says, so settings left in an unteamed policy
// stay visible.
void rDbgPrv_LogTeamingPolicyType(RDBGPRV_DUMP_ARGS, const TeamingPolicyType* pTeamingPolicy) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamingPolicy, "pTeamingPolicy is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "TeamingPolicy RECORD:");
  RDBGPRV_LINE(dump, "TeamingPolicy.IsTeamed = %s", yesNo(pTeamingPolicy->IsTeamed));
  // The nested records are members of the policy and not pointers, so the null branches of these
  // four functions are not reached from here.
  rDbgPrv_LogTeamMembersType(RDBGPRV_NESTED(dump), &pTeamingPolicy->TeamMembers);
  rDbgPrv_LogTeamCapabilitiesType(RDBGPRV_NESTED(dump), &pTeamingPolicy->TeamCapabilities);
  rDbgPrv_LogBidPropertiesType(RDBGPRV_NESTED(dump), &pTeamingPolicy->BidProperties);
  rDbgPrv_LogRoutingPropertiesType(RDBGPRV_NESTED(dump), &pTeamingPolicy->RoutingProperties);
}

void rDbgPrv_LogTeamCapabilitiesType(RDBGPRV_DUMP_ARGS, const TeamCapabilitiesType* pTeamCapabilities) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamCapabilities, "pTeamCapabilities is passed as NULL in function ", __LINE__)) return;
  // The reference is bound only after begin has returned true, because forming it from a null
  // pointer would already be undefined behaviour.
  const TeamCapabilitiesType& capabilities = *pTeamCapabilities;
  RDBGPRV_LINE(dump, "TeamCapabilities RECORD:");
  RDBGPRV_LINE(dump, "TeamCapabilities.AllowAddTeamMembers = %s", yesNo(capabilities.AllowAddTeamMembers));
  RDBGPRV_LINE(dump, "TeamCapabilities.AllowRemoveTeamMembers = %s", yesNo(capabilities.AllowRemoveTeamMembers));
  RDBGPRV_LINE(dump, "TeamCapabilities.AllowDegradedOperation = %s", yesNo(capabilities.AllowDegradedOperation));
  RDBGPRV_LINE(dump, "TeamCapabilities.AllowRedundancy = %s", yesNo(capabilities.AllowRedundancy));
}

// Used by the policy dump and callable by itself. Each value is printed with %lu, so a field whose
// type changes needs its conversion changed with it.
void rDbgPrv_LogBidPropertiesType(RDBGPRV_DUMP_ARGS, const BidPropertiesType* pBidProperties) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pBidProperties, "pBidProperties is passed as NULL in function ", __LINE__)) return;
  const BidPropertiesType& bid = *pBidProperties;
  RDBGPRV_LINE(dump, "BidProperties RECORD:");
  RDBGPRV_LINE(dump, "BidProperties.BidFrequency = %lu.", bid.BidFrequency);
  RDBGPRV_LINE(dump, "BidProperties.BidWinnerThreshold = %lu.", bid.BidWinnerThreshold);
  RDBGPRV_LINE(dump, "BidProperties.ReroutingThreshold = %lu.", bid.ReroutingThreshold);
  RDBGPRV_LINE(dump, "BidProperties.StickyLength = %lu.", bid.StickyLength);
  RDBGPRV_LINE(dump, "BidProperties.SpaceMeasure = %lu.", bid.SpaceMeasure);
  RDBGPRV_LINE(dump, "BidProperties.SpaceSpreadThreshold = %lu.", bid.SpaceSpreadThreshold);
  RDBGPRV_LINE(dump, "BidProperties.MatureDedupeRatioSpaceAdjustment = %lu.", bid.MatureDedupeRatioSpaceAdjustment);
}

void rDbgPrv_LogRoutingPropertiesType(RDBGPRV_DUMP_ARGS, const RoutingPropertiesType* pRoutingProperties) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pRoutingProperties, "pRoutingProperties is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "RoutingProperties RECORD:");
  // The mask is padded with zeros to 16 hex digits, so bit positions line up between dumps: a mask
  // of 5 prints as 0000000000000005.
  RDBGPRV_LINE(dump, "RoutingProperties.RestrictToTeamMemberBitMask = %016lx.",
               pRoutingProperties->RestrictToTeamMemberBitMask);
  RDBGPRV_LINE(dump, "RoutingProperties.SegmentDuplication = %lu.", pRoutingProperties->SegmentDuplication);
}

void rDbgPrv_LogBidSpaceStatisticsType(RDBGPRV_DUMP_ARGS, const BidSpaceStatisticsType* pBidSpaceStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pBidSpaceStatistics, "pBidSpaceStatistics is passed as NULL in function ", __LINE__)) return;
  const BidSpaceStatisticsType& space = *pBidSpaceStatistics;
  // All six counters go into one line. The adjacent literals join into a single format, so the
  // arguments must keep the order of the names in it.
  RDBGPRV_LINE(dump,
               "ServerDiskCapacity = %lu, ServerDiskSpaceFree = %lu, ServerUserDataStored = %lu, ServerSizeOnDisk = "
               "%lu, ObjectStoreUserDataStored = %lu, ObjectStoreSizeOnDisk = %lu.",
               space.ServerDiskCapacity, space.ServerDiskSpaceFree, space.ServerUserDataStored, space.ServerSizeOnDisk,
               space.ObjectStoreUserDataStored, space.ObjectStoreSizeOnDisk);
}

// Both policy values share one line, with no separate heading.
void rDbgPrv_LogKeyHashPolicyType(RDBGPRV_DUMP_ARGS, const KeyHashPolicyType* pKeyHashPolicys) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pKeyHashPolicys, "pKeyHashPolicys is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "SparseIndexSparseness = %u, NumberOfKeyHashBytes = %u.", pKeyHashPolicys->SparseIndexSparseness,
               pKeyHashPolicys->NumberOfKeyHashBytes);
}

void rDbgPrv_LogTeamMemberChangeType(RDBGPRV_DUMP_ARGS, TeamMemberChangeType teamMemberChange) {
  RDBGPRV_DUMP(dump);
  // The change arrives by value and its address cannot be null, which is why begin gets no null
  // text here.
  if (!dump.begin(&teamMemberChange, nullptr, __LINE__)) return;
  // The value converts to uint32_t on the way in, so one outside the table ends as "Unknown" and
  // does not index past it.
  RDBGPRV_LINE(dump, " Team Member Change : %s", teamMemberChangeText(teamMemberChange));
}

void rDbgPrv_LogTeamMemberObjectRegionType(RDBGPRV_DUMP_ARGS,
                                           const TeamMemberObjectRegionType* pTeamMemberObjectRegion) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamMemberObjectRegion, "pTeamMemberObjectRegion is passed as NULL in function ", __LINE__)) return;
  const TeamMemberObjectRegionType& region = *pTeamMemberObjectRegion;
  // This mask is padded with spaces, unlike the routing mask: 5 appears as fifteen blanks and a 5.
  // HasData is printed as a number and not through yesNo.
  RDBGPRV_LINE(dump,
               "TeamMemberObjectRegion: TeamMemberBitmask = %16lx, TeamedObjectOffset = %lu, Size = %lu, ChangeCount "
               "= %lu, HasData = %u.",
               region.TeamMemberBitmask, region.TeamedObjectOffset, region.Size, region.ChangeCount, region.HasData);
}

void rDbgPrv_LogTeamMemberObjectRegionList(RDBGPRV_DUMP_ARGS,
                                           const TeamMemberObjectRegionType* pTeamMemberObjectRegions,
                                           uint32_t count) {
  RDBGPRV_DUMP(dump);
  // dumpList receives the array, its count, the null text and the single-region function, so the
  // format of a region is defined in one place. A change to that function's parameters must still
  // fit what dumpList accepts.
  rdbgprv::dumpList(dump, pTeamMemberObjectRegions, count, "pTeamMemberObjectRegions is passed as NULL in function ",
                    __LINE__, rDbgPrv_LogTeamMemberObjectRegionType);
}

void rDbgPrv_LogTeamingUUIDType(RDBGPRV_DUMP_ARGS, const TeamingUUIDType* pTeamingUUID) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTeamingUUID, "pTeamingUUID is passed as NULL in function ", __LINE__)) return;
  // Keep the uuidText call inside the argument list: a temporary result lives until the end of the
  // full expression, while a pointer to its text saved beforehand could dangle.
  RDBGPRV_LINE(dump, "TeamingUUID.UUID = %s", rdbgprv::uuidText(*pTeamingUUID).text);
}

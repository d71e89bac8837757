// Team member, teaming policy part, bid-support, region and UUID dumps.
#include <gtest/gtest.h>

#include <memory>

#include "mod_teaming/ClientTeamingDebug.h"
#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// The table is expected to cover slots beyond NumTeamMembers: the count is 2, yet slot 63 is
// listed. Slots 2 to 62 are unconfigured and zeroed, so they give no lines and the expected
// indexes jump from 1 to 63.
TEST(TeamingDumps, MemberTableSkipsBlankSlots) {
  DumpLog log(0);
  TeamMembersType members{};
  members.NumTeamMembers = 2;
  members.TeamMember[0].Configured = true;
  setText(members.TeamMember[0].ServerAddress, "alpha");
  members.TeamMember[0].ServerAddress.ServerCommandPort = 1;
  members.TeamMember[0].ServerAddress.ServerDataPort = 2;
  members.TeamMember[1].Configured = true;
  setText(members.TeamMember[1].ServerAddress, "beta");
  members.TeamMember[1].ServerAddress.ServerCommandPort = 3;
  members.TeamMember[1].ServerAddress.ServerDataPort = 4;
  // Not configured but not blank either: shown with a warning header.
  members.TeamMember[63].ServerAddress.ServerDataPort = 9388;
  rDbgPrv_LogTeamMembersType(DUMP_ARGS(log, 1), &members);
  // The extra parentheses keep the braced list a single macro argument; without them the
  // preprocessor would split it at its commas.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogTeamMembersType"), "TeamMembers RECORD:", "TeamMembers.NumTeamMembers = 2",
                   "TeamMember RECORD:", "TeamMember : 0 (Configured).",
                   "TeamMember.ServerAddress.String = alpha, TeamMember.ServerAddress.StringSize = 5",
                   "TeamMember.ServerAddress.ServerCommandPort = 1.", "TeamMember.ServerAddress.ServerDataPort = 2.",
                   "TeamMember RECORD:", "TeamMember : 1 (Configured).",
                   "TeamMember.ServerAddress.String = beta, TeamMember.ServerAddress.StringSize = 4",
                   "TeamMember.ServerAddress.ServerCommandPort = 3.", "TeamMember.ServerAddress.ServerDataPort = 4.",
                   "!!! Non-blank Unconfigured TeamMember RECORD:", "TeamMember : 63 (Not Configured).",
                   "TeamMember.ServerAddress.String = , TeamMember.ServerAddress.StringSize = 0",
                   "TeamMember.ServerAddress.ServerCommandPort = 0.",
                   "TeamMember.ServerAddress.ServerDataPort = 9388."}),
            log.texts());
  // The member dump has no entry line, only its NULL line.
  log.setModuleLevel(1);
  rDbgPrv_LogTeamMemberType(DUMP_ARGS(log, 3), nullptr, 0);
  EXPECT_EQ(Lines{"pTeamMember is passed as NULL in function "}, log.texts());
}

TEST(TeamingDumps, MemberChangeTexts) {
  DumpLog log(0);
  // The array is indexed by the change value, so the loop bound 6 must stay its last index. Both 0
  // and 6 read Unknown, which covers the values on either side of the five named changes.
  const char* texts[] = {"Unknown", "Create", "Modify", "Delete", "Expand", "Contract", "Unknown"};
  for (uint32_t change = 0; change <= 6; ++change) {
    rDbgPrv_LogTeamMemberChangeType(DUMP_ARGS(log, 1), change);
    // Reading the log inside the loop empties it each time, so every pass compares just the two
    // lines of its own call.
    EXPECT_EQ((Lines{entry("rDbgPrv_LogTeamMemberChangeType"), std::string(" Team Member Change : ") + texts[change]}),
              log.texts());
  }
}

TEST(TeamingDumps, BidSupportRegionsAndUuid) {
  DumpLog log(0);
  const BidSpaceStatisticsType space{1, 2, 3, 4, 5, 6};
  rDbgPrv_LogBidSpaceStatisticsType(DUMP_ARGS(log, 1), &space);
  const KeyHashPolicyType keyHash{64, 20};
  rDbgPrv_LogKeyHashPolicyType(DUMP_ARGS(log, 1), &keyHash);
  // The regions adjoin: 0 + 4096 = 4096 and 4096 + 8192 = 12288. Their masks are expected in hex,
  // right-aligned with spaces to 16 places, so 0x5 gets 15 spaces before it while
  // 0x8000000000000000 fills the width.
  const TeamMemberObjectRegionType regions[3] = {
      {0x5, 0, 4096, 1, 1}, {0x8000000000000000ull, 4096, 8192, 2, 0}, {0, 12288, 1, 3, 1}};
  rDbgPrv_LogTeamMemberObjectRegionList(DUMP_ARGS(log, 1), regions, 3);
  // The empty list adds its entry line and nothing else, which is why that line stands directly
  // before the UUID entry in the expected output.
  rDbgPrv_LogTeamMemberObjectRegionList(DUMP_ARGS(log, 1), regions, 0);
  TeamingUUIDType uuid{};
  for (uint8_t i = 0; i < 16; ++i) uuid.UUID[i] = static_cast<uint8_t>(0xF0 | i);
  rDbgPrv_LogTeamingUUIDType(DUMP_ARGS(log, 1), &uuid);
  // One comparison covers all five calls, so the order of the lists matters. Neighbouring literals
  // without a comma between them form one log line; a comma added at such a break would make two
  // elements of it.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogBidSpaceStatisticsType"),
                   "ServerDiskCapacity = 1, ServerDiskSpaceFree = 2, ServerUserDataStored = 3, ServerSizeOnDisk = 4, "
                   "ObjectStoreUserDataStored = 5, ObjectStoreSizeOnDisk = 6.",
                   entry("rDbgPrv_LogKeyHashPolicyType"), "SparseIndexSparseness = 64, NumberOfKeyHashBytes = 20.",
                   entry("rDbgPrv_LogTeamMemberObjectRegionList"), entry("rDbgPrv_LogTeamMemberObjectRegionType"),
                   "TeamMemberObjectRegion: TeamMemberBitmask =                5, TeamedObjectOffset = 0, Size = 4096, "
                   "ChangeCount = 1, HasData = 1.",
                   entry("rDbgPrv_LogTeamMemberObjectRegionType"),
                   "TeamMemberObjectRegion: TeamMemberBitmask = 8000000000000000, TeamedObjectOffset = 4096, Size = "
                   "8192, ChangeCount = 2, HasData = 0.",
                   entry("rDbgPrv_LogTeamMemberObjectRegionType"),
                   "TeamMemberObjectRegion: TeamMemberBitmask =                0, TeamedObjectOffset = 12288, Size = 1, "
                   "ChangeCount = 3, HasData = 1.",
                   entry("rDbgPrv_LogTeamMemberObjectRegionList"), entry("rDbgPrv_LogTeamingUUIDType"),
                   "TeamingUUID.UUID = F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"}),
            log.texts());
}

TEST(TeamingDumps, DataContextWholeDumpEndsWithSectionLimitsAndKeyHashPolicy) {
  DumpLog log(0);
  // make_unique with no arguments value-initializes the context. The expected zeros and "no"
  // values for fields that are not set below, such as DegradedMode and the bid properties, depend
  // on that.
  auto c = std::make_unique<ClientTeamingDataContextType>();
  c->IsHashFileOpen = true;
  // The descriptor is expected as a signed number, and -1 is printed even though the file is
  // marked open, so the two fields are shown independently.
  c->HashFileFD = -1;
  c->TeamingMode = true;
  c->InitialTeamMemberIndex = 3;
  c->TeamingPolicy.IsTeamed = true;
  c->TeamingPolicy.TeamMembers.NumTeamMembers = 1;
  c->TeamingPolicy.TeamMembers.TeamMember[0].Configured = true;
  setText(c->TeamingPolicy.TeamMembers.TeamMember[0].ServerAddress, "alpha");
  c->TeamingPolicy.TeamMembers.TeamMember[0].ServerAddress.ServerCommandPort = 9387;
  c->TeamingPolicy.TeamMembers.TeamMember[0].ServerAddress.ServerDataPort = 9388;
  c->WritePolicy.BandwidthMode = 2;
  c->QuotaPolicy = {100, 50};
  c->DataSegmentDuplication = 2;
  c->AverageChunkSize = 4096;
  // These two masks print as plain hex without padding, 9 and 8. The online mask names only member
  // 3, yet member 0 also appears under the transport buffers, so that section does not follow the
  // online mask.
  c->CreationTeamMemberBitMask = 0x9;
  c->OnlineTeamMemberBitMask = 0x8;
  c->HaveCachedRegionInfo = true;
  setText(c->RegionInfoCachedForParent, "parent");
  // One cached region is counted and one is filled in below, so the region list holds a single
  // record. Its masks are padded with spaces to 16 places, unlike the member masks above.
  c->NumCachedRegions = 1;
  c->ExtentOfCachedRegions = {4096, 8192};
  c->CachedRegions[0] = {4096, 8192, 7, 0x9, 0x0};
  // Only whether a member has a transport is read; members 0 and 3 do.
  int transport = 0;
  // The int only supplies a non-null address. Nothing may read a transport through these pointers,
  // and the variable has to outlive the dump call.
  c->Transports[0] = reinterpret_cast<ClientTransportDataContextType*>(&transport);
  c->Transports[3] = reinterpret_cast<ClientTransportDataContextType*>(&transport);
  // A listed member shows its manifest buffer first and its chunk data buffer second. Filling one
  // of each gives sizes 512 and 0 for member 0, then 0 and 1024 for member 3. The null locations
  // are expected as "(nil)", the form glibc prints.
  c->ManifestBuffers[0] = {512, nullptr};
  c->ChunkDataBuffers[3] = {1024, nullptr};
  // The expected lines name slots 0 to 3, so they fit a slot count of four. Winner and skipper
  // masks alternate slot by slot, and the hex digits are lower case: 10, a0, 11, a1 and so on.
  for (uint32_t slot = 0; slot < OSCLT_TMD_SECTION_TRANSACTION_SLOTS; ++slot) {
    c->BidWinnerBitmasks[slot] = 0x10 + slot;
    c->ManifestSkipperBitmasks[slot] = 0xA0 + slot;
  }
  c->MaximumSectionChunks = 2048;
  c->MaximumOverlappingSectionTransactions = 4;
  c->KeyHashPolicy = {64, 20};
  rDbgPrv_LogClientTeamingDataContextType(DUMP_ARGS(log, 1), c.get());
  // Nested records bring their own entry lines, while plain fields and headings such as "Bid
  // Bitmasks:" have none. The two section limits and the key hash policy close the list, so a dump
  // that stopped after the bitmasks would fail.
  const Lines expected = {
      entry("rDbgPrv_LogClientTeamingDataContextType"),
      "pTeamingDataContext RECORD:",
      "IsHashFileOpen = yes",
      "HashFileFD = -1",
      "TeamingMode = yes",
      "InitialTeamMemberIndex = 3",
      entry("rDbgPrv_LogTeamingPolicyType"),
      "TeamingPolicy RECORD:",
      "TeamingPolicy.IsTeamed = Yes",
      entry("rDbgPrv_LogTeamMembersType"),
      "TeamMembers RECORD:",
      "TeamMembers.NumTeamMembers = 1",
      "TeamMember RECORD:",
      "TeamMember : 0 (Configured).",
      "TeamMember.ServerAddress.String = alpha, TeamMember.ServerAddress.StringSize = 5",
      "TeamMember.ServerAddress.ServerCommandPort = 9387.",
      "TeamMember.ServerAddress.ServerDataPort = 9388.",
      entry("rDbgPrv_LogTeamCapabilitiesType"),
      "TeamCapabilities RECORD:",
      "TeamCapabilities.AllowAddTeamMembers = No",
      "TeamCapabilities.AllowRemoveTeamMembers = No",
      "TeamCapabilities.AllowDegradedOperation = No",
      "TeamCapabilities.AllowRedundancy = No",
      entry("rDbgPrv_LogBidPropertiesType"),
      "BidProperties RECORD:",
      "BidProperties.BidFrequency = 0.",
      "BidProperties.BidWinnerThreshold = 0.",
      "BidProperties.ReroutingThreshold = 0.",
      "BidProperties.StickyLength = 0.",
      "BidProperties.SpaceMeasure = 0.",
      "BidProperties.SpaceSpreadThreshold = 0.",
      "BidProperties.MatureDedupeRatioSpaceAdjustment = 0.",
      entry("rDbgPrv_LogRoutingPropertiesType"),
      "RoutingProperties RECORD:",
      "RoutingProperties.RestrictToTeamMemberBitMask = 0000000000000000.",
      "RoutingProperties.SegmentDuplication = 0.",
      entry("rDbgPrv_LogWritePolicyType"),
      " Write Policy : Bandwidth mode [Both default to Hign]",
      entry("rDbgPrv_LogQuotaPolicyType"),
      "UserDataSizeLimit = 100",
      "DedupedDataSizeOnDiskLimit = 50",
      "DataSegmentDuplication = 2",
      "AverageChunkSize = 4096",
      "DegradedMode = no",
      "CreationTeamMemberBitMask = 9",
      "OnlineTeamMemberBitMask = 8",
      "HaveCachedRegionInfo = yes",
      "CachedRegionInfoHitEOD = no",
      "RegionInfoCachedForParent = parent",
      "NumCachedRegions = 1",
      "ExtentOfCachedRegions: Offset=4096, Size=8192.",
      entry("rDbgPrv_LogTeamedObjectRegionList"),
      entry("rDbgPrv_LogTeamedObjectRegionType"),
      "TeamedObjectRegion: TeamedObjectOffset = 4096, Size = 8192, ChangeCount = 7, TeamMemberHasDataBitmask =                9, TeamMemberHasHoleBitmask =                0",
      "Transport Buffers:",
      "Team Member Index [0]",
      entry("rDbgPrv_LogBufferType"),
      "pBuffer.BufferSize = 512, pBuffer.pBufferLocation = (nil)",
      entry("rDbgPrv_LogBufferType"),
      "pBuffer.BufferSize = 0, pBuffer.pBufferLocation = (nil)",
      "Team Member Index [3]",
      entry("rDbgPrv_LogBufferType"),
      "pBuffer.BufferSize = 0, pBuffer.pBufferLocation = (nil)",
      entry("rDbgPrv_LogBufferType"),
      "pBuffer.BufferSize = 1024, pBuffer.pBufferLocation = (nil)",
      "Bid Bitmasks:",
      "BidWinnerBitmasks[0] = 10",
      "ManifestSkipperBitmasks[0] = a0",
      "BidWinnerBitmasks[1] = 11",
      "ManifestSkipperBitmasks[1] = a1",
      "BidWinnerBitmasks[2] = 12",
      "ManifestSkipperBitmasks[2] = a2",
      "BidWinnerBitmasks[3] = 13",
      "ManifestSkipperBitmasks[3] = a3",
      "MaximumSectionChunks = 2048",
      "MaximumOverlappingSectionTransactions = 4",
      entry("rDbgPrv_LogKeyHashPolicyType"),
      "SparseIndexSparseness = 64, NumberOfKeyHashBytes = 20."};
  EXPECT_EQ(expected, log.texts());
}

TEST(TeamingDumps, NullLines) {
  // The levels are the reverse of those in the tests above, 1 for the log and 0 in the calls, and
  // no entry lines are expected, only one NULL line per call.
  DumpLog log(1);
  rDbgPrv_LogTeamMembersType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogTeamingPolicyType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogTeamCapabilitiesType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogBidPropertiesType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogRoutingPropertiesType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogBidSpaceStatisticsType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogKeyHashPolicyType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogTeamMemberObjectRegionType(DUMP_ARGS(log, 0), nullptr);
  // The count of 2 comes with a null pointer, so the pointer has to be checked before any element
  // is read.
  rDbgPrv_LogTeamMemberObjectRegionList(DUMP_ARGS(log, 0), nullptr, 2);
  rDbgPrv_LogTeamingUUIDType(DUMP_ARGS(log, 0), nullptr);
  // Each text carries the name of the pointer, which need not follow the type name exactly:
  // KeyHashPolicyType is reported as pKeyHashPolicys. The single region and the region list differ
  // only in a final s, and each line ends in a space.
  EXPECT_EQ((Lines{"pTeamMembers is passed as NULL in function ", "pTeamingPolicy is passed as NULL in function ",
                   "pTeamCapabilities is passed as NULL in function ", "pBidProperties is passed as NULL in function ",
                   "pRoutingProperties is passed as NULL in function ",
                   "pBidSpaceStatistics is passed as NULL in function ",
                   "pKeyHashPolicys is passed as NULL in function ",
                   "pTeamMemberObjectRegion is passed as NULL in function ",
                   "pTeamMemberObjectRegions is passed as NULL in function ",
                   "pTeamingUUID is passed as NULL in function "}),
            log.texts());
}

}  // namespace

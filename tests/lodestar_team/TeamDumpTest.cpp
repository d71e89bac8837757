// Dumps of the teaming layer's bid context, UUID and stitch matrices and list
// consistency reports: their exact lines, and silence above the log level.
#include <gtest/gtest.h>

#include <functional>

#include "support/lodestar/DumpTestSupport.h"
#include "mod_teaming/ClientTeamingDebug.h"

namespace {

using Lines = std::vector<std::string>;
using DumpCall = std::function<void(DumpLog&, uint32_t level)>;

// One dump call with the exact lines it must log. The call takes the level as an argument, so the
// same case can run again after the module's level has changed.
struct DumpCase {
  const char* name;
  DumpCall call;
  Lines expected;  // at level 1 with the module at level 1
};

// Bytes count up from fill, so each printed UUID shows both its origin and its byte order: a fill
// of 0xA0 prints as A0A1A2 and so on up to AF.
TeamingUUIDType uuidOf(uint8_t fill) {
  TeamingUUIDType uuid{};
  for (uint8_t i = 0; i < 16; ++i) uuid.UUID[i] = static_cast<uint8_t>(fill + i);
  return uuid;
}

std::vector<DumpCase> cases() {
  // Static, like the other inputs below, because the lambdas use them without a capture and run
  // after cases() has returned.
  static ClientBidContextType bid = [] {
    ClientBidContextType b{};
    // Each property has its own value, so a line that printed the wrong field would not match.
    b.BidProperties = {1, 2, 3, 4, 5, 6, 7};
    // The routing mask is expected padded to 16 hex digits, as 00000000000000a0, while the two
    // member masks set below are expected without padding.
    b.RoutingProperties = {0xA0, 2};
    b.BiddingSegmentSizeThreshold = 65536;
    b.LastBidWinnerTeamMemberBitMask = 0x5;
    // The top bit alone shows that all 64 bits of the mask are printed.
    b.LastStickyTeamMemberBitMask = 0x8000000000000000ull;
    b.NumSegmentsSinceLastBid = 9;
    b.StickyLengthCounter = 12;
    b.Random = 16807;
    b.TeamedObjectOffset = 1048576;
    return b;
  }();
  // Members 0 and 2 hold 2 and 1 UUIDs; member 1 is outside the mask.
  static const TeamingUUIDType a0 = uuidOf(0x00), a1 = uuidOf(0x10), c0 = uuidOf(0xA0);
  // UUID number r of member m sits at r * OSCLT_MAXIMUM_TEAM_MEMBERS + m, so a1 is the second UUID
  // of member 0. Member 2 has no second UUID and its slot stays null.
  static const TeamingUUIDType* matrix[2 * OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  matrix[0] = &a0;
  matrix[OSCLT_MAXIMUM_TEAM_MEMBERS] = &a1;
  matrix[2] = &c0;
  // The count of 7 for member 1 must have no effect under the mask 0x5: the dump has to stop after
  // two rows, the larger count of members 0 and 2.
  static uint32_t counts[OSCLT_MAXIMUM_TEAM_MEMBERS] = {2, 7, 1};
  static const uint32_t noCounts[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // The mask 0xA used with these rows picks columns 1 and 3, so 11 and 13 come from the first row
  // and 21 and the none value from the second. The none value is expected as the plain number
  // 4294967295.
  static const TeamingListStitcheesRow stitches[2] = {{10, 11, 12, 13}, {20, 21, 22, OSCLT_STITCHEE_NONE}};

  static ObjectStoreTeamingListConsistencyStatusType store{};
  store.ListTeamMemberBitMask = 0x3;
  // Two flags that are not neighbours are set, so the expected lines mix yes and no and a flag
  // printed under another's name would show.
  store.CreationBitMaskInconsistency = true;
  store.BitMaskInconsistency = true;
  static ObjectTeamingListConsistencyStatusType object{};
  object.ListTeamMemberBitMask = 0xF0;
  object.ObjectKeyInconsistency = true;
  // Set so that the exact comparison would fail if the dump began to print it.
  object.DataLastModifiedUUIDInconsistency = true;  // has no line
  object.DataLastModifiedBitMaskInconsistency = true;
  // The two records differ in mask and in the flag set, which shows that the list dump moves on to
  // the second record and keeps the order.
  static ObjectDataJobTeamingListConsistencyStatusType jobs[2] = {};
  jobs[0].ListTeamMemberBitMask = 0x1;
  jobs[0].TeamedDataJobUUIDInconsistency = true;
  jobs[1].ListTeamMemberBitMask = 0x2;
  jobs[1].JobBitMaskInconsistency = true;

  // The record's lines without the entry line, which storeDump puts in front of them. The single
  // record and the list of one both expect the result.
  const Lines storeLines = {"ObjectStoreTeamingListConsistencyStatus RECORD:",
                            "ObjectStoreTeamingListConsistencyStatus.ListTeamMemberBitMask = 0000000000000003.",
                            "ObjectStoreTeamingListConsistencyStatus.ObjectStoreUUIDInconsistency = no",
                            "ObjectStoreTeamingListConsistencyStatus.CreationBitMaskInconsistency = yes",
                            "ObjectStoreTeamingListConsistencyStatus.LastModifiedUUIDInconsistency = no",
                            "ObjectStoreTeamingListConsistencyStatus.LastModifiedBitMaskInconsistency = no",
                            "ObjectStoreTeamingListConsistencyStatus.BitMaskInconsistency = yes"};
  const std::string jobType = entry("rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType");
  Lines storeDump{entry("rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType")};
  append(storeDump, storeLines);

  return {
      {"bid context",
       [](DumpLog& log, uint32_t level) { rDbgPrv_LogClientBidContextType(DUMP_ARGS(log, level), &bid); },
       {entry("rDbgPrv_LogClientBidContextType"), "pClientBidContext RECORD:", entry("rDbgPrv_LogBidPropertiesType"),
        "BidProperties RECORD:", "BidProperties.BidFrequency = 1.", "BidProperties.BidWinnerThreshold = 2.",
        "BidProperties.ReroutingThreshold = 3.", "BidProperties.StickyLength = 4.", "BidProperties.SpaceMeasure = 5.",
        "BidProperties.SpaceSpreadThreshold = 6.", "BidProperties.MatureDedupeRatioSpaceAdjustment = 7.",
        entry("rDbgPrv_LogRoutingPropertiesType"), "RoutingProperties RECORD:",
        "RoutingProperties.RestrictToTeamMemberBitMask = 00000000000000a0.", "RoutingProperties.SegmentDuplication = 2.",
        "BiddingSegmentSizeThreshold = 65536", "LastBidWinnerTeamMemberBitMask = 5",
        "LastStickyTeamMemberBitMask= 8000000000000000", "NumSegmentsSinceLastBid = 9", "StickyLengthCounter = 12",
        "Random = 16807", "TeamedObjectOffset = 1048576"}},
      {"UUID matrix with a short member",
       [](DumpLog& log, uint32_t level) { rDbgPrv_LogTeamingUUIDs(DUMP_ARGS(log, level), 0x5, matrix, counts); },
       {entry("rDbgPrv_LogTeamingUUIDs"), "Team member : 0 : numUUIDs : 2", "Team member : 2 : numUUIDs : 1",
        "UUID : 000102030405060708090A0B0C0D0E0F ", "UUID : A0A1A2A3A4A5A6A7A8A9AAABACADAEAF ", "",
        "UUID : 101112131415161718191A1B1C1D1E1F ", "UUID : ---------------- ", ""}},
      {"UUID matrix without UUIDs",
       [](DumpLog& log, uint32_t level) {
         // Members 0 and 63 are the two ends of the mask. With no UUIDs to print, only the header
         // lines are expected, without even the empty line that ends a row.
         rDbgPrv_LogTeamingUUIDs(DUMP_ARGS(log, level), 0x8000000000000001ull, matrix, noCounts);
       },
       {entry("rDbgPrv_LogTeamingUUIDs"), "Team member : 0 : numUUIDs : 0", "Team member : 63 : numUUIDs : 0"}},
      {"stitch points",
       [](DumpLog& log, uint32_t level) { rDbgPrv_LogTeamingListStitchees(DUMP_ARGS(log, level), 0xA, 2, stitches); },
       {entry("rDbgPrv_LogTeamingListStitchees"), "StitchPoint : 11", "StitchPoint : 13", "StitchPoint : 21",
        "StitchPoint : 4294967295"}},
      {"stitch points without rows",
       [](DumpLog& log, uint32_t level) { rDbgPrv_LogTeamingListStitchees(DUMP_ARGS(log, level), 0xA, 0, stitches); },
       {entry("rDbgPrv_LogTeamingListStitchees")}},
      {"store status", [](DumpLog& log, uint32_t level) {
         rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType(DUMP_ARGS(log, level), &store);
       },
       storeDump},
      {"store status list",
       [](DumpLog& log, uint32_t level) {
         rDbgPrv_LogObjectStoreTeamingListConsistencyStatusList(DUMP_ARGS(log, level), &store, 1);
       },
       [&] {
         // A list dump logs its own entry line and then the full dump of each record, including
         // that record's entry line.
         Lines l{entry("rDbgPrv_LogObjectStoreTeamingListConsistencyStatusList")};
         append(l, storeDump);
         return l;
       }()},
      {"object status list",
       [](DumpLog& log, uint32_t level) {
         rDbgPrv_LogObjectTeamingListConsistencyStatusList(DUMP_ARGS(log, level), &object, 1);
       },
       {entry("rDbgPrv_LogObjectTeamingListConsistencyStatusList"),
        entry("rDbgPrv_LogObjectTeamingListConsistencyStatusType"), "ObjectTeamingListConsistencyStatus RECORD:",
        "ObjectTeamingListConsistencyStatus.ListTeamMemberBitMask = 00000000000000f0.",
        "ObjectTeamingListConsistencyStatus.ObjectKeyInconsistency = yes",
        "ObjectTeamingListConsistencyStatus.ObjectUUIDInconsistency = no",
        "ObjectTeamingListConsistencyStatus.CreationBitMaskInconsistency = no",
        "ObjectTeamingListConsistencyStatus.MetaLastModifiedUUIDInconsistency = no",
        "ObjectTeamingListConsistencyStatus.MetaLastModifiedBitMaskInconsistency = no",
        "ObjectTeamingListConsistencyStatus.DataLastModifiedBitMaskInconsistency = yes",
        "ObjectTeamingListConsistencyStatus.BitMaskInconsistency = no"}},
      {"data job status list",
       [](DumpLog& log, uint32_t level) {
         rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList(DUMP_ARGS(log, level), jobs, 2);
       },
       {entry("rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList"), jobType,
        "ObjectDataJobTeamingListConsistencyStatus RECORD:",
        "ObjectDataJobTeamingListConsistencyStatus.ListTeamMemberBitMask = 0000000000000001.",
        "ObjectDataJobTeamingListConsistencyStatus.TeamedDataJobUUIDInconsistency = yes",
        "ObjectDataJobTeamingListConsistencyStatus.JobBitMaskInconsistency = no",
        "ObjectDataJobTeamingListConsistencyStatus.BitMaskInconsistency = no", jobType,
        "ObjectDataJobTeamingListConsistencyStatus RECORD:",
        "ObjectDataJobTeamingListConsistencyStatus.ListTeamMemberBitMask = 0000000000000002.",
        "ObjectDataJobTeamingListConsistencyStatus.TeamedDataJobUUIDInconsistency = no",
        "ObjectDataJobTeamingListConsistencyStatus.JobBitMaskInconsistency = yes",
        "ObjectDataJobTeamingListConsistencyStatus.BitMaskInconsistency = no"}},
      {"data job status list of none",
       [](DumpLog& log, uint32_t level) {
         // With a count of zero only the entry line is expected, although the list pointer is
         // valid.
         rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList(DUMP_ARGS(log, level), jobs, 0);
       },
       {entry("rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList")}},
      {"NULL records",
       [](DumpLog& log, uint32_t level) {
         rDbgPrv_LogClientBidContextType(DUMP_ARGS(log, level), nullptr);
         rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType(DUMP_ARGS(log, level), nullptr);
         // The count of 2 with a null list checks that the pointer is tested before any record is
         // read: one NULL line is expected for the whole list, not one for each record.
         rDbgPrv_LogObjectStoreTeamingListConsistencyStatusList(DUMP_ARGS(log, level), nullptr, 2);
         rDbgPrv_LogObjectTeamingListConsistencyStatusType(DUMP_ARGS(log, level), nullptr);
         rDbgPrv_LogObjectTeamingListConsistencyStatusList(DUMP_ARGS(log, level), nullptr, 2);
         rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType(DUMP_ARGS(log, level), nullptr);
         rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList(DUMP_ARGS(log, level), nullptr, 2);
       },
       {entry("rDbgPrv_LogClientBidContextType"), "pClientBidContext is passed as NULL in function ",
        entry("rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType"),
        "pObjectStoreTeamingListConsistencyStatus is passed as NULL in function ",
        entry("rDbgPrv_LogObjectStoreTeamingListConsistencyStatusList"),
        "pObjectStoreTeamingListConsistencyStatusList is passed as NULL in function ",
        entry("rDbgPrv_LogObjectTeamingListConsistencyStatusType"),
        "pObjectTeamingListConsistencyStatus is passed as NULL in function ",
        entry("rDbgPrv_LogObjectTeamingListConsistencyStatusList"),
        "pObjectTeamingListConsistencyStatusList is passed as NULL in function ",
        entry("rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType"),
        "pObjectDataJobTeamingListConsistencyStatus is passed as NULL in function ",
        entry("rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList"),
        "pObjectDataJobTeamingListConsistencyStatusList is passed as NULL in function "}},
  };
}

// Runs each case twice with the same dump level. The first run has the module at that level and
// must give the exact lines; the second has it lower and must give none.
TEST(TeamLayerDumps, LinesAtTheLevelAndNothingAbove) {
  for (const DumpCase& c : cases()) {
    // Names the case in a failure message, since all cases share the same two checks.
    SCOPED_TRACE(c.name);
    DumpLog log(OSCLT_LOG_LEVEL_DEBUG);
    c.call(log, OSCLT_LOG_LEVEL_DEBUG);
    EXPECT_EQ(c.expected, log.texts());
    // A module that logs less than the dump's level gets nothing, NULL lines included.
    log.setModuleLevel(OSCLT_LOG_LEVEL_TRACE);
    c.call(log, OSCLT_LOG_LEVEL_DEBUG);
    EXPECT_EQ(Lines{}, log.texts());
  }
}

// The dump runs at a more detailed level than the module logs, so its header and UUID lines are
// dropped. The empty lines that end the rows are still expected, because they are logged at the
// debug level and not at the level passed in.
TEST(TeamLayerDumps, UuidRowEndsAtLevelOneWhateverTheDumpLevel) {
  const TeamingUUIDType a = uuidOf(0);
  const TeamingUUIDType* matrix[2 * OSCLT_MAXIMUM_TEAM_MEMBERS] = {&a};
  // A second UUID for the same member gives two rows, and so two line ends to count.
  matrix[OSCLT_MAXIMUM_TEAM_MEMBERS] = &a;
  const uint32_t counts[OSCLT_MAXIMUM_TEAM_MEMBERS] = {2};
  DumpLog log(OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_LogTeamingUUIDs(DUMP_ARGS(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG), 0x1, matrix, counts);
  const std::vector<DumpLine> lines = log.lines();
  // An assertion, so that a wrong count stops the test here. Two lines for two rows also shows
  // that the entry line was held back.
  ASSERT_EQ(2u, lines.size());
  for (const DumpLine& line : lines) {
    EXPECT_EQ("", line.text);
    // Only the first five characters are compared, so whatever follows the level's name in that
    // field does not matter.
    EXPECT_EQ("DEBUG", line.level.substr(0, 5));
  }
}

}  // namespace

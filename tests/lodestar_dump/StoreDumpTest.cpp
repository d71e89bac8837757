// Server capabilities and properties, copy-job policies and object store dumps.
#include <gtest/gtest.h>

#include <set>

#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// The eleven flags of one storage mode, in the order their lines are expected. The group helper in
// capabilityLines() runs through them for three storage modes, so one group adds 3 x 11 = 33
// lines. Moving an entry shifts lines in both groups; adding or dropping one also changes the
// total that CapabilitiesAtVersion12 checks.
const char* const kModeFlags[] = {"SupportLowBWWrite",
                                  "SupportHighBWWrite",
                                  "SupportLowBWRead",
                                  "SupportHighBWRead",
                                  "SupportRawWrite",
                                  "SupportRawRead",
                                  "SupportCloneExtent",
                                  "SupportLowBWReadParentExtent",
                                  "SupportHighBWReadParentExtent",
                                  "SupportLowBWReadOverlappedExtent",
                                  "SupportHighBWReadOverlappedExtent"};

// The capability lines, in the order the server capabilities dump lists
// them, for a record whose set flags are named in yes.
Lines capabilityLines(const std::set<std::string>& yes) {
  // These two header lines come before 136 capability lines, which add up as 7 flags, 33 mode
  // lines, 21 flags, 33 teaming mode lines, 6 flags, 4 extended capability lines and 32 numbers.
  Lines out{entry("rDbgPrv_LogServerCapabilitiesType"), "ServerCapabilities RECORD:"};
  // A name in yes takes effect only when it equals a full label; a name that matches none leaves
  // its line at No.
  auto flag = [&](const std::string& label) { out.push_back(label + " : " + (yes.count(label) ? "Yes" : "No")); };
  // Joins prefix, mode and flag into labels such as
  // SupportTeamingDataSessionModesForStorageModeFixedBlock.SupportCloneExtent. The two calls
  // differ only in prefix, so they look up different names in yes: with kSetFlags that teaming
  // label reads Yes, while the same label without Teaming reads No.
  auto group = [&](const std::string& prefix) {
    for (const char* mode : {"VariableBlock", "FixedBlock", "NoDedupe"}) {
      const std::string name = prefix + "DataSessionModesForStorageMode" + mode;
      // Copying each literal into a std::string makes the == tests below compare characters; two
      // const char pointers would be compared by address. The mode is wrapped in a std::string for
      // the same reason.
      for (const std::string field : kModeFlags) {
        const std::string label = name + "." + field;
        const char* value = yes.count(label) ? "Yes" : "No";
        // Two labels depart from the usual "label : value" pattern. They are picked by mode and
        // flag, not by prefix, so both groups contain them. This one has no space before its
        // colon, and since the tests compare whole strings, the spacing matters.
        if (std::string(mode) == "VariableBlock" && field == "SupportRawWrite") {
          out.push_back(label + ": " + value);
        } else if (std::string(mode) == "NoDedupe" && field == "SupportHighBWWrite") {
          // The printed flag name here is SupportHighWWrite, while the value was looked up under
          // SupportHighBWWrite. A caller's set has to use the lookup spelling, as kSetFlags does,
          // or this line reads No.
          out.push_back(name + ".SupportHighWWrite : " + value);
        } else {
          out.push_back(label + " : " + value);
        }
      }
    }
  };
  for (const char* label : {"SupportUserDataSizeQuotas", "SupportDedupedDataSizeOnDiskQuotas",
                            "SupportPerStoreEncryptedStorage", "SupportClientPermissions", "SupportDedupeStoreSelection",
                            "SupportObjectCopy", "SupportObjectCopyDestinationCredentials"})
    flag(label);
  group("Support");
  for (const char* label :
       {"SupportJobReference", "SupportClientCredentialsProductVersion", "SupportClientCredentialsPassword",
        "SupportSecureSessionMode", "SupportListIncreasingOrder", "SupportKeyTaglistExtendedCharSet",
        "SupportNegativeTaglistFilter", "SupportModifyServerProperties", "SupportClientPermissionsManagement",
        "SupportListCounts", "SupportSecureErase", "SupportScratchPad", "SupportScratchPadRedundancy",
        "SupportScratchPadOpenParent", "SupportWIPCopy", "SupportVerifyExtent", "SupportObjectStoreServerManagement",
        "SupportFastRandomReadParentExtents", "SupportFastCloneExtent", "SupportTeaming", "SupportTeamingObjectCopy"})
    flag(label);
  group("SupportTeaming");
  for (const char* label : {"SupportTeamingAddTeamMembers", "SupportTeamingRemoveTeamMembers",
                            "SupportTeamingDegradedOperation", "SupportTeamingRedundancy",
                            "SupportIsvPerObjectImmutability", "SupportComplianceMode"})
    flag(label);
  // These lines are fixed text and ignore yes. They fit a record whose CapabilitiesExtendedBitMask
  // is 5, binary 101: two bits set with a clear one between them, in step with Yes, No, Yes. A
  // different mask in capabilities() needs different lines here.
  append(out, {"CapabilitiesExtendedBitMask = 5", "CapabilitiesIsServerVSA : Yes", "CapabilitiesIsPartnerVABFB : No",
               "CapabilitiesSupportVerifyBlake3 : Yes"});
  // The 32 labels get 100 to 131 in turn. capabilities() deals out the same sequence to its
  // fields, so the label order here must follow the assignment order there.
  // MinimumProtocolVersion, for example, is tenth in both and gets 109.
  uint64_t value = 100;
  for (const char* label :
       {"MinimumHighBandwidthDataBufferSize", "MaximumHighBandwidthDataBufferSize", "MinimumLowBandwidthDataBufferSize",
        "MaximumLowBandwidthDataBufferSize", "MinimumRawReadWriteNominalSectionSize",
        "MaximumRawReadWriteNominalSectionSize", "MinimumRawReadWriteOverlappingSections",
        "MaximumRawReadWriteOverlappingSections", "MaximumOverlappedReadRequestsInFlight", "MinimumProtocolVersion",
        "MaximumProtocolVersion", "MaximumObjectStoresPerListIteration", "MaximumObjectsPerListIteration",
        "MaximumObjectsPerObjectStore", "MaximumJobsPerListIteration", "MaximumMetadataSizePerObject",
        "MaximumMetadataSizePerListIteration", "MaximumDatabaseSizePerObjectStore", "MaximumJobRetentionPeriod",
        "MaximumClientsPermissionsPerListIteration", "MaximumFixedChunkSize", "MaximumOpenParentsPerCloneSession",
        "MaximumParentObjectExtentsPerCloneRequest", "MaximumRegionsPerGetExtentRegionsIteration",
        "MaximumVerifyExtentSize", "MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize",
        "MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize",
        "MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize",
        "MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize", "MaximumCommandSessions",
        "MaximumOriginCopySessions", "MaximumDataSessions"}) {
    out.push_back(std::string(label) + " = " + std::to_string(value++));
  }
  // Ten 64-bit limits print values above 32 bits.
  return out;
}

// A v12 capabilities record: a few flags set, every number distinct.
ServerCapabilitiesType capabilities() {
  // Value initialization clears the record, so the flags not turned on below are expected as No.
  // Those turned on must be mirrored in kSetFlags. They include the two labels that
  // capabilityLines() prints in a special form, so those forms are checked with a Yes as well as a
  // No.
  ServerCapabilitiesType c{};
  c.SupportUserDataSizeQuotas = true;
  c.SupportDataSessionModesForStorageModeVariableBlock.SupportRawWrite = true;
  c.SupportDataSessionModesForStorageModeNoDedupe.SupportHighBWWrite = true;
  c.SupportScratchPadRedundancy = true;
  c.SupportTeamingDataSessionModesForStorageModeFixedBlock.SupportCloneExtent = true;
  c.SupportComplianceMode = true;
  c.CapabilitiesExtendedBitMask = 5;
  // Fields are split by width because one array cannot hold both uint32_t and uint64_t pointers.
  // Taken one after another, the four arrays keep the line order of the dump: 9 fields get 100 to
  // 108, 16 get 109 to 124, 4 get 125 to 128 and 3 get 129 to 131.
  uint32_t* narrow1[] = {&c.MinimumHighBandwidthDataBufferSize,     &c.MaximumHighBandwidthDataBufferSize,
                         &c.MinimumLowBandwidthDataBufferSize,      &c.MaximumLowBandwidthDataBufferSize,
                         &c.MinimumRawReadWriteNominalSectionSize,  &c.MaximumRawReadWriteNominalSectionSize,
                         &c.MinimumRawReadWriteOverlappingSections, &c.MaximumRawReadWriteOverlappingSections,
                         &c.MaximumOverlappedReadRequestsInFlight};
  uint64_t* wide1[] = {&c.MinimumProtocolVersion,
                       &c.MaximumProtocolVersion,
                       &c.MaximumObjectStoresPerListIteration,
                       &c.MaximumObjectsPerListIteration,
                       &c.MaximumObjectsPerObjectStore,
                       &c.MaximumJobsPerListIteration,
                       &c.MaximumMetadataSizePerObject,
                       &c.MaximumMetadataSizePerListIteration,
                       &c.MaximumDatabaseSizePerObjectStore,
                       &c.MaximumJobRetentionPeriod,
                       &c.MaximumClientsPermissionsPerListIteration,
                       &c.MaximumFixedChunkSize,
                       &c.MaximumOpenParentsPerCloneSession,
                       &c.MaximumParentObjectExtentsPerCloneRequest,
                       &c.MaximumRegionsPerGetExtentRegionsIteration,
                       &c.MaximumVerifyExtentSize};
  uint32_t* narrow2[] = {&c.MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize,
                         &c.MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize,
                         &c.MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize,
                         &c.MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize};
  uint64_t* wide2[] = {&c.MaximumCommandSessions, &c.MaximumOriginCopySessions, &c.MaximumDataSessions};
  // One counter runs on through the four loops, so their order matters as much as the order inside
  // the arrays. As no two of these fields share a number, a line printed from the wrong one cannot
  // match by chance. The casts lose nothing, since the narrow fields get at most 128.
  uint64_t value = 100;
  for (uint32_t* field : narrow1) *field = static_cast<uint32_t>(value++);
  for (uint64_t* field : wide1) *field = value++;
  for (uint32_t* field : narrow2) *field = static_cast<uint32_t>(value++);
  for (uint64_t* field : wide2) *field = value++;
  return c;
}

// The full labels of the six flags that capabilities() sets; the two lists must change together.
// Properties uses this set too, because its record embeds the same capabilities.
const std::set<std::string> kSetFlags = {
    "SupportUserDataSizeQuotas", "SupportDataSessionModesForStorageModeVariableBlock.SupportRawWrite",
    "SupportDataSessionModesForStorageModeNoDedupe.SupportHighBWWrite", "SupportScratchPadRedundancy",
    "SupportTeamingDataSessionModesForStorageModeFixedBlock.SupportCloneExtent", "SupportComplianceMode"};

TEST(ServerDumps, CapabilitiesAtVersion12) {
  DumpLog log(0);
  const ServerCapabilitiesType c = capabilities();
  rDbgPrv_LogServerCapabilitiesType(DUMP_ARGS(log, 1), &c);
  const Lines expected = capabilityLines(kSetFlags);
  // Checks the expected list itself against the header and line counts, so a label dropped from
  // capabilityLines() is reported as a wrong size. EXPECT_EQ does not stop the test, so the full
  // comparison still runs after a failure here.
  EXPECT_EQ(2u + 136u, expected.size());
  EXPECT_EQ(expected, log.texts());
}

// Only Monday of the primary array is active, as index 0 is Sunday. A window holds the active
// flag, then two times as hour and minute: {1, 22, 5, 6, 30} is expected as "Active : Yes, Window
// : 22: 5,  6:30". blackoutLines() repeats these values as text and must be kept in step.
BlackoutPolicyType blackoutPolicy() {
  BlackoutPolicyType policy{};
  policy.BlackoutNowOverrideInPlace = 1;
  policy.PrimaryBlackoutWindow[1] = {1, 22, 5, 6, 30};
  return policy;
}

// Here the active day is in the secondary array, index 6 for Saturday, so between the two policies
// both array positions are seen with an active day. The rate sits between the active flag and the
// times: {1, 2048, 1, 2, 3, 4} means 2048 bytes per second, window 1:2 to 3:4.
ThrottlePolicyType throttlePolicy() {
  ThrottlePolicyType policy{};
  policy.GeneralBandwidthThrottleBytesPerSecond = 1000000;
  policy.SecondaryThrottleWindow[6] = {1, 2048, 1, 2, 3, 4};
  return policy;
}

// A whole week is expected as one log line, so the seven day texts are joined into one string per
// array. Hours and minutes are padded to two places with spaces, not zeros, and each day text ends
// in a space, which leaves one at the end of the line.
Lines blackoutLines() {
  const std::string idle[] = {"[Sunday, Active : No, Window :  0: 0,  0: 0] ",
                              "[Monday, Active : No, Window :  0: 0,  0: 0] ",
                              "[Tuesday, Active : No, Window :  0: 0,  0: 0] ",
                              "[Wednesday, Active : No, Window :  0: 0,  0: 0] ",
                              "[Thursday, Active : No, Window :  0: 0,  0: 0] ",
                              "[Friday, Active : No, Window :  0: 0,  0: 0] ",
                              "[Saturday, Active : No, Window :  0: 0,  0: 0] "};
  std::string primary, secondary;
  for (int day = 0; day < 7; ++day) {
    primary += day == 1 ? "[Monday, Active : Yes, Window : 22: 5,  6:30] " : idle[day];
    secondary += idle[day];
  }
  // The two window arrays are announced by identical entry lines, so only their order tells
  // primary from secondary.
  return {entry("rDbgPrv_LogBlackoutPolicyTypeRecord"), " Blackout Policy : BlackoutNowOverrideInPlace-[Yes]",
          entry("rDbgPrv_LogBlackoutWindowArrayType"), primary, entry("rDbgPrv_LogBlackoutWindowArrayType"),
          secondary};
}

Lines throttleLines() {
  const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  std::string primary, secondary;
  for (int day = 0; day < 7; ++day) {
    const std::string idle = std::string("[") + days[day] +
                             ", Active : No, BandwidthThrottleBytesPerSecond : 0, Window :  0: 0,  0: 0] ";
    primary += idle;
    // Saturday differs in the secondary week only; the primary week stays idle on all seven days,
    // with a rate of 0.
    secondary += day == 6 ? "[Saturday, Active : Yes, BandwidthThrottleBytesPerSecond : 2048, Window :  1: 2,  3: 4] "
                          : idle;
  }
  return {entry("rDbgPrv_LogThrottlePolicyTypeRecord"),
          " Throttle Policy : GeneralBandwidthThrottleBytesPerSecond-[1000000]",
          entry("rDbgPrv_LogThrottleWindowArrayType"), primary, entry("rDbgPrv_LogThrottleWindowArrayType"),
          secondary};
}

TEST(ServerDumps, CopyJobPoliciesWriteOneLinePerWeek) {
  DumpLog log(0);
  const BlackoutPolicyType blackout = blackoutPolicy();
  rDbgPrv_LogBlackoutPolicyTypeRecord(DUMP_ARGS(log, 1), &blackout);
  // Reading texts() has to leave the log empty: the next comparison expects the throttle lines
  // alone, without the blackout lines written before them. Other tests that reuse one DumpLog
  // depend on the same behaviour.
  EXPECT_EQ(blackoutLines(), log.texts());
  const ThrottlePolicyType throttle = throttlePolicy();
  rDbgPrv_LogThrottlePolicyTypeRecord(DUMP_ARGS(log, 1), &throttle);
  EXPECT_EQ(throttleLines(), log.texts());
}

TEST(ServerDumps, Properties) {
  DumpLog log(0);
  // Fields that are not assigned below stay false or zero. The expected
  // "CanClientSetServerProperties : No" and "IsClientPermissionsCheckingEnabled : No" rest on
  // that.
  ServerPropertiesType p{};
  // The expected StringSize counts the characters without a terminating null: 5 for "4.3.1" and 12
  // for "mgmt.example".
  setText(p.SoftwareVersion, "4.3.1");
  setText(p.SerialNumber, "SN123");
  setText(p.ManagementAddress, "mgmt.example");
  p.NegotiatedProtocolVersion = 12;
  p.FreeCommandSessions = 1;
  p.FreeOriginCopySessions = 2;
  p.OriginCopySessionsLimit = 3;
  p.FreeDataSessions = 4;
  p.DataSessionsLimit = 5;
  p.ObjectLockResourcesUnavailable = true;
  p.NumObjectStores = 6;
  p.FreeObjectStores = 7;
  p.FreeDedupeStores = 8;
  // Dates are initialized from the second up to the year but printed day first and without
  // padding: {1, 2, 3, 4, 5, 2026} becomes " 4/5/2026 3:2:1 ". The two dates differ only in their
  // time of day, which is enough to show if they were swapped.
  p.SystemTimeUTC = {1, 2, 3, 4, 5, 2026};
  p.SystemTimeLocal = {10, 20, 13, 4, 5, 2026};
  // The ull suffix gives the shift a 64-bit operand; shifting a 32-bit int by 40 would be
  // undefined. The results, 1099511627776 and 549755813888, do not fit in 32 bits, so a narrower
  // print would fail the comparison.
  p.DiskCapacity = 1ull << 40;
  p.DiskSpaceFree = 1ull << 39;
  p.CanClientCreateObjectStores = true;
  p.CanClientManageClientPermissions = true;
  p.ServerCapabilities = capabilities();
  p.CopyJobBlackoutPolicy = blackoutPolicy();
  p.CopyJobThrottlePolicy = throttlePolicy();
  p.IsCurrentlyInCopyJobBlackout = true;
  p.CurrentCopyJobThrottleBytesPerSecond = 999;
  p.IsServerStorageEncrypted = true;
  rDbgPrv_LogServerPropertiesType(DUMP_ARGS(log, 1), &p);
  // Boolean fields are expected in two styles: ObjectLockResourcesUnavailable and
  // IsCurrentlyInCopyJobBlackout print as 1, while the CanClient fields print as Yes or No.
  Lines expected{entry("rDbgPrv_LogServerPropertiesType"),
                 "ServerProperties RECORD:",
                 "SoftwareVersion:",
                 entry("rDbgPrv_LogStringType"),
                 "pString.String = 4.3.1, pString.StringSize = 5",
                 "SerialNumber:",
                 entry("rDbgPrv_LogStringType"),
                 "pString.String = SN123, pString.StringSize = 5",
                 "ManagementAddress:",
                 entry("rDbgPrv_LogStringType"),
                 "pString.String = mgmt.example, pString.StringSize = 12",
                 "NegotiatedProtocolVersion = 12",
                 "FreeCommandSessions = 1",
                 "FreeOriginCopySessions = 2",
                 "OriginCopySessionsLimit = 3",
                 "FreeDataSessions = 4",
                 "DataSessionsLimit = 5",
                 "ObjectLockResourcesUnavailable = 1",
                 "NumObjectStores = 6",
                 "FreeObjectStores = 7",
                 "FreeDedupeStores = 8",
                 "SystemTimeUTC = ",
                 entry("rDbgPrv_LogDateTypeRecord"),
                 " 4/5/2026 3:2:1 ",
                 "SystemTimeLocal = ",
                 entry("rDbgPrv_LogDateTypeRecord"),
                 " 4/5/2026 13:20:10 ",
                 "DiskCapacity = 1099511627776",
                 "DiskSpaceFree = 549755813888",
                 "CanClientCreateObjectStores : Yes",
                 "CanClientSetServerProperties : No",
                 "CanClientManageClientPermissions : Yes"};
  // The nested records were filled by the shared builders, so their line lists can be reused
  // whole, entry lines included. They belong between the CanClient lines and the last four
  // property lines.
  append(expected, capabilityLines(kSetFlags));
  append(expected, blackoutLines());
  append(expected, throttleLines());
  append(expected, {"IsCurrentlyInCopyJobBlackout = 1", "CurrentCopyJobThrottleBytesPerSecond = 999",
                    "IsClientPermissionsCheckingEnabled : No", "IsServerStorageEncrypted : Yes"});
  EXPECT_EQ(expected, log.texts());
}

TEST(StoreDumps, EnumerationTexts) {
  struct Case {
    uint32_t value;
    const char* erase;
    const char* mode;
    const char* storeClass;
  };
  // Each row feeds one number to three unrelated conversions. The erase counts have gaps: 4 and 6
  // are invalid although their neighbours are valid. Erase counts and security modes have a
  // separate Invalid text, while a store class out of range falls back to "Unknown", the same text
  // as 0.
  const Case cases[] = {{0, "Secure_Erase_NoPassCount", "Unknown_Mode", "Unknown"},
                        {1, "Secure_Erase_OnePass", "Legacy_Mode", "Standard"},
                        {2, "Invalid_Secure_Erase", "Secure_Mode", "Cloud"},
                        {3, "Secure_Erase_ThreePass", "Invalid_ObjectStore_Security_Mode", "Cloud Archive"},
                        {4, "Invalid_Secure_Erase", "Invalid_ObjectStore_Security_Mode", "Unknown"},
                        {5, "Secure_Erase_FivePass", "Invalid_ObjectStore_Security_Mode", "Unknown"},
                        {6, "Invalid_Secure_Erase", "Invalid_ObjectStore_Security_Mode", "Unknown"},
                        {7, "Secure_Erase_SevenPass", "Invalid_ObjectStore_Security_Mode", "Unknown"},
                        {8, "Secure_Erase_NumPass", "Invalid_ObjectStore_Security_Mode", "Unknown"},
                        {9, "Invalid_Secure_Erase", "Invalid_ObjectStore_Security_Mode", "Unknown"}};
  for (const Case& c : cases) {
    // EXPECT_STREQ compares characters, where EXPECT_EQ on two char pointers would compare
    // addresses. The streamed value tells which row failed.
    EXPECT_STREQ(c.erase, rDbgPrv_SecureEraseOverwriteCountTypeToString(c.value)) << c.value;
    EXPECT_STREQ(c.mode, rDbgPrv_ObjectStoreSecurityModeTypeToString(c.value)) << c.value;
    EXPECT_STREQ(c.storeClass, rDbgPrv_ObjectStoreClassToString(c.value)) << c.value;
  }
  DumpLog log(0);
  // The three loops fill one log that is read once at the end, so the expected list must be built
  // in the same order. Each of the 12 calls gives two lines, an entry line and a text, 24 in all.
  for (uint32_t state : {0u, 2u, 5u, 6u}) rDbgPrv_LogObjectStoreConfigStateType(DUMP_ARGS(log, 1), state);
  for (uint32_t level : {0u, 4u, 9u}) rDbgPrv_LogHealthStatusLevelType(DUMP_ARGS(log, 1), level);
  // Status 21 lies between two values with texts of their own yet is expected as Unknown, like 23.
  // An out-of-range level such as 9 reads Invalid instead.
  for (uint32_t status : {2u, 20u, 21u, 22u, 23u}) rDbgPrv_LogHealthStatusType(DUMP_ARGS(log, 1), status);
  Lines expected;
  for (const char* text : {"Unconfigured", "Failed to Create", "Failed to Delete", "Invalid State"})
    append(expected, {entry("rDbgPrv_LogObjectStoreConfigStateType"), std::string("ObjectStore config state : ") + text + "."});
  for (const char* text : {"Unknown", "Critical", "Invalid"})
    append(expected, {entry("rDbgPrv_LogHealthStatusLevelType"), std::string("Health status level : ") + text + "."});
  for (const char* text : {"Online", "Archiving", "Unknown", "Secure Erase Enabled", "Unknown"})
    append(expected, {entry("rDbgPrv_LogHealthStatusType"), std::string("Health status : ") + text + "."});
  EXPECT_EQ(expected, log.texts());
}

// The teaming policy of a store whose first two member slots are configured.
TeamingPolicyType teamingPolicy() {
  // The slots after the first two stay zeroed, and teamingPolicyLines() expects no lines for them.
  // The names, ports and numbers below appear there as literal text, so both functions must change
  // together.
  TeamingPolicyType policy{};
  policy.IsTeamed = 1;
  policy.TeamMembers.NumTeamMembers = 2;
  for (int i = 0; i < 2; ++i) {
    TeamMemberType& member = policy.TeamMembers.TeamMember[i];
    member.Configured = true;
    setText(member.ServerAddress, i == 0 ? "alpha" : "beta");
    member.ServerAddress.ServerCommandPort = 9387;
    member.ServerAddress.ServerDataPort = 9388;
  }
  // The alternating flags are expected as Yes, No, Yes, No, so a swap of neighbours shows. The bid
  // properties count from 1 to 7 for the same purpose.
  policy.TeamCapabilities = {1, 0, 1, 0};
  policy.BidProperties = {1, 2, 3, 4, 5, 6, 7};
  // The mask is expected as 16 hex digits with leading zeros, so 0x30 reads 0000000000000030.
  policy.RoutingProperties = {0x30, 2};
  return policy;
}

Lines teamingPolicyLines() {
  Lines out{entry("rDbgPrv_LogTeamingPolicyType"), "TeamingPolicy RECORD:", "TeamingPolicy.IsTeamed = Yes",
            entry("rDbgPrv_LogTeamMembersType"), "TeamMembers RECORD:", "TeamMembers.NumTeamMembers = 2"};
  // The index follows the slot order, and StringSize is taken from the name itself: 5 for alpha
  // and 4 for beta.
  int index = 0;
  for (const char* name : {"alpha", "beta"}) {
    append(out, {"TeamMember RECORD:", "TeamMember : " + std::to_string(index++) + " (Configured).",
                 std::string("TeamMember.ServerAddress.String = ") + name +
                     ", TeamMember.ServerAddress.StringSize = " + std::to_string(std::string(name).size()),
                 "TeamMember.ServerAddress.ServerCommandPort = 9387.", "TeamMember.ServerAddress.ServerDataPort = 9388."});
  }
  append(out, {entry("rDbgPrv_LogTeamCapabilitiesType"), "TeamCapabilities RECORD:",
               "TeamCapabilities.AllowAddTeamMembers = Yes", "TeamCapabilities.AllowRemoveTeamMembers = No",
               "TeamCapabilities.AllowDegradedOperation = Yes", "TeamCapabilities.AllowRedundancy = No",
               entry("rDbgPrv_LogBidPropertiesType"), "BidProperties RECORD:", "BidProperties.BidFrequency = 1.",
               "BidProperties.BidWinnerThreshold = 2.", "BidProperties.ReroutingThreshold = 3.",
               "BidProperties.StickyLength = 4.", "BidProperties.SpaceMeasure = 5.",
               "BidProperties.SpaceSpreadThreshold = 6.", "BidProperties.MatureDedupeRatioSpaceAdjustment = 7.",
               entry("rDbgPrv_LogRoutingPropertiesType"), "RoutingProperties RECORD:",
               "RoutingProperties.RestrictToTeamMemberBitMask = 0000000000000030.",
               "RoutingProperties.SegmentDuplication = 2."});
  return out;
}

TEST(StoreDumps, ObjectStoreWithItsTeamingPolicy) {
  DumpLog log(0);
  ObjectStoreType store{};
  store.Id = 17;
  store.ConfigState = 3;
  setText(store.Key, "store-key");
  setText(store.Description, "nightly backups");
  store.Version = 4;
  // The number and its text share one line. As 4 is a gap among the valid erase counts, the line
  // reads "SecureEraseOverwriteCount = 4 (Invalid_Secure_Erase)".
  store.SecureEraseOverwriteCount = 4;
  store.ObjectStoreSecurityMode = 2;
  store.CreationDateUTC = {0, 0, 12, 1, 1, 2025};
  store.LastModifiedDateUTC = {59, 59, 23, 31, 12, 2025};
  store.ObjectStoreCapabilities = {1, 0, 1, 0, 1, 0, 1, 0, 1};
  store.WritePolicy = {1};
  store.QuotaPolicy = {100, 200};
  store.JobRetentionPolicy = {1, 2, 3};
  store.StorageEncryptionPolicy = {1};
  store.TeamingPolicy = teamingPolicy();
  // The first eleven values are sizes and counts numbered 1 to 11 in print order. The last three
  // are the online flag, level 3, which prints as Warning, and status 12, which prints as Read
  // Only; those two go through dumps with entry lines of their own.
  store.ObjectStoreStatus = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 3, 12};
  // The bytes A0 to AF and 00 to 0F make both byte order and padding visible: the second value
  // must keep its leading zeros and read 000102030405060708090A0B0C0D0E0F.
  for (uint8_t i = 0; i < 16; ++i) {
    store.ObjectStoreTeaming.TeamedObjectStoreUUID.UUID[i] = static_cast<uint8_t>(0xA0 + i);
    store.ObjectStoreTeaming.LastModifiedUUID.UUID[i] = i;
  }
  store.ObjectStoreTeaming.TeamMemberIndex = 1;
  store.ObjectStoreTeaming.CreationTeamMemberBitMask = 3;
  // Sets the highest and the lowest bit, so a mask cut to 32 bits would not match. The expected
  // line has no final period, unlike the one for CreationTeamMemberBitMask.
  store.ObjectStoreTeaming.LastModifiedTeamMemberBitMask = 0x8000000000000001ull;
  rDbgPrv_LogObjectStoreType(DUMP_ARGS(log, 1), &store);
  Lines expected{entry("rDbgPrv_LogObjectStoreType"),
                 "ObjectStore.Id = 17.",
                 "ObjectStore.Key = store-key.",
                 "ObjectStore.Description = nightly backups.",
                 entry("rDbgPrv_LogObjectStoreConfigStateType"),
                 "ObjectStore config state : Configured.",
                 "ObjectStore.Version = 4.",
                 "SecureEraseOverwriteCount = 4 (Invalid_Secure_Erase)",
                 "ObjectStoreSecurityMode = 2 (Secure_Mode)",
                 "ObjectStore.CreationDateUTC.",
                 entry("rDbgPrv_LogDateTypeRecord"),
                 " 1/1/2025 12:0:0 ",
                 "ObjectStore.LastModifiedDateUTC.",
                 entry("rDbgPrv_LogDateTypeRecord"),
                 " 31/12/2025 23:59:59 ",
                 entry("rDbgPrv_LogObjectStoreCapabilitiesType"),
                 "ObjectStoreCapabilities.SupportStorageModeVariableBlockDedupe : yes.",
                 "ObjectStoreCapabilities.SupportStorageModeFixedBlockDedupe : no.",
                 "ObjectStoreCapabilities.SupportStorageModeNoDedupe : yes.",
                 "ObjectStoreCapabilities.SupportWriteSparse : no.",
                 "ObjectStoreCapabilities.SupportWriteInPlace : yes.",
                 "ObjectStoreCapabilities.SupportRawReadWrite : no.",
                 "ObjectStoreCapabilities.SupportMultipleObjectOpeners : yes.",
                 "ObjectStoreCapabilities.SupportMultipleObjectWriters : no.",
                 "ObjectStoreCapabilities.SupportCloneExtent : yes.",
                 entry("rDbgPrv_LogWritePolicyType"),
                 " Write Policy : Bandwidth mode [Low Only]",
                 entry("rDbgPrv_LogQuotaPolicyType"),
                 "UserDataSizeLimit = 100",
                 "DedupedDataSizeOnDiskLimit = 200",
                 entry("rDbgPrv_LogJobRetentionPolicyType"),
                 "DataJobRetentionDays = 1",
                 "OriginCopyJobRetentionDays = 2",
                 "DestinationCopyJobRetentionDays = 3",
                 entry("rDbgPrv_LogStorageEncryptionPolicyType"),
                 "StorageEncryptionPolicy:",
                 "IsStoreEncrypted = Yes."};
  // The teaming policy belongs between the encryption policy and the status, so the expected list
  // is built in three parts.
  append(expected, teamingPolicyLines());
  append(expected, {entry("rDbgPrv_LogObjectStoreStatusType"),
                    "ObjectStoreStatus.UserDataSize : 1.",
                    "ObjectStoreStatus.UserDataStored : 2.",
                    "ObjectStoreStatus.DedupedDataSizeOnDisk : 3.",
                    "ObjectStoreStatus.DedupeMetaSizeOnDisk : 4.",
                    "ObjectStoreStatus.DatabaseSizeOnDisk : 5.",
                    "ObjectStoreStatus.ScratchPadSizeOnDisk : 6.",
                    "ObjectStoreStatus.DedupeRatioTimesTen : 7.",
                    "ObjectStoreStatus.NumObjects : 8.",
                    "ObjectStoreStatus.NumDataJobs : 9.",
                    "ObjectStoreStatus.NumOriginCopyJobs : 10.",
                    "ObjectStoreStatus.NumDestinationCopyJobs : 11.",
                    "ObjectStoreStatus.IsOnline : yes.",
                    entry("rDbgPrv_LogHealthStatusLevelType"),
                    "Health status level : Warning.",
                    entry("rDbgPrv_LogHealthStatusType"),
                    "Health status : Read Only.",
                    entry("rDbgPrv_LogObjectStoreTeamingType"),
                    "ObjectStoreTeaming RECORD:",
                    "ObjectStoreTeaming.TeamedObjectStoreUUID = A0A1A2A3A4A5A6A7A8A9AAABACADAEAF",
                    "ObjectStoreTeaming.TeamMemberIndex = 1",
                    "ObjectStoreTeaming.CreationTeamMemberBitMask = 0000000000000003.",
                    "ObjectStoreTeaming.LastModifiedUUID = 000102030405060708090A0B0C0D0E0F",
                    "ObjectStoreTeaming.LastModifiedTeamMemberBitMask = 8000000000000001"});
  EXPECT_EQ(expected, log.texts());

  // The list form: an entry line, then each store's complete dump.
  ObjectStoreType stores[2] = {store, store};
  // The previous texts() call emptied the log, so only the list's own output is compared. Since
  // both elements are copies of one store, the same expected block can be appended twice.
  rDbgPrv_LogObjectStoreList(DUMP_ARGS(log, 1), stores, 2);
  Lines listed{entry("rDbgPrv_LogObjectStoreList")};
  append(listed, expected);
  append(listed, expected);
  EXPECT_EQ(listed, log.texts());
}

TEST(StoreDumps, PropertiesListWritesSixLinesPerStore) {
  DumpLog log(0);
  ObjectStoreProperties properties[3]{};
  // The third value is the clone flag, though it prints after the other two flags. So 1, 0, 1 in
  // the first record reads aligned true, write true, clone false, and 0, 1, 0 in the second gives
  // the reverse.
  properties[0] = {1, 1, 0, 1, 3600};
  properties[1] = {0, 0, 1, 0, 0};
  properties[2] = {3, 0, 0, 0, UINT64_MAX};
  rDbgPrv_LogObjectStorePropertiesList(DUMP_ARGS(log, 1), properties, 3);
  Lines expected{entry("rDbgPrv_LogObjectStorePropertiesList")};
  struct Row {
    const char* number;
    const char* storeClass;
    const char* aligned;
    const char* write;
    const char* clone;
    const char* seconds;
  };
  // Store numbers have two digits and start at 00. The last row expects UINT64_MAX as -1, which is
  // how a value with all 64 bits set reads as a signed number.
  for (const Row& row : {Row{"00", "Standard", "true", "true", "false", "3600"},
                         Row{"01", "Unknown", "false", "false", "true", "0"},
                         Row{"02", "Cloud Archive", "false", "false", "false", "-1"}}) {
    append(expected, {std::string(" Store[") + row.number + "] --------------------------------------------------------",
                      std::string("ObjectStoreProperties.ObjectStoreClass=") + row.storeClass,
                      std::string("ObjectStoreProperties.IsAligned4KBOverrideEnabled=") + row.aligned,
                      std::string("ObjectStoreProperties.IsCloudWriteEnabled=") + row.write,
                      std::string("ObjectStoreProperties.IsCloudCloneEnabled=") + row.clone,
                      std::string("ObjectStoreProperties.MaximumObjectImmutabilityInSeconds=") + row.seconds});
  }
  EXPECT_EQ(expected, log.texts());
  // With a count of 0 only the entry line is expected, even though the pointer is valid.
  rDbgPrv_LogObjectStorePropertiesList(DUMP_ARGS(log, 1), properties, 0);
  EXPECT_EQ(Lines{entry("rDbgPrv_LogObjectStorePropertiesList")}, log.texts());
}

}  // namespace

// Dumps of what a server reports about itself (capabilities, properties, the
// copy-job blackout and throttle policies) and of the object store records.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientPropertiesCalls.h"

using rdbgprv::Dump;
using rdbgprv::trueFalse;
using rdbgprv::yesNo;
using rdbgprv::yesNoLower;

namespace {

// Entries are indexed by state value, so 2 gives "Failed to Create" and 6 or more gives "Invalid
// State". The order must follow the numbering of the state.
const char* configStateText(uint32_t state) {
  static constexpr const char* kTexts[] = {"Unconfigured",     "Creating", "Failed to Create", "Configured",
                                           "Deleting",         "Failed to Delete"};
  return state < std::size(kTexts) ? kTexts[state] : "Invalid State";
}

// An out-of-range level gives "Invalid", distinct from the "Unknown" of level 0, so the log shows
// whether the value was unset or unrecognised.
const char* healthStatusLevelText(uint32_t level) {
  static constexpr const char* kTexts[] = {"Unknown", "Ok", "Information", "Warning", "Critical"};
  return level < std::size(kTexts) ? kTexts[level] : "Invalid";
}

// The array index is the status number, which is why entry 21 has to stay as a placeholder:
// removing it would move "Secure Erase Enabled" from 22 to 21.
const char* healthStatusText(uint32_t status) {
  // 21 has no text of its own.
  static constexpr const char* kTexts[] = {"Unknown",
                                           "Offline",
                                           "Online",
                                           "Creating",
                                           "Deleting",
                                           "Starting",
                                           "Stopping",
                                           "Failed to Create",
                                           "Failed to Delete",
                                           "Failed to Start",
                                           "Failed to Stop",
                                           "Error",
                                           "Read Only",
                                           "Logical Quota Reached",
                                           "Physical Quota Reached",
                                           "Integrity",
                                           "Cloud Storage Offline",
                                           "Reattaching",
                                           "Failed To Reattach",
                                           "Ownership Lost",
                                           "Archiving",
                                           "Unknown",
                                           "Secure Erase Enabled"};
  // A status of 23 or more reads "Unknown", the same as 0 and 21, so the text alone does not tell
  // these cases apart.
  return status < std::size(kTexts) ? kTexts[status] : "Unknown";
}

// Index 0 is Sunday, and weekLine uses the same index for the windows. A schedule array must
// therefore start with Sunday, or its windows appear under the wrong day.
constexpr const char* kWeekdays[OSCLT_DAYS_PER_WEEK] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};

// Appends one formatted window text to a 1024-character line; false once the
// line is full or formatting fails, which ends the line there.
class WindowLine {
 public:
  // Values are handed on to snprintf as they are, so each must match its conversion in type and
  // order. A true result means there is still room for more text; callers use it to decide whether
  // to go on.
  template <typename... Values>
  bool append(const char* format, Values... values) {
    // At 1023 used characters only the terminating NUL still fits, so there is nothing left to
    // add.
    if (used_ >= sizeof text_ - 1) return false;
    const int n = std::snprintf(text_ + used_, sizeof text_ - used_, format, values...);
    if (n < 0) return false;
    // snprintf returns the length the text would have had, not what was stored. With 1000
    // characters used and a 60-character text, 23 are stored and 60 is returned; the minimum
    // brings 1060 back to 1023, so used_ remains the position of the NUL.
    used_ = std::min(used_ + static_cast<size_t>(n), sizeof text_ - 1);
    // A text that fills the line exactly also returns false, although nothing was cut off: the
    // line is full either way.
    return used_ < sizeof text_ - 1;
  }
  const char* text() const { return text_; }

 private:
  // Starts as an empty string, so text() is valid even if nothing is ever appended.
  char text_[1024] = "";
  // Characters stored so far without the NUL, at most 1023. The next append writes at this offset,
  // over the previous NUL.
  size_t used_ = 0;
};

// The seven windows of a weekly schedule, Sunday first, as one line.
template <typename Window, typename Append>
void weekLine(const Dump& dump, const Window* windows, Append appendWindow) {
  // The formatting differs per window type and comes in as appendWindow, which must return the
  // result of append. The pointer has to lead to a full week of windows, since the loop reads by
  // day count and has no other end mark.
  WindowLine line;
  for (uint32_t day = 0; day < OSCLT_DAYS_PER_WEEK; ++day) {
    // Leaving the loop on false drops the remaining days, so a full line ends within or after one
    // day and does not continue with a later one.
    if (!appendWindow(line, kWeekdays[day], windows[day])) break;
  }
  // Whatever was collected is written, including a line that stopped early. It goes out as
  // finished text, so its characters are not interpreted as a format again.
  dump.text(__LINE__, line.text());
}

// The flags of one data-session-modes group of the server capabilities.
void dumpModes(const Dump& dump, const char* group, const SupportDataSessionModesType& modes, bool variableBlock,
               bool noDedupe) {
  // Pairs a printed name with a pointer to the bool it belongs to, so one loop can read all the
  // fields from whichever group it is given.
  struct Flag {
    const char* name;
    bool SupportDataSessionModesType::*member;
  };
  // The order here is the order of the lines in the log. A flag added to
  // SupportDataSessionModesType does not appear until it has an entry in this table.
  static constexpr Flag kFlags[] = {
      {"SupportLowBWWrite", &SupportDataSessionModesType::SupportLowBWWrite},
      {"SupportHighBWWrite", &SupportDataSessionModesType::SupportHighBWWrite},
      {"SupportLowBWRead", &SupportDataSessionModesType::SupportLowBWRead},
      {"SupportHighBWRead", &SupportDataSessionModesType::SupportHighBWRead},
      {"SupportRawWrite", &SupportDataSessionModesType::SupportRawWrite},
      {"SupportRawRead", &SupportDataSessionModesType::SupportRawRead},
      {"SupportCloneExtent", &SupportDataSessionModesType::SupportCloneExtent},
      {"SupportLowBWReadParentExtent", &SupportDataSessionModesType::SupportLowBWReadParentExtent},
      {"SupportHighBWReadParentExtent", &SupportDataSessionModesType::SupportHighBWReadParentExtent},
      {"SupportLowBWReadOverlappedExtent", &SupportDataSessionModesType::SupportLowBWReadOverlappedExtent},
      {"SupportHighBWReadOverlappedExtent", &SupportDataSessionModesType::SupportHighBWReadOverlappedExtent},
  };
  for (const Flag& flag : kFlags) {
    const char* value = yesNo(modes.*flag.member);
    // In the variable block group this one label is written without a space before the colon, so a
    // search for "SupportRawWrite :" will not find it there. Comparing member pointers picks the
    // field without relying on its position in the table.
    if (variableBlock && flag.member == &SupportDataSessionModesType::SupportRawWrite) {
      RDBGPRV_LINE(dump, "%s.%s: %s", group, flag.name, value);
    } else if (noDedupe && flag.member == &SupportDataSessionModesType::SupportHighBWWrite) {
      // The label is spelled out in the format for this case and does not come from the table, so
      // renaming the table entry leaves the line of the no-dedupe group unchanged.
      RDBGPRV_LINE(dump, "%s.SupportHighWWrite : %s", group, value);
    } else {
      RDBGPRV_LINE(dump, "%s.%s : %s", group, flag.name, value);
    }
  }
}

// Taking the array by reference fixes its length at three, so a caller passing more groups does
// not compile.
void dumpModeGroups(const Dump& dump, const char* prefix, const SupportDataSessionModesType (&groups)[3]) {
  // The names must be in the order in which callers list the groups. The tests for i == 0 and i ==
  // 2 below depend on the same order, so moving an entry means changing all of them.
  static constexpr const char* kModes[] = {"VariableBlock", "FixedBlock", "NoDedupe"};
  for (size_t i = 0; i < std::size(kModes); ++i) {
    char group[96];
    // The prefix "SupportTeaming" with i = 1 gives
    // "SupportTeamingDataSessionModesForStorageModeFixedBlock". The longest name built from the
    // prefixes in use has 57 characters, well within the 96; a longer one would be truncated and
    // not overrun the buffer.
    std::snprintf(group, sizeof group, "%sDataSessionModesForStorageMode%s", prefix, kModes[i]);
    dumpModes(dump, group, groups[i], i == 0, i == 2);
  }
}

using Capabilities = ServerCapabilitiesType;
// Label and field of one boolean capability. The tables of these entries are walked by dumpFlags,
// which applies the member pointer to the record being dumped.
struct CapabilityFlag {
  const char* name;
  bool Capabilities::*member;
};
// Builds label and member pointer from one word, so the two cannot drift apart: SupportObjectCopy
// becomes {"SupportObjectCopy", &Capabilities::SupportObjectCopy}. It only produces a braced pair,
// which is why it serves the count tables too, and renaming a field also renames its log label.
#define RDBGPRV_CAPABILITY(name) {#name, &Capabilities::name}

// Boolean capabilities are split over three tables because the two sets of data session modes are
// printed between them. Moving an entry from one table to another moves its line across such a
// block.
constexpr CapabilityFlag kLeadingFlags[] = {
    RDBGPRV_CAPABILITY(SupportUserDataSizeQuotas),        RDBGPRV_CAPABILITY(SupportDedupedDataSizeOnDiskQuotas),
    RDBGPRV_CAPABILITY(SupportPerStoreEncryptedStorage),  RDBGPRV_CAPABILITY(SupportClientPermissions),
    RDBGPRV_CAPABILITY(SupportDedupeStoreSelection),      RDBGPRV_CAPABILITY(SupportObjectCopy),
    RDBGPRV_CAPABILITY(SupportObjectCopyDestinationCredentials),
};
// Printed after the plain mode groups and before the teaming ones.
constexpr CapabilityFlag kMiddleFlags[] = {
    RDBGPRV_CAPABILITY(SupportJobReference),
    RDBGPRV_CAPABILITY(SupportClientCredentialsProductVersion),
    RDBGPRV_CAPABILITY(SupportClientCredentialsPassword),
    RDBGPRV_CAPABILITY(SupportSecureSessionMode),
    RDBGPRV_CAPABILITY(SupportListIncreasingOrder),
    RDBGPRV_CAPABILITY(SupportKeyTaglistExtendedCharSet),
    RDBGPRV_CAPABILITY(SupportNegativeTaglistFilter),
    RDBGPRV_CAPABILITY(SupportModifyServerProperties),
    RDBGPRV_CAPABILITY(SupportClientPermissionsManagement),
    RDBGPRV_CAPABILITY(SupportListCounts),
    RDBGPRV_CAPABILITY(SupportSecureErase),
    RDBGPRV_CAPABILITY(SupportScratchPad),
    RDBGPRV_CAPABILITY(SupportScratchPadRedundancy),
    RDBGPRV_CAPABILITY(SupportScratchPadOpenParent),
    RDBGPRV_CAPABILITY(SupportWIPCopy),
    RDBGPRV_CAPABILITY(SupportVerifyExtent),
    RDBGPRV_CAPABILITY(SupportObjectStoreServerManagement),
    RDBGPRV_CAPABILITY(SupportFastRandomReadParentExtents),
    RDBGPRV_CAPABILITY(SupportFastCloneExtent),
    RDBGPRV_CAPABILITY(SupportTeaming),
    RDBGPRV_CAPABILITY(SupportTeamingObjectCopy),
};
constexpr CapabilityFlag kTrailingFlags[] = {
    RDBGPRV_CAPABILITY(SupportTeamingAddTeamMembers),    RDBGPRV_CAPABILITY(SupportTeamingRemoveTeamMembers),
    RDBGPRV_CAPABILITY(SupportTeamingDegradedOperation), RDBGPRV_CAPABILITY(SupportTeamingRedundancy),
    RDBGPRV_CAPABILITY(SupportIsvPerObjectImmutability), RDBGPRV_CAPABILITY(SupportComplianceMode),
};

// Counts need one struct per width, since a pointer to a uint32_t member cannot hold the address
// of a uint64_t member. An entry placed in the table of the wrong width fails to compile.
struct CapabilityCount32 {
  const char* name;
  uint32_t Capabilities::*member;
};
struct CapabilityCount64 {
  const char* name;
  uint64_t Capabilities::*member;
};

// The count tables are likewise separated by width and by place in the output: 32-bit and 64-bit
// values alternate in the log, so these four tables have to be dumped in turn.
constexpr CapabilityCount32 kBufferSizes[] = {
    RDBGPRV_CAPABILITY(MinimumHighBandwidthDataBufferSize),
    RDBGPRV_CAPABILITY(MaximumHighBandwidthDataBufferSize),
    RDBGPRV_CAPABILITY(MinimumLowBandwidthDataBufferSize),
    RDBGPRV_CAPABILITY(MaximumLowBandwidthDataBufferSize),
    RDBGPRV_CAPABILITY(MinimumRawReadWriteNominalSectionSize),
    RDBGPRV_CAPABILITY(MaximumRawReadWriteNominalSectionSize),
    RDBGPRV_CAPABILITY(MinimumRawReadWriteOverlappingSections),
    RDBGPRV_CAPABILITY(MaximumRawReadWriteOverlappingSections),
    RDBGPRV_CAPABILITY(MaximumOverlappedReadRequestsInFlight),
};
constexpr CapabilityCount64 kLimits[] = {
    RDBGPRV_CAPABILITY(MinimumProtocolVersion),
    RDBGPRV_CAPABILITY(MaximumProtocolVersion),
    RDBGPRV_CAPABILITY(MaximumObjectStoresPerListIteration),
    RDBGPRV_CAPABILITY(MaximumObjectsPerListIteration),
    RDBGPRV_CAPABILITY(MaximumObjectsPerObjectStore),
    RDBGPRV_CAPABILITY(MaximumJobsPerListIteration),
    RDBGPRV_CAPABILITY(MaximumMetadataSizePerObject),
    RDBGPRV_CAPABILITY(MaximumMetadataSizePerListIteration),
    RDBGPRV_CAPABILITY(MaximumDatabaseSizePerObjectStore),
    RDBGPRV_CAPABILITY(MaximumJobRetentionPeriod),
    RDBGPRV_CAPABILITY(MaximumClientsPermissionsPerListIteration),
    RDBGPRV_CAPABILITY(MaximumFixedChunkSize),
    RDBGPRV_CAPABILITY(MaximumOpenParentsPerCloneSession),
    RDBGPRV_CAPABILITY(MaximumParentObjectExtentsPerCloneRequest),
    RDBGPRV_CAPABILITY(MaximumRegionsPerGetExtentRegionsIteration),
    RDBGPRV_CAPABILITY(MaximumVerifyExtentSize),
};
// Back to 32-bit fields, so these cannot simply be appended to the table above.
constexpr CapabilityCount32 kOverlappedBufferSizes[] = {
    RDBGPRV_CAPABILITY(MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize),
    RDBGPRV_CAPABILITY(MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize),
    RDBGPRV_CAPABILITY(MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize),
    RDBGPRV_CAPABILITY(MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize),
};
constexpr CapabilityCount64 kSessionLimits[] = {
    RDBGPRV_CAPABILITY(MaximumCommandSessions),
    RDBGPRV_CAPABILITY(MaximumOriginCopySessions),
    RDBGPRV_CAPABILITY(MaximumDataSessions),
};
#undef RDBGPRV_CAPABILITY

// The table arrives by reference to its array type, which keeps its length, so the loop handles
// tables of different sizes without a separate count.
void dumpFlags(const Dump& dump, const Capabilities& capabilities, const auto& flags) {
  for (const CapabilityFlag& flag : flags) RDBGPRV_LINE(dump, "%s : %s", flag.name, yesNo(capabilities.*flag.member));
}
void dumpCounts(const Dump& dump, const Capabilities& capabilities, const auto& counts) {
  for (const auto& count : counts) {
    // The field's width selects the conversion at compile time: 4 bytes take %u, the others %lu.
    // As the function is a template over the table, the branch not chosen is never instantiated,
    // so no argument meets a format of the wrong size.
    if constexpr (sizeof(capabilities.*count.member) == 4) {
      RDBGPRV_LINE(dump, "%s = %u", count.name, capabilities.*count.member);
    } else {
      RDBGPRV_LINE(dump, "%s = %lu", count.name, capabilities.*count.member);
    }
  }
}

}  // namespace

// A switch is used because the values have gaps: 2, 4 and 6 have no text and give
// "Invalid_Secure_Erase", as does anything above 8.
const char* rDbgPrv_SecureEraseOverwriteCountTypeToString(uint32_t count) {
  switch (count) {
    case 0: return "Secure_Erase_NoPassCount";
    case 1: return "Secure_Erase_OnePass";
    case 3: return "Secure_Erase_ThreePass";
    case 5: return "Secure_Erase_FivePass";
    case 7: return "Secure_Erase_SevenPass";
    case 8: return "Secure_Erase_NumPass";
    default: return "Invalid_Secure_Erase";
  }
}

// Mode 0 has a text of its own, so "Unknown_Mode" means a stored 0, while 3 and above give the
// invalid text.
const char* rDbgPrv_ObjectStoreSecurityModeTypeToString(uint32_t mode) {
  static constexpr const char* kTexts[] = {"Unknown_Mode", "Legacy_Mode", "Secure_Mode"};
  return mode < std::size(kTexts) ? kTexts[mode] : "Invalid_ObjectStore_Security_Mode";
}

// Unlike the security mode, a class outside the table reads "Unknown", just as class 0 does. The
// caller prints only the text, so the two look alike in the log.
const char* rDbgPrv_ObjectStoreClassToString(uint32_t storeClass) {
  static constexpr const char* kTexts[] = {"Unknown", "Standard", "Cloud", "Cloud Archive"};
  return storeClass < std::size(kTexts) ? kTexts[storeClass] : "Unknown";
}

// Takes a pointer to the first window of a week, not to a single window; a shorter array would be
// read past its end.
void rDbgPrv_LogBlackoutWindowArrayType(RDBGPRV_DUMP_ARGS, const BlackoutWindowType* pBlackoutWindowArrayRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pBlackoutWindowArrayRecord, "pBlackoutWindowArrayRecord is passed as NULL in function ", __LINE__))
    return;
  weekLine(dump, pBlackoutWindowArrayRecord, [](WindowLine& line, const char* day, const BlackoutWindowType& window) {
    // Times are hour and minute padded with spaces to two places, so 9:05 shows as " 9: 5". An
    // inactive window is still printed with its times, and only the Active text tells that it is
    // not in force.
    return line.append("[%s, Active : %s, Window : %2d:%2d, %2d:%2d] ", day, yesNo(window.Active),
                       window.BlackoutWindowStartTimeHoursLocal, window.BlackoutWindowStartTimeMinutesLocal,
                       window.BlackoutWindowFinishTimeHoursLocal, window.BlackoutWindowFinishTimeMinutesLocal);
  });
}

// Differs from the blackout schedule in the rate given for each day; the line limit and the
// Sunday-first order are the same.
void rDbgPrv_LogThrottleWindowArrayType(RDBGPRV_DUMP_ARGS, const ThrottleWindowType* pThrottleWindowArrayRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pThrottleWindowArrayRecord, "pThrottleWindowArrayRecord is passed as NULL in function ", __LINE__))
    return;
  weekLine(dump, pThrottleWindowArrayRecord, [](WindowLine& line, const char* day, const ThrottleWindowType& window) {
    // These are the longest entries. With two-digit times, a 20-digit rate and a three-character
    // yes/no text, Wednesday takes 105 characters, so seven days stay below 735 of the 1023
    // available. A field added here uses up that margin sevenfold.
    return line.append("[%s, Active : %s, BandwidthThrottleBytesPerSecond : %lu, Window : %2d:%2d, %2d:%2d] ", day,
                       yesNo(window.Active), window.BandwidthThrottleBytesPerSecond,
                       window.ThrottleWindowStartTimeHoursLocal, window.ThrottleWindowStartTimeMinutesLocal,
                       window.ThrottleWindowFinishTimeHoursLocal, window.ThrottleWindowFinishTimeMinutesLocal);
  });
}

void rDbgPrv_LogBlackoutPolicyTypeRecord(RDBGPRV_DUMP_ARGS, const BlackoutPolicyType* pBlackoutPolicyRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pBlackoutPolicyRecord, "pBlackoutPolicyRecord is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, " Blackout Policy : BlackoutNowOverrideInPlace-[%s]",
               yesNo(pBlackoutPolicyRecord->BlackoutNowOverrideInPlace));
  // The window lines do not say which schedule they belong to, so the order matters: primary
  // first, then secondary.
  rDbgPrv_LogBlackoutWindowArrayType(RDBGPRV_NESTED(dump), pBlackoutPolicyRecord->PrimaryBlackoutWindow);
  rDbgPrv_LogBlackoutWindowArrayType(RDBGPRV_NESTED(dump), pBlackoutPolicyRecord->SecondaryBlackoutWindow);
}

void rDbgPrv_LogThrottlePolicyTypeRecord(RDBGPRV_DUMP_ARGS, const ThrottlePolicyType* pThrottlePolicyRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pThrottlePolicyRecord, "pThrottlePolicyRecord is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, " Throttle Policy : GeneralBandwidthThrottleBytesPerSecond-[%lu]",
               pThrottlePolicyRecord->GeneralBandwidthThrottleBytesPerSecond);
  // As with the blackout policy, only the order separates the primary from the secondary schedule.
  // The general rate above belongs to the policy itself and not to a day.
  rDbgPrv_LogThrottleWindowArrayType(RDBGPRV_NESTED(dump), pThrottlePolicyRecord->PrimaryThrottleWindow);
  rDbgPrv_LogThrottleWindowArrayType(RDBGPRV_NESTED(dump), pThrottlePolicyRecord->SecondaryThrottleWindow);
}

// The sequence of calls fixes the layout of the log: flags with the mode groups between them, then
// the extended mask, then the counts. A new capability shows up once it is added to one of the
// tables, without a change here.
void rDbgPrv_LogServerCapabilitiesType(RDBGPRV_DUMP_ARGS, const ServerCapabilitiesType* pServerCapabilities) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pServerCapabilities, "pServerCapabilities is passed as NULL in function ", __LINE__)) return;
  const ServerCapabilitiesType& capabilities = *pServerCapabilities;
  RDBGPRV_LINE(dump, "ServerCapabilities RECORD:");
  dumpFlags(dump, capabilities, kLeadingFlags);
  // The braces build a temporary array with copies of the three groups, which lasts until the call
  // returns. They have to be listed as variable block, fixed block, no dedupe, because the callee
  // names them by position.
  dumpModeGroups(dump, "Support",
                 {capabilities.SupportDataSessionModesForStorageModeVariableBlock,
                  capabilities.SupportDataSessionModesForStorageModeFixedBlock,
                  capabilities.SupportDataSessionModesForStorageModeNoDedupe});
  dumpFlags(dump, capabilities, kMiddleFlags);
  dumpModeGroups(dump, "SupportTeaming",
                 {capabilities.SupportTeamingDataSessionModesForStorageModeVariableBlock,
                  capabilities.SupportTeamingDataSessionModesForStorageModeFixedBlock,
                  capabilities.SupportTeamingDataSessionModesForStorageModeNoDedupe});
  dumpFlags(dump, capabilities, kTrailingFlags);
  // The raw mask is printed before the three decoded bits, so a bit that none of the helpers
  // reports can still be read from the hexadecimal value.
  const uint64_t extended = capabilities.CapabilitiesExtendedBitMask;
  RDBGPRV_LINE(dump, "CapabilitiesExtendedBitMask = %lx", extended);
  RDBGPRV_LINE(dump, "CapabilitiesIsServerVSA : %s", yesNo(osClt_IsServerVSA(extended)));
  RDBGPRV_LINE(dump, "CapabilitiesIsPartnerVABFB : %s", yesNo(osClt_IsPartnerVABFB(extended)));
  RDBGPRV_LINE(dump, "CapabilitiesSupportVerifyBlake3 : %s", yesNo(osClt_IsVerifyBlake3Supported(extended)));
  dumpCounts(dump, capabilities, kBufferSizes);
  dumpCounts(dump, capabilities, kLimits);
  dumpCounts(dump, capabilities, kOverlappedBufferSizes);
  dumpCounts(dump, capabilities, kSessionLimits);
}

// Covers the server's state in one pass and pulls in capabilities and both copy job policies as
// nested dumps, which makes it by far the longest dump of the server records.
void rDbgPrv_LogServerPropertiesType(RDBGPRV_DUMP_ARGS, const ServerPropertiesType* pServerProperties) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pServerProperties, "pServerProperties is passed as NULL in function ", __LINE__)) return;
  const ServerPropertiesType& properties = *pServerProperties;
  RDBGPRV_LINE(dump, "ServerProperties RECORD:");
  // The string dump gets just the string, so this separate line supplies the name. The same goes
  // for the serial number, the address and the two system times below.
  RDBGPRV_LINE(dump, "SoftwareVersion:");
  rDbgPrv_LogStringType(RDBGPRV_NESTED(dump), &properties.SoftwareVersion);
  RDBGPRV_LINE(dump, "SerialNumber:");
  rDbgPrv_LogStringType(RDBGPRV_NESTED(dump), &properties.SerialNumber);
  RDBGPRV_LINE(dump, "ManagementAddress:");
  rDbgPrv_LogStringType(RDBGPRV_NESTED(dump), &properties.ManagementAddress);
  RDBGPRV_LINE(dump, "NegotiatedProtocolVersion = %lu", properties.NegotiatedProtocolVersion);
  RDBGPRV_LINE(dump, "FreeCommandSessions = %lu", properties.FreeCommandSessions);
  RDBGPRV_LINE(dump, "FreeOriginCopySessions = %lu", properties.FreeOriginCopySessions);
  RDBGPRV_LINE(dump, "OriginCopySessionsLimit = %lu", properties.OriginCopySessionsLimit);
  RDBGPRV_LINE(dump, "FreeDataSessions = %lu", properties.FreeDataSessions);
  RDBGPRV_LINE(dump, "DataSessionsLimit = %lu", properties.DataSessionsLimit);
  // Printed as a number and not through yesNo, like IsCurrentlyInCopyJobBlackout further down; the
  // other flags of this record appear as words.
  RDBGPRV_LINE(dump, "ObjectLockResourcesUnavailable = %d", properties.ObjectLockResourcesUnavailable);
  RDBGPRV_LINE(dump, "NumObjectStores = %lu", properties.NumObjectStores);
  RDBGPRV_LINE(dump, "FreeObjectStores = %lu", properties.FreeObjectStores);
  RDBGPRV_LINE(dump, "FreeDedupeStores = %lu", properties.FreeDedupeStores);
  RDBGPRV_LINE(dump, "SystemTimeUTC = ");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), properties.SystemTimeUTC);
  RDBGPRV_LINE(dump, "SystemTimeLocal = ");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), properties.SystemTimeLocal);
  RDBGPRV_LINE(dump, "DiskCapacity = %lu", properties.DiskCapacity);
  RDBGPRV_LINE(dump, "DiskSpaceFree = %lu", properties.DiskSpaceFree);
  RDBGPRV_LINE(dump, "CanClientCreateObjectStores : %s", yesNo(properties.CanClientCreateObjectStores));
  RDBGPRV_LINE(dump, "CanClientSetServerProperties : %s", yesNo(properties.CanClientSetServerProperties));
  RDBGPRV_LINE(dump, "CanClientManageClientPermissions : %s", yesNo(properties.CanClientManageClientPermissions));
  // These three need no label lines, because each nested dump introduces itself with its own text.
  rDbgPrv_LogServerCapabilitiesType(RDBGPRV_NESTED(dump), &properties.ServerCapabilities);
  rDbgPrv_LogBlackoutPolicyTypeRecord(RDBGPRV_NESTED(dump), &properties.CopyJobBlackoutPolicy);
  rDbgPrv_LogThrottlePolicyTypeRecord(RDBGPRV_NESTED(dump), &properties.CopyJobThrottlePolicy);
  RDBGPRV_LINE(dump, "IsCurrentlyInCopyJobBlackout = %d", properties.IsCurrentlyInCopyJobBlackout);
  RDBGPRV_LINE(dump, "CurrentCopyJobThrottleBytesPerSecond = %lu", properties.CurrentCopyJobThrottleBytesPerSecond);
  RDBGPRV_LINE(dump, "IsClientPermissionsCheckingEnabled : %s", yesNo(properties.IsClientPermissionsCheckingEnabled));
  RDBGPRV_LINE(dump, "IsServerStorageEncrypted : %s", yesNo(properties.IsServerStorageEncrypted));
}

// The state comes by value, so there is no record to be NULL. It still gets a function of its own,
// which the object store dump calls like any other nested dump.
void rDbgPrv_LogObjectStoreConfigStateType(RDBGPRV_DUMP_ARGS, ObjectStoreConfigStateType configState) {
  RDBGPRV_DUMP(dump);
  // The address of a parameter is never null, so no NULL message is supplied. The call stays
  // because its result decides whether the line is written; the same holds for the two health
  // dumps below.
  if (!dump.begin(&configState, nullptr, __LINE__)) return;
  RDBGPRV_LINE(dump, "ObjectStore config state : %s.", configStateText(configState));
}

void rDbgPrv_LogHealthStatusLevelType(RDBGPRV_DUMP_ARGS, HealthStatusLevelType healthStatusLevel) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(&healthStatusLevel, nullptr, __LINE__)) return;
  RDBGPRV_LINE(dump, "Health status level : %s.", healthStatusLevelText(healthStatusLevel));
}

void rDbgPrv_LogHealthStatusType(RDBGPRV_DUMP_ARGS, HealthStatusType healthStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(&healthStatus, nullptr, __LINE__)) return;
  RDBGPRV_LINE(dump, "Health status : %s.", healthStatusText(healthStatus));
}

// Goes over a local table of flags, as the server capabilities do, but prints each name with an
// "ObjectStoreCapabilities." prefix and the lower-case yes/no text.
void rDbgPrv_LogObjectStoreCapabilitiesType(RDBGPRV_DUMP_ARGS, const ObjectStoreCapabilitiesType* pCapabilities) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCapabilities, "pCapabilities is passed as NULL in function.", __LINE__)) return;
  struct Flag {
    const char* name;
    // These fields are uint8_t and not bool, and a member pointer must match the field's type
    // exactly, so the server's table struct cannot be reused.
    uint8_t ObjectStoreCapabilitiesType::*member;
  };
// Defined for this table alone and undefined right after it. The label comes from the field name,
// so the two stay the same.
#define RDBGPRV_STORE_CAPABILITY(name) {#name, &ObjectStoreCapabilitiesType::name}
  static constexpr Flag kFlags[] = {
      RDBGPRV_STORE_CAPABILITY(SupportStorageModeVariableBlockDedupe),
      RDBGPRV_STORE_CAPABILITY(SupportStorageModeFixedBlockDedupe),
      RDBGPRV_STORE_CAPABILITY(SupportStorageModeNoDedupe),
      RDBGPRV_STORE_CAPABILITY(SupportWriteSparse),
      RDBGPRV_STORE_CAPABILITY(SupportWriteInPlace),
      RDBGPRV_STORE_CAPABILITY(SupportRawReadWrite),
      RDBGPRV_STORE_CAPABILITY(SupportMultipleObjectOpeners),
      RDBGPRV_STORE_CAPABILITY(SupportMultipleObjectWriters),
      RDBGPRV_STORE_CAPABILITY(SupportCloneExtent),
  };
#undef RDBGPRV_STORE_CAPABILITY
  for (const Flag& flag : kFlags) {
    RDBGPRV_LINE(dump, "ObjectStoreCapabilities.%s : %s.", flag.name, yesNoLower(pCapabilities->*flag.member));
  }
}

// Sizes and counts are printed as stored, without units or conversion; the health values at the
// end go to their own dumps, which turn the numbers into text.
void rDbgPrv_LogObjectStoreStatusType(RDBGPRV_DUMP_ARGS, const ObjectStoreStatusType* pObjectStoreStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStoreStatus, "pObjectStoreStatus is passed as NULL in function.", __LINE__)) return;
  const ObjectStoreStatusType& status = *pObjectStoreStatus;
  RDBGPRV_LINE(dump, "ObjectStoreStatus.UserDataSize : %lu.", status.UserDataSize);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.UserDataStored : %lu.", status.UserDataStored);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.DedupedDataSizeOnDisk : %lu.", status.DedupedDataSizeOnDisk);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.DedupeMetaSizeOnDisk : %lu.", status.DedupeMetaSizeOnDisk);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.DatabaseSizeOnDisk : %lu.", status.DatabaseSizeOnDisk);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.ScratchPadSizeOnDisk : %lu.", status.ScratchPadSizeOnDisk);
  // The value is not divided by ten: a stored 125 prints as 125 and not as 12.5.
  RDBGPRV_LINE(dump, "ObjectStoreStatus.DedupeRatioTimesTen : %lu.", status.DedupeRatioTimesTen);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.NumObjects : %lu.", status.NumObjects);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.NumDataJobs : %lu.", status.NumDataJobs);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.NumOriginCopyJobs : %lu.", status.NumOriginCopyJobs);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.NumDestinationCopyJobs : %lu.", status.NumDestinationCopyJobs);
  RDBGPRV_LINE(dump, "ObjectStoreStatus.IsOnline : %s.", yesNoLower(status.IsOnline));
  // Level and status are separate values with separate text tables, so the same number reads
  // differently: 2 is "Information" as a level and "Online" as a status.
  rDbgPrv_LogHealthStatusLevelType(RDBGPRV_NESTED(dump), status.HealthStatusLevel);
  rDbgPrv_LogHealthStatusType(RDBGPRV_NESTED(dump), status.HealthStatus);
}

// The masks are padded to sixteen digits as in the object teaming dump, so the masks of a store
// and of its objects can be compared digit by digit.
void rDbgPrv_LogObjectStoreTeamingType(RDBGPRV_DUMP_ARGS, const ObjectStoreTeamingType* pObjectStoreTeaming) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStoreTeaming, "pObjectStoreTeaming is passed as NULL in function ", __LINE__)) return;
  const ObjectStoreTeamingType& teaming = *pObjectStoreTeaming;
  RDBGPRV_LINE(dump, "ObjectStoreTeaming RECORD:");
  RDBGPRV_LINE(dump, "ObjectStoreTeaming.TeamedObjectStoreUUID = %s",
               rdbgprv::uuidText(teaming.TeamedObjectStoreUUID).text);
  RDBGPRV_LINE(dump, "ObjectStoreTeaming.TeamMemberIndex = %u", teaming.TeamMemberIndex);
  RDBGPRV_LINE(dump, "ObjectStoreTeaming.CreationTeamMemberBitMask = %016lx.", teaming.CreationTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectStoreTeaming.LastModifiedUUID = %s", rdbgprv::uuidText(teaming.LastModifiedUUID).text);
  RDBGPRV_LINE(dump, "ObjectStoreTeaming.LastModifiedTeamMemberBitMask = %016lx",
               teaming.LastModifiedTeamMemberBitMask);
}

// Walks through the whole store record from identity to status. Members with a dump of their own
// are passed by address, while the state and the dates are handed over directly.
void rDbgPrv_LogObjectStoreType(RDBGPRV_DUMP_ARGS, const ObjectStoreType* pObjectStore) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStore, "pObjectStore is passed as NULL in function.", __LINE__)) return;
  const ObjectStoreType& store = *pObjectStore;
  RDBGPRV_LINE(dump, "ObjectStore.Id = %lu.", store.Id);
  RDBGPRV_LINE(dump, "ObjectStore.Key = %.*s.", RDBGPRV_FIELD(store.Key.String));
  RDBGPRV_LINE(dump, "ObjectStore.Description = %.*s.", RDBGPRV_FIELD(store.Description.String));
  // The nested dump writes "ObjectStore config state" itself, so unlike the dates below it has no
  // label line here.
  rDbgPrv_LogObjectStoreConfigStateType(RDBGPRV_NESTED(dump), store.ConfigState);
  RDBGPRV_LINE(dump, "ObjectStore.Version = %lu.", store.Version);
  // Number and text appear together, so an unlisted count remains readable: 3 gives "3
  // (Secure_Erase_ThreePass)" and 2 gives "2 (Invalid_Secure_Erase)".
  RDBGPRV_LINE(dump, "SecureEraseOverwriteCount = %u (%s)", store.SecureEraseOverwriteCount,
               rDbgPrv_SecureEraseOverwriteCountTypeToString(store.SecureEraseOverwriteCount));
  RDBGPRV_LINE(dump, "ObjectStoreSecurityMode = %u (%s)", store.ObjectStoreSecurityMode,
               rDbgPrv_ObjectStoreSecurityModeTypeToString(store.ObjectStoreSecurityMode));
  RDBGPRV_LINE(dump, "ObjectStore.CreationDateUTC.");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), store.CreationDateUTC);
  RDBGPRV_LINE(dump, "ObjectStore.LastModifiedDateUTC.");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), store.LastModifiedDateUTC);
  // From here to the end each nested dump receives the address of a member inside this record, so
  // the record has to stay alive and unchanged until the last one returns.
  rDbgPrv_LogObjectStoreCapabilitiesType(RDBGPRV_NESTED(dump), &store.ObjectStoreCapabilities);
  rDbgPrv_LogWritePolicyType(RDBGPRV_NESTED(dump), &store.WritePolicy);
  rDbgPrv_LogQuotaPolicyType(RDBGPRV_NESTED(dump), &store.QuotaPolicy);
  rDbgPrv_LogJobRetentionPolicyType(RDBGPRV_NESTED(dump), &store.JobRetentionPolicy);
  rDbgPrv_LogStorageEncryptionPolicyType(RDBGPRV_NESTED(dump), &store.StorageEncryptionPolicy);
  rDbgPrv_LogTeamingPolicyType(RDBGPRV_NESTED(dump), &store.TeamingPolicy);
  rDbgPrv_LogObjectStoreStatusType(RDBGPRV_NESTED(dump), &store.ObjectStoreStatus);
  rDbgPrv_LogObjectStoreTeamingType(RDBGPRV_NESTED(dump), &store.ObjectStoreTeaming);
}

// Leaves the loop and the NULL check to dumpList; each element then produces the full store dump
// with all its nested parts.
void rDbgPrv_LogObjectStoreList(RDBGPRV_DUMP_ARGS, const ObjectStoreType* pObjectStore, int32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pObjectStore, count, "pObjectStore is passed as NULL in function.", __LINE__,
                    rDbgPrv_LogObjectStoreType);
}

// Runs its own loop instead of using dumpList: there is no dump for a single
// ObjectStoreProperties, and the lines are written directly here.
void rDbgPrv_LogObjectStorePropertiesList(RDBGPRV_DUMP_ARGS, const ObjectStoreProperties* pObjectStoreProperties,
                                          int32_t count) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStoreProperties, "pObjectStoreProperties is passed as NULL in function.", __LINE__)) return;
  // Comes after begin, so a NULL array is handled there even when the count is 0. A zero or
  // negative count ends the dump without element lines, and the log level is asked about once for
  // the whole array. Both context and level come from RDBGPRV_DUMP_ARGS.
  if (count <= 0 || !osCltTbl_CheckWillLog(context, level)) return;
  for (int32_t i = 0; i < count; ++i) {
    const ObjectStoreProperties& properties = pObjectStoreProperties[i];
    // A refused line skips the rest of its element.
    if (!dump.admitted()) continue;
    // The index is padded with zeros to two digits, so element 3 shows as Store[03] and element
    // 120 as Store[120].
    RDBGPRV_LINE(dump, " Store[%.2d] --------------------------------------------------------", i);
    RDBGPRV_LINE(dump, "ObjectStoreProperties.ObjectStoreClass=%s",
                 rDbgPrv_ObjectStoreClassToString(properties.ObjectStoreClass));
    RDBGPRV_LINE(dump, "ObjectStoreProperties.IsAligned4KBOverrideEnabled=%s",
                 trueFalse(properties.IsAligned4KBOverrideEnabled));
    RDBGPRV_LINE(dump, "ObjectStoreProperties.IsCloudWriteEnabled=%s", trueFalse(properties.IsCloudWriteEnabled));
    RDBGPRV_LINE(dump, "ObjectStoreProperties.IsCloudCloneEnabled=%s", trueFalse(properties.IsCloudCloneEnabled));
    // The cast makes the argument match %zd whatever integer type the field has; without it the
    // conversion would depend on that type being as wide as ssize_t.
    RDBGPRV_LINE(dump, "ObjectStoreProperties.MaximumObjectImmutabilityInSeconds=%zd",
                 static_cast<ssize_t>(properties.MaximumObjectImmutabilityInSeconds));
  }
}

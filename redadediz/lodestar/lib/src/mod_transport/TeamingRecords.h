// Teaming policy records: the member table of a teamed store, what changes of
// membership it allows, and the tuning of section bidding and routing. The
// layouts are the same at every protocol version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/TeamMembers.h"
#include "mod_transport/ClientRecordCodec.h"

// Each flag is one byte in memory and one on the wire, and passes through the codec's boolean step
// in both directions.
struct TeamCapabilitiesType {
  uint8_t AllowAddTeamMembers;     // boolean
  uint8_t AllowRemoveTeamMembers;  // boolean
  uint8_t AllowDegradedOperation;  // boolean
  uint8_t AllowRedundancy;         // boolean
};

// Values are carried as plain 64-bit integers with no range check in the fields function. The
// order on the wire comes from kBidFields in the source file, not from this declaration.
struct BidPropertiesType {
  uint64_t BidFrequency;
  uint64_t BidWinnerThreshold;
  uint64_t ReroutingThreshold;
  uint64_t StickyLength;
  uint64_t SpaceMeasure;
  uint64_t SpaceSpreadThreshold;
  uint64_t MatureDedupeRatioSpaceAdjustment;
};

struct RoutingPropertiesType {
  TeamMemberBitMask RestrictToTeamMemberBitMask;  // 0: no restriction
  uint64_t SegmentDuplication;
};

// The whole policy as one record. The member table dominates it, with 17217 of the 17310 framed
// bytes.
struct TeamingPolicyType {
  uint8_t IsTeamed;  // boolean
  TeamMembersType TeamMembers;
  TeamCapabilitiesType TeamCapabilities;
  BidPropertiesType BidProperties;
  RoutingPropertiesType RoutingProperties;
};

// The terms follow the fields: the Configured flag, the string's count, the string array, then the
// command and data ports. The asserted total of 265 means OSCLT_STRING_CAPACITY is 256.
inline constexpr uint32_t OSCLTTRN_TEAM_MEMBER_RECORD_SIZE = 1 + 4 + OSCLT_STRING_CAPACITY + 2 + 2;
// The count byte, then for each slot a 4-byte size and the member: 1 + 64 * (4 + 265) = 17217.
inline constexpr uint32_t OSCLTTRN_TEAM_MEMBERS_RECORD_SIZE =
    1 + OSCLT_MAXIMUM_TEAM_MEMBERS * (4 + OSCLTTRN_TEAM_MEMBER_RECORD_SIZE);
inline constexpr uint32_t OSCLTTRN_TEAM_CAPABILITIES_RECORD_SIZE = 4;
inline constexpr uint32_t OSCLTTRN_BID_PROPERTIES_RECORD_SIZE = 7 * 8;
inline constexpr uint32_t OSCLTTRN_ROUTING_PROPERTIES_RECORD_SIZE = 2 * 8;
// The leading 1 is IsTeamed, and each 4 is the size written before a nested record: 1 + (4 +
// 17217) + (4 + 4) + (4 + 56) + (4 + 16) = 17310.
inline constexpr uint32_t OSCLTTRN_TEAMING_POLICY_RECORD_SIZE =
    1 + 4 + OSCLTTRN_TEAM_MEMBERS_RECORD_SIZE + 4 + OSCLTTRN_TEAM_CAPABILITIES_RECORD_SIZE + 4 +
    OSCLTTRN_BID_PROPERTIES_RECORD_SIZE + 4 + OSCLTTRN_ROUTING_PROPERTIES_RECORD_SIZE;

// These pin the wire sizes at build time. A change to the string capacity or the member limit,
// which are defined elsewhere, stops the build here instead of silently changing the layout.
static_assert(OSCLTTRN_TEAM_MEMBER_RECORD_SIZE == 265);
static_assert(OSCLTTRN_TEAM_MEMBERS_RECORD_SIZE == 17217);
static_assert(OSCLTTRN_TEAMING_POLICY_RECORD_SIZE == 17310);

// One check per record type; the unframe functions pass the matching one along with each nested
// record.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_TEAM_MEMBER = OSCLTTRN_NESTED_RECORD_CHECK(TEAM_MEMBER, -9746);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_TEAM_MEMBERS = OSCLTTRN_NESTED_RECORD_CHECK(TEAM_MEMBERS, -9747);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_TEAM_CAPABILITIES =
    OSCLTTRN_NESTED_RECORD_CHECK(TEAM_CAPABILITIES, -9748);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_BID_PROPERTIES = OSCLTTRN_NESTED_RECORD_CHECK(BID_PROPERTIES, -9749);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_ROUTING_PROPERTIES =
    OSCLTTRN_NESTED_RECORD_CHECK(ROUTING_PROPERTIES, -9750);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_TEAMING_POLICY = OSCLTTRN_NESTED_RECORD_CHECK(TEAMING_POLICY, -9751);

// The macros build the full names from the first argument: TeamMemberRecord becomes
// osCltTrnPrv_FrameOSTeamMemberRecord and osCltTrnPrv_UnframeOSTeamMemberRecord, the names that
// enclosing records pass to sizedRecord.
OSCLTTRN_FRAME_FUNCTION(TeamMemberRecord, TeamMemberType);
OSCLTTRN_UNFRAME_FUNCTION(TeamMemberRecord, TeamMemberType);
OSCLTTRN_FRAME_FUNCTION(TeamMembersRecord, TeamMembersType);
OSCLTTRN_UNFRAME_FUNCTION(TeamMembersRecord, TeamMembersType);
OSCLTTRN_FRAME_FUNCTION(TeamCapabilitiesRecord, TeamCapabilitiesType);
OSCLTTRN_UNFRAME_FUNCTION(TeamCapabilitiesRecord, TeamCapabilitiesType);
OSCLTTRN_FRAME_FUNCTION(BidPropertiesRecord, BidPropertiesType);
OSCLTTRN_UNFRAME_FUNCTION(BidPropertiesRecord, BidPropertiesType);
OSCLTTRN_FRAME_FUNCTION(RoutingPropertiesRecord, RoutingPropertiesType);
OSCLTTRN_UNFRAME_FUNCTION(RoutingPropertiesRecord, RoutingPropertiesType);
OSCLTTRN_FRAME_FUNCTION(TeamingPolicyRecord, TeamingPolicyType);
OSCLTTRN_UNFRAME_FUNCTION(TeamingPolicyRecord, TeamingPolicyType);

// Teaming policy records.
#include "mod_transport/TeamingRecords.h"

#include "mod_transport/SymmetricCodecs.h"

namespace {

// The table's order is the wire order, for writing and reading alike, whatever order the struct
// declares. Seven 8-byte values make the 56 bytes of OSCLTTRN_BID_PROPERTIES_RECORD_SIZE, so a
// field added here also needs that constant raised.
constexpr uint64_t BidPropertiesType::*kBidFields[] = {
    &BidPropertiesType::BidFrequency,
    &BidPropertiesType::BidWinnerThreshold,
    &BidPropertiesType::ReroutingThreshold,
    &BidPropertiesType::StickyLength,
    &BidPropertiesType::SpaceMeasure,
    &BidPropertiesType::SpaceSpreadThreshold,
    &BidPropertiesType::MatureDedupeRatioSpaceAdjustment,
};

// Wire order of the four flags, one byte each, which gives OSCLTTRN_TEAM_CAPABILITIES_RECORD_SIZE
// its value of 4.
constexpr uint8_t TeamCapabilitiesType::*kCapabilityFields[] = {
    &TeamCapabilitiesType::AllowAddTeamMembers,
    &TeamCapabilitiesType::AllowRemoveTeamMembers,
    &TeamCapabilitiesType::AllowDegradedOperation,
    &TeamCapabilitiesType::AllowRedundancy,
};

// The address is validated before any of it goes out; the flag and the ports
// are sent as stored.
template <typename Codec, typename Record>
ErrorNum teamMemberFields(Codec& io, uint8_t /*version*/, Record& record) {
  // The reference is const when Record is const, so the same body serves the writer and the
  // reader.
  auto& address = record.ServerAddress;
  OSCLTTRN_TRY(io.boolean(record.Configured));
  // The array's full size is passed as the bound on StringSize. The record size reserves the
  // 4-byte count and all OSCLT_STRING_CAPACITY bytes, so the length of the string does not change
  // the size of the record.
  OSCLTTRN_TRY(io.countedString(address.StringSize, address.String, sizeof(address.String)));
  OSCLTTRN_TRY(io.u16(address.ServerCommandPort));
  return io.u16(address.ServerDataPort);
}

template <typename Codec, typename Record>
ErrorNum capabilityFields(Codec& io, uint8_t /*version*/, Record& record) {
  // The member pointers apply to a const record when writing and to a mutable one when reading, so
  // one loop covers both directions.
  for (const auto field : kCapabilityFields) OSCLTTRN_TRY(io.boolean(record.*field));
  return OSCLT_ERR_SUCCESS;
}

template <typename Codec, typename Record>
ErrorNum bidFields(Codec& io, uint8_t /*version*/, Record& record) {
  // The same pattern as the capability flags, with 8-byte values in table order.
  for (const auto field : kBidFields) OSCLTTRN_TRY(io.u64(record.*field));
  return OSCLT_ERR_SUCCESS;
}

template <typename Codec, typename Record>
ErrorNum routingFields(Codec& io, uint8_t /*version*/, Record& record) {
  // The mask travels as a plain 64-bit value, which is why the record counts it as 8 of its 16
  // bytes.
  OSCLTTRN_TRY(io.u64(record.RestrictToTeamMemberBitMask));
  return io.u64(record.SegmentDuplication);
}

}  // namespace

// Defines the two functions that the member table below passes to sizedRecord for its slots.
OSCLTTRN_SYMMETRIC_CODECS(TeamMemberRecord, TeamMemberType, teamMemberFields)

// All 64 slots travel whatever the count; the count is not compared with them.
OSCLTTRN_FRAME_FUNCTION(TeamMembersRecord, TeamMembersType) {
  OSCLTTRN_BEGIN_FRAME(out);
  // The count takes one byte ahead of the slots and does not decide how many of them follow.
  OSCLTTRN_TRY(out.u8(record->NumTeamMembers));
  for (const TeamMemberType& member : record->TeamMember) {
    // Each slot goes out as a 4-byte size and then the 265-byte member, 269 bytes in all. With the
    // count byte, 64 slots give 1 + 64 * 269 = 17217 bytes.
    OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSTeamMemberRecord, protocolVersion, OSCLTTRN_TEAM_MEMBER_RECORD_SIZE,
                                 member));
  }
  return out.finish(recordSize, cursor);
}

// Written by hand beside its framing twin because the reader's sizedRecord takes one more
// argument, the nested check, than the writer's. A change to the field order in one of the two has
// to be made in the other.
OSCLTTRN_UNFRAME_FUNCTION(TeamMembersRecord, TeamMembersType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u8(record->NumTeamMembers));
  // The loop variable is a mutable reference, so each slot is decoded straight into the caller's
  // table.
  for (TeamMemberType& member : record->TeamMember) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSTeamMemberRecord, protocolVersion,
                                OSCLTTRN_TEAM_MEMBER_RECORD_SIZE, OSCLTTRN_NESTED_TEAM_MEMBER, member));
  }
  return in.finish(recordSize, cursor);
}

OSCLTTRN_SYMMETRIC_CODECS(TeamCapabilitiesRecord, TeamCapabilitiesType, capabilityFields)

OSCLTTRN_SYMMETRIC_CODECS(BidPropertiesRecord, BidPropertiesType, bidFields)

OSCLTTRN_SYMMETRIC_CODECS(RoutingPropertiesRecord, RoutingPropertiesType, routingFields)

OSCLTTRN_FRAME_FUNCTION(TeamingPolicyRecord, TeamingPolicyType) {
  // The flag comes first, then members, capabilities, bid properties and routing properties, each
  // behind its own size. The unframe function below has to read them in this same order.
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.boolean(record->IsTeamed));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSTeamMembersRecord, protocolVersion, OSCLTTRN_TEAM_MEMBERS_RECORD_SIZE,
                               record->TeamMembers));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSTeamCapabilitiesRecord, protocolVersion,
                               OSCLTTRN_TEAM_CAPABILITIES_RECORD_SIZE, record->TeamCapabilities));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSBidPropertiesRecord, protocolVersion,
                               OSCLTTRN_BID_PROPERTIES_RECORD_SIZE, record->BidProperties));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSRoutingPropertiesRecord, protocolVersion,
                               OSCLTTRN_ROUTING_PROPERTIES_RECORD_SIZE, record->RoutingProperties));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(TeamingPolicyRecord, TeamingPolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.boolean(record->IsTeamed));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSTeamMembersRecord, protocolVersion,
                              OSCLTTRN_TEAM_MEMBERS_RECORD_SIZE, OSCLTTRN_NESTED_TEAM_MEMBERS, record->TeamMembers));
  // Each nested record is read with its own size constant and its own check, so the two must be
  // changed together when a record is swapped or added.
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSTeamCapabilitiesRecord, protocolVersion,
                              OSCLTTRN_TEAM_CAPABILITIES_RECORD_SIZE, OSCLTTRN_NESTED_TEAM_CAPABILITIES,
                              record->TeamCapabilities));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSBidPropertiesRecord, protocolVersion,
                              OSCLTTRN_BID_PROPERTIES_RECORD_SIZE, OSCLTTRN_NESTED_BID_PROPERTIES,
                              record->BidProperties));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSRoutingPropertiesRecord, protocolVersion,
                              OSCLTTRN_ROUTING_PROPERTIES_RECORD_SIZE, OSCLTTRN_NESTED_ROUTING_PROPERTIES,
                              record->RoutingProperties));
  return in.finish(recordSize, cursor);
}

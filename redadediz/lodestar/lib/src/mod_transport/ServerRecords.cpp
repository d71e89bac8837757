// Server capabilities and server properties.
#include "mod_transport/ServerRecords.h"

#include <array>
#include <cstddef>

namespace {

// ---------------------------------------------------------------------------
// Server capabilities: one table row per wire field in wire order, plus the
// flags a server older than the field gets without one.
enum class CapabilityKind : uint8_t { Boolean, U32, U64, ImpliedTrue };

// One step of the unframer: what to read, where to store it and for which versions. Both version
// bounds are inclusive, so a field whose source changes needs two rows with ranges that do not
// overlap.
struct CapabilityField {
  CapabilityKind kind;
  uint16_t offset;        // into ServerCapabilitiesType
  uint8_t fromVersion;    // on the wire (or implied) from this version
  uint8_t untilVersion;   // up to this version
};

// The largest uint8_t value, so a row with this upper bound never expires.
constexpr uint8_t kAnyVersion = 255;

// Bytes a row takes from the wire. An implied flag counts as 0, so it can stand among the wire
// fields without shifting those after it.
constexpr uint32_t wireWidth(CapabilityKind kind) {
  switch (kind) {
    case CapabilityKind::Boolean: return 1;
    case CapabilityKind::U32: return 4;
    case CapabilityKind::U64: return 8;
    case CapabilityKind::ImpliedTrue: return 0;
  }
  return 0;
}

using Caps = ServerCapabilitiesType;
using Modes = SupportDataSessionModesType;

// Only an upper bound: makeCapabilityTable fills 137 rows, counting 11 for each group of modes.
// Loops must stop at count, because the rows after it are zeroed and would pass for Boolean fields
// at offset 0 in version 0.
constexpr size_t kMaximumCapabilityFields = 160;

// A fixed-size list that can be built at compile time. The order of the add calls is the order in
// which bytes are read, so rows must not be sorted by version or by struct position.
struct CapabilityTable {
  std::array<CapabilityField, kMaximumCapabilityFields> rows{};
  size_t count = 0;

  constexpr void add(CapabilityKind kind, size_t offset, uint8_t from, uint8_t until = kAnyVersion) {
    // The offset is narrowed to 16 bits, which requires every field to start below byte 65536 of
    // the struct.
    rows[count++] = {kind, static_cast<uint16_t>(offset), from, until};
  }
  constexpr void flag(size_t offset, uint8_t from) { add(CapabilityKind::Boolean, offset, from); }
  constexpr void u32(size_t offset, uint8_t from) { add(CapabilityKind::U32, offset, from); }
  constexpr void u64(size_t offset, uint8_t from) { add(CapabilityKind::U64, offset, from); }
  // Eleven data-session-mode flags, each from its own version.
  constexpr void modes(size_t group, const std::array<uint8_t, 11>& from) {
    // This order is the wire order inside a group, and the version arrays passed in are matched to
    // it by index. Reordering one without the other would give flags the wrong starting version.
    constexpr size_t kModeOffsets[] = {
        offsetof(Modes, SupportLowBWWrite),       offsetof(Modes, SupportHighBWWrite),
        offsetof(Modes, SupportLowBWRead),        offsetof(Modes, SupportHighBWRead),
        offsetof(Modes, SupportRawWrite),         offsetof(Modes, SupportRawRead),
        offsetof(Modes, SupportCloneExtent),      offsetof(Modes, SupportLowBWReadParentExtent),
        offsetof(Modes, SupportHighBWReadParentExtent), offsetof(Modes, SupportLowBWReadOverlappedExtent),
        offsetof(Modes, SupportHighBWReadOverlappedExtent)};
    // The group's offset in the capabilities plus the flag's offset in the group gives the flag's
    // offset from the start of the record.
    for (size_t i = 0; i < 11; ++i) flag(group + kModeOffsets[i], from[i]);
  }

  // Adds up the widths of the rows present at a version. At version 4 that is six flags and eight
  // 64-bit limits, 6 + 64 = 70 bytes; the three implied flags add nothing. The version is taken as
  // given, so callers raise anything below 4 first.
  constexpr uint32_t wireSize(uint8_t version) const {
    uint32_t size = 0;
    for (size_t i = 0; i < count; ++i) {
      if (version >= rows[i].fromVersion && version <= rows[i].untilVersion) size += wireWidth(rows[i].kind);
    }
    return size;
  }
};

#define CAP(field) offsetof(Caps, field)

constexpr CapabilityTable makeCapabilityTable() {
  // Each group has six flags at version 5, seven at version 6 when SupportLowBWRead joins, nine at
  // version 7 and eleven at version 12.
  constexpr std::array<uint8_t, 11> kPlainModes = {5, 5, 6, 5, 5, 5, 5, 7, 7, 12, 12};
  // The teamed groups start at version 6 with seven flags, then grow to nine at version 7 and
  // eleven at version 12.
  constexpr std::array<uint8_t, 11> kTeamedModes = {6, 6, 6, 6, 6, 6, 6, 7, 7, 12, 12};
  CapabilityTable t;
  t.flag(CAP(SupportUserDataSizeQuotas), 4);
  t.flag(CAP(SupportDedupedDataSizeOnDiskQuotas), 4);
  t.flag(CAP(SupportPerStoreEncryptedStorage), 4);
  t.flag(CAP(SupportClientPermissions), 4);
  t.flag(CAP(SupportDedupeStoreSelection), 4);
  t.flag(CAP(SupportObjectCopy), 4);
  // Servers up to version 4 do variable-block low- and high-bandwidth writes and high-bandwidth reads.
  t.add(CapabilityKind::ImpliedTrue, CAP(SupportDataSessionModesForStorageModeVariableBlock.SupportLowBWWrite), 0, 4);
  t.add(CapabilityKind::ImpliedTrue, CAP(SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWWrite), 0, 4);
  t.add(CapabilityKind::ImpliedTrue, CAP(SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWRead), 0, 4);
  // A later field can sit between older ones: from version 9 this byte comes directly after the
  // first six flags and pushes the following fields back by one.
  t.flag(CAP(SupportObjectCopyDestinationCredentials), 9);
  // From version 5 the wire flags take over from the three implied ones above. At version 5
  // SupportLowBWRead is still absent, so the record keeps its earlier value for it.
  t.modes(CAP(SupportDataSessionModesForStorageModeVariableBlock), kPlainModes);
  t.modes(CAP(SupportDataSessionModesForStorageModeFixedBlock), kPlainModes);
  t.modes(CAP(SupportDataSessionModesForStorageModeNoDedupe), kPlainModes);
  t.flag(CAP(SupportJobReference), 5);
  t.flag(CAP(SupportClientCredentialsProductVersion), 11);
  t.flag(CAP(SupportClientCredentialsPassword), 5);
  t.flag(CAP(SupportSecureSessionMode), 11);
  t.flag(CAP(SupportListIncreasingOrder), 5);
  t.flag(CAP(SupportKeyTaglistExtendedCharSet), 5);
  t.flag(CAP(SupportNegativeTaglistFilter), 5);
  t.flag(CAP(SupportModifyServerProperties), 5);
  t.flag(CAP(SupportClientPermissionsManagement), 5);
  t.flag(CAP(SupportListCounts), 5);
  t.flag(CAP(SupportSecureErase), 7);
  t.flag(CAP(SupportScratchPad), 7);
  t.flag(CAP(SupportScratchPadRedundancy), 7);  // the wire swaps these two
  t.flag(CAP(SupportScratchPadOpenParent), 8);
  t.flag(CAP(SupportWIPCopy), 9);
  t.flag(CAP(SupportVerifyExtent), 10);
  // Servers before version 11 always allow store management.
  t.add(CapabilityKind::ImpliedTrue, CAP(SupportObjectStoreServerManagement), 0, 10);
  // Starts exactly where the implied row ends, so one of the two rows applies at every version and
  // the field is always set.
  t.flag(CAP(SupportObjectStoreServerManagement), 11);
  t.flag(CAP(SupportFastRandomReadParentExtents), 11);
  t.flag(CAP(SupportFastCloneExtent), 11);
  t.flag(CAP(SupportTeaming), 6);
  t.flag(CAP(SupportTeamingObjectCopy), 6);
  t.modes(CAP(SupportTeamingDataSessionModesForStorageModeVariableBlock), kTeamedModes);
  t.modes(CAP(SupportTeamingDataSessionModesForStorageModeFixedBlock), kTeamedModes);
  t.modes(CAP(SupportTeamingDataSessionModesForStorageModeNoDedupe), kTeamedModes);
  t.flag(CAP(SupportTeamingAddTeamMembers), 6);
  t.flag(CAP(SupportTeamingRemoveTeamMembers), 6);
  t.flag(CAP(SupportTeamingDegradedOperation), 6);
  t.flag(CAP(SupportTeamingRedundancy), 6);
  t.u64(CAP(CapabilitiesExtendedBitMask), 12);
  // These two flags precede the buffer sizes on the wire but follow the protocol versions in the
  // struct. The stored offsets make that difference harmless.
  t.flag(CAP(SupportIsvPerObjectImmutability), 12);
  t.flag(CAP(SupportComplianceMode), 12);
  t.u32(CAP(MinimumHighBandwidthDataBufferSize), 5);
  t.u32(CAP(MaximumHighBandwidthDataBufferSize), 5);
  t.u32(CAP(MinimumLowBandwidthDataBufferSize), 5);
  t.u32(CAP(MaximumLowBandwidthDataBufferSize), 5);
  t.u32(CAP(MinimumRawReadWriteNominalSectionSize), 5);
  t.u32(CAP(MaximumRawReadWriteNominalSectionSize), 5);
  t.u32(CAP(MinimumRawReadWriteOverlappingSections), 5);
  t.u32(CAP(MaximumRawReadWriteOverlappingSections), 5);
  // Version 12 adds 50 bytes in all: twelve mode flags, the 8-byte mask, two more flags, this
  // 4-byte count, the 8-byte verify size and four 4-byte buffer sizes, taking the record from 262
  // to 312.
  t.u32(CAP(MaximumOverlappedReadRequestsInFlight), 12);
  t.u64(CAP(MinimumProtocolVersion), 5);
  t.u64(CAP(MaximumProtocolVersion), 5);
  t.u64(CAP(MaximumObjectStoresPerListIteration), 4);
  t.u64(CAP(MaximumObjectsPerListIteration), 4);
  t.u64(CAP(MaximumObjectsPerObjectStore), 4);
  t.u64(CAP(MaximumJobsPerListIteration), 4);
  t.u64(CAP(MaximumMetadataSizePerObject), 4);
  t.u64(CAP(MaximumMetadataSizePerListIteration), 4);
  t.u64(CAP(MaximumDatabaseSizePerObjectStore), 4);
  t.u64(CAP(MaximumJobRetentionPeriod), 4);
  t.u64(CAP(MaximumClientsPermissionsPerListIteration), 5);
  t.u64(CAP(MaximumFixedChunkSize), 5);
  t.u64(CAP(MaximumOpenParentsPerCloneSession), 5);
  t.u64(CAP(MaximumParentObjectExtentsPerCloneRequest), 5);
  t.u64(CAP(MaximumRegionsPerGetExtentRegionsIteration), 6);
  t.u64(CAP(MaximumVerifyExtentSize), 12);
  // Both minimums come before both maximums here, unlike the data buffer sizes above, which come
  // in minimum and maximum pairs.
  t.u32(CAP(MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize), 12);
  t.u32(CAP(MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize), 12);
  t.u32(CAP(MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize), 12);
  t.u32(CAP(MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize), 12);
  t.u64(CAP(MaximumCommandSessions), 5);
  t.u64(CAP(MaximumOriginCopySessions), 5);
  t.u64(CAP(MaximumDataSessions), 5);
  return t;
}
#undef CAP

// Built during compilation, so a row past the array's capacity stops the build instead of writing
// out of bounds at run time.
constexpr CapabilityTable kCapabilities = makeCapabilityTable();

// The table reproduces the size of every version's layout.
constexpr bool tableMatchesSizes() {
  // Running from 0 to 20 also covers the ends of the size table: versions below 4 must give 70
  // bytes and versions above 12 must give 312.
  for (unsigned version = 0; version <= 20; ++version) {
    const auto v = static_cast<uint8_t>(version);
    const uint8_t layout = v < 4 ? 4 : v;
    if (kCapabilities.wireSize(layout) != OSCLTTRN_SERVER_CAPABILITIES_RECORD_SIZE(v)) return false;
  }
  return true;
}
// A row added or given another version without a matching change to the size table fails here.
// Swapping two fields of equal width and version range leaves the sums alone, so the order has to
// be checked by hand.
static_assert(tableMatchesSizes());

// Versions below 4 use the layout of version 4.
constexpr uint8_t capabilitiesLayout(uint8_t version) { return version < 4 ? 4 : version; }

}  // namespace

// Version 3, for example, is raised to 4 and gives 70; without that step no wire row would match
// and the sum would be 0.
uint32_t osCltTrnPrv_ServerCapabilitiesWireSize(uint8_t protocolVersion) {
  return kCapabilities.wireSize(capabilitiesLayout(protocolVersion));
}

// Fields absent at the version keep what the record held; the implied flags
// are set where their wire field would be.
OSCLTTRN_UNFRAME_FUNCTION(ServerCapabilitiesRecord, ServerCapabilitiesType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  const uint8_t layout = capabilitiesLayout(protocolVersion);
  // Table offsets count bytes, so the record is addressed as bytes.
  auto* base = reinterpret_cast<unsigned char*>(record);
  for (size_t i = 0; i < kCapabilities.count; ++i) {
    const CapabilityField& field = kCapabilities.rows[i];
    // A skipped row consumes no input, which keeps the reader aligned with the next field that is
    // present.
    if (layout < field.fromVersion || layout > field.untilVersion) continue;
    unsigned char* target = base + field.offset;
    // The kind alone decides how many bytes are written at the target, so it must match the
    // member's type. A U64 row on a 32-bit member would overwrite its neighbour.
    switch (field.kind) {
      case CapabilityKind::Boolean: OSCLTTRN_TRY(in.boolean(*reinterpret_cast<bool*>(target))); break;
      case CapabilityKind::U32: OSCLTTRN_TRY(in.u32(*reinterpret_cast<uint32_t*>(target))); break;
      case CapabilityKind::U64: OSCLTTRN_TRY(in.u64(*reinterpret_cast<uint64_t*>(target))); break;
      // Only the record is touched; nothing is read from the input.
      case CapabilityKind::ImpliedTrue: *reinterpret_cast<bool*>(target) = true; break;
    }
  }
  return in.finish(recordSize, cursor);
}

// ---------------------------------------------------------------------------
// Server properties. The layout follows the version argument alone; the
// record's own NegotiatedProtocolVersion is data.
OSCLTTRN_UNFRAME_FUNCTION(ServerPropertiesRecord, ServerPropertiesType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  const uint8_t v = protocolVersion;
  OSCLTTRN_TRY(in.countedString(record->SoftwareVersion));
  OSCLTTRN_TRY(in.countedString(record->SerialNumber));
  // Fields tied to a version are skipped without being cleared, so on an older version they keep
  // what the caller's record held. No test here looks below version 5, so versions under 4 are
  // read like version 4.
  if (v > 5) OSCLTTRN_TRY(in.countedString(record->ManagementAddress));
  OSCLTTRN_TRY(in.u64(record->NegotiatedProtocolVersion));
  OSCLTTRN_TRY(in.u64(record->FreeCommandSessions));
  if (v > 4) OSCLTTRN_TRY(in.u64(record->FreeOriginCopySessions));
  if (v > 4) OSCLTTRN_TRY(in.u64(record->OriginCopySessionsLimit));
  OSCLTTRN_TRY(in.u64(record->FreeDataSessions));
  if (v > 4) OSCLTTRN_TRY(in.u64(record->DataSessionsLimit));
  OSCLTTRN_TRY(in.boolean(record->ObjectLockResourcesUnavailable));
  OSCLTTRN_TRY(in.u64(record->NumObjectStores));
  OSCLTTRN_TRY(in.u64(record->FreeObjectStores));
  OSCLTTRN_TRY(in.u64(record->FreeDedupeStores));
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSDateRecord, v, OSCLTTRN_DATE_RECORD_SIZE, OSCLTTRN_NESTED_DATE,
                              record->SystemTimeUTC));
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSDateRecord, v, OSCLTTRN_DATE_RECORD_SIZE, OSCLTTRN_NESTED_DATE,
                              record->SystemTimeLocal));
  OSCLTTRN_TRY(in.u64(record->DiskCapacity));
  OSCLTTRN_TRY(in.u64(record->DiskSpaceFree));
  OSCLTTRN_TRY(in.boolean(record->OpaqueBytes[0]));
  // These two bytes directly follow the first one on the wire, ahead of the client permission
  // flags that version 5 already has.
  if (v > 5) {
    OSCLTTRN_TRY(in.boolean(record->OpaqueBytes[1]));
    OSCLTTRN_TRY(in.boolean(record->OpaqueBytes[2]));
  }
  if (v > 4) {
    OSCLTTRN_TRY(in.boolean(record->CanClientCreateObjectStores));
    OSCLTTRN_TRY(in.boolean(record->CanClientSetServerProperties));
    OSCLTTRN_TRY(in.boolean(record->CanClientManageClientPermissions));
  }
  // The size passed must be the one for this same version, since the nested record grows from 70
  // to 312 bytes. The version goes in unclamped because the nested unframer clamps it itself.
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSServerCapabilitiesRecord, v,
                              OSCLTTRN_SERVER_CAPABILITIES_RECORD_SIZE(v), OSCLTTRN_NESTED_SERVER_CAPABILITIES,
                              record->ServerCapabilities));
  // Takes 141 bytes up to version 4 and 71 afterwards; a wrong choice would misplace the throttle
  // policy and everything after it.
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSBlackoutPolicyRecord, v, OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(v),
                              OSCLTTRN_NESTED_BLACKOUT_POLICY, record->CopyJobBlackoutPolicy));
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSThrottlePolicyRecord, v, OSCLTTRN_THROTTLE_POLICY_RECORD_SIZE,
                              OSCLTTRN_NESTED_THROTTLE_POLICY, record->CopyJobThrottlePolicy));
  OSCLTTRN_TRY(in.boolean(record->IsCurrentlyInCopyJobBlackout));
  OSCLTTRN_TRY(in.u64(record->CurrentCopyJobThrottleBytesPerSecond));
  if (v > 4) {
    OSCLTTRN_TRY(in.boolean(record->IsClientPermissionsCheckingEnabled));
    OSCLTTRN_TRY(in.boolean(record->IsServerStorageEncrypted));
  }
  return in.finish(recordSize, cursor);
}

// What a server reports about itself: its capabilities and its properties.
// Both travel only from server to client and grow with the protocol version.
#pragma once

#include <cstdint>

#include "mod_lib/ClientProperties.h"
#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/PolicyRecords.h"

// In-memory forms of a server's capabilities and properties, with the wire size of each record by
// protocol version. The properties record contains the capabilities and both copy-job policies, so
// its size changes whenever one of theirs does. The capabilities unframer finds members by offset
// through a table, so their order in the struct need not follow the wire, but a new wire field
// needs a member, a table row and new sizes in both size functions. Members that a version does
// not carry are left untouched by the unframers, so a caller should initialise the records before
// filling them.
struct ServerCapabilitiesType {
  bool SupportUserDataSizeQuotas;
  bool SupportDedupedDataSizeOnDiskQuotas;
  bool SupportPerStoreEncryptedStorage;
  bool SupportClientPermissions;
  bool SupportDedupeStoreSelection;
  bool SupportObjectCopy;
  bool SupportObjectCopyDestinationCredentials;
  // Each of these groups holds eleven flags that arrive from different versions. Up to version 4
  // none is on the wire, and the unframer sets three flags of this variable-block group to true.
  SupportDataSessionModesType SupportDataSessionModesForStorageModeVariableBlock;
  SupportDataSessionModesType SupportDataSessionModesForStorageModeFixedBlock;
  SupportDataSessionModesType SupportDataSessionModesForStorageModeNoDedupe;
  bool SupportJobReference;
  bool SupportClientCredentialsProductVersion;
  bool SupportClientCredentialsPassword;
  bool SupportSecureSessionMode;
  bool SupportListIncreasingOrder;
  bool SupportKeyTaglistExtendedCharSet;
  bool SupportNegativeTaglistFilter;
  bool SupportModifyServerProperties;
  bool SupportClientPermissionsManagement;
  bool SupportListCounts;
  bool SupportSecureErase;
  bool SupportScratchPad;
  bool SupportScratchPadOpenParent;
  bool SupportScratchPadRedundancy;
  bool SupportWIPCopy;
  bool SupportVerifyExtent;
  // Read from the wire from version 11; for earlier versions the unframer sets it to true.
  bool SupportObjectStoreServerManagement;
  bool SupportFastRandomReadParentExtents;
  bool SupportFastCloneExtent;
  bool SupportTeaming;
  bool SupportTeamingObjectCopy;
  // The teaming groups have no implied flags, so before version 6 the unframer leaves them as they
  // were.
  SupportDataSessionModesType SupportTeamingDataSessionModesForStorageModeVariableBlock;
  SupportDataSessionModesType SupportTeamingDataSessionModesForStorageModeFixedBlock;
  SupportDataSessionModesType SupportTeamingDataSessionModesForStorageModeNoDedupe;
  bool SupportTeamingAddTeamMembers;
  bool SupportTeamingRemoveTeamMembers;
  bool SupportTeamingDegradedOperation;
  bool SupportTeamingRedundancy;
  uint64_t CapabilitiesExtendedBitMask;  // bit 0 VSA, bit 1 partner VABFB, bit 2 BLAKE3 extent verification
  uint32_t MinimumHighBandwidthDataBufferSize;
  uint32_t MaximumHighBandwidthDataBufferSize;
  uint32_t MinimumLowBandwidthDataBufferSize;
  uint32_t MaximumLowBandwidthDataBufferSize;
  uint32_t MinimumRawReadWriteNominalSectionSize;
  uint32_t MaximumRawReadWriteNominalSectionSize;
  uint32_t MinimumRawReadWriteOverlappingSections;
  uint32_t MaximumRawReadWriteOverlappingSections;
  // On the wire from version 12 only, unlike the eight sizes and counts above it, which start at
  // version 5.
  uint32_t MaximumOverlappedReadRequestsInFlight;
  uint64_t MinimumProtocolVersion;
  uint64_t MaximumProtocolVersion;
  bool SupportIsvPerObjectImmutability;
  bool SupportComplianceMode;
  // This limit and the seven after it are the only numeric capabilities that version 4 already
  // carries.
  uint64_t MaximumObjectStoresPerListIteration;
  uint64_t MaximumObjectsPerListIteration;
  uint64_t MaximumObjectsPerObjectStore;
  uint64_t MaximumJobsPerListIteration;
  uint64_t MaximumMetadataSizePerObject;
  uint64_t MaximumMetadataSizePerListIteration;
  uint64_t MaximumDatabaseSizePerObjectStore;
  uint64_t MaximumJobRetentionPeriod;
  uint64_t MaximumClientsPermissionsPerListIteration;
  uint64_t MaximumFixedChunkSize;
  uint64_t MaximumOpenParentsPerCloneSession;
  uint64_t MaximumParentObjectExtentsPerCloneRequest;
  uint64_t MaximumRegionsPerGetExtentRegionsIteration;
  uint64_t MaximumVerifyExtentSize;
  uint32_t MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize;
  uint32_t MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize;
  uint32_t MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize;
  uint32_t MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize;
  uint64_t MaximumCommandSessions;
  uint64_t MaximumOriginCopySessions;
  uint64_t MaximumDataSessions;
};

struct ServerPropertiesType {
  StringType SoftwareVersion;
  StringType SerialNumber;
  // On the wire from version 6.
  StringType ManagementAddress;
  uint64_t NegotiatedProtocolVersion;
  uint64_t FreeCommandSessions;
  // This count and the two session limits below are on the wire from version 5, while the other
  // free-session counts are there in every version.
  uint64_t FreeOriginCopySessions;
  uint64_t OriginCopySessionsLimit;
  uint64_t FreeDataSessions;
  uint64_t DataSessionsLimit;
  bool ObjectLockResourcesUnavailable;
  uint64_t NumObjectStores;
  uint64_t FreeObjectStores;
  uint64_t FreeDedupeStores;
  DateType SystemTimeUTC;
  DateType SystemTimeLocal;
  uint64_t DiskCapacity;
  uint64_t DiskSpaceFree;
  uint8_t OpaqueBytes[3];  // the first from version 4, the other two from 6; checked like booleans
  // The three client rights arrive from version 5.
  bool CanClientCreateObjectStores;
  bool CanClientSetServerProperties;
  bool CanClientManageClientPermissions;
  ServerCapabilitiesType ServerCapabilities;
  BlackoutPolicyType CopyJobBlackoutPolicy;
  ThrottlePolicyType CopyJobThrottlePolicy;
  bool IsCurrentlyInCopyJobBlackout;
  uint64_t CurrentCopyJobThrottleBytesPerSecond;
  // This flag and the next close the record from version 5; before that it ends with the current
  // throttle rate.
  bool IsClientPermissionsCheckingEnabled;
  bool IsServerStorageEncrypted;
};

// Wire sizes by negotiated version; versions below 4 use the layout of 4 and
// versions above 12 that of 12.
constexpr uint32_t OSCLTTRN_SERVER_CAPABILITIES_RECORD_SIZE(uint8_t protocolVersion) {
  // Each step is the width of the fields that version adds: 7 to 8 is one flag, 253 to 254, and 10
  // to 11 is five flags, 257 to 262.
  constexpr uint32_t kBySize[] = {70, 200, 238, 253, 254, 256, 257, 262, 312};  // versions 4 to 12
  // Version 9 gives index 5 and so 256 bytes. Both ends are clamped first, because the subtraction
  // would otherwise leave the nine entries.
  return kBySize[protocolVersion <= 4 ? 0 : protocolVersion >= 12 ? 8 : protocolVersion - 4];
}
constexpr uint32_t OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(uint8_t protocolVersion) {
  // From 4 to 5 the record grows by 89: capabilities add 130, three 64-bit counts 24 and five
  // flags 5, while the blackout policy loses 70. From version 7 on, each step equals that of the
  // capabilities table, so the two must be changed together.
  constexpr uint32_t kBySize[] = {1030, 1119, 1419, 1434, 1435, 1437, 1438, 1443, 1493};  // versions 4 to 12
  return kBySize[protocolVersion <= 4 ? 0 : protocolVersion >= 12 ? 8 : protocolVersion - 4];
}

OSCLTTRN_UNFRAME_FUNCTION(ServerCapabilitiesRecord, ServerCapabilitiesType);
OSCLTTRN_UNFRAME_FUNCTION(ServerPropertiesRecord, ServerPropertiesType);

// The sum of the capability fields on the wire at a version, from the same
// field table the unframer walks (a cross-check of the size table above).
uint32_t osCltTrnPrv_ServerCapabilitiesWireSize(uint8_t protocolVersion);

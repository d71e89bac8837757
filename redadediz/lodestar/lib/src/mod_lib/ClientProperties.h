// What the client reports about itself and the Fibre Channel servers it
// reaches. The calls over the capability records are in
// ClientPropertiesCalls.h, with the records they read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"

// One flag per data-session mode.
struct SupportDataSessionModesType {
  bool SupportLowBWWrite;
  bool SupportHighBWWrite;
  bool SupportLowBWRead;
  bool SupportHighBWRead;
  bool SupportRawWrite;
  bool SupportRawRead;
  bool SupportCloneExtent;
  bool SupportLowBWReadParentExtent;
  bool SupportHighBWReadParentExtent;
  bool SupportLowBWReadOverlappedExtent;
  bool SupportHighBWReadOverlappedExtent;
};
static_assert(sizeof(SupportDataSessionModesType) == 11);

// What this client supports; the names follow the server's capabilities record.
struct ClientCapabilitiesType {
  bool SupportUserDataSizeQuotas;
  bool SupportDedupedDataSizeOnDiskQuotas;
  bool SupportPerStoreEncryptedStorage;
  bool SupportClientPermissions;
  bool SupportDedupeStoreSelection;
  bool SupportObjectCopy;
  bool SupportObjectCopyDestinationCredentials;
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
  bool SupportTeaming;
  bool SupportTeamingObjectCopy;
  SupportDataSessionModesType SupportTeamingDataSessionModesForStorageModeVariableBlock;
  SupportDataSessionModesType SupportTeamingDataSessionModesForStorageModeFixedBlock;
  SupportDataSessionModesType SupportTeamingDataSessionModesForStorageModeNoDedupe;
  bool SupportTeamingAddTeamMembers;
  bool SupportTeamingRemoveTeamMembers;
  bool SupportTeamingDegradedOperation;
  bool SupportTeamingRedundancy;
  bool SupportWIPCopy;
  bool SupportVerifyExtent;
  bool SupportVerifyBlake3;
  bool SupportObjectStoreServerManagement;
  bool SupportFastRandomReadParentExtents;
  bool SupportFastCloneExtent;
  uint32_t MinimumHighBandwidthDataBufferSize;
  uint32_t MaximumHighBandwidthDataBufferSize;
  uint32_t MinimumLowBandwidthDataBufferSize;
  uint32_t MaximumLowBandwidthDataBufferSize;
  uint32_t MinimumRawReadWriteNominalSectionSize;
  uint32_t MaximumRawReadWriteNominalSectionSize;
  uint32_t MinimumRawReadWriteOverlappingSections;
  uint32_t MaximumRawReadWriteOverlappingSections;
  uint32_t MaximumOverlappedReadRequestsInFlight;
  uint32_t MinimumProtocolVersion;
  uint32_t MaximumProtocolVersion;
  uint32_t FurtherLimits[3];  // no reader inside the client; reported as 1, 8, 16
};

struct ClientPropertiesType {
  StringType ClientVersionString;
  ClientCapabilitiesType ClientCapabilities;
};

inline constexpr char OSCLT_CLIENT_VERSION_STRING[] = "5.2.0-202604071438-46a85c78-RHEL-x86_64";

// One device that reaches a Fibre Channel server port, with the round trip
// discovery measured for it.
struct LoFCServerDeviceType {
  uint32_t StringSize;
  char String[64];  // up to 62 characters, zero-filled behind them
  uint16_t RoundTripMicroseconds;
};

struct LoFCServerPortType {
  uint8_t PeripheralType;
  uint8_t WorldWideNames[16];  // WWNN then WWPN, as discovery gives them
  uint32_t DeviceCount;
  LoFCServerDeviceType* pDevices;  // DeviceCount entries, owned with the server array
};

inline constexpr uint32_t OSCLT_LOFC_MAX_SERVER_PORTS = 16;

struct LoFCServerType {
  uint8_t SupportsProtocol[4];  // bits 0 to 3 of the target's supported protocols
  StringType Identifier;
  StringType Alias;
  uint8_t PortCount;
  LoFCServerPortType Ports[OSCLT_LOFC_MAX_SERVER_PORTS];
};

// The Fibre Channel servers this machine reaches. No device, or none serving
// a server, gives an empty list (null array, count 0) and 0. The caller
// releases a list with osClt_FreeLoFCServerArray.
struct SessionLogDescriptorType;
ErrorNum osClt_ListConnectedLoFCServers(const SessionLogDescriptorType* logDescriptor, LoFCServerType** servers,
                                        uint32_t* count);
void osClt_FreeLoFCServerArray(LoFCServerType* servers, uint32_t count);

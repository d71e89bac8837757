// What the client reports about itself, the blackout-now switch and the
// allocator of large buffers.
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

// Zeroes the record and fills in this client's version and capabilities; -1100 for null.
ErrorNum osClt_GetClientProperties(ClientPropertiesType* properties);

// What this client can do with one server, optionally narrowed to one store and
// one write policy (either may be null). -1100 for a null client, server or
// result; FurtherLimits of the result are left as they are.
struct ServerCapabilitiesType;
struct ObjectStoreCapabilitiesType;
struct WritePolicyType;
ErrorNum osClt_CombineCapabilities(const ClientCapabilitiesType* client, const ServerCapabilitiesType* server,
                                   const ObjectStoreCapabilitiesType* store, const WritePolicyType* writePolicy,
                                   ClientCapabilitiesType* result);

inline constexpr char OSCLT_CLIENT_VERSION_STRING[] = "5.2.0-202604071438-46a85c78-RHEL-x86_64";

// Blocks up to this size come from malloc, larger ones from the installed allocator.
inline constexpr size_t OSCLT_LARGE_BUFFER_THRESHOLD = 0x100000;

using osCltLargeAllocateFunction = void* (*)(size_t size);
using osCltLargeReleaseFunction = void (*)(void* pointer, size_t size);

// Set before any session exists; both must be given.
ErrorNum osClt_SetLargeBufferAllocator(osCltLargeAllocateFunction allocate, osCltLargeReleaseFunction release);
void* osCltMem_LargeMalloc(size_t size);
// Release with the size the block was allocated with.
void osCltMem_LargeFree(void* pointer, size_t size);

// Sets (set true) or clears the flag byte: -1200 when already set, -1201 when already clear.
ErrorNum osClt_SetBlackoutNow(uint8_t* flag, bool set);

// Bits 0, 1 and 2 of a server's CapabilitiesExtendedBitMask.
bool osClt_IsServerVSA(uint64_t capabilitiesExtendedBitMask);
bool osClt_IsPartnerVABFB(uint64_t capabilitiesExtendedBitMask);
bool osClt_IsVerifyBlake3Supported(uint64_t capabilitiesExtendedBitMask);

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

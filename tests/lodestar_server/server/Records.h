// The test server's own writers and readers of the Lodestar records it sends
// and receives, written from the layout tables with explicit offsets.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "Wire.h"

namespace lodestar_test {

using Uuid = std::array<uint8_t, 16>;

// ---- secure session (login reply from version 11) ----
inline constexpr uint32_t kSecureSessionRecordSize = 72;
struct SecureSession {
  uint32_t KeyLength = 0;  // 0 (no secure mode), 32, 48 or 64
  std::array<uint8_t, 64> Key{};
  uint32_t HashingIterations = 0;
};
void writeSecureSession(Bytes& out, const SecureSession& s);

// ---- server capabilities ----
// One flag per data-session mode, in the wire order: low-bandwidth write,
// high-bandwidth write, low-bandwidth read, high-bandwidth read, raw write, raw
// read, clone extent, the two parent-extent reads, the two overlapped reads.
using DataSessionModes = std::array<bool, 11>;

struct ServerCapabilities {
  bool SupportUserDataSizeQuotas = true, SupportDedupedDataSizeOnDiskQuotas = true,
       SupportPerStoreEncryptedStorage = true, SupportClientPermissions = true, SupportDedupeStoreSelection = true,
       SupportObjectCopy = true, SupportObjectCopyDestinationCredentials = true;
  DataSessionModes ModesVariableBlock = allModes(), ModesFixedBlock = allModes(), ModesNoDedupe = allModes();
  bool SupportJobReference = true, SupportClientCredentialsProductVersion = true,
       SupportClientCredentialsPassword = true, SupportSecureSessionMode = true, SupportListIncreasingOrder = true,
       SupportKeyTaglistExtendedCharSet = true, SupportNegativeTaglistFilter = true,
       SupportModifyServerProperties = true, SupportClientPermissionsManagement = true, SupportListCounts = true,
       SupportSecureErase = true, SupportScratchPad = true, SupportScratchPadOpenParent = true,
       SupportScratchPadRedundancy = true, SupportWIPCopy = true, SupportVerifyExtent = true,
       SupportObjectStoreServerManagement = true, SupportFastRandomReadParentExtents = true,
       SupportFastCloneExtent = true, SupportTeaming = true, SupportTeamingObjectCopy = true;
  DataSessionModes TeamingModesVariableBlock = allModes(), TeamingModesFixedBlock = allModes(),
                   TeamingModesNoDedupe = allModes();
  bool SupportTeamingAddTeamMembers = true, SupportTeamingRemoveTeamMembers = true,
       SupportTeamingDegradedOperation = true, SupportTeamingRedundancy = true;
  uint64_t CapabilitiesExtendedBitMask = 0;
  bool SupportIsvPerObjectImmutability = true, SupportComplianceMode = false;
  uint32_t MinimumHighBandwidthDataBufferSize = 0x10000, MaximumHighBandwidthDataBufferSize = 0x1000000,
           MinimumLowBandwidthDataBufferSize = 0x10000, MaximumLowBandwidthDataBufferSize = 0x1000000,
           MinimumRawReadWriteNominalSectionSize = 0x100000, MaximumRawReadWriteNominalSectionSize = 0x4000000,
           MinimumRawReadWriteOverlappingSections = 1, MaximumRawReadWriteOverlappingSections = 4,
           MaximumOverlappedReadRequestsInFlight = 64;
  uint64_t MinimumProtocolVersion = 4, MaximumProtocolVersion = 12;
  uint64_t MaximumObjectStoresPerListIteration = 100, MaximumObjectsPerListIteration = 100,
           MaximumObjectsPerObjectStore = 1000000, MaximumJobsPerListIteration = 100,
           MaximumMetadataSizePerObject = 65536, MaximumMetadataSizePerListIteration = 1048576,
           MaximumDatabaseSizePerObjectStore = 1ull << 40, MaximumJobRetentionPeriod = 365,
           MaximumClientsPermissionsPerListIteration = 100, MaximumFixedChunkSize = 65536,
           MaximumOpenParentsPerCloneSession = 4, MaximumParentObjectExtentsPerCloneRequest = 64,
           MaximumRegionsPerGetExtentRegionsIteration = 1000, MaximumVerifyExtentSize = 1ull << 30;
  uint32_t MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize = 0x100000,
           MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize = 0x100000,
           MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize = 0x4000000,
           MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize = 0x4000000;
  uint64_t MaximumCommandSessions = 64, MaximumOriginCopySessions = 8, MaximumDataSessions = 256;

  static constexpr DataSessionModes allModes() {
    return {true, true, true, true, true, true, true, true, true, true, true};
  }
};
uint32_t serverCapabilitiesSize(uint8_t version);
void writeServerCapabilities(Bytes& out, const ServerCapabilities& c, uint8_t version);

// ---- blackout and throttle policies ----
struct BlackoutWindow {
  bool Active = false;
  uint8_t StartHours = 0, StartMinutes = 0, FinishHours = 0, FinishMinutes = 0;
};
struct BlackoutPolicy {
  bool BlackoutNowOverrideInPlace = false;
  std::array<BlackoutWindow, 7> Primary{}, Secondary{};
};
struct ThrottleWindow {
  bool Active = false;
  uint64_t BandwidthThrottleBytesPerSecond = 0;
  uint8_t StartHours = 0, StartMinutes = 0, FinishHours = 0, FinishMinutes = 0;
};
struct ThrottlePolicy {
  uint64_t GeneralBandwidthThrottleBytesPerSecond = 0;
  std::array<ThrottleWindow, 7> Primary{}, Secondary{};
};
uint32_t blackoutPolicySize(uint8_t version);
inline constexpr uint32_t kThrottlePolicyRecordSize = 190;
void writeBlackoutPolicy(Bytes& out, const BlackoutPolicy& p, uint8_t version);
void writeThrottlePolicy(Bytes& out, const ThrottlePolicy& p);
// The readers check the booleans; the time ranges are the handler's to judge.
BlackoutPolicy readBlackoutPolicy(WireReader& r, uint8_t version);
ThrottlePolicy readThrottlePolicy(WireReader& r);
bool windowTimesValid(const BlackoutPolicy& p);
bool windowTimesValid(const ThrottlePolicy& p);

// ---- server properties ----
struct ServerProperties {
  std::string SoftwareVersion = "7.4.0-loopback";
  std::string SerialNumber = "LOOPBACK0001";
  std::string ManagementAddress = "127.0.0.1";
  uint64_t FreeCommandSessions = 60, FreeOriginCopySessions = 8, OriginCopySessionsLimit = 8, FreeDataSessions = 250,
           DataSessionsLimit = 256;
  bool ObjectLockResourcesUnavailable = false;
  uint64_t NumObjectStores = 0, FreeObjectStores = 128, FreeDedupeStores = 128;
  std::optional<WireDate> SystemTimeUTC, SystemTimeLocal;  // unset: the server's clock
  uint64_t DiskCapacity = 1ull << 42, DiskSpaceFree = 1ull << 41;
  bool CanClientCreateObjectStores = true, CanClientSetServerProperties = true, CanClientManageClientPermissions = true;
  ServerCapabilities Capabilities;
  BlackoutPolicy CopyJobBlackoutPolicy;
  ThrottlePolicy CopyJobThrottlePolicy;
  bool IsCurrentlyInCopyJobBlackout = false;
  uint64_t CurrentCopyJobThrottleBytesPerSecond = 0;
  bool IsClientPermissionsCheckingEnabled = false, IsServerStorageEncrypted = false;
};
uint32_t serverPropertiesSize(uint8_t version);
// Where, within the record, ObjectLockResourcesUnavailable lies at a version
// (a boolean that fault injection may spoil) and where the capabilities size is.
uint32_t serverPropertiesObjectLockOffset(uint8_t version);
uint32_t serverPropertiesCapabilitiesSizeOffset(uint8_t version);
// The version is the session's, also written as NegotiatedProtocolVersion.
void writeServerProperties(Bytes& out, const ServerProperties& p, uint8_t version, std::time_t now);

WireDate utcDate(std::time_t t);
WireDate localDate(std::time_t t);

// ---- client credentials (every request's credentials block) ----
struct Credentials {
  std::string Vendor, ProductVersion, Identifier, Password, PasswordSecureModeHashed;
};
uint32_t credentialsSecureModeSize(uint8_t version);
// Reads the secure-mode credentials record, without the u32 size in front.
Credentials readCredentialsSecureMode(WireReader& r, uint8_t version);
// The client side of the same record, for tests and golden frames.
void writeCredentialsSecureMode(Bytes& out, const Credentials& c, uint8_t version);

// ---- filters and list handles ----
struct KeyFilter {
  bool ExactMatch = false;
  std::string Key;
};
struct TagListFilter {
  bool AllMatchOnly = false;
  std::string TagList;
};
struct DatePeriod {
  WireDate Start, End;
};
struct ClientCredentialsFilter {
  bool ExactMatch = false;
  std::string Vendor, ProductVersion, Identifier;
};
struct ObjectListFilter {
  KeyFilter Key;
  TagListFilter Tags, NegativeTags;
  DatePeriod Created, Modified;
  ClientCredentialsFilter CreatedBy;
};
inline constexpr uint32_t kKeyFilterRecordSize = 261;
inline constexpr uint32_t kTagListFilterRecordSize = 517;
inline constexpr uint32_t kDatePeriodRecordSize = 22;
uint32_t clientCredentialsFilterSize(uint8_t version);
uint32_t objectListFilterSize(uint8_t version);
KeyFilter readKeyFilter(WireReader& r);
TagListFilter readTagListFilter(WireReader& r);
DatePeriod readDatePeriod(WireReader& r);
ClientCredentialsFilter readClientCredentialsFilter(WireReader& r, uint8_t version);
ObjectListFilter readObjectListFilter(WireReader& r, uint8_t version);
void writeObjectListFilter(Bytes& out, const ObjectListFilter& f, uint8_t version);

struct ListHandle {
  uint64_t Magic = 0;
  bool OrderedByUUID = false;
  uint64_t WaypointID = 0;
  Uuid WaypointUUID{};
  bool operator==(const ListHandle&) const = default;
};
uint32_t listHandleSize(uint8_t version);
ListHandle readListHandle(WireReader& r, uint8_t version);
void writeListHandle(Bytes& out, const ListHandle& h, uint8_t version);

// ---- objects ----
struct StorageMode {
  uint8_t DedupeMode = 0;  // 0..2
  uint32_t FixedBlockSizeUsed = 0;
};
inline constexpr uint32_t kStorageModeRecordSize = 5;
StorageMode readStorageMode(WireReader& r);  // the mode's range is the handler's to judge
void writeStorageMode(Bytes& out, const StorageMode& m);
struct ObjectTeaming {
  Uuid TeamedObjectUUID{};
  uint64_t CreationTeamMemberBitMask = 0;
  Uuid MetaLastModifiedUUID{};
  uint64_t MetaLastModifiedTeamMemberBitMask = 0;
  Uuid DataLastModifiedUUID{};
  uint64_t DataLastModifiedTeamMemberBitMask = 0;
  uint64_t DataSegmentDuplication = 0;
  bool operator==(const ObjectTeaming&) const = default;
};
inline constexpr uint32_t kObjectTeamingRecordSize = 92;
void writeObjectTeaming(Bytes& out, const ObjectTeaming& t);
ObjectTeaming readObjectTeaming(WireReader& r);

// What an Object record carries; the meta bytes travel after the records of
// a listing, the record holds their size and offset.
struct ObjectRecord {
  uint64_t Id = 0;
  uint8_t ConfigState = 3;  // configured
  std::string Key;
  uint64_t Version = 1, DataSize = 0, DataStored = 0;
  WireDate CreationDateUTC, MetaLastModifiedDateUTC, DataLastModifiedDateUTC;
  StorageMode Mode;
  std::string TagList;
  uint32_t MetaSize = 0, MetaOffset = 0;
  ObjectTeaming Teaming;
  uint64_t VariableBlockScratchPadBitMask = 0, FixedBlockScratchPadBitMask = 0, ScratchPadSizeOnDisk = 0;
};
uint32_t objectRecordSize(uint8_t version);
// Offsets within the record that fault injection may spoil.
uint32_t objectMetaSizeOffset(uint8_t version);
void writeObjectRecord(Bytes& out, const ObjectRecord& o, uint8_t version);

// ---- teaming policy and object stores ----
struct TeamMember {
  bool Configured = false;
  std::string ServerAddress;
  uint16_t ServerCommandPort = 0, ServerDataPort = 0;
};
struct TeamingPolicy {
  bool IsTeamed = false;
  uint8_t NumTeamMembers = 0;
  std::array<TeamMember, 64> TeamMembers{};
  bool AllowAddTeamMembers = false, AllowRemoveTeamMembers = false, AllowDegradedOperation = false,
       AllowRedundancy = false;
  // BidFrequency, BidWinnerThreshold, ReroutingThreshold, StickyLength,
  // SpaceMeasure, SpaceSpreadThreshold, MatureDedupeRatioSpaceAdjustment.
  std::array<uint64_t, 7> BidProperties{};
  uint64_t RestrictToTeamMemberBitMask = 0, SegmentDuplication = 0;
};
inline constexpr uint32_t kTeamingPolicyRecordSize = 17310;
void writeTeamingPolicy(Bytes& out, const TeamingPolicy& t);
TeamingPolicy readTeamingPolicy(WireReader& r);

struct ObjectStoreTeaming {
  Uuid TeamedObjectStoreUUID{};
  uint8_t TeamMemberIndex = 0;
  uint64_t CreationTeamMemberBitMask = 0;
  Uuid LastModifiedUUID{};
  uint64_t LastModifiedTeamMemberBitMask = 0;
};
inline constexpr uint32_t kObjectStoreTeamingRecordSize = 57;
void writeObjectStoreTeaming(Bytes& out, const ObjectStoreTeaming& t);
ObjectStoreTeaming readObjectStoreTeaming(WireReader& r);

// The per-store supplement that store listings carry from version 12.
struct StoreProperties {
  uint8_t ObjectStoreClass = 1;  // 1 standard, 2 cloud, 3 cloud archive
  bool IsCloudWriteEnabled = false, IsCloudCloneEnabled = false, IsAligned4KBOverrideEnabled = false;
  uint64_t MaximumObjectImmutabilityInSeconds = 0;
};
inline constexpr uint32_t kStorePropertiesRecordSize = 12;
void writeStoreProperties(Bytes& out, const StoreProperties& p);

// The policies a client sets on a store: write (bandwidth mode), quota, job
// retention and storage encryption, each its own nested record.
inline constexpr uint32_t kWritePolicyRecordSize = 1;
inline constexpr uint32_t kQuotaPolicyRecordSize = 16;
inline constexpr uint32_t kJobRetentionPolicyRecordSize = 24;
inline constexpr uint32_t kStorageEncryptionPolicyRecordSize = 1;
inline constexpr uint8_t kMaxBandwidthMode = 3;

struct ObjectStoreRecord {
  uint64_t Id = 0;
  uint8_t ConfigState = 3;  // configured
  std::string Key, Description;
  uint64_t Version = 1;
  uint16_t SecureEraseOverwriteCount = 0;  // 0, 1, 3, 5 or 7
  uint8_t ObjectStoreSecurityMode = 1;     // legacy
  WireDate CreationDateUTC, LastModifiedDateUTC;
  // Variable-block, fixed-block and no dedupe, sparse writes, writes in
  // place, raw reads and writes, several openers, several writers, clones.
  std::array<bool, 9> Capabilities{true, true, true, true, true, true, true, true, true};
  uint8_t BandwidthMode = 2;  // both, high bandwidth by default
  uint64_t UserDataSizeLimit = 0, DedupedDataSizeOnDiskLimit = 0;
  uint64_t DataJobRetentionDays = 30, OriginCopyJobRetentionDays = 30, DestinationCopyJobRetentionDays = 30;
  bool IsStoreEncrypted = false;
  TeamingPolicy Teaming;
  uint64_t UserDataSize = 0, UserDataStored = 0, DedupedDataSizeOnDisk = 0, DedupeMetaSizeOnDisk = 0,
           DatabaseSizeOnDisk = 0, ScratchPadSizeOnDisk = 0, DedupeRatioTimesTen = 10, NumObjects = 0, NumDataJobs = 0,
           NumOriginCopyJobs = 0, NumDestinationCopyJobs = 0;
  bool IsOnline = true;
  uint8_t HealthStatusLevel = 0, HealthStatus = 0;
  ObjectStoreTeaming StoreTeaming;
};
// ---- client permissions ----
struct ClientPermissions {
  std::string ClientIdentifier, Description;
  bool CanCreateObjectStores = false, CanSetServerProperties = false, CanManageClientPermissions = false;
  bool operator==(const ClientPermissions&) const = default;
};
inline constexpr uint32_t kClientPermissionsRecordSize = 523;
void writeClientPermissions(Bytes& out, const ClientPermissions& p);
ClientPermissions readClientPermissions(WireReader& r);

uint32_t objectStoreRecordSize(uint8_t version);
uint32_t objectStoreStatusSize(uint8_t version);
void writeObjectStoreRecord(Bytes& out, const ObjectStoreRecord& s, uint8_t version);

}  // namespace lodestar_test

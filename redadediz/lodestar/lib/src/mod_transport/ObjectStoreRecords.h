// Object store records: the server's description of a store, its per-store
// properties supplement and the teaming identity of a store on one member.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

// Describes a store, its properties and its teaming identity in memory, and gives the wire sizes,
// nested record checks and error numbers their codecs use. The structs do not mirror the wire:
// some fields are wider in memory or stand in another order, and several travel only from a
// certain version. The wire sizes are therefore summed separately, and the sums have to change
// together with the readers. Only the teaming record is declared in both directions; the store and
// its properties are declared for reading only.
struct ObjectStoreTeamingType {
  TeamingUUIDType TeamedObjectStoreUUID;
  uint8_t TeamMemberIndex;
  TeamMemberBitMask CreationTeamMemberBitMask;
  TeamingUUIDType LastModifiedUUID;
  TeamMemberBitMask LastModifiedTeamMemberBitMask;
};

// 1 Standard, 2 Cloud, 3 Cloud Archive; 0 unknown.
using ObjectStoreClassType = uint32_t;
// Inclusive bound for the reader. A new class needs this raised, or the reader refuses it with
// -9800.
inline constexpr ObjectStoreClassType OSCMN_OBJECTSTORE_CLASS_MAXIMUM = 3;

// The wire holds these fields in exactly the reverse order: the time limit first, then the flags
// from last to first, then the class.
struct ObjectStoreProperties {
  ObjectStoreClassType ObjectStoreClass;
  uint8_t IsCloudWriteEnabled;          // any non-zero byte reads as 1
  uint8_t IsCloudCloneEnabled;          // any non-zero byte reads as 1
  uint8_t IsAligned4KBOverrideEnabled;  // any non-zero byte reads as 1
  uint64_t MaximumObjectImmutabilityInSeconds;
};

// Overwrite passes of a secure erase: 0, 1, 3, 5 or 7.
using SecureEraseOverwriteCountType = uint32_t;
// 0 unknown, 1 legacy mode, 2 secure mode.
using ObjectStoreSecurityModeType = uint32_t;
// Passes the reader's range check, so users of a record have to expect it.
inline constexpr ObjectStoreSecurityModeType OSCMN_OBJECTSTORE_SECURITY_MODE_UNKNOWN = 0;
inline constexpr ObjectStoreSecurityModeType OSCMN_OBJECTSTORE_SECURITY_MODE_LEGACY = 1;
// Also the highest mode the reader accepts, so a mode added after it has to replace it as the
// bound.
inline constexpr ObjectStoreSecurityModeType OSCMN_OBJECTSTORE_SECURITY_MODE_SECURE = 2;

// When an older version is read, fields it lacks keep what the caller had in them, apart from the
// security mode. A caller that needs known values there sets them before reading.
struct ObjectStoreType {
  uint64_t Id;
  ObjectStoreConfigStateType ConfigState;
  KeyType Key;
  StringType Description;
  uint64_t Version;
  SecureEraseOverwriteCountType SecureEraseOverwriteCount;  // on the wire from 7
  ObjectStoreSecurityModeType ObjectStoreSecurityMode;      // on the wire from 11, else legacy
  DateType CreationDateUTC;
  DateType LastModifiedDateUTC;  // from 5
  ObjectStoreCapabilitiesType ObjectStoreCapabilities;
  WritePolicyType WritePolicy;
  QuotaPolicyType QuotaPolicy;
  JobRetentionPolicyType JobRetentionPolicy;
  StorageEncryptionPolicyType StorageEncryptionPolicy;  // from 5
  TeamingPolicyType TeamingPolicy;                      // from 6
  ObjectStoreStatusType ObjectStoreStatus;
  ObjectStoreTeamingType ObjectStoreTeaming;  // from 6
};

inline constexpr uint32_t OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE = 2 * (4 + OSCMN_UUID_SIZE) + 1 + 2 * 8;
// The limit in seconds, three flag bytes and the class in one byte, 12 in all.
inline constexpr uint32_t OSCLTTRN_OBJECT_STORE_PROPERTIES_RECORD_SIZE = 8 + 3 + 1;
static_assert(OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE == 57);

// Strings count at full capacity plus 4 bytes, and each nested record counts 4 bytes for the size
// in front of it.
constexpr uint32_t OSCLTTRN_OBJECT_STORE_RECORD_SIZE(uint8_t protocolVersion) {
  uint32_t size = 8 + 1 + 2 * (4 + OSCLT_STRING_CAPACITY) + 8 + (4 + OSCLTTRN_DATE_RECORD_SIZE) +
                  (4 + OSCLTTRN_STORE_CAPABILITIES_RECORD_SIZE) + (4 + OSCLTTRN_WRITE_POLICY_RECORD_SIZE) +
                  (4 + OSCLTTRN_QUOTA_POLICY_RECORD_SIZE) + (4 + OSCLTTRN_JOB_RETENTION_POLICY_RECORD_SIZE) +
                  (4 + OSCLTTRN_STATUS_RECORD_SIZE(protocolVersion));
  if (protocolVersion > 4)
    size += (4 + OSCLTTRN_DATE_RECORD_SIZE) + (4 + OSCLTTRN_STORAGE_ENCRYPTION_POLICY_RECORD_SIZE);
  if (protocolVersion > 5) {
    size += (4 + OSCLTTRN_TEAMING_POLICY_RECORD_SIZE) + (4 + OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE);
  }
  // The overwrite count explains 2 of the 10 bytes between versions 6 and 10. The other 8 come
  // from the status record, the only other part whose size can change there.
  if (protocolVersion > 6) size += 2;
  // The security mode byte, which takes 18102 to 18103.
  if (protocolVersion > 10) size += 1;
  return size;
}
// The sums rest on nested sizes from other headers, so a change to one of those stops the build
// here.
static_assert(OSCLTTRN_OBJECT_STORE_RECORD_SIZE(4) == 686 && OSCLTTRN_OBJECT_STORE_RECORD_SIZE(5) == 717);
static_assert(OSCLTTRN_OBJECT_STORE_RECORD_SIZE(6) == 18092 && OSCLTTRN_OBJECT_STORE_RECORD_SIZE(10) == 18102);
static_assert(OSCLTTRN_OBJECT_STORE_RECORD_SIZE(12) == 18103);

inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_STORE_TEAMING =
    OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_STORE_TEAMING, -9753);

inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_STORE = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_STORE, -9716);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_STORE_PROPERTIES =
    OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_STORE_PROPERTIES, -9801);
// Returned for a count other than 0, 1, 3, 5 or 7.
inline constexpr ErrorNum OSCLTTRN_ERR_SECURE_ERASE_OVERWRITE_COUNT = -9769;
inline constexpr ErrorNum OSCLTTRN_ERR_OBJECTSTORE_SECURITY_MODE = -9782;
inline constexpr ErrorNum OSCLTTRN_ERR_OBJECTSTORE_CLASS = -9800;

OSCLTTRN_FRAME_FUNCTION(ObjectStoreTeamingRecord, ObjectStoreTeamingType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreTeamingRecord, ObjectStoreTeamingType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectStorePropertiesRecord, ObjectStoreProperties);
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreRecord, ObjectStoreType);

// Object store records: quota, job retention, write and storage encryption
// policies, the store's status and capabilities, and an object's storage mode.
#pragma once

#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"

// Two 64-bit limits, 16 bytes on the wire in this order. The codec moves each field separately, so
// the wire layout follows the order of calls in the frame and unframe functions, not the struct's
// memory layout.
struct QuotaPolicyType {
  uint64_t UserDataSizeLimit;
  uint64_t DedupedDataSizeOnDiskLimit;
};

struct JobRetentionPolicyType {
  uint64_t DataJobRetentionDays;
  uint64_t OriginCopyJobRetentionDays;
  uint64_t DestinationCopyJobRetentionDays;
};

// Write bandwidth modes a store accepts.
inline constexpr uint32_t OSCMN_WRITE_BANDWIDTH_HIGH_ONLY = 0;
// The range check knows only the highest mode, so the values must stay contiguous from 0. A new
// mode would be 4, and the maximum in StoreRecords.cpp would have to move with it.
inline constexpr uint32_t OSCMN_WRITE_BANDWIDTH_LOW_ONLY = 1;
inline constexpr uint32_t OSCMN_WRITE_BANDWIDTH_BOTH_HIGH_DEFAULT = 2;
inline constexpr uint32_t OSCMN_WRITE_BANDWIDTH_BOTH_LOW_DEFAULT = 3;

struct WritePolicyType {
  uint32_t BandwidthMode;  // one byte on the wire, 0 to 3
};

struct StorageEncryptionPolicyType {
  uint8_t IsStoreEncrypted;  // boolean
};

using HealthStatusLevelType = uint32_t;
using HealthStatusType = uint32_t;

// Filled from the wire only. UserDataSize and DedupeMetaSizeOnDisk arrive from version 5,
// ScratchPadSizeOnDisk from version 7; set the record to known values before unframing if an older
// peer's absent fields must not hold leftovers.
struct ObjectStoreStatusType {
  uint64_t UserDataSize;
  uint64_t UserDataStored;
  uint64_t DedupedDataSizeOnDisk;
  uint64_t DedupeMetaSizeOnDisk;
  uint64_t DatabaseSizeOnDisk;
  uint64_t ScratchPadSizeOnDisk;
  uint64_t DedupeRatioTimesTen;
  uint64_t NumObjects;
  uint64_t NumDataJobs;
  uint64_t NumOriginCopyJobs;
  uint64_t NumDestinationCopyJobs;
  uint8_t IsOnline;  // boolean
  // Since no range is enforced, code that switches on this value or on HealthStatus must cope with
  // any number from 0 to 255.
  HealthStatusLevelType HealthStatusLevel;  // one byte on the wire, not range-checked
  HealthStatusType HealthStatus;            // one byte on the wire, not range-checked
};

// Each flag is one boolean byte on the wire. A new flag also needs an entry in the table in
// StoreRecords.cpp and a larger record size.
struct ObjectStoreCapabilitiesType {
  uint8_t SupportStorageModeVariableBlockDedupe;
  uint8_t SupportStorageModeFixedBlockDedupe;
  uint8_t SupportStorageModeNoDedupe;
  uint8_t SupportWriteSparse;
  uint8_t SupportWriteInPlace;
  uint8_t SupportRawReadWrite;
  uint8_t SupportMultipleObjectOpeners;
  uint8_t SupportMultipleObjectWriters;
  uint8_t SupportCloneExtent;
};

// Dedupe modes run without gaps from 0 to 2, as only the upper end is tested.
inline constexpr uint32_t OSCMN_DEDUPEMODE_NONE = 0;
inline constexpr uint32_t OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE = 1;
inline constexpr uint32_t OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE = 2;

// Takes 5 bytes on the wire, one for the mode and four for the block size, though the two 32-bit
// members occupy 8 in memory. Use the record size constant, not sizeof, for wire lengths.
struct StorageModeType {
  uint32_t DedupeMode;  // one byte on the wire, 0 to 2
  uint32_t FixedBlockSizeUsed;
};

// Wire sizes in bytes, each the sum of its fields' wire widths; for example, three 64-bit
// retention values give 24. They do not depend on the protocol version.
inline constexpr uint32_t OSCLTTRN_QUOTA_POLICY_RECORD_SIZE = 16;
inline constexpr uint32_t OSCLTTRN_JOB_RETENTION_POLICY_RECORD_SIZE = 24;
inline constexpr uint32_t OSCLTTRN_WRITE_POLICY_RECORD_SIZE = 1;
inline constexpr uint32_t OSCLTTRN_STORAGE_ENCRYPTION_POLICY_RECORD_SIZE = 1;
inline constexpr uint32_t OSCLTTRN_STORE_CAPABILITIES_RECORD_SIZE = 9;
inline constexpr uint32_t OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE = 5;

// The store status grows with the protocol version: 68 up to 4, 83 at 5 and 6, 91 from 7.
constexpr uint32_t OSCLTTRN_STATUS_RECORD_SIZE(uint8_t protocolVersion) {
  // Version 5 adds two 64-bit fields and drops the one skipped boolean: 68 + 16 - 1 = 83. Version
  // 7 adds one more 64-bit field: 83 + 8 = 91. Change these numbers together with the version
  // tests in the status unframe function.
  return protocolVersion <= 4 ? 68 : protocolVersion <= 6 ? 83 : 91;
}

OSCLTTRN_FRAME_FUNCTION(QuotaPolicyRecord, QuotaPolicyType);
OSCLTTRN_UNFRAME_FUNCTION(QuotaPolicyRecord, QuotaPolicyType);
OSCLTTRN_FRAME_FUNCTION(JobRetentionPolicyRecord, JobRetentionPolicyType);
OSCLTTRN_UNFRAME_FUNCTION(JobRetentionPolicyRecord, JobRetentionPolicyType);
OSCLTTRN_FRAME_FUNCTION(WritePolicyRecord, WritePolicyType);
OSCLTTRN_UNFRAME_FUNCTION(WritePolicyRecord, WritePolicyType);
OSCLTTRN_FRAME_FUNCTION(StorageEncryptionPolicyRecord, StorageEncryptionPolicyType);
OSCLTTRN_UNFRAME_FUNCTION(StorageEncryptionPolicyRecord, StorageEncryptionPolicyType);
// The status has no frame counterpart, because this codec only reads it.
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreStatusRecord, ObjectStoreStatusType);
OSCLTTRN_FRAME_FUNCTION(CapabilitiesRecord, ObjectStoreCapabilitiesType);
OSCLTTRN_UNFRAME_FUNCTION(CapabilitiesRecord, ObjectStoreCapabilitiesType);
OSCLTTRN_FRAME_FUNCTION(ObjectStorageModeRecord, StorageModeType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectStorageModeRecord, StorageModeType);

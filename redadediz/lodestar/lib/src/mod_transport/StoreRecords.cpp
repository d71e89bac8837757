// Store policies, store status and capabilities, and the storage mode.
#include "mod_transport/StoreRecords.h"

#include <iterator>

namespace {
// Text line handed to u8Bounded together with the mode's error code. Framing and unframing pass
// the same line, so an out-of-range mode is described alike in both directions; the single %u
// takes the number.
constexpr const char* kBandwidthModeLine = "CHECK_OS_WRITE_BANDWIDTH_MODE number=%u";
constexpr const char* kDedupeModeLine = "CHECK_OS_DEDUPE_MODE number=%u";
// Highest mode accepted, 3. Only this upper limit is passed to u8Bounded, so a mode added above it
// is refused both ways until this constant moves.
constexpr uint32_t kMaximumBandwidthMode = OSCMN_WRITE_BANDWIDTH_BOTH_LOW_DEFAULT;
// Highest dedupe mode accepted, 2, used in the same way for the storage mode record.
constexpr uint32_t kMaximumDedupeMode = OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE;

// The nine store capability flags in wire order.
constexpr uint8_t ObjectStoreCapabilitiesType::*kStoreCapabilityFlags[] = {
    &ObjectStoreCapabilitiesType::SupportStorageModeVariableBlockDedupe,
    &ObjectStoreCapabilitiesType::SupportStorageModeFixedBlockDedupe,
    &ObjectStoreCapabilitiesType::SupportStorageModeNoDedupe,
    &ObjectStoreCapabilitiesType::SupportWriteSparse,
    &ObjectStoreCapabilitiesType::SupportWriteInPlace,
    &ObjectStoreCapabilitiesType::SupportRawReadWrite,
    &ObjectStoreCapabilitiesType::SupportMultipleObjectOpeners,
    &ObjectStoreCapabilitiesType::SupportMultipleObjectWriters,
    &ObjectStoreCapabilitiesType::SupportCloneExtent,
};
// Each flag takes one byte on the wire, so the number of table entries equals the record size, 9.
// Adding a flag without changing the size constant stops the build. A changed order is not caught
// here, yet it would assign bytes to the wrong flags.
static_assert(std::size(kStoreCapabilityFlags) == OSCLTTRN_STORE_CAPABILITIES_RECORD_SIZE);
}  // namespace

// Frame functions write the fields in wire order between OSCLTTRN_BEGIN_FRAME and finish, which
// receives recordSize and cursor. The unframe function below must read the same fields in the same
// order and width: here two 64-bit values, 16 bytes.
OSCLTTRN_FRAME_FUNCTION(QuotaPolicyRecord, QuotaPolicyType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.u64(record->UserDataSizeLimit));
  OSCLTTRN_TRY(out.u64(record->DedupedDataSizeOnDiskLimit));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(QuotaPolicyRecord, QuotaPolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u64(record->UserDataSizeLimit));
  OSCLTTRN_TRY(in.u64(record->DedupedDataSizeOnDiskLimit));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(JobRetentionPolicyRecord, JobRetentionPolicyType) {
  OSCLTTRN_BEGIN_FRAME(out);
  // Three 64-bit values make the 24-byte record. All three have the same width, so swapping two of
  // them in only one direction would keep the size right and mix up the retention periods
  // unnoticed.
  OSCLTTRN_TRY(out.u64(record->DataJobRetentionDays));
  OSCLTTRN_TRY(out.u64(record->OriginCopyJobRetentionDays));
  OSCLTTRN_TRY(out.u64(record->DestinationCopyJobRetentionDays));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(JobRetentionPolicyRecord, JobRetentionPolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u64(record->DataJobRetentionDays));
  OSCLTTRN_TRY(in.u64(record->OriginCopyJobRetentionDays));
  OSCLTTRN_TRY(in.u64(record->DestinationCopyJobRetentionDays));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(WritePolicyRecord, WritePolicyType) {
  OSCLTTRN_BEGIN_FRAME(out);
  // BandwidthMode is 32 bits wide in the struct but one byte on the wire. The bound of 3 also
  // ensures the value fits that byte.
  OSCLTTRN_TRY(
      out.u8Bounded(record->BandwidthMode, kMaximumBandwidthMode, OSCLTTRN_ERR_WRITE_BANDWIDTH_MODE, kBandwidthModeLine));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(WritePolicyRecord, WritePolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  // The same bound applies on the way in, so a byte such as 4 is reported with the bandwidth mode
  // error instead of being accepted as a mode.
  OSCLTTRN_TRY(
      in.u8Bounded(record->BandwidthMode, kMaximumBandwidthMode, OSCLTTRN_ERR_WRITE_BANDWIDTH_MODE, kBandwidthModeLine));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(StorageEncryptionPolicyRecord, StorageEncryptionPolicyType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.boolean(record->IsStoreEncrypted));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(StorageEncryptionPolicyRecord, StorageEncryptionPolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.boolean(record->IsStoreEncrypted));
  return in.finish(recordSize, cursor);
}

// Fields absent at the version keep what the record held.
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreStatusRecord, ObjectStoreStatusType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  // The version tests must agree with OSCLTTRN_STATUS_RECORD_SIZE. At version 4 the record is
  // eight 64-bit values and four single bytes, 68 in total; this field and DedupeMetaSizeOnDisk
  // are read only from version 5.
  if (protocolVersion > 4) OSCLTTRN_TRY(in.u64(record->UserDataSize));
  OSCLTTRN_TRY(in.u64(record->UserDataStored));
  OSCLTTRN_TRY(in.u64(record->DedupedDataSizeOnDisk));
  if (protocolVersion > 4) OSCLTTRN_TRY(in.u64(record->DedupeMetaSizeOnDisk));
  OSCLTTRN_TRY(in.u64(record->DatabaseSizeOnDisk));
  // From version 7 these eight bytes sit between the database size and the dedupe ratio. Reading
  // them at version 6 would shift every later field.
  if (protocolVersion > 6) OSCLTTRN_TRY(in.u64(record->ScratchPadSizeOnDisk));
  OSCLTTRN_TRY(in.u64(record->DedupeRatioTimesTen));
  OSCLTTRN_TRY(in.u64(record->NumObjects));
  OSCLTTRN_TRY(in.u64(record->NumDataJobs));
  OSCLTTRN_TRY(in.u64(record->NumOriginCopyJobs));
  OSCLTTRN_TRY(in.u64(record->NumDestinationCopyJobs));
  // Up to version 4 one more boolean precedes IsOnline. The record has no field for it, but it
  // must still be consumed, or IsOnline and both health values would each be read one byte early.
  if (protocolVersion <= 4) OSCLTTRN_TRY(in.skipBoolean());
  OSCLTTRN_TRY(in.boolean(record->IsOnline));
  // The health fields are 32 bits wide while the wire holds one byte each, so each byte is read
  // into this temporary and then widened. The level comes first, then the status.
  uint8_t health = 0;
  OSCLTTRN_TRY(in.u8(health));
  record->HealthStatusLevel = health;
  OSCLTTRN_TRY(in.u8(health));
  record->HealthStatus = health;
  return in.finish(recordSize, cursor);
}

// Nothing in the client sends store capabilities; kept for symmetry.
OSCLTTRN_FRAME_FUNCTION(CapabilitiesRecord, ObjectStoreCapabilitiesType) {
  OSCLTTRN_BEGIN_FRAME(out);
  // The table of member pointers drives both directions, so the order of flags is set in one place
  // and framing cannot drift from unframing.
  for (auto flag : kStoreCapabilityFlags) OSCLTTRN_TRY(out.boolean(record->*flag));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(CapabilitiesRecord, ObjectStoreCapabilitiesType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  for (auto flag : kStoreCapabilityFlags) OSCLTTRN_TRY(in.boolean(record->*flag));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(ObjectStorageModeRecord, StorageModeType) {
  OSCLTTRN_BEGIN_FRAME(out);
  // One bounded byte followed by a 32-bit value gives 5 bytes. FixedBlockSizeUsed is written
  // whatever the dedupe mode is, so the record length never varies.
  OSCLTTRN_TRY(out.u8Bounded(record->DedupeMode, kMaximumDedupeMode, OSCLTTRN_ERR_DEDUPE_MODE, kDedupeModeLine));
  OSCLTTRN_TRY(out.u32(record->FixedBlockSizeUsed));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(ObjectStorageModeRecord, StorageModeType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u8Bounded(record->DedupeMode, kMaximumDedupeMode, OSCLTTRN_ERR_DEDUPE_MODE, kDedupeModeLine));
  // Read for every mode and not checked against DedupeMode.
  OSCLTTRN_TRY(in.u32(record->FixedBlockSizeUsed));
  return in.finish(recordSize, cursor);
}

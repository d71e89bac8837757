// Object store records.
#include "mod_transport/ObjectStoreRecords.h"

#include <initializer_list>

#include "mod_transport/SymmetricCodecs.h"

using osclttrn::SourceLine;

namespace {

// Wire order, for a writer (const record) and a reader alike.
template <typename Codec, typename Record>
ErrorNum storeTeamingFields(Codec& io, uint8_t /*version*/, Record& record) {
  // Takes 20 + 1 + 8 + 20 + 8 = 57 bytes, the size asserted in the header. The version does not
  // change the layout.
  OSCLTTRN_TRY(io.uuid(record.TeamedObjectStoreUUID));
  OSCLTTRN_TRY(io.u8(record.TeamMemberIndex));
  OSCLTTRN_TRY(io.u64(record.CreationTeamMemberBitMask));
  OSCLTTRN_TRY(io.uuid(record.LastModifiedUUID));
  return io.u64(record.LastModifiedTeamMemberBitMask);
}

}  // namespace

OSCLTTRN_SYMMETRIC_CODECS(ObjectStoreTeamingRecord, ObjectStoreTeamingType, storeTeamingFields)

// The three flags stand on the wire in the reverse of their order in memory
// and are not judged as booleans: any non-zero byte means set.
OSCLTTRN_UNFRAME_FUNCTION(ObjectStorePropertiesRecord, ObjectStoreProperties) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u64(record->MaximumObjectImmutabilityInSeconds));
  // The list of addresses is in wire order, which lets one loop fill the flags without depending
  // on how the struct is laid out.
  for (uint8_t* flag :
       {&record->IsAligned4KBOverrideEnabled, &record->IsCloudCloneEnabled, &record->IsCloudWriteEnabled}) {
    // Read into a local first, so a failed read leaves the flag as it was, and a byte such as 0x80
    // is stored as 1.
    uint8_t raw = 0;
    OSCLTTRN_TRY(in.u8(raw));
    *flag = raw != 0;
  }
  // One byte on the wire widened to a 32-bit field. Classes 0 to 3 pass, 4 is refused.
  OSCLTTRN_TRY(in.u8Bounded(record->ObjectStoreClass, OSCMN_OBJECTSTORE_CLASS_MAXIMUM, OSCLTTRN_ERR_OBJECTSTORE_CLASS,
                            "CHECK_OS_OBJECTSTORE_CLASS_TYPE number=%u"));
  return in.finish(recordSize, cursor);
}

namespace {

// A plain maximum would not do, since 2, 4 and 6 lie between accepted counts; that is why the
// count does not go through a bounded read.
bool isSecureEraseOverwriteCount(uint32_t count) {
  return count == 0 || count == 1 || count == 3 || count == 5 || count == 7;
}

}  // namespace

// Fields the version does not carry keep the caller's values, except the
// security mode, which reads as legacy mode before version 11.
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreRecord, ObjectStoreType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  const uint8_t version = protocolVersion;
  OSCLTTRN_TRY(in.u64(record->Id));
  // The same bound and error as for the state of an object record.
  OSCLTTRN_TRY(in.u8Bounded(record->ConfigState, OSCMN_CONFIG_STATE_FAILED_TO_DELETE, OSCLTTRN_ERR_CONFIGURATION_STATE,
                            "CHECK_OS_CONFIG_STATE number=%u"));
  OSCLTTRN_TRY(in.countedString(record->Key));
  OSCLTTRN_TRY(in.countedString(record->Description));
  OSCLTTRN_TRY(in.u64(record->Version));
  // Two bytes on the wire, but 32 bits in the record, hence the 16-bit local.
  if (version > 6) {
    uint16_t count = 0;
    OSCLTTRN_TRY(in.u16(count));
    if (!isSecureEraseOverwriteCount(count)) {
      return in.fail(OSCLTTRN_ERR_SECURE_ERASE_OVERWRITE_COUNT, SourceLine::current(),
                     "CHECK_OS_SECURE_ERASE_OVERWRITE_COUNT number=%u", static_cast<uint32_t>(count));
    }
    // Stored only after the test, so a refused count such as 2 never reaches the record.
    record->SecureEraseOverwriteCount = count;
  }
  // Only the upper bound is tested, so 0 (unknown) is accepted along with legacy and secure.
  if (version > 10) {
    OSCLTTRN_TRY(in.u8Bounded(record->ObjectStoreSecurityMode, OSCMN_OBJECTSTORE_SECURITY_MODE_SECURE,
                              OSCLTTRN_ERR_OBJECTSTORE_SECURITY_MODE, "CHECK_OS_OBJECTSTORE_SECURITY_MODE number=%u"));
  } else {
    // Set outright, so a record reused after an earlier read cannot keep a mode that this reply
    // did not state.
    record->ObjectStoreSecurityMode = OSCMN_OBJECTSTORE_SECURITY_MODE_LEGACY;
  }
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE, OSCLTTRN_NESTED_DATE,
                              record->CreationDateUTC));
  // Sits between the creation date and the capabilities. A version test has to stand exactly where
  // its field stands on the wire, or the fields after it are read from the wrong bytes.
  if (version > 4) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE,
                                OSCLTTRN_NESTED_DATE, record->LastModifiedDateUTC));
  }
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSCapabilitiesRecord, version, OSCLTTRN_STORE_CAPABILITIES_RECORD_SIZE,
                              OSCLTTRN_NESTED_STORE_CAPABILITIES, record->ObjectStoreCapabilities));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSWritePolicyRecord, version, OSCLTTRN_WRITE_POLICY_RECORD_SIZE,
                              OSCLTTRN_NESTED_WRITE_POLICY, record->WritePolicy));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSQuotaPolicyRecord, version, OSCLTTRN_QUOTA_POLICY_RECORD_SIZE,
                              OSCLTTRN_NESTED_QUOTA_POLICY, record->QuotaPolicy));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSJobRetentionPolicyRecord, version,
                              OSCLTTRN_JOB_RETENTION_POLICY_RECORD_SIZE, OSCLTTRN_NESTED_JOB_RETENTION_POLICY,
                              record->JobRetentionPolicy));
  // With the modification date above, this completes what version 5 adds: 11 + 20 = 31 bytes, from
  // 686 to 717.
  if (version > 4) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSStorageEncryptionPolicyRecord, version,
                                OSCLTTRN_STORAGE_ENCRYPTION_POLICY_RECORD_SIZE,
                                OSCLTTRN_NESTED_STORAGE_ENCRYPTION_POLICY, record->StorageEncryptionPolicy));
  }
  // The status record stands between the two parts that version 6 brings, so the same test appears
  // twice and cannot be merged into one block.
  if (version > 5) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSTeamingPolicyRecord, version, OSCLTTRN_TEAMING_POLICY_RECORD_SIZE,
                                OSCLTTRN_NESTED_TEAMING_POLICY, record->TeamingPolicy));
  }
  // Present in every version, but its size depends on the version, unlike the other nested records
  // here, which have constant sizes.
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreStatusRecord, version,
                              OSCLTTRN_STATUS_RECORD_SIZE(version), OSCLTTRN_NESTED_STATUS, record->ObjectStoreStatus));
  // The last field: 4 + 57 = 61 bytes.
  if (version > 5) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreTeamingRecord, version,
                                OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_STORE_TEAMING,
                                record->ObjectStoreTeaming));
  }
  return in.finish(recordSize, cursor);
}

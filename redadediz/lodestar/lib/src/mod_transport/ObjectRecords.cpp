// Object records.
#include "mod_transport/ObjectRecords.h"

#include "mod_transport/SymmetricCodecs.h"

using osclttrn::SourceLine;

namespace {

// Wire order, for a writer (const record) and a reader alike.
template <typename Codec, typename Record>
ErrorNum objectTeamingFields(Codec& io, uint8_t /*version*/, Record& record) {
  // Three pairs of UUID and member mask, then one last number: 3 * (4 + 16) + 4 * 8 = 92 bytes.
  // The version plays no part in the layout.
  OSCLTTRN_TRY(io.uuid(record.TeamedObjectUUID));
  OSCLTTRN_TRY(io.u64(record.CreationTeamMemberBitMask));
  OSCLTTRN_TRY(io.uuid(record.MetaLastModifiedUUID));
  OSCLTTRN_TRY(io.u64(record.MetaLastModifiedTeamMemberBitMask));
  OSCLTTRN_TRY(io.uuid(record.DataLastModifiedUUID));
  OSCLTTRN_TRY(io.u64(record.DataLastModifiedTeamMemberBitMask));
  return io.u64(record.DataSegmentDuplication);
}

}  // namespace

OSCLTTRN_SYMMETRIC_CODECS(ObjectTeamingRecord, ObjectTeamingType, objectTeamingFields)

int32_t osCltTrnPrv_UnframeOSObjectRecord(LogContextType* context, uint8_t protocolVersion, const uint8_t* bufferStart,
                                          const uint8_t** cursor, uint32_t recordSize, uint32_t validBytes,
                                          ObjectType* record, uint32_t* pMetaOffset) {
  // Checked before any byte is read. The log is built by hand because the reader does not exist
  // until the next line.
  if (!pMetaOffset) return osclttrn::CodecLog(context, __func__).fail(OSCLT_ERR_INTERNAL_ERROR, SourceLine::current());
  OSCLTTRN_BEGIN_UNFRAME(in);
  const uint8_t version = protocolVersion;
  OSCLTTRN_TRY(in.u64(record->Id));
  // Only an upper bound is given: the highest known state passes, anything above it is refused
  // with the configuration state error.
  OSCLTTRN_TRY(in.u8Bounded(record->ConfigState, OSCMN_CONFIG_STATE_FAILED_TO_DELETE, OSCLTTRN_ERR_CONFIGURATION_STATE,
                            "CHECK_OS_CONFIG_STATE number=%u"));
  OSCLTTRN_TRY(in.countedString(record->Key));
  OSCLTTRN_TRY(in.u64(record->Version));
  OSCLTTRN_TRY(in.u64(record->DataSize));
  // Together with the meta date further down, this is what version 5 adds: 8 + (4 + 7) = 19 bytes,
  // from 840 to 859.
  if (version > 4) OSCLTTRN_TRY(in.u64(record->DataStored));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE, OSCLTTRN_NESTED_DATE,
                              record->CreationDateUTC));
  if (version > 4) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE,
                                OSCLTTRN_NESTED_DATE, record->MetaLastModifiedDateUTC));
  }
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE, OSCLTTRN_NESTED_DATE,
                              record->DataLastModifiedDateUTC));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectStorageModeRecord, version,
                              OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_STORAGE_MODE,
                              record->StorageMode));
  OSCLTTRN_TRY(in.countedString(record->TagList));
  // Only the size is stored in the object. The location is left for osCltTrnPrv_PlaceObjectMeta,
  // which also judges size and offset against the meta bytes received; neither is judged here.
  OSCLTTRN_TRY(in.u32(record->Meta.BufferSize));
  OSCLTTRN_TRY(in.u32(*pMetaOffset));
  // Adds 4 + 92 = 96 bytes, from 859 to 955.
  if (version > 5) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectTeamingRecord, version, OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE,
                                OSCLTTRN_NESTED_OBJECT_TEAMING, record->ObjectTeaming));
  }
  // Adds 3 * 8 = 24 bytes, from 955 to 979, where the size stays up to version 12.
  if (version > 6) {
    OSCLTTRN_TRY(in.u64(record->VariableBlockScratchPadBitMask));
    OSCLTTRN_TRY(in.u64(record->FixedBlockScratchPadBitMask));
    OSCLTTRN_TRY(in.u64(record->ScratchPadSizeOnDisk));
  }
  return in.finish(recordSize, cursor);
}

int32_t osCltTrnPrv_PlaceObjectMeta(LogContextType* context, ObjectType* object, uint32_t metaOffset,
                                    uint8_t* metaStart, uint32_t metaBytes) {
  const osclttrn::CodecLog log(context, __func__);
  if (!object) return log.fail(OSCLT_ERR_INTERNAL_ERROR, SourceLine::current());
  const uint32_t metaSize = object->Meta.BufferSize;
  // Tested before the range, so an object without meta succeeds whatever its offset is and even
  // when metaStart is null.
  if (metaSize == 0) {
    object->Meta.pBufferLocation = nullptr;
    return OSCLT_ERR_SUCCESS;
  }
  // The offset is compared first so that the subtraction cannot wrap below zero. Adding offset and
  // size instead could overflow 32 bits: 0xFFFFFFF0 + 0x20 gives 0x10 and would look small. With
  // 100 meta bytes and offset 60, a size of 40 passes and 41 is refused.
  if (!metaStart || metaOffset > metaBytes || metaSize > metaBytes - metaOffset) {
    return log.fail(OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW, SourceLine::current(),
                    "CHECK_OS_OBJECT_META_LOCATION metaOffset=%u, metaSize=%u, metaBytes=%u", metaOffset, metaSize,
                    metaBytes);
  }
  // Points into the caller's buffer without a copy, so that buffer has to live as long as the
  // object's meta is used.
  object->Meta.pBufferLocation = metaStart + metaOffset;
  return OSCLT_ERR_SUCCESS;
}

// Object records: the description of one object of a store and its teaming
// part, and the placement of an object's meta within a listing's meta bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/StoreRecords.h"

struct ObjectTeamingType {
  TeamingUUIDType TeamedObjectUUID;  // all zero for an object that is not teamed
  TeamMemberBitMask CreationTeamMemberBitMask;
  TeamingUUIDType MetaLastModifiedUUID;
  TeamMemberBitMask MetaLastModifiedTeamMemberBitMask;
  TeamingUUIDType DataLastModifiedUUID;
  TeamMemberBitMask DataLastModifiedTeamMemberBitMask;
  uint64_t DataSegmentDuplication;
};

struct ObjectType {
  uint64_t Id;
  ObjectStoreConfigStateType ConfigState;
  KeyType Key;
  uint64_t Version;
  uint64_t DataSize;
  uint64_t DataStored;  // from 5
  DateType CreationDateUTC;
  DateType MetaLastModifiedDateUTC;  // from 5
  DateType DataLastModifiedDateUTC;
  StorageModeType StorageMode;
  TagListType TagList;
  BufferType Meta;                          // the size comes from the wire; the location is the lister's
  ObjectTeamingType ObjectTeaming;          // from 6
  uint64_t VariableBlockScratchPadBitMask;  // from 7
  uint64_t FixedBlockScratchPadBitMask;     // from 7
  uint64_t ScratchPadSizeOnDisk;            // from 7
};

inline constexpr uint32_t OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE = 3 * (4 + OSCMN_UUID_SIZE) + 4 * 8;
static_assert(OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE == 92);

constexpr uint32_t OSCLTTRN_OBJECT_RECORD_SIZE(uint8_t protocolVersion) {
  uint32_t size = 8 + 1 + (4 + OSCLT_STRING_CAPACITY) + 8 + 8 + 2 * (4 + OSCLTTRN_DATE_RECORD_SIZE) +
                  (4 + OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE) + (4 + OSCLT_TAGLIST_CAPACITY) + 4 + 4;
  if (protocolVersion > 4) size += 8 + (4 + OSCLTTRN_DATE_RECORD_SIZE);
  if (protocolVersion > 5) size += 4 + OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE;
  if (protocolVersion > 6) size += 3 * 8;
  return size;
}
static_assert(OSCLTTRN_OBJECT_RECORD_SIZE(4) == 840 && OSCLTTRN_OBJECT_RECORD_SIZE(5) == 859);
static_assert(OSCLTTRN_OBJECT_RECORD_SIZE(6) == 955 && OSCLTTRN_OBJECT_RECORD_SIZE(7) == 979);
static_assert(OSCLTTRN_OBJECT_RECORD_SIZE(12) == 979);

inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_TEAMING = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_TEAMING, -9754);

OSCLTTRN_FRAME_FUNCTION(ObjectTeamingRecord, ObjectTeamingType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectTeamingRecord, ObjectTeamingType);

// Reads an Object record; the record's MetaOffset (where its meta bytes lie
// within the meta bytes of the same reply) comes back through pMetaOffset.
int32_t osCltTrnPrv_UnframeOSObjectRecord(LogContextType* context, uint8_t protocolVersion, const uint8_t* bufferStart,
                                          const uint8_t** cursor, uint32_t recordSize, uint32_t validBytes,
                                          ObjectType* record, uint32_t* pMetaOffset);

// Points the object's Meta at its bytes within the meta bytes a listing
// received (metaBytes valid bytes at metaStart). The offset and size came
// from the server: a range that does not lie within those bytes is refused
// with -9216 and the location is left untouched. A meta size of 0 needs no
// bytes and gets a null location.
int32_t osCltTrnPrv_PlaceObjectMeta(LogContextType* context, ObjectType* object, uint32_t metaOffset,
                                    uint8_t* metaStart, uint32_t metaBytes);

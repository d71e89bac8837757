// Object and object teaming records, and the placement of an object's meta.
#include <gtest/gtest.h>

#include "ObjectRecordsTestSupport.h"
#include "mod_transport/ObjectRecords.h"

namespace {

// Object records are read from images built per version, and the object teaming record is both
// framed and read. The object reader hands back the meta's size in the record and its offset
// through a separate output; osCltTrnPrv_PlaceObjectMeta then turns the two into a pointer within
// the received bytes, so reading has to come before placing. The image builder also reports where
// the nested fields lie, which lets the error test damage one check at a time without counting
// bytes by hand.
Image objectTeamingImage(uint32_t thirdUuidSize = 16) {
  Image image;
  uuidImage(image, 0x10).u64(0x3);
  uuidImage(image, 0x20).u64(0x2);
  image.u32(thirdUuidSize);
  for (uint8_t i = 0; i < 16; ++i) image.u8(static_cast<uint8_t>(0x30 + i));
  return image.u64(0x1).u64(2);
}

TEST(ObjectTeamingRecord, RoundTrips) {
  const auto teaming = checkImage<ObjectTeamingType>(
      &osCltTrnPrv_FrameOSObjectTeamingRecord, &osCltTrnPrv_UnframeOSObjectTeamingRecord, 6, objectTeamingImage());
  EXPECT_EQ(0x10, teaming.TeamedObjectUUID.UUID[0]);
  EXPECT_EQ(3u, teaming.CreationTeamMemberBitMask);
  EXPECT_EQ(0x2F, teaming.MetaLastModifiedUUID.UUID[15]);
  EXPECT_EQ(0x30, teaming.DataLastModifiedUUID.UUID[0]);
  EXPECT_EQ(1u, teaming.DataLastModifiedTeamMemberBitMask);
  EXPECT_EQ(2u, teaming.DataSegmentDuplication);
}

struct ObjectOffsets {
  // The key follows a u64 id and the state byte, so its offset is 9 at each version. The others
  // depend on the version and are filled in by objectImage; one that stays 0 means that the
  // version has no such field.
  size_t key = 9, creationDate = 0, metaDate = 0, dataDate = 0, storageMode = 0, tagList = 0, meta = 0, teaming = 0;
};

// The Object record from its table: id 77, configured, key "dir/vol.0001",
// version 2, data size 1 MiB, stored 4096, three dates, variable block dedupe
// with 0 fixed size, tags "imm ret", meta 12 bytes at offset 100.
Image objectImage(uint8_t version, ObjectOffsets* offsets = nullptr, uint32_t teamingSize = 92) {
  // The offsets are collected in a local first, so the caller may pass null when it needs just the
  // bytes.
  ObjectOffsets at;
  Image image;
  image.u64(77).u8(3).str("dir/vol.0001").u64(2).u64(1 << 20);
  if (version > 4) image.u64(4096);
  at.creationDate = image.size();
  image.date(1, 2, 3, 4, 5, 2020);
  if (version > 4) {
    at.metaDate = image.size();
    image.date(6, 7, 8, 9, 10, 2021);
  }
  at.dataDate = image.size();
  image.date(11, 12, 13, 14, 11, 2022);
  at.storageMode = image.size();
  image.u32(5).u8(1).u32(0);
  at.tagList = image.size();
  image.str("imm ret", 512);
  at.meta = image.size();
  image.u32(12).u32(100);
  // The teaming record takes 92 bytes: three UUIDs of 4 + 16, each followed by a u64 mask, and a
  // closing u64. teamingSize changes the size field alone, not the bytes after it.
  if (version > 5) {
    at.teaming = image.size();
    image.u32(teamingSize).append(objectTeamingImage());
  }
  if (version > 6) image.u64(0xF0).u64(0x0F).u64(65536);
  if (offsets) *offsets = at;
  return image;
}

// The meta offset output makes the reader's argument list its own.
int32_t unframeObject(LogContextType* context, uint8_t version, const uint8_t* start, const uint8_t** cursor,
                      uint32_t recordSize, uint32_t validBytes, ObjectType* record) {
  static uint32_t metaOffset;
  // The value is reset before each call, so a 100 seen afterwards was stored by this very read and
  // is not left over from an earlier one.
  metaOffset = 0xEEEEEEEE;
  const int32_t status =
      osCltTrnPrv_UnframeOSObjectRecord(context, version, start, cursor, recordSize, validBytes, record, &metaOffset);
  if (status == 0) {
    EXPECT_EQ(100u, metaOffset);
  }
  return status;
}

class ObjectRecord : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ObjectRecord, ReadsEveryVersionsLayoutWithTheMetaOffset) {
  const uint8_t version = GetParam();
  const Image image = objectImage(version);
  // Version 5 adds the stored size and the meta date, 8 + 11 = 19 bytes. Version 6 adds the
  // teaming record, 4 + 92 = 96 bytes, and version 7 three u64 values, 24 bytes.
  const uint32_t expected = version <= 4 ? 840 : version == 5 ? 859 : version == 6 ? 955 : 979;
  ASSERT_EQ(expected, image.size());
  ASSERT_EQ(OSCLTTRN_OBJECT_RECORD_SIZE(version), expected);
  ObjectType caller{};
  // Marks are placed in fields that older versions do not send. The reader has to leave them as
  // they are, so a caller must set its own defaults before reading.
  caller.DataStored = 0xEE;
  caller.MetaLastModifiedDateUTC.Year = 1999;
  caller.ObjectTeaming.DataSegmentDuplication = 0xEE;
  caller.ScratchPadSizeOnDisk = 0xEE;
  int location = 0;
  // The reader fills in the meta size but must not touch the pointer; setting it is the work of
  // the placing function.
  caller.Meta.pBufferLocation = &location;
  const auto object = checkImage<ObjectType>(nullptr, &unframeObject, version, image, caller);
  EXPECT_EQ(77u, object.Id);
  EXPECT_EQ(3u, object.ConfigState);
  EXPECT_STREQ("dir/vol.0001", object.Key.String);
  EXPECT_EQ(2u, object.Version);
  EXPECT_EQ(1u << 20, object.DataSize);
  EXPECT_EQ(version > 4 ? 4096u : 0xEEu, object.DataStored);
  EXPECT_EQ(2020, object.CreationDateUTC.Year);
  EXPECT_EQ(version > 4 ? 2021 : 1999, object.MetaLastModifiedDateUTC.Year);
  EXPECT_EQ(2022, object.DataLastModifiedDateUTC.Year);
  EXPECT_EQ(1u, object.StorageMode.DedupeMode);
  EXPECT_STREQ("imm ret", object.TagList.String);
  EXPECT_EQ(12u, object.Meta.BufferSize);
  EXPECT_EQ(&location, object.Meta.pBufferLocation);
  EXPECT_EQ(version > 5 ? 2u : 0xEEu, object.ObjectTeaming.DataSegmentDuplication);
  EXPECT_EQ(version > 6 ? 65536u : 0xEEu, object.ScratchPadSizeOnDisk);
  if (version > 6) {
    EXPECT_EQ(0xF0u, object.VariableBlockScratchPadBitMask);
    EXPECT_EQ(0x0Fu, object.FixedBlockScratchPadBitMask);
  }
}

// The versions 4 to 7 each have a layout of their own. Version 12 shows that the one of version 7
// still holds later.
INSTANTIATE_TEST_SUITE_P(Versions, ObjectRecord, ::testing::Values(4, 5, 6, 7, 12), versionName);

TEST(ObjectRecordErrors, EachCheckHasItsCode) {
  ObjectOffsets at;
  // Version 7 has the complete layout, so each nested field can be damaged in one image.
  const std::vector<uint8_t> good = objectImage(7, &at).bytes();
  const std::vector<uint8_t> v6 = objectImage(6).bytes();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t version;
    uint32_t recordSize;
    int32_t code;
  };
  // Offsets such as at.key + 4 skip the u32 size and reach the text. The key has 12 characters, so
  // its byte 20 lies in the padding and must be zero, as must byte 255. In a date, the day is at
  // +7 and the month at +8. The third teaming UUID's size lies 20 + 8 + 20 + 8 = 56 bytes into the
  // teaming record. The last case reads 955 bytes at version 6 and then finds 979 claimed.
  const Case cases[] = {
      {"config state 6", withU8(good, 8, 6), 7, 979, -9721},
      {"key size 256", withU32(good, at.key, 256), 7, 979, -9700},
      {"stray byte after the key", withU8(good, at.key + 4 + 20, 'x'), 7, 979, -9700},
      {"key field without its last zero", withU8(good, at.key + 4 + 255, 'x'), 7, 979, -9700},
      {"creation date size", withU32(good, at.creationDate, 8), 7, 979, -9702},
      {"meta date day 32", withU8(good, at.metaDate + 7, 32), 7, 979, -9408},
      {"data date month 13", withU8(good, at.dataDate + 8, 13), 7, 979, -9407},
      {"storage mode size", withU32(good, at.storageMode, 6), 7, 979, -9706},
      {"dedupe mode 3", withU8(good, at.storageMode + 4, 3), 7, 979, -9720},
      {"tag list size not its length", withU32(good, at.tagList, 6), 7, 979, -9700},
      {"teaming size", withU32(good, at.teaming, 91), 7, 979, -9754},
      {"teaming uuid size", withU32(good, at.teaming + 4 + 56, 17), 7, 979, -9752},
      {"version 6 record with the later size", v6, 6, 979, -9220},
  };
  for (const Case& c : cases) {
    ObjectType object{};
    const CodecResult result = unframeBytes(&unframeObject, c.version, c.bytes, c.bytes.size(), c.recordSize, object);
    EXPECT_EQ(c.code, result.status) << c.what;
    // The cursor stays at the start even when the failure comes late, so a caller can't tell from
    // it how far the read got.
    EXPECT_EQ(0u, result.moved) << c.what;
  }
  // A key of 255 characters is the longest.
  const std::vector<uint8_t> longest = Image().u64(1).u8(5).str(longText(255)).bytes();
  // The image stops after the key, at 8 + 1 + 260 = 269 bytes, so the next field runs out of
  // input. The key size is checked in the record because fields read before a failure stay stored.
  ObjectType object{};
  const CodecResult keyRead = unframeBytes(&unframeObject, 7, longest, longest.size(), 979, object);
  EXPECT_EQ(-9216, keyRead.status);  // the key passed; the frame then ended
  EXPECT_EQ(255u, object.Key.StringSize);

  // Both outputs are required: a null record or a null meta offset is refused as a bad argument
  // even with a good image.
  uint32_t metaOffset = 0;
  const uint8_t* cursor = good.data();
  EXPECT_EQ(-1000,
            osCltTrnPrv_UnframeOSObjectRecord(quietContext(), 7, good.data(), &cursor, 979, 979, &object, nullptr));
  EXPECT_EQ(-1000,
            osCltTrnPrv_UnframeOSObjectRecord(quietContext(), 7, good.data(), &cursor, 979, 979, nullptr, &metaOffset));
}

TEST(ObjectMeta, PlacedOnlyWithinTheReceivedBytes) {
  uint8_t meta[64] = {};
  ObjectType object{};
  int sentinel = 0;
  // The last row shows why offset and size can't simply be added in 32 bits: 0xFFFFFFF0 + 32 wraps
  // to 16, which would seem to fit into 64 bytes.
  struct Case {
    uint32_t size, offset, bytes;
    int32_t code;
  } const cases[] = {
      {12, 52, 64, 0},               // ends exactly at the end
      {12, 53, 64, -9216},           // one byte beyond
      {65, 0, 64, -9216},            // longer than all the bytes
      {32, 0xFFFFFFF0u, 64, -9216},  // an offset that would wrap
  };
  for (const Case& c : cases) {
    object.Meta = {c.size, &sentinel};
    const int32_t status = osCltTrnPrv_PlaceObjectMeta(quietContext(), &object, c.offset, meta, c.bytes);
    EXPECT_EQ(c.code, status) << c.size << " at " << c.offset;
    if (c.code == 0) {
      EXPECT_EQ(meta + c.offset, object.Meta.pBufferLocation);
    } else {
      // A refused placement leaves the pointer as it was, so the caller must look at the status
      // before using it.
      EXPECT_EQ(&sentinel, object.Meta.pBufferLocation);
    }
  }
  // With a size of zero there is nothing to place: the offset 999 and the null bytes are not
  // judged, and the old pointer is replaced by null.
  object.Meta = {0, &sentinel};
  EXPECT_EQ(0, osCltTrnPrv_PlaceObjectMeta(quietContext(), &object, 999, nullptr, 0));
  EXPECT_EQ(nullptr, object.Meta.pBufferLocation);
}

}  // namespace

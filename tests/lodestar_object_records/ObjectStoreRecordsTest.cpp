// Object store, store properties and store teaming records.
#include <gtest/gtest.h>

#include "ObjectRecordsTestSupport.h"
#include "mod_transport/ObjectStoreRecords.h"

namespace {

// Images of the store records are built by version and read back, and the store teaming record is
// framed as well. The store record nests many smaller ones, each behind a u32 size, so its builder
// notes the offset of each size field while it writes. The error table uses these offsets to
// damage one field and expects the code of exactly that check, with the cursor unmoved. Reads into
// a caller record filled beforehand show which fields a version leaves alone and which get a
// default.
Image storeTeamingImage(uint32_t secondUuidSize = 16) {
  Image image;
  uuidImage(image, 0x10).u8(7).u64(0x81);
  image.u32(secondUuidSize);
  for (uint8_t i = 0; i < 16; ++i) image.u8(static_cast<uint8_t>(0x30 + i));
  return image.u64(0x80);
}

TEST(ObjectStoreTeamingRecord, RoundTripsAndChecksUuidSizes) {
  const auto teaming =
      checkImage<ObjectStoreTeamingType>(&osCltTrnPrv_FrameOSObjectStoreTeamingRecord,
                                         &osCltTrnPrv_UnframeOSObjectStoreTeamingRecord, 6, storeTeamingImage());
  EXPECT_EQ(0x10, teaming.TeamedObjectStoreUUID.UUID[0]);
  EXPECT_EQ(7, teaming.TeamMemberIndex);
  EXPECT_EQ(0x81u, teaming.CreationTeamMemberBitMask);
  EXPECT_EQ(0x3F, teaming.LastModifiedUUID.UUID[15]);
  EXPECT_EQ(0x80u, teaming.LastModifiedTeamMemberBitMask);

  // The fields before the bad size are already stored.
  ObjectStoreTeamingType read{};
  // The second UUID's size comes after 20 + 1 + 8 bytes, so the first UUID, the index and the
  // creation mask have been read by the time 17 is refused. A failed read can thus leave a partly
  // filled record.
  const auto bytes = storeTeamingImage(17).bytes();
  const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreTeamingRecord, 6, bytes, 57, 57, read);
  EXPECT_EQ(-9752, result.status);
  EXPECT_EQ(0u, result.moved);
  EXPECT_EQ(0x81u, read.CreationTeamMemberBitMask);
}

TEST(ObjectStorePropertiesRecord, FlagsInReverseOrderAndClassUpToThree) {
  // The twelve bytes are a u64, three flags and the class. The flags arrive as 4 KB alignment,
  // cloud clone, cloud write. A flag of 2 is taken as set and stored as 1 here, whereas the
  // store's capabilities refuse a 2 with -9400.
  const auto properties = checkImage<ObjectStoreProperties>(nullptr, &osCltTrnPrv_UnframeOSObjectStorePropertiesRecord,
                                                            12, Image().u64(86400).u8(0x02).u8(0).u8(1).u8(3));
  EXPECT_EQ(86400u, properties.MaximumObjectImmutabilityInSeconds);
  EXPECT_EQ(1, properties.IsAligned4KBOverrideEnabled);  // 0x02 reads as set
  EXPECT_EQ(0, properties.IsCloudCloneEnabled);
  EXPECT_EQ(1, properties.IsCloudWriteEnabled);
  EXPECT_EQ(3u, properties.ObjectStoreClass);

  ObjectStoreProperties read{};
  // The class is the last byte, after 11 others. It may be 0 to 3, and 4 is the first value
  // refused.
  const auto unknown = Image().zeros(11).u8(0).bytes();
  EXPECT_EQ(0, unframeBytes(&osCltTrnPrv_UnframeOSObjectStorePropertiesRecord, 12, unknown, 12, 12, read).status);
  const auto four = Image().zeros(11).u8(4).bytes();
  EXPECT_EQ(-9800, unframeBytes(&osCltTrnPrv_UnframeOSObjectStorePropertiesRecord, 12, four, 12, 12, read).status);
}

// Offsets of the nested size fields within an ObjectStore image.
struct StoreOffsets {
  // The state byte follows the u64 id at each version. An offset that stays 0 belongs to a field
  // the version lacks and must not be used for patching, since it would hit the id.
  size_t configState = 8, eraseCount = 0, securityMode = 0, creationDate = 0, lastModifiedDate = 0, capabilities = 0,
         writePolicy = 0, quota = 0, retention = 0, encryption = 0, teamingPolicy = 0, status = 0, storeTeaming = 0;
};

// The ObjectStore record from its table: id 42, configured, key "store-1",
// description "desc", version 9, erase count 3, secure mode, dates, write
// mode 2, quota 1/2, retention 3/4/5, encrypted, an untamed teaming policy,
// a zero status and the store teaming record.
Image objectStoreImage(uint8_t version, StoreOffsets* offsets = nullptr) {
  StoreOffsets at;
  Image image;
  image.u64(42).u8(3).str("store-1").str("desc").u64(9);
  // The erase count comes with version 7 and the security mode with version 11. Both are plain
  // fields without a size in front, so they shift all that follows by 2 and by 1 byte.
  if (version > 6) {
    at.eraseCount = image.size();
    image.u16(3);
  }
  if (version > 10) {
    at.securityMode = image.size();
    image.u8(2);
  }
  at.creationDate = image.size();
  image.date(1, 2, 3, 4, 5, 2024);
  if (version > 4) {
    at.lastModifiedDate = image.size();
    image.date(6, 7, 8, 9, 10, 2025);
  }
  at.capabilities = image.size();
  // Nine capability flags, of which the first and the last are set. A reader that drops or shifts
  // a flag would miss one of the two.
  image.u32(9).u8(1).zeros(7).u8(1);
  at.writePolicy = image.size();
  image.u32(1).u8(2);
  at.quota = image.size();
  image.u32(16).u64(1).u64(2);
  at.retention = image.size();
  image.u32(24).u64(3).u64(4).u64(5);
  if (version > 4) {
    at.encryption = image.size();
    image.u32(1).u8(1);
  }
  if (version > 5) {
    at.teamingPolicy = image.size();
    // The policy's 17310 bytes are the IsTeamed byte, 4 + 17217 for the members, 4 + 4 for the
    // capabilities, 4 + 56 for the bid values and 4 + 16 for the routing. The members' 17217 are a
    // count byte and 64 slots of 4 + 265, sent in full even when no member is configured.
    image.u32(17310).u8(0).u32(17217).u8(0);
    for (int slot = 0; slot < 64; ++slot) image.u32(265).zeros(265);
    image.u32(4).zeros(4).u32(56).zeros(56).u32(16).zeros(16);
  }
  at.status = image.size();
  // The status record has three sizes: 68 at version 4, 83 at 5 and 6, and 91 from 7 on. The
  // reader compares the size field with the one for its version.
  const uint32_t status = version <= 4 ? 68 : version <= 6 ? 83 : 91;
  image.u32(status).zeros(status);
  if (version > 5) {
    at.storeTeaming = image.size();
    image.u32(57).append(storeTeamingImage());
  }
  if (offsets) *offsets = at;
  return image;
}

class ObjectStoreRecord : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ObjectStoreRecord, ReadsEveryVersionsLayout) {
  const uint8_t version = GetParam();
  const Image image = objectStoreImage(version);
  ASSERT_EQ(OSCLTTRN_OBJECT_STORE_RECORD_SIZE(version), image.size());
  // Each marked field belongs to a later version than 4. The security mode is left at zero on
  // purpose of the comparison below, as it does not follow the same rule.
  ObjectStoreType caller{};
  caller.SecureEraseOverwriteCount = 0xEE;
  caller.LastModifiedDateUTC.Year = 1999;
  caller.StorageEncryptionPolicy.IsStoreEncrypted = 0xEE;
  caller.TeamingPolicy.BidProperties.BidFrequency = 0xEE;
  caller.ObjectStoreTeaming.TeamMemberIndex = 0xEE;
  const auto store =
      checkImage<ObjectStoreType>(nullptr, &osCltTrnPrv_UnframeOSObjectStoreRecord, version, image, caller);
  EXPECT_EQ(42u, store.Id);
  EXPECT_EQ(3u, store.ConfigState);
  EXPECT_STREQ("store-1", store.Key.String);
  EXPECT_STREQ("desc", store.Description.String);
  EXPECT_EQ(9u, store.Version);
  EXPECT_EQ(version > 6 ? 3u : 0xEEu, store.SecureEraseOverwriteCount);
  // Below version 11 the mode is not sent, yet the result is 1 and not the caller's 0: the reader
  // sets this field itself instead of leaving it alone.
  EXPECT_EQ(version > 10 ? 2u : 1u, store.ObjectStoreSecurityMode);
  EXPECT_EQ(2024, store.CreationDateUTC.Year);
  EXPECT_EQ(version > 4 ? 2025 : 1999, store.LastModifiedDateUTC.Year);
  EXPECT_EQ(1, store.ObjectStoreCapabilities.SupportStorageModeVariableBlockDedupe);
  EXPECT_EQ(1, store.ObjectStoreCapabilities.SupportCloneExtent);
  EXPECT_EQ(2u, store.WritePolicy.BandwidthMode);
  EXPECT_EQ(2u, store.QuotaPolicy.DedupedDataSizeOnDiskLimit);
  EXPECT_EQ(5u, store.JobRetentionPolicy.DestinationCopyJobRetentionDays);
  EXPECT_EQ(version > 4 ? 1 : 0xEE, store.StorageEncryptionPolicy.IsStoreEncrypted);
  EXPECT_EQ(version > 5 ? 0u : 0xEEu, store.TeamingPolicy.BidProperties.BidFrequency);
  EXPECT_EQ(version > 5 ? 7 : 0xEE, store.ObjectStoreTeaming.TeamMemberIndex);
}

INSTANTIATE_TEST_SUITE_P(Versions, ObjectStoreRecord, ::testing::Values(4, 5, 6, 7, 11), versionName);

TEST(ObjectStoreRecordErrors, EachCheckHasItsCode) {
  StoreOffsets v11;
  const std::vector<uint8_t> good = objectStoreImage(11, &v11).bytes();
  StoreOffsets v4;
  // Version 4 bytes serve two cases: reading them at the wrong version, and reading them at the
  // right version with the wrong record size.
  const std::vector<uint8_t> old = objectStoreImage(4, &v4).bytes();
  struct Case {
    const char* what;
    uint8_t version;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  // The erase count is a u16, so its case writes a u32 two bytes earlier; that clears the low half
  // of the store's version and puts 8 into the count. The key "store-1" has 7 characters, so 8 is
  // wrong. The last case stops at the last modified date: version 5 expects its size, 7, at byte
  // 548, where version 4 bytes hold the capabilities' size, 9.
  const Case cases[] = {
      {"config state 6", 11, withU8(good, v11.configState, 6), -9721},
      {"key size not its length", 11, withU32(good, 9, 8), -9700},
      {"erase count 8", 11, withU32(good, v11.eraseCount - 2, 8), -9769},
      {"security mode 3", 11, withU8(good, v11.securityMode, 3), -9782},
      {"creation date size", 11, withU32(good, v11.creationDate, 8), -9702},
      {"creation date hour 24", 11, withU8(good, v11.creationDate + 6, 24), -9404},
      {"last modified date size", 11, withU32(good, v11.lastModifiedDate, 6), -9702},
      {"capabilities size", 11, withU32(good, v11.capabilities, 8), -9709},
      {"capability 2", 11, withU8(good, v11.capabilities + 4, 2), -9400},
      {"write policy size", 11, withU32(good, v11.writePolicy, 2), -9703},
      {"write mode 4", 11, withU8(good, v11.writePolicy + 4, 4), -9717},
      {"quota size", 11, withU32(good, v11.quota, 17), -9714},
      {"retention size", 11, withU32(good, v11.retention, 23), -9715},
      {"encryption size", 11, withU32(good, v11.encryption, 0), -9742},
      {"teaming policy size", 11, withU32(good, v11.teamingPolicy, 17309), -9751},
      {"IsTeamed 2", 11, withU8(good, v11.teamingPolicy + 4, 2), -9400},
      {"status size of version 5", 11, withU32(good, v11.status, 83), -9708},
      {"store teaming size", 11, withU32(good, v11.storeTeaming, 56), -9753},
      {"store teaming uuid size", 11, withU32(good, v11.storeTeaming + 4, 15), -9752},
      {"version 4 status read at 5", 5, old, -9702},
  };
  for (const Case& c : cases) {
    ObjectStoreType store{};
    const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreRecord, c.version, c.bytes, c.bytes.size(),
                                            OSCLTTRN_OBJECT_STORE_RECORD_SIZE(c.version), store);
    EXPECT_EQ(c.code, result.status) << c.what;
    EXPECT_EQ(0u, result.moved) << c.what;
  }
  // The whole version-4 record read with the version-5 size.
  ObjectStoreType store{};
  // All fields of the 686 bytes are valid at version 4. What fails is the final comparison of the
  // bytes read with the record size passed in.
  EXPECT_EQ(-9220, unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreRecord, 4, old, old.size(), 717, store).status);
  // A security mode of 0 (unknown) is accepted.
  const auto unknownMode = withU8(good, v11.securityMode, 0);
  // 18103 is the full size at version 11. Of it, 4 + 17310 bytes are the teaming policy.
  EXPECT_EQ(
      0,
      unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreRecord, 11, unknownMode, unknownMode.size(), 18103, store).status);
  EXPECT_EQ(0u, store.ObjectStoreSecurityMode);
}

}  // namespace

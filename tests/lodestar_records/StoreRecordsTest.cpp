// Store policies, store status and capabilities, storage mode.
#include <gtest/gtest.h>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_transport/StoreRecords.h"

namespace {

TEST(StorePolicyRecords, QuotaAndRetentionAreBigEndianU64s) {
  const auto quota = checkImage<QuotaPolicyType>(&osCltTrnPrv_FrameOSQuotaPolicyRecord,
                                                 &osCltTrnPrv_UnframeOSQuotaPolicyRecord, 12,
                                                 Image().u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8).u64(0));
  // Eight distinct bytes make a wrong byte order visible, and the zero second limit would expose
  // swapped fields.
  EXPECT_EQ(0x0102030405060708u, quota.UserDataSizeLimit);
  EXPECT_EQ(0u, quota.DedupedDataSizeOnDiskLimit);

  const auto retention = checkImage<JobRetentionPolicyType>(
      &osCltTrnPrv_FrameOSJobRetentionPolicyRecord, &osCltTrnPrv_UnframeOSJobRetentionPolicyRecord, 4,
      Image().u64(30).u64(60).u64(~0ull));
  EXPECT_EQ(30u, retention.DataJobRetentionDays);
  EXPECT_EQ(60u, retention.OriginCopyJobRetentionDays);
  // A value with all 64 bits set passes, so this field has no upper bound.
  EXPECT_EQ(~0ull, retention.DestinationCopyJobRetentionDays);
}

TEST(StorePolicyRecords, WritePolicyModesUpToThree) {
  const auto policy = checkImage<WritePolicyType>(&osCltTrnPrv_FrameOSWritePolicyRecord,
                                                  &osCltTrnPrv_UnframeOSWritePolicyRecord, 12, Image().u8(3));
  EXPECT_EQ(3u, policy.BandwidthMode);

  std::vector<uint8_t> out;
  // 4 is one above the highest mode. The refusal has to come before the write, which the zero
  // output byte confirms.
  const CodecResult framed = frameBytes(&osCltTrnPrv_FrameOSWritePolicyRecord, 12, WritePolicyType{4}, 1, 1, &out);
  EXPECT_EQ(-9717, framed.status);
  EXPECT_EQ(0, out[0]);
  WritePolicyType read{};
  // The reader enforces the same limit with the same code as the framer.
  EXPECT_EQ(-9717, unframeBytes(&osCltTrnPrv_UnframeOSWritePolicyRecord, 12, {4}, 1, 1, read).status);
}

TEST(StorePolicyRecords, EncryptionFlagIsABoolean) {
  const auto policy = checkImage<StorageEncryptionPolicyType>(&osCltTrnPrv_FrameOSStorageEncryptionPolicyRecord,
                                                              &osCltTrnPrv_UnframeOSStorageEncryptionPolicyRecord, 12,
                                                              Image().u8(1));
  EXPECT_EQ(1, policy.IsStoreEncrypted);
  StorageEncryptionPolicyType read{};
  // The reader is the stricter side: it refuses the 2 that the framer below passes on.
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSStorageEncryptionPolicyRecord, 12, {2}, 1, 1, read).status);
  // Framing copies the sender's byte as it is.
  std::vector<uint8_t> out;
  EXPECT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSStorageEncryptionPolicyRecord, 12, StorageEncryptionPolicyType{2}, 1, 1,
                          &out)
                   .status);
  EXPECT_EQ(2, out[0]);
}

// Counters 1..11 by declaration order; the image holds those present.
Image statusImage(uint8_t version, uint8_t discarded = 0) {
  Image image;
  if (version > 4) image.u64(1);  // UserDataSize
  image.u64(2).u64(3);            // UserDataStored, DedupedDataSizeOnDisk
  if (version > 4) image.u64(4);  // DedupeMetaSizeOnDisk
  image.u64(5);                   // DatabaseSizeOnDisk
  if (version > 6) image.u64(6);  // ScratchPadSizeOnDisk
  image.u64(7).u64(8).u64(9).u64(10).u64(11);
  // This byte is on the wire up to version 4 only. It is validated as a boolean: a 2 here makes
  // the whole read fail.
  if (version <= 4) image.u8(discarded);
  return image.u8(1).u8(200).u8(4);  // IsOnline, health level, health status
}

TEST(StoreStatusRecord, SizeAndFieldsFollowTheVersion) {
  ObjectStoreStatusType untouched{};
  // The counters that some versions lack start at 0xEE rather than zero, so the test can tell a
  // field the unframer left alone from one it cleared.
  untouched.UserDataSize = untouched.DedupeMetaSizeOnDisk = untouched.ScratchPadSizeOnDisk = 0xEE;
  // The versions stand on both sides of the two layout changes, 4 to 5 and 6 to 7.
  for (uint8_t version : {4, 5, 6, 7, 12}) {
    SCOPED_TRACE(int(version));
    const Image image = statusImage(version);
    EXPECT_EQ(OSCLTTRN_STATUS_RECORD_SIZE(version), image.size());
    const auto status = checkImage<ObjectStoreStatusType>(nullptr, &osCltTrnPrv_UnframeOSObjectStoreStatusRecord,
                                                          version, image, untouched);
    EXPECT_EQ(version > 4 ? 1u : 0xEEu, status.UserDataSize);
    EXPECT_EQ(2u, status.UserDataStored);
    EXPECT_EQ(version > 4 ? 4u : 0xEEu, status.DedupeMetaSizeOnDisk);
    EXPECT_EQ(5u, status.DatabaseSizeOnDisk);
    EXPECT_EQ(version > 6 ? 6u : 0xEEu, status.ScratchPadSizeOnDisk);
    EXPECT_EQ(11u, status.NumDestinationCopyJobs);
    EXPECT_EQ(1, status.IsOnline);
    EXPECT_EQ(200u, status.HealthStatusLevel);  // not range-checked
    EXPECT_EQ(4u, status.HealthStatus);
  }
  // Eight counters, the extra byte and three closing bytes make 64 + 1 + 3 = 68. Ten counters give
  // 80 + 3 = 83, and the eleventh brings 91.
  EXPECT_EQ(68u, OSCLTTRN_STATUS_RECORD_SIZE(4));
  EXPECT_EQ(83u, OSCLTTRN_STATUS_RECORD_SIZE(6));
  EXPECT_EQ(91u, OSCLTTRN_STATUS_RECORD_SIZE(7));
}

TEST(StoreStatusRecord, VersionMismatchAndBadBooleansFail) {
  ObjectStoreStatusType status{};
  const Image v4 = statusImage(4);
  // Read at version 5 the 68 bytes end inside the record's 83.
  const CodecResult atFive = unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreStatusRecord, 5, v4.bytes(), 68, 68, status);
  EXPECT_EQ(OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW, atFive.status);
  EXPECT_EQ(0u, atFive.moved);
  EXPECT_EQ(-9400,
            unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreStatusRecord, 4, statusImage(4, 2).bytes(), 68, 68, status)
                .status);
  Image offline = statusImage(7);
  // At version 7 eleven u64 counters fill bytes 0 to 87, so 88 is the first single byte.
  offline[88] = 2;  // IsOnline
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreStatusRecord, 7, offline.bytes(), 91, 91, status)
                       .status);
}

TEST(StoreCapabilitiesRecord, NineFlagsEachRefusingTwo) {
  const auto caps = checkImage<ObjectStoreCapabilitiesType>(&osCltTrnPrv_FrameOSCapabilitiesRecord,
                                                            &osCltTrnPrv_UnframeOSCapabilitiesRecord, 12,
                                                            Image().u8(1).u8(0).u8(1).u8(0).u8(0).u8(0).u8(0).u8(0).u8(1));
  // Bytes 0, 2 and 8 of the image are set, and these three fields are the ones that must come out
  // as 1.
  EXPECT_EQ(1, caps.SupportStorageModeVariableBlockDedupe);
  EXPECT_EQ(1, caps.SupportStorageModeNoDedupe);
  EXPECT_EQ(1, caps.SupportCloneExtent);
  EXPECT_EQ(0, caps.SupportWriteSparse);
  for (size_t i = 0; i < 9; ++i) {
    std::vector<uint8_t> bytes(9, 1);
    // The eight other flags stay at the valid value 1, so the refusal is tied to position i.
    bytes[i] = 2;
    ObjectStoreCapabilitiesType read{};
    const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSCapabilitiesRecord, 12, bytes, 9, 9, read);
    EXPECT_EQ(-9400, result.status) << i;
    EXPECT_EQ(0u, result.moved);
  }
}

TEST(StorageModeRecord, DedupeModeByteThenBlockSize) {
  const auto mode = checkImage<StorageModeType>(&osCltTrnPrv_FrameOSObjectStorageModeRecord,
                                                &osCltTrnPrv_UnframeOSObjectStorageModeRecord, 12,
                                                Image().u8(2).u8(0).u8(0).u8(0x10).u8(0));
  EXPECT_EQ(OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE, mode.DedupeMode);
  // The block size is a big-endian u32 after the mode byte: 00 00 10 00 is 4096.
  EXPECT_EQ(4096u, mode.FixedBlockSizeUsed);

  std::vector<uint8_t> out;
  EXPECT_EQ(-9720, frameBytes(&osCltTrnPrv_FrameOSObjectStorageModeRecord, 12, StorageModeType{3, 4096}, 5, 5, &out)
                       .status);
  // Neither the mode nor the valid block size may reach the buffer when the mode is refused.
  EXPECT_EQ(std::vector<uint8_t>(5, 0), out);
  // A mode above one byte is refused, not sent as its low byte.
  EXPECT_EQ(-9720, frameBytes(&osCltTrnPrv_FrameOSObjectStorageModeRecord, 12, StorageModeType{256, 4096}, 5, 5, &out)
                       .status);
  StorageModeType read{};
  EXPECT_EQ(-9720,
            unframeBytes(&osCltTrnPrv_UnframeOSObjectStorageModeRecord, 12, {3, 0, 0, 0x10, 0}, 5, 5, read).status);
}

}  // namespace

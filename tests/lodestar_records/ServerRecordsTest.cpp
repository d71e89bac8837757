// Server capabilities and server properties, from images laid out by hand
// after the version-12 offset table.
#include <gtest/gtest.h>

#include <functional>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_transport/ServerRecords.h"

namespace {

// One row of the capabilities layout: offset at version 12, wire width and
// the version from which the field is on the wire.
struct Row {
  // The version-12 offset doubles as the field's identity: the image builder passes it to the flag
  // callback and derives numbers from it, even when a lower version puts the field elsewhere on
  // the wire.
  uint16_t offset;
  uint8_t width;
  uint8_t from;
};

// Rows must be pushed in ascending offset order, because capabilitiesImage writes them in that
// order and a misplaced row would shift what follows. The table covers 312 bytes without a gap:
// the mode blocks at 7, 18 and 29, for example, end where offset 40 begins.
std::vector<Row> capabilityRows() {
  std::vector<Row> rows;
  auto run = [&rows](uint16_t first, uint16_t count, uint8_t width, uint8_t from) {
    for (uint16_t i = 0; i < count; ++i) rows.push_back({static_cast<uint16_t>(first + i * width), width, from});
  };
  // A mode block is eleven one-byte flags with differing first versions, so `from` needs at least
  // eleven entries. With plain, index 2 of the block at 7 is offset 9 and appears at version 6,
  // while index 9 is offset 16 and waits for version 12.
  auto modes = [&rows](uint16_t first, const std::vector<uint8_t>& from) {
    for (uint16_t i = 0; i < 11; ++i) rows.push_back({static_cast<uint16_t>(first + i), 1, from[i]});
  };
  const std::vector<uint8_t> plain = {5, 5, 6, 5, 5, 5, 5, 7, 7, 12, 12};
  const std::vector<uint8_t> teamed = {6, 6, 6, 6, 6, 6, 6, 7, 7, 12, 12};
  run(0, 6, 1, 4);
  run(6, 1, 1, 9);
  modes(7, plain);
  modes(18, plain);
  modes(29, plain);
  run(40, 1, 1, 5);
  run(41, 1, 1, 11);
  run(42, 1, 1, 5);
  run(43, 1, 1, 11);
  run(44, 6, 1, 5);
  run(50, 3, 1, 7);
  run(53, 1, 1, 8);
  run(54, 1, 1, 9);
  run(55, 1, 1, 10);
  run(56, 3, 1, 11);
  run(59, 2, 1, 6);
  modes(61, teamed);
  modes(72, teamed);
  modes(83, teamed);
  run(94, 4, 1, 6);
  run(98, 1, 8, 12);
  run(106, 2, 1, 12);
  run(108, 8, 4, 5);
  run(140, 1, 4, 12);
  run(144, 2, 8, 5);
  run(160, 8, 8, 4);
  run(224, 4, 8, 5);
  run(256, 1, 8, 6);
  run(264, 1, 8, 12);
  run(272, 4, 4, 12);
  run(288, 3, 8, 5);
  return rows;
}

// Booleans get flag(offset); numbers get 1000 + their version-12 offset.
Image capabilitiesImage(uint8_t version, const std::function<uint8_t(uint16_t)>& flag = [](uint16_t) { return 0; }) {
  // Versions 0 to 3 share the version-4 layout. The upper end needs no clamp because no row starts
  // after version 12, so 13 and 14 give the version-12 image.
  const uint8_t layout = version < 4 ? 4 : version;
  Image image;
  for (const Row& row : capabilityRows()) {
    // Leaving a row out closes the gap, so later fields move down. The u32 run at 108 starts at
    // byte 32 of a version-5 image, since 32 one-byte flags precede it there and the u64 at 98 is
    // absent.
    if (layout < row.from) continue;
    switch (row.width) {
      case 1: image.u8(flag(row.offset)); break;
      case 4: image.u32(1000u + row.offset); break;
      default: image.u64(1000u + row.offset); break;
    }
  }
  return image;
}

ServerCapabilitiesType readCapabilities(uint8_t version, const Image& image) {
  // The null argument stands where a framing function would go, so this record is tested in the
  // reading direction alone.
  return checkImage<ServerCapabilitiesType>(nullptr, &osCltTrnPrv_UnframeOSServerCapabilitiesRecord, version, image);
}

TEST(ServerCapabilitiesRecord, SizeByVersion) {
  // Indexed by version. The first five entries are 6 flags and 8 u64s, 6 + 64 = 70. Version 12
  // adds 50 bytes to the 262 of version 11: 14 flags, 5 u32s and 2 u64s.
  const uint32_t sizes[] = {70, 70, 70, 70, 70, 200, 238, 253, 254, 256, 257, 262, 312, 312, 312};
  for (uint8_t version = 0; version <= 14; ++version) {
    SCOPED_TRACE(int(version));
    EXPECT_EQ(sizes[version], OSCLTTRN_SERVER_CAPABILITIES_RECORD_SIZE(version));
    // The unframer's field table adds up to the same size.
    EXPECT_EQ(sizes[version], osCltTrnPrv_ServerCapabilitiesWireSize(version));
    EXPECT_EQ(sizes[version], capabilitiesImage(version).size());
  }
}

TEST(ServerCapabilitiesRecord, Version4AndBelowImplyVariableBlockModes) {
  for (uint8_t version : {0, 3, 4}) {
    SCOPED_TRACE(int(version));
    // Offset 5 is the one flag set on the wire, so the other true flags below must have been
    // supplied by the unframer.
    const auto caps = readCapabilities(version, capabilitiesImage(version, [](uint16_t at) { return at == 5; }));
    EXPECT_FALSE(caps.SupportUserDataSizeQuotas);
    EXPECT_TRUE(caps.SupportObjectCopy);  // offset 5
    const auto& vb = caps.SupportDataSessionModesForStorageModeVariableBlock;
    EXPECT_TRUE(vb.SupportLowBWWrite);
    EXPECT_TRUE(vb.SupportHighBWWrite);
    EXPECT_TRUE(vb.SupportHighBWRead);
    EXPECT_FALSE(vb.SupportLowBWRead);
    EXPECT_TRUE(caps.SupportObjectStoreServerManagement);
    // The number names its source: 1160 is the u64 at 160, the first of the eight that version 4
    // carries, and 1216 is the last, at 160 + 7 * 8.
    EXPECT_EQ(1160u, caps.MaximumObjectStoresPerListIteration);
    EXPECT_EQ(1216u, caps.MaximumJobRetentionPeriod);
    EXPECT_EQ(0u, caps.MinimumHighBandwidthDataBufferSize);
    // Every other flag of a cleared record stays false (the flags up to
    // SupportTeamingRedundancy are contiguous one-byte booleans).
    int set = 0;
    // Counting through a bool pointer also catches flags that are not named here. The expected 5
    // is one wire flag, three variable-block modes and store management.
    const auto* flags = reinterpret_cast<const bool*>(&caps);
    for (size_t i = 0; i <= offsetof(ServerCapabilitiesType, SupportTeamingRedundancy); ++i) set += flags[i];
    EXPECT_EQ(5, set);
    EXPECT_FALSE(caps.SupportIsvPerObjectImmutability || caps.SupportComplianceMode);
  }
}

TEST(ServerCapabilitiesRecord, Version5And11Layouts) {
  const Image v5 = capabilitiesImage(5);
  // Buffer and section sizes at offset 32, the protocol-version pair at 64.
  EXPECT_EQ(0u, v5.bytes()[32 + 0] | v5.bytes()[33]);
  // 1108 is 0x0454, so its big-endian bytes are 00 00 04 54.
  EXPECT_EQ(1108u, (v5.bytes()[34] << 8) | v5.bytes()[35]);
  const auto caps5 = readCapabilities(5, v5);
  EXPECT_EQ(1108u, caps5.MinimumHighBandwidthDataBufferSize);
  EXPECT_EQ(1144u, caps5.MinimumProtocolVersion);
  EXPECT_EQ(1152u, caps5.MaximumProtocolVersion);
  EXPECT_EQ(1304u, caps5.MaximumDataSessions);
  EXPECT_EQ(0u, caps5.MaximumRegionsPerGetExtentRegionsIteration);
  EXPECT_TRUE(caps5.SupportObjectStoreServerManagement);  // implied below 11
  // Version 5 carries this flag, so the cleared wire byte must win over the value implied for
  // version 4.
  EXPECT_FALSE(caps5.SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWWrite);

  // From version 11 a server may clear store management.
  const auto caps11 = readCapabilities(11, capabilitiesImage(11, [](uint16_t at) { return at == 57; }));
  EXPECT_FALSE(caps11.SupportObjectStoreServerManagement);
  EXPECT_TRUE(caps11.SupportFastRandomReadParentExtents);
}

TEST(ServerCapabilitiesRecord, Version12FieldsAndWireOrder) {
  for (uint8_t version : {12, 13}) {
    SCOPED_TRACE(int(version));
    // Set flags sit beside clear ones, 52 against 53 and 107 against 106, so a field read one byte
    // off shows up. Offset 17 is 7 + 10, the last flag of the first mode block, and 61 opens the
    // first teamed block.
    const auto caps = readCapabilities(version, capabilitiesImage(version, [](uint16_t at) {
                                         return at == 52 || at == 17 || at == 61 || at == 107 || at == 6;
                                       }));
    EXPECT_TRUE(caps.SupportScratchPadRedundancy);  // offset 52
    EXPECT_FALSE(caps.SupportScratchPadOpenParent);  // offset 53
    EXPECT_TRUE(caps.SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWReadOverlappedExtent);
    EXPECT_TRUE(caps.SupportTeamingDataSessionModesForStorageModeVariableBlock.SupportLowBWWrite);
    EXPECT_TRUE(caps.SupportComplianceMode);
    EXPECT_FALSE(caps.SupportIsvPerObjectImmutability);
    EXPECT_TRUE(caps.SupportObjectCopyDestinationCredentials);
    EXPECT_EQ(1098u, caps.CapabilitiesExtendedBitMask);
    EXPECT_EQ(1140u, caps.MaximumOverlappedReadRequestsInFlight);
    EXPECT_EQ(1256u, caps.MaximumRegionsPerGetExtentRegionsIteration);
    EXPECT_EQ(1264u, caps.MaximumVerifyExtentSize);
    EXPECT_EQ(1284u, caps.MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize);
    EXPECT_EQ(1304u, caps.MaximumDataSessions);
  }
}

TEST(ServerCapabilitiesRecord, BooleanTwoAnywhereFails) {
  for (const Row& row : capabilityRows()) {
    if (row.width != 1) continue;
    // The other booleans hold 1, which is valid, so a refusal can only come from the row under
    // test.
    const Image image = capabilitiesImage(12, [&row](uint16_t at) { return at == row.offset ? 2 : 1; });
    ServerCapabilitiesType caps{};
    const CodecResult result =
        unframeBytes(&osCltTrnPrv_UnframeOSServerCapabilitiesRecord, 12, image.bytes(), 312, 312, caps);
    EXPECT_EQ(-9400, result.status) << row.offset;
    EXPECT_EQ(0u, result.moved);
  }
}

TEST(ServerCapabilitiesRecord, ExtendedMaskPredicates) {
  // The masks 5 (binary 101) and 2 (binary 010) share no bit, which lets the VABFB predicate be
  // seen answering both ways.
  EXPECT_TRUE(osClt_IsServerVSA(5));
  EXPECT_FALSE(osClt_IsPartnerVABFB(5));
  EXPECT_TRUE(osClt_IsVerifyBlake3Supported(5));
  EXPECT_TRUE(osClt_IsPartnerVABFB(2));
}

// ---------------------------------------------------------------------------
// Server properties: every number is 100 + its field's position, booleans 1.
struct PropertiesImage {
  Image image;
  // These are positions of four-byte size prefixes inside the image, not sizes. Adding 3 reaches
  // the low byte of the prefix.
  size_t capabilitiesSize = 0, blackoutSize = 0, throttleSize = 0, utcSize = 0;
};

PropertiesImage propertiesImage(uint8_t version) {
  // Clamped to 4..12, so versions 3 and 13 give the images of 4 and 12, and the negotiated version
  // written below is the clamped number.
  const uint8_t v = version < 4 ? 4 : version > 12 ? 12 : version;
  PropertiesImage p;
  Image& i = p.image;
  // A string takes 260 bytes whatever its text. At version 12 three strings, nine u64s and one
  // flag put the UTC time at 780 + 72 + 1 = 853.
  i.str("5.2.1").str("SN-42");
  if (v >= 6) i.str("10.0.0.7");
  i.u64(v);  // NegotiatedProtocolVersion
  i.u64(101);
  if (v >= 5) i.u64(102).u64(103);
  i.u64(104);
  if (v >= 5) i.u64(105);
  i.u8(1);  // ObjectLockResourcesUnavailable
  i.u64(106).u64(107).u64(108);
  p.utcSize = i.size();
  i.date(1, 2, 3, 4, 5, 2026).date(6, 7, 8, 9, 10, 2026);
  i.u64(109).u64(110);
  i.u8(1);
  if (v >= 6) i.u8(0).u8(1);
  if (v >= 5) i.u8(1).u8(0).u8(1);
  p.capabilitiesSize = i.size();
  const Image caps = capabilitiesImage(v);
  i.u32(static_cast<uint32_t>(caps.size())).append(caps);
  p.blackoutSize = i.size();
  // The prefix must equal the bytes after it: 1 + 5 + 5 + 60 = 71, or 141 with the 130 trailing
  // zeros of version 4. The five zeros are the first primary window, and the next five bytes are
  // the second, which starts at hour 23.
  i.u32(v <= 4 ? 141 : 71).u8(1).zeros(5).u8(1).u8(23).u8(59).u8(0).u8(0).zeros(v <= 4 ? 130 : 60);
  p.throttleSize = i.size();
  i.u32(190).u64(111).zeros(182);
  i.u8(1).u64(112);
  if (v >= 5) i.u8(0).u8(1);
  return p;
}

TEST(ServerPropertiesRecord, ImagesAtEveryVersion) {
  // Indexed by version - 3. Version 5 is 89 bytes longer than 4 although its blackout policy is 70
  // shorter: three counters add 24, five flags 5 and the capabilities 130.
  const uint32_t sizes[] = {1030, 1030, 1119, 1419, 1434, 1435, 1437, 1438, 1443, 1493, 1493};
  for (uint8_t version = 3; version <= 13; ++version) {
    SCOPED_TRACE(int(version));
    const uint8_t v = version < 4 ? 4 : version;
    const PropertiesImage p = propertiesImage(version);
    ASSERT_EQ(sizes[version - 3], p.image.size());
    EXPECT_EQ(sizes[version - 3], OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(version));
    const auto props = checkImage<ServerPropertiesType>(nullptr, &osCltTrnPrv_UnframeOSServerPropertiesRecord,
                                                        version, p.image);
    EXPECT_STREQ("5.2.1", props.SoftwareVersion.String);
    EXPECT_STREQ("SN-42", props.SerialNumber.String);
    EXPECT_STREQ(v >= 6 ? "10.0.0.7" : "", props.ManagementAddress.String);
    EXPECT_EQ(101u, props.FreeCommandSessions);
    EXPECT_EQ(v >= 5 ? 103u : 0u, props.OriginCopySessionsLimit);
    EXPECT_EQ(104u, props.FreeDataSessions);
    EXPECT_EQ(v >= 5 ? 105u : 0u, props.DataSessionsLimit);
    EXPECT_TRUE(props.ObjectLockResourcesUnavailable);
    EXPECT_EQ(108u, props.FreeDedupeStores);
    EXPECT_EQ(3, props.SystemTimeUTC.Hours);
    EXPECT_EQ(10, props.SystemTimeLocal.Month);
    EXPECT_EQ(110u, props.DiskSpaceFree);
    EXPECT_EQ(v >= 6 ? 1 : 0, props.OpaqueBytes[2]);
    EXPECT_EQ(v >= 5, props.CanClientCreateObjectStores);
    EXPECT_FALSE(props.CanClientSetServerProperties);
    EXPECT_EQ(v >= 5, props.CanClientManageClientPermissions);
    EXPECT_EQ(1160u, props.ServerCapabilities.MaximumObjectStoresPerListIteration);
    EXPECT_EQ(v >= 5 ? 1304u : 0u, props.ServerCapabilities.MaximumDataSessions);
    EXPECT_EQ(1, props.CopyJobBlackoutPolicy.BlackoutNowOverrideInPlace);
    EXPECT_EQ(23, props.CopyJobBlackoutPolicy.PrimaryBlackoutWindow[1].BlackoutWindowStartTimeHoursLocal);
    EXPECT_EQ(111u, props.CopyJobThrottlePolicy.GeneralBandwidthThrottleBytesPerSecond);
    EXPECT_TRUE(props.IsCurrentlyInCopyJobBlackout);
    EXPECT_EQ(112u, props.CurrentCopyJobThrottleBytesPerSecond);
    EXPECT_FALSE(props.IsClientPermissionsCheckingEnabled);
    EXPECT_EQ(v >= 5, props.IsServerStorageEncrypted);
  }
}

TEST(ServerPropertiesRecord, Version12Offsets) {
  const PropertiesImage p = propertiesImage(12);
  EXPECT_EQ(853u, p.utcSize);
  EXPECT_EQ(897u, p.capabilitiesSize);
  EXPECT_EQ(1213u, p.blackoutSize);
  EXPECT_EQ(1288u, p.throttleSize);
  // 1288 + 4 + 190 = 1482. The u64 after this flag fills 1483 to 1490 and leaves the last two
  // flags at 1491 and 1492.
  EXPECT_EQ(1u, p.image.bytes()[1482]);  // IsCurrentlyInCopyJobBlackout
  EXPECT_EQ(0u, p.image.bytes()[1491]);  // IsClientPermissionsCheckingEnabled
  EXPECT_EQ(1u, p.image.bytes()[1492]);  // IsServerStorageEncrypted
}

void expectPropertiesFailure(uint8_t version, Image image, int32_t code) {
  ServerPropertiesType props{};
  const auto size = static_cast<uint32_t>(image.size());
  const CodecResult result =
      unframeBytes(&osCltTrnPrv_UnframeOSServerPropertiesRecord, version, image.bytes(), size, size, props);
  EXPECT_EQ(code, result.status);
  EXPECT_EQ(0u, result.moved);
}

TEST(ServerPropertiesRecord, WrongNestedSizesAndBadBytesFail) {
  PropertiesImage p = propertiesImage(12);
  Image image = p.image;
  image[p.capabilitiesSize + 2] = 0x01;  // 312 -> 262: 00 00 01 06
  // 262 is the capabilities size of version 11, a real length but the wrong one here. 312 is
  // 0x0138, so its high byte is already 1 and this low byte alone changes.
  image[p.capabilitiesSize + 3] = 0x06;
  expectPropertiesFailure(12, image, -9710);

  PropertiesImage v5 = propertiesImage(5);
  image = v5.image;
  // 141 is the version-4 length, so the accepted size has to follow the version being read.
  image[v5.blackoutSize + 3] = 141;
  expectPropertiesFailure(5, image, -9704);

  image = p.image;
  image[p.throttleSize + 3] = 189;
  expectPropertiesFailure(12, image, -9705);

  image = p.image;
  // The 11 skips the UTC time: 4 bytes of size and 7 of content.
  image[p.utcSize + 11 + 3] = 8;  // the local time's size
  expectPropertiesFailure(12, image, -9702);

  image = p.image;
  image[p.utcSize + 4 + 2] = 24;  // UTC hours
  expectPropertiesFailure(12, image, -9404);

  image = p.image;
  image[2] = 1;  // SoftwareVersion size 256
  image[3] = 0;
  expectPropertiesFailure(12, image, -9700);

  image = p.image;
  image[891] = 2;  // an opaque byte
  expectPropertiesFailure(12, image, -9400);

  // A version-4 record read at version 5 fails.
  const Image v4 = propertiesImage(4).image;
  ServerPropertiesType props{};
  // The four session counters of version 5 shift the fields: the
  // ObjectLockResourcesUnavailable byte lands on the low byte of 108.
  const CodecResult atFive =
      unframeBytes(&osCltTrnPrv_UnframeOSServerPropertiesRecord, 5, v4.bytes(), v4.size(), 1119, props);
  EXPECT_EQ(OSCLTTRN_ERR_BOOLEAN, atFive.status);
  EXPECT_EQ(0u, atFive.moved);
}

}  // namespace

// Secure-session and bid-support records, the transport session tag and the
// client permissions record.
#include <gtest/gtest.h>

#include <cstring>

#include "ObjectRecordsTestSupport.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/ClientPermissionsRecords.h"

namespace {

// Builds record images field by field, runs the record functions over them and compares fields,
// status codes and the count of bytes moved. A null framer passed to checkImage marks a record
// that is tested for reading only. Refused input must give its own code. The session tag tests
// take another path: a fixture calls the log function with optional parts and returns the text
// left in its context, so one instance can be reused for several tags.
Image secureSessionImage(uint32_t keyLength, uint32_t iterations) {
  Image image;
  image.u32(keyLength);
  for (int i = 0; i < 64; ++i) image.u8(static_cast<uint8_t>(0xA0 + i));
  return image.u32(iterations);
}

TEST(SecureSessionRecord, ReadsKeyAndIterations) {
  // The image is 4 + 64 + 4 = 72 bytes. All 64 key bytes are on the wire whatever the key length
  // says, so with a length of 48 the last one, 0xA0 + 63 = 0xDF, is still read.
  const auto session = checkImage<SecureSessionAncilliariesType>(nullptr, &osCltTrnPrv_UnframeOSSecureSessionRecord, 11,
                                                                 secureSessionImage(48, 10000));
  EXPECT_EQ(48u, session.KeyLength);
  EXPECT_EQ(0xA0, session.Key[0]);
  EXPECT_EQ(0xDF, session.Key[63]);
  EXPECT_EQ(10000u, session.HashingIterations);

  // Not in secure mode, or a key without iterations, is left to the login.
  for (const auto& [length, iterations] : {std::pair{0u, 0u}, {32u, 0u}, {64u, 0xFFFFFFFFu}}) {
    SecureSessionAncilliariesType read{};
    const auto bytes = secureSessionImage(length, iterations).bytes();
    EXPECT_EQ(0, unframeBytes(&osCltTrnPrv_UnframeOSSecureSessionRecord, 11, bytes, 72, 72, read).status);
  }
}

TEST(SecureSessionRecord, RefusesOddLengthsAndFewIterations) {
  struct Case {
    uint32_t length, iterations;
    int32_t code;
  } const cases[] = {{16, 10000, -9785}, {65, 10000, -9785}, {0, 5000, -9786}, {32, 9999, -9786}};
  // The first two cases fail on the length alone, since 10000 iterations are accepted. The other
  // two have a valid length and too few iterations: 9999 is one short, and 5000 is refused even
  // with no key, where 0 passes.
  for (const Case& c : cases) {
    SecureSessionAncilliariesType read{};
    const auto bytes = secureSessionImage(c.length, c.iterations).bytes();
    const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSSecureSessionRecord, 11, bytes, 72, 72, read);
    EXPECT_EQ(c.code, result.status) << c.length << " " << c.iterations;
    EXPECT_EQ(0u, result.moved);
  }
  // A frame that ends inside the key leaves the key bytes that were there.
  SecureSessionAncilliariesType read{};
  const auto bytes = secureSessionImage(32, 10000).bytes();
  // Of the 72 bytes only 40 are there: 4 for the length and 36 for the key. Key[35] is therefore
  // the last byte filled and Key[36] keeps its zero.
  EXPECT_EQ(-9216, unframeBytes(&osCltTrnPrv_UnframeOSSecureSessionRecord, 11, bytes, 40, 72, read).status);
  EXPECT_EQ(0xA0 + 35, read.Key[35]);
  EXPECT_EQ(0, read.Key[36]);
}

TEST(BidSupportRecords, ReadTheirFieldsInOrder) {
  const auto space = checkImage<BidSpaceStatisticsType>(nullptr, &osCltTrnPrv_UnframeOSBidSpaceStatisticsRecord, 12,
                                                        Image().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6));
  EXPECT_EQ(1u, space.ServerDiskCapacity);
  EXPECT_EQ(6u, space.ObjectStoreSizeOnDisk);
  BidSpaceStatisticsType wrongSize{};
  const auto spaceBytes = Image().zeros(48).bytes();
  // The bytes are a complete 48-byte record, but the caller announces 56, and that disagreement
  // alone is refused.
  EXPECT_EQ(-9220,
            unframeBytes(&osCltTrnPrv_UnframeOSBidSpaceStatisticsRecord, 12, spaceBytes, 48, 56, wrongSize).status);

  const auto policy =
      checkImage<KeyHashPolicyType>(nullptr, &osCltTrnPrv_UnframeOSKeyHashPolicyRecord, 12, Image().u32(64).u32(4));
  EXPECT_EQ(64u, policy.SparseIndexSparseness);
  EXPECT_EQ(4u, policy.NumberOfKeyHashBytes);

  const auto region =
      checkImage<TeamMemberObjectRegionType>(nullptr, &osCltTrnPrv_UnframeOSTeamMemberObjectRegionRecord, 12,
                                             Image().u64(0x8000000000000001ull).u64(4096).u64(8192).u64(3).u8(1));
  EXPECT_EQ(0x8000000000000001ull, region.TeamMemberBitmask);
  EXPECT_EQ(8192u, region.Size);
  EXPECT_EQ(1, region.HasData);
  TeamMemberObjectRegionType bad{};
  // Four zero words fill 32 bytes, so the 2 lands on the flag in byte 33.
  const auto badRegion = Image().zeros(32).u8(2).bytes();
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSTeamMemberObjectRegionRecord, 12, badRegion, 33, 33, bad).status);
}

class SessionTag : public ::testing::Test {
 public:
  LogContextType context = *quietContext();
  // A null address also clears the flag that says a peer is present. The peer starts zeroed and
  // the copy leaves out the terminator, so the text stays terminated only while the address is
  // shorter than the field.
  std::string tag(bool haveSocket, int socket, const char* address, bool haveIndex = false, uint8_t index = 0) {
    AddressPortType peer{};
    if (address) {
      peer.Address.StringSize = static_cast<uint32_t>(std::strlen(address));
      std::memcpy(peer.Address.String, address, peer.Address.StringSize);
    }
    osCltTrnPrv_SetTubeLogSessionInfo(&context, 8, "TC", haveSocket, socket, address != nullptr, &peer, haveIndex,
                                      index);
    EXPECT_EQ(8u, context.LogModule);
    return context.SessionInfo;
  }
};

TEST_F(SessionTag, JoinsThePartsWithPlaceholders) {
  // The socket number is right-aligned to three places, so 5 takes two more blanks and 12 takes
  // one.
  EXPECT_EQ("TC :   5 : 10.1.2.3 : Ix", tag(true, 5, "10.1.2.3"));
  EXPECT_EQ("TC : Skt : Addr : Ix", tag(false, 0, nullptr));
  EXPECT_EQ("TC :  12 : host : 63", tag(true, 12, "host", true, 63));
}

TEST_F(SessionTag, KeepsTheTailOfALongAddress) {
  const std::string address = "abcdefghij0123456789ABCDEFGHIJ";  // 30 characters
  const std::string text = tag(true, 5, address.c_str(), true, 1);
  // The part before the address takes 11 characters and the last 20 of the address follow, which
  // gives 31. The index 1 no longer appears in the text.
  EXPECT_EQ("TC :   5 : " + address.substr(10), text);
  EXPECT_EQ(31u, text.size());
}

// ---------------------------------------------------------------------------

Image permissionsImage(const std::string& identifier, const std::string& description, uint8_t a, uint8_t b, uint8_t c) {
  return Image().str(identifier).str(description).u8(a).u8(b).u8(c);
}

TEST(ClientPermissionsRecord, RoundTripsAndChecksFlagsAndStrings) {
  const Image image = permissionsImage(longText(255), "", 1, 0, 1);
  // Each string takes 4 + 256 bytes whatever its length, so the record is 2 * 260 + 3 = 523 bytes.
  // An identifier of 255 characters still leaves room for the final zero.
  ASSERT_EQ(OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE, image.size());
  const auto permissions = checkImage<ClientPermissionsType>(&osCltTrnPrv_FrameOSClientPermissionsRecord,
                                                             &osCltTrnPrv_UnframeOSClientPermissionsRecord, 5, image);
  EXPECT_EQ(255u, permissions.ClientIdentifierString.StringSize);
  EXPECT_EQ(0u, permissions.DescriptionString.StringSize);
  EXPECT_EQ(1, permissions.CanCreateObjectStores);
  EXPECT_EQ(1, permissions.CanManageClientPermissions);

  ClientPermissionsType read{};
  const auto flagTwo = permissionsImage("id", "d", 0, 2, 0).bytes();
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSClientPermissionsRecord, 5, flagTwo, 523, 523, read).status);
  // After the 4-byte length, "id" and its zero use bytes 0 to 2 of the text. Byte 3 is padding and
  // must be zero too.
  const auto stray = withU8(permissionsImage("id", "d", 0, 0, 0).bytes(), 4 + 3, 'x');
  EXPECT_EQ(-9700, unframeBytes(&osCltTrnPrv_UnframeOSClientPermissionsRecord, 5, stray, 523, 523, read).status);

  // A flag of 2 goes out as 2; a bad identifier is refused before any byte.
  ClientPermissionsType record{};
  record.CanSetServerProperties = 2;
  std::vector<uint8_t> out;
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSClientPermissionsRecord, 5, record, 523, 523, &out).status);
  // The flags follow the two strings at 520, 521 and 522, and this is the middle one.
  EXPECT_EQ(2, out[521]);
  record.ClientIdentifierString.StringSize = 256;
  std::memset(record.ClientIdentifierString.String, 'i', 256);
  const CodecResult refused = frameBytes(&osCltTrnPrv_FrameOSClientPermissionsRecord, 5, record, 523, 523, &out);
  EXPECT_EQ(-9700, refused.status);
  EXPECT_EQ(0u, refused.moved);
  EXPECT_EQ(std::vector<uint8_t>(523, 0), out);
}

}  // namespace

// Object list filter, client credentials filter and list handle records.
#include <gtest/gtest.h>

#include <cstring>

#include "ObjectRecordsTestSupport.h"
#include "mod_transport/ListRecords.h"

namespace {

// Fixed records and byte images of the same content are built side by side, so that framing can be
// compared byte for byte and reading field by field. The image builders take the protocol version
// and leave out the fields which that version does not carry. The round trips go through
// checkFramedImage and checkImage, while the refusal tests patch one value of a good image or
// record and look at the status and at how far the cursor moved. A caller record filled beforehand
// shows which fields a read leaves alone.
CredentialsType credentials() {
  CredentialsType value{};
  value.VendorString = counted<StringType>("acme");
  value.ProductVersionString = counted<StringType>("7.1");
  value.IdentifierString = counted<StringType>("backup");
  value.PasswordString = counted<StringType>("secret");
  return value;
}

// The password has no place in this image although credentials() sets one. A string takes 260
// bytes, a u32 size and 256 bytes of text, so the match byte and two strings make 521 bytes and
// the product version raises that to 781.
Image credentialsFilterImage(uint8_t version) {
  Image image;
  image.u8(1).str("acme");
  if (version > 10) image.str("7.1");
  return image.str("backup");
}

ObjectListFilterType listFilter() {
  ObjectListFilterType filter{};
  filter.KeyFilter.Key = counted<KeyType>("dir/");
  // The leading 1 is the byte that precedes the tag text in the image. KeyFilter and
  // NegativeTagListFilter leave theirs at zero, which is why listFilterImage writes 0, 1 and 0.
  filter.TagListFilter = {1, counted<TagListType>("imm")};
  filter.NegativeTagListFilter.TagList = counted<TagListType>("tmp");
  filter.CreatedDatePeriodFilter = {{0, 0, 0, 1, 1, 2020}, {59, 59, 23, 31, 12, 2030}};
  filter.CreatedByCredentialsFilter = {1, credentials()};
  return filter;
}

// Each nested record follows a u32 with its size: 261 is a flag byte and a 260-byte string, 517 a
// flag byte and a 4 + 512 tag list, 22 two dates of 11 bytes. The second period is the modified
// one, which listFilter() leaves zero, so blank dates must pass the framing checks.
Image listFilterImage(uint8_t version) {
  Image image;
  image.u32(261).u8(0).str("dir/");
  image.u32(517).u8(1).str("imm", 512);
  if (version > 4) image.u32(517).u8(0).str("tmp", 512);
  image.u32(22).date(0, 0, 0, 1, 1, 2020).date(59, 59, 23, 31, 12, 2030);
  image.u32(22).date(0, 0, 0, 0, 0, 0).date(0, 0, 0, 0, 0, 0);
  if (version > 10) image.u32(781).append(credentialsFilterImage(version));
  return image;
}

TEST(ObjectListFilterRecord, LayoutByVersion) {
  // Version 5 adds the negative tag list, 4 + 517 bytes, so 838 becomes 1359. Version 11 adds the
  // credentials filter, 4 + 781 bytes, so 1359 becomes 2144. Version 10 is the last one before
  // that step.
  for (const auto& [version, size] : {std::pair<uint8_t, size_t>{4, 838}, {5, 1359}, {10, 1359}, {11, 2144}}) {
    SCOPED_TRACE(int(version));
    const Image image = listFilterImage(version);
    ASSERT_EQ(size, image.size());
    ASSERT_EQ(size, OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(version));
    checkFramedImage(&osCltTrnPrv_FrameOSObjectListFilter, version, listFilter(), image);
  }
}

TEST(ObjectListFilterRecord, NestedFailuresReachTheCaller) {
  ObjectListFilterType filter = listFilter();
  // The buffer is large enough here, but the record size passed in is that of version 10, and the
  // 2144 bytes framed at version 11 do not match it.
  EXPECT_EQ(-9219, frameBytes(&osCltTrnPrv_FrameOSObjectListFilter, 11, filter, 2144, 1359).status);
  filter.ModifiedDatePeriodFilter.EndDate.Minutes = 60;
  EXPECT_EQ(-9405, frameBytes(&osCltTrnPrv_FrameOSObjectListFilter, 11, filter, 2144, 2144).status);
  filter = listFilter();
  // The text "tmp" has three characters, so a size of 2 disagrees with where the text ends.
  filter.NegativeTagListFilter.TagList.StringSize = 2;
  EXPECT_EQ(-9700, frameBytes(&osCltTrnPrv_FrameOSObjectListFilter, 11, filter, 2144, 2144).status);
  // Below 5 the negative tag list is not sent, so not judged either.
  EXPECT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSObjectListFilter, 4, filter, 838, 838).status);
}

TEST(ClientCredentialsFilterRecord, CarriesTheProductVersionFrom11AndNeverThePassword) {
  for (const auto& [version, size] : {std::pair<uint8_t, size_t>{4, 521}, {10, 521}, {11, 781}, {12, 781}}) {
    SCOPED_TRACE(int(version));
    const Image image = credentialsFilterImage(version);
    ASSERT_EQ(size, image.size());
    ASSERT_EQ(size, OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(version));
    // Framing a record that holds every string gives the image.
    checkFramedImage(&osCltTrnPrv_FrameOSClientCredentialsFilterRecord, version,
                     ClientCredentialsFilterType{1, credentials()}, image);
    // The caller's strings show what a read leaves untouched: "old" survives below version 11, and
    // "kept" survives at all four versions because the record has no password field.
    ClientCredentialsFilterType caller{};
    caller.ClientCredentials.ProductVersionString = counted<StringType>("old");
    caller.ClientCredentials.PasswordString = counted<StringType>("kept");
    const auto read = checkImage<ClientCredentialsFilterType>(
        nullptr, &osCltTrnPrv_UnframeOSClientCredentialsFilterRecord, version, image, caller);
    EXPECT_EQ(1, read.ExactMatch);
    EXPECT_STREQ("acme", read.ClientCredentials.VendorString.String);
    EXPECT_STREQ(version > 10 ? "7.1" : "old", read.ClientCredentials.ProductVersionString.String);
    EXPECT_STREQ("backup", read.ClientCredentials.IdentifierString.String);
    EXPECT_STREQ("kept", read.ClientCredentials.PasswordString.String);
  }
}

TEST(ClientCredentialsFilterRecord, RefusesBadInput) {
  ClientCredentialsFilterType filter{2, credentials()};
  // With 256 characters in a 256-byte field there is no room left for the closing zero, so the
  // string is refused. The match value 2 goes out before that, which the first output byte shows,
  // yet the cursor stays at the start.
  filter.ClientCredentials.VendorString.StringSize = 256;
  std::memset(filter.ClientCredentials.VendorString.String, 'v', 256);
  std::vector<uint8_t> out;
  const CodecResult framed = frameBytes(&osCltTrnPrv_FrameOSClientCredentialsFilterRecord, 11, filter, 781, 781, &out);
  EXPECT_EQ(-9700, framed.status);
  EXPECT_EQ(0u, framed.moved);
  EXPECT_EQ(2, out[0]);  // the match byte went out unjudged
  EXPECT_EQ(0, out[1]);

  const std::vector<uint8_t> good = credentialsFilterImage(11).bytes();
  ClientCredentialsFilterType read{};
  const auto matchTwo = withU8(good, 0, 2);
  EXPECT_EQ(-9400,
            unframeBytes(&osCltTrnPrv_UnframeOSClientCredentialsFilterRecord, 11, matchTwo, 781, 781, read).status);
  // In the version 11 image the identifier's size field lies at 1 + 260 + 260 = 521. "backup" has
  // six characters, so 5 is not its length.
  const auto badIdentifier = withU32(good, 521, 5);
  const CodecResult result =
      unframeBytes(&osCltTrnPrv_UnframeOSClientCredentialsFilterRecord, 11, badIdentifier, 781, 781, read);
  EXPECT_EQ(-9700, result.status);
  EXPECT_EQ(0u, result.moved);
}

// A wrong uuidSize changes just the number in the size field. The 16 UUID bytes still follow, so
// the image keeps its 37 bytes and the size check alone decides.
Image listHandleImage(uint8_t version, uint8_t ordered = 1, uint32_t uuidSize = 16) {
  Image image;
  if (version > 4) image.u64(0x1122334455667788ull);
  if (version > 5) image.u8(ordered);
  image.u64(4242);
  if (version > 5) {
    image.u32(uuidSize);
    for (uint8_t i = 0; i < 16; ++i) image.u8(static_cast<uint8_t>(0x50 + i));
  }
  return image;
}

TEST(ListHandleRecord, GrowsWithTheVersion) {
  for (const auto& [version, size] : {std::pair<uint8_t, size_t>{4, 8}, {5, 16}, {6, 37}, {12, 37}}) {
    SCOPED_TRACE(int(version));
    const Image image = listHandleImage(version);
    ASSERT_EQ(size, image.size());
    ASSERT_EQ(size, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(version));
    // The 0xEE marks must survive where the version lacks the field: Magic arrives with version 5,
    // the flag and the UUID with version 6. The UUID starts out zero, so its last byte reads 0
    // below 6 and 0x50 + 15 = 0x5F from there on.
    ListHandleType caller{};
    caller.Magic = 0xEE;
    caller.OrderedByUUID = 0xEE;
    const auto handle = checkImage<ListHandleType>(&osCltTrnPrv_FrameOSListHandleRecord,
                                                   &osCltTrnPrv_UnframeOSListHandleRecord, version, image, caller);
    EXPECT_EQ(version > 4 ? 0x1122334455667788ull : 0xEEu, handle.Magic);
    EXPECT_EQ(version > 5 ? 1 : 0xEE, handle.OrderedByUUID);
    EXPECT_EQ(4242u, handle.WaypointID);
    EXPECT_EQ(version > 5 ? 0x5F : 0, handle.WaypointUUID.UUID[15]);
  }
}

TEST(ListHandleRecord, RefusesBadFlagAndUuidSize) {
  ListHandleType handle{};
  for (const auto& [bytes, code] :
       {std::pair{listHandleImage(6, 2).bytes(), -9400}, std::pair{listHandleImage(6, 1, 17).bytes(), -9752}}) {
    const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSListHandleRecord, 6, bytes, 37, 37, handle);
    EXPECT_EQ(code, result.status);
    EXPECT_EQ(0u, result.moved);
  }
  EXPECT_EQ(-9701, OSCLTTRN_NESTED_LIST_HANDLE.code);
}

}  // namespace

// Key, tag list, store list, date period, address and job status filters.
#include <gtest/gtest.h>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"

namespace {

// Builds byte images of filter records by hand and compares them with what the framers write and
// the unframers read. Good images go through checkImage, which hands back the decoded record so
// that its fields can be checked. Bad ones go through frameBytes or unframeBytes, whose two
// trailing sizes are the buffer length and then the record size. Those tests pin the exact error
// code and, in places, what was already stored when the codec gave up and that the cursor had not
// moved. The last tests combine the small filters into a list filter with a size in front of each
// part.
TEST(KeyFilterRecord, ExactMatchAndThreeCharacterKey) {
  Image image = Image().u8(1).u32(3).u8('a').u8('b').u8('c').zeros(253);
  ASSERT_EQ(261u, image.size());
  const auto filter =
      checkImage<KeyFilterType>(&osCltTrnPrv_FrameOSKeyFilter, &osCltTrnPrv_UnframeOSKeyFilter, 12, image);
  EXPECT_EQ(1, filter.ExactMatch);
  EXPECT_EQ(3u, filter.Key.StringSize);
  EXPECT_STREQ("abc", filter.Key.String);
}

TEST(KeyFilterRecord, BadKeysAndFlagsFail) {
  // Text after the terminating zero.
  KeyFilterType filter{1, counted<KeyType>("abc")};
  // StringSize is 3, so the text ends at index 3 and index 10 lies in the padding, which has to
  // stay zero.
  filter.Key.String[10] = 'z';
  std::vector<uint8_t> out;
  EXPECT_EQ(-9700, frameBytes(&osCltTrnPrv_FrameOSKeyFilter, 12, filter, 261, 261, &out).status);
  EXPECT_EQ(1, out[0]);  // the flag byte was already written
  Image image = Image().u8(0).str("abc");
  // The flag and the size take the first 5 bytes, so image byte 15 is Key.String[10].
  image[5 + 10] = 'z';
  KeyFilterType read{};
  EXPECT_EQ(-9700, unframeBytes(&osCltTrnPrv_UnframeOSKeyFilter, 12, image.bytes(), 261, 261, read).status);
  EXPECT_EQ('z', read.Key.String[10]);  // stored before it was judged

  // The key is good here, so -9400 can only come from the flag.
  Image twoFlag = Image().u8(2).str("abc");
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSKeyFilter, 12, twoFlag.bytes(), 261, 261, read).status);
}

TEST(TagListFilterRecord, FullTagListPassesOverlongSizeFails) {
  // 511 is the longest text that fits, because the 512-byte field must also hold the terminating
  // zero. The record is 1 + 4 + 512 = 517 bytes.
  const std::string tags(511, 't');
  const auto filter = checkImage<TagListFilterType>(&osCltTrnPrv_FrameOSTagListFilter,
                                                    &osCltTrnPrv_UnframeOSTagListFilter, 12,
                                                    Image().u8(1).str(tags, 512));
  EXPECT_EQ(511u, filter.TagList.StringSize);

  TagListFilterType bad = filter;
  // Only the size changes: 512 would leave no room for the terminating zero.
  bad.TagList.StringSize = 512;
  EXPECT_EQ(-9700, frameBytes(&osCltTrnPrv_FrameOSTagListFilter, 12, bad, 517, 517).status);
  Image image = Image().u8(1).str(tags, 512);
  // The size sits in bytes 1 to 4 and starts as 511, 00 00 01 FF, so two bytes have to change to
  // make it 512.
  image[4] = 0;  // StringSize 512 big-endian: 00 00 02 00
  image[3] = 2;
  image[1] = image[2] = 0;
  TagListFilterType read{};
  EXPECT_EQ(-9700, unframeBytes(&osCltTrnPrv_UnframeOSTagListFilter, 12, image.bytes(), 517, 517, read).status);
  Image twoFlag = Image().u8(2).str("x", 512);
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSTagListFilter, 12, twoFlag.bytes(), 517, 517, read).status);
}

TEST(ObjectStoreListFilterRecord, IsABareKeyFilter) {
  // The wrapper adds no size or flag of its own, so the image is the 261 bytes of a key filter.
  Image image = Image().u8(0).str("store-7");
  const auto filter = checkImage<ObjectStoreListFilterType>(&osCltTrnPrv_FrameOSObjectStoreListFilter,
                                                            &osCltTrnPrv_UnframeOSObjectStoreListFilter, 4, image);
  EXPECT_STREQ("store-7", filter.KeyFilter.Key.String);

  // A wrong size: framing writes all 261 bytes first; unframing fails inside the key filter.
  std::vector<uint8_t> out;
  EXPECT_EQ(-9219, frameBytes(&osCltTrnPrv_FrameOSObjectStoreListFilter, 4, filter, 265, 265, &out).status);
  EXPECT_TRUE(std::equal(image.bytes().begin(), image.bytes().end(), out.begin()));
  Image longer = image;
  // The padding makes 265 bytes really available, so the failure comes from the record size and
  // not from a short buffer.
  longer.zeros(4);
  ObjectStoreListFilterType read{};
  const CodecResult result =
      unframeBytes(&osCltTrnPrv_UnframeOSObjectStoreListFilter, 4, longer.bytes(), 265, 265, read);
  EXPECT_EQ(-9220, result.status);
  // A failed read leaves the cursor at the start of the record, even after fields were read.
  EXPECT_EQ(0u, result.moved);
}

TEST(DatePeriodRecord, TwoSizedDatesInOrderGiven) {
  // The end before the start is not the codec's business.
  Image image = Image().date(1, 2, 3, 4, 5, 2026).date(0, 0, 0, 1, 1, 2000);
  // Each date is a four-byte size followed by 7 bytes, so two of them take 2 * 11 = 22.
  ASSERT_EQ(22u, image.size());
  EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 7}), std::vector<uint8_t>(image.bytes().begin(), image.bytes().begin() + 4));
  const auto period = checkImage<DatePeriodType>(&osCltTrnPrv_FrameOSDatePeriodRecord,
                                                 &osCltTrnPrv_UnframeOSDatePeriodRecord, 12, image);
  EXPECT_EQ(2026, period.StartDate.Year);
  EXPECT_EQ(3, period.StartDate.Hours);
  EXPECT_EQ(2000, period.EndDate.Year);
}

TEST(DatePeriodRecord, WrongDateSizeOrBadDateFails) {
  Image image = Image().date(1, 2, 3, 4, 5, 2026).date(0, 0, 0, 1, 1, 2000);
  // The second date starts at byte 11, so byte 14 is the low byte of its size, which must be 7.
  image[14] = 8;  // second size field
  DatePeriodType period{};
  CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSDatePeriodRecord, 12, image.bytes(), 22, 22, period);
  EXPECT_EQ(-9702, result.status);
  EXPECT_EQ(0u, result.moved);
  EXPECT_EQ(2026, period.StartDate.Year);  // kept from before the failure

  // Day 32 has a code of its own, -9408, apart from the -9407 that month 13 gives below.
  Image badDay = Image().date(1, 2, 3, 32, 5, 2026).date(0, 0, 0, 1, 1, 2000);
  EXPECT_EQ(-9408, unframeBytes(&osCltTrnPrv_UnframeOSDatePeriodRecord, 12, badDay.bytes(), 22, 22, period).status);
  DatePeriodType bad{};
  bad.EndDate.Month = 13;
  EXPECT_EQ(-9407, frameBytes(&osCltTrnPrv_FrameOSDatePeriodRecord, 12, bad, 22, 22).status);
}

TEST(AddressFilterRecord, FlagAndCountedAddress) {
  Image image = Image().u8(1).u32(3).u8('h').u8('s').u8('t').zeros(253);
  const auto filter = checkImage<AddressFilterType>(&osCltTrnPrv_FrameOSAddressFilterRecord,
                                                    &osCltTrnPrv_UnframeOSAddressFilterRecord, 12, image);
  EXPECT_STREQ("hst", filter.Address.String);
  // A record size of 260: everything is written or read first.
  EXPECT_EQ(-9219, frameBytes(&osCltTrnPrv_FrameOSAddressFilterRecord, 12, filter, 261, 260).status);
  AddressFilterType read{};
  // All 261 bytes are available, but the record size says 260. The mismatch shows only after the
  // fields are read, so the address is filled in although the call fails.
  EXPECT_EQ(-9220, unframeBytes(&osCltTrnPrv_UnframeOSAddressFilterRecord, 12, image.bytes(), 261, 260, read).status);
  EXPECT_STREQ("hst", read.Address.String);
}

TEST(JobStatusFilterRecord, StatusUpToSix) {
  // 6 is the highest status accepted; 7 below is the first one refused.
  const auto filter = checkImage<JobStatusFilterType>(&osCltTrnPrv_FrameOSJobStatusFilterRecord,
                                                      &osCltTrnPrv_UnframeOSJobStatusFilterRecord, 12,
                                                      Image().u8(1).u8(6));
  EXPECT_EQ(1, filter.Match);
  EXPECT_EQ(6u, filter.Status);

  std::vector<uint8_t> out;
  EXPECT_EQ(-9728, frameBytes(&osCltTrnPrv_FrameOSJobStatusFilterRecord, 12, JobStatusFilterType{1, 7}, 2, 2, &out)
                       .status);
  EXPECT_EQ(1, out[0]);
  // The status byte is still zero: 7 was refused before it reached the buffer, while the flag
  // ahead of it was written.
  EXPECT_EQ(0, out[1]);
  JobStatusFilterType read{};
  EXPECT_EQ(-9728, unframeBytes(&osCltTrnPrv_UnframeOSJobStatusFilterRecord, 12, {1, 7}, 2, 2, read).status);
  // The flag is judged before the status.
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSJobStatusFilterRecord, 12, {2, 0}, 2, 2, read).status);
  // Both bytes are bad here, and the flag's code wins over -9728.
  EXPECT_EQ(-9400, unframeBytes(&osCltTrnPrv_UnframeOSJobStatusFilterRecord, 12, {2, 7}, 2, 2, read).status);
}

}  // namespace

namespace {

// Four parts, each behind a four-byte size: 265 + 521 + 26 + 26 = 838 bytes. The sizes therefore
// start at offsets 0, 265, 786 and 812.
Image objectListFilterImage() {
  return Image()
      .u32(261).u8(1).str("obj/prefix")
      .u32(517).u8(0).str("tag1 tag2", 512)
      .u32(22).date(0, 0, 0, 1, 1, 2020).date(59, 59, 23, 31, 12, 2030)
      .u32(22).date(0, 0, 0, 0, 0, 0).date(0, 0, 0, 0, 0, 0);
}

TEST(ObjectListFilterRecord, ReadsTheFixedLayoutWhateverTheVersion) {
  // These two filters have no bytes in the layout. Giving them values beforehand shows that the
  // unframer leaves them as they were instead of clearing them.
  ObjectListFilterType held{};
  held.NegativeTagListFilter.TagList = counted<TagListType>("held");
  held.CreatedByCredentialsFilter.ExactMatch = 1;
  for (uint8_t version : {4, 10, 12}) {
    SCOPED_TRACE(int(version));
    const Image image = objectListFilterImage();
    ASSERT_EQ(838u, image.size());
    // There is no framer to compare with, so this checks reading only.
    const auto filter = checkImage<ObjectListFilterType>(nullptr, &osCltTrnPrv_UnframeOSObjectListFilter, version,
                                                         image, held);
    EXPECT_EQ(1, filter.KeyFilter.ExactMatch);
    EXPECT_STREQ("obj/prefix", filter.KeyFilter.Key.String);
    EXPECT_STREQ("tag1 tag2", filter.TagListFilter.TagList.String);
    EXPECT_EQ(2030, filter.CreatedDatePeriodFilter.EndDate.Year);
    // An all-zero date is accepted, even though its day and month are zero.
    EXPECT_EQ(0, filter.ModifiedDatePeriodFilter.StartDate.Year);
    EXPECT_STREQ("held", filter.NegativeTagListFilter.TagList.String);
    EXPECT_EQ(1, filter.CreatedByCredentialsFilter.ExactMatch);
  }
}

TEST(ObjectListFilterRecord, WrongNestedSizesFailWithTheirCodes) {
  struct Case {
    // Offset of the low byte of a size field. Changing that byte alone turns 261 into 260, 517
    // into 516, and 22 into 23 or 21.
    size_t sizeOffset;
    uint8_t value;
    int32_t code;
  } cases[] = {{3, 4, -9713}, {268, 4, -9730}, {789, 23, -9722}, {815, 21, -9722}};
  for (const Case& c : cases) {
    Image image = objectListFilterImage();
    image[c.sizeOffset] = c.value;
    ObjectListFilterType filter{};
    const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSObjectListFilter, 4, image.bytes(), 838, 838, filter);
    EXPECT_EQ(c.code, result.status) << c.sizeOffset;
    // Holds for the last case too, where three parts were read before the bad size was met.
    EXPECT_EQ(0u, result.moved);
  }
}

}  // namespace

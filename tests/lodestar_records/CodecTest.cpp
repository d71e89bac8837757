// The shared codec machinery and the Date record.
#include <gtest/gtest.h>

#include <string>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_transport/ClientRecordCodec.h"

namespace {

using CodecLogTest = LoggedTest;

// The parameters follow the wire order, one byte each for seconds, minutes, hours, day and month,
// then two bytes for the year: seven bytes in all. The tests below rely on this order when they
// address a field by its byte number.
Image dateImage(uint8_t s, uint8_t mi, uint8_t h, uint8_t d, uint8_t mo, uint16_t y) {
  return Image().u8(s).u8(mi).u8(h).u8(d).u8(mo).u16(y);
}

TEST(DateRecord, ImageRoundTripsAndTruncationFails) {
  // All six values differ, so two swapped fields could not pass unnoticed. Seconds, hours, day and
  // month sit at their highest accepted value, and 0x07EA is the 2026 expected below.
  const DateType date = checkImage<DateType>(&osCltTrnPrv_FrameOSDateRecord, &osCltTrnPrv_UnframeOSDateRecord, 12,
                                             dateImage(59, 58, 23, 31, 12, 0x07EA));
  EXPECT_EQ(59, date.Seconds);
  EXPECT_EQ(58, date.Minutes);
  EXPECT_EQ(23, date.Hours);
  EXPECT_EQ(31, date.Day);
  EXPECT_EQ(12, date.Month);
  EXPECT_EQ(2026, date.Year);
  // The blank date passes; the year is never judged.
  checkImage<DateType>(&osCltTrnPrv_FrameOSDateRecord, &osCltTrnPrv_UnframeOSDateRecord, 4, dateImage(0, 0, 0, 0, 0, 0));
  checkImage<DateType>(&osCltTrnPrv_FrameOSDateRecord, &osCltTrnPrv_UnframeOSDateRecord, 4,
                       dateImage(0, 0, 0, 0, 0, 0xFFFF));
}

// Each case sets one field to the first value above its range, such as hour 24 or month 13, and
// leaves the others acceptable. The returned code therefore belongs to that field alone. The codes
// do not run in field order.
TEST(DateRecord, OutOfRangeFieldsFailBothWaysWithTheirCodes) {
  struct Case {
    int byte;
    uint8_t value;
    int32_t code;
  } cases[] = {{0, 60, -9406}, {1, 60, -9405}, {2, 24, -9404}, {3, 32, -9408}, {4, 13, -9407}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    Image image = dateImage(0, 0, 0, 0, 0, 2026);
    image[c.byte] = c.value;
    DateType read{};
    const CodecResult unframed = unframeBytes(&osCltTrnPrv_UnframeOSDateRecord, 5, image.bytes(), 7, 7, read);
    EXPECT_EQ(c.code, unframed.status);
    // A failed record counts as not read at all: with a bad month at byte 4, the four good bytes
    // before it do not move the cursor either.
    EXPECT_EQ(0u, unframed.moved);
    // The byte is stored before it is judged.
    EXPECT_EQ(c.value, reinterpret_cast<const uint8_t*>(&read)[c.byte]);

    DateType date{};
    // Addressing the field by byte number works only while the first five bytes of DateType lie in
    // memory in wire order. A reordered struct would make this spoil a different field from the
    // one the code belongs to.
    reinterpret_cast<uint8_t*>(&date)[c.byte] = c.value;
    std::vector<uint8_t> out;
    const CodecResult framed = frameBytes(&osCltTrnPrv_FrameOSDateRecord, 5, date, 7, 7, &out);
    EXPECT_EQ(c.code, framed.status);
    EXPECT_EQ(0u, framed.moved);
    // Judged before it is written: nothing of the bad field reached the buffer.
    EXPECT_EQ(0, out[c.byte]);
  }
}

TEST_F(CodecLogTest, FailuresLogTheCheckLineThenTheGotoLine) {
  DateType date{};
  date.Month = 13;
  EXPECT_EQ(-9407, frameBytes(&osCltTrnPrv_FrameOSDateRecord, 5, date, 7, 7, nullptr, &context).status);
  // The vector holds seven bytes but the limit passed is 6, one short of the record, so the
  // failure comes from the length and not from a field value.
  EXPECT_EQ(-9216, unframeBytes(&osCltTrnPrv_UnframeOSDateRecord, 5, std::vector<uint8_t>(7), 6, 7, date, &context)
                       .status);
  const std::string text = log();
  const size_t check = text.find("CHECK_OS_MONTH number=13");
  // This must stop the test on failure, because the position found is the starting point of the
  // next search.
  ASSERT_NE(std::string::npos, check);
  // Searching from the check line onwards proves the order of the two lines, not just that both
  // are there.
  EXPECT_NE(std::string::npos, text.find("GOTO ReturnStatus = -9407 (Unknown).", check));
  EXPECT_NE(std::string::npos, text.find("osCltTrnPrv_FrameOSDateRecord"));
  EXPECT_NE(std::string::npos, text.find("GOTO ReturnStatus = -9216 (Unknown)."));
  EXPECT_NE(std::string::npos, text.find("osCltTrnPrv_UnframeOSDateRecord"));
}

// Each call passes one null pointer and keeps the other arguments usable, so -1000 can only come
// from that pointer. The two functions order their arguments differently: framing takes the buffer
// size before the buffer, unframing takes it after the record size.
TEST(CodecArguments, NullBufferCursorOrRecordIsAnInternalError) {
  uint8_t buffer[8] = {};
  uint8_t* out = buffer;
  const uint8_t* in = buffer;
  DateType date{};
  LogContextType* context = quietContext();
  EXPECT_EQ(-1000, osCltTrnPrv_FrameOSDateRecord(context, 5, 8, nullptr, &out, 7, &date));
  EXPECT_EQ(-1000, osCltTrnPrv_FrameOSDateRecord(context, 5, 8, buffer, nullptr, 7, &date));
  EXPECT_EQ(-1000, osCltTrnPrv_FrameOSDateRecord(context, 5, 8, buffer, &out, 7, nullptr));
  EXPECT_EQ(-1000, osCltTrnPrv_UnframeOSDateRecord(context, 5, nullptr, &in, 7, 8, &date));
  EXPECT_EQ(-1000, osCltTrnPrv_UnframeOSDateRecord(context, 5, buffer, nullptr, 7, 8, &date));
  EXPECT_EQ(-1000, osCltTrnPrv_UnframeOSDateRecord(context, 5, buffer, &in, 7, 8, nullptr));
}

// The real array has 16 bytes while the codec is told of only 8, so the cursors used here point
// inside the array even when they are outside the declared buffer. Framing answers -9215 and
// unframing -9216, the codes also used for a buffer that is too short.
TEST(CodecBounds, ACursorOutsideTheBufferNeverReachesMemory) {
  uint8_t buffer[16] = {};
  DateType date{};
  LogContextType* context = quietContext();
  // A cursor before the start of the buffer.
  uint8_t* before = buffer;
  // The declared buffer starts at byte 8, which puts this cursor eight bytes ahead of it. The
  // cursor must also come back unmoved.
  EXPECT_EQ(-9215, osCltTrnPrv_FrameOSDateRecord(context, 5, 8, buffer + 8, &before, 7, &date));
  EXPECT_EQ(buffer, before);
  const uint8_t* beforeIn = buffer;
  EXPECT_EQ(-9216, osCltTrnPrv_UnframeOSDateRecord(context, 5, buffer + 8, &beforeIn, 7, 8, &date));
  EXPECT_EQ(buffer, beforeIn);
  // A cursor already past the end.
  uint8_t* beyond = buffer + 9;
  // The cursor is at 9 and the end at 8. Room computed as an unsigned 8 - 9 would wrap to a huge
  // number, so the position has to be judged before the space left.
  EXPECT_EQ(-9215, osCltTrnPrv_FrameOSDateRecord(context, 5, 8, buffer, &beyond, 7, &date));
  const uint8_t* beyondIn = buffer + 9;
  EXPECT_EQ(-9216, osCltTrnPrv_UnframeOSDateRecord(context, 5, buffer, &beyondIn, 7, 8, &date));
}

// Primitives not exercised through a record of this library.
TEST_F(CodecLogTest, UuidTravelsWithItsLengthAndOtherLengthsFail) {
  TeamingUUIDType uuid{};
  for (size_t i = 0; i < OSCMN_UUID_SIZE; ++i) uuid.UUID[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t buffer[20] = {};
  osclttrn::RecordWriter out(&context, "uuidTest", sizeof buffer, buffer, buffer);
  ASSERT_EQ(0, out.uuid(uuid));
  // Four length bytes and 16 UUID bytes make 20. The length is big-endian, so its low byte 0x10 is
  // at index 3, and the last UUID byte, 0xA0 + 15 = 0xAF, is at index 19.
  EXPECT_EQ(20u, out.written());
  EXPECT_EQ(0x10, buffer[3]);
  EXPECT_EQ(0xAF, buffer[19]);

  TeamingUUIDType back{};
  osclttrn::RecordReader in(&context, "uuidTest", buffer, sizeof buffer, buffer);
  ASSERT_EQ(0, in.uuid(back));
  EXPECT_EQ(0, std::memcmp(&uuid, &back, sizeof uuid));

  // Only the length changes, from 16 to 15. The buffer still holds 20 bytes, so the reader fails
  // on the length itself and not for want of data.
  buffer[3] = 15;
  osclttrn::RecordReader bad(&context, "uuidTest", buffer, sizeof buffer, buffer);
  EXPECT_EQ(-9752, bad.uuid(back));
  EXPECT_NE(std::string::npos, log().find("CHECK_OS_UUID_RECORD_SIZE, OSCMN_UUID_SIZE=16, number=15"));
}

TEST_F(CodecLogTest, StringFailuresQuoteTheTextExceptSecrets) {
  const StringType plain = counted<StringType>("visible-text");
  StringType wrongSize = plain;
  // The text has 12 characters, so a size of 3 contradicts it. The buffer has room for a whole
  // string field, 4 + 256 bytes, which rules out a space error.
  wrongSize.StringSize = 3;
  uint8_t buffer[260] = {};
  osclttrn::RecordWriter out(&context, "stringTest", sizeof buffer, buffer, buffer);
  EXPECT_EQ(-9700, out.countedString(wrongSize));
  EXPECT_EQ(0u, out.written());  // nothing of a bad string is written
  StringType secret = counted<StringType>("hunter2-secret");
  secret.StringSize = 1;
  // The second argument marks the string as secret: the code stays -9700, but the log shows a
  // placeholder instead of the text.
  EXPECT_EQ(-9700, out.countedString(secret, true));
  const std::string text = log();
  EXPECT_NE(std::string::npos,
            text.find("String validation failure [visible-text], EOSCLT_MOD_TRANSPORT_OBJECT_STORE_STRING_FAILURE"));
  EXPECT_NE(std::string::npos,
            text.find("String validation failure [<redacted>], EOSCLT_MOD_TRANSPORT_OBJECT_STORE_STRING_FAILURE"));
  // Looking for the first part only also catches a log line that quotes a cut-off piece of the
  // secret.
  EXPECT_EQ(std::string::npos, text.find("hunter2"));
}

TEST_F(CodecLogTest, AWireFieldWithoutTerminatorIsQuotedWithinItsCapacity) {
  // The length says 4, but all 256 text bytes are filled and none is a terminator. Quoting this as
  // an ordinary C string would read past the end of the field.
  Image image = Image().u32(4).fill(256, 'x');
  StringType read{};
  osclttrn::RecordReader in(&context, "stringTest", image.bytes().data(), 260, image.bytes().data());
  EXPECT_EQ(-9700, in.countedString(read));
  // The brackets on both sides make the match exact: 256 characters were quoted, no more and no
  // fewer.
  EXPECT_NE(std::string::npos, log().find("[" + std::string(256, 'x') + "]"));
}

}  // namespace

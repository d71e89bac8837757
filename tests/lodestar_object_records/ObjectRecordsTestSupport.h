// Byte images of the records these tests nest, built from their offset
// tables, and checks for records that only travel one way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/lodestar/RecordTestSupport.h"

// Names the cases of a test over protocol versions "v4", "v12", ...
inline std::string versionName(const ::testing::TestParamInfo<uint8_t>& info) {
  return "v" + std::to_string(static_cast<int>(info.param));
}

// A counted string field whose text fills the capacity but one.
inline std::string longText(size_t length, char c = 'k') { return std::string(length, c); }

// u32 16 and the 16 bytes fill, fill + 1, ...
inline Image& uuidImage(Image& image, uint8_t fill) {
  image.u32(16);
  for (uint8_t i = 0; i < 16; ++i) image.u8(static_cast<uint8_t>(fill + i));
  return image;
}

inline TeamingUUIDType uuidOf(uint8_t fill) {
  TeamingUUIDType uuid{};
  for (uint8_t i = 0; i < 16; ++i) uuid.UUID[i] = static_cast<uint8_t>(fill + i);
  return uuid;
}

// A JobStatistics record of zero counters with its nested records and their
// sizes: 260, 5740, 5812, 6048 (7 to 11) or 3216 bytes.
inline Image jobStatisticsImage(uint8_t version) {
  Image image;
  image.zeros(version <= 4 ? 12 * 8 : 21 * 8);
  const uint32_t dedupe = version <= 4 ? 160 : version == 5 ? 5476 : version == 6 ? 5548 : version <= 11 ? 5628 : 2796;
  const uint32_t extended = version <= 4 ? 0 : version <= 11 ? 5136 : 2064;
  image.u32(dedupe);
  if (extended) {
    image.zeros(dedupe - 4 - extended).u32(extended).zeros(extended);
  } else {
    image.zeros(dedupe);
  }
  if (version > 4) image.u32(88).zeros(88);
  if (version > 6) image.u32(152).zeros(152);
  return image;
}

// Credentials record by version: vendor, (11) product version, identifier,
// (5) password.
inline Image credentialsImage(uint8_t version, const std::string& vendor, const std::string& product,
                              const std::string& identifier, const std::string& password) {
  Image image;
  image.str(vendor);
  if (version > 10) image.str(product);
  image.str(identifier);
  if (version > 4) image.str(password);
  return image;
}

// Frames record into an exact buffer and compares with the image; then every
// shorter buffer must fail with -9215 and a wrong record size with -9219,
// neither moving the cursor. For records the client only writes.
template <typename Record>
void checkFramedImage(FrameFunction<Record> frame, uint8_t version, const Record& record, const Image& image) {
  const std::vector<uint8_t>& bytes = image.bytes();
  const auto size = static_cast<uint32_t>(bytes.size());
  std::vector<uint8_t> framed;
  CodecResult result = frameBytes(frame, version, record, size, size, &framed);
  ASSERT_EQ(0, result.status) << "version " << int(version);
  EXPECT_EQ(size, result.moved);
  EXPECT_EQ(bytes, framed);
  for (size_t limit = 0; limit < size; ++limit) {
    result = frameBytes(frame, version, record, limit, size);
    ASSERT_EQ(OSCLTTRN_ERR_FRAME_BUFFER_OVERFLOW, result.status) << "buffer size " << limit;
    EXPECT_EQ(0u, result.moved);
  }
  result = frameBytes(frame, version, record, size + 8, size + 1);
  EXPECT_EQ(OSCLTTRN_ERR_FRAMED_BYTES_VS_RECORD_SIZE, result.status);
  EXPECT_EQ(0u, result.moved);
}

// Patches a u32 big-endian at offset of a copy of bytes.
inline std::vector<uint8_t> withU32(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  return bytes;
}
inline std::vector<uint8_t> withU8(std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}

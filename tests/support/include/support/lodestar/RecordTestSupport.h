// Helpers for the wire record tests: hand-built byte images and a harness
// that runs a codec against an image, against every shorter buffer and with
// a wrong record size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_transport/ClientRecordCodec.h"

// A big-endian byte image written field by field from an offset table.
class Image {
 public:
  Image& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Image& u16(uint16_t v) { return be(v, 2); }
  Image& u32(uint32_t v) { return be(v, 4); }
  Image& u64(uint64_t v) { return be(v, 8); }
  Image& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  Image& fill(size_t n, uint8_t v) {
    bytes_.insert(bytes_.end(), n, v);
    return *this;
  }
  // u32 length, the text and zero fill up to the capacity.
  Image& str(const std::string& text, size_t capacity = 256) {
    u32(static_cast<uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return zeros(capacity - text.size());
  }
  // u32 7 and a Date record.
  Image& date(uint8_t s, uint8_t mi, uint8_t h, uint8_t d, uint8_t mo, uint16_t y) {
    return u32(7).u8(s).u8(mi).u8(h).u8(d).u8(mo).u16(y);
  }
  Image& append(const Image& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }

 private:
  Image& be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// A counted string holding text.
template <typename CountedString>
CountedString counted(const std::string& text) {
  CountedString value{};
  value.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(value.String, text.data(), text.size());
  return value;
}

// A log context that writes nothing: for loops that fail thousands of times.
inline LogContextType* quietContext() {
  static TempDir dir;
  static LogContextType context = makeLogContext(dir.file("quiet.log"), 1 << 20, 0, OSCLT_LOG_LEVEL_ERROR + 1);
  return &context;
}

// A test with a session log of its own, for checking the lines written.
class LoggedTest : public ::testing::Test {
 public:
  TempDir dir;
  std::string logFile = dir.file("records.log");
  LogContextType context = makeLogContext(logFile);
  std::string log() const { return readFile(logFile); }
};

struct CodecResult {
  int32_t status;
  size_t moved;  // how far the cursor moved
};

// Unframes from an exactly sized copy of the first validBytes of bytes, so a
// read past the valid bytes is caught by the address sanitizer.
template <typename Record>
CodecResult unframeBytes(UnframeFunction<Record> unframe, uint8_t version, const std::vector<uint8_t>& bytes,
                         size_t validBytes, uint32_t recordSize, Record& record,
                         LogContextType* context = quietContext()) {
  auto buffer = std::make_unique<uint8_t[]>(validBytes);
  if (validBytes) std::memcpy(buffer.get(), bytes.data(), validBytes);
  const uint8_t* cursor = buffer.get();
  const int32_t status =
      unframe(context, version, buffer.get(), &cursor, recordSize, static_cast<uint32_t>(validBytes), &record);
  return {status, static_cast<size_t>(cursor - buffer.get())};
}

// Frames into an exactly sized buffer; out receives the buffer's bytes.
template <typename Record>
CodecResult frameBytes(FrameFunction<Record> frame, uint8_t version, const Record& record, size_t bufferSize,
                       uint32_t recordSize, std::vector<uint8_t>* out = nullptr,
                       LogContextType* context = quietContext()) {
  auto buffer = std::make_unique<uint8_t[]>(bufferSize);
  uint8_t* cursor = buffer.get();
  const int32_t status =
      frame(context, version, static_cast<uint32_t>(bufferSize), buffer.get(), &cursor, recordSize, &record);
  if (out) out->assign(buffer.get(), buffer.get() + bufferSize);
  return {status, static_cast<size_t>(cursor - buffer.get())};
}

// Reads the image whole and checks the record-size and truncation failures
// (at every byte, so at every field boundary); when a framer is given, the
// record read must frame back to the same bytes with the same failures.
// Returns the record read from the whole image.
template <typename Record>
Record checkImage(FrameFunction<Record> frame, UnframeFunction<Record> unframe, uint8_t version, const Image& image,
                  const Record& initial = Record{}) {
  const std::vector<uint8_t>& bytes = image.bytes();
  const auto size = static_cast<uint32_t>(bytes.size());
  Record record = initial;
  CodecResult result = unframeBytes(unframe, version, bytes, size, size, record);
  EXPECT_EQ(0, result.status) << "version " << int(version);
  EXPECT_EQ(size, result.moved);
  for (size_t valid = 0; valid < size; ++valid) {
    Record scratch = initial;
    result = unframeBytes(unframe, version, bytes, valid, size, scratch);
    EXPECT_EQ(OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW, result.status) << "valid bytes " << valid;
    EXPECT_EQ(0u, result.moved);
  }
  Record scratch = initial;
  result = unframeBytes(unframe, version, bytes, size, size + 1, scratch);
  EXPECT_EQ(OSCLTTRN_ERR_UNFRAMED_BYTES_VS_RECORD_SIZE, result.status);
  EXPECT_EQ(0u, result.moved);

  if (frame) {
    std::vector<uint8_t> framed;
    result = frameBytes(frame, version, record, size, size, &framed);
    EXPECT_EQ(0, result.status) << "version " << int(version);
    EXPECT_EQ(size, result.moved);
    EXPECT_EQ(bytes, framed);
    for (size_t limit = 0; limit < size; ++limit) {
      result = frameBytes(frame, version, record, limit, size);
      EXPECT_EQ(OSCLTTRN_ERR_FRAME_BUFFER_OVERFLOW, result.status) << "buffer size " << limit;
      EXPECT_EQ(0u, result.moved);
    }
    result = frameBytes(frame, version, record, size + 8, size - 1);
    EXPECT_EQ(OSCLTTRN_ERR_FRAMED_BYTES_VS_RECORD_SIZE, result.status);
    EXPECT_EQ(0u, result.moved);
  }
  return record;
}

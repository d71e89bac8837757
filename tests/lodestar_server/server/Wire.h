// Big-endian building blocks of the test server's own record writers and
// readers. Deliberately independent of the client's codecs: a layout that one
// side misreads shows up as a disagreement between the two.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lodestar_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kStringCapacity = 256;   // keys, addresses, credentials
inline constexpr uint32_t kTagListCapacity = 512;  // tag lists

// Seven date fields as the wire carries them.
struct WireDate {
  uint8_t Seconds = 0, Minutes = 0, Hours = 0, Day = 0, Month = 0;
  uint16_t Year = 0;
  bool operator==(const WireDate&) const = default;
};
inline constexpr uint32_t kDateRecordSize = 7;

// A record written at the wrong offset is a bug in the server's own tables.
struct LayoutError : std::logic_error {
  using std::logic_error::logic_error;
};

// Appends fields at the end of a byte vector. expect() pins a field to the
// offset the layout table gives it, relative to the record's start.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out), start_(out.size()) {}

  size_t offset() const { return out_.size() - start_; }
  WireWriter& expect(size_t recordOffset) {
    if (offset() != recordOffset)
      throw LayoutError("field at " + std::to_string(offset()) + ", table says " + std::to_string(recordOffset));
    return *this;
  }
  WireWriter& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  WireWriter& boolean(bool v) { return u8(v ? 1 : 0); }
  // Big-endian, appended in one step: listings write thousands of fields a page.
  WireWriter& u16(uint16_t v) { return bigEndian<2>(v); }
  WireWriter& u32(uint32_t v) { return bigEndian<4>(v); }
  WireWriter& u64(uint64_t v) { return bigEndian<8>(v); }
  WireWriter& bytes(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  WireWriter& zeros(size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }
  // Counted string: u32 size, then the whole zero-filled field. The text must
  // leave room for the terminating zero.
  WireWriter& string(std::string_view text, uint32_t capacity = kStringCapacity) {
    if (text.size() >= capacity) throw LayoutError("string does not fit its field");
    u32(uint32_t(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
    return zeros(capacity - text.size());
  }
  // A nested Date with its size in front.
  WireWriter& date(const WireDate& d) {
    return u32(kDateRecordSize).u8(d.Seconds).u8(d.Minutes).u8(d.Hours).u8(d.Day).u8(d.Month).u16(d.Year);
  }
  WireWriter& uuid(const std::array<uint8_t, 16>& id) { return u32(16).bytes(id); }
  // Checks the whole record's length against its size table.
  void finish(size_t recordSize) const {
    if (offset() != recordSize)
      throw LayoutError("record of " + std::to_string(offset()) + " bytes, table says " + std::to_string(recordSize));
  }

 private:
  template <size_t N>
  WireWriter& bigEndian(uint64_t v) {
    const size_t at = out_.size();
    out_.resize(at + N);
    for (size_t i = N; i-- > 0; v >>= 8) out_[at + i] = uint8_t(v);
    return *this;
  }

  Bytes& out_;
  size_t start_;
};

// Reads fields from a received frame. Every read is bounds-checked; the first
// failure sticks and later reads return zeros, so a parser can read a whole
// layout and test ok() once.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> in, size_t pos = 0) : in_(in), pos_(pos) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok() && pos_ <= in_.size() ? in_.size() - pos_ : 0; }
  void fail(std::string why) {
    if (ok()) error_ = std::move(why);
  }

  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  bool boolean() {
    uint8_t v = u8();
    if (v > 1) fail("boolean of " + std::to_string(v) + " at " + std::to_string(pos_ - 1));
    return v == 1;
  }
  uint16_t u16() {
    const uint8_t* p = take(2);
    return p ? uint16_t(p[0] << 8 | p[1]) : 0;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    return p ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3] : 0;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  std::span<const uint8_t> bytes(size_t n) {
    const uint8_t* p = take(n);
    return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
  }
  // Counted string under the client's string rule: size below capacity,
  // text without zeros, every byte after it zero.
  std::string string(uint32_t capacity = kStringCapacity) {
    uint32_t size = u32();
    auto field = bytes(capacity);
    if (!ok()) return {};
    if (size >= capacity) {
      fail("string size " + std::to_string(size) + " not below " + std::to_string(capacity));
      return {};
    }
    for (uint32_t i = 0; i < capacity; ++i) {
      if ((i < size) == (field[i] == 0)) {
        fail("string field does not hold exactly " + std::to_string(size) + " characters");
        return {};
      }
    }
    return std::string(reinterpret_cast<const char*>(field.data()), size);
  }
  // A nested record's size field.
  void size(uint32_t expected, const char* what) {
    uint32_t got = u32();
    if (ok() && got != expected)
      fail(std::string(what) + " size " + std::to_string(got) + ", expected " + std::to_string(expected));
  }
  WireDate date() {
    size(kDateRecordSize, "date");
    WireDate d;
    d.Seconds = u8();
    d.Minutes = u8();
    d.Hours = u8();
    d.Day = u8();
    d.Month = u8();
    d.Year = u16();
    if (ok() && (d.Seconds > 59 || d.Minutes > 59 || d.Hours > 23 || d.Day > 31 || d.Month > 12))
      fail("date out of range");
    return d;
  }
  std::array<uint8_t, 16> uuid() {
    size(16, "uuid");
    std::array<uint8_t, 16> id{};
    auto b = bytes(16);
    if (ok()) std::memcpy(id.data(), b.data(), 16);
    return id;
  }

 private:
  const uint8_t* take(size_t n) {
    if (!ok()) return nullptr;
    if (n > in_.size() || pos_ > in_.size() - n) {
      fail("field of " + std::to_string(n) + " bytes at " + std::to_string(pos_) + " passes the end " +
           std::to_string(in_.size()));
      return nullptr;
    }
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  std::span<const uint8_t> in_;
  size_t pos_;
  std::string error_;
};

inline void putU32At(Bytes& b, size_t at, uint32_t v) {
  b.at(at) = uint8_t(v >> 24);
  b.at(at + 1) = uint8_t(v >> 16);
  b.at(at + 2) = uint8_t(v >> 8);
  b.at(at + 3) = uint8_t(v);
}
inline uint32_t getU32At(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace lodestar_test

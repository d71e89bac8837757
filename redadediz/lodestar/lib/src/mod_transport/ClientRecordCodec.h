// Shared machinery of the big-endian Lodestar wire record codecs.
//
// Every record has a framing function (in-memory record -> bytes at a cursor)
// and/or an unframing function (bytes at a cursor -> in-memory record) with
// the argument lists of FrameFunction / UnframeFunction below. RecordWriter and
// RecordReader do the field-by-field work: every access is bounds-checked
// against the buffer before it happens (-9215 / -9216), the record-size check
// closes the record (-9219 / -9220), and the caller's cursor is moved only
// when the whole record succeeded. Each failure logs its check line (where it
// has one) and the "GOTO ReturnStatus" line under the calling codec's name and
// the source line of the failing step.
#pragma once

#include <cstdint>
#include <cstring>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/Validate.h"

// ---------------------------------------------------------------------------
// Status codes of the record codecs (no symbolic names in the status table).
inline constexpr ErrorNum OSCLTTRN_ERR_FRAME_BUFFER_OVERFLOW = -9215;
inline constexpr ErrorNum OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW = -9216;
inline constexpr ErrorNum OSCLTTRN_ERR_FRAMED_BYTES_VS_RECORD_SIZE = -9219;
inline constexpr ErrorNum OSCLTTRN_ERR_UNFRAMED_BYTES_VS_RECORD_SIZE = -9220;
inline constexpr ErrorNum OSCLTTRN_ERR_BOOLEAN = -9400;
inline constexpr ErrorNum OSCLTTRN_ERR_HOURS = -9404;
inline constexpr ErrorNum OSCLTTRN_ERR_MINUTES = -9405;
inline constexpr ErrorNum OSCLTTRN_ERR_SECONDS = -9406;
inline constexpr ErrorNum OSCLTTRN_ERR_MONTH = -9407;
inline constexpr ErrorNum OSCLTTRN_ERR_DAY = -9408;
inline constexpr ErrorNum OSCLTTRN_ERR_STRING = -9700;
inline constexpr ErrorNum OSCLTTRN_ERR_UUID_SIZE = -9752;

// Codes for out-of-range enumeration values.
inline constexpr ErrorNum OSCLTTRN_ERR_WRITE_BANDWIDTH_MODE = -9717;
inline constexpr ErrorNum OSCLTTRN_ERR_DEDUPE_MODE = -9720;
inline constexpr ErrorNum OSCLTTRN_ERR_CONFIGURATION_STATE = -9721;
inline constexpr ErrorNum OSCLTTRN_ERR_JOB_STATUS = -9728;

// ---------------------------------------------------------------------------
// Nested-record size checks: the parent reads the u32 size in front of a
// nested record and refuses any size other than the one expected at the
// negotiated version with the nested type's own code and line.
struct NestedRecordCheck {
  const char* line;  // printf format with the expected and the received size
  ErrorNum code;
};

#define OSCLTTRN_NESTED_RECORD_CHECK(NAME, CODE) \
  NestedRecordCheck { "CHECK_OS_" #NAME "_RECORD_SIZE, OSCLTTRN_" #NAME "_RECORD_SIZE=%u, number=%u", (CODE) }

inline constexpr NestedRecordCheck OSCLTTRN_NESTED_DATE = OSCLTTRN_NESTED_RECORD_CHECK(DATE, -9702);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_WRITE_POLICY = OSCLTTRN_NESTED_RECORD_CHECK(WRITE_POLICY, -9703);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_BLACKOUT_POLICY =
    OSCLTTRN_NESTED_RECORD_CHECK(BLACKOUT_POLICY, -9704);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_THROTTLE_POLICY =
    OSCLTTRN_NESTED_RECORD_CHECK(THROTTLE_POLICY, -9705);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_STORAGE_MODE =
    OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_STORAGE_MODE, -9706);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_STATUS = OSCLTTRN_NESTED_RECORD_CHECK(STATUS, -9708);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_STORE_CAPABILITIES =
    OSCLTTRN_NESTED_RECORD_CHECK(STORE_CAPABILITIES, -9709);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_SERVER_CAPABILITIES =
    OSCLTTRN_NESTED_RECORD_CHECK(SERVER_CAPABILITIES, -9710);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_SERVER_PROPERTIES =
    OSCLTTRN_NESTED_RECORD_CHECK(SERVER_PROPERTIES, -9711);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CLIENT_CREDENTIALS =
    OSCLTTRN_NESTED_RECORD_CHECK(CLIENT_CREDENTIALS, -9712);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_STORE_KEY_FILTER =
    OSCLTTRN_NESTED_RECORD_CHECK(STORE_KEY_FILTER, -9713);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_QUOTA_POLICY = OSCLTTRN_NESTED_RECORD_CHECK(QUOTA_POLICY, -9714);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_JOB_RETENTION_POLICY =
    OSCLTTRN_NESTED_RECORD_CHECK(JOB_RETENTION_POLICY, -9715);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_DATE_PERIOD = OSCLTTRN_NESTED_RECORD_CHECK(DATE_PERIOD, -9722);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_ADDRESS_FILTER =
    OSCLTTRN_NESTED_RECORD_CHECK(ADDRESS_FILTER, -9723);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_JOB_STATUS_FILTER =
    OSCLTTRN_NESTED_RECORD_CHECK(JOB_STATUS_FILTER, -9727);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_TAG_LIST_FILTER =
    OSCLTTRN_NESTED_RECORD_CHECK(TAG_LIST_FILTER, -9730);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_STORAGE_ENCRYPTION_POLICY =
    OSCLTTRN_NESTED_RECORD_CHECK(STORAGE_ENCRYPTION_POLICY, -9742);

// ---------------------------------------------------------------------------
// The two argument lists every record codec has.
template <typename Record>
using FrameFunction = int32_t (*)(LogContextType* context, uint8_t protocolVersion, uint32_t bufferSize,
                                  uint8_t* bufferStart, uint8_t** cursor, uint32_t recordSize,
                                  const Record* record);
template <typename Record>
using UnframeFunction = int32_t (*)(LogContextType* context, uint8_t protocolVersion, const uint8_t* bufferStart,
                                    const uint8_t** cursor, uint32_t recordSize, uint32_t validBytes,
                                    Record* record);

namespace osclttrn {

// The call site of a codec step (file and line), taken as a defaulted
// argument. Works with compilers whose library lacks std::source_location.
struct SourceLine {
  const char* file;
  uint32_t lineNumber;
  static constexpr SourceLine current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) {
    return {file, line};
  }
  constexpr const char* file_name() const { return file; }
  constexpr uint32_t line() const { return lineNumber; }
};

// True when width bytes at position lie within [start, start + limit). Works
// on addresses as integers, so a cursor before the start or far beyond it is
// refused without forming an out-of-range pointer.
inline bool fitsInBuffer(const uint8_t* start, uint32_t limit, const uint8_t* position, uint64_t width) {
  const auto base = reinterpret_cast<uintptr_t>(start);
  const auto at = reinterpret_cast<uintptr_t>(position);
  if (at < base) return false;
  const uint64_t offset = at - base;
  return offset <= limit && width <= limit - offset;
}

// Logging shared by writer and reader: the codec's name is fixed at
// construction, the line comes from the failing call site.
class CodecLog {
 public:
  CodecLog(LogContextType* context, const char* function) : context_(context), function_(function) {}

  LogContextType* context() const { return context_; }
  const char* function() const { return function_; }

  ErrorNum fail(ErrorNum status, const SourceLine& where) const {
    osCltTbl_LogReturnStatus(context_, where.file_name(), function_, where.line(), status);
    return status;
  }
  template <typename... Args>
  ErrorNum fail(ErrorNum status, const SourceLine& where, const char* checkLine, Args... args) const {
    osCltTbl_Log(context_, OSCLT_LOG_LEVEL_ERROR, where.file_name(), function_, where.line(), checkLine, args...);
    return fail(status, where);
  }
  // A field range check: value above maximum gives code with "<check> number=%u".
  ErrorNum checkRange(uint32_t value, uint32_t maximum, ErrorNum code, const char* checkLine,
                      const SourceLine& where) const {
    return value > maximum ? fail(code, where, checkLine, value) : OSCLT_ERR_SUCCESS;
  }
  // A counted string (secret ones are never quoted). The field is printed
  // bounded by its capacity: it may come from the wire without a terminator.
  ErrorNum checkString(const char* field, uint32_t size, uint32_t capacity, bool secret,
                       const SourceLine& where) const {
    const int32_t valid = secret ? osCltVal_ValidateSecretString(context_, field, size, capacity)
                                 : osCltVal_ValidateString(context_, field, size, capacity);
    if (valid == 0) return OSCLT_ERR_SUCCESS;
    return fail(OSCLTTRN_ERR_STRING, where,
                "String validation failure [%.*s], EOSCLT_MOD_TRANSPORT_OBJECT_STORE_STRING_FAILURE",
                secret ? 10 : static_cast<int>(capacity), secret ? "<redacted>" : field);
  }

 private:
  LogContextType* context_;
  const char* function_;
};

// Big-endian writer over (start, size, position). Fields are checked, then
// bounds-checked, then written; nothing is written past start + size.
class RecordWriter : public CodecLog {
 public:
  RecordWriter(LogContextType* context, const char* function, uint32_t bufferSize, uint8_t* bufferStart,
               uint8_t* position)
      : CodecLog(context, function), start_(bufferStart), size_(bufferSize), begin_(position), at_(position) {}

  uint8_t* position() const { return at_; }
  uint32_t written() const { return static_cast<uint32_t>(at_ - begin_); }

  ErrorNum bytes(const void* data, uint32_t width, const SourceLine& where = SourceLine::current()) {
    if (!fitsInBuffer(start_, size_, at_, width)) return fail(OSCLTTRN_ERR_FRAME_BUFFER_OVERFLOW, where);
    if (width) std::memcpy(at_, data, width);
    at_ += width;
    return OSCLT_ERR_SUCCESS;
  }
  ErrorNum u8(uint8_t value, const SourceLine& where = SourceLine::current()) { return bytes(&value, 1, where); }
  ErrorNum u16(uint16_t value, const SourceLine& where = SourceLine::current()) { return unsignedBE(value, where); }
  ErrorNum u32(uint32_t value, const SourceLine& where = SourceLine::current()) { return unsignedBE(value, where); }
  ErrorNum u64(uint64_t value, const SourceLine& where = SourceLine::current()) { return unsignedBE(value, where); }
  // Booleans go out as stored: the sender's byte is not judged here.
  ErrorNum boolean(uint8_t value, const SourceLine& where = SourceLine::current()) { return u8(value, where); }
  ErrorNum boolean(bool value, const SourceLine& where = SourceLine::current()) {
    uint8_t raw;
    std::memcpy(&raw, &value, 1);
    return u8(raw, where);
  }
  // An enumeration or bounded number: the low byte is checked, then written.
  ErrorNum u8Bounded(uint32_t value, uint32_t maximum, ErrorNum code, const char* checkLine,
                     const SourceLine& where = SourceLine::current()) {
    // The whole in-memory value is checked: a value above 255 must not go out
    // as its low byte (256 would silently become mode 0).
    if (const ErrorNum status = checkRange(value, maximum, code, checkLine, where)) return status;
    return u8(static_cast<uint8_t>(value), where);
  }
  // u32 size and the whole fixed field, validated before any of it is written.
  ErrorNum countedString(uint32_t size, const char* field, uint32_t capacity, bool secret = false,
                         const SourceLine& where = SourceLine::current()) {
    if (const ErrorNum status = checkString(field, size, capacity, secret, where)) return status;
    if (const ErrorNum status = u32(size, where)) return status;
    return bytes(field, capacity, where);
  }
  template <typename CountedString>
  ErrorNum countedString(const CountedString& value, bool secret = false,
                         const SourceLine& where = SourceLine::current()) {
    return countedString(value.StringSize, value.String, sizeof(value.String), secret, where);
  }
  ErrorNum uuid(const TeamingUUIDType& value, const SourceLine& where = SourceLine::current()) {
    if (const ErrorNum status = u32(static_cast<uint32_t>(OSCMN_UUID_SIZE), where)) return status;
    return bytes(value.UUID, static_cast<uint32_t>(OSCMN_UUID_SIZE), where);
  }
  // A nested record without a size in front (array elements, embedded filters).
  template <typename Record>
  ErrorNum record(FrameFunction<Record> frame, uint8_t version, uint32_t recordSize, const Record& value,
                  const SourceLine& where = SourceLine::current()) {
    uint8_t* next = at_;
    const ErrorNum status = frame(context(), version, size_, start_, &next, recordSize, &value);
    if (status != OSCLT_ERR_SUCCESS) return fail(status, where);
    at_ = next;
    return OSCLT_ERR_SUCCESS;
  }
  // A nested record with its u32 size in front.
  template <typename Record>
  ErrorNum sizedRecord(FrameFunction<Record> frame, uint8_t version, uint32_t recordSize, const Record& value,
                       const SourceLine& where = SourceLine::current()) {
    if (const ErrorNum status = u32(recordSize, where)) return status;
    return record(frame, version, recordSize, value, where);
  }
  // Closes the record: the bytes written must equal the caller's record size;
  // only then does the caller's cursor move.
  ErrorNum finish(uint32_t recordSize, uint8_t** cursor, const SourceLine& where = SourceLine::current()) {
    if (written() != recordSize) {
      return fail(OSCLTTRN_ERR_FRAMED_BYTES_VS_RECORD_SIZE, where,
                  "CHECK_FRAMED_BYTES_VS_RECORD_SIZE tmpRecordSizeParam=%u, framedBytes=%u", recordSize, written());
    }
    *cursor = at_;
    return OSCLT_ERR_SUCCESS;
  }

 private:
  template <typename Unsigned>
  ErrorNum unsignedBE(Unsigned value, const SourceLine& where) {
    uint8_t wire[sizeof(Unsigned)];
    for (size_t i = 0; i < sizeof(Unsigned); ++i) {
      wire[i] = static_cast<uint8_t>(value >> (8 * (sizeof(Unsigned) - 1 - i)));
    }
    return bytes(wire, sizeof(Unsigned), where);
  }

  uint8_t* start_;
  uint32_t size_;
  uint8_t* begin_;
  uint8_t* at_;
};

// Big-endian reader over (start, valid bytes, position). Nothing is read at or
// beyond start + validBytes.
class RecordReader : public CodecLog {
 public:
  RecordReader(LogContextType* context, const char* function, const uint8_t* bufferStart, uint32_t validBytes,
               const uint8_t* position)
      : CodecLog(context, function), start_(bufferStart), size_(validBytes), begin_(position), at_(position) {}

  const uint8_t* position() const { return at_; }
  uint32_t read() const { return static_cast<uint32_t>(at_ - begin_); }
  const uint8_t* start() const { return start_; }
  uint32_t validBytes() const { return size_; }
  // Steps over bytes a record reader of its own has consumed.
  ErrorNum skip(uint32_t width, const SourceLine& where = SourceLine::current()) {
    if (!fitsInBuffer(start_, size_, at_, width)) return fail(OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW, where);
    at_ += width;
    return OSCLT_ERR_SUCCESS;
  }

  ErrorNum bytes(void* data, uint32_t width, const SourceLine& where = SourceLine::current()) {
    if (!fitsInBuffer(start_, size_, at_, width)) return fail(OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW, where);
    if (width) std::memcpy(data, at_, width);
    at_ += width;
    return OSCLT_ERR_SUCCESS;
  }
  ErrorNum u8(uint8_t& value, const SourceLine& where = SourceLine::current()) { return bytes(&value, 1, where); }
  ErrorNum u16(uint16_t& value, const SourceLine& where = SourceLine::current()) { return unsignedBE(value, where); }
  ErrorNum u32(uint32_t& value, const SourceLine& where = SourceLine::current()) { return unsignedBE(value, where); }
  ErrorNum u64(uint64_t& value, const SourceLine& where = SourceLine::current()) { return unsignedBE(value, where); }
  // A boolean byte must be 0 or 1; the record receives the value AND 1.
  ErrorNum boolean(uint8_t& value, const SourceLine& where = SourceLine::current()) {
    uint8_t raw = 0;
    if (const ErrorNum status = u8(raw, where)) return status;
    if (const ErrorNum status = checkRange(raw, 1, OSCLTTRN_ERR_BOOLEAN, "CHECK_BOOLEAN number=%u", where)) {
      return status;
    }
    value = raw & 1u;
    return OSCLT_ERR_SUCCESS;
  }
  ErrorNum boolean(bool& value, const SourceLine& where = SourceLine::current()) {
    uint8_t raw = 0;
    if (const ErrorNum status = boolean(raw, where)) return status;
    value = raw != 0;
    return OSCLT_ERR_SUCCESS;
  }
  // A boolean that is checked and thrown away.
  ErrorNum skipBoolean(const SourceLine& where = SourceLine::current()) {
    uint8_t ignored = 0;
    return boolean(ignored, where);
  }
  // A one-byte enumeration or bounded number, widened into a u32.
  ErrorNum u8Bounded(uint32_t& value, uint32_t maximum, ErrorNum code, const char* checkLine,
                     const SourceLine& where = SourceLine::current()) {
    uint8_t raw = 0;
    if (const ErrorNum status = u8(raw, where)) return status;
    if (const ErrorNum status = checkRange(raw, maximum, code, checkLine, where)) return status;
    value = raw;
    return OSCLT_ERR_SUCCESS;
  }
  // u32 size and the whole field, both stored, then validated.
  ErrorNum countedString(uint32_t& size, char* field, uint32_t capacity, bool secret = false,
                         const SourceLine& where = SourceLine::current()) {
    if (const ErrorNum status = u32(size, where)) return status;
    if (const ErrorNum status = bytes(field, capacity, where)) return status;
    return checkString(field, size, capacity, secret, where);
  }
  template <typename CountedString>
  ErrorNum countedString(CountedString& value, bool secret = false, const SourceLine& where = SourceLine::current()) {
    return countedString(value.StringSize, value.String, sizeof(value.String), secret, where);
  }
  ErrorNum uuid(TeamingUUIDType& value, const SourceLine& where = SourceLine::current()) {
    uint32_t length = 0;
    if (const ErrorNum status = u32(length, where)) return status;
    if (length != OSCMN_UUID_SIZE) {
      return fail(OSCLTTRN_ERR_UUID_SIZE, where, "CHECK_OS_UUID_RECORD_SIZE, OSCMN_UUID_SIZE=%u, number=%u",
                  static_cast<uint32_t>(OSCMN_UUID_SIZE), length);
    }
    return bytes(value.UUID, static_cast<uint32_t>(OSCMN_UUID_SIZE), where);
  }
  // The u32 size in front of a nested record must be the expected one.
  ErrorNum nestedSize(uint32_t expected, const NestedRecordCheck& check,
                      const SourceLine& where = SourceLine::current()) {
    uint32_t size = 0;
    if (const ErrorNum status = u32(size, where)) return status;
    if (size != expected) return fail(check.code, where, check.line, expected, size);
    return OSCLT_ERR_SUCCESS;
  }
  // A nested record without a size in front.
  template <typename Record>
  ErrorNum record(UnframeFunction<Record> unframe, uint8_t version, uint32_t recordSize, Record& value,
                  const SourceLine& where = SourceLine::current()) {
    const uint8_t* next = at_;
    const ErrorNum status = unframe(context(), version, start_, &next, recordSize, size_, &value);
    if (status != OSCLT_ERR_SUCCESS) return fail(status, where);
    at_ = next;
    return OSCLT_ERR_SUCCESS;
  }
  // A nested record with its u32 size in front, checked before the record.
  template <typename Record>
  ErrorNum sizedRecord(UnframeFunction<Record> unframe, uint8_t version, uint32_t recordSize,
                       const NestedRecordCheck& check, Record& value, const SourceLine& where = SourceLine::current()) {
    if (const ErrorNum status = nestedSize(recordSize, check, where)) return status;
    return record(unframe, version, recordSize, value, where);
  }
  ErrorNum finish(uint32_t recordSize, const uint8_t** cursor, const SourceLine& where = SourceLine::current()) {
    if (read() != recordSize) {
      return fail(OSCLTTRN_ERR_UNFRAMED_BYTES_VS_RECORD_SIZE, where,
                  "CHECK_UNFRAMED_BYTES_VS_RECORD_SIZE tmpRecordSizeParam=%u, unframedBytes=%u", recordSize, read());
    }
    *cursor = at_;
    return OSCLT_ERR_SUCCESS;
  }

 private:
  template <typename Unsigned>
  ErrorNum unsignedBE(Unsigned& value, const SourceLine& where) {
    uint8_t wire[sizeof(Unsigned)];
    if (const ErrorNum status = bytes(wire, sizeof(Unsigned), where)) return status;
    Unsigned result = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i) result = static_cast<Unsigned>((result << 8) | wire[i]);
    value = result;
    return OSCLT_ERR_SUCCESS;
  }

  const uint8_t* start_;
  uint32_t size_;
  const uint8_t* begin_;
  const uint8_t* at_;
};

// The null checks every codec starts with (-1000, no check line).
inline ErrorNum checkArguments(LogContextType* context, const char* function, const void* bufferStart,
                               const void* cursor, const void* record,
                               const SourceLine& where = SourceLine::current()) {
  if (bufferStart && cursor && record) return OSCLT_ERR_SUCCESS;
  return CodecLog(context, function).fail(OSCLT_ERR_INTERNAL_ERROR, where);
}

}  // namespace osclttrn

// Opening lines of a codec body: null checks, then a writer or reader at the
// caller's cursor named after the enclosing function.
#define OSCLTTRN_BEGIN_FRAME(writer)                                                                        \
  if (const ErrorNum beginStatus = osclttrn::checkArguments(context, __func__, bufferStart, cursor, record)) \
    return beginStatus;                                                                                      \
  osclttrn::RecordWriter writer(context, __func__, bufferSize, bufferStart, *cursor)
#define OSCLTTRN_BEGIN_UNFRAME(reader)                                                                      \
  if (const ErrorNum beginStatus = osclttrn::checkArguments(context, __func__, bufferStart, cursor, record)) \
    return beginStatus;                                                                                      \
  osclttrn::RecordReader reader(context, __func__, bufferStart, validBytes, *cursor)
// Evaluates one codec step and returns its failure.
#define OSCLTTRN_TRY(step)                                      \
  do {                                                          \
    if (const ErrorNum tryStatus = (step)) return tryStatus;    \
  } while (0)

// Function heads with the two argument lists, for declarations and
// definitions alike: OSCLTTRN_FRAME_FUNCTION(QuotaPolicyRecord, QuotaPolicyType)
// names osCltTrnPrv_FrameOSQuotaPolicyRecord. Inside, the arguments are
// context, protocolVersion, bufferSize / validBytes, bufferStart, cursor,
// recordSize and record, as OSCLTTRN_BEGIN_FRAME / _UNFRAME expect.
#define OSCLTTRN_FRAME_FUNCTION(NAME, TYPE)                                                                     \
  int32_t osCltTrnPrv_FrameOS##NAME(LogContextType* context, [[maybe_unused]] uint8_t protocolVersion,         \
                                    uint32_t bufferSize, uint8_t* bufferStart, uint8_t** cursor,               \
                                    uint32_t recordSize, const TYPE* record)
#define OSCLTTRN_UNFRAME_FUNCTION(NAME, TYPE)                                                                   \
  int32_t osCltTrnPrv_UnframeOS##NAME(LogContextType* context, [[maybe_unused]] uint8_t protocolVersion,       \
                                      const uint8_t* bufferStart, const uint8_t** cursor, uint32_t recordSize, \
                                      uint32_t validBytes, TYPE* record)

// ---------------------------------------------------------------------------
// The Date record: 7 bytes, seconds, minutes, hours, day, month, u16 year.
// No lower bounds: the all-zero date is the blank date.
inline constexpr uint32_t OSCLTTRN_DATE_RECORD_SIZE = 7;

OSCLTTRN_FRAME_FUNCTION(DateRecord, DateType);
OSCLTTRN_UNFRAME_FUNCTION(DateRecord, DateType);

// Table-driven codec for the statistics records: each record is described
// once, in wire order, as a list of fields with the in-memory offset, the
// kind and the protocol versions at which the field is on the wire. One
// engine frames and unframes any such table with the checks of the record
// conventions, and the wire size at a version is the sum over the table, so
// a record's layout and its size constant cannot drift apart unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "mod_lib/ClientTypes.h"
#include "mod_transport/ClientRecordCodec.h"

namespace osclttrn::stats {

enum class FieldKind : uint8_t {
  U8,         // one byte, copied as is both ways
  Boolean,    // one byte; unframing refuses values above 1 (-9400)
  Enum8,      // u32 in memory, its low byte on the wire, no range check
  U32,        // 4 bytes big-endian
  U64,        // 8 bytes big-endian
  Uuid,       // u32 16, then the 16 bytes; unframing refuses other lengths (-9752)
  Nested,     // u32 size, then a nested record
  Discard64,  // 8 bytes the reader steps over and keeps nothing of
};

// Type-erased handles so one table can nest records of different types.
struct RecordRef {
  void* address;
};
struct ConstRecordRef {
  const void* address;
};

struct NestedCodec {
  FrameFunction<ConstRecordRef> frame;  // null: the record only arrives
  UnframeFunction<RecordRef> unframe;
  uint32_t (*size)(uint8_t protocolVersion);
  NestedRecordCheck check;
};

// A NestedCodec that remembers the record type it serves, so that a table
// can only nest it at a member of that type.
template <typename Record>
struct NestedCodecFor {
  NestedCodec codec;
};

template <typename Record, FrameFunction<Record> Frame>
int32_t frameErased(LogContextType* context, uint8_t protocolVersion, uint32_t bufferSize, uint8_t* bufferStart,
                    uint8_t** cursor, uint32_t recordSize, const ConstRecordRef* record) {
  return Frame(context, protocolVersion, bufferSize, bufferStart, cursor, recordSize,
               static_cast<const Record*>(record->address));
}

template <typename Record, UnframeFunction<Record> Unframe>
int32_t unframeErased(LogContextType* context, uint8_t protocolVersion, const uint8_t* bufferStart,
                      const uint8_t** cursor, uint32_t recordSize, uint32_t validBytes, RecordRef* record) {
  return Unframe(context, protocolVersion, bufferStart, cursor, recordSize, validBytes,
                 static_cast<Record*>(record->address));
}

template <uint32_t Size>
constexpr uint32_t fixedSize(uint8_t) {
  return Size;
}

template <typename Record, FrameFunction<Record> Frame, UnframeFunction<Record> Unframe>
constexpr NestedCodecFor<Record> nestedCodec(uint32_t (*size)(uint8_t), NestedRecordCheck check) {
  return {{&frameErased<Record, Frame>, &unframeErased<Record, Unframe>, size, check}};
}
template <typename Record, UnframeFunction<Record> Unframe>
constexpr NestedCodecFor<Record> unframeOnlyCodec(uint32_t (*size)(uint8_t), NestedRecordCheck check) {
  return {{nullptr, &unframeErased<Record, Unframe>, size, check}};
}

// Present when fromVersion <= version < belowVersion.
struct FieldSpec {
  FieldKind kind;
  uint32_t offset;  // of the first element in the in-memory record
  uint16_t count;   // consecutive elements (arrays), else 1
  uint8_t fromVersion;
  uint16_t belowVersion;
  const NestedCodec* nested;

  constexpr bool present(uint8_t version) const { return version >= fromVersion && version < belowVersion; }

  constexpr uint32_t wireSize(uint8_t version) const {
    if (!present(version)) return 0;
    switch (kind) {
      case FieldKind::U8:
      case FieldKind::Boolean:
      case FieldKind::Enum8:
        return count;
      case FieldKind::U32:
        return 4u * count;
      case FieldKind::U64:
      case FieldKind::Discard64:
        return 8u * count;
      case FieldKind::Uuid:
        return (4u + static_cast<uint32_t>(OSCMN_UUID_SIZE)) * count;
      case FieldKind::Nested:
        return (4u + nested->size(version)) * count;
    }
    return 0;
  }
};

// In-memory width of one element of each kind.
constexpr size_t memoryWidth(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
    case FieldKind::Boolean:
      return 1;
    case FieldKind::Enum8:
    case FieldKind::U32:
      return 4;
    case FieldKind::U64:
      return 8;
    case FieldKind::Uuid:
      return OSCMN_UUID_SIZE;
    case FieldKind::Nested:
    case FieldKind::Discard64:
      return 0;
  }
  return 0;
}

template <typename Member>
constexpr FieldKind integerKind() {
  if constexpr (std::is_same_v<Member, uint64_t>) {
    return FieldKind::U64;
  } else if constexpr (std::is_same_v<Member, uint32_t>) {
    return FieldKind::U32;
  } else if constexpr (std::is_same_v<Member, TeamingUUIDType>) {
    return FieldKind::Uuid;
  } else {
    static_assert(std::is_same_v<Member, uint8_t>, "statistics fields are u8, u32, u64 or UUIDs");
    return FieldKind::U8;
  }
}

// A scalar or a fixed array of scalars; the kind follows the member's type.
template <typename Member>
constexpr FieldSpec field(size_t offset, uint8_t fromVersion, uint16_t belowVersion = 256) {
  using Element = std::remove_all_extents_t<Member>;
  constexpr size_t count = std::is_array_v<Member> ? std::extent_v<Member> : 1;
  static_assert(std::rank_v<Member> <= 1);
  return {integerKind<Element>(), static_cast<uint32_t>(offset), static_cast<uint16_t>(count), fromVersion,
          belowVersion, nullptr};
}

// A u8 holding a boolean, or a u32 enumeration travelling as one byte.
template <typename Member>
constexpr FieldSpec booleanField(size_t offset, uint8_t fromVersion) {
  static_assert(std::is_same_v<Member, uint8_t>);
  return {FieldKind::Boolean, static_cast<uint32_t>(offset), 1, fromVersion, 256, nullptr};
}
template <typename Member>
constexpr FieldSpec enum8Field(size_t offset, uint8_t fromVersion) {
  static_assert(std::is_same_v<Member, uint32_t>);
  return {FieldKind::Enum8, static_cast<uint32_t>(offset), 1, fromVersion, 256, nullptr};
}
// A callback pair (time, calls): two u64 on the wire.
template <typename Member>
constexpr FieldSpec pairField(size_t offset, uint8_t fromVersion) {
  static_assert(sizeof(Member) == 16 && std::is_standard_layout_v<Member>);
  return {FieldKind::U64, static_cast<uint32_t>(offset), 2, fromVersion, 256, nullptr};
}
template <typename Member>
constexpr FieldSpec nestedField(size_t offset, uint8_t fromVersion, const NestedCodecFor<Member>& codec) {
  return {FieldKind::Nested, static_cast<uint32_t>(offset), 1, fromVersion, 256, &codec.codec};
}
// count u64 slots that arrive below belowVersion and are not kept.
constexpr FieldSpec discardField(uint16_t count, uint8_t fromVersion, uint16_t belowVersion) {
  return {FieldKind::Discard64, 0, count, fromVersion, belowVersion, nullptr};
}

// Bytes of the present fields at a version.
constexpr uint32_t wireSize(std::span<const FieldSpec> fields, uint8_t version) {
  uint32_t total = 0;
  for (const FieldSpec& spec : fields) total += spec.wireSize(version);
  return total;
}

// True when the table's sum matches sizeAt(version) at every version.
constexpr bool sizesMatch(std::span<const FieldSpec> fields, uint32_t (*sizeAt)(uint8_t)) {
  for (unsigned version = 0; version < 256; ++version) {
    if (wireSize(fields, static_cast<uint8_t>(version)) != sizeAt(static_cast<uint8_t>(version))) return false;
  }
  return true;
}

// True when every field lies inside a record of recordSize bytes.
constexpr bool fitsRecord(std::span<const FieldSpec> fields, size_t recordSize) {
  for (const FieldSpec& spec : fields) {
    if (spec.offset + memoryWidth(spec.kind) * spec.count > recordSize) return false;
  }
  return true;
}

// The engine: the present fields in table order, each checked and bounds-
// checked on its own; the caller closes the record with finish().
ErrorNum frameFields(RecordWriter& out, uint8_t version, std::span<const FieldSpec> fields, const void* record);
ErrorNum unframeFields(RecordReader& in, uint8_t version, std::span<const FieldSpec> fields, void* record);

}  // namespace osclttrn::stats

// Field builders that read the member's type and offset from the record.
#define OSCLTTRN_MEMBER_TYPE(TYPE, MEMBER) std::remove_cvref_t<decltype(std::declval<TYPE&>().MEMBER)>
#define OSCLTTRN_STATS_FIELD(TYPE, MEMBER, FROM) \
  ::osclttrn::stats::field<OSCLTTRN_MEMBER_TYPE(TYPE, MEMBER)>(offsetof(TYPE, MEMBER), (FROM))
#define OSCLTTRN_STATS_BOOLEAN(TYPE, MEMBER, FROM) \
  ::osclttrn::stats::booleanField<OSCLTTRN_MEMBER_TYPE(TYPE, MEMBER)>(offsetof(TYPE, MEMBER), (FROM))
#define OSCLTTRN_STATS_ENUM8(TYPE, MEMBER, FROM) \
  ::osclttrn::stats::enum8Field<OSCLTTRN_MEMBER_TYPE(TYPE, MEMBER)>(offsetof(TYPE, MEMBER), (FROM))
#define OSCLTTRN_STATS_PAIR(TYPE, MEMBER, FROM) \
  ::osclttrn::stats::pairField<OSCLTTRN_MEMBER_TYPE(TYPE, MEMBER)>(offsetof(TYPE, MEMBER), (FROM))
#define OSCLTTRN_STATS_NESTED(TYPE, MEMBER, FROM, CODEC) \
  ::osclttrn::stats::nestedField<OSCLTTRN_MEMBER_TYPE(TYPE, MEMBER)>(offsetof(TYPE, MEMBER), (FROM), (CODEC))

// The engine behind the table-driven statistics codecs.
#include "mod_transport/StatisticsFieldTable.h"

#include <cstring>

namespace osclttrn::stats {

namespace {

// Copies bytes instead of casting the pointer, so a field's address needs no particular alignment
// and no aliasing rule is broken.
template <typename Value>
Value load(const uint8_t* at) {
  Value value;
  std::memcpy(&value, at, sizeof(Value));
  return value;
}

template <typename Value>
void store(uint8_t* at, const Value& value) {
  std::memcpy(at, &value, sizeof(Value));
}

// Writes one element; at points to that element, not to the start of the record.
ErrorNum frameElement(RecordWriter& out, uint8_t version, const FieldSpec& spec, const uint8_t* at) {
  switch (spec.kind) {
    case FieldKind::U8:
    case FieldKind::Boolean:
      // The sender's byte goes out as it is.
      return out.u8(*at);
    // The upper 24 bits are dropped without an error: 0x00000103 goes out as 0x03.
    case FieldKind::Enum8:
      return out.u8(static_cast<uint8_t>(load<uint32_t>(at)));
    case FieldKind::U32:
      return out.u32(load<uint32_t>(at));
    case FieldKind::U64:
      return out.u64(load<uint64_t>(at));
    case FieldKind::Uuid:
      return out.uuid(load<TeamingUUIDType>(at));
    // The nested size is taken at the same version as the outer record, so both follow one layout.
    case FieldKind::Nested: {
      const ConstRecordRef nested{at};
      return out.sizedRecord(spec.nested->frame, version, spec.nested->size(version), nested);
    }
    case FieldKind::Discard64:
      return out.u64(0);
  }
  // Reached only by a kind outside the enumeration, since each case returns.
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Mirror of frameElement. Scalars are read into a local first, so a failed read leaves the element
// as it was.
ErrorNum unframeElement(RecordReader& in, uint8_t version, const FieldSpec& spec, uint8_t* at) {
  switch (spec.kind) {
    case FieldKind::U8: {
      uint8_t value = 0;
      OSCLTTRN_TRY(in.u8(value));
      *at = value;
      return OSCLT_ERR_SUCCESS;
    }
    case FieldKind::Boolean: {
      uint8_t value = 0;
      OSCLTTRN_TRY(in.boolean(value));
      *at = value;
      return OSCLT_ERR_SUCCESS;
    }
    case FieldKind::Enum8: {
      uint8_t value = 0;
      OSCLTTRN_TRY(in.u8(value));
      // The explicit uint32_t widens the byte and writes all four bytes; a deduced type would
      // write one and leave the other three stale.
      store<uint32_t>(at, value);
      return OSCLT_ERR_SUCCESS;
    }
    case FieldKind::U32: {
      uint32_t value = 0;
      OSCLTTRN_TRY(in.u32(value));
      store(at, value);
      return OSCLT_ERR_SUCCESS;
    }
    case FieldKind::U64: {
      uint64_t value = 0;
      OSCLTTRN_TRY(in.u64(value));
      store(at, value);
      return OSCLT_ERR_SUCCESS;
    }
    case FieldKind::Uuid: {
      TeamingUUIDType value{};
      OSCLTTRN_TRY(in.uuid(value));
      store(at, value);
      return OSCLT_ERR_SUCCESS;
    }
    case FieldKind::Nested: {
      RecordRef nested{at};
      return in.sizedRecord(spec.nested->unframe, version, spec.nested->size(version), spec.nested->check, nested);
    }
    // Moves the reader on by 8 bytes; at is not touched.
    case FieldKind::Discard64: {
      uint64_t ignored = 0;
      return in.u64(ignored);
    }
  }
  return OSCLT_ERR_INTERNAL_ERROR;
}

}  // namespace

// Stops at the first failure, with the earlier fields already in the writer.
ErrorNum frameFields(RecordWriter& out, uint8_t version, std::span<const FieldSpec> fields, const void* record) {
  const auto* base = static_cast<const uint8_t*>(record);
  for (const FieldSpec& spec : fields) {
    if (!spec.present(version)) continue;
    // A record that only arrives cannot be sent.
    if (spec.kind == FieldKind::Nested && !spec.nested->frame) {
      return out.fail(OSCLT_ERR_INTERNAL_ERROR, SourceLine::current());
    }
    for (uint32_t i = 0; i < spec.count; ++i) {
      // Elements lie back to back: a U64 array at offset 32 has its second element at 32 + 1 * 8 =
      // 40.
      OSCLTTRN_TRY(frameElement(out, version, spec, base + spec.offset + i * memoryWidth(spec.kind)));
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Fields absent at this version are skipped, not zeroed, so the caller has to preset them. After a
// failure the record holds the fields read so far.
ErrorNum unframeFields(RecordReader& in, uint8_t version, std::span<const FieldSpec> fields, void* record) {
  auto* base = static_cast<uint8_t*>(record);
  for (const FieldSpec& spec : fields) {
    if (!spec.present(version)) continue;
    for (uint32_t i = 0; i < spec.count; ++i) {
      // For Nested and Discard64 memoryWidth is 0. A second nested element would land on the
      // first, which is why nestedField fixes the count at 1.
      OSCLTTRN_TRY(unframeElement(in, version, spec, base + spec.offset + i * memoryWidth(spec.kind)));
    }
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace osclttrn::stats

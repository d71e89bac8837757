// The Date record, nested by most other records.
#include "mod_transport/ClientRecordCodec.h"

namespace {

struct DateFieldCheck {
  uint8_t DateType::*field;
  uint32_t maximum;
  ErrorNum code;
  const char* line;
};

// Wire order: seconds, minutes, hours, day, month; the year is not checked.
constexpr DateFieldCheck kDateFields[] = {
    {&DateType::Seconds, 59, OSCLTTRN_ERR_SECONDS, "CHECK_SECONDS number=%u"},
    {&DateType::Minutes, 59, OSCLTTRN_ERR_MINUTES, "CHECK_MINUTES number=%u"},
    {&DateType::Hours, 23, OSCLTTRN_ERR_HOURS, "CHECK_HOURS number=%u"},
    {&DateType::Day, 31, OSCLTTRN_ERR_DAY, "CHECK_OS_DATE number=%u"},
    {&DateType::Month, 12, OSCLTTRN_ERR_MONTH, "CHECK_OS_MONTH number=%u"},
};

}  // namespace

OSCLTTRN_FRAME_FUNCTION(DateRecord, DateType) {
  OSCLTTRN_BEGIN_FRAME(out);
  for (const DateFieldCheck& check : kDateFields) {
    OSCLTTRN_TRY(out.u8Bounded(record->*check.field, check.maximum, check.code, check.line));
  }
  OSCLTTRN_TRY(out.u16(record->Year));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(DateRecord, DateType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  for (const DateFieldCheck& check : kDateFields) {
    // The byte is stored before it is judged.
    uint8_t& field = record->*check.field;
    OSCLTTRN_TRY(in.u8(field));
    OSCLTTRN_TRY(in.checkRange(field, check.maximum, check.code, check.line, osclttrn::SourceLine::current()));
  }
  OSCLTTRN_TRY(in.u16(record->Year));
  return in.finish(recordSize, cursor);
}

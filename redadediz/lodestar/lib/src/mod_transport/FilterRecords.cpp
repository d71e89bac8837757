// Key, tag list, store list, date period, address and job status filters.
#include "mod_transport/FilterRecords.h"

namespace {

// Shared by the writing and the reading side, so a bad status is logged in the same words.
constexpr const char* kJobStatusLine = "CHECK_OS_JOB_STATUS number=%u";

// A flag byte and a counted string: the key, tag list and address filters.
template <typename CountedString>
ErrorNum frameFlaggedString(osclttrn::RecordWriter& out, uint8_t flag, const CountedString& text,
                            const osclttrn::SourceLine& where = osclttrn::SourceLine::current()) {
  // The default for where is taken at the call, and handing it on makes a failure point to the
  // record function instead of this helper.
  if (const ErrorNum status = out.boolean(flag, where)) return status;
  return out.countedString(text, false, where);
}

// Reads in the order frameFlaggedString writes, flag first and then the string; the two have to
// change together. If the flag is refused, the text is left untouched.
template <typename CountedString>
ErrorNum unframeFlaggedString(osclttrn::RecordReader& in, uint8_t& flag, CountedString& text,
                              const osclttrn::SourceLine& where = osclttrn::SourceLine::current()) {
  if (const ErrorNum status = in.boolean(flag, where)) return status;
  return in.countedString(text, false, where);
}

}  // namespace

// The names record, recordSize, cursor and protocolVersion are not declared in the body; they come
// from the macro that opens the function.
OSCLTTRN_FRAME_FUNCTION(KeyFilter, KeyFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(frameFlaggedString(out, record->ExactMatch, record->Key));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(KeyFilter, KeyFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(unframeFlaggedString(in, record->ExactMatch, record->Key));
  return in.finish(recordSize, cursor);
}

// Laid out like the key filter, with AllMatchOnly in the place of the flag.
OSCLTTRN_FRAME_FUNCTION(TagListFilter, TagListFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(frameFlaggedString(out, record->AllMatchOnly, record->TagList));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(TagListFilter, TagListFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(unframeFlaggedString(in, record->AllMatchOnly, record->TagList));
  return in.finish(recordSize, cursor);
}

// The key filter travels bare, without a size in front.
OSCLTTRN_FRAME_FUNCTION(ObjectStoreListFilter, ObjectStoreListFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.record(&osCltTrnPrv_FrameOSKeyFilter, protocolVersion, OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE,
                          record->KeyFilter));
  return out.finish(recordSize, cursor);
}

// The key filter is the whole body of this record, which is why the caller's recordSize can be
// passed down to it unchanged, where the writing side names a fixed size.
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreListFilter, ObjectStoreListFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  // The key filter judges the caller's size itself.
  OSCLTTRN_TRY(in.record(&osCltTrnPrv_UnframeOSKeyFilter, protocolVersion, recordSize, record->KeyFilter));
  return in.finish(recordSize, cursor);
}

// The start date goes first and the end date second, each with its size in front, unlike the bare
// key filter above. Nothing here checks that the start comes before the end.
OSCLTTRN_FRAME_FUNCTION(DatePeriodRecord, DatePeriodType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.sizedRecord(&osCltTrnPrv_FrameOSDateRecord, protocolVersion, OSCLTTRN_DATE_RECORD_SIZE,
                               record->StartDate));
  OSCLTTRN_TRY(
      out.sizedRecord(&osCltTrnPrv_FrameOSDateRecord, protocolVersion, OSCLTTRN_DATE_RECORD_SIZE, record->EndDate));
  return out.finish(recordSize, cursor);
}

// Both dates are read by the same function with the same size, so the order alone tells them
// apart; swapping the two steps would swap the dates without an error.
OSCLTTRN_UNFRAME_FUNCTION(DatePeriodRecord, DatePeriodType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSDateRecord, protocolVersion, OSCLTTRN_DATE_RECORD_SIZE,
                              OSCLTTRN_NESTED_DATE, record->StartDate));
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSDateRecord, protocolVersion, OSCLTTRN_DATE_RECORD_SIZE,
                              OSCLTTRN_NESTED_DATE, record->EndDate));
  return in.finish(recordSize, cursor);
}

// The same flag and string layout again, with ExactMatch applying to the address.
OSCLTTRN_FRAME_FUNCTION(AddressFilterRecord, AddressFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(frameFlaggedString(out, record->ExactMatch, record->Address));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(AddressFilterRecord, AddressFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(unframeFlaggedString(in, record->ExactMatch, record->Address));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_FRAME_FUNCTION(JobStatusFilterRecord, JobStatusFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.boolean(record->Match));
  // The status is checked against the maximum before it goes out as well as when it comes in, so a
  // bad value set by a local caller fails here with the job status error.
  OSCLTTRN_TRY(out.u8Bounded(record->Status, OSCLT_JOB_STATUS_MAXIMUM, OSCLTTRN_ERR_JOB_STATUS, kJobStatusLine));
  return out.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(JobStatusFilterRecord, JobStatusFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.boolean(record->Match));
  // Uses the same maximum and error as the writing side; raising the limit for a new status has to
  // reach both.
  OSCLTTRN_TRY(in.u8Bounded(record->Status, OSCLT_JOB_STATUS_MAXIMUM, OSCLTTRN_ERR_JOB_STATUS, kJobStatusLine));
  return in.finish(recordSize, cursor);
}

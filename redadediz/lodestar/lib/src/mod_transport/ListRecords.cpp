// The object list filter, the client credentials filter and list handles.
#include "mod_transport/ListRecords.h"

#include "mod_transport/SymmetricCodecs.h"

// Writes object list filters, and both writes and reads client credentials filters and list
// handles, in the layout of the given protocol version. The list filter is a chain of nested
// records, each passed to sizedRecord with its own frame function and size. The other two are each
// described by one field template that serves writer and reader alike, so their order is stated
// once. Every version test here has to agree with the size functions in the header.
OSCLTTRN_FRAME_FUNCTION(ObjectListFilter, ObjectListFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSKeyFilter, protocolVersion, OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE,
                               record->KeyFilter));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSTagListFilter, protocolVersion, OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE,
                               record->TagListFilter));
  // Same record type as the tag list before it, so only the position tells the two apart. It adds
  // 521 bytes with its size prefix: 838 at version 4 becomes 1359 at version 5.
  if (protocolVersion > 4) {
    OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSTagListFilter, protocolVersion,
                                 OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE, record->NegativeTagListFilter));
  }
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSDatePeriodRecord, protocolVersion, OSCLTTRN_DATE_PERIOD_RECORD_SIZE,
                               record->CreatedDatePeriodFilter));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSDatePeriodRecord, protocolVersion, OSCLTTRN_DATE_PERIOD_RECORD_SIZE,
                               record->ModifiedDatePeriodFilter));
  // Adds 4 + 781 = 785 bytes, from 1359 to 2144.
  if (protocolVersion > 10) {
    OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSClientCredentialsFilterRecord, protocolVersion,
                                 OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(protocolVersion),
                                 record->CreatedByCredentialsFilter));
  }
  return out.finish(recordSize, cursor);
}

namespace {

// Vendor, (from 11) product version, identifier; never the password. The
// match byte goes out as stored and is judged as a boolean on the way in.
template <typename Codec, typename Record>
ErrorNum credentialsFilterFields(Codec& io, uint8_t version, Record& record) {
  OSCLTTRN_TRY(io.boolean(record.ExactMatch));
  OSCLTTRN_TRY(io.countedString(record.ClientCredentials.VendorString));
  // Two strings give 1 + 2 * 260 = 521 bytes up to version 10, three give 781 from 11.
  if (version > 10) OSCLTTRN_TRY(io.countedString(record.ClientCredentials.ProductVersionString));
  return io.countedString(record.ClientCredentials.IdentifierString);
}

// Fields the version lacks are neither written nor read.
template <typename Codec, typename Record>
ErrorNum listHandleFields(Codec& io, uint8_t version, Record& record) {
  // Version 5 sends Magic and WaypointID, 16 bytes; version 6 sends 8 + 1 + 8 + 20 = 37.
  if (version > 4) OSCLTTRN_TRY(io.u64(record.Magic));
  if (version > 5) OSCLTTRN_TRY(io.boolean(record.OrderedByUUID));
  OSCLTTRN_TRY(io.u64(record.WaypointID));
  if (version > 5) OSCLTTRN_TRY(io.uuid(record.WaypointUUID));
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

OSCLTTRN_SYMMETRIC_CODECS(ClientCredentialsFilterRecord, ClientCredentialsFilterType, credentialsFilterFields)

OSCLTTRN_SYMMETRIC_CODECS(ListHandleRecord, ListHandleType, listHandleFields)

// Reading an object list filter: the parts every version carries.
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"

// Reads an object list filter from its four leading nested records: key filter, tag list filter,
// created period and modified period. Each is read by its own unframe function and given its
// expected size and nested check. The assertion ties the unframed size to the sum of these four
// parts, each with 4 bytes in front, which comes to 838.
static_assert(OSCLTTRN_OBJECT_LIST_FILTER_UNFRAMED_SIZE ==
              4 + OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE + 4 + OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE +
                  2 * (4 + OSCLTTRN_DATE_PERIOD_RECORD_SIZE));

OSCLTTRN_UNFRAME_FUNCTION(ObjectListFilter, ObjectListFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSKeyFilter, protocolVersion, OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE,
                              OSCLTTRN_NESTED_STORE_KEY_FILTER, record->KeyFilter));
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSTagListFilter, protocolVersion,
                              OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE, OSCLTTRN_NESTED_TAG_LIST_FILTER,
                              record->TagListFilter));
  // Both periods use the same record type and check, so nothing but the order, created before
  // modified, keeps them apart.
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSDatePeriodRecord, protocolVersion,
                              OSCLTTRN_DATE_PERIOD_RECORD_SIZE, OSCLTTRN_NESTED_DATE_PERIOD,
                              record->CreatedDatePeriodFilter));
  OSCLTTRN_TRY(in.sizedRecord(&osCltTrnPrv_UnframeOSDatePeriodRecord, protocolVersion,
                              OSCLTTRN_DATE_PERIOD_RECORD_SIZE, OSCLTTRN_NESTED_DATE_PERIOD,
                              record->ModifiedDatePeriodFilter));
  return in.finish(recordSize, cursor);
}

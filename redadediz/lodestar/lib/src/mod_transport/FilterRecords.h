// The building blocks of list filters: key and tag list filters, the store
// list filter, date periods, address filters and job status filters.
#pragma once

#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"

struct KeyFilterType {
  uint8_t ExactMatch;  // boolean
  KeyType Key;
};

struct TagListFilterType {
  uint8_t AllMatchOnly;  // boolean
  TagListType TagList;
};

// Sent with a store listing: a key filter and nothing else.
struct ObjectStoreListFilterType {
  KeyFilterType KeyFilter;
};

struct DatePeriodType {
  DateType StartDate;
  DateType EndDate;
};

struct AddressFilterType {
  uint8_t ExactMatch;  // boolean
  AddressType Address;
};

// State of a data or copy job: 0 Pending, 1 Completed, 2 Running, 3 Paused,
// 4 Cancelled, 5 Interrupted, 6 Frozen; one byte on the wire.
using JobStatusType = uint32_t;
inline constexpr JobStatusType OSCLT_JOB_STATUS_MAXIMUM = 6;

struct JobStatusFilterType {
  uint8_t Match;  // boolean
  JobStatusType Status;
};

inline constexpr uint32_t OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE = 261;
inline constexpr uint32_t OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE = 517;
inline constexpr uint32_t OSCLTTRN_OBJECT_STORE_LIST_FILTER_RECORD_SIZE = OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE;
inline constexpr uint32_t OSCLTTRN_DATE_PERIOD_RECORD_SIZE = 22;
inline constexpr uint32_t OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE = 261;
inline constexpr uint32_t OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE = 2;

static_assert(OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE == 1 + 4 + OSCLT_STRING_CAPACITY);
static_assert(OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE == 1 + 4 + OSCLT_TAGLIST_CAPACITY);
static_assert(OSCLTTRN_DATE_PERIOD_RECORD_SIZE == 2 * (4 + OSCLTTRN_DATE_RECORD_SIZE));

// Reads the key filter, the tag list filter and the two date periods of an
// object list filter (838 bytes) whatever the version; the negative tag list
// and the creator's credentials filter keep what the record held. Nothing in
// the client calls it. The record type lives with the list records.
struct ObjectListFilterType;
inline constexpr uint32_t OSCLTTRN_OBJECT_LIST_FILTER_UNFRAMED_SIZE = 838;
OSCLTTRN_UNFRAME_FUNCTION(ObjectListFilter, ObjectListFilterType);

OSCLTTRN_FRAME_FUNCTION(KeyFilter, KeyFilterType);
OSCLTTRN_UNFRAME_FUNCTION(KeyFilter, KeyFilterType);
OSCLTTRN_FRAME_FUNCTION(TagListFilter, TagListFilterType);
OSCLTTRN_UNFRAME_FUNCTION(TagListFilter, TagListFilterType);
OSCLTTRN_FRAME_FUNCTION(ObjectStoreListFilter, ObjectStoreListFilterType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectStoreListFilter, ObjectStoreListFilterType);
OSCLTTRN_FRAME_FUNCTION(DatePeriodRecord, DatePeriodType);
OSCLTTRN_UNFRAME_FUNCTION(DatePeriodRecord, DatePeriodType);
OSCLTTRN_FRAME_FUNCTION(AddressFilterRecord, AddressFilterType);
OSCLTTRN_UNFRAME_FUNCTION(AddressFilterRecord, AddressFilterType);
OSCLTTRN_FRAME_FUNCTION(JobStatusFilterRecord, JobStatusFilterType);
OSCLTTRN_UNFRAME_FUNCTION(JobStatusFilterRecord, JobStatusFilterType);

// Data job records: the server's account of one data session's work on an
// object, its teaming part and the filter that selects data jobs for listing
// and counting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/JobIdFilterArray.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/StatisticsRecords.h"

// Travels both ways: the start request sends it, and the start reply and the job record bring it
// back, in each case from version 6.
struct ObjectDataJobTeamingType {
  TeamingUUIDType TeamedDataJobUUID;  // all zero when the job is not teamed
  TeamMemberBitMask JobTeamMemberBitMask;
};

// Unframing leaves the fields marked with a version untouched when the session is older, so the
// record has to be cleared before the read, as the finish call does.
struct ObjectDataJobType {
  uint64_t DataJobId;
  KeyType ObjectKey;
  StringType JobReference;  // from 5
  StringType DebugInfo;     // from 5
  CredentialsType JobReceivedFromCredentials;
  AddressType JobReceivedFromAddress;
  DateType JobStartedDateUTC;
  DateType JobStoppedDateUTC;
  JobStatusType JobStatus;
  int32_t JobStatusCode;  // local status code of the job's result
  uint64_t JobObjectDataSize;
  uint64_t JobObjectDataStored;  // from 5
  JobStatisticsType JobStatistics;
  ClientPipelineStatisticsType ClientPipelineStatistics;
  JobReasonType JobCancellationReason;
  uint8_t PayloadChecksumsDisabled;               // boolean
  uint8_t BodyAndPayloadCompressionEnabled;       // boolean, from 5
  ObjectDataJobTeamingType ObjectDataJobTeaming;  // from 6
  // One byte on the wire, though wider here.
  uint32_t JobTransport;                          // from 9
};

struct ObjectDataJobListFilterType {
  uint64_t DataJobIdFilterArray[OSCMN_MAX_JOB_IDS_PER_FILTER];
  // Fill from the front: the first blank UUID ends the count that is sent.
  TeamingUUIDType TeamedDataJobUUIDFilterArray[OSCMN_MAX_JOB_IDS_PER_FILTER];  // sent from 6
  KeyFilterType ObjectKeyFilter;
  DatePeriodType JobStartedDatePeriodFilter;
  DatePeriodType JobStoppedDatePeriodFilter;
  ClientCredentialsFilterType JobReceivedFromCredentialsFilter;
  AddressFilterType JobReceivedFromAddressFilter;
  JobStatusFilterType JobStatusFilter;
};

inline constexpr uint32_t OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE = 4 + OSCMN_UUID_SIZE + 8;
static_assert(OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE == 28);

// Has to mirror the unframing function field for field. The 4 added to a string or nested record
// stands for the size in front of it. From 5 to 6 the result grows by 172: 32 for the teaming
// record added here, and 140 from nested records that grew themselves.
constexpr uint32_t OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(uint8_t protocolVersion) {
  constexpr uint32_t string = 4 + OSCLT_STRING_CAPACITY;
  constexpr uint32_t date = 4 + OSCLTTRN_DATE_RECORD_SIZE;
  uint32_t size = 8 + string + (4 + OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion)) + string + 2 * date + 1 +
                  2 + 8 + (4 + OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(protocolVersion)) +
                  (4 + OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(protocolVersion)) + 1 + 1;
  // Two strings, the 8-byte stored size and the compression flag.
  if (protocolVersion > 4) size += 2 * string + 8 + 1;
  if (protocolVersion > 5) size += 4 + OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE;
  if (protocolVersion > 8) size += 1;
  return size;
}
static_assert(OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(4) == 1563 && OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(5) == 8084);
static_assert(OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(6) == 8256 && OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(7) == 8896);
static_assert(OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(8) == 8949 && OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(10) == 8950);
// A higher version does not mean a larger record: 12 is 1194 bytes shorter than 11. The difference
// comes from the nested sizes, as this function's own terms are the same for both.
static_assert(OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(11) == 12019 && OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(12) == 10825);

constexpr uint32_t OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(uint8_t protocolVersion) {
  uint32_t size = OSCLTTRN_JOB_ID_FILTER_ARRAY_WIRE_SIZE + (4 + OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE) +
                  2 * (4 + OSCLTTRN_DATE_PERIOD_RECORD_SIZE) +
                  (4 + OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(protocolVersion)) +
                  (4 + OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE) + (4 + OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE);
  // The UUID count, then 4 + 16 bytes for each slot of the array, used or blank.
  if (protocolVersion > 5) size += 4 + OSCMN_MAX_JOB_IDS_PER_FILTER * (4 + OSCMN_UUID_SIZE);
  return size;
}
static_assert(OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(5) == 3117);
static_assert(OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(10) == 8121);
// The 260 bytes gained from 10 to 11 come from the credentials filter, the one term here that
// takes the version.
static_assert(OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(11) == 8381);

// Ties the size of this nested record to the error a wrong size gives, for the job record and the
// start reply alike.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_DATA_JOB_TEAMING =
    OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_DATA_JOB_TEAMING, -9757);

OSCLTTRN_FRAME_FUNCTION(ObjectDataJobTeamingRecord, ObjectDataJobTeamingType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectDataJobTeamingRecord, ObjectDataJobTeamingType);
OSCLTTRN_UNFRAME_FUNCTION(ObjectDataJobRecord, ObjectDataJobType);
OSCLTTRN_FRAME_FUNCTION(ObjectDataJobListFilterRecord, ObjectDataJobListFilterType);

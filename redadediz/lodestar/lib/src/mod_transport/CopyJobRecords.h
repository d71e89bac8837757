// Copy job records: the object extent, the server's description of one copy
// job and the filter that selects copy jobs for listing and counting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/JobIdFilterArray.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/StatisticsRecords.h"
#include "mod_transport/StoreRecords.h"

// Defines what a client learns about a copy job and how it asks for jobs, together with the exact
// wire size of both records at each protocol version. The structs hold the fields of every version
// at once, while the size functions add only those that travel at the version given. A new wire
// field therefore needs a struct member, a term under the right version test and matching frame or
// unframe code. The assertions pin the totals, so a change in a nested record's size also shows up
// here at compile time.
struct ObjectExtent {
  uint64_t Offset;
  uint64_t Size;
};

// Transport of a copy or data job, 0 to 4; read as 1 before version 9.
inline constexpr uint32_t OSCMN_JOB_TRANSPORT_INTERNAL = 4;
inline constexpr uint32_t OSCLTTRN_JOB_TRANSPORT_BEFORE_VERSION_9 = 1;

// In-memory layout only; the wire differs in width and in which fields are present. Fields marked
// with a version have no bytes in older records.
struct ObjectCopyJobType {
  uint64_t OriginObjectCopyJobId;
  uint64_t DestinationObjectCopyJobId;
  AddressType OriginServerAddress;
  StringType OriginServerSerialNumber;
  KeyType OriginObjectStoreKey;
  KeyType OriginObjectKey;
  uint64_t OriginObjectDataSize;
  DateType OriginObjectLastModifiedDateUTC;
  StorageModeType OriginObjectStorageMode;
  ObjectExtent OriginObjectExtent;
  AddressType DestinationServerAddress;
  StringType DestinationServerSerialNumber;
  uint16_t DestinationServerCommandPort;
  uint16_t DestinationServerDataPort;
  CredentialsType DestinationCredentials;  // from 9
  KeyType DestinationObjectStoreKey;
  KeyType DestinationObjectKey;
  uint64_t DestinationObjectOffset;
  StringType JobReference;  // from 5
  CredentialsType JobQueuedFromCredentials;
  AddressType JobQueuedFromAddress;
  DateType JobQueuedDateUTC;
  DateType JobStartedDateUTC;
  DateType JobStoppedDateUTC;
  JobStatusType JobStatus;
  // 32 bits wide here but counted as two bytes in the record size.
  int32_t JobStatusCode;  // local status code of the job's outcome
  uint64_t JobObjectDataSize;
  uint64_t JobBytesCopied;
  uint8_t JobPercentageComplete;
  JobStatisticsType JobStatistics;
  TransportStatisticsType OriginServerTransportStatistics;  // from 5
  JobReasonType LastJobPauseCancelReason;
  JobReasonType LastJobFailedRunReason;
  uint64_t NumberOfFailedRunAttemptsSinceLastRun;
  DateType LastFailedRunAttemptDateUTC;
  DateType NextRunAttemptDateUTC;
  uint8_t IsMarkedForCancellation;  // boolean
  DateType EstimatedCompletionDateUTC;
  uint8_t BodyAndPayloadCompressionEnabled;                    // boolean, from 5
  TeamingUUIDType TeamedOriginObjectDataJobUUID;               // from 6
  TeamingUUIDType TeamedDestinationObjectDataJobUUID;          // from 6
  // Travels as a single byte, although it is held in 32 bits.
  uint32_t JobTransport;                                       // from 9
  uint64_t AdditionalJobValue1;                                // from 9
  uint64_t AdditionalJobValue2;                                // from 9
  ObjectStoreSecurityModeType ObjectStoreSecurityModePair[2];  // from 11
};

struct ObjectCopyJobListFilterType {
  // Fixed-size array; the record size counts both id arrays at full capacity, however many ids are
  // in use.
  uint64_t OriginObjectCopyJobIdFilterArray[OSCMN_MAX_JOB_IDS_PER_FILTER];
  uint64_t DestinationObjectCopyJobIdFilterArray[OSCMN_MAX_JOB_IDS_PER_FILTER];
  AddressFilterType OriginServerAddressFilter;
  KeyFilterType OriginObjectStoreKeyFilter;
  KeyFilterType OriginObjectKeyFilter;
  AddressFilterType DestinationServerAddressFilter;
  KeyFilterType DestinationObjectStoreKeyFilter;
  KeyFilterType DestinationObjectKeyFilter;
  DatePeriodType JobQueuedDatePeriodFilter;
  DatePeriodType JobStartedDatePeriodFilter;
  DatePeriodType JobStoppedDatePeriodFilter;
  ClientCredentialsFilterType JobQueuedFromCredentialsFilter;
  AddressFilterType JobQueuedFromAddressFilter;
  JobStatusFilterType JobStatusFilter;
  // Below version 11 the record size leaves no room for this filter.
  ClientCredentialsFilterType DestinationCredentialsFilter;  // from 11
};

// Two u64 values of 8 bytes. A record that nests the extent adds a u32 size in front, so it takes
// 20 bytes there.
inline constexpr uint32_t OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE = 16;

// Each string and each nested record is counted with a 4-byte length prefix, and strings are
// counted at full capacity, so the size depends on the version alone and not on the content.
constexpr uint32_t OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(uint8_t protocolVersion) {
  constexpr uint32_t string = 4 + OSCLT_STRING_CAPACITY;
  constexpr uint32_t date = 4 + OSCLTTRN_DATE_RECORD_SIZE;
  // The terms follow the struct's order for the fields present at every version: two ids, four
  // origin strings, data size, date, storage mode and extent, then the destination and the job
  // fields. The pair 1 + 2 is the status and its two-byte code.
  uint32_t size = 2 * 8 + 4 * string + 8 + date + (4 + OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE) +
                  (4 + OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE) + 2 * string + 2 * 2 + 2 * string + 8 +
                  (4 + OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion)) + string + 3 * date + 1 + 2 + 2 * 8 +
                  1 + (4 + OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(protocolVersion)) + 2 * 1 + 8 + 2 * date + 1 + date;
  // Job reference, origin transport statistics and the compression flag.
  if (protocolVersion > 4) size += string + (4 + OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE) + 1;
  if (protocolVersion > 5) size += 2 * (4 + OSCMN_UUID_SIZE);
  // Destination credentials, the transport byte and the two additional values: (4 + 780) + 1 + 16
  // = 801 bytes, exactly the step from 9742 at version 8 to 10543 at version 10.
  if (protocolVersion > 8) size += (4 + OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion)) + 1 + 2 * 8;
  // One byte for each of the two security modes. Version 11 also adds a 260-byte string to both
  // credentials records, so the total grows by 2 * 260 + 2 = 522.
  if (protocolVersion > 10) size += 2;
  return size;
}
static_assert(OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(4) == 3301 && OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(5) == 9394);
static_assert(OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(6) == 9506 && OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(8) == 9742);
static_assert(OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(10) == 10543 && OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(11) == 11065);
// Smaller than at version 11: the size does not simply grow with the version. No test here changes
// at 12 and the credentials stay at 1040, so the drop of 2832 comes from the job statistics
// record.
static_assert(OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(12) == 8233);

constexpr uint32_t OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(uint8_t protocolVersion) {
  // The id arrays carry no 4-byte prefix of their own in this sum, unlike the nested filters.
  uint32_t size = 2 * OSCLTTRN_JOB_ID_FILTER_ARRAY_WIRE_SIZE + 3 * (4 + OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE) +
                  4 * (4 + OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE) + 3 * (4 + OSCLTTRN_DATE_PERIOD_RECORD_SIZE) +
                  (4 + OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(protocolVersion)) +
                  (4 + OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE);
  // Adds the destination credentials filter. The step of 1045 bytes from version 10 to 11 covers
  // it, its prefix and any growth of the credentials filter already counted above.
  if (protocolVersion > 10) size += 4 + OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(protocolVersion);
  return size;
}
static_assert(OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(10) == 6472);
static_assert(OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(11) == 7517);

inline constexpr NestedRecordCheck OSCLTTRN_NESTED_OBJECT_EXTENT = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_EXTENT, -9740);

inline constexpr ErrorNum OSCLTTRN_ERR_JOB_TRANSPORT = -9774;

// The macro puts osCltTrnPrv_FrameOS or osCltTrnPrv_UnframeOS before its first argument to form
// the function name, so a search for the full name does not find this line.
OSCLTTRN_FRAME_FUNCTION(ObjectExtentRecord, ObjectExtent);
OSCLTTRN_UNFRAME_FUNCTION(ObjectExtentRecord, ObjectExtent);
OSCLTTRN_UNFRAME_FUNCTION(ObjectCopyJobRecord, ObjectCopyJobType);
// Written by the client; the reader of the same layout completes the pair.
int32_t osCltTrnPrv_FrameOSCopyJobListFilterRecord(LogContextType* context, uint8_t protocolVersion,
                                                   uint32_t bufferSize, uint8_t* bufferStart, uint8_t** cursor,
                                                   uint32_t recordSize, const ObjectCopyJobListFilterType* record);
OSCLTTRN_UNFRAME_FUNCTION(ObjectCopyJobListFilterRecord, ObjectCopyJobListFilterType);

namespace osclttrn {
// The job transport byte, 0 to 4; shared with the data job record.
ErrorNum readJobTransport(RecordReader& in, uint32_t& transport, const SourceLine& where = SourceLine::current());
}  // namespace osclttrn

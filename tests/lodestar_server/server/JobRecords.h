// The test server's own writers and readers of the job records the command
// side carries: the object copy job with its nested statistics, a blank client
// pipeline statistics record for jobs whose client statistics were sent at
// another version (or never), and the data-job and copy-job list filters.
// Written from the layout tables, apart from the client's codecs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DataRecords.h"

namespace lodestar_test {

// ---- job states and the statuses of job requests ----
inline constexpr uint16_t kStatusInvalidJobIdFilter = 2400;
inline constexpr uint16_t kStatusInvalidJobStatusFilter = 2401;
inline constexpr uint16_t kStatusInvalidCopyJobExtent = 2404;
inline constexpr uint16_t kStatusInvalidJobUuidFilter = 2450;
inline constexpr uint16_t kStatusInvalidCopyJobId = 2500;
inline constexpr uint16_t kStatusCopyJobIdNotFound = 2501;
inline constexpr uint16_t kStatusCopyJobAlreadyTerminated = 2502;
inline constexpr uint16_t kStatusOriginSameAsDestination = 2504;
inline constexpr uint16_t kStatusJobCancelledByUser = 2508;
inline constexpr uint8_t kJobPending = 0, kJobCompleted = 1, kJobRunning = 2, kJobPaused = 3, kJobCancelled = 4,
                         kJobInterrupted = 5, kJobFrozen = 6;
inline constexpr uint8_t kLastJobStatus = kJobFrozen;
inline constexpr uint8_t kReasonLinkFailure = 4, kReasonCancelledByUser = 19;
inline constexpr size_t kMaxJobIdsPerFilter = 250;

// A client pipeline statistics record of the version with every counter 0
// and every nested record in place.
void writeBlankClientPipelineStatistics(Bytes& out, uint8_t version);
// The record as the client sent it (the size in front already read), its
// nested sizes, booleans and UUID lengths checked; a fault fails the reader.
Bytes readClientPipelineStatistics(WireReader& in, uint8_t version);

// ---- object copy jobs ----
inline constexpr uint32_t kObjectExtentRecordSize = 16;
inline constexpr uint32_t kTransportStatisticsRecordSize = 88;

struct ObjectExtent {
  uint64_t Offset = 0, Size = 0;
};

struct ObjectCopyJob {
  uint64_t OriginJobId = 0, DestinationJobId = 0;
  std::string OriginServerAddress, OriginServerSerialNumber, OriginStoreKey, OriginObjectKey;
  uint64_t OriginObjectDataSize = 0;
  WireDate OriginObjectLastModified;
  StorageMode OriginStorageMode;
  ObjectExtent OriginExtent;
  std::string DestinationServerAddress, DestinationServerSerialNumber;
  uint16_t DestinationCommandPort = 0, DestinationDataPort = 0;
  Credentials DestinationCredentials;  // the password is never kept nor handed back
  std::string DestinationStoreKey, DestinationObjectKey;
  uint64_t DestinationObjectOffset = 0;
  std::string JobReference;
  Credentials QueuedFrom;  // without the password
  std::string QueuedFromAddress;
  WireDate Queued, Started, Stopped;
  uint8_t JobStatus = kJobPending;
  uint16_t JobProtocolStatus = 0;
  uint64_t JobObjectDataSize = 0, BytesCopied = 0;
  uint8_t PercentageComplete = 0;
  JobStatistics Statistics;
  uint8_t LastPauseCancelReason = 0, LastFailedRunReason = 0;
  uint64_t FailedRunAttemptsSinceLastRun = 0;
  WireDate LastFailedRunAttempt, NextRunAttempt;
  bool MarkedForCancellation = false;
  WireDate EstimatedCompletion;
  bool CompressionEnabled = false;
  Uuid TeamedOriginDataJobUUID{}, TeamedDestinationDataJobUUID{};
  uint8_t JobTransport = 0;  // 0..4
  uint64_t AdditionalJobValue1 = 0, AdditionalJobValue2 = 0;
  std::array<uint8_t, 2> SecurityModes{1, 0};  // each 0..2
};
uint32_t objectCopyJobSize(uint8_t version);
void writeObjectCopyJob(Bytes& out, const ObjectCopyJob& j, uint8_t version);

// ---- list filters ----
// A job-id array as the wire carries it: the count of leading ids and all
// the slots; checkJobIds judges it.
struct JobIdList {
  uint32_t Count = 0;
  std::vector<uint64_t> Ids;  // every slot
  bool admits(uint64_t id) const;
};
struct JobUuidList {
  uint32_t Count = 0;
  std::vector<Uuid> Uuids;  // every slot
  bool admits(const Uuid& id) const;
};
struct JobStatusFilter {
  bool Match = false;
  uint8_t Status = 0;
};

struct ObjectDataJobListFilter {
  JobIdList Ids;
  JobUuidList TeamedUuids;  // from version 6
  KeyFilter ObjectKey;
  DatePeriod Started, Stopped;
  ClientCredentialsFilter ReceivedFrom;
  KeyFilter ReceivedFromAddress;  // an address filter has the key filter's layout
  JobStatusFilter Status;
};
uint32_t objectDataJobListFilterSize(uint8_t version);
ObjectDataJobListFilter readObjectDataJobListFilter(WireReader& r, uint8_t version);

struct ObjectCopyJobListFilter {
  JobIdList OriginIds, DestinationIds;
  KeyFilter OriginServerAddress, OriginStoreKey, OriginObjectKey;
  KeyFilter DestinationServerAddress, DestinationStoreKey, DestinationObjectKey;
  DatePeriod Queued, Started, Stopped;
  ClientCredentialsFilter QueuedFrom;
  KeyFilter QueuedFromAddress;
  JobStatusFilter Status;
  ClientCredentialsFilter DestinationCredentials;  // from version 11
};
uint32_t objectCopyJobListFilterSize(uint8_t version);
ObjectCopyJobListFilter readObjectCopyJobListFilter(WireReader& r, uint8_t version);

// Why a filter that parsed cannot be served: the protocol status and the
// reason, nullopt for a sound one.
struct FilterFault {
  uint16_t Status = 0;
  std::string Why;
};
std::optional<FilterFault> checkFilter(const ObjectDataJobListFilter& f);
std::optional<FilterFault> checkFilter(const ObjectCopyJobListFilter& f);

}  // namespace lodestar_test

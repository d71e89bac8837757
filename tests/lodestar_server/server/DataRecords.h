// The test server's writers and readers of the records that only data
// sessions carry: job statistics with their nested dedupe statistics, the
// object data job and its teaming part, the key hash policy. Written from the
// layout tables, apart from the client's codecs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Records.h"

namespace lodestar_test {

inline constexpr uint32_t kKeyHashPolicyRecordSize = 8;
inline constexpr uint32_t kObjectDataJobTeamingRecordSize = 28;

struct KeyHashPolicy {
  uint32_t SparseIndexSparseness = 16, NumberOfKeyHashBytes = 8;
};
void writeKeyHashPolicy(Bytes& out, const KeyHashPolicy& k);

struct ObjectDataJobTeaming {
  Uuid TeamedDataJobUUID{};
  uint64_t JobTeamMemberBitMask = 0;
};
void writeObjectDataJobTeaming(Bytes& out, const ObjectDataJobTeaming& t);
ObjectDataJobTeaming readObjectDataJobTeaming(WireReader& r);

// What the server counts for a job. The counters the version does not carry
// are left out of the record.
struct JobStatistics {
  uint64_t RunTimeSeconds = 0, WriteModeTimeInSeconds = 0, ReadModeTimeInSeconds = 0, CloneModeTimeInSeconds = 0;
  uint64_t BytesWritten = 0, DedupedBytesWritten = 0, WriteBytesTransmitted = 0;
  uint64_t BytesRead = 0, ReadBytesReceived = 0, BytesCloned = 0;
  // Dedupe statistics.
  uint64_t ChunksRead = 0, ChunksWritten = 0, NewChunksWritten = 0;
  uint64_t RequestManifestDataTransferred = 0, RequestChunkDataTransferred = 0, RequestByteDataTransferred = 0;
  uint64_t ResponseManifestDataTransferred = 0, ResponseChunkDataTransferred = 0, ResponseByteDataTransferred = 0;
  uint64_t ParentBytesRead = 0, OverlappedBytesRead = 0, VerifyBytesRead = 0;
};
uint32_t jobStatisticsSize(uint8_t version);
uint32_t dedupeStatisticsSize(uint8_t version);
void writeJobStatistics(Bytes& out, const JobStatistics& s, uint8_t version);

uint32_t clientPipelineStatisticsSize(uint8_t version);
uint32_t clientCredentialsSize(uint8_t version);
void writeClientCredentials(Bytes& out, const Credentials& c, uint8_t version);

struct ObjectDataJob {
  uint64_t DataJobId = 0;
  std::string ObjectKey, JobReference, DebugInfo;
  Credentials ReceivedFrom;
  std::string ReceivedFromAddress;
  WireDate Started, Stopped;
  uint8_t JobStatus = 1;  // completed
  uint16_t JobProtocolStatus = 0;
  uint64_t DataSize = 0, DataStored = 0;
  JobStatistics Statistics;
  Bytes ClientPipelineStatistics;  // as the client sent it, of the version's size
  uint8_t CancellationReason = 0;
  bool PayloadChecksumsDisabled = false, CompressionEnabled = false;
  ObjectDataJobTeaming Teaming;
  uint8_t JobTransport = 0;
};
uint32_t objectDataJobSize(uint8_t version);
void writeObjectDataJob(Bytes& out, const ObjectDataJob& j, uint8_t version);

}  // namespace lodestar_test

#include "JobRecords.h"

#include <algorithm>

namespace lodestar_test {

namespace {

uint8_t layoutVersion(uint8_t v) { return std::clamp<uint8_t>(v, 4, 12); }

// The client pipeline statistics' 91 scalar fields: the version from which
// each travels, and its width (fields 12 to 27 are u32, 28 a byte).
constexpr std::array<uint8_t, 91> kPipelineFieldFrom = {
    4, 4, 6, 4, 5, 5, 5, 7, 7, 12, 12,                       // 1-11 pipeline counts
    4, 4, 6, 4, 5, 5, 5, 7, 7, 12, 12, 12, 12, 12, 12, 4,    // 12-27 buffer sizes, thread count
    8,                                                       // 28 data log level
    4, 4, 6, 4, 5, 5, 5, 7, 7, 12, 12, 12,                   // 29-40 bytes
    4, 4, 4, 4, 4, 4, 4, 5, 6, 6, 4, 6, 6, 4, 4, 6, 5, 5,    // 41-58 stage times
    7, 7, 7, 7, 7, 7, 12, 12, 12, 7, 7, 7, 7, 7, 7, 7, 12,   // 59-75 exchange and seek times
    4, 4, 4, 4, 4, 4, 4, 6, 4, 5, 5, 5, 7, 7, 12, 12};      // 76-91 thread and pipeline times
constexpr size_t pipelineFieldWidth(size_t index) { return index >= 11 && index <= 26 ? 4 : index == 27 ? 1 : 8; }

constexpr uint32_t kCallbackStatisticsSize(uint8_t v) { return v <= 6 ? 48 : v <= 11 ? 128 : 168; }
constexpr uint32_t kClientScratchPadStatisticsSize = 160, kCaStatisticsSize = 48, kOverlappedReadStatisticsSize = 120,
                   kExtendedClientStatisticsSize = 1040, kCbtMapStatisticsSize = 76, kCbtHashThreadSize = 28;
constexpr uint32_t kCbtJobSlots = 64;

// The changed-block-tracking statistics of a job that tracked nothing.
void writeBlankCbtStatistics(Bytes& out, uint8_t v) {
  WireWriter w(out);
  w.zeros(v >= 12 ? 42 : 24);  // flags, counts, geometry (and from 12 the job's limits)
  w.expect(v >= 12 ? 42 : 24).zeros(8 * kCbtJobSlots);
  for (uint32_t i = 0; i < kCbtJobSlots; ++i) w.uuid(Uuid{});
  w.zeros(8 * kCbtJobSlots);  // run times
  w.expect(v >= 12 ? 2346 : 2328);
  w.u32(kCbtMapStatisticsSize).zeros(kCbtMapStatisticsSize).u32(kCbtMapStatisticsSize).zeros(kCbtMapStatisticsSize);
  const uint32_t volumeThread = v >= 12 ? 248 : 160, objectThread = v >= 12 ? 152 : 80;
  w.u32(volumeThread).zeros(volumeThread).u32(kCbtHashThreadSize).zeros(kCbtHashThreadSize);
  w.u32(objectThread).zeros(objectThread);
  if (v >= 12) w.zeros(8);  // checkpoint time
  // Random reads: the parent-extent flag and four times; from 12 a fifth
  // time and the nested overlapped-read statistics.
  w.expect(v >= 12 ? 2954 : 2768);
  if (v >= 12)
    w.u32(165).zeros(41).u32(kOverlappedReadStatisticsSize).zeros(kOverlappedReadStatisticsSize);
  else
    w.u32(33).zeros(33);
  w.finish(v >= 12 ? 3123 : 2805);
}

void jobIds(WireReader& r, JobIdList& l) {
  l.Count = r.u32();
  l.Ids.resize(kMaxJobIdsPerFilter);
  for (uint64_t& id : l.Ids) id = r.u64();
}

KeyFilter keyFilter(WireReader& r, const char* what) {
  r.size(kKeyFilterRecordSize, what);
  return readKeyFilter(r);
}

DatePeriod period(WireReader& r, const char* what) {
  r.size(kDatePeriodRecordSize, what);
  return readDatePeriod(r);
}

ClientCredentialsFilter credentialsFilter(WireReader& r, uint8_t v, const char* what) {
  r.size(clientCredentialsFilterSize(v), what);
  return readClientCredentialsFilter(r, v);
}

constexpr uint32_t kJobStatusFilterRecordSize = 2;
JobStatusFilter statusFilter(WireReader& r) {
  r.size(kJobStatusFilterRecordSize, "job status filter");
  JobStatusFilter s;
  s.Match = r.boolean();
  s.Status = r.u8();
  return s;
}

std::optional<FilterFault> checkIds(const JobIdList& l, const char* what) {
  if (l.Count > kMaxJobIdsPerFilter)
    return FilterFault{kStatusInvalidJobIdFilter, std::string(what) + " count " + std::to_string(l.Count)};
  for (size_t i = l.Count; i < l.Ids.size(); ++i)
    if (l.Ids[i] != 0)
      return FilterFault{kStatusInvalidJobIdFilter, std::string(what) + " " + std::to_string(l.Ids[i]) + " at slot " +
                                                        std::to_string(i) + " after the " + std::to_string(l.Count) +
                                                        " counted"};
  return std::nullopt;
}

std::optional<FilterFault> checkStatus(const JobStatusFilter& s) {
  if (s.Status > kLastJobStatus)
    return FilterFault{kStatusInvalidJobStatusFilter, "job status filter " + std::to_string(s.Status)};
  return std::nullopt;
}

}  // namespace

// ---- client pipeline statistics ----

void writeBlankClientPipelineStatistics(Bytes& out, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  for (size_t i = 0; i < kPipelineFieldFrom.size(); ++i)
    if (v >= kPipelineFieldFrom[i]) w.zeros(pipelineFieldWidth(i));
  if (v >= 12) w.expect(657);
  auto nested = [&](uint32_t size) { w.u32(size).zeros(size); };
  if (v >= 5) {
    nested(kCallbackStatisticsSize(v));
    nested(kTransportStatisticsRecordSize);
  }
  if (v >= 7) nested(kClientScratchPadStatisticsSize);
  if (v >= 8) nested(kCaStatisticsSize);
  if (v >= 11) {
    if (v >= 12) w.expect(1137);
    w.u32(v >= 12 ? 3123 : 2805);
    writeBlankCbtStatistics(out, v);
  }
  if (v >= 12) {
    w.expect(4264);
    nested(kOverlappedReadStatisticsSize);
    nested(kExtendedClientStatisticsSize);
  }
  w.finish(clientPipelineStatisticsSize(v));
}

// ---- object copy jobs ----

uint32_t objectCopyJobSize(uint8_t version) {
  static constexpr uint32_t sizes[] = {3301, 9394, 9506, 9742, 9742, 10543, 10543, 11065, 8233};
  return sizes[layoutVersion(version) - 4];
}

void writeObjectCopyJob(Bytes& out, const ObjectCopyJob& j, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  auto withoutPassword = [](Credentials c) {
    c.Password.clear();
    c.PasswordSecureModeHashed.clear();
    return c;
  };
  WireWriter w(out);
  w.u64(j.OriginJobId).u64(j.DestinationJobId);
  w.string(j.OriginServerAddress).string(j.OriginServerSerialNumber).string(j.OriginStoreKey).string(j.OriginObjectKey);
  w.u64(j.OriginObjectDataSize).date(j.OriginObjectLastModified).u32(kStorageModeRecordSize);
  writeStorageMode(out, j.OriginStorageMode);
  w.u32(kObjectExtentRecordSize).u64(j.OriginExtent.Offset).u64(j.OriginExtent.Size);
  w.string(j.DestinationServerAddress).string(j.DestinationServerSerialNumber);
  w.u16(j.DestinationCommandPort).u16(j.DestinationDataPort);
  if (v >= 9) {
    w.u32(clientCredentialsSize(v));
    writeClientCredentials(out, withoutPassword(j.DestinationCredentials), v);
  }
  w.string(j.DestinationStoreKey).string(j.DestinationObjectKey).u64(j.DestinationObjectOffset);
  if (v >= 5) w.string(j.JobReference);
  w.u32(clientCredentialsSize(v));
  writeClientCredentials(out, withoutPassword(j.QueuedFrom), v);
  w.string(j.QueuedFromAddress).date(j.Queued).date(j.Started).date(j.Stopped);
  w.u8(j.JobStatus).u16(j.JobProtocolStatus).u64(j.JobObjectDataSize).u64(j.BytesCopied).u8(j.PercentageComplete);
  w.u32(jobStatisticsSize(v));
  writeJobStatistics(out, j.Statistics, v);
  if (v >= 5) w.u32(kTransportStatisticsRecordSize).zeros(kTransportStatisticsRecordSize);
  w.u8(j.LastPauseCancelReason).u8(j.LastFailedRunReason).u64(j.FailedRunAttemptsSinceLastRun);
  w.date(j.LastFailedRunAttempt).date(j.NextRunAttempt).boolean(j.MarkedForCancellation).date(j.EstimatedCompletion);
  if (v >= 5) w.boolean(j.CompressionEnabled);
  if (v >= 6) w.uuid(j.TeamedOriginDataJobUUID).uuid(j.TeamedDestinationDataJobUUID);
  if (v >= 9) w.u8(j.JobTransport).u64(j.AdditionalJobValue1).u64(j.AdditionalJobValue2);
  if (v >= 11) w.u8(j.SecurityModes[0]).u8(j.SecurityModes[1]);
  w.finish(objectCopyJobSize(v));
}

// ---- list filters ----

bool JobIdList::admits(uint64_t id) const {
  const size_t n = std::min<size_t>(Count, Ids.size());
  return n == 0 || std::find(Ids.begin(), Ids.begin() + n, id) != Ids.begin() + n;
}

bool JobUuidList::admits(const Uuid& id) const {
  const size_t n = std::min<size_t>(Count, Uuids.size());
  return n == 0 || std::find(Uuids.begin(), Uuids.begin() + n, id) != Uuids.begin() + n;
}

uint32_t objectDataJobListFilterSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  return v <= 5 ? 3117 : v <= 10 ? 8121 : 8381;
}

ObjectDataJobListFilter readObjectDataJobListFilter(WireReader& r, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const size_t start = r.pos();
  // Offsets for versions 4 and 5, 6 to 10, 11 and later.
  auto at = [&](size_t v4, size_t v6, size_t v11) {
    const size_t off = v <= 5 ? v4 : v <= 10 ? v6 : v11;
    if (r.ok() && r.pos() - start != off)
      r.fail("data job list filter field at " + std::to_string(r.pos() - start) + ", expected " + std::to_string(off));
  };
  ObjectDataJobListFilter f;
  jobIds(r, f.Ids);
  if (v >= 6) {
    f.TeamedUuids.Count = r.u32();
    f.TeamedUuids.Uuids.resize(kMaxJobIdsPerFilter);
    for (Uuid& u : f.TeamedUuids.Uuids) u = r.uuid();
  }
  at(2004, 7008, 7008);
  f.ObjectKey = keyFilter(r, "object key filter");
  at(2269, 7273, 7273);
  f.Started = period(r, "job started date period");
  f.Stopped = period(r, "job stopped date period");
  at(2321, 7325, 7325);
  f.ReceivedFrom = credentialsFilter(r, v, "job received from credentials filter");
  at(2846, 7850, 8110);
  f.ReceivedFromAddress = keyFilter(r, "job received from address filter");
  at(3111, 8115, 8375);
  f.Status = statusFilter(r);
  if (r.ok() && r.pos() - start != objectDataJobListFilterSize(v)) r.fail("data job list filter length");
  return f;
}

uint32_t objectCopyJobListFilterSize(uint8_t version) { return layoutVersion(version) <= 10 ? 6472 : 7517; }

ObjectCopyJobListFilter readObjectCopyJobListFilter(WireReader& r, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const size_t start = r.pos();
  ObjectCopyJobListFilter f;
  jobIds(r, f.OriginIds);
  jobIds(r, f.DestinationIds);
  f.OriginServerAddress = keyFilter(r, "origin server address filter");
  f.OriginStoreKey = keyFilter(r, "origin object store key filter");
  f.OriginObjectKey = keyFilter(r, "origin object key filter");
  f.DestinationServerAddress = keyFilter(r, "destination server address filter");
  f.DestinationStoreKey = keyFilter(r, "destination object store key filter");
  f.DestinationObjectKey = keyFilter(r, "destination object key filter");
  f.Queued = period(r, "job queued date period");
  f.Started = period(r, "job started date period");
  f.Stopped = period(r, "job stopped date period");
  f.QueuedFrom = credentialsFilter(r, v, "job queued from credentials filter");
  f.QueuedFromAddress = keyFilter(r, "job queued from address filter");
  f.Status = statusFilter(r);
  if (v >= 11) f.DestinationCredentials = credentialsFilter(r, v, "destination credentials filter");
  if (r.ok() && r.pos() - start != objectCopyJobListFilterSize(v)) r.fail("copy job list filter length");
  return f;
}

std::optional<FilterFault> checkFilter(const ObjectDataJobListFilter& f) {
  if (auto bad = checkIds(f.Ids, "data job id")) return bad;
  if (f.TeamedUuids.Count > kMaxJobIdsPerFilter)
    return FilterFault{kStatusInvalidJobUuidFilter, "teamed data job UUID count " + std::to_string(f.TeamedUuids.Count)};
  return checkStatus(f.Status);
}

std::optional<FilterFault> checkFilter(const ObjectCopyJobListFilter& f) {
  if (auto bad = checkIds(f.OriginIds, "origin copy job id")) return bad;
  if (auto bad = checkIds(f.DestinationIds, "destination copy job id")) return bad;
  return checkStatus(f.Status);
}

}  // namespace lodestar_test

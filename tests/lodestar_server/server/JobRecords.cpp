/*
 * Lays out the job records by protocol version: it writes object copy jobs and blank client
 * pipeline statistics, checks statistics a client sent, and parses and judges the two list
 * filters. The statistics layout is a single template walk, driven once with BlankWalk to write
 * and once with CheckWalk to read, so both directions follow the same field order. Versions pass
 * through layoutVersion() first, and the size and offset tables then pin what was written or read.
 * Filters go through two stages: the read functions consume the fixed-size bytes and fail the
 * reader on a bad layout, then checkFilter() judges the values and admits() applies the lists.
 */
#include "JobRecords.h"

#include <algorithm>

namespace lodestar_test {

namespace {

// Versions outside 4 to 12 take the nearest layout, so 3 is handled as 4 and 15 as 12. The tables
// below rely on this range.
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
// The index counts from 0 while the table comments count from 1: fields 12 to 27 are indexes 11 to
// 26, and field 28 is index 27.
constexpr size_t pipelineFieldWidth(size_t index) { return index >= 11 && index <= 26 ? 4 : index == 27 ? 1 : 8; }

constexpr uint32_t kCallbackStatisticsSize(uint8_t v) { return v <= 6 ? 48 : v <= 11 ? 128 : 168; }
constexpr uint32_t kClientScratchPadStatisticsSize = 160, kCaStatisticsSize = 48, kOverlappedReadStatisticsSize = 120,
                   kExtendedClientStatisticsSize = 1040, kCbtMapStatisticsSize = 76, kCbtHashThreadSize = 28;
constexpr uint32_t kCbtJobSlots = 64;

// The client pipeline statistics' layout, walked by the blank writer and by
// the reader alike. A walk skips plain fields, meets booleans, UUIDs and the
// sizes in front of nested records, and pins offsets from the layout tables
// (relative to where the walk, or its sub(), began).
template <class Walk>
void nested(Walk& w, uint32_t size, const char* what) {
  // The size in front counts the body alone, so a 76-byte map statistics record takes 80 bytes of
  // the walk. The skip uses the size the version calls for, not the one received.
  w.size(size, what);
  w.skip(size);
}

// The record has one block of 64 job slots, held as three parallel arrays, with versioned fields
// before and after it. The offsets are counted from the start of this record, so the walk must be
// a fresh sub() and not the outer walk.
template <class Walk>
void walkCbtStatistics(Walk& w, uint8_t v) {
  w.flag();    // rolled up
  w.skip(23);  // job type, subtype and format, stream and object counts, volume size and block size
  // These fields add 4 + 1 + 1 + 12 = 18 bytes, which moves the slot arrays from offset 24 to 42.
  if (v >= 12) {
    w.skip(4);  // section size
    w.flag();   // zero detection
    w.flag();   // deduplicating volume
    w.skip(12);  // bulk requests, map blocks ahead
  }
  w.at(v >= 12 ? 42 : 24);
  w.skip(8 * kCbtJobSlots);  // data job ids
  // UUIDs are met one at a time because each carries its own length, 20 bytes in all. The three
  // arrays take 512 + 1280 + 512 = 2304 bytes, which leads from 42 to 2346.
  for (uint32_t i = 0; i < kCbtJobSlots; ++i) w.uuid();
  w.skip(8 * kCbtJobSlots);  // run times
  w.at(v >= 12 ? 2346 : 2328);
  nested(w, kCbtMapStatisticsSize, "allocation map statistics");
  nested(w, kCbtMapStatisticsSize, "difference map statistics");
  nested(w, v >= 12 ? 248 : 160, "volume thread statistics");
  nested(w, kCbtHashThreadSize, "hash thread statistics");
  nested(w, v >= 12 ? 152 : 80, "object thread statistics");
  if (v >= 12) w.skip(8);  // checkpoint time
  // Random reads: the parent-extent flag and four times; from 12 a fifth
  // time and the nested overlapped-read statistics.
  w.at(v >= 12 ? 2954 : 2768);
  // The size covers the flag and the times, 1 + 32 = 33 bytes. From 12 it adds the fifth time and
  // the nested record with its own size field: 33 + 8 + 4 + 120 = 165.
  w.size(v >= 12 ? 165 : 33, "random read statistics");
  w.flag();
  w.skip(32);
  if (v >= 12) {
    w.skip(8);
    nested(w, kOverlappedReadStatisticsSize, "random read overlapped read statistics");
  }
  w.at(v >= 12 ? 3123 : 2805);
}

// Plain fields come first, each present when the version has reached its table entry, then the
// nested records in a fixed order. Version 4 has no nested records and comes to 208 bytes: 24
// eight-byte fields and 4 of four bytes.
template <class Walk>
void walkClientPipelineStatistics(Walk& w, uint8_t v) {
  for (size_t i = 0; i < kPipelineFieldFrom.size(); ++i)
    if (v >= kPipelineFieldFrom[i]) w.skip(pipelineFieldWidth(i));
  // With all 91 fields present this is 74 * 8 + 16 * 4 + 1 = 657.
  if (v >= 12) w.at(657);
  if (v >= 5) {
    nested(w, kCallbackStatisticsSize(v), "callback statistics");
    nested(w, kTransportStatisticsRecordSize, "transport statistics");
  }
  if (v >= 7) nested(w, kClientScratchPadStatisticsSize, "client scratch pad statistics");
  if (v >= 8) nested(w, kCaStatisticsSize, "CA statistics");
  if (v >= 11) {
    // The four nested records before this point, with their size fields, take 172 + 92 + 164 + 52
    // = 480 bytes, and 657 + 480 = 1137.
    if (v >= 12) w.at(1137);
    w.size(v >= 12 ? 3123 : 2805, "CBT statistics");
    // The sub-walk moves over the same buffer or reader as w, so its bytes count towards w's later
    // offsets: 1137 + 4 + 3123 = 4264.
    auto cbt = w.sub();
    walkCbtStatistics(cbt, v);
  }
  if (v >= 12) {
    w.at(4264);
    nested(w, kOverlappedReadStatisticsSize, "overlapped read statistics");
    nested(w, kExtendedClientStatisticsSize, "extended client statistics");
  }
  w.at(clientPipelineStatisticsSize(v));
}

// Writes every field zero and every nested size as the version has it.
class BlankWalk {
 public:
  explicit BlankWalk(Bytes& out) : out_(out), w_(out) {}
  // A new writer on the same buffer starts its offsets at the current end, while the outer writer
  // keeps its own origin.
  BlankWalk sub() { return BlankWalk(out_); }
  void skip(size_t n) { w_.zeros(n); }
  void flag() { w_.boolean(false); }
  void size(uint32_t size, const char*) { w_.u32(size); }
  void uuid() { w_.uuid(Uuid{}); }
  void at(size_t offset) { w_.expect(offset); }

 private:
  Bytes& out_;
  WireWriter w_;
};

// Reads as the client's reader does: every nested size, boolean and UUID
// length checked, the counters taken as they come.
class CheckWalk {
 public:
  explicit CheckWalk(WireReader& in) : in_(in), start_(in.pos()) {}
  CheckWalk sub() { return CheckWalk(in_); }
  void skip(size_t n) { in_.bytes(n); }
  void flag() { in_.boolean(); }
  void size(uint32_t size, const char* what) { in_.size(size, what); }
  void uuid() { in_.uuid(); }
  // Skips have fixed widths, so a wrong offset on a healthy reader means the walk and the table
  // disagree. That is thrown as a layout error instead of being reported as bad input. A reader
  // that has already failed is left alone, since its position says nothing about the layout.
  void at(size_t offset) {
    if (in_.ok() && in_.pos() - start_ != offset)
      throw LayoutError("field at " + std::to_string(in_.pos() - start_) + ", table says " + std::to_string(offset));
  }

 private:
  WireReader& in_;
  size_t start_;
};

// All 250 slots are read whatever the count says, so the list takes 4 + 250 * 8 = 2004 bytes and
// the next field stays in place. The count is kept as sent for checkIds() to judge.
void jobIds(WireReader& r, JobIdList& l) {
  l.Count = r.u32();
  l.Ids.resize(kMaxJobIdsPerFilter);
  for (uint64_t& id : l.Ids) id = r.u64();
}

// Like period() and credentialsFilter(), this checks the size in front before the body is parsed,
// and names the field in the fault.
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

// Slots past the count must be zero: a count of 2 with ids 7, 9, 0, 5 is refused for the 5 at slot
// 3. A count of exactly 250 leaves no slots to test. Zeros among the counted ids are accepted
// here.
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

// The status is judged whether or not Match is set; 6 is the last one accepted.
std::optional<FilterFault> checkStatus(const JobStatusFilter& s) {
  if (s.Status > kLastJobStatus)
    return FilterFault{kStatusInvalidJobStatusFilter, "job status filter " + std::to_string(s.Status)};
  return std::nullopt;
}

}  // namespace

// ---- client pipeline statistics ----

void writeBlankClientPipelineStatistics(Bytes& out, uint8_t version) {
  BlankWalk w(out);
  walkClientPipelineStatistics(w, layoutVersion(version));
}

// The whole record is taken from the outer reader first and then walked with a reader of its own,
// so a fault inside it does not change how far the outer reader has moved. Input that is too short
// gives an empty result. A nested fault is passed to the outer reader but the bytes are still
// returned, so in.ok() tells the caller whether they hold.
Bytes readClientPipelineStatistics(WireReader& in, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const auto sent = in.bytes(clientPipelineStatisticsSize(v));
  if (!in.ok()) return {};
  WireReader record(sent);
  CheckWalk w(record);
  walkClientPipelineStatistics(w, v);
  if (!record.ok()) in.fail("client pipeline statistics: " + record.error());
  return Bytes(sent.begin(), sent.end());
}

// ---- object copy jobs ----

uint32_t objectCopyJobSize(uint8_t version) {
  // Indexed by version - 4, so the clamp to 4..12 gives exactly the nine entries. The sizes do not
  // grow steadily: version 12 is smaller than 9.
  static constexpr uint32_t sizes[] = {3301, 9394, 9506, 9742, 9742, 10543, 10543, 11065, 8233};
  return sizes[layoutVersion(version) - 4];
}

// The writer and the nested record functions append to the same buffer, so each size must be
// written just before its record and the calls cannot be reordered. The closing finish() holds the
// total against the size table.
void writeObjectCopyJob(Bytes& out, const ObjectCopyJob& j, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Takes the credentials by value, so the passwords are cleared in a copy and the caller's job is
  // untouched.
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
  // The job keeps no transport statistics, so a zeroed record fills the place the layout reserves
  // for it.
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
  // A count of 0 means no restriction and admits any id. The minimum keeps a count larger than the
  // slots from running past the vector. With a count of 2 and ids 7, 9, 0, the id 9 is admitted
  // and 0 is not.
  const size_t n = std::min<size_t>(Count, Ids.size());
  return n == 0 || std::find(Ids.begin(), Ids.begin() + n, id) != Ids.begin() + n;
}

bool JobUuidList::admits(const Uuid& id) const {
  const size_t n = std::min<size_t>(Count, Uuids.size());
  return n == 0 || std::find(Uuids.begin(), Uuids.begin() + n, id) != Uuids.begin() + n;
}

uint32_t objectDataJobListFilterSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // The UUID list adds 4 + 250 * 20 = 5004 bytes from version 6, and the longer credentials filter
  // adds 260 from version 11.
  return v <= 5 ? 3117 : v <= 10 ? 8121 : 8381;
}

ObjectDataJobListFilter readObjectDataJobListFilter(WireReader& r, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const size_t start = r.pos();
  // Offsets for versions 4 and 5, 6 to 10, 11 and later.
  auto at = [&](size_t v4, size_t v6, size_t v11) {
    // Picks the expected offset for the version. A reader that has already failed is not checked
    // again, so its first fault is the one reported.
    const size_t off = v <= 5 ? v4 : v <= 10 ? v6 : v11;
    if (r.ok() && r.pos() - start != off)
      r.fail("data job list filter field at " + std::to_string(r.pos() - start) + ", expected " + std::to_string(off));
  };
  ObjectDataJobListFilter f;
  jobIds(r, f.Ids);
  // Before version 6 the list keeps its count of 0, which admits every UUID.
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

// From version 11 the credentials filter grows by 260 bytes and a second one of 785, size field
// included, is added: 6472 + 260 + 785 = 7517.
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
  // This filter comes after the status, at the very end, so the order of the earlier fields is the
  // same in all versions.
  if (v >= 11) f.DestinationCredentials = credentialsFilter(r, v, "destination credentials filter");
  if (r.ok() && r.pos() - start != objectCopyJobListFilterSize(v)) r.fail("copy job list filter length");
  return f;
}

// Returns the first fault found, ids before UUIDs before status. For the UUID list the count alone
// is judged.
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

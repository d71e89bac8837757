// The data job and copy job handlers on raw request frames at every version:
// filters framed with the client's writers, replies read with the client's
// record readers, the jobs the data side ran listed beside seeded ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "DataHandlers.h"
#include "support/lodestar/ServerDataTestSupport.h"
#include "JobHandlers.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/StatisticsRecords.h"

namespace lodestar_test {
namespace {

// Clears the whole record before filling it, so bytes behind the text are zero and an earlier,
// longer value leaves nothing in the frame. The length travels in StringSize and no terminator is
// added. There is no bounds check: the text must fit the record's String array.
template <class S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = uint32_t(text.size());
  std::memcpy(s.String, text.data(), text.size());
}
// Takes StringSize as the length instead of looking for a terminator, so a wrong size in a reply
// shows up as a failed comparison.
template <class S>
std::string text(const S& s) {
  return std::string(s.String, s.StringSize);
}
// The client's records are large: zeroed on the heap.
template <class T>
std::unique_ptr<T> zeroed() {
  // make_unique with no arguments value-initializes, which zeroes these plain C records. The tests
  // rely on that: a zeroed filter selects every job, and a test then sets just the fields it wants
  // to narrow by.
  return std::make_unique<T>();
}

// A filter behind its size field, as the client frames it.
Bytes framed(uint8_t v, const ObjectDataJobListFilterType& f) {
  // The size depends on the version, and the same value goes into the size field, the buffer
  // length and the framing call. The cursor starts 4 bytes in, behind the size field, while the
  // buffer length passed is that of the whole buffer.
  const uint32_t size = OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(v);
  Bytes out(4 + size);
  putU32At(out, 0, size);
  uint8_t* cursor = out.data() + 4;
  EXPECT_EQ(0, osCltTrnPrv_FrameOSObjectDataJobListFilterRecord(nullptr, v, uint32_t(out.size()), out.data(), &cursor,
                                                                 size, &f));
  return out;
}
// Overload for copy jobs, so that countRequest and listRequest can take either kind of filter as
// ready bytes and need not know which one they carry.
Bytes framed(uint8_t v, const ObjectCopyJobListFilterType& f) {
  const uint32_t size = OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(v);
  Bytes out(4 + size);
  putU32At(out, 0, size);
  uint8_t* cursor = out.data() + 4;
  EXPECT_EQ(0, osCltTrnPrv_FrameOSCopyJobListFilterRecord(nullptr, v, uint32_t(out.size()), out.data(), &cursor, size,
                                                          &f));
  return out;
}

// Store key and filter: a count request; then the order and reserved bytes
// (from 5), the array size and the handle: a list request.
Bytes countRequest(const std::string& store, const Bytes& filter) {
  // The temporary writer appends to out by reference, so the bytes stay after it is gone. The
  // refusal test depends on this layout being an exact prefix of a list request: it cuts a list
  // request at the filter's end to get a count request.
  Bytes out;
  WireWriter(out).string(store).bytes(filter);
  return out;
}
// Builds on countRequest and appends the paging fields. Below version 5 the order argument has no
// place in the frame and is dropped. The default handle asks for the first page; passing the Next
// of an earlier reply continues from there.
Bytes listRequest(uint8_t v, const std::string& store, const Bytes& filter, uint32_t arraySize,
                  const ListHandle& from = {}, bool increasing = true) {
  Bytes out = countRequest(store, filter);
  WireWriter w(out);
  if (v >= 5) w.u8(increasing).u8(0);
  w.u32(arraySize).u32(listHandleSize(v));
  writeListHandle(out, from, v);
  return out;
}

// Joins two 32-bit halves, the high one first, as the wire carries 64-bit numbers.
uint64_t u64At(const Bytes& b, size_t at) { return uint64_t(getU32At(b, at)) << 32 | getU32At(b, at + 4); }

// What one list reply held, in a form the tests can compare. Records sit behind unique_ptr because
// of their size, and WaitPeriod stays empty unless the reply was read as one that carries it.
template <class T>
struct JobList {
  ListHandle Next;
  bool Partial = false;
  std::vector<std::unique_ptr<T>> Jobs;
  std::optional<uint32_t> WaitPeriod;
};

// A list reply read as the client reads it; every byte accounted for.
template <class T, class Unframe>
JobList<T> readJobs(const Bytes& reply, uint8_t v, uint32_t recordSize, Unframe unframe, bool waitPeriod) {
  // Checks with EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used in a function
  // that returns a value. A bad reply therefore keeps being parsed after the failure is noted.
  JobList<T> l;
  EXPECT_EQ(statusOf(reply), 0);
  const uint8_t* frame = reply.data();
  const auto limit = uint32_t(reply.size());
  // The first 36 bytes are the 32-byte frame header and the 4 bytes that end in the status. The
  // handle's size field follows at 36 and the handle itself at 40.
  EXPECT_EQ(getU32At(reply, 36), OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v));
  const uint8_t* cursor = frame + 40;
  ListHandleType h{};
  EXPECT_EQ(0, osCltTrnPrv_UnframeOSListHandleRecord(nullptr, v, frame, &cursor, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v),
                                                     limit, &h));
  l.Next = {h.Magic, h.OrderedByUUID != 0, h.WaypointID, {}};
  std::memcpy(l.Next.WaypointUUID.data(), h.WaypointUUID.UUID, 16);
  // The client's own reader moved the cursor, so the offset of the next field comes from what it
  // consumed, not from a size computed here.
  size_t at = size_t(cursor - frame);
  // Six bytes stand between the handle and the records: the partial flag, a reserved zero and a
  // 32-bit count.
  l.Partial = reply.at(at) == 1;
  EXPECT_EQ(reply.at(at + 1), 0);
  const uint32_t count = getU32At(reply, at + 2);
  at += 6;
  // The count comes from the reply, so the loop also stops when no further size field fits. A
  // count that is too high then fails the final length check or the caller's job count instead of
  // reading past the buffer.
  for (uint32_t i = 0; i < count && at + 4 <= reply.size(); ++i) {
    EXPECT_EQ(getU32At(reply, at), recordSize);
    cursor = frame + at + 4;
    auto job = zeroed<T>();
    EXPECT_EQ(0, unframe(nullptr, v, frame, &cursor, recordSize, limit, job.get()));
    at = size_t(cursor - frame);
    l.Jobs.push_back(std::move(job));
  }
  if (waitPeriod) {
    l.WaitPeriod = getU32At(reply, at);
    at += 4;
  }
  // Catches both ends of a mismatch: bytes left over after the last field, and records that took
  // more or less than the sizes promised.
  EXPECT_EQ(at, reply.size());
  return l;
}

JobList<ObjectDataJobType> readDataJobs(const Bytes& reply, uint8_t v) {
  return readJobs<ObjectDataJobType>(reply, v, OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v),
                                     osCltTrnPrv_UnframeOSObjectDataJobRecord, false);
}
JobList<ObjectCopyJobType> readCopyJobs(const Bytes& reply, uint8_t v, CopySide side) {
  // The reply for the origin side ends in a 32-bit wait period that the destination's lacks.
  // Passing the wrong side makes the final length check in readJobs fail by 4 bytes.
  return readJobs<ObjectCopyJobType>(reply, v, OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(v),
                                     osCltTrnPrv_UnframeOSObjectCopyJobRecord, side == CopySide::Origin);
}

// The id to collect is given as a pointer to member, since data jobs, origin copies and
// destination copies each keep theirs in a different field. The order of the reply is kept, so
// comparing the result also checks sorting.
template <class T>
std::vector<uint64_t> idsOf(const JobList<T>& l, uint64_t T::*id) {
  std::vector<uint64_t> ids;
  for (const auto& j : l.Jobs) ids.push_back((*j).*id);
  return ids;
}

// Runs its tests once per protocol version, the parameter. Each run gets a server of its own with
// two stores, so job ids start afresh and the exact ids the tests expect hold.
class JobHandlersTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    server.configure([this](ServerConfig& c) {
      // Collects the server's log lines for the check that no secret is written there. The mutex
      // is the one logText takes, because lines may be added while a test reads.
      c.Log = [this](const std::string& line) {
        std::lock_guard lock(logMutex);
        log += line + "\n";
      };
    });
    server.start();
    ASSERT_EQ(server.model().createStore("store"), kStatusOk);
    ASSERT_EQ(server.model().createStore("other"), kStatusOk);
    StoredObject o;
    o.Key = "dir/a";
    ASSERT_EQ(server.model().createObject("store", o), kStatusOk);
    // Sets the size without writing data. Copy job extents are checked against this number, so the
    // 4096 here is what the extents in the copy job test are measured by.
    server.model().updateObject("store", "dir/a", [](StoredObject& x) { x.DataSize = 4096; });
  }
  // A missing reply yields 0xFFFF, which equals none of the statuses compared against, so the
  // caller's own check fails too and names the request.
  uint16_t status(CommandSession& s, uint8_t op, const Bytes& records) {
    auto r = s.call(op, records);
    EXPECT_TRUE(r);
    return r ? statusOf(*r) : uint16_t(0xFFFF);
  }
  // Returns a copy made under the lock, so the caller can search it while the server goes on
  // logging.
  std::string logText() {
    std::lock_guard lock(logMutex);
    return log;
  }

  // Declared before the server, which logs until it is destroyed.
  std::mutex logMutex;
  std::string log;
  TestServer server;
};

TEST_P(JobHandlersTest, DataJobsPageFilterAndCount) {
  const uint8_t v = GetParam();
  std::vector<uint64_t> ids;
  // The fields vary so that each filter below picks a different group: keys split 0 to 2 from 3
  // and 4, clients alternate between beta and alpha, addresses run from .10 to .14, stop days from
  // 1 to 5, and job 4 alone is running.
  for (uint8_t i = 0; i < 5; ++i) {
    ObjectDataJob j;
    j.ObjectKey = (i < 3 ? "dir/" : "tmp/") + std::to_string(i);
    j.JobReference = "ref" + std::to_string(i);
    j.ReceivedFrom = {"vendor", "1.0", i % 2 ? "alpha" : "beta", "", ""};
    j.ReceivedFromAddress = "127.0.0." + std::to_string(10 + i);
    j.Started = {0, 0, 12, 1, 2, 2026};
    j.Stopped = {0, 0, 12, uint8_t(1 + i), 2, 2026};
    j.JobStatus = i == 4 ? kJobRunning : kJobCompleted;
    j.DataSize = 1000u * (i + 1);
    j.DataStored = 500u * (i + 1);
    j.CancellationReason = 200;
    j.Teaming.TeamedDataJobUUID = seededUuid(uint8_t(i + 1));
    j.JobTransport = 4;
    ids.push_back(seedDataJob(server, "store", j));
  }
  // Its key matches the "dir/" prefix used below, so a listing or count that ignored the store
  // would show one job too many.
  ObjectDataJob elsewhere;
  elsewhere.ObjectKey = "dir/elsewhere";
  seedDataJob(server, "other", elsewhere);

  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  const uint32_t size = OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v);
  // The client's macro and the server's own size function must agree, or the client would read
  // records at the wrong offsets.
  EXPECT_EQ(size, objectDataJobSize(v));
  auto all = zeroed<ObjectDataJobListFilterType>();

  // Pages of two in id order, every record of the version's size.
  std::vector<uint64_t> listed;
  ListHandle from;
  // Five jobs in pages of two come as 2, 2 and 1, so the first two pages are partial and the third
  // is not.
  for (int page = 0; page < 3; ++page) {
    auto r = s.call(kOpListObjectDataJobs, listRequest(v, "store", framed(v, *all), 2, from));
    ASSERT_TRUE(r);
    auto l = readDataJobs(*r, v);
    EXPECT_EQ(l.Partial, page < 2);
    // Adds up the whole reply: 36 bytes up to the status, the handle behind its 4-byte size, 6
    // bytes of flag, reserved byte and count, then each record behind its own size field.
    EXPECT_EQ(r->size(), 36 + 4 + listHandleSize(v) + 6 + l.Jobs.size() * (4 + size));
    if (page == 0) {
      const ObjectDataJobType& j = *l.Jobs.at(0);
      EXPECT_EQ(text(j.ObjectKey), "dir/0");
      // Fields a version's record lacks must read back empty or zero even though the seeded job
      // has them: the reference and stored bytes come with version 5, the teamed UUID with 6, the
      // transport with 9.
      EXPECT_EQ(text(j.JobReference), v >= 5 ? "ref0" : "");
      EXPECT_EQ(text(j.JobReceivedFromCredentials.IdentifierString), "beta");
      EXPECT_EQ(text(j.JobReceivedFromAddress), "127.0.0.10");
      EXPECT_EQ(j.JobStoppedDateUTC.Day, 1);
      EXPECT_EQ(j.JobStatus, kJobCompleted);
      EXPECT_EQ(j.JobObjectDataSize, 1000u);
      EXPECT_EQ(j.JobObjectDataStored, v >= 5 ? 500u : 0u);
      EXPECT_EQ(j.JobCancellationReason, 200u);
      EXPECT_EQ(j.ObjectDataJobTeaming.TeamedDataJobUUID.UUID[0], v >= 6 ? 1 : 0);
      EXPECT_EQ(j.JobTransport, v >= 9 ? 4u : 0u);
      EXPECT_EQ(j.ClientPipelineStatistics.NumberOfLowBWWritePipelines, 0u);
    }
    for (uint64_t id : idsOf(l, &ObjectDataJobType::DataJobId)) listed.push_back(id);
    // The reply's handle is sent back unchanged. If it pointed at the wrong job, the ids gathered
    // over the three pages would repeat or miss one.
    from = l.Next;
  }
  EXPECT_EQ(listed, ids);

  // Each filter field selects on its own; the count agrees with the list.
  const struct Case {
    // The want column holds indexes into the seeded jobs, not ids. The first case names job 3
    // before job 1 and still expects 1, 3, because results follow id order and not the filter's.
    // Texts without ExactMatch select by prefix, as "al" does for alpha.
    const char* what;
    std::function<void(ObjectDataJobListFilterType&)> set;
    std::vector<size_t> want;
    // Lowest version whose filter has the field. The UUID case starts at 6; below that the filter
    // could not carry it and the request would select everything.
    uint8_t from = 4;
  } cases[] = {
      {"ids", [&](auto& f) { f.DataJobIdFilterArray[0] = ids[3], f.DataJobIdFilterArray[1] = ids[1]; }, {1, 3}},
      {"key prefix", [](auto& f) { setString(f.ObjectKeyFilter.Key, "dir/"); }, {0, 1, 2}},
      {"exact key",
       [](auto& f) {
         f.ObjectKeyFilter.ExactMatch = 1;
         setString(f.ObjectKeyFilter.Key, "tmp/3");
       },
       {3}},
      {"status",
       [](auto& f) {
         f.JobStatusFilter.Match = 1;
         f.JobStatusFilter.Status = kJobRunning;
       },
       {4}},
      {"address",
       [](auto& f) {
         f.JobReceivedFromAddressFilter.ExactMatch = 1;
         setString(f.JobReceivedFromAddressFilter.Address, "127.0.0.12");
       },
       {2}},
      {"client",
       [](auto& f) { setString(f.JobReceivedFromCredentialsFilter.ClientCredentials.IdentifierString, "al"); },
       {1, 3}},
      {"stopped", [](auto& f) { f.JobStoppedDatePeriodFilter.StartDate = {0, 0, 0, 3, 2, 2026}; }, {2, 3, 4}},
      {"teamed UUID", [](auto& f) { std::memcpy(f.TeamedDataJobUUIDFilterArray[0].UUID, seededUuid(3).data(), 16); },
       {2}, 6},
  };
  for (const Case& c : cases) {
    if (v < c.from) continue;
    SCOPED_TRACE(c.what);
    auto f = zeroed<ObjectDataJobListFilterType>();
    c.set(*f);
    auto r = s.call(kOpListObjectDataJobs, listRequest(v, "store", framed(v, *f), 10));
    ASSERT_TRUE(r);
    std::vector<uint64_t> want;
    for (size_t i : c.want) want.push_back(ids[i]);
    EXPECT_EQ(idsOf(readDataJobs(*r, v), &ObjectDataJobType::DataJobId), want);
    // Counting exists from version 5. Its reply is the 36 bytes up to the status plus one 64-bit
    // number, 44 in all.
    if (v >= 5) {
      auto n = s.call(kOpListObjectDataJobsCount, countRequest("store", framed(v, *f)));
      ASSERT_TRUE(n);
      ASSERT_EQ(n->size(), 44u);
      EXPECT_EQ(u64At(*n, 36), want.size());
    }
  }

  // An array size of 0 is an error and not an empty page. The last check uses an unknown store at
  // version 4 and still expects "not supported", so the version has to be looked at before the
  // store.
  EXPECT_EQ(status(s, kOpListObjectDataJobs, listRequest(v, "store", framed(v, *all), 0)), kStatusListBufferTooSmall);
  EXPECT_EQ(status(s, kOpListObjectDataJobs, listRequest(v, "none", framed(v, *all), 10)), kStatusStoreNotFound);
  EXPECT_EQ(status(s, kOpListObjectDataJobsCount, countRequest("none", framed(v, *all))),
            v >= 5 ? kStatusStoreNotFound : kStatusNotSupported);
}

// From v11 a job takes more bytes than at v12; a full page still goes out,
// at most MaximumJobsPerListIteration long.
TEST_P(JobHandlersTest, PagesStopAtTheServerLimit) {
  const uint8_t v = GetParam();
  // Set on a server that is already running, so the limit has to be read when a request is served
  // and not once at the start.
  server.configure([](ServerConfig& c) { c.Properties.Capabilities.MaximumJobsPerListIteration = 20; });
  for (int i = 0; i < 25; ++i) seedDataJob(server, "store", ObjectDataJob{});
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  auto all = zeroed<ObjectDataJobListFilterType>();
  // Asks for 64 with 25 jobs present and a limit of 20: the first page holds 20 and is partial,
  // and its handle leads to the other 5.
  auto first = s.call(kOpListObjectDataJobs, listRequest(v, "store", framed(v, *all), 64));
  ASSERT_TRUE(first);
  auto page = readDataJobs(*first, v);
  EXPECT_EQ(page.Jobs.size(), 20u);
  EXPECT_TRUE(page.Partial);
  auto rest = s.call(kOpListObjectDataJobs, listRequest(v, "store", framed(v, *all), 64, page.Next));
  ASSERT_TRUE(rest);
  EXPECT_EQ(readDataJobs(*rest, v).Jobs.size(), 5u);
}

// A member of a team pages its data jobs in TeamedDataJobUUID order when the
// handle asks: ascending after the waypoint, descending at or below it.
TEST(DataJobsInUuidOrder, BothWaysFromTheWaypointsTheTeamingLayerSends) {
  TestServer server;
  server.start();
  ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  for (int i = 0; i < 12; ++i) {
    ObjectDataJob j;
    // 5 and 12 share no factor, so the first bytes take each value from 1 to 12 once, in the order
    // 1, 6, 11, 4, 9 and so on. Listing by id instead of by UUID would show at once.
    j.Teaming.TeamedDataJobUUID = Uuid{uint8_t((i * 5) % 12 + 1)};  // unlike the ids' order
    seedDataJob(server, "store", j);
  }
  CommandSession s(server, 12);
  ASSERT_TRUE(s.ready());
  auto all = zeroed<ObjectDataJobListFilterType>();
  for (const bool increasing : {true, false}) {
    SCOPED_TRACE(increasing);
    // OrderedByUUID is set and the waypoint is all zeros, which must mean the beginning in both
    // directions: descending, the first page starts at 12 even though nothing lies below zero.
    ListHandle from{0, true, 0, {}};
    std::vector<uint8_t> seen;
    // Twelve jobs in pages of five need three pages. The bound of ten ends the loop if a wrong
    // waypoint makes the server repeat a page forever.
    for (int page = 0; page < 10; ++page) {
      const auto l = readDataJobs(*s.call(kOpListObjectDataJobs, listRequest(12, "store", framed(12, *all), 5, from,
                                                                              increasing)),
                                  12);
      for (const auto& j : l.Jobs) seen.push_back(j->ObjectDataJobTeaming.TeamedDataJobUUID.UUID[0]);
      if (!l.Partial) break;
      Uuid last;
      std::memcpy(last.data(), l.Jobs.back()->ObjectDataJobTeaming.TeamedDataJobUUID.UUID, last.size());
      // Ascending excludes the waypoint, so the last UUID seen serves as it is. Descending
      // includes it, so the last one would come twice: after a page of 12 down to 8, one less than
      // 8 followed by zeros lets the next page begin at 7.
      from.WaypointUUID = increasing ? last : uuidMinusOne(last);
    }
    std::vector<uint8_t> expected;
    for (uint8_t n = 1; n <= 12; ++n) expected.push_back(n);
    if (!increasing) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
  // A waypoint that hits a job exactly tells the two rules apart: ascending goes on with 5,
  // descending returns 4 itself.
  const ListHandle onFour{0, true, 0, Uuid{4}};
  for (const auto& [increasing, first] : {std::pair{true, 5}, std::pair{false, 4}}) {
    const Bytes request = listRequest(12, "store", framed(12, *all), 1, onFour, increasing);
    const auto l = readDataJobs(*s.call(kOpListObjectDataJobs, request), 12);
    ASSERT_EQ(l.Jobs.size(), 1u);
    EXPECT_EQ(l.Jobs[0]->ObjectDataJobTeaming.TeamedDataJobUUID.UUID[0], first) << increasing;
  }
}

// What a client queues, behind the credentials block.
struct Queue {
  std::string Store = "store", Object = "dir/a";
  // Covers the whole of the 4096-byte object the fixture creates, so an unchanged Queue is
  // accepted.
  ObjectExtent Extent{0, 4096};
  std::string Address = "127.0.0.9";
  uint16_t CommandPort = 9387, DataPort = 9388;
  // The two secret fields share the beginning "dest-secret", which lets one search of the log at
  // the test's end cover both.
  Credentials Destination{"dest-vendor", "2.0", "dest-client", "dest-secret", "dest-secret-hash"};
  std::string DestinationStore = "remote", DestinationObject = "copy/a";
  uint64_t DestinationOffset = 512;
  std::string Reference = "nightly";

  // Fields go out in wire order. The 16 is the size of the extent record that follows, two 64-bit
  // numbers. Credentials are sent from version 9 and the reference from version 5, which is why
  // the listing expects them blank below those.
  Bytes request(uint8_t v) const {
    Bytes out;
    WireWriter w(out);
    w.string(Store).string(Object).u32(16).u64(Extent.Offset).u64(Extent.Size);
    w.string(Address).u16(CommandPort).u16(DataPort);
    if (v >= 9) {
      w.u32(credentialsSecureModeSize(v));
      writeCredentialsSecureMode(out, Destination, v);
    }
    w.string(DestinationStore).string(DestinationObject).u64(DestinationOffset);
    if (v >= 5) w.string(Reference);
    return out;
  }
};

Bytes cancelRequest(const std::string& store, uint64_t id) {
  Bytes out;
  WireWriter(out).string(store).u64(id);
  return out;
}

TEST_P(JobHandlersTest, CopyJobsQueueListAndCancel) {
  const uint8_t v = GetParam();
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // Returns the new job's id, or nothing when the request fails, so that comparing with the
  // expected id covers both the status and the number.
  auto queue = [&](const Queue& q) -> std::optional<uint64_t> {
    auto r = s.call(kOpQueueObjectCopyJob, q.request(v));
    if (!r || statusOf(*r) != 0) return std::nullopt;
    EXPECT_EQ(r->size(), 44u);
    return u64At(*r, 36);
  };
  EXPECT_EQ(queue(Queue{}), 1u);
  Queue second;
  second.Extent = {100, 200};
  EXPECT_EQ(queue(second), 2u);

  // Refused or answered by the model; nothing queued.
  const struct {
    // The extent cases sit on the edges of the 4096-byte object: 4000 + 97 ends at 4097, one past
    // it, while 8 plus the largest 64-bit number wraps round to 7 and would pass a check that
    // merely compared the sum.
    const char* what;
    std::function<void(Queue&)> set;
    uint16_t status;
  } refusals[] = {
      {"no store", [](Queue& q) { q.Store = "none"; }, kStatusStoreNotFound},
      {"no object", [](Queue& q) { q.Object = "dir/none"; }, kStatusObjectNotFound},
      {"extent past the end", [](Queue& q) { q.Extent = {4000, 97}; }, kStatusInvalidCopyJobExtent},
      {"extent wrapping", [](Queue& q) { q.Extent = {8, std::numeric_limits<uint64_t>::max()}; },
       kStatusInvalidCopyJobExtent},
      {"no destination store", [](Queue& q) { q.DestinationStore = ""; }, kStatusInvalidStoreKey},
      {"no destination object", [](Queue& q) { q.DestinationObject = ""; }, kStatusInvalidObjectKey},
      {"onto itself",
       [&](Queue& q) {
         // The destination object is still "copy/a" and not the origin's "dir/a", yet the refusal
         // is expected: same server and same store are enough.
         q.Address = "127.0.0.1";
         q.CommandPort = server.port();
         q.DestinationStore = "store";
       },
       kStatusOriginSameAsDestination},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    Queue q;
    c.set(q);
    EXPECT_EQ(status(s, kOpQueueObjectCopyJob, q.request(v)), c.status);
  }

  auto all = zeroed<ObjectCopyJobListFilterType>();
  auto listed = s.call(kOpListOriginObjectCopyJobs, listRequest(v, "store", framed(v, *all), 10));
  ASSERT_TRUE(listed);
  auto origin = readCopyJobs(*listed, v, CopySide::Origin);
  // Still two jobs, which also proves that none of the refused requests above left one behind.
  ASSERT_EQ(origin.Jobs.size(), 2u);
  EXPECT_FALSE(origin.Partial);
  EXPECT_EQ(origin.WaitPeriod, server.config().SuggestedWaitPeriodBeforeNextPoll);
  {
    const ObjectCopyJobType& j = *origin.Jobs[0];
    EXPECT_EQ(j.OriginObjectCopyJobId, 1u);
    EXPECT_EQ(text(j.OriginServerAddress), "127.0.0.1");
    EXPECT_EQ(text(j.OriginServerSerialNumber), server.config().Properties.SerialNumber);
    EXPECT_EQ(text(j.OriginObjectStoreKey), "store");
    EXPECT_EQ(text(j.OriginObjectKey), "dir/a");
    EXPECT_EQ(j.OriginObjectDataSize, 4096u);
    EXPECT_EQ(j.OriginObjectExtent.Size, 4096u);
    EXPECT_EQ(text(j.DestinationServerAddress), "127.0.0.9");
    EXPECT_EQ(j.DestinationServerCommandPort, 9387);
    EXPECT_EQ(j.DestinationServerDataPort, 9388);
    // Listing gives the identifier back but blanks the password, here and in the credentials of
    // whoever queued the job.
    EXPECT_EQ(text(j.DestinationCredentials.IdentifierString), v >= 9 ? "dest-client" : "");
    EXPECT_EQ(text(j.DestinationCredentials.PasswordString), "");
    EXPECT_EQ(text(j.DestinationObjectStoreKey), "remote");
    EXPECT_EQ(j.DestinationObjectOffset, 512u);
    EXPECT_EQ(text(j.JobReference), v >= 5 ? "nightly" : "");
    EXPECT_EQ(text(j.JobQueuedFromCredentials.IdentifierString), server.config().Identifier);
    EXPECT_EQ(text(j.JobQueuedFromCredentials.PasswordString), "");
    EXPECT_EQ(j.JobStatus, kJobPending);
    EXPECT_EQ(j.JobObjectDataSize, 4096u);
    // Below version 9 the copy job's transport is expected as 1 and not as zero, unlike the data
    // job's.
    EXPECT_EQ(j.JobTransport, v >= 9 ? 0u : 1u);
    EXPECT_EQ(j.ObjectStoreSecurityModePair[0], v >= 11 ? 1u : 0u);
    EXPECT_EQ(origin.Jobs[1]->OriginObjectExtent.Offset, 100u);
  }
  if (v >= 5) {
    auto n = s.call(kOpListOriginObjectCopyJobsCount, countRequest("store", framed(v, *all)));
    ASSERT_TRUE(n);
    EXPECT_EQ(u64At(*n, 36), 2u);
  }

  // The order matters. The first cancel ends job 1, so the second finds it terminated. Job 2
  // exists but not in "other", so ids are looked up within a store, and id 0 is invalid rather
  // than not found. Job 2 stays uncancelled for the checks below.
  EXPECT_EQ(status(s, kOpCancelOriginObjectCopyJob, cancelRequest("store", 1)), 0);
  EXPECT_EQ(status(s, kOpCancelOriginObjectCopyJob, cancelRequest("store", 1)), kStatusCopyJobAlreadyTerminated);
  EXPECT_EQ(status(s, kOpCancelOriginObjectCopyJob, cancelRequest("store", 99)), kStatusCopyJobIdNotFound);
  EXPECT_EQ(status(s, kOpCancelOriginObjectCopyJob, cancelRequest("other", 2)), kStatusCopyJobIdNotFound);
  EXPECT_EQ(status(s, kOpCancelOriginObjectCopyJob, cancelRequest("none", 2)), kStatusStoreNotFound);
  EXPECT_EQ(status(s, kOpCancelOriginObjectCopyJob, cancelRequest("store", 0)), kStatusInvalidCopyJobId);

  auto cancelled = zeroed<ObjectCopyJobListFilterType>();
  // The first member switches the status match on. Left at 0, the status would be ignored and both
  // jobs listed.
  cancelled->JobStatusFilter = {1, kJobCancelled};
  listed = s.call(kOpListOriginObjectCopyJobs, listRequest(v, "store", framed(v, *cancelled), 10));
  ASSERT_TRUE(listed);
  origin = readCopyJobs(*listed, v, CopySide::Origin);
  ASSERT_EQ(origin.Jobs.size(), 1u);
  EXPECT_EQ(origin.Jobs[0]->OriginObjectCopyJobId, 1u);
  EXPECT_EQ(origin.Jobs[0]->LastJobPauseCancelReason, kReasonCancelledByUser);
  EXPECT_EQ(origin.Jobs[0]->IsMarkedForCancellation, 1);
  EXPECT_NE(origin.Jobs[0]->JobStatusCode, 0);

  auto second2 = zeroed<ObjectCopyJobListFilterType>();
  // Two conditions at once must both hold. Both jobs go to "remote" and so match the prefix "rem";
  // the id then leaves job 2.
  second2->OriginObjectCopyJobIdFilterArray[0] = 2;
  setString(second2->DestinationObjectStoreKeyFilter.Key, "rem");
  listed = s.call(kOpListOriginObjectCopyJobs, listRequest(v, "store", framed(v, *second2), 10));
  ASSERT_TRUE(listed);
  EXPECT_EQ(idsOf(readCopyJobs(*listed, v, CopySide::Origin), &ObjectCopyJobType::OriginObjectCopyJobId),
            std::vector<uint64_t>{2});

  // The destination side holds what a test seeds; its list has no wait period.
  ObjectCopyJob arriving;
  arriving.OriginServerAddress = "127.0.0.7";
  arriving.OriginStoreKey = "far";
  arriving.DestinationStoreKey = "store";
  arriving.JobStatus = kJobRunning;
  // Gets id 1 although the origin side has already used 1 and 2: the two sides number their jobs
  // separately.
  EXPECT_EQ(seedCopyJob(server, CopySide::Destination, "store", arriving), 1u);
  listed = s.call(kOpListDestinationObjectCopyJobs, listRequest(v, "store", framed(v, *all), 10));
  ASSERT_TRUE(listed);
  auto destination = readCopyJobs(*listed, v, CopySide::Destination);
  ASSERT_EQ(destination.Jobs.size(), 1u);
  EXPECT_EQ(destination.Jobs[0]->DestinationObjectCopyJobId, 1u);
  EXPECT_EQ(text(destination.Jobs[0]->OriginServerAddress), "127.0.0.7");
  EXPECT_EQ(status(s, kOpCancelDestinationObjectCopyJob, cancelRequest("store", 1)), 0);
  if (v >= 5) {
    // Reuses the filter built for the origin side. It finds the job just cancelled, so cancelling
    // a running destination job takes effect by the time the reply is sent.
    auto n = s.call(kOpListDestinationObjectCopyJobsCount, countRequest("store", framed(v, *cancelled)));
    ASSERT_TRUE(n);
    EXPECT_EQ(u64At(*n, 36), 1u);
  }
  EXPECT_EQ(logText().find("dest-secret"), std::string::npos);
}

// The end of the range is excluded, so versions 4 to 12 are run.
INSTANTIATE_TEST_SUITE_P(Versions, JobHandlersTest, ::testing::Range<uint8_t>(4, 13));

// The data side's jobs: running from their start, completed with the
// client's statistics echoed at their own version (blank at another),
// interrupted with what crossed the wire when the session goes without
// finishing.
TEST(JobsOfTheDataSide, RunningCompletedAndInterrupted) {
  TestServer server;
  server.start();
  ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  StoredObject o;
  o.Key = "object";
  ASSERT_EQ(server.model().createObject("store", o), kStatusOk);
  const uint8_t v = 12;
  Bytes start;
  // A start request carries store, object and reference, then the teaming record behind its size.
  // The same bytes start both data jobs below.
  WireWriter(start).string("store").string("object").string("job-ref").u32(kObjectDataJobTeamingRecordSize);
  writeObjectDataJobTeaming(start, {seededUuid(9), 1});

  // Opens a new command session for each listing, so the jobs can be read at another version than
  // the one the data client speaks.
  auto list = [&](uint8_t version) {
    CommandSession s(server, version);
    EXPECT_TRUE(s.ready());
    auto all = zeroed<ObjectDataJobListFilterType>();
    auto r = s.call(kOpListObjectDataJobs, listRequest(version, "store", framed(version, *all), 10));
    EXPECT_TRUE(r);
    return readDataJobs(r.value_or(Bytes(36)), version);
  };

  DataClient d(server, v);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, start)->status(), 0);
  auto running = list(v);
  ASSERT_EQ(running.Jobs.size(), 1u);
  EXPECT_EQ(running.Jobs[0]->JobStatus, kJobRunning);
  EXPECT_EQ(text(running.Jobs[0]->JobReference), "job-ref");
  EXPECT_EQ(text(running.Jobs[0]->JobReceivedFromAddress), "127.0.0.1");
  EXPECT_EQ(text(running.Jobs[0]->JobReceivedFromCredentials.IdentifierString), server.config().Identifier);
  EXPECT_EQ(running.Jobs[0]->ObjectDataJobTeaming.TeamedDataJobUUID.UUID[0], 9);

  auto pipeline = zeroed<ClientPipelineStatisticsType>();
  // One field with a value other than zero is enough to tell echoed statistics from blank ones.
  pipeline->NumberOfLowBWWritePipelines = 3;
  Bytes finish(4 + clientPipelineStatisticsSize(v));
  putU32At(finish, 0, clientPipelineStatisticsSize(v));
  uint8_t* cursor = finish.data() + 4;
  ASSERT_EQ(0, osCltTrnPrv_FrameOSClientPipelineStatisticsRecord(nullptr, v, uint32_t(finish.size()), finish.data(),
                                                                  &cursor, clientPipelineStatisticsSize(v),
                                                                  pipeline.get()));
  ASSERT_EQ(d.call(kOpFinishObjectDataJob, finish)->status(), 0);
  auto done = list(v);
  ASSERT_EQ(done.Jobs.size(), 1u);
  EXPECT_EQ(done.Jobs[0]->JobStatus, kJobCompleted);
  EXPECT_EQ(done.Jobs[0]->ClientPipelineStatistics.NumberOfLowBWWritePipelines, 3u);
  // The same job read at version 11: it is still listed, but statistics framed at version 12 are
  // not handed to a client that would read them in another layout.
  auto elsewhen = list(11);
  ASSERT_EQ(elsewhen.Jobs.size(), 1u);
  EXPECT_EQ(elsewhen.Jobs[0]->ClientPipelineStatistics.NumberOfLowBWWritePipelines, 0u);

  {
    // The inner scope is the point: leaving it destroys the client with its job started and 1000
    // of the announced 1 MiB written, so the server sees the session end without a finish.
    DataClient gone(server, v);
    ASSERT_TRUE(gone.ready());
    ASSERT_EQ(gone.call(kOpStartObjectDataJob, start)->status(), 0);
    ASSERT_EQ(gone.call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 20))->status(), 0);
    ASSERT_EQ(gone.call(kOpWriteBytes, u64u32(0, 1000), Bytes(1000, 7))->status(), 0);
  }
  ObjectDataJobListFilter interrupted;
  interrupted.Status = {true, kJobInterrupted};
  const uint64_t storeId = server.model().storeRecord("store")->Id;
  // The server notices the lost session in its own time, so the test waits for the job to change
  // before listing. The job table is asked directly, by the store's id and not its key.
  ASSERT_TRUE(eventually([&] { return server.jobs().countDataJobs(storeId, interrupted) == 1; }));
  auto after = list(v);
  // The completed job comes first and the interrupted one second, since listing follows the ids.
  ASSERT_EQ(after.Jobs.size(), 2u);
  EXPECT_EQ(after.Jobs[1]->JobStatus, kJobInterrupted);
  EXPECT_EQ(after.Jobs[1]->JobCancellationReason, kReasonLinkFailure);
  EXPECT_NE(after.Jobs[1]->JobStoppedDateUTC.Year, 0);
  // With what crossed the wire before the link went.
  EXPECT_EQ(after.Jobs[1]->JobStatistics.DedupeStatistics.RequestByteDataTransferred, 1000u);

  // A store deleted and created again starts without jobs.
  ASSERT_EQ(server.model().deleteStore("store"), kStatusOk);
  ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  EXPECT_TRUE(list(v).Jobs.empty());
}

// Filters that parse but cannot be served, and request bytes out of place:
// each refused with its status and the reason journalled.
TEST(JobRequestRefusals, FiltersAndReservedBytes) {
  TestServer server;
  server.start();
  ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  const uint8_t v = 11;
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // Two valid requests serve as templates. Most cases spoil a copy of one in a single respect, so
  // the status that comes back can be put down to that change.
  const Bytes dataList = listRequest(v, "store", framed(v, *zeroed<ObjectDataJobListFilterType>()), 10);
  const Bytes copyList = listRequest(v, "store", framed(v, *zeroed<ObjectCopyJobListFilterType>()), 10);
  // Offsets within the requests' records: the store key, the filter's size
  // field at 260, the filter from 264 (a job id's low half 4 bytes into its slot).
  constexpr size_t sizeAt = 260, filterAt = 264;
  // Slots are 8 bytes wide and hold the high half first, so a small id goes into the last 4 bytes.
  // With the first slot at 268, slot 2 starts at 284 and its low half lies at 288.
  auto slot = [](size_t first, size_t i) { return first + 8 * i + 4; };
  // The data filter ends in the status pair, match flag and value, at the last two bytes. The
  // order byte and the reserved byte follow directly behind the filter.
  const size_t dataFilterEnd = filterAt + OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(v);
  // In the copy filter the status pair is not last: 4 + 781 bytes follow it, so its place is
  // counted back from the end.
  const size_t copyStatusAt = filterAt + OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(v) - (4 + 781) - 2;
  // Takes the request by value, so the templates stay intact from case to case. Positions are
  // absolute within the records, not relative to the filter.
  auto with = [](Bytes b, std::initializer_list<std::pair<size_t, uint32_t>> u32s,
                 std::initializer_list<std::pair<size_t, uint8_t>> bytes = {}) {
    for (auto [at, value] : u32s) putU32At(b, at, value);
    for (auto [at, value] : bytes) b.at(at) = value;
    return b;
  };
  // Keeps everything up to the filter's end, dropping the order bytes, array size and handle that
  // a count request does not have.
  auto count = [](const Bytes& list, size_t filterEnd) { return Bytes(list.begin(), list.begin() + filterEnd); };
  // An id list is a count and 250 slots, 4 + 250 * 8 = 2004 bytes, so the next list starts at
  // filterAt + 2004. Slots past the count must be zero: with a count of 1, ids in slots 0 and 2
  // are refused because of slot 2.
  const struct {
    const char* what;
    uint8_t opcode;
    Bytes request;
    uint16_t status;
    const char* reason;
  } cases[] = {
      {"id after the list", kOpListObjectDataJobs, with(dataList, {{filterAt, 1}, {slot(filterAt + 4, 0), 5}, {slot(filterAt + 4, 2), 7}}),
       kStatusInvalidJobIdFilter, "slot 2"},
      {"id count above 250", kOpListObjectDataJobs, with(dataList, {{filterAt, 251}}), kStatusInvalidJobIdFilter,
       "count 251"},
      {"id after the list, counted", kOpListObjectDataJobsCount,
       with(count(dataList, dataFilterEnd), {{slot(filterAt + 4, 1), 7}}), kStatusInvalidJobIdFilter, "slot 1"},
      {"UUID count above 250", kOpListObjectDataJobs, with(dataList, {{filterAt + 2004, 251}}),
       kStatusInvalidJobUuidFilter, "UUID count 251"},
      {"status above 6", kOpListObjectDataJobs, with(dataList, {}, {{dataFilterEnd - 2, 1}, {dataFilterEnd - 1, 7}}),
       kStatusInvalidJobStatusFilter, "status filter 7"},
      {"order byte 2", kOpListObjectDataJobs, with(dataList, {}, {{dataFilterEnd, 2}}), kStatusMalformedRequest,
       "boolean of 2"},
      {"reserved byte", kOpListObjectDataJobs, with(dataList, {}, {{dataFilterEnd + 1, 1}}), kStatusMalformedRequest,
       "reserved byte"},
      {"filter size of 10", kOpListObjectDataJobs, with(dataList, {{sizeAt, 8121}}), kStatusMalformedRequest,
       "filter size 8121"},
      {"destination id after the list", kOpListOriginObjectCopyJobs,
       with(copyList, {{slot(filterAt + 2004 + 4, 3), 9}}), kStatusInvalidJobIdFilter, "destination copy job id 9"},
      {"copy status above 6", kOpListDestinationObjectCopyJobs,
       with(copyList, {}, {{copyStatusAt, 1}, {copyStatusAt + 1, 9}}), kStatusInvalidJobStatusFilter, "filter 9"},
      {"cancel with a byte more", kOpCancelOriginObjectCopyJob, Bytes(260 + 8 + 1), kStatusMalformedRequest,
       "1 bytes after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One session serves all the cases, so a refusal must leave the connection usable for the next
    // request.
    auto r = s.call(c.opcode, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(statusOf(*r), c.status);
    // A refusal ends with the status; no handle, count or record follows it.
    EXPECT_EQ(r->size(), 36u);
    const auto journal = server.journal();
    ASSERT_FALSE(journal.empty());
    // Requests go one at a time, so the last journal entry belongs to this one. Matching the
    // reason tells apart cases that share a status, such as the malformed ones.
    EXPECT_NE(journal.back().Error.find(c.reason), std::string::npos) << journal.back().Error;
  }
}

}  // namespace
}  // namespace lodestar_test

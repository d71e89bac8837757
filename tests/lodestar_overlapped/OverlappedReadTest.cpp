// The overlapped-read pipeline against the loopback test server: many reads
// in flight on one data connection, delivered through callbacks, get-event
// and blocking reads; the faults of the connection and of the replies.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/lodestar/DataSessionSupport.h"
#include "mod_lib/Threads.h"
#include "mod_pipeline/PipelineOverlappedRead.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

using lodestar_data_test::Bytes;
using lodestar_data_test::DataSessionFixture;
using lodestar_data_test::Fault;
using lodestar_data_test::FaultKind;
using lodestar_data_test::seededBytes;
using lodestar_data_test::setString;

// Read requests are picked out by this opcode twice: faults are attached to it and sent() filters
// the recorded frames with it.
constexpr uint8_t kOpRead = 80;

// One request's outcome, however it was delivered.
struct Outcome {
  // Counts arrivals instead of flagging them, so a second delivery shows up as 2. The atomic makes
  // Outcome neither copyable nor movable, which is why the vectors of outcomes are built at full
  // size and not grown.
  std::atomic<int> Deliveries{0};
  // Starts at a value that is not success, so a request that was not delivered cannot pass for one
  // that completed with 0.
  int32_t Status = -1;
  uint32_t Bytes = 0;
};

// The request carries a pointer to its Tag as user context, so both the tag and the outcomes it
// points to must stay at their addresses until the request has been delivered.
struct Tag {
  std::vector<Outcome>* Outcomes;
  uint32_t Id;
};

// Shared by callbacks and collected events. On completion the request's BufferSize holds the bytes
// delivered, not the capacity passed in: a 1000-byte extent read into a 4000-byte buffer records
// 1000.
void record(const ReadOverlappedExtentCompletionEvent& event) {
  auto* tag = static_cast<Tag*>(event.Request.pUserContext);
  Outcome& o = (*tag->Outcomes)[tag->Id];
  o.Status = event.Status;
  o.Bytes = event.Request.RequestedData.BufferSize;
  // Incremented after the two plain fields are written, so a thread that sees the count also sees
  // the status and size belonging to it.
  o.Deliveries.fetch_add(1);
}

int32_t recordCallback(ReadOverlappedExtentCompletionEvent* event) {
  record(*event);
  return 0;
}

// Tests call start(), which runs seek() first, then submit and collect, then end(). library_ is
// held by the test thread from start() on, apart from the stretches where a test hands it to a
// collector thread.
class OverlappedReadTest : public DataSessionFixture {
 protected:
  void SetUp() override {
    DataSessionFixture::SetUp();
    // The server holds each read's reply while the next request is already
    // waiting, so the client hears nothing until a whole run of up to the
    // in-flight count has been served: under ThreadSanitizer on a busy
    // machine that run outlasts the usual five seconds without a byte.
    options_.SocketPollTimeoutMilliseconds = 60000;
    pthread_mutex_init(&library_, nullptr);
  }
  // Cleans up after a test that stopped at a failed assertion as well as one that ran through. The
  // pipeline goes first because it was started with the team and the mutex; the mutex is unlocked
  // before it is destroyed, since destroying a locked one is undefined.
  void TearDown() override {
    if (pipeline_) end();
    if (libraryHeld_) pthread_mutex_unlock(&library_);
    if (team_) {
      osCltStats_FreeStats(&team_->pStatistics);
      // The team's log context is an argument here, so it can be cleaned only afterwards.
      osCltThr_DestroyMutex(&team_->LogContext, &team_->DataContextMutex);
      osCltTbl_CleanTubeLogContext(&team_->LogContext);
    }
    DataSessionFixture::TearDown();
    pthread_mutex_destroy(&library_);
  }

  // A data session with a job on an object of objectSize seeded bytes, the
  // one-server team around it, and the seek; returns its status.
  ErrorNum seek(uint32_t buffer, uint32_t inFlight, size_t objectSize) {
    // The client option and the server setting are switched together from one flag, so the two
    // ends agree on whether payloads carry checksums.
    options_.PayloadChecksumsDisabled = checksumsOff_;
    openWithJob(12, [&](lodestar_test::ServerConfig& c) { c.ReplyChecksumsOff = checksumsOff_; });
    // Kept as the expected content that matches() compares with; the fixed seed makes each run use
    // the same bytes.
    object_ = seededBytes(objectSize, 7);
    if (inRuns_)
      seedInRuns();
    else
      seedObject(object_);
    team_ = std::make_unique<ClientTeamingDataContextType>();
    osCltTbl_CopyTubeLogContext(&team_->LogContext, &log_);
    osCltThr_InitMutex(&team_->LogContext, &team_->DataContextMutex);
    osCltStats_InitStats(&log_, &team_->pStatistics);
    // The session exists only once openWithJob has returned, so the team is put together after it.
    team_->Transports[0] = session_;
    credentials_ = callCredentials().ClientCredentials;
    // The seek fills in the agreed buffer size and in-flight count. start() passes those on
    // instead of the values asked for, and tests that work out pieces use the agreed size too.
    return osCltTeamData_ObjectSeekToReadOverlappedExtents(team_.get(), &credentials_, false, buffer, inFlight,
                                                           &agreedBuffer_, &agreedInFlight_);
  }
  // The object as the server keeps written data: runs of their own bytes of
  // up to 96 KiB, one in eight a hole (zeros in object_).
  void seedInRuns() {
    std::mt19937 random(5);
    const auto object = server_->model().object("store", "object");
    ASSERT_TRUE(object);
    server_->dataModel().withObject("store", object->Id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      // Starts from an empty map so that only the runs and holes made below remain.
      o.Data = lodestar_test::ExtentMap{};
      for (size_t at = 0; at < object_.size();) {
        // The length is 1 to 98304 bytes, so the loop advances on each pass, and the minimum makes
        // the last run stop exactly at the end of the object.
        const size_t n = std::min<size_t>(1 + random() % (96u << 10), object_.size() - at);
        if (random() % 8 == 0) {
          // A hole reads back as zeros, so the expected bytes are zeroed over the same range
          // before the server's copy is punched. Without this matches() would compare against the
          // seeded bytes.
          std::fill_n(object_.begin() + long(at), n, 0);
          o.Data.punch(at, n);
        } else {
          o.Data.write(at, std::span<const uint8_t>(object_).subspan(at, n));
        }
        at += n;
      }
    });
  }
  // Returns void because the fatal assertions need it. A test that calls it goes on even when an
  // assertion in here has failed.
  void start(uint32_t buffer, uint32_t inFlight, uint32_t queued, size_t objectSize) {
    ASSERT_EQ(0, seek(buffer, inFlight, objectSize));
    pthread_mutex_lock(&library_);
    // Set straight after locking, before the start is asserted, so TearDown unlocks the mutex even
    // if the pipeline fails to start.
    libraryHeld_ = true;
    StorageModeType mode{};
    ASSERT_EQ(0, osCltPln_StartHighBWReadOverlappedExtentPipeline(&log_, &credentials_, &options_, team_.get(), &mode,
                                                                  agreedBuffer_, queued, agreedInFlight_, 1, &library_,
                                                                  &pipeline_));
  }
  // Takes the address of pipeline_ and leaves it null, which tells TearDown that nothing is left
  // to end. A second call therefore returns the null-parameter error. The statistics and metrics
  // members are filled here, so tests read them afterwards.
  ErrorNum end() { return osCltPln_EndHighBWReadOverlappedExtentPipeline(&pipeline_, &statistics_, &metrics_); }

  ObjectKeyExtent extent(uint64_t offset, uint64_t size) const {
    ObjectKeyExtent e{};
    setString(e.ObjectKey, "object");
    e.ObjectExtent = {offset, size};
    return e;
  }
  // The extent size and the buffer size are separate so that a test can make them disagree.
  // Without a callback the completion has to be fetched with getEvent().
  ReadOverlappedExtentRequest request(uint64_t offset, uint64_t size, uint8_t* buffer, uint32_t bufferSize,
                                      Tag* tag, bool callback) const {
    ReadOverlappedExtentRequest r{};
    r.pUserContext = tag;
    r.ObjectKeyExtent = extent(offset, size);
    r.RequestedData = {bufferSize, buffer};
    r.fCompletionCallback = callback ? recordCallback : nullptr;
    return r;
  }
  ErrorNum submit(const ReadOverlappedExtentRequest& r) {
    return osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(pipeline_, &r);
  }
  ErrorNum getEvent(ReadOverlappedExtentCompletionEvent* event, uint64_t timeout) {
    return osCltPln_ReadOverlappedExtentAsyncGetEventFromHighBWReadOverlappedExtentPipeline(pipeline_, event, timeout);
  }
  // Collects events until count have come or the pipeline says none will.
  void collect(size_t count) {
    for (size_t got = 0; got < count;) {
      ReadOverlappedExtentCompletionEvent event{};
      const ErrorNum status = getEvent(&event, 2000000);
      if (status == OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_ABORTED) return;
      ASSERT_EQ(0, status);
      record(event);
      ++got;
    }
  }
  // The slot and extent of every read request the server received, in order.
  struct Sent {
    uint64_t Offset, Size;
    uint32_t Slot;
  };
  // Decodes the last 20 bytes of each read request: offset in 8 bytes, size in 8, slot in 4.
  // Counting from the end makes the length of what precedes them irrelevant, and bodies too short
  // to hold them are skipped.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& f : frames()) {
      if (f.Opcode != kOpRead || f.Body.size() < 20) continue;
      const uint8_t* p = f.Body.data() + f.Body.size() - 20;
      // Reads n bytes with the most significant first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
      auto be = [](const uint8_t* q, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | q[i];
        return v;
      };
      out.push_back({be(p, 8), be(p + 8, 8), static_cast<uint32_t>(be(p + 16, 4))});
    }
    return out;
  }
  // Empty extents return early because the data pointer of an empty vector may be null, which
  // memcmp must not be given even for zero bytes.
  bool matches(const uint8_t* got, uint64_t offset, uint64_t size) const {
    return size == 0 || std::memcmp(got, object_.data() + offset, size) == 0;
  }

  pthread_mutex_t library_;
  // Not updated when a test unlocks library_ for a collector, so such a test has to lock it again
  // before it ends or TearDown would unlock a mutex it does not hold.
  bool libraryHeld_ = false;
  bool checksumsOff_ = false;  // both ways, set before the seek
  bool inRuns_ = false;        // the object in runs and holes
  Bytes object_;
  std::unique_ptr<ClientTeamingDataContextType> team_;
  CredentialsType credentials_{};
  uint32_t agreedBuffer_ = 0, agreedInFlight_ = 0;
  ClientPipelineContextType* pipeline_ = nullptr;
  ClientPipelineStatisticsType statistics_{};
  PipelineAPICallMetrics metrics_{};
};

TEST_F(OverlappedReadTest, RandomExtentsThroughCallbacksEventsAndBlockingReadsArriveWholeAndOnce) {
  constexpr size_t kObject = 32u << 20;
  constexpr uint32_t kRequests = 2000;
  std::mt19937 random(11);
  // Replies held back at random while others queue behind them.
  start(256u << 10, 10, 1024, kObject);
  // The second field counts read requests from 1, so the delays land on random ones among the
  // first 2000. The same position may be drawn twice.
  for (uint32_t i = 0; i < 40; ++i)
    server_->addFault(Fault{kOpRead, 1 + uint32_t(random() % kRequests), FaultKind::Delay, 1 + random() % 3});
  ASSERT_EQ(256u << 10, agreedBuffer_);

  std::vector<Outcome> outcomes(kRequests);
  std::vector<Tag> tags(kRequests);
  std::vector<Bytes> buffers(kRequests);
  std::vector<std::pair<uint64_t, uint64_t>> extents(kRequests);
  size_t eventRequests = 0;
  for (uint32_t i = 0; i < kRequests; ++i) {
    // Mostly small, some up to 1 MiB, some empty.
    const uint64_t size = i % 50 == 0 ? random() % ((1u << 20) + 1) : i % 37 == 0 ? 0 : random() % (64u << 10);
    // The modulus keeps offset + size within the object, so no read here is partial: a 1 MiB
    // extent starts at 31 MiB at the latest.
    extents[i] = {random() % (kObject - size + 1), size};
    buffers[i].resize(size);
    tags[i] = {&outcomes, i};
    // The remainder of i by 3 picks the delivery: 0 by callback, 1 by event, 2 by a blocking read.
    // That makes 667 events for the collector out of 2000 requests.
    if (i % 3 == 1) ++eventRequests;
  }
  // Runs alongside the submissions and needs library_ for its calls, so events can be collected
  // while requests are still being added.
  std::thread collector([&] {
    pthread_mutex_lock(&library_);
    collect(eventRequests);
    pthread_mutex_unlock(&library_);
  });
  for (uint32_t i = 0; i < kRequests; ++i) {
    const auto [offset, size] = extents[i];
    if (i % 3 == 2) {
      BufferType data{uint32_t(size), buffers[i].data()};
      const ObjectKeyExtent e = extent(offset, size);
      ASSERT_EQ(0, osCltPln_ReadOverlappedExtentFromHighBWReadOverlappedExtentPipeline(pipeline_, &e, &data));
      // A blocking read produces no event, so its outcome is recorded by hand. The call has
      // replaced the capacity in BufferSize with the bytes delivered.
      outcomes[i].Bytes = data.BufferSize;
      outcomes[i].Status = 0;
      outcomes[i].Deliveries.fetch_add(1);
    } else {
      ASSERT_EQ(0, submit(request(offset, size, buffers[i].data(), uint32_t(size), &tags[i], i % 3 == 0)));
    }
  }
  ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
  // The collector needs the mutex to finish, so joining it while still holding library_ could wait
  // forever. It is taken back after the join for the calls that follow.
  pthread_mutex_unlock(&library_);
  collector.join();
  pthread_mutex_lock(&library_);
  EXPECT_FALSE(osCltPln_IsOverlappedPipelineInErrorState(pipeline_));
  ASSERT_EQ(0, end());
  for (uint32_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(1, outcomes[i].Deliveries.load());
    ASSERT_EQ(0, outcomes[i].Status);
    ASSERT_EQ(extents[i].second, outcomes[i].Bytes);
    ASSERT_TRUE(matches(buffers[i].data(), extents[i].first, extents[i].second));
  }
  // The expected number of requests on the wire. An empty extent still costs one, where the
  // rounded-up division would give 0; 262145 bytes with a 262144-byte buffer gives 524288 / 262144
  // = 2.
  uint64_t pieces = 0;
  for (const auto& [offset, size] : extents)
    pieces += size <= agreedBuffer_ ? 1 : (size + agreedBuffer_ - 1) / agreedBuffer_;
  const auto frames = sent();
  EXPECT_EQ(pieces, frames.size());
  // Ten requests in flight means slots 0 to 9.
  for (const Sent& f : frames) EXPECT_LT(f.Slot, 10u);
  EXPECT_EQ(kRequests, statistics_.OverlappedReadStatistics.TotalRequestCount);
  EXPECT_EQ(pieces, statistics_.OverlappedReadStatistics.TotalSubRequestCount);
  EXPECT_LE(statistics_.OverlappedReadStatistics.MaximumQueueDepth, pieces);
  EXPECT_EQ(1u, statistics_.NumberOfHighBWReadOverlappedExtentPipelines);
  uint64_t bytes = 0;
  for (const auto& [offset, size] : extents) bytes += size;
  // The plain sum of the extent sizes is right only because each read lies wholly inside the
  // object.
  EXPECT_EQ(bytes, statistics_.HighBWOverlappedBytesRead);
  EXPECT_EQ(10u, statistics_.LastHighBWReadOverlappedExtentMaximumRequestsInFlight);
  EXPECT_EQ(1024u, statistics_.LastHighBWReadOverlappedExtentMaximumQueuedRequests);
  EXPECT_EQ(0u, refusedFrames());
}

// Replies with and without checksums (without, the server sends the
// object's bytes from where they lie) from an object in one run or in many
// runs and holes, many in flight (so replies are held and sent together):
// each lands whole in its caller's buffer, nothing past it.
class OverlappedWireTest : public OverlappedReadTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(OverlappedWireTest, ExtentsAcrossRunsAndHolesArriveWhole) {
  // Both flags have to be set before start(), since seek() reads them while it opens the session
  // and seeds the object.
  checksumsOff_ = std::get<0>(GetParam());
  inRuns_ = std::get<1>(GetParam());
  constexpr size_t kObject = 8u << 20;
  constexpr uint32_t kRequests = 400;
  start(256u << 10, 16, 256, kObject);
  std::mt19937 random(3);
  std::vector<Outcome> outcomes(kRequests);
  std::vector<Tag> tags(kRequests);
  std::vector<Bytes> buffers(kRequests);
  std::vector<std::pair<uint64_t, uint64_t>> extents(kRequests);
  for (uint32_t i = 0; i < kRequests; ++i) {
    // Up to two and a half pieces; one in twenty runs past the end.
    const uint64_t size = random() % (640u << 10);
    // Puts about half of the extent beyond the end: a size of 1000 starts 501 bytes before it, so
    // 501 arrive and 499 are missing. With a size of 0 or 1 the extent still fits.
    const uint64_t offset = i % 20 == 0 ? kObject - size / 2 - 1 : random() % (kObject - size + 1);
    extents[i] = {offset, size};
    // Eight guard bytes follow the extent, but the request states only the extent's size, so the
    // pattern behind it must survive.
    buffers[i].assign(size + 8, 0xEE);
    tags[i] = {&outcomes, i};
    ASSERT_EQ(0, submit(request(offset, size, buffers[i].data(), uint32_t(size), &tags[i], true)));
  }
  ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
  // Asked after the flush, when the replies are in. Reads that ran past the end have completed as
  // partial by then, and that must not count as a pipeline error.
  EXPECT_FALSE(osCltPln_IsOverlappedPipelineInErrorState(pipeline_));
  ASSERT_EQ(0, end());
  for (uint32_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const auto [offset, size] = extents[i];
    const uint64_t there = std::min<uint64_t>(size, kObject - offset);
    ASSERT_EQ(1, outcomes[i].Deliveries.load());
    // Partial data is expected only when fewer bytes exist than were asked for, so a size of 0 or
    // 1 at the end of the object still expects 0.
    ASSERT_EQ(there < size ? OSCLT_ERR_PARTIAL_DATA : 0, outcomes[i].Status);
    ASSERT_EQ(there, outcomes[i].Bytes);
    ASSERT_TRUE(matches(buffers[i].data(), offset, there));
    ASSERT_EQ(0xEE, buffers[i][size]);
  }
  EXPECT_EQ(0u, refusedFrames());
}

INSTANTIATE_TEST_SUITE_P(Wire, OverlappedWireTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           // Each of the four flag combinations gets its own name, such as
                           // ChecksumsOffRunsAndHoles; the test framework needs names that are
                           // unique and free of spaces.
                           return std::string(std::get<0>(info.param) ? "ChecksumsOff" : "ChecksumsOn") +
                                  (std::get<1>(info.param) ? "RunsAndHoles" : "OneRun");
                         });

TEST_F(OverlappedReadTest, ElevenRequestsOnTenSlotsTheEleventhTakesTheFirstFreedSlot) {
  // The first reply is held back long enough for all ten slots to fill.
  start(256u << 10, 10, 1024, 1u << 20);
  server_->addFault(Fault{kOpRead, 1, FaultKind::Delay, 100});
  std::vector<Outcome> outcomes(11);
  std::vector<Tag> tags(11);
  std::vector<Bytes> buffers(11, Bytes(1000));
  for (uint32_t i = 0; i < 11; ++i) {
    tags[i] = {&outcomes, i};
    ASSERT_EQ(0, submit(request(i * 1000, 1000, buffers[i].data(), 1000, &tags[i], true)));
  }
  // There is no flush before this, so the end itself has to see all eleven requests through to
  // their callbacks.
  ASSERT_EQ(0, end());
  const auto frames = sent();
  ASSERT_EQ(11u, frames.size());
  // Slots are handed out in rising order while all are free. The eleventh request can go out only
  // when a reply has freed a slot, and the first one freed is slot 0.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(i, frames[i].Slot);
  EXPECT_EQ(0u, frames[10].Slot);
  for (uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(1, outcomes[i].Deliveries.load());
    EXPECT_TRUE(matches(buffers[i].data(), i * 1000, 1000));
  }
}

TEST_F(OverlappedReadTest, PiecesAreCutAtTheDataBufferSize) {
  start(256u << 10, 4, 16, 2u << 20);
  const uint32_t d = agreedBuffer_;
  // An empty extent, exactly one buffer, one byte more, and three buffers and a half.
  const std::vector<uint64_t> sizes = {0, d, d + 1, 3 * uint64_t{d} + d / 2};
  std::vector<Outcome> outcomes(sizes.size());
  std::vector<Tag> tags(sizes.size());
  std::vector<Bytes> buffers(sizes.size());
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    tags[i] = {&outcomes, i};
    buffers[i].resize(sizes[i]);
    ASSERT_EQ(0, submit(request(100, sizes[i], buffers[i].data(), uint32_t(sizes[i]), &tags[i], true)));
  }
  ASSERT_EQ(0, end());
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  // Sorted before comparing, so the test fixes how extents are cut but not the order in which the
  // pieces go out.
  for (const Sent& f : sent()) pieces.emplace_back(f.Offset, f.Size);
  std::sort(pieces.begin(), pieces.end());
  // The empty extent gives {100, 0}. The three {100, d} are the first pieces of the other extents,
  // {100 + d, 1} is the odd byte of the second of these, and the last three entries finish the
  // three and a half buffers.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {100, 0}, {100, d}, {100, d}, {100, d}, {100 + d, 1}, {100 + d, d}, {100 + 2 * uint64_t{d}, d},
      {100 + 3 * uint64_t{d}, d / 2}};
  EXPECT_EQ(expected, pieces);
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(1, outcomes[i].Deliveries.load());
    EXPECT_EQ(0, outcomes[i].Status);
    EXPECT_EQ(sizes[i], outcomes[i].Bytes);
    EXPECT_TRUE(matches(buffers[i].data(), 100, sizes[i]));
  }
}

TEST_F(OverlappedReadTest, BuffersLargerThanTheExtentAndReadsPastTheObjectEnd) {
  start(256u << 10, 4, 16, 1u << 20);
  const uint32_t d = agreedBuffer_;
  struct Case {
    uint64_t Offset, Size;
    uint32_t BufferSize;
    int32_t Status;
    uint32_t Bytes;
  };
  const uint64_t object = 1u << 20;
  // In the last case the first piece is full and the second finds 10 bytes left, so the pieces add
  // up to d + 10 under a single partial status.
  const std::vector<Case> cases = {
      {5, 1000, 4000, 0, 1000},                                               // buffer larger than the extent
      {object - 300, 1000, 1000, OSCLT_ERR_PARTIAL_DATA, 300},                // runs past the end
      {object - d - 10, 2 * uint64_t{d}, 2 * d, OSCLT_ERR_PARTIAL_DATA, d + 10},  // second piece past the end
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<Tag> tags(cases.size());
  std::vector<Bytes> buffers(cases.size());
  for (uint32_t i = 0; i < cases.size(); ++i) {
    tags[i] = {&outcomes, i};
    buffers[i].assign(cases[i].BufferSize, 0xEE);
    ASSERT_EQ(0, submit(request(cases[i].Offset, cases[i].Size, buffers[i].data(), cases[i].BufferSize, &tags[i],
                                false)));
  }
  // Released so that the collector can take it; this thread only waits in join until the events
  // are in.
  pthread_mutex_unlock(&library_);
  std::thread collector([&] {
    pthread_mutex_lock(&library_);
    collect(cases.size());
    pthread_mutex_unlock(&library_);
  });
  collector.join();
  pthread_mutex_lock(&library_);
  EXPECT_FALSE(osCltPln_IsOverlappedPipelineInErrorState(pipeline_));
  for (uint32_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, outcomes[i].Deliveries.load());
    EXPECT_EQ(cases[i].Status, outcomes[i].Status);
    EXPECT_EQ(cases[i].Bytes, outcomes[i].Bytes);
    EXPECT_TRUE(matches(buffers[i].data(), cases[i].Offset, cases[i].Bytes));
    // Nothing written past what was delivered.
    EXPECT_EQ(0xEE, buffers[i][cases[i].Bytes]);
  }
  EXPECT_EQ(0, end());
}

TEST_F(OverlappedReadTest, GetEventTimesOutSoftAndEndDropsUncollectedEvents) {
  start(256u << 10, 4, 16, 1u << 20);
  ReadOverlappedExtentCompletionEvent event{};
  // A zero timeout comes back with the timeout status instead of waiting for an event. Neither
  // timeout harms the pipeline: the submissions below are still accepted.
  EXPECT_EQ(OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_TIMEOUT, getEvent(&event, 0));
  EXPECT_EQ(OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_TIMEOUT, getEvent(&event, 20000));
  std::vector<Outcome> outcomes(3);
  std::vector<Tag> tags(3);
  std::vector<Bytes> buffers(3, Bytes(100));
  for (uint32_t i = 0; i < 3; ++i) {
    tags[i] = {&outcomes, i};
    ASSERT_EQ(0, submit(request(i, 100, buffers[i].data(), 100, &tags[i], false)));
  }
  // The flush waits for the requests, not for someone to fetch their events, so it returns with
  // three events still queued.
  ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
  EXPECT_FALSE(osCltPln_IsOverlappedPipelineInErrorState(pipeline_));
  // Nobody collects: the end returns anyway.
  EXPECT_EQ(0, end());
  EXPECT_EQ(nullptr, pipeline_);
  EXPECT_NE(std::string::npos, logText().find("Dropped 3 uncollected completion events"));
  EXPECT_EQ(3u, statistics_.OverlappedReadStatistics.TotalRequestCount);
}

TEST_F(OverlappedReadTest, SubmissionsRefusedBeforeAnythingIsQueued) {
  start(256u << 10, 4, 16, 1u << 20);
  Bytes buffer(100);
  // The null outcomes pointer is fine only because none of these submissions may be delivered;
  // record() would dereference it.
  Tag tag{nullptr, 0};
  // The extent is one byte larger than the buffer given for it.
  EXPECT_EQ(OSCLT_ERR_INVALID_BUFFER_SIZE, submit(request(0, 101, buffer.data(), 100, &tag, true)));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(pipeline_, nullptr));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, getEvent(nullptr, 0));
  const ObjectKeyExtent e = extent(0, 10);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPln_ReadOverlappedExtentFromHighBWReadOverlappedExtentPipeline(pipeline_, &e, nullptr));
  // The refusals happen on the client: the server has received no read request.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(osCltPln_IsOverlappedPipelineInErrorState(nullptr));
  EXPECT_EQ(0, end());
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, end());
}

TEST_F(OverlappedReadTest, StartRefusesDimensionsNoSeekAgrees) {
  // Only the seek is done, not start(), so library_ is not held here and pipeline_ stays null for
  // TearDown.
  ASSERT_EQ(0, seek(256u << 10, 4, 1u << 20));
  StorageModeType mode{};
  struct Case {
    uint32_t Buffer, Queued, InFlight;
  };
  // Each case spoils one dimension: no buffer, nothing in flight, 65 in flight, 1025 queued. A
  // queue of 1024 is accepted by other tests here.
  for (const Case c : {Case{0, 16, 4}, Case{4096, 16, 0}, Case{4096, 16, 65}, Case{4096, 1025, 4}}) {
    // A non-null start value, so that finding null afterwards proves the failed start cleared the
    // output pointer.
    ClientPipelineContextType* pipeline = reinterpret_cast<ClientPipelineContextType*>(1);
    EXPECT_NE(0, osCltPln_StartHighBWReadOverlappedExtentPipeline(&log_, &credentials_, &options_, team_.get(), &mode,
                                                                  c.Buffer, c.Queued, c.InFlight, 1, &library_,
                                                                  &pipeline));
    EXPECT_EQ(nullptr, pipeline);
  }
}

class OverlappedStartLogTest : public OverlappedReadTest {
 protected:
  // Set in the constructor because the framework runs it before SetUp, so the level is in place
  // before the fixture starts its work.
  OverlappedStartLogTest() { logLevel_ = OSCLT_LOG_LEVEL_EXTENDED_DEBUG; }
};

TEST_F(OverlappedStartLogTest, StartDumpsTheTeamDataContext) {
  start(64u << 10, 4, 16, 1u << 20);
  ASSERT_EQ(0, end());
  EXPECT_NE(std::string::npos, logText().find("pTeamingDataContext RECORD:"));
}

// A connection fault in the middle of a stream of reads: every request is
// delivered exactly once, those that were not served with an error, and the
// pipeline refuses further submissions.
class OverlappedFaultTest : public OverlappedReadTest, public ::testing::WithParamInterface<FaultKind> {};

TEST_P(OverlappedFaultTest, EveryRequestIsDeliveredOnceAndTheUnservedWithAnError) {
  start(64u << 10, 4, 64, 1u << 20);
  // The fault hits the fifth read request. Extents of 100 KiB over a 64 KiB buffer take two pieces
  // each, so with pieces sent in order that is the first piece of the third request.
  server_->addFault(Fault{kOpRead, 5, GetParam(), GetParam() == FaultKind::Status ? 5u : 0u});
  constexpr uint32_t kRequests = 40;
  std::vector<Outcome> outcomes(kRequests);
  std::vector<Tag> tags(kRequests);
  std::vector<Bytes> buffers(kRequests, Bytes(100u << 10));
  uint32_t submitted = 0, events = 0;
  for (uint32_t i = 0; i < kRequests; ++i) {
    tags[i] = {&outcomes, i};
    // Odd requests complete by callback and even ones by event, so the fault has to be reported
    // through both routes.
    const ErrorNum status = submit(request(i * 1000, 100u << 10, buffers[i].data(), 100u << 10, &tags[i], i % 2));
    // The fault may be noticed while requests are still being submitted. A refused request is not
    // delivered, so it is left out of the counts and the loop stops there.
    if (status != 0) {
      EXPECT_TRUE(status == OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE || status == OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE)
          << status;
      break;
    }
    ++submitted;
    events += i % 2 == 0;
  }
  pthread_mutex_unlock(&library_);
  std::thread collector([&] {
    pthread_mutex_lock(&library_);
    // Asks for one event per accepted even request, although an abort may end it sooner. A missing
    // event is then caught by the delivery counts below.
    collect(events);
    pthread_mutex_unlock(&library_);
  });
  collector.join();
  pthread_mutex_lock(&library_);
  ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
  EXPECT_TRUE(osCltPln_IsOverlappedPipelineInErrorState(pipeline_));
  Bytes more(10);
  // The error state persists. Reusing the first tag means that a wrongly delivered request would
  // raise that outcome's count to 2 and fail the check below.
  EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE, submit(request(0, 10, more.data(), 10, &tags[0], true)));
  EXPECT_EQ(0, end());
  uint32_t failed = 0;
  for (uint32_t i = 0; i < submitted; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, outcomes[i].Deliveries.load());
    // Data is compared only for reads reported as successful. A failed read may already have put
    // its payload in the buffer, so nothing is asserted about those bytes.
    if (outcomes[i].Status == 0)
      EXPECT_TRUE(matches(buffers[i].data(), i * 1000, 100u << 10));
    else
      ++failed;
  }
  // Guards against a fault that did not take effect, since the loop above would also accept forty
  // successful reads.
  EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, OverlappedFaultTest,
                         ::testing::Values(FaultKind::Drop, FaultKind::CountAboveArray, FaultKind::Status,
                                           FaultKind::BadChecksum, FaultKind::DataSizeMismatch),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                           switch (info.param) {
                             case FaultKind::Drop: return std::string("DroppedConnection");
                             case FaultKind::CountAboveArray: return std::string("ReplyNamesSlot65");
                             // Both found once the payload is in the caller's buffer.
                             case FaultKind::BadChecksum: return std::string("PayloadFailsItsChecksum");
                             case FaultKind::DataSizeMismatch: return std::string("DataSizeOtherThanThePayload");
                             // Among the kinds listed above only FaultKind::Status reaches the
                             // default. A kind added to the list needs its own case, or two
                             // instances would share this name.
                             default: return std::string("ReplyRefused");
                           }
                         });

}  // namespace

// The overlapped-read pipeline against replies no well-behaved server sends:
// a slot nobody holds, a payload larger than its piece, past-extent statuses,
// and all 64 slots at once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <vector>

#include "ScriptedPeer.h"
#include "support/lodestar/TestSupport.h"
#include "mod_lib/Threads.h"
#include "mod_pipeline/PipelineOverlappedRead.h"
#include "mod_stats/ClientStats.h"
#include "mod_transport/ProtocolStatus.h"

namespace {

struct Delivery {
  std::atomic<int> Count{0};
  int32_t Status = 0;
  uint32_t Bytes = 0;
  const std::vector<uint8_t>* Buffer = nullptr;  // kept as it was at delivery, when set
  std::vector<uint8_t> AtDelivery;
};

int32_t onComplete(ReadOverlappedExtentCompletionEvent* event) {
  auto* d = static_cast<Delivery*>(event->Request.pUserContext);
  d->Status = event->Status;
  d->Bytes = event->Request.RequestedData.BufferSize;
  if (d->Buffer) d->AtDelivery = *d->Buffer;
  d->Count.fetch_add(1);
  return 0;
}

class ScriptedReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = makeLogContext(dir_.file("client.log"));
    osCltStats_InitStats(&log_, &team_.pStatistics);
    pthread_mutex_init(&library_, nullptr);
    pthread_mutex_lock(&library_);
  }
  void TearDown() override {
    if (pipeline_) osCltPln_EndHighBWReadOverlappedExtentPipeline(&pipeline_, &statistics_, &metrics_);
    pthread_mutex_unlock(&library_);
    pthread_mutex_destroy(&library_);
    osCltStats_FreeStats(&team_.pStatistics);
    osCltTbl_CleanTubeLogContext(&log_);
  }
  void start(uint32_t buffer, uint32_t inFlight, scripted_peer::Script script) {
    scripted_peer::reset(std::move(script));
    StorageModeType mode{};
    ASSERT_EQ(0, osCltPln_StartHighBWReadOverlappedExtentPipeline(&log_, &credentials_, &options_, &team_, &mode,
                                                                  buffer, 64, inFlight, 1, &library_, &pipeline_));
  }
  ErrorNum submit(uint64_t offset, uint64_t size, uint8_t* buffer, uint32_t bufferSize, Delivery* d) {
    ReadOverlappedExtentRequest r{};
    r.pUserContext = d;
    r.ObjectKeyExtent.ObjectKey.StringSize = 1;
    r.ObjectKeyExtent.ObjectKey.String[0] = 'o';
    r.ObjectKeyExtent.ObjectExtent = {offset, size};
    r.RequestedData = {bufferSize, buffer};
    r.fCompletionCallback = onComplete;
    return osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(pipeline_, &r);
  }
  ErrorNum end() { return osCltPln_EndHighBWReadOverlappedExtentPipeline(&pipeline_, &statistics_, &metrics_); }

  TempDir dir_;
  LogContextType log_{};
  ClientTeamingDataContextType team_{};
  CredentialsType credentials_{};
  SessionOptionsType options_{};
  pthread_mutex_t library_;
  ClientPipelineContextType* pipeline_ = nullptr;
  ClientPipelineStatisticsType statistics_{};
  PipelineAPICallMetrics metrics_{};
};

TEST_F(ScriptedReplyTest, AReplyForASlotNobodyHoldsFailsEveryOutstandingRequestOnce) {
  // The third reply names slot 40, which no piece holds with 8 slots.
  std::atomic<int> replies{0};
  start(4096, 8, [&](const scripted_peer::Sent& s) {
    return scripted_peer::Reply{replies.fetch_add(1) == 2 ? 40u : s.Slot, 0, s.Size, 0};
  });
  std::vector<Delivery> d(20);
  std::vector<std::vector<uint8_t>> buffers(20, std::vector<uint8_t>(100));
  uint32_t submitted = 0;
  for (uint32_t i = 0; i < 20 && submit(i * 100, 100, buffers[i].data(), 100, &d[i]) == 0; ++i) ++submitted;
  ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
  EXPECT_TRUE(osCltPln_IsOverlappedPipelineInErrorState(pipeline_));
  std::vector<uint8_t> more(10);
  Delivery extra;
  EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE, submit(0, 10, more.data(), 10, &extra));
  EXPECT_EQ(0, end());
  EXPECT_EQ(0, extra.Count.load());
  uint32_t failed = 0;
  for (uint32_t i = 0; i < submitted; ++i) {
    EXPECT_EQ(1, d[i].Count.load()) << i;
    failed += d[i].Status == scripted_peer::kSlotNotFound;
  }
  EXPECT_GE(failed, 1u);
}

TEST_F(ScriptedReplyTest, StatusesAndSizesOfOddReplies) {
  // Piece size 1000; the payload bytes are the low byte of their offset.
  struct Case {
    const char* Name;
    uint64_t Size;
    int32_t Soft;        // of every piece after the first
    int32_t FirstSoft;   // of the first piece
    uint64_t FirstBytes;
    int32_t Status;
    uint32_t Bytes;
  };
  const std::vector<Case> cases = {
      {"past the extent on the first piece", 500, 0, OSCLT_ERR_PAST_EXTENT, 0, OSCLT_ERR_PAST_EXTENT, 0},
      {"past the extent after some bytes", 2500, OSCLT_ERR_PAST_EXTENT, 0, 1000, OSCLT_ERR_PARTIAL_DATA, 1000},
      {"payload larger than its piece", 500, 0, 0, 700, OSCLT_ERR_INVALID_BUFFER_SIZE, 0},
      {"short payload claiming success", 800, 0, 0, 300, OSCLT_ERR_PARTIAL_DATA, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    start(1000, 4, [&](const scripted_peer::Sent& s) {
      const bool first = s.Offset == 0;
      const uint64_t bytes = first ? c.FirstBytes : (c.Soft == OSCLT_ERR_PAST_EXTENT ? 0 : s.Size);
      return scripted_peer::Reply{s.Slot, first ? c.FirstSoft : c.Soft, bytes, 0};
    });
    std::vector<uint8_t> buffer(c.Size + 16, 0xEE);
    Delivery d;
    ASSERT_EQ(0, submit(0, c.Size, buffer.data(), static_cast<uint32_t>(c.Size), &d));
    ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
    EXPECT_EQ(0, end());
    EXPECT_EQ(1, d.Count.load());
    EXPECT_EQ(c.Status, d.Status);
    if (c.Status == 0 || c.Status == OSCLT_ERR_PARTIAL_DATA) {
      EXPECT_EQ(c.Bytes, d.Bytes);
    }
    for (uint32_t i = 0; i < c.Bytes; ++i) ASSERT_EQ(static_cast<uint8_t>(i), buffer[i]);
    // Nothing past the extent, whatever the reply carried.
    for (uint64_t i = c.Size; i < buffer.size(); ++i) ASSERT_EQ(0xEE, buffer[i]);
  }
}

// A reply naming the slot of a piece whose send is still in its call lands
// in that piece's buffer; the send then reports a failure. The piece is not
// failed (its buffer handed back) while the payload is still being written:
// no buffer changes after its request was delivered.
TEST_F(ScriptedReplyTest, NoBufferIsWrittenAfterItsRequestIsDelivered) {
  std::atomic<int> replies{0};
  start(4096, 4, [&](const scripted_peer::Sent& s) {
    return scripted_peer::Reply{replies.fetch_add(1) == 0 ? 2u : s.Slot, 0, s.Size, 0};
  });
  // The first reply (for slot 0, naming slot 2) comes once the third request
  // is in its send call, which fails while that payload lands.
  scripted_peer::holdRepliesUntil(3);
  scripted_peer::failSendWhileReplyLands(2, 0, OSCLT_TRN_ERR_SEND);
  constexpr uint32_t kRequests = 6;
  std::vector<Delivery> d(kRequests);
  std::vector<std::vector<uint8_t>> buffers(kRequests, std::vector<uint8_t>(1000, 0xEE));
  for (uint32_t i = 0; i < kRequests; ++i) {
    d[i].Buffer = &buffers[i];
    if (submit(i * 1000, 1000, buffers[i].data(), 1000, &d[i]) != 0) break;
  }
  ASSERT_EQ(0, osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline_));
  EXPECT_EQ(0, end());
  for (uint32_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    if (d[i].Count.load() == 0) continue;  // refused at submission once the pipeline failed
    EXPECT_EQ(1, d[i].Count.load());
    EXPECT_EQ(d[i].AtDelivery, buffers[i]);
  }
  EXPECT_EQ(1, d[2].Count.load());
}

TEST_F(ScriptedReplyTest, SixtyFourSlotsAreAllUsedAsSingleBits) {
  start(4096, 64, nullptr);
  scripted_peer::holdRepliesUntil(64);
  std::vector<Delivery> d(200);
  std::vector<std::vector<uint8_t>> buffers(200, std::vector<uint8_t>(10));
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(0, submit(i, 10, buffers[i].data(), 10, &d[i]));
  EXPECT_EQ(0, end());
  std::set<uint32_t> slots;
  for (const auto& s : scripted_peer::sent()) slots.insert(s.Slot);
  EXPECT_EQ(64u, slots.size());
  EXPECT_EQ(63u, *slots.rbegin());
  for (uint32_t i = 0; i < 200; ++i) {
    EXPECT_EQ(1, d[i].Count.load());
    EXPECT_EQ(0, d[i].Status);
  }
}

}  // namespace

// Overlapped extent reads: a transmit thread and a receive thread on one
// session, up to 64 requests in flight, replies matched to their slots.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <random>
#include <thread>

#include "support/lodestar/DataSessionSupport.h"

namespace lodestar_data_test {
namespace {

constexpr size_t kObjectSize = 16u << 20;
constexpr uint32_t kLargestExtent = 256u << 10;

struct Extent {
  uint64_t offset, size;
};

std::vector<Extent> randomExtents(size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Extent> out;
  // Sizes spread evenly over the powers of two from 1 byte to 256 KiB, so
  // that small and large extents come alike without the volume of a bench.
  std::uniform_real_distribution<double> exponent(0.0, 18.0);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t size = std::min<uint64_t>(kLargestExtent, uint64_t(std::exp2(exponent(random))));
    out.push_back({random() % (kObjectSize - size + 1), size});
  }
  return out;
}

// What a transmit and a receive thread found.
struct OverlappedRun {
  ErrorNum transmit = 0, receive = 0;
  size_t mismatches = 0, received = 0;
  bool overlappedSeen = false;
};

// Reads every extent through at most inFlight slots: the transmit thread
// takes a free slot, counts the request in, sends it and hands it to the
// receive thread; the receive thread takes the next reply, checks it
// against the object and frees its slot.
OverlappedRun readOverlapped(ClientTransportDataContextType* session, const CredentialsSecureModeType& credentials,
                             const std::vector<Extent>& extents, uint32_t inFlight, const Bytes& object) {
  OverlappedRun run;
  std::mutex m;
  std::condition_variable changed;
  std::vector<uint32_t> freeSlots;
  for (uint32_t s = 0; s < inFlight; ++s) freeSlots.push_back(s);
  std::deque<std::pair<uint32_t, size_t>> sent;  // slot, extent index, in request order
  bool transmitDone = false;
  std::vector<Bytes> buffers(inFlight, Bytes(kLargestExtent));

  std::thread transmit([&] {
    for (size_t i = 0; i < extents.size(); ++i) {
      uint32_t slot = 0;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return !freeSlots.empty() || run.receive != 0; });
        if (run.receive != 0) break;
        // Counted in flight before the receive thread may read its reply: a
        // reply read while nothing is counted finds the session out of the
        // overlapped state and ends it.
        if ((run.transmit = osCltTrnData_PreAsyncRequest(session))) break;
        if (i == 0) run.overlappedSeen = session->State == OSCLTTRN_DATA_STATE_OVERLAPPED;
        slot = freeSlots.back();
        freeSlots.pop_back();
      }
      ObjectKeyExtent extent{};
      setString(extent.ObjectKey, "object");
      extent.ObjectExtent = {extents[i].offset, extents[i].size};
      if ((run.transmit = osCltTrnData_ObjectReadOverlappedExtentBytesRequest(session, &credentials, &extent, slot)))
        break;
      std::lock_guard lock(m);
      sent.emplace_back(slot, i);
      changed.notify_all();
    }
    std::lock_guard lock(m);
    transmitDone = true;
    changed.notify_all();
  });
  std::thread receive([&] {
    while (true) {
      std::pair<uint32_t, size_t> next;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return !sent.empty() || transmitDone; });
        if (sent.empty()) break;
        next = sent.front();
        sent.pop_front();
      }
      uint32_t slot = 99;
      ErrorNum soft = -1;
      BufferType data{0, buffers[next.first].data()};
      const ErrorNum status = osCltTrnData_ObjectReadOverlappedExtentBytesResponse(session, &slot, &soft, &data,
                                                                                   kLargestExtent);
      std::lock_guard lock(m);
      if (status != 0) {
        run.receive = status;
        changed.notify_all();
        break;
      }
      const Extent& e = extents[next.second];
      if (slot != next.first || soft != 0 || data.BufferSize != e.size ||
          std::memcmp(buffers[slot].data(), object.data() + e.offset, e.size) != 0)
        ++run.mismatches;
      ++run.received;
      freeSlots.push_back(slot);
      changed.notify_all();
    }
  });
  transmit.join();
  receive.join();
  return run;
}

class OverlappedTest : public DataSessionFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OverlappedTest, RandomExtentsReadBackEqual) {
  const uint32_t inFlight = GetParam();
  openWithJob(12);
  const Bytes object = seededBytes(kObjectSize, 12);
  seedObject(object);
  const auto credentials = callCredentials();
  uint32_t agreedBuffer = 0, agreedInFlight = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadOverlappedExtents(session_, &credentials, 0, 64u << 20, inFlight,
                                                              &agreedBuffer, &agreedInFlight));
  EXPECT_EQ(agreedInFlight, inFlight);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  const auto run = readOverlapped(session_, credentials, randomExtents(2000, inFlight), agreedInFlight, object);
  EXPECT_EQ(run.transmit, 0);
  EXPECT_EQ(run.receive, 0);
  EXPECT_EQ(run.received, 2000u);
  EXPECT_EQ(run.mismatches, 0u);
  EXPECT_TRUE(run.overlappedSeen);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  EXPECT_EQ(session_->AsyncRequestsInFlight, 0u);
  EXPECT_EQ(session_->OperationCallCounts[OSCLTTRN_DATA_OP_READ_OVERLAPPED_RESPONSE], 2000u);
  EXPECT_EQ(refusedFrames(), 0u);
  EXPECT_EQ(0, close());
}

INSTANTIATE_TEST_SUITE_P(InFlight, OverlappedTest, ::testing::Values(1u, 10u, 64u),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

// Every reply a millisecond late, compression on: requests keep flowing while
// replies lag.
TEST_F(DataSessionFixture, OverlappedReadsWithLatency) {
  // The server answers a run of reads only once it has them all, each a
  // millisecond late and compressed: under ThreadSanitizer on a busy machine
  // that outlasts the usual five seconds without a byte.
  options_.SocketPollTimeoutMilliseconds = 60000;
  openWithJob(12, [](ServerConfig& s) { s.CompressReplies = true; });
  const Bytes object = seededBytes(kObjectSize, 3);
  seedObject(object);
  server_->addFault({80, 0, FaultKind::Delay, 1});
  const auto credentials = callCredentials();
  uint32_t agreedBuffer = 0, agreedInFlight = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadOverlappedExtents(session_, &credentials, 0, 64u << 20, 64,
                                                              &agreedBuffer, &agreedInFlight));
  const auto run = readOverlapped(session_, credentials, randomExtents(300, 5), agreedInFlight, object);
  EXPECT_EQ(run.receive, 0);
  EXPECT_EQ(run.received, 300u);
  EXPECT_EQ(run.mismatches, 0u);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  EXPECT_EQ(0, close());
}

TEST_F(DataSessionFixture, OverlappedReadsNeedVersionTwelve) {
  openWithJob(11);
  const auto credentials = callCredentials();
  const size_t before = frames().size();
  uint32_t agreedBuffer = 0, agreedInFlight = 0;
  EXPECT_EQ(-1402, osCltTrnData_ObjectSeekToReadOverlappedExtents(session_, &credentials, 0, 1 << 20, 8,
                                                                 &agreedBuffer, &agreedInFlight));
  ObjectKeyExtent extent{};
  setString(extent.ObjectKey, "object");
  EXPECT_EQ(-1402, osCltTrnData_ObjectReadOverlappedExtentBytesRequest(session_, &credentials, &extent, 0));
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  EXPECT_EQ(session_->TxExchangeId, before);
  EXPECT_EQ(0, close());
}

}  // namespace
}  // namespace lodestar_data_test

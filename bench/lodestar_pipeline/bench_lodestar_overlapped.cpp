// Overlapped-read pipeline end to end: extents of 1 MiB and of 64 KiB read
// with 1, 10 and 64 requests in flight through the teaming layer's data
// session from the loopback test server, completions through callbacks,
// with frame checksums on (the session default) and off, next to raw
// loopback TCP moving the same number of bytes and MD5 on one thread (the
// client's check of every reply on its receive thread), measured in the
// same run.
//
//   bench_lodestar_overlapped [MiB per case] [rounds] [extent KiB] [in flight]
//
// An extent size and in-flight count run that one case alone (for profiling).
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "PipelineBench.h"
#include "TeamServerSession.h"
#include "mod_pipeline/PipelineOverlappedRead.h"

namespace {

using namespace pipeline_bench;

constexpr size_t kObject = 64u << 20;

// Request buffers handed out to submissions and given back by the callbacks.
class BufferPool {
 public:
  BufferPool(uint32_t count, uint32_t size) : buffers_(count, Bytes(size)) {
    for (uint32_t i = 0; i < count; ++i) free_.push_back(i);
    tags_.resize(count);
    for (uint32_t i = 0; i < count; ++i) tags_[i] = {this, i};
  }
  uint32_t take() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    const uint32_t i = free_.back();
    free_.pop_back();
    return i;
  }
  uint8_t* buffer(uint32_t i) { return buffers_[i].data(); }
  void* tag(uint32_t i) { return &tags_[i]; }
  bool failed() const { return failed_; }

  static int32_t completed(ReadOverlappedExtentCompletionEvent* event) {
    auto* tag = static_cast<Tag*>(event->Request.pUserContext);
    BufferPool* pool = tag->Pool;
    const bool whole =
        event->Status == 0 && event->Request.RequestedData.BufferSize == event->Request.ObjectKeyExtent.ObjectExtent.Size;
    {
      std::lock_guard lock(pool->m_);
      if (!whole) pool->failed_ = true;
      pool->free_.push_back(tag->Index);
    }
    pool->changed_.notify_one();
    return 0;
  }

 private:
  struct Tag {
    BufferPool* Pool;
    uint32_t Index;
  };
  std::vector<Bytes> buffers_;
  std::vector<Tag> tags_;
  std::vector<uint32_t> free_;
  std::mutex m_;
  std::condition_variable changed_;
  bool failed_ = false;
};

// Seconds to read total bytes as extents of extent bytes with inFlight in flight.
double readThroughPipeline(TeamServerSession& s, uint32_t extent, uint32_t inFlight, size_t total) {
  uint32_t agreedBuffer = 0, agreedInFlight = 0;
  if (osCltTeamData_ObjectSeekToReadOverlappedExtents(s.data(), s.credentials(), false, extent, inFlight,
                                                      &agreedBuffer, &agreedInFlight) != 0 ||
      agreedBuffer != extent || agreedInFlight != inFlight)
    fail("seek to read overlapped extents");
  // Room for every slot in use and as many again queued behind them.
  const uint32_t queued = std::max<uint32_t>(2 * inFlight, 4);
  BufferPool pool(queued, extent);
  pthread_mutex_t library = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&library);
  StorageModeType mode{};
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartHighBWReadOverlappedExtentPipeline(s.log(), s.credentials(), s.options(), s.data(), &mode,
                                                       agreedBuffer, queued, agreedInFlight, 1, &library,
                                                       &pipeline) != 0)
    fail("start");
  ReadOverlappedExtentRequest request{};
  std::memset(&request.ObjectKeyExtent.ObjectKey, 0, sizeof request.ObjectKeyExtent.ObjectKey);
  request.ObjectKeyExtent.ObjectKey.StringSize = 6;
  std::memcpy(request.ObjectKeyExtent.ObjectKey.String, "object", 6);
  request.fCompletionCallback = &BufferPool::completed;
  const double seconds = best(1, [&] {
    for (size_t done = 0; done < total; done += extent) {
      const uint32_t i = pool.take();
      request.pUserContext = pool.tag(i);
      request.ObjectKeyExtent.ObjectExtent = {done % kObject, extent};
      request.RequestedData = {extent, pool.buffer(i)};
      if (osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(pipeline, &request) != 0)
        fail("submit");
    }
    if (osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pipeline) != 0) fail("flush");
  });
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
  if (osCltPln_EndHighBWReadOverlappedExtentPipeline(&pipeline, &statistics, &metrics) != 0) fail("end");
  pthread_mutex_unlock(&library);
  pthread_mutex_destroy(&library);
  if (pool.failed()) fail("a read came back short or failed");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint32_t onlyExtent = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) << 10 : 0;
  const uint32_t onlyInFlight = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 0;
  if (mib == 0 || rounds <= 0 || (argc > 3 && (onlyExtent == 0 || onlyInFlight == 0 || onlyInFlight > 64)))
    fail("usage: [MiB per case] [rounds] [extent KiB] [in flight 1-64]");
  const size_t total = mib << 20;
  keepFreedMemory();
  const Bytes object = randomBytes(kObject, 11);
  const std::string loadBefore = loadAverage();
  const double mb = static_cast<double>(total) / 1e6;

  const Bytes stream = randomBytes(total, 3);
  const double tcp = best(rounds, [&] { loopbackTcp(stream); });
  const double md5 = best(rounds, [&] { md5Alone(stream); });

  struct Case {
    uint32_t Extent, InFlight;
    double Seconds[2];
  };
  std::vector<Case> cases;
  if (onlyExtent) {
    cases.push_back({onlyExtent, onlyInFlight, {1e30, 1e30}});
  } else {
    for (const uint32_t extent : {1u << 20, 64u << 10})
      for (const uint32_t inFlight : {1u, 10u, 64u}) cases.push_back({extent, inFlight, {1e30, 1e30}});
  }
  for (const bool checksums : {true, false}) {
    TeamServerSession s(1, {checksums, true}, object);
    for (Case& c : cases) {
      for (int r = 0; r < rounds; ++r)
        c.Seconds[checksums] = std::min(c.Seconds[checksums], readThroughPipeline(s, c.Extent, c.InFlight, total));
    }
  }

  std::printf("%zu MiB per case from a %zu MiB object, best of %d rounds, load average %s -> %s\n", mib,
              kObject >> 20, rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("%-36s %8.0f MB/s\n", "loopback TCP (1 MiB sends)", mb / tcp);
  std::printf("%-36s %8.0f MB/s\n", "MD5 (1 thread; the client's reply check)", mb / md5);
  std::printf("%-36s %22s %22s\n", "overlapped reads", "checksums on", "checksums off");
  for (const Case& c : cases) {
    char name[64];
    std::snprintf(name, sizeof name, "%4u KiB extents, %2u in flight", c.Extent >> 10, c.InFlight);
    std::printf("%-36s %8.0f MB/s %5.2f xTCP %8.0f MB/s %5.2f xTCP%s\n", name, mb / c.Seconds[1], tcp / c.Seconds[1],
                mb / c.Seconds[0], tcp / c.Seconds[0],
                c.Extent == (1u << 20) && c.InFlight == 64 ? "  (goal 0.80 xTCP)" : "");
  }
  return 0;
}

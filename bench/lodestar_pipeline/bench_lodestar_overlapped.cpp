// Overlapped-read pipeline end to end: extents of 1 MiB and of 64 KiB read
// with 1, 10 and 64 requests in flight through the teaming layer's data
// session from the loopback test server program, completions through
// callbacks, with frame checksums on (the session default) and off, next to
// raw loopback TCP moving the same number of bytes and MD5 on one thread (the
// client's check of every reply on its receive thread), measured in the
// same run: TCP right before each round, each round's ratio its own, the
// medians reported.
//
//   bench_lodestar_overlapped [MiB per case] [rounds] [extent KiB] [in flight]
//       [--server-cores LIST] [--client-cores LIST] [--checksums on|off]
//
// An extent size and in-flight count run that one case alone (for profiling).
// The server is a process of its own; with --server-cores it runs on those
// cores, and the TCP writer with it; with --client-cores the client and the
// TCP reader run on those (e.g. --server-cores 4,5 --client-cores 6,7 on a
// shared machine).
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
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

struct Options {
  size_t Mib = 256;
  int Rounds = 3;
  uint32_t OnlyExtent = 0, OnlyInFlight = 0;
  Cores ServerCores, ClientCores;
  std::vector<bool> Checksums{true, false};
};

Options parse(int argc, char** argv) {
  Options o;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cores" || arg == "--client-cores") {
      if (i + 1 >= argc || !parseCores(argv[++i], arg == "--server-cores" ? o.ServerCores : o.ClientCores))
        fail("cores: a list such as 4,5 or 4-5");
    } else if (arg == "--checksums") {
      const std::string which = i + 1 < argc ? argv[++i] : "";
      if (which != "on" && which != "off") fail("--checksums on or off");
      o.Checksums = {which == "on"};
    } else {
      positional.push_back(argv[i]);
    }
  }
  const size_t n = positional.size();
  if (n > 0) o.Mib = std::strtoul(positional[0], nullptr, 10);
  if (n > 1) o.Rounds = std::atoi(positional[1]);
  if (n > 2) o.OnlyExtent = static_cast<uint32_t>(std::strtoul(positional[2], nullptr, 10)) << 10;
  if (n > 3) o.OnlyInFlight = static_cast<uint32_t>(std::strtoul(positional[3], nullptr, 10));
  if (o.Mib == 0 || o.Rounds <= 0 || n > 4 || n == 3 ||
      (n == 4 && (o.OnlyExtent == 0 || o.OnlyExtent > (64u << 20) || o.OnlyInFlight == 0 || o.OnlyInFlight > 64)))
    fail("usage: [MiB per case] [rounds] [extent KiB] [in flight 1-64] [--server-cores LIST] [--client-cores LIST]"
         " [--checksums on|off]");
  return o;
}


}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const size_t total = o.Mib << 20;
  // Every thread of the client (the pipeline's, the TCP reader) starts from here.
  pinThread(o.ClientCores);
  keepFreedMemory();
  const std::string loadBefore = loadAverage();
  const double mb = static_cast<double>(total) / 1e6;

  // The TCP writer sends these over and over; MD5 hashes them as many times.
  const Bytes stream = randomBytes(std::min<size_t>(total, kObject), 3);
  std::vector<double> tcpRounds, md5Rounds;
  for (int r = 0; r < o.Rounds; ++r) {
    tcpRounds.push_back(best(1, [&] { loopbackTcp(stream, o.ServerCores, o.ClientCores, total); }));
    md5Rounds.push_back(best(1, [&] {
      for (size_t done = 0; done < total; done += stream.size()) md5Alone(stream);
    }));
  }

  struct Case {
    uint32_t Extent, InFlight;
    // Per setting (checksums off, on): seconds and the ratio to loopback TCP
    // measured right before, per round.
    std::vector<double> Seconds[2], Ratio[2];
  };
  std::vector<Case> cases;
  if (o.OnlyExtent) {
    cases.push_back({o.OnlyExtent, o.OnlyInFlight, {}, {}});
  } else {
    for (const uint32_t extent : {1u << 20, 64u << 10})
      for (const uint32_t inFlight : {1u, 10u, 64u}) cases.push_back({extent, inFlight, {}, {}});
  }
  for (const bool checksums : o.Checksums) {
    std::vector<std::string> args{"--versions", "12-12", "--store", "store",
                                  "--object", "store/object:" + std::to_string(kObject)};
    if (!checksums) args.push_back("--checksums-off");
    ServerProgram server(args, o.ServerCores);
    TeamServerSession s(1, {checksums, true}, server.port());
    for (Case& c : cases) {
      for (int r = 0; r < o.Rounds; ++r) {
        // Loopback TCP right before each round, so that both meet the same load.
        const double tcp = best(1, [&] { loopbackTcp(stream, o.ServerCores, o.ClientCores, total); });
        tcpRounds.push_back(tcp);
        const double seconds = readThroughPipeline(s, c.Extent, c.InFlight, total);
        c.Seconds[checksums].push_back(seconds);
        c.Ratio[checksums].push_back(tcp / seconds);
      }
    }
  }

  std::printf("%zu MiB per case from a %zu MiB object, medians of %d rounds, load average %s -> %s\n", o.Mib,
              kObject >> 20, o.Rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client on cores %s\n", coresText(o.ServerCores).c_str(),
              coresText(o.ClientCores).c_str());
  std::printf("%-36s %8.0f MB/s  (writer on the server's cores, reader on the client's)\n",
              "loopback TCP (1 MiB sends)", mb / median(tcpRounds));
  std::printf("%-36s %8.0f MB/s\n", "MD5 (1 thread; the client's reply check)", mb / median(md5Rounds));
  std::printf("%-36s %22s %22s\n", "overlapped reads", "checksums on", "checksums off");
  for (const Case& c : cases) {
    char name[64];
    std::snprintf(name, sizeof name, "%4u KiB extents, %2u in flight", c.Extent >> 10, c.InFlight);
    std::string columns;
    for (const int on : {1, 0}) {
      char column[64] = "";
      if (!c.Seconds[on].empty())
        std::snprintf(column, sizeof column, " %8.0f MB/s %5.2f xTCP", mb / median(c.Seconds[on]), median(c.Ratio[on]));
      else
        std::snprintf(column, sizeof column, " %22s", "-");
      columns += column;
    }
    std::printf("%-36s%s%s\n", name, columns.c_str(),
                c.Extent == (1u << 20) && c.InFlight != 1 ? "  (goal 0.80 xTCP)" : "");
  }
  return 0;
}

// Frame build and parse throughput for 1 MiB payloads at 1, 4 and 8 threads,
// next to the raw cost of copying, hashing and compressing the same bytes on
// one thread: each frame case prints its rate as a multiple of single-thread
// LZO1X-1 (xLZO1) and MD5 (xMD5) measured in the same run.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mod_lib/BufferCompress.h"
#include "mod_lib/SessionLog.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"

namespace {

constexpr uint32_t kPayload = 1 << 20;
constexpr uint32_t kBody = 200;
constexpr uint32_t kBufferLimit = 500000;

// Backup-like data: 4 KiB blocks, half of them text-like, half random.
const std::vector<uint8_t>& payloadData() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kPayload);
    std::mt19937 random(42);
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = (i / 4096) % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>("backup data block "[i % 18]);
    return d;
  }();
  return data;
}

// A session log that takes errors only (a null context would go to syslog).
LogContextType* benchLog() {
  static LogContextType context = [] {
    LogContextType c{};
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    char path[] = "/tmp/bench-lodestar-link-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_TXD, "B", 0, "bench", path, &levels, 1 << 20, 0);
    unlink(path);
    return c;
  }();
  return &context;
}

struct FrameBuffers {
  std::vector<uint8_t> message = std::vector<uint8_t>(kBufferLimit + OSCLT_FRAME_BUFFER_SLACK);
  std::vector<uint8_t> payload = std::vector<uint8_t>(osCltBufferCompress_Bound(kPayload));
  uint32_t messageSize = 32 + kBody;
  uint32_t payloadSize = kPayload;

  void reset() {
    std::memset(message.data(), 0, 32 + kBody);
    message[32] = 50;
    messageSize = 32 + kBody;
    payloadSize = kPayload;
    std::memcpy(payload.data(), payloadData().data(), kPayload);
  }
  bool build(bool compress, bool checksums, uint32_t threads) {
    TransportStatisticsType statistics{};
    return osCltTrnPrv_FrameHeader(benchLog(), 8, threads, kBufferLimit, message.data(), &messageSize, payload.data(),
                                   &payloadSize, static_cast<uint32_t>(payload.size()), 1, 0, 5, checksums ? 0 : 1,
                                   compress ? 1 : 0, &statistics) == 0;
  }
};

// Raw single-thread rates of this run (bytes per second), set by the raw
// cases, which run first; the frame cases report their rate as a multiple.
double g_md5_rate = 0, g_lzo_rate = 0;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Sets the iteration time and the frame case's ratios to the raw costs.
struct RateMeter {
  double total = 0;
  int64_t frames = 0;
  void add(benchmark::State& state, double secs) {
    state.SetIterationTime(secs);
    total += secs;
    ++frames;
  }
  void report(benchmark::State& state) const {
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
    if (total <= 0) return;
    const double rate = double(frames) * kPayload / total;
    if (g_lzo_rate > 0) state.counters["xLZO1"] = rate / g_lzo_rate;
    if (g_md5_rate > 0) state.counters["xMD5"] = rate / g_md5_rate;
  }
};

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> out(kPayload);
  for (auto _ : state) {
    std::memcpy(out.data(), payloadData().data(), kPayload);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void BM_Md5(benchmark::State& state) {
  uint8_t digest[16];
  const auto start = Clock::now();
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(payloadData().data(), kPayload, digest, &length, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  g_md5_rate = double(state.iterations()) * kPayload / seconds(start);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void BM_Lzo1x1(benchmark::State& state) {
  lzo_init();
  std::vector<uint8_t> out(kPayload + kPayload / 16 + 67);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint length = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    length = out.size();
    lzo1x_1_compress(payloadData().data(), kPayload, out.data(), &length, work.data());
    benchmark::DoNotOptimize(out.data());
  }
  g_lzo_rate = double(state.iterations()) * kPayload / seconds(start);
  state.counters["ratio"] = double(length) / kPayload;
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

// Arguments: compression on/off, checksums on/off, threads.
void BM_FrameBuild(benchmark::State& state) {
  FrameBuffers frame;
  const bool compress = state.range(0), checksums = state.range(1);
  const auto threads = static_cast<uint32_t>(state.range(2));
  RateMeter meter;
  for (auto _ : state) {
    frame.reset();
    const auto start = Clock::now();
    if (!frame.build(compress, checksums, threads)) state.SkipWithError("frame build failed");
    meter.add(state, seconds(start));
  }
  state.counters["sent"] = double(frame.messageSize + frame.payloadSize) / (32 + kBody + kPayload);
  meter.report(state);
}

// What a receiver does: read the header, restore the body, check the
// checksum, restore the payload.
void BM_FrameParse(benchmark::State& state) {
  FrameBuffers built;
  const bool compress = state.range(0), checksums = state.range(1);
  const auto threads = static_cast<uint32_t>(state.range(2));
  built.reset();
  if (!built.build(compress, checksums, threads)) {
    state.SkipWithError("frame build failed");
    return;
  }
  FrameBuffers frame;
  RateMeter meter;
  for (auto _ : state) {
    std::memcpy(frame.message.data(), built.message.data(), built.messageSize);
    std::memcpy(frame.payload.data(), built.payload.data(), built.payloadSize);
    const auto start = Clock::now();
    FrameHeader header{};
    bool ok = osCltTrnPrv_ReadFrameHeader(benchLog(), frame.message.data(), &header) == 0;
    uint32_t body = header.FrameSize - header.PayloadSize - 32;
    uint32_t payload = header.PayloadSize;
    if (ok && compress)
      ok = osCltBufferCompress_Decompress(benchLog(), frame.message.data() + 32, kBufferLimit + 10208, body, &body) == 0;
    if (ok && checksums)
      ok = osCltTrnPrv_ValidateChecksumMT(benchLog(), threads, frame.message.data(), 32 + body + payload,
                                          frame.payload.data(), payload) == 0;
    if (ok && compress)
      ok = osCltBufferCompress_Decompress(benchLog(), frame.payload.data(), static_cast<uint32_t>(frame.payload.size()),
                                          payload, &payload) == 0;
    meter.add(state, seconds(start));
    if (!ok || payload != kPayload) state.SkipWithError("frame parse failed");
  }
  meter.report(state);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Md5);
BENCHMARK(BM_Lzo1x1);
// Without compression and checksums a frame is a header written or read: too
// short to time against the 1 MiB copy that sets up each iteration (the run
// would take minutes of set-up for nanoseconds measured), so it is left out.
void FrameCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"compress", "checksums", "threads"});
  for (int compress : {0, 1})
    for (int checksums : {0, 1})
      for (int threads : {1, 4, 8})
        if (compress || checksums) b->Args({compress, checksums, threads});
  b->UseManualTime();
}
BENCHMARK(BM_FrameBuild)->Apply(FrameCases);
BENCHMARK(BM_FrameParse)->Apply(FrameCases);
BENCHMARK_MAIN();

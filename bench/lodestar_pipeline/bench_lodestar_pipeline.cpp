// Low-bandwidth write pipeline throughput: unique and fully duplicate data
// written in 1 MiB calls through 4 MiB buffers into the in-memory chunk store
// (which checks every chunk's SHA-1 and keeps only its name),
// next to the TTTD breaker alone on one thread (the ceiling: chunking is one
// thread by design), SHA-1 on one thread and raw loopback TCP, all measured
// in the same run.
//
//   bench_lodestar_pipeline [MiB] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "FakeTeamData.h"
#include "mod_chunker/Tttd.h"
#include "mod_pipeline/ClientPipeline.h"

namespace {

constexpr uint32_t kDataBuffer = 4u << 20;
constexpr uint32_t kCall = 1u << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench failed: %s\n", what);
  std::exit(1);
}

double best(int rounds, const std::function<void()>& body) {
  double fastest = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return fastest;
}

LogContextType makeLog() {
  LogContextType c{};
  SessionLogLevelType levels{};
  for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
  char path[] = "/tmp/bench-lodestar-pipeline-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_DATA, "B", 0, "bench", path, &levels, 1 << 20, 0);
  unlink(path);
  return c;
}

void breakerAlone(const std::vector<uint8_t>& data) {
  tttd_state* state = tttd_init();
  uint64_t at = 0;
  while (at < data.size()) {
    const uint64_t cut = tttd_get_break(state, data.data() + at, data.size() - at);
    at += cut ? cut : data.size() - at;
  }
  tttd_free(state);
}

void sha1Alone(const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1) fail("sha1");
}

// The bytes through a loopback TCP connection, 1 MiB per send.
void loopbackTcp(const std::vector<uint8_t>& data) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("listen");
  std::thread reader([&] {
    const int peer = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> in(kCall);
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = read(peer, in.data(), in.size());
      if (n <= 0) fail("read");
      got += static_cast<size_t>(n);
    }
    close(peer);
  });
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = write(writer, data.data() + sent, std::min<size_t>(kCall, data.size() - sent));
    if (n <= 0) fail("write");
    sent += static_cast<size_t>(n);
  }
  close(writer);
  reader.join();
  close(listener);
}

struct Session {
  LogContextType* log;
  fake::TeamData* team;
  CredentialsType credentials{};
  SessionOptionsType options{};
  LowBWWriteBufferSet buffers{};
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
};

// One pipeline writing all of data from offset.
void writeThroughPipeline(Session& s, const std::vector<uint8_t>& data, uint64_t offset) {
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  ChunkingDimensions dimensions{};
  if (osCltChk_CalculateDimensioningForStorageMode(s.log, kDataBuffer, &mode, &dimensions) != 0) fail("dimensions");
  ExternalChunkerType external{};
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartLowBWWritePipeline(s.log, &s.credentials, &s.options, s.team->context(), &mode, kDataBuffer,
                                       dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize,
                                       dimensions.MaximumChunks, offset, s.options.ThreadCount, &external, 0,
                                       &s.buffers, &pipeline) != 0)
    fail("start");
  for (size_t done = 0; done < data.size(); done += kCall) {
    const BufferType call{static_cast<uint32_t>(std::min<size_t>(kCall, data.size() - done)),
                          const_cast<uint8_t*>(data.data() + done)};
    if (osCltPln_WriteToLowBWWritePipeline(pipeline, &call) != 0) fail("write");
  }
  uint64_t end = 0;
  if (osCltPln_EndLowBWWritePipeline(&pipeline, &end, &s.statistics, &s.metrics) != 0 || end != offset + data.size())
    fail("end");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<uint8_t> data(mib << 20);
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t value = random();
    std::memcpy(data.data() + i, &value, 8);
  }
  const double mb = static_cast<double>(data.size()) / 1e6;

  const double breaker = best(rounds, [&] { breakerAlone(data); });
  const double sha1 = best(rounds, [&] { sha1Alone(data); });
  const double tcp = best(rounds, [&] { loopbackTcp(data); });

  LogContextType log = makeLog();
  Session s;
  s.log = &log;
  s.options.ThreadCount = 8;
  double unique = 1e30, duplicate = 1e30;
  for (int r = 0; r < rounds; ++r) {
    fake::TeamData team(&log);
    team.store().KeepData = false;  // the server's disk is not what is measured
    s.team = &team;
    // A fresh store: every chunk is new.
    unique = std::min(unique, best(1, [&] { writeThroughPipeline(s, data, 0); }));
    // The same bytes again: only hashes are matched, nothing is stored.
    const uint64_t stored = team.store().counters().ChunksStored;
    duplicate = std::min(duplicate, best(1, [&] { writeThroughPipeline(s, data, data.size()); }));
    if (team.store().counters().ChunksStored != stored) fail("duplicate data stored chunks");
  }
  osCltPln_FreeLowBWWriteBufferSet(&s.buffers);
  osCltTbl_CleanTubeLogContext(&log);

  std::printf("%zu MiB of random bytes, %u MiB buffers, %u KiB calls, 8 hash threads, best of %d rounds\n", mib,
              kDataBuffer >> 20, kCall >> 10, rounds);
  std::printf("%-40s %8.0f MB/s\n", "TTTD breaker alone (1 thread)", mb / breaker);
  std::printf("%-40s %8.0f MB/s\n", "SHA-1 (EVP, 1 thread)", mb / sha1);
  std::printf("%-40s %8.0f MB/s\n", "loopback TCP (1 MiB sends)", mb / tcp);
  std::printf("%-40s %8.0f MB/s  %.2f x breaker  %.2f x TCP\n", "pipeline, unique data (in-memory store)", mb / unique,
              breaker / unique, tcp / unique);
  std::printf("%-40s %8.0f MB/s  %.2f x breaker  %.2f x TCP\n", "pipeline, duplicate data (in-memory store)",
              mb / duplicate, breaker / duplicate, tcp / duplicate);
  return 0;
}

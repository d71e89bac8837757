// Low-bandwidth write pipeline throughput: unique and fully duplicate data
// written in 1 MiB calls through 4 MiB buffers into the in-memory chunk store
// (which checks every chunk's SHA-1 and keeps only its name),
// next to the TTTD breaker alone on one thread (the ceiling: chunking is one
// thread by design), SHA-1 on one thread and raw loopback TCP, all measured
// in the same run.
//
//   bench_lodestar_pipeline [MiB] [rounds]
#include <cstdio>
#include <cstdlib>

#include "FakeTeamData.h"
#include "PipelineBench.h"
#include "mod_pipeline/ClientPipeline.h"

namespace {

using namespace pipeline_bench;

constexpr uint32_t kDataBuffer = 4u << 20;
constexpr uint32_t kCall = 1u << 20;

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
void writeThroughPipeline(Session& s, const Bytes& data, uint64_t offset) {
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
  writeInCalls(pipeline, data, kCall);
  uint64_t end = 0;
  if (osCltPln_EndLowBWWritePipeline(&pipeline, &end, &s.statistics, &s.metrics) != 0 || end != offset + data.size())
    fail("end");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) fail("usage: [MiB] [rounds]");
  keepFreedMemory();
  const Bytes data = randomBytes(mib << 20, 7);
  const std::string loadBefore = loadAverage();
  const double mb = static_cast<double>(data.size()) / 1e6;

  const double breaker = best(rounds, [&] { breakerAlone(data); });
  const double sha1 = best(rounds, [&] { sha1Alone(data); });
  const double tcp = best(rounds, [&] { loopbackTcp(data); });

  LogContextType log = makeLog(OSCLT_LOG_MODULE_DATA, "bench");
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

  std::printf("%zu MiB of random bytes, %u MiB buffers, %u KiB calls, 8 hash threads, best of %d rounds, "
              "load average %s -> %s\n",
              mib, kDataBuffer >> 20, kCall >> 10, rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("%-40s %8.0f MB/s\n", "TTTD breaker alone (1 thread)", mb / breaker);
  std::printf("%-40s %8.0f MB/s\n", "SHA-1 (EVP, 1 thread)", mb / sha1);
  std::printf("%-40s %8.0f MB/s\n", "loopback TCP (1 MiB sends)", mb / tcp);
  std::printf("%-40s %8.0f MB/s  %.2f x breaker  %.2f x TCP\n", "pipeline, unique data (in-memory store)", mb / unique,
              breaker / unique, tcp / unique);
  std::printf("%-40s %8.0f MB/s  %.2f x breaker  %.2f x TCP\n", "pipeline, duplicate data (in-memory store)",
              mb / duplicate, breaker / duplicate, tcp / duplicate);
  return 0;
}

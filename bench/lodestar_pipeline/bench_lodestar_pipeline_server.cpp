// Low-bandwidth write pipeline end to end: unique and fully duplicate data
// written in 1 MiB calls through 4 MiB sections and the teaming layer's data
// session to the loopback test server program (which hashes every stored
// chunk and keeps it), a process of its own as a real appliance works on its
// own hardware, next to the TTTD breaker alone on one thread on the client's
// cores (the ceiling: chunking is one thread by design), SHA-1 and MD5 on one
// thread and raw loopback TCP, all measured in the same run. The unique write goes to a
// fresh store; the duplicate one writes the same bytes again behind it, so
// only hashes cross the wire. Both run with the session's default wire
// (frame checksums, compressed frames) and with both off. The client's MD5
// of every frame's pieces, hashed side by side, is shown next to plain MD5.
//
//   bench_lodestar_pipeline_server [MiB] [rounds] [hash threads] [section MiB]
//       [--server-cores LIST] [--client-cores LIST]
//
// With --server-cores the program runs on those cores (and the TCP reader with
// it), with --client-cores the client (and the TCP writer) on those.
//
// Sections of 4 MiB stay below the hashing threshold: each is hashed once it
// is cut whole, on the writer's path. The storage backend's 20 MiB sections
// hash while they are cut, but fill and drain the pipeline in fewer, longer
// steps.
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TeamServerSession.h"
#include "mod_chunker/ClientChunker.h"
#include "mod_pipeline/ClientPipeline.h"

namespace {

using namespace pipeline_bench;

uint32_t sectionSize = 4u << 20;
constexpr uint32_t kCall = 1u << 20;

// The new chunk bytes the server counted for the session's job so far.
uint64_t newChunkBytes = 0;

// CPU time of the client (this process) and of the server program since the
// last lap: on a loaded machine the wall times wait for cores, these do not.
struct CpuTime {
  double Client = 0, Server = 0;
  const ServerProgram* Program = nullptr;

  CpuTime() = default;
  explicit CpuTime(const ServerProgram& program)
      : Client(processCpuSeconds()), Server(program.cpuSeconds()), Program(&program) {}
  CpuTime lap() {
    CpuTime now(*Program);
    CpuTime spent;
    spent.Client = now.Client - Client;
    spent.Server = now.Server - Server;
    *this = now;
    return spent;
  }
};

// Where a write's time went, in milliseconds (threads overlap, so the parts
// add up to more than the whole).
void printBreakdown(const char* what, const ClientPipelineStatisticsType& t, const CpuTime& cpu) {
  std::printf("    %s: in pipeline %.0f, chunking %.0f, hashing %.0f, match %.0f, compress %.0f, store %.0f, "
              "match+store thread %.0f ms; CPU client %.0f, server %.0f ms\n",
              what, t.TotalTimeInLowBWWritePipeline / 1e3, t.TotalChunkingTime / 1e3, t.TotalHashingTime / 1e3,
              t.TotalMatchSectionManifestTime / 1e3, t.TotalChunkCompressionTime / 1e3, t.TotalStoreSectionTime / 1e3,
              t.TotalMatchStoreThreadTime / 1e3, cpu.Client * 1e3, cpu.Server * 1e3);
}

// One pipeline writing all of data at offset, then the flush.
void writeThroughPipeline(TeamServerSession& s, LowBWWriteBufferSet& buffers, const Bytes& data, uint64_t offset,
                          ClientPipelineStatisticsType& statistics) {
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  ChunkingDimensions wanted{};
  if (osCltChk_CalculateDimensioningForStorageMode(s.log(), sectionSize, &mode, &wanted) != 0) fail("dimensions");
  uint32_t section = 0, manifest = 0, chunkData = 0;
  uint16_t overlapping = 0;
  if (osCltTeamData_ObjectSeekToWriteSections(s.data(), s.credentials(), offset, false, false, sectionSize,
                                              wanted.ManifestBufferSize, wanted.ChunkDataBufferSize, 1, &section,
                                              &manifest, &chunkData, &overlapping) != 0)
    fail("seek to write sections");
  if (section != sectionSize || manifest != wanted.ManifestBufferSize || chunkData != wanted.ChunkDataBufferSize)
    fail("the server agreed other sizes");
  ExternalChunkerType external{};
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartLowBWWritePipeline(s.log(), s.credentials(), s.options(), s.data(), &mode, section, manifest,
                                       chunkData, wanted.MaximumChunks, offset, s.options()->ThreadCount, &external, 0,
                                       &buffers, &pipeline) != 0)
    fail("start");
  writeInCalls(pipeline, data, kCall);
  uint64_t end = 0;
  statistics = {};
  PipelineAPICallMetrics metrics{};
  if (osCltPln_EndLowBWWritePipeline(&pipeline, &end, &statistics, &metrics) != 0 || end != offset + data.size())
    fail("end");
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  if (osCltTeamData_ObjectFlush(s.data(), s.credentials(), end, &statistics, false, false, &size, &stored, &job) != 0 ||
      size != end)
    fail("flush");
  newChunkBytes = job.DedupedBytesWritten;
}

}  // namespace

int main(int argc, char** argv) {
  Cores serverCores, clientCores;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cores" || arg == "--client-cores") {
      if (i + 1 >= argc || !parseCores(argv[++i], arg == "--server-cores" ? serverCores : clientCores))
        fail("cores: a list such as 4,5 or 4-5");
    } else {
      positional.push_back(argv[i]);
    }
  }
  const size_t n = positional.size();
  const size_t mib = n > 0 ? std::strtoul(positional[0], nullptr, 10) : 128;
  const int rounds = n > 1 ? std::atoi(positional[1]) : 3;
  const uint32_t threads = n > 2 ? static_cast<uint32_t>(std::strtoul(positional[2], nullptr, 10)) : 8;
  const size_t sectionMiB = n > 3 ? std::strtoul(positional[3], nullptr, 10) : 4;
  if (mib == 0 || rounds <= 0 || threads == 0 || threads > 16 || sectionMiB == 0 || sectionMiB > 24 || n > 4)
    fail("usage: [MiB] [rounds] [hash threads 1-16] [section MiB 1-24] [--server-cores LIST] [--client-cores LIST]");
  sectionSize = static_cast<uint32_t>(sectionMiB << 20);
  // The breaker and every thread of the client run on the client's cores.
  pinThread(clientCores);
  keepFreedMemory();
  const Bytes data = randomBytes(mib << 20, 7);
  const double mb = static_cast<double>(data.size()) / 1e6;
  const std::string loadBefore = loadAverage();

  const double breaker = best(rounds, [&] { breakerAlone(data); });
  const double sha1 = best(rounds, [&] { sha1Alone(data); });
  const double md5 = best(rounds, [&] { md5Alone(data); });
  const double md5Pieces = best(rounds, [&] { md5PiecesAlone(data); });
  const double tcp = best(rounds, [&] { loopbackTcp(data, clientCores, serverCores); });

  struct Wire {
    const char* Name;
    WireOptions Options;
    double Unique = 1e30, Duplicate = 1e30;
    ClientPipelineStatisticsType UniqueStatistics{}, DuplicateStatistics{};
    CpuTime UniqueCpu, DuplicateCpu;
  };
  Wire wires[] = {{"session defaults", {true, true}}, {"checksums and compression off", {false, false}}};
  for (int r = 0; r < rounds; ++r) {
    for (Wire& w : wires) {
      // A fresh server each round: every chunk of the first write is new.
      // Room for the unique write's chunks, faulted in before the run as an
      // appliance's store is ready before a write (a slab's tail may stay unused).
      std::vector<std::string> args{"--versions", "12-12",          "--store",       "store",
                                    "--object",   "store/object:0", "--chunk-memory", std::to_string(mib + mib / 4 + 64)};
      if (!w.Options.Checksums) args.push_back("--checksums-off");
      ServerProgram server(args, serverCores);
      TeamServerSession s(threads, w.Options, server.port());
      LowBWWriteBufferSet buffers{};
      CpuTime cpu(server);
      w.Unique = std::min(w.Unique, best(1, [&] { writeThroughPipeline(s, buffers, data, 0, w.UniqueStatistics); }));
      w.UniqueCpu = cpu.lap();
      const uint64_t chunks = newChunkBytes;
      w.Duplicate = std::min(
          w.Duplicate, best(1, [&] { writeThroughPipeline(s, buffers, data, data.size(), w.DuplicateStatistics); }));
      w.DuplicateCpu = cpu.lap();
      if (newChunkBytes != chunks) fail("duplicate data stored chunks");
      osCltPln_FreeLowBWWriteBufferSet(&buffers);
    }
  }

  std::printf("%zu MiB of random bytes, %u MiB sections, %u KiB calls, %u hash threads, best of %d rounds, "
              "load average %s -> %s\n",
              mib, sectionSize >> 20, kCall >> 10, threads, rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client (and the breaker) on cores %s\n",
              coresText(serverCores).c_str(), coresText(clientCores).c_str());
  std::printf("%-52s %8.0f MB/s\n", "TTTD breaker alone (1 thread)", mb / breaker);
  std::printf("%-52s %8.0f MB/s\n", "SHA-1 (EVP, 1 thread)", mb / sha1);
  std::printf("%-52s %8.0f MB/s\n", "MD5 (EVP, 1 thread)", mb / md5);
  std::printf("%-52s %8.0f MB/s\n", "MD5 of 64 KiB pieces side by side (frame checksum)", mb / md5Pieces);
  std::printf("%-52s %8.0f MB/s\n", "loopback TCP (1 MiB sends)", mb / tcp);
  for (const Wire& w : wires) {
    std::printf("pipeline to server, %s:\n", w.Name);
    std::printf("  %-50s %8.0f MB/s  %.2f x breaker (goal 0.6)  %.2f x TCP\n", "unique data", mb / w.Unique,
                breaker / w.Unique, tcp / w.Unique);
    std::printf("  %-50s %8.0f MB/s  %.2f x breaker (goal 0.8)  %.2f x TCP\n", "duplicate data", mb / w.Duplicate,
                breaker / w.Duplicate, tcp / w.Duplicate);
    printBreakdown("last unique write", w.UniqueStatistics, w.UniqueCpu);
    printBreakdown("last duplicate write", w.DuplicateStatistics, w.DuplicateCpu);
  }
  return 0;
}

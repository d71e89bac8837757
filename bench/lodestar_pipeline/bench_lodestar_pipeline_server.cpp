// Low-bandwidth write pipeline end to end: unique and fully duplicate data
// written in 1 MiB calls through 4 MiB sections and the teaming layer's data
// session to the loopback test server program (which hashes every stored
// chunk and keeps it), a process of its own as a real appliance works on its
// own hardware, next to the TTTD breaker alone on one thread on the client's
// cores (the ceiling: chunking is one thread by design), SHA-1 and MD5 on one
// thread and raw loopback TCP, all measured in the same run, and the floors
// under the unique write: what one section's store frame costs on one core
// (checksum and compression attempt, in series while one section is on the
// wire) and each side's CPU per MiB against its cores. The unique write goes to a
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

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TeamServerSession.h"
#include "mod_chunker/ClientChunker.h"
#include "mod_lib/BufferCompress.h"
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

// The client's frame work of a write: checksums, compression attempts and sends.
void printFrames(const TransportStatisticsType& before, const TransportStatisticsType& after) {
  std::printf("    its frames on the client: checksums %.0f, compression %.0f, sends %.0f ms\n",
              (after.TotalFrameChecksumGenerationTime - before.TotalFrameChecksumGenerationTime) / 1e3,
              (after.TotalBodyPayloadCompressionTime - before.TotalBodyPayloadCompressionTime) / 1e3,
              (after.TotalFrameSendTime - before.TotalFrameSendTime) / 1e3);
}

// Where a write's time went, in milliseconds (threads overlap, so the parts
// add up to more than the whole).
void printBreakdown(const char* what, const ClientPipelineStatisticsType& t, const CpuTime& cpu) {
  std::printf("    %s: in pipeline %.0f, chunking %.0f, hashing %.0f, match %.0f, compress %.0f, store %.0f, "
              "match+store thread %.0f ms; CPU (least of the rounds) client %.0f, server %.0f ms\n",
              what, t.TotalTimeInLowBWWritePipeline / 1e3, t.TotalChunkingTime / 1e3, t.TotalHashingTime / 1e3,
              t.TotalMatchSectionManifestTime / 1e3, t.TotalChunkCompressionTime / 1e3, t.TotalStoreSectionTime / 1e3,
              t.TotalMatchStoreThreadTime / 1e3, cpu.Client * 1e3, cpu.Server * 1e3);
}

// What one section's store frame costs on one core whatever else runs: the
// frame checksum (MD5 of the body, here the section's bytes, as one stream;
// and MD5 of its 64 KiB pieces side by side, which is how the payload is
// checksummed on each side), and the attempt to compress it region by region
// when it does not shrink (the unique data is random), layout included.
struct SectionFrameCosts {
  double Md5Serial = 0, Md5Pieces = 0, LzoAttempt = 0;  // seconds per section
};

SectionFrameCosts sectionFrameCosts(const Bytes& data, int rounds) {
  const size_t size = std::min<size_t>(sectionSize, data.size());
  const Bytes section(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
  SectionFrameCosts costs;
  costs.Md5Serial = best(rounds, [&] { md5Alone(section); });
  costs.Md5Pieces = best(rounds, [&] { md5PiecesAlone(section); });
  LogContextType log = makeLog(1, "frame costs");
  uint32_t bound = 0;
  if (osCltBufferCompress_CalculateDimensioning(&log, static_cast<uint32_t>(size), &bound) != 0)
    fail("compression bound");
  Bytes room(bound);
  costs.LzoAttempt = 1e30;
  for (int r = 0; r < rounds; ++r) {
    std::copy(section.begin(), section.end(), room.begin());
    uint32_t compressed = 0;
    costs.LzoAttempt = std::min(costs.LzoAttempt, best(1, [&] {
      if (osCltBufferCompress_Compress(&log, room.data(), bound, static_cast<uint32_t>(size),
                                       OSCLT_BUFFER_COMPRESS_FRAME_REGION_SIZE, 1, &compressed) != 0)
        fail("compress");
    }));
    if (compressed <= size) fail("random bytes compressed");
  }
  return costs;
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
  const SectionFrameCosts frame = sectionFrameCosts(data, rounds);

  struct Wire {
    const char* Name;
    WireOptions Options;
    double Unique = 1e30, Duplicate = 1e30;
    ClientPipelineStatisticsType UniqueStatistics{}, DuplicateStatistics{};
    CpuTime UniqueCpu, DuplicateCpu;
    TransportStatisticsType UniqueFramesBefore{}, UniqueFramesAfter{};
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
      w.UniqueFramesBefore = s.transportStatistics();
      w.Unique = std::min(w.Unique, best(1, [&] { writeThroughPipeline(s, buffers, data, 0, w.UniqueStatistics); }));
      w.UniqueFramesAfter = s.transportStatistics();
      const CpuTime uniqueCpu = cpu.lap();
      // The least CPU any round took: what the work costs when nothing else slows it.
      if (r == 0 || uniqueCpu.Client < w.UniqueCpu.Client) w.UniqueCpu.Client = uniqueCpu.Client;
      if (r == 0 || uniqueCpu.Server < w.UniqueCpu.Server) w.UniqueCpu.Server = uniqueCpu.Server;
      const uint64_t chunks = newChunkBytes;
      w.Duplicate = std::min(
          w.Duplicate, best(1, [&] { writeThroughPipeline(s, buffers, data, data.size(), w.DuplicateStatistics); }));
      const CpuTime duplicateCpu = cpu.lap();
      if (r == 0 || duplicateCpu.Client < w.DuplicateCpu.Client) w.DuplicateCpu.Client = duplicateCpu.Client;
      if (r == 0 || duplicateCpu.Server < w.DuplicateCpu.Server) w.DuplicateCpu.Server = duplicateCpu.Server;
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
  const double sectionMb = std::min<double>(sectionSize, data.size()) / 1e6;
  const double goal = 0.6 * mb / breaker;
  std::printf("one %u MiB section's store frame on one core: MD5 as one stream %.2f ms, MD5 of its pieces %.2f ms, "
              "LZO attempt (stays raw) %.2f ms\n",
              sectionSize >> 20, frame.Md5Serial * 1e3, frame.Md5Pieces * 1e3, frame.LzoAttempt * 1e3);
  // One section on the wire: its frame is checksummed on each side and its
  // compression tried, one after the other, before the next can go.
  const double serialFrame = 2 * frame.Md5Pieces + frame.LzoAttempt;
  std::printf("floor: %8.0f MB/s  one section in flight, its MD5 pieces on each side and LZO attempt in series "
              "(%.2f ms a section; goal 0.6 x breaker = %.0f MB/s)\n",
              sectionMb / serialFrame, serialFrame * 1e3, goal);
  std::printf("floor: %8.0f MB/s  the same with the MD5 as one stream on each side (%.2f ms a section)\n",
              sectionMb / (2 * frame.Md5Serial + frame.LzoAttempt), (2 * frame.Md5Serial + frame.LzoAttempt) * 1e3);
  for (const Wire& w : wires) {
    std::printf("pipeline to server, %s:\n", w.Name);
    std::printf("  %-50s %8.0f MB/s  %.2f x breaker (goal 0.6)  %.2f x TCP\n", "unique data", mb / w.Unique,
                breaker / w.Unique, tcp / w.Unique);
    std::printf("  %-50s %8.0f MB/s  %.2f x breaker (goal 0.8)  %.2f x TCP\n", "duplicate data", mb / w.Duplicate,
                breaker / w.Duplicate, tcp / w.Duplicate);
    printBreakdown("last unique write", w.UniqueStatistics, w.UniqueCpu);
    printFrames(w.UniqueFramesBefore, w.UniqueFramesAfter);
    // All the unique write's work spread perfectly over each side's cores.
    const auto cpuFloor = [&](const char* side, double seconds, const Cores& cores) {
      const double count = cores.empty() ? std::thread::hardware_concurrency() : cores.size();
      std::printf("    floor: %8.0f MB/s  %s CPU %.2f ms per MiB (least of the rounds) on %.0f cores (goal %.0f MB/s)\n",
                  mb * count / seconds, side, seconds * 1e3 / static_cast<double>(mib), count, goal);
    };
    cpuFloor("client", w.UniqueCpu.Client, clientCores);
    cpuFloor("server", w.UniqueCpu.Server, serverCores);
    // One section on the wire: the next is matched only once this one's match
    // and store are done, so their time a section bounds the write.
    const ClientPipelineStatisticsType& u = w.UniqueStatistics;
    if (u.NumberOfTransactions != 0 && u.TotalMatchStoreThreadTime != 0) {
      const double perSection = u.TotalMatchStoreThreadTime / 1e6 / static_cast<double>(u.NumberOfTransactions);
      std::printf("    floor: %8.0f MB/s  one section in flight: its match and store took %.2f ms a section "
                  "(match %.2f, store %.2f) in the last round\n",
                  sectionMb / perSection, perSection * 1e3,
                  u.TotalMatchSectionManifestTime / 1e3 / static_cast<double>(u.NumberOfTransactions),
                  u.TotalStoreSectionTime / 1e3 / static_cast<double>(u.NumberOfTransactions));
    }
    printBreakdown("last duplicate write", w.DuplicateStatistics, w.DuplicateCpu);
  }
  return 0;
}

// High-bandwidth byte writes and reads end to end: unique bytes written in
// 1 MiB calls through the high-bandwidth write pipeline (double buffered) and
// read back in 1 MiB calls through the high-bandwidth read pipeline, by the
// teaming layer's data session against the test server program (protocol 12,
// frame checksums and compression off), next to raw loopback TCP moving the
// same bytes the same way between the same cores, measured right before each
// round; each round's ratio is its own, the medians are reported.
//
//   bench_lodestar_bytes [MiB] [rounds] [buffer MiB] [--server-cores LIST] [--client-cores LIST]
//
// The server is a process of its own; with --server-cores it runs on those
// cores (and the TCP end that stands for it), with --client-cores the client
// (and the other TCP end) on those, e.g. --server-cores 6,7 --client-cores 4,5.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TeamServerSession.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

using namespace pipeline_bench;

constexpr uint32_t kCall = 1u << 20;

struct Options {
  size_t Mib = 1024;
  int Rounds = 3;
  uint32_t Buffer = 4u << 20;
  Cores ServerCores, ClientCores;
};

Options parse(int argc, char** argv) {
  Options o;
  const std::vector<const char*> positional = takeCoreOptions(argc, argv, o.ServerCores, o.ClientCores);
  const size_t n = positional.size();
  if (n > 0) o.Mib = std::strtoul(positional[0], nullptr, 10);
  if (n > 1) o.Rounds = std::atoi(positional[1]);
  if (n > 2) o.Buffer = static_cast<uint32_t>(std::strtoul(positional[2], nullptr, 10) << 20);
  if (o.Mib == 0 || o.Mib > 4096 || o.Rounds <= 0 || o.Buffer == 0 || o.Buffer > (16u << 20) || n > 3)
    fail("usage: [MiB up to 4096] [rounds] [buffer MiB 1-16] [--server-cores LIST] [--client-cores LIST]");
  return o;
}

// Where the last write's time went, in milliseconds.
ClientPipelineStatisticsType lastWrite{};
double lastSeek = 0, lastFlush = 0;

void writeObject(TeamServerSession& s, const Bytes& data, uint32_t buffer) {
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  uint32_t agreed = 0;
  lastSeek = best(1, [&] {
    if (osCltTeamData_ObjectSeekToWriteBytes(s.data(), s.credentials(), 0, true, buffer, &agreed) != 0 || agreed == 0)
      fail("seek to write bytes");
  });
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartHighBWWritePipeline(s.log(), s.credentials(), s.options(), s.data(), &mode, agreed, 0, 1,
                                        s.options()->ThreadCount, &pipeline) != 0)
    fail("start write");
  for (size_t at = 0; at < data.size(); at += kCall) {
    const BufferType piece{static_cast<uint32_t>(std::min<size_t>(kCall, data.size() - at)),
                           const_cast<uint8_t*>(data.data() + at)};
    if (osCltPln_WriteToHighBWWritePipeline(pipeline, &piece) != 0) fail("write");
  }
  uint64_t end = 0;
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
  if (osCltPln_EndHighBWWritePipeline(&pipeline, &end, &statistics, &metrics) != 0 || end != data.size())
    fail("end write");
  lastWrite = statistics;
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  lastFlush = best(1, [&] {
    if (osCltTeamData_ObjectFlush(s.data(), s.credentials(), end, &statistics, false, false, &size, &stored, &job) !=
            0 ||
        size != end)
      fail("flush");
  });
}

// Reads the object back and checks every call's bytes against data.
void readObject(TeamServerSession& s, const Bytes& data, uint32_t buffer, Bytes& piece) {
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  uint32_t agreed = 0;
  if (osCltTeamData_ObjectSeekToReadBytes(s.data(), s.credentials(), 0, buffer, &agreed) != 0 || agreed == 0)
    fail("seek to read bytes");
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartHighBWReadPipeline(s.log(), s.credentials(), s.options(), s.data(), &mode, agreed, 0, true,
                                       s.options()->ThreadCount, &pipeline) != 0)
    fail("start read");
  for (size_t at = 0; at < data.size(); at += kCall) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kCall, data.size() - at));
    BufferType into{want, piece.data()};
    if (osCltPln_ReadFromHighBWReadPipeline(pipeline, &into) != 0 || into.BufferSize != want) fail("read");
    if (std::memcmp(piece.data(), data.data() + at, want) != 0) fail("read other bytes than written");
  }
  uint64_t end = 0;
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
  if (osCltPln_EndHighBWReadPipeline(&pipeline, &end, &statistics, &metrics) != 0) fail("end read");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  pinThread(o.ClientCores);
  keepFreedMemory();
  const std::string loadBefore = loadAverage();
  const Bytes data = randomBytes(o.Mib << 20, 11);
  const double mb = static_cast<double>(data.size()) / 1e6;
  Bytes piece(kCall);

  ServerProgram server({"--versions", "12-12", "--store", "store", "--object", "store/object:0", "--checksums-off"},
                       o.ServerCores);
  TeamServerSession s(1, {false, false}, server.port());
  std::vector<double> tcpOut, tcpIn, writes, reads, writeRatio, readRatio;
  for (int r = 0; r < o.Rounds; ++r) {
    const double out = best(1, [&] { loopbackTcp(data, o.ClientCores, o.ServerCores); });
    const double written = best(1, [&] { writeObject(s, data, o.Buffer); });
    const double in = best(1, [&] { loopbackTcp(data, o.ServerCores, o.ClientCores); });
    const double read = best(1, [&] { readObject(s, data, o.Buffer, piece); });
    tcpOut.push_back(out);
    tcpIn.push_back(in);
    writes.push_back(written);
    reads.push_back(read);
    writeRatio.push_back(out / written);
    readRatio.push_back(in / read);
  }

  std::printf(
      "%zu MiB of unique bytes, %u KiB calls, %u MiB pipeline buffer, medians of %d rounds, "
      "load average %s -> %s\n",
      o.Mib, kCall >> 10, o.Buffer >> 20, o.Rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client on cores %s; protocol 12, checksums and compression off\n",
              coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str());
  std::printf("%-44s %8.0f MB/s\n", "loopback TCP, client cores to server cores", mb / median(tcpOut));
  std::printf("%-44s %8.0f MB/s  %.2f x TCP (goal 0.70)\n", "high-bandwidth write", mb / median(writes),
              median(writeRatio));
  std::printf("    last write: seek %.0f ms, caller in pipeline %.0f ms, WriteBytes exchanges %.0f ms, flush %.0f ms\n",
              lastSeek * 1e3, lastWrite.TotalTimeInHighBWWritePipeline / 1e3, lastWrite.TotalWriteBytesTime / 1e3,
              lastFlush * 1e3);
  std::printf("%-44s %8.0f MB/s\n", "loopback TCP, server cores to client cores", mb / median(tcpIn));
  std::printf("%-44s %8.0f MB/s  %.2f x TCP (goal 0.70)\n", "high-bandwidth read", mb / median(reads),
              median(readRatio));
  return 0;
}

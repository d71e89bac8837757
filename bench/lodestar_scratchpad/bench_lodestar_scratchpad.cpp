// Scratch-pad partition writes and a sequential read back through the
// teaming layer's data session to the loopback test server program: 256 MiB
// into variable-block partitions, compressible and random, in 1 MiB calls,
// next to LZO1X-1 alone on the same bytes (one thread, 64 KiB records, as
// the record thread compresses) and raw loopback TCP moving the same number
// of bytes, measured in the same run.
//
//   bench_lodestar_scratchpad [MiB] [--server-cores LIST] [--client-cores LIST] [--plain-wire]
//
// --plain-wire turns off frame compression and checksums (both on by default).
// The server is a process of its own; with --server-cores it runs on those
// cores, and the TCP writer with it; with --client-cores the client and the
// TCP reader run on those (e.g. --server-cores 6,7 --client-cores 4,5).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TeamServerSession.h"
#include "mod_lib/Lzo.h"
#include "mod_scratchpad/ScratchPad.h"

namespace {

using namespace pipeline_bench;

struct Options {
  size_t Mib = 256;
  Cores ServerCores, ClientCores;
  WireOptions Wire;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain-wire") {
      o.Wire = WireOptions{false, false};
    } else if ((a == "--server-cores" || a == "--client-cores") && i + 1 < argc) {
      if (!parseCores(argv[++i], a == "--server-cores" ? o.ServerCores : o.ClientCores)) fail("cores");
    } else {
      o.Mib = std::strtoull(argv[i], nullptr, 10);
      if (o.Mib == 0) fail("usage: bench_lodestar_scratchpad [MiB] [--server-cores LIST] [--client-cores LIST] [--plain-wire]");
    }
  }
  return o;
}

// Text-like: what a compressible partition holds.
Bytes compressible(size_t size) {
  Bytes d(size);
  static const char text[] = "scratch pad record of a backup volume, written in place ";
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(text[(i + i / 4099) % (sizeof text - 1)]);
  return d;
}

void lzoAlone(const Bytes& data) {
  LogContextType log = makeLog(13, "lzo");
  Bytes out(osCltLzo_WorstCaseSize(65536) + 1024);
  if (osCltLzo_InitCompressor(&log) != 0) fail("lzo init");
  for (size_t at = 0; at < data.size(); at += 65536) {
    uint32_t length = static_cast<uint32_t>(out.size());
    if (osCltLzo_Compress(&log, data.data() + at, 65536, out.data(), &length) != 0) fail("lzo");
  }
}

ScratchPadContextType* context(TeamServerSession& s, uint64_t variableMask) {
  const KeyType own{};
  ScratchPadContextType* c = nullptr;
  if (osCltSP_InitScratchPadContext(s.log(), s.credentials(), s.data(), 1, &own, variableMask, 0, 0, &c) != 0)
    fail("scratch pad context");
  return c;
}

void writePartition(TeamServerSession& s, uint16_t id, const Bytes& data) {
  ScratchPadContextType* c = context(s, 0);
  ClientThroughputStatistics deltas{};
  for (size_t at = 0; at < data.size(); at += 1 << 20) {
    const ScratchPadExtentType extent{at, 1 << 20};
    const BufferType buffer{1 << 20, const_cast<uint8_t*>(data.data() + at)};
    if (osCltSP_PartitionWrite(c, id, 65536, &extent, &buffer, &deltas) != 0) fail("partition write");
  }
  if (osCltSP_PartitionFlush(c, id) != 0) fail("partition flush");
  ClientScratchPadStatisticsType st{};
  osCltSP_GetStatistics(c, &st);
  std::fprintf(stderr, "write: %.3f s in requests, %.3f s framing, %.3f s compressing, %.3f s in calls\n",
               st.TotalWriteRequestTime / 1e6, st.TotalRecordProcessingThreadTime / 1e6, st.RecordCompressionTime / 1e6,
               st.TotalTimeInPartitionWrite / 1e6);
  if (osCltSP_FreeScratchPadContext(&c) != 0) fail("free");
}

void readPartition(TeamServerSession& s, uint16_t id, const Bytes& data) {
  ScratchPadContextType* c = context(s, uint64_t{1} << (id - 128));
  ClientThroughputStatistics deltas{};
  Bytes out(1 << 20);
  for (size_t at = 0; at < data.size(); at += out.size()) {
    const ScratchPadExtentType extent{at, out.size()};
    BufferType buffer{static_cast<uint32_t>(out.size()), out.data()};
    if (osCltSP_PartitionRead(c, id, &extent, &buffer, &deltas) != 0) fail("partition read");
    if (std::memcmp(out.data(), data.data() + at, out.size()) != 0) fail("read back differs");
  }
  if (osCltSP_FreeScratchPadContext(&c) != 0) fail("free");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  pinThread(o.ClientCores);  // the client's threads and the TCP reader
  keepFreedMemory();
  const std::string load = loadAverage();
  const size_t total = o.Mib << 20;
  const Bytes text = compressible(total), noise = randomBytes(total, 7);

  const double lzo = best(3, [&] { lzoAlone(text); });
  const double tcp = best(3, [&] { loopbackTcp(noise, o.ServerCores, o.ClientCores, total); });

  std::vector<std::string> args{"--store", "store", "--object", "store/object:1"};
  if (!o.Wire.Checksums) args.push_back("--checksums-off");
  ServerProgram program(args, o.ServerCores);
  TeamServerSession session(1, o.Wire, program.port());
  // Best of two: the first pass also pays for the server's fresh memory,
  // which costs tens of microseconds a page on some virtual machines; a
  // second pass overwrites records the server already holds.
  const double writeText = best(2, [&] { writePartition(session, 128, text); });
  const double writeNoise = best(2, [&] { writePartition(session, 129, noise); });
  const double readNoise = best(2, [&] { readPartition(session, 129, noise); });

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("scratch pad, %zu MiB per case, wire %s, load %s (shared machine: figures indicative)\n", o.Mib,
              o.Wire.Checksums ? "compressed with checksums" : "plain", load.c_str());
  std::printf("  LZO1X-1 alone, compressible  %8.1f MB/s\n", mb / lzo);
  std::printf("  raw loopback TCP             %8.1f MB/s\n", mb / tcp);
  std::printf("  write compressible           %8.1f MB/s  %.2f x LZO alone\n", mb / writeText, lzo / writeText);
  std::printf("  write random                 %8.1f MB/s  %.2f x TCP\n", mb / writeNoise, tcp / writeNoise);
  std::printf("  read random, sequential      %8.1f MB/s  %.2f x TCP\n", mb / readNoise, tcp / readNoise);
  return 0;
}

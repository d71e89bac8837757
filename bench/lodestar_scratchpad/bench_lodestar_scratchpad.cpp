// Scratch-pad partition writes and a sequential read back through the
// teaming layer's data session to the loopback test server program: 256 MiB
// into variable-block partitions, compressible and random, in 1 MiB calls,
// next to LZO1X-1 alone on the same bytes (one thread, 64 KiB records, as
// the record thread compresses) and raw loopback TCP moving the same number
// of bytes, measured in the same run, and beside them the floors these
// goals meet on this machine: the MD5 of a 1 MiB payload, which each side
// computes serially with one request in flight, and the hand-off of a
// record to the record-processing thread.
//
//   bench_lodestar_scratchpad [MiB] [--server-cores LIST] [--client-cores LIST] [--plain-wire]
//
// --plain-wire turns off frame compression and checksums (both on by default).
// The server is a process of its own; with --server-cores it runs on those
// cores, and the TCP writer with it; with --client-cores the client and the
// TCP reader run on those (e.g. --server-cores 6,7 --client-cores 4,5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TeamServerSession.h"
#include "mod_lib/Lzo.h"
#include "mod_lib/Threads.h"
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

void* nothing(void*) { return nullptr; }

// One record's compression on the crew thread, as the record thread does it.
struct RecordBody {
  LogContextType* Log;
  const uint8_t* Record;
  uint8_t* Out;
};

void* compressRecord(void* argument) {
  auto* body = static_cast<RecordBody*>(argument);
  uint32_t length = static_cast<uint32_t>(osCltLzo_WorstCaseSize(65536));
  if (osCltLzo_Compress(body->Log, body->Record, 65536, body->Out, &length) != 0) fail("lzo");
  return nullptr;
}

// Microseconds of one start and join of a crew thread running an empty body
// (median of rounds of 4096 hand-offs): the per-record price of the hand-off
// when the caller comes straight back.
double handOffMicroseconds() {
  LogContextType log = makeLog(13, "handoff");
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4096; ++i) {
      uint64_t thread = 0;
      if (osCltThr_CreateCrewThread(&log, &thread, 0, nothing, nullptr) != 0) fail("crew start");
      if (osCltThr_JoinCrewThread(&log, thread) != 0) fail("crew join");
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                     4096);
  }
  return median(rounds);
}

// The record path without the scratch pad: the caller copies each 64 KiB
// record into a buffer of its own and hands it to a crew thread that
// compresses it while the caller copies the next. What compressible writes
// can reach with the hand-off at its price before any framing or request.
void recordPathAlone(const Bytes& data) {
  LogContextType log = makeLog(13, "records");
  if (osCltLzo_InitCompressor(&log) != 0) fail("lzo init");
  Bytes copies[2] = {Bytes(65536), Bytes(65536)};
  Bytes out(osCltLzo_WorstCaseSize(65536) + 1024);
  RecordBody body{&log, nullptr, out.data()};
  uint64_t thread = 0;
  for (size_t at = 0, k = 0; at < data.size(); at += 65536, ++k) {
    Bytes& copy = copies[k % 2];
    std::memcpy(copy.data(), data.data() + at, 65536);
    if (thread != 0 && osCltThr_JoinCrewThread(&log, thread) != 0) fail("crew join");
    body.Record = copy.data();
    if (osCltThr_CreateCrewThread(&log, &thread, 0, compressRecord, &body) != 0) fail("crew start");
  }
  if (thread != 0 && osCltThr_JoinCrewThread(&log, thread) != 0) fail("crew join");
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
  // One request in flight: each 1 MiB payload is hashed by the sender, sent,
  // and hashed again by the receiver before the next one goes, one core each.
  const double md5 = best(3, [&] { md5PiecesAlone(noise); });
  const double lzoNoise = best(3, [&] { lzoAlone(noise); });
  const double handOff = handOffMicroseconds();
  const double records = best(3, [&] { recordPathAlone(text); });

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
  std::printf("  MD5 of 1 MiB payloads, one core %6.1f MB/s (16 pieces of 64 KiB side by side, as the wire)\n", mb / md5);
  std::printf("  LZO1X-1 attempt, random      %8.1f MB/s\n", mb / lzoNoise);
  std::printf("  crew hand-off                %8.2f us per record (start and join, empty body)\n", handOff);
  // Serial per request: sender's MD5, the bytes on the wire, receiver's MD5.
  const double serial = 2 * md5 + tcp;
  std::printf("  floor: %.1f MB/s = %.2f x TCP (MD5 on both sides + TCP, one request in flight; goal 0.6 x TCP)\n",
              mb / serial, tcp / serial);
  std::printf("  floor: %.1f MB/s = %.2f x LZO alone (copy + hand-off + LZO, record by record; goal 0.7)\n",
              mb / records, lzo / records);
  std::printf("  write compressible           %8.1f MB/s  %.2f x LZO alone\n", mb / writeText, lzo / writeText);
  std::printf("  write random                 %8.1f MB/s  %.2f x TCP\n", mb / writeNoise, tcp / writeNoise);
  std::printf("  read random, sequential      %8.1f MB/s  %.2f x TCP\n", mb / readNoise, tcp / readNoise);
  return 0;
}

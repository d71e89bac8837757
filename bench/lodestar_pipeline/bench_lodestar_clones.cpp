// Parent extents end to end: a parent object read in 1 MiB extents through
// the read-parent-extent pipeline next to raw loopback TCP moving the same
// bytes between the same cores, and the parent cloned whole into the session's
// object next to reading it and writing the same bytes through the
// high-bandwidth write pipeline. The teaming layer's data session runs against
// the test server program (protocol 12, checksums and compression off); each
// round's ratio is its own, the medians are reported.
//
//   bench_lodestar_clones [MiB] [rounds] [--server-cores LIST] [--client-cores LIST]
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
#include "mod_transport/DataTransport.h"

namespace {

using namespace pipeline_bench;

// Both the extent size and the size asked for in the read seeks, so one agreed buffer holds one
// whole extent.
constexpr uint32_t kCall = 1u << 20;
// Four extents of kCall; one run of this size travels in a single WriteBytes exchange.
constexpr uint32_t kBuffer = 4u << 20;

struct Options {
  size_t Mib = 1024;
  int Rounds = 3;
  Cores ServerCores, ClientCores;
};

Options parse(int argc, char** argv) {
  Options o;
  const std::vector<const char*> positional = takeCoreOptions(argc, argv, o.ServerCores, o.ClientCores);
  // Options are taken out first, so what remains is counted by position: MiB, then rounds.
  const size_t n = positional.size();
  if (n > 0) o.Mib = std::strtoul(positional[0], nullptr, 10);
  if (n > 1) o.Rounds = std::atoi(positional[1]);
  // Text that is not a number parses as 0 and is refused here, as is a third positional argument.
  if (o.Mib == 0 || o.Mib > 4096 || o.Rounds <= 0 || n > 2)
    fail("usage: [MiB up to 4096] [rounds] [--server-cores LIST] [--client-cores LIST]");
  return o;
}

const StorageModeType kMode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};

// The key is the single byte 'P', the name under which main creates and opens the parent; the
// other key bytes stay zero.
ObjectKeyExtent parentExtent(uint64_t offset, uint64_t size) {
  ObjectKeyExtent e{};
  e.ObjectKey.StringSize = 1;
  e.ObjectKey.String[0] = 'P';
  e.ObjectExtent = {offset, size};
  return e;
}

// Reads the parent in kCall extents; each piece goes to sink.
template <typename Sink>
void readParent(TeamServerSession& s, size_t size, Bytes& piece, Sink&& sink) {
  uint32_t agreed = 0;
  // The seek comes before the pipeline starts. An agreed size below kCall ends the run, since each
  // request asks for up to kCall bytes.
  if (osCltTeamData_ObjectSeekToReadParentExtents(s.data(), s.credentials(), false, kCall, &agreed) != 0 ||
      agreed < kCall)
    fail("seek to read parent extents");
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartHighBWReadParentExtentPipeline(s.log(), s.credentials(), s.options(), s.data(), &kMode, kCall,
                                                   s.options()->ThreadCount, &pipeline) != 0)
    fail("start parent read");
  for (size_t at = 0; at < size; at += kCall) {
    // The last extent shrinks to what is left: 2.5 MiB would be read as 1, 1 and 0.5 MiB. Sizes
    // from main are whole MiB, so there each extent is full.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kCall, size - at));
    const ObjectKeyExtent extent = parentExtent(at, want);
    // Rebuilt for each extent because BufferSize is compared after the call with the size wanted;
    // a short read ends the run.
    BufferType into{want, piece.data()};
    if (osCltPln_ReadParentExtentFromHighBWReadParentExtentPipeline(pipeline, &extent, &into) != 0 ||
        into.BufferSize != want)
      fail("parent read");
    // The sink sees a view of piece, which the next extent overwrites, so it must use the bytes
    // before it returns.
    sink(BufferType{want, piece.data()});
  }
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
  if (osCltPln_EndHighBWReadParentExtentPipeline(&pipeline, &statistics, &metrics) != 0) fail("end parent read");
}

// Fails unless the object's reported size equals end, so a timed write or clone that lost bytes
// cannot count as a result.
void flush(TeamServerSession& s, uint64_t end) {
  ClientPipelineStatisticsType statistics{};
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  if (osCltTeamData_ObjectFlush(s.data(), s.credentials(), end, &statistics, false, false, &size, &stored, &job) != 0 ||
      size != end)
    fail("flush");
}

// The parent's bytes read and written into the object by the client: the
// server keeps one mode per session, so the parent is read in runs of one
// write buffer, each then written with one WriteBytes exchange.
void copyThroughClient(TeamServerSession& s, size_t size, Bytes& piece, Bytes& run) {
  uint64_t written = 0;
  for (size_t at = 0; at < size; at += kBuffer) {
    const size_t n = std::min<size_t>(kBuffer, size - at);
    uint32_t agreed = 0;
    // Needed on every pass, because the write seek further down took the session out of parent
    // reading. A 10 MiB parent takes three passes, of 4, 4 and 2 MiB.
    if (osCltTeamData_ObjectSeekToReadParentExtents(s.data(), s.credentials(), false, kCall, &agreed) != 0)
      fail("seek to read parent extents");
    for (size_t off = 0; off < n; off += kCall) {
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kCall, n - off));
      const ObjectKeyExtent extent = parentExtent(at + off, want);
      BufferType into{want, piece.data()};
      bool partial = false;
      uint64_t regions = 0;
      if (osCltTeamData_ObjectReadParentExtentBytes(s.data(), s.credentials(), &extent, &partial, &into,
                                                    static_cast<uint32_t>(piece.size()), &regions) != 0 ||
          into.BufferSize != want)
        fail("parent read");
      // Extents are packed back to back at their offset within the run, so the write below sends
      // one contiguous buffer.
      std::memcpy(run.data() + off, piece.data(), want);
    }
    // agreed is reused and now holds the write size. It must cover all n bytes, as they go out in
    // one call. The flag at == 0 is true for the first run only.
    if (osCltTeamData_ObjectSeekToWriteBytes(s.data(), s.credentials(), written, at == 0, kBuffer, &agreed) != 0 ||
        agreed < n)
      fail("seek to write bytes");
    BufferType bytes{static_cast<uint32_t>(n), run.data()};
    if (osCltTeamData_ObjectWriteBytes(s.data(), s.credentials(), written, &bytes, kBuffer) != 0) fail("write");
    // written grows by the same n that was read, so it equals at when each pass starts and size
    // when the loop ends.
    written += n;
  }
  flush(s, written);
}

// Names the parent's extents without any data buffer in the client; order matters: seek, start,
// one call per extent, end, then flush.
void cloneWhole(TeamServerSession& s, size_t size) {
  if (osCltTeamData_ObjectSeekToCloneExtents(s.data(), s.credentials(), 0, true, 1) != 0) fail("seek to clone");
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartCloneExtentPipeline(s.log(), s.credentials(), s.options(), s.data(), &kMode, 1, 0,
                                        s.options()->ThreadCount, &pipeline) != 0)
    fail("start clone");
  for (size_t at = 0; at < size; at += kCall) {
    const ObjectKeyExtent extent = parentExtent(at, std::min<size_t>(kCall, size - at));
    uint64_t cloned = 0;
    ObjectKeyExtent bad{};
    if (osCltPln_CloneParentExtentInToCloneExtentPipeline(pipeline, &extent, &cloned, &bad) != 0) fail("clone");
  }
  uint64_t cloned = 0, end = 0;
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
  // The per-extent counts are not looked at; the end offset reported here must equal size, which
  // catches a clone that fell short.
  if (osCltPln_EndCloneExtentPipeline(&pipeline, &cloned, nullptr, &end, &statistics, &metrics) != 0 || end != size)
    fail("end clone");
  // Flushed like the client copy, so both timings include the same final step.
  flush(s, end);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Done before the session and pipelines exist, so that threads started later from this one
  // inherit its cores.
  pinThread(o.ClientCores);
  keepFreedMemory();
  const std::string loadBefore = loadAverage();
  const size_t size = o.Mib << 20;
  // Rates are in decimal megabytes: 1024 MiB is 1,073,741,824 bytes, or about 1073.7 MB.
  const double mb = static_cast<double>(size) / 1e6;
  const Bytes tcpData = randomBytes(size, 13);
  // copyThroughClient passes this whole size as the room for a reply, 10240 bytes more than an
  // extent.
  Bytes piece(kCall + 10240);
  Bytes run(kBuffer);

  // Two objects share the store: the session's own, which starts empty, and the parent P of size
  // bytes.
  ServerProgram server({"--versions", "12-12", "--store", "store", "--object", "store/object:0", "--object",
                        "store/P:" + std::to_string(size), "--checksums-off"},
                       o.ServerCores);
  // Declared after the server because it needs the port, and therefore also destroyed before it.
  // Both wire options are off, matching the server's --checksums-off.
  TeamServerSession s(1, {false, false}, server.port());
  KeyType parent{};
  parent.StringSize = 1;
  parent.String[0] = 'P';
  ObjectType parentObject{};
  // Opened once; the reads, copies and clones of all rounds rely on this parent.
  if (osCltTeamData_ObjectOpenParent(s.data(), s.credentials(), &parent, &parentObject) != 0) fail("open parent");
  std::vector<double> tcpIn, reads, readRatio, clones, copies, cloneRatio;
  for (int r = 0; r < o.Rounds; ++r) {
    // TCP runs right before the parent read in each round, so the two times that form a ratio are
    // taken close together.
    const double in = best(1, [&] { loopbackTcp(tcpData, o.ServerCores, o.ClientCores); });
    // The empty sink leaves only the cost of the read in this time.
    const double read = best(1, [&] { readParent(s, size, piece, [](const BufferType&) {}); });
    const double copy = best(1, [&] { copyThroughClient(s, size, piece, run); });
    // Starts again at offset 0 of the object that the copy has just written.
    const double clone = best(1, [&] { cloneWhole(s, size); });
    tcpIn.push_back(in);
    reads.push_back(read);
    // These are seconds for equal bytes, so TCP time over read time is the speed ratio: 2.0 s
    // against 2.5 s gives 0.80 x TCP.
    readRatio.push_back(in / read);
    copies.push_back(copy);
    clones.push_back(clone);
    cloneRatio.push_back(copy / clone);
  }
  std::printf("%zu MiB parent, %u KiB extents, medians of %d rounds, load average %s -> %s\n", o.Mib, kCall >> 10,
              o.Rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client on cores %s; protocol 12, checksums and compression off\n",
              coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str());
  std::printf("%-44s %8.0f MB/s\n", "loopback TCP, server cores to client cores", mb / median(tcpIn));
  // The ratio is the median of the per-round ratios, so it can differ from dividing the two
  // printed rates.
  std::printf("%-44s %8.0f MB/s  %.2f x TCP (goal 0.70)\n", "parent extent reads", mb / median(reads),
              median(readRatio));
  std::printf("%-44s %8.3f s\n", "parent read and written by the client", median(copies));
  std::printf("%-44s %8.3f s  %.1f x faster (goal 5)\n", "parent cloned on the server", median(clones),
              median(cloneRatio));
  return 0;
}

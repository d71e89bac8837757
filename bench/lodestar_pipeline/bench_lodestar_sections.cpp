// Section writes end to end: data cut into 8 KiB chunks and hashed before any
// timing, written in 8 MiB sections through the write-sections pipeline by the
// teaming layer's data session against the test server program (protocol 12,
// checksums and compression off), first unique (every chunk crosses), then
// again (only manifests cross), next to raw loopback TCP moving the same
// bytes between the same cores; medians of the rounds.
//
//   bench_lodestar_sections [MiB] [rounds] [--server-cores LIST] [--client-cores LIST]
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TeamServerSession.h"
#include "mod_chunker/ClientChunker.h"
#include "mod_data/DataModes.h"
#include "mod_lib/ClientProperties.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

using namespace pipeline_bench;

constexpr uint32_t kChunk = 8192;
constexpr uint32_t kSection = 8u << 20;
constexpr uint32_t kChunksPerSection = kSection / kChunk;

struct Options {
  size_t Mib = 512;
  int Rounds = 3;
  Cores ServerCores, ClientCores;
};

Options parse(int argc, char** argv) {
  Options o;
  const std::vector<const char*> positional = takeCoreOptions(argc, argv, o.ServerCores, o.ClientCores);
  const size_t n = positional.size();
  if (n > 0) o.Mib = std::strtoul(positional[0], nullptr, 10);
  if (n > 1) o.Rounds = std::atoi(positional[1]);
  // A multiple of 8 keeps the data in whole sections, so the manifest length divides by 1024 and
  // each match call can read a full section of records. With 512 MiB that is 65536 records in 64
  // sections. An argument that isn't a number parses as 0 and ends here too.
  if (o.Mib == 0 || o.Mib % 8 != 0 || o.Mib > 4096 || o.Rounds <= 0 || n > 2)
    fail("usage: [MiB, a multiple of 8, up to 4096] [rounds] [--server-cores LIST] [--client-cores LIST]");
  return o;
}

// Returns the unmatched chunks of all sections.
uint64_t writeSections(TeamServerSession& s, Bytes& data, const std::vector<ClientSectionManifestRecord>& manifest,
                       BufferType* buffers) {
  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  ChunkingDimensions dimensions{};
  if (osCltChk_CalculateDimensioningForStorageMode(s.log(), kSection, &mode, &dimensions) != 0) fail("dimensions");
  uint32_t agreed = 0, agreedManifest = 0, agreedChunks = 0;
  uint16_t overlap = 0;
  // The sizes that come back, not the ones asked for, go on to the chunk limit and the pipeline
  // start, so the seek has to come first.
  if (osCltTeamData_ObjectSeekToWriteSections(s.data(), s.credentials(), 0, true, true, kSection,
                                              dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize, 1,
                                              &agreed, &agreedManifest, &agreedChunks, &overlap) != 0)
    fail("seek to write sections");
  const uint32_t maxChunks = osCltData_GetMaximumSectionChunks(agreed, agreedManifest);
  ClientPipelineContextType* pipeline = nullptr;
  if (osCltPln_StartWriteSectionPipeline(s.log(), s.credentials(), s.options(), s.data(), &mode, agreed,
                                         agreedManifest, agreedChunks, maxChunks, overlap, 0,
                                         s.options()->ThreadCount, buffers, &pipeline) != 0)
    fail("start write sections");
  // Room for the worst case, a section the server holds nothing of: 1024 records. Both vectors are
  // reused from section to section.
  std::vector<ClientSectionManifestRecord> unmatched(kChunksPerSection);
  std::vector<ClientSectionChunkRecord> chunks(kChunksPerSection);
  uint64_t lacking = 0;
  // first counts chunks, not bytes: the second section starts at first = 1024, which gives the
  // offset 1024 * 8192 = 8388608.
  for (size_t first = 0; first < manifest.size(); first += kChunksPerSection) {
    const uint64_t offset = uint64_t{first} * kChunk;
    uint32_t count = 0;
    if (osCltPln_MatchSectionManifestInWriteSectionPipeline(pipeline, offset, kSection, kChunksPerSection,
                                                            &manifest[first], kChunksPerSection, unmatched.data(),
                                                            &count) != 0)
      fail("match");
    // An unmatched record is tied back to its bytes by its hash: a cursor walks the manifest until
    // the hashes agree. This relies on the unmatched records keeping manifest order. If chunks 3
    // and 5 of the second section are lacking, at stops at 1027, then at 1029. It isn't moved past
    // a hit, so a repeated hash resolves to the same chunk, whose bytes are the same.
    size_t at = first;
    for (uint32_t i = 0; i < count; ++i) {
      while (std::memcmp(manifest[at].Hash, unmatched[i].Hash, sizeof unmatched[i].Hash) != 0) ++at;
      chunks[i] = {unmatched[i], 0, static_cast<uint16_t>(kChunk), data.data() + uint64_t{at} * kChunk};
    }
    // The store call is made even when nothing is lacking, then with null for both the chunks and
    // the bytes, so the section goes in through its manifest alone.
    BufferType sectionBytes{kSection, data.data() + offset};
    if (osCltPln_StoreSectionInWriteSectionPipeline(pipeline, offset, kSection, count, count ? chunks.data() : nullptr,
                                                    count ? &sectionBytes : nullptr) != 0)
      fail("store");
    lacking += count;
  }
  uint64_t end = 0;
  ClientPipelineStatisticsType statistics{};
  PipelineAPICallMetrics metrics{};
  // The end offset doubles as a check that the pipeline took the sections up to the last byte. Its
  // statistics feed the flush, which therefore comes after.
  if (osCltPln_EndWriteSectionPipeline(&pipeline, &end, &statistics, &metrics) != 0 || end != data.size())
    fail("end write sections");
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  if (osCltTeamData_ObjectFlush(s.data(), s.credentials(), end, &statistics, false, false, &size, &stored, &job) != 0)
    fail("flush");
  return lacking;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  pinThread(o.ClientCores);
  keepFreedMemory();
  const std::string loadBefore = loadAverage();
  const double mb = static_cast<double>(o.Mib << 20) / 1e6;
  std::vector<double> tcp, unique, again, uniqueRatio, againRatio;
  ServerProgram server({"--versions", "12-12", "--store", "store", "--object", "store/object:0", "--checksums-off"},
                       o.ServerCores);
  TeamServerSession s(1, {false, false}, server.port());
  // Declared outside the rounds and zeroed, as the same pair goes to each pipeline start and is
  // released once after the last round.
  BufferType buffers[2] = {};
  // Server and session last for all rounds, so chunks stored earlier remain. The changing seed 31
  // + r keeps a later round's first write from matching them.
  for (int r = 0; r < o.Rounds; ++r) {
    // New bytes each round, cut and hashed before the clock starts.
    Bytes data = randomBytes(o.Mib << 20, 31 + r);
    std::vector<ClientSectionManifestRecord> manifest(data.size() / kChunk);
    for (size_t i = 0; i < manifest.size(); ++i) {
      manifest[i].ChunkSize = kChunk;
      unsigned int length = 0;
      EVP_Digest(data.data() + i * kChunk, kChunk, manifest[i].Hash, &length, EVP_sha1(), nullptr);
    }
    const double t = best(1, [&] { loopbackTcp(data, o.ClientCores, o.ServerCores); });
    uint64_t lacking = 0;
    // One pass only: a second would find its own chunks stored and set lacking to 0, failing the
    // check below. For 512 MiB that check expects 65536.
    const double u = best(1, [&] { lacking = writeSections(s, data, manifest, buffers); });
    if (lacking != manifest.size()) fail("unique data found on the server");
    const double a = best(1, [&] { lacking = writeSections(s, data, manifest, buffers); });
    if (lacking != 0) fail("written data not found on the server");
    tcp.push_back(t);
    unique.push_back(u);
    again.push_back(a);
    // Both times cover the same bytes, so t / u is the rate relative to TCP: 0.2 s against 0.4 s
    // gives 0.50. The median of these per-round ratios can differ from the ratio of the printed
    // medians.
    uniqueRatio.push_back(t / u);
    againRatio.push_back(t / a);
  }
  // The session's pair: manifest from malloc, chunk data from the large allocator.
  std::free(buffers[0].pBufferLocation);
  if (buffers[1].pBufferLocation) osCltMem_LargeFree(buffers[1].pBufferLocation, buffers[1].BufferSize);
  std::printf("%zu MiB, 8 KiB chunks hashed beforehand, 8 MiB sections, medians of %d rounds, load average %s -> %s\n",
              o.Mib, o.Rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client on cores %s; protocol 12, checksums and compression off\n",
              coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str());
  std::printf("%-44s %8.0f MB/s\n", "loopback TCP, client cores to server cores", mb / median(tcp));
  std::printf("%-44s %8.0f MB/s  %.2f x TCP (goal 0.60)\n", "section writes, unique data", mb / median(unique),
              median(uniqueRatio));
  std::printf("%-44s %8.0f MB/s  %.2f x TCP (goal 2)\n", "section writes, data already stored", mb / median(again),
              median(againRatio));
  return 0;
}

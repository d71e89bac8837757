// libFuzzer entry point for the write-in-place manifest reader: the
// manifest partition of an object is a peer's data (another client wrote
// it, a server stores it), decoded into the extent cache and checked
// against the object's size, then searched as the reads and writes do.
// Layout: [flags: bit 0 an open parent (read only: a manifest past the
// object's end is refused; else it is repaired, which fails here without a
// server), bit 7 the loud log][object size, u64 big-endian][data partition
// size, u64 big-endian][the manifest:
// one lead byte, then 24-byte big-endian records (logical offset, physical
// offset, size)]. The manifest is read from a buffer of exactly its size.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "UnframerTable.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_stats/ClientStats.h"
#include "mod_wip/WIPContext.h"
#include "mod_wip/WIPStorage.h"

namespace {

[[noreturn]] void broken(const char* what, unsigned long long a, unsigned long long b) {
  std::fprintf(stderr, "%s (%llu, %llu)\n", what, a, b);
  std::abort();
}

uint64_t endOf(const WIPExtentRecordType& e) { return e.LogicalOffset + e.Size; }

// The cache a successful load leaves: extents in logical order, apart, each
// behind the one before in the data partition, the first at its start.
void checkCache(const WIPContextType& wip, uint32_t given) {
  const uint32_t n = wip.ExtentRecordCacheSize;
  if (n > given) broken("more extents than the manifest holds", n, given);
  for (uint32_t i = 0; i < n; ++i) {
    const WIPExtentRecordType& e = wip.pExtentRecordCache[i];
    if (e.Size == 0) broken("an empty extent", i, 0);
    if (i == 0 && e.PhysicalOffset != 0) broken("the first extent not at the partition's start", e.PhysicalOffset, 0);
    if (i > 0) {
      const WIPExtentRecordType& p = wip.pExtentRecordCache[i - 1];
      if (e.LogicalOffset < endOf(p)) broken("extents overlap", i, e.LogicalOffset);
      if (e.PhysicalOffset < p.PhysicalOffset + p.Size) broken("extents overlap in the partition", i, e.PhysicalOffset);
    }
  }
}

// The search answers inside the extent it names, or where one would go.
void locate(WIPContextType& wip, uint64_t offset) {
  uint32_t index = 0;
  uint8_t found = 0;
  if (osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(&wip, offset, &index, &found) != OSCLT_ERR_SUCCESS) return;
  const uint32_t n = wip.ExtentRecordCacheSize;
  const WIPExtentRecordType* cache = wip.pExtentRecordCache;
  if (found) {
    if (index >= n || offset < cache[index].LogicalOffset || offset - cache[index].LogicalOffset >= cache[index].Size)
      broken("the extent found does not hold the offset", offset, index);
  } else if (index > n || (index < n && cache[index].LogicalOffset <= offset) ||
             (index > 0 && endOf(cache[index - 1]) > offset)) {
    broken("the place found is not the offset's", offset, index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  const uint8_t flags = data[0];
  uint64_t objectSize = 0, dataSize = 0;
  for (int i = 1; i <= 8; ++i) objectSize = objectSize << 8 | data[i];
  for (int i = 9; i <= 16; ++i) dataSize = dataSize << 8 | data[i];
  const std::vector<uint8_t> manifest(data + 17, data + size);
  LogContextType* log = lodestar_fuzz::fuzzLogContext((flags & 0x80) != 0);
  WIPContextType* wip = nullptr;
  ClientStatsContext* stats = nullptr;
  if (osCltWIP_InitWIPContext(log, &wip) != OSCLT_ERR_SUCCESS || osCltStats_InitStats(log, &stats) != OSCLT_ERR_SUCCESS)
    broken("no context", 0, 0);
  ScratchPadContextType scratchPad{};
  scratchPad.pOwnerLogContext = log;
  scratchPad.LogContext = *log;
  scratchPad.ParentMode = flags & 1;
  if (osCltWIPPrv_AllocateExtentCache(wip) != OSCLT_ERR_SUCCESS) broken("no extent cache", 0, 0);
  wip->ObjectSize = objectSize;
  wip->WIPDataPartition = WIPPartitionType{OSCLTWIP_DATA_PARTITION, OSCLTWIP_DATA_RECORD_SIZE, 0, dataSize};
  wip->WIPManifestPartition =
      WIPPartitionType{OSCLTWIP_MANIFEST_PARTITION, OSCLTWIP_MANIFEST_RECORD_SIZE, 0, manifest.size()};
  const auto given = static_cast<uint32_t>(std::min<uint64_t>(
      manifest.empty() ? 0 : (manifest.size() - OSCLTWIP_MANIFEST_LEAD_BYTES) / OSCLTWIP_MANIFEST_RECORD_BYTES,
      OSCLTWIP_EXTENT_CACHE_RECORDS));
  wip->ExtentRecordCacheSize = given;
  const BufferType buffer{static_cast<uint32_t>(manifest.size()),
                          manifest.empty() ? nullptr : const_cast<uint8_t*>(manifest.data())};
  if (osCltWIPPrv_PopulateWIPManifest(wip, &scratchPad, stats, &buffer) == OSCLT_ERR_SUCCESS) {
    checkCache(*wip, given);
    locate(*wip, 0);
    locate(*wip, objectSize);
    for (uint32_t i = 0; i < wip->ExtentRecordCacheSize && i < 64; ++i) {
      const WIPExtentRecordType e = wip->pExtentRecordCache[i];
      for (const uint64_t at : {e.LogicalOffset, endOf(e) - 1, endOf(e)}) locate(*wip, at);
    }
  }
  osCltStats_FreeStats(&stats);
  osCltWIP_FreeWIPContext(&wip);
  return 0;
}

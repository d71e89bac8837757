// How the client deals a row of equal work items (compression regions,
// checksum pieces) to its threads: contiguous runs, the first threads one
// item longer when the items do not divide evenly.
#pragma once

#include <cstdint>

struct osCltWorkRun {
  uint32_t First;
  uint32_t Count;
};

// The run of thread index among threadCount threads sharing itemCount items.
// threadCount must be at least 1.
constexpr osCltWorkRun osCltPrv_WorkRun(uint32_t itemCount, uint32_t threadCount, uint32_t index) {
  const uint32_t base = itemCount / threadCount;
  const uint32_t extra = itemCount % threadCount;
  const uint32_t first = index * base + (index < extra ? index : extra);
  return {first, base + (index < extra ? 1u : 0u)};
}

static_assert(osCltPrv_WorkRun(5, 2, 0).First == 0 && osCltPrv_WorkRun(5, 2, 0).Count == 3);
static_assert(osCltPrv_WorkRun(5, 2, 1).First == 3 && osCltPrv_WorkRun(5, 2, 1).Count == 2);

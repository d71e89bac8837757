// Names of the extended dedupe statistics counters, by array position, for
// the record dumps.
#pragma once

#include <cstdint>

// The counter's name at index, or "" for an index without one (below 8,
// above 201 and the unnamed positions between). Never null.
const char* rDbgPrv_ExtendedDedupeStatisticToString(int32_t index);

// The scratch-pad partition ids a store's two partition masks name.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// Room the ids array must have.
inline constexpr uint32_t OSCLT_SP_MAXIMUM_PARTITIONS = 128;

ErrorNum osCltUtils_SPGeneratePartitionArrayFromBitmasks(LogContextType* context, uint64_t variableBlockMask,
                                                         uint64_t fixedBlockMask, uint16_t* pNumPartitions,
                                                         uint16_t* pPartitionIdsArray);

/*
 * Expands two 64-bit masks into one list of partition ids, variable-block ids first and each group
 * ascending. One running count spans both passes, so the second group continues where the first
 * ended.
 */
#include "mod_lib/ScratchPadPartitions.h"

#include "mod_lib/OptionalLogInternal.h"

namespace {

// Bit 63 breaks the base + bit rule: with base 128, bit 62 gives 190 but bit 63 gives 255. Nothing
// here checks the array's capacity; two full masks write 128 ids.
void appendIds(uint64_t mask, uint16_t base, uint16_t bit63Id, uint16_t* ids, uint16_t& count) {
  for (unsigned bit = 0; bit < 63; ++bit)
    if (mask & (uint64_t{1} << bit)) ids[count++] = static_cast<uint16_t>(base + bit);
  if (mask & (uint64_t{1} << 63)) ids[count++] = bit63Id;
}

}  // namespace

ErrorNum osCltUtils_SPGeneratePartitionArrayFromBitmasks(LogContextType* context, uint64_t variableBlockMask,
                                                         uint64_t fixedBlockMask, uint16_t* pNumPartitions,
                                                         uint16_t* pPartitionIdsArray) {
  if (!pPartitionIdsArray)
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_CLTERR_NULL_PARAMETER, "The pPartitionIdsArray parameter is null.");
  if (!pNumPartitions)
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_CLTERR_NULL_PARAMETER, "The pNumPartitions parameter is null.");
  uint16_t count = 0;
  appendIds(variableBlockMask, 128, 255, pPartitionIdsArray, count);
  appendIds(fixedBlockMask, 512, 767, pPartitionIdsArray, count);
  *pNumPartitions = count;
  return OSCLT_ERR_SUCCESS;
}

// The dump of the partition/offset pairs of scratch-pad reads and truncates;
// it lies here so that the teaming layer, below the scratch pad, dumps them too.
#include "mod_lib/ClientDebugConventions.h"
#include "mod_transport/DataTransport.h"

void rDbgPrv_SP_LogPartitionOffsetTypes(LogContextType* context, const char* callerFile, const char* callerFunction,
                                        uint32_t callerLine, uint32_t level, uint32_t count,
                                        const PartitionOffsetType* pOffsetArray) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pOffsetArray, "pOffsetArray is passed as NULL in function ", __LINE__)) return;
  if (!osCltTbl_CheckWillLog(context, level)) return;
  for (uint32_t i = 0; i < count; ++i) {
    RDBGPRV_LINE(dump, " [%u] = {PartitionId = %hu, Offset = %lu}", i, pOffsetArray[i].PartitionId,
                 pOffsetArray[i].Offset);
  }
}

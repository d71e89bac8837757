/*
 * Creates and frees the state that a session keeps for write-in-place extents, tests whether an
 * object's scratch pad holds any, and prints that state for debugging. A new context has its own
 * log and the fixed partition ids and record sizes, but no extent cache and no partition sizes.
 * The test fills in the two partition sizes, which the validation in the storage code then reads
 * to decide whether a manifest must be loaded. Freeing releases the cache along with the context,
 * whoever allocated it.
 */
#include "mod_wip/WIPContext.h"

#include <cstdlib>

#include "mod_scratchpad/ScratchPad.h"

namespace {

// Logs and hands back the code, so that a check can fail in one return statement. The message goes
// through "%s", so a percent sign in it is not taken as a format. Callers that have no context yet
// pass a null log.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

}  // namespace

ErrorNum osCltWIP_InitWIPContext(LogContextType* pOwnerLogContext, WIPContextType** ppWIPContext) {
  // The log is checked first, but the output pointer is still cleared when there is one, so a
  // caller that ignores the error finds null and not a stale pointer.
  if (pOwnerLogContext == nullptr) {
    if (ppWIPContext != nullptr) *ppWIPContext = nullptr;
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The log context handle is null.");
  }
  if (ppWIPContext == nullptr)
    return failWith(pOwnerLogContext, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ppWIPContext is NULL.");
  *ppWIPContext = nullptr;
  // Zeroed memory is the starting state the rest of the code expects: all modes off, WIPChecked
  // clear, the cache pointer null and its count 0. The cache itself is allocated later by
  // osCltWIPPrv_AllocateExtentCache.
  auto* context = static_cast<WIPContextType*>(std::calloc(1, sizeof(WIPContextType)));
  if (context == nullptr) {
    OSCLT_LOG_FAIL(pOwnerLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                   static_cast<unsigned>(sizeof(WIPContextType)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  context->pOwnerLogContext = pOwnerLogContext;
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pOwnerLogContext) != 0) {
    OSCLT_LOG_ERROR(pOwnerLogContext, "Unable to copy log context.");
    // Only the memory is released here. The log was not copied, so osCltTbl_CleanTubeLogContext is
    // not called, and the messages go to the owner's log.
    std::free(context);
    OSCLT_LOG_INFO(pOwnerLogContext, "Failed to initialise WIP Context");
    OSCLT_LOG_GOTO(pOwnerLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  osCltTbl_SetTubeLogSessionInfo(&context->LogContext, OSCLT_LOG_MODULE_WIP, "WIP");
  // The ids and record sizes are constants of the format. The offsets and sizes stay 0 until the
  // object is tested.
  context->WIPManifestPartition.PartitionId = OSCLTWIP_MANIFEST_PARTITION;
  context->WIPManifestPartition.PartitionRecordSize = OSCLTWIP_MANIFEST_RECORD_SIZE;
  context->WIPDataPartition.PartitionId = OSCLTWIP_DATA_PARTITION;
  context->WIPDataPartition.PartitionRecordSize = OSCLTWIP_DATA_RECORD_SIZE;
  *ppWIPContext = context;
  // This line goes through the new context's own log, which is usable only after the copy and the
  // session info above.
  OSCLT_LOG_INFO(&context->LogContext, "WIP Context initalized");
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltWIP_FreeWIPContext(WIPContextType** ppWIPContext) {
  // A second call with the same pointer ends here with an error, because the first one set it to
  // null.
  if (ppWIPContext == nullptr || *ppWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The WIP context pointer is null.");
  WIPContextType* context = *ppWIPContext;
  // The cache may never have been allocated; free accepts null.
  std::free(context->pExtentRecordCache);
  // The log context is embedded in the structure, so it has to be cleaned before the structure is
  // freed.
  osCltTbl_CleanTubeLogContext(&context->LogContext);
  std::free(context);
  *ppWIPContext = nullptr;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltWIPPrv_CheckIfWIPObject(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                      uint8_t* pIsWIPObject) {
  // Computed before the null checks, so that the later ones can log through the context.
  LogContextType* log = pWIPContext != nullptr ? &pWIPContext->LogContext : nullptr;
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  if (pScratchPadContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pScratchPadContext is NULL.");
  if (pIsWIPObject == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pIsWIPObject is NULL.");
  *pIsWIPObject = 0;

  uint8_t manifestKnown = 0;
  uint8_t dataKnown = 0;
  // Both answers are needed, since either partition alone is enough to go on. The second query is
  // skipped when the first one fails.
  ErrorNum status = osCltSP_CheckIfPartitionExists(pScratchPadContext, OSCLTWIP_MANIFEST_PARTITION, &manifestKnown);
  if (status == OSCLT_ERR_SUCCESS)
    status = osCltSP_CheckIfPartitionExists(pScratchPadContext, OSCLTWIP_DATA_PARTITION, &dataKnown);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  if (!manifestKnown && !dataKnown) {
    OSCLT_LOG_INFO(log, "Object is not WIP enabled Yet.");
    return OSCLT_ERR_SUCCESS;
  }

  // The order of this array gives the results their meaning: stats[0] is read as the manifest and
  // stats[1] as the data partition.
  const uint16_t partitions[2] = {OSCLTWIP_MANIFEST_PARTITION, OSCLTWIP_DATA_PARTITION};
  PartitionStatType stats[2] = {};
  uint16_t returned = 0;
  status = osCltSP_PartitionStat(pScratchPadContext, 2, partitions, stats, &returned);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  OSCLT_LOG_INFO(log, "Number of scratch pad partition record returned %d", static_cast<int>(returned));
  // The scratch pad can know a partition for which the stat returns nothing. The object then
  // counts as not WIP, and the context's sizes are left as they were.
  if (returned == 0) {
    OSCLT_LOG_INFO(log, "Object is not WIP enabled Yet.");
    return OSCLT_ERR_SUCCESS;
  }
  OSCLT_LOG_INFO(log, "Object contain WIP.");
  *pIsWIPObject = 1;
  // These sizes are the input of osCltWIPPrv_isValidWIPObject. When only one record came back, it
  // is taken as the manifest's and the data size is set to 0.
  pWIPContext->WIPManifestPartition.PartitionSize = stats[0].LogicalSize;
  pWIPContext->WIPDataPartition.PartitionSize = returned > 1 ? stats[1].LogicalSize : 0;
  return OSCLT_ERR_SUCCESS;
}

void rDbgPrv_LogWIPExtentRecordType(RDBGPRV_DUMP_ARGS, const WIPExtentRecordType* pExtentRecord) {
  RDBGPRV_DUMP(dump);
  // The null check comes before the level check, so a null pointer is handled even when the level
  // would not be logged.
  if (!dump.begin(pExtentRecord, "pExtentRecord is passed as NULL in function ", __LINE__)) return;
  if (!osCltTbl_CheckWillLog(context, level)) return;
  RDBGPRV_LINE(dump, "LogicalOffset : %lu, PhysicalOffset : %lu, Size : %lu.", pExtentRecord->LogicalOffset,
               pExtentRecord->PhysicalOffset, pExtentRecord->Size);
}

void rDbgPrv_LogWIPPartitionType(RDBGPRV_DUMP_ARGS, const WIPPartitionType* pPartition) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pPartition, "Partition pointer is passed as NULL in function ", __LINE__)) return;
  if (!osCltTbl_CheckWillLog(context, level)) return;
  RDBGPRV_LINE(dump, "Partition Id: %u", unsigned{pPartition->PartitionId});
  RDBGPRV_LINE(dump, "Partition Offset: %lu.", pPartition->PartitionOffset);
  RDBGPRV_LINE(dump, "Partition Size: %lu.", pPartition->PartitionSize);
  RDBGPRV_LINE(dump, "Partition Record Size: %u", pPartition->PartitionRecordSize);
}

void rDbgPrv_LogWIPContextType(RDBGPRV_DUMP_ARGS, const WIPContextType* pWIPContext) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pWIPContext, "pWIPContext is passed as NULL in function ", __LINE__)) return;
  // Leaving here avoids walking the cache, which can mean up to 20000 nested extent dumps.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  using rdbgprv::yesNo;
  const WIPContextType& c = *pWIPContext;
  RDBGPRV_LINE(dump, "WIPMode : %s.", yesNo(c.WIPMode));
  RDBGPRV_LINE(dump, "WIPWriteMode : %s.", yesNo(c.WIPWriteMode));
  RDBGPRV_LINE(dump, "WIPInterceptWrite : %s.", yesNo(c.WIPInterceptWrite));
  RDBGPRV_LINE(dump, "InterceptedExtentRecordIndex : %u.", c.InterceptedExtentRecordIndex);
  RDBGPRV_LINE(dump, "ExtentRecordCacheSize : %u.", c.ExtentRecordCacheSize);
  if (c.pExtentRecordCache == nullptr) {
    RDBGPRV_LINE(dump, "pExtentRecordCache : NULL.");
  } else {
    // The count is capped at the number of records the cache is allocated for, so a damaged count
    // cannot make the dump read past it. A count of 25000 would print 20000 records.
    const uint32_t cached =
        c.ExtentRecordCacheSize < OSCLTWIP_EXTENT_CACHE_RECORDS ? c.ExtentRecordCacheSize : OSCLTWIP_EXTENT_CACHE_RECORDS;
    for (uint32_t index = 0; index < cached; ++index) {
      RDBGPRV_LINE(dump, "WIP Extent Record : %u.", index);
      rDbgPrv_LogWIPExtentRecordType(RDBGPRV_NESTED(dump), &c.pExtentRecordCache[index]);
    }
  }
  RDBGPRV_LINE(dump, "WIP Manifest Partition :");
  rDbgPrv_LogWIPPartitionType(RDBGPRV_NESTED(dump), &c.WIPManifestPartition);
  RDBGPRV_LINE(dump, " WIP Data Partition :");
  rDbgPrv_LogWIPPartitionType(RDBGPRV_NESTED(dump), &c.WIPDataPartition);
  RDBGPRV_LINE(dump, "ObjectOffset : %lu.", c.ObjectOffset);
  RDBGPRV_LINE(dump, "ObjectSize : %lu.", c.ObjectSize);
  RDBGPRV_LINE(dump, "PreviousSeekFailed : %s.", yesNo(c.PreviousSeekFailed));
  RDBGPRV_LINE(dump, "PreviousWriteLowBandwidthMode : %s.", yesNo(c.PreviousWriteLowBandwidthMode));
  RDBGPRV_LINE(dump, "PreviousWriteDataBufferSize : %u.", c.PreviousWriteDataBufferSize);
  RDBGPRV_LINE(dump, "PreviousReadLowBandwidthMode : %s.", yesNo(c.PreviousReadLowBandwidthMode));
  RDBGPRV_LINE(dump, "PreviousReadDataBufferSize : %u.", c.PreviousReadDataBufferSize);
}

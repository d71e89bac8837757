/*
 * Creates, frees and dumps the catalog-map context. Creation copies the owner's log into the
 * context, then allocates the extent record cache; the caller's pointer is set only when both have
 * succeeded. Freeing runs the other way and writes its last line to the owner's log, because the
 * context's own log is gone by then. That makes the owner's log context a precondition: it must
 * outlive the catalog-map context. The dump functions read the context without changing it.
 */
#include "mod_catmap/CatMap.h"

#include <cstdlib>
#include <new>

namespace {

constexpr const char* kEnterInit =
    "------------------------------ Entering osCltCatMap_InitCatMap -----------------------------";
constexpr const char* kLeaveInit =
    "------------------------------ Leaving osCltCatMap_InitCatMap -----------------------------";
constexpr const char* kEnterFree =
    "------------------------------ Entering osCltCatMap_FreeCatMap -----------------------------";
constexpr const char* kLeaveFree =
    "------------------------------ Leaving osCltCatMap_FreeCatMap -----------------------------";

}  // namespace

ErrorNum osCltCatMap_InitCatMap(LogContextType* pLogContext, CatMapContextType** ppCatMapContext) {
  if (pLogContext == nullptr) {
    OSCLT_LOG_ERROR(nullptr, "The log context handle is null.");
    // With no log there is still an output pointer to clear, so that a caller who ignores the
    // status does not use a stale context.
    if (ppCatMapContext != nullptr) *ppCatMapContext = nullptr;
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (ppCatMapContext == nullptr) {
    OSCLT_LOG_ERROR(pLogContext, "The filemap context pointer is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  *ppCatMapContext = nullptr;
  // The zeroed block starts the cache pointer, the cache index and the start record index at null
  // and 0.
  auto* context = static_cast<CatMapContextType*>(std::calloc(1, sizeof(CatMapContextType)));
  if (context == nullptr) {
    OSCLT_LOG_ERROR(pLogContext, "Failed to allocate %u bytes of memory.",
                    static_cast<unsigned>(sizeof(CatMapContextType)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // Kept for osCltCatMap_FreeCatMap, which needs somewhere to log after the copy has been cleaned.
  context->pOwnerLogContext = pLogContext;
  // Failures up to here are logged to the owner, since the copy is not usable yet; later ones go
  // to the copy.
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    OSCLT_LOG_ERROR(pLogContext, "Unable to copy log context.");
    std::free(context);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  osCltTbl_SetTubeLogSessionInfo(&context->LogContext, OSCLT_LOG_MODULE_CMAPC, "CM");
  OSCLT_LOG_INFO(&context->LogContext, "%s", kEnterInit);
  // 1820 records of 36 bytes make 65520 bytes, 16 short of 64 KiB; one more record would exceed
  // it.
  constexpr size_t cacheBytes = sizeof(ExtentRecordType) * OSCLT_CATMAP_EXTENT_CACHE_RECORDS;
  context->pExtentRecordCache = static_cast<ExtentRecordType*>(std::malloc(cacheBytes));
  if (context->pExtentRecordCache == nullptr) {
    OSCLT_LOG_ERROR(&context->LogContext, "Failed to allocate %u bytes of memory.", static_cast<unsigned>(cacheBytes));
    // The copied log has to be cleaned before the block that contains it is freed.
    osCltTbl_CleanTubeLogContext(&context->LogContext);
    std::free(context);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // The cache comes from malloc and holds no meaningful bytes yet. A count of 0 keeps readers away
  // from them.
  context->NumberExtentRecordCached = 0;
  *ppCatMapContext = context;
  OSCLT_LOG_INFO(&context->LogContext, "%s", kLeaveInit);
  return 0;
}

ErrorNum osCltCatMap_FreeCatMap(CatMapContextType** ppCatMapContext) {
  if (ppCatMapContext == nullptr) {
    OSCLT_LOG_ERROR(nullptr, "The filemap context pointer is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  CatMapContextType* context = *ppCatMapContext;
  if (context == nullptr) {
    OSCLT_LOG_ERROR(nullptr, "The given filemap context is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  OSCLT_LOG_INFO(&context->LogContext, "%s", kEnterFree);
  // The dump reads the cached records and writes to the context's log, so it has to come before
  // both are released.
  rDbgPrv_CatMap_LogCatMapContextType(&context->LogContext, __FILE__, __func__, __LINE__,
                                      OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  osCltTbl_CleanTubeLogContext(&context->LogContext);
  // Read out before the context is freed, because the leaving line still needs it.
  LogContextType* owner = context->pOwnerLogContext;
  std::free(context->pExtentRecordCache);
  std::free(context);
  *ppCatMapContext = nullptr;
  OSCLT_LOG_INFO(owner, "%s", kLeaveFree);
  return 0;
}

void rDbgPrv_CatMap_LogExtentRecordType(RDBGPRV_DUMP_ARGS, const ExtentRecordType* pExtentRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pExtentRecord, "pExtentRecord is passed as NULL in function ", __LINE__)) return;
  const ExtentRecordType record = *pExtentRecord;
  RDBGPRV_LINE(dump, "ExtentRecord.LogicalOffset = %lu.", record.LogicalOffset);
  RDBGPRV_LINE(dump, "ExtentRecord.ExtentSize = %lu.", record.ExtentSize);
  RDBGPRV_LINE(dump, "ExtentRecord.ExtentStored = %lu.", record.ExtentStored);
  RDBGPRV_LINE(dump, "ExtentRecord.DataObjectID = %u.", record.DataObjectID);
  // The record is packed, which puts this 8-byte field at byte 28. Read it by value and do not
  // take a pointer to it.
  RDBGPRV_LINE(dump, "ExtentRecord.DataObjectOffset = %lu.", record.DataObjectOffset);
}

void rDbgPrv_CatMap_LogCatMapContextType(RDBGPRV_DUMP_ARGS, const CatMapContextType* pCatMapContext) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCatMapContext, "pCatMapContext is passed as NULL in function ", __LINE__)) return;
  const CatMapContextType& c = *pCatMapContext;
  RDBGPRV_LINE(dump, "pCatMapContext RECORD:");
  RDBGPRV_LINE(dump, "pCatMapContext.NumberExtentRecordCached = %u.", c.NumberExtentRecordCached);
  RDBGPRV_LINE(dump, "pCatMapContext.CurrentExtentRecordCacheIndex = %u.", c.CurrentExtentRecordCacheIndex);
  RDBGPRV_LINE(dump, "pCatMapContext.StartExtentRecordIndex = %lu.", c.StartExtentRecordIndex);
  // A context without a cache still has its counters dumped.
  if (c.pExtentRecordCache == nullptr) return;
  // Limits the loop to the allocated records: a count of 2000 would dump 1820 and not read past
  // the block.
  const uint32_t cached = c.NumberExtentRecordCached < OSCLT_CATMAP_EXTENT_CACHE_RECORDS
                              ? c.NumberExtentRecordCached
                              : OSCLT_CATMAP_EXTENT_CACHE_RECORDS;
  for (uint32_t index = 0; index < cached; ++index) {
    rDbgPrv_CatMap_LogExtentRecordType(RDBGPRV_NESTED(dump), &c.pExtentRecordCache[index]);
  }
}

// The catalog-map context every command and data session owns: the maps' own
// log and the extent record cache of the compound map.
#pragma once

#include <cstdint>

#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

#pragma pack(push, 1)
// One extent of a compound object: where a logical range lives among the
// numbered data objects.
struct ExtentRecordType {
  uint64_t LogicalOffset;
  uint64_t ExtentSize;
  uint64_t ExtentStored;
  uint32_t DataObjectID;
  uint64_t DataObjectOffset;
};
#pragma pack(pop)
static_assert(sizeof(ExtentRecordType) == 36);

// Records the extent cache holds: one cache block stays within 64 KiB.
inline constexpr uint32_t OSCLT_CATMAP_EXTENT_CACHE_RECORDS = 1820;

struct CatMapContextType {
  LogContextType* pOwnerLogContext;  // the owning session's log
  LogContextType LogContext;         // module 10, tag "CM"
  ExtentRecordType* pExtentRecordCache;
  uint32_t NumberExtentRecordCached;
  uint32_t CurrentExtentRecordCacheIndex;
  uint64_t StartExtentRecordIndex;
};

// Makes a context logging through a copy of the owner's log; the pointer
// ppCatMapContext addresses is null on every failure. 0, -1100, -1101 or -1000.
ErrorNum osCltCatMap_InitCatMap(LogContextType* pLogContext, CatMapContextType** ppCatMapContext);
// Frees the context and nulls the caller's pointer; -1100 when either is null.
ErrorNum osCltCatMap_FreeCatMap(CatMapContextType** ppCatMapContext);

void rDbgPrv_CatMap_LogExtentRecordType(RDBGPRV_DUMP_ARGS, const ExtentRecordType* pExtentRecord);
void rDbgPrv_CatMap_LogCatMapContextType(RDBGPRV_DUMP_ARGS, const CatMapContextType* pCatMapContext);

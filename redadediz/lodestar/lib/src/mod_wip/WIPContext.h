// Write-in-place (WIP) extents: byte ranges at an object's end that stay
// rewritable because their bytes live in two partitions of the object's
// scratch pad (data 512, manifest 767) instead of the object's data. Every
// data session, and every parent opened in it, owns one WIPContextType. All
// functions run with the data session's mutex held.
#pragma once

#include <cstdint>

#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

struct ScratchPadContextType;

inline constexpr uint16_t OSCLTWIP_MANIFEST_PARTITION = 767;
inline constexpr uint32_t OSCLTWIP_MANIFEST_RECORD_SIZE = 65536;
inline constexpr uint16_t OSCLTWIP_DATA_PARTITION = 512;
inline constexpr uint32_t OSCLTWIP_DATA_RECORD_SIZE = 4096;
inline constexpr uint32_t OSCLTWIP_EXTENT_CACHE_RECORDS = 20000;

struct WIPExtentRecordType {
  uint64_t LogicalOffset;   // the extent's first byte in the object
  uint64_t PhysicalOffset;  // its first byte in the WIP data partition
  uint64_t Size;
};

struct WIPPartitionType {
  uint16_t PartitionId;
  uint32_t PartitionRecordSize;
  uint64_t PartitionOffset;  // just after the last read or write
  uint64_t PartitionSize;
};

struct WIPContextType {
  LogContextType* pOwnerLogContext;
  LogContextType LogContext;  // a copy of the owner's, module 12 "WIP"
  uint8_t WIPChecked;         // the object was tested (or set up); the public seeks test while clear
  uint8_t WIPMode;            // set up: the public seeks, reads and writes go through the intercepts
  uint8_t WIPWriteMode;
  uint8_t WIPInterceptWrite;  // the write position lies inside an extent
  uint32_t InterceptedExtentRecordIndex;
  WIPExtentRecordType* pExtentRecordCache;  // OSCLTWIP_EXTENT_CACHE_RECORDS, by LogicalOffset; owned
  uint32_t ExtentRecordCacheSize;
  WIPPartitionType WIPManifestPartition;
  WIPPartitionType WIPDataPartition;
  uint64_t ObjectOffset;  // logical position of the next byte read or written
  uint64_t ObjectSize;    // logical size, extents included
  uint8_t PreviousSeekFailed;
  uint8_t PreviousWriteLowBandwidthMode;
  uint32_t PreviousWriteDataBufferSize;
  uint8_t PreviousReadLowBandwidthMode;
  uint32_t PreviousReadDataBufferSize;
};

// Creates a context logging through a copy of the owner's log; the caller's
// pointer is null on every failure.
ErrorNum osCltWIP_InitWIPContext(LogContextType* pOwnerLogContext, WIPContextType** ppWIPContext);
// Frees the context and its extent cache and nulls the caller's pointer.
ErrorNum osCltWIP_FreeWIPContext(WIPContextType** ppWIPContext);

// The test itself on one WIP context and its scratch pad: one stat request
// when the scratch pad knows either WIP partition, none otherwise.
ErrorNum osCltWIPPrv_CheckIfWIPObject(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                      uint8_t* pIsWIPObject);

void rDbgPrv_LogWIPExtentRecordType(RDBGPRV_DUMP_ARGS, const WIPExtentRecordType* pExtentRecord);
void rDbgPrv_LogWIPPartitionType(RDBGPRV_DUMP_ARGS, const WIPPartitionType* pPartition);
void rDbgPrv_LogWIPContextType(RDBGPRV_DUMP_ARGS, const WIPContextType* pWIPContext);

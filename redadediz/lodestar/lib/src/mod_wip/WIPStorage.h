// The primitives under the write-in-place layer, on one WIP context and its
// scratch pad: the extent lookup, the manifest append, the cut of the
// extents at a logical offset, the byte moves in the data partition, the
// validation of the two partitions against the object's size and the load of
// the manifest into the extent cache. The data session's wrappers (mod_data)
// hand them the session's own contexts or those of an open parent.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_stats/ClientStats.h"
#include "mod_wip/WIPContext.h"

// The manifest partition: one leading byte, then one 24-byte big-endian
// record (logical offset, physical offset, size) per extent.
inline constexpr uint64_t OSCLTWIP_MANIFEST_RECORD_BYTES = 24;
inline constexpr uint64_t OSCLTWIP_MANIFEST_LEAD_BYTES = 1;
// The largest manifest the extent cache can take.
inline constexpr uint64_t OSCLTWIP_MAXIMUM_MANIFEST_BYTES =
    OSCLTWIP_MANIFEST_LEAD_BYTES + OSCLTWIP_MANIFEST_RECORD_BYTES * OSCLTWIP_EXTENT_CACHE_RECORDS;

// Binary search of the cache: found with the index of the extent holding the
// offset, else not found with the index an extent holding it would take.
// A context in WIP mode without a cache answers -1000.
ErrorNum osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(WIPContextType* pWIPContext, uint64_t logicalOffset,
                                                         uint32_t* pExtentRecordIndex, uint8_t* pExtentRecordFound);
// Appends one record to the manifest (with the leading byte when it is empty).
// The cache is the caller's to keep in step.
ErrorNum osCltWIPPrv_WriteToWIPManifestFile(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                            ClientStatsContext* pClientStatsContext,
                                            const WIPExtentRecordType* pExtentRecord);
// Adds the record at the end of the extent cache and appends it to the
// manifest; a failed append takes it out of the cache again, so that the
// cache never holds an extent the next open would not find. -1402 when the
// cache is full, -1000 when it is not loaded.
ErrorNum osCltWIPPrv_AppendExtentRecord(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                        ClientStatsContext* pClientStatsContext,
                                        const WIPExtentRecordType* pExtentRecord);
// Drops the extents at and beyond logicalOffset, cuts one that holds it and
// truncates both partitions to match. Needs WIPWriteMode.
ErrorNum osCltWIPPrv_TruncateWIPManifestOf(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                           ClientStatsContext* pClientStatsContext, uint64_t logicalOffset);
// Writes data at physical offset fileOffset inside the extent.
ErrorNum osCltWIPPrv_WriteToWIPPartition(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                         ClientStatsContext* pClientStatsContext,
                                         const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                         const BufferType* data);
// Reads data->BufferSize bytes at physical offset fileOffset inside the extent.
ErrorNum osCltWIPPrv_ReadFromWIPPartition(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                          ClientStatsContext* pClientStatsContext, uint8_t requireWIPMode,
                                          const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                          BufferType* data);

// Checks the partition sizes the WIP test loaded against ObjectSize,
// repairing an own object's partitions and refusing a parent's.
ErrorNum osCltWIPPrv_isValidWIPObject(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                      uint8_t isCopyDestination, uint8_t* pIsValidWIP, uint8_t* pLoadWIPManifest);
// Reads manifestSize bytes of manifest into the (allocated) extent cache.
ErrorNum osCltWIPPrv_ReadFromWIPManifestPartition(WIPContextType* pWIPContext,
                                                  ScratchPadContextType* pScratchPadContext,
                                                  ClientStatsContext* pClientStatsContext, uint64_t manifestSize);
// Decodes and checks ExtentRecordCacheSize records of manifest.
ErrorNum osCltWIPPrv_PopulateWIPManifest(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                         ClientStatsContext* pClientStatsContext, const BufferType* manifest);

// The extent cache: allocated once (20000 records), emptied, or released.
ErrorNum osCltWIPPrv_AllocateExtentCache(WIPContextType* pWIPContext);
void osCltWIPPrv_ReleaseExtentCache(WIPContextType* pWIPContext);

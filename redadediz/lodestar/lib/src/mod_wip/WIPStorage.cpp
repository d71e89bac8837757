/*
 * Keeps three views of an object's extents in step: the ordered record cache in memory, the
 * manifest partition with the same records in big-endian form, and the data partition with the
 * extents' bytes. On opening, the partition sizes are validated first; if a manifest must be
 * loaded, it is read and its records are checked into the allocated cache, with repairs unless the
 * object is a parent. Afterwards appends and truncations change cache and partitions together,
 * while reads and writes move bytes inside one extent. The partition sizes held in the context
 * decide where the next manifest record goes, so they are advanced after the scratch pad call has
 * succeeded.
 */
#include "mod_wip/WIPStorage.h"

#include <endian.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mod_scratchpad/ScratchPad.h"

namespace {

// Logs a fixed text and returns the code, for checks that fail in one statement. The log is null
// when the context itself was the missing argument.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// The failure line prints the code as Printed: the texts differ in "%d" and "%ld".
template <typename Printed = long>
ErrorNum addDeltas(LogContextType* log, ClientStatsContext* stats, const ClientThroughputStatistics& deltas,
                   const char* format) {
  // The deltas of one transfer are added in a single call. A failure here is returned to the
  // caller, although the transfer itself may already have happened.
  const ErrorNum status = osCltStats_SafeIncStats(stats, &deltas);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, format, static_cast<Printed>(status));
  return status;
}

// The first byte after the extent in the data partition, not in the object. With PhysicalOffset
// 100 and Size 50 it is 150, which is also where a directly following extent's bytes would start.
uint64_t endOf(const WIPExtentRecordType& e) { return e.PhysicalOffset + e.Size; }

void logRecord(WIPContextType* wip, const WIPExtentRecordType& e) {
  OSCLT_LOG_INFO(&wip->LogContext, "LogicalOffset : %" PRIu64 ", PhysicalOffset : %" PRIu64 ", Size : %" PRIu64 ".",
                 e.LogicalOffset, e.PhysicalOffset, e.Size);
}

// Truncates one partition and keeps the context's view of it; the scratch
// pad's code is logged, -1000 returned.
ErrorNum truncatePartition(WIPContextType* wip, ScratchPadContextType* sp, WIPPartitionType& partition,
                           uint64_t offset, const char* format) {
  // On failure the context's offset and size are left alone, so they still describe the partition
  // as last known.
  const ErrorNum status = osCltSP_PartitionTruncate(sp, partition.PartitionId, offset);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&wip->LogContext, OSCLT_ERR_INTERNAL_ERROR, format, static_cast<int>(status));
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Size and position both move to the cut. The manifest writer appends at PartitionSize, so a
  // stale value would leave a gap or place the next record wrongly.
  partition.PartitionOffset = partition.PartitionSize = offset;
  return OSCLT_ERR_SUCCESS;
}

// Truncation of the cut: the message names the partition and the offset.
ErrorNum cutPartition(WIPContextType* wip, ScratchPadContextType* sp, WIPPartitionType& partition, uint64_t offset) {
  // Does the same as truncatePartition, but its failure text gives the partition and the offset
  // where the other one prints the scratch pad's status.
  const uint16_t id = partition.PartitionId;
  if (osCltSP_PartitionTruncate(sp, id, offset) != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&wip->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                   "Unable to truncate WIPExtent Partition %u to offset %" PRIu64 ".", unsigned{id}, offset);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  partition.PartitionOffset = partition.PartitionSize = offset;
  return OSCLT_ERR_SUCCESS;
}

// Checks common to the byte moves in the data partition.
ErrorNum checkExtentRange(WIPContextType* wip, const WIPExtentRecordType& e, uint64_t fileOffset, uint64_t size,
                          const char* beyond) {
  // The offset is one in the data partition, and the extent's end is exclusive. For an extent at
  // 100 with size 50, offset 149 with 1 byte passes, offset 150 fails here, and offset 140 with 20
  // bytes fails below because 160 lies beyond 150. The caller supplies the second message because
  // reads and writes word it differently.
  if (fileOffset < e.PhysicalOffset || fileOffset >= endOf(e)) {
    OSCLT_LOG_FAIL(&wip->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                   "Unexpected error. fileOffset '%" PRIu64 "' out of extent range.", fileOffset);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (fileOffset + size > endOf(e)) return failWith(&wip->LogContext, OSCLT_ERR_INTERNAL_ERROR, beyond);
  return OSCLT_ERR_SUCCESS;
}

// The failure reset of the validation.
ErrorNum resetPartitions(WIPContextType* wip, ErrorNum status) {
  wip->WIPManifestPartition = WIPPartitionType{};
  wip->WIPDataPartition = WIPPartitionType{};
  wip->WIPChecked = 0;
  return status;
}

}  // namespace

// Makes sure that the record array exists and is empty. An array left from earlier use is kept and
// its old contents stay in place; setting the count to 0 is what discards them. The array has its
// full size of 20000 records from the start, so appending never has to move it.
ErrorNum osCltWIPPrv_AllocateExtentCache(WIPContextType* pWIPContext) {
  pWIPContext->ExtentRecordCacheSize = 0;
  if (pWIPContext->pExtentRecordCache != nullptr) return OSCLT_ERR_SUCCESS;
  pWIPContext->pExtentRecordCache =
      static_cast<WIPExtentRecordType*>(std::calloc(OSCLTWIP_EXTENT_CACHE_RECORDS, sizeof(WIPExtentRecordType)));
  if (pWIPContext->pExtentRecordCache == nullptr)
    return failWith(&pWIPContext->LogContext, OSCLT_CLTERR_MALLOC_FAILURE,
                    "Unable to allocate memory for WIP extent cache.");
  return OSCLT_ERR_SUCCESS;
}

// The count is cleared together with the pointer, because the lookup treats a missing cache with a
// nonzero count as an error. Calling this without a cache does no harm.
void osCltWIPPrv_ReleaseExtentCache(WIPContextType* pWIPContext) {
  std::free(pWIPContext->pExtentRecordCache);
  pWIPContext->pExtentRecordCache = nullptr;
  pWIPContext->ExtentRecordCacheSize = 0;
}

// Binary search for the extent that contains a byte of the object. When there is none, the index
// tells where the offset falls: the first extent that starts after it, or the count when no extent
// does. Truncation relies on that index. The search is correct only while the records are ordered
// by LogicalOffset and do not overlap, as loading a manifest checks.
ErrorNum osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(WIPContextType* pWIPContext, uint64_t logicalOffset,
                                                         uint32_t* pExtentRecordIndex, uint8_t* pExtentRecordFound) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  LogContextType* log = &pWIPContext->LogContext;
  if (pExtentRecordIndex == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecordIndex is NULL.");
  if (pExtentRecordFound == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecordFound is NULL.");
  *pExtentRecordIndex = 0;
  *pExtentRecordFound = 0;
  // A failed copy set-up can leave a context in WIP mode without its cache:
  // answering "no extents" would hand out the object's zeros as extent bytes.
  if (pWIPContext->pExtentRecordCache == nullptr && (pWIPContext->WIPMode || pWIPContext->ExtentRecordCacheSize))
    return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "WIP extent cache is not loaded.");
  const uint32_t count = pWIPContext->ExtentRecordCacheSize;
  // An empty cache outside the case above is a normal answer: success, not found, index 0.
  if (count == 0) {
    OSCLT_LOG_DEBUG(log, "There are no WIP extents in cache.");
    return OSCLT_ERR_SUCCESS;
  }
  const WIPExtentRecordType* cache = pWIPContext->pExtentRecordCache;
  uint32_t low = 0;
  uint32_t high = count;  // exclusive
  // With extents at 100 and 200, both of size 50, offset 170 is tried against the second (200 is
  // greater, so high becomes 1), then against the first (170 - 100 = 70 is not below 50, so low
  // becomes 1). The loop ends with index 1, not found.
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const WIPExtentRecordType& e = cache[middle];
    // The first comparison keeps the unsigned subtraction from wrapping. Comparing the distance
    // with Size avoids forming LogicalOffset + Size, which could overflow for a damaged record.
    if (e.LogicalOffset <= logicalOffset && logicalOffset - e.LogicalOffset < e.Size) {
      *pExtentRecordIndex = middle;
      *pExtentRecordFound = 1;
      return OSCLT_ERR_SUCCESS;
    }
    if (e.LogicalOffset <= logicalOffset)
      low = middle + 1;
    else
      high = middle;
  }
  *pExtentRecordIndex = low;
  return OSCLT_ERR_SUCCESS;
}

// Appends one record at the manifest's known end and leaves the cache to the caller. The context's
// size must therefore match the partition before the call, which is why truncation cuts the
// partition first and then calls this to put back a shortened record.
ErrorNum osCltWIPPrv_WriteToWIPManifestFile(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                            ClientStatsContext* pClientStatsContext,
                                            const WIPExtentRecordType* pExtentRecord) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is null.");
  LogContextType* log = &pWIPContext->LogContext;
  if (pScratchPadContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter :  pScratchPadContext is null.");
  if (pClientStatsContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter :  pClientStatsContext is null.");
  if (pExtentRecord == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter :  pExtentRecord is null.");

  WIPPartitionType& manifest = pWIPContext->WIPManifestPartition;
  uint8_t bytes[OSCLTWIP_MANIFEST_LEAD_BYTES + OSCLTWIP_MANIFEST_RECORD_BYTES] = {};
  // The very first record also carries the lead bytes, which are zeros here. They are recognised
  // as missing by a partition size of 0, so a cut that empties the manifest must go down to 0, and
  // a cut that keeps the lead must leave the size nonzero.
  const size_t lead = manifest.PartitionSize == 0 ? OSCLTWIP_MANIFEST_LEAD_BYTES : 0;
  // The three fields are stored big-endian in the order logical offset, physical offset, size, 24
  // bytes together. The loader reads them back in the same order.
  const uint64_t fields[3] = {htobe64(pExtentRecord->LogicalOffset), htobe64(pExtentRecord->PhysicalOffset),
                              htobe64(pExtentRecord->Size)};
  std::memcpy(bytes + lead, fields, sizeof fields);
  const uint64_t count = lead + OSCLTWIP_MANIFEST_RECORD_BYTES;
  logRecord(pWIPContext, *pExtentRecord);
  OSCLT_LOG_INFO(log, "Writing Manifest record to Manifest Partition Offset:%" PRIu64 ", Size:%" PRIu64
                 ", Record Size:%d.", manifest.PartitionSize, count, static_cast<int>(OSCLTWIP_MANIFEST_RECORD_SIZE));

  ClientThroughputStatistics deltas{};
  const ScratchPadExtentType extent{manifest.PartitionSize, count};
  const BufferType data{static_cast<uint32_t>(count), bytes};
  // The extent starts at PartitionSize and not at PartitionOffset, so the write is an append
  // wherever the position stands.
  const ErrorNum written = osCltSP_PartitionWrite(pScratchPadContext, OSCLTWIP_MANIFEST_PARTITION,
                                                  OSCLTWIP_MANIFEST_RECORD_SIZE, &extent, &data, &deltas);
  if (written != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_ERROR(log, "Unable to write WIP manifest record to manifest file. Error : %d", static_cast<int>(written));
  // The statistics are added even when the write failed, so whatever the scratch pad put into the
  // deltas is still counted.
  const ErrorNum counted = addDeltas<int>(log, pClientStatsContext, deltas, "Unable to update stats counters. Error : %d");
  if (written == OSCLT_ERR_SUCCESS && counted == OSCLT_ERR_SUCCESS) {
    // Both values advance by the lead plus the record, or by the record alone, and only when the
    // write and the statistics succeeded.
    manifest.PartitionOffset += count;
    manifest.PartitionSize += count;
    return OSCLT_ERR_SUCCESS;
  }
  // When both failed, the write's error is the one returned.
  const ErrorNum status = written != OSCLT_ERR_SUCCESS ? written : counted;
  OSCLT_LOG_GOTO(log, status);
  return status;
}

// Adds an extent to the cache and to the manifest, or to neither. The order is not checked here:
// the caller must pass a record that starts at or after the end of the last extent, or later
// lookups go wrong.
ErrorNum osCltWIPPrv_AppendExtentRecord(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                        ClientStatsContext* pClientStatsContext,
                                        const WIPExtentRecordType* pExtentRecord) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  WIPContextType& wip = *pWIPContext;
  LogContextType* log = &wip.LogContext;
  if (pExtentRecord == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter :  pExtentRecord is null.");
  if (wip.pExtentRecordCache == nullptr) return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "WIP extent cache is not loaded.");
  // The cache has a fixed size and the loader refuses a manifest with more records, so a further
  // extent is turned down before anything is written.
  if (wip.ExtentRecordCacheSize >= OSCLTWIP_EXTENT_CACHE_RECORDS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                   "WIP Extent manifest cache full. Current cache size : %u, Max : %u.", wip.ExtentRecordCacheSize,
                   OSCLTWIP_EXTENT_CACHE_RECORDS);
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  wip.pExtentRecordCache[wip.ExtentRecordCacheSize++] = *pExtentRecord;
  const ErrorNum status =
      osCltWIPPrv_WriteToWIPManifestFile(&wip, pScratchPadContext, pClientStatsContext, pExtentRecord);
  // Removes the entry added above, so the cache does not list an extent that the manifest write
  // reported as failed. The slot's contents can stay, since the count hides them.
  if (status != OSCLT_ERR_SUCCESS) wip.ExtentRecordCacheSize -= 1;
  return status;
}

// Drops the extents, or the part of one, that lie at or after a logical offset. Take extents
// {1000, 0, 100} and {2000, 100, 50} as logical offset, physical offset and size. A cut at 2020
// keeps both and shortens the second to 20 bytes, with the data partition cut to 120. A cut at
// 1500 or at exactly 2000 drops the second, and the data partition is cut to 100. A cut at 3000
// changes nothing.
ErrorNum osCltWIPPrv_TruncateWIPManifestOf(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                           ClientStatsContext* pClientStatsContext, uint64_t logicalOffset) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  WIPContextType& wip = *pWIPContext;
  LogContextType* log = &wip.LogContext;
  OSCLT_LOG_INFO(log, "logicalOffset : %" PRIu64, logicalOffset);
  if (!wip.WIPWriteMode)
    return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpected error. WIP write mode not set.");
  uint32_t index = 0;
  uint8_t found = 0;
  ErrorNum status = osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(&wip, logicalOffset, &index, &found);
  if (status != OSCLT_ERR_SUCCESS) return status;
  OSCLT_LOG_INFO(log, "Extent index : %u, Found : %s.", index, yesNo(found));
  // The index equals the count when the offset lies after the last extent, and also when there are
  // no extents, so nothing has to be cut.
  if (index >= wip.ExtentRecordCacheSize) {
    OSCLT_LOG_INFO(log, "WIP extent index out of range. Nothing to do.");
    return OSCLT_ERR_SUCCESS;
  }
  WIPExtentRecordType& e = wip.pExtentRecordCache[index];
  // True only when the offset falls inside the extent after its first byte. For an extent that
  // starts at or after the offset, the whole record goes.
  const bool shorten = e.LogicalOffset < logicalOffset;
  // The position of record number index in the manifest, so the cut removes this record and those
  // after it. A shortened record is removed too, because it is written again as an append.
  uint64_t manifestCut = OSCLTWIP_MANIFEST_RECORD_BYTES * index + OSCLTWIP_MANIFEST_LEAD_BYTES;
  uint64_t dataCut = 0;
  if (shorten) {
    OSCLT_LOG_DEBUG(log, "Last manifest record needs update. So first remove(truncate) the last record and write "
                         "modified one ");
    e.Size = logicalOffset - e.LogicalOffset;
    wip.ExtentRecordCacheSize = index + 1;
    // Size has just been reduced, so this is the physical end of what remains of the extent.
    dataCut = e.PhysicalOffset + e.Size;
  } else {
    wip.ExtentRecordCacheSize = index;
    // With no extent left, both partitions go to 0. The lead bytes go as well, and the next
    // manifest write puts them back.
    if (index == 0)
      manifestCut = 0;
    else
      dataCut = endOf(wip.pExtentRecordCache[index - 1]);
  }
  // The manifest is cut before the data. If a later step fails, the data partition is left with
  // bytes beyond the last record, which loading can trim, instead of a record whose bytes are
  // gone, which loading refuses.
  if ((status = cutPartition(&wip, pScratchPadContext, wip.WIPManifestPartition, manifestCut)) != OSCLT_ERR_SUCCESS)
    return status;
  // The record must be written after the cut, since the writer appends at the size that the cut
  // has just set. For index 0 that size is the lead alone, so no second lead is added.
  if (shorten && osCltWIPPrv_WriteToWIPManifestFile(&wip, pScratchPadContext, pClientStatsContext, &e) !=
                     OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to write modified manifest record %u to offset %" PRIu64 ".",
                   index, manifestCut);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return cutPartition(&wip, pScratchPadContext, wip.WIPDataPartition, dataCut);
}

// Writes bytes into an extent, either new ones at the end of the data partition or over existing
// ones. The offset counts from the start of the partition, and the whole buffer must lie inside
// the given extent. The record is used only for that check and is not changed.
ErrorNum osCltWIPPrv_WriteToWIPPartition(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                         ClientStatsContext* pClientStatsContext,
                                         const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                         const BufferType* data) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  LogContextType* log = &pWIPContext->LogContext;
  if (pScratchPadContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSratchPadContext is NULL.");
  if (pExtentRecord == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecord is NULL.");
  if (data == nullptr || data->pBufferLocation == nullptr || data->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  const uint64_t n = data->BufferSize;
  ErrorNum status = checkExtentRange(pWIPContext, *pExtentRecord, fileOffset, n,
                                     "Unexpected error. Write goes beyond extent size.");
  if (status != OSCLT_ERR_SUCCESS) return status;
  WIPPartitionType& partition = pWIPContext->WIPDataPartition;
  // Set before the request, so it holds the start of the write if the request fails; it moves past
  // the data only at the end.
  partition.PartitionOffset = fileOffset;
  OSCLT_LOG_INFO(log, "Write at WIP data partition offset: %" PRIu64 ", Extent size:%" PRIu64 ".", fileOffset, n);
  ClientThroughputStatistics deltas{};
  const ScratchPadExtentType extent{fileOffset, n};
  status = osCltSP_PartitionWrite(pScratchPadContext, partition.PartitionId, partition.PartitionRecordSize, &extent,
                                  data, &deltas);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Unexpected error. Write to WIPExtent Partition %u at offset '%" PRIu64 "' failed with '%ld'.",
                   unsigned{partition.PartitionId}, fileOffset, static_cast<long>(status));
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if ((status = addDeltas(log, pClientStatsContext, deltas, "Unable to update stats counters. Error : '%ld'.")) !=
      OSCLT_ERR_SUCCESS)
    return status;
  // A write that starts at the partition's end makes it larger, while one over earlier bytes
  // leaves the size alone. With a size of 100, writing 20 bytes at 100 gives 120, and writing 20
  // bytes at 40 keeps 100. The test has to come before the position moves.
  if (partition.PartitionOffset == partition.PartitionSize) partition.PartitionSize += n;
  partition.PartitionOffset += n;
  return OSCLT_ERR_SUCCESS;
}

// Reads bytes from one extent, and succeeds only if the buffer is filled completely. With
// requireWIPMode set, the context must also be in WIP mode; without it, a context that has not
// reached that mode can be read as well.
ErrorNum osCltWIPPrv_ReadFromWIPPartition(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                          ClientStatsContext* pClientStatsContext, uint8_t requireWIPMode,
                                          const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                          BufferType* data) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  LogContextType* log = &pWIPContext->LogContext;
  if (pScratchPadContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pScratchPadContext is NULL.");
  if (pClientStatsContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pClientStatsContext is NULL.");
  if (pExtentRecord == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecord is NULL.");
  if (data == nullptr || data->pBufferLocation == nullptr || data->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  // The requested length is saved because the result is judged by BufferSize after the call, when
  // it holds the number of bytes delivered.
  const uint32_t n = data->BufferSize;
  ErrorNum status = checkExtentRange(pWIPContext, *pExtentRecord, fileOffset, n,
                                     "Unexpected error. Read goes beyond extent size.");
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (requireWIPMode && !pWIPContext->WIPMode)
    return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpected error. WIP mode not set.");
  WIPPartitionType& partition = pWIPContext->WIPDataPartition;
  partition.PartitionOffset = fileOffset;
  OSCLT_LOG_INFO(log, "Reading WIP data partition from offset: %" PRIu64 ", Size: %u.", fileOffset, n);
  ClientThroughputStatistics deltas{};
  const ScratchPadExtentType extent{fileOffset, n};
  status = osCltSP_PartitionRead(pScratchPadContext, partition.PartitionId, &extent, data, &deltas);
  // A partial-data status is accepted when all the requested bytes arrived. A success with fewer
  // bytes is treated as a failure, since the caller would otherwise use the unfilled rest of the
  // buffer.
  if ((status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) && data->BufferSize == n) {
    partition.PartitionOffset += n;
    return addDeltas(log, pClientStatsContext, deltas, "Unable to update stats counters. Error : '%ld'.");
  }
  OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                 "Unexpected error. Read from WIP data Partition at offset '%" PRIu64 "' failed with '%ld'. ",
                 fileOffset, static_cast<long>(status));
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Decides from three sizes alone, without reading the manifest, whether the object's WIP state is
// usable and whether a manifest has to be loaded. Leftovers of an unfinished change are truncated
// away, except for a parent, where they are an error. The partition sizes must have been filled in
// and ObjectSize set before the call. Apart from a null context, every failure also resets both
// partition views.
ErrorNum osCltWIPPrv_isValidWIPObject(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                      uint8_t isCopyDestination, uint8_t* pIsValidWIP, uint8_t* pLoadWIPManifest) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  WIPContextType& wip = *pWIPContext;
  LogContextType* log = &wip.LogContext;
  if (pScratchPadContext == nullptr)
    return resetPartitions(&wip, failWith(log, OSCLT_CLTERR_NULL_PARAMETER,
                                          "Invalid parameter : pScratchPadContext is NULL."));
  if (pIsValidWIP == nullptr)
    return resetPartitions(&wip, failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pIsValidWIP is NULL."));
  if (pLoadWIPManifest == nullptr)
    return resetPartitions(&wip, failWith(log, OSCLT_CLTERR_NULL_PARAMETER,
                                          "Invalid parameter : pLoadWIPManifest is NULL."));
  *pIsValidWIP = 0;
  *pLoadWIPManifest = 0;
  const uint64_t m = wip.WIPManifestPartition.PartitionSize;
  const uint64_t d = wip.WIPDataPartition.PartitionSize;
  const uint64_t s = wip.ObjectSize;
  // A parent is only read, so none of the repairs below may be made on it.
  const bool parent = pScratchPadContext->ParentMode != 0;
  auto inconsistent = [&]() {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "WIP object consistency check failed. Object Size:%" PRIu64 ", WIP ManifestPartition Size:%" PRIu64
                   ", WIPExtentPartionSize:%" PRIu64 ".", s, m, d);
    return resetPartitions(&wip, OSCLT_ERR_INTERNAL_ERROR);
  };
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Neither partition holds anything: valid, with nothing to load.
  if (m == 0 && d == 0) {
    OSCLT_LOG_INFO(log, "Object is not WIP enabled. So no Manifest to Load");
    *pIsValidWIP = 1;
  } else if (m == 0) {
    // Data without a manifest cannot be assigned to any place in the object. It is dropped, and
    // the object then counts as having no extents.
    if (parent) return inconsistent();
    if ((status = truncatePartition(&wip, pScratchPadContext, wip.WIPDataPartition, 0,
                                    "WIP datapartition truncation failed with return status %d")) != OSCLT_ERR_SUCCESS)
      return resetPartitions(&wip, status);
    OSCLT_LOG_INFO(log, "WIP data Partition size Truncated to :%" PRIu64 ".", uint64_t{0});
    *pIsValidWIP = 1;
  } else if (s == 0) {
    // For a copy destination, an empty object with a manifest is not an error. The call succeeds
    // with both answers still 0 and the partitions untouched, so the caller has to look at
    // pIsValidWIP and not only at the status.
    if (isCopyDestination) {
      OSCLT_LOG_DEBUG(log, "valid WIP object :%s and  is manifest load required : %s", "No", "No");
      return OSCLT_ERR_SUCCESS;
    }
    if (parent) return inconsistent();
    // Extents cannot reach beyond an object of size 0, so all of them go. The manifest is
    // truncated first; if the second truncation fails, what remains is data without a manifest,
    // which the branch above can clear on a later attempt.
    if ((status = truncatePartition(&wip, pScratchPadContext, wip.WIPManifestPartition, 0,
                                    "WIP manifest partition truncation failed with return status %d")) !=
        OSCLT_ERR_SUCCESS)
      return resetPartitions(&wip, status);
    OSCLT_LOG_INFO(log, "WIP manifest Partition size CHANGED to :%" PRIu64 ".", uint64_t{0});
    if (d > 0 && (status = truncatePartition(&wip, pScratchPadContext, wip.WIPDataPartition, 0,
                                             "Extent partition truncation failed with return status %d")) !=
                     OSCLT_ERR_SUCCESS)
      return resetPartitions(&wip, status);
    *pIsValidWIP = 1;
  } else if (d == 0) {
    // The object has bytes and the manifest has records, but the extents' data is missing. Nothing
    // can restore it, so this fails for every kind of object.
    return inconsistent();
  } else {
    // All three sizes are nonzero. Whether they agree in detail is left to the loading of the
    // records.
    OSCLT_LOG_INFO(log, " Object is WIP enabled, Object Size:%" PRIu64 ", WIP ManifestPartition Size:%" PRIu64
                   ", WIPExtentPartionSize:%" PRIu64 ".", s, m, d);
    *pIsValidWIP = 1;
    *pLoadWIPManifest = 1;
  }
  OSCLT_LOG_DEBUG(log, "valid WIP object :%s and  is manifest load required : %s", yesNo(*pIsValidWIP),
                  yesNo(*pLoadWIPManifest));
  return OSCLT_ERR_SUCCESS;
}

// Loads the whole manifest with one read and passes it on to be checked. The size is tested before
// anything is allocated: at least one record, no partial record, and no more than the cache holds.
// The cache must have been allocated beforehand.
ErrorNum osCltWIPPrv_ReadFromWIPManifestPartition(WIPContextType* pWIPContext,
                                                  ScratchPadContextType* pScratchPadContext,
                                                  ClientStatsContext* pClientStatsContext, uint64_t manifestSize) {
  if (pWIPContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  LogContextType* log = &pWIPContext->LogContext;
  if (pScratchPadContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSratchPadContext is NULL.");
  if (pClientStatsContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pClientStatsContext is NULL.");
  if (manifestSize < OSCLTWIP_MANIFEST_LEAD_BYTES + OSCLTWIP_MANIFEST_RECORD_BYTES) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Manifest Partition size %" PRIu64 "is not valid. ", manifestSize);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The lead comes off before the division, because only the bytes after it are made up of whole
  // records.
  if ((manifestSize - OSCLTWIP_MANIFEST_LEAD_BYTES) % OSCLTWIP_MANIFEST_RECORD_BYTES != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Manifest Partition contains partial records. Partition size: %" PRIu64
                   ".", manifestSize);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The size is the server's word: the cache holds 20000 extents, and
  // nothing is allocated or read for a manifest that cannot fit.
  if (manifestSize > OSCLTWIP_MAXIMUM_MANIFEST_BYTES) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Manifest Partition holds %" PRIu64 " records, more than the %u the cache holds.",
                   (manifestSize - OSCLTWIP_MANIFEST_LEAD_BYTES) / OSCLTWIP_MANIFEST_RECORD_BYTES,
                   OSCLTWIP_EXTENT_CACHE_RECORDS);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (pWIPContext->pExtentRecordCache == nullptr)
    return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "WIP extent cache is not loaded.");
  // The count is set before the records are loaded because the populate step takes the number to
  // decode from it. Each failure from here up to the end of the populate step sets it back to 0,
  // so no unchecked entry is visible to a lookup. The size limit above makes the cast exact.
  pWIPContext->ExtentRecordCacheSize =
      static_cast<uint32_t>((manifestSize - OSCLTWIP_MANIFEST_LEAD_BYTES) / OSCLTWIP_MANIFEST_RECORD_BYTES);
  OSCLT_LOG_INFO(log, "ExtentRecordCacheSize : %u.", pWIPContext->ExtentRecordCacheSize);
  // The buffer is freed on each way out, including the early returns.
  std::unique_ptr<uint8_t, decltype(&std::free)> bytes(static_cast<uint8_t*>(std::malloc(manifestSize)), &std::free);
  if (!bytes) {
    pWIPContext->ExtentRecordCacheSize = 0;
    return failWith(log, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for Manifest Partition readbuffer.");
  }
  OSCLT_LOG_INFO(log, "Read Manifest Partition from Offset: %" PRIu64 ", Size:%" PRIu64 ".", uint64_t{0},
                 manifestSize);
  ClientThroughputStatistics deltas{};
  const ScratchPadExtentType extent{0, manifestSize};
  BufferType buffer{static_cast<uint32_t>(manifestSize), bytes.get()};
  ErrorNum status = osCltSP_PartitionRead(pScratchPadContext, OSCLTWIP_MANIFEST_PARTITION, &extent, &buffer, &deltas);
  // A success with fewer bytes than asked for would leave the end of the buffer uninitialised, so
  // it is turned into an error before any record is decoded.
  if (status == OSCLT_ERR_SUCCESS && buffer.BufferSize != manifestSize) status = OSCLT_ERR_PARTIAL_DATA;
  if (status == OSCLT_ERR_SUCCESS)
    status = osCltWIPPrv_PopulateWIPManifest(pWIPContext, pScratchPadContext, pClientStatsContext, &buffer);
  if (status != OSCLT_ERR_SUCCESS) {
    pWIPContext->ExtentRecordCacheSize = 0;
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  return addDeltas(log, pClientStatsContext, deltas, "Unable to update stats counters. Error : %ld.");
}

// Decodes the records into the cache and makes cache, manifest and data partition agree with the
// object's size. Records out of order or of size 0 are refused. An extent that reaches beyond the
// object is shortened or dropped, and surplus data is truncated, but a parent is refused instead.
// The number of records comes from ExtentRecordCacheSize, which may be smaller on return.
ErrorNum osCltWIPPrv_PopulateWIPManifest(WIPContextType* pWIPContext, ScratchPadContextType* pScratchPadContext,
                                         ClientStatsContext* pClientStatsContext, const BufferType* manifest) {
  if (pWIPContext == nullptr) return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  WIPContextType& wip = *pWIPContext;
  LogContextType* log = &wip.LogContext;
  if (pScratchPadContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "ScratchPad context pointer is NULL");
  if (pClientStatsContext == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter :  pClientStatsContext is null.");
  if (manifest == nullptr || manifest->pBufferLocation == nullptr || manifest->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  const uint32_t n = wip.ExtentRecordCacheSize;
  if (n == 0) return OSCLT_ERR_SUCCESS;
  // The load sized the buffer for n records; a caller's smaller buffer or a
  // cache above its bound is refused rather than overrun.
  if (wip.pExtentRecordCache == nullptr || n > OSCLTWIP_EXTENT_CACHE_RECORDS ||
      manifest->BufferSize < OSCLTWIP_MANIFEST_LEAD_BYTES + OSCLTWIP_MANIFEST_RECORD_BYTES * uint64_t{n})
    return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Manifest buffer does not hold the records to load.");
  const auto* bytes = static_cast<const uint8_t*>(manifest->pBufferLocation);
  const bool parent = pScratchPadContext->ParentMode != 0;
  const uint64_t s = wip.ObjectSize;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t fields[3];
    // Copied out because the record's position in the buffer need not be aligned for 64-bit
    // access.
    std::memcpy(fields, bytes + OSCLTWIP_MANIFEST_LEAD_BYTES + OSCLTWIP_MANIFEST_RECORD_BYTES * i, sizeof fields);
    WIPExtentRecordType& e = wip.pExtentRecordCache[i];
    // The record goes into the cache before it is checked. That is harmless for the lookup because
    // the loading function clears the count when this one fails.
    e = WIPExtentRecordType{be64toh(fields[0]), be64toh(fields[1]), be64toh(fields[2])};
    logRecord(&wip, e);
    if (e.Size == 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpected extent (%u) size.", i);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    if (i > 0) {
      const WIPExtentRecordType& p = wip.pExtentRecordCache[i - 1];
      // Gaps between extents are allowed and overlaps are not. After {100, 0, 50} the next logical
      // offset may be 150 or 400, but not 149. The lookup's binary search depends on this.
      if (e.LogicalOffset < p.LogicalOffset + p.Size) {
        OSCLT_LOG_ERROR(log, "Invalid extent (%u) logical offset. Logical offset : %" PRIu64 ".", i, e.LogicalOffset);
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Previous extent logical offset : %" PRIu64 ", size : %" PRIu64
                       ".", p.LogicalOffset, p.Size);
        return OSCLT_ERR_INTERNAL_ERROR;
      }
      // The same rule for the data partition. It lets the end of the last extent stand for the end
      // of all data, which the truncations below rely on.
      if (e.PhysicalOffset < endOf(p)) {
        OSCLT_LOG_ERROR(log, "Invalid extent (%u) physical offset. Physical offset : %" PRIu64 ".", i,
                        e.PhysicalOffset);
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Previous extent physical offset : %" PRIu64 ", size : %" PRIu64
                       ".", p.PhysicalOffset, p.Size);
        return OSCLT_ERR_INTERNAL_ERROR;
      }
    } else if (e.PhysicalOffset > 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "First Manifest Record has non-zero Physical offset. Record contains physical offset: %" PRIu64
                     ".", e.PhysicalOffset);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // Overflow-proof "LogicalOffset + Size > S".
    if (e.LogicalOffset <= s && e.Size <= s - e.LogicalOffset) continue;
    OSCLT_LOG_INFO(log, "Out of Sync Extent Record. Object size : %" PRIu64 ".", s);
    OSCLT_LOG_INFO(log, "Extent Record LogicalOffset : %" PRIu64 ", size : %" PRIu64 ".", e.LogicalOffset, e.Size);
    if (parent) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Extent record points beyond the object EOD. Read only object, not fixing. Object size : %" PRIu64
                     ".Extent Record LogicalOffset : %" PRIu64 ", size : %" PRIu64 ".", s, e.LogicalOffset, e.Size);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // From here on this record and those after it are taken out, and this one returns only if part
    // of it lies inside the object. With an object size of 1000 and record 1 as {900, 100, 300},
    // the manifest is cut back to record 0, record 1 is written again with size 100, and the data
    // partition is cut to 200.
    wip.ExtentRecordCacheSize = i;
    // For record 0 the cut goes to 0 and not to the lead's length, so that a rewritten record
    // brings its lead bytes with it again.
    const uint64_t cut = i == 0 ? 0 : OSCLTWIP_MANIFEST_LEAD_BYTES + OSCLTWIP_MANIFEST_RECORD_BYTES * i;
    ErrorNum status = truncatePartition(&wip, pScratchPadContext, wip.WIPManifestPartition, cut,
                                        "WIP Manifest partition truncation failed with return status %d");
    if (status != OSCLT_ERR_SUCCESS) return status;
    // An extent that starts at or after the object's end has nothing worth keeping and stays
    // removed.
    if (e.LogicalOffset < s) {
      e.Size = s - e.LogicalOffset;
      status = osCltWIPPrv_WriteToWIPManifestFile(&wip, pScratchPadContext, pClientStatsContext, &e);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unable to write manifest record to the partition with return "
                       "status:%d", static_cast<int>(status));
        return OSCLT_ERR_INTERNAL_ERROR;
      }
      // The shortened entry is counted again only after its record has reached the manifest.
      wip.ExtentRecordCacheSize = i + 1;
    }
    // The end of the last extent that remains, or 0 when none does. The data partition is cut only
    // if it is longer than this; a partition that is too short is left for the check after the
    // loop.
    const uint64_t kept = wip.ExtentRecordCacheSize == 0 ? 0 : endOf(wip.pExtentRecordCache[wip.ExtentRecordCacheSize - 1]);
    if (kept == 0 || wip.WIPDataPartition.PartitionSize > kept) {
      status = truncatePartition(&wip, pScratchPadContext, wip.WIPDataPartition, kept,
                                 "WIP data partition truncation failed with return status %d");
      if (status != OSCLT_ERR_SUCCESS) return status;
      OSCLT_LOG_INFO(log, "WIP data partition Truncated to size:%" PRIu64 ".", kept);
    }
    // The records after this one were removed from the manifest by the cut, so they are not
    // decoded.
    break;
  }
  const uint32_t k = wip.ExtentRecordCacheSize;
  // With no extent left, the repair above has already emptied the data partition.
  if (k == 0) return OSCLT_ERR_SUCCESS;
  const WIPExtentRecordType& last = wip.pExtentRecordCache[k - 1];
  const uint64_t end = endOf(last);
  const uint64_t d = wip.WIPDataPartition.PartitionSize;
  // The final comparison of the data partition with the last extent's end. If the last extent is
  // at 100 with size 50, a partition of 140 bytes lacks data and is refused, 150 is an exact
  // match, and 180 has 30 bytes that no record describes.
  if (d < end) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Missing WIP data.. WIP data partition size: %" PRIu64 ", Extent Record Physical Offset:%" PRIu64
                   " Size: %" PRIu64 ".", d, last.PhysicalOffset, last.Size);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (d == end) return OSCLT_ERR_SUCCESS;
  if (parent) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "WIP data partition extends beyond last manifest record EOD.Actual partition Size:  %" PRIu64
                   ", Manifest EOD size: %" PRIu64 ".", d, end);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Cutting the surplus makes the partition's end the place where the next extent's bytes go,
  // directly behind the last one.
  return truncatePartition(&wip, pScratchPadContext, wip.WIPDataPartition, end,
                           "WIP data partition truncation failed with return status %d");
}

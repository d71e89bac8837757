// The session's side of the write-in-place layer: the primitives over the
// session's own contexts or an open parent's, the set-ups, the flush of the
// two partitions and the intercepts of the public seeks, reads and writes.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "mod_data/DataModes.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataClones.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_data/DataStateMachinePrivate.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_wip/WIPStorage.h"

namespace {

// Caps the size at the array's own, because the result is the precision of a `%.*s` and the key
// need not end in a zero byte. A StringSize larger than the array would otherwise let the log call
// read past String.
int keyLength(const KeyType* key) {
  return static_cast<int>(std::min<uint32_t>(key->StringSize, sizeof key->String));
}

// The state enumerators as uint32_t, the form in which CurrentState is compared with them below.
constexpr uint32_t kLowBWWrite = toU32(DataSessionState::LowBWWrite);
constexpr uint32_t kHighBWWrite = toU32(DataSessionState::HighBWWrite);
constexpr uint32_t kLowBWRead = toU32(DataSessionState::LowBWRead);
constexpr uint32_t kHighBWRead = toU32(DataSessionState::HighBWRead);
constexpr uint32_t kHighBWReadParent = toU32(DataSessionState::HighBWReadParentExtent);
// Read buffer size assumed when no read seek has supplied one, see defaultReadSettings.
constexpr uint32_t kTwoMiB = 2097152;

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Logs and hands back the same code, so that a check can be written as one return statement. The
// message goes through "%s", so a percent sign in it is not taken for a conversion.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

// Without a session there is no log context to use, hence the null log passed on.
ErrorNum noSession() {
  return failWith(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
}

// Fixed-block dedupe is the mode in which buffer sizes must be whole multiples of
// FixedBlockSizeUsed. The read and write intercepts reject other sizes, and a block size of zero,
// before they touch any data.
bool isFixedBlock(const ClientDataSessionContextType* c) {
  return c->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE;
}

// The entry of an open parent, taken as valid: callers found it in ActiveParents.
ActiveParentEntry* parentAt(ClientDataSessionContextType* c, uint64_t parentIndex) {
  // With three entries, indexes 0 to 2 are accepted and 3 gives null, as does a list that was not
  // allocated. The entry's own contexts are not looked at here, so they can still be null.
  if (c->ActiveParents == nullptr || parentIndex >= c->ActiveParentsEntryCount) return nullptr;
  return &c->ActiveParents[parentIndex];
}

void logPosition(const WIPContextType* wip) {
  // The cast is needed because the log macro is handed a non-const context, while this helper only
  // reads the WIP context.
  OSCLT_LOG(const_cast<LogContextType*>(&wip->LogContext), OSCLT_LOG_LEVEL_TRACE,
            "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".", wip->ObjectOffset, wip->ObjectSize);
}

// Whether the session may keep WIP bytes: a scratch pad without redundancy.
ErrorNum checkRedundancy(ClientDataSessionContextType* c, LogContextType* log) {
  ServerCapabilitiesType capabilities{};
  const ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(c, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }
  // No teaming context means no duplication was asked for, so that case passes. Any duplication
  // count above zero refuses the set-up before WIPMode is turned on.
  if (c->pTeamingDataContext != nullptr && c->pTeamingDataContext->DataSegmentDuplication > 0)
    return failWith(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                    "Scratch Pad redundancy is not supported, and DataSegmentDuplication > 0");
  return OSCLT_ERR_SUCCESS;
}

// Validation and manifest load, through the session's wrappers, of the own
// object (no parentIndex) or of the open parent at *parentIndex: the check
// half of the set-ups.
ErrorNum validateAndLoad(ClientDataSessionContextType* c, WIPContextType* wip, const uint64_t* parentIndex,
                         uint8_t isCopyDestination) {
  LogContextType* log = &wip->LogContext;
  uint8_t valid = 0;
  uint8_t load = 0;
  // A null parentIndex selects the session's own object. isCopyDestination matters for that object
  // only; the parent wrapper has no such argument.
  ErrorNum status = parentIndex ? osCltWIPPrv_ValidateParentWIPObject(c, *parentIndex, &valid, &load)
                                : osCltWIPPrv_ValidateWIPObject(c, isCopyDestination, &valid, &load);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "WIP Object inconsistency. Cannot Continue the operation Error : %d", status);
    return status;
  }
  // The check can succeed as a call and still find the partitions inconsistent. That result
  // becomes OSCLT_ERR_INTERNAL_ERROR here, so that callers have a single status to test.
  if (!valid) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "WIP partitions Validation Failed. Cannot Continue the operation Error : %d", 0);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The manifest is read only when the validation asked for it. The size comes from the WIP
  // context's own record of the manifest partition, so validation has to run first.
  if (load) {
    const uint64_t manifestSize = wip->WIPManifestPartition.PartitionSize;
    status = parentIndex ? osCltWIPPrv_ReadFromParentWIPManifestFile(c, *parentIndex, manifestSize)
                         : osCltWIPPrv_ReadFromWIPManifestFile(c, manifestSize);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  // Reached only after validation and any load succeeded; positions then count from the start of
  // the object.
  wip->ObjectOffset = 0;
  return OSCLT_ERR_SUCCESS;
}

// The extent-cache test and set-up shared by the set-ups: a failure after
// the cache was had releases it.
ErrorNum releaseOnFailure(WIPContextType* wip, ErrorNum status) {
  // Passes the status through unchanged, so a set-up can wrap its return value in this call. It
  // must not be used before osCltWIPPrv_AllocateExtentCache has succeeded, which is why the
  // set-ups return directly when that call fails.
  if (status != OSCLT_ERR_SUCCESS) osCltWIPPrv_ReleaseExtentCache(wip);
  return status;
}

// Flushes data before manifest and stops at the first real failure, so a data partition that
// failed to flush leaves the manifest unflushed too. OSCLT_ERR_OPERATION_NOT_SUPPORTED counts as
// success for either partition, and after it on the data partition the manifest is still flushed.
ErrorNum flushPartitions(LogContextType* log, ScratchPadContextType* sp) {
  ErrorNum status = osCltSP_PartitionFlush(sp, OSCLTWIP_DATA_PARTITION);
  if (status != OSCLT_ERR_SUCCESS && status != OSCLT_ERR_OPERATION_NOT_SUPPORTED) {
    OSCLT_LOG_FAIL(log, status, "Failed to flush WIP Data Partition Error: %d", status);
    return status;
  }
  status = osCltSP_PartitionFlush(sp, OSCLTWIP_MANIFEST_PARTITION);
  if (status != OSCLT_ERR_SUCCESS && status != OSCLT_ERR_OPERATION_NOT_SUPPORTED) {
    OSCLT_LOG_FAIL(log, status, "Failed to flush WIP Manifest Partition Error: %d", status);
    return status;
  }
  return OSCLT_ERR_SUCCESS;
}

// The read buffer re-seeks use when the session never sought to read.
void defaultReadSettings(ClientDataSessionContextType* c, WIPContextType* wip) {
  // A non-zero size means settings are already stored, and these are kept.
  if (wip->PreviousReadDataBufferSize != 0) return;
  wip->PreviousReadLowBandwidthMode = 0;
  const uint32_t block = c->StorageMode.FixedBlockSizeUsed;
  // In fixed-block mode the size must be a multiple of the block, so it is rounded to the first
  // multiple above 2 MiB. A block of 16384 gives 128 + 1 = 129 blocks, or 2113536 bytes; a block
  // larger than 2 MiB gives exactly one block. The zero test keeps the division from failing and
  // falls back to plain 2 MiB.
  wip->PreviousReadDataBufferSize = isFixedBlock(c) && block != 0 ? (kTwoMiB / block + 1) * block : kTwoMiB;
}

}  // namespace

// ---- primitives over the session's or a parent's contexts ----

ErrorNum osCltWIPPrv_TruncateWIPManifest(ClientDataSessionContextType* pContext, uint64_t logicalOffset) {
  // Only the session pointer is checked here; the contexts go to the shared routine as they are,
  // null or not.
  if (pContext == nullptr) return noSession();
  return osCltWIPPrv_TruncateWIPManifestOf(pContext->pWIPContext, pContext->pScratchPadContext,
                                           pContext->pClientStatsContext, logicalOffset);
}

// Turns a session that is not yet writing into one that is, by a truncating seek to logicalOffset.
// InterceptSeekToWriteBytes calls it on the first write seek and must have stored
// PreviousWriteLowBandwidthMode and PreviousWriteDataBufferSize beforehand, since the seek takes
// its settings from there.
ErrorNum osCltWIPPrv_EnableWIPWrite(ClientDataSessionContextType* pContext, uint64_t logicalOffset,
                                    uint16_t varFixChunkSize) {
  if (pContext == nullptr) return noSession();
  WIPContextType* wip = pContext->pWIPContext;
  if (wip == nullptr) return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  OSCLT_LOG_INFO(log, "Enable WIP Write. logicalOffset : %" PRIu64 ".", logicalOffset);
  // A second call would truncate an object that is already being written, so it is refused.
  if (wip->WIPWriteMode) return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "WIP Context is in write mode.");
  // The literal 1 is the truncate flag: whatever lies at or behind logicalOffset is given up. A
  // caller that wants to keep the whole object passes its current size.
  const ErrorNum status = osCltDataPrv_SeekToWriteBytesLocked(pContext, logicalOffset, 1,
                                                              wip->PreviousWriteLowBandwidthMode,
                                                              wip->PreviousWriteDataBufferSize, nullptr, nullptr,
                                                              varFixChunkSize);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to truncate WIP object to offset : %" PRIu64 ". Error : %d", logicalOffset,
                   status);
    return status;
  }
  // The mode, offset and size change only after the seek has succeeded, so a failed attempt leaves
  // these fields as they were and can be repeated.
  wip->WIPWriteMode = 1;
  // After the truncating seek the object ends where writing starts, so both values are the same.
  wip->ObjectOffset = wip->ObjectSize = logicalOffset;
  rDbgPrv_LogWIPContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, wip);
  return OSCLT_ERR_SUCCESS;
}

// fileOffset is a position in the data partition, not in the object. InterceptWriteBytes computes
// it from the extent record before calling.
ErrorNum osCltWIPPrv_WriteToWIPFile(ClientDataSessionContextType* pContext, const WIPExtentRecordType* pExtentRecord,
                                    uint64_t fileOffset, const BufferType* data) {
  if (pContext == nullptr) return noSession();
  return osCltWIPPrv_WriteToWIPPartition(pContext->pWIPContext, pContext->pScratchPadContext,
                                         pContext->pClientStatsContext, pExtentRecord, fileOffset, data);
}

namespace {

// Common body of the own and the parent read. The contexts arrive as arguments and may be null,
// which is how a parent that was not found is reported; errors are logged to the session's log
// rather than the WIP context's.
ErrorNum readThrough(ClientDataSessionContextType* c, WIPContextType* wip, ScratchPadContextType* sp,
                     uint8_t requireWIPMode, const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                     BufferType* data) {
  LogContextType* log = &c->LogContext;
  if (wip == nullptr) return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  if (sp == nullptr) return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pScratchPadContext is NULL.");
  if (pExtentRecord == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecord is NULL.");
  // An empty buffer is treated as a missing one, so a zero-length read is an error here and
  // callers must not ask for one.
  if (data == nullptr || data->pBufferLocation == nullptr || data->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  const ErrorNum status = osCltWIPPrv_ReadFromWIPPartition(wip, sp, c->pClientStatsContext, requireWIPMode,
                                                           pExtentRecord, fileOffset, data);
  // A partial result is folded into success. Other failures are logged with their real status and
  // returned as OSCLT_ERR_INTERNAL_ERROR, so callers cannot tell them apart.
  if (status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) return OSCLT_ERR_SUCCESS;
  OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                 "Unexpected error. Read from WIP data Partition at offset '%" PRIu64 "' failed with '%ld'. ",
                 fileOffset, static_cast<long>(status));
  return OSCLT_ERR_INTERNAL_ERROR;
}

}  // namespace

// requireWIPMode is handed through to the partition read; InterceptReadBytes passes 1 because it
// has already checked WIPMode.
ErrorNum osCltWIPPrv_ReadFromWIPFile(ClientDataSessionContextType* pContext, uint8_t requireWIPMode,
                                     const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset, BufferType* data) {
  if (pContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pClientDataSessionContext is NULL.");
  return readThrough(pContext, pContext->pWIPContext, pContext->pScratchPadContext, requireWIPMode, pExtentRecord,
                     fileOffset, data);
}

// Reads a parent's partition while counting into the session's own stats context, as readThrough
// takes the stats from the session. WIP mode is required unconditionally.
ErrorNum osCltWIPPrv_ReadFromParentWIPFile(ClientDataSessionContextType* pContext,
                                           const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                           uint64_t parentIndex, BufferType* data) {
  if (pContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pClientDataSessionContext is NULL.");
  // An index without an entry turns into two null contexts, which readThrough reports as a null
  // parameter.
  ActiveParentEntry* parent = parentAt(pContext, parentIndex);
  return readThrough(pContext, parent ? parent->pWIPContext : nullptr, parent ? parent->pScratchPadContext : nullptr,
                     1, pExtentRecord, fileOffset, data);
}

// Checks the session's own partitions and tells through two flags whether they are consistent and
// whether the manifest has to be read. The flags are cleared before the check, so they read as
// "no" unless the check sets them. A success status alone does not mean the object is valid.
ErrorNum osCltWIPPrv_ValidateWIPObject(ClientDataSessionContextType* pContext, uint8_t isCopyDestination,
                                       uint8_t* pIsValidWIP, uint8_t* pLoadWIPManifest) {
  if (pContext == nullptr) return noSession();
  LogContextType* log = &pContext->LogContext;
  if (pIsValidWIP == nullptr) return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pIsValidWIP is NULL.");
  if (pLoadWIPManifest == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pLoadWIPManifest is NULL.");
  *pIsValidWIP = *pLoadWIPManifest = 0;
  const ErrorNum status = osCltWIPPrv_isValidWIPObject(pContext->pWIPContext, pContext->pScratchPadContext,
                                                       isCopyDestination, pIsValidWIP, pLoadWIPManifest);
  // The failure is logged but does not end the function: the flags are still traced below and the
  // status is returned at the end.
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, "Failed to validate object, with return status %d", status);
  OSCLT_LOG_DEBUG(log, "valid WIP object :%s and  is manifest load required : %s", *pIsValidWIP ? "Yes" : "No",
                  *pLoadWIPManifest ? "Yes" : "No");
  return status;
}

// Same contract as osCltWIPPrv_ValidateWIPObject, for an open parent. The copy-destination flag is
// fixed at 0, since a parent is only read from.
ErrorNum osCltWIPPrv_ValidateParentWIPObject(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                             uint8_t* pIsValidWIP, uint8_t* pLoadWIPManifest) {
  if (pContext == nullptr) return noSession();
  LogContextType* log = &pContext->LogContext;
  if (pIsValidWIP == nullptr) return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pIsValidWIP is NULL.");
  if (pLoadWIPManifest == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pLoadWIPManifest is NULL.");
  *pIsValidWIP = *pLoadWIPManifest = 0;
  ActiveParentEntry* parent = parentAt(pContext, parentIndex);
  // Covers a missing list as well as an index behind its end, as parentAt gives null for both.
  if (parent == nullptr) return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Active Parent list not initialised.");
  const ErrorNum status =
      osCltWIPPrv_isValidWIPObject(parent->pWIPContext, parent->pScratchPadContext, 0, pIsValidWIP, pLoadWIPManifest);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(log, status, "Failed to validate parent object,  Object key: %.*s, with return status %d",
                   keyLength(&parent->ObjectKey), parent->ObjectKey.String, status);
  OSCLT_LOG_DEBUG(log, "valid WIP object :%s and  is manifest load required : %s", *pIsValidWIP ? "Yes" : "No",
                  *pLoadWIPManifest ? "Yes" : "No");
  return status;
}

// manifestSize is the number of bytes to load; validateAndLoad passes the size recorded for the
// manifest partition. The records end up in the WIP context, so its extent cache must have been
// allocated first.
ErrorNum osCltWIPPrv_ReadFromWIPManifestFile(ClientDataSessionContextType* pContext, uint64_t manifestSize) {
  if (pContext == nullptr) return noSession();
  const ErrorNum status = osCltWIPPrv_ReadFromWIPManifestPartition(pContext->pWIPContext, pContext->pScratchPadContext,
                                                                   pContext->pClientStatsContext, manifestSize);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(&pContext->LogContext, status, "Failed to read from object manifest file");
  return status;
}

// The parent's WIP and scratch pad contexts are used together with the session's stats context.
// Errors name the parent's key, because several parents can be open at once.
ErrorNum osCltWIPPrv_ReadFromParentWIPManifestFile(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                                   uint64_t manifestSize) {
  if (pContext == nullptr) return noSession();
  ActiveParentEntry* parent = parentAt(pContext, parentIndex);
  if (parent == nullptr)
    return failWith(&pContext->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Active Parent list not initialised.");
  const ErrorNum status = osCltWIPPrv_ReadFromWIPManifestPartition(parent->pWIPContext, parent->pScratchPadContext,
                                                                   pContext->pClientStatsContext, manifestSize);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&pContext->LogContext, status, "Failed to read from parent object manifest file. Object key: %.*s",
                   keyLength(&parent->ObjectKey), parent->ObjectKey.String);
  return status;
}

// ---- set-ups and flush ----

ErrorNum osCltWIP_SetupWIPContext(ClientDataSessionContextType* pContext, uint8_t WriteMode) {
  // Prepares the session's own WIP context for reading or writing. Success does not by itself mean
  // WIP is on: in read mode an ordinary object also gives success with WIPMode left at 0, so
  // callers have to look at WIPMode.
  if (pContext == nullptr) return noSession();
  WIPContextType* wip = pContext->pWIPContext;
  if (wip == nullptr) return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  // A repeated set-up would allocate the extent cache again and reset the offset under a session
  // in use.
  if (wip->WIPMode) return failWith(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "WIP Context is initialised already.");
  // The cache comes first because the manifest load needs it. From here on, failures leave through
  // releaseOnFailure.
  ErrorNum status = osCltWIPPrv_AllocateExtentCache(wip);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint8_t isWIP = 0;
  status = osCltWIP_CheckIfWIPObject(pContext, &isWIP);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to validate if the object is WIP enabled . Error : %d", status);
    return releaseOnFailure(wip, status);
  }
  // Reading takes over an existing manifest after validating it, while writing expects none. That
  // is why the write branch does not load anything.
  if (!WriteMode) {
    if (!isWIP) return OSCLT_ERR_SUCCESS;
    if ((status = validateAndLoad(pContext, wip, nullptr, 0)) != OSCLT_ERR_SUCCESS)
      return releaseOnFailure(wip, status);
  } else {
    // A write set-up must not overlook WIP bytes that exist already: a non-zero size in either
    // partition stops it, since their extents have not been loaded.
    if (isWIP && (wip->WIPManifestPartition.PartitionSize != 0 || wip->WIPDataPartition.PartitionSize != 0))
      return releaseOnFailure(wip, failWith(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                                            "Object contains WIP but WIP has not been checked."));
    if (isWIP) OSCLT_LOG_INFO(log, "Object is not WIP enabled. So no Manifest to Load");
    // Records that the object's WIP state has been looked at; the read branch leaves the flag
    // alone.
    wip->WIPChecked = 1;
  }
  if ((status = checkRedundancy(pContext, log)) != OSCLT_ERR_SUCCESS) return releaseOnFailure(wip, status);
  // The mode flags are set as the last step, after the redundancy check. An earlier failure
  // therefore leaves WIPMode at 0 and the set-up can be tried again.
  wip->WIPMode = 1;
  wip->WIPWriteMode = WriteMode;
  rDbgPrv_LogWIPContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, wip);
  return OSCLT_ERR_SUCCESS;
}

// The parent's counterpart of the read set-up. It works on the WIP context in the parent's entry,
// and InterceptReadParentExtents later refuses a parent whose WIPMode was not set here.
ErrorNum osCltWIP_SetupParentWIPContext(ClientDataSessionContextType* pContext, uint64_t parentIndex) {
  if (pContext == nullptr) return noSession();
  ActiveParentEntry* parent = parentAt(pContext, parentIndex);
  WIPContextType* wip = parent ? parent->pWIPContext : nullptr;
  // One test covers both a missing entry and an entry without a WIP context. Past it, parent is
  // known to be non-null and is used freely in the log call.
  if (wip == nullptr) return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  if (wip->WIPMode) return failWith(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "WIP Context is initialised already.");
  ErrorNum status = osCltWIPPrv_AllocateExtentCache(wip);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint8_t isWIP = 0;
  status = osCltWIP_CheckIfWIPParentObject(pContext, parentIndex, &isWIP);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to validate if the parent object %.*s is WIP enabled . Error : %d",
                   keyLength(&parent->ObjectKey), parent->ObjectKey.String, status);
    return releaseOnFailure(wip, status);
  }
  // An ordinary parent is no error: WIPMode stays 0 and the extent cache is kept.
  if (!isWIP) return OSCLT_ERR_SUCCESS;
  if ((status = validateAndLoad(pContext, wip, &parentIndex, 0)) != OSCLT_ERR_SUCCESS)
    return releaseOnFailure(wip, status);
  if ((status = checkRedundancy(pContext, log)) != OSCLT_ERR_SUCCESS) return releaseOnFailure(wip, status);
  wip->WIPMode = 1;
  // Parents are opened for reading only, so the write flag is cleared whatever it held.
  wip->WIPWriteMode = 0;
  rDbgPrv_LogWIPContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, wip);
  return OSCLT_ERR_SUCCESS;
}

// Set-up for copies: validates and loads like the read set-up but sets neither WIPMode nor
// WIPWriteMode. Nor does it refuse a context whose WIPMode is already set.
ErrorNum osCltWIP_Copy_SetupWIPContext(ClientDataSessionContextType* pContext, uint8_t isCopyDestination) {
  if (pContext == nullptr) return noSession();
  WIPContextType* wip = pContext->pWIPContext;
  if (wip == nullptr) return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  OSCLT_LOG_DEBUG(log, "isCopyDestination :%s", yesNo(isCopyDestination));
  ErrorNum status = osCltWIPPrv_AllocateExtentCache(wip);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint8_t isWIP = 0;
  status = osCltWIP_CheckIfWIPObject(pContext, &isWIP);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to validate if the object is WIP enabled . Error : %d", status);
    return releaseOnFailure(wip, status);
  }
  // Set as soon as the object's kind is known, so it holds for ordinary objects too and also stays
  // set when a later step fails.
  wip->WIPChecked = 1;
  if (!isWIP) return OSCLT_ERR_SUCCESS;
  // isCopyDestination reaches the validation unchanged, which can then judge a destination
  // differently from a source.
  if ((status = validateAndLoad(pContext, wip, nullptr, isCopyDestination)) != OSCLT_ERR_SUCCESS)
    return releaseOnFailure(wip, status);
  if ((status = checkRedundancy(pContext, log)) != OSCLT_ERR_SUCCESS) return releaseOnFailure(wip, status);
  rDbgPrv_LogWIPContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, wip);
  return OSCLT_ERR_SUCCESS;
}

// Flushes the session's own partitions, not those of open parents. The WIP context serves only for
// its log and may be null; the session's log is used then.
ErrorNum osCltWIP_SPFlush(ClientDataSessionContextType* pContext) {
  if (pContext == nullptr) return noSession();
  LogContextType* log = pContext->pWIPContext ? &pContext->pWIPContext->LogContext : &pContext->LogContext;
  return flushPartitions(log, pContext->pScratchPadContext);
}

ErrorNum osCltDataPrv_FlushWIPPartitions(ClientDataSessionContextType* pContext) {
  return osCltWIP_SPFlush(pContext);
}

// ---- write intercepts ----

ErrorNum osCltWIP_InterceptSeekToWriteBytes(ClientDataSessionContextType* pContext, uint64_t seekToWriteOffset,
                                            uint8_t truncate, uint8_t useLowBandwidthMode, uint32_t dataBufferSize,
                                            uint16_t varFixChunkSize) {
  // Positions the session for writing at seekToWriteOffset. The first such seek puts the session
  // in write mode; after that an offset inside a WIP extent is served by the extent alone, and
  // other offsets get an ordinary seek. Which of the two applies is left in WIPInterceptWrite for
  // InterceptWriteBytes.
  if (pContext == nullptr) return noSession();
  ClientDataSessionContextType* c = pContext;
  WIPContextType* wip = c->pWIPContext;
  if (wip == nullptr) return failWith(&c->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  // The work sits in a lambda so that its many exits meet in one place, where PreviousSeekFailed
  // is set from the result.
  auto body = [&]() -> ErrorNum {
    ErrorNum status = osCltDataPrv_ValidateSeekToWriteBytesParams(c, seekToWriteOffset, useLowBandwidthMode,
                                                                  dataBufferSize);
    if (status != OSCLT_ERR_SUCCESS) return status;
    // True for the first write seek only, as EnableWIPWrite sets the flag. Later seeks skip the
    // conversion and keep the stored write settings.
    if (!wip->WIPWriteMode) {
      OSCLT_LOG_INFO(log, "Convert data session into WIP write mode. seekToWriteOffset : %" PRIu64 ", truncate : %s.",
                     seekToWriteOffset, yesNo(truncate));
      // Reads after the conversion may have to seek again by themselves, so usable read settings
      // must exist even if the session never sought to read.
      defaultReadSettings(c, wip);
      wip->PreviousWriteLowBandwidthMode = useLowBandwidthMode;
      wip->PreviousWriteDataBufferSize = dataBufferSize;
      // Without truncate the conversion cuts at the current end and so removes nothing. For an
      // object of 10000 bytes and a seek to 4000, it truncates at 10000 without the flag and at
      // 4000 with it; in the second case ObjectSize is 4000 from then on.
      status = osCltWIPPrv_EnableWIPWrite(c, truncate ? seekToWriteOffset : wip->ObjectSize, varFixChunkSize);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(log, status, "Unable to put data session in WIP write mode. seekToWriteOffset : %" PRIu64
                       ", Size : %" PRIu64 ".", seekToWriteOffset, wip->ObjectSize);
        return status;
      }
    }
    // An intercept left by an earlier seek must not outlive this one; it is set again only if the
    // new offset falls in an extent.
    wip->WIPInterceptWrite = 0;
    // At or behind the end there is no extent to look for. After a truncating conversion this
    // branch is taken too, since ObjectSize then equals the offset, and the manifest is still
    // truncated further down.
    if (seekToWriteOffset >= wip->ObjectSize) {
      OSCLT_LOG_INFO(log, "seekToWriteOffset '%" PRIu64 "' >= object size '%" PRIu64 "'.", seekToWriteOffset,
                     wip->ObjectSize);
    } else {
      uint32_t index = 0;
      uint8_t found = 0;
      status = osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(wip, seekToWriteOffset, &index, &found);
      if (status != OSCLT_ERR_SUCCESS) return status;
      // Overwriting in place: with an extent over bytes 4096 to 8191, a seek to 5000 without
      // truncate stores the extent's index and offset 5000 and returns. The ordinary seek is left
      // out, so CurrentState may not be a write state afterwards; InterceptWriteBytes makes up for
      // that when it leaves the extents.
      if (found && !truncate) {
        OSCLT_LOG_INFO(log, "seekToWriteOffset '%" PRIu64 "' inside WIP meta extent and truncate not set.",
                       seekToWriteOffset);
        wip->WIPInterceptWrite = 1;
        wip->InterceptedExtentRecordIndex = index;
        wip->ObjectOffset = seekToWriteOffset;
        OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "skipSeek : %s.", yesNo(true));
        return OSCLT_ERR_SUCCESS;
      }
      OSCLT_LOG_INFO(log, found ? "seekToWriteOffset '%" PRIu64 "' inside WIP meta extent and truncate set."
                                : "seekToWriteOffset '%" PRIu64 "' inside WIP data extent and truncate %s.",
                     seekToWriteOffset, truncate ? "set" : "not set");
    }
    // Reached for offsets outside the extents, at or behind the end, and for truncation inside an
    // extent. The truncate flag goes along, so ordinary data is cut by this call and the WIP
    // extents by the manifest truncation after it.
    status = osCltDataPrv_SeekToWriteBytesLocked(c, seekToWriteOffset, truncate, useLowBandwidthMode, dataBufferSize,
                                                 nullptr, nullptr, varFixChunkSize);
    if (status != OSCLT_ERR_SUCCESS) return status;
    wip->ObjectOffset = seekToWriteOffset;
    if (truncate) {
      // ObjectSize follows only once both the data and the manifest have been cut. If the manifest
      // step fails, the old size stays and the seek counts as failed.
      if ((status = osCltWIPPrv_TruncateWIPManifest(c, seekToWriteOffset)) != OSCLT_ERR_SUCCESS) return status;
      wip->ObjectSize = seekToWriteOffset;
    }
    logPosition(wip);
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "skipSeek : %s.", yesNo(false));
    return OSCLT_ERR_SUCCESS;
  };
  const ErrorNum status = body();
  // Covers parameter errors as well as failed seeks. While it is set, InterceptReadBytes and
  // InterceptWriteBytes refuse to run, which keeps data from going to a position the caller did
  // not get; a later successful seek clears it.
  wip->PreviousSeekFailed = status != OSCLT_ERR_SUCCESS;
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  return status;
}

// Writes at the current position: first into the extents while an intercept is on, then the
// remainder through the ordinary path. The caller's descriptor is not changed; the position lives
// in ObjectOffset, so consecutive calls continue one another.
ErrorNum osCltWIP_InterceptWriteBytes(ClientDataSessionContextType* pContext, const BufferType* pDataBuffer) {
  if (pContext == nullptr) return noSession();
  ClientDataSessionContextType* c = pContext;
  WIPContextType* wip = c->pWIPContext;
  if (wip == nullptr) return failWith(&c->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  if (!wip->WIPWriteMode)
    return failWith(log, OSCLT_ERR_NOT_IN_WRITE_MODE, "Invalid WIP mode : Not in WIP write mode.");
  if (pDataBuffer == nullptr || pDataBuffer->pBufferLocation == nullptr || pDataBuffer->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  const uint32_t block = c->StorageMode.FixedBlockSizeUsed;
  // The zero test comes first so that the modulo is never taken with a zero block. With a block of
  // 4096, a buffer of 8192 passes and one of 6000 is rejected.
  if (isFixedBlock(c) && (block == 0 || pDataBuffer->BufferSize % block != 0)) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS,
                   "Data written size not fixed block aligned : %u.", pDataBuffer->BufferSize);
    return OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
  }
  if (wip->PreviousSeekFailed) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_NOT_IN_WRITE_MODE);
    return OSCLT_ERR_NOT_IN_WRITE_MODE;
  }
  // A working copy, which shrinks as pieces are written. What is left in it after the extents goes
  // to the ordinary write.
  BufferType rest = *pDataBuffer;
  if (wip->WIPInterceptWrite) {
    // Stubbed writes end here with success before any partition is touched. Only the intercepted
    // path tests the option in this function.
    if (c->SessionOptions.StubbedOutWrites) {
      OSCLT_LOG_DEBUG(log, "StubbedOutWrites.");
      return OSCLT_ERR_SUCCESS;
    }
    if (wip->pExtentRecordCache == nullptr) return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "WIP extent cache is not loaded.");
    // Starts at the extent found by the seek or by the previous write, and moves on as long as the
    // extents join without a gap. Take an extent at logical 1000, size 500, physical 200, and a
    // write of 400 bytes at 1200: 300 bytes go to partition offset 200 + 200 = 400, ObjectOffset
    // becomes 1500, and 100 bytes are left for an extent starting at 1500 or for the code behind
    // the loop.
    for (uint32_t i = wip->InterceptedExtentRecordIndex; i < wip->ExtentRecordCacheSize;) {
      const WIPExtentRecordType& e = wip->pExtentRecordCache[i];
      const uint64_t p = wip->ObjectOffset;
      // Leaves the loop when the record does not cover the position: either there is a gap before
      // it, or the previous write stopped exactly at its end with no adjoining extent.
      if (e.LogicalOffset > p || e.LogicalOffset + e.Size <= p) break;
      const uint64_t available = e.LogicalOffset + e.Size - p;
      // The minimum is taken in 64 bits and is at most rest.BufferSize, so the narrowing loses
      // nothing.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, rest.BufferSize));
      const BufferType piece{n, rest.pBufferLocation};
      const ErrorNum status = osCltWIPPrv_WriteToWIPFile(c, &e, e.PhysicalOffset + (p - e.LogicalOffset), &piece);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_GOTO(log, status);
        return status;
      }
      rest.pBufferLocation = static_cast<uint8_t*>(rest.pBufferLocation) + n;
      rest.BufferSize -= n;
      // Advanced after each piece that was written. If a later piece fails, ObjectOffset stands
      // behind the bytes already stored.
      wip->ObjectOffset += n;
      if (rest.BufferSize == 0) {
        // The write filled the extent to its last byte. Stepping to the adjoining extent now lets
        // the next call begin there; without one the index stays, and the next call breaks out of
        // the loop at once.
        if (n == available && i + 1 < wip->ExtentRecordCacheSize &&
            wip->pExtentRecordCache[i + 1].LogicalOffset == wip->ObjectOffset) {
          OSCLT_LOG_INFO(log, "WIP WRITE : Contiguous WIP extents at offset : %" PRIu64 ", index : %u.",
                         wip->ObjectOffset, i + 1);
          wip->InterceptedExtentRecordIndex = i + 1;
        }
        return OSCLT_ERR_SUCCESS;
      }
      wip->InterceptedExtentRecordIndex = ++i;
    }
    // The extents have run out with data left. Continuing is possible only at the object's end,
    // where the rest is an append; before the end, ordinary data would have to be overwritten in
    // place. Pieces already written to the partition stay written when this error is returned.
    if (wip->ObjectOffset != wip->ObjectSize) {
      OSCLT_LOG_ERROR(log, "Intercept mode. Write spans across WIP extent in the middle.");
      OSCLT_LOG_FAIL(log, OSCLT_ERR_WRITE_IN_PLACE_NOT_SUPPORTED,
                     "Object offset : %" PRIu64 ", size : %" PRIu64 ", InterceptedExtentRecordIndex : %u.",
                     wip->ObjectOffset, wip->ObjectSize, wip->InterceptedExtentRecordIndex);
      return OSCLT_ERR_WRITE_IN_PLACE_NOT_SUPPORTED;
    }
    wip->WIPInterceptWrite = 0;
    OSCLT_LOG_INFO(log, "WIP WRITE : Disable write intercept at offset : %" PRIu64 ", index : %u.", wip->ObjectOffset,
                   wip->InterceptedExtentRecordIndex);
    // The seek that began the intercept did not seek the ordinary stream, so it may not be in a
    // write state. It is brought to the current offset, without truncate and with the settings of
    // the first write seek, before the rest is appended.
    if (c->CurrentState != kLowBWWrite && c->CurrentState != kHighBWWrite) {
      const ErrorNum status = osCltDataPrv_SeekToWriteBytesLocked(c, wip->ObjectOffset, 0,
                                                                  wip->PreviousWriteLowBandwidthMode,
                                                                  wip->PreviousWriteDataBufferSize, nullptr, nullptr,
                                                                  c->VarFixChunkSize);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_GOTO(log, status);
        return status;
      }
    }
  }
  // Without an intercept, rest is still the whole buffer. ObjectOffset is not advanced here,
  // unlike in the extent loop.
  return osCltDataPrv_WriteBytesLocked(c, &rest);
}

// ---- read intercepts ----

ErrorNum osCltWIP_InterceptSeekToReadBytes(ClientDataSessionContextType* pContext, uint64_t seekToReadOffset,
                                           uint8_t useLowBandwidthMode, uint32_t dataBufferSize) {
  // Reads are positioned by the ordinary seek even if the offset lies in an extent;
  // InterceptReadBytes sorts out the source of each piece later.
  if (pContext == nullptr) return noSession();
  WIPContextType* wip = pContext->pWIPContext;
  if (wip == nullptr) return failWith(&pContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  const ErrorNum status =
      osCltDataPrv_SeekToReadBytesLocked(pContext, seekToReadOffset, useLowBandwidthMode != 0, dataBufferSize);
  // Kept for a failed seek as well as a good one, because the next read or write tests it before
  // using ObjectOffset.
  wip->PreviousSeekFailed = status != OSCLT_ERR_SUCCESS;
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(&wip->LogContext, status);
    return status;
  }
  wip->ObjectOffset = seekToReadOffset;
  // A read seek ends any write intercept, as ObjectOffset no longer belongs to the extent that
  // InterceptedExtentRecordIndex points to.
  wip->WIPInterceptWrite = 0;
  return OSCLT_ERR_SUCCESS;
}

// Parent reads name their own offset in each request, so this seek carries none. It stores the
// settings in the open parents' WIP contexts and then performs the ordinary parent seek, whose
// result is returned without touching PreviousSeekFailed.
ErrorNum osCltWIP_InterceptSeekToReadParentExtents(ClientDataSessionContextType* pContext,
                                                   uint8_t useLowBandwidthMode, uint32_t dataBufferSize) {
  if (pContext == nullptr) return noSession();
  ServerCapabilitiesType capabilities{};
  const ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(pContext, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(&pContext->LogContext, status);
    return status;
  }
  if (capabilities.SupportScratchPadOpenParent && pContext->ActiveParents != nullptr) {
    // Bounded by both the list's length and the server's limit: with 8 entries and a limit of 2,
    // only the first two are visited.
    const uint64_t entries = std::min(pContext->ActiveParentsEntryCount,
                                      capabilities.MaximumOpenParentsPerCloneSession);
    for (uint64_t i = 0; i < entries; ++i) {
      ActiveParentEntry& entry = pContext->ActiveParents[i];
      // A slot with an empty key holds no parent and is passed over, as is one without a WIP
      // context.
      if (entry.ObjectKey.StringSize == 0 || entry.pWIPContext == nullptr) continue;
      // Stored before the seek below is tried, so the new settings remain even if it fails.
      entry.pWIPContext->PreviousReadLowBandwidthMode = useLowBandwidthMode;
      entry.pWIPContext->PreviousReadDataBufferSize = dataBufferSize;
    }
  }
  return osCltDataPrv_SeekToReadParentExtentsLocked(pContext, useLowBandwidthMode != 0, dataBufferSize);
}

namespace {

// The outcomes after which the byte count in the buffer still counts. The read loops report what
// was delivered so far and return the status, where other failures return without setting the
// total.
bool endsShort(ErrorNum status) {
  return status == OSCLT_ERR_PARTIAL_DATA || status == OSCLT_ERR_PAST_EXTENT || status == OSCLT_CLTERR_READ_HOLE;
}

// The region of ordinary data at p: up to the next extent or the object's end.
uint64_t regionEnd(const WIPContextType* wip, uint32_t index) {
  // To be used after a lookup that found nothing, where index stands at the next extent behind the
  // position, or at the cache size if there is none. With extents at 4096 and 12288 and an object
  // of 20000 bytes, a miss at 9000 ends at 12288 and one at 17000 ends at 20000.
  return index < wip->ExtentRecordCacheSize ? wip->pExtentRecordCache[index].LogicalOffset : wip->ObjectSize;
}

}  // namespace

// Fills the buffer from ObjectOffset on, taking each stretch from the WIP partition or from
// ordinary data, whichever holds it. BufferSize returns the bytes delivered when the object's end
// or a short read cuts the request.
ErrorNum osCltWIP_InterceptReadBytes(ClientDataSessionContextType* pContext, BufferType* pRequestedData) {
  if (pContext == nullptr) return noSession();
  ClientDataSessionContextType* c = pContext;
  WIPContextType* wip = c->pWIPContext;
  if (wip == nullptr) return failWith(&c->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  LogContextType* log = &wip->LogContext;
  if (pRequestedData == nullptr || pRequestedData->pBufferLocation == nullptr || pRequestedData->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  if (!wip->WIPMode) return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Invalid WIP mode : Not in WIP mode.");
  // The session needs a preceding read seek; after a write seek the state differs and reading is
  // refused.
  if (c->CurrentState != kLowBWRead && c->CurrentState != kHighBWRead) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_NOT_IN_READ_MODE);
    return OSCLT_ERR_NOT_IN_READ_MODE;
  }
  const uint32_t block = c->StorageMode.FixedBlockSizeUsed;
  if (isFixedBlock(c) && (block == 0 || pRequestedData->BufferSize % block != 0)) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS,
                   "Data written size not fixed block aligned : %u.", pRequestedData->BufferSize);
    return OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
  }
  if (wip->PreviousSeekFailed) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_NOT_IN_READ_MODE);
    return OSCLT_ERR_NOT_IN_READ_MODE;
  }
  uint64_t p = wip->ObjectOffset;
  // Also guarantees that ObjectSize - p below is at least 1 and cannot wrap.
  if (p >= wip->ObjectSize) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_PAST_EXTENT, "Can't read beyond object EOD. Offset : %" PRIu64 ", Size : %" PRIu64 ".",
                   p, wip->ObjectSize);
    return OSCLT_ERR_PAST_EXTENT;
  }
  bool cut = false;
  uint32_t wanted = pRequestedData->BufferSize;
  // At offset 900 of a 1000-byte object, a request for 256 is cut to 100 and ends in
  // OSCLT_ERR_PARTIAL_DATA if all 100 arrive. The cut comes after the block test, so wanted need
  // not be a block multiple any more.
  if (wanted > wip->ObjectSize - p) {
    OSCLT_LOG_INFO(log, "WIP READ : Partial data. Requested : %u, Offset : %" PRIu64 ", size : %" PRIu64 ".", wanted, p,
                   wip->ObjectSize);
    wanted = static_cast<uint32_t>(wip->ObjectSize - p);
    pRequestedData->BufferSize = wanted;
    cut = true;
  }
  auto* out = static_cast<uint8_t*>(pRequestedData->pBufferLocation);
  uint32_t d = 0;
  // d counts the bytes delivered and is also the place in the buffer for the next piece. With one
  // extent over 4096 to 8191 in a 10000-byte object, 7000 bytes from 2048 come as 2048 of ordinary
  // data, 4096 from the partition and 856 of ordinary data.
  while (d < wanted) {
    const uint32_t r = wanted - d;
    uint32_t index = 0;
    uint8_t found = 0;
    ErrorNum status = osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(wip, p, &index, &found);
    if (status != OSCLT_ERR_SUCCESS) return status;
    uint32_t n = 0;
    if (found) {
      const WIPExtentRecordType& e = wip->pExtentRecordCache[index];
      // Stops at the extent's end or at the request's, whichever is nearer; the next round looks
      // up the following position afresh.
      n = static_cast<uint32_t>(std::min<uint64_t>(e.LogicalOffset + e.Size - p, r));
      OSCLT_LOG_INFO(log, "Reading %d bytes from WIP data partition", static_cast<int>(n));
      BufferType piece{n, out + d};
      if ((status = osCltWIPPrv_ReadFromWIPFile(c, 1, &e, e.PhysicalOffset + (p - e.LogicalOffset), &piece)) !=
          OSCLT_ERR_SUCCESS)
        return status;
      // The partition read does not move the session's position here, so it is advanced by hand.
      // The ordinary stream stays behind, which the offset test in the other branch detects.
      wip->ObjectOffset += n;
    } else {
      // The ordinary stream must stand at p before it is read. After a piece from the partition it
      // still stands where the last ordinary read ended, so it is sought forward; consecutive
      // ordinary pieces do without a seek.
      if (c->CurrentReadBytesOffset != p) {
        OSCLT_LOG_INFO(log, "WIP SEEK : Current offset : %" PRIu64 ", New offset : %" PRIu64, c->CurrentReadBytesOffset,
                       p);
        status = osCltDataPrv_SeekToReadBytesLocked(c, p, wip->PreviousReadLowBandwidthMode != 0,
                                                    wip->PreviousReadDataBufferSize);
        if (status != OSCLT_ERR_SUCCESS) return status;
        // Set again after the seek, so that the loop continues from p whatever the seek did to the
        // field.
        wip->ObjectOffset = p;
      }
      n = static_cast<uint32_t>(std::min<uint64_t>(regionEnd(wip, index) - p, r));
      OSCLT_LOG_INFO(log, "Reading %d bytes from data region", static_cast<int>(n));
      BufferType piece{n, out + d};
      status = osCltDataPrv_ReadBytesLocked(c, &piece);
      // The read may return less than asked for; BufferSize now holds what really arrived, and d
      // must grow by that amount only.
      n = piece.BufferSize;
      if (status == OSCLT_ERR_SUCCESS && n == 0) status = OSCLT_ERR_PAST_EXTENT;  // no progress: the object ended
      if (endsShort(status)) {
        // Bytes from earlier rounds count too: 4096 delivered before and 100 in this piece give
        // 4100. This status takes precedence over the partial-data result of a cut request.
        pRequestedData->BufferSize = d + n;
        OSCLT_LOG_INFO(log, "Incomplete WIP read. BytesRead / BytesYetToRead / BytesRequested : %u / %u / %u. Error : %d",
                       d + n, wanted - d - n, wanted, status);
        return status;
      }
      if (status != OSCLT_ERR_SUCCESS) return status;
    }
    OSCLT_LOG_DEBUG(log, "WIP READ : Read : %u, Meta Extent : %s, WriteMode : %s.", n, yesNo(found),
                    yesNo(wip->WIPWriteMode));
    d += n;
    // Reloaded rather than computed from n. The partition branch advanced ObjectOffset itself,
    // while the ordinary branch depends on osCltDataPrv_ReadBytesLocked to do so; if that stopped,
    // the same bytes would be read again.
    p = wip->ObjectOffset;
  }
  // The shortened request was filled completely, but the caller asked for more and has to learn
  // that the object ended.
  return cut ? OSCLT_ERR_PARTIAL_DATA : OSCLT_ERR_SUCCESS;
}

// Reads one extent of an open parent, named by key, offset and size, into the buffer. It works
// like InterceptReadBytes with the parent's WIP context, except that the position comes from the
// request and ordinary data is fetched by extent instead of from a stream.
ErrorNum osCltWIP_InterceptReadParentExtents(ClientDataSessionContextType* pContext,
                                             const ObjectKeyExtent* pParentObjectKeyExtent,
                                             BufferType* pRequestedData) {
  if (pContext == nullptr) return noSession();
  ClientDataSessionContextType* c = pContext;
  LogContextType* clog = &c->LogContext;
  if (c->pWIPContext == nullptr) return failWith(clog, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
  if (pParentObjectKeyExtent == nullptr)
    return failWith(clog, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pParentObjectKey is NULL.");
  if (pRequestedData == nullptr)
    return failWith(clog, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pRequestedData is NULL.");
  uint32_t parentIndex = 0;
  ErrorNum status = osCltUtils_getParentContextIndex(c, &pParentObjectKeyExtent->ObjectKey, &parentIndex);
  // An index outside the list is treated like a parent that is not open, before it is used as a
  // subscript.
  if (status == OSCLT_ERR_SUCCESS && parentIndex >= c->ActiveParentsEntryCount) status = OSCLT_ERR_PARENT_NOT_OPEN;
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(clog, status, "Parent Object has not been initialised.");
    return status;
  }
  ActiveParentEntry& parent = c->ActiveParents[parentIndex];
  WIPContextType* wip = parent.pWIPContext;
  if (wip == nullptr) {
    OSCLT_LOG_FAIL(clog, OSCLT_ERR_INTERNAL_ERROR, "NULL WIPContext for parentObject %.*s", keyLength(&parent.ObjectKey),
                   parent.ObjectKey.String);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &wip->LogContext;
  // The flag comes from osCltWIP_SetupParentWIPContext; a parent without WIP data keeps it at 0
  // and cannot be read through this function.
  if (!wip->WIPMode) return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Invalid WIP mode : Not in WIP mode.");
  if (c->CurrentState != kHighBWReadParent) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_NOT_IN_READ_PARENT_MODE);
    return OSCLT_ERR_NOT_IN_READ_PARENT_MODE;
  }
  if (pRequestedData->pBufferLocation == nullptr || pRequestedData->BufferSize == 0)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  const uint32_t block = c->StorageMode.FixedBlockSizeUsed;
  if (isFixedBlock(c) && (block == 0 || pRequestedData->BufferSize % block != 0)) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS,
                   "Data written size not fixed block aligned : %u.", pRequestedData->BufferSize);
    return OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
  }
  if (wip->PreviousSeekFailed) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_NOT_IN_READ_MODE);
    return OSCLT_ERR_NOT_IN_READ_MODE;
  }
  const uint64_t offset = pParentObjectKeyExtent->ObjectExtent.Offset;
  const uint64_t size = pParentObjectKeyExtent->ObjectExtent.Size;
  // The buffer must hold the whole extent, even if the parent ends earlier. Passing this test also
  // means that size fits in the 32 bits of wanted.
  if (size > pRequestedData->BufferSize) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INVALID_BUFFER_SIZE);
    return OSCLT_ERR_INVALID_BUFFER_SIZE;
  }
  // Each request sets the parent's position anew, so requests may come in any order. It is set
  // before the end test and therefore changes even when the offset is refused.
  wip->ObjectOffset = offset;
  if (offset >= wip->ObjectSize) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_PAST_EXTENT, "Can't read beyond object EOD. Offset : %" PRIu64 ", Size : %" PRIu64 ".",
                   offset, wip->ObjectSize);
    return OSCLT_ERR_PAST_EXTENT;
  }
  bool cut = false;
  uint32_t wanted = static_cast<uint32_t>(size);
  // Written as a subtraction because offset + size could overflow; the test above has made sure
  // that offset is below ObjectSize. For a parent of 5000 bytes, 2000 bytes from 4000 are cut to
  // 1000.
  if (size > wip->ObjectSize - offset) {
    OSCLT_LOG_INFO(log, "WIP READ : Partial data. Requested :%" PRIu64 ", Offset : %" PRIu64 ", size : %" PRIu64 ".",
                   size, offset, wip->ObjectSize);
    wanted = static_cast<uint32_t>(wip->ObjectSize - offset);
    pRequestedData->BufferSize = wanted;
    cut = true;
  } else if (size == 0) {
    return OSCLT_ERR_SUCCESS;
  }
  // The request handed to the ordinary parent read. The key is copied once and the extent is
  // filled in for each piece, so the caller's own request stays unchanged.
  ObjectKeyExtent working{};
  working.ObjectKey = pParentObjectKeyExtent->ObjectKey;
  auto* out = static_cast<uint8_t*>(pRequestedData->pBufferLocation);
  uint32_t d = 0;
  while (d < wanted) {
    const uint64_t p = wip->ObjectOffset;
    const uint32_t r = wanted - d;
    uint32_t index = 0;
    uint8_t found = 0;
    if ((status = osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(wip, p, &index, &found)) != OSCLT_ERR_SUCCESS)
      return status;
    uint32_t n = 0;
    if (found) {
      const WIPExtentRecordType& e = wip->pExtentRecordCache[index];
      n = static_cast<uint32_t>(std::min<uint64_t>(e.LogicalOffset + e.Size - p, r));
      OSCLT_LOG_INFO(log, "WIP META Read: extentRecordIndex: %d, pExtentRecord->LogicalOffset : %lu, pExtentRecord->Size:  %lu",
                     static_cast<int>(index), e.LogicalOffset, e.Size);
      OSCLT_LOG_INFO(log, "Reading %d bytes from WIP meta partition at offset: %" PRIu64, static_cast<int>(n),
                     e.PhysicalOffset + (p - e.LogicalOffset));
      BufferType piece{n, out + d};
      // The partition offset is the extent's physical start plus the distance of p from its
      // logical start: p 4600 in an extent at logical 4096 and physical 8192 reads from 8696.
      if ((status = osCltWIPPrv_ReadFromParentWIPFile(c, &e, e.PhysicalOffset + (p - e.LogicalOffset), parentIndex,
                                                      &piece)) != OSCLT_ERR_SUCCESS)
        return status;
    } else {
      // This choice affects the log text only: behind the last extent there is no record to print,
      // and reading the cache at that index would go past its end.
      if (index < wip->ExtentRecordCacheSize) {
        const WIPExtentRecordType& next = wip->pExtentRecordCache[index];
        OSCLT_LOG_INFO(log, "WIP DATA Read: extentRecordIndex: %d, pExtentRecord->LogicalOffset : %lu, pExtentRecord->Size:  %lu",
                       static_cast<int>(index), next.LogicalOffset, next.Size);
      } else {
        OSCLT_LOG_INFO(log, "WIP DATA Read: extentRecordIndex: %d, pExtentRecord->LogicalOffset : %lu (extent record not cached, size not available)",
                       static_cast<int>(index), regionEnd(wip, index));
      }
      n = static_cast<uint32_t>(std::min<uint64_t>(regionEnd(wip, index) - p, r));
      // No seek is needed here, since each piece carries its own offset and size.
      working.ObjectExtent.Offset = p;
      working.ObjectExtent.Size = n;
      OSCLT_LOG_INFO(log, "Reading %d bytes from data region at offset %" PRIu64, static_cast<int>(n), p);
      BufferType piece{n, out + d};
      status = osCltDataPrv_ReadParentExtentLocked(c, &working, &piece);
      n = piece.BufferSize;
      if (status == OSCLT_ERR_SUCCESS && n == 0) status = OSCLT_ERR_PAST_EXTENT;  // no progress: the parent ended
      if (endsShort(status)) {
        pRequestedData->BufferSize = d + n;
        // The early return skips the common advance at the end of the loop, so the position is
        // moved here by the bytes that did arrive.
        wip->ObjectOffset += n;
        OSCLT_LOG_INFO(log, "Incomplete WIP read. BytesRead / BytesYetToRead / BytesRequested : %u / %u / %u. Error : %d",
                       d + n, wanted - d - n, wanted, status);
        return status;
      }
      if (status != OSCLT_ERR_SUCCESS) return status;
    }
    // Common to both sources: unlike the session's own read loop, this one advances the position
    // itself for ordinary data too.
    wip->ObjectOffset += n;
    d += n;
    OSCLT_LOG_DEBUG(log, "WIP READ : Read : %u, Meta Extent : %s, WriteMode : %s.", n, yesNo(found),
                    yesNo(wip->WIPWriteMode));
  }
  return cut ? OSCLT_ERR_PARTIAL_DATA : OSCLT_ERR_SUCCESS;
}

// The public write-in-place operations, each in the WIP call frame: the
// data call frame without an event, its lines in the WIP log.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_data/DataWIP.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_lib/Validate.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_wip/WIPStorage.h"

using osclt_data::DataCall;

namespace {

int keyLength(const KeyType* key) {
  return static_cast<int>(std::min<uint32_t>(key->StringSize, sizeof key->String));
}

constexpr uint32_t kLowBWWrite = toU32(DataSessionState::LowBWWrite);
constexpr uint32_t kHighBWWrite = toU32(DataSessionState::HighBWWrite);
constexpr uint32_t kTwoMiB = 2097152;

class WIPCall : public DataCall {
 public:
  using DataCall::DataCall;
  // Handle checks, then the WIP context; the frame's lines go to its log.
  ErrorNum check(DataSessionHandle* pDataSessionHandle) {
    const ErrorNum status = checkHandle(pDataSessionHandle);
    if (status != OSCLT_ERR_SUCCESS) return status;
    if (session().pWIPContext == nullptr) {
      OSCLT_LOG_FAIL(&session().LogContext, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
      return OSCLT_CLTERR_NULL_PARAMETER;
    }
    logTo(&session().pWIPContext->LogContext);
    return OSCLT_ERR_SUCCESS;
  }
  // Log into the session's log instead (the copy reads and writes).
  void useSessionLog() { logTo(&session().LogContext); }
  WIPContextType& wip() const { return *session().pWIPContext; }
};

// Runs body inside the frame once check and the pre-lock checks passed.
template <typename PreLock, typename Body>
ErrorNum runWIP(DataSessionHandle* handle, const char* function, uint32_t slot, uint32_t bannerLevel, bool sessionLog,
                PreLock&& preLock, Body&& body) {
  WIPCall call(function, slot, bannerLevel);
  ErrorNum status = call.check(handle);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (sessionLog) call.useSessionLog();
  if ((status = preLock(call)) != OSCLT_ERR_SUCCESS) return status;
  if ((status = call.begin()) != OSCLT_ERR_SUCCESS) return status;
  return call.leave(body(call));
}

auto noPreLock = [](WIPCall&) { return OSCLT_ERR_SUCCESS; };

bool isFixedBlock(const ClientDataSessionContextType& c) {
  return c.StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE;
}

// The fixed-block checks of an extent to insert.
ErrorNum checkExtentAlignment(WIPCall& call, const ObjectExtent& extent) {
  const ClientDataSessionContextType& c = call.session();
  if (!isFixedBlock(c)) return OSCLT_ERR_SUCCESS;
  const uint32_t block = c.StorageMode.FixedBlockSizeUsed;
  constexpr ErrorNum kUnaligned = OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
  if (block == 0 || extent.Offset % block != 0)
    return DATA_FAIL(call, kUnaligned, "WIP extent offset not fixed block aligned : %" PRIu64 ".", extent.Offset);
  if (extent.Size % block != 0)
    return DATA_FAIL(call, kUnaligned, "WIP extent size not fixed block aligned : %" PRIu64 ".", extent.Size);
  return OSCLT_ERR_SUCCESS;
}

// Records one more extent in the cache and the manifest (the cache follows
// a failed append back).
ErrorNum appendExtent(WIPCall& call, const WIPExtentRecordType& record) {
  ClientDataSessionContextType& c = call.session();
  const ErrorNum status =
      osCltWIPPrv_AppendExtentRecord(&call.wip(), c.pScratchPadContext, c.pClientStatsContext, &record);
  if (status != OSCLT_ERR_SUCCESS)
    return DATA_FAIL(call, status, "Unable to write extent record to file. Error : %d", status);
  return OSCLT_ERR_SUCCESS;
}

void logSizes(WIPCall& call, const char* format) {
  call.info(__LINE__, format, call.wip().ObjectSize);
  call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
          call.wip().ObjectOffset, call.wip().ObjectSize);
}

ErrorNum notIdle(WIPCall& call) {
  return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                   "Invalid data session not in idle state. CurrentState : %d.",
                   static_cast<int>(call.session().CurrentState));
}

// The zero fill of an inserted extent: the piece the object's write mode takes.
uint32_t fillPiece(const ClientDataSessionContextType& c) {
  const uint32_t block = c.StorageMode.FixedBlockSizeUsed;
  if (isFixedBlock(c) && block != 0) return (kTwoMiB / block + 1) * block;
  if (c.VarFixChunkSize != 0) return (kTwoMiB / c.VarFixChunkSize) * c.VarFixChunkSize;
  return kTwoMiB;
}

}  // namespace

ErrorNum osCltWIP_CheckWIPManifest(DataSessionHandle* pDataSessionHandle, uint64_t* pObjectSize) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCheckWIPManifest, OSCLT_LOG_LEVEL_INFO, false,
      [&](WIPCall& call) {
        return pObjectSize ? OSCLT_ERR_SUCCESS
                           : DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectSize is null.");
      },
      [&](WIPCall& call) -> ErrorNum {
        ClientDataSessionContextType* c = &call.session();
        if (c->CurrentState != OSCLTDATA_STATE_IDLE) return notIdle(call);
        if (call.wip().WIPMode)
          return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "WIP Context is initialized already.");
        call.wip().WIPChecked = 1;
        const ErrorNum status = osCltWIP_SetupWIPContext(c, 0);
        if (status != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to initialize WIP context. Error : %d", status);
        *pObjectSize = call.wip().ObjectSize;
        logSizes(call, "Actual WIP object size : %" PRIu64 ".");
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_CheckParentWIPManifest(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey,
                                         uint64_t* pObjectSize) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCheckParentWIPManifest, OSCLT_LOG_LEVEL_INFO, false,
      [&](WIPCall& call) -> ErrorNum {
        if (pParentObjectKey == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pParentObjectKey is NULL.");
        if (osCltVal_ValidateCountedString(call.log(), *pParentObjectKey) != 0 || pParentObjectKey->StringSize == 0)
          return DATA_FAIL(call, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Parent object key validation failed.");
        if (pObjectSize == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectSize is NULL.");
        ServerCapabilitiesType capabilities{};
        const ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(&call.session(), &capabilities);
        if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, status);
        if (!capabilities.SupportScratchPadOpenParent)
          return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Server does not support Scratchpad Open Parent.");
        return OSCLT_ERR_SUCCESS;
      },
      [&](WIPCall& call) -> ErrorNum {
        ClientDataSessionContextType* c = &call.session();
        uint32_t index = 0;
        ErrorNum status = osCltUtils_getParentContextIndex(c, pParentObjectKey, &index);
        if (status == OSCLT_ERR_SUCCESS && index >= c->ActiveParentsEntryCount) status = OSCLT_ERR_PARENT_NOT_OPEN;
        if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL(call, status, "Parent Object has not been initialised.");
        WIPContextType* wip = c->ActiveParents[index].pWIPContext;
        if (wip == nullptr)
          return DATA_FAIL(call, OSCLT_ERR_INTERNAL_ERROR, "NULL WIPContext for parentObject %.*s",
                           keyLength(pParentObjectKey), pParentObjectKey->String);
        if (wip->WIPMode) return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "WIP Context is initialized already.");
        wip->WIPChecked = 1;
        if ((status = osCltWIP_SetupParentWIPContext(c, index)) != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to initialize WIP context for parent object key %.*s. Error : %d",
                           keyLength(pParentObjectKey), pParentObjectKey->String, status);
        *pObjectSize = wip->ObjectSize;
        call.info(__LINE__, "Actual WIP object size : %" PRIu64 ".", wip->ObjectSize);
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_InsertWIPExtent(DataSessionHandle* pDataSessionHandle, ObjectExtent* pWIPExtent) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotInsertWIPExtent, OSCLT_LOG_LEVEL_INFO, false,
      [&](WIPCall& call) {
        return pWIPExtent ? OSCLT_ERR_SUCCESS
                          : DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPExtent is null.");
      },
      [&](WIPCall& call) -> ErrorNum {
        ClientDataSessionContextType* c = &call.session();
        WIPContextType& wip = call.wip();
        const ObjectExtent extent = *pWIPExtent;
        call.info(__LINE__, "pWIPExtent.Offset: %" PRIu64 ", pWIPExtent.Size: %" PRIu64, extent.Offset, extent.Size);
        if (extent.Size == 0)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPExtent size zero");
        ErrorNum status = checkExtentAlignment(call, extent);
        if (status != OSCLT_ERR_SUCCESS) return status;
        if (c->CurrentState != kLowBWWrite && c->CurrentState != kHighBWWrite) {
          if (!wip.WIPInterceptWrite)
            return DATA_FAIL(call, OSCLT_ERR_NOT_IN_WRITE_MODE, "Invalid data session mode. CurrentState : %d.",
                             static_cast<int>(c->CurrentState));
          status = osCltDataPrv_SeekToWriteBytesLocked(c, wip.ObjectOffset, 0, wip.PreviousWriteLowBandwidthMode,
                                                       wip.PreviousWriteDataBufferSize, nullptr, nullptr,
                                                       c->VarFixChunkSize);
          if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL_QUIET(call, status);
        }
        if (wip.ObjectSize != extent.Offset)
          return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                           "WIP Extents can be inserted only at the end. Object offset : '%lu', Extent offset : '%lu'.",
                           static_cast<unsigned long>(wip.ObjectSize), static_cast<unsigned long>(extent.Offset));
        if (wip.ObjectOffset != wip.ObjectSize)
          return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                           "WIP Extents can be inserted only at the end. Object offset : '%lu', Object size : '%lu'.",
                           static_cast<unsigned long>(wip.ObjectOffset), static_cast<unsigned long>(wip.ObjectSize));
        if (!wip.WIPWriteMode && (status = osCltWIP_SetupWIPContext(c, 1)) != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to setup WIP context. Error : %d", status);
        if (wip.pExtentRecordCache == nullptr)
          return DATA_FAIL(call, OSCLT_ERR_INTERNAL_ERROR, "WIP extent cache is not loaded.");
        if (wip.ExtentRecordCacheSize >= OSCLTWIP_EXTENT_CACHE_RECORDS)
          return DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                           "WIP Extent manifest cache full. Current cache size : %u, Max : %u.",
                           wip.ExtentRecordCacheSize, OSCLTWIP_EXTENT_CACHE_RECORDS);
        const WIPExtentRecordType record{wip.ObjectOffset, wip.WIPDataPartition.PartitionSize, extent.Size};
        call.info(__LINE__, "Writing WIP extent to WIP partition at offset %" PRIu64 ", Extent size:%" PRIu64 ".",
                  record.PhysicalOffset, record.Size);
        const uint32_t piece = fillPiece(*c);
        std::unique_ptr<uint8_t, decltype(&std::free)> zeros(static_cast<uint8_t*>(std::calloc(piece, 1)), &std::free);
        if (!zeros) return DATA_FAIL(call, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for data buffer.");
        for (uint64_t done = 0; done < record.Size;) {
          const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(piece, record.Size - done));
          BufferType buffer{k, zeros.get()};
          if ((status = osCltWIPPrv_WriteToWIPFile(c, &record, record.PhysicalOffset + done, &buffer)) !=
              OSCLT_ERR_SUCCESS)
            return DATA_FAIL(call, status, "Unable to write WIP extent to file. Error : %d", status);
          if ((status = osCltDataPrv_WriteBytesLocked(c, &buffer)) != OSCLT_ERR_SUCCESS)
            return DATA_FAIL(call, status, "Unable to write extent record to object. Error : %d", status);
          done += k;
        }
        status = osCltSP_PartitionFlush(c->pScratchPadContext, OSCLTWIP_DATA_PARTITION);
        if (status != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to flush WIP data partition. Error : %d", status);
        if ((status = appendExtent(call, record)) != OSCLT_ERR_SUCCESS) return status;
        wip.WIPInterceptWrite = 1;
        wip.ObjectOffset = record.LogicalOffset;
        wip.InterceptedExtentRecordIndex = wip.ExtentRecordCacheSize - 1;
        call.info(__LINE__, "WIPExtent partition size : %" PRIu64 ", offset : %" PRIu64 ".",
                  wip.WIPDataPartition.PartitionSize, wip.WIPDataPartition.PartitionOffset);
        call.info(__LINE__, "WIPManifest partition size : %" PRIu64 ", offset : %" PRIu64 ".",
                  wip.WIPManifestPartition.PartitionSize, wip.WIPManifestPartition.PartitionOffset);
        call.info(__LINE__, "WIP Extent manifest cache size : %u.", wip.ExtentRecordCacheSize);
        call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
                wip.ObjectOffset, wip.ObjectSize);
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_Copy_CheckWIPManifest(DataSessionHandle* pDataSessionHandle, uint8_t isCopyDestination,
                                        uint64_t* pObjectSize) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCopyCheckWIPManifest, OSCLT_LOG_LEVEL_INFO, false,
      [&](WIPCall& call) {
        return pObjectSize ? OSCLT_ERR_SUCCESS
                           : DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectSize is null.");
      },
      [&](WIPCall& call) -> ErrorNum {
        ClientDataSessionContextType* c = &call.session();
        if (c->CurrentState != OSCLTDATA_STATE_IDLE) return notIdle(call);
        call.wip().WIPChecked = 1;
        const ErrorNum status = osCltWIP_Copy_SetupWIPContext(c, isCopyDestination);
        if (status != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to initialize WIP context. Error : %d", status);
        *pObjectSize = call.wip().ObjectSize;
        logSizes(call, "Actual WIP object size : %" PRIu64 ".");
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_Copy_LocateLogicalOffsetInWIPExtentCache(DataSessionHandle* pDataSessionHandle,
                                                           uint64_t logicalOffset, WIPExtentRecordType* pExtentRecord,
                                                           uint8_t* pFound, uint8_t* pLast) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCopyLocateLogicalOffsetInWIPExtentCache, OSCLT_LOG_LEVEL_DEBUG, false,
      [&](WIPCall& call) {
        return pExtentRecord && pFound && pLast
                   ? OSCLT_ERR_SUCCESS
                   : DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "pWIPExtent is NULL");
      },
      [&](WIPCall& call) -> ErrorNum {
        WIPContextType& wip = call.wip();
        uint32_t index = 0;
        const ErrorNum status = osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(&wip, logicalOffset, &index, pFound);
        if (status != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to locate Logical offset. Error : %d", status);
        if (index < wip.ExtentRecordCacheSize) *pExtentRecord = wip.pExtentRecordCache[index];
        if ((*pFound && index + 1 == wip.ExtentRecordCacheSize) || (!*pFound && index == wip.ExtentRecordCacheSize))
          *pLast = 1;
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_Copy_ReadFromWIPFile(DataSessionHandle* pDataSessionHandle, WIPExtentRecordType* pExtentRecord,
                                       uint64_t fileOffset, BufferType* pRequestedData) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCopyReadFromWIPFile, OSCLT_LOG_LEVEL_DEBUG, true, noPreLock,
      [&](WIPCall& call) -> ErrorNum {
        if (pExtentRecord == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecord is null.");
        if (pRequestedData == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pRequestedData is null.");
        const ErrorNum status = osCltWIPPrv_ReadFromWIPFile(&call.session(), 0, pExtentRecord, fileOffset,
                                                            pRequestedData);
        if (status != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to READ from WIP file at offset (%" PRIu64 "). Error : %d", fileOffset,
                           status);
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_Copy_WriteToWIPFile(DataSessionHandle* pDataSessionHandle, WIPExtentRecordType* pExtentRecord,
                                      uint64_t fileOffset, BufferType* pBuffers, uint8_t bufferCount) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCopyWriteToWIPFile, OSCLT_LOG_LEVEL_DEBUG, true, noPreLock,
      [&](WIPCall& call) -> ErrorNum {
        if (bufferCount != 0 && pBuffers == nullptr)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
        uint64_t at = fileOffset;
        for (uint8_t i = 0; i < bufferCount; ++i) {
          const ErrorNum status = osCltWIPPrv_WriteToWIPFile(&call.session(), pExtentRecord, at, &pBuffers[i]);
          if (status != OSCLT_ERR_SUCCESS)
            return DATA_FAIL(call, status, "Unable to WRITE to WIP file at offset (%" PRIu64 "). Error : %d", at,
                             status);
          at += pBuffers[i].BufferSize;
        }
        return OSCLT_ERR_SUCCESS;
      });
}

ErrorNum osCltWIP_Copy_InsertWIPExtent(DataSessionHandle* pDataSessionHandle, uint64_t baseOffset,
                                       ObjectExtent* pWIPExtent) {
  return runWIP(
      pDataSessionHandle, __func__, kDataSlotCopyInsertWIPExtent, OSCLT_LOG_LEVEL_INFO, false,
      [&](WIPCall& call) {
        return pWIPExtent ? OSCLT_ERR_SUCCESS
                          : DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPExtent is null.");
      },
      [&](WIPCall& call) -> ErrorNum {
        ClientDataSessionContextType* c = &call.session();
        WIPContextType& wip = call.wip();
        const ObjectExtent extent = *pWIPExtent;
        if (extent.Size == 0)
          return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPExtent size zero");
        ErrorNum status = checkExtentAlignment(call, extent);
        if (status != OSCLT_ERR_SUCCESS) return status;
        if (!wip.WIPChecked && (status = osCltWIP_Copy_SetupWIPContext(c, 1)) != OSCLT_ERR_SUCCESS)
          return DATA_FAIL(call, status, "Unable to setup WIP context. Error : %d", status);
        const WIPExtentRecordType record{baseOffset + extent.Offset, wip.WIPDataPartition.PartitionSize, extent.Size};
        call.info(__LINE__,
                  "Writing WIP extent with LogicalOffset %" PRIu64 " to WIP partition at offset %" PRIu64
                  ", Extent size:%" PRIu64 ".",
                  record.LogicalOffset, record.PhysicalOffset, record.Size);
        return appendExtent(call, record);
      });
}

ErrorNum osCltWIP_Copy_Flush(DataSessionHandle* pDataSessionHandle) {
  return runWIP(pDataSessionHandle, __func__, kDataSlotCopyFlush, OSCLT_LOG_LEVEL_DEBUG, false, noPreLock,
                [&](WIPCall& call) -> ErrorNum {
                  ScratchPadContextType* sp = call.session().pScratchPadContext;
                  if (sp == nullptr)
                    return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Scratchpad context pointer is NULL");
                  return osCltWIP_SPFlush(&call.session());
                });
}

// The data interface's names of the same operations.
ErrorNum osCltData_CheckWIPManifest(DataSessionHandle* h, uint64_t* pObjectSize) {
  return osCltWIP_CheckWIPManifest(h, pObjectSize);
}
ErrorNum osCltData_CheckParentWIPManifest(DataSessionHandle* h, KeyType* pParentObjectKey, uint64_t* pObjectSize) {
  return osCltWIP_CheckParentWIPManifest(h, pParentObjectKey, pObjectSize);
}
ErrorNum osCltData_InsertWIPExtent(DataSessionHandle* h, ObjectExtent* pWIPExtent) {
  return osCltWIP_InsertWIPExtent(h, pWIPExtent);
}
ErrorNum osCltData_Copy_CheckWIPManifest(DataSessionHandle* h, uint8_t isCopyDestination, uint64_t* pObjectSize) {
  return osCltWIP_Copy_CheckWIPManifest(h, isCopyDestination, pObjectSize);
}
ErrorNum osCltData_Copy_LocateLogicalOffsetInWIPExtentCache(DataSessionHandle* h, uint64_t logicalOffset,
                                                            WIPExtentRecordType* pExtentRecord, uint8_t* pFound,
                                                            uint8_t* pLast) {
  return osCltWIP_Copy_LocateLogicalOffsetInWIPExtentCache(h, logicalOffset, pExtentRecord, pFound, pLast);
}
ErrorNum osCltData_Copy_ReadFromWIPFile(DataSessionHandle* h, WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                        BufferType* pRequestedData) {
  return osCltWIP_Copy_ReadFromWIPFile(h, pExtentRecord, fileOffset, pRequestedData);
}
ErrorNum osCltData_Copy_WriteToWIPFile(DataSessionHandle* h, WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                       BufferType* pBuffers, uint8_t bufferCount) {
  return osCltWIP_Copy_WriteToWIPFile(h, pExtentRecord, fileOffset, pBuffers, bufferCount);
}
ErrorNum osCltData_Copy_InsertWIPExtent(DataSessionHandle* h, uint64_t baseOffset, ObjectExtent* pWIPExtent) {
  return osCltWIP_Copy_InsertWIPExtent(h, baseOffset, pWIPExtent);
}
ErrorNum osCltData_Copy_Flush(DataSessionHandle* h) { return osCltWIP_Copy_Flush(h); }

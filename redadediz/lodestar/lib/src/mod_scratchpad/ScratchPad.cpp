/*
 * Builds, queries and tears down the client-side context for an object's scratchpad partitions.
 * Initialisation copies the owner's log context, reserves transport buffers unless it runs in
 * parent mode, and asks the server about the partitions named by two bitmasks; non-empty ones
 * become nodes of a linked list hanging off the context. Lookup, removal, existence checks and
 * flushing all walk that list, so it is the shared state to protect. Freeing must come last: it
 * flushes modified partitions, joins the workers, then releases the memory they were using.
 */
#include "mod_scratchpad/ScratchPad.h"

#include <cstdlib>
#include <cstring>

#include "mod_lib/ScratchPadPartitions.h"
#include "mod_lib/Timers.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// Logs and hands the code back, so a caller can report and return in one statement. The text goes
// through "%s", so a percent sign in it is not read as a format. Callers pass a null log when they
// have no context to log through.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

// Frees the list and resets head and count together, so the partition reads as empty afterwards.
// Both a record and its data buffer go to std::free, so whoever queues a record must have
// allocated both with the malloc family.
void releaseRecords(ScratchPadPartition* partition) {
  ScratchPadBufferedRecord* record = partition->pBufferedRecordList;
  while (record != nullptr) {
    // The link is read before the node is freed; reading it afterwards would touch released
    // memory.
    ScratchPadBufferedRecord* next = record->pNext;
    std::free(record->Data.pBufferLocation);
    std::free(record);
    record = next;
  }
  partition->pBufferedRecordList = nullptr;
  partition->BufferedRecordCount = 0;
}

void releaseTransportBuffer(ScratchPadTransportBuffer& buffer) {
  std::free(buffer.Buffer.pBufferLocation);
  // Clearing the pointer along with the size makes a second release harmless, since std::free
  // accepts null.
  buffer = {};
}

// The buffer is zeroed first and its size is set only once memory exists, so a failed allocation
// leaves a null pointer with size 0 that releaseTransportBuffer can still take.
ErrorNum allocateTransportBuffer(LogContextType* log, ScratchPadTransportBuffer& buffer) {
  buffer = {};
  buffer.Buffer.pBufferLocation = std::malloc(OSCLTSP_TRANSPORT_BUFFER_SIZE);
  if (buffer.Buffer.pBufferLocation == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes", OSCLTSP_TRANSPORT_BUFFER_SIZE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  buffer.Buffer.BufferSize = OSCLTSP_TRANSPORT_BUFFER_SIZE;
  return OSCLT_ERR_SUCCESS;
}

// Everything the context holds, then the context; the caller's pointer is
// the caller's to clear.
void releaseContext(ScratchPadContextType* context) {
  // Also works on a half-built context: calloc left unset pointers null, and both the loop and
  // std::free cope with null. This lets initialisation use it for its late failures. It neither
  // flushes nor waits for threads, so that has to be done beforehand.
  ScratchPadPartition* partition = context->pPartitionList;
  while (partition != nullptr) {
    ScratchPadPartition* next = partition->pNext;
    releaseRecords(partition);
    std::free(partition);
    partition = next;
  }
  context->pPartitionList = nullptr;
  releaseTransportBuffer(context->TransportBuffer);
  releaseTransportBuffer(context->SwingTransportBuffer);
  std::free(context->pCompressionBuffer);
  // The log context is embedded in the block freed next, so nothing may log through it from here
  // on; callers switch to the owner's log for their last message.
  osCltTbl_CleanTubeLogContext(&context->LogContext);
  std::free(context);
}

// Learns the partitions the object's masks name: one stat request for all of
// them; partitions reported empty get no node.
ErrorNum discoverPartitions(ScratchPadContextType* context, uint64_t variableBlockBitMask, uint64_t fixedBlockBitMask) {
  LogContextType* log = &context->LogContext;
  uint16_t ids[OSCLT_SP_MAXIMUM_PARTITIONS] = {};
  uint16_t count = 0;
  ErrorNum status = osCltUtils_SPGeneratePartitionArrayFromBitmasks(log, variableBlockBitMask, fixedBlockBitMask,
                                                                    &count, ids);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Masks that name no partition are a valid, empty scratchpad. Returning here also avoids
  // osCltSP_PartitionStat, which rejects a count of 0 as an error.
  if (count == 0) {
    OSCLT_LOG_INFO(log, "No scratchpad partitions");
    return OSCLT_ERR_SUCCESS;
  }
  PartitionStatType stats[OSCLT_SP_MAXIMUM_PARTITIONS] = {};
  uint16_t returned = 0;
  status = osCltSP_PartitionStat(context, count, ids, stats, &returned);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // A partial answer is refused as a whole: if the masks name 3 partitions and stat returns 2, no
  // node is created and initialisation fails.
  if (returned != count) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "%u partitions in the bitmasks, but stat only returned %u partitions",
                   unsigned{count}, unsigned{returned});
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  for (uint16_t i = 0; i < returned; ++i) {
    const PartitionStatType& stat = stats[i];
    OSCLT_LOG_INFO(log, "Partition %hu: logical size = %lu, physical size = %lu, blocks = %lu", stat.PartitionId,
                   stat.LogicalSize, stat.PhysicalSize, stat.Blocks);
    // This test comes before the consistency checks, so an empty partition with zero blocks is
    // skipped rather than reported as an error.
    if (stat.LogicalSize == 0) continue;
    if (stat.Blocks == 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Consistency check: partition %hu has non-zero size (%lu) but has zero blocks", stat.PartitionId,
                     stat.LogicalSize);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // The answer names the partitions; one outside the numbering would be
    // refused by every later operation, so it is refused here.
    if (!osCltSP_IsValidPartitionId(stat.PartitionId)) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Consistency check: partition %hu is out of range",
                     stat.PartitionId);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // The limit is inclusive: a record size equal to the maximum passes.
    if (stat.RecordSize > OSCLTSP_MAXIMUM_RECORD_SIZE) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Consistency check: partition %hu has record size %u above %u",
                     stat.PartitionId, stat.RecordSize, OSCLTSP_MAXIMUM_RECORD_SIZE);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    ScratchPadPartition* partition = nullptr;
    // With create set to 1 this finds or appends the node. If a later entry fails, nodes added so
    // far stay on the list and are freed with the context by the caller.
    status = osCltSPPrv_BufferGetPartition(context, stat.PartitionId, 1, &partition);
    if (status != OSCLT_ERR_SUCCESS) return status;
    partition->PartitionSize = stat.LogicalSize;
    status = osCltSPPrv_SetPartitionRecordSize(log, partition, stat.RecordSize);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  return OSCLT_ERR_SUCCESS;
}

// Flushes each modified partition, the first failure being the result. A
// release notes each one: its owner should have flushed it while it could.
ErrorNum flushModified(ScratchPadContextType* context, bool releasing) {
  // A failure does not stop the walk, so the remaining partitions still get their flush. If the
  // second of three flushes fails with one code and the third with another, all three were
  // attempted and the second's code is returned.
  ErrorNum status = OSCLT_ERR_SUCCESS;
  for (ScratchPadPartition* partition = context->pPartitionList; partition != nullptr; partition = partition->pNext) {
    if (!partition->Modified) continue;
    // The public function's name is passed instead of __func__, so the log entry points at the
    // call the user made and not at this helper.
    if (releasing)
      osCltTbl_Log(&context->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, "osCltSP_FreeScratchPadContext", __LINE__,
                   "Freeing scratchpad context with modified partitions");
    // The loop reads pNext from this node after the flush returns, so a flush must not remove the
    // partition it is working on.
    const ErrorNum flushed = osCltSP_PartitionFlush(context, partition->PartitionId);
    if (flushed != OSCLT_ERR_SUCCESS && status == OSCLT_ERR_SUCCESS) status = flushed;
  }
  return status;
}

}  // namespace

// Stops short of a release: the context and its partitions stay in place, and modified partitions
// are not logged as errors the way they are when the context is freed.
ErrorNum osCltSP_FlushModifiedPartitions(ScratchPadContextType* pScratchPadContext) {
  if (pScratchPadContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given ScratchPad context is null.");
  return flushModified(pScratchPadContext, false);
}

// On success the caller owns the context and must pass it to osCltSP_FreeScratchPadContext. On
// failure the output pointer, when given, is null and nothing is left to free. The owner's log
// context must outlive the result, because its address is kept and used for the last message on
// release.
ErrorNum osCltSP_InitScratchPadContext(LogContextType* pOwnerLogContext, CredentialsType* pClientCredentials,
                                       ClientTeamingDataContextType* pTeamingDataContext,
                                       uint8_t serverSupportScratchPad, const KeyType* pObjectKey,
                                       uint64_t variableBlockBitMask, uint64_t fixedBlockBitMask, uint8_t parentMode,
                                       ScratchPadContextType** ppScratchPadContext) {
  if (pOwnerLogContext == nullptr) {
    // The output is cleared even on this early exit, so a caller that ignores the error code does
    // not go on with a stale pointer.
    if (ppScratchPadContext != nullptr) *ppScratchPadContext = nullptr;
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The log context handle is null.");
  }
  if (ppScratchPadContext == nullptr)
    return failWith(pOwnerLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The Scratchpad context pointer is null.");
  *ppScratchPadContext = nullptr;
  if (pObjectKey == nullptr)
    return failWith(pOwnerLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The object key pointer is null.");

  // Zeroed memory matters here: an empty partition list, null buffers and zero counters are the
  // starting state that the later steps and releaseContext depend on.
  auto* context = static_cast<ScratchPadContextType*>(std::calloc(1, sizeof(ScratchPadContextType)));
  if (context == nullptr) {
    OSCLT_LOG_FAIL(pOwnerLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                   static_cast<unsigned>(sizeof(ScratchPadContextType)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  context->pOwnerLogContext = pOwnerLogContext;
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pOwnerLogContext) != 0) {
    // A plain free is enough, as the context holds nothing else yet. The message goes to the
    // owner's log because the copy failed.
    std::free(context);
    return failWith(pOwnerLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
  }
  osCltTbl_SetTubeLogSessionInfo(&context->LogContext, OSCLT_LOG_MODULE_SP, "SP");
  LogContextType* log = &context->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  OSCLT_LOG_DEBUG(log, "serverSupportScratchPad = %s, variableBlockBitMask = %lx, fixedBlockBitMask = %lx",
                  serverSupportScratchPad ? "Yes" : "No", variableBlockBitMask, fixedBlockBitMask);
  // No worker has been started yet, so both threads begin as already joined; calloc alone would
  // have left these flags at 0.
  context->ProcessRecordWriteThread.Joined = 1;
  context->WriteTransportThread.Joined = 1;
  context->SupportScratchPad = serverSupportScratchPad ? 1 : 0;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Without server support the call still succeeds and returns a context with no buffers or
  // partitions. osCltSP_PartitionStat then answers it with OSCLT_ERR_OPERATION_NOT_SUPPORTED.
  if (context->SupportScratchPad) {
    context->pTeamingDataContext = pTeamingDataContext;
    context->pClientCredentials = pClientCredentials;
    // A parent context records the object key and gets no transport buffers; other contexts get
    // two buffers instead. If the second allocation fails, the first is released by the common
    // failure path below.
    if (parentMode) {
      context->ParentMode = 1;
      context->ObjectKey = *pObjectKey;
    } else {
      status = allocateTransportBuffer(log, context->TransportBuffer);
      if (status == OSCLT_ERR_SUCCESS) status = allocateTransportBuffer(log, context->SwingTransportBuffer);
    }
    // Discovery has to come after the support flag, teaming context and credentials are set, since
    // the stat request it makes reads them from the context.
    if (status == OSCLT_ERR_SUCCESS) status = discoverPartitions(context, variableBlockBitMask, fixedBlockBitMask);
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    OSCLT_LOG_LEAVING(pOwnerLogContext, OSCLT_LOG_LEVEL_DEBUG);
    // The status is logged first, while the context's own log still exists.
    releaseContext(context);
    return status;
  }
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  *ppScratchPadContext = context;
  return OSCLT_ERR_SUCCESS;
}

// The context is gone and the caller's pointer null even when an error is returned: the status
// tells that a flush or join failed, not that the call can be repeated. A second call through the
// same pointer gets OSCLT_CLTERR_NULL_PARAMETER instead of freeing twice.
ErrorNum osCltSP_FreeScratchPadContext(ScratchPadContextType** ppScratchPadContext) {
  if (ppScratchPadContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The ScratchPad context pointer is null.");
  ScratchPadContextType* context = *ppScratchPadContext;
  if (context == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given ScratchPad context is null.");
  LogContextType* log = &context->LogContext;
  // Saved now because the context, and this field with it, no longer exists when the leaving
  // message is logged.
  LogContextType* owner = context->pOwnerLogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_SP_LogScratchPadContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  ErrorNum status = flushModified(context, true);
  // In error state the flushes above fail at once while workers of earlier
  // work may still use the buffers: wait for them before releasing.
  const ErrorNum joined = osCltSPPrv_JoinWorkers(context);
  // A flush failure takes precedence; the join result is reported only when flushing went well.
  if (joined != OSCLT_ERR_SUCCESS && status == OSCLT_ERR_SUCCESS) status = joined;
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  releaseContext(context);
  *ppScratchPadContext = nullptr;
  OSCLT_LOG_LEAVING(owner, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

// Sends one request for all the given ids. Initialisation uses it before the context is handed
// out, so it may rely only on what is set by then. Both output arguments are filled by the teaming
// call, and the caller provides room for partitionCount entries.
ErrorNum osCltSP_PartitionStat(ScratchPadContextType* pScratchPadContext, uint16_t partitionCount,
                               const uint16_t* pPartitionIds, PartitionStatType* pPartitionStats,
                               uint16_t* pNumPartitionStatRecordsReturned) {
  if (pScratchPadContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "ScratchPad context is NULL");
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  TimerType call{};
  osCltTim_StartTimer(&call);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_SP_LogScratchPadContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, &c);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  if (!c.SupportScratchPad) {
    status = failWith(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Scratch Pad is not supported");
  } else if (partitionCount == 0) {
    status = failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Partition count is 0");
  } else if (pPartitionIds == nullptr) {
    status = failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Partition ID array is NULL");
  } else if (pPartitionStats == nullptr) {
    status = failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Partition stats array is NULL");
  } else if (pNumPartitionStatRecordsReturned == nullptr) {
    status = failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Partition records returned pointer is NULL");
  } else {
    TimerType request{};
    osCltTim_StartTimer(&request);
    status = osCltTeamData_ScratchPadStat(c.pTeamingDataContext, c.pClientCredentials, &c.ObjectKey, partitionCount,
                                          pPartitionIds, pPartitionStats, pNumPartitionStatRecordsReturned);
    osCltTim_StopTimer(&request);
    // Only time spent in the request is added, and failed requests count too; calls refused by the
    // checks above add nothing.
    c.ScratchPadStatistics.TotalStatRequestTime += osCltTim_GetElapsedTimeInMicroseconds(&request);
    if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  }
  // Reached by refused calls as well, so the call count can exceed the number of requests sent.
  // Only a null context goes uncounted.
  c.ScratchPadStatistics.StatCallCount += 1;
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

// Copies the counters one by one with atomic loads. Each value is whole, but the set is not a
// snapshot of one instant: a counter read late may include work that one read early does not.
ErrorNum osCltSP_GetStatistics(const ScratchPadContextType* pScratchPadContext,
                               ClientScratchPadStatisticsType* pStatistics) {
  if (pScratchPadContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Scratch Pad context is NULL");
  LogContextType* log = const_cast<LogContextType*>(&pScratchPadContext->LogContext);
  if (pStatistics == nullptr)
    return failWith(log, OSCLT_CLTERR_NULL_PARAMETER, "Scratch Pad statistics pointer is NULL");
  // The worker threads may be adding to their counters meanwhile.
  constexpr size_t kCounters = sizeof(ClientScratchPadStatisticsType) / sizeof(uint64_t);
  // Only the total size is checked. Two adjacent uint32_t fields would pass and be read as a
  // single number, so new statistics should be uint64_t too.
  static_assert(kCounters * sizeof(uint64_t) == sizeof(ClientScratchPadStatisticsType));
  // The const is cast away because atomic_ref<uint64_t> needs a non-const object; the source is
  // only loaded from, not written.
  auto* from = reinterpret_cast<uint64_t*>(const_cast<ClientScratchPadStatisticsType*>(&pScratchPadContext->ScratchPadStatistics));
  auto* to = reinterpret_cast<uint64_t*>(pStatistics);
  for (size_t i = 0; i < kCounters; ++i) to[i] = std::atomic_ref<uint64_t>(from[i]).load(std::memory_order_relaxed);
  return OSCLT_ERR_SUCCESS;
}

// Nothing in this file sets the flag back to 0, so treat it as lasting for the life of the
// context.
void osCltSP_SetErrorState(ScratchPadContextType* pScratchPadContext) {
  if (pScratchPadContext == nullptr) {
    OSCLT_LOG_ERROR(nullptr, "Scratch Pad context is NULL");
    return;
  }
  pScratchPadContext->ErrorState = 1;
}

uint8_t osCltSP_IsInErrorState(const ScratchPadContextType* pScratchPadContext) {
  if (pScratchPadContext == nullptr) {
    OSCLT_LOG_ERROR(nullptr, "Scratch Pad context is NULL");
    // A null context counts as being in error, so a caller testing only this result stops instead
    // of carrying on.
    return 1;
  }
  return pScratchPadContext->ErrorState;
}

// Answers from the local list without asking the server. A partition reported empty during
// discovery has no node and gives 0 until something creates one.
ErrorNum osCltSP_CheckIfPartitionExists(const ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                        uint8_t* pPartitionExists) {
  if (pScratchPadContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pScratchPadContext is NULL.");
  if (pPartitionExists == nullptr)
    return failWith(const_cast<LogContextType*>(&pScratchPadContext->LogContext), OSCLT_CLTERR_NULL_PARAMETER,
                    "Invalid parameter : pPartitionExists is NULL.");
  *pPartitionExists = 0;
  for (const ScratchPadPartition* p = pScratchPadContext->pPartitionList; p != nullptr; p = p->pNext) {
    if (p->PartitionId == partitionId) {
      *pPartitionExists = 1;
      break;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// A miss with create at 0 is not an error: the call succeeds and leaves *ppPartition null, so
// callers must test the pointer as well as the status. The list keeps ownership of the node. The
// id is not range-checked here, which is why discovery checks it first.
ErrorNum osCltSPPrv_BufferGetPartition(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                       uint8_t create, ScratchPadPartition** ppPartition) {
  if (pScratchPadContext == nullptr || ppPartition == nullptr)
    return failWith(pScratchPadContext ? &pScratchPadContext->LogContext : nullptr, OSCLT_CLTERR_NULL_PARAMETER,
                    "Invalid parameter : partition lookup argument is NULL.");
  *ppPartition = nullptr;
  // Walking the address of each link means that after a miss it refers to the final null link, or
  // to the list head when the list is empty. The new node is stored there without a special case,
  // keeping partitions in order of creation.
  ScratchPadPartition** link = &pScratchPadContext->pPartitionList;
  for (; *link != nullptr; link = &(*link)->pNext) {
    if ((*link)->PartitionId == partitionId) {
      *ppPartition = *link;
      return OSCLT_ERR_SUCCESS;
    }
  }
  if (!create) return OSCLT_ERR_SUCCESS;
  auto* partition = static_cast<ScratchPadPartition*>(std::calloc(1, sizeof(ScratchPadPartition)));
  if (partition == nullptr) {
    OSCLT_LOG_FAIL(&pScratchPadContext->LogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes",
                   static_cast<unsigned long>(sizeof(ScratchPadPartition)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // The other fields stay zero; a RecordSize of 0 means not set yet, which
  // osCltSPPrv_SetPartitionRecordSize depends on.
  partition->PartitionId = partitionId;
  *link = partition;
  *ppPartition = partition;
  return OSCLT_ERR_SUCCESS;
}

// Removing an id that is not listed succeeds. Pointers obtained earlier from
// osCltSPPrv_BufferGetPartition for the removed id are invalid afterwards.
ErrorNum osCltSPPrv_BufferRemovePartition(ScratchPadContextType* pScratchPadContext, uint16_t partitionId) {
  if (pScratchPadContext == nullptr)
    return failWith(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "ScratchPad context is NULL");
  for (ScratchPadPartition** link = &pScratchPadContext->pPartitionList; *link != nullptr; link = &(*link)->pNext) {
    ScratchPadPartition* partition = *link;
    if (partition->PartitionId != partitionId) continue;
    // Freeing the node would lose the only list head leading to its records, so they must be
    // released first.
    if (partition->pBufferedRecordList != nullptr)
      return failWith(&pScratchPadContext->LogContext, OSCLT_ERR_INTERNAL_ERROR,
                      "Tried to remove a partition without clearing its buffer");
    *link = partition->pNext;
    std::free(partition);
    return OSCLT_ERR_SUCCESS;
  }
  return OSCLT_ERR_SUCCESS;
}

// Fixes the record size at first use and afterwards only confirms it. For a fixed block partition,
// a first call with 512 stores 512, a second with 512 succeeds, and one with 1024 returns the
// mismatch error leaving 512 in place.
ErrorNum osCltSPPrv_SetPartitionRecordSize(LogContextType* pLogContext, ScratchPadPartition* pPartition,
                                           uint32_t recordSize) {
  if (pPartition == nullptr) return failWith(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "Partition is NULL");
  const uint16_t id = pPartition->PartitionId;
  if (pPartition->RecordSize != 0 && pPartition->RecordSize != recordSize) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_SCRATCHPAD_RECORD_SIZES_MISMATCH,
                   "Attempted to change partition %hu record size from %u to %u", id, pPartition->RecordSize,
                   recordSize);
    return OSCLT_ERR_SCRATCHPAD_RECORD_SIZES_MISMATCH;
  }
  if (!osCltSP_IsVariableBlockPartition(id)) {
    // Zero is the marker for an unset size, so it cannot serve as a real one for a fixed block
    // partition.
    if (recordSize == 0) {
      OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Fixed block partition %hu has a block size of 0", id);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // Set once: the record thread reads it while later writes name it again.
    if (pPartition->RecordSize == 0) pPartition->RecordSize = recordSize;
    return OSCLT_ERR_SUCCESS;
  }
  // Variable block partitions take one constant size, whatever the caller passed; the argument is
  // then only checked against it.
  if (pPartition->RecordSize == 0) pPartition->RecordSize = OSCLTSP_VARIABLE_BLOCK_RECORD_SIZE;
  if (recordSize != 0 && recordSize != OSCLTSP_VARIABLE_BLOCK_RECORD_SIZE) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR,
                   "Incorrect record size for variable block partition %hu - expected %u, got %u", id,
                   OSCLTSP_VARIABLE_BLOCK_RECORD_SIZE, recordSize);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

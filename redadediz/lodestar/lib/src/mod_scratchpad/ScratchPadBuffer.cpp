// The record cache of the scratch pad and its two worker threads. Writes go
// into cached records; a complete, pushed-out or flushed record is handed to
// the record-processing thread, which frames it into the transport buffer; a
// full buffer swings to the write-transport thread, which sends it while the
// next one fills. The hand-over is by thread start and join only.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mod_lib/Threads.h"
#include "mod_lib/Timers.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// Both workers compress on their own stacks (the record thread its records,
// the write-transport thread its request's frame), LZO's dictionary there
// too: more than the default stack holds under ThreadSanitizer.
constexpr uint64_t kWorkerStack = 4 * OSCLT_THREAD_DEFAULT_STACK_SIZE;

// Logs the failure and hands the same code back, so that a caller can log and return in one
// statement. The message goes through "%s" and is not itself read as a format.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

// The partition offset just past the record's last valid byte. A record at 65536 with
// StartOfRecordData 100 and LogicalSize 200 ends at 65836. Eviction, the last-record test and the
// write's adjoining test all compare against this value.
uint64_t validEnd(const ScratchPadBufferedRecord* r) {
  return r->Header.PartitionOffset + r->Header.StartOfRecordData + r->Header.LogicalSize;
}

// Both conditions are needed: a record whose valid bytes reach its end but start above 0 still
// lacks its head.
bool complete(const ScratchPadBufferedRecord* r, uint32_t recordSize) {
  return r->Header.StartOfRecordData == 0 && r->Header.LogicalSize == recordSize;
}

// The partition's last record, still incomplete: it stays cached when processed.
bool incompleteLast(const ScratchPadPartition* p, const ScratchPadBufferedRecord* r) {
  // With RecordSize 65536 and PartitionSize 100000, the record at 65536 holding bytes 0 to 34464
  // ends at 100000 and is not full, so it qualifies. Once its valid bytes reach the end of the
  // record it no longer does, even when it is still the last one.
  return validEnd(r) == p->PartitionSize && r->Header.StartOfRecordData + r->Header.LogicalSize != p->RecordSize;
}

// Takes the record out of the list without freeing it, so the caller owns it afterwards. False
// means that it was not in this partition's list, and nothing has changed then.
bool unlink(ScratchPadPartition* p, ScratchPadBufferedRecord* record) {
  // Walking the links rather than the records lets the head be removed like any other element.
  for (ScratchPadBufferedRecord** link = &p->pBufferedRecordList; *link != nullptr; link = &(*link)->pNext) {
    if (*link != record) continue;
    *link = record->pNext;
    record->pNext = nullptr;
    p->BufferedRecordCount -= 1;
    return true;
  }
  return false;
}

// The thread owns the argument block and frees it. It frees the record too when FreeRecord is set;
// otherwise the record is still in the cache and must not be changed until this run has been
// joined.
void* recordThread(void* argument) {
  auto* args = static_cast<ScratchPadRecordThreadArgs*>(argument);
  ScratchPadContextType* c = args->pScratchPadContext;
  TimerType timer{};
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltSPPrv_FrameRecord(c, args->pPartition, args->pRecord);
  if (args->FreeRecord) osCltSPPrv_FreeRecord(args->pRecord);
  std::free(args);
  osCltTim_StopTimer(&timer);
  osCltSPPrv_AddStatistic(c->ScratchPadStatistics.TotalRecordProcessingThreadTime,
                          osCltTim_GetElapsedTimeInMicroseconds(&timer));
  // Stored for osCltSPPrv_JoinThread, which reads it after the join, so the handle needs no lock.
  c->ProcessRecordWriteThread.Result = status;
  return nullptr;
}

// Sends the whole swing buffer as one request. The buffer belongs to this thread until it is
// joined; osCltSPPrv_FlushTransportBuffer waits for that before it swaps the buffers again.
void* transportThread(void* argument) {
  auto* c = static_cast<ScratchPadContextType*>(argument);
  ScratchPadTransportBuffer& swing = c->SwingTransportBuffer;
  // The payload's size is the framed bytes; the buffer's full capacity is passed separately in the
  // call below.
  BufferType payload{swing.Offset, swing.Buffer.pBufferLocation};
  TimerType timer{};
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ScratchPadWrite(c->pTeamingDataContext, c->pClientCredentials,
                                                        swing.RecordCount, &payload, swing.Buffer.BufferSize);
  osCltTim_StopTimer(&timer);
  osCltSPPrv_AddStatistic(c->ScratchPadStatistics.TotalWriteRequestTime, osCltTim_GetElapsedTimeInMicroseconds(&timer));
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(&c->LogContext, status, "Failed to write ScratchPad records");
  c->WriteTransportThread.Result = status;
  return nullptr;
}

// Processes a record; with dropIt the record leaves the cache even when it is
// the partition's incomplete last record (its bytes go out, the cache forgets it).
ErrorNum processRecord(ScratchPadContextType* c, ScratchPadPartition* p, ScratchPadBufferedRecord* record,
                       bool dropIt) {
  LogContextType* log = &c->LogContext;
  // One record is framed at a time. A failure of the previous record therefore surfaces here,
  // before this one has been touched, and the caller gets that earlier error.
  ErrorNum status = osCltSPPrv_JoinThread(log, &c->ProcessRecordWriteThread);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Failed to join previous ScratchPad record processing thread");
    return status;
  }
  // After the wait: the thread no longer changes what the dump reads.
  rDbgPrv_SP_LogScratchPadContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, c);
  auto* args = static_cast<ScratchPadRecordThreadArgs*>(std::calloc(1, sizeof(ScratchPadRecordThreadArgs)));
  if (args == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes",
                   static_cast<unsigned long>(sizeof(ScratchPadRecordThreadArgs)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  args->pScratchPadContext = c;
  args->pPartition = p;
  args->pRecord = record;
  // The incomplete last record stays cached so that later appends can extend it. In every other
  // case ownership moves to the thread, and the record has to leave the list before the thread
  // starts, because the thread frees it.
  if (!dropIt && incompleteLast(p, record)) {
    // Cleared before the thread starts: the bytes as they are now are what gets framed, and a
    // later write sets the flag again.
    record->Modified = 0;
    args->FreeRecord = 0;
  } else {
    if (!unlink(p, record)) {
      std::free(args);
      return failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Attempted to process a record that is not in the buffer");
    }
    args->FreeRecord = 1;
  }
  status = osCltSPPrv_StartThread(log, &c->ProcessRecordWriteThread, recordThread, args);
  // Without a running thread nobody else releases the block or an unlinked record, so both go
  // here. After a successful start neither args nor a record handed over with FreeRecord may be
  // touched.
  if (status != OSCLT_ERR_SUCCESS) {
    if (args->FreeRecord) osCltSPPrv_FreeRecord(record);
    std::free(args);
    OSCLT_LOG_FAIL(log, status, "Failed to start ScratchPad record processing thread");
  }
  return status;
}

// Waits for the record thread, swings and waits for the transport thread:
// everything handed over so far is on the server afterwards.
ErrorNum drainWorkers(ScratchPadContextType* c, const char* recordFailure, const char* swingFailure,
                      const char* transportFailure) {
  LogContextType* log = &c->LogContext;
  // The order matters. The record thread may still be adding a frame to TransportBuffer, or
  // swinging it, so it has to finish before this thread swings the remainder. The transport join
  // comes last and covers the request just started.
  ErrorNum status = osCltSPPrv_JoinThread(log, &c->ProcessRecordWriteThread);
  if (status != OSCLT_ERR_SUCCESS) return failWith(log, status, recordFailure);
  status = osCltSPPrv_FlushTransportBuffer(c);
  if (status != OSCLT_ERR_SUCCESS) return failWith(log, status, swingFailure);
  status = osCltSPPrv_JoinThread(log, &c->WriteTransportThread);
  if (status != OSCLT_ERR_SUCCESS) return failWith(log, status, transportFailure);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltSPPrv_StartThread(LogContextType* pLogContext, ScratchPadThreadHandle* pThread,
                                void* (*body)(void*), void* argument) {
  // Both fields are set before the thread is created: a quick run could store its Result before
  // the create call returns, and setting them afterwards would wipe that status out.
  pThread->Result = OSCLT_ERR_SUCCESS;
  pThread->Joined = 0;
  const ErrorNum status = osCltThr_CreateCrewThread(pLogContext, &pThread->ThreadId, kWorkerStack, body, argument);
  if (status != OSCLT_ERR_SUCCESS) pThread->Joined = 1;  // nothing runs: nothing to wait for
  return status;
}

ErrorNum osCltSPPrv_JoinThread(LogContextType* pLogContext, ScratchPadThreadHandle* pThread) {
  // Makes the call repeatable, and harmless on a handle that has nothing running. It also means
  // that a run's failure is returned by the one join that waits for it; later joins answer
  // success, so the caller must pass the error on.
  if (pThread->Joined) return OSCLT_ERR_SUCCESS;
  const ErrorNum joined = osCltThr_JoinCrewThread(pLogContext, pThread->ThreadId);
  // Joined stays 0 here, so a later call tries the join again.
  if (joined != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(pLogContext, joined, "Failed to join with thread");
    return joined;
  }
  pThread->Joined = 1;
  if (pThread->Result != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(pLogContext, "Failure in thread. Error : %d", pThread->Result);
  return pThread->Result;
}

// Waits only: frames still lying in TransportBuffer are not sent, unlike in drainWorkers. The
// record thread goes first because it can itself start a transport run while swinging a full
// buffer.
ErrorNum osCltSPPrv_JoinWorkers(ScratchPadContextType* pScratchPadContext) {
  LogContextType* log = &pScratchPadContext->LogContext;
  ErrorNum status = osCltSPPrv_JoinThread(log, &pScratchPadContext->ProcessRecordWriteThread);
  // Joined even when the record thread failed, so that neither run is left behind. If both failed,
  // the transport's status is dropped in favour of the record thread's.
  const ErrorNum transport = osCltSPPrv_JoinThread(log, &pScratchPadContext->WriteTransportThread);
  return status != OSCLT_ERR_SUCCESS ? status : transport;
}

// Hands the filled buffer to the transport thread and returns without waiting for the send, so a
// failure of that send shows up at the next join of WriteTransportThread.
ErrorNum osCltSPPrv_FlushTransportBuffer(ScratchPadContextType* pScratchPadContext) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  rDbgPrv_SP_LogScratchPadContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, &c);
  // An empty buffer returns before the join, so success here does not mean that an earlier send
  // has finished.
  if (c.TransportBuffer.Offset == 0) return OSCLT_ERR_SUCCESS;
  // The previous run reads SwingTransportBuffer, so the swap has to wait for its end.
  ErrorNum status = osCltSPPrv_JoinThread(log, &c.WriteTransportThread);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Scratch Pad Write transport thread failed. Error : %d", status);
    return status;
  }
  // Only the descriptors change places, not the framed bytes. TransportBuffer then describes the
  // buffer already sent, which is why its counters are reset for refilling.
  std::swap(c.TransportBuffer, c.SwingTransportBuffer);
  c.TransportBuffer.Offset = 0;
  c.TransportBuffer.RecordCount = 0;
  status = osCltSPPrv_StartThread(log, &c.WriteTransportThread, transportThread, &c);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Failed to start Scratch Pad Write transport thread. Error : %d", status);
  }
  return status;
}

// Finds the record whose slot covers the offset, whether or not the byte there is valid; callers
// check StartOfRecordData and LogicalSize themselves.
ScratchPadBufferedRecord* osCltSPPrv_BufferFindRecord(ScratchPadPartition* pPartition, uint64_t offset) {
  for (ScratchPadBufferedRecord* r = pPartition->pBufferedRecordList; r != nullptr; r = r->pNext) {
    // The first comparison keeps the unsigned subtraction from wrapping. With records of 65536
    // bytes, the one at 65536 matches 131071 but not 131072.
    if (offset >= r->Header.PartitionOffset && offset - r->Header.PartitionOffset < pPartition->RecordSize) return r;
  }
  return nullptr;
}

// Puts the record in its place by offset. The cache owns it after success; on failure it was not
// linked and still belongs to the caller. Making room can start the record thread and wait for it.
ErrorNum osCltSPPrv_BufferInsertRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                       ScratchPadBufferedRecord* pRecord) {
  LogContextType* log = &pScratchPadContext->LogContext;
  ScratchPadPartition& p = *pPartition;
  if (p.BufferedRecordCount >= OSCLTSP_MAXIMUM_BUFFERED_RECORDS) {
    OSCLT_LOG_DEBUG(log, "Linked list buffer at maximum size (%d), flushing", static_cast<int>(p.BufferedRecordCount));
    ScratchPadBufferedRecord* r = p.pBufferedRecordList;
    while (r != nullptr) {
      // Read before the record is processed or freed: unlinking clears pNext, and the thread may
      // already have released the record.
      ScratchPadBufferedRecord* next = r->pNext;
      // When the cache is full, not just the oldest record but all that end below the partition's
      // end go: modified ones to the record thread, clean ones simply freed. A record reaching
      // PartitionSize stays, as appends are likely to continue in it.
      if (validEnd(r) < p.PartitionSize) {
        if (r->Modified) {
          const ErrorNum status = processRecord(pScratchPadContext, &p, r, false);
          if (status != OSCLT_ERR_SUCCESS) return status;
        } else {
          unlink(&p, r);
          osCltSPPrv_FreeRecord(r);
        }
      }
      r = next;
    }
    OSCLT_LOG_DEBUG(log, "Linked list size now %d records", static_cast<int>(p.BufferedRecordCount));
  }
  // Keeps the list ascending by PartitionOffset; a record with an equal offset goes behind the one
  // already there.
  ScratchPadBufferedRecord** link = &p.pBufferedRecordList;
  while (*link != nullptr && (*link)->Header.PartitionOffset <= pRecord->Header.PartitionOffset) link = &(*link)->pNext;
  pRecord->pNext = *link;
  *link = pRecord;
  p.BufferedRecordCount += 1;
  return OSCLT_ERR_SUCCESS;
}

// Makes an empty record for the slot that covers offset and links it into the cache, which owns it
// from then on. RecordSize must be set, since it is the divisor. *ppRecord is written only on
// success.
ErrorNum osCltSPPrv_BufferCreateRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                       uint64_t offset, ScratchPadBufferedRecord** ppRecord) {
  LogContextType* log = &pScratchPadContext->LogContext;
  const uint32_t size = pPartition->RecordSize;
  auto* record = static_cast<ScratchPadBufferedRecord*>(std::calloc(1, sizeof(ScratchPadBufferedRecord)));
  // The data is not initialised. Only the bytes from StartOfRecordData over LogicalSize may be
  // used, and LogicalSize starts at 0 from the calloc above.
  void* data = record ? std::malloc(size) : nullptr;
  if (record == nullptr || data == nullptr) {
    std::free(record);
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes",
                   static_cast<unsigned long>(record ? size : sizeof(ScratchPadBufferedRecord)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  record->Header.PartitionId = pPartition->PartitionId;
  // With records of 65536 bytes, offset 70000 gives PartitionOffset 65536 and StartOfRecordData
  // 4464.
  record->Header.PartitionOffset = offset - offset % size;
  record->Header.StartOfRecordData = static_cast<uint32_t>(offset % size);
  record->Data = {size, data};
  const ErrorNum status = osCltSPPrv_BufferInsertRecord(pScratchPadContext, pPartition, record);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltSPPrv_FreeRecord(record);
    return status;
  }
  *ppRecord = record;
  return OSCLT_ERR_SUCCESS;
}

// Hands one record over with the usual rule for the last record: an incomplete one stays cached,
// any other leaves the cache and must not be used by the caller afterwards.
ErrorNum osCltSPPrv_BufferProcessRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                        ScratchPadBufferedRecord* pRecord) {
  return processRecord(pScratchPadContext, pPartition, pRecord, false);
}

// Sends the partition's modified records and returns once the server has answered for them. An
// incomplete last record remains cached and clean. The partition's own Modified flag is not
// cleared here.
ErrorNum osCltSPPrv_BufferFlush(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition) {
  LogContextType* log = &pScratchPadContext->LogContext;
  ScratchPadBufferedRecord* r = pPartition->pBufferedRecordList;
  while (r != nullptr) {
    ScratchPadBufferedRecord* next = r->pNext;
    if (r->Modified) {
      const ErrorNum status = processRecord(pScratchPadContext, pPartition, r, false);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(log, status, "Failed to process buffered records for partition %hu", pPartition->PartitionId);
        return status;
      }
    }
    r = next;
  }
  // Runs even if no record was modified, because records handed over earlier may still be with the
  // workers or in TransportBuffer. It also ends the thread's use of a last record that stayed
  // cached.
  return drainWorkers(pScratchPadContext, "Failed to join with record processing thread",
                      "Failed to flush transport buffer", "Failed to join with transport thread");
}

// Brings the record that offset falls inside into the cache. With offset equal to PartitionSize
// this is a plain load for later appends; with any other offset it also cuts the record there.
ErrorNum osCltSPPrv_ReadLastRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                   uint64_t offset) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  ScratchPadPartition& p = *pPartition;
  const uint32_t r = static_cast<uint32_t>(offset % p.RecordSize);
  // An end on a record boundary leaves no partial record to fetch.
  if (r == 0) {
    p.LastRecordRetrieved = 1;
    return OSCLT_ERR_SUCCESS;
  }
  const uint32_t capacity = p.RecordSize + OSCLTSP_READ_RESERVE;
  auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  if (buffer == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes", capacity);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // For offset 100000 and records of 65536 bytes, r is 34464 and the record asked for is the one
  // at 65536.
  const PartitionOffsetType want{p.PartitionId, offset - r};
  BufferType received{capacity, buffer};
  uint32_t returned = 0;
  ErrorNum status = osCltSPPrv_ScratchPadRead(&c, &c.ObjectKey, 1, &want, &received, &returned);
  // A partial answer is acceptable as a status because the count check that follows still insists
  // on exactly one record.
  if (status == OSCLT_ERR_PARTIAL_DATA) status = OSCLT_ERR_SUCCESS;
  if (status == OSCLT_ERR_SUCCESS && returned != 1) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Incorrect number of records returned, expected 1, got %u",
                   returned);
    status = OSCLT_ERR_INTERNAL_ERROR;
  }
  ScratchPadBufferedRecord* record = nullptr;
  const uint8_t* position = buffer;
  if (status == OSCLT_ERR_SUCCESS)
    status = osCltSPPrv_UnframeRecord(&c, buffer, &position, received.BufferSize, 1, &record);
  // The record must be the one requested and hold at least the r bytes in front of offset;
  // otherwise the cut below would declare bytes valid that were not received.
  if (status == OSCLT_ERR_SUCCESS &&
      (record == nullptr || record->Header.PartitionId != p.PartitionId ||
       record->Header.PartitionOffset != want.Offset || record->Header.LogicalSize < r)) {
    status = failWith(log, OSCLT_ERR_INTERNAL_ERROR, "Consistency check: the last record read does not hold its bytes");
  }
  if (status == OSCLT_ERR_SUCCESS) {
    // Truncation: the server still has the longer record, so the shortened one is marked modified
    // to be sent by the next flush. A plain load leaves the record clean.
    if (offset != p.PartitionSize) {
      record->Header.LogicalSize = r;
      record->Modified = 1;
      p.Modified = 1;
    }
    status = osCltSPPrv_BufferInsertRecord(&c, &p, record);
  }
  if (status == OSCLT_ERR_SUCCESS) {
    p.LastRecordRetrieved = 1;
  } else {
    // Ownership passes to the cache only with a successful insert, so on every failure the record
    // is released here.
    osCltSPPrv_FreeRecord(record);
  }
  std::free(buffer);
  return status;
}

// Copies the extent into cached records piece by piece, one record slot per turn, and hands each
// record on as soon as it is full. RecordSize must be set. An extent of size 0 does nothing and
// succeeds. On failure the pieces already copied stay counted and cached or handed over.
ErrorNum osCltSPPrv_BufferWrite(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                const ScratchPadExtentType& extent, const uint8_t* pSource,
                                ClientThroughputStatistics* pDeltas) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  ScratchPadPartition& p = *pPartition;
  const uint32_t size = p.RecordSize;
  uint64_t at = extent.Offset, left = extent.Size;
  while (left != 0) {
    ScratchPadBufferedRecord* record = osCltSPPrv_BufferFindRecord(&p, at);
    if (record == nullptr) {
      const ErrorNum status = osCltSPPrv_BufferCreateRecord(&c, &p, at, &record);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(log, status, "Insert new buffered record failed");
        return status;
      }
    }
    ScratchPadRecordHeader& h = record->Header;
    const uint64_t start = h.PartitionOffset + h.StartOfRecordData;
    // A header describes a single run of valid bytes, so a write may extend it but not leave a
    // hole. If bytes 100 to 200 are valid, a write at 200 adjoins and is merged, while one at 300
    // sends the record out first. A record just created starts and ends at the write position and
    // passes.
    if (at + left < start || at > validEnd(record)) {
      // Neither overlapping nor adjoining: the record goes out, and the
      // cache forgets it even when it is the partition's last, so that the
      // write finds room for a record of its own.
      const ErrorNum status = processRecord(&c, &p, record, true);
      if (status != OSCLT_ERR_SUCCESS) return status;
      // The slot is now empty, so the next turn finds no record and creates one. Nothing has been
      // copied yet, hence at and left stay as they are.
      continue;
    }
    const uint32_t inner = static_cast<uint32_t>(at - h.PartitionOffset);
    // Stops at the end of the record. Writing 100000 bytes at 70000 with records of 65536 gives
    // inner 4464 and n 61072, and the next turn continues at 131072 with 38928 left.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, size - inner));
    OSCLT_LOG_DEBUG(log, "Writing extent %lu+%lu to record %lu/%u+%u", at, left, h.PartitionOffset,
                    h.StartOfRecordData, h.LogicalSize);
    std::memcpy(static_cast<uint8_t*>(record->Data.pBufferLocation) + inner, pSource, n);
    uint64_t growth = 0;
    // Only the part beyond the old end is growth; the rest counts as overwritten. With
    // PartitionSize 100000, a piece of 20000 bytes at 90000 grows the partition by 10000 and
    // overwrites 10000. PartitionSize has to be current before the record is processed, since that
    // decides whether it counts as the last one.
    if (at + n > p.PartitionSize) {
      growth = at + n - p.PartitionSize;
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Increase partition size by %ld", static_cast<long>(growth));
      p.PartitionSize = at + n;
    }
    c.ScratchPadStatistics.BytesOverwritten += n - growth;
    // Valid bytes from the earlier of the two starts to the later of the two ends.
    const uint32_t end = std::max(h.StartOfRecordData + h.LogicalSize, inner + n);
    if (inner + n > h.StartOfRecordData + h.LogicalSize)
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Increase record size by %ld",
                static_cast<long>(inner + n - (h.StartOfRecordData + h.LogicalSize)));
    // The end was computed before the start moves. With valid bytes 100 to 200 and a piece of 70
    // bytes at 50, the end stays 200, the start becomes 50 and LogicalSize 150.
    if (h.LogicalSize == 0 || inner < h.StartOfRecordData) h.StartOfRecordData = std::min(h.StartOfRecordData, inner);
    h.LogicalSize = end - h.StartOfRecordData;
    c.ScratchPadStatistics.BytesWritten += n;
    pDeltas->BytesWritten += n;
    // Counted per record piece, so one call of this function can add several.
    pDeltas->WriteCallCount += 1;
    record->Modified = 1;
    p.Modified = 1;
    left -= n;
    pSource += n;
    at += n;
    // A full record is not an incomplete last one, so processing unlinks it and the thread frees
    // it. Neither record nor h may be used after this point.
    if (complete(record, size)) {
      const ErrorNum status = processRecord(&c, &p, record, false);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(log, status, "Failed to process completed record");
        return status;
      }
      c.ScratchPadStatistics.RecordsWritten += 1;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

namespace {

// A receive buffer for a batch of frames and the transport's reserve, never
// below the standard size; a record size beyond any a write accepts keeps
// the standard size.
uint32_t receiveCapacity(uint32_t batch, uint32_t recordSize) {
  // Computed in 64 bits so that the product cannot wrap. Records of 65536 bytes in batches of 16
  // need 16 * 65576 + 10280 = 1059496 bytes, slightly above the standard size. Records of 512
  // bytes in batches of 1024 need 575528 and get the standard size.
  const uint64_t needed = uint64_t{batch} * (uint64_t{recordSize} + OSCLTSP_FRAME_HEADER_SIZE) + OSCLTSP_READ_RESERVE;
  return needed > OSCLTSP_TRANSPORT_BUFFER_SIZE && needed <= 2 * uint64_t{OSCLTSP_TRANSPORT_BUFFER_SIZE}
             ? static_cast<uint32_t>(needed)
             : OSCLTSP_TRANSPORT_BUFFER_SIZE;
}

// The server side of a read: the records of the request list fetched in
// batches and handed out one by one in list order.
class ServerRecords {
 public:
  // Keeps the list pointer without copying it, so the list must outlive this object. The
  // partition's RecordSize must not be 0.
  ServerRecords(ScratchPadContextType* c, ScratchPadPartition* p, const PartitionOffsetType* list, uint32_t count,
                ClientThroughputStatistics* deltas)
      : c_(c), p_(p), list_(list), count_(count), deltas_(deltas),
        batch_(std::min(OSCLTSP_READ_BATCH_BYTES / p->RecordSize, OSCLTSP_READ_BATCH_RECORDS)),
        // Room for a whole batch of frames beside what the transport keeps
        // back: a batch that does not fit comes back partial and costs a
        // second request for its last record.
        capacity_(receiveCapacity(std::max(batch_, 1u), p->RecordSize)) {}
  ~ServerRecords() { std::free(buffer_); }
  ServerRecords(const ServerRecords&) = delete;
  ServerRecords& operator=(const ServerRecords&) = delete;

  // The record at offset, which must be the next one the list names.
  ErrorNum next(uint64_t offset, ScratchPadBufferedRecord** record) {
    // On success the record belongs to the caller. Each call consumes one frame, so skipping a
    // listed offset or asking out of order ends in the mismatch error below.
    LogContextType* log = &c_->LogContext;
    *record = nullptr;
    for (;;) {
      if (buffer_ != nullptr) {
        const ErrorNum status = osCltSPPrv_UnframeRecord(c_, buffer_, &position_, received_, 1, record);
        if (status != OSCLT_ERR_SUCCESS) return status;
        // A null record means that the current batch is used up, and the loop goes on to fetch the
        // next one.
        if (*record != nullptr) break;
      }
      // Everything on the list has been requested and unframed, so there is no record left to
      // give.
      if (requested_ == count_) break;
      const ErrorNum status = fetch();
      if (status != OSCLT_ERR_SUCCESS) return status;
    }
    if (*record == nullptr || (*record)->Header.PartitionId != p_->PartitionId ||
        (*record)->Header.PartitionOffset != offset) {
      osCltSPPrv_FreeRecord(*record);
      *record = nullptr;
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Record at offset %lu not found", offset);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    return OSCLT_ERR_SUCCESS;
  }

 private:
  ErrorNum fetch() {
    LogContextType* log = &c_->LogContext;
    // Allocated at the first request and reused for the later ones; a read served wholly from the
    // cache needs no buffer.
    if (buffer_ == nullptr) {
      buffer_ = static_cast<uint8_t*>(std::malloc(capacity_));
      if (buffer_ == nullptr) {
        OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes", capacity_);
        return OSCLT_CLTERR_MALLOC_FAILURE;
      }
    }
    const uint32_t batch = std::min(count_ - requested_, batch_);
    BufferType records{capacity_, buffer_};
    uint32_t returned = 0;
    ErrorNum status = osCltSPPrv_ScratchPadRead(c_, &c_->ObjectKey, std::max(batch, 1u), list_ + requested_,
                                                &records, &returned);
    // A partial answer counts as progress, because the records that did not come are requested
    // again by the next fetch.
    if (status == OSCLT_ERR_PARTIAL_DATA) status = OSCLT_ERR_SUCCESS;
    if (status != OSCLT_ERR_SUCCESS) return status;
    // An answer without a record would ask the same again for ever.
    if (returned == 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Record at offset %lu not found", list_[requested_].Offset);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    // Advances by what came back, not by what was asked. If 16 of 20 are requested and 15 return,
    // the next fetch starts at the sixteenth entry and asks for 5.
    requested_ += returned;
    received_ = records.BufferSize;
    position_ = buffer_;
    const uint64_t overhead = uint64_t{OSCLTSP_FRAME_HEADER_SIZE} * returned;
    // Frame headers are not counted as data: 16 uncompressed frames of 65536 bytes arrive as
    // 1049216 bytes and count as 1048576. The comparison keeps the subtraction from wrapping.
    deltas_->BytesRead += received_ > overhead ? received_ - overhead : 0;
    deltas_->ReadCallCount += 1;
    return OSCLT_ERR_SUCCESS;
  }

  ScratchPadContextType* c_;
  ScratchPadPartition* p_;
  const PartitionOffsetType* list_;
  uint32_t count_;
  ClientThroughputStatistics* deltas_;
  // Must stay declared before capacity_, whose initialiser reads it. Members are initialised in
  // declaration order.
  uint32_t batch_;     // records asked at once
  uint32_t capacity_;  // of the receive buffer
  uint8_t* buffer_ = nullptr;
  const uint8_t* position_ = nullptr;
  uint32_t received_ = 0;
  uint32_t requested_ = 0;
};

// The bytes a read needs from the record at index k: [from, to) inside it.
struct Need {
  uint64_t Offset;
  uint32_t From, To;
};

// Lays a modified cached record's valid bytes over the server's copy of the
// record; the cached record takes the merged bytes and stays modified.
ErrorNum mergeInto(LogContextType* log, ScratchPadBufferedRecord* cached, ScratchPadBufferedRecord* server) {
  ScratchPadRecordHeader& h = cached->Header;
  // The bytes between the two would be unknown: writes leave no gaps.
  if (h.StartOfRecordData > server->Header.LogicalSize) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Consistency check: cached bytes at %u lie beyond the server record's %u bytes", h.StartOfRecordData,
                   server->Header.LogicalSize);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  OSCLT_LOG_DEBUG(log, "Applying local modifications to unframed record at %u+%u", h.StartOfRecordData,
                  h.LogicalSize);
  std::memcpy(static_cast<uint8_t*>(server->Data.pBufferLocation) + h.StartOfRecordData,
              static_cast<uint8_t*>(cached->Data.pBufferLocation) + h.StartOfRecordData, h.LogicalSize);
  // The server's copy may be longer or shorter than the cached bytes. With 300 bytes from the
  // server and cached bytes 200 to 500, the merged record runs from 0 to 500.
  const uint32_t end = std::max(server->Header.LogicalSize, h.StartOfRecordData + h.LogicalSize);
  // The cached record takes over the merged buffer, and its old one goes away with the server
  // record, which the caller frees.
  std::swap(cached->Data, server->Data);
  h.StartOfRecordData = 0;
  h.LogicalSize = end;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Copies the extent to pDestination, record by record, from the cache where it holds all the
// needed bytes and from the server otherwise. extent.Size must not be 0, because end - 1 has to
// lie inside the extent, and RecordSize must be set. On failure part of the destination may
// already be filled.
ErrorNum osCltSPPrv_BufferRead(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                               const ScratchPadExtentType& extent, uint8_t* pDestination,
                               ClientThroughputStatistics* pDeltas) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  ScratchPadPartition& p = *pPartition;
  const uint32_t size = p.RecordSize;
  const uint64_t end = extent.Offset + extent.Size;
  const uint64_t first = extent.Offset - extent.Offset % size;
  // Reading 100000 bytes at 70000 with records of 65536 gives end 170000, first 65536 and count 2.
  // The first record supplies bytes 4464 to 65536 and the second, at 131072, bytes 0 to 38928.
  const uint64_t count = (end - 1) / size - first / size + 1;
  OSCLT_LOG_DEBUG(log, "Reading extent %lu+%lu from partition %hu", extent.Offset, extent.Size, p.PartitionId);
  auto needAt = [&](uint64_t k) {
    const uint64_t at = first + k * size;
    return Need{at, k == 0 ? static_cast<uint32_t>(extent.Offset - first) : 0u,
                static_cast<uint32_t>(std::min<uint64_t>(end - at, size))};
  };
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    for (uint64_t k = 0; k < count; ++k) {
      const Need need = needAt(k);
      if (k == 0) {
        OSCLT_LOG_DEBUG(log, "Record 0: offset=%lu, inner offset=%u", need.Offset, need.From);
      } else if (k + 1 < count) {
        OSCLT_LOG_DEBUG(log, "Record %u: offset=%lu", static_cast<unsigned>(k), need.Offset);
      } else {
        OSCLT_LOG_DEBUG(log, "Record %u: offset=%lu, size=%u (last record)", static_cast<unsigned>(k), need.Offset,
                        need.To);
      }
    }
  }
  // Records that have left the cache may still be on their way. They must reach the server before
  // it is asked, or the read would return older bytes. A parent's context writes nothing and has
  // no transport buffers to drain.
  if (!c.ParentMode) {
    const ErrorNum status = drainWorkers(&c, "Failed to join with record processing thread",
                                         "Failed to flush transport buffer", "Failed to join with write transport thread");
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  // Records the cache serves whole leave the request list.
  auto served = [&](const Need& need) {
    // This test builds the request list and is repeated in the copy loop, and both must agree for
    // server.next to hand out the right records. They do, because handling one record does not
    // alter the cached records of later indexes; only the last turn inserts one.
    const ScratchPadBufferedRecord* r = osCltSPPrv_BufferFindRecord(&p, need.Offset);
    return r != nullptr && r->Header.StartOfRecordData <= need.From &&
           r->Header.StartOfRecordData + r->Header.LogicalSize >= need.To;
  };
  // Sized for the worst case, in which none of the records is served by the cache.
  auto* list = static_cast<PartitionOffsetType*>(std::malloc(sizeof(PartitionOffsetType) * count));
  if (list == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes",
                   static_cast<unsigned long>(sizeof(PartitionOffsetType) * count));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  uint32_t requests = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const Need need = needAt(k);
    if (served(need)) {
      OSCLT_LOG_DEBUG(log, "Record %u is in the buffer", static_cast<unsigned>(k));
    } else {
      list[requests++] = {p.PartitionId, need.Offset};
    }
  }
  OSCLT_LOG_DEBUG(log, "Reading %u records from the server", requests);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  ScratchPadBufferedRecord* kept = nullptr;
  {
    ServerRecords server(&c, &p, list, requests, pDeltas);
    uint8_t* destination = pDestination;
    for (uint64_t k = 0; k < count && status == OSCLT_ERR_SUCCESS; ++k) {
      const Need need = needAt(k);
      ScratchPadBufferedRecord* cached = osCltSPPrv_BufferFindRecord(&p, need.Offset);
      ScratchPadBufferedRecord* fetched = nullptr;
      const ScratchPadBufferedRecord* source = cached;
      if (!served(need)) {
        status = server.next(need.Offset, &fetched);
        if (status != OSCLT_ERR_SUCCESS) break;
        OSCLT_LOG_DEBUG(log,
                        "Buffer record is %p (%lu/%u+%u), unframed record is %p (%lu/0+%u), looking for offset %lu",
                        static_cast<void*>(cached), cached ? cached->Header.PartitionOffset : 0,
                        cached ? cached->Header.StartOfRecordData : 0, cached ? cached->Header.LogicalSize : 0,
                        static_cast<void*>(fetched), fetched->Header.PartitionOffset, fetched->Header.LogicalSize,
                        need.Offset);
        // Unsent local bytes win over the server's. After the merge, source still points to the
        // cached record, which now holds both. A clean cached record has nothing to lose and is
        // replaced by the fetched one.
        if (cached != nullptr && cached->Modified) {
          status = mergeInto(log, cached, fetched);
          osCltSPPrv_FreeRecord(fetched);
          fetched = nullptr;
          if (status != OSCLT_ERR_SUCCESS) break;
        } else {
          if (cached != nullptr) {
            // Removed before the fetched record may be inserted, so that the slot does not end up
            // with two records.
            unlink(&p, cached);
            osCltSPPrv_FreeRecord(cached);
          }
          source = fetched;
        }
      }
      const ScratchPadRecordHeader& h = source->Header;
      // Both bounds are checked before the copy: a record that starts too late or ends too early
      // fails the read rather than giving back bytes that are not valid.
      if (h.StartOfRecordData > need.From) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                       "Tried to read before the start of cached data. StartOfRecordData=%u, recordCopyOffset=%u",
                       h.StartOfRecordData, need.From);
        status = OSCLT_ERR_INTERNAL_ERROR;
      } else if (h.StartOfRecordData + h.LogicalSize < need.To) {
        OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Last record size incorrect (remaining size %lu != last record size %u)",
                       static_cast<unsigned long>(need.To - need.From), h.StartOfRecordData + h.LogicalSize - need.From);
        status = OSCLT_ERR_INTERNAL_ERROR;
      } else {
        const uint32_t n = need.To - need.From;
        OSCLT_LOG_DEBUG(log,
                        "Copying min(readRemaining=%lu, (recordSize=%u + StartOfRecordData=%u) - recordOffset=%u, last? %u :MAX) = %u bytes from offset %u from record %p",
                        static_cast<uint64_t>(extent.Size - (destination - pDestination)), h.LogicalSize,
                        h.StartOfRecordData, need.From, k + 1 == count ? n : UINT32_MAX, n, need.From,
                        static_cast<const void*>(source));
        std::memcpy(destination, static_cast<const uint8_t*>(source->Data.pBufferLocation) + need.From, n);
        destination += n;
      }
      if (fetched != nullptr) {
        // A read that ends inside the record keeps it for the next read.
        if (status == OSCLT_ERR_SUCCESS && k + 1 == count && need.To < size && need.To < h.LogicalSize) {
          OSCLT_LOG_DEBUG(log, "Keeping partially read record in buffer");
          // Inserting can evict other records when the cache is full. If it fails, fetched is
          // still set and is freed below.
          status = osCltSPPrv_BufferInsertRecord(&c, &p, fetched);
          if (status == OSCLT_ERR_SUCCESS) {
            kept = fetched;
            fetched = nullptr;
          }
        }
        osCltSPPrv_FreeRecord(fetched);
      }
    }
  }
  std::free(list);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Clean records the read walked over are not kept.
  ScratchPadBufferedRecord* r = p.pBufferedRecordList;
  while (r != nullptr) {
    ScratchPadBufferedRecord* next = r->pNext;
    // Drops clean records that start within the range and hold nothing beyond its end. Modified
    // ones stay, as their bytes still have to be sent.
    if (r != kept && !r->Modified && r->Header.PartitionOffset >= first && r->Header.PartitionOffset < end &&
        validEnd(r) <= end) {
      OSCLT_LOG_DEBUG(log, "Freeing clean record %p (%lu/%u+%u), behind current offset %lu", static_cast<void*>(r),
                      r->Header.PartitionOffset, r->Header.StartOfRecordData, r->Header.LogicalSize, end);
      unlink(&p, r);
      osCltSPPrv_FreeRecord(r);
    }
    r = next;
  }
  return OSCLT_ERR_SUCCESS;
}

// PartitionSize is left as it is; the code below relies on it still being the old, larger size.
ErrorNum osCltSPPrv_BufferTruncate(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                   uint64_t truncateOffset) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  ScratchPadPartition& p = *pPartition;
  const uint64_t t = truncateOffset;
  // For a cut at 100000 with records of 65536 bytes, rest is 34464 and boundary 65536: the record
  // at 65536 keeps its first 34464 bytes.
  const uint32_t rest = static_cast<uint32_t>(t % p.RecordSize);
  const uint64_t boundary = t - rest;
  bool cut = false;
  ScratchPadBufferedRecord* r = p.pBufferedRecordList;
  while (r != nullptr) {
    ScratchPadBufferedRecord* next = r->pNext;
    ScratchPadRecordHeader& h = r->Header;
    // These records lie wholly behind the cut, so they are discarded unsent even when modified.
    if (h.PartitionOffset >= t) {
      unlink(&p, r);
      osCltSPPrv_FreeRecord(r);
    } else if (h.PartitionOffset == boundary && rest > 0) {
      // The cut can be made in the cache only if all bytes in front of it are there. The shortened
      // record becomes modified, as the server's copy may be longer.
      if (h.StartOfRecordData == 0 && h.LogicalSize >= rest) {
        h.LogicalSize = rest;
        r->Modified = 1;
        cut = true;
      } else {
        // Only part of the record's head is here: its bytes go out and the
        // whole record comes back from the server below.
        const ErrorNum status = processRecord(&c, &p, r, true);
        if (status != OSCLT_ERR_SUCCESS) return status;
      }
    }
    r = next;
  }
  // Has to come before the read below, so that the server's copy already contains the bytes just
  // sent.
  ErrorNum status = drainWorkers(&c, "Failed to join with record processing thread.", "Failed to flush transport buffer.",
                                 "Failed to join with transport thread.");
  if (status != OSCLT_ERR_SUCCESS) return status;
  // With rest 0 the cut falls on a record boundary and no record needs shortening.
  if (rest > 0 && !cut) {
    OSCLT_LOG_DEBUG(log, "Read in partition %hu offset TruncateOffset=%lu - lastRecordSize=%u = %lu", p.PartitionId, t,
                    rest, boundary);
    // As t is below PartitionSize, the fetched record is cut to rest bytes and marked modified
    // there.
    status = osCltSPPrv_ReadLastRecord(&c, &p, t);
  }
  return status;
}

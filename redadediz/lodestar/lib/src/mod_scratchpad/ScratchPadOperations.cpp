// The operations on partition bytes: write, read, flush and truncate, each
// counted and timed once the context is known, and the error-state rule that
// a hard failure of any of them sets for good.
#include <cstring>

#include "mod_lib/Timers.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// The soft failures a data session survives.
bool soft(ErrorNum status) {
  // Both bounds are inclusive: -3001 and -3299 are soft, while -3000 and -3300 are hard. Running
  // out of space is hard whatever the range says, so it ends the session for writing and reading
  // alike.
  return status >= -3299 && status <= -3001 && status != OSCLT_ERR_INSUFFICIENT_SPACE;
}

// One call of an operation: banners, the context dump, the call's time and
// count, the GOTO line and the error-state rule on a failure.
class Call {
 public:
  // The context must not be null, since log() reads through c_ in the very first banner; this is
  // why the public functions test for null before they build a Call. The dump runs before any
  // check, so it shows the state the operation started from.
  Call(ScratchPadContextType* c, const char* name, uint64_t* time, uint64_t* count)
      : c_(c), name_(name), time_(time), count_(count) {
    osCltTim_StartTimer(&timer_);
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, name_, __LINE__,
                 "------------------------------ Entering %s -----------------------------", name_);
    rDbgPrv_SP_LogScratchPadContextType(log(), __FILE__, name_, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, c_);
  }
  // A copy could run end() a second time and add the same call's time and count twice.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  LogContextType* log() const { return &c_->LogContext; }

  // Logs the reason and hands the status straight back, so a check can log and return in one
  // statement. It leaves the error state alone; that is decided in end(), once the status has
  // travelled out of the operation.
  template <typename... A>
  ErrorNum fail(ErrorNum status, const char* format, A... arguments) {
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, name_, __LINE__, format, arguments...);
    return status;
  }
  // Has to run exactly once per Call, as there is no destructor to stop the timer or log the
  // leaving banner. Failed calls are timed and counted just like successful ones.
  ErrorNum end(ErrorNum status) {
    if (status != OSCLT_ERR_SUCCESS) {
      osCltTbl_LogReturnStatus(log(), __FILE__, name_, __LINE__, status);
      // Once set here, ErrorState makes usable() refuse later operations on this context. Nothing
      // in these operations resets it.
      if (!soft(status)) {
        c_->ErrorState = 1;
        osCltTbl_Log(log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, name_, __LINE__,
                     "-----> Putting Session into Error State.");
      }
    }
    osCltTim_StopTimer(&timer_);
    // Truncate passes null for both pointers, so its calls add to neither a total time nor a
    // count.
    if (time_) *time_ += osCltTim_GetElapsedTimeInMicroseconds(&timer_);
    if (count_) *count_ += 1;
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, name_, __LINE__,
                 "------------------------------ Leaving %s -----------------------------", name_);
    return status;
  }

 private:
  ScratchPadContextType* c_;
  const char* name_;
  uint64_t* time_;
  uint64_t* count_;
  TimerType timer_{};
};

// The checks every operation makes first. Writing operations need the
// transport buffers that a parent's context does not have.
ErrorNum usable(Call& call, const ScratchPadContextType& c, bool writing) {
  // The order decides which error a caller sees: a parent's context that is also in error state
  // reports a write as not supported, and a read as a session in error state.
  if (!c.SupportScratchPad) return call.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Scratch Pad is not supported");
  if (writing && c.ParentMode)
    return call.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Scratch Pad of a parent object is read only");
  if (c.ErrorState) return call.fail(OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE, "Data session is in error state");
  return OSCLT_ERR_SUCCESS;
}

// With no context there is no log context, timer or error state to use, so this failure goes to
// the null log and bypasses Call altogether.
ErrorNum nullContext() {
  OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "ScratchPad context is NULL");
  return OSCLT_CLTERR_NULL_PARAMETER;
}

// Works inside the Call that osCltSP_PartitionFlush opened, so it only returns a status and leaves
// the error-state rule to end(). The buffered bytes go out first, then the sync is requested, and
// only then is the partition marked as unmodified.
ErrorNum flushPartition(ScratchPadContextType& c, Call& call, uint16_t partitionId) {
  if (ErrorNum s = usable(call, c, true)) return s;
  if (!osCltSP_IsValidPartitionId(partitionId))
    return call.fail(OSCLT_ERR_SCRATCHPAD_INVALID_PARTITION_ID, "Partition ID out of range: %hu", partitionId);
  ScratchPadPartition* p = nullptr;
  if (ErrorNum s = osCltSPPrv_BufferGetPartition(&c, partitionId, 1, &p)) return s;
  // Skips both the buffer flush and the sync request. A caller that needs the sync must therefore
  // have Modified set beforehand, as truncate does.
  if (!p->Modified) {
    OSCLT_LOG_INFO(call.log(), "Nothing to flush for partition %hu", partitionId);
    return OSCLT_ERR_SUCCESS;
  }
  if (ErrorNum s = osCltSPPrv_BufferFlush(&c, p)) return s;
  TimerType timer{};
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_ScratchPadSync(c.pTeamingDataContext, c.pClientCredentials, 1, &partitionId);
  osCltTim_StopTimer(&timer);
  // This time is also part of TotalTimeInFlush, because the Call's own timer is still running
  // around it. The two totals overlap and should not be added together.
  c.ScratchPadStatistics.TotalSyncRequestTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  if (status != OSCLT_ERR_SUCCESS) return call.fail(status, "Failed to sync ScratchPad");
  // Reached only after the sync succeeded. If the buffer flush or the sync fails, the flag stays 1
  // and a later flush of this partition tries again instead of reporting nothing to flush.
  p->Modified = 0;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltSP_PartitionWrite(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                uint32_t partitionRecordSize, const ScratchPadExtentType* pPartitionExtent,
                                const BufferType* pData, ClientThroughputStatistics* pDeltas) {
  if (pScratchPadContext == nullptr) return nullContext();
  ScratchPadContextType& c = *pScratchPadContext;
  Call call(&c, "osCltSP_PartitionWrite", &c.ScratchPadStatistics.TotalTimeInPartitionWrite,
            &c.ScratchPadStatistics.WriteCallCount);
  // The checks and the work sit in a lambda so that every early return still passes through
  // call.end(), which stops the timer, counts the call and applies the error-state rule. A plain
  // return from the outer function would skip all three.
  auto body = [&]() -> ErrorNum {
    if (ErrorNum s = usable(call, c, true)) return s;
    if (pPartitionExtent == nullptr) return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Partition extent is NULL");
    if (pDeltas == nullptr) return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Clients Stats Deltas is NULL");
    if (pData == nullptr || pData->pBufferLocation == nullptr || pData->BufferSize == 0)
      return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Data buffer is NULL or zero length");
    // The checks and the write below use this one copy of the extent, so they agree on the same
    // offset and size.
    const ScratchPadExtentType extent = *pPartitionExtent;
    if (extent.Size == 0) return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Partition extent is of zero size");
    if (!osCltSP_IsValidPartitionId(partitionId))
      return call.fail(OSCLT_ERR_SCRATCHPAD_INVALID_PARTITION_ID, "Partition ID is out of range");
    // A complete record of a larger size would not fit a transport buffer's frame area.
    if (partitionRecordSize == 0 || partitionRecordSize > OSCLTSP_MAXIMUM_WRITABLE_RECORD_SIZE)
      return call.fail(OSCLT_ERR_INVALID_BUFFER_SIZE, "Partition record size %u is invalid", partitionRecordSize);
    ScratchPadPartition* p = nullptr;
    if (ErrorNum s = osCltSPPrv_BufferGetPartition(&c, partitionId, 1, &p)) return s;
    // In a variable block partition only an incomplete last record may be overwritten. With a
    // block size of 1000 for illustration and a partition of 2500 bytes, partial is 500 and the
    // last record starts at 2000: a write at 2000 or 2300 passes, one at 1999 is refused. At
    // exactly 2000 bytes partial is 0, every record is complete, and any offset below 2000 is
    // refused. Writing at the end is an append and skips this test.
    if (extent.Offset < p->PartitionSize && osCltSP_IsVariableBlockPartition(partitionId)) {
      const uint64_t partial = p->PartitionSize % OSCLTSP_VARIABLE_BLOCK_RECORD_SIZE;
      if (partial == 0 || extent.Offset < p->PartitionSize - partial)
        return call.fail(OSCLT_ERR_WRITE_IN_PLACE_NOT_SUPPORTED,
                         "WIP to any record other than the last in a variable block partition is not supported.");
      OSCLT_LOG(call.log(), OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Allowing WIP to last record of variable block partition %hu",
                partitionId);
    }
    // An offset equal to the size is an append and passes; anything beyond it would leave a gap of
    // bytes that were never written.
    if (extent.Offset > p->PartitionSize)
      return call.fail(OSCLT_ERR_SPARSE_WRITE_NOT_SUPPORTED, "Sparse write at %lu in partition %hu, partition size is %lu",
                       extent.Offset, partitionId, p->PartitionSize);
    if (ErrorNum s = osCltSPPrv_SetPartitionRecordSize(call.log(), p, partitionRecordSize)) return s;
    // The last record is fetched only if it has not been retrieved yet. Whatever the fetch returns
    // on failure, the caller gets the record size mismatch, so the status that end() judges as
    // soft or hard is that one and not the underlying cause.
    if (!p->LastRecordRetrieved && osCltSPPrv_ReadLastRecord(&c, p, p->PartitionSize) != OSCLT_ERR_SUCCESS)
      return call.fail(OSCLT_ERR_SCRATCHPAD_RECORD_SIZES_MISMATCH, "Failed to read in last record for partition %hu",
                       partitionId);
    return osCltSPPrv_BufferWrite(&c, p, extent, static_cast<const uint8_t*>(pData->pBufferLocation), pDeltas);
  };
  return call.end(body());
}

// Allowed on a parent's context, unlike the writing operations. On success BufferSize changes from
// the capacity of the caller's buffer to the number of bytes read, so a caller that reuses the
// buffer must set it again before the next read.
ErrorNum osCltSP_PartitionRead(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                               const ScratchPadExtentType* pPartitionExtent, BufferType* pData,
                               ClientThroughputStatistics* pDeltas) {
  if (pScratchPadContext == nullptr) return nullContext();
  ScratchPadContextType& c = *pScratchPadContext;
  Call call(&c, "osCltSP_PartitionRead", &c.ScratchPadStatistics.TotalTimeInPartitionRead,
            &c.ScratchPadStatistics.ReadCallCount);
  auto body = [&]() -> ErrorNum {
    if (ErrorNum s = usable(call, c, false)) return s;
    if (pPartitionExtent == nullptr) return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Partition extent is NULL");
    if (pData == nullptr || pData->pBufferLocation == nullptr || pData->BufferSize == 0)
      return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Data buffer is NULL or zero length");
    const ScratchPadExtentType extent = *pPartitionExtent;
    if (extent.Size == 0) return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "Extent size is zero");
    if (pDeltas == nullptr) return call.fail(OSCLT_CLTERR_NULL_PARAMETER, "ClientsStats Deltas is NULL");
    if (!osCltSP_IsValidPartitionId(partitionId))
      return call.fail(OSCLT_ERR_SCRATCHPAD_INVALID_PARTITION_ID, "Partition ID is out of range");
    // Keeps the read within the caller's buffer, and guarantees that the size stored back at the
    // end is no larger than the one passed in.
    if (extent.Size > pData->BufferSize) return call.fail(OSCLT_ERR_INVALID_BUFFER_SIZE, "Buffer is too small");
    ScratchPadPartition* p = nullptr;
    if (ErrorNum s = osCltSPPrv_BufferGetPartition(&c, partitionId, 1, &p)) return s;
    // The offset is tested first so that the subtraction cannot wrap, and subtracting avoids an
    // overflow in Offset + Size. For a partition of 100 bytes, offset 60 with size 50 fails
    // because 50 > 40, while size 40 reads exactly to the end. Since a zero size was refused
    // above, a read starting at the end fails too. A record size of 0 is refused before the buffer
    // read is attempted.
    if (extent.Offset > p->PartitionSize || extent.Size > p->PartitionSize - extent.Offset || p->RecordSize == 0)
      return call.fail(OSCLT_ERR_PAST_EXTENT,
                       "Attempted to read past the end of partition %hu (read extent %lu+%lu, partition size %lu)",
                       partitionId, extent.Offset, extent.Size, p->PartitionSize);
    const ErrorNum status =
        osCltSPPrv_BufferRead(&c, p, extent, static_cast<uint8_t*>(pData->pBufferLocation), pDeltas);
    if (status == OSCLT_ERR_SUCCESS) pData->BufferSize = static_cast<uint32_t>(extent.Size);
    return status;
  };
  return call.end(body());
}

ErrorNum osCltSP_PartitionFlush(ScratchPadContextType* pScratchPadContext, uint16_t partitionId) {
  if (pScratchPadContext == nullptr) return nullContext();
  ScratchPadContextType& c = *pScratchPadContext;
  Call call(&c, "osCltSP_PartitionFlush", &c.ScratchPadStatistics.TotalTimeInFlush,
            &c.ScratchPadStatistics.FlushCallCount);
  // The Call is passed in so that failures inside flushPartition are logged under this function's
  // name.
  return call.end(flushPartition(c, call, partitionId));
}

// Flushes the buffers of all modified partitions, then covers them with a single sync request that
// lists their IDs, instead of one request per partition. It shares its time and count totals with
// osCltSP_PartitionFlush.
ErrorNum osCltSP_Flush(ScratchPadContextType* pScratchPadContext) {
  if (pScratchPadContext == nullptr) return nullContext();
  ScratchPadContextType& c = *pScratchPadContext;
  Call call(&c, "osCltSP_Flush", &c.ScratchPadStatistics.TotalTimeInFlush, &c.ScratchPadStatistics.FlushCallCount);
  auto body = [&]() -> ErrorNum {
    if (ErrorNum s = usable(call, c, true)) return s;
    // One slot for each ID in the inclusive range, hence the + 1: first 1 and last 4 would give 4
    // slots. The test before each store keeps the index inside the array.
    uint16_t ids[OSCLTSP_LAST_PARTITION - OSCLTSP_FIRST_PARTITION + 1];
    uint16_t flushed = 0;
    for (ScratchPadPartition* p = c.pPartitionList; p != nullptr; p = p->pNext) {
      if (!p->Modified) continue;
      p->Modified = 0;
      if (ErrorNum s = osCltSPPrv_BufferFlush(&c, p)) return s;
      if (flushed < sizeof ids / sizeof ids[0]) ids[flushed++] = p->PartitionId;
    }
    // With no modified partition there is nothing to name in a sync, so no request is made.
    if (flushed == 0) return OSCLT_ERR_SUCCESS;
    TimerType timer{};
    osCltTim_StartTimer(&timer);
    const ErrorNum status = osCltTeamData_ScratchPadSync(c.pTeamingDataContext, c.pClientCredentials, flushed, ids);
    osCltTim_StopTimer(&timer);
    c.ScratchPadStatistics.TotalSyncRequestTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
    if (status != OSCLT_ERR_SUCCESS) return call.fail(status, "Failed to sync ScratchPad");
    return OSCLT_ERR_SUCCESS;
  };
  return call.end(body());
}

// Cuts the buffered state first, then the stored partition at a record boundary, and finally
// flushes so that an incomplete last record is written again. Truncating to 0 removes the
// partition instead.
ErrorNum osCltSP_PartitionTruncate(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                   uint64_t truncateOffset) {
  if (pScratchPadContext == nullptr) return nullContext();
  ScratchPadContextType& c = *pScratchPadContext;
  Call call(&c, "osCltSP_PartitionTruncate", nullptr, nullptr);
  auto body = [&]() -> ErrorNum {
    if (ErrorNum s = usable(call, c, true)) return s;
    if (!osCltSP_IsValidPartitionId(partitionId))
      return call.fail(OSCLT_ERR_SCRATCHPAD_INVALID_PARTITION_ID, "Partition ID is out of range");
    ScratchPadPartition* p = nullptr;
    if (ErrorNum s = osCltSPPrv_BufferGetPartition(&c, partitionId, 1, &p)) return s;
    const uint64_t t = truncateOffset;
    if (t > p->PartitionSize) return call.fail(OSCLT_ERR_PAST_EXTENT, "Truncate after end of partition");
    // Nothing is cut off, but a non-empty partition may still hold unflushed writes, so it is
    // flushed all the same. An empty one returns at once.
    if (t == p->PartitionSize) {
      OSCLT_LOG_INFO(call.log(), "Truncate of partition %hu at offset %lu is a no-op.", partitionId, t);
      return t == 0 ? OSCLT_ERR_SUCCESS : osCltSP_PartitionFlush(&c, partitionId);
    }
    if (ErrorNum s = osCltSPPrv_BufferTruncate(&c, p, t)) return s;
    // The request names the start of the record that contains t. With a record size of 100 and t =
    // 250, the remainder is 50 and the offset sent is 200; the bytes from 200 to 249 are left to
    // the flush below.
    const PartitionOffsetType at{partitionId, t - t % p->RecordSize};
    OSCLT_LOG_DEBUG(call.log(), "Truncate partition %hu offset TruncateOffset=%lu - lastRecordSize=%u = %lu",
                    partitionId, t, static_cast<uint32_t>(t % p->RecordSize), at.Offset);
    TimerType timer{};
    osCltTim_StartTimer(&timer);
    const ErrorNum status = osCltTeamData_ScratchPadTruncate(c.pTeamingDataContext, c.pClientCredentials, 1, &at);
    osCltTim_StopTimer(&timer);
    c.ScratchPadStatistics.TotalTruncateRequestTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
    if (status != OSCLT_ERR_SUCCESS) return status;
    // The partition leaves the buffer here, so p must not be used after this call.
    if (t == 0) return osCltSPPrv_BufferRemovePartition(&c, partitionId);
    p->PartitionSize = t;
    // Without this the flush would find an unmodified partition and return before writing the tail
    // or asking for a sync.
    p->Modified = 1;
    // Goes through the public function, so this flush logs its own banners and adds to the flush
    // time and count. A hard failure sets the error state there and again in this call's end(),
    // which is harmless as the flag is just set to 1.
    return osCltSP_PartitionFlush(&c, partitionId);
  };
  return call.end(body());
}

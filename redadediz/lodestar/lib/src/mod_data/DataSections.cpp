// Section writes and reads: the seeks into modes 5 and 6 with their argument
// rules, and the two steps of each section, which the state machine hands to
// the section pipelines.
#include "mod_data/DataSections.h"

#include <cinttypes>

#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachinePrivate.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_wip/WIPContext.h"

using osclt_data::DataCall;

namespace {

// Moves object data in sections, each handled in two steps: a manifest exchange, then the transfer
// of the chunks the other side lacks. A seek comes first and sets the direction; both directions
// share seekToSections, which validates, ends the current mode and raises the start event. Each
// step checks its arguments, packs them into an event struct and raises it. Throughput is counted
// in the manifest step, whereas the flush counter and the write-in-place position advance in the
// chunk step through countSection. FlushPending, set by writes, makes a later read seek ask for a
// flush.
constexpr uint32_t kFixedBlockDedupe = 2;
// The hook word that lets the sections seeks run in write-in-place mode.
constexpr uint32_t kSectionsInWIPHook = 14;

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// The struct behind parameters must be the one that belongs to the event, as the pointer carries
// no type.
ErrorNum raise(ClientDataSessionContextType* c, DataSessionEvent event, void* parameters) {
  return osCltDataPrv_ObjectDataSessionStateMachine(&c->LogContext, c, event, parameters);
}

// A fixed-block object without a block size is refused before any alignment
// test divides by it.
ErrorNum checkAlignment(DataCall& call, std::initializer_list<OSCLTDATA_AlignedValue> values) {
  ClientDataSessionContextType& c = call.session();
  if (c.StorageMode.DedupeMode == kFixedBlockDedupe && c.StorageMode.FixedBlockSizeUsed == 0)
    return DATA_FAIL(call, OSCLT_ERR_INTERNAL_ERROR, "Object fixed block size is 0.");
  return osCltDataPrv_CheckFixedBlockAlignment(&c, values);
}

// Both public seeks fill this by position, so the field order matters: NominalSize and Overlapping
// have the same type, and swapping them would still compile. Truncate is passed as false for
// reads. The pointers belong to the caller and are tested for null in seekToSections, not before.
struct SeekArguments {
  bool Writing;
  uint64_t Offset;
  bool Truncate;
  const StorageModeType* pStorageMode;
  uint32_t NominalSize;
  uint32_t Overlapping;
  uint32_t* pMaximumSectionChunks;
};

// All argument checks come before EndMode is raised, so a bad argument is found while the current
// mode has not yet been ended by this seek. The write and read paths differ in the flush decision,
// the start event and the counter they raise.
ErrorNum seekToSections(DataCall& call, const SeekArguments& a) {
  ClientDataSessionContextType* c = &call.session();
  const uint32_t mode = a.Writing ? OSCLT_PIPELINE_MODE_WRITE_SECTIONS : OSCLT_PIPELINE_MODE_READ_SECTIONS;
  // Every failing exit of this seek goes through here, so none of them skips
  // osCltDataPrv_AbandonSeek.
  auto refuse = [c](ErrorNum status) {
    osCltDataPrv_AbandonSeek(c);
    return status;
  };
  WIPContextType* wip = c->pWIPContext;
  // A nonzero hook word lifts this refusal; without it, sections and write-in-place mode exclude
  // each other.
  if (wip && wip->WIPMode && c->SessionOptions.Hooks[kSectionsInWIPHook] == 0)
    return refuse(DATA_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                            "WIP mode enabled. Operation not supported in WIP mode."));
  // The client side is asked first, and the server side only if the client supports the mode.
  ErrorNum status = osCltDataPrv_SupportClientDataSessionModesForStorageMode(c, mode);
  if (status == OSCLT_ERR_SUCCESS) status = osCltDataPrv_SupportServerDataSessionModesForStorageMode(c, mode);
  if (status != OSCLT_ERR_SUCCESS) return refuse(status);
  if (!a.pStorageMode)
    return refuse(DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectStorageMode is NULL."));
  if (!a.pMaximumSectionChunks)
    return refuse(DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pMaximumSectionChunks is NULL."));
  // Both limits are themselves accepted values. This check also turns away a size of zero if the
  // lower limit is above it.
  if (a.NominalSize < OSCLTDATA_MINIMUM_NOMINAL_SECTION_SIZE || a.NominalSize > OSCLTDATA_MAXIMUM_NOMINAL_SECTION_SIZE)
    return refuse(DATA_FAIL(call, OSCLT_CLTERR_INVALID_SECTION_SIZE,
                            a.Writing ? "Invalid nominal section size : %u." : "Invalid read nominal section size : %u.",
                            a.NominalSize));
  // The nominal section size is what gets tested under the label for the data buffer size.
  status = checkAlignment(call, {{"Data buffer size", a.NominalSize}, {"Seek offset", a.Offset}});
  if (status != OSCLT_ERR_SUCCESS) return refuse(status);
  // Only these three values pass, so 3 is refused although it lies between them. It also means the
  // narrowing to 16 bits in the start events below loses nothing.
  if (a.Overlapping != 1 && a.Overlapping != 2 && a.Overlapping != 4)
    return refuse(DATA_FAIL(call, OSCLT_CLTERR_INVALID_OVERLAPPING_SECTIONS_VALUE, "Invalid overlapping sections : %u.",
                            a.Overlapping));
  // The caller has to state the storage mode the object really has. The block size is compared in
  // every mode, not just for fixed blocks, so it must match there too.
  if (a.pStorageMode->DedupeMode != c->StorageMode.DedupeMode ||
      a.pStorageMode->FixedBlockSizeUsed != c->StorageMode.FixedBlockSizeUsed)
    return refuse(DATA_FAIL(call, OSCLT_ERR_OBJECT_STORAGE_MODE_MISMATCH,
                            "Storage mode mismatch. Requested mode : %u, requested block size : %u, Actual mode : %u, "
                            "actual block size : %u.",
                            a.pStorageMode->DedupeMode, a.pStorageMode->FixedBlockSizeUsed, c->StorageMode.DedupeMode,
                            c->StorageMode.FixedBlockSizeUsed));
  EndModeEventParameters end{};
  // A write seek asks for a flush only when it truncates; a read seek asks for one only when
  // writes are pending. For example, a read seek after a stored section gives SkipFlush 0, while a
  // write seek without truncation gives 1 and leaves the pending data for a later flush.
  end.SkipFlush = a.Writing ? !a.Truncate : !c->FlushPending;
  status = raise(c, DataSessionEvent::EndMode, &end);
  if (status != OSCLT_ERR_SUCCESS)
    return refuse(DATA_FAIL(call, status, "Unable to transit to 'Idle' state. Error : %d", status));
  if (a.Writing) {
    StartWriteSectionEventParameters start{};
    start.Offset = a.Offset;
    start.RequestedSectionSize = a.NominalSize;
    start.RequestedMaximumOverlappingSectionTransactions = static_cast<uint16_t>(a.Overlapping);
    start.pMaximumSectionChunks = a.pMaximumSectionChunks;
    start.Truncate = a.Truncate ? 1 : 0;
    status = raise(c, DataSessionEvent::StartWriteSection, &start);
    // Set whether or not the start succeeded, so after a failed write seek the next read seek
    // still asks for a flush.
    c->FlushPending = 1;
  } else {
    StartReadSectionEventParameters start{};
    start.Offset = a.Offset;
    start.RequestedSectionSize = a.NominalSize;
    start.RequestedMaximumOverlappingSectionTransactions = static_cast<uint16_t>(a.Overlapping);
    start.pMaximumSectionChunks = a.pMaximumSectionChunks;
    status = raise(c, DataSessionEvent::StartReadSection, &start);
  }
  ClientThroughputStatistics delta{};
  (a.Writing ? delta.SeekWriteCallCount : delta.SeekReadCallCount) = 1;
  // The call is counted even when the start failed. Its result is held back so that a start
  // failure is the one reported, and a counting failure matters only after a good start.
  const ErrorNum counted = osCltDataPrv_AddThroughputStatistics(c, delta);
  if (status != OSCLT_ERR_SUCCESS) {
    if (a.Writing)
      DATA_FAIL(call, status,
                "Unable to seek to write (raw-data). Requested seek offset : %" PRIu64 ", truncate : %s. Error : %d",
                a.Offset, yesNo(a.Truncate), status);
    else
      DATA_FAIL(call, status, "Unable to seek to read sections. Requested seek offset : %" PRIu64 ". Error : %d",
                a.Offset, status);
    return refuse(status);
  }
  if (counted != OSCLT_ERR_SUCCESS) return refuse(counted);
  // A write seek also sets the size to the seek offset, and countSection then grows it section by
  // section; a read seek leaves the size alone.
  if (wip) {
    wip->ObjectOffset = a.Offset;
    if (a.Writing) wip->ObjectSize = a.Offset;
    call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
            wip->ObjectOffset, wip->ObjectSize);
  }
  // Makes noteTransferSize report the first section after the seek, whatever size was in use
  // before.
  c->LastTransferSize = 0;
  // The pointer can be read here because null was refused earlier in this seek.
  DATA_INFO(call, "Maximum section chunks : %u.", *a.pMaximumSectionChunks);
  return OSCLT_ERR_SUCCESS;
}

// What a completed second step moved: counted towards the implicit flush and
// the write-in-place position.
ErrorNum countSection(DataCall& call, uint32_t sectionSize, bool grows) {
  // The counters go up before the flush test, so the section just moved takes part in that
  // decision: three sections of 1048576 bytes leave 3145728 to be weighed if no flush came
  // between. An error returned from here concerns the flush; the section itself has been moved and
  // the position already stands after it.
  ClientDataSessionContextType* c = &call.session();
  c->NewDataSinceLastFlush += sectionSize;
  call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "NewDataSinceLastFlush : %" PRIu64 ".", c->NewDataSinceLastFlush);
  if (WIPContextType* wip = c->pWIPContext) {
    wip->ObjectOffset += sectionSize;
    // Stored sections extend the object, while fetched ones only move the position. After a write
    // seek to 1048576, storing 262144 bytes brings both offset and size to 1310720.
    if (grows) wip->ObjectSize += sectionSize;
  }
  if (osCltDataPrv_ImplicitFlushDue(c)) {
    // A flush that fails makes the whole section call fail.
    const ErrorNum flushed = osCltDataPrv_ImplicitFlush(c, nullptr, nullptr);
    if (flushed != OSCLT_ERR_SUCCESS) return flushed;
  }
  if (const WIPContextType* wip = c->pWIPContext)
    call.at(OSCLT_LOG_LEVEL_TRACE, __LINE__, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
            wip->ObjectOffset, wip->ObjectSize);
  return OSCLT_ERR_SUCCESS;
}

// Logs only when the size differs from the last one: sections of 524288, 524288 and 262144 after a
// seek give two lines, for the first and the third. ReadBytes keeps its last size in the same
// session field, which is why the seeks reset it.
void noteTransferSize(DataCall& call, const char* what, uint32_t sectionSize, uint64_t sectionOffset) {
  ClientDataSessionContextType& c = call.session();
  if (sectionSize == c.LastTransferSize) return;
  DATA_INFO(call, "%s Size CHANGED To : %u At Offset :  %" PRIu64 ".", what, sectionSize, sectionOffset);
  c.LastTransferSize = sectionSize;
}

// Shared by the four per-section calls, which pass the debug level explicitly, unlike the seeks,
// which use the shorter form of runCall. The cast forwards the body with its value category kept.
template <typename Body>
ErrorNum runSectionCall(DataSessionHandle* pDataSessionHandle, const char* function, uint32_t slot, Body&& body) {
  return osclt_data::runCall(pDataSessionHandle, function, slot, OSCLT_LOG_LEVEL_DEBUG,
                             osclt_data::HandleWording::DataSession, static_cast<Body&&>(body));
}

}  // namespace

// Logs the plain values only; the two pointers are not touched until seekToSections has checked
// them. On success pMaximumSectionChunks holds the limit that is logged there.
ErrorNum osCltData_SeekToWriteSections(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset, bool truncate,
                                       const StorageModeType* pObjectStorageMode,
                                       uint32_t requestedNominalSectionSize,
                                       uint32_t requestedMaximumOverlappingSectionTransactions,
                                       uint32_t* pMaximumSectionChunks) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotSeekToWriteSections, [&](DataCall& call) {
    DATA_INFO(call, "Seek to write sections offset : %" PRIu64 ".", sectionOffset);
    DATA_INFO(call, "truncate : %s.", yesNo(truncate));
    DATA_INFO(call, "Requested nominal section size : %u.", requestedNominalSectionSize);
    DATA_INFO(call, "Requested overlapping sections : %u.", requestedMaximumOverlappingSectionTransactions);
    return seekToSections(call, {true, sectionOffset, truncate, pObjectStorageMode, requestedNominalSectionSize,
                                 requestedMaximumOverlappingSectionTransactions, pMaximumSectionChunks});
  });
}

// Reads have no truncation, so false is passed in its place, and the flush decision rests on
// FlushPending alone.
ErrorNum osCltData_SeekToReadSections(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                      const StorageModeType* pObjectStorageMode, uint32_t requestedNominalSectionSize,
                                      uint32_t requestedMaximumOverlappingSectionTransactions,
                                      uint32_t* pMaximumSectionChunks) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotSeekToReadSections, [&](DataCall& call) {
    DATA_INFO(call, "Seek to read sections offset : %" PRIu64 ".", sectionOffset);
    DATA_INFO(call, "Read nominal section size : %u.", requestedNominalSectionSize);
    DATA_INFO(call, "Maximum read overlapping section : %u.", requestedMaximumOverlappingSectionTransactions);
    return seekToSections(call, {false, sectionOffset, false, pObjectStorageMode, requestedNominalSectionSize,
                                 requestedMaximumOverlappingSectionTransactions, pMaximumSectionChunks});
  });
}

// First step of writing a section: the caller sends the manifest of all its chunks and gets back
// the records that have no match, which are the ones StoreSection then has to supply.
ErrorNum osCltData_MatchSectionManifest(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                        uint32_t sectionSize, uint32_t sectionManifestArraySize,
                                        const ClientSectionManifestRecord* pSectionManifestArray,
                                        uint32_t unmatchedManifestArraySize,
                                        ClientSectionManifestRecord* pUnmatchedManifestArray,
                                        uint32_t* pNumUnmatchedManifestRecordsReturned) {
  return runSectionCall(pDataSessionHandle, __func__, kDataSlotMatchSectionManifest, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section offset : %" PRIu64 ".", sectionOffset);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section size : %u.", sectionSize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section manifest array size : %u.", sectionManifestArraySize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Unmatched manifest array size : %u.", unmatchedManifestArraySize);
    if (sectionSize == 0)
      return DATA_FAIL(call, OSCLT_CLTERR_INVALID_SECTION_SIZE, "Invalid parameter : sectionSize is zero.");
    if (sectionManifestArraySize == 0)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : sectionManifestArraySize is zero.");
    if (!pSectionManifestArray)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSectionManifestArray is NULL.");
    if (!pUnmatchedManifestArray)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pUnmatchedManifestArray is NULL.");
    if (!pNumUnmatchedManifestRecordsReturned)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                       "Invalid parameter : pNumUnmatchedManifestRecordsReturned is NULL.");
    ErrorNum status = checkAlignment(call, {{"Section size", sectionSize}, {"Section offset", sectionOffset}});
    if (status != OSCLT_ERR_SUCCESS) return status;
    // The sizes must be equal, neither smaller nor larger. Any record may turn out unmatched, so a
    // manifest of 100 records needs room for 100 in the result.
    if (unmatchedManifestArraySize != sectionManifestArraySize)
      return DATA_FAIL(call, OSCLT_CLTERR_CHUNK_MANIFEST_ARRAY_SIZE_MISMATCH,
                       "Invalid parameter : unmatchedManifestArraySize (%u) mismatch with sectionManifestArraySize (%u).",
                       unmatchedManifestArraySize, sectionManifestArraySize);
    // Arguments are still checked in this mode, but no event is raised: the unmatched array and
    // its count keep whatever the caller put there, and nothing is added to the statistics.
    if (c->SessionOptions.StubbedOutWrites) {
      call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "StubbedOutWrites.");
      return OSCLT_ERR_SUCCESS;
    }
    // Filled by position, so the order here has to follow the declaration of the struct.
    MatchSectionManifestEventParameters parameters{
        sectionOffset,           sectionSize, sectionManifestArraySize, pSectionManifestArray, unmatchedManifestArraySize,
        pUnmatchedManifestArray, pNumUnmatchedManifestRecordsReturned};
    status = raise(c, DataSessionEvent::MatchSectionManifest, &parameters);
    if (status != OSCLT_ERR_SUCCESS)
      return DATA_FAIL(call, status, "Unable to match section manifest. Error : %d", status);
    ClientThroughputStatistics delta{};
    delta.WriteCallCount = 1;
    // The full section size is counted as written at this step, including chunks that need not be
    // sent. StoreSection adds nothing to the throughput, so a section is not counted twice.
    delta.BytesWritten = sectionSize;
    if ((status = osCltDataPrv_AddThroughputStatistics(c, delta)) != OSCLT_ERR_SUCCESS) return status;
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Unmatched manifest records returned : %u.",
            *pNumUnmatchedManifestRecordsReturned);
    return OSCLT_ERR_SUCCESS;
  });
}

// Second step of writing a section: hands over the data of the unmatched chunks. The call is also
// needed when nothing was unmatched, because this is where the flush counter and the position move
// on.
ErrorNum osCltData_StoreSection(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset, uint32_t sectionSize,
                                uint32_t unmatchedChunkArraySize, const ClientSectionChunkRecord* pUnmatchedChunkArray,
                                const BufferType* pUnmatchedChunkDataBuffer) {
  return runSectionCall(pDataSessionHandle, __func__, kDataSlotStoreSection, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section offset : %" PRIu64 ".", sectionOffset);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section size : %u.", sectionSize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Unmatched chunk array size : %u.", unmatchedChunkArraySize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Unmatched chunk data buffer size : %u.",
            pUnmatchedChunkDataBuffer ? pUnmatchedChunkDataBuffer->BufferSize : 0);
    // With zero unmatched chunks, both the array and the data buffer may be null. With one or
    // more, each is required and the buffer must not be empty.
    if (unmatchedChunkArraySize != 0) {
      if (!pUnmatchedChunkArray)
        return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pUnmatchedChunkArray is NULL.");
      if (!pUnmatchedChunkDataBuffer || !pUnmatchedChunkDataBuffer->pBufferLocation ||
          pUnmatchedChunkDataBuffer->BufferSize == 0)
        return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pUnmatchedChunkDataBuffer is NULL.");
    }
    // Returns before the size note and before FlushPending is set, so a stubbed store leaves the
    // session's counters and position as they were.
    if (c->SessionOptions.StubbedOutWrites) {
      call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "StubbedOutWrites.");
      return OSCLT_ERR_SUCCESS;
    }
    noteTransferSize(call, "WriteSections", sectionSize, sectionOffset);
    // Stands in when the caller gave no buffer, so the event carries a valid pointer to an empty
    // buffer instead of null. It lives on the stack and lasts only until this call returns.
    BufferType noData{};
    // The event struct takes non-const pointers, hence the casts on the caller's const arguments.
    StoreSectionEventParameters parameters{
        sectionOffset, sectionSize, unmatchedChunkArraySize, const_cast<ClientSectionChunkRecord*>(pUnmatchedChunkArray),
        pUnmatchedChunkDataBuffer ? const_cast<BufferType*>(pUnmatchedChunkDataBuffer) : &noData};
    const ErrorNum status = raise(c, DataSessionEvent::StoreSection, &parameters);
    // Set before the status is looked at, so that a store that failed also makes the next read
    // seek ask for a flush.
    c->FlushPending = 1;
    if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL(call, status, "Unable to store section chunks. Error : %d", status);
    // Counts the whole section, not just the chunks handed over: a section of 1048576 bytes with a
    // single unmatched chunk still advances by 1048576.
    return countSection(call, sectionSize, true);
  });
}

// First step of reading a section: returns the chunk records and the real length of the section.
// The caller picks the records whose data it lacks and passes them to GetSectionChunks together
// with that real length.
ErrorNum osCltData_GetSectionManifest(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                      uint32_t requestedNominalSectionSize, bool alignSectionEndToChunkBoundary,
                                      uint32_t sectionManifestArraySize,
                                      ClientSectionManifestRecord* pSectionManifestArray,
                                      uint32_t* pNumSectionManifestRecordsReturned, uint32_t* pActualSectionSize) {
  return runSectionCall(pDataSessionHandle, __func__, kDataSlotGetSectionManifest, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section offset : %" PRIu64 ".", sectionOffset);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "requestedNominalSectionSize : %u.", requestedNominalSectionSize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "alignSectionEndToChunkBoundary : %s.",
            yesNo(alignSectionEndToChunkBoundary));
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "sectionManifestArraySize : %u.", sectionManifestArraySize);
    if (requestedNominalSectionSize == 0)
      return DATA_FAIL(call, OSCLT_CLTERR_INVALID_SECTION_SIZE,
                       "Invalid parameter : requestedNominalSectionSize is zero.");
    if (sectionManifestArraySize == 0)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : sectionManifestArraySize is zero.");
    if (!pSectionManifestArray)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pSectionManifestArray is NULL.");
    if (!pNumSectionManifestRecordsReturned)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                       "Invalid parameter : pNumSectionManifestRecordsReturned is NULL.");
    if (!pActualSectionSize)
      return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pActualSectionSize is NULL.");
    ErrorNum status =
        checkAlignment(call, {{"Section size", requestedNominalSectionSize}, {"Section offset", sectionOffset}});
    if (status != OSCLT_ERR_SUCCESS) return status;
    // Three of these fields are the caller's output pointers, all tested for null above, so the
    // results land directly in the caller's memory.
    GetSectionManifestEventParameters parameters{sectionOffset,
                                                 requestedNominalSectionSize,
                                                 static_cast<uint8_t>(alignSectionEndToChunkBoundary ? 1 : 0),
                                                 sectionManifestArraySize,
                                                 pSectionManifestArray,
                                                 pNumSectionManifestRecordsReturned,
                                                 pActualSectionSize};
    // Kept apart from status because the statistics call below overwrites status, and a partial
    // result must still reach the caller.
    const ErrorNum got = raise(c, DataSessionEvent::GetSectionManifest, &parameters);
    // Partial data is a usable result, not a failure: it is logged, counted and then returned as
    // its own code. Other errors leave at once without being counted.
    if (got == OSCLT_ERR_PARTIAL_DATA)
      DATA_INFO(call, "Partial data read. pActualSectionSize / requestedNominalSectionSize : %u / %u. Error : %d",
                *pActualSectionSize, requestedNominalSectionSize, got);
    else if (got != OSCLT_ERR_SUCCESS)
      return DATA_FAIL(call, got, "Unable to get section manifest. Error : %d", got);
    ClientThroughputStatistics delta{};
    delta.ReadCallCount = 1;
    // Counts what the section really covers. With 1048576 requested and 300000 reported as the
    // actual size, 300000 is added.
    delta.BytesRead = *pActualSectionSize;
    if ((status = osCltDataPrv_AddThroughputStatistics(c, delta)) != OSCLT_ERR_SUCCESS) return status;
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Number of section manifest records returned : %u.",
            *pNumSectionManifestRecordsReturned);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Actual Section size : %u.", *pActualSectionSize);
    // Returns either success or the partial-data code, so callers should treat both as having
    // filled the outputs.
    return got;
  });
}

// Second step of reading a section: fetches data for the records the caller selected. Throughput
// was counted with the manifest, so here only the flush counter and the position change.
ErrorNum osCltData_GetSectionChunks(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                    uint32_t sectionSize, uint32_t unmatchedManifestArraySize,
                                    const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                    uint32_t unmatchedChunkArraySize, ClientSectionChunkRecord* pUnmatchedChunkArray,
                                    BufferType* pUnmatchedChunkDataBuffer) {
  return runSectionCall(pDataSessionHandle, __func__, kDataSlotGetSectionChunks, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Section offset : %" PRIu64 ".", sectionOffset);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Actual Section size : %u.", sectionSize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "unmatchedManifestArraySize : %u.", unmatchedManifestArraySize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "unmatchedChunkArraySize : %u.", unmatchedChunkArraySize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "pUnmatchedChunkDataBuffer size : %u.",
            pUnmatchedChunkDataBuffer ? pUnmatchedChunkDataBuffer->BufferSize : 0);
    // Each requested record needs a slot for its chunk record, so both arrays must have the same
    // length. This comes before the null tests, which depend on the common length being nonzero.
    if (unmatchedChunkArraySize != unmatchedManifestArraySize)
      return DATA_FAIL(call, OSCLT_CLTERR_CHUNK_MANIFEST_ARRAY_SIZE_MISMATCH,
                       "unmatchedChunkArraySize (%u) != unmatchedManifestArraySize (%u).", unmatchedChunkArraySize,
                       unmatchedManifestArraySize);
    // A caller that already has every chunk passes zero for both lengths, and may then leave the
    // arrays and the buffer null.
    if (unmatchedManifestArraySize != 0) {
      if (!pUnmatchedManifestArray)
        return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pUnmatchedManifestArray is NULL.");
      if (!pUnmatchedChunkArray)
        return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pUnmatchedChunkArray is NULL.");
      if (!pUnmatchedChunkDataBuffer || !pUnmatchedChunkDataBuffer->pBufferLocation ||
          pUnmatchedChunkDataBuffer->BufferSize == 0)
        return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
    }
    noteTransferSize(call, "ReadSections", sectionSize, sectionOffset);
    // Replaces a missing buffer with an empty one, so the event does not carry a null buffer
    // pointer when there is nothing to fetch.
    BufferType noData{};
    GetSectionChunksEventParameters parameters{sectionOffset,
                                               sectionSize,
                                               unmatchedManifestArraySize,
                                               const_cast<ClientSectionManifestRecord*>(pUnmatchedManifestArray),
                                               unmatchedChunkArraySize,
                                               pUnmatchedChunkArray,
                                               pUnmatchedChunkDataBuffer ? pUnmatchedChunkDataBuffer : &noData};
    // Raised even for an empty request, so the state machine sees the second step of every section
    // that passes the checks.
    const ErrorNum status = raise(c, DataSessionEvent::GetSectionChunks, &parameters);
    if (status != OSCLT_ERR_SUCCESS) return DATA_FAIL(call, status, "Unable to get section chunks. Error : %d", status);
    // The position advances by the whole section, including chunks the caller already had, while
    // the object size stays unchanged.
    return countSection(call, sectionSize, false);
  });
}

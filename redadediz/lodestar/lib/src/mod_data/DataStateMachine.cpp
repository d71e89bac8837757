// The data-session state machine: checks before dispatch, the (state, event)
// table, the error rule and the operation events of each mode.
#include "mod_data/DataStateMachine.h"

#include "mod_data/DataStateMachinePrivate.h"
#include "mod_lib/Timers.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_pipeline/PipelineOverlappedRead.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

// What a (state, event) cell does. A negative cell is the refusal code.
enum Cell : int32_t {
  // Used for EndMode and Close in Idle: there is no mode to leave, so both simply succeed.
  kOk = 1,     // nothing done, 0 returned
  kStart = 2,  // the start sequence of the event's mode
  kEnd = 3,    // the end-of-mode sequence
  kFlush = 4,  // the flush sequence of the mode
  kOp = 5,     // the event's operation in the mode
  // A running mode has to be ended with event 0 before another start or a Close. StartHighBWRead
  // raised in state 3, for instance, lands here and costs the session its usable state.
  kInv = 6,    // invalid transition: -1000 and Error
  // Held by the two start events whose modes are never entered, 8 and 10, when raised in Idle. It
  // has no case of its own in the dispatch and is served by the default branch.
  kErr = 7,    // -1000 and Error, only the GOTO line
};

// These names keep the table narrow. Every one is negative while the actions above are positive,
// so the sign alone tells a refusal from an action and both fit in one cell.
constexpr int32_t W = OSCLT_ERR_NOT_IN_WRITE_MODE;               // -3205
constexpr int32_t R = OSCLT_ERR_NOT_IN_READ_MODE;                // -3206
constexpr int32_t WS = OSCLT_ERR_NOT_IN_WRITE_SECTIONS_MODE;     // -3210
constexpr int32_t RS = OSCLT_ERR_NOT_IN_READ_SECTIONS_MODE;      // -3211
constexpr int32_t CL = OSCLT_ERR_NOT_IN_CLONE_MODE;              // -3212
constexpr int32_t RP = OSCLT_ERR_NOT_IN_READ_PARENT_MODE;        // -3224
constexpr int32_t OV = OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE;    // -3227
// For Flush and TeamedObjectGetExtentRegions in Idle, which are admitted only while a mode is set.
constexpr int32_t ID = OSCLT_CLTERR_DATA_SESSION_IN_IDLE_STATE;  // -3111

// Columns: the states that have a column, in this order.
constexpr uint32_t kColumns = 10;
// A column number is not a state number: state 9 sits in column 8 and state 11 in column 9. The
// order here must match the cells of each table row, or events would be judged by another state's
// rules.
constexpr uint32_t kColumnStates[kColumns] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11};

// clang-format off
constexpr int32_t kTable[OSCLT_DATA_SESSION_EVENT_COUNT][kColumns] = {
    //           Idle    1       2       3       4       5       6       7       9       11
    /*  0 */  {kOk,    kEnd,   kEnd,   kEnd,   kEnd,   kEnd,   kEnd,   kEnd,   kEnd,   kEnd},
    /*  1 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  2 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  3 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  4 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  5 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  6 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  7 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  8 */  {kErr,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /*  9 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /* 10 */  {kErr,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /* 11 */  {kStart, kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /* 12 */  {W,      kOp,    kOp,    W,      W,      W,      W,      W,      W,      W},
    /* 13 */  {R,      R,      R,      kOp,    kOp,    R,      R,      R,      R,      R},
    /* 14 */  {WS,     WS,     WS,     WS,     WS,     kOp,    WS,     WS,     WS,     WS},
    /* 15 */  {WS,     WS,     WS,     WS,     WS,     kOp,    WS,     WS,     WS,     WS},
    /* 16 */  {RS,     RS,     RS,     RS,     RS,     RS,     kOp,    RS,     RS,     RS},
    /* 17 */  {RS,     RS,     RS,     RS,     RS,     RS,     kOp,    RS,     RS,     RS},
    /* 18 */  {CL,     CL,     CL,     CL,     CL,     CL,     CL,     kOp,    CL,     CL},
    /* 19 */  {RP,     RP,     RP,     RP,     RP,     RP,     RP,     RP,     kOp,    RP},
    /* 20 */  {OV,     OV,     OV,     OV,     OV,     OV,     OV,     OV,     OV,     kOp},
    /* 21 */  {OV,     OV,     OV,     OV,     OV,     OV,     OV,     OV,     OV,     kOp},
    /* 22 */  {OV,     OV,     OV,     OV,     OV,     OV,     OV,     OV,     OV,     kOp},
    /* 23 */  {kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp},
    /* 24 */  {kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp},
    /* 25 */  {ID,     kFlush, kFlush, kFlush, kFlush, kFlush, kFlush, kFlush, kFlush, kFlush},
    /* 26 */  {kOk,    kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv,   kInv},
    /* 27 */  {ID,     kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp,    kOp},
    /* 28 */  {R,      R,      R,      kOp,    kOp,    R,      R,      R,      R,      R},
};
// clang-format on

constexpr uint32_t columnOf(uint32_t state) {
  // State 9 gives 8, for example, while state 10 matches no entry and falls out of the loop.
  for (uint32_t column = 0; column < kColumns; ++column)
    if (kColumnStates[column] == state) return column;
  // One past the last column, so the caller has to test for it before indexing the table.
  return kColumns;
}

constexpr uint32_t kOverlapped = toU32(DataSessionState::HighBWOverlappedReadExtent);

// Mode 11 serves parent and region events only once no overlapped request is
// pending or running.
ErrorNum waitForOverlappedRequests(ClientDataSessionContextType* pContext) {
  // Other modes have no overlapped requests to wait for. A failed wait is only returned here;
  // applying the error rule to it is left to the callers.
  if (pContext->CurrentState != kOverlapped) return OSCLT_ERR_SUCCESS;
  return osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(pContext->pClientPipelineContext);
}

// Events that lend a pipeline field before calling the pipeline layer fail
// without touching a pipeline the mode lost (a failed restart, a failure after
// an end).
ErrorNum missingPipeline(LogContextType* log, ClientDataSessionContextType* pContext) {
  // The internal error lies outside the soft range, so once the caller applies the error rule the
  // session moves to Error.
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "No pipeline is running in state %u.", pContext->CurrentState);
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Passes one piece to the pipeline of the current write mode. The low-bandwidth path also lends
// the pipeline the session's clone hints and takes one of them back after a successful write.
ErrorNum writeBytes(LogContextType* log, ClientDataSessionContextType* pContext, void* pEventParameter) {
  auto* parameters = static_cast<BytesEventParameters*>(pEventParameter);
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  // This path lends no hints, so it touches no pipeline field and hands the pointer straight on.
  if (pContext->CurrentState == toU32(DataSessionState::HighBWWrite))
    return osCltPln_WriteToHighBWWritePipeline(pipeline, parameters->pBuffer);
  // The table admits WriteBytes in states 1 and 2 only, so this is reached only if the table and
  // this function stop agreeing.
  if (pContext->CurrentState != toU32(DataSessionState::LowBWWrite))
    return osCltDataPrv_PipelineNotBuilt(log, pContext->CurrentState);
  if (!pipeline) return missingPipeline(log, pContext);
  // Both hints must be set before the call, since the write works from the values in the
  // pipeline's details. The session keeps the lasting copy.
  pipeline->PreviousOperationDetails.doNotBidSmallWriteAfterClone = pContext->CloneDone != 0;
  pipeline->PreviousOperationDetails.childOffset = pContext->ChildOffset;
  const ErrorNum status = osCltPln_WriteToLowBWWritePipeline(pipeline, parameters->pBuffer);
  // The pipeline may have changed the hint during the write, so its value replaces the session's.
  // After a failure CloneDone stays as it was.
  if (status == OSCLT_ERR_SUCCESS)
    pContext->CloneDone = pipeline->PreviousOperationDetails.doNotBidSmallWriteAfterClone;
  return status;
}

// ReadBytes is admitted in states 3 and 4 only, so a state other than LowBWRead means the
// high-bandwidth pipeline here.
ErrorNum readBytes(ClientDataSessionContextType* pContext, void* pEventParameter) {
  BufferType* piece = static_cast<BytesEventParameters*>(pEventParameter)->pBuffer;
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  if (pContext->CurrentState == toU32(DataSessionState::LowBWRead))
    return osCltPln_ReadFromLowBWReadPipeline(pipeline, piece);
  return osCltPln_ReadFromHighBWReadPipeline(pipeline, piece);
}

// Event 27. A refusal before any member is asked (a store that is not
// teamed, a bad argument or block size, a region array the replies could
// not carry) leaves the session and its running pipeline as they were: the
// error rule applies only to what the members answered.
ErrorNum getExtentRegions(LogContextType* log, ClientDataSessionContextType* pContext, void* pEventParameter) {
  auto* p = static_cast<GetExtentRegionsEventParameters*>(pEventParameter);
  // A failure here comes before the members are asked, yet it still goes through the error rule,
  // because it concerns the running pipeline and not the request's arguments.
  const ErrorNum waited = waitForOverlappedRequests(pContext);
  if (waited != OSCLT_ERR_SUCCESS) return osCltDataPrv_ApplyErrorRule(log, pContext, waited);
  uint64_t elapsed = 0;
  bool partialData = false;
  bool asked = false;
  // The partial-data flag, the elapsed time and the asked flag go to locals, so the session's
  // statistics and the caller's partial-data flag are touched only after success.
  const ErrorNum status = osCltTeamDataPrv_TeamedObjectGetExtentRegionsAsking(
      pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext), p->pExtent, p->RegionArraySize,
      p->pParentObjectKey, &partialData, p->pPartialResults, p->pActualExtent, p->pNumRegions, p->pRegions, &elapsed,
      &asked);
  if (status != OSCLT_ERR_SUCCESS) {
    // The code is logged and returned without the error rule. Even an internal error, which the
    // rule would turn into the Error state, leaves the mode running when no member was asked.
    if (!asked) {
      OSCLTDATA_SM_GOTO(log, status);
      return status;
    }
    return osCltDataPrv_ApplyErrorRule(log, pContext, status);
  }
  // The raiser may pass null if it does not need to know that the answer was cut short.
  if (p->pPartialData) *p->pPartialData = partialData;
  pContext->PipelineStatistics.TotalGetExtentRegionsTime += elapsed;
  return OSCLT_ERR_SUCCESS;
}

// Admitted in read modes 3 and 4 only, though it works through the teaming layer and not the
// pipeline. The timer covers just the verify call.
ErrorNum verifyExtent(ClientDataSessionContextType* pContext, void* pEventParameter) {
  auto* p = static_cast<VerifyExtentEventParameters*>(pEventParameter);
  TimerType timer;
  osCltTim_StartTimer(&timer);
  const ErrorNum status = osCltTeamData_VerifyExtent(pContext->pTeamingDataContext, osCltDataPrv_Credentials(pContext),
                                                     p->pExtent, p->Algorithm, p->pVerifyChecksum);
  // Leaving before the counters are updated keeps failed verifications out of both the byte count
  // and the time total.
  if (status != OSCLT_ERR_SUCCESS) return status;
  osCltTim_StopTimer(&timer);
  // The size is read from the extent after the call; a null extent adds 0 bytes.
  pContext->PipelineStatistics.BytesVerified += p->pExtent ? p->pExtent->Size : 0;
  pContext->PipelineStatistics.TotalVerifyExtentTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  return OSCLT_ERR_SUCCESS;
}

// The operation of an admitted event in the current mode; the caller applies
// the error rule to a failure.
ErrorNum runOperation(LogContextType* log, ClientDataSessionContextType* pContext, uint32_t event,
                      void* pEventParameter) {
  // Null in Idle, where OpenParent and CloseParent are still admitted; those two cases do not use
  // it.
  ClientPipelineContextType* pipeline = pContext->pClientPipelineContext;
  switch (static_cast<DataSessionEvent>(event)) {
    case DataSessionEvent::WriteBytes:
      return writeBytes(log, pContext, pEventParameter);
    case DataSessionEvent::ReadBytes:
      return readBytes(pContext, pEventParameter);
    case DataSessionEvent::MatchSectionManifest: {
      // The bid hint is lent to the pipeline: there must be one.
      if (!pipeline) return missingPipeline(log, pContext);
      auto* p = static_cast<MatchSectionManifestEventParameters*>(pEventParameter);
      // The same lending as in a low-bandwidth write: the hints go in before the call, and the bid
      // hint comes back only on success.
      pipeline->PreviousOperationDetails.doNotBidSmallWriteAfterClone = pContext->CloneDone != 0;
      pipeline->PreviousOperationDetails.childOffset = pContext->ChildOffset;
      const ErrorNum status = osCltPln_MatchSectionManifestInWriteSectionPipeline(
          pipeline, p->SectionOffset, p->SectionSize, p->SectionManifestArraySize, p->pSectionManifestArray,
          p->UnmatchedManifestArraySize, p->pUnmatchedManifestArray, p->pNumUnmatchedManifestRecords);
      if (status == OSCLT_ERR_SUCCESS)
        pContext->CloneDone = pipeline->PreviousOperationDetails.doNotBidSmallWriteAfterClone;
      return status;
    }
    case DataSessionEvent::StoreSection: {
      auto* p = static_cast<StoreSectionEventParameters*>(pEventParameter);
      return osCltPln_StoreSectionInWriteSectionPipeline(pipeline, p->SectionOffset, p->SectionSize,
                                                         p->UnmatchedChunkArraySize, p->pUnmatchedChunkArray,
                                                         p->pUnmatchedChunkData);
    }
    case DataSessionEvent::GetSectionManifest: {
      auto* p = static_cast<GetSectionManifestEventParameters*>(pEventParameter);
      return osCltPln_GetSectionManifestFromReadSectionPipeline(
          pipeline, p->SectionOffset, p->RequestedNominalSectionSize, p->AlignSectionEndToChunkBoundary,
          p->SectionManifestArraySize, p->pSectionManifestArray, p->pNumSectionManifestRecords, p->pActualSectionSize);
    }
    case DataSessionEvent::GetSectionChunks: {
      auto* p = static_cast<GetSectionChunksEventParameters*>(pEventParameter);
      return osCltPln_GetSectionChunksFromReadSectionPipeline(
          pipeline, p->SectionOffset, p->SectionSize, p->UnmatchedManifestArraySize, p->pUnmatchedManifestArray,
          p->UnmatchedChunkArraySize, p->pUnmatchedChunkArray, p->pUnmatchedChunkData);
    }
    case DataSessionEvent::CloneExtent: {
      auto* p = static_cast<CloneExtentEventParameters*>(pEventParameter);
      const ErrorNum status = osCltPln_CloneParentExtentInToCloneExtentPipeline(
          pipeline, p->pParentObjectKeyExtent, p->pBytesCloned, p->pBadParentObjectKeyExtent);
      // Clones run in state 7, while the operations that lend this flag run in states 1 and 5. It
      // is therefore kept on the session, not on the pipeline, and reaches a later write as
      // doNotBidSmallWriteAfterClone.
      if (status == OSCLT_ERR_SUCCESS) pContext->CloneDone = 1;
      return status;
    }
    case DataSessionEvent::ReadParentExtent: {
      auto* p = static_cast<ReadParentExtentEventParameters*>(pEventParameter);
      return osCltPln_ReadParentExtentFromHighBWReadParentExtentPipeline(pipeline, p->pParentObjectKeyExtent,
                                                                         p->pBuffer);
    }
    case DataSessionEvent::ReadOverlappedExtent: {
      auto* p = static_cast<ReadOverlappedExtentEventParameters*>(pEventParameter);
      return osCltPln_ReadOverlappedExtentFromHighBWReadOverlappedExtentPipeline(pipeline, p->pObjectKeyExtent,
                                                                                 p->pBuffer);
    }
    case DataSessionEvent::AsyncSubmit:
      return osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(
          pipeline, static_cast<AsyncSubmitEventParameters*>(pEventParameter)->pRequest);
    case DataSessionEvent::AsyncGetEvent: {
      auto* p = static_cast<AsyncGetEventEventParameters*>(pEventParameter);
      return osCltPln_ReadOverlappedExtentAsyncGetEventFromHighBWReadOverlappedExtentPipeline(
          pipeline, p->pCompletionEvent, p->TimeoutMicroseconds);
    }
    case DataSessionEvent::OpenParent: {
      // In mode 11 the parent must not be opened while overlapped requests are still running. If
      // the wait fails, the open is skipped and the wait's code goes to the error rule.
      const ErrorNum waited = waitForOverlappedRequests(pContext);
      if (waited != OSCLT_ERR_SUCCESS) return waited;
      return osCltDataPrv_OpenParentStep(log, pContext, static_cast<OpenParentEventParameters*>(pEventParameter));
    }
    case DataSessionEvent::CloseParent: {
      // The wait comes before the close, so that no overlapped request is still in flight when the
      // parent goes away.
      const ErrorNum waited = waitForOverlappedRequests(pContext);
      if (waited != OSCLT_ERR_SUCCESS) return waited;
      return osCltDataPrv_CloseParent(log, pContext, static_cast<CloseParentEventParameters*>(pEventParameter));
    }
    case DataSessionEvent::VerifyExtent:
      return verifyExtent(pContext, pEventParameter);
    default:
      // The table admits no other event as an operation.
      return OSCLT_ERR_INTERNAL_ERROR;
  }
}

// A session in Error: the Error close for event 26, -3999 for every other.
ErrorNum inErrorState(LogContextType* log, ClientDataSessionContextType* pContext, uint32_t event) {
  // Close is the one event still carried out in Error, so that a failed session can be released.
  if (event == toU32(DataSessionEvent::Close)) return osCltDataPrv_CloseInErrorSequence(log, pContext);
  OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Data state machine is in error state : %d.",
                   static_cast<int>(DataSessionState::Error));
  OSCLTDATA_SM_GOTO(log, OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE);
  // The session may be in Error only because the dispatch saw a flag raised on the scratch pad or
  // the overlapped pipeline. Entering the state again also marks the scratch pad, so both sides
  // agree.
  return osCltDataPrv_EnterErrorState(log, pContext, OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE);
}

}  // namespace

// Sets the state and the scratch pad's error flag together. The dispatch reads that flag before
// each event, so resetting CurrentState alone would not revive the session while the flag is up.
// The status comes back unchanged, which lets callers return this call directly.
ErrorNum osCltDataPrv_EnterErrorState(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                      ErrorNum status) {
  pContext->CurrentState = toU32(DataSessionState::Error);
  osCltSP_SetErrorState(pContext->pScratchPadContext);
  OSCLTDATA_SM_LOG(pLogContext, OSCLT_LOG_LEVEL_ERROR, "-----> Putting Session into Error State.");
  return status;
}

// Decides whether a failure costs the session its usable state. A soft code such as -3206 is
// logged and returned with the mode unchanged; -3209 and -1000 are not soft and move the session
// to Error. The caller gets the original code either way.
ErrorNum osCltDataPrv_ApplyErrorRule(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                     ErrorNum status) {
  if (status == OSCLT_ERR_SUCCESS) return status;
  OSCLTDATA_SM_GOTO(pLogContext, status);
  if (osCltDataPrv_IsSoftDataSessionError(status)) return status;
  return osCltDataPrv_EnterErrorState(pLogContext, pContext, status);
}

// Skips the soft test, since an internal error is never soft, and logs the code before the state
// changes.
ErrorNum osCltDataPrv_InternalErrorIntoErrorState(LogContextType* pLogContext, ClientDataSessionContextType* pContext) {
  OSCLTDATA_SM_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
  return osCltDataPrv_EnterErrorState(pLogContext, pContext, OSCLT_ERR_INTERNAL_ERROR);
}

// Judges one event in a fixed order: arguments, error flags, state, event number, then the table
// cell. Each step relies on the earlier ones, and the table may be indexed only after both the
// column and the event have been checked. The session mutex must be held, as the state is read and
// changed without any lock here.
ErrorNum osCltDataPrv_ObjectDataSessionStateMachine(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                                    uint32_t event, void* pEventParameter) {
  LogContextType* log = pLogContext;
  // Without a session there is no state to change, so this failure is only logged and returned.
  if (!pContext) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Invalid data session context.");
    OSCLTDATA_SM_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Applies to every event, including Close, whose record is not read: the raiser must still pass
  // a record, or the session ends in Error.
  if (!pEventParameter) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Invalid generic event parameter.");
    return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
  }
  // Error flags raised by other threads between two events.
  if (osCltSP_IsInErrorState(pContext->pScratchPadContext) ||
      (pContext->CurrentState == kOverlapped &&
       osCltPln_IsOverlappedPipelineInErrorState(pContext->pClientPipelineContext)))
    pContext->CurrentState = toU32(DataSessionState::Error);

  // Copied only after the error flags have been folded into CurrentState, so a failure raised by
  // another thread already stops this event.
  const uint32_t state = pContext->CurrentState;
  // Values above 12 belong to no state. They are caught here so that the bad number is logged
  // before Error overwrites it.
  if (state > toU32(DataSessionState::Error)) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Data state machine is in invalid state : %d.",
                     static_cast<int>(state));
    return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
  }
  // Must come before the column lookup: Error has no column, and a Close would otherwise fail as
  // an internal error instead of running the Error close.
  if (state == toU32(DataSessionState::Error)) return inErrorState(log, pContext, event);
  // In Idle the cached extent record count is dropped on each event that gets this far, even one
  // that is then refused. The map context may be absent.
  if (state == toU32(DataSessionState::Idle) && pContext->pCatMapContext)
    pContext->pCatMapContext->NumberExtentRecordCached = 0;
  const uint32_t column = columnOf(state);
  if (column == kColumns) return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);  // states 8 and 10
  // Guards the row index: the table has rows 0 to 28, so 29 is the first number turned away.
  if (event >= OSCLT_DATA_SESSION_EVENT_COUNT) {
    OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Invalid data state machine event: %d", static_cast<int>(event));
    return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
  }

  // ReadBytes (13) in state 9 uses column 8 and finds -3206; in state 4 it uses column 4, finds
  // kOp and ends in readBytes.
  const int32_t cell = kTable[event][column];
  // A refusal skips the error rule and runs nothing, so the current mode goes on and the raiser
  // may continue with an event that fits it.
  if (cell < 0) {
    OSCLTDATA_SM_GOTO(log, cell);
    return cell;
  }
  switch (cell) {
    case kOk:
      return OSCLT_ERR_SUCCESS;
    case kStart:
      // Ten different start events share this action, so the event number goes along to tell which
      // argument record the untyped pointer refers to.
      return osCltDataPrv_StartModeSequence(log, pContext, event, pEventParameter);
    case kEnd:
      // The cast holds because kEnd appears only in the row of event 0; in the same way kFlush
      // appears only in the row of event 25. Adding either action to another row would misread
      // that event's record.
      return osCltDataPrv_EndModeSequence(log, pContext, static_cast<EndModeEventParameters*>(pEventParameter));
    case kFlush:
      return osCltDataPrv_FlushModeSequence(log, pContext, static_cast<FlushEventParameters*>(pEventParameter));
    case kOp:
      // Event 27 applies the error rule itself.
      if (event == toU32(DataSessionEvent::TeamedObjectGetExtentRegions))
        return getExtentRegions(log, pContext, pEventParameter);
      // The one place where failures of the other operations meet the error rule, so the functions
      // called from runOperation can return plain codes.
      return osCltDataPrv_ApplyErrorRule(log, pContext, runOperation(log, pContext, event, pEventParameter));
    case kInv:
      OSCLTDATA_SM_LOG(log, OSCLT_LOG_LEVEL_ERROR, "Invalid state transition request, Current State : %u, event : %u.",
                       state, event);
      return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
    // Reached by kErr, which differs from kInv only in leaving out the transition message.
    default:
      return osCltDataPrv_InternalErrorIntoErrorState(log, pContext);
  }
}

// Only looks up the pointer: its failures are logged and returned but never move the session to
// Error, unlike those of the dispatch.
ErrorNum osCltDataPrv_GetClientPipelineContext(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                               ClientPipelineContextType** ppPipeline) {
  if (!pContext) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Invalid data session context.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (!ppPipeline) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "Invalid pipeline context pointer.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // A missing pipeline is not a failure. The caller receives null together with success and has to
  // test the pointer before using it; the note is written only if there is a log.
  if (!pContext->pClientPipelineContext && pLogContext)
    OSCLT_LOG_INFO(pLogContext, "Pipeline context is not initialized yet.");
  *ppPipeline = pContext->pClientPipelineContext;
  return OSCLT_ERR_SUCCESS;
}

// What the state machine shares with its mode sequences: the error rule, the
// entry into Error and the start, end, flush and Error-close sequences.
#pragma once

#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_wip/WIPContext.h"

// The name every line of the machine and of its sequences carries.
inline constexpr char OSCLTDATA_STATE_MACHINE_NAME[] = "osCltDataPrv_ObjectDataSessionStateMachine";

#define OSCLTDATA_SM_LOG(context, level, ...) \
  osCltTbl_Log((context), (level), __FILE__, OSCLTDATA_STATE_MACHINE_NAME, __LINE__, __VA_ARGS__)
#define OSCLTDATA_SM_GOTO(context, status) \
  osCltTbl_LogReturnStatus((context), __FILE__, OSCLTDATA_STATE_MACHINE_NAME, __LINE__, (status))

// The credentials copy every teaming call and pipeline start takes.
inline CredentialsType* osCltDataPrv_Credentials(ClientDataSessionContextType* pContext) {
  return &pContext->ClientCredentials.ClientCredentials;
}

// Moves the session into Error (again, when it is there already) and returns
// status.
ErrorNum osCltDataPrv_EnterErrorState(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                      ErrorNum status);
// A step failed with status: the GOTO line, Error unless the failure is soft,
// status returned.
ErrorNum osCltDataPrv_ApplyErrorRule(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                     ErrorNum status);
// A failure that gives -1000 and Error whatever went before.
ErrorNum osCltDataPrv_InternalErrorIntoErrorState(LogContextType* pLogContext, ClientDataSessionContextType* pContext);

// -1402 for a mode whose pipeline this client does not have yet.
ErrorNum osCltDataPrv_PipelineNotBuilt(LogContextType* pLogContext, uint32_t mode);
// Writes the object's write-in-place partitions out before an object flush;
// -1402 while this client cannot.
ErrorNum osCltDataPrv_FlushWIPPartitions(ClientDataSessionContextType* pContext);
// True for the modes whose pipeline this client has.
bool osCltDataPrv_IsPipelineBuilt(uint32_t mode);

// What ending the clone pipeline did: its status, the status of adding the
// bytes cloned to the throughput counters, the bytes its last request cloned
// and the clone offset it reached.
struct OSCLTDATA_CloneEnd {
  ErrorNum Ended;
  ErrorNum Counted;
  uint64_t BytesCloned;
  uint64_t ObjectOffset;
};
// Ends the clone pipeline, sending what it caches; the write-in-place offset
// and size and the throughput counters grow by the bytes cloned whatever the
// outcome. pBad may be null.
OSCLTDATA_CloneEnd osCltDataPrv_EndClonePipeline(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                                 ObjectKeyExtent* pBad);
// The results of a clone request that stopped at a parent extent: the bytes
// before it were cloned and the session stays usable.
bool osCltDataPrv_IsSoftCloneStatus(ErrorNum status);

// The sequences; each applies the error rule itself and returns the event's
// result.
ErrorNum osCltDataPrv_StartModeSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                        uint32_t mode, void* pEventParameter);
ErrorNum osCltDataPrv_EndModeSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                      const EndModeEventParameters* pParameters);
ErrorNum osCltDataPrv_FlushModeSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                        FlushEventParameters* pParameters);
ErrorNum osCltDataPrv_CloseInErrorSequence(LogContextType* pLogContext, ClientDataSessionContextType* pContext);
// Event 23 in any mode: the parent open step.
ErrorNum osCltDataPrv_OpenParentStep(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                     OpenParentEventParameters* pParameters);

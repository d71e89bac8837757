// The overlapped-read pipeline (mode 11): many extent reads outstanding on
// the one data connection of a data session on one server. A request is cut
// into pieces of at most the agreed data buffer size; a transmit thread puts
// each piece in a free server slot and a receive thread matches the replies
// by slot, copies each payload once into the caller's buffer and completes
// the request through its callback or as an event for the get-event call.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "mod_pipeline/ClientPipeline.h"
#include "mod_transport/DataTransport.h"

struct ReadOverlappedExtentCompletionEvent;
// Called on the pipeline's threads; the result is ignored. The event lives
// in the pipeline and is reused once the callback returns.
using OSCLT_fReadOverlappedExtentCompletionCallbackType = int32_t (*)(ReadOverlappedExtentCompletionEvent*);

struct ReadOverlappedExtentRequest {
  void* pUserContext;
  ::ObjectKeyExtent ObjectKeyExtent;
  BufferType RequestedData;  // must hold the extent's size
  OSCLT_fReadOverlappedExtentCompletionCallbackType fCompletionCallback;  // null: collected by get-event
};

// On delivery Status is the merged status; when it is 0 or -3207 the
// request copy's RequestedData.BufferSize is the number of bytes delivered.
struct ReadOverlappedExtentCompletionEvent {
  ReadOverlappedExtentRequest Request;
  int32_t Status;
};

inline constexpr uint32_t OSCLTPLN_OVERLAPPED_MAX_QUEUED_REQUESTS = 1024;
inline constexpr uint32_t OSCLTPLN_OVERLAPPED_MAX_REQUESTS_IN_FLIGHT = 64;
// The receive buffer holds one reply payload and this much more.
inline constexpr uint32_t OSCLTPLN_OVERLAPPED_BUFFER_SLACK = 10240;

// Every call comes with *pLibraryEntryMutex held by the caller and returns
// with it held; the submit, get-event, blocking read and end release it while
// they wait.
ErrorNum osCltPln_StartHighBWReadOverlappedExtentPipeline(
    LogContextType* pLogContext, CredentialsType* pClientCredentials, SessionOptionsType* pSessionOptions,
    ClientTeamingDataContextType* pTeamingDataContext, const StorageModeType* pStorageMode, uint32_t dataBufferSize,
    uint32_t maximumQueuedRequests, uint32_t maximumRequestsInFlight, uint32_t threadCount,
    pthread_mutex_t* pLibraryEntryMutex, ClientPipelineContextType** ppPipeline);
// Queues one request; waits only for a free entry.
ErrorNum osCltPln_ReadOverlappedExtentAsyncSubmitFromHighBWReadOverlappedExtentPipeline(
    ClientPipelineContextType* pContext, const ReadOverlappedExtentRequest* pRequest);
// Copies one completed callback-less request out; -3114 when none completed
// within the timeout, -3115 when none ever will.
ErrorNum osCltPln_ReadOverlappedExtentAsyncGetEventFromHighBWReadOverlappedExtentPipeline(
    ClientPipelineContextType* pContext, ReadOverlappedExtentCompletionEvent* pCompletionEvent,
    uint64_t timeoutMicroseconds);
// Reads one extent and returns when it is done; on 0 or -3207 the BufferSize
// of pRequestedData becomes the number of bytes read.
ErrorNum osCltPln_ReadOverlappedExtentFromHighBWReadOverlappedExtentPipeline(ClientPipelineContextType* pContext,
                                                                            const ObjectKeyExtent* pObjectKeyExtent,
                                                                            BufferType* pRequestedData);
// Returns when nothing is pending or running.
ErrorNum osCltPln_FlushIncompleteRequestsFromHighBWReadOverlappedExtentPipeline(ClientPipelineContextType* pContext);
// True for a null pipeline, another mode, or a pipeline whose thread failed.
bool osCltPln_IsOverlappedPipelineInErrorState(ClientPipelineContextType* pContext);
// Drains the queue, drops (and counts) events nobody collected, folds the
// statistics and frees the pipeline.
ErrorNum osCltPln_EndHighBWReadOverlappedExtentPipeline(ClientPipelineContextType** ppPipeline,
                                                        ClientPipelineStatisticsType* pClientPipelineStatistics,
                                                        PipelineAPICallMetrics* pPipelineAPICallMetrics);

// The call-metrics slots of the overlapped-read operations.
inline constexpr PipelineAPICallSlot OSCLTPLN_API_READ_OVERLAPPED_BLOCKING = static_cast<PipelineAPICallSlot>(25);
inline constexpr PipelineAPICallSlot OSCLTPLN_API_READ_OVERLAPPED_SUBMIT = static_cast<PipelineAPICallSlot>(26);
inline constexpr PipelineAPICallSlot OSCLTPLN_API_READ_OVERLAPPED_GET_EVENT = static_cast<PipelineAPICallSlot>(27);
inline constexpr PipelineAPICallSlot OSCLTPLN_API_READ_OVERLAPPED_FLUSH = static_cast<PipelineAPICallSlot>(28);

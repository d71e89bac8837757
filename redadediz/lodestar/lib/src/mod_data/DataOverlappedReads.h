// Overlapped extent reads of a data session: many reads of one object in
// flight at once. The session is first sought into overlapped-read mode; then
// a caller reads one extent and waits, or submits requests that complete
// through a callback on the client's receive thread or through get-event.
#pragma once

#include <cstdint>

#include "mod_data/DataSession.h"
#include "mod_lib/ErrorNum.h"
#include "mod_pipeline/PipelineOverlappedRead.h"

struct ClientDataSessionContextType;

ErrorNum osCltData_SeekToReadOverlappedExtents(DataSessionHandle* pDataSessionHandle, bool useLowBandwidthMode,
                                               uint32_t dataBufferSize, uint32_t maximumQueuedRequests,
                                               uint32_t maximumRequestsInFlight);
// On 0 or -3207 the BufferSize of pRequestedData holds the bytes read.
ErrorNum osCltData_ReadOverlappedExtent(DataSessionHandle* pDataSessionHandle, ObjectKeyExtent* pObjectKeyExtent,
                                        BufferType* pRequestedData);
// The request is copied before the call returns; its buffer must stay valid
// until the request completes.
ErrorNum osCltData_ReadOverlappedExtentAsyncSubmit(DataSessionHandle* pDataSessionHandle,
                                                   ReadOverlappedExtentRequest* pRequest);
// Fills the first element of pCompletionArray with one completed request
// submitted without a callback.
ErrorNum osCltData_ReadOverlappedExtentAsyncGetEvent(DataSessionHandle* pDataSessionHandle,
                                                     ReadOverlappedExtentCompletionEvent* pCompletionArray,
                                                     uint64_t timeoutMicroseconds);

// The locked bodies (SessionMutex held).
ErrorNum osCltDataPrv_SeekToReadOverlappedExtentsLocked(ClientDataSessionContextType* pContext,
                                                        bool useLowBandwidthMode, uint32_t dataBufferSize,
                                                        uint32_t maximumQueuedRequests,
                                                        uint32_t maximumRequestsInFlight);
ErrorNum osCltDataPrv_ReadOverlappedExtentLocked(ClientDataSessionContextType* pContext,
                                                 ObjectKeyExtent* pObjectKeyExtent, BufferType* pRequestedData);
ErrorNum osCltDataPrv_ReadOverlappedExtentAsyncSubmitLocked(ClientDataSessionContextType* pContext,
                                                            ReadOverlappedExtentRequest* pRequest);
ErrorNum osCltDataPrv_ReadOverlappedExtentAsyncGetEventLocked(ClientDataSessionContextType* pContext,
                                                              ReadOverlappedExtentCompletionEvent* pCompletionArray,
                                                              uint64_t timeoutMicroseconds);

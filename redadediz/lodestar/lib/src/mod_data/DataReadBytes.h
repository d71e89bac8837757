// Byte-stream reads of a data session: position the session for reading (high
// bandwidth with a buffer that grows along the read ramp, or low bandwidth
// reassembled from section manifests and chunks) and read caller buffers at
// the read position. Each call raises events into the data-session state
// machine, which starts, feeds and ends the read pipelines.
#pragma once

#include <cstdint>

#include "mod_data/DataSession.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"

struct ClientDataSessionContextType;

ErrorNum osCltData_SeekToReadBytes(DataSessionHandle* pDataSessionHandle, uint64_t seekToReadOffset,
                                   bool useLowBandwidthMode, uint32_t dataBufferSize);
// Reads BufferSize bytes at the read position into pBufferLocation. On 0 and
// on -3207 (the data ended first) BufferSize holds the bytes delivered; -3208
// when the read starts at or past the end.
ErrorNum osCltData_ReadBytes(DataSessionHandle* pDataSessionHandle, BufferType* pRequestedData);

// Locked primitives (SessionMutex held), also called by the write-in-place layer.
ErrorNum osCltDataPrv_SeekToReadBytesLocked(ClientDataSessionContextType* pContext, uint64_t seekToReadOffset,
                                            bool useLowBandwidthMode, uint32_t dataBufferSize);
ErrorNum osCltDataPrv_ReadBytesLocked(ClientDataSessionContextType* pContext, BufferType* pRequestedData);

// The write-in-place test on a data session's object or on one of its open
// parents: the session's side of the test the WIP layer runs on one context.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"

struct ClientDataSessionContextType;

// Whether the session's object (or the open parent at parentIndex of the
// session's ActiveParents) holds write in place; on yes the two partitions'
// sizes are loaded into the WIP context.
ErrorNum osCltWIP_CheckIfWIPObject(ClientDataSessionContextType* pContext, uint8_t* pIsWIPObject);
ErrorNum osCltWIP_CheckIfWIPParentObject(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                         uint8_t* pIsWIPObject);

struct BufferType;
struct ObjectKeyExtent;
struct WIPExtentRecordType;

// The session's side of the write-in-place layer: set-ups, flush, the
// intercepts the public seeks, reads and writes go to while WIPMode is set,
// and the primitives over the session's own contexts or an open parent's.
// All run with the session mutex held.

// Sets up the session's context: WriteMode 0 checks and loads the manifest,
// 1 enters WIP write mode on an object whose partitions are empty.
ErrorNum osCltWIP_SetupWIPContext(ClientDataSessionContextType* pContext, uint8_t WriteMode);
ErrorNum osCltWIP_SetupParentWIPContext(ClientDataSessionContextType* pContext, uint64_t parentIndex);
// Loads the extents without entering WIP mode (copy jobs).
ErrorNum osCltWIP_Copy_SetupWIPContext(ClientDataSessionContextType* pContext, uint8_t isCopyDestination);
// Flushes the WIP data and manifest partitions; no scratch pad counts as done.
ErrorNum osCltWIP_SPFlush(ClientDataSessionContextType* pContext);

ErrorNum osCltWIP_InterceptSeekToWriteBytes(ClientDataSessionContextType* pContext, uint64_t seekToWriteOffset,
                                            uint8_t truncate, uint8_t useLowBandwidthMode, uint32_t dataBufferSize,
                                            uint16_t varFixChunkSize);
ErrorNum osCltWIP_InterceptWriteBytes(ClientDataSessionContextType* pContext, const BufferType* pDataBuffer);
ErrorNum osCltWIP_InterceptSeekToReadBytes(ClientDataSessionContextType* pContext, uint64_t seekToReadOffset,
                                           uint8_t useLowBandwidthMode, uint32_t dataBufferSize);
// Records the read settings on every open parent, then the locked seek to
// read parent extents.
ErrorNum osCltWIP_InterceptSeekToReadParentExtents(ClientDataSessionContextType* pContext,
                                                   uint8_t useLowBandwidthMode, uint32_t dataBufferSize);
ErrorNum osCltWIP_InterceptReadBytes(ClientDataSessionContextType* pContext, BufferType* pRequestedData);
ErrorNum osCltWIP_InterceptReadParentExtents(ClientDataSessionContextType* pContext,
                                             const ObjectKeyExtent* pParentObjectKeyExtent,
                                             BufferType* pRequestedData);

ErrorNum osCltWIPPrv_TruncateWIPManifest(ClientDataSessionContextType* pContext, uint64_t logicalOffset);
ErrorNum osCltWIPPrv_EnableWIPWrite(ClientDataSessionContextType* pContext, uint64_t logicalOffset,
                                    uint16_t varFixChunkSize);
ErrorNum osCltWIPPrv_WriteToWIPFile(ClientDataSessionContextType* pContext, const WIPExtentRecordType* pExtentRecord,
                                    uint64_t fileOffset, const BufferType* data);
ErrorNum osCltWIPPrv_ReadFromWIPFile(ClientDataSessionContextType* pContext, uint8_t requireWIPMode,
                                     const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset, BufferType* data);
ErrorNum osCltWIPPrv_ReadFromParentWIPFile(ClientDataSessionContextType* pContext,
                                           const WIPExtentRecordType* pExtentRecord, uint64_t fileOffset,
                                           uint64_t parentIndex, BufferType* data);
ErrorNum osCltWIPPrv_ValidateWIPObject(ClientDataSessionContextType* pContext, uint8_t isCopyDestination,
                                       uint8_t* pIsValidWIP, uint8_t* pLoadWIPManifest);
ErrorNum osCltWIPPrv_ValidateParentWIPObject(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                             uint8_t* pIsValidWIP, uint8_t* pLoadWIPManifest);
ErrorNum osCltWIPPrv_ReadFromWIPManifestFile(ClientDataSessionContextType* pContext, uint64_t manifestSize);
ErrorNum osCltWIPPrv_ReadFromParentWIPManifestFile(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                                   uint64_t manifestSize);

// Byte-stream writes of a data session: position the session for writing
// (low bandwidth with client-side deduplication, or high bandwidth), write
// caller buffers at the write position, flush what was written to the server.
// Each call raises events into the data-session state machine, which starts,
// feeds and ends the write pipelines.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "mod_chunker/ClientChunker.h"
#include "mod_data/DataSession.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_transport/StatisticsRecords.h"

struct ClientDataSessionContextType;

// Buffer bounds of a seek to write (also of a seek to overlapped reads).
inline constexpr uint32_t OSCLTDATA_MINIMUM_LOW_BW_DATA_BUFFER_SIZE = 12288;
inline constexpr uint32_t OSCLTDATA_MINIMUM_HIGH_BW_DATA_BUFFER_SIZE = 4096;
inline constexpr uint32_t OSCLTDATA_MAXIMUM_DATA_BUFFER_SIZE = 20971520;
inline constexpr uint16_t OSCLTDATA_MINIMUM_VARFIX_CHUNK_SIZE = 2048;
// The chunker's largest chunk: what a low-bandwidth piece keeps free in the
// pipeline's buffer.
inline constexpr uint32_t OSCLTDATA_MAXIMUM_CHUNK_SIZE = 10619;

// Positions the session at seekToWriteOffset; truncate cuts the object there
// before the next write.
ErrorNum osCltData_SeekToWriteBytes(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset, bool truncate,
                                    bool useLowBandwidthMode, uint32_t dataBufferSize);
// The same with the caller's chunker and content-analysis statistics record
// (either may be null), low bandwidth only.
ErrorNum osCltDataCA_SeekToWriteBytes(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset,
                                      bool truncate, bool useLowBandwidthMode, uint32_t dataBufferSize,
                                      const ExternalChunkerType* pExternalChunker, CAStatisticsType* pCAStatistics);
// Low bandwidth, with chunks cut every varFixChunkSize bytes.
ErrorNum osCltData_SeekToWriteBytesVarFix(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset,
                                          bool truncate, uint32_t dataBufferSize, uint16_t varFixChunkSize);
ErrorNum osCltData_SeekToWriteBytesInternal(DataSessionHandle* pDataSessionHandle, uint64_t seekToWriteOffset,
                                            uint8_t truncate, uint8_t useLowBandwidthMode, uint32_t dataBufferSize,
                                            const ExternalChunkerType* pExternalChunker,
                                            CAStatisticsType* pCAStatistics, uint16_t varFixChunkSize);
// Writes the whole buffer at the write position; on success all of it was taken.
ErrorNum osCltData_WriteBytes(DataSessionHandle* pDataSessionHandle, BufferType* pDataBuffer);
// Flushes the object on the server and reports its data size, the bytes it
// stores and the job's and pipeline's statistics; the session stays in its mode.
ErrorNum osCltData_Flush(DataSessionHandle* pDataSessionHandle, uint64_t* pObjectDataSize,
                         uint64_t* pObjectDataStored, JobStatisticsType* pJobStatistics,
                         ClientPipelineStatisticsType* pClientPipelineStatistics);

// Locked primitives (SessionMutex held), also called by the write-in-place layer.
ErrorNum osCltDataPrv_ValidateSeekToWriteBytesParams(ClientDataSessionContextType* pContext,
                                                     uint64_t seekToWriteOffset, uint8_t useLowBandwidthMode,
                                                     uint32_t dataBufferSize);
ErrorNum osCltDataPrv_SeekToWriteBytesLocked(ClientDataSessionContextType* pContext, uint64_t seekToWriteOffset,
                                             uint8_t truncate, uint8_t useLowBandwidthMode, uint32_t dataBufferSize,
                                             const ExternalChunkerType* pExternalChunker,
                                             CAStatisticsType* pCAStatistics, uint16_t varFixChunkSize);
ErrorNum osCltDataPrv_WriteBytesLocked(ClientDataSessionContextType* pContext, BufferType* pDataBuffer);

// The checks a seek into a byte mode (write or overlapped read) shares: the
// client's and the server's mode rules, then the buffer bounds (-3204).
ErrorNum osCltDataPrv_CheckModeAndBufferSize(ClientDataSessionContextType* pContext, uint32_t mode,
                                             bool useLowBandwidthMode, uint32_t dataBufferSize);
// On a fixed-block object every value must be a multiple of the block size:
// -3223 names the first that is not ("<what> not fixed block aligned"). 0 for
// other objects.
struct OSCLTDATA_AlignedValue {
  const char* What;
  uint64_t Value;
};
ErrorNum osCltDataPrv_CheckFixedBlockAlignment(ClientDataSessionContextType* pContext,
                                               std::initializer_list<OSCLTDATA_AlignedValue> values);

// The failure exit every seek shares: Idle unless the session is in Error,
// and a running pipeline ended (its failure only logged).
void osCltDataPrv_AbandonSeek(ClientDataSessionContextType* pContext);

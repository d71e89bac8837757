// The data-session pipelines: one pipeline of one mode per data session,
// created by the mode's Start, fed by its operations and freed by its End.
// The data-session state machine is the only caller; it holds the session
// mutex around every call.
#pragma once

#include <atomic>
#include <cstdint>

#include "mod_chunker/ClientChunker.h"
#include "mod_chunker/Tttd.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/StatisticsRecords.h"
#include "mod_transport/StoreRecords.h"

struct ObjectKeyExtent;  // a parent key with an extent of it

enum PipelineModeType : uint32_t {
  OSCLT_PIPELINE_MODE_NONE = 0,
  OSCLT_PIPELINE_MODE_LOW_BW_WRITE = 1,
  OSCLT_PIPELINE_MODE_HIGH_BW_WRITE = 2,
  OSCLT_PIPELINE_MODE_LOW_BW_READ = 3,
  OSCLT_PIPELINE_MODE_HIGH_BW_READ = 4,
  OSCLT_PIPELINE_MODE_WRITE_SECTIONS = 5,
  OSCLT_PIPELINE_MODE_READ_SECTIONS = 6,
  OSCLT_PIPELINE_MODE_CLONE_EXTENT = 7,
  OSCLT_PIPELINE_MODE_LOW_BW_READ_PARENT_EXTENT = 8,  // named, never started
  OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT = 9,
  OSCLT_PIPELINE_MODE_LOW_BW_OVERLAPPED_READ = 10,  // named, never started
  OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ = 11,
};
// Modes that have a pipeline: 1 to 7, 9 and 11.
bool osCltPln_IsPipelineMode(uint32_t mode);

// Call counts, then elapsed microseconds, per operation slot; the time of
// slot i is ElapsedMicroseconds[i].
enum PipelineAPICallSlot : uint32_t {
  OSCLTPLN_API_START_LOW_BW_WRITE = 0,
  OSCLTPLN_API_START_LOW_BW_WRITE_DATA_BUF = 1,
  OSCLTPLN_API_START_LOW_BW_WRITE_TRN_MAN_BUF = 2,
  OSCLTPLN_API_START_LOW_BW_WRITE_TRN_CHK_BUF = 3,
  OSCLTPLN_API_START_HIGH_BW_WRITE = 4,
  OSCLTPLN_API_START_LOW_BW_READ = 5,
  OSCLTPLN_API_START_HIGH_BW_READ = 6,
  OSCLTPLN_API_START_WRITE_SECTION = 7,
  OSCLTPLN_API_START_WRITE_SECTION_TRN_MAN_BUF = 8,
  OSCLTPLN_API_START_WRITE_SECTION_TRN_CHK_BUF = 9,
  OSCLTPLN_API_START_READ_SECTION = 10,
  OSCLTPLN_API_START_CLONE_EXTENT = 11,
  OSCLTPLN_API_START_HIGH_BW_READ_PARENT_EXTENT = 12,
  OSCLTPLN_API_START_HIGH_BW_READ_OVERLAPPED_EXTENT = 13,
  OSCLTPLN_API_WRITE_TO_LOW_BW = 14,
  OSCLTPLN_API_WRITE_TO_HIGH_BW = 15,
  OSCLTPLN_API_READ_FROM_LOW_BW = 16,
  OSCLTPLN_API_READ_FROM_HIGH_BW = 17,
  OSCLTPLN_API_MATCH_IN_WRITE_SECTION = 18,
  OSCLTPLN_API_STORE_IN_WRITE_SECTION = 19,
  OSCLTPLN_API_GET_MANIFEST_IN_READ_SECTION = 20,
  OSCLTPLN_API_GET_CHUNKS_IN_READ_SECTION = 21,
  OSCLTPLN_API_TRANSMIT_CLONE_REQUESTS = 22,
  OSCLTPLN_API_CLONE_PARENT_EXTENT = 23,
  OSCLTPLN_API_READ_FROM_HIGH_BW_PARENT_EXTENT = 24,
  // 25 to 28: the overlapped-read operations.
  OSCLTPLN_API_END_LOW_BW_WRITE = 29,
  OSCLTPLN_API_END_HIGH_BW_WRITE = 30,
  OSCLTPLN_API_END_LOW_BW_READ = 31,
  OSCLTPLN_API_END_HIGH_BW_READ = 32,
  OSCLTPLN_API_END_WRITE_SECTION = 33,
  OSCLTPLN_API_END_READ_SECTION = 34,
  OSCLTPLN_API_END_CLONE_EXTENT = 35,
  OSCLTPLN_API_END_HIGH_BW_READ_PARENT_EXTENT = 36,
  OSCLTPLN_API_END_HIGH_BW_READ_OVERLAPPED_EXTENT = 37,
  OSCLTPLN_API_SLOTS = 38,
};
struct PipelineAPICallMetrics {
  uint64_t CallCount[OSCLTPLN_API_SLOTS];
  uint64_t ElapsedMicroseconds[OSCLTPLN_API_SLOTS];
  ChunkingAPICallMetrics ChunkingMetrics;
};
static_assert(sizeof(PipelineAPICallMetrics) == (2 * 38 + 2 * 20) * 8);
// The name a data session prints for a slot at close; null for slots not printed.
const char* osCltPln_APICallSlotName(uint32_t slot);

// The four buffers a data session lends to every low-bandwidth write
// pipeline: data buffer 0, data buffer 1, transport manifest buffer,
// transport chunk-data buffer. BufferSize is the size asked for; a data
// buffer's allocation is OSCLTCHK_BUFFER_SLACK bytes larger.
struct LowBWWriteBufferSet {
  BufferType Buffers[4];
};
inline constexpr uint32_t OSCLTPLN_LOW_BW_DATA_BUFFER_0 = 0;
inline constexpr uint32_t OSCLTPLN_LOW_BW_DATA_BUFFER_1 = 1;
inline constexpr uint32_t OSCLTPLN_LOW_BW_MANIFEST_BUFFER = 2;
inline constexpr uint32_t OSCLTPLN_LOW_BW_CHUNK_DATA_BUFFER = 3;
// Frees what the set holds (the data session does this at close).
void osCltPln_FreeLowBWWriteBufferSet(LowBWWriteBufferSet* pLowBWBuffers);

inline constexpr uint32_t OSCLTPLN_PRIMARY_BUFFER = 0;
inline constexpr uint32_t OSCLTPLN_SECONDARY_BUFFER = 1;
inline constexpr uint32_t OSCLTPLN_MAX_BUFFERS = 2;

// One worker each. JoinPending is set when the thread was started and cleared
// when it was joined; the thread's result waits in ThreadErrorCode.
struct ClientChunkThreadContextType {
  uint8_t JoinPending;
  uint64_t ThreadId;
  int32_t ThreadErrorCode;
  uint64_t ChunkTargetOffset;  // chunk the buffer up to here
  uint8_t IsEndOfData;
};
struct ClientHashThreadContextType {
  uint8_t JoinPending;
  uint64_t ThreadId;
  int32_t ThreadErrorCode;
};
struct ClientMatchStoreThreadContextType {
  uint8_t JoinPending;
  uint64_t ThreadId;
  int32_t ThreadErrorCode;
  uint32_t SectionTransactionId;  // 0 to 255
  uint64_t SectionOffset;
  uint64_t SectionSize;
  uint32_t MatchStoreBufferId;
  // The thread's own copy of the bid hint, whose flag the match may clear.
  PreviousOperationDetailsType PreviousOperationDetails;
  // The thread's own counters, added into the pipeline's when it is joined,
  // so that no other thread writes them while it runs.
  LowBWWritePipelineStatisticsType LowBandwidthStatistics;
  uint64_t TotalSrvCommsThreadTime;
};

struct PipelineWriteStatistics {
  uint64_t BytesWrittenToPipeline;
  uint64_t TotalTimeInWritePipeline;
  uint64_t TotalSrvCommsThreadTime;
  uint64_t TotalSrvCommsOperatonTime;
};

// The low-bandwidth write pipeline (mode 1).
struct LowBandwidthWriteSessionType {
  BufferType Buffer[OSCLTPLN_MAX_BUFFERS];  // lent by the data session
  BufferType TransportManifestBuffer;
  BufferType TransportChunkDataBuffer;
  uint32_t WritingToBufferId;
  uint32_t SectionTransactionId;  // the id the next section gets, 0 to 255
  uint32_t MaximumSectionChunks;
  // Written by the chunk and hash threads; the caller reads them unjoined only
  // for the threshold test, and after the joins for everything exact.
  std::atomic<uint32_t> DataBufferChunkedUpToOffset;
  std::atomic<uint32_t> DataBufferHashedUpToOffset;
  ClientChunkThreadContextType ChunkThreadContext;
  ClientHashThreadContextType HashThreadContext;
  ClientMatchStoreThreadContextType MatchStoreThreadContext;
  tttd_state* pTttdState;  // owned
  ExternalChunkerType ExternalChunker;
  uint16_t VarFixChunkSize;
  ClientChunkingContextType* pChunkingTransactionContext[OSCLTPLN_MAX_BUFFERS];  // owned
  PipelineWriteStatistics WriteStatistics;
  LowBWWritePipelineStatisticsType LowBandwidthStatistics;
  // First failure of a hand-over or worker: no later section is sent, and End
  // reports it.
  ErrorNum StickyFailure;
};

// The background write of the high-bandwidth write pipeline (mode 2).
struct ClientWriteThreadContextType {
  uint8_t JoinPending;
  uint64_t ThreadId;
  int32_t ThreadErrorCode;
  uint64_t WriteOffset;                    // object offset of the handed-over bytes
  BufferType WriteBufferInfo;              // the bytes to write and where they lie
  uint32_t WriteDataContainingBufferSize;  // allocation size of the buffer holding them
};

// The high-bandwidth write pipeline (mode 2): the caller's bytes go out as
// they are, one WriteBytes exchange per full buffer.
struct HighBandwidthWriteSessionType {
  uint32_t BufferingMode;  // 0 single buffer, 1 double buffer with a write thread
  BufferType Buffer[OSCLTPLN_MAX_BUFFERS];  // owned; BufferSize is the allocation size
  uint32_t WritingToBufferId;
  ClientWriteThreadContextType WriteThreadContext;
  PipelineWriteStatistics WriteStatistics;
  // First failure of a write: nothing is written after it, End drops what is
  // buffered and reports it.
  ErrorNum StickyFailure;
};

struct PipelineReadStatistics {
  uint64_t BytesReadFromPipeline;
  uint64_t TotalTimeInReadPipeline;
  uint64_t TotalSrvCommsThreadTime;
  uint64_t TotalSrvCommsOperatonTime;
};

// The high-bandwidth byte read pipeline (mode 4): one ReadBytes exchange per
// buffer refill.
struct HighBandwidthReadSessionType {
  uint8_t BufferedMode;
  BufferType Buffer;  // owned; BufferSize is the allocation size
  uint32_t BytesInDataBufferFromPreviousTransportReadBytesCall;
  PipelineReadStatistics ReadStatistics;
  uint64_t TotalGetExtentRegionsTime;
};

// The low-bandwidth byte read pipeline (mode 3): each refill is one section,
// its manifest first, then each distinct chunk once.
struct LowBandwidthReadSessionType {
  uint8_t BufferedMode;
  BufferType Buffer;  // DataBufferSize + the largest chunk
  BufferType TransportManifestBuffer;
  BufferType TransportChunkDataBuffer;
  uint8_t SectionTransactionId;
  uint32_t MaximumSectionChunks;
  ClientSectionManifestRecord* pSectionManifestArray;
  ClientSectionManifestRecord* pUnmatchedManifestArray;
  ClientSectionChunkRecord* pUnmatchedChunkArray;
  uint32_t BytesInDataBufferFromPreviousTransportReadBytesCall;
  PipelineReadStatistics ReadStatistics;
  LowBWWritePipelineStatisticsType LowBandwidthStatistics;
};

struct PipelineCloneStatistics {
  uint64_t BytesProcessedByPipeline;  // bytes cloned
  uint64_t TotalTimeInReadPipeline;
  uint64_t TotalSrvCommsThreadTime;  // stays 0: the mode has no thread
  uint64_t TotalSrvCommsOperatonTime;
};

// The clone-extent pipeline (mode 7): parent extents gathered in a cache, a
// request that continues the last entry joined to it, the cache sent as one
// clone request when a request meets it full and at End. The cached entries
// describe consecutive child bytes from DataBufferObjectOffset on.
struct CloneExtentSessionType {
  uint32_t CloneExtentCacheSize;
  uint32_t ObjectKeyExtentArrayIndex;      // cached entries
  ObjectKeyExtent* pObjectKeyExtentArray;  // owned, CloneExtentCacheSize entries
  PipelineCloneStatistics CloneStatistics;
};

// One section between its two steps in the section pipelines (modes 5 and 6).
struct SectionTransactionType {
  uint8_t Configured;
  uint8_t SectionTransactionId;  // the server echoes it
  uint64_t SectionOffset;
  uint32_t SectionSize;
  uint32_t NumChunksInSection;
  uint32_t NumUnmatchedChunksInSection;
  ClientChunkingContextType* pSectionChunkingTransactionContext;
};

inline constexpr uint32_t OSCLTPLN_MAX_SECTION_TRANSACTIONS = 4;

// The section pipelines' record (modes 5 and 6).
struct RawReadWritePipelineContextType {
  BufferType TransportManifestBuffer;
  BufferType TransportChunkDataBuffer;
  uint32_t MaximumSectionChunks;
  uint32_t MaximumSectionSize;
  uint64_t NextTransactionOffset;
  uint8_t NextSectionTransactionId;
  uint8_t NumActiveSectionTransactions;
  uint8_t OverlappingTransactionsMax;
  uint8_t NextFreeSlotIndex;
  uint8_t NextIncompleteSlotIndex;
  SectionTransactionType SectionTransaction[OSCLTPLN_MAX_SECTION_TRANSACTIONS];
  PipelineWriteStatistics PipelineStatistics;
  LowBWWritePipelineStatisticsType LowBandwidthStatistics;
};

// The read-parent-extent pipeline (mode 9): each call one independent extent
// of an open parent, read into Buffer and copied to the caller.
struct HighBandwidthReadParentExtentSessionType {
  BufferType Buffer;  // owned, DataBufferSize + 10240 bytes
  PipelineReadStatistics ReadStatistics;
  uint64_t TotalGetExtentRegionsTime;
};

struct HighBWReadOverlappedExtentSessionType;
struct ClientPipelineContextType {
  uint32_t PipelineMode;  // set by Start once the common set-up succeeded
  LowBandwidthWriteSessionType LowBandwidthWriteSession;
  HighBandwidthWriteSessionType HighBandwidthWriteSession;
  HighBandwidthReadSessionType HighBandwidthReadSession;
  LowBandwidthReadSessionType LowBandwidthReadSession;
  HighBWReadOverlappedExtentSessionType* pHighBandwidthReadOverlappedExtentSession;  // mode 11, owned
  RawReadWritePipelineContextType RawReadWritePipeline;
  CloneExtentSessionType CloneExtentSession;
  HighBandwidthReadParentExtentSessionType HighBandwidthReadParentExtentSession;
  PreviousOperationDetailsType PreviousOperationDetails;
  SessionOptionsType* pSessionOptions;  // not owned
  StorageModeType StorageMode;
  uint32_t ThreadCount;
  uint32_t DataBufferSize;
  uint32_t DataBufferOffset;
  uint64_t DataBufferObjectOffset;
  uint32_t ChunkingThreshold;
  uint32_t HashingThreshold;
  LogContextType* pSessionLogContext;                 // not owned
  LogContextType LogContext;                          // module Pln, the mode's tag
  CredentialsType* pClientCredentials;                // not owned
  ClientTeamingDataContextType* pTeamingDataContext;  // not owned
  PipelineAPICallMetrics APICallMetrics;
};

inline constexpr uint32_t OSCLTPLN_DEFAULT_CHUNKING_THRESHOLD = 2621440;
inline constexpr uint32_t OSCLTPLN_DEFAULT_HASHING_THRESHOLD = 5242880;
inline constexpr char OSCLTPLN_CHUNKING_THRESHOLD_VARIABLE[] = "LODESTAR_CHUNKING_THRESHOLD";
inline constexpr char OSCLTPLN_HASHING_THRESHOLD_VARIABLE[] = "LODESTAR_HASHING_THRESHOLD";

// Folds the pipeline's counters into the session's statistics and metrics
// and zeroes them; pipelinesEnded is 1 at every End, 0 at a flush of a mode
// whose pipeline stays open. pObjectOffset (may be null) receives where the
// pipeline stands.
ErrorNum osCltPln_ResetPipelineStatistics(ClientPipelineContextType* pContext, uint32_t pipelinesEnded,
                                          uint64_t* pObjectOffset,
                                          ClientPipelineStatisticsType* pClientPipelineStatistics,
                                          PipelineAPICallMetrics* pPipelineAPICallMetrics);

// Low-bandwidth write: client-side chunking, hashing and matching; only the
// chunks the server lacks travel.
ErrorNum osCltPln_StartLowBWWritePipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                          SessionOptionsType* pSessionOptions,
                                          ClientTeamingDataContextType* pTeamingDataContext,
                                          const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                          uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                          uint32_t maxSectionChunks, uint64_t writeOffset, uint32_t threadCount,
                                          const ExternalChunkerType* pExternalChunker, uint16_t varFixChunkSize,
                                          LowBWWriteBufferSet* pLowBWBuffers, ClientPipelineContextType** ppPipeline);
// Copies the bytes before it returns.
ErrorNum osCltPln_WriteToLowBWWritePipeline(ClientPipelineContextType* pContext, const BufferType* pDataToWrite);
// Writes out what is buffered, joins every thread, stores the offset past the
// last byte written and frees the pipeline (also when it fails).
ErrorNum osCltPln_EndLowBWWritePipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                        ClientPipelineStatisticsType* pClientPipelineStatistics,
                                        PipelineAPICallMetrics* pPipelineAPICallMetrics);

// High-bandwidth write (mode 2): bytes sent as they are, a full buffer per
// exchange; bufferingMode 1 writes on a background thread while the caller
// fills the other buffer, 0 on the caller's thread.
ErrorNum osCltPln_StartHighBWWritePipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                           SessionOptionsType* pSessionOptions,
                                           ClientTeamingDataContextType* pTeamingDataContext,
                                           const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                           uint64_t writeOffset, uint32_t bufferingMode, uint32_t threadCount,
                                           ClientPipelineContextType** ppPipeline);
// At most DataBufferSize bytes a call, copied (or written) before it returns.
ErrorNum osCltPln_WriteToHighBWWritePipeline(ClientPipelineContextType* pContext, const BufferType* pDataToWrite);
// Writes what is buffered and stores the offset past the last byte written;
// after a failed write nothing more is written and the failure is returned.
ErrorNum osCltPln_EndHighBWWritePipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                         ClientPipelineStatisticsType* pClientPipelineStatistics,
                                         PipelineAPICallMetrics* pPipelineAPICallMetrics);

// Byte reads (modes 4 and 3): the object read sequentially from readOffset
// through one buffer of dataBufferSize bytes. ReadFrom takes the wanted count
// in BufferSize and leaves the delivered count there on 0 and on -3207 (the
// object ended); -3208 when nothing is left.
ErrorNum osCltPln_StartHighBWReadPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                          SessionOptionsType* pSessionOptions,
                                          ClientTeamingDataContextType* pTeamingDataContext,
                                          const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                          uint64_t readOffset, bool bufferedMode, uint32_t threadCount,
                                          ClientPipelineContextType** ppPipeline);
ErrorNum osCltPln_ReadFromHighBWReadPipeline(ClientPipelineContextType* pContext, BufferType* pDataRead);
ErrorNum osCltPln_EndHighBWReadPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                        ClientPipelineStatisticsType* pClientPipelineStatistics,
                                        PipelineAPICallMetrics* pPipelineAPICallMetrics);
ErrorNum osCltPln_StartLowBWReadPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                         SessionOptionsType* pSessionOptions,
                                         ClientTeamingDataContextType* pTeamingDataContext,
                                         const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                         uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                         uint32_t maxSectionChunks, uint64_t readOffset, bool bufferedMode,
                                         uint32_t threadCount, ClientPipelineContextType** ppPipeline);
ErrorNum osCltPln_ReadFromLowBWReadPipeline(ClientPipelineContextType* pContext, BufferType* pDataRead);
ErrorNum osCltPln_EndLowBWReadPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                       ClientPipelineStatisticsType* pClientPipelineStatistics,
                                       PipelineAPICallMetrics* pPipelineAPICallMetrics);

// Clone extents (mode 7): parent extents cloned into the object from
// cloneOffset on without their bytes crossing. A call that only caches gives
// pBytesCloned 0; one that sent the cache gives the bytes that request cloned
// and, on -3207, -3208 or -3216 (the server stopped at a parent extent), that
// extent in pBadParentObjectKeyExtent. End sends what is cached and stores
// the clone offset after everything cloned.
ErrorNum osCltPln_StartCloneExtentPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                           SessionOptionsType* pSessionOptions,
                                           ClientTeamingDataContextType* pTeamingDataContext,
                                           const StorageModeType* pStorageMode, uint32_t cloneExtentCacheSize,
                                           uint64_t cloneOffset, uint32_t threadCount,
                                           ClientPipelineContextType** ppPipeline);
ErrorNum osCltPln_CloneParentExtentInToCloneExtentPipeline(ClientPipelineContextType* pContext,
                                                           const ObjectKeyExtent* pParentObjectKeyExtent,
                                                           uint64_t* pBytesCloned,
                                                           ObjectKeyExtent* pBadParentObjectKeyExtent);
// pBytesCloned and pBadParentObjectKeyExtent may be null.
ErrorNum osCltPln_EndCloneExtentPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pBytesCloned,
                                         ObjectKeyExtent* pBadParentObjectKeyExtent, uint64_t* pObjectOffset,
                                         ClientPipelineStatisticsType* pClientPipelineStatistics,
                                         PipelineAPICallMetrics* pPipelineAPICallMetrics);

// Section writes and reads (modes 5 and 6): the caller's own chunk manifests
// and chunk data, two steps per section, up to overlappingTransactionsMax
// sections (1 to 4) between their steps. Write pipelines borrow the two
// transport buffers (manifest, chunk data) from pWriteSectionBuffers, which
// the data session keeps and frees; read pipelines own theirs. End abandons
// pending sections (-3109) and stores the offset behind the last completed.
ErrorNum osCltPln_StartWriteSectionPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                            SessionOptionsType* pSessionOptions,
                                            ClientTeamingDataContextType* pTeamingDataContext,
                                            const StorageModeType* pStorageMode, uint32_t sectionSize,
                                            uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                            uint32_t maxSectionChunks, uint32_t overlappingTransactionsMax,
                                            uint64_t writeOffset, uint32_t threadCount,
                                            BufferType* pWriteSectionBuffers, ClientPipelineContextType** ppPipeline);
ErrorNum osCltPln_StartReadSectionPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                           SessionOptionsType* pSessionOptions,
                                           ClientTeamingDataContextType* pTeamingDataContext,
                                           const StorageModeType* pStorageMode, uint32_t sectionSize,
                                           uint32_t maxManifestDataSize, uint32_t maxChunkDataBufferSize,
                                           uint32_t maxSectionChunks, uint32_t overlappingTransactionsMax,
                                           uint64_t readOffset, uint32_t threadCount,
                                           ClientPipelineContextType** ppPipeline);
// pUnmatchedManifestArray must hold sectionManifestArraySize records.
ErrorNum osCltPln_MatchSectionManifestInWriteSectionPipeline(
    ClientPipelineContextType* pContext, uint64_t sectionOffset, uint32_t sectionSize,
    uint32_t sectionManifestArraySize, const ClientSectionManifestRecord* pSectionManifestArray,
    uint32_t unmatchedManifestArraySize, ClientSectionManifestRecord* pUnmatchedManifestArray,
    uint32_t* pNumUnmatchedManifestRecordsReturned);
ErrorNum osCltPln_StoreSectionInWriteSectionPipeline(ClientPipelineContextType* pContext, uint64_t sectionOffset,
                                                     uint32_t sectionSize, uint32_t unmatchedChunkArraySize,
                                                     const ClientSectionChunkRecord* pUnmatchedChunkArray,
                                                     const BufferType* pUnmatchedChunkDataBuffer);
// -3207 with the outputs filled and the section pending when the object ends
// inside the section.
ErrorNum osCltPln_GetSectionManifestFromReadSectionPipeline(ClientPipelineContextType* pContext,
                                                            uint64_t sectionOffset, uint32_t requestedSectionSize,
                                                            uint8_t alignSectionEndToChunkBoundary,
                                                            uint32_t sectionManifestArraySize,
                                                            ClientSectionManifestRecord* pSectionManifestArray,
                                                            uint32_t* pNumSectionManifestRecordsReturned,
                                                            uint32_t* pActualSectionSize);
ErrorNum osCltPln_GetSectionChunksFromReadSectionPipeline(ClientPipelineContextType* pContext, uint64_t sectionOffset,
                                                          uint32_t sectionSize, uint32_t unmatchedManifestArraySize,
                                                          const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                                          uint32_t unmatchedChunkArraySize,
                                                          ClientSectionChunkRecord* pUnmatchedChunkArray,
                                                          BufferType* pUnmatchedChunkDataBuffer);
ErrorNum osCltPln_EndWriteSectionPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                          ClientPipelineStatisticsType* pClientPipelineStatistics,
                                          PipelineAPICallMetrics* pPipelineAPICallMetrics);
ErrorNum osCltPln_EndReadSectionPipeline(ClientPipelineContextType** ppPipeline, uint64_t* pObjectOffset,
                                         ClientPipelineStatisticsType* pClientPipelineStatistics,
                                         PipelineAPICallMetrics* pPipelineAPICallMetrics);

// Parent extent reads (mode 9): each read one extent of an open parent of at
// most dataBufferSize bytes, into a caller buffer no larger than that. On 0
// and on -3207 (the parent ended inside the extent) BufferSize holds the bytes
// read; a failure copies nothing.
ErrorNum osCltPln_StartHighBWReadParentExtentPipeline(LogContextType* pLogContext, CredentialsType* pClientCredentials,
                                                      SessionOptionsType* pSessionOptions,
                                                      ClientTeamingDataContextType* pTeamingDataContext,
                                                      const StorageModeType* pStorageMode, uint32_t dataBufferSize,
                                                      uint32_t threadCount, ClientPipelineContextType** ppPipeline);
ErrorNum osCltPln_ReadParentExtentFromHighBWReadParentExtentPipeline(ClientPipelineContextType* pContext,
                                                                     const ObjectKeyExtent* pParentObjectKeyExtent,
                                                                     BufferType* pDataRead);
ErrorNum osCltPln_EndHighBWReadParentExtentPipeline(ClientPipelineContextType** ppPipeline,
                                                    ClientPipelineStatisticsType* pClientPipelineStatistics,
                                                    PipelineAPICallMetrics* pPipelineAPICallMetrics);

// Test seam: where the low-bandwidth write pipeline gets its breaker state
// (default, and after null: tttd_init).
using osCltPlnBreakerFactory = tttd_state* (*)();
void osCltPln_SetBreakerFactory(osCltPlnBreakerFactory factory);

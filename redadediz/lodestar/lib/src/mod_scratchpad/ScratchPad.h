// The scratch pad of an object: numbered partitions of fixed-size records
// that the server keeps beside the object's deduplicated data. Every data
// session owns one context for its object and one per open parent (read
// only). A context knows the partitions the server reported and those its own
// operations named, and carries the session's error state.
#pragma once

#include <atomic>
#include <cstdint>

#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_stats/ClientStats.h"
#include "mod_transport/DataTransport.h"
#include "mod_transport/StatisticsRecords.h"

struct ClientTeamingDataContextType;

// Partition numbers: 128..255 variable-block (records of 65536 bytes),
// 256..1023 fixed-block (the record size the first writer set).
inline constexpr uint16_t OSCLTSP_FIRST_PARTITION = 128;
inline constexpr uint16_t OSCLTSP_LAST_VARIABLE_BLOCK_PARTITION = 255;
inline constexpr uint16_t OSCLTSP_LAST_PARTITION = 1023;
inline constexpr uint32_t OSCLTSP_VARIABLE_BLOCK_RECORD_SIZE = 65536;
inline constexpr uint32_t OSCLTSP_MAXIMUM_RECORD_SIZE = 1048536;
// Capacity of each transport buffer; frames fill at most 0xFFFFF bytes of it.
inline constexpr uint32_t OSCLTSP_TRANSPORT_BUFFER_SIZE = 1058816;
inline constexpr uint32_t OSCLTSP_TRANSPORT_BUFFER_USABLE = 0xFFFFF;
inline constexpr uint32_t OSCLTSP_FRAME_HEADER_SIZE = 40;
// The largest record size a write accepts: a complete record's frame must
// fit the usable part of a transport buffer. The server knows partitions of
// up to OSCLTSP_MAXIMUM_RECORD_SIZE, which stay readable.
inline constexpr uint32_t OSCLTSP_MAXIMUM_WRITABLE_RECORD_SIZE =
    OSCLTSP_TRANSPORT_BUFFER_USABLE - OSCLTSP_FRAME_HEADER_SIZE;
// Server reads: at most this many records and bytes of record data at once.
inline constexpr uint32_t OSCLTSP_READ_BATCH_RECORDS = 1024;
inline constexpr uint32_t OSCLTSP_READ_BATCH_BYTES = 1048576;
// The transport keeps this much of a read buffer back for its own framing.
inline constexpr uint32_t OSCLTSP_READ_RESERVE = 10280;
inline constexpr uint8_t OSCLTSP_COMPRESSION_NONE = 0;
inline constexpr uint8_t OSCLTSP_COMPRESSION_LZO1X_1 = 6;
// Records a partition caches before older ones are written out.
inline constexpr uint32_t OSCLTSP_MAXIMUM_BUFFERED_RECORDS = 8;

constexpr bool osCltSP_IsValidPartitionId(uint32_t partitionId) {
  return partitionId >= OSCLTSP_FIRST_PARTITION && partitionId <= OSCLTSP_LAST_PARTITION;
}
constexpr bool osCltSP_IsVariableBlockPartition(uint32_t partitionId) {
  return partitionId >= OSCLTSP_FIRST_PARTITION && partitionId <= OSCLTSP_LAST_VARIABLE_BLOCK_PARTITION;
}

struct ScratchPadRecordHeader {
  uint16_t PartitionId;
  uint64_t PartitionOffset;     // a multiple of the partition's record size
  uint32_t StartOfRecordData;   // first valid byte inside the record
  uint32_t LogicalSize;         // valid bytes from StartOfRecordData
  uint32_t PhysicalSize;        // size of the data in the record's frame
  uint8_t CompressionAlgorithm; // 0 none, 6 LZO1X-1
  uint8_t EncryptionAlgorithm;  // always 0
  uint8_t Reserved[16];
};

struct ScratchPadBufferedRecord {
  ScratchPadRecordHeader Header;
  BufferType Data;  // the partition's RecordSize bytes, each at its place in the record
  uint8_t Modified;
  ScratchPadBufferedRecord* pNext;
};

struct ScratchPadPartition {
  uint16_t PartitionId;
  uint8_t LastRecordRetrieved;
  uint32_t RecordSize;     // 0 while unset
  uint64_t PartitionSize;  // the client's view of the partition's length
  ScratchPadBufferedRecord* pBufferedRecordList;  // by PartitionOffset ascending
  uint32_t BufferedRecordCount;
  uint8_t Modified;  // changes not yet synced on the server
  ScratchPadPartition* pNext;
};

struct ScratchPadTransportBuffer {
  uint32_t Offset;       // bytes of framed records in the buffer
  uint32_t RecordCount;  // frames in the buffer
  BufferType Buffer;
};

// One of the context's two threads. Each run is a thread start and a join;
// the thread comes from the client's parked crew and parks again when
// joined, as a fresh thread per record costs more than the record's work.
struct ScratchPadThreadHandle {
  uint64_t ThreadId;
  int32_t Result;  // the status the last run stored
  uint8_t Joined;  // its last run waited for, or none started
};

struct ScratchPadContextType {
  LogContextType* pOwnerLogContext;
  LogContextType LogContext;  // a copy of the owner's, module 13 "SP"
  ClientTeamingDataContextType* pTeamingDataContext;
  CredentialsType* pClientCredentials;
  ScratchPadTransportBuffer TransportBuffer;
  ScratchPadTransportBuffer SwingTransportBuffer;
  ScratchPadThreadHandle ProcessRecordWriteThread;
  ScratchPadThreadHandle WriteTransportThread;
  uint8_t SupportScratchPad;
  uint8_t ErrorState;
  uint8_t ParentMode;  // an open parent: read only, no transport buffers
  ScratchPadPartition* pPartitionList;
  ClientScratchPadStatisticsType ScratchPadStatistics;
  KeyType ObjectKey;  // the parent's key in parent mode; empty for the session's own object
  // The record thread's compression output, made at its first
  // variable-block record and kept: one allocation per context, not per record.
  uint8_t* pCompressionBuffer;
};

// Creates a context and discovers the partitions the two masks name (one
// stat request). *ppScratchPadContext is the new context, or null on failure.
ErrorNum osCltSP_InitScratchPadContext(LogContextType* pOwnerLogContext, CredentialsType* pClientCredentials,
                                       ClientTeamingDataContextType* pTeamingDataContext,
                                       uint8_t serverSupportScratchPad, const KeyType* pObjectKey,
                                       uint64_t variableBlockBitMask, uint64_t fixedBlockBitMask, uint8_t parentMode,
                                       ScratchPadContextType** ppScratchPadContext);
// Releases the context with everything it holds and nulls the caller's pointer.
// Modified partitions are flushed first, which needs the object data job:
// a data session flushes them itself before it finishes the job.
ErrorNum osCltSP_FreeScratchPadContext(ScratchPadContextType** ppScratchPadContext);

// The server's sizes of the given partitions (the context's object).
ErrorNum osCltSP_PartitionStat(ScratchPadContextType* pScratchPadContext, uint16_t partitionCount,
                               const uint16_t* pPartitionIds, PartitionStatType* pPartitionStats,
                               uint16_t* pNumPartitionStatRecordsReturned);
ErrorNum osCltSP_GetStatistics(const ScratchPadContextType* pScratchPadContext,
                               ClientScratchPadStatisticsType* pStatistics);
// Adds to a counter that a worker thread keeps while the caller may read
// the statistics (osCltSP_GetStatistics reads every counter the same way).
inline void osCltSPPrv_AddStatistic(uint64_t& counter, uint64_t value) {
  std::atomic_ref<uint64_t>(counter).fetch_add(value, std::memory_order_relaxed);
}
// The error state follows the data session's; once set it stays. A null
// context counts as in error.
void osCltSP_SetErrorState(ScratchPadContextType* pScratchPadContext);
uint8_t osCltSP_IsInErrorState(const ScratchPadContextType* pScratchPadContext);
// Whether the context knows the partition (no server request).
ErrorNum osCltSP_CheckIfPartitionExists(const ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                        uint8_t* pPartitionExists);

// A record-extent of a partition: Offset a byte position, Size a byte count.
struct ScratchPadExtentType {
  uint64_t Offset;
  uint64_t Size;
};

// The operations on partition bytes. A failure outside -3299..-3001 (or
// -3209) puts the context into error state, after which all of them answer
// -3999. The writing ones are refused (-1402) on a parent's context.
ErrorNum osCltSP_PartitionWrite(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                uint32_t partitionRecordSize, const ScratchPadExtentType* pPartitionExtent,
                                const BufferType* pData, ClientThroughputStatistics* pDeltas);
// pData->BufferSize becomes the bytes read.
ErrorNum osCltSP_PartitionRead(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                               const ScratchPadExtentType* pPartitionExtent, BufferType* pData,
                               ClientThroughputStatistics* pDeltas);
ErrorNum osCltSP_PartitionFlush(ScratchPadContextType* pScratchPadContext, uint16_t partitionId);
ErrorNum osCltSP_Flush(ScratchPadContextType* pScratchPadContext);
// Flushes every modified partition, one by one; 0 when none is modified.
// Returns the first failure.
ErrorNum osCltSP_FlushModifiedPartitions(ScratchPadContextType* pScratchPadContext);
ErrorNum osCltSP_PartitionTruncate(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                   uint64_t truncateOffset);

// The argument block of one run of the record-processing thread.
struct ScratchPadRecordThreadArgs {
  ScratchPadContextType* pScratchPadContext;
  ScratchPadPartition* pPartition;
  ScratchPadBufferedRecord* pRecord;
  uint8_t FreeRecord;  // the thread owns the record and releases it after framing
};

// Record frames: one record framed into TransportBuffer (swinging it first
// when the frame does not fit); the frame at *ppReadPosition read into a
// record (null at the buffer's end); the frames of count records read from
// the server.
ErrorNum osCltSPPrv_FrameRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                ScratchPadBufferedRecord* pRecord);
ErrorNum osCltSPPrv_UnframeRecord(ScratchPadContextType* pScratchPadContext, const uint8_t* pBufferStart,
                                  const uint8_t** ppReadPosition, uint32_t bufferSize, uint8_t allocate,
                                  ScratchPadBufferedRecord** ppRecord);
ErrorNum osCltSPPrv_ScratchPadRead(ScratchPadContextType* pScratchPadContext, const KeyType* pObjectKey,
                                   uint32_t count, const PartitionOffsetType* pList, BufferType* pRecords,
                                   uint32_t* pReturned);
void osCltSPPrv_FreeRecord(ScratchPadBufferedRecord* pRecord);

// The record cache and the two worker threads.
ScratchPadBufferedRecord* osCltSPPrv_BufferFindRecord(ScratchPadPartition* pPartition, uint64_t offset);
ErrorNum osCltSPPrv_BufferCreateRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                       uint64_t offset, ScratchPadBufferedRecord** ppRecord);
ErrorNum osCltSPPrv_BufferInsertRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                       ScratchPadBufferedRecord* pRecord);
ErrorNum osCltSPPrv_BufferProcessRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                        ScratchPadBufferedRecord* pRecord);
ErrorNum osCltSPPrv_BufferFlush(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition);
ErrorNum osCltSPPrv_ReadLastRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                   uint64_t offset);
ErrorNum osCltSPPrv_FlushTransportBuffer(ScratchPadContextType* pScratchPadContext);
ErrorNum osCltSPPrv_JoinThread(LogContextType* pLogContext, ScratchPadThreadHandle* pThread);
// Starts one run of the handle's thread; its last run must have been joined.
ErrorNum osCltSPPrv_StartThread(LogContextType* pLogContext, ScratchPadThreadHandle* pThread,
                                void* (*body)(void*), void* argument);
// Both workers waited for, the first failure returned.
ErrorNum osCltSPPrv_JoinWorkers(ScratchPadContextType* pScratchPadContext);
// The bodies of a write and a read after their checks.
ErrorNum osCltSPPrv_BufferWrite(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                const ScratchPadExtentType& extent, const uint8_t* pSource,
                                ClientThroughputStatistics* pDeltas);
ErrorNum osCltSPPrv_BufferRead(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                               const ScratchPadExtentType& extent, uint8_t* pDestination,
                               ClientThroughputStatistics* pDeltas);
// Cuts the cache at T (below PartitionSize), waits for the workers and makes
// sure a record that T falls inside is cached and cut.
ErrorNum osCltSPPrv_BufferTruncate(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                   uint64_t truncateOffset);

// Partition nodes and the record-size rule.
ErrorNum osCltSPPrv_BufferGetPartition(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                       uint8_t create, ScratchPadPartition** ppPartition);
ErrorNum osCltSPPrv_BufferRemovePartition(ScratchPadContextType* pScratchPadContext, uint16_t partitionId);
ErrorNum osCltSPPrv_SetPartitionRecordSize(LogContextType* pLogContext, ScratchPadPartition* pPartition,
                                           uint32_t recordSize);

void rDbgPrv_SP_LogScratchPadContextType(RDBGPRV_DUMP_ARGS, const ScratchPadContextType* pScratchPadContext);
// rDbgPrv_SP_LogPartitionOffsetTypes: mod_transport/DataTransport.h, beside
// the pairs it dumps, for the teaming layer's reads and truncates too.

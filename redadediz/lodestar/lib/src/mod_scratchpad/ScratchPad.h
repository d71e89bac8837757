// The scratch pad of an object: numbered partitions of fixed-size records
// that the server keeps beside the object's deduplicated data. Every data
// session owns one context for its object and one per open parent (read
// only). A context knows the partitions the server reported and those its own
// operations named, and carries the session's error state.
#pragma once

#include <cstdint>

#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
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

struct ScratchPadThreadHandle {
  uint64_t ThreadId;
  int32_t Result;  // the status the thread stored last
  uint8_t Joined;  // waited for, or never started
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
};

// Creates a context and discovers the partitions the two masks name (one
// stat request). *ppScratchPadContext is the new context, or null on failure.
ErrorNum osCltSP_InitScratchPadContext(LogContextType* pOwnerLogContext, CredentialsType* pClientCredentials,
                                       ClientTeamingDataContextType* pTeamingDataContext,
                                       uint8_t serverSupportScratchPad, const KeyType* pObjectKey,
                                       uint64_t variableBlockBitMask, uint64_t fixedBlockBitMask, uint8_t parentMode,
                                       ScratchPadContextType** ppScratchPadContext);
// Releases the context with everything it holds and nulls the caller's pointer.
ErrorNum osCltSP_FreeScratchPadContext(ScratchPadContextType** ppScratchPadContext);

// The server's sizes of the given partitions (the context's object).
ErrorNum osCltSP_PartitionStat(ScratchPadContextType* pScratchPadContext, uint16_t partitionCount,
                               const uint16_t* pPartitionIds, PartitionStatType* pPartitionStats,
                               uint16_t* pNumPartitionStatRecordsReturned);
ErrorNum osCltSP_GetStatistics(const ScratchPadContextType* pScratchPadContext,
                               ClientScratchPadStatisticsType* pStatistics);
// The error state follows the data session's; once set it stays. A null
// context counts as in error.
void osCltSP_SetErrorState(ScratchPadContextType* pScratchPadContext);
uint8_t osCltSP_IsInErrorState(const ScratchPadContextType* pScratchPadContext);
// Whether the context knows the partition (no server request).
ErrorNum osCltSP_CheckIfPartitionExists(const ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                        uint8_t* pPartitionExists);

// Partition nodes and the record-size rule.
ErrorNum osCltSPPrv_BufferGetPartition(ScratchPadContextType* pScratchPadContext, uint16_t partitionId,
                                       uint8_t create, ScratchPadPartition** ppPartition);
ErrorNum osCltSPPrv_BufferRemovePartition(ScratchPadContextType* pScratchPadContext, uint16_t partitionId);
ErrorNum osCltSPPrv_SetPartitionRecordSize(LogContextType* pLogContext, ScratchPadPartition* pPartition,
                                           uint32_t recordSize);

void rDbgPrv_SP_LogScratchPadContextType(RDBGPRV_DUMP_ARGS, const ScratchPadContextType* pScratchPadContext);
void rDbgPrv_SP_LogPartitionOffsetTypes(LogContextType* context, const char* file, const char* function,
                                        uint32_t line, uint32_t level, uint32_t count,
                                        const PartitionOffsetType* pOffsetArray);

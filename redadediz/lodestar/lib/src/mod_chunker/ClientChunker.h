// The chunking transaction: one section of an object's byte stream as an
// ordered list of chunks (hash, length, place in a byte-stream buffer, new or
// known to the server, raw or LZO1X-1), and its translation to and from the
// server's big-endian manifest and chunk-data records and the host-order
// records of the section interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mod_chunker/Tttd.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_transport/StoreRecords.h"

inline constexpr uint32_t OSCLTCHK_HASH_SIZE = 20;
// Dimensioning assumes chunks of at least this many bytes.
inline constexpr uint32_t OSCLTCHK_DIMENSIONING_MIN_CHUNK_SIZE = 700;
inline constexpr uint32_t OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE = 10619;
inline constexpr uint32_t OSCLTCHK_MAX_CHUNK_SIZE = 65535;  // chunk lengths are 16-bit
inline constexpr uint32_t OSCLTCHK_BUFFER_SLACK = 10240;
inline constexpr uint32_t OSCLTCHK_MAXIMUM_THREADS = 16;
// Wire record sizes: a manifest record, and the header in front of a chunk's stored bytes.
inline constexpr uint32_t OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE = 22;
inline constexpr uint32_t OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE = 23;
// How a chunk's bytes are stored.
inline constexpr uint8_t OSCLTCHK_COMPRESSION_NONE = 0;
inline constexpr uint8_t OSCLTCHK_COMPRESSION_LZO1X_1 = 6;

// The caller's cut function: the size of the next chunk of the size bytes at
// data (1 to min(size, 10619)), or 0 to let the TTTD breaker decide.
using ExternalChunkerFunction = size_t (*)(void* pCallbackContext, const uint8_t* data, size_t size);
struct ExternalChunkerType {
  void* pCallbackContext;
  ExternalChunkerFunction fCallbackFunction;
};

// One chunk, in byte-stream order.
struct ChunkManifestRecord {
  uint8_t Hash[OSCLTCHK_HASH_SIZE];  // SHA-1 of the uncompressed bytes
  // Offset of the stored bytes in ByteStreamBuffer; between a server manifest
  // load and its chunk data, the chunk's offset within the section.
  uint32_t ChunkOffset;
  uint16_t UncompressedSize;
  uint8_t IsNewChunk;            // the server lacks it: its data must travel
  uint8_t CompressionAlgorithm;  // 0 none, 6 LZO1X-1
  uint16_t CompressedSize;       // bytes stored at ChunkOffset
};

// The transaction's state: the last operation performed.
enum ChunkingOperationType : uint32_t {
  OSCLTCHK_NO_OPERATION = 0,
  OSCLTCHK_START_TRANSACTION_OPERATION = 1,
  OSCLTCHK_CHUNK_OPERATION = 2,
  OSCLTCHK_HASH_CHUNKS_OPERATION = 3,
  OSCLTCHK_POPULATE_MANIFEST_BUFFER_OPERATION = 4,
  OSCLTCHK_POPULATE_UNMATCHED_MANIFEST_BUFFER_OPERATION = 5,
  OSCLTCHK_LOAD_SERVER_MANIFEST_OPERATION = 6,
  OSCLTCHK_MARK_NEW_CHUNKS_OPERATION = 7,
  OSCLTCHK_MARK_NEW_CLIENT_CHUNKS_OPERATION = 8,
  OSCLTCHK_COMPRESS_NEW_CHUNKS_OPERATION = 9,
  OSCLTCHK_POPULATE_CHUNK_BUFFER_OPERATION = 10,
  OSCLTCHK_LOAD_SERVER_CHUNK_DATA_OPERATION = 11,
};
// The dump's text of a state; "Invalid last performed operation" for others.
const char* osCltChk_ChunkingOperationToString(uint32_t operation);

enum PopulateServerSectionManifestReason : uint32_t {
  OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID = 0,
  OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH = 1,
  OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS = 2,
};

struct ChunkingDimensions {
  uint32_t MinChunkSize;
  uint32_t MaxChunkSize;
  uint32_t MaximumChunks;
  uint32_t ManifestBufferSize;
  uint32_t ChunkDataBufferSize;
};

// Call counts and elapsed microseconds per operation slot.
enum ChunkingAPICallSlot : uint32_t {
  OSCLTCHK_API_START_TRANSACTION = 0,
  OSCLTCHK_API_START_TRANSACTION_MAN_BUF = 1,
  OSCLTCHK_API_CHUNK = 2,
  OSCLTCHK_API_HASH_CHUNKS = 3,
  OSCLTCHK_API_HASH_CHUNKS_THREADS_TOTAL = 4,
  OSCLTCHK_API_HASH_CHUNKS_THREADS_SUM_OF_MAX = 5,
  OSCLTCHK_API_LOAD_CLIENT_SECTION_MANIFEST = 6,
  OSCLTCHK_API_LOAD_SERVER_SECTION_MANIFEST = 7,
  OSCLTCHK_API_LOAD_CLIENT_SECTION_CHUNK_DATA = 8,
  OSCLTCHK_API_LOAD_SERVER_SECTION_CHUNK_DATA = 9,
  OSCLTCHK_API_POPULATE_CLIENT_SECTION_MANIFEST_BUFFER = 10,
  OSCLTCHK_API_POPULATE_SERVER_SECTION_MANIFEST_BUFFER = 11,
  OSCLTCHK_API_MARK_NEW_CLIENT_CHUNKS = 12,
  OSCLTCHK_API_MARK_NEW_SERVER_CHUNKS = 13,
  OSCLTCHK_API_COMPRESS_NEW_CHUNKS = 14,
  OSCLTCHK_API_UNUSED_15 = 15,
  OSCLTCHK_API_POPULATE_CLIENT_SECTION_CHUNK_DATA = 16,
  OSCLTCHK_API_POPULATE_SERVER_SECTION_CHUNK_DATA = 17,
  OSCLTCHK_API_GET_CHUNK_OFFSET_GIVEN_CHUNK_HASH = 18,
  OSCLTCHK_API_END_TRANSACTION = 19,
  OSCLTCHK_API_SLOTS = 20,
};
struct ChunkingAPICallMetrics {
  uint64_t CallCount[OSCLTCHK_API_SLOTS];
  uint64_t ElapsedMicroseconds[OSCLTCHK_API_SLOTS];
};

// One transaction, from osCltChk_StartTransaction to osCltChk_EndTransaction.
struct ClientChunkingContextType {
  uint8_t ChunkingTransactionId;
  BufferType ByteStreamBuffer;  // the bytes the records point into (not owned)
  ChunkManifestRecord* pChunkManifestRecords;
  uint32_t MaximumChunks;
  StorageModeType ObjectStorageMode;
  SessionOptionsType* pSessionOptions;  // not owned
  // Records in use. Cutting publishes a new count (release) only after the
  // record is complete, so a hashing pass running beside it reads (acquire)
  // only whole records.
  std::atomic<uint32_t> ChunkManifestRecordCount;
  uint32_t UnmatchedChunkCount;
  uint32_t ByteStreamBufferOffset;  // end of the last chunk cut
  uint32_t ChunkHashedCount;        // records below it have their hash
  tttd_state* pTttdState;           // the pipeline's breaker (not owned; may be null)
  std::atomic<uint32_t> LastPerformedOperation;
  ExternalChunkerType ExternalChunker;
  uint16_t VarFixChunkSize;  // fixed cut size for variable-block objects; 0 off
  LogContextType* pParentLogContext;
  LogContextType LogContext;  // module Chk, tag "CH"
  ChunkingAPICallMetrics APICallMetrics;
};

// Host-order records of the section interface. A manifest array is made of
// contiguous 22-byte elements.
struct ClientSectionManifestRecord {
  uint16_t ChunkSize;
  uint8_t Hash[OSCLTCHK_HASH_SIZE];
};
static_assert(sizeof(ClientSectionManifestRecord) == 22 && offsetof(ClientSectionManifestRecord, Hash) == 2);

struct ClientSectionChunkRecord {
  ClientSectionManifestRecord Manifest;
  uint8_t CompressionAlgorithm;
  uint16_t DataSize;  // stored bytes at pData
  uint8_t* pData;
};

ErrorNum osCltChk_CalculateDimensioningForStorageMode(LogContextType* pLogContext, uint32_t dataBufferSize,
                                                      const StorageModeType* pObjectStorageMode,
                                                      ChunkingDimensions* pDimensions);
// Chunks per section for a data buffer and a manifest buffer size: at least
// 700 bytes per chunk, 22 manifest bytes per chunk, 10240 bytes of reserve.
// Part of the data interface; kept here so that the teaming layer sizes its
// per-section work areas by the same rule.
uint32_t osCltData_GetMaximumSectionChunks(uint32_t dataBufferSize, uint32_t maximumManifestDataSize);

// pExternalChunker may be null; a record without a function counts as absent.
ErrorNum osCltChk_StartTransaction(LogContextType* pLogContext, const BufferType* pByteStreamBuffer,
                                   uint8_t chunkingTransactionId, tttd_state* pTttdState, uint32_t maximumChunks,
                                   const StorageModeType* pObjectStorageMode, SessionOptionsType* pSessionOptions,
                                   const ExternalChunkerType* pExternalChunker, uint16_t varFixChunkSize,
                                   ClientChunkingContextType** ppChunkingContext);
// Frees the transaction in every case (also when the metrics are missing) and
// nulls the caller's pointer; adds its counters into the metrics.
ErrorNum osCltChk_EndTransaction(ClientChunkingContextType** ppChunkingContext,
                                 ChunkingAPICallMetrics* pChunkingAPICallMetrics);
ErrorNum osCltChk_GetChunkManifestRecordCount(ClientChunkingContextType* pChunkingContext,
                                              uint32_t* pReturnedChunkManifestRecordCount);
ErrorNum osCltChk_GetChunkingTransactionId(ClientChunkingContextType* pChunkingContext,
                                           uint8_t* pReturnedChunkingTransactionId);
ErrorNum osCltChk_DumpChunkRecords(ClientChunkingContextType* pChunkingContext);

// Cutting, hashing and compression.
// Cuts ByteStreamBuffer from ByteStreamBufferOffset up to endOffset (an offset
// in the buffer). Without isEndOfData only whole chunks are cut.
ErrorNum osCltChk_Chunk(ClientChunkingContextType* pChunkingContext, uint32_t endOffset, bool isEndOfData,
                        uint32_t* pOffsetReached);
// SHA-1 of every record not hashed yet, on 1 to 16 threads.
ErrorNum osCltChk_HashChunks(ClientChunkingContextType* pChunkingContext, uint16_t numberOfThreads,
                             uint32_t* pOffsetReached);
// Gives every new record its stored form: LZO1X-1 in place when smaller, else raw.
ErrorNum osCltChk_CompressNewChunks(ClientChunkingContextType* pChunkingContext, uint16_t numberOfThreads,
                                    bool compress);

// Manifests and chunk data.
ErrorNum osCltChk_LoadClientSectionManifest(ClientChunkingContextType* pChunkingContext, uint32_t sectionSize,
                                            uint32_t sectionManifestArraySize,
                                            const ClientSectionManifestRecord* pSectionManifestArray);
ErrorNum osCltChk_LoadServerSectionManifest(ClientChunkingContextType* pChunkingContext, uint32_t sectionSize,
                                            uint32_t numSectionChunks, const BufferType* manifestBuffer);
// pBytesAdded / pChunkRecordsAdded: what was written from pManifestBuffer's start.
ErrorNum osCltChk_PopulateServerSectionManifestBuffer(ClientChunkingContextType* pChunkingContext, uint32_t reason,
                                                      uint64_t sparseness, uint64_t numKeyHashBytes,
                                                      const BufferType* pManifestBuffer, uint32_t* pBytesAdded,
                                                      uint32_t* pChunkRecordsAdded);
ErrorNum osCltChk_MarkNewServerChunks(ClientChunkingContextType* pChunkingContext, const uint8_t* pUnmatchedManifest,
                                      uint32_t unmatchedManifestBufferSize, uint32_t unmatchedManifestRecordCount,
                                      uint32_t* pNumNewUnmatchedManifestRecordCount,
                                      uint8_t* pUnmatchedChunkFlagArray);
ErrorNum osCltChk_PopulateClientSectionManifestBuffer(ClientChunkingContextType* pChunkingContext,
                                                      uint32_t chunkManifestArraySize,
                                                      ClientSectionManifestRecord* pChunkManifestArray,
                                                      uint32_t* pNumReturnedChunkManifests,
                                                      bool populateNewManifestsOnly);
ErrorNum osCltChk_MarkNewClientChunks(ClientChunkingContextType* pChunkingContext, uint32_t unmatchedManifestArraySize,
                                      const ClientSectionManifestRecord* pUnmatchedManifestArray);
ErrorNum osCltChk_LoadClientSectionChunkData(ClientChunkingContextType* pChunkingContext,
                                             uint32_t unmatchedChunkArraySize,
                                             const ClientSectionChunkRecord* pUnmatchedChunkArray,
                                             const BufferType* pUnmatchedChunkDataBuffer);
ErrorNum osCltChk_LoadServerSectionChunkData(ClientChunkingContextType* pChunkingContext,
                                             uint32_t numUnmatchedSectionChunks,
                                             const BufferType* pTransportChunkDataBuffer,
                                             uint32_t actualChunkDataBufferSize);
// pChunkDataBuffer optional: with it the stored bytes are copied there.
ErrorNum osCltChk_PopulateClientSectionChunkDataBuffer(ClientChunkingContextType* pChunkingContext,
                                                       uint32_t chunkArraySize, ClientSectionChunkRecord* pChunkArray,
                                                       BufferType* pChunkDataBuffer, uint32_t* pNumReturnedChunks);
ErrorNum osCltChk_PopulateServerSectionChunkDataBuffer(ClientChunkingContextType* pChunkingContext,
                                                       const BufferType* pChunkBuffer, uint32_t* pBytesAdded,
                                                       uint32_t* pChunkRecordsAdded, uint32_t expectedRecordCount,
                                                       const uint8_t* pUnmatchedChunkFlagArray);
ErrorNum osCltChk_GetChunkOffsetGivenChunkHash(ClientChunkingContextType* pChunkingContext, const uint8_t* pHash,
                                               uint32_t* pSearchPos, uint8_t* pFoundIt,
                                               uint32_t* pReturnedChunkOffset);

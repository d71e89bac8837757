// The data-session transport: one data session with one server, its login
// and negotiation, its state machine, one request and reply exchange per data
// operation, and from version 12 up to 64 overlapped extent reads in flight.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SecureSession.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_lib/Tcp.h"
#include "mod_stats/ClientStats.h"
#include "mod_stats/TransportStatistics.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/OverlappedPlacement.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StatisticsRecords.h"

// States of a data session.
inline constexpr uint32_t OSCLTTRN_DATA_STATE_NOT_LOGGED_IN = 0;
// Zero stands for not logged in, so a context whose State field is zeroed reads as a session that
// still has to log in.
inline constexpr uint32_t OSCLTTRN_DATA_STATE_LOGGED_IN = 1;
inline constexpr uint32_t OSCLTTRN_DATA_STATE_READY = 2;
// Kept apart from the ready state because here a request and its reply are separate calls, and the
// next reply need not answer the request sent last.
inline constexpr uint32_t OSCLTTRN_DATA_STATE_OVERLAPPED = 3;
// State machine events and answers.
inline constexpr uint32_t OSCLTTRN_DATA_EVENT_REPLY = 1;
// The event tells the state machine how to read its value argument: the header reader hands back
// either a positive opcode or a negative status through the same int32_t.
inline constexpr uint32_t OSCLTTRN_DATA_EVENT_STATUS = 2;
// The two answers are int32_t to match the state machine's return type. They are not status codes,
// so DISCONNECT (1) must not be passed on as an ErrorNum.
inline constexpr int32_t OSCLTTRN_DATA_GO_ON = 0;
inline constexpr int32_t OSCLTTRN_DATA_DISCONNECT = 1;

// Every request body is built against this limit; both frame buffers hold the
// header, the limit and room for a compressed body to grow.
inline constexpr uint32_t OSCLTTRN_DATA_FRAME_LIMIT = 500000;
// Compression can make incompressible input slightly larger. A body that fills the 500000-byte
// limit may therefore grow by up to 10208 bytes and still fit the buffer behind its header.
inline constexpr uint32_t OSCLTTRN_DATA_COMPRESSION_SLACK = 10208;
// The sum is 32 header bytes + 500000 body bytes + 10208 slack = 510240. The 32 is the same header
// size that the header reader adds to the body size it reports, so the two must change together.
inline constexpr uint32_t OSCLTTRN_DATA_FRAME_BUFFER_BYTES = 32 + OSCLTTRN_DATA_FRAME_LIMIT + OSCLTTRN_DATA_COMPRESSION_SLACK;
// Pins the total, so changing the limit or the slack stops the build until this number is
// reconsidered. The largest accepted reply must fit as well: 32 + 506112 = 506144 bytes, which
// leaves 4096 spare.
static_assert(OSCLTTRN_DATA_FRAME_BUFFER_BYTES == 510240);
// Largest reply body (header excluded) the reader accepts.
inline constexpr uint32_t OSCLTTRN_DATA_REPLY_BODY_LIMIT = 506112;
// Overlapped reads: slots 0..63 are the caller's; a reply may name up to 64.
inline constexpr uint32_t OSCLTTRN_DATA_OVERLAPPED_SLOTS = 64;

// Session-stage arguments of the status epilogue.
inline constexpr uint32_t OSCLTTRN_DATA_STAGE_REPLY_READ = 0;
// Separates a request that never went out from a reply that failed to arrive. In the first case
// there is no answer to wait for, in the second the server may already have acted on the request.
inline constexpr uint32_t OSCLTTRN_DATA_STAGE_NOT_SENT = 1;
inline constexpr uint32_t OSCLTTRN_DATA_STAGE_RESPONSE = 2;  // overlapped response
inline constexpr uint32_t OSCLTTRN_DATA_STAGE_REQUEST = 3;   // overlapped request

// Per-operation call counters and elapsed times, in the order close logs them.
enum ClientTransportDataOperationSlot : uint32_t {
  // Slots start at 0 and run without gaps because they index the two per-operation arrays in the
  // context. They are unrelated to opcodes: get-server-properties is slot 2 here but opcode 38 on
  // the wire.
  OSCLTTRN_DATA_OP_OPEN = 0,
  OSCLTTRN_DATA_OP_CLOSE,
  OSCLTTRN_DATA_OP_GET_SERVER_PROPERTIES,
  OSCLTTRN_DATA_OP_START_OBJECT_DATA_JOB,
  OSCLTTRN_DATA_OP_FINISH_OBJECT_DATA_JOB,
  OSCLTTRN_DATA_OP_SEEK_TO_WRITE_BYTES,
  OSCLTTRN_DATA_OP_SEEK_TO_READ_BYTES,
  OSCLTTRN_DATA_OP_SEEK_TO_WRITE_SECTIONS,
  OSCLTTRN_DATA_OP_SEEK_TO_READ_SECTIONS,
  OSCLTTRN_DATA_OP_SEEK_TO_CLONE_EXTENTS,
  OSCLTTRN_DATA_OP_WRITE_BYTES,
  OSCLTTRN_DATA_OP_READ_BYTES,
  OSCLTTRN_DATA_OP_MATCH_SECTION,
  OSCLTTRN_DATA_OP_STORE_SECTION,
  OSCLTTRN_DATA_OP_GET_SECTION_MANIFEST,
  OSCLTTRN_DATA_OP_GET_SECTION_CHUNKS,
  OSCLTTRN_DATA_OP_CLONE_EXTENT,
  OSCLTTRN_DATA_OP_OPEN_PARENT,
  OSCLTTRN_DATA_OP_CLOSE_PARENT,
  OSCLTTRN_DATA_OP_FLUSH,
  OSCLTTRN_DATA_OP_TEAMED_GET_UUID,
  OSCLTTRN_DATA_OP_TEAMED_MODE_SESSION,
  OSCLTTRN_DATA_OP_TEAMED_BID_SECTION,
  OSCLTTRN_DATA_OP_TEAMED_SKIP_SECTION,
  OSCLTTRN_DATA_OP_TEAMED_SKIP_BYTES,
  OSCLTTRN_DATA_OP_TEAMED_GET_EXTENT_REGIONS,
  OSCLTTRN_DATA_OP_SCRATCH_PAD_WRITE,
  OSCLTTRN_DATA_OP_SCRATCH_PAD_READ,
  OSCLTTRN_DATA_OP_SCRATCH_PAD_STAT,
  OSCLTTRN_DATA_OP_SCRATCH_PAD_SYNC,
  OSCLTTRN_DATA_OP_SCRATCH_PAD_TRUNCATE,
  OSCLTTRN_DATA_OP_SEEK_TO_READ_PARENT_EXTENTS,
  OSCLTTRN_DATA_OP_READ_PARENT_EXTENT_BYTES,
  OSCLTTRN_DATA_OP_TEAMED_SKIP_PARENT_EXTENT_BYTES,
  OSCLTTRN_DATA_OP_VERIFY_EXTENT,
  OSCLTTRN_DATA_OP_SEEK_TO_READ_OVERLAPPED_EXTENTS,
  // An overlapped read takes two slots, 36 for the request and 37 for the response, because the
  // two halves are separate calls that may run on different threads. Both belong to the single
  // opcode 80.
  OSCLTTRN_DATA_OP_READ_OVERLAPPED_REQUEST,
  OSCLTTRN_DATA_OP_READ_OVERLAPPED_RESPONSE,
  // Not an operation but the array length. New slots go above it, and their position decides where
  // they appear in the log written at close.
  OSCLTTRN_DATA_OP_COUNT
};
// Catches a slot added or removed by accident: the last one is 37, so the count is 38. Code that
// walks the slots in parallel with another table needs the same change.
static_assert(OSCLTTRN_DATA_OP_COUNT == 38);

// Data opcodes.
enum ClientTransportDataOpcode : uint8_t {
  // Opcodes carry explicit values because they are part of the protocol. The numbering has gaps
  // (2, 4 to 37, 49 to 53, 61, 62 and 77), so a new entry must not shift its neighbours. None is
  // 0, which fits the reader's 1..255 range for replies.
  OSCLTTRN_DATA_OPCODE_LOGIN = 1,
  OSCLTTRN_DATA_OPCODE_LOGOUT = 3,
  OSCLTTRN_DATA_OPCODE_GET_SERVER_PROPERTIES = 38,
  OSCLTTRN_DATA_OPCODE_START_OBJECT_DATA_JOB = 39,
  OSCLTTRN_DATA_OPCODE_FINISH_OBJECT_DATA_JOB = 40,
  // Seek-to-write-sections comes before seek-to-write-bytes here (41, 42), while the slots have
  // them the other way round (7, 5). An opcode therefore cannot be turned into a slot by
  // subtracting a constant.
  OSCLTTRN_DATA_OPCODE_SEEK_TO_WRITE_SECTIONS = 41,
  OSCLTTRN_DATA_OPCODE_SEEK_TO_WRITE_BYTES = 42,
  OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_BYTES = 43,
  OSCLTTRN_DATA_OPCODE_MATCH_SECTION = 44,
  OSCLTTRN_DATA_OPCODE_STORE_SECTION = 45,
  OSCLTTRN_DATA_OPCODE_WRITE_BYTES = 46,
  OSCLTTRN_DATA_OPCODE_READ_BYTES = 47,
  OSCLTTRN_DATA_OPCODE_FLUSH = 48,
  OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_SECTIONS = 54,
  OSCLTTRN_DATA_OPCODE_GET_SECTION_MANIFEST = 55,
  OSCLTTRN_DATA_OPCODE_GET_SECTION_CHUNKS = 56,
  OSCLTTRN_DATA_OPCODE_SEEK_TO_CLONE_EXTENTS = 57,
  OSCLTTRN_DATA_OPCODE_CLONE_EXTENT = 58,
  OSCLTTRN_DATA_OPCODE_OPEN_PARENT = 59,
  OSCLTTRN_DATA_OPCODE_CLOSE_PARENT = 60,
  OSCLTTRN_DATA_OPCODE_TEAMED_GET_UUID = 63,
  OSCLTTRN_DATA_OPCODE_TEAMED_MODE_SESSION = 64,
  OSCLTTRN_DATA_OPCODE_TEAMED_BID_SECTION = 65,
  OSCLTTRN_DATA_OPCODE_TEAMED_SKIP_SECTION = 66,
  OSCLTTRN_DATA_OPCODE_TEAMED_SKIP_BYTES = 67,
  OSCLTTRN_DATA_OPCODE_TEAMED_GET_EXTENT_REGIONS = 68,
  OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_WRITE = 69,
  OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_READ = 70,
  OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_STAT = 71,
  OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_SYNC = 72,
  OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_TRUNCATE = 73,
  OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_PARENT_EXTENTS = 74,
  OSCLTTRN_DATA_OPCODE_READ_PARENT_EXTENT_BYTES = 75,
  OSCLTTRN_DATA_OPCODE_TEAMED_SKIP_PARENT_EXTENT_BYTES = 76,
  OSCLTTRN_DATA_OPCODE_VERIFY_EXTENT = 78,
  OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_OVERLAPPED_EXTENTS = 79,
  OSCLTTRN_DATA_OPCODE_READ_OVERLAPPED_EXTENT_BYTES = 80,
};

// A range of a named object: the parents of a clone, the extent of an
// overlapped or parent read.
struct ObjectKeyExtent {
  // The member after this one spells its type with a leading :: because it has the same name as
  // the type. Without the qualifier the name would change meaning inside the struct, which
  // compilers may reject.
  KeyType ObjectKey;
  ::ObjectExtent ObjectExtent;
};
// With its 4-byte size in front, a record takes 284 bytes, so two parents take 568. A 500000-byte
// body has room for at most 1760 such records (1760 * 284 = 499840), less whatever other fields it
// holds.
inline constexpr uint32_t OSCLTTRN_OBJECT_KEY_EXTENT_RECORD_SIZE = 280;  // behind its own u32 size

// Scratch-pad and verify records.
struct PartitionOffsetType {
  // The 16-bit id is followed by padding in memory on common platforms, so the struct is larger
  // than its 10-byte record. Convert it field by field rather than copying it whole.
  uint16_t PartitionId;
  uint64_t Offset;
};
struct PartitionStatType {
  // As with the offset pairs, padding after this id and after the trailing 32-bit field makes the
  // in-memory struct larger than its 30-byte record, so an array of these cannot be overlaid on
  // received bytes.
  uint16_t PartitionId;
  uint64_t LogicalSize;
  uint64_t PhysicalSize;
  uint64_t Blocks;
  uint32_t RecordSize;
};
// The partition/offset pairs of a scratch-pad read or truncate, one line each.
void rDbgPrv_SP_LogPartitionOffsetTypes(LogContextType* context, const char* file, const char* function,
                                        uint32_t line, uint32_t level, uint32_t count,
                                        const PartitionOffsetType* pOffsetArray);
inline constexpr uint32_t OSCMN_VERIFY_CHECKSUM_SIZE = 128;
struct VerifyChecksumType {
  // A fixed 128-byte area whichever algorithm the verify call names. The struct has no length
  // field, so the number of meaningful bytes has to be known from the algorithm.
  uint8_t Checksum[OSCMN_VERIFY_CHECKSUM_SIZE];
  uint32_t Value;
};
// 128 checksum bytes plus a 4-byte value. The value starts at offset 128, which is already
// aligned, so the struct has no padding and this check would expose any that crept in.
static_assert(sizeof(VerifyChecksumType) == 132);
// 2 bytes of partition id + 8 bytes of offset, without padding. An array of 100 pairs therefore
// takes 1000 bytes.
inline constexpr uint32_t OSCLTTRN_PARTITION_OFFSET_RECORD_SIZE = 10;
// 2 (id) + 3 * 8 (logical size, physical size, blocks) + 4 (record size) = 30 bytes, without
// padding.
inline constexpr uint32_t OSCLTTRN_PARTITION_STAT_RECORD_SIZE = 30;

// The whole state of one data session, passed to each operation. It is used by one caller at a
// time until overlapped reads begin; then one thread may send while another receives, so fields
// touched by both sides need care. It embeds a pthread mutex, so it must be used in place and
// never copied.
struct ClientTransportDataContextType {
  // The log context handed in from outside is held by pointer, while the session's own one below
  // is held by value. The parent must stay valid as long as this pointer is used.
  LogContextType* pParentLogContext;
  LogContextType LogContext;
  ClientStatsContext* pStatistics;
  uint16_t ProtocolType;
  // Settles which operations the session may use: overlapped extent reads need version 12 or
  // later.
  uint32_t ProtocolVersion;
  // When set, sizes on the wire and sizes in memory can differ. Code after the reader should work
  // with the decompressed sizes it reports, not with those of the received frame.
  bool BodyAndPayloadCompressionEnabled;
  bool IsSecureModeSession;
  SecureSessionAncilliariesType SecureSessionAncilliaries;
  CredentialsSecureModeType ClientCredentialsSecureMode;
  // The live descriptor, or -1 when there is no link. After a disconnect the old number may still
  // sit in RetiredSocketFD, so test this field to learn whether the session is connected.
  int32_t SocketFD;
  // Kept apart from the requested server address below, since the address actually reached is a
  // separate result that the open hands back to its caller.
  AddressPortType ConnectedAddressPort;
  AddressPortType ServerAddressPort;
  // A pointer, not a copy: the options must outlive their last use through this context, and a
  // change made to them by their owner is visible here.
  const SessionOptionsType* pSessionOptions;
  ServerCapabilitiesType ServerCapabilities;
  // Exists for the overlapped mode, where the sending and the receiving thread share this context.
  // Ordinary operations send a request and read its reply within one call.
  pthread_mutex_t AsyncTxRxMutex;
  uint32_t State;
  // Counts overlapped requests sent whose replies are still due. The slot numbers cap it at 64,
  // and the maximum agreed by the overlapped seek may be lower.
  uint32_t AsyncRequestsInFlight;
  InterfaceContext** pInterfaceHandle;
  // This buffer and the one for overlapped requests each carry their own size. Check against the
  // size field rather than the constant when writing into them.
  uint32_t FrameBufferSize;
  uint8_t* FrameBuffer;
  uint32_t AsyncRequestFrameBufferSize;
  // A second buffer is needed because an overlapped request can be built while the other thread is
  // still parsing a reply in FrameBuffer. Sharing one buffer would let the request overwrite that
  // reply.
  uint8_t* AsyncRequestFrameBuffer;
  // Sending and receiving have separate ids because they drift apart in overlapped mode: with
  // three requests out and no reply read yet, the sending side is ahead of the receiving side.
  uint32_t TxExchangeId;
  uint32_t RxExchangeId;
  uint32_t FrameType;
  // Capacity of the buffer below, not the amount received; that amount is in
  // ResponsePayloadReceivedSize.
  uint32_t ResponsePayloadBufferSize;
  // Where the next reply's payload goes. A placement callback can leave this pointing somewhere
  // else after a read, so set it again before the next read instead of relying on the earlier
  // value.
  uint8_t* ResponsePayloadBuffer;
  TransportStatisticsType TransportStatistics;
  // Indexed by operation slot, as is the elapsed-time array below; byte reads, for example, use
  // entry 11 of both. A mean time is elapsed divided by calls, and an operation that never ran has
  // a count of 0 and no mean.
  uint64_t OperationCallCounts[OSCLTTRN_DATA_OP_COUNT];
  uint64_t OperationElapsedMicroseconds[OSCLTTRN_DATA_OP_COUNT];
  // The reply payload the reader delivered into ResponsePayloadBuffer, after
  // decompression (0 when the reply carried none).
  uint32_t ResponsePayloadReceivedSize;
  // A descriptor the link's disconnect shut down and left open, closed when the
  // context is released (-1: none): with overlapped reads the other thread may
  // still be inside a call on it.
  int32_t RetiredSocketFD;
  // Set for one reply read: asked, once the header and body are in and an
  // uncompressed payload follows, where its bytes should go instead of
  // ResponsePayloadBuffer (null: there). The reader then leaves
  // ResponsePayloadBuffer pointing where they went.
  uint8_t* (*ResponsePayloadPlacement)(void* pArgument, const uint8_t* pFrame, uint32_t frameSize,
                                       uint32_t payloadSize);
  // Handed back unchanged as the callback's first argument. It belongs to the same single reply
  // read as the callback, so what it points to must live until that read returns, and the pair
  // should be set and cleared together.
  void* ResponsePayloadPlacementArgument;
};


// ---- Session lifecycle and accessors.
ErrorNum osCltTrnData_OpenDataSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                      const CredentialsInternalType* pClientCredentialsInternal,
                                      const SessionOptionsType* pSessionOptions, ClientStatsContext* pStatistics,
                                      ClientTransportDataContextType** ppTransportDataContext,
                                      AddressPortType* pConnectedServerAddress);
// Takes the address of the caller's handle, as the open does. The per-operation counters are
// logged here, so fetch the statistics or descriptor you need beforehand. No other thread may
// still be using the context.
ErrorNum osCltTrnData_CloseDataSession(ClientTransportDataContextType** ppTransportDataContext);
ErrorNum osCltTrnData_GetServerProperties(ClientTransportDataContextType* context,
                                          const CredentialsSecureModeType* pClientCredentials,
                                          const StringType* pClientVersion, ServerPropertiesType* pServerProperties);
// Gives out a number, not ownership: the session still closes the descriptor. A copy kept across a
// disconnect is stale, and the system may reuse the same number for another file.
ErrorNum osCltTrnData_GetFD(ClientTransportDataContextType* context, int32_t* pSocketFD);
// Lets a caller choose between overlapped and one-at-a-time reads before trying a version 12
// operation.
ErrorNum osCltTrnData_GetProtocolVersion(ClientTransportDataContextType* context, uint32_t* pProtocolVersion);
// Has no opcode, no operation slot and no credentials argument, unlike the server properties call:
// it answers from what the session already holds.
ErrorNum osCltTrnData_GetCachedServerCapabilities(ClientTransportDataContextType* context,
                                                  ServerCapabilitiesType* pServerCapabilities);
ErrorNum osCltTrnData_GetTransportStatistics(ClientTransportDataContextType* context,
                                             TransportStatisticsType* pTransportStatistics);
// The descriptor the latest open of any data session connected (-1 after reset).
int32_t getWhiteboxDataSocket();
// The remembered descriptor is shared by all data sessions in the process. With two sessions
// opened in turn, the getter shows the second one, so reset it before the open under observation.
void resetWhiteboxDataSocket();

// ---- Object data jobs and flush.
ErrorNum osCltTrnData_StartObjectDataJob(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                         const StringType* pJobReference,
                                         ObjectDataJobTeamingType* pObjectDataJobTeaming,
                                         ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore,
                                         ObjectType* pObject, uint64_t* pDefaultImplicitFlushFrequency,
                                         KeyHashPolicyType* pKeyHashPolicy, uint64_t* pObjectDataJobId);
// Takes no job id although the start call returns one: the job is tied to the session, so finish
// it on the same context that started it.
ErrorNum osCltTrnData_FinishObjectDataJob(ClientTransportDataContextType* context,
                                          const CredentialsSecureModeType* pClientCredentials,
                                          const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                          ObjectDataJobType* pObjectDataJob);
// The offset tells how far the caller has written. The two uint32_t switches let a flush act as a
// checkpoint or leave section transactions open, so a flush need not mean that the session has
// nothing outstanding.
ErrorNum osCltTrnData_ObjectFlush(ClientTransportDataContextType* context,
                                  const CredentialsSecureModeType* pClientCredentials, uint64_t writeOffset,
                                  const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                  uint32_t checkpointOnly, uint32_t keepOutstandingTransactions,
                                  uint64_t* pObjectDataSize, uint64_t* pObjectDataStored,
                                  JobStatisticsType* pJobStatistics);

// ---- Overlapped extent reads (version 12).
ErrorNum osCltTrnData_ObjectSeekToReadOverlappedExtents(ClientTransportDataContextType* context,
                                                        const CredentialsSecureModeType* pClientCredentials,
                                                        uint32_t useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                        uint32_t requestedMaximumRequestsInFlight,
                                                        uint32_t* pAgreedDataBufferSize,
                                                        uint32_t* pAgreedMaximumRequestsInFlight);
// Takes just the context and has no opcode or operation slot of its own. It belongs on the sending
// side, ahead of the request call below.
ErrorNum osCltTrnData_PreAsyncRequest(ClientTransportDataContextType* context);
// Sends without waiting for the data, which arrives through one of the response calls. The slot
// number (0 to 63) is what ties a reply to its request, so do not reuse a slot until its response
// has come back. The extent names its own object, so consecutive requests may read from different
// ones.
ErrorNum osCltTrnData_ObjectReadOverlappedExtentBytesRequest(ClientTransportDataContextType* context,
                                                             const CredentialsSecureModeType* pClientCredentials,
                                                             const ObjectKeyExtent* pObjectKeyExtent,
                                                             uint32_t slotNumber);
// pDataPayload: BufferSize out (data size), pBufferLocation in (destination).
ErrorNum osCltTrnData_ObjectReadOverlappedExtentBytesResponse(ClientTransportDataContextType* context,
                                                              uint32_t* pSlotNumber, ErrorNum* pSoftErrorStatus,
                                                              BufferType* pDataPayload,
                                                              uint32_t containingBufferSize);
// The same with the payload placed where placement says (when not null):
// pDataPayload->pBufferLocation comes back as where the bytes went.
// Used inside the client only: kept out of the shared library's exports.
__attribute__((visibility("hidden"))) ErrorNum osCltTrnData_ObjectReadOverlappedExtentBytesResponsePlaced(
    ClientTransportDataContextType* context, OverlappedPayloadPlacement placement, void* pPlacementArgument,
    uint32_t* pSlotNumber, ErrorNum* pSoftErrorStatus, BufferType* pDataPayload, uint32_t containingBufferSize);
// For a reply whose slot matches no request the caller has outstanding. Slot 64 shows why this is
// needed: a reply may name it, yet the caller's slots end at 63, so the caller has to detect the
// mismatch and report it here.
ErrorNum osCltTrnData_AsyncSlotNumberNotFound(ClientTransportDataContextType* context, uint32_t slotNumber);

// ---- Section writes.
ErrorNum osCltTrnData_ObjectSeekToWriteSections(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    uint64_t seekToWriteOffset, uint32_t truncate, uint32_t isForRawWrite, uint32_t requestedSectionSize,
    uint32_t requestedMaximumManifestDataSize, uint32_t requestedMaximumChunkDataSize,
    uint16_t requestedMaximumOverlappingSectionTransactions, uint32_t* pAgreedSectionSize,
    uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions);
// First half of a deduplicated section write. It sends the manifest of the section's chunks and
// gets back a manifest of those the server lacks, so that the store call need not send the rest.
// The containing buffer size describes the manifest being sent, not the buffer for the returned
// one.
ErrorNum osCltTrnData_ObjectMatchSection(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                         uint32_t sectionSizeBytes, uint32_t numSectionChunks,
                                         uint8_t manifestDataVersion, const BufferType* pSectionManifestPayload,
                                         uint32_t sectionManifestContainingBufferSize,
                                         uint8_t* pResponseSectionTransactionId, uint32_t* pNumUnmatchedChunks,
                                         uint8_t* pResponseManifestDataVersion,
                                         BufferType* pUnmatchedChunkManifestPayload);
// Second half of the section write, carrying data for the unmatched chunks. Separate counts for
// the section and the payload allow the data to be split: 30 unmatched chunks could go as 20 and
// then 10, with allChunksProvided marking the last part. The answered and the last completed
// transaction ids are returned separately because several sections may be open at once.
ErrorNum osCltTrnData_ObjectStoreSection(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                         uint32_t sectionSizeBytes, uint32_t numSectionChunks,
                                         uint32_t numUnmatchedChunksInSection, uint32_t numUnmatchedChunksInPayload,
                                         uint8_t chunkDataVersion, uint32_t allChunksProvided,
                                         const BufferType* pUnmatchedChunkDataPayload,
                                         uint32_t unmatchedChunkDataContainingBufferSize,
                                         uint8_t* pResponseSectionTransactionId, uint8_t* pNumberOfSectionsStored,
                                         uint8_t* pLastCompletedSectionTransactionId);

// ---- Section reads.
ErrorNum osCltTrnData_ObjectSeekToReadSections(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    uint64_t seekToReadOffset, uint32_t isForRawRead, uint32_t requestedSectionSize,
    uint32_t requestedMaximumManifestDataSize, uint32_t requestedMaximumChunkDataSize,
    uint16_t requestedMaximumOverlappingSectionTransactions, uint32_t* pAgreedSectionSize,
    uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions);
// Starts a section read: it returns the manifest, from which the caller can work out which chunks
// it already has. Use the returned section size for the next offset, since it may differ from the
// requested one, for instance when the end is aligned to a chunk boundary or the data ends early.
ErrorNum osCltTrnData_ObjectGetSectionManifest(ClientTransportDataContextType* context,
                                               const CredentialsSecureModeType* pClientCredentials,
                                               uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                               uint32_t sectionSizeBytes, uint32_t alignSectionEndToChunkBoundary,
                                               uint8_t* pResponseSectionTransactionId, uint32_t* pActualSectionSize,
                                               uint32_t* pNumSectionChunks, uint8_t* pManifestDataVersion,
                                               uint8_t* pPartialData, BufferType* pSectionManifestPayload);
// Follows the manifest call and fetches data for the chunks named in the manifest sent here. The
// number returned is a separate result, so a caller should compare it with the number asked for
// before treating the section as complete.
ErrorNum osCltTrnData_ObjectGetSectionChunks(ClientTransportDataContextType* context,
                                             const CredentialsSecureModeType* pClientCredentials,
                                             uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                             uint32_t sectionSizeBytes, uint32_t numUnmatchedChunks,
                                             uint8_t manifestDataVersion, uint32_t allChunksRequested,
                                             const BufferType* pUnmatchedChunkManifestPayload,
                                             uint32_t unmatchedChunkManifestContainingBufferSize,
                                             uint8_t* pResponseSectionTransactionId, uint32_t* pNumChunksReturned,
                                             uint8_t* pChunkDataVersion, BufferType* pSectionChunkDataPayload);

// ---- Clones and parent extents.
ErrorNum osCltTrnData_ObjectSeekToCloneExtents(ClientTransportDataContextType* context,
                                               const CredentialsSecureModeType* pClientCredentials,
                                               uint64_t seekToCloneOffset, uint32_t truncate,
                                               uint32_t maximumCachedParentObjectExtents);
// Builds one child extent from a list of parent ranges. The three parent flags report different
// obstacles, and the bad-parent extent identifies the range concerned, so look at these results as
// well as the status. The bytes cloned tell how far the child has advanced.
ErrorNum osCltTrnData_ObjectCloneExtent(ClientTransportDataContextType* context,
                                        const CredentialsSecureModeType* pClientCredentials,
                                        uint32_t numParentObjectKeyExtentRecords,
                                        const ObjectKeyExtent* pParentObjectKeyExtents,
                                        const ObjectExtent* pChildObjectExtent, uint8_t* pParentPartialData,
                                        uint8_t* pParentPastExtent, uint8_t* pParentNotOpen, uint64_t* pBytesCloned,
                                        ObjectKeyExtent* pBadParentObjectKeyExtent);
// Has no offset, unlike the byte seek, because each later read names its own object and range. It
// also agrees no number of requests in flight: parent reads are answered one at a time.
ErrorNum osCltTrnData_ObjectSeekToReadParentExtents(ClientTransportDataContextType* context,
                                                    const CredentialsSecureModeType* pClientCredentials,
                                                    uint32_t useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                    uint32_t* pAgreedDataBufferSize);
// Request and reply in one call, so it needs no slot number, in contrast to the overlapped read of
// the same kind of range.
ErrorNum osCltTrnData_ObjectReadParentExtentBytes(ClientTransportDataContextType* context,
                                                  const CredentialsSecureModeType* pClientCredentials,
                                                  const ObjectKeyExtent* pParentObjectKeyExtent, uint8_t* pPartialData,
                                                  BufferType* pDataPayload, uint32_t containingBufferSize);
// Takes the same range as the parent read but has no payload argument: the extent is passed over
// without its bytes being delivered.
ErrorNum osCltTrnData_TeamedObjectSkipParentExtentBytes(ClientTransportDataContextType* context,
                                                        const CredentialsSecureModeType* pClientCredentials,
                                                        const ObjectKeyExtent* pParentObjectKeyExtent,
                                                        uint8_t* pPartialData);
// A clone can report a parent as not open, so open the parents before cloning from them and close
// each with the same key when done.
ErrorNum osCltTrnData_ObjectOpenParent(ClientTransportDataContextType* context,
                                       const CredentialsSecureModeType* pClientCredentials,
                                       const KeyType* pParentObjectKey, ObjectType* pParentObject);
ErrorNum osCltTrnData_ObjectCloseParent(ClientTransportDataContextType* context,
                                        const CredentialsSecureModeType* pClientCredentials,
                                        const KeyType* pParentObjectKey);

// ---- Byte operations.
ErrorNum osCltTrnData_ObjectSeekToWriteBytes(ClientTransportDataContextType* context,
                                             const CredentialsSecureModeType* pClientCredentials,
                                             uint64_t seekToWriteOffset, uint32_t truncate,
                                             uint32_t requestedDataBufferSize, uint32_t* pAgreedDataBufferSize);
// The agreed buffer size can differ from the requested one. Size the following reads by the agreed
// value: if 1 MB is requested and 512 KB agreed, each read should ask for at most 512 KB.
ErrorNum osCltTrnData_ObjectSeekToReadBytes(ClientTransportDataContextType* context,
                                            const CredentialsSecureModeType* pClientCredentials,
                                            uint64_t seekToReadOffset, uint32_t requestedDataBufferSize,
                                            uint32_t* pAgreedDataBufferSize);
// Carries its own offset even after a seek, so the caller must advance it by the number of bytes
// sent. The payload's BufferSize is the data length, while containingBufferSize is the room around
// it and must not be smaller.
ErrorNum osCltTrnData_ObjectWriteBytes(ClientTransportDataContextType* context,
                                       const CredentialsSecureModeType* pClientCredentials, uint64_t offsetBytes,
                                       const BufferType* pDataPayload, uint32_t containingBufferSize);
// pDataPayload: BufferSize in (bytes wanted), out (bytes received).
ErrorNum osCltTrnData_ObjectReadBytes(ClientTransportDataContextType* context,
                                      const CredentialsSecureModeType* pClientCredentials, uint64_t offsetBytes,
                                      uint8_t* pPartialData, BufferType* pDataPayload, uint32_t containingBufferSize);

// ---- Teamed data operations.
ErrorNum osCltTrnData_TeamedGetUUID(ClientTransportDataContextType* context,
                                    const CredentialsSecureModeType* pClientCredentials, TeamingUUIDType* pUUID);
// Takes a UUID of the type the call above returns, together with the member index, to tie this
// session to one member of the team.
ErrorNum osCltTrnData_TeamedModeSession(ClientTransportDataContextType* context,
                                        const CredentialsSecureModeType* pClientCredentials,
                                        const KeyType* pTeamedObjectStoreKey, uint8_t teamMemberIndex,
                                        const TeamingUUIDType* pObjectStoreUUID, const KeyType* pTeamedObjectKey,
                                        ObjectStoreType* pObjectStore, ObjectType* pObject);
// The reverse of the match call: it returns the key chunks this member already has, not those it
// lacks, so that bids from several members can be compared. Only key chunks are counted here, so
// the number may be well below the section's chunk count.
ErrorNum osCltTrnData_TeamedObjectBidSection(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    uint8_t SectionTransactionId, uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
    uint32_t numSectionKeyChunks, uint32_t numKeyHashBytes, uint8_t manifestDataVersion,
    const BufferType* pSectionManifestPayload, uint32_t sectionManifestContainingBufferSize,
    BidSpaceStatisticsType* pBidSpaceStatistics, uint8_t* pResponseSectionTransactionId,
    uint32_t* pNumMatchedKeyChunks, uint8_t* pResponseManifestDataVersion, BufferType* pMatchedChunkManifestPayload);
// Returns the same three results as the store call, so a section transaction can be tracked the
// same way whether this member stored the section or passed over it.
ErrorNum osCltTrnData_TeamedObjectSkipSection(ClientTransportDataContextType* context,
                                              const CredentialsSecureModeType* pClientCredentials,
                                              uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                              uint32_t sectionSizeBytes, uint32_t isLastTransactionPhase,
                                              uint8_t* pResponseSectionTransactionId,
                                              uint8_t* pNumberOfSectionsStored,
                                              uint8_t* pLastCompletedSectionTransactionId);
// The byte-stream counterpart of skipping a section: offset and length are given, but no payload
// is exchanged.
ErrorNum osCltTrnData_TeamedObjectSkipBytes(ClientTransportDataContextType* context,
                                            const CredentialsSecureModeType* pClientCredentials,
                                            uint64_t skipOffsetBytes, uint32_t skipDataSizeBytes,
                                            uint8_t* pPartialData);
// The array size is the capacity the caller offers and the region count is how many entries were
// filled. Read no further than the count, and check pPartialResults as well as pPartialData, since
// a short list and a short extent are different conditions.
ErrorNum osCltTrnData_TeamedObjectGetExtentRegions(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    uint8_t* pBlankParent, uint8_t* pPartialData, uint8_t* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamMemberObjectRegions, TeamMemberObjectRegionType* pTeamMemberObjectRegions);

// ---- Scratch pad and extent verification.
ErrorNum osCltTrnData_ScratchPadWrite(ClientTransportDataContextType* context,
                                      const CredentialsSecureModeType* pClientCredentials, uint32_t recordCount,
                                      const BufferType* pRecordsPayload, uint32_t containingBufferSize);
// One request can cover several partitions, each with its own starting offset. Walk the returned
// buffer by the record count, and check the partial flag before taking the result as complete.
ErrorNum osCltTrnData_ScratchPadRead(ClientTransportDataContextType* context,
                                     const CredentialsSecureModeType* pClientCredentials, const KeyType* pObjectKey,
                                     uint32_t partitionOffsetArraySize, const PartitionOffsetType* pPartitionOffsets,
                                     BufferType* pRecordsBuffer, uint32_t* pNumRecordsReturned, uint8_t* pPartialData);
// The result array has no size argument of its own, so it needs room for partitionCount entries.
// Fewer may be filled; read just the returned number.
ErrorNum osCltTrnData_ScratchPadStat(ClientTransportDataContextType* context,
                                     const CredentialsSecureModeType* pClientCredentials, const KeyType* pObjectKey,
                                     uint16_t partitionCount, const uint16_t* pPartitionIds,
                                     PartitionStatType* pPartitionStatArray,
                                     uint16_t* pNumPartitionStatRecordsReturned);
ErrorNum osCltTrnData_ScratchPadSync(ClientTransportDataContextType* context,
                                     const CredentialsSecureModeType* pClientCredentials, uint16_t partitionCount,
                                     const uint16_t* pPartitionIds);
// Takes id and offset pairs rather than ids alone, as each partition is cut at its own offset.
ErrorNum osCltTrnData_ScratchPadTruncate(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         uint32_t partitionOffsetArraySize,
                                         const PartitionOffsetType* pPartitionOffsets);
// The checksum result has room for 128 bytes plus a 32-bit value, so the caller's structure need
// not depend on the algorithm chosen.
ErrorNum osCltTrnData_VerifyExtent(ClientTransportDataContextType* context,
                                   const CredentialsSecureModeType* pClientCredentials,
                                   const ObjectExtent* pVerifyExtent, uint32_t Algorithm,
                                   VerifyChecksumType* pChecksum);

// ---- The core, shared by the operations.
ErrorNum osCltTrnDataPrv_InitialiseClientTransportContext(LogContextType* pLogContext,
                                                          const AddressPortType* pServerAddress,
                                                          const SessionOptionsType* pSessionOptions,
                                                          ClientStatsContext* pStatistics,
                                                          ClientTransportDataContextType* context);
// Undoes the initialise step and is the point where a retired descriptor can finally be closed.
// Both threads of an overlapped session must have left their calls by then, or one could end up
// using a descriptor number that has been given to another file.
ErrorNum osCltTrnDataPrv_CleanupClientTransportContext(ClientTransportDataContextType* context);
// Needs a connected link and comes before the data operations, since the protocol version and
// capabilities they depend on are settled during negotiation.
ErrorNum osCltTrnDataPrv_ServerLogin(ClientTransportDataContextType* context);
ErrorNum osCltTrnDataPrv_ServerLogout(ClientTransportDataContextType* context);
// Takes the same arguments as the public call, so code inside the transport can run the exchange
// directly.
ErrorNum osCltTrnDataPrv_GetServerProperties(ClientTransportDataContextType* context,
                                             const CredentialsSecureModeType* pClientCredentials,
                                             const StringType* pClientVersion,
                                             ServerPropertiesType* pServerProperties);
// The reply's opcode (1..255) or a negative status; 32 plus the body size
// after decompression through pFrameSize.
int32_t osCltTrnDataPrv_ReadParseHeaderOpcode(ClientTransportDataContextType* context, uint32_t* pFrameSize);
// Takes either the reader's opcode or a status as value, with event saying which, and answers
// whether to go on or disconnect. The same reply can be valid in one state and not in another, so
// the context's current State matters as much as the value.
int32_t osCltTrnDataPrv_StateMachine(ClientTransportDataContextType* context, int32_t value, uint32_t event);
// The common ending of an operation. The status goes in and out through pStatus, and the stage
// says where the exchange stood. For overlapped calls the stage also separates the request from
// the response side, which keep different exchange ids.
ErrorNum osCltTrnDataPrv_LogErrorAndCalcReturnStatus(ClientTransportDataContextType* context, uint32_t stage,
                                                     ErrorNum* pStatus, uint32_t* pExchangeId);
// The log context is passed separately from the session context, and the caller's function and
// line come along so that the message can point to the operation that failed rather than to this
// helper.
ErrorNum osCltTrnDataPrv_StateMachineDisconnectHandling(LogContextType* pLogContext,
                                                        ClientTransportDataContextType* context, ErrorNum status,
                                                        const char* callerFunction, uint32_t callerLine);
// Closes the link, if any; SocketFD is -1 afterwards whatever the outcome.
void osCltTrnDataPrv_Disconnect(ClientTransportDataContextType* context);

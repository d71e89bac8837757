// The data side of the teaming layer: one data session presented as a session
// on one server or on every member that holds a teamed object. Every
// operation takes the context first and the session's credentials second
// (where it has them) and returns 0 or a negative ErrorNum; a NULL context
// gives -1000 at once. Every operation but the open zeroes the caller's
// TransportErrors array.
//
// DataContextMutex is held for the whole operation by all of them except the
// open, the four accessors and the two overlapped request and response steps
// (they run on the overlapped-read transmit and receive threads). A thread
// holding the mutex never calls another of these operations.
#pragma once

#include <cstdint>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_stats/TransportStatistics.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/OverlappedPlacement.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StatisticsRecords.h"

// Records of the data transport that pass through this layer unread.
struct ObjectKeyExtent;
// Pointers to these records are all this header uses, so the incomplete types suffice here. Code
// that creates one, reads a field or indexes an array of them needs the full definition first.
struct VerifyChecksumType;
struct PartitionOffsetType;
struct PartitionStatType;

// Session lifecycle, job and accessors.
ErrorNum osCltTeamData_OpenDataSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                       const CredentialsInternalType* pClientCredentialsInternal,
                                       const KeyType* pObjectStoreKey, const KeyType* pObjectKey, bool teamingMode,
                                       const SessionOptionsType* pSessionOptions, ClientStatsContext* pStatistics,
                                       int32_t* TransportErrors,
                                       TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                       ClientTeamingDataContextType** ppTeamingDataContext);
// Takes the address of the caller's pointer, unlike the other operations, which take the context
// itself. The context keeps pointers to the session options, the statistics and the
// TransportErrors array handed over at open instead of copies, so all three must stay alive until
// this call has returned.
ErrorNum osCltTeamData_CloseDataSession(ClientTeamingDataContextType** ppTeamingDataContext);
// The store and object keys are given again although the open already took them. pObjectDataJobId
// and pObjectDataJobTeaming identify the job that the later writes, reads and the finish belong
// to. TransportErrors is cleared again by the next operation, so copy its entries after a failure
// before calling anything else on the context.
ErrorNum osCltTeamData_StartObjectDataJob(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                          const KeyType* pObjectKey, const StringType* pJobReference,
                                          ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore,
                                          ObjectType* pObject, uint64_t* pDefaultImplicitFlushFrequency,
                                          uint64_t* pObjectDataJobId, ObjectDataJobTeamingType* pObjectDataJobTeaming);
// The pipeline statistics go in and the job record comes out. Call it after the last data
// operation of the job, and before the close, which takes no statistics and returns no job record.
ErrorNum osCltTeamData_FinishObjectDataJob(ClientTeamingDataContextType* context,
                                           const CredentialsType* pClientCredentials,
                                           const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                           ObjectDataJobType* pObjectDataJob);
// One of the four accessors that run without DataContextMutex, so it does not wait for a long
// operation on another thread and its figures are not a snapshot taken between operations. It
// still clears TransportErrors, so save the entries of a failed operation before asking for
// statistics.
ErrorNum osCltTeamData_GetTransportStatistics(ClientTeamingDataContextType* context,
                                              TransportStatisticsType* pTransportStatistics);
// No array length is passed, so the caller must supply room for every descriptor written. The
// context's own transport table has OSCLT_MAXIMUM_TEAM_MEMBERS entries. The descriptors belong to
// the session's transports: the caller must not close them.
ErrorNum osCltTeamData_GetTransportFDs(ClientTeamingDataContextType* context, int32_t* fds);
// Yields a single number even for a teamed session, whose context can hold one transport per
// member. It does not tell the members apart.
ErrorNum osCltTeamData_GetProtocolVersion(ClientTeamingDataContextType* context, uint32_t* pProtocolVersion);
// Takes neither credentials nor DataContextMutex, as with the other accessors. One record is
// filled for the whole session, not one per member.
ErrorNum osCltTeamData_GetCachedServerCapabilities(ClientTeamingDataContextType* context,
                                                   ServerCapabilitiesType* pServerCapabilities);
// The extent is input only and the outcome goes to pVerifyResult, a record this layer passes on
// without reading. The return value and the result are therefore separate: check the first before
// using the second.
ErrorNum osCltTeamData_VerifyExtent(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                    const ObjectExtent* pVerifyExtent, uint32_t algorithm,
                                    VerifyChecksumType* pVerifyResult);

// Section writes.
ErrorNum osCltTeamData_ObjectSeekToWriteSections(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials, uint64_t seekToWriteOffset,
    bool truncate, bool isForRawWrite, uint32_t requestedSectionSize, uint32_t requestedMaximumManifestDataSize,
    uint32_t requestedMaximumChunkDataSize, uint16_t requestedMaximumOverlappingSectionTransactions,
    uint32_t* pAgreedSectionSize, uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions);
// First half of a section write, made after the seek has agreed the section and buffer sizes. The
// two counts it returns must be carried to the store call with the same transaction id, offset and
// size: if it reports 200 chunks of which 30 are unmatched, the store is given 200 and 30. The
// context keeps bid winners, manifest skippers and unmatched chunk flags in four transaction
// slots, so one transaction's state must not be mixed with another's.
ErrorNum osCltTeamData_ObjectMatchSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          BufferType* pTransportManifestBuffer,
                                          PreviousOperationDetailsType* pPreviousOperationDetails,
                                          uint32_t* pNumSectionChunks, uint32_t* pNumUnmatchedChunks,
                                          LowBWWritePipelineStatisticsType* pLowBWWritePipelineStatistics);
// Second half of a section write, fed with the counts from the match. Because transactions may
// overlap, completion is reported through the number of sections stored and the last completed
// transaction id, which need not be the id passed in. Keep what is needed to follow a section
// until those outputs cover it. The id is 8 bits wide, so a long session has to reuse values after
// 255 at the latest.
ErrorNum osCltTeamData_ObjectStoreSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          uint32_t numSectionChunks, uint32_t numUnmatchedChunksInSection,
                                          BufferType* pTransportChunkDataBuffer, uint8_t* pNumberOfSectionsStored,
                                          uint8_t* pLastCompletedSectionTransactionId,
                                          LowBWWritePipelineStatisticsType* pLowBWWritePipelineStatistics);
// writeOffset tells where the caller's writing stands, and the pipeline statistics travel with the
// flush. checkpointOnly and keepOutstandingTransactions are independent flags: a caller with
// section transactions still open must choose the second deliberately. The object's size and the
// amount stored come back separately, since with deduplication the two can differ.
ErrorNum osCltTeamData_ObjectFlush(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                   uint64_t writeOffset, const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                   bool checkpointOnly, bool keepOutstandingTransactions, uint64_t* pObjectDataSize,
                                   uint64_t* pObjectDataStored, JobStatisticsType* pJobStatistics);

// Byte writes and reads, section reads.
ErrorNum osCltTeamData_ObjectSeekToWriteBytes(ClientTeamingDataContextType* context,
                                              const CredentialsType* pClientCredentials, uint64_t seekToWriteOffset,
                                              bool truncate, uint32_t requestedDataBufferSize,
                                              uint32_t* pAgreedDataBufferSize);
// Follows the seek to write bytes, and payloads must fit the data buffer size agreed there.
// containingBufferSize describes the whole buffer around the payload, so it must not be smaller
// than the payload itself. The offset is passed on each call and has to continue from what was
// written before.
ErrorNum osCltTeamData_ObjectWriteBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                        uint64_t offsetBytes, BufferType* pDataPayload, uint32_t containingBufferSize);
// The requested size is a proposal and the agreed one is the answer. Size the read buffers from
// the agreed value: if 1048576 is requested and 524288 agreed, each following read is to be
// planned for 524288 bytes.
ErrorNum osCltTeamData_ObjectSeekToReadBytes(ClientTeamingDataContextType* context,
                                             const CredentialsType* pClientCredentials, uint64_t seekToReadOffset,
                                             uint32_t requestedDataBufferSize, uint32_t* pAgreedDataBufferSize);
// Check pPartialData before treating the payload as complete, and advance by the payload's
// returned size instead of the buffer size. pRegionTime is handed back apart from the data, so a
// caller measuring reads can account for it separately. The context's cached region map, at most
// 500 entries, records which members have data and which have a hole in each region.
ErrorNum osCltTeamData_ObjectReadBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint64_t offsetBytes, bool* pPartialData, BufferType* pDataPayload,
                                       uint32_t containingBufferSize, uint64_t* pRegionTime);
// Counterpart of the section write seek, without the truncate flag because reading leaves the
// object's length alone. All four requested limits have an agreed value, and the manifest and
// chunk buffers as well as the number of overlapping transactions must follow the agreed ones. A
// session seeks again to change from reading bytes to reading sections.
ErrorNum osCltTeamData_ObjectSeekToReadSections(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials, uint64_t seekToReadOffset,
    bool isForRawRead, uint32_t requestedSectionSize, uint32_t requestedMaximumManifestDataSize,
    uint32_t requestedMaximumChunkDataSize, uint16_t requestedMaximumOverlappingSectionTransactions,
    uint32_t* pAgreedSectionSize, uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions);
// First half of a section read. When the end is aligned to a chunk boundary the section can differ
// in length from what was asked, so step by pActualSectionSize: with offset 0, 1000000 bytes asked
// and 996000 returned, the next section starts at 996000. Stepping by the requested size would
// skip 4000 bytes. pNumSectionChunks gives the number of manifest entries to look through for
// chunks the caller lacks.
ErrorNum osCltTeamData_ObjectGetSectionManifest(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials,
                                                ClientChunkingContextType* pChunkingContext,
                                                uint8_t sectionTransactionId, uint64_t sectionOffsetBytes,
                                                uint32_t sectionSizeBytes, bool alignSectionEndToChunkBoundary,
                                                uint32_t* pActualSectionSize, uint32_t* pNumSectionChunks,
                                                bool* pPartialData, BufferType* pTransportManifestBuffer,
                                                LowBWWritePipelineStatisticsType* pLowBWWritePipelineStatistics);
// Second half of a section read. The caller passes the manifest records of the chunks it does not
// have, with their count, and receives chunk data for those instead of the whole section. Use the
// transaction id and offset of the manifest call, and the size it actually returned, so that both
// halves describe the same section.
ErrorNum osCltTeamData_ObjectGetSectionChunks(ClientTeamingDataContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              ClientChunkingContextType* pChunkingContext,
                                              uint8_t sectionTransactionId, uint64_t sectionOffsetBytes,
                                              uint32_t sectionSizeBytes, uint32_t unmatchedManifestArraySize,
                                              const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                              BufferType* pTransportManifestBuffer,
                                              BufferType* pTransportChunkDataBuffer,
                                              LowBWWritePipelineStatisticsType* pLowBWWritePipelineStatistics);

// Clones and parent objects.
ErrorNum osCltTeamData_ObjectSeekToCloneExtents(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials, uint64_t seekToCloneOffset,
                                                bool truncate, uint32_t maximumCachedParentObjectExtents);
// The parent extents are an array of numParentObjectKeyExtentRecords entries that together feed
// one child extent. Parents are opened beforehand with the open parent call. The three flags
// separate the ways a parent can fall short (partial data, past its extent, not open), and
// pBadParentObjectKeyExtent names the extent concerned. After a failure look at pBytesCloned too,
// since part of the child extent may already be done.
ErrorNum osCltTeamData_ObjectCloneExtent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, uint32_t cloneExtentCacheSize,
                                         uint32_t numParentObjectKeyExtentRecords,
                                         const ObjectKeyExtent* pParentObjectKeyExtents,
                                         const ObjectExtent* pChildObjectExtent, bool* pParentPartialData,
                                         bool* pParentPastExtent, bool* pParentNotOpen, uint64_t* pBytesCloned,
                                         ObjectKeyExtent* pBadParentObjectKeyExtent);
// Has no offset, unlike the other read seeks, because each read that follows names its own parent
// and extent. The agreed buffer size is the limit for those reads.
ErrorNum osCltTeamData_ObjectSeekToReadParentExtents(ClientTeamingDataContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     bool useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                     uint32_t* pAgreedDataBufferSize);
// The key and the extent arrive in one record, so successive calls can move between parents
// without a new seek. As with plain byte reads, test pPartialData before relying on the full
// extent having arrived.
ErrorNum osCltTeamData_ObjectReadParentExtentBytes(ClientTeamingDataContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const ObjectKeyExtent* pParentObjectKeyExtent, bool* pPartialData,
                                                   BufferType* pDataPayload, uint32_t containingBufferSize,
                                                   uint64_t* pRegionTime);
// A teamed session keeps its open parents in the context's OpenParents table of NumOpenParents
// entries, where a key with StringSize 0 marks a free one. Each entry also holds the parent's own
// scratch pad member bitmask, as a parent may be on other members than the session's object. A
// blank key cannot stand for a parent, since it would look like a free entry.
ErrorNum osCltTeamData_ObjectOpenParent(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                        const KeyType* pParentObjectKey, ObjectType* pParentObject);
// The parent is found by its key, as the open returns no handle. Close it after the last clone,
// read or region query that uses it; its table entry can then serve another parent.
ErrorNum osCltTeamData_ObjectCloseParent(ClientTeamingDataContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pParentObjectKey);

// Extent regions of the object (blank parent key) or of an open parent.
ErrorNum osCltTeamData_TeamedObjectGetExtentRegions(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds);

// The same, saying through pMembersAsked (may be null) whether the query
// reached the members: a refusal before that changed nothing on any server.
// Used inside the client only: kept out of the shared library's exports.
__attribute__((visibility("hidden"))) ErrorNum osCltTeamDataPrv_TeamedObjectGetExtentRegionsAsking(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    bool* pPartialData, bool* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamedObjectRegions, TeamedObjectRegionType* pTeamedObjectRegions, uint64_t* pElapsedMicroseconds,
    bool* pMembersAsked);

// Scratch pad (blank object key: the session's object).
ErrorNum osCltTeamData_ScratchPadWrite(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint32_t numRecords, BufferType* pRecordsPayload, uint32_t bufferCapacity);
// partitionOffsetArraySize counts the entries of the offset array, one starting point per entry.
// The number of records is returned apart from the buffer, and pPartialData marks a reply that is
// not the whole answer, so a reader must not take one call as the end of the pad.
ErrorNum osCltTeamData_ScratchPadRead(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      const KeyType* pObjectKey, uint32_t partitionOffsetArraySize,
                                      const PartitionOffsetType* pPartitionOffsetArray, BufferType* pRecordsBuffer,
                                      uint32_t* pNumRecordsReturned, bool* pPartialData);
// pPartitionIdArray holds partitionCount ids. Walk the result array by the returned record count,
// not by partitionCount, because entries beyond the returned count are not results.
ErrorNum osCltTeamData_ScratchPadStat(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      const KeyType* pObjectKey, uint16_t partitionCount,
                                      const uint16_t* pPartitionIdArray, PartitionStatType* pPartitionStatArray,
                                      uint16_t* pNumPartitionStatRecordsReturned);
// Has no object key, unlike the read and the stat, so it acts on the session's own object and
// cannot be pointed at a parent.
ErrorNum osCltTeamData_ScratchPadSync(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      uint16_t partitionCount, const uint16_t* pPartitionIdArray);
// Uses the same partition and offset records as the read, so each partition gets its own
// truncation point. With no object key it too changes the session's own object.
ErrorNum osCltTeamData_ScratchPadTruncate(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          uint32_t partitionOffsetArraySize,
                                          const PartitionOffsetType* pPartitionOffsetArray);

// Overlapped extent reads (sessions on one server only; -1402 when teamed).
ErrorNum osCltTeamData_ObjectSeekToReadOverlappedExtents(ClientTeamingDataContextType* context,
                                                         const CredentialsType* pClientCredentials,
                                                         bool useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                         uint32_t requestedMaximumRequestsInFlight,
                                                         uint32_t* pAgreedDataBufferSize,
                                                         uint32_t* pAgreedMaximumRequestsInFlight);
// The caller picks slotNumber, and the reply is recognised by it, so a slot must not be reused
// while its request is unanswered. Keep the number of open requests within the maximum agreed by
// the seek. It runs without DataContextMutex, so that sending can go on while the receive thread
// waits for a reply.
ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesRequest(ClientTeamingDataContextType* context,
                                                              const CredentialsType* pClientCredentials,
                                                              const ObjectKeyExtent* pObjectKeyExtent,
                                                              uint32_t slotNumber);
// Takes no slot from the caller: pSlotNumber tells which request the reply belongs to, so do not
// assume the order of sending. The return value and pSoftErrorStatus are two results: a call may
// return 0 and still report that the read in this one slot failed, so check both before using the
// payload.
ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponse(ClientTeamingDataContextType* context,
                                                               uint32_t* pSlotNumber, int32_t* pSoftErrorStatus,
                                                               BufferType* pDataPayload,
                                                               uint32_t containingBufferSize);
// The same with the payload placed where placement says, asked with the
// reply's slot and size before its bytes are read (see
// OverlappedPayloadPlacement): pDataPayload->pBufferLocation comes back as
// where they went.
// Used inside the client only: kept out of the shared library's exports.
__attribute__((visibility("hidden"))) ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponsePlaced(
    ClientTeamingDataContextType* context, OverlappedPayloadPlacement placement, void* pPlacementArgument,
    uint32_t* pSlotNumber, int32_t* pSoftErrorStatus, BufferType* pDataPayload, uint32_t containingBufferSize);
// Takes the context alone, with no slot or credentials. Unlike the request and response steps it
// holds DataContextMutex, so it can wait behind another operation. It has no slot of its own in
// the call statistics.
ErrorNum osCltTeamData_PreAsyncRequest(ClientTeamingDataContextType* context);
// slotNumber uses the numbering of the request and response steps. This call also holds
// DataContextMutex, so a thread that is inside another locked operation must not make it.
ErrorNum osCltTeamData_AsyncSlotNumberNotFound(ClientTeamingDataContextType* context, uint32_t slotNumber);

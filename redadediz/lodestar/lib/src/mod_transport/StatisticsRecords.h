// Statistics records: the counters the server reports about a job (job,
// dedupe, server scratch-pad and transport statistics) and those the client
// reports about its pipelines (client pipeline statistics and everything
// nested in it). All are plain records of host-order integers; on the wire
// they are big-endian and packed, with fields entering at later protocol
// versions where their tables say.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_stats/TransportStatistics.h"
#include "mod_transport/ClientRecordCodec.h"

// ---------------------------------------------------------------------------
// Server-side records (arrive nested in the job statistics).

inline constexpr uint32_t OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_ELEMENTS = 256;

// A fixed block of 2 + 256 u64 values, 2064 bytes in memory. From version 12 the wire form has the
// same size; older versions send 640 slots, of which the first 256 have a place here.
struct ExtendedDedupeStatisticsType {
  uint64_t SchemaVersion;          // stored as received
  uint64_t NumStatisticsElements;  // stored as received, never trusted as a bound
  // The bound for walking this array is the constant, not NumStatisticsElements, which may hold a
  // larger number than there are slots.
  uint64_t StatisticsArray[OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_ELEMENTS];
};

// Holds 91 counters followed by the nested extended block. Fields join the wire form over several
// versions, so a record read from an older peer fills only part of them: below version 5 the whole
// wire record is 160 bytes, room for 20 u64 values. The table, not the position in this struct,
// decides which counters those are.
struct DedupeStatisticsType {
  uint64_t SegmentsRead;
  uint64_t ChunksRead;
  uint64_t NewChunksRead;
  uint64_t PipelineBytesRead;
  uint64_t UserBytesRead;
  uint64_t NewChunkDataRead;
  uint64_t ContainerDataRead;
  uint64_t ContainerDataReadCompressionRatioTimesTen;
  uint64_t ItemMetaBytesRead;
  uint64_t ChunkMetaBytesRead;
  uint64_t AverageReadFragmentationTimesTen;
  uint64_t AverageContainerIndexesUsedTimesTen;
  uint64_t AverageContainerIndexCacheHitsTimesTen;
  uint64_t SegmentsWritten;
  uint64_t ChunksWritten;
  uint64_t NewChunksWritten;
  uint64_t UserNewChunksWritten;
  uint64_t CloneSegmentsWritten;
  uint64_t ChunkMetaBytesOverWritten;
  uint64_t UserBytesWritten;
  uint64_t NewChunkDataWritten;
  uint64_t ContainerDataWritten;
  uint64_t ContainerDataWrittenCompressionRatioTimesTen;
  uint64_t ItemMetaBytesWritten;
  uint64_t ChunkMetaBytesWritten;
  uint64_t AverageWriteFragmentationTimesTen;
  uint64_t AverageContainerIndexWritesTimesTen;
  uint64_t AverageCloneContextSwitchesTimesTen;
  uint64_t AverageMatchCandidatesTimesTen;
  uint64_t AverageCloneDerivedChunksTimesTen;
  uint64_t AverageMatchCandidatesUsedTimesTen;
  uint64_t AverageMatchCandidateCacheHitsTimesTen;
  uint64_t RequestBidManifestDataTransferred;
  uint64_t RequestManifestDataTransferred;
  uint64_t RequestChunkDataTransferred;
  uint64_t RequestByteDataTransferred;
  uint64_t ResponseBidManifestDataTransferred;
  uint64_t ResponseManifestDataTransferred;
  uint64_t ResponseChunkDataTransferred;
  uint64_t ResponseByteDataTransferred;
  uint64_t ParentBytesRead;
  uint64_t OverlappedBytesRead;
  uint64_t VerifyBytesRead;
  uint64_t MaximumParentsOpen;
  uint64_t GetSectionManifestTotalMicroseconds;
  uint64_t GetSectionChunksTotalMicroseconds;
  uint64_t BidKeyManifestTotalMicroseconds;
  uint64_t MatchSectionManifestTotalMicroseconds;
  uint64_t StoreSectionTotalMicroseconds;
  uint64_t ReadBytesTotalMicroseconds;
  uint64_t WriteBytesTotalMicroseconds;
  uint64_t CloneExtentTotalMicroseconds;
  uint64_t CloneItemTotalMicroseconds;
  uint64_t OpenParentTotalMicroseconds;
  uint64_t CloseParentTotalMicroseconds;
  uint64_t ReadParentExtentTotalMicroseconds;
  uint64_t ReadOverlappedExtentTotalMicroseconds;
  uint64_t ReadOverlappedExtentInFlightTimeMicroseconds;
  uint64_t VerifyExtentTotalMicroseconds;
  uint64_t FlushTotalMicroseconds;
  uint64_t SyncWriteBytesTotalMicroseconds;
  uint64_t SyncReadBytesTotalMicroseconds;
  uint64_t SyncWriteSectionsTotalMicroseconds;
  uint64_t SyncReadSectionsTotalMicroseconds;
  uint64_t SyncCloneExtentsTotalMicroseconds;
  uint64_t SyncReadParentExtentsTotalMicroseconds;
  uint64_t SyncReadOverlappedExtentsTotalMicroseconds;
  uint64_t MemberManifestTotalMicroseconds;
  uint64_t GetSectionManifestMessageCount;
  uint64_t GetSectionChunksMessageCount;
  uint64_t BidKeyManifestMessageCount;
  uint64_t MatchSectionManifestMessageCount;
  uint64_t StoreSectionMessageCount;
  uint64_t ReadBytesMessageCount;
  uint64_t WriteBytesMessageCount;
  uint64_t CloneExtentMessageCount;
  uint64_t CloneItemMessageCount;
  uint64_t OpenParentMessageCount;
  uint64_t CloseParentMessageCount;
  uint64_t ReadParentExtentMessageCount;
  uint64_t ReadOverlappedExtentMessageCount;
  uint64_t VerifyExtentMessageCount;
  uint64_t FlushMessageCount;
  uint64_t SyncWriteBytesMessageCount;
  uint64_t SyncReadBytesMessageCount;
  uint64_t SyncWriteSectionsMessageCount;
  uint64_t SyncReadSectionsMessageCount;
  uint64_t SyncCloneExtentsMessageCount;
  uint64_t SyncReadParentExtentsMessageCount;
  uint64_t SyncReadOverlappedExtentsMessageCount;
  uint64_t MemberManifestMessageCount;
  // On the wire this sits behind a u32 holding its size, which makes the version 12 wire record 4
  // bytes longer than the struct: 2796 against 2792. Below version 5 it cannot be present, as 160
  // bytes have no room for it.
  ExtendedDedupeStatisticsType ExtendedDedupeStatistics;
};

// Declared order; the wire order differs (see the codec's table).
struct ServerScratchPadStatisticsType {
  // The 19 counters take 152 bytes both in memory and on the wire, so a size comparison says
  // nothing about their order. A block copy would give a record of the right length with values in
  // the wrong fields; go through the codec's table.
  uint64_t TotalTimeInWriting;
  uint64_t TotalTimeInReading;
  uint64_t ScratchPadWriteAppendTotalMicroseconds;
  uint64_t ScratchPadWriteInPlaceTotalMicroseconds;
  uint64_t ScratchPadOpenTotalMicroseconds;
  uint64_t ScratchPadCloseTotalMicroseconds;
  uint64_t ScratchPadReadTotalMicroseconds;
  uint64_t ScratchPadSyncTotalMicroseconds;
  uint64_t ScratchPadCreateTotalMicroseconds;
  uint64_t ScratchPadStatTotalMicroseconds;
  uint64_t ScratchPadTruncateTotalMicroseconds;
  uint64_t ScratchPadLocateTotalMicroseconds;
  uint64_t RecordsWritten;
  uint64_t RecordsRead;
  uint64_t PhysicalBytesWritten;
  uint64_t PhysicalBytesRead;
  uint64_t LogicalBytesWritten;
  uint64_t LogicalBytesRead;
  uint64_t ScratchPadTotalMicroseconds;
};

// The outermost of the server's records: 21 counters of its own, then three nested records. It is
// only unframed on this side, so there is no framing function to keep in step when a field is
// added, but the table and the size function both have to change.
struct JobStatisticsType {
  uint64_t RunTimeSeconds;
  uint64_t WriteModeTimeInSeconds;
  uint64_t ReadModeTimeInSeconds;
  uint64_t CloneModeTimeInSeconds;
  uint64_t BytesWritten;
  uint64_t DedupedBytesWritten;
  uint64_t MetaBytesWritten;
  uint64_t DedupeWriteRatioTimesTen;
  uint64_t WriteBytesTransmitted;
  uint64_t WriteBandwidthSavingRatioTimesTen;
  uint64_t BytesRead;
  uint64_t DedupedBytesRead;
  uint64_t DedupeReadRatioTimesTen;
  uint64_t ReadBytesReceived;
  uint64_t ReadBandwidthSavingRatioTimesTen;
  uint64_t BytesCloned;
  uint64_t WriteThroughput;
  uint64_t WriteBandwidth;
  uint64_t ReadThroughput;
  uint64_t ReadBandwidth;
  uint64_t CloneThroughput;
  // Each of the three nested records is preceded on the wire by its u32 size. From version 12 the
  // total is 21 * 8 + (4 + 2796) + (4 + 88) + (4 + 152) = 3216 bytes.
  DedupeStatisticsType DedupeStatistics;
  TransportStatisticsType ServerTransportStatistics;
  // Enters at version 7. From 6 to 7 the job record grows by 236 bytes: 80 from the larger dedupe
  // record and 156 for this record with its prefix.
  ServerScratchPadStatisticsType ServerScratchPadStatistics;
};

// ---------------------------------------------------------------------------
// Client-side records (nested in the client pipeline statistics).

struct CallbackStatisticsType {
  // All 21 counters travel from version 12. Versions 7 to 11 carry 16 of them and earlier ones 6,
  // as the sizes 128 and 48 show. The table tells which, so a counter's place in this struct is no
  // guide to the version it entered at.
  uint64_t TotalTimeInThrottleCallback;
  uint64_t TotalTimeInThrottleSleep;
  uint64_t WriteCallCount;
  uint64_t ReadCallCount;
  uint64_t CloneCallCount;
  uint64_t OpenParentCallCount;
  uint64_t CloseParentCallCount;
  uint64_t ReadParentCallCount;
  uint64_t OverlappedReadCallCount;
  uint64_t OverlappedReadSubmitCallCount;
  uint64_t OverlappedReadGetEventCallCount;
  uint64_t VerifyCallCount;
  uint64_t FlushCallCount;
  uint64_t GetExtentRegionsCallCount;
  uint64_t SeekWriteCallCount;
  uint64_t SeekReadCallCount;
  uint64_t SeekCloneCallCount;
  uint64_t SeekReadParentCallCount;
  uint64_t SeekReadOverlappedCallCount;
  uint64_t TransmitCallCount;
  uint64_t ReceiveCallCount;
};

// Six u64 values at every version, 48 bytes, with the two bit masks carried as plain integers like
// the counters beside them.
struct CAStatisticsType {
  uint64_t TotalTimeInWrapper;
  uint64_t TotalTimeInCAS;
  uint64_t EnabledFiltersBitMask;
  uint64_t DetectedDataTypesBitMask;
  uint64_t InterleavedStreamCount;
  uint64_t DataIdentified;
};

// Has 20 counters and one layout for all versions. It is a separate type from the server's
// scratch-pad record, which has 19 counters and another wire order, so neither table can serve for
// the other.
struct ClientScratchPadStatisticsType {
  uint64_t TotalTimeInPartitionWrite;
  uint64_t TotalTimeInPartitionRead;
  uint64_t TotalTimeInFlush;
  uint64_t TotalWriteRequestTime;
  uint64_t TotalReadRequestTime;
  uint64_t TotalStatRequestTime;
  uint64_t TotalTruncateRequestTime;
  uint64_t TotalSyncRequestTime;
  uint64_t WriteCallCount;
  uint64_t ReadCallCount;
  uint64_t StatCallCount;
  uint64_t FlushCallCount;
  uint64_t BytesWritten;
  uint64_t BytesRead;
  uint64_t BytesOverwritten;
  uint64_t RecordsWritten;
  uint64_t RecordsRead;
  uint64_t TotalRecordProcessingThreadTime;
  uint64_t RecordCompressionTime;
  uint64_t RecordEncryptionTime;
};

// Used in two places: directly in the client pipeline statistics and inside the random read
// statistics. A change to its 15 counters therefore alters the sizes of both parents, and of the
// CBT record that holds the random read statistics.
struct ClientOverlappedReadStatisticsType {
  uint64_t TotalRequestCount;
  uint64_t TotalSubRequestCount;
  uint64_t QueueDepthTimesMicroseconds;
  uint64_t MaximumQueueDepth;
  uint64_t TotalPreQueueTimeMicroseconds;
  uint64_t TotalQueuedTimeMicroseconds;
  uint64_t TotalServiceTimeMicroseconds;
  uint64_t TotalCompletionTimeMicroseconds;
  uint64_t TotalCallbackTimeMicroseconds;
  uint64_t MaximumPreQueueTimeMicroseconds;
  uint64_t MaximumQueuedTimeMicroseconds;
  uint64_t MaximumServiceTimeMicroseconds;
  uint64_t MaximumCompletionTimeMicroseconds;
  uint64_t MaximumCallbackTimeMicroseconds;
  uint64_t MaximumLatencyMicroseconds;
};

// Fixes the wire size as well as the array: 2 * 8 + 128 * 8 = 1040 bytes. Changing it means
// changing the record size constant and the assertion on sizeof too.
inline constexpr uint32_t OSCLTTRN_EXTENDED_CLIENT_STATISTICS_ELEMENTS = 128;

struct ExtendedClientStatisticsType {
  uint64_t SchemaVersion;
  uint64_t NumStatisticsElements;  // carried as is, never trusted as a bound
  // All 128 slots belong to the record whatever NumStatisticsElements says, so the record never
  // varies in length.
  uint64_t StatisticsArray[OSCLTTRN_EXTENDED_CLIENT_STATISTICS_ELEMENTS];
};

// Changed-block-tracking statistics. A callback counter is a time total and
// a call count; on the wire just the two u64 values.
struct CBTCallbackStatisticsType {
  // Unlike the other nested records, this pair has no u32 size in front of it and no codec or size
  // check of its own. The parent's table accounts for its 16 bytes directly.
  uint64_t Time;
  uint64_t Calls;
};

// The wire form is packed and shorter than the struct: 8 + 4 + 8 + 8 + 3 * 16 = 76 bytes, where
// memory takes 80. The struct can therefore not be sent or read as one block.
struct CBTMapStatisticsType {
  uint64_t TotalElapsedTime;
  // As a u32 followed by a u64, this field leaves 4 bytes of padding in memory that have no
  // counterpart on the wire.
  uint32_t ThreadCount;
  uint64_t BytesRead;
  uint64_t AllocatedBlocks;
  CBTCallbackStatisticsType OpenCallback;
  CBTCallbackStatisticsType ReadCallback;
  CBTCallbackStatisticsType CloseCallback;
};

// Nine counters and eleven callback pairs: 9 * 8 + 11 * 16 = 248 bytes from version 12. Older
// versions use 160 bytes, so 88 bytes' worth of these fields are not carried there.
struct CBTVolumeThreadStatisticsType {
  uint64_t TotalTime;
  uint64_t TimeWaitingForBlocks;
  uint64_t HashesRead;
  uint64_t BytesRead;
  uint64_t BytesWritten;
  uint64_t BytesUnmapped;
  uint64_t FindAllocatedExtentTime;
  uint64_t ThrottleBytesPerSecond;
  uint64_t ThrottleTime;
  CBTCallbackStatisticsType OpenCallback;
  CBTCallbackStatisticsType ReadCallback;
  CBTCallbackStatisticsType ReadAdviseCallback;
  CBTCallbackStatisticsType WriteCallback;
  CBTCallbackStatisticsType UnmapCallback;
  CBTCallbackStatisticsType FlushCallback;
  CBTCallbackStatisticsType CloseCallback;
  CBTCallbackStatisticsType GetSectionManifestCallback;
  CBTCallbackStatisticsType GetSectionChunksCallback;
  CBTCallbackStatisticsType MatchSectionManifestCallback;
  CBTCallbackStatisticsType StoreSectionCallback;
};

// The closing u32 makes the wire record 3 * 8 + 4 = 28 bytes, while u64 alignment rounds the
// struct up to 32. Its layout is the same at every version.
struct CBTHashThreadStatisticsType {
  uint64_t TotalTime;
  uint64_t TimeWaitingForBlocks;
  uint64_t ChunksHashed;
  uint32_t MaxHashingThreadsUsed;
};

// From version 12 the 13 counters and 3 callback pairs give 13 * 8 + 3 * 16 = 152 bytes; before
// that only 80 of them are carried.
struct CBTObjectThreadStatisticsType {
  uint64_t TotalTime;
  uint64_t TimeWaitingForBlocks;
  uint64_t UnallocatedSections;
  uint64_t UnallocatedBlocksInAllocatedSections;
  uint64_t ParentGetSectionManifestTime;
  uint64_t ChildGetSectionManifestTime;
  uint64_t MatchSectionManifestTime;
  uint64_t ParentGetSectionChunksTime;
  uint64_t ChildGetSectionChunksTime;
  uint64_t StoreSectionTime;
  uint64_t ReadBytesTime;
  uint64_t CloneExtentTime;
  uint64_t VolumeChunkBytesRead;
  CBTCallbackStatisticsType VolumeGetSectionChunksCallback;
  CBTCallbackStatisticsType VolumeMatchSectionManifestCallback;
  CBTCallbackStatisticsType VolumeStoreSectionCallback;
};

// From version 12 the wire record is 1 + 5 * 8 + 4 + 120 = 165 bytes. Below that it is 33, the
// flag byte and four of the five u64 times, with no room for the nested record.
struct CBTRandomReadStatisticsType {
  // One byte on the wire, but followed by 7 bytes of padding in memory, because the next field is
  // a u64.
  uint8_t UsedReadParentExtents;  // boolean
  uint64_t SeekToReadBytesTime;
  uint64_t ReadBytesTime;
  uint64_t SeekToReadParentExtentsTime;
  uint64_t ReadParentExtentTime;
  uint64_t SeekToReadOverlappedExtentsTime;
  // Carried from version 12 only, behind its u32 size. The same type appears again at the top
  // level of the pipeline statistics, where it is a separate set of values.
  ClientOverlappedReadStatisticsType OverlappedReadStatistics;
};

// Changed-block-tracking job types, sub-types and backup formats (one byte
// each on the wire, not range-checked in either direction).
inline constexpr uint32_t OSCMN_CBT_JOB_TYPE_NONE = 0;
// These values go onto the wire as they are, so existing ones must keep their numbers, and a new
// one has to stay at or below 255 to fit its byte.
inline constexpr uint32_t OSCMN_CBT_JOB_TYPE_BACKUP = 1;
inline constexpr uint32_t OSCMN_CBT_JOB_TYPE_RESTORE = 2;
inline constexpr uint32_t OSCMN_CBT_JOB_TYPE_VERIFY = 3;
inline constexpr uint32_t OSCMN_CBT_JOB_TYPE_RANDOM_READ = 4;
// Sub-types are numbered independently of job types: 1 is BACKUP in one set and FULL in the other,
// so a value means nothing without knowing which field it came from.
inline constexpr uint32_t OSCMN_CBT_JOB_SUB_TYPE_NONE = 0;
inline constexpr uint32_t OSCMN_CBT_JOB_SUB_TYPE_FULL = 1;
inline constexpr uint32_t OSCMN_CBT_JOB_SUB_TYPE_OPTIMISED = 2;
inline constexpr uint32_t OSCMN_CBT_JOB_SUB_TYPE_INCREMENTAL = 3;
// There is no constant for 0 here, unlike the two sets above. A zero-filled record therefore holds
// a backup format that matches none of these names.
inline constexpr uint32_t OSCMN_CBT_BACKUP_FORMAT_SPANNED = 1;
inline constexpr uint32_t OSCMN_CBT_BACKUP_FORMAT_STRIPED = 2;
inline constexpr uint32_t OSCMN_CBT_BACKUP_FORMAT_STRIPED_THIN = 3;

// Data jobs of one changed-block-tracking job (one per object).
inline constexpr uint32_t OSCLTTRN_CBT_MAXIMUM_DATA_JOBS = 64;

// Collects one CBT job: its settings, three arrays with a slot per data job, and the nested map,
// thread and random read records. It travels inside the client pipeline statistics. Because all
// array slots are sent regardless of use, the size depends on the protocol version alone: 2805
// bytes below version 12, 3123 from there on.
struct CBTStatisticsType {
  uint8_t RolledUp;  // boolean
  // JobType, JobSubType and BackupFormat are u32 here but one byte each on the wire. A value above
  // 255 cannot survive the trip, and nothing in the codec reports it.
  uint32_t JobType;
  uint32_t JobSubType;
  uint32_t BackupFormat;
  uint32_t StreamCount;
  uint32_t ObjectCount;  // entries in use of the three arrays; all 64 travel
  uint64_t VolumeSize;
  uint32_t VolumeBlockSize;
  uint32_t SectionSize;
  uint8_t ZeroDetectionEnabled;  // boolean
  uint8_t DeduplicatingVolume;   // boolean
  uint32_t MaximumBulkRequests;
  uint64_t MaximumMapBlocksAhead;
  // The three arrays run in parallel: index i means the same data job in each. They are
  // dimensioned by one constant, so raising it lengthens all three on the wire and changes the
  // size of this record and of the pipeline record.
  uint64_t DataJobIDs[OSCLTTRN_CBT_MAXIMUM_DATA_JOBS];
  TeamingUUIDType TeamedDataJobUUIDs[OSCLTTRN_CBT_MAXIMUM_DATA_JOBS];
  uint64_t DataJobRunTimes[OSCLTTRN_CBT_MAXIMUM_DATA_JOBS];
  // The two maps share one type, hence one table and one size check, and each has its own u32 size
  // in front: 2 * (4 + 76) = 160 bytes together.
  CBTMapStatisticsType AllocationMapStatistics;
  CBTMapStatisticsType DifferenceMapStatistics;
  CBTVolumeThreadStatisticsType VolumeThreadStatistics;
  CBTHashThreadStatisticsType HashThreadStatistics;
  CBTObjectThreadStatisticsType ObjectThreadStatistics;
  uint64_t CheckpointTime;
  CBTRandomReadStatisticsType RandomReadStatistics;
};

// The outermost client record: plain counters first, then seven nested records. What an older
// version leaves out is set by the table, and the record size function has to give the matching
// total for each step. A new field needs a place here, a table entry with its version and a new
// total; the assertions beside the codecs refuse to compile if the totals disagree.
struct ClientPipelineStatisticsType {
  uint64_t NumberOfLowBWWritePipelines;
  uint64_t NumberOfHighBWWritePipelines;
  uint64_t NumberOfLowBWReadPipelines;
  uint64_t NumberOfHighBWReadPipelines;
  uint64_t NumberOfWriteSectionPipelines;
  uint64_t NumberOfReadSectionPipelines;
  uint64_t NumberOfCloneExtentPipelines;
  uint64_t NumberOfLowBWReadParentExtentPipelines;
  uint64_t NumberOfHighBWReadParentExtentPipelines;
  uint64_t NumberOfLowBWReadOverlappedExtentPipelines;
  uint64_t NumberOfHighBWReadOverlappedExtentPipelines;
  // From here to ThreadCount the fields are u32, 16 in all, so 64 bytes both in memory and on the
  // wire.
  uint32_t LastLowBWWriteDataBufferSize;
  uint32_t LastHighBWWriteDataBufferSize;
  uint32_t LastLowBWReadDataBufferSize;
  uint32_t LastHighBWReadDataBufferSize;
  uint32_t LastWriteSectionDataBufferSize;
  uint32_t LastReadSectionDataBufferSize;
  uint32_t LastCloneExtentCacheSize;
  uint32_t LastLowBWReadParentExtentDataBufferSize;
  uint32_t LastHighBWReadParentExtentDataBufferSize;
  uint32_t LastLowBWReadOverlappedExtentDataBufferSize;
  uint32_t LastLowBWReadOverlappedExtentMaximumQueuedRequests;
  uint32_t LastLowBWReadOverlappedExtentMaximumRequestsInFlight;
  uint32_t LastHighBWReadOverlappedExtentDataBufferSize;
  uint32_t LastHighBWReadOverlappedExtentMaximumQueuedRequests;
  uint32_t LastHighBWReadOverlappedExtentMaximumRequestsInFlight;
  uint32_t ThreadCount;
  // A single byte on the wire. Memory adds 7 bytes of padding before the next u64, so from this
  // field on, struct offsets and wire offsets no longer agree.
  uint8_t DataLogLevel;
  uint64_t LowBWBytesWritten;
  uint64_t HighBWBytesWritten;
  uint64_t LowBWBytesRead;
  uint64_t HighBWBytesRead;
  uint64_t WriteSectionBytesWritten;
  uint64_t ReadSectionBytesRead;
  uint64_t BytesCloned;
  uint64_t LowBWParentBytesRead;
  uint64_t HighBWParentBytesRead;
  uint64_t LowBWOverlappedBytesRead;
  uint64_t HighBWOverlappedBytesRead;
  uint64_t BytesVerified;
  uint64_t TotalChunkingTime;
  uint64_t ChunkingCallCount;
  uint64_t TotalHashingTime;
  uint64_t HashingCallCount;
  uint64_t TotalPopulateManifestBufferTime;
  uint64_t TotalMarkNewChunksTime;
  uint64_t TotalChunkCompressionTime;
  uint64_t TotalChunkDecompressionTime;
  uint64_t TotalChunkEncryptionTime;
  uint64_t TotalChunkDecryptionTime;
  uint64_t TotalPopulateChunkBufferTime;
  uint64_t TotalBidSectionManifestTime;
  uint64_t BidSectionManifestCallCount;
  uint64_t TotalMatchSectionManifestTime;
  uint64_t TotalStoreSectionTime;
  uint64_t TotalGetExtentRegionsTime;
  uint64_t TotalGetSectionManifestTime;
  uint64_t TotalGetSectionChunksTime;
  uint64_t TotalReadBytesTime;
  uint64_t TotalWriteBytesTime;
  uint64_t TotalCloneExtentTime;
  uint64_t TotalOpenParentTime;
  uint64_t TotalCloseParentTime;
  uint64_t TotalReadParentExtentTime;
  uint64_t TotalReadOverlappedExtentTime;
  uint64_t TotalReadOverlappedExtentInFlightTime;
  uint64_t TotalVerifyExtentTime;
  uint64_t TotalFlushTime;
  uint64_t TotalSeekToWriteBytesTime;
  uint64_t TotalSeekToReadBytesTime;
  uint64_t TotalSeekToWriteSectionsTime;
  uint64_t TotalSeekToReadSectionsTime;
  uint64_t TotalSeekToCloneExtentsTime;
  uint64_t TotalSeekToReadParentExtentsTime;
  uint64_t TotalSeekToReadOverlappedExtentsTime;
  uint64_t TotalChunkHashThreadTime;
  uint64_t TotalMatchStoreThreadTime;
  uint64_t NumberOfTransactions;
  uint64_t TotalWriteBytesThreadTime;
  uint64_t TotalReadBytesThreadTime;
  uint64_t TotalTimeInLowBWWritePipeline;
  uint64_t TotalTimeInHighBWWritePipeline;
  uint64_t TotalTimeInLowBWReadPipeline;
  uint64_t TotalTimeInHighBWReadPipeline;
  uint64_t TotalTimeInWriteSectionPipeline;
  uint64_t TotalTimeInReadSectionPipeline;
  uint64_t TotalTimeInCloneExtentPipeline;
  uint64_t TotalTimeInLowBWReadParentExtentPipeline;
  uint64_t TotalTimeInHighBWReadParentExtentPipeline;
  uint64_t TotalTimeInLowBWReadOverlappedExtentPipeline;
  uint64_t TotalTimeInHighBWReadOverlappedExtentPipeline;
  // The nested records come last, each with its u32 size. From version 12 they take 172 + 92 + 164
  // + 52 + 3127 + 124 + 1044 = 4775 bytes, prefixes included. With the 657 bytes of plain fields
  // above, that makes 5432.
  CallbackStatisticsType CallbackStatistics;
  TransportStatisticsType TransportStatistics;
  ClientScratchPadStatisticsType ScratchPadStatistics;
  CAStatisticsType CAStatistics;
  // First carried at version 11: the record grows there from 985 to 3794 bytes, which is exactly 4
  // + 2805, the prefix and the older CBT layout.
  CBTStatisticsType ChangedBlockTrackingStatistics;
  ClientOverlappedReadStatisticsType OverlappedReadStatistics;
  ExtendedClientStatisticsType ExtendedClientStatistics;
};

// These assertions pin the in-memory layout: no padding, and no field added or dropped unnoticed.
// Here 91 counters are followed by the 2 + 256 values of the extended block. They check the
// structs only; wire sizes are compared with the tables where the codecs are defined.
static_assert(sizeof(DedupeStatisticsType) == 91 * 8 + 258 * 8);
static_assert(sizeof(CallbackStatisticsType) == 21 * 8);
static_assert(sizeof(ServerScratchPadStatisticsType) == 19 * 8);
static_assert(sizeof(ClientScratchPadStatisticsType) == 20 * 8);
static_assert(sizeof(ClientOverlappedReadStatisticsType) == 15 * 8);
static_assert(sizeof(ExtendedClientStatisticsType) == 1040);
// The 21 counters come first with nothing between them and the nested record, so the first nested
// byte is at 168.
static_assert(offsetof(JobStatisticsType, DedupeStatistics) == 21 * 8);
static_assert(sizeof(CBTCallbackStatisticsType) == 16);

// ---------------------------------------------------------------------------
// Wire sizes. A version below the first one a record knows is laid out as
// that first one; a version above the last as the last.

inline constexpr uint32_t OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE = 88;
// These constants belong to records whose layout does not depend on the version. If one gains a
// versioned field, its constant has to become a function of protocolVersion like those below, and
// its table assertion has to stop using fixedSize.
inline constexpr uint32_t OSCLTTRN_CA_STATISTICS_RECORD_SIZE = 48;
inline constexpr uint32_t OSCLTTRN_CLIENT_SCRATCHPAD_STATISTICS_RECORD_SIZE = 160;
inline constexpr uint32_t OSCLTTRN_SERVER_SCRATCHPAD_STATISTICS_RECORD_SIZE = 152;
inline constexpr uint32_t OSCLTTRN_CLIENT_OVERLAPPED_READ_STATISTICS_RECORD_SIZE = 120;
inline constexpr uint32_t OSCLTTRN_EXTENDED_CLIENT_STATISTICS_RECORD_SIZE = 1040;
// Packed size, 4 bytes less than the struct. sizeof must not be used in its place.
inline constexpr uint32_t OSCLTTRN_CBT_MAP_STATISTICS_RECORD_SIZE = 76;
inline constexpr uint32_t OSCLTTRN_CBT_HASH_THREAD_STATISTICS_RECORD_SIZE = 28;

// The size functions test the newest layout first and leave the oldest as the final fallback, so
// they give an answer for every uint8_t. Here version 0 yields 48 and version 200 yields 168.
constexpr uint32_t OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 168 : protocolVersion > 6 ? 128 : 48;
}
// Below 12 the server sends 384 surplus slots that the reader skips.
constexpr uint32_t OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  // 5136 is 2064 plus 384 * 8 = 3072 bytes for the surplus slots. This is the one record here that
  // shrinks at version 12.
  return protocolVersion > 11 ? 2064 : 5136;
}
// The size drops at version 12 although counters are added, because the extended record inside
// shrinks more. Versions 7 to 11 take 61 * 8 + 4 + 5136 = 5628 bytes, version 12 takes 91 * 8 + 4
// + 2064 = 2796. Do not assume that a newer version needs the larger buffer.
constexpr uint32_t OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 2796 : protocolVersion > 6 ? 5628 : protocolVersion == 6 ? 5548
                                     : protocolVersion == 5 ? 5476 : 160;
}
// Follows the dedupe size step by step: from version 5 to 6 both grow by 72 bytes, and from 11 to
// 12 both shrink by 2832. A change to the dedupe sizes has to be repeated here by hand.
constexpr uint32_t OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 3216 : protocolVersion > 6 ? 6048 : protocolVersion == 6 ? 5812
                                     : protocolVersion == 5 ? 5740 : 260;
}
// The CBT sizes have just one step, at 12, because the pipeline record has no CBT part before
// version 11. For lower versions they still return the version 11 layout.
constexpr uint32_t OSCLTTRN_CBT_VOLUME_THREAD_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 248 : 160;
}
constexpr uint32_t OSCLTTRN_CBT_OBJECT_THREAD_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 152 : 80;
}
constexpr uint32_t OSCLTTRN_CBT_RANDOM_READ_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 165 : 33;
}
// Of the 318 bytes gained at version 12, 292 come from nested records: 88 from the volume thread,
// 72 from the object thread and 132 from random read. The other 26 are fields of this record
// itself.
constexpr uint32_t OSCLTTRN_CBT_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion > 11 ? 3123 : 2805;
}
constexpr uint32_t OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(uint8_t protocolVersion) {
  // The tests run downwards and each relies on the ones before it: "> 7" means 8 to 10 only
  // because 11 and above have already returned. A new step has to be inserted in this order.
  if (protocolVersion > 11) return 5432;
  if (protocolVersion == 11) return 3794;
  if (protocolVersion > 7) return 985;
  if (protocolVersion == 7) return 932;
  if (protocolVersion == 6) return 528;
  if (protocolVersion == 5) return 460;
  // Version 4 and everything below it share the oldest layout.
  return 208;
}

// ---------------------------------------------------------------------------
// Size checks a parent makes on the u32 in front of each of these records.

inline constexpr NestedRecordCheck OSCLTTRN_NESTED_JOB_STATISTICS = OSCLTTRN_NESTED_RECORD_CHECK(JOB_STATISTICS, -9734);
// Each record type has its own negative code, so a size mismatch can be traced to the type that
// failed. Keep the codes distinct when adding one.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_DEDUPE_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(DEDUPE_STATISTICS, -9735);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CLIENT_PIPELINE_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CLIENT_PIPELINE_STATISTICS, -9736);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CALLBACK_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CALLBACK_STATISTICS, -9744);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_TRANSPORT_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(TRANSPORT_STATISTICS, -9745);
// Unlike the others, this line repeats the check's name where they name the constant.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_EXTENDED_DEDUPE_STATISTICS{
    "CHECK_OS_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE, CHECK_OS_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE=%u, number=%u",
    -9764};
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CLIENT_SCRATCHPAD_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CLIENT_SCRATCHPAD_STATISTICS, -9770);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_SERVER_SCRATCHPAD_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(SERVER_SCRATCHPAD_STATISTICS, -9772);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CA_STATISTICS = OSCLTTRN_NESTED_RECORD_CHECK(CA_STATISTICS, -9773);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CBT_STATISTICS = OSCLTTRN_NESTED_RECORD_CHECK(CBT_STATISTICS, -9776);
// One check serves both the allocation map and the difference map, so its code alone does not tell
// which of the two had the wrong size.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CBT_MAP_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CBT_MAP_STATISTICS, -9777);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CBT_VOLUME_THREAD_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CBT_VOLUME_THREAD_STATISTICS, -9778);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CBT_HASH_THREAD_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CBT_HASH_THREAD_STATISTICS, -9779);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CBT_OBJECT_THREAD_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CBT_OBJECT_THREAD_STATISTICS, -9780);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CBT_RANDOM_READ_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CBT_RANDOM_READ_STATISTICS, -9781);
// Shared in the same way by the record's two parents, the random read statistics and the pipeline
// statistics.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CLIENT_OVERLAPPED_READ_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(CLIENT_OVERLAPPED_READ_STATISTICS, -9787);
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_EXTENDED_CLIENT_STATISTICS =
    OSCLTTRN_NESTED_RECORD_CHECK(EXTENDED_CLIENT_STATISTICS, -9799);

// ---------------------------------------------------------------------------
// Codecs. Records that only travel from the server have no framing function.

OSCLTTRN_FRAME_FUNCTION(TransportStatisticsRecord, TransportStatisticsType);
// The same macro serves as declaration here, closed by a semicolon, and as the head of the
// definition in the source file, so the signatures cannot differ.
OSCLTTRN_UNFRAME_FUNCTION(TransportStatisticsRecord, TransportStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CallbackStatisticsRecord, CallbackStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CallbackStatisticsRecord, CallbackStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CAStatisticsRecord, CAStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CAStatisticsRecord, CAStatisticsType);
OSCLTTRN_FRAME_FUNCTION(ClientScratchPadStatisticsRecord, ClientScratchPadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(ClientScratchPadStatisticsRecord, ClientScratchPadStatisticsType);
// This and the next three are the records that are only received: server scratch-pad, extended
// dedupe, dedupe and job statistics. The transport record has both directions, since it is nested
// in the server's job statistics as well as in the client's pipeline statistics.
OSCLTTRN_UNFRAME_FUNCTION(ServerScratchPadStatisticsRecord, ServerScratchPadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(ExtendedDedupeStatisticsRecord, ExtendedDedupeStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(DedupeStatisticsRecord, DedupeStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(JobStatisticsRecord, JobStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CBTMapStatisticsRecord, CBTMapStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CBTMapStatisticsRecord, CBTMapStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CBTVolumeThreadStatisticsRecord, CBTVolumeThreadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CBTVolumeThreadStatisticsRecord, CBTVolumeThreadStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CBTHashThreadStatisticsRecord, CBTHashThreadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CBTHashThreadStatisticsRecord, CBTHashThreadStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CBTObjectThreadStatisticsRecord, CBTObjectThreadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CBTObjectThreadStatisticsRecord, CBTObjectThreadStatisticsType);
OSCLTTRN_FRAME_FUNCTION(ClientOverlappedReadStatisticsRecord, ClientOverlappedReadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(ClientOverlappedReadStatisticsRecord, ClientOverlappedReadStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CBTRandomReadStatisticsRecord, CBTRandomReadStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CBTRandomReadStatisticsRecord, CBTRandomReadStatisticsType);
OSCLTTRN_FRAME_FUNCTION(CBTStatisticsRecord, CBTStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(CBTStatisticsRecord, CBTStatisticsType);
OSCLTTRN_FRAME_FUNCTION(ExtendedClientStatisticsRecord, ExtendedClientStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(ExtendedClientStatisticsRecord, ExtendedClientStatisticsType);
OSCLTTRN_FRAME_FUNCTION(ClientPipelineStatisticsRecord, ClientPipelineStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(ClientPipelineStatisticsRecord, ClientPipelineStatisticsType);

// Wire layouts of the statistics records, in wire order. The number after
// each member is the first protocol version that carries it; 0 marks the
// members of the oldest layout (version 4), which every version carries.
#pragma once

#include "mod_transport/StatisticsFieldTable.h"
#include "mod_transport/StatisticsRecords.h"

namespace osclttrn::stats {

// ---------------------------------------------------------------------------
// Nested records.

inline constexpr auto kTransportStatisticsCodec =
    nestedCodec<TransportStatisticsType, &osCltTrnPrv_FrameOSTransportStatisticsRecord,
                &osCltTrnPrv_UnframeOSTransportStatisticsRecord>(
        &fixedSize<OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE>, OSCLTTRN_NESTED_TRANSPORT_STATISTICS);
// The size is a function of the version here, because the callback table gains fields at 7 and 12.
// The codecs stand before the tables, since a nested entry stores the address of its codec.
inline constexpr auto kCallbackStatisticsCodec =
    nestedCodec<CallbackStatisticsType, &osCltTrnPrv_FrameOSCallbackStatisticsRecord,
                &osCltTrnPrv_UnframeOSCallbackStatisticsRecord>(&OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE,
                                                                 OSCLTTRN_NESTED_CALLBACK_STATISTICS);
// fixedSize ignores the version, which holds only while each entry of the CA table starts at 0. A
// field added at a later version needs a size function instead.
inline constexpr auto kCAStatisticsCodec =
    nestedCodec<CAStatisticsType, &osCltTrnPrv_FrameOSCAStatisticsRecord, &osCltTrnPrv_UnframeOSCAStatisticsRecord>(
        &fixedSize<OSCLTTRN_CA_STATISTICS_RECORD_SIZE>, OSCLTTRN_NESTED_CA_STATISTICS);
// Frames and unframes, unlike the server's scratch-pad codec below, which has no frame function.
inline constexpr auto kClientScratchPadStatisticsCodec =
    nestedCodec<ClientScratchPadStatisticsType, &osCltTrnPrv_FrameOSClientScratchPadStatisticsRecord,
                &osCltTrnPrv_UnframeOSClientScratchPadStatisticsRecord>(
        &fixedSize<OSCLTTRN_CLIENT_SCRATCHPAD_STATISTICS_RECORD_SIZE>, OSCLTTRN_NESTED_CLIENT_SCRATCHPAD_STATISTICS);
// Unframe only: the frame pointer is null, and frameFields answers OSCLT_ERR_INTERNAL_ERROR when
// it meets such an entry at a version that carries it.
inline constexpr auto kServerScratchPadStatisticsCodec =
    unframeOnlyCodec<ServerScratchPadStatisticsType, &osCltTrnPrv_UnframeOSServerScratchPadStatisticsRecord>(
        &fixedSize<OSCLTTRN_SERVER_SCRATCHPAD_STATISTICS_RECORD_SIZE>, OSCLTTRN_NESTED_SERVER_SCRATCHPAD_STATISTICS);
// Needs a size per version although its kept fields start at 0: the skipped slots are on the wire
// only below 12.
inline constexpr auto kExtendedDedupeStatisticsCodec =
    unframeOnlyCodec<ExtendedDedupeStatisticsType, &osCltTrnPrv_UnframeOSExtendedDedupeStatisticsRecord>(
        &OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE, OSCLTTRN_NESTED_EXTENDED_DEDUPE_STATISTICS);
// Its size covers the nested extended record as well, from version 5 on, so a change to that
// record's layout changes this size too.
inline constexpr auto kDedupeStatisticsCodec =
    unframeOnlyCodec<DedupeStatisticsType, &osCltTrnPrv_UnframeOSDedupeStatisticsRecord>(
        &OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE, OSCLTTRN_NESTED_DEDUPE_STATISTICS);
// Shared by two tables, the random-read record and the client pipeline record; both carry it from
// 12. A layout change reaches both.
inline constexpr auto kClientOverlappedReadStatisticsCodec =
    nestedCodec<ClientOverlappedReadStatisticsType, &osCltTrnPrv_FrameOSClientOverlappedReadStatisticsRecord,
                &osCltTrnPrv_UnframeOSClientOverlappedReadStatisticsRecord>(
        &fixedSize<OSCLTTRN_CLIENT_OVERLAPPED_READ_STATISTICS_RECORD_SIZE>,
        OSCLTTRN_NESTED_CLIENT_OVERLAPPED_READ_STATISTICS);
// The template argument ties the codec to ExtendedClientStatisticsType; nesting it at a member of
// another type does not compile.
inline constexpr auto kExtendedClientStatisticsCodec =
    nestedCodec<ExtendedClientStatisticsType, &osCltTrnPrv_FrameOSExtendedClientStatisticsRecord,
                &osCltTrnPrv_UnframeOSExtendedClientStatisticsRecord>(
        &fixedSize<OSCLTTRN_EXTENDED_CLIENT_STATISTICS_RECORD_SIZE>, OSCLTTRN_NESTED_EXTENDED_CLIENT_STATISTICS);
// Serves both the allocation map and the difference map of the CBT record; the two entries differ
// only in their offset.
inline constexpr auto kCBTMapStatisticsCodec =
    nestedCodec<CBTMapStatisticsType, &osCltTrnPrv_FrameOSCBTMapStatisticsRecord,
                &osCltTrnPrv_UnframeOSCBTMapStatisticsRecord>(&fixedSize<OSCLTTRN_CBT_MAP_STATISTICS_RECORD_SIZE>,
                                                               OSCLTTRN_NESTED_CBT_MAP_STATISTICS);
// Per-version size: the table adds three scalars and four callback pairs at 12.
inline constexpr auto kCBTVolumeThreadStatisticsCodec =
    nestedCodec<CBTVolumeThreadStatisticsType, &osCltTrnPrv_FrameOSCBTVolumeThreadStatisticsRecord,
                &osCltTrnPrv_UnframeOSCBTVolumeThreadStatisticsRecord>(
        &OSCLTTRN_CBT_VOLUME_THREAD_STATISTICS_RECORD_SIZE, OSCLTTRN_NESTED_CBT_VOLUME_THREAD_STATISTICS);
// Fixed size, as the four fields of its table are present at every version.
inline constexpr auto kCBTHashThreadStatisticsCodec =
    nestedCodec<CBTHashThreadStatisticsType, &osCltTrnPrv_FrameOSCBTHashThreadStatisticsRecord,
                &osCltTrnPrv_UnframeOSCBTHashThreadStatisticsRecord>(
        &fixedSize<OSCLTTRN_CBT_HASH_THREAD_STATISTICS_RECORD_SIZE>, OSCLTTRN_NESTED_CBT_HASH_THREAD_STATISTICS);
// Per-version size: the table adds three scalars and three callback pairs at 12.
inline constexpr auto kCBTObjectThreadStatisticsCodec =
    nestedCodec<CBTObjectThreadStatisticsType, &osCltTrnPrv_FrameOSCBTObjectThreadStatisticsRecord,
                &osCltTrnPrv_UnframeOSCBTObjectThreadStatisticsRecord>(
        &OSCLTTRN_CBT_OBJECT_THREAD_STATISTICS_RECORD_SIZE, OSCLTTRN_NESTED_CBT_OBJECT_THREAD_STATISTICS);
// Per-version size: at 12 the record gains one scalar and a whole nested record with its own
// 4-byte length.
inline constexpr auto kCBTRandomReadStatisticsCodec =
    nestedCodec<CBTRandomReadStatisticsType, &osCltTrnPrv_FrameOSCBTRandomReadStatisticsRecord,
                &osCltTrnPrv_UnframeOSCBTRandomReadStatisticsRecord>(&OSCLTTRN_CBT_RANDOM_READ_STATISTICS_RECORD_SIZE,
                                                                      OSCLTTRN_NESTED_CBT_RANDOM_READ_STATISTICS);
// Has to stand after the codecs above only in reading order; what matters is that its size
// function sums the nested records at the same version, as each of them may grow with it.
inline constexpr auto kCBTStatisticsCodec =
    nestedCodec<CBTStatisticsType, &osCltTrnPrv_FrameOSCBTStatisticsRecord, &osCltTrnPrv_UnframeOSCBTStatisticsRecord>(
        &OSCLTTRN_CBT_STATISTICS_RECORD_SIZE, OSCLTTRN_NESTED_CBT_STATISTICS);

// ---------------------------------------------------------------------------
// Transport, callback and CA statistics.

#define F(M, V) OSCLTTRN_STATS_FIELD(TransportStatisticsType, M, V)
// Entry order is wire order, while the offset comes from the member itself. Members may therefore
// move within the struct without changing the wire, but moving a line here breaks the exchange
// with the peer. The open fills NegotiatedProtocolVersion in the context's own copy of this
// record.
inline constexpr FieldSpec kTransportStatisticsFields[] = {
    F(NegotiatedProtocolVersion, 0),         F(TotalFrameChecksumGenerationTime, 0),
    F(TotalFrameChecksumValidationTime, 0),  F(TotalBodyPayloadCompressionTime, 0),
    F(TotalBodyPayloadDecompressionTime, 0), F(TotalFrameSendTime, 0),
    F(TotalFrameReceiveTime, 0),             F(TotalFramedBytes, 0),
    F(TotalUnframedBytes, 0),                F(TotalBytesTransmitted, 0),
    F(TotalBytesReceived, 0),
};
#undef F

// Fields added at 7 and 12 sit inside the record, not at its end.
#define F(M, V) OSCLTTRN_STATS_FIELD(CallbackStatisticsType, M, V)
// Version 5 carries 6 of these fields, version 7 carries 16 and version 12 all 21.
// TransmitCallCount and ReceiveCallCount stay last at each version, so their position moves: they
// are fields 5 and 6 at version 5, but 15 and 16 at version 7. A reader using the wrong version
// would take other counters for them.
inline constexpr FieldSpec kCallbackStatisticsFields[] = {
    F(TotalTimeInThrottleCallback, 0),     F(TotalTimeInThrottleSleep, 0),   F(WriteCallCount, 0),
    F(ReadCallCount, 0),                   F(CloneCallCount, 7),             F(OpenParentCallCount, 7),
    F(CloseParentCallCount, 7),            F(ReadParentCallCount, 7),        F(OverlappedReadCallCount, 12),
    F(OverlappedReadSubmitCallCount, 12),  F(OverlappedReadGetEventCallCount, 12), F(VerifyCallCount, 12),
    F(FlushCallCount, 7),                  F(GetExtentRegionsCallCount, 7),  F(SeekWriteCallCount, 7),
    F(SeekReadCallCount, 7),               F(SeekCloneCallCount, 7),         F(SeekReadParentCallCount, 7),
    F(SeekReadOverlappedCallCount, 12),    F(TransmitCallCount, 0),          F(ReceiveCallCount, 0),
};
#undef F

// F is defined again before each table with that table's record type, so the offset and the kind
// come from the right struct. The matching #undef keeps a table from picking up the previous type.
#define F(M, V) OSCLTTRN_STATS_FIELD(CAStatisticsType, M, V)
// These zeros mean present whenever the record itself is. The client pipeline table carries the
// record from 8 only, so below 8 none of this is on the wire.
inline constexpr FieldSpec kCAStatisticsFields[] = {
    F(TotalTimeInWrapper, 0),       F(TotalTimeInCAS, 0),         F(EnabledFiltersBitMask, 0),
    F(DetectedDataTypesBitMask, 0), F(InterleavedStreamCount, 0), F(DataIdentified, 0),
};
#undef F

// ---------------------------------------------------------------------------
// Scratch-pad statistics.

#define F(M, V) OSCLTTRN_STATS_FIELD(ClientScratchPadStatisticsType, M, V)
// All 20 fields go together: the record appears as a whole at version 7 of the client pipeline
// table and has the same size from then on.
inline constexpr FieldSpec kClientScratchPadStatisticsFields[] = {
    F(TotalTimeInPartitionWrite, 0), F(TotalTimeInPartitionRead, 0),
    F(TotalTimeInFlush, 0),          F(TotalWriteRequestTime, 0),
    F(TotalReadRequestTime, 0),      F(TotalStatRequestTime, 0),
    F(TotalTruncateRequestTime, 0),  F(TotalSyncRequestTime, 0),
    F(WriteCallCount, 0),            F(ReadCallCount, 0),
    F(StatCallCount, 0),             F(FlushCallCount, 0),
    F(BytesWritten, 0),              F(BytesRead, 0),
    F(BytesOverwritten, 0),          F(RecordsWritten, 0),
    F(RecordsRead, 0),               F(TotalRecordProcessingThreadTime, 0),
    F(RecordCompressionTime, 0),     F(RecordEncryptionTime, 0),
};
#undef F

// The server's wire order: the overall total, the per-operation totals by
// operation name, bytes, records, then reading before writing.
#define F(M, V) OSCLTTRN_STATS_FIELD(ServerScratchPadStatisticsType, M, V)
// The record arrives inside the job statistics from version 7. Its 19 fields have no version
// limits of their own, which is what allows the fixed size in its codec.
inline constexpr FieldSpec kServerScratchPadStatisticsFields[] = {
    F(ScratchPadTotalMicroseconds, 0),
    F(ScratchPadCloseTotalMicroseconds, 0),
    F(ScratchPadCreateTotalMicroseconds, 0),
    F(ScratchPadLocateTotalMicroseconds, 0),
    F(ScratchPadOpenTotalMicroseconds, 0),
    F(ScratchPadReadTotalMicroseconds, 0),
    F(ScratchPadStatTotalMicroseconds, 0),
    F(ScratchPadSyncTotalMicroseconds, 0),
    F(ScratchPadTruncateTotalMicroseconds, 0),
    F(ScratchPadWriteAppendTotalMicroseconds, 0),
    F(ScratchPadWriteInPlaceTotalMicroseconds, 0),
    F(PhysicalBytesWritten, 0),
    F(PhysicalBytesRead, 0),
    F(LogicalBytesWritten, 0),
    F(LogicalBytesRead, 0),
    F(RecordsWritten, 0),
    F(RecordsRead, 0),
    F(TotalTimeInReading, 0),
    F(TotalTimeInWriting, 0),
};
#undef F

// ---------------------------------------------------------------------------
// Dedupe and job statistics (server to client only).

// 256 slots are kept; below 12 the server sends 384 more that are skipped.
#define F(M, V) OSCLTTRN_STATS_FIELD(ExtendedDedupeStatisticsType, M, V)
// StatisticsArray takes its element count from the member's declared length, so changing that
// length changes the wire size. The discard entry has to stay last, where the extra slots arrive.
// At version 11 it accounts for 384 * 8 = 3072 bytes and at 12 for none; without it those bytes
// would be left unread in the nested record.
inline constexpr FieldSpec kExtendedDedupeStatisticsFields[] = {
    F(SchemaVersion, 0),
    F(NumStatisticsElements, 0),
    F(StatisticsArray, 0),
    discardField(384, 0, 12),
};
#undef F

// The kind follows the member's declared type: changing a member from uint32_t to uint64_t also
// turns its 4 wire bytes into 8.
#define F(M, V) OSCLTTRN_STATS_FIELD(DedupeStatisticsType, M, V)
// Only 20 of these fields exist at version 4, where the record begins with ChunksRead,
// AverageReadFragmentationTimesTen and ChunksWritten. At 5 SegmentsRead comes first and ChunksRead
// second. The MessageCount members all start at 12, even where the matching time total starts at
// 0, 6 or 7, so an older server leaves them as the caller preset them. The nested record closes
// the table from 5 on.
inline constexpr FieldSpec kDedupeStatisticsFields[] = {
    F(SegmentsRead, 5),
    F(ChunksRead, 0),
    F(NewChunksRead, 5),
    F(PipelineBytesRead, 5),
    F(UserBytesRead, 5),
    F(NewChunkDataRead, 5),
    F(ContainerDataRead, 5),
    F(ContainerDataReadCompressionRatioTimesTen, 5),
    F(ItemMetaBytesRead, 5),
    F(ChunkMetaBytesRead, 5),
    F(AverageReadFragmentationTimesTen, 0),
    F(AverageContainerIndexesUsedTimesTen, 5),
    F(AverageContainerIndexCacheHitsTimesTen, 5),
    F(SegmentsWritten, 5),
    F(ChunksWritten, 0),
    F(NewChunksWritten, 0),
    F(UserNewChunksWritten, 6),
    F(CloneSegmentsWritten, 6),
    F(ChunkMetaBytesOverWritten, 5),
    F(UserBytesWritten, 5),
    F(NewChunkDataWritten, 5),
    F(ContainerDataWritten, 5),
    F(ContainerDataWrittenCompressionRatioTimesTen, 5),
    F(ItemMetaBytesWritten, 5),
    F(ChunkMetaBytesWritten, 5),
    F(AverageWriteFragmentationTimesTen, 0),
    F(AverageContainerIndexWritesTimesTen, 6),
    F(AverageCloneContextSwitchesTimesTen, 6),
    F(AverageMatchCandidatesTimesTen, 5),
    F(AverageCloneDerivedChunksTimesTen, 6),
    F(AverageMatchCandidatesUsedTimesTen, 5),
    F(AverageMatchCandidateCacheHitsTimesTen, 5),
    F(RequestBidManifestDataTransferred, 6),
    F(RequestManifestDataTransferred, 0),
    F(RequestChunkDataTransferred, 0),
    F(RequestByteDataTransferred, 0),
    F(ResponseBidManifestDataTransferred, 6),
    F(ResponseManifestDataTransferred, 0),
    F(ResponseChunkDataTransferred, 0),
    F(ResponseByteDataTransferred, 0),
    F(ParentBytesRead, 7),
    F(OverlappedBytesRead, 12),
    F(VerifyBytesRead, 12),
    F(MaximumParentsOpen, 12),
    F(GetSectionManifestTotalMicroseconds, 0),
    F(GetSectionChunksTotalMicroseconds, 0),
    F(BidKeyManifestTotalMicroseconds, 6),
    F(MatchSectionManifestTotalMicroseconds, 0),
    F(StoreSectionTotalMicroseconds, 0),
    F(ReadBytesTotalMicroseconds, 0),
    F(WriteBytesTotalMicroseconds, 0),
    F(CloneExtentTotalMicroseconds, 0),
    F(CloneItemTotalMicroseconds, 0),
    F(OpenParentTotalMicroseconds, 7),
    F(CloseParentTotalMicroseconds, 7),
    F(ReadParentExtentTotalMicroseconds, 7),
    F(ReadOverlappedExtentTotalMicroseconds, 12),
    F(ReadOverlappedExtentInFlightTimeMicroseconds, 12),
    F(VerifyExtentTotalMicroseconds, 12),
    F(FlushTotalMicroseconds, 0),
    F(SyncWriteBytesTotalMicroseconds, 7),
    F(SyncReadBytesTotalMicroseconds, 7),
    F(SyncWriteSectionsTotalMicroseconds, 7),
    F(SyncReadSectionsTotalMicroseconds, 7),
    F(SyncCloneExtentsTotalMicroseconds, 7),
    F(SyncReadParentExtentsTotalMicroseconds, 7),
    F(SyncReadOverlappedExtentsTotalMicroseconds, 12),
    F(MemberManifestTotalMicroseconds, 6),
    F(GetSectionManifestMessageCount, 12),
    F(GetSectionChunksMessageCount, 12),
    F(BidKeyManifestMessageCount, 12),
    F(MatchSectionManifestMessageCount, 12),
    F(StoreSectionMessageCount, 12),
    F(ReadBytesMessageCount, 12),
    F(WriteBytesMessageCount, 12),
    F(CloneExtentMessageCount, 12),
    F(CloneItemMessageCount, 12),
    F(OpenParentMessageCount, 12),
    F(CloseParentMessageCount, 12),
    F(ReadParentExtentMessageCount, 12),
    F(ReadOverlappedExtentMessageCount, 12),
    F(VerifyExtentMessageCount, 12),
    F(FlushMessageCount, 12),
    F(SyncWriteBytesMessageCount, 12),
    F(SyncReadBytesMessageCount, 12),
    F(SyncWriteSectionsMessageCount, 12),
    F(SyncReadSectionsMessageCount, 12),
    F(SyncCloneExtentsMessageCount, 12),
    F(SyncReadParentExtentsMessageCount, 12),
    F(SyncReadOverlappedExtentsMessageCount, 12),
    F(MemberManifestMessageCount, 12),
    OSCLTTRN_STATS_NESTED(DedupeStatisticsType, ExtendedDedupeStatistics, 5, kExtendedDedupeStatisticsCodec),
};
#undef F

// This record has no codec above, as no table here nests it; it is the outer record for the
// server's statistics.
#define F(M, V) OSCLTTRN_STATS_FIELD(JobStatisticsType, M, V)
// Version 4 carries 12 scalars and the dedupe record. Version 5 brings the scalars to 21 and adds
// the transport record, and 7 adds the scratch-pad record. The table can only be read:
// DedupeStatistics is present at each version and its codec has no frame function, so framing
// fails there, after the scalars were written.
inline constexpr FieldSpec kJobStatisticsFields[] = {
    F(RunTimeSeconds, 0),
    F(WriteModeTimeInSeconds, 0),
    F(ReadModeTimeInSeconds, 0),
    F(CloneModeTimeInSeconds, 5),
    F(BytesWritten, 0),
    F(DedupedBytesWritten, 0),
    F(MetaBytesWritten, 5),
    F(DedupeWriteRatioTimesTen, 0),
    F(WriteBytesTransmitted, 0),
    F(WriteBandwidthSavingRatioTimesTen, 0),
    F(BytesRead, 0),
    F(DedupedBytesRead, 5),
    F(DedupeReadRatioTimesTen, 5),
    F(ReadBytesReceived, 5),
    F(ReadBandwidthSavingRatioTimesTen, 5),
    F(BytesCloned, 5),
    F(WriteThroughput, 0),
    F(WriteBandwidth, 0),
    F(ReadThroughput, 0),
    F(ReadBandwidth, 5),
    F(CloneThroughput, 5),
    OSCLTTRN_STATS_NESTED(JobStatisticsType, DedupeStatistics, 0, kDedupeStatisticsCodec),
    OSCLTTRN_STATS_NESTED(JobStatisticsType, ServerTransportStatistics, 5, kTransportStatisticsCodec),
    OSCLTTRN_STATS_NESTED(JobStatisticsType, ServerScratchPadStatistics, 7, kServerScratchPadStatisticsCodec),
};
#undef F

// ---------------------------------------------------------------------------
// Changed-block-tracking map and thread statistics.

#define F(M, V) OSCLTTRN_STATS_FIELD(CBTMapStatisticsType, M, V)
// P takes a 16-byte member and treats it as two u64 in a row, the second at offset + 8. The
// member's two halves must therefore keep their order and width.
#define P(M, V) OSCLTTRN_STATS_PAIR(CBTMapStatisticsType, M, V)
// The three callback pairs take 3 * 16 = 48 wire bytes, with no length in front of them: a pair is
// not a nested record.
inline constexpr FieldSpec kCBTMapStatisticsFields[] = {
    F(TotalElapsedTime, 0), F(ThreadCount, 0),  F(BytesRead, 0),     F(AllocatedBlocks, 0),
    P(OpenCallback, 0),     P(ReadCallback, 0), P(CloseCallback, 0),
};
#undef P
#undef F

// The macros are bound to the volume thread record. Several members, such as OpenCallback and
// BytesRead, also exist in other records, so a wrong type here could compile and yield wrong
// offsets.
#define F(M, V) OSCLTTRN_STATS_FIELD(CBTVolumeThreadStatisticsType, M, V)
// A pair entry has one version for both of its halves; they appear on the wire together or not at
// all.
#define P(M, V) OSCLTTRN_STATS_PAIR(CBTVolumeThreadStatisticsType, M, V)
// The additions at 12 are spread over the table: HashesRead comes third, ahead of BytesRead, and
// the two throttle fields stand before the callback pairs. At 11 there are 6 scalars and 7 pairs,
// the pairs taking 7 * 16 = 112 bytes. From 12 there are 9 scalars and 11 pairs, the pairs taking
// 176 bytes.
inline constexpr FieldSpec kCBTVolumeThreadStatisticsFields[] = {
    F(TotalTime, 0),
    F(TimeWaitingForBlocks, 0),
    F(HashesRead, 12),
    F(BytesRead, 0),
    F(BytesWritten, 0),
    F(BytesUnmapped, 0),
    F(FindAllocatedExtentTime, 0),
    F(ThrottleBytesPerSecond, 12),
    F(ThrottleTime, 12),
    P(OpenCallback, 0),
    P(ReadCallback, 0),
    P(ReadAdviseCallback, 0),
    P(WriteCallback, 0),
    P(UnmapCallback, 0),
    P(FlushCallback, 0),
    P(CloseCallback, 0),
    P(GetSectionManifestCallback, 12),
    P(GetSectionChunksCallback, 12),
    P(MatchSectionManifestCallback, 12),
    P(StoreSectionCallback, 12),
};
#undef P
#undef F

#define F(M, V) OSCLTTRN_STATS_FIELD(CBTHashThreadStatisticsType, M, V)
// No entry depends on the version, so a new member needs both a line here and a size function in
// place of fixedSize in the codec.
inline constexpr FieldSpec kCBTHashThreadStatisticsFields[] = {
    F(TotalTime, 0),
    F(TimeWaitingForBlocks, 0),
    F(ChunksHashed, 0),
    F(MaxHashingThreadsUsed, 0),
};
#undef F

#define F(M, V) OSCLTTRN_STATS_FIELD(CBTObjectThreadStatisticsType, M, V)
#define P(M, V) OSCLTTRN_STATS_PAIR(CBTObjectThreadStatisticsType, M, V)
// Below 12 the record is ten scalars without a pair. From 12 two scalars enter after
// TimeWaitingForBlocks, and VolumeChunkBytesRead with three pairs goes at the end. An 11 reader
// given a 12 record would thus go wrong at the third field already, not just miss the tail.
inline constexpr FieldSpec kCBTObjectThreadStatisticsFields[] = {
    F(TotalTime, 0),
    F(TimeWaitingForBlocks, 0),
    F(UnallocatedSections, 12),
    F(UnallocatedBlocksInAllocatedSections, 12),
    F(ParentGetSectionManifestTime, 0),
    F(ChildGetSectionManifestTime, 0),
    F(MatchSectionManifestTime, 0),
    F(ParentGetSectionChunksTime, 0),
    F(ChildGetSectionChunksTime, 0),
    F(StoreSectionTime, 0),
    F(ReadBytesTime, 0),
    F(CloneExtentTime, 0),
    F(VolumeChunkBytesRead, 12),
    P(VolumeGetSectionChunksCallback, 12),
    P(VolumeMatchSectionManifestCallback, 12),
    P(VolumeStoreSectionCallback, 12),
};
#undef P
#undef F

// ---------------------------------------------------------------------------
// Overlapped-read and random-read statistics.

#define F(M, V) OSCLTTRN_STATS_FIELD(ClientOverlappedReadStatisticsType, M, V)
// The record has no version limits itself; both tables that nest it put the limit at 12 on their
// own entry. Its 15 fields are read in this order, totals before maxima, except that
// MaximumQueueDepth comes fourth.
inline constexpr FieldSpec kClientOverlappedReadStatisticsFields[] = {
    F(TotalRequestCount, 0),
    F(TotalSubRequestCount, 0),
    F(QueueDepthTimesMicroseconds, 0),
    F(MaximumQueueDepth, 0),
    F(TotalPreQueueTimeMicroseconds, 0),
    F(TotalQueuedTimeMicroseconds, 0),
    F(TotalServiceTimeMicroseconds, 0),
    F(TotalCompletionTimeMicroseconds, 0),
    F(TotalCallbackTimeMicroseconds, 0),
    F(MaximumPreQueueTimeMicroseconds, 0),
    F(MaximumQueuedTimeMicroseconds, 0),
    F(MaximumServiceTimeMicroseconds, 0),
    F(MaximumCompletionTimeMicroseconds, 0),
    F(MaximumCallbackTimeMicroseconds, 0),
    F(MaximumLatencyMicroseconds, 0),
};
#undef F

#define F(M, V) OSCLTTRN_STATS_FIELD(CBTRandomReadStatisticsType, M, V)
// The leading byte is a boolean entry, so unframing refuses a value above 1; as a plain F entry
// the same uint8_t would accept any byte. At 11 the record ends after ReadParentExtentTime. From
// 12 one more scalar follows, then a 4-byte length and the overlapped-read record.
inline constexpr FieldSpec kCBTRandomReadStatisticsFields[] = {
    OSCLTTRN_STATS_BOOLEAN(CBTRandomReadStatisticsType, UsedReadParentExtents, 0),
    F(SeekToReadBytesTime, 0),
    F(ReadBytesTime, 0),
    F(SeekToReadParentExtentsTime, 0),
    F(ReadParentExtentTime, 0),
    F(SeekToReadOverlappedExtentsTime, 12),
    OSCLTTRN_STATS_NESTED(CBTRandomReadStatisticsType, OverlappedReadStatistics, 12,
                          kClientOverlappedReadStatisticsCodec),
};
#undef F

// ---------------------------------------------------------------------------
// Changed-block-tracking, extended client and client pipeline statistics.

#define F(M, V) OSCLTTRN_STATS_FIELD(CBTStatisticsType, M, V)
// B has to be chosen by hand: F would accept the same uint8_t member, but without the range check
// on arrival.
#define B(M, V) OSCLTTRN_STATS_BOOLEAN(CBTStatisticsType, M, V)
// E is for u32 members that travel as one byte. With F the member would compile as well and take 4
// wire bytes, shifting everything after it.
#define E(M, V) OSCLTTRN_STATS_ENUM8(CBTStatisticsType, M, V)
// C names the codec; its record type has to equal the type of member M, or the entry does not
// compile.
#define N(M, V, C) OSCLTTRN_STATS_NESTED(CBTStatisticsType, M, V, C)
// The first four entries take one wire byte each, 4 in all, although each of the three
// enumerations fills 4 bytes in memory. The nested records get the version of the outer one: at 11
// RandomReadStatistics arrives without its overlapped-read part. The six fields that start at 12
// stand in three places, five between VolumeBlockSize and DataJobIDs and CheckpointTime just
// before the last nested record.
inline constexpr FieldSpec kCBTStatisticsFields[] = {
    B(RolledUp, 0),
    E(JobType, 0),
    E(JobSubType, 0),
    E(BackupFormat, 0),
    F(StreamCount, 0),
    F(ObjectCount, 0),
    F(VolumeSize, 0),
    F(VolumeBlockSize, 0),
    F(SectionSize, 12),
    B(ZeroDetectionEnabled, 12),
    B(DeduplicatingVolume, 12),
    F(MaximumBulkRequests, 12),
    F(MaximumMapBlocksAhead, 12),
    F(DataJobIDs, 0),
    F(TeamedDataJobUUIDs, 0),
    F(DataJobRunTimes, 0),
    N(AllocationMapStatistics, 0, kCBTMapStatisticsCodec),
    N(DifferenceMapStatistics, 0, kCBTMapStatisticsCodec),
    N(VolumeThreadStatistics, 0, kCBTVolumeThreadStatisticsCodec),
    N(HashThreadStatistics, 0, kCBTHashThreadStatisticsCodec),
    N(ObjectThreadStatistics, 0, kCBTObjectThreadStatisticsCodec),
    F(CheckpointTime, 12),
    N(RandomReadStatistics, 0, kCBTRandomReadStatisticsCodec),
};
#undef N
#undef E
#undef B
#undef F

// The record is nested in the client pipeline table from 12.
#define F(M, V) OSCLTTRN_STATS_FIELD(ExtendedClientStatisticsType, M, V)
// Looks like the extended dedupe table but has no discard entry: the record is carried from 12
// only, so there are no older, longer layouts to step over. The array is on the wire in full;
// NumStatisticsElements does not shorten it, as the engine works from the declared length.
inline constexpr FieldSpec kExtendedClientStatisticsFields[] = {
    F(SchemaVersion, 0),
    F(NumStatisticsElements, 0),
    F(StatisticsArray, 0),
};
#undef F

// F serves the pipeline's own scalars; the records it contains go through N below, which puts a
// 4-byte size before each.
#define F(M, V) OSCLTTRN_STATS_FIELD(ClientPipelineStatisticsType, M, V)
// N is defined again because the earlier one was bound to the CBT record. M still has to be a
// member held by value, since the codec reads and writes at the member's own address.
#define N(M, V, C) OSCLTTRN_STATS_NESTED(ClientPipelineStatisticsType, M, V, C)
// The high and low bandwidth members do not share versions: HighBWRead entries start at 0,
// LowBWRead at 6, so the low one enters in front of an older field. DataLogLevel is the only
// scalar added at 8. The nested records close the table in order of their first version: two at 5,
// then one each at 7, 8 and 11, and two more at 12. Their lengths alone take 5 * 4 = 20 bytes at
// 11 and 28 at 12. Each is laid out at the outer version, so CallbackStatistics at 5 holds just 6
// fields.
inline constexpr FieldSpec kClientPipelineStatisticsFields[] = {
    F(NumberOfLowBWWritePipelines, 0),
    F(NumberOfHighBWWritePipelines, 0),
    F(NumberOfLowBWReadPipelines, 6),
    F(NumberOfHighBWReadPipelines, 0),
    F(NumberOfWriteSectionPipelines, 5),
    F(NumberOfReadSectionPipelines, 5),
    F(NumberOfCloneExtentPipelines, 5),
    F(NumberOfLowBWReadParentExtentPipelines, 7),
    F(NumberOfHighBWReadParentExtentPipelines, 7),
    F(NumberOfLowBWReadOverlappedExtentPipelines, 12),
    F(NumberOfHighBWReadOverlappedExtentPipelines, 12),
    F(LastLowBWWriteDataBufferSize, 0),
    F(LastHighBWWriteDataBufferSize, 0),
    F(LastLowBWReadDataBufferSize, 6),
    F(LastHighBWReadDataBufferSize, 0),
    F(LastWriteSectionDataBufferSize, 5),
    F(LastReadSectionDataBufferSize, 5),
    F(LastCloneExtentCacheSize, 5),
    F(LastLowBWReadParentExtentDataBufferSize, 7),
    F(LastHighBWReadParentExtentDataBufferSize, 7),
    F(LastLowBWReadOverlappedExtentDataBufferSize, 12),
    F(LastLowBWReadOverlappedExtentMaximumQueuedRequests, 12),
    F(LastLowBWReadOverlappedExtentMaximumRequestsInFlight, 12),
    F(LastHighBWReadOverlappedExtentDataBufferSize, 12),
    F(LastHighBWReadOverlappedExtentMaximumQueuedRequests, 12),
    F(LastHighBWReadOverlappedExtentMaximumRequestsInFlight, 12),
    F(ThreadCount, 0),
    F(DataLogLevel, 8),
    F(LowBWBytesWritten, 0),
    F(HighBWBytesWritten, 0),
    F(LowBWBytesRead, 6),
    F(HighBWBytesRead, 0),
    F(WriteSectionBytesWritten, 5),
    F(ReadSectionBytesRead, 5),
    F(BytesCloned, 5),
    F(LowBWParentBytesRead, 7),
    F(HighBWParentBytesRead, 7),
    F(LowBWOverlappedBytesRead, 12),
    F(HighBWOverlappedBytesRead, 12),
    F(BytesVerified, 12),
    F(TotalChunkingTime, 0),
    F(ChunkingCallCount, 0),
    F(TotalHashingTime, 0),
    F(HashingCallCount, 0),
    F(TotalPopulateManifestBufferTime, 0),
    F(TotalMarkNewChunksTime, 0),
    F(TotalChunkCompressionTime, 0),
    F(TotalChunkDecompressionTime, 5),
    F(TotalChunkEncryptionTime, 6),
    F(TotalChunkDecryptionTime, 6),
    F(TotalPopulateChunkBufferTime, 0),
    F(TotalBidSectionManifestTime, 6),
    F(BidSectionManifestCallCount, 6),
    F(TotalMatchSectionManifestTime, 0),
    F(TotalStoreSectionTime, 0),
    F(TotalGetExtentRegionsTime, 6),
    F(TotalGetSectionManifestTime, 5),
    F(TotalGetSectionChunksTime, 5),
    F(TotalReadBytesTime, 7),
    F(TotalWriteBytesTime, 7),
    F(TotalCloneExtentTime, 7),
    F(TotalOpenParentTime, 7),
    F(TotalCloseParentTime, 7),
    F(TotalReadParentExtentTime, 7),
    F(TotalReadOverlappedExtentTime, 12),
    F(TotalReadOverlappedExtentInFlightTime, 12),
    F(TotalVerifyExtentTime, 12),
    F(TotalFlushTime, 7),
    F(TotalSeekToWriteBytesTime, 7),
    F(TotalSeekToReadBytesTime, 7),
    F(TotalSeekToWriteSectionsTime, 7),
    F(TotalSeekToReadSectionsTime, 7),
    F(TotalSeekToCloneExtentsTime, 7),
    F(TotalSeekToReadParentExtentsTime, 7),
    F(TotalSeekToReadOverlappedExtentsTime, 12),
    F(TotalChunkHashThreadTime, 0),
    F(TotalMatchStoreThreadTime, 0),
    F(NumberOfTransactions, 0),
    F(TotalWriteBytesThreadTime, 0),
    F(TotalReadBytesThreadTime, 0),
    F(TotalTimeInLowBWWritePipeline, 0),
    F(TotalTimeInHighBWWritePipeline, 0),
    F(TotalTimeInLowBWReadPipeline, 6),
    F(TotalTimeInHighBWReadPipeline, 0),
    F(TotalTimeInWriteSectionPipeline, 5),
    F(TotalTimeInReadSectionPipeline, 5),
    F(TotalTimeInCloneExtentPipeline, 5),
    F(TotalTimeInLowBWReadParentExtentPipeline, 7),
    F(TotalTimeInHighBWReadParentExtentPipeline, 7),
    F(TotalTimeInLowBWReadOverlappedExtentPipeline, 12),
    F(TotalTimeInHighBWReadOverlappedExtentPipeline, 12),
    N(CallbackStatistics, 5, kCallbackStatisticsCodec),
    N(TransportStatistics, 5, kTransportStatisticsCodec),
    N(ScratchPadStatistics, 7, kClientScratchPadStatisticsCodec),
    N(CAStatistics, 8, kCAStatisticsCodec),
    N(ChangedBlockTrackingStatistics, 11, kCBTStatisticsCodec),
    N(OverlappedReadStatistics, 12, kClientOverlappedReadStatisticsCodec),
    N(ExtendedClientStatistics, 12, kExtendedClientStatisticsCodec),
};
#undef N
#undef F

}  // namespace osclttrn::stats

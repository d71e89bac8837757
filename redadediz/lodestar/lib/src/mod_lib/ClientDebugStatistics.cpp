// Dumps of the statistics records: the client's pipeline statistics with the
// records nested in it, and the server's job, dedupe and scratch pad
// statistics. Field lines read "<label>.<field> = <value>."; a nested record
// is announced by "<label>.<member>" alone.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "mod_lib/ClientDebug.h"

using rdbgprv::Dump;
using rdbgprv::trueFalse;

namespace {

// One counter line of a statistics record.
template <typename Record>
struct Counter {
  // The text printed after the label. It is a bare pointer, so it must outlive the table;
  // RDBGPRV_COUNTER supplies a string literal, which does.
  const char* name;
  // Which field to read, held as a pointer to member, so one table serves every instance of the
  // record. The type admits 64-bit fields only: naming a uint32_t field in a table does not
  // compile, which keeps the values in step with the %lu in counterLines.
  uint64_t Record::*member;
};
template <typename Record>
struct Counter32 {
  const char* name;
  uint32_t Record::*member;
};
// Builds a table row from one field name, so the printed name and the field read cannot drift
// apart. For example, RDBGPRV_COUNTER(Dedupe, ChunksRead) becomes Counter<Dedupe>{"ChunksRead",
// &Dedupe::ChunksRead}. Renaming a field in the record therefore also renames it in the log.
#define RDBGPRV_COUNTER(Record, name) \
  Counter<Record> { #name, &Record::name }

// Prints a whole table against one record, a line per row in table order. Record is deduced from
// both the record and the table, so pairing a record with another type's table fails to compile. N
// comes from the array itself, so adding a row needs no change here.
template <typename Record, size_t N>
void counterLines(const Dump& dump, const char* label, const Record& record, const Counter<Record> (&counters)[N]) {
  for (const Counter<Record>& counter : counters) {
    // The member access binds tighter than .*, so this reads the field that counter.member points
    // to. A ChunksRead of 7 prints as "DedupeStatistics.ChunksRead = 7.". The %lu relies on
    // uint64_t being unsigned long, as on 64-bit Linux.
    RDBGPRV_LINE(dump, "%s.%s = %lu.", label, counter.name, record.*counter.member);
  }
}

// Ties a nested record to its parent. Nested dumps start their lines with their own label and not
// with the parent's, so this line is what shows where the lines after it belong.
void announce(const Dump& dump, const char* label, const char* member) { RDBGPRV_LINE(dump, "%s.%s", label, member); }

// The statistics element walk: two named elements a line, at most the
// record's own array (a count from the server bounds nothing). The caller
// has tested the level once; the texts are formatted only then.
void elementWalk(const Dump& dump, const char* label, uint64_t numberOfElements, const uint64_t* values,
                 uint32_t capacity, const char* (*nameOf)(uint32_t)) {
  // One formatted element takes at least 66 characters: 5 for the index, 44 for the name, 12 for
  // the value and 5 for the separators. A pair takes 132, and 148 if both values have 20 digits,
  // so names of up to 44 characters fit; longer ones may be cut at the end of the buffer.
  char buffer[160];
  size_t length = 0;
  // Counts named elements over the whole walk and is not reset for each line; only whether it is
  // odd or even matters.
  uint32_t named = 0;
  // The comparison is done in 64 bits, so a huge count cannot wrap before it is limited. With a
  // capacity of 256, a count of 5000000000 gives 256 and a count of 10 gives 10. The result never
  // exceeds a uint32_t, so the loop index cannot overflow.
  const uint64_t last = numberOfElements < capacity ? numberOfElements : capacity;
  for (uint32_t index = 0; index < last; ++index) {
    const char* name = nameOf(index);
    // Elements without a name are left out, but the printed index is still the array position, so
    // gaps in the numbering show where they were. nameOf must not return null, as its first
    // character is read here.
    if (name[0] != '\0') {
      const int n = std::snprintf(buffer + length, sizeof buffer - length, "[%3u] %-44s = %-12lu ", index, name,
                                  values[index]);
      // A negative result is a formatting error and ends the walk. The length is not advanced, so
      // the print after the loop still covers an element collected before it.
      if (n < 0) break;
      // snprintf returns the length the full text would have had, not what it stored. Without the
      // limit, a cut text could push length past the buffer, and the size left for the next call
      // would wrap round to a huge number. At 159 one byte remains, which holds the terminator.
      length = std::min(length + static_cast<size_t>(n), sizeof buffer - 1);
      ++named;
    }
    // A line goes out after every second named element. Unnamed elements that follow it leave the
    // count even, so the length test is what keeps the same line from being printed again.
    if (named % 2 == 0 && length != 0) {
      dump.line(__LINE__, "%s.StatisticsArray : %s", label, buffer);
      length = 0;
    }
  }
  // Prints the last element when the number of named ones is odd. With names at 0, 3 and 5, the
  // loop prints 0 and 3 together and this prints 5 alone.
  if (length != 0) dump.line(__LINE__, "%s.StatisticsArray : %s", label, buffer);
}

// A self-describing counter array: its schema, its element count and the walk.
template <typename Extended>
void extendedStatisticsLines(const Dump& dump, const char* label, const Extended& extended,
                             const char* (*nameOf)(uint32_t)) {
  // Works for any record with SchemaVersion, NumStatisticsElements and a StatisticsArray of 64-bit
  // values; the client and the dedupe records both come through here and differ in their label and
  // name function.
  RDBGPRV_LINE(dump, "%s.SchemaVersion = %lu.", label, extended.SchemaVersion);
  // This is the count as the record states it, before elementWalk limits it, so it can be larger
  // than the highest index that follows.
  RDBGPRV_LINE(dump, "%s.NumStatisticsElements = %lu.", label, extended.NumStatisticsElements);
  // The capacity is taken from the declared size of the array, so resizing the array in the record
  // needs no change here. This holds only while StatisticsArray is a true array; a plain pointer
  // has no std::size.
  elementWalk(dump, label, extended.NumStatisticsElements, extended.StatisticsArray,
              static_cast<uint32_t>(std::size(extended.StatisticsArray)), nameOf);
}

// Adapts the dedupe name lookup to the uint32_t parameter that elementWalk expects; a function
// taking int32_t does not convert to that pointer type.
const char* extendedDedupeName(uint32_t index) {
  // An index such as 2147483648 does not fit in int32_t, so it is answered here and never reaches
  // the lookup as a negative number.
  return index > INT32_MAX ? "" : rDbgPrv_ExtendedDedupeStatisticToString(static_cast<int32_t>(index));
}

using CallbackStatistics = CallbackStatisticsType;
// The order of the rows is the order of the log lines. A field added to the record stays out of
// the log until it gets a row here, and no size check points out that it is missing.
constexpr Counter<CallbackStatistics> kCallbackCounters[] = {
    RDBGPRV_COUNTER(CallbackStatistics, TotalTimeInThrottleCallback),
    RDBGPRV_COUNTER(CallbackStatistics, TotalTimeInThrottleSleep),
    RDBGPRV_COUNTER(CallbackStatistics, WriteCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, ReadCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, CloneCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, OpenParentCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, CloseParentCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, ReadParentCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, OverlappedReadCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, OverlappedReadSubmitCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, OverlappedReadGetEventCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, VerifyCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, FlushCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, GetExtentRegionsCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, SeekWriteCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, SeekReadCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, SeekCloneCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, SeekReadParentCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, SeekReadOverlappedCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, TransmitCallCount),
    RDBGPRV_COUNTER(CallbackStatistics, ReceiveCallCount),
};

using TransportStatistics = TransportStatisticsType;
// Shared by client and server figures: the pipeline dump, the job dump and the command transport
// context dump all reach this table, so a row added or moved here changes the output of all three.
constexpr Counter<TransportStatistics> kTransportCounters[] = {
    RDBGPRV_COUNTER(TransportStatistics, NegotiatedProtocolVersion),
    RDBGPRV_COUNTER(TransportStatistics, TotalFrameChecksumGenerationTime),
    RDBGPRV_COUNTER(TransportStatistics, TotalFrameChecksumValidationTime),
    RDBGPRV_COUNTER(TransportStatistics, TotalBodyPayloadCompressionTime),
    RDBGPRV_COUNTER(TransportStatistics, TotalBodyPayloadDecompressionTime),
    RDBGPRV_COUNTER(TransportStatistics, TotalFrameSendTime),
    RDBGPRV_COUNTER(TransportStatistics, TotalFrameReceiveTime),
    RDBGPRV_COUNTER(TransportStatistics, TotalFramedBytes),
    RDBGPRV_COUNTER(TransportStatistics, TotalUnframedBytes),
    RDBGPRV_COUNTER(TransportStatistics, TotalBytesTransmitted),
    RDBGPRV_COUNTER(TransportStatistics, TotalBytesReceived),
};

using ClientScratchPad = ClientScratchPadStatisticsType;
// Separate from the server's scratch pad table further down, because the two records are different
// types with different fields even where some names agree, such as RecordsWritten.
constexpr Counter<ClientScratchPad> kClientScratchPadCounters[] = {
    RDBGPRV_COUNTER(ClientScratchPad, TotalTimeInPartitionWrite),
    RDBGPRV_COUNTER(ClientScratchPad, TotalTimeInPartitionRead),
    RDBGPRV_COUNTER(ClientScratchPad, TotalTimeInFlush),
    RDBGPRV_COUNTER(ClientScratchPad, TotalWriteRequestTime),
    RDBGPRV_COUNTER(ClientScratchPad, TotalReadRequestTime),
    RDBGPRV_COUNTER(ClientScratchPad, TotalStatRequestTime),
    RDBGPRV_COUNTER(ClientScratchPad, TotalTruncateRequestTime),
    RDBGPRV_COUNTER(ClientScratchPad, TotalSyncRequestTime),
    RDBGPRV_COUNTER(ClientScratchPad, WriteCallCount),
    RDBGPRV_COUNTER(ClientScratchPad, ReadCallCount),
    RDBGPRV_COUNTER(ClientScratchPad, StatCallCount),
    RDBGPRV_COUNTER(ClientScratchPad, FlushCallCount),
    RDBGPRV_COUNTER(ClientScratchPad, BytesWritten),
    RDBGPRV_COUNTER(ClientScratchPad, BytesRead),
    RDBGPRV_COUNTER(ClientScratchPad, BytesOverwritten),
    RDBGPRV_COUNTER(ClientScratchPad, RecordsWritten),
    RDBGPRV_COUNTER(ClientScratchPad, RecordsRead),
    RDBGPRV_COUNTER(ClientScratchPad, TotalRecordProcessingThreadTime),
    RDBGPRV_COUNTER(ClientScratchPad, RecordCompressionTime),
    RDBGPRV_COUNTER(ClientScratchPad, RecordEncryptionTime),
};

using OverlappedRead = ClientOverlappedReadStatisticsType;
// Used twice in a full pipeline dump when there is changed block tracking data: once for the
// random read group inside it and once for the pipeline's own record.
constexpr Counter<OverlappedRead> kOverlappedReadCounters[] = {
    RDBGPRV_COUNTER(OverlappedRead, TotalRequestCount),
    RDBGPRV_COUNTER(OverlappedRead, TotalSubRequestCount),
    RDBGPRV_COUNTER(OverlappedRead, QueueDepthTimesMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumQueueDepth),
    RDBGPRV_COUNTER(OverlappedRead, TotalPreQueueTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, TotalQueuedTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, TotalServiceTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, TotalCompletionTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, TotalCallbackTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumPreQueueTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumQueuedTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumServiceTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumCompletionTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumCallbackTimeMicroseconds),
    RDBGPRV_COUNTER(OverlappedRead, MaximumLatencyMicroseconds),
};

// The client pipeline statistics lines: the Last... sizes and ThreadCount are
// 32-bit, every other field 64-bit.
using Pipeline = ClientPipelineStatisticsType;
// One row of a table that mixes field widths, which Counter cannot do. Exactly one of the two
// member pointers must be set. The dump tests wide first and otherwise reads through narrow
// without a test, so a row with both null would have undefined behavior.
struct PipelineField {
  const char* name;
  uint64_t Pipeline::*wide;
  uint32_t Pipeline::*narrow;
};
// The two macros put nullptr in the slot for the other width. Choosing the wrong one does not
// compile, because a pointer to a 32-bit member does not convert to a pointer to a 64-bit one or
// the reverse. Both are undefined again after the table.
#define RDBGPRV_WIDE(name) {#name, &Pipeline::name, nullptr}
#define RDBGPRV_NARROW(name) {#name, nullptr, &Pipeline::name}
// Keeping both widths in one table lets the 32-bit sizes print between the pipeline counts and the
// byte totals. Splitting the table by width would change the order of the log. The nested records
// are not listed; the dump function handles them after the loop.
constexpr PipelineField kPipelineFields[] = {
    RDBGPRV_WIDE(NumberOfLowBWWritePipelines),
    RDBGPRV_WIDE(NumberOfHighBWWritePipelines),
    RDBGPRV_WIDE(NumberOfLowBWReadPipelines),
    RDBGPRV_WIDE(NumberOfHighBWReadPipelines),
    RDBGPRV_WIDE(NumberOfWriteSectionPipelines),
    RDBGPRV_WIDE(NumberOfReadSectionPipelines),
    RDBGPRV_WIDE(NumberOfCloneExtentPipelines),
    RDBGPRV_WIDE(NumberOfLowBWReadParentExtentPipelines),
    RDBGPRV_WIDE(NumberOfHighBWReadParentExtentPipelines),
    RDBGPRV_WIDE(NumberOfLowBWReadOverlappedExtentPipelines),
    RDBGPRV_WIDE(NumberOfHighBWReadOverlappedExtentPipelines),
    RDBGPRV_NARROW(LastLowBWWriteDataBufferSize),
    RDBGPRV_NARROW(LastHighBWWriteDataBufferSize),
    RDBGPRV_NARROW(LastLowBWReadDataBufferSize),
    RDBGPRV_NARROW(LastHighBWReadDataBufferSize),
    RDBGPRV_NARROW(LastWriteSectionDataBufferSize),
    RDBGPRV_NARROW(LastReadSectionDataBufferSize),
    RDBGPRV_NARROW(LastCloneExtentCacheSize),
    RDBGPRV_NARROW(LastLowBWReadParentExtentDataBufferSize),
    RDBGPRV_NARROW(LastHighBWReadParentExtentDataBufferSize),
    RDBGPRV_NARROW(LastLowBWReadOverlappedExtentDataBufferSize),
    RDBGPRV_NARROW(LastLowBWReadOverlappedExtentMaximumQueuedRequests),
    RDBGPRV_NARROW(LastLowBWReadOverlappedExtentMaximumRequestsInFlight),
    RDBGPRV_NARROW(LastHighBWReadOverlappedExtentDataBufferSize),
    RDBGPRV_NARROW(LastHighBWReadOverlappedExtentMaximumQueuedRequests),
    RDBGPRV_NARROW(LastHighBWReadOverlappedExtentMaximumRequestsInFlight),
    RDBGPRV_NARROW(ThreadCount),
    RDBGPRV_WIDE(LowBWBytesWritten),
    RDBGPRV_WIDE(HighBWBytesWritten),
    RDBGPRV_WIDE(LowBWBytesRead),
    RDBGPRV_WIDE(HighBWBytesRead),
    RDBGPRV_WIDE(WriteSectionBytesWritten),
    RDBGPRV_WIDE(ReadSectionBytesRead),
    RDBGPRV_WIDE(BytesCloned),
    RDBGPRV_WIDE(LowBWParentBytesRead),
    RDBGPRV_WIDE(HighBWParentBytesRead),
    RDBGPRV_WIDE(LowBWOverlappedBytesRead),
    RDBGPRV_WIDE(HighBWOverlappedBytesRead),
    RDBGPRV_WIDE(BytesVerified),
    RDBGPRV_WIDE(TotalChunkingTime),
    RDBGPRV_WIDE(ChunkingCallCount),
    RDBGPRV_WIDE(TotalHashingTime),
    RDBGPRV_WIDE(HashingCallCount),
    RDBGPRV_WIDE(TotalPopulateManifestBufferTime),
    RDBGPRV_WIDE(TotalMarkNewChunksTime),
    RDBGPRV_WIDE(TotalChunkCompressionTime),
    RDBGPRV_WIDE(TotalChunkDecompressionTime),
    RDBGPRV_WIDE(TotalChunkEncryptionTime),
    RDBGPRV_WIDE(TotalChunkDecryptionTime),
    RDBGPRV_WIDE(TotalPopulateChunkBufferTime),
    RDBGPRV_WIDE(TotalBidSectionManifestTime),
    RDBGPRV_WIDE(BidSectionManifestCallCount),
    RDBGPRV_WIDE(TotalMatchSectionManifestTime),
    RDBGPRV_WIDE(TotalStoreSectionTime),
    RDBGPRV_WIDE(TotalGetExtentRegionsTime),
    RDBGPRV_WIDE(TotalGetSectionManifestTime),
    RDBGPRV_WIDE(TotalGetSectionChunksTime),
    RDBGPRV_WIDE(TotalReadBytesTime),
    RDBGPRV_WIDE(TotalWriteBytesTime),
    RDBGPRV_WIDE(TotalCloneExtentTime),
    RDBGPRV_WIDE(TotalOpenParentTime),
    RDBGPRV_WIDE(TotalCloseParentTime),
    RDBGPRV_WIDE(TotalReadParentExtentTime),
    RDBGPRV_WIDE(TotalReadOverlappedExtentTime),
    RDBGPRV_WIDE(TotalReadOverlappedExtentInFlightTime),
    RDBGPRV_WIDE(TotalFlushTime),
    RDBGPRV_WIDE(TotalSeekToWriteBytesTime),
    RDBGPRV_WIDE(TotalSeekToReadBytesTime),
    RDBGPRV_WIDE(TotalSeekToWriteSectionsTime),
    RDBGPRV_WIDE(TotalSeekToReadSectionsTime),
    RDBGPRV_WIDE(TotalSeekToCloneExtentsTime),
    RDBGPRV_WIDE(TotalSeekToReadParentExtentsTime),
    RDBGPRV_WIDE(TotalSeekToReadOverlappedExtentsTime),
    RDBGPRV_WIDE(TotalChunkHashThreadTime),
    RDBGPRV_WIDE(TotalMatchStoreThreadTime),
    RDBGPRV_WIDE(NumberOfTransactions),
    RDBGPRV_WIDE(TotalWriteBytesThreadTime),
    RDBGPRV_WIDE(TotalReadBytesThreadTime),
    RDBGPRV_WIDE(TotalTimeInLowBWWritePipeline),
    RDBGPRV_WIDE(TotalTimeInHighBWWritePipeline),
    RDBGPRV_WIDE(TotalTimeInLowBWReadPipeline),
    RDBGPRV_WIDE(TotalTimeInHighBWReadPipeline),
    RDBGPRV_WIDE(TotalTimeInWriteSectionPipeline),
    RDBGPRV_WIDE(TotalTimeInReadSectionPipeline),
    RDBGPRV_WIDE(TotalTimeInCloneExtentPipeline),
    RDBGPRV_WIDE(TotalTimeInLowBWReadParentExtentPipeline),
    RDBGPRV_WIDE(TotalTimeInHighBWReadParentExtentPipeline),
    RDBGPRV_WIDE(TotalTimeInLowBWReadOverlappedExtentPipeline),
    RDBGPRV_WIDE(TotalTimeInHighBWReadOverlappedExtentPipeline),
};
#undef RDBGPRV_WIDE
#undef RDBGPRV_NARROW
// Adding or removing a row stops the build until this number is changed too. It checks only the
// number of rows, so a duplicate row that takes the place of another one goes unnoticed.
static_assert(std::size(kPipelineFields) == 89);

using JobStatistics = JobStatisticsType;
// The TimesTen fields are printed as stored, with no division: a stored 25 appears as "= 25.". The
// dedupe, transport and scratch pad records inside the job record are not 64-bit fields and so
// have no row; the job dump prints them separately.
constexpr Counter<JobStatistics> kJobCounters[] = {
    RDBGPRV_COUNTER(JobStatistics, RunTimeSeconds),
    RDBGPRV_COUNTER(JobStatistics, WriteModeTimeInSeconds),
    RDBGPRV_COUNTER(JobStatistics, ReadModeTimeInSeconds),
    RDBGPRV_COUNTER(JobStatistics, CloneModeTimeInSeconds),
    RDBGPRV_COUNTER(JobStatistics, BytesWritten),
    RDBGPRV_COUNTER(JobStatistics, DedupedBytesWritten),
    RDBGPRV_COUNTER(JobStatistics, MetaBytesWritten),
    RDBGPRV_COUNTER(JobStatistics, DedupeWriteRatioTimesTen),
    RDBGPRV_COUNTER(JobStatistics, WriteBytesTransmitted),
    RDBGPRV_COUNTER(JobStatistics, WriteBandwidthSavingRatioTimesTen),
    RDBGPRV_COUNTER(JobStatistics, BytesRead),
    RDBGPRV_COUNTER(JobStatistics, DedupedBytesRead),
    RDBGPRV_COUNTER(JobStatistics, DedupeReadRatioTimesTen),
    RDBGPRV_COUNTER(JobStatistics, ReadBytesReceived),
    RDBGPRV_COUNTER(JobStatistics, ReadBandwidthSavingRatioTimesTen),
    RDBGPRV_COUNTER(JobStatistics, BytesCloned),
    RDBGPRV_COUNTER(JobStatistics, WriteThroughput),
    RDBGPRV_COUNTER(JobStatistics, WriteBandwidth),
    RDBGPRV_COUNTER(JobStatistics, ReadThroughput),
    RDBGPRV_COUNTER(JobStatistics, ReadBandwidth),
    RDBGPRV_COUNTER(JobStatistics, CloneThroughput),
};

using Dedupe = DedupeStatisticsType;
// Holds the plain 64-bit fields only. The extended dedupe statistics are a record of their own and
// are printed after this table by a nested dump.
constexpr Counter<Dedupe> kDedupeCounters[] = {
    RDBGPRV_COUNTER(Dedupe, SegmentsRead),
    RDBGPRV_COUNTER(Dedupe, ChunksRead),
    RDBGPRV_COUNTER(Dedupe, NewChunksRead),
    RDBGPRV_COUNTER(Dedupe, PipelineBytesRead),
    RDBGPRV_COUNTER(Dedupe, UserBytesRead),
    RDBGPRV_COUNTER(Dedupe, NewChunkDataRead),
    RDBGPRV_COUNTER(Dedupe, ContainerDataRead),
    RDBGPRV_COUNTER(Dedupe, ContainerDataReadCompressionRatioTimesTen),
    RDBGPRV_COUNTER(Dedupe, ItemMetaBytesRead),
    RDBGPRV_COUNTER(Dedupe, ChunkMetaBytesRead),
    RDBGPRV_COUNTER(Dedupe, AverageReadFragmentationTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageContainerIndexesUsedTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageContainerIndexCacheHitsTimesTen),
    RDBGPRV_COUNTER(Dedupe, SegmentsWritten),
    RDBGPRV_COUNTER(Dedupe, ChunksWritten),
    RDBGPRV_COUNTER(Dedupe, NewChunksWritten),
    RDBGPRV_COUNTER(Dedupe, UserNewChunksWritten),
    RDBGPRV_COUNTER(Dedupe, CloneSegmentsWritten),
    RDBGPRV_COUNTER(Dedupe, ChunkMetaBytesOverWritten),
    RDBGPRV_COUNTER(Dedupe, UserBytesWritten),
    RDBGPRV_COUNTER(Dedupe, NewChunkDataWritten),
    RDBGPRV_COUNTER(Dedupe, ContainerDataWritten),
    RDBGPRV_COUNTER(Dedupe, ContainerDataWrittenCompressionRatioTimesTen),
    RDBGPRV_COUNTER(Dedupe, ItemMetaBytesWritten),
    RDBGPRV_COUNTER(Dedupe, ChunkMetaBytesWritten),
    RDBGPRV_COUNTER(Dedupe, AverageWriteFragmentationTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageContainerIndexWritesTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageCloneContextSwitchesTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageMatchCandidatesTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageCloneDerivedChunksTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageMatchCandidatesUsedTimesTen),
    RDBGPRV_COUNTER(Dedupe, AverageMatchCandidateCacheHitsTimesTen),
    RDBGPRV_COUNTER(Dedupe, RequestBidManifestDataTransferred),
    RDBGPRV_COUNTER(Dedupe, RequestManifestDataTransferred),
    RDBGPRV_COUNTER(Dedupe, RequestChunkDataTransferred),
    RDBGPRV_COUNTER(Dedupe, RequestByteDataTransferred),
    RDBGPRV_COUNTER(Dedupe, ResponseBidManifestDataTransferred),
    RDBGPRV_COUNTER(Dedupe, ResponseManifestDataTransferred),
    RDBGPRV_COUNTER(Dedupe, ResponseChunkDataTransferred),
    RDBGPRV_COUNTER(Dedupe, ResponseByteDataTransferred),
    RDBGPRV_COUNTER(Dedupe, ParentBytesRead),
    RDBGPRV_COUNTER(Dedupe, OverlappedBytesRead),
    RDBGPRV_COUNTER(Dedupe, VerifyBytesRead),
    RDBGPRV_COUNTER(Dedupe, MaximumParentsOpen),
    RDBGPRV_COUNTER(Dedupe, GetSectionManifestTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, GetSectionChunksTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, BidKeyManifestTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, MatchSectionManifestTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, StoreSectionTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, ReadBytesTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, WriteBytesTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, CloneExtentTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, CloneItemTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, OpenParentTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, CloseParentTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, ReadParentExtentTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, ReadOverlappedExtentTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, ReadOverlappedExtentInFlightTimeMicroseconds),
    RDBGPRV_COUNTER(Dedupe, VerifyExtentTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, FlushTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncWriteBytesTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncReadBytesTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncWriteSectionsTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncReadSectionsTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncCloneExtentsTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncReadParentExtentsTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, SyncReadOverlappedExtentsTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, MemberManifestTotalMicroseconds),
    RDBGPRV_COUNTER(Dedupe, GetSectionManifestMessageCount),
    RDBGPRV_COUNTER(Dedupe, GetSectionChunksMessageCount),
    RDBGPRV_COUNTER(Dedupe, BidKeyManifestMessageCount),
    RDBGPRV_COUNTER(Dedupe, MatchSectionManifestMessageCount),
    RDBGPRV_COUNTER(Dedupe, StoreSectionMessageCount),
    RDBGPRV_COUNTER(Dedupe, ReadBytesMessageCount),
    RDBGPRV_COUNTER(Dedupe, WriteBytesMessageCount),
    RDBGPRV_COUNTER(Dedupe, CloneExtentMessageCount),
    RDBGPRV_COUNTER(Dedupe, CloneItemMessageCount),
    RDBGPRV_COUNTER(Dedupe, OpenParentMessageCount),
    RDBGPRV_COUNTER(Dedupe, CloseParentMessageCount),
    RDBGPRV_COUNTER(Dedupe, ReadParentExtentMessageCount),
    RDBGPRV_COUNTER(Dedupe, ReadOverlappedExtentMessageCount),
    RDBGPRV_COUNTER(Dedupe, VerifyExtentMessageCount),
    RDBGPRV_COUNTER(Dedupe, FlushMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncWriteBytesMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncReadBytesMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncWriteSectionsMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncReadSectionsMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncCloneExtentsMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncReadParentExtentsMessageCount),
    RDBGPRV_COUNTER(Dedupe, SyncReadOverlappedExtentsMessageCount),
    RDBGPRV_COUNTER(Dedupe, MemberManifestMessageCount),
};
// As with the pipeline table, change this number together with the rows.
static_assert(std::size(kDedupeCounters) == 91);

// The printed order differs from the record's field order.
using ServerScratchPad = ServerScratchPadStatisticsType;
// Since each row carries both its name and its member, rows can be moved without attaching a value
// to the wrong name; only the order of the log lines changes.
constexpr Counter<ServerScratchPad> kServerScratchPadCounters[] = {
    RDBGPRV_COUNTER(ServerScratchPad, TotalTimeInWriting),
    RDBGPRV_COUNTER(ServerScratchPad, TotalTimeInReading),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadCloseTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadCreateTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadOpenTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadLocateTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadReadTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadStatTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadSyncTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadTruncateTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadWriteAppendTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadWriteInPlaceTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, ScratchPadTotalMicroseconds),
    RDBGPRV_COUNTER(ServerScratchPad, PhysicalBytesWritten),
    RDBGPRV_COUNTER(ServerScratchPad, PhysicalBytesRead),
    RDBGPRV_COUNTER(ServerScratchPad, LogicalBytesWritten),
    RDBGPRV_COUNTER(ServerScratchPad, LogicalBytesRead),
    RDBGPRV_COUNTER(ServerScratchPad, RecordsWritten),
    RDBGPRV_COUNTER(ServerScratchPad, RecordsRead),
};

// Changed block tracking groups: "<label>.<group>.<field> = <value>.".
constexpr const char* kCBTLabel = "ChangedBlockTrackingStatistics";

// Prints one 64-bit field of a group, for example
// "ChangedBlockTrackingStatistics.VolumeThreadStatistics.TotalTime = 12.". The field name is
// passed as text apart from the value, so unlike in the counter tables nothing ties the two
// together: a change to one must be made to the other by hand.
void cbtLine(const Dump& dump, const char* group, const char* field, uint64_t value) {
  RDBGPRV_LINE(dump, "%s.%s.%s = %lu.", kCBTLabel, group, field, value);
}
// The 32-bit form, needed so that the argument matches %u. Passing a 64-bit field here would
// compile and silently drop the upper half, so use it only for fields that are uint32_t.
void cbtLine32(const Dump& dump, const char* group, const char* field, uint32_t value) {
  RDBGPRV_LINE(dump, "%s.%s.%s = %u.", kCBTLabel, group, field, value);
}
// Each callback gives two lines with a fourth part in the name, for example
// "...VolumeThreadStatistics.ReadCallback.Time" and
// "...VolumeThreadStatistics.ReadCallback.Calls".
void cbtCallback(const Dump& dump, const char* group, const char* callback, const CBTCallbackStatisticsType& value) {
  RDBGPRV_LINE(dump, "%s.%s.%s.Time = %lu.", kCBTLabel, group, callback, value.Time);
  RDBGPRV_LINE(dump, "%s.%s.%s.Calls = %lu.", kCBTLabel, group, callback, value.Calls);
}

// The group name is a parameter because the allocation map and the difference map share this
// record type; without it their lines would look the same.
void cbtMapLines(const Dump& dump, const char* group, const CBTMapStatisticsType& map) {
  cbtLine(dump, group, "TotalElapsedTime", map.TotalElapsedTime);
  cbtLine32(dump, group, "ThreadCount", map.ThreadCount);
  cbtLine(dump, group, "BytesRead", map.BytesRead);
  cbtLine(dump, group, "AllocatedBlocks", map.AllocatedBlocks);
  cbtCallback(dump, group, "OpenCallback", map.OpenCallback);
  cbtCallback(dump, group, "ReadCallback", map.ReadCallback);
  cbtCallback(dump, group, "CloseCallback", map.CloseCallback);
}

// Prints the plain fields first and then the callbacks, two lines each. The group name is fixed
// here, since the dump calls this for a single record.
void cbtVolumeLines(const Dump& dump, const CBTVolumeThreadStatisticsType& volume) {
  constexpr const char* group = "VolumeThreadStatistics";
  cbtLine(dump, group, "TotalTime", volume.TotalTime);
  cbtLine(dump, group, "TimeWaitingForBlocks", volume.TimeWaitingForBlocks);
  cbtLine(dump, group, "HashesRead", volume.HashesRead);
  cbtLine(dump, group, "BytesRead", volume.BytesRead);
  cbtLine(dump, group, "BytesWritten", volume.BytesWritten);
  cbtLine(dump, group, "BytesUnmapped", volume.BytesUnmapped);
  cbtLine(dump, group, "FindAllocatedExtentTime", volume.FindAllocatedExtentTime);
  cbtLine(dump, group, "ThrottleBytesPerSecond", volume.ThrottleBytesPerSecond);
  cbtLine(dump, group, "ThrottleTime", volume.ThrottleTime);
  cbtCallback(dump, group, "OpenCallback", volume.OpenCallback);
  cbtCallback(dump, group, "ReadCallback", volume.ReadCallback);
  cbtCallback(dump, group, "ReadAdviseCallback", volume.ReadAdviseCallback);
  cbtCallback(dump, group, "WriteCallback", volume.WriteCallback);
  cbtCallback(dump, group, "UnmapCallback", volume.UnmapCallback);
  cbtCallback(dump, group, "FlushCallback", volume.FlushCallback);
  cbtCallback(dump, group, "CloseCallback", volume.CloseCallback);
  cbtCallback(dump, group, "GetSectionManifestCallback", volume.GetSectionManifestCallback);
  cbtCallback(dump, group, "GetSectionChunksCallback", volume.GetSectionChunksCallback);
  cbtCallback(dump, group, "MatchSectionManifestCallback", volume.MatchSectionManifestCallback);
  cbtCallback(dump, group, "StoreSectionCallback", volume.StoreSectionCallback);
}

// Follows the same pattern as the volume lines. The group name keeps apart fields that occur in
// both groups, such as TotalTime and TimeWaitingForBlocks.
void cbtObjectLines(const Dump& dump, const CBTObjectThreadStatisticsType& object) {
  constexpr const char* group = "ObjectThreadStatistics";
  cbtLine(dump, group, "TotalTime", object.TotalTime);
  cbtLine(dump, group, "TimeWaitingForBlocks", object.TimeWaitingForBlocks);
  cbtLine(dump, group, "UnallocatedSections", object.UnallocatedSections);
  cbtLine(dump, group, "UnallocatedBlocksInAllocatedSections", object.UnallocatedBlocksInAllocatedSections);
  cbtLine(dump, group, "ParentGetSectionManifestTime", object.ParentGetSectionManifestTime);
  cbtLine(dump, group, "ChildGetSectionManifestTime", object.ChildGetSectionManifestTime);
  cbtLine(dump, group, "MatchSectionManifestTime", object.MatchSectionManifestTime);
  cbtLine(dump, group, "ParentGetSectionChunksTime", object.ParentGetSectionChunksTime);
  cbtLine(dump, group, "ChildGetSectionChunksTime", object.ChildGetSectionChunksTime);
  cbtLine(dump, group, "StoreSectionTime", object.StoreSectionTime);
  cbtLine(dump, group, "ReadBytesTime", object.ReadBytesTime);
  cbtLine(dump, group, "CloneExtentTime", object.CloneExtentTime);
  cbtLine(dump, group, "VolumeChunkBytesRead", object.VolumeChunkBytesRead);
  cbtCallback(dump, group, "VolumeGetSectionChunksCallback", object.VolumeGetSectionChunksCallback);
  cbtCallback(dump, group, "VolumeMatchSectionManifestCallback", object.VolumeMatchSectionManifestCallback);
  cbtCallback(dump, group, "VolumeStoreSectionCallback", object.VolumeStoreSectionCallback);
}

}  // namespace

// The index is not read, so the answer is the same for every element. The parameter is there
// because elementWalk calls its name function with an index.
const char* rDbgPrv_ExtendedClientStatisticToString(uint32_t /*index*/) { return ""; }

// Returns string literals, so the caller must not free them. Zero, negative values and anything
// above 3 fall to the default. The changed block tracking dump below does not use this function;
// it prints the format as a number.
const char* rDbgPrv_CBTBackupFormatToString(int32_t backupFormat) {
  switch (backupFormat) {
    case 1: return "Spanned";
    case 2: return "Striped";
    case 3: return "Striped Thin";
    default: return "Unknown";
  }
}

// Shows the pattern of the dumps below: set up the dump, let begin decide whether to go on, then
// print. The record may be dereferenced only after begin has returned true, because its null
// message stands for the case where there is no record.
void rDbgPrv_LogCallbackStatisticsType(RDBGPRV_DUMP_ARGS, const CallbackStatisticsType* pCallbackStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCallbackStatistics, "pCallbackStatistics is passed as NULL in function.", __LINE__)) return;
  counterLines(dump, "CallbackStatistics", *pCallbackStatistics, kCallbackCounters);
}

// The label is fixed and does not depend on the caller, so client and server transport records
// produce lines that look alike. The line announced before them in the statistics dumps tells
// which one is meant.
void rDbgPrv_LogTransportStatisticsType(RDBGPRV_DUMP_ARGS, const TransportStatisticsType* pTransportStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTransportStatistics, "pTransportStatistics is passed as NULL in function.", __LINE__)) return;
  counterLines(dump, "TransportStatistics", *pTransportStatistics, kTransportCounters);
}

void rDbgPrv_LogClientScratchPadStatisticsType(RDBGPRV_DUMP_ARGS,
                                               const ClientScratchPadStatisticsType* pScratchPadStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pScratchPadStatistics, "pScratchPadStatistics is passed as NULL in function.", __LINE__)) return;
  counterLines(dump, "ScratchPadStatistics", *pScratchPadStatistics, kClientScratchPadCounters);
}

// Written out line by line instead of through a counter table, because two of the fields are bit
// masks and need another format than counterLines uses.
void rDbgPrv_LogCAStatisticsType(RDBGPRV_DUMP_ARGS, const CAStatisticsType* pCAStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCAStatistics, "pCAStatistics is passed as NULL in function.", __LINE__)) return;
  const CAStatisticsType& ca = *pCAStatistics;
  RDBGPRV_LINE(dump, "CAStatistics.TotalTimeInWrapper = %lu.", ca.TotalTimeInWrapper);
  RDBGPRV_LINE(dump, "CAStatistics.TotalTimeInCAS = %lu.", ca.TotalTimeInCAS);
  // The masks are printed in hexadecimal without a 0x prefix, so a mask of 26 appears as "1a"; do
  // not read these two lines as decimal.
  RDBGPRV_LINE(dump, "CAStatistics.EnabledFiltersBitMask = %lx.", ca.EnabledFiltersBitMask);
  RDBGPRV_LINE(dump, "CAStatistics.DetectedDataTypesBitMask = %lx.", ca.DetectedDataTypesBitMask);
  RDBGPRV_LINE(dump, "CAStatistics.InterleavedStreamCount = %lu.", ca.InterleavedStreamCount);
  RDBGPRV_LINE(dump, "CAStatistics.DataIdentified = %lu.", ca.DataIdentified);
}

// Called for the pipeline's own record and for the one inside the random read statistics. Both use
// the same label, so each caller prints a line of its own first.
void rDbgPrv_LogClientOverlappedReadStatisticsType(RDBGPRV_DUMP_ARGS,
                                                   const ClientOverlappedReadStatisticsType* pOverlappedReadStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pOverlappedReadStatistics, "pOverlappedReadStatistics is passed as NULL in function.", __LINE__))
    return;
  counterLines(dump, "OverlappedReadStatistics", *pOverlappedReadStatistics, kOverlappedReadCounters);
}

// Prints the schema version and the element count, then leaves the array to elementWalk with the
// client's own name function.
void rDbgPrv_LogExtendedClientStatisticsType(RDBGPRV_DUMP_ARGS,
                                             const ExtendedClientStatisticsType* pExtendedClientStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pExtendedClientStatistics, "pExtendedClientStatistics is passed as NULL in function.", __LINE__))
    return;
  extendedStatisticsLines(dump, "ExtendedClientStatistics", *pExtendedClientStatistics,
                          rDbgPrv_ExtendedClientStatisticToString);
}

// Prints the pipeline's own fields from the mixed-width table and then its seven nested records,
// each after an announcing line. The nested dumps receive the addresses of members inside this
// record, which cannot be null once the check here has passed.
void rDbgPrv_LogClientPipelineStatisticsType(RDBGPRV_DUMP_ARGS,
                                             const ClientPipelineStatisticsType* pClientPipelineStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pClientPipelineStatistics, "pClientPipelineStatistics is passed as NULL in function.", __LINE__))
    return;
  constexpr const char* label = "ClientPipelineStatistics";
  const ClientPipelineStatisticsType& statistics = *pClientPipelineStatistics;
  for (const PipelineField& field : kPipelineFields) {
    // A pointer to member is null only if it was set to nullptr. One that refers to the first
    // field of a record still tests true, so no field is mistaken for a missing one because of its
    // position.
    if (field.wide) {
      RDBGPRV_LINE(dump, "%s.%s = %lu.", label, field.name, statistics.*field.wide);
    } else {
      RDBGPRV_LINE(dump, "%s.%s = %u.", label, field.name, statistics.*field.narrow);
    }
  }
  // Each announcement must stay directly before its nested dump; separating or reordering them
  // would place the nested lines under the wrong heading.
  announce(dump, label, "CallbackStatistics");
  rDbgPrv_LogCallbackStatisticsType(RDBGPRV_NESTED(dump), &statistics.CallbackStatistics);
  announce(dump, label, "TransportStatistics");
  rDbgPrv_LogTransportStatisticsType(RDBGPRV_NESTED(dump), &statistics.TransportStatistics);
  announce(dump, label, "ScratchPadStatistics");
  rDbgPrv_LogClientScratchPadStatisticsType(RDBGPRV_NESTED(dump), &statistics.ScratchPadStatistics);
  announce(dump, label, "CAStatistics");
  rDbgPrv_LogCAStatisticsType(RDBGPRV_NESTED(dump), &statistics.CAStatistics);
  announce(dump, label, "ChangedBlockTrackingStatistics");
  // For a pipeline without changed block tracking this yields one line, since that dump stops
  // early when the job type is none.
  rDbgPrv_LogCBTStatisticsType(RDBGPRV_NESTED(dump), &statistics.ChangedBlockTrackingStatistics);
  announce(dump, label, "OverlappedReadStatistics");
  // The same label may already have appeared inside the changed block tracking part; the
  // announcement just above marks these lines as the pipeline's own.
  rDbgPrv_LogClientOverlappedReadStatisticsType(RDBGPRV_NESTED(dump), &statistics.OverlappedReadStatistics);
  announce(dump, label, "ExtendedClientStatistics");
  rDbgPrv_LogExtendedClientStatisticsType(RDBGPRV_NESTED(dump), &statistics.ExtendedClientStatistics);
}

// Prints the job's own counters first and then the three server-side records nested in it, in the
// same announce-then-dump form as the pipeline statistics.
void rDbgPrv_LogJobStatisticsType(RDBGPRV_DUMP_ARGS, const JobStatisticsType* pJobStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pJobStatistics, "pJobStatistics is passed as NULL in function.", __LINE__)) return;
  constexpr const char* label = "JobStatistics";
  counterLines(dump, label, *pJobStatistics, kJobCounters);
  announce(dump, label, "DedupeStatistics");
  rDbgPrv_LogDedupeStatisticsType(RDBGPRV_NESTED(dump), &pJobStatistics->DedupeStatistics);
  announce(dump, label, "ServerTransportStatistics");
  // The announcement says ServerTransportStatistics, but the lines that follow start with
  // "TransportStatistics.", because the shared dump uses its fixed label. Search the log for the
  // announcement to find the server's figures.
  rDbgPrv_LogTransportStatisticsType(RDBGPRV_NESTED(dump), &pJobStatistics->ServerTransportStatistics);
  announce(dump, label, "ServerScratchPadStatistics");
  rDbgPrv_LogServerScratchPadStatisticsType(RDBGPRV_NESTED(dump), &pJobStatistics->ServerScratchPadStatistics);
}

// Reached through the job dump as well as directly. It prints the counter table and then passes on
// to the extended record.
void rDbgPrv_LogDedupeStatisticsType(RDBGPRV_DUMP_ARGS, const DedupeStatisticsType* pDedupeStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pDedupeStatistics, "pDedupeStatistics is passed as NULL in function.", __LINE__)) return;
  counterLines(dump, "DedupeStatistics", *pDedupeStatistics, kDedupeCounters);
  // No line is announced first; the nested lines carry the label "ExtendedDedupeStatistics", which
  // occurs nowhere else in these dumps and so identifies them.
  rDbgPrv_LogExtendedDedupeStatisticsType(RDBGPRV_NESTED(dump), &pDedupeStatistics->ExtendedDedupeStatistics);
}

// Names come through the extendedDedupeName adapter and not straight from the lookup, whose
// parameter type does not match.
void rDbgPrv_LogExtendedDedupeStatisticsType(RDBGPRV_DUMP_ARGS,
                                             const ExtendedDedupeStatisticsType* pExtendedDedupeStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pExtendedDedupeStatistics, "pExtendedDedupeStatistics is passed as NULL in function.", __LINE__))
    return;
  extendedStatisticsLines(dump, "ExtendedDedupeStatistics", *pExtendedDedupeStatistics, extendedDedupeName);
}

// This record has its own label and table, so its lines cannot be confused with the client's
// "ScratchPadStatistics." lines when a log holds both.
void rDbgPrv_LogServerScratchPadStatisticsType(RDBGPRV_DUMP_ARGS,
                                               const ServerScratchPadStatisticsType* pServerScratchPadStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pServerScratchPadStatistics, "pServerScratchPadStatistics is passed as NULL in function.",
                  __LINE__))
    return;
  counterLines(dump, "ServerScratchPadStatistics", *pServerScratchPadStatistics, kServerScratchPadCounters);
}

// Goes from general to specific: job settings, lists per object, the two maps, the volume, hash
// and object thread groups, the checkpoint time and last the random read group. Full labels are
// spelled out for fields directly in the record, while fields in groups mostly go through the cbt
// helpers.
void rDbgPrv_LogCBTStatisticsType(RDBGPRV_DUMP_ARGS, const CBTStatisticsType* pCBTStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCBTStatistics, "pCBTStatistics is passed as NULL in function.", __LINE__)) return;
  const CBTStatisticsType& cbt = *pCBTStatistics;
  // Tests only JobType and ends the dump with one fixed line, so jobs of other kinds do not fill
  // the log with several dozen lines. No other field of the record is read in this case.
  if (cbt.JobType == OSCMN_CBT_JOB_TYPE_NONE) {
    RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics = all 0 (not a CBT job)");
    return;
  }
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.RolledUp = %s.", trueFalse(cbt.RolledUp));
  // This and the next two fields are cast to int32_t so that the argument matches %d whatever
  // integer or enumeration type the record uses.
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.JobType = %d.", static_cast<int32_t>(cbt.JobType));
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.JobSubType = %d.", static_cast<int32_t>(cbt.JobSubType));
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.BackupFormat = %d.", static_cast<int32_t>(cbt.BackupFormat));
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.StreamCount = %u.", cbt.StreamCount);
  // Prints the count as received, before it is limited below. A count of 70 shows here as 70,
  // while each list that follows stops at index 63.
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.ObjectCount = %u.", cbt.ObjectCount);
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.VolumeSize = %lu.", cbt.VolumeSize);
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.VolumeBlockSize = %u.", cbt.VolumeBlockSize);
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.SectionSize = %u.", cbt.SectionSize);
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.ZeroDetectionEnabled = %s.", trueFalse(cbt.ZeroDetectionEnabled));
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.DeduplicatingVolume = %s.", trueFalse(cbt.DeduplicatingVolume));
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.MaximumBulkRequests = %u.", cbt.MaximumBulkRequests);
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.MaximumMapBlocksAhead = %lu.", cbt.MaximumMapBlocksAhead);
  // ObjectCount comes from the server: the arrays hold 64 entries.
  const uint32_t objects = std::min(cbt.ObjectCount, OSCLTTRN_CBT_MAXIMUM_DATA_JOBS);
  // Each array gets its own loop, so all entries of one kind stand together in the log. The three
  // loops share the limited count, and a count of 0 prints no entries at all. Any array added to
  // this group should use the same limit and hold at least that many entries.
  for (uint32_t i = 0; i < objects; ++i) {
    RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.DataJobIDs[%u] = %lu.", i, cbt.DataJobIDs[i]);
  }
  for (uint32_t i = 0; i < objects; ++i) {
    // The text is a member of what uuidText returns and is used within this statement; do not keep
    // the pointer for later use.
    RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.TeamedDataJobUUIDs[%u] = %s.", i,
                 rdbgprv::uuidText(cbt.TeamedDataJobUUIDs[i]).text);
  }
  for (uint32_t i = 0; i < objects; ++i) {
    RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.DataJobRunTimes[%u] = %lu.", i, cbt.DataJobRunTimes[i]);
  }
  // The same function prints both maps, so their lines differ only in the group name given here.
  cbtMapLines(dump, "AllocationMapStatistics", cbt.AllocationMapStatistics);
  cbtMapLines(dump, "DifferenceMapStatistics", cbt.DifferenceMapStatistics);
  cbtVolumeLines(dump, cbt.VolumeThreadStatistics);
  // This group has just four fields and no callbacks, so it is written out here instead of in a
  // helper like those for the volume and object groups.
  const CBTHashThreadStatisticsType& hash = cbt.HashThreadStatistics;
  cbtLine(dump, "HashThreadStatistics", "TotalTime", hash.TotalTime);
  cbtLine(dump, "HashThreadStatistics", "TimeWaitingForBlocks", hash.TimeWaitingForBlocks);
  cbtLine(dump, "HashThreadStatistics", "ChunksHashed", hash.ChunksHashed);
  // The only 32-bit field of the group, hence the cbtLine32 call among the cbtLine calls.
  cbtLine32(dump, "HashThreadStatistics", "MaxHashingThreadsUsed", hash.MaxHashingThreadsUsed);
  cbtObjectLines(dump, cbt.ObjectThreadStatistics);
  // CheckpointTime belongs to the record itself and not to a group, so its label has two parts
  // although it is printed between two groups.
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.CheckpointTime = %lu.", cbt.CheckpointTime);
  const CBTRandomReadStatisticsType& random = cbt.RandomReadStatistics;
  constexpr const char* randomGroup = "RandomReadStatistics";
  // The cbt helpers take numbers only, so this true or false value is printed with its label
  // written out. The label repeats kCBTLabel and randomGroup, so a change to either must be made
  // here as well.
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.RandomReadStatistics.UsedReadParentExtents = %s.",
               trueFalse(random.UsedReadParentExtents));
  cbtLine(dump, randomGroup, "SeekToReadBytesTime", random.SeekToReadBytesTime);
  cbtLine(dump, randomGroup, "ReadBytesTime", random.ReadBytesTime);
  cbtLine(dump, randomGroup, "SeekToReadParentExtentsTime", random.SeekToReadParentExtentsTime);
  cbtLine(dump, randomGroup, "ReadParentExtentTime", random.ReadParentExtentTime);
  cbtLine(dump, randomGroup, "SeekToReadOverlappedExtentsTime", random.SeekToReadOverlappedExtentsTime);
  // Announces the nested record with its full path. The lines after it begin only with
  // "OverlappedReadStatistics.", exactly like those of the pipeline's own record, so without this
  // line the two sets could not be told apart.
  RDBGPRV_LINE(dump, "ChangedBlockTrackingStatistics.RandomReadStatistics.OverlappedReadStatistics");
  rDbgPrv_LogClientOverlappedReadStatisticsType(RDBGPRV_NESTED(dump), &random.OverlappedReadStatistics);
}

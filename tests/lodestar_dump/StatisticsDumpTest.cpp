// Statistics dumps: client pipeline statistics with every nested record, job
// statistics with the dedupe and extended dedupe counters, and changed block
// tracking statistics.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;
using Values = std::map<std::string, uint64_t>;

// "<label>.<name> = <value>." for each name, 0 unless given.
Lines counterLines(const std::string& label, const std::vector<std::string>& names, const Values& values = {}) {
  Lines out;
  for (const std::string& name : names) {
    const auto found = values.find(name);
    out.push_back(label + "." + name + " = " + std::to_string(found == values.end() ? 0 : found->second) + ".");
  }
  return out;
}

const std::vector<std::string> kCallbackNames = {
    "TotalTimeInThrottleCallback", "TotalTimeInThrottleSleep", "WriteCallCount", "ReadCallCount", "CloneCallCount",
    "OpenParentCallCount", "CloseParentCallCount", "ReadParentCallCount", "OverlappedReadCallCount",
    "OverlappedReadSubmitCallCount", "OverlappedReadGetEventCallCount", "VerifyCallCount", "FlushCallCount",
    "GetExtentRegionsCallCount", "SeekWriteCallCount", "SeekReadCallCount", "SeekCloneCallCount",
    "SeekReadParentCallCount", "SeekReadOverlappedCallCount", "TransmitCallCount", "ReceiveCallCount"};
const std::vector<std::string> kTransportNames = {
    "NegotiatedProtocolVersion", "TotalFrameChecksumGenerationTime", "TotalFrameChecksumValidationTime",
    "TotalBodyPayloadCompressionTime", "TotalBodyPayloadDecompressionTime", "TotalFrameSendTime",
    "TotalFrameReceiveTime", "TotalFramedBytes", "TotalUnframedBytes", "TotalBytesTransmitted", "TotalBytesReceived"};
const std::vector<std::string> kClientScratchPadNames = {
    "TotalTimeInPartitionWrite", "TotalTimeInPartitionRead", "TotalTimeInFlush", "TotalWriteRequestTime",
    "TotalReadRequestTime", "TotalStatRequestTime", "TotalTruncateRequestTime", "TotalSyncRequestTime",
    "WriteCallCount", "ReadCallCount", "StatCallCount", "FlushCallCount", "BytesWritten", "BytesRead",
    "BytesOverwritten", "RecordsWritten", "RecordsRead", "TotalRecordProcessingThreadTime", "RecordCompressionTime",
    "RecordEncryptionTime"};
const std::vector<std::string> kOverlappedReadNames = {
    "TotalRequestCount", "TotalSubRequestCount", "QueueDepthTimesMicroseconds", "MaximumQueueDepth",
    "TotalPreQueueTimeMicroseconds", "TotalQueuedTimeMicroseconds", "TotalServiceTimeMicroseconds",
    "TotalCompletionTimeMicroseconds", "TotalCallbackTimeMicroseconds", "MaximumPreQueueTimeMicroseconds",
    "MaximumQueuedTimeMicroseconds", "MaximumServiceTimeMicroseconds", "MaximumCompletionTimeMicroseconds",
    "MaximumCallbackTimeMicroseconds", "MaximumLatencyMicroseconds"};
const std::vector<std::string> kPipelineNames = {
    "NumberOfLowBWWritePipelines", "NumberOfHighBWWritePipelines", "NumberOfLowBWReadPipelines",
    "NumberOfHighBWReadPipelines", "NumberOfWriteSectionPipelines", "NumberOfReadSectionPipelines",
    "NumberOfCloneExtentPipelines", "NumberOfLowBWReadParentExtentPipelines",
    "NumberOfHighBWReadParentExtentPipelines", "NumberOfLowBWReadOverlappedExtentPipelines",
    "NumberOfHighBWReadOverlappedExtentPipelines", "LastLowBWWriteDataBufferSize", "LastHighBWWriteDataBufferSize",
    "LastLowBWReadDataBufferSize", "LastHighBWReadDataBufferSize", "LastWriteSectionDataBufferSize",
    "LastReadSectionDataBufferSize", "LastCloneExtentCacheSize", "LastLowBWReadParentExtentDataBufferSize",
    "LastHighBWReadParentExtentDataBufferSize", "LastLowBWReadOverlappedExtentDataBufferSize",
    "LastLowBWReadOverlappedExtentMaximumQueuedRequests", "LastLowBWReadOverlappedExtentMaximumRequestsInFlight",
    "LastHighBWReadOverlappedExtentDataBufferSize", "LastHighBWReadOverlappedExtentMaximumQueuedRequests",
    "LastHighBWReadOverlappedExtentMaximumRequestsInFlight", "ThreadCount", "LowBWBytesWritten",
    "HighBWBytesWritten", "LowBWBytesRead", "HighBWBytesRead", "WriteSectionBytesWritten", "ReadSectionBytesRead",
    "BytesCloned", "LowBWParentBytesRead", "HighBWParentBytesRead", "LowBWOverlappedBytesRead",
    "HighBWOverlappedBytesRead", "BytesVerified", "TotalChunkingTime", "ChunkingCallCount", "TotalHashingTime",
    "HashingCallCount", "TotalPopulateManifestBufferTime", "TotalMarkNewChunksTime", "TotalChunkCompressionTime",
    "TotalChunkDecompressionTime", "TotalChunkEncryptionTime", "TotalChunkDecryptionTime",
    "TotalPopulateChunkBufferTime", "TotalBidSectionManifestTime", "BidSectionManifestCallCount",
    "TotalMatchSectionManifestTime", "TotalStoreSectionTime", "TotalGetExtentRegionsTime",
    "TotalGetSectionManifestTime", "TotalGetSectionChunksTime", "TotalReadBytesTime", "TotalWriteBytesTime",
    "TotalCloneExtentTime", "TotalOpenParentTime", "TotalCloseParentTime", "TotalReadParentExtentTime",
    "TotalReadOverlappedExtentTime", "TotalReadOverlappedExtentInFlightTime", "TotalFlushTime",
    "TotalSeekToWriteBytesTime", "TotalSeekToReadBytesTime", "TotalSeekToWriteSectionsTime",
    "TotalSeekToReadSectionsTime", "TotalSeekToCloneExtentsTime", "TotalSeekToReadParentExtentsTime",
    "TotalSeekToReadOverlappedExtentsTime", "TotalChunkHashThreadTime", "TotalMatchStoreThreadTime",
    "NumberOfTransactions", "TotalWriteBytesThreadTime", "TotalReadBytesThreadTime", "TotalTimeInLowBWWritePipeline",
    "TotalTimeInHighBWWritePipeline", "TotalTimeInLowBWReadPipeline", "TotalTimeInHighBWReadPipeline",
    "TotalTimeInWriteSectionPipeline", "TotalTimeInReadSectionPipeline", "TotalTimeInCloneExtentPipeline",
    "TotalTimeInLowBWReadParentExtentPipeline", "TotalTimeInHighBWReadParentExtentPipeline",
    "TotalTimeInLowBWReadOverlappedExtentPipeline", "TotalTimeInHighBWReadOverlappedExtentPipeline"};

}  // namespace

std::unique_ptr<ClientPipelineStatisticsType> clientPipelineStatistics() {
  auto statistics = std::make_unique<ClientPipelineStatisticsType>();
  ClientPipelineStatisticsType& s = *statistics;
  s.NumberOfLowBWWritePipelines = 1;
  s.LastLowBWWriteDataBufferSize = 4194304;
  s.ThreadCount = 8;
  s.DataLogLevel = 3;
  s.TotalVerifyExtentTime = 12345;  // not among the printed fields
  s.BytesVerified = 1ull << 33;
  s.TotalTimeInHighBWReadOverlappedExtentPipeline = 89;
  s.CallbackStatistics.TotalTimeInThrottleCallback = 11;
  s.CallbackStatistics.ReceiveCallCount = 21;
  s.TransportStatistics.NegotiatedProtocolVersion = 12;
  s.TransportStatistics.TotalBytesReceived = 99;
  s.ScratchPadStatistics.TotalTimeInFlush = 7;
  s.ScratchPadStatistics.TotalSyncRequestTime = 9;
  s.CAStatistics = {1, 2, 255, 0x10, 5, 6};
  s.ChangedBlockTrackingStatistics.JobType = 0;
  s.ChangedBlockTrackingStatistics.ObjectCount = 5;
  s.OverlappedReadStatistics.TotalRequestCount = 3;
  s.OverlappedReadStatistics.MaximumLatencyMicroseconds = 15;
  s.ExtendedClientStatistics.SchemaVersion = 2;
  s.ExtendedClientStatistics.NumStatisticsElements = 40;
  for (uint64_t& value : s.ExtendedClientStatistics.StatisticsArray) value = 7;

  return statistics;
}

Lines clientPipelineLines() {
  Lines expected{entry("rDbgPrv_LogClientPipelineStatisticsType")};
  append(expected, counterLines("ClientPipelineStatistics", kPipelineNames,
                                {{"NumberOfLowBWWritePipelines", 1},
                                 {"LastLowBWWriteDataBufferSize", 4194304},
                                 {"ThreadCount", 8},
                                 {"BytesVerified", 1ull << 33},
                                 {"TotalTimeInHighBWReadOverlappedExtentPipeline", 89}}));
  append(expected, {"ClientPipelineStatistics.CallbackStatistics", entry("rDbgPrv_LogCallbackStatisticsType")});
  append(expected, counterLines("CallbackStatistics", kCallbackNames,
                                {{"TotalTimeInThrottleCallback", 11}, {"ReceiveCallCount", 21}}));
  append(expected, {"ClientPipelineStatistics.TransportStatistics", entry("rDbgPrv_LogTransportStatisticsType")});
  append(expected, counterLines("TransportStatistics", kTransportNames,
                                {{"NegotiatedProtocolVersion", 12}, {"TotalBytesReceived", 99}}));
  append(expected, {"ClientPipelineStatistics.ScratchPadStatistics", entry("rDbgPrv_LogClientScratchPadStatisticsType")});
  append(expected, counterLines("ScratchPadStatistics", kClientScratchPadNames,
                                {{"TotalTimeInFlush", 7}, {"TotalSyncRequestTime", 9}}));
  append(expected, {"ClientPipelineStatistics.CAStatistics", entry("rDbgPrv_LogCAStatisticsType"),
                    "CAStatistics.TotalTimeInWrapper = 1.", "CAStatistics.TotalTimeInCAS = 2.",
                    "CAStatistics.EnabledFiltersBitMask = ff.", "CAStatistics.DetectedDataTypesBitMask = 10.",
                    "CAStatistics.InterleavedStreamCount = 5.", "CAStatistics.DataIdentified = 6.",
                    "ClientPipelineStatistics.ChangedBlockTrackingStatistics", entry("rDbgPrv_LogCBTStatisticsType"),
                    "ChangedBlockTrackingStatistics = all 0 (not a CBT job)",
                    "ClientPipelineStatistics.OverlappedReadStatistics",
                    entry("rDbgPrv_LogClientOverlappedReadStatisticsType")});
  append(expected, counterLines("OverlappedReadStatistics", kOverlappedReadNames,
                                {{"TotalRequestCount", 3}, {"MaximumLatencyMicroseconds", 15}}));
  // No client statistic has a name: the walk prints no element.
  append(expected, {"ClientPipelineStatistics.ExtendedClientStatistics",
                    entry("rDbgPrv_LogExtendedClientStatisticsType"), "ExtendedClientStatistics.SchemaVersion = 2.",
                    "ExtendedClientStatistics.NumStatisticsElements = 40."});
  return expected;
}

namespace {

TEST(StatisticsDumps, ClientPipelineStatisticsWithItsNestedRecords) {
  const auto statistics = clientPipelineStatistics();
  const ClientPipelineStatisticsType& s = *statistics;
  DumpLog log(3);
  rDbgPrv_LogClientPipelineStatisticsType(DUMP_ARGS(log, 3), &s);
  const Lines expected = clientPipelineLines();
  // The entry line and 89 field lines come before the first nested record.
  EXPECT_EQ("ClientPipelineStatistics.CallbackStatistics", expected[90]);
  EXPECT_EQ(expected, log.texts());

  // A module level above L silences the dump and every nested one.
  rDbgPrv_LogClientPipelineStatisticsType(DUMP_ARGS(log, 2), &s);
  EXPECT_TRUE(log.texts().empty());
  rDbgPrv_LogClientPipelineStatisticsType(DUMP_ARGS(log, 2), nullptr);
  EXPECT_TRUE(log.texts().empty());
  log.setModuleLevel(1);
  rDbgPrv_LogClientPipelineStatisticsType(DUMP_ARGS(log, 1), nullptr);
  EXPECT_EQ((Lines{entry("rDbgPrv_LogClientPipelineStatisticsType"),
                   "pClientPipelineStatistics is passed as NULL in function."}),
            log.texts());
}

const std::vector<std::string> kJobNames = {
    "RunTimeSeconds", "WriteModeTimeInSeconds", "ReadModeTimeInSeconds", "CloneModeTimeInSeconds", "BytesWritten",
    "DedupedBytesWritten", "MetaBytesWritten", "DedupeWriteRatioTimesTen", "WriteBytesTransmitted",
    "WriteBandwidthSavingRatioTimesTen", "BytesRead", "DedupedBytesRead", "DedupeReadRatioTimesTen",
    "ReadBytesReceived", "ReadBandwidthSavingRatioTimesTen", "BytesCloned", "WriteThroughput", "WriteBandwidth",
    "ReadThroughput", "ReadBandwidth", "CloneThroughput"};
const std::vector<std::string> kDedupeNames = {
    "SegmentsRead", "ChunksRead", "NewChunksRead", "PipelineBytesRead", "UserBytesRead", "NewChunkDataRead",
    "ContainerDataRead", "ContainerDataReadCompressionRatioTimesTen", "ItemMetaBytesRead", "ChunkMetaBytesRead",
    "AverageReadFragmentationTimesTen", "AverageContainerIndexesUsedTimesTen",
    "AverageContainerIndexCacheHitsTimesTen", "SegmentsWritten", "ChunksWritten", "NewChunksWritten",
    "UserNewChunksWritten", "CloneSegmentsWritten", "ChunkMetaBytesOverWritten", "UserBytesWritten",
    "NewChunkDataWritten", "ContainerDataWritten", "ContainerDataWrittenCompressionRatioTimesTen",
    "ItemMetaBytesWritten", "ChunkMetaBytesWritten", "AverageWriteFragmentationTimesTen",
    "AverageContainerIndexWritesTimesTen", "AverageCloneContextSwitchesTimesTen", "AverageMatchCandidatesTimesTen",
    "AverageCloneDerivedChunksTimesTen", "AverageMatchCandidatesUsedTimesTen",
    "AverageMatchCandidateCacheHitsTimesTen", "RequestBidManifestDataTransferred", "RequestManifestDataTransferred",
    "RequestChunkDataTransferred", "RequestByteDataTransferred", "ResponseBidManifestDataTransferred",
    "ResponseManifestDataTransferred", "ResponseChunkDataTransferred", "ResponseByteDataTransferred",
    "ParentBytesRead", "OverlappedBytesRead", "VerifyBytesRead", "MaximumParentsOpen",
    "GetSectionManifestTotalMicroseconds", "GetSectionChunksTotalMicroseconds", "BidKeyManifestTotalMicroseconds",
    "MatchSectionManifestTotalMicroseconds", "StoreSectionTotalMicroseconds", "ReadBytesTotalMicroseconds",
    "WriteBytesTotalMicroseconds", "CloneExtentTotalMicroseconds", "CloneItemTotalMicroseconds",
    "OpenParentTotalMicroseconds", "CloseParentTotalMicroseconds", "ReadParentExtentTotalMicroseconds",
    "ReadOverlappedExtentTotalMicroseconds", "ReadOverlappedExtentInFlightTimeMicroseconds",
    "VerifyExtentTotalMicroseconds", "FlushTotalMicroseconds", "SyncWriteBytesTotalMicroseconds",
    "SyncReadBytesTotalMicroseconds", "SyncWriteSectionsTotalMicroseconds", "SyncReadSectionsTotalMicroseconds",
    "SyncCloneExtentsTotalMicroseconds", "SyncReadParentExtentsTotalMicroseconds",
    "SyncReadOverlappedExtentsTotalMicroseconds", "MemberManifestTotalMicroseconds",
    "GetSectionManifestMessageCount", "GetSectionChunksMessageCount", "BidKeyManifestMessageCount",
    "MatchSectionManifestMessageCount", "StoreSectionMessageCount", "ReadBytesMessageCount",
    "WriteBytesMessageCount", "CloneExtentMessageCount", "CloneItemMessageCount", "OpenParentMessageCount",
    "CloseParentMessageCount", "ReadParentExtentMessageCount", "ReadOverlappedExtentMessageCount",
    "VerifyExtentMessageCount", "FlushMessageCount", "SyncWriteBytesMessageCount", "SyncReadBytesMessageCount",
    "SyncWriteSectionsMessageCount", "SyncReadSectionsMessageCount", "SyncCloneExtentsMessageCount",
    "SyncReadParentExtentsMessageCount", "SyncReadOverlappedExtentsMessageCount", "MemberManifestMessageCount"};
const std::vector<std::string> kServerScratchPadNames = {
    "TotalTimeInWriting", "TotalTimeInReading", "ScratchPadCloseTotalMicroseconds",
    "ScratchPadCreateTotalMicroseconds", "ScratchPadOpenTotalMicroseconds", "ScratchPadLocateTotalMicroseconds",
    "ScratchPadReadTotalMicroseconds", "ScratchPadStatTotalMicroseconds", "ScratchPadSyncTotalMicroseconds",
    "ScratchPadTruncateTotalMicroseconds", "ScratchPadWriteAppendTotalMicroseconds",
    "ScratchPadWriteInPlaceTotalMicroseconds", "ScratchPadTotalMicroseconds", "PhysicalBytesWritten",
    "PhysicalBytesRead", "LogicalBytesWritten", "LogicalBytesRead", "RecordsWritten", "RecordsRead"};

std::string element(uint32_t index, const std::string& name, uint64_t value) {
  char text[160];
  std::snprintf(text, sizeof text, "[%3u] %-44s = %-12lu ", index, name.c_str(), value);
  return text;
}

}  // namespace

// The job statistics golden; its extended dedupe record holds 10 elements,
// of which 8 and 9 have names.
Lines jobStatisticsLines() {
  Lines out{entry("rDbgPrv_LogJobStatisticsType")};
  append(out, counterLines("JobStatistics", kJobNames,
                           {{"RunTimeSeconds", 60}, {"DedupeWriteRatioTimesTen", 125}, {"CloneThroughput", 21}}));
  append(out, {"JobStatistics.DedupeStatistics", entry("rDbgPrv_LogDedupeStatisticsType")});
  append(out, counterLines("DedupeStatistics", kDedupeNames, {{"SegmentsRead", 1}, {"MemberManifestMessageCount", 91}}));
  append(out, {entry("rDbgPrv_LogExtendedDedupeStatisticsType"), "ExtendedDedupeStatistics.SchemaVersion = 1.",
               "ExtendedDedupeStatistics.NumStatisticsElements = 10.",
               "ExtendedDedupeStatistics.StatisticsArray : " + element(8, "MemberManifestSkiplistRegions", 800) +
                   element(9, "MemberManifestMaxJournalRegions", 900),
               "JobStatistics.ServerTransportStatistics", entry("rDbgPrv_LogTransportStatisticsType")});
  append(out, counterLines("TransportStatistics", kTransportNames, {{"TotalFramedBytes", 5}}));
  append(out, {"JobStatistics.ServerScratchPadStatistics", entry("rDbgPrv_LogServerScratchPadStatisticsType")});
  append(out, counterLines("ServerScratchPadStatistics", kServerScratchPadNames,
                           {{"ScratchPadCloseTotalMicroseconds", 3}, {"ScratchPadTotalMicroseconds", 13}}));
  return out;
}

JobStatisticsType jobStatistics() {
  JobStatisticsType j{};
  j.RunTimeSeconds = 60;
  j.DedupeWriteRatioTimesTen = 125;
  j.CloneThroughput = 21;
  j.DedupeStatistics.SegmentsRead = 1;
  j.DedupeStatistics.MemberManifestMessageCount = 91;
  j.DedupeStatistics.ExtendedDedupeStatistics.SchemaVersion = 1;
  j.DedupeStatistics.ExtendedDedupeStatistics.NumStatisticsElements = 10;
  for (uint32_t i = 0; i < OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_ELEMENTS; ++i)
    j.DedupeStatistics.ExtendedDedupeStatistics.StatisticsArray[i] = i * 100;
  j.ServerTransportStatistics.TotalFramedBytes = 5;
  // Fields whose printed place differs from their place in the record.
  j.ServerScratchPadStatistics.ScratchPadCloseTotalMicroseconds = 3;
  j.ServerScratchPadStatistics.ScratchPadTotalMicroseconds = 13;
  return j;
}

namespace {

TEST(StatisticsDumps, JobStatisticsWithDedupeTransportAndScratchPad) {
  DumpLog log(0);
  const JobStatisticsType j = jobStatistics();
  rDbgPrv_LogJobStatisticsType(DUMP_ARGS(log, 1), &j);
  EXPECT_EQ(jobStatisticsLines(), log.texts());
}

// The indexes the extended dedupe statistics name, as ranges.
std::vector<uint32_t> namedIndexes() {
  const std::pair<uint32_t, uint32_t> ranges[] = {{8, 9},     {15, 19},   {22, 61},   {126, 132},
                                                  {135, 138}, {141, 145}, {148, 153}, {156, 163},
                                                  {166, 174}, {177, 181}, {184, 187}, {189, 201}};
  std::vector<uint32_t> out;
  for (auto [first, last] : ranges)
    for (uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(StatisticsDumps, ExtendedDedupeWalkPairsNamedElements) {
  DumpLog log(0);
  ExtendedDedupeStatisticsType extended{};
  for (uint32_t i = 0; i < OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_ELEMENTS; ++i) extended.StatisticsArray[i] = i;
  extended.NumStatisticsElements = 9;
  rDbgPrv_LogExtendedDedupeStatisticsType(DUMP_ARGS(log, 1), &extended);
  EXPECT_EQ((Lines{entry("rDbgPrv_LogExtendedDedupeStatisticsType"), "ExtendedDedupeStatistics.SchemaVersion = 0.",
                   "ExtendedDedupeStatistics.NumStatisticsElements = 9.",
                   "ExtendedDedupeStatistics.StatisticsArray : " + element(8, "MemberManifestSkiplistRegions", 8)}),
            log.texts());

  extended.NumStatisticsElements = 256;
  rDbgPrv_LogExtendedDedupeStatisticsType(DUMP_ARGS(log, 1), &extended);
  const Lines lines = log.texts();
  ASSERT_EQ(3u + 54u, lines.size());
  const std::vector<uint32_t> named = namedIndexes();
  ASSERT_EQ(108u, named.size());
  for (size_t line = 0; line < 54; ++line) {
    const uint32_t first = named[2 * line];
    const uint32_t second = named[2 * line + 1];
    EXPECT_EQ("ExtendedDedupeStatistics.StatisticsArray : " +
                  element(first, rDbgPrv_ExtendedDedupeStatisticToString(static_cast<int32_t>(first)), first) +
                  element(second, rDbgPrv_ExtendedDedupeStatisticToString(static_cast<int32_t>(second)), second),
              lines[3 + line]);
    EXPECT_LE(lines[3 + line].size() - std::string("ExtendedDedupeStatistics.StatisticsArray : ").size(), 159u);
  }
}

const std::vector<std::string> kMapFields = {"TotalElapsedTime",  "ThreadCount",         "BytesRead",
                                             "AllocatedBlocks",   "OpenCallback.Time",   "OpenCallback.Calls",
                                             "ReadCallback.Time", "ReadCallback.Calls",  "CloseCallback.Time",
                                             "CloseCallback.Calls"};

TEST(StatisticsDumps, ChangedBlockTracking) {
  DumpLog log(0);
  auto cbt = std::make_unique<CBTStatisticsType>();
  cbt->JobType = 0;
  cbt->ObjectCount = 2;
  cbt->VolumeSize = 77;
  rDbgPrv_LogCBTStatisticsType(DUMP_ARGS(log, 1), cbt.get());
  EXPECT_EQ((Lines{entry("rDbgPrv_LogCBTStatisticsType"), "ChangedBlockTrackingStatistics = all 0 (not a CBT job)"}),
            log.texts());

  cbt->RolledUp = 1;
  cbt->JobType = 1;
  cbt->JobSubType = 3;
  cbt->BackupFormat = 0xFFFFFFFFu;
  cbt->StreamCount = 4;
  cbt->VolumeBlockSize = 4096;
  cbt->SectionSize = 1 << 20;
  cbt->DeduplicatingVolume = 1;
  cbt->MaximumBulkRequests = 16;
  cbt->MaximumMapBlocksAhead = 32;
  cbt->DataJobIDs[0] = 10;
  cbt->DataJobIDs[1] = 11;
  cbt->DataJobIDs[2] = 12;  // beyond ObjectCount: not shown
  for (uint8_t& byte : cbt->TeamedDataJobUUIDs[1].UUID) byte = 0xCD;
  cbt->DataJobRunTimes[0] = 100;
  cbt->DataJobRunTimes[1] = 101;
  cbt->AllocationMapStatistics.ThreadCount = 2;
  cbt->DifferenceMapStatistics.CloseCallback.Calls = 9;
  cbt->VolumeThreadStatistics.ReadAdviseCallback.Calls = 5;
  cbt->HashThreadStatistics.MaxHashingThreadsUsed = 6;
  cbt->ObjectThreadStatistics.VolumeStoreSectionCallback.Time = 8;
  cbt->CheckpointTime = 1234;
  cbt->RandomReadStatistics.UsedReadParentExtents = 1;
  cbt->RandomReadStatistics.SeekToReadOverlappedExtentsTime = 3;
  cbt->RandomReadStatistics.OverlappedReadStatistics.MaximumQueueDepth = 10;
  rDbgPrv_LogCBTStatisticsType(DUMP_ARGS(log, 1), cbt.get());

  const std::string L = "ChangedBlockTrackingStatistics.";
  Lines expected{entry("rDbgPrv_LogCBTStatisticsType"),
                 L + "RolledUp = true.",
                 L + "JobType = 1.",
                 L + "JobSubType = 3.",
                 L + "BackupFormat = -1.",
                 L + "StreamCount = 4.",
                 L + "ObjectCount = 2.",
                 L + "VolumeSize = 77.",
                 L + "VolumeBlockSize = 4096.",
                 L + "SectionSize = 1048576.",
                 L + "ZeroDetectionEnabled = false.",
                 L + "DeduplicatingVolume = true.",
                 L + "MaximumBulkRequests = 16.",
                 L + "MaximumMapBlocksAhead = 32.",
                 L + "DataJobIDs[0] = 10.",
                 L + "DataJobIDs[1] = 11.",
                 L + "TeamedDataJobUUIDs[0] = 00000000000000000000000000000000.",
                 L + "TeamedDataJobUUIDs[1] = CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD.",
                 L + "DataJobRunTimes[0] = 100.",
                 L + "DataJobRunTimes[1] = 101."};
  append(expected, counterLines(L + "AllocationMapStatistics", kMapFields, {{"ThreadCount", 2}}));
  append(expected, counterLines(L + "DifferenceMapStatistics", kMapFields, {{"CloseCallback.Calls", 9}}));
  std::vector<std::string> volume = {"TotalTime",      "TimeWaitingForBlocks",    "HashesRead",
                                     "BytesRead",      "BytesWritten",            "BytesUnmapped",
                                     "FindAllocatedExtentTime", "ThrottleBytesPerSecond", "ThrottleTime"};
  for (const char* callback :
       {"OpenCallback", "ReadCallback", "ReadAdviseCallback", "WriteCallback", "UnmapCallback", "FlushCallback",
        "CloseCallback", "GetSectionManifestCallback", "GetSectionChunksCallback", "MatchSectionManifestCallback",
        "StoreSectionCallback"}) {
    volume.push_back(std::string(callback) + ".Time");
    volume.push_back(std::string(callback) + ".Calls");
  }
  ASSERT_EQ(31u, volume.size());
  append(expected, counterLines(L + "VolumeThreadStatistics", volume, {{"ReadAdviseCallback.Calls", 5}}));
  append(expected, counterLines(L + "HashThreadStatistics",
                                {"TotalTime", "TimeWaitingForBlocks", "ChunksHashed", "MaxHashingThreadsUsed"},
                                {{"MaxHashingThreadsUsed", 6}}));
  std::vector<std::string> object = {"TotalTime",
                                     "TimeWaitingForBlocks",
                                     "UnallocatedSections",
                                     "UnallocatedBlocksInAllocatedSections",
                                     "ParentGetSectionManifestTime",
                                     "ChildGetSectionManifestTime",
                                     "MatchSectionManifestTime",
                                     "ParentGetSectionChunksTime",
                                     "ChildGetSectionChunksTime",
                                     "StoreSectionTime",
                                     "ReadBytesTime",
                                     "CloneExtentTime",
                                     "VolumeChunkBytesRead"};
  for (const char* callback :
       {"VolumeGetSectionChunksCallback", "VolumeMatchSectionManifestCallback", "VolumeStoreSectionCallback"}) {
    object.push_back(std::string(callback) + ".Time");
    object.push_back(std::string(callback) + ".Calls");
  }
  append(expected, counterLines(L + "ObjectThreadStatistics", object, {{"VolumeStoreSectionCallback.Time", 8}}));
  append(expected, {L + "CheckpointTime = 1234.", L + "RandomReadStatistics.UsedReadParentExtents = true."});
  append(expected, counterLines(L + "RandomReadStatistics",
                                {"SeekToReadBytesTime", "ReadBytesTime", "SeekToReadParentExtentsTime",
                                 "ReadParentExtentTime", "SeekToReadOverlappedExtentsTime"},
                                {{"SeekToReadOverlappedExtentsTime", 3}}));
  append(expected, {L + "RandomReadStatistics.OverlappedReadStatistics",
                    entry("rDbgPrv_LogClientOverlappedReadStatisticsType")});
  append(expected, counterLines("OverlappedReadStatistics", kOverlappedReadNames, {{"MaximumQueueDepth", 10}}));
  EXPECT_EQ(expected, log.texts());
}

TEST(StatisticsDumps, TextFunctions) {
  EXPECT_STREQ("Unknown", rDbgPrv_CBTBackupFormatToString(0));
  EXPECT_STREQ("Spanned", rDbgPrv_CBTBackupFormatToString(1));
  EXPECT_STREQ("Striped", rDbgPrv_CBTBackupFormatToString(2));
  EXPECT_STREQ("Striped Thin", rDbgPrv_CBTBackupFormatToString(3));
  EXPECT_STREQ("Unknown", rDbgPrv_CBTBackupFormatToString(4));
  EXPECT_STREQ("Unknown", rDbgPrv_CBTBackupFormatToString(-1));
  for (uint32_t index : {0u, 8u, 127u, 128u, 0xFFFFFFFFu}) EXPECT_STREQ("", rDbgPrv_ExtendedClientStatisticToString(index));
}

}  // namespace

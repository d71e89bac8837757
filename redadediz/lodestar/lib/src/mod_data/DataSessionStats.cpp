// The statistics a data session writes at close: its throughput totals, its
// pipeline and chunking call metrics, its own call metrics, and the process's
// accumulated call metrics, to which every close adds its own.
#include "mod_data/DataSessionStats.h"

#include <mutex>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/Threads.h"

namespace {

// Turns a closing session's counters into log lines and adds its call metrics to totals kept for
// the whole process. One entry point writes the throughput block; another writes the chunking,
// pipeline and data API blocks, then merges the session's slots and prints the new totals. Both
// hand their log target, function name and level to a StatLines, which the STAT_LINE macro uses
// for each formatted line. The totals below are the only state shared between sessions, and they
// are read and changed under AccumulatedMutex.
DataAPICallMetricsType AccumulatedDataAPICallMetrics{};
// Guards the adding at close as well as the copying out for readers. No log line is written while
// it is held, so slow logging in one session does not hold up another.
std::mutex AccumulatedMutex;  // sessions close on several threads at once

// A count and its time in seconds: microseconds taken to single precision,
// then divided in double precision.
double seconds(uint64_t microseconds) { return static_cast<double>(static_cast<float>(microseconds)) / 1000000.0; }

// Bundles what each line of a block has in common. It keeps bare pointers and copies nothing, so
// the log context and the function name must outlive it; here it is always a local of the function
// that received them.
class StatLines {
 public:
  StatLines(LogContextType* log, const char* function, uint32_t level) : log_(log), function_(function), level_(level) {}
  // The arguments go on to a printf-style call, so their types must fit the format: an unsigned
  // long for %lu and a double for %.3f.
  template <typename... A>
  void line(uint32_t sourceLine, const char* format, A... arguments) const {
    osCltTbl_Log(log_, level_, __FILE__, function_, sourceLine, format, arguments...);
  }

 private:
  LogContextType* log_;
  const char* function_;
  uint32_t level_;
};

// A macro, so that __LINE__ is taken where the statement stands. Written inside line(), it would
// give the same number for every statistic.
#define STAT_LINE(lines, ...) (lines).line(__LINE__, __VA_ARGS__)

// Runs twice at a close, first with the session's own metrics and then with the process totals, so
// both blocks have the same layout and can be compared line by line.
void logDataAPILines(const StatLines& out, const DataAPICallMetricsType& m) {
  // The cast makes the argument match %lu whatever integer type the slot has.
  auto c = [&](uint32_t slot) { return static_cast<unsigned long>(m.Count[slot]); };
  // 1,500,000 microseconds print as 1.500. The step through single precision keeps about seven
  // digits: from 2^33 microseconds (about 8,590 s) neighbouring values lie 1,024 microseconds
  // apart, so the last printed digit can be off.
  auto s = [&](uint32_t slot) { return seconds(m.ElapsedMicroseconds[slot]); };
// Expands to two arguments, count and then seconds, to feed one "%lu %.3f" pair. A label added to
// a format needs its DATA_STAT at the same position, or every later value moves under the wrong
// label.
#define DATA_STAT(slot) c(slot), s(slot)
  STAT_LINE(out, "Duration %lu %.3f, Open %lu %.3f, Close %lu %.3f, Flush %lu %.3f, GetStat %lu %.3f, GetExtReg %lu %.3f",
            DATA_STAT(kDataSlotDuration), DATA_STAT(kDataSlotOpen), DATA_STAT(kDataSlotClose), DATA_STAT(kDataSlotFlush),
            DATA_STAT(kDataSlotGetClientThroughputStatistics), DATA_STAT(kDataSlotTeamedObjectGetExtentRegions));
  STAT_LINE(out,
            "SkWBL %lu %.3f [I %.3f S %.3f], SkWBH %lu %.3f [I %.3f S %.3f], SkRBL %lu %.3f, SkRBH %lu %.3f, SkWS %lu "
            "%.3f, SkRS %lu %.3f, SkCln %lu %.3f, SkRdPrntBL %lu %.3f, SkRdPrntBH %lu %.3f, SkRdOvBL %lu %.3f, "
            "SkRdOvBH %lu %.3f",
            DATA_STAT(kDataSlotSeekToWriteBytesLowBW), s(kDataSlotSeekToWriteBytesLowBWEndMode),
            s(kDataSlotSeekToWriteBytesLowBWStartMode), DATA_STAT(kDataSlotSeekToWriteBytesHighBW),
            s(kDataSlotSeekToWriteBytesHighBWEndMode), s(kDataSlotSeekToWriteBytesHighBWStartMode),
            DATA_STAT(kDataSlotSeekToReadBytesLowBW), DATA_STAT(kDataSlotSeekToReadBytesHighBW),
            DATA_STAT(kDataSlotSeekToWriteSections), DATA_STAT(kDataSlotSeekToReadSections),
            DATA_STAT(kDataSlotSeekToCloneExtents), DATA_STAT(kDataSlotSeekToReadParentExtentsLowBW),
            DATA_STAT(kDataSlotSeekToReadParentExtentsHighBW), DATA_STAT(kDataSlotSeekToReadOverlappedExtentsLowBW),
            DATA_STAT(kDataSlotSeekToReadOverlappedExtentsHighBW));
  // Open and Close at the end of this line are the parent calls, from kDataSlotOpenParent and
  // kDataSlotCloseParent; the session's own open and close are in the first line under the same
  // labels.
  STAT_LINE(out,
            "Write %lu %.3f, Read %lu %.3f, Match %lu %.3f, Store %lu %.3f, GetMan %lu %.3f, GetChk %lu %.3f, Clone %lu "
            "%.3f, ReadPrt %lu %.3f, Verify %lu %.3f, ReadOv %lu %.3f, ReadOvAs %lu %.3f, ReadOvAsGE %lu %.3f, Open %lu "
            "%.3f, Close %lu %.3f",
            DATA_STAT(kDataSlotWriteBytes), DATA_STAT(kDataSlotReadBytes), DATA_STAT(kDataSlotMatchSectionManifest),
            DATA_STAT(kDataSlotStoreSection), DATA_STAT(kDataSlotGetSectionManifest),
            DATA_STAT(kDataSlotGetSectionChunks), DATA_STAT(kDataSlotCloneExtent), DATA_STAT(kDataSlotReadParentExtent),
            DATA_STAT(kDataSlotVerifyExtent), DATA_STAT(kDataSlotReadOverlappedExtent),
            DATA_STAT(kDataSlotReadOverlappedExtentAsyncSubmit), DATA_STAT(kDataSlotReadOverlappedExtentAsyncGetEvent),
            DATA_STAT(kDataSlotOpenParent), DATA_STAT(kDataSlotCloseParent));
  STAT_LINE(out, "InsertWIP %lu %.3f, CheckWIP %lu %.3f, CheckParentWIP %lu %.3f", DATA_STAT(kDataSlotInsertWIPExtent),
            DATA_STAT(kDataSlotCheckWIPManifest), DATA_STAT(kDataSlotCheckParentWIPManifest));
#undef DATA_STAT
}

// Slots are addressed by plain numbers here, so the label in the format is the only link between a
// number and its call. If the slots are renumbered where they are filled, these lines must follow.
void logPipelineLines(const StatLines& out, const PipelineAPICallMetrics& m) {
  auto p = [&](uint32_t slot) { return static_cast<unsigned long>(m.CallCount[slot]); };
  auto ps = [&](uint32_t slot) { return seconds(m.ElapsedMicroseconds[slot]); };
  // The chunking counters are a nested block with its own numbering: CHK(0) and PLN(0) are
  // different counters, so the two macros cannot be exchanged.
  auto k = [&](uint32_t slot) { return static_cast<unsigned long>(m.ChunkingMetrics.CallCount[slot]); };
  auto ks = [&](uint32_t slot) { return seconds(m.ChunkingMetrics.ElapsedMicroseconds[slot]); };
#define PLN(slot) p(slot), ps(slot)
#define CHK(slot) k(slot), ks(slot)
  STAT_LINE(out, "------------------- CHUNKING API STATISTICS --------------- --------------------");
  // The %s before HashChunks takes the threading mode text, so that argument must stay between
  // CHK(2) and CHK(3). Elsewhere in this line each label takes one pair.
  STAT_LINE(out,
            "StartTransaction %lu %.3f, StartTransactionManBuf %lu %.3f, Chunk %lu %.3f, %s HashChunks %lu %.3f, "
            "HashChunksThreadsTotal %lu %.3f, HashChunksThreadsSumOfMax %lu %.3f, LoadClientSectionManifest %lu %.3f, "
            "LoadServerSectionManifest %lu %.3f",
            CHK(0), CHK(1), CHK(2), osCltThr_GetThreadingModeString(), CHK(3), CHK(4), CHK(5), CHK(6), CHK(7));
  STAT_LINE(out,
            "LoadClientSectionChunkData %lu %.3f, LoadServerSectionChunkData %lu %.3f, "
            "PopulateClientSectionManifestBuffer %lu %.3f, PopulateServerSectionManifestBuffer %lu %.3f",
            CHK(8), CHK(9), CHK(10), CHK(11));
  STAT_LINE(out,
            "MarkNewClientChunks %lu %.3f, MarkNewServerChunks %lu %.3f, CompressNewChunks %lu %.3f, "
            "DecompressNewChunks %lu %.3f",
            CHK(12), CHK(13), CHK(14), CHK(15));
  STAT_LINE(out,
            "PopulateClientSectionChunkData %lu %.3f, PopulateServerSectionChunkData %lu %.3f, "
            "GetChunkOffsetGivenChunkHash %lu %.3f, EndTransaction %lu %.3f",
            CHK(16), CHK(17), CHK(18), CHK(19));
  STAT_LINE(out, "------------------- PIPELINE API STATISTICS --------------- --------------------");
  STAT_LINE(out,
            "StartLowBWWrite %lu %.3f, StartLowBWWriteDataBuf %lu %.3f, StartLowBWWriteTrnManBuf %lu %.3f, "
            "StartLowBWWriteTrnChkBuf %lu %.3f",
            PLN(0), PLN(1), PLN(2), PLN(3));
  STAT_LINE(out, "StartHighBWWrite %lu %.3f, StartLowBWRead %lu %.3f, StartHighBWRead %lu %.3f,", PLN(4), PLN(5),
            PLN(6));
  STAT_LINE(out,
            "StartWriteSection %lu %.3f, StartWriteSectionTrnManBuf %lu %.3f, StartWriteSectionTrnChkBuf %lu %.3f",
            PLN(7), PLN(8), PLN(9));
  STAT_LINE(out, "StartReadSection %lu %.3f, StartCloneExtent %lu %.3f, StartHighBWReadParentExtent %lu %.3f", PLN(10),
            PLN(11), PLN(12));
  // The pipeline numbers are not continuous: this line starts at 14 after the previous one ended
  // at 12, and the End lines start at 29 after 24. Do not derive a slot from a label's position.
  STAT_LINE(out, "WriteToLowBW %lu %.3f, WriteToHighBW %lu %.3f, ReadFromLowBW %lu %.3f, ReadFromHighBW %lu %.3f",
            PLN(14), PLN(15), PLN(16), PLN(17));
  STAT_LINE(out,
            "MatchInWriteSection %lu %.3f, StoreInWriteSection %lu %.3f, GetManifestInReadSection %lu %.3f, "
            "GetChunksInReadSection %lu %.3f",
            PLN(18), PLN(19), PLN(20), PLN(21));
  STAT_LINE(out, "TransmitCloneRequests %lu %.3f, CloneParentExtent %lu %.3f, ReadFromHighBWParentExtent %lu %.3f",
            PLN(22), PLN(23), PLN(24));
  STAT_LINE(out, "EndLowBWWrite %lu %.3f, EndHighBWWrite %lu %.3f, EndLowBWRead %lu %.3f, EndHighBWRead %lu %.3f",
            PLN(29), PLN(30), PLN(31), PLN(32));
  STAT_LINE(out,
            "EndWriteSection %lu %.3f, EndReadSection %lu %.3f, EndCloneExtent %lu %.3f, EndHighBWReadParentExtent %lu "
            "%.3f",
            PLN(33), PLN(34), PLN(35), PLN(36));
#undef CHK
#undef PLN
}

}  // namespace

// Gives a copy of the totals, which contain just the sessions that have been through
// osCltDataPrv_LogAndAccumulateCallStatistics. A null pointer is ignored.
void osCltData_GetAccumulatedDataAPICallMetrics(DataAPICallMetricsType* pMetrics) {
  if (pMetrics == nullptr) return;
  // Held for the whole copy, so that a count from after another session's close cannot appear
  // beside a time from before it.
  std::lock_guard<std::mutex> lock(AccumulatedMutex);
  *pMetrics = AccumulatedDataAPICallMetrics;
}

void osCltDataPrv_LogThroughputStatistics(LogContextType* pLogContext, const char* function,
                                          const ClientThroughputStatistics& t, const ObjectDataJobType* pObjectDataJob) {
  // Returning early is fine here because the function does nothing but log. The call-metrics
  // function below cannot do the same, since it must add to the totals at any level.
  if (!osCltTbl_CheckWillLog(pLogContext, OSCLT_LOG_LEVEL_INFO)) return;
  const StatLines out(pLogContext, function, OSCLT_LOG_LEVEL_INFO);
  STAT_LINE(out, "------------------------- START THROUGHPUT STATISTICS --------------------");
  // These fields reach %lu without the cast used for the call metrics, so their type must have the
  // width of unsigned long.
  STAT_LINE(out,
            "ClientThroughputStatistics: BytesWritten %lu, WriteBytesTransmitted %lu, BytesRead %lu, ReadBytesReceived "
            "%lu, BytesCloned %lu ",
            t.BytesWritten, t.WriteBytesTransmitted, t.BytesRead, t.ReadBytesReceived, t.BytesCloned);
  STAT_LINE(out,
            "ClientThroughputStatistics: TotalTimeInCallback %lu, TotalSleepTime %lu, TotalTCPSendTime %lu, "
            "TotalTCPReadTime %lu ",
            t.TotalTimeInCallback, t.TotalSleepTime, t.TotalTCPSendTime, t.TotalTCPReadTime);
  STAT_LINE(out,
            "ClientThroughputStatistics: WriteCallCount %lu, ReadCallCount %lu, CloneCallCount %lu, OpenParentCallCount "
            "%lu, CloseParentCallCount %lu ",
            t.WriteCallCount, t.ReadCallCount, t.CloneCallCount, t.OpenParentCallCount, t.CloseParentCallCount);
  STAT_LINE(out, "ClientThroughputStatistics: ReadParentCallCount %lu, FlushCallCount %lu, GetExtentRegionsCallCount %lu ",
            t.ReadParentCallCount, t.FlushCallCount, t.GetExtentRegionsCallCount);
  STAT_LINE(out,
            "ClientThroughputStatistics: SeekWriteCallCount %lu, SeekReadCallCount %lu, SeekCloneCallCount %lu, "
            "SeekReadParentCallCount %lu ",
            t.SeekWriteCallCount, t.SeekReadCallCount, t.SeekCloneCallCount, t.SeekReadParentCallCount);
  STAT_LINE(out,
            "ClientThroughputStatistics: SeekReadOverlappedCallCount %lu, OverlappedReadCallCount %lu, "
            "OverlappedReadSubmitCallCount %lu, OverlappedReadGetEventCallCount %lu ",
            t.SeekReadOverlappedCallCount, t.OverlappedReadCallCount, t.OverlappedReadSubmitCallCount,
            t.OverlappedReadGetEventCallCount);
  STAT_LINE(out, "ClientThroughputStatistics: VerifyCallCount %lu ", t.VerifyCallCount);
  STAT_LINE(out, "ClientThroughputStatistics: TransmitCallCount %lu, ReceiveCallCount %lu ", t.TransmitCallCount,
            t.ReceiveCallCount);
  // Without a finished job the block holds the session totals alone; the END line is still
  // written, so START and END stay paired.
  if (pObjectDataJob != nullptr) {
    rDbgPrv_LogJobStatisticsType(pLogContext, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_INFO,
                                 &pObjectDataJob->JobStatistics);
    rDbgPrv_LogClientPipelineStatisticsType(pLogContext, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_INFO,
                                            &pObjectDataJob->ClientPipelineStatistics);
  }
  STAT_LINE(out, "------------------------- END THROUGHPUT STATISTICS --------------------");
}

void osCltDataPrv_LogAndAccumulateCallStatistics(LogContextType* pLogContext, const char* function,
                                                 const DataAPICallMetricsType& session,
                                                 const PipelineAPICallMetrics& pipeline) {
  // True when lines at the QUIET level will be written, not when the log is silent. It is asked
  // once and reused at the end, so the accumulated heading and its lines appear together or not at
  // all.
  const bool quiet = osCltTbl_CheckWillLog(pLogContext, OSCLT_LOG_LEVEL_QUIET);
  const StatLines out(pLogContext, function, OSCLT_LOG_LEVEL_QUIET);
  if (quiet) {
    logPipelineLines(out, pipeline);
    STAT_LINE(out, "----------------------- DATA API STATISTICS --------------- --------------------");
    logDataAPILines(out, session);
    STAT_LINE(out, "----------------------- ACCUMULATED DATA API STATISTICS --------------- --------------------");
  }
  // A private copy of the totals, so that they can be printed after the mutex is released.
  DataAPICallMetricsType accumulated;
  {
    std::lock_guard<std::mutex> lock(AccumulatedMutex);
    // Adds slot by slot: a total of 5 calls and 2,000,000 microseconds plus a session's 3 calls
    // and 500,000 becomes 8 and 2,500,000, printed as "8 2.500". Nothing marks a session as
    // already added, so call this once per session.
    for (uint32_t slot = 0; slot < kDataSlotCount; ++slot) {
      AccumulatedDataAPICallMetrics.Count[slot] += session.Count[slot];
      AccumulatedDataAPICallMetrics.ElapsedMicroseconds[slot] += session.ElapsedMicroseconds[slot];
    }
    // Copied under the same lock as the adding, so the printed totals include this session and not
    // half of another one's.
    accumulated = AccumulatedDataAPICallMetrics;
  }
  if (quiet) logDataAPILines(out, accumulated);
}

#include "mod_pipeline/ClientPipelineDebug.h"

#include <iterator>

#include "mod_chunker/ClientChunkerDebug.h"
#include "mod_lib/ClientDebug.h"

using rdbgprv::yesNoLower;

namespace {

constexpr const char* kModeLines[] = {
    nullptr,
    "PipelineMode: Low Bandwidth Write Mode",
    "PipelineMode: High Bandwidth Write Mode",
    "PipelineMode: Low Bandwidth Read Mode",
    "PipelineMode: High Bandwidth Read Mode",
    "PipelineMode: Write Sections Mode",
    "PipelineMode: Read Sections Mode",
    "PipelineMode: Clone Extent Mode",
    "PipelineMode: Low BW Read Parent Extent Mode",
    "PipelineMode: High BW Read Parent Extent Mode",
    "PipelineMode: Low BW Overlapped Read Extent Mode",
    "PipelineMode: High BW Overlapped Read Extent Mode",
};

const char* bufferIdText(uint32_t bufferId, const char* invalid) {
  switch (bufferId) {
    case OSCLTPLN_PRIMARY_BUFFER:
      return "Primary buffer";
    case OSCLTPLN_SECONDARY_BUFFER:
      return "Secondary buffer";
    case OSCLTPLN_MAX_BUFFERS:
      return "Max buffers";
    default:
      return invalid;
  }
}

void dumpLowBWWrite(const rdbgprv::Dump& dump, const LowBandwidthWriteSessionType& write) {
  RDBGPRV_LINE(dump, "Low Bandwidth Write Pipeline Context:");
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WritingToBufferId:");
  dump.text(__LINE__, osCltPln_WritingBufferIdToString(write.WritingToBufferId));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.SectionTransactionId: %u", write.SectionTransactionId & 0xFFu);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.MaximumSectionChunks: %u", write.MaximumSectionChunks);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.DataBufferChunkedUpToOffset: %u",
               write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.DataBufferHashedUpToOffset: %u",
               write.DataBufferHashedUpToOffset.load(std::memory_order_acquire));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.ChunkThreadContext:");
  rDbgPrv_LogClientChunkThreadContextType(RDBGPRV_NESTED(dump), &write.ChunkThreadContext);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.HashThreadContext:");
  rDbgPrv_LogClientHashThreadContextType(RDBGPRV_NESTED(dump), &write.HashThreadContext);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.MatchStoreThreadContext:");
  rDbgPrv_LogClientMatchStoreThreadContextType(RDBGPRV_NESTED(dump), &write.MatchStoreThreadContext);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.ExternalChunker: pCallbackContext = %p, fCallbackFunction = %p",
               write.ExternalChunker.pCallbackContext,
               reinterpret_cast<void*>(write.ExternalChunker.fCallbackFunction));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.VarFixChunkSize: %u", write.VarFixChunkSize);
  for (uint32_t i = 0; i < OSCLTPLN_MAX_BUFFERS; ++i) {
    RDBGPRV_LINE(dump, "LowBandwidthWriteSession.pChunkingTransactionContext [%u]: %p", i,
                 static_cast<const void*>(write.pChunkingTransactionContext[i]));
    rDbgPrv_LogClientChunkingContextType(RDBGPRV_NESTED(dump), write.pChunkingTransactionContext[i]);
  }
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.BytesWrittenToPipeline: %lu",
               write.WriteStatistics.BytesWrittenToPipeline);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.TotalTimeInWritePipeline: %lu",
               write.WriteStatistics.TotalTimeInWritePipeline);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.TotalSrvCommsThreadTime: %lu",
               write.WriteStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.TotalSrvCommsOperatonTime: %lu",
               write.WriteStatistics.TotalSrvCommsOperatonTime);
  rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_NESTED(dump), &write.LowBandwidthStatistics);
}

}  // namespace

const char* osCltPln_WritingBufferIdToString(uint32_t bufferId) { return bufferIdText(bufferId, "Invalid buffer id"); }
const char* osCltPln_MatchBufferIdToString(uint32_t bufferId) {
  return bufferIdText(bufferId, "Invalid match buffer id");
}

void rDbgPrv_LogClientChunkThreadContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientChunkThreadContextType* pClientChunkThreadContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientChunkThreadContext, "pClientChunkThreadContext is passed as NULL in function ", __LINE__);
  if (!pClientChunkThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientChunkThreadContextType& thread = *pClientChunkThreadContext;
  RDBGPRV_LINE(dump, "pChunkThreadContext RECORD:");
  RDBGPRV_LINE(dump, "Wait for chunk hash thread to join: %s", yesNoLower(thread.JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", thread.ThreadErrorCode);
  RDBGPRV_LINE(dump, "Chunk target offset = %lu", thread.ChunkTargetOffset);
  RDBGPRV_LINE(dump, "isEndOfData: %s", yesNoLower(thread.IsEndOfData));
}

void rDbgPrv_LogClientHashThreadContextType(RDBGPRV_DUMP_ARGS,
                                            const ClientHashThreadContextType* pClientHashThreadContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientHashThreadContext, "pClientHashThreadContext is passed as NULL in function ", __LINE__);
  if (!pClientHashThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  RDBGPRV_LINE(dump, "pHashThreadContext RECORD:");
  RDBGPRV_LINE(dump, "Wait for chunk hash thread to join: %s", yesNoLower(pClientHashThreadContext->JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", pClientHashThreadContext->ThreadErrorCode);
}

void rDbgPrv_LogClientMatchStoreThreadContextType(
    RDBGPRV_DUMP_ARGS, const ClientMatchStoreThreadContextType* pClientMatchStoreThreadContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientMatchStoreThreadContext, "pClientMatchStoreThreadContext is passed as NULL in function ", __LINE__);
  if (!pClientMatchStoreThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientMatchStoreThreadContextType& thread = *pClientMatchStoreThreadContext;
  RDBGPRV_LINE(dump, "pMatchStoreThreadContext RECORD:");
  RDBGPRV_LINE(dump, "Wait for match store thread to join: %s", yesNoLower(thread.JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", thread.ThreadErrorCode);
  RDBGPRV_LINE(dump, "Section transaction Id = %u", thread.SectionTransactionId & 0xFFu);
  RDBGPRV_LINE(dump, "Section offset = %lu", thread.SectionOffset);
  RDBGPRV_LINE(dump, "Section size = %lu", thread.SectionSize);
  RDBGPRV_LINE(dump, "MatchStore BufferId:");
  dump.text(__LINE__, osCltPln_MatchBufferIdToString(thread.MatchStoreBufferId));
}

void rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_DUMP_ARGS,
                                                 const LowBWWritePipelineStatisticsType* pLowBandwidthStatistics) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pLowBandwidthStatistics, "pLowBandwidthStatistics is passed as NULL in function ", __LINE__)) return;
  const LowBWWritePipelineStatisticsType& s = *pLowBandwidthStatistics;
  RDBGPRV_LINE(dump, "pLowBandwidthStatistics RECORD:");
  RDBGPRV_LINE(dump, "TotalChunkingTime = %lu", s.TotalChunkingTime);
  RDBGPRV_LINE(dump, "ChunkingCallCount = %lu", s.ChunkingCallCount);
  RDBGPRV_LINE(dump, "TotalHashingTime = %lu", s.TotalHashingTime);
  RDBGPRV_LINE(dump, "HashingCallCount = %lu", s.HashingCallCount);
  RDBGPRV_LINE(dump, "TotalPopulateManifestBufferTime = %lu", s.TotalPopulateManifestBufferTime);
  RDBGPRV_LINE(dump, "PopulateManifestBufferCallCount = %lu", s.PopulateManifestBufferCallCount);
  RDBGPRV_LINE(dump, "TotalMarkNewChunksTime = %lu", s.TotalMarkNewChunksTime);
  RDBGPRV_LINE(dump, "MarkNewChunksCallCount = %lu", s.MarkNewChunksCallCount);
  RDBGPRV_LINE(dump, "TotalChunkCompressionTime = %lu", s.TotalChunkCompressionTime);
  RDBGPRV_LINE(dump, "CompressionCallCount = %lu", s.CompressionCallCount);
  RDBGPRV_LINE(dump, "TotalPopulateChunkBufferTime = %lu", s.TotalPopulateChunkBufferTime);
  RDBGPRV_LINE(dump, "PopulateChunkBufferCallCount = %lu", s.PopulateChunkBufferCallCount);
  RDBGPRV_LINE(dump, "TotalBidSectionManifestTime = %lu", s.TotalBidSectionManifestTime);
  RDBGPRV_LINE(dump, "BidSectionManifestCallCount = %lu", s.BidSectionManifestCallCount);
  RDBGPRV_LINE(dump, "TotalMatchSectionManifestTime = %lu", s.TotalMatchSectionManifestTime);
  RDBGPRV_LINE(dump, "MatchSectionManifestCallCount = %lu", s.MatchSectionManifestCallCount);
  RDBGPRV_LINE(dump, "TotalStoreSectionTime = %lu", s.TotalStoreSectionTime);
  RDBGPRV_LINE(dump, "StoreSectionCallCount = %lu", s.StoreSectionCallCount);
  RDBGPRV_LINE(dump, "TotalGetExtentRegionsTime = %lu", s.TotalGetExtentRegionsTime);
  RDBGPRV_LINE(dump, "TotalGetSectionManifestTime = %lu", s.TotalGetSectionManifestTime);
  RDBGPRV_LINE(dump, "GetSectionManifestCallCount = %lu", s.GetSectionManifestCallCount);
  RDBGPRV_LINE(dump, "TotalGetSectionChunksTime = %lu", s.TotalGetSectionChunksTime);
  RDBGPRV_LINE(dump, "GetSectionChunksCallCount = %lu", s.GetSectionChunksCallCount);
  RDBGPRV_LINE(dump, "TotalChunkHashThreadTime = %lu", s.TotalChunkHashThreadTime);
  RDBGPRV_LINE(dump, "NumberOfTransactionsStarted = %lu", s.NumberOfTransactionsStarted);
  RDBGPRV_LINE(dump, "NumberOfTransactionsEnded = %lu", s.NumberOfTransactionsEnded);
}

void rDbgPrv_LogClientPipelineContextType(RDBGPRV_DUMP_ARGS, const ClientPipelineContextType* pClientPipelineContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientPipelineContext, "pClientPipelineContext is passed as NULL in function ", __LINE__);
  // One question to the log before anything more: a refused dump costs nothing else.
  if (!pClientPipelineContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientPipelineContextType& pipeline = *pClientPipelineContext;
  RDBGPRV_LINE(dump, "pClientPipelineContext RECORD:");
  const uint32_t mode = pipeline.PipelineMode;
  if (mode == OSCLT_PIPELINE_MODE_NONE || mode >= std::size(kModeLines)) {
    RDBGPRV_LINE(dump, "Invalid PipelineMode");
  } else {
    dump.text(__LINE__, kModeLines[mode]);
    // The other modes' records join the context with their pipelines.
    if (mode == OSCLT_PIPELINE_MODE_LOW_BW_WRITE) dumpLowBWWrite(dump, pipeline.LowBandwidthWriteSession);
  }
  rDbgPrv_LogStorageModeType(RDBGPRV_NESTED(dump), &pipeline.StorageMode);
  RDBGPRV_LINE(dump, "ThreadCount = %u", pipeline.ThreadCount);
  RDBGPRV_LINE(dump, "DataBufferSize = %u", pipeline.DataBufferSize);
  RDBGPRV_LINE(dump, "DataBufferOffset = %u", pipeline.DataBufferOffset);
  RDBGPRV_LINE(dump, "DataBufferObjectOffset = %lu", pipeline.DataBufferObjectOffset);
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), pipeline.pClientCredentials);
  RDBGPRV_LINE(dump, "pTeamingDataContext: %p", static_cast<const void*>(pipeline.pTeamingDataContext));
}

// What every pipeline mode shares: thresholds, the statistics fold, the End
// contract and the context dumps.
#include <algorithm>

#include "PipelineSupport.h"
#include "mod_pipeline/ClientPipelineDebug.h"
#include "mod_pipeline/ClientPipelinePrivate.h"
#include "mod_pipeline/PipelineOverlappedReadPrivate.h"

namespace {

TEST(PipelineThresholds, ParseLikeTheCLibraryAndNeverOverflow) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  constexpr uint32_t kDefault = 2621440;
  // A result of zero or less falls back to the default, so -5 does not become 4294967291, its low
  // 32 bits. Parsing stops at the first character that is no digit: 4096kb is 4096, and the unit
  // is not applied.
  const Case cases[] = {
      {nullptr, kDefault},
      {"0", kDefault},
      {"-5", kDefault},
      {"letters", kDefault},
      {"", kDefault},
      {"4096", 4096},
      {"  +4096", 4096},
      {"4096kb", 4096},
      {"4294967295", 4294967295u},
      {"4294967297", 1},                            // the low 32 bits
      {"99999999999999999999999999", 0xFFFFFFFFu},  // saturates before the low bits are taken
      {"-99999999999999999999999999", kDefault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, osCltPlnPrv_ParseThreshold(c.text, kDefault)) << (c.text ? c.text : "unset");
  }
}

TEST_F(PipelineTest, ContextReadsBothThresholdsFromTheEnvironment) {
  // The x shows that the variable goes through the same lenient parsing. The null below removes
  // the hashing variable for this test, whatever the surrounding shell has set, so the built-in
  // 5242880 bytes (5 MiB) apply.
  ScopedEnvironment chunking(OSCLTPLN_CHUNKING_THRESHOLD_VARIABLE, "12345x");
  ScopedEnvironment hashing(OSCLTPLN_HASHING_THRESHOLD_VARIABLE, nullptr);
  ClientPipelineContextType context{};
  StorageModeType mode = variableMode();
  ASSERT_EQ(0, osCltPlnPrv_InitClientPipelineContext(log(), &credentials_, &options_, team(), &mode, 3, 1 << 20, 77,
                                                     &context));
  EXPECT_EQ(12345u, context.ChunkingThreshold);
  EXPECT_EQ(5242880u, context.HashingThreshold);
  EXPECT_EQ(77u, context.DataBufferObjectOffset);
  EXPECT_EQ(3u, context.ThreadCount);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPlnPrv_InitClientPipelineContext(log(), &credentials_, &options_, team(), nullptr, 3, 1, 0, &context));
  EXPECT_NE(std::string::npos, logText().find("The storage mode is null."));
}

// Builds a write context by hand, without threads or buffers, so that the fold can be tested
// alone. The values all differ, so a counter added to the wrong total shows up.
class FoldTest : public PipelineTest {
 protected:
  FoldTest() {
    EXPECT_EQ(0, osCltPlnPrv_CreateContext(log(), "PLBW", &context_));
    context_->pTeamingDataContext = team();
    context_->PipelineMode = OSCLT_PIPELINE_MODE_LOW_BW_WRITE;
    context_->DataBufferSize = 4096;
    context_->ThreadCount = 5;
    context_->DataBufferObjectOffset = 999;
    LowBandwidthWriteSessionType& write = context_->LowBandwidthWriteSession;
    write.WriteStatistics.BytesWrittenToPipeline = 100;
    write.LowBandwidthStatistics.ChunkingCallCount = 3;
    write.LowBandwidthStatistics.NumberOfTransactionsStarted = 2;
    context_->APICallMetrics.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW] = 7;
    context_->APICallMetrics.ChunkingMetrics.CallCount[OSCLTCHK_API_CHUNK] = 4;
  }
  // The context never went through Start, so it is freed directly instead of through End. The
  // fixture's pipeline_ stays null and its destructor skips End.
  ~FoldTest() override { osCltPlnPrv_FreeContext(&context_); }
  ClientPipelineContextType* context_ = nullptr;
};

TEST_F(FoldTest, CountersMoveOnceAndTheSecondFoldAddsNothing) {
  uint64_t offset = 0;
  // The offset returned is DataBufferObjectOffset, 999 here; the second call shows that a caller
  // without interest in it may pass null.
  ASSERT_EQ(0, osCltPln_ResetPipelineStatistics(context_, 0, &offset, &statistics_, &metrics_));
  ASSERT_EQ(0, osCltPln_ResetPipelineStatistics(context_, 1, nullptr, &statistics_, &metrics_));
  EXPECT_EQ(999u, offset);
  EXPECT_EQ(1u, statistics_.NumberOfLowBWWritePipelines);
  // Buffer size and thread count describe the pipeline rather than add up, so two folds leave 4096
  // and 5 and not 8192 and 10.
  EXPECT_EQ(4096u, statistics_.LastLowBWWriteDataBufferSize);
  EXPECT_EQ(100u, statistics_.LowBWBytesWritten);
  EXPECT_EQ(3u, statistics_.ChunkingCallCount);
  EXPECT_EQ(2u, statistics_.NumberOfTransactions);
  EXPECT_EQ(5u, statistics_.ThreadCount);
  EXPECT_EQ(7u, metrics_.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
  EXPECT_EQ(4u, metrics_.ChunkingMetrics.CallCount[OSCLTCHK_API_CHUNK]);
  // The fold zeroes its source as it adds it to the totals. That is why the second one adds 0 and
  // 100 bytes do not become 200.
  EXPECT_EQ(0u, context_->LowBandwidthWriteSession.WriteStatistics.BytesWrittenToPipeline);
  EXPECT_EQ(0u, context_->APICallMetrics.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
}

TEST_F(FoldTest, ModesWithoutAPipelineAreRefusedAndNothingMoves) {
  // The context dump has names for 8 and 10, yet the fold refuses them just like 0 and 12, which
  // the dump calls invalid.
  for (uint32_t mode : {0u, 8u, 10u, 12u}) {
    context_->PipelineMode = mode;
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltPln_ResetPipelineStatistics(context_, 1, nullptr, &statistics_, &metrics_))
        << mode;
  }
  EXPECT_EQ(0u, statistics_.NumberOfLowBWWritePipelines);
  EXPECT_EQ(0u, metrics_.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
  // The 7 calls are still in the context, so a refused fold loses no counts.
  EXPECT_EQ(7u, context_->APICallMetrics.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
  EXPECT_NE(std::string::npos, logText().find("The pipeline is in the wrong mode (8)."));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPln_ResetPipelineStatistics(nullptr, 1, nullptr, &statistics_, &metrics_));
  // The loop left the mode at 12, which alone would give an internal error. The null error shows
  // that the pointers are checked before the mode.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_ResetPipelineStatistics(context_, 1, nullptr, nullptr, &metrics_));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_ResetPipelineStatistics(context_, 1, nullptr, &statistics_, nullptr));
}

TEST_F(PipelineTest, EndRefusesMissingHandlesAndFreesAContextOfAnotherMode) {
  uint64_t offset = 0;
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_EndLowBWWritePipeline(nullptr, &offset, &statistics_, &metrics_));
  ClientPipelineContextType* pipeline = nullptr;
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_EndLowBWWritePipeline(&pipeline, &offset, &statistics_, &metrics_));
  ASSERT_EQ(0, osCltPlnPrv_CreateContext(log(), "PHBW", &pipeline));
  pipeline->PipelineMode = OSCLT_PIPELINE_MODE_HIGH_BW_WRITE;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltPln_EndLowBWWritePipeline(&pipeline, &offset, &statistics_, &metrics_));
  EXPECT_EQ(nullptr, pipeline);  // freed (the sanitizers see no leak)
  // Missing statistics still tear the pipeline down.
  ASSERT_EQ(0, start(1 << 18));
  // The return value is an error, but the pipeline is gone all the same, so a caller must not
  // retry End with a saved handle.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_EndLowBWWritePipeline(&pipeline_, &offset, nullptr, &metrics_));
  EXPECT_EQ(nullptr, pipeline_);
  const std::string text = logText();
  EXPECT_NE(std::string::npos, text.find("The pipeline is in the wrong mode (2 / 1)."));
  EXPECT_NE(std::string::npos, text.find("The given clientPipelineStatistics pointer is null."));
}

class DumpTest : public PipelineTest {
 protected:
  // The log level is raised because the dumps are written at debug level; the base fixture's
  // default would drop them.
  DumpTest() : PipelineTest(OSCLT_LOG_LEVEL_EXTENDED_DEBUG) {}
  std::string dump(const ClientPipelineContextType* context) {
    // The log only grows, so its length before the call marks where this dump begins, and searches
    // cannot hit the output of an earlier one.
    const size_t before = logText().size();
    rDbgPrv_LogClientPipelineContextType(log(), __FILE__, "caller", 7, OSCLT_LOG_LEVEL_DEBUG, context);
    return logText().substr(before);
  }
};

TEST_F(DumpTest, ModeLinesAndBufferIdTexts) {
  ClientPipelineContextType context{};
  context.pClientCredentials = &credentials_;
  struct Case {
    uint32_t mode;
    const char* line;
  };
  const Case cases[] = {{0, "Invalid PipelineMode"},
                        {8, "PipelineMode: Low BW Read Parent Extent Mode"},
                        {10, "PipelineMode: Low BW Overlapped Read Extent Mode"},
                        {12, "Invalid PipelineMode"}};
  for (const Case& c : cases) {
    context.PipelineMode = c.mode;
    const std::string text = dump(&context);
    EXPECT_NE(std::string::npos, text.find(c.line)) << c.mode;
    EXPECT_NE(std::string::npos, text.find("DataBufferObjectOffset = 0")) << c.mode;  // the tail follows
  }
  context.PipelineMode = OSCLT_PIPELINE_MODE_LOW_BW_WRITE;
  // The dump reports an id outside the known ones in words and carries on with the fields that
  // follow.
  context.LowBandwidthWriteSession.WritingToBufferId = 3;
  context.LowBandwidthWriteSession.MatchStoreThreadContext.MatchStoreBufferId = 3;
  const std::string text = dump(&context);
  EXPECT_NE(std::string::npos, text.find("PipelineMode: Low Bandwidth Write Mode"));
  EXPECT_NE(std::string::npos, text.find("Invalid buffer id"));
  EXPECT_NE(std::string::npos, text.find("Invalid match buffer id"));
  EXPECT_NE(std::string::npos, text.find("LowBandwidthWriteSession.pChunkingTransactionContext [1]: (nil)"));
  EXPECT_NE(std::string::npos, text.find("pChunkingContext is passed as NULL in function "));
  EXPECT_NE(std::string::npos, text.find("NumberOfTransactionsEnded = 0"));
  EXPECT_NE(std::string::npos, text.find("Wait for match store thread to join: no"));
}

// The lines of text from the one holding `from` up to the one holding `to`,
// both excluded.
size_t linesBetween(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  // If from is missing, start is npos and this search fails as well, so either miss ends in
  // SIZE_MAX, a count no test expects.
  const size_t stop = text.find(to, start);
  if (start == std::string::npos || stop == std::string::npos) return SIZE_MAX;
  // The two texts must be on different lines, from first. The counted range runs from the line
  // after from to the start of the line holding to: with two lines in between it contains two line
  // ends, and with neighbouring lines it is empty and the count is 0.
  const size_t first = text.find('\n', start) + 1;
  const size_t last = text.rfind('\n', stop) + 1;
  return static_cast<size_t>(std::count(text.begin() + first, text.begin() + last, '\n'));
}

TEST_F(DumpTest, ModePartsOfTheSessionsWithoutAPipelineAndOfSections) {
  ClientPipelineContextType context{};
  context.pClientCredentials = &credentials_;
  // Modes 8 and 10: the mode line, then at once the tail (the storage mode
  // dump's entry line, then its fields).
  for (const uint32_t mode : {8u, 10u}) {
    context.PipelineMode = mode;
    const std::string text = dump(&context);
    EXPECT_EQ(1u, linesBetween(text, "PipelineMode: Low BW", " Storage Mode : ")) << mode;
    EXPECT_EQ(0u, linesBetween(text, "pClientPipelineContext RECORD:", "PipelineMode: Low BW")) << mode;
  }
  context.PipelineMode = OSCLT_PIPELINE_MODE_WRITE_SECTIONS;
  // One of the transactions is configured and the others stay zero. Finding the same position from
  // both ends below proves that the text occurs once, so unconfigured transactions are left out.
  context.RawReadWritePipeline.SectionTransaction[2].Configured = 1;
  context.RawReadWritePipeline.SectionTransaction[2].SectionOffset = 8u << 20;
  std::string text = dump(&context);
  EXPECT_NE(std::string::npos, text.find("Write Section Pipeline Context:"));
  EXPECT_NE(std::string::npos, text.find("RawReadWritePipeline.SectionTransaction : 2\n"));
  EXPECT_EQ(text.find("RawReadWritePipeline.SectionTransaction : "),
            text.rfind("RawReadWritePipeline.SectionTransaction : "));
  EXPECT_NE(std::string::npos, text.find("SectionOffset : 8388608, SectionSize : 0."));
  EXPECT_NE(std::string::npos, text.find("pChunkingContext is passed as NULL in function "));
}

TEST_F(DumpTest, OverlappedRequestsAndTheirPieces) {
  HighBWReadOverlappedExtentSessionType session{};
  OverlappedReadRequestEntry requests[2]{};
  OverlappedReadSubRequest pieces[3]{};
  // State 4 has no name and has to appear with its number. The arrays are linked by pointer, so
  // they must outlive the dump.
  requests[0].State = 4;
  requests[0].SubRequestCount = 3;
  requests[0].pSubRequests = pieces;
  pieces[1].State = 2;
  requests[1].State = 1;
  session.pRequestArray = requests;
  session.RequestArraySize = 2;
  ClientPipelineContextType context{};
  context.pClientCredentials = &credentials_;
  context.PipelineMode = OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ;
  context.pHighBandwidthReadOverlappedExtentSession = &session;
  const std::string text = dump(&context);
  // Each of the two requests takes four lines and the three pieces of the first take one each, 11
  // in all. The second request has no pieces and a null pointer, so it adds no piece lines.
  EXPECT_EQ(4u + 3u + 4u, linesBetween(text, "HighBandwidthReadOverlappedExtentSession.RequestArraySize: 2",
                                       "HighBandwidthReadOverlappedExtentSession.ServerSlotCount: "));
  EXPECT_NE(std::string::npos, text.find("pRequestArray[0].State: Unknown (4)"));
  EXPECT_NE(std::string::npos, text.find("pRequestArray[1].State: Pending (1)"));
  EXPECT_NE(std::string::npos, text.find("pRequestArray[0].pSubRequests[1]: State=Running (2)"));
  EXPECT_NE(std::string::npos, text.find("EndPipelineAllRequestsSent: false"));
}

TEST_F(PipelineTest, ARefusedLevelWritesNothing) {
  // The fixture's log admits errors only.
  ClientPipelineContextType context{};
  context.pClientCredentials = &credentials_;
  context.PipelineMode = OSCLT_PIPELINE_MODE_CLONE_EXTENT;
  // An unchanged log length rules out even a lone header line from either dump function.
  const size_t before = logText().size();
  rDbgPrv_LogClientPipelineContextType(log(), __FILE__, "caller", 7, OSCLT_LOG_LEVEL_DEBUG, &context);
  SectionTransactionType transaction{};
  rDbgPrv_LogSectionTransactionType(log(), __FILE__, "caller", 7, OSCLT_LOG_LEVEL_DEBUG, &transaction);
  EXPECT_EQ(before, logText().size());
}

TEST_F(DumpTest, StartDumpsTheTeamDataContext) {
  // Start writes the dump itself, since this fixture's log admits debug output; nothing here calls
  // a dump function.
  ASSERT_EQ(0, start(1u << 20));
  uint64_t offset = 0;
  ASSERT_EQ(0, end(&offset));
  const std::string text = logText();
  const size_t team = text.find("pTeamingDataContext RECORD:");
  ASSERT_NE(std::string::npos, team);
  EXPECT_LT(team, text.find(" Storage Mode : dedupe mode"));  // among the start's arguments
}

}  // namespace

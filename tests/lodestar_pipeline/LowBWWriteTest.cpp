// The low-bandwidth write pipeline against the in-memory store: limits,
// hand-overs, thresholds, refusals and how failures of the threads surface.
#include "PipelineSupport.h"

namespace {

constexpr uint32_t kDataBuffer = 256 * 1024;

class LowBWWriteTest : public PipelineTest {
 protected:
  Bytes objectBytes() { return store().objectBytes(); }
};

TEST_F(LowBWWriteTest, PipelineWithoutWritesSendsNothingAndEndsAtItsStart) {
  ASSERT_EQ(0, start(kDataBuffer, 123456));
  uint64_t offset = 0;
  EXPECT_EQ(0, end(&offset));
  EXPECT_EQ(123456u, offset);
  EXPECT_EQ(nullptr, pipeline_);
  // No section was cut, so the store was not even asked for matches, yet the pipeline is counted
  // like one that carried data.
  EXPECT_EQ(0u, store().counters().MatchCalls);
  EXPECT_EQ(1u, statistics_.NumberOfLowBWWritePipelines);
}

TEST_F(LowBWWriteTest, OneCallCarriesAtMostTheBufferLessTheLargestChunk) {
  struct Case {
    const char* name;
    StorageModeType mode;
    uint16_t varFix;
    // The largest chunk the mode can cut. The limit per call follows from it: 251525 bytes for
    // 10619, 258048 for 4096 and 253952 for 8192.
    uint32_t largest;
  };
  const Case cases[] = {
      {"variable block", variableMode(), 0, 10619},
      {"VarFix size", variableMode(), 4096, 4096},
      {"fixed block", fixedMode(8192), 0, 8192},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case appends to the same object.
    const uint64_t at = store().objectSize();
    ASSERT_EQ(0, start(kDataBuffer, at, c.mode, c.varFix));
    const uint32_t max = kDataBuffer - c.largest;
    const Bytes first = randomBytes(max, seed++);
    ASSERT_EQ(0, write(first));
    // The limit belongs to the call and not to the room left: with 251525 bytes already buffered,
    // the refusal still names 251525 as the maximum.
    const Bytes tooMany = randomBytes(max + 1, seed++);
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, write(tooMany));
    EXPECT_EQ(max, pipeline_->DataBufferOffset);  // nothing of it copied
    EXPECT_EQ(max, pipeline_->LowBandwidthWriteSession.WriteStatistics.BytesWrittenToPipeline);
    // The refusal leaves the pipeline usable.
    const Bytes second = randomBytes(100, seed++);
    ASSERT_EQ(0, write(second));
    uint64_t offset = 0;
    ASSERT_EQ(0, end(&offset));
    EXPECT_EQ(at + max + 100, offset);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    const Bytes object = objectBytes();
    ASSERT_EQ(offset, object.size());
    EXPECT_TRUE(Bytes(object.begin() + at, object.end()) == expected);
  }
  EXPECT_NE(std::string::npos, logText().find("Too many bytes to write: Have 251526, max 251525."));
}

TEST_F(LowBWWriteTest, NullAndEmptyWrites) {
  ASSERT_EQ(0, start(kDataBuffer));
  const BufferType empty{0, const_cast<char*>("x")};
  const BufferType noBytes{10, nullptr};
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_WriteToLowBWWritePipeline(pipeline_, nullptr));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_WriteToLowBWWritePipeline(pipeline_, &noBytes));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltPln_WriteToLowBWWritePipeline(nullptr, &empty));
  // Zero bytes succeed before the mode is looked at.
  pipeline_->PipelineMode = OSCLT_PIPELINE_MODE_HIGH_BW_WRITE;
  EXPECT_EQ(0, osCltPln_WriteToLowBWWritePipeline(pipeline_, &empty));
  const Bytes some = randomBytes(10, 3);
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, write(some));
  // Put back so that the fixture's destructor ends a pipeline of the right mode; End reports an
  // error for another one.
  pipeline_->PipelineMode = OSCLT_PIPELINE_MODE_LOW_BW_WRITE;
  // Four calls above named this pipeline but the count is 2, so a refused call is not necessarily
  // counted.
  EXPECT_EQ(2u, pipeline_->APICallMetrics.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
}

TEST_F(LowBWWriteTest, WriteEndingAtTheBufferEndHandsOverWithinTheCall) {
  ASSERT_EQ(0, start(kDataBuffer));
  const Bytes data = randomBytes(kDataBuffer, 4);
  ASSERT_EQ(0, write(data.data(), limit()));
  // The two calls bring exactly 262144 bytes, split because a single call of that size would be
  // refused. The buffer fills with the last byte copied, and the checks below look at the state
  // right after that call.
  ASSERT_EQ(0, write(data.data() + limit(), kDataBuffer - limit()));
  EXPECT_EQ(OSCLTPLN_SECONDARY_BUFFER, pipeline_->LowBandwidthWriteSession.WritingToBufferId);
  EXPECT_LT(pipeline_->DataBufferOffset, 10619u);  // only the carried-over tail
  // The new buffer starts in the object where the carried-over tail starts: a tail of 3000 bytes
  // would give 262144 - 3000 = 259144. The pipeline itself started at object offset 0.
  EXPECT_EQ(kDataBuffer - pipeline_->DataBufferOffset, pipeline_->DataBufferObjectOffset);
  // The full buffer is matched and stored by a thread that nobody has joined yet; that is left to
  // the next hand-over or to End.
  EXPECT_TRUE(pipeline_->LowBandwidthWriteSession.MatchStoreThreadContext.JoinPending);
  uint64_t offset = 0;
  ASSERT_EQ(0, end(&offset));
  EXPECT_EQ(kDataBuffer, offset);
  EXPECT_TRUE(objectBytes() == data);
  EXPECT_EQ((std::vector<uint8_t>{0, 1}), store().sectionIds());
}

TEST_F(LowBWWriteTest, ChunkingThresholdOfOneStartsAChunkThreadAtEveryWrite) {
  // Has to be set before start, because the context takes its thresholds from the environment when
  // it is set up.
  ScopedEnvironment chunking(OSCLTPLN_CHUNKING_THRESHOLD_VARIABLE, "1");
  ASSERT_EQ(0, start(kDataBuffer));
  EXPECT_EQ(1u, pipeline_->ChunkingThreshold);
  const Bytes data = randomBytes(50000, 5);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, write(data.data() + i * 5000, 5000));
  uint64_t offset = 0;
  ASSERT_EQ(0, end(&offset));
  EXPECT_EQ(11u, statistics_.ChunkingCallCount);  // ten threads, then End's own cut
  EXPECT_EQ(1u, statistics_.HashingCallCount);    // 5 MiB never waited unhashed before End
  EXPECT_TRUE(objectBytes() == data);
}

TEST_F(LowBWWriteTest, InconsistentStoreReplyFailsTheNextHandOverAndNothingFollows) {
  struct Case {
    const char* name;
    // Number of the store call, counted from 1, whose reply is altered; 0 leaves this fault out,
    // as in the third case.
    uint64_t sectionsStoredAtCall;
    uint8_t sectionsStored;
    uint64_t wrongIdAtCall;
  };
  const Case cases[] = {
      {"no section stored", 1, 0, 0},
      {"two sections stored", 1, 2, 0},
      {"another section id", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TeamData team(log());
    team.store().Inject.StoreSectionsStoredAtCall = c.sectionsStoredAtCall;
    team.store().Inject.SectionsStored = c.sectionsStored;
    team.store().Inject.WrongLastIdAtCall = c.wrongIdAtCall;
    ClientPipelineContextType* pipeline = nullptr;
    ASSERT_EQ(0, start(kDataBuffer, 0, variableMode(), 0, {}, team.context(), &pipeline));
    // Three buffers are needed to see the failure while writing. The first hand-over starts the
    // thread that gets the wrong reply, and the second one joins it, finds the reply inconsistent
    // and fails the running write.
    const Bytes data = randomBytes(3 * kDataBuffer, 6);
    EXPECT_EQ(OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, writeInCalls(pipeline, data));
    // The failed pipeline takes no more bytes and End reports the failure.
    const BufferType more{10, const_cast<uint8_t*>(data.data())};
    EXPECT_EQ(OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, osCltPln_WriteToLowBWWritePipeline(pipeline, &more));
    uint64_t offset = 0;
    EXPECT_EQ(OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY,
              osCltPln_EndLowBWWritePipeline(&pipeline, &offset, &statistics_, &metrics_));
    EXPECT_EQ(nullptr, pipeline);
    EXPECT_EQ(1u, team.store().counters().StoreCalls);  // the full buffer behind it was not sent
  }
  EXPECT_NE(std::string::npos,
            logText().find(
                "Transaction sanity check failed. Unexpected value for numberOfSectionsStored : 2, expected : 1."));
}

TEST_F(LowBWWriteTest, MatchFailureSurfacesAtTheNextHandOverOrAtEnd) {
  struct Case {
    const char* name;
    uint32_t buffers;  // whole buffers written
    bool atEnd;
  };
  const Case cases[] = {{"next hand-over", 3, false}, {"end", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TeamData team(log());
    team.store().Inject.FailMatchAtCall = 1;
    ClientPipelineContextType* pipeline = nullptr;
    ASSERT_EQ(0, start(kDataBuffer, 0, variableMode(), 0, {}, team.context(), &pipeline));
    // One buffer less 1000 bytes is 261144, which never fills the buffer, so the first match call
    // is made during End. With three, 785432 bytes fill it at least twice: the first hand-over
    // starts the failing match and the second reports it.
    const Bytes data = randomBytes(c.buffers * kDataBuffer - 1000, 7);
    const ErrorNum failed = writeInCalls(pipeline, data);
    uint64_t offset = 0;
    // End is called in both cases, since the failed pipeline still has to be released, and it
    // reports the error even if a write has already done so.
    const ErrorNum ended = osCltPln_EndLowBWWritePipeline(&pipeline, &offset, &statistics_, &metrics_);
    EXPECT_EQ(c.atEnd ? 0 : OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, failed);
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, ended);
    EXPECT_EQ(0u, team.store().counters().StoreCalls);
    EXPECT_EQ(0u, team.store().objectSize());
  }
}

TEST_F(LowBWWriteTest, StartRefusals) {
  struct Case {
    const char* name;
    StorageModeType mode;
    uint16_t varFix;
    bool external;
    ErrorNum status;
    const char* message;
  };
  const Case cases[] = {
      {"fixed block with VarFix", fixedMode(4096), 4096, false, OSCLT_ERR_INVALID_STORAGEMODE,
       "VarFix chunker can only be used in variable block mode"},
      {"fixed block with external", fixedMode(4096), 0, true, OSCLT_ERR_INVALID_STORAGEMODE,
       "External chunker can only be used in variable block mode"},
      {"VarFix with external", variableMode(), 4096, true, OSCLT_ERR_INTERNAL_ERROR,
       "VarFix chunker and External chunker are mutually exclusive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalChunkerType external{};
    // The callback only has to be set: a function pointer that is not null selects the external
    // chunker. It is never run, as Start refuses the combination first.
    if (c.external) external.fCallbackFunction = [](void*, const uint8_t*, size_t) -> size_t { return 0; };
    // If Start left this value in place, the fixture's destructor would pass address 1 to End.
    pipeline_ = reinterpret_cast<ClientPipelineContextType*>(1);  // Start clears it
    EXPECT_EQ(c.status, start(kDataBuffer, 0, c.mode, c.varFix, external));
    EXPECT_EQ(nullptr, pipeline_);
    EXPECT_NE(std::string::npos, logText().find(c.message));
  }
  StorageModeType mode = variableMode();
  ExternalChunkerType external{};
  ClientPipelineContextType* pipeline = reinterpret_cast<ClientPipelineContextType*>(1);
  // These calls bypass the start helper, which puts the fixture's team in place of a null one and
  // always passes valid chunker and buffer pointers. Each call here has one null argument.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPln_StartLowBWWritePipeline(log(), &credentials_, &options_, team(), &mode, kDataBuffer, 1 << 16,
                                             1 << 20, 100, 0, 4, nullptr, 0, &buffers_, &pipeline));
  EXPECT_EQ(nullptr, pipeline);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPln_StartLowBWWritePipeline(log(), &credentials_, &options_, nullptr, &mode, kDataBuffer, 1 << 16,
                                             1 << 20, 100, 0, 4, &external, 0, &buffers_, &pipeline));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltPln_StartLowBWWritePipeline(log(), &credentials_, &options_, team(), &mode, kDataBuffer, 1 << 16,
                                             1 << 20, 100, 0, 4, &external, 0, nullptr, &pipeline));
  const std::string text = logText();
  EXPECT_NE(std::string::npos, text.find("The external chunker pointer is null."));
  EXPECT_NE(std::string::npos, text.find("The teaming handle is null."));
  EXPECT_NE(std::string::npos, text.find("The client low BW pipeline buffers pointer is null."));
}

TEST_F(LowBWWriteTest, BreakerWithOtherSizesRefusesStartAndLeavesTheSessionBuffers) {
  struct Case {
    const char* name;
    osCltPlnBreakerFactory factory;
    ErrorNum status;
    const char* message;
  };
  const Case cases[] = {
      {"other sizes",
       []() -> tttd_state* {
         tttd_state* state = tttd_init();
         // The state is valid except for this size, which differs from what the pipeline expects,
         // so Start refuses rather than cut chunks at other places.
         state->min_break_size = 1744;
         return state;
       },
       OSCLT_ERR_INTERNAL_ERROR, "Chunker parameters not as expected."},
      {"no memory", []() -> tttd_state* { return nullptr; }, OSCLT_CLTERR_MALLOC_FAILURE,
       "Failed to allocate and initialise TTTD state."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osCltPln_SetBreakerFactory(c.factory);
    const ErrorNum status = start(kDataBuffer);
    // Reset before any check, because the factory is set for the process and not for one pipeline,
    // and later tests need the default again.
    osCltPln_SetBreakerFactory(nullptr);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(nullptr, pipeline_);
    EXPECT_NE(std::string::npos, logText().find(c.message));
    for (const BufferType& buffer : buffers_.Buffers) EXPECT_NE(nullptr, buffer.pBufferLocation);
  }
}

TEST_F(LowBWWriteTest, SessionBuffersServeEveryPipelineWhileTheSizesStay) {
  uint64_t offset = 0;
  ASSERT_EQ(0, start(kDataBuffer));
  void* first = buffers_.Buffers[0].pBufferLocation;
  ASSERT_EQ(0, end(&offset));
  ASSERT_EQ(0, start(kDataBuffer));
  EXPECT_EQ(first, pipeline_->LowBandwidthWriteSession.Buffer[0].pBufferLocation);
  ASSERT_EQ(0, end(&offset));
  // One set holds two data buffers, one manifest buffer and one chunk buffer, so counts of 2, 1
  // and 1 mean a single allocation for both pipelines. The counts reach metrics_ when End runs.
  EXPECT_EQ(2u, metrics_.CallCount[OSCLTPLN_API_START_LOW_BW_WRITE_DATA_BUF]);
  EXPECT_EQ(1u, metrics_.CallCount[OSCLTPLN_API_START_LOW_BW_WRITE_TRN_MAN_BUF]);
  EXPECT_EQ(1u, metrics_.CallCount[OSCLTPLN_API_START_LOW_BW_WRITE_TRN_CHK_BUF]);
  // A different size replaces both data buffers, which takes their count from 2 to 4.
  ASSERT_EQ(0, start(2 * kDataBuffer));
  EXPECT_EQ(2 * kDataBuffer, buffers_.Buffers[1].BufferSize);
  ASSERT_EQ(0, end(&offset));
  EXPECT_EQ(4u, metrics_.CallCount[OSCLTPLN_API_START_LOW_BW_WRITE_DATA_BUF]);
}

TEST_F(LowBWWriteTest, CompressedChunksTravelAndRebuild) {
  store().Compress = true;
  ASSERT_EQ(0, start(kDataBuffer));
  Bytes data(3 * kDataBuffer);
  // A repeated phrase compresses well, and the added shift, from 0 to 6, changes every 9973 bytes
  // so that the data is not one endless repetition. Byte 9973 is index 1 of the phrase, 'a', plus
  // 1, which gives 'b'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>("backup text "[i % 12] + (i / 9973) % 7);
  ASSERT_EQ(0, writeInCalls(pipeline_, data));
  uint64_t offset = 0;
  ASSERT_EQ(0, end(&offset));
  EXPECT_GT(store().counters().CompressedChunks, 0u);
  EXPECT_TRUE(objectBytes() == data);
}

}  // namespace

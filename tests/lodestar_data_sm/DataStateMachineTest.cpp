// The data-session state machine over its (state, event) table, on sessions
// opened against the loopback test server: the refusal codes of every state,
// invalid transitions, the Error state, and the modes whose pipelines exist
// (low-bandwidth write, overlapped reads) started, fed, flushed and ended.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "DataHandlers.h"
#include "support/lodestar/DataSessionSupport.h"
#include "Frame.h"
#include "TestServer.h"
#include "mod_data/DataModes.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_wip/WIPContext.h"

namespace {

using lodestar_test::Bytes;
using lodestar_test::ServerConfig;
using lodestar_test::StoredObject;
using lodestar_test::TestServer;

using lodestar_data_test::seededBytes;
using lodestar_data_test::setString;

constexpr uint32_t kIdle = 0, kLowBWWrite = 1, kOverlapped = 11, kError = 12;

// Large enough for every argument record, zero-filled.
union AnyEventRecord {
  StartLowBWWriteEventParameters Start;
  MatchSectionManifestEventParameters Match;
  GetSectionManifestEventParameters Manifest;
  GetSectionChunksEventParameters Chunks;
  FlushEventParameters Flush;
  GetExtentRegionsEventParameters Regions;
  uint8_t Bytes[256];
};

class DataStateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    close();
    if (server_) server_->stop();
  }

  // A server with store "store" and object "object" of the given storage mode
  // holding content.
  void startServer(uint8_t dedupeMode = 1, uint32_t blockSize = 0, const Bytes& content = {}) {
    server_ = std::make_unique<TestServer>(config_);
    server_->start();
    ASSERT_EQ(0, server_->model().createStore("store"));
    StoredObject object;
    object.Key = "object";
    object.Mode.DedupeMode = dedupeMode;
    object.Mode.FixedBlockSizeUsed = blockSize;
    object.DataSize = content.size();
    ASSERT_EQ(0, server_->model().createObject("store", object));
    StoredObject parent;
    parent.Key = "parent";
    parent.Mode = object.Mode;
    ASSERT_EQ(0, server_->model().createObject("store", parent));
    if (!content.empty()) {
      const auto stored = server_->model().object("store", "object");
      server_->dataModel().withObject(
          "store", stored->Id,
          [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) { o.Data.write(0, content); });
    }
  }
  void open() {
    SessionLogDescriptorType descriptor{};
    setString(descriptor.SessionLogId, "sm-test");
    for (auto& level : descriptor.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_INFO;
    setString(descriptor.LogFile, dir_ + "/client.log");
    descriptor.MaxLogFileSize = 64 << 20;
    SessionOptionsType options{};
    options.ThreadCount = 2;
    AddressPortType address{};
    setString(address.Address, "127.0.0.1");
    address.PortNumber = server_->port();
    CredentialsType credentials{};
    setString(credentials.VendorString, config_.Vendor);
    setString(credentials.ProductVersionString, "1.0");
    setString(credentials.IdentifierString, config_.Identifier);
    setString(credentials.PasswordString, config_.Password);
    KeyType store{}, object{};
    setString(store, "store");
    setString(object, "object");
    StringType jobReference{};
    ServerPropertiesType properties{};
    ObjectStoreType objectStore{};
    ObjectType objectRecord{};
    uint64_t jobId = 0;
    ASSERT_EQ(
        0, osCltData_OpenObjectDataSession(&descriptor, &options, &address, &credentials, &store, &object,
                                           &jobReference, &handle_, &properties, &objectStore, &objectRecord, &jobId));
    ctx_ = static_cast<ClientDataSessionContextType*>(handle_->pSessionContext);
  }
  // Close raises events 0 and 26 and ends a pipeline still running.
  ErrorNum close() {
    if (!handle_) return 0;
    ObjectDataJobType job{};
    const ErrorNum status = osCltData_CloseObjectDataSession(&handle_, &job);
    ctx_ = nullptr;
    return status;
  }

  // Raises one event as a public call would: with the session mutex held.
  ErrorNum raise(uint32_t event, void* record) {
    pthread_mutex_lock(&ctx_->SessionMutex);
    const ErrorNum status = osCltDataPrv_ObjectDataSessionStateMachine(&ctx_->LogContext, ctx_, event, record);
    pthread_mutex_unlock(&ctx_->SessionMutex);
    return status;
  }
  ErrorNum raise(DataSessionEvent event, void* record) { return raise(toU32(event), record); }
  ErrorNum raiseZeroed(uint32_t event) {
    AnyEventRecord record{};
    return raise(event, &record);
  }
  uint32_t state() const { return ctx_->CurrentState; }
  // Puts a session that a test drove into Error back where it was.
  void restore(uint32_t state) {
    ctx_->CurrentState = state;
    ctx_->pScratchPadContext->ErrorState = 0;
  }
  std::string logText() const {
    std::ifstream in(dir_ + "/client.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ErrorNum startLowBWWrite(uint64_t offset = 0, uint32_t buffer = 1 << 20) {
    StartLowBWWriteEventParameters p{};
    p.Offset = offset;
    p.DataBufferSize = buffer;
    return raise(DataSessionEvent::StartLowBWWrite, &p);
  }
  ErrorNum startOverlapped(uint32_t buffer = 1 << 20, uint32_t queued = 16, uint32_t inFlight = 8) {
    StartOverlappedReadExtentEventParameters p{};
    p.DataBufferSize = buffer;
    p.MaximumQueuedRequests = queued;
    p.RequestedMaximumRequestsInFlight = inFlight;
    return raise(DataSessionEvent::StartHighBWOverlappedReadExtent, &p);
  }
  ErrorNum endMode(bool skipFlush) {
    EndModeEventParameters p{};
    p.SkipFlush = skipFlush ? 1 : 0;
    return raise(DataSessionEvent::EndMode, &p);
  }
  // Writes bytes in pieces that fit the low-bandwidth pipeline's buffer.
  ErrorNum write(Bytes& bytes) {
    const uint32_t piece = ctx_->CurrentAgreedWriteDataBufferSize - 10619;
    for (size_t done = 0; done < bytes.size();) {
      BufferType buffer{static_cast<uint32_t>(std::min<size_t>(piece, bytes.size() - done)), bytes.data() + done};
      BytesEventParameters p{&buffer};
      const ErrorNum status = raise(DataSessionEvent::WriteBytes, &p);
      if (status != 0) return status;
      done += buffer.BufferSize;
    }
    return 0;
  }
  ErrorNum flush(uint64_t* objectSize) {
    uint64_t stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    FlushEventParameters p{objectSize, &stored, &job, &pipeline, nullptr, nullptr};
    return raise(DataSessionEvent::Flush, &p);
  }
  size_t framesWithOpcode(uint8_t opcode) const {
    size_t count = 0;
    for (const auto& frame : server_->journal())
      count += frame.Opcode == opcode && frame.Type == lodestar_test::kTypeData ? 1 : 0;
    return count;
  }
  Bytes serverBytes() {
    Bytes out;
    const auto object = server_->model().object("store", "object");
    server_->dataModel().withObject("store", object->Id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      out = o.Data.read(0, o.Data.size());
    });
    return out;
  }

  // Every refusal and invalid transition of state s; restores the state (and
  // its pipeline, which an invalid transition leaves in place) after each.
  void checkRefusalsAndInvalidTransitions(uint32_t s);

  vault_test::TempDir tmp_{"lodestar-sm"};
  std::string dir_;
  ServerConfig config_;
  std::unique_ptr<TestServer> server_;
  DataSessionHandle handle_ = nullptr;
  ClientDataSessionContextType* ctx_ = nullptr;
};

// The table, written as the rule of each event: the states that serve it and
// the code every other state answers. Start events and Close are invalid in
// every mode; the cells that run a start, end, flush or operation are driven
// by the tests further down.
struct EventRule {
  uint32_t Event;
  std::set<uint32_t> Serving;
  ErrorNum Refusal;
};
const std::vector<EventRule> kOperationRules = {
    {12, {1, 2}, -3205}, {13, {3, 4}, -3206}, {14, {5}, -3210},  {15, {5}, -3210},
    {16, {6}, -3211},    {17, {6}, -3211},    {18, {7}, -3212},  {19, {9}, -3224},
    {20, {11}, -3227},   {21, {11}, -3227},   {22, {11}, -3227}, {28, {3, 4}, -3206},
};
const std::set<uint32_t> kStartEvents = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

void DataStateMachineTest::checkRefusalsAndInvalidTransitions(uint32_t s) {
  for (const EventRule& rule : kOperationRules) {
    if (rule.Serving.count(s)) continue;
    SCOPED_TRACE("state " + std::to_string(s) + " event " + std::to_string(rule.Event));
    EXPECT_EQ(rule.Refusal, raiseZeroed(rule.Event));
    EXPECT_EQ(s, state());
  }
  if (s == kIdle) {
    for (uint32_t event : {25u, 27u}) {
      SCOPED_TRACE("idle event " + std::to_string(event));
      EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_IDLE_STATE, raiseZeroed(event));
      EXPECT_EQ(kIdle, state());
    }
    EXPECT_EQ(0, raiseZeroed(0));
    EXPECT_EQ(0, raiseZeroed(26));
    EXPECT_EQ(kIdle, state());
    for (uint32_t event : {8u, 10u}) {
      SCOPED_TRACE("idle event " + std::to_string(event));
      EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, raiseZeroed(event));
      EXPECT_EQ(kError, state());
      restore(kIdle);
    }
    return;
  }
  std::set<uint32_t> invalid = kStartEvents;
  invalid.insert(26);
  for (uint32_t event : invalid) {
    SCOPED_TRACE("state " + std::to_string(s) + " event " + std::to_string(event));
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, raiseZeroed(event));
    EXPECT_EQ(kError, state());
    EXPECT_NE(std::string::npos, logText().find("Invalid state transition request, Current State : " +
                                                std::to_string(s) + ", event : " + std::to_string(event) + "."));
    restore(s);
  }
}

TEST_F(DataStateMachineTest, EveryStateRefusesWhatItDoesNotServe) {
  startServer();
  open();
  // States without a pipeline of their own here: their rows need none.
  for (uint32_t s : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
    restore(s);
    checkRefusalsAndInvalidTransitions(s);
  }
  restore(kIdle);
  // The two modes with real pipelines.
  ASSERT_EQ(0, startLowBWWrite());
  ASSERT_NE(nullptr, ctx_->pClientPipelineContext);
  checkRefusalsAndInvalidTransitions(kLowBWWrite);
  EXPECT_EQ(0, endMode(true));
  ASSERT_EQ(0, startOverlapped());
  checkRefusalsAndInvalidTransitions(kOverlapped);
  EXPECT_EQ(0, endMode(false));
  EXPECT_EQ(kIdle, state());
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
}

TEST_F(DataStateMachineTest, InErrorEverythingButCloseGets3999AndCloseEndsThePipeline) {
  startServer();
  open();
  ASSERT_EQ(0, startLowBWWrite());
  Bytes bytes = seededBytes(100000, 1);
  ASSERT_EQ(0, write(bytes));
  // A start in a mode is an invalid transition: Error, pipeline kept.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, startLowBWWrite());
  EXPECT_EQ(kError, state());
  EXPECT_NE(nullptr, ctx_->pClientPipelineContext);
  EXPECT_TRUE(osCltSP_IsInErrorState(ctx_->pScratchPadContext));
  for (uint32_t event = 0; event <= 30; ++event) {
    if (event == 26) continue;
    SCOPED_TRACE(event);
    EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE, raiseZeroed(event));
    EXPECT_EQ(kError, state());
  }
  EXPECT_NE(std::string::npos, logText().find("Data state machine is in error state : 12."));
  EXPECT_NE(std::string::npos, logText().find("-----> Putting Session into Error State."));
  // The Error close ends the pipeline of the mode that was running.
  EXPECT_EQ(0, raiseZeroed(26));
  EXPECT_EQ(kError, state());
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
  EXPECT_EQ(0, raiseZeroed(26));  // nothing left to end
}

TEST_F(DataStateMachineTest, ChecksBeforeDispatch) {
  startServer();
  open();
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltDataPrv_ObjectDataSessionStateMachine(&ctx_->LogContext, nullptr, 0, ctx_));

  struct Case {
    const char* Name;
    uint32_t State;
    uint32_t Event;
    bool NullRecord;
    const char* Message;
  };
  const Case cases[] = {
      {"null record, even Close in Idle", kIdle, 26, true, "Invalid generic event parameter."},
      {"state above 12", 13, 0, false, "Data state machine is in invalid state : 13."},
      {"event above 28", kIdle, 29, false, "Invalid data state machine event: 29"},
      {"state 8", 8, 0, false, nullptr},
      {"state 10", 10, 26, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    restore(c.State);
    AnyEventRecord record{};
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, raise(c.Event, c.NullRecord ? nullptr : &record));
    EXPECT_EQ(kError, state());
    if (c.Message) {
      EXPECT_NE(std::string::npos, logText().find(c.Message));
    }
  }

  // A scratch pad that failed on its own threads puts the session into Error
  // at the next event; Close then runs the Error close.
  restore(kIdle);
  osCltSP_SetErrorState(ctx_->pScratchPadContext);
  EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE, raiseZeroed(0));
  EXPECT_EQ(kError, state());
  EXPECT_EQ(0, raiseZeroed(26));

  // Every event in Idle clears the catalog map's cached extent count, a
  // refused one too.
  restore(kIdle);
  ctx_->pCatMapContext->NumberExtentRecordCached = 5;
  EXPECT_EQ(OSCLT_ERR_NOT_IN_WRITE_MODE, raiseZeroed(12));
  EXPECT_EQ(0u, ctx_->pCatMapContext->NumberExtentRecordCached);
}

TEST_F(DataStateMachineTest, RefusedStartsLeaveTheSessionIdleAndUsable) {
  startServer();
  open();
  // Clone and parent-read starts with a zero cache or buffer are refused by
  // the server; the session stays Idle.
  const struct {
    uint32_t Event;
    ErrorNum Expected;
  } cases[] = {{7u, OSCLT_ERR_INVALID_CLONE_CACHE_SIZE},
               {9u, OSCLT_ERR_INVALID_BUFFER_SIZE}};
  for (const auto& c : cases) {
    const uint32_t event = c.Event;
    SCOPED_TRACE(event);
    EXPECT_EQ(c.Expected, raiseZeroed(event));
    EXPECT_EQ(kIdle, state());
    EXPECT_FALSE(osCltSP_IsInErrorState(ctx_->pScratchPadContext));
  }
  EXPECT_EQ(0, startLowBWWrite());
  Bytes bytes = seededBytes(100000, 11);
  ASSERT_EQ(0, write(bytes));
  // Close ends the running mode with its flush.
  EXPECT_EQ(0, close());
  EXPECT_EQ(bytes, serverBytes());
}

// Modes 2, 3 and 4 through their events. The low-bandwidth byte read, which
// the client's mode rule never lets a seek start, reassembles what section
// writes stored from the server's section reads.
class ByteModesTest : public DataStateMachineTest {
 protected:
  // Reads the object from 0 in pieces to its end (-3207, then -3208 and the
  // mode kept), folding the counters with a flush on the way.
  void readAll(DataSessionEvent start, const Bytes& expected) {
    StartReadBytesEventParameters read{0, 1 << 20};
    ASSERT_EQ(0, raise(start, &read));
    EXPECT_EQ(toU32(start), state());
    Bytes got(expected.size() + 500);
    size_t done = 0;
    ErrorNum status = 0;
    bool flushed = false;
    while (status == 0) {
      BufferType buffer{300000, got.data() + done};
      BytesEventParameters p{&buffer};
      status = raise(DataSessionEvent::ReadBytes, &p);
      if (status == 0 || status == OSCLT_ERR_PARTIAL_DATA) done += buffer.BufferSize;
      if (!flushed && done >= 300000) {
        flushed = true;
        uint64_t size = 0;
        ASSERT_EQ(0, flush(&size));  // a fold: the read goes on
        EXPECT_EQ(toU32(start), state());
      }
    }
    EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, status);
    ASSERT_EQ(expected.size(), done);
    got.resize(done);
    EXPECT_EQ(expected, got);
    BufferType more{500, got.data()};
    BytesEventParameters p{&more};
    EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, raise(DataSessionEvent::ReadBytes, &p));
    EXPECT_EQ(toU32(start), state());
    ASSERT_EQ(0, endMode(true));
    EXPECT_EQ(kIdle, state());
  }
};

TEST_F(ByteModesTest, StartFoldFlushAndEnd) {
  startServer();
  open();
  // One section: the server names the chunks it stored.
  Bytes first = seededBytes(700005, 21);
  ASSERT_EQ(0, startLowBWWrite());
  ASSERT_EQ(0, write(first));
  ASSERT_EQ(0, endMode(false));
  readAll(DataSessionEvent::StartLowBWRead, first);
  EXPECT_EQ(3u, framesWithOpcode(lodestar_test::kOpGetSectionManifest));  // the section, then twice past its end
  EXPECT_EQ(1u, ctx_->PipelineStatistics.NumberOfLowBWReadPipelines);
  EXPECT_EQ(first.size(), ctx_->PipelineStatistics.LowBWBytesRead);

  StartHighBWWriteEventParameters write2{first.size(), 1 << 20, 0};
  ASSERT_EQ(0, raise(DataSessionEvent::StartHighBWWrite, &write2));
  EXPECT_EQ(2u, state());
  Bytes second = seededBytes((1 << 20) + 7, 22);
  for (size_t done = 0; done < second.size();) {
    BufferType buffer{static_cast<uint32_t>(std::min<size_t>(300000, second.size() - done)), second.data() + done};
    BytesEventParameters p{&buffer};
    ASSERT_EQ(0, raise(DataSessionEvent::WriteBytes, &p));
    done += buffer.BufferSize;
  }
  uint64_t size = 0;
  ASSERT_EQ(0, flush(&size));  // ends, flushes and restarts at the offset reached
  const uint64_t total = first.size() + second.size();
  EXPECT_EQ(total, size);
  EXPECT_EQ(2u, state());
  EXPECT_EQ(total, ctx_->pClientPipelineContext->DataBufferObjectOffset);
  ASSERT_EQ(0, endMode(false));
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(all, serverBytes());
  EXPECT_EQ(second.size(), ctx_->PipelineStatistics.HighBWBytesWritten);

  readAll(DataSessionEvent::StartHighBWRead, all);
  EXPECT_EQ(all.size(), ctx_->PipelineStatistics.HighBWBytesRead);
  EXPECT_EQ(0, close());
}

TEST_F(DataStateMachineTest, LowBandwidthWriteFlushRestartsAndEndWritesEverything) {
  startServer();
  open();
  ASSERT_EQ(0, startLowBWWrite(0, 1 << 20));
  EXPECT_EQ(kLowBWWrite, state());
  EXPECT_EQ(1u << 20, ctx_->CurrentAgreedWriteDataBufferSize);
  EXPECT_EQ(osCltData_GetMaximumSectionChunks(ctx_->CurrentAgreedWriteDataBufferSize,
                                              ctx_->CurrentAgreedMaximumManifestDataSize),
            ctx_->CurrentAgreedMaximumSectionChunks);

  Bytes first = seededBytes(3 << 20, 2);
  ASSERT_EQ(0, write(first));
  ctx_->FlushPending = 1;
  ctx_->NewDataSinceLastFlush = first.size();
  uint64_t size = 0;
  ASSERT_EQ(0, flush(&size));
  EXPECT_EQ(first.size(), size);
  EXPECT_EQ(kLowBWWrite, state());
  EXPECT_NE(nullptr, ctx_->pClientPipelineContext);  // restarted at the flushed offset
  EXPECT_EQ(0u, ctx_->FlushPending);
  EXPECT_EQ(0u, ctx_->NewDataSinceLastFlush);
  EXPECT_GT(ctx_->PipelineStatistics.TotalFlushTime, 0u);
  EXPECT_EQ(1u, framesWithOpcode(lodestar_test::kOpSeekToWriteSections));  // no new seek for the restart

  Bytes second = seededBytes(1 << 20, 3);
  ASSERT_EQ(0, write(second));
  // Ending without a flush keeps the flush bookkeeping as it was.
  ctx_->FlushPending = 1;
  ctx_->NewDataSinceLastFlush = 7;
  ASSERT_EQ(0, endMode(true));
  EXPECT_EQ(kIdle, state());
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
  EXPECT_EQ(1u, ctx_->FlushPending);
  EXPECT_EQ(7u, ctx_->NewDataSinceLastFlush);
  EXPECT_EQ(nullptr, ctx_->pSavedCAStatistics);

  // A second write mode at the end, ended with a flush.
  ASSERT_EQ(0, startLowBWWrite(first.size() + second.size()));
  Bytes third = seededBytes(500000, 4);
  ASSERT_EQ(0, write(third));
  ASSERT_EQ(0, endMode(false));
  EXPECT_EQ(0u, ctx_->FlushPending);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  EXPECT_EQ(all, serverBytes());
}

TEST_F(DataStateMachineTest, ImplicitFlushAndForcedEndOfAWriteMode) {
  startServer();
  open();
  ASSERT_EQ(0, startLowBWWrite());
  Bytes bytes = seededBytes(2 << 20, 5);
  ASSERT_EQ(0, write(bytes));
  ctx_->SessionOptions.ImplicitFlushFrequency = bytes.size();
  ctx_->NewDataSinceLastFlush = bytes.size() - 1;
  EXPECT_FALSE(osCltDataPrv_ImplicitFlushDue(ctx_));
  ctx_->NewDataSinceLastFlush = bytes.size();
  EXPECT_TRUE(osCltDataPrv_ImplicitFlushDue(ctx_));
  pthread_mutex_lock(&ctx_->SessionMutex);
  EXPECT_EQ(0, osCltDataPrv_ImplicitFlush(ctx_, nullptr, nullptr));
  pthread_mutex_unlock(&ctx_->SessionMutex);
  EXPECT_EQ(0u, ctx_->NewDataSinceLastFlush);
  EXPECT_EQ(kLowBWWrite, state());
  EXPECT_NE(std::string::npos, logText().find("Doing implicit flush after transmitting 2097152 bytes"));

  Bytes more = seededBytes(300000, 6);
  ASSERT_EQ(0, write(more));
  ctx_->FlushPending = 1;
  // The forced end a failed seek or close uses: the pipeline ends, the object
  // is flushed.
  pthread_mutex_lock(&ctx_->SessionMutex);
  EXPECT_EQ(0, osCltDataPrv_EndClientPipeline(ctx_));
  pthread_mutex_unlock(&ctx_->SessionMutex);
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
  EXPECT_EQ(0u, ctx_->FlushPending);
  ctx_->CurrentState = kIdle;
  bytes.insert(bytes.end(), more.begin(), more.end());
  EXPECT_EQ(bytes, serverBytes());
}

TEST_F(DataStateMachineTest, WriteInPlaceSizeChecksAfterTheServerFlushed) {
  startServer();
  open();
  ASSERT_EQ(0, startLowBWWrite());
  Bytes bytes = seededBytes(200000, 10);
  ASSERT_EQ(0, write(bytes));
  // W2: in write-in-place write mode the object's size must be the one the
  // write-in-place layer keeps; the server has flushed by then.
  ctx_->pWIPContext->WIPWriteMode = 1;
  ctx_->pWIPContext->ObjectOffset = bytes.size();
  ctx_->pWIPContext->ObjectSize = bytes.size() + 1;
  ctx_->NewDataSinceLastFlush = 9;
  ctx_->FlushPending = 1;
  uint64_t size = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, flush(&size));
  EXPECT_EQ(bytes.size(), size);
  EXPECT_EQ(kError, state());
  EXPECT_EQ(0u, ctx_->NewDataSinceLastFlush);
  EXPECT_NE(std::string::npos, logText().find("WIP ObjectSize : 200001. Pipeline ObjectSize : 200000. Mismatch."));
  EXPECT_EQ(bytes, serverBytes());

  // W1: a size behind the offset ends the mode with -1000 before any flush.
  restore(kIdle);
  ctx_->pWIPContext->WIPWriteMode = 0;
  ASSERT_EQ(0, startLowBWWrite(bytes.size()));
  ctx_->pWIPContext->WIPWriteMode = 1;
  ctx_->pWIPContext->ObjectOffset = 10;
  ctx_->pWIPContext->ObjectSize = 9;
  ctx_->FlushPending = 1;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, endMode(false));
  EXPECT_EQ(kError, state());
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
  EXPECT_EQ(1u, ctx_->FlushPending);
}

TEST_F(DataStateMachineTest, OverlappedReadsBlockingAndSubmittedFoldOnFlush) {
  const Bytes content = seededBytes(3 << 20, 8);
  startServer(1, 0, content);
  open();
  ASSERT_EQ(0, startOverlapped(1 << 20, 16, 8));
  EXPECT_EQ(kOverlapped, state());
  ClientPipelineContextType* pipeline = ctx_->pClientPipelineContext;
  ASSERT_NE(nullptr, pipeline);
  EXPECT_GT(ctx_->OverlappedReadServerSlots, 0u);

  ObjectKeyExtent extent{};
  setString(extent.ObjectKey, "object");
  extent.ObjectExtent = {1000, 1500000};
  Bytes got(1500000);
  BufferType buffer{static_cast<uint32_t>(got.size()), got.data()};
  ReadOverlappedExtentEventParameters read{&extent, &buffer};
  ASSERT_EQ(0, raise(DataSessionEvent::ReadOverlappedExtent, &read));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 1000));

  Bytes submitted(4096);
  ReadOverlappedExtentRequest request{};
  setString(request.ObjectKeyExtent.ObjectKey, "object");
  request.ObjectKeyExtent.ObjectExtent = {2 << 20, submitted.size()};
  request.RequestedData = {static_cast<uint32_t>(submitted.size()), submitted.data()};
  AsyncSubmitEventParameters submit{&request};
  ASSERT_EQ(0, raise(DataSessionEvent::AsyncSubmit, &submit));
  ReadOverlappedExtentCompletionEvent completion{};
  AsyncGetEventEventParameters getEvent{&completion, 5000000};
  ASSERT_EQ(0, raise(DataSessionEvent::AsyncGetEvent, &getEvent));
  EXPECT_EQ(0, completion.Status);
  EXPECT_TRUE(std::equal(submitted.begin(), submitted.end(), content.begin() + (2 << 20)));

  // A read across the end is a soft failure: the mode stays.
  extent.ObjectExtent = {content.size() - 50, 100};
  buffer.BufferSize = 100;
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, raise(DataSessionEvent::ReadOverlappedExtent, &read));
  EXPECT_EQ(50u, buffer.BufferSize);
  EXPECT_EQ(kOverlapped, state());

  // A flush folds the running pipeline's counters and keeps it running.
  uint64_t size = 0;
  ASSERT_EQ(0, flush(&size));
  EXPECT_EQ(content.size(), size);
  EXPECT_EQ(pipeline, ctx_->pClientPipelineContext);
  EXPECT_EQ(kOverlapped, state());
  EXPECT_GE(ctx_->PipelineStatistics.HighBWOverlappedBytesRead, got.size() + submitted.size());

  // Parents open and close in any mode (here after the wait for outstanding
  // requests); a parent not open is a soft failure that keeps the mode.
  KeyType parent{};
  setString(parent, "parent");
  ObjectType parentObject{};
  OpenParentEventParameters openParent{&parent, &parentObject};
  EXPECT_EQ(0, raise(DataSessionEvent::OpenParent, &openParent));
  EXPECT_EQ(std::string("parent"), std::string(parentObject.Key.String, parentObject.Key.StringSize));
  CloseParentEventParameters closeParent{&parent};
  EXPECT_EQ(0, raise(DataSessionEvent::CloseParent, &closeParent));
  EXPECT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, raise(DataSessionEvent::CloseParent, &closeParent));
  EXPECT_EQ(kOverlapped, state());
  EXPECT_GT(ctx_->PipelineStatistics.TotalOpenParentTime + ctx_->PipelineStatistics.TotalCloseParentTime, 0u);

  ASSERT_EQ(0, endMode(false));
  EXPECT_EQ(kIdle, state());
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
}

TEST_F(DataStateMachineTest, CloseInAModeIsInvalidAndTheErrorCloseEndsTheOverlappedPipeline) {
  startServer(1, 0, seededBytes(1 << 20, 9));
  open();
  ASSERT_EQ(0, startOverlapped());
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, raiseZeroed(26));
  EXPECT_EQ(kError, state());
  EXPECT_EQ(0, raiseZeroed(26));
  EXPECT_EQ(nullptr, ctx_->pClientPipelineContext);
}

TEST_F(DataStateMachineTest, ServerAdmitsModesByItsCapabilityFlags) {
  config_.Properties.Capabilities.ModesVariableBlock[0] = false;  // low-bandwidth write
  config_.Properties.Capabilities.ModesFixedBlock[10] = false;    // high-bandwidth overlapped read
  startServer();
  open();
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 1));
  EXPECT_EQ(0, osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 11));
  // A mode outside 1 to 11 is judged by the low-bandwidth write flag.
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 12));
  ctx_->StorageMode.DedupeMode = 2;
  EXPECT_EQ(0, osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 1));
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 11));
  EXPECT_NE(std::string::npos,
            logText().find("Data Session Mode (11) not supported for Object StorageMode (2), Teaming (No)."));
  ctx_->StorageMode.DedupeMode = 0;
  EXPECT_EQ(0, osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 1));
  ctx_->StorageMode.DedupeMode = 3;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltDataPrv_SupportServerDataSessionModesForStorageMode(ctx_, 1));
  ctx_->StorageMode.DedupeMode = 1;
}

TEST_F(DataStateMachineTest, StatisticsGatheringAndPipelineHandOut) {
  startServer();
  open();
  ClientPipelineContextType* pipeline = reinterpret_cast<ClientPipelineContextType*>(1);
  EXPECT_EQ(0, osCltDataPrv_GetClientPipelineContext(&ctx_->LogContext, ctx_, &pipeline));
  EXPECT_EQ(nullptr, pipeline);
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltDataPrv_GetClientPipelineContext(&ctx_->LogContext, nullptr, &pipeline));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltDataPrv_ResetDataStatistics(nullptr, &ctx_->PipelineStatistics));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltDataPrv_ResetDataStatistics(ctx_, nullptr));

  // Twice without traffic: the same nested records; without saved CA
  // statistics the record keeps what it held.
  ClientPipelineStatisticsType first{}, second{};
  first.CAStatistics.DataIdentified = 77;
  second.CAStatistics.DataIdentified = 77;
  ASSERT_EQ(0, osCltDataPrv_ResetDataStatistics(ctx_, &first));
  ASSERT_EQ(0, osCltDataPrv_ResetDataStatistics(ctx_, &second));
  EXPECT_EQ(0, std::memcmp(&first.TransportStatistics, &second.TransportStatistics, sizeof first.TransportStatistics));
  EXPECT_EQ(0,
            std::memcmp(&first.ScratchPadStatistics, &second.ScratchPadStatistics, sizeof first.ScratchPadStatistics));
  EXPECT_EQ(77u, second.CAStatistics.DataIdentified);
  CAStatisticsType saved{};
  saved.DataIdentified = 1234;
  ctx_->pSavedCAStatistics = &saved;
  ASSERT_EQ(0, osCltDataPrv_ResetDataStatistics(ctx_, &second));
  EXPECT_EQ(1234u, second.CAStatistics.DataIdentified);
  ctx_->pSavedCAStatistics = nullptr;
}

}  // namespace

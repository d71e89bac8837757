// Seeks to write, writes, flushes and overlapped reads: their argument checks,
// what a refused call leaves behind, and the seeks that change nothing.
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "mod_data/DataOverlappedReads.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMiB = 1u << 20;
// Opcodes counted with framesWithOpcode, to tell what a call sent from what it merely returned.
constexpr uint8_t kOpSeekToWriteSections = 41;
constexpr uint8_t kOpObjectFlush = 48;

class ByteArgumentsTest : public DataFixture {
 protected:
  // Reaches behind the public handle into the session's private context, for state numbers and
  // counters that the public calls do not return. It dereferences session_ without a check, so it
  // needs an open session.
  ClientDataSessionContextType& context() const {
    return *static_cast<ClientDataSessionContextType*>(session_->pSessionContext);
  }
  // Both halves count: a refused seek has to release the pipeline of the mode it ended as well as
  // go back to idle.
  void expectIdleWithoutPipeline() const {
    EXPECT_EQ(OSCLTDATA_STATE_IDLE, context().CurrentState);
    EXPECT_EQ(nullptr, context().pClientPipelineContext);
  }
  // Returns the status unchecked, so that refusals can be tested too. The bytes live until this
  // returns, so the library must be done with them by then. A distinct fill lets a test recognise
  // its data on the server.
  ErrorNum write(uint32_t size, uint8_t fill = 0x3C) {
    Bytes bytes(size, fill);
    BufferType buffer{size, bytes.data()};
    return osCltData_WriteBytes(&session_, &buffer);
  }
  // Gives the flush a real place for each of its four outputs, since a null one is refused, and
  // hands back just the object's size.
  ErrorNum flush(uint64_t* size) {
    uint64_t stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    return osCltData_Flush(&session_, size, &stored, &job, &pipeline);
  }
  // The bytes the server holds for the object.
  Bytes serverBytes(const std::string& key, uint64_t offset, uint64_t size) {
    // Reads the server's model directly, so the expected bytes do not depend on the client's read
    // path. The key is turned into an id first because withObject looks the object up by id; the
    // object must exist, as the result is dereferenced.
    Bytes out;
    const uint64_t id = server_->model().object("store", key)->Id;
    server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      out = o.Data.read(offset, size);
    });
    return out;
  }
  // The extent's key stays zeroed, and the read then goes to the object the session has open. The
  // buffer is both input and output: its BufferSize comes back as the number of bytes delivered
  // when the read is cut short.
  ErrorNum read(uint64_t offset, uint64_t size, BufferType* buffer) {
    ObjectKeyExtent extent{};
    extent.ObjectExtent = {offset, size};
    return osCltData_ReadOverlappedExtent(&session_, &extent, buffer);
  }
  // Returns a copy, so each call is a snapshot of the totals at that moment.
  ClientThroughputStatistics throughput() const { return context().pClientStatsContext->Totals; }
};

// The lower bound depends on the bandwidth asked for: 12288 is accepted for low bandwidth and
// 12287 is not, while high bandwidth refuses 4095. One byte over 20971520 is refused for both.
TEST_F(ByteArgumentsTest, SeekToWriteBufferBounds) {
  createObject("object");
  ASSERT_EQ(0, open("object", &session_));
  struct Case {
    bool lowBandwidth;
    uint32_t size;
    ErrorNum expected;
  };
  for (const Case& c : {Case{true, 12287, OSCLT_ERR_INVALID_BUFFER_SIZE}, Case{true, 20971521, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{false, 4095, OSCLT_ERR_INVALID_BUFFER_SIZE}, Case{false, 20971521, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{true, 12288, 0}, Case{true, 20971520, 0}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.lowBandwidth ? " low" : " high"));
    // Refused in the middle of a write mode, a seek ends that mode.
    ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, true, 65536));
    // Puts data into the first mode, so the seek under test meets a session that is really
    // writing.
    ASSERT_EQ(0, write(4096));
    EXPECT_EQ(c.expected, osCltData_SeekToWriteBytes(&session_, 0, false, c.lowBandwidth, c.size));
    if (c.expected == 0) {
      // Both accepted cases ask for low bandwidth, and 1 is the state such a seek leaves.
      EXPECT_EQ(1u, context().CurrentState);
      EXPECT_EQ(0, write(4096));
    } else {
      expectIdleWithoutPipeline();
      EXPECT_EQ(OSCLT_ERR_NOT_IN_WRITE_MODE, write(4096));
    }
  }
  // Every seek was counted as a low- or high-bandwidth seek.
  EXPECT_EQ(10u, context().DataAPICallMetrics.Count[kDataSlotSeekToWriteBytesLowBW]);
  // Six rounds open with a low-bandwidth seek, and four of the six cases are low-bandwidth too,
  // which makes 10; the two high-bandwidth cases make 2. Refused seeks are part of these counts.
  EXPECT_EQ(2u, context().DataAPICallMetrics.Count[kDataSlotSeekToWriteBytesHighBW]);
}

// The object has blocks of 4096 bytes and starts with 65536 bytes, or 16 blocks. Offsets, buffer
// sizes and write sizes must be multiples of the block.
TEST_F(ByteArgumentsTest, FixedBlockObjectTakesOnlyAlignedAccess) {
  createObject("fixed", 2, 4096, "", 65536);
  ASSERT_EQ(0, open("fixed", &session_));
  constexpr ErrorNum kUnaligned = OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS;
  EXPECT_EQ(kUnaligned, osCltData_SeekToWriteBytes(&session_, 1000, false, true, 20971520));
  // 13000 lies inside the allowed range of buffer sizes but is 3 blocks and 712 bytes, so the
  // refusal comes from alignment and not from the bounds.
  EXPECT_EQ(kUnaligned, osCltData_SeekToWriteBytes(&session_, 65536, false, true, 13000));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 65536, false, true, 20971520));
  // A refused write leaves the session writing.
  EXPECT_EQ(kUnaligned, write(1000));
  EXPECT_EQ(1u, context().CurrentState);
  // Two whole blocks go through in the same mode, without a new seek after the refusal.
  EXPECT_EQ(0, write(8192, 0x77));
  const std::string log = logText();
  for (const char* line : {"Seek offset not fixed block aligned : 1000.", "Data buffer size not fixed block aligned : 13000.",
                           "Data written size not fixed block aligned : 1000."})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  uint64_t size = 0;
  ASSERT_EQ(0, flush(&size));
  // Writing began at 65536, the old end of the object, so the two blocks extend it. The refused
  // 1000 bytes add nothing.
  EXPECT_EQ(65536u + 8192u, size);
  EXPECT_EQ(Bytes(8192, 0x77), serverBytes("fixed", 65536, 8192));

  ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 16, 4));
  Bytes bytes(8192);
  struct Case {
    uint64_t offset, size;
    uint32_t buffer;
  };
  // Each case breaks one value and keeps the other two aligned: the offset, the extent size, then
  // the buffer size. The 5000-byte buffer could hold its 4096-byte extent, so being too small is
  // not the reason for its refusal.
  for (const Case& c : {Case{100, 4096, 4096}, Case{0, 100, 4096}, Case{0, 4096, 5000}}) {
    BufferType buffer{c.buffer, bytes.data()};
    EXPECT_EQ(kUnaligned, read(c.offset, c.size, &buffer));
    // The same values go through the asynchronous path, which must refuse them at submit. No
    // completion is collected for them, because a refused request never becomes pending.
    ReadOverlappedExtentRequest request{};
    request.ObjectKeyExtent.ObjectExtent = {c.offset, c.size};
    request.RequestedData = {c.buffer, bytes.data()};
    EXPECT_EQ(kUnaligned, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, &request));
  }
  BufferType buffer{8192, bytes.data()};
  // This read succeeds without another seek, so the six refusals above left the overlapped-read
  // mode intact.
  ASSERT_EQ(0, read(65536, 8192, &buffer));
  EXPECT_EQ(Bytes(8192, 0x77), bytes);
}

TEST_F(ByteArgumentsTest, SeekToOverlappedReadsArguments) {
  createObject("object", 1, 0, "", 8192);
  ASSERT_EQ(0, open("object", &session_));
  struct Case {
    bool lowBandwidth;
    uint32_t size, inFlight;
    ErrorNum expected;
  };
  // The in-flight limit is tested on both sides: 0 and 65 are refused and 64 is accepted. The last
  // case differs from the preparing seek in buffer size and in-flight count, so it cannot pass as
  // a repeated seek that changes nothing.
  for (const Case& c : {Case{false, 4095, 10, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{false, 20971521, 10, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{false, 2097152, 65, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{false, 2097152, 0, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{true, 2097152, 10, OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE},
                        Case{false, 4096, 64, 0}}) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.inFlight));
    // Starts from a working read mode each time, so that a refused seek has a mode to end.
    ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 1024, 10));
    EXPECT_EQ(c.expected, osCltData_SeekToReadOverlappedExtents(&session_, c.lowBandwidth, c.size, 1024, c.inFlight));
    if (c.expected != 0) {
      expectIdleWithoutPipeline();
      Bytes bytes(4096);
      BufferType buffer{4096, bytes.data()};
      EXPECT_EQ(OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE, read(0, 4096, &buffer));
    } else {
      // 11 is the state of overlapped reading.
      EXPECT_EQ(11u, context().CurrentState);
    }
  }
}

// The object holds 100000 bytes. A read starting exactly there finds nothing, while one starting
// before the end and running over it returns what exists.
TEST_F(ByteArgumentsTest, ReadsAtAndAcrossTheEnd) {
  createObject("object", 1, 0, "", 100000);
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 1024, 10));
  Bytes bytes(8192, 0);
  BufferType atEnd{4096, bytes.data()};
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, read(100000, 4096, &atEnd));
  BufferType across{8192, bytes.data()};
  // 96000 + 8192 passes the end by 4192 bytes, so 4000 are delivered and BufferSize changes from
  // 8192 to 4000.
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, read(96000, 8192, &across));
  EXPECT_EQ(4000u, across.BufferSize);
  EXPECT_EQ(serverBytes("object", 96000, 4000), Bytes(bytes.begin(), bytes.begin() + 4000));
  // Both are soft: the session goes on reading.
  EXPECT_EQ(11u, context().CurrentState);
  EXPECT_EQ(4000u, throughput().BytesRead);

  // The same through get-event: the status and the bytes delivered.
  struct Case {
    uint64_t offset;
    ErrorNum expected;
    uint32_t delivered;
  };
  const std::vector<Case> cases{{100000, OSCLT_ERR_PAST_EXTENT, 0}, {96000, OSCLT_ERR_PARTIAL_DATA, 4000},
                                {0, 0, 8192}};
  // Each request gets a buffer of its own. The vector must not be resized while requests are
  // pending, since they hold pointers both to its elements and to the elements' data.
  std::vector<Bytes> buffers(cases.size(), Bytes(8192));
  for (size_t i = 0; i < cases.size(); ++i) {
    ReadOverlappedExtentRequest request{};
    // The address of the buffer travels with the request and comes back in the event, which is how
    // a completion is matched to its case.
    request.pUserContext = &buffers[i];
    request.ObjectKeyExtent.ObjectExtent = {cases[i].offset, 8192};
    request.RequestedData = {8192, buffers[i].data()};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, &request));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ReadOverlappedExtentCompletionEvent event{};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncGetEvent(&session_, &event, 10000000));
    // Completions are not assumed to come in the order of submission. Subtracting the start of the
    // vector from the returned address gives the index: &buffers[2] yields 2, the case at offset
    // 0.
    const size_t which = static_cast<size_t>(static_cast<Bytes*>(event.Request.pUserContext) - buffers.data());
    ASSERT_LT(which, cases.size());
    EXPECT_EQ(cases[which].expected, event.Status) << "offset " << cases[which].offset;
    // The delivered size is compared for the partial and the full read; a read past the end is
    // judged by its status alone.
    if (event.Status != OSCLT_ERR_PAST_EXTENT) {
      EXPECT_EQ(cases[which].delivered, event.Request.RequestedData.BufferSize) << "offset " << cases[which].offset;
    }
  }
  EXPECT_EQ(serverBytes("object", 0, 8192), buffers[2]);
}

// The bad requests are copies of one good request with a single field group spoiled, so that each
// refusal has one cause.
TEST_F(ByteArgumentsTest, RequestChecks) {
  createObject("object", 1, 0, "", 8192);
  ASSERT_EQ(0, open("object", &session_));
  Bytes bytes(4096);
  ReadOverlappedExtentRequest good{};
  good.ObjectKeyExtent.ObjectExtent = {0, 4096};
  good.RequestedData = {4096, bytes.data()};
  // Outside overlapped-read mode the state machine refuses the request.
  EXPECT_EQ(OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, &good));
  ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 1024, 10));

  ReadOverlappedExtentRequest small = good;
  small.RequestedData.BufferSize = 4095;
  ReadOverlappedExtentRequest empty = good;
  // A size of 0 is reported as a null parameter, not as an invalid buffer size, although it is
  // also below the 4096-byte extent. So the emptiness check has to come before the size
  // comparison.
  empty.RequestedData = {0, bytes.data()};
  ReadOverlappedExtentRequest noBuffer = good;
  noBuffer.RequestedData.pBufferLocation = nullptr;
  ReadOverlappedExtentRequest badKey = good;
  // Spoils just the length of the key.
  badKey.ObjectKeyExtent.ObjectKey.StringSize = 300;
  struct Case {
    const char* name;
    ReadOverlappedExtentRequest* request;
    ErrorNum expected;
  };
  for (const Case& c : {Case{"null", nullptr, OSCLT_CLTERR_NULL_PARAMETER},
                        Case{"buffer below extent", &small, OSCLT_ERR_INVALID_BUFFER_SIZE},
                        Case{"empty buffer", &empty, OSCLT_CLTERR_NULL_PARAMETER},
                        Case{"no buffer", &noBuffer, OSCLT_CLTERR_NULL_PARAMETER},
                        Case{"key", &badKey, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID}}) {
    EXPECT_EQ(c.expected, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, c.request)) << c.name;
  }
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_ReadOverlappedExtentAsyncGetEvent(&session_, nullptr, 0));
  BufferType buffer{4096, bytes.data()};
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_ReadOverlappedExtent(&session_, nullptr, &buffer));
  // None reached the pipeline: the session reads on, and counted nothing.
  EXPECT_EQ(11u, context().CurrentState);
  // The counter is still 0 after six refused submits: the one made outside the mode and the five
  // from the table.
  EXPECT_EQ(0u, throughput().OverlappedReadSubmitCallCount);
  ObjectKeyExtent extent{};
  extent.ObjectExtent = {0, 8192};
  BufferType shortBuffer{4096, bytes.data()};
  // The synchronous call makes the same comparison: 4096 bytes of buffer cannot take an extent of
  // 8192.
  EXPECT_EQ(OSCLT_ERR_INVALID_BUFFER_SIZE, osCltData_ReadOverlappedExtent(&session_, &extent, &shortBuffer));
  EXPECT_EQ(0, read(0, 4096, &buffer));
  EXPECT_EQ(serverBytes("object", 0, 4096), bytes);
}

// Four requests of 16384 bytes are left uncollected while the seek is repeated with identical
// arguments. A repeat that rebuilt the pipeline would lose them.
TEST_F(ByteArgumentsTest, RepeatedOverlappedSeekKeepsPendingRequests) {
  createObject("object", 1, 0, "", 65536);
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 1024, 10));
  Bytes bytes(65536);
  for (uint32_t i = 0; i < 4; ++i) {
    ReadOverlappedExtentRequest request{};
    // Each request covers its own quarter of the object and of the buffer; the last runs from
    // 49152 to 65536. The order of completion therefore does not affect the final comparison.
    request.ObjectKeyExtent.ObjectExtent = {i * 16384u, 16384};
    request.RequestedData = {16384, bytes.data() + i * 16384};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, &request));
  }
  ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 1024, 10));
  EXPECT_NE(std::string::npos, logText().find("Seek is no-op (same mode, data buffer size, max queued and max in flight)"));
  for (uint32_t i = 0; i < 4; ++i) {
    ReadOverlappedExtentCompletionEvent event{};
    ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncGetEvent(&session_, &event, 10000000));
    EXPECT_EQ(0, event.Status);
  }
  EXPECT_EQ(serverBytes("object", 0, 65536), bytes);
  // The seek that changed nothing is still counted, hence 2.
  EXPECT_EQ(2u, throughput().SeekReadOverlappedCallCount);
  EXPECT_EQ(4u, throughput().OverlappedReadGetEventCallCount);
  EXPECT_EQ(65536u, throughput().BytesRead);
}

// Four seeks follow one another here, and the journal shows which of them reach the server and
// which cause a flush. It is cleared after the open so that the counts start with the first seek.
TEST_F(ByteArgumentsTest, SeekToWriteNoOpPlainAndTruncating) {
  createObject("object");
  ASSERT_EQ(0, open("object", &session_));
  server_->clearJournal();
  constexpr uint32_t kBuffer = 8 * kMiB;  // within what the server agrees
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, true, kBuffer));
  ASSERT_EQ(0, write(kMiB));
  // Same mode, position, buffer size: no event, yet counted and pending a flush.
  context().FlushPending = 0;
  // The preceding write moved the position to 1 MiB, so this offset matches where the session
  // stands. FlushPending was cleared by hand, so finding it at 1 below proves that this seek set
  // it.
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, kMiB, false, true, kBuffer));
  EXPECT_NE(std::string::npos, logText().find("Seek is no-op (same mode, offset, no truncate"));
  EXPECT_EQ(1u, framesWithOpcode(kOpSeekToWriteSections));
  EXPECT_EQ(1, context().FlushPending);
  EXPECT_EQ(2u, throughput().SeekWriteCallCount);
  // Another buffer size is a new seek, ending the mode without a flush...
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, kMiB, false, true, kBuffer / 2));
  // Halving the buffer size to 4 MiB is enough to make the seek a real one, though mode and offset
  // are unchanged.
  EXPECT_EQ(2u, framesWithOpcode(kOpSeekToWriteSections));
  EXPECT_EQ(0u, framesWithOpcode(kOpObjectFlush));
  // ...and a truncating seek flushes what the ending mode wrote.
  ASSERT_EQ(0, write(kMiB));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, kMiB, true, true, kBuffer));
  EXPECT_EQ(1u, framesWithOpcode(kOpObjectFlush));
  uint64_t size = 0;
  ASSERT_EQ(0, flush(&size));
  // The second write ran from 1 MiB to 2 MiB, and the truncating seek then cut the object back to
  // 1 MiB.
  EXPECT_EQ(kMiB, size);
}

// The seek asks for high bandwidth, but the object's Aligned4KB property turns it into a
// low-bandwidth write with fixed chunks of 4096 bytes. The metrics follow the mode chosen, not the
// one asked for.
TEST_F(ByteArgumentsTest, AlignedObjectWritesLowBandwidthVarFix) {
  createObject("aligned", 1, 0, "Mutable Aligned4KB");
  ASSERT_EQ(0, open("aligned", &session_));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, false, 65536));
  EXPECT_EQ(1u, context().CurrentState);
  EXPECT_EQ(4096u, context().VarFixChunkSize);
  EXPECT_EQ(1u, context().DataAPICallMetrics.Count[kDataSlotSeekToWriteBytesLowBW]);
  EXPECT_EQ(0u, context().DataAPICallMetrics.Count[kDataSlotSeekToWriteBytesHighBW]);
  // 5000 is one chunk and 904 bytes. The refusal leaves the mode usable, and the flushed size of
  // 12288 shows that none of these bytes were stored.
  EXPECT_EQ(OSCLT_CLTERR_VARFIX_WRITE_SIZE_NOT_MULTIPLE_OF_CHUNK_SIZE, write(5000));
  EXPECT_EQ(0, write(3 * 4096, 0x11));
  uint64_t size = 0;
  ASSERT_EQ(0, flush(&size));
  EXPECT_EQ(3u * 4096u, size);
  ASSERT_EQ(0, close(&session_));

  // Lowers the server's largest fixed chunk below the 4096 that the property demands. The session
  // is closed first and opened again, so the new one meets the lower limit.
  server_->configure([](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.MaximumFixedChunkSize = 2048; });
  ASSERT_EQ(0, open("aligned", &session_));
  EXPECT_EQ(OSCLT_CLTERR_INVALID_CHUNK_SIZE, osCltData_SeekToWriteBytes(&session_, 0, false, false, 65536));
}

TEST_F(ByteArgumentsTest, VarFixAndChunkerCombinations) {
  createObject("object");
  ASSERT_EQ(0, open("object", &session_));
  const uint16_t maximum = 65535;  // below the server's 65536: every u16 above 2047 is in range
  struct Case {
    uint16_t varFix;
    ErrorNum expected;
  };
  // The smallest accepted chunk is 2048, so 2047 fails by one.
  for (const Case& c : {Case{2047, OSCLT_CLTERR_INVALID_CHUNK_SIZE}, Case{2048, 0}, Case{maximum, 0}}) {
    EXPECT_EQ(c.expected, osCltData_SeekToWriteBytesVarFix(&session_, 0, false, 1 * kMiB, c.varFix)) << c.varFix;
  }
  ExternalChunkerType chunker{};
  CAStatisticsType statistics{};
  // A chunker and its statistics belong together: either one without the other is refused.
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltDataCA_SeekToWriteBytes(&session_, 0, false, false, kMiB, &chunker, nullptr));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltDataCA_SeekToWriteBytes(&session_, 0, false, false, kMiB, nullptr, &statistics));
  // A chunker cannot be combined with a VarFix size; the next call shows that a VarFix size is
  // also refused when the low-bandwidth argument is 0.
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltData_SeekToWriteBytesInternal(&session_, 0, 0, 1, kMiB, &chunker, nullptr, 4096));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltData_SeekToWriteBytesInternal(&session_, 0, 0, 0, kMiB, nullptr, nullptr, 4096));
  // The VarFix size above the server's maximum chunk.
  server_->configure([](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.MaximumFixedChunkSize = 8192; });
  ASSERT_EQ(0, close(&session_));
  ASSERT_EQ(0, open("object", &session_));
  // The limit itself is allowed: 8193 fails and 8192 passes.
  EXPECT_EQ(OSCLT_CLTERR_INVALID_CHUNK_SIZE, osCltData_SeekToWriteBytesVarFix(&session_, 0, false, kMiB, 8193));
  EXPECT_EQ(0, osCltData_SeekToWriteBytesVarFix(&session_, 0, false, kMiB, 8192));
}

TEST_F(ByteArgumentsTest, WriteAndFlushOutsideAWriteMode) {
  createObject("object");
  ASSERT_EQ(0, open("object", &session_));
  EXPECT_EQ(OSCLT_ERR_NOT_IN_WRITE_MODE, write(4096));
  uint64_t size = 0;
  EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_IDLE_STATE, flush(&size));
  // The session is idle, yet the answer is the null parameter and not the missing write mode, so
  // the pointer is checked before the state. The flushes below show the same order.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_WriteBytes(&session_, nullptr));

  uint64_t stored = 0;
  JobStatisticsType job{};
  ClientPipelineStatisticsType pipeline{};
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_Flush(&session_, nullptr, &stored, &job, &pipeline));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_Flush(&session_, &size, nullptr, &job, &pipeline));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_Flush(&session_, &size, &stored, nullptr, &pipeline));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_Flush(&session_, &size, &stored, &job, nullptr));
  // Refused by their own checks, still counted.
  EXPECT_EQ(5u, context().DataAPICallMetrics.Count[kDataSlotFlush]);
  // One flush in the idle state and four with a null output make 5; the writes are the one of 4096
  // bytes and the null one. FlushCallCount, in contrast, does not count refused calls.
  EXPECT_EQ(2u, context().DataAPICallMetrics.Count[kDataSlotWriteBytes]);
  EXPECT_EQ(0u, throughput().FlushCallCount);
  expectIdleWithoutPipeline();
}

TEST_F(ByteArgumentsTest, StubbedOutWritesSendNothing) {
  options_.StubbedOutWrites = true;
  createObject("object");
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, true, kMiB));
  // The write reports success, but no data is marked as awaiting a flush and neither the bytes nor
  // the call enter the throughput totals.
  EXPECT_EQ(0, write(kMiB));
  EXPECT_EQ(0u, context().NewDataSinceLastFlush);
  EXPECT_EQ(0u, throughput().BytesWritten);
  EXPECT_EQ(0u, throughput().WriteCallCount);
}

}  // namespace

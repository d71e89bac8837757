// The high-bandwidth write pipeline and the two byte read pipelines against the
// in-memory store: limits, hand-overs, how a failed write surfaces and what it
// leaves written, refills, the end of the object and section reassembly.
#include "PipelineSupport.h"

namespace {

// Two fixtures each hold one pipeline handle and end it in their destructor if a test stops early.
// A write test starts at an object offset, pushes buffers through put and compares the store with
// what endWrite reports. A read test loads the store with fill, starts a high or low bandwidth
// pipeline and draws from it through readInto, which picks the read call from the pipeline's own
// mode. A start must come before a read or write. End clears the handle, so a loop can start
// again, while statistics_ adds up over the pipelines ended in one test.
constexpr uint32_t kBuffer = 64 * 1024;

class HighBWWriteTest : public PipelineTest {
 protected:
  // A failed ASSERT returns from the test at once, which can leave the pipeline open. After a
  // finished End write_ is null and nothing happens here.
  ~HighBWWriteTest() override {
    uint64_t offset = 0;
    if (write_) osCltPln_EndHighBWWritePipeline(&write_, &offset, &statistics_, &metrics_);
  }
  // The offset is where the first byte lands in the object, so a start on a store that already
  // holds data passes the current object size.
  ErrorNum startWrite(uint32_t bufferingMode = 1, uint64_t offset = 0) {
    StorageModeType mode = variableMode();
    return osCltPln_StartHighBWWritePipeline(log(), &credentials_, &options_, team(), &mode, kBuffer, offset,
                                             bufferingMode, options_.ThreadCount, &write_);
  }
  // BufferType holds a non-const pointer, hence the cast.
  ErrorNum put(const Bytes& bytes) {
    const BufferType buffer{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
    return osCltPln_WriteToHighBWWritePipeline(write_, &buffer);
  }
  ErrorNum endWrite(uint64_t* offset) {
    return osCltPln_EndHighBWWritePipeline(&write_, offset, &statistics_, &metrics_);
  }
  ClientPipelineContextType* write_ = nullptr;
};

TEST_F(HighBWWriteTest, BufferSizedWritesAreHandedOverAtOnceAndOneMoreByteIsRefusedFirst) {
  for (uint32_t buffering : {0u, 1u}) {
    SCOPED_TRACE(buffering);
    // Both rounds use the same store, so the second starts where the first ended, at 196408.
    const uint64_t at = store().objectSize();
    ASSERT_EQ(0, startWrite(buffering, at));
    const Bytes full = randomBytes(kBuffer, buffering + 1);
    ASSERT_EQ(0, put(full));
    // An exactly full buffer does not wait for the next write: the fill position is back at 0 and
    // the buffer's object offset has moved on by 65536.
    EXPECT_EQ(0u, write_->DataBufferOffset);
    EXPECT_EQ(at + kBuffer, write_->DataBufferObjectOffset);
    // One byte too many is refused before the mode is looked at.
    write_->PipelineMode = OSCLT_PIPELINE_MODE_LOW_BW_WRITE;
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, put(randomBytes(kBuffer + 1, 9)));
    // The writes below and End run on this same pipeline, so its real mode has to be back first.
    write_->PipelineMode = OSCLT_PIPELINE_MODE_HIGH_BW_WRITE;
    // A write across the buffer end leaves its rest at the start of the next.
    const Bytes crossing = randomBytes(kBuffer - 100, 3);
    ASSERT_EQ(0, put(crossing));
    ASSERT_EQ(0, put(crossing));
    // Two writes of 65436 bytes make 130872. One full buffer of 65536 goes out and 65336 bytes
    // stay, which is kBuffer - 200.
    EXPECT_EQ(kBuffer - 200, write_->DataBufferOffset);
    uint64_t offset = 0;
    ASSERT_EQ(0, endWrite(&offset));
    EXPECT_EQ(at + 3 * kBuffer - 200, offset);
    Bytes expected = full;
    expected.insert(expected.end(), crossing.begin(), crossing.end());
    expected.insert(expected.end(), crossing.begin(), crossing.end());
    const Bytes object = store().objectBytes();
    ASSERT_EQ(offset, object.size());
    EXPECT_TRUE(Bytes(object.begin() + at, object.end()) == expected);
  }
  EXPECT_NE(std::string::npos, logText().find("Too many bytes to write: Have 65537, max 65536."));
  EXPECT_EQ(2u, statistics_.NumberOfHighBWWritePipelines);
  // Each round counts 65536 + 2 * 65436 = 196408 bytes; the refused write adds nothing.
  EXPECT_EQ(2u * (3 * kBuffer - 200), statistics_.HighBWBytesWritten);
}

TEST_F(HighBWWriteTest, EndOnAnEmptyBufferSendsNothingAndStoresTheStartOffset) {
  ASSERT_EQ(0, startWrite(1, 0));
  // A value End has to overwrite, so the 0 below shows that the offset was really stored.
  uint64_t offset = 99;
  ASSERT_EQ(0, endWrite(&offset));
  EXPECT_EQ(0u, offset);
  EXPECT_EQ(0u, store().counters().WriteBytesCalls);
  EXPECT_EQ(nullptr, write_);
}

// Modes 0 and 1 both start in the first test, so 2 is the lowest value refused.
TEST_F(HighBWWriteTest, BufferingModeAboveOneIsRefused) {
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, startWrite(2));
  EXPECT_EQ(nullptr, write_);
  EXPECT_NE(std::string::npos, logText().find("The pipeline buffering mode is invalid."));
}

// A failed background write surfaces at the next hand-over or at End, and
// nothing is written after it: the bytes behind it would follow a gap.
TEST_F(HighBWWriteTest, AFailedWriteIsReportedLaterAndNothingIsWrittenAfterIt) {
  struct Case {
    const char* name;
    uint32_t fullBuffers;  // written before End
    uint32_t tail;         // bytes left in the buffer at End
  };
  const Case cases[] = {{"reported by the next hand-over", 3, 500}, {"reported by End", 1, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A team of its own for each case: the failure is set for write call 1, and the call count and
    // object size checked below must start from zero. The pipeline uses this team's context, so it
    // has to end before the iteration does.
    fake::TeamData team(log());
    team.store().Inject.FailWriteBytesAtCall = 1;
    StorageModeType mode = variableMode();
    // Started directly because startWrite would use the fixture's team.
    ASSERT_EQ(0, osCltPln_StartHighBWWritePipeline(log(), &credentials_, &options_, team.context(), &mode, kBuffer, 0,
                                                   1, 4, &write_));
    ErrorNum failed = 0;
    uint32_t failedAt = 0;
    // Stops at the first put that fails. With three buffers, put 0 succeeds, put 1 returns the
    // failure and put 2 is not made, so failedAt is 1.
    for (uint32_t i = 0; i < c.fullBuffers && failed == 0; ++i) {
      failed = put(randomBytes(kBuffer, 10 + i));
      failedAt = i;
    }
    if (c.fullBuffers > 1) {
      // The first buffer's write fails on its thread; the second hand-over
      // reports it.
      EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, failed);
      EXPECT_EQ(1u, failedAt);
      // The failure sticks: even 10 bytes, far from filling a buffer, are refused with the same
      // status.
      EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, put(randomBytes(10, 1)));
    } else {
      EXPECT_EQ(0, failed);
    }
    // With no failure reported yet, 500 bytes are left in the buffer for End to deal with. Once a
    // put has failed, the plain 0 skips this step.
    ASSERT_EQ(0, failed == 0 ? put(randomBytes(c.tail, 2)) : 0);
    uint64_t offset = 777;
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, endWrite(&offset));
    EXPECT_EQ(777u, offset);  // not stored
    EXPECT_EQ(nullptr, write_);
    // Only the failed call reached the store, so the 500 bytes were not sent after it.
    EXPECT_EQ(1u, team.store().counters().WriteBytesCalls);
    EXPECT_EQ(0u, team.store().objectSize());
    EXPECT_EQ(0u, statistics_.NumberOfHighBWWritePipelines);  // not folded
  }
}

class ByteReadTest : public PipelineTest {
 protected:
  // The mode picks the matching End. The second check relies on the low bandwidth End having
  // cleared read_, or the pipeline would be ended twice.
  ~ByteReadTest() override {
    uint64_t offset = 0;
    if (read_ && read_->PipelineMode == OSCLT_PIPELINE_MODE_LOW_BW_READ)
      osCltPln_EndLowBWReadPipeline(&read_, &offset, &statistics_, &metrics_);
    if (read_) osCltPln_EndHighBWReadPipeline(&read_, &offset, &statistics_, &metrics_);
  }
  // Appends at the current end of the object. ASSERT leaves only this helper, not the test that
  // called it.
  void fill(const Bytes& bytes) {
    ASSERT_EQ(0, store().writeBytes(store().objectSize(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  ErrorNum startHigh(uint64_t offset = 0, uint32_t size = kBuffer) {
    StorageModeType mode = variableMode();
    return osCltPln_StartHighBWReadPipeline(log(), &credentials_, &options_, team(), &mode, size, offset, true, 4,
                                            &read_);
  }
  // The low bandwidth start also takes manifest, chunk data and chunk count limits, which are
  // worked out here from the buffer size and storage mode. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  ErrorNum startLow(uint64_t offset = 0, uint32_t size = kBuffer) {
    StorageModeType mode = variableMode();
    ChunkingDimensions d{};
    EXPECT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(log(), size, &mode, &d));
    return osCltPln_StartLowBWReadPipeline(log(), &credentials_, &options_, team(), &mode, size, d.ManifestBufferSize,
                                           d.ChunkDataBufferSize, d.MaximumChunks, offset, true, 4, &read_);
  }
  // Reads wanted bytes into out; the delivered count through got.
  ErrorNum readInto(Bytes& out, uint32_t wanted, uint32_t* got) {
    out.assign(wanted + 1,
               0);  // never empty: a read of 0 bytes still has somewhere to go
    // BufferSize goes in as the bytes wanted and comes back as the bytes delivered.
    BufferType buffer{wanted, out.data()};
    const ErrorNum status = read_->PipelineMode == OSCLT_PIPELINE_MODE_LOW_BW_READ
                                ? osCltPln_ReadFromLowBWReadPipeline(read_, &buffer)
                                : osCltPln_ReadFromHighBWReadPipeline(read_, &buffer);
    *got = buffer.BufferSize;
    // A read past the end leaves the size as asked, so out then holds wanted zero bytes and not
    // data. Check the status before using it.
    out.resize(std::min(wanted, buffer.BufferSize));
    return status;
  }
  ClientPipelineContextType* read_ = nullptr;
};

TEST_F(ByteReadTest, ReadsComeInObjectOrderAndEndWithPartialThenPastTheEnd) {
  // Three full buffers and 600 bytes, so the last refill cannot fill the window.
  const Bytes object = randomBytes(3 * kBuffer + 600, 5);
  fill(object);
  for (bool low : {false, true}) {
    SCOPED_TRACE(low ? "low bandwidth" : "high bandwidth");
    ASSERT_EQ(0, low ? startLow() : startHigh());
    Bytes got;
    Bytes all;
    uint32_t count = 0;
    // Reads that straddle refills.
    for (uint32_t piece = 0; all.size() + 1000 <= object.size() - 500; ++piece) {
      ASSERT_EQ(0, readInto(got, 1000, &count));
      ASSERT_EQ(1000u, count);
      all.insert(all.end(), got.begin(), got.end());
    }
    // The object has 197208 bytes and the loop stops after 196 reads of 1000, which leaves 1208.
    // The bounds below follow from the loop condition for other sizes too.
    const uint32_t left = static_cast<uint32_t>(object.size() - all.size());
    ASSERT_LT(left, 1500u);
    ASSERT_GE(left, 500u);
    // Fewer bytes than asked: what there is and -3207, then -3208 with nothing.
    EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, readInto(got, 5000, &count));
    EXPECT_EQ(left, count);
    all.insert(all.end(), got.begin(), got.end());
    EXPECT_TRUE(all == object);
    EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, readInto(got, 5000, &count));
    EXPECT_EQ(5000u, count);  // left as asked
    uint64_t offset = 0;
    ASSERT_EQ(0, low ? osCltPln_EndLowBWReadPipeline(&read_, &offset, &statistics_, &metrics_)
                     : osCltPln_EndHighBWReadPipeline(&read_, &offset, &statistics_, &metrics_));
    // The read past the end did not move the offset.
    EXPECT_EQ(object.size(), offset);
  }
  EXPECT_EQ(object.size(), statistics_.HighBWBytesRead);
  EXPECT_EQ(object.size(), statistics_.LowBWBytesRead);
  EXPECT_EQ(1u, statistics_.NumberOfLowBWReadPipelines);
}

// Here the object ends exactly with the window, so the refill for the missing 400 bytes finds
// nothing, yet the 100 bytes in hand are still delivered.
TEST_F(ByteReadTest, HundredBytesInTheWindowAndFiveHundredWanted) {
  fill(randomBytes(kBuffer, 6));
  ASSERT_EQ(0, startHigh());
  Bytes got;
  uint32_t count = 0;
  ASSERT_EQ(0, readInto(got, kBuffer - 100, &count));
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, readInto(got, 500, &count));
  EXPECT_EQ(100u, count);
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, readInto(got, 500, &count));
  EXPECT_EQ(500u, count);
}

TEST_F(ByteReadTest, LimitsAndAShortRefillWithoutThePartialFlag) {
  fill(randomBytes(4 * kBuffer, 7));
  ASSERT_EQ(0, startHigh());
  Bytes got;
  uint32_t count = 0;
  // A read of 0 bytes succeeds without a refill, even on a window not yet filled.
  EXPECT_EQ(0, readInto(got, 0, &count));
  EXPECT_EQ(0u, store().counters().ReadBytesCalls);
  // The refusal leaves the pipeline usable, as the reads after it show.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, readInto(got, kBuffer + 1, &count));
  EXPECT_EQ(kBuffer + 1, count);
  // The first read refills even for one byte; a read ending at the window's end
  // needs no refill.
  ASSERT_EQ(0, readInto(got, 1, &count));
  ASSERT_EQ(0, readInto(got, kBuffer - 1, &count));
  EXPECT_EQ(1u, store().counters().ReadBytesCalls);
  // Three buffers of object remain at the second refill, so a short answer there cannot be the end
  // of the object and is an error, not partial data.
  store().Inject.ShortReadAtCall = 2;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, readInto(got, 10, &count));
  EXPECT_EQ(10u, count);
  EXPECT_NE(std::string::npos, logText().find("Server returned fewer bytes than expected (65535 / 75776)"));
}

// The object is four chunks, 32768 bytes. Asking for 40960 returns all of it as partial data, from
// one manifest and two fetched chunks, the repeated one being copied into three places.
TEST_F(ByteReadTest, ASectionNamingOneChunkThreeTimesFetchesItOnce) {
  // Raw writes are kept in 8 KiB chunks named by their hash.
  const Bytes chunk = randomBytes(8192, 8);
  Bytes object;
  for (int i = 0; i < 3; ++i) object.insert(object.end(), chunk.begin(), chunk.end());
  const Bytes other = randomBytes(8192, 9);
  object.insert(object.end(), other.begin(), other.end());
  fill(object);
  ASSERT_EQ(0, startLow());
  Bytes got;
  uint32_t count = 0;
  ASSERT_EQ(OSCLT_ERR_PARTIAL_DATA, readInto(got, 5 * 8192, &count));
  EXPECT_TRUE(got == object);
  EXPECT_EQ(1u, store().counters().GetManifestCalls);
  EXPECT_EQ(2u, store().counters().ChunksFetched);
  EXPECT_EQ(1u, read_->LowBandwidthReadSession.SectionTransactionId);
}

// The false argument is what gets refused, as the log line shows; the sizes are plain literals.
TEST_F(ByteReadTest, UnbufferedStartsAreRefused) {
  StorageModeType mode = variableMode();
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltPln_StartLowBWReadPipeline(log(), &credentials_, &options_, team(), &mode, kBuffer, 1 << 20, 1 << 20,
                                            100, 0, false, 4, &read_));
  EXPECT_EQ(nullptr, read_);
  EXPECT_NE(std::string::npos, logText().find("Low bandwidth read pipeline not implemented for unbuffered mode."));
}

}  // namespace

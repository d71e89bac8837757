// Byte writes and overlapped reads end to end against the loopback server:
// seeded random bytes written in low-bandwidth mode and flushed, then read
// back by a reopened session through asynchronous submits with callbacks and
// through blocking reads.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "DataTestSupport.h"
#include "mod_data/DataOverlappedReads.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kWriteBufferSize = 20971520;
constexpr uint8_t kOpObjectFlush = 48;

Bytes seededBytes(size_t size, uint64_t seed) {
  Bytes bytes(size);
  std::mt19937_64 random(seed);
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t value = random();
    std::memcpy(bytes.data() + at, &value, std::min<size_t>(8, size - at));
  }
  return bytes;
}

// One asynchronous request's slot: where its completion is recorded.
struct Completions;
struct Slot {
  Completions* owner;
  uint32_t index;
};
struct Completions {
  std::mutex mutex;
  std::condition_variable done;
  uint32_t completed = 0;
  std::vector<int32_t> status;
  std::vector<uint32_t> delivered;
};

// Runs on the client's receive thread: record and wake the waiting test.
int32_t recordCompletion(ReadOverlappedExtentCompletionEvent* event) {
  auto* slot = static_cast<Slot*>(event->Request.pUserContext);
  Completions& c = *slot->owner;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.status[slot->index] = event->Status;
  c.delivered[slot->index] = event->Request.RequestedData.BufferSize;
  ++c.completed;
  c.done.notify_all();
  return 0;
}

class ByteStreamTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    // The per-buffer lines of a long stream would only slow the test down.
    for (auto& level : log_.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_INFO;
    // A 20 MiB section takes the sanitized server a while on a busy machine.
    options_.SocketPollTimeoutMilliseconds = 120000;
    // Agree the 20 MiB sections the storage backend asks for, with room for
    // a whole section of incompressible chunk data.
    server_->configure([](lodestar_test::ServerConfig& c) {
      c.Properties.Capabilities.MaximumLowBandwidthDataBufferSize = 2 * kWriteBufferSize;
    });
  }

  void TearDown() override {
    if (HasFailure()) {
      std::istringstream lines(logText());
      for (std::string line; std::getline(lines, line);)
        if (line.find("ERROR") != std::string::npos || line.find("GOTO") != std::string::npos) std::cerr << line << "\n";
    }
    DataFixture::TearDown();
  }
  ClientDataSessionContextType& context() const {
    return *static_cast<ClientDataSessionContextType*>(session_->pSessionContext);
  }

  uint64_t flush() {
    uint64_t size = 0, stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    EXPECT_EQ(0, osCltData_Flush(&session_, &size, &stored, &job, &pipeline));
    return size;
  }

  // Writes data at 0 in calls of callSize bytes (the last one shorter).
  void write(const Bytes& data, uint32_t callSize) {
    ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, true, kWriteBufferSize));
    for (size_t at = 0; at < data.size(); at += callSize) {
      BufferType buffer{static_cast<uint32_t>(std::min<size_t>(callSize, data.size() - at)),
                        const_cast<uint8_t*>(data.data() + at)};
      ASSERT_EQ(0, osCltData_WriteBytes(&session_, &buffer)) << "at " << at;
    }
  }

  // 1024 submits with callbacks, 10 in flight, over the whole object; the
  // extents are whole blocks, 12 or 13 each.
  void readBackAsynchronously(const Bytes& expected) {
    const uint32_t requests = 1024;
    ASSERT_EQ(expected.size() % kBlock, 0u);
    ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, requests, 10));
    Bytes got(expected.size());
    Completions completions;
    completions.status.assign(requests, 1);
    completions.delivered.assign(requests, 0);
    std::vector<Slot> slots(requests);
    const uint64_t blocks = expected.size() / kBlock;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < requests; ++i) {
      const uint64_t first = blocks * i / requests, end = blocks * (i + 1) / requests;
      const uint64_t size = (end - first) * kBlock;
      ASSERT_EQ(offset, first * kBlock);
      slots[i] = {&completions, i};
      ReadOverlappedExtentRequest request{};
      request.pUserContext = &slots[i];
      request.ObjectKeyExtent.ObjectExtent = {offset, size};
      request.RequestedData = {static_cast<uint32_t>(size), got.data() + offset};
      request.fCompletionCallback = recordCompletion;
      ASSERT_EQ(0, osCltData_ReadOverlappedExtentAsyncSubmit(&session_, &request)) << "request " << i;
      offset += size;
    }
    ASSERT_EQ(expected.size(), offset);
    {
      std::unique_lock<std::mutex> lock(completions.mutex);
      ASSERT_TRUE(completions.done.wait_for(lock, std::chrono::seconds(60),
                                            [&] { return completions.completed == requests; }))
          << completions.completed << " of " << requests << " completed";
    }
    for (uint32_t i = 0; i < requests; ++i) {
      ASSERT_EQ(0, completions.status[i]) << "request " << i;
      ASSERT_EQ(slots[i].index, i);
    }
    EXPECT_TRUE(got == expected);
  }

  // A repeated seek with the same values keeps the running mode.
  void readBackBlocking(const Bytes& expected, uint32_t readSize) {
    ASSERT_EQ(0, osCltData_SeekToReadOverlappedExtents(&session_, false, 2097152, 1024, 10));
    Bytes got(expected.size());
    for (size_t at = 0; at < expected.size(); at += readSize) {
      const uint32_t size = static_cast<uint32_t>(std::min<size_t>(readSize, expected.size() - at));
      ObjectKeyExtent extent{};
      extent.ObjectExtent = {at, size};
      BufferType buffer{size, got.data() + at};
      ASSERT_EQ(0, osCltData_ReadOverlappedExtent(&session_, &extent, &buffer)) << "at " << at;
      ASSERT_EQ(size, buffer.BufferSize);
    }
    EXPECT_TRUE(got == expected);
  }
};

TEST_F(ByteStreamTest, FiftyMiBWrittenFlushedAndReadBackBothWays) {
  const Bytes data = seededBytes(50 * kMiB, 2311);
  struct Case {
    const char* key;
    uint8_t dedupeMode;
    uint32_t blockSize;
    uint32_t callSize;  // 0: the whole stream in one call
  };
  for (const Case& c : {Case{"fixed", 2, kBlock, kMiB}, Case{"variable", 1, 0, 0}}) {
    SCOPED_TRACE(c.key);
    createObject(c.key, c.dedupeMode, c.blockSize);
    ASSERT_EQ(0, open(c.key, &session_));
    write(data, c.callSize ? c.callSize : static_cast<uint32_t>(data.size()));
    EXPECT_EQ(data.size(), flush());
    if (c.callSize == 0) {
      // One caller buffer goes to the pipeline as pieces that leave room for
      // one more chunk: 20960901, 20960901 and 10506998 bytes.
      EXPECT_EQ(3u, context().PipelineAPICallMetrics.CallCount[OSCLTPLN_API_WRITE_TO_LOW_BW]);
    }
    ASSERT_EQ(0, close(&session_));

    ASSERT_EQ(0, open(c.key, &session_));
    readBackAsynchronously(data);
    readBackBlocking(data, 2 * kMiB);
    ASSERT_EQ(0, close(&session_));
  }
}

TEST_F(ByteStreamTest, ImplicitFlushEveryTenMiB) {
  options_.ImplicitFlushFrequency = 10 * kMiB;
  createObject("object");
  ASSERT_EQ(0, open("object", &session_));
  server_->clearJournal();
  const Bytes data = seededBytes(25 * kMiB, 25);
  write(data, kMiB);
  EXPECT_EQ(2u, framesWithOpcode(kOpObjectFlush));
  EXPECT_EQ(5 * kMiB, context().NewDataSinceLastFlush);
  EXPECT_EQ(data.size(), flush());
  EXPECT_EQ(3u, framesWithOpcode(kOpObjectFlush));
  ASSERT_EQ(0, close(&session_));

  ASSERT_EQ(0, open("object", &session_));
  readBackBlocking(data, 4 * kMiB);
}

}  // namespace

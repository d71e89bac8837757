/*
 * Checks how adding a throughput delta drives the registered callback, the sleep its answer asks
 * for, and the running totals. The fixture swaps the library's sleep for a recorder, so requested
 * seconds land in a global vector instead of delaying the test. A test sets the recorder's answer,
 * adds deltas, then compares totals, callback count and recorded sleeps. Teardown frees the
 * context before it passes a null sleep function.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_stats/ClientStats.h"

namespace {

// The sleep hook receives only the seconds and no context pointer, so its record has to be global.
std::vector<uint32_t> gSlept;
void recordSleep(uint32_t seconds) { gSlept.push_back(seconds); }

struct Recorder {
  // Returned by the callback: a positive value asks for that many seconds of sleep, 0 for none,
  // and -1 makes the add return -3110.
  int32_t answer = 0;
  int calls = 0;
};

int32_t recordingCallback(void* context, const ClientThroughputStatistics*, const ClientThroughputStatistics*) {
  auto* recorder = static_cast<Recorder*>(context);
  ++recorder->calls;
  return recorder->answer;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSlept.clear();
    osCltStats_SetSleepFunction(recordSleep);
    ASSERT_EQ(0, osCltStats_InitStats(&log, &stats));
    ASSERT_EQ(0, osCltStats_UpdateCallback(stats, recordingCallback, &recorder));
  }
  void TearDown() override {
    EXPECT_EQ(0, osCltStats_FreeStats(&stats));
    EXPECT_EQ(nullptr, stats);
    osCltStats_SetSleepFunction(nullptr);
  }
  ClientThroughputStatistics totals() {
    ClientThroughputStatistics out{};
    EXPECT_EQ(0, osCltStats_GetStats(stats, &out));
    return out;
  }

  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one asks dir for a
  // path.
  LogContextType log = makeLogContext(dir.file("stats.log"));
  ClientStatsContext* stats = nullptr;
  Recorder recorder;
};

TEST_F(StatsTest, CallbackSleepRequestsAreCapped) {
  const struct {
    int32_t answer;
    ErrorNum status;
    uint32_t slept;  // 0: no sleep
  } cases[] = {{200, 0, 128}, {128, 0, 128}, {3, 0, 3}, {0, 0, 0}, {-1, -3110, 0}};
  // Runs through 128, 256, 259, 259, 259 over the five cases, since the total counts the capped
  // seconds.
  uint64_t expectedSleep = 0;
  uint64_t written = 0;
  for (const auto& c : cases) {
    gSlept.clear();
    recorder.answer = c.answer;
    ClientThroughputStatistics delta{};
    delta.BytesWritten = 10;
    delta.TotalSleepTime = 1000;      // ignored in a delta
    delta.TotalTimeInCallback = 1000; // ignored in a delta
    EXPECT_EQ(c.status, osCltStats_SafeIncStats(stats, &delta)) << c.answer;
    written += 10;
    expectedSleep += c.slept;
    EXPECT_EQ(c.slept ? std::vector<uint32_t>{c.slept} : std::vector<uint32_t>{}, gSlept) << c.answer;
    ClientThroughputStatistics now = totals();
    EXPECT_EQ(written, now.BytesWritten);  // the delta stays added, even on -3110
    EXPECT_EQ(expectedSleep, now.TotalSleepTime);
    // Five deltas of 1000 would add up to 5000, so a total below that shows they were not all
    // taken in.
    EXPECT_LT(now.TotalTimeInCallback, 1000u * 5);
  }
  EXPECT_NE(std::string::npos,
            readFile(dir.file("stats.log")).find("Sleep request for 200 seconds, rounded down to 128s."));
}

TEST_F(StatsTest, DeltaWithoutBytesSkipsTheCallback) {
  recorder.answer = 5;
  ClientThroughputStatistics delta{};
  delta.WriteCallCount = 1;
  delta.TotalTCPSendTime = 7;
  EXPECT_EQ(0, osCltStats_SafeIncStats(stats, &delta));
  EXPECT_EQ(0, recorder.calls);
  EXPECT_TRUE(gSlept.empty());
  // The delta still holds its first values, so the second add doubles the write count to 2 and the
  // send time to 14, while the receive count goes from 0 to 2. The single cloned byte is what
  // brings the callback in.
  delta.ReceiveCallCount = 2;
  delta.BytesCloned = 1;
  EXPECT_EQ(0, osCltStats_SafeIncStats(stats, &delta));
  EXPECT_EQ(1, recorder.calls);
  ClientThroughputStatistics now = totals();
  EXPECT_EQ(2u, now.WriteCallCount);
  EXPECT_EQ(14u, now.TotalTCPSendTime);
  EXPECT_EQ(2u, now.ReceiveCallCount);
}

TEST_F(StatsTest, CallbackUpdatesAndNullArguments) {
  int other = 0;
  // A context without a callback is refused, whereas null for both, further down, is accepted and
  // removes the callback.
  EXPECT_EQ(-1102, osCltStats_UpdateCallback(stats, nullptr, &other));
  ClientThroughputStatistics delta{};
  delta.BytesRead = 1;
  EXPECT_EQ(0, osCltStats_SafeIncStats(stats, &delta));
  EXPECT_EQ(1, recorder.calls);  // the old callback stayed
  EXPECT_EQ(0, osCltStats_UpdateCallback(stats, nullptr, nullptr));
  EXPECT_EQ(0, osCltStats_SafeIncStats(stats, &delta));
  EXPECT_EQ(1, recorder.calls);

  EXPECT_EQ(-1100, osCltStats_SafeIncStats(nullptr, &delta));
  EXPECT_EQ(-1100, osCltStats_SafeIncStats(stats, nullptr));
  EXPECT_EQ(-1100, osCltStats_GetStats(stats, nullptr));
  EXPECT_EQ(-1000, osCltStats_InitStats(nullptr, &stats));
  EXPECT_EQ(-1000, osCltStats_FreeStats(nullptr));
  // A null handle is refused just like a null pointer to a handle.
  ClientStatsContext* none = nullptr;
  EXPECT_EQ(-1000, osCltStats_FreeStats(&none));
}

}  // namespace

// The client's pool of parked workers: every call runs exactly once, from
// any number of callers at once and from inside another fan-out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "mod_lib/WorkPool.h"

namespace {

// Tests the worker pool by counting calls: a shared callback adds one to the slot of its call
// index, and each slot must then hold exactly 1, so a lost call shows as 0 and a repeated one as
// 2. The slots are atomic because callbacks run on several threads. They are read straight after
// the fan-out returns, so it must not return before its last call has ended. A separate test
// covers the scratch buffer that each thread owns.
struct Tally {
  std::vector<std::atomic<int>> Runs;
  explicit Tally(uint32_t count) : Runs(count) {}
};

void countCall(void* arg, uint32_t index) { static_cast<Tally*>(arg)->Runs[index]++; }

void expectEachOnce(const Tally& tally, const char* what) {
  for (size_t i = 0; i < tally.Runs.size(); ++i) ASSERT_EQ(1, tally.Runs[i].load()) << what << " call " << i;
}

}  // namespace

TEST(WorkPool, RunsEveryCallOnceOnAnyThreadCount) {
  const struct {
    uint32_t threads, count;
  } cases[] = {{1, 1}, {1, 7}, {4, 1}, {4, 4}, {8, 100}, {16, 16}, {200, 300}};
  for (const auto& c : cases) {
    Tally tally(c.count);
    ASSERT_EQ(0, osCltWorkPool_Run(c.threads, c.count, countCall, &tally));
    expectEachOnce(tally, "single caller");
  }
  EXPECT_LE(osCltWorkPool_WorkerCount(), OSCLT_WORK_POOL_MAXIMUM_THREADS);
  Tally none(1);
  EXPECT_EQ(0, osCltWorkPool_Run(4, 0, countCall, &none));
  EXPECT_EQ(-1000, osCltWorkPool_Run(0, 1, countCall, &none));
  EXPECT_EQ(-1000, osCltWorkPool_Run(4, 1, nullptr, &none));
  EXPECT_EQ(0, none.Runs[0].load());
}

TEST(WorkPool, ServesConcurrentAndNestedFanOuts) {
  // Each outer call runs an inner fan-out; several callers at once.
  struct Outer {
    // Outer call 7 starts at 7 * 16 = 112 and its inner call 15 lands on 127, the last slot, so
    // the slices fill the tally without overlapping.
    Tally Inner{8 * 16};
  };
  auto outerCall = [](void* arg, uint32_t index) {
    auto* outer = static_cast<Outer*>(arg);
    struct Slice {
      Tally* T;
      uint32_t Base;
    } slice{&outer->Inner, index * 16};
    osCltWorkPool_Run(4, 16, [](void* s, uint32_t i) {
      auto* sl = static_cast<Slice*>(s);
      sl->T->Runs[sl->Base + i]++;
    }, &slice);
  };
  std::vector<Outer> outers(6);
  std::vector<std::thread> callers;
  for (auto& outer : outers)
    callers.emplace_back([&outer, outerCall] {
      for (int round = 0; round < 20; ++round) {
        // Without this reset the second round would find 2 in each slot.
        for (auto& r : outer.Inner.Runs) r = 0;
        ASSERT_EQ(0, osCltWorkPool_Run(8, 8, outerCall, &outer));
        expectEachOnce(outer.Inner, "nested");
      }
    });
  for (auto& t : callers) t.join();
}

TEST(WorkPool, ScratchIsReusedAndGrows) {
  auto* first = static_cast<uint8_t*>(osCltWorkPool_Scratch(1000));
  ASSERT_NE(nullptr, first);
  std::memset(first, 0xab, 1000);
  EXPECT_EQ(first, osCltWorkPool_Scratch(500));  // reused, not shrunk
  auto* bigger = static_cast<uint8_t*>(osCltWorkPool_Scratch(1 << 20));
  ASSERT_NE(nullptr, bigger);
  // Writing the last byte shows that the whole megabyte is usable.
  bigger[(1 << 20) - 1] = 1;
  // Another thread has its own.
  void* other = nullptr;
  std::thread([&] { other = osCltWorkPool_Scratch(1000); }).join();
  EXPECT_NE(nullptr, other);
}

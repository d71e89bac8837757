/*
 * Exercises the thread layer, from single threads up to fan-outs that start one body per argument
 * slot, join them and merge their statuses into one. Bodies write into records owned by the test
 * through a void pointer, and the test reads those records after the join, so a record has to
 * outlive its thread's work. Further tests cover the merge alone, refused arguments, stack sizes,
 * reuse of parked threads, hand-off timing, real concurrency and the timed wait.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/TeamMerge.h"
#include "mod_lib/Threads.h"

namespace {

class ThreadsTest : public ::testing::Test {
 protected:
  TempDir dir;
  LogContextType log = makeLogContext(dir.file("threads.log"));
};

// A thread's argument record: it reports the status it was given.
struct Member {
  int32_t status;
  // Starts at 1, which no body here reports, so a 1 after the join means the body never ran.
  int32_t result;
  // Lets a test tell a body run by the caller from one run on another thread.
  pthread_t ranOn{};
};

// The outcome travels through the record; the returned pointer carries nothing.
void* reportStatus(void* argument) {
  auto* member = static_cast<Member*>(argument);
  member->result = member->status;
  member->ranOn = pthread_self();
  return nullptr;
}

// Keeps the parallel arrays a fan-out takes, where index i of each belongs to the same slot. The
// pointer arrays aim into members, so members must not be resized once they are filled, and a
// copied FanOut would still point at the original's members.
struct FanOut {
  std::vector<Member> members;
  std::vector<void*> arguments;
  std::vector<int32_t*> statusPointers;
  std::vector<uint32_t> transportErrors;

  explicit FanOut(std::initializer_list<int32_t> statuses) {
    for (int32_t status : statuses) members.push_back({status, 1});
    // A separate pass, because push_back may move the vector's elements and leave pointers taken
    // earlier dangling.
    for (auto& member : members) {
      arguments.push_back(&member);
      statusPointers.push_back(&member.result);
    }
    // Prefilled with a value no test expects, so a slot the join fails to write stands out.
    transportErrors.assign(members.size(), 0xDEADBEEF);
  }
  ErrorNum run(LogContextType* log, uint64_t stackSize = 0) {
    return osCltThr_SpawnerJoiner(log, reportStatus, static_cast<uint32_t>(members.size()), stackSize,
                                  arguments.data(), statusPointers.data(), transportErrors.data());
  }
  ErrorNum runOnCaller(LogContextType* log) {
    return osCltThr_SpawnerJoinerOnCaller(log, reportStatus, static_cast<uint32_t>(members.size()), 0,
                                          arguments.data(), statusPointers.data(), transportErrors.data());
  }
};

TEST_F(ThreadsTest, JoinerKeepsTheWorstStatusAndCopiesEach) {
  struct Case {
    std::initializer_list<int32_t> statuses;
    ErrorNum merged;
  };
  // The merge follows severity and not numeric order. In the first case -1404 wins although -3207
  // is lower, and in the second -1404 wins although -1000 is higher, so neither a minimum nor a
  // maximum over the errors would pass.
  const Case cases[] = {
      {{0, -3207, -1404}, -1404},
      {{-1404, -1000}, -1404},  // equally bad: the lower slot wins
      {{-3112, -3000, -3207}, -3112},
      {{0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    FanOut fan(c.statuses);
    EXPECT_EQ(c.merged, fan.run(&log));
    // The copies are unsigned, so they are cast back to signed before they are compared with the
    // negative statuses.
    for (size_t i = 0; i < fan.members.size(); ++i)
      EXPECT_EQ(fan.members[i].status, static_cast<int32_t>(fan.transportErrors[i])) << i;
  }
}

// The caller runs the lowest slot given; the rest get threads of their own,
// and statuses, TransportErrors and the merge are those of the plain fan-out.
TEST_F(ThreadsTest, OnCallerRunsTheLowestSlotHereAndMergesAlike) {
  struct Case {
    std::initializer_list<int32_t> statuses;
    size_t firstNull;  // slots below this one are given no argument
    ErrorNum merged;
  };
  const Case cases[] = {
      {{-1404, -3207, -1000}, 0, -1404},  // the caller's own status is the worst
      {{-1404, -1000}, 0, -1404},         // equally bad: the caller's lower slot wins
      {{-3207, -1404}, 0, -1404},         // a crew thread's is worse
      {{-1404, 0, -1000, 0}, 2, -1000},   // the caller takes slot 2
      {{0}, 0, 0},
      {{-1404}, 1, 0},  // no slot given: nothing runs
  };
  for (const auto& c : cases) {
    FanOut fan(c.statuses);
    // In the case with firstNull 2, slots 0 and 1 lose their arguments, so slot 0's -1404 is never
    // reported and the merge sees only -1000 and 0.
    for (size_t i = 0; i < c.firstNull; ++i) fan.arguments[i] = nullptr;
    EXPECT_EQ(c.merged, fan.runOnCaller(&log));
    for (size_t i = 0; i < fan.members.size(); ++i) {
      const Member& m = fan.members[i];
      if (i < c.firstNull) {
        EXPECT_EQ(1, m.result) << i;  // never ran
        // The slot still gets written: 0 replaces the prefilled value even though no body ran for
        // it.
        EXPECT_EQ(0u, fan.transportErrors[i]) << i;
        continue;
      }
      EXPECT_EQ(m.status, static_cast<int32_t>(fan.transportErrors[i])) << i;
      // Holds only if slot firstNull ran on this very thread and each later slot ran on a
      // different one.
      EXPECT_EQ(i == c.firstNull, pthread_equal(m.ranOn, pthread_self()) != 0) << i;
    }
  }
  EXPECT_NE(std::string::npos, readFile(dir.file("threads.log")).find("Got merged error -1404 from the threads."));
}

TEST_F(ThreadsTest, NullArgumentSlotStartsNoThread) {
  FanOut fan({-1404, -1000, 0});
  fan.arguments[0] = nullptr;
  // Slot 0 would have supplied the winning -1404; without it the merge is over -1000 and 0.
  EXPECT_EQ(-1000, fan.run(&log));
  EXPECT_EQ(0u, fan.transportErrors[0]);
  EXPECT_EQ(1, fan.members[0].result);  // never ran
}

TEST_F(ThreadsTest, SpawnerRefusesMoreThan64Threads) {
  // Starts empty because 65 equal members are easier to fill by hand; the pointers are again taken
  // only after the vector has its final size.
  FanOut fan(std::initializer_list<int32_t>{});
  fan.members.assign(65, Member{-3207, 1});
  for (auto& member : fan.members) {
    fan.arguments.push_back(&member);
    fan.statusPointers.push_back(&member.result);
  }
  fan.transportErrors.assign(65, 0);
  SpawnerJoinerContext stale{};
  SpawnerJoinerContext* spawned = &stale;  // a refusal nulls it
  EXPECT_EQ(-1000, osCltThr_Spawner(&log, reportStatus, 65, 0, fan.arguments.data(), fan.statusPointers.data(),
                                    fan.transportErrors.data(), &spawned));
  EXPECT_EQ(nullptr, spawned);
  EXPECT_NE(std::string::npos, readFile(dir.file("threads.log")).find("numThreads is 65"));

  // 64 is the largest accepted count, and the 65-entry arrays are simply used in part. This is an
  // ASSERT because the joiner below needs a live context.
  ASSERT_EQ(0, osCltThr_Spawner(&log, reportStatus, 64, 0, fan.arguments.data(), fan.statusPointers.data(),
                                fan.transportErrors.data(), &spawned));
  EXPECT_EQ(-3207, osCltThr_Joiner(&log, &spawned));
  EXPECT_EQ(nullptr, spawned);
  // The first join set the handle to null, so a second one is refused instead of joining the same
  // threads again.
  EXPECT_EQ(-1000, osCltThr_Joiner(&log, &spawned));
}

TEST_F(ThreadsTest, FanOutRefusesMissingArguments) {
  FanOut fan({0});
  // Each refused call leaves out exactly one argument: the body, the arguments, the status
  // pointers, then the transport errors.
  EXPECT_EQ(-1000, osCltThr_SpawnerJoiner(&log, nullptr, 1, 0, fan.arguments.data(), fan.statusPointers.data(),
                                          fan.transportErrors.data()));
  EXPECT_EQ(-1000, osCltThr_SpawnerJoiner(&log, reportStatus, 1, 0, nullptr, fan.statusPointers.data(),
                                          fan.transportErrors.data()));
  EXPECT_EQ(-1000, osCltThr_SpawnerJoiner(&log, reportStatus, 1, 0, fan.arguments.data(), nullptr,
                                          fan.transportErrors.data()));
  EXPECT_EQ(-1000, osCltThr_SpawnerJoiner(&log, reportStatus, 1, 0, fan.arguments.data(),
                                          fan.statusPointers.data(), static_cast<uint32_t*>(nullptr)));
  // Zero threads is not an error: nothing is started and the merged status is 0.
  EXPECT_EQ(0, osCltThr_SpawnerJoiner(&log, reportStatus, 0, 0, fan.arguments.data(), fan.statusPointers.data(),
                                      fan.transportErrors.data()));
}

TEST_F(ThreadsTest, MergeChecksItsArguments) {
  int32_t a = -3207, b = -1404;
  // The remaining 61 entries are null through aggregate initialisation.
  int32_t* pointers[64] = {&a, nullptr, &b};
  int32_t merged = 1;
  // Bit n of the mask selects pointer n. 0b101 picks slots 0 and 2 and never looks at the null in
  // slot 1, while 0b111 below includes it and fails. An empty mask is refused as well.
  EXPECT_EQ(0, osCltTeamPrv_MergeErrorNumViaPointers(&log, 0b101, pointers, &merged));
  EXPECT_EQ(-1404, merged);
  EXPECT_EQ(-1000, osCltTeamPrv_MergeErrorNumViaPointers(&log, 0, pointers, &merged));
  EXPECT_EQ(-1100, osCltTeamPrv_MergeErrorNumViaPointers(&log, 0b111, pointers, &merged));
  EXPECT_NE(std::string::npos, readFile(dir.file("threads.log")).find("pMergeFromErrorNum is NULL for team member 1."));
}

struct StackProbe {
  size_t stackSize;
};

// Reports the stack its own thread really has. If the attributes cannot be read the size stays 0,
// which fails the caller's comparison rather than passing unnoticed.
void* measureStack(void* argument) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &static_cast<StackProbe*>(argument)->stackSize);
    pthread_attr_destroy(&attributes);
  }
  return nullptr;
}

TEST_F(ThreadsTest, EveryThreadGetsAtLeast256KiBOfStack) {
  // Pairs of requested size and least size expected: 64 KiB is raised to 256 KiB, 0 means a
  // default of at least 512 KiB, and 1 MiB is honoured as asked.
  const std::pair<uint64_t, size_t> cases[] = {{0x10000, 0x40000}, {0, 0x80000}, {0x100000, 0x100000}};
  for (const auto& [requested, atLeast] : cases) {
    StackProbe probe{0};
    uint64_t thread = 0;
    ASSERT_EQ(0, osCltThr_CreateThread(&log, &thread, requested, measureStack, &probe));
    // The probe lives in this loop's scope, so the thread has to be joined before it is read and
    // before the iteration ends.
    ASSERT_EQ(0, osCltThr_JoinThread(&log, thread));
    EXPECT_GE(probe.stackSize, atLeast) << requested;
  }
}

struct RanOn {
  pthread_t thread{};
};

void* noteThread(void* argument) {
  static_cast<RanOn*>(argument)->thread = pthread_self();
  return nullptr;
}

TEST_F(ThreadsTest, CrewThreadsHaveTheStackAskedAndParkWhenJoined) {
  const std::pair<uint64_t, size_t> cases[] = {{0, 0x80000}, {0x200000, 0x200000}, {0x10000, 0x40000}};
  for (const auto& [requested, atLeast] : cases) {
    StackProbe probe{0};
    uint64_t thread = 0;
    ASSERT_EQ(0, osCltThr_CreateCrewThread(&log, &thread, requested, measureStack, &probe));
    ASSERT_EQ(0, osCltThr_JoinCrewThread(&log, thread));
    // A lower bound only, since a small request may be served by a parked thread with a larger
    // stack, such as the 64 KiB case after the 2 MiB one.
    EXPECT_GE(probe.stackSize, atLeast) << requested;
  }
  // The next body runs on the thread the last one left, not on the caller's.
  RanOn first, second;
  uint64_t thread = 0;
  ASSERT_EQ(0, osCltThr_CreateCrewThread(&log, &thread, 0, noteThread, &first));
  ASSERT_EQ(0, osCltThr_JoinCrewThread(&log, thread));
  ASSERT_EQ(0, osCltThr_CreateCrewThread(&log, &thread, 0, noteThread, &second));
  ASSERT_EQ(0, osCltThr_JoinCrewThread(&log, thread));
  // Each body saved its own thread id, so these two checks show that the first did not run here
  // and that the second ran on the same thread as the first.
  EXPECT_FALSE(pthread_equal(first.thread, pthread_self()));
  EXPECT_TRUE(pthread_equal(first.thread, second.thread));
  // A null body and a thread handle of 0 are both refused.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltThr_CreateCrewThread(&log, &thread, 0, nullptr, &first));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltThr_JoinCrewThread(&log, 0));
}

// Busy-waits: a hand-off's two sides watch each other for a bounded time
// before they sleep, and the races worth trying lie on both sides of it.
void busyWait(std::chrono::microseconds span) {
  // steady_clock never goes backwards or jumps with wall-clock changes, so the wait keeps its
  // length.
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

struct Step {
  std::chrono::microseconds work;
  uint32_t order;
  uint32_t ran;  // plain memory: the join must make it visible
};

void* runStep(void* argument) {
  auto* step = static_cast<Step*>(argument);
  busyWait(step->work);
  // Written last, after the work, so a join that returned too early would still find 0.
  step->ran = step->order;
  return nullptr;
}

TEST_F(ThreadsTest, CrewHandOffsNeverLoseABodyOrItsReturn) {
  // Bodies and pauses between a join and the next start of lengths up to
  // several times the watch: each side finds the other still watching, just
  // going to sleep, or asleep. A lost start or return would hang the join.
  for (uint32_t i = 1; i <= 120; ++i) {
    // The body's length cycles through 0 to 399 microseconds: i = 1 gives 37, i = 11 gives 407 %
    // 400 = 7. The pause below uses 53 as its factor, so work and pause drift against each other
    // and meet in many combinations.
    Step step{std::chrono::microseconds((i * 37) % 400), i, 0};
    uint64_t thread = 0;
    ASSERT_EQ(0, osCltThr_CreateCrewThread(&log, &thread, 0, runStep, &step));
    ASSERT_EQ(0, osCltThr_JoinCrewThread(&log, thread));
    // i starts at 1, so the initial 0 can't be mistaken for a finished body.
    ASSERT_EQ(i, step.ran);
    busyWait(std::chrono::microseconds((i * 53) % 400));
  }
}

// Every body of a fan-out waits (up to 10 s) until all of them have
// arrived: that ends in time only when each runs on a thread of its own.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable arrived;
  // Guarded by mutex and only ever raised, which is why each round needs a new Rendezvous.
  uint32_t count = 0;
  uint32_t expected = 0;
};
struct Guest {
  Rendezvous* meeting;
  bool sawAll;
  int32_t status;
};

// The last guest to arrive completes the count and wakes the rest; its own predicate already
// holds, so it does not wait. wait_for releases the mutex while it blocks, which lets the other
// guests in, and the predicate guards against spurious wakeups. After a timeout it returns false
// unless the count is complete, and that becomes sawAll.
void* meet(void* argument) {
  auto* guest = static_cast<Guest*>(argument);
  Rendezvous& r = *guest->meeting;
  std::unique_lock<std::mutex> lock(r.mutex);
  if (++r.count == r.expected) r.arrived.notify_all();
  guest->sawAll = r.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return r.count == r.expected; });
  return nullptr;
}

TEST_F(ThreadsTest, FanOutBodiesRunSideBySideEveryTime) {
  // The second and third rounds run on the threads the first one left.
  for (int round = 0; round < 3; ++round) {
    Rendezvous meeting;
    meeting.expected = OSCLT_SPAWNER_MAXIMUM_THREADS;
    // No body writes status, so it stays 0 and the merge is 0; a body that failed to meet the
    // others shows up in sawAll instead.
    std::vector<Guest> guests(OSCLT_SPAWNER_MAXIMUM_THREADS, Guest{&meeting, false, 0});
    std::vector<void*> arguments;
    std::vector<int32_t*> statuses;
    for (auto& guest : guests) {
      arguments.push_back(&guest);
      statuses.push_back(&guest.status);
    }
    // Prefilled with 7 so that the zeros checked below must have been written by the call.
    std::vector<uint32_t> transportErrors(OSCLT_SPAWNER_MAXIMUM_THREADS, 7);
    ASSERT_EQ(0, osCltThr_SpawnerJoiner(&log, meet, OSCLT_SPAWNER_MAXIMUM_THREADS, 0, arguments.data(),
                                        statuses.data(), transportErrors.data()));
    for (size_t i = 0; i < guests.size(); ++i) {
      EXPECT_TRUE(guests[i].sawAll) << "round " << round << " body " << i;
      EXPECT_EQ(0u, transportErrors[i]) << "round " << round << " body " << i;
    }
  }
}

TEST_F(ThreadsTest, FanOutThreadsHaveTheStackAskedEvenWhenReused) {
  // A small request first leaves threads of 512 KiB behind; a larger one
  // must not be handed one of them.
  const std::pair<uint64_t, size_t> cases[] = {{0, 0x80000}, {0x200000, 0x200000}, {0x10000, 0x40000}, {0, 0x80000}};
  for (const auto& [requested, atLeast] : cases) {
    StackProbe probes[2] = {};
    // Each body has a probe of its own, so the two threads write without a lock.
    void* arguments[2] = {&probes[0], &probes[1]};
    int32_t statuses[2] = {};
    int32_t* statusPointers[2] = {&statuses[0], &statuses[1]};
    uint32_t transportErrors[2] = {};
    ASSERT_EQ(0, osCltThr_SpawnerJoiner(&log, measureStack, 2, requested, arguments, statusPointers, transportErrors));
    for (const StackProbe& probe : probes) EXPECT_GE(probe.stackSize, atLeast) << requested;
  }
}

TEST_F(ThreadsTest, TimedWaitTimesOut) {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  ASSERT_EQ(0, osCltThr_InitMutex(&log, &mutex));
  ASSERT_EQ(0, osCltThr_InitConditionVariable(&log, &condition));
  ASSERT_EQ(0, osCltThr_LockMutex(&log, &mutex));
  auto start = std::chrono::steady_clock::now();
  // The timeout is in microseconds, so 200000 is 200 ms. Nobody signals the condition, and the
  // bounds below leave 10 ms of slack on the short side and several seconds for a busy machine on
  // the long side.
  ErrorNum status = osCltThr_TimedWaitConditionVariable(&log, &condition, &mutex, 200000);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The wait takes the mutex again before it returns, even on a timeout, so it must be unlocked
  // here; destroying a locked mutex is undefined.
  EXPECT_EQ(0, osCltThr_UnlockMutex(&log, &mutex));
  EXPECT_EQ(-9100, status);
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(0, osCltThr_DestroyConditionVariable(&log, &condition));
  EXPECT_EQ(0, osCltThr_DestroyMutex(&log, &mutex));
}

// The nanosecond part must stay below 1000000000, or pthread_cond_timedwait rejects the deadline.
// In the first case 500000000 ns plus 1.5 s makes exactly 2 s, giving 102 s and 0 ns. In the
// second 999999999 + 1000 = 1000000999 ns, which carries one second and leaves 999.
TEST(TimedWaitDeadline, CarriesNanosecondsIntoSeconds) {
  const struct {
    timespec now;
    uint64_t timeout;
    timespec deadline;
  } cases[] = {
      {{100, 500000000}, 1500000, {102, 0}},
      {{100, 999999999}, 1, {101, 999}},
      {{100, 0}, 200000, {100, 200000000}},
  };
  for (const auto& c : cases) {
    timespec deadline = osCltThrPrv_TimedWaitDeadline(c.now, c.timeout);
    EXPECT_EQ(c.deadline.tv_sec, deadline.tv_sec);
    EXPECT_EQ(c.deadline.tv_nsec, deadline.tv_nsec);
  }
}

}  // namespace

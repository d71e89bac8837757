// Bounded watching for a condition another thread is about to make true.
// A hand-off whose other side comes within tens of microseconds costs less
// watched than a sleep and a condition-variable wake-up, which takes tens of
// microseconds on a loaded virtual machine; bounded, so a watcher nobody
// comes back to soon goes to sleep and costs nothing after.
#pragma once

#include <sched.h>

#include <chrono>

struct osCltSpinPlan {
  std::chrono::microseconds Limit{50};
  // Past this the watcher gives up its core between looks: a thread it
  // waits for may share that core, and spinning would keep it off.
  std::chrono::microseconds YieldAfter{0};
  // Looks between two readings of the clock.
  unsigned LooksPerClockRead = 16;
};

inline void osCltPrv_CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches until ready() holds (true) or the plan's limit passes (ready()'s
// last answer).
template <typename Ready>
bool osCltPrv_SpinUntil(Ready ready, const osCltSpinPlan& plan) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (unsigned i = 0; i < plan.LooksPerClockRead; ++i) {
      if (ready()) return true;
      osCltPrv_CpuRelax();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= plan.Limit) return ready();
    if (spent >= plan.YieldAfter) sched_yield();
  }
}

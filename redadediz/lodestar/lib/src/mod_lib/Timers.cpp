/*
 * Reads the wall clock into caller-owned timers and gives the microseconds between two readings.
 */
#include "mod_lib/Timers.h"

#include <cstddef>

namespace {

uint64_t microseconds(const struct timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000u + static_cast<uint64_t>(time.tv_usec);
}

}  // namespace

void osCltTim_StartTimer(TimerType* timer) {
  if (timer) gettimeofday(&timer->Start, &timer->TimeZone);
}

void osCltTim_StopTimer(TimerType* timer) {
  if (timer) gettimeofday(&timer->Stop, &timer->TimeZone);
}

uint64_t osCltTim_GetElapsedTimeInMicroseconds(const TimerType* timer) {
  if (!timer) return 0;
  uint64_t start = microseconds(timer->Start);
  uint64_t stop = microseconds(timer->Stop);
  // The wall clock may be set back between readings; the unsigned difference would then wrap to a
  // huge value.
  return start < stop ? stop - start : 0;
}

void osCltTim_GetTime(struct timeval* now) {
  if (now) gettimeofday(now, nullptr);
}

// Wall-clock timers of the Lodestar client: elapsed microseconds of an operation.
#pragma once

#include <sys/time.h>

#include <cstdint>

struct TimerType {
  struct timezone TimeZone;  // filled by the readings, not otherwise used
  struct timeval Start;
  struct timeval Stop;
};

void osCltTim_StartTimer(TimerType* timer);
// May be called many times; each call replaces the stop reading.
void osCltTim_StopTimer(TimerType* timer);
// Stop minus start in microseconds; 0 when stop is not later than start.
uint64_t osCltTim_GetElapsedTimeInMicroseconds(const TimerType* timer);
// The wall clock without a time zone.
void osCltTim_GetTime(struct timeval* now);

static_assert(sizeof(TimerType) == 40);

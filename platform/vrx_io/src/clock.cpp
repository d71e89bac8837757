// Monotonic ("abs") and wall-clock ("real") time.
#include "vrx_io.h"

#include <ctime>

namespace {

// Reads a POSIX clock and folds seconds and nanoseconds into one 64-bit microsecond count,
// rounding down: 2 s plus 1999 ns gives 2000001; the millisecond getters divide that count again.
uint64_t clock_us(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000ULL + uint64_t(ts.tv_nsec) / 1000ULL;
}

}  // namespace

extern "C" uint64_t get_abs_time_us(void) { return clock_us(CLOCK_MONOTONIC); }
extern "C" uint64_t get_abs_time_ms(void) { return clock_us(CLOCK_MONOTONIC) / 1000; }
extern "C" uint64_t get_real_time_us(void) { return clock_us(CLOCK_REALTIME); }
extern "C" uint64_t get_real_time_ms(void) { return clock_us(CLOCK_REALTIME) / 1000; }

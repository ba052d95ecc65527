// The updater library's time: a monotonic millisecond counter that wraps at 32 bits,
// and its sleep. Both can be replaced as a pair so that waits and the watchdog can be
// driven through long spans of time without really sleeping.
#pragma once

#include <stdint.h>

// Whole milliseconds of the monotonic clock, as an unsigned 32-bit count (wraps after
// about 49.7 days).
uint32_t ke_monotonic_ms();

// Sleeps for the given milliseconds; 0 still yields for 30 microseconds.
void ke_sleep_ms(int32_t ms);

// A replacement clock: both functions are called in place of the real ones.
struct KeClock
{
  uint32_t (*nowMs)();
  void (*sleepMs)(int32_t ms);
};

// Installs a replacement clock (null restores the real one); returns the previous one.
const KeClock *ke_set_clock(const KeClock *clock);

// Whether a replacement clock is installed.
bool ke_clock_replaced();

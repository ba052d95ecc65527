// The processor time-stamp counter's frequency, calibrated once at start-up, for
// turning profiling counter readings into time.
#pragma once

#include <stdint.h>

// Calibrates once (later calls do nothing): from the processor's own report of its
// counter frequency when it gives one, otherwise by timing the counter over 10 ms.
void measure_profile_timer();
// Sets ticks per microsecond to the frequency / 1,000,000.
void recompute_ticks_per_usec();

// Counter ticks per second (1,000,000,000 before calibration).
uint64_t profile_ticks_frequency();
// Counter ticks per microsecond (1000 before calibration).
uint32_t profile_ticks_per_usec();

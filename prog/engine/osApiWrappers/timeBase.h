// The engine's one monotonic clock: reference ticks in nanoseconds of the raw
// uptime clock, the process time base taken at start-up, and derived msec/usec.
#pragma once

#include <stdint.h>

// Takes the time base once; later calls do nothing. The entry point calls it first.
void time_base_init();

// Nanoseconds of the raw monotonic clock (does not advance while the machine sleeps).
int64_t ref_time_ticks();
// Ticks per second of ref_time_ticks().
int64_t ref_time_ticks_frequency();

int64_t ref_ticks_elapsed(int64_t t);
int64_t ref_ticks_add_usec(int64_t t, int usec);
// Truncates toward zero.
int64_t ref_ticks_to_usec(int64_t ticks);
int64_t ref_ticks_to_nsec(int64_t ticks);

// Microseconds since reference ticks t, cut to 32 bits.
int get_time_usec(int64_t t);
// Milliseconds since the time base, cut to 32 bits.
int get_time_msec();

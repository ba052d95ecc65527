// Sleeping the calling thread, resuming after signals for the time that is left.
#pragma once

#include <stdint.h>

// 0 only yields the processor.
void sleep_usec(uint64_t usec);
// 0 or less only yields the processor.
void sleep_ms(int ms);

// The "debug" library: error and debug hooks, call-stack and local inspection, the
// watchdog controls and its default hook, function signatures and docstrings, garbage
// collection and build information. svmstd_register_debug (svmStd.h) binds it.
#pragma once

#include <stdint.h>

// The monotonic clock in milliseconds (32 bits, wrapping) that the default watchdog
// hook reads. Tests replace it to move time without sleeping; null restores the real
// clock. Answers the clock that was set before.
using SvmstdWatchdogClock = uint32_t (*)();
SvmstdWatchdogClock svmstd_set_watchdog_clock(SvmstdWatchdogClock clock);

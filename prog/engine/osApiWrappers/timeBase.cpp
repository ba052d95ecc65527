#include "prog/engine/osApiWrappers/timeBase.h"

#include <atomic>
#include <time.h>

namespace
{
constexpr int64_t NSEC_PER_SEC = 1000000000;
constexpr int64_t NSEC_PER_USEC = 1000;
constexpr int64_t NSEC_PER_MSEC = 1000000;

int64_t read_raw_clock()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return int64_t(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}

// Both start constant-initialised, so a time_base_init from an earlier static
// initialiser is never overwritten. The static initialiser below reads the clock so
// that early callers get sensible numbers, but leaves the flag clear: the entry
// point's time_base_init takes the base anew and get_time_msec counts from there.
// Atomics keep a stray second init from another thread well defined; relaxed order
// is enough because the base is a single word.
constinit std::atomic<int64_t> time_base{0};
constinit std::atomic<bool> time_base_taken{false};

struct EarlyTimeBase
{
  EarlyTimeBase()
  {
    if (!time_base_taken.load(std::memory_order_relaxed))
      time_base.store(read_raw_clock(), std::memory_order_relaxed);
  }
} early_time_base;
} // namespace

void time_base_init()
{
  bool expected = false;
  if (!time_base_taken.compare_exchange_strong(expected, true, std::memory_order_relaxed))
    return;
  time_base.store(read_raw_clock(), std::memory_order_relaxed);
}

int64_t ref_time_ticks()
{
  return read_raw_clock();
}

int64_t ref_time_ticks_frequency()
{
  return NSEC_PER_SEC;
}

int64_t ref_ticks_elapsed(int64_t t)
{
  return ref_time_ticks() - t;
}

int64_t ref_ticks_add_usec(int64_t t, int usec)
{
  return t + int64_t(usec) * NSEC_PER_USEC;
}

int64_t ref_ticks_to_usec(int64_t ticks)
{
  return ticks / NSEC_PER_USEC;
}

int64_t ref_ticks_to_nsec(int64_t ticks)
{
  return ticks;
}

int get_time_usec(int64_t t)
{
  return int(ref_ticks_to_usec(ref_ticks_elapsed(t)));
}

int get_time_msec()
{
  return int((ref_time_ticks() - time_base.load(std::memory_order_relaxed)) / NSEC_PER_MSEC);
}

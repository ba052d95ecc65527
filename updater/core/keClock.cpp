#include "updater/core/keClock.h"

#include <errno.h>
#include <time.h>

#include <atomic>

namespace
{
std::atomic<const KeClock *> installedClock{nullptr};

uint32_t real_now_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return uint32_t(ms);
}

// A zero-length sleep still gives the other threads a moment.
constexpr long ZERO_SLEEP_NS = 30000;

void real_sleep_ms(int32_t ms)
{
  timespec rest;
  if (ms <= 0)
    rest = {0, ZERO_SLEEP_NS};
  else
    rest = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep, unlike usleep, takes sleeps of a second and longer; a signal only
  // shortens the sleep by the time already slept.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR)
  {
  }
}
} // namespace

uint32_t ke_monotonic_ms()
{
  const KeClock *clock = installedClock.load(std::memory_order_acquire);
  return clock ? clock->nowMs() : real_now_ms();
}

void ke_sleep_ms(int32_t ms)
{
  const KeClock *clock = installedClock.load(std::memory_order_acquire);
  if (clock)
    clock->sleepMs(ms);
  else
    real_sleep_ms(ms);
}

const KeClock *ke_set_clock(const KeClock *clock)
{
  return installedClock.exchange(clock, std::memory_order_acq_rel);
}

bool ke_clock_replaced()
{
  return installedClock.load(std::memory_order_acquire) != nullptr;
}

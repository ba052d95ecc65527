/*
 * Follows one calibration from the defaults to the final values and compares the result with a
 * separate measurement made here. It is a single test because calibration happens once per
 * process: the defaults can be seen only before it, and the repeated call only after it.
 */
#include "prog/engine/osApiWrappers/profileTimer.h"

#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/osSleep.h"

#include <gtest/gtest.h>
#include <string>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>

namespace
{
// Whether the processor itself reports its counter's crystal ratio (function 0x15).
bool processor_reports_counter_ratio()
{
  // Function 0x15 may be queried only when the processor's highest supported function reaches it.
  if (__get_cpuid_max(0, nullptr) < 0x15)
    return false;
  unsigned a, b, c, d;
  __cpuid(0x15, a, b, c, d);
  return a != 0 && b != 0;
}

double monotonic_seconds()
{
  timespec ts;
  // The raw clock is not slewed by time synchronisation, which would distort the observed
  // frequency.
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
} // namespace

TEST(ProfileTimer, CalibratesOnceAgainstTheCounter)
{
  EXPECT_EQ(profile_ticks_frequency(), 1000000000u);
  EXPECT_EQ(profile_ticks_per_usec(), 1000u);

  LogCapture log;
  measure_profile_timer();
  const std::string measuredLine = "measure_profile_timer: freq " + std::to_string(profile_ticks_frequency()) + " ticks_to_us " +
                                   std::to_string(profile_ticks_per_usec());
  // Only the measuring path logs this line, so its presence tells which way the calibration went.
  const bool measured = log.has_line(LOGLEVEL_DEBUG, measuredLine);
  EXPECT_EQ(measured, !processor_reports_counter_ratio()) << measuredLine << " in " << log.text();

  // The counter read over 200 ms of the raw clock gives the frequency to within 5%.
  double t0 = monotonic_seconds();
  unsigned long long c0 = __rdtsc();
  sleep_ms(200);
  double t1 = monotonic_seconds();
  unsigned long long c1 = __rdtsc();
  double observed = double(c1 - c0) / (t1 - t0);
  double calibrated = double(profile_ticks_frequency());
  EXPECT_NEAR(calibrated / observed, 1.0, 0.05) << calibrated << " vs " << observed;
  // Whole ticks only: 2,995,200,000 per second gives 2995.
  EXPECT_EQ(profile_ticks_per_usec(), uint32_t(profile_ticks_frequency() / 1000000));

  // A second call changes nothing and logs nothing.
  uint64_t frequency = profile_ticks_frequency();
  log.clear();
  measure_profile_timer();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(profile_ticks_frequency(), frequency);

  recompute_ticks_per_usec();
  EXPECT_EQ(profile_ticks_per_usec(), uint32_t(frequency / 1000000));
}
#endif

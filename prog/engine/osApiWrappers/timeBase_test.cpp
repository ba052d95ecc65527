/*
 * Compares the engine clock with direct reads of the raw monotonic clock, checks the tick
 * conversions against fixed numbers, and measures real sleeps. A sleep may overrun, so the times
 * measured across one are only checked against a lower limit.
 */
#include "prog/engine/osApiWrappers/timeBase.h"

#include "prog/engine/osApiWrappers/osSleep.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

namespace
{
int64_t raw_clock_ns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
} // namespace

TEST(TimeBase, ReferenceTicksAreRawMonotonicNanoseconds)
{
  EXPECT_EQ(ref_time_ticks_frequency(), 1000000000);
  // The two direct reads bracket the engine's read, which checks clock and unit without needing
  // equal values.
  int64_t before = raw_clock_ns();
  int64_t ticks = ref_time_ticks();
  int64_t after = raw_clock_ns();
  EXPECT_LE(before, ticks);
  EXPECT_LE(ticks, after);

  int64_t last = ref_time_ticks();
  for (int i = 0; i < 10000; i++)
  {
    int64_t now = ref_time_ticks();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(TimeBase, ConversionsTruncateTowardZero)
{
  struct Case
  {
    int64_t ticks;
    int64_t usec;
  } cases[] = {
      {0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {-999, 0}, {-1000, -1}, {-1999, -1}, {INT64_C(9000000000000), INT64_C(9000000000)},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(ref_ticks_to_usec(c.ticks), c.usec) << c.ticks;
    EXPECT_EQ(ref_ticks_to_nsec(c.ticks), c.ticks);
  }
  // 5 ticks plus 7 microseconds is 5 + 7 * 1000 = 7005.
  EXPECT_EQ(ref_ticks_add_usec(5, 7), 7005);
  EXPECT_EQ(ref_ticks_add_usec(0, -3), -3000);
  // The product is 64-bit: the largest 32-bit count does not wrap.
  EXPECT_EQ(ref_ticks_add_usec(0, INT32_MAX), int64_t(INT32_MAX) * 1000);
}

TEST(TimeBase, ElapsedAndMicrosecondsFollowTheClock)
{
  int64_t start = ref_time_ticks();
  sleep_usec(20000);
  int64_t elapsed = ref_ticks_elapsed(start);
  EXPECT_GE(elapsed, 20000000);
  EXPECT_GE(get_time_usec(start), 20000);
  // get_time_usec reads the clock again, after elapsed was taken, so it may exceed that value but
  // not fall below it.
  EXPECT_GE(get_time_usec(start), int(ref_ticks_to_usec(elapsed)));
}

TEST(TimeBase, MillisecondsCountFromTheFirstInitAndNeverDecrease)
{
  time_base_init();
  int first = get_time_msec();
  // The base is taken at the first init of this process, moments ago.
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 60000);

  // Later inits keep the base.
  sleep_ms(30);
  time_base_init();
  int later = get_time_msec();
  // Had the second init taken a new base, later would be near 0 and miss this limit.
  EXPECT_GE(later, first + 30);

  int last = get_time_msec();
  for (int i = 0; i < 10000; i++)
  {
    int now = get_time_msec();
    ASSERT_GE(now, last);
    last = now;
  }
}

#include "prog/engine/osApiWrappers/osSleep.h"

#include "prog/engine/osApiWrappers/timeBase.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

namespace
{
constexpr int64_t NSEC_PER_MSEC = 1000000;

void ignore_signal(int) {}
} // namespace

TEST(OsSleep, ZeroAndNegativeOnlyYield)
{
  int64_t start = ref_time_ticks();
  for (int i = 0; i < 100; i++)
  {
    sleep_ms(0);
    sleep_ms(-5);
    sleep_usec(0);
  }
  // Three hundred yields take far less than three hundred 1 ms sleeps would.
  EXPECT_LT(ref_ticks_elapsed(start), 300 * NSEC_PER_MSEC);
}

TEST(OsSleep, SleepsAtLeastTheAskedTime)
{
  int64_t start = ref_time_ticks();
  sleep_usec(1500000);
  EXPECT_GE(ref_ticks_elapsed(start), 1500 * NSEC_PER_MSEC);

  start = ref_time_ticks();
  sleep_ms(25);
  EXPECT_GE(ref_ticks_elapsed(start), 25 * NSEC_PER_MSEC);
}

TEST(OsSleep, ResumesAfterASignalForTheRemainingTime)
{
  // A handler without SA_RESTART makes nanosleep return EINTR at each tick.
  struct sigaction action, previous;
  memset(&action, 0, sizeof(action));
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer = {{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  int64_t start = ref_time_ticks();
  sleep_ms(200);
  int64_t elapsed = ref_ticks_elapsed(start);

  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(elapsed, 200 * NSEC_PER_MSEC);
}

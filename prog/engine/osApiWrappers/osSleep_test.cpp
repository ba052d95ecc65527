#include "prog/engine/osApiWrappers/osSleep.h"

#include "prog/engine/osApiWrappers/timeBase.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>

namespace
{
constexpr int64_t NSEC_PER_MSEC = 1000000;

void ignore_signal(int) {}

// How often this thread has given up the processor by blocking (a sleep does; a
// yield does not: the thread stays runnable).
long voluntary_switches()
{
  rusage usage{};
  EXPECT_EQ(getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}
} // namespace

TEST(OsSleep, ZeroAndNegativeOnlyYield)
{
  // Counted in blocking waits rather than wall time, which a loaded machine stretches
  // for yields as much as for sleeps. Each real sleep blocks once, as the control shows.
  long before = voluntary_switches();
  for (int i = 0; i < 3; i++)
    sleep_ms(1);
  EXPECT_GE(voluntary_switches() - before, 3);

  before = voluntary_switches();
  for (int i = 0; i < 100; i++)
  {
    sleep_ms(0);
    sleep_ms(-5);
    sleep_usec(0);
  }
  // Three hundred calls that slept would have blocked three hundred times.
  EXPECT_LT(voluntary_switches() - before, 10);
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

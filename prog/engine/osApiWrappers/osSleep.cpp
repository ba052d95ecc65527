#include "prog/engine/osApiWrappers/osSleep.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace
{
constexpr uint64_t USEC_PER_SEC = 1000000;
constexpr uint64_t NSEC_PER_USEC = 1000;

void sleep_for(uint64_t usec)
{
  timespec left;
  left.tv_sec = time_t(usec / USEC_PER_SEC);
  left.tv_nsec = long((usec % USEC_PER_SEC) * NSEC_PER_USEC);
  // A signal ends nanosleep early and leaves the rest in `left`; any other error
  // ends the sleep.
  while (nanosleep(&left, &left) != 0)
    if (errno != EINTR)
      return;
}
} // namespace

void sleep_usec(uint64_t usec)
{
  if (usec == 0)
  {
    sched_yield();
    return;
  }
  sleep_for(usec);
}

void sleep_ms(int ms)
{
  if (ms <= 0)
  {
    sched_yield();
    return;
  }
  sleep_for(uint64_t(ms) * 1000);
}

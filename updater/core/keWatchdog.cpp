#include "updater/core/keWatchdog.h"

#include <unistd.h>

#include "updater/core/keClock.h"
#include "updater/core/keLog.h"

namespace
{
constexpr const char *WATCHDOG_THREAD_NAME = "Watchdog thread";
constexpr int32_t CYCLE_MS = 100;
// An excess this large is a jump of the clock (or a long pause), not a hang.
constexpr uint32_t TIME_JUMP_MS = 1000;
constexpr int TERMINATED_EXIT_CODE = 100;

uint32_t elapsed_since(uint32_t then, uint32_t now)
{
  return now >= then ? now - then : now - then - 1;
}
} // namespace

KeWatchdog::KeWatchdog(uint32_t timeoutSeconds)
    : KeBetterThread(WATCHDOG_THREAD_NAME), timeoutMs(timeoutSeconds * 1000u), lastPingMs(ke_monotonic_ms())
{
  armedEvent.set();
}

KeWatchdog::~KeWatchdog()
{
  stopEvent.set();
  while (!wait(-1))
  {
  }
}

void KeWatchdog::fire(uint32_t elapsedMs, uint32_t timeout)
{
  firedEvent.set();
  ke_log("Watchdog hasn't been pinged for %u seconds (%u.%03u)", timeout / 1000, elapsedMs / 1000, elapsedMs % 1000);
  if (Handler terminate = onTerminate.load())
  {
    ke_log("Process terminated");
    terminate();
    _exit(TERMINATED_EXIT_CODE);
  }
  if (Handler hang = onHang.load())
    hang();
  // An abnormal end on purpose: the crash reporter records it.
  __builtin_trap();
}

void KeWatchdog::run()
{
  lastPingMs = ke_monotonic_ms();
  while (!stopEvent.isSet())
  {
    if (pingEvent.isSet())
    {
      lastPingMs = ke_monotonic_ms();
      pingEvent.reset();
      ke_sleep_ms(CYCLE_MS);
    }
    else
    {
      const uint32_t elapsed = elapsed_since(lastPingMs, ke_monotonic_ms());
      const uint32_t timeout = timeoutMs.load();
      if (elapsed <= timeout)
        ke_sleep_ms(CYCLE_MS);
      else if (!pingEvent.isSet() && armedEvent.isSet())
      {
        const uint32_t excess = elapsed - timeout;
        if (excess < TIME_JUMP_MS)
          fire(elapsed, timeout);
        ke_log("Unexpected time wrap in %u.%03u seconds detected", excess / 1000, excess % 1000);
        pingEvent.set();
      }
    }
    // Returns at once while armed; a paused watchdog checks every 100 to 200 ms.
    armedEvent.wait(CYCLE_MS);
  }
}

/*
 * Holds the demo flag, the timeout and the start of the idle period in atomics, and reports a
 * timeout once the clock reaches start plus timeout.
 */
#include "prog/engine/osApiWrappers/demoMode.h"

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include <atomic>
#include <stdint.h>

namespace
{
std::atomic<bool> demo_mode{false};
std::atomic<int> demo_timeout_ms{0};
std::atomic<int> demo_idle_start_ms{0};
} // namespace

void set_demo_mode(bool demo, int timeout_ms)
{
  // The clock has to be ready before get_time_msec supplies the idle start below.
  time_base_init();
  demo_mode.store(demo);
  demo_timeout_ms.store(timeout_ms);
  demo_idle_start_ms.store(get_time_msec());
  logdbg("force %s mode, timeout=%d ms, idleStartT=%d", demo ? "DEMO" : "normal", timeout_ms, demo_idle_start_ms.load());
}

bool is_demo_mode()
{
  return demo_mode.load();
}

void reset_demo_idle_timer()
{
  demo_idle_start_ms.store(get_time_msec());
}

bool is_demo_idle_timeout()
{
  int timeout = demo_timeout_ms.load();
  if (!demo_mode.load() || timeout == 0)
    return false;
  // Added in 64 bits: a timeout of INT32_MAX plus a start of 5 would overflow an int.
  return int64_t(get_time_msec()) >= int64_t(demo_idle_start_ms.load()) + timeout;
}

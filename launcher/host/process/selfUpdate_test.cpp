// The crash path's relaunch guard: a launcher started by a relaunch that crashes within
// a minute does not start itself again.
#include "launcher/host/process/selfUpdate.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "prog/engine/log/logCapture.h"

namespace
{
TEST(CrashRelaunch, RefusedSoonAfterARelaunch)
{
  for (int ago : {0, 5, CRASH_RELAUNCH_GUARD_SECONDS - 1})
  {
    setenv(RELAUNCH_TIME_ENV, std::to_string((long long)time(nullptr) - ago).c_str(), 1);
    LogCapture log;
    EXPECT_FALSE(relaunchAfterCrash()) << ago;
    EXPECT_TRUE(log.contains("after a relaunch: not relaunching again")) << log.text();
    EXPECT_FALSE(log.contains("Trying to run new"));
  }
  unsetenv(RELAUNCH_TIME_ENV);
}
} // namespace

#include "prog/engine/osApiWrappers/demoMode.h"

#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{
constexpr int IDLE_TIMEOUT_MS = 40;

// Whether the idle timeout reads as not run out right after `arm` started it. A loaded
// machine may stall the test thread past the timeout between the two calls, so a round
// whose clock shows that much time gone proves nothing and is tried again; the answer
// comes from a round that stayed inside the timeout.
template <typename Arm> bool fresh_after(Arm arm)
{
  for (int round = 0; round < 200; round++)
  {
    const int start = get_time_msec();
    arm();
    const bool timedOut = is_demo_idle_timeout();
    if (get_time_msec() - start < IDLE_TIMEOUT_MS)
      return !timedOut;
  }
  ADD_FAILURE() << "no round finished within " << IDLE_TIMEOUT_MS << " ms";
  return false;
}
} // namespace

TEST(DemoMode, IdleTimeoutOnlyInDemoModeWithATimeout)
{
  EXPECT_FALSE(is_demo_mode());
  EXPECT_FALSE(is_demo_idle_timeout());

  {
    LogCapture log;
    set_demo_mode(true, 40);
    const std::vector<LogCapture::Line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].code, LOGLEVEL_DEBUG);
    const std::string head = "force DEMO mode, timeout=40 ms, idleStartT=";
    ASSERT_EQ(lines[0].text.rfind(head, 0), 0u) << lines[0].text;
    const std::string idleStart = lines[0].text.substr(head.size());
    EXPECT_EQ(std::to_string(atoi(idleStart.c_str())), idleStart) << lines[0].text;
  }
  EXPECT_TRUE(is_demo_mode());
  EXPECT_TRUE(fresh_after([] { set_demo_mode(true, IDLE_TIMEOUT_MS); }));
  sleep_ms(60);
  EXPECT_TRUE(is_demo_idle_timeout());
  EXPECT_TRUE(fresh_after([] { reset_demo_idle_timer(); }));

  set_demo_mode(true, 0);
  sleep_ms(5);
  EXPECT_FALSE(is_demo_idle_timeout()) << "a zero timeout never runs out";

  set_demo_mode(false, 1);
  sleep_ms(5);
  EXPECT_FALSE(is_demo_mode());
  EXPECT_FALSE(is_demo_idle_timeout());
}

TEST(DemoMode, HugeTimeoutDoesNotOverflow)
{
  set_demo_mode(true, INT32_MAX);
  EXPECT_FALSE(is_demo_idle_timeout());
  set_demo_mode(false, 0);
}

#include "prog/engine/osApiWrappers/demoMode.h"

#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/osSleep.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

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
  EXPECT_FALSE(is_demo_idle_timeout());
  sleep_ms(60);
  EXPECT_TRUE(is_demo_idle_timeout());
  reset_demo_idle_timer();
  EXPECT_FALSE(is_demo_idle_timeout());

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

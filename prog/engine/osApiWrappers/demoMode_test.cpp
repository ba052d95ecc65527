#include "prog/engine/osApiWrappers/demoMode.h"

#include "prog/engine/osApiWrappers/osSleep.h"

#include <gtest/gtest.h>
#include <string>

TEST(DemoMode, IdleTimeoutOnlyInDemoModeWithATimeout)
{
  EXPECT_FALSE(is_demo_mode());
  EXPECT_FALSE(is_demo_idle_timeout());

  testing::internal::CaptureStderr();
  set_demo_mode(true, 40);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("force %s mode, timeout=%d ms, idleStartT=%d"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEMO] [40]"), std::string::npos) << log;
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

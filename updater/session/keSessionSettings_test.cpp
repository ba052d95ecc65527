// The launcher's keys of the session settings file: the statistics host and the
// loopback switch, with their defaults.
#include "updater/session/keSessionSettings.h"

#include <gtest/gtest.h>

#include "testing/testUtil.h"

namespace
{
// Loads small configuration files one after another and compares five fields of the shared record
// with each row. A key missing from a file must read as its default even when an earlier row set
// it, so the table also shows that a load starts from the defaults. The record is process-wide,
// hence the reset at both ends.
TEST(KeSessionSettings, StatisticsHostLoopbackSwitchAndStallTimes)
{
  ke_session_reset_settings();
  EXPECT_EQ(ke_session_settings().statsHost, "stats.invalid");
  EXPECT_FALSE(ke_session_settings().loopbackOnly);
  testutil::TempDir dir;
  const struct
  {
    const char *text;
    const char *host;
    bool loopback;
    // Expected values of a row that names no times; the fifth row overrides two of them with 6 and
    // 2.
    int stall = 60, retry = 0, lockWait = 90;
  } cases[] = {
      {"statsHost=127.0.0.1\nloopbackOnly=yes\n", "127.0.0.1", true},
      {"loopbackOnly=0\n", "stats.invalid", false},
      {"loopbackOnly=\n", "stats.invalid", false},
      {"authHost=a.test\n", "stats.invalid", false},
      {"loopbackOnly=1\nstallTimeout=6\nwebSeedRetry=2\n", "stats.invalid", true, 6, 2},
      {"folderLockWait=3\n", "stats.invalid", false, 60, 0, 3},
  };
  for (const auto &c : cases)
  {
    ASSERT_TRUE(testutil::write_file(dir.file("session.cfg"), c.text));
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg")))) << c.text;
    EXPECT_EQ(ke_session_settings().statsHost, c.host) << c.text;
    EXPECT_EQ(ke_session_settings().loopbackOnly, c.loopback) << c.text;
    EXPECT_EQ(ke_session_settings().stallTimeout, c.stall) << c.text;
    EXPECT_EQ(ke_session_settings().webSeedRetry, c.retry) << c.text;
    EXPECT_EQ(ke_session_settings().folderLockWait, c.lockWait) << c.text;
  }
  ke_session_reset_settings();
}
} // namespace

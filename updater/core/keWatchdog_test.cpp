/*
 * Runs a real watchdog thread against a fake clock, so timeouts of 30 s and more pass without
 * waiting for them. A test moves the time by hand, then waits on the count of the watchdog's
 * sleeps to know that the new time was seen. Cases that end the process run in a death-test child,
 * which is judged by its exit status and its standard error.
 */
#include "updater/core/keWatchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "updater/core/keClock.h"
#include "updater/core/keLogCapture.h"

namespace
{
// Time stands still unless the test moves it; each sleep of the watchdog is counted
// and lasts one real millisecond, so a 30 s timeout plays out in moments.
std::atomic<uint32_t> fakeNow{0};
std::atomic<uint64_t> fakeSleeps{0};
uint32_t fake_now()
{
  return fakeNow.load();
}
void fake_sleep(int32_t)
{
  fakeSleeps++;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
const KeClock FAKE_CLOCK = {fake_now, fake_sleep};

// The clock is shared by the whole process, so it is swapped in before each test and put back
// after it. Each test's watchdog is a local variable and has ended by the time TearDown runs.
class KeWatchdogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fakeNow = 1000;
    previous = ke_set_clock(&FAKE_CLOCK);
  }
  void TearDown() override { ke_set_clock(previous); }

  // Waits until the watchdog has gone through at least two more cycles that sleep, so
  // that it has looked at the current time at least once.
  static void let_it_check()
  {
    // One sleep would not do: the watchdog may have read the old time just before it. The second
    // comes only after another pass through the loop.
    uint64_t target = fakeSleeps + 2;
    while (fakeSleeps < target)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The watchdog stores the ping time before it clears the event, so once this returns the test
  // may move the clock again.
  static void ping(KeWatchdog &wd)
  {
    wd.pingEvent.set();
    while (wd.pingEvent.isSet())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const KeClock *previous = nullptr;
};

void log_to_stderr(const char *text)
{
  fputs(text, stderr);
}

void terminate_hook()
{
  fputs("terminate hook ran\n", stderr);
}
void hang_hook()
{
  fputs("hang hook ran\n", stderr);
}
} // namespace

TEST_F(KeWatchdogTest, PingsJustInsideTheTimeoutKeepItQuiet)
{
  KeWatchdog wd(30);
  ASSERT_TRUE(wd.start());
  let_it_check();
  for (int i = 0; i < 5; i++)
  {
    // 29950 ms is 50 ms short of the timeout, and the ping that follows starts the count anew.
    fakeNow += 29950;
    let_it_check();
    ping(wd);
  }
  // a longer step after raising the timeout
  wd.timeoutMs = 60000;
  // Past the former 30 s limit but within the new one, so this passes only if the running thread
  // reads the changed timeout.
  fakeNow += 59900;
  let_it_check();
  EXPECT_FALSE(wd.firedEvent.isSet());
}

TEST_F(KeWatchdogTest, PingsAcrossThe32BitWrap)
{
  // The first step carries the counter past its end to 9949, a value below the last ping time.
  fakeNow = 0xFFFFFFFFu - 20000;
  KeWatchdog wd(30);
  ASSERT_TRUE(wd.start());
  let_it_check();
  for (int i = 0; i < 3; i++)
  {
    fakeNow += 29950;
    let_it_check();
    ping(wd);
  }
  EXPECT_FALSE(wd.firedEvent.isSet());
}

TEST_F(KeWatchdogTest, LongPauseThenResumeDoesNotFire)
{
  KeLogCapture log;
  KeWatchdog wd(30);
  ASSERT_TRUE(wd.start());
  let_it_check();
  wd.armedEvent.reset();
  fakeNow += 120000;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The ping comes before arming; the other way round, an armed watchdog could see a ping time 120
  // s old.
  wd.pingEvent.set();
  wd.armedEvent.set();
  while (wd.pingEvent.isSet())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  let_it_check();
  EXPECT_FALSE(wd.firedEvent.isSet());
  EXPECT_FALSE(log.contains("Unexpected time wrap in 90.000 seconds detected"));
}

TEST_F(KeWatchdogTest, ArmingAfterLongPauseWithoutPingIsATimeJump)
{
  KeLogCapture log;
  KeWatchdog wd(30);
  ASSERT_TRUE(wd.start());
  let_it_check();
  wd.armedEvent.reset();
  fakeNow += 120000;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // With no ping, 120 s have elapsed against a timeout of 30 s. The excess of 90 s is at least
  // TIME_JUMP_MS, so it is logged and the watchdog pings itself instead of firing.
  wd.armedEvent.set();
  for (int i = 0; i < 5000 && !log.contains("Unexpected time wrap in 90.000 seconds detected"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(log.contains("Unexpected time wrap in 90.000 seconds detected"));
  let_it_check();
  EXPECT_FALSE(wd.firedEvent.isSet());
}

TEST_F(KeWatchdogTest, StopsWithinACycle)
{
  KeLogCapture log;
  {
    KeWatchdog wd(30);
    ASSERT_TRUE(wd.start());
    let_it_check();
  }
  // No polling is needed, as the destructor waits for the thread to end.
  EXPECT_TRUE(log.contains("Thread \"Watchdog thread\" done"));
}

namespace
{
// Runs in the death-test child: a watchdog whose fake time passes its timeout by 50 ms.
void hang_for_watchdog(KeWatchdog::Handler terminate, KeWatchdog::Handler hang)
{
  ke_set_log_sink(log_to_stderr);
  fakeNow = 5000;
  ke_set_clock(&FAKE_CLOCK);
  KeWatchdog wd(30);
  wd.onTerminate = terminate;
  wd.onHang = hang;
  wd.start();
  // run() takes its own first ping time. Moving the clock before that would make 35050 the
  // starting point, and no hang would be seen.
  while (fakeSleeps < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An excess of 50 ms is below TIME_JUMP_MS, so it counts as a hang.
  fakeNow += 30050;
  for (;;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
} // namespace

TEST(KeWatchdogDeathTest, TerminateHandlerEndsWithExitCode100)
{
  // This style starts the child as a fresh process, so fakeSleeps begins at 0 there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both hooks are installed and the terminate one takes precedence. It returns, so the exit code
  // comes from the watchdog itself.
  EXPECT_EXIT(hang_for_watchdog(terminate_hook, hang_hook), ::testing::ExitedWithCode(100),
              "Watchdog hasn't been pinged for 30 seconds \\(30\\.050\\)\nProcess terminated\nterminate hook ran\n");
}

TEST(KeWatchdogDeathTest, WithoutTerminateHandlerHangHookRunsThenTrap)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hang hook returns too, and the trap after it ends the process.
  EXPECT_EXIT(hang_for_watchdog(nullptr, hang_hook), ::testing::KilledBySignal(SIGILL),
              "Watchdog hasn't been pinged for 30 seconds \\(30\\.050\\)\nhang hook ran\n");
}

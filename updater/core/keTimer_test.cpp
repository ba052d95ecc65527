#include "updater/core/keTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "updater/core/keLogCapture.h"

namespace
{
using Clock = std::chrono::steady_clock;
const std::string LOOP_DONE = "Thread \"Mac OS timer loop\" done";
const std::string LOOP_STARTED = "Thread \"Mac OS timer loop\" (posix name \"Mac OS timer lo\") started";

bool wait_for_line(const KeLogCapture &log, const std::string &line)
{
  for (int i = 0; i < 500; i++)
  {
    if (log.contains(line))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
} // namespace

TEST(KeTimer, TicksOncePerPeriod)
{
  KeTimer timer;
  // Taken before arming: a stall between arming and reading the clock cannot shorten it.
  auto begin = Clock::now();
  ASSERT_TRUE(timer.start(50));
  for (int i = 0; i < 10; i++)
  {
    ASSERT_TRUE(timer.wait(5000));
    EXPECT_TRUE(timer.takeTick());
    EXPECT_FALSE(timer.takeTick());
    EXPECT_FALSE(timer.takeTick());
  }
  // Ten ticks of 50 ms take at least 450 ms (the first comes a full period after arming).
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(450));
  timer.stop();
}

TEST(KeTimer, TickRateIsAboutTwentyPerSecond)
{
  KeTimer timer;
  timer.start(50);
  ASSERT_TRUE(timer.wait(5000));
  timer.takeTick();
  int ticks = 0;
  auto begin = Clock::now();
  while (Clock::now() - begin < std::chrono::milliseconds(1000))
    if (timer.wait(100) && timer.takeTick())
      ticks++;
  timer.stop();
  // Generous bounds: a loaded machine fires late (missed fires are skipped), never early.
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 21);
}

TEST(KeTimer, WaitIgnoresEarlierTick)
{
  KeTimer timer;
  timer.start(30);
  ASSERT_TRUE(timer.wait(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  // The flag is set now, yet the wait still needs a new tick.
  auto begin = Clock::now();
  EXPECT_TRUE(timer.wait(-1));
  EXPECT_GT(Clock::now() - begin, std::chrono::microseconds(0));
  EXPECT_TRUE(timer.takeTick());
  timer.stop();
}

TEST(KeTimer, WaitShorterThanPeriodTimesOut)
{
  KeTimer timer;
  timer.start(10000);
  EXPECT_FALSE(timer.wait(20));
  EXPECT_FALSE(timer.takeTick());
  timer.stop();
}

TEST(KeTimer, WakeEndsTheWaitWithoutATick)
{
  KeTimer timer;
  timer.start(600000);
  // A wake before the wait is kept for it, and used once.
  timer.wake();
  EXPECT_TRUE(timer.wait(-1));
  EXPECT_FALSE(timer.wait(20));
  // A wake from another thread ends a wait with no limit long before any tick.
  std::thread waker([&timer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer.wake();
  });
  EXPECT_TRUE(timer.wait(-1));
  waker.join();
  EXPECT_FALSE(timer.takeTick());
  timer.stop();
}

TEST(KeTimer, LoopThreadStopsWithLastTimerAndStartsAgain)
{
  KeLogCapture log;
  {
    KeTimer a, b;
    a.start(20);
    b.start(20);
    // A loop thread left by an earlier timer has said its last line by now: starting
    // the first timer waits for it.
    log.clear();
    ASSERT_TRUE(a.wait(5000));
    a.stop();
    ASSERT_TRUE(b.wait(5000));
    EXPECT_FALSE(log.contains(LOOP_DONE));
    b.stop();
    EXPECT_TRUE(wait_for_line(log, LOOP_DONE));
  }
  log.clear();
  KeTimer c;
  c.start(20);
  EXPECT_TRUE(c.wait(5000));
  EXPECT_TRUE(log.contains(LOOP_STARTED));
  c.stop();
  EXPECT_TRUE(wait_for_line(log, LOOP_DONE));
}

TEST(KeTimer, StartRightAfterLastStopStillTicks)
{
  // The loop thread may still be winding down when the next timer starts.
  for (int i = 0; i < 5; i++)
  {
    KeTimer t;
    t.start(10);
    ASSERT_TRUE(t.wait(5000));
    t.stop();
    KeTimer u;
    u.start(10);
    ASSERT_TRUE(u.wait(5000)) << i;
  }
}

TEST(KeTimer, StopBeforeArmingReleasesTheLoop)
{
  KeLogCapture log;
  {
    KeTimer t;
    t.start(50);
    t.start(50);
    t.stop();
  }
  EXPECT_TRUE(wait_for_line(log, LOOP_DONE));
}

TEST(KeTimer, RestartOnlyWhenArmed)
{
  KeTimer t;
  EXPECT_FALSE(t.restart());
  t.start(40);
  ASSERT_TRUE(t.wait(5000));
  EXPECT_TRUE(t.restart());
  EXPECT_TRUE(t.wait(5000));
  t.stop();
  EXPECT_FALSE(t.restart());
}

TEST(KeTimer, RestartPushesTheNextTickOneFullPeriodAway)
{
  // The loop takes the request within a 0.1 s slice and the next tick is then a full
  // period later. The request must reach the loop before the tick it replaces is due:
  // a long period leaves a loaded machine ample time for that. Without the restart the
  // tick would come at most PERIOD - 150 ms after `begin`.
  constexpr int PERIOD_MS = 2000;
  KeTimer t;
  t.start(PERIOD_MS);
  ASSERT_TRUE(t.wait(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Taken before the request: a stall after it cannot shorten what is measured.
  auto begin = Clock::now();
  t.restart();
  ASSERT_TRUE(t.wait(10000));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(PERIOD_MS - 50));
  t.stop();
}

TEST(KeTimer, ManyThreadsStartWaitAndStop)
{
  std::vector<std::thread> threads;
  std::atomic<int> ticks{0};
  for (int i = 0; i < 8; i++)
    threads.emplace_back(
        [&, i]
        {
          for (int round = 0; round < 3; round++)
          {
            KeTimer t;
            t.start(10 + i);
            if (t.wait(5000) && t.takeTick())
              ticks++;
            t.restart();
            t.stop();
          }
        });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(ticks, 24);
}

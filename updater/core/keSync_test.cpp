/*
 * Checks the mutex helpers and KeEvent, partly with real threads and partly on a fake clock.
 * FakeClockScope swaps in a clock whose sleep moves the time forward at once, so the waitAny tests
 * can count polling steps in fakeSleeps instead of waiting for them. The fake time and the sleep
 * count are globals that the scope resets, so one scope should be live at a time.
 */
#include "updater/core/keSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "updater/core/keClock.h"

namespace
{
// A clock that only moves when someone sleeps on it.
std::atomic<uint32_t> fakeNow{0};
// Counts calls to fake_sleep, which is the number of polling steps a wait took.
std::atomic<int> fakeSleeps{0};
uint32_t fake_now()
{
  return fakeNow.load();
}
// Advances the time by the sleep itself; the unsigned sum wraps at 2^32, which the wrap test
// depends on.
void fake_sleep(int32_t ms)
{
  fakeSleeps++;
  fakeNow += uint32_t(ms);
}
const KeClock FAKE_CLOCK = {fake_now, fake_sleep};

// Puts the former clock back on destruction, so a test that leaves early does not pass the fake
// clock on to later tests.
struct FakeClockScope
{
  explicit FakeClockScope(uint32_t start)
  {
    fakeNow = start;
    fakeSleeps = 0;
    previous = ke_set_clock(&FAKE_CLOCK);
  }
  ~FakeClockScope() { ke_set_clock(previous); }
  const KeClock *previous;
};
} // namespace

TEST(KeMutex, IsRecursive)
{
  pthread_mutex_t m;
  ASSERT_EQ(ke_mutex_init(&m), 0);
  EXPECT_EQ(ke_mutex_lock(&m), 0);
  EXPECT_EQ(ke_mutex_lock(&m), 0);
  EXPECT_EQ(ke_mutex_unlock(&m), 0);
  EXPECT_EQ(ke_mutex_unlock(&m), 0);
  EXPECT_EQ(ke_mutex_destroy(&m), 0);
}

TEST(KeMutex, ExcludesOtherThreads)
{
  pthread_mutex_t m;
  ke_mutex_init(&m);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 10000; i++)
          {
            KeMutexLock lock(&m);
            // A second lock by the same thread would block here if the mutex were not recursive.
            KeMutexLock again(&m);
            // The counter is a plain long, so missing exclusion could show as lost updates: 8
            // threads times 10000 rounds must make 80000.
            counter++;
          }
        });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(counter, 80000);
  ke_mutex_destroy(&m);
}

TEST(KeEvent, ZeroTimeoutOnClearEventIsFalse)
{
  KeEvent e;
  EXPECT_FALSE(e.isSet());
  EXPECT_FALSE(e.wait(0));
}

TEST(KeEvent, StaysSetUntilReset)
{
  KeEvent e;
  e.set();
  EXPECT_TRUE(e.wait(0));
  // An unlimited wait would hang here if the wait before it had used up the event.
  EXPECT_TRUE(e.wait(-1));
  EXPECT_TRUE(e.wait(10));
  EXPECT_TRUE(e.isSet());
  e.reset();
  EXPECT_FALSE(e.isSet());
  EXPECT_FALSE(e.wait(0));
}

TEST(KeEvent, UnlimitedWaitReturnsOnceSet)
{
  KeEvent e;
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = e.wait(-1); });
  // Gives the waiter time to block first; a late start still ends well, because the event stays
  // set.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.set();
  waiter.join();
  EXPECT_TRUE(result);
}

TEST(KeEvent, SetWakesEveryWaiter)
{
  KeEvent e;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; i++)
    waiters.emplace_back(
        [&]
        {
          while (!e.wait(-1))
          {
          }
          woken++;
        });
  e.set();
  for (auto &t : waiters)
    t.join();
  EXPECT_EQ(woken, 8);
}

TEST(KeEvent, TimedWaitLastsAtLeastItsTimeout)
{
  KeEvent e;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait(120));
  // Lower bound only: a loaded machine may wake it later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));
}

TEST(KeEvent, DeadlineCarriesNanosecondsIntoSeconds)
{
  struct Case
  {
    timeval now;
    int32_t timeout;
    time_t sec;
    long nsec;
  };
  // First row: 999999 us plus 999 ms is 1998999000 ns, which carries one second and leaves
  // 998999000.
  const Case cases[] = {
      {{100, 999999}, 999, 101, 998999000L},
      {{100, 999999}, 0, 100, 999999000L},
      {{100, 999999}, 1, 101, 999000L},
      {{100, 0}, 1000, 101, 0},
      {{100, 500000}, 2147483647, 100 + 2147483, 500000000L + 647000000L - 1000000000L},
  };
  for (const Case &c : cases)
  {
    timespec d = ke_event_deadline(c.now, c.timeout);
    // With the largest timeout, 500 ms plus 647 ms passes one second; the table's seconds leave
    // that carry out, so it is added here.
    EXPECT_EQ(d.tv_sec, c.sec + (c.timeout == 2147483647 ? 1 : 0)) << c.timeout;
    EXPECT_EQ(d.tv_nsec, c.nsec) << c.timeout;
    EXPECT_LT(d.tv_nsec, 1000000000L);
  }
}

TEST(KeEvent, WaitAnyReturnsLowestSetIndex)
{
  KeEvent a, b, c;
  b.set();
  c.set();
  KeEvent *events[] = {&a, &b, &c};
  EXPECT_EQ(KeEvent::waitAny(events, 3, 0), 1);
  EXPECT_EQ(KeEvent::waitEither(a, c, 0), 1);
  EXPECT_EQ(KeEvent::waitEither(c, b, 0), 0);
}

TEST(KeEvent, WaitAnyRejectsEmptyInput)
{
  KeEvent a;
  // The event is set, so the -1 results below come from the argument check and not from a timeout.
  a.set();
  KeEvent *events[] = {&a};
  EXPECT_EQ(KeEvent::waitAny(nullptr, 1, 0), -1);
  EXPECT_EQ(KeEvent::waitAny(events, 0, 0), -1);
  EXPECT_EQ(KeEvent::waitAny(events, -3, 0), -1);
}

TEST(KeEvent, WaitAnyZeroTimeoutChecksOnce)
{
  FakeClockScope clock(1000);
  KeEvent a, b;
  EXPECT_EQ(KeEvent::waitEither(a, b, 0), -1);
  EXPECT_EQ(fakeSleeps, 0);
}

TEST(KeEvent, WaitAnyPollsInFiftyMsSteps)
{
  FakeClockScope clock(0);
  KeEvent a;
  KeEvent *events[] = {&a};
  EXPECT_EQ(KeEvent::waitAny(events, 1, 1000), -1);
  EXPECT_EQ(fakeSleeps, 20);
}

TEST(KeEvent, WaitAnyAcrossThe32BitWrap)
{
  // Started 100 ms before the counter wraps: past the wrap the elapsed time runs one
  // millisecond behind, so one more step is needed to reach the timeout.
  FakeClockScope clock(0xFFFFFFFFu - 99);
  KeEvent a;
  KeEvent *events[] = {&a};
  EXPECT_EQ(KeEvent::waitAny(events, 1, 1000), -1);
  // Two steps bring the counter to 0; after 20 steps 999 ms count as elapsed, and the 21st passes
  // 1000.
  EXPECT_EQ(fakeSleeps, 21);
}

TEST(KeEvent, WaitAnyHugeTimeoutIsCapped)
{
  // An unsigned -1 waits 2147483647 ms: with the fake clock that is a countable number
  // of steps instead of forever.
  FakeClockScope clock(5);
  KeEvent a;
  KeEvent *events[] = {&a};
  EXPECT_EQ(KeEvent::waitAny(events, 1, 0xFFFFFFFFu), -1);
  // Rounded up: 2147483647 holds 42949672 full steps of 50 ms and 47 ms more, so 42949673 sleeps.
  EXPECT_EQ(fakeSleeps, int((2147483647LL + 49) / 50));
}

TEST(KeEvent, WaitAnySeesAnEventSetByAnotherThread)
{
  KeEvent a, b;
  std::thread setter(
      [&]
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        b.set();
      });
  EXPECT_EQ(KeEvent::waitEither(a, b, 10000), 1);
  setter.join();
}

// Setters ring the wait's doorbell from many threads at once; the wait still answers
// only with indices of events, and ends with the one that stays set.
TEST(KeEvent, WaitAnyAmongThreadsSettingAndResetting)
{
  KeEvent done, busy[4];
  KeEvent *events[] = {&done, &busy[0], &busy[1], &busy[2], &busy[3]};
  std::vector<std::thread> setters;
  for (KeEvent &e : busy)
    setters.emplace_back(
        [&e]
        {
          for (int i = 0; i < 2000; i++)
          {
            e.set();
            e.reset();
          }
        });
  std::thread finisher(
      [&]
      {
        // Joining the setters first means that index 0 is reported only after the busy events have
        // come to rest.
        for (std::thread &t : setters)
          t.join();
        done.set();
      });
  int got;
  while ((got = KeEvent::waitAny(events, 5, 100000)) != 0)
    ASSERT_TRUE(got >= 1 && got <= 4) << got;
  finisher.join();
}

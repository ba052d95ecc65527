#include "prog/engine/osApiWrappers/osEvent.h"

#include "prog/engine/osApiWrappers/timeBase.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
constexpr int64_t NSEC_PER_MSEC = 1000000;

struct EventHolder
{
  OsEvent event;
  explicit EventHolder(bool signalled = false) { event_create(&event, "test", 0, signalled); }
  ~EventHolder() { event_destroy(&event); }
};

// How often this thread has given up the processor by blocking.
long voluntary_switches()
{
  rusage usage{};
  EXPECT_EQ(getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}
} // namespace

TEST(OsEvent, ImmediateWaitOnlyLooks)
{
  EventHolder h;
  // Counted in blocking waits, not wall time, which a loaded machine stretches anyway:
  // a hundred waits that each blocked for a moment would block a hundred times.
  const long before = voluntary_switches();
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(event_wait(&h.event, OS_WAIT_IMMEDIATE), ETIMEDOUT);
  EXPECT_LT(voluntary_switches() - before, 10);

  EXPECT_EQ(event_signal(&h.event), 0);
  EXPECT_EQ(event_wait_keep(&h.event, OS_WAIT_IMMEDIATE), 0);
  EXPECT_EQ(event_wait_keep(&h.event, OS_WAIT_IMMEDIATE), 0) << "wait_keep leaves it signalled";
  EXPECT_EQ(event_wait(&h.event, OS_WAIT_IMMEDIATE), 0);
  EXPECT_EQ(event_wait(&h.event, OS_WAIT_IMMEDIATE), ETIMEDOUT) << "a successful wait resets it";
}

TEST(OsEvent, InitialStateAndReset)
{
  EventHolder on(true);
  EXPECT_EQ(event_wait_keep(&on.event, OS_WAIT_IMMEDIATE), 0);
  event_reset(&on.event);
  EXPECT_EQ(event_wait(&on.event, OS_WAIT_IMMEDIATE), ETIMEDOUT);

  EventHolder off;
  EXPECT_EQ(event_set(&off.event), 0);
  EXPECT_EQ(event_wait(&off.event, 10), 0);
}

TEST(OsEvent, TwoSignalsBeforeAWaitCountOnce)
{
  EventHolder h;
  EXPECT_EQ(event_signal(&h.event), 0);
  EXPECT_EQ(event_signal(&h.event), 0);
  EXPECT_EQ(event_wait(&h.event, 50), 0);
  EXPECT_EQ(event_wait(&h.event, 50), ETIMEDOUT);
}

TEST(OsEvent, TimedWaitTimesOutAfterTheDeadline)
{
  EventHolder h;
  for (unsigned ms : {1u, 30u, 1100u}) // 1100 carries nanoseconds into seconds
  {
    int64_t start = ref_time_ticks();
    EXPECT_EQ(event_wait(&h.event, ms), ETIMEDOUT) << ms;
    EXPECT_GE(ref_ticks_elapsed(start), int64_t(ms) * NSEC_PER_MSEC) << ms;
  }
}

TEST(OsEvent, TimedAndUnlimitedWaitsAreWoken)
{
  for (unsigned ms : {10000u, OS_WAIT_INFINITE})
  {
    EventHolder h;
    int64_t start = ref_time_ticks();
    std::thread signaller(
        [&]
        {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          event_signal(&h.event);
        });
    EXPECT_EQ(event_wait(&h.event, ms), 0) << ms;
    EXPECT_LT(ref_ticks_elapsed(start), 5000 * NSEC_PER_MSEC) << "woken, not timed out";
    signaller.join();
    EXPECT_EQ(event_wait(&h.event, OS_WAIT_IMMEDIATE), ETIMEDOUT) << "auto-reset";
  }
}

TEST(OsEvent, OneSignalWakesOneOfTwoWaiters)
{
  // A loaded machine may hold the signalling thread back until both waits have timed
  // out; the signal must then still be pending, and the round is run again. Every
  // round accounts for the one signal exactly once.
  int woken = 0, timedOut = 0;
  for (int round = 0; round < 20 && woken == 0; round++)
  {
    EventHolder h;
    std::atomic<int> roundWoken{0}, roundTimedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++)
      waiters.emplace_back(
          [&]
          {
            int r = event_wait(&h.event, 400);
            (r == 0 ? roundWoken : roundTimedOut)++;
          });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event_signal(&h.event);
    for (std::thread &t : waiters)
      t.join();
    woken = roundWoken.load();
    timedOut = roundTimedOut.load();
    const bool pending = event_wait(&h.event, OS_WAIT_IMMEDIATE) == 0;
    EXPECT_EQ(woken + (pending ? 1 : 0), 1) << round;
  }
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timedOut, 1);
}

TEST(OsEvent, WaiterMayDestroyTheEventAsSoonAsItIsWoken)
{
  // A completion event on the waiter's stack: the signaller must not touch the
  // event once the waiter can see the signalled state.
  for (int i = 0; i < 300; i++)
  {
    OsEvent *event = new OsEvent;
    event_create(event, "done");
    std::thread signaller([event] { event_signal(event); });
    ASSERT_EQ(event_wait(event, OS_WAIT_INFINITE), 0);
    ASSERT_EQ(event_destroy(event), 0);
    delete event;
    signaller.join();
  }
}

TEST(OsEvent, NullEventIsRejected)
{
  EXPECT_EQ(event_wait(nullptr, OS_WAIT_IMMEDIATE), -1);
  EXPECT_EQ(event_wait_keep(nullptr, 10), -1);
  EXPECT_EQ(event_destroy(nullptr), -1);
  EXPECT_EQ(event_signal(nullptr), -1);
  event_reset(nullptr);
}

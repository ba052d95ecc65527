/*
 * Exercises the critical section's recursion, its exclusion of other threads and its scoped guard.
 * Whether it is held is probed from a second thread, as the holder itself could always enter
 * again. A last test has several threads increment a plain counter to show that the lock really
 * excludes.
 */
#include "prog/engine/osApiWrappers/critSec.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
// Leaves again after a successful entry and joins before answering, so the probe does not change
// the lock's state.
bool try_enter_from_another_thread(CritSec *cs)
{
  bool entered = false;
  std::thread(
      [&]
      {
        entered = critsec_try_enter(cs);
        if (entered)
          critsec_leave(cs);
      })
      .join();
  return entered;
}
} // namespace

TEST(CritSec, IsRecursiveAndExcludesOtherThreads)
{
  CritSec cs;
  ASSERT_EQ(critsec_create(&cs, "test"), 0);
  EXPECT_EQ(critsec_enter(&cs), 0);
  EXPECT_TRUE(critsec_try_enter(&cs));
  // Third level; the wait hint of 100 changes nothing. Three leaves are therefore needed before
  // another thread gets in.
  EXPECT_EQ(critsec_enter(&cs, 100), 0);
  EXPECT_FALSE(try_enter_from_another_thread(&cs));
  EXPECT_EQ(critsec_leave(&cs), 0);
  EXPECT_EQ(critsec_leave(&cs), 0);
  EXPECT_FALSE(try_enter_from_another_thread(&cs)) << "still held one level deep";
  EXPECT_EQ(critsec_leave(&cs), 0);
  EXPECT_TRUE(try_enter_from_another_thread(&cs));
  EXPECT_NE(critsec_leave(&cs), 0) << "leaving a critical section not held is refused";
  EXPECT_EQ(critsec_destroy(&cs), 0);
  for (unsigned char b : cs.bytes)
    ASSERT_EQ(b, 0);
}

TEST(CritSec, LeaveAllAndEnterNRestoreTheDepth)
{
  CritSec cs;
  ASSERT_EQ(critsec_create(&cs, nullptr), 0);
  critsec_enter_n(&cs, 3);
  EXPECT_EQ(critsec_leave_all(&cs), 3);
  EXPECT_TRUE(try_enter_from_another_thread(&cs));
  // Leaving all levels when none is held is harmless and answers 0.
  EXPECT_EQ(critsec_leave_all(&cs), 0);
  critsec_enter_n(&cs, 3);
  EXPECT_FALSE(try_enter_from_another_thread(&cs));
  EXPECT_EQ(critsec_leave_all(&cs), 3);
  critsec_enter_n(&cs, 0);
  EXPECT_TRUE(try_enter_from_another_thread(&cs));
  critsec_destroy(&cs);
}

TEST(CritSec, ScopedGuardLeavesAtScopeEndAndAcceptsNull)
{
  CritSec cs;
  critsec_create(&cs, "scoped");
  {
    // Both guards take the same section, so it is two levels deep, and the inner one is destroyed
    // first.
    ScopedCritSec outer(cs);
    ScopedCritSec inner(&cs);
    ScopedCritSec none(nullptr);
    EXPECT_FALSE(try_enter_from_another_thread(&cs));
  }
  EXPECT_TRUE(try_enter_from_another_thread(&cs));
  critsec_destroy(&cs);
}

TEST(CritSec, GuardsACounterUnderContention)
{
  CritSec cs;
  critsec_create(&cs, "counter");
  constexpr int THREADS = 8, ROUNDS = 20000;
  long counter = 0; // guarded by cs
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < ROUNDS; i++)
          {
            ScopedCritSec guard(cs);
            // Nested on purpose, so recursion is tested under contention too.
            ScopedCritSec again(cs);
            counter++;
          }
        });
  for (std::thread &t : threads)
    t.join();
  // 8 threads of 20000 rounds make 160000; a lost increment would show as a smaller number.
  EXPECT_EQ(counter, long(THREADS) * ROUNDS);
  critsec_destroy(&cs);
}

/*
 * Checks the lock word directly in the uncontended case, then mutual exclusion among many threads,
 * then that a waiter blocked through a long hold gets in after the release.
 */
#include "prog/engine/osApiWrappers/spinLock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(SpinLock, TakesAndReleasesTheWord)
{
  SpinLock lock;
  spinlock_init(&lock);
  EXPECT_EQ(lock.word.load(), 0u);
  spinlock_acquire(&lock);
  EXPECT_EQ(lock.word.load(), 1u);
  spinlock_release(&lock);
  EXPECT_EQ(lock.word.load(), 0u);
  spinlock_destroy(&lock);
}

TEST(SpinLock, ExcludesUnderContention)
{
  // More threads than cores, so waiters reach the yield and sleep phases too.
  const int threadCount = int(std::max(8u, 2 * std::thread::hardware_concurrency()));
  constexpr int ROUNDS = 5000;
  SpinLock lock;
  spinlock_init(&lock);
  long counter = 0; // guarded by lock
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; t++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < ROUNDS; i++)
          {
            spinlock_acquire(&lock, 0);
            // A non-zero old value means another thread is between its own fetch_add and
            // fetch_sub, so two threads are inside the lock at once.
            if (inside.fetch_add(1) != 0)
              overlaps++;
            // The counter is not atomic, so a lost update also shows as a total that is too low:
            // 16 threads must reach 16 * 5000 = 80000.
            counter++;
            inside.fetch_sub(1);
            spinlock_release(&lock);
          }
        });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long(threadCount) * ROUNDS);
}

TEST(SpinLock, WaiterGetsTheLockAfterALongHold)
{
  // The waiter passes the pause phase and sleeps; it must still see the release.
  SpinLock lock;
  spinlock_init(&lock);
  spinlock_acquire(&lock);
  std::atomic<bool> acquired{false};
  std::thread waiter(
      [&]
      {
        spinlock_acquire(&lock);
        acquired = true;
        spinlock_release(&lock);
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The main thread still holds the lock here.
  EXPECT_FALSE(acquired.load());
  spinlock_release(&lock);
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

/*
 * Tests the lock in two ways: step by step, with a second thread probing what it may take while
 * the first holds the lock, and under load, with many readers and writers checking that nobody is
 * inside who should not be.
 */
#include "prog/engine/osApiWrappers/rwLock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
// Joins before returning, so the probe is finished and `result` can be read without further
// locking.
template <typename F> bool on_another_thread(F f)
{
  bool result = false;
  std::thread([&] { result = f(); }).join();
  return result;
}
} // namespace

TEST(RwLock, ReadersShareAndWritersExclude)
{
  RwLock lock;
  ASSERT_EQ(rwlock_init(&lock), 0);

  ASSERT_EQ(rwlock_lock_read(&lock), 0);
  EXPECT_TRUE(on_another_thread(
      [&]
      {
        bool taken = rwlock_try_lock_read(&lock);
        // The thread that took the read lock must also release it, and the later write lock would
        // otherwise wait forever.
        if (taken)
          rwlock_unlock_read(&lock);
        return taken;
      }));
  EXPECT_FALSE(on_another_thread([&] { return rwlock_try_lock_write(&lock); }));
  EXPECT_EQ(rwlock_unlock_read(&lock), 0);

  ASSERT_EQ(rwlock_lock_write(&lock), 0);
  EXPECT_FALSE(on_another_thread([&] { return rwlock_try_lock_read(&lock); }));
  EXPECT_FALSE(on_another_thread([&] { return rwlock_try_lock_write(&lock); }));
  EXPECT_EQ(rwlock_unlock_write(&lock), 0);

  EXPECT_TRUE(rwlock_try_lock_write(&lock));
  EXPECT_EQ(rwlock_unlock_write(&lock), 0);
  EXPECT_EQ(rwlock_destroy(&lock), 0);
}

TEST(RwLock, WritersAreAloneAndReadersSeeWholeUpdatesUnderContention)
{
  RwLock lock;
  rwlock_init(&lock);
  // Two fields a writer changes together; a reader must never see them differ.
  long first = 0, second = 0; // guarded by lock
  // These counters are atomic so that they stay reliable even if the lock fails to exclude.
  std::atomic<int> readers{0}, writers{0};
  std::atomic<int> violations{0};
  constexpr int WRITERS = 3, READERS = 6, ROUNDS = 3000;

  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; w++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < ROUNDS; i++)
          {
            rwlock_lock_write(&lock);
            // fetch_add returns the count before the addition, so anything but 0 means another
            // writer is inside.
            if (writers.fetch_add(1) != 0 || readers.load() != 0)
              violations++;
            first++;
            second++;
            // Leaves the count before unlocking; the other way round, the next holder could see a
            // stale count and report a false violation.
            writers.fetch_sub(1);
            rwlock_unlock_write(&lock);
          }
        });
  for (int r = 0; r < READERS; r++)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < ROUNDS; i++)
          {
            rwlock_lock_read(&lock);
            readers.fetch_add(1);
            if (writers.load() != 0 || first != second)
              violations++;
            readers.fetch_sub(1);
            rwlock_unlock_read(&lock);
          }
        });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(violations.load(), 0);
  // 3 writers * 3000 rounds = 9000; a lost update would leave less.
  EXPECT_EQ(first, long(WRITERS) * ROUNDS);
  rwlock_destroy(&lock);
}

/*
 * Tests nesting, exclusion and unbalanced releases of the lock. Single-threaded tests follow the
 * counters; the others start threads and watch atomic flags to see who got in. The 50 ms sleeps
 * give a blocked thread time to enter wrongly, so a check after one can miss an error on a slow
 * machine but does not fail a correct lock.
 */
#include "prog/engine/ioSys/reentrantRwLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;

TEST(ReentrantRwLock, ReadHoldsNestPerThread)
{
  ReentrantRwLock lock;
  lock.lockRead();
  lock.lockRead();
  EXPECT_EQ(lock.readCount(), 2);
  lock.unlockRead();
  EXPECT_EQ(lock.readCount(), 1);
  lock.unlockRead();
  EXPECT_EQ(lock.readCount(), 0);
}

TEST(ReentrantRwLock, WriteHoldsNestForTheOwner)
{
  ReentrantRwLock lock;
  lock.lockWrite();
  lock.lockWrite();
  EXPECT_TRUE(lock.isWriteOwner());
  lock.unlockWrite();
  EXPECT_TRUE(lock.isWriteOwner());
  lock.unlockWrite();
  EXPECT_FALSE(lock.isWriteOwner());
}

// Two read holds by one thread are one hold on the RwLock, so the writer may enter only after the
// second unlockRead.
TEST(ReentrantRwLock, WriterWaitsForEveryNestedReadHold)
{
  ReentrantRwLock lock;
  lock.lockRead();
  lock.lockRead();
  std::atomic<bool> written{false};
  std::thread writer(
      [&]
      {
        lock.lockWrite();
        written = true;
        lock.unlockWrite();
      });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(written);
  lock.unlockRead();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(written) << "one read hold is still out";
  lock.unlockRead();
  writer.join();
  EXPECT_TRUE(written);
}

TEST(ReentrantRwLock, ReadersShareAndWriterExcludesThem)
{
  ReentrantRwLock lock;
  lock.lockRead();
  std::atomic<bool> otherRead{false};
  std::thread reader(
      [&]
      {
        lock.lockRead();
        otherRead = true;
        lock.unlockRead();
      });
  // Joined while the main thread still holds its read side; if readers excluded each other, this
  // join would hang.
  reader.join();
  EXPECT_TRUE(otherRead) << "two threads read at once";
  lock.unlockRead();

  lock.lockWrite();
  std::atomic<bool> readDuringWrite{false};
  std::thread blocked(
      [&]
      {
        lock.lockRead();
        readDuringWrite = true;
        lock.unlockRead();
      });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(readDuringWrite);
  lock.unlockWrite();
  blocked.join();
  EXPECT_TRUE(readDuringWrite);
}

// Two writers make 2000 nested rounds each, hence 4000. a and b are plain ints, so only the lock
// keeps a reader from seeing them differ between the two increments.
TEST(ReentrantRwLock, CountedWritesKeepDataConsistent)
{
  ReentrantRwLock lock;
  int a = 0, b = 0;
  std::atomic<bool> torn{false};
  auto writer = [&]
  {
    for (int i = 0; i < 2000; i++)
    {
      lock.lockWrite();
      lock.lockWrite();
      a++;
      b++;
      lock.unlockWrite();
      lock.unlockWrite();
    }
  };
  auto reader = [&]
  {
    for (int i = 0; i < 2000; i++)
    {
      lock.lockRead();
      if (a != b)
        torn = true;
      lock.unlockRead();
    }
  };
  std::thread w1(writer), w2(writer), r1(reader), r2(reader);
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  EXPECT_EQ(a, 4000);
  EXPECT_EQ(b, 4000);
  EXPECT_FALSE(torn);
}

// A read hold taken by the write owner is covered by the write side: it must neither
// deadlock nor release the write side when it ends.
TEST(ReentrantRwLock, ReadByWriteOwnerKeepsTheWriteSide)
{
  ReentrantRwLock lock;
  lock.lockWrite();
  lock.lockRead();
  lock.unlockRead();
  EXPECT_TRUE(lock.isWriteOwner());
  std::atomic<bool> entered{false};
  std::thread other(
      [&]
      {
        lock.lockRead();
        entered = true;
        lock.unlockRead();
      });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  lock.unlockWrite();
  other.join();
  EXPECT_TRUE(entered);
}

// Neither release has a matching hold, so each logs and returns; a depth or count driven below
// zero would upset the later lock and unlock.
TEST(ReentrantRwLock, UnbalancedReleasesAreRefused)
{
  ReentrantRwLock lock;
  lock.unlockRead();
  lock.unlockWrite();
  lock.lockWrite(); // still usable
  lock.unlockWrite();
}
} // namespace

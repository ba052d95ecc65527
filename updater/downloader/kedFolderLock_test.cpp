#include "updater/downloader/kedFolderLock.h"

#include <gtest/gtest.h>

#include "updater/core/keSync.h"
#include "updater/downloader/kedFolderLockTestUtil.h"

using testutil::TempDir;

namespace
{
// Holders in one process share the lock; another process sees it taken until the last
// holder lets go. Two spellings of the folder are one lock.
TEST(KedFolderLock, SharedWithinTheProcessExclusiveAcrossProcesses)
{
  TempDir d;
  const std::string game = d.file("game");
  EXPECT_EQ(kedtest::folder_lock_seen_from_outside(d.path()), "free\n");
  {
    KedFolderLock first, second;
    ASSERT_TRUE(first.tryAcquire(KePath(game))); // a missing folder is made to be locked
    EXPECT_TRUE(first.held());
    EXPECT_EQ(kedtest::folder_lock_seen_from_outside(game), "busy\n");
    ASSERT_TRUE(second.tryAcquire(KePath(d.path() + "/./game/")));
    first.release();
    EXPECT_EQ(kedtest::folder_lock_seen_from_outside(game), "busy\n");
  }
  EXPECT_EQ(kedtest::folder_lock_seen_from_outside(game), "free\n");
}

// Another process holds the folder: a try fails, a wait ends busy after its time, or at
// once when stopped, and is taken once the other process has gone.
TEST(KedFolderLock, WaitsForAnotherProcessThenTakesIt)
{
  TempDir d;
  testutil::ServerProcess other;
  ASSERT_TRUE(kedtest::hold_folder_lock(other, d.path(), d.file("held"), d.file("holder.log")));
  const uint32_t savedWait = ked_folder_lock_wait_ms();
  ked_folder_lock_wait_ms() = 300;
  KeEvent stop;
  KedFolderLock lock;
  EXPECT_FALSE(lock.tryAcquire(KePath(d.path())));
  int waited = 0;
  EXPECT_EQ(lock.acquire(KePath(d.path()), stop, [&] { waited++; }), KedFolderLock::BUSY);
  EXPECT_EQ(waited, 1);
  stop.set();
  EXPECT_EQ(lock.acquire(KePath(d.path()), stop, [] {}), KedFolderLock::STOPPED);
  EXPECT_FALSE(lock.held());
  stop.reset();
  other.stop();
  EXPECT_EQ(lock.acquire(KePath(d.path()), stop, [] {}), KedFolderLock::TAKEN);
  EXPECT_TRUE(lock.held());
  ked_folder_lock_wait_ms() = savedWait;
}
} // namespace

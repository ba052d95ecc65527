/*
 * Exercises starting, restarting, stopping and destroying threads, the slots and queue of a group,
 * the minimum delay of ke_sleep_ms() and the file handling of the temp holder. Most thread tests
 * use GateThread, whose run() blocks on a release event, so the test decides when a thread ends.
 * Results are read from captured log lines, event states and a shared death counter. The temp
 * holder tests point TMPDIR at a place of their own.
 */
#include "updater/core/keThread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testing/testUtil.h"
#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/keTempHolder.h"
#include "updater/core/keThreadGroup.h"

namespace
{
// Runs until released, or until stopped when it obeys its stop event.
class GateThread : public KeBetterThread
{
public:
  explicit GateThread(const char *name, bool obeysStop = true, std::atomic<int> *deaths = nullptr)
      : KeBetterThread(name), obeys(obeysStop), deathCount(deaths)
  {
  }
  ~GateThread() override
  {
    // The wait belongs here because run() uses members of this class, which are gone before the
    // base destructor could wait. release is set too, since a thread with obeys false ignores the
    // stop event.
    stopEvent.set();
    release.set();
    while (!wait(-1))
    {
    }
    // Counted after the wait, so each death also shows that run() had ended.
    if (deathCount)
      (*deathCount)++;
  }
  void run() override
  {
    char buf[32] = {};
    // Reads the name back from the system to show what threadBody() really set, not the full name
    // kept in the object.
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    posixName = buf;
    runs++;
    // The 10 ms timeout bounds how long a stop request goes unnoticed while the gate is closed.
    while (!release.wait(10))
      if (obeys && stopEvent.isSet())
        return;
  }
  KeEvent release;
  std::string posixName; // written by run(), read after done
  std::atomic<int> runs{0};

private:
  bool obeys;
  std::atomic<int> *deathCount;
};

bool wait_done(KeBetterThread &t)
{
  // 1000 waits of 100 ms give up after about 100 s, so a missing done event yields false instead
  // of an endless wait.
  for (int i = 0; i < 1000; i++)
    if (t.wait(100))
      return true;
  return false;
}
} // namespace

TEST(KeBetterThread, StartRunsOnceAndRestartsAfterDone)
{
  KeLogCapture log;
  GateThread t("worker");
  EXPECT_TRUE(t.isDone());
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  EXPECT_TRUE(log.contains("Thread \"worker\" is already running"));
  t.release.set();
  ASSERT_TRUE(wait_done(t));
  EXPECT_TRUE(log.contains("Creating thread \"worker\"..."));
  EXPECT_TRUE(log.contains("Thread \"worker\" done"));
  // Close the gate again: with release still set, the second run could end before start() returns,
  // and start() would then give false.
  t.release.reset();
  ASSERT_TRUE(t.start());
  t.release.set();
  ASSERT_TRUE(wait_done(t));
  EXPECT_EQ(t.runs, 2);
}

TEST(KeBetterThread, LongNameIsCutToFifteenBytesForTheSystem)
{
  KeLogCapture log;
  GateThread t("abcdefghijklmnopqrst");
  t.release.set();
  // The gate is already open, so run() may finish first and make start() return false; isDone()
  // accepts that case.
  ASSERT_TRUE(t.start() || t.isDone());
  ASSERT_TRUE(wait_done(t));
  EXPECT_EQ(t.posixName, "abcdefghijklmno");
  EXPECT_TRUE(log.contains("Thread \"abcdefghijklmnopqrst\" (posix name \"abcdefghijklmno\") started"));
}

TEST(KeBetterThread, DestroyingNeverStartedThreadIsQuiet)
{
  KeLogCapture log;
  {
    GateThread t("idle");
  }
  EXPECT_TRUE(log.all().empty());
}

namespace
{
// Uses nothing but the base's stop event once inside run(), so the base destructor
// alone may stop it from then on.
class PollingThread : public KeBetterThread
{
public:
  explicit PollingThread(KeEvent &inRun) : KeBetterThread("poller"), running(inRun) {}
  void run() override
  {
    running.set();
    while (!stopEvent.wait(10))
    {
    }
  }

private:
  KeEvent &running;
};
} // namespace

TEST(KeBetterThread, DestroyingRunningThreadLogsStopsAndWaits)
{
  KeLogCapture log;
  KeEvent inRun;
  {
    PollingThread t(inRun);
    ASSERT_TRUE(t.start());
    // The thread must be inside the override before the scope ends: once ~PollingThread has
    // finished, run() is the base's pure virtual one.
    ASSERT_TRUE(inRun.wait(10000));
  }
  EXPECT_TRUE(log.contains("Thread \"poller\" seems running at the moment of its destruction"));
  EXPECT_TRUE(log.contains("Thread \"poller\" done"));
}

TEST(KeBetterThread, StopEventEndsRun)
{
  GateThread t("stoppable");
  ASSERT_TRUE(t.start());
  t.stopEvent.set();
  EXPECT_TRUE(wait_done(t));
}

TEST(KeBetterThread, ManyShortThreadsNeverLoseTheirDoneEvent)
{
  // Threads that end at once race their creator's bookkeeping.
  for (int i = 0; i < 50; i++)
  {
    GateThread t("short");
    t.release.set();
    // The result is ignored because it may be false for a thread that has already finished.
    t.start();
    ASSERT_TRUE(wait_done(t));
  }
}

TEST(KeThreadGroup, LimitedGroupQueuesUntilAReapingAdd)
{
  KeLogCapture log;
  KeThreadGroup group(2);
  auto *a = new GateThread("a"), *b = new GateThread("b"), *c = new GateThread("c");
  group.add(a);
  group.add(b);
  group.add(c);
  EXPECT_EQ(group.slotCount(), 2u);
  EXPECT_FALSE(a->isDone());
  EXPECT_FALSE(b->isDone());
  EXPECT_EQ(c->runs, 0);
  EXPECT_TRUE(c->isDone()); // never started
  a->release.set();
  ASSERT_TRUE(wait_done(*a));
  // a finishing does not start c by itself
  EXPECT_TRUE(group.contains(c));
  EXPECT_EQ(c->runs, 0);
  // Allocated before add() deletes a, so d cannot get the same address and contains(a) below stays
  // meaningful.
  auto *d = new GateThread("d");
  // reap() deletes a and starts c in its slot; b and c then fill both slots, so d has to wait.
  group.add(d);
  EXPECT_FALSE(group.contains(a));
  EXPECT_TRUE(log.contains("Creating thread \"c\"..."));
  EXPECT_TRUE(group.contains(d));
  EXPECT_FALSE(log.contains("Creating thread \"d\"...")); // queued behind b and c
  group.stopAll();
  EXPECT_FALSE(group.contains(b));
  EXPECT_FALSE(group.contains(d));
}

TEST(KeThreadGroup, UnlimitedGroupReusesFinishedSlot)
{
  KeThreadGroup group(0);
  auto *a = new GateThread("a");
  group.add(a);
  a->release.set();
  ASSERT_TRUE(wait_done(*a));
  auto *b = new GateThread("b");
  group.add(b);
  EXPECT_EQ(group.slotCount(), 1u);
  EXPECT_FALSE(group.contains(a));
  EXPECT_TRUE(group.contains(b));
  // b is still running, so no slot is free and the vector grows from 1 to 2.
  group.add(new GateThread("c"));
  EXPECT_EQ(group.slotCount(), 2u);
  EXPECT_FALSE(group.contains(nullptr));
  group.add(nullptr);
}

TEST(KeThreadGroup, StopAllWaitsForThreadsIgnoringStop)
{
  KeLogCapture log;
  // Declared before the group so that it outlives it: the group's destructor deletes the last
  // thread, which still counts its death here.
  std::atomic<int> deaths{0};
  KeThreadGroup group;
  auto *stubborn = new GateThread("stubborn", false, &deaths);
  group.add(stubborn);
  group.add(new GateThread("polite", true, &deaths));
  std::thread releaser(
      [&]
      {
        // Each polling round logs one line and sleeps 50 ms, so the third line comes after about
        // 100 ms. Only then does the gate open, which proves that stopAll() kept waiting.
        while (log.count("Thread \"stubborn\" is still running") < 3)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stubborn->release.set();
      });
  group.stopAll();
  releaser.join();
  EXPECT_EQ(deaths, 2);
  EXPECT_GE(log.count("Thread \"stubborn\" is still running"), 3u);
  // the group takes new threads afterwards
  group.add(new GateThread("again", true, &deaths));
}

TEST(KeThreadGroup, DestructorStopsEverythingIncludingQueued)
{
  std::atomic<int> deaths{0};
  {
    // With one slot the second thread never runs; the count of 2 shows that the queue is deleted
    // as well.
    KeThreadGroup group(1);
    group.add(new GateThread("run", true, &deaths));
    group.add(new GateThread("queued", true, &deaths));
  }
  EXPECT_EQ(deaths, 2);
}

TEST(KeThreadGroup, ConcurrentAddsAndContains)
{
  std::atomic<int> deaths{0};
  {
    KeThreadGroup group;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; t++)
      adders.emplace_back(
          [&]
          {
            for (int i = 0; i < 10; i++)
            {
              auto *g = new GateThread("adder", true, &deaths);
              g->release.set();
              group.add(g);
              // The result is not checked: another adder's reap() may already have deleted g. The
              // pointer is only compared, not dereferenced.
              group.contains(g);
            }
          });
    for (auto &a : adders)
      a.join();
  }
  // 4 adders with 10 threads each give 40 deaths, counted once the group's destructor has deleted
  // those not yet reaped.
  EXPECT_EQ(deaths, 40);
}

TEST(KeSleep, ZeroStillYields)
{
  auto start = std::chrono::steady_clock::now();
  ke_sleep_ms(0);
  // Even a sleep of 0 has to take at least 30 microseconds, so it may not return at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(30));
  start = std::chrono::steady_clock::now();
  ke_sleep_ms(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(KeTempHolder, CreatesPrivateFileAndRemovesIt)
{
  testutil::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  // Lives outside the holder's scope so that the file's removal can be checked afterwards.
  std::string path;
  {
    KeTempHolder holder;
    ASSERT_TRUE(holder.create({'k', 'e', 'y'}));
    path = holder.path().str();
    EXPECT_EQ(KePath(path).parent().str(), dir.path());
    EXPECT_EQ(testutil::read_file(path), "key");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    KeLogCapture log;
    // A second create() must refuse and leave the first file's content as it was.
    EXPECT_FALSE(holder.create({'x'}));
    EXPECT_TRUE(log.contains("Temp holder already created"));
    EXPECT_EQ(testutil::read_file(path), "key");
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  unsetenv("TMPDIR");
}

TEST(KeTempHolder, NeverFollowsPlantedLinks)
{
  // Whatever names an attacker plants, the holder makes a new file of its own.
  testutil::TempDir dir, victim;
  setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string target = victim.file("target");
  ASSERT_TRUE(testutil::write_file(target, "precious"));
  srand(1);
  for (int i = 0; i < 50; i++)
    symlink(target.c_str(), ke_temp_file_name().c_str());
  {
    KeTempHolder holder;
    ASSERT_TRUE(holder.create({'s', 'e', 'c', 'r', 'e', 't'}));
    struct stat st;
    // lstat() describes a link itself, not its target, so the regular file check fails if the
    // holder's path is a link.
    ASSERT_EQ(lstat(holder.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(testutil::read_file(target), "precious");
  unsetenv("TMPDIR");
}

TEST(KeTempHolder, FailureInMissingTempFolderIsLogged)
{
  testutil::TempDir dir;
  // The test does not create this folder, so create() has to fail, leave the path empty and log
  // something.
  setenv("TMPDIR", dir.file("missing").c_str(), 1);
  KeLogCapture log;
  KeTempHolder holder;
  EXPECT_FALSE(holder.create({'x'}));
  EXPECT_TRUE(holder.path().empty());
  EXPECT_FALSE(log.all().empty());
  unsetenv("TMPDIR");
}

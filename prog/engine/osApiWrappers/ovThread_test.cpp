#include "prog/engine/osApiWrappers/ovThread.h"

#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osEvent.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "testing/testUtil.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/resource.h>

namespace
{
// A thread whose execute is a callable; it stops its run before its members go.
class FnThread : public OvThread
{
public:
  explicit FnThread(std::function<void(FnThread &)> fn, const char *name = "fn", size_t stack = 64 << 10, int priority = 0)
      : OvThread(name, stack, priority), body(std::move(fn))
  {
  }
  ~FnThread() override { terminate(true, -1); }
  void execute() override { body(*this); }
  bool stopRequested() const { return terminating.load() != 0; }

private:
  std::function<void(FnThread &)> body;
};

void wait_for_stop(FnThread &t)
{
  while (!t.stopRequested())
    sleep_ms(1);
}

// Asks Python (another process) for the comm name and nice value of one of our threads.
std::string python_thread_facts(int64_t tid)
{
  testutil::ProcessResult r = testutil::run_python("import os, sys\n"
                                                   "pid, tid = os.getppid(), int(sys.argv[1])\n"
                                                   "comm = open(f'/proc/{pid}/task/{tid}/comm').read().strip()\n"
                                                   "print(comm, os.getpriority(os.PRIO_PROCESS, tid), sep='|')\n",
                                                   {std::to_string(tid)});
  return r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : "python failed";
}

bool may_raise_priority()
{
  // CAP_SYS_NICE is capability 23.
  std::string status = testutil::read_file("/proc/self/status");
  size_t at = status.find("CapEff:");
  if (at == std::string::npos)
    return false;
  unsigned long long caps = strtoull(status.c_str() + at + 7, nullptr, 16);
  return (caps >> 23) & 1;
}
} // namespace

TEST(OvThread, NamesAreDefaultedAndCut)
{
  FnThread unnamed([](FnThread &) {}, nullptr);
  EXPECT_STREQ(unnamed.getName(), "OvThread");
  const char *longName = "0123456789012345678901234567890123456789";
  FnThread cut([](FnThread &) {}, longName);
  EXPECT_EQ(std::string(cut.getName()), std::string(longName, 31));
  EXPECT_FALSE(cut.isThreadStarted());
  EXPECT_FALSE(cut.isThreadRunning());
}

TEST(OvThread, NameStackAndPriorityReachTheOsThread)
{
  struct Seen
  {
    std::atomic<int64_t> tid{0};
    size_t stackSize = 0;
  };
  for (int delta : {-3, 0, 2})
  {
    SCOPED_TRACE(delta);
    if (delta > 0 && !may_raise_priority())
      continue;
    errno = 0;
    const int baseNice = getpriority(PRIO_PROCESS, 0);
    Seen seen;
    OsEvent checked;
    event_create(&checked, "checked");
    FnThread t(
        [&](FnThread &)
        {
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &seen.stackSize);
          pthread_attr_destroy(&attr);
          seen.tid = get_current_thread_id();
          event_wait(&checked, OS_WAIT_INFINITE);
        },
        "worker-with-a-long-name", 300 << 10, delta);
    EXPECT_EQ(t.getStackSize(), size_t(600 << 10));
    ASSERT_TRUE(t.start());
    while (seen.tid.load() == 0)
      sleep_ms(1);

    // The kernel keeps the first 15 characters of the name.
    int expectedNice = std::clamp(baseNice - delta, -20, 19);
    EXPECT_EQ(python_thread_facts(seen.tid), "worker-with-a-l|" + std::to_string(expectedNice));
    event_signal(&checked);
    t.terminate(true, -1);
    EXPECT_GE(seen.stackSize, size_t(600 << 10));
    event_destroy(&checked);
  }
}

TEST(OvThread, StartTwiceFailsAndTerminateJoins)
{
  std::atomic<bool> returned{false};
  FnThread t(
      [&](FnThread &self)
      {
        wait_for_stop(self);
        sleep_ms(30);
        returned = true;
      });
  ASSERT_TRUE(t.start());
  EXPECT_TRUE(t.isThreadRunning());
  EXPECT_FALSE(t.start());
  t.terminate(true, -1);
  EXPECT_TRUE(returned.load()) << "terminate(true, -1) returns after execute has returned";
  EXPECT_FALSE(t.isThreadStarted());
}

TEST(OvThread, WakeUpEventReachesAWaitingThread)
{
  OsEvent wake;
  event_create(&wake, "wake");
  std::atomic<int> waitResult{-100};
  FnThread t([&](FnThread &) { waitResult = event_wait(&wake, OS_WAIT_INFINITE); });
  ASSERT_TRUE(t.start());
  sleep_ms(20);
  t.terminate(true, -1, &wake);
  EXPECT_EQ(waitResult.load(), 0);
  event_destroy(&wake);
}

TEST(OvThread, RestartAfterTerminateNeverOverlapsTheOldRun)
{
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
  std::atomic<bool> released{false};
  FnThread t(
      [&](FnThread &self)
      {
        if (inside.fetch_add(1) != 0)
          overlaps++;
        runs++;
        wait_for_stop(self);
        // Still busy after being asked to stop: held until the test has looked, however
        // long a loaded machine keeps the test thread inside terminate, then a bit more.
        while (!released.load())
          sleep_ms(1);
        sleep_ms(20);
        inside.fetch_sub(1);
      });
  for (int round = 0; round < 5; round++)
  {
    released = false;
    ASSERT_TRUE(t.start()) << round;
    sleep_ms(5);
    // Only asks: the old run is still inside execute, so the object stays started
    // and a restart is refused until the run has ended.
    t.terminate(false);
    EXPECT_TRUE(t.isThreadStarted());
    EXPECT_FALSE(t.start());
    released = true;
    t.terminate(true, 5);
    if (t.isThreadStarted())
      t.terminate(true, -1);
    EXPECT_FALSE(t.isThreadStarted());
  }
  EXPECT_EQ(runs.load(), 5);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(OvThread, FinishedThreadIsReapedByTerminateAndCanRunAgain)
{
  std::atomic<int> runs{0};
  FnThread t([&](FnThread &) { runs++; });
  for (int round = 1; round <= 3; round++)
  {
    ASSERT_TRUE(t.start());
    while (t.isThreadRunning())
      sleep_ms(1);
    EXPECT_TRUE(t.isThreadStarted()) << "finished, not yet reaped";
    EXPECT_FALSE(t.start());
    t.terminate(false);
    EXPECT_FALSE(t.isThreadStarted());
    EXPECT_EQ(runs.load(), round);
  }
}

TEST(OvThread, DeletingARunningThreadWaitsForIt)
{
  // Under AddressSanitizer a thread left running over a freed object would be a
  // use after free; the destructor must wait for the run to end.
  std::atomic<bool> ended{false};
  auto t = std::make_unique<FnThread>(
      [&](FnThread &self)
      {
        wait_for_stop(self);
        sleep_ms(20);
        ended = true;
      });
  ASSERT_TRUE(t->start());
  t->terminate(false);
  t.reset();
  EXPECT_TRUE(ended.load());
}

TEST(OvThread, ThreadMayStopAndDeleteItself)
{
  std::atomic<bool> deleted{false};
  class SelfDeleting : public OvThread
  {
  public:
    explicit SelfDeleting(std::atomic<bool> &flag) : OvThread("self"), done(flag) {}
    void execute() override
    {
      terminate(true, -1); // cannot wait for itself: only asks
      std::atomic<bool> &flag = done;
      delete this;
      flag = true;
    }

  private:
    std::atomic<bool> &done;
  };
  ASSERT_TRUE((new SelfDeleting(deleted))->start());
  while (!deleted.load())
    sleep_ms(1);
  sleep_ms(20); // let the entry finish without touching the freed object
}

TEST(OvThread, TerminateAllStopsEveryListedThread)
{
  std::vector<std::unique_ptr<FnThread>> threads;
  for (int i = 0; i < 4; i++)
  {
    threads.push_back(std::make_unique<FnThread>([](FnThread &self) { wait_for_stop(self); }));
    ASSERT_TRUE(threads.back()->start());
  }
  terminate_all_threads(true, 5000);
  for (auto &t : threads)
    EXPECT_FALSE(t->isThreadStarted());
}

TEST(OvThread, FailureToCreateLeavesTheThreadIdleAndIsLogged)
{
  FnThread huge([](FnThread &) {}, "huge", size_t(1) << 62);
  LogCapture log;
  EXPECT_FALSE(huge.start());
  const std::vector<LogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].code, LOGLEVEL_ERR);
  // The stack size and the error number are the platform's; the rest of the line is fixed.
  int stackKb = 0, err = 0;
  ASSERT_EQ(
      sscanf(lines[0].text.c_str(), "Failed to start thread <huge> stackSize/flexa=%d/-1 KB with error %d:", &stackKb, &err), 2)
      << lines[0].text;
  char expected[256];
  snprintf(expected, sizeof(expected), "Failed to start thread <huge> stackSize/flexa=%d/-1 KB with error %d: %s", stackKb, err,
           strerror(err));
  EXPECT_EQ(lines[0].text, expected);
  EXPECT_FALSE(huge.isThreadStarted());
}

TEST(OvThread, TimeSharingPriorityMapsToNice)
{
  // On the calling thread itself: lowering always works.
  std::atomic<int> niceAfter{100};
  std::atomic<bool> answered{false};
  std::thread(
      [&]
      {
        errno = 0;
        int before = getpriority(PRIO_PROCESS, gettid());
        answered = apply_thread_priority(-4, "lower");
        niceAfter = getpriority(PRIO_PROCESS, gettid()) - before;
      })
      .join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(niceAfter.load(), 4);
}

#include "prog/engine/osApiWrappers/threadStackDump.h"

#include "prog/engine/osApiWrappers/mainThread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
    n++;
  return n;
}
} // namespace

TEST(ThreadStackDump, DumpsOnlyTheCallingThread)
{
  for (intptr_t id : {intptr_t(0), intptr_t(-1), intptr_t(get_current_thread_id())})
  {
    ::testing::internal::CaptureStderr();
    dump_thread_call_stack(id);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("======> thread 0x%x(%d) callstack: %s"), std::string::npos) << log;
    EXPECT_NE(log.find("Call stack ("), std::string::npos) << log;
    EXPECT_NE(log.find("ThreadStackDump_DumpsOnlyTheCallingThread"), std::string::npos) << log;
  }
  ::testing::internal::CaptureStderr();
  dump_thread_call_stack(intptr_t(get_current_thread_id()) + 100000);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Can dump only current thread's stack!"), std::string::npos);
}

TEST(ThreadStackDump, AllThreadsDumpAndCtrlCKeepsItsHandler)
{
  struct sigaction before = {};
  sigaction(SIGINT, nullptr, &before);

  constexpr int EXTRA_THREADS = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < EXTRA_THREADS; i++)
    threads.emplace_back(
        [&]
        {
          started++;
          while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
  while (started.load() < EXTRA_THREADS)
    std::this_thread::yield();

  ::testing::internal::CaptureStderr();
  dump_all_thread_call_stacks();
  const std::string log = ::testing::internal::GetCapturedStderr();
  stop = true;
  for (std::thread &t : threads)
    t.join();

  EXPECT_GE(count_of(log, "Call stack ("), size_t(EXTRA_THREADS + 1)) << log;
  EXPECT_EQ(log.find("did not dump"), std::string::npos) << log;
  struct sigaction after = {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

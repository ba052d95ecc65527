/*
 * Captures the log around both dump functions and checks the lines they write. The first test
 * passes each id that stands for the calling thread, then a foreign one, which is refused. The
 * second keeps extra threads alive during a full dump and compares the SIGINT handler before and
 * after, because the dump replaces it while it runs.
 */
#include "prog/engine/osApiWrappers/threadStackDump.h"

#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Counts matches that do not overlap; what must not be empty, or the position would never advance.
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
  LogCapture log;
  for (intptr_t id : {intptr_t(0), intptr_t(-1), intptr_t(get_current_thread_id())})
  {
    log.clear();
    dump_thread_call_stack(id);
    const std::vector<LogCapture::Line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].code, LOGLEVEL_DEBUG);
    // "%x" takes the handle's low 32 bits, as the C library does with any wider value.
    char head[96];
    snprintf(head, sizeof(head), "======> thread 0x%x(%lld) callstack: Call stack (", unsigned(uint64_t(pthread_self())),
             (long long)id);
    // rfind from position 0 can only match at the start, which makes this a prefix check.
    EXPECT_EQ(lines[0].text.rfind(head, 0), 0u) << head << " vs " << lines[0].text;
    EXPECT_NE(lines[0].text.find("ThreadStackDump_DumpsOnlyTheCallingThread"), std::string::npos) << lines[0].text;
  }
  log.clear();
  dump_thread_call_stack(intptr_t(get_current_thread_id()) + 100000);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Can dump only current thread's stack!")) << log.text();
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
  // Once this loop ends, each extra thread is in its body, and stop stays false until the log is
  // read, so none exits during the dump.
  while (started.load() < EXTRA_THREADS)
    std::this_thread::yield();

  LogCapture capture;
  dump_all_thread_call_stacks();
  const std::string log = capture.text();
  stop = true;
  for (std::thread &t : threads)
    t.join();

  // A lower bound, since the process may have threads besides these 3 and the caller.
  EXPECT_GE(count_of(log, "callstack: Call stack ("), size_t(EXTRA_THREADS + 1)) << log;
  EXPECT_EQ(log.find("did not dump"), std::string::npos) << log;
  struct sigaction after = {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

#include "prog/engine/osApiWrappers/mainThread.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// The kernel's id of the calling thread, from /proc/thread-self ("<pid>/task/<tid>").
int64_t kernel_thread_id()
{
  char link[PATH_MAX];
  ssize_t n = readlink("/proc/thread-self", link, sizeof(link) - 1);
  if (n <= 0)
    return -1;
  link[n] = '\0';
  std::string path(link);
  return std::stoll(path.substr(path.rfind('/') + 1));
}
} // namespace

TEST(MainThread, ThreadIdsAreTheKernelIds)
{
  EXPECT_EQ(get_current_thread_id(), kernel_thread_id());
  EXPECT_EQ(get_current_thread_id(), int64_t(getpid())) << "gtest runs on the process's first thread";
  int64_t other = 0, otherKernel = -1;
  std::thread(
      [&]
      {
        other = get_current_thread_id();
        otherKernel = kernel_thread_id();
      })
      .join();
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, get_current_thread_id());
}

TEST(MainThread, NoThreadIsMainBeforeMarking)
{
  // A fresh process (the threadsafe style re-runs the binary for this test alone), so
  // marks left by other tests of this binary do not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(get_main_thread_id() == 0 && !*main_thread_flag() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(MainThread, OnlyTheMarkedThreadHasTheFlag)
{
  mark_main_thread();
  EXPECT_TRUE(*main_thread_flag());
  EXPECT_EQ(get_main_thread_id(), get_current_thread_id());

  bool otherFlag = true;
  int64_t mainSeenByOther = 0;
  std::thread(
      [&]
      {
        otherFlag = *main_thread_flag();
        mainSeenByOther = get_main_thread_id();
      })
      .join();
  EXPECT_FALSE(otherFlag);
  EXPECT_EQ(mainSeenByOther, get_current_thread_id());
}

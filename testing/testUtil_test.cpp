/*
 * Checks the process and temporary folder helpers against real commands such as tr, ln and test,
 * including that removing a tree leaves the target of a link inside it alone.
 */
#include "testing/testUtil.h"

#include <gtest/gtest.h>

TEST(TestUtil, RunsProcessWithInputAndCapturesOutput)
{
  testutil::ProcessResult r = testutil::run_process({"tr", "a-z", "A-Z"}, "hello");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "HELLO");
  EXPECT_EQ(testutil::run_python("import sys; sys.exit(3)").exitCode, 3);
}

TEST(TestUtil, TempDirRemovesItsTreeWithoutFollowingLinks)
{
  testutil::TempDir outside;
  ASSERT_TRUE(testutil::write_file(outside.file("keep"), "x"));
  // Declared outside the block so that the path can still be examined after the destructor has
  // run.
  std::string inner;
  {
    testutil::TempDir dir;
    inner = dir.path();
    ASSERT_EQ(testutil::run_process({"ln", "-s", outside.path(), dir.file("link")}).exitCode, 0);
  }
  EXPECT_EQ(testutil::run_process({"test", "-e", inner}).exitCode, 1);
  EXPECT_EQ(testutil::read_file(outside.file("keep")), "x");
}

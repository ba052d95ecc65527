/*
 * Exercises the base-path list through its public functions: order, duplicates, the slot and pool
 * limits, the cursor walk and the image flags. The list is global to the process, so the fixture
 * empties it around each test. Most tests compare the whole walked list, which also shows that
 * refused adds changed nothing.
 */
#include "prog/engine/ioSys/basePath.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
class BasePathTest : public ::testing::Test
{
protected:
  MountPathPrefixQuery saved = get_base_path_mount_query();
  void SetUp() override { clear_base_paths(); }
  void TearDown() override
  {
    set_base_path_mount_query(saved);
    clear_base_paths();
  }

  // Walks with a cursor from 0 until null, so the result is in search order and holds only what a
  // reader would meet.
  static std::vector<std::string> listed()
  {
    std::vector<std::string> out;
    unsigned cursor = 0;
    while (const char *p = next_base_path(&cursor))
      out.push_back(p);
    return out;
  }
};

TEST_F(BasePathTest, RefusesDuplicatesIgnoringCase)
{
  EXPECT_TRUE(add_base_path("game/"));
  EXPECT_FALSE(add_base_path("Game/"));
  EXPECT_FALSE(add_base_path("GAME/", true));
  EXPECT_TRUE(add_base_path(""));
  // The empty path counts as a path like any other, so it too can be listed only once.
  EXPECT_FALSE(add_base_path(""));
  EXPECT_FALSE(add_base_path(nullptr));
  EXPECT_EQ(listed(), (std::vector<std::string>{"game/", ""}));
}

TEST_F(BasePathTest, AddsAtFrontAndEnd)
{
  ASSERT_TRUE(add_base_path("b/"));
  ASSERT_TRUE(add_base_path("c/"));
  ASSERT_TRUE(add_base_path("a/", true));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a/", "b/", "c/"}));
}

TEST_F(BasePathTest, SixtyFifthPathAndFrontOfFullListFail)
{
  // The 64 short texts take 310 bytes with their terminators, so the refusals below come from the
  // slots and not from the pool.
  for (int i = 0; i < MAX_BASE_PATHS; i++)
    ASSERT_TRUE(add_base_path(("p" + std::to_string(i) + "/").c_str()));
  EXPECT_FALSE(add_base_path("extra/"));
  EXPECT_FALSE(add_base_path("front/", true));
  std::vector<std::string> l = listed();
  ASSERT_EQ(l.size(), size_t(MAX_BASE_PATHS));
  EXPECT_EQ(l.front(), "p0/");
  EXPECT_EQ(l.back(), "p63/");
}

TEST_F(BasePathTest, NextBasePathWalksThenParksCursorAt64)
{
  add_base_path("a/");
  add_base_path("b/");
  add_base_path("c/");
  unsigned cursor = 0;
  EXPECT_STREQ(next_base_path(&cursor), "a/");
  EXPECT_EQ(cursor, 1u);
  EXPECT_STREQ(next_base_path(&cursor), "b/");
  EXPECT_STREQ(next_base_path(&cursor), "c/");
  EXPECT_EQ(next_base_path(&cursor), nullptr);
  EXPECT_EQ(cursor, 64u);
  // A cursor beyond 64 is left as it is, not pulled back to 64.
  cursor = 100;
  EXPECT_EQ(next_base_path(&cursor), nullptr);
  EXPECT_EQ(cursor, 100u);
}

TEST_F(BasePathTest, RemoveKeepsListCompactAndReturnsPooledText)
{
  add_base_path("a/");
  add_base_path("b/");
  add_base_path("c/");
  // The search ignores case, but the text returned is the one stored by the add.
  const char *removed = remove_base_path("B/");
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, "b/");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a/", "c/"}));
  EXPECT_EQ(get_base_path(2), nullptr);
  EXPECT_EQ(remove_base_path("b/"), nullptr);
}

TEST_F(BasePathTest, FullPoolFailsUntilARemovalAllowsCompaction)
{
  // Three paths of 1364 characters (+1 terminator each) leave 1 byte of the 4096.
  std::string big(1364, 'x');
  std::vector<std::string> paths;
  for (char c : {'a', 'b', 'c'})
  {
    paths.push_back(big);
    paths.back()[0] = c;
    ASSERT_TRUE(add_base_path(paths.back().c_str()));
  }
  // "d/" needs 3 bytes and 1 is free. Nothing has been removed yet, so compaction is not even
  // tried.
  EXPECT_FALSE(add_base_path("d/"));
  EXPECT_FALSE(add_base_path("d/", true));
  EXPECT_EQ(listed().size(), 3u);

  // Dropping the middle path leaves a gap of 1365 bytes that only compaction can join to the free
  // end. The list check then proves that the third path's text survived being moved.
  ASSERT_NE(remove_base_path(paths[1].c_str()), nullptr);
  EXPECT_TRUE(add_base_path("d/"));
  EXPECT_EQ(listed(), (std::vector<std::string>{paths[0], paths[2], "d/"}));
  // Still too big after compaction: refused, list untouched.
  ASSERT_NE(remove_base_path("d/"), nullptr);
  // This needs 2001 bytes, but two long paths occupy 2730 of the 4096, which leaves 1366.
  EXPECT_FALSE(add_base_path(std::string(2000, 'y').c_str()));
  EXPECT_EQ(listed(), (std::vector<std::string>{paths[0], paths[2]}));
}

TEST_F(BasePathTest, ClearEmptiesListAndPool)
{
  add_base_path(std::string(4000, 'q').c_str());
  clear_base_paths();
  EXPECT_EQ(next_base_path(std::make_unique<unsigned>(0).get()), nullptr);
  // Each text takes 4001 bytes, so the second fits only if clearing also gave back the pool.
  EXPECT_TRUE(add_base_path(std::string(4000, 'r').c_str()));
}

bool mounted_under(const char *base, int len)
{
  // Stands for one image mounted at "game/res/": the 5 bytes of "game/" match its start, "other/"
  // does not.
  return strncmp("game/res/", base, size_t(len)) == 0;
}

TEST_F(BasePathTest, ImageFlagsFollowListAndMountQuery)
{
  add_base_path("game/");
  add_base_path("");
  add_base_path("other/");
  EXPECT_FALSE(base_path_image_flag(0));
  EXPECT_TRUE(base_path_image_flag(1));
  EXPECT_FALSE(base_path_image_flag(2));

  set_base_path_mount_query(mounted_under);
  // Installing the query does not touch the flags, so they must be recomputed before the checks.
  update_base_path_image_flags();
  EXPECT_TRUE(base_path_image_flag(0));
  EXPECT_FALSE(base_path_image_flag(2));
  EXPECT_FALSE(base_path_image_flag(3));
  EXPECT_FALSE(base_path_image_flag(-1));

  remove_base_path("game/");
  // The empty path has moved from slot 1 to slot 0 and "other/" to slot 1, and the flags must
  // match the new slots.
  EXPECT_TRUE(base_path_image_flag(0));
  EXPECT_FALSE(base_path_image_flag(1));
}
} // namespace

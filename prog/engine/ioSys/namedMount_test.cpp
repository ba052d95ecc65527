/*
 * Exercises the mount table through its public functions: how folders and names are normalised,
 * how paths are split, and what is logged. The table outlives a single test, so the fixture
 * removes the shared names afterwards, and tests that use other valid names remove those
 * themselves. Expected log lines are caught with LogCapture.
 */
#include "prog/engine/ioSys/namedMount.h"

#include "prog/engine/log/logCapture.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace
{
class NamedMountTest : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // A mount left behind would leak into later tests; the dump test, for one, expects exactly two
    // entries. Removing a name that was never set does nothing, so one list serves all the tests.
    for (const char *n : {"data", "res", "root", "nm", "_x9", "a"})
      set_named_mount(n, nullptr);
  }
};

TEST_F(NamedMountTest, FolderIsStoredWithoutTrailingSeparators)
{
  struct Case
  {
    const char *folder, *stored;
  } cases[] = {
      {"res\\", "res"}, {"res/", "res"}, {"res//", "res"}, {".", ""}, {"./", ""}, {"", ""}, {"/", "/"}, {"a/b", "a/b"},
  };
  for (const Case &c : cases)
  {
    set_named_mount("data", c.folder);
    ASSERT_NE(get_named_mount("data"), nullptr) << c.folder;
    EXPECT_STREQ(get_named_mount("data"), c.stored) << c.folder;
  }
}

TEST_F(NamedMountTest, NamesFollowTheCharacterRules)
{
  set_named_mount("%res", "r");
  EXPECT_STREQ(get_named_mount("res"), "r");
  set_named_mount("_x9", "x");
  EXPECT_STREQ(get_named_mount("_x9"), "x");
  // The empty name is valid and is removed here, because TearDown does not list it.
  set_named_mount("", "empty");
  EXPECT_STREQ(get_named_mount(""), "empty");
  set_named_mount("", nullptr);

  // These hold a character outside the ASCII letters, digits and '_', so nothing is stored and the
  // lookup finds nothing.
  for (const char *bad : {"da-ta", "da ta", "da/ta", "dätä"})
  {
    set_named_mount(bad, "x");
    EXPECT_EQ(get_named_mount(bad), nullptr) << bad;
  }
  // 64 characters is one too many; dropping one gives 63, the longest name accepted.
  std::string longName(MAX_NAMED_MOUNT_NAME_LEN, 'n');
  set_named_mount(longName.c_str(), "x");
  EXPECT_EQ(get_named_mount(longName.c_str()), nullptr);
  longName.pop_back();
  set_named_mount(longName.c_str(), "x");
  EXPECT_STREQ(get_named_mount(longName.c_str()), "x");
  set_named_mount(longName.c_str(), nullptr);
}

TEST_F(NamedMountTest, NamesAreCaseSensitiveAndRemovable)
{
  set_named_mount("data", "res");
  EXPECT_EQ(get_named_mount("Data"), nullptr);
  set_named_mount("data", nullptr);
  EXPECT_EQ(get_named_mount("data"), nullptr);
  // Removing a mount that is already gone must be harmless.
  set_named_mount("data", nullptr);
}

TEST_F(NamedMountTest, GetByLengthLooksAtThePrefixOnly)
{
  set_named_mount("data", "res");
  EXPECT_STREQ(get_named_mount("data/a.blk", 4), "res");
  EXPECT_STREQ(get_named_mount("data", 4), "res");
  // Three bytes make the name "dat", which is not registered; a partial name does not match.
  EXPECT_EQ(get_named_mount("data", 3), nullptr);
  EXPECT_EQ(get_named_mount("data", -2), nullptr);
  EXPECT_EQ(get_named_mount(nullptr), nullptr);
}

TEST_F(NamedMountTest, ResolveSplitsFolderAndRestKeepingOneSeparator)
{
  set_named_mount("data", "res");
  set_named_mount("nm", ".");
  struct Case
  {
    const char *path, *folder, *rest;
  } cases[] = {
      {"%data/a.blk", "res", "/a.blk"},   {"%data", "res", ""},
      {"%nm/a.blk", "", "a.blk"},         {"%nm", "", ""},
      {"plain/a.blk", "", "plain/a.blk"}, {"/abs/a.blk", "", "/abs/a.blk"},
  };
  for (const Case &c : cases)
  {
    // The starting value shows that the function writes the folder itself, also when there is no
    // mount to resolve.
    const char *folder = "unset";
    const char *rest = resolve_named_mount_in_path(c.path, folder);
    EXPECT_STREQ(folder, c.folder) << c.path;
    EXPECT_STREQ(rest, c.rest) << c.path;
  }
  const char *folder = "unset";
  EXPECT_EQ(resolve_named_mount_in_path(nullptr, folder), nullptr);
  EXPECT_STREQ(folder, "");
}

TEST_F(NamedMountTest, UnknownMountIsLoggedAndLeavesTheWholePath)
{
  const char *path = "%nope/a.blk";
  const char *folder = "unset";
  LogCapture log;
  const char *rest = resolve_named_mount_in_path(path, folder);
  // This compares pointers: the caller gets its own path back, with the '%' still in place.
  EXPECT_EQ(rest, path);
  EXPECT_STREQ(folder, "");
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "named mount <nope> not set for %nope/a.blk")) << log.text();

  log.clear();
  // Without a slash the message has no "for" part, as the name is already the whole path.
  rest = resolve_named_mount_in_path("%nope", folder);
  EXPECT_STREQ(rest, "%nope");
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "named mount <nope> not set")) << log.text();
}

TEST_F(NamedMountTest, IsSetForPath)
{
  set_named_mount("data", "res");
  EXPECT_TRUE(is_named_mount_set_for_path(nullptr));
  EXPECT_TRUE(is_named_mount_set_for_path("plain/x"));
  EXPECT_TRUE(is_named_mount_set_for_path("%data/x"));
  EXPECT_TRUE(is_named_mount_set_for_path("%data"));
  EXPECT_FALSE(is_named_mount_set_for_path("%nope/x"));
  // The name up to the slash must match in full, so "dat" does not find "data".
  EXPECT_FALSE(is_named_mount_set_for_path("%dat/x"));
}

TEST_F(NamedMountTest, FindByFolderMatchesFolderPrefix)
{
  set_named_mount("data", "game/res");
  EXPECT_STREQ(find_named_mount_by_folder("game/res/a.blk"), "data");
  // The path is shorter than the stored folder, so the folder cannot be its prefix.
  EXPECT_EQ(find_named_mount_by_folder("game/re"), nullptr);
  EXPECT_EQ(find_named_mount_by_folder(nullptr), nullptr);
  // Stored as "", this folder is a prefix of everything. "game/res" does not match "anything", so
  // the result does not hang on table order.
  set_named_mount("root", ".");
  EXPECT_STREQ(find_named_mount_by_folder("anything"), "root");
}

TEST_F(NamedMountTest, DumpListsMountsSortedByName)
{
  // Registered in reverse order, so the order checked below has to come from sorting.
  set_named_mount("res", "r");
  set_named_mount("data", "d");
  LogCapture capture;
  dump_named_mounts();
  const std::string log = capture.text();
  EXPECT_TRUE(capture.has_line(LOGLEVEL_DEBUG, "registered 2 named mount(s):")) << log;
  // The newlines around the text pin down whole lines, and the two offsets then show which comes
  // first.
  size_t d = log.find("\n  %data = d\n"), r = log.find("\n  %res = r\n");
  ASSERT_NE(d, std::string::npos) << log;
  ASSERT_NE(r, std::string::npos) << log;
  EXPECT_LT(d, r);
  for (const LogCapture::Line &line : capture.lines())
    EXPECT_EQ(line.code, LOGLEVEL_DEBUG) << line.text;
}
} // namespace

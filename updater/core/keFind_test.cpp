/*
 * Builds small trees on disk, then compares searches and removals with exact relative paths, with
 * the find command or with the logged lines. Expected lists have to follow the ordering of
 * KePathSet, because relative keeps the order of the set. The removal tests also place files
 * outside the removed tree, as similarly named siblings or behind a link, and check that they
 * survive.
 */
#include "updater/core/keFind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "testing/testUtil.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/keText.h"

namespace
{
using Strings = std::vector<std::string>;

// Paths relative to the folder, in the set's order.
Strings relative(const KePathSet &found, const std::string &folder)
{
  // Each path must begin with the folder and one slash: for the folder "/t/x" the cut is at 5, and
  // "/t/x/sub/c" becomes "sub/c".
  Strings out;
  for (const KePath &p : found)
    out.push_back(p.str().substr(folder.size() + 1));
  return out;
}

// Each file holds its own relative name as content. A failed ASSERT leaves only this function: the
// failure is recorded, but the calling test goes on.
void make_tree(const std::string &root, const Strings &files)
{
  for (const std::string &f : files)
  {
    KePath p(root + "/" + f);
    ASSERT_TRUE(ke_create_folders(p.parent()));
    ASSERT_TRUE(testutil::write_file(p.str(), f));
  }
}
} // namespace

TEST(KeFind, PatternsAndHiddenEntries)
{
  testutil::TempDir dir;
  make_tree(dir.path(), {"a1", ".a1", "b.txt", "sub/c.txt", "sub/.hid/d.txt"});
  EXPECT_EQ(relative(ke_find_files(KePath(dir.path()), "*", false), dir.path()), (Strings{".a1", "a1", "b.txt"}));
  // The pattern does not start with "*", so no second search for hidden names is made and .a1
  // stays out.
  EXPECT_EQ(relative(ke_find_files(KePath(dir.path()), "a*", false), dir.path()), (Strings{"a1"}));
  // The descent lists folders with "*" and ".*" whatever the pattern is, so .hid is entered
  // although it does not match *.txt. It comes before c.txt because "." sorts before letters.
  EXPECT_EQ(relative(ke_find_files(KePath(dir.path()), "*.txt", true), dir.path()),
            (Strings{"b.txt", "sub/.hid/d.txt", "sub/c.txt"}));
  EXPECT_EQ(relative(ke_find_folders(KePath(dir.path()), "*", true), dir.path()), (Strings{"sub", "sub/.hid"}));
  // Brackets in the pattern keep their glob meaning; only those in the folder's name are escaped.
  EXPECT_EQ(relative(ke_find_files(KePath(dir.path()), "[ab]*", false), dir.path()), (Strings{"a1", "b.txt"}));
  EXPECT_TRUE(ke_find_files(KePath(dir.file("missing")), "*", true).empty());
}

TEST(KeFind, ExclusionsFilterResultsButNotDescent)
{
  testutil::TempDir dir;
  make_tree(dir.path(), {"keep.txt", "skip.log", "logs/x.txt", "logs/y.log"});
  // Exclusions are matched against each found path as a whole. logs/x.txt ends in neither ".log"
  // nor "/LOGS", so it stays even though its folder matches, while logs/y.log is dropped.
  auto found = ke_find_files_except(KePath(dir.path()), "*", {"*.log", "*/LOGS"}, true);
  EXPECT_EQ(relative(found, dir.path()), (Strings{"keep.txt", "logs/x.txt"}));
  auto folders = ke_find_folders_except(KePath(dir.path()), "*", {"*/logs"}, true);
  EXPECT_TRUE(folders.empty());
}

TEST(KeFind, RecursiveSearchAgreesWithFind)
{
  testutil::TempDir dir;
  Strings files;
  // The remainders spread 40 files over 15 folders, and every fourth has no extension: 7 gives
  // d2/s1/f7.bin and 8 gives d3/s2/f8.
  for (int i = 0; i < 40; i++)
    files.push_back("d" + std::to_string(i % 5) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i) +
                    (i % 4 ? ".bin" : ""));
  files.push_back(".top");
  files.push_back("d1/.h/x y");
  make_tree(dir.path(), files);
  auto r = testutil::run_process({"find", dir.path(), "-type", "f"});
  ASSERT_EQ(r.exitCode, 0);
  Strings theirs;
  for (const std::string &line : ke_split(r.out, '\n'))
    theirs.push_back(line);
  // The find command prints in no fixed order, so its paths go through the same set type to be
  // sorted by the same rule.
  KePathSet sorted;
  for (const std::string &t : theirs)
    sorted.insert(KePath(t));
  EXPECT_EQ(relative(ke_find_files(KePath(dir.path()), "*", true), dir.path()), relative(sorted, dir.path()));
}

TEST(KeFind, FolderNamesAreTakenLiterally)
{
  // Unescaped, "Game [EU]" would read as "Game " plus one of E or U, and "x?" would
  // match "xa": a search or removal there would reach into the decoy siblings.
  testutil::TempDir dir;
  // Each oddly named folder has a sibling that its name would match as a pattern, such as "sz" for
  // "s*".
  make_tree(dir.path(),
            {"Game [EU]/real.txt", "Game E/decoy.txt", "x?/real2.txt", "xa/decoy2.txt", "s*/r3.txt", "sz/decoy3.txt"});
  EXPECT_EQ(relative(ke_find_files(KePath(dir.file("Game [EU]")), "*", true), dir.file("Game [EU]")), (Strings{"real.txt"}));
  EXPECT_EQ(relative(ke_find_files(KePath(dir.file("x?")), "*", true), dir.file("x?")), (Strings{"real2.txt"}));
  EXPECT_EQ(relative(ke_find_files(KePath(dir.file("s*")), "*", false), dir.file("s*")), (Strings{"r3.txt"}));
  KeLogCapture log;
  EXPECT_TRUE(ke_remove_tree(KePath(dir.file("Game [EU]")), false));
  EXPECT_TRUE(ke_remove_tree(KePath(dir.file("x?")), false));
  EXPECT_TRUE(ke_remove_tree(KePath(dir.file("s*")), false));
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("Game E/decoy.txt"))));
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("xa/decoy2.txt"))));
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("sz/decoy3.txt"))));
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("Game [EU]"))));
}

TEST(KeFind, LinkCycleIsEnteredOnceMore)
{
  testutil::TempDir dir;
  make_tree(dir.path(), {"top/a.txt"});
  // The search enters top/loop and records both that path and its target top. Inside,
  // top/loop/loop is a new path but its target is already recorded, so the descent stops there
  // with a log line. That is why a.txt appears exactly twice.
  ASSERT_EQ(symlink(dir.file("top").c_str(), dir.file("top/loop").c_str()), 0);
  KeLogCapture log;
  auto found = ke_find_files(KePath(dir.file("top")), "*", true);
  EXPECT_EQ(relative(found, dir.file("top")), (Strings{"a.txt", "loop/a.txt"}));
  auto lines = log.all();
  bool reported =
      std::any_of(lines.begin(), lines.end(),
                  [](const std::string &l) { return l.find("was already visited during search") != std::string::npos; });
  EXPECT_TRUE(reported);
}

TEST(KeFind, DanglingLinkIsLoggedAndSkipped)
{
  testutil::TempDir dir;
  // A link can be created without its target. The search examines what the link points to, so it
  // gets ENOENT, which is 2.
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  KeLogCapture log;
  EXPECT_TRUE(ke_find_files(KePath(dir.path()), "*", false).empty());
  EXPECT_TRUE(log.contains("Couldn't read FS stat for " + dir.file("dangling") + ", error = 2"));
}

TEST(KeFind, RemoveTreeKeepsRootAndNeverFollowsLinks)
{
  testutil::TempDir dir;
  make_tree(dir.path(), {"tree/a", "tree/.b", "tree/sub/c", "elsewhere/keep.txt"});
  // Removal examines entries with lstat, so this link counts as a file and is unlinked, and the
  // folder it points to is never listed.
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("tree/sub/link").c_str()), 0);
  KeLogCapture log;
  EXPECT_TRUE(ke_remove_tree(KePath(dir.file("tree")), true));
  EXPECT_TRUE(ke_is_folder(dir.file("tree")));
  EXPECT_TRUE(ke_is_folder_empty(KePath(dir.file("tree"))));
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("elsewhere/keep.txt"))));
  // Files from all levels are removed first, in set order, and folders afterwards from the deepest
  // up. Comparing the whole log also proves that the kept root is not reported.
  const Strings expected = {"File " + dir.file("tree/.b") + " removed", "File " + dir.file("tree/a") + " removed",
                            "File " + dir.file("tree/sub/c") + " removed", "File " + dir.file("tree/sub/link") + " removed",
                            "Folder " + dir.file("tree/sub") + " removed"};
  EXPECT_EQ(log.all(), expected);
  log.clear();
  EXPECT_TRUE(ke_remove_tree(KePath(dir.file("tree")), false));
  // Removing the root itself is logged only on failure, so an already empty tree leaves no lines.
  EXPECT_TRUE(log.all().empty());
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("tree"))));
}

TEST(KeFind, RemoveTreeRemovesNamesDifferingOnlyInCase)
{
  testutil::TempDir dir;
  // KePath orders names without regard to case, so t/A and t/a compare equal. A plain set would
  // hold just one of them, and the other would keep its folder from being removed.
  make_tree(dir.path(), {"t/A", "t/a", "t/D/x", "t/d/y"});
  KeLogCapture log;
  EXPECT_TRUE(ke_remove_tree(KePath(dir.file("t")), false));
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("t"))));
}

TEST(KeFind, RemoveTreeReportsFailuresAndGoesOn)
{
  // An immutable file cannot be unlinked, not even by root.
  testutil::TempDir dir;
  // The locked file sorts between a and z, so the disappearance of z proves that the loop
  // continues after a failure.
  make_tree(dir.path(), {"t/a", "t/locked", "t/z"});
  const std::string locked = dir.file("t/locked");
  // Setting the flag needs privileges and support from the file system; without them the test has
  // nothing to show.
  if (testutil::run_process({"chattr", "+i", locked}).exitCode != 0)
    GTEST_SKIP() << "chattr +i not supported here";
  KeLogCapture log;
  bool removed = ke_remove_tree(KePath(dir.file("t")), false);
  // The flag has to be cleared before the test ends, or the file could not be deleted during
  // cleanup.
  testutil::run_process({"chattr", "-i", locked});
  EXPECT_FALSE(removed);
  EXPECT_TRUE(log.contains("Couldn't remove file " + locked));
  EXPECT_TRUE(log.contains("Couldn't delete file " + locked + ", error 1"));
  // The locked file is still inside, so the folder cannot be removed either, and both failures are
  // logged.
  EXPECT_TRUE(log.contains("Couldn't remove folder " + dir.file("t")));
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("t/a"))));
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("t/z"))));
}

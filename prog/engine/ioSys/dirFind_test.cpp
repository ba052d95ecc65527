/*
 * Runs directory searches over small trees made in temporary folders and compares the names,
 * attributes and base indexes they report. make_tree creates the files and collect drains a whole
 * search into a list; the fixture empties the global list of base paths around each test. Tests
 * that need single records or several open searches call the search functions directly.
 */
#include "prog/engine/ioSys/dirFind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/namedMount.h"
#include "testing/testUtil.h"

namespace
{
// The "data" written to each file is 4 bytes long, which the size check in a later test depends
// on.
void make_tree(const testutil::TempDir &dir, const std::vector<std::string> &files)
{
  for (const std::string &f : files)
  {
    std::string path = dir.file(f);
    // Starts past the temporary folder's own path, so only folders below it are made:
    // "d/sub/g.txt" creates d and then d/sub. For a folder that exists mkdir just fails, and the
    // result is ignored.
    for (size_t at = path.find('/', dir.path().size() + 1); at != std::string::npos; at = path.find('/', at + 1))
      ::mkdir(path.substr(0, at).c_str(), 0777);
    ASSERT_TRUE(testutil::write_file(path, "data"));
  }
}

// Marks folders with a trailing slash, so one list shows both names and attributes. `bases`
// receives one index for each name, in the same order.
std::vector<std::string> collect(const char *mask, uint32_t flags = 0, std::vector<int> *bases = nullptr)
{
  std::vector<std::string> names;
  FileFindData fd;
  if (!dir_find_first(mask, flags, &fd))
    return names;
  do
  {
    names.push_back(fd.name + std::string((fd.attr & FFA_FOLDER) ? "/" : ""));
    if (bases)
      bases->push_back(fd.baseIndex);
  } while (dir_find_next(&fd));
  dir_find_close(&fd);
  return names;
}

// Base paths are shared by the whole process, so they are cleared before and after each test to
// keep tests independent.
class DirFindTest : public ::testing::Test
{
protected:
  void SetUp() override { clear_base_paths(); }
  void TearDown() override { clear_base_paths(); }
  testutil::TempDir a, b;
};

TEST_F(DirFindTest, BasePathsAreSearchedInOrder)
{
  make_tree(a, {"d/1.txt", "d/2.txt", "d/x.bin"});
  make_tree(b, {"d/3.txt"});
  testutil::TempDir empty;
  add_base_path((empty.path() + "/").c_str()); // has no folder d: skipped
  add_base_path((a.path() + "/").c_str());
  add_base_path((b.path() + "/").c_str());
  std::vector<int> bases;
  std::vector<std::string> names = collect("d/*.txt", 0, &bases);
  ASSERT_EQ(names.size(), 3u);
  // readdir promises no order within a folder, so the first two names are compared as a set. The
  // third must come from the second tree and is checked by position.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{"1.txt", "2.txt"}));
  EXPECT_EQ(names[2], "3.txt");
  // Index 0 is missing because the empty folder has no d to open.
  EXPECT_EQ(bases, (std::vector<int>{1, 1, 2}));
}

TEST_F(DirFindTest, RecordCarriesStatusAndFolderAttribute)
{
  make_tree(a, {"f.txt", "sub/g.txt"});
  // An absolute mask, so no base path is needed and the index stays DIR_FIND_ABSOLUTE throughout.
  std::string mask = a.path() + "/*";
  FileFindData fd;
  ASSERT_TRUE(dir_find_first(mask.c_str(), DF_INCLUDE_FOLDERS, &fd));
  std::set<std::string> seen;
  do
  {
    struct stat st;
    ASSERT_EQ(stat(a.file(fd.name).c_str(), &st), 0);
    EXPECT_EQ(fd.baseIndex, DIR_FIND_ABSOLUTE);
    EXPECT_EQ(fd.mtime, int64_t(st.st_mtime));
    if (std::string(fd.name) == "sub")
      EXPECT_EQ(fd.attr, FFA_FILE | FFA_FOLDER);
    else
    {
      EXPECT_EQ(fd.attr, FFA_FILE);
      EXPECT_EQ(fd.size, 4);
    }
    seen.insert(fd.name);
  } while (dir_find_next(&fd));
  dir_find_close(&fd);
  EXPECT_EQ(seen, (std::set<std::string>{"f.txt", "sub"}));
  EXPECT_EQ(collect(mask.c_str()), std::vector<std::string>{"f.txt"}) << "folders only when asked";
}

TEST_F(DirFindTest, EmptyBasePathNeedsAFolderPart)
{
  make_tree(a, {"dir/x.blk"});
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // With an empty base path a relative mask is resolved against the working directory. That is a
  // setting of the whole process, so it is put back at the end.
  ASSERT_EQ(chdir(a.path().c_str()), 0);
  add_base_path("");
  EXPECT_EQ(collect("dir/*.blk"), std::vector<std::string>{"x.blk"});
  EXPECT_TRUE(collect("dir/*.txt").empty());
  EXPECT_TRUE(collect("*.blk").empty());
  EXPECT_TRUE(collect("./*.blk").empty());
  set_named_mount("dd", "dir");
  EXPECT_EQ(collect("%dd/*.blk"), std::vector<std::string>{"x.blk"});
  // Mounts outlive the test unless removed.
  set_named_mount("dd", nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DirFindTest, ThirtyThreeOpenSearchesExhaustTheSlots)
{
  make_tree(a, {"x.txt", "y.txt"});
  std::string mask = a.path() + "/*.txt";
  // Sized up front: if the vector grew later, the records would move while their slots still point
  // into the masks.
  std::vector<FileFindData> records(DIR_FIND_MAX_SLOTS + 1);
  for (int i = 0; i < DIR_FIND_MAX_SLOTS; i++)
    ASSERT_TRUE(dir_find_first(mask.c_str(), 0, &records[i])) << i;
  // The folder itself can be opened, but no slot is free to hold its stream.
  EXPECT_FALSE(dir_find_first(mask.c_str(), 0, &records[DIR_FIND_MAX_SLOTS]));
  EXPECT_NE(records[0].slot, records[1].slot);
  // Closing any one search must make room for exactly the one refused above.
  dir_find_close(&records[5]);
  EXPECT_TRUE(dir_find_first(mask.c_str(), 0, &records[DIR_FIND_MAX_SLOTS]));
  dir_find_close(&records[DIR_FIND_MAX_SLOTS]);
  // Record 5 is closed a second time here, which has no effect because its slot is already null.
  for (int i = 0; i < DIR_FIND_MAX_SLOTS; i++)
    dir_find_close(&records[i]);
}

TEST_F(DirFindTest, SymbolicLinkToAFolderIsNotAFolder)
{
  make_tree(a, {"real/inside.txt"});
  // The link leads to a real folder, yet it must come back without the slash, as a plain entry.
  ASSERT_EQ(symlink(a.file("real").c_str(), a.file("link").c_str()), 0);
  std::string mask = a.path() + "/*";
  std::vector<std::string> names = collect(mask.c_str(), DF_INCLUDE_FOLDERS);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"real/", "link"}));
}

// Without status the walk finds the same entries with the same attributes (a linked
// folder is still not a folder, a broken link still listed), over every base path.
TEST_F(DirFindTest, NamesOnlyFindsTheSameEntriesWithoutStatus)
{
  make_tree(a, {"d/f.txt", "d/sub/g.txt", "d/real/x.txt"});
  make_tree(b, {"d/h.txt", "d/more/y.txt"});
  ASSERT_EQ(symlink(a.file("d/real").c_str(), a.file("d/link").c_str()), 0);
  // The target does not exist, so the status call fails for this entry in the ordinary search as
  // well.
  ASSERT_EQ(symlink(a.file("d/missing").c_str(), a.file("d/broken").c_str()), 0);
  add_base_path((a.path() + "/").c_str());
  add_base_path((b.path() + "/").c_str());
  for (uint32_t flags : {0u, DF_INCLUDE_FOLDERS})
  {
    std::vector<int> withStatusBases, namesOnlyBases;
    const std::vector<std::string> withStatus = collect("d/*", flags, &withStatusBases);
    // Compares the lists in order, which expects an unchanged folder to be read in the same order
    // twice.
    EXPECT_EQ(collect("d/*", flags | DF_NAMES_ONLY, &namesOnlyBases), withStatus) << flags;
    EXPECT_EQ(namesOnlyBases, withStatusBases);
    std::set<std::string> names(withStatus.begin(), withStatus.end());
    // Names inside sub, real and more are absent, since a search does not descend into folders.
    if (flags)
      EXPECT_EQ(names, (std::set<std::string>{"f.txt", "sub/", "real/", "link", "broken", "h.txt", "more/"}));
    else
      EXPECT_EQ(names, (std::set<std::string>{"f.txt", "link", "broken", "h.txt"}));
  }
  FileFindData fd;
  ASSERT_TRUE(dir_find_first("d/*.txt", DF_NAMES_ONLY, &fd));
  EXPECT_EQ(fd.size, 0);
  EXPECT_EQ(fd.atime, -1);
  EXPECT_EQ(fd.mtime, -1);
  EXPECT_EQ(fd.ctime, -1);
  EXPECT_EQ(fd.attr, FFA_FILE);
  dir_find_close(&fd);
}

TEST_F(DirFindTest, NullAndMissingInputsFindNothing)
{
  FileFindData fd;
  EXPECT_FALSE(dir_find_first(nullptr, 0, &fd));
  EXPECT_FALSE(dir_find_first("/x", 0, nullptr));
  EXPECT_FALSE(dir_find_first("/nonexistent-folder-for-test/*", 0, &fd));
  // A failed first call leaves the slot null, so asking for the next entry, or closing, is allowed
  // and does nothing.
  EXPECT_FALSE(dir_find_next(&fd));
  dir_find_close(&fd);
  // SetUp cleared the base paths, so the loop over them stops at the first one.
  EXPECT_TRUE(collect("rel/*").empty()) << "no base paths: relative masks resolve nowhere";
}
} // namespace

/*
 * Checks the file search against real folders and small images built in memory. Disk results are
 * compared with what the find command prints for the same tree, and image results with fixed
 * lists. Base paths and mounts are shared by the whole process, so the fixture clears them around
 * each test. The last test covers the name list itself: its growth, its copies and its removal of
 * duplicates.
 */
#include "prog/engine/ioSys/findFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"
#include "testing/testUtil.h"

namespace
{
using ImagePtr = std::unique_ptr<VromfsImage, vromfs_test::ImageDeleter>;

// Creates the parent folders of each file, then the file. The slash search starts behind the
// temporary folder's own path, and mkdir failing on a folder that already exists is ignored. A
// failed ASSERT ends only this helper, not the test that called it.
void make_tree(const testutil::TempDir &dir, const std::vector<std::string> &files)
{
  for (const std::string &f : files)
  {
    std::string path = dir.file(f);
    for (size_t at = path.find('/', dir.path().size() + 1); at != std::string::npos; at = path.find('/', at + 1))
      ::mkdir(path.substr(0, at).c_str(), 0777);
    ASSERT_TRUE(testutil::write_file(path, "x"));
  }
}

// Splits at newlines, so a final newline adds no empty element.
std::vector<std::string> lines(const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Copies the strings, so the result outlives a later clear of the list.
std::vector<std::string> to_vector(const FileNameList &list)
{
  return std::vector<std::string>(list.items, list.items + list.count);
}

class FindFilesTest : public ::testing::Test
{
protected:
  void SetUp() override { clear_base_paths(); }
  void TearDown() override
  {
    VromfsImage *img;
    // Slot 0 is asked again after each removal, and the loop ends when nothing is mounted there.
    while (vromfs_get_mount(0, &img, nullptr, nullptr))
      remove_vromfs(img);
    clear_base_paths();
  }
};

// find(1) with the version-control folders pruned is the oracle for disk listings.
TEST_F(FindFilesTest, DiskListingMatchesFind)
{
  testutil::TempDir t;
  // Each name tests one rule. For ".blk" with subfolders, five files qualify: a.blk, .hidden.blk,
  // sub/c.blk, sub/deep/d.blk and x/cvs2/k.blk. The disk search respects case, so e.BLK is out,
  // and y.blk.bak has the text but not at its end.
  make_tree(t, {"a.blk", "b.txt", "sub/c.blk", "sub/deep/d.blk", "sub/deep/e.BLK", ".git/g.blk", "x/.SVN/s.blk", "x/CVS/c.blk",
                "x/cvs2/k.blk", ".hidden.blk", "x/y.blk.bak"});
  struct Case
  {
    const char *suffix;
    const char *findName;
    bool subdirs;
  };
  const Case cases[] = {
      {".blk", "*.blk", true}, {"*.blk", "*.blk", false}, {"*", "*", true}, {"*.*", "*", true}, {"", "*", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.suffix);
    std::vector<std::string> argv = {"find", t.path()};
    // A minimum depth of 1 leaves out the starting folder, and a maximum of 1 stops find from
    // going deeper.
    if (!c.subdirs)
      argv.insert(argv.end(), {"-mindepth", "1", "-maxdepth", "1"});
    // The first group prunes the version-control folders. Whatever it doesn't match goes on to the
    // file and name tests after "-o".
    argv.insert(argv.end(), {"(",    "-type", "d",      "(", "-iname", "cvs",   "-o", "-iname", ".svn",     "-o",    "-iname",
                             ".git", ")",     "-prune", ")", "-o",     "-type", "f",  "-name",  c.findName, "-print"});
    auto res = testutil::run_process(argv);
    ASSERT_EQ(res.exitCode, 0);
    auto sorted = testutil::run_process({"sort", "-u"}, res.out);
    FileNameList list;
    int added = find_files_in_folder(list, t.path().c_str(), c.suffix, false, true, c.subdirs);
    std::vector<std::string> got = to_vector(list);
    // Directory order isn't name order, so the names are sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, lines(sorted.out));
    EXPECT_EQ(added, int(list.count));
  }
}

TEST_F(FindFilesTest, WildcardSuffixIsRefused)
{
  FileNameList list;
  list.push("kept");
  // The first suffix has a wildcard behind the leading star, and the second has a star that isn't
  // leading. Both are refused before the folder is read, so "kept" stays alone.
  EXPECT_EQ(find_files_in_folder(list, "/tmp", "*.b?k"), 0);
  EXPECT_EQ(find_files_in_folder(list, "/tmp", "a*.blk"), 0);
  EXPECT_EQ(list.count, 1u);
}

TEST_F(FindFilesTest, RelativeFolderAcrossBasePathsInOrder)
{
  testutil::TempDir a, b;
  make_tree(a, {"d/1.txt"});
  make_tree(b, {"d/2.txt", "d/1.txt"});
  add_base_path((a.path() + "/").c_str());
  add_base_path((b.path() + "/").c_str());
  FileNameList list;
  // One file comes from the first base path and two from the second, so "d/1.txt" is counted
  // twice.
  EXPECT_EQ(find_files_in_folder(list, "d", ".txt", false, true), 3);
  std::vector<std::string> got = to_vector(list);
  EXPECT_EQ(got[0], "d/1.txt");
  // The order of the second folder's two files depends on the file system, so only their number is
  // checked.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()).size(), 2u);
  list.clear();
  // No image is mounted. Asking for both sources is enough to sort the list and drop the second
  // "d/1.txt".
  EXPECT_EQ(find_files_in_folder(list, "d", ".txt", true, true), 2) << "both sources: sorted and unique";
  EXPECT_EQ(to_vector(list), (std::vector<std::string>{"d/1.txt", "d/2.txt"}));
}

TEST_F(FindFilesTest, ImageEntriesAndDiskFilesMerge)
{
  testutil::TempDir t;
  make_tree(t, {"x/a.blk", "x/disk.blk"});
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The relative folder "x" must exist on disk below the working folder, as the only base path is
  // empty.
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  add_base_path("");
  ImagePtr img(vromfs_test::make_image({{"x/a.blk", "1"}, {"x/y/b.blk", "2"}, {"x/c.txt", "3"}, {"z.blk", "4"}}));
  add_vromfs(img.get());

  FileNameList list;
  // The upper-case suffix is lowered for images. "x/y/b.blk" is left out because subfolders
  // weren't asked for.
  EXPECT_EQ(find_files_in_folder(list, "x", ".BLK", true, false), 1);
  EXPECT_EQ(to_vector(list), std::vector<std::string>{"x/a.blk"});
  list.clear();
  EXPECT_EQ(find_files_in_folder(list, "x", ".blk", true, false, true), 2);
  EXPECT_EQ(to_vector(list), (std::vector<std::string>{"x/a.blk", "x/y/b.blk"}));

  list.clear();
  find_files_in_folder(list, "x", ".blk", true, true);
  EXPECT_EQ(to_vector(list), (std::vector<std::string>{"x/a.blk", "x/disk.blk"})) << "once when searched together";
  list.clear();
  find_files_in_folder(list, "x", ".blk", true, false);
  find_files_in_folder(list, "x", ".blk", false, true);
  // One name from the image and two from the disk, with "x/a.blk" in both: neither call searches
  // both sources, so nothing is made unique.
  EXPECT_EQ(list.count, 3u) << "twice when searched separately";
  // The old working folder is restored before the temporary one goes out of scope.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FindFilesTest, MountPathPrefixesImageNames)
{
  ImagePtr img(vromfs_test::make_image({{"a.blk", "1"}, {"sub/b.blk", "2"}, {"c.txt", "3"}}));
  char mount[] = "res/";
  add_vromfs(img.get(), false, mount);
  FileNameList list;
  // The mount path uses up the whole prefix "res/", so every entry of the image counts as inside
  // the folder, and the mount path is put back in front of the results.
  EXPECT_EQ(find_files_in_folder(list, "res", ".blk", true, false, true), 2);
  EXPECT_EQ(to_vector(list), (std::vector<std::string>{"res/a.blk", "res/sub/b.blk"}));
  list.clear();
  EXPECT_EQ(find_files_in_folder(list, "other", ".blk", true, false, true), 0);
  EXPECT_EQ(find_files_in_vromfs(list, ".BLK"), 2);
  EXPECT_EQ(to_vector(list), (std::vector<std::string>{"res/a.blk", "res/sub/b.blk"}));
}

TEST_F(FindFilesTest, ListGrowsAndOwnsItsStrings)
{
  FileNameList list;
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 2000; i++)
  {
    // The temporary string dies at the end of this statement, so the list must keep its own copy.
    // The remainder gives 700 distinct texts in 2000 pushes.
    list.push(std::to_string(i % 700).c_str());
    if (capacities.empty() || capacities.back() != list.capacity)
      capacities.push_back(list.capacity);
  }
  // The capacity doubles up to 512 and then grows by half: 512, 768, 1152, 1728, 2592. The last is
  // the first to hold 2000 strings.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{2, 4, 8, 16, 32, 64, 128, 256, 512, 768, 1152, 1728, 2592}));
  list.sortUnique();
  EXPECT_EQ(list.count, 700u);
}
} // namespace

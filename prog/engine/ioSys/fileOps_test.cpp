/*
 * Exercises the file operations against real files in a temporary folder, taking mkdir -p, cp -p
 * and rm -r as references where a standard tool does the same job. The fixture resets the
 * process-wide base paths around each test and records what the delete hook reports. Folder trees
 * are compared as sorted lists of relative paths. Moves between file systems need a second one
 * under /dev/shm, and two of those tests also need immutable folders to force a failed removal;
 * they skip themselves where that is not available.
 */
#include "prog/engine/ioSys/fileOps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileResolve.h"
#include "testing/testUtil.h"

namespace
{
namespace fs = std::filesystem;

// Lives outside the fixture because the hook is a lambda without captures and can reach only
// static data.
std::vector<std::string> deleted;

class FileOpsTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;

  void SetUp() override
  {
    // Base paths and hooks outlive a test object, so they are cleared here as well as in TearDown,
    // whatever ran before.
    clear_base_paths();
    deleted.clear();
    file_deleted_hook = [](const char *p) { deleted.push_back(p); };
  }
  void TearDown() override
  {
    file_deleted_hook = nullptr;
    clear_base_paths();
  }
  std::string p(const std::string &sub) { return dir.file(sub); }
};

// Every path under root, relative, sorted, folders marked with a trailing '/'.
std::vector<std::string> tree(const std::string &root)
{
  std::vector<std::string> out;
  // A missing root gives an empty list, the same as an empty folder; tests that care about the
  // difference check existence separately.
  if (!fs::exists(root))
    return out;
  // The iterator does not enter symbolic links to folders by default, and such links get no '/'
  // mark, so a linked folder appears as one plain entry.
  for (const auto &e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  // Directory iteration has no defined order, so lists are comparable only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileOpsTest, CheckFileExists)
{
  testutil::write_file(p("f"), "x");
  testutil::write_file(p("noread"), "x");
  // Mode 0222 takes the read permission from everybody: the file is there but cannot be read.
  chmod(p("noread").c_str(), 0222);
  fs::create_directory(p("d"));
  // Base path and name are joined without a separator, so the base must bring its own '/'.
  add_base_path((dir.path() + "/").c_str());
  EXPECT_TRUE(check_file_exists("f"));
  EXPECT_TRUE(check_file_exists("./f"));
  EXPECT_TRUE(check_file_exists(p("f").c_str()));
  // The trailing separator alone rules this out, although "f" exists.
  EXPECT_FALSE(check_file_exists("f/"));
  EXPECT_FALSE(check_file_exists("d"));
  EXPECT_FALSE(check_file_exists("noread"));
  EXPECT_FALSE(check_file_exists("missing"));
  EXPECT_FALSE(check_file_exists(""));
  EXPECT_FALSE(check_file_exists(nullptr));
  EXPECT_FALSE(check_file_exists("asset://f"));
  EXPECT_TRUE(check_file_exists("b64://anything"));
  EXPECT_TRUE(check_dir_exists("d"));
  EXPECT_FALSE(check_dir_exists("f"));

  // With every opening forbidden, a file that is present on disk is reported as missing.
  file_open_allowed_hook = [](const char *) { return false; };
  EXPECT_FALSE(check_file_exists("f"));
  // TearDown resets only the delete hook, so this one must be put back here.
  file_open_allowed_hook = nullptr;
}

TEST_F(FileOpsTest, MkdirChainsLikeMkdirP)
{
  // Covers missing parents, a trailing slash, doubled slashes with a "." part, and a folder that
  // already exists from the earlier names.
  const std::vector<std::string> names = {"a/b/c", "a/b/d/", "x//y/./z", "a/b"};
  std::string ours = p("ours"), theirs = p("theirs");
  fs::create_directory(ours);
  fs::create_directory(theirs);
  for (const std::string &n : names)
  {
    EXPECT_TRUE(mkdir((ours + "/" + n).c_str())) << n;
    // The second call finds the folder in place and must still succeed.
    EXPECT_TRUE(mkdir((ours + "/" + n).c_str())) << "again " << n;
    ASSERT_EQ(testutil::run_process({"mkdir", "-p", theirs + "/" + n}).exitCode, 0);
  }
  EXPECT_EQ(tree(ours), tree(theirs));

  // The name is normalised first, so the folder before ".." is not made (mkdir -p would).
  EXPECT_TRUE(mkdir((ours + "/p/q/../r").c_str()));
  EXPECT_TRUE(fs::is_directory(ours + "/p/r"));
  EXPECT_FALSE(fs::exists(ours + "/p/q"));

  // Relative names are made under the first base path.
  add_base_path((ours + "/").c_str());
  EXPECT_TRUE(mkdir("rel/one"));
  EXPECT_TRUE(fs::is_directory(ours + "/rel/one"));
  // An empty name leaves just the base path, which is an existing folder and therefore a success.
  EXPECT_TRUE(mkdir(""));
}

TEST_F(FileOpsTest, MkdirOverAFileFails)
{
  testutil::write_file(p("file"), "x");
  // The platform reports that the name exists, but it is not a folder, so that must not pass for
  // success.
  EXPECT_FALSE(mkdir(p("file").c_str()));
  // The loop ignores the failure on "file" itself; creating "sub" beneath a plain file then fails
  // and decides the result.
  EXPECT_FALSE(mkdir(p("file/sub").c_str()));
  EXPECT_EQ(testutil::read_file(p("file")), "x");
}

TEST_F(FileOpsTest, MkpathMakesTheFoldersOfAFilePath)
{
  add_base_path((dir.path() + "/").c_str());
  EXPECT_TRUE(mkpath("plain.txt"));
  // A name without '/' has no folder part, so nothing may appear on disk.
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(mkpath("m/n/file.txt"));
  EXPECT_TRUE(fs::is_directory(p("m/n")));
  // The last part is the file's own name and must not become a folder.
  EXPECT_FALSE(fs::exists(p("m/n/file.txt")));
  EXPECT_FALSE(mkpath(""));
  EXPECT_FALSE(mkpath(nullptr));
  EXPECT_FALSE(mkpath("b64://x/y"));
  EXPECT_FALSE(mkpath("asset://x/y"));
}

TEST_F(FileOpsTest, RenameAndRemoveThroughBasePaths)
{
  fs::create_directory(p("a"));
  fs::create_directory(p("b"));
  testutil::write_file(p("b/f"), "x");
  add_base_path(p("a/").c_str());
  add_base_path(p("b/").c_str());
  // Folder a has no "f", so the rename fails there and the walk goes on to b.
  EXPECT_TRUE(rename_file("f", "g"));
  EXPECT_EQ(testutil::read_file(p("b/g")), "x");
  EXPECT_FALSE(rename_file("missing", "h"));

  EXPECT_TRUE(remove_file("./g"));
  EXPECT_FALSE(fs::exists(p("b/g")));
  // The failed attempt under a is not reported; the hook hears the full path that was deleted, not
  // the name passed in.
  EXPECT_EQ(deleted, std::vector<std::string>{p("b/g")});
  EXPECT_FALSE(remove_file("g"));

  // Absolute names: the hook hears about the attempt whatever its outcome.
  EXPECT_FALSE(remove_file(p("none").c_str()));
  EXPECT_EQ(deleted.back(), p("none"));

  fs::create_directory(p("b/empty"));
  EXPECT_TRUE(remove_folder("empty"));
  EXPECT_FALSE(fs::exists(p("b/empty")));
}

TEST_F(FileOpsTest, CopyFileCarriesModificationTimeLikeCpP)
{
  std::string src = p("src.bin");
  // The size is no multiple of the copy chunk, so full pieces and a shorter last one are both
  // covered, and "end" shows that the tail arrived.
  testutil::write_file(src, std::string(10000, 'c') + "end");
  ASSERT_EQ(testutil::run_process({"touch", "-d", "2001-02-03 04:05:06", src}).exitCode, 0);
  // An access time later than the change time and not yet a day old is one that reads
  // leave alone (relatime, the default mount): both copies then see the same value,
  // whichever second they run in. An access time in the past would be stamped with
  // the clock by the first read and perhaps again, a second later, by the next.
  ASSERT_EQ(testutil::run_process({"touch", "-a", "-d", "2037-06-07 08:09:10", src}).exitCode, 0);
  std::string ours = p("deep/er/ours.bin"), theirs = p("theirs.bin");
  ASSERT_TRUE(copy_file(src.c_str(), ours.c_str()));
  ASSERT_EQ(testutil::run_process({"cp", "-p", src, theirs}).exitCode, 0);
  EXPECT_EQ(testutil::read_file(ours), testutil::read_file(src));
  // %Y and %X print modification and access time in whole seconds, the precision that copy_file
  // carries over, with one output line for each file.
  testutil::ProcessResult times = testutil::run_process({"stat", "-c", "%Y %X", ours, theirs});
  ASSERT_EQ(times.exitCode, 0);
  std::string first = times.out.substr(0, times.out.find('\n'));
  std::string second = times.out.substr(times.out.find('\n') + 1);
  // The first line was cut before its newline while the second still has one, hence the added
  // "\n".
  EXPECT_EQ(first + "\n", second);

  EXPECT_FALSE(copy_file(p("missing").c_str(), p("x").c_str()));
  // The source check comes before any creation, so a failed copy leaves no empty destination.
  EXPECT_FALSE(fs::exists(p("x")));
}

TEST_F(FileOpsTest, CopyFileOntoItselfKeepsTheData)
{
  testutil::write_file(p("self"), "precious");
  add_base_path((dir.path() + "/").c_str());
  // Given once as a relative and once as an absolute name, since the two reach the file by
  // different routes.
  EXPECT_FALSE(copy_file("self", "self"));
  EXPECT_FALSE(copy_file(p("self").c_str(), p("self").c_str()));
  // Had the destination been opened for writing, the file would now be empty.
  EXPECT_EQ(testutil::read_file(p("self")), "precious");
}

// Four files on different levels and one empty folder; the removal test counts on exactly four
// files.
void make_sample_tree(const std::string &root)
{
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/empty");
  testutil::write_file(root + "/top.txt", "top");
  testutil::write_file(root + "/a/one", "1");
  testutil::write_file(root + "/a/b/two", "22");
  testutil::write_file(root + "/a/b/c/three", "333");
}

TEST_F(FileOpsTest, RemoveDirtreeLeavesWhatRmRLeaves)
{
  make_sample_tree(p("ours/t"));
  make_sample_tree(p("theirs/t"));
  EXPECT_TRUE(remove_dirtree(p("ours/t").c_str()));
  ASSERT_EQ(testutil::run_process({"rm", "-r", p("theirs/t")}).exitCode, 0);
  // Only t goes in both cases, so both parents must remain and be empty.
  EXPECT_EQ(tree(p("ours")), tree(p("theirs")));
  // One report for each file of the sample tree; the folders are not reported.
  EXPECT_EQ(deleted.size(), 4u);
  EXPECT_FALSE(remove_dirtree(p("ours/t").c_str()));
  EXPECT_FALSE(remove_dirtree(""));
  EXPECT_FALSE(remove_dirtree(nullptr));
}

TEST_F(FileOpsTest, RemoveDirtreeNeverFollowsSymlinksOutOfTheTree)
{
  make_sample_tree(p("outside"));
  // Taken before the links are made, to show afterwards that nothing behind them was touched.
  std::vector<std::string> before = tree(p("outside"));
  make_sample_tree(p("t"));
  fs::create_directory_symlink(p("outside"), p("t/a/linkdir"));
  fs::create_symlink(p("outside/top.txt"), p("t/linkfile"));
  fs::create_directory_symlink(p("outside"), p("toplink"));

  EXPECT_FALSE(remove_dirtree(p("toplink").c_str())); // the name itself is a link: refused
  EXPECT_TRUE(fs::is_symlink(p("toplink")));
  // The two links inside are removed as entries of the tree, which is what allows their folders to
  // be removed after them.
  EXPECT_TRUE(remove_dirtree(p("t").c_str()));
  EXPECT_FALSE(fs::exists(p("t")));
  EXPECT_EQ(tree(p("outside")), before);
}

TEST_F(FileOpsTest, RemoveDirtreeStaysInsideTheResolvedFolder)
{
  // With base paths game/ and "", a child name must not be looked for under game/ again.
  fs::create_directories(p("game/t"));
  testutil::write_file(p("game/t/f"), "keep");
  fs::create_directories(p("t"));
  testutil::write_file(p("t/f"), "remove");
  add_base_path(p("game/").c_str());
  add_base_path((dir.path() + "/").c_str());
  EXPECT_TRUE(remove_dirtree(p("t").c_str()));
  EXPECT_EQ(testutil::read_file(p("game/t/f")), "keep");
}

TEST_F(FileOpsTest, CopyFolderCopiesTheTree)
{
  make_sample_tree(p("src"));
  EXPECT_TRUE(copy_folder(p("src").c_str(), p("dst").c_str()));
  EXPECT_EQ(tree(p("dst")), tree(p("src")));
  // The tree comparison sees names only, so one file's content is checked too.
  EXPECT_EQ(testutil::read_file(p("dst/a/b/c/three")), "333");
  EXPECT_FALSE(copy_folder(p("nothing").c_str(), p("dst2").c_str()));
  EXPECT_FALSE(copy_folder(nullptr, p("dst2").c_str()));
}

TEST_F(FileOpsTest, MoveFolderRenamesOnOneFileSystem)
{
  make_sample_tree(p("src"));
  std::vector<std::string> before = tree(p("src"));
  EXPECT_TRUE(move_folder(p("src").c_str(), p("moved").c_str()));
  EXPECT_FALSE(fs::exists(p("src")));
  EXPECT_EQ(tree(p("moved")), before);
}

// A folder on another file system than the temporary folder (tmpfs), or "" when none.
std::string other_fs_folder(const std::string &near)
{
  struct stat a, b;
  // Differing device numbers mean different file systems, between which rename cannot work; that
  // is what forces the copying path of move_folder.
  if (stat(near.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    return {};
  char tmpl[] = "/dev/shm/ioSysMoveXXXXXX";
  // mkdtemp replaces the X characters in the array with a unique ending and creates the folder, so
  // tmpl must be writable.
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

// Removes the second folder when the test ends, also after a failed assertion or a skip, because
// it lies outside the fixture's temporary folder. An empty path stands for no folder and is left
// alone.
class ShmDir
{
public:
  explicit ShmDir(std::string p) : path(std::move(p)) {}
  ~ShmDir()
  {
    if (!path.empty())
      fs::remove_all(path);
  }
  std::string path;
};

TEST_F(FileOpsTest, MoveFolderAcrossFileSystemsCopiesThenDeletes)
{
  ShmDir shm(other_fs_folder(dir.path()));
  if (shm.path.empty())
    GTEST_SKIP() << "no second file system";
  make_sample_tree(p("src"));
  std::vector<std::string> before = tree(p("src"));
  std::string to = shm.path + "/moved";
  EXPECT_TRUE(move_folder(p("src").c_str(), to.c_str()));
  // Copying alone would leave the source behind, so its absence shows that the deleting step ran.
  EXPECT_FALSE(fs::exists(p("src")));
  EXPECT_EQ(tree(to), before);
  EXPECT_EQ(testutil::read_file(to + "/a/b/two"), "22");
}

// Marks a path immutable for the test's duration (even root cannot delete it then).
class Immutable
{
public:
  // chattr needs special rights and support from the file system; when it fails, ok stays false
  // and the test skips.
  explicit Immutable(std::string p) : path(std::move(p)) { ok = testutil::run_process({"chattr", "+i", path}).exitCode == 0; }
  ~Immutable()
  {
    // Must happen before the fixture deletes its temporary folder, which could not remove an
    // immutable path. A local lock is destroyed before the fixture is, so the order holds.
    if (ok)
      testutil::run_process({"chattr", "-i", path});
  }
  std::string path;
  bool ok = false;
};

TEST_F(FileOpsTest, MoveFolderRemovesTheCopyWhenTheSourceCannotGo)
{
  ShmDir shm(other_fs_folder(dir.path()));
  if (shm.path.empty())
    GTEST_SKIP() << "no second file system";
  fs::create_directory(p("src"));
  testutil::write_file(p("src/one"), "1");
  testutil::write_file(p("src/two"), "2");
  // Set after the files are written, since an immutable folder accepts no new entries and lets
  // none be removed.
  Immutable lock(p("src"));
  if (!lock.ok)
    GTEST_SKIP() << "chattr +i not supported here";
  std::string to = shm.path + "/moved";
  EXPECT_FALSE(move_folder(p("src").c_str(), to.c_str()));
  // The first unlink already fails, so the removed count is 0, and the target did not exist
  // before: move_folder then deletes its copy.
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(testutil::read_file(p("src/one")), "1");
  EXPECT_EQ(testutil::read_file(p("src/two")), "2");
}

TEST_F(FileOpsTest, MoveFolderKeepsTheCopyOncePartOfTheSourceIsGone)
{
  ShmDir shm(other_fs_folder(dir.path()));
  if (shm.path.empty())
    GTEST_SKIP() << "no second file system";
  // The source's contents can go but the source folder itself cannot (its parent is
  // immutable): the copy is then the only complete one and must stay.
  make_sample_tree(p("parent/src"));
  // Recorded now because the source will have lost its contents by the time of the comparison.
  std::vector<std::string> before = tree(p("parent/src"));
  Immutable lock(p("parent"));
  if (!lock.ok)
    GTEST_SKIP() << "chattr +i not supported here";
  std::string to = shm.path + "/moved";
  // Four files and four subfolders go before removing src itself fails, so the removed count is 8
  // and the copy is kept.
  EXPECT_FALSE(move_folder(p("parent/src").c_str(), to.c_str()));
  EXPECT_EQ(tree(to), before);
  EXPECT_EQ(testutil::read_file(to + "/a/b/c/three"), "333");
}

TEST_F(FileOpsTest, ResolversFindFilesAndFolders)
{
  fs::create_directories(p("a/sub"));
  fs::create_directories(p("b"));
  testutil::write_file(p("b/f.txt"), "x");
  add_base_path(p("a/").c_str());
  add_base_path(p("b/").c_str());
  const char *r = resolve_file_path("f.txt");
  ASSERT_NE(r, nullptr);
  // Wrapped in a string because EXPECT_EQ on two char pointers compares addresses, not text.
  EXPECT_EQ(std::string(r), p("b/f.txt"));
  r = resolve_folder_path("sub");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), p("a/sub"));
  // Each resolver accepts its own kind only: "sub" exists as a folder and "f.txt" as a file.
  EXPECT_EQ(resolve_file_path("sub"), nullptr);
  EXPECT_EQ(resolve_folder_path("f.txt"), nullptr);
  std::string abs = p("b/f.txt");
  EXPECT_EQ(resolve_file_path(abs.c_str()), abs.c_str()); // the same text: the argument itself
  EXPECT_EQ(resolve_file_path(nullptr), nullptr);
}

// A caller may hand a resolver's result straight back to a resolver: the name then lives
// in the very buffer the answer is written to.
TEST_F(FileOpsTest, ResolversTakeTheirOwnResultAsName)
{
  fs::create_directories(p("a/b/sub"));
  fs::create_directories(p("b/sub"));
  testutil::write_file(p("b/f.txt"), "x");
  testutil::write_file(p("a/b/f.txt"), "y");
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // With relative base paths the resolvers return relative results, which go through the base path
  // walk again when passed back in.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  add_base_path("a/");
  add_base_path("b/");
  const char *file = resolve_file_path("f.txt");
  // Saved at once, since the next resolver call may overwrite the buffer that file points to.
  std::string fileText = file ? file : "";
  // The name is now "b/f.txt", and the first base path turns it into "a/b/f.txt", which exists
  // with other content.
  const char *fileAgain = resolve_file_path(file);
  std::string fileAgainText = fileAgain ? fileAgain : "";
  const char *folder = resolve_folder_path("b/sub");
  std::string folderText = folder ? folder : "";
  // "a/b/sub" becomes "a/a/b/sub" and "b/a/b/sub"; neither exists, so the answer is null and the
  // text stays empty.
  const char *folderAgain = resolve_folder_path(folder);
  std::string folderAgainText = folderAgain ? folderAgain : "";
  // The working directory belongs to the whole process, so it is restored before the temporary
  // folder goes away and later tests run.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(fileText, "b/f.txt");
  EXPECT_EQ(fileAgainText, "a/b/f.txt");
  EXPECT_EQ(folderText, "a/b/sub");
  EXPECT_EQ(folderAgainText, "");
}
} // namespace

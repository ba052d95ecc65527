/*
 * Checks the path helpers on fixed cases with both separators, drive prefixes, null and empty
 * input, then compares them with Python's posixpath on plain '/' paths. Where a helper returns a
 * pointer into its argument, some checks compare addresses rather than text.
 */
#include "prog/engine/ioSys/filePathUtil.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testUtil.h"

namespace
{
TEST(FilePathUtil, FindExt)
{
  EXPECT_EQ(path_find_ext(nullptr), nullptr);
  EXPECT_EQ(path_find_ext(""), nullptr);
  // A dot in a folder name is no extension, whichever separator follows it.
  EXPECT_EQ(path_find_ext("a.b/c"), nullptr);
  EXPECT_EQ(path_find_ext("a.b\\c"), nullptr);
  const char *p = "a/b.c.d";
  // Offset 5 is the second dot of "a/b.c.d", so the last dot wins and the result points into the
  // argument.
  EXPECT_EQ(path_find_ext(p), p + 5);
}

TEST(FilePathUtil, GetFolder)
{
  struct Case
  {
    const char *path, *folder;
  } cases[] = {
      {"x/y/z.txt", "x/y/"}, {"c:z.txt", "c:"}, {"z.txt", ""}, {"x\\y\\z.txt", "x/y/"}, {"b64://QUJD/x", ""}, {"/abs", "/"},
  };
  char buf[64];
  for (const Case &c : cases)
    EXPECT_STREQ(path_get_folder(buf, c.path), c.folder) << c.path;
  // Source and destination are the same array here, which the folder function must allow.
  char same[] = "p/q/r";
  EXPECT_STREQ(path_get_folder(same, same), "p/q/");
  EXPECT_STREQ(path_get_folder(buf, nullptr), "") << "no path, no folder";
}

TEST(FilePathUtil, FileNameAndNoExt)
{
  EXPECT_EQ(path_get_file_name(nullptr), nullptr);
  EXPECT_STREQ(path_get_file_name(""), "");
  EXPECT_STREQ(path_get_file_name("a\\b/c\\d.e"), "d.e");
  EXPECT_STREQ(path_get_file_name("a/b\\c/d"), "d");
  char buf[8];
  EXPECT_STREQ(path_get_file_name_no_ext(buf, sizeof(buf), "x/y.txt"), "y");
  EXPECT_STREQ(path_get_file_name_no_ext(buf, 5, "abcdefg.h"), "abcd"); // cut to size - 1
  EXPECT_STREQ(path_get_file_name_no_ext(buf, sizeof(buf), "a.b/c"), "c");
  EXPECT_EQ(path_get_file_name_no_ext(buf, sizeof(buf), nullptr), nullptr);
  const char *empty = "";
  // An empty path comes back as the same pointer, with buf left unused.
  EXPECT_EQ(path_get_file_name_no_ext(buf, sizeof(buf), empty), empty);
}

TEST(FilePathUtil, AgreesWithPythonOsPathOnPlainPaths)
{
  // Normalised '/' paths without leading dots in names, where both agree.
  const std::vector<std::string> paths = {"a/b/c.txt", "dir/file", "x.tar.gz", "one/two/three/four.blk", "d.x/f", "/abs/p.q"};
  std::string input;
  for (const std::string &p : paths)
    input += p + "\n";
  // dirname drops the separator that path_get_folder keeps, so the script adds it back. For a file
  // directly under the root that would print "//", and the list has no such path.
  testutil::ProcessResult r = testutil::run_python(R"(
import sys, posixpath
for line in sys.stdin.read().splitlines():
    d = posixpath.dirname(line)
    root, ext = posixpath.splitext(line)
    print(d + '/' if d else '', posixpath.basename(line), ext, posixpath.splitext(posixpath.basename(line))[0], sep='|')
)",
                                                   {}, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  for (const std::string &p : paths)
  {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');)
      f.push_back(x);
    // getline yields no field after a final '|', so padding to four keeps f[0] to f[3] valid for a
    // row with an empty end.
    f.resize(4);
    char buf[128];
    EXPECT_EQ(std::string(path_get_folder(buf, p.c_str())), f[0]) << p;
    EXPECT_EQ(std::string(path_get_file_name(p.c_str())), f[1]) << p;
    const char *ext = path_find_ext(p.c_str());
    EXPECT_EQ(std::string(ext ? ext : ""), f[2]) << p;
    EXPECT_EQ(std::string(path_get_file_name_no_ext(buf, sizeof(buf), p.c_str())), f[3]) << p;
  }
}
} // namespace

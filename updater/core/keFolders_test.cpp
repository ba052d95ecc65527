/*
 * Checks the folder lookups against independent sources: environment values set for the test,
 * realpath, and Python's pwd module. Tests that need their own TMPDIR change it through a scoped
 * guard, so later tests see the former value again. Generated names are judged by their shape and
 * by asking the file system whether they are taken.
 */
#include "updater/core/keFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "testing/testUtil.h"

namespace
{
// Sets an environment variable for one test and restores it afterwards.
class EnvScope
{
public:
  EnvScope(const char *name, const char *value) : key(name)
  {
    const char *old = getenv(name);
    had = old != nullptr;
    if (had)
      previous = old;
    // A null value removes the variable for the scope, which is how the fallback folder gets
    // tested.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvScope()
  {
    if (had)
      setenv(key, previous.c_str(), 1);
    else
      unsetenv(key);
  }

private:
  const char *key;
  // Kept apart from previous, so that a variable set to an empty text is put back as empty and not
  // removed.
  bool had = false;
  std::string previous;
};
} // namespace

TEST(KeFolders, TempDirFollowsTmpdir)
{
  {
    EnvScope env("TMPDIR", "/some/where/");
    EXPECT_EQ(ke_temp_dir().str(), "/some/where");
    EXPECT_EQ(ke_temp_path("x.bin").str(), "/some/where/x.bin");
  }
  {
    EnvScope env("TMPDIR", nullptr);
    EXPECT_EQ(ke_temp_dir().str(), "/var/tmp");
  }
}

TEST(KeFolders, CurrentDirRoundTrip)
{
  testutil::TempDir dir;
  KePath before = ke_current_dir();
  ASSERT_TRUE(ke_set_current_dir(KePath(dir.path())));
  char real[4096];
  // getcwd gives the folder with links resolved, so the expected text is resolved too.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(ke_current_dir().str(), real);
  // The current folder belongs to the whole process, so it is put back for later tests.
  EXPECT_TRUE(ke_set_current_dir(before));
  EXPECT_FALSE(ke_set_current_dir(KePath(dir.file("missing"))));
}

TEST(KeFolders, ExecutablePathIsThisProgram)
{
  KePath exe = ke_executable_path();
  EXPECT_TRUE(exe.isAbsolute());
  EXPECT_EQ(exe.fileName().str(), "updater_core_tests");
  EXPECT_EQ(ke_executable_dir().str(), exe.parent().str());
}

TEST(KeFolders, HomeDirMatchesPythonPwd)
{
  auto r = testutil::run_python("import os, pwd\nprint(pwd.getpwuid(os.getuid()).pw_dir)\n");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ke_home_dir_text() + "\n", r.out);
  EXPECT_EQ(ke_home_dir().str(), KePath(r.out.substr(0, r.out.size() - 1)).str());
}

TEST(KeFolders, TempFileNameIsFreshEightLetters)
{
  testutil::TempDir dir;
  EnvScope env("TMPDIR", dir.path().c_str());
  KePath name = ke_temp_file_name();
  EXPECT_EQ(name.parent().str(), dir.path());
  const std::string leaf = name.fileName().str();
  ASSERT_EQ(leaf.size(), 8u);
  for (char c : leaf)
    EXPECT_TRUE(c >= 'a' && c <= 'z');
  EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST(KeFolders, UniqueNameSkipsExistingFiles)
{
  testutil::TempDir dir;
  const std::string base = dir.file("data.bin");
  srand(7);
  KePath first = ke_unique_name(base);
  ASSERT_TRUE(testutil::write_file(first.str(), "x"));
  // Reseeding restarts rand's sequence, so a name drawn from it would meet the file written above
  // first.
  srand(7);
  KePath second = ke_unique_name(base);
  EXPECT_NE(second.str(), first.str());
  EXPECT_EQ(second.str().rfind(base + ".", 0), 0u);
  EXPECT_NE(access(second.c_str(), F_OK), 0);
}

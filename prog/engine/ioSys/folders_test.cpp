/*
 * Checks the standard folders and the templates built on them, using real folders below a
 * temporary HOME. The fixture swaps HOME and clears the game name before and after each test,
 * since both decide what the getters return and create. The location table isn't reset between
 * tests, so names entered by one test stay for later ones in the same process.
 */
#include "prog/engine/ioSys/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
bool is_dir(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every test runs under a temporary HOME so that nothing is created in the real one.
class FoldersTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const char *old = getenv("HOME");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    oldHome = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    folders_set_game_name(nullptr);
  }
  void TearDown() override
  {
    // A HOME that was unset comes back as an empty one, which the folder code treats the same way.
    setenv("HOME", oldHome.c_str(), 1);
    folders_set_game_name(nullptr);
  }
  testutil::TempDir home;
  std::string oldHome;
};

TEST_F(FoldersTest, ExeDirIsTheExecutablesFolderWithSlash)
{
  // The process number is needed because "/proc/self" would name the readlink program started
  // here.
  auto res = testutil::run_process({"readlink", "-f", "/proc/" + std::to_string(getpid()) + "/exe"});
  ASSERT_EQ(res.exitCode, 0);
  std::string exe = res.out.substr(0, res.out.find('\n'));
  DynString dir;
  folder_get_exedir(dir);
  // The +1 keeps the last slash, which the getter also returns.
  EXPECT_EQ(std::string(dir.str()), exe.substr(0, exe.rfind('/') + 1));
}

TEST_F(FoldersTest, GameDirIsTheWorkingFolder)
{
  char cwd[2048];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  DynString dir;
  EXPECT_STREQ(folder_get_gamedir(dir).str(), cwd);
}

TEST_F(FoldersTest, HomeFoldersAreCreatedUnderTheGameName)
{
  folders_set_game_name("Rend");
  std::string data = home.path() + "/My Games/Rend";
  DynString dir;
  EXPECT_EQ(std::string(folder_get_gamedatadir(dir).str()), data);
  EXPECT_TRUE(is_dir(data));
  EXPECT_EQ(std::string(folder_get_local_appdata(dir).str()), data);
  EXPECT_EQ(std::string(folder_get_common_appdata(dir).str()), data);
  // Downloads lies inside the game data folder, while the two application data getters return that
  // folder itself.
  EXPECT_EQ(std::string(folder_get_downloads(dir).str()), data + "/downloads");
  EXPECT_TRUE(is_dir(data + "/downloads"));
  EXPECT_STREQ(folder_get_tempdir(dir).str(), "/tmp/");
}

TEST_F(FoldersTest, WithoutGameNameNothingIsCreatedAtTheRoot)
{
  DynString dir;
  EXPECT_STREQ(folder_get_gamedatadir(dir).str(), "");
  EXPECT_STREQ(folder_get_downloads(dir).str(), "") << "never \"/downloads\"";
  EXPECT_FALSE(is_dir("/downloads"));
  // The parent folder must be missing too, not only the one for the game.
  EXPECT_FALSE(is_dir(home.path() + "/My Games"));

  folders_set_game_name("Rend");
  // With a game name set, only the missing HOME can make the path empty. TearDown puts the
  // variable back.
  unsetenv("HOME");
  EXPECT_STREQ(folder_get_downloads(dir).str(), "") << "unknown HOME";
  EXPECT_FALSE(is_dir("/My Games"));
}

TEST_F(FoldersTest, LocationsFromTemplates)
{
  // The table keeps the first path for each standard name, so another test that initializes in the
  // same process would still see this test's HOME.
  folders_initialize("Rend");
  std::string data = home.path() + "/My Games/Rend";
  EXPECT_EQ(std::string(folders_get_location("gamedatadir", "?")), data);
  EXPECT_STREQ(folders_get_location("downloads", "?"), (data + "/downloads").c_str());

  struct Case
  {
    const char *name;
    const char *tpl;
    std::string expected;
  };
  const Case cases[] = {
      {"saves", "{GameDataDir}/saves", data + "/saves"},
      {"slashes", "{gamedatadir}//a\\/b", data + "/a/b"},
      {"tmp", "x{tempdir}y", "x/tmp/y"},
      {"plain", "/some/path", ""},
      {"unknown", "{nothere}/x", ""},
      {"bare", "tempdir", "tempdir/tmp/"}, // no braces: the whole text is both prefix and placeholder
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    folders_add_location(c.name, c.tpl, false);
    EXPECT_EQ(std::string(folders_get_location(c.name, "?")), c.expected);
  }
  // Neither "made" nor "deep" exists yet, so creating the location has to make both levels.
  folders_add_location("made", "{gamedatadir}/made/deep", true);
  EXPECT_TRUE(is_dir(data + "/made/deep"));

  LogCapture log;
  folders_add_location("saves", "{tempdir}", false);
  EXPECT_EQ(std::string(folders_get_location("saves", "?")), data + "/saves") << "the first entry stays";
  // The log shows the path from the second template although the table keeps the first.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Added location: saves -> /tmp/, create flag: 0")) << log.text();
  folders_remove_location("saves");
  // Removing a name that was never added has no effect.
  folders_remove_location("never-added");
  EXPECT_STREQ(folders_get_location("saves", "def"), "def");
}
} // namespace

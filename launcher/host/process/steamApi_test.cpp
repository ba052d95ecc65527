// Steam loading against stand-in libraries built by CMake: the environment switch, a
// missing or unloadable library, a failing or missing initialisation, both ways to the
// utilities interface, and the overlay position set once whichever side comes first.
#include "launcher/host/process/steamApi.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "launcher/host/natives/launcherState.h"
#include "platform/bundle/bundle.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
class SteamLoading : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::string library, recordFile, gate;

  void SetUp() override
  {
    const std::string app = dir.file("X.app");
    // Parents come before children because mkdir makes one level at a time.
    for (const std::string &folder : {app, app + "/Contents", app + "/Contents/MacOS", app + "/Contents/Frameworks"})
      mkdir(folder.c_str(), 0755);
    // The library is looked for under the bundle path, so the main bundle has to be this temporary
    // one.
    set_main_bundle_executable(app + "/Contents/MacOS/Launch");
    library = app + "/Contents/Frameworks/libsteam_api.dylib";
    recordFile = dir.file("calls");
    gate = dir.file("gate");
    setenv("FAKE_STEAM_RECORD", recordFile.c_str(), 1);
    setenv("SteamAppId", "480", 1);
    unsetenv("FAKE_STEAM_INIT_GATE");
  }
  void TearDown() override
  {
    shutdownSteamApi();
    // Workers are stopped before the variables are removed, so none of them runs on in a changed
    // environment.
    stopScriptThreads();
    unsetenv("SteamAppId");
    unsetenv("FAKE_STEAM_RECORD");
    unsetenv("FAKE_STEAM_INIT_GATE");
    set_main_bundle_executable("");
  }
  void install(const char *fake) { ASSERT_TRUE(testutil::write_file(library, testutil::read_file(fake))); }
  std::string calls() const { return testutil::read_file(recordFile); }
  // Polls every 5 ms for up to 30 seconds. The condition is tested before the deadline, so one
  // that already holds returns at once.
  static bool waitFor(const std::function<bool()> &done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done())
    {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(SteamLoading, NothingWithoutSteamOrWithoutALoadableLibrary)
{
  LogCapture log;
  unsetenv("SteamAppId");
  // A loadable library is in place, so the missing variable is the only reason left to refuse.
  install(FAKE_STEAM_utils);
  EXPECT_FALSE(loadSteamApi());
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Not using Steam API because isn't running under Steam"));

  setenv("SteamAppId", "480", 1);
  unlink(library.c_str());
  EXPECT_FALSE(loadSteamApi());
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, library + " not found, Steam API inaccessible"));

  // The file exists and passes the existence check, so this reaches the dlopen failure.
  ASSERT_TRUE(testutil::write_file(library, "not a library"));
  EXPECT_FALSE(loadSteamApi());
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Couldn't load " + library + ", Steam API inaccessible"));
  // None of the three refusals got as far as calling into a library.
  EXPECT_EQ(calls(), "");
}

TEST_F(SteamLoading, FailedOrMissingInitialisationLeavesSteamOff)
{
  const struct
  {
    const char *fake;
    const char *line;
    const char *calls;
  } cases[] = {
      {FAKE_STEAM_init_false, "SteamAPI_Init() returned false", "init\n"},
      // Without the entry nothing is called: the library is closed at once.
      {FAKE_STEAM_no_init, "SteamAPI_Init not found in steam_api library", ""},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.line);
    // Each case must see only its own calls.
    unlink(recordFile.c_str());
    LogCapture log;
    install(c.fake);
    // Loading succeeds even in these cases, because the failure is found later on the worker.
    ASSERT_TRUE(loadSteamApi());
    ASSERT_TRUE(waitFor([&] { return log.has_line(LOGLEVEL_DEBUG, c.line); }));
    // The awaited line is logged before the worker has closed the library, so the worker has to
    // end before the state is checked.
    stopScriptThreads();
    EXPECT_FALSE(steamApiInitialised());
    EXPECT_FALSE(log.contains("Steam API initialized"));
    // With Steam off the request is only remembered and the shutdown returns early, so neither
    // adds a line to the calls. The next case's load drops the remembered request.
    requestSteamOverlayPosition();
    shutdownSteamApi();
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(SteamLoading, OverlaySetByTheWindowWhenInitialisationCameFirst)
{
  install(FAKE_STEAM_utils);
  ASSERT_TRUE(loadSteamApi());
  ASSERT_TRUE(waitFor([] { return steamApiInitialised(); }));
  // The direct SteamUtils way, and no overlay call yet because nobody has asked for one.
  EXPECT_EQ(calls(), "init\nutils\n");
  requestSteamOverlayPosition();
  shutdownSteamApi();
  EXPECT_EQ(calls(), "init\nutils\noverlay 1\nshutdown\n");
}

TEST_F(SteamLoading, OverlaySetByTheInitialisationWhenTheWindowCameFirst)
{
  // Holds initialisation back until the gate file exists, which makes the order of the two sides
  // certain.
  setenv("FAKE_STEAM_INIT_GATE", gate.c_str(), 1);
  install(FAKE_STEAM_client);
  LogCapture log;
  ASSERT_TRUE(loadSteamApi());
  requestSteamOverlayPosition();
  // Still empty: the request was stored and did not reach the library.
  EXPECT_EQ(calls(), "");
  testutil::write_file(gate, "");
  ASSERT_TRUE(waitFor([] { return steamApiInitialised(); }));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Steam API initialized"));
  shutdownSteamApi();
  EXPECT_EQ(calls(), "init\ncreate SteamClient020\nclient utils 7 SteamUtils010\noverlay 1\nshutdown\n");
}
} // namespace

// The self-update hand-off seen from outside: a recording stand-in for the self-updater
// beside the program, its failure marker, a stale restart request, a self-updater that
// cannot be run, and the quit to the self-updater.
#include <sys/stat.h>

#include "prog/orvanInclude/startup/launcherRunTestUtil.h"

using runtest::EmulatedBundle;

namespace
{
// Writes its program path and arguments, one per line, beside itself.
constexpr const char *RECORDING_UPDATER = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.args.tmp\"\n"
                                          "mv \"$0.args.tmp\" \"$0.args\"\n";

// Looks every 20 ms until the deadline and gives false when the time is up. The steady clock keeps
// the limit independent of changes to the system time. The recording updater writes to a temporary
// name and then renames it, so an .args file found here is already complete.
bool waitForFile(const std::string &path, int timeoutMs = 60000)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (access(path.c_str(), F_OK) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool exists(const std::string &path)
{
  return access(path.c_str(), F_OK) == 0;
}

// Covers two requests with different fates: the one lying there before the start is removed
// unreported, and the one written while the launcher runs is reported once. The recorder prints
// its own path and then one argument per line, so the file shows how the arguments were split,
// which the logged command line cannot.
TEST(SelfUpdateRun, StartsTheUpdaterWithItsArgumentsAndFindsTheRestartRequestOnce)
{
  EmulatedBundle bundle;
  bundle.dataFile("settings.blk", runtest::SETTINGS);
  bundle.dataFile("version.txt", "3.1.4\n");
  bundle.dataFile("script.mrl", "");
  const std::string updater = bundle.macos + "/vellmark_selfupdater";
  const std::string request = bundle.macos + "/launcher_restart.rq";
  testutil::write_file(updater, RECORDING_UPDATER);
  // The updater starts without any execute bit, so it can run only if the launcher sets it.
  chmod(updater.c_str(), 0640);
  testutil::write_file(request, "left from an earlier run");

  bundle.start();
  ASSERT_TRUE(waitForFile(updater + ".args")) << bundle.logText();
  // The stale request went before the updater started.
  EXPECT_FALSE(exists(request));
  EXPECT_EQ(testutil::read_file(updater + ".args"), updater + "\n-appid\n42\n-localversion\n3.1.4\n-execpath\nLaunch\n"
                                                              "-notify_user_about_failure\n");
  struct stat st;
  ASSERT_EQ(stat(updater.c_str(), &st), 0);
  // Execute is added for owner, group and others and the remaining bits are kept: 0640 | 0111 is
  // 0751.
  EXPECT_EQ(st.st_mode & 07777, 0640u | 0111u);

  ASSERT_TRUE(bundle.waitForLine("Message loop started"));
  // Written only once the loop is running, when the start-up removal is over, so this file counts
  // as a new request. It is empty: its presence is what matters.
  testutil::write_file(request, "");
  ASSERT_TRUE(bundle.waitForLine("Launcher restart request found")) << bundle.logText();
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_TRUE(bundle.hasLine("Set eXecutable " + updater));
  EXPECT_TRUE(bundle.hasLine("Startapp command line  " + updater +
                             " -appid 42 -localversion 3.1.4 -execpath Launch -notify_user_about_failure"))
      << bundle.logText();
  EXPECT_FALSE(bundle.hasLine("Running with no startapp"));
  EXPECT_TRUE(bundle.hasLineStarting("Forked child process with pid "));
  EXPECT_EQ(bundle.countLines("Launcher restart request found"), 1u);
}

// The marker holds the updater back for one start only, because the launcher deletes it as it
// skips. The first run leaves no .args file behind, so finding one after the second start proves
// that the updater ran then. The trailing 1 in the log calls picks the second run's log, counted
// from 0.
TEST(SelfUpdateRun, FailureMarkerSkipsTheUpdaterOnceAndIsRemoved)
{
  EmulatedBundle bundle;
  bundle.dataFile("settings.blk", runtest::SETTINGS);
  bundle.dataFile("script.mrl", "");
  const std::string updater = bundle.macos + "/vellmark_selfupdater";
  const std::string failed = bundle.macos + "/startapp.failed";
  testutil::write_file(updater, RECORDING_UPDATER);
  chmod(updater.c_str(), 0755);
  testutil::write_file(failed, "");

  bundle.start();
  ASSERT_TRUE(bundle.waitForLine("Message loop started")) << bundle.logText();
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_TRUE(bundle.hasLine(updater + " seems failed last time because " + failed + " exist")) << bundle.logText();
  EXPECT_TRUE(bundle.hasLine("Running with no startapp"));
  EXPECT_FALSE(bundle.hasLineStarting("Startapp command line"));
  EXPECT_FALSE(exists(failed));

  // The next start runs it again.
  bundle.start();
  ASSERT_TRUE(waitForFile(updater + ".args")) << bundle.logText(1);
  ASSERT_TRUE(bundle.waitForLine("Message loop started", 1));
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_FALSE(bundle.hasLine("Running with no startapp", 1));
}

TEST(SelfUpdateRun, AnUpdaterThatCannotRunIsReportedByTheLauncherItself)
{
  EmulatedBundle bundle;
  bundle.dataFile("settings.blk", runtest::SETTINGS);
  bundle.dataFile("script.mrl", "");
  const std::string updater = bundle.macos + "/vellmark_selfupdater";
  // Neither a script nor a program: the start fails in the launcher, not in a child.
  testutil::write_file(updater, std::string("\x7f\x01\x02garbage", 10));
  // With the execute bits set, the start fails on the file's format and not on its permissions,
  // hence ENOEXEC in the expected message. The launcher then carries on and quits normally with 0.
  chmod(updater.c_str(), 0755);

  bundle.start();
  ASSERT_TRUE(bundle.waitForLine("Message loop started")) << bundle.logText();
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_TRUE(bundle.hasLine("Couldn't run  " + updater +
                             " -appid 42 -localversion 1.0.3.67 -execpath Launch -notify_user_about_failure, error " +
                             std::to_string(ENOEXEC)))
      << bundle.logText();
  EXPECT_TRUE(bundle.hasLine("Running with no startapp"));
  EXPECT_FALSE(bundle.hasLineStarting("Forked child process"));
}

// The script makes the launcher quit by itself, so no quit line is sent. The request must be gone
// in both rounds, but its removal is logged only when there was a file to remove. Each round has
// its own bundle, so its log files are counted from none.
TEST(SelfUpdateRun, ExitToUpdateRemovesTheRequestQuitsAndRelaunches)
{
  for (bool withRequest : {true, false})
  {
    SCOPED_TRACE(withRequest ? "request present" : "no request");
    EmulatedBundle bundle;
    bundle.dataFile("settings.blk", runtest::SETTINGS);
    bundle.dataFile("script.mrl", "exitToUpdate quitWhenRelaunched");
    const std::string request = bundle.macos + "/launcher_restart.rq";
    if (withRequest)
      testutil::write_file(request, "");
    bundle.start();
    EXPECT_EQ(bundle.wait(), 0);
    EXPECT_TRUE(bundle.hasLine("Exit to apply new Launcher update")) << bundle.logText();
    EXPECT_EQ(bundle.hasLine("Removed " + request + " to let startapp restart Launcher after update"), withRequest);
    EXPECT_FALSE(exists(request));
    EXPECT_TRUE(bundle.hasLineStarting("Trying to run new " + bundle.executable));
    // wait() covered only the first process. The relaunched one shows itself through a second log
    // file, which is polled for up to 60 seconds; its exit line is then awaited so that it has
    // finished before the bundle goes away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bundle.logFiles().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(bundle.logFiles().size(), 2u);
    EXPECT_TRUE(bundle.waitForLine("Exit with code 0", 1)) << bundle.logText(1);
  }
}
} // namespace

// The launcher program run as a process from an emulated bundle: start-up failures and
// settings cases, the message loop driven through the event FIFO, the quit path, and a
// relaunch asked by the scripts.
#include "prog/orvanInclude/startup/launcherRunTestUtil.h"

using runtest::EmulatedBundle;

namespace
{
// One failing start and the whole log lines it must leave.
struct FailureCase
{
  const char *name;
  const char *settings; // null: no settings.blk
  const char *script;
  std::vector<const char *> lines;
};

TEST(LauncherRun, StartupFailuresLogTheirLinesAndExitWithOne)
{
  const FailureCase cases[] = {
      {"missing settings", nullptr, "", {"settings.blk not found", "Couldn't init Launcher", "Exit with code 1"}},
      {"unreadable settings",
       "size:ip2=\"no {{{",
       "",
       {"Couldn't load settings.blk", "Couldn't init Launcher", "Exit with code 1"}},
      {"script set-up fails", runtest::SETTINGS, "fail", {"Couldn't init Launcher", "Exit with code 1"}},
  };
  for (const FailureCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    EmulatedBundle bundle;
    // Null leaves the file out altogether, which gives a different message from a file that exists
    // but can't be parsed.
    if (c.settings)
      bundle.dataFile("settings.blk", c.settings);
    bundle.dataFile("script.mrl", c.script);
    bundle.start();
    // The process has ended once wait() returns, so the log is complete when its lines are
    // checked.
    EXPECT_EQ(bundle.wait(), 1);
    for (const char *line : c.lines)
      EXPECT_TRUE(bundle.hasLine(line)) << line << "\n" << bundle.logText();
    EXPECT_FALSE(bundle.hasLine("Message loop started"));
  }
}

// A window asked for where no display can be opened: a clear line and exit code 1
// before anything starts, instead of a launcher nobody can see.
TEST(LauncherRun, WindowWithoutADisplayEndsWithOne)
{
  EmulatedBundle bundle;
  bundle.dataFile("settings.blk", runtest::SETTINGS);
  bundle.dataFile("script.mrl", "");
  bundle.start({"-window"}, {"DISPLAY=:99999"});
  // A launcher that started and kept running would give -1 after the time limit, so it fails here
  // too.
  EXPECT_EQ(bundle.wait(), 1);
  EXPECT_FALSE(bundle.hasLine("Message loop started"));
}

TEST(LauncherRun, RunsUntilQuitAndShutsDownInOrder)
{
  EmulatedBundle bundle;
  bundle.dataFile("settings.blk", runtest::SETTINGS);
  // "exitFalse" makes onApplicationExit() return false, and the run must still finish with code 0.
  bundle.dataFile("script.mrl", "exitFalse");
  bundle.start();
  // Needed before send(), which fails if the program isn't reading the FIFO yet.
  ASSERT_TRUE(bundle.waitForLine("Message loop started")) << bundle.logText();
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  const std::vector<std::string> lines = bundle.lines();
  const std::vector<std::string> order = {"Launcher ID: 42",
                                          "Stand-in script host set up",
                                          "Script function onWindowCreated called",
                                          "Script function onInitComplete called",
                                          "onInitComplete() done",
                                          "Message loop started",
                                          "Quit command received",
                                          "Script function onApplicationExit called",
                                          "onApplicationExit() returned false",
                                          "Stand-in script host shut down",
                                          "Stopping keload...",
                                          "Exit with code 0",
                                          "Message loop stopped"};
  // Each search starts at the previous match, so other lines may stand in between but the order
  // must hold. The position isn't moved past a match, which works because the listed lines are all
  // different.
  auto at = lines.begin();
  for (const std::string &line : order)
  {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n" << bundle.logText();
  }
}

// In the expected lines "@" stands for the bundle's resources folder, whose path is known only
// once the bundle exists. Lines in "present" must appear whole, and lines in "absent" must not.
struct SettingsCase
{
  const char *name;
  std::string settings;
  const char *configFile;  // in Contents/Resources; null: none
  const char *versionFile; // in the data folder; null: none
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// None of these faults stops the start: each case has to reach the message loop and quit with code
// 0.
TEST(LauncherRun, SettingsConfigurationAndVersionCases)
{
  const std::string base = "appIdMac:t=\"42\"\nstatProject:t=\"sky\"\n";
  // The suffix is looked up in two steps: releaseSuffix names the parameter "channel", whose value
  // "beta" turns 42 into 42beta, and an empty value changes nothing. Without a version file the
  // product line shows 1.0.3.67. The version text ends at the first white space, so " 2.5.1" gives
  // an empty version, and the expected line keeps its trailing blank.
  const SettingsCase cases[] = {
      {"config missing",
       base + "config:t=\"extra.blk\"\n",
       nullptr,
       nullptr,
       {"@/extra.blk doesn't exist", "Launcher ID: 42"},
       {}},
      {"config unparsable", base + "config:t=\"extra.blk\"\n", "x:i= {{{", nullptr, {"Couldn't parse @/extra.blk"}, {}},
      {"release suffix",
       base + "config:t=\"extra.blk\"\nreleaseSuffix:t=\"channel\"\n",
       "channel:t=\"beta\"\n",
       nullptr,
       {"Launcher ID changed to 42beta due to channel in @/extra.blk", "Crash report product 42beta 1.0.3.67"},
       {}},
      {"empty release suffix",
       base + "config:t=\"extra.blk\"\nreleaseSuffix:t=\"channel\"\n",
       "channel:t=\"\"\n",
       nullptr,
       {"Crash report product 42 1.0.3.67"},
       {"Launcher ID changed to 42 due to channel in @/extra.blk"}},
      {"version cut at white space",
       base,
       nullptr,
       "2.5.1\nnext line\n",
       {"Launcher version: 2.5.1", "Crash report product 42 2.5.1"},
       {}},
      {"version starting with a blank", base, nullptr, " 2.5.1\n", {"Launcher version: "}, {}},
      {"no appIdMac", "statProject:t=\"sky\"\n", nullptr, nullptr, {"Launcher ID: -"}, {}},
      {"no statProject", "appIdMac:t=\"42\"\n", nullptr, nullptr, {"No statProject set in settings.blk"}, {}},
  };
  for (const SettingsCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    EmulatedBundle bundle;
    bundle.dataFile("settings.blk", c.settings);
    bundle.dataFile("script.mrl", "");
    if (c.configFile)
      bundle.resourceFile("extra.blk", c.configFile);
    if (c.versionFile)
      bundle.dataFile("version.txt", c.versionFile);
    bundle.start();
    ASSERT_TRUE(bundle.waitForLine("Message loop started")) << bundle.logText();
    bundle.send("quit");
    EXPECT_EQ(bundle.wait(), 0);
    // Takes the line by value, so the table entry keeps its "@"; only the first one is replaced.
    auto expand = [&](std::string line)
    {
      const size_t at = line.find('@');
      if (at != std::string::npos)
        line.replace(at, 1, bundle.resources);
      return line;
    };
    for (const std::string &line : c.present)
      EXPECT_TRUE(bundle.hasLine(expand(line))) << expand(line) << "\n" << bundle.logText();
    for (const std::string &line : c.absent)
      EXPECT_FALSE(bundle.hasLine(expand(line))) << expand(line);
    // Checked by prefix, so that no product line of any form passes. The case is picked by its
    // name, so renaming it in the table would silently drop this check.
    if (std::string(c.name) == "no appIdMac")
      EXPECT_FALSE(bundle.hasLineStarting("Crash report product"));
  }
}

TEST(LauncherRun, RelaunchAskedWhileScriptsStartEndsZeroAndPassesArgumentsWhole)
{
  // A data folder whose name holds a space reaches the new launcher as one argument.
  EmulatedBundle bundle("data folder");
  bundle.dataFile("settings.blk", runtest::SETTINGS);
  // The first launcher asks for the relaunch during script start-up and never reaches its message
  // loop. The second command makes the new launcher quit on its own, as this test sends it no
  // event.
  bundle.dataFile("script.mrl", "relaunch quitWhenRelaunched");
  bundle.start();
  // Covers the first process only. The new launcher has its own process number, which the bundle
  // doesn't know and so can't wait for or kill.
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_FALSE(bundle.hasLine("Message loop started")) << bundle.logText();
  // Only the argument holding a space is quoted. The blank after the last argument belongs to the
  // logged line and is part of the comparison.
  EXPECT_TRUE(
      bundle.hasLine("Trying to run new " + bundle.executable + " -log_dir " + bundle.logs + " -data '" + bundle.data + "' "))
      << bundle.logText();

  // The new launcher: same arguments, its own log, quits after its start-up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The new launcher runs independently of the first one's exit, so its log may appear later.
  while (bundle.logFiles().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Has to hold before run 1 is read, and also rules out a further relaunch.
  ASSERT_EQ(bundle.logFiles().size(), 2u);
  ASSERT_TRUE(bundle.waitForLine("Exit with code 0", 1)) << bundle.logText(1);
  // The whole path on one line shows that the space didn't split the argument.
  EXPECT_TRUE(bundle.hasLine("Command line argument: " + bundle.data, 1)) << bundle.logText(1);
  EXPECT_TRUE(bundle.hasLine("Message loop started", 1));
}
} // namespace

namespace
{
TEST(LauncherRun, RelativeDataFoldersAreTakenUnderTheBundleResources)
{
  EmulatedBundle bundle;
  // The absolute data folder holds only the script; settings come from the relative one.
  bundle.dataFile("script.mrl", "");
  // resourceFile() doesn't create folders, so the subfolder must exist first.
  mkdir((bundle.resources + "/content").c_str(), 0755);
  bundle.resourceFile("content/settings.blk", runtest::SETTINGS);
  // start() has already passed the absolute folder, so the program gets "-data" twice and has to
  // use both.
  bundle.start({"-data", "content"});
  ASSERT_TRUE(bundle.waitForLine("Message loop started")) << bundle.logText();
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_TRUE(bundle.hasLine("Launcher ID: 42"));
}
} // namespace

namespace
{
// The archive is built and signed during the test with the key from the test data. Its ID 77
// differs from the 42 of the shared settings, so the logged ID shows where the settings came from.
TEST(LauncherRun, WithoutDataTheSignedArchiveFromTheResourcesIsMounted)
{
  EmulatedBundle bundle;
  const std::string keys = testutil::source_dir() + "/testdata/keys/";
  // The three arguments arrive in the script as the module folder, the archive to write and the
  // signing key.
  testutil::ProcessResult made =
      testutil::run_python("import sys; sys.path.insert(0, sys.argv[1]); import zipsigner\n"
                           "zipsigner.make_zip(sys.argv[2], [('settings.blk', b'appIdMac:t=\"77\"\\n'), ('script.mrl', b''),"
                           " ('version.txt', b'7.7.7 release\\n')])\n"
                           "zipsigner.sign_zip(sys.argv[2], sys.argv[3])\n",
                           {keys, bundle.resources + "/launcherr.dat", keys + "zipsign_test_private.pem"});
  // Without the archive the launcher would have no settings, and the failures below would hide the
  // real cause.
  ASSERT_EQ(made.exitCode, 0);
  // The last argument leaves out "-data", which is what sends the launcher to the archive.
  bundle.start({}, {}, false);
  ASSERT_TRUE(bundle.waitForLine("Message loop started")) << bundle.logText();
  bundle.send("quit");
  EXPECT_EQ(bundle.wait(), 0);
  EXPECT_TRUE(bundle.hasLine("Launcher ID: 77")) << bundle.logText();
  // The version file holds "7.7.7 release", which is cut at the blank.
  EXPECT_TRUE(bundle.hasLine("Launcher version: 7.7.7"));
}
} // namespace

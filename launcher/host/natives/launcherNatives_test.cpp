/*
 * Drives the launcher's root natives as a script would: the fixture registers them in a script
 * machine, a script expression calls them, and the result is compared as text or through the lines
 * the hook recorders wrote. The first two tests hold the registration table against a listing in
 * the test data, and the later ones check argument errors, fixed answers, stored state and hook
 * traffic. Hooks, recorded calls and native state are process-wide, so the fixture clears the
 * calls and installs the recorders before each test, then resets the hooks and the state after it.
 * Natives must be registered before a script runs, which the fixture's set-up takes care of.
 */
#include "launcher/host/natives/launcherNatives.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "launcher/host/natives/launcherNativesTestUtil.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
using nativestest::hookCalls;
using Calls = std::vector<std::string>;

struct ListedNative
{
  std::string name;
  // Kept as text because a row may say "at-least-1" instead of a number. A number counts the
  // hidden `this`, so `setCaption(text)` is listed with 2.
  std::string arity;
};

// Gives the rows in file order and keeps duplicates, which the list test looks for. A file that
// cannot be opened gives an empty list; the arity test would then loop over nothing, so the fixed
// count in the list test is what notices it.
std::vector<ListedNative> listedNatives()
{
  std::ifstream in(testutil::source_dir() + "/testdata/launcher/rootNatives.txt");
  std::vector<ListedNative> out;
  std::string line;
  while (std::getline(in, line))
  {
    // Only the first character is tested, so a comment line must have its '#' in column one; after
    // a space it would be read as a native's name.
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    ListedNative n;
    // Takes the first two fields separated by white space and ignores the rest of the line. A row
    // without a second field keeps an empty arity, which matches no parameter count.
    fields >> n.name >> n.arity;
    out.push_back(n);
  }
  return out;
}

// Rows that the page module, the page behaviors and the version and content natives
// register.
const std::set<std::string> REGISTERED_ELSEWHERE = {"isLauncherRestartNeeded",
                                                    "launcherHasUpdate",
                                                    "infoMessage",
                                                    "errorMessage",
                                                    "questMessage",
                                                    "getLauncherId",
                                                    "getReleaseSuffix",
                                                    "setupCDN",
                                                    "updateCarousel",
                                                    "checkGameVersion",
                                                    "checkLauncherUpdates",
                                                    "updateLauncher",
                                                    "selfUpdateFallback",
                                                    "getLauncherVersion",
                                                    "enableContentPack",
                                                    "enableContentPacks",
                                                    "setPackPriority",
                                                    "getPackFilesSize",
                                                    "getPacksFilesSize",
                                                    "getKepFiles",
                                                    "checkFilesFast",
                                                    "updateKep",
                                                    "checkKepSign",
                                                    "updateGameVersion",
                                                    "getLocalGameVersion",
                                                    "pauseDownload",
                                                    "resumeDownload",
                                                    "stopDownload",
                                                    "ignoreFileTimeInFastCheck",
                                                    "forceFileTimeInFastCheck",
                                                    "downloadFiles",
                                                    "overrideKepmaster",
                                                    "kepmasterFallbackHosts",
                                                    "kepExist",
                                                    "getRespatchStep",
                                                    "resetFastCheckResult",
                                                    "uninstallGame",
                                                    "forceSeeding",
                                                    "setSeedingOn",
                                                    "addCleanupMask",
                                                    "addCleanupIgnoreMask",
                                                    "purifyGame",
                                                    "kepSectionZipHandler",
                                                    "kepHandleZipSection",
                                                    "forceHttpSeed",
                                                    "forceAddPeer",
                                                    "setForeignCdnTimeout",
                                                    "setDownloadLimit",
                                                    "setUploadLimit",
                                                    "setDHT",
                                                    "setPeerExchange",
                                                    "setUTP",
                                                    "enableBgUpdate",
                                                    "bgUpdateWasUsed",
                                                    "uninstallBgUpdate",
                                                    "setAutoexecution",
                                                    "getErrorDesc"};

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class LauncherNatives : public nativestest::NativesTest
{
};

// Looks at the listing alone, not at the machine: names must be unique, and the total must match.
TEST_F(LauncherNatives, ListHoldsTheWholeTableOnce)
{
  std::vector<ListedNative> listed = listedNatives();
  std::set<std::string> names;
  for (const ListedNative &n : listed)
    EXPECT_TRUE(names.insert(n.name).second) << n.name << " listed twice";
  // The 59 rows of `nativeTable` and the 57 names in `REGISTERED_ELSEWHERE` make 116. Adding or
  // removing a native on either side means changing the listing and this number together.
  EXPECT_EQ(names.size(), 116u);
  // A misspelt name in the set would otherwise go unnoticed here, while the real native would be
  // looked for in this table by the next test.
  for (const std::string &other : REGISTERED_ELSEWHERE)
    EXPECT_TRUE(names.count(other)) << other << " is not a listed native";
}

// Every listed row of this table is a native closure named after its slot with the
// listed parameter count; the others' rows are absent until their tables run.
TEST_F(LauncherNatives, EachRowIsANamedNativeClosureWithItsArity)
{
  for (const ListedNative &n : listedNatives())
  {
    SCOPED_TRACE(n.name);
    // Each round leaves a varying number of values on the machine's stack, so the height is noted
    // here and restored on both ways out of the round.
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    svm_push_string(vm, n.name.c_str(), -1);
    bool found = svm_get_slot_raw(vm, -2) == 0;
    if (REGISTERED_ELSEWHERE.count(n.name))
    {
      // A hit here means this table registers a name that another table also claims.
      EXPECT_FALSE(found);
      svm_set_top(vm, top);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(svm_get_type(vm, -1), uint32_t(SDTYPE_NATIVECLOSURE));
    int64_t params = 0, freeVars = 0;
    ASSERT_EQ(svm_get_closure_arity(vm, -1, &params, &freeVars), 0);
    // `exit` is the row registered with -1, since its code is optional; the listing spells that as
    // "at-least-1". For the rest the number must match exactly, `this` included:
    // `getResolutions(width, height)` gives 3.
    EXPECT_EQ(n.arity == "at-least-1" ? "-1" : n.arity, std::to_string(params));
    // The one free value is the host function's address for a typed row and the machine pointer
    // for `getResolutions`. `exit` reads its argument itself and carries none.
    EXPECT_EQ(freeVars, n.name == "exit" ? 0 : 1);
    ASSERT_EQ(svm_push_closure_name(vm, -1), 0);
    // The closure's own name is set apart from the slot's key, and it is the one shown in errors
    // about a wrong number of parameters.
    const char *name = "";
    svm_get_string(vm, -1, &name);
    EXPECT_EQ(std::string(name), n.name);
    svm_set_top(vm, top);
  }
}

TEST_F(LauncherNatives, ConstantsAreCompileTimeIntegers)
{
  // The values are joined with commas, so one comparison checks them all and a failure shows which
  // position differs. Of the three platform constants only `platformMac` is 1.
  EXPECT_EQ(eval("[SW_SHOWNORMAL, SW_SHOWMAXIMIZED, SW_SHOWMINIMIZED, platformWindows, platformMac, platformLinux]"
                 ".map(@(v) v.tostring()).reduce(@(a, b) a + \",\" + b)"),
            "0,0,0,0,1,0");
  EXPECT_EQ(eval("[MOUNT_FAIL, MOUNT_LOCAL, MOUNT_UPDATE].map(@(v) v.tostring()).reduce(@(a, b) a + \",\" + b)"), "0,1,2");
  // These are samples with gaps between them, so a constant inserted before one of them shifts its
  // number and fails here, for instance 7 becoming 8.
  EXPECT_EQ(eval("[KE2_STATE_UNKNOWN, KE2_STATE_DOWNLOADING_KEP, KE2_STATE_PATCH_FINISHING, KE2_ERROR_SPACE, KE2_ERROR_KEP, "
                 "KE2_ERROR_KEP_ACCESS, KE2_ERROR_NO_KEP_DOWNLOADED].map(@(v) v.tostring()).reduce(@(a, b) a + \",\" + b)"),
            "0,7,11,2,4,9,10");
}

// A wrong kind or count of arguments is a script error raised before the body runs: no
// hook is reached and nothing changes.
TEST_F(LauncherNatives, WrongArgumentsFailBeforeTheBody)
{
  // The cases cover the separate places that refuse a call: the typed adapter's checks, the
  // integer checks inside `getResolutionsNative`, the type mask of `exit`, and the parameter
  // count. The counts in the messages include `this`, so `setCaption()` reports 1 passed.
  struct Case
  {
    const char *call;
    const char *error;
  } cases[] = {
      {"::setCaption(5)", "Wrong argument type, expected 'string', got 'integer'"},
      {"::setCaption(null)", "Wrong argument type, expected 'string', got 'null'"},
      {"::shellExecute(1, \"\", \"\", 0)", "Wrong argument type, expected 'string', got 'integer'"},
      {"::shellExecute(\"/bin/true\", \"\", \"\", \"x\")", "Wrong argument type, expected 'integer', got 'string'"},
      {"::statsdCount(7)", "Wrong argument type, expected 'string', got 'integer'"},
      {"::statsdTime(\"t\", \"1\")", "Wrong argument type, expected 'float', got 'string'"},
      {"::sleep(\"10\")", "Wrong argument type, expected 'integer', got 'string'"},
      {"::setEpicApi(\"a\", \"b\", \"c\", \"d\", \"e\", 6)", "Wrong argument type, expected 'string', got 'integer'"},
      {"::getResolutions(\"1\", 2)", "Wrong argument type, expected 'integer', got 'string'"},
      {"::exit(\"2\")", "parameter 1 has an invalid type 'string' ; expected: 'integer|float'"},
      {"::setCaption()", "wrong number of parameters passed to native closure 'setCaption' (1 passed, 2 required)"},
      {"::setCaption(\"a\", \"b\")", "wrong number of parameters passed to native closure 'setCaption' (3 passed, 2 required)"},
      {"::getResolutions(1)", "wrong number of parameters passed to native closure 'getResolutions' (2 passed, 3 required)"},
      {"::minimize(1)", "wrong number of parameters passed to native closure 'minimize' (2 passed, 1 required)"},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(errorOf(c.call), c.error) << c.call;
    EXPECT_EQ(hookCalls(), Calls()) << c.call;
  }
  // In the `setEpicApi` case only the sixth argument is wrong. The first slot must still be empty,
  // which shows that the good arguments before it were not stored either.
  EXPECT_EQ(launcherProcess().launcherNativeState.epicApi[0], "");
}

// Truncation goes toward zero, so -2.9 gives -2 where rounding down would give -3. Without an
// argument only `this` is on the stack and the code is 0.
TEST_F(LauncherNatives, ExitTruncatesItsCode)
{
  run("::exit()");
  run("::exit(2.9)");
  run("::exit(-2.9)");
  run("::exit(7)");
  EXPECT_EQ(hookCalls(), (Calls{"close 0", "close 2", "close -2", "close 7"}));
}

// `restartLauncher` must ask for the relaunch before it closes the launcher, and it closes with
// code 0; the recorded order checks both.
TEST_F(LauncherNatives, ProcessNativesReachTheShell)
{
  run("::setCaption(\"Sky Rend\")");
  run("::restartLauncher()");
  run("::exitToUpdateLauncher()");
  EXPECT_EQ(hookCalls(), (Calls{"title Sky Rend", "relaunch", "close 0", "exitToUpdate"}));
}

// Values are compared as text, so a native without a result reads "null" and an empty string reads
// "". Natives that take a callback accept null or a function alike, because an argument of any
// kind passes the check.
TEST_F(LauncherNatives, FixedAnswersOfThisPlatform)
{
  struct Case
  {
    const char *expression;
    const char *value;
  } cases[] = {
      {"::getUninstallGameFlag()", "false"},
      {"::isBackground()", "false"},
      {"::haveSSE41()", "true"},
      {"::isNvidia()", "false"},
      {"::getSystemLang()", "en"},
      {"::getSystemSubLang()", ""},
      {"::getGpuNameUnderscore()", "unknown"},
      {"::dllExportExist(\"a\", \"b\")", "false"},
      {"::isLaunchedFromEpic()", "false"},
      {"::isEpicLoggedIn()", "false"},
      {"::getEpicToken()", ""},
      {"::shellExecuteAsync(\"a\", \"b\", \"c\", null)", "true"},
      {"::executeProcess(\"/bin/true\", \"\", \"\", 0)", "false"},
      {"::executeProcessAndWait(\"/bin/true\", \"\", \"\")", "false"},
      {"::executeProcessAndWaitAsync(\"/bin/true\", \"\", \"\", null, @() 1)", "false"},
      {"::minimize()", "null"},
      {"::minimizeToTray()", "null"},
      {"::setTrayIconTooltip(\"t\")", "null"},
      {"::displayTrayBalloon(\"t\", \"b\")", "null"},
      {"::pingHostAsync(\"h\", @() 1)", "null"},
      {"::getGpuInfo({})", "null"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.expression), c.value) << c.expression;
  // Even the process-starting names among these answer without reaching a hook.
  EXPECT_EQ(hookCalls(), Calls());
}

TEST_F(LauncherNatives, FlagsAreStored)
{
  // Flags follow script truth: 1 stores true and null stores false. Setting true first makes the
  // second check show a real change.
  run("::setRunMinimizedToTray(1)");
  EXPECT_TRUE(launcherProcess().launcherNativeState.runMinimizedToTray);
  run("::setRunMinimizedToTray(null)");
  EXPECT_FALSE(launcherProcess().launcherNativeState.runMinimizedToTray);
  run("::setEpicApi(\"a\", \"b\", \"c\", \"d\", \"e\", \"f\")");
  EXPECT_EQ(launcherProcess().launcherNativeState.epicApi[5], "f");
  // The clock is read on both sides of the call, and equal values are allowed because all three
  // readings usually fall in the same second.
  const int32_t before = int32_t(time(nullptr));
  run("::backgroundComplete()");
  EXPECT_GE(launcherProcess().launcherNativeState.lastCheckTime, before);
  EXPECT_LE(launcherProcess().launcherNativeState.lastCheckTime, int32_t(time(nullptr)));
}

// The start time is a static shared by the whole process, so the first case restarts it and the
// result does not depend on earlier calls. The next ones stay at 0 while less than a second has
// passed, since fractions are cut off: 0.9 s gives 0.
TEST_F(LauncherNatives, TimeDiffCountsFromTheFirstCall)
{
  struct Case
  {
    const char *expression;
    const char *value;
  } cases[] = {
      {"::getTimeDiff(true)", "0"},
      {"::getTimeDiff(false)", "0"},
      {"::getTimeDiff(1)", "0"},
      {"::getTimeDiff(null)", "0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.expression), c.value) << c.expression;
  EXPECT_EQ(eval("typeof ::getTimeDiff(false)"), "integer");
}

TEST_F(LauncherNatives, DebugAndSleep)
{
  LogCapture log;
  run("::debug(\"a line %s %d\")");
  // The text is logged as an argument of "%s", so its own percent signs must come out unchanged
  // instead of being read as a format.
  EXPECT_NE(log.text().find("a line %s %d"), std::string::npos);
  // Zero and negative times take the short 30 microsecond pause. Only the return to the script is
  // checked, not the length of the pause.
  EXPECT_EQ(eval("::sleep(0)"), "null");
  EXPECT_EQ(eval("::sleep(-5)"), "null");
  EXPECT_EQ(eval("::sleep(2.7)"), "null");
}

TEST_F(LauncherNatives, StatisticsAndResolutionsGoThroughTheirHooks)
{
  run("::statsdCount(\"x\")");
  run("::statsdTime(\"load\", 1500)");
  // A float is accepted for an integer and truncated, so 1024.9 reaches the hook as 1024. The
  // array itself is the empty one that the recorder pushes.
  EXPECT_EQ(eval("typeof ::getResolutions(1024.9, 768)"), "array");
  EXPECT_EQ(hookCalls(), (Calls{"count x 1", "time load 1500", "resolutions 1024x768"}));
}

// Without a statistics client or a display the natives answer neutrally.
TEST_F(LauncherNatives, UnhookedBodiesAnswerNeutrally)
{
  // Drops the recorders that the fixture has just installed, so the bodies meet null hooks.
  launcherNativeHooks = LauncherNativeHooks();
  EXPECT_EQ(eval("::statsdCount(\"x\")"), "null");
  // With no hook the native pushes an empty array rather than null, so a script can still ask for
  // its length.
  EXPECT_EQ(eval("::getResolutions(0, 0).len()"), "0");
  EXPECT_EQ(eval("::shellExecute(\"/bin/true\", \"\", \"\", 0)"), "false");
  EXPECT_EQ(eval("::exit(1)"), "null");
  EXPECT_EQ(eval("::mountDir(\"a\", \"b\")"), "false");
  EXPECT_EQ(eval("::getResource(\"a\")"), "");
  EXPECT_EQ(hookCalls(), Calls());
}

// Each text result is copied into a script string before the next native runs.
TEST_F(LauncherNatives, TwoTextResultsInOneExpression)
{
  // If the shared result text were not copied, the second call would overwrite the first and the
  // expression would give "/c/d|/c/d|en".
  EXPECT_EQ(eval("::makeFullPath(\"/a\", \"b\") + \"|\" + ::makeFullPath(\"/c\", \"d\") + \"|\" + ::getSystemLang()"),
            "/a/b|/c/d|en");
}
} // namespace

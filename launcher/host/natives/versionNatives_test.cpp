/*
 * Exercises the version natives by running script snippets in a real machine and reading back what
 * their callbacks appended to the script's ::calls list. Answers come from a helper server process
 * on loopback, whose scenario file sets the replies and whose log shows the requests received.
 * Callbacks from worker threads reach the script only when a test pumps the script callback queue,
 * so network tests start the server, run the native, then poll. The launcher's state objects are
 * process-wide, so the fixture saves or resets what it touches. The checker thread tests use no
 * script machine and construct VersionChecker directly.
 */
#include "launcher/host/natives/versionNatives.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/hostTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdErrorReport.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keOwned.h"
#include "updater/session/keSession.h"
#include "updater/session/keSessionSettings.h"

using testutil::run_process;
using testutil::run_python;
using Calls = std::vector<std::string>;

namespace
{
// Holds one session, one temporary folder and one server slot per test. The global launcher state
// gets only a raw pointer to the session, so TearDown has to clear that pointer before the session
// goes.
class VersionNatives : public hosttest::ScriptVmTest
{
protected:
  // Prepares the machine first, then the launcher state the natives read. No server runs yet: a
  // test that needs one calls serve(), which listens on the port picked here.
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    svmstd_set_default_error_handlers(vm);
    registerVersionNatives(vm);
    // Both recorders log their first argument only. recordAs puts a name in front, so
    // recordAs("first") called with true logs "first true", and called with nothing logs "first";
    // record logs "called" in that case.
    run("::record <- function record(...) { ::calls.append(vargv.len() ? vargv[0] : \"called\") }\n"
        "::recordAs <- function(name) { return function(...) { ::calls.append(vargv.len() ? name + \" \" + vargv[0] : name) } }");
    // Tests overwrite these process-wide values with loopback addresses; TearDown puts them back
    // for the next test.
    savedUrl = launcherProcess().kepmasterUrl;
    savedFallbacks = launcherProcess().kepmasterFallbacks;
    LauncherVersionState &state = launcherVersionState();
    state.launcherId = "skyrend-test";
    state.launcherVersion = "1.2.3";
    state.releaseSuffix = "-beta";
    session.reset(static_cast<KeSession *>(ke_create_session(nullptr)));
    state.session = session.get();
    port = testutil::free_tcp_port();
  }
  // Order matters: script threads stop first, then the remaining callbacks run while the machine,
  // session and launcher state still exist, and the base class is torn down last.
  void TearDown() override
  {
    stopScriptThreads();
    drain();
    LauncherVersionState &state = launcherVersionState();
    // Cleared before the session is released, so the global state does not keep a pointer to a
    // freed object.
    state.session = nullptr;
    session.reset();
    state.launcherId.clear();
    state.launcherVersion.clear();
    state.releaseSuffix.clear();
    state.updateReady = false;
    launcherProcess().kepmasterUrl = savedUrl;
    launcherProcess().kepmasterFallbacks = savedFallbacks;
    // The shutdown test sets this event; left set, it would make later tests lose their answers.
    launcherProcess().appStopping.reset();
    ke_session_reset_settings();
    ScriptVmTest::TearDown();
  }

  // The version service on a loopback address, with answers per path.
  void serve(const std::string &host, const std::string &paths)
  {
    // paths is the inside of a JSON object, one "path": [answers] entry per address, and is
    // wrapped here into the scenario the service reads.
    testutil::write_file(dir.file(host + ".json"), "{\"paths\": {" + paths + "}}");
    // A failed ASSERT leaves only this helper, not the calling test, so the test carries on and
    // fails at its own expectations.
    ASSERT_TRUE(
        service.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--host", host, "--port",
                       std::to_string(port), "--scenario", dir.file(host + ".json"), "--log", dir.file("service.log")},
                      dir.file("service.out")));
    ASSERT_TRUE(service.waitForPort(port, host));
    // The explicit http scheme matters, since an address given to the launcher without one is
    // taken as https elsewhere in these tests.
    launcherProcess().kepmasterUrl = "http://" + host + ":" + std::to_string(port);
  }
  std::string served()
  {
    // Prints one line per logged request, the path followed by its field pairs. If the service has
    // logged nothing and the file is absent, the result is empty text, which is how tests show
    // that no request was sent.
    return run_python("import sys,json,os\n"
                      "p=sys.argv[1]\n"
                      "for r in (map(json.loads, open(p)) if os.path.exists(p) else []): print(r['path'], r['fields'])",
                      {dir.file("service.log")})
        .out;
  }
  // The script's calls once `count` have arrived (30 s at most), running queued callbacks.
  Calls reported(size_t count = 1)
  {
    // The count covers the whole test, not just the latest native call: a second answer is awaited
    // with reported(2). On timeout the shorter list is returned and the caller's comparison fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeps only when the queue was empty, so callbacks already waiting run back to back.
    while (calls().size() < count && std::chrono::steady_clock::now() < deadline)
      if (!runNextQueuedScriptCallback(scriptCbQueue()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return calls();
  }
  // References to the script's ::record function (this call's own one not counted).
  uint32_t recordRefCount()
  {
    // The returned object itself holds one reference while it is counted, hence the subtraction.
    Sdbind::Object record = run("return ::record");
    return svm_get_ref_count(vm, &record.getHandle()) - 1;
  }
  // Runs queued callbacks and releases parked references until ::record is held only as
  // often as `baseline` (30 s at most).
  bool callbackReleased(uint32_t baseline)
  {
    // The baseline must be taken with recordRefCount() before the native is given ::record; the
    // count is back to it once every extra holder has let go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline)
    {
      // Both steps are needed on each round: a queued callback can hold a reference until it has
      // run, and parked references go only through releaseParked().
      runNextQueuedScriptCallback(scriptCbQueue());
      scriptCbQueue().releaseParked();
      if (recordRefCount() == baseline)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool sessionHas(const std::string &url)
  {
    return std::find(std::begin(session->endpoints), std::end(session->endpoints), url) != std::end(session->endpoints);
  }
  // The text a script expression gives.
  std::string textOf(const std::string &expression)
  {
    // The parentheses make tostring() apply to the whole expression, so a boolean result can be
    // compared as "true" or "false".
    Sdbind::Object v = run("return (" + expression + ").tostring()");
    Sdbind::StringArg s = v.toStringArg();
    // Copied by length while v still holds the script value.
    return std::string(s.chars, size_t(s.length));
  }

  KeOwned<KeSession> session;
  // Declared before service and therefore destroyed after it, so the server's scenario and log
  // files outlast the server object.
  testutil::TempDir dir;
  testutil::ServerProcess service;
  int port = 0;
  std::string savedUrl;
  std::vector<std::string> savedFallbacks;
};

TEST_F(VersionNatives, GettersReadTheLauncherState)
{
  // The only state changed from SetUp; it is what launcherHasUpdate() is expected to report.
  launcherVersionState().updateReady = true;
  EXPECT_EQ(textOf("::getLauncherVersion()"), "1.2.3");
  EXPECT_EQ(textOf("::getLauncherId()"), "skyrend-test");
  EXPECT_EQ(textOf("::getReleaseSuffix()"), "-beta");
  EXPECT_EQ(textOf("::launcherHasUpdate()"), "true");
  EXPECT_EQ(textOf("::selfUpdateFallback()"), "false");
  EXPECT_EQ(textOf("::isLauncherRestartNeeded()"), "false");
  EXPECT_EQ(textOf("::bgUpdateWasUsed()"), "false");
  run("::enableBgUpdate(true, \"a\", \"b\", \"c\", \"d\", null); ::uninstallBgUpdate(\"x\"); ::setAutoexecution(true)");
}

TEST_F(VersionNatives, OverrideKepmasterSetsBaseAndSessionAddresses)
{
  struct Case
  {
    const char *given, *base;
  } cases[] = {
      {"master.example", "https://master.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", nullptr}, // the built-in default
  };
  for (const Case &c : cases)
  {
    // A null base stands for the built-in address, which an empty argument restores.
    std::string base = c.base ? c.base : defaultKepmasterUrl();
    run(std::string("::overrideKepmaster(\"") + c.given + "\")");
    EXPECT_EQ(launcherProcess().kepmasterUrl, base) << c.given;
    EXPECT_TRUE(sessionHas(base + "/keitem/get_version.php")) << c.given;
    EXPECT_TRUE(sessionHas(base + "/keitem/get_kep.php")) << c.given;
  }
  EXPECT_EQ(defaultKepmasterUrl(), "https://" + ke_session_settings().versionHost);
}

TEST_F(VersionNatives, TextParametersRefuseOtherTypes)
{
  // The script catches the errors itself and logs their texts. The second call shows that "7" is
  // not converted to a number for the period.
  run("try { ::overrideKepmaster(5) } catch (e) { ::calls.append(e) }\n"
      "try { ::checkGameVersion(\"/x\", \"g\", \"\", ::record, \"7\") } catch (e) { ::calls.append(e) }");
  EXPECT_EQ(calls(), (Calls{"Wrong argument type, expected 'string', got 'integer'",
                            "Wrong argument type, expected 'integer', got 'string'"}));
  // The refused call must leave the address untouched, not half applied.
  EXPECT_EQ(launcherProcess().kepmasterUrl, savedUrl);
}

TEST_F(VersionNatives, FallbackHostsKeepOnlyTexts)
{
  // The integer is skipped and the order of the texts is kept. The list must reach both the
  // launcher's state and the live session.
  run("::kepmasterFallbackHosts([\"a.example\", 1, \"b.example\"])");
  EXPECT_EQ(launcherProcess().kepmasterFallbacks, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(session->kepmasterHosts, (std::vector<std::string>{"a.example", "b.example"}));
  run("::kepmasterFallbackHosts(\"c.example\")"); // not an array: nothing changes
  EXPECT_EQ(launcherProcess().kepmasterFallbacks, (std::vector<std::string>{"a.example", "b.example"}));
  // Unlike a value of the wrong type, an empty array is a valid list and clears both copies.
  run("::kepmasterFallbackHosts([])");
  EXPECT_TRUE(launcherProcess().kepmasterFallbacks.empty());
  EXPECT_TRUE(session->kepmasterHosts.empty());
}

TEST_F(VersionNatives, CheckLauncherUpdatesAnswersTheCallback)
{
  // The two answers are given in turn. Against the launcher's own 1.2.3, the first (1.2.4) is
  // newer and reports true; the second is equal and reports false.
  serve("127.0.0.2", "\"/launcher/version.php\": [\"1.2.4\", \"1.2.3\"]");
  run("::checkLauncherUpdates(::recordAs(\"first\"))");
  EXPECT_EQ(reported(), (Calls{"first true"}));
  run("::checkLauncherUpdates(::recordAs(\"second\"))");
  EXPECT_EQ(reported(2), (Calls{"first true", "second false"}));
  // With no callback there is nobody to tell, so no request is expected: the log below still has
  // just two entries.
  run("::checkLauncherUpdates(null)");
  EXPECT_EQ(served(), "/launcher/version.php [['app_id', 'skyrend-test'], ['ver', '1.2.3']]\n"
                      "/launcher/version.php [['app_id', 'skyrend-test'], ['ver', '1.2.3']]\n");
}

// The one periodic checker of the run: started by the first call with a period, kept
// with its period by later calls and across a script reload (a new machine).
TEST_F(VersionNatives, OnePeriodicCheckerAcrossCallsAndAReload)
{
  // The checker belongs to the process and outlives a test, so this test is meaningful only where
  // no checker has been started yet.
  ASSERT_EQ(launcherProcess().periodicVersionChecker, nullptr) << "another test started the checker of this process";
  LogCapture log;
  std::string folder = dir.path();
  // A period of 0 asks for a single check, so an answer arrives but no checker is created.
  run("::checkGameVersion(\"" + folder + "\", \"game\", \"\", ::recordAs(\"none\"), 0)");
  EXPECT_EQ(reported(), (Calls{"none true"})); // no manifest: must install
  EXPECT_NE(log.text().find(folder + "/game.kep not found"), std::string::npos);
  EXPECT_EQ(launcherProcess().periodicVersionChecker, nullptr);

  // The script gives seconds and the checker keeps milliseconds: 3600 becomes 3600000.
  run("::checkGameVersion(\"" + folder + "\", \"game\", \"\", ::recordAs(\"a\"), 3600)");
  KeBetterThread *first = launcherProcess().periodicVersionChecker;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), "Periodic version check");
  EXPECT_EQ(static_cast<VersionChecker *>(first)->periodMs, 3600000);
  // The second period would be 60000 ms, but the existing checker keeps its own. The call still
  // makes its one-off check, which is why "b true" is reported.
  run("::checkGameVersion(\"" + folder + "\", \"game\", \"\", ::recordAs(\"b\"), 60)");
  EXPECT_EQ(launcherProcess().periodicVersionChecker, first);
  EXPECT_EQ(static_cast<VersionChecker *>(first)->periodMs, 3600000);
  EXPECT_EQ(reported(3), (Calls{"none true", "a true", "b true"}));

  // A reload: the machine goes, its natives are registered in a new one.
  scriptCbQueue().clear();
  svm_destroy_vm(vm);
  // Assigned to the fixture's own member, so run(), calls() and TearDown work on the new machine
  // from here on.
  vm = svm_create_vm(256);
  svm_set_print_functions(vm, hosttest::capture, hosttest::capture);
  registerVersionNatives(vm);
  // The list and recorder made in SetUp went with the old machine. The new list starts empty, so
  // the wait below counts from one again.
  run("::calls <- []\n::record <- function(v) { ::calls.append(v) }");
  run("::checkGameVersion(\"" + folder + "\", \"game\", \"\", ::record, 5)");
  EXPECT_EQ(launcherProcess().periodicVersionChecker, first);
  EXPECT_EQ(reported(), (Calls{"true"}));
}

TEST_F(VersionNatives, CheckGameVersionNeedsFolderProjectAndCallback)
{
  std::string folder = dir.path();
  // Each call lacks one required argument. The folder has no manifest, so a call that was accepted
  // would have reported true.
  run("::checkGameVersion(\"\", \"game\", \"\", ::record, 0)\n"
      "::checkGameVersion(\"" +
      folder +
      "\", \"\", \"\", ::record, 0)\n"
      "::checkGameVersion(\"" +
      folder + "\", \"game\", \"\", null, 0)");
  EXPECT_EQ(drain(), 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(VersionNatives, UpdateLauncherRequestFieldsAndErrorCallback)
{
  // This answer names no package, so the run ends in the error callback, after the package folder
  // has been prepared.
  serve("127.0.0.2", "\"/launcher/update.php\": [\"NOITEM\"]");
  std::string folder = dir.file("install");
  // Old files are placed at two depths to show that the clean-up goes into subfolders.
  run_process({"mkdir", "-p", folder + "/launcher_upd/sub"});
  testutil::write_file(folder + "/launcher_upd/old.exe", "old package");
  testutil::write_file(folder + "/launcher_upd/sub/older.exe", "older package");
  run_process({"mkdir", "-p", dir.file("outside")});
  testutil::write_file(dir.file("outside/keep.txt"), "not ours");
  // A link to a folder outside: clean-up that followed it would delete keep.txt.
  ASSERT_EQ(symlink(dir.file("outside").c_str(), (folder + "/launcher_upd/link").c_str()), 0);

  run("::updateLauncher(\"" + folder + "\", ::recordAs(\"progress\"), ::recordAs(\"done\"), ::recordAs(\"error\"))");
  EXPECT_EQ(reported(), (Calls{"error"}));
  EXPECT_EQ(served(), "/launcher/update.php [['app_id', 'skyrend-test'], ['consist', '1']]\n");
  // The old packages are gone; the link and what it points at are left as they were.
  EXPECT_EQ(run_process({"sh", "-c", "cd \"$0\" && find . | LC_ALL=C sort", folder + "/launcher_upd"}).out, ".\n./link\n./sub\n");
  EXPECT_EQ(testutil::read_file(dir.file("outside/keep.txt")), "not ours");
}

TEST_F(VersionNatives, UpdateLauncherUsesTheTemporaryFolderWhenItCannotMakeItsOwn)
{
  serve("127.0.0.2", "\"/launcher/update.php\": [\"NOITEM\"]");
  std::string folder = dir.file("install");
  run_process({"mkdir", "-p", folder});
  // A plain file occupies the name the native wants for its folder, so creating the folder fails.
  testutil::write_file(folder + "/launcher_upd", "a plain file in the way");
  std::string savedTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // Points the fallback at a path inside the test's folder, making the logged path predictable.
  setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  LogCapture log;
  run("::updateLauncher(\"" + folder + "\", ::record, ::record, ::recordAs(\"error\"))");
  EXPECT_EQ(reported(), (Calls{"error"}));
  // Restored only after the answer came, since the native runs with the changed value until then.
  // An unset and an empty variable are both put back as unset.
  if (savedTmp.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", savedTmp.c_str(), 1);
  EXPECT_NE(log.text().find("Couldn't create folder " + folder + "/launcher_upd, using temp folder " + dir.file("tmp")),
            std::string::npos)
      << log.text();
  EXPECT_EQ(testutil::read_file(folder + "/launcher_upd"), "a plain file in the way");
}

TEST_F(VersionNatives, UpdateLauncherNeedsFolderProgressAndDone)
{
  serve("127.0.0.2", "\"/launcher/update.php\": [\"NOITEM\"]");
  run("::updateLauncher(\"\", ::record, ::record, ::record)\n"
      "::updateLauncher(\"" +
      dir.path() +
      "\", null, ::record, ::record)\n"
      "::updateLauncher(\"" +
      dir.path() + "\", ::record, null, ::record)");
  EXPECT_EQ(served(), "");
  // The install folder passed above is the test folder itself, so its absence shows that the
  // refusals came before any folder was made.
  EXPECT_NE(access(dir.file("launcher_upd").c_str(), F_OK), 0);
}

TEST_F(VersionNatives, SetupCdnFieldsAndRefusals)
{
  serve("127.0.0.2", "\"/launcher/cdn_conf.php\": [\"{\\\"status\\\": \\\"OK\\\"}\"]");
  // Taken before any request holds the callback; the check at the end waits for the count to
  // return to this value.
  const uint32_t recordRefs = recordRefCount();
  // The first two arguments are required; the tag and the callback may be left empty or null.
  EXPECT_EQ(textOf("::setupCDN(\"\", \"game\", \"beta\", ::record)"), "false");
  EXPECT_EQ(textOf("::setupCDN(\"first\", \"\", \"beta\", ::record)"), "false");
  EXPECT_EQ(textOf("::setupCDN(\"first\", \"game\", \"\", ::record)"), "true");
  EXPECT_EQ(textOf("::setupCDN(\"first\", \"game\", \"beta\", null)"), "true");
  // The requests run on threads of their own; the service log shows both once they have.
  std::string log;
  // Up to 300 rounds of 50 ms, about 15 s, ending early once two requests are logged.
  for (int i = 0; i < 300 && std::count(log.begin(), log.end(), '\n') < 2; i++)
  {
    // The two threads may log in either order, so the lines are sorted by byte value. After
    // "game"] the tagged line goes on with a comma, which sorts before the closing bracket of the
    // other.
    log = run_process({"sh", "-c", "LC_ALL=C sort \"$0\" 2>/dev/null", dir.file("service.log")}).out;
    if (std::count(log.begin(), log.end(), '\n') < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An empty tag is left out of the request altogether, and the first argument is not sent.
  EXPECT_EQ(log, "{\"path\": \"/launcher/cdn_conf.php\", \"fields\": [[\"proj\", \"game\"], [\"tag\", \"beta\"]]}\n"
                 "{\"path\": \"/launcher/cdn_conf.php\", \"fields\": [[\"proj\", \"game\"]]}\n");
  // Both requests let go of their callback before the test ends: one still held when the
  // machine closes would be released into a machine that is gone. Only one of the two
  // gets the scenario's answer, so the script may or may not be called.
  EXPECT_TRUE(callbackReleased(recordRefs));
}

// An optional fifth argument hears why no configuration came; a sixth is refused.
TEST_F(VersionNatives, SetupCdnReportsAFailureToItsOptionalCallback)
{
  // A page of HTML, such as a network login portal might return, arrives as a successful answer
  // but is no configuration.
  serve("127.0.0.2", "\"/launcher/cdn_conf.php\": [\"<html>portal</html>\"]");
  // With no fallback hosts left, the failure comes from the served address alone.
  launcherProcess().kepmasterFallbacks.clear();
  // True means only that the request was started; the failure arrives later through the fifth
  // argument.
  EXPECT_EQ(textOf("::setupCDN(\"first\", \"game\", \"\", ::record, ::recordAs(\"failed\"))"), "true");
  EXPECT_EQ(reported(), (Calls{"failed No usable CDN configuration from the update master"}));
  // The call sits in a function run on the spot, so the script's own catch turns the argument
  // error into a text to compare.
  EXPECT_EQ(textOf("(function() { try { ::setupCDN(\"first\", \"game\", \"\", ::record, ::record, ::record) }"
                   " catch (e) { return \"refused\" } return \"taken\" })()"),
            "refused");
}
} // namespace

namespace
{
// The periodic checker on its own: its first tick finds the manifest missing (a newer
// version), marks a restart as needed and ends.
TEST(VersionCheckerThread, NewerVersionMarksRestartAndEnds)
{
  testutil::TempDir dir;
  // The flag is process-wide, so it is cleared before the run to make the later check meaningful,
  // and again afterwards for other tests.
  launcherProcess().launcherRestartNeeded = false;
  {
    VersionChecker checker(dir.path(), "game", "", 200);
    ASSERT_TRUE(checker.start() || checker.isDone()); // a checker that ended already answers false
    EXPECT_TRUE(checker.wait(30000)) << "the checker did not end after a newer version";
  }
  EXPECT_TRUE(launcherProcess().launcherRestartNeeded);
  launcherProcess().launcherRestartNeeded = false;
}

// Failed checks (the service answers 500) are no newer version: the checker asks again
// on each tick until it is stopped, and nothing is marked.
TEST(VersionCheckerThread, FailedChecksWaitForTheNextTick)
{
  testutil::TempDir dir;
  // With a manifest present the check has to ask the service; without one it would report a newer
  // version at once, as in the test above.
  testutil::write_file(dir.file("game.kep"), "d3:kepd7:version3:1.0ee");
  int port = testutil::free_tcp_port();
  testutil::write_file(dir.file("scenario.json"), "{\"paths\": {\"/keitem/get_version.php\": [{\"status\": 500}]}}");
  testutil::ServerProcess service;
  ASSERT_TRUE(service.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--port",
                             std::to_string(port), "--scenario", dir.file("scenario.json"), "--log", dir.file("service.log")},
                            dir.file("service.out")));
  ASSERT_TRUE(service.waitForPort(port));
  KeOwned<IKestrun2Session> session(ke_create_session(nullptr));
  session->setIntOption(18, 0);
  session->setStringOption(9, ("http://127.0.0.1:" + std::to_string(port) + "/keitem/get_version.php").c_str());
  // A borrowed pointer: the checker must have ended before it is cleared and the session released.
  launcherVersionState().session = session.get();
  launcherProcess().launcherRestartNeeded = false;
  size_t asked = 0;
  {
    VersionChecker checker(dir.path(), "game", "", 100);
    ASSERT_TRUE(checker.start());
    // Three failed checks seen by the service (30 s at most).
    for (int i = 0; i < 600 && asked < 3; i++)
    {
      // The service writes one line per request, so counting line ends counts the checks made so
      // far.
      std::string log = testutil::read_file(dir.file("service.log"));
      asked = size_t(std::count(log.begin(), log.end(), '\n'));
      if (asked < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running after three failures, so a failed check has not been taken for a reason to
    // end.
    EXPECT_FALSE(checker.isDone());
    // The stop is signalled and waited for inside the block, so the thread is done before the
    // checker object and then the session go away.
    checker.stopEvent.set();
    EXPECT_TRUE(checker.wait(30000));
  }
  EXPECT_GE(asked, 3u);
  EXPECT_FALSE(launcherProcess().launcherRestartNeeded);
  launcherVersionState().session = nullptr;
  session.reset();
}
} // namespace

namespace
{
// The package named by the service (its MD5 and address) is fetched: progress reaches
// 100 and done is called once; the error callback is not.
TEST_F(VersionNatives, UpdateLauncherFetchesTheNamedPackage)
{
  // A different server program from the one serve() starts, because this one also hands out files.
  // It takes the fixture's port, and the launcher address is therefore set by hand below.
  testutil::ServerProcess master;
  run_process({"mkdir", "-p", dir.file("files")});
  testutil::write_file(dir.file("files/package.bin"), std::string(300000, 'p'));
  testutil::write_file(dir.file("master.json"), "{\"/launcher/update.php\": [{\"file\": \"" + dir.file("files/package.bin") +
                                                    "\", \"url\": \"http://127.0.0.2:" + std::to_string(port) +
                                                    "/files/package.bin\"}]}");
  ASSERT_TRUE(master.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/update_master.py", "--host", "127.0.0.2",
                            "--port", std::to_string(port), "--scenario", dir.file("master.json"), "--log",
                            dir.file("master.log"), "--files", dir.file("files")},
                           dir.file("master.out")));
  ASSERT_TRUE(master.waitForPort(port, "127.0.0.2"));
  launcherProcess().kepmasterUrl = "http://127.0.0.2:" + std::to_string(port);
  run_process({"mkdir", "-p", dir.file("install")});
  run("::updateLauncher(\"" + dir.file("install") + "\", ::recordAs(\"progress\"), ::recordAs(\"done\"), ::recordAs(\"error\"))");
  Calls got;
  // reported() needs a known number of calls, but the number of progress calls is not fixed. This
  // loop instead waits up to 30 s for the last call to be "done" or "error".
  for (int i = 0; i < 600; i++)
  {
    drain();
    got = calls();
    if (!got.empty() && (got.back() == "done" || got.back() == "error"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Guards the back() call below, which must not be used on an empty list.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "done");
  EXPECT_EQ(std::count(got.begin(), got.end(), "error"), 0);
  // Progress calls, when any came, rise and none repeats.
  std::vector<int> percents;
  // The prefix "progress " is 9 characters long, so "progress 42" is read from offset 9 as 42.
  for (const std::string &call : got)
    if (call.rfind("progress ", 0) == 0)
      percents.push_back(atoi(call.c_str() + 9));
  // Sorted order alone would accept 40, 40; the search for equal neighbours rules that out, so
  // together they demand strictly rising values.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
  EXPECT_TRUE(access(dir.file("install/launcher_upd").c_str(), F_OK) == 0);
}
// The missing manifest answers at once, on the calling thread, after the shutdown began.
TEST_F(VersionNatives, AnswersAfterTheShutdownStartedAreDropped)
{
  // Set before the native runs. Without it, the missing nogame.kep would report true to ::record,
  // as the periodic test shows for game.kep.
  launcherProcess().appStopping.set();
  run("::checkGameVersion(\"" + dir.path() + "\", \"nogame\", \"\", ::record, 0)");
  // Runs whatever was queued, so an empty list means the answer was dropped and not merely still
  // waiting.
  drain();
  EXPECT_TRUE(calls().empty());
}
} // namespace

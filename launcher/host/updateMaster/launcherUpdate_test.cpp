/*
 * Drives the callback object of the launcher package download by hand, without any network, and
 * checks what reaches the script, the disk and the error dialog. Script functions made by recordAs
 * append their name and first argument to a list, which calls() returns. The callbacks only queue
 * their script calls, so a test has to drain the queue before looking at that list; the dialog
 * travels separately, through the delayed actions. Each object made by makeCb must be passed to
 * finish once, which makes it delete itself.
 */
#include "launcher/host/updateMaster/launcherUpdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/hostTestUtil.h"
#include "launcher/host/updateMaster/updateWorkers.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

using Calls = std::vector<std::string>;

namespace
{
// Shared by recordDialog and the tests: the hook is a free function with no fixture to write to.
// SetUp empties the list so that no dialog carries over from an earlier test.
std::vector<std::pair<std::string, std::string>> &dialogs()
{
  static std::vector<std::pair<std::string, std::string>> shown;
  return shown;
}
void recordDialog(const char *text, const char *caption)
{
  dialogs().emplace_back(text, caption);
}

class LauncherUpdate : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    // Builds a closure for each name: called with 5, "progress" records "progress 5", and "done"
    // called without arguments records just "done".
    run("::recordAs <- function(name) { return function(...) { ::calls.append(vargv.len() ? name + \" \" + vargv[0] : name) } }");
    launcherVersionState().launcherId = "skyrend-test";
    launcherVersionState().launcherVersion = "1.2.3";
    updateWorkerHooks().launcherUpdateErrorDialog = recordDialog;
    dialogs().clear();
  }
  void TearDown() override
  {
    launcherVersionState().launcherId.clear();
    launcherVersionState().launcherVersion.clear();
    // The stop event belongs to the whole process; left set, it would make the callbacks of later
    // tests return early.
    launcherProcess().appStopping.reset();
    clear_localization_overrides();
    ScriptVmTest::TearDown();
  }
  // A callback object as the native makes it, answering into `folder`.
  LauncherUpdateCb *makeCb(const std::string &folder)
  {
    return new LauncherUpdateCb(run("return ::recordAs(\"progress\")"), run("return ::recordAs(\"done\")"),
                                run("return ::recordAs(\"error\")"), KePath("/opt/launcher"), KePath(folder));
  }
  // The request ends on its own thread, as the HTTP layer runs it: the holders go to the
  // main thread through the queue, after the calls that borrow them.
  static void finish(LauncherUpdateCb *cb)
  {
    std::thread([cb] { cb->onFinished("u"); }).join();
  }
  std::string listFolder(const std::string &folder)
  {
    // The folder is handed to the shell as $0 rather than pasted into the command, so its
    // characters need no escaping. Each name in the output ends with a line end, and an empty
    // folder gives an empty string.
    return testutil::run_process({"sh", "-c", "cd \"$0\" && ls -A", folder}).out;
  }
  testutil::TempDir dir;
};

// The remembered percentage starts at 0, so neither 0 is told. The first 5 differs and is told,
// the second is dropped, and 100 is told: two calls out of five.
TEST_F(LauncherUpdate, ProgressIsToldOnlyWhenThePercentageChanges)
{
  LauncherUpdateCb *cb = makeCb(dir.path());
  // Drained after each: a still-queued notice would be replaced by the next one.
  for (int percent : {0, 0, 5, 5, 100})
  {
    cb->onProgress("u", percent, 0, 0);
    drain();
  }
  finish(cb);
  drain();
  EXPECT_EQ(calls(), (Calls{"progress 5", "progress 100"}));
}

// An empty body counts as success: the script gets "done", and no file is created.
TEST_F(LauncherUpdate, EmptyBodyIsDoneWithoutAFile)
{
  LauncherUpdateCb *cb = makeCb(dir.path());
  cb->onSuccess("u", {});
  finish(cb);
  drain();
  EXPECT_EQ(calls(), (Calls{"done"}));
  EXPECT_EQ(listFolder(dir.path()), "");
}

// Done is queued only after the package is on disk, so a script that starts it finds it.
TEST_F(LauncherUpdate, PackageIsWrittenBeforeDoneIsQueued)
{
  LogCapture log;
  LauncherUpdateCb *cb = makeCb(dir.path());
  cb->onSuccess("u", {'M', 'Z', 1, 2});
  // Checked before draining: one call is waiting while the file can already be listed, which shows
  // the order.
  EXPECT_EQ(scriptCbQueue().size(), 1u);
  const std::string name = listFolder(dir.path());
  EXPECT_TRUE(std::regex_match(name, std::regex("skyrend-test_1\\.2\\.3_upd[A-Z]{8}\\.exe\n"))) << name;
  // Cuts off the line end that ls adds, since it is not part of the file name.
  if (!name.empty())
    EXPECT_EQ(testutil::read_file(dir.file(name.substr(0, name.size() - 1))), std::string("MZ\1\2"));
  finish(cb);
  drain();
  EXPECT_EQ(calls(), (Calls{"done"}));
  EXPECT_NE(log.text().find("Full updater command line: " + dir.path() + "/skyrend-test_1.2.3_upd"), std::string::npos);
  EXPECT_NE(log.text().find(".exe /DIR=\"/opt/launcher\" /SILENT"), std::string::npos);
  EXPECT_TRUE(dialogs().empty());
}

// A failed save queues the dialog first and then tells the error callback, never done.
// The translation's own conversions get placeholders, not arguments that were never
// passed.
TEST_F(LauncherUpdate, FailedSaveShowsTheDialogAndCallsError)
{
  add_localization_override("kestrun/err_save_file", "Couldn't save %s (%d, %s)");
  add_localization_override("kestrun/launcher_upd_caption", "Launcher update");
  // The parent folders do not exist, so writing the package fails.
  const std::string missing = dir.file("no/such/folder");
  LauncherUpdateCb *cb = makeCb(missing);
  cb->onSuccess("u", {'M', 'Z'});
  finish(cb);
  // The dialog waits among the delayed actions and the error call in the script queue, so both
  // have to be run. The object is already gone here, which the dialog survives because it carries
  // its own copy of the path.
  perform_delayed_actions_main();
  drain();
  EXPECT_EQ(calls(), (Calls{"error"}));
  ASSERT_EQ(dialogs().size(), 1u);
  // Only the first %s gets an argument, the path. The %d and the second %s must come out as
  // placeholders between tildes.
  EXPECT_TRUE(std::regex_match(
      dialogs()[0].first, std::regex("Couldn't save " + missing + "/skyrend-test_1\\.2\\.3_upd[A-Z]{8}\\.exe \\(~.*~, ~.*~\\)")))
      << dialogs()[0].first;
  EXPECT_EQ(dialogs()[0].second, "Launcher update");
}

// The stop event is set after the object exists, as in a shutdown during a download. The start is
// refused and the other callbacks return without queuing a call or writing a file, but finish is
// still needed to delete the object.
TEST_F(LauncherUpdate, NothingHappensOnceTheShutdownBegan)
{
  LauncherUpdateCb *cb = makeCb(dir.path());
  launcherProcess().appStopping.set();
  EXPECT_FALSE(cb->onStart("u"));
  cb->onProgress("u", 50, 0, 0);
  cb->onSuccess("u", {'M', 'Z'});
  cb->onError("u", 22);
  finish(cb);
  drain();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(listFolder(dir.path()), "");
}

TEST(LauncherInstallerName, EightCapitalsFromTheGenerator)
{
  launcherVersionState().launcherId = "id";
  launcherVersionState().launcherVersion = "7";
  std::set<std::string> names;
  for (int i = 0; i < 50; i++)
  {
    std::string name = launcherInstallerName();
    EXPECT_TRUE(std::regex_match(name, std::regex("id_7_upd[A-Z]{8}\\.exe"))) << name;
    names.insert(name);
  }
  // Leaves room for a few repeats, though eight random letters should hardly give any. If random32
  // kept returning 0, every name would end in AAAAAAAA and the set would hold a single one.
  EXPECT_GT(names.size(), 45u);
  launcherVersionState().launcherId.clear();
  launcherVersionState().launcherVersion.clear();
}
} // namespace

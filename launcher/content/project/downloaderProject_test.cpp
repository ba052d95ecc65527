/*
 * Drives a DownloaderProject through its calls and its downloader callbacks, then compares what
 * reached the script, the downloader project and the process around it. The Bridge fixture
 * replaces the hooks with lambdas that write into one Outside record, while a script VM collects
 * callback calls as text lines in ::calls and a recording downloader notes the calls made on its
 * projects. A typical test starts an action, plays a report such as onStatus, drains the script
 * queue and takes the lines. Taking empties the log, so the next check starts from nothing. Later
 * groups cover zip entry placement, worker threads and the downloader's own KedLoader.
 */
#include "launcher/content/project/downloaderProject.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/content/fileManager.h"
#include "launcher/content/project/downloaderProjectTestUtil.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/hostTestUtil.h"
#include "launcher/host/updateMaster/versionCheck.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/logCapture.h"
#include "script/stdlib/sdErrorReport.h"
#include "testing/testUtil.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/keOwned.h"
#include "updater/core/keWatchdog.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFolderLockTestUtil.h"

using testutil::read_file;
using testutil::run_python;
using testutil::write_file;
using Lines = std::vector<std::string>;

namespace
{
// What the bridge did outside itself, one line each.
struct Outside
{
  // Filled by the hooks in the order they are called, so a comparison with this list also checks
  // the order of effects.
  Lines events;
  // The reply questMessage gives, where true stands for agreeing to the restart in the shutdown
  // test.
  bool answer = false;
  // The clock hook adds clockStep before it returns, so with a step of 1000 the reads give 1000,
  // 2000, 3000. With the default step of 0 time stands still, and a clock still at 0 after a step
  // was set proves that nobody read it.
  uint32_t clock = 0;
  uint32_t clockStep = 0;
  bool hasBundle = true;
  KePath bundle;
  bool seedingOn = true;
  // Starts as true so that a false value can only come from a question asked while the watchdog
  // was not armed, or with no watchdog set.
  bool armedDuringQuestion = true;
  KeWatchdog *dog = nullptr;
  FileManager *files = nullptr;
  RecordingProjectDownloader *downloader = nullptr;
};
// The hook lambdas capture nothing, so they reach the record of the running test through this
// pointer. SetUp points it at the fixture's record and TearDown clears it again, after the last
// hook that needs it.
Outside *&outside()
{
  static Outside *o = nullptr;
  return o;
}

// Static for the same reason: the event bus hook captures nothing. It outlives a test, so a test
// clears it before use.
Lines &sentEvents()
{
  static Lines events;
  return events;
}

// Each callback leaves one line made of its name and its argument as text, so onProgress(12)
// appends "progress 12". The variants ending in 2 do the same under another label, which shows
// whether the old or the new callback was called after a replacement.
const char *const SCRIPT = "::onProgress <- function(p) { ::calls.append(\"progress \" + p) }\n"
                           "::onState <- function(s) { ::calls.append(\"state \" + s) }\n"
                           "::onState2 <- function(s) { ::calls.append(\"state2 \" + s) }\n"
                           "::onDone <- function() { ::calls.append(\"done\") }\n"
                           "::onError <- function(e) { ::calls.append(\"error \" + e) }\n"
                           "::onResult <- function(ok) { ::calls.append(\"result \" + ok) }\n"
                           "::onFailed <- function() { ::calls.append(\"failed\") }\n"
                           "::onPack <- function(p) { ::calls.append(\"pack \" + p) }\n"
                           "::onNet <- function(t) { ::calls.append(\"net \" + t.total) }\n"
                           "::onMount <- function(ok) { ::calls.append(\"mount \" + ok) }\n"
                           "::onMount2 <- function(ok) { ::calls.append(\"mount2 \" + ok) }\n";

// Gives each test a script VM, a temporary game folder, a registry of bridges and a recording
// downloader. The hooks are process-wide, so they are saved here and put back afterwards.
class Bridge : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    svmstd_set_default_error_handlers(vm);
    // The record must be reachable before the hooks below are installed, because they dereference
    // this pointer without a check.
    outside() = &record;
    record.downloader = &downloader;
    record.bundle = KePath(dir.file("Game.app"));
    record.files = &files;
    // Copied before the first hook is overwritten, otherwise TearDown would put the test lambdas
    // back and leave them pointing at a dead record.
    saved = downloaderProjectHooks();
    DownloaderProjectHooks &h = downloaderProjectHooks();
    h.downloader = []() -> IKestrun2Downloader * { return outside()->downloader; };
    h.pageSeedingOn = [] { return outside()->seedingOn; };
    h.pageCircuit = [] { return std::string("test"); };
    h.gameBundlePath = [](KePath &out)
    {
      out = outside()->bundle;
      return outside()->hasBundle;
    };
    h.clockMs = [] { return outside()->clock += outside()->clockStep; };
    h.pauseBetweenPolls = [] {};
    h.countStat = [](const char *name, int value)
    { outside()->events.push_back("count " + std::string(name) + " " + std::to_string(value)); };
    h.countStatTagged = [](const char *name, const char *key, const char *tag, int value)
    { outside()->events.push_back("count " + std::string(name) + " " + key + "=" + tag + " " + std::to_string(value)); };
    h.errorMessage = [](const char *text, const char *caption)
    { outside()->events.push_back("error box [" + std::string(caption) + "] " + text); };
    h.questMessage = [](const char *text, const char *caption)
    {
      Outside &o = *outside();
      o.events.push_back("question [" + std::string(caption) + "] " + text);
      // Read at the moment of the question, since the watchdog is armed again by the time
      // stopDownloaderProjects returns.
      o.armedDuringQuestion = o.dog && o.dog->armedEvent.isSet();
      return o.answer;
    };
    h.setRelaunchOnExit = [] { outside()->events.push_back("relaunch"); };
    h.watchdog = [] { return outside()->dog; };
    h.fileManager = [] { return outside()->files; };
    h.recordCompletionTime = [] { outside()->events.push_back("completion time"); };
    run(SCRIPT);
  }
  void TearDown() override
  {
    // The bridges go first, while the hooks, the record and the VM they may still use are in
    // place. Draining then runs the script calls left in the queue before the VM is torn down.
    registry.clear();
    drain();
    downloaderProjectHooks() = saved;
    outside() = nullptr;
    ScriptVmTest::TearDown();
  }

  // Finds or creates the bridge for this test's folder, so a second call with the same name
  // returns the same bridge unless the registry was cleared in between.
  DownloaderProject *bridge(const std::string &name = "game") { return getDownloaderProject(registry, name, dir.path()); }
  // Refers to the recording downloader's latest project, so after a second bridge is created it no
  // longer means the first one's project.
  RecordingDownloaderProject &project() { return *downloader.last(); }
  Sdbind::Object fn(const std::string &name) { return run("return ::" + name); }
  Sdbind::Object none() { return run("return null"); }
  // Copies the lines and then clears ::calls, so every later check sees only what was called since
  // this one. Queued calls are not included until drain() has run them.
  Lines takenCalls()
  {
    Lines out = calls();
    run("::calls.clear()");
    return out;
  }
  Lines takenEvents()
  {
    Lines out;
    out.swap(record.events);
    return out;
  }
  void startDownload(DownloaderProject *b)
  {
    // The bridge takes progress, done, error, state, net, pack. The script native takes state
    // before done and error, so the two lists must not be copied from one another.
    b->downloadFiles(fn("onProgress"), fn("onDone"), fn("onError"), fn("onState"), fn("onNet"), fn("onPack"));
  }
  // A manifest made by the project's manifest writer from files under `root`.
  std::string makeKep(const std::string &root, const std::string &files, const std::string &options = "")
  {
    // The manifest holds arbitrary bytes, so the Python side prints it as hex and the loop below
    // joins two digits to one byte: "6b" becomes 0x6b, the letter k. An odd digit at the end would
    // be ignored.
    auto r = run_python("import sys; sys.path.insert(0, sys.argv[1] + '/testdata/kep'); import kepmaker\n"
                        "sys.stdout.write(kepmaker.make_kep(sys.argv[2], " +
                            files + (options.empty() ? "" : ", " + options) + ").hex())",
                        {testutil::source_dir(), root});
    EXPECT_EQ(r.exitCode, 0);
    std::string bytes;
    for (size_t i = 0; i + 1 < r.out.size(); i += 2)
      bytes += char(std::stoi(r.out.substr(i, 2), nullptr, 16));
    return bytes;
  }

  // Members are destroyed in reverse order, so the registry with its bridges goes before the file
  // manager, the downloader and the record it was given, and the folder goes last.
  testutil::TempDir dir;
  Outside record;
  RecordingProjectDownloader downloader;
  FileManager files{false, false};
  DownloaderProjects registry;
  DownloaderProjectHooks saved;
};

// ---- Progress, network status, packs, states ------------------------------------

TEST_F(Bridge, ProgressReachesTheScriptOncePerWholePercent)
{
  // A fraction is cut off, not rounded: 12.9 reports 12, 12.2 is then a repeat and stays silent,
  // and 99.99 reports 99, so the script sees 100 only when the work is really at 100.
  DownloaderProject *b = bridge();
  startDownload(b);
  for (float v : {12.9f, 12.2f, 13.0f, 99.99f, 100.0f, 100.0f})
    b->onProgress(v);
  EXPECT_EQ(takenCalls(), (Lines{"progress 12", "progress 13", "progress 99", "progress 100"}));
  // A new start forgets the last percentage.
  b->checkFilesFast(fn("onProgress"), fn("onResult"), fn("onFailed"));
  // 100 was the last value of the download above, so without the reset at the start of the check
  // this report would be taken for a repeat and dropped.
  b->onProgress(100.0f);
  EXPECT_EQ(takenCalls(), (Lines{"progress 100"}));
  // Tenths of a percent from 0 to 1000 give each whole percentage exactly once.
  b->checkFilesFast(fn("onProgress"), fn("onResult"), fn("onFailed"));
  // 1001 reports come in and 101 lines go out: 12.0 to 12.9 all cut to 12, and the first of the
  // ten is the one that is passed on.
  for (int i = 0; i <= 1000; i++)
    b->onProgress(float(i) / 10.0f);
  Lines expected;
  for (int p = 0; p <= 100; p++)
    expected.push_back("progress " + std::to_string(p));
  EXPECT_EQ(takenCalls(), expected);
}

TEST_F(Bridge, NetworkStatusKeepsHistoryOnlyWhileDownloading)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  KedNetStatus status;
  status.totalSize = 2048;
  status.btDownloadRate = 100;
  status.webSeedDownloadRate = 50;
  // State 1 is not a download, so its sample must stay out of the history, while state 4 records
  // one. The script is told in both cases, which is why two net lines are expected below.
  project().stateValue = 1;
  b->onNetStatus(&status);
  EXPECT_EQ(b->networkHistory().size(), 0u);
  project().stateValue = 4;
  b->onNetStatus(&status);
  ASSERT_EQ(b->networkHistory().size(), 1u);
  EXPECT_EQ(b->networkHistory().at(0).p2p, 100u);
  EXPECT_EQ(b->networkHistory().at(0).http, 50u);
  Lines net = takenCalls();
  ASSERT_EQ(net.size(), 2u);
  // Only the start of the line is compared, as this test is about the call being made and not
  // about the total's text form.
  EXPECT_EQ(net[0].rfind("net ", 0), 0u);
}

TEST_F(Bridge, SampleHistoryDropsTheOldestAndAveragesOverTheWindow)
{
  SampleHistory h;
  // One sample more than fits: the samples are 1 to CAPACITY + 1, so sample 1 is pushed out and
  // sample 2 becomes the oldest. The http value is twice the p2p value.
  for (uint64_t i = 1; i <= SampleHistory::CAPACITY + 1; i++)
    h.add(i, 2 * i);
  ASSERT_EQ(h.size(), SampleHistory::CAPACITY);
  EXPECT_EQ(h.at(0).p2p, SampleHistory::CAPACITY + 1);  // newest first
  EXPECT_EQ(h.at(SampleHistory::CAPACITY - 1).p2p, 2u); // the first sample went
  SampleHistory short2;
  short2.add(10, 1);
  short2.add(30, 3);
  EXPECT_EQ(short2.average(SampleHistory::P2P, 4), 10u); // (30 + 10) / 4, not / 2
  // A window of 0 means all samples there are, so this divides by two: (30 + 10) / 2 = 20.
  EXPECT_EQ(short2.average(SampleHistory::P2P, 0), 20u);
  // SUM adds both rates of one sample before comparing, so the newest gives 30 + 3 = 33 and the
  // older one 10 + 1 = 11.
  EXPECT_EQ(short2.maximum(SampleHistory::SUM, 0), 33u);
  // A window of 1 looks at the newest sample alone, so the answer is 3 although the older sample
  // holds a 1.
  EXPECT_EQ(short2.minimum(SampleHistory::HTTP, 1), 3u);
}

TEST_F(Bridge, PackCompletionWithoutNameDoesNothing)
{
  // The status file is written only into an existing content folder. Without this line the check
  // that no file appears would pass for the wrong reason.
  mkdir(dir.file("content").c_str(), 0755);
  DownloaderProject *b = bridge();
  project().content = std::make_unique<KedKepContent>();
  startDownload(b);
  // An empty and a null name must both be ignored completely, with neither a status file nor a
  // script call. The named pack afterwards shows that the same setup does write and call.
  b->onPackComplete("");
  b->onPackComplete(nullptr);
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("content/game.blk"))));
  EXPECT_TRUE(takenCalls().empty());
  b->onPackComplete("hd");
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("content/game.blk"))));
  EXPECT_EQ(takenCalls(), (Lines{"pack hd"}));
}

TEST_F(Bridge, StatesAreQueuedCountedAndSeedingStopsWhenOff)
{
  struct Case
  {
    // Seeding matters for state 6 alone: with seeding off the bridge stops the current work there,
    // while the finished download is counted either way. State 2 is the control case that causes
    // neither a stop nor a count.
    bool seedingOn;
    int state;
    Lines projectCalls, events;
  } cases[] = {
      {true, 4, {}, {"count download_start 1"}},
      {true, 6, {}, {"count download_finished 1"}},
      {false, 6, {"stopCurrent"}, {"count download_finished 1"}},
      {false, 2, {}, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.state) + (c.seedingOn ? " seeding on" : " seeding off"));
    record.seedingOn = c.seedingOn;
    // A fresh bridge and project for each case, so no state or queued call of the previous case
    // can leak into this one.
    registry.clear();
    DownloaderProject *b = bridge();
    startDownload(b);
    // Throws away the calls made by the setup and by the start, so that the comparison below holds
    // only what onStatus caused.
    project().taken();
    KeLogCapture updaterLog;
    b->onStatus(c.state, 0);
    EXPECT_EQ(project().taken(), c.projectCalls);
    EXPECT_EQ(takenEvents(), c.events);
    // The state reaches the script through the queue, not at once.
    EXPECT_TRUE(takenCalls().empty());
    drain();
    EXPECT_EQ(takenCalls(), Lines{"state " + std::to_string(c.state)});
  }
}

// ---- Completion, checks, errors ----------------------------------------------------

TEST_F(Bridge, CompletionsCallTheirOneShotCallbackOnce)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  LogCapture log;
  // The first report uses up the done callback. The second finds none and logs it instead of
  // calling the script twice, but the completion time is recorded on both, since that does not
  // depend on the callback.
  b->onDownloadDone();
  b->onDownloadDone();
  EXPECT_EQ(takenCalls(), (Lines{"done"}));
  EXPECT_NE(log.text().find("Trying to call NULL script callback!"), std::string::npos);
  EXPECT_EQ(takenEvents(), (Lines{"completion time", "completion time"}));
  // The error callback is used up in the same way, so the second error adds no line.
  b->onError(5);
  b->onError(5);
  EXPECT_EQ(takenCalls(), (Lines{"error 5"}));
}

TEST_F(Bridge, PurifyReportsThroughResultOrDoneByTheCallbacksParameters)
{
  // The bridge looks at how many parameters the given function declares. Without parameters it is
  // called as a plain done callback, and with one it receives the result, here true.
  struct Case
  {
    const char *callback, *expected;
  } cases[] = {
      {"function() { ::calls.append(\"purify done\") }", "purify done"},
      {"function(ok) { ::calls.append(\"purify \" + ok) }", "purify true"},
  };
  DownloaderProject *b = bridge();
  project().taken();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.callback);
    b->purifyGame(run(std::string("return ") + c.callback), {"*.tmp"}, {});
    // The masks arrive as two lists, what to remove and what to ignore, and the previous action is
    // stopped before the purge begins.
    EXPECT_EQ(project().taken(), (Lines{"stop", "purifyEx [*.tmp] []"}));
    b->onPurifyDone();
    EXPECT_EQ(takenCalls(), Lines{c.expected});
  }
}

TEST_F(Bridge, BrokenFilesFailAFastCheckQuietlyAndAnUninstallWithADialog)
{
  DownloaderProject *b = bridge();
  // Seven names are two more than the uninstall dialog lists, so this one list covers both the
  // five shown names and the closing line that says there are more.
  KeOwned<KedStrings> seven(new KedStrings({"f1", "f2", "f3", "f4", "f5", "f6", "f7"}));
  b->checkFilesFast(fn("onProgress"), fn("onResult"), fn("onFailed"));
  b->onCheckFailed(seven.get());
  // A failed fast check uses both callbacks, first the result with false and then the failure
  // callback, and opens no dialog.
  EXPECT_EQ(takenCalls(), (Lines{"result false", "failed"}));
  EXPECT_TRUE(takenEvents().empty());

  b->uninstallGame(fn("onProgress"), fn("onDone"), fn("onError"));
  b->onCheckFailed(seven.get());
  // An uninstall tells the user through the error box only, so neither its done nor its error
  // callback is called for broken files.
  EXPECT_TRUE(takenCalls().empty());
  EXPECT_EQ(takenEvents(), (Lines{"error box [kestrun/uninstall] kestrun/uninstall_fail\n\nf1\nf2\nf3\nf4\nf5\n"
                                  "kestrun/uninstall_more\n"}));
  seven.reset();

  // A check answered to a waiting caller instead of callbacks, once: the caller is gone
  // after its answer, so a later report must not reach it.
  struct Waiting final : IScriptCall
  {
    Lines answers;
    void result(bool ok, int value) override { answers.push_back((ok ? "ok " : "failed ") + std::to_string(value)); }
  } waiting;
  // Two rounds follow. The check that succeeds answers "ok 1" and the error after it is swallowed.
  // The check that fails answers "ok 0", because a failed check is still a valid answer with the
  // value 0, and the late success after it is swallowed too. The failure also shows that a null
  // list of broken files is accepted.
  b->checkFilesFastFor(&waiting);
  b->onCheckDone();
  b->onError(5);
  b->checkFilesFastFor(&waiting);
  b->onCheckFailed(nullptr);
  b->onCheckDone();
  EXPECT_EQ(waiting.answers, (Lines{"ok 1", "ok 0"}));
}

TEST_F(Bridge, NewCallbacksPurgeQueuedCallsOfTheOldOnes)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  // State 2 is now waiting in the queue for onState. The new start must remove it, or the script
  // would get a report of the previous action after it had set up the next one.
  b->onStatus(2, 0);
  b->downloadFiles(fn("onProgress"), fn("onDone"), fn("onError"), fn("onState2"), fn("onNet"), fn("onPack"));
  drain();
  EXPECT_TRUE(takenCalls().empty());
  // Only the new callback gets this one, which shows that the purge removed the old call without
  // blocking the queue for later ones.
  b->onStatus(3, 2);
  drain();
  EXPECT_EQ(takenCalls(), (Lines{"state2 3"}));
}

TEST_F(Bridge, ForcedSeedingForgetsEveryEarlierCallback)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  // Seeding takes just the network callback. The error, done and state callbacks of the download
  // before it must be dropped, so the three reports below reach nobody.
  b->forceSeeding(fn("onNet"));
  b->onError(5);
  b->onDownloadDone();
  b->onStatus(6, 4);
  drain();
  EXPECT_TRUE(takenCalls().empty());
}

TEST_F(Bridge, ActionStartsStopFirstAndRecordTheOperation)
{
  // Each row names the calls the project must see and the operation number the bridge must
  // remember. Download and update arm the folder cleaning and the other four do not, which the
  // last column checks through its visible effect.
  struct Case
  {
    const char *name;
    std::function<void(DownloaderProject *)> start;
    Lines calls;
    int operation;
    bool oldFrameworkSurvives; // the first type-1 entry cleans only when the start armed it
  } cases[] = {
      {"check", [&](DownloaderProject *b) { b->checkFilesFast(none(), none(), none()); }, {"stop", "checkFast"}, 1, true},
      {"download", [&](DownloaderProject *b) { startDownload(b); }, {"stop", "download"}, 2, false},
      {"update",
       [&](DownloaderProject *b) { b->updateGameVersion(none(), none(), none(), none(), none(), none()); },
       {"stop", "update"},
       3,
       false},
      {"uninstall", [&](DownloaderProject *b) { b->uninstallGame(none(), none(), none()); }, {"stop", "uninstall"}, 4, true},
      {"seed", [&](DownloaderProject *b) { b->forceSeeding(none()); }, {"stop", "seed"}, 5, true},
      {"purify", [&](DownloaderProject *b) { b->purifyGame(none(), {"a"}, {"b"}); }, {"stop", "purifyEx [a] [b]"}, 6, true},
  };
  // The folder is needed because the loop below creates Contents/Frameworks under it and then has
  // a zip entry translated into it.
  mkdir(record.bundle.c_str(), 0755);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    registry.clear();
    DownloaderProject *b = bridge();
    // A new project is configured before any action starts. Taking these two calls here also keeps
    // them out of the comparison after the start.
    EXPECT_EQ(project().taken(), (Lines{"setKepCacheFolder game_kepcache", "addProtectedFile vellmark_downloader.exe"}));
    c.start(b);
    EXPECT_EQ(project().taken(), c.calls);
    EXPECT_EQ(b->operation(), c.operation);
    // Cleaning armed (flags clear) shows as the first type-1 entry emptying Frameworks.
    ke_create_folders(KePath(record.bundle, "Contents/Frameworks"));
    // Written anew for each case, since a case that armed the cleaning has deleted it.
    write_file(record.bundle.str() + "/Contents/Frameworks/old.dylib", "x");
    ASSERT_TRUE(KeOwned<IKestrun2String>(b->translateZipPath("", "new.dylib", 1)));
    EXPECT_EQ(ke_file_exists(KePath(record.bundle.str() + "/Contents/Frameworks/old.dylib")), c.oldFrameworkSurvives);
  }
}

TEST_F(Bridge, ForwardersReachTheProject)
{
  DownloaderProject *b = bridge();
  project().taken();
  b->enableContentPack("hd");
  b->enableContentPacks(KePath("/g/content"));
  b->setPackPriority("hd", 3);
  // The sizes 7 and 11 are the recording project's fixed replies. They differ so that a call
  // forwarded to the wrong method would be noticed.
  EXPECT_EQ(b->getPackFilesSize("hd"), 7u);
  EXPECT_EQ(b->getPacksFilesSize({"a", "b"}), 11u);
  // The two file time calls end in the same project method and differ only in the mode, 1 to
  // ignore times and 2 to force the comparison.
  b->ignoreFileTimeInFastCheck();
  b->forceFileTimeInFastCheck();
  b->resetFastCheckResult();
  b->addCleanupMask("*.log");
  b->addCleanupIgnoreMask("keep/*");
  EXPECT_TRUE(b->pause());
  b->stopDownload();
  EXPECT_EQ(b->lastErrorText(), "no space left");
  EXPECT_EQ(project().taken(),
            (Lines{"enablePack hd", "enableContentPacks /g/content", "setPackPriority hd 3", "getPackFilesSize hd",
                   "getPacksFilesSize [a,b]", "setFileTimeCheckMode 1", "setFileTimeCheckMode 2", "resetFastCheckResult",
                   "addCleanupMask *.log", "addCleanupIgnoreMask keep/*", "pause", "stop"}));
  EXPECT_EQ(b->folderHash().size(), 40u);
  // The label joins the project name and the text of the pageCircuit hook with a dot, here "game"
  // and "test".
  EXPECT_EQ(b->circuitLabel(), "game.test");
}

// ---- Registry ----------------------------------------------------------------------

TEST_F(Bridge, RegistryFindsOneBridgePerNameAndFolderWithoutLetterCase)
{
  // The four requests give three bridges. The second differs from the first only in the letter
  // case of the folder and finds the same one, while the fourth differs in the letter case of the
  // name and gets its own.
  DownloaderProject *a = getDownloaderProject(registry, "game", "/Games/Sky");
  DownloaderProject *b = getDownloaderProject(registry, "game", "/games/sky");
  DownloaderProject *c = getDownloaderProject(registry, "game", "/games/other");
  DownloaderProject *d = getDownloaderProject(registry, "Game", "/games/sky");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_EQ(downloader.projects.size(), 3u);
  // Byte order of names first ("Game" < "game"), then the folders.
  std::vector<std::string> order;
  // The folders are ordered without letter case too: "/games/other" comes before "/Games/Sky"
  // because o sorts before s, though a byte comparison would put the capital G first. The shared
  // entry keeps the spelling it was first requested with.
  for (auto &entry : registry)
    order.push_back(entry.first.name + " " + entry.first.folder.str());
  EXPECT_EQ(order, (Lines{"Game /games/sky", "game /games/other", "game /Games/Sky"}));
}

// The natives pass empty names on for some calls; the downloader gives no project for
// them, and the bridge must then do nothing rather than crash.
TEST_F(Bridge, ABridgeWithoutADownloaderProjectDoesNothing)
{
  DownloaderProject *b = getDownloaderProject(registry, "", "");
  ASSERT_EQ(b->downloaderProject(), nullptr);
  startDownload(b);
  b->stopDownload();
  EXPECT_FALSE(b->pause());
  EXPECT_FALSE(b->kepExists());
  EXPECT_FALSE(pollDownloaderProjects(registry));
  stopDownloaderProjects(registry);
  // The exit is counted once for the whole shutdown even though there was no project to stop.
  EXPECT_EQ(takenEvents(), (Lines{"count exit 1"}));
}

TEST_F(Bridge, NativesReachTheBridgeInTheirScriptOrder)
{
  registerContentNatives(vm);
  ContentHooks savedContent = contentHooks();
  // The getProject lambda captures nothing, so the registry is passed to it through this static
  // pointer.
  static DownloaderProjects *current = nullptr;
  current = &registry;
  contentHooks().getProject = [](const std::string &name, const std::string &folder) -> ContentProject *
  { return getDownloaderProject(*current, name, folder); };
  mkdir(dir.file("content").c_str(), 0755);
  // The native takes the folder before the name and the state before done and error, unlike
  // downloadFiles of the bridge. A mix-up in between would show as a wrong label in the lines
  // below.
  run("::downloadFiles(\"" + dir.path() + "\", \"game\", ::onProgress, ::onState, ::onDone, ::onError, ::onNet, ::onPack)");
  project().content = std::make_unique<KedKepContent>();
  // Queued reports run when the project is polled, as reports of a real downloader project would,
  // instead of being called directly.
  project().queue([](IKestrun2DownloaderProjectCB *cb) { cb->onStatus(4, 0); });
  project().queue([](IKestrun2DownloaderProjectCB *cb) { cb->onDownloadDone(); });
  // The first poll runs both reports and returns true, the second finds nothing left. The done
  // callback is called during the poll while the state waits for drain(), which is why "done"
  // comes first although the state was reported first.
  EXPECT_TRUE(pollDownloaderProjects(registry));
  EXPECT_FALSE(pollDownloaderProjects(registry));
  drain();
  EXPECT_EQ(takenCalls(), (Lines{"done", "state 4"}));
  // A callback table without "pack": completed packs still write the status file.
  run("::updateGameVersion(\"" + dir.path() + "\", \"game\", {done = ::onDone})");
  // Any status file written so far is removed, so finding one after the next call proves that this
  // call wrote it.
  unlink(dir.file("content/game.blk").c_str());
  bridge()->onPackComplete("hd");
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("content/game.blk"))));
  EXPECT_TRUE(takenCalls().empty());
  contentHooks() = savedContent;
}

// ---- Shutdown --------------------------------------------------------------------------

TEST_F(Bridge, ShutdownStopsIdleProjectsAtOnceAndWaitsForRunningOnes)
{
  // The watchdog is armed before the first case and must be armed again after every one, including
  // those that disarm it for the question.
  KeWatchdog dog(30);
  record.dog = &dog;
  dog.armedEvent.set();
  struct Case
  {
    // An idle project needs no wait. A running one gets time to stop, and if it hangs the timeout
    // is counted and the user is asked. Only a yes adds the relaunch, and the exit is counted last
    // in all four cases.
    const char *name;
    int state;
    bool goesIdle, answer;
    Lines events;
  } cases[] = {
      {"idle", 0, true, false, {"count exit 1"}},
      {"stops in time", 4, true, false, {"count exit 1"}},
      {"hangs, restart",
       4,
       false,
       true,
       {"count error error=timeout_shutdown 1",
        "question [kestrun/err_torrent_stop_timeout_caption] kestrun/err_torrent_stop_timeout", "relaunch", "count exit 1"}},
      {"hangs, no restart",
       4,
       false,
       false,
       {"count error error=timeout_shutdown 1",
        "question [kestrun/err_torrent_stop_timeout_caption] kestrun/err_torrent_stop_timeout", "count exit 1"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    registry.clear();
    DownloaderProject *b = bridge();
    startDownload(b);
    b->setZipSectionHandler("ui", "ui", fn("onMount"), false);
    project().taken();
    project().stateValue = c.state;
    project().idleOnStop = c.goesIdle;
    record.answer = c.answer;
    record.clock = 0;
    // Every look at the clock costs one second of test time and the pause between polls does
    // nothing, so a hanging project reaches the timeout without a real wait.
    record.clockStep = 1000;
    // A program to run at exit is kept when the projects stopped and dropped when one still hangs,
    // so it must be set before each case to make the difference visible.
    launcherProcess().pendingExitProgram = "/bin/true";
    stopDownloaderProjects(registry);
    EXPECT_EQ(project().taken(), Lines{"stop"});
    EXPECT_EQ(takenEvents(), c.events);
    EXPECT_EQ(launcherProcess().pendingExitProgram.empty(), !c.goesIdle);
    EXPECT_EQ(record.clock == 0, c.state == 0); // an idle project is not waited for
    EXPECT_TRUE(dog.armedEvent.isSet());
    if (!c.goesIdle)
    {
      // The question can stay open as long as the user likes, and an armed watchdog would count
      // that time as a hang. It is therefore off while the question is shown.
      EXPECT_FALSE(record.armedDuringQuestion);
    }
    // Callbacks and handlers are gone: late reports reach no script.
    b->onDownloadDone();
    // False here although a handler was set before the shutdown, so the shutdown must have removed
    // it.
    EXPECT_FALSE(b->handleZipSection());
    drain();
    EXPECT_TRUE(takenCalls().empty());
    // Drops whatever the late completion above recorded, so the next case compares its own events
    // only.
    takenEvents();
  }
  // This object is shared by the whole process, so no program may be left in it for the tests that
  // follow.
  launcherProcess().pendingExitProgram.clear();
}

// ---- Content status file -------------------------------------------------------------

// A text-BLK reader of its own: the status file must read back as the manifest's files.
const char *const STATUS_READER = R"(
import re, sys, json
sys.path.insert(0, sys.argv[1] + '/testdata/kep'); import kepmaker
text = open(sys.argv[2], encoding='utf-8').read()
tokens = re.findall(r'([A-Za-z_]+)\s*\{|\}|([A-Za-z_]+):([a-z0-9]+)\s*=\s*("(?:[^"\\]|\\.)*"|\S+)', text)
root = {'blocks': [], 'params': []}; stack = [root]
for block, name, kind, value in tokens:
    if block:
        b = {'name': block, 'blocks': [], 'params': []}; stack[-1]['blocks'].append(b); stack.append(b)
    elif name:
        v = json.loads(value) if kind == 't' else int(value)
        stack[-1]['params'].append((name, kind, v))
    else:
        stack.pop()
assert len(stack) == 1
kep = kepmaker.bdecode(open(sys.argv[3], 'rb').read())
entries = [e for e in kep[b'info'][b'files'] if e.get(b'attr') != b'p']
tags = {t.decode(): [p.decode() for p in v[b'mac']] for t, v in kep[b'kep'][b'tags'].items()}
statuses = json.loads(sys.argv[4])
assert [b['name'] for b in root['blocks']] == ['file'] * len(entries), root
for i, (e, b) in enumerate(zip(entries, root['blocks'])):
    path = '/'.join(p.decode() for p in e[b'path'])
    assert b['params'] == [('path', 't', path), ('size', 'i64', e[b'length']), ('status', 'i', statuses[i])], b
    want = sorted(t for t, patterns in tags.items() if path in patterns)
    got = [v for blk in b['blocks'] if blk['name'] == 'tags' for (_, _, v) in blk['params']]
    assert got == want and (len(b['blocks']) == (1 if want else 0)), (path, got, want)
print('ok', len(entries))
)";

// The file is written by the bridge and read back by the Python reader above, which shares no code
// with the writer. The reader goes through the manifest's files in order, skips padding entries
// (attr p), and demands the same path, size and status. A tags block must be there exactly when a
// file has tags, with the names sorted.
TEST_F(Bridge, StatusFileListsTheManifestsFilesOutsideZipSections)
{
  const std::string root = dir.file("game");
  ke_create_folders(KePath(root + "/bin"));
  ke_create_folders(KePath(root + "/content"));
  write_file(root + "/a.bin", std::string(40000, 'a'));
  write_file(root + "/bin/app", "program");
  ASSERT_EQ(run_python("import zipfile, sys\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr('Contents/MacOS/x', 'x'); z.writestr('Contents/Info.plist', 'p')",
                       {root + "/ui.zip"})
                .exitCode,
            0);
  // The tags cover the three shapes the reader checks: a.bin has none, ui.zip has one, and bin/app
  // has two, which must come out as exe, hd. The entries inside ui.zip must not appear in the
  // status file.
  const std::string kep = makeKep(root, "['a.bin', 'bin/app', 'ui.zip']",
                                  "tags={'exe': ['bin/app'], 'app': ['ui.zip'], 'hd': ['bin/app']}, zips=['ui.zip']");
  write_file(root + "/game.kep", kep);
  auto content = std::make_unique<KedKepContent>();
  ASSERT_TRUE(readKepManifest(KePath(root + "/game.kep"), *content, 0));
  // Two files share a status, so the log must group them: one file with status 0 and two with
  // status 3, in rising order of status.
  const int statuses[] = {3, 0, 3};
  ASSERT_EQ(content->files.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    content->files[i].status = statuses[i];

  DownloaderProject *b = getDownloaderProject(registry, "game", root);
  project().content = std::move(content);
  // An older file is put in place first, so the save has to replace it and not merely create a new
  // one.
  write_file(root + "/content/game.blk", "old");
  LogCapture log;
  b->saveContentStatus();
  auto r = run_python(STATUS_READER, {testutil::source_dir(), root + "/content/game.blk", root + "/game.kep", "[3, 0, 3]"});
  EXPECT_EQ(r.out, "ok 3\n");
  EXPECT_FALSE(ke_file_exists(KePath(root + "/content/game.blk.tmp")));
  const std::string text = log.text();
  const size_t zero = text.find("1 files with status 0"), three = text.find("2 files with status 3");
  EXPECT_NE(zero, std::string::npos);
  EXPECT_LT(zero, three);
  EXPECT_NE(text.find(root + "/content/game.blk saved"), std::string::npos);

  // While another launcher holds the game folder, the status file is that one's.
  {
    // Lives only in this block, so the folder lock is held by another process here and the checks
    // after the block do not depend on it.
    testutil::ServerProcess other;
    ASSERT_TRUE(kedtest::hold_folder_lock(other, root, dir.file("held"), dir.file("holder.log")));
    write_file(root + "/content/game.blk", "the other's");
    b->saveContentStatus();
    EXPECT_EQ(read_file(root + "/content/game.blk"), "the other's");
    EXPECT_FALSE(ke_file_exists(KePath(root + "/content/game.blk.tmp")));
  }

  // Without a snapshot the old file stays as it was.
  project().content.reset();
  // The text is written again because the file was changed above, and it must still be there after
  // a save that has nothing to write.
  write_file(root + "/content/game.blk", "old");
  b->saveContentStatus();
  EXPECT_EQ(read_file(root + "/content/game.blk"), "old");
  // Without a "content" folder nothing is written, not even a temporary file.
  DownloaderProject *other = getDownloaderProject(registry, "game", dir.file("elsewhere"));
  ke_create_folders(KePath(dir.file("elsewhere")));
  // project() now means the project of the new bridge. It gets a snapshot so that the missing
  // content folder is the one reason left for writing nothing.
  project().content = std::make_unique<KedKepContent>();
  other->saveContentStatus();
  EXPECT_TRUE(ke_is_folder_empty(KePath(dir.file("elsewhere"))));
}

// Only the part after the last dot is dropped: "my.game.x" gives my.game.blk, "game.v2" and "game"
// both give game.blk.
TEST_F(Bridge, StatusFileNameDropsTheProjectsExtension)
{
  struct Case
  {
    const char *name, *file;
  } cases[] = {{"game", "/g/content/game.blk"}, {"game.v2", "/g/content/game.blk"}, {"my.game.x", "/g/content/my.game.blk"}};
  for (const Case &c : cases)
    EXPECT_EQ(contentStatusPath(KePath("/g"), c.name).str(), c.file) << c.name;
}

// ---- Zip entry destinations -----------------------------------------------------------

class ZipDestinations : public Bridge
{
protected:
  // Puts one file into each part of the bundle that cleaning may remove or must spare, so a test
  // can tell from present() what was deleted. Bridge::SetUp has to come first, as it sets the
  // bundle path.
  void SetUp() override
  {
    Bridge::SetUp();
    for (const char *f : {"Contents/Frameworks/Old.framework/lib", "Contents/MacOS/game", "Contents/Resources/game/data.bin",
                          "Contents/Info.plist", "Contents/_CodeSignature/CodeResources"})
    {
      ke_create_folders(KePath(KePath(record.bundle, f).parent()));
      write_file(KePath(record.bundle, f).str(), "x");
    }
  }
  bool present(const char *relative) { return ke_file_exists(KePath(record.bundle, relative)); }
  // Returns the destination relative to the bundle, so expectations do not depend on the temporary
  // folder, or the word null if the entry was refused. The call gives the string to its caller,
  // and KeOwned releases it.
  std::string translate(DownloaderProject *b, const char *entry, int type)
  {
    KeOwned<IKestrun2String> t(b->translateZipPath("section", entry, type));
    if (!t)
      return "null";
    std::string out(t->text(), t->length());
    return KePath(out).relativeTo(record.bundle).str();
  }
};

TEST_F(ZipDestinations, FirstEntryOfAFamilyCleansItsFolderOncePerDownload)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  // Starting the download armed the cleaning. This first type 1 entry carries it out, so the old
  // framework is gone before anything new is unpacked.
  EXPECT_EQ(translate(b, "A.framework/a", 1), "Contents/Frameworks/A.framework/a");
  EXPECT_FALSE(present("Contents/Frameworks/Old.framework/lib"));
  ke_create_folders(KePath(record.bundle, "Contents/Frameworks/A.framework"));
  write_file(KePath(record.bundle, "Contents/Frameworks/A.framework/a").str(), "unpacked");
  // The file written above stands for the unpacked first entry. If this second entry cleaned
  // again, the update would delete what it had just unpacked.
  EXPECT_EQ(translate(b, "B.framework/b", 1), "Contents/Frameworks/B.framework/b");
  EXPECT_TRUE(present("Contents/Frameworks/A.framework/a"));
  // Other types go to their folders without cleaning.
  EXPECT_EQ(translate(b, "CodeResources", 3), "Contents/_CodeSignature/CodeResources");
  EXPECT_EQ(translate(b, "x.pak", 0), "Contents/Resources/x.pak");
  // Type 7 has no folder of its own and falls back to Contents/Resources, the same as type 0.
  EXPECT_EQ(translate(b, "y.pak", 7), "Contents/Resources/y.pak");
  EXPECT_TRUE(present("Contents/_CodeSignature/CodeResources"));
  EXPECT_TRUE(present("Contents/Resources/game/data.bin"));
}

TEST_F(ZipDestinations, TypeFourSparesTheGameAndFrameworksAndCleansOnceWithTypeTwo)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  // Type 4 targets Contents itself, so its cleaning reaches Info.plist, MacOS and the signature.
  // Frameworks has its own cleaning with type 1, and Resources/game holds the game's data, so both
  // must stay.
  EXPECT_EQ(translate(b, "Info.plist", 4), "Contents/Info.plist");
  EXPECT_FALSE(present("Contents/Info.plist"));
  EXPECT_FALSE(present("Contents/MacOS/game"));
  EXPECT_FALSE(present("Contents/_CodeSignature/CodeResources"));
  EXPECT_TRUE(present("Contents/Resources/game/data.bin"));
  EXPECT_TRUE(present("Contents/Frameworks/Old.framework/lib"));
  write_file(KePath(record.bundle, "Contents/MacOS/new").str(), "unpacked");
  // A type 2 entry would clean MacOS if it came first. After a type 4 entry that folder is already
  // done, and cleaning it again would remove the new program file.
  EXPECT_EQ(translate(b, "new2", 2), "Contents/MacOS/new2");
  EXPECT_TRUE(present("Contents/MacOS/new"));
}

TEST_F(ZipDestinations, ChecksAndSeedingCleanNothing)
{
  DownloaderProject *b = bridge();
  // Neither a check nor seeding arms the cleaning, so types 1, 4 and 2 just get their paths.
  // Deleting here would damage an installed game that is only being looked at.
  b->checkFilesFast(none(), none(), none());
  translate(b, "a", 1);
  translate(b, "b", 4);
  b->forceSeeding(none());
  translate(b, "c", 2);
  EXPECT_TRUE(present("Contents/Frameworks/Old.framework/lib"));
  EXPECT_TRUE(present("Contents/MacOS/game"));
  // A finished download arms nothing again until the next start.
  startDownload(b);
  // Completion takes the arming back, so an entry translated after it finds the cleaning off
  // although no type 1 entry had used it.
  b->onDownloadDone();
  translate(b, "d", 1);
  EXPECT_TRUE(present("Contents/Frameworks/Old.framework/lib"));
}

TEST_F(ZipDestinations, AFolderCreatedForTheFirstEntryIsNotCleanedForTheSecond)
{
  // With the folder gone there is nothing to clean for the first entry, and translating it creates
  // the folder. The cleaning must still count as done, or the second entry would find a folder now
  // and delete a.dylib from it.
  ke_remove_tree(KePath(record.bundle, "Contents/Frameworks"), false);
  DownloaderProject *b = bridge();
  startDownload(b);
  EXPECT_EQ(translate(b, "a.dylib", 1), "Contents/Frameworks/a.dylib");
  EXPECT_TRUE(ke_is_folder_path(KePath(record.bundle, "Contents/Frameworks")));
  write_file(KePath(record.bundle, "Contents/Frameworks/a.dylib").str(), "unpacked");
  translate(b, "b.dylib", 1);
  EXPECT_TRUE(present("Contents/Frameworks/a.dylib"));
}

TEST_F(ZipDestinations, CleaningNeverWalksThroughLinks)
{
  const std::string outsideFolder = dir.file("precious");
  ke_create_folders(KePath(outsideFolder + "/sub"));
  write_file(outsideFolder + "/keep.txt", "keep");
  write_file(outsideFolder + "/sub/keep2.txt", "keep");
  // One link to a folder and one to a file, both pointing out of the bundle. A cleaning that
  // followed the first would empty the precious folder, including its subfolder.
  ASSERT_EQ(symlink(outsideFolder.c_str(), KePath(record.bundle, "Contents/Frameworks/linked").c_str()), 0);
  ASSERT_EQ(symlink((outsideFolder + "/keep.txt").c_str(), KePath(record.bundle, "Contents/MacOS/filelink").c_str()), 0);
  DownloaderProject *b = bridge();
  startDownload(b);
  translate(b, "a", 1);
  translate(b, "b", 2);
  EXPECT_TRUE(ke_file_exists(KePath(outsideFolder + "/keep.txt")));
  EXPECT_TRUE(ke_file_exists(KePath(outsideFolder + "/sub/keep2.txt")));
  // Filled by lstat, which looks at the link itself. A stat call would follow the link and report
  // on its target instead.
  struct stat st;
  // The links themselves are removed like files.
  EXPECT_NE(lstat(KePath(record.bundle, "Contents/Frameworks/linked").c_str(), &st), 0);
  EXPECT_NE(lstat(KePath(record.bundle, "Contents/MacOS/filelink").c_str(), &st), 0);
}

TEST_F(ZipDestinations, UnsafeNamesAndAMissingBundleAreRefused)
{
  DownloaderProject *b = bridge();
  startDownload(b);
  // The list covers absolute names, steps above the folder, the same with backslashes, and names
  // that come down to the folder itself, such as "a/..", which leaves no file name to write to.
  for (const char *entry : {"/etc/passwd", "../outside", "a/../../outside", "..\\outside", "\\abs", "", ".", "./", "a/.."})
  {
    SCOPED_TRACE(entry);
    LogCapture log;
    EXPECT_EQ(translate(b, entry, 1), "null");
    EXPECT_NE(log.text().find("Refused zip entry name"), std::string::npos);
  }
  EXPECT_TRUE(present("Contents/Frameworks/Old.framework/lib")); // nothing was cleaned
  // Single dots are dropped and not refused: "./a/./b" becomes a/b under Contents/Resources.
  EXPECT_EQ(translate(b, "./a/./b", 0), "Contents/Resources/a/b");

  // The cleaning is still armed from the start above, so the check after this also shows that a
  // missing bundle stops the call before anything is deleted.
  record.hasBundle = false;
  LogCapture log;
  EXPECT_EQ(translate(b, "a", 1), "null");
  EXPECT_NE(log.text().find("No game bundle for zip entry a"), std::string::npos);
  EXPECT_TRUE(present("Contents/Frameworks/Old.framework/lib"));

  // A destination that cannot be made is reported, and still named: the downloader's write
  // there fails and reports the unpack error, where a null answer would unpack the entry
  // beside the section as if all went well.
  record.hasBundle = true;
  // The new bundle path runs through Info.plist, a regular file, so no folder can be created below
  // it.
  record.bundle = KePath(KePath(record.bundle, "Contents/Info.plist"));
  KeLogCapture updaterLog;
  EXPECT_EQ(translate(b, "a", 1), "Contents/Frameworks/a");
  EXPECT_TRUE(updaterLog.contains("Couldn't create folder " + KePath(record.bundle, "Contents/Frameworks").str()));
}

// ---- Obsolete files, manifest update job, zip sections -----------------------------------

TEST_F(Bridge, ObsoleteFilesArriveFromTheComparisonThread)
{
  DownloaderProject *b = bridge();
  // The names are relative to the game folder and come back as full paths. Bin/Game matches
  // bin/game in the expected set, because paths compare without letter case.
  project().obsolete = {"res/old.vromfs.bin", "Bin/Game"};
  // Not set in this test, so the wait ends with the list and not with a stop.
  KeEvent stop;
  std::set<KePath> files;
  ASSERT_TRUE(b->takeObsoleteFiles(stop, files));
  EXPECT_EQ(files, (std::set<KePath>{KePath(dir.file("res/old.vromfs.bin")), KePath(dir.file("bin/game"))}));
  // The set was handed over: a second comparison that reports nothing gives nothing.
  project().obsolete.clear();
  // The set still holds two paths from the first call, so an empty result shows that its content
  // is replaced and not added to.
  ASSERT_TRUE(b->takeObsoleteFiles(stop, files));
  EXPECT_TRUE(files.empty());
}

TEST_F(Bridge, AStopEndsTheWaitForTheObsoleteList)
{
  DownloaderProject *b = bridge();
  KeEvent stop;
  // The project withholds its list, and the stop is set as soon as the comparison begins. The
  // false result tells the caller that it has no list, which is different from an empty one.
  project().reportObsolete = false;
  project().onCompare = [&stop] { stop.set(); };
  std::set<KePath> files;
  EXPECT_FALSE(b->takeObsoleteFiles(stop, files));
}

// Waits until the script was called with `line` (the job reports through the queue).
bool waitForCall(hosttest::ScriptVmTest &, std::function<Lines()> take, std::function<void()> pump, const std::string &line,
                 Lines &seen)
{
  // Up to 1000 rounds with a 10 ms sleep, so about ten seconds before giving up. The queue is
  // pumped before the lines are taken, since a queued call leaves its line only when it runs.
  for (int i = 0; i < 1000; i++)
  {
    pump();
    // All lines are kept, not just the awaited one, so the caller can check afterwards what else
    // was called and print it on failure.
    for (const std::string &l : take())
      seen.push_back(l);
    if (std::find(seen.begin(), seen.end(), line) != seen.end())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Holds the manifest that the fetch hook serves. It is static because that hook captures nothing.
std::string &fetchedManifest()
{
  static std::string bytes;
  return bytes;
}

TEST_F(Bridge, ManifestUpdateRunsItsJobToTheDoneCallback)
{
  const std::string root = dir.file("src");
  ke_create_folders(KePath(root));
  write_file(root + "/a.bin", "abc");
  // The job is given a signed manifest, so the one built by makeKep is signed before the hook
  // serves it.
  fetchedManifest() = hosttest::signedKep(makeKep(root, "['a.bin']"));
  KepFetch savedFetch = kepFetchHook();
  kepFetchHook() = [](const std::string &, const std::string &, std::vector<uint8_t> &bytes)
  {
    bytes.assign(fetchedManifest().begin(), fetchedManifest().end());
    return 0;
  };
  // Needed for the status file, which is not written without a content folder.
  mkdir(dir.file("content").c_str(), 0755);
  DownloaderProject *b = bridge();
  project().kepPath = dir.file("game.kep");
  project().content = std::make_unique<KedKepContent>();
  // The served manifest has no ui section, so this handler must be called once with false, which
  // the count of "mount false" below checks.
  b->setZipSectionHandler("ui", "ui", fn("onMount"), false);
  project().taken();
  KePath manifest;
  kepManifestPath(manifest, dir.path().c_str(), "game");
  b->updateKep(manifest, "game", "", fn("onProgress"), fn("onState"), fn("onDone"), fn("onError"));
  // Checked before any waiting: the status file must be there as soon as updateKep returns, not at
  // the end of the job.
  EXPECT_TRUE(ke_file_exists(KePath(dir.file("content/game.blk"))));
  EXPECT_EQ(b->operation(), 7);
  Lines seen;
  EXPECT_TRUE(waitForCall(
      *this, [&] { return takenCalls(); }, [&] { drain(); }, "done", seen));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "mount false"), 1) << testing::PrintToString(seen);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string &l) { return l.rfind("error", 0) == 0; }), 0);
  // The manifest on disk must equal the served bytes, signature included.
  EXPECT_EQ(read_file(dir.file("game.kep")), fetchedManifest());
  // There was no game.kep in the folder before this update, which is what makes it a first
  // installation.
  EXPECT_TRUE(b->isCleanInstall());
  // The previous action is stopped before anything else, and the comparison that gives the
  // obsolete files must have been requested at some point after it.
  Lines projectCalls = project().taken();
  EXPECT_EQ(projectCalls.front(), "stop");
  EXPECT_NE(std::find(projectCalls.begin(), projectCalls.end(), "compareKep"), projectCalls.end());
  kepFetchHook() = savedFetch;
}

TEST_F(Bridge, StoppingTheBridgeDuringTheObsoleteWaitEndsTheJobWithoutDone)
{
  const std::string root = dir.file("src");
  ke_create_folders(KePath(root));
  write_file(root + "/a.bin", "abc");
  fetchedManifest() = hosttest::signedKep(makeKep(root, "['a.bin']"));
  KepFetch savedFetch = kepFetchHook();
  kepFetchHook() = [](const std::string &, const std::string &, std::vector<uint8_t> &bytes)
  {
    bytes.assign(fetchedManifest().begin(), fetchedManifest().end());
    return 0;
  };
  DownloaderProject *b = bridge();
  project().kepPath = dir.file("game.kep");
  // The list of obsolete files never comes, so the job stays in its wait until the bridge is
  // stopped.
  project().reportObsolete = false;
  KeEvent comparing;
  project().onCompare = [&comparing] { comparing.set(); };
  KePath manifest;
  kepManifestPath(manifest, dir.path().c_str(), "game");
  b->updateKep(manifest, "game", "", fn("onProgress"), fn("onState"), fn("onDone"), fn("onError"));
  // Makes sure that the job has reached the comparison. A stop sent earlier could end the job at
  // some other step and would not test the wait.
  ASSERT_TRUE(comparing.wait(20000));
  b->stopDownload(); // returns only once the job has ended
  // The job has ended, so everything it queued is there now. A done call among it would show up
  // after this drain.
  drain();
  Lines seen = takenCalls();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "done"), seen.end());
  kepFetchHook() = savedFetch;
}

// A failed manifest update leaves its reason for getErrorDesc; the next action start
// hands the text back to the downloader project.
TEST_F(Bridge, ManifestUpdateErrorsCarryTheirText)
{
  KepFetch savedFetch = kepFetchHook();
  // The fetch fails with status 5. The script gets the bridge's own error 10, and the 5 appears
  // only in the error text.
  kepFetchHook() = [](const std::string &, const std::string &, std::vector<uint8_t> &) { return 5; };
  DownloaderProject *b = bridge();
  KePath manifest;
  kepManifestPath(manifest, dir.path().c_str(), "game");
  b->updateKep(manifest, "game", "", fn("onProgress"), fn("onState"), fn("onDone"), fn("onError"));
  Lines seen;
  EXPECT_TRUE(waitForCall(
      *this, [&] { return takenCalls(); }, [&] { drain(); }, "error 10", seen));
  EXPECT_EQ(b->lastErrorText(), "Couldn't download the manifest of game from the update service (status 5)");
  // Starting an action discards the text of the failed update, so lastErrorText answers with the
  // downloader project's own text again.
  startDownload(b);
  EXPECT_EQ(b->lastErrorText(), "no space left");
  kepFetchHook() = savedFetch;
}

TEST_F(Bridge, ZipSectionHandlersGetTheMountResultByCallOrEvent)
{
  const std::string root = dir.file("src");
  ke_create_folders(KePath(root));
  write_file(root + "/a.bin", "abc");
  // The archive is built in memory and printed as hex, which can be placed directly into the
  // bytes.fromhex call of the manifest maker below.
  auto zip = run_python("import zipfile, io, sys\n"
                        "b = io.BytesIO()\n"
                        "with zipfile.ZipFile(b, 'w') as z:\n"
                        "    z.writestr('page.html', 'p'); z.writestr('img/logo.png', 'l')\n"
                        "sys.stdout.write(b.getvalue().hex())");
  ASSERT_EQ(zip.exitCode, 0);
  write_file(dir.file("game.kep"), makeKep(root, "['a.bin']", "extra={'ui': bytes.fromhex('" + zip.out + "')}"));

  DownloaderProject *b = bridge();
  EXPECT_FALSE(b->handleZipSection()); // no handlers
  b->setZipSectionHandler("ui", "skin", fn("onMount"), false);
  // The manifest has no such section. Its handler must be told so with false, as a script waiting
  // for the section would otherwise never get an answer.
  b->setZipSectionHandler("missing", "none", fn("onMount2"), false);
  EXPECT_FALSE(b->handleZipSection()); // no manifest
  project().kepPath = dir.file("game.kep");
  EXPECT_TRUE(b->handleZipSection());
  drain();
  // One call serves both handlers. The missing section is reported first although its handler was
  // registered second.
  EXPECT_EQ(takenCalls(), (Lines{"mount2 false", "mount true"}));
  EXPECT_NE(files.openFile("skin/page.html"), nullptr);

  // An event name, from the manifest update job's thread: sent on the main thread.
  sentEvents().clear();
  sdeventbus::set_send_hook(
      [](const char *event, const sdeventbus::Payload *payload, const char *source, int)
      {
        // Notes the thread on which the event is sent, as the event name alone would not show
        // whether it came from the worker.
        std::string line = std::string(event) + " " + source + (*main_thread_flag() ? " main " : " worker ");
        if (payload && std::holds_alternative<Json::Value>(*payload))
          line += std::get<Json::Value>(*payload).toStyledString();
        sentEvents().push_back(line);
      });
  // Replaces the function handler for ui, so from here on this section is reported as an event and
  // no "mount" line is expected. The handler for the missing section stays.
  b->setZipSectionHandler("ui", "skin2", run("return \"onUi\""), false);
  // Mounting runs on this worker, but the event has to wait: nothing may be sent after the join,
  // and it goes out when the main thread performs its delayed actions.
  std::thread job([b] { b->handleZipSections(); });
  job.join();
  EXPECT_TRUE(sentEvents().empty());
  perform_delayed_actions_main();
  sdeventbus::set_send_hook(nullptr);
  ASSERT_EQ(sentEvents().size(), 1u);
  // Splitting at the first three spaces separates event, source and thread and leaves the JSON
  // whole. The payload lists the mounted files with their new prefix, in sorted order.
  EXPECT_EQ(run_python("import sys, json\n"
                       "name, source, where, body = sys.stdin.read().split(' ', 3)\n"
                       "v = json.loads(body)\n"
                       "print(name, source, where, v['mounted'], v['files'])",
                       {}, sentEvents()[0])
                .out,
            "onUi native main True ['skin2/img/logo.png', 'skin2/page.html']\n");
  // The missing section was handled by the worker as well, and its function call came through the
  // script queue.
  drain();
  EXPECT_EQ(takenCalls(), (Lines{"mount2 false"}));
}

// ---- With the downloader's own project -------------------------------------------------

KeOwned<KedLoader> &realLoader()
{
  // Static so that the downloader hook can find it without a capture. The test empties it itself,
  // because the loader must not live on until the process exits.
  static KeOwned<KedLoader> loader;
  return loader;
}

// A fast check by the downloader's polling project: its action thread unpacks the
// missing entries of a zip section through the bridge into the game bundle (a check
// cleans nothing there), and the report reaches the script through the poll.
TEST_F(Bridge, ARealProjectsCheckPlacesZipEntriesInTheBundleAndReportsThroughThePoll)
{
  const std::string root = dir.file("game");
  ke_create_folders(KePath(root + "/content"));
  // This file matches the manifest made from it below. What the check has to repair is the zip,
  // whose entry is not unpacked yet.
  write_file(root + "/a.bin", std::string(20000, 'a'));
  ASSERT_EQ(run_python("import zipfile, sys\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr('Lib.framework/lib', 'L' * 300)",
                       {root + "/fw.zip"})
                .exitCode,
            0);
  // With the tag bin on the zip, its entry is expected under Contents/Frameworks of the bundle.
  write_file(root + "/game.kep", makeKep(root, "['a.bin', 'fw.zip']", "tags={'bin': ['fw.zip']}, zips=['fw.zip']"));
  ke_create_folders(KePath(record.bundle, "Contents/Frameworks/Old.framework"));
  write_file(KePath(record.bundle, "Contents/Frameworks/Old.framework/lib").str(), "old");

  realLoader().reset(new KedLoader(KePath(dir.file("home"))));
  // Takes the place of the recording downloader, so project() and its recorded calls are of no use
  // in this test. TearDown restores the hook.
  downloaderProjectHooks().downloader = []() -> IKestrun2Downloader * { return realLoader().get(); };
  DownloaderProject *b = getDownloaderProject(registry, "game", root);
  b->checkFilesFast(fn("onProgress"), fn("onResult"), fn("onFailed"));
  Lines seen;
  bool finished = false;
  // The main thread does the polling, as the project's reports arrive only that way. The limit is
  // about 20 seconds, 2000 rounds of 10 ms.
  for (int i = 0; i < 2000 && !finished; i++)
  {
    pollDownloaderProjects(registry);
    drain();
    for (const std::string &line : takenCalls())
    {
      seen.push_back(line);
      finished = finished || line.rfind("result", 0) == 0;
    }
    if (!finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The project goes before its bridge: its teardown may still report.
  realLoader().reset();
  // Asserted after the loader is gone, since a failed ASSERT leaves the test at once and would
  // skip the teardown.
  ASSERT_TRUE(finished) << testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), "result true") << testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "progress 100"), seen.end());
  EXPECT_EQ(read_file(KePath(record.bundle, "Contents/Frameworks/Lib.framework/lib").str()), std::string(300, 'L'));
  // The old framework stays beside the new one, because a check does not arm the cleaning.
  EXPECT_EQ(read_file(KePath(record.bundle, "Contents/Frameworks/Old.framework/lib").str()), "old");
  // The entry must go to the bundle alone and not also next to fw.zip in the game folder.
  EXPECT_FALSE(ke_file_exists(KePath(root + "/Lib.framework/lib")));
  const std::string status = read_file(root + "/content/game.blk");
  EXPECT_NE(status.find("a.bin"), std::string::npos);
  EXPECT_NE(status.find("fw.zip"), std::string::npos);
  EXPECT_EQ(status.find("Lib.framework"), std::string::npos); // zip entries are not listed
}

// ---- Threads ------------------------------------------------------------------------------

// The project's action thread places zip entries and hands over the obsolete list, and
// the manifest update job mounts sections, while the main thread replaces handlers and
// runs the queue: they meet only through the bridge's locks, events and queues.
class DownloaderProjectThreads : public Bridge
{
};

TEST_F(DownloaderProjectThreads, ActionAndJobThreadsMeetTheMainThreadOnlyThroughLocksAndQueues)
{
  const std::string root = dir.file("src");
  ke_create_folders(KePath(root));
  write_file(root + "/a.bin", "abc");
  auto zip = run_python("import zipfile, io, sys\n"
                        "b = io.BytesIO()\n"
                        "with zipfile.ZipFile(b, 'w') as z:\n"
                        "    z.writestr('page.html', 'p')\n"
                        "sys.stdout.write(b.getvalue().hex())");
  write_file(dir.file("game.kep"), makeKep(root, "['a.bin']", "extra={'ui': bytes.fromhex('" + zip.out + "')}"));
  DownloaderProject *b = bridge();
  project().kepPath = dir.file("game.kep");
  project().obsolete = {"res/a.bin", "res/b.bin"};
  // Started as a download so that the cleaning is armed and the entries translated on the action
  // thread clean as well as create folders.
  startDownload(b);
  b->setZipSectionHandler("ui", "skin", fn("onMount"), false);
  // Atomic because the job thread writes it while the main loop reads it.
  std::atomic<bool> jobDone{false};
  std::thread job(
      [&]
      {
        KeEvent stop;
        std::set<KePath> obsolete;
        // Each round requests a new comparison and must get both names again. A handover that lost
        // or doubled a list under contention would fail here.
        for (int i = 0; i < 10; i++)
        {
          EXPECT_TRUE(b->takeObsoleteFiles(stop, obsolete));
          EXPECT_EQ(obsolete.size(), 2u);
          b->handleZipSections();
        }
        jobDone = true;
      });
  std::thread action(
      [&]
      {
        // 40 entries with the types 0 to 4 in turn, so each kind of destination is asked for eight
        // times while the other threads run.
        for (int i = 0; i < 40; i++)
          KeOwned<IKestrun2String>(b->translateZipPath("s", ("e" + std::to_string(i)).c_str(), i % 5));
      });
  for (int i = 0; !jobDone; i++)
  {
    // Swaps the handler that the job may be using at this moment, beginning with onMount2. The
    // script functions are looked up here on the main thread, which also runs the queue.
    b->setZipSectionHandler("ui", "skin", fn(i % 2 ? "onMount" : "onMount2"), false);
    drain();
  }
  job.join();
  action.join();
  // Both threads have ended, so this drain catches the last calls they queued.
  drain();
  // The number of lines is left open, since replacing a handler may drop calls still queued for
  // the old one. Whatever does arrive must be a successful mount.
  for (const std::string &line : takenCalls())
    EXPECT_TRUE(line == "mount true" || line == "mount2 true") << line;
}
// With the real downloader: an update that cannot start (no manifest) fails with error 4
// each time it is started, and each failure reaches the script, not only the first.
TEST_F(Bridge, TheSameFailureTwiceReachesTheScriptTwice)
{
  testutil::TempDir home;
  // A static pointer, so that the hook lambda can reach the loader without a capture.
  static KedLoader *loader;
  loader = new KedLoader(KePath(home.path()));
  downloaderProjectHooks().downloader = []() -> IKestrun2Downloader * { return loader; };
  DownloaderProject *b = bridge();
  for (int attempt = 0; attempt < 2; attempt++)
  {
    SCOPED_TRACE(attempt);
    // Only the error callback is given. It is used up by one failure, so it has to be passed again
    // for the second attempt.
    b->updateGameVersion(none(), none(), fn("onError"), none(), none(), none());
    // New for each attempt, otherwise the line of the first failure would satisfy the second wait.
    Lines seen;
    EXPECT_TRUE(waitForCall(
        *this, [&] { return takenCalls(); },
        [&]
        {
          // Polls until no report is left before draining, so one round handles everything the
          // loader has produced so far.
          while (b->poll())
          {
          }
          drain();
        },
        "error 4", seen))
        << testing::PrintToString(seen);
  }
  registry.clear();
  // The loader is held by a plain pointer here, not by a KeOwned, so the test has to release it
  // itself.
  loader->release();
}
} // namespace

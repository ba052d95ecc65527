// The bridge inside the launcher's own script machine: the content natives reach the
// process-wide registry, the main loop's poll delivers the project's reports, and the
// script shutdown stops the projects between the script threads and the last queued
// calls.
#include <gtest/gtest.h>

#include "launcher/content/project/contentProject.h"
#include "launcher/content/project/downloaderProject.h"
#include "launcher/content/project/downloaderProjectTestUtil.h"
#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/script/scriptHostTestUtil.h"
#include "launcher/host/webStatus/webStatus.h"

using Lines = std::vector<std::string>;

namespace
{
// The hooks are plain function pointers, so a lambda stored in one cannot capture the fixture.
// This static slot carries the downloader's address instead: SetUp fills it and TearDown sets it
// back to null.
RecordingProjectDownloader *&testDownloader()
{
  static RecordingProjectDownloader *d = nullptr;
  return d;
}

// The hook sets are process-wide, so SetUp saves all three before it changes any of them, and
// TearDown puts them back for the next test.
class BridgeInScriptHost : public scripthosttest::ScriptHostTest
{
protected:
  void SetUp() override
  {
    ScriptHostTest::SetUp();
    testDownloader() = &downloader;
    savedHooks = downloaderProjectHooks();
    savedContent = contentHooks();
    savedLauncher = launcherHooks;
    downloaderProjectHooks().downloader = []() -> IKestrun2Downloader * { return testDownloader(); };
    downloaderProjectHooks().pageSeedingOn = [] { return true; };
    downloaderProjectHooks().pageCircuit = [] { return std::string("test"); };
    wireDownloaderProjects();
  }
  void TearDown() override
  {
    ScriptHostTest::TearDown();
    // The bridges keep raw pointers to projects that `downloader` owns, so they are destroyed
    // here, while that member is still alive and before the hooks go back.
    downloaderProjects().clear();
    downloaderProjectHooks() = savedHooks;
    contentHooks() = savedContent;
    launcherHooks = savedLauncher;
    testDownloader() = nullptr;
  }
  // Reads the script's root table entry "log" in iteration order. The script must have created it
  // before this is called.
  Lines scriptLog()
  {
    Lines out;
    Sdbind::TableIterator walk(root("log"));
    Sdbind::Object key, value;
    while (walk.next(key, value))
    {
      Sdbind::StringArg text = value.toStringArg();
      out.emplace_back(text.chars, size_t(text.length));
    }
    return out;
  }

  RecordingProjectDownloader downloader;
  DownloaderProjectHooks savedHooks;
  ContentHooks savedContent;
  LauncherHooks savedLauncher;
};

TEST_F(BridgeInScriptHost, ScriptsInstallThroughTheRegistryAndTheShutdownStopsTheProject)
{
  // The script native takes its callbacks as progress, state, done, error, while
  // DownloaderProject::downloadFiles takes progress, done, error, state. Each one logs under its
  // own word, so a mix-up on the way would show in the log.
  ASSERT_TRUE(
      start("::log <- []\n"
            "::install <- function(folder) {\n"
            "  ::downloadFiles(folder, \"game\", @(p) ::log.append($\"progress {p}\"), @(s) ::log.append($\"state {s}\"),\n"
            "                  @() ::log.append(\"done\"), @(e) ::log.append($\"error {e}\"), null, null)\n"
            "}\n"));
  Sdbind::FunctionRef(getScriptVm(), Sdbind::RootTable(getScriptVm()), root("install")).callWithString(dataDir.path().c_str());
  ASSERT_EQ(downloader.projects.size(), 1u);
  RecordingDownloaderProject &project = *downloader.last();
  // The "stop" before "download" belongs to the start of every action. The project's state is
  // still 0 here, so that stop queues no idle report. taken() also empties the record, which lets
  // the later check see only what the shutdown calls.
  EXPECT_EQ(project.taken(),
            (Lines{"setKepCacheFolder game_kepcache", "addProtectedFile vellmark_downloader.exe", "stop", "download"}));
  // The same pair from another native reaches the same bridge.
  EXPECT_EQ(getDownloaderProject(downloaderProjects(), "game", dataDir.path()),
            contentHooks().getProject("game", dataDir.path()));

  // The double's download() only records the call, so the busy state is set by hand. It also has
  // to be nonzero for the shutdown's stop to produce an idle report.
  project.stateValue = 4;
  project.queue([](IKestrun2DownloaderProjectCB *cb) { cb->onStatus(4, 0); });
  project.queue([](IKestrun2DownloaderProjectCB *cb) { cb->onProgress(42.5f); });
  // Each poll delivers one report: the first runs onStatus and returns true because onProgress
  // still waits, the second runs onProgress and returns false.
  EXPECT_TRUE(launcherHooks.pollDownloaderProjects());
  EXPECT_FALSE(launcherHooks.pollDownloaderProjects());
  // The reports do not run the script functions themselves but queue the calls, so the queue is
  // drained before the log is read. The progress line is expected first although the state was
  // reported first, and 42.5 arrives as 42.
  while (runNextQueuedScriptCallback(scriptCbQueue()))
  {
  }
  EXPECT_EQ(scriptLog(), (Lines{"progress 42", "state 4"}));

  // The project is downloading: the shutdown stops it and waits for its idle report.
  LogCapture log;
  shutdownScriptVm();
  EXPECT_EQ(project.taken(), Lines{"stop"});
  Lines lines = debugLines(log);
  // A line that was not logged gets the index lines.size(). The last check below rules that out
  // for the final line, and the two before it then rule it out for the others.
  auto at = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("Shutdowning active projects..."), at("Downloading state 0"));
  EXPECT_LT(at("Downloading state 0"), at("Last queued script calls..."));
  EXPECT_LT(at("Last queued script calls..."), ptrdiff_t(lines.size()));
}
} // namespace

namespace
{
// The status web server's walk sees the launcher's registry: every bridge's downloader
// project, in registry order, bridges added later included.
TEST_F(BridgeInScriptHost, StatusServerWalksTheRegistry)
{
  ASSERT_NE(webStatusSource().forEachProject, nullptr);
  auto walk = []
  {
    std::vector<IKestrun2DownloaderProject *> seen;
    // The walk takes a plain function and a context pointer, so the result vector travels through
    // the context.
    webStatusSource().forEachProject([](IKestrun2DownloaderProject *p, void *context)
                                     { static_cast<std::vector<IKestrun2DownloaderProject *> *>(context)->push_back(p); },
                                     &seen);
    return seen;
  };
  EXPECT_TRUE(walk().empty());
  DownloaderProject *b = getDownloaderProject(downloaderProjects(), "b", "/games/b");
  DownloaderProject *a = getDownloaderProject(downloaderProjects(), "a", "/games/a");
  // "b" was created first, yet "a" is expected first: the registry is a map and is walked in key
  // order, not in order of creation.
  EXPECT_EQ(walk(), (std::vector<IKestrun2DownloaderProject *>{a->downloaderProject(), b->downloaderProject()}));
  EXPECT_NE(a->downloaderProject(), nullptr);
}
} // namespace

/*
 * Exercises projects through a callback that records each call as a text line, plus a log capture
 * for steps that make no callback. Most of the action tests queue small test actions and use
 * wait_for on run counters or log lines, because actions run on the project's own thread. The
 * polling tests call the report methods directly and drain the queue on the test thread, so they
 * need no waiting. Every test works in its own temporary folder, which stands for the game folder.
 */
#include "updater/downloader/kedProject.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedFolderLockTestUtil.h"
#include "updater/downloader/kedProjectPoll.h"
#include "updater/downloader/kedProjectTestUtil.h"

using kedtest::RecordingCB;
using kedtest::wait_for;
using testutil::TempDir;

namespace
{
// An action that needs no manifest: it counts its runs and, when asked, waits for its
// stop event.
class TestAction : public KedProject::Action
{
public:
  // The counter belongs to the test and is held by reference, because the project deletes the
  // action when it is done with it. With initOk false, init fails and run must not be reached.
  TestAction(KedProject *p, const char *name, std::atomic<int> &runs, bool block = false, bool initOk = true)
      : Action(p, name), runs(runs), block(block), initOk(initOk)
  {
  }
  bool init() override { return initOk; }
  void run() override
  {
    // Counted before any waiting, so a test that sees the counter at 1 knows the action is inside
    // run and still busy.
    runs++;
    if (gate)
      while (!*gate)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!block)
      return;
    // Stays busy until the project signals the stop event, then ends through stop(), as a stopped
    // action and not a finished one.
    while (!stopEvent.wait(10))
    {
    }
    stop();
  }
  std::atomic<int> &runs;
  bool block, initOk;
  std::atomic<bool> *gate = nullptr; // when set, run waits for it, whatever the stop event says
};
} // namespace

// The polling project reports its first status from the base constructor, so the line is there
// before any poll and the queue is empty.
TEST(KedProject, NewProjectReportsStateZeroOnceDirectly)
{
  TempDir d;
  RecordingCB cb;
  {
    KedProjectPoll p(nullptr, "game", d.path().c_str(), &cb);
    EXPECT_EQ(cb.lines(), std::vector<std::string>{"status 0 0"});
    EXPECT_FALSE(p.poll());
    EXPECT_EQ(p.getState(), 0);
  }
  // The manifest name replaces what follows the dot: my.game gives my.kep, not my.game.kep.
  KedProject dotted(nullptr, "my.game", d.path().c_str(), &cb);
  EXPECT_EQ(std::string(dotted.getKepPath()), d.path() + "/my.kep");
}

// While A is held in run, B, C and D are queued in turn. Each newcomer cancels the one still
// waiting, so after A ends only D runs.
TEST(KedProject, HandOverCancelsOlderPendingActions)
{
  TempDir d;
  RecordingCB cb;
  KeLogCapture log;
  KedProject p(nullptr, "game", d.path().c_str(), &cb);
  std::atomic<int> a{0}, b{0}, c{0}, e{0};
  std::atomic<bool> gate{false};
  TestAction *first = new TestAction(&p, "A", a, true);
  first->gate = &gate; // A keeps running until all three are queued
  p.queueAction(first);
  // A must be running before the others are queued; otherwise A itself could be the waiting action
  // that gets cancelled.
  ASSERT_TRUE(wait_for([&] { return a == 1; }));
  p.queueAction(new TestAction(&p, "B", b));
  p.queueAction(new TestAction(&p, "C", c));
  p.queueAction(new TestAction(&p, "D", e));
  gate = true;
  // Waits for D's deletion as well as its run, so the checks below see the log after the whole
  // hand-over.
  ASSERT_TRUE(wait_for([&] { return e == 1 && log.contains("Delete complete action \"D\""); }));
  EXPECT_EQ(b + c, 0);
  EXPECT_TRUE(log.contains("Pending action \"B\" cancelled before run"));
  EXPECT_TRUE(log.contains("Pending action \"C\" cancelled before run"));
  EXPECT_TRUE(log.contains("Action \"A\" stopped"));
  EXPECT_TRUE(cb.has("terminated"));
}

// An idle project answers true. With A running and B waiting the answer is false, and the call
// doesn't cancel B, which still runs once the gate opens.
TEST(KedProject, StopCurrentWithAWaitingActionAnswersFalse)
{
  TempDir d;
  RecordingCB cb;
  KedProject p(nullptr, "game", d.path().c_str(), &cb);
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> gate{false};
  EXPECT_TRUE(p.stopCurrent());
  TestAction *first = new TestAction(&p, "A", a);
  first->gate = &gate;
  p.queueAction(first);
  ASSERT_TRUE(wait_for([&] { return a == 1; }));
  p.queueAction(new TestAction(&p, "B", b));
  EXPECT_FALSE(p.stopCurrent());
  gate = true;
  ASSERT_TRUE(wait_for([&] { return b == 1; }));
}

// Neither action runs when its init fails; the project deletes it and records the manifest error
// instead.
TEST(KedProject, FailedInitReportsManifestErrorOnce)
{
  TempDir d;
  RecordingCB cb;
  KeLogCapture log;
  KedProject p(nullptr, "game", d.path().c_str(), &cb);
  std::atomic<int> runs{0};
  p.queueAction(new TestAction(&p, "X", runs, false, false));
  ASSERT_TRUE(wait_for([&] { return log.contains("Delete uninited action \"X\""); }));
  p.queueAction(new TestAction(&p, "Y", runs, false, false));
  ASSERT_TRUE(wait_for([&] { return log.contains("Delete uninited action \"Y\""); }));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(p.getError(), KE2_ERROR_KEP);
  auto v = cb.lines();
  // Two failures with the same error give one callback: the second adds no line.
  EXPECT_EQ(std::count(v.begin(), v.end(), "error 4"), 1);
  // A real action on a folder without a manifest fails its init the same way.
  log.clear();
  p.checkFast();
  ASSERT_TRUE(wait_for([&] { return log.contains("Delete uninited action \"Fast files check\""); }));
  EXPECT_TRUE(log.contains("Couldn't load file " + d.path() + "/game.kep"));
  EXPECT_STREQ(p.getLastErrorText(), ("Couldn't load file " + d.path() + "/game.kep").c_str());
  // The reason a manifest is refused reaches the launcher with the error, not only the log.
  std::string bad = "d3:kepd5:filesld4:hash1:h4:path1:a4:sizei1eed4:hash1:h4:path1:b4:sizei0eeeee";
  ASSERT_TRUE(ke_write_file(KePath(d.path() + "/game.kep"), std::vector<uint8_t>(bad.begin(), bad.end())));
  // Without clearing, the deletion line of the previous check would satisfy the wait at once.
  log.clear();
  p.checkFast();
  ASSERT_TRUE(wait_for([&] { return log.contains("Delete uninited action \"Fast files check\""); }));
  // Files are counted from 0, so #1 is the second entry, b, whose size of 0 is treated as no size.
  EXPECT_STREQ(p.getLastErrorText(), "No file size found for file #1 b");
}

// Makes no claim about the values read. One thread keeps reading state and error while the test
// thread sets the state and failing actions record errors, so unsynchronised access can show up
// under a race detector.
TEST(KedProject, StateAndErrorReadWhileTheActionThreadWrites)
{
  TempDir d;
  RecordingCB cb;
  KedProject p(nullptr, "game", d.path().c_str(), &cb);
  std::atomic<bool> done{false};
  std::thread reader(
      [&]
      {
        while (!done)
          (void)(p.getState() + p.getError());
      });
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; i++)
  {
    p.queueAction(new TestAction(&p, "S", runs, false, false));
    p.setState(i % 3, false);
  }
  // Waits for the action queue to settle before the reader is told to end, so reads overlap the
  // writes to the last.
  ASSERT_TRUE(wait_for([&] { return p.stopCurrent(); }));
  done = true;
  reader.join();
}

// A list holding nothing but null and empty paths is refused like a null list. Valid paths are
// stored even when the answer is false.
TEST(KedProject, PartialDownloadRequestsAreKeptAndLocked)
{
  TempDir d;
  RecordingCB cb;
  KedProject p(nullptr, "game", d.path().c_str(), &cb);
  const char *none[] = {nullptr, ""};
  EXPECT_FALSE(p.partialDownload(nullptr, 1));
  EXPECT_FALSE(p.partialDownload(none, 2));
  std::atomic<int> runs{0};
  // The blocking action keeps the project busy for the whole test, so the requests can't start a
  // download.
  p.queueAction(new TestAction(&p, "A", runs, true));
  ASSERT_TRUE(wait_for([&] { return runs == 1; }));
  p.setState(KE2_STATE_CHECKING, false);
  // Reads the request set while the test thread adds to it, so the two overlap.
  std::thread reader(
      [&]
      {
        for (int i = 0; i < 200; i++)
          (void)p.partialRequests().size();
      });
  const char *paths[] = {"a.bin", "b.bin"};
  // A running action that is no download: false, but the paths wait for later.
  for (int i = 0; i < 50; i++)
    EXPECT_FALSE(p.partialDownload(paths, 2));
  reader.join();
  // The same two paths were requested 50 times and count once each.
  EXPECT_EQ(p.partialRequests().size(), 2u);
  p.stop();
}

// Follows one manifest through selection, pack sizes, reloading and content packs. The steps build
// on each other, so their order matters.
TEST(KedProject, SelectionSwitchesAndPackSizes)
{
  TempDir d;
  std::string root = d.path();
  // Builds three files: a.bin with 10 bytes, tex/hd.dds with 20 in pack hd and tex/lo.dds with 30
  // in pack lo. The tag x on a.bin has no pack_ prefix, so that file belongs to no pack.
  ASSERT_EQ(kedtest::py("r=sys.argv[1]\nos.makedirs(r+'/tex')\nopen(r+'/a.bin','wb').write(b'a'*10)\n"
                        "open(r+'/tex/hd.dds','wb').write(b'h'*20)\nopen(r+'/tex/lo.dds','wb').write(b'l'*30)\n"
                        "open(r+'/game.kep','wb').write(kepmaker.make_kep(r,['a.bin','tex/hd.dds','tex/"
                        "lo.dds'],16,tags={'pack_hd':['tex/hd.dds'],'pack_lo':['tex/lo.dds'],'x':['a.bin']}))",
                        {root}),
            "");
  RecordingCB cb;
  KeLogCapture log;
  KedProject p(nullptr, "game", root.c_str(), &cb);
  ASSERT_TRUE(p.loadKep(1));
  EXPECT_TRUE(p.isFileSelected(0));
  EXPECT_FALSE(p.isFileSelected(1));
  // Index 3 is one past the last file and answers false.
  EXPECT_FALSE(p.isFileSelected(3));
  // Pack names ignore case: HD selects the file tagged pack_hd.
  p.enablePack("HD");
  EXPECT_TRUE(p.isFileSelected(1));
  // From here files outside any pack, such as a.bin, are no longer selected.
  p.setPacksOnly();
  EXPECT_FALSE(p.isFileSelected(0));
  p.enablePartialPack("lo");
  EXPECT_TRUE(p.isFileSelected(2)); // present on disk: an additional download
  EXPECT_TRUE(log.contains("Additional download tex/lo.dds"));
  EXPECT_EQ(p.getPackFilesSize("hd"), 20);
  const char *names[] = {"-", "lo"};
  // The name - stands for the files in no pack: 10 for a.bin plus 30 for lo gives 40, and - alone
  // gives 10.
  EXPECT_EQ(p.getPacksFilesSize(names, 2), 40);
  EXPECT_EQ(p.getPacksFilesSize(names, 1), 10);
  p.setFileTimeCheckMode(5);
  EXPECT_TRUE(log.contains("File time check mode set to "));
  log.clear();
  ASSERT_TRUE(p.loadKep(1));
  EXPECT_TRUE(log.contains("Using previously loaded " + root + "/game.kep"));
  // Only the file's time changes, not its contents, and that is enough to make the next load parse
  // it again.
  ke_set_file_mtime(KePath(root + "/game.kep"), 1000);
  ASSERT_TRUE(p.loadKep(1));
  EXPECT_TRUE(log.contains("Parsing " + root + "/game.kep..."));
  IKestrun2Kep *snap = p.getKep();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->getFileCount(), 3);
  // getKep hands out a reference that the caller must release.
  snap->release();

  // Content packs from request files; enable-all-packs then leaves the selection alone.
  std::string packs = d.file("packs");
  mkdir(packs.c_str(), 0755);
  // An empty request file is enough: its name without the extension is the pack. The set then
  // holds lo alone, so hd, enabled earlier, is gone.
  testutil::write_file(packs + "/lo.rq2", "");
  p.enableContentPacks(packs.c_str());
  EXPECT_EQ(p.enabledPackSet().size(), 1u);
  EXPECT_EQ(p.enabledPackSet().count("lo"), 1u);
  p.enableAllPacks();
  p.applyAllPacks();
  // Two entries match the two pack_ tags of the manifest, hd and lo; the tag x adds none.
  EXPECT_EQ(p.enabledPackSet().size(), 2u);
}

// Reports in a row shrink to the newest, but one that follows an error stays behind it.
TEST(KedProjectPoll, ProgressCoalescesOnlyAtTheTail)
{
  TempDir d;
  RecordingCB cb;
  KedProjectPoll p(nullptr, "game", d.path().c_str(), &cb);
  // Drops the status line that construction reported, so the comparisons below start from nothing.
  cb.clear();
  p.onProgress(10.0f);
  p.onProgress(20.7f);
  p.onProgress(30.2f);
  EXPECT_EQ(p.queuedCount(), 1u);
  // False although a message was delivered: it was the last one.
  EXPECT_FALSE(p.poll());
  EXPECT_EQ(cb.lines(), std::vector<std::string>{"progress 30.0"});
  cb.clear();
  p.onProgress(10);
  p.onError(2);
  p.onProgress(20);
  p.onProgress(99.9f);
  // Three messages are queued: 10, error 2 and 99. The first two polls leave something behind and
  // answer true, the third delivers the last, and the fourth finds the queue empty.
  EXPECT_TRUE(p.poll());
  EXPECT_TRUE(p.poll());
  EXPECT_FALSE(p.poll());
  EXPECT_FALSE(p.poll());
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"progress 10.0", "error 2", "progress 99.0"}));
}

// One onTerminated call needs two polls. The 4 in the second line is the previous state, the
// downloading state set at the start.
TEST(KedProjectPoll, TerminationIsTwoMessages)
{
  TempDir d;
  RecordingCB cb;
  KedProjectPoll p(nullptr, "game", d.path().c_str(), &cb);
  p.setState(KE2_STATE_DOWNLOADING, false);
  // Delivers the status queued by setState, so the queue is empty before the termination.
  EXPECT_FALSE(p.poll());
  cb.clear();
  p.onTerminated();
  EXPECT_TRUE(p.poll());
  EXPECT_FALSE(p.poll());
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"terminated", "status 0 4"}));
}

TEST(KedProjectPoll, ListsAndPlainVariant)
{
  TempDir d;
  RecordingCB cb;
  {
    KedProjectPoll p(nullptr, "game", d.path().c_str(), &cb);
    cb.clear();
    p.onCheckDone(new KedStrings({"a", "b"}));
    p.onCheckDone(nullptr);
    // A null list queues nothing, which is why no size 1 2 line is expected.
    p.onFilesToDownload(nullptr, 1, 2);
    p.onFilesToDownload(new KedStrings({"c"}), 5, 9);
    p.onPackComplete("hd");
    p.onTorrentPause(1);
    KedNetStatus ns;
    ns.peers = 3;
    p.onNetStatus(&ns);
    // The last message is delivered by the poll that answers false, so the empty loop drains the
    // queue.
    while (p.poll())
    {
    }
    EXPECT_EQ(cb.lines(),
              (std::vector<std::string>{"checkfailed a,b", "checkdone", "files c", "size 5 9", "pack hd", "pause 1", "net 3"}));
    // Left undelivered: freed with the project, the callback never called.
    cb.clear();
    p.onCheckDone(new KedStrings({"x"}));
    p.onFilesToDownload(new KedStrings({"y"}), 1, 1);
  }
  EXPECT_TRUE(cb.lines().empty());
  KedProject plain(nullptr, "game", d.path().c_str(), &cb);
  cb.clear();
  // The plain project passes the fraction through, where the polling one would give 99.0.
  plain.onProgress(99.9f);
  plain.onObsoleteFiles(nullptr);
  plain.onTerminated();
  // The plain project makes both termination calls at once, without poll. The state never left 0,
  // so the status line reads 0 0.
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"progress 99.9", "obsolete null", "terminated", "status 0 0"}));
}

// The obsolete folder a project clears when it is made and the contents cache it cleans
// when it goes are left alone while another launcher holds the game folder (it may be
// moving files into them), and done once it has gone.
TEST(KedProject, StartAndEndLeaveAFolderAnotherLauncherHoldsAsItIs)
{
  TempDir d;
  const std::string obsolete = d.file(".obsolete/old.bin"), cached = d.file("game_kepcache/stale.bin");
  // Sets up one leftover in each folder: the obsolete one is cleared at the start of a project,
  // the cached one at its end.
  ASSERT_TRUE(ke_create_folders(KePath(d.file(".obsolete"))) && ke_create_folders(KePath(d.file("game_kepcache"))));
  ASSERT_TRUE(testutil::write_file(obsolete, "old") && testutil::write_file(cached, "stale"));
  RecordingCB cb;
  {
    testutil::ServerProcess other;
    ASSERT_TRUE(kedtest::hold_folder_lock(other, d.path(), d.file("held"), d.file("holder.log")));
    KeLogCapture log;
    {
      // The inner scope makes the project start and end while the other process holds the lock;
      // the checks after it cover both moments.
      KedProject p(nullptr, "game", d.path().c_str(), &cb);
      p.setKepCacheFolder("game_kepcache");
    }
    EXPECT_EQ(testutil::read_file(obsolete), "old");
    EXPECT_EQ(testutil::read_file(cached), "stale");
    EXPECT_TRUE(log.contains("Game folder " + d.path() + " is in use by another launcher: the contents cache left as it is"));
  }
  {
    KedProject p(nullptr, "game", d.path().c_str(), &cb);
    p.setKepCacheFolder("game_kepcache");
    // The obsolete folder is cleared on a thread of the project's own, which its end
    // stops: under load it may not have begun yet.
    for (int i = 0; i < 1000 && ke_file_exists(KePath(obsolete)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ke_file_exists(KePath(obsolete)));
  // Checked after the scope because the cache is cleaned when the project ends.
  EXPECT_FALSE(ke_file_exists(KePath(cached)));
}

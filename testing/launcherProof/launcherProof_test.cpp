// The launcher program installs a signed game from a loopback swarm through a kill -9:
// run 1 is clicked, killed once its page shows 25 to 75 %, run 2 (the same command)
// resumes from what is on disk, installs, saves its page at 100 % and quits with 0.
// Checked against outside oracles: sha1sum, Python's hashlib over the manifest's pieces,
// nginx's access log, a Python statsd listener and strace's record of every write; the
// saved pages are painted into PNGs by the engine.
#include "testing/launcherProof/launcherProof.h"
#include "testing/launcherProof/windowProof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/testUtil.h"

namespace
{
// Whether a statsd datagram line names the counter (after the prefix's dots).
bool counted(const std::string &datagrams, const std::string &name)
{
  return std::regex_search(datagrams, std::regex("(^|\\n|\\.)" + name + "[,:]"));
}

TEST(LauncherProof, InstallsTheSignedGameThroughAKillAndResumes)
{
  if (*proof::WAITS_FOR)
    GTEST_SKIP() << "waits for " << proof::WAITS_FOR
                 << " (the downloader project bridge and the manifest update job behind the content natives)";
  testutil::TempDir dir;
  std::string error;
  proof::Swarm swarm;
  ASSERT_TRUE(swarm.start(dir.file("swarm"), proof::SwarmOptions(), error)) << error;
  proof::Launcher launcher;
  ASSERT_TRUE(launcher.layout(dir.path(), swarm, error)) << error;
  proof::ProofReport r;
  const bool ran = proof::runProof(swarm, launcher, true, r, error);
  ASSERT_TRUE(ran) << error << " (step " << r.step << ")\nrun 1 log:\n" << launcher.log(0) << "\nrun 2 log:\n" << launcher.log(1);

  // Run 2 installed every file where it belongs: the plain files in the game folder, the
  // zip section's entries in the game bundle's Frameworks.
  const testutil::ProcessResult sums =
      testutil::run_process({"env", "-C", launcher.gameDir, "sha1sum", "-c", "--quiet", swarm.sumsPath});
  EXPECT_EQ(sums.exitCode, 0) << sums.out;
  // The content status file lists every file outside the zip section.
  const std::string status = testutil::read_file(launcher.gameDir + "/content/demo.blk");
  std::istringstream plain(testutil::read_file(swarm.plainList));
  for (std::string path; std::getline(plain, path);)
    EXPECT_NE(status.find(path), std::string::npos) << path << " not in content/demo.blk:\n" << status;

  const std::string log = launcher.log(1);
  std::string missing;
  EXPECT_TRUE(proof::inOrder(log,
                             {"Message loop started", "HTTP seeds balancer speeds", "Update .kep", "Sign match", "Download files",
                              "Downloading state 4", "Downloading done", "Quit command received",
                              "Shutdowning active projects...", "Exit with code 0"},
                             &missing))
      << "\"" << missing << "\" missing or out of order in run 2's log:\n"
      << log;
  EXPECT_EQ(r.exitCode, 0) << log;
  EXPECT_EQ(r.donePercent, 100);

  const std::string datagrams = swarm.statsReceived();
  for (const char *name : {"start", "download_start", "download_finished", "exit"})
    EXPECT_TRUE(counted(datagrams, name)) << name << " not among:\n" << datagrams;

  // Run 2 fetched only what the disk did not already hold: at most the game's size less
  // what verified at the kill, plus the pieces two sources may both deliver at the end
  // (each keeps a few requests in flight; on a loaded machine the last ones overlap).
  // Fetching again what verified would exceed this by the verified bytes.
  const uint64_t overlap = 8 * uint64_t(swarm.pieceLength);
  EXPECT_GT(r.verifiedAtKill, overlap) << "too little of run 1 survived on disk to tell a resume from a refetch";
  const uint64_t bound = swarm.gameSize - r.verifiedAtKill + overlap;
  EXPECT_GT(r.downloadedRun2, 0u);
  EXPECT_LE(r.downloadedRun2, bound) << "verified at the kill " << r.verifiedAtKill << " of " << swarm.gameSize;
  EXPECT_LE(r.webSeedBytesRun2, bound) << "nginx served more than run 2 could need";
  // Each piece run 2 missed is asked of the web seed once.
  EXPECT_EQ(r.webSeedBytesAskedTwiceRun2, 0u) << "of " << r.webSeedBytesRun2 << " bytes asked in run 2";

  for (size_t run = 0; run < 2; run++)
  {
    const std::vector<std::string> outside = launcher.writesOutsideRoot(run);
    std::string shown;
    for (const std::string &w : outside)
      shown += w + "\n";
    EXPECT_TRUE(outside.empty()) << "run " << run << " wrote outside " << dir.path() << ":\n" << shown;
  }
  EXPECT_GT(testutil::read_file(r.progressPng).size(), 1000u);
  EXPECT_GT(testutil::read_file(r.donePng).size(), 1000u);
}

// The same install with the real window under Xvfb: the drawn button clicked with
// xdotool, the window's pictures against the page painted off-screen, typing that the
// page never takes, the close button hiding the window while the launcher runs on, and
// Ctrl+Q quitting in order.
// The swarm, the laid-out launcher and a virtual display the launcher shows its window on.
class WindowedLauncher : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (*proof::WAITS_FOR)
      GTEST_SKIP() << "waits for " << proof::WAITS_FOR;
    ASSERT_TRUE(xvfb.start(dir.path(), error)) << error;
    ASSERT_TRUE(swarm.start(dir.file("swarm"), proof::SwarmOptions(), error)) << error;
    ASSERT_TRUE(launcher.layout(dir.path(), swarm, error)) << error;
    launcher.display = xvfb.display;
  }

  testutil::TempDir dir;
  std::string error;
  proof::Xvfb xvfb;
  proof::Swarm swarm;
  proof::Launcher launcher;
};

TEST_F(WindowedLauncher, InstallsThroughTheRealWindow)
{

  std::string nameBefore, nameAfter;
  bool hidden = false, runningHidden = false, shownAgain = false;
  auto beforeQuit = [&](std::string &why)
  {
    proof::WindowGeometry window;
    const std::string page = launcher.root + "/typed.html";
    if (!proof::findLauncherWindow(launcher.display, window, 60000) || !launcher.savePage(page, 60000))
      return why = "no window or page before the typing", false;
    int box[4];
    if (!proof::elementBox(testutil::read_file(page), window.width, window.height, "name", box))
      return why = "no drawn name input", false;
    nameBefore = proof::elementText(testutil::read_file(page), "name");
    proof::clickAt(launcher.display, window.x + (box[0] + box[2]) / 2, window.y + (box[1] + box[3]) / 2);
    proof::typeKeys(launcher.display, "a b c");
    launcher.savePage(page, 60000);
    const std::string typed = testutil::read_file(page);
    const size_t at = typed.find("id=\"name\"");
    nameAfter = at == std::string::npos ? "?" : typed.substr(at, typed.find('>', at) - at);

    proof::pressCloseButton(launcher.display, window.id);
    for (int i = 0; i < 100 && !hidden; i++)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hidden = proof::windowGeometry(launcher.display, window) && !window.mapped;
    }
    runningHidden = launcher.running() && launcher.savePage(page, 60000);
    // A person brings it back with the "Show" command; keys reach only a shown window.
    launcher.send("menu Show");
    shownAgain = proof::findLauncherWindow(launcher.display, window, 60000);
    return true;
  };
  proof::ProofReport r;
  const bool ran = proof::runProof(swarm, launcher, false, r, error, beforeQuit);
  ASSERT_TRUE(ran) << error << " (step " << r.step << ")\nrun 1 log:\n" << launcher.log(0) << "\nrun 2 log:\n" << launcher.log(1);
  EXPECT_GE(r.installButton[0], 0);
  const testutil::ProcessResult sums =
      testutil::run_process({"env", "-C", launcher.gameDir, "sha1sum", "-c", "--quiet", swarm.sumsPath});
  EXPECT_EQ(sums.exitCode, 0) << sums.out;
  EXPECT_EQ(r.donePercent, 100);
  EXPECT_EQ(r.exitCode, 0);
  // Within a per cent of the pixels: the window shows what the painter paints.
  EXPECT_GE(r.readyDifference, 0) << r.windowReadyPng << " " << r.paintedReadyPng;
  EXPECT_LT(r.readyDifference, 0.01) << r.windowReadyPng << " " << r.paintedReadyPng;
  EXPECT_GE(r.progressDifference, 0) << r.windowProgressPng << " " << r.paintedProgressPng;
  EXPECT_LT(r.progressDifference, 0.01) << r.windowProgressPng << " " << r.paintedProgressPng;
  EXPECT_GE(r.doneDifference, 0) << r.windowDonePng << " " << r.paintedDonePng;
  EXPECT_LT(r.doneDifference, 0.01) << r.windowDonePng << " " << r.paintedDonePng;

  EXPECT_EQ(nameAfter.find("abc"), std::string::npos) << nameAfter;
  EXPECT_NE(nameAfter.find("value=\"\""), std::string::npos) << nameAfter;
  EXPECT_TRUE(hidden) << "the close button left the window shown";
  EXPECT_TRUE(runningHidden) << "the launcher ended with its window";
  EXPECT_TRUE(shownAgain);
  std::string missing;
  EXPECT_TRUE(proof::inOrder(
      launcher.log(1),
      {"Message loop started", "Downloading done", "Quit command received", "Shutdowning active projects...", "Exit with code 0"},
      &missing))
      << "\"" << missing << "\" missing or out of order:\n"
      << launcher.log(1);
}

// The display goes away under the running launcher: Xlib's I/O error is logged and the
// launcher shuts down in order instead of being ended on the spot.
TEST_F(WindowedLauncher, ALostDisplayShutsTheLauncherDownInOrder)
{
  ASSERT_TRUE(launcher.start(false, error)) << error;
  for (int i = 0; i < 1200 && launcher.log(0).find("Message loop started") == std::string::npos && launcher.running(); i++)
  {
    proof::clickAlertDefaultButton(launcher.display, launcher.root);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  proof::WindowGeometry window;
  ASSERT_TRUE(proof::findLauncherWindow(launcher.display, window, 60000)) << launcher.log(0);
  xvfb.stop();
  EXPECT_EQ(launcher.wait(60000), 1);
  std::string missing;
  EXPECT_TRUE(proof::inOrder(launcher.log(0),
                             {"Message loop started", "Lost the connection to the X display", "Quit command received",
                              "Shutdowning active projects...", "Exit with code 1"},
                             &missing))
      << "\"" << missing << "\" missing or out of order:\n"
      << launcher.log(0);
}
} // namespace

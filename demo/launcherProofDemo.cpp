// Demo step of the launcher installing a signed game: a small game on a loopback swarm
// (nginx web seed, opentracker, an aria2c seeder, the update master over HTTPS), the
// launcher program in an emulated bundle clicked to install; the first run is killed
// with SIGKILL half way, the second resumes, installs and quits. The two pages saved on
// the way are painted into PNGs by the HTML engine. The launcher shows its real window
// on an Xvfb display of the demo's own: "Install" is clicked with xdotool where the
// window draws it, and the window is photographed before, during and after the install;
// the paths of those pictures are printed last.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/launcherProof/launcherProof.h"
#include "testing/launcherProof/windowProof.h"
#include "testing/testUtil.h"

bool run_launcher_proof_demo(const std::string &workDir, std::vector<std::string> &screenshots);
extern const char LAUNCHER_PICTURES[];

// The middle picture is run 1's, the last run 2's: its "Downloaded" counts only what
// run 2 fetched, which may be less than run 1 had shown.
const char LAUNCHER_PICTURES[] = "the launcher's window: ready, in run 1 just before the kill, and after run 2";

namespace
{
// Names a person's own X display for the launcher's window (":0"); unset: Xvfb.
constexpr const char *DEMO_DISPLAY_ENV = "ORVAN_DEMO_DISPLAY";
} // namespace

bool run_launcher_proof_demo(const std::string &workDir, std::vector<std::string> &screenshots)
{
  printf("\n== Launcher install: a signed game from a loopback swarm, through a kill -9 ==\n");
  if (*proof::WAITS_FOR)
  {
    printf("  skipped: this build lacks %s (the downloader bridge behind the content natives)\n", proof::WAITS_FOR);
    return true;
  }
  setenv("ORVAN_SOURCE_DIR", ORVAN_SOURCE_DIR, 0);
  const std::string root = workDir + "/launcherProof";
  testutil::run_process({"rm", "-rf", root});
  testutil::run_process({"mkdir", "-p", root});
  proof::SwarmOptions options;
  options.gameMiB = 8;
  // nginx sends each request's first second of bytes at once, and the fetcher asks up to
  // 16 pieces at a time: a low per-request rate keeps the 8 MiB install long enough for
  // the window to be seen between a quarter and three quarters.
  options.webRate = "32k";
  options.seederUpload = "256K";
  std::string error;
  proof::Swarm swarm;
  if (!swarm.start(root + "/swarm", options, error))
  {
    printf("  the swarm did not start: %s: FAILED\n", error.c_str());
    return false;
  }
  printf("  game %llu bytes in %d-byte pieces, info-hash %s; update master %s, web seed %s, tracker %s\n",
         (unsigned long long)swarm.gameSize, swarm.pieceLength, swarm.infoHash.c_str(), swarm.kepmasterUrl.c_str(),
         swarm.webSeedUrl.c_str(), swarm.announceUrl.c_str());
  proof::Launcher launcher;
  if (!launcher.layout(root, swarm, error))
  {
    printf("  %s: FAILED\n", error.c_str());
    return false;
  }
  // A person's own display instead of the virtual one: only a local one (its socket file
  // is reachable from the namespace; a display over TCP, as ssh -X gives, is not).
  const char *own = getenv(DEMO_DISPLAY_ENV);
  proof::Xvfb xvfb;
  if (own && *own)
  {
    if (own[0] != ':')
    {
      printf("  %s=%s is reached over TCP, which the demo's network namespace cannot reach: FAILED\n", DEMO_DISPLAY_ENV, own);
      return false;
    }
    launcher.display = own;
    // The launcher's home is a folder of its own: the display's cookie stays the person's.
    if (!getenv("XAUTHORITY") && getenv("HOME"))
      setenv("XAUTHORITY", (std::string(getenv("HOME")) + "/.Xauthority").c_str(), 1);
  }
  else if (!xvfb.start(root, error))
  {
    printf("  the virtual display did not start: %s: FAILED\n", error.c_str());
    return false;
  }
  else
    launcher.display = xvfb.display;
  printf("  the launcher's window on display %s%s\n", launcher.display.c_str(), own && *own ? "" : " (Xvfb)");
  proof::ProofReport r;
  const bool ran = proof::runProof(swarm, launcher, false, r, error);
  if (!ran)
  {
    printf("  stopped at \"%s\": %s: FAILED\n", r.step.c_str(), error.c_str());
    return false;
  }
  printf("  run 1: clicked \"install\", killed with SIGKILL at %d %% (%llu bytes verified on disk)\n", r.percentAtKill,
         (unsigned long long)r.verifiedAtKill);
  printf("  run 2: clicked \"install\" again, fetched %llu bytes (nginx served %llu), page at %d %%, exit code %d\n",
         (unsigned long long)r.downloadedRun2, (unsigned long long)r.webSeedBytesRun2, r.donePercent, r.exitCode);
  const testutil::ProcessResult sums =
      testutil::run_process({"env", "-C", launcher.gameDir, "sha1sum", "-c", "--quiet", swarm.sumsPath});
  printf("  sha1sum -c in %s: %s\n", launcher.gameDir.c_str(), sums.exitCode == 0 ? "every file matches" : "FAILED");
  printf("  \"Install\" clicked at %d,%d on the screen; the window against the page painted off-screen: %.4f, %.4f, "
         "%.4f of the pixels differ\n",
         r.installButton[0], r.installButton[1], r.readyDifference, r.progressDifference, r.doneDifference);
  printf("  %s:\n    %s\n    %s\n    %s\n", LAUNCHER_PICTURES, r.windowReadyPng.c_str(), r.windowProgressPng.c_str(),
         r.windowDonePng.c_str());
  screenshots = {r.windowReadyPng, r.windowProgressPng, r.windowDonePng};
  const bool ok = r.exitCode == 0 && sums.exitCode == 0 && r.donePercent == 100;
  printf("  %s\n", ok ? "ok" : "FAILED");
  return ok;
}

// The launcher installing a signed game end to end on loopback, shared by its test, the
// demo step and the install benchmark:
//   - Swarm: the demo game (testdata/launcherProof/make_game.py: files under "content/",
//     a zip section, the manifest signed with the test key), nginx as its web seed and as
//     the manifest's host, opentracker with the game's info-hash whitelisted, an aria2c
//     seeder announcing to it, the update master over HTTPS with the test CA (the manifest
//     request and the CDN configuration naming the tracker and the web seed), and a
//     statsd listener on UDP 127.0.0.1:20011;
//   - Launcher: an emulated X.app (the launcher program, the HTML engine module, the CA
//     bundle, the session settings with the swarm's hosts and "loopbackOnly" 1, the
//     branding files) beside a "-data" folder (settings.blk, version.txt, main.html and
//     script.mrl from testdata/launcherProof/data), a home folder and the event FIFO, all
//     under one root; started, driven through the FIFO, killed and waited for.
// Nothing here decides on time alone: waits end on a log line, a file or a process end,
// with a deadline only against hanging for ever.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/faultSeed.h"
#include "testing/serverProcess.h"

namespace proof
{
// What the tree still lacks for the install to run ("" when nothing): the parts behind
// the content natives, as the build found them.
inline constexpr const char *WAITS_FOR = LAUNCHER_PROOF_WAITS_FOR;

struct SwarmOptions
{
  int gameMiB = 24;
  int pieceLength = 262144;
  // nginx's limit_rate per web-seed connection and aria2c's whole upload limit (their own
  // syntax); empty for none. nginx sends the first second's worth of an answer at once
  // and the launcher asks a piece (256 KiB) a request, 8 at a time: at 128k each piece
  // takes a second, and the game seconds, long enough for a page between 25 and 75 %.
  std::string webRate = "128k";
  std::string seederUpload = "1M";
  bool statsd = true;
  // The game's file count with the zip section (0: the four uneven files), and whether
  // the aria2c seeder runs (without it the web seed is the only source).
  int files = 0;
  bool seeder = true;
  // The launcher's stall time and how soon it asks a failed web seed again (its session
  // settings "stallTimeout" and "webSeedRetry"; 0: the session's own).
  int stallSeconds = 60;
  int webSeedRetrySeconds = 0;
  // How long an install waits for a game folder another launcher holds (the session
  // setting "folderLockWait"; 0: the launcher's own).
  int folderLockWaitSeconds = 0;
  // The web seed is testing/fault_seed.py with these rules ("GLOB=FAULT,...", globs on
  // "demo/1.0/demo/<path>") in place of nginx; it also serves the manifests below.
  bool faultSeed = false;
  std::vector<std::string> faultRules;
  // With the fault seed: each answer's body capped at this many bytes a second from its
  // first byte (0: none). nginx's limit_rate lets a second's worth of every answer pass
  // uncapped, more than most files of a game.
  long long faultRate = 0;
};

// What the update master answers; empty texts give the good answers.
struct MasterAnswers
{
  std::string cdn; // the CDN configuration's body
  std::string kep; // the manifest request's scenario entry (JSON)
};

class Swarm
{
public:
  ~Swarm() { stop(); }
  // Builds the game under root/game and starts every server; false with the reason.
  bool start(const std::string &root, const SwarmOptions &options, std::string &error);
  void stop();
  // Restarts the update master on its port with other answers.
  bool restartMaster(const MasterAnswers &answers, std::string &error);
  // A JSON scenario entry that answers the manifest request with a file of the web
  // seed's folder (under the name `name`).
  std::string kepEntry(const std::string &file, const std::string &name) const;
  // The folder the fault seed serves (manifests may be added to it).
  std::string faultRoot() const { return root + "/faultweb"; }

  // The datagrams the statsd listener got, one a line.
  std::string statsReceived() const;
  // The bytes nginx was asked for by the requests of the access log's lines from
  // `fromLine` on (ranges summed; a whole-file answer counts the file), and the number of
  // lines the log has now.
  uint64_t webSeedBytes(size_t fromLine, size_t *lineCount = nullptr) const;
  // Of those, the bytes asked more than once.
  uint64_t webSeedBytesAskedTwice(size_t fromLine) const;

  SwarmOptions options;
  std::string root, gameRoot, kepPath, srcDir, sumsPath, plainList, certs, statsFile;
  std::string kepmasterUrl, announceUrl, webSeedUrl;
  uint64_t gameSize = 0;
  int pieceLength = 0;
  std::string infoHash;
  int webPort = 0, trackerPort = 0, masterPort = 0, seederPort = 0;
  testutil::NginxServer nginx;
  testutil::FaultSeed faults;
  testutil::ServerProcess tracker, seeder, master, stats;

private:
  bool startMaster(const MasterAnswers &answers, std::string &error);
  size_t walkWebSeedRequests(size_t fromLine, const std::function<void(const std::string &, uint64_t, uint64_t)> &span) const;
};

class Launcher
{
public:
  ~Launcher();
  // Lays the bundle, the data folder and the home folder out under root.
  bool layout(const std::string &root, const Swarm &swarm, std::string &error);
  // Starts the program; with `traced`, under strace recording every call that may write
  // (the trace file is root/trace.<run>).
  bool start(bool traced, std::string &error);
  // The exit code (128 + signal when killed), or -1 when it did not end within the time
  // (it is killed then).
  int wait(int timeoutMs);
  void kill9();
  bool running();
  // A field of the running program's /proc status in KiB ("VmRSS", "VmHWM"), or 0.
  uint64_t statusKiB(const std::string &field) const;
  // The program's process while it runs (untraced, the launcher itself), else -1.
  pid_t processId() const { return pid; }
  // One line into the event FIFO.
  bool send(const std::string &line);
  // The text of one run's log (runs counted from 0 in start order).
  std::string log(size_t run) const;
  // Waits until the run's log holds `text`; false after the time or when the program ended.
  bool waitForLog(const std::string &text, size_t run, int timeoutMs);
  // Has the page saved to path (the shell's "html PATH") and waits for the whole file.
  bool savePage(const std::string &path, int timeoutMs);
  // The paths written by the traced run (created, opened for writing, renamed, removed,
  // made or changed) that lie outside the root; "?" lines for calls the reader could
  // not place.
  std::vector<std::string> writesOutsideRoot(size_t run) const;
  // The paths under `folder` the traced run wrote (a call given only a descriptor counts
  // for the descriptor's path).
  std::vector<std::string> writesUnder(size_t run, const std::string &folder) const;

  std::string root, app, program, data, logs, fifo, home, gameDir;
  // Set: the program shows its real window on this X display ("-window"), clicks and
  // keys go to the window and the window is photographed.
  std::string display;
  size_t runs = 0;
  int ended = -1; // the exit code of the run that ended last (128 + signal when killed)

private:
  pid_t pid = -1; // the process started, in a group of its own (strace when traced)
  bool traced = false;
};

// What the two runs of the proof found: run 1 is killed once its saved page shows 25 to
// 75 %, run 2 (the same command) resumes and installs, then quits.
struct ProofReport
{
  int percentAtKill = -1;
  uint64_t verifiedAtKill = 0;             // what the disk held of the game at the kill (outside oracle)
  uint64_t downloadedRun2 = 0;             // what run 2's page says it fetched
  uint64_t webSeedBytesRun2 = 0;           // what nginx was asked for during run 2
  uint64_t webSeedBytesAskedTwiceRun2 = 0; // of it, the bytes asked again
  int donePercent = -1;
  int exitCode = -1; // run 2's
  std::string progressHtml, progressPng, doneHtml, donePng;
  // With a window: its screenshots before the first click, at progress and when
  // installed, the same pages painted off-screen by the engine, and the share of pixels
  // that differ.
  std::string windowReadyPng, windowProgressPng, windowDonePng, paintedReadyPng, paintedProgressPng, paintedDonePng;
  double readyDifference = -1, progressDifference = -1, doneDifference = -1;
  int installButton[2] = {-1, -1}; // where the window was clicked (screen point)
  std::string step;                // the step reached (where a failure stopped)
};
// The program's memory around a timed install, in KiB: resident at "ready", resident one
// second after "Installed", and the peak resident size of the whole run.
struct InstallMemory
{
  uint64_t readyKiB = 0, afterKiB = 0, peakKiB = 0;
};
// Starts the program and waits until the page says the script has the CDN configuration
// (with a window, the launcher's questions answered by their default buttons).
bool startAndWaitReady(Launcher &launcher, bool traced, std::string &error);
// Runs both launcher runs; false with the reason (the report holds what was reached).
// `beforeQuit`, when given, runs in run 2 once the game is installed, before the quit.
bool runProof(Swarm &swarm, Launcher &launcher, bool traced, ProofReport &report, std::string &error,
              const std::function<bool(std::string &)> &beforeQuit = {});
// One install from an empty game folder, timed from the click to "Downloading done", then
// quit; the seconds, or a negative number with the reason. With `memory`, it is measured
// too (the quit waits the second after "Installed" then).
double timedInstall(Launcher &launcher, std::string &error, InstallMemory *memory = nullptr);
// Starts the program and waits until its page can be clicked and the script heard from
// the CDN configuration: `seeds` is the page's "ready" or "failed: <why>".
bool startUntilSeeds(Launcher &launcher, std::string &seeds, std::string &error);
// Clicks Install and waits, saving the page to `pagePath`, until it says "Installed" or
// shows an error; false when neither came within the time or the program ended. The
// last markup is left in `html`.
bool installUntilEnd(Launcher &launcher, const std::string &pagePath, int timeoutMs, std::string &html);
// Saves the page to `pagePath` until `done` holds for its markup (true), or the time runs
// out or the program ends (false); the last markup is left in `html`.
bool pageUntil(Launcher &launcher, const std::string &pagePath, int timeoutMs,
               const std::function<bool(const std::string &)> &done, std::string &html);
// Whether the saved page shows a failed step (a manifest or download error, a refused
// signature).
bool pageFailed(const std::string &html);

// The text of the element with that id in saved markup ("" when absent).
std::string elementText(const std::string &html, const std::string &id);
// Paints saved markup into a PNG with the HTML engine's painter; false with the reason in error.
bool renderPng(const std::string &html, const std::string &png, std::string &error);
// Bytes of the game's real files whose pieces verify on disk under gameDir now (Python's
// hashlib over the manifest's piece hashes).
uint64_t verifiedBytes(const std::string &kepPath, const std::string &gameDir);
// A size the page shows as value and unit (0 B, 1 KiB, 2 MiB, 3 GiB) in bytes.
uint64_t pageBytes(const std::string &value, const std::string &unit);
// Whether every text appears in `text`, each after the one before; the first missing one
// in `missing`.
bool inOrder(const std::string &text, const std::vector<std::string> &lines, std::string *missing);
} // namespace proof

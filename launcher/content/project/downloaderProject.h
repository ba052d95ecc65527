// The bridge from the launcher's scripts to one downloader project (a game folder with
// its ".kep" manifest, named by a project name): it starts the downloader's actions,
// turns the project's reports into script callbacks, writes the content status file,
// places the unpacked entries of zip sections, mounts sections for script handlers and
// runs the manifest update job. Every bridge lives in one registry keyed by (name,
// folder); the main loop polls them and the script shutdown stops them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "launcher/content/project/contentProject.h"
#include "launcher/content/project/downloadKep.h"
#include "launcher/host/script/scriptCallbacks.h"
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/core/keThreadGroup.h"
#include "updater/downloader/bt/kedLoader.h"

class FileManager;
class KeWatchdog;
class IScriptCall;

// What the bridges reach outside themselves. The defaults are the launcher's own parts;
// tests replace single entries (a downloader double, a clock that jumps, recorded
// dialogs and statistics).
struct DownloaderProjectHooks
{
  IKestrun2Downloader *(*downloader)();
  // The page's "seeding_on" check box and "curCircuitSel" text.
  bool (*pageSeedingOn)();
  std::string (*pageCircuit)();
  // The game's application bundle; false when the settings name none.
  bool (*gameBundlePath)(KePath &out);
  // Monotonic milliseconds, and the pause between two polls of the shutdown wait.
  uint32_t (*clockMs)();
  void (*pauseBetweenPolls)();
  void (*countStat)(const char *name, int value);
  void (*countStatTagged)(const char *name, const char *tagKey, const char *tagValue, int value);
  void (*errorMessage)(const char *text, const char *caption);
  bool (*questMessage)(const char *text, const char *caption);
  void (*setRelaunchOnExit)();
  KeWatchdog *(*watchdog)();
  FileManager *(*fileManager)();
  // Records the time of a finished background check (the scripts read it).
  void (*recordCompletionTime)();
};
DownloaderProjectHooks &downloaderProjectHooks();
DownloaderProjectHooks defaultDownloaderProjectHooks();

// Download speed samples, newest first: (peer-to-peer, HTTP) bytes per second. Holds at
// most 43200 samples (twelve hours of one per second); the oldest goes first.
class SampleHistory
{
public:
  static constexpr size_t CAPACITY = 43200;
  struct Sample
  {
    uint64_t p2p = 0, http = 0;
  };
  enum Which
  {
    P2P,
    HTTP,
    SUM
  };

  void add(uint64_t p2p, uint64_t http);
  void clear() { samples.clear(); }
  size_t size() const { return samples.size(); }
  const Sample &at(size_t i) const { return samples[i]; }
  // Over the newest n samples (0: all). The average divides by n itself, so a short
  // history averages low rather than pretending to a full window.
  uint64_t average(Which which, size_t n) const;
  uint64_t maximum(Which which, size_t n) const;
  uint64_t minimum(Which which, size_t n) const;

private:
  static uint64_t value(const Sample &s, Which which);
  size_t window(size_t n) const { return n == 0 || n > samples.size() ? samples.size() : n; }
  std::deque<Sample> samples;
};

class DownloaderProject final : public IKestrun2DownloaderProjectCB, public ContentProject, public KepJobOwner
{
public:
  enum Operation
  {
    OP_NONE = 0,
    OP_CHECK_FAST = 1,
    OP_DOWNLOAD = 2,
    OP_UPDATE = 3,
    OP_UNINSTALL = 4,
    OP_FORCE_SEEDING = 5,
    OP_PURIFY = 6,
    OP_UPDATE_KEP = 7,
  };

  struct ZipSectionHandler
  {
    std::string mountName;
    ScriptCbSlot handler; // a script function, or a text naming an event-bus event
    bool checkSignature = false;
    // The handler's text when it names an event (read off the main thread, so never
    // taken from the script value there).
    bool isEvent = false;
    std::string eventName;
  };

  DownloaderProject(const std::string &name, const KePath &folder, bool seedingOn);
  ~DownloaderProject();
  DownloaderProject(const DownloaderProject &) = delete;
  DownloaderProject &operator=(const DownloaderProject &) = delete;

  // IKestrun2DownloaderProjectCB
  void onStatus(int state, int previous) override;
  void onProgress(float percentage) override;
  void onNetStatus(const KedNetStatus *status) override;
  void onPackComplete(const char *pack) override;
  void onFileDone(const char *, int, int *) override {}
  void onTerminated() override;
  void onCheckFailed(IKestrun2Strings *files) override;
  void onCheckDone() override;
  void onDownloadDone() override;
  void onUninstallDone() override;
  void onPurifyDone() override;
  void onError(int code) override;
  void onTorrentPause(int) override {}
  void onFilesToDownload(IKestrun2Strings *) override {}
  void onDownloadSize(int64_t, int64_t) override {}
  void onObsoleteFiles(IKestrun2Strings *files) override;
  IKestrun2String *translateZipPath(const char *section, const char *entry, int unpackType) override;
  bool wantsPolling() override { return true; }

  // ContentProject: the operations that start an action, and the forwarders.
  void checkFilesFast(const Sdbind::Object &progress, const Sdbind::Object &result, const Sdbind::Object &failed) override;
  void checkFilesFastFor(IScriptCall *result);
  void downloadFiles(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                     const Sdbind::Object &state, const Sdbind::Object &network, const Sdbind::Object &pack) override;
  void updateGameVersion(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                         const Sdbind::Object &state, const Sdbind::Object &network, const Sdbind::Object &pack) override;
  void updateKep(const KePath &manifest, const std::string &project, const std::string &version, const Sdbind::Object &progress,
                 const Sdbind::Object &state, const Sdbind::Object &done, const Sdbind::Object &error) override;
  void uninstallGame(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error) override;
  void forceSeeding(const Sdbind::Object &network) override;
  void purifyGame(const Sdbind::Object &callback, const std::vector<std::string> &fileMasks,
                  const std::vector<std::string> &ignoreMasks) override;
  bool pause() override;
  bool resume() override;
  void stopDownload() override;
  std::string lastErrorText() override;
  void setFileTimeCheckMode(int32_t mode) override;
  void ignoreFileTimeInFastCheck() { setFileTimeCheckMode(1); }
  void forceFileTimeInFastCheck() { setFileTimeCheckMode(2); }
  void resetFastCheckResult() override;
  bool kepExists() override;
  void enableContentPack(const std::string &pack) override;
  void enableContentPacks(const KePath &folder) override;
  void setPackPriority(const std::string &pack, int32_t priority) override;
  uint64_t getPackFilesSize(const std::string &pack) override;
  uint64_t getPacksFilesSize(const std::set<std::string> &packs) override;
  void addCleanupMask(const std::string &mask) override;
  void addCleanupIgnoreMask(const std::string &mask) override;
  void setZipSectionHandler(const std::string &section, const std::string &mountName, const Sdbind::Object &handler,
                            bool checkSignature) override;
  bool handleZipSection() override;

  // KepJobOwner (the manifest update job's thread)
  const std::string &projectName() const override { return name; }
  const KePath &gameFolder() const override { return folder; }
  const KePath &kepCacheFolder() const override { return cacheFolder; }
  void setCleanInstall(bool clean) override { cleanInstall = clean; }
  std::atomic<int32_t> &lastProgress() override { return progressShown; }
  bool takeObsoleteFiles(KeEvent &stop, std::set<KePath> &files) override;
  void handleZipSections() override;
  void setJobErrorText(const std::string &text) override;

  // The manifest snapshot (released by the caller), or null.
  IKestrun2Kep *getKep() override;
  // Rewrites "content/<name>.blk" in the game folder (a temporary file renamed over it).
  void saveContentStatus();
  // The shutdown stop: waits up to 60 s for the project to go idle, polling it.
  void stopWithTimeout();
  // Stops the manifest update job, waiting for it.
  void stopJob();
  void clearCallbacks();
  void setSeedingOn(bool on) { seedingOn = on; }
  bool poll();
  void addProtectedFile(const char *path);
  void copyEnabledPacks(DownloaderProject &other);
  void setGlobalFlag();
  std::string folderHash() const;
  // The project's state (0 when the downloader gave no project).
  int state();
  int operation() const { return currentOperation; }
  bool isCleanInstall() const { return cleanInstall; }
  const SampleHistory &networkHistory() const { return history; }
  const std::string &circuitLabel() const { return circuit; }
  IKestrun2DownloaderProject *downloaderProject() const { return project; }

private:
  // The first steps of every action start: stop the job, forget the last progress,
  // stop the project's running and pending actions and forget its last error.
  void prepareStart();
  void armUnpackCleaning();
  void disarmUnpackCleaning();
  // A download's or update's callbacks stored and the cleaning flags cleared, so each zip
  // destination folder is emptied once during it.
  void armTransfer(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                   const Sdbind::Object &state, const Sdbind::Object &network, const Sdbind::Object &pack);
  // The destination folder of an unpack type, cleaned once per download or update.
  void prepareUnpackFolder(const KePath &bundle, int unpackType, KePath &folder);
  IScriptCall *takeResultObject();
  // Calls a taken (one-shot) done callback now; logs when there is none.
  void callDone();

  bool seedingOn;
  ScriptCbSlot doneCb, resultCb, errorCb, progressCb, stateCb, failedCb, packCb, networkCb;
  IScriptCall *resultObject = nullptr;
  // Guards `handlers`: the manifest update job reads them while a native may replace one.
  std::mutex handlersLock;
  std::map<std::string, std::unique_ptr<ZipSectionHandler>> handlers;
  std::string circuit;
  std::atomic<int32_t> progressShown{-1};
  int32_t currentOperation = OP_NONE;
  IKestrun2DownloaderProject *project = nullptr;
  DownloadKep *job = nullptr;
  KeThreadGroup jobs;
  std::string name;
  KePath folder;
  KePath cacheFolder;
  KeEvent idle;
  SampleHistory history;
  std::atomic<bool> cleanInstall{false};
  // The manifest update job's last error text; the page reads it instead of the
  // project's until the next action start.
  std::mutex jobErrorLock; // guards jobErrorText
  std::string jobErrorText;
  KeEvent obsoleteArrived;
  std::mutex obsoleteLock; // guards obsoleteFiles
  std::set<KePath> obsoleteFiles;
  // Written on the action thread while it unpacks, and by action starts and completions.
  std::atomic<bool> frameworksCleaned{true};
  std::atomic<bool> executablesCleaned{true};
};

// The registry: one bridge per (project name, game folder), the folder compared without
// letter case. Main thread only.
using DownloaderProjects = std::map<KedProjectKey, std::unique_ptr<DownloaderProject>>;
DownloaderProjects &downloaderProjects();
// Held while a bridge is added and by walks from other threads than the main thread (the
// main thread, the only one that changes the registry, reads it without it).
std::mutex &downloaderProjectsLock();

// Finds or creates the pair's bridge (never null).
DownloaderProject *getDownloaderProject(DownloaderProjects &registry, const std::string &name, const std::string &folder);
// One poll of every project in registry order; true when any has more messages queued.
bool pollDownloaderProjects(DownloaderProjects &registry);
// The shutdown stop of every bridge, then the statistic "exit".
void stopDownloaderProjects(DownloaderProjects &registry);
void setDownloaderProjectsSeedingOn(DownloaderProjects &registry, bool on);
bool allDownloaderProjectsIdle(DownloaderProjects &registry);

// Points the game content natives, the main loop's poll and the script shutdown at the
// process-wide registry (the launcher program's wiring).
void wireDownloaderProjects();

// The destination of a zip entry inside `folder`; false for a name that is empty,
// absolute, holds a NUL byte or a ".." component, or names only the folder itself.
bool zipEntryDestination(const KePath &folder, const std::string &entry, KePath &out);

// The content status file of a project: "content/<name>.blk" in the game folder (the
// name's extension replaced).
KePath contentStatusPath(const KePath &folder, const std::string &name);

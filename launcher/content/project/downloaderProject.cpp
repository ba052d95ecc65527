/*
 * Ties named game content projects to the downloader library and to script callbacks. Each start
 * runs prepareStart to stop earlier work, then stores its callbacks and currentOperation before
 * the library or a job begins. Results return through the on... methods, which save the content
 * status, answer the stored callbacks and drive the idle event that shutdown waits for. Zip
 * entries are mapped to folders inside the game bundle, and manifest sections are mounted for
 * registered handlers. Bridges live in a registry keyed by name and folder, which
 * wireDownloaderProjects plugs into the launcher's hooks.
 */
#include "launcher/content/project/downloaderProject.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNativeBodies.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/process/launcherStats.h"
#include "launcher/host/process/selfUpdate.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/script/scriptHost.h"
#include "launcher/host/updateMaster/versionCheck.h"
#include "launcher/host/webStatus/webStatus.h"
#include "launcher/ui/pageDom.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "script/vm/svmApi.h"
#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keOwned.h"
#include "updater/core/keText.h"
#include "updater/core/keWatchdog.h"
#include "updater/downloader/kedFolderLock.h"
#include "updater/downloader/kedKep.h"

namespace
{
constexpr const char *NULL_CALLBACK = "Trying to call NULL script callback!";
constexpr const char *KEP_CACHE_SUFFIX = "_kepcache";
constexpr const char *PROTECTED_DOWNLOADER = "vellmark_downloader.exe";
constexpr const char *CONTENT_FOLDER = "content";
constexpr const char *STATUS_EXTENSION = ".blk";
constexpr const char *TEMPORARY_SUFFIX = ".tmp";
constexpr const char *DEFAULT_CIRCUIT = "production";
constexpr const char *EVENT_SOURCE = "native";
// stopWithTimeout compares with a strict greater-than, so it gives up once 60000 ms have passed.
constexpr uint32_t SHUTDOWN_WAIT_MS = 59999;
// Also what state() answers for a bridge without a downloader project, so code that has seen
// another state may use the project pointer unchecked.
constexpr int STATE_IDLE = 0;
constexpr int STATE_DOWNLOADING = 4;
constexpr int STATE_SEEDING = 6;

// Unpack families and their folders inside the game's application bundle.
constexpr const char *FRAMEWORKS_FOLDER = "Contents/Frameworks";
constexpr const char *EXECUTABLES_FOLDER = "Contents/MacOS";
constexpr const char *SIGNATURE_FOLDER = "Contents/_CodeSignature";
constexpr const char *CONTENTS_FOLDER = "Contents";
constexpr const char *RESOURCES_FOLDER = "Contents/Resources";

// Type 4 is the parent of the other four folders, which is why prepareUnpackFolder gives its
// cleaning a spare list. An unknown number falls back to the resources folder instead of failing.
const char *unpackFolder(int unpackType)
{
  switch (unpackType)
  {
  case 1: return FRAMEWORKS_FOLDER;
  case 2: return EXECUTABLES_FOLDER;
  case 3: return SIGNATURE_FOLDER;
  case 4: return CONTENTS_FOLDER;
  default: return RESOURCES_FOLDER;
  }
}

// The localized text of the key, or the key itself.
const char *localized(const char *key)
{
  LocTextId id = find_localized_text_id(key, false);
  return id ? get_localized_text_by_id(id) : key;
}

// A heap-only string handed across the downloader interface. The private destructor rules out
// stack objects, so release() is the one way to end it, and the pointer from text() is dead after
// that call.
class OwnedString final : public IKestrun2String
{
public:
  explicit OwnedString(std::string text) : value(std::move(text)) {}
  void release() override { delete this; }
  uint32_t length() const override { return uint32_t(value.size()); }
  const char *text() const override { return value.c_str(); }

private:
  ~OwnedString() override = default;
  std::string value;
};

// Adapts the downloader's list to the StringList interface without copying. It neither owns nor
// checks the pointer, so it must be built from a non-null list and must not outlive it.
class BrokenFileList final : public StringList
{
public:
  explicit BrokenFileList(IKestrun2Strings *list) : list(list) {}
  uint32_t count() const override { return list->count(); }
  const char *at(uint32_t i) const override { return list->get(i); }

private:
  IKestrun2Strings *list;
};

// Collects every non-folder entry below `folder` without following symbolic links (a
// link is itself an entry to remove, never a way into another tree). `spared` names
// direct children of the folder whose subtrees stay.
void collectFilesNoFollow(const KePath &folder, const std::set<KePath> &spared, std::set<KePath> &files)
{
  // A folder that cannot be opened adds nothing to the set, and the caller is not told.
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    return;
  // The names are read in full before any recursion. The descriptor belongs to `dir` and stays
  // open while subfolders are walked, so one folder is held open per level of depth; closedir
  // releases both.
  std::vector<std::string> names;
  while (dirent *e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  const int fd = dirfd(dir);
  for (const std::string &entryName : names)
  {
    struct stat st;
    // An entry that cannot be examined, for instance because it has just vanished, is skipped and
    // does not end the walk.
    if (fstatat(fd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    KePath path(folder, entryName);
    if (!S_ISDIR(st.st_mode))
    {
      files.insert(path);
      continue;
    }
    // The recursive call gets an empty spare list because spared paths are direct children of the
    // top folder. A spared folder is not entered at all, so nothing below it reaches the set.
    if (!spared.count(path))
      collectFilesNoFollow(path, {}, files);
  }
  closedir(dir);
}

// Empties the folder's files (folders stay), sparing the named subtrees.
void cleanUnpackFolder(const KePath &folder, const std::set<KePath> &spared)
{
  struct stat st;
  // lstat, not stat: if the folder is itself a symbolic link, cleaning through it would delete
  // files in some other tree.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
  {
    logdbg("Not cleaning %s: not a folder of its own", folder.c_str());
    return;
  }
  // The full set is gathered before the first unlink, so no directory changes while it is being
  // read. A file that cannot be removed is logged and the rest are still tried.
  std::set<KePath> files;
  collectFilesNoFollow(folder, spared, files);
  for (const KePath &file : files)
  {
    if (unlink(file.c_str()) == 0)
      logdbg("Removed obsolete file %s", file.c_str());
    else
      logdbg("Couldn't delete file %s", file.c_str());
  }
}

// Queues a borrowed call of a callback slot when it holds a function.
template <class Kind, class... Args> void queueBorrowed(const ScriptCbSlot &slot, bool dedupe, const Args &...args)
{
  // The slot keeps its function, so the same callback can serve repeated reports such as state
  // changes. An empty slot means nobody asked, and nothing is queued.
  if (const Sdbind::Object *f = slot.get())
    queueScriptCallback(new Kind(f, args..., dedupe));
}

// Calls a borrowed callback now on the main thread.
template <class Kind, class... Args> void callBorrowedNow(const ScriptCbSlot &slot, bool dedupe, const Args &...args)
{
  if (const Sdbind::Object *f = slot.get())
  {
    Kind call(f, args..., dedupe);
    callScriptCallback(call);
  }
}

// Takes a callback out of its slot and calls it now.
template <class Kind, class... Args> void callTakenNow(ScriptCbSlot &slot, const Args &...args)
{
  // Used for final outcomes: once the call has taken the function, a second report finds the slot
  // empty and stops here.
  if (slot.empty())
    return;
  Kind call(slot, args...);
  callScriptCallback(call);
}

// ---- Default hooks

IKestrun2Downloader *launcherDownloader()
{
  return launcherProcess().launcherLoader;
}
bool pageSeedingOn()
{
  return isChecked("seeding_on");
}
std::string pageCircuit()
{
  return getDomElementText("curCircuitSel", DEFAULT_CIRCUIT);
}
bool launcherGameBundle(KePath &out)
{
  // Without a bundle name in the settings the path resolves to the launcher's own
  // resources: nothing may be unpacked or cleaned there.
  if (launcherProcess().bundleGamePath.empty())
    return false;
  getGameBundlePath(out);
  return !out.empty();
}
void pauseTenMs()
{
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
KeWatchdog *launcherWatchdogObject()
{
  return launcherProcess().launcherWatchdog;
}
FileManager *launcherFileManager()
{
  return &launcherFiles();
}
void recordCompletionTime()
{
  launcherProcess().launcherNativeState.lastCheckTime = int32_t(time(nullptr));
}
void relaunchOnExitFlag()
{
  setRelaunchOnExit();
}

// Used around waits and dialogs that may hold the main thread for long. A null watchdog is
// accepted here and in rearmWatchdog.
void disarmWatchdog(KeWatchdog *dog)
{
  if (dog)
    dog->armedEvent.reset();
}
void rearmWatchdog(KeWatchdog *dog)
{
  if (!dog)
    return;
  // The ping is set before arming, so the watchdog already has a fresh ping at the moment it
  // becomes active again.
  dog->pingEvent.set();
  dog->armedEvent.set();
}
} // namespace

DownloaderProjectHooks defaultDownloaderProjectHooks()
{
  DownloaderProjectHooks h;
  h.downloader = launcherDownloader;
  h.pageSeedingOn = pageSeedingOn;
  h.pageCircuit = pageCircuit;
  h.gameBundlePath = launcherGameBundle;
  h.clockMs = ke_monotonic_ms;
  h.pauseBetweenPolls = pauseTenMs;
  h.countStat = countLauncherStat;
  h.countStatTagged = countLauncherStatTagged;
  h.errorMessage = errorMessage;
  h.questMessage = questMessage;
  h.setRelaunchOnExit = relaunchOnExitFlag;
  h.watchdog = launcherWatchdogObject;
  h.fileManager = launcherFileManager;
  h.recordCompletionTime = recordCompletionTime;
  return h;
}

// Built from the defaults on first use and returned by reference, so a changed hook affects every
// later call in the process.
DownloaderProjectHooks &downloaderProjectHooks()
{
  static DownloaderProjectHooks hooks = defaultDownloaderProjectHooks();
  return hooks;
}

// ---- SampleHistory

void SampleHistory::add(uint64_t p2p, uint64_t http)
{
  // The newest sample is at the front, so index 0 is the latest and a full history drops its
  // oldest entry from the back.
  if (samples.size() >= CAPACITY)
    samples.pop_back();
  samples.push_front({p2p, http});
}

uint64_t SampleHistory::value(const Sample &s, Which which)
{
  return which == P2P ? s.p2p : which == HTTP ? s.http : s.p2p + s.http;
}

// A non-zero n is the divisor even when fewer samples exist, so missing ones count as zero. With
// samples 300 and 100 in the window, n = 4 gives 400 / 4 = 100, while n = 0 divides by the two
// present and gives 200. The early return prevents a division by zero on an empty history.
uint64_t SampleHistory::average(Which which, size_t n) const
{
  const size_t count = window(n);
  const size_t divisor = n == 0 ? count : n;
  if (divisor == 0)
    return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; i++)
    sum += value(samples[i], which);
  return sum / divisor;
}

uint64_t SampleHistory::maximum(Which which, size_t n) const
{
  uint64_t best = 0;
  for (size_t i = 0, count = window(n); i < count; i++)
    best = std::max(best, value(samples[i], which));
  return best;
}

uint64_t SampleHistory::minimum(Which which, size_t n) const
{
  const size_t count = window(n);
  // samples[0] below needs at least one entry. The 0 returned here cannot be told apart from a
  // real rate of zero.
  if (count == 0)
    return 0;
  uint64_t least = value(samples[0], which);
  for (size_t i = 1; i < count; i++)
    least = std::min(least, value(samples[i], which));
  return least;
}

// ---- Construction

DownloaderProject::DownloaderProject(const std::string &projectName, const KePath &gameFolder, bool seeding)
    : seedingOn(seeding), jobs(0), name(projectName), folder(gameFolder)
{
  // Without a downloader, or when it creates no project, the bridge still exists: `project` stays
  // null and the methods fall back to idle, false, zero or doing nothing.
  IKestrun2Downloader *downloader = downloaderProjectHooks().downloader();
  project = downloader ? downloader->createProject(name.c_str(), folder.c_str(), this) : nullptr;
  if (!project)
    logdbg("No downloader project for %s at %s", name.c_str(), folder.c_str());
  logdbg("Created downloader project for %s at %s", name.c_str(), folder.c_str());
  // The project receives just the folder name, while cacheFolder keeps the full path. For a
  // project "game" that is "game_kepcache" inside the game folder.
  const std::string cacheName = name + KEP_CACHE_SUFFIX;
  cacheFolder = KePath(folder, cacheName);
  if (project)
    project->setKepCacheFolder(cacheName.c_str());
  // Joins project and circuit with a dot, giving for example "game.production" when the page
  // supplies the default circuit.
  circuit = name + "." + downloaderProjectHooks().pageCircuit();
  if (project)
    project->addProtectedFile(PROTECTED_DOWNLOADER);
}

// Jobs hold a reference to this bridge, so they must all have ended before its members are
// destroyed.
DownloaderProject::~DownloaderProject()
{
  jobs.stopAll();
  job = nullptr;
}

int DownloaderProject::state()
{
  return project ? project->getState() : STATE_IDLE;
}

// ---- Reports of the downloader project

void DownloaderProject::onStatus(int newState, int)
{
  logdbg("Downloading state %d", newState);
  // Any state but idle clears the idle event first, so a waiter cannot mistake an earlier idle
  // period for the end of this action.
  if (newState != STATE_IDLE)
  {
    idle.reset();
    if (newState == STATE_DOWNLOADING)
    {
      // Rates from an earlier transfer would distort the averages of this one.
      history.clear();
      saveContentStatus();
      downloaderProjectHooks().countStat("download_start", 1);
      ke_log("%s start", name.c_str());
    }
    else if (newState == STATE_SEEDING)
    {
      // Seeding follows a completed download. With seeding switched off the action is stopped at
      // once, yet the download is still counted and logged as finished below.
      if (!seedingOn)
      {
        stopJob();
        if (project)
          project->stopCurrent();
      }
      downloaderProjectHooks().countStat("download_finished", 1);
      ke_log("%s done", name.c_str());
    }
  }
  queueBorrowed<ScriptCbCalleeInt>(stateCb, false, int32_t(newState));
  // Set after the state callback is queued, so whoever wakes on the event knows the idle report
  // has already been passed on.
  if (newState == STATE_IDLE)
    idle.set();
}

// The fraction is cut off before comparing, so 41.2 and 41.9 both become 41 and the script is
// called once. prepareStart resets the shown value to -1, which lets a first report of 0 through.
void DownloaderProject::onProgress(float percentage)
{
  const int32_t percent = int32_t(percentage);
  if (percent == progressShown.load())
    return;
  progressShown = percent;
  callBorrowedNow<ScriptCbCalleeInt>(progressCb, true, percent);
}

void DownloaderProject::onNetStatus(const KedNetStatus *status)
{
  if (!status)
    return;
  // Rates are recorded only while downloading, so seeding and checking do not dilute the history.
  // Negative rates are raised to 0 first, since -1 cast to uint64_t would become
  // 18446744073709551615 and ruin every average.
  if (state() == STATE_DOWNLOADING)
    history.add(uint64_t(std::max<int64_t>(status->btDownloadRate, 0)),
                uint64_t(std::max<int64_t>(status->webSeedDownloadRate, 0)));
  if (const Sdbind::Object *f = networkCb.get())
  {
    ScriptCbCalleeNetwork call(f, *status, true);
    callScriptCallback(call);
  }
}

void DownloaderProject::onPackComplete(const char *pack)
{
  logdbg("Content pack %s complete", pack ? pack : "");
  if (!pack || !*pack)
    return;
  // The status file is saved before the script is called, so a script reacting to the finished
  // pack does not read the status from before it.
  saveContentStatus();
  callBorrowedNow<ScriptCbCalleeString>(packCb, true, std::string(pack));
}

void DownloaderProject::onTerminated()
{
  logdbg("Current action has been terminated");
}

// Answers whoever asked: first the result callback with false, then a waiting script call, which
// ends the report. With neither operation-specific case left, nothing more happens; a fast check
// calls failedCb and an uninstall lists the files in an error dialog.
void DownloaderProject::onCheckFailed(IKestrun2Strings *files)
{
  logdbg("Broken files");
  saveContentStatus();
  callTakenNow<ScriptCbOwnerBool>(resultCb, false);
  if (IScriptCall *waiting = takeResultObject())
  {
    // The first value says whether the check reached an answer, the second is that answer: (true,
    // 0) for broken files, (true, 1) in onCheckDone, and (false, 0) from onError when no answer
    // could be had.
    waiting->result(true, 0);
    return;
  }
  if (!files || (currentOperation != OP_CHECK_FAST && currentOperation != OP_UNINSTALL))
    return;
  if (currentOperation == OP_CHECK_FAST)
  {
    callTakenNow<ScriptCbOwnerVoid>(failedCb);
    return;
  }
  std::string text = localized("kestrun/uninstall_fail");
  text += "\n\n";
  text += formatStringListText(BrokenFileList(files), localized("kestrun/uninstall_more"));
  downloaderProjectHooks().errorMessage(text.c_str(), localized("kestrun/uninstall"));
  // A script may have stored a result callback while the dialog was open.
  callTakenNow<ScriptCbOwnerBool>(resultCb, false);
}

// The status file and completion time are updated before anyone is answered, because the answer
// may run script that relies on them.
void DownloaderProject::onCheckDone()
{
  logdbg("Files check done");
  saveContentStatus();
  downloaderProjectHooks().recordCompletionTime();
  if (IScriptCall *waiting = takeResultObject())
    waiting->result(true, 1);
  callTakenNow<ScriptCbOwnerBool>(resultCb, true);
}

// The waiting caller is answered once: it goes away with its answer, so a later report
// must not reach it.
IScriptCall *DownloaderProject::takeResultObject()
{
  IScriptCall *waiting = resultObject;
  resultObject = nullptr;
  return waiting;
}

// Shared end of download, uninstall and purify. The callback is taken from its slot, so each
// stored function is called at most once; an empty slot is merely logged.
void DownloaderProject::callDone()
{
  if (doneCb.empty())
  {
    logdbg("%s", NULL_CALLBACK);
    return;
  }
  callTakenNow<ScriptCbOwnerVoid>(doneCb);
}

void DownloaderProject::onDownloadDone()
{
  logdbg("Downloading done");
  saveContentStatus();
  downloaderProjectHooks().recordCompletionTime();
  // Must precede callDone: the script called there may start another download, which clears these
  // flags, and setting them afterwards would cancel the cleaning that new download needs.
  armUnpackCleaning();
  callDone();
}

void DownloaderProject::onUninstallDone()
{
  logdbg("Uninstall done");
  callDone();
}

void DownloaderProject::onPurifyDone()
{
  logdbg("Purify done");
  // purifyGame fills one of the two roles depending on the closure's parameters, so the result
  // role is tried first and the done role is the alternative.
  if (!resultCb.empty())
    callTakenNow<ScriptCbOwnerBool>(resultCb, true);
  else
    callDone();
}

// The waiting call and the error callback are independent and both are answered. The unpack flags
// are set before the callback for the same reason as in onDownloadDone: the script may start a new
// transfer from it.
void DownloaderProject::onError(int code)
{
  logdbg("An error %d occured", code);
  if (IScriptCall *waiting = takeResultObject())
    waiting->result(false, 0);
  armUnpackCleaning();
  callTakenNow<ScriptCbOwnerInt>(errorCb, int32_t(code));
}

// ---- Action starts

void DownloaderProject::prepareStart()
{
  // Every start comes through here before storing its own callbacks. The job goes first because it
  // works on this bridge and can write the error text that the next line clears.
  stopJob();
  setJobErrorText(std::string());
  progressShown = -1;
  // stop, not cancel: both drop the pending action and tell the running one to stop, but
  // only stop forgets the last error. The project reports an error only when it changes,
  // so a second failure with the same code would otherwise reach no script at all and
  // the page would wait for ever.
  if (project)
    project->stop();
}

// Marks both folder groups as already cleaned, so prepareUnpackFolder deletes nothing until
// disarmUnpackCleaning clears the flags for a new transfer.
void DownloaderProject::armUnpackCleaning()
{
  frameworksCleaned = true;
  executablesCleaned = true;
}

// With the flags cleared, the first zip entry for each group empties its folder and later entries
// leave it alone.
void DownloaderProject::disarmUnpackCleaning()
{
  frameworksCleaned = false;
  executablesCleaned = false;
}

void DownloaderProject::checkFilesFast(const Sdbind::Object &progress, const Sdbind::Object &result, const Sdbind::Object &failed)
{
  prepareStart();
  progressCb.assign(progress);
  resultCb.assign(result);
  failedCb.assign(failed);
  // Set before the library call, because onCheckFailed reads it to choose between failedCb and the
  // uninstall dialog.
  currentOperation = OP_CHECK_FAST;
  if (project)
    project->checkFast();
}

// The same check for a caller that waits for an answer. The pointer is kept until takeResultObject
// hands it out or clearCallbacks drops it, so the call object must stay alive until then.
void DownloaderProject::checkFilesFastFor(IScriptCall *result)
{
  prepareStart();
  resultObject = result;
  currentOperation = OP_CHECK_FAST;
  if (project)
    project->checkFast();
}

// Common to download and update. Clearing the unpack flags here ties the cleaning to a transfer,
// so checks, uninstalls and purges never trigger it.
void DownloaderProject::armTransfer(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                                    const Sdbind::Object &state, const Sdbind::Object &network, const Sdbind::Object &pack)
{
  disarmUnpackCleaning();
  progressCb.assign(progress);
  doneCb.assign(done);
  errorCb.assign(error);
  stateCb.assign(state);
  networkCb.assign(network);
  packCb.assign(pack);
}

void DownloaderProject::downloadFiles(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                                      const Sdbind::Object &state, const Sdbind::Object &network, const Sdbind::Object &pack)
{
  prepareStart();
  armTransfer(progress, done, error, state, network, pack);
  currentOperation = OP_DOWNLOAD;
  if (project)
    project->download();
}

void DownloaderProject::updateGameVersion(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                                          const Sdbind::Object &state, const Sdbind::Object &network, const Sdbind::Object &pack)
{
  // The job is stopped before the status is saved, so it is no longer working while the manifest
  // is read. The save comes before prepareStart stops the project, and the second stopJob inside
  // that call finds nothing to do.
  stopJob();
  saveContentStatus();
  prepareStart();
  armTransfer(progress, done, error, state, network, pack);
  currentOperation = OP_UPDATE;
  if (project)
    project->update();
}

void DownloaderProject::updateKep(const KePath &manifest, const std::string &projectName, const std::string &version,
                                  const Sdbind::Object &progress, const Sdbind::Object &state, const Sdbind::Object &done,
                                  const Sdbind::Object &error)
{
  stopJob();
  saveContentStatus();
  prepareStart();
  progressCb.assign(progress);
  doneCb.assign(done);
  errorCb.assign(error);
  stateCb.assign(state);
  currentOperation = OP_UPDATE_KEP;
  // This update runs in a job of its own and not as a project action. The group keeps the job,
  // while `job` is a plain pointer used to stop it, which stopJob resets.
  job = new DownloadKep(*this, manifest.str(), projectName, version, progress, done, error, state);
  jobs.add(job);
}

void DownloaderProject::uninstallGame(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error)
{
  prepareStart();
  progressCb.assign(progress);
  doneCb.assign(done);
  errorCb.assign(error);
  currentOperation = OP_UNINSTALL;
  if (project)
    project->uninstall();
}

void DownloaderProject::forceSeeding(const Sdbind::Object &network)
{
  prepareStart();
  // Seeding has no outcome to report, so callbacks of earlier actions are dropped. This must come
  // before the assignment below, or the network callback would be cleared as well.
  clearCallbacks();
  networkCb.assign(network);
  currentOperation = OP_FORCE_SEEDING;
  if (project)
    project->seed();
}

void DownloaderProject::purifyGame(const Sdbind::Object &callback, const std::vector<std::string> &fileMasks,
                                   const std::vector<std::string> &ignoreMasks)
{
  prepareStart();
  if (callback.getType() == SDTYPE_CLOSURE)
  {
    SDVM *vm = callback.getVM();
    int64_t params = 0, freeVars = 0;
    // The closure is pushed so that its arity can be read from the top of the stack. The pop must
    // follow whether or not the query succeeded, or the VM stack would grow by one with each call.
    callback.push();
    const bool known = svm_get_closure_arity(vm, -1, &params, &freeVars) == 0;
    svm_pop(vm, 1);
    // One taking the outcome reports through the result role, one without through done.
    if (known && params >= 2)
    {
      resultCb.assign(callback);
      // The other role is emptied in both branches, so onPurifyDone cannot call a function left
      // over from an earlier action.
      doneCb.reset();
    }
    else if (known)
    {
      doneCb.assign(callback);
      resultCb.reset();
    }
  }
  currentOperation = OP_PURIFY;
  if (!project)
    return;
  // The arrays hold pointers into the caller's strings and are themselves local, so they are valid
  // only while this method runs.
  std::vector<const char *> files, ignores;
  for (const std::string &m : fileMasks)
    files.push_back(m.c_str());
  for (const std::string &m : ignoreMasks)
    ignores.push_back(m.c_str());
  project->purifyEx(files.data(), int(files.size()), ignores.data(), int(ignores.size()));
}

// ---- Forwarders

bool DownloaderProject::pause()
{
  return project && project->pause();
}

bool DownloaderProject::resume()
{
  return project && project->resume();
}

void DownloaderProject::stopDownload()
{
  stopJob();
  if (project)
    project->stop();
}

void DownloaderProject::setJobErrorText(const std::string &text)
{
  std::lock_guard<std::mutex> guard(jobErrorLock);
  jobErrorText = text;
}

// A job's own error takes precedence over the project's. The text is copied under the lock because
// it is shared with the job's thread, and the lock is released before the library is asked.
std::string DownloaderProject::lastErrorText()
{
  {
    std::lock_guard<std::mutex> guard(jobErrorLock);
    if (!jobErrorText.empty())
      return jobErrorText;
  }
  const char *text = project ? project->getLastErrorText() : nullptr;
  return text ? text : "";
}

void DownloaderProject::setFileTimeCheckMode(int32_t mode)
{
  if (project)
    project->setFileTimeCheckMode(mode);
}

void DownloaderProject::resetFastCheckResult()
{
  if (project)
    project->resetFastCheckResult();
}

// False covers three cases alike: no project, no manifest path yet, and a path whose file does not
// exist.
bool DownloaderProject::kepExists()
{
  const char *path = project ? project->getKepPath() : nullptr;
  return path && *path && ke_file_exists(KePath(path));
}

void DownloaderProject::enableContentPack(const std::string &pack)
{
  if (project)
    project->enablePack(pack.c_str());
}

void DownloaderProject::enableContentPacks(const KePath &packsFolder)
{
  if (project)
    project->enableContentPacks(packsFolder.c_str());
}

void DownloaderProject::setPackPriority(const std::string &pack, int32_t priority)
{
  if (project)
    project->setPackPriority(pack.c_str(), priority);
}

uint64_t DownloaderProject::getPackFilesSize(const std::string &pack)
{
  return project ? uint64_t(project->getPackFilesSize(pack.c_str())) : 0;
}

uint64_t DownloaderProject::getPacksFilesSize(const std::set<std::string> &packs)
{
  if (!project)
    return 0;
  // Pointers into the set's strings, valid for the duration of the call below; the set must not
  // change meanwhile.
  std::vector<const char *> names;
  for (const std::string &p : packs)
    names.push_back(p.c_str());
  return uint64_t(project->getPacksFilesSize(names.data(), int(names.size())));
}

void DownloaderProject::addCleanupMask(const std::string &mask)
{
  if (project)
    project->addCleanupMask(mask.c_str());
}

void DownloaderProject::addCleanupIgnoreMask(const std::string &mask)
{
  if (project)
    project->addCleanupIgnoreMask(mask.c_str());
}

IKestrun2Kep *DownloaderProject::getKep()
{
  return project ? project->getKep() : nullptr;
}

bool DownloaderProject::poll()
{
  return project && project->poll();
}

void DownloaderProject::addProtectedFile(const char *path)
{
  if (project)
    project->addProtectedFile(path);
}

void DownloaderProject::copyEnabledPacks(DownloaderProject &other)
{
  if (project && other.project)
    project->copyEnabledPacks(other.project);
}

void DownloaderProject::setGlobalFlag()
{
  if (project)
    project->setGlobalFlag();
}

// Hashes the text of the path, not the folder's contents, so the value changes when the folder is
// spelled differently and not when its files change.
std::string DownloaderProject::folderHash() const
{
  return ke_sha1_hex(folder.c_str(), folder.str().size());
}

// ---- Jobs, callbacks, shutdown

void DownloaderProject::stopJob()
{
  if (!job)
    return;
  // Only the main thread adds to the group (and only an add reaps), so the job stays
  // alive until this returns.
  job->stopEvent.set();
  // Waits without a time limit, so a job has to watch stopEvent in every wait of its own, as
  // takeObsoleteFiles does; otherwise the caller would block here.
  job->wait(-1);
  job = nullptr;
}

void DownloaderProject::clearCallbacks()
{
  doneCb.reset();
  resultCb.reset();
  errorCb.reset();
  progressCb.reset();
  stateCb.reset();
  failedCb.reset();
  packCb.reset();
  networkCb.reset();
  // The waiting call is forgotten without an answer.
  resultObject = nullptr;
}

// An idle project just has its job and pending action stopped. Otherwise the stop is requested and
// the project is polled until it reports idle or time runs out, after which the user may choose a
// relaunch. Both paths end by dropping callbacks, handlers and jobs.
void DownloaderProject::stopWithTimeout()
{
  DownloaderProjectHooks &hooks = downloaderProjectHooks();
  if (state() == STATE_IDLE)
  {
    stopJob();
    if (project)
      project->stop();
  }
  else
  {
    // Reset before the stop request, so that an idle report caused by the request is not erased.
    // The project pointer needs no check in this branch, because a missing project reads as idle.
    idle.reset();
    stopJob();
    project->stop();
    KeWatchdog *dog = hooks.watchdog();
    disarmWatchdog(dog);
    const uint32_t started = hooks.clockMs();
    while (!idle.isSet())
    {
      // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x00000010 it
      // gives 32 ms.
      if (uint32_t(hooks.clockMs() - started) > SHUTDOWN_WAIT_MS)
        break;
      // Idle is reported through polling, so the loop has to poll and not merely sleep. It pauses
      // only when poll had nothing more to do, which drains pending work at full speed.
      if (!project->poll() && !idle.isSet())
        hooks.pauseBetweenPolls();
    }
    rearmWatchdog(dog);
    if (!idle.isSet())
    {
      launcherProcess().pendingExitProgram.clear();
      launcherProcess().pendingExitArguments.clear();
      hooks.countStatTagged("error", "error", "timeout_shutdown", 1);
      // The watchdog is disarmed again because the question stays open for as long as the user
      // leaves it.
      disarmWatchdog(dog);
      const bool restart = hooks.questMessage(localized("kestrun/err_torrent_stop_timeout"),
                                              localized("kestrun/err_torrent_stop_timeout_caption"));
      rearmWatchdog(dog);
      if (restart)
        hooks.setRelaunchOnExit();
    }
  }
  clearCallbacks();
  {
    std::lock_guard<std::mutex> guard(handlersLock);
    handlers.clear();
  }
  jobs.stopAll();
  job = nullptr;
}

// ---- Content status file

KePath contentStatusPath(const KePath &folder, const std::string &name)
{
  // For the folder "/games/one" and the name "main" this gives "/games/one/content/main.blk".
  KePath path(KePath(folder, CONTENT_FOLDER), name);
  path.replaceExtension(STATUS_EXTENSION);
  return path;
}

void DownloaderProject::saveContentStatus()
{
  const KePath path = contentStatusPath(folder, name);
  // Another launcher writing the game folder writes its own status: this one's would
  // describe files it is not installing.
  KedFolderLock lock;
  // The lock is held until the method returns, so it covers both reading the manifest and
  // replacing the file.
  if (!lock.tryAcquireIfPresent(folder))
  {
    logdbg("Game folder %s is in use by another launcher: %s not saved", folder.c_str(), path.c_str());
    return;
  }
  KeOwned<IKestrun2Kep> kep(getKep());
  if (!kep)
  {
    logdbg("Couldn't get .kep status for project %s", name.c_str());
    return;
  }
  DataBlock blk;
  std::map<int, uint32_t> byStatus;
  for (int32_t i = 0, count = kep->getFileCount(); i < count; i++)
  {
    const IKestrun2KepFile *file = kep->getFile(uint32_t(i));
    // Files packed inside a zip section have an index other than -1 and are left out, both from
    // the document and from the counts logged at the end.
    if (!file || file->getZipIndex() != -1)
      continue;
    DataBlock *entry = blk.addNewBlock("file");
    entry->addStr("path", KePath(file->getPath()).c_str());
    entry->addInt64("size", file->getSize());
    entry->addInt("status", file->getStatus());
    if (uint32_t tags = file->getTagCount())
    {
      DataBlock *tagBlock = entry->addNewBlock("tags");
      // A null tag is written as an empty string, so the number of tag entries still matches the
      // file's tag count.
      for (uint32_t t = 0; t < tags; t++)
        tagBlock->addStr("tag", file->getTag(t) ? file->getTag(t) : "");
    }
    byStatus[file->getStatus()]++;
  }
  // The manifest is no longer needed once the block is filled, so it is given back before the disk
  // write.
  kep.reset();
  // Written beside and renamed over the old file: a crash mid-write leaves the previous
  // complete document, never a cut one.
  const std::string temporary = path.str() + TEMPORARY_SUFFIX;
  // The temporary file sits in the same folder, which keeps the rename within one file system. If
  // either step fails it is removed and the old status file stays.
  if (blk.saveToTextFile(temporary.c_str()) && rename(temporary.c_str(), path.c_str()) == 0)
    logdbg("%s saved", path.c_str());
  else
    unlink(temporary.c_str());
  for (const auto &entry : byStatus)
    logdbg("%u files with status %d", entry.second, entry.first);
}

// ---- Zip sections

bool zipEntryDestination(const KePath &folder, const std::string &entry, KePath &out)
{
  // An embedded zero byte is refused because C file calls would stop at it and use a shorter name
  // than the one checked here.
  if (entry.empty() || entry.find('\0') != std::string::npos)
    return false;
  const std::string text = KePath::normalized(entry);
  if (text[0] == '/')
    return false;
  bool namesSomething = false;
  size_t start = 0;
  // Walks the parts between slashes. In "a/./b" the parts are "a", "." and "b", and the name is
  // accepted; "a/../b" is refused at its second part even though it would stay inside. The <= lets
  // a trailing slash yield one last empty part, which is ignored.
  while (start <= text.size())
  {
    size_t end = text.find('/', start);
    if (end == std::string::npos)
      end = text.size();
    const size_t length = end - start;
    if (length == 2 && text.compare(start, 2, "..") == 0)
      return false;
    if (length > 0 && !(length == 1 && text[start] == '.'))
      namesSomething = true;
    start = end + 1;
  }
  // A name made only of dots and slashes, such as "./", would resolve to the folder itself and not
  // to a file in it.
  if (!namesSomething)
    return false;
  // Reached only by accepted names, so `out` is left untouched whenever the answer is false.
  out = KePath(folder.str() + "/" + text);
  ke_canonical_path(out);
  return true;
}

void DownloaderProject::prepareUnpackFolder(const KePath &bundle, int unpackType, KePath &destination)
{
  destination = KePath(bundle, unpackFolder(unpackType));
  // Types 2 and 4 share one flag because Contents includes Contents/MacOS: had each its own,
  // cleaning for type 4 could delete executables just unpacked for type 2. Other types have no
  // flag and their folders are never cleaned.
  std::atomic<bool> *cleaned = unpackType == 1                      ? &frameworksCleaned
                               : unpackType == 2 || unpackType == 4 ? &executablesCleaned
                                                                    : nullptr;
  if (ke_is_folder_path(destination))
  {
    // exchange: the folder is cleaned once per download even if two entries race.
    if (cleaned && !cleaned->exchange(true))
    {
      std::set<KePath> spared;
      // Cleaning Contents would otherwise reach into Resources and Frameworks. Resources is never
      // cleaned, and Frameworks has a flag of its own and may already hold new files.
      if (unpackType == 4)
        spared = {KePath(bundle, RESOURCES_FOLDER), KePath(bundle, FRAMEWORKS_FOLDER)};
      cleanUnpackFolder(destination, spared);
    }
    return;
  }
  if (!ke_create_folders(destination))
  {
    ke_log("Couldn't create folder %s", destination.c_str());
    return;
  }
  // A folder made just now has nothing obsolete in it. Without the mark, the next entry would find
  // the folder present, clean it and delete what the first entry unpacked.
  if (cleaned)
    *cleaned = true;
}

IKestrun2String *DownloaderProject::translateZipPath(const char *, const char *entry, int unpackType)
{
  const std::string entryName = entry ? entry : "";
  KePath bundle;
  if (!downloaderProjectHooks().gameBundlePath(bundle))
  {
    logdbg("No game bundle for zip entry %s", entryName.c_str());
    return nullptr;
  }
  // The name is checked against the bundle first, so a refused entry causes no folder to be
  // created or cleaned.
  KePath checked;
  if (!zipEntryDestination(bundle, entryName, checked))
  {
    logdbg("Refused zip entry name %s", entryName.c_str());
    return nullptr;
  }
  // A destination folder that cannot be made is still returned: the downloader keeps its
  // own destination (beside the section) for a null answer, which would put the entry in
  // the wrong place and report success; writing here fails and reports the unpack error.
  KePath destination;
  prepareUnpackFolder(bundle, unpackType, destination);
  KePath target;
  // The result can be ignored: acceptance depends on the name alone, and the same name has passed
  // above.
  zipEntryDestination(destination, entryName, target);
  // The caller owns the string and ends it with release().
  return new OwnedString(target.str());
}

// Replaces the earlier list with paths below the game folder. A null list counts as empty and null
// entries are skipped.
void DownloaderProject::onObsoleteFiles(IKestrun2Strings *files)
{
  {
    std::lock_guard<std::mutex> guard(obsoleteLock);
    obsoleteFiles.clear();
    for (uint32_t i = 0, count = files ? files->count() : 0; i < count; i++)
      if (const char *path = files->get(i))
        obsoleteFiles.insert(KePath(folder, path));
  }
  // Set in every case, even for an empty list, because takeObsoleteFiles waits for it without a
  // time limit. The set is complete by then, since it is filled before the event is raised.
  obsoleteArrived.set();
}

bool DownloaderProject::takeObsoleteFiles(KeEvent &stop, std::set<KePath> &files)
{
  // Must come before compareKep: a quick answer would otherwise be wiped out by the reset and the
  // wait below would not end.
  obsoleteArrived.reset();
  if (!project)
  {
    files.clear();
    return !stop.isSet();
  }
  project->compareKep();
  // Waiting on both events lets stopJob end the job even if no report arrives. The loop checks
  // again after each wake-up.
  while (!stop.isSet() && !obsoleteArrived.isSet())
    KeEvent::waitEither(stop, obsoleteArrived, 0xffffffffu);
  // A stop wins over a list that arrived at the same time, and `files` is then left as it was.
  if (stop.isSet())
    return false;
  std::lock_guard<std::mutex> guard(obsoleteLock);
  files = std::move(obsoleteFiles);
  // A moved-from set is valid but its contents are unspecified, so it is emptied explicitly.
  obsoleteFiles.clear();
  return true;
}

void DownloaderProject::setZipSectionHandler(const std::string &section, const std::string &mountName,
                                             const Sdbind::Object &handler, bool checkSignature)
{
  auto entry = std::make_unique<ZipSectionHandler>();
  entry->mountName = mountName;
  entry->handler.assign(handler);
  entry->checkSignature = checkSignature;
  // A string handler names an event to send, while any other value is kept as a function to call.
  // isEvent records which route handleZipSections takes.
  if (handler.getType() == SDTYPE_STRING)
  {
    Sdbind::StringArg text = handler.toStringArg();
    entry->eventName.assign(text.chars, size_t(text.length));
    entry->isEvent = true;
  }
  // Declared before the guard, so it is destroyed after the lock is released: the old handler and
  // its script reference go away outside the lock. For a new section it is simply null.
  std::unique_ptr<ZipSectionHandler> previous;
  std::lock_guard<std::mutex> guard(handlersLock);
  previous = std::move(handlers[section]);
  handlers[section] = std::move(entry);
}

// True means that handlers and a manifest file were present and the sections were processed, not
// that anything was mounted.
bool DownloaderProject::handleZipSection()
{
  {
    std::lock_guard<std::mutex> guard(handlersLock);
    if (handlers.empty())
      return false;
  }
  if (!kepExists())
    return false;
  handleZipSections();
  return true;
}

void DownloaderProject::handleZipSections()
{
  {
    std::lock_guard<std::mutex> guard(handlersLock);
    if (handlers.empty())
      return;
  }
  const char *kepPath = project ? project->getKepPath() : nullptr;
  KedKepContent kep;
  if (!kepPath || !readKepManifest(KePath(kepPath), kep, KED_KEP_SECTIONS))
    return;
  FileManager *files = downloaderProjectHooks().fileManager();
  const bool onMainThread = *main_thread_flag();
  std::lock_guard<std::mutex> guard(handlersLock);
  for (const auto &entry : handlers)
  {
    const ZipSectionHandler &h = *entry.second;
    bool mounted = false;
    KePathSet mountedFiles;
    // The binary search relies on the manifest's sections being sorted by name. For sections "a"
    // and "c", a handler for "b" lands on "c", the names differ, and it is told that nothing was
    // mounted.
    auto it = std::lower_bound(kep.sections.begin(), kep.sections.end(), entry.first,
                               [](const std::pair<std::string, std::vector<uint8_t>> &s, const std::string &key)
                               { return s.first < key; });
    if (it != kep.sections.end() && it->first == entry.first && files)
      mounted = files->mountZipBuffer(h.mountName.c_str(), it->second, h.checkSignature, &mountedFiles);
    // Each handler gets a report even when its section is absent or cannot be mounted: `mounted`
    // is then false.
    if (h.isEvent)
    {
      Json::Value payload(Json::objectValue);
      payload["mounted"] = mounted;
      payload["files"] = Json::Value(Json::arrayValue);
      for (const KePath &p : mountedFiles)
        payload["files"].append(p.str());
      if (onMainThread)
        sdeventbus::send_event(h.eventName.c_str(), payload, EVENT_SOURCE);
      else
      {
        // The delayed action may run after this handler has been replaced, so it carries its own
        // copies of the event name and payload.
        std::string event = h.eventName;
        post_delayed_action(
            make_delayed_action([event, payload] { sdeventbus::send_event(event.c_str(), payload, EVENT_SOURCE); }));
      }
      continue;
    }
    // Queued under the handlers' lock: a native replacing this handler purges the queued
    // calls of the old function only after this post is in the queue.
    queueBorrowed<ScriptCbCalleeBool>(h.handler, true, mounted);
  }
}

// ---- Registry

DownloaderProjects &downloaderProjects()
{
  static DownloaderProjects registry;
  return registry;
}

DownloaderProject *getDownloaderProject(DownloaderProjects &registry, const std::string &name, const std::string &folder)
{
  // The lookup takes no lock and relies on insertion happening on the main thread alone. The lock
  // is for walkers on other threads and is held just for the insert, so the bridge is constructed
  // outside it.
  KedProjectKey key(name, KePath(folder));
  auto it = registry.find(key);
  if (it != registry.end())
    return it->second.get();
  // key.folder is used before the key is moved into the registry below. The seeding setting is
  // read from the page once, at creation; later changes come through
  // setDownloaderProjectsSeedingOn.
  auto bridge = std::make_unique<DownloaderProject>(name, key.folder, downloaderProjectHooks().pageSeedingOn());
  DownloaderProject *out = bridge.get();
  std::lock_guard<std::mutex> hold(downloaderProjectsLock());
  registry.emplace(std::move(key), std::move(bridge));
  return out;
}

std::mutex &downloaderProjectsLock()
{
  static std::mutex lock;
  return lock;
}

bool pollDownloaderProjects(DownloaderProjects &registry)
{
  bool more = false;
  // poll() stands first so that it runs for every project; with the operands swapped, the first
  // busy project would keep the others from being polled.
  for (auto &entry : registry)
    more = entry.second->poll() || more;
  return more;
}

// Projects are stopped one after another, so the waits of several busy ones add up. The exit is
// counted after the last has finished.
void stopDownloaderProjects(DownloaderProjects &registry)
{
  for (auto &entry : registry)
    entry.second->stopWithTimeout();
  downloaderProjectHooks().countStat("exit", 1);
}

void setDownloaderProjectsSeedingOn(DownloaderProjects &registry, bool on)
{
  for (auto &entry : registry)
    entry.second->setSeedingOn(on);
}

bool allDownloaderProjectsIdle(DownloaderProjects &registry)
{
  for (auto &entry : registry)
  {
    const int s = entry.second->state();
    // State 5 and seeding count as idle here, although stopWithTimeout waits for both. An empty
    // registry is idle too.
    if (s != STATE_IDLE && s != 5 && s != STATE_SEEDING)
      return false;
  }
  return true;
}

// ---- Wiring

namespace
{
ContentProject *registryProject(const std::string &name, const std::string &folder)
{
  return getDownloaderProject(downloaderProjects(), name, folder);
}
void registrySeedingOn(bool on)
{
  setDownloaderProjectsSeedingOn(downloaderProjects(), on);
}
std::string launcherGameDir()
{
  return launcher_natives::getGameDir();
}
bool pollRegistry()
{
  return pollDownloaderProjects(downloaderProjects());
}
void stopRegistry()
{
  stopDownloaderProjects(downloaderProjects());
}
} // namespace

namespace
{
// The status web server's threads read the projects while the main thread may add a
// bridge: the registry's lock keeps the walk and the insert apart.
void visitRegistryProjects(void (*visit)(IKestrun2DownloaderProject *project, void *context), void *context)
{
  // `visit` runs with the lock held, so it must not request a project that does not exist yet: the
  // insert would wait for the same lock.
  std::lock_guard<std::mutex> hold(downloaderProjectsLock());
  for (auto &entry : downloaderProjects())
    visit(entry.second->downloaderProject(), context);
}
} // namespace

// Installs plain functions bound to the one global registry. It has to run before the status
// server, content code or script host use these hooks; launcher and script host share the same
// poll function.
void wireDownloaderProjects()
{
  webStatusSource().forEachProject = visitRegistryProjects;
  contentHooks().getProject = registryProject;
  contentHooks().setSeedingOn = registrySeedingOn;
  contentHooks().gameDir = launcherGameDir;
  contentHooks().respatchStep = respatchStep;
  launcherHooks.pollDownloaderProjects = pollRegistry;
  scriptHostHooks().pollProjects = pollRegistry;
  scriptHostHooks().stopProjects = stopRegistry;
}

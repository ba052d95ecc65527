#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedPurify.h"

#include <string.h>
#include <zip.h>

#include <functional>
#include <map>
#include <memory>

#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/kedUninstall.h"
#include "updater/downloader/bt/kedUpdate.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedFolderLock.h"

namespace
{
std::atomic<bool> globalFlag{false};
const char *const TIME_MODE_WORDS[] = {"check", "ignore", "force"};
const char *const ERROR_METRICS[] = {"unknown", "access", "space", "running", "kep", "disk", "unzip", "locked", "network"};
constexpr const char *NOT_IN_PACK = "-";

bool nonEmpty(const char *s)
{
  return s && *s;
}

// A zip entry name that is absolute, climbs with ".." or is empty would place the
// unpacked file outside the archive's folder.
bool is_safe_entry_name(const char *name)
{
  if (!name || !*name || name[0] == '/' || name[0] == '\\')
    return false;
  std::string t = KePath::normalized(name);
  size_t start = 0;
  // A name made only of "." and empty components ("." or "./") names the folder itself.
  bool namesSomething = false;
  // Looks at one component at a time, so ".." is refused only as a whole component and a name like
  // "a..b" passes. After a trailing slash start equals the size: that gives one empty component,
  // and start = end + 1 then ends the loop.
  while (start <= t.size())
  {
    size_t end = t.find('/', start);
    if (end == std::string::npos)
      end = t.size();
    if (end - start == 2 && t.compare(start, 2, "..") == 0)
      return false;
    if (end > start && !(end - start == 1 && t[start] == '.'))
      namesSomething = true;
    start = end + 1;
  }
  return namesSomething;
}
} // namespace

const char *ked_error_metric_name(int code)
{
  // The code is the index into ERROR_METRICS, so a new word needs this bound raised as well. The
  // no-error value -1 gives an empty name.
  return code >= 0 && code <= 8 ? ERROR_METRICS[code] : "";
}

// ---- ClearObsolete

KedProject::ClearObsolete::~ClearObsolete()
{
  // The thread works on this object's folder and stopEvent, so it has to end before they are
  // destroyed.
  stopEvent.set();
  wait(-1);
}

// The project's own writes outside its actions (the obsolete folder cleared at its start,
// the contents cache cleaned at its end) are made only when no other launcher holds the
// game folder: that one may be moving files into either at this moment.
namespace
{
bool lock_unless_busy(KedFolderLock &lock, const KePath &folder, const char *what)
{
  if (lock.tryAcquireIfPresent(folder))
    return true;
  ke_log("Game folder %s is in use by another launcher: %s left as it is", folder.c_str(), what);
  return false;
}
} // namespace

void KedProject::ClearObsolete::run()
{
  KedFolderLock lock;
  // The lock object lives until run() returns, which keeps the folder held for the whole clearing.
  if (lock_unless_busy(lock, folder, "the obsolete folder"))
    ked_clear_obsolete_folder(folder, &stopEvent);
}

// ---- KedProject

KedProject::KedProject(KedLoader *loader, const char *name, const char *gameFolder, IKestrun2DownloaderProjectCB *cb)
    : callback(cb), owner(loader), projectName(name ? name : ""), folder(gameFolder ? gameFolder : ""), clearObsolete(folder)
{
  ke_mutex_init(&kepMutex);
  manager = new ActionManager(this, projectName);
  manager->start();
  // Set after the manager's thread has started, which works because that thread touches the
  // project only once an action has been queued.
  kepPath = KePath(folder, projectName);
  kepPath.replaceExtension(".kep");
  clearObsolete.start();
  // The polling variant's queue does not exist yet: this first report is direct.
  onStatus(0, 0);
}

// Asks the running action to stop first, since deleting the manager waits for its thread and would
// otherwise sit through the whole action. The null manager makes a second call, such as the
// destructor's, do nothing; the methods that queue or query actions use manager unchecked and must
// not be called after this.
void KedProject::joinActions()
{
  if (!manager)
    return;
  manager->cancelPending();
  delete manager;
  manager = nullptr;
}

KedProject::~KedProject()
{
  // No action may be running past this point: the cache cleaning below reads content without
  // taking kepMutex.
  joinActions();
  error = -1;
  clearErrorText();
  KedFolderLock lock;
  if (!cacheFolder.empty() && lock_unless_busy(lock, folder, "the contents cache"))
    cleanContentsCache();
  ke_mutex_destroy(&kepMutex);
}

// Moves cached files the manifest doesn't list to the obsolete folder, and removes the cache's
// folders only if no file is left in it. With no manifest loaded, content is empty and every
// cached file counts as unlisted.
void KedProject::cleanContentsCache()
{
  KePathSet files = ke_find_files(cacheFolder, "*", true);
  bool incomplete = false;
  for (const KePath &f : files)
  {
    bool listed = false;
    for (const auto &m : content.files)
      if (KePath(cacheFolder, m.path.str()) == f)
      {
        listed = true;
        break;
      }
    if (listed || !moveToObsoleteFolder(f, folder))
      incomplete = true;
  }
  if (incomplete)
    return;
  KePathSet folders = ke_find_folders(cacheFolder, "*", true);
  bool all = true;
  // In reverse order a subfolder comes before its parent, which must be empty to go. The delete
  // call stands before "&& all" so that one failure doesn't keep the remaining folders from being
  // tried.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    all = ke_delete_folder(*it) && all;
  if (all)
    ke_delete_folder(cacheFolder);
}

bool KedProject::getNetStatus(KedNetStatus *status)
{
  return status && manager->currentNetStatus(status);
}

IKestrun2DownloaderPeers *KedProject::getPeers()
{
  return manager->currentPeers();
}

IKestrun2Kep *KedProject::getKep()
{
  // Mode 0 leaves the files' status values alone; the mode 1 an action uses would reset them.
  if (!loadKep(0))
    return nullptr;
  KedKepStatus *s = new KedKepStatus;
  KeMutexLock lock(&kepMutex);
  s->assign(content);
  return s;
}

// Only asks the action to stop: it may still be running when this returns. Setting error to -1
// matters because setError() reports changes only, so the same code is reported again after a
// stop.
void KedProject::stop()
{
  manager->cancelPending();
  error = -1;
  clearErrorText();
}

const char *KedProject::getLastErrorText()
{
  std::lock_guard<std::mutex> lock(errorTextMutex);
  // The caller gets a pointer into this copy, so text appended by the action's thread doesn't
  // disturb it. It holds until the next call of this method.
  errorTextShown = errorText;
  return errorTextShown.c_str();
}

void KedProject::appendErrorText(const std::string &text)
{
  std::lock_guard<std::mutex> lock(errorTextMutex);
  errorText += text;
}

void KedProject::clearErrorText()
{
  std::lock_guard<std::mutex> lock(errorTextMutex);
  errorText.clear();
}

void KedProject::cancelActions()
{
  manager->cancelPending();
}

bool KedProject::pause()
{
  if (state.load() != KE2_STATE_DOWNLOADING)
    return false;
  manager->pauseCurrent();
  return true;
}

bool KedProject::resume()
{
  manager->resumeCurrent();
  return true;
}

bool KedProject::isPaused()
{
  return manager->isCurrentPaused();
}

// Packs are applied before the action is handed over, because its init() may run at once on the
// other thread and reads the enabled tags. The manager owns the action from here on and deletes
// it.
void KedProject::queueAction(Action *action)
{
  if (enableAllPacksSwitch)
    applyAllPacks();
  manager->setPending(action);
}

void KedProject::checkFast()
{
  // setPending() would stop the current action anyway; stop() adds the clearing of the last error
  // and its text, which update(), seed() and purify() leave in place.
  stop();
  queueAction(new CheckFast(this));
}

void KedProject::compareKep()
{
  // A new manifest came: the download that follows needs the session, which takes a
  // while to make (its TLS context reads the system's certificates), and the manifest
  // as libtorrent's torrent, which takes a while to parse for a game of many files.
  if (owner)
  {
    owner->createSessionAhead();
    std::shared_ptr<KedTorrentAhead> ahead = std::make_shared<KedTorrentAhead>(kepPath);
    {
      KeMutexLock lock(&kepMutex);
      torrentAhead.swap(ahead);
    }
    // An earlier parse still running is waited for here, not under the lock.
    ahead.reset();
  }
  queueAction(new KepCompare(this));
}

std::shared_ptr<KedTorrentAhead> KedProject::takeTorrentAhead()
{
  KeMutexLock lock(&kepMutex);
  return std::move(torrentAhead);
}

void KedProject::download()
{
  // Without a loader the call ends with a log line: no action is queued and the callback hears
  // nothing.
  if (!owner)
  {
    ke_log("Action \"%s\" is not available", "download");
    return;
  }
  stop();
  queueAction(new Download(this));
}

void KedProject::update()
{
  if (!owner)
  {
    ke_log("Action \"%s\" is not available", "update");
    return;
  }
  queueAction(new Update(this));
}

void KedProject::seed()
{
  if (!owner)
  {
    ke_log("Action \"%s\" is not available", "seed");
    return;
  }
  queueAction(new Seed(this));
}
void KedProject::uninstall()
{
  queueAction(new Uninstall(this));
}

namespace
{
std::set<std::string> non_null_set(const char *const *texts, int count)
{
  std::set<std::string> set;
  // A null array gives an empty set whatever the count; null entries are skipped and duplicates
  // merge.
  for (int i = 0; texts && i < count; i++)
    if (texts[i])
      set.insert(texts[i]);
  return set;
}
} // namespace

void KedProject::purify(const char *const *paths, int count)
{
  queueAction(new Purify(this, non_null_set(paths, count)));
}

void KedProject::purifyEx(const char *const *files, int fileCount, const char *const *folders, int folderCount)
{
  queueAction(new Purify(this, non_null_set(files, fileCount), non_null_set(folders, folderCount)));
}

bool KedProject::partialDownload(const char *const *paths, int count)
{
  if (!paths || count <= 0)
    return false;
  {
    std::lock_guard<std::mutex> g(requestsLock);
    for (int i = 0; i < count; i++)
      if (nonEmpty(paths[i]))
        partialDownloadRequests.insert(paths[i]);
    // Tests the collected set, not this call's paths: requests stored earlier are enough to go on,
    // even if the new ones are all empty.
    if (partialDownloadRequests.empty())
      return false;
  }
  // While something is going on no action is queued. The paths stay stored for partialRequests(),
  // and the result says whether the current action is a download.
  if (state.load() != KE2_STATE_UNKNOWN)
    return currentAs(KED_KIND_DOWNLOAD) != nullptr;
  if (!owner)
  {
    ke_log("Action \"%s\" is not available", "partial download");
    return false;
  }
  queueAction(new PartialDownload(this));
  return true;
}

std::set<std::string> KedProject::partialRequests()
{
  std::lock_guard<std::mutex> g(requestsLock);
  return partialDownloadRequests;
}

void KedProject::clearPartialRequests()
{
  std::lock_guard<std::mutex> g(requestsLock);
  partialDownloadRequests.clear();
}

void KedProject::setKepCacheFolder(const char *f)
{
  if (!nonEmpty(f))
  {
    cacheFolder = KePath();
    ke_log(".kep contents caching off");
    return;
  }
  cacheFolder = folder.resolve(KePath(f));
  ke_log("Using .kep contents cache in %s", cacheFolder.c_str());
}

void KedProject::enablePackTag(const std::string &pack)
{
  enabledPacks.insert(pack);
  enabledTags.insert(ked_pack_tag(pack));
  // Lets the next buildSelection() list the skipped files again, since the selection has changed.
  // The other setters that change it do the same.
  skippedFilesLogged = false;
  ke_log("Enable pack %s", pack.c_str());
}

void KedProject::enablePack(const char *pack)
{
  if (nonEmpty(pack))
    enablePackTag(pack);
}

void KedProject::enablePartialPack(const char *pack)
{
  if (!nonEmpty(pack))
    return;
  // Kept apart from enabledTags: isFileSelected() takes files of such a pack only if they already
  // exist on disk.
  partialPackTags.insert(ked_pack_tag(pack));
  skippedFilesLogged = false;
  ke_log("Enable partial pack %s", pack);
}

void KedProject::enableTag(const char *tag)
{
  if (!nonEmpty(tag))
    return;
  enabledTags.insert(tag);
  skippedFilesLogged = false;
  ke_log("Enable tag %s", tag);
}

void KedProject::enableContentPacks(const char *f)
{
  if (!nonEmpty(f))
  {
    packsFolder.clear();
    ke_log("Content packs list clear");
    return;
  }
  packsFolder = f;
  // With the all-packs switch on, the request files are not read: applyAllPacks() makes the
  // selection when an action is queued.
  if (enableAllPacksSwitch)
    return;
  // The request files replace the earlier choice, including tags set through enableTag(), so such
  // tags have to be enabled after this call.
  enabledPacks.clear();
  enabledTags.clear();
  skippedFilesLogged = false;
  ke_log("Looking for content pack requests in %s", f);
  for (const KePath &r : ke_find_files(KePath(packsFolder), "*.rq2", false))
  {
    ke_log("Found pack request %s", r.c_str());
    enablePack(ked_pack_request_name(r).c_str());
  }
  for (const KePath &r : ke_find_files(KePath(packsFolder), "*.rqp", false))
  {
    ke_log("Found partial pack request %s", r.c_str());
    enablePartialPack(ked_pack_request_name(r).c_str());
  }
}

// Rebuilds the selection from the manifest's pack list; if the manifest is missing or unreadable,
// the old selection stays.
void KedProject::applyAllPacks()
{
  if (!ke_file_exists(kepPath))
  {
    ke_log("Couldn't enable all packs due to %s file is missing", kepPath.c_str());
    return;
  }
  if (!loadKep(1))
  {
    ke_log("Couldn't enable all packs due to %s file error", kepPath.c_str());
    return;
  }
  // With priorities set, packs are added unless their priority is 0; a pack without a priority is
  // added too. For packs a, b and c with a at 0 and b at 5, b and c are added. Packs enabled
  // earlier stay, while the other branch replaces the whole set.
  if (!packPriorities.empty())
  {
    for (const std::string &p : content.packs)
    {
      auto it = packPriorities.find(p);
      if (it == packPriorities.end() || it->second != 0)
        enabledPacks.insert(p);
    }
  }
  else
    enabledPacks = content.packs;
  // The tags are derived again from the packs alone, so a tag set through enableTag() doesn't
  // survive this.
  enabledTags.clear();
  for (const std::string &p : enabledPacks)
  {
    enabledTags.insert(ked_pack_tag(p));
    ke_log("Enable pack %s", p.c_str());
  }
  skippedFilesLogged = false;
}

void KedProject::setPackPriority(const char *pack, int priority)
{
  if (!nonEmpty(pack))
    return;
  // Stored for applyAllPacks() and also passed to the action now running, if there is one.
  packPriorities[pack] = priority;
  manager->setPackPriority(pack, unsigned(priority));
}

// Sums over the manifest already in memory and doesn't load it, so the result is 0 before a load;
// getPacksFilesSize() loads it first.
int64_t KedProject::getPackFilesSize(const char *pack)
{
  if (!nonEmpty(pack))
    return 0;
  KeMutexLock lock(&kepMutex);
  KedNoCaseSet tag = {ked_pack_tag(pack)};
  int64_t sum = 0;
  for (const auto &f : content.files)
    if (f.inPack && f.hasAnyTag(tag))
      sum += packedSize(f);
  return sum;
}

int64_t KedProject::getPacksFilesSize(const char *const *packs, int count)
{
  if (!loadKep(0))
    return 0;
  KedNoCaseSet tags;
  bool outside = false;
  for (int i = 0; packs && i < count; i++)
  {
    if (!packs[i])
      continue;
    // The entry "-" asks for the files outside packs: {"-", "hd"} sums those and the files of pack
    // hd. A file that belongs to two of the listed packs is still counted once, as the loop below
    // goes over files.
    if (strcmp(packs[i], NOT_IN_PACK) == 0)
      outside = true;
    else
      tags.insert(ked_pack_tag(packs[i]));
  }
  KeMutexLock lock(&kepMutex);
  int64_t sum = 0;
  for (const auto &f : content.files)
    if (f.inPack ? f.hasAnyTag(tags) : outside)
      sum += packedSize(f);
  return sum;
}

void KedProject::setPacksOnly()
{
  packsOnly = true;
  skippedFilesLogged = false;
}

void KedProject::setFileTimeCheckMode(int mode)
{
  timeCheckMode = mode;
  ke_log("File time check mode set to %s", mode >= 0 && mode <= 2 ? TIME_MODE_WORDS[mode] : "");
}

void KedProject::setGlobalFlag()
{
  globalFlag = true;
}

void KedProject::addBinaryVariant(const char *name)
{
  if (nonEmpty(name))
    ked_add_binary_variant(name);
}

void KedProject::setPreviousKepPath(const char *path)
{
  // An empty path is accepted and brings back the default name that loadPreviousKep() derives from
  // kepPath.
  if (path)
    previousKepPath = path;
}

void KedProject::addProtectedFile(const char *path)
{
  if (nonEmpty(path))
    protectedFiles.insert(folder.resolve(KePath(path)));
}

void KedProject::copyEnabledPacks(IKestrun2DownloaderProject *other)
{
  if (!other)
    return;
  // Replaces this project's packs and tags instead of merging them; partial packs are not taken
  // over. Another implementation of the interface leaves them unchanged.
  if (KedProject *p = dynamic_cast<KedProject *>(other))
  {
    enabledPacks = p->enabledPacks;
    enabledTags = p->enabledTags;
  }
  skippedFilesLogged = false;
}

void KedProject::addCleanupMask(const char *mask)
{
  if (nonEmpty(mask))
    cleanupMasks.insert(mask);
}

void KedProject::addCleanupIgnoreMask(const char *mask)
{
  if (nonEmpty(mask))
    cleanupIgnoreMasks.insert(mask);
}

bool KedProject::stopCurrent()
{
  return manager->stopCurrent();
}

KedRtti *KedProject::currentAs(int kind)
{
  return manager->currentAs(kind);
}

// ---- reports (plain project: straight to the callback)

void KedProject::onStatus(int newState, int previous)
{
  callback->onStatus(newState, previous);
}
void KedProject::onProgress(float percentage)
{
  callback->onProgress(percentage);
}
void KedProject::onError(int code)
{
  callback->onError(code);
}
void KedProject::onNetStatus(const KedNetStatus *status)
{
  callback->onNetStatus(status);
}

void KedProject::onTerminated()
{
  // The callback hears of the end before the state goes to 0. Unlike finishIdle(), this reports
  // the status even if the state was 0 already.
  callback->onTerminated();
  int previous = state.exchange(0);
  onStatus(0, previous);
}

void KedProject::onCheckDone(KedStrings *broken)
{
  // A null list means the check found nothing broken. Otherwise the list is released here after
  // the callback, so the caller must not use it again.
  if (!broken)
  {
    callback->onCheckDone();
    return;
  }
  callback->onCheckFailed(broken);
  broken->release();
}

void KedProject::onDownloadDone()
{
  callback->onDownloadDone();
}
void KedProject::onUninstallDone()
{
  callback->onUninstallDone();
}
void KedProject::onPurifyDone()
{
  callback->onPurifyDone();
}

void KedProject::onFilesToDownload(KedStrings *files, int64_t toDownload, int64_t total)
{
  if (!files)
    return;
  // The list is consumed: the callback has to take what it needs during this call, as the release
  // follows at once.
  callback->onFilesToDownload(files);
  files->release();
  callback->onDownloadSize(toDownload, total);
}

void KedProject::onPackComplete(const char *pack)
{
  callback->onPackComplete(pack);
}

void KedProject::onFileDone(const KedKepContent::File &file, int index, int *status)
{
  callback->onFileDone(file.path.c_str(), index, status);
}

void KedProject::onTorrentPause(int paused)
{
  callback->onTorrentPause(paused);
}

void KedProject::onObsoleteFiles(KedStrings *files)
{
  callback->onObsoleteFiles(files);
  if (files)
    files->release();
}

// ---- state, error, manifest, selection

void KedProject::setState(int newState, bool force)
{
  int previous = state.load();
  // Repeated states are not reported unless forced.
  if (!force && previous == newState)
    return;
  state = newState;
  onStatus(newState, previous);
}

void KedProject::setError(int code)
{
  // The exchange stores the code and compares it with the old one in a single step, so two threads
  // setting the same code report it once.
  if (error.exchange(code) != code)
    onError(code);
}

void KedProject::finishIdle()
{
  // Resets to idle without a terminated report: the callback hears only of a state change, and the
  // error is cleared silently.
  int previous = state.exchange(0);
  if (previous != 0)
    onStatus(0, previous);
  error = -1;
  clearErrorText();
}

// Loads the manifest into content, or keeps the loaded one while the file's size and time are
// unchanged. Mode 1 also resets each file's status for a new action. A failed load leaves content
// empty, which makes the next call read the file again.
bool KedProject::loadKep(int mode)
{
  KeMutexLock lock(&kepMutex);
  int64_t size = ke_file_size(kepPath), time = ke_file_mtime(kepPath);
  // A missing file reports a negative size. As 0 it no longer matches the size of a manifest
  // loaded before, so the stale content is dropped.
  if (size < 0)
    size = 0;
  if (!content.files.empty() && size == kepSize && time == kepTime)
  {
    if (mode == 1)
      for (auto &f : content.files)
        f.status = 0;
    ke_log("Using previously loaded %s", kepPath.c_str());
    return true;
  }
  content.clear();
  kepSize = kepTime = 0;
  kepError.clear();
  if (!readKepManifest(kepPath, content, KED_KEP_PIECES, &kepError))
  {
    content.clear();
    return false;
  }
  // These values were taken before the read: if the file is replaced during it, the next call sees
  // a difference and loads again.
  kepSize = size;
  kepTime = time;
  skippedFilesLogged = false;
  return true;
}

std::string KedProject::kepLoadError()
{
  KeMutexLock lock(&kepMutex);
  return kepError;
}

bool KedProject::loadPreviousKep(KedKepContent &previous)
{
  KePath path = previousKepPath.empty() ? ked_old_kep_path(kepPath) : KePath(previousKepPath);
  if (!ke_file_exists(path))
  {
    ke_log("File %s doesn't exist", path.c_str());
    return false;
  }
  // Read without KED_KEP_PIECES: the comparison in selectChangedFiles() needs just paths and
  // hashes.
  if (!readKepManifest(path, previous, 0))
  {
    ke_log("Couldn't load %s", path.c_str());
    return false;
  }
  return true;
}

bool KedProject::isFileSelected(size_t index)
{
  if (index >= content.files.size())
    return false;
  KedKepContent::File &f = content.files[index];
  bool tagged = f.hasAnyTag(enabledTags);
  bool inPack = false;
  for (const std::string &t : f.tags)
    if (ked_is_pack_tag(t))
      inPack = true;
  // A file outside packs is taken by default; with packsOnly it needs an enabled tag. A file in a
  // pack always needs its tag enabled, or a partial pack and a copy on disk.
  if (!inPack)
    return tagged || !packsOnly;
  if (tagged)
    return true;
  if (!f.hasAnyTag(partialPackTags))
    return false;
  // Below zero means not looked up yet. The answer is kept with the loaded manifest, so a file
  // that appears or is moved while an action works doesn't change the selection halfway.
  if (f.presentAnswer < 0)
  {
    bool present = ke_file_exists(KePath(folder, f.path.str())) ||
                   (!cacheFolder.empty() && ke_file_exists(KePath(cacheFolder, f.path.str())));
    if (present)
      ke_log("Additional download %s", f.path.c_str());
    f.presentAnswer = present ? 1 : 0;
  }
  return f.presentAnswer == 1;
}

IKestrun2String *KedProject::translateZipPath(const char *dest, const char *entry, int unpackType)
{
  return callback->translateZipPath(dest, entry, unpackType);
}

// ---- Action

KedProject::Action::Action(KedProject *p, const char *name) : project(p), actionName(name ? name : "") {}

KedProject::Action::~Action()
{
  ke_log("%s destructor", actionName.c_str());
}

// Reports the end to the callback and doesn't set stopEvent; that event is what the manager sets
// to make an action end.
void KedProject::Action::stop()
{
  ke_log("Action \"%s\" stopped", actionName.c_str());
  project->onTerminated();
}

bool KedProject::Action::init()
{
  // A false result here or from buildSelection() makes ActionManager::run() report KE2_ERROR_KEP
  // instead of running the action.
  if (!project->loadKep(1))
    return false;
  return buildSelection();
}

bool KedProject::Action::buildSelection()
{
  const auto &files = project->kep().files;
  // Bit i stands for file i of the manifest, so the bitmap holds only as long as that manifest
  // stays loaded.
  selected.resize(files.size());
  if (project->isChangedFilesOnly())
  {
    // Without a readable previous manifest this fails, and init() with it: there is no fallback to
    // the full selection.
    if (!selectChangedFiles(selected, nullptr) || stopped())
      return false;
    if (!project->skippedFilesLogged)
      for (size_t i = 0; i < files.size(); i++)
        if (!selected.test(i))
          ke_log("Skipped file %s", files[i].path.c_str());
  }
  else
  {
    for (size_t i = 0; i < files.size(); i++)
    {
      if (project->isFileSelected(i))
        selected.set(i);
      else if (!project->skippedFilesLogged)
        ke_log("Skipped file %s", files[i].path.c_str());
    }
  }
  project->skippedFilesLogged = true;
  return true;
}

bool KedProject::Action::selectChangedFiles(KedBitmap &bitmap, KedKepContent *previous)
{
  const auto &files = project->kep().files;
  bitmap.resize(files.size());
  std::unique_ptr<KedKepContent> own;
  // A caller that needs the old manifest afterwards passes its own object; otherwise a temporary
  // one serves.
  if (!previous)
  {
    own.reset(new KedKepContent);
    previous = own.get();
  }
  if (!project->loadPreviousKep(*previous))
    return false;
  if (stopped())
    return false;
  std::map<KePath, size_t> current;
  for (size_t i = 0; i < files.size(); i++)
    if (project->isFileSelected(i))
      current[files[i].path] = i;
  // Takes out what is unchanged. If the old manifest had a with hash 1 and b with hash 2, and the
  // new one has a with 1, b with 3 and a new c, then a is erased and b and c get their bits. Files
  // found only in the old manifest are ignored.
  for (const auto &p : previous->files)
  {
    auto it = current.find(p.path);
    if (it != current.end() && files[it->second].hash == p.hash)
      current.erase(it);
  }
  for (const auto &c : current)
    bitmap.set(c.second);
  return true;
}

bool KedProject::Action::processZipSection(const KePath &zipPath, int unpackType)
{
  if (stopped())
    return false;
  // The text is shown to the user, so what an earlier archive left must not mix with this one's.
  project->clearErrorText();
  ke_log("Processing %s...", zipPath.c_str());
  int err = 0;
  zip_t *archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  if (!archive)
  {
    ke_log("Couldn't open %s, error %d", zipPath.c_str(), err);
    return false;
  }
  // zip_discard closes the archive without writing to it. Entries are opened and closed inside the
  // walk, before this holder lets the archive go.
  std::unique_ptr<zip_t, void (*)(zip_t *)> archiveHolder(archive, [](zip_t *a) { zip_discard(a); });
  if (stopped())
    return false;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  ke_log("%lld files in %s", (long long)count, zipPath.fileName().c_str());
  KePath base = zipPath.parent();
  // Hands each entry the walk takes to `take`, in order: false when the walk ends early
  // (a read error, a stop, or `take` refusing the entry). Entries without a name or a
  // size, and empty ones, are left out.
  auto walk = [&](const std::function<bool(zip_int64_t, const zip_stat_t &)> &take)
  {
    for (zip_int64_t i = 0; i < count; i++)
    {
      zip_stat_t st;
      if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0)
      {
        ke_log("Couldn't read %s due to: %s", zipPath.c_str(), zip_strerror(archive));
        return false;
      }
      if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
        continue;
      if (stopped())
        return false;
      // Directory entries have size 0, so this leaves them out as well.
      if (st.size != 0 && !take(i, st))
        return false;
    }
    return true;
  };
  // Every name is checked before the first entry is unpacked: the first unpacked entry
  // may empty its destination folder, and a bad name after good ones would leave the
  // section half unpacked over the files it replaced.
  const bool namesSafe = walk(
      [&](zip_int64_t, const zip_stat_t &st)
      {
        if (is_safe_entry_name(st.name))
          return true;
        ke_log("Unsafe entry name %s in %s", st.name, zipPath.c_str());
        project->appendErrorText("The archive " + zipPath.fileName().str() + " holds an unsafe entry name " + st.name + "\n" +
                                 KePath(base, st.name).str());
        return false;
      });
  if (!namesSafe)
    return false;
  const bool unpacked = walk(
      [&](zip_int64_t i, const zip_stat_t &st)
      {
        zip_file_t *entry = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (!entry)
        {
          ke_log("Couldn't open file %s in %s. Error %d (%s)", st.name, zipPath.c_str(),
                 zip_error_code_zip(zip_get_error(archive)), zip_strerror(archive));
          return false;
        }
        std::unique_ptr<zip_file_t, void (*)(zip_file_t *)> entryHolder(entry, [](zip_file_t *f) { zip_fclose(f); });
        KePath dest(base, st.name);
        if (!stopped())
        {
          // A null answer keeps the default place beside the archive. The translated text is
          // copied into dest before its release.
          if (IKestrun2String *t = project->translateZipPath(dest.c_str(), st.name, unpackType))
          {
            KePath translated(std::string(t->text(), t->length()));
            ke_log("%s translated to %s", dest.c_str(), translated.c_str());
            dest = translated;
            t->release();
          }
        }
        // Once stopped, the entry is not handled and no error text is added: the return at the end
        // then finishes the walk quietly.
        if (!stopped() && !handleZipEntry(entry, dest, st, unpackType))
        {
          ke_log("Stop processing %s", zipPath.c_str());
          project->appendErrorText("Couldn't unpack " + std::string(st.name) + " from the archive " + zipPath.fileName().str() +
                                   "\n" + dest.str());
          return false;
        }
        return !stopped();
      });
  if (!unpacked)
    return false;
  ke_log("%s done", zipPath.c_str());
  return true;
}

// ---- ActionManager

KedProject::ActionManager::ActionManager(KedProject *p, const std::string &projectName)
    : KeBetterThread((projectName + " action manager").c_str()), project(p)
{
  ke_mutex_init(&mutex);
}

KedProject::ActionManager::~ActionManager()
{
  // This stops the thread's loop, not the action in progress, which is why joinActions() calls
  // cancelPending() first. A pending action can be left over, as run() checks stopEvent before
  // taking one, so it is deleted here once the thread is gone.
  stopEvent.set();
  wait(-1);
  delete pending;
  delete current;
  ke_mutex_destroy(&mutex);
}

void KedProject::ActionManager::run()
{
  for (;;)
  {
    KeEvent::waitEither(stopEvent, wake, 0xffffffffu);
    if (stopEvent.isSet())
      return;
    // Reset before pending is read: an action queued after this point sets the event again. The
    // other way round, its wake-up could be wiped out and the action left waiting.
    wake.reset();
    Action *action;
    {
      KeMutexLock lock(&mutex);
      if (pending)
      {
        ke_log("Going to action \"%s\"", pending->name().c_str());
        current = pending;
        pending = nullptr;
      }
      // Used below without the mutex, which works because current is deleted on this thread alone
      // while it runs. A wake-up with nothing pending finds null here and goes back to waiting.
      action = current;
    }
    if (action)
    {
      // Every action may write into the game folder: it runs only while no other
      // launcher's does. A stopped wait drops the action like a cancelled one.
      KedFolderLock folderLock;
      const KedFolderLock::Result locked =
          folderLock.acquire(project->folder, action->stopEvent, [&] { project->setState(KE2_STATE_PREPARING, false); });
      if (locked != KedFolderLock::TAKEN)
      {
        // Only a busy folder is an error to report; a wait ended by the action's stopEvent just
        // puts the state back.
        if (locked == KedFolderLock::BUSY)
        {
          project->clearErrorText();
          project->appendErrorText(ked_folder_locked_text(project->folder));
          project->setError(KE2_ERROR_FILE_LOCKED);
        }
        project->setState(KE2_STATE_UNKNOWN, false);
        ke_log("Delete unlocked action \"%s\"", action->name().c_str());
      }
      else if (action->init())
      {
        action->run();
        ke_log("Delete complete action \"%s\"", action->name().c_str());
      }
      else
      {
        // The launcher shows the reason beside the error: the log alone is not seen.
        project->clearErrorText();
        project->appendErrorText(project->kepLoadError());
        project->setError(KE2_ERROR_KEP);
        ke_log("Delete uninited action \"%s\"", action->name().c_str());
      }
      // Deleted under the mutex, so the methods below that reach current while holding it find
      // either a live action or null.
      KeMutexLock lock(&mutex);
      delete current;
      current = nullptr;
    }
  }
}

// Takes ownership of the action and keeps at most one waiting, the latest. If B and then C are
// queued while A runs, B is deleted without running, A is asked to stop, and C starts once A has
// ended.
void KedProject::ActionManager::setPending(Action *action)
{
  KeMutexLock lock(&mutex);
  if (pending)
  {
    ke_log("Pending action \"%s\" cancelled before run", pending->name().c_str());
    delete pending;
  }
  pending = action;
  if (current)
    current->stopEvent.set();
  wake.set();
}

void KedProject::ActionManager::cancelPending()
{
  KeMutexLock lock(&mutex);
  if (pending)
  {
    ke_log("Pending action \"%s\" cancelled before run", pending->name().c_str());
    delete pending;
    pending = nullptr;
  }
  // The current action is only signalled; run() deletes it after it returns.
  if (current)
    current->stopEvent.set();
}

bool KedProject::ActionManager::stopCurrent()
{
  KeMutexLock lock(&mutex);
  if (current)
  {
    current->stopEvent.set();
    wake.set();
  }
  // True if no other action is waiting to follow the one being stopped.
  return pending == nullptr;
}

void KedProject::ActionManager::addForcedPeers(const std::set<std::string> &peers)
{
  KeMutexLock lock(&mutex);
  // Peers given while no action runs are dropped, not kept for the next one.
  if (current)
    current->addForcedPeers(peers);
}

void KedProject::ActionManager::pauseCurrent()
{
  KeMutexLock lock(&mutex);
  if (current)
    current->pause();
}

void KedProject::ActionManager::resumeCurrent()
{
  KeMutexLock lock(&mutex);
  if (current)
    current->resume();
}

bool KedProject::ActionManager::isCurrentPaused()
{
  KeMutexLock lock(&mutex);
  return current && current->isPaused();
}

void KedProject::ActionManager::setPackPriority(const char *pack, unsigned priority)
{
  KeMutexLock lock(&mutex);
  if (current)
    current->setPackPriority(pack, priority);
}

bool KedProject::ActionManager::currentNetStatus(KedNetStatus *status)
{
  KeMutexLock lock(&mutex);
  // asKind() gives null for other actions, so the cast to Download is made only for a download.
  // The mutex is held through the call, which keeps the action from being deleted during it.
  KedRtti *d = current ? current->asKind(KED_KIND_DOWNLOAD) : nullptr;
  return d && static_cast<Download *>(d)->getNetStatus(status);
}

IKestrun2DownloaderPeers *KedProject::ActionManager::currentPeers()
{
  KeMutexLock lock(&mutex);
  KedRtti *d = current ? current->asKind(KED_KIND_DOWNLOAD) : nullptr;
  return d ? static_cast<Download *>(d)->makePeersInfo() : nullptr;
}

KedRtti *KedProject::ActionManager::currentAs(int kind)
{
  KeMutexLock lock(&mutex);
  // The mutex is released on return, so the pointer can dangle once the action ends. Beyond a null
  // test, as in partialDownload(), use it only where the action can't end meanwhile, such as from
  // its own run().
  return current ? current->asKind(kind) : nullptr;
}

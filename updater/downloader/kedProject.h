// A downloader project: one game folder and the name of its ".kep" manifest, the
// caller's pack and tag selection, the state and last error, and one action thread on
// which every operation that touches the folder runs as an action. Reports go to the
// launcher's callback, directly or (KedProjectPoll) through polled messages.
#pragma once
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/core/keThread.h"
#include "updater/downloader/kedKep.h"
#include "updater/downloader/kedPeers.h"
#include "updater/downloader/kedProjectCB.h"
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

class KedLoader;
class KedTorrentAhead;
struct zip_file;
struct zip_stat;

enum KedProjectState
{
  KE2_STATE_UNKNOWN = 0,
  KE2_STATE_CHECKING = 1,
  KE2_STATE_PREPARING = 2,
  KE2_STATE_COPYING = 3,
  KE2_STATE_DOWNLOADING = 4,
  KE2_STATE_DONE = 5,
  KE2_STATE_SEEDING = 6,
  KE2_STATE_DOWNLOADING_KEP = 7,
  KE2_STATE_PATCH_PREPARING = 8,
  KE2_STATE_PATCH_GAMERES = 9,
  KE2_STATE_PATCH_TEX = 10,
  KE2_STATE_PATCH_FINISHING = 11,
};

enum ProjectErrorCode
{
  KE2_ERROR_NONE = -1,
  KE2_ERROR_UNKNOWN = 0,
  KE2_ERROR_ACCESS_RIGHTS = 1,
  KE2_ERROR_SPACE = 2,
  KE2_ERROR_RUNNING = 3,
  KE2_ERROR_KEP = 4,
  KE2_ERROR_DISK = 5,
  KE2_ERROR_UNPACKING_ARCHIVE = 6,
  KE2_ERROR_FILE_LOCKED = 7,
  KE2_ERROR_NETWORK = 8,
};

// The metric name of an error code ("unknown" .. "network"); empty for others.
const char *ked_error_metric_name(int code);

class IKestrun2DownloaderProject
{
public:
  virtual int getState() = 0;
  virtual bool getNetStatus(KedNetStatus *status) = 0;
  virtual IKestrun2DownloaderPeers *getPeers() = 0;
  virtual IKestrun2Kep *getKep() = 0;
  virtual const char *getKepPath() = 0;
  virtual bool poll() = 0;
  virtual void stop() = 0;
  virtual void cancel() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool isPaused() = 0;
  virtual void checkFast() = 0;
  virtual void download() = 0;
  virtual bool partialDownload(const char *const *paths, int count) = 0;
  virtual void update() = 0;
  virtual void seed() = 0;
  virtual void uninstall() = 0;
  virtual void purify(const char *const *paths, int count) = 0;
  virtual void purifyEx(const char *const *files, int fileCount, const char *const *folders, int folderCount) = 0;
  virtual void setKepCacheFolder(const char *folder) = 0;
  virtual void enableContentPacks(const char *folder) = 0;
  virtual void enablePack(const char *pack) = 0;
  virtual void enableTag(const char *tag) = 0;
  virtual void enableAllPacks() = 0;
  virtual void setPackPriority(const char *pack, int priority) = 0;
  virtual int64_t getPackFilesSize(const char *pack) = 0;
  virtual int64_t getPacksFilesSize(const char *const *packs, int count) = 0;
  virtual void setChangedFilesOnly() = 0;
  virtual void setPacksOnly() = 0;
  virtual void setFileTimeCheckMode(int mode) = 0;
  virtual void setGlobalFlag() = 0;
  virtual void disableFileTruncate() = 0;
  virtual void addBinaryVariant(const char *name) = 0;
  virtual void resetFastCheckResult() = 0;
  virtual void setPreviousKepPath(const char *path) = 0;
  virtual void addProtectedFile(const char *path) = 0;
  virtual void copyEnabledPacks(IKestrun2DownloaderProject *other) = 0;
  virtual void addCleanupMask(const char *mask) = 0;
  virtual void addCleanupIgnoreMask(const char *mask) = 0;
  virtual const char *getLastErrorText() = 0;
  virtual void compareKep() = 0;
  virtual bool stopCurrent() = 0;

protected:
  virtual ~IKestrun2DownloaderProject() = default;
};

// A bitmap of manifest entries: bit i of word i / 64.
struct KedBitmap
{
  std::vector<uint64_t> words;
  size_t bits = 0;
  void resize(size_t n)
  {
    bits = n;
    words.assign((n + 63) / 64, 0);
  }
  void clear() { words.clear(), bits = 0; }
  bool test(size_t i) const { return i < bits && (words[i / 64] >> (i % 64) & 1); }
  void set(size_t i)
  {
    if (i < bits)
      words[i / 64] |= uint64_t(1) << (i % 64);
  }
  void reset(size_t i)
  {
    if (i < bits)
      words[i / 64] &= ~(uint64_t(1) << (i % 64));
  }
};

class KedProject : public IKestrun2DownloaderProject
{
public:
  class Action;
  class ActionManager;
  class CheckFast;
  class KepCompare;
  class Purify;
  class Download;
  class Uninstall;
  class Update;
  class PartialDownload;
  class Seed;
  class ClearObsolete : public KeBetterThread
  {
  public:
    explicit ClearObsolete(const KePath &folder) : KeBetterThread("Clear .obsolete"), folder(folder) {}
    ~ClearObsolete() override;
    void run() override;

  private:
    KePath folder;
  };

  KedProject(KedLoader *loader, const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb);
  ~KedProject() override;

  // IKestrun2DownloaderProject
  int getState() override { return state.load(); }
  bool getNetStatus(KedNetStatus *status) override;
  IKestrun2DownloaderPeers *getPeers() override;
  IKestrun2Kep *getKep() override;
  const char *getKepPath() override { return kepPath.c_str(); }
  bool poll() override { return false; }
  void stop() override;
  void cancel() override { cancelActions(); }
  bool pause() override;
  bool resume() override;
  bool isPaused() override;
  void checkFast() override;
  void download() override;
  bool partialDownload(const char *const *paths, int count) override;
  void update() override;
  void seed() override;
  void uninstall() override;
  void purify(const char *const *paths, int count) override;
  void purifyEx(const char *const *files, int fileCount, const char *const *folders, int folderCount) override;
  void setKepCacheFolder(const char *folder) override;
  void enableContentPacks(const char *folder) override;
  void enablePack(const char *pack) override;
  void enablePartialPack(const char *pack);
  void enableTag(const char *tag) override;
  void enableAllPacks() override { enableAllPacksSwitch = true; }
  void setPackPriority(const char *pack, int priority) override;
  int64_t getPackFilesSize(const char *pack) override;
  int64_t getPacksFilesSize(const char *const *packs, int count) override;
  void setChangedFilesOnly() override { changedFilesOnly = true; }
  void setPacksOnly() override;
  void setFileTimeCheckMode(int mode) override;
  void setGlobalFlag() override;
  void disableFileTruncate() override { truncateAllowed = false; }
  void addBinaryVariant(const char *name) override;
  void resetFastCheckResult() override { fastCheckResult.clear(); }
  void setPreviousKepPath(const char *path) override;
  void addProtectedFile(const char *path) override;
  void copyEnabledPacks(IKestrun2DownloaderProject *other) override;
  void addCleanupMask(const char *mask) override;
  void addCleanupIgnoreMask(const char *mask) override;
  // A copy taken under the text's lock: the action thread may be rewriting the text. Valid
  // until the next call (callers read it on one thread, the script host's).
  const char *getLastErrorText() override;
  void compareKep() override;
  bool stopCurrent() override;

  // The project's own reports; the actions call them on the action thread.
  virtual void onStatus(int newState, int previous);
  virtual void onProgress(float percentage);
  virtual void onError(int code);
  virtual void onNetStatus(const KedNetStatus *status);
  virtual void onTerminated();
  virtual void onCheckDone(KedStrings *broken);
  virtual void onDownloadDone();
  virtual void onUninstallDone();
  virtual void onPurifyDone();
  virtual void onFilesToDownload(KedStrings *files, int64_t toDownload, int64_t total);
  virtual void onPackComplete(const char *pack);
  virtual void onFileDone(const KedKepContent::File &file, int index, int *status);
  virtual void onTorrentPause(int paused);
  virtual void onObsoleteFiles(KedStrings *files);
  virtual void cancelActions();

  // Internal operations of the actions.
  void setState(int newState, bool force);
  void setError(int code);
  int getError() const { return error.load(); }
  void finishIdle();
  bool loadKep(int mode);
  // Why the last manifest load failed ("" when it did not).
  std::string kepLoadError();
  bool loadPreviousKep(KedKepContent &previous);
  bool isFileSelected(size_t index);
  void applyAllPacks();
  IKestrun2String *translateZipPath(const char *dest, const char *entry, int unpackType);
  // Takes ownership: the action runs after the current one (applyAllPacks first when
  // every pack is enabled).
  void queueAction(Action *action);
  // The current action's answer to the kind query, under the manager's lock.
  KedRtti *currentAs(int kind);
  // A copy of the partial-download requests: the main thread adds to them while a
  // running download reads them.
  std::set<std::string> partialRequests();
  void clearPartialRequests();

  const std::string &name() const { return projectName; }
  const KePath &gameFolder() const { return folder; }
  const KePath &kepFile() const { return kepPath; }
  const KePath &kepCacheFolder() const { return cacheFolder; }
  const std::string &contentPacksFolder() const { return packsFolder; }
  KedKepContent &kep() { return content; }
  KedBitmap &fastCheck() { return fastCheckResult; }
  int fileTimeCheckMode() const { return timeCheckMode; }
  bool isChangedFilesOnly() const { return changedFilesOnly; }
  bool isTruncateAllowed() const { return truncateAllowed; }
  bool isPacksOnly() const { return packsOnly; }
  const std::map<std::string, int, KedNoCaseLess> &packPriorityMap() const { return packPriorities; }
  bool skippedFilesLogged = false;
  const KedNoCaseSet &enabledPackSet() const { return enabledPacks; }
  const KedNoCaseSet &enabledTagSet() const { return enabledTags; }
  const std::set<std::string> &cleanupMaskSet() const { return cleanupMasks; }
  const std::set<std::string> &cleanupIgnoreMaskSet() const { return cleanupIgnoreMasks; }
  void appendErrorText(const std::string &text);
  void clearErrorText();
  KedLoader *loader() const { return owner; }
  // The torrent of the manifest last compared, parsed meanwhile (null when none is under
  // way); the caller owns it from then on.
  std::shared_ptr<KedTorrentAhead> takeTorrentAhead();

protected:
  // Stops the current action, drops the pending one and ends the action thread; a
  // derived project calls it first in its destructor so no report arrives mid-teardown.
  void joinActions();
  IKestrun2DownloaderProjectCB *callback;

private:
  void enablePackTag(const std::string &pack);
  void cleanContentsCache();
  int64_t packedSize(const KedKepContent::File &f) const { return f.size + (f.isZipSection ? f.unpackedSize : 0); }

  KedLoader *owner;
  std::string projectName;
  KedKepContent content;
  int64_t kepSize = 0, kepTime = 0;
  std::string kepError;     // why the last load failed; empty after a good load
  pthread_mutex_t kepMutex; // serialises manifest loading; guards the fields above
  std::shared_ptr<KedTorrentAhead> torrentAhead; // guarded by kepMutex too
  KePath folder;
  KePath cacheFolder;
  KePath kepPath;
  std::string previousKepPath;
  // Written by the action thread, read by getState on the main thread.
  std::atomic<int> state{0};
  std::atomic<int> error{-1};
  // Written by the action thread and cleared by stop() on the caller's thread: every access
  // holds errorTextMutex.
  std::mutex errorTextMutex;
  std::string errorText;
  std::string errorTextShown;
  ActionManager *manager = nullptr;
  KedBitmap fastCheckResult;
  std::string packsFolder;
  KedNoCaseSet enabledPacks, enabledTags, partialPackTags;
  std::map<std::string, int, KedNoCaseLess> packPriorities;
  bool enableAllPacksSwitch = false, changedFilesOnly = false, packsOnly = false, truncateAllowed = true;
  int timeCheckMode = 0;
  std::set<KePath> protectedFiles;
  std::mutex requestsLock; // guards partialDownloadRequests
  std::set<std::string> partialDownloadRequests;
  std::set<std::string> cleanupMasks, cleanupIgnoreMasks;
  ClearObsolete clearObsolete;
};

class KedProject::Action : public KedRtti
{
public:
  Action(KedProject *project, const char *name);
  ~Action() override;
  virtual bool init();
  virtual void run() = 0;
  virtual void addForcedPeers(const std::set<std::string> &) {}
  virtual void pause() {}
  virtual void resume() {}
  virtual bool isPaused() { return false; }
  virtual void setPackPriority(const char *, unsigned) {}
  virtual bool handleZipEntry(zip_file *, const KePath &, const struct zip_stat &, int) { return false; }
  virtual void stop();

  bool processZipSection(const KePath &zipPath, int unpackType);
  bool selectChangedFiles(KedBitmap &bitmap, KedKepContent *previous);
  bool buildSelection();
  const std::string &name() const { return actionName; }
  bool stopped() { return stopEvent.isSet(); }

  KedProject *project;
  KedBitmap selected;
  KeEvent stopEvent;
  bool repairMode = false;

private:
  std::string actionName;
};

class KedProject::ActionManager : public KeBetterThread, public KedRtti
{
public:
  ActionManager(KedProject *project, const std::string &projectName);
  ~ActionManager() override;
  void run() override;
  void setPending(Action *action);
  void cancelPending();
  bool stopCurrent();
  void addForcedPeers(const std::set<std::string> &peers);
  void pauseCurrent();
  void resumeCurrent();
  bool isCurrentPaused();
  void setPackPriority(const char *pack, unsigned priority);
  KedRtti *currentAs(int kind);
  // The running download's network status, read under the lock that keeps the
  // action alive; false when no download runs.
  bool currentNetStatus(KedNetStatus *status);
  // The running download's peer list, built under the same lock; null when no
  // download runs.
  IKestrun2DownloaderPeers *currentPeers();

private:
  KedProject *project;
  pthread_mutex_t mutex; // guards current and pending
  KeEvent wake;
  Action *current = nullptr;
  Action *pending = nullptr;
};

class KedProject::CheckFast : public KedProject::Action
{
public:
  explicit CheckFast(KedProject *project) : Action(project, "Fast files check") {}
  void run() override;
  bool handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int unpackType) override;
  void checkPackRequests(KedStrings *broken);
};

class KedProject::KepCompare : public KedProject::Action
{
public:
  explicit KepCompare(KedProject *project) : Action(project, ".kep diff") {}
  void run() override;
};

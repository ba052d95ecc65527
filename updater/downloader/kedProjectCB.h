// The interface through which a downloader project reports to the launcher, the
// network status record it hands over, and the run-time kind root of the downloader's
// actions and poll messages.
#pragma once
#include <stdint.h>
#include "updater/core/ikestrun2Strings.h"
#include "updater/downloader/kedStrings.h"

struct KedNetStatus
{
  float progress = 0;
  bool paused = false;
  int64_t totalSize = 0;
  int64_t remaining = 0;
  int64_t wanted = 0;
  int64_t downloaded = 0;
  int64_t uploaded = 0;
  int32_t peers = 0;
  int32_t btConnections = 0;
  int32_t webSeedConnections = 0;
  int64_t uploadRate = 0;
  int64_t btDownloadRate = 0;
  int64_t webSeedDownloadRate = 0;
  int64_t timeLeft = -1;
  int64_t activeTime = 0;
  int64_t finishedTime = 0;
  int64_t seedingTime = 0;
};

// String lists passed in belong to the project: valid during the call only.
class IKestrun2DownloaderProjectCB
{
public:
  virtual void onStatus(int state, int previous) = 0;
  virtual void onProgress(float percentage) = 0;
  virtual void onNetStatus(const KedNetStatus *status) = 0;
  virtual void onPackComplete(const char *pack) = 0;
  virtual void onFileDone(const char *path, int index, int *status) = 0;
  virtual void onTerminated() = 0;
  virtual void onCheckFailed(IKestrun2Strings *files) = 0;
  virtual void onCheckDone() = 0;
  virtual void onDownloadDone() = 0;
  virtual void onUninstallDone() = 0;
  virtual void onPurifyDone() = 0;
  virtual void onError(int code) = 0;
  virtual void onTorrentPause(int paused) = 0;
  virtual void onFilesToDownload(IKestrun2Strings *files) = 0;
  virtual void onDownloadSize(int64_t toDownload, int64_t total) = 0;
  virtual void onObsoleteFiles(IKestrun2Strings *files) = 0;
  // The returned object (or null: keep the destination) is released by the caller.
  virtual IKestrun2String *translateZipPath(const char *dest, const char *entry, int unpackType) = 0;
  virtual bool wantsPolling() = 0;

protected:
  ~IKestrun2DownloaderProjectCB() = default;
};

// The downloader's kind query: kind 0 the download family, kind 1 the progress message.
class KedRtti
{
public:
  virtual KedRtti *asKind(int) { return nullptr; }
  virtual ~KedRtti() = default;
};

enum
{
  KED_KIND_DOWNLOAD = 0,
  KED_KIND_PROGRESS = 1,
};

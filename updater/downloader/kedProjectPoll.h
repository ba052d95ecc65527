// The polling project: most reports become messages in a locked queue that the
// launcher's main thread takes one at a time with poll(); a burst of progress reports
// collapses into the newest one.
#pragma once
#include <deque>
#include <string>
#include "updater/downloader/kedProject.h"

class PollMessage : public KedRtti
{
public:
  virtual void dispatch(IKestrun2DownloaderProjectCB *cb) = 0;
};

class KedProjectPoll final : public KedProject
{
public:
  KedProjectPoll(KedLoader *loader, const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb);
  ~KedProjectPoll() override;
  bool poll() override;

  void onStatus(int newState, int previous) override;
  void onProgress(float percentage) override;
  void onError(int code) override;
  void onNetStatus(const KedNetStatus *status) override;
  void onTerminated() override;
  void onCheckDone(KedStrings *broken) override;
  void onDownloadDone() override;
  void onUninstallDone() override;
  void onPurifyDone() override;
  void onFilesToDownload(KedStrings *files, int64_t toDownload, int64_t total) override;
  void onPackComplete(const char *pack) override;
  void onTorrentPause(int paused) override;

  size_t queuedCount();

private:
  void append(PollMessage *m);
  pthread_mutex_t mutex; // guards queue; never held while a callback runs
  std::deque<PollMessage *> queue;
};

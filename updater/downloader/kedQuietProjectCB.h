// A project callback that ignores every report and takes callbacks on the action thread
// (no polling): demos, benchmarks and fuzz harnesses override only the reports they
// wait for.
#pragma once
#include "updater/downloader/kedProjectCB.h"

class KedQuietProjectCB : public IKestrun2DownloaderProjectCB
{
public:
  void onStatus(int, int) override {}
  void onProgress(float) override {}
  void onNetStatus(const KedNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onFileDone(const char *, int, int *) override {}
  void onTerminated() override {}
  void onCheckFailed(IKestrun2Strings *) override {}
  void onCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int) override {}
  void onTorrentPause(int) override {}
  void onFilesToDownload(IKestrun2Strings *) override {}
  void onDownloadSize(int64_t, int64_t) override {}
  void onObsoleteFiles(IKestrun2Strings *) override {}
  IKestrun2String *translateZipPath(const char *, const char *, int) override { return nullptr; }
  bool wantsPolling() override { return false; }
};

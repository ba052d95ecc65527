// The base of updaters that keep one versioned component current through the update
// master service: a version question ("/launcher/version.php", with fallback hosts) and
// the update archive ("/launcher/update.php", fetched and MD5-checked by the request).
// A derived class decides what to do with each answer; every callback runs on a request
// thread. The installer unpacks a received archive over a folder with a way back.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/core/kePath.h"
#include "updater/core/net/keHttp.h"

class AppUpdater : public IHttpCallback
{
public:
  AppUpdater(std::string baseUrl, int32_t retryLimit);
  AppUpdater(std::string baseUrl, std::vector<std::string> fallbackHosts, int32_t retryLimit);
  // Derived classes are destroyed through this base by their owners.
  virtual ~AppUpdater();

  // Asks whether the service offers a version other than the local one.
  void requestVersion();
  // Fetches the offered version's archive.
  void requestUpdate();

  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  // Counts the request as ended: the last touch of this object by its request thread.
  void onFinished(const std::string &) override;
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;

  virtual std::string getAppId() = 0;
  virtual std::string getLocalVersion() = 0;
  virtual bool isStopping() = 0;
  virtual void onVersionChecked(bool updateAvailable) = 0;
  virtual void onVersionCheckFailed(int32_t code) = 0;
  virtual void onUpdateReceived(const std::vector<uint8_t> &body, const std::string &contentType) = 0;
  virtual void onUpdateFailed(int32_t code) = 0;
  virtual bool acceptUpdateFile(const KePath &) { return true; }
  virtual bool onFileUpdated(const KePath &, const std::vector<uint8_t> &) { return true; }

  // Unpacks a zip body over installFolder (the archive kept in downloadFolder); false for
  // another type or a failed unpack, which puts the replaced files back.
  bool installUpdate(const std::vector<uint8_t> &body, const std::string &contentType, const KePath &installFolder,
                     const KePath &downloadFolder);
  bool unpackUpdate(const std::vector<uint8_t> &body, const KePath &installFolder, const KePath &downloadFolder);
  void restoreBackup();

protected:
  // Waits until no request of this object runs any more. A derived class whose callbacks
  // read its own members calls it in its destructor, before they go.
  void waitForRequests();

  int32_t retryLimit;
  bool versionRequestPending = true;
  bool fallBack = false;
  std::string contentType;
  std::string baseUrl;
  std::vector<std::string> fallbackHosts;
  size_t nextFallbackHost = 0;
  // Installer only: replaced target -> where it was moved.
  std::map<KePath, KePath> restoreMap;

private:
  void requestStarted();

  std::mutex requestLock; // guards requestsRunning
  std::condition_variable requestsEnded;
  int32_t requestsRunning = 0;
};

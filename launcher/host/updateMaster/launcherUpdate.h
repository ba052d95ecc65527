// The launcher update package: fetched from the update master service into the update
// folder under a generated installer name, with progress, done and error reported to the
// script. The package is stored and its command line logged; nothing runs it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "launcher/host/script/scriptCallbacks.h"
#include "updater/core/kePath.h"
#include "updater/core/net/keHttp.h"

class LauncherUpdateCb : public IHttpCallback
{
public:
  LauncherUpdateCb(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error, KePath installFolder,
                   KePath packageFolder);
  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  // The object deletes itself.
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &url, int32_t percent, double, double) override;
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }

protected:
  ~LauncherUpdateCb() override = default;

private:
  ScriptObjHolder progress, done, error;
  KePath installFolder, packageFolder;
  int32_t lastPercent = 0;
};

// "<launcher id>_<launcher version>_upd" followed by eight random capital letters and ".exe".
std::string launcherInstallerName();

// The failed-save dialog until start-up points it at the page's error box: the text is
// only logged.
void logLauncherUpdateError(const char *text, const char *caption);

// The seam of the updateLauncher native: starts the package request with this callback.
bool startLauncherUpdate(const std::string &url, const KeHttpFields &fields, const KePath &installFolder,
                         const KePath &packageFolder, const Sdbind::Object &onProgress, const Sdbind::Object &onDone,
                         const Sdbind::Object &onError);

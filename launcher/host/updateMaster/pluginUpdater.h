// Keeps a launcher plugin current: reads the local archive's version, asks the update
// master service for another, saves and mounts what it offers, and tells the script
// through its callback (a function, called with the mount mode) or an event of the
// event bus named by a text.
#pragma once

#include <stdint.h>

#include <string>

#include "launcher/content/appUpdater.h"
#include "launcher/host/script/scriptCallbacks.h"
#include "updater/core/keFind.h"
#include "updater/core/keThread.h"

class PluginUpdater final : public AppUpdater, public KeBetterThread
{
public:
  // On the main thread: the callback is held here and released there.
  PluginUpdater(std::string mountName, std::string pluginName, const Sdbind::Object &callback, bool mountedNow);
  ~PluginUpdater() override;

  std::string getAppId() override { return pluginName; }
  std::string getLocalVersion() override { return localVersion; }
  bool isStopping() override { return stopEvent.isSet(); }
  void onVersionChecked(bool hasUpdate) override;
  void onVersionCheckFailed(int32_t code) override;
  void onUpdateReceived(const std::vector<uint8_t> &body, const std::string &contentType) override;
  void onUpdateFailed(int32_t code) override;
  void run() override;

private:
  // Mounts the archive on disk (checked when the file system wants signed plugins).
  bool mountArchive();
  // Saves a checked download in place of the archive and mounts it; from memory when it
  // cannot be saved.
  bool replaceArchive(const std::vector<uint8_t> &body);
  void mountExistingAndFinish();
  void finishPluginMount(int32_t mode);

  std::string mountName, pluginName, localVersion;
  KePath archivePath;
  ScriptObjHolder callback;
  std::string eventName; // the callback's text, empty for a function
  bool mountedNow;
  KePathSet mountedFiles;
};

// The version text of a plugin archive: its top-level "version.txt" (any letter case),
// trimmed of spaces, tabs and line ends. False when there is none or it cannot be read.
bool readPluginVersion(const std::vector<uint8_t> &archive, std::string &version, const char *name);

// The startPluginUpdater hook: one updater on scriptThreads.
void startPluginUpdater(const char *mountName, const char *pluginName, const Sdbind::Object &callback, bool mounted);

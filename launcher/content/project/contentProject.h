// What the game content natives ask of the bridge to a downloader project: one object per
// (project name, game folder), found or created by the registry the hooks name. The
// bridge stores the script functions in its callback roles and starts the downloader's
// actions; the natives only check and convert the scripts' arguments.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "updater/core/kePath.h"

class IKestrun2Kep;

class ContentProject
{
public:
  // Each start operation stops the running one first; a null value empties its role.
  virtual void checkFilesFast(const Sdbind::Object &progress, const Sdbind::Object &checkDone,
                              const Sdbind::Object &checkFailed) = 0;
  virtual void downloadFiles(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                             const Sdbind::Object &state, const Sdbind::Object &status, const Sdbind::Object &pack) = 0;
  virtual void updateGameVersion(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                                 const Sdbind::Object &state, const Sdbind::Object &status, const Sdbind::Object &pack) = 0;
  virtual void updateKep(const KePath &manifest, const std::string &project, const std::string &tag,
                         const Sdbind::Object &progress, const Sdbind::Object &state, const Sdbind::Object &done,
                         const Sdbind::Object &error) = 0;
  virtual void uninstallGame(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error) = 0;
  virtual void forceSeeding(const Sdbind::Object &status) = 0;
  virtual void purifyGame(const Sdbind::Object &callback, const std::vector<std::string> &fileMasks,
                          const std::vector<std::string> &folderMasks) = 0;

  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual void stopDownload() = 0;
  virtual std::string lastErrorText() = 0;
  virtual void setFileTimeCheckMode(int32_t mode) = 0; // 1 ignore, 2 force
  virtual void resetFastCheckResult() = 0;
  virtual bool kepExists() = 0;
  // A snapshot of the project's manifest (loaded when needed), released by the caller;
  // null when the project has none.
  virtual IKestrun2Kep *getKep() = 0;
  virtual void enableContentPack(const std::string &pack) = 0;
  virtual void enableContentPacks(const KePath &folder) = 0;
  virtual void setPackPriority(const std::string &pack, int32_t priority) = 0;
  virtual uint64_t getPackFilesSize(const std::string &pack) = 0;
  virtual uint64_t getPacksFilesSize(const std::set<std::string> &packs) = 0;
  virtual void addCleanupMask(const std::string &mask) = 0;
  virtual void addCleanupIgnoreMask(const std::string &mask) = 0;
  virtual void setZipSectionHandler(const std::string &section, const std::string &mountName, const Sdbind::Object &handler,
                                    bool flag) = 0;
  virtual bool handleZipSection() = 0;

protected:
  ~ContentProject() = default;
};

// The bridge's registry and the few services around it; the host points these at the
// real bridge at start-up. Without a registry the natives find no project and do nothing.
struct ContentHooks
{
  // Finds or creates the bridge of the pair (never null when set).
  ContentProject *(*getProject)(const std::string &project, const std::string &folder) = nullptr;
  // The seeding-on flag of every existing bridge.
  void (*setSeedingOn)(bool on) = nullptr;
  // The game folder getGameDir names (its "content" folder holds the pack requests).
  std::string (*gameDir)() = nullptr;
  // [current step, number of steps] of the running resource patch.
  void (*respatchStep)(int32_t &step, int32_t &steps) = nullptr;
};
ContentHooks &contentHooks();

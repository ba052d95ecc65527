// The manifest update job: fetches a project's new ".kep" through the account session on
// a thread of its own, checks and saves it beside the previous one, learns which installed
// files the new manifest no longer lists, runs the zip-section handlers and the game
// resource-pack patch, and reports to the script only through the callback queue.
//
// The job knows the bridge that owns it only through KepJobOwner, so it can be driven
// by a recording double in tests.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "launcher/content/gameResPatchProgress.h"
#include "launcher/host/script/scriptCallbacks.h"
#include "updater/core/keBencodeDoc.h"
#include "updater/core/kePath.h"
#include "updater/core/keThread.h"

class IKestrun2DownloaderProject;

// What the job needs of the downloader project bridge that owns it. Every member may be
// called from the job's thread.
class KepJobOwner
{
public:
  virtual const std::string &projectName() const = 0;
  virtual const KePath &gameFolder() const = 0;
  // The folder joined with the project name followed by "_kepcache".
  virtual const KePath &kepCacheFolder() const = 0;
  // Set when no previous manifest existed.
  virtual void setCleanInstall(bool clean) = 0;
  // The last percentage reported to the script (-1: none yet); shared with the bridge's
  // own progress reports.
  virtual std::atomic<int32_t> &lastProgress() = 0;
  // Clears the obsolete event, asks the downloader project to compare the old and the new
  // manifest, waits until `stop` or the obsolete event is set, and when not stopped hands
  // over (and empties) the bridge's obsolete-file set. False when stopped.
  virtual bool takeObsoleteFiles(KeEvent &stop, std::set<KePath> &files) = 0;
  // Mounts the manifest's zip sections for their script handlers (from the job's thread,
  // script handlers are reached only through the queues).
  virtual void handleZipSections() = 0;
  // The text the page reads beside the job's error code (getErrorDesc).
  virtual void setJobErrorText(const std::string &text) = 0;

protected:
  ~KepJobOwner() = default;
};

// The session's answer to the manifest request: 0 with the manifest bytes, 5 when the
// service has no such item, any other code on failure. A seam so tests need no session.
using KepFetch = int (*)(const std::string &name, const std::string &version, std::vector<uint8_t> &bytes);

class DownloadKep final : public KeBetterThread, public IGameResPatchProgressBar
{
public:
  struct PatchGroup
  {
    std::set<KePath> folders;
    std::vector<uint8_t> patch;
  };

  DownloadKep(KepJobOwner &owner, const std::string &manifestPath, const std::string &name, const std::string &version,
              const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
              const Sdbind::Object &state);
  ~DownloadKep() override;

  void run() override;

  // IGameResPatchProgressBar
  void stage(int stage) override;
  void progress(int tenthsOfPercent) override;
  bool cancelled() override;
  bool isPatchFolder(const char *path) override;

  const std::vector<uint8_t> &singlePatch() const { return patchImage; }
  const std::vector<PatchGroup> &patchGroups() const { return groups; }

private:
  // Hands the code to the script and the text to the bridge; the job ends after it.
  void reportError(int32_t code, const std::string &text);
  bool acceptManifest(const std::vector<uint8_t> &bytes, KeBencodeDoc &parsed);
  // Keeps a refused download beside the manifest for a look, never in its place.
  void keepRefused(const std::vector<uint8_t> &bytes);
  bool saveManifest(const std::vector<uint8_t> &bytes);
  void readPatches(KeBencodeDoc::Node root);
  void setupKepCache(KeBencodeDoc::Node root);

  KepJobOwner &owner;
  std::string manifestPath;
  std::string name;
  std::string version;
  std::vector<uint8_t> patchImage;
  std::vector<PatchGroup> groups;
  std::set<KePath> obsoleteFiles;
  ScriptObjHolder progressValue;
  ScriptObjHolder doneValue;
  ScriptObjHolder errorValue;
  ScriptObjHolder stateValue;
};

// The session request the job uses; the launcher points it at its account session.
KepFetch &kepFetchHook();

// The PEM public key new manifests must be signed with (the one the launcher was built
// with). An empty key refuses every manifest: a build without a key must not take any
// manifest a server hands it.
std::string &kepManifestPublicKey();

// Runs the resource-pack patch of a finished manifest update (on the job's thread) and
// keeps the step counters the page reads through getRespatchStep.
void patchGameResources(DownloadKep &job, const KePath &gameFolder, const KePath &cacheFolder);
void respatchStep(int32_t &step, int32_t &steps);

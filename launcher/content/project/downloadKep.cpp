// The manifest update job and the resource-pack patch it schedules.
#include "launcher/content/project/downloadKep.h"

#include <limits.h>

#include "launcher/content/gameResPatcher.h"
#include "launcher/content/project/kepSignPublicKey.h"
#include "launcher/content/signature.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/ioSys/orvanException.h"
#include "prog/engine/log/log.h"
#include "updater/core/keBencodeDoc.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/kedFolderLock.h"
#include "updater/session/ikestrun2Session.h"

namespace
{
constexpr char THREAD_NAME[] = "Download kep";
constexpr char OLD_MANIFEST_SUFFIX[] = "_old";
constexpr char MANIFEST_EXTENSION[] = ".kep";
// The new manifest is written here first and renamed in only once it is complete.
constexpr char TEMP_SUFFIX[] = ".tmp";
// A download the job refused is kept here, beside the manifest and never in its place.
constexpr char REFUSED_SUFFIX[] = ".refused";
constexpr char SINGLE_PATCH_MOUNT[] = "res";

// Script states and error codes of the job (the KE2_STATE_ and KE2_ERROR_ families).
constexpr int32_t STATE_PREPARING = 2;
constexpr int32_t STATE_DOWNLOADING_KEP = 7;
constexpr int32_t STATE_PATCH_BASE = 8;
constexpr int32_t ERROR_ACCESS_RIGHTS = 1;
constexpr int32_t ERROR_KEP = 4;
constexpr int32_t ERROR_FILE_LOCKED = 7;
constexpr int32_t ERROR_KEP_ACCESS = 9;
constexpr int32_t ERROR_NO_KEP_DOWNLOADED = 10;

constexpr int KEP_FETCH_NO_SESSION = -1;

// What the page reads through getRespatchStep; written by the job's thread only.
std::atomic<int32_t> respatchCurrentStep{0};
std::atomic<int32_t> respatchStepCount{0};

// The launcher's account session: the versioned request with a version, else the one
// for the latest manifest. Both block this thread until the service answered.
int fetchFromLauncherSession(const std::string &name, const std::string &version, std::vector<uint8_t> &bytes)
{
  if (!launcherProcess().launcherSession)
    return KEP_FETCH_NO_SESSION;
  IKestrun2ItemProc *items = launcherProcess().launcherSession->getItemProc();
  KeOwned<IKestrun2Binary> result;
  uint32_t code =
      version.empty() ? items->getKep(name.c_str(), result.out()) : items->getKepTag(name.c_str(), version.c_str(), result.out());
  if (code == 0 && result)
    bytes.assign(result->data(), result->data() + result->size());
  return int(code);
}

// The old manifest path: the manifest path without its extension, "_old", ".kep".
KePath oldManifestPath(const KePath &manifest)
{
  return KePath(manifest.withoutExtension().str() + OLD_MANIFEST_SUFFIX + MANIFEST_EXTENSION);
}

// Whether a manifest text may become a folder below another one: relative, no "..".
// KePath expands a leading "~" and reads backslashes as separators, so both are seen
// as the folder code will see them.
bool staysInside(const std::string &text)
{
  if (KePath(text).isAbsolute())
    return false;
  std::string normal = KePath::normalized(text);
  size_t start = 0;
  while (start <= normal.size())
  {
    size_t end = normal.find('/', start);
    if (end == std::string::npos)
      end = normal.size();
    if (normal.compare(start, end - start, "..") == 0)
      return false;
    start = end + 1;
  }
  return true;
}

using Node = KeBencodeDoc::Node;

bool isPadFile(Node file)
{
  return file.get("attr").bytes().find('p') != std::string_view::npos;
}

// Every path the job or the download would make of the manifest's texts: each component
// of each real file's "path", the file's own name too (the cache folder tree, the files
// themselves), and the "folders" of the patch groups. The first one that would leave the
// game folder goes to `outside`.
bool pathTextsStayInside(Node root, std::string &outside)
{
  for (Node file : root.get("info").get("files").elements())
  {
    if (isPadFile(file))
      continue;
    for (Node component : file.get("path").elements())
      if (!staysInside(outside = component.toString()))
        return false;
  }
  const Node respatch = root.get("kep").get("respatch");
  for (Node group : respatch.elements())
    for (Node folder : group.get("folders").elements())
      if (!staysInside(outside = folder.toString()))
        return false;
  outside.clear();
  return true;
}

void runPatcher(const std::vector<uint8_t> &patch, const std::string &mount, DownloadKep &job, const KePath &gameFolder,
                const KePath &cacheFolder)
{
  if (patch.size() > size_t(INT_MAX))
  {
    // The patcher takes a 32-bit size; only a manifest of several GiB could hold more.
    logdbg("Resource patch of %llu bytes is too large", (unsigned long long)patch.size());
    return;
  }
  try
  {
    patch_update_game_resources(gameFolder.c_str(), cacheFolder.c_str(), patch.data(), int(patch.size()), mount.c_str(), &job,
                                false, GRP_HEADERS_IMAGE_NAME, RES_PACK_LIST_NAME);
  }
  catch (const OrvanException &e)
  {
    logdbg("Couldn't patch resources: %d %s", e.code, e.message ? e.message : "");
  }
}
} // namespace

KepFetch &kepFetchHook()
{
  static KepFetch hook = fetchFromLauncherSession;
  return hook;
}

std::string &kepManifestPublicKey()
{
  static std::string key = KEP_SIGN_PUBLIC_KEY_PEM;
  return key;
}

DownloadKep::DownloadKep(KepJobOwner &owner, const std::string &manifestPath, const std::string &name, const std::string &version,
                         const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                         const Sdbind::Object &state)
    : KeBetterThread(THREAD_NAME), owner(owner), manifestPath(manifestPath), name(name), version(version),
      progressValue(progress), doneValue(done), errorValue(error), stateValue(state)
{
}

DownloadKep::~DownloadKep()
{
  stopEvent.set();
  wait(-1);
  // Notifications queued from the job borrow the progress and state values; they are
  // released only after every call queued before, so none of them outlives its value.
  for (ScriptObjHolder *holder : {&progressValue, &doneValue, &errorValue, &stateValue})
    if (!holder->empty())
      queueScriptCallback(new ScriptCbOwnerFree(holder->take()));
}

void DownloadKep::stage(int stage)
{
  if (!stateValue.empty())
    queueScriptCallback(new ScriptCbCalleeInt(stateValue.get(), STATE_PATCH_BASE + stage, false));
}

void DownloadKep::progress(int tenthsOfPercent)
{
  int32_t percent = int32_t(float(tenthsOfPercent * 0.1));
  if (owner.lastProgress().exchange(percent) == percent)
    return;
  if (!progressValue.empty())
    queueScriptCallback(new ScriptCbCalleeInt(progressValue.get(), percent, true));
}

bool DownloadKep::cancelled()
{
  return stopEvent.isSet();
}

bool DownloadKep::isPatchFolder(const char *path)
{
  if (!path || !*path || obsoleteFiles.empty())
    return false;
  return obsoleteFiles.count(KePath(path)) != 0;
}

// Reports the code through the error value, which is taken so it is called once. The
// text is the bridge's before the call is queued, so the script's error callback reads it.
void DownloadKep::reportError(int32_t code, const std::string &text)
{
  owner.setJobErrorText(text);
  queueOwnerCallback<ScriptCbOwnerInt>(errorValue, code);
}

void DownloadKep::keepRefused(const std::vector<uint8_t> &bytes)
{
  const KePath refused(manifestPath + REFUSED_SUFFIX);
  if (!ke_write_file(refused, bytes))
    logdbg("Couldn't save file %s", refused.c_str());
}

// Parses and checks the download before anything on disk changes; false after an
// error was reported.
bool DownloadKep::acceptManifest(const std::vector<uint8_t> &bytes, KeBencodeDoc &parsed)
{
  const bool readable = bytes.size() <= UINT32_MAX && parsed.parse(bytes.data(), uint32_t(bytes.size()), nullptr);
  const Node kep = parsed.root().get("kep");
  std::string reason, outside;
  if (!readable)
    reason = "is not a .kep file";
  else if (kep.get("project").toString().empty() || kep.get("version").toString().empty())
    reason = "names no project or no version";
  else if (!pathTextsStayInside(parsed.root(), outside))
    // A manifest naming paths outside the game's would have them created there.
    reason = "names a path outside the game folder: " + outside;
  if (!reason.empty())
  {
    logdbg(".kep file format error");
    keepRefused(bytes);
    reportError(ERROR_KEP, "The downloaded manifest of " + name + " " + reason);
    return false;
  }
  const std::string &key = kepManifestPublicKey();
  // The check strips the "sign" entry from what it is given; the file keeps it.
  std::vector<uint8_t> copy = bytes;
  if (key.empty() || !verifyKepSignature(copy, key.c_str()))
  {
    logdbg(".kep file signature refused");
    keepRefused(bytes);
    reportError(ERROR_KEP, key.empty() ? "The launcher has no key to check the manifest of " + name + " with"
                                       : "The downloaded manifest of " + name + " is not signed with the publisher's key");
    return false;
  }
  return true;
}

// Writes the new manifest beside the old one, keeps the old one under the "_old" path
// and renames the new one in. On failure the manifest on disk is what it was.
bool DownloadKep::saveManifest(const std::vector<uint8_t> &bytes)
{
  const KePath manifest(manifestPath);
  const KePath old = oldManifestPath(manifest);
  const KePath temp(manifestPath + TEMP_SUFFIX);
  const std::string cannotSave = "Couldn't save the manifest to " + manifest.str();
  if (!ke_write_file(temp, bytes))
  {
    ke_delete_file(temp);
    logdbg("Couldn't save file %s", manifest.c_str());
    reportError(ERROR_KEP_ACCESS, cannotSave);
    return false;
  }
  if (ke_file_exists(old))
  {
    if (!ke_delete_file(old))
    {
      ke_delete_file(temp);
      logdbg("Couldn't remove file %s", old.c_str());
      reportError(ERROR_ACCESS_RIGHTS, "Couldn't remove the previous manifest " + old.str());
      return false;
    }
    logdbg("File %s has been removed", old.c_str());
  }
  const bool hadManifest = ke_file_exists(manifest);
  if (hadManifest)
  {
    if (!ke_rename_file(manifest, old, false))
    {
      ke_delete_file(temp);
      logdbg("Couldn't rename file %s to %s", manifest.c_str(), old.c_str());
      reportError(ERROR_ACCESS_RIGHTS, "Couldn't move the manifest " + manifest.str() + " to " + old.str());
      return false;
    }
    logdbg("File %s has been renamed to %s", manifest.c_str(), old.c_str());
  }
  if (!ke_rename_file(temp, manifest, false))
  {
    ke_delete_file(temp);
    if (hadManifest)
      ke_rename_file(old, manifest, false);
    logdbg("Couldn't save file %s", manifest.c_str());
    reportError(ERROR_KEP_ACCESS, cannotSave);
    return false;
  }
  logdbg("New .kep file has been saved into %s", manifest.c_str());
  return true;
}

void DownloadKep::readPatches(Node root)
{
  const Node respatch = root.get("kep").get("respatch");
  const bool nonEmpty = respatch.isList() ? respatch.listSize() != 0 : respatch.isString() && !respatch.bytes().empty();
  if (!owner.kepCacheFolder().empty() && nonEmpty)
    setupKepCache(root);
  if (!respatch.isList())
  {
    if (respatch.isString())
      patchImage.assign(respatch.bytes().begin(), respatch.bytes().end());
    return;
  }
  for (Node element : respatch.elements())
  {
    const Node patch = element.get("patch");
    const Node folders = element.get("folders");
    if (!patch.isString() || patch.bytes().empty() || folders.listSize() == 0)
      continue;
    PatchGroup group;
    for (Node folder : folders.elements())
    {
      std::string text = folder.toString();
      if (!text.empty())
        group.folders.insert(KePath(text));
    }
    if (group.folders.empty())
      continue;
    group.patch.assign(patch.bytes().begin(), patch.bytes().end());
    groups.push_back(std::move(group));
  }
}

// The cache folder mirrors the manifest's folder tree, so the patcher can write rebuilt
// packs there.
void DownloadKep::setupKepCache(Node root)
{
  const KePath &cache = owner.kepCacheFolder();
  if (!ke_is_folder_path(cache) && !ke_create_folders(cache))
  {
    ke_log("Couldn't create folder %s", cache.c_str());
    return;
  }
  std::set<KePath> handled;
  for (Node file : root.get("info").get("files").elements())
  {
    if (isPadFile(file))
      continue;
    const std::vector<Node> path = file.get("path").elements();
    KePath folder = cache;
    for (size_t i = 0; i + 1 < path.size(); i++)
      folder.append(path[i].toString());
    if (!handled.insert(folder).second)
      continue;
    if (!ke_is_folder_path(folder) && !ke_create_folders(folder))
    {
      ke_log("Couldn't create folder %s", folder.c_str());
      return;
    }
  }
}

void DownloadKep::run()
{
  if (stopEvent.isSet())
    return;
  // The job writes the manifest, the cache folder and the patched packs: only while no
  // other launcher works in the game folder.
  KedFolderLock folderLock;
  const KedFolderLock::Result locked =
      folderLock.acquire(owner.gameFolder(), stopEvent,
                         [&]
                         {
                           if (!stateValue.empty())
                             queueScriptCallback(new ScriptCbCalleeInt(stateValue.get(), STATE_PREPARING, false));
                         });
  if (locked == KedFolderLock::STOPPED)
    return;
  if (locked == KedFolderLock::BUSY)
  {
    reportError(ERROR_FILE_LOCKED, ked_folder_locked_text(owner.gameFolder()));
    return;
  }
  if (!stateValue.empty())
    queueScriptCallback(new ScriptCbCalleeInt(stateValue.get(), STATE_DOWNLOADING_KEP, false));

  if (stopEvent.isSet())
    return;
  std::vector<uint8_t> bytes;
  int code = kepFetchHook()(name, version, bytes);
  if (code != 0)
  {
    // Every failed request is reported, "no such item" (5) like the others: the script
    // waits for either the done or the error value.
    logdbg("Couldn't perform kestrun2 action, status %d", code);
    reportError(ERROR_NO_KEP_DOWNLOADED,
                "Couldn't download the manifest of " + name + " from the update service (status " + std::to_string(code) + ")");
    return;
  }

  if (stopEvent.isSet())
    return;
  if (bytes.empty())
  {
    reportError(ERROR_KEP, "The update service sent an empty manifest for " + name);
    return;
  }

  if (stopEvent.isSet())
    return;
  KeBencodeDoc parsed;
  if (!acceptManifest(bytes, parsed))
    return;

  const bool cleanInstall = !ke_file_exists(KePath(manifestPath));
  if (cleanInstall)
    logdbg("No previous .kep file found, so it is clean install");
  owner.setCleanInstall(cleanInstall);
  if (!saveManifest(bytes))
    return;
  if (!cleanInstall && parsed.root().get("kep").has("respatch"))
    readPatches(parsed.root());

  if (stopEvent.isSet())
    return;
  owner.takeObsoleteFiles(stopEvent, obsoleteFiles);
  owner.handleZipSections();

  if (stopEvent.isSet())
    return;
  patchGameResources(*this, owner.gameFolder(), owner.kepCacheFolder());

  if (stopEvent.isSet())
    return;
  queueOwnerCallback<ScriptCbOwnerVoid>(doneValue);
}

void patchGameResources(DownloadKep &job, const KePath &gameFolder, const KePath &cacheFolder)
{
  const std::vector<DownloadKep::PatchGroup> &groups = job.patchGroups();
  respatchCurrentStep = 1;
  respatchStepCount = int32_t(groups.size());
  if (groups.empty())
  {
    if (job.singlePatch().empty())
      return;
    logdbg("Patching res");
    runPatcher(job.singlePatch(), SINGLE_PATCH_MOUNT, job, gameFolder, cacheFolder);
    return;
  }
  for (const DownloadKep::PatchGroup &group : groups)
  {
    for (const KePath &folder : group.folders)
    {
      KePath target(gameFolder, folder.str());
      if (ke_is_folder_path(target))
        runPatcher(group.patch, folder.str(), job, gameFolder, cacheFolder);
      else
        logdbg("Resource patch target %s doesn't exist", target.c_str());
    }
    respatchCurrentStep++;
  }
}

void respatchStep(int32_t &step, int32_t &steps)
{
  step = respatchCurrentStep;
  steps = respatchStepCount;
}

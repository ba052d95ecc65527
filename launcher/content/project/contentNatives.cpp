// Game content natives: install, update, check, seed, purge and remove the game through
// the bridge of a (project, folder) pair; packs, manifest sections and masks; the
// manifest's signature and version; the downloader's network switches.
#include <set>

#include "launcher/content/project/contentProject.h"
#include "launcher/content/project/kepListing.h"
#include "launcher/content/signature.h"
#include "launcher/host/natives/nativeArgs.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherVersionState.h"
#include "prog/engine/log/log.h"
#include "updater/core/keOwned.h"
#include "updater/session/ikestrun2Session.h"

using namespace nativeargs;

namespace
{
constexpr const char *WRONG_PARAMETERS = "Wrong function parameters";
constexpr const char *CONTENT_FOLDER = "content";
constexpr int32_t IGNORE_FILE_TIME = 1;
constexpr int32_t FORCE_FILE_TIME = 2;

// The pair's bridge, or null when no registry is installed.
ContentProject *project(const std::string &name, const std::string &folder)
{
  // The hook is looked up on each call, so a registry installed after registration is found too.
  // It takes the project name first, the reverse of the script order that readPair follows.
  ContentProject *(*get)(const std::string &, const std::string &) = contentHooks().getProject;
  return get ? get(name, folder) : nullptr;
}

// Reads (folder, project) from slots 2 and 3; false with the error raised.
bool readPair(SDVM *vm, std::string &folder, std::string &name)
{
  // Slot 1 holds the script's this, so the arguments start at 2. The && stops at the first bad
  // text, and only that one raises an error.
  return text(vm, 2, folder) && text(vm, 3, name);
}

// The project operations: their log line first, then the pair check.
ContentProject *startOperation(SDVM *vm, const char *logLine, bool &failed)
{
  std::string folder, name;
  // A null result has three causes, and failed tells one of them apart: true means a script error
  // is already raised and the native must return -1, false means an empty text or no bridge, which
  // the natives treat as nothing to do.
  failed = !readPair(vm, folder, name);
  if (failed)
    return nullptr;
  // The pair's types are checked before this line and its emptiness after it, so a type error
  // leaves no operation line in the log, while an empty pair leaves both lines.
  logdbg("%s", logLine);
  if (folder.empty() || name.empty())
  {
    logdbg("%s", WRONG_PARAMETERS);
    return nullptr;
  }
  return project(name, folder);
}

// The pair for natives that answer quietly: null when either text is empty.
ContentProject *quietPair(SDVM *vm, bool &failed, std::string *folderOut = nullptr)
{
  std::string folder, name;
  failed = !readPair(vm, folder, name);
  if (failed || folder.empty() || name.empty())
    return nullptr;
  if (folderOut)
    *folderOut = folder;
  return project(name, folder);
}

// A mask list: a text is one mask, an array one per element (each must be a text);
// null only where allowed (an empty list).
bool readMaskList(const Sdbind::Object &v, std::vector<std::string> &out, bool nullAllowed)
{
  // Masks read before a bad element stay in the list: for ["*.tmp", 1] the result is false with
  // *.tmp still in out, so a caller must drop the list on false.
  out.clear();
  if (v.getType() == SDTYPE_STRING)
  {
    out.push_back(toText(v));
    return true;
  }
  if (v.getType() == SDTYPE_ARRAY)
  {
    v.push();
    int64_t count = svm_get_size(v.getVM(), -1);
    svm_pop(v.getVM(), 1);
    for (int64_t i = 0; i < count; i++)
    {
      Sdbind::Object mask = v.getSlotAt(i);
      if (mask.getType() != SDTYPE_STRING)
      {
        logdbg("File mask must be string");
        return false;
      }
      out.push_back(toText(mask));
    }
    return true;
  }
  if (nullAllowed && v.isNull())
    return true;
  logdbg("Ignore mask must be array or string%s", nullAllowed ? " or null" : "");
  return false;
}

int64_t arraySize(const Sdbind::Object &v)
{
  v.push();
  int64_t count = svm_get_size(v.getVM(), -1);
  svm_pop(v.getVM(), 1);
  return count;
}

// ---------------------------------------------------------------------------------
// Project operations

int64_t checkFilesFast(SDVM *vm)
{
  bool failed = false;
  if (ContentProject *p = startOperation(vm, "Fast files check", failed))
    p->checkFilesFast(value(vm, 4), value(vm, 5), value(vm, 6));
  return failed ? -1 : 0;
}

// The bridge takes progress, done, error, state, status, pack, so slots 6 and 7 are passed ahead
// of slot 5. Passing the slots in rising order would hand the state callback over as done.
int64_t downloadFiles(SDVM *vm)
{
  bool failed = false;
  // Script order: progress, state, done, error, status, pack.
  if (ContentProject *p = startOperation(vm, "Download files", failed))
    p->downloadFiles(value(vm, 4), value(vm, 6), value(vm, 7), value(vm, 5), value(vm, 8), value(vm, 9));
  return failed ? -1 : 0;
}

// Takes its callbacks as one table in slot 4 instead of a slot each. Any other type there gives
// six empty roles, and the update is still requested.
int64_t updateGameVersion(SDVM *vm)
{
  bool failed = false;
  ContentProject *p = startOperation(vm, "Update files", failed);
  if (!p)
    return failed ? -1 : 0;
  // A missing slot leaves its role empty.
  Sdbind::Object roles = value(vm, 4);
  auto role = [&](const char *key) { return roles.getType() == SDTYPE_TABLE ? roles.getSlot(key) : Sdbind::Object(); };
  p->updateGameVersion(role("progress"), role("done"), role("error"), role("state"), role("status"), role("pack"));
  return 0;
}

// Does the work of startOperation by hand, because the tag has to be read before the log line: a
// tag of the wrong type then raises its error with nothing logged. An empty tag is accepted; only
// the folder and project are tested for emptiness.
int64_t updateKep(SDVM *vm)
{
  std::string folder, name, tag;
  if (!readPair(vm, folder, name) || !text(vm, 4, tag))
    return -1;
  logdbg("Update .kep");
  if (folder.empty() || name.empty())
  {
    logdbg("%s", WRONG_PARAMETERS);
    return 0;
  }
  KePath manifest;
  // The manifest name can drop part of the project name: in /g, the project game.beta gives
  // /g/game.kep. The bridge therefore gets both the path and the full name.
  kepManifestPath(manifest, folder.c_str(), name.c_str());
  if (ContentProject *p = project(name, folder))
    p->updateKep(manifest, name, tag, value(vm, 5), value(vm, 6), value(vm, 7), value(vm, 8));
  return 0;
}

int64_t uninstallGame(SDVM *vm)
{
  bool failed = false;
  if (ContentProject *p = startOperation(vm, "Uninstall files", failed))
    p->uninstallGame(value(vm, 4), value(vm, 5), value(vm, 6));
  return failed ? -1 : 0;
}

int64_t forceSeeding(SDVM *vm)
{
  bool failed = false;
  if (ContentProject *p = startOperation(vm, "Forced seeding", failed))
    p->forceSeeding(value(vm, 4));
  return failed ? -1 : 0;
}

// The bridge is fetched before the masks are looked at, so a call with refused masks still asks
// the registry for the pair's bridge. Nothing is purged unless both lists read well.
int64_t purifyGame(SDVM *vm)
{
  bool failed = false;
  ContentProject *p = startOperation(vm, "Purify", failed);
  if (!p)
    return failed ? -1 : 0;
  Sdbind::Object fileMasks = value(vm, 4), folderMasks = value(vm, 5);
  // An empty array ends the call before the folder masks are checked, so [] with a bad folder mask
  // such as 5 logs no complaint. An empty text is not an empty array: it goes on as one mask.
  if (fileMasks.getType() == SDTYPE_ARRAY && arraySize(fileMasks) == 0)
    return 0;
  std::vector<std::string> files, folders;
  // File masks are required and folder masks may be null, which reads as an empty list. Either
  // failure has already been logged, and the script sees no error.
  if (!readMaskList(fileMasks, files, false) || !readMaskList(folderMasks, folders, true))
    return 0;
  p->purifyGame(value(vm, 6), files, folders);
  return 0;
}

// ---------------------------------------------------------------------------------
// Queries and switches of a project

int64_t pauseDownload(SDVM *vm)
{
  // Unlike the project operations, this native does not test the texts for emptiness; the hook
  // gets them as they are. Without a bridge the answer is false.
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  ContentProject *p = project(name, folder);
  return returnBool(vm, p && p->pause());
}

int64_t resumeDownload(SDVM *vm)
{
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  ContentProject *p = project(name, folder);
  return returnBool(vm, p && p->resume());
}

int64_t stopDownload(SDVM *vm)
{
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  if (ContentProject *p = project(name, folder))
    p->stopDownload();
  return 0;
}

int64_t getErrorDesc(SDVM *vm)
{
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  ContentProject *p = project(name, folder);
  return returnText(vm, p ? p->lastErrorText() : std::string());
}

int64_t fileTimeMode(SDVM *vm, int32_t mode)
{
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  if (folder.empty() || name.empty())
  {
    logdbg("%s", WRONG_PARAMETERS);
    return 0;
  }
  if (ContentProject *p = project(name, folder))
    p->setFileTimeCheckMode(mode);
  return 0;
}
int64_t ignoreFileTimeInFastCheck(SDVM *vm)
{
  return fileTimeMode(vm, IGNORE_FILE_TIME);
}
int64_t forceFileTimeInFastCheck(SDVM *vm)
{
  return fileTimeMode(vm, FORCE_FILE_TIME);
}

int64_t resetFastCheckResult(SDVM *vm)
{
  bool failed = false;
  if (ContentProject *p = quietPair(vm, failed))
    p->resetFastCheckResult();
  return failed ? -1 : 0;
}

int64_t kepExist(SDVM *vm)
{
  bool failed = false;
  ContentProject *p = quietPair(vm, failed);
  return failed ? -1 : returnBool(vm, p && p->kepExists());
}

// Answers from the manifest file itself; the bridge is not asked. An empty folder, project or key
// gives false before the bridge or the file is touched.
int64_t checkKepSign(SDVM *vm)
{
  std::string folder, name, key;
  if (!readPair(vm, folder, name) || !text(vm, 4, key))
    return -1;
  if (folder.empty() || name.empty() || key.empty())
    return returnBool(vm, false);
  project(name, folder); // the pair's bridge exists from its first native on
  KePath manifest;
  kepManifestPath(manifest, folder.c_str(), name.c_str());
  return returnBool(vm, checkKepSignature(manifest, key.c_str()));
}

int64_t getLocalGameVersion(SDVM *vm)
{
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  if (folder.empty() || name.empty())
    return returnText(vm, std::string());
  project(name, folder);
  // The session pointer is loaded once into a local, so the null test and the call work on the
  // same value even if another thread changes it meanwhile.
  IKestrun2Session *session = launcherVersionState().session.load();
  KeOwned<IKestrun2Binary> version;
  std::string text;
  // No session, a nonzero result or a null buffer leaves the text empty. The bytes are copied with
  // their size, so no terminating zero is needed.
  if (session && session->getItemProc()->getKepVersion(folder.c_str(), name.c_str(), version.out()) == 0 && version)
    text.assign(reinterpret_cast<const char *>(version->data()), version->size());
  return returnText(vm, text);
}

int64_t enableContentPack(SDVM *vm)
{
  std::string folder, name, pack;
  if (!readPair(vm, folder, name) || !text(vm, 4, pack))
    return -1;
  if (!folder.empty() && !name.empty() && !pack.empty())
    if (ContentProject *p = project(name, folder))
      p->enableContentPack(pack);
  return 0;
}

int64_t enableContentPacks(SDVM *vm)
{
  bool failed = false;
  std::string folder;
  ContentProject *p = quietPair(vm, failed, &folder);
  if (!p)
    return failed ? -1 : 0;
  // The requests lie in the game folder's "content" folder, not the argument's.
  std::string (*gameDir)() = contentHooks().gameDir;
  // The folder argument serves only when no gameDir hook is set. With the hook giving
  // /games/skyrend, a call for /g uses /games/skyrend/content.
  p->enableContentPacks(KePath(KePath(gameDir ? gameDir() : folder), CONTENT_FOLDER));
  return 0;
}

int64_t setPackPriority(SDVM *vm)
{
  std::string folder, name, pack;
  int32_t priority = 0;
  if (!readPair(vm, folder, name) || !text(vm, 4, pack) || !integer(vm, 5, priority))
    return -1;
  if (!folder.empty() && !name.empty() && !pack.empty())
    if (ContentProject *p = project(name, folder))
      p->setPackPriority(pack, priority);
  return 0;
}

int64_t getPackFilesSize(SDVM *vm)
{
  std::string folder, name, pack;
  if (!readPair(vm, folder, name) || !text(vm, 4, pack))
    return -1;
  ContentProject *p = folder.empty() || name.empty() || pack.empty() ? nullptr : project(name, folder);
  return returnInt(vm, p ? int64_t(p->getPackFilesSize(pack)) : 0);
}

// A value that is not an array gives 0 rather than an error. An array with no usable names still
// reaches the bridge, as an empty set.
int64_t getPacksFilesSize(SDVM *vm)
{
  std::string folder, name;
  if (!readPair(vm, folder, name))
    return -1;
  Sdbind::Object packs = value(vm, 4);
  if (folder.empty() || name.empty() || packs.getType() != SDTYPE_ARRAY)
    return returnInt(vm, 0);
  // Each name once, in sorted order; empty names left out.
  std::set<std::string> names;
  for (int64_t i = 0, count = arraySize(packs); i < count; i++)
  {
    std::string packName = toText(packs.getSlotAt(i));
    if (!packName.empty())
      names.insert(packName);
  }
  ContentProject *p = project(name, folder);
  return returnInt(vm, p ? int64_t(p->getPacksFilesSize(names)) : 0);
}

// Shared body of the two cleanup natives; the member pointer picks the list. Elements that are not
// texts are skipped and the rest added, so ["*.bak", 3, "*.old"] adds two masks, whereas
// readMaskList refuses the whole list. A value that is neither text nor array adds nothing.
int64_t addMasks(SDVM *vm, void (ContentProject::*add)(const std::string &))
{
  bool failed = false;
  ContentProject *p = quietPair(vm, failed);
  if (!p)
    return failed ? -1 : 0;
  Sdbind::Object masks = value(vm, 4);
  if (masks.getType() == SDTYPE_STRING)
    (p->*add)(toText(masks));
  else if (masks.getType() == SDTYPE_ARRAY)
    for (int64_t i = 0, count = arraySize(masks); i < count; i++)
    {
      Sdbind::Object mask = masks.getSlotAt(i);
      if (mask.getType() == SDTYPE_STRING)
        (p->*add)(toText(mask));
    }
  return 0;
}
int64_t addCleanupMask(SDVM *vm)
{
  return addMasks(vm, &ContentProject::addCleanupMask);
}
int64_t addCleanupIgnoreMask(SDVM *vm)
{
  return addMasks(vm, &ContentProject::addCleanupIgnoreMask);
}

int64_t kepSectionZipHandler(SDVM *vm)
{
  std::string folder, name, section, mountName;
  if (!readPair(vm, folder, name) || !text(vm, 4, section) || !text(vm, 5, mountName))
    return -1;
  if (folder.empty() || name.empty() || section.empty() || mountName.empty())
    return 0;
  if (ContentProject *p = project(name, folder))
    p->setZipSectionHandler(section, mountName, value(vm, 6), truth(vm, 7));
  return 0;
}

int64_t kepHandleZipSection(SDVM *vm)
{
  bool failed = false;
  ContentProject *p = quietPair(vm, failed);
  return failed ? -1 : returnBool(vm, p && p->handleZipSection());
}

// ---------------------------------------------------------------------------------
// Natives of every project and of the downloader

int64_t setSeedingOn(SDVM *vm)
{
  if (void (*set)(bool) = contentHooks().setSeedingOn)
    set(truth(vm, 2));
  return 0;
}

int64_t getRespatchStep(SDVM *vm)
{
  int32_t step = 0, steps = 0;
  if (void (*read)(int32_t &, int32_t &) = contentHooks().respatchStep)
    read(step, steps);
  // Without a hook both numbers stay 0 and the script gets [0, 0]. Each append takes the pushed
  // number off the stack, so the array is on top again for the second append and for the return.
  svm_create_array(vm, 0);
  svm_push_int(vm, step);
  svm_append_to_array(vm, -2);
  svm_push_int(vm, steps);
  svm_append_to_array(vm, -2);
  return 1;
}

} // namespace

// Callers share one object, created on first use. The reference is writable: hooks are installed
// through it, and the natives read them at call time and test them for null, since a hook may not
// be set.
ContentHooks &contentHooks()
{
  static ContentHooks hooks;
  return hooks;
}

void registerContentNatives(SDVM *vm)
{
  struct Row
  {
    const char *name;
    NativeFunction function;
    int64_t params; // with `this`
  };
  // Each count equals the highest slot its native reads, this being slot 1: updateKep reads up to
  // slot 8 and lists 8. A native that starts reading a further slot needs its count raised as
  // well.
  static const Row rows[] = {
      {"enableContentPack", enableContentPack, 4},
      {"enableContentPacks", enableContentPacks, 3},
      {"setPackPriority", setPackPriority, 5},
      {"getPackFilesSize", getPackFilesSize, 4},
      {"getPacksFilesSize", getPacksFilesSize, 4},
      {"checkFilesFast", checkFilesFast, 6},
      {"updateKep", updateKep, 8},
      {"checkKepSign", checkKepSign, 4},
      {"updateGameVersion", updateGameVersion, 4},
      {"getLocalGameVersion", getLocalGameVersion, 3},
      {"pauseDownload", pauseDownload, 3},
      {"resumeDownload", resumeDownload, 3},
      {"stopDownload", stopDownload, 3},
      {"ignoreFileTimeInFastCheck", ignoreFileTimeInFastCheck, 3},
      {"forceFileTimeInFastCheck", forceFileTimeInFastCheck, 3},
      {"downloadFiles", downloadFiles, 9},
      {"kepExist", kepExist, 3},
      {"resetFastCheckResult", resetFastCheckResult, 3},
      {"uninstallGame", uninstallGame, 6},
      {"forceSeeding", forceSeeding, 4},
      {"setSeedingOn", setSeedingOn, 2},
      {"addCleanupMask", addCleanupMask, 4},
      {"addCleanupIgnoreMask", addCleanupIgnoreMask, 4},
      {"purifyGame", purifyGame, 6},
      {"kepSectionZipHandler", kepSectionZipHandler, 7},
      {"kepHandleZipSection", kepHandleZipSection, 3},
      {"getErrorDesc", getErrorDesc, 3},
  };
  for (const Row &row : rows)
    addRootNative(vm, row.name, row.function, row.params);
  // The one native registered from its declaration: pure, no arguments, an array.
  svm_push_root_table(vm);
  svm_bind_native_function(vm, getRespatchStep, 0, "pure getRespatchStep() : array", nullptr);
  svm_pop(vm, 1);
  registerKepListingNatives(vm);
  registerDownloaderSwitchNatives(vm);
}

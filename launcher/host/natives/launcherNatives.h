// The launcher's root natives: the functions its scripts call beyond the native modules
// (process and window, files and mounts, system, shell, network and locale), the
// constants that go with them, and the hooks through which the bodies that live in the
// application shell are reached. Everything here runs on the main thread.
//
// Rows registered elsewhere: `infoMessage`, `errorMessage`, `questMessage` (the page DOM
// module's boxes), `updateCarousel` (the page behaviors), the game content natives and
// the network switches of the downloader (`registerContentNatives`), the version,
// self-update and CDN natives (`registerVersionNatives`).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "script/vm/svmApi.h"
#include "updater/core/keFind.h"
#include "updater/core/kePath.h"

class FileManager;
namespace Sdbind
{
class Object;
}

// One rule of the log cleaner: folder, maximum age in days, maximum number of files,
// maximum file size in MiB.
struct LogCleanupRule
{
  std::string folder;
  int32_t maxDays = 0, maxCount = 0, maxMiB = 0;
};

// What the natives reach of the application shell and the launcher's other parts. Every
// default does nothing harmful (and answers false, 0 or empty); the start-up routine
// points them at the real functions.
struct LauncherNativeHooks
{
  // The launcher's virtual file system; null: nothing is mounted or found.
  FileManager *(*fileSystem)() = nullptr;
  // The application bundle's "Contents/Resources" folder.
  KePath (*bundleResources)() = nullptr;
  // Quits the launcher with the exit code.
  void (*closeLauncher)(int32_t code) = nullptr;
  // Quits so that the new launcher starts.
  void (*exitToUpdateLauncher)() = nullptr;
  // Relaunch the application bundle when the process ends.
  void (*setRelaunchOnExit)() = nullptr;
  void (*setWindowTitle)(const char *utf8) = nullptr;
  // Starts a program, or opens a folder as an application bundle, with the arguments.
  bool (*runApplication)(const char *path, const std::vector<std::string> &args, bool isBundle, bool newInstance) = nullptr;
  // Pushes the array of display resolutions not smaller than the size (one value).
  void (*pushResolutions)(SDVM *vm, int32_t width, int32_t height) = nullptr;
  // Starts the log cleaner on the script thread group.
  void (*cleanupLogs)(const std::vector<LogCleanupRule> &rules) = nullptr;
  // Starts the plugin updater that keeps the mount up to date and reports through the
  // callback (a script function or an event name); `mounted` tells what the local mount
  // gave.
  void (*startPluginUpdater)(const char *mountPoint, const char *name, const Sdbind::Object &callback, bool mounted) = nullptr;
  // Gives an "https" URL's host the CA bundle before a news request goes to it. Null:
  // nothing is registered.
  void (*registerHostCaBundle)(const std::string &url) = nullptr;
  // The launcher statistics: a counter += 1, a timing in milliseconds.
  void (*countStat)(const char *name, int32_t value) = nullptr;
  void (*timeStat)(const char *name, float milliseconds) = nullptr;
};
extern LauncherNativeHooks launcherNativeHooks;

// Puts the natives of this file into the root table and their constants into the
// constants table, in the launcher's registration order. False when one could not be
// set.
bool registerLauncherNatives(SDVM *vm);

// --- Game bundle branding and host utilities ---------------------------------------

// The three settings "macBundleName", "macGameFolder" and "macResName"; nothing changes
// when one is missing or the bundle or resource name is empty.
void setBundleBranding(const char *bundleName, const char *gameFolder, const char *resName);
// The game bundle's full path.
void getGameBundlePath(KePath &out);
// Puts the branding icon, the property list and the partner file into the game bundle
// (existing files are never overwritten); false at the first failure.
bool copyBundleBranding();

// A list of names for a dialog: the first five (each with a line feed) and, with a
// format, one line made by it from the number of names left out.
class StringList
{
public:
  virtual ~StringList() = default;
  virtual uint32_t count() const = 0;
  // Null counts as an empty text.
  virtual const char *at(uint32_t i) const = 0;
};
std::string formatStringListText(const StringList &list, const char *moreFormat);

// Opens a folder as an application bundle or runs a program, the arguments split at
// spaces. False for an empty path.
bool shellExecutePath(const char *path, const char *arguments);
// Some entry of the environment starts with "SteamAppId".
bool isLaunchedFromSteam();
// The number after the first "SteamAppId=" of the environment, 0 when absent.
int64_t steamAppIdFromEnvironment();

// --- Files, mounts, plugins --------------------------------------------------------

// The plugin's archive in "launcher_plug" of the bundle resources (the folder made
// when missing); empty when the folder cannot be made.
KePath pluginArchivePath(const char *name);
// Mounts the plugin archive that lies on disk: read once, checked (when the file
// system requires signed plugins) and mounted from those bytes.
bool mountLocalPluginArchive(FileManager &fm, const char *mountPoint, const KePath &archive, KePathSet &mountedNames);
// The mode and mounted names as the event bus event of that name ("files" null when
// nothing was mounted).
void sendMountEvent(const char *event, int32_t mode, const KePathSet *names);

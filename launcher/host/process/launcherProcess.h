// The launcher process's state for the whole run, held by one object: what start-up
// reads (identity, settings, command line, switches), the updater objects it creates
// (the account session, the downloader, the watchdog), how the run ends (exit code,
// quit request, relaunch, a program to start on exit), and the records every native
// shares (the update master address, the stopping event, the workers' thread group,
// the waitable events of synchronous requests, a few texts and owners). Main thread
// unless a field says otherwise.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/dynString.h"
#include "updater/core/keConfig.h"
#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/core/keThreadGroup.h"

class FileManager;
class IKestrun2Downloader;
class IKestrun2Session;
class KeWatchdog;
class SdModules;

struct LauncherSettings
{
  int windowSize[2] = {-1, -1};
  std::string launcherVersion; // the executable's version until "version.txt" replaces it
  std::string startPage;
  std::string statProject;
  // Read from the configuration file; nothing starts the status web server.
  int webStatusPort = 55444;
  bool webStatusLocalhostOnly = true;
  bool webStatusEnabled = false;
  std::set<KePath> dataFolders; // the "data" folders, compared without letter case
};

// The launcher state the root natives own.
struct LauncherNativeState
{
  bool devmount = false; // the "devmount" option was given
  bool runMinimizedToTray = false;
  bool uninstallMode = false; // nothing sets it on this platform
  int32_t lastCheckTime = 0;  // seconds since 1970 of the last completed background check
  std::string epicApi[6];
};

// The fields are constructed in the order written and destroyed in reverse at process
// exit: the workers of scriptThreads stop before the texts they read are gone.
struct LauncherProcess
{
  LauncherProcess();
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess &) = delete;
  LauncherProcess &operator=(const LauncherProcess &) = delete;

  // --- Start-up
  std::string launcherId = "-";   // until "appIdMac" is read
  std::string releaseSuffixValue; // the configuration file's release suffix
  LauncherSettings launcherSettings;
  KeConfig launcherOptions; // the command line after the program name
  // Released by the shutdown, each where its interface is known: the session's and the
  // downloader's interface headers cannot meet in one file.
  IKestrun2Session *launcherSession = nullptr;
  IKestrun2Downloader *launcherLoader = nullptr;
  KeWatchdog *launcherWatchdog = nullptr;
  bool restartRequestFound = false, runsWithoutSelfUpdater = false, relaunchOnExit = false, reloadEnabled = false,
       devmountEnabled = false;
  bool crashBeforeSciter = false, crashAfterSciter = false, steamLoaded = false;
  int exitCode = 0;
  std::vector<uint8_t> partnerSettings;
  // Set by the quit path; ends the message loop.
  bool quitRequested = false;
  // The program (and its arguments) to start when the launcher exits; a shutdown that
  // leaves a downloader project running drops both.
  std::string pendingExitProgram, pendingExitArguments;
  // The launcher's virtual file system, borrowed: set by the start-up once it exists
  // (tests point it at their own). While it is null no script file is found.
  FileManager *launcherFileManager = nullptr;

  // --- What the natives share
  LauncherNativeState launcherNativeState;
  // The text a native returns; valid until the next native that uses it.
  DynString nativeReturnText;
  // Set by the script shutdown, cleared by a script reload; workers and request
  // callbacks (any thread) drop their results while it is set.
  KeEvent appStopping;
  // The update master service's base address: scheme and host, no path, no trailing "/".
  std::string kepmasterUrl;
  // Its fallback hosts; request objects copy them on the main thread.
  std::vector<std::string> kepmasterFallbacks;
  // Hosts already given the CA bundle.
  std::set<std::string> caBundleHosts;
  // Every long-running native job runs here; no running limit.
  KeThreadGroup scriptThreads;
  // One event per synchronous script request, set when the request has finished.
  std::vector<std::unique_ptr<KeEvent>> waitableEvents;
  // The branding texts: the game bundle path, the game folder inside its resources, the
  // resource name.
  std::string bundleGamePath, bundleGameFolder, bundleResName;
  // The bytes of "kepartner.blk" read at start-up, written by copyBundleBranding.
  std::vector<uint8_t> partnerFileBytes;
  // The script machine's module manager (destroyed by the script shutdown).
  std::unique_ptr<SdModules> scriptModules;
  std::string gpuNameText;
  // The single periodic version checker (null when none runs) and whether a newer
  // launcher asks for a restart (any thread).
  KeBetterThread *periodicVersionChecker = nullptr;
  std::atomic<bool> launcherRestartNeeded{false};
};

// The one process object.
LauncherProcess &launcherProcess();

// The seam between the launcher's process (start-up, main loop, shutdown, shell) and
// the parts built beside it: the script host, the main window, the bundle branding and
// the crash reporting. The process calls them only through this table; the defaults do
// nothing harmful (a script host that sets up without scripts, a window without a
// page), and the program that links the real parts points the table at them before
// main runs.
#pragma once

typedef void *LauncherWindowHandle;
struct ISciterAPI;

struct LauncherHooks
{
  // The script machine: set up (false: start-up fails), shut down, reload, one frame
  // update (queued bus events, deferred reactive work).
  bool (*initScriptVm)();
  void (*shutdownScriptVm)();
  void (*reloadScriptVm)();
  void (*scriptFrameUpdate)();
  // Calls the root-table function without arguments. Answers whether it ran; *result
  // (when given) receives its bool result (true for a non-bool result). A missing
  // function is reported only when asked.
  bool (*callScriptFunction)(const char *name, bool *result, bool reportMissing);

  // The main window: created with its size and page (false: not created), reloaded
  // ("Reload Skin"), its handle (null before it exists).
  bool (*createMainWindow)(int width, int height, const char *page);
  void (*reloadMainWindow)();
  LauncherWindowHandle (*mainWindowHandle)();
  // The HTML engine's table (loaded on first use); the shell's test driver clicks and
  // saves pages through it. Null when it cannot be loaded.
  ISciterAPI *(*sciterApi)();
  // Advances the page's slide shows.
  void (*tickSlides)();

  // Bundle branding: remember the names from the settings, copy the files.
  void (*setBundleBranding)(const char *bundleName, const char *gameFolder, const char *resName);
  void (*copyBundleBranding)();

  // Crash reporting: set up first thing; the product id and version once known.
  void (*setupCrashReporting)();
  void (*updateCrashReportInfo)(const char *launcherId, const char *version);

  // The downloader projects: one poll message each (true when any delivered one).
  bool (*pollDownloaderProjects)();
};

// The table in use; starts with the defaults.
extern LauncherHooks launcherHooks;
// The defaults, for tests that restore them.
LauncherHooks defaultLauncherHooks();

#include "launcher/host/process/launcherWiring.h"

#include "launcher/content/project/downloaderProject.h"
#include "launcher/host/natives/httpNatives.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/nativeDialogs.h"
#include "launcher/host/natives/resolutionsNative.h"
#include "launcher/host/process/crashReporting.h"
#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherShell.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/process/launcherStats.h"
#include "launcher/host/process/selfUpdate.h"
#include "launcher/host/script/scriptFileAccess.h"
#include "launcher/host/script/scriptHost.h"
#include "launcher/ui/appWindow.h"
#include "launcher/ui/pageBehaviors.h"
#include "launcher/ui/sciterModule.h"
#include "launcher/ui/uiHooks.h"

namespace
{
// The one window object of the run, over the launcher's file system; like the window it
// stands for, it goes with the process.
bool create_main_window(int width, int height, const char *page)
{
  if (!AppWindow::current())
    new AppWindow(launcherFiles());
  return AppWindow::create(width, height, page);
}
void reload_main_window()
{
  AppWindow::reload();
}
LauncherWindowHandle main_window_handle()
{
  return getMainWindowHandle();
}
void copy_branding()
{
  copyBundleBranding();
}
const char *ca_bundle_path()
{
  return getCaBundlePath().c_str();
}
KePath bundle_resources()
{
  return getBundleResourcePath("");
}
bool run_application(const char *path, const std::vector<std::string> &args, bool isBundle, bool newInstance)
{
  return runApplication(path, args, isBundle, newInstance);
}
void relaunch()
{
  relaunchAfterCrash();
}
} // namespace

void wireLauncherParts()
{
  launcherHooks.initScriptVm = initScriptVm;
  launcherHooks.shutdownScriptVm = shutdownScriptVm;
  launcherHooks.reloadScriptVm = reloadScriptVm;
  launcherHooks.scriptFrameUpdate = scriptFrameUpdate;
  launcherHooks.callScriptFunction = callScriptFunction;
  launcherHooks.createMainWindow = create_main_window;
  launcherHooks.reloadMainWindow = reload_main_window;
  launcherHooks.mainWindowHandle = main_window_handle;
  launcherHooks.sciterApi = loadSciterApi;
  launcherHooks.tickSlides = tickSlides;
  launcherHooks.setBundleBranding = setBundleBranding;
  launcherHooks.copyBundleBranding = copy_branding;
  launcherHooks.setupCrashReporting = setupCrashReporting;
  launcherHooks.updateCrashReportInfo = updateCrashReportInfo;

  uiHooks().callScriptFunction = callScriptFunction;
  uiHooks().reloadScriptVm = reloadScriptVm;
  uiHooks().remountLauncherContent = remountLauncherContent;
  uiHooks().setLauncherExitCode = setLauncherExitCode;
  uiHooks().requestAppTerminate = terminateOnMainThread;
  uiHooks().caBundlePath = ca_bundle_path;

  launcherProcess().launcherFileManager = &launcherFiles();
  // News pages and JSON posts to https hosts use the launcher's CA bundle, as the page does.
  launcherNativeHooks.registerHostCaBundle = registerHttpsCaBundle;

  // The file system, window title and quitting are the window side's, set when the root
  // natives are registered.
  launcherNativeHooks.bundleResources = bundle_resources;
  launcherNativeHooks.exitToUpdateLauncher = exitToUpdateLauncher;
  launcherNativeHooks.setRelaunchOnExit = setRelaunchOnExit;
  launcherNativeHooks.runApplication = run_application;
  launcherNativeHooks.pushResolutions = pushResolutionTexts;
  launcherNativeHooks.countStat = countLauncherStat;
  launcherNativeHooks.timeStat = timeLauncherStat;

  crashReportingHooks().startStats = startLauncherStats;
  crashReportingHooks().countStat = countLauncherStat;
  crashReportingHooks().stopStats = stopLauncherStats;
  crashReportingHooks().relaunch = relaunch;

  // The game content natives, the main loop's poll and the script shutdown reach the
  // downloader project bridges.
  wireDownloaderProjects();
}

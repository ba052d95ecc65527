/*
 * Fills the launcher's hook table with harmless defaults, so callers such as the message loop can
 * call through it without null checks.
 */
#include "launcher/host/process/launcherHooks.h"

namespace
{
bool noScriptVm()
{
  return true;
}
void nothing() {}
// False means the function did not run; *result stays untouched.
bool noFunction(const char *, bool *, bool)
{
  return false;
}
// Without a window part the shell still opens its own window record and runs.
bool noWindow(int, int, const char *)
{
  return true;
}
LauncherWindowHandle noHandle()
{
  return nullptr;
}
ISciterAPI *noSciter()
{
  return nullptr;
}
void noBranding(const char *, const char *, const char *) {}
void noCrashInfo(const char *, const char *) {}
// Must be false: drainLauncherQueues repeats for as long as this answers true.
bool noProjects()
{
  return false;
}
} // namespace

LauncherHooks defaultLauncherHooks()
{
  // The fields start out indeterminate, so a hook added to the table needs its default assigned
  // here.
  LauncherHooks hooks;
  hooks.initScriptVm = noScriptVm;
  hooks.shutdownScriptVm = nothing;
  hooks.reloadScriptVm = nothing;
  hooks.scriptFrameUpdate = nothing;
  hooks.callScriptFunction = noFunction;
  hooks.createMainWindow = noWindow;
  hooks.reloadMainWindow = nothing;
  hooks.mainWindowHandle = noHandle;
  hooks.sciterApi = noSciter;
  hooks.tickSlides = nothing;
  hooks.setBundleBranding = noBranding;
  hooks.copyBundleBranding = nothing;
  hooks.setupCrashReporting = nothing;
  hooks.updateCrashReportInfo = noCrashInfo;
  hooks.pollDownloaderProjects = noProjects;
  return hooks;
}

LauncherHooks launcherHooks = defaultLauncherHooks();

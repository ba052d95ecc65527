/*
 * Connects the launcher natives to their background workers and keeps the one shared hook table
 * that those workers read.
 */
#include "launcher/host/updateMaster/updateWorkers.h"

#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/logCleaner.h"
#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/updateMaster/cdnConfig.h"
#include "launcher/host/updateMaster/launcherUpdate.h"
#include "launcher/host/updateMaster/pluginUpdater.h"
#include "updater/core/keFolders.h"

UpdateWorkerHooks &updateWorkerHooks()
{
  // Built on the first call; later callers get the same table and can change it in place.
  static UpdateWorkerHooks hooks{logLauncherUpdateError, ke_executable_dir};
  return hooks;
}

void installUpdateWorkers()
{
  // A hook already set wins here, while the two version workers below are overwritten on each
  // call.
  if (!launcherNativeHooks.cleanupLogs)
    launcherNativeHooks.cleanupLogs = startLogCleaner;
  if (!launcherNativeHooks.startPluginUpdater)
    launcherNativeHooks.startPluginUpdater = startPluginUpdater;
  versionNativeWorkers().startLauncherUpdate = startLauncherUpdate;
  versionNativeWorkers().startCdnRequest = startCdnRequest;
}

/*
 * Connects the update and log worker functions to two hook tables: the launcher hooks keep a
 * function that was set earlier, while the two version workers are overwritten on every call.
 */
#include "launcher/host/updateWorkers.h"

#include "launcher/host/cdnConfig.h"
#include "launcher/host/launcherNatives.h"
#include "launcher/host/launcherUpdate.h"
#include "launcher/host/logCleaner.h"
#include "launcher/host/pluginUpdater.h"
#include "launcher/host/versionNatives.h"

void installUpdateWorkers()
{
  if (!launcherNativeHooks.cleanupLogs)
    launcherNativeHooks.cleanupLogs = startLogCleaner;
  if (!launcherNativeHooks.startPluginUpdater)
    launcherNativeHooks.startPluginUpdater = startPluginUpdater;
  versionNativeWorkers().startLauncherUpdate = startLauncherUpdate;
  versionNativeWorkers().startCdnRequest = startCdnRequest;
}

#include "launcher/host/updateWorkers.h"

#include "launcher/host/launcherNatives.h"
#include "launcher/host/logCleaner.h"

void installUpdateWorkers()
{
  launcherNativeHooks.cleanupLogs = startLogCleaner;
}

// Points the natives' worker seams (log cleaning, the plugin updater, the launcher
// update package, the CDN configuration) at the workers that do the work. The start-up
// routine calls it once, before the script machine runs; hooks the shell already set are
// kept.
#pragma once

#include "updater/core/kePath.h"

void installUpdateWorkers();

// What the workers reach outside themselves. The defaults only log and use the
// executable's folder; start-up, tests and demos point them elsewhere.
struct UpdateWorkerHooks
{
  // Where the launcher package's failed-save dialog goes (text, caption; main thread).
  // Start-up points it at the page's error box.
  void (*launcherUpdateErrorDialog)(const char *text, const char *caption);
  // The folder whose ".obsolete" folder receives a replaced plugin archive.
  KePath (*pluginObsoleteRoot)();
};
UpdateWorkerHooks &updateWorkerHooks();

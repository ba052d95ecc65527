// The records every launcher native shares: the update master address and its fallback
// hosts, the application-stopping event, the thread group of the natives' workers, the
// waitable events of synchronous script requests and a few texts and owners. All are
// created by one static initialiser, in this order, and destroyed in reverse.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/dynString.h"
#include "updater/core/keSync.h"
#include "updater/core/keThreadGroup.h"

class SdModules;

// The text a native returns; valid until the next native that uses it (main thread).
extern DynString nativeReturnText;
// Set by the script shutdown, cleared by a script reload; workers and request callbacks
// drop their results while it is set.
extern KeEvent appStopping;
// The update master service's base address: scheme and host, no path, no trailing "/".
extern std::string kepmasterUrl;
// Its fallback hosts; request objects copy them on the main thread.
extern std::vector<std::string> kepmasterFallbacks;
// Hosts already given the CA bundle.
extern std::set<std::string> caBundleHosts;
// Every long-running native job runs here; no running limit.
extern KeThreadGroup scriptThreads;
// One event per synchronous script request, set when the request has finished.
extern std::vector<std::unique_ptr<KeEvent>> waitableEvents;
// The branding texts: the game bundle path, the game folder inside its resources, the
// resource name.
extern std::string bundleGamePath, bundleGameFolder, bundleResName;
// The script machine's module manager (destroyed by the script shutdown).
extern std::unique_ptr<SdModules> scriptModules;
extern std::string gpuNameText;
// The single periodic version checker (null when none runs) and whether a newer
// launcher asks for a restart.
extern KeBetterThread *periodicVersionChecker;
extern std::atomic<bool> launcherRestartNeeded;

// Copies the text into nativeReturnText and returns its characters ("" when empty).
const char *setNativeReturnText(const char *text, size_t length);

// Adds the worker to scriptThreads, which reaps finished workers and starts it.
void startScriptWorker(KeBetterThread *worker);

// The shutdown's wait for synchronous requests: while an event of waitableEvents is
// unset it logs which, drains the script callback queue, lets pollProjects (may be
// empty) run until it reports idle, and sleeps 50 ms. When it had to wait it destroys
// the events afterwards; when every event was already set it does nothing.
void waitForWaitableEvents(const std::function<bool()> &pollProjects);

// Logs "Waiting for all script threads..." and stops every worker of scriptThreads.
void stopScriptThreads();

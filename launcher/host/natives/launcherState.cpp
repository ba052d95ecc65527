// The launcher natives' shared records. They live in this one translation unit so that
// their construction order is the order written here (the callback queue first, so
// every record that posts into it dies before it), and process exit destroys them in
// reverse: the workers of scriptThreads stop before the texts they read are gone.
#include "launcher/host/natives/launcherState.h"

#include <string.h>

#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "script/stdlib/sdModules.h"
#include "updater/session/keSessionSettings.h"

namespace
{
ScriptCbQueue theScriptCbQueue;
} // namespace

DynString nativeReturnText;
KeEvent appStopping;
std::string kepmasterUrl = "https://" + ke_session_settings().versionHost;
std::vector<std::string> kepmasterFallbacks;
std::set<std::string> caBundleHosts;
KeThreadGroup scriptThreads(0);
std::vector<std::unique_ptr<KeEvent>> waitableEvents;
std::string bundleGamePath, bundleGameFolder, bundleResName;
std::unique_ptr<SdModules> scriptModules;
std::string gpuNameText;
KeBetterThread *periodicVersionChecker = nullptr;
std::atomic<bool> launcherRestartNeeded{false};

ScriptCbQueue &scriptCbQueue()
{
  return theScriptCbQueue;
}

const char *setNativeReturnText(const char *text, size_t length)
{
  if (!text || length == 0)
    return "";
  char *block = nativeReturnText.resize(uint32_t(length + 1));
  memcpy(block, text, length);
  block[length] = '\0';
  return nativeReturnText.str();
}

void startScriptWorker(KeBetterThread *worker)
{
  scriptThreads.add(worker);
}

void waitForWaitableEvents(const std::function<bool()> &pollProjects)
{
  uint32_t pending = 0;
  for (const auto &event : waitableEvents)
    pending += event->isSet() ? 0 : 1;
  if (pending == 0)
    return;
  logdbg("Waiting for %u waitable events...", uint32_t(waitableEvents.size()));
  for (;;)
  {
    bool unset = false;
    for (uint32_t i = 0; i < waitableEvents.size(); i++)
    {
      if (waitableEvents[i]->isSet())
        continue;
      logdbg("Waitable event #%u has still not occurred", i);
      unset = true;
    }
    if (!unset)
      break;
    while (runNextQueuedScriptCallback(scriptCbQueue()))
    {
    }
    if (pollProjects)
      while (pollProjects())
      {
      }
    sleep_ms(50);
  }
  logdbg("All waitable events occured");
  waitableEvents.clear();
}

void stopScriptThreads()
{
  logdbg("Waiting for all script threads...");
  scriptThreads.stopAll();
}

// What the natives do with the records they share: the returned text, the workers'
// thread group and the shutdown's waits.
#include "launcher/host/natives/launcherState.h"

#include <string.h>

#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/osSleep.h"

// The result points into one shared buffer, so it holds only until the next non-empty text is
// stored.
const char *setNativeReturnText(const char *text, size_t length)
{
  if (!text || length == 0)
    return "";
  // The extra byte is for the terminator: "first" with length 5 asks for 6 bytes.
  char *block = launcherProcess().nativeReturnText.resize(uint32_t(length + 1));
  memcpy(block, text, length);
  block[length] = '\0';
  return launcherProcess().nativeReturnText.str();
}

void startScriptWorker(KeBetterThread *worker)
{
  launcherProcess().scriptThreads.add(worker);
}

void waitForWaitableEvents(const std::function<bool()> &pollProjects)
{
  // This count decides whether to wait at all: with nothing pending the function returns before
  // the log line and the clear, so the events stay listed.
  uint32_t pending = 0;
  for (const auto &event : launcherProcess().waitableEvents)
    pending += event->isSet() ? 0 : 1;
  if (pending == 0)
    return;
  logdbg("Waiting for %u waitable events...", uint32_t(launcherProcess().waitableEvents.size()));
  for (;;)
  {
    bool unset = false;
    for (uint32_t i = 0; i < launcherProcess().waitableEvents.size(); i++)
    {
      if (launcherProcess().waitableEvents[i]->isSet())
        continue;
      logdbg("Waitable event #%u has still not occurred", i);
      unset = true;
    }
    if (!unset)
      break;
    // An event may be set by a callback still in this queue, so sleeping without draining it could
    // wait forever.
    while (runNextQueuedScriptCallback(scriptCbQueue()))
    {
    }
    if (pollProjects)
      while (pollProjects())
      {
      }
    // The pause also follows a pass whose callbacks set the last event; the next pass notices
    // that.
    sleep_ms(50);
  }
  logdbg("All waitable events occured");
  launcherProcess().waitableEvents.clear();
}

void stopScriptThreads()
{
  logdbg("Waiting for all script threads...");
  launcherProcess().scriptThreads.stopAll();
}

/*
 * Drives the launcher on the main thread from start-up to its exit code. After start-up each pass
 * of the loop pumps window events, polls HTTP requests, runs script work, drains the queues and
 * looks for a restart request. Quitting happens inside the event pump: runQuitPath tells the
 * scripts, drains the queues once more, sets quitRequested and shuts everything down before the
 * pump returns. Code after the pump must therefore test that flag before it touches scripts.
 */
#include "launcher/host/process/launcherMainLoop.h"

#include <chrono>
#include <thread>

#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherShell.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/process/launcherStats.h"
#include "launcher/host/process/selfUpdate.h"
#include "launcher/host/process/steamApi.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "platform/appShell/appShell.h"
#include "platform/window/appWindow.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/http/httpClient.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "updater/core/keTimer.h"
#include "updater/core/keWatchdog.h"
#include "updater/downloader/bt/kedLoader.h"

namespace
{
constexpr uint32_t WATCHDOG_TIMEOUT_MS = 30000;
constexpr uint32_t LOADER_RELEASE_TIMEOUT_MS = 60000;

// The watchdog's terminate callback while the downloader is released: a hang there ends
// the process with 100 instead of a crash report.
void setWatchdogTerminate(uint32_t timeoutMs, KeWatchdog::Handler onTerminate)
{
  if (!launcherProcess().launcherWatchdog)
    return;
  launcherProcess().launcherWatchdog->timeoutMs = timeoutMs;
  launcherProcess().launcherWatchdog->onTerminate = onTerminate;
}

// Does nothing without a main window, which is a valid state: the default window hook reports
// success without creating one.
void setUpMainWindow(AppApplication &app)
{
  AppWindowRecord *window = app_main_window();
  if (!window)
    return;
  installMainWindowDelegate();
  window->styleMask = APP_WINDOW_TITLED | APP_WINDOW_CLOSABLE | APP_WINDOW_MINIATURIZABLE;
  window->title.clear();
  window->acceptsMouseMovedEvents = true;
  app_window_make_key_and_order_front();
  app.activateIgnoringOtherApps();
}
} // namespace

void pumpLauncherEvents(AppApplication &app)
{
  AppEvent event;
  // The flag is tested before the next event is taken, so events behind the one that caused the
  // quit are not dispatched into a launcher already shut down.
  while (!launcherProcess().quitRequested && app.nextEvent(event))
  {
    app.sendEvent(event);
    if (event.type == AppEventType::KeyDown)
      app.performKeyEquivalent(event);
  }
}

void drainLauncherQueues()
{
  launcherHooks.scriptFrameUpdate();
  perform_delayed_actions_main();
  pingWatchdog();
  // Each pass runs at most one queued callback and then polls the projects, so a long callback
  // queue cannot hold up project messages. The loop ends at the first pass in which neither
  // reports work; the pings in between keep a long backlog from looking like a hang.
  for (;;)
  {
    const bool moreCallbacks = runNextQueuedScriptCallback(scriptCbQueue());
    pingWatchdog();
    const bool projectDelivered = launcherHooks.pollDownloaderProjects();
    pingWatchdog();
    if (!moreCallbacks && !projectDelivered)
      break;
  }
}

void runQuitPath()
{
  logdbg("Quit command received");
  if (sdeventbus::has_listeners("onApplicationExit", "native"))
  {
    sdeventbus::send_event_no_payload("onApplicationExit", "native");
    // The event was only queued; this update delivers it while the script machine still exists.
    launcherHooks.scriptFrameUpdate();
  }
  else
  {
    // A false result is only logged and does not stop the quit.
    bool result = true;
    if (launcherHooks.callScriptFunction("onApplicationExit", &result, false) && !result)
      logdbg("onApplicationExit() returned false");
  }
  // The last drain still needs the script machine, so it comes before shutdownLauncher.
  drainLauncherQueues();
  launcherProcess().quitRequested = true;
  shutdownLauncher();
}

void shutdownLauncher()
{
  flushDebugFile();
  launcherHooks.shutdownScriptVm();
  pingWatchdog();
  if (launcherProcess().steamLoaded)
    shutdownSteamApi();
  releaseLauncherSession();
  flushDebugFile();
  pingWatchdog();
  // A relaunch that fails turns the exit code into 1, before that code is logged below and
  // returned by the message loop.
  if (launcherProcess().relaunchOnExit && !relaunchLauncher())
    launcherProcess().exitCode = 1;
  pingWatchdog();
  // Releasing the downloader may take longer than normal work, so the limit rises from 30 to 60
  // seconds for this step and goes back afterwards.
  setWatchdogTerminate(LOADER_RELEASE_TIMEOUT_MS, onWatchdogHang);
  logdbg("Stopping keload...");
  const auto started = std::chrono::steady_clock::now();
  releaseLauncherLoader();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logdbg("keload stopped in %.3f sec", seconds);
  flushDebugFile();
  pingWatchdog();
  setWatchdogTerminate(WATCHDOG_TIMEOUT_MS, nullptr);
  stopLauncherStats();
  logdbg("Exit with code %d", launcherProcess().exitCode);
}

int runLauncherMessageLoop()
{
  if (!initLauncher())
    return launcherProcess().exitCode;
  if (launcherProcess().relaunchOnExit)
  {
    // The scripts asked for the new launcher while they started: no window, no loop.
    relaunchLauncher();
    return 0;
  }

  KePath restartRequest;
  getSelfUpdatePaths(nullptr, nullptr, &restartRequest);
  KeTimer restartTimer;
  startRestartRequestTimer(restartTimer);

  AppApplication &app = *AppApplication::shared();
  // Static, so the address given to the application stays valid after this function returns.
  static ClientAppDelegate clientDelegate;
  app.setDelegate(&clientDelegate);
  app.unhideCursor();
  buildLauncherMenus(app);

  if (!completeLauncherInit())
  {
    launcherProcess().exitCode = 1;
    return launcherProcess().exitCode;
  }
  setUpMainWindow(app);
  const uint64_t tickTimer = app.scheduleTimer(SCRIPT_TICK_SECONDS, true, sendOn3SecTick);
  logdbg("Message loop started");
  // Start-up is complete: what it logged is on disk before the first pass.
  flushDebugFile();

  while (!launcherProcess().quitRequested)
  {
    pumpLauncherEvents(app);
    // The quit path has run inside the pump: the script world is gone already.
    if (launcherProcess().quitRequested)
      break;
    http_requests_poll();
    launcherHooks.scriptFrameUpdate();
    perform_delayed_actions_main();
    drainLauncherQueues();
    // Once the request has been seen the timer stops, so it is not looked for again.
    if (checkRestartRequest(restartTimer.takeTick(), restartRequest))
      restartTimer.stop();
    launcherHooks.tickSlides(); // the page's slide shows
    // The 0.05 second pause limits the loop to about 20 passes a second, since the pump itself
    // does not wait for events.
    std::this_thread::sleep_for(std::chrono::duration<double>(MESSAGE_LOOP_SLEEP_SECONDS));
  }
  app.invalidateTimer(tickTimer);
  logdbg("Message loop stopped");
  return launcherProcess().exitCode;
}

/*
 * Connects the application shell with the launcher: menus, window actions, the close button and
 * requests to quit. Menu items carry action names; performAction serves the launcher's own and
 * leaves the others to its caller. Each way out ends in the application's terminate, whose
 * delegate callback runs the quit path.
 */
#include "launcher/host/process/launcherShell.h"

#include <errno.h>

#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherMainLoop.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherStartup.h"
#include "platform/bundle/bundle.h"
#include "platform/window/appWindow.h"
#include "prog/engine/log/log.h"

void ClientAppDelegate::applicationWillTerminate()
{
  runQuitPath();
}

bool ClientAppDelegate::performAction(const std::string &action)
{
  if (action == "showWindow:")
    showWindow();
  else if (action == "minimizeWindow:")
    minimizeWindow();
  else if (action == "reloadSkin:")
    reloadSkin();
  else
    return false;
  return true;
}

void ClientAppDelegate::showWindow()
{
  app_window_make_key_and_order_front();
  if (AppApplication *app = AppApplication::shared())
    app->activateIgnoringOtherApps();
}

void ClientAppDelegate::minimizeWindow()
{
  app_window_miniaturize();
}

void ClientAppDelegate::reloadSkin()
{
  reloadMainWindow();
}

std::string launcherApplicationName()
{
  const AppBundle *bundle = main_bundle();
  std::string name = bundle ? bundle->infoValue("CFBundleName") : std::string();
  // Without a bundle, or without a name in it, the executable's file name fills the menu texts.
  if (name.empty())
    name = program_invocation_short_name;
  return name;
}

void buildLauncherMenus(AppApplication &app)
{
  const std::string appName = launcherApplicationName();
  auto menuBar = std::make_unique<AppMenu>();

  AppMenuItem &appItem = menuBar->addItem("", "", U"");
  appItem.submenu = std::make_unique<AppMenu>();
  AppMenu &appMenu = *appItem.submenu;
  appMenu.addItem("Hide " + appName, "hide:", U"h");
  // Shares the letter "h" with the Hide item, so the added Option key is what tells them apart.
  appMenu.addItem("Hide Others", "hideOtherApplications:", U"h").keyEquivalentModifierMask = APP_MOD_OPTION | APP_MOD_COMMAND;
  appMenu.addItem("Show All", "unhideAllApplications:", U"");
  appMenu.addSeparator();
  appMenu.addItem("Quit " + appName, "terminate:", U"q");

  AppMenuItem &windowItem = menuBar->addItem("", "", U"");
  windowItem.submenu = std::make_unique<AppMenu>();
  AppMenu &windowMenu = *windowItem.submenu;
  windowMenu.title = "Window";
  windowMenu.addItem("Minimize", "minimizeWindow:", U"m");
  windowMenu.addSeparator();
  // Read once while the menu is built; a later change of the switch does not add or remove the
  // item.
  if (launcherProcess().reloadEnabled)
  {
    // A mask of 0 makes F5 work alone, without a modifier key.
    windowMenu.addItem("Reload Skin", "reloadSkin:", std::u32string(1, KEY_F5)).keyEquivalentModifierMask = 0;
    windowMenu.addSeparator();
  }
  windowMenu.addItem("Show", "showWindow:", U"o");

  app.setMainMenu(std::move(menuBar));
}

void installMainWindowDelegate()
{
  AppWindowRecord *window = app_main_window();
  if (!window)
    return;
  // Closing only hides the window: false refuses the real close, so the record survives and
  // showWindow can bring it back.
  window->shouldClose = []
  {
    app_window_order_out();
    return false;
  };
}

void sendOn3SecTick()
{
  announceToScripts("on3SecTick", false);
}

// Posts the call to the main thread because the quit path shuts down main-thread state.
void terminateOnMainThread()
{
  if (AppApplication *app = AppApplication::shared())
    app->performOnMainThread([] { AppApplication::shared()->terminate(); });
}

void setLauncherExitCode(int code)
{
  launcherProcess().exitCode = code;
}

void requestLauncherQuit(int code)
{
  flushDebugFile();
  // The code is stored before the quit is posted, because shutdown logs it and the message loop
  // returns it.
  setLauncherExitCode(code);
  terminateOnMainThread();
}

// The launcher's part of the application shell: the delegate that owns the quit path
// and the menu commands, the main window's close behaviour, the application and window
// menus, the 3 s tick to the scripts, and the way other code asks to quit.
#pragma once

#include <string>

#include "platform/appShell/appShell.h"

// The delegate installed when the message loop starts.
class ClientAppDelegate final : public AppDelegate
{
public:
  void applicationWillTerminate() override;
  bool performAction(const std::string &action) override;
  void showWindow();
  void minimizeWindow();
  void reloadSkin();
};

// The key equivalent of the "Reload Skin" item: F5.
inline constexpr char32_t KEY_F5 = 0xF708;

// The application menu and the "Window" menu ("Reload Skin" only with reloadEnabled),
// made the application's main menu. The application name is "CFBundleName" or, when
// missing, the process name.
void buildLauncherMenus(AppApplication &app);
std::string launcherApplicationName();

// Closing the main window hides it; the launcher keeps running.
void installMainWindowDelegate();

// The body of the repeating 3.0 s timer.
void sendOn3SecTick();
inline constexpr double SCRIPT_TICK_SECONDS = 3.0;

// Asks the application, on the main thread and without waiting, to terminate.
void terminateOnMainThread();
// The exit code the process ends with.
void setLauncherExitCode(int code);
// Flushes the log, stores the exit code and asks to terminate.
void requestLauncherQuit(int code);

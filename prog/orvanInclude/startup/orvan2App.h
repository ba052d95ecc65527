// The launcher's application object and its first delegate. The application filters
// events before they are dispatched (key presses never reach a window: only the menu's
// key equivalents see them); the first delegate enters the launcher's own routine from
// a zero-delay timer once launching has finished and ends the process with its code.
#pragma once

#include "platform/appShell/appShell.h"

class Orvan2_AppDelegate final : public AppDelegate
{
public:
  static Orvan2_AppDelegate *sharedAppDelegate();

  // Runs the launcher's routine and ends the process with its exit code.
  void main();
  void applicationWillFinishLaunching() override;
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  void applicationWillResignActive() override;
  void applicationDidBecomeActive() override;

  bool isActive = false;
  bool isBkgModeSupported = false;
};

class Orvan2_App final : public AppApplication
{
public:
  // Creates the first delegate, makes it the delegate and activates.
  Orvan2_App();
  ~Orvan2_App() override;

  void sendEvent(const AppEvent &event) override;

  // Events that went on to be dispatched (tests look at what passed the filter).
  void (*dispatchObserver)(const AppEvent &event) = nullptr;

private:
  Orvan2_AppDelegate *firstDelegate = nullptr;
};

// Set while the fatal-error box is shown: the filter then passes every event.
extern bool fatalBoxShown;
// The "quiet" option: no fatal-error box.
extern bool quietMode;

// The modifier bit of a modifier key's own code (54 to 61 and 63), 0 for other codes.
unsigned modifierBitForKey(unsigned keyCode);

// Installed as the engine's fatal-error box.
void showFatalErrorBox(const char *title, const char *message, const char *callStack);

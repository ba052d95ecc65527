/*
 * Ties the launcher to the application shell: events pass through a filter, life-cycle calls reach
 * a delegate, and fatal errors end in a message box. Normally the filter stops key presses and
 * changes of modifier keys that have no bit in the table, and hands the rest to the base class.
 * While a modal window is up or fatalBoxShown is set, it hands on everything, so a box can still
 * be answered from the keyboard. Launching has to finish before the delegate's timer starts the
 * launcher's routine, whose result becomes the exit code.
 */
#include "prog/orvanInclude/startup/orvan2App.h"

#include "launcher/host/process/launcherMainLoop.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/messageBox.h"

bool fatalBoxShown = false;
bool quietMode = false;

namespace
{
// The engine's input hook has no consumer in this program: it takes the codes and
// does nothing with them.
enum InputCode
{
  INPUT_APP_ACTIVE = 6,
  INPUT_KEY_DOWN = 12,
  INPUT_KEY_UP = 13,
  INPUT_KEY_CHAR = 14,
};
void inputHook(int, unsigned, unsigned) {}

constexpr int FATAL_BOX_STYLE = 0x100;
} // namespace

unsigned modifierBitForKey(unsigned keyCode)
{
  switch (keyCode)
  {
  case 54: return 0x10;
  case 55: return 0x8;
  case 56: return 0x2;
  case 57: return 0x10000;
  case 58: return 0x20;
  case 59: return 0x1;
  case 60: return 0x4;
  case 61: return 0x40;
  case 63: return 0x800000;
  default: return 0;
  }
}

// Null both when no application exists and when setDelegate has put a delegate of another class in
// place of the first.
Orvan2_AppDelegate *Orvan2_AppDelegate::sharedAppDelegate()
{
  AppApplication *app = AppApplication::shared();
  return app ? dynamic_cast<Orvan2_AppDelegate *>(app->delegate()) : nullptr;
}

void Orvan2_AppDelegate::main()
{
  exit_process(runLauncherMessageLoop());
}

void Orvan2_AppDelegate::applicationWillFinishLaunching()
{
  log_checkpoint(__FILE__, __LINE__);
}

void Orvan2_AppDelegate::applicationDidFinishLaunching()
{
  // The callback holds a bare this, so the delegate has to outlive the timer.
  AppApplication::shared()->scheduleTimer(0, false, [this] { main(); });
}

void Orvan2_AppDelegate::applicationWillTerminate()
{
  log_checkpoint(__FILE__, __LINE__);
}

void Orvan2_AppDelegate::applicationWillResignActive()
{
  isActive = false;
  inputHook(INPUT_APP_ACTIVE, 0, 0);
}

void Orvan2_AppDelegate::applicationDidBecomeActive()
{
  isActive = true;
  AppApplication *app = AppApplication::shared();
  app->unhide();
  // The engine's own window would come forward here; the launcher has none. The cursor
  // is hidden until the message loop's set-up shows it again.
  if (!fatal_in_progress.load())
    app->hideCursor();
  inputHook(INPUT_APP_ACTIVE, 1, 0);
}

Orvan2_App::Orvan2_App()
{
  firstDelegate = new Orvan2_AppDelegate;
  setDelegate(firstDelegate);
}

Orvan2_App::~Orvan2_App()
{
  // The base class is destroyed after this body, so it has to let go of the delegate before the
  // object is deleted.
  setDelegate(nullptr);
  delete firstDelegate;
}

void Orvan2_App::sendEvent(const AppEvent &event)
{
  auto passOn = [&]
  {
    if (dispatchObserver)
      dispatchObserver(event);
    AppApplication::sendEvent(event);
  };
  if (fatalBoxShown || hasModalWindow())
  {
    passOn();
    return;
  }
  switch (event.type)
  {
  case AppEventType::KeyDown:
    if (event.characters.empty())
      inputHook(INPUT_KEY_DOWN, event.keyCode, 0);
    // Only the first character counts as the press: "ab" gives INPUT_KEY_DOWN with 'a', then
    // INPUT_KEY_CHAR with 'b'.
    for (size_t i = 0; i < event.characters.size(); i++)
      inputHook(i == 0 ? INPUT_KEY_DOWN : INPUT_KEY_CHAR, event.keyCode, unsigned(event.characters[i]));
    return; // key presses reach only the menu's key equivalents
  case AppEventType::KeyUp:
    inputHook(INPUT_KEY_UP, event.keyCode, 0);
    passOn();
    return;
  case AppEventType::FlagsChanged:
  {
    const unsigned bit = modifierBitForKey(event.keyCode);
    if (!bit)
      return; // other modifier keys (the function key, 62, among them) are dropped
    // The event does not say press or release; the key's own bit does. Code 56 with flags 0x2 is a
    // press, with flags 0 a release.
    inputHook((event.modifierFlags & bit) ? INPUT_KEY_DOWN : INPUT_KEY_UP, event.keyCode, 0);
    passOn();
    return;
  }
  default: passOn();
  }
}

void showFatalErrorBox(const char *title, const char *message, const char *callStack)
{
  logdbg("messagebox_win_report_fatal_error, title=%s, msg=%s, call_stack=%s", title, message, callStack);
  if (quietMode)
    return;
  logdbg("macosx_hide_windows_on_alert, releaseGPU=%d", 0);
  fatalBoxShown = true;
  message_box(message, title, FATAL_BOX_STYLE);
  logdbg("messagebox_win_report_fatal_error, releaseGPU=%d", 0);
}

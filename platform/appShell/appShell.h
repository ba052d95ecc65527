// A headless application object in the desktop toolkit's place: one application with
// its delegate, a main menu with key equivalents, a non-waiting event queue, timers
// fired by the pump, a queue of work performed on the main thread, the modal flag and
// the cursor's hide count. No window server: events come from whoever posts them (tests,
// a driver reading a FIFO), and the program pumps them itself.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class AppEventType
{
  KeyDown,
  KeyUp,
  FlagsChanged,
  LeftMouseDown,
  LeftMouseUp,
  RightMouseDown,
  RightMouseUp,
  OtherMouseDown,
  OtherMouseUp,
  MouseMoved,
  MouseEntered,
  MouseExited,
  ApplicationDefined, // carries work to run when the event is dispatched
};

// Modifier-flag bits of events and key-equivalent masks.
inline constexpr uint32_t APP_MOD_SHIFT = 0x20000;
inline constexpr uint32_t APP_MOD_CONTROL = 0x40000;
inline constexpr uint32_t APP_MOD_OPTION = 0x80000;
inline constexpr uint32_t APP_MOD_COMMAND = 0x100000;
// The device-independent part that key equivalents compare.
inline constexpr uint32_t APP_MOD_KEY_EQUIVALENT_MASK = APP_MOD_SHIFT | APP_MOD_CONTROL | APP_MOD_OPTION | APP_MOD_COMMAND;

// Pointer buttons of mouse events: the one that changed and the state of all of them.
inline constexpr uint32_t APP_BUTTON_MAIN = 1;
inline constexpr uint32_t APP_BUTTON_SECONDARY = 2;
inline constexpr uint32_t APP_BUTTON_MIDDLE = 4;
// Further buttons: APP_BUTTON_MIDDLE << 1 and up.

bool app_event_is_mouse(AppEventType type);

struct AppEvent
{
  AppEventType type = AppEventType::ApplicationDefined;
  uint16_t keyCode = 0;
  std::u32string characters;
  uint32_t modifierFlags = 0;
  std::function<void()> action; // ApplicationDefined only
  // Mouse events: the position in the main window's content, the button that went
  // down or up, and the buttons held after the event.
  double x = 0, y = 0;
  uint32_t button = 0;
  uint32_t buttons = 0;
};

class AppApplication;

struct AppMenu;
struct AppMenuItem
{
  std::string title;
  std::string action; // the action name sent when chosen ("terminate:"); empty: none
  std::u32string keyEquivalent;
  uint32_t keyEquivalentModifierMask = APP_MOD_COMMAND;
  bool separator = false;
  std::unique_ptr<AppMenu> submenu;
};

struct AppMenu
{
  std::string title;
  std::vector<AppMenuItem> items;

  AppMenuItem &addItem(const std::string &itemTitle, const std::string &action, const std::u32string &key);
  void addSeparator();
  // The first item with this title, searched depth first through the submenus.
  const AppMenuItem *findItem(const std::string &itemTitle) const;
  // The item whose key equivalent the key-down event matches (its characters ignoring
  // letter case, its modifiers under the mask), depth first; null when none.
  const AppMenuItem *findKeyEquivalent(const AppEvent &event) const;
};

// The delegate's side of the application's life. Every method does nothing by default.
class AppDelegate
{
public:
  virtual ~AppDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  virtual void applicationWillResignActive() {}
  virtual void applicationDidBecomeActive() {}
  // A menu action the delegate handles; false passes it to the application.
  virtual bool performAction(const std::string &) { return false; }
};

class AppApplication
{
public:
  AppApplication();
  virtual ~AppApplication();
  AppApplication(const AppApplication &) = delete;
  AppApplication &operator=(const AppApplication &) = delete;

  // The one application of the process (the last one constructed and alive).
  static AppApplication *shared();

  // Dispatches one event: application-defined events run their work, mouse events go to
  // the window's pointer handler, the rest have nowhere further to go on this machine.
  // Subclasses filter here.
  virtual void sendEvent(const AppEvent &event);

  void setDelegate(AppDelegate *delegate) { appDelegate = delegate; }
  AppDelegate *delegate() const { return appDelegate; }
  void setMainMenu(std::unique_ptr<AppMenu> menu) { menuBar = std::move(menu); }
  AppMenu *mainMenu() const { return menuBar.get(); }

  // Offers a key-down event to the main menu; true when an item took it.
  bool performKeyEquivalent(const AppEvent &event);
  // Sends a menu action: to the delegate first, then the application's own actions
  // ("terminate:", "hide:", "hideOtherApplications:", "unhideAllApplications:").
  // False when nobody handles it.
  bool sendAction(const std::string &action);

  // Where dispatched mouse events go (the page of the main window); none by default.
  void setPointerHandler(std::function<void(const AppEvent &)> handler) { pointerHandler = std::move(handler); }
  // The work that brings the window up to date with its page; the message loop runs it
  // once per pump, after the queue is empty.
  void setPaintHandler(std::function<void()> handler) { paintHandler = std::move(handler); }
  void paint()
  {
    if (paintHandler)
      paintHandler();
  }

  // Any thread. Events wait in arrival order; a pointer motion right after another one
  // replaces it (only the latest position matters).
  void postEvent(AppEvent event);
  // Without waiting: runs the work performed on the main thread, fires due timers, polls
  // the event sources, then takes the oldest event. False when there is none.
  bool nextEvent(AppEvent &out);
  // Called by every nextEvent before the queue is read (the FIFO driver reads its lines
  // here). Main thread.
  void addEventSource(std::function<void()> poll);

  // Timers fired by nextEvent when due on the application's clock. Main thread.
  uint64_t scheduleTimer(double intervalSeconds, bool repeats, std::function<void()> fire);
  void invalidateTimer(uint64_t id);
  // Seconds; monotonic by default. Tests step their own.
  void setClock(std::function<double()> clock);
  double now() const;

  // Any thread: the work runs on the main thread in a later nextEvent, in posting order.
  void performOnMainThread(std::function<void()> work);

  // Launch: the delegate's will-finish and did-finish calls, then activation.
  void finishLaunching();
  // The delegate's will-terminate call; the process is not ended here: the caller's
  // loop sees its own quit flag and ends the process with its exit code.
  void terminate();
  // Pumps events and timers until stop() (sleeping a millisecond when idle). A program
  // that ends its process from a timer never returns from here.
  void run();
  void stop() { stopped = true; }

  void activateIgnoringOtherApps();
  void resignActive();
  bool isActive() const { return active; }
  void hide() { hidden = true; }
  void unhide() { hidden = false; }
  bool isHidden() const { return hidden; }

  // Modal sessions (alerts): while one runs the application has a modal window.
  void beginModalSession() { modalDepth++; }
  void endModalSession() { modalDepth--; }
  bool hasModalWindow() const { return modalDepth > 0; }

  void hideCursor();
  void unhideCursor();
  int cursorHidden() const { return cursorHideCount; }

private:
  struct Timer
  {
    uint64_t id;
    double interval;
    double due;
    bool repeats;
    std::function<void()> fire;
  };
  void runPerforms();
  void fireTimers();

  AppDelegate *appDelegate = nullptr;
  std::unique_ptr<AppMenu> menuBar;
  std::mutex queueLock; // guards events and performs
  std::vector<AppEvent> events;
  std::vector<std::function<void()>> performs;
  std::vector<std::function<void()>> sources;
  std::function<void(const AppEvent &)> pointerHandler;
  std::function<void()> paintHandler;
  std::vector<Timer> timers;
  uint64_t nextTimerId = 1;
  std::function<double()> clock;
  bool stopped = false;
  bool active = false;
  bool hidden = false;
  int modalDepth = 0;
  int cursorHideCount = 0;
  AppApplication *previousShared = nullptr;
};

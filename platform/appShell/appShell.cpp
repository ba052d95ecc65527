/*
 * Runs a program's event pump without a window server. nextEvent first runs queued work, due
 * timers and event sources, then hands out the oldest event, which the caller passes to sendEvent;
 * run is that loop with a short sleep when idle. Key presses reach menu actions by another path:
 * performKeyEquivalent searches the menu, and sendAction tries the delegate before the
 * application's own actions. One mutex covers the event and work queues, so other threads may add
 * to them; timers, sources and the menu have no lock and belong to the main thread.
 */
#include "platform/appShell/appShell.h"

#include "platform/window/appWindow.h"

#include <chrono>
#include <thread>

namespace
{
// Main thread only: the application is created and destroyed there.
AppApplication *sharedApp = nullptr;

// Folds only A to Z, so 'Q' (0x51) becomes 'q' (0x71); every other character has to match exactly.
char32_t lowerAscii(char32_t c)
{
  return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

bool sameKey(const std::u32string &a, const std::u32string &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  return true;
}

double monotonicSeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

bool app_event_is_mouse(AppEventType type)
{
  switch (type)
  {
  case AppEventType::LeftMouseDown:
  case AppEventType::LeftMouseUp:
  case AppEventType::RightMouseDown:
  case AppEventType::RightMouseUp:
  case AppEventType::OtherMouseDown:
  case AppEventType::OtherMouseUp:
  case AppEventType::MouseMoved:
  case AppEventType::MouseEntered:
  case AppEventType::MouseExited: return true;
  default: return false;
  }
}

// The reference points into the items vector, so adding another item to the same menu can
// invalidate it. Finish changing the item before the next add.
AppMenuItem &AppMenu::addItem(const std::string &itemTitle, const std::string &action, const std::u32string &key)
{
  AppMenuItem &item = items.emplace_back();
  item.title = itemTitle;
  item.action = action;
  item.keyEquivalent = key;
  return item;
}

void AppMenu::addSeparator()
{
  items.emplace_back().separator = true;
}

const AppMenuItem *AppMenu::findItem(const std::string &itemTitle) const
{
  for (const AppMenuItem &item : items)
  {
    if (!item.separator && item.title == itemTitle)
      return &item;
    if (item.submenu)
      if (const AppMenuItem *found = item.submenu->findItem(itemTitle))
        return found;
  }
  return nullptr;
}

const AppMenuItem *AppMenu::findKeyEquivalent(const AppEvent &event) const
{
  if (event.type != AppEventType::KeyDown || event.characters.empty())
    return nullptr;
  const uint32_t modifiers = event.modifierFlags & APP_MOD_KEY_EQUIVALENT_MASK;
  for (const AppMenuItem &item : items)
  {
    // An item with a submenu only leads further down: its own key equivalent is not compared.
    if (item.submenu)
    {
      if (const AppMenuItem *found = item.submenu->findKeyEquivalent(event))
        return found;
      continue;
    }
    if (item.separator || item.keyEquivalent.empty() || item.action.empty())
      continue;
    // All four modifiers must agree, so an item for Command alone does not take Command with
    // Option.
    if ((item.keyEquivalentModifierMask & APP_MOD_KEY_EQUIVALENT_MASK) == modifiers &&
        sameKey(item.keyEquivalent, event.characters))
      return &item;
  }
  return nullptr;
}

AppApplication::AppApplication() : clock(monotonicSeconds)
{
  previousShared = sharedApp;
  sharedApp = this;
}

AppApplication::~AppApplication()
{
  // Applications nest like a stack: destroying the current one brings back the one it replaced.
  if (sharedApp == this)
    sharedApp = previousShared;
}

AppApplication *AppApplication::shared()
{
  return sharedApp;
}

void AppApplication::sendEvent(const AppEvent &event)
{
  if (event.type == AppEventType::ApplicationDefined && event.action)
    event.action();
  else if (app_event_is_mouse(event.type) && pointerHandler)
    pointerHandler(event);
}

bool AppApplication::performKeyEquivalent(const AppEvent &event)
{
  if (!menuBar)
    return false;
  const AppMenuItem *item = menuBar->findKeyEquivalent(event);
  if (!item)
    return false;
  // The action is copied: it may replace the menu that holds the item.
  const std::string action = item->action;
  // The result is not passed on: a matched key counts as taken even if nobody handles its action.
  sendAction(action);
  return true;
}

bool AppApplication::sendAction(const std::string &action)
{
  if (appDelegate && appDelegate->performAction(action))
    return true;
  if (action == "terminate:")
    terminate();
  else if (action == "hide:" || action == "hideOtherApplications:")
    hide();
  else if (action == "unhideAllApplications:")
    unhide();
  else
    return false;
  return true;
}

void AppApplication::postEvent(AppEvent event)
{
  std::lock_guard<std::mutex> guard(queueLock);
  if (event.type == AppEventType::MouseMoved && !events.empty() && events.back().type == AppEventType::MouseMoved)
  {
    events.back() = std::move(event);
    return;
  }
  events.push_back(std::move(event));
}

bool AppApplication::nextEvent(AppEvent &out)
{
  runPerforms();
  fireTimers();
  for (size_t i = 0; i < sources.size(); i++)
    sources[i]();
  // Locked only now, because the work, timers and sources above may call postEvent, which takes
  // the same non-recursive mutex. What they post can be returned by this very call.
  std::lock_guard<std::mutex> guard(queueLock);
  if (events.empty())
    return false;
  out = std::move(events.front());
  events.erase(events.begin());
  return true;
}

void AppApplication::addEventSource(std::function<void()> poll)
{
  sources.push_back(std::move(poll));
}

uint64_t AppApplication::scheduleTimer(double intervalSeconds, bool repeats, std::function<void()> fire)
{
  const uint64_t id = nextTimerId++;
  // The due time is absolute on the current clock and is not adjusted by setClock, so a test sets
  // its clock before scheduling.
  timers.push_back({id, intervalSeconds, now() + intervalSeconds, repeats, std::move(fire)});
  return id;
}

void AppApplication::invalidateTimer(uint64_t id)
{
  for (size_t i = 0; i < timers.size(); i++)
    if (timers[i].id == id)
    {
      timers.erase(timers.begin() + i);
      return;
    }
}

void AppApplication::setClock(std::function<double()> c)
{
  clock = c ? std::move(c) : monotonicSeconds;
}

double AppApplication::now() const
{
  return clock();
}

void AppApplication::performOnMainThread(std::function<void()> work)
{
  std::lock_guard<std::mutex> guard(queueLock);
  performs.push_back(std::move(work));
}

void AppApplication::runPerforms()
{
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    // Swapping under the lock and running outside it lets work queue more work without a deadlock;
    // the new work waits for the next call.
    batch.swap(performs);
  }
  for (auto &work : batch)
    work();
}

void AppApplication::fireTimers()
{
  // One firing per due timer and call; a timer may schedule or invalidate others, so
  // each is looked up again by id after every firing.
  const double t = now();
  std::vector<uint64_t> due;
  for (const Timer &timer : timers)
    if (timer.due <= t)
      due.push_back(timer.id);
  for (uint64_t id : due)
  {
    size_t i = 0;
    while (i < timers.size() && timers[i].id != id)
      i++;
    if (i == timers.size())
      continue;
    // Copied because the callback may invalidate its own timer or make the vector grow while it
    // runs.
    std::function<void()> fire = timers[i].fire;
    if (timers[i].repeats)
      timers[i].due = t + timers[i].interval;
    else
      timers.erase(timers.begin() + i);
    fire();
  }
}

void AppApplication::finishLaunching()
{
  if (appDelegate)
    appDelegate->applicationWillFinishLaunching();
  // Activation falls between the two launch calls, so the delegate can get
  // applicationDidBecomeActive before applicationDidFinishLaunching.
  activateIgnoringOtherApps();
  if (appDelegate)
    appDelegate->applicationDidFinishLaunching();
}

void AppApplication::terminate()
{
  if (appDelegate)
    appDelegate->applicationWillTerminate();
}

void AppApplication::run()
{
  // Cleared on entry, so a stop() made before run() has no effect.
  stopped = false;
  while (!stopped)
  {
    AppEvent event;
    if (nextEvent(event))
      sendEvent(event);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AppApplication::hideCursor()
{
  // Hides nest: only the first hide and the matching last unhide reach the window, and an unhide
  // without a hide is ignored.
  if (cursorHideCount++ == 0)
    app_window_set_cursor_hidden(true);
}

void AppApplication::unhideCursor()
{
  if (cursorHideCount == 0)
    return;
  if (--cursorHideCount == 0)
    app_window_set_cursor_hidden(false);
}

void AppApplication::activateIgnoringOtherApps()
{
  if (active)
    return;
  active = true;
  if (appDelegate)
    appDelegate->applicationDidBecomeActive();
}

void AppApplication::resignActive()
{
  if (!active)
    return;
  active = false;
  if (appDelegate)
    appDelegate->applicationWillResignActive();
}

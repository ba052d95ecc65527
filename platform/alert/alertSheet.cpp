/*
 * Runs a modal alert while the window and application are held quiet, in the order block, run the
 * back-end, restore. blockWindow copies what it is about to change into the single `kept` record
 * and restoreWindow writes it back, so the two must pair up under sheet_lock. A null window skips
 * the window half of both.
 */
#include "platform/alert/alertSheet.h"

#include <atomic>
#include <mutex>

namespace
{
std::mutex sheet_lock; // one sheet at a time: the kept values below are shared
std::atomic<bool> open_now{false};
std::atomic<AlertSheetWindow *> main_window{nullptr};

struct Kept
{
  void *appDelegate = nullptr;
  void *windowDelegate = nullptr;
  int level = 0;
  bool acceptsMouseMoved = false;
  bool hadContentView = false;
  bool hadTrackingArea = false;
} kept;

void blockWindow(AlertSheetWindow *window)
{
  AlertSheetApp &app = alert_sheet_app();
  kept.appDelegate = app.delegate;
  app.delegate = nullptr;
  app.cursorVisible = true;
  if (!window)
    return;
  kept.windowDelegate = window->delegate;
  kept.level = window->level;
  kept.acceptsMouseMoved = window->acceptsMouseMovedEvents;
  kept.hadContentView = window->hasContentView;
  // Read before the area is removed below, since restoreWindow has no other trace of it.
  kept.hadTrackingArea = window->hasContentView && window->hasTrackingArea;
  window->delegate = nullptr;
  window->level = ALERT_SHEET_WINDOW_LEVEL;
  window->acceptsMouseMovedEvents = false;
  if (kept.hadTrackingArea)
    window->hasTrackingArea = false;
}

void restoreWindow(AlertSheetWindow *window)
{
  AlertSheetApp &app = alert_sheet_app();
  app.cursorVisible = false;
  app.delegate = kept.appDelegate;
  if (window)
  {
    window->delegate = kept.windowDelegate;
    window->level = kept.level;
    window->acceptsMouseMovedEvents = kept.acceptsMouseMoved;
    // A view that had no area gains none, and a content view gone by now is left alone.
    if (window->hasContentView && kept.hadTrackingArea)
      window->hasTrackingArea = true; // a new area over the view's frame
  }
  kept = Kept();
}
} // namespace

AlertSheetApp &alert_sheet_app()
{
  static AlertSheetApp app;
  return app;
}

AlertSheetWindow *alert_sheet_main_window()
{
  return main_window.load();
}
void set_alert_sheet_main_window(AlertSheetWindow *window)
{
  main_window.store(window);
}
bool alert_sheet_open()
{
  return open_now.load();
}

int run_alert_sheet(const ModalAlertRequest &request, AlertSheetWindow *window)
{
  // Held through the whole modal run, so a back-end that opened another sheet from runModal would
  // wait on itself.
  std::lock_guard<std::mutex> guard(sheet_lock);
  blockWindow(window);
  open_now = true;
  int pressed = modal_alert().runModal(request);
  open_now = false;
  restoreWindow(window);
  return pressed;
}

int run_alert_sheet(const ModalAlertRequest &request)
{
  return run_alert_sheet(request, alert_sheet_main_window());
}

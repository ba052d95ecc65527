// An alert run as a sheet of a window, the caller waiting for the answer. While the
// sheet is open the application and the window are kept quiet: the application's
// delegate and the window's delegate are taken away, the window is raised to the
// sheet level and stops tracking mouse movement, and the cursor is shown; everything
// is given back when the sheet closes. The kept values are process-wide, so one sheet
// at a time: a second caller waits for the first to finish. Main thread.
#pragma once

#include "platform/alert/modalAlert.h"

// What a sheet changes on a window and gives back afterwards.
struct AlertSheetWindow
{
  void *delegate = nullptr;
  int level = 0;
  bool acceptsMouseMovedEvents = true;
  bool hasContentView = true;
  bool hasTrackingArea = true; // the content view's first tracking area
};

// The application-wide state a sheet touches.
struct AlertSheetApp
{
  void *delegate = nullptr;
  bool cursorVisible = false;
};

inline constexpr int ALERT_SHEET_WINDOW_LEVEL = 7;

AlertSheetApp &alert_sheet_app();
// The window sheets attach to by default (null: none; the application part still runs).
AlertSheetWindow *alert_sheet_main_window();
void set_alert_sheet_main_window(AlertSheetWindow *window);

// Runs the request through modal_alert() as a sheet of `window` (may be null) and
// answers the pressed button's index.
int run_alert_sheet(const ModalAlertRequest &request, AlertSheetWindow *window);
// The same on the main window.
int run_alert_sheet(const ModalAlertRequest &request);

// What a back-end sees while the sheet is open (tests): whether one is open.
bool alert_sheet_open();

/*
 * Checks the sheet from both sides by installing an Observer that copies window and application
 * state from inside runModal. The tests compare those copies with the blocked state, and the live
 * objects afterwards with their starting values. The back-end, main window and application state
 * are process-wide, so each test puts back what it set.
 */
#include "platform/alert/alertSheet.h"

#include <gtest/gtest.h>

namespace
{
// Records what the window and the application looked like while the box was open.
struct Observer final : IModalAlert
{
  AlertSheetWindow *window = nullptr;
  // A copy, because the live window is already restored when the expectations run.
  AlertSheetWindow seen;
  AlertSheetApp seenApp;
  bool wasOpen = false;
  int answer = 1;
  int runModal(const ModalAlertRequest &) override
  {
    if (window)
      seen = *window;
    seenApp = alert_sheet_app();
    wasOpen = alert_sheet_open();
    return answer;
  }
};
} // namespace

TEST(AlertSheet, BlocksAndRestoresTheWindowAndApplication)
{
  // Only the addresses matter: they are distinct non-null delegates to recognise after the
  // restore.
  int appDelegate = 0, windowDelegate = 0;
  AlertSheetWindow window;
  window.delegate = &windowDelegate;
  window.level = 3;
  window.acceptsMouseMovedEvents = true;
  alert_sheet_app().delegate = &appDelegate;
  alert_sheet_app().cursorVisible = false;
  Observer observer;
  observer.window = &window;
  IModalAlert *previous = set_modal_alert(&observer);
  set_alert_sheet_main_window(&window);
  ModalAlertRequest request;
  request.buttonCount = 2;
  request.buttons[0] = "Yes";
  request.buttons[1] = "No";
  // The one-argument form finds the window through the main-window pointer set above, and 1 is the
  // Observer's own answer passed through unchanged.
  EXPECT_EQ(run_alert_sheet(request), 1);
  set_modal_alert(previous);
  // The window is a local, so the process-wide pointer must not outlive this test.
  set_alert_sheet_main_window(nullptr);

  EXPECT_TRUE(observer.wasOpen);
  EXPECT_EQ(observer.seen.delegate, nullptr);
  EXPECT_EQ(observer.seen.level, ALERT_SHEET_WINDOW_LEVEL);
  EXPECT_FALSE(observer.seen.acceptsMouseMovedEvents);
  EXPECT_FALSE(observer.seen.hasTrackingArea);
  EXPECT_EQ(observer.seenApp.delegate, nullptr);
  EXPECT_TRUE(observer.seenApp.cursorVisible);

  EXPECT_FALSE(alert_sheet_open());
  EXPECT_EQ(window.delegate, &windowDelegate);
  EXPECT_EQ(window.level, 3);
  EXPECT_TRUE(window.acceptsMouseMovedEvents);
  EXPECT_TRUE(window.hasTrackingArea);
  EXPECT_EQ(alert_sheet_app().delegate, &appDelegate);
  EXPECT_FALSE(alert_sheet_app().cursorVisible);
  alert_sheet_app() = AlertSheetApp();
}

TEST(AlertSheet, WithoutAWindowOnlyTheApplicationIsKept)
{
  int appDelegate = 0;
  alert_sheet_app().delegate = &appDelegate;
  Observer observer;
  // Differs from the Observer's default of 1, so the result shows that this answer was used.
  observer.answer = 0;
  IModalAlert *previous = set_modal_alert(&observer);
  ModalAlertRequest request;
  request.buttonCount = 1;
  request.buttons[0] = "OK";
  EXPECT_EQ(run_alert_sheet(request, nullptr), 0);
  set_modal_alert(previous);
  EXPECT_EQ(observer.seenApp.delegate, nullptr);
  EXPECT_EQ(alert_sheet_app().delegate, &appDelegate);
  alert_sheet_app() = AlertSheetApp();
}

// Window mode on a real X display (Xvfb in the test's namespace): the main-window record
// as an X window (frame, fixed size, title, mapping, the painted background), the
// display's input as application events, an alert box answered by a person's key while
// the page's input is dropped, and a lost display handed to the program's shutdown.
#include "platform/window/xDisplay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "platform/alert/windowAlert.h"
#include "platform/appShell/appShell.h"
// The alert box draws its text with cairo, through fontconfig and its process-long cache.
#include "platform/sciter/leakChecks.h"
#include "platform/window/appWindow.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"

namespace
{
bool lostCalled = false;

testutil::ProcessResult onDisplay(const std::vector<std::string> &argv)
{
  std::vector<std::string> all = {"env", std::string("DISPLAY=") + getenv("DISPLAY")};
  all.insert(all.end(), argv.begin(), argv.end());
  return testutil::run_process(all);
}

// Every event the display has delivered so far (the source polls it).
std::vector<AppEvent> drain(AppApplication &app, int waitMs = 300)
{
  std::vector<AppEvent> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < end)
  {
    AppEvent e;
    while (app.nextEvent(e))
      out.push_back(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

const AppEvent *find(const std::vector<AppEvent> &events, AppEventType type, size_t from = 0)
{
  for (size_t i = from; i < events.size(); i++)
    if (events[i].type == type)
      return &events[i];
  return nullptr;
}

TEST(WindowMode, RealWindowInputAlertsAndALostDisplay)
{
  testutil::TempDir dir;
  testutil::XvfbServer xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.start(dir.path(), error)) << error;
  setenv("DISPLAY", xvfb.display.c_str(), 1);
  AppApplication app;
  ASSERT_TRUE(app_window_enable_window_mode());
  app_window_set_display_lost_handler([] { lostCalled = true; });

  // The record and its window: the frame the launcher sets, exactly that content size.
  AppScreenInfo screen;
  ASSERT_TRUE(app_window_main_screen(&screen));
  EXPECT_EQ(screen.frameWidth, 1280);
  EXPECT_EQ(screen.frameHeight, 1024);
  AppWindowRecord &record = app_window_open(300, 200);
  EXPECT_EQ(record.titleBarHeight, 0) << "no window manager, no title bar";
  app_window_set_frame(490, 412, 320, 240);
  app_window_make_key_and_order_front();
  const testutil::ProcessResult search = onDisplay({"xdotool", "search", "--sync", "--onlyvisible", "--class", "Launcher"});
  ASSERT_EQ(search.exitCode, 0) << search.out;
  const std::string id = std::to_string(std::stoul(search.out));
  const std::string info = onDisplay({"xwininfo", "-id", id}).out;
  EXPECT_NE(info.find("Absolute upper-left X:  490"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  412"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 320"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 240"), std::string::npos) << info;
  const std::string hints = onDisplay({"xprop", "-id", id, "WM_NORMAL_HINTS", "WM_NAME"}).out;
  EXPECT_NE(hints.find("minimum size: 320 by 240"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 320 by 240"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME:  not found"), std::string::npos) << "a title before any was set: " << hints;
  app_window_set_title("Sky Rend");
  EXPECT_NE(onDisplay({"xprop", "-id", id, "WM_NAME"}).out.find("\"Sky Rend\""), std::string::npos);

  // The painted picture is what the display shows.
  std::vector<uint32_t> pixels(320 * 240, 0xff336699);
  ASSERT_TRUE(app_window_present(reinterpret_cast<const uint8_t *>(pixels.data()), 320, 240, 320 * 4));
  const std::string png = dir.file("window.png");
  ASSERT_EQ(onDisplay({"/usr/bin/import", "-window", id, png}).exitCode, 0);
  const std::string colour = testutil::run_process({"/usr/bin/convert", png, "-format", "%[pixel:p{160,120}]", "info:"}).out;
  EXPECT_NE(colour.find("(51,102,153)"), std::string::npos) << colour;

  // Pointer and keys: positions in the content, the main button's state, Ctrl as Command.
  drain(app);
  onDisplay({"xdotool", "mousemove", "--sync", "100", "100"});
  drain(app);
  onDisplay({"xdotool", "mousemove", "--sync", "500", "430", "mousemove", "--sync", "510", "440", "click", "1"});
  std::vector<AppEvent> events = drain(app);
  ASSERT_NE(find(events, AppEventType::MouseEntered), nullptr);
  const AppEvent *down = find(events, AppEventType::LeftMouseDown);
  const AppEvent *up = find(events, AppEventType::LeftMouseUp);
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->x, 20);
  EXPECT_EQ(down->y, 28);
  EXPECT_EQ(down->button, APP_BUTTON_MAIN);
  EXPECT_EQ(down->buttons, APP_BUTTON_MAIN);
  EXPECT_EQ(up->buttons, 0u);
  onDisplay({"xdotool", "click", "3"});
  events = drain(app);
  ASSERT_NE(find(events, AppEventType::RightMouseUp), nullptr);
  EXPECT_EQ(find(events, AppEventType::RightMouseDown)->buttons, APP_BUTTON_SECONDARY);

  onDisplay({"xdotool", "key", "ctrl+q", "F5", "shift+a"});
  events = drain(app);
  std::vector<std::tuple<AppEventType, int, std::u32string, uint32_t>> seen;
  for (const AppEvent &e : events)
    if (e.type == AppEventType::KeyDown || e.type == AppEventType::FlagsChanged)
      seen.emplace_back(e.type, e.keyCode, e.characters, e.modifierFlags);
  const std::vector<std::tuple<AppEventType, int, std::u32string, uint32_t>> expected = {
      {AppEventType::FlagsChanged, 55, U"", APP_MOD_COMMAND | 0x8},
      {AppEventType::KeyDown, 12, U"q", APP_MOD_COMMAND | 0x8},
      {AppEventType::FlagsChanged, 55, U"", 0},
      {AppEventType::KeyDown, 96, U"\U0000F708", 0},
      {AppEventType::FlagsChanged, 56, U"", APP_MOD_SHIFT | 0x2},
      {AppEventType::KeyDown, 0, U"A", APP_MOD_SHIFT | 0x2},
      {AppEventType::FlagsChanged, 56, U"", 0},
  };
  EXPECT_EQ(seen, expected);

  // An alert: a person's Return answers the button whose key it is; a click on the main
  // window meanwhile reaches nobody.
  ModalAlertRequest request;
  request.messageText = "Mount the folder?";
  request.informativeText = "A plugin folder outside the game wants to be mounted.";
  request.buttonCount = 2;
  request.buttons[0] = "Yes";
  request.buttons[1] = "No";
  request.keyEquivalents[0] = "";
  request.keyEquivalents[1] = "\r";
  std::thread person(
      [&]
      {
        onDisplay({"xdotool", "search", "--sync", "--onlyvisible", "--class", "LauncherAlert"});
        onDisplay({"xdotool", "mousemove", "--sync", "495", "640", "click", "1"});
        onDisplay({"xdotool", "search", "--onlyvisible", "--class", "LauncherAlert", "windowfocus", "--sync", "key", "Return"});
      });
  const int answer = window_modal_alert().runModal(request);
  person.join();
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(app.hasModalWindow());
  events = drain(app);
  EXPECT_EQ(find(events, AppEventType::LeftMouseDown), nullptr) << "the page got a click while the alert was up";

  // The display goes away: the program hears of it and nothing ends the process.
  xvfb.stop();
  drain(app, 200);
  EXPECT_TRUE(lostCalled);
  EXPECT_TRUE(app_window_display_lost());
  EXPECT_EQ(x_display(), nullptr);
  app_window_set_frame(0, 0, 100, 100);
  app_window_order_out();
  app_window_close();
}
} // namespace

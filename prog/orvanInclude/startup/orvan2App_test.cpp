// The application shell in the process: the event filter, the base paths and working
// folder of the entry (against Python's os.path), and the launcher's menus, window and
// quit path driven by text lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherMainLoop.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherShell.h"
#include "launcher/host/process/launcherStartup.h"
#include "launcher/host/process/selfUpdate.h"
#include "platform/alert/modalAlert.h"
#include "platform/sciter/sciterApi.h"
#include "platform/window/appWindow.h"
#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/orvanInclude/startup/orvan2App.h"
#include "prog/orvanInclude/startup/processEntry.h"
#include "prog/orvanInclude/startup/shellDriver.h"
#include "testing/testUtil.h"

namespace
{
// Counts the alerts and answers 0 at once, so a test that opens the fatal-error box does not wait
// for a person.
class RecordingAlertForFatal final : public IModalAlert
{
public:
  int runModal(const ModalAlertRequest &) override
  {
    shown++;
    return 0;
  }
  int shown = 0;
};

// dispatchObserver is a plain function pointer and cannot capture, so what passed the filter is
// collected at namespace level. The list outlives a test; clear it before counting.
std::vector<AppEvent> dispatched;
void recordDispatch(const AppEvent &event)
{
  dispatched.push_back(event);
}

AppEvent makeEvent(AppEventType type, uint16_t code = 0, uint32_t flags = 0, std::u32string chars = U"")
{
  AppEvent e;
  e.type = type;
  e.keyCode = code;
  e.modifierFlags = flags;
  e.characters = chars;
  return e;
}

// The observer is called just before an event goes to the base class, so one entry in the list
// means the event passed and none means it was dropped. Code 62 carries 0x800000, the bit that
// belongs to 63, and is still dropped: the filter looks up the key code first and does not reach
// the flags for an unlisted key.
TEST(Orvan2App, KeyDownIsSwallowedModifierKeysPassExceptUnlistedOnes)
{
  Orvan2_App app;
  app.dispatchObserver = recordDispatch;
  struct Case
  {
    AppEvent event;
    bool passes;
  };
  std::vector<Case> cases = {
      {makeEvent(AppEventType::KeyDown, 0, 0, U"a"), false},
      {makeEvent(AppEventType::KeyDown, 12, APP_MOD_COMMAND, U"q"), false},
      {makeEvent(AppEventType::KeyDown, 50), false},
      {makeEvent(AppEventType::KeyUp, 0), true},
      {makeEvent(AppEventType::LeftMouseDown), true},
      {makeEvent(AppEventType::MouseMoved), true},
      {makeEvent(AppEventType::FlagsChanged, 62, 0x800000), false},
      {makeEvent(AppEventType::FlagsChanged, 53, 0), false},
      {makeEvent(AppEventType::FlagsChanged, 64, 0), false},
  };
  // Each listed modifier key is sent twice, with its own bit set (a press) and with flags 0 (a
  // release). Both have to pass, since the flags only choose between the down and up codes for the
  // input hook.
  for (uint16_t code : {54, 55, 56, 57, 58, 59, 60, 61, 63})
  {
    cases.push_back({makeEvent(AppEventType::FlagsChanged, code, modifierBitForKey(code)), true});
    cases.push_back({makeEvent(AppEventType::FlagsChanged, code, 0), true});
  }
  for (const Case &c : cases)
  {
    dispatched.clear();
    app.sendEvent(c.event);
    EXPECT_EQ(dispatched.size(), c.passes ? 1u : 0u) << int(c.event.type) << " code " << c.event.keyCode;
  }
  // A modal box or the fatal-error box takes every event unfiltered.
  dispatched.clear();
  // Both events sent from here on would be dropped by the normal filter, so a count of 2 shows
  // that the modal session and the flag each open it on their own. The flag is a global and is
  // cleared again for the tests that follow.
  app.beginModalSession();
  app.sendEvent(makeEvent(AppEventType::KeyDown, 0, 0, U"a"));
  app.endModalSession();
  fatalBoxShown = true;
  app.sendEvent(makeEvent(AppEventType::FlagsChanged, 62));
  fatalBoxShown = false;
  EXPECT_EQ(dispatched.size(), 2u);
}

// Joining with a newline after each path matches Python's print, so the comparison covers the
// number and order of the paths as well as their text. Under /a/b the value "../x/./y" becomes
// /a/x/y/, "c//d/" becomes /a/b/c/d/, "/" stays "/", and the empty value gives no line on either
// side.
TEST(ProcessEntry, AddPathFoldersAgreeWithPythonOsPath)
{
  const std::string cwd = "/a/b";
  const std::vector<std::string> values = {"sub", "", "../x/./y", "/abs/p/../q", "c//d/", "./e/f/..", "/"};
  const std::vector<std::string> ours = addPathBasePaths(cwd, values);
  testutil::ProcessResult py = testutil::run_python("import os, sys\ncwd = sys.argv[1]\nfor v in sys.argv[2:]:\n    if v:\n"
                                                    "        p = os.path.normpath(os.path.join(cwd, v))\n"
                                                    "        print(p if p.endswith('/') else p + '/')\n",
                                                    [&]
                                                    {
                                                      std::vector<std::string> args = {cwd};
                                                      args.insert(args.end(), values.begin(), values.end());
                                                      return args;
                                                    }());
  ASSERT_EQ(py.exitCode, 0);
  std::string joined;
  for (const std::string &p : ours)
    joined += p + "\n";
  EXPECT_EQ(joined, py.out);
}

// The programs cover each branch of launcherWorkingFolder. /t/X.app/Contents/MacOS/Launch gives
// /t/X.app/Contents/Resources/game/, because "../Resources/game/" is added and then simplified. A
// bare "launcher" has no folder part and gives /w/start/. The last program lies in Contents but
// not in MacOS, so it keeps its own folder, /t/X.app/Contents/.
TEST(ProcessEntry, WorkingFolderAgreesWithPythonOsPath)
{
  const std::string cwd = "/w/start";
  const std::vector<std::string> programs = {
      "/t/X.app/Contents/MacOS/Launch", "/opt/tools/launcher",       "bin/launcher", "launcher",
      "../up/Y.app/Contents/MacOS/L",   "/t/X.app/Contents/launcher"};
  for (const std::string &program : programs)
  {
    testutil::ProcessResult py =
        testutil::run_python("import os, sys\nprog, cwd = sys.argv[1], sys.argv[2]\nd = os.path.dirname(prog)\n"
                             "d = os.path.join(cwd, d) if not os.path.isabs(d) else d\n"
                             "if '.app/Contents/MacOS' in d + '/': d = os.path.join(d, '../Resources/game')\n"
                             "print(os.path.normpath(d) + '/', end='')\n",
                             {program, cwd});
    ASSERT_EQ(py.exitCode, 0);
    EXPECT_EQ(launcherWorkingFolder(program, cwd), py.out) << program;
  }
}

// The launcher's shell without its start-up: menus, window, driver and quit path,
// with the seams recording.
class LauncherShell : public bustest::BusFixture
{
protected:
  // These are static because the hook lambdas in SetUp capture nothing and still have to reach
  // them. They therefore outlive each test, and SetUp puts them back to their starting values.
  static inline std::vector<std::string> calls;
  static inline bool exitResult = true;
  static inline SDVM *busVm = nullptr;

  Orvan2_App app;
  ShellDriver driver{app};
  ClientAppDelegate delegate;
  // The application reads its time from here through setClock, so a test moves timers on by
  // assigning a value instead of sleeping.
  double clock = 0;

  void SetUp() override
  {
    BusFixture::SetUp();
    calls.clear();
    exitResult = true;
    busVm = nullptr;
    // Starts from the default hooks and replaces only the three that would reach the script or
    // reload the window, so the rest of the launcher's code runs as it is.
    launcherHooks = defaultLauncherHooks();
    launcherHooks.callScriptFunction = [](const char *name, bool *result, bool)
    {
      calls.push_back(name);
      if (result)
        *result = exitResult;
      return true;
    };
    launcherHooks.reloadMainWindow = [] { calls.push_back("reload"); };
    // Bus events are handed out only for a test that has set busVm; for the others a frame update
    // does nothing.
    launcherHooks.scriptFrameUpdate = []
    {
      if (busVm)
        sdeventbus::process_events(busVm);
    };
    app.setClock([this] { return clock; });
    // Takes the place of the Orvan2_AppDelegate that the application's constructor installed, so
    // the menus and the quit path work against the client's own delegate.
    app.setDelegate(&delegate);
    launcherProcess().quitRequested = false;
    app_window_open(800, 600);
    installMainWindowDelegate();
    app_window_make_key_and_order_front();
  }
  // The window is closed while the recording hooks are still in place. The hooks and the
  // launcher's state are global, so they are put back here or they would leak into the next test.
  void TearDown() override
  {
    app_window_close();
    launcherHooks = defaultLauncherHooks();
    resetLauncherStateForTests();
    launcherProcess().quitRequested = false;
    BusFixture::TearDown();
  }
  // Posts the whole batch first and pumps once afterwards, so effects are visible only after this
  // returns. A refused line ends this helper before the pump, but the calling test carries on,
  // since ASSERT_TRUE returns only from the function it stands in.
  void lines(const std::vector<std::string> &text)
  {
    for (const std::string &line : text)
      ASSERT_TRUE(driver.postLine(line)) << line;
    pumpLauncherEvents(app);
  }
};

// Closing keeps the window object and only clears visible, which is why the main window is still
// there for the menu's Show to bring back. The key lines then minimise and restore the same window
// through the menu's key equivalents.
TEST_F(LauncherShell, CloseHidesAndShowRestores)
{
  buildLauncherMenus(app);
  app_window_perform_close();
  ASSERT_NE(app_main_window(), nullptr);
  EXPECT_FALSE(app_main_window()->visible);
  lines({"menu Show"});
  EXPECT_TRUE(app_main_window()->visible);
  lines({"key 46 m cmd"});
  EXPECT_TRUE(app_main_window()->miniaturized);
  lines({"key 31 o cmd"});
  EXPECT_FALSE(app_main_window()->miniaturized);
}

// The menu is rebuilt in each round after reloadEnabled is set, because the item is present or
// absent from the moment the menu is built. Two key lines are sent but one "reload" is expected,
// so F5 with and without the command key must not both match the item.
TEST_F(LauncherShell, F5ReloadsOnlyWithTheReloadOption)
{
  for (bool reload : {false, true})
  {
    calls.clear();
    launcherProcess().reloadEnabled = reload;
    buildLauncherMenus(app);
    EXPECT_EQ(app.mainMenu()->findItem("Reload Skin") != nullptr, reload);
    lines({"key 96 U+F708", "key 96 U+F708 cmd"});
    EXPECT_EQ(calls, reload ? std::vector<std::string>{"reload"} : std::vector<std::string>{});
  }
}

// The script answers false here and the quit still goes through: the answer is logged but does not
// hold the launcher back. A single entry in calls also shows that the two key lines before it did
// not reach the exit function.
TEST_F(LauncherShell, CmdQQuitsThroughTheQuitPath)
{
  buildLauncherMenus(app);
  LogCapture log;
  lines({"key 12 q", "key 12 q opt cmd"}); // not the key equivalent
  EXPECT_FALSE(launcherProcess().quitRequested);
  exitResult = false;
  lines({"quit"});
  EXPECT_TRUE(launcherProcess().quitRequested);
  EXPECT_EQ(calls, std::vector<std::string>{"onApplicationExit"});
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Quit command received"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "onApplicationExit() returned false"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Exit with code 0"));
}

// With a subscriber on the bus the exit is sent as an event with a null payload, and the direct
// script call must not happen as well. busVm has to be set before the quit line is pumped, because
// the frame update is what delivers the event to the recorder. The streamed calls.front() is
// evaluated only on failure, when the list is not empty.
TEST_F(LauncherShell, ApplicationExitGoesAsAnEventWhenAScriptSubscribed)
{
  bustest::Machine &m = bound("launcher", 1);
  busVm = m.vm;
  Sdbind::Object rec = recorder(m, "onApplicationExit");
  buildLauncherMenus(app);
  LogCapture log;
  lines({"menu Quit " + launcherApplicationName()});
  EXPECT_TRUE(launcherProcess().quitRequested);
  EXPECT_EQ(got(rec), "[null]");
  EXPECT_TRUE(calls.empty()) << calls.front();
}

TEST_F(LauncherShell, ThreeSecondTickFollowsTheClock)
{
  app.scheduleTimer(SCRIPT_TICK_SECONDS, true, sendOn3SecTick);
  const struct
  {
    double at;
    size_t ticks;
  } steps[] = {{0, 0}, {2.99, 0}, {3.0, 1}, {3.5, 1}, {6.0, 2}, {9.1, 3}};
  for (const auto &step : steps)
  {
    clock = step.at;
    pumpLauncherEvents(app);
    EXPECT_EQ(calls.size(), step.ticks) << step.at;
  }
  for (const std::string &call : calls)
    EXPECT_EQ(call, "on3SecTick");
}

// Each refusal changes one condition: no file, no tick, then a run without the self-updater. Only
// when all three are met is the request found, and the same call straight afterwards gives false.
// The launcher's state is process-wide, so it is reset before and after.
TEST(RestartRequest, FoundOnceOnATickWhileTheUpdaterRuns)
{
  testutil::TempDir dir;
  const KePath request(dir.file("launcher_restart.rq"));
  resetLauncherStateForTests();
  EXPECT_FALSE(checkRestartRequest(true, request)); // not there yet
  testutil::write_file(request.str(), "");
  EXPECT_FALSE(checkRestartRequest(false, request)); // no tick since the last look
  launcherProcess().runsWithoutSelfUpdater = true;
  EXPECT_FALSE(checkRestartRequest(true, request));
  launcherProcess().runsWithoutSelfUpdater = false;
  EXPECT_TRUE(checkRestartRequest(true, request));
  EXPECT_TRUE(launcherProcess().restartRequestFound);
  EXPECT_FALSE(checkRestartRequest(true, request));
  resetLauncherStateForTests();
}
} // namespace

namespace
{
// The page commands go to the HTML engine's test calls on the main window.
HWINDOW pageWindow = nullptr;

// pageWindow sits at namespace level so that the hook lambda can return it without a capture. A
// click that works leaves no log line, while one on an unknown id is logged as "not done". The
// saved file's name contains a space, so the html command has to take the rest of the line as one
// path.
TEST_F(LauncherShell, ClickAndHtmlLinesReachThePage)
{
  ISciterAPI *api = SciterAPI();
  SciterRect frame{0, 0, 400, 300};
  pageWindow = api->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  const std::string html = "<body><input type=\"checkbox\" id=\"agree\"><p id=\"note\">Sky</p></body>";
  ASSERT_TRUE(api->SciterLoadHtml(pageWindow, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()), nullptr));
  launcherHooks.sciterApi = [] { return SciterAPI(); };
  launcherHooks.mainWindowHandle = [] { return LauncherWindowHandle(pageWindow); };
  testutil::TempDir out;
  const std::string saved = out.file("saved page.html");
  LogCapture log;
  lines({"click agree", "click missing", "html " + saved});
  EXPECT_FALSE(log.contains("Event click agree")) << log.text();
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Event click missing: not done")) << log.text();
  EXPECT_NE(testutil::read_file(saved).find("id=\"note\""), std::string::npos);
  api->TestCloseWindow(pageWindow);
  pageWindow = nullptr;

  // Without a page the lines are logged, not acted on.
  launcherHooks.mainWindowHandle = [] { return LauncherWindowHandle(nullptr); };
  lines({"click agree"});
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Event click agree: no page"));
  // A click without an id is refused when it is posted, before anything is pumped.
  EXPECT_FALSE(driver.postLine("click"));
}
} // namespace

namespace
{
// Nothing runs the loop here, so the zero-delay timer stays pending. If it fired, the delegate's
// main() would end the test process through exit_process.
TEST(Orvan2App, CursorHiddenFromActivationUntilTheLoopShowsIt)
{
  Orvan2_App app;
  EXPECT_EQ(app.cursorHidden(), 0);
  app.finishLaunching(); // the first delegate schedules the launcher's routine here
  EXPECT_TRUE(app.isActive());
  EXPECT_EQ(app.cursorHidden(), 1);
  app.unhideCursor(); // what the message loop's set-up does
  EXPECT_EQ(app.cursorHidden(), 0);
}

// The quiet round expects the log line although no box opens, because showFatalErrorBox logs
// before it looks at quietMode. After the second round fatalBoxShown is still set and is cleared
// by hand; otherwise the event filter would stay open for later tests. The previous alert is put
// back because this one is a local object.
TEST(Orvan2App, FatalErrorBoxOnlyWithoutQuiet)
{
  mark_main_thread(); // the engine's box runs its alert on the main thread
  RecordingAlertForFatal alert;
  IModalAlert *previous = set_modal_alert(&alert);
  LogCapture log;
  quietMode = true;
  showFatalErrorBox("Fatal", "it broke", "stack");
  EXPECT_EQ(alert.shown, 0);
  EXPECT_FALSE(fatalBoxShown);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "messagebox_win_report_fatal_error, title=Fatal, msg=it broke, call_stack=stack"));
  quietMode = false;
  showFatalErrorBox("Fatal", "it broke", "stack");
  EXPECT_EQ(alert.shown, 1);
  EXPECT_TRUE(fatalBoxShown);
  fatalBoxShown = false;
  set_modal_alert(previous);
}
} // namespace

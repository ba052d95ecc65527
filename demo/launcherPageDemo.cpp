// Demo step of the launcher's page: a data folder with "main.html" and "script.mrl" is
// mounted as the launcher's file system and shown in the headless main window; the
// machine greets the page, a click reaches a script handler that changes a text, clock
// steps turn a carousel and two slides, a reload replaces the machine and keeps the page,
// the ordered shutdown runs, and the live page is saved and rendered to page.png by
// chromium.
#include "demo/demoScript.h"
#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/script/scriptFileAccess.h"
#include "launcher/host/script/scriptHost.h"
#include "launcher/ui/appWindow.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/pageDom.h"
#include "launcher/ui/sciterModule.h"
#include "launcher/ui/uiHooks.h"
#include "platform/sciter/sciterSdk.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

extern char **environ;

bool run_launcher_page_demo(const std::string &workDir);

// The slide shows' main-loop step and clock, defined with the page behaviors; a build
// without them leaves both null and the demo skips the slides.
void tickSlides() __attribute__((weak));
void setSlidesClock(uint32_t (*clock)()) __attribute__((weak));

namespace
{
const char *const MAIN_HTML = R"HTML(<html><head><style>
  body { margin: 0; padding: 20px; background-color: rgb(245, 245, 240); font-family: sans-serif; }
  #title { font-size: 24px; color: rgb(40, 40, 90); }
  #status { padding: 8px; background-color: rgb(255, 230, 160); }
  #hello { padding: 6px; }
  .carousel { behavior: carousel; height: 40px; }
  .slides { behavior: slides; height: 40px; }
  .carousel div, .slides div { display: none; padding: 6px; background-color: rgb(200, 220, 255); }
  .carousel div.state-current, .slides div.state-current { display: block; }
</style></head><body>
<div id="title">Sky Rend</div>
<div id="greeting">loading</div>
<div id="status">not clicked yet</div>
<button id="hello" onClick="sayHello">Say hello</button>
<div id="news" class="carousel"><div id="news1">News one</div><div id="news2">News two</div></div>
<div id="tips" class="slides" slide_time="3s"><div id="tip1">Tip one</div><div id="tip2">Tip two</div><div id="tip3">Tip three</div></div>
<div id="setups" style="display: none">0</div>
</body></html>
)HTML";

// Every machine set-up counts itself on the page, which outlives the machine. (The saved
// page carries the current slides' state as the class "state-current".)
const char *const SCRIPT_MRL = R"MRL(let S = require("launcher.sciter")
::onWindowCreated <- function() {
  let n = S.getValue("setups").tointeger() + 1
  S.setText("setups", n.tostring())
  S.setText("greeting", $"machine set-up #{n} greets the page")
}
::onInitComplete <- function() { print("init complete\n") }
::sayHello <- function() {
  S.setText("status", "Hello from the script")
  S.setStyleAttribute("status", "background-color", "rgb(120, 200, 120)")
}
)MRL";

std::string text_of(const char *id)
{
  const char *text = getDomElementText(id, "<missing>");
  return text;
}

// The id of the element's child that is current, or "-".
std::string current_child(const char *id)
{
  HELEMENT e = findDomElementById(id);
  uint32_t count = 0;
  if (!e || SAPI().SciterGetChildrenCount(e, &count) != SCDOM_OK)
    return "-";
  for (uint32_t i = 0; i < count; i++)
  {
    HELEMENT child = nullptr;
    uint32_t state = 0;
    if (SAPI().SciterGetNthChild(e, i, &child) != SCDOM_OK || SAPI().SciterGetElementState(child, &state) != SCDOM_OK)
      continue;
    if (state & 0x20)
    {
      std::u16string childId;
      SAPI().SciterGetAttributeByNameCB(
          child, "id", [](const char16_t *t, uint32_t n, void *p) { static_cast<std::u16string *>(p)->assign(t, n); }, &childId);
      return engineTextToUtf8(childId);
    }
  }
  return "-";
}

bool has_behavior(const char *name)
{
  for (sciter::behavior_factory *f = sciter::behavior_factory::first(); f; f = f->next)
    if (strcmp(f->name, name) == 0)
      return true;
  return false;
}

uint32_t demoClockMs = 0;
uint32_t demo_clock()
{
  return demoClockMs;
}

// chromium's screenshot of the saved page; false when it cannot run or fails.
bool render_png(const std::string &dir, const std::string &html, const std::string &png)
{
  std::string out = dir + "/chromium.out", profile = "--user-data-dir=" + dir + "/chromium-profile";
  std::string shot = "--screenshot=" + png, url = "file://" + html;
  const char *argv[] = {"chromium",
                        "--headless",
                        "--no-sandbox",
                        "--disable-gpu",
                        "--window-size=800,600",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-sync",
                        "--no-first-run",
                        profile.c_str(),
                        shot.c_str(),
                        url.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(png);
}
} // namespace

bool run_launcher_page_demo(const std::string &workDir)
{
  printf("  launcher page (script host, \"launcher.sciter\", the main window):\n");
  mark_main_thread();
  const std::string dir = workDir + "/launcherPage";
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  if (!demo_write_text(data + "/main.html", MAIN_HTML) || !demo_write_text(data + "/script.mrl", SCRIPT_MRL))
  {
    printf("    cannot write the data folder: FAILED\n");
    return false;
  }

  useSciterApi(loadSciterApiFrom(ORVAN_SCITER_MODULE_DIR));
  FileManager files(false, true);
  if (!files.mountFolder("", KePath(data)))
  {
    printf("    cannot mount %s: FAILED\n", data.c_str());
    return false;
  }
  launcherProcess().launcherFileManager = &files;
  AppWindow window(files);
  // What the launcher's start-up wires: the window's handlers reach the script host.
  uiHooks().callScriptFunction = callScriptFunction;
  uiHooks().reloadScriptVm = reloadScriptVm;

  bool ok = initScriptVm() && AppWindow::create(800, 600, "main.html");
  notifyScriptEntryPoint("onWindowCreated");
  notifyScriptEntryPoint("onInitComplete");
  HWINDOW hwnd = getMainWindowHandle();
  printf("    data folder %s shown; greeting: \"%s\"\n", data.c_str(), text_of("greeting").c_str());
  ok = ok && hwnd && text_of("greeting") == "machine set-up #1 greets the page";

  if (has_behavior("carousel") && has_behavior("slides"))
  {
    SAPI().TestClickById(hwnd, "hello");
    printf("    click on \"Say hello\": status \"%s\"\n", text_of("status").c_str());
    ok = text_of("status") == "Hello from the script" && ok;

    std::string before = current_child("news");
    SAPI().TestAdvanceClock(15000);
    std::string after = current_child("news");
    printf("    carousel after 15 s on the engine's clock: %s -> %s\n", before.c_str(), after.c_str());
    ok = before == "news1" && after == "news2" && ok;
  }
  else
    printf("    click and carousel skipped: the page's event handler and behaviors are not in this build\n");

  if (tickSlides && setSlidesClock)
  {
    setSlidesClock(demo_clock);
    std::string shown = current_child("tips");
    for (int step = 0; step < 2; step++)
    {
      demoClockMs += 3000;
      tickSlides();
      shown += " -> " + current_child("tips");
    }
    printf("    slides, two 3 s steps: %s\n", shown.c_str());
    ok = shown == "tip1 -> tip2 -> tip3" && ok;
    setSlidesClock(nullptr);
  }
  else
    printf("    slides skipped: the page behaviors are not in this build\n");

  reloadScriptVm();
  printf("    reload: greeting \"%s\", status kept \"%s\"\n", text_of("greeting").c_str(), text_of("status").c_str());
  ok = getScriptVm() && text_of("greeting") == "machine set-up #2 greets the page" && ok;

  {
    LogCapture log;
    shutdownScriptVm();
    int lines = 0;
    for (const LogCapture::Line &line : log.lines())
      lines += line.text == "Script shut down" ? 1 : 0;
    printf("    shutdown: %zu log lines, ending \"%s\"\n", log.lines().size(),
           log.lines().empty() ? "" : log.lines().back().text.c_str());
    ok = !getScriptVm() && lines == 1 && ok;
  }
  // The shutdown ends the callback queue and marks the application as stopping, as at the
  // end of a launcher run; the demo goes on, so the steps after this one get both back.
  scriptCbQueue().reactivate();
  launcherProcess().appStopping.reset();
  uiHooks().callScriptFunction = nullptr;
  uiHooks().reloadScriptVm = nullptr;

  const std::string html = dir + "/page.html", png = dir + "/page.png";
  bool saved = SAPI().TestSaveHtml(hwnd, html.c_str());
  bool rendered = saved && render_png(dir, html, png);
  printf("    page saved to %s, rendered to %s: %s\n", html.c_str(), png.c_str(), rendered ? "ok" : "FAILED");
  ok = rendered && ok;
  launcherProcess().launcherFileManager = nullptr;
  printf("    %s\n", ok ? "ok" : "FAILED");
  return ok;
}

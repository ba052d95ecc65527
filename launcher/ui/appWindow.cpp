/*
 * Owns the launcher's single main window and joins the page engine to the files, the web and the
 * screen. create() makes the window and loads the first page; from then on the engine asks
 * hostCallback for resources and behaviors, answered from the FileManager, by web requests or from
 * the registered factories. In window mode, pointer events go in through pointerToPage and
 * pictures come out through paintMainWindow. Otherwise the frame is kept as plain numbers in
 * windowFrame. Engine calls belong to the main thread, so finished web requests come back through
 * its queue.
 */
#include "launcher/ui/appWindow.h"

#include "launcher/content/fileManager.h"
#include "launcher/content/logFolder.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/natives/nativeDialogs.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/ui/appEH.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/pageBehaviors.h"
#include "launcher/ui/sciterModule.h"
#include "launcher/ui/uiHooks.h"
#include "platform/appShell/appShell.h"
#include "platform/window/appWindow.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "updater/core/keUrl.h"

#include <string.h>

#include <atomic>
#include <vector>

// The table is built on first use, so it is ready whatever the order of static initialisation. Its
// entries may be null, and callers here test each one before calling it.
UiHooks &uiHooks()
{
  static UiHooks hooks;
  return hooks;
}

namespace
{
constexpr uint32_t WINDOW_FLAGS = SW_TITLEBAR;
constexpr uint32_t WINDOW_HANDLER_GROUPS = HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT;

// The page behaviors register themselves by static initialisation; naming them here
// links them into every program that has the window, so the host callback finds them.
__attribute__((used))
const sciter::behavior_factory *const linkedBehaviors[] = {&extHrefBehavior, &carouselBehavior, &slidesBehavior};

// Main thread only, except `current`, which request threads read in onStart, and the
// count of web requests, which they end.
std::atomic<AppWindow *> current{nullptr};
// Raised in onLoadData before a request starts and lowered in onFinished, or at once when the
// request can't be started.
std::atomic<int> webRequests{0};
HWINDOW mainWindow = nullptr;

// The window's place on the screen. Headless, the window is the frame a desktop would
// show, kept as numbers (a frame without a title bar, so the content is the whole
// frame). In window mode the main-window record is the real window and holds the frame.
struct WindowFrame
{
  int x = 0, y = 0, width = 0, height = 0;
};
WindowFrame windowFrame;
constexpr int TITLE_BAR_HEIGHT = 0;

// Gives 0x0 while there is no window, which makes paintMainWindow skip the picture.
void windowContentSize(int &width, int &height)
{
  if (mainWindow && app_window_mode())
  {
    getWindowContentSize(width, height);
    return;
  }
  width = mainWindow ? windowFrame.width : 0;
  height = mainWindow ? windowFrame.height - TITLE_BAR_HEIGHT : 0;
}

// What the window shows was painted at this change count and size.
uint64_t paintedChanges = UINT64_MAX;
int paintedWidth = 0, paintedHeight = 0;
std::vector<uint8_t> framePixels;

// Runs the page's timers and, when the page changed since the last picture, paints it
// at the content size and hands the picture to the window. Once per pump.
void paintMainWindow()
{
  if (!mainWindow)
    return;
  const ISciterAPI &api = SAPI();
  // Timers run before the change count is read, so what they change on the page is painted in this
  // same pass.
  api.SciterRunTimers(mainWindow);
  int width = 0, height = 0;
  windowContentSize(width, height);
  if (width <= 0 || height <= 0)
    return;
  const uint64_t changes = api.SciterChangeCount(mainWindow);
  if (changes == paintedChanges && width == paintedWidth && height == paintedHeight)
    return;
  // Four bytes a pixel with no padding between rows: at 800x600 the stride is 3200 and the buffer
  // holds 1,920,000 bytes.
  const uint32_t stride = uint32_t(width) * 4;
  framePixels.assign(size_t(stride) * size_t(height), 0);
  api.SciterSetViewSize(mainWindow, uint32_t(width), uint32_t(height));
  // A failed paint returns before the painted count and size are updated, so the next pass tries
  // again.
  if (!api.SciterPaint(mainWindow, framePixels.data(), uint32_t(width), uint32_t(height), stride))
  {
    logdbg("Couldn't paint the page at %dx%d", width, height);
    return;
  }
  // Painting lays the page out at the size: what that changed is in this picture.
  paintedChanges = api.SciterChangeCount(mainWindow);
  paintedWidth = width;
  paintedHeight = height;
  app_window_present(framePixels.data(), width, height, int(stride));
}

// Translates the main and secondary bits one by one, since the two sides need not give them the
// same values. It serves both for a single button and for a set of held ones.
uint32_t pageButton(uint32_t appButtons)
{
  uint32_t page = 0;
  if (appButtons & APP_BUTTON_MAIN)
    page |= MAIN_MOUSE_BUTTON;
  if (appButtons & APP_BUTTON_SECONDARY)
    page |= PROP_MOUSE_BUTTON;
  // The middle and further buttons have the same bits on both sides.
  return page | (appButtons & ~(APP_BUTTON_MAIN | APP_BUTTON_SECONDARY));
}

// A dispatched mouse event of the main window, at its point on the page.
void pointerToPage(const AppEvent &event)
{
  if (!mainWindow)
    return;
  // Events not listed below, drags among them, reach the page as moves.
  uint32_t cmd = MOUSE_MOVE;
  switch (event.type)
  {
  case AppEventType::MouseEntered: cmd = MOUSE_ENTER; break;
  case AppEventType::MouseExited: cmd = MOUSE_LEAVE; break;
  case AppEventType::LeftMouseDown:
  case AppEventType::RightMouseDown:
  case AppEventType::OtherMouseDown: cmd = MOUSE_DOWN; break;
  case AppEventType::LeftMouseUp:
  case AppEventType::RightMouseUp:
  case AppEventType::OtherMouseUp: cmd = MOUSE_UP; break;
  default: break;
  }
  SAPI().SciterPointerEvent(mainWindow, cmd, int(event.x), int(event.y), pageButton(event.button), pageButton(event.buttons));
}

void mainScreenSize(int &width, int &height)
{
  AppScreenInfo screen;
  bool found = app_window_main_screen(&screen);
  width = found ? int(screen.frameWidth) : 0;
  height = found ? int(screen.frameHeight) : 0;
}

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal and needs
// no length check.
bool startsWith(std::u16string_view text, std::u16string_view prefix)
{
  return text.substr(0, prefix.size()) == prefix;
}
} // namespace

// The newest object becomes the current one, which the static methods and the engine callback use.
AppWindow::AppWindow(FileManager &files) : fileManager(files)
{
  ::current = this;
}

// Clears the pointer only if it still names this object, so destroying an older one leaves its
// successor in place.
AppWindow::~AppWindow()
{
  if (::current == this)
    ::current = nullptr;
}

AppWindow *AppWindow::current()
{
  return ::current;
}

HWINDOW getMainWindowHandle()
{
  return mainWindow;
}

// The engine's rectangle holds edges, not sizes: a frame at 10,20 of 800x600 gives 10, 20, 810,
// 620.
SciterRect getMainWindowFrame()
{
  if (mainWindow && app_window_mode())
  {
    const AppWindowRecord *record = app_main_window();
    if (!record)
      return SciterRect{0, 0, 0, 0};
    return SciterRect{int(record->x), int(record->y), int(record->x + record->width), int(record->y + record->height)};
  }
  return SciterRect{windowFrame.x, windowFrame.y, windowFrame.x + windowFrame.width, windowFrame.y + windowFrame.height};
}

// A second call returns true at once and does not load its page; loadSkin is the way to change
// pages. The page is loaded after mainWindow is set because loadSkin hands that handle to the
// engine, and updateSize comes last because the wanted size is the page's own minimum.
bool AppWindow::create(int width, int height, const char *page)
{
  if (mainWindow)
    return true;
  // In window mode the record exists before the engine window: the frame goes to it.
  if (app_window_mode())
    app_window_open(width > 0 ? width : 0, height > 0 ? height : 0);
  SciterRect frame{0, 0, width, height};
  mainWindow = SAPI().SciterCreateWindow(WINDOW_FLAGS, &frame, nullptr, nullptr, nullptr);
  windowFrame = WindowFrame{0, 0, width, height + TITLE_BAR_HEIGHT};
  if (app_window_mode())
    if (AppApplication *app = AppApplication::shared())
    {
      app->setPointerHandler(pointerToPage);
      app->setPaintHandler(paintMainWindow);
    }
  if (!loadSkin(page))
    return false;
  updateSize();
  return true;
}

bool AppWindow::loadSkin(const char *page)
{
  AppWindow *self = ::current;
  IGenLoad *file = self && page ? self->fileManager.openFile(page) : nullptr;
  if (!file)
  {
    logdbg("Couldn't get skin file %s", page ? page : "");
    return false;
  }
  InPlaceMemLoadCB *text = readWholeText(file, false);
  // Set before the load, because the engine asks for the page's resources and behaviors through
  // this callback.
  SAPI().SciterSetCallback(mainWindow, &AppWindow::hostCallback, nullptr);
  // A copy of the text with its exact size; it lives until the function returns, so the file's
  // buffer can be deleted after the load.
  std::string html(static_cast<const char *>(text->getData()), size_t(text->getSize()));
  if (SAPI().SciterLoadHtml(mainWindow, reinterpret_cast<const uint8_t *>(html.c_str()), uint32_t(html.size()), nullptr))
    logdbg("Loaded skin %s", page);
  else
    logdbg("Couldn't load skin %s", page);
  delete text;
  SAPI().SciterWindowAttachEventHandler(mainWindow, &sciter::event_handler::element_proc, &appEventHandler,
                                        WINDOW_HANDLER_GROUPS);
  forgetInputFocus();
  return true;
}

// The code tells which larger structure the notification really is, so each cast must stay behind
// its check. Returns 0 for codes it doesn't handle.
uint32_t AppWindow::hostCallback(SCITER_CALLBACK_NOTIFICATION *notification, void *)
{
  if (!notification)
    return 0;
  if (notification->code == SC_LOAD_DATA)
    return onLoadData(static_cast<SCN_LOAD_DATA *>(notification));
  if (notification->code != SC_ATTACH_BEHAVIOR)
    return 0;
  auto *attach = static_cast<SCN_ATTACH_BEHAVIOR *>(notification);
  if (!attach->behaviorName)
    return 0;
  // Factories form a linked list and the name must match exactly, case included. The first match
  // decides, even when it declines to create a handler.
  for (sciter::behavior_factory *f = sciter::behavior_factory::first(); f; f = f->next)
  {
    if (strcmp(f->name, attach->behaviorName) != 0)
      continue;
    sciter::event_handler *handler = f->create(attach->element);
    if (!handler)
      return 0;
    // The engine gets a pair: the common entry function and, as its tag, the handler object that
    // function is to serve.
    attach->elementProc = &sciter::event_handler::element_proc;
    attach->elementTag = handler;
    return 1;
  }
  return 0;
}

// Chooses the source by the start of the address: the engine's own resources are left to it, web
// addresses start a request, and the rest is looked up in the FileManager. A web resource is
// answered with LOAD_OK before its data exists; onSuccess delivers it later.
uint32_t AppWindow::onLoadData(SCN_LOAD_DATA *notification)
{
  std::u16string_view uri = notification && notification->uri ? std::u16string_view(notification->uri) : std::u16string_view();
  if (startsWith(uri, u"sciter:"))
    return LOAD_OK;
  AppWindow *self = ::current;
  if (startsWith(uri, u"http://") || startsWith(uri, u"https://"))
  {
    std::string url = engineTextToUtf8(uri);
    registerHttpsCaBundle(url);
    if (!self)
      return LOAD_DISCARD;
    // Counted before the start, since the request may finish on its own thread before getAsync
    // returns, and the count would then drop below its true value.
    webRequests++;
    if (KeHttpManager::instance().getAsync(url, self))
      return LOAD_OK;
    webRequests--;
    return LOAD_DISCARD;
  }
  std::u16string_view rest = uri;
  if (startsWith(rest, u"file://"))
  {
    rest.remove_prefix(7);
    if (startsWith(rest, u"/"))
      rest.remove_prefix(1);
  }
  KePath path(engineTextToUtf8(rest));
  IGenLoad *file = self ? self->fileManager.findFile(path) : nullptr;
  if (!file)
  {
    logdbg("Resource %s not found", path.c_str());
    return LOAD_DISCARD;
  }
  RomDataSpan span = file->targetRomData();
  // File data is handed over inside the callback, under the same address the engine asked for.
  SAPI().SciterDataReady(notification->hwnd, notification->uri, static_cast<const uint8_t *>(span.data), uint32_t(span.size));
  return LOAD_OK;
}

// Fits the window to the smallest size the page can take and centres it on the main screen.
// Without a window both sizes are 0x0, so it returns at the comparison and moves nothing.
bool AppWindow::updateSize()
{
  int width = 0, height = 0;
  windowContentSize(width, height);
  logdbg("Window size %dx%d", width, height);
  uint32_t minWidth = mainWindow ? SAPI().SciterGetMinWidth(mainWindow) : 0;
  // The height is asked for at the minimum width, because the height a layout needs depends on the
  // width it gets.
  uint32_t minHeight = mainWindow ? SAPI().SciterGetMinHeight(mainWindow, minWidth) : 0;
  logdbg("Sciter content size %ux%u", minWidth, minHeight);
  if (uint32_t(width) == minWidth && uint32_t(height) == minHeight)
    return true;
  int screenWidth = 0, screenHeight = 0;
  mainScreenSize(screenWidth, screenHeight);
  const bool real = mainWindow && app_window_mode();
  // The frame includes the title bar, so its height is added to the content height below.
  // Headless, it is the difference between the frame and the content.
  int titleBar = real ? getTitleBarHeight() : mainWindow ? windowFrame.height - height : 0;
  // On a 1920x1080 screen, a page of 800x600 with no title bar is placed at x = (1920 - 800) / 2 =
  // 560 and y = (1080 - 600) / 2 = 240.
  int x = (screenWidth - int(minWidth)) / 2;
  int y = (screenHeight - int(minHeight) - titleBar) / 2;
  if (real)
    setWindowFrame(x, y, int(minWidth), int(minHeight) + titleBar);
  else if (mainWindow)
    windowFrame = WindowFrame{x, y, int(minWidth), int(minHeight) + titleBar};
  logdbg("Reposition window to %dx%d", x, y);
  return true;
}

// Content is mounted again before the script machine is reloaded, so the scripts start over on the
// new content. A hook that isn't set is logged and its step skipped; the result is true either
// way.
bool AppWindow::reload()
{
  logdbg("Reloading...");
  if (uiHooks().remountLauncherContent)
    uiHooks().remountLauncherContent();
  else
    logdbg("No launcher content to mount again");
  updateSize();
  if (uiHooks().reloadScriptVm)
    uiHooks().reloadScriptVm();
  else
    logdbg("No script machine to reload");
  logdbg("Reload complete");
  return true;
}

// Runs on a request thread, so it reads only the atomic pointer and no other window state.
bool AppWindow::onStart(const std::string &)
{
  return ::current != nullptr;
}

// The lambda copies the address and the body, which may be gone by the time it runs, and doesn't
// capture this, so the AppWindow may be destroyed before then.
void AppWindow::onSuccess(const std::string &url, const std::vector<uint8_t> &body)
{
  // The engine is called on the main thread only: the body waits in the main
  // thread's queue and goes to the window that exists then.
  post_delayed_action(make_delayed_action(
                          [url, body]()
                          {
                            if (!mainWindow)
                              return;
                            std::u16string uri = engineTextFromUtf8(url);
                            SAPI().SciterDataReady(mainWindow, uri.c_str(), body.data(), uint32_t(body.size()));
                          }),
                      "AppWindow web resource");
}

void AppWindow::onError(const std::string &, int32_t) {}

void AppWindow::onFinished(const std::string &)
{
  webRequests--;
}

int AppWindow::webRequestsInFlight()
{
  return webRequests.load();
}

void AppWindow::onProgress(const std::string &, int32_t, double, double) {}

bool AppWindow::onHeaders(const std::string &, const std::map<std::string, std::string> &)
{
  return true;
}

// The exit code is set before termination is requested, so it is already in place when the
// application begins to end.
void closeLauncher(int exitCode)
{
  flushDebugFile();
  log_set_auto_flush(false);
  if (uiHooks().setLauncherExitCode)
    uiHooks().setLauncherExitCode(exitCode);
  if (uiHooks().requestAppTerminate)
    uiHooks().requestAppTerminate();
  else
    logdbg("No application to terminate");
}

// Does its work once per host: the first https address of a host sets the bundle path and records
// the host, and later ones return early. It must run before the request starts, as in onLoadData,
// so that the first connection has the path.
void registerHttpsCaBundle(const std::string &url)
{
  if (ke_url_scheme(url) != "https")
    return;
  std::string host = ke_url_host(url);
  if (host.empty() || launcherProcess().caBundleHosts.count(host))
    return;
  const char *hosts[1] = {host.c_str()};
  setCaBundlePath(hosts, 1, uiHooks().caBundlePath ? uiHooks().caBundlePath() : nullptr);
  launcherProcess().caBundleHosts.insert(host);
}

// Replaces each tag with one space: in "Game<br>Launcher" the tag spans 4 to 7, so "Game" and a
// space are written and the scan goes on at 8, giving "Game Launcher". A '<' with no '>' after it
// is kept as text, along with all that follows.
std::string captionWithoutTags(const std::string &text)
{
  std::string out;
  size_t i = 0;
  while (i < text.size())
  {
    size_t open = text.find('<', i);
    size_t close = open == std::string::npos ? std::string::npos : text.find('>', open + 1);
    if (close == std::string::npos)
    {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    out.push_back(' ');
    i = close + 1;
  }
  return out;
}

// A null or empty text leaves the present title as it is.
void setCaption(const char *text)
{
  if (!text || !*text)
    return;
  app_window_set_title(captionWithoutTags(text).c_str());
}

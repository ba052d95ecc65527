/*
 * Drives a launcher window on a given X display from outside and compares it with the same page
 * laid out here by Sciter. Window lookups, pictures, clicks and keys are child processes run
 * through onDisplay, and their exit codes and printed text are the results; the close request goes
 * through Xlib directly. A WindowGeometry carries the window id from the search to later calls and
 * supplies the offset that turns a point inside a window into a screen point. elementBox and
 * paintPng each build a short-lived OffscreenPage, so neither needs the display name.
 */
#include "testing/launcherProof/windowProof.h"

#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/sciter/pagePng.h"
#include "platform/sciter/sciterApi.h"
#include "testing/testUtil.h"

namespace proof
{
namespace
{
// Channels may differ this much (anti-aliasing rounding) before a pixel counts.
constexpr const char *COMPARE_FUZZ = "8%";
constexpr const char *IMPORT = "/usr/bin/import";
constexpr const char *COMPARE = "/usr/bin/compare";

// Polls done every 50 ms. The condition is tested before the clock, so it runs at least once even
// with a timeout of 0, and a slow condition can carry the wait past timeoutMs because it is not
// interrupted.
bool waitFor(int timeoutMs, const std::function<bool()> &done)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done())
  {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Putting env in front sets DISPLAY for the child alone; this process's own environment stays as
// it is, so calls for different displays do not affect each other.
testutil::ProcessResult onDisplay(const std::string &display, std::vector<std::string> argv)
{
  argv.insert(argv.begin(), {"env", "DISPLAY=" + display});
  return testutil::run_process(argv);
}

// A window of the saved page in this process's engine, laid out at the size.
struct OffscreenPage
{
  // Owned by this object: created in the constructor and closed in the destructor, so element
  // handles found in the page are to be used while it is alive.
  HWINDOW hwnd = nullptr;
  OffscreenPage(const std::string &saved, int width, int height)
  {
    // The window's focus input is a child of the root that draws nothing; parsed again
    // from text it would land in the body and take room, so the copy leaves it out.
    const std::string html = std::regex_replace(saved, std::regex("(<html[^>]*>)\\s*<input[^>]*>"), "$1");
    SciterRect frame{0, 0, width, height};
    hwnd = SciterAPI()->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    SciterAPI()->SciterLoadHtml(hwnd, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()), nullptr);
    // Boxes and painted pixels depend on the view size, so it must equal the real window's content
    // size for the two to be comparable.
    SciterAPI()->SciterSetViewSize(hwnd, uint32_t(width), uint32_t(height));
  }
  ~OffscreenPage() { SciterAPI()->TestCloseWindow(hwnd); }
};
} // namespace

// window.id is the input and the other fields are filled from xwininfo's text. A hidden window
// still yields true with mapped false, which is how a caller tells hidden from gone. On a false
// result some fields may already be overwritten, since the labels are read in turn up to the first
// one missing.
bool windowGeometry(const std::string &display, WindowGeometry &window)
{
  const testutil::ProcessResult r = onDisplay(display, {"xwininfo", "-id", std::to_string(window.id)});
  if (r.exitCode != 0)
    return false;
  std::smatch m;
  auto number = [&](const char *label, int &out)
  {
    // The match is case-sensitive, so "Width" does not pick up xwininfo's "Border width" line. The
    // optional minus sign admits windows placed partly off the screen.
    if (!std::regex_search(r.out, m, std::regex(std::string(label) + ":\\s+(-?[0-9]+)")))
      return false;
    out = std::stoi(m[1].str());
    return true;
  };
  window.mapped = r.out.find("IsViewable") != std::string::npos;
  return number("Absolute upper-left X", window.x) && number("Absolute upper-left Y", window.y) &&
         number("Width", window.width) && number("Height", window.height);
}

bool findLauncherWindow(const std::string &display, WindowGeometry &out, int timeoutMs)
{
  return waitFor(
      timeoutMs,
      [&]
      {
        const testutil::ProcessResult r = onDisplay(display, {"xdotool", "search", "--onlyvisible", "--class", "Launcher"});
        if (r.exitCode != 0 || r.out.empty())
          return false;
        // xdotool prints one id per line and stoul stops at the first line break, so with several
        // matches the first is taken.
        out.id = std::stoul(r.out);
        return windowGeometry(display, out);
      });
}

bool screenshot(const std::string &display, unsigned long window, const std::string &png, std::string &error)
{
  // Removing an older picture first means that a file found afterwards was written by this call,
  // not left from an earlier one.
  unlink(png.c_str());
  const testutil::ProcessResult r = onDisplay(display, {IMPORT, "-window", std::to_string(window), png});
  if (r.exitCode != 0 || testutil::read_file(png).empty())
    return error = "import wrote no " + png + ": " + r.out, false;
  return true;
}

bool clickAt(const std::string &display, int x, int y)
{
  return onDisplay(display, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}).exitCode == 0;
}

bool typeKeys(const std::string &display, const std::string &keys)
{
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "50"};
  // Split at white space, each name becomes its own argument: "a b c" presses three keys, 50 ms
  // apart. No window is named, so they go to whichever has the focus.
  std::istringstream names(keys);
  for (std::string name; names >> name;)
    argv.push_back(name);
  return onDisplay(display, argv).exitCode == 0;
}

bool pressCloseButton(const std::string &display, unsigned long window)
{
  Display *d = XOpenDisplay(display.c_str());
  if (!d)
    return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  // The event sits in Xlib's output buffer until flushed; XSync sends it and waits until the
  // server has processed it before the connection closes.
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

bool clickAlertDefaultButton(const std::string &display, const std::string &dir)
{
  const testutil::ProcessResult found = onDisplay(display, {"xdotool", "search", "--onlyvisible", "--class", "LauncherAlert"});
  if (found.exitCode != 0 || found.out.empty())
    return false;
  WindowGeometry box;
  box.id = std::stoul(found.out);
  const std::string png = dir + "/alert.png";
  std::string error;
  if (!windowGeometry(display, box) || !screenshot(display, box.id, png, error))
    return false;
  // The default button's fill, as ImageMagick lists the pixels ("x,y: (r,g,b) ...").
  const testutil::ProcessResult pixels = testutil::run_process({"/usr/bin/convert", png, "-depth", "8", "txt:-"});
  const std::regex row("^([0-9]+),([0-9]+): \\(([0-9]+),([0-9]+),([0-9]+)");
  // Start values that any matching pixel replaces; right staying at -1 later means that no pixel
  // had the fill colour.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  std::istringstream lines(pixels.out);
  for (std::string line; std::getline(lines, line);)
  {
    std::smatch m;
    if (!std::regex_search(line, m, row))
      continue;
    const int r = std::stoi(m[3].str()), g = std::stoi(m[4].str()), b = std::stoi(m[5].str());
    // A tolerance of 3 per channel accepts red 48 to 54, green 112 to 118 and blue 214 to 220.
    if (abs(r - 51) > 3 || abs(g - 115) > 3 || abs(b - 217) > 3)
      continue;
    const int x = std::stoi(m[1].str()), y = std::stoi(m[2].str());
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x);
    bottom = std::max(bottom, y);
  }
  if (right < 0)
    return false;
  // The middle of the matching pixels' bounding box, moved from picture to screen coordinates.
  // With a fill from x 40 to 119 in a box at x 300, the click lands at 300 + 159 / 2 = 379.
  return clickAt(display, box.x + (left + right) / 2, box.y + (top + bottom) / 2);
}

bool elementBox(const std::string &html, int width, int height, const std::string &id, int box[4])
{
  OffscreenPage page(html, width, height);
  HELEMENT root = nullptr, found = nullptr;
  SciterAPI()->SciterGetRootElement(page.hwnd, &root);
  const std::string selector = "#" + id;
  SciterAPI()->SciterSelectElements(
      root, selector.c_str(),
      [](HELEMENT e, void *param)
      {
        *static_cast<HELEMENT *>(param) = e;
        // A nonzero return ends the enumeration, so found keeps the first match; with no match the
        // callback is not run and found stays null.
        return BOOL(1);
      },
      &found);
  SciterRect rect{};
  if (!found || SciterAPI()->SciterGetElementLocation(found, &rect, ROOT_RELATIVE_CONTENT_BOX) != SCDOM_OK)
    return false;
  box[0] = rect.left;
  box[1] = rect.top;
  box[2] = rect.right;
  box[3] = rect.bottom;
  return true;
}

bool paintPng(const std::string &html, int width, int height, const std::string &png, std::string &error)
{
  OffscreenPage page(html, width, height);
  return page_png(*SciterAPI(), page.hwnd, uint32_t(width), uint32_t(height), png, &error);
}

double pixelDifference(const std::string &a, const std::string &b)
{
  const testutil::ProcessResult size = testutil::run_process({"/usr/bin/identify", "-format", "%w %h", a});
  int w = 0, h = 0;
  if (sscanf(size.out.c_str(), "%d %d", &w, &h) != 2 || w <= 0 || h <= 0)
    return -1;
  // compare prints the count of differing pixels on standard error and exits 1 when
  // there are some; 2 means it could not compare (another size).
  const testutil::ProcessResult r = testutil::run_process(
      {"sh", "-c", std::string(COMPARE) + " -metric AE -fuzz " + COMPARE_FUZZ + " \"$0\" \"$1\" null: 2>&1", a, b});
  if (r.exitCode > 1)
    return -1;
  // The share of the whole picture: 1536 differing pixels of 640 x 480 give 1536 / 307200 = 0.005.
  // atof also reads a large count printed with an exponent.
  return atof(r.out.c_str()) / (double(w) * h);
}
} // namespace proof

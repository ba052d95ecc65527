/*
 * Keeps the record of the application's one main window and, in window mode, an X11 window that
 * follows it. Calls that change the frame, title, cursor or visibility update the stored state
 * first and then pass it to X; without an X window only the stored state changes. In the other
 * direction, a poll function registered with the application turns X events into queued
 * application events, or writes map, focus and frame changes into the record. Window mode must be
 * enabled before the window is opened, because only opening creates the X window.
 */
#include "platform/window/appWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/appShell/appKeys.h"
#include "platform/appShell/appShell.h"
#include "platform/window/xDisplay.h"

namespace
{
// Main thread only, as every window query.
std::unique_ptr<AppWindowRecord> mainWindow;
// screenInfo has meaning only while this is true.
bool hasScreen = false;
AppScreenInfo screenInfo;

// Window mode: the main window's X counterpart. Main thread only.
bool windowMode = false;
Window xWindow = 0;
Cursor blankCursor = 0;
bool cursorHidden = false;
AppApplication *polledBy = nullptr; // the application whose queue the display feeds
uint32_t heldModifierBits = 0;      // the device-dependent bits of modifier keys held

// Place and size in root window coordinates, so x and y can be nonzero when the primary monitor is
// not at the left or top.
struct PrimaryScreen
{
  int x = 0, y = 0, width = 0, height = 0;
};

// The primary output's place (RandR); the first active output, then the whole root
// window, when none is marked primary.
bool primaryScreen(PrimaryScreen &out)
{
  Display *d = x_display();
  if (!d)
    return false;
  const Window root = DefaultRootWindow(d);
  // The whole root window is the starting answer, so each early return below still leaves a usable
  // size. The result is false only when there is no display.
  out = PrimaryScreen{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(d, &eventBase, &errorBase))
    return true;
  XRRScreenResources *resources = XRRGetScreenResourcesCurrent(d, root);
  if (!resources)
    return true;
  const RROutput primary = XRRGetOutputPrimary(d, root);
  RRCrtc chosen = 0;
  for (int i = 0; i < resources->noutput && !chosen; i++)
  {
    XRROutputInfo *info = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    // An output that is switched off has no CRTC, so a primary output in that state is passed over
    // and the next loop looks for an active one.
    if (info && info->crtc && resources->outputs[i] == primary)
      chosen = info->crtc;
    if (info)
      XRRFreeOutputInfo(info);
  }
  for (int i = 0; i < resources->ncrtc && !chosen; i++)
  {
    XRRCrtcInfo *crtc = XRRGetCrtcInfo(d, resources, resources->crtcs[i]);
    if (crtc && crtc->mode && crtc->width > 0)
      chosen = resources->crtcs[i];
    if (crtc)
      XRRFreeCrtcInfo(crtc);
  }
  // Only the id was kept from the loops, whose info blocks are already freed, so the geometry is
  // fetched again here.
  if (chosen)
    if (XRRCrtcInfo *crtc = XRRGetCrtcInfo(d, resources, chosen))
    {
      out = PrimaryScreen{crtc->x, crtc->y, int(crtc->width), int(crtc->height)};
      XRRFreeCrtcInfo(crtc);
    }
  XRRFreeScreenResources(resources);
  return true;
}

// The window manager's top frame extent (_NET_FRAME_EXTENTS: left, right, top, bottom);
// 0 while it has set none.
double frameTopExtent()
{
  Display *d = x_display();
  if (!d || !xWindow)
    return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  double top = 0;
  // Xlib returns format 32 data as an array of long, whatever the size of long is, so the values
  // are read through a long pointer. Index 2 is the top extent.
  if (XGetWindowProperty(d, xWindow, x_atom("_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count == 4)
    top = double(reinterpret_cast<long *>(data)[2]);
  if (data)
    XFree(data);
  return top;
}

// Exactly the content size, never resized by the person (minimum = maximum), at the
// position the launcher chose.
void applyFrame()
{
  Display *d = x_display();
  if (!d || !xWindow || !mainWindow)
    return;
  // X refuses a window of zero width or height, so each side is at least 1.
  const int width = int(mainWindow->contentWidth()) > 0 ? int(mainWindow->contentWidth()) : 1;
  const int height = int(mainWindow->contentHeight()) > 0 ? int(mainWindow->contentHeight()) : 1;
  // The record's position is relative to the primary screen: with screenX 1920 and x 100 the
  // window goes to root position 2020.
  const int x = mainWindow->screenX + int(mainWindow->x);
  const int y = mainWindow->screenY + int(mainWindow->y);
  XSizeHints *hints = XAllocSizeHints();
  hints->flags = PPosition | USPosition | PSize | PMinSize | PMaxSize;
  hints->x = x;
  hints->y = y;
  hints->width = hints->min_width = hints->max_width = width;
  hints->height = hints->min_height = hints->max_height = height;
  XSetWMNormalHints(d, xWindow, hints);
  XFree(hints);
  XMoveResizeWindow(d, xWindow, x, y, unsigned(width), unsigned(height));
  XFlush(d);
}

// Brings the X window in line with cursorHidden. The flag outlives the window, so a choice made
// before opening takes effect when openXWindow calls this.
void applyCursor()
{
  Display *d = x_display();
  if (!d || !xWindow)
    return;
  if (!cursorHidden)
  {
    XUndefineCursor(d, xWindow);
    return;
  }
  if (!blankCursor)
  {
    // The same 1x1 bitmap serves as picture and mask. Its only bit is 0, so the mask lets no pixel
    // show. The cursor is made once and reused for later windows, and stays valid after the pixmap
    // is freed.
    static const char empty[1] = {0};
    Pixmap bits = XCreateBitmapFromData(d, xWindow, empty, 1, 1);
    XColor black{};
    blankCursor = XCreatePixmapCursor(d, bits, bits, &black, &black, 0, 0);
    XFreePixmap(d, bits);
  }
  XDefineCursor(d, xWindow, blankCursor);
}

void destroyXWindow()
{
  Display *d = x_display();
  if (!xWindow)
    return;
  x_forget_pixmap(xWindow);
  if (d)
  {
    XDestroyWindow(d, xWindow);
    XFlush(d);
  }
  // The id is cleared even when the display is gone, so later calls see that there is no window.
  xWindow = 0;
}

uint32_t buttonBit(unsigned button)
{
  switch (button)
  {
  case Button1: return APP_BUTTON_MAIN;
  case Button3: return APP_BUTTON_SECONDARY;
  case Button2: return APP_BUTTON_MIDDLE;
  // Buttons from 8 up take the bits above the middle one: 8 gives APP_BUTTON_MIDDLE << 1 and 9
  // gives << 2. The wheel numbers give 0, which the caller skips.
  default: return button >= 8 ? APP_BUTTON_MIDDLE << (button - 7) : 0; // 4 to 7 are the wheel
  }
}

uint32_t buttonsHeld(unsigned state)
{
  uint32_t held = 0;
  if (state & Button1Mask)
    held |= APP_BUTTON_MAIN;
  if (state & Button3Mask)
    held |= APP_BUTTON_SECONDARY;
  if (state & Button2Mask)
    held |= APP_BUTTON_MIDDLE;
  return held;
}

// A key press or release of the main window as the application's event: modifier keys
// become flags-changed events with the held keys' bits, other keys key-down or key-up
// events whose characters ignore Ctrl (it stands for Command: Ctrl+Q is "q").
bool keyEvent(XKeyEvent &key, bool pressed, AppEvent &out)
{
  // Index 0 asks for the unshifted symbol, so a key keeps the same code whether or not Shift is
  // held.
  AppKey info;
  if (!app_key_for_keysym(uint32_t(XLookupKeysym(&key, 0)), info))
    return false;
  out.keyCode = info.code;
  uint32_t flags = app_modifiers_for_x_state(key.state);
  if (info.modifierBit)
  {
    // X reports the state before the change; the event carries the state after it.
    if (pressed)
      heldModifierBits |= info.modifierBit;
    else
      heldModifierBits &= ~info.modifierBit;
    flags &= ~info.modifierFlag;
    if (pressed)
      flags |= info.modifierFlag;
    out.type = AppEventType::FlagsChanged;
    out.modifierFlags = flags | heldModifierBits;
    return true;
  }
  out.type = pressed ? AppEventType::KeyDown : AppEventType::KeyUp;
  out.modifierFlags = flags | heldModifierBits;
  // Releases carry a key code and flags but no characters.
  if (!pressed)
    return true;
  if (info.character)
  {
    out.characters = std::u32string(1, info.character);
    return true;
  }
  XKeyEvent plain = key;
  // With Ctrl left in the state, XLookupString would turn Ctrl+Q into the control character 0x11
  // instead of "q". The change is made on a copy, so the event itself keeps its state.
  plain.state &= ~unsigned(ControlMask);
  char text[16] = {};
  KeySym symbol = 0;
  const int length = XLookupString(&plain, text, sizeof(text) - 1, &symbol, nullptr);
  // Latin-1 from the layout is all this keyboard reading gives; longer input methods
  // are not read (key presses never type into the page).
  for (int i = 0; i < length; i++)
    out.characters.push_back(char32_t(uint8_t(text[i])));
  return true;
}

// The display's events for the main window, as application events in the queue; none is
// dispatched from here. Events for other windows (an alert's) are left to their loop.
void pollDisplay()
{
  Display *d = x_display();
  AppApplication *app = polledBy;
  // While a modal window is up nothing is taken from the display's queue, so its own loop can read
  // the events.
  if (!d || !app || app->hasModalWindow())
    return;
  while (x_display() && XPending(d) > 0)
  {
    XEvent ev;
    XNextEvent(d, &ev);
    if (!xWindow || ev.xany.window != xWindow)
      continue;
    AppEvent event;
    switch (ev.type)
    {
    case ButtonPress:
    case ButtonRelease:
    {
      const uint32_t bit = buttonBit(ev.xbutton.button);
      if (!bit)
        continue;
      const bool down = ev.type == ButtonPress;
      if (bit == APP_BUTTON_MAIN)
        event.type = down ? AppEventType::LeftMouseDown : AppEventType::LeftMouseUp;
      else if (bit == APP_BUTTON_SECONDARY)
        event.type = down ? AppEventType::RightMouseDown : AppEventType::RightMouseUp;
      else
        event.type = down ? AppEventType::OtherMouseDown : AppEventType::OtherMouseUp;
      event.button = bit;
      // X gives the button state from before the event. On a left press with nothing held the
      // state is 0, so the bit is added; on its release the state still has the button, so the bit
      // is taken out.
      event.buttons = down ? (buttonsHeld(ev.xbutton.state) | bit) : (buttonsHeld(ev.xbutton.state) & ~bit);
      event.x = ev.xbutton.x;
      event.y = ev.xbutton.y;
      event.modifierFlags = app_modifiers_for_x_state(ev.xbutton.state);
      break;
    }
    case MotionNotify:
      event.type = AppEventType::MouseMoved;
      event.x = ev.xmotion.x;
      event.y = ev.xmotion.y;
      event.buttons = buttonsHeld(ev.xmotion.state);
      break;
    case EnterNotify:
    case LeaveNotify:
      event.type = ev.type == EnterNotify ? AppEventType::MouseEntered : AppEventType::MouseExited;
      event.x = ev.xcrossing.x;
      event.y = ev.xcrossing.y;
      event.buttons = buttonsHeld(ev.xcrossing.state);
      break;
    case KeyPress:
    case KeyRelease:
      if (!keyEvent(ev.xkey, ev.type == KeyPress, event))
        continue;
      break;
    case ClientMessage:
      if (Atom(ev.xclient.data.l[0]) != x_atom("WM_DELETE_WINDOW"))
        continue;
      // The close button asks the delegate, in its turn in the queue.
      event.type = AppEventType::ApplicationDefined;
      event.action = [] { app_window_perform_close(); };
      break;
    case MapNotify:
      if (mainWindow)
        mainWindow->visible = true;
      // X accepts focus only for a viewable window, so this waits for the map event instead of
      // following the map request directly.
      XSetInputFocus(d, xWindow, RevertToParent, CurrentTime);
      continue;
    case UnmapNotify:
      if (mainWindow)
        mainWindow->visible = false;
      continue;
    case FocusIn:
    case FocusOut:
      if (mainWindow)
        mainWindow->key = ev.type == FocusIn;
      continue;
    case PropertyNotify:
      if (ev.xproperty.atom == x_atom("_NET_FRAME_EXTENTS") && mainWindow)
      {
        // The content keeps its size: the frame grows by the window manager's title bar.
        const double content = mainWindow->contentHeight();
        mainWindow->titleBarHeight = frameTopExtent();
        mainWindow->height = content + mainWindow->titleBarHeight;
      }
      continue;
    default: continue; // exposures: the background pixmap is the picture
    }
    app->postEvent(std::move(event));
  }
}

void openXWindow()
{
  Display *d = x_display();
  if (!d)
    return;
  // Any earlier X window goes first, so at most one exists and its id is not lost.
  destroyXWindow();
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(d, screen);
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          EnterWindowMask | LeaveWindowMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask |
                          ExposureMask;
  // The window starts as 1x1 at the origin; applyFrame below gives it its real place and size. It
  // stays unmapped until app_window_make_key_and_order_front.
  xWindow = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWEventMask, &attributes);
  Atom deleteWindow = x_atom("WM_DELETE_WINDOW");
  XSetWMProtocols(d, xWindow, &deleteWindow, 1);
  XClassHint *hint = XAllocClassHint();
  hint->res_name = const_cast<char *>("launcher");
  hint->res_class = const_cast<char *>("Launcher");
  XSetClassHint(d, xWindow, hint);
  XFree(hint);
  PrimaryScreen primary;
  if (primaryScreen(primary) && mainWindow)
  {
    // The screen origin must be in the record before applyFrame, which adds it to the window's
    // position.
    mainWindow->screenX = primary.x;
    mainWindow->screenY = primary.y;
  }
  if (mainWindow)
    mainWindow->titleBarHeight = 0;
  applyFrame();
  applyCursor();
  AppApplication *app = AppApplication::shared();
  // Reopening the window under the same application must not register the poll function a second
  // time.
  if (app && app != polledBy)
  {
    polledBy = app;
    app->addEventSource(pollDisplay);
  }
}

void setXTitle(const std::string &title)
{
  Display *d = x_display();
  if (!d || !xWindow)
    return;
  XStoreName(d, xWindow, title.c_str());
  // XStoreName sets the older title property, which carries no UTF-8 marking; _NET_WM_NAME holds
  // the same bytes declared as UTF-8.
  XChangeProperty(d, xWindow, x_atom("_NET_WM_NAME"), x_atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(title.data()), int(title.size()));
  XFlush(d);
}

// The file is read anew on each call. An unset or empty variable, an unreadable file and a bad
// line all give false.
bool readDisplayFile(AppDisplaySize &screen, std::vector<AppDisplaySize> &modes)
{
  const char *path = getenv(DISPLAY_MODES_ENV);
  if (!path || !*path)
    return false;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  std::stringstream text;
  text << file.rdbuf();
  return parse_display_modes(text.str(), screen, modes);
}

// Takes one decimal number off the front of rest, after blanks and an optional minus. On failure
// both rest and value stay as they were.
bool parseInt(std::string_view &rest, int &value)
{
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
    i++;
  bool negative = false;
  if (i < rest.size() && rest[i] == '-')
  {
    negative = true;
    i++;
  }
  const size_t digits = i;
  long long v = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
  {
    v = v * 10 + (rest[i] - '0');
    // The limit is one above the largest int, so that -2147483648 can pass; the positive
    // 2147483648 is refused after the sign is applied. Stopping here also keeps v from overflowing
    // on long digit runs.
    if (v > 2147483648LL)
      return false;
    i++;
  }
  if (i == digits)
    return false;
  v = negative ? -v : v;
  if (v > 2147483647LL)
    return false;
  value = int(v);
  rest.remove_prefix(i);
  return true;
}

// Two numbers and then only blanks: "1920 1080" passes, while "1920x1080" and "1920 1080 60" fail.
// A trailing carriage return is allowed.
bool parseSizeLine(std::string_view line, AppDisplaySize &size)
{
  if (!parseInt(line, size.first) || !parseInt(line, size.second))
    return false;
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}
} // namespace

// For a titled window the height includes the title bar, which is taken off here; the result is
// never below 0.
double AppWindowRecord::contentHeight() const
{
  const double content = (styleMask & APP_WINDOW_TITLED) ? height - titleBarHeight : height;
  return content > 0 ? content : 0;
}

bool app_window_enable_window_mode()
{
  if (!x_open_display())
    return false;
  windowMode = true;
  return true;
}

bool app_window_mode()
{
  return windowMode;
}

void app_window_set_frame(double x, double y, double width, double height)
{
  if (!mainWindow)
    return;
  mainWindow->x = x;
  mainWindow->y = y;
  mainWindow->width = width;
  mainWindow->height = height;
  applyFrame();
}

bool app_window_present(const uint8_t *pixels, int width, int height, int stride)
{
  // Without an X window nothing is drawn and the result is false.
  return xWindow && x_present(xWindow, pixels, width, height, stride);
}

void app_window_set_cursor_hidden(bool hidden)
{
  cursorHidden = hidden;
  applyCursor();
}

bool app_window_exists()
{
  return mainWindow != nullptr;
}

void app_window_set_title(const char *utf8)
{
  if (!mainWindow)
    return;
  mainWindow->title = utf8 ? utf8 : "";
  setXTitle(mainWindow->title);
}

AppWindowRecord *app_main_window()
{
  return mainWindow.get();
}

// Replaces any earlier record, so references to the old one end here. The returned reference holds
// until the window is closed or opened again.
AppWindowRecord &app_window_open(double contentWidth, double contentHeight)
{
  mainWindow = std::make_unique<AppWindowRecord>();
  mainWindow->width = contentWidth;
  mainWindow->height = contentHeight + APP_WINDOW_TITLE_BAR_HEIGHT;
  if (windowMode)
  {
    // Without a window manager's extent yet, the frame is the content.
    openXWindow();
    // openXWindow set the title bar to 0 while the height still included
    // APP_WINDOW_TITLE_BAR_HEIGHT, so its own applyFrame made the window too tall. The height is
    // corrected and the frame applied again.
    mainWindow->height = contentHeight + mainWindow->titleBarHeight;
    applyFrame();
  }
  return *mainWindow;
}

void app_window_close()
{
  destroyXWindow();
  mainWindow.reset();
}

void app_window_perform_close()
{
  if (!mainWindow)
    return;
  // A window without a shouldClose callback closes at once; a callback that returns false keeps it
  // open.
  if (mainWindow->shouldClose && !mainWindow->shouldClose())
    return;
  app_window_close();
}

void app_window_make_key_and_order_front()
{
  if (!mainWindow)
    return;
  // The record changes at once, without waiting for the map and focus events, and is the only
  // thing that changes when there is no X window.
  mainWindow->visible = true;
  mainWindow->key = true;
  mainWindow->miniaturized = false;
  if (Display *d = x_display(); d && xWindow)
  {
    XMapRaised(d, xWindow);
    XFlush(d);
  }
}

void app_window_order_out()
{
  if (!mainWindow)
    return;
  mainWindow->visible = false;
  mainWindow->key = false;
  if (Display *d = x_display(); d && xWindow)
  {
    XUnmapWindow(d, xWindow);
    XFlush(d);
  }
}

void app_window_miniaturize()
{
  if (!mainWindow || !(mainWindow->styleMask & APP_WINDOW_MINIATURIZABLE))
    return;
  mainWindow->miniaturized = true;
  if (Display *d = x_display(); d && xWindow)
  {
    XIconifyWindow(d, xWindow, DefaultScreen(d));
    XFlush(d);
  }
}

// Tries the size set by app_window_set_main_screen, then the primary X screen in window mode, then
// the first line of the display file. When all fail, out is left untouched.
bool app_window_main_screen(AppScreenInfo *out)
{
  if (hasScreen)
  {
    *out = screenInfo;
    return true;
  }
  PrimaryScreen primary;
  if (windowMode && primaryScreen(primary))
  {
    *out = AppScreenInfo();
    out->frameWidth = primary.width;
    out->frameHeight = primary.height;
    return true;
  }
  AppDisplaySize screen;
  std::vector<AppDisplaySize> modes;
  if (!readDisplayFile(screen, modes))
    return false;
  *out = AppScreenInfo();
  out->frameWidth = screen.first;
  out->frameHeight = screen.second;
  return true;
}

void app_window_set_main_screen(const AppScreenInfo *screen)
{
  // Null ends the override, and the next query goes back to the display or the file.
  hasScreen = screen != nullptr;
  if (screen)
    screenInfo = *screen;
}

// The first non-blank line is the screen and the rest are modes: "1920 1080\n1280 720" gives a
// 1920 by 1080 screen and one mode. On a bad line the result is false, but screen and modes keep
// what was read before it.
bool parse_display_modes(std::string_view text, AppDisplaySize &screen, std::vector<AppDisplaySize> &modes)
{
  modes.clear();
  bool first = true;
  while (!text.empty())
  {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      continue;
    AppDisplaySize size;
    if (!parseSizeLine(line, size))
      return false;
    if (first)
      screen = size;
    else
      modes.push_back(size);
    first = false;
  }
  // Text with no size line at all counts as a failure.
  return !first;
}

std::vector<AppDisplaySize> app_display_modes()
{
  AppDisplaySize screen;
  std::vector<AppDisplaySize> modes;
  // A late bad line can leave some modes filled in, so failure returns an empty list instead.
  if (!readDisplayFile(screen, modes))
    return {};
  return modes;
}

/*
 * Keeps a single Xlib connection and paints pixel buffers as window backgrounds over it. Opening
 * installs the error handlers; presenting copies the caller's pixels into a pixmap remembered per
 * window, from which the server repaints. Losing the connection empties that state and sets a flag
 * that blocks reopening, so the other functions find a null display and make no further X calls.
 */
#include "platform/window/xDisplay.h"

#include <X11/Xutil.h>
#include <stdarg.h>
#include <stdio.h>

#include <map>
#include <string>

#include "platform/window/appWindow.h"

namespace
{
// Main thread only, as every window call.
Display *display = nullptr;
bool lost = false;
void (*logLine)(const char *) = nullptr;
void (*lostHandler)() = nullptr;

struct Backdrop
{
  Pixmap pixmap = 0;
  int width = 0, height = 0;
};
std::map<Window, Backdrop> backdrops;

// Xlib ignores the return value; it is replacing the default handler, which exits, that lets the
// process outlive a failed request.
int onProtocolError(Display *d, XErrorEvent *error)
{
  char text[256] = {};
  XGetErrorText(d, error->error_code, text, sizeof(text));
  x_log("X error %s (request %d.%d, resource 0x%lx)", text, error->request_code, error->minor_code, error->resourceid);
  return 0;
}

// Xlib calls this first and then the exit handler below; neither ends the process.
int onIOError(Display *)
{
  return 0;
}

void onIOErrorExit(Display *, void *)
{
  if (lost)
    return;
  // Set before the handler runs, so shutdown code called from it already sees the display as lost.
  lost = true;
  // The connection is dead: nothing may use it again, not even to close it.
  display = nullptr;
  // The server releases a client's pixmaps when its connection ends, so only the records are
  // dropped here.
  backdrops.clear();
  x_log("Lost the connection to the X display");
  if (lostHandler)
    lostHandler();
}
} // namespace

void app_window_set_log(void (*line)(const char *text))
{
  logLine = line;
}

void app_window_set_display_lost_handler(void (*handler)())
{
  lostHandler = handler;
}

bool app_window_display_lost()
{
  return lost;
}

void x_log(const char *format, ...)
{
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (logLine)
    logLine(text);
  else
    fprintf(stderr, "%s\n", text);
}

Display *x_display()
{
  return display;
}

bool x_open_display()
{
  if (display)
    return true;
  if (lost)
    return false;
  XSetErrorHandler(onProtocolError);
  XSetIOErrorHandler(onIOError);
  display = XOpenDisplay(nullptr);
  if (!display)
  {
    x_log("Couldn't open the X display \"%s\"", XDisplayName(nullptr));
    return false;
  }
  // This handler belongs to one display, so it can be installed only after the open has succeeded.
  XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
  return true;
}

Atom x_atom(const char *name)
{
  return display ? XInternAtom(display, name, False) : None;
}

bool x_present(Window window, const uint8_t *pixels, int width, int height, int stride)
{
  if (!display || !window || width <= 0 || height <= 0)
    return false;
  const int screen = DefaultScreen(display);
  const int depth = DefaultDepth(display, screen);
  Visual *visual = DefaultVisual(display, screen);
  // Cairo's ARGB32 is the 24-bit true-colour layout of a little-endian 32-bit pixel.
  if (depth != 24 && depth != 32)
  {
    x_log("The X display's depth %d cannot show the page", depth);
    return false;
  }
  // The first call for a window inserts an empty entry, whose zero pixmap forces the creation
  // below.
  Backdrop &backdrop = backdrops[window];
  if (!backdrop.pixmap || backdrop.width != width || backdrop.height != height)
  {
    if (backdrop.pixmap)
      XFreePixmap(display, backdrop.pixmap);
    backdrop.pixmap = XCreatePixmap(display, window, unsigned(width), unsigned(height), unsigned(depth));
    backdrop.width = width;
    backdrop.height = height;
  }
  XImage *image =
      XCreateImage(display, visual, unsigned(depth), ZPixmap, 0, reinterpret_cast<char *>(const_cast<uint8_t *>(pixels)),
                   unsigned(width), unsigned(height), 32, stride);
  if (!image)
    return false;
  image->byte_order = LSBFirst;
  GC gc = XCreateGC(display, backdrop.pixmap, 0, nullptr);
  XPutImage(display, backdrop.pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
  XFreeGC(display, gc);
  // XDestroyImage would otherwise free the buffer that data points to.
  image->data = nullptr; // the pixels stay the caller's
  XDestroyImage(image);
  // Needed even for a reused pixmap, since the server may have copied its earlier contents;
  // clearing the window then paints the new background.
  XSetWindowBackgroundPixmap(display, window, backdrop.pixmap);
  XClearWindow(display, window);
  XFlush(display);
  return true;
}

void x_forget_pixmap(Window window)
{
  auto found = backdrops.find(window);
  if (found == backdrops.end())
    return;
  if (display && found->second.pixmap)
    XFreePixmap(display, found->second.pixmap);
  backdrops.erase(found);
}

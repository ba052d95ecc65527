/*
 * Shows a ModalAlertRequest as its own X window and runs a private event loop until a button is
 * chosen. The text is measured first, because the window's height depends on the wrapped lines;
 * the same Layout then serves the drawing and the click test. Button indexes stay those of the
 * request throughout, whatever the position on screen. The display can go away during the loop, so
 * it is asked for again on each turn and before the cleanup, and losing it counts as declining.
 */
#include "platform/alert/windowAlert.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/appShell/appShell.h"
#include "platform/window/xDisplay.h"

namespace
{
constexpr int BOX_WIDTH = 440;
constexpr double MARGIN = 20;
constexpr double TITLE_SIZE = 15;
constexpr double TEXT_SIZE = 13;
constexpr double LINE_GAP = 5;
constexpr double BUTTON_HEIGHT = 30;
constexpr double BUTTON_GAP = 10;
constexpr double BUTTON_PADDING = 18;
constexpr double BUTTON_MIN_WIDTH = 80;
constexpr const char *FONT = "DejaVu Sans";
constexpr const char *ALERT_CLASS = "LauncherAlert";

// Where a button stands in the box, for drawing and clicking.
struct AlertButtonBox
{
  double x = 0, y = 0, width = 0, height = 0;
};

// Pixel positions relative to the box's top left corner; buttons[i] belongs to request.buttons[i].
struct Layout
{
  std::vector<std::string> titleLines, textLines;
  std::vector<AlertButtonBox> buttons;
  int height = 0;
};

void setFont(cairo_t *cr, double size, bool bold)
{
  cairo_select_font_face(cr, FONT, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// Measures with the font currently set on `cr`, so setFont must come first. The advance is used
// rather than the inked width, so spaces count too.
double textWidth(cairo_t *cr, const std::string &text)
{
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

// Words wrapped to the width; line breaks in the text are kept.
std::vector<std::string> wrap(cairo_t *cr, const std::string &text, double width)
{
  std::vector<std::string> lines;
  size_t start = 0;
  // The `<=` gives a last, empty line to a text that is empty or ends in a line break: "a\n"
  // becomes "a" and "". An empty caption therefore still takes up one line of height.
  while (start <= text.size())
  {
    size_t end = text.find('\n', start);
    const std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string line;
    size_t at = 0;
    while (at < paragraph.size())
    {
      size_t space = paragraph.find(' ', at);
      const std::string word = paragraph.substr(at, space == std::string::npos ? std::string::npos : space - at);
      const std::string tried = line.empty() ? word : line + " " + word;
      // A word wider than the box is not split: it gets a line of its own and runs over. The check
      // for an empty line keeps such a word from pushing a blank line before it.
      if (!line.empty() && textWidth(cr, tried) > width)
      {
        lines.push_back(line);
        line = word;
      }
      else
        line = tried;
      at = space == std::string::npos ? paragraph.size() : space + 1;
    }
    lines.push_back(line);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return lines;
}

// The first button stands rightmost (the default), the others to its left in order.
Layout layOut(cairo_t *cr, const ModalAlertRequest &request)
{
  Layout layout;
  const double textWidthMax = BOX_WIDTH - 2 * MARGIN;
  setFont(cr, TITLE_SIZE, true);
  layout.titleLines = wrap(cr, request.messageText ? request.messageText : "", textWidthMax);
  setFont(cr, TEXT_SIZE, false);
  layout.textLines = wrap(cr, request.informativeText ? request.informativeText : "", textWidthMax);
  // One title line and one text line give 20 + 20 + 5 + 18 + 20 = 83 for the top of the buttons,
  // and a box height of 83 + 30 + 20 = 133.
  double y = MARGIN + layout.titleLines.size() * (TITLE_SIZE + LINE_GAP) + LINE_GAP +
             layout.textLines.size() * (TEXT_SIZE + LINE_GAP) + MARGIN;
  double right = BOX_WIDTH - MARGIN;
  for (int i = 0; i < request.buttonCount; i++)
  {
    const double width =
        std::max(BUTTON_MIN_WIDTH, textWidth(cr, request.buttons[i] ? request.buttons[i] : "") + 2 * BUTTON_PADDING);
    // Two buttons of the minimum width 80 start at x = 340 and x = 250: the right edge begins at
    // 420 and moves left by 90 after the first.
    layout.buttons.push_back(AlertButtonBox{right - width, y, width, BUTTON_HEIGHT});
    right -= width + BUTTON_GAP;
  }
  layout.height = int(y + BUTTON_HEIGHT + MARGIN);
  return layout;
}

void draw(cairo_t *cr, const ModalAlertRequest &request, const Layout &layout)
{
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  cairo_paint(cr);
  if (request.critical)
  {
    cairo_set_source_rgb(cr, 0.8, 0.2, 0.15);
    cairo_rectangle(cr, 0, 0, BOX_WIDTH, 4);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  // Steps down by the same amounts as layOut, so the text ends above the buttons. Cairo places
  // text by its baseline, hence the font size is added before each line and the gap after it.
  double y = MARGIN;
  setFont(cr, TITLE_SIZE, true);
  for (const std::string &line : layout.titleLines)
  {
    y += TITLE_SIZE;
    cairo_move_to(cr, MARGIN, y);
    cairo_show_text(cr, line.c_str());
    y += LINE_GAP;
  }
  y += LINE_GAP;
  setFont(cr, TEXT_SIZE, false);
  for (const std::string &line : layout.textLines)
  {
    y += TEXT_SIZE;
    cairo_move_to(cr, MARGIN, y);
    cairo_show_text(cr, line.c_str());
    y += LINE_GAP;
  }
  for (size_t i = 0; i < layout.buttons.size(); i++)
  {
    const AlertButtonBox &b = layout.buttons[i];
    if (i == 0)
      cairo_set_source_rgb(cr, 0.2, 0.45, 0.85);
    else
      cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, b.x, b.y, b.width, b.height);
    // Keeps the rectangle as the current path, which the stroke below needs for the outline.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    const std::string title = request.buttons[i] ? request.buttons[i] : "";
    if (i == 0)
      cairo_set_source_rgb(cr, 1, 1, 1);
    else
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    // The regular text font is still set here, the one layOut measured the titles with, so they
    // centre in their buttons. The baseline lies 4.5 below the middle.
    cairo_move_to(cr, b.x + (b.width - textWidth(cr, title)) / 2, b.y + b.height / 2 + TEXT_SIZE / 2 - 2);
    cairo_show_text(cr, title.c_str());
  }
}

// Stands in for a person who cannot answer. A request without buttons gives 0, so the result is
// not proof that such a button exists.
int declineButton(const ModalAlertRequest &request)
{
  for (int i = 0; i < request.buttonCount; i++)
    if (request.keyEquivalents[i] && std::string(request.keyEquivalents[i]) == "\x1b")
      return i;
  return request.buttonCount > 0 ? request.buttonCount - 1 : 0;
}

// The button whose key equivalent the key typed (Return, Escape or a letter); -1: none.
int buttonForKey(const ModalAlertRequest &request, XKeyEvent &key)
{
  char text[8] = {};
  KeySym symbol = 0;
  // XLookupString does not end the text with a zero, so its length is used to build the string.
  const int length = XLookupString(&key, text, sizeof(text) - 1, &symbol, nullptr);
  std::string typed = symbol == XK_Return || symbol == XK_KP_Enter ? "\r" : std::string(text, size_t(length > 0 ? length : 0));
  // Keys such as Shift type nothing, and must not match a button whose equivalent is an empty
  // string.
  if (typed.empty())
    return -1;
  for (int i = 0; i < request.buttonCount; i++)
    if (request.keyEquivalents[i] && typed == request.keyEquivalents[i])
      return i;
  return -1;
}

// The main window the box stands over: the input-focus window's top level, if ours.
Window ownerWindow(Display *d)
{
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The server can answer None or PointerRoot, which are 0 and 1, instead of a window; both mean
  // no owner.
  return focus > PointerRoot ? focus : 0;
}
} // namespace

int WindowModalAlert::runModal(const ModalAlertRequest &request)
{
  Display *d = x_display();
  if (!d)
    return declineButton(request);
  // A throwaway 1 by 1 surface: only its text metrics are needed, before the real height is known.
  cairo_surface_t *measure = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t *measuring = cairo_create(measure);
  const Layout layout = layOut(measuring, request);
  cairo_destroy(measuring);
  cairo_surface_destroy(measure);

  const int screen = DefaultScreen(d);
  const Window owner = ownerWindow(d);
  // Centred across, with a third of the free height above: on a 1920 by 1080 screen a box 133 high
  // stands at 740, 315.
  int x = (DisplayWidth(d, screen) - BOX_WIDTH) / 2, y = (DisplayHeight(d, screen) - layout.height) / 3;
  XWindowAttributes ownerAttributes;
  Window child = 0;
  if (owner && XGetWindowAttributes(d, owner, &ownerAttributes))
  {
    int ox = 0, oy = 0;
    // A window's own x and y are relative to its parent, so the owner's corner is translated to
    // root coordinates, which the new window uses.
    XTranslateCoordinates(d, owner, DefaultRootWindow(d), 0, 0, &ox, &oy, &child);
    x = ox + (ownerAttributes.width - BOX_WIDTH) / 2;
    y = oy + (ownerAttributes.height - layout.height) / 3;
  }
  XSetWindowAttributes attributes{};
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask | ExposureMask;
  const Window box = XCreateWindow(d, DefaultRootWindow(d), x, y, BOX_WIDTH, unsigned(layout.height), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWEventMask, &attributes);
  if (owner)
    XSetTransientForHint(d, box, owner);
  // The type and the modal state are set before the window is mapped, which is when a window
  // manager reads them.
  Atom dialog = x_atom("_NET_WM_WINDOW_TYPE_DIALOG");
  XChangeProperty(d, box, x_atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&dialog),
                  1);
  Atom modal = x_atom("_NET_WM_STATE_MODAL");
  XChangeProperty(d, box, x_atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&modal), 1);
  XSizeHints *hints = XAllocSizeHints();
  hints->flags = PPosition | PMinSize | PMaxSize;
  hints->x = x;
  hints->y = y;
  // Equal minimum and maximum sizes ask the window manager not to let the box be resized; the
  // layout is never computed again.
  hints->min_width = hints->max_width = BOX_WIDTH;
  hints->min_height = hints->max_height = layout.height;
  XSetWMNormalHints(d, box, hints);
  XFree(hints);
  const std::string title = request.messageText ? request.messageText : "";
  XStoreName(d, box, title.c_str());
  XClassHint *classHint = XAllocClassHint();
  classHint->res_name = const_cast<char *>("alert");
  classHint->res_class = const_cast<char *>(ALERT_CLASS);
  XSetClassHint(d, box, classHint);
  XFree(classHint);

  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, BOX_WIDTH, layout.height);
  cairo_t *cr = cairo_create(surface);
  draw(cr, request, layout);
  cairo_destroy(cr);
  // Cairo may hold back drawing, so it is flushed before the pixels are read directly.
  cairo_surface_flush(surface);
  x_present(box, cairo_image_surface_get_data(surface), BOX_WIDTH, layout.height, cairo_image_surface_get_stride(surface));
  cairo_surface_destroy(surface);
  XMapRaised(d, box);
  XFlush(d);

  AppApplication *app = AppApplication::shared();
  if (app)
    app->beginModalSession();
  int pressed = -1;
  int down = -1; // the button the main button went down on
  while (pressed < 0)
  {
    // Once the display is gone `d` must not be used again, so this check comes before each Xlib
    // call of the turn.
    if (!x_display())
    {
      pressed = declineButton(request);
      x_log("The alert \"%s\" lost its display: answered \"%s\"", title.c_str(),
            request.buttons[pressed] ? request.buttons[pressed] : "");
      break;
    }
    if (XPending(d) == 0)
    {
      pollfd wait{ConnectionNumber(d), POLLIN, 0};
      // Waits at most 100 ms, so the display check above runs again even when no event arrives.
      poll(&wait, 1, 100);
      // A read of nothing notices a closed connection.
      XPending(d);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    // Input for every other window (the page's) is dropped while the box is up.
    if (ev.xany.window != box)
      continue;
    // Focus can only be given to a viewable window; asking before the map is an X error.
    if (ev.type == MapNotify)
      XSetInputFocus(d, box, RevertToParent, CurrentTime);
    else if (ev.type == KeyPress)
      pressed = buttonForKey(request, ev.xkey);
    else if ((ev.type == ButtonPress || ev.type == ButtonRelease) && ev.xbutton.button == Button1)
    {
      int hit = -1;
      for (size_t i = 0; i < layout.buttons.size(); i++)
      {
        const AlertButtonBox &b = layout.buttons[i];
        if (ev.xbutton.x >= b.x && ev.xbutton.x < b.x + b.width && ev.xbutton.y >= b.y && ev.xbutton.y < b.y + b.height)
          hit = int(i);
      }
      if (ev.type == ButtonPress)
        down = hit;
      else if (hit >= 0 && hit == down)
        pressed = hit;
    }
  }
  if (app)
    app->endModalSession();
  if (x_display())
  {
    x_forget_pixmap(box);
    XDestroyWindow(d, box);
    if (owner)
      XSetInputFocus(d, owner, RevertToParent, CurrentTime);
    XFlush(d);
  }
  return pressed;
}

WindowModalAlert &window_modal_alert()
{
  static WindowModalAlert alert;
  return alert;
}

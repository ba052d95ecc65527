// The application's main window as far as the engine's services and the launcher's
// shell need it: one window record (frame, title, visibility, style, delegate's close
// question) and the main screen with its display modes. No window exists until the host
// opens one; until then the window calls do nothing and the size queries give zeros.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

bool app_window_exists();
// Sets the title from UTF-8 text; nothing when there is no window.
void app_window_set_title(const char *utf8);

// Style bits of the window record.
inline constexpr int APP_WINDOW_TITLED = 1;
inline constexpr int APP_WINDOW_CLOSABLE = 2;
inline constexpr int APP_WINDOW_MINIATURIZABLE = 4;
inline constexpr int APP_WINDOW_RESIZABLE = 8;
// The height a titled window's frame adds above its content.
inline constexpr double APP_WINDOW_TITLE_BAR_HEIGHT = 22;

struct AppWindowRecord
{
  double x = 0, y = 0, width = 0, height = 0; // the frame
  std::string title;
  int styleMask = APP_WINDOW_TITLED | APP_WINDOW_CLOSABLE | APP_WINDOW_MINIATURIZABLE | APP_WINDOW_RESIZABLE;
  bool visible = false;
  bool key = false;
  bool miniaturized = false;
  bool acceptsMouseMovedEvents = false;
  // The delegate's answer to a close request; absent: the window closes.
  std::function<bool()> shouldClose;

  // What the frame adds above the content: a constant on the record alone; the window
  // manager's top frame extent for a real window (0 without a window manager).
  double titleBarHeight = APP_WINDOW_TITLE_BAR_HEIGHT;
  // The primary screen's origin on the display (a real window is centred on that screen).
  int screenX = 0, screenY = 0;

  double contentWidth() const { return width; }
  double contentHeight() const;
};

// The window mode: off (the default), the main window is a record of numbers only; on,
// it is also a real X11 window on the display DISPLAY names. Only an explicit switch
// turns it on, never the mere presence of a display. Opening the display may fail:
// false, with the reason logged, and the mode stays off.
bool app_window_enable_window_mode();
bool app_window_mode();
// Where the window part's log lines go (standard error until the program sets its log).
void app_window_set_log(void (*line)(const char *text));
// Called once when the connection to the display breaks (from inside Xlib's I/O-error
// handling, main thread): the program goes through its ordered shutdown from there, as
// Xlib would otherwise end the process. Nothing touches the display afterwards.
void app_window_set_display_lost_handler(void (*handler)());
bool app_window_display_lost();

// The main window, null while none is open. Main thread.
AppWindowRecord *app_main_window();
// Opens the main window with this content size (replacing an open one), hidden.
AppWindowRecord &app_window_open(double contentWidth, double contentHeight);
void app_window_close();
// Sets the frame (title bar included): the record and, in window mode, the window, which
// keeps exactly that content size (minimum = maximum) and the position hint.
void app_window_set_frame(double x, double y, double width, double height);
// In window mode: the painted content becomes the window's background (premultiplied
// ARGB32 pixels, `stride` bytes a row), so exposures are drawn by the display itself.
// False without a real window or when the display cannot take the picture.
bool app_window_present(const uint8_t *pixels, int width, int height, int stride);
// The pointer over the main window shows or hides (the application's cursor hide count).
void app_window_set_cursor_hidden(bool hidden);
// The close button: asks the delegate; a window it lets go is closed.
void app_window_perform_close();
void app_window_make_key_and_order_front();
void app_window_order_out();
void app_window_miniaturize();

// The main screen: its frame in points and its backing scale factor (pixels per point).
struct AppScreenInfo
{
  double frameWidth = 0;
  double frameHeight = 0;
  double backingScale = 1;
};
// False when there is no main screen: none unless a test set one or the display file
// (below) names one.
bool app_window_main_screen(AppScreenInfo *out);
// A test seam: the screen the query reports from now on; null: no screen again.
void app_window_set_main_screen(const AppScreenInfo *screen);

// The main display stands in as a text file named by this variable: its first line is
// the main screen's frame "W H", every further line one display mode "W H".
inline constexpr const char *DISPLAY_MODES_ENV = "ORVAN_DISPLAY_MODES";
using AppDisplaySize = std::pair<int, int>;
// Parses that text: false for a missing or malformed first line or a malformed mode
// line (blank lines are skipped); sizes are signed 32-bit.
bool parse_display_modes(std::string_view text, AppDisplaySize &screen, std::vector<AppDisplaySize> &modes);
// The main display's modes from the file, in file order; empty without a readable file.
std::vector<AppDisplaySize> app_display_modes();

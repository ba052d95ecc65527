/*
 * Gives the natives their window, message box, program launch, locale and display functions on top
 * of the platform layer. The window functions look up the main window on each call and cope with
 * there being none. The message boxes share one modal helper, and both launch forms end in the
 * same function, which either opens a bundle through the workspace or spawns a binary.
 */
#include "launcher/host/natives/nativeDialogs.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "platform/alert/modalAlert.h"
#include "platform/appShell/appShell.h"
#include "platform/window/appWindow.h"
#include "platform/workspace/workspace.h"
#include "prog/engine/log/log.h"

namespace
{
// Added to the box's zero-based button index, so the second button answers 1001.
constexpr int ALERT_FIRST_BUTTON = 1000;

// The box's answer in the toolkit's numbering: the first button is 1000. The
// application has a modal window while the box is up.
int runAlert(const char *text, bool critical, std::initializer_list<const char *> buttons)
{
  ModalAlertRequest request;
  request.messageText = text ? text : "";
  request.critical = critical;
  for (const char *button : buttons)
    request.buttons[request.buttonCount++] = button;
  AppApplication *app = AppApplication::shared();
  // The session must be open before runModal blocks and be closed after it; without an application
  // object the box runs without one.
  if (app)
    app->beginModalSession();
  const int index = modal_alert().runModal(request);
  if (app)
    app->endModalSession();
  return ALERT_FIRST_BUTTON + index;
}

std::string joinForLog(const std::vector<std::string> &args)
{
  std::string text;
  for (const std::string &arg : args)
  {
    if (!text.empty())
      text += ' ';
    // Only the log line quotes: the program receives each argument whole.
    text += arg.find(' ') == std::string::npos ? arg : "'" + arg + "'";
  }
  return text;
}
} // namespace

void getWindowContentSize(int &width, int &height)
{
  const AppWindowRecord *window = app_main_window();
  width = window ? int(window->contentWidth()) : 0;
  height = window ? int(window->contentHeight()) : 0;
}

// The frame height less the content height: a frame of 628 around content of 600 gives 28. Without
// a main window it is 0.
int getTitleBarHeight()
{
  const AppWindowRecord *window = app_main_window();
  return window ? int(window->height) - int(window->contentHeight()) : 0;
}

void getMainScreenSize(int &width, int &height)
{
  AppScreenInfo screen;
  if (!app_window_main_screen(&screen))
  {
    width = height = 0;
    return;
  }
  width = int(screen.frameWidth);
  height = int(screen.frameHeight);
}

// The size is that of the whole frame, title bar included, unlike the one getWindowContentSize
// reports.
void setWindowFrame(int x, int y, int width, int height)
{
  AppWindowRecord *window = app_main_window();
  if (!window)
    return;
  window->x = x;
  window->y = y;
  window->width = width;
  window->height = height;
}

void setWindowTitle(const char *utf8)
{
  app_window_set_title(utf8);
}

void showInfoBox(const char *utf8)
{
  runAlert(utf8, false, {"OK"});
}

void showErrorBox(const char *utf8)
{
  runAlert(utf8, true, {"OK"});
}

bool askYesNo(const char *utf8)
{
  // Yes is listed first, so only index 0 counts as agreement; any other answer is a no.
  return runAlert(utf8, false, {"Yes", "No"}) == ALERT_FIRST_BUTTON;
}

// Splits at spaces only, and a run of them yields no empty parts. Quotes have no special meaning:
// -a "b c" becomes three parts, -a, "b and c". Null text gives an empty list.
std::vector<std::string> splitArguments(const char *argumentText)
{
  std::vector<std::string> parts;
  std::string part;
  for (const char *p = argumentText ? argumentText : ""; *p; p++)
  {
    if (*p != ' ')
    {
      part += *p;
      continue;
    }
    if (!part.empty())
      parts.push_back(part);
    part.clear();
  }
  if (!part.empty())
    parts.push_back(part);
  return parts;
}

// newInstance matters only for a bundle. There the outcome of opening is logged and the result is
// true either way, while for a binary false means the spawn failed.
bool runApplication(const char *path, const std::vector<std::string> &args, bool asBundle, bool newInstance,
                    const std::vector<std::string> &extraEnv)
{
  const std::string argText = joinForLog(args);
  logdbg("Shell execute %s %s", path, argText.c_str());
  if (asBundle)
  {
    logdbg("Running %sbundle %s %s", newInstance ? "new instance of " : "", path, argText.c_str());
    const int err = workspace_open_application(path, args, newInstance, extraEnv);
    logdbg("Application %s %s executed", path, err == 0 ? "successfuly" : "not");
    return true;
  }
  logdbg("Running binary %s %s", path, argText.c_str());
  std::vector<std::string> argv;
  // By convention the first entry of argv is the program itself, so the real arguments start at
  // index 1.
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  int pid = 0;
  const int err = workspace_spawn(path, argv, extraEnv, &pid);
  if (err != 0)
  {
    logdbg("Couldn't run %s, error %d", path, err);
    return false;
  }
  logdbg("Forked child process with pid %d", pid);
  return true;
}

// An argument that contains a space cannot pass through this form; it needs the overload taking a
// vector.
bool runApplication(const char *path, const char *argumentText, bool asBundle, bool newInstance)
{
  return runApplication(path, splitArguments(argumentText), asBundle, newInstance);
}

std::string getCountryCode()
{
  // The locale the user chose, as the C library reads it: "ll_CC.encoding@modifier".
  const char *name = nullptr;
  // The C library's order of precedence: the first non-empty variable decides, even if it names no
  // region. LC_ALL=C therefore gives "en" whatever LANG holds.
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"})
  {
    name = getenv(var);
    if (name && *name)
      break;
  }
  // The name comes from the environment, so it may be any bytes: a region that is not
  // ASCII letters and digits (as "DE" or "419" are) is no country code at all.
  std::string country;
  if (name)
    if (const char *underscore = strchr(name, '_'))
      for (const char *p = underscore + 1; *p && *p != '.' && *p != '@'; p++)
      {
        // The cast matters because tolower is undefined for negative values other than EOF, which
        // bytes above 127 become where char is signed.
        const char c = char(tolower((unsigned char)*p));
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
          return "en";
        country += c;
      }
  // Catches names with no region or too short a one, such as "C" or "de"; "de_DE.UTF-8" passes and
  // gives "de".
  if (country.size() < 2)
    return "en";
  return country.substr(0, 2);
}

// The set drops a mode equal to the main screen's size and orders the pairs by width, then height.
void getDisplayResolutions(std::set<std::pair<int, int>> &out)
{
  out.clear();
  int width = 0, height = 0;
  getMainScreenSize(width, height);
  out.insert({width, height});
  for (const AppDisplaySize &mode : app_display_modes())
    out.insert(mode);
}

/*
 * Turns a parsed text line into one AppEvent and posts it to the application. readFifo passes each
 * line it gets to postLine, which fills in a key event directly or attaches an action for page and
 * menu commands. Page actions go through onPage, which fetches the engine and the window when the
 * action runs, not when the line is read.
 */
#include "prog/orvanInclude/startup/shellDriver.h"

#include <errno.h>
#include <stdlib.h>

#include <vector>

#include "launcher/host/process/launcherHooks.h"
#include "platform/appShell/appShell.h"
#include "platform/sciter/sciterApi.h"
#include "prog/engine/log/log.h"

namespace
{
constexpr uint16_t KEY_CODE_Q = 12;

// Page commands need the window and the engine; both may be missing in a run without a
// page.
void onPage(const char *what, const std::string &argument, bool (*act)(ISciterAPI *, HWINDOW, const char *))
{
  ISciterAPI *api = launcherHooks.sciterApi();
  HWINDOW window = HWINDOW(launcherHooks.mainWindowHandle());
  if (!api || !window)
  {
    logdbg("Event %s %s: no page", what, argument.c_str());
    return;
  }
  // The callbacks test the engine's function pointer before calling it, so an engine that lacks
  // the function ends in the "not done" line.
  if (!act(api, window, argument.c_str()))
    logdbg("Event %s %s: not done", what, argument.c_str());
}
} // namespace

bool ShellDriver::openFifoFromEnvironment()
{
  const char *path = getenv(EVENT_FIFO_ENV);
  if (!path || !*path)
    return false;
  if (!fifo.open(path))
  {
    logdbg("Couldn't open event FIFO %s, error %d", path, errno);
    return false;
  }
  // Registered only after the open succeeded, so a failed open leaves no source behind. The lambda
  // holds this, so the driver must live as long as the application may call it.
  app.addEventSource([this] { readFifo(); });
  return true;
}

void ShellDriver::readFifo()
{
  std::vector<std::string> lines;
  fifo.readLines(lines);
  for (const std::string &line : lines)
    postLine(line);
}

bool ShellDriver::postLine(const std::string &line)
{
  ShellCommand command;
  std::string error;
  if (!parse_shell_command(line, command, error))
  {
    logdbg("Bad event line '%s': %s", line.c_str(), error.c_str());
    return false;
  }
  AppEvent event;
  switch (command.kind)
  {
  case ShellCommand::Key:
    event.type = AppEventType::KeyDown;
    event.keyCode = command.keyCode;
    event.characters = command.characters;
    event.modifierFlags = command.modifierFlags;
    break;
  case ShellCommand::KeyUp:
    event.type = AppEventType::KeyUp;
    event.keyCode = command.keyCode;
    break;
  case ShellCommand::Flags:
    event.type = AppEventType::FlagsChanged;
    event.keyCode = command.keyCode;
    event.modifierFlags = command.modifierFlags;
    break;
  case ShellCommand::Quit:
    event.type = AppEventType::KeyDown;
    event.keyCode = KEY_CODE_Q;
    event.characters = U"q";
    event.modifierFlags = APP_MOD_COMMAND;
    break;
  case ShellCommand::Click:
    // The id is copied into the closure because command is a local that is gone once postLine
    // returns.
    event.action = [id = command.text]
    {
      onPage("click", id,
             [](ISciterAPI *api, HWINDOW window, const char *arg)
             { return api->TestClickById && api->TestClickById(window, arg) >= 0; });
    };
    break;
  case ShellCommand::Html:
    event.action = [path = command.text]
    {
      onPage("html", path,
             [](ISciterAPI *api, HWINDOW window, const char *arg)
             { return api->TestSaveHtml && api->TestSaveHtml(window, arg) != 0; });
    };
    break;
  case ShellCommand::Menu:
    event.action = [this, title = command.text]
    {
      // Looked up when the action runs, so the menu of that moment decides. A missing menu, an
      // unknown title, an empty action and a refused action share one log line.
      const AppMenuItem *item = app.mainMenu() ? app.mainMenu()->findItem(title) : nullptr;
      if (!item || item->action.empty() || !app.sendAction(item->action))
        logdbg("Event menu %s: no such command", title.c_str());
    };
    break;
  }
  app.postEvent(std::move(event));
  return true;
}

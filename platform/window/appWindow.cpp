#include "platform/window/appWindow.h"

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace
{
// Main thread only, as every window query.
std::unique_ptr<AppWindowRecord> mainWindow;
bool hasScreen = false;
AppScreenInfo screenInfo;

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

bool parseSizeLine(std::string_view line, AppDisplaySize &size)
{
  if (!parseInt(line, size.first) || !parseInt(line, size.second))
    return false;
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}
} // namespace

double AppWindowRecord::contentHeight() const
{
  const double content = (styleMask & APP_WINDOW_TITLED) ? height - APP_WINDOW_TITLE_BAR_HEIGHT : height;
  return content > 0 ? content : 0;
}

bool app_window_exists()
{
  return mainWindow != nullptr;
}

void app_window_set_title(const char *utf8)
{
  if (mainWindow)
    mainWindow->title = utf8 ? utf8 : "";
}

AppWindowRecord *app_main_window()
{
  return mainWindow.get();
}

AppWindowRecord &app_window_open(double contentWidth, double contentHeight)
{
  mainWindow = std::make_unique<AppWindowRecord>();
  mainWindow->width = contentWidth;
  mainWindow->height = contentHeight + APP_WINDOW_TITLE_BAR_HEIGHT;
  return *mainWindow;
}

void app_window_close()
{
  mainWindow.reset();
}

void app_window_perform_close()
{
  if (!mainWindow)
    return;
  if (mainWindow->shouldClose && !mainWindow->shouldClose())
    return;
  app_window_close();
}

void app_window_make_key_and_order_front()
{
  if (!mainWindow)
    return;
  mainWindow->visible = true;
  mainWindow->key = true;
  mainWindow->miniaturized = false;
}

void app_window_order_out()
{
  if (!mainWindow)
    return;
  mainWindow->visible = false;
  mainWindow->key = false;
}

void app_window_miniaturize()
{
  if (mainWindow && (mainWindow->styleMask & APP_WINDOW_MINIATURIZABLE))
    mainWindow->miniaturized = true;
}

bool app_window_main_screen(AppScreenInfo *out)
{
  if (hasScreen)
  {
    *out = screenInfo;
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
  hasScreen = screen != nullptr;
  if (screen)
    screenInfo = *screen;
}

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
  return !first;
}

std::vector<AppDisplaySize> app_display_modes()
{
  AppDisplaySize screen;
  std::vector<AppDisplaySize> modes;
  if (!readDisplayFile(screen, modes))
    return {};
  return modes;
}

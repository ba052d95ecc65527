#include "platform/window/appWindow.h"

// No windowing system on this machine: there never is a window to title.
bool app_window_exists()
{
  return false;
}

void app_window_set_title(const char *) {}

namespace
{
// Main thread only, as every window query.
bool hasScreen = false;
AppScreenInfo screenInfo;
} // namespace

bool app_window_main_screen(AppScreenInfo *out)
{
  if (!hasScreen)
    return false;
  *out = screenInfo;
  return true;
}

void app_window_set_main_screen(const AppScreenInfo *screen)
{
  hasScreen = screen != nullptr;
  if (screen)
    screenInfo = *screen;
}

#include "platform/window/appWindow.h"

// No windowing system on this machine: there never is a window to title.
bool app_window_exists()
{
  return false;
}

void app_window_set_title(const char *) {}

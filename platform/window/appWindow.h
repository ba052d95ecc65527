// The application's main window as far as the engine's services need it. No
// window exists until the host creates one; until then the calls do nothing.
#pragma once

bool app_window_exists();
// Sets the title from UTF-8 text; nothing when there is no window.
void app_window_set_title(const char *utf8);

// The main screen: its frame in points and its backing scale factor (pixels per point).
struct AppScreenInfo
{
  double frameWidth = 0;
  double frameHeight = 0;
  double backingScale = 1;
};
// False when there is no main screen (always, headless, unless a test set one).
bool app_window_main_screen(AppScreenInfo *out);
// A test seam: the screen the query reports from now on; null: no screen again.
void app_window_set_main_screen(const AppScreenInfo *screen);

// The application's main window as far as the engine's services need it. No
// window exists until the host creates one; until then the calls do nothing.
#pragma once

bool app_window_exists();
// Sets the title from UTF-8 text; nothing when there is no window.
void app_window_set_title(const char *utf8);

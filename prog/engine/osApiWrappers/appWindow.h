// The main window's title. Only the main thread may change it; elsewhere the
// calls do nothing.
#pragma once

// The text is read as ASCII (bytes above 127 show as '?').
void set_app_window_title(const char *title);
void set_app_window_title_utf8(const char *title);

/*
 * Forwards window titles to the platform layer, dropping null titles and calls made off the main
 * thread.
 */
#include "prog/engine/osApiWrappers/appWindow.h"

#include "platform/window/appWindow.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#include <string>

void set_app_window_title(const char *title)
{
  if (!title || !*main_thread_flag())
    return;
  std::string ascii(title);
  for (char &c : ascii)
    if (static_cast<unsigned char>(c) > 127)
      c = '?';
  app_window_set_title(ascii.c_str());
}

void set_app_window_title_utf8(const char *title)
{
  if (!title || !*main_thread_flag())
    return;
  app_window_set_title(title);
}

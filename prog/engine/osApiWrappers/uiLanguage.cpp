/*
 * Reads the preferred locale name into a local buffer, falls back to "en", cuts the name to two
 * characters and copies it under a lock into the static buffer whose address is returned.
 */
#include "prog/engine/osApiWrappers/uiLanguage.h"

#include "platform/locale/preferredLanguage.h"

#include <string.h>

#include <mutex>

namespace
{
constexpr int UI_LANGUAGE_SIZE = 32;
constexpr int UI_LANGUAGE_CHARS = 2;
constexpr const char *DEFAULT_UI_LANGUAGE = "en";

// Guards ui_language while it is filled.
std::mutex ui_language_lock;
char ui_language[UI_LANGUAGE_SIZE];
} // namespace

const char *get_system_ui_language()
{
  char preferred[UI_LANGUAGE_SIZE];
  if (!preferred_ui_language(preferred, sizeof(preferred)))
    strcpy(preferred, DEFAULT_UI_LANGUAGE);
  // A one-letter name already ends at index 1, so it stays whole.
  preferred[UI_LANGUAGE_CHARS] = '\0';

  std::lock_guard<std::mutex> guard(ui_language_lock);
  memcpy(ui_language, preferred, sizeof(ui_language));
  return ui_language;
}

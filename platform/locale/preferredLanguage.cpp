/*
 * Finds the interface language by walking the locale variables in order and reducing the first
 * usable value to its bare language name. A variable that is unset, empty or reduces to nothing,
 * such as ".UTF-8", passes the turn to the next one.
 */
#include "platform/locale/preferredLanguage.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{
// In the order the C library's message catalogues consult them.
const char *const LANGUAGE_VARIABLES[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
constexpr const char *C_LOCALE_LANGUAGE = "en";

// "de_AT.UTF-8@euro" -> "de_AT"; "C" and "POSIX" -> "en"; "" when nothing is left.
std::string language_of_locale(const std::string &locale)
{
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name == "C" || name == "POSIX")
    return C_LOCALE_LANGUAGE;
  return name;
}

// LANGUAGE holds a ':' separated list; its first non-empty entry counts.
std::string first_entry(const char *variable, const char *value)
{
  // Just LANGUAGE is split at colons; the other variables hold a single locale.
  if (strcmp(variable, "LANGUAGE") != 0)
    return language_of_locale(value);
  std::string list = value;
  size_t start = 0;
  // start may equal the size after a trailing colon; substr then gives an empty entry. ":de:en"
  // skips its empty first entry and answers "de".
  while (start <= list.size())
  {
    const size_t end = list.find(':', start);
    const std::string language = language_of_locale(list.substr(start, end == std::string::npos ? end : end - start));
    if (!language.empty())
      return language;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return {};
}
} // namespace

bool preferred_ui_language(char *out, int size)
{
  if (!out || size <= 0)
    return false;
  out[0] = '\0';
  for (const char *variable : LANGUAGE_VARIABLES)
  {
    const char *value = getenv(variable);
    if (!value || !*value)
      continue;
    const std::string language = first_entry(variable, value);
    if (language.empty())
      continue;
    // Leaves one byte for the terminator: with size 3, "de_AT" becomes "de".
    const size_t n = language.size() < size_t(size) - 1 ? language.size() : size_t(size) - 1;
    memcpy(out, language.data(), n);
    out[n] = '\0';
    return true;
  }
  return false;
}
